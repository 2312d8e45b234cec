// The RTC through ports 0x70/0x71 on a stepped virtual clock: number formats,
// the calendar step, alarms, periodic rates, register side effects and the
// state section.
#include <gtest/gtest.h>

#include "engine/ioport.h"
#include "hw/pc/mc146818rtc.h"
#include "vmstate/state_section.h"
#include "vmstate/state_stream.h"
#include "tests/hw/isa_timer_fixture.h"

#include <vector>

namespace {


// Bits of register B. With BIN clear the time bytes are BCD, and with H24 clear the hour is
// 12-hour with 0x80 marking PM.
enum { BIN = 0x04, H24 = 0x02 };
// The virtual clock counts nanoseconds.
constexpr int64_t SECOND = 1000000000;
// Two decimal digits, one per nibble: 45 becomes 0x45. Valid for 0 to 99.
int bcd(int n) { return (n / 10) << 4 | n % 10; }

// Drives one shared RTC on virtual time, so nothing happens between calls to advance(). Registers
// keep their values from test to test; SetUp puts back the normal divider, rate 6 and 24-hour BCD.
class RtcTest : public VirtualTimeTest {
protected:
    RtcRig &r = rtc_rig();

    void SetUp() override
    {
        VirtualTimeTest::SetUp();
        // The first update-ended event after creation only copies the time
        // out; get past it so every test sees the steady one-second cycle.
        static bool settled;
        if (!settled) {
            advance(SECOND);
            settled = true;
        }
        write(0x0a, 0x26);
        write(0x0b, H24);
        // Reading register C clears flags left by an earlier test and releases the interrupt line.
        read(0x0c);
    }
    // Port 0x70 selects the register and port 0x71 carries the data. Both helpers select it anew
    // on each call, so no test depends on the index left by the one before.
    void write(int index, int value)
    {
        port_write_byte(nullptr, 0x70, (uint32_t)index);
        port_write_byte(nullptr, 0x71, (uint32_t)value);
    }
    int read(int index)
    {
        port_write_byte(nullptr, 0x70, (uint32_t)index);
        return (int)port_read_byte(nullptr, 0x71);
    }
    // Bytes as the guest writes them in format fmt, with SET held meanwhile.
    void set_time(int fmt, int sec, int min, int hour, int mday, int mon, int year)
    {
        // The format goes in together with SET, before any time byte, because the bytes are
        // interpreted by it. The last write drops SET, which starts the clock from these values.
        // Here mon counts from 1, unlike tm_mon in rtc_time_set().
        write(0x0b, 0x80 | fmt);
        write(0x00, sec);
        write(0x02, min);
        write(0x04, hour);
        write(0x07, mday);
        write(0x08, mon);
        write(0x09, year);
        write(0x0b, fmt);
    }
    // Past the next update-ended event.
    void next_update() { advance(SECOND + SECOND / 50); }
};

TEST_F(RtcTest, HourByteInEveryFormat)
{
    // The time is set in 24-hour binary, then shown in the row's format.
    struct Row { int fmt, hour, byte; } rows[] = {
        {H24, 0, 0x00}, {H24, 13, 0x13}, {H24, 23, 0x23}, {H24 | BIN, 13, 0x0d},
        {0, 0, 0x12}, {0, 1, 0x01}, {0, 11, 0x11}, {0, 12, 0x92}, {0, 13, 0x81}, {0, 23, 0x91},
        {BIN, 0, 0x0c}, {BIN, 12, 0x8c}, {BIN, 13, 0x81},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(testing::Message() << "format " << row.fmt << " hour " << row.hour);
        set_time(H24 | BIN, 0, 30, row.hour, 15, 6, 9);
        // SET is raised in the old format and released in the new one. The clock takes the bytes
        // by the format held during SET, and the next update rewrites them in the row's format, so
        // hour 13 turns into 0x81 in 12-hour BCD.
        write(0x0b, 0x80 | H24 | BIN);
        write(0x0b, row.fmt);
        next_update();
        EXPECT_EQ(read(0x04), row.byte);
        EXPECT_EQ(read(0x02), row.fmt & BIN ? 30 : 0x30);
        EXPECT_EQ(read(0x08), row.fmt & BIN ? 6 : 0x06);
        EXPECT_EQ(read(0x09), row.fmt & BIN ? 9 : 0x09);
    }
}

TEST_F(RtcTest, TwelveHourBytesAreReadAsTheyMean)
{
    // Twelve is the odd case: 0x12 without the PM bit is midnight, hour 0, while 0x92 is noon.
    // 0x91 is 11 PM, hour 23.
    struct Row { int fmt, byte, hour; } rows[] = {
        {0, 0x12, 0x00}, {0, 0x92, 0x12}, {0, 0x01, 0x01}, {0, 0x81, 0x13}, {0, 0x91, 0x23},
        {BIN, 0x8c, 0x12}, {BIN, 0x0c, 0x00},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(testing::Message() << "format " << row.fmt << " byte " << row.byte);
        set_time(row.fmt, 0, 0, row.byte, 1, 1, 9);
        // Holding SET in the row's format matters: taken as 24-hour BCD, the byte 0x92 would mean
        // hour 92 instead of noon.
        write(0x0b, 0x80 | row.fmt);
        write(0x0b, H24);
        next_update();
        EXPECT_EQ(read(0x04), row.hour);
    }
}

TEST_F(RtcTest, CalendarStepAcrossMonthEnds)
{
    // Years count from 1900 and months from 0, as in struct tm, so 200, 1, 28 is 28 February 2100.
    struct Row { int year, mon, mday, next_mon, next_mday; } rows[] = {
        {200, 1, 28, 2, 1},     // 2100 is no leap year
        {100, 1, 28, 1, 29},    // 2000 is
        {100, 1, 29, 2, 1},
        {109, 11, 31, 0, 1},    // new year
        {109, 3, 30, 4, 1},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(testing::Message() << row.year << "/" << row.mon << "/" << row.mday);
        struct tm tm = {};
        // One second before midnight, so a single step carries through every field. The weekday is
        // fixed at Saturday whatever the date, as it advances by itself.
        tm.tm_sec = 59; tm.tm_min = 59; tm.tm_hour = 23;
        tm.tm_mday = row.mday; tm.tm_mon = row.mon; tm.tm_year = row.year; tm.tm_wday = 6;
        rtc_time_set(r.rtc, &tm);
        next_update();
        EXPECT_EQ(read(0x04), 0);
        EXPECT_EQ(read(0x07), bcd(row.next_mday));
        // The registers count months and weekdays from 1, struct tm from 0.
        EXPECT_EQ(read(0x08), bcd(row.next_mon + 1));
        EXPECT_EQ(read(0x06), 1);       // Saturday + 1: Sunday
    }
}

TEST_F(RtcTest, OutOfRangeValuesWrapAtTheNextCarry)
{
    // 75 seconds is not normalised to 1:15. The next step sees a value past 59, sets it to 0 and
    // carries one minute, which takes 10:59 to 11:00.
    set_time(H24, 0x75, 0x59, 0x10, 0x01, 0x01, 0x09);
    next_update();
    EXPECT_EQ(read(0x00), 0x00);
    EXPECT_EQ(read(0x02), 0x00);
    EXPECT_EQ(read(0x04), 0x11);

    // Hour 30 behaves the same way: the carry from the minutes makes it 0 and moves the date to
    // the 2nd.
    set_time(H24 | BIN, 59, 59, 30, 1, 1, 9);   // hour 30
    next_update();
    EXPECT_EQ(read(0x04), 0);
    EXPECT_EQ(read(0x07), 2);
}

TEST_F(RtcTest, BcdAlarmComparesTheConvertedTime)
{
    // One second before the alarm at 10:20:30, so the next update should match.
    set_time(H24, 0x29, 0x20, 0x10, 0x01, 0x01, 0x09);
    write(0x01, 0x30);
    write(0x03, 0x20);
    write(0x05, 0x10);
    write(0x0b, H24 | 0x20);            // AIE
    // Forces the recorded level low, so the 1 below must come from this alarm.
    r.irq.level[8] = 0;
    next_update();
    EXPECT_EQ(read(0x00), 0x30);
    EXPECT_EQ(r.irq.level[8], 1);
    // 0x80 says an interrupt is pending and 0x20 that the alarm caused it. The mask leaves out the
    // update flag, which is set by the same event. The read also drops the line.
    EXPECT_EQ(read(0x0c) & 0xa0, 0xa0);
    EXPECT_EQ(r.irq.level[8], 0);
    next_update();                      // :31 does not match
    EXPECT_EQ(read(0x0c) & 0x20, 0);

    write(0x01, 0xff);
    write(0x03, 0xff);
    write(0x05, 0xff);                  // don't care: every second
    for (int i = 0; i < 3; i++) {
        next_update();
        EXPECT_EQ(read(0x0c) & 0xa0, 0xa0);
    }
}

TEST_F(RtcTest, RegisterCReportsOnceAndDropsTheLine)
{
    write(0x0b, H24 | 0x10);            // UIE
    next_update();
    EXPECT_EQ(r.irq.level[8], 1);
    // 0x90 is the pending bit 0x80 plus the update flag 0x10. This read clears both, so the second
    // one returns 0.
    EXPECT_EQ(read(0x0c), 0x90);
    EXPECT_EQ(r.irq.level[8], 0);
    EXPECT_EQ(read(0x0c), 0);
    write(0x0b, H24);
    next_update();
    EXPECT_EQ(read(0x0c), 0x10);        // UF without UIE, no IRQF
}

TEST_F(RtcTest, PeriodicRates)
{
    // From 3 up, the frequency is 32768 >> (rate - 1): rate 6 gives 1024 Hz. Rates 1 and 2 break
    // the pattern with 256 and 128 Hz.
    struct Row { int rate, hz; } rows[] = {{3, 8192}, {6, 1024}, {15, 2}, {1, 256}, {2, 128}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.rate);
        write(0x0a, 0x20 | row.rate);
        write(0x0b, H24 | 0x40);        // PIE
        // Drops a flag left by the previous rate, which would otherwise be counted here.
        read(0x0c);
        int seen = 0;
        // Four polls per period over one second. Each read clears the flag, so a period is counted
        // once. At 8192 Hz the step is cut to 30517 ns; that rounding and the starting phase are
        // why one event more or less is accepted.
        int64_t step = SECOND / (4 * row.hz);
        for (int i = 0; i < 4 * row.hz; i++) {
            advance(step);
            if (read(0x0c) & 0x40)
                seen++;
        }
        EXPECT_NEAR(seen, row.hz, 1);
    }
    write(0x0a, 0x20);                  // rate 0 stops it
    read(0x0c);
    // The periodic interrupt is still enabled here, so it is the zero rate that keeps the flag
    // clear.
    advance(SECOND / 10);
    EXPECT_EQ(read(0x0c) & 0x40, 0);
}

TEST_F(RtcTest, RegisterWritesKeepReadOnlyBits)
{
    write(0x0b, 0x80 | H24 | 0x10);     // SET and UIE: UIE is dropped
    EXPECT_EQ(read(0x0b), 0x80 | H24);
    write(0x0b, H24);
    // UIP is set between the second step and the update 10 ms later.
    int64_t deadline = now() + 2 * SECOND;
    // Steps of 1 ms cannot jump over the 10 ms window, and the deadline ends the loop if the bit
    // never appears.
    while (!(read(0x0a) & 0x80) && now() < deadline)
        advance(SECOND / 1000);
    ASSERT_EQ(read(0x0a) & 0x80, 0x80);
    write(0x0a, 0x26);                  // bit 7 clear: UIP stays
    EXPECT_EQ(read(0x0a), 0xa6);
    next_update();
    write(0x0a, 0xa6);                  // bit 7 set: UIP stays clear
    EXPECT_EQ(read(0x0a), 0x26);
    EXPECT_EQ(read(0x0d), 0x80);
    // Register D ignores writes and keeps reading 0x80.
    write(0x0d, 0);
    EXPECT_EQ(read(0x0d), 0x80);
}

TEST_F(RtcTest, SetHoldsTheBytesAndStoppedDividerHoldsTheClock)
{
    set_time(H24, 0x00, 0x00, 0x08, 0x01, 0x01, 0x09);
    write(0x0b, 0x80 | H24);
    next_update();
    EXPECT_EQ(read(0x00), 0x00);        // not refreshed while SET is on
    // The clock resumes from 08:00:00, not from the time that passed under SET, so one update
    // later the seconds read 1.
    write(0x0b, H24);                   // clearing SET takes the bytes as written
    next_update();
    EXPECT_EQ(read(0x00), 0x01);

    // Only the divider field changes, from 2 to 7; the rate stays 6. Over two seconds pass below
    // without a step.
    write(0x0a, 0x76);                  // divider reset: the clock stands still
    next_update();
    next_update();
    EXPECT_EQ(read(0x00), 0x01);
    write(0x0a, 0x26);
}

TEST_F(RtcTest, IndexDropsTheNmiBitAndMemoryBytesAreStored)
{
    // The index written is 0xc0. Its top bit is dropped, leaving register 0x40.
    write(0x80 | 0x40, 0x5a);
    EXPECT_EQ(read(0x40), 0x5a);
    // Port 0x70 does not read back the index.
    EXPECT_EQ(port_read_byte(nullptr, 0x70), 0xffu);
    rtc_cmos_set_byte(r.rtc, 0x41, 0x77);
    rtc_cmos_set_byte(r.rtc, 200, 0x11);    // ignored
    EXPECT_EQ(read(0x41), 0x77);
    // The century byte is kept at both addresses, so they must agree.
    EXPECT_EQ(read(0x32), read(0x37));
    EXPECT_EQ(read(0x32) >> 4, 2);          // 20xx in BCD
}

TEST_F(RtcTest, StateSectionRoundTripsAndRefusesBadRecords)
{
    StateSection *sec = state_section_find("mc146818rtc", 0x70);
    ASSERT_NE(sec, nullptr);
    set_time(H24, 0x00, 0x45, 0x07, 0x03, 0x04, 0x09);
    write(0x50, 0x99);
    StateStream *f = stream_open_memory();
    sec->handlers.save(f, sec->opaque);
    stream_flush(f);
    int len;
    const uint8_t *data = stream_memory_data(f, &len);
    // Copied out before the stream closes, because data came from the stream and the image is
    // loaded several times below.
    std::vector<uint8_t> image(data, data + len);
    stream_close(f);
    // 128 register bytes, the selected index, seven 32-bit and five 64-bit values: 197 bytes in
    // all.
    ASSERT_EQ(len, 128 + 1 + 7 * 4 + 5 * 8);

    // Overwrites both a memory byte and the time, so the values read after the load can only be
    // the saved ones.
    write(0x50, 0x00);
    set_time(H24, 0x00, 0x00, 0x01, 0x01, 0x01, 0x09);
    StateStream *in = stream_open_memory_read(image.data(), len);
    EXPECT_EQ(sec->handlers.load(in, sec->opaque, 1), 0);
    stream_close(in);
    EXPECT_EQ(read(0x50), 0x99);
    // No update has run since the load, so this is the restored register byte itself.
    EXPECT_EQ(read(0x02), 0x45);

    in = stream_open_memory_read(image.data(), len);
    // The image is the one just accepted as version 1, so the version number alone causes the
    // refusal.
    EXPECT_EQ(sec->handlers.load(in, sec->opaque, 2), -22);
    stream_close(in);
    image[128] = 0xc0;                  // index outside the 128 bytes
    in = stream_open_memory_read(image.data(), len);
    EXPECT_EQ(sec->handlers.load(in, sec->opaque, 1), -22);
    stream_close(in);
}

}  // namespace
