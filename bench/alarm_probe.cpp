// Alarm probe: how late 1 ms timers fire through the main loop, and how soon
// a CPU spinning in translated code is kicked out once a timer is due.
// Prints percentiles; exits 1 when the 99th percentile lateness exceeds 5 ms
// or the median kick latency exceeds 2 ms. Run it on an idle machine.
#include "host/alarm_thread.h"
#include "runtime/alarm.h"
#include "runtime/clock.h"
#include "runtime/main_loop.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <vector>

namespace {

struct SpinCpu {
    std::atomic<int> exit_request{0};
};
SpinCpu spin_cpu;
std::atomic<SpinCpu *> executing;
bool spin_enabled;

std::vector<int64_t> lateness, kicks;
ClockTimer *tick;
std::atomic<int64_t> due_ns;
int samples = 2000, kick_trials = 300;

CpuCommon *cpu_ptr() { return spin_enabled ? (CpuCommon *)&spin_cpu : nullptr; }

int spin_exec(CpuCommon *)
{
    executing.store(&spin_cpu);
    int64_t start = host_monotonic_ns();
    while (!spin_cpu.exit_request.load() && host_monotonic_ns() - start < 1000000000) {
    }
    int64_t end = host_monotonic_ns();
    int64_t due = due_ns.load();
    if (due && start < due && end >= due) {
        kicks.push_back(end - due);
        due_ns.store(0);
    }
    spin_cpu.exit_request.store(0);
    executing.store(nullptr);
    return EXEC_EXIT_INTERRUPT;
}

const ExecEngineOps spin_engine = {
    .first_cpu = [] { return cpu_ptr(); },
    .next_cpu = [](CpuCommon *) -> CpuCommon * { return nullptr; },
    .cpu_exec = spin_exec,
    .request_exit = [](CpuCommon *) { spin_cpu.exit_request.store(1); },
    .executing_cpu = [] { return (CpuCommon *)executing.load(); },
    .has_work = [](CpuCommon *) { return 1; },
};

void on_tick(void *)
{
    std::vector<int64_t> &out = spin_enabled ? kicks : lateness;
    if (!spin_enabled) {
        int64_t due = tick->expire_time - clock_offset;
        lateness.push_back(host_clock_ns() - due);
    }
    if ((int)out.size() >= (spin_enabled ? kick_trials : samples)) {
        request_shutdown();
        return;
    }
    int64_t expire = vexa_read_clock(virtual_clock) + 1000000;
    due_ns.store(expire - clock_offset);
    vexa_arm_timer(tick, expire);
}

int64_t pct(std::vector<int64_t> v, double p)
{
    std::sort(v.begin(), v.end());
    return v[(size_t)(p * (v.size() - 1))];
}

void report(const char *what, const std::vector<int64_t> &v)
{
    printf("%-28s n=%zu p50=%.3f ms p99=%.3f ms max=%.3f ms\n", what, v.size(),
           pct(v, 0.5) / 1e6, pct(v, 0.99) / 1e6, pct(v, 1.0) / 1e6);
}

} // namespace

int main()
{
    clocks_init();
    vexa_init_main_loop();
    init_alarm_timer();
    exec_engine_install(&spin_engine);
    vm_resume();
    tick = vexa_new_timer(virtual_clock, on_tick, nullptr);

    vexa_arm_timer(tick, vexa_read_clock(virtual_clock) + 1000000);
    main_loop_run();
    report("1 ms timer lateness", lateness);

    spin_enabled = true;
    next_cpu_to_run.store(nullptr);
    vexa_arm_timer(tick, vexa_read_clock(virtual_clock) + 1000000);
    main_loop_run();
    report("spinning CPU kick latency", kicks);
    main_loop_end();

    bool ok = pct(lateness, 0.99) < 5000000 && pct(kicks, 0.5) < 2000000;
    printf("%s\n", ok ? "ok" : "too late");
    return ok ? 0 : 1;
}
