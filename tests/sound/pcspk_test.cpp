// The PC speaker's port 0x61 and its square wave, recorded through the "wav"
// back-end at the speaker's own rate so each file byte is one speaker sample.
#include "tests/audio/audio_fixture.h"

#include "engine/ioport.h"
#include "hw/sound/pcspk.h"
#include "tests/support/test_support.h"

#include <fstream>
#include <sstream>

namespace {

void outb(uint32_t port, uint32_t v) { port_write_byte(nullptr, port, v); }
uint32_t inb(uint32_t port) { return port_read_byte(nullptr, port); }

// Mono into mono adds the two channels: the speaker's 0xE0 / 0x20 / 0x80
// come out as 255 / 0 / 129.
enum { HIGH = 255, LOW = 0, QUIET = 129 };

class PcSpeakerTest : public AudioTest {
protected:
    std::string path;
    void SetUp() override
    {
        AudioTest::SetUp();
        static bool attached;
        if (!attached) {
            attached = true;
            static LineProbe probe;
            pcspk_attach_pit(pit_create(0x40, probe.lines[0]));
        }
        path = make_temp_dir() + "/spk.wav";
        setenv("VEXA_AUDIO_DRV", "wav", 1);
        setenv("VEXA_WAV_PATH", path.c_str(), 1);
        setenv("VEXA_WAV_FREQUENCY", "32000", 1);
        setenv("VEXA_WAV_FORMAT", "U8", 1);
        setenv("VEXA_WAV_DAC_FIXED_CHANNELS", "1", 1);
        ASSERT_EQ(pcspk_sound_setup(nullptr), 0);
    }
    void TearDown() override
    {
        outb(0x61, 0);
        AudioTest::TearDown();
    }
    static void program_channel2(int mode, int count)
    {
        outb(0x43, (uint32_t)(0x80 | 0x30 | mode << 1));
        outb(0x42, (uint32_t)count & 0xff);
        outb(0x42, ((uint32_t)count >> 8) & 0xff);
    }
    // Plays for the virtual time and returns the samples written.
    std::string play(int64_t ns)
    {
        outb(0x61, 3);
        run_until(now() + ns);
        audio_shutdown_all();
        std::ifstream f(path, std::ios::binary);
        std::stringstream ss;
        ss << f.rdbuf();
        std::string s = ss.str();
        return s.size() >= 44 ? s.substr(44) : "";
    }
};

TEST_F(PcSpeakerTest, TheSlowestToneLoopsEvery1758Samples)
{
    program_channel2(3, 0);   // 65536
    std::string d = play(1000000000);
    ASSERT_GT(d.size(), 20000u);
    std::vector<size_t> rises;
    for (size_t i = 1; i < d.size(); i++) {
        ASSERT_TRUE((uint8_t)d[i] == HIGH || (uint8_t)d[i] == LOW) << i;
        if ((uint8_t)d[i] == HIGH && (uint8_t)d[i - 1] == LOW)
            rises.push_back(i);
    }
    ASSERT_GE(rises.size(), 10u);
    for (size_t k = 1; k < rises.size(); k++)
        EXPECT_EQ(rises[k] - rises[k - 1], 1758u);
    EXPECT_EQ((uint8_t)d[0], HIGH);   // a tone starts on its high half
}

TEST_F(PcSpeakerTest, A440HzToneHasItsPeriodAndLasts)
{
    program_channel2(3, 2711);   // 1193182 / 2711 = 440.1 Hz
    std::string d = play(1000000000);
    int rises = 0;
    for (size_t i = 1; i < d.size(); i++)
        rises += (uint8_t)d[i] == HIGH && (uint8_t)d[i - 1] == LOW;
    // The first run also plays the buffer filled before it: about one extra buffer.
    EXPECT_NEAR((double)d.size(), 32000.0, 1100.0);
    EXPECT_NEAR(rises * 32000.0 / (double)d.size(), 440.1, 4.4);
}

TEST_F(PcSpeakerTest, CountsBelow75AreSilenceAndOtherModesSendNothing)
{
    program_channel2(3, 74);
    std::string d = play(200000000);
    ASSERT_GT(d.size(), 1000u);
    EXPECT_EQ(d.find_first_not_of((char)QUIET), std::string::npos);

    TearDown();
    SetUp();
    program_channel2(2, 2711);
    EXPECT_EQ(play(200000000), "");
}

TEST_F(PcSpeakerTest, Port61ReflectsGateAndDataAndFlipsBit4OnEveryRead)
{
    program_channel2(3, 2711);
    outb(0x61, 1);   // gate only: the speaker stays silent
    HostVoiceOut *hw = glob_audio_state.hw_head_out;
    ASSERT_NE(hw, nullptr);
    EXPECT_EQ(hw->sw_head->active, 0);
    uint32_t a = inb(0x61), b = inb(0x61);
    EXPECT_EQ((a ^ b) & 0x10, 0x10u);
    EXPECT_EQ(a & 3, 1u);
    outb(0x61, 3);
    EXPECT_EQ(inb(0x61) & 3, 3u);
    EXPECT_EQ(hw->sw_head->active, 1);
}

} // namespace
