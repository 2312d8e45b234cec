// The "dsound" back-end against its host stand-in: a 4096-frame ring whose
// cursors the test's clock moves, and what passed the play cursor read back.
#include "host/dsound_host.h"
#include "tests/audio/host_sound_fixture.h"

#include <algorithm>

namespace {

class DsoundTest : public HostSoundTest {
protected:
    void SetUp() override
    {
        HostSoundTest::SetUp();
        ds_host_reset();
        setenv("VEXA_AUDIO_DRV", "dsound", 1);
        setenv("VEXA_HOST_DSOUND_OUT", out_raw.c_str(), 1);
        // Options outlive a start: each test begins from the defaults.
        setenv("VEXA_DSOUND_LOCK_RETRIES", "1", 1);
        setenv("VEXA_DSOUND_RESTOURE_RETRIES", "1", 1);
        setenv("VEXA_DSOUND_LATENCY_MILLIS", "10", 1);
        setenv("VEXA_DSOUND_BUFSIZE_OUT", "16384", 1);
        setenv("VEXA_DSOUND_SET_PRIMARY", "0", 1);
        setenv("VEXA_DSOUND_PRIMARY_CHANNELS", "2", 1);
    }
    void TearDown() override
    {
        HostSoundTest::TearDown();
        ds_host_reset();
    }
    FakeCard *playing()
    {
        FakeCard *c = card();
        EXPECT_EQ(glob_audio_state.drv, &dsound_audio_backend);
        EXPECT_NE(c->open_out(44100, 2, AUD_FMT_S16), nullptr);
        AUD_activate_out(c->out, 1);
        return c;
    }
    // Frame i of what the play cursor passed, left channel.
    static int left(const std::vector<int16_t> &p, size_t i) { return i * 2 < p.size() ? p[i * 2] : -99999; }
};

TEST_F(DsoundTest, FirstWriteLandsTenMillisecondsAheadAndFollowsThePlayCursor)
{
    FakeCard *c = playing();
    ASSERT_EQ(host()->samples, 4096);   // 16384 bytes of S16 stereo
    push(c, 1, 100);
    tick();                              // play cursor 0: written at byte 1764
    host_frames(600);
    push(c, 101, 1);
    tick();
    std::vector<int16_t> p = played();
    ASSERT_EQ(p.size(), 600u * 2);
    EXPECT_EQ(left(p, 440), 0);
    EXPECT_EQ(left(p, 441), 1);
    EXPECT_EQ(p[441 * 2 + 1], -1);
    EXPECT_EQ(left(p, 540), 100);
    // The next write goes on where the last ended, but the cursor has passed
    // it already: it is heard a ring later, and nothing is made up meanwhile.
    EXPECT_EQ(left(p, 541), 0);
}

TEST_F(DsoundTest, WritesOnlyWhatThePlayCursorFreed)
{
    FakeCard *c = playing();
    std::vector<int16_t> lots = ramp(0, 4096);
    AUD_push_out(c->out, lots.data(), 4096 * 4);
    tick();
    EXPECT_EQ(host()->rpos, 4096 - 441);   // the ring up to the play cursor
    push(c, 0, 10);
    tick();                                // the cursor has not moved
    EXPECT_EQ(host()->rpos, 4096 - 441);
    host_frames(100);
    tick();                                // ppos - old_pos = 400 bytes
    EXPECT_EQ(host()->rpos, (4096 - 441 + 100) % 4096);
}

TEST_F(DsoundTest, WithoutLatencyEveryRunStartsAtTheWriteCursor)
{
    setenv("VEXA_DSOUND_LATENCY_MILLIS", "0", 1);
    FakeCard *c = playing();
    push(c, 1, 100);
    tick();                      // the stand-in's write cursor: 661 frames ahead
    host_frames(50);
    push(c, 1001, 100);
    tick();                      // again at the write cursor, now at 711
    host_frames(900);
    push(c, 0, 1);
    tick();
    std::vector<int16_t> p = played();
    EXPECT_EQ(left(p, 660), 0);
    EXPECT_EQ(left(p, 661), 1);
    EXPECT_EQ(left(p, 710), 50);
    EXPECT_EQ(left(p, 711), 1001);
    EXPECT_EQ(left(p, 810), 1100);
}

TEST_F(DsoundTest, AStallLongerThanTheRingKeepsTheCursorInsideIt)
{
    FakeCard *c = playing();
    push(c, 1, 100);
    tick();
    host_frames(3 * 4096 + 7);
    std::string err = log_of([&] {
        push(c, 1, 10);
        tick();
        host_frames(20);
        push(c, 1, 10);
        tick();
    });
    EXPECT_EQ(err, "");
    EXPECT_EQ(played().size(), (3u * 4096 + 27) * 2);   // the ring played over again
}

// A stream's end: the buffer stops only once the play cursor has played
// what was written, and what it passed is not heard again meanwhile.
TEST_F(DsoundTest, AStreamIsPlayedOutBeforeTheBufferStopsAndNothingStaleFollows)
{
    FakeCard *c = playing();
    push(c, 1, 1000);
    tick();                     // written 441 frames ahead of the cursor
    host_sound_clock = [] { return host_ns += 1000000; };   // 44.1 frames a look
    AUD_activate_out(c->out, 0);
    tick();                     // the stop
    std::vector<int16_t> p = played();
    ASSERT_GE(p.size(), (441u + 1000) * 2);
    EXPECT_LE(p.size(), (441u + 1000 + 300) * 2);
    EXPECT_EQ(left(p, 441), 1);
    EXPECT_EQ(left(p, 1440), 1000);
    EXPECT_EQ(host()->enabled, 0);

    // Another stream over several laps, whose stop comes late: what follows
    // its last frame is silence, not the ring's earlier laps.
    host_sound_clock = fake_clock;
    size_t before = p.size() / 2;
    AUD_activate_out(c->out, 1);
    int first = 1;
    for (int i = 0; i < 12; i++) {
        push(c, first, 1000);
        first += 1000;
        tick();
        host_frames(1000);
    }
    AUD_activate_out(c->out, 0);
    for (int i = 0; i < 20; i++) {
        tick();                 // the rest goes into the ring
        if (c->out->empty)
            break;
        host_frames(1000);
    }
    ASSERT_TRUE(c->out->empty);
    // The stop comes late: the device runs on past the stream's end into
    // what it had passed before, but by less than the ring since the run.
    p = played();
    int heard = 0;
    for (size_t i = before; i < p.size() / 2; i++)
        heard = std::max(heard, left(p, i));
    int ahead = first - 1 - heard;
    ASSERT_GT(ahead, 0);
    ASSERT_LT(ahead, 4096);
    host_frames(ahead + (4096 - ahead) / 2);
    tick();
    EXPECT_EQ(host()->enabled, 0);
    p = played();
    size_t last = 0;
    for (size_t i = before; i < p.size() / 2; i++)
        if (left(p, i) == first - 1)
            last = i;
    ASSERT_GT(last, before);
    EXPECT_EQ(left(p, last - 11999), 1);
    for (size_t i = last + 1; i < p.size() / 2; i++)
        ASSERT_EQ(left(p, i), 0) << i - last << " frames after the end";
}

struct DsMessageCase {
    const char *name;
    const char *lock_retries;   // the option, read at start
    void (*set)();              // after the voice is playing
    const char *log;
};

TEST_F(DsoundTest, PlaybackFailuresLogTheirMessageAndReason)
{
    const DsMessageCase cases[] = {
        {"no lock attempts", "0", [] {},
         "dsound: 0 attempts to lock playback buffer failed\n"},
        {"unknown HRESULT", "1", [] { ds_host_faults.lock_fails = 1; ds_host_faults.lock_result = (HRESULT)0x80001234; },
         "dsound: Could not lock playback buffer\nReason: Unknown (HRESULT 0x80001234)\n"},
        {"table HRESULT", "1", [] { ds_host_faults.lock_fails = 1; ds_host_faults.lock_result = DSERR_INVALIDCALL; },
         "dsound: Could not lock playback buffer\n"
         "Reason: This function is not valid for the current state of this object\n"},
        {"lost and not restored", "1", [] { ds_host_lose_buffers(); ds_host_faults.restore_lost = 5; },
         "dsound: 1 attempts to restore playback buffer failed\n"
         "dsound: Could not lock playback buffer\n"
         "Reason: The buffer memory has been lost and must be restored\n"},
        {"lost, restore fails", "1", [] { ds_host_lose_buffers(); ds_host_faults.restore = DSERR_GENERIC; },
         "dsound: Could not restore playback buffer\n"
         "Reason: An undetermined error occurred inside the DirectSound subsystem\n"
         "dsound: Could not lock playback buffer\n"
         "Reason: The buffer memory has been lost and must be restored\n"},
        {"lost, restored, one lock only", "1", [] { ds_host_lose_buffers(); },
         "dsound: 1 attempts to lock playback buffer failed\n"},
        {"lost, restored within the retries", "2", [] { ds_host_lose_buffers(); }, ""},
        {"misaligned regions", "1", [] { ds_host_faults.lock_misalign = 2; },
         "dsound: DirectSound returned misaligned buffer 398 0\n"},
    };
    for (const DsMessageCase &k : cases) {
        SCOPED_TRACE(k.name);
        setenv("VEXA_DSOUND_LOCK_RETRIES", k.lock_retries, 1);
        FakeCard *c = playing();
        k.set();
        int before = host()->rpos;
        std::string err = log_of([&] {
            push(c, 1, 100);
            tick();
        });
        EXPECT_EQ(err, k.log);
        EXPECT_EQ(host()->rpos, before + (k.log[0] ? 0 : 100));
        TearDown();
        SetUp();
    }
}

TEST_F(DsoundTest, EnablingTwiceWarnsAndKeepsPlaying)
{
    playing();
    HostVoiceOut *hw = host();
    EXPECT_EQ(log_of([&] { hw->pcm_ops->ctl_out(hw, VOICE_ENABLE); }),
              "dsound: warning: Voice is already playing\n");
    EXPECT_EQ(log_of([&] { hw->pcm_ops->ctl_out(hw, VOICE_DISABLE); }), "");
    EXPECT_EQ(log_of([&] { hw->pcm_ops->ctl_out(hw, VOICE_DISABLE); }),
              "dsound: warning: Voice is not playing\n");
}

TEST_F(DsoundTest, ALostBufferIsRestoredBeforeItStarts)
{
    FakeCard *c = card();
    ASSERT_NE(c->open_out(44100, 2, AUD_FMT_S16), nullptr);
    ds_host_lose_buffers();
    EXPECT_EQ(log_of([&] { AUD_activate_out(c->out, 1); }), "");
    push(c, 1, 100);
    tick();
    host_frames(600);
    push(c, 1, 1);
    tick();
    EXPECT_EQ(left(played(), 441), 1);
}

TEST_F(DsoundTest, AMisalignedRingSizeIsReportedAndUsed)
{
    ds_host_faults.caps_extra = 2;
    FakeCard *c = card();
    std::string err = log_of([&] { c->open_out(44100, 2, AUD_FMT_S16); });
    EXPECT_EQ(err, "dsound: GetCaps returned misaligned buffer size 16386, alignment 4\n");
    EXPECT_EQ(host()->samples, 4096);
}

TEST_F(DsoundTest, CaptureReadsTheRawFileBehindTheCaptureCursor)
{
    std::vector<int16_t> src = ramp(1, 300);
    {
        std::ofstream f(in_raw, std::ios::binary);
        f.write((const char *)src.data(), (std::streamsize)(src.size() * 2));
    }
    setenv("VEXA_HOST_DSOUND_IN", in_raw.c_str(), 1);
    FakeCard *c = card();
    CardVoiceIn *in = c->open_in(44100, 2, AUD_FMT_S16);
    ASSERT_NE(in, nullptr);
    AUD_activate_in(in, 1);
    tick();                     // the read cursor: where capture starts
    host_frames(200);
    tick();
    std::vector<int16_t> got(400, 0x5555);
    EXPECT_EQ(AUD_pull_in(in, got.data(), 800), 800);
    EXPECT_EQ(got, std::vector<int16_t>(src.begin(), src.begin() + 400));
    host_frames(300);           // past the file's end: silence
    tick();
    std::vector<int16_t> more(600, 0x5555);
    EXPECT_EQ(AUD_pull_in(in, more.data(), 1200), 1200);
    EXPECT_EQ(more[0], 201);
    EXPECT_EQ(more[199], -300);
    EXPECT_EQ(more[200], 0);
    EXPECT_EQ(more[599], 0);
}

TEST_F(DsoundTest, CaptureWithoutLockAttemptsReadsNothing)
{
    setenv("VEXA_DSOUND_LOCK_RETRIES", "0", 1);
    FakeCard *c = card();
    CardVoiceIn *in = c->open_in(44100, 2, AUD_FMT_S16);
    ASSERT_NE(in, nullptr);
    AUD_activate_in(in, 1);
    tick();
    host_frames(100);
    EXPECT_EQ(log_of([] { tick(); }), "dsound: 0 attempts to lock capture buffer failed\n");
    EXPECT_EQ(audio_get_avail(in), 0);
}

TEST_F(DsoundTest, UnlessNamedTheStandInHasNoDevice)
{
    setenv("VEXA_AUDIO_DRV", "none", 1);
    EXPECT_EQ(log_of([] { EXPECT_EQ(dsound_audio_backend.init(), nullptr); }),
              "dsound: Could not create DirectSound instance\n"
              "Reason: No sound driver is available for use, or the given GUID is not a valid "
              "DirectSound device ID\n");
}

TEST_F(DsoundTest, APrimaryFormatTheDeviceRefusesIsLoggedAndTheStartGoesOn)
{
    setenv("VEXA_DSOUND_SET_PRIMARY", "1", 1);
    setenv("VEXA_DSOUND_PRIMARY_CHANNELS", "3", 1);
    std::string err = log_of([&] { card(); });
    EXPECT_EQ(err, "dsound: Could not set primary playback buffer format\n"
                   "Reason: The specified wave format is not supported\n");
    EXPECT_EQ(glob_audio_state.drv, &dsound_audio_backend);
}

} // namespace
