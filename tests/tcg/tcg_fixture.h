// Shared set-up of the code generator tests: a fake CPU state with memory
// globals, a spill area and a soft TLB, fake regparm(3) slow paths, and one
// executable mapping for the entry area and the code.
#pragma once
#include "tcg/tcg.h"
#include "tcg/i386/tcg-target.h"

#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <gtest/gtest.h>

enum { TEST_NG = 12, TEST_NG64 = 3 };

struct TestTlbEntry64 {
    uint64_t read, write, code;
    uint32_t addend, pad;
};
struct TestTlbEntry32 {
    uint32_t read, write, code, addend;
};
static_assert(sizeof(TestTlbEntry64) == 32 && sizeof(TestTlbEntry32) == 16);

struct TestEnv {
    uint32_t g[TEST_NG];            // 32-bit memory globals g0..g11
    uint32_t g64[TEST_NG64 * 2];    // 64-bit memory globals q0..q2 (low, high)
    uint32_t scratch[16];           // host memory for ld/st ops based on env
    alignas(16) uint8_t spill[512];
    union {
        TestTlbEntry64 tlb64[IR_TLB_MODES][IR_TLB_ENTRIES];
        TestTlbEntry32 tlb32[IR_TLB_MODES][IR_TLB_ENTRIES];
    };
};

// Slow-path calls seen by the fake slow paths.
struct SlowCall {
    int index;                      // 0-3 loads, 4-7 stores
    uint64_t addr;
    uint64_t value;
    int mode;
    bool aligned;                   // ESP % 16 == 0 at the call
    uint32_t g[TEST_NG];            // the memory globals as the slow path saw them
    uint32_t scratch[16];           // and the scratch words
};
extern SlowCall slow_calls[64];
extern int slow_call_count;
// Backing memory the fake slow paths read and write: guest address & 0xffff.
extern uint8_t guest_backing[0x10000];
// A fake slow path called for slow_fault_addr leaves by longjmp to
// slow_fault_jmp once it has recorded the call, before it reads or writes (a
// guest fault); null: none. fake_slow_ret: the host return address of the
// last slow call.
extern std::jmp_buf *slow_fault_jmp;
extern uint64_t slow_fault_addr;
extern "C" uint32_t fake_slow_ret;

// Sets up ir_ctx for guest addresses of addr_words words, registers the
// globals "env", g0..g11 and q0..q2; returns the env global. Guest memory ops
// leave scratch[0..7] alone (the range forwarding may keep across them).
// rorx: the TLB index may take BMI2's rorx (where the host has it).
int tcg_test_setup(int addr_words, bool rorx = true);
uint8_t *tcg_test_code();           // code buffer of the test mapping
size_t tcg_test_code_size();
// Generates the current op list (terminated here) into the code buffer; the size.
int tcg_test_generate();
uint32_t tcg_test_run(TestEnv *env);
// A zeroed state whose TLBs hold only guest page 0x1000, readable and
// writable at guest_backing, in mode's TLB.
void tcg_test_reset_with_page_1000(TestEnv &env, int aw, int mode);

extern int test_globals[TEST_NG];   // temp indices of g0..g11
extern int test_globals64[TEST_NG64];
extern int test_env_global;
