// Engine micro-benchmark on the engine tests' small guest: the cost of a
// chained block transition (a one-block loop chained into itself) and of a
// load that hits the inline soft TLB (the same loop with a load added).
// Prints nanoseconds per loop iteration and per TLB-hit load.
#include <cstdio>
#include <ctime>
#include "test_frontend.h"

static double now_ns(void)
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1e9 + ts.tv_nsec;
}

// 0x100: movi r0, n / movi r1, 0x4000 / L: [ld32 r2, [r1]] addi r0, -1 / jnz r0, L / halt
static double run_loop(TestCpu *cpu, uint32_t n, bool with_load)
{
    frontend_reset(cpu);
    uint32_t a = asm_movi(0x100, 0, n);
    a = asm_movi(a, 1, 0x4000);
    uint32_t loop = a;
    if (with_load)
        a = asm_ld32(a, 2, 1);
    a = asm_addi(a, 0, -1);
    a = asm_jnz(a, 0, loop);
    asm_halt(a);
    cpu->pc = 0x100;
    double t0 = now_ns();
    int r = cpu_exec(guest(cpu));
    double t1 = now_ns();
    if (r != EXEC_EXIT_HLT || cpu->regs[0] != 0) {
        fprintf(stderr, "engine_bench: unexpected exit 0x%x\n", r);
        return -1;
    }
    return (t1 - t0) / n;
}

int main()
{
    TestCpu *cpu = frontend_init();
    const uint32_t n = 50000000;
    run_loop(cpu, 1000, false);   // warm up
    double plain = run_loop(cpu, n, false);
    double load = run_loop(cpu, n, true);
    printf("chained block transition (addi + jnz block, chained into itself): %.2f ns/iteration\n", plain);
    printf("same loop with a TLB-hit 32-bit load:                            %.2f ns/iteration\n", load);
    printf("TLB-hit load cost:                                                %.2f ns\n", load - plain);
    return plain < 0 || load < 0;
}
