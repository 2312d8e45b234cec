// Watchdogs: the IB700 ports and the i6300ESB's configuration, unlock
// sequence and two-stage timer on the virtual clock, and the actions.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "hw/pc/watchdog_select.h"
#include "monitor/monitor_print.h"
#include "tests/hw/hw_fixture.h"
#include "tests/hw/isa_test_fixture.h"

namespace {

// The virtual clock counts in nanoseconds.
constexpr int64_t SECOND = 1000000000;

// Finds a model by name, or gives null. Registering on every call is harmless:
// ModelsAreListedNewestFirst still finds exactly two entries.
WatchdogModel *model(const char *name)
{
    watchdog_models_register();
    for (WatchdogModel *m = watchdog_models; m; m = m->next)
        if (!strcmp(m->name, name))
            return m;
    return nullptr;
}

class WatchdogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        frozen_clock_setup();
        board();
        // The board is set up once per process, since its ports stay registered from one test to
        // the next.
        static bool ib700_made;
        if (!ib700_made) {
            model("ib700")->board_init(nullptr);
            ib700_made = true;
        }
        // A write here disarms the timer, so a countdown from an earlier test cannot fire in this
        // one. The requests are taken afterwards to drop any that are pending, as taking one also
        // clears it.
        port_write_byte(nullptr, 0x441, 0);
        take_reset_request();
        take_powerdown_request();
    }
    void TearDown() override
    {
        port_write_byte(nullptr, 0x441, 0);
        // The action is global and ActionsOnExpiry changes it; other tests count on a reset.
        watchdog_action_code = WATCHDOG_RESET;
        take_reset_request();
        vm_run_flag = 0;
    }
};

TEST_F(WatchdogTest, ModelsAreListedNewestFirst)
{
    // This call also fills the list, so it has to come before the list is read.
    ASSERT_NE(model("ib700"), nullptr);
    EXPECT_STREQ(watchdog_models->name, "i6300esb");
    EXPECT_STREQ(watchdog_models->next->name, "ib700");
    EXPECT_EQ(watchdog_models->next->next, nullptr);
}

TEST_F(WatchdogTest, Ib700TimeoutsAndDisarm)
{
    // The value written picks the timeout as 30 - 2 x value seconds: 0x0f gives 0, 0x0e gives 2
    // and 0x00 gives 30.
    port_write_byte(nullptr, 0x443, 0x0f);   // 0 seconds: the next expiry check
    advance_ns(0);
    EXPECT_EQ(take_reset_request(), 1);
    advance_ns(60 * SECOND);
    EXPECT_EQ(take_reset_request(), 0);   // one shot

    port_write_byte(nullptr, 0x444, 0x00);   // 30 seconds
    // One nanosecond short of the deadline, then exactly on it, which pins the expiry to the exact
    // tick.
    advance_ns(30 * SECOND - 1);
    EXPECT_EQ(take_reset_request(), 0);
    advance_ns(1);
    EXPECT_EQ(take_reset_request(), 1);

    port_write_byte(nullptr, 0x443, 0x0e);   // 2 seconds, restarted by a second write
    advance_ns(SECOND);
    port_write_byte(nullptr, 0x443, 0x0e);
    // Now 2.5 s after the first write but only 1.5 s after the second, so a reset here would mean
    // the rewrite did not restart the countdown.
    advance_ns(SECOND + SECOND / 2);
    EXPECT_EQ(take_reset_request(), 0);
    port_write_byte(nullptr, 0x442, 0);
    advance_ns(10 * SECOND);
    EXPECT_EQ(take_reset_request(), 0);
}

TEST_F(WatchdogTest, ActionsOnExpiry)
{
    struct Case {
        const char *word;
        int reset, powerdown, still_running;
        const char *message;
    } cases[] = {
        {"reset", 1, 0, 1, ""},
        {"SHUTDOWN", 0, 1, 1, ""},
        {"pause", 0, 0, 0, ""},
        {"debug", 0, 0, 1, "watchdog: timer fired\n"},
        {"none", 0, 0, 1, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.word);
        // The upper-case word in the table shows that the names are matched without regard to
        // case.
        ASSERT_EQ(watchdog_action_select(c.word), 0);
        // Set for each case, because the pause action clears it.
        vm_run_flag = 1;
        testing::internal::CaptureStderr();
        port_write_byte(nullptr, 0x443, 0x0f);
        advance_ns(0);
        // A further second would show a second firing, for instance as a repeated debug message.
        advance_ns(SECOND);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
        EXPECT_EQ(take_reset_request(), c.reset);
        EXPECT_EQ(take_powerdown_request(), c.powerdown);
        EXPECT_EQ(vm_run_flag, c.still_running);
    }
    EXPECT_EQ(watchdog_action_select("explode"), -1);
    TextSink out;
    monitor_cmd_watchdog_action(out.mon(), "explode");
    EXPECT_EQ(out.text, "Unknown watchdog action 'explode'\n");
    monitor_cmd_watchdog_action(out.mon(), "poweroff");
    EXPECT_EQ(watchdog_action_code, WATCHDOG_POWEROFF);
    // This action ends the process, so the macro runs it in a child and checks for exit code 0.
    EXPECT_EXIT(watchdog_fire(), ::testing::ExitedWithCode(0), "");
}

TEST_F(WatchdogTest, Ib700StateKeepsTheCountdown)
{
    port_write_byte(nullptr, 0x443, 0x00);
    std::vector<uint8_t> saved = save_section("ib700_wdt", 0);
    ASSERT_EQ(saved.size(), 8u);
    // Disarmed, so that only the loaded state can start the countdown again.
    port_write_byte(nullptr, 0x441, 0);
    ASSERT_EQ(load_section("ib700_wdt", 0, saved, 0), 0);
    advance_ns(30 * SECOND);
    EXPECT_EQ(take_reset_request(), 1);
    // The same bytes under version 1 are refused; version 0 was accepted above.
    EXPECT_EQ(load_section("ib700_wdt", 0, saved, 1), -EINVAL);
}

// ---- i6300ESB -----------------------------------------------------------------------

constexpr uint32_t ESB_BAR = 0xfebf0000;
// 0xfffff x 2^15 ticks of 33 MHz, in ns: about 1041 s.
constexpr int64_t DEFAULT_STAGE = 1041203200000LL;

// Adds one PCI watchdog per test, with its registers mapped at an address of its own. Devices made
// by earlier tests stay alive, so neither slot nor address may be assumed.
class EsbTest : public WatchdogTest {
protected:
    int devfn = -1;
    uint32_t bar = 0;
    void SetUp() override
    {
        WatchdogTest::SetUp();
        // Each test gets a fresh function: a lock lasts until the program ends.
        bool seen[256];
        // board_init does not say which slot it used, so the occupied slots are noted first and
        // the new one is found by comparison.
        for (int i = 0; i < 256; i++)
            seen[i] = board().bus->devices[i] != nullptr;
        model("i6300esb")->board_init(board().bus);
        for (int i = 0; i < 256; i++)
            if (!seen[i] && board().bus->devices[i])
                devfn = i;
        ASSERT_GE(devfn, 0);
        static int instances;
        // Steps of 16 bytes keep the registers apart from those of earlier devices, which are
        // still mapped.
        bar = ESB_BAR + 0x10 * (uint32_t)instances++;
        cfg_write(devfn, 0x10, bar, 4);
        // Bit 1 of the PCI command register turns on memory decoding; without it the registers
        // would not answer at the address just set.
        cfg_write(devfn, 0x04, 0x02, 2);
    }
    void TearDown() override
    {
        // The function lives on (its timer may be armed and locked) but gives
        // its slot back, so tests that place functions at fixed slots find them free.
        board().bus->devices[devfn] = nullptr;
        WatchdogTest::TearDown();
    }
    // The two values must arrive in this order as 16-bit writes. They open the way for one
    // register write only, so callers repeat the sequence before each.
    void unlock()
    {
        phys_store_u16(bar + 0x0c, 0x80);
        phys_store_u16(bar + 0x0c, 0x86);
    }
};

TEST_F(EsbTest, IdentityAndDefaultStageLastsAbout1041Seconds)
{
    EXPECT_EQ(cfg_read(devfn, 0x00, 4), 0x25ab8086u);
    EXPECT_EQ(cfg_read(devfn, 0x0a, 2), 0x0880u);
    EXPECT_EQ(cfg_read(devfn, 0x60, 2), 0x00u);
    // Bit 1 enables the timer, which starts the first stage with the default preload.
    cfg_write(devfn, 0x68, 0x02, 1);
    EXPECT_EQ(cfg_read(devfn, 0x68, 1), 0x02u);
    testing::internal::CaptureStderr();
    advance_ns(DEFAULT_STAGE - 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    testing::internal::CaptureStderr();
    // The end of stage 1 only prints a message; the reset waits for the end of stage 2, one more
    // full stage later.
    advance_ns(1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "i6300esb_timer_expired: I would send APIC 1 INT 10 here if I knew how (XXX)\n");
    advance_ns(DEFAULT_STAGE - 1);
    EXPECT_EQ(take_reset_request(), 0);
    advance_ns(1);
    EXPECT_EQ(take_reset_request(), 1);
    EXPECT_EQ(phys_load_u16(bar + 0x0c), 0x1200u);   // the watchdog caused the reset
    unlock();
    // Writing the 0x200 bit back clears the record of the reset, and needs the unlock like the
    // other register writes.
    phys_store_u16(bar + 0x0c, 0x200);
    EXPECT_EQ(phys_load_u16(bar + 0x0c), 0u);
    advance_ns(4 * DEFAULT_STAGE);
    EXPECT_EQ(take_reset_request(), 0);   // not free-running: stopped after firing
}

TEST_F(EsbTest, ReloadNeedsTheUnlockSequence)
{
    // 33000 x 32 = 1056000 ticks, which at 33 MHz is 32 ms per stage.
    cfg_write(devfn, 0x60, 0x04, 2);          // 1 MHz scale, interrupt type 0
    unlock();
    phys_store_u32(bar + 0x00, 33000);        // 33000 x 2^5 ticks: 32 ms
    unlock();
    phys_store_u32(bar + 0x04, 33000);
    const int64_t stage = 32 * 1000000;
    testing::internal::CaptureStderr();
    cfg_write(devfn, 0x68, 0x06, 1);          // enabled, free run
    advance_ns(stage / 2);
    phys_store_u16(bar + 0x0c, 0x100);        // no unlock: ignored
    // Had the locked-out reload been accepted, stage 1 would still have half its time to run and
    // nothing would have been printed.
    advance_ns(stage / 2);
    std::string first = testing::internal::GetCapturedStderr();
    EXPECT_NE(first, "");                     // stage 1 ended on time
    advance_ns(stage / 2);
    unlock();
    phys_store_u16(bar + 0x0c, 0x100);        // restarts stage 1
    // Stage 2 was already half over at the reload. Without a restart it would have fired in the
    // middle of this step, so the missing reset proves that stage 1 began again.
    advance_ns(stage - 1);
    EXPECT_EQ(take_reset_request(), 0);
    testing::internal::CaptureStderr();
    advance_ns(1);
    advance_ns(stage);                        // stage 2 fires, free run starts over
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(take_reset_request(), 1);
    phys_store_u8(bar + 0x0c, 0x80);          // byte writes never use an unlock
    phys_store_u8(bar + 0x0c, 0x86);
    phys_store_u16(bar + 0x0c, 0x100);
    testing::internal::CaptureStderr();
    // Stops the free-running timer, which would otherwise go on firing in later tests as the
    // device stays alive.
    cfg_write(devfn, 0x68, 0x00, 1);
    testing::internal::GetCapturedStderr();
}

TEST_F(EsbTest, LockFreezesTheControlRegister)
{
    // Bit 0 is the lock and bit 1 the enable, so the timer is now on for good and the next write
    // has no effect.
    cfg_write(devfn, 0x68, 0x03, 1);
    cfg_write(devfn, 0x68, 0x00, 1);
    EXPECT_EQ(cfg_read(devfn, 0x68, 1), 0x03u);
    // The lock covers only the register at 0x68; this one still takes writes.
    cfg_write(devfn, 0x60, 0x20, 2);   // reboot off: the second stage only starts over
    testing::internal::CaptureStderr();
    advance_ns(3 * DEFAULT_STAGE);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(take_reset_request(), 0);
}

TEST_F(EsbTest, StateRoundTripAndRefusedLoads)
{
    cfg_write(devfn, 0x60, 0x04, 2);
    unlock();
    phys_store_u32(bar + 0x00, 0x12345);
    cfg_write(devfn, 0x68, 0x02, 1);
    int instance = -1;
    for (StateSection *se = state_sections_first(); se; se = se->next)
        if (!strcmp(se->idstr, "i6300esb_wdt"))
            instance = se->instance_id;   // the newest one is this test's
    std::vector<uint8_t> saved = save_section("i6300esb_wdt", instance);
    // The device's own fields are the last 52 bytes: six words, one 8-byte value and five more
    // words. Counting from the end avoids relying on the length of the PCI state in front.
    size_t regs = saved.size() - (6 * 4 + 8 + 5 * 4);
    // Offset 32 is 6 x 4 + 8, the first of the five closing words.
    put_be32_at(saved, regs + 32, 0x54321);   // timer 1 preload in the stream
    // Disabled before the load, so that 0x02 read back can only come from the stream.
    cfg_write(devfn, 0x68, 0x00, 1);
    ASSERT_EQ(load_section("i6300esb_wdt", instance, saved, 1360), 0);
    EXPECT_EQ(cfg_read(devfn, 0x60, 2), 0x04u);
    EXPECT_EQ(cfg_read(devfn, 0x68, 1), 0x02u);
    EXPECT_EQ(load_section("i6300esb_wdt", instance, saved, 1), -EINVAL);
    std::vector<uint8_t> bad = saved;
    // Third of the closing words. The load must refuse a stage number that the timer does not
    // have.
    put_be32_at(bad, regs + 40, 7);   // stage 7
    EXPECT_EQ(load_section("i6300esb_wdt", instance, bad, 1360), -EINVAL);
    cfg_write(devfn, 0x68, 0x00, 1);
}

TEST_F(EsbTest, NoPciBusNoDevice)
{
    testing::internal::CaptureStderr();
    // Without a bus the model prints a message and returns, and must not touch the null pointer.
    model("i6300esb")->board_init(nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "wdt_i6300esb: no PCI bus in this machine\n");
    cfg_write(devfn, 0x68, 0x00, 1);
}

} // namespace
