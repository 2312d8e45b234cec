// The WM8750 codec: register writes over I2C as a codec driver makes them,
// its voices in the audio core, a sine played into the WAV back-end and
// checked with sox, the board's frame operations and the saved state.
#include "tests/other_boards/boards_fixture.h"

#include <cmath>
#include <cstdlib>
#include <string>

#include "audio/audio_int.h"
#include "hw/bus/vdev.h"
#include "hw/other_boards/wm8750.h"
#include "tests/support/test_support.h"

namespace {

struct VoiceSeen {
    std::string name;
    int freq;
    int active;
    int64_t l, r;   // 32.32 volumes
};

// The codec's card voices as the core holds them, by name.
std::vector<VoiceSeen> codec_voices()
{
    std::vector<VoiceSeen> out;
    for (HostVoiceOut *hw = glob_audio_state.hw_head_out; hw; hw = hw->entries.next)
        for (CardVoiceOut *sw = hw->sw_head; sw; sw = sw->entries.next)
            if (!strncmp(sw->name, "wm8750.", 7))
                out.push_back({sw->name, sw->info.freq, sw->active, sw->vol.l, sw->vol.r});
    for (HostVoiceIn *hw = glob_audio_state.hw_head_in; hw; hw = hw->entries.next)
        for (CardVoiceIn *sw = hw->sw_head; sw; sw = sw->entries.next)
            if (!strncmp(sw->name, "wm8750.", 7))
                out.push_back({sw->name, sw->info.freq, sw->active, sw->vol.l, sw->vol.r});
    std::sort(out.begin(), out.end(), [](const VoiceSeen &a, const VoiceSeen &b) { return a.name < b.name; });
    return out;
}

const VoiceSeen *voice(const std::vector<VoiceSeen> &v, const char *name)
{
    for (const VoiceSeen &s : v)
        if (s.name == name)
            return &s;
    return nullptr;
}

int64_t vol(int level) { return (int64_t)((1ull << 32) * (unsigned)level) / 255; }

class Wm8750 : public ::testing::Test {
protected:
    static int next_addr() { static int a = 0x50; return a++; }
    int addr = next_addr();
    DeviceState *dev = nullptr;
    std::string dir = make_temp_dir();

    void SetUp() override
    {
        boards_setup();
        audio_reset_for_test();
        unsetenv("VEXA_AUDIO_DRV");
    }
    void TearDown() override
    {
        audio_shutdown_all();
        audio_reset_for_test();
        for (const char *v : {"VEXA_AUDIO_DRV", "VEXA_WAV_PATH", "VEXA_WAV_FREQUENCY", "VEXA_WAV_FORMAT",
                              "VEXA_WAV_DAC_FIXED_CHANNELS"})
            unsetenv(v);
    }
    void make(const char *drv = "none")
    {
        setenv("VEXA_AUDIO_DRV", drv, 1);
        dev = i2c_slave_create(test_i2c_bus(), "wm8750", addr);
    }
    void reg(int r, int v) { i2c_send(addr, {(r << 1) | (v >> 8), v & 0xFF}); }
    std::vector<uint8_t> state() { return save_of("wm8750", dev); }
    void driver_start();
};

// A codec driver's start: reset, power, rate entry 0, volumes, un-mute.
void Wm8750::driver_start()
{
    reg(0x0F, 0);
    reg(0x19, 0x0C0);
    reg(0x1A, 0x1F8);
    reg(0x07, 0x002);
    reg(0x08, 0x000);
    reg(0x28, 0x179);   // LOUT2, ROUT2: 0x79
    reg(0x29, 0x179);
    reg(0x22, 0x150);
    reg(0x25, 0x150);
    reg(0x05, 0x000);   // soft mute off
}

struct Sine {
    void *dev;
    double phase = 0;
    long frames = 0;
    static void request(void *o, int play, int)
    {
        Sine *s = static_cast<Sine *>(o);
        for (int i = 0; i < play; i++) {
            int16_t v = (int16_t)lrint(16384 * sin(s->phase));
            s->phase += 2 * M_PI * 1000 / 48000;
            wm8750_put_frame(s->dev, (uint16_t)v | (uint32_t)(uint16_t)v << 16);
            s->frames++;
        }
    }
};

double stat_value(const std::string &text, const std::string &key)
{
    size_t at = text.find(key);
    if (at == std::string::npos)
        return NAN;
    return atof(text.c_str() + text.find(':', at) + 1);
}

TEST_F(Wm8750, SinePlaysIntoTheWavFileAtTheTablesLevel)
{
    std::string path = dir + "/codec.wav";
    setenv("VEXA_WAV_PATH", path.c_str(), 1);
    setenv("VEXA_WAV_FREQUENCY", "48000", 1);
    setenv("VEXA_WAV_FORMAT", "S16", 1);
    setenv("VEXA_WAV_DAC_FIXED_CHANNELS", "2", 1);
    make("wav");
    Sine sine{dev};
    wm8750_set_request_cb(dev, Sine::request, &sine);
    driver_start();
    // The WAV back-end records nothing: only the playback voices open.
    auto v = codec_voices();
    ASSERT_EQ(v.size(), 3u);
    for (const VoiceSeen &s : v)
        EXPECT_EQ(s.freq, 48000) << s.name;
    EXPECT_EQ(voice(v, "wm8750.speaker")->active, 1);
    EXPECT_EQ(voice(v, "wm8750.headphone")->active, 0);
    advance(2000000000);
    EXPECT_GT(sine.frames, 48000);
    audio_shutdown_all();

    RunResult info = run_program("/usr/bin/soxi", {path});
    ASSERT_EQ(info.status, 0) << info.err;
    EXPECT_NE(info.out.find("Sample Rate    : 48000"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("Channels       : 2"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("16-bit Signed Integer PCM"), std::string::npos) << info.out;
    // The first 100 ms hold the start; the tone is measured after it, on the
    // left channel (stat's frequency guess steps across interleaved channels).
    RunResult st = run_program("/usr/bin/sox", {path, "-n", "trim", "0.1", "1.5", "remix", "1", "stat"});
    ASSERT_EQ(st.status, 0) << st.err;
    EXPECT_NEAR(stat_value(st.err, "Rough   frequency"), 1000, 20) << st.err;
    // 0x79 gives 203 of 255 on a sine of half scale.
    EXPECT_NEAR(stat_value(st.err, "Maximum amplitude"), 0.5 * 203 / 255, 0.01) << st.err;
    EXPECT_NEAR(stat_value(st.err, "RMS     amplitude"), 0.5 * 203 / 255 / sqrt(2), 0.01) << st.err;
}

TEST_F(Wm8750, RatesPowerAndBitClock)
{
    make();
    EXPECT_TRUE(codec_voices().empty());
    reg(0x19, 0x0C0);
    auto opened = codec_voices();
    ASSERT_EQ(opened.size(), 6u);
    for (const VoiceSeen &s : opened)
        EXPECT_EQ(s.freq, 48000) << s.name;
    EXPECT_EQ(voice(opened, "wm8750.speaker")->active, 1);
    EXPECT_EQ(voice(opened, "wm8750.input1")->active, 1);
    EXPECT_EQ(voice(opened, "wm8750.input2")->active, 0);
    struct Case {
        int reg, value, hz;   // reg -1: a bit clock of value Hz
        int in_hz;
    };
    const Case cases[] = {
        {0x08, 0x20, 44100, 44100},    // entry 16
        {0x08, 0x04, 8000, 48000},     // entry 2: capture 48000, playback 8000
        {0x08, 0x08, 48000, 8000},     // entry 4
        {0x08, 0x3E, 88200, 88200},    // entry 31
        {-1, 22050, 22050, 22050},     // slave: the bit clock's rate
        {0x08, 0x20, 22050, 22050},    // a table entry does not override it
        {0x07, 0x42, 22050, 22050},    // master: voices stay until the next rate write
        {0x08, 0x20, 44100, 44100},
        {-1, 16000, 44100, 44100},     // the bit clock is ignored as master
    };
    for (const Case &c : cases) {
        if (c.reg < 0)
            wm8750_set_bit_clock(dev, c.value);
        else
            reg(c.reg, c.value);
        auto v = codec_voices();
        ASSERT_EQ(v.size(), 6u);
        EXPECT_EQ(voice(v, "wm8750.speaker")->freq, c.hz) << c.reg << " " << c.value;
        EXPECT_EQ(voice(v, "wm8750.monomix")->freq, c.hz);
        EXPECT_EQ(voice(v, "wm8750.input3")->freq, c.in_hz);
    }
    reg(0x19, 0x000);
    EXPECT_TRUE(codec_voices().empty());
}

TEST_F(Wm8750, VolumesAndLongWrite)
{
    make();
    reg(0x19, 0x0C0);
    struct Case {
        int level;
        int table;
    };
    const Case cases[] = {{0x7F, 255}, {0x79, 203}, {0x7C, 227}, {0x40, 23}, {0x03, 2}, {0x00, 2}};
    for (const Case &c : cases) {
        reg(0x28, c.level);        // LOUT2: speaker left
        reg(0x03, c.level);        // ROUT1: headphone right
        reg(0x2A, c.level);        // MONOOUT: both monomix channels
        auto v = codec_voices();
        EXPECT_EQ(voice(v, "wm8750.speaker")->l, vol(c.table)) << c.level;
        EXPECT_EQ(voice(v, "wm8750.speaker")->r, vol(203));
        EXPECT_EQ(voice(v, "wm8750.headphone")->r, vol(c.table));
        EXPECT_EQ(voice(v, "wm8750.monomix")->l, vol(c.table));
        EXPECT_EQ(voice(v, "wm8750.monomix")->r, vol(c.table));
    }
    // Input PGA 0x3F (x 4 = 252) and a muted right channel.
    reg(0x00, 0x03F);
    reg(0x01, 0x0BF);
    EXPECT_EQ(voice(codec_voices(), "wm8750.input2")->l, vol(252));
    EXPECT_EQ(voice(codec_voices(), "wm8750.input2")->r, 0);

    testing::internal::CaptureStdout();
    i2c_send(addr, {0x28 << 1, 0x7F, 0x00});
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "wm8750_tx: long message (3 bytes)\n");
    EXPECT_EQ(voice(codec_voices(), "wm8750.speaker")->l, vol(255));
}

TEST_F(Wm8750, CaptureRunsOutIntoSilence)
{
    make();
    // Nothing captured: silence, and the position stays at the buffer's end.
    std::vector<uint8_t> before = state();
    for (int i = 0; i < 3000; i++)
        ASSERT_EQ(wm8750_get_frame(dev), 0u);
    EXPECT_EQ(state(), before);
}

TEST_F(Wm8750, StateRoundTripAndCraftedLoads)
{
    make();
    reg(0x08, 24 << 1);
    reg(0x2A, 0x55);
    reg(0x00, 0x0AA);
    auto saved = state();
    ASSERT_EQ(saved.size(), 59u);
    EXPECT_EQ(saved[57], 24);
    EXPECT_EQ(section_version("wm8750", dev), 0);
    reg(0x0F, 0);
    EXPECT_EQ(state()[57], 0);
    ASSERT_EQ(load_of("wm8750", dev, saved, 0), 0);
    EXPECT_EQ(state(), saved);
    EXPECT_EQ(load_of("wm8750", dev, saved, 1), -EINVAL);
    // A loaded rate index keeps its low 5 bits.
    auto wide = saved;
    wide[57] = 0xF8;
    ASSERT_EQ(load_of("wm8750", dev, wide, 0), 0);
    EXPECT_EQ(state()[57], 24);

    struct Bad {
        size_t at;
        int width;   // 4: a 32-bit field, 1: a byte
        uint32_t value;
    };
    const Bad bad[] = {
        {2, 4, 3}, {2, 4, 0xFFFFFFFF},           // i2c_count
        {10, 4, 4097}, {10, 4, 0x80000000},      // in_pos
        {18, 4, 4100}, {18, 4, 0xFFFFFFFC},      // out_fill
        {28, 1, 128}, {30, 1, 0xFF}, {32, 1, 200},   // LOUT1, LOUT2, MONOOUT
    };
    for (const Bad &b : bad) {
        auto crafted = saved;
        if (b.width == 4)
            put_be32(crafted, b.at, b.value);
        else
            crafted[b.at] = (uint8_t)b.value;
        EXPECT_EQ(load_of("wm8750", dev, crafted, 0), -EINVAL) << b.at << " " << b.value;
        EXPECT_EQ(state(), saved);
    }
    // The limits themselves load, and the buffers are not overrun from them.
    auto edge = saved;
    put_be32(edge, 10, 4096);
    put_be32(edge, 14, 0);
    put_be32(edge, 18, 4096);
    ASSERT_EQ(load_of("wm8750", dev, edge, 0), 0);
    EXPECT_EQ(wm8750_get_frame(dev), 0u);
    wm8750_put_frame(dev, 0x12345678);
    wm8750_play_flush(dev);
}

} // namespace
