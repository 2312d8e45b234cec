// The "dsound" and "fmod" tests: the stand-ins' host clock stopped and moved
// by frames at 44.1 kHz, and their raw playback file read back.
#pragma once
#include <fstream>
#include <sstream>

#include "host/sound_ring.h"
#include "tests/audio/audio_fixture.h"
#include "tests/support/test_support.h"

class HostSoundTest : public AudioTest {
protected:
    static inline int64_t host_ns = 1000000000;
    static int64_t fake_clock() { return host_ns; }
    std::string dir, out_raw, in_raw;
    int64_t frames_at = 0;   // host frames since the test began

    void SetUp() override
    {
        AudioTest::SetUp();
        host_sound_clock = fake_clock;
        host_ns = 1000000000;
        frames_at = 0;
        dir = make_temp_dir();
        out_raw = dir + "/out.raw";
        in_raw = dir + "/in.raw";
    }
    void TearDown() override
    {
        AudioTest::TearDown();
        host_sound_clock = host_sound_monotonic_ns;
    }
    // The host clock n frames further on, rounded up to the frame.
    void host_frames(int64_t n)
    {
        frames_at += n;
        host_ns = 1000000000 + (frames_at * 1000000000 + 44099) / 44100;
    }
    // A card on a running machine, so that voices start their devices.
    FakeCard *card()
    {
        FakeCard *c = AudioTest::card();
        audio_vm_state_cb(&glob_audio_state, 1, 0);
        return c;
    }
    HostVoiceOut *host() { return glob_audio_state.hw_head_out; }
    HostVoiceIn *host_in() { return glob_audio_state.hw_head_in; }
    // n stereo S16 frames: left counts up from first, right down.
    static std::vector<int16_t> ramp(int first, int n)
    {
        std::vector<int16_t> v((size_t)n * 2);
        for (int i = 0; i < n; i++) {
            v[(size_t)i * 2] = (int16_t)(first + i);
            v[(size_t)i * 2 + 1] = (int16_t)-(first + i);
        }
        return v;
    }
    static void push(FakeCard *c, int first, int n)
    {
        std::vector<int16_t> v = ramp(first, n);
        ASSERT_EQ(AUD_push_out(c->out, v.data(), n * 4), n * 4);
    }
    std::vector<int16_t> played()
    {
        std::ifstream f(out_raw, std::ios::binary);
        std::stringstream ss;
        ss << f.rdbuf();
        std::string d = ss.str();
        std::vector<int16_t> v(d.size() / 2);
        memcpy(v.data(), d.data(), v.size() * 2);
        return v;
    }
    // Whatever the back-ends log while f runs.
    template <class F> static std::string log_of(F f)
    {
        testing::internal::CaptureStderr();
        f();
        return testing::internal::GetCapturedStderr();
    }
};
