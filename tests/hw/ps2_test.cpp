// PS/2 keyboard and mouse command sets, packets and queues, driven through
// the keyboard controller's ports and the host input routing.
#include <gtest/gtest.h>

#include <cerrno>

#include "runtime/input.h"
#include "tests/hw/isa_test_fixture.h"

namespace {

using Bytes = std::vector<int>;

// The devices are shared between tests, so SetUp resets them and empties the queues. Mouse
// reporting is off after that reset, which is why tests that expect packets call
// enable_reporting() first.
class Ps2Test : public ::testing::Test {
protected:
    KbcFixture &k = kbc_fixture();
    void SetUp() override
    {
        run_reset_handlers();
        take_reset_request();
        kbc_drain();
    }
    // Sends every byte before draining, so the result holds all acknowledges and data in order,
    // together with anything that was already queued.
    Bytes mouse(std::initializer_list<int> bytes)
    {
        for (int b : bytes)
            kbc_mouse(b);
        return kbc_drain();
    }
    // ASSERT_EQ needs a function returning void, and a failure leaves only this helper; the
    // calling test carries on.
    void enable_reporting() { ASSERT_EQ(mouse({0xf4}), Bytes({0xfa})); }
};

TEST_F(Ps2Test, ScancodeSetSelectionAndReport)
{
    kbc_data(0xff);
    kbc_drain();
    kbc_data(0xf0);
    // Argument 0x00 asks for the current set. The report takes the place of a second acknowledge,
    // hence one 0xfa and not two.
    kbc_data(0x00);
    EXPECT_EQ(kbc_drain(), Bytes({0xfa, 0x02}));   // set 2's 0x41 through the table
    kbc_data(0xf0);
    kbc_data(0x03);
    kbc_data(0xf0);
    kbc_data(0x00);
    // Three acknowledges cover 0xf0, 0x03 and the second 0xf0. The last byte is the report, where
    // set 3 shows as 0x3f.
    EXPECT_EQ(kbc_drain(), Bytes({0xfa, 0xfa, 0xfa, 0x3f}));
    kbc_data(0xf0);
    kbc_data(0x04);   // out of range: acknowledged, set kept
    kbc_data(0xf0);
    kbc_data(0x00);
    EXPECT_EQ(kbc_drain(), Bytes({0xfa, 0xfa, 0xfa, 0x3f}));
    keyboard_send_scancode(0x9e);   // set 3 passes codes unconverted
    EXPECT_EQ(kbc_drain(), Bytes({0x9e}));
}

TEST_F(Ps2Test, KeyboardCommandReplies)
{
    struct Case {
        std::vector<int> sent;
        Bytes replies;
    } cases[] = {
        {{0x05}, {0xfe}},       {{0xee}, {0xee}},       {{0xed, 0x07}, {0xfa, 0xfa}},
        {{0xf3, 0x20}, {0xfa, 0xfa}}, {{0xf4}, {0xfa}}, {{0x00}, {0xfa}},
    };
    // Cases run back to back without a reset, so each must consume its own parameter; a command
    // left waiting would swallow the first byte of the next case.
    for (const Case &c : cases) {
        for (int b : c.sent)
            kbc_data(b);
        EXPECT_EQ(kbc_drain(), c.replies) << c.sent[0];
    }
}

TEST_F(Ps2Test, MouseResetIdentifyAndWheelDetection)
{
    EXPECT_EQ(mouse({0xff}), Bytes({0xfa, 0xaa, 0x00}));
    EXPECT_EQ(mouse({0xe9}), Bytes({0xfa, 0x00, 0x02, 100}));
    // Setting the sample rates 200, 100, 80 in a row turns on the wheel, and the identity becomes
    // 3. The sequence 200, 200, 80 further down gives 4, which adds two buttons.
    EXPECT_EQ(mouse({0xf3, 200, 0xf3, 100, 0xf3, 80, 0xf2}), Bytes({0xfa, 0xfa, 0xfa, 0xfa, 0xfa, 0xfa, 0xfa, 0x03}));
    enable_reporting();
    mouse_send_event(5, 3, -1, 1);
    // 0x29 is the fixed bit 0x08, the left button 0x01 and the y sign 0x20. Moving down by 3 is
    // sent as -3, 0xfd, and wheel -1 as 0xff.
    EXPECT_EQ(kbc_drain(), Bytes({0x29, 0x05, 0xfd, 0xff}));   // y up, four bytes
    EXPECT_EQ(mouse({0xf3, 200, 0xf3, 200, 0xf3, 80, 0xf2}), Bytes({0xfa, 0xfa, 0xfa, 0xfa, 0xfa, 0xfa, 0xfa, 0x04}));
    mouse_send_event(0, 0, 9, 0x18);   // wheel clamped to 7, buttons 4 and 5
    // The wheel travel of 9 goes out as 7 and then 2, in the low half of the fourth byte. Buttons
    // 0x18 appear there as 0x30, giving 0x37 and 0x32.
    EXPECT_EQ(kbc_drain(), Bytes({0x08, 0x00, 0x00, 0x37, 0x08, 0x00, 0x00, 0x32}));
    EXPECT_EQ(mouse({0xff}), Bytes({0xfa, 0xaa, 0x00}));
}

TEST_F(Ps2Test, LargeMotionIsSplitIntoClampedPackets)
{
    enable_reporting();
    int raises = k.mouse_line.raises;
    mouse_send_event(300, 0, 0, 0);
    EXPECT_GT(k.mouse_line.raises, raises);
    // 300 is sent as 127 + 127 + 46, so no motion is lost to the clamp. The negative move below
    // sets the x sign bit, 0x18, with 0xfe for -2.
    EXPECT_EQ(kbc_drain(), Bytes({0x08, 127, 0, 0x08, 127, 0, 0x08, 46, 0}));
    mouse_send_event(-2, 0, 0, 0);
    EXPECT_EQ(kbc_drain(), Bytes({0x18, 0xfe, 0}));
}

// A click without motion: one packet for the press, one for the release.
TEST_F(Ps2Test, ButtonChangeAloneSendsAPacket)
{
    enable_reporting();
    mouse_send_event(0, 0, 0, 1);
    EXPECT_EQ(kbc_drain(), Bytes({0x09, 0, 0}));
    mouse_send_event(0, 0, 0, 0);
    EXPECT_EQ(kbc_drain(), Bytes({0x08, 0, 0}));
    // Same buttons and no motion: nothing changed, so no packet is sent.
    mouse_send_event(0, 0, 0, 0);
    EXPECT_EQ(kbc_drain(), Bytes());
}

TEST_F(Ps2Test, MotionWithReportingOffIsLost)
{
    mouse_send_event(10, 0, 0, 0);
    enable_reporting();
    // An event without motion would flush any distance still held, so the empty queue shows that
    // the earlier 10 was discarded and not merely delayed.
    mouse_send_event(0, 0, 0, 0);
    EXPECT_EQ(kbc_drain(), Bytes());
}

TEST_F(Ps2Test, RemoteModeKeepsMotionForReadData)
{
    enable_reporting();
    EXPECT_EQ(mouse({0xf0}), Bytes({0xfa}));
    // In remote mode motion accumulates without being sent. Read data, 0xeb, then returns it as a
    // packet right after the acknowledge.
    mouse_send_event(4, 0, 0, 0);
    EXPECT_EQ(kbc_drain(), Bytes());
    EXPECT_EQ(mouse({0xeb}), Bytes({0xfa, 0x08, 4, 0}));
    EXPECT_EQ(mouse({0xea}), Bytes({0xfa}));
}

TEST_F(Ps2Test, WrapModeEchoesAllButResetAndLeave)
{
    EXPECT_EQ(mouse({0xee}), Bytes({0xfa}));
    // 0xf4 and 0xe9 are commands elsewhere, but here they come back as plain bytes and are not
    // carried out.
    EXPECT_EQ(mouse({0x12, 0xf4, 0xe9}), Bytes({0x12, 0xf4, 0xe9}));
    EXPECT_EQ(mouse({0xff}), Bytes({0xfa, 0xaa, 0x00}));
    EXPECT_EQ(mouse({0x34}), Bytes({0x34}));   // still wrapping
    EXPECT_EQ(mouse({0xec}), Bytes({0xfa}));
    EXPECT_EQ(mouse({0xf2}), Bytes({0xfa, 0x00}));
}

TEST_F(Ps2Test, BackloggedQueueHoldsMotionUntilItDrains)
{
    enable_reporting();
    for (int i = 0; i < 240; i++) {
        kbc_cmd(0xd3);
        kbc_data(0x77);
    }
    // A three-byte packet would still fit beside the 240 bytes in the 256-byte queue, yet it is
    // held back. The 3 stays in the motion total and goes out with the next event as 3 + 1 = 4.
    mouse_send_event(3, 0, 0, 0);
    Bytes drained = kbc_drain();
    ASSERT_EQ(drained.size(), 240u);
    mouse_send_event(1, 0, 0, 0);
    EXPECT_EQ(kbc_drain(), Bytes({0x08, 4, 0}));
}

TEST_F(Ps2Test, FullQueueDropsAndEmptyQueueRepeatsItsLastSlot)
{
    for (int i = 0; i < 300; i++) {
        kbc_cmd(0xd2);
        kbc_data(i & 0xff);
    }
    Bytes got = kbc_drain();
    // Bytes 0 to 255 are kept and the 44 that follow are dropped: a full queue refuses new data
    // and does not overwrite old data.
    ASSERT_EQ(got.size(), 256u);
    EXPECT_EQ(got[255], 255);
    EXPECT_EQ(port_read_byte(nullptr, 0x60), 255u);   // data[255] after the wrap
}

TEST_F(Ps2Test, StateLoadsRefuseIndicesOutsideTheQueue)
{
    kbc_cmd(0xd2);
    kbc_data(0x42);
    std::vector<uint8_t> kbd = save_section("ps2kbd", 0);
    ASSERT_EQ(kbd.size(), 16u + 256 + 12);
    // Empties the live queue, so the 0x42 seen after the version 2 load must come from the saved
    // image.
    kbc_drain();
    struct Case {
        size_t at;
        uint32_t value;
    } bad[] = {{4, 256}, {4, 0xffffffff}, {8, 300}, {12, 257}, {12, 0xfffffff0}};
    for (const Case &c : bad) {
        std::vector<uint8_t> b = kbd;
        // Each case damages a fresh copy, so just one field is wrong at a time.
        put_be32_at(b, c.at, c.value);
        EXPECT_EQ(load_section("ps2kbd", 0, b, 3), -EINVAL) << c.at << " " << c.value;
    }
    EXPECT_EQ(load_section("ps2kbd", 0, kbd, 4), -EINVAL);
    // Version 2 has no scancode set and comes back in set 2.
    std::vector<uint8_t> v2(kbd.begin(), kbd.end() - 4);
    ASSERT_EQ(load_section("ps2kbd", 0, v2, 2), 0);
    kbc_cmd(0xd2);   // the controller's own pending bits were not restored
    kbc_data(0x43);
    EXPECT_EQ(kbc_drain(), Bytes({0x42, 0x43}));
    kbc_data(0xf0);
    kbc_data(0x00);
    EXPECT_EQ(kbc_drain(), Bytes({0xfa, 0x02}));

    std::vector<uint8_t> m = save_section("ps2mouse", 0);
    ASSERT_EQ(m.size(), 16u + 256 + 6 + 12 + 1);
    EXPECT_EQ(load_section("ps2mouse", 0, m, 2), 0);
    // The mouse image begins with the same 16-byte header and 256-byte queue, so offset 8 is again
    // an index into the queue.
    put_be32_at(m, 8, 0x1000);
    EXPECT_EQ(load_section("ps2mouse", 0, m, 2), -EINVAL);
    EXPECT_EQ(load_section("ps2mouse", 0, m, 3), -EINVAL);
}

} // namespace
