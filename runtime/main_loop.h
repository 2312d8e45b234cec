// Main loop, run state and system requests.
//
// The main loop is the program's only scheduler: on the main thread it runs
// the guest CPUs round robin, then one wait round (event_loop_wait), then
// serves the system requests (debug, shutdown, reset, power-down, VM stop).
// Requesters never act at once: they set a flag and ask the executing CPU to
// leave its loop.
#pragma once
#include <atomic>
#include <cstdint>

#include "engine/exec.h"    // EXEC_EXIT_*: cpu_exec results and stop reasons

struct CpuCommon;       // the engine's CPU handle; the loop never looks inside
struct IcountBudget;    // runtime/clock.h

// The execution engine plugs in here. Until it does (or for any empty slot)
// the loop behaves as if there were no CPUs. A CPU is whatever pointer
// first_cpu/next_cpu hand out; the loop only passes it back to these slots.
//  - first_cpu/next_cpu walk the CPU list (nullptr at the end);
//  - cpu_exec runs one CPU until it leaves its loop and returns its exit code;
//  - request_exit makes that CPU leave translated code at the next block
//    boundary; it is called from the alarm and signal threads too, so it
//    must only use atomics;
//  - executing_cpu is the CPU inside cpu_exec, nullptr outside; any thread;
//  - can_run: no stop request and not stopped;
//  - has_work: a stop request, or not stopped and (not halted or work pending);
//  - timers_suppressed: the debugger's single-step flag that keeps the
//    virtual-clock timers from running (bit 4 of the single-step flags);
//  - icount_budget: the CPU's unspent instruction budget;
//  - clock_read_forbidden: inside a translated block with can-do-I/O clear;
//  - cancel_accel: interrupts the accelerator's execute call when that CPU
//    runs under it (alarm thread);
//  - dump_cpus: writes "CPU #%d:\n" and the register dump of every CPU.
struct ExecEngineOps {
    CpuCommon *(*first_cpu)(void);
    CpuCommon *(*next_cpu)(CpuCommon *cpu);
    int (*cpu_exec)(CpuCommon *cpu);
    void (*request_exit)(CpuCommon *cpu);
    CpuCommon *(*executing_cpu)(void);
    int (*can_run)(CpuCommon *cpu);
    int (*has_work)(CpuCommon *cpu);
    int (*timers_suppressed)(CpuCommon *cpu);
    IcountBudget *(*icount_budget)(CpuCommon *cpu);
    int (*clock_read_forbidden)(CpuCommon *cpu);
    void (*cancel_accel)(CpuCommon *cpu);
    void (*dump_cpus)(void);
};

// Installs the engine (nullptr goes back to no CPUs). The record must live
// until the process ends.
void exec_engine_install(const ExecEngineOps *ops);
// Wrappers over the slots; each answers for an empty slot.
CpuCommon *engine_first_cpu(void);
CpuCommon *engine_executing_cpu(void);
void engine_request_exit(CpuCommon *cpu);       // nothing for nullptr
IcountBudget *engine_icount_budget(CpuCommon *cpu);
int engine_clock_read_forbidden(CpuCommon *cpu);
void engine_cancel_accel(CpuCommon *cpu);       // nothing for nullptr
int engine_timers_suppressed(CpuCommon *cpu);

// Neighbours the request step reaches: the debugger's CPU selection and the
// ACPI power button. Empty slots do nothing.
struct MainLoopHooks {
    void (*gdb_select_cpu)(CpuCommon *cpu);
    void (*acpi_power_button_press)(void);
};
void main_loop_hooks_install(const MainLoopHooks *hooks);

extern int vm_run_flag;                 // 1 while the VM runs
extern int shutdown_request, reset_request, powerdown_request, debug_request;
extern int vmstop_request;              // a stop reason; nothing sets it
extern std::atomic<CpuCommon *> next_cpu_to_run;   // read by the alarm thread
extern CpuCommon *loop_current_cpu;
extern std::atomic<int> alarm_pending;  // set by the alarm thread, initially 1

// Reset handlers: run at every system reset, in registration order.
typedef void ResetHandler(void *opaque);
// Appends a handler run at every system reset, in registration order.
void reset_handler_add(ResetHandler *fn, void *opaque);
// Removes the first entry with that callback and opaque.
void reset_handler_remove(ResetHandler *fn, void *opaque);
void run_reset_handlers(void);

// Run-state handlers: told of every start (running 1, reason 0) and stop
// (running 0, the stop reason); the newest is called first.
typedef void RunStateFn(void *opaque, int running, int reason);
struct RunStateHandler;
RunStateHandler *run_state_handler_add(RunStateFn *fn, void *opaque);
void run_state_handler_remove(RunStateHandler *h);
// Empties the list (start-up step 1).
void run_state_handlers_clear(void);

// Starts a stopped VM: ticks, vm_run_flag, handlers, then the dynticks re-arm.
void vm_resume(void);
// Stops a running VM with a reason (EXEC_EXIT_INTERRUPT, EXEC_EXIT_DEBUG, 0).
void vm_pause(int reason);

void request_shutdown(void);
void request_reset(void);               // the shutdown request with no_reboot
void request_powerdown(void);
void main_loop_notify(void);            // only the exit request
int take_shutdown_request(void);
int take_reset_request(void);
int take_powerdown_request(void);

// The reset handler of "-boot once=": restores the saved order (a
// mem_alloc'd text, freed here) at the first reset and removes itself.
void boot_once_restore(void *saved_order);

// "vexa: hardware error: " and the message on stderr, the CPU dump, abort.
[[noreturn]] void hardware_error(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// The CPU phase passes over the CPU running now this many times before it
// runs again, so that every other CPU gets as many turns first.
void main_loop_hold_running_cpu(int passes);

// The whole emulator runs on one thread: these answer for the CPU code.
void cpu_thread_setup(CpuCommon *cpu);
int cpu_is_self_thread(CpuCommon *cpu);
void cpu_kick_thread(CpuCommon *cpu);

// Start-up step 10: creates the main-loop event (wait object 0). On failure
// prints "Failed CreateEvent" (perror) and "vexa_init_main_loop failed\n" and
// exits 1.
void vexa_init_main_loop(void);
// Wakes a wait round in progress (any thread, also signal context).
void main_loop_event_signal(void);
void wait_object_noop(void *opaque);

// Routes SIGINT, SIGTERM and SIGHUP to a clean end (terminal restored, exit
// code 128 + the signal number) and ignores SIGPIPE. Call first in start-up.
void console_signals_install(void);

// One turn: CPU phase, timeout, wait round, requests. Returns 1 when a
// shutdown request ends the loop, else 0.
int main_loop_turn(void);
// Runs turns until a shutdown request ends the loop (start-up step 42, first
// half; the caller then runs main_loop_end and the network release).
void main_loop_run(void);
// After the loop: stops the alarm timer in use and forgets it.
void main_loop_end(void);
// The wait timeout the next turn would use, in ms (exposed for tests).
int main_loop_wait_timeout(void);
