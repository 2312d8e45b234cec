// The Sound Blaster 16 through its ports and the ISA DMA controller, on the
// "none" back-end with a stopped virtual clock.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "audio/audio_int.h"
#include "hw/sound/sb16.h"
#include "vmstate/state_section.h"
#include "vmstate/state_stream.h"
#include "tests/sound/isa_card_fixture.h"

namespace {

using ::testing::HasSubstr;

// Drives the card as a guest driver would: commands go to port 0x22c, replies come from 0x22a, and
// the DMA controller's position shows how much was played. SetUp resets the DSP, empties its
// replies and selects IRQ 5 again, since the card, the RAM and the line probe are shared by the
// whole suite. Reading 0x22e does two jobs: bit 7 tells whether a reply is waiting, and the read
// itself acknowledges the 8-bit interrupt.
LineProbe *lines;
uint8_t *ram;

class Sb16Test : public IsaCardTest {
protected:
    static void SetUpTestSuite()
    {
        ram = make_machine();
        // Kept for the whole run, as the card is wired to its lines.
        lines = new LineProbe;
        ASSERT_EQ(sb16_setup(lines->lines), 0);
    }
    void SetUp() override
    {
        IsaCardTest::SetUp();
        outb(0x226, 1);
        outb(0x226, 0);
        while (inb(0x22e) & 0x80)
            inb(0x22a);
        // Mixer register 0x80 selects the interrupt line. It is set again each time because a test
        // may have left the card on IRQ 7.
        outb(0x224, 0x80);
        outb(0x225, 2);   // IRQ 5
        lines->clear_counts();
    }
    static void cmd(std::initializer_list<int> bytes)
    {
        for (int b : bytes)
            outb(0x22c, (uint32_t)b);
    }
    // Polling 0x22e also lowers a pending 8-bit interrupt, so check the line level before calling
    // this.
    static std::string read_all()
    {
        std::string s;
        while (inb(0x22e) & 0x80)
            s += (char)inb(0x22a);
        return s;
    }
    // Channel 1 reads len bytes at addr, single or auto-initialise.
    static void program_dma1(uint32_t addr, int len, bool autoinit)
    {
        // In the 8237 mode byte 0x40 is single transfer, 0x08 memory to device and 0x10
        // auto-initialise.
        program_dma(1, addr, len, autoinit ? 0x58 : 0x48);
    }
    static int dma1_position(uint32_t addr) { return dma_position(1, addr); }
};

TEST_F(Sb16Test, ResetAnswersAAAndTheStackKeepsItsLastByte)
{
    outb(0x226, 1);
    outb(0x226, 0);
    EXPECT_EQ(inb(0x22e), 0x80u);
    EXPECT_EQ(inb(0x22a), 0xaau);
    testing::internal::CaptureStderr();
    EXPECT_EQ(inb(0x22a), 0xaau);   // empty: the last byte again, silently
    cmd({0xe0});                     // pending, waiting for its argument
    EXPECT_EQ(inb(0x22a), 0xaau);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "sb16: empty output buffer for command 0xe0\n");
    cmd({0x55});
    // Command 0xe0 answers with its argument inverted: 0x55 gives 0xaa.
    EXPECT_EQ(read_all(), "\xaa");
    cmd({0xe1});
    EXPECT_EQ(read_all(), std::string("\x04\x05"));
    EXPECT_EQ(inb(0x22c), 0u);   // ready

    // This single write queues the reset answer without a following write of 0.
    outb(0x226, 0x39);
    EXPECT_EQ(read_all(), "\xaa");
}

TEST_F(Sb16Test, TheCopyrightNoticeFillsTheStackLastByteFirst)
{
    cmd({0xe3});
    std::string n = read_all();
    // 44 characters and a terminating zero.
    ASSERT_EQ(n.size(), 45u);
    EXPECT_EQ(n, std::string("COPYRIGHT (C) CREATIVE TECHNOLOGY LTD, 1992.") + '\0');

    // Command 0xe4 stores 0x11 and each 0xe8 queues it, which leaves 50 - 6 = 44 places. Bytes
    // come out newest first, so the notice is read before the six older ones.
    cmd({0xe4, 0x11});
    for (int i = 0; i < 6; i++)
        cmd({0xe8});
    cmd({0xe3});   // only 44 more fit: the first character is dropped
    std::string s = read_all();
    EXPECT_EQ(s, std::string("OPYRIGHT (C) CREATIVE TECHNOLOGY LTD, 1992.") + '\0' +
                     std::string(6, '\x11'));
}

TEST_F(Sb16Test, MixerSelectsTheIrqAndAcknowledgesPerBit)
{
    outb(0x224, 0x80);
    outb(0x225, 4);
    cmd({0xf2});
    EXPECT_EQ(lines->level[7], 1);
    EXPECT_EQ(inb(0x225), 4u);
    inb(0x22e);
    EXPECT_EQ(lines->level[7], 0);

    testing::internal::CaptureStderr();
    outb(0x225, 3);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "sb16: bad irq magic 3\n");
    // The register keeps the refused value even though the line does not change.
    EXPECT_EQ(inb(0x225), 3u);
    cmd({0xf2});
    EXPECT_EQ(lines->level[7], 1);   // the IRQ stayed 7
    inb(0x22e);

    outb(0x224, 0x80);
    outb(0x225, 2);
    // 0xf2 raises the 8-bit interrupt and 0xf3 the 16-bit one, bits 0 and 1 of mixer register
    // 0x82. Reading 0x22e clears bit 0 alone; 0x22f acknowledges the other.
    cmd({0xf2, 0xf3});
    outb(0x224, 0x82);
    EXPECT_EQ(inb(0x225) & 3, 3u);
    inb(0x22e);
    EXPECT_EQ(inb(0x225) & 3, 2u);
    EXPECT_EQ(lines->level[5], 0);
    outb(0x225, 0);   // read only
    EXPECT_EQ(inb(0x225) & 3, 2u);
    inb(0x22f);
    read_all();
}

TEST_F(Sb16Test, SingleCycleBlockRaisesOneInterruptAfterItsBytesAndStops)
{
    memset(ram + 0x10000, 0x80, 4096);
    program_dma1(0x10000, 4096, false);
    // 0xd3 is 211, and 1000000 / (256 - 211) is about 22222 Hz, so the 100 bytes take 4.5 ms.
    cmd({0x40, 0xd3});         // time constant: 22 kHz
    // Lengths are sent less one, low byte first. The DMA buffer is far longer, so a stop at 100
    // comes from the block length.
    cmd({0x14, 99, 0});        // 100 bytes
    run_for(100000000);
    EXPECT_EQ(lines->rises[5], 1);
    EXPECT_EQ(dma1_position(0x10000), 100);
    inb(0x22e);
    EXPECT_EQ(lines->level[5], 0);
    run_for(50000000);
    EXPECT_EQ(lines->rises[5], 1);   // halted
    EXPECT_EQ(dma1_position(0x10000), 100);
}

TEST_F(Sb16Test, AutoInitialiseKeepsRunningAndInterruptsEveryBlock)
{
    program_dma1(0x20000, 2048, true);
    cmd({0x40, 0xd3});
    cmd({0x48, 0xff, 0x01});   // blocks of 512
    cmd({0x1c});
    // 200 ms holds about 4444 bytes, or 8 blocks of 512. Each interrupt must be acknowledged, or
    // the line would stay high and show no further rise.
    for (int i = 0; i < 20; i++) {
        run_for(10000000);
        inb(0x22e);
    }
    EXPECT_GE(lines->rises[5], 5);
    cmd({0xd0});
}

TEST_F(Sb16Test, APositionPastAShortenedCountMovesNothing)
{
    program_dma1(0x30000, 200, false);
    cmd({0x40, 0xd3});
    cmd({0x14, 0xe7, 0x03});   // a block of 1000: the first passes wrap the 200 bytes
    run_for(10000000);
    int pos = dma1_position(0x30000);
    ASSERT_GT(pos, 20);
    // A low-byte count write keeps the position: now past the 20-byte length.
    outb(0x0c, 0);
    outb(0x03, 19);
    run_for(50000000);
    EXPECT_EQ(dma1_position(0x30000), pos);
    cmd({0xd0});
}

TEST_F(Sb16Test, ASilenceBlockInterruptsAfterItsPlayingTime)
{
    cmd({0x80, 0xff, 0xff});   // 65536 samples at 11025 Hz: 5.94 s, beyond 32-bit ticks
    // 65536 / 11025 is about 5.944 s, so the checks at 5.9 s and 6.0 s bracket the interrupt.
    run_until(now() + 5900000000ll);
    EXPECT_EQ(lines->rises[5], 0);
    run_until(now() + 100000000);
    EXPECT_EQ(lines->rises[5], 1);
    // No status bit marks it, so only a DSP reset lowers the line again.
    outb(0x226, 1);
    outb(0x226, 0);
    EXPECT_EQ(lines->level[5], 0);
    lines->clear_counts();
    cmd({0x80, 0x09, 0x00});   // 10 samples: less than 1/1024 s, at once
    EXPECT_EQ(lines->rises[5], 1);
}

// offset is the position of a 32-bit field, stored high byte first, in the saved record.
struct BadField {
    const char *what;
    int offset;
    uint32_t value;
};

TEST_F(Sb16Test, LoadsRefuseValuesThePortsCannotMake)
{
    StateSection *sec = state_section_find("sb16", 0);
    ASSERT_NE(sec, nullptr);
    StateStream *f = stream_open_memory();
    sec->handlers.save(f, sec->opaque);
    stream_flush(f);
    int len = 0;
    // This call is made for its effect on len. Setting and using len within one argument list
    // would depend on evaluation order.
    std::string good((const char *)stream_memory_data(f, &len), 0);
    good.assign((const char *)stream_memory_data(f, &len), (size_t)len);
    stream_close(f);
    // The offsets below rely on this layout, so a change in the record's size fails here first.
    ASSERT_EQ(len, 92 + 4 + 256 + 1 + 4 + 8 + 10 + 50 + 2 + 24 + 256);

    auto load = [&](const std::string &bytes, int version) {
        StateStream *r = stream_open_memory_read(bytes.data(), (int)bytes.size());
        int rc = sec->handlers.load(r, sec->opaque, version);
        stream_close(r);
        return rc;
    };
    EXPECT_EQ(load(good, 1), 0);
    EXPECT_EQ(load(good, 2), -EINVAL);
    // Several values lie one past a limit: 11 arguments for 10 places, 51 replies for 50, and 256
    // for a byte-sized value. mixer_index sits at 447, just before the final 256 bytes.
    const BadField bad[] = {
        {"irq", 0, 4},           {"dma8", 4, 2},         {"dma16", 8, 6},
        {"arg_count", 20, 11},   {"out_count", 24, 51},  {"out_count", 24, 0xffffffff},
        {"stereo", 28, 2},       {"sample_bits", 36, 12}, {"auto_init", 44, 5},
        {"time_constant", 60, 256}, {"use_dma16", 76, 2}, {"mixer_index", 447, 256},
    };
    for (const BadField &b : bad) {
        std::string s = good;
        for (int i = 0; i < 4; i++)
            s[(size_t)b.offset + (size_t)i] = (char)(b.value >> (24 - 8 * i));
        EXPECT_EQ(load(s, 1), -EINVAL) << b.what;
    }
    // The card still answers after the refused loads.
    cmd({0xe1});
    EXPECT_EQ(read_all(), std::string("\x04\x05"));
}

} // namespace
