// The M48T02/08/59 timekeepers made by name on the system bus: NVRAM, locks,
// the BCD clock against the host clock, the alarm and the watchdog on the
// virtual clock, the port window and the memory widths.
#include "tests/other_boards/boards_fixture.h"

#include <ctime>
#include <string>

#include "engine/ioport.h"
#include "engine/physmem.h"
#include "hw/other_boards/m48t59.h"
#include "hw/bus/sysbus.h"
#include "runtime/cutils.h"
#include "runtime/main_loop.h"

namespace {

int bcd(int v) { return (v / 10) << 4 | v % 10; }

class M48t59 : public ::testing::Test {
protected:
    // Devices outlive their test (their alarms keep running): so do their lines.
    RecordedLine &irq = *new RecordedLine;
    void SetUp() override { boards_setup(); }
    DeviceState *make(int type, uint32_t size = 0x2000, uint32_t io_base = 0)
    {
        DeviceState *d = m48t59_create(irq.line, 0, io_base, size, type);
        EXPECT_TRUE(d);
        return d;
    }
    static IoSlot &slot(DeviceState *d)
    {
        return io_slot_table[((SysBusDevice *)d)->mmio[0].iofunc >> 3];
    }
};

TEST_F(M48t59, ClockFollowsTheHostAndYearWritesMoveIt)
{
    for (int type : {2, 59}) {
        DeviceState *d = make(type, type == 2 ? 0x800 : 0x2000);
        uint32_t base = type == 2 ? 0x7F8 : 0x1FF8;
        struct tm now;
        guest_time_of_day(&now, 0);
        int sec = m48t59_read(d, base + 1);
        EXPECT_LE((sec >> 4) * 10 + (sec & 15) - now.tm_sec, 1);
        EXPECT_EQ(m48t59_read(d, base + 3), (uint32_t)bcd(now.tm_hour));
        EXPECT_EQ(m48t59_read(d, base + 5), (uint32_t)bcd(now.tm_mday));
        EXPECT_EQ(m48t59_read(d, base + 6), (uint32_t)bcd(now.tm_mon + 1));
        EXPECT_EQ(m48t59_read(d, base + 7), (uint32_t)bcd(now.tm_year % 100));
        EXPECT_EQ(m48t59_read(d, base + 4), (uint32_t)now.tm_wday);

        // A day every month has first: the clock is kept as an offset from
        // the host's, so a 29th-31st would roll over into the next month.
        m48t59_write(d, base + 5, 0x15);
        EXPECT_EQ(m48t59_read(d, base + 5), 0x15u);
        m48t59_write(d, base + 7, 0x30);
        EXPECT_EQ(m48t59_read(d, base + 7), 0x30u);
        EXPECT_EQ(m48t59_read(d, base + 6), (uint32_t)bcd(now.tm_mon + 1));
        m48t59_write(d, base + 6, 0x13);   // month 13: ignored
        m48t59_write(d, base + 6, 0x02);
        EXPECT_EQ(m48t59_read(d, base + 6), 0x02u);
        m48t59_write(d, base + 3, 0x24);   // hour 24: ignored
        m48t59_write(d, base + 3, 0x23);
        EXPECT_EQ(m48t59_read(d, base + 3), 0x23u);
        m48t59_write(d, base + 0, 0xFF);
        EXPECT_EQ(m48t59_read(d, base + 0), 0xDFu);   // (v & 0x5f) | 0x90
        m48t59_write(d, base + 5, 0x27);   // days 20-31 keep their tens digit
        EXPECT_EQ(m48t59_read(d, base + 5), 0x27u);
        m48t59_write(d, base + 5, 0x00);   // day 0: ignored
        EXPECT_EQ(m48t59_read(d, base + 5), 0x27u);
        m48t59_write(d, base + 4, 0x45);   // weekday 5 with the century bit
        EXPECT_EQ(m48t59_read(d, base + 4) & 0x40, 0x40u);
    }
}

TEST_F(M48t59, M48t08CountsYearsFrom1968)
{
    DeviceState *d = make(8);
    m48t59_write(d, 0x1FFF, 0x41);
    EXPECT_EQ(m48t59_read(d, 0x1FFF), 0x41u);
    // No alarm block on this chip: those offsets are NVRAM.
    m48t59_write(d, 0x1FF1, 0x5A);
    EXPECT_EQ(m48t59_read(d, 0x1FF1), 0x5Au);
}

TEST_F(M48t59, StopBitAndOutOfRangeSeconds)
{
    DeviceState *d = make(59);
    m48t59_write(d, 0x1FF9, 0x80 | 0x30);     // stop at 30 s
    EXPECT_EQ(m48t59_read(d, 0x1FF9) & 0x80, 0x80u);
    int before = m48t59_read(d, 0x1FF9) & 0x7F;
    m48t59_write(d, 0x1FF9, 0x60);            // 60 s is ignored; only the stop bit clears
    int after = m48t59_read(d, 0x1FF9);
    EXPECT_EQ(after & 0x80, 0);
    EXPECT_LE(after - before, 1);
    EXPECT_NE(after, 0x60);
}

TEST_F(M48t59, LocksAndAccessWidths)
{
    DeviceState *d = make(59);
    m48t59_write(d, 0x25, 0x11);
    m48t59_write(d, 0x35, 0x22);
    m48t59_toggle_lock(d, 0);
    EXPECT_EQ(m48t59_read(d, 0x25), 0xFFu);
    EXPECT_EQ(m48t59_read(d, 0x35), 0x22u);
    m48t59_write(d, 0x25, 0x99);
    m48t59_toggle_lock(d, 1);
    EXPECT_EQ(m48t59_read(d, 0x35), 0xFFu);
    m48t59_toggle_lock(d, 0);
    m48t59_toggle_lock(d, 1);
    EXPECT_EQ(m48t59_read(d, 0x25), 0x11u);

    IoSlot &io = slot(d);
    io.write[2](io.owner, 0x100, 0x11223344);
    EXPECT_EQ(m48t59_read(d, 0x100), 0x11u);
    EXPECT_EQ(m48t59_read(d, 0x103), 0x44u);
    EXPECT_EQ(io.read[2](io.owner, 0x100), 0x11223344u);
    EXPECT_EQ(io.read[1](io.owner, 0x102), 0x3344u);
    io.write[1](io.owner, 0x200, 0xABCD);
    EXPECT_EQ(io.read[0](io.owner, 0x200), 0xABu);
    EXPECT_EQ(io.read[0](io.owner, 0x201), 0xCDu);
    EXPECT_EQ(io.read[0](io.owner, 0x1FF1), 0u);
}

TEST_F(M48t59, PortWindowLatchesTheAddress)
{
    DeviceState *d = make(59, 0x2000, 0x1074);
    port_write_byte(nullptr, 0x1074, 0x34);
    port_write_byte(nullptr, 0x1075, 0x12);
    port_write_byte(nullptr, 0x1077, 0xAB);
    EXPECT_EQ(m48t59_read(d, 0x1234), 0xABu);
    m48t59_write(d, 0x0000, 0x5C);
    EXPECT_EQ(port_read_byte(nullptr, 0x1077), 0x5Cu);   // the latch went back to 0
    EXPECT_EQ(port_read_byte(nullptr, 0x1074), 0xFFFFFFFFu);
    m48t59_set_address(d, 0x1234);
    EXPECT_EQ(port_read_byte(nullptr, 0x1077), 0xABu);
    EXPECT_EQ(port_read_byte(nullptr, 0x1077), 0xABu);   // reads keep it
}

TEST_F(M48t59, WatchdogResetsOrPulses)
{
    DeviceState *d = make(59);
    take_reset_request();
    m48t59_write(d, 0x1FFC, 0x40);
    m48t59_write(d, 0x1FF7, 0x84);            // 1 x 1/16 s, steered to reset
    advance(ticks_per_second / 16 - 1);
    EXPECT_EQ(take_reset_request(), 0);
    advance(1);
    EXPECT_NE(take_reset_request(), 0);
    EXPECT_EQ(m48t59_read(d, 0x1FF0) & 0x80, 0x80u);
    EXPECT_EQ(m48t59_read(d, 0x1FF7), 0u);
    EXPECT_EQ(m48t59_read(d, 0x1FFC) & 0x40, 0u);

    m48t59_write(d, 0x1FF7, 0x09);            // 2 x 1/4 s, to the interrupt
    EXPECT_EQ(m48t59_read(d, 0x1FF0) & 0x80, 0u);
    advance(ticks_per_second / 2);
    EXPECT_EQ(irq.calls, 2);                  // a pulse
    EXPECT_EQ(irq.level, 0);
    EXPECT_EQ(take_reset_request(), 0);
}

TEST_F(M48t59, AlarmRaisesTheLine)
{
    DeviceState *d = make(59);
    struct tm at;
    guest_time_of_day(&at, 5);
    m48t59_write(d, 0x1FF5, bcd(at.tm_mday));
    m48t59_write(d, 0x1FF4, bcd(at.tm_hour));
    m48t59_write(d, 0x1FF3, bcd(at.tm_min));
    m48t59_write(d, 0x1FF2, bcd(at.tm_sec));
    m48t59_write(d, 0x1FF2, 0x60);            // ignored
    EXPECT_EQ(m48t59_read(d, 0x1FF2), (uint32_t)bcd(at.tm_sec));
    advance(3 * ticks_per_second);
    EXPECT_EQ(irq.calls, 0);
    advance(3 * ticks_per_second);
    EXPECT_EQ(irq.calls, 2);                  // raised, then lowered as it re-arms
    advance(60 * ticks_per_second);
    EXPECT_EQ(irq.calls, 2);                  // no repeat bits: next month

    // Every repeat bit set: once a second after the first match.
    DeviceState *e = make(59);
    RecordedLine &second = *new RecordedLine;
    sysbus_wire_irq((SysBusDevice *)e, 0, second.line);
    guest_time_of_day(&at, 3);
    m48t59_write(e, 0x1FF5, 0x80 | bcd(at.tm_mday));
    m48t59_write(e, 0x1FF4, 0x80 | bcd(at.tm_hour));
    m48t59_write(e, 0x1FF3, 0x80 | bcd(at.tm_min));
    m48t59_write(e, 0x1FF2, 0x80 | bcd(at.tm_sec));
    advance(ticks_per_second * 7 / 2);
    EXPECT_EQ(second.calls, 2);
    advance(ticks_per_second);
    EXPECT_EQ(second.calls, 4);
    advance(10 * ticks_per_second);
    EXPECT_EQ(second.calls, 24);
}

TEST_F(M48t59, RefusedTypesAndSizes)
{
    testing::internal::CaptureStderr();
    EXPECT_EQ(m48t59_create(irq.line, 0, 0, 0x2000, 3), nullptr);
    EXPECT_EQ(m48t59_create(irq.line, 0, 0, 0x1000, 59), nullptr);
    EXPECT_EQ(m48t59_create(irq.line, 0, 0, 0x7FF, 2), nullptr);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("m48t59: unknown chip type 3"), std::string::npos) << err;
    EXPECT_NE(err.find("does not fit the M48T59"), std::string::npos) << err;
    EXPECT_NE(err.find("does not fit the M48T02"), std::string::npos) << err;
    EXPECT_TRUE(m48t59_create(irq.line, 0, 0, 0x800, 2));
}

TEST_F(M48t59, StateRoundTrip)
{
    DeviceState *d = make(2, 0x800);
    m48t59_write(d, 0x10, 0x77);
    m48t59_set_address(d, 0x0123);
    m48t59_toggle_lock(d, 1);
    std::vector<uint8_t> saved = save_of("m48t59", d);
    ASSERT_EQ(saved.size(), 3u + 0x800);
    EXPECT_EQ(saved[0], 2);
    EXPECT_EQ(saved[1], 0x01);
    EXPECT_EQ(saved[2], 0x23);
    EXPECT_EQ(saved[3 + 0x10], 0x77);
    m48t59_write(d, 0x10, 0x00);
    m48t59_toggle_lock(d, 1);
    ASSERT_EQ(load_of("m48t59", d, saved, 1), 0);
    EXPECT_EQ(m48t59_read(d, 0x10), 0x77u);
    EXPECT_EQ(m48t59_read(d, 0x35), 0xFFu);
    EXPECT_EQ(load_of("m48t59", d, saved, 2), -EINVAL);
    EXPECT_EQ(load_of("m48t59", d, std::vector<uint8_t>(saved.begin(), saved.begin() + 100), 1), -EIO);
    EXPECT_EQ(m48t59_read(d, 0x10), 0x77u);
    run_reset_handlers();
    EXPECT_EQ(m48t59_read(d, 0x35), 0x00u);   // reset unlocks, the NVRAM stays
}

} // namespace
