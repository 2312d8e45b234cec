// The main loop: CPU phase, wait timeout, system requests, run state, the
// alarm's wake-ups and kicks, idling, and the quit signals.
#include "runtime_fixture.h"
#include "fake_engine.h"

#include "host/alarm_thread.h"
#include "host/event.h"
#include "host/host.h"
#include "runtime/bh.h"
#include "runtime/cutils.h"
#include "runtime/input.h"
#include "runtime/settings.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <pty.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

// Drives the main loop with fake CPUs, and later with real timers, and checks what one turn or a
// whole run does. Most tests resume the VM, raise a request or give a fake CPU a body, then call
// turn() and read its result (1 ends the loop, 0 goes on) and the shared globals for requests, run
// flag and next CPU. The fixture puts those globals back to rest before a test. The tests that
// start the alarm and call main_loop_run() depend on a callback requesting shutdown, since the run
// would not return otherwise. The signal test does its own set-up in forked children.
std::vector<std::pair<int, int>> run_states;

// Stores pairs of (running, reason), so a stop after a debug exit reads as { 0, EXEC_EXIT_DEBUG }.
void record_run_state(void *, int running, int reason)
{
    run_states.push_back({ running, reason });
}

class MainLoopTest : public RuntimeTest {
protected:
    BottomHalf *nudge = nullptr;
    RunStateHandler *rs = nullptr;

    void SetUp() override
    {
        RuntimeTest::SetUp();
        vexa_init_main_loop();
        // The callback is empty on purpose: only the fact that a bottom half is scheduled matters
        // to turn().
        nudge = bottom_half_new([](void *) {}, nullptr);
        run_states.clear();
        // From here a vm_resume() is recorded too. Tests that look at run_states[0] for a stop
        // therefore clear the list after resuming.
        rs = run_state_handler_add(record_run_state, nullptr);
        no_shutdown = no_reboot = 0;
        shutdown_request = reset_request = powerdown_request = debug_request = 0;
        alarm_pending.store(0);
        loop_current_cpu = nullptr;
    }

    void TearDown() override
    {
        vm_pause(0);
        run_state_handler_remove(rs);
        bottom_half_delete(nudge);
        bottom_halves_run();
        // Fake CPUs are locals of the test body and are already gone here, so the engine is given
        // an empty set and keeps no pointers to them.
        fake_engine_install({});
        main_loop_hooks_install(nullptr);
        shutdown_request = reset_request = powerdown_request = debug_request = 0;
        RuntimeTest::TearDown();
    }

    // One turn that does not sit in the wait.
    int turn()
    {
        // With nothing scheduled and no CPU ready to run, the turn could wait as long as
        // main_loop_wait_timeout() says, up to 5000 ms.
        bottom_half_schedule(nudge);
        return main_loop_turn();
    }
};

int resets;
void count_reset(void *) { resets++; }

TEST_F(MainLoopTest, RequestsAreServedInOrder)
{
    resets = 0;
    reset_handler_add(count_reset, nullptr);
    vm_resume();
    run_states.clear();

    // Shutdown and reset in one round: the program ends without resetting.
    request_reset();
    request_shutdown();
    EXPECT_EQ(turn(), 1);
    EXPECT_EQ(resets, 0);
    reset_request = 0;              // the program would have ended

    // A reset alone runs the handlers; no request: nothing.
    request_reset();
    EXPECT_EQ(turn(), 0);
    EXPECT_EQ(resets, 1);
    EXPECT_EQ(turn(), 0);
    EXPECT_EQ(resets, 1);

    // -no-reboot: a reset ends the program like a shutdown.
    no_reboot = 1;
    request_reset();
    EXPECT_EQ(turn(), 1);
    EXPECT_EQ(resets, 1);
    no_reboot = 0;

    // -no-shutdown: the first power-off stops the VM, the second ends.
    no_shutdown = 1;
    request_shutdown();
    EXPECT_EQ(turn(), 0);
    EXPECT_EQ(vm_run_flag, 0);
    ASSERT_EQ(run_states.size(), 1u);
    // A power-off stops the VM with reason 0, where a debug exit passes its own code.
    EXPECT_EQ(run_states[0], std::make_pair(0, 0));
    request_shutdown();
    EXPECT_EQ(turn(), 1);

    // Static, because a lambda without captures can still reach it. Only such a lambda converts to
    // the plain function pointer the hook table holds.
    static int presses;
    static const MainLoopHooks hooks = { .acpi_power_button_press = [] { presses++; } };
    main_loop_hooks_install(&hooks);
    request_powerdown();
    EXPECT_EQ(turn(), 0);
    EXPECT_EQ(presses, 1);
    // The fixture does not remove reset handlers. Left in place, this one would also count the
    // resets of later tests.
    reset_handler_remove(count_reset, nullptr);
}

TEST_F(MainLoopTest, BootOnceOrderIsRestoredAtTheFirstResetOnly)
{
    static std::vector<std::string> orders;
    orders.clear();
    boot_set_handler_set([](void *, const char *o) { orders.push_back(o); return 0; }, nullptr);
    // Unlike count_reset this handler is not removed by the test: two resets that leave a single
    // "cad" in orders show that it acts once.
    reset_handler_add(boot_once_restore, text_dup("cad"));
    request_reset();
    turn();
    request_reset();
    turn();
    EXPECT_EQ(orders, std::vector<std::string>{ "cad" });
    boot_set_handler_set(nullptr, nullptr);
}

TEST_F(MainLoopTest, RunStateHandlersNewestFirstAndOnlyOnChange)
{
    static std::string log;
    log.clear();
    RunStateHandler *a = run_state_handler_add([](void *, int r, int) { log += r ? "A1" : "A0"; }, nullptr);
    RunStateHandler *b = run_state_handler_add([](void *, int r, int) { log += r ? "B1" : "B0"; }, nullptr);
    vm_resume();
    vm_resume();
    vm_pause(EXEC_EXIT_INTERRUPT);
    vm_pause(0);
    // b was added last and is called first. The second vm_resume() and the second vm_pause() find
    // the state unchanged and add nothing, so four calls give two rounds of two entries.
    EXPECT_EQ(log, "B1A1B0A0");
    ASSERT_EQ(run_states.size(), 2u);
    // The reason is that of the pause which really stopped the VM; the later vm_pause(0) does not
    // replace it.
    EXPECT_EQ(run_states[1], std::make_pair(0, (int)EXEC_EXIT_INTERRUPT));
    run_state_handler_remove(a);
    run_state_handler_remove(b);
}

TEST_F(MainLoopTest, DebugExitStopsTheVmAndTheNextTurnStartsAtThatCpu)
{
    FakeCpu c0, c1;
    c1.body = [](FakeCpu *) { return (int)EXEC_EXIT_DEBUG; };
    fake_engine_install({ &c0, &c1 });
    static CpuCommon *selected;
    static const MainLoopHooks hooks = { .gdb_select_cpu = [](CpuCommon *c) { selected = c; } };
    main_loop_hooks_install(&hooks);
    vm_resume();
    run_states.clear();
    EXPECT_EQ(turn(), 0);
    EXPECT_EQ(selected, as_cpu(&c1));
    EXPECT_EQ(next_cpu_to_run.load(), as_cpu(&c1));
    EXPECT_EQ(vm_run_flag, 0);
    ASSERT_EQ(run_states.size(), 1u);
    EXPECT_EQ(run_states[0], std::make_pair(0, (int)EXEC_EXIT_DEBUG));
    // Stopped: no CPU runs and the wait would be the long one.
    EXPECT_EQ(main_loop_wait_timeout(), 5000);
    // Without a body c1 no longer asks for a debug stop, but its runs are still counted.
    c1.body = nullptr;
    vm_resume();
    turn();
    // The first turn ran c0 and then c1. The second starts at c1 and ends with the list, without
    // wrapping round to c0, so c0 stays at 1 while c1 reaches 2.
    EXPECT_EQ(c0.runs, 1);
    EXPECT_EQ(c1.runs, 2);          // resumed at CPU 1
}

TEST_F(MainLoopTest, CpuPhaseRoundRobinAlarmPendingAndTimeout)
{
    FakeCpu c0, c1, c2;
    c1.stopped = 1;
    // Halted CPUs are still given their run by a turn; being halted only decides how long the loop
    // may wait.
    c0.halted = c1.halted = c2.halted = 1;
    fake_engine_install({ &c0, &c1, &c2 });
    vm_resume();
    turn();
    EXPECT_EQ(c0.runs + c1.runs + c2.runs, 2);      // a stopped CPU does not run
    // Null means that the phase got through the whole list, and the next turn begins at the first
    // CPU again.
    EXPECT_EQ(next_cpu_to_run.load(), nullptr);

    // The alarm ends the phase before the next CPU; that CPU starts the next turn.
    c0.body = [](FakeCpu *) { alarm_pending.store(1); return (int)EXEC_EXIT_INTERRUPT; };
    turn();
    EXPECT_EQ(c0.runs, 2);
    EXPECT_EQ(c2.runs, 1);
    // The next CPU is simply the one after c0 in the list, even though c1 is stopped. The
    // following turn starts there, passes over c1 and runs c2, which is why c2 goes to 2 and c0
    // stays at 2.
    EXPECT_EQ(next_cpu_to_run.load(), as_cpu(&c1));
    EXPECT_EQ(alarm_pending.load(), 0);
    c0.body = nullptr;
    turn();
    EXPECT_EQ(c0.runs, 2);
    EXPECT_EQ(c2.runs, 2);

    // c0 and c1 stay halted, so c2 alone decides the result. Halted with neither work nor a stop
    // request allows the long wait of 5000 ms; being unhalted, having work or having a stop
    // request each bring it down to 0.
    struct { int halted, work, stop; int timeout; } rows[] = {
        { 1, 0, 0, 5000 }, { 0, 0, 0, 0 }, { 1, 1, 0, 0 }, { 1, 0, 1, 0 },
    };
    for (auto &row : rows) {
        c2.halted = row.halted;
        c2.work = row.work;
        c2.stop_request = row.stop;
        EXPECT_EQ(main_loop_wait_timeout(), row.timeout) << row.halted << row.work << row.stop;
    }
}

// A CPU that holds itself (as after starting others) is passed over for the
// given number of turns while the others run; then it runs again.
TEST_F(MainLoopTest, HeldCpuWaitsWhileTheOthersTakeTheirTurns)
{
    FakeCpu c0, c1;
    c0.body = [](FakeCpu *f) {
        // runs already includes the call in progress, so the hold is taken in the first run only.
        if (f->runs == 1)
            main_loop_hold_running_cpu(3);
        return (int)EXEC_EXIT_INTERRUPT;
    };
    fake_engine_install({ &c0, &c1 });
    vm_resume();
    for (int i = 0; i < 4; i++)
        turn();
    // Turn 1 runs c0, which then holds itself; turns 2, 3 and 4 run c1 alone. The hold of 3 is
    // used up by then, and turn 5 runs both.
    EXPECT_EQ(c0.runs, 1);
    EXPECT_EQ(c1.runs, 4);
    turn();
    EXPECT_EQ(c0.runs, 2);
    EXPECT_EQ(c1.runs, 5);
}

TEST_F(MainLoopTest, RequestFromInsideCpuExecKicksTheExecutingCpu)
{
    FakeCpu c0;
    c0.body = [](FakeCpu *f) {
        request_shutdown();
        // The flag is read once, straight after the request and without polling, so
        // request_shutdown() must have set it on the executing CPU before it returned.
        return f->exit_request.load() ? (int)EXEC_EXIT_INTERRUPT : -1;
    };
    fake_engine_install({ &c0 });
    vm_resume();
    EXPECT_EQ(turn(), 1);
    EXPECT_EQ(c0.runs, 1);
}

TEST_F(MainLoopTest, IcountBudgetIsGrantedAndTakenBack)
{
    static IcountBudget seen;
    FakeCpu c0;
    c0.body = [](FakeCpu *f) {
        seen = f->budget;
        f->budget.decrementer -= 100;       // 100 instructions executed
        return (int)EXEC_EXIT_INTERRUPT;
    };
    fake_engine_install({ &c0 });
    icount_mode = 1;
    icount_shift = 0;
    vm_resume();
    turn();
    EXPECT_EQ(seen.decrementer, 0xFFFF);    // no timer: 0x7FFFFFFF instructions
    // The budget is split: the decrementer takes at most 0xFFFF and the rest waits in extra, here
    // 2147483647 - 65535 = 2147418112.
    EXPECT_EQ(seen.extra, 0x7FFFFFFF - 0xFFFF);
    // Executed instructions are what was granted minus what is left in both parts. The body
    // lowered the decrementer by 100, so 100 are counted, and the unused remainder is cleared from
    // the CPU.
    EXPECT_EQ(instruction_counter, 100);
    EXPECT_EQ(c0.budget.decrementer, 0);
    EXPECT_EQ(c0.budget.extra, 0);
}

// ---- with the alarm thread

std::vector<int64_t> lateness_ns;
ClockTimer *probe_timer;
int probe_samples;

void probe_tick(void *)
{
    // expire_time is in virtual time, which runs clock_offset ahead of the host clock while the VM
    // runs. With an offset of 1000000, an expiry at 7000000 was due at host time 6000000.
    int64_t due = probe_timer->expire_time - clock_offset;   // host time it was due
    lateness_ns.push_back(host_clock_ns() - due);
    // The last sample asks for shutdown and does not arm the timer again. The others re-arm from
    // the present time, so the lateness of one tick does not add to the next.
    if ((int)lateness_ns.size() >= probe_samples)
        request_shutdown();
    else
        vexa_arm_timer(probe_timer, vexa_read_clock(virtual_clock) + 1000000);
}

int64_t percentile(std::vector<int64_t> v, double p)
{
    std::sort(v.begin(), v.end());
    return v[(size_t)(p * (v.size() - 1))];
}

TEST_F(MainLoopTest, OneMillisecondTimersFireOnTime)
{
    init_alarm_timer();
    ASSERT_STREQ(active_alarm_timer->name, "dynticks");
    vm_resume();
    lateness_ns.clear();
    probe_samples = 300;
    probe_timer = timer(virtual_clock, probe_tick, nullptr);
    vexa_arm_timer(probe_timer, vexa_read_clock(virtual_clock) + 1000000);
    int64_t t0 = host_monotonic_ns();
    main_loop_run();
    int64_t wall_ms = (host_monotonic_ns() - t0) / 1000000;
    // Ended before the assertions, so a wrong sample count does not leave the alarm active for the
    // next test.
    main_loop_end();
    EXPECT_EQ(active_alarm_timer, nullptr);
    ASSERT_EQ((int)lateness_ns.size(), probe_samples);
    EXPECT_GE(percentile(lateness_ns, 0), 0);           // never early
    // Loose bounds: a loaded machine must not fail this; the bench holds the tight ones.
    EXPECT_LT(percentile(lateness_ns, 0.5), 5000000);
    // 300 ticks of 1 ms need at least 300 ms; ten times that is allowed.
    EXPECT_LT(wall_ms, 300 * 10);
}

// Shared by kick_timer(), which announces when it will next be due, and the spinning CPU body,
// which measures how long after that moment it was told to leave.
struct KickProbe {
    // Host time of the awaited expiry; 0 means that there is nothing to measure.
    std::atomic<int64_t> due_ns{0};
    std::vector<int64_t> latency_ns;
    int trials = 20;
    ClockTimer *t = nullptr;
};
KickProbe kick;

// Each firing sets up the next trial 5 ms ahead. Once enough latencies are in, it ends the loop
// and leaves the timer unarmed.
void kick_timer(void *)
{
    if ((int)kick.latency_ns.size() >= kick.trials) {
        request_shutdown();
        return;
    }
    int64_t expire = vexa_read_clock(virtual_clock) + 5000000;
    kick.due_ns.store(expire - clock_offset);
    vexa_arm_timer(kick.t, expire);
}

TEST_F(MainLoopTest, SpinningCpuIsKickedOutWhenATimerComesDue)
{
    FakeCpu c0;
    c0.body = [](FakeCpu *f) {
        int64_t start = host_clock_ns();
        while (!f->exit_request.load()) {
            // Keeps a missing kick from hanging the test. Such a spin ends about a second after it
            // began, far over the 500 ms limit on the worst sample.
            if (host_clock_ns() - start > 1000000000)
                return (int)EXEC_EXIT_INTERRUPT;    // never kicked: give up
        }
        int64_t end = host_clock_ns();
        int64_t due = kick.due_ns.load();
        // Only a spin that began before the due time and ended at or after it was broken off by
        // this timer. Exits for other reasons are ignored, and clearing due_ns stops one expiry
        // from being counted twice.
        if (due && start < due && end >= due) {
            kick.latency_ns.push_back(end - due);
            kick.due_ns.store(0);
        }
        return (int)EXEC_EXIT_INTERRUPT;
    };
    fake_engine_install({ &c0 });
    init_alarm_timer();
    vm_resume();
    kick.latency_ns.clear();
    kick.t = timer(virtual_clock, kick_timer, nullptr);
    // Due at once: this first firing only announces the first measured expiry.
    vexa_arm_timer(kick.t, vexa_read_clock(virtual_clock));
    main_loop_run();
    main_loop_end();
    ASSERT_EQ((int)kick.latency_ns.size(), kick.trials);
    // Loose bounds, as above: an unkicked CPU spins the whole second; the
    // bench holds the tight figure.
    EXPECT_LT(percentile(kick.latency_ns, 0.5), 20000000);
    EXPECT_LT(percentile(kick.latency_ns, 1.0), 500000000);
}

TEST_F(MainLoopTest, IdleLoopSleepsInPoll)
{
    init_alarm_timer();
    vm_resume();
    text_refresh_start();           // the 30 ms tick of a set-up without a window
    ClockTimer *stop = timer(realtime_clock, [](void *) { request_shutdown(); }, nullptr);
    vexa_arm_timer(stop, vexa_read_clock(realtime_clock) + 3000);
    struct rusage r0, r1;
    getrusage(RUSAGE_SELF, &r0);
    int64_t t0 = host_monotonic_ns();
    main_loop_run();
    int64_t wall_us = (host_monotonic_ns() - t0) / 1000;
    getrusage(RUSAGE_SELF, &r1);
    main_loop_end();
    // This timer is not in the fixture's list. Left armed, it would fail the check for empty timer
    // lists in the next set-up.
    vexa_cancel_timer(text_refresh_timer);
    auto us = [](const timeval &t) { return (int64_t)t.tv_sec * 1000000 + t.tv_usec; };
    // User and system time of the whole process, with the alarm's thread included.
    int64_t cpu_us = us(r1.ru_utime) - us(r0.ru_utime) + us(r1.ru_stime) - us(r0.ru_stime);
    EXPECT_GE(wall_us, 2900000);
    // At most 5 percent of the wall time, about 150 ms over the 3 s run. A loop that polled
    // without sleeping would use far more.
    EXPECT_LT(cpu_us, wall_us / 20) << "CPU " << cpu_us << " us over " << wall_us << " us";
}

// The quit signals: a child runs the loop with its terminal in raw mode.
TEST(MainLoopSignalTest, QuitSignalEndsTheLoopAndRestoresTheTerminal)
{
    struct { int sig; } rows[] = { { SIGINT }, { SIGTERM }, { SIGHUP } };
    for (auto &row : rows) {
        int master, slave;
        ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
        struct termios before;
        tcgetattr(slave, &before);
        ASSERT_TRUE(before.c_lflag & ECHO);
        // The child writes one byte once its terminal is raw, so the parent does not look at the
        // settings too early.
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(ready[0]);
            console_signals_install();
            clocks_init();
            vexa_init_main_loop();
            init_alarm_timer();
            vm_resume();
            // The exit codes 90, 91 and 92 tell which step failed. _exit() is used so that the
            // forked copy of the test program does not run its exit handlers.
            if (!host_terminal_raw(slave))
                _exit(90);
            raise(SIGPIPE);             // ignored
            if (write(ready[1], "r", 1) != 1)
                _exit(91);
            main_loop_run();            // only a signal ends it
            _exit(92);
        }
        // With the parent's write end closed, a child that dies early makes the read below return
        // 0 instead of blocking.
        close(ready[1]);
        char c;
        ASSERT_EQ(read(ready[0], &c, 1), 1);
        close(ready[0]);
        struct termios raw;
        tcgetattr(slave, &raw);
        EXPECT_FALSE(raw.c_lflag & ECHO);
        usleep(100000);                 // deep in the 5000 ms wait
        int64_t t0 = host_monotonic_ns();
        kill(pid, row.sig);
        int status = 0;
        pid_t done = 0;
        // Polls for up to 3 s, so a child that ignores the signal becomes a failure instead of a
        // hang.
        while ((done = waitpid(pid, &status, WNOHANG)) == 0 && host_monotonic_ns() - t0 < 3000000000LL)
            usleep(1000);
        int64_t ms = (host_monotonic_ns() - t0) / 1000000;
        if (done == 0) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            ADD_FAILURE() << "child did not end on signal " << row.sig;
        } else {
            ASSERT_TRUE(WIFEXITED(status)) << "signal " << row.sig;
            // The usual shell convention: SIGINT (2) gives 130, SIGTERM (15) gives 143 and SIGHUP
            // (1) gives 129.
            EXPECT_EQ(WEXITSTATUS(status), 128 + row.sig);
            // Well under the 5000 ms wait, so the signal itself must have woken the loop.
            EXPECT_LT(ms, 1000);
        }
        struct termios after;
        // The parent still holds both ends of the pty, so the settings the child left behind can
        // be read after its exit.
        tcgetattr(slave, &after);
        EXPECT_EQ(after.c_lflag, before.c_lflag) << "signal " << row.sig;
        close(slave);
        close(master);
    }
}

} // namespace
