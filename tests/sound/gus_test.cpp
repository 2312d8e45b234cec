// The Gravis Ultrasound: its GF1 registers through the ports and ISA DMA on
// the "none" back-end, and the engine's voices, timers and loads on cards of
// the test's own.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "hw/sound/gus.h"
#include "hw/sound/gusemu.h"
#include "vmstate/state_section.h"
#include "vmstate/state_stream.h"
#include "runtime/cutils.h"
#include "tests/sound/isa_card_fixture.h"

namespace {

void outw(uint32_t port, uint32_t v) { port_write_word(nullptr, port, v); }

LineProbe *lines;
uint8_t *ram;

// Byte and word GF1 registers through 3x3 and 3x4/3x5.
void reg8(int r, int v)
{
    outb(0x343, (uint32_t)r);
    outb(0x345, (uint32_t)v);
}
void reg16(int r, int v)
{
    outb(0x343, (uint32_t)r);
    outw(0x344, (uint32_t)v);
}
uint32_t look8(int r)
{
    outb(0x343, (uint32_t)r);
    return inb(0x345);
}
void poke(uint32_t addr, uint8_t v)
{
    reg16(0x43, (int)(addr & 0xffff));
    reg8(0x44, (int)(addr >> 16));
    outb(0x347, v);
}
uint8_t peek(uint32_t addr)
{
    reg16(0x43, (int)(addr & 0xffff));
    reg8(0x44, (int)(addr >> 16));
    return (uint8_t)inb(0x347);
}

class GusPortTest : public IsaCardTest {
protected:
    static void SetUpTestSuite()
    {
        ram = make_machine();
        lines = new LineProbe;
        ASSERT_EQ(gus_setup(lines->lines), 0);
    }
    void SetUp() override
    {
        IsaCardTest::SetUp();
        reg8(0x4c, 0);
        reg8(0x4c, 1);
        lines->clear_counts();
    }
    // Channel 3 between the card and len bytes at addr; single cycle.
    static void program_dma3(uint32_t addr, int len, bool to_memory)
    {
        program_dma(3, addr, len, to_memory ? 0x44 : 0x48);
    }
};

TEST_F(GusPortTest, ResetSetsActiveVoicesAndLocksTheVoiceRegisters)
{
    outb(0x342, 2);
    reg16(0x01, 0x1234);
    reg8(0x4c, 0);
    EXPECT_EQ(look8(0x8e), 0xcdu);
    EXPECT_EQ(look8(0x4c), 0u);   // read back by drivers probing for the card
    outb(0x342, 2);
    reg16(0x01, 0x4321);   // refused while held in reset
    outb(0x343, 0x81);
    EXPECT_EQ(port_read_word(nullptr, 0x344), 0x1234u);
    reg8(0x4c, 1);
    EXPECT_EQ(look8(0x4c), 1u);
    reg16(0x01, 0x4321);
    outb(0x343, 0x81);
    EXPECT_EQ(inb(0x344), 0x21u);
    EXPECT_EQ(inb(0x345), 0x43u);
    EXPECT_EQ(inb(0x300), 0xffu);
    EXPECT_EQ(inb(0x342), 2u);
}

TEST_F(GusPortTest, PortWritesReachSampleMemoryAndTheAddressWrapsAt1MiB)
{
    poke(0x12345, 0x5a);
    EXPECT_EQ(peek(0x12345), 0x5a);
    poke(0xfffff, 0x77);
    reg16(0x43, 0xffff);
    reg8(0x44, 0xff);   // bits 16-19 only
    EXPECT_EQ(inb(0x347), 0x77u);
}

TEST_F(GusPortTest, DmaFillsSampleMemoryWithTheSignFlipAndInterruptsAtTheEnd)
{
    for (int i = 0; i < 64; i++)
        ram[0x40000 + i] = (uint8_t)i;
    program_dma3(0x40000, 64, false);
    reg16(0x42, 0x1000);        // sample offset 0x10000
    reg8(0x41, 0x80 | 0x20 | 1);   // flip, terminal-count IRQ, go
    run_for(5000000);
    for (int i : {0, 1, 63})
        EXPECT_EQ(peek(0x10000 + (uint32_t)i), (uint8_t)(i ^ 0x80)) << i;
    EXPECT_EQ(peek(0x10040), 0);
    EXPECT_EQ(inb(0x246) & 0x80, 0x80u);
    EXPECT_EQ(lines->rises[7], 1);
    EXPECT_EQ(look8(0x41) & 0x41, 0x40u);   // done, and the IRQ reported once
    EXPECT_EQ(inb(0x246) & 0x80, 0u);
    EXPECT_EQ(lines->level[7], 0);
}

TEST_F(GusPortTest, DmaOffsetsWrapAt1MiBBothWays)
{
    memset(ram + 0x50000, 0xab, 32);
    program_dma3(0x50000, 32, false);
    reg16(0x42, 0xffff);   // the last 16 bytes, then the first 16
    reg8(0x41, 0x40 | 1);
    run_for(5000000);
    EXPECT_EQ(peek(0xffff0), 0xab);
    EXPECT_EQ(peek(0x0000f), 0xab);
    EXPECT_EQ(peek(0x00010), 0);

    memset(ram + 0x60000, 0, 32);
    program_dma3(0x60000, 32, true);
    reg16(0x42, 0xffff);
    reg8(0x41, 0x02 | 1);   // sample memory to system
    run_for(5000000);
    EXPECT_EQ(ram[0x60000], 0xab);
    EXPECT_EQ(ram[0x6001f], 0xab);
    poke(0xffff0, 0);
    poke(0x0000f, 0);
}

// Each transfer lands where the last one ended, the 16-byte units carrying
// the bytes below them; a new start address drops any such leftover.
TEST_F(GusPortTest, DmaTransfersFollowOnAndANewStartIsAlignedAgain)
{
    for (int i = 0; i < 64; i++)
        ram[0x40000 + i] = (uint8_t)(0x10 + i);
    reg16(0x42, 0x2000);   // sample offset 0x20000
    for (int len : {24, 24, 16}) {
        program_dma3(0x40000, len, false);
        reg8(0x41, 0x40 | 1);
        run_for(5000000);
    }
    for (uint32_t at : {0u, 24u, 48u})
        EXPECT_EQ(peek(0x20000 + at), 0x10) << at;
    EXPECT_EQ(peek(0x20000 + 63), 0x10 + 15);

    reg16(0x42, 0x3000);
    program_dma3(0x40000, 16, false);
    reg8(0x41, 0x40 | 1);
    run_for(5000000);
    EXPECT_EQ(peek(0x30000), 0x10);
    EXPECT_EQ(peek(0x3000f), 0x10 + 15);
}

// Sampling records silence into system memory at the programmed rate and
// ends its block with the sampling interrupt, reported once by register 0x49.
TEST_F(GusPortTest, SamplingRecordsSilenceAtItsRateAndInterruptsAtTheEnd)
{
    memset(ram + 0x70000, 0x5a, 512);
    program_dma3(0x70000, 441, true);   // 20 ms of 8-bit mono
    reg8(0x48, 26);                     // 617400 / 28 = 22050 Hz
    reg8(0x49, 0x80 | 0x20 | 1);        // unsigned, IRQ at the end, go
    run_for(10000000);
    int half = dma_position(3, 0x70000);
    EXPECT_GE(half, 200);
    EXPECT_LE(half, 245);
    EXPECT_EQ(lines->rises[7], 0);
    run_for(15000000);
    EXPECT_EQ(ram[0x70000], 0x80);
    EXPECT_EQ(ram[0x70000 + 440], 0x80);
    EXPECT_EQ(ram[0x70000 + 441], 0x5a);
    EXPECT_EQ(lines->rises[7], 1);
    EXPECT_EQ(inb(0x246) & 0x80, 0x80u);
    EXPECT_EQ(look8(0x49) & 0x41, 0x40u);   // done, pending
    EXPECT_EQ(look8(0x49) & 0x40, 0u);      // acknowledged
    reg8(0x49, 0);
}

TEST_F(GusPortTest, LoadsRefuseAFrameShiftOrMixWindowOutsideTheBuffer)
{
    StateSection *sec = state_section_find("gus", 0);
    ASSERT_NE(sec, nullptr);
    StateStream *f = stream_open_memory();
    sec->handlers.save(f, sec->opaque);
    stream_flush(f);
    int len = 0;
    const char *data = (const char *)stream_memory_data(f, &len);
    std::string good(data, (size_t)len);
    stream_close(f);
    ASSERT_EQ(len, 5 * 4 + 8 + GUS_ONBOARD_BYTES);
    auto field = [&](int offset) {
        int v = 0;
        for (int i = 0; i < 4; i++)
            v = v << 8 | (uint8_t)good[(size_t)offset + (size_t)i];
        return v;
    };
    int mix_len = field(16);
    ASSERT_GT(mix_len, 0);

    auto load = [&](const std::string &bytes, int version) {
        StateStream *r = stream_open_memory_read(bytes.data(), (int)bytes.size());
        int rc = sec->handlers.load(r, sec->opaque, version);
        stream_close(r);
        return rc;
    };
    auto with = [&](int offset, uint32_t v) {
        std::string s = good;
        for (int i = 0; i < 4; i++)
            s[(size_t)offset + (size_t)i] = (char)(v >> (24 - 8 * i));
        return s;
    };
    EXPECT_EQ(load(good, 2), 0);
    EXPECT_EQ(load(good, 1), -EINVAL);
    struct {
        const char *what;
        int offset;
        uint32_t value;
        int rc;
    } cases[] = {
        {"frame_shift 3", 8, 3, -EINVAL},
        {"mix_pos past the buffer", 0, (uint32_t)mix_len + 1, -EINVAL},
        {"mix_pos negative", 0, 0xffffffff, -EINVAL},
        {"mix_left past the buffer", 4, (uint32_t)mix_len + 1, -EINVAL},
        {"mix_left negative", 4, 0x80000000, -EINVAL},
        {"mix_left to the end", 4, (uint32_t)(mix_len - field(0)), 0},
        {"a huge mix_len", 16, 0x7fffffff, 0},
    };
    for (auto &c : cases)
        EXPECT_EQ(load(with(c.offset, c.value), 2), c.rc) << c.what;
    // A loaded mix_len beyond the buffer mixes no more than the buffer holds.
    run_for(20000000);
    EXPECT_EQ(load(good, 2), 0);
    EXPECT_EQ(look8(0x8e), 0xcdu);
}

// ---- The engine on a card of the test's own -----------------------------------------

struct Gf1 {
    GusCard *s;
    LineProbe probe;
    Gf1()
    {
        s = mem_new_zeroed<GusCard>();
        gf1_card_init(s);
        s->irq_lines = probe.lines;
        s->gus_irq = 7;
        s->gus_dma = 3;
        s->mix_rate = 44100;
        reg8(0x4c, 1);
    }
    ~Gf1() { mem_free(s); }
    void reg8(int r, int v)
    {
        gf1_port_write(s, 0x343, 1, (uint32_t)r);
        gf1_port_write(s, 0x345, 1, (uint32_t)v);
    }
    void reg16(int r, int v)
    {
        gf1_port_write(s, 0x343, 1, (uint32_t)r);
        gf1_port_write(s, 0x344, 2, (uint32_t)v);
    }
    uint32_t look(int r, int width = 1)
    {
        gf1_port_write(s, 0x343, 1, (uint32_t)r);
        return gf1_port_read(s, width == 1 ? 0x345 : 0x344, width);
    }
    void voice(int v) { gf1_port_write(s, 0x342, 1, (uint32_t)v); }
    void addr(int r_hi, uint32_t a)
    {
        reg16(r_hi, (int)(a >> 16));
        reg16(r_hi + 1, (int)(a & 0xffff));
    }
    uint32_t current() { return look(0x8a, 2) << 16 | look(0x8b, 2); }
    uint16_t ram16(uint32_t i) { return (uint16_t)(s->sample_ram[2 * i] | s->sample_ram[2 * i + 1] << 8); }
    uint32_t reg32(int off)
    {
        return s->regs[off] | s->regs[off + 1] << 8 | s->regs[off + 2] << 16 |
               (uint32_t)s->regs[off + 3] << 24;
    }
};

TEST(Gf1Engine, IrqSourceReportsPendingVoicesLowestFirstThenE8)
{
    Gf1 g;
    // Voices 3 and 31: non-looping, IRQ enabled, already at their end.
    g.reg8(0x0e, 31);
    for (int v = 0; v < 32; v++) {
        g.voice(v);
        g.reg8(0x0d, 3);   // volume stopped
        g.reg8(0x00, 3);
    }
    for (int v : {3, 31}) {
        g.voice(v);
        g.addr(0x02, 0);
        g.addr(0x04, 0x400);
        g.addr(0x0a, 0x400);
        g.reg16(0x01, 0x400);
        g.reg8(0x00, 0x20);
    }
    int16_t out[2 * 4];
    gf1_mix_voices(g.s, out, 4);
    EXPECT_EQ(g.reg32(0x07c), 1u << 3 | 1u << 31);
    g.reg8(0x4c, 1 | 4);
    gf1_timers_advance(g.s, 0);
    EXPECT_EQ(g.s->regs[0x0dc] & 0x20, 0x20);
    EXPECT_EQ(g.probe.level[7], 1);

    const uint32_t want[] = {3 | 0x60, 31 | 0x60, 0xe8};
    for (uint32_t w : want) {
        gf1_port_write(g.s, 0x343, 1, 0x8f);
        EXPECT_EQ(gf1_port_read(g.s, 0x345, 1), w);
    }
    EXPECT_EQ(g.s->regs[0x0dc], 0);
    EXPECT_EQ(g.probe.level[7], 0);
    g.voice(3);
    EXPECT_EQ(g.look(0x80) & 0x80, 0u);
}

TEST(Gf1Engine, BidirectionalSixteenBitLoopReversesAtBothEnds)
{
    Gf1 g;
    g.reg8(0x0e, 0);
    for (uint32_t i = 0; i < 64; i++) {
        g.s->sample_ram[2 * i] = (uint8_t)(i * 100);
        g.s->sample_ram[2 * i + 1] = (uint8_t)((i * 100) >> 8);
    }
    g.voice(0);
    g.addr(0x02, 8 << 9);
    g.addr(0x04, 40 << 9);
    g.addr(0x0a, 8 << 9);
    g.reg16(0x01, 1 << 9);     // 7 samples a frame with one voice
    g.reg16(0x09, 0xf000);
    g.reg8(0x0d, 3);           // no ramp
    g.reg8(0x00, 0x04 | 0x08 | 0x10);
    int flips = 0, last_dir = 0;
    uint32_t lo = ~0u, hi = 0;
    int16_t out[2];
    for (int i = 0; i < 200; i++) {
        gf1_mix_voices(g.s, out, 1);
        int dir = (g.look(0x80) >> 6) & 1;
        flips += dir != last_dir;
        last_dir = dir;
        uint32_t a = g.current();
        lo = a < lo ? a : lo;
        hi = a > hi ? a : hi;
    }
    EXPECT_GE(flips, 4);
    EXPECT_EQ(g.look(0x80) & 1, 0u);   // still playing
    EXPECT_GE(lo >> 9, 8u - 7);
    EXPECT_LE(lo >> 9, 8u);
    EXPECT_LE(hi >> 9, 40u + 7);
    EXPECT_GE(hi >> 9, 40u);
}

TEST(Gf1Engine, EveryStepIsDividedByTheNumberOfActiveVoices)
{
    struct {
        int active;
        uint32_t advance;
    } cases[] = {{0xcd, 10 * (1024 * 7 / 14)}, {0, 10 * 1024 * 7}, {31, 10 * (1024 * 7 / 32)}};
    for (auto &c : cases) {
        Gf1 g;
        g.reg8(0x0e, c.active);
        for (int v = 1; v < 32; v++) {
            g.voice(v);
            g.reg8(0x0d, 3);
            g.reg8(0x00, 3);
        }
        g.voice(0);
        g.addr(0x04, 0xfffff << 9);
        g.reg16(0x01, 1024);
        g.reg8(0x0d, 3);
        g.reg8(0x00, 0);
        int16_t out[2 * 10];
        gf1_mix_voices(g.s, out, 10);
        EXPECT_EQ(g.current(), c.advance) << c.active;
    }
}

// A forward loop's end is its last sample: every sample plays once per lap,
// with the fraction of a step kept across the jump, and the last one leads
// into the first.
TEST(Gf1Engine, ForwardLoopRunsThroughItsLastSampleWithoutLosingAStep)
{
    Gf1 g;
    g.reg8(0x0e, 13);   // 14 voices: a step of frequency / 2
    for (int v = 1; v < 32; v++) {
        g.voice(v);
        g.reg8(0x0d, 3);
        g.reg8(0x00, 3);
    }
    for (uint32_t i = 0; i < 100; i++)
        g.s->sample_ram[10 + i] = (uint8_t)i;   // 8-bit: the sample index
    g.s->sample_ram[110] = 120;                 // past the loop: never played
    g.voice(0);
    g.addr(0x02, 10 << 9);
    g.addr(0x04, 109 << 9);    // the 100th sample
    g.addr(0x0a, 10 << 9);
    g.reg16(0x01, 1536);       // 1.5 samples a frame
    g.reg16(0x09, 0xf000);
    g.reg8(0x0d, 3);
    g.reg8(0x0c, 0);
    g.reg8(0x00, 0x08);
    static int16_t out[2 * 1000];
    gf1_mix_voices(g.s, out, 1000);   // 1500 samples: 15 laps
    EXPECT_EQ(g.current(), 10u << 9);
    // At 99.5 the last sample leads into the first: halfway from 99 to 0.
    g.addr(0x0a, (109 << 9) + 256);
    g.reg16(0x01, 0);
    gf1_mix_voices(g.s, out, 1);
    g.addr(0x0a, (108 << 9) + 256);
    int16_t before[2];
    gf1_mix_voices(g.s, before, 1);
    EXPECT_LT(out[0], before[0]);   // 98.5 is louder than (99 + 0) / 2
    EXPECT_GT(out[0], 0);
}

// The part of a step below one address unit adds up over frames and calls:
// 24 voices step 1755 * 7 / 24 = 511.875 units a frame.
TEST(Gf1Engine, StepFractionsAddUpAcrossFramesAndCalls)
{
    Gf1 g;
    g.reg8(0x0e, 23);
    for (int v = 1; v < 32; v++) {
        g.voice(v);
        g.reg8(0x0d, 3);
        g.reg8(0x00, 3);
    }
    g.voice(0);
    g.addr(0x04, 0xfffff << 9);
    g.reg16(0x01, 1755);
    g.reg8(0x0d, 3);
    g.reg8(0x00, 0);
    static int16_t out[2 * 3096];
    gf1_mix_voices(g.s, out, 1000);
    gf1_mix_voices(g.s, out, 3096);
    EXPECT_EQ(g.current(), 4096u * 511 + 4096u * 7 / 8);
}

TEST(Gf1Engine, PanZeroIsFullLeftAndFifteenFullRight)
{
    struct {
        int pan;
        bool left, right;
    } cases[] = {{0, true, false}, {15, false, true}, {7, true, true}};
    for (auto &c : cases) {
        Gf1 g;
        g.reg8(0x0e, 0);
        for (uint32_t i = 0; i < 16; i++)
            g.s->sample_ram[i] = 0x40;   // 8-bit, a steady positive level
        g.voice(0);
        g.addr(0x04, 15 << 9);
        g.reg16(0x09, 0xf000);
        g.reg8(0x0d, 3);
        g.reg8(0x0c, c.pan);
        g.reg8(0x00, 0x08);
        int16_t out[2 * 4];
        gf1_mix_voices(g.s, out, 4);
        EXPECT_EQ(out[6] > 0, c.left) << c.pan;
        EXPECT_EQ(out[7] > 0, c.right) << c.pan;
    }
}

TEST(Gf1Engine, TimerOneOverflowsEvery80usAndCarriesTheRest)
{
    Gf1 g;
    g.reg8(0x46, 0xff);
    gf1_port_write(g.s, 0x248, 1, 4);   // AdLib register 4: start timer 1
    gf1_port_write(g.s, 0x249, 1, 1);
    g.reg8(0x45, 4);
    int before = g.s->irq_count;
    gf1_timers_advance(g.s, 1000);
    EXPECT_EQ(g.s->timer1_frac, 40u);
    EXPECT_EQ(g.s->regs[0x15c] | g.s->regs[0x15d] << 8, 12);
    EXPECT_EQ(g.s->regs[0x0dc] & 4, 4);
    EXPECT_EQ(g.s->regs[0x0dd] & 0xc4, 0xc4);
    EXPECT_EQ(g.s->irq_count - before, 12);
    EXPECT_EQ(g.probe.level[7], 1);
    gf1_timers_advance(g.s, 40);   // 80 with the carry: one more
    EXPECT_EQ(g.s->timer1_frac, 0u);
    EXPECT_EQ(g.s->regs[0x15c], 13);
    g.reg8(0x45, 0);
    EXPECT_EQ(g.s->regs[0x0dc], 0);
    EXPECT_EQ(g.probe.level[7], 0);
}

TEST(Gf1Engine, HostileVoiceSelectsAndRampsStayInsideTheCard)
{
    Gf1 g;
    // Voice select 0xff reaches voice 31, not 4 KB past the register area.
    uint8_t after[GUS_ONBOARD_BYTES - GUS_RAM_BYTES - GUS_SPARE_BYTES - 0x404];
    memcpy(after, g.s->regs + 0x404, sizeof after);
    g.voice(0xff);
    g.reg16(0x0d, 0xabcd);
    EXPECT_EQ(g.s->regs[32 * 31 + 26], 0xcd);
    EXPECT_EQ(memcmp(after, g.s->regs + 0x404, sizeof after), 0);

    // A bidirectional ramp at volume 0 going down is driven below 0; every
    // voice at the top of the address space with the largest steps.
    g.reg8(0x0e, 31);
    for (int v = 0; v < 32; v++) {
        g.voice(v);
        g.addr(0x02, 0);
        g.addr(0x04, 0xffffffff);
        g.addr(0x0a, 0xfffffe00);
        g.reg16(0x01, 0xffff);
        g.reg16(0x09, v & 1 ? 0 : 0xffff);
        g.reg8(0x06, 0xff);
        g.reg8(0x07, 0);
        g.reg8(0x08, 0xff);
        g.reg8(0x0d, 0x08 | 0x10 | 0x40 | 0x20);
        g.reg8(0x0c, v & 15);
        g.reg8(0x00, (v & 1 ? 0x04 : 0) | 0x08 | 0x10 | 0x20);
    }
    memset(g.s->sample_ram, 0x7f, GUS_RAM_BYTES);
    static int16_t out[2 * 512];
    for (int i = 0; i < 8; i++)
        gf1_mix_voices(g.s, out, 512);
    EXPECT_NE(g.reg32(0x09c), 0u);   // the ramps passed their bounds
}

} // namespace
