// The CS4231A through its four ports and ISA DMA channel 3, on the "none"
// back-end with a stopped virtual clock.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "hw/sound/cs4231a.h"
#include "vmstate/state_section.h"
#include "vmstate/state_stream.h"
#include "runtime/main_loop.h"
#include "tests/sound/isa_card_fixture.h"

namespace {

// Exercises one CS4231A that the whole suite shares: its indexed registers, count interrupt on IRQ
// 9, DMA progress and saved state. Port 0x534 takes the index with MCE in bit 0x40, 0x535 carries
// the data, and 0x536 shows and clears the interrupt. A playback test programs channel 3 first,
// calls start(), then advances the stopped clock and reads the DMA position or the line counts. As
// the card outlives each test, SetUp() resets it and tests that play end with stop().
LineProbe *lines;
// Host address of the guest RAM, which is mapped at guest address 0, so a DMA address is also an
// offset from this pointer.
uint8_t *ram;

class Cs4231aTest : public IsaCardTest {
protected:
    static void SetUpTestSuite()
    {
        ram = make_machine();
        lines = new LineProbe;
        ASSERT_EQ(cs4231a_setup(lines->lines), 0);
    }
    void SetUp() override
    {
        IsaCardTest::SetUp();
        // Undoes what the previous test left in the registers; the counts are cleared afterwards
        // so that an edge caused by the reset is not counted.
        run_reset_handlers();
        lines->clear_counts();
    }
    static void set(int index, int v, bool mce = false)
    {
        outb(0x534, (uint32_t)index | (mce ? 0x40 : 0));
        outb(0x535, (uint32_t)v);
    }
    // Selecting the index here writes bit 0x40 as 0, so a read through this helper also drops MCE.
    static uint32_t get(int index)
    {
        outb(0x534, (uint32_t)index);
        return inb(0x535);
    }
    static void program_dma3(uint32_t addr, int len)
    {
        program_dma(3, addr, len, 0x58);   // auto-initialise, memory to card
    }
    static int dma3_position(uint32_t addr) { return dma_position(3, addr); }
    // Runs in 1 ms steps until IRQ 9 rises; false after max_ms.
    static bool run_to_irq(int max_ms)
    {
        // A rise counted before the call ends the loop at once, so callers clear the counts before
        // they wait for a new interrupt.
        for (int i = 0; i < max_ms && !lines->rises[9]; i++) {
            run_until(now() + 1000000);
            run_bottom_halves();
        }
        return lines->rises[9] > 0;
    }
    // Plays with the interrupt after count frames of register 8's format.
    static void start(int fmt, int count, bool mode2 = false)
    {
        set(12, mode2 ? 0x40 : 0);
        set(8, fmt, true);
        set(14, count >> 8, true);
        set(15, count & 0xff, true);
        set(10, 2, true);
        set(9, 1, true);
        outb(0x534, 0);   // MCE off
    }
    static void stop() { set(9, 0); }
};

TEST_F(Cs4231aTest, ResetValuesAndTheIndexWidthFollowMode2)
{
    // Has to come before the first get(), which would clear the MCE bit seen here.
    EXPECT_EQ(inb(0x534), 0x40u);
    EXPECT_EQ(get(12), 0x8au);
    // Only four index bits count here: 25 & 15 = 9.
    EXPECT_EQ(get(25), 0x08u);   // register 9 without mode 2
    EXPECT_EQ(get(2), 0x88u);
    EXPECT_EQ(get(9), 0x08u);

    set(0x10, 0x55);   // register 0 without mode 2
    EXPECT_EQ(get(0), 0x55u);
    EXPECT_EQ(get(0x10), 0x55u);
    set(12, 0xff);     // only MODE2 changes
    // 0x8a with bit 0x40 added; the other written bits are dropped.
    EXPECT_EQ(get(12), 0xcau);
    // With MODE2 on, index 25 no longer folds onto 9 and reaches its own register.
    EXPECT_EQ(get(25), 0xa0u);
    set(0x10, 0x11);
    EXPECT_EQ(get(16), 0x11u);
    EXPECT_EQ(get(0), 0x55u);

    testing::internal::CaptureStderr();
    set(11, 0xff);
    set(22, 0x33);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "cs4231a: warning: attempt to write to read only register 11\n"
              "cs4231a: warning: attempt to write 0x33 to reserved indirect register 22\n");
    EXPECT_EQ(get(11), 0u);
    EXPECT_EQ(get(22), 0u);
    run_reset_handlers();
    EXPECT_EQ(get(12), 0x8au);
    EXPECT_EQ(get(0), 0u);
}

TEST_F(Cs4231aTest, MceWithCalibrationShowsAutoCalibrateOnce)
{
    set(9, 0x18, true);
    outb(0x534, 11);          // MCE clear
    EXPECT_EQ(inb(0x535), 0u);
    // The change of MCE from 0 to 1 arms the bit and the first read of register 11 consumes it,
    // hence 0x20 and then 0.
    outb(0x534, 11 | 0x40);   // set: one read shows bit 5
    EXPECT_EQ(inb(0x535), 0x20u);
    EXPECT_EQ(inb(0x535), 0u);
    outb(0x534, 11 | 0x40);   // already set: nothing new
    EXPECT_EQ(inb(0x535), 0u);
}

TEST_F(Cs4231aTest, CountInterruptComesAfterBaseCountFramesOfTheFormat)
{
    struct {
        const char *what;
        int fmt, count;
        bool mode2;
        // Expected DMA advance, the count times the frame size: 3 stereo 16-bit frames are 3 * 4 =
        // 12 bytes, 8 mu-law stereo frames 8 * 2 = 16.
        int bytes;
    } cases[] = {
        {"8-bit mono 8000", 0x00, 0x00ff, false, 255},
        {"mode 2 0x5b: 44100 stereo 16-bit", 0x5b, 3, true, 12},
        {"16-bit big endian mono 22050", 0xc7, 10, true, 20},
        {"mu-law stereo 11025", 0x33, 8, false, 16},
    };
    for (auto &c : cases) {
        memset(ram + 0x20000, 0x80, 4096);
        // The buffer is far longer than the largest case, 255 bytes, so the auto-initialised
        // channel does not wrap before its position is read.
        program_dma3(0x20000, 4096);
        lines->clear_counts();
        start(c.fmt, c.count, c.mode2);
        ASSERT_TRUE(run_to_irq(200)) << c.what;
        // The match must be exact although a 1 ms step spans about 44 frames at 44100 Hz: the
        // transfer may not run past the count while the interrupt is pending.
        EXPECT_EQ(dma3_position(0x20000), c.bytes) << c.what;
        EXPECT_EQ(inb(0x536) & 1, 1u);
        if (c.mode2)
            set(24, 0, true);   // clearing PI lowers the line
        else
            outb(0x536, 0);
        EXPECT_EQ(lines->level[9], 0) << c.what;
        EXPECT_EQ(inb(0x536) & 1, 0u);
        stop();
    }
}

TEST_F(Cs4231aTest, AnUnsupportedRateDropsARunningTransfer)
{
    memset(ram + 0x30000, 0x80, 4096);
    program_dma3(0x30000, 4096);
    // 4095 frames at 8000 Hz last about 512 ms, so no count interrupt falls within this test.
    start(0x00, 0x0fff);
    run_until(now() + 20000000);
    run_bottom_halves();
    int pos = dma3_position(0x30000);
    ASSERT_GT(pos, 0);
    testing::internal::CaptureStderr();
    set(8, 0x08, true);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "cs4231a: error: unsupported frequency (val=0x8)\n");
    run_until(now() + 50000000);
    run_bottom_halves();
    // At 8000 bytes a second, 50 ms would have moved the position by about 400 if the transfer
    // were still running.
    EXPECT_EQ(dma3_position(0x30000), pos);
    stop();
}

TEST_F(Cs4231aTest, LoadsTakeVersionOneAndRestartAHeldTransfer)
{
    StateSection *sec = state_section_find("cs4231a", 0);
    ASSERT_NE(sec, nullptr);
    StateStream *f = stream_open_memory();
    sec->handlers.save(f, sec->opaque);
    stream_flush(f);
    int len = 0;
    // This first call is there to fill len. Arguments are evaluated in no fixed order, so the size
    // is only used in the assign() that follows.
    std::string good((const char *)stream_memory_data(f, &len), 0);
    good.assign((const char *)stream_memory_data(f, &len), (size_t)len);
    stream_close(f);
    // 64 + 32 + 16 = 112 bytes; a change to the saved layout fails here.
    ASSERT_EQ(len, 16 * 4 + 32 + 4 * 4);
    auto load = [&](const std::string &bytes, int version) {
        StateStream *r = stream_open_memory_read(bytes.data(), (int)bytes.size());
        int rc = sec->handlers.load(r, sec->opaque, version);
        stream_close(r);
        return rc;
    };
    EXPECT_EQ(load(good, 2), -EINVAL);
    EXPECT_EQ(load(good, 0), 0);
    EXPECT_EQ(load(good, 1), 0);
    // The state was saved straight after a reset, so the index port shows its reset value again.
    EXPECT_EQ(inb(0x534), 0x40u);

    // Saved while playing: the load starts the transfer again.
    memset(ram + 0x40000, 0x80, 4096);
    program_dma3(0x40000, 4096);
    start(0x00, 100);
    ASSERT_TRUE(run_to_irq(200));
    f = stream_open_memory();
    sec->handlers.save(f, sec->opaque);
    stream_flush(f);
    std::string playing((const char *)stream_memory_data(f, &len), (size_t)len);
    stream_close(f);
    // Playback is off before the load, so the interrupt awaited below can only come from the
    // restored state.
    stop();
    EXPECT_EQ(load(playing, 1), 0);
    // The state was saved with its interrupt pending; it is acknowledged and the counts cleared so
    // that only a new rise satisfies the wait.
    outb(0x536, 0);
    lines->clear_counts();
    ASSERT_TRUE(run_to_irq(200));
    stop();
}

} // namespace
