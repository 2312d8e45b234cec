// Core start-up and options, voice matching, the write path, activation and
// the audio timer's counts, on the "none" back-end.
#include "tests/audio/audio_fixture.h"

#include <cerrno>
#include <cstring>

#include "monitor/monitor_print.h"
#include "vmstate/state_section.h"

namespace {

using ::testing::HasSubstr;

// Checks the audio core's counts without a host device: "none" consumes and captures at the pace
// of the virtual clock, which moves only when a test calls run_until(). Variables are set after
// SetUp and before the first card(), since that call starts the audio system and reads them.
// Frames pushed by a card count as mixed at once and leave when the timer runs, so a test can
// compare the counts before and after a run. In 16-bit stereo a frame is 4 bytes, and the host
// voice holds 1024 of them.
class VoiceTest : public AudioTest {
protected:
    void SetUp() override
    {
        AudioTest::SetUp();
        setenv("VEXA_AUDIO_DRV", "none", 1);
    }
};

TEST_F(VoiceTest, DefaultsShareOneFixedHostVoiceAcrossCardFormats)
{
    FakeCard *a = card("a"), *b = card("b");
    ASSERT_NE(a->open_out(22050, 1, AUD_FMT_U8), nullptr);
    ASSERT_NE(b->open_out(48000, 2, AUD_FMT_S16), nullptr);
    EXPECT_EQ(a->out->hw, b->out->hw);
    const SampleLayout &h = a->out->hw->info;
    EXPECT_EQ(h.freq, 44100);
    EXPECT_EQ(h.nchannels, 2);
    EXPECT_EQ(h.bits, 16);
    EXPECT_EQ(h.sign, 1);
    // The ratio is host rate over card rate with 32 fraction bits, so a factor of 2 is 2 << 32.
    EXPECT_EQ(a->out->ratio, 2ll << 32);   // 44100 / 22050
    // This counts the host voices still free to create: the one of the default budget is taken, so
    // the second card had to share it.
    EXPECT_EQ(glob_audio_state.nb_hw_voices_out, 0);
}

TEST_F(VoiceTest, WithoutFixedSettingsASecondFormatFallsBackToTheOnlyHostVoice)
{
    setenv("VEXA_AUDIO_DAC_FIXED_SETTINGS", "0", 1);
    FakeCard *a = card("a"), *b = card("b");
    a->open_out(22050, 1, AUD_FMT_U8);
    b->open_out(48000, 2, AUD_FMT_S16);
    ASSERT_NE(b->out, nullptr);
    EXPECT_EQ(a->out->hw, b->out->hw);
    // The first open used up the budget with a mono 22050 Hz voice, so the 48000 Hz stereo card
    // has to be converted to that.
    EXPECT_EQ(b->out->hw->info.freq, 22050);   // the first card's layout
    EXPECT_EQ(b->out->hw->info.nchannels, 1);
}

TEST_F(VoiceTest, ReopeningKeepsEqualSettingsAndResetsTheRecordForOthers)
{
    FakeCard *a = card();
    CardVoiceOut *v = a->open_out(44100, 2, AUD_FMT_S16);
    AUD_activate_out(v, 1);
    // Activation and mute differ from a fresh voice's values, so the checks below can tell a kept
    // record from a reset one.
    AUD_out_volume(v, 1, 10, 20);
    EXPECT_EQ(a->open_out(44100, 2, AUD_FMT_S16), v);
    EXPECT_EQ(v->active, 1);
    EXPECT_EQ(v->vol.mute, 1);
    EXPECT_EQ(a->open_out(22050, 1, AUD_FMT_U8), v);   // same record, set up again
    EXPECT_EQ(v->active, 0);
    EXPECT_EQ(v->empty, 1);
    EXPECT_EQ(v->vol.mute, 0);
    // 1 << 32 is full volume in the same 32-bit fraction format as the ratio.
    EXPECT_EQ(v->vol.l, 1ll << 32);
    EXPECT_EQ(v->info.freq, 22050);
}

TEST_F(VoiceTest, PushesNeedAnEnabledVoiceAndStopWhenItIsFull)
{
    FakeCard *a = card();
    CardVoiceOut *v = a->open_out(44100, 2, AUD_FMT_S16);
    uint8_t buf[8192] = {};
    testing::internal::CaptureStderr();
    EXPECT_EQ(AUD_push_out(v, buf, 4096), 0);
    EXPECT_THAT(testing::internal::GetCapturedStderr(),
                HasSubstr("audio: Writing to disabled voice fake\n"));
    // With no voice the whole size is reported as taken, so a card without sound does not stall on
    // its data.
    EXPECT_EQ(AUD_push_out(nullptr, buf, 123), 123);

    AUD_activate_out(v, 1);
    EXPECT_EQ(AUD_push_out(v, buf, 1200), 1200);
    EXPECT_EQ(audio_get_free(v), 2896);   // (1024 - 300) frames of 4 bytes
    // 1200 bytes were 300 frames, leaving 724 of 1024; 724 * 4 = 2896 bytes are taken of the 8192
    // offered. The caller has to keep the rest.
    EXPECT_EQ(AUD_push_out(v, buf, 8192), 2896);
    EXPECT_EQ(v->total_hw_samples_mixed, 1024);
    EXPECT_EQ(AUD_push_out(v, buf, 4), 0);
    EXPECT_EQ(AUD_out_buffer_bytes(v), 4096);
}

TEST_F(VoiceTest, TheHostVoicePlaysOnlyWhatEveryContributingVoiceMixed)
{
    FakeCard *a = card("a"), *b = card("b");
    a->open_out(44100, 2, AUD_FMT_S16);
    b->open_out(44100, 2, AUD_FMT_S16);
    AUD_activate_out(a->out, 1);
    AUD_activate_out(b->out, 1);
    uint8_t buf[400] = {};
    AUD_push_out(a->out, buf, 400);   // 100 frames
    AUD_push_out(b->out, buf, 160);   // 40 frames
    HostVoiceOut *hw = a->out->hw;
    int n = 0;
    // The live count is the smallest one among the active voices, min(100, 40), because a frame
    // may only be played once each of them has mixed its part. n receives the number of such
    // voices.
    EXPECT_EQ(audio_pcm_hw_get_live_out2(hw, &n), 40);
    EXPECT_EQ(n, 2);
    run_until(now() + 1000000000);   // plenty of time: only 40 can go
    EXPECT_EQ(hw->stamp_total, 40);
    // Playing 40 frames takes 40 from each voice's count: 100 - 40 leaves 60 here, and 40 - 40
    // leaves the other voice empty.
    EXPECT_EQ(a->out->total_hw_samples_mixed, 60);
    EXPECT_EQ(b->out->empty, 1);
    // Both active voices hear of their room; a stays behind by 60 frames.
    EXPECT_EQ(a->last, (1024 - 60) * 4);
    EXPECT_EQ(b->last, 1024 * 4);
}

TEST_F(VoiceTest, SwitchingOffKeepsTheOutputUntilPlayedAndOnAgainCancels)
{
    FakeCard *a = card();
    CardVoiceOut *v = a->open_out(44100, 2, AUD_FMT_S16);
    HostVoiceOut *hw = v->hw;
    uint8_t buf[400] = {};
    AUD_activate_out(v, 1);
    AUD_push_out(v, buf, 400);
    // The 100 frames are not played yet, so this only marks the host voice for stopping; enabled
    // stays set until a run finds nothing left.
    AUD_activate_out(v, 0);
    EXPECT_EQ(hw->enabled, 1);
    EXPECT_EQ(hw->pending_disable, 1);
    AUD_activate_out(v, 1);
    EXPECT_EQ(hw->pending_disable, 0);
    AUD_activate_out(v, 0);
    // 4 ms at 44100 Hz is time for 176 frames, so the 100 waiting ones fit in one tick.
    run_until(now() + 4000000);   // one tick plays the 100 frames
    EXPECT_EQ(hw->stamp_total, 100);
    EXPECT_EQ(hw->enabled, 1);
    run_until(now() + 4000000);   // the next one finds nothing and stops
    EXPECT_EQ(hw->enabled, 0);
    EXPECT_EQ(hw->pending_disable, 0);
}

TEST_F(VoiceTest, NonePlaybackConsumesAtTheVirtualClocksPaceAndNotWhileStopped)
{
    FakeCard *a = card();
    // The card refills its voice whenever it hears of room, so the clock alone limits what is
    // played.
    a->keep_full = true;
    a->open_out(44100, 2, AUD_FMT_S16);
    AUD_activate_out(a->out, 1);
    HostVoiceOut *hw = a->out->hw;
    // The first run catches up on all the time since the clock's start.
    run_until(now() + 20000000);
    // Taken after the first run, so the catch-up is not counted in the second measured below.
    int64_t start = hw->stamp_total;
    run_until(now() + 1000000000);
    int64_t played = hw->stamp_total - start;
    // 200 frames are about 4.5 ms, roughly one tick of slack at the ends of the interval.
    EXPECT_NEAR(played, 44100, 200);
    // A stopped VM: the clock stands, nothing is consumed however often we look.
    int64_t before = hw->stamp_total;
    // tick() runs the audio timer's work without moving the clock, so no time has passed that
    // could be turned into frames.
    for (int i = 0; i < 10; i++)
        tick();
    EXPECT_LE(hw->stamp_total - before, 0);
}

TEST_F(VoiceTest, VolumeLevelsAndMicrosecondStamps)
{
    FakeCard *a = card();
    CardVoiceOut *v = a->open_out(44100, 2, AUD_FMT_S16);
    AUD_out_volume(v, 0, 255, 0);
    EXPECT_EQ(v->vol.l, 1ll << 32);
    EXPECT_EQ(v->vol.r, 0);
    AUD_out_volume(v, 0, 128, 128);
    // 255 maps to exactly 1 << 32, so 128 gives 128 * 2^32 / 255, rounded down to 0x80808080.
    EXPECT_EQ(v->vol.l, 0x80808080ll);

    AudioTimeStamp ts;
    // The counter is set by hand, so the elapsed time depends on no playback: 1441 - 1000 = 441
    // samples.
    v->hw->stamp_total = 1000;
    AUD_stamp_out_reset(v, &ts);
    v->hw->stamp_total = 1441;
    EXPECT_EQ(AUD_stamp_out_elapsed_us(v, &ts), 10000u);   // 441 samples at 44.1 kHz
    EXPECT_EQ(AUD_stamp_out_elapsed_us(nullptr, &ts), 0u);
}

TEST_F(VoiceTest, SilencePerLayout)
{
    // Unsigned silence is the middle of the range: 0x80 for 8 bits and 0x7FFF for 16, stored as FF
    // 7F in little-endian and 7F FF in big-endian order. b0 and b1 are the first two bytes
    // expected.
    struct { SampleFormat fmt; int endian; uint8_t b0, b1; } cases[] = {
        {AUD_FMT_U8, 0, 0x80, 0x80}, {AUD_FMT_S16, 0, 0, 0},
        {AUD_FMT_U16, 0, 0xFF, 0x7F}, {AUD_FMT_U16, 1, 0x7F, 0xFF},
        {AUD_FMT_U32, 0, 0xFF, 0xFF},
    };
    for (auto &c : cases) {
        SampleLayout info;
        VoiceSettings as = {8000, 2, c.fmt, c.endian};
        audio_layout_from_settings(&info, &as);
        uint8_t buf[40];
        memset(buf, 0x55, sizeof buf);
        audio_pcm_info_clear_buf(&info, buf, 2);
        EXPECT_EQ(buf[0], c.b0) << c.fmt;
        EXPECT_EQ(buf[1], c.b1) << c.fmt;
        // Two frames, with shift as the power of two of the frame size: 4 bytes for U8 stereo, 8
        // for 16 bits, 16 for U32. The buffer's 40 bytes leave room for the guard byte after them.
        int bytes = 2 << info.shift;
        // A U32 sample is 0x7FFFFFFF, so its 7F comes last, beyond what b0 and b1 cover.
        EXPECT_EQ(buf[bytes - 1], c.fmt == AUD_FMT_U32 ? 0x7F : c.b1);
        EXPECT_EQ(buf[bytes], 0x55);
    }
}

TEST_F(VoiceTest, NoneCaptureHandsOutSilenceAtTheClocksPace)
{
    FakeCard *a = card();
    CardVoiceIn *v = a->open_in(44100, 2, AUD_FMT_S16);
    ASSERT_NE(v, nullptr);
    AUD_activate_in(v, 1);
    EXPECT_EQ(audio_get_avail(v), 0);   // nothing before the host captured more
    std::vector<uint8_t> buf(4096, 0x55);
    EXPECT_EQ(AUD_pull_in(v, buf.data(), 4096), 0);

    // 100 ms are 4410 frames, more than the 1024 the voice can hold, so the read below gets a full
    // 4096 bytes.
    run_until(now() + 100000000);
    int got = AUD_pull_in(v, buf.data(), 4096);
    EXPECT_EQ(got, 4096);   // at most 1024 frames
    // Both ends of the buffer must have changed from the 0x55 filler to signed silence.
    EXPECT_EQ(buf[0] | buf[4095], 0);

    // Over a virtual second, a reader that takes all it is offered gets about
    // 44100 frames, not a full buffer every tick.
    long long frames = 0;
    int64_t end = now() + 1000000000;
    while (now() < end) {
        run_until(now() + 4000000);
        int n;
        // Reads until nothing is left, so each 4 ms step counts all that was captured, about 176
        // frames.
        while ((n = AUD_pull_in(v, buf.data(), 4096)) > 0)
            frames += n / 4;
    }
    // The tolerance is a little over one full buffer of 1024 frames. A full buffer on each of the
    // 250 steps would give 256000.
    EXPECT_NEAR(frames, 44100, 1100);
}

struct HostileCase {
    const char *var, *value, *message;
    bool capture;
};

TEST_F(VoiceTest, HostileHostSettingsRefuseTheHostVoiceNamingTheVariable)
{
    const HostileCase cases[] = {
        {"VEXA_AUDIO_DAC_FIXED_FREQ", "0", "VEXA_AUDIO_DAC_FIXED_FREQ=0", false},
        {"VEXA_AUDIO_DAC_FIXED_FREQ", "-5", "VEXA_AUDIO_DAC_FIXED_FREQ=-5", false},
        {"VEXA_AUDIO_DAC_FIXED_CHANNELS", "3", "VEXA_AUDIO_DAC_FIXED_CHANNELS=3", false},
        {"VEXA_AUDIO_ADC_FIXED_FREQ", "0", "VEXA_AUDIO_ADC_FIXED_FREQ=0", true},
        {"VEXA_AUDIO_ADC_FIXED_CHANNELS", "0", "VEXA_AUDIO_ADC_FIXED_CHANNELS=0", true},
    };
    for (const HostileCase &c : cases) {
        setenv(c.var, c.value, 1);
        FakeCard *a = card();
        testing::internal::CaptureStderr();
        // The card's own request is valid, so a refusal can only come from the host setting under
        // test.
        bool opened = c.capture ? a->open_in(22050, 1, AUD_FMT_U8) != nullptr
                                : a->open_out(22050, 1, AUD_FMT_U8) != nullptr;
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_FALSE(opened) << c.var;
        EXPECT_THAT(err, HasSubstr(c.message));
        EXPECT_THAT(err, HasSubstr("Failed to create voice `fake"));
        // The settings are read once at start-up, so each case needs a fresh audio system. SetUp
        // after the last case leaves a state that the framework's own TearDown can take apart.
        TearDown();
        SetUp();
    }
}

TEST_F(VoiceTest, StartUpBudgetsPeriodsAndFormats)
{
    setenv("VEXA_AUDIO_DAC_VOICES", "0", 1);
    setenv("VEXA_AUDIO_ADC_VOICES", "0", 1);
    setenv("VEXA_AUDIO_TIMER_PERIOD", "100", 1);
    setenv("VEXA_AUDIO_DAC_FIXED_FMT", "s16", 1);
    setenv("VEXA_AUDIO_ADC_FIXED_FMT", "S24", 1);
    testing::internal::CaptureStderr();
    card();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_THAT(err, HasSubstr("audio: Bogus number of playback voices 0, setting to 1\n"));
    // Playback needs at least one voice, but zero capture voices is a valid budget: the message
    // appears and 0 stays.
    EXPECT_THAT(err, HasSubstr("audio: Bogus number of capture voices 0, setting to 0\n"));
    EXPECT_THAT(err, HasSubstr("audio: Bogus audio format `S24' using S16\n"));
    EXPECT_EQ(glob_audio_state.nb_hw_voices_out, 1);
    EXPECT_EQ(glob_audio_state.nb_hw_voices_in, 0);
    // The variable is a rate in Hz and the period is in nanoseconds: 1000000000 / 100 = 10000000.
    EXPECT_EQ(audio_conf.period.ticks, 10000000);
    EXPECT_EQ(audio_conf.fixed_out.settings.fmt, AUD_FMT_S16);
    EXPECT_EQ(glob_audio_state.drv, &none_audio_backend);

    TearDown();
    SetUp();
    setenv("VEXA_AUDIO_TIMER_PERIOD", "0", 1);
    card();
    // A rate of 0 must not divide; it becomes the shortest period, one tick.
    EXPECT_EQ(audio_conf.period.ticks, 1);
}

TEST_F(VoiceTest, AnUnknownDriverFallsThroughTheDefaultsToNone)
{
    setenv("VEXA_AUDIO_DRV", "foo", 1);
    setenv("SDL_AUDIODRIVER", "bogus", 1);   // no host device, whatever the machine has
    testing::internal::CaptureStderr();
    card();
    std::string err = testing::internal::GetCapturedStderr();
    // Removed before the checks, so the variable does not reach later tests.
    unsetenv("SDL_AUDIODRIVER");
    // Compares the whole text, so a message from one of the defaults tried in between would fail
    // the test.
    EXPECT_EQ(err, "audio: Unknown audio driver `foo'\n"
                   "audio: Run with -audio-help to list available drivers\n"
                   // the defaults tried after it decline quietly
                   "audio: no host audio output could start: using `none' (no sound is played; "
                   "see -audio-help)\n");
    EXPECT_EQ(glob_audio_state.drv, &none_audio_backend);
}

TEST_F(VoiceTest, TheAudioSectionHasVersion1AndMessagesCanGoToTheMonitor)
{
    setenv("VEXA_AUDIO_LOG_TO_MONITOR", "1", 1);
    std::string text;
    // The lambda captures nothing, so it converts to a plain function pointer; the string it
    // appends to travels as the sink's opaque pointer.
    MonitorSink sink{[](void *o, const char *t, size_t n) { static_cast<std::string *>(o)->append(t, n); },
                     &text};
    audio_monitor = &sink;
    FakeCard *a = card();
    StateSection *sec = state_section_find("audio", 0);
    ASSERT_NE(sec, nullptr);
    EXPECT_EQ(sec->version_id, 1);
    EXPECT_EQ(sec->handlers.load(nullptr, sec->opaque, 1), 0);
    // A version newer than the section's own is refused. Neither call needs a stream, so null is
    // passed.
    EXPECT_EQ(sec->handlers.load(nullptr, sec->opaque, 2), -EINVAL);

    testing::internal::CaptureStderr();
    a->open_out(44100, 2, AUD_FMT_S16);
    uint8_t buf[4] = {};
    AUD_push_out(a->out, buf, 4);
    // The message must go to the monitor instead of stderr, not to both.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(text, "audio: Writing to disabled voice fake\n");
    // The sink lives in this function, so the global pointer must let go of it before the test
    // ends.
    audio_monitor = nullptr;
}

TEST(AudioBits, LowestSetBitIndex)
{
    // No bit is set, so the answer is 32, one past the highest index.
    EXPECT_EQ(audio_lowest_bit_index(0), 32);
    EXPECT_EQ(audio_lowest_bit_index(1), 0);
    EXPECT_EQ(audio_lowest_bit_index(0x80000000u), 31);
    EXPECT_EQ(audio_lowest_bit_index(0x0C), 2);
}

} // namespace
