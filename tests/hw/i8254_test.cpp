// The PIT through its ports on a stepped virtual clock: the count and output
// of every mode, latches and read-back, gates, the IRQ0 rate and the state
// section.
#include <gtest/gtest.h>

#include "engine/ioport.h"
#include "hw/pc/i8254.h"
#include "vmstate/state_section.h"
#include "vmstate/state_stream.h"
#include "tests/hw/isa_timer_fixture.h"

#include <vector>

namespace {


// Programs the timer chip through ports 0x40 to 0x43, moves a virtual clock and compares counts
// and output levels with worked-out values. program() loads a channel and notes the time,
// time_of() turns elapsed ticks into a time after that load, and latched_count() reads the count
// back. The chip is shared by all the tests, so each one programs the channel it uses.
void outb(uint32_t port, uint32_t v) { port_write_byte(nullptr, port, v); }
uint32_t inb(uint32_t port) { return port_read_byte(nullptr, port); }

class PitTest : public VirtualTimeTest {
protected:
    PitRig &r = pit_rig();
    int64_t load_time = 0;

    void SetUp() override
    {
        VirtualTimeTest::SetUp();
        (void)r;
    }
    // Control word for channel c, access low/high, mode m, then the count.
    void program(int c, int mode, int count)
    {
        // Channel 2 in mode 3, for example, gives 0x80 | 0x30 | 6 = 0xb6. The 0x30 asks for the
        // low byte and then the high byte, the order of the two writes below.
        outb(0x43, (uint32_t)(c << 6 | 0x30 | mode << 1));
        load_time = now();
        outb(0x40 + c, count & 0xff);
        outb(0x40 + c, (count >> 8) & 0xff);
    }
    // The first virtual time at which d ticks have elapsed since the load.
    int64_t time_of(uint64_t d) { return load_time + (int64_t)((d * 1000000000ull + PIT_FREQ - 1) / PIT_FREQ); }
    int latched_count(int c)
    {
        // With the access bits zero this is a latch command, not a new mode. The two reads need a
        // channel set to low/high access, and an older unread latch would be returned instead.
        outb(0x43, (uint32_t)(c << 6));
        int lo = (int)inb(0x40 + c);
        return lo | (int)inb(0x40 + c) << 8;
    }
};

TEST_F(PitTest, ModeTable)
{
    // Past zero the count wraps at 16 bits: mode 0 with 100 after 150 ticks gives 65536 - 50 =
    // 65486. Mode 3 counts down by two: with 101, tick 50 gives 1, tick 51 starts the low half at
    // 100, and tick 100 gives 2.
    struct Row { int mode, n; uint64_t d; int count, out; } rows[] = {
        {0, 100, 0, 100, 0}, {0, 100, 99, 1, 0}, {0, 100, 100, 0, 1}, {0, 100, 150, 65486, 1},
        {1, 100, 0, 100, 1}, {1, 100, 99, 1, 1}, {1, 100, 100, 0, 0},
        {2, 100, 0, 100, 0}, {2, 100, 1, 99, 0}, {2, 100, 100, 100, 1}, {2, 100, 101, 99, 0},
        {2, 1, 5, 1, 1},
        {3, 101, 0, 101, 1}, {3, 101, 50, 1, 1}, {3, 101, 51, 100, 0}, {3, 101, 100, 2, 0},
        {3, 101, 101, 101, 1},
        {4, 100, 99, 1, 0}, {4, 100, 100, 0, 1}, {4, 100, 101, 65535, 0},
        {5, 100, 100, 0, 1}, {5, 100, 101, 65535, 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(testing::Message() << "mode " << row.mode << " N " << row.n << " d " << row.d);
        program(2, row.mode, row.n);
        // time_of rounds up to a whole nanosecond; rounding down could stop just before tick d and
        // read one count too many.
        run_until(time_of(row.d));
        EXPECT_EQ(latched_count(2), row.count);
        EXPECT_EQ(pit_output_level(r.pit, 2, now()), row.out);
    }
}

TEST_F(PitTest, CountZeroMeans65536)
{
    program(2, 2, 0);
    EXPECT_EQ(pit_reload_value(r.pit, 2), 0x10000);
    run_until(time_of(0x10000 - 1));
    EXPECT_EQ(latched_count(2), 1);
}

TEST_F(PitTest, ByteAccessModes)
{
    outb(0x43, 0x90);           // channel 2, low byte only, mode 0
    load_time = now();
    outb(0x42, 0x40);
    EXPECT_EQ(pit_reload_value(r.pit, 2), 0x40);
    EXPECT_EQ(inb(0x42), 0x40u);
    outb(0x43, 0xa0);           // high byte only
    // One byte completes the load in this access mode and the other half is 0, hence 0x1200.
    outb(0x42, 0x12);
    EXPECT_EQ(pit_reload_value(r.pit, 2), 0x1200);
    EXPECT_EQ(inb(0x42), 0x12u);
    EXPECT_EQ(inb(0x43), 0xffu);   // the control port is not readable
}

TEST_F(PitTest, LatchHoldsTheValueAndIgnoresASecondLatch)
{
    program(2, 2, 1000);
    run_until(time_of(10));
    outb(0x43, 0x80);
    run_until(time_of(20));
    outb(0x43, 0x80);           // ignored: the first is still unread
    // 990 is the count at tick 10, not the 980 of tick 20. Reading both bytes frees the latch, so
    // the next one gets 980.
    EXPECT_EQ(inb(0x42), (uint32_t)(990 & 0xff));
    EXPECT_EQ(inb(0x42), (uint32_t)(990 >> 8));
    EXPECT_EQ(latched_count(2), 980);
}

TEST_F(PitTest, ReadBackLatchesStatusThenCount)
{
    program(2, 3, 0x1234);
    run_until(time_of(2));
    // The clear bits 5 and 4 ask for count and status, and bit 3 picks channel 2. The status byte
    // is read first, then the two count bytes.
    outb(0x43, 0xc8);           // read-back: count and status of channel 2
    EXPECT_EQ(inb(0x42), 0x80u | 0x30u | (3u << 1));   // output high, low/high access, mode 3
    int count = (int)inb(0x42);
    count |= (int)inb(0x42) << 8;
    EXPECT_EQ(count, 0x1234 - 4);
}

TEST_F(PitTest, GateRisingEdgeRestartsTheSquareWave)
{
    pit_gate_change(r.pit, 2, 0);
    program(2, 3, 100);
    // The square wave of 100 is high for 50 ticks, so at tick 60 it is low. The rising gate must
    // bring back both the high output and the full count.
    run_until(time_of(60));
    EXPECT_EQ(pit_output_level(r.pit, 2, now()), 0);
    pit_gate_change(r.pit, 2, 1);
    EXPECT_EQ(pit_gate_level(r.pit, 2), 1);
    EXPECT_EQ(pit_output_level(r.pit, 2, now()), 1);
    EXPECT_EQ(latched_count(2), 100);
    // Puts the gate low again, because SetUp does not touch it and the chip is shared.
    pit_gate_change(r.pit, 2, 0);
}

TEST_F(PitTest, Irq0RateFollowsTheProgrammedCount)
{
    for (int mode : {2, 3}) {
        SCOPED_TRACE(mode);
        program(0, mode, 1193);         // about 1 kHz
        r.irq.clear_counts();
        run_until(now() + 1000000000);
        // 1193182 Hz divided by 1193 is just over 1000 rises in a second; the margin of one covers
        // where the second begins and ends.
        EXPECT_NEAR(r.irq.rises[0], 1000, 1);
    }
}

TEST_F(PitTest, ModeZeroInterruptsOnceAndStopsItsTimer)
{
    program(0, 0, 500);
    EXPECT_EQ(r.irq.level[0], 0);
    r.irq.clear_counts();
    run_until(now() + 10000000);
    EXPECT_EQ(r.irq.rises[0], 1);
    EXPECT_EQ(r.irq.level[0], 1);
    // Counting calls and not rises also catches a timer that keeps setting the same level.
    int calls = r.irq.calls[0];
    run_until(now() + 100000000);
    EXPECT_EQ(r.irq.calls[0], calls);   // no timer after the terminal count
}

TEST_F(PitTest, StateSectionRoundTripsAndRefusesBadRecords)
{
    StateSection *sec = state_section_find("i8254", 0x40);
    ASSERT_NE(sec, nullptr);
    program(1, 2, 777);
    StateStream *f = stream_open_memory();
    sec->handlers.save(f, sec->opaque);
    stream_flush(f);
    int len;
    const uint8_t *data = stream_memory_data(f, &len);
    std::vector<uint8_t> image(data, data + len);
    stream_close(f);
    // Three channel records of 24 bytes, with 16 more for channel 0, which is why channel 1 starts
    // at byte 40.
    ASSERT_EQ(len, 3 * 24 + 16);

    // Channel 1 gets another mode and count, so the values checked after the load can only come
    // from the record.
    program(1, 0, 5);
    StateStream *in = stream_open_memory_read(image.data(), len);
    EXPECT_EQ(sec->handlers.load(in, sec->opaque, 1), 0);
    stream_close(in);
    EXPECT_EQ(pit_reload_value(r.pit, 1), 777);
    EXPECT_EQ(pit_counter_mode(r.pit, 1), 2);

    in = stream_open_memory_read(image.data(), len);
    EXPECT_EQ(sec->handlers.load(in, sec->opaque, 0), -22);
    stream_close(in);
    size_t ch1 = 24 + 16;               // channel 1's count
    image[ch1] = image[ch1 + 1] = image[ch1 + 2] = image[ch1 + 3] = 0;   // a count of 0 would divide by zero
    in = stream_open_memory_read(image.data(), len);
    EXPECT_EQ(sec->handlers.load(in, sec->opaque, 1), -22);
    stream_close(in);
    // The refused record must leave the channel as the good load set it.
    EXPECT_EQ(pit_reload_value(r.pit, 1), 777);
}

}  // namespace
