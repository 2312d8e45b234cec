// Capture taps and their clients, WAV capture files and the "wav" back-end,
// the files checked with sox.
#include "tests/audio/audio_fixture.h"

#include "audio/wavcapture.h"
#include "monitor/monitor_print.h"
#include "tests/support/test_support.h"

#include <cstring>
#include <fstream>
#include <sstream>

namespace {

using ::testing::HasSubstr;

std::string read_file(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

uint32_t le32(const std::string &s, size_t off)
{
    uint32_t v = 0;
    memcpy(&v, s.data() + off, 4);
    return v;
}

uint16_t le16(const std::string &s, size_t off)
{
    uint16_t v = 0;
    memcpy(&v, s.data() + off, 2);
    return v;
}

// soxi's one-line answers: rate, channels, bits, samples.
std::string soxi(const std::string &opt, const std::string &path)
{
    RunResult r = run_program("/usr/bin/soxi", {opt, path}, 10.0);
    return r.status == 0 ? r.out : "soxi failed: " + r.err;
}

struct Client {
    std::vector<int> notes;
    long long bytes = 0;
    int destroyed = 0;
    static void notify(void *o, int cmd) { static_cast<Client *>(o)->notes.push_back(cmd); }
    static void capture(void *o, const void *, int size) { static_cast<Client *>(o)->bytes += size; }
    static void destroy(void *o) { static_cast<Client *>(o)->destroyed++; }
};
const CaptureOps client_ops = {Client::notify, Client::capture, Client::destroy};

struct TextSink {
    std::string text;
    MonitorSink sink{[](void *o, const char *t, size_t n) { static_cast<TextSink *>(o)->text.append(t, n); },
                     this};
};

class CaptureTest : public AudioTest {
protected:
    TextSink mon;
    std::string dir;
    void SetUp() override
    {
        AudioTest::SetUp();
        setenv("VEXA_AUDIO_DRV", "none", 1);
        audio_monitor = &mon.sink;
        dir = make_temp_dir();
    }
    void TearDown() override
    {
        audio_monitor = nullptr;
        AudioTest::TearDown();
    }
    // A card playing S16 stereo at the host rate, kept full from now on.
    FakeCard *playing_card()
    {
        FakeCard *c = card();
        c->keep_full = true;
        for (size_t i = 0; i < c->data.size(); i += 2)
            c->data[i + 1] = (i / 2) % 50 < 25 ? 0x20 : 0xE0;   // a square wave
        c->open_out(44100, 2, AUD_FMT_S16);
        AUD_activate_out(c->out, 1);
        return c;
    }
};

TEST_F(CaptureTest, ClientsOfOneFormatShareATapAndEachHearsEverything)
{
    FakeCard *c = playing_card();
    VoiceSettings as = {22050, 1, AUD_FMT_U8, 0};
    Client a, b;
    CaptureTap *ta = AUD_add_capture(&as, &client_ops, &a);
    CaptureTap *tb = AUD_add_capture(&as, &client_ops, &b);
    ASSERT_NE(ta, nullptr);
    EXPECT_EQ(ta, tb);
    // The host voice runs already: the new mirror voice switches the tap on at once.
    EXPECT_EQ(a.notes, std::vector<int>{0});
    EXPECT_TRUE(b.notes.empty());   // a running tap does not notify newcomers
    run_until(now() + 500000000);
    EXPECT_GT(a.bytes, 10000);
    EXPECT_EQ(a.bytes, b.bytes);

    AUD_drop_capture(ta, &a);
    EXPECT_EQ(a.destroyed, 1);
    EXPECT_EQ(b.destroyed, 0);
    EXPECT_EQ(glob_audio_state.cap_head, ta);

    // The last active voice stops: the pass that disables the host voice stops the tap.
    c->keep_full = false;
    AUD_activate_out(c->out, 0);
    run_until(now() + 100000000);
    EXPECT_EQ(c->out->hw->enabled, 0);
    EXPECT_EQ(b.notes, std::vector<int>{1});
    AUD_drop_capture(tb, &b);
    EXPECT_EQ(glob_audio_state.cap_head, nullptr);
}

TEST_F(CaptureTest, WavCaptureRefusesBadFormatsAndWritesItsHeader)
{
    MonitorCaptureEntry e = {};
    EXPECT_EQ(wavcap_open(&e, (dir + "/a.wav").c_str(), 44100, 24, 2), -1);
    EXPECT_EQ(mon.text, "incorrect bit count 24, must be 8 or 16\n");
    mon.text.clear();
    EXPECT_EQ(wavcap_open(&e, (dir + "/a.wav").c_str(), 44100, 16, 3), -1);
    EXPECT_EQ(mon.text, "incorrect channel count 3, must be 1 or 2\n");
    mon.text.clear();
    EXPECT_EQ(wavcap_open(&e, (dir + "/none/a.wav").c_str(), 44100, 16, 2), -1);
    EXPECT_THAT(mon.text, HasSubstr("Failed to open wave file `" + dir + "/none/a.wav'\nReason: "));
    EXPECT_EQ(e.opaque, nullptr);

    // With nothing playing the file is the header alone.
    card();
    std::string path = dir + "/x.wav";
    mon.text.clear();
    ASSERT_EQ(wavcap_open(&e, path.c_str(), 44100, 16, 2), 0);
    e.info(e.opaque);
    EXPECT_EQ(mon.text, "Capturing audio(44100,16,2) to " + path + ": 0 bytes\n");
    e.destroy(e.opaque);
    std::string f = read_file(path);
    ASSERT_EQ(f.size(), 44u);
    EXPECT_EQ(f.substr(0, 4), "RIFF");
    EXPECT_EQ(le32(f, 4), 36u);
    EXPECT_EQ(f.substr(8, 8), "WAVEfmt ");
    EXPECT_EQ(le32(f, 40), 0u);
    EXPECT_EQ(soxi("-r", path), "44100\n");
}

TEST_F(CaptureTest, WavCaptureRecordsThePlaybackInItsOwnFormat)
{
    playing_card();
    std::string path = dir + "/x.wav";
    MonitorCaptureEntry e = {};
    ASSERT_EQ(wavcap_open(&e, path.c_str(), 22050, 8, 1), 0);
    run_until(now() + 1000000000);
    e.destroy(e.opaque);
    std::string f = read_file(path);
    ASSERT_GT(f.size(), 44u);
    EXPECT_EQ(le32(f, 28), 22050u);   // byte rate
    EXPECT_EQ(le16(f, 32), 1);        // block align
    EXPECT_EQ(le32(f, 40), f.size() - 44);
    EXPECT_EQ(le32(f, 4), f.size() - 8);
    EXPECT_NEAR((double)(f.size() - 44), 22050.0, 400.0);   // a virtual second
    EXPECT_EQ(soxi("-c", path), "1\n");
    EXPECT_EQ(soxi("-b", path), "8\n");
    EXPECT_EQ(soxi("-r", path), "22050\n");
    // The square wave survives: both rails appear in the U8 data.
    bool high = false, low = false;
    for (size_t i = 44; i < f.size(); i++) {
        high |= (uint8_t)f[i] > 160;   // +8192 on both channels: 191
        low |= (uint8_t)f[i] < 100;    // -8192: 63
    }
    EXPECT_TRUE(high && low);
}

TEST_F(CaptureTest, WavBackEndWritesTheMixAtItsOwnSettingsAndFinishesAtExit)
{
    std::string path = dir + "/out.wav";
    setenv("VEXA_AUDIO_DRV", "wav", 1);
    setenv("VEXA_WAV_PATH", path.c_str(), 1);
    setenv("VEXA_WAV_FORMAT", "U8", 1);
    setenv("VEXA_WAV_DAC_FIXED_CHANNELS", "1", 1);
    setenv("VEXA_WAV_FREQUENCY", "44100", 1);
    FakeCard *c = playing_card();
    ASSERT_NE(c->out, nullptr);
    EXPECT_EQ(glob_audio_state.drv, &wav_audio_backend);
    run_until(now() + 500000000);
    // The sound ends before the exit: the file still gets its lengths.
    c->keep_full = false;
    AUD_activate_out(c->out, 0);
    run_until(now() + 100000000);
    ASSERT_EQ(c->out->hw->enabled, 0);
    audio_shutdown_all();
    std::string f = read_file(path);
    ASSERT_GT(f.size(), 44u);
    EXPECT_EQ(le32(f, 28), 44100u);
    EXPECT_EQ(le16(f, 32), 1);
    EXPECT_EQ(le16(f, 34), 8);
    EXPECT_EQ(le32(f, 40), f.size() - 44);
    EXPECT_EQ(le32(f, 4), f.size() - 8);
    EXPECT_EQ(soxi("-s", path), std::to_string(f.size() - 44) + "\n");
    c->close();   // the voice is finished already: nothing is written twice
    EXPECT_EQ(read_file(path), f);
}

struct WavRefusal {
    const char *var, *value, *message;
};

TEST_F(CaptureTest, WavBackEndRefusesSettingsItCannotWrite)
{
    const WavRefusal cases[] = {
        {"VEXA_WAV_FORMAT", "S32", "wav: WAVE files can not handle 32bit formats\n"},
        {"VEXA_WAV_FREQUENCY", "0", "wav: VEXA_WAV_FREQUENCY=0"},
        {"VEXA_WAV_DAC_FIXED_CHANNELS", "3", "wav: VEXA_WAV_DAC_FIXED_CHANNELS=3"},
    };
    for (const WavRefusal &w : cases) {
        setenv("VEXA_AUDIO_DRV", "wav", 1);
        setenv("VEXA_WAV_PATH", (dir + "/r.wav").c_str(), 1);
        setenv("VEXA_WAV_FORMAT", "S16", 1);
        setenv("VEXA_WAV_FREQUENCY", "44100", 1);
        setenv("VEXA_WAV_DAC_FIXED_CHANNELS", "2", 1);
        setenv(w.var, w.value, 1);
        FakeCard *c = card();
        testing::internal::CaptureStderr();
        EXPECT_EQ(c->open_out(44100, 2, AUD_FMT_S16), nullptr) << w.var;
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_THAT(err, HasSubstr(w.message));
        EXPECT_THAT(err, HasSubstr("audio: Failed to create voice `fake'\n"));
        TearDown();
        SetUp();
    }
}

} // namespace
