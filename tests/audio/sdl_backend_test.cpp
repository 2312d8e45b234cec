// The "sdl" back-end against a fake of SDL's device calls (its mutex and
// semaphore are SDL's own): the test plays SDL's audio thread itself.
#include <atomic>
#include <chrono>
#include <thread>

#include "audio/sdlaudio.h"
#include "runtime/main_loop.h"
#include "tests/audio/audio_fixture.h"

namespace {

// Stands in for the SDL device and records what the back-end asks of it. The fixture points the
// sdl_audio_calls table at the fake_ functions, which reach this record through the global pointer
// below, as the table's functions take no context argument. fake_open keeps the whole wanted spec,
// so request() can later call its callback on a second thread while push() feeds frames from the
// test's thread. A voice must therefore be opened before request() is used.
struct FakeSdl {
    SDL_AudioSpec desired = {};
    Uint16 obtained_format = 0;   // 0: as desired
    std::vector<int> pauses;      // arguments of SDL_PauseAudio
    int closes = 0;
};
FakeSdl *fake;

int fake_init(Uint32) { return 0; }
void fake_quit(Uint32) {}
int fake_open(SDL_AudioSpec *want, SDL_AudioSpec *got)
{
    fake->desired = *want;
    *got = *want;
    // A test sets the format before open_out to play a device that opens with another sample
    // format than the one wanted.
    if (fake->obtained_format)
        got->format = fake->obtained_format;
    return 0;
}
void fake_pause(int on) { fake->pauses.push_back(on); }
void fake_close() { fake->closes++; }
char *fake_driver(char *buf, int len)
{
    snprintf(buf, (size_t)len, "fake");
    return buf;
}

class SdlBackendTest : public AudioTest {
protected:
    // Copied when the fixture is constructed, before SetUp changes the table, so TearDown can put
    // the former calls back.
    SdlAudioCalls saved = sdl_audio_calls;
    FakeSdl f;

    void SetUp() override
    {
        AudioTest::SetUp();
        fake = &f;
        sdl_audio_calls.init_subsystem = fake_init;
        sdl_audio_calls.quit_subsystem = fake_quit;
        sdl_audio_calls.open_audio = fake_open;
        sdl_audio_calls.pause_audio = fake_pause;
        sdl_audio_calls.close_audio = fake_close;
        sdl_audio_calls.audio_driver_name = fake_driver;
        setenv("VEXA_AUDIO_DRV", "sdl", 1);
    }
    void TearDown() override
    {
        // The base class cleans up while the fakes are still installed, so an SDL call made during
        // it lands here and not in SDL.
        AudioTest::TearDown();
        sdl_audio_calls = saved;
    }
    HostVoiceOut *host() { return glob_audio_state.hw_head_out; }
    // SDL's request of len bytes, on a thread of its own.
    std::thread request(std::vector<uint8_t> *stream, int len, std::atomic<bool> *done)
    {
        // The 0xEE filler shows later whether the callback wrote anything.
        stream->assign((size_t)len, 0xEE);
        SDL_AudioSpec spec = f.desired;
        // The lambda copies the spec but holds stream and done as pointers: both must outlive the
        // thread, and the stream must not be touched until it is joined.
        return std::thread([=] {
            spec.callback(spec.userdata, stream->data(), len);
            *done = true;
        });
    }
    // n frames of the ramp starting at frame first, pushed and mixed.
    void push(FakeCard *c, int first, int n)
    {
        std::vector<int16_t> v((size_t)n * 2);
        for (int i = 0; i < n; i++) {
            // Left counts up and right is its negative (frame 5 is 5, -5), so a lost, repeated or
            // channel-swapped frame shows.
            v[(size_t)i * 2] = (int16_t)(first + i);
            v[(size_t)i * 2 + 1] = (int16_t)-(first + i);
        }
        ASSERT_EQ(AUD_push_out(c->out, v.data(), n * 4), n * 4);
        tick();
    }
    // Gives the other thread time to return too early. A slow machine can hide such a mistake but
    // cannot make a correct run fail.
    static void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(50)); }
};

void expect_ramp(const std::vector<uint8_t> &stream, int first, int frames)
{
    ASSERT_EQ(stream.size(), (size_t)frames * 4);
    const int16_t *p = (const int16_t *)stream.data();
    for (int i = 0; i < frames; i++) {
        ASSERT_EQ(p[i * 2], (int16_t)(first + i)) << i;
        ASSERT_EQ(p[i * 2 + 1], (int16_t)-(first + i)) << i;
    }
}

TEST_F(SdlBackendTest, TheRingIsTheObtainedBufferSize)
{
    setenv("VEXA_SDL_SAMPLES", "512", 1);
    FakeCard *c = card();
    ASSERT_NE(c->open_out(44100, 2, AUD_FMT_S16), nullptr);
    EXPECT_EQ(f.desired.samples, 512);
    EXPECT_EQ(f.desired.format, AUDIO_S16LSB);
    EXPECT_EQ(host()->samples, 512);
    ASSERT_FALSE(f.pauses.empty());
    EXPECT_EQ(f.pauses.back(), 0);   // plays at once
}

TEST_F(SdlBackendTest, ARequestWaitsForReadySamplesAndWrapsTheMixBuffer)
{
    setenv("VEXA_SDL_SAMPLES", "1024", 1);
    FakeCard *c = card();
    ASSERT_NE(c->open_out(44100, 2, AUD_FMT_S16), nullptr);
    // The numbers below rest on this size: 1024 frames of 4 bytes are exactly one request of 4096.
    ASSERT_EQ(host()->samples, 1024);
    AUD_activate_out(c->out, 1);

    std::vector<uint8_t> s1, s2;
    std::atomic<bool> done{false};
    // 1024 frames asked, 600 ready: the rest comes with the next run.
    std::thread t = request(&s1, 4096, &done);
    push(c, 0, 600);
    settle();
    EXPECT_FALSE(done);
    push(c, 600, 424);
    // Joining comes before s1 is read, because the callback's thread writes it. It also lets t
    // take a new thread below; assigning to a joinable thread ends the program.
    t.join();
    expect_ramp(s1, 0, 1024);

    // 700 ready from position 0, then 324 more wrapping past the end.
    done = false;
    t = request(&s2, 4096, &done);
    tick();   // hands back what was played
    push(c, 1024, 700);
    settle();
    EXPECT_FALSE(done);
    push(c, 1724, 324);
    t.join();
    // The second stream goes on at frame 1024, so nothing was lost or repeated between the two
    // requests.
    expect_ramp(s2, 1024, 1024);
}

TEST_F(SdlBackendTest, PausesOnStopAndResumesOnStart)
{
    FakeCard *c = card();
    ASSERT_NE(c->open_out(44100, 2, AUD_FMT_S16), nullptr);
    AUD_activate_out(c->out, 1);
    // Opening and activating may have paused or started the device already; only the two state
    // changes below are to be counted.
    f.pauses.clear();
    audio_vm_state_cb(&glob_audio_state, 0, 0);
    audio_vm_state_cb(&glob_audio_state, 1, 0);
    EXPECT_EQ(f.pauses, (std::vector<int>{1, 0}));
}

TEST_F(SdlBackendTest, ClosingWakesACallbackWaitingForData)
{
    FakeCard *c = card();
    ASSERT_NE(c->open_out(44100, 2, AUD_FMT_S16), nullptr);
    std::vector<uint8_t> s;
    std::atomic<bool> done{false};
    std::thread t = request(&s, 4096, &done);
    settle();
    EXPECT_FALSE(done);
    c->close();   // the last card voice: the host voice goes, and the device with it
    // Waits at most about a second (100 times 10 ms), so the check of done reports a stuck
    // callback before join() would block on it.
    for (int i = 0; i < 100 && !done; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(done);
    t.join();
    EXPECT_EQ(f.closes, 1);
    EXPECT_EQ(s, std::vector<uint8_t>(4096, 0xEE));   // nothing copied
}

TEST_F(SdlBackendTest, ABigEndianDeviceGetsSwappedSamples)
{
    f.obtained_format = AUDIO_S16MSB;
    FakeCard *c = card();
    ASSERT_NE(c->open_out(44100, 2, AUD_FMT_S16), nullptr);
    EXPECT_EQ(host()->info.swap_endianness, 1);
    AUD_activate_out(c->out, 1);
    std::vector<uint8_t> s;
    std::atomic<bool> done{false};
    std::thread t = request(&s, 4, &done);
    int16_t frame[2] = {0x1234, -2};
    ASSERT_EQ(AUD_push_out(c->out, frame, 4), 4);
    tick();
    t.join();
    // High byte first: 0x1234 becomes 12 34, and -2, which is 0xFFFE, becomes FF FE.
    EXPECT_EQ(s, (std::vector<uint8_t>{0x12, 0x34, 0xFF, 0xFE}));
}

TEST_F(SdlBackendTest, WithoutADriverTheBackEndDoesNotStart)
{
    sdl_audio_calls.audio_driver_name = [](char *, int) -> char * { return nullptr; };
    sdl_audio_calls.get_error = []() -> char * { return (char *)"No available audio device"; };
    testing::internal::CaptureStderr();
    // The driver is chosen and started in here, which is why stderr is captured around this call.
    FakeCard *c = card();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_THAT(err, ::testing::HasSubstr("sdl: SDL failed to initialize audio subsystem\nReason: No available audio device\n"));
    EXPECT_NE(glob_audio_state.drv, &sdl_audio_backend);
    (void)c;
}

} // namespace
