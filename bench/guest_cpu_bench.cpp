// Guest CPU speed: one loop of plain 32-bit integer code (arithmetic, loads and
// stores over a 64 KiB buffer, a call and return, branches) run natively in this
// process and translated in the bare test machine; prints both times and the ratio.
#include "bare_machine.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// The same bytes run natively and as guest code: position independent, the
// buffer in ESI, the iteration count in ECX, the result in EAX.
__asm__(".text\n"
        ".globl bench_loop_start\n"
        ".globl bench_loop_end\n"
        "bench_loop_start:\n"
        "  push %ebx\n  push %edi\n  push %ebp\n"
        "  xor %eax, %eax\n  xor %edx, %edx\n"
        "1:\n"
        "  mov %ecx, %ebx\n"
        "  and $0x3fff, %ebx\n"
        "  mov (%esi,%ebx,4), %edi\n"
        "  add %ecx, %edi\n"
        "  xor %eax, %edi\n"
        "  mov %edi, (%esi,%ebx,4)\n"
        "  call 2f\n"
        "  test $1, %cl\n"
        "  jz 3f\n"
        "  add $3, %edx\n"
        "3:\n"
        "  dec %ecx\n"
        "  jnz 1b\n"
        "  add %edx, %eax\n"
        "  pop %ebp\n  pop %edi\n  pop %ebx\n"
        "  ret\n"
        "2:\n"
        "  lea 7(%eax,%edi), %eax\n"
        "  rol $5, %eax\n"
        "  ret\n"
        "bench_loop_end:\n");
extern "C" const uint8_t bench_loop_start[], bench_loop_end[];

static uint32_t run_native(uint32_t *buf, uint32_t n)
{
    uint32_t result;
    __asm__ __volatile__("call bench_loop_start"
                         : "=a"(result), "+c"(n), "+S"(buf)
                         :
                         : "edx", "memory", "cc");
    return result;
}

static double seconds_since(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

int main(int argc, char **argv)
{
    uint32_t n = argc > 1 ? (uint32_t)strtoul(argv[1], nullptr, 0) : 20000000;
    enum : uint32_t { STUB = 0x1000, CODE = 0x2000, BUF = 0x100000, STACK = 0x80000 };

    static uint32_t buf[0x4000];
    memset(buf, 0, sizeof(buf));
    auto t0 = std::chrono::steady_clock::now();
    uint32_t native = run_native(buf, n);
    double native_s = seconds_since(t0);

    bare_machine_init();
    bare_reset(BARE_PROT32, STUB);
    // call CODE; mov dx, exit port; out dx, al; hlt
    uint32_t rel = CODE - (STUB + 5);
    uint8_t stub[] = {0xe8, (uint8_t)rel, (uint8_t)(rel >> 8), (uint8_t)(rel >> 16),
                      (uint8_t)(rel >> 24), 0x66, 0xba, BARE_EXIT_PORT & 0xff,
                      BARE_EXIT_PORT >> 8, 0xee, 0xf4};
    bare_load(STUB, stub, sizeof(stub));
    bare_load(CODE, bench_loop_start, (uint32_t)(bench_loop_end - bench_loop_start));
    memset(bare_ram() + BUF, 0, sizeof(buf));
    GuestCpuState *cpu = bare_cpu();
    cpu->gpr[R_ESI] = BUF;
    cpu->gpr[R_ECX] = n;
    cpu->gpr[R_ESP] = STACK;
    t0 = std::chrono::steady_clock::now();
    BareRun r = bare_run(600000);
    double emulated_s = seconds_since(t0);
    uint32_t emulated = (uint32_t)cpu->gpr[R_EAX];

    if (r.end != BARE_END_EXIT || emulated != native ||
        memcmp(bare_ram() + BUF, buf, sizeof(buf)) != 0) {
        fprintf(stderr, "guest run did not match: end %d, eax %08x, native %08x\n", (int)r.end,
                emulated, native);
        return 1;
    }
    printf("iterations      %u\n", n);
    printf("native          %.3f s\n", native_s);
    printf("emulated        %.3f s\n", emulated_s);
    printf("ratio           %.2fx\n", emulated_s / native_s);
    return 0;
}
