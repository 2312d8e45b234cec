// Main loop, run state and system requests.
#include "runtime/main_loop.h"

#include "host/event.h"
#include "host/host.h"
#include "host/signals.h"
#include "runtime/alarm.h"
#include "runtime/bh.h"
#include "runtime/clock.h"
#include "runtime/cutils.h"
#include "runtime/input.h"
#include "runtime/settings.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <unistd.h>

// ---- the execution engine's slots

static const ExecEngineOps no_engine = {};
// Atomic because the alarm and signal threads also go through it. It is never null: no_engine has
// only empty slots, so the wrappers test the slot and not the table. Each wrapper loads the
// pointer once, so the slot it tests and the slot it calls come from the same table.
static std::atomic<const ExecEngineOps *> engine{&no_engine};
static const MainLoopHooks no_hooks = {};
static const MainLoopHooks *hooks = &no_hooks;

void exec_engine_install(const ExecEngineOps *ops)
{
    engine.store(ops ? ops : &no_engine);
}

void main_loop_hooks_install(const MainLoopHooks *h)
{
    hooks = h ? h : &no_hooks;
}

CpuCommon *engine_first_cpu(void)
{
    const ExecEngineOps *e = engine.load();
    return e->first_cpu ? e->first_cpu() : nullptr;
}

static CpuCommon *engine_next_cpu(CpuCommon *cpu)
{
    const ExecEngineOps *e = engine.load();
    return e->next_cpu ? e->next_cpu(cpu) : nullptr;
}

CpuCommon *engine_executing_cpu(void)
{
    const ExecEngineOps *e = engine.load();
    return e->executing_cpu ? e->executing_cpu() : nullptr;
}

void engine_request_exit(CpuCommon *cpu)
{
    const ExecEngineOps *e = engine.load();
    if (cpu && e->request_exit)
        e->request_exit(cpu);
}

IcountBudget *engine_icount_budget(CpuCommon *cpu)
{
    const ExecEngineOps *e = engine.load();
    return cpu && e->icount_budget ? e->icount_budget(cpu) : nullptr;
}

int engine_clock_read_forbidden(CpuCommon *cpu)
{
    const ExecEngineOps *e = engine.load();
    return cpu && e->clock_read_forbidden ? e->clock_read_forbidden(cpu) : 0;
}

void engine_cancel_accel(CpuCommon *cpu)
{
    const ExecEngineOps *e = engine.load();
    if (cpu && e->cancel_accel)
        e->cancel_accel(cpu);
}

int engine_timers_suppressed(CpuCommon *cpu)
{
    const ExecEngineOps *e = engine.load();
    return cpu && e->timers_suppressed ? e->timers_suppressed(cpu) : 0;
}

// An empty slot counts as able to run, while an empty has_work slot counts as idle, which lets the
// wait round sleep.
static int engine_can_run(CpuCommon *cpu)
{
    const ExecEngineOps *e = engine.load();
    return e->can_run ? e->can_run(cpu) : 1;
}

static int engine_has_work(CpuCommon *cpu)
{
    const ExecEngineOps *e = engine.load();
    return e->has_work ? e->has_work(cpu) : 0;
}

static int engine_cpu_exec(CpuCommon *cpu)
{
    const ExecEngineOps *e = engine.load();
    return e->cpu_exec ? e->cpu_exec(cpu) : EXEC_EXIT_HALTED;
}

// ---- state

int vm_run_flag;
int shutdown_request, reset_request, powerdown_request, debug_request;
int vmstop_request;
std::atomic<CpuCommon *> next_cpu_to_run;
CpuCommon *loop_current_cpu;
// Starting at 1 makes the first turn of a running VM leave the CPU phase before any CPU has run,
// so a wait round comes first.
std::atomic<int> alarm_pending{1};

static std::atomic<int> quit_signal;        // a quit signal the loop must serve
static std::atomic<int> main_loop_active;

// ---- reset handlers

struct ResetEntry {
    ResetHandler *fn;
    void *opaque;
    ResetEntry *next;
};

static ResetEntry *reset_handlers;

void reset_handler_add(ResetHandler *fn, void *opaque)
{
    ResetEntry *e = mem_new_zeroed<ResetEntry>();
    e->fn = fn;
    e->opaque = opaque;
    ResetEntry **p = &reset_handlers;
    while (*p)
        p = &(*p)->next;
    *p = e;
}

// Both fn and opaque must match, and one call removes one entry, so a handler added twice needs
// two removals.
void reset_handler_remove(ResetHandler *fn, void *opaque)
{
    for (ResetEntry **p = &reset_handlers; *p; p = &(*p)->next) {
        if ((*p)->fn == fn && (*p)->opaque == opaque) {
            ResetEntry *e = *p;
            *p = e->next;
            mem_free(e);
            return;
        }
    }
}

// The address of the next entry is held during the call, so a handler must not remove the one
// registered right after it.
void run_reset_handlers(void)
{
    for (ResetEntry *e = reset_handlers, *next; e; e = next) {
        next = e->next;   // a handler may remove itself
        e->fn(e->opaque);
    }
}

// ---- run state

struct RunStateHandler {
    RunStateFn *fn;
    void *opaque;
    RunStateHandler *next;
};

static RunStateHandler *run_state_handlers;   // newest first

RunStateHandler *run_state_handler_add(RunStateFn *fn, void *opaque)
{
    RunStateHandler *h = mem_new_zeroed<RunStateHandler>();
    h->fn = fn;
    h->opaque = opaque;
    h->next = run_state_handlers;
    run_state_handlers = h;
    return h;
}

// Compares addresses only, so a handle that is no longer in the list does nothing.
void run_state_handler_remove(RunStateHandler *h)
{
    for (RunStateHandler **p = &run_state_handlers; *p; p = &(*p)->next) {
        if (*p == h) {
            *p = h->next;
            mem_free(h);
            return;
        }
    }
}

void run_state_handlers_clear(void)
{
    while (run_state_handlers)
        run_state_handler_remove(run_state_handlers);
}

static void run_state_notify(int running, int reason)
{
    for (RunStateHandler *h = run_state_handlers, *next; h; h = next) {
        next = h->next;
        h->fn(h->opaque, running, reason);
    }
}

// The ticks and the flag change before the handlers are told, so a handler already sees a running
// VM. The early return means handlers hear of real changes only, not of repeated calls.
void vm_resume(void)
{
    if (vm_run_flag)
        return;
    guest_ticks_start();
    vm_run_flag = 1;
    run_state_notify(1, 0);
    alarm_rearm_if_dynticks(active_alarm_timer);
}

void vm_pause(int reason)
{
    if (!vm_run_flag)
        return;
    guest_ticks_stop();
    vm_run_flag = 0;
    run_state_notify(0, reason);
}

// ---- requests

void main_loop_notify(void)
{
    engine_request_exit(engine_executing_cpu());
}

void request_shutdown(void)
{
    shutdown_request = 1;
    main_loop_notify();
}

void request_reset(void)
{
    if (no_reboot)
        shutdown_request = 1;
    else
        reset_request = 1;
    main_loop_notify();
}

void request_powerdown(void)
{
    powerdown_request = 1;
    main_loop_notify();
}

// Reading clears the flag, so several requests made before the loop looks are served as one.
static int take_flag(int *flag)
{
    int v = *flag;
    *flag = 0;
    return v;
}

int take_shutdown_request(void) { return take_flag(&shutdown_request); }
int take_reset_request(void) { return take_flag(&reset_request); }
int take_powerdown_request(void) { return take_flag(&powerdown_request); }

// The text is freed last because the order change reads it and the removal compares its address.
// It must be registered with that same pointer as opaque, or the entry would stay in the list.
// Removing itself is allowed since run_reset_handlers already holds the next entry.
void boot_once_restore(void *saved_order)
{
    boot_order_change((const char *)saved_order);
    reset_handler_remove(boot_once_restore, saved_order);
    mem_free(saved_order);
}

void hardware_error(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    fprintf(stderr, "vexa: hardware error: ");
    vfprintf(stderr, fmt, ap);
    fprintf(stderr, "\n");
    va_end(ap);
    // The message is already on stderr by now, so it is not lost if the dump itself fails.
    const ExecEngineOps *e = engine.load();
    if (e->dump_cpus)
        e->dump_cpus();
    abort();
}

void cpu_thread_setup(CpuCommon *cpu) {}
int cpu_is_self_thread(CpuCommon *cpu) { return 1; }
void cpu_kick_thread(CpuCommon *cpu) {}

// ---- main-loop event and signals

void wait_object_noop(void *opaque) {}

void vexa_init_main_loop(void)
{
    if (main_loop_event)
        return;
    // Auto-reset lets one signal end one wait and then clears the event, so its callback has
    // nothing to do.
    main_loop_event = host_event_new(HOST_EVENT_AUTO_RESET);
    if (!main_loop_event || wait_object_add(main_loop_event, wait_object_noop, nullptr) < 0) {
        perror("Failed CreateEvent");
        fprintf(stderr, "vexa_init_main_loop failed\n");
        exit(1);
    }
}

void main_loop_event_signal(void)
{
    if (main_loop_event)
        host_event_set(main_loop_event);
}

static std::atomic<int> ending;

// Only the first thread to get here ends the process; the other waits for it.
[[noreturn]] static void end_on_signal(int signo)
{
    // exchange gives 0 to the first caller and 1 to a later one, which then sleeps for good, so
    // exit runs once. SIGINT (2) ends with code 130, SIGTERM (15) with 143.
    if (ending.exchange(1)) {
        for (;;)
            pause();
    }
    host_terminal_restore();
    exit(128 + signo);
}

// On the host's signal thread. With the loop running, the main thread ends
// the program at its next request check (the CPU is kicked, the wait woken);
// otherwise, or when the loop does not answer within a second, this thread does.
static void console_quit(int signo)
{
    if (main_loop_active.load()) {
        // Stored before the wake-ups, so the main thread finds it whichever one reaches it. The
        // pending alarm stops the CPU phase from starting another CPU, the exit request gets the
        // current one out, and the event ends a wait.
        quit_signal.store(signo);
        alarm_pending.store(1);
        engine_request_exit(engine_executing_cpu());
        main_loop_event_signal();
        struct timespec ts = { 0, 10000000 };
        // 100 sleeps of 10 ms make the second. main_loop_active drops only when the loop ends by
        // itself; if the main thread is already exiting for the signal it stays 1, and this thread
        // then parks in end_on_signal.
        for (int i = 0; i < 100 && main_loop_active.load(); i++)
            nanosleep(&ts, nullptr);
    }
    end_on_signal(signo);
}

void console_signals_install(void)
{
    if (!host_signals_install(console_quit))
        perror("vexa: signal handlers");
}

// ---- the loop

int main_loop_wait_timeout(void)
{
    if (!vm_run_flag)
        return 5000;
    for (CpuCommon *cpu = engine_first_cpu(); cpu; cpu = engine_next_cpu(cpu)) {
        if (engine_has_work(cpu))
            return 0;
    }
    return icount_mode ? icount_idle_timeout() : 5000;
}

// The budget is granted just before the CPU runs and the rest is returned right after, so no CPU
// keeps a grant between its turns. Without icount_mode, or with no budget from the engine, the CPU
// simply runs.
static void cpu_phase_run(CpuCommon *cpu, int *ret)
{
    IcountBudget *budget = icount_mode ? engine_icount_budget(cpu) : nullptr;
    if (budget)
        icount_budget_grant(budget);
    *ret = engine_cpu_exec(cpu);
    if (budget)
        icount_budget_return(budget);
}

// A CPU that has just started others lets each of them have turns before
// its own next one (firmware times its wait for them as it runs).
static CpuCommon *held_cpu;   // not saved
// Counts the held CPU's turns still to be passed over. If A sets 2 and B is the only other CPU,
// the order is B, A passed over, B, A passed over, B, and then A runs.
static int held_passes;

void main_loop_hold_running_cpu(int passes)
{
    held_cpu = loop_current_cpu;
    held_passes = passes;
}

// The CPU phase walks from next_cpu_to_run to the end of the list, and a null there means start at
// the first CPU. Requests are looked at only after the wait round, so whoever makes one must also
// get the CPU out of its loop.
int main_loop_turn(void)
{
    int timeout = -1;
    CpuCommon *cpu = next_cpu_to_run.load();
    if (!cpu)
        cpu = engine_first_cpu();
    while (cpu) {
        next_cpu_to_run.store(cpu);
        loop_current_cpu = cpu;
        // Tested before each CPU, not once per turn, since the CPU that ran before may have paused
        // the VM.
        if (!vm_run_flag) {
            timeout = 5000;
            break;
        }
        // The exchange consumes the alarm, so one alarm cuts one CPU phase short. next_cpu_to_run
        // already names this CPU, so it does not lose its turn.
        if (alarm_pending.exchange(0))
            break;      // this CPU starts the next turn
        int ret = 0;
        if (cpu == held_cpu && held_passes > 0)
            held_passes--;
        else if (engine_can_run(cpu))
            cpu_phase_run(cpu, &ret);
        if (ret == EXEC_EXIT_DEBUG) {
            if (hooks->gdb_select_cpu)
                hooks->gdb_select_cpu(cpu);
            // Served after the wait round by pausing the VM. The break leaves next_cpu_to_run on
            // this CPU, so it is the first to run after a resume.
            debug_request = 1;
            break;
        }
        cpu = engine_next_cpu(cpu);
        next_cpu_to_run.store(cpu);
    }
    if (timeout < 0)
        timeout = main_loop_wait_timeout();

    event_loop_wait(timeout);

    if (int sig = quit_signal.load()) {
        // The alarm timer is stopped before the exit begins. The signal is not cleared, as this
        // path does not return.
        quit_alarm_timer();
        end_on_signal(sig);
    }

    if (!powerdown_request && !reset_request && !shutdown_request && !debug_request)
        return 0;
    if (take_flag(&debug_request))
        vm_pause(EXEC_EXIT_DEBUG);
    // Comes before the reset, so when both are pending the loop ends without running the reset
    // handlers. With no_shutdown set, the first request only pauses the VM and clears the setting;
    // the second one ends the loop.
    if (take_shutdown_request()) {
        if (!no_shutdown)
            return 1;
        vm_pause(0);
        no_shutdown = 0;
    }
    if (take_reset_request())
        run_reset_handlers();
    // The request is taken before the hook is tested, so without a hook it is dropped and does not
    // stay set.
    if (take_powerdown_request() && hooks->acpi_power_button_press)
        hooks->acpi_power_button_press();
    int reason = vmstop_request;
    vmstop_request = 0;
    if (reason)
        vm_pause(reason);
    return 0;
}

void main_loop_run(void)
{
    // While this is 1, console_quit leaves the ending to the loop; before and after, the signal
    // thread ends the process itself.
    main_loop_active.store(1);
    while (!main_loop_turn()) {
    }
    main_loop_active.store(0);
}

void main_loop_end(void)
{
    quit_alarm_timer();
}
