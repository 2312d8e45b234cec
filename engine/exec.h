// The execution engine's CPU side as code built once sees it (device models,
// the main loop, the monitor): the CPU list, requests posted to a CPU, the
// execution loop's exit codes, the code cache switches and the debug points.
// GuestCpuState (x86/) stays opaque here; its engine block is CpuCommon
// (engine/cpu_common.h, TARGET code only).
//
// Nothing implements the functions of this header yet except where noted:
// they belong to the soft TLB, block cache, execution loop and debug points.
#pragma once
#include <cstdint>
#include <cstdio>

struct GuestCpuState;
struct DebugBreakpoint;
struct DebugWatchpoint;

// Interrupt-request word bits (post_interrupt_request / clear_interrupt_request).
enum : uint32_t {
    INTREQ_HARD = 0x0002,          // hardware interrupt pending at the interrupt controller
    INTREQ_LEAVE_BLOCK = 0x0004,   // leave the running chain, look the next block up afresh
    INTREQ_SMI = 0x0040,
    INTREQ_DEBUG = 0x0080,         // stop with EXEC_EXIT_DEBUG (watchpoints)
    INTREQ_VINTR = 0x0100,         // SVM virtual interrupt
    INTREQ_NMI = 0x0200,
    INTREQ_INIT = 0x0400,
    INTREQ_SIPI = 0x0800,
    INTREQ_MCE = 0x1000,           // machine check (vector 18)
};

// cpu_exec results and exception-index values of 0x10000 and up; 0-255 are guest
// vectors to deliver, -1 none.
enum : int32_t {
    EXCP_NONE = -1,
    EXEC_EXIT_INTERRUPT = 0x10000,   // exit request seen or instruction budget exhausted
    EXEC_EXIT_HLT = 0x10001,         // HLT / MWAIT / triple fault
    EXEC_EXIT_DEBUG = 0x10002,       // breakpoint, watchpoint, single step, debug request
    EXEC_EXIT_HALTED = 0x10003,      // halted with nothing to wake it, or INIT taken
};

// Debugger single-step flags (set_single_step_mode).
enum { SSTEP_ENABLE = 0x1, SSTEP_NOIRQ = 0x2, SSTEP_NOTIMER = 0x4 };

// Breakpoint and watchpoint flags.
enum : uint32_t {
    WP_READ = 0x01,
    WP_WRITE = 0x02,
    WP_ACCESS = 0x03,
    WP_STOP_BEFORE = 0x04,     // stop before the access (no caller sets it)
    WP_HIT = 0x08,             // set while the last checked access matched
    BP_OWNER_DEBUGGER = 0x10,  // the GDB stub's points (inserted at the list head)
    BP_OWNER_CPU = 0x20,       // backing the guest's DR0-DR3
};

// ---- CPU list and requests ----------------------------------------------------
extern GuestCpuState *first_cpu;       // head of the CPU list
extern GuestCpuState *executing_cpu;   // the CPU inside cpu_exec, null otherwise
GuestCpuState *cpu_next(GuestCpuState *cpu);     // next CPU of the list, or null
int cpu_index_of(GuestCpuState *cpu);            // 0 for the first CPU
GuestCpuState *find_cpu_by_index(int index);     // null when absent

// Runs the CPU until something outside it needs attention; returns an exit code
// (EXEC_EXIT_*). Main thread.
int cpu_exec(GuestCpuState *cpu);
// Exit request := 1 and the running block is unchained. Safe from the alarm thread.
void request_cpu_exit(GuestCpuState *cpu);
// ORs mask into the interrupt-request word and makes the CPU leave its block.
void post_interrupt_request(GuestCpuState *cpu, uint32_t mask);
void clear_interrupt_request(GuestCpuState *cpu, uint32_t mask);
// Non-zero when NMI, INIT or SIPI is requested, or INTREQ_HARD with EFLAGS.IF set.
int cpu_work_pending(GuestCpuState *cpu);

typedef void DebugExceptionHook(GuestCpuState *cpu);
// Installs the hook called when cpu_exec leaves with EXEC_EXIT_DEBUG; returns the previous one.
DebugExceptionHook *set_debug_exception_hook(DebugExceptionHook *hook);

// "vexa: fatal: ", the message, a register dump on standard error and into the
// log (which is then closed), abort.
[[noreturn]] void cpu_fatal(GuestCpuState *cpu, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));

// ---- Code cache -----------------------------------------------------------
// Once at start-up: code buffer of code_buffer_bytes (0: guest RAM / 4; at least
// 1 MiB), block records, code generator, and phys_memory_init.
void start_exec_engine(uint32_t code_buffer_bytes);
void flush_code_cache(GuestCpuState *cpu);
// The monitor's "info jit".
typedef int StatsPrintFn(FILE *stream, const char *fmt, ...);
void dump_block_cache_stats(FILE *stream, StatsPrintFn *print);

// ---- Debug points (addresses are guest virtual) --------------------------------
int insert_breakpoint(GuestCpuState *cpu, uint64_t pc, uint32_t flags, DebugBreakpoint **out);
int remove_breakpoint(GuestCpuState *cpu, uint64_t pc, uint32_t flags);          // 0 or -2
void remove_breakpoint_entry(GuestCpuState *cpu, DebugBreakpoint *bp);
void remove_breakpoints_matching(GuestCpuState *cpu, uint32_t mask);
// 0, or -22 with "vexa: tried to set invalid watchpoint at ..." on standard error.
int insert_watchpoint(GuestCpuState *cpu, uint64_t vaddr, uint64_t len, uint32_t flags,
                      DebugWatchpoint **out);
int remove_watchpoint(GuestCpuState *cpu, uint64_t vaddr, uint64_t len, uint32_t flags); // 0 or -2
void remove_watchpoint_entry(GuestCpuState *cpu, DebugWatchpoint *wp);
void remove_watchpoints_matching(GuestCpuState *cpu, uint32_t mask);
// Stores the single-step flags; flushes the code cache when they change.
void set_single_step_mode(GuestCpuState *cpu, int flags);
