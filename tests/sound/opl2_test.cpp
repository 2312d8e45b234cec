// The OPL2 model through its register interface, and the AdLib card's ports
// and voice.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "hw/sound/adlib.h"
#include "audio/audio_int.h"
#include "hw/sound/fmopl.h"
#include "engine/ioport.h"
#include "tests/hw/isa_timer_fixture.h"

namespace {

// Tests the OPL2 at two levels. Opl2Test creates bare chips, writes registers through reg(), and
// judges the samples from render() by pitch, peak or silence; timer requests arrive through a
// callback that logs them in timer_calls. AdlibTest sets up the card once and reaches it through
// I/O ports under a stopped virtual clock, looking up its output voice to see whether sound is
// running. Nothing expires a bare chip's timer by itself, so the test calls OPLTimerExpired() in
// place of a clock.
void outb(uint32_t port, uint32_t v) { port_write_byte(nullptr, port, v); }
uint32_t inb(uint32_t port) { return port_read_byte(nullptr, port); }

struct TimerCall {
    int param;
    double seconds;
};
// Global because the callback is a plain function with no pointer back to the test; SetUp()
// empties it for each one.
std::vector<TimerCall> timer_calls;
void record_timer(int param, double seconds) { timer_calls.push_back({param, seconds}); }

// The first write selects the register and the second supplies its value, so the order matters.
void reg(OplChip *c, int r, int v)
{
    OPLChipWrite(c, 0, r);
    OPLChipWrite(c, 1, v);
}

// Channel 0: operator 2 a sine at full level, operator 1 silent, output only.
void sine_patch(OplChip *c, int fnum, int block, int mult = 1)
{
    reg(c, 0x20, 0x20 | mult);    // operator 1: sustain
    reg(c, 0x23, 0x20 | mult);    // operator 2
    reg(c, 0x40, 0x3f);           // operator 1 at the lowest level
    reg(c, 0x43, 0x00);
    reg(c, 0x60, 0xf0);
    reg(c, 0x63, 0xf0);           // instant attack, no decay
    reg(c, 0x80, 0x0f);
    reg(c, 0x83, 0x0f);           // sustain at full, fastest release
    reg(c, 0xc0, 0x00);           // FM, no feedback
    reg(c, 0xa0, fnum & 0xff);
    // Key-on comes last, when both operators are already set up. For fnum 0x244 and block 4, 0xa0
    // gets 0x44 and this gets 0x20 | 0x10 | 2 = 0x32.
    reg(c, 0xb0, 0x20 | block << 2 | (fnum >> 8));
}

// Rendering continues from the chip's current state, so successive calls return consecutive
// stretches of sound.
std::vector<int16_t> render(OplChip *c, int n)
{
    std::vector<int16_t> v((size_t)n);
    OPLRender(c, v.data(), n);
    return v;
}

// A sample of exactly 0 counts as positive, so -1, 0, 1 is one crossing. Over one second of sound
// the result is the frequency in Hz.
int rising_crossings(const std::vector<int16_t> &v)
{
    int n = 0;
    for (size_t i = 1; i < v.size(); i++)
        n += v[i - 1] < 0 && v[i] >= 0;
    return n;
}

class Opl2Test : public ::testing::Test {
protected:
    OplChip *c = nullptr;
    void SetUp() override
    {
        c = OPLCreate(1, 3579545, 44100);
        ASSERT_NE(c, nullptr);
        timer_calls.clear();
        OPLSetTimerCallback(c, record_timer, 10);
    }
    void TearDown() override { OPLFree(c); }
};

TEST_F(Opl2Test, TimersStartWithTheirPeriodAndSetTheStatus)
{
    EXPECT_EQ(OPLChipRead(c, 0), 0);
    reg(c, 0x04, 0x60);
    reg(c, 0x04, 0x80);
    // The timer counts up from this value to 256, so 0xff leaves one tick of 4 * 72 clocks, about
    // 80 us.
    reg(c, 0x02, 0xff);
    // Bit 0 starts timer 1 and bit 5 masks timer 2, so just one request is expected.
    reg(c, 0x04, 0x21);
    ASSERT_EQ(timer_calls.size(), 1u);
    EXPECT_EQ(timer_calls[0].param, 10);
    EXPECT_DOUBLE_EQ(timer_calls[0].seconds, 4 * 72.0 / 3579545.0);
    EXPECT_EQ(OPLTimerExpired(c, 0), 1);
    // Bit 7 is the interrupt flag and bit 6 timer 1's overflow.
    EXPECT_EQ(OPLChipRead(c, 0), 0xc0);
    EXPECT_EQ(timer_calls.size(), 2u);   // it runs on
    reg(c, 0x04, 0x60);
    reg(c, 0x04, 0x80);
    EXPECT_EQ(OPLChipRead(c, 0), 0x00);
    EXPECT_EQ(OPLChipRead(c, 1), 0);
}

TEST_F(Opl2Test, A440PatchHasItsFundamental)
{
    sine_patch(c, 0x244, 4);   // 49716 * 580 / 2^16 = 440 Hz
    std::vector<int16_t> v = render(c, 44100);
    EXPECT_NEAR(rising_crossings(v), 440, 4);
    int peak = 0;
    for (int16_t s : v)
        peak = std::max(peak, std::abs((int)s));
    EXPECT_GT(peak, 4000);
}

TEST_F(Opl2Test, UnusedRegistersAreIgnoredAndFNumberZeroStandsStill)
{
    OplChip *d = OPLCreate(1, 3579545, 44100);
    sine_patch(c, 0x244, 4);
    sine_patch(d, 0x244, 4);
    reg(d, 0x26, 0x3f);   // no operator behind it
    reg(d, 0xa9, 0x12);   // no channel 9
    // Both chips hold the same patch and render the same number of samples, so any effect of the
    // two stray writes would show as a difference.
    EXPECT_EQ(render(c, 2000), render(d, 2000));
    OPLFree(d);

    OplChip *z = OPLCreate(1, 3579545, 44100);
    sine_patch(z, 0, 4);
    for (int16_t s : render(z, 2000))
        EXPECT_EQ(s, 0);   // the sine stays at its silent phase 0
    OPLFree(z);
}

TEST_F(Opl2Test, ReleaseEndsInSilenceThatLasts)
{
    sine_patch(c, 0x244, 4);
    render(c, 1000);
    // Only the key bit 0x20 is dropped; block and the high F-number bits are repeated so that the
    // pitch holds during the release.
    reg(c, 0xb0, 0x00 | 4 << 2 | 2);   // key off
    render(c, 4000);                   // release rate 15 is quick
    for (int16_t s : render(c, 4000))
        EXPECT_EQ(s, 0);
}

TEST_F(Opl2Test, TheSumSaturatesAtBothRails)
{
    for (int ch = 0; ch < 9; ch++) {
        // Operator offsets come in groups of three, 8 apart: channel 4 gives 1 + 8 = 9, and its
        // second operator is at 12.
        int op = (ch % 3) + (ch / 3) * 8;   // operator 1 of the channel
        for (int o : {op, op + 3}) {
            reg(c, 0x20 + o, 0x21);
            reg(c, 0x40 + o, 0x00);
            reg(c, 0x60 + o, 0xf0);
            reg(c, 0x80 + o, 0x0f);
        }
        reg(c, 0xc0 + ch, 0x01);   // both operators to the output
        reg(c, 0xa0 + ch, 0x44);
        reg(c, 0xb0 + ch, 0x20 | 4 << 2 | 2);
    }
    // No samples are rendered between the key-ons, so the nine equal channels run in phase and
    // their peaks add up.
    std::vector<int16_t> v = render(c, 2000);
    EXPECT_EQ(*std::max_element(v.begin(), v.end()), 0x7fff);
    EXPECT_EQ(*std::min_element(v.begin(), v.end()), -0x8000);
}

class AdlibTest : public VirtualTimeTest {
protected:
    static void SetUpTestSuite()
    {
        stop_virtual_clock();
        setenv("VEXA_AUDIO_DRV", "none", 1);
        ASSERT_EQ(adlib_setup(nullptr), 0);
    }
    // Searches the card voices attached to each host output voice by name; null if the card has
    // not opened one.
    static CardVoiceOut *voice()
    {
        for (HostVoiceOut *hw = glob_audio_state.hw_head_out; hw; hw = hw->entries.next)
            for (CardVoiceOut *sw = hw->sw_head; sw; sw = sw->entries.next)
                if (sw->name && !strcmp(sw->name, "adlib"))
                    return sw;
        return nullptr;
    }
};

TEST_F(AdlibTest, DetectionThroughEitherPortPairAndSoundOnlyAfterAWrite)
{
    CardVoiceOut *v = voice();
    ASSERT_NE(v, nullptr);
    run_until(now() + 20000000);
    EXPECT_EQ(v->total_hw_samples_mixed, 0);   // nothing before the first write
    EXPECT_EQ(v->active, 0);

    auto w = [](int r, int val) { outb(0x388, (uint32_t)r); outb(0x389, (uint32_t)val); };
    w(0x04, 0x60);
    w(0x04, 0x80);
    EXPECT_EQ(inb(0x388) & 0xe0, 0x00u);
    w(0x02, 0xff);
    w(0x04, 0x21);
    // The clock has not moved since timer 1 was started, yet the flags must already show, as
    // detection code expects after a short wait.
    EXPECT_EQ(inb(0x388) & 0xe0, 0xc0u);   // overflowed at this access
    EXPECT_EQ(inb(0x38a) & 0xe0, 0xc0u);
    w(0x04, 0x60);
    w(0x04, 0x80);
    // Reads 0x222, where the cleared flags must show as well.
    EXPECT_EQ(inb(0x22a - 8) & 0xe0, 0x00u);   // 0x222 is the same chip port

    run_until(now() + 20000000);
    EXPECT_EQ(v->active, 1);
    EXPECT_GT(v->hw->stamp_total, 0);   // silence is rendered and played
}

} // namespace
