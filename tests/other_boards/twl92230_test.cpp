// TWL92230 through I2C transfers: register resets and clamps, the interrupt
// controller, GPIOs, the power button and the BCD clock on the host clock.
#include "tests/other_boards/boards_fixture.h"

#include <chrono>
#include <string>
#include <thread>

#include "hw/bus/vdev.h"

namespace {

using Bytes = std::vector<int>;

int bcd(int v) { return (v / 10) << 4 | v % 10; }
int unbcd(int v) { return (v >> 4) * 10 + (v & 15); }

class Twl92230 : public ::testing::Test {
protected:
    enum { ADDR = 0x72 };
    DeviceState *dev = nullptr;
    RecordedLine *out = new RecordedLine[4];   // GPIO 0-2, interrupt; outlive the test

    void SetUp() override
    {
        boards_setup();
        dev = i2c_slave_create(test_i2c_bus(), "twl92230", ADDR);
        for (int i = 0; i < 4; i++)
            vdev_connect_gpio_out(dev, i, out[i].line);
    }
    void TearDown() override { wr(0x14, 0x01); }   // stops the clock's timer

    Bytes rd(int reg, int n = 1) { return i2c_read_reg(ADDR, reg, n); }
    void wr(int reg, Bytes values)
    {
        values.insert(values.begin(), reg);
        i2c_send(ADDR, values);
    }
    void wr(int reg, int v) { wr(reg, Bytes{v}); }
    int status() { Bytes b = rd(0x19, 2); return b[0] | b[1] << 8; }

    // One second of the chip's clock without waiting for it.
    void tick()
    {
        for (ClockTimer *t = clock_first_timer(CLOCK_KIND_REALTIME); t; t = t->next)
            if (t->opaque == dev) {
                t->cb(t->opaque);
                return;
            }
        ADD_FAILURE() << "the clock is not running";
    }
    ClockTimer *rtc_timer()
    {
        for (ClockTimer *t = clock_first_timer(CLOCK_KIND_REALTIME); t; t = t->next)
            if (t->opaque == dev)
                return t;
        return nullptr;
    }
    // 2021-06-17 10:15:30 applied with update 8 (all but the weekday).
    void set_date()
    {
        wr(0x23, {0x30, 0x15, 0x10, 0x17, 0x06, 0x21});
        wr(0x22, 8);
    }
};

TEST_F(Twl92230, ResetValuesAndWriteMasks)
{
    EXPECT_EQ(rd(0x01), Bytes{0x22});
    EXPECT_EQ(rd(0x02, 5), (Bytes{0x0C, 0x05, 0x02, 0x0C, 0x03}));
    EXPECT_EQ(rd(0x07, 3), (Bytes{0x33, 0x03, 0x00}));
    EXPECT_EQ(rd(0x0A, 2), (Bytes{0x95, 0x7E}));
    EXPECT_EQ(rd(0x14, 3), (Bytes{0x00, 0x81, 0x09}));
    EXPECT_EQ(rd(0x17, 2), (Bytes{0xFF, 0x0F}));
    EXPECT_EQ(rd(0x1D), Bytes{0x07});
    EXPECT_EQ(rd(0x2A, 6), (Bytes{0x00, 0x00, 0x00, 0x01, 0x01, 0x04}));
    EXPECT_EQ(rd(0x36, 5), (Bytes{0x03, 0xC0, 0x00, 0x00, 0x05}));

    struct Row {
        int reg, written, reads;
    };
    const Row rows[] = {
        {0x02, 0x1F, 0x1E}, {0x02, 0x0C, 0x0C}, {0x03, 0xFF, 0xFF}, {0x04, 0x1F, 0x12},
        {0x05, 0xE3, 0x03}, {0x06, 0xFF, 0x03}, {0x07, 0xFF, 0x3F}, {0x09, 0xFF, 0x07},
        {0x0A, 0xFF, 0xFF}, {0x0B, 0xFF, 0x7F}, {0x11, 0xFF, 0x03}, {0x13, 0xA5, 0xA5},
        {0x15, 0xFF, 0x87}, {0x16, 0xFF, 0x7F}, {0x20, 0x00, 0x0D}, {0x30, 0x80, 0x80},
        {0x31, 0x01, 0x01}, {0x32, 0xFF, 0xFF}, {0x33, 0xFF, 0x1F}, {0x35, 0xFF, 0x1F},
        {0x36, 0xFF, 0x7F}, {0x37, 0xFF, 0xFF}, {0x38, 0xFF, 0x0F}, {0x3A, 0xFF, 0x3F},
    };
    for (const Row &r : rows) {
        wr(r.reg, r.written);
        EXPECT_EQ(rd(r.reg), Bytes{r.reads}) << std::hex << r.reg;
    }
    // The pointer advances across a multi-byte write.
    wr(0x12, {0x11, 0x22});
    EXPECT_EQ(rd(0x12, 2), (Bytes{0x11, 0x22}));

    testing::internal::CaptureStdout();
    wr(0x01, 0x55);
    wr(0x19, 0xFF);
    EXPECT_EQ(rd(0x00), Bytes{0});
    EXPECT_EQ(rd(0x3B), Bytes{0});
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "menelaus_write: unknown register 01\n"
              "menelaus_write: unknown register 19\n"
              "menelaus_read: unknown register 00\n"
              "menelaus_read: unknown register 3b\n");

    wr(0x14, 0x01);                       // software reset
    EXPECT_EQ(rd(0x02, 5), (Bytes{0x0C, 0x05, 0x02, 0x0C, 0x03}));
    EXPECT_EQ(rd(0x30, 2), (Bytes{0x00, 0x00}));
}

TEST_F(Twl92230, InterruptMaskStatusAndPowerButton)
{
    testing::internal::CaptureStderr();
    wr(0x22, 9);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "menelaus_write: bad RTC_UPDATE value 09\n");
    EXPECT_EQ(status(), 0x400);
    EXPECT_NE(out[3].level, 1);           // masked
    wr(0x18, 0x0B);                       // unmask the update error
    EXPECT_EQ(out[3].level, 1);
    wr(0x1C, 0x04);                       // acknowledge
    EXPECT_EQ(status(), 0);
    EXPECT_EQ(out[3].level, 0);

    IrqLine *button = vdev_gpio_in_line(dev, 3);
    wr(0x18, 0x03);                       // power button unmasked too
    irq_line_set(button, 1);
    EXPECT_EQ(status(), 0x800);
    EXPECT_EQ(out[3].level, 1);
    wr(0x1C, 0x08);
    irq_line_set(button, 1);              // still held: no new press
    EXPECT_EQ(status(), 0);
    irq_line_set(button, 0);
    EXPECT_EQ(status(), 0);
    irq_line_set(button, 1);
    EXPECT_EQ(status(), 0x800);
}

TEST_F(Twl92230, GpioDirectionsAndLevels)
{
    irq_line_set(vdev_gpio_in_line(dev, 1), 1);
    EXPECT_EQ(rd(0x1E), Bytes{0x02});
    wr(0x1F, 0x05);                       // all inputs: no line moves
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(out[i].calls, 0);
    // Lines that change direction are driven with their output bit as the
    // old direction masked it: lines that were inputs go low.
    wr(0x1D, 0x00);
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(out[i].level, 0) << i;
    wr(0x1F, 0x02);
    EXPECT_EQ(out[0].level, 0);
    EXPECT_EQ(out[1].level, 1);
    EXPECT_EQ(out[2].level, 0);
    EXPECT_EQ(rd(0x1E), Bytes{0x02});
    wr(0x1D, 0xFF);
    EXPECT_EQ(rd(0x1D), Bytes{0x67});
    EXPECT_EQ(rd(0x1F), Bytes{0x02});
}

TEST_F(Twl92230, TwelveHourClock)
{
    struct Row {
        int hour24, reads12;
    };
    const Row rows[] = {{0, 0x01}, {11, 0x12}, {12, 0x81}, {23, 0x92}, {9, 0x10}};
    for (const Row &r : rows) {
        wr(0x21, 0x00);
        wr(0x25, bcd(r.hour24));
        wr(0x22, 3);
        EXPECT_EQ(rd(0x25), Bytes{bcd(r.hour24)});
        wr(0x21, 0x04);
        EXPECT_EQ(rd(0x25), Bytes{r.reads12}) << r.hour24;
        wr(0x25, r.reads12);              // written back in the same form
        wr(0x22, 3);
        wr(0x21, 0x00);
        EXPECT_EQ(rd(0x25), Bytes{bcd(r.hour24)}) << r.hour24;
    }
    wr(0x21, 0x04);
    wr(0x2C, 0x92);                       // the alarm hour too
    wr(0x21, 0x00);
    EXPECT_EQ(rd(0x2C), Bytes{0x23});
}

TEST_F(Twl92230, InvalidStagedFieldsAreRefused)
{
    set_date();
    wr(0x25, 0x24);                       // hour 24
    testing::internal::CaptureStderr();
    wr(0x22, 3);
    wr(0x22, 8);
    wr(0x26, 0x00);                       // day 0
    wr(0x25, 0x10);
    wr(0x22, 4);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "menelaus_write: bad RTC_UPDATE value 03\n"
              "menelaus_write: bad RTC_UPDATE value 08\n"
              "menelaus_write: bad RTC_UPDATE value 04\n");
    EXPECT_EQ(rd(0x24, 5), (Bytes{0x15, 0x10, 0x17, 0x06, 0x21}));
    wr(0x27, 0x13);                       // month 13
    testing::internal::CaptureStderr();
    wr(0x22, 5);
    EXPECT_NE(testing::internal::GetCapturedStderr(), "");
    wr(0x27, 0x00);                       // month 0 counts as January
    wr(0x22, 5);
    EXPECT_EQ(rd(0x27), Bytes{0x01});
}

TEST_F(Twl92230, DateRunsOnTheHostClockWithPeriodicAndAlarmInterrupts)
{
    set_date();
    Bytes d = rd(0x23, 6);
    EXPECT_LE(unbcd(d[0]), 31);
    EXPECT_EQ(Bytes(d.begin() + 1, d.end()), (Bytes{0x15, 0x10, 0x17, 0x06, 0x21}));

    wr(0x18, 0x0E);                       // unmask the periodic interrupt
    wr(0x21, 0x01);                       // run, every second
    ASSERT_TRUE(rtc_timer());
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    run_expired_timers(realtime_clock);
    EXPECT_EQ(status(), 0x100);
    EXPECT_EQ(out[3].level, 1);
    int later = unbcd(rd(0x23)[0]);
    EXPECT_GE(later - unbcd(d[0]), 1);
    EXPECT_LE(later - unbcd(d[0]), 2);
    wr(0x1B, 0x00);
    wr(0x1C, 0x01);
    EXPECT_EQ(out[3].level, 0);

    wr(0x18, 0x0D);                       // alarm only
    wr(0x21, 0x0B);                       // run, alarm, periodic when the second is 0
    wr(0x2A, {0x40, 0x15, 0x10, 0x17, 0x06, 0x21});   // ten seconds after the set date
    int first = -1;
    for (int i = 1; i <= 12 && first < 0; i++) {
        tick();
        if (status() & 0x200)
            first = i;
    }
    EXPECT_GE(first, 7);
    EXPECT_LE(first, 9);
    EXPECT_EQ(status(), 0x200);           // the minute did not start
    EXPECT_EQ(out[3].level, 1);
}

TEST_F(Twl92230, DriftCompensationMovesTheTick)
{
    wr(0x30, {0x40, 0x00});               // +0.5 s per compensation
    wr(0x21, 0x01);
    ClockTimer *t = rtc_timer();
    ASSERT_TRUE(t);
    int64_t start = t->expire_time;
    // The first compensation comes with the 1800th tick, which is already
    // re-armed: the tick after it moves.
    for (int i = 0; i < 1800; i++)
        tick();
    EXPECT_EQ(t->expire_time, start + 1800 * 1000);
    tick();
    EXPECT_EQ(t->expire_time, start + 1801 * 1000 - 500);
    for (int i = 0; i < 3600; i++)
        tick();                           // then every hour
    EXPECT_EQ(t->expire_time, start + 5401 * 1000 - 1000);
}

TEST_F(Twl92230, StateRoundTrip)
{
    wr(0x03, 0x5A);
    wr(0x17, 0x00);
    wr(0x25, 0x07);
    wr(0x2D, 0x09);
    wr(0x30, {0x12, 0x34});
    irq_line_set(vdev_gpio_in_line(dev, 3), 1);
    std::vector<uint8_t> saved = save_of("menelaus", dev);
    ASSERT_EQ(saved.size(), 72u);
    EXPECT_EQ(saved[4], 0x31 + 1);        // register pointer after 0x30, 0x31
    EXPECT_EQ(saved[6], 0x5A);
    EXPECT_EQ(saved[25], 0x0F);           // mask 0x0F00
    EXPECT_EQ(saved[26], 0x00);
    EXPECT_EQ(saved[42], 0x12);
    EXPECT_EQ(saved[44], 0x03);           // 1000 ms to the tick of a stopped clock
    EXPECT_EQ(saved[45], 0xE8);
    EXPECT_EQ(saved[46 + 5], 7);          // staged hour
    EXPECT_EQ(saved[58 + 7], 9);          // alarm day
    EXPECT_EQ(saved[58 + 10], 2004 >> 8);
    EXPECT_EQ(saved[70], 1);              // button held
    EXPECT_EQ(saved[71], ADDR);

    wr(0x14, 0x01);
    ASSERT_EQ(load_of("menelaus", dev, saved, 0), 0);
    EXPECT_EQ(save_of("menelaus", dev), saved);
    EXPECT_EQ(rd(0x2D), Bytes{0x09});

    wr(0x21, 0x01);                       // a running clock saves the time left
    std::vector<uint8_t> running = save_of("menelaus", dev);
    int left = running[44] << 8 | running[45];
    EXPECT_GE(left, 990);
    EXPECT_LE(left, 1000);
    wr(0x21, 0x00);
    ASSERT_EQ(load_of("menelaus", dev, running, 0), 0);
    ClockTimer *t = rtc_timer();
    ASSERT_TRUE(t);
    EXPECT_LE(t->expire_time - vexa_read_clock(realtime_clock), 1000);
    EXPECT_EQ(load_of("menelaus", dev, saved, 1), -EINVAL);
}

} // namespace
