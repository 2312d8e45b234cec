// The periodic timer on the virtual clock (rates, fractions, modes, count
// reads and state) and the gamepad as the keyboard sink.
#include "tests/other_boards/boards_fixture.h"

#include <string>

#include "hw/other_boards/gamepad.h"
#include "hw/bus/ptimer.h"
#include "runtime/input.h"

namespace {

// Checks a periodic timer on the virtual clock and a gamepad fed raw scancodes, both against exact
// counts. Timer expiry schedules a bottom half that increments runs, so tests move the clock with
// run_until or advance before they read it. The gamepad tests send bytes through
// keyboard_send_scancode and watch recorded lines, where level is the last value driven and calls
// shows how often. Both devices are also saved and reloaded to show that they carry on from the
// saved point.
class PeriodicTimerTest : public ::testing::Test {
protected:
    int runs = 0;
    BottomHalf *bh = nullptr;
    PeriodicTimer *t = nullptr;

    void SetUp() override
    {
        boards_setup();
        bh = bottom_half_new([](void *o) { (*(int *)o)++; }, &runs);
        t = periodic_timer_new(bh);
    }
    void TearDown() override
    {
        // Stop first so that no expiry can schedule the bottom half again, then run what is
        // pending, and only then delete it.
        periodic_timer_stop(t);
        bottom_halves_run();
        bottom_half_delete(bh);
    }
};

TEST_F(PeriodicTimerTest, OneMegahertzWithLimit1000)
{
    periodic_timer_set_freq(t, 1000000);
    EXPECT_EQ(t->period, 1000);
    EXPECT_EQ(t->period_frac, 0u);
    periodic_timer_set_limit(t, 1000, 1);
    periodic_timer_run(t, 0);
    int64_t start = vnow();
    run_until(start + 100000000);
    EXPECT_EQ(runs, 100);
    run_until(start + 100500000);
    // Half a millisecond into the 101st cycle: 1000 - 500000 / 1000 = 500 counts left.
    EXPECT_EQ(periodic_timer_get_count(t), 500u);
    EXPECT_EQ(runs, 100);

    periodic_timer_stop(t);               // the count holds while stopped
    run_until(start + 200000000);
    EXPECT_EQ(periodic_timer_get_count(t), 500u);
    EXPECT_EQ(runs, 100);
    periodic_timer_run(t, 0);             // and goes on from it
    run_until(start + 200499999);
    EXPECT_EQ(runs, 100);
    run_until(start + 200500000);
    EXPECT_EQ(runs, 101);
    periodic_timer_set_count(t, 10);      // restarts from now
    // 10 counts of 1000 ns. The expiry reloads from the limit, not from the 10, so the count then
    // reads 1000.
    run_until(vnow() + 10000);
    EXPECT_EQ(runs, 102);
    EXPECT_EQ(periodic_timer_get_count(t), 1000u);
}

TEST_F(PeriodicTimerTest, FractionalPeriodOfThreeHertz)
{
    periodic_timer_set_freq(t, 3);
    EXPECT_EQ(t->period, 333333333);
    EXPECT_EQ(t->period_frac, 0x55555555u);
    periodic_timer_set_count(t, 3);
    periodic_timer_run(t, 1);
    int64_t start = vnow();
    // 3 x 333333333 = 999999999; the fractions add up to 0xFFFFFFFF, one unit short of carrying
    // another nanosecond.
    EXPECT_EQ(t->next_event - start, 999999999);
    // 999999999 ns is a hair less than three periods of 333333333.33 ns.
    EXPECT_EQ(periodic_timer_get_count(t), 2u);
    // 333333332 ns remain, just under one period, so the count rounds down to 0 before the expiry.
    run_until(start + 666666667);
    EXPECT_EQ(periodic_timer_get_count(t), 0u);
    run_until(start + 999999998);
    EXPECT_EQ(runs, 0);
    run_until(start + 999999999);
    EXPECT_EQ(runs, 1);

    // Periods long enough for the fraction to reach across many counts.
    periodic_timer_set_limit(t, 3000000000ull, 1);
    periodic_timer_run(t, 1);
    // Here the fraction carries: 3000000000 x 0x55555555 / 2^32 is about 999999999.77, rounded
    // down to 1000000000 - 1 ns.
    EXPECT_EQ(t->next_event - vnow(), 999999999000000000ll + 1000000000ll - 1);
}

TEST_F(PeriodicTimerTest, OneShotAndRestartFromZero)
{
    periodic_timer_set_period(t, 100);
    periodic_timer_set_limit(t, 5, 1);
    periodic_timer_run(t, 1);
    // 2 marks a one-shot run and 1 a periodic one; the one-shot's expiry sets it back to 0.
    EXPECT_EQ(t->enabled, 2);
    advance(500);
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(t->enabled, 0);
    advance(10000);
    EXPECT_EQ(periodic_timer_get_count(t), 0u);
    EXPECT_EQ(runs, 1);

    periodic_timer_run(t, 1);             // from 0: expires at once, then counts from the limit
    // The clock does not move here, so the bottom half of the immediate expiry has to be run by
    // hand.
    bottom_halves_run();
    EXPECT_EQ(runs, 2);
    EXPECT_EQ(periodic_timer_get_count(t), 5u);
    advance(500);
    EXPECT_EQ(runs, 3);
}

TEST_F(PeriodicTimerTest, ZeroPeriodsStopWithTheirMessage)
{
    testing::internal::CaptureStderr();
    periodic_timer_set_limit(t, 10, 1);
    periodic_timer_run(t, 0);
    EXPECT_EQ(t->enabled, 0);
    periodic_timer_set_period(t, 1000);
    periodic_timer_run(t, 0);
    EXPECT_EQ(t->enabled, 1);
    // The timer is running at this point, and the change alone stops it.
    periodic_timer_set_freq(t, 0);        // no division by zero: period 0
    EXPECT_EQ(t->period, 0);
    EXPECT_EQ(t->enabled, 0);
    periodic_timer_set_period(t, 1000);
    periodic_timer_set_limit(t, 0, 1);
    periodic_timer_run(t, 0);             // limit 0 as well
    EXPECT_EQ(t->enabled, 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Timer with period zero, disabling\n"
              "Timer with period zero, disabling\n"
              "Timer with period zero, disabling\n");
}

TEST_F(PeriodicTimerTest, StateRoundTrip)
{
    periodic_timer_set_freq(t, 3);
    periodic_timer_set_limit(t, 7, 1);
    periodic_timer_run(t, 0);
    StateStream *f = stream_open_memory();
    periodic_timer_save(f, t);
    stream_flush(f);
    int len;
    stream_memory_data(f, &len);
    EXPECT_EQ(len, 1 + 8 + 8 + 4 + 8 + 8 + 8 + 8);

    PeriodicTimer *u = periodic_timer_new(nullptr);
    periodic_timer_load(f, u);
    EXPECT_FALSE(stream_has_error(f));
    stream_close(f);
    EXPECT_EQ(u->enabled, 1);
    EXPECT_EQ(u->limit, 7u);
    EXPECT_EQ(u->delta, 7u);
    EXPECT_EQ(u->period_frac, 0x55555555u);
    EXPECT_EQ(u->period, 333333333);
    EXPECT_EQ(u->last_event, t->last_event);
    EXPECT_EQ(u->next_event, t->next_event);
    EXPECT_TRUE(vexa_timer_armed(u->timer));
    EXPECT_EQ(u->timer->expire_time, t->next_event);
    EXPECT_EQ(periodic_timer_get_count(u), periodic_timer_get_count(t));
    // TearDown stops only t, so this second armed timer has to be stopped here.
    periodic_timer_stop(u);
}

class Gamepad : public ::testing::Test {
protected:
    RecordedLine &up = *new RecordedLine, &a1 = *new RecordedLine, &a2 = *new RecordedLine;
    GamepadState *pad = nullptr;
    void SetUp() override
    {
        boards_setup();
        IrqLine *lines[] = {up.line, a1.line, a2.line};
        // Bit 7 of a key code marks the 0xE0 prefix: 0x48 | 0x80 = 0xC8. In the bytes sent by the
        // tests bit 7 means release instead, so a bare 0xC8 releases key 0x48.
        const int keys[] = {0xC8, 0x1E, 0x1E};   // extended cursor up; A twice
        pad = gamepad_create(3, lines, keys);
    }
    static void keys(std::vector<int> bytes)
    {
        for (int b : bytes)
            keyboard_send_scancode(b);
    }
};

TEST_F(Gamepad, KeysDriveTheirButtons)
{
    keys({0x48, 0xC8});                   // keypad 8 without the prefix: not the button
    EXPECT_EQ(up.calls, 0);
    keys({0xE0, 0x48});
    EXPECT_EQ(up.level, 1);
    keys({0xE0, 0x48, 0xE0, 0x48});       // typematic repeats
    EXPECT_EQ(up.calls, 1);
    keys({0xE0, 0xC8});
    EXPECT_EQ(up.level, 0);
    EXPECT_EQ(up.calls, 2);

    keys({0x1E, 0x1E, 0x1E});
    EXPECT_EQ(a1.level, 1);
    EXPECT_EQ(a2.level, 1);
    EXPECT_EQ(a1.calls, 1);
    EXPECT_EQ(a2.calls, 1);
    // 0x9E is the release of 0x1E, but the prefix makes it key 0x9E, which no button has.
    keys({0xE0, 0x9E});                   // the extended key with the same code is another key
    EXPECT_EQ(a1.level, 1);
    keys({0x9E});
    EXPECT_EQ(a1.level, 0);
    EXPECT_EQ(a2.level, 0);
}

TEST_F(Gamepad, StateRestoresWithoutDrivingLines)
{
    keys({0x1E, 0xE0});
    std::vector<uint8_t> saved = save_of("stellaris_gamepad", pad);
    // Four big-endian bytes hold the pending prefix as 0x80, then one byte per button says whether
    // it is held.
    EXPECT_EQ(saved, (std::vector<uint8_t>{0, 0, 0, 0x80, 0, 1, 1}));
    EXPECT_EQ(section_version("stellaris_gamepad", pad), 1);
    keys({0x48, 0x9E});                   // extended 0x48, then A released
    // Read after the release has driven the line, so a call made by the load would show.
    int calls = a1.calls;
    ASSERT_EQ(load_of("stellaris_gamepad", pad, saved, 1), 0);
    EXPECT_EQ(a1.calls, calls);
    keys({0x48});                         // the prefix came back: extended up
    EXPECT_EQ(up.level, 1);
    keys({0x9E});                         // A was restored as held
    EXPECT_EQ(a1.calls, calls + 1);
    EXPECT_EQ(load_of("stellaris_gamepad", pad, saved, 2), -EINVAL);
    // Three bytes end inside the four-byte prefix field, hence an I/O error.
    EXPECT_EQ(load_of("stellaris_gamepad", pad, {0, 0, 0}, 1), -EIO);
}

} // namespace
