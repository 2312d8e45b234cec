// Register choice under pressure: which value gives up its register, and that
// every value given up comes back right (constants, values the CPU state
// holds, inputs whose register an op takes over).
#include "tcg_fixture.h"

#include <cstring>

namespace {

const uint32_t S0 = offsetof(TestEnv, scratch);

void add(int d, int a, int b) { ir_gen_op3(IR_OP_add_i32, d, a, b); }

// More live values than host registers, a slow-path access (EAX, ECX, EDX
// spilled) in the middle, and a form of value to keep: each of them must
// reach its global.
struct Form {
    const char *what;
    // Makes the kept value k (and may set a global); returns what k holds.
    uint32_t (*make)(int env, int k, const TestEnv &e);
};

const Form forms[] = {
    { "constant", [](int, int k, const TestEnv &) {
          ir_gen_op2(IR_OP_movi_i32, k, 0x5eed);
          return 0x5eedu;
      } },
    { "global set to a constant", [](int, int k, const TestEnv &) {
          // g9 is a constant the ops below read from a register: given up, it
          // still has to reach its home wherever globals must be there.
          ir_gen_op2(IR_OP_movi_i32, test_globals[9], 0x7777);
          add(k, test_globals[9], test_globals[9]);
          return 0xeeeeu;
      } },
    { "loaded from the CPU state", [](int env, int k, const TestEnv &e) {
          ir_gen_op3(IR_OP_ld_i32, k, env, S0 + 4);
          return e.scratch[1];
      } },
    { "loaded, then that word rewritten", [](int env, int k, const TestEnv &e) {
          ir_gen_op3(IR_OP_ld_i32, k, env, S0 + 8);
          int c = ir_const_i32(0xdead);
          ir_gen_op3(IR_OP_st_i32, c, env, S0 + 8);
          return e.scratch[2];
      } },
    { "computed", [](int, int k, const TestEnv &e) {
          add(k, test_globals[10], test_globals[11]);
          return e.g[10] + e.g[11];
      } },
};

TEST(TcgSpill, ValuesGivenUpUnderPressureComeBackRight)
{
    for (const Form &f : forms) {
        for (int use_first = 0; use_first < 2; use_first++) {
            SCOPED_TRACE(testing::Message() << f.what << (use_first ? ", read early" : ""));
            static TestEnv e;
            memset(&e, 0, sizeof(e));
            memset(&e.tlb32, 0xff, sizeof(e.tlb32));
            for (int i = 0; i < TEST_NG; i++)
                e.g[i] = 0x1000u * (i + 1) + uint32_t(i);
            for (int i = 0; i < 8; i++)
                e.scratch[i] = 0xa0a0u + uint32_t(i);
            memcpy(guest_backing + 0x240, "\x03\0\0\0", 4);

            int env = tcg_test_setup(1);
            ir_start_function(&ir_ctx);
            enum { N = 7 };
            int k = ir_new_temp_i32(false), t[N], v = ir_new_temp_i32(false);
            uint32_t kv = f.make(env, k, e), want[N];
            if (use_first) {
                // k is read by an op that overwrites its input, and only much later again.
                int u = ir_new_temp_i32(false);
                ir_gen_op3(IR_OP_xor_i32, u, k, test_globals[8]);
                ir_gen_op3(IR_OP_st_i32, u, env, S0 + 24);
            }
            for (int i = 0; i < N; i++) {
                t[i] = ir_new_temp_i32(false);
                add(t[i], test_globals[i], k);
                want[i] = e.g[i] + kv;
            }
            int addr = ir_const_i32(0x240);
            ir_gen_op3(IR_OP_vexa_ld32u, v, addr, 0);
            for (int i = 0; i < N; i++) {
                add(t[i], t[i], v);
                add(test_globals[i], t[i], k);
                want[i] += 3 + kv;
            }
            ir_gen_op3(IR_OP_st_i32, k, env, S0 + 28);
            ir_gen_op1(IR_OP_exit_tb, 0);
            ASSERT_GT(tcg_test_generate(), 0);
            TestEnv before = e;
            tcg_test_run(&e);
            for (int i = 0; i < N; i++)
                EXPECT_EQ(e.g[i], want[i]) << i;
            EXPECT_EQ(e.scratch[7], kv);
            if (use_first)
                EXPECT_EQ(e.scratch[6], kv ^ before.g[8]);
            if (f.make == forms[1].make)
                EXPECT_EQ(e.g[9], 0x7777u);
        }
    }
}

// A global holding a constant that an op read from a register must be in its
// home when a slow path runs, as any global.
TEST(TcgSpill, GlobalHeldAsAConstantIsHomeForTheSlowPath)
{
    static TestEnv e;
    memset(&e, 0, sizeof(e));
    memset(&e.tlb32, 0xff, sizeof(e.tlb32));
    int env = tcg_test_setup(1);
    ir_start_function(&ir_ctx);
    int g = ir_new_temp_i32(false), v = ir_new_temp_i32(false);
    ir_gen_op2(IR_OP_movi_i32, test_globals[9], 0x7777);
    ir_gen_op3(IR_OP_xor_i32, g, test_globals[9], test_globals[8]);
    ir_gen_op3(IR_OP_st_i32, g, env, S0);
    int addr = ir_const_i32(0x240);
    ir_gen_op3(IR_OP_vexa_ld32u, v, addr, 0);
    ir_gen_op3(IR_OP_add_i32, test_globals[1], v, test_globals[9]);
    ir_gen_op1(IR_OP_exit_tb, 0);
    ASSERT_GT(tcg_test_generate(), 0);
    e.g[8] = 0x30;
    memcpy(guest_backing + 0x240, "\x03\0\0\0", 4);
    tcg_test_run(&e);
    ASSERT_EQ(slow_call_count, 1);
    EXPECT_EQ(slow_calls[0].g[9], 0x7777u);
    EXPECT_EQ(e.scratch[0], 0x7747u);
    EXPECT_EQ(e.g[1], 0x777au);
    EXPECT_EQ(e.g[9], 0x7777u);
}

// A register pair kept across 64-bit address arithmetic and guest accesses
// that take the slow path, the way 64-bit guest code uses its registers.
TEST(TcgSpill, PairsKeptAcrossSlowPathAccessesStayRight)
{
    static TestEnv e;
    memset(&e, 0, sizeof(e));
    memset(&e.tlb64, 0xff, sizeof(e.tlb64));
    for (int i = 0; i < 6; i++)
        e.scratch[i] = 0x100u * uint32_t(i + 1);
    e.scratch[1] = e.scratch[3] = e.scratch[5] = 0;   // high halves: addresses below 4 GiB
    for (int i = 0; i < 0x40; i++)
        guest_backing[0x100 + i] = uint8_t(i * 7 + 1);

    int env = tcg_test_setup(2);
    ir_start_function(&ir_ctx);
    // a, b, c: three 64-bit values from the CPU state.
    int a = ir_new_temp_i64(false), b = ir_new_temp_i64(false), c = ir_new_temp_i64(false);
    int x = ir_new_temp_i64(false), y = ir_new_temp_i64(false), one = ir_const_i64(1);
    int pairs[3] = { a, b, c };
    for (int i = 0; i < 3; i++) {
        ir_gen_op3(IR_OP_ld_i32, pairs[i], env, S0 + 8 * i);
        ir_gen_op3(IR_OP_ld_i32, pairs[i] + 1, env, S0 + 8 * i + 4);
    }
    ir_gen_op6(IR_OP_add2_i32, x, x + 1, a, a + 1, one, one + 1);     // x = a + 1
    ir_gen_op4(IR_OP_vexa_ld8u, y, x, x + 1, 0);                      // y = byte [a + 1]
    ir_gen_op2(IR_OP_movi_i32, y + 1, 0);
    ir_gen_op6(IR_OP_add2_i32, x, x + 1, b, b + 1, y, y + 1);         // x = b + y
    ir_gen_op4(IR_OP_vexa_st8, y, c, c + 1, 0);                       // byte [c] = y
    ir_gen_op6(IR_OP_sub2_i32, y, y + 1, x, x + 1, a, a + 1);         // y = x - a
    for (int i = 0; i < 3; i++) {
        ir_gen_op3(IR_OP_st_i32, pairs[i], env, S0 + 32 + 8 * i);     // a, b, c kept throughout
        ir_gen_op3(IR_OP_st_i32, pairs[i] + 1, env, S0 + 36 + 8 * i);
    }
    ir_gen_op3(IR_OP_st_i32, y, env, S0 + 56);
    ir_gen_op3(IR_OP_st_i32, y + 1, env, S0 + 60);
    ir_gen_op1(IR_OP_exit_tb, 0);
    ASSERT_GT(tcg_test_generate(), 0);
    TestEnv before = e;
    tcg_test_run(&e);
    auto word = [&](const TestEnv &s, int i) { return uint64_t(s.scratch[i]) | uint64_t(s.scratch[i + 1]) << 32; };
    uint64_t va = word(before, 0), vb = word(before, 2), vc = word(before, 4);
    uint8_t byte = uint8_t((va + 1 - 0x100) * 7 + 1);
    EXPECT_EQ(word(e, 8), va);
    EXPECT_EQ(word(e, 10), vb);
    EXPECT_EQ(word(e, 12), vc);
    EXPECT_EQ(word(e, 14), vb + byte - va);
    EXPECT_EQ(guest_backing[vc & 0xffff], byte);
    EXPECT_EQ(slow_call_count, 2);
}

} // namespace
