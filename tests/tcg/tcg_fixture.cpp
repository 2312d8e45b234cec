/*
 * Compiles short op lists with the code generator and runs them on a fake CPU state.
 * tcg_test_setup fills the target configuration, points the slow-path tables at assembly stubs and
 * registers the globals; the test then emits its ops, tcg_test_generate terminates and compiles
 * them, and tcg_test_run executes the result. A memory op that leaves the fast path enters a stub,
 * which notes ESP and EBP for the C body; that body records the call, then moves bytes in
 * guest_backing. The three steps must keep this order, since they share ir_ctx and one code
 * buffer.
 */
#include "tcg_fixture.h"

#include <cstring>

SlowCall slow_calls[64];
int slow_call_count;
uint8_t guest_backing[0x10000];
int test_globals[TEST_NG];
int test_globals64[TEST_NG64];
int test_env_global;
static int current_addr_words;
std::jmp_buf *slow_fault_jmp;
uint64_t slow_fault_addr;

static IrCodeMemory &memory()
{
    // Mapped on first use and kept for the whole process, so each generated block overwrites the
    // one before it.
    static IrCodeMemory m = ir_map_code_memory(1 << 20);
    return m;
}

uint8_t *tcg_test_code() { return memory().code_buffer; }
size_t tcg_test_code_size() { return memory().code_size; }

// ESP and EBP of the last slow-path entry, recorded by the stubs before the C body.
extern "C" uint32_t fake_slow_esp, fake_slow_ebp;
uint32_t fake_slow_esp, fake_slow_ebp;

// Runs first in each fake slow path. Calls past the 64th are counted but not stored, so
// slow_call_count may exceed the array and must be checked before it is used as an index.
static void record(int index, uint64_t addr, uint64_t value, int mode)
{
    if (slow_call_count < 64) {
        // at the entry ESP points at the return address: the call site had ESP + 4
        SlowCall &c = slow_calls[slow_call_count];
        // For example, an entry ESP of 0xffffc01c means 0xffffc020 at the call site, which is
        // aligned.
        c = { index, addr, value, mode, ((fake_slow_esp + 4) & 15) == 0, {} };
        // EBP is the base register of the globals, so it points at the TestEnv. The copies show
        // what had been written back to memory by the time of the call.
        const TestEnv *env = reinterpret_cast<const TestEnv *>(uintptr_t(fake_slow_ebp));
        memcpy(c.g, env->g, sizeof(c.g));
        memcpy(c.scratch, env->scratch, sizeof(c.scratch));
    }
    slow_call_count++;
    // Disarmed before the jump, so one arming gives one fault and a retry of the same address goes
    // through.
    if (slow_fault_jmp && addr == slow_fault_addr) {
        std::jmp_buf *j = slow_fault_jmp;
        slow_fault_jmp = nullptr;
        std::longjmp(*j, 1);
    }
}

// Little-endian, with each byte's address wrapped on its own: two bytes at 0x1ffff come from
// guest_backing[0xffff] and guest_backing[0].
static uint64_t backing_load(uint64_t addr, int bytes)
{
    uint64_t v = 0;
    for (int i = 0; i < bytes; i++)
        v |= uint64_t(guest_backing[(addr + i) & 0xffff]) << (8 * i);
    return v;
}

static void backing_store(uint64_t addr, uint64_t v, int bytes)
{
    for (int i = 0; i < bytes; i++)
        guest_backing[(addr + i) & 0xffff] = uint8_t(v >> (8 * i));
}

// regparm(3) passes the leading integer arguments in EAX, EDX and ECX. A 64-bit address takes two
// of them, so a store's mode lands on the stack, where the body expects it right above its return
// address.
#define RP __attribute__((regparm(3)))
// 64-bit guest forms: (u64 addr, int mode) and (u64 addr, value, int mode)
extern "C" RP uint32_t fake_ld8_64(uint64_t a, int m) { record(0, a, 0, m); return uint32_t(backing_load(a, 1)); }
extern "C" RP uint32_t fake_ld16_64(uint64_t a, int m) { record(1, a, 0, m); return uint32_t(backing_load(a, 2)); }
extern "C" RP uint32_t fake_ld32_64(uint64_t a, int m) { record(2, a, 0, m); return uint32_t(backing_load(a, 4)); }
extern "C" RP uint64_t fake_ld64_64(uint64_t a, int m) { record(3, a, 0, m); return backing_load(a, 8); }
extern "C" RP void fake_st8_64(uint64_t a, uint32_t v, int m) { record(4, a, v, m); backing_store(a, v, 1); }
extern "C" RP void fake_st16_64(uint64_t a, uint32_t v, int m) { record(5, a, v, m); backing_store(a, v, 2); }
extern "C" RP void fake_st32_64(uint64_t a, uint32_t v, int m) { record(6, a, v, m); backing_store(a, v, 4); }
extern "C" RP void fake_st64_64(uint64_t a, uint64_t v, int m) { record(7, a, v, m); backing_store(a, v, 8); }
// 32-bit guest forms
extern "C" RP uint32_t fake_ld8_32(uint32_t a, int m) { record(0, a, 0, m); return uint32_t(backing_load(a, 1)); }
extern "C" RP uint32_t fake_ld16_32(uint32_t a, int m) { record(1, a, 0, m); return uint32_t(backing_load(a, 2)); }
extern "C" RP uint32_t fake_ld32_32(uint32_t a, int m) { record(2, a, 0, m); return uint32_t(backing_load(a, 4)); }
extern "C" RP uint64_t fake_ld64_32(uint32_t a, int m) { record(3, a, 0, m); return backing_load(a, 8); }
extern "C" RP void fake_st8_32(uint32_t a, uint32_t v, int m) { record(4, a, v, m); backing_store(a, v, 1); }
extern "C" RP void fake_st16_32(uint32_t a, uint32_t v, int m) { record(5, a, v, m); backing_store(a, v, 2); }
extern "C" RP void fake_st32_32(uint32_t a, uint32_t v, int m) { record(6, a, v, m); backing_store(a, v, 4); }
extern "C" RP void fake_st64_32(uint32_t a, uint64_t v, int m) { record(7, a, v, m); backing_store(a, v, 8); }

// Entry stubs: note ESP and EBP (the test env), then run the C body with the
// registers and the stack as the generated code left them (the return
// address moves aside), and leave every call-clobbered register that holds
// no result garbled, as a real slow path may.
extern "C" uint32_t fake_slow_ret;
uint32_t fake_slow_ret;
// ESP is noted before the pop because record() adds 4 to it. With the old return address popped,
// the one pushed by the inner call takes its place and stack arguments stay at the offsets the
// body expects. No register changes before that call. The saved address is a single cell, so slow
// paths must not nest.
#define STUB_GARBLE(name, garble) \
    ".globl stub_" #name "\n" "stub_" #name ":\n" \
    "    mov %esp, fake_slow_esp\n" "    mov %ebp, fake_slow_ebp\n" \
    "    popl fake_slow_ret\n" "    call " #name "\n" garble "    pushl fake_slow_ret\n" "    ret\n"
#define GARBLE_ECX "    mov $0x5eed0c0c, %ecx\n"
#define GARBLE_EDX "    mov $0x5eed0d0d, %edx\n"
#define GARBLE_EAX "    mov $0x5eed0a0a, %eax\n"
// The result is in EAX, which therefore stays intact.
#define STUB_LD(name) STUB_GARBLE(name, GARBLE_ECX GARBLE_EDX)
// A 64-bit result comes back in EDX:EAX, which leaves only ECX to garble.
#define STUB_LD64(name) STUB_GARBLE(name, GARBLE_ECX)
#define STUB_ST(name) STUB_GARBLE(name, GARBLE_ECX GARBLE_EDX GARBLE_EAX)
asm(".pushsection .text\n"
    STUB_LD(fake_ld8_64) STUB_LD(fake_ld16_64) STUB_LD(fake_ld32_64) STUB_LD64(fake_ld64_64)
    STUB_ST(fake_st8_64) STUB_ST(fake_st16_64) STUB_ST(fake_st32_64) STUB_ST(fake_st64_64)
    STUB_LD(fake_ld8_32) STUB_LD(fake_ld16_32) STUB_LD(fake_ld32_32) STUB_LD64(fake_ld64_32)
    STUB_ST(fake_st8_32) STUB_ST(fake_st16_32) STUB_ST(fake_st32_32) STUB_ST(fake_st64_32)
    ".popsection\n");
extern "C" char stub_fake_ld8_64[], stub_fake_ld16_64[], stub_fake_ld32_64[], stub_fake_ld64_64[],
    stub_fake_st8_64[], stub_fake_st16_64[], stub_fake_st32_64[], stub_fake_st64_64[],
    stub_fake_ld8_32[], stub_fake_ld16_32[], stub_fake_ld32_32[], stub_fake_ld64_32[],
    stub_fake_st8_32[], stub_fake_st16_32[], stub_fake_st32_32[], stub_fake_st64_32[];

int tcg_test_setup(int addr_words, bool rorx)
{
    IrTargetConfig cfg = {};
    cfg.guest_addr_words = addr_words;
    // Without BMI2 on the host, rorx would be an illegal instruction, so the request is dropped
    // there.
    cfg.host_rorx = rorx && __builtin_cpu_supports("bmi2");
    // Serves both entry layouts, as tlb32 shares its start with tlb64 in the union.
    cfg.tlb_offset = offsetof(TestEnv, tlb64);
    if (addr_words == 2) {
        // Log2 of the entry size: 1 << 5 is the 32 bytes of TestTlbEntry64.
        cfg.tlb_entry_bits = 5;
        cfg.tlb_read_tag = offsetof(TestTlbEntry64, read);
        cfg.tlb_write_tag = offsetof(TestTlbEntry64, write);
        cfg.tlb_addend = offsetof(TestTlbEntry64, addend);
        // Ordered by access size, 1, 2, 4 and 8 bytes, to match the index each body passes to
        // record(): loads 0-3, stores 4-7.
        void *ld[] = { stub_fake_ld8_64, stub_fake_ld16_64, stub_fake_ld32_64, stub_fake_ld64_64 };
        void *st[] = { stub_fake_st8_64, stub_fake_st16_64, stub_fake_st32_64, stub_fake_st64_64 };
        memcpy(cfg.slow_load, ld, sizeof(ld));
        memcpy(cfg.slow_store, st, sizeof(st));
    } else {
        cfg.tlb_entry_bits = 4;
        cfg.tlb_read_tag = offsetof(TestTlbEntry32, read);
        cfg.tlb_write_tag = offsetof(TestTlbEntry32, write);
        cfg.tlb_addend = offsetof(TestTlbEntry32, addend);
        void *ld[] = { stub_fake_ld8_32, stub_fake_ld16_32, stub_fake_ld32_32, stub_fake_ld64_32 };
        void *st[] = { stub_fake_st8_32, stub_fake_st16_32, stub_fake_st32_32, stub_fake_st64_32 };
        memcpy(cfg.slow_load, ld, sizeof(ld));
        memcpy(cfg.slow_store, st, sizeof(st));
    }
    cfg.block_entry_area = memory().block_entry_area;
    // The fake slow paths never write the first half of scratch.
    cfg.mem_op_kept_lo = offsetof(TestEnv, scratch);
    cfg.mem_op_kept_hi = offsetof(TestEnv, scratch) + 32;
    current_addr_words = addr_words;
    ir_init_context(&ir_ctx, &cfg);
    ir_set_frame(&ir_ctx, IR_REG_EBP, offsetof(TestEnv, spill), 512);
    ir_ctx.code_limit = memory().code_buffer + memory().code_size;
    test_env_global = ir_new_global_reg(IR_REG_EBP, "env");
    static const char *names[TEST_NG] = { "g0", "g1", "g2", "g3", "g4", "g5",
                                          "g6", "g7", "g8", "g9", "g10", "g11" };
    for (int i = 0; i < TEST_NG; i++)
        test_globals[i] = ir_new_global_mem_i32(IR_REG_EBP, offsetof(TestEnv, g) + 4 * i, names[i]);
    static const char *names64[TEST_NG64] = { "q0", "q1", "q2" };
    for (int i = 0; i < TEST_NG64; i++)
        test_globals64[i] = ir_new_global_mem_i64(IR_REG_EBP, offsetof(TestEnv, g64) + 8 * i,
                                                  names64[i]);
    // Cleared only here, so a test that runs its code again has to reset the count itself.
    slow_call_count = 0;
    return test_env_global;
}

int tcg_test_generate()
{
    ir_gen_end();
    return ir_generate(&ir_ctx, tcg_test_code());
}

void tcg_test_reset_with_page_1000(TestEnv &env, int aw, int mode)
{
    memset(&env, 0, sizeof(env));
    // All-ones tags match no page-aligned address. Left at zero, they would be valid tags for page
    // 0.
    memset(&env.tlb64, 0xff, sizeof(env.tlb64));
    // The addend is added to the full guest address, so 0x1100 hits guest_backing[0x1100], the
    // same byte the slow path would use.
    uint32_t addend = uint32_t(uintptr_t(guest_backing));
    if (aw == 2) {
        // Page 0x1000 is page number 1, hence entry 1.
        TestTlbEntry64 *e = &env.tlb64[mode][1];
        e->read = e->write = 0x1000, e->addend = addend;
    } else {
        TestTlbEntry32 *e = &env.tlb32[mode][1];
        e->read = e->write = 0x1000, e->addend = addend;
    }
}

uint32_t tcg_test_run(TestEnv *env)
{
    return ir_exec_code(&ir_ctx, env, tcg_test_code());
}
