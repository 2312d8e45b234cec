// The MAX7310, TMP105 and LM8323 made by name on an I2C bus and driven with
// bus transfers as a guest driver would.
#include "tests/other_boards/boards_fixture.h"

#include <string>

#include "hw/other_boards/lm8323.h"
#include "hw/other_boards/max7310.h"
#include "hw/other_boards/tmp105.h"
#include "hw/bus/vdev.h"

namespace {

using Bytes = std::vector<int>;

class I2cSlave : public ::testing::Test {
protected:
    void SetUp() override { boards_setup(); }
    // A fresh device shadows older ones at the same address.
    static DeviceState *make(const char *kind, int addr)
    {
        return i2c_slave_create(test_i2c_bus(), kind, addr);
    }
};

// ---- MAX7310 ---------------------------------------------------------------

class Max7310 : public I2cSlave {
protected:
    enum { ADDR = 0x20 };
    DeviceState *dev = nullptr;
    RecordedLine *out = new RecordedLine[8];   // devices outlive their test
    void SetUp() override
    {
        I2cSlave::SetUp();
        dev = make("max7310", ADDR);
        for (int i = 0; i < 8; i++)
            max7310_gpio_out_set(dev, i, out[i].line);
    }
    int reg(int r) { return i2c_read_reg(ADDR, r, 1)[0]; }
};

TEST_F(Max7310, ResetValuesAndOutputs)
{
    const int after_reset[] = {0xF0, 0x00, 0xF0, 0xFF, 0x01, 0xFF, 0xFF};
    for (int r = 0; r < 7; r++)
        EXPECT_EQ(reg(r), after_reset[r]) << "register " << r;

    EXPECT_EQ(i2c_send(ADDR, {3, 0xF0}), (Bytes{0, 0}));   // lines 0-3 outputs
    EXPECT_EQ(i2c_send(ADDR, {1, 0x05}), (Bytes{0, 0}));
    for (int i = 0; i < 8; i++)
        EXPECT_EQ(out[i].level, (i == 0 || i == 2) ? 1 : -1) << "line " << i;
    EXPECT_EQ(reg(1), 0x05);
    EXPECT_EQ(i2c_send(ADDR, {1, 0x04}), (Bytes{0, 0}));   // only line 0 changes
    EXPECT_EQ(out[0].level, 0);
    EXPECT_EQ(out[2].calls, 1);
    EXPECT_EQ(out[4].calls, 0);                             // an input: never driven

    IrqLine **in = max7310_gpio_in(dev);
    irq_line_set(in[2], 0);                                 // an output: the input is ignored
    irq_line_set(in[5], 1);
    EXPECT_EQ(reg(0), (0x20 | 0x04) ^ 0xF0);
    EXPECT_EQ(reg(1), 0x04);

    // A third byte is refused; register 0 takes nothing; above 4 is refused.
    EXPECT_EQ(i2c_send(ADDR, {1, 0x00, 0x0F}), (Bytes{0, 0, 1}));
    EXPECT_EQ(reg(1), 0x00);
    EXPECT_EQ(i2c_send(ADDR, {0, 0x55}), (Bytes{0, 0}));
    EXPECT_EQ(i2c_send(ADDR, {5, 0x55}), (Bytes{0, 1}));
    EXPECT_EQ(i2c_send(ADDR, {2, 0x00}), (Bytes{0, 0}));
    EXPECT_EQ(reg(0), 0x20);

    // Turning an output back into an input drops its level.
    i2c_send(ADDR, {1, 0x08});
    i2c_send(ADDR, {3, 0xF8});
    EXPECT_EQ(reg(0), 0x20);
}

TEST_F(Max7310, BadLinesAndStateRoundTrip)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(max7310_gpio_out_set(dev, 8, nullptr), "bad GPIO line");
    IrqLine ninth = *max7310_gpio_in(dev)[0];
    ninth.n = 8;
    EXPECT_DEATH(irq_line_set(&ninth, 1), "bad GPIO line");

    i2c_send(ADDR, {3, 0x0F});
    i2c_send(ADDR, {1, 0xA0});
    i2c_send(ADDR, {4, 0x00});
    std::vector<uint8_t> saved = save_of("max7310", dev);
    // The finish of each transfer clears the byte count.
    const std::vector<uint8_t> expect = {0, 0, 0, 0, 0, 0, 0, 0, 0xA0, 0x0F, 0xF0, 0x00, 4, ADDR};
    EXPECT_EQ(saved, expect);
    i2c_send(ADDR, {3, 0xFF});
    ASSERT_EQ(load_of("max7310", dev, saved, 0), 0);
    EXPECT_EQ(reg(1), 0xA0);
    EXPECT_EQ(load_of("max7310", dev, saved, 1), -EINVAL);
}

// ---- TMP105 ----------------------------------------------------------------

class Tmp105 : public I2cSlave {
protected:
    enum { ADDR = 0x48 };
    DeviceState *dev = nullptr;
    RecordedLine &alert = *new RecordedLine;
    void SetUp() override
    {
        I2cSlave::SetUp();
        dev = make("tmp105", ADDR);
        vdev_connect_gpio_out(dev, 0, alert.line);
    }
    Bytes reg(int r) { return i2c_read_reg(ADDR, r, 2); }
};

TEST_F(Tmp105, TemperatureAndResolution)
{
    struct Row {
        int millidegrees;
        uint8_t config;
        Bytes expect;
    };
    const Row rows[] = {
        {25000, 0x60, {0x19, 0x00}},
        {-500, 0x60, {0xFF, 0x80}},
        {25313, 0x60, {0x19, 0x50}},   // 0x1950
        {25313, 0x00, {0x19, 0x00}},   // 9 bits
        {25313, 0x20, {0x19, 0x40}},   // 10 bits
        {-128000, 0x60, {0x80, 0x00}},
        {127999, 0x40, {0x7F, 0xE0}},  // 11 bits
    };
    for (const Row &r : rows) {
        i2c_send(ADDR, {1, r.config});
        tmp105_set(dev, r.millidegrees);
        EXPECT_EQ(reg(0), r.expect) << r.millidegrees << " config " << (int)r.config;
    }
    i2c_send(ADDR, {0, 0x12, 0x34});   // read-only
    EXPECT_EQ(reg(0), (Bytes{0x7F, 0xE0}));
    EXPECT_EQ(i2c_read_reg(ADDR, 1, 3), (Bytes{0x40, 0xE0, 0xFF}));   // one byte, then stale, then none
}

TEST_F(Tmp105, OutOfRangeEndsTheProgram)
{
    EXPECT_EXIT(tmp105_set(dev, 128000), testing::ExitedWithCode(255),
                "tmp105_set: values is out of range \\(128.000 C\\)");
    EXPECT_EXIT(tmp105_set(dev, -128001), testing::ExitedWithCode(255), "out of range");
}

TEST_F(Tmp105, AlertInComparatorAndInterruptModes)
{
    i2c_send(ADDR, {3, 0x50, 0x00});   // T_HIGH 80 degrees
    EXPECT_EQ(reg(3), (Bytes{0x50, 0x00}));
    i2c_send(ADDR, {2, 0x14});         // one byte of two: T_LOW not yet written
    EXPECT_EQ(reg(2), (Bytes{0x00, 0x00}));
    i2c_send(ADDR, {2, 0x14, 0x00});   // T_LOW 20 degrees
    tmp105_set(dev, 81000);
    EXPECT_EQ(alert.level, 0);         // active low without POL
    tmp105_set(dev, 50000);
    EXPECT_EQ(alert.level, 0);         // kept between the limits
    reg(0);
    EXPECT_EQ(alert.level, 0);         // reads do not clear it in comparator mode
    tmp105_set(dev, 19000);
    EXPECT_EQ(alert.level, 1);
    tmp105_set(dev, 50000);
    EXPECT_EQ(alert.level, 1);

    i2c_send(ADDR, {1, 0x06});         // interrupt mode, active high
    EXPECT_EQ(alert.level, 0);
    tmp105_set(dev, 85000);
    EXPECT_EQ(alert.level, 1);
    tmp105_set(dev, 50000);
    EXPECT_EQ(alert.level, 1);         // latched
    reg(0);
    EXPECT_EQ(alert.level, 0);         // a read clears it
    tmp105_set(dev, 10000);            // below T_LOW also interrupts
    EXPECT_EQ(alert.level, 1);
}

TEST_F(Tmp105, ShutdownAndOneShot)
{
    i2c_send(ADDR, {3, 0x50, 0x00});
    testing::internal::CaptureStdout();
    i2c_send(ADDR, {1, 0x01});
    i2c_send(ADDR, {1, 0x01});
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "tmp105_write: TMP105 shutdown\n");
    int calls = alert.calls;
    tmp105_set(dev, 90000);
    EXPECT_EQ(alert.calls, calls);     // no conversion while shut down
    i2c_send(ADDR, {1, 0x81});         // one-shot
    EXPECT_EQ(alert.level, 0);
    EXPECT_EQ(reg(1)[0], 0x01);        // OS clears itself
    tmp105_set(dev, 0);
    EXPECT_EQ(alert.level, 0);
}

TEST_F(Tmp105, StateRoundTrip)
{
    i2c_send(ADDR, {1, 0x66});         // interrupt mode, active high, 12 bits
    i2c_send(ADDR, {3, 0x50, 0x00});
    tmp105_set(dev, 85000);
    std::vector<uint8_t> saved = save_of("TMP105", dev);
    const std::vector<uint8_t> expect = {0, 0x50, 0x00, 3, 0x66, 0x55, 0x00, 0, 0, 0x50, 0x00, 1, ADDR};
    EXPECT_EQ(saved, expect);
    tmp105_set(dev, 0);
    reg(0);
    EXPECT_EQ(alert.level, 0);
    ASSERT_EQ(load_of("TMP105", dev, saved, 0), 0);
    EXPECT_EQ(alert.level, 1);
    EXPECT_EQ(reg(0), (Bytes{0x55, 0x00}));
}

// ---- LM8323 ----------------------------------------------------------------

class Lm8323 : public I2cSlave {
protected:
    enum { ADDR = 0x45 };
    DeviceState *dev = nullptr;
    RecordedLine &nirq = *new RecordedLine;   // the reset handler outlives the test
    void SetUp() override
    {
        I2cSlave::SetUp();
        dev = make("lm8323", ADDR);
        vdev_connect_gpio_out(dev, 0, nirq.line);
    }
    Bytes cmd(int c, int n) { return i2c_read_reg(ADDR, c, n); }
    void init_chip() { i2c_send(ADDR, {0x81, 0x00}); }
};

TEST_F(Lm8323, InterruptStatusAroundConfiguration)
{
    EXPECT_EQ(cmd(0x82, 1), Bytes{0x10});
    EXPECT_EQ(cmd(0x82, 1), Bytes{0x10});   // not initialised: kept
    EXPECT_EQ(cmd(0x80, 6), (Bytes{0x00, 0x04, 0, 0, 0, 0}));   // nothing past the value
    EXPECT_EQ(cmd(0x91, 1), Bytes{0x33});
    EXPECT_EQ(cmd(0x92, 1), Bytes{0x00});
    EXPECT_EQ(cmd(0x94, 1), Bytes{0x0A});
    init_chip();
    EXPECT_EQ(nirq.level, 1);
    EXPECT_EQ(cmd(0x82, 1), Bytes{0x00});
    lm832x_key_event(dev, 5, 1);
    EXPECT_EQ(nirq.level, 0);
    EXPECT_EQ(cmd(0x82, 1), Bytes{0x01});
    EXPECT_EQ(nirq.level, 1);               // reading released it
    EXPECT_EQ(cmd(0x82, 1), Bytes{0x00});
    i2c_send(ADDR, {0x83, 0xAA});           // reset
    EXPECT_EQ(cmd(0x82, 1), Bytes{0x10});
    EXPECT_EQ(nirq.level, 0);
}

TEST_F(Lm8323, FifoOverflowAndReads)
{
    init_chip();
    for (int k = 0; k < 16; k++)
        lm832x_key_event(dev, k, k & 1);
    EXPECT_EQ(cmd(0x8C, 1), Bytes{0x00});
    lm832x_key_event(dev, 16, 1);           // the seventeenth
    EXPECT_EQ(cmd(0x8C, 1), Bytes{0x40});
    EXPECT_EQ(cmd(0x82, 1), Bytes{0x09});
    Bytes all = cmd(0x8A, 17);
    EXPECT_EQ(all[0], 0x00);
    EXPECT_EQ(all[1], 0x81);
    EXPECT_EQ(all[15], 0x8F);
    EXPECT_EQ(all[16], 0);                  // past the fill

    // The read cleared status 0x08, so the next overflow reports again.
    lm832x_key_event(dev, 20, 1);
    EXPECT_EQ(cmd(0x82, 1), Bytes{0x08});
    lm832x_key_event(dev, 21, 1);           // ignored while the overflow is pending
    EXPECT_EQ(cmd(0x8A, 16)[15], 0x8F);

    init_chip();                            // empties the FIFO
    lm832x_key_event(dev, 7, 1);
    EXPECT_EQ(cmd(0x89, 1), Bytes{0x00});   // one entry is not enough
    lm832x_key_event(dev, 8, 0);
    EXPECT_EQ(cmd(0x89, 1), Bytes{0x08});   // moves on to the second
    EXPECT_EQ(cmd(0x89, 1), Bytes{0x00});
}

TEST_F(Lm8323, WriteCommandsAndTheirErrors)
{
    struct Row {
        Bytes bytes;
        int error;                           // the error bits it raises
        const char *message;
    };
    const Row rows[] = {
        {{0x90, 0x33}, 0, ""},
        {{0x90, 0x92}, 0x01, ""},
        {{0x90, 0x3D}, 0x01, ""},
        {{0x8F, 0x00}, 0x01, ""},
        {{0x8F, 0x05}, 0, ""},
        {{0x8B, 0x10, 0x11}, 0x01, ""},      // a byte after the command ended
        {{0x83, 0x55}, 0x01, ""},
        {{0x93, 0x01}, 0x01, "lm_kbd_write: invalid clock setting in RCPWM\n"},
        {{0x93, 0x03}, 0, ""},
        {{0x95, 0x04}, 0x01, ""},            // no engine
        {{0x95, 0xF1}, 0x01, ""},            // word 60
        {{0x95, 0xED, 0x12, 0x34}, 0, ""},   // word 59
        {{0x96, 0x0A}, 0, ""},
        {{0x96, 0x00}, 0x01, ""},
        {{0x97, 0x03}, 0, ""},
        {{0x97, 0x00}, 0x01, ""},
        {{0x84, 0x34, 0x12}, 0, ""},
        {{0x85, 0x78, 0x56}, 0, ""},
        {{0x86, 0xBC, 0x9A}, 0, ""},
        {{0x98, 0x00}, 0x02, "lm_kbd_write: unknown command 98\n"},
    };
    for (const Row &r : rows) {
        cmd(0x8C, 1);
        init_chip();
        i2c_send(ADDR, {0x83, 0xAA});
        init_chip();
        testing::internal::CaptureStderr();
        i2c_send(ADDR, r.bytes);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), r.message) << std::hex << r.bytes[0];
        EXPECT_EQ(cmd(0x82, 1)[0] & 0x08, r.error ? 0x08 : 0) << std::hex << r.bytes[0];
    }
    EXPECT_EQ(cmd(0x87, 2), (Bytes{0x78, 0x56}));
    EXPECT_EQ(cmd(0x88, 2), (Bytes{0xBC, 0x9A}));
    i2c_send(ADDR, {0x90, 0x92});
    EXPECT_EQ(cmd(0x91, 1), Bytes{0x92});   // refused but stored
    testing::internal::CaptureStderr();
    EXPECT_EQ(cmd(0x99, 1), Bytes{0x00});
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "lm_kbd_read: unknown command 99\n");
    EXPECT_EQ(cmd(0x8C, 1)[0] & 0x02, 0x02);
}

TEST_F(Lm8323, StateKeepsTheScriptsAndRefusesCraftedFifos)
{
    init_chip();
    i2c_send(ADDR, {0x95, 0x15, 0x12, 0x34});   // word 5 of engine 1
    i2c_send(ADDR, {0x96, 0x29});               // engine 1 starts at 10
    lm832x_key_event(dev, 3, 1);
    std::vector<uint8_t> saved = save_of("LM8323", dev);
    // address; 8 bytes; 4 GPIO words; 4 bytes; the FIFO; 512 script words;
    // pwm_faddr, 3 start addresses, 3 timers.
    const size_t script = 1 + 8 + 8 + 4 + 16;
    ASSERT_EQ(saved.size(), script + 1024 + 4 + 24);
    EXPECT_EQ(saved[0], ADDR);
    EXPECT_EQ(saved[script + 2 * 0x15], 0x12);
    EXPECT_EQ(saved[script + 2 * 0x15 + 1], 0x34);
    for (size_t i = script + 512; i < script + 1024; i++)
        ASSERT_EQ(saved[i], 0) << i;
    EXPECT_EQ(saved[script + 1024], 0x15);
    EXPECT_EQ(saved[script + 1024 + 1], 10);

    std::vector<uint8_t> extra = saved;       // words past the memory are dropped
    for (size_t i = script + 512; i < script + 1024; i++)
        extra[i] = 0xEE;
    ASSERT_EQ(load_of("LM8323", dev, extra, 0), 0);
    EXPECT_EQ(save_of("LM8323", dev), saved);
    EXPECT_EQ(nirq.level, 0);                 // status 0x01 pending

    const size_t fifo_start = 1 + 8 + 8 + 2;
    std::vector<uint8_t> bad = saved;
    bad[fifo_start] = 16;
    EXPECT_EQ(load_of("LM8323", dev, bad, 0), -EINVAL);
    bad = saved;
    bad[fifo_start + 1] = 17;
    EXPECT_EQ(load_of("LM8323", dev, bad, 0), -EINVAL);
    bad = saved;
    bad[fifo_start + 1] = 16;                 // a full FIFO is fine
    EXPECT_EQ(load_of("LM8323", dev, bad, 0), 0);
    EXPECT_EQ(load_of("LM8323", dev, saved, 1), -EINVAL);
}

} // namespace
