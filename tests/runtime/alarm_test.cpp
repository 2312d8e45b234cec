// Alarm timers: when the callback fires, what it wakes and kicks, and the
// host alarm thread behind the dynticks row.
#include "runtime_fixture.h"
#include "fake_engine.h"

#include "host/alarm_thread.h"
#include "host/event.h"
#include "runtime/bh.h"

#include <atomic>
#include <unistd.h>

namespace {

class AlarmTest : public RuntimeTest {
protected:
    void SetUp() override
    {
        RuntimeTest::SetUp();
        vexa_init_main_loop();
        host_event_reset(main_loop_event);
        alarm_pending.store(0);
    }
    void TearDown() override
    {
        active_alarm_timer = nullptr;
        fake_engine_install({});
        RuntimeTest::TearDown();
    }
    // Runs the callback; true when it fired (and then resets what it set).
    bool fire(AlarmTimer *row)
    {
        alarm_callback(row);
        bool fired = row->flags & ALARM_EXPIRED;
        EXPECT_EQ(host_event_try_wait(main_loop_event), fired);
        EXPECT_EQ(alarm_pending.load(), fired ? 1 : 0);
        row->flags &= ~ALARM_EXPIRED;
        alarm_pending.store(0);
        return fired;
    }
};

TEST_F(AlarmTest, PeriodicRowFiresOnlyOnceATimerIsDue)
{
    AlarmTimer row = { .name = "win32", .flags = 0 };
    active_alarm_timer = &row;
    EXPECT_FALSE(fire(&row));                       // nothing armed
    ClockTimer *rt = timer(realtime_clock, [](void *) {}, nullptr);
    vexa_arm_timer(rt, vexa_read_clock(realtime_clock) + 500);
    EXPECT_FALSE(fire(&row));
    vexa_arm_timer(rt, vexa_read_clock(realtime_clock) - 1);
    EXPECT_TRUE(fire(&row));
    vexa_cancel_timer(rt);
    EXPECT_FALSE(fire(&row));

    // A virtual timer counts while the ticks run, and not with icount
    // (the CPU budget ends the run instead).
    ClockTimer *vt = timer(virtual_clock, [](void *) {}, nullptr);
    vexa_arm_timer(vt, vexa_read_clock(virtual_clock) - 1);
    EXPECT_FALSE(fire(&row));                       // VM stopped
    guest_ticks_start();
    EXPECT_TRUE(fire(&row));
    icount_mode = 1;
    alarm_publish_deadline();
    EXPECT_FALSE(fire(&row));
    icount_mode = 0;
    guest_ticks_stop();
}

TEST_F(AlarmTest, DynticksRowAlwaysFiresAndKicksTheCpus)
{
    AlarmTimer row = { .name = "dynticks", .flags = ALARM_DYNTICKS };
    active_alarm_timer = &row;
    FakeCpu c0, c1;
    fake_engine_install({ &c0, &c1 });
    next_cpu_to_run.store(as_cpu(&c1));
    fake_executing().store(&c0);
    EXPECT_TRUE(fire(&row));
    EXPECT_EQ(c0.exit_request.load(), 1);
    EXPECT_EQ(c1.exit_request.load(), 1);
    fake_executing().store(nullptr);
    next_cpu_to_run.store(nullptr);
}

TEST_F(AlarmTest, DynticksThreadSleepsUntilAHeadIsArmed)
{
    init_alarm_timer();
    AlarmTimer *row = active_alarm_timer;
    ASSERT_STREQ(row->name, "dynticks");
    auto wait_expired = [&](int ms) {
        for (int i = 0; i < ms; i++) {
            if (alarm_expired())
                return true;
            usleep(1000);
        }
        return false;
    };
    EXPECT_TRUE(wait_expired(500));         // the one-shot start event
    alarm_clear_expired();
    alarm_rearm_if_dynticks(row);           // both lists empty: nothing
    EXPECT_FALSE(wait_expired(50));
    ClockTimer *rt = timer(realtime_clock, [](void *) {}, nullptr);
    int64_t t0 = host_monotonic_ns();
    vexa_arm_timer(rt, vexa_read_clock(realtime_clock) + 20);
    EXPECT_TRUE(wait_expired(1000));
    EXPECT_GE(host_monotonic_ns() - t0, 18000000);   // not before it is due
    vexa_cancel_timer(rt);
    quit_alarm_timer();
    EXPECT_EQ(active_alarm_timer, nullptr);
}

} // namespace
