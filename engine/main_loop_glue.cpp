// The main loop's view of the execution engine: its CPU handles are the
// CpuCommon blocks of the CPU list, and each slot maps onto the engine's own
// function for the GuestCpuState around that block.
#include "engine/main_loop_glue.h"
#include "engine/cpu_common.h"
#include "engine/exec_cpu.h"
#include "engine/hovex.h"
#include "runtime/clock.h"
#include "runtime/main_loop.h"

static CpuCommon *common_or_null(GuestCpuState *cpu) { return cpu ? cpu_common(cpu) : nullptr; }

static CpuCommon *ops_first_cpu(void) { return common_or_null(first_cpu); }

static CpuCommon *ops_next_cpu(CpuCommon *c) { return common_or_null(cpu_next(cpu_of_common(c))); }

// The instruction budget the clock grants and takes back. The CPU keeps it as
// the decrementer's low half and extra_count; the main loop works on a copy,
// which goes into the CPU when it starts running and comes back when it stops.
enum { MAX_BUDGET_CPUS = 256 };
static IcountBudget budgets[MAX_BUDGET_CPUS];

static IcountBudget *budget_of(CpuCommon *c)
{
    int n = c->cpu_index;
    return n >= 0 && n < MAX_BUDGET_CPUS ? &budgets[n] : nullptr;
}

static void budget_to_cpu(CpuCommon *c, const IcountBudget *b)
{
    // Both halves: a high half left at 0xffff by an earlier request would end
    // every block at once, and the loop checks the requests itself on entry.
    c->decrementer.half.high = 0;
    c->decrementer.half.low = b->decrementer;
    c->extra_count = b->extra;
}

static void budget_from_cpu(IcountBudget *b, const CpuCommon *c)
{
    b->decrementer = c->decrementer.half.low;
    b->extra = c->extra_count;
}

static int ops_cpu_exec(CpuCommon *c)
{
    IcountBudget *b = exec_icount_enabled() ? budget_of(c) : nullptr;
    if (b)
        budget_to_cpu(c, b);
    int r = cpu_exec(cpu_of_common(c));
    if (b)
        budget_from_cpu(b, c);
    return r;
}

// Atomic stores only: the alarm and signal threads call it.
static void ops_request_exit(CpuCommon *c) { request_cpu_exit(cpu_of_common(c)); }

static CpuCommon *ops_executing_cpu(void) { return common_or_null(__atomic_load_n(&executing_cpu, __ATOMIC_SEQ_CST)); }

static int ops_can_run(CpuCommon *c) { return !c->stop_request && !c->stopped; }

static int ops_has_work(CpuCommon *c)
{
    if (c->stop_request)
        return 1;
    return !c->stopped && (!c->halted || cpu_work_pending(cpu_of_common(c)));
}

static int ops_timers_suppressed(CpuCommon *c) { return (c->single_step & SSTEP_NOTIMER) != 0; }

static IcountBudget *ops_icount_budget(CpuCommon *c)
{
    IcountBudget *b = budget_of(c);
    // A clock read while the CPU runs sees what it has left now.
    if (b && __atomic_load_n(&executing_cpu, __ATOMIC_SEQ_CST) == cpu_of_common(c))
        budget_from_cpu(b, c);
    return b;
}

static int ops_clock_read_forbidden(CpuCommon *c) { return c->running_block.load() && !c->can_do_io; }

static void ops_cancel_accel(CpuCommon *c)
{
    if (hovex_cpu == cpu_of_common(c))
        hovex_cancel_exec();
}

static void ops_dump_cpus(void)
{
    for (GuestCpuState *cpu = first_cpu; cpu; cpu = cpu_next(cpu)) {
        fprintf(stderr, "CPU #%d:\n", cpu_index_of(cpu));
        if (exec_cpu_hooks.dump_state)
            exec_cpu_hooks.dump_state(cpu, stderr, 0);
    }
}

static const ExecEngineOps engine_ops = {
    .first_cpu = ops_first_cpu,
    .next_cpu = ops_next_cpu,
    .cpu_exec = ops_cpu_exec,
    .request_exit = ops_request_exit,
    .executing_cpu = ops_executing_cpu,
    .can_run = ops_can_run,
    .has_work = ops_has_work,
    .timers_suppressed = ops_timers_suppressed,
    .icount_budget = ops_icount_budget,
    .clock_read_forbidden = ops_clock_read_forbidden,
    .cancel_accel = ops_cancel_accel,
    .dump_cpus = ops_dump_cpus,
};

void exec_engine_ops_install(void) { exec_engine_install(&engine_ops); }
