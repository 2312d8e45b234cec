// A stand-in execution engine for the main-loop tests: CPUs whose cpu_exec
// runs a scripted body. The loop only ever holds them as CpuCommon pointers.
#pragma once
#include "runtime/clock.h"
#include "runtime/main_loop.h"

#include <atomic>
#include <functional>
#include <vector>

// The exit request is atomic because it may be set from another thread while the scripted body
// polls it. The remaining fields are plain and need no such access from the ops below.
struct FakeCpu {
    int index = 0;
    std::atomic<int> exit_request{0};
    int stop_request = 0, stopped = 0, halted = 0, work = 0, suppress_timers = 0;
    IcountBudget budget{};
    std::function<int(FakeCpu *)> body;    // none: returns EXEC_EXIT_HLT
    int runs = 0;
    FakeCpu *next = nullptr;
};

// A static inside an inline function gives one shared variable for all source files that include
// this header, and returning a reference lets callers assign to it.
inline FakeCpu *&fake_cpu_list() { static FakeCpu *head; return head; }
inline std::atomic<FakeCpu *> &fake_executing() { static std::atomic<FakeCpu *> c; return c; }

inline FakeCpu *as_fake(CpuCommon *c) { return reinterpret_cast<FakeCpu *>(c); }
inline CpuCommon *as_cpu(FakeCpu *c) { return reinterpret_cast<CpuCommon *>(c); }

inline const ExecEngineOps *fake_engine_ops()
{
    static const ExecEngineOps ops = {
        .first_cpu = [] { return as_cpu(fake_cpu_list()); },
        .next_cpu = [](CpuCommon *c) { return as_cpu(as_fake(c)->next); },
        .cpu_exec = [](CpuCommon *c) {
            FakeCpu *f = as_fake(c);
            f->runs++;
            // The CPU is published before the body runs, so executing_cpu can find it meanwhile.
            // The exit request is cleared after the body, so one request ends at most one run.
            fake_executing().store(f);
            int r = f->body ? f->body(f) : EXEC_EXIT_HLT;
            fake_executing().store(nullptr);
            f->exit_request.store(0);
            return r;
        },
        .request_exit = [](CpuCommon *c) { as_fake(c)->exit_request.store(1); },
        .executing_cpu = [] { return as_cpu(fake_executing().load()); },
        .can_run = [](CpuCommon *c) { return (int)(!as_fake(c)->stop_request && !as_fake(c)->stopped); },
        .has_work = [](CpuCommon *c) {
            // A stop request counts as work even on a halted CPU. Otherwise a stopped CPU has
            // none, and a halted one needs its work flag: halted=1 with work=0 gives 0.
            FakeCpu *f = as_fake(c);
            return (int)(f->stop_request || (!f->stopped && (!f->halted || f->work)));
        },
        .timers_suppressed = [](CpuCommon *c) { return as_fake(c)->suppress_timers; },
        .icount_budget = [](CpuCommon *c) { return &as_fake(c)->budget; },
    };
    return &ops;
}

// Links the CPUs in order and installs the engine.
inline void fake_engine_install(std::vector<FakeCpu *> cpus)
{
    for (size_t i = 0; i < cpus.size(); i++) {
        cpus[i]->index = (int)i;
        // The last CPU gets a null link, so a CPU reused from an earlier install does not lead
        // into the old list.
        cpus[i]->next = i + 1 < cpus.size() ? cpus[i + 1] : nullptr;
    }
    fake_cpu_list() = cpus.empty() ? nullptr : cpus[0];
    // The loop's resume position may still name a CPU of the previous install, so it is reset
    // before the new engine takes over.
    next_cpu_to_run.store(nullptr);
    exec_engine_install(fake_engine_ops());
}
