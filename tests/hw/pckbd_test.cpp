// i8042 through ports 0x60/0x64: controller commands, the output port, the
// interrupt lines and the saved state.
#include <gtest/gtest.h>

#include <cerrno>

#include "runtime/input.h"
#include "tests/hw/isa_test_fixture.h"

namespace {

using Bytes = std::vector<int>;

// Doubles as the level last driven through set_a20 and the one a20_state reports back, so a test
// can plant a value before a command and see whether the controller replaced it.
int hook_a20 = 0;
int hook_calls = 0;
const KbcBoardHooks recording_hooks = {
    .set_a20 = [](int level) { hook_a20 = level; hook_calls++; },
    .a20_state = [] { return hook_a20; },
};

// kbc_fixture() hands out a reference to one controller, so queued bytes and line counts can
// outlast a test. SetUp therefore resets the devices, takes any pending reset request and drains
// the queues; TearDown removes the hooks again.
class PckbdTest : public ::testing::Test {
protected:
    KbcFixture &k = kbc_fixture();
    void SetUp() override
    {
        kbc_board_hooks_install(&recording_hooks);
        hook_a20 = 0;
        run_reset_handlers();
        take_reset_request();
        kbc_drain();
    }
    void TearDown() override
    {
        kbc_board_hooks_install(nullptr);
        take_reset_request();
    }
};

TEST_F(PckbdTest, SelfTestAnswers55UntilTheNextReset)
{
    EXPECT_EQ(port_read_byte(nullptr, 0x64), 0x18u);
    kbc_cmd(0xaa);
    // 0x1d is the idle 0x18 plus 0x01 (a byte waits) and 0x04 (self test passed). The reset below
    // must clear 0x04 again.
    EXPECT_EQ(port_read_byte(nullptr, 0x64), 0x1du);   // output full, system flag
    EXPECT_EQ(kbc_drain(), Bytes({0x55}));
    run_reset_handlers();
    EXPECT_EQ(port_read_byte(nullptr, 0x64) & 0x04, 0u);
}

TEST_F(PckbdTest, KeyboardResetIdentifyAndScancodesOnIrq1)
{
    kbc_data(0xff);
    EXPECT_EQ(kbc_drain(), Bytes({0xfa, 0xaa}));
    kbc_data(0xf2);
    EXPECT_EQ(kbc_drain(), Bytes({0xfa, 0xab, 0x83}));
    // The raise count is cumulative, so it is compared with a snapshot instead of a fixed number.
    int raises = k.kbd_line.raises;
    keyboard_send_scancode(0x1e);
    EXPECT_EQ(k.kbd_line.level, 1);
    EXPECT_EQ(k.kbd_line.raises, raises + 1);
    // 0x9e is 0x1e with the release bit 0x80. In set 2 that becomes the prefix 0xf0 followed by
    // the make code 0x1c.
    keyboard_send_scancode(0x9e);
    EXPECT_EQ(kbc_drain(), Bytes({0x1c, 0xf0, 0x1c}));   // set 2: make, break
    EXPECT_EQ(k.kbd_line.level, 0);

    kbc_cmd(0x60);
    kbc_data(0x43);   // translation on: codes pass unchanged
    kbc_data(0xf2);
    EXPECT_EQ(kbc_drain(), Bytes({0xfa, 0xab, 0x41}));
    keyboard_send_scancode(0x9e);
    EXPECT_EQ(kbc_drain(), Bytes({0x9e}));
    kbc_cmd(0x20);
    EXPECT_EQ(kbc_drain(), Bytes({0x43}));
}

TEST_F(PckbdTest, DisabledKeyboardKeepsLine1LowWithDataWaiting)
{
    kbc_cmd(0xad);
    keyboard_send_scancode(0x1e);
    EXPECT_EQ(port_read_byte(nullptr, 0x64) & 1, 1u);
    EXPECT_EQ(k.kbd_line.level, 0);
    // Enabling the keyboard must re-evaluate the line: the byte queued while it was disabled
    // raises IRQ1 now, with no new scancode.
    kbc_cmd(0xae);
    EXPECT_EQ(k.kbd_line.level, 1);
    kbc_drain();
}

TEST_F(PckbdTest, MouseDataWithoutInterruptEnableKeepsLine12Low)
{
    kbc_cmd(0x60);
    // Mode 0x01 enables the keyboard interrupt but not the mouse one, which is bit 0x02. Command
    // 0xd3 then queues its data byte as if the mouse had sent it.
    kbc_data(0x01);
    kbc_cmd(0xd3);
    kbc_data(0x5a);
    EXPECT_EQ(port_read_byte(nullptr, 0x64) & 0x21, 0x21u);
    EXPECT_EQ(k.mouse_line.level, 0);
    kbc_cmd(0xd0);   // the output port goes through the keyboard queue
    // The waiting mouse byte adds 0x30 to the output port value. That value is read before 0x5a
    // although it was queued later, so the keyboard queue is served first.
    EXPECT_EQ(kbc_drain(), Bytes({0x01 | 0x30, 0x5a}));
    kbc_cmd(0x60);
    kbc_data(0x03);
    kbc_cmd(0xd3);
    kbc_data(0x5b);
    EXPECT_EQ(k.mouse_line.level, 1);
    EXPECT_EQ(kbc_drain(), Bytes({0x5b}));
    EXPECT_EQ(k.mouse_line.level, 0);
}

// Bit 0 low requests a reset and bit 1 is the A20 level, so 0x02 does both: A20 on and a reset.
TEST_F(PckbdTest, OutputPortDrivesA20AndReset)
{
    struct Case {
        int value, a20, reset;
    } cases[] = {{0x01, 0, 0}, {0x00, 0, 1}, {0x03, 1, 0}, {0x02, 1, 1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value);
        // Starts from the opposite level, so a write that failed to reach the hook would show.
        hook_a20 = !c.a20;
        kbc_cmd(0xd1);
        kbc_data(c.value);
        EXPECT_EQ(hook_a20, c.a20);
        // Taking the request also clears it; otherwise the 0x00 case would leak its reset into the
        // 0x03 case.
        EXPECT_EQ(take_reset_request(), c.reset);
        kbc_cmd(0xd0);
        // Bit 0 reads back as 1 even after a value that had it low: writing 0x02 reads 0x03.
        EXPECT_EQ(kbc_drain(), Bytes({0x01 | c.a20 << 1}));
    }
    kbc_cmd(0xdd);
    EXPECT_EQ(hook_a20, 0);
    kbc_cmd(0xdf);
    EXPECT_EQ(hook_a20, 1);
    kbc_cmd(0xfe);
    EXPECT_EQ(take_reset_request(), 1);
}

TEST_F(PckbdTest, A20WithoutBoardHooksIsKeptByTheController)
{
    kbc_board_hooks_install(nullptr);
    kbc_cmd(0xdd);
    kbc_cmd(0xd0);
    EXPECT_EQ(kbc_drain(), Bytes({0x01}));
    kbc_cmd(0xdf);
    kbc_cmd(0xd0);
    EXPECT_EQ(kbc_drain(), Bytes({0x03}));
}

TEST_F(PckbdTest, UnsupportedCommandQueuesNothingAndEmptyReadsRepeat)
{
    testing::internal::CaptureStderr();
    kbc_cmd(0xa1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "vexa: unsupported keyboard cmd=0xa1\n");
    EXPECT_EQ(port_read_byte(nullptr, 0x64) & 1, 0u);
    kbc_cmd(0xab);
    EXPECT_EQ(kbc_drain(), Bytes({0x00}));
    kbc_data(0xee);
    EXPECT_EQ(kbc_drain(), Bytes({0xee}));
    // The queue is empty here, so port 0x60 keeps returning the last byte taken from it.
    EXPECT_EQ(port_read_byte(nullptr, 0x60), 0xeeu);
    EXPECT_EQ(port_read_byte(nullptr, 0x60), 0xeeu);
}

TEST_F(PckbdTest, StateRoundTripAndBadPendingBits)
{
    kbc_cmd(0x60);
    kbc_data(0x41);
    std::vector<uint8_t> saved = save_section("pckbd", 0);
    ASSERT_EQ(saved.size(), 4u);
    EXPECT_EQ(saved[2], 0x41);
    // Changes the mode after saving, so the 0x41 read back below can come only from the load.
    kbc_cmd(0x60);
    kbc_data(0x03);
    ASSERT_EQ(load_section("pckbd", 0, saved, 3), 0);
    kbc_cmd(0x20);
    EXPECT_EQ(kbc_drain(), Bytes({0x41}));
    EXPECT_EQ(load_section("pckbd", 0, saved, 2), -EINVAL);
    std::vector<uint8_t> bad = saved;
    // Just the last byte differs from an image that version 3 accepted, so the refusal is due to
    // that byte.
    bad[3] = 0x84;
    EXPECT_EQ(load_section("pckbd", 0, bad, 3), -EINVAL);
}

} // namespace
