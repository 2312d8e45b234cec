// The HPET through its registers on a stepped virtual clock: capability and
// counter, one-shot, periodic and 32-bit comparators, the legacy route over
// PIT and RTC, and the faults that used to end the program or loop.
#include <gtest/gtest.h>

#include "engine/ioport.h"
#include "engine/physmem.h"
#include "hw/pc/hpet.h"
#include "vmstate/state_section.h"
#include "vmstate/state_stream.h"
#include "tests/hw/isa_timer_fixture.h"

#include <vector>

namespace {

// Drives the timer block by 32-bit loads and stores at HPET_BASE, moves virtual time by hand and
// counts the pulses on the recorded interrupt lines. One rig is made on first use and shared by
// the tests, so SetUp must first bring the block back to a known halted state. Comparator n has
// its registers from 0x100 + 0x20 * n, and the counter's halves are at 0x0f0 and 0x0f4. A tick
// lasts 10 ns, so the times passed to advance are ten times the tick counts.
struct HpetRig {
    LineProbe irq;
    HpetDevice *hpet;
    HpetRig()
    {
        phys_memory_init();
        pit_rig();          // the board makes the PIT first
        hpet = hpet_create(irq.lines);
    }
};

HpetRig &rig()
{
    static HpetRig *r = new HpetRig;
    return *r;
}

enum : uint32_t {
    TN_INT_ENABLE = 1 << 2, TN_PERIODIC = 1 << 3, TN_SETVAL = 1 << 6, TN_32BIT = 1 << 8,
};

class HpetTest : public VirtualTimeTest {
protected:
    // Binding the reference while the fixture is constructed makes the rig exist before SetUp's
    // first register write.
    HpetRig &r = rig();

    void SetUp() override
    {
        VirtualTimeTest::SetUp();
        // The halt comes first because counter writes are ignored while the block runs, and the
        // counter is zeroed below. It also turns the legacy route off.
        write(0x010, 0);
        for (int n = 0; n < 3; n++) {
            // Writes made in periodic mode reach the period, so these zeros remove one left by an
            // earlier test. The period zero test depends on it.
            write(0x100 + 0x20 * n, TN_PERIODIC);   // period 0
            write(0x108 + 0x20 * n, 0);
            write(0x10c + 0x20 * n, 0);
            // Periodic mode has to be off before the comparator goes to all ones, or those writes
            // would set a period again.
            write(0x100 + 0x20 * n, 0);
            write(0x108 + 0x20 * n, 0xffffffff);
            write(0x10c + 0x20 * n, 0xffffffff);
        }
        write(0x0f0, 0);
        write(0x0f4, 0);
        r.irq.clear_counts();
    }
    static uint32_t read(uint32_t off) { return phys_load_u32(HPET_BASE + off); }
    static void write(uint32_t off, uint32_t v) { phys_store_u32(HPET_BASE + off, v); }
    // The two halves fit together because virtual time does not move between the reads.
    static uint64_t counter() { return read(0x0f0) | (uint64_t)read(0x0f4) << 32; }
    static uint64_t comparator(int n) { return read(0x108 + 0x20 * n) | (uint64_t)read(0x10c + 0x20 * n) << 32; }
};

TEST_F(HpetTest, CapabilityAndComparatorDefaults)
{
    EXPECT_EQ(read(0x000), 0x8086a201u);
    EXPECT_EQ(read(0x004), 10000000u);
    EXPECT_EQ(read(0x100), 0x30u);
    EXPECT_EQ(read(0x104), 0x4u);
    EXPECT_EQ(read(0x160), 0u);         // no fourth comparator
    EXPECT_EQ(phys_load_u8(HPET_BASE), 0u);   // only 32-bit accesses reach the block
}

TEST_F(HpetTest, CounterHaltsAndResumesFromTheWrittenValue)
{
    write(0x0f0, 0x1000);
    advance(1000000);
    EXPECT_EQ(counter(), 0x1000u);
    write(0x010, 1);
    advance(1000);                      // 100 ticks of 10 ns
    EXPECT_EQ(counter(), 0x1000u + 100);
    write(0x0f0, 5);                    // ignored while running
    EXPECT_EQ(counter(), 0x1000u + 100);
    write(0x010, 0);
    advance(1000000);
    EXPECT_EQ(counter(), 0x1000u + 100);
}

TEST_F(HpetTest, OneShotComparatorPulsesItsRoute)
{
    write(0x100, TN_INT_ENABLE | 5 << 9);
    write(0x108, 1000);
    write(0x10c, 0);
    write(0x010, 1);
    // The match at 1000 ticks is due after 10000 ns: 9990 stops one tick short and the next 20
    // pass it.
    advance(9990);
    EXPECT_EQ(r.irq.rises[5], 0);
    advance(20);
    EXPECT_EQ(r.irq.rises[5], 1);
    EXPECT_EQ(r.irq.level[5], 0);       // a pulse
    advance(1000000);
    EXPECT_EQ(r.irq.rises[5], 1);

    write(0x100, 20 << 9 | TN_INT_ENABLE);   // routes of 16 and up reach no line
    write(0x108, (uint32_t)counter() + 10);
    advance(1000);
    for (int line = 0; line < 16; line++)
        EXPECT_EQ(r.irq.rises[line], line == 5 ? 1 : 0);
}

TEST_F(HpetTest, PeriodicComparatorCatchesUpInOneStep)
{
    write(0x100, TN_INT_ENABLE | TN_PERIODIC | TN_SETVAL | 3 << 9);
    write(0x10c, 0);                    // comparator high
    // The first write to a comparator half uses up TN_SETVAL, so it is set again here; otherwise
    // the low half would change only the period.
    write(0x100, TN_INT_ENABLE | TN_PERIODIC | TN_SETVAL | 3 << 9);
    write(0x108, 10);                   // comparator and period
    write(0x010, 1);
    advance(1000);
    // Matches fall at ticks 10, 20 and so on to 100, which is ten pulses in 1000 ns, and the
    // comparator then waits at 110.
    EXPECT_EQ(r.irq.rises[3], 10);
    EXPECT_EQ(comparator(0), 110u);

    // Hours of virtual time at once: one expiry moves the comparator to the
    // first match after the counter, however many periods were missed.
    r.irq.clear_counts();
    // The offset is moved directly and the timers are run once, so the whole jump of 2^42 ns,
    // about 73 minutes, meets a single expiry.
    clock_offset += (int64_t)1 << 42;
    run_expired_timers(virtual_clock);
    uint64_t cur = counter();
    EXPECT_EQ(r.irq.rises[3], 1);
    EXPECT_GT(comparator(0), cur);
    EXPECT_LE(comparator(0), cur + 10);
    EXPECT_EQ(comparator(0) % 10, 0u);
}

TEST_F(HpetTest, PeriodicWithPeriodZeroIsOneShot)
{
    // The comparator is loaded while periodic mode is off, so the period stays at the 0 from SetUp
    // when the mode is turned on.
    write(0x100, TN_INT_ENABLE | 3 << 9);
    write(0x108, 50);
    write(0x10c, 0);
    write(0x100, TN_INT_ENABLE | TN_PERIODIC | 3 << 9);
    write(0x010, 1);
    advance(10000);
    EXPECT_EQ(r.irq.rises[3], 1);
}

TEST_F(HpetTest, ThirtyTwoBitPeriodDropsBit31)
{
    write(0x100, TN_INT_ENABLE | TN_PERIODIC | TN_SETVAL | TN_32BIT | 3 << 9);
    write(0x108, 100);
    // The write above used up TN_SETVAL, so this one leaves the comparator at 100 and sets only
    // the period. The matches are then at ticks 100 and 105, or 1000 and 1050 ns.
    write(0x108, 0x80000005);           // period 5 with bit 31 cut
    write(0x010, 1);
    advance(1000);
    EXPECT_EQ(r.irq.rises[3], 1);
    EXPECT_EQ(comparator(0), 105u);
    advance(50);
    EXPECT_EQ(r.irq.rises[3], 2);
}

TEST_F(HpetTest, ThirtyTwoBitOneShotInterruptsAtTheWrapThenAtTheMatch)
{
    // The counter starts 0x10 ticks before the 32-bit wrap and the comparator at 0x40 lies after
    // it, so the wrap comes at 160 ns and the match 640 ns later.
    write(0x0f0, 0xfffffff0);
    write(0x100, TN_INT_ENABLE | TN_32BIT | 4 << 9);
    write(0x108, 0x40);
    write(0x010, 1);
    advance(10 * 0x10);
    EXPECT_EQ(r.irq.rises[4], 1);       // the wrap
    advance(10 * 0x40);
    EXPECT_EQ(r.irq.rises[4], 2);       // the match
}

TEST_F(HpetTest, LevelTriggerBitIsRefusedAndTheMachineGoesOn)
{
    testing::internal::CaptureStderr();
    write(0x100, 0x2 | TN_INT_ENABLE);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("level-triggered hpet not supported"), std::string::npos);
    // The mask covers the level bit and the enable bit: the first is dropped, while the enable bit
    // from the same write is kept.
    EXPECT_EQ(read(0x100) & 0x6, TN_INT_ENABLE);
}

TEST_F(HpetTest, LegacyRouteTakesOverPitAndRtcLines)
{
    PitRig &pit = pit_rig();
    RtcRig &rtc = rtc_rig();
    port_write_byte(nullptr, 0x43, 0x34);       // channel 0, mode 2
    port_write_byte(nullptr, 0x40, 0xa9);
    port_write_byte(nullptr, 0x40, 0x04);       // 1193: 1 kHz
    port_write_byte(nullptr, 0x70, 0x0b);
    port_write_byte(nullptr, 0x71, 0x42);       // RTC periodic interrupt at 1024 Hz
    pit.irq.clear_counts();
    rtc.irq.clear_counts();

    write(0x100, TN_INT_ENABLE | TN_PERIODIC | TN_SETVAL);
    write(0x10c, 0);
    write(0x100, TN_INT_ENABLE | TN_PERIODIC | TN_SETVAL);
    write(0x108, 100000);                       // comparator and period: 1 ms
    write(0x010, 3);                            // enable with the legacy route
    EXPECT_EQ(hpet_legacy_routing(), 1);
    advance(10000000);
    EXPECT_EQ(r.irq.rises[0], 10);              // the HPET owns line 0 now
    // Calls are checked, not just rises, so the PIT may not even lower its line. At 1 kHz it would
    // otherwise have pulsed about ten times in these 10 ms.
    EXPECT_EQ(pit.irq.calls[0], 0);
    EXPECT_EQ(rtc.irq.rises[8], 0);
    port_write_byte(nullptr, 0x70, 0x0c);
    EXPECT_EQ(port_read_byte(nullptr, 0x71) & 0x40, 0x40u);   // the flags are still collected

    write(0x010, 1);                            // route off: PIT channel 0 in mode 3, 65536
    EXPECT_EQ(pit_counter_mode(pit.pit, 0), 3);
    EXPECT_EQ(pit_reload_value(pit.pit, 0), 0x10000);
    // 65536 PIT ticks take about 55 ms, so 100 ms is enough for at least one rise.
    advance(100000000);
    EXPECT_GE(pit.irq.rises[0], 1);
    port_write_byte(nullptr, 0x70, 0x0b);
    // Turns the RTC's periodic interrupt off again, since the RTC rig outlives this test.
    port_write_byte(nullptr, 0x71, 0x02);
}

TEST_F(HpetTest, StateSectionKeepsAHaltedCounterAndRefusesBadRecords)
{
    StateSection *sec = state_section_find("hpet", 0);
    ASSERT_NE(sec, nullptr);
    write(0x0f0, 0x1234);
    write(0x108 + 0x20, 777);
    StateStream *f = stream_open_memory();
    sec->handlers.save(f, sec->opaque);
    stream_flush(f);
    int len;
    const uint8_t *data = stream_memory_data(f, &len);
    std::vector<uint8_t> image(data, data + len);
    stream_close(f);
    // A 24-byte head and three comparator records of 42 bytes make 150 bytes.
    ASSERT_EQ(len, 24 + 3 * (1 + 4 * 8 + 1 + 8));

    // Time, counter and comparator are all changed so that the load has something to undo; a
    // halted counter must return to 0x1234 although the clock has moved on.
    advance(1000000);
    write(0x0f0, 0);
    write(0x108 + 0x20, 1);
    StateStream *in = stream_open_memory_read(image.data(), len);
    EXPECT_EQ(sec->handlers.load(in, sec->opaque, 1), 0);
    stream_close(in);
    EXPECT_EQ(counter(), 0x1234u);
    EXPECT_EQ(read(0x108 + 0x20), 777u);

    in = stream_open_memory_read(image.data(), len);
    EXPECT_EQ(sec->handlers.load(in, sec->opaque, 2), -22);
    stream_close(in);
    image[24 + 42] = 7;                 // comparator 1's number
    in = stream_open_memory_read(image.data(), len);
    EXPECT_EQ(sec->handlers.load(in, sec->opaque, 1), -22);
    stream_close(in);
}

}  // namespace
