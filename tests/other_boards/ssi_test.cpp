// The SSI bus and its slaves made by name: the MAX1110/MAX1111 ADCs and the
// ADS7846 touchscreen, driven word by word as a board's SPI controller would.
#include "tests/other_boards/boards_fixture.h"

#include "hw/other_boards/max111x.h"
#include "hw/bus/ssi.h"
#include "hw/bus/vdev.h"
#include "runtime/input.h"

namespace {

class Ssi : public ::testing::Test {
protected:
    void SetUp() override { boards_setup(); }

    static DeviceBus *new_bus() { return ssi_bus_new(nullptr, "ssi"); }

    // The words the slave answers, one per word sent.
    static std::vector<uint32_t> exchange(DeviceBus *bus, std::vector<uint32_t> words)
    {
        std::vector<uint32_t> out;
        for (uint32_t w : words)
            out.push_back(ssi_bus_exchange(bus, w));
        return out;
    }
};

using Words = std::vector<uint32_t>;

TEST_F(Ssi, BusWithoutSlaveAnswersZero)
{
    DeviceBus *bus = new_bus();
    EXPECT_EQ(exchange(bus, {0x8E, 0xFFFFFFFF}), (Words{0, 0}));
    EXPECT_EQ(bus->devices, nullptr);
}

TEST_F(Ssi, SecondSlaveEndsTheProgram)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    DeviceBus *bus = new_bus();
    ssi_slave_new(bus, "max1111");
    EXPECT_DEATH(ssi_slave_new(bus, "ads7846"), "Too many devices on SSI bus");
    EXPECT_DEATH(vdev_new(bus, "max7310"), "Unknown device 'max7310' for bus 'SSI'");
}

struct AdcCase {
    const char *kind;
    int set_line, set_value;   // -1: default levels
    uint32_t control;
    Words expect;              // answers to control, then three zero words
};

TEST_F(Ssi, Max111xConvertsTheSelectedInput)
{
    const AdcCase cases[] = {
        {"max1111", -1, 0, 0x8E, {0, 0x3C, 0x00, 0}},   // channel 0 = 0xF0, unipolar
        {"max1111", -1, 0, 0x86, {0, 0x1C, 0x00, 0}},   // bipolar: 0xF0 ^ 0x80
        {"max1111", -1, 0, 0xAE, {0, 0x34, 0x00, 0}},   // bit 5: channel 2 (0xD0)
        {"max1111", -1, 0, 0xCE, {0, 0x38, 0x00, 0}},   // bit 6: channel 1 (0xE0)
        {"max1110", -1, 0, 0x9E, {0, 0x34, 0x00, 0}},   // bits 5-4 = 1: channel 2
        {"max1110", -1, 0, 0xFE, {0, 0x20, 0x00, 0}},   // channel 7 (0x80)
        {"max1111", -1, 0, 0x8A, {0, 0x04, 0x00, 0}},   // differential 0xF0 - 0xE0
        {"max1111", 1, 0xF3, 0x8A, {0, 0x3F, 0x40, 0}}, // 0xF0 - 0xF3 = 0xFD
        {"max1111", 0, 0x1FF, 0x8E, {0, 0x3F, 0xC0, 0}},// levels are 8 bits
        {"max1111", -1, 0, 0x8C, {0, 0, 0, 0}},         // no PD1: powered down
        {"max1111", -1, 0, 0x0E, {0, 0, 0, 0}},         // no START: still idle
    };
    for (const AdcCase &c : cases) {
        DeviceBus *bus = new_bus();
        DeviceState *dev = ssi_slave_new(bus, c.kind);
        RecordedLine &done = *new RecordedLine;
        vdev_connect_gpio_out(dev, 0, done.line);
        if (c.set_line >= 0)
            max111x_input_set(dev, c.set_line, c.set_value);
        EXPECT_EQ(exchange(bus, {c.control, 0, 0, 0}), c.expect) << c.kind << " " << std::hex << c.control;
        EXPECT_EQ(done.level, (c.control & 0x82) == 0x82 ? 1 : -1) << std::hex << c.control;
    }
}

TEST_F(Ssi, Max111xPowerDownHoldsUntilTheNextConversion)
{
    DeviceBus *bus = new_bus();
    ssi_slave_new(bus, "max1111");
    EXPECT_EQ(exchange(bus, {0x8E, 0, 0x8C, 0, 0}), (Words{0, 0x3C, 0, 0, 0}));
    EXPECT_EQ(exchange(bus, {0x86, 0, 0}), (Words{0, 0x1C, 0}));
    // A control byte in the middle of a read starts over.
    EXPECT_EQ(exchange(bus, {0x8E, 0x8E, 0}), (Words{0, 0, 0x3C}));
}

TEST_F(Ssi, Max111xInputOutsideThePartIsAnAssertion)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    DeviceState *dev = ssi_slave_new(new_bus(), "max1111");
    max111x_input_set(dev, 3, 0);
    EXPECT_DEATH(max111x_input_set(dev, 4, 0), "line >= 0 && line < s->inputs");
}

TEST_F(Ssi, Max111xStateRoundTripAndForeignInputCount)
{
    DeviceBus *bus = new_bus();
    DeviceState *dev = ssi_slave_new(bus, "max1111");
    max111x_input_set(dev, 2, 0x42);
    exchange(bus, {0x86});
    std::vector<uint8_t> saved = save_of("max111x", dev);
    const std::vector<uint8_t> expect = {0x86, 0x1C, 0x00, 0, 0, 0, 4, 0, 0, 0, 0,
                                         0xF0, 0xE0, 0x42, 0xC0};
    EXPECT_EQ(saved, expect);

    exchange(bus, {0x8C});                     // power down
    ASSERT_EQ(load_of("max111x", dev, saved, 0), 0);
    EXPECT_EQ(exchange(bus, {0x8E, 0}), (Words{0, 0x3C}));
    EXPECT_EQ(exchange(bus, {0xAE, 0}), (Words{0, 0x10}));   // channel 2 came back as 0x42

    DeviceState *eight = ssi_slave_new(new_bus(), "max1110");
    EXPECT_EQ(load_of("max111x", eight, saved, 0), -EINVAL);
    EXPECT_EQ(load_of("max111x", dev, {0x86, 0x1C, 0, 0, 0, 0, 4, 0, 0, 0, 0, 0xF0}, 0), -EIO);
}

class Ads7846 : public Ssi {
protected:
    DeviceBus *bus = nullptr;
    DeviceState *dev = nullptr;
    RecordedLine &pen = *new RecordedLine;

    void SetUp() override
    {
        Ssi::SetUp();
        bus = new_bus();
        dev = ssi_slave_new(bus, "ads7846");   // the newest pointer handler gets the events
        vdev_connect_gpio_out(dev, 0, pen.line);
    }
    // A conversion: the control byte and the word that clocks the result.
    uint32_t convert(uint32_t control)
    {
        uint32_t first = ssi_bus_exchange(bus, control);
        EXPECT_EQ(ssi_bus_exchange(bus, 0), first);
        return first;
    }
};

TEST_F(Ads7846, TouchFromThePointerRouting)
{
    // Every conversion steps the noise by 3 (mod 8); X, Z1, Z2 and Y add
    // their own pattern of it. The noise after each conversion is noted.
    EXPECT_EQ(convert(0x80), 2000u);            // TEMP0, noise 3
    EXPECT_EQ(convert(0xF0), 3000u);            // TEMP1, 6
    EXPECT_EQ(convert(0xA8), 2000u >> 4);       // VBAT in 8-bit mode, 1

    mouse_send_event(0x7FFF, 0, 0, 1);
    EXPECT_EQ(pen.level, 0);                    // pen down pulls the line low
    // X at the right edge is 290, Z2 600 + 6000 / 290.
    EXPECT_EQ(convert(0x90), 290u + (4 ^ 2));   // 4
    EXPECT_EQ(convert(0x90), 290u + (7 ^ 2));   // 7
    EXPECT_EQ(convert(0xC0), 620u + (2 ^ 7));   // 2
    EXPECT_EQ(convert(0xB0), 600u + 5);         // Z1, 5
    EXPECT_EQ(convert(0xD0), 200u + (0 ^ 5));   // Y at 0, 0
    EXPECT_EQ(convert(0x98), (290u + (3 ^ 2)) >> 4);   // 3

    int calls = pen.calls;
    mouse_send_event(0, 0x7FFF, 0, 1);          // a drag moves the point only
    EXPECT_EQ(pen.calls, calls);
    EXPECT_EQ(convert(0x90), 290u + 3469 + (6 ^ 2));    // 6
    EXPECT_EQ(convert(0xD0), 200u + 3449 + (1 ^ 5));    // 1
    mouse_send_event(100, 100, 0, 0);           // release: the point stays
    EXPECT_EQ(pen.level, 1);
    EXPECT_EQ(convert(0x90), 290u + 3469 + (4 ^ 2));    // 4
}

TEST_F(Ads7846, WordWithoutStartKeepsTheOutput)
{
    EXPECT_EQ(convert(0xF0), 3000u);
    EXPECT_EQ(ssi_bus_exchange(bus, 0x10), 3000u);
    EXPECT_EQ(ssi_bus_exchange(bus, 0x00), 3000u);
    EXPECT_EQ(convert(0x80), 2000u);
}

TEST_F(Ads7846, StateRoundTripReleasesThePen)
{
    mouse_send_event(0x7FFF, 0, 0, 1);
    convert(0x90);
    ssi_bus_exchange(bus, 0xC0);                // mid-conversion: cycle 1
    std::vector<uint8_t> saved = save_of("ads7846", dev);
    ASSERT_EQ(saved.size(), 11u * 4);
    EXPECT_EQ(saved[1 * 4 + 3], 290 & 0xFF);
    EXPECT_EQ(saved[9 * 4 + 3], 1);             // cycle

    convert(0x80);
    convert(0x80);
    ASSERT_EQ(load_of("ads7846", dev, saved, 0), 0);
    EXPECT_EQ(pen.level, 1);
    EXPECT_EQ(save_of("ads7846", dev), saved);
    EXPECT_EQ(ssi_bus_exchange(bus, 0), 620u + (6 ^ 7));   // finishes the saved conversion
    EXPECT_EQ(load_of("ads7846", dev, saved, 1), -EINVAL);
}

} // namespace
