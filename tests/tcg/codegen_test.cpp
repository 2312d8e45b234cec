// Code generation run natively: helper calls and their stack, 64-bit shifts,
// search_pc, reproducible output, block exits and chaining, leaving generated
// code by longjmp, and the code buffer bound.
#include "tcg_fixture.h"

#include <array>
#include <csetjmp>
#include <cstring>
#include <utility>
#include <vector>

namespace {

// ---- recording helper: N 32-bit stack arguments

extern "C" uint32_t rec_esp;
extern "C" void *rec_target;
uint32_t rec_esp;
void *rec_target;
// Notes ESP at entry, then continues in the C body with the stack untouched.
asm(".pushsection .text\n.globl rec_stub\nrec_stub:\n    mov %esp, rec_esp\n    jmp *rec_target\n.popsection\n");
extern "C" char rec_stub[];

uint32_t rec_args[40];
int rec_count;

template <size_t> using U32 = uint32_t;
template <size_t... I> uint32_t rec_fn(U32<I>... a)
{
    uint32_t v[] = { a..., 0 };
    rec_count = int(sizeof...(I));
    memcpy(rec_args, v, sizeof(uint32_t) * sizeof...(I));
    return 0xabcd0000u + uint32_t(sizeof...(I));
}
template <size_t... I> void *rec_ptr(std::index_sequence<I...>)
{
    return reinterpret_cast<void *>(&rec_fn<I...>);
}
template <size_t... N> std::array<void *, sizeof...(N)> rec_table(std::index_sequence<N...>)
{
    return { rec_ptr(std::make_index_sequence<N>())... };
}

bool code_contains(int size, std::initializer_list<uint8_t> bytes)
{
    std::vector<uint8_t> pat(bytes);
    return memmem(tcg_test_code(), size, pat.data(), pat.size()) != nullptr;
}

TEST(TcgCodegen, HelperArgumentsAndStackAlignmentFor0To33StackWords)
{
    static const std::array<void *, 34> table = rec_table(std::make_index_sequence<34>());
    static TestEnv env;
    for (int n = 0; n <= 33; n++) {
        SCOPED_TRACE(testing::Message() << n << " stack words");
        tcg_test_setup(2);
        ir_start_function(&ir_ctx);
        int args[33];
        for (int i = 0; i < n; i++) {
            // constants, globals in memory and computed temporaries
            if (i % 3 == 0) {
                args[i] = ir_const_i32(0x1000u + i);
            } else if (i % 3 == 1) {
                args[i] = test_globals[i % TEST_NG];
            } else {
                args[i] = ir_new_temp_i32(false);
                ir_gen_op3(IR_OP_add_i32, args[i], test_globals[0], test_globals[1]);
            }
        }
        int f = ir_const_i32(uint32_t(uintptr_t(rec_stub)));
        ir_emit_call(&ir_ctx, f, 0, 0, test_globals[11], n, args);
        ir_gen_op1(IR_OP_exit_tb, 0);
        int size = tcg_test_generate();
        ASSERT_GT(size, 0);
        // 33 words need 144 bytes, more than the 128 the prologue reserves
        bool adjusts = code_contains(size, { 0x81, 0xc4, 0x70, 0xff, 0xff, 0xff });
        EXPECT_EQ(adjusts, n == 33);

        for (int i = 0; i < TEST_NG; i++)
            env.g[i] = 0x100u * i + 7;
        rec_target = table[n];
        rec_count = -1;
        tcg_test_run(&env);
        EXPECT_EQ(rec_count, n);
        EXPECT_EQ((rec_esp + 4) & 15, 0u) << "call arrived with ESP misaligned";
        for (int i = 0; i < n; i++) {
            uint32_t want = i % 3 == 0 ? 0x1000u + i : i % 3 == 1 ? 0x100u * (i % TEST_NG) + 7
                                                                  : (0u + 7) + (0x100u + 7);
            EXPECT_EQ(rec_args[i], want) << "argument " << i;
        }
        EXPECT_EQ(env.g[11], 0xabcd0000u + n);
    }
}

// ---- 64-bit shifts, inline by constant and through the run-time helpers

TEST(TcgCodegen, Shifts64AtTheWordBoundaries)
{
    static TestEnv env;
    const uint64_t value = 0x8123456789abcdefull;
    void *runtime[3] = { reinterpret_cast<void *>(runtime_shl64), reinterpret_cast<void *>(runtime_shr64),
                         reinterpret_cast<void *>(runtime_sar64) };
    for (int kind = 0; kind < 3; kind++) {
        for (int c : { 0, 31, 32, 63 }) {
            SCOPED_TRACE(testing::Message() << "kind " << kind << " count " << c);
            uint64_t want = kind == 0 ? value << c : kind == 1 ? value >> c
                                                               : uint64_t(int64_t(value) >> c);
            tcg_test_setup(2);
            ir_start_function(&ir_ctx);
            ir_emit_shift64_const(test_globals64[1], test_globals64[0], c, kind != 0, kind == 2);
            int f = ir_const_i32(uint32_t(uintptr_t(runtime[kind])));
            int cnt = ir_const_i64(uint64_t(c));
            int args[2] = { test_globals64[0], cnt };
            ir_emit_call(&ir_ctx, f, IR_CALL_PURE | IR_CALL_CONST, 7, test_globals64[2], 2, args);
            ir_gen_op1(IR_OP_exit_tb, 0);
            ASSERT_GT(tcg_test_generate(), 0);
            env.g64[0] = uint32_t(value);
            env.g64[1] = uint32_t(value >> 32);
            tcg_test_run(&env);
            EXPECT_EQ(env.g64[2] | (uint64_t(env.g64[3]) << 32), want) << "inline";
            EXPECT_EQ(env.g64[4] | (uint64_t(env.g64[5]) << 32), want) << "helper";
        }
    }
    EXPECT_EQ(runtime_shl64(value, 64), value);
    EXPECT_EQ(runtime_shl64(3, 63), 1ull << 63);
    EXPECT_EQ(runtime_divu64(7, 0), 0u);
    EXPECT_EQ(runtime_rem64(uint64_t(INT64_MIN), uint64_t(-1)), 0u);
    EXPECT_EQ(runtime_div64(uint64_t(-7), 2), uint64_t(-3));
}

// ---- search_pc and reproducible output

// movi (no code), add to a global (load and add), a helper call, exit (write-back and jump).
void build_search_block()
{
    int t = ir_new_temp_i32(false);
    ir_gen_op2(IR_OP_movi_i32, t, 5);
    ir_gen_op3(IR_OP_add_i32, test_globals[0], test_globals[0], t);
    int f = ir_const_i32(uint32_t(uintptr_t(runtime_shl64)));
    int args[2] = { test_globals64[0], test_globals64[1] };
    ir_emit_call(&ir_ctx, f, 0, 7, test_globals64[2], 2, args);
    ir_gen_op1(IR_OP_exit_tb, 0);
}

TEST(TcgCodegen, SearchPcMapsOffsetsToOpsAndRegenerationIsIdentical)
{
    tcg_test_setup(2);
    ir_start_function(&ir_ctx);
    build_search_block();
    int size = tcg_test_generate();
    ASSERT_GT(size, 0);
    std::vector<uint8_t> first(tcg_test_code(), tcg_test_code() + size);
    EXPECT_TRUE(code_contains(size, { 0x83 })) << "the constant is an immediate";

    EXPECT_EQ(ir_generate_search_pc(&ir_ctx, tcg_test_code(), 0), 1) << "movi emits nothing";
    int last = -2, changes = 0;
    for (int off = 0; off < size; off++) {
        int op = ir_generate_search_pc(&ir_ctx, tcg_test_code(), off);
        ASSERT_GE(op, 1);
        ASSERT_GE(op, last);
        changes += op != last;
        last = op;
    }
    EXPECT_EQ(last, int(ir_op_ptr - ir_op_buffer) - 1) << "the last byte belongs to exit_tb";
    EXPECT_GE(changes, 3);
    EXPECT_EQ(ir_generate_search_pc(&ir_ctx, tcg_test_code(), size), -1);
    EXPECT_EQ(ir_generate_search_pc(&ir_ctx, tcg_test_code(), -1), -1);

    EXPECT_EQ(ir_generate(&ir_ctx, tcg_test_code()), size);
    EXPECT_EQ(memcmp(first.data(), tcg_test_code(), size), 0);

    // a fresh translation of the same block gives the same bytes too
    ir_start_function(&ir_ctx);
    build_search_block();
    ASSERT_EQ(tcg_test_generate(), size);
    EXPECT_EQ(memcmp(first.data(), tcg_test_code(), size), 0);
}

// ---- block exits and chaining

// Constants reach env, through a store op or as a global written back at the
// block end, as immediates: one instruction each, no register taken.
TEST(TcgCodegen, ConstantStoresAreImmediates)
{
    static TestEnv env;
    int e = tcg_test_setup(1);
    ir_start_function(&ir_ctx);
    int k = ir_const_i32(0x89abcdef);
    ir_gen_op3(IR_OP_st_i32, k, e, offsetof(TestEnv, scratch));
    ir_gen_op2(IR_OP_movi_i32, test_globals[5], 0x1234);
    ir_gen_op1(IR_OP_exit_tb, 0);
    int size = tcg_test_generate();
    ASSERT_GT(size, 0);
    const uint8_t scratch_off = offsetof(TestEnv, scratch), g5_off = offsetof(TestEnv, g) + 20;
    EXPECT_TRUE(code_contains(size, { 0xc7, 0x45, scratch_off, 0xef, 0xcd, 0xab, 0x89 }));
    EXPECT_TRUE(code_contains(size, { 0xc7, 0x45, g5_off, 0x34, 0x12, 0, 0 }));
    memset(&env, 0, sizeof(env));
    tcg_test_run(&env);
    EXPECT_EQ(env.scratch[0], 0x89abcdefu);
    EXPECT_EQ(env.g[5], 0x1234u);
}

// A product whose high word nobody reads is one two-operand IMUL: no MUL, so
// EAX and EDX stay free; its low word is the full product's, both halves
// wanted it is the one-operand MUL.
TEST(TcgCodegen, ProductWithItsHighWordUnreadIsOneImul)
{
    static const std::pair<uint32_t, uint32_t> values[] = {
        { 3, 5 }, { 0xffffffff, 0xffffffff }, { 0x80000000, 2 }, { 0x12345678, 0x9abcdef0 }, { 0, 7 },
    };
    static TestEnv env;
    for (bool high : { false, true }) {
        SCOPED_TRACE(high ? "high word stored" : "high word unread");
        int e = tcg_test_setup(1);
        ir_start_function(&ir_ctx);
        const uint32_t s0 = offsetof(TestEnv, scratch);
        int a = ir_new_temp_i32(false), b = ir_new_temp_i32(false);
        int lo = ir_new_temp_i32(false), hi = ir_new_temp_i32(false);
        ir_gen_op3(IR_OP_ld_i32, a, e, s0 + 8);
        ir_gen_op3(IR_OP_ld_i32, b, e, s0 + 12);
        ir_gen_op4(IR_OP_mulu2_i32, lo, hi, a, b);
        ir_gen_op3(IR_OP_st_i32, lo, e, s0);
        if (high)
            ir_gen_op3(IR_OP_st_i32, hi, e, s0 + 4);
        ir_gen_op1(IR_OP_exit_tb, 0);
        int size = tcg_test_generate();
        ASSERT_GT(size, 0);
        EXPECT_EQ(code_contains(size, { 0x0f, 0xaf }), !high);   // imul r32, r/m32
        for (auto [x, y] : values) {
            memset(&env, 0, sizeof(env));
            env.scratch[2] = x, env.scratch[3] = y;
            tcg_test_run(&env);
            uint64_t p = uint64_t(x) * y;
            EXPECT_EQ(env.scratch[0], uint32_t(p)) << std::hex << x << " * " << y;
            EXPECT_EQ(env.scratch[1], high ? uint32_t(p >> 32) : 0u) << std::hex << x << " * " << y;
        }
    }
}

// A compare of an ALU op's result with zero right after the op: EQ and NE
// may read the op's own ZF, every other condition needs the flags of a test
// (an add or sub leaves CF and OF of its own), and so does the other half
// of a pair compare with zero whose high half the op wrote.
TEST(TcgCodegen, ZeroCompareRightAfterAnAluOp)
{
    static const IrOpc ops[] = { IR_OP_add_i32, IR_OP_sub_i32, IR_OP_and_i32, IR_OP_or_i32, IR_OP_xor_i32 };
    static const std::pair<uint32_t, uint32_t> values[] = {
        { 0x7fffffff, 1 }, { 5, 5 }, { 0x80000000, 0x80000000 }, { 0xfffffff0, 0x0f }, { 0, 0 }, { 3, 0xfffffffc },
    };
    static TestEnv env;
    for (IrOpc opc : ops) {
        for (int k = 0; k < 2 * (IR_COND_GTU + 1); k++) {
            int cond = k >> 1;
            bool other = k & 1;     // the op writes u, the branch reads the pair (t, u)
            SCOPED_TRACE(testing::Message() << "op " << opc << ", cond " << cond << (other ? ", other register" : ""));
            int e = tcg_test_setup(1);
            ir_start_function(&ir_ctx);
            int t = ir_new_temp_i64(false), u = t + 1, l = ir_new_label();
            const uint32_t s0 = offsetof(TestEnv, scratch);
            ir_gen_op3(IR_OP_ld_i32, t, e, s0 + 16);
            ir_gen_op3(IR_OP_ld_i32, u, e, s0 + 20);
            if (other)
                ir_gen_op3(opc, u, u, t);
            else
                ir_gen_op3(opc, t, t, u);
            int zero = ir_const_i32(0);
            if (other)
                ir_gen_op6(IR_OP_brcond2_i32, t, u, zero, zero, uint32_t(cond), uint32_t(l));
            else
                ir_gen_op4(IR_OP_brcond_i32, t, zero, uint32_t(cond), uint32_t(l));
            for (uint32_t taken : { 0u, 1u }) {
                if (taken)
                    ir_gen_op1(IR_OP_set_label, uint32_t(l));
                ir_gen_op3(IR_OP_st_i32, ir_const_i32(taken), e, s0);
                ir_gen_op1(IR_OP_exit_tb, 0);
            }
            ASSERT_GT(tcg_test_generate(), 0);
            for (auto [x, y] : values) {
                memset(&env, 0, sizeof(env));
                memset(&env.tlb32, 0xff, sizeof(env.tlb32));
                env.scratch[4] = x, env.scratch[5] = y;
                tcg_test_run(&env);
                uint32_t r = opc == IR_OP_add_i32 ? x + y : opc == IR_OP_sub_i32 ? x - y
                           : opc == IR_OP_and_i32 ? x & y : opc == IR_OP_or_i32 ? x | y : x ^ y;
                // the branch's value: r, or the pair (x, r op'ed into u)
                uint32_t ru = opc == IR_OP_sub_i32 ? y - x : r;
                int64_t v = other ? int64_t(uint64_t(ru) << 32 | x) : int64_t(int32_t(r));
                uint64_t uv = other ? uint64_t(v) : r;
                bool want[] = { v == 0, v != 0, v < 0, v >= 0, v <= 0, v > 0, false, true, uv == 0, uv != 0 };
                EXPECT_EQ(env.scratch[0], uint32_t(want[cond])) << std::hex << x << ", " << y;
            }
        }
    }
}

TEST(TcgCodegen, GotoTbFallsThroughUntilChained)
{
    static TestEnv env;
    void *jump_target[2];
    uint16_t reset[2] = { 0xffff, 0xffff };
    tcg_test_setup(2);
    ir_start_function(&ir_ctx);
    ir_ctx.jump_target = jump_target;
    ir_ctx.jump_reset_offset = reset;
    ir_gen_op1(IR_OP_goto_tb, 0);
    ir_gen_op1(IR_OP_exit_tb, 0x11);
    int size = tcg_test_generate();
    ASSERT_GT(size, 0);
    EXPECT_EQ(reset[0] % 4, 0) << "the jump's field ends 4-aligned";
    EXPECT_EQ(tcg_test_code()[reset[0] - 5], 0xe9) << "a direct jmp rel32";
    EXPECT_EQ(reset[1], 0xffff);
    EXPECT_EQ(tcg_test_code()[size - 10], 0xb8) << "exit_tb 0x11 loads EAX with B8";

    // a second block right after the first
    uint8_t *second = tcg_test_code() + ((size + 15) & ~15);
    ir_start_function(&ir_ctx);
    ir_gen_op1(IR_OP_exit_tb, 0);
    ir_gen_end();
    int size2 = ir_generate(&ir_ctx, second);
    ASSERT_EQ(size2, 7);
    EXPECT_EQ(second[0], 0x31) << "exit_tb 0 zeroes EAX with XOR";

    EXPECT_EQ(tcg_test_run(&env), 0x11u);
    ir_target_set_slot(tcg_test_code() + reset[0], second);
    EXPECT_EQ(tcg_test_run(&env), 0u);
    ir_target_set_slot(tcg_test_code() + reset[0], tcg_test_code() + reset[0]);
    EXPECT_EQ(tcg_test_run(&env), 0x11u);
}

// Two exits through one slot (both to the slot's EIP): the second jumps
// through the slot's word, so that chaining the slot takes both.
TEST(TcgCodegen, TwoExitsOfOneSlotBothFollowItsChain)
{
    static TestEnv env;
    void *jump_target[2];
    uint16_t reset[2] = { IR_SLOT_UNUSED, IR_SLOT_UNUSED };
    tcg_test_setup(2);
    ir_start_function(&ir_ctx);
    ir_ctx.jump_target = jump_target;
    ir_ctx.jump_reset_offset = reset;
    int other = ir_new_label();
    ir_gen_op4(IR_OP_brcond_i32, test_globals[0], ir_const_i32(0), IR_COND_NE, uint32_t(other));
    ir_gen_op1(IR_OP_goto_tb, 0);
    ir_gen_op1(IR_OP_exit_tb, 0x11);
    ir_gen_op1(IR_OP_set_label, uint32_t(other));
    ir_gen_op1(IR_OP_goto_tb, 0);
    ir_gen_op1(IR_OP_exit_tb, 0x11);
    int size = tcg_test_generate();
    ASSERT_GT(size, 0);
    ASSERT_NE(reset[0], IR_SLOT_UNUSED);
    EXPECT_EQ(reset[1], IR_SLOT_UNUSED);

    uint8_t *second = tcg_test_code() + ((size + 15) & ~15);
    ir_start_function(&ir_ctx);
    ir_gen_op1(IR_OP_exit_tb, 0x22);
    ir_gen_end();
    ASSERT_GT(ir_generate(&ir_ctx, second), 0);

    // as the block cache keeps a slot: its word and its jump agree
    auto set = [&](uint8_t *target) {
        jump_target[0] = target;
        ir_target_set_slot(tcg_test_code() + reset[0], target);
    };
    for (uint32_t path : { 0u, 1u }) {
        SCOPED_TRACE(path ? "second exit" : "first exit");
        env.g[0] = path;
        set(tcg_test_code() + reset[0]);
        EXPECT_EQ(tcg_test_run(&env), 0x11u);
        set(second);
        EXPECT_EQ(tcg_test_run(&env), 0x22u);
    }
}

// ---- guest exceptions leave generated code with longjmp

jmp_buf escape;
extern "C" void helper_escape(uint32_t code) { longjmp(escape, int(code)); }

TEST(TcgCodegen, LongjmpFromAHelperLeavesGeneratedCode)
{
    static TestEnv env;
    tcg_test_setup(2);
    ir_start_function(&ir_ctx);
    int f = ir_const_i32(uint32_t(uintptr_t(helper_escape)));
    int a[1] = { ir_const_i32(42) };
    ir_emit_call(&ir_ctx, f, 0, 0, -1, 1, a);
    ir_gen_op1(IR_OP_exit_tb, 1);
    ASSERT_GT(tcg_test_generate(), 0);
    for (int round = 0; round < 3; round++) {   // and again from the escaped state
        int got = setjmp(escape);
        if (got == 0) {
            tcg_test_run(&env);
            FAIL() << "the helper returned";
        }
        EXPECT_EQ(got, 42);
    }

    ir_start_function(&ir_ctx);
    ir_gen_op3(IR_OP_add_i32, test_globals[0], test_globals[0], ir_const_i32(1));
    ir_gen_op1(IR_OP_exit_tb, 9);
    ASSERT_GT(tcg_test_generate(), 0);
    env.g[0] = 1;
    EXPECT_EQ(tcg_test_run(&env), 9u);
    EXPECT_EQ(env.g[0], 2u);
}

// ---- code buffer bound

TEST(TcgCodegen, CodeBufferOverflowIsCaughtBeforeWritingPastTheLimit)
{
    tcg_test_setup(2);
    ir_start_function(&ir_ctx);
    build_search_block();
    int size = tcg_test_generate();
    ASSERT_GT(size, 10);
    memset(tcg_test_code(), 0xaa, size + 16);
    ir_ctx.code_limit = tcg_test_code() + size - 1;
    EXPECT_EQ(ir_generate(&ir_ctx, tcg_test_code()), -1);
    for (int i = size - 1; i < size + 16; i++)
        EXPECT_EQ(tcg_test_code()[i], 0xaa) << "byte " << i << " past the limit was written";
    ir_ctx.code_limit = tcg_test_code() + size;
    EXPECT_EQ(ir_generate(&ir_ctx, tcg_test_code()), size);
}

} // namespace
