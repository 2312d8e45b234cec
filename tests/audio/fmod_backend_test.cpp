// The "fmod" back-end against its host stand-in: 4096-frame looping samples
// whose play and record positions the test's clock moves.
#include "host/fmod_host.h"
#include "tests/audio/host_sound_fixture.h"

#include <algorithm>

namespace {

class FmodTest : public HostSoundTest {
protected:
    void SetUp() override
    {
        HostSoundTest::SetUp();
        fmod_host_reset();
        setenv("VEXA_AUDIO_DRV", "fmod", 1);
        setenv("VEXA_HOST_FMOD_OUT", out_raw.c_str(), 1);
        // The tests count on this ring size: 4096 frames of S16 stereo are the 16384 bytes in the
        // lock messages, and the wrap points are worked out from it.
        setenv("VEXA_FMOD_SAMPLES", "4096", 1);
    }
    void TearDown() override
    {
        HostSoundTest::TearDown();
        fmod_host_reset();
        // An unset variable leaves a string option as it was: DRV back to none.
        *static_cast<const char **>(fmod_audio_backend.options[0].valp) = nullptr;
    }
    // An active S16 stereo voice. The checks are EXPECT because gtest's ASSERT macros return
    // without a value and so cannot stand in a function that returns a pointer.
    FakeCard *playing()
    {
        FakeCard *c = card();
        EXPECT_EQ(glob_audio_state.drv, &fmod_audio_backend);
        EXPECT_NE(c->open_out(44100, 2, AUD_FMT_S16), nullptr);
        AUD_activate_out(c->out, 1);
        return c;
    }
};

// The trace shows the order of calls: a known name gives SetOutput and then Init. An unknown one
// is logged with the list of valid names, and Init still runs on the default output.
TEST_F(FmodTest, DriverNamesChooseTheOutputBeforeInit)
{
    struct Case {
        // A null log means the message is not compared, only the trace and the chosen driver.
        const char *drv, *log, *trace;
    } cases[] = {
        {"winmm", "", "SetOutput(1)\nInit(44100,2,0)\n"},
        {"none-realtime", "", "SetOutput(13)\nInit(44100,2,0)\n"},
        {"alsa",
         "fmod: Unknown FMOD driver `alsa'\nfmod: Valid drivers:\nfmod:   none\nfmod:   winmm\n"
         "fmod:   dsound\nfmod:   a3d\nfmod:   asio\nfmod:   none-realtime\n",
         "Init(44100,2,0)\n"},
        {"WINMM", nullptr, "Init(44100,2,0)\n"},   // names are case-sensitive
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.drv);
        setenv("VEXA_FMOD_DRV", k.drv, 1);
        std::string err = log_of([&] { card(); });
        if (k.log) {
            EXPECT_EQ(err, k.log);
        }
        EXPECT_EQ(fmod_host_trace, k.trace);
        EXPECT_EQ(glob_audio_state.drv, &fmod_audio_backend);
        TearDown();
        SetUp();
    }
}

// Each fault must be set before card(), since that is where the back-end starts. The mixer then
// has to report the failure and end up on some other driver.
TEST_F(FmodTest, StartFailuresFallThroughToTheNextBackEnd)
{
    struct Case {
        const char *name;
        void (*set)();
        const char *log;
    } cases[] = {
        {"old version", [] { fmod_host_faults.version = 3.7f; },
         "fmod: Wrong FMOD version 3.700000, need at least 3.750000\n"},
        {"output", [] { setenv("VEXA_FMOD_DRV", "dsound", 1); fmod_host_faults.set_output_error = 4; },
         "fmod: FSOUND_SetOutput(2) failed\n"
         "Reason: The output device is already in use and cannot be reused.\n"},
        {"init", [] { fmod_host_faults.init_error = 99; }, "fmod: FSOUND_Init failed\nReason: Unknown error\n"},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        k.set();
        setenv("SDL_AUDIODRIVER", "bogus", 1);   // the order goes on: no host device
        std::string err = log_of([&] { card(); });
        unsetenv("SDL_AUDIODRIVER");
        // Only the beginning is compared, because the back-ends tried afterwards may log lines of
        // their own.
        EXPECT_EQ(err.substr(0, strlen(k.log)), k.log);
        EXPECT_THAT(err, ::testing::HasSubstr("audio: Could not init `fmod' audio driver\n"));
        EXPECT_NE(glob_audio_state.drv, &fmod_audio_backend);
        TearDown();
        SetUp();
    }
}

// The second number of the Alloc trace is the mode picked from channels and format. S32 logs an
// internal error, yet the sample is still allocated and the voice opens with 32 bits.
TEST_F(FmodTest, SampleModesFollowTheVoiceFormat)
{
    // With fixed settings on, the host voice would not take the format that each case asks for.
    setenv("VEXA_AUDIO_DAC_FIXED_SETTINGS", "0", 1);
    struct Case {
        int ch;
        SampleFormat fmt;
        const char *alloc, *log;
    } cases[] = {
        {2, AUD_FMT_S16, "Alloc(4096,338,44100)\n", ""},
        {1, AUD_FMT_U8, "Alloc(4096,170,44100)\n", ""},
        {2, AUD_FMT_S32, "Alloc(4096,74,44100)\n", "fmod: Internal logic error: Bad audio format 5\n"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.alloc);
        FakeCard *c = card();
        // Drops what the start traced, so that only the allocation is left to compare.
        fmod_host_trace.clear();
        std::string err = log_of([&] { c->open_out(44100, k.ch, k.fmt); });
        EXPECT_EQ(fmod_host_trace, k.alloc);
        EXPECT_EQ(err, k.log);
        ASSERT_NE(host(), nullptr);
        EXPECT_EQ(host()->info.bits, k.fmt == AUD_FMT_S32 ? 32 : k.fmt == AUD_FMT_U8 ? 8 : 16);
        TearDown();
        SetUp();
        // Repeated after SetUp so that the next case, too, opens with its own format.
        setenv("VEXA_AUDIO_DAC_FIXED_SETTINGS", "0", 1);
    }
}

// Frames are written only into the part of the ring the position has already passed, so they are
// heard one lap later: the frame written at 0 comes out at 4096.
TEST_F(FmodTest, PlaysBehindThePositionAndNothingAtPositionZero)
{
    FakeCard *c = playing();
    ASSERT_EQ(host()->samples, 4096);
    push(c, 1, 300);
    tick();
    EXPECT_EQ(host()->rpos, 0);      // position 0: nothing written yet
    host_frames(100);
    tick();
    EXPECT_EQ(host()->rpos, 100);    // the 100 frames the position freed
    host_frames(500);
    tick();
    // The position freed 500 more frames, but only 200 of the 300 pushed were left.
    EXPECT_EQ(host()->rpos, 300);
    host_frames(4000);
    push(c, 301, 1);
    tick();
    std::vector<int16_t> p = played();
    ASSERT_GE(p.size(), 4600u * 2);
    EXPECT_EQ(p[0], 0);              // the sample was cleared by the start
    EXPECT_EQ(p[4096 * 2], 1);       // the second loop plays what was written
    EXPECT_EQ(p[4096 * 2 + 1], -1);
    EXPECT_EQ(p[(4096 + 299) * 2], 300);
}

// A stream's end: the channel pauses only once the position has played what
// was written, and what it passed is not heard again before that.
TEST_F(FmodTest, AStreamIsPlayedOutBeforeTheChannelPausesAndNothingStaleFollows)
{
    FakeCard *c = playing();
    // Left values run from 1 to 12000 without repeating and fit in 16 bits, so a value in the
    // playback file identifies its frame.
    int first = 1;
    for (int i = 0; i < 12; i++) {
        push(c, first, 1000);
        first += 1000;
        tick();
        host_frames(1000);
    }
    AUD_activate_out(c->out, 0);
    // An empty voice has handed everything to the ring, though not all of it has been heard. The
    // bound keeps a voice that never empties from hanging the test.
    for (int i = 0; i < 20; i++) {
        tick();
        if (c->out->empty)
            break;
        host_frames(1000);
    }
    ASSERT_TRUE(c->out->empty);
    // The position runs on past the stream's end before the stop comes, into
    // what it passed before the last run; then the stop plays out the rest.
    std::vector<int16_t> p = played();
    // Left values only rise, so the highest one played is the last frame heard, and its distance
    // from 12000 is what the ring still holds.
    int heard = 0;
    for (size_t i = 0; i * 2 < p.size(); i++)
        heard = std::max<int>(heard, p[i * 2]);
    int ahead = first - 1 - heard;
    ASSERT_GT(ahead, 0);
    ASSERT_LE(ahead, 4096);
    host_frames(ahead / 2);
    // The stop waits for the position to reach the stream's end. On a stopped clock it would never
    // get there, so each look now moves time on by 1 ms.
    host_sound_clock = [] { return host_ns += 1000000; };   // 44.1 frames a look
    tick();
    EXPECT_EQ(host()->enabled, 0);
    p = played();
    size_t last = 0;
    for (size_t i = 0; i * 2 < p.size(); i++)
        if (p[i * 2] == first - 1)
            last = i;
    // Keeps the unsigned subtraction below from wrapping.
    ASSERT_GT(last, 11999u);
    // The stream took exactly 12000 frames: a gap or a repeated lap would put some other value
    // here.
    EXPECT_EQ(p[(last - 11999) * 2], 1);
    EXPECT_EQ(p[(last - 11999) * 2 + 1], -1);
    // The pause has to come within about two looks of 44.1 frames after the last frame.
    EXPECT_LE(p.size() / 2 - last, 100u);
    for (size_t i = last + 1; i * 2 < p.size(); i++)
        ASSERT_EQ(p[i * 2], 0) << i - last << " frames after the end";

    // A stop that comes later than the stream's end, by less than the ring
    // since the last run: silence after it.
    host_sound_clock = fake_clock;
    AUD_activate_out(c->out, 1);
    // Searches start here from now on, since the first stream in the file also contains 12000.
    size_t before = p.size() / 2;
    for (first = 1; first < 12000; first += 1000) {   // laps of the ring
        push(c, first, 1000);
        tick();
        host_frames(1000);
    }
    AUD_activate_out(c->out, 0);
    for (int i = 0; i < 20; i++) {
        tick();
        if (c->out->empty)
            break;
        host_frames(1000);
    }
    ASSERT_TRUE(c->out->empty);
    p = played();
    heard = 0;
    for (size_t i = before; i * 2 < p.size(); i++)
        heard = std::max<int>(heard, p[i * 2]);
    ahead = 12000 - heard;
    ASSERT_GT(ahead, 0);
    ASSERT_LT(ahead, 4096);
    // Halfway between the stream's end and a full lap: were ahead 3000, this would move 3000 + 548
    // = 3548 frames, past the end but short of 4096.
    host_frames(ahead + (4096 - ahead) / 2);
    tick();
    EXPECT_EQ(host()->enabled, 0);
    p = played();
    for (size_t i = before; i * 2 < p.size(); i++)
        if (p[i * 2] == 12000)
            last = i;
    ASSERT_GT(last, before);
    EXPECT_EQ(p[(last - 11999) * 2], 1);
    for (size_t i = last + 1; i * 2 < p.size(); i++)
        ASSERT_EQ(p[i * 2], 0) << i - last << " frames after the end";
}

// Enabling locks all 4096 * 4 = 16384 bytes to clear them. A lock that is 4 bytes short is
// reported as incomplete, one that is 1 byte short as misaligned, as 16383 is no multiple of 4.
TEST_F(FmodTest, EnablingClearsTheWholeSampleOrSaysWhyNot)
{
    struct Case {
        const char *name;
        void (*set)();
        const char *log;
    } cases[] = {
        {"whole", [] {}, ""},
        {"short", [] { fmod_host_faults.lock_short = 4; }, "fmod: Lock returned incomplete length 16380, 16384\n"},
        {"misaligned", [] { fmod_host_faults.lock_misalign = 1; },
         "fmod: Lock returned misaligned length 16383, 0, alignment 4\n"},
        {"lock fails", [] { fmod_host_faults.lock_error = 14; },
         "fmod: Failed to lock sample\nReason: An invalid parameter was passed to this function\n"},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        FakeCard *c = card();
        ASSERT_NE(c->open_out(44100, 2, AUD_FMT_S16), nullptr);
        // Set after the voice is open, so that the fault meets the lock made by enabling.
        k.set();
        EXPECT_EQ(log_of([&] { AUD_activate_out(c->out, 1); }), k.log);
        // Cleared first so that the shutdown in TearDown does not run into the same fault.
        fmod_host_faults = {};
        TearDown();
        SetUp();
    }
}

TEST_F(FmodTest, ARecordPositionBehindTheWritePositionWraps)
{
    FakeCard *c = card();
    CardVoiceIn *in = c->open_in(44100, 2, AUD_FMT_S16);
    ASSERT_NE(in, nullptr);
    AUD_activate_in(in, 1);
    std::vector<int16_t> buf(2 * 4096);
    host_frames(4000);
    tick();
    EXPECT_EQ(host_in()->wpos, 4000);
    // Drains the voice, so that the last pull counts only the frames recorded after the wrap.
    while (AUD_pull_in(in, buf.data(), (int)buf.size() * 2) > 0) {
    }
    // 4000 + 200 - 4096 = 104: 96 frames lie at the ring's end and 104 at its start, and the pull
    // must return all 200.
    host_frames(200);               // the record position is now 104
    tick();
    EXPECT_EQ(host_in()->wpos, 104);
    EXPECT_EQ(AUD_pull_in(in, buf.data(), (int)buf.size() * 2), 200 * 4);
}

TEST_F(FmodTest, RecordingPositionFailureIsLogged)
{
    FakeCard *c = card();
    CardVoiceIn *in = c->open_in(44100, 2, AUD_FMT_S16);
    AUD_activate_in(in, 1);
    // Set once recording runs, so that the failure comes from the position query in the tick.
    fmod_host_faults.record_error = 17;
    EXPECT_EQ(log_of([] { tick(); }),
              "fmod: Could not get recording position\nReason: Recording not supported on this device\n");
}

} // namespace
