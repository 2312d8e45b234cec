// Clocks, timers, the guest tick counter, instruction counting and the
// "timer" state section.
#include "runtime_fixture.h"

#include "vmstate/state_stream.h"

#include <cerrno>
#include <string>

// The host's counter is read through this pointer, so a test can put its own source in place and
// has to restore the old one afterwards.
extern int64_t (*host_tsc_read)(void);

namespace {

// Several timers share one log, so the letters give the order in which they fired.
struct Fired {
    std::string *log;
    char name;
};

void log_fire(void *opaque)
{
    Fired *f = (Fired *)opaque;
    *f->log += f->name;
}

using ClockTimerTest = RuntimeTest;

TEST_F(ClockTimerTest, EqualTimesRunInArmingOrderAndRearmMovesBehind)
{
    std::string log;
    Fired a{&log, 'a'}, b{&log, 'b'}, c{&log, 'c'};
    // The guest's ticks are stopped here, so the virtual clock stands still and the three timers
    // really do get equal times.
    int64_t now = vexa_read_clock(virtual_clock);
    ClockTimer *ta = timer(virtual_clock, log_fire, &a);
    ClockTimer *tb = timer(virtual_clock, log_fire, &b);
    ClockTimer *tc = timer(virtual_clock, log_fire, &c);
    vexa_arm_timer(ta, now);
    vexa_arm_timer(tb, now);
    vexa_arm_timer(tc, now);
    // Arming an armed timer moves its entry. The list goes from a, b, c to a, c, b, and a then
    // keeps the front with its earlier time.
    vexa_arm_timer(tb, now);        // moves behind the others
    vexa_arm_timer(ta, now - 5);    // earlier: to the front
    EXPECT_EQ(clock_first_timer(CLOCK_KIND_VIRTUAL), ta);
    run_expired_timers(virtual_clock);
    EXPECT_EQ(log, "acb");
    // A timer is disarmed when it runs, so nothing is left armed after the pass.
    EXPECT_FALSE(vexa_timer_armed(ta) || vexa_timer_armed(tb) || vexa_timer_armed(tc));
}

TEST_F(ClockTimerTest, OnlyDueTimersRunAndCancelIsHarmless)
{
    std::string log;
    Fired a{&log, 'a'}, b{&log, 'b'};
    int64_t now = vexa_read_clock(virtual_clock);
    ClockTimer *ta = timer(virtual_clock, log_fire, &a);
    ClockTimer *tb = timer(virtual_clock, log_fire, &b);
    vexa_cancel_timer(ta);              // not armed: nothing
    vexa_arm_timer(tb, now + 1);
    vexa_arm_timer(ta, now - 1000);     // in the past: runs in the next pass
    vexa_cancel_timer(tb);
    vexa_arm_timer(tb, now + 1);        // cancel then re-arm: one entry
    // Walking the list proves that there are two entries: ta, due 1000 ns ago, then tb, then the
    // end. A leftover from the cancelled arming would show up here.
    EXPECT_EQ(clock_first_timer(CLOCK_KIND_VIRTUAL)->next, tb);
    EXPECT_EQ(tb->next, nullptr);
    run_expired_timers(virtual_clock);
    EXPECT_EQ(log, "a");
    EXPECT_TRUE(vexa_timer_armed(tb));
    // While the ticks are stopped the clock reads clock_offset, so adding 1 brings it to exactly
    // now + 1. A timer is due when its time is reached, not only once it has passed.
    clock_offset += 1;                  // the frozen clock steps on
    run_expired_timers(virtual_clock);
    EXPECT_EQ(log, "ab");
}

struct Rearm {
    ClockTimer *t;
    int runs;
    int64_t next;       // expire time to re-arm at (relative to now), or none
    bool again;
};

void rearm_self(void *opaque)
{
    Rearm *r = (Rearm *)opaque;
    r->runs++;
    // The limit of three runs ends the pass. A timer re-armed at or before now is due again at
    // once, and on a frozen clock run_expired_timers would otherwise never return.
    if (r->again && r->runs < 3)
        vexa_arm_timer(r->t, vexa_read_clock(r->t->clock) + r->next);
}

TEST_F(ClockTimerTest, CallbackRearmingAtOrBeforeNowRunsInSamePass)
{
    struct { int64_t next; int runs; bool armed_after; } rows[] = {
        { 0, 3, false },    // due again at once: runs until it stops re-arming
        { -10, 3, false },
        { 1, 1, true },     // later: waits for the next pass
    };
    for (auto &row : rows) {
        // The timer needs the address of r and r needs the timer, so t starts as null and is
        // filled in on the next line.
        Rearm r{nullptr, 0, row.next, true};
        r.t = timer(virtual_clock, rearm_self, &r);
        vexa_arm_timer(r.t, vexa_read_clock(virtual_clock));
        run_expired_timers(virtual_clock);
        // With next 0, runs one and two re-arm and run three does not, which gives 3 and a
        // disarmed timer. With next 1, the first run arms it for now + 1, which the frozen clock
        // does not reach in this pass.
        EXPECT_EQ(r.runs, row.runs) << row.next;
        EXPECT_EQ(vexa_timer_armed(r.t), row.armed_after) << row.next;
        // In the last row the timer is still armed and points at r, which goes out of scope here.
        vexa_cancel_timer(r.t);
    }
}

TEST_F(ClockTimerTest, VirtualClockFrozenWhileStoppedAndContinuousAcrossResume)
{
    clock_offset = 5000000000LL;
    EXPECT_EQ(vexa_read_clock(virtual_clock), 5000000000LL);
    EXPECT_EQ(vexa_read_clock(virtual_clock), 5000000000LL);
    guest_ticks_start();
    int64_t t1 = vexa_read_clock(virtual_clock);
    EXPECT_GE(t1, 5000000000LL);
    // The 50 ms of slack is for a slow host; a clock that did not continue from the stored offset
    // would miss the range.
    EXPECT_LT(t1, 5000000000LL + 50000000);   // resumed where it stopped
    guest_ticks_stop();
    int64_t frozen = vexa_read_clock(virtual_clock);
    EXPECT_GE(frozen, t1);
    EXPECT_EQ(vexa_read_clock(virtual_clock), frozen);
    // Real time runs on regardless.
    int64_t rt = vexa_read_clock(realtime_clock);
    // The realtime clock counts milliseconds and the host clock nanoseconds, hence the division.
    // The tolerance covers rounding and the time between the two reads.
    EXPECT_NEAR((double)rt, (double)(host_clock_ns() / 1000000), 2.0);
}

int64_t fake_tsc;
int64_t read_fake_tsc(void) { return fake_tsc; }

TEST_F(ClockTimerTest, GuestTicksNeverGoBackwards)
{
    // The checks below are EXPECTs, which carry on after a failure, so the real reader is put back
    // in any case.
    int64_t (*saved)(void) = host_tsc_read;
    host_tsc_read = read_fake_tsc;
    ticks_offset = 100;
    fake_tsc = 1000;
    EXPECT_EQ(guest_ticks_read(), 100);         // stopped: the frozen value
    guest_ticks_start();                        // offset = 100 - 1000
    fake_tsc = 1500;
    // The offset is 100 - 1000 = -900, so the guest sees 1500 - 900 = 600.
    EXPECT_EQ(guest_ticks_read(), 600);
    fake_tsc = 1200;                            // another host CPU lags
    // The plain sum would be 1200 - 900 = 300, which is behind the last value, so 600 is returned
    // again.
    EXPECT_EQ(guest_ticks_read(), 600);
    fake_tsc = 1300;
    // The step back also moved the offset to 600 - 1200 = -600, so counting goes on at once: 1300
    // - 600 = 700. With the old offset the sum would be 400 and the guest's time would stand still
    // until the host caught up.
    EXPECT_EQ(guest_ticks_read(), 700);
    guest_ticks_stop();
    fake_tsc = 9000;
    EXPECT_EQ(guest_ticks_read(), 700);
    host_tsc_read = saved;
}

TEST(ClockMath, MulDivKeepsTheHighBits)
{
    // In most rows a * b does not fit in 64 bits, so a plain multiplication would lose the top
    // part before the division. The last row shows that the result is rounded down: 3000 / 7 =
    // 428.57 gives 428.
    struct { uint64_t a; uint32_t b, c; uint64_t r; } rows[] = {
        { 0x123456789ABCDEF0ULL, 3579545, 1000000000, 0x10ae904387cdd9ULL },
        { 0x00FFFFFFFFFFFFFFULL, 1000, 1193182, 0x36ece7170d13ULL },
        { 0x8000000000000000ULL, 1000000000, 1000000000, 0x8000000000000000ULL },
        { 0xFFFFFFFFFFFFFFFFULL, 1, 1, 0xFFFFFFFFFFFFFFFFULL },
        { 0x1FFFFFFFFULL, 0xFFFFFFFF, 0xFFFFFFFF, 0x1FFFFFFFFULL },
        { 1000, 3, 7, 428 },
    };
    for (auto &r : rows)
        EXPECT_EQ(u64_mul_div(r.a, r.b, r.c), r.r) << std::hex << r.a;
}

using IcountTest = RuntimeTest;

TEST_F(IcountTest, BudgetSplitsIntoDecrementerAndExtra)
{
    // The decrementer holds 16 bits, so a grant above 0xFFFF puts the rest into extra: 70000
    // becomes 65535 and 4465. Rounding up keeps the guest from stopping short of the timer: 1001
    // ns at shift 3 is (1001 + 7) >> 3 = 126 instructions.
    struct { int shift; int64_t timer_in; uint16_t decr; int64_t extra; } rows[] = {
        { 0, -1, 0xFFFF, 0x7FFFFFFF - 0xFFFF },  // no timer: 0x7FFFFFFF ns
        { 3, 1000, 125, 0 },                      // rounded up: (1000 + 7) >> 3
        { 3, 1001, 126, 0 },
        { 0, 70000, 0xFFFF, 70000 - 0xFFFF },
        { 2, -500, 0, 0 },                        // due already
    };
    icount_mode = 1;
    for (auto &row : rows) {
        icount_shift = row.shift;
        instruction_counter = 1000;
        ClockTimer *t = nullptr;
        // A timer_in of -1 means no timer, which is why the row for an overdue timer uses -500.
        if (row.timer_in != -1) {
            t = timer(virtual_clock, [](void *) {}, nullptr);
            // The clock as the grant sees it, once the 10 leftovers are back.
            vexa_arm_timer(t, ((int64_t)990 << row.shift) + row.timer_in);
        }
        IcountBudget b{7, 3};       // leftovers of an earlier run go back first
        icount_budget_grant(&b);
        EXPECT_EQ(b.decrementer, row.decr) << row.timer_in;
        EXPECT_EQ(b.extra, row.extra) << row.timer_in;
        // The whole grant is charged to the counter in advance, after the 10 leftovers have been
        // taken off.
        EXPECT_EQ(instruction_counter, 1000 - 10 + row.decr + row.extra);
        b.decrementer -= b.decrementer / 2;          // half spent
        // Halving rounds down here and in the line above, so the two agree. Of 125 instructions 63
        // stay in the decrementer and 62 count as spent.
        int64_t spent = row.decr / 2;
        icount_budget_return(&b);
        // Returning takes the unspent part of both fields off the counter, so only what was
        // executed remains charged.
        EXPECT_EQ(instruction_counter, 1000 - 10 + spent);
        EXPECT_EQ(b.decrementer, 0);
        EXPECT_EQ(b.extra, 0);
        if (t)
            vexa_cancel_timer(t);
    }
}

TEST_F(IcountTest, AdaptiveShiftFollowsTheGuestWithoutClockJump)
{
    // The shift sets how many nanoseconds one instruction counts for, so a guest that is ahead
    // gets a smaller shift and one that is behind a larger one. It stays within 0 to 10.
    struct { int64_t ahead_ns; int64_t last_delta; int shift_in, shift_out; } rows[] = {
        { 300000000, 0, 3, 2 },       // guest ahead: slower
        { 300000000, 0, 0, 0 },       // already at the lower bound
        { 40000000, 0, 3, 3 },        // within the dead band
        { 300000000, 600000000, 3, 3 },  // not ahead of the last delta
        { -300000000, 0, 3, 4 },      // behind: faster
        { -300000000, 0, 10, 10 },    // upper bound
    };
    icount_mode = 1;
    icount_shift = -1;                // -icount auto
    icount_start();
    ASSERT_EQ(icount_mode, 2);
    ASSERT_EQ(icount_shift, 3);
    ASSERT_NE(clock_first_timer(CLOCK_KIND_REALTIME), nullptr);
    ASSERT_NE(clock_first_timer(CLOCK_KIND_VIRTUAL), nullptr);
    vm_run_flag = 1;                  // ticks stopped: guest time stays put
    for (auto &row : rows) {
        icount_shift = row.shift_in;
        icount_last_delta = row.last_delta;
        instruction_counter = 1 << 20;
        // The instruction clock is the bias plus the shifted counter. Solving that for the bias
        // puts it exactly ahead_ns in front of clock_offset, whatever the row's shift is.
        icount_bias = clock_offset + row.ahead_ns - ((int64_t)instruction_counter << row.shift_in);
        int64_t before = vexa_read_clock(virtual_clock);
        icount_adjust_realtime(nullptr);
        EXPECT_EQ(icount_shift, row.shift_out) << row.ahead_ns << " " << row.shift_in;
        EXPECT_EQ(icount_last_delta, row.ahead_ns);
        // Going from shift 3 to 2 cuts the counter's share from 8388608 to 4194304 ns. The bias
        // has to take up the difference, or the guest's clock would jump back.
        EXPECT_EQ(vexa_read_clock(virtual_clock), before);
    }
    // icount_start armed these two timers and the test holds no pointers to them, so it takes them
    // from the heads of the lists.
    vexa_cancel_timer(clock_first_timer(CLOCK_KIND_REALTIME));
    vexa_cancel_timer(clock_first_timer(CLOCK_KIND_VIRTUAL));
}

TEST_F(IcountTest, IdleTimeoutAdvancesToTheNextTimerAtMostTenMs)
{
    icount_mode = 1;
    icount_shift = 2;
    // The timeout is in milliseconds and the time skipped is booked as instructions. At shift 2
    // one instruction is 4 ns, so 3000000 ns give 3 ms and 750000 instructions, and the cap of 10
    // ms gives 2500000.
    struct { int64_t timer_in; int timeout; int64_t insns; } rows[] = {
        { -1, 10, 2500000 },          // no timer: 10 ms
        { 3000000, 3, 750000 },
        { 50000000, 10, 2500000 },    // capped
        { -100, 0, 0 },               // due: no wait
    };
    for (auto &row : rows) {
        instruction_counter = 0;
        ClockTimer *t = nullptr;
        if (row.timer_in != -1) {
            t = timer(virtual_clock, [](void *) {}, nullptr);
            vexa_arm_timer(t, vexa_read_clock(virtual_clock) + row.timer_in);
        }
        // This call also moves the counter on, so it has to come before the check of
        // instruction_counter.
        EXPECT_EQ(icount_idle_timeout(), row.timeout) << row.timer_in;
        EXPECT_EQ(instruction_counter, row.insns) << row.timer_in;
        if (t)
            vexa_cancel_timer(t);
    }
}

using TimerStateTest = RuntimeTest;

// Writes the fields in the section's order, each as a big-endian 64-bit value. A count of 2 leaves
// out the clock offset, as in version 1. The caller closes the stream.
StateStream *saved_section(int64_t ticks, int64_t rate, int64_t offset, int count = 3)
{
    StateStream *f = stream_open_memory();
    int64_t v[3] = { ticks, rate, offset };
    for (int i = 0; i < count; i++)
        stream_put_be64(f, (uint64_t)v[i]);
    return f;
}

TEST_F(TimerStateTest, SectionRoundTrip)
{
    // A negative offset shows that the sign survives the trip through an unsigned 64-bit field.
    ticks_offset = -12345;
    clock_offset = 0x123456789LL;
    ticks_per_second = 1000000000;
    StateStream *f = stream_open_memory();
    timer_section_save(f, nullptr);
    stream_flush(f);
    int len;
    const uint8_t *data = stream_memory_data(f, &len);
    ASSERT_EQ(len, 24);
    // The rate is the second field, in bytes 8 to 15. It fits in 32 bits, so its first nonzero
    // byte is at 8 + 4.
    EXPECT_EQ(data[8 + 4], 0x3B);               // big-endian 1e9 = 0x3B9ACA00
    EXPECT_EQ(data[8 + 7], 0x00);
    // Both values are cleared so that the checks below can only pass with what the load brought
    // back.
    ticks_offset = 0;
    clock_offset = 0;
    EXPECT_EQ(timer_section_load(f, nullptr, 2), 0);
    EXPECT_EQ(ticks_offset, -12345);
    EXPECT_EQ(clock_offset, 0x123456789LL);
    stream_close(f);
}

TEST_F(TimerStateTest, SectionLoadRefusals)
{
    struct { int version; bool running; int64_t rate; int result; } rows[] = {
        { 3, false, 1000000000, -EINVAL },   // unknown version
        { 0, false, 1000000000, -EINVAL },
        { 2, true, 1000000000, -EINVAL },    // ticks running
        { 2, false, 0, -EINVAL },            // devices divide by the rate
        { 2, false, -5, -EINVAL },
    };
    for (auto &row : rows) {
        StateStream *f = saved_section(1, row.rate, 2);
        // 7 and 8 differ from the 1 and 2 in the section, so even a partly applied load would be
        // noticed.
        ticks_offset = 7;
        clock_offset = 8;
        ticks_enabled = row.running;
        EXPECT_EQ(timer_section_load(f, nullptr, row.version), row.result) << row.version;
        // The flag is cleared before the checks so that the next row does not start with the ticks
        // running.
        ticks_enabled = 0;
        EXPECT_EQ(ticks_offset, 7);           // nothing taken from a refused section
        EXPECT_EQ(clock_offset, 8);
        EXPECT_EQ(ticks_per_second, 1000000000);
        stream_close(f);
    }
    // Version 1 has no clock offset and leaves it alone.
    StateStream *f = saved_section(11, 1000000000, 0, 2);
    clock_offset = 42;
    // The stream ends after the rate, so a version 1 load must not try to read a third field.
    EXPECT_EQ(timer_section_load(f, nullptr, 1), 0);
    EXPECT_EQ(ticks_offset, 11);
    EXPECT_EQ(clock_offset, 42);
    stream_close(f);
}

TEST_F(TimerStateTest, SavedTimerRestoresArmedOrNot)
{
    ClockTimer *t = timer(virtual_clock, [](void *) {}, nullptr);
    StateStream *f = stream_open_memory();
    vexa_save_timer(f, t);                  // not armed: all ones
    vexa_arm_timer(t, 777);
    vexa_save_timer(f, t);
    // The loads read the two records in the order they were saved. The timer is armed for 777 at
    // this point, so the first record has to disarm it and the second arms it again.
    vexa_load_timer(f, t);
    EXPECT_FALSE(vexa_timer_armed(t));
    vexa_load_timer(f, t);
    EXPECT_TRUE(vexa_timer_armed(t));
    EXPECT_EQ(t->expire_time, 777);
    stream_close(f);
}

TEST(TimerStateDeathTest, SavingWithTicksRunningIsAHardwareError)
{
    // The statement runs in a child process, so ticks_enabled stays as it was for the other tests.
    // The stream is null because the save has to stop before it writes anything.
    EXPECT_DEATH({
        ticks_enabled = 1;
        timer_section_save(nullptr, nullptr);
    }, "vexa: hardware error: cannot save state if virtual timers are running");
}

} // namespace
