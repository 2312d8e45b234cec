// TSC2005 over SPI words: register accesses, commands and conversions timed
// on the virtual clock, the combined pen/data line, calibration and state.
#include "tests/other_boards/boards_fixture.h"

#include <string>

#include "hw/other_boards/tsc2005.h"
#include "runtime/input.h"

namespace {

class Tsc2005 : public ::testing::Test {
protected:
    RecordedLine &line = *new RecordedLine;   // reset handlers and timers outlive the test
    Tsc2005State *s = nullptr;

    void SetUp() override
    {
        boards_setup();
        s = tsc2005_new(line.line);   // the newest pointer handler gets the events
    }

    // Access byte (register in bits 3-6, bit 0 read), then the 16-bit data phase.
    uint16_t rd(int reg) { return (uint16_t)tsc2005_transfer(s, (uint32_t)((reg << 3) | 1) << 16, 24); }
    // Bit 1 (pnd0) keeps the access byte of register 0 from reading as idle.
    void wr(int reg, uint16_t v) { tsc2005_transfer(s, (uint32_t)((reg << 3) | 2) << 16 | v, 24); }
    void command(uint8_t c) { tsc2005_transfer(s, c, 8); }
    void touch(int x, int y) { mouse_send_event(x, y, 0, 1); }
    void release() { mouse_send_event(0, 0, 0, 0); }
    static constexpr int64_t CONVERSION = 1000000000 / 128;
};

TEST_F(Tsc2005, StatusAfterResetAndReadOnlyRegisters)
{
    EXPECT_EQ(rd(7), 0x0004);            // pdst
    EXPECT_EQ(rd(7), 0x0084);            // reset is reported from the second read on
    EXPECT_EQ(rd(12), 0x4000);           // not busy
    EXPECT_EQ(rd(15), 0);                // no function
    EXPECT_EQ(rd(8), 0x0FFF);
    EXPECT_EQ(rd(9), 0x0000);
    EXPECT_EQ(rd(10), 0x0FFF);
    EXPECT_EQ(rd(11), 0x0000);
    EXPECT_EQ(rd(4), 175);               // AUX in 10-bit precision

    testing::internal::CaptureStderr();
    wr(0, 0x1234);
    wr(15, 0x0001);
    wr(13, 0xFFFF);
    wr(12, 0x1800);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "tsc2005_write: write into read-only register 0\n"
              "tsc2005_write: write into read-only register f\n"
              "tsc2005_write: touchscreen sense enabled\n"
              "tsc2005_write: illegal conversion clock setting\n");
    EXPECT_EQ(rd(13), 0x0F07);
    EXPECT_EQ(rd(12), 0x5800);
    EXPECT_EQ(rd(15), 0);
    wr(14, 0xC123);
    EXPECT_EQ(rd(14), 0xC123);
    // A zero byte between accesses is idle and answers 0.
    EXPECT_EQ(tsc2005_transfer(s, 0x00, 8), 0u);
    EXPECT_EQ(tsc2005_transfer(s, (8 << 3 | 1) << 8, 16) & 0xFF, 0x0Fu);   // high byte only
    EXPECT_EQ(tsc2005_transfer(s, 0x00, 8), 0xFFu);                       // then the low byte
}

TEST_F(Tsc2005, CommandsStartAndCancelConversions)
{
    testing::internal::CaptureStderr();
    command(0x80);                       // X,Y,Z scan, sense on
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "tsc2005_txrx_word: touchscreen sense enabled\n");
    EXPECT_EQ(rd(15), 0);                // waits for the pen

    touch(0x1000, 0x2000);
    EXPECT_EQ(rd(15), 1);                // function 0 runs
    EXPECT_EQ(rd(12) & 0xC000, 0x8000);  // pressure, busy
    testing::internal::CaptureStderr();
    command(0x81);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "tsc2005_txrx_word: touchscreen sense disabled\n");
    EXPECT_EQ(rd(12) & 0x4000, 0x4000);
    advance(2 * CONVERSION);
    EXPECT_EQ(rd(7) & 0xF000, 0);        // nothing converted

    command(0x80);
    int64_t started = vnow();
    run_until(started + CONVERSION - 1);
    EXPECT_EQ(rd(7) & 0xF000, 0);
    run_until(started + CONVERSION);
    EXPECT_EQ(rd(15), 0);
    EXPECT_NE(line.level, 1);            // pin_func 0: data waits, but the pen is down
    release();
    EXPECT_EQ(line.level, 1);
    EXPECT_EQ(rd(7) & 0xF000, 0xF000);
    rd(0);                               // X, Y, Z1 and Z2 each clear their bit
    EXPECT_EQ(rd(7) & 0xF000, 0x7000);
    rd(1);
    rd(2);
    rd(3);
    EXPECT_EQ(rd(7) & 0xF000, 0);
    EXPECT_EQ(line.level, 0);
}

TEST_F(Tsc2005, PinFunctionSelectsWhatTheLineShows)
{
    wr(14, 0x8000);                      // pin_func 2: pen only
    int calls = line.calls;
    touch(10, 10);
    EXPECT_EQ(line.level, 0);
    release();
    EXPECT_EQ(line.level, 1);
    EXPECT_EQ(line.calls, calls + 2);

    wr(14, 0x4000);                      // pin_func 1: data available only
    EXPECT_EQ(line.level, 1);
    command(0xA8);                       // function 5 (AUX), sense on; needs no pen
    advance(CONVERSION);
    EXPECT_EQ(line.level, 0);
    EXPECT_EQ(rd(4), 175);
    EXPECT_EQ(line.level, 1);
}

TEST_F(Tsc2005, CalibrationTransformsPositionsAndRefusesZeroDivisors)
{
    touch(256, 64);
    uint16_t identity_x = rd(0);
    // |a0| > |a1|: X = x * a6 * width / 2048 / a0, here 400 x.
    PointerCalibration zero = {800, 480, {2, 0, 0, 0, 0, 0, 2048}};
    tsc2005_calibrate(s, &zero);         // a4 = 0 would divide every Y read
    EXPECT_EQ(rd(0), identity_x);
    PointerCalibration flat = {800, 480, {0, 0, 0, 5, 0, 0, 2048}};
    tsc2005_calibrate(s, &flat);         // a1 = 0 in the other branch
    EXPECT_EQ(rd(0), identity_x);

    PointerCalibration good = {800, 480, {2, 0, 0, 0, 1, 0, 2048}};
    tsc2005_calibrate(s, &good);
    EXPECT_EQ(rd(0), 400 * 256 >> 6);    // noise is 0 before the first Y read
    EXPECT_EQ(rd(1), (480 * 64 >> 6) ^ 1);
    EXPECT_EQ(rd(0), (400 * 256 >> 6) + 1);
}

TEST_F(Tsc2005, StateRoundTripAndCraftedLoads)
{
    command(0x88);                       // function 1
    touch(0x100, 0x200);
    EXPECT_EQ(rd(15), 2);
    std::vector<uint8_t> busy = save_of("tsc2005", s);
    ASSERT_EQ(busy.size(), 81u);
    EXPECT_NE(busy[13], 0xFF);           // the conversion timer is armed
    EXPECT_EQ(busy[23], 1);              // function

    advance(CONVERSION);
    std::vector<uint8_t> idle = save_of("tsc2005", s);
    EXPECT_EQ(idle[23], 0xFF);           // function -1 as one byte

    ASSERT_EQ(load_of("tsc2005", s, busy, 0), 0);
    EXPECT_EQ(rd(12) & 0x4000, 0);       // busy again from the armed timer
    advance(CONVERSION);
    EXPECT_EQ(rd(7) & 0xC000, 0xC000);

    ASSERT_EQ(load_of("tsc2005", s, idle, 0), 0);
    EXPECT_EQ(save_of("tsc2005", s), idle);
    EXPECT_EQ(rd(15), 0);                // -1 came back, not 255

    struct Crafted {
        size_t at;
        uint8_t value;
    };
    const Crafted bad[] = {
        {23, 16},   {23, 0xFE},          // function
        {24, 16},   {24, 0x80},          // nextfunction
        {29, 4},                         // pin_func
        {49 + 2 * 4 + 3, 0},             // tr[2]
        {49 + 6 * 4 + 3, 0},             // tr[6]
    };
    ASSERT_EQ(idle[49 + 2 * 4 + 3], 1);
    for (const Crafted &c : bad) {
        std::vector<uint8_t> b = idle;
        b[c.at] = c.value;
        EXPECT_EQ(load_of("tsc2005", s, b, 0), -EINVAL) << c.at;
    }
    EXPECT_EQ(load_of("tsc2005", s, idle, 1), -EINVAL);
    EXPECT_EQ(load_of("tsc2005", s, std::vector<uint8_t>(idle.begin(), idle.begin() + 40), 0), -EIO);
}

} // namespace
