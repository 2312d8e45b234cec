// Load forwarding over the op buffer: which loads from env become moves, and
// that the rewritten block still computes the same values.
#include "tcg_fixture.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

namespace {

const uint32_t S0 = offsetof(TestEnv, scratch), S1 = S0 + 4;

std::string dump()
{
    char *buf = nullptr;
    size_t len = 0;
    FILE *f = open_memstream(&buf, &len);
    ir_dump_ops(&ir_ctx, f);
    fclose(f);
    std::string s(buf, len);
    free(buf);
    return s;
}

extern "C" uint32_t opt_helper(uint32_t x) { return x + 1; }

void call_helper(unsigned flags, int ret, int arg)
{
    int f = ir_const_i32(uint32_t(uintptr_t(opt_helper)));
    ir_emit_call(&ir_ctx, f, flags, 0, ret, 1, &arg);
}

// Each row: ops between "st t,env,S0" and the probe "ld u,env,S0", and the op
// the probe must become.
struct Row {
    const char *what;
    void (*between)(int env, int t);
    int want;                   // the probe's op, or whether a store stays
};

const Row rows[] = {
    { "nothing", [](int, int) {}, IR_OP_mov_i32 },
    { "store elsewhere", [](int env, int t) { ir_gen_op3(IR_OP_st_i32, t, env, S1); }, IR_OP_mov_i32 },
    { "guest memory access", [](int, int t) {
          int v = ir_new_temp_i32(false);
          ir_gen_op3(IR_OP_vexa_ld32u, v, t, 0);
      }, IR_OP_mov_i32 },
    { "call", [](int, int t) { call_helper(0, -1, t); }, IR_OP_ld_i32 },
    { "pure call", [](int, int t) { call_helper(IR_CALL_PURE | IR_CALL_CONST, test_globals[3], t); }, IR_OP_ld_i32 },
    { "byte store into it", [](int env, int t) { ir_gen_op3(IR_OP_st8_i32, t, env, S0 + 3); }, IR_OP_ld_i32 },
    { "16-bit store into it", [](int env, int t) { ir_gen_op3(IR_OP_st16_i32, t, env, S0 + 2); }, IR_OP_ld_i32 },
    { "store through another base", [](int, int t) { ir_gen_op3(IR_OP_st_i32, t, t, 0x40); }, IR_OP_ld_i32 },
    { "label", [](int, int) { ir_gen_op1(IR_OP_set_label, ir_new_label()); }, IR_OP_ld_i32 },
    { "branch", [](int, int t) { ir_gen_op4(IR_OP_brcond_i32, t, t, IR_COND_EQ, ir_new_label()); },
      IR_OP_ld_i32 },
    // A holder written again keeps the old value under another name.
    { "holder redefined", [](int, int t) { ir_gen_op3(IR_OP_add_i32, t, t, t); }, IR_OP_mov_i32 },
    { "holder set to a constant", [](int, int t) { ir_gen_op2(IR_OP_movi_i32, t, 5); }, IR_OP_mov_i32 },
    { "holder discarded", [](int, int t) { ir_gen_op1(IR_OP_discard, t); }, IR_OP_ld_i32 },
    { "holder freed and reused", [](int, int t) {
          ir_free_temp_i32(t);
          int r = ir_new_temp_i32(false);
          ir_gen_op3(IR_OP_ld_i32, r, test_env_global, S1);
      }, IR_OP_mov_i32 },
    { "local holder redefined", nullptr, IR_OP_ld_i32 },
};

TEST(TcgOpt, LoadAfterStoreForwardsUnlessSomethingMayIntervene)
{
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        int env = tcg_test_setup(1);
        ir_start_function(&ir_ctx);
        int t = ir_new_temp_i32(!row.between);
        ir_gen_op3(IR_OP_add_i32, t, test_globals[0], test_globals[1]);
        ir_gen_op3(IR_OP_st_i32, t, env, S0);
        if (row.between)
            row.between(env, t);
        else    // locals are not renamed: their value must reach past labels
            ir_gen_op3(IR_OP_add_i32, t, t, t);
        int u = ir_new_temp_i32(false);
        int probe = int(ir_op_ptr - ir_op_buffer);
        ir_gen_op3(IR_OP_ld_i32, u, env, S0);
        ir_gen_op3(IR_OP_st_i32, u, env, S1);
        ir_gen_op1(IR_OP_exit_tb, 0);
        ir_gen_end();
        ir_optimize(&ir_ctx);
        EXPECT_EQ(ir_op_buffer[probe], row.want) << dump();
    }
}

// Each row: ops between "st t,env,S0" and "st u,env,S0", and whether the
// first store must stay.
const Row store_rows[] = {
    { "nothing", [](int, int) {}, false },
    { "store elsewhere", [](int env, int t) { ir_gen_op3(IR_OP_st_i32, t, env, S1); }, false },
    { "forwarded load", [](int env, int t) {
          int v = ir_new_temp_i32(false);
          ir_gen_op3(IR_OP_ld_i32, v, env, S0);
          ir_gen_op3(IR_OP_st_i32, v, env, S1);
      }, false },
    { "byte load of it", [](int env, int t) {
          int v = ir_new_temp_i32(false);
          ir_gen_op3(IR_OP_ld8u_i32, v, env, S0 + 3);
          ir_gen_op3(IR_OP_st_i32, v, env, S1);
      }, true },
    { "load through another base", [](int, int t) {
          int v = ir_new_temp_i32(false);
          ir_gen_op3(IR_OP_ld_i32, v, t, 0);
          ir_gen_op3(IR_OP_st_i32, v, test_env_global, S1);
      }, true },
    { "guest memory access", [](int, int t) {
          int v = ir_new_temp_i32(false);
          ir_gen_op3(IR_OP_vexa_ld32u, v, t, 0);
      }, true },
    { "call", [](int, int t) { call_helper(IR_CALL_PURE | IR_CALL_CONST, test_globals[3], t); }, true },
    { "label", [](int, int) { ir_gen_op1(IR_OP_set_label, ir_new_label()); }, true },
};

TEST(TcgOpt, StoreOverwrittenBeforeAnyReadIsDropped)
{
    for (const Row &row : store_rows) {
        SCOPED_TRACE(row.what);
        int env = tcg_test_setup(1);
        ir_start_function(&ir_ctx);
        int t = ir_new_temp_i32(false), u = ir_new_temp_i32(false);
        ir_gen_op3(IR_OP_add_i32, t, test_globals[0], test_globals[1]);
        int first = int(ir_op_ptr - ir_op_buffer);
        ir_gen_op3(IR_OP_st_i32, t, env, S0);
        row.between(env, t);
        ir_gen_op3(IR_OP_add_i32, u, t, t);
        ir_gen_op3(IR_OP_st_i32, u, env, S0);
        ir_gen_op1(IR_OP_exit_tb, 0);
        ir_gen_end();
        ir_optimize(&ir_ctx);
        EXPECT_EQ(ir_op_buffer[first], row.want ? IR_OP_st_i32 : IR_OP_nopn) << dump();
    }
}

// Across a guest memory op only values inside the target's range survive, and
// only those in temporaries the op does not write.
TEST(TcgOpt, GuestMemoryOpsKeepOnlyTheTargetsRange)
{
    const uint32_t end = S0 + 32;
    struct Case {
        const char *what;
        uint32_t offset;
        int holder;             // 0 a temporary, 1 a global, 2 a constant, 3 the op's output
        int want;
    };
    const Case cases[] = {
        { "inside", S0 + 4, 0, IR_OP_mov_i32 },
        { "constant inside", S0 + 8, 2, IR_OP_movi_i32 },
        { "past the end", end, 0, IR_OP_ld_i32 },
        { "across the end", end - 2, 0, IR_OP_ld_i32 },
        { "held by a global", S0 + 12, 1, IR_OP_ld_i32 },
        { "held by the op's output", S0 + 16, 3, IR_OP_mov_i32 },
    };
    for (int store = 0; store < 2; store++) {
        for (const Case &c : cases) {
            SCOPED_TRACE(testing::Message() << c.what << (store ? ", guest store" : ", guest load"));
            int env = tcg_test_setup(1);
            ir_start_function(&ir_ctx);
            int t = ir_new_temp_i32(false), u = ir_new_temp_i32(false);
            int h = c.holder == 1 ? test_globals[6] : c.holder == 2 ? ir_const_i32(77) : t;
            ir_gen_op3(IR_OP_add_i32, t, test_globals[0], test_globals[1]);
            if (c.holder == 1)
                ir_gen_op2(IR_OP_mov_i32, h, t);
            ir_gen_op3(IR_OP_st_i32, h, env, c.offset);
            if (store)
                ir_gen_op3(IR_OP_vexa_st32, test_globals[2], test_globals[3], 0);
            else
                ir_gen_op3(IR_OP_vexa_ld32u, c.holder == 3 ? t : u, test_globals[3], 0);
            int probe = int(ir_op_ptr - ir_op_buffer);
            ir_gen_op3(IR_OP_ld_i32, u, env, c.offset);
            ir_gen_op3(IR_OP_st_i32, u, env, S0 + 60);
            ir_gen_op1(IR_OP_exit_tb, 0);
            ir_gen_end();
            ir_optimize(&ir_ctx);
            EXPECT_EQ(ir_op_buffer[probe], c.want) << dump();
        }
    }
}

TEST(TcgOpt, OnlyACoveringStoreDropsAnEarlierOne)
{
    int env = tcg_test_setup(1);
    ir_start_function(&ir_ctx);
    int t = ir_new_temp_i32(false);
    ir_gen_op3(IR_OP_add_i32, t, test_globals[0], test_globals[1]);
    ir_gen_op3(IR_OP_st8_i32, t, env, S0 + 1);      // inside the word stored next: dropped
    ir_gen_op3(IR_OP_st_i32, t, env, S0);           // partly overwritten next: kept
    ir_gen_op3(IR_OP_st16_i32, t, env, S0 + 2);
    ir_gen_op3(IR_OP_st_i32, t, env, offsetof(TestEnv, g) + 8);   // a global's home: kept
    ir_gen_op3(IR_OP_st_i32, t, env, offsetof(TestEnv, g) + 8);
    ir_gen_op1(IR_OP_exit_tb, 0);
    ir_gen_end();
    ir_optimize(&ir_ctx);
    const int want[] = { IR_OP_add_i32, IR_OP_nopn, IR_OP_st_i32, IR_OP_st16_i32, IR_OP_st_i32,
                         IR_OP_st_i32 };
    for (int i = 0; i < 6; i++)
        EXPECT_EQ(ir_op_buffer[i], want[i]) << "op " << i << "\n" << dump();
}

TEST(TcgOpt, ForwardedFormsAndWidths)
{
    int env = tcg_test_setup(1);
    ir_start_function(&ir_ctx);
    int a = ir_new_temp_i32(false), b = ir_new_temp_i32(false), c = ir_new_temp_i32(false);
    int k = ir_const_i32(0x1234);
    ir_gen_op3(IR_OP_st_i32, k, env, S0);       // constant store
    ir_gen_op2(IR_OP_movi_i32, k, 7);           // its temporary reused: the constant stays known
    ir_gen_op3(IR_OP_ld_i32, a, env, S0);
    ir_gen_op3(IR_OP_ld8u_i32, b, env, S1 + 1); // load after load of the same kind
    ir_gen_op3(IR_OP_ld8u_i32, c, env, S1 + 1);
    ir_gen_op3(IR_OP_ld8u_i32, c, env, S1 + 1); // already in c: nothing left
    ir_gen_op3(IR_OP_ld8s_i32, c, env, S1 + 1); // another extension: not the same value
    ir_gen_op3(IR_OP_st8_i32, a, env, S1 + 2);  // a narrow store is not read back
    ir_gen_op3(IR_OP_ld8u_i32, b, env, S1 + 2);
    ir_gen_op3(IR_OP_ld_i32, a, env, S0);
    ir_gen_op3(IR_OP_ld_i32, b, env, offsetof(TestEnv, g) + 4);   // a global's home
    ir_gen_op3(IR_OP_ld_i32, c, env, offsetof(TestEnv, g) + 4);
    ir_gen_op1(IR_OP_exit_tb, 0);
    ir_gen_end();
    ir_optimize(&ir_ctx);
    char want[512];
    snprintf(want, sizeof(want),
             " movi_i32 tmp3,$0x1234\n"
             " st_i32 tmp3,env,$0x%x\n"
             " movi_i32 tmp3,$0x7\n"
             " movi_i32 tmp0,$0x1234\n"
             " ld8u_i32 tmp1,env,$0x%x\n"
             " mov_i32 tmp2,tmp1\n"
             " nop \n"
             " ld8s_i32 tmp4,env,$0x%x\n"
             " st8_i32 tmp0,env,$0x%x\n"
             " ld8u_i32 tmp5,env,$0x%x\n"
             " movi_i32 tmp0,$0x1234\n"
             " ld_i32 tmp6,env,$0x%x\n"
             " ld_i32 tmp7,env,$0x%x\n"
             " exit_tb $0x0\n",
             S0, S1 + 1, S1 + 1, S1 + 2, S1 + 2, unsigned(offsetof(TestEnv, g) + 4),
             unsigned(offsetof(TestEnv, g) + 4));
    EXPECT_EQ(dump(), want);
}

// The rewritten ops are shorter: everything after them must still be read
// right, calls included, and the values must be those of the plain loads.
TEST(TcgOpt, ForwardedBlockComputesTheSameValues)
{
    static TestEnv e;
    int env = tcg_test_setup(1);
    ir_start_function(&ir_ctx);
    int t = ir_new_temp_i32(false), u = ir_new_temp_i32(false), v = ir_new_temp_i32(false);
    ir_gen_op3(IR_OP_add_i32, t, test_globals[0], test_globals[1]);
    ir_gen_op3(IR_OP_st_i32, t, env, S0);
    ir_gen_op3(IR_OP_ld_i32, u, env, S0);
    ir_gen_op3(IR_OP_add_i32, u, u, u);
    ir_gen_op3(IR_OP_st_i32, u, env, S0);
    ir_gen_op3(IR_OP_ld_i32, v, env, S0);
    ir_gen_op3(IR_OP_st16_i32, t, env, S0 + 2);
    call_helper(0, test_globals[2], v);
    ir_gen_op3(IR_OP_ld_i32, test_globals[3], env, S0);
    ir_gen_op3(IR_OP_ld_i32, t, env, S0);
    ir_gen_op3(IR_OP_add_i32, test_globals[4], t, v);
    ir_gen_op1(IR_OP_exit_tb, 0);
    ASSERT_GT(tcg_test_generate(), 0);
    EXPECT_EQ(ir_op_buffer[2], IR_OP_mov_i32);
    EXPECT_EQ(ir_op_buffer[5], IR_OP_mov_i32);
    e.g[0] = 0x10001, e.g[1] = 0x20002, e.scratch[0] = 0xdead;
    tcg_test_run(&e);
    uint32_t sum = 0x30003, twice = 2 * sum, mixed = (twice & 0xffff) | (sum << 16);
    EXPECT_EQ(e.g[2], twice + 1);
    EXPECT_EQ(e.g[3], mixed);
    EXPECT_EQ(e.g[4], mixed + twice);
}

// A holder written again: the load after it still reads the old value (from
// the temporary it moved to), and the new value is the one later ops see.
// Each row writes t (holding a = g0 + g1, stored at S0) and gives the new value.
TEST(TcgOpt, RenamedHolderKeepsBothValues)
{
    struct Form {
        const char *what;
        void (*write)(int env, int t);
        uint32_t (*want)(const TestEnv &e);
    };
    static const Form forms[] = {
        { "added to", [](int, int t) { ir_gen_op3(IR_OP_add_i32, t, t, test_globals[2]); },
          [](const TestEnv &e) { return e.g[0] + e.g[1] + e.g[2]; } },
        { "constant", [](int, int t) { ir_gen_op2(IR_OP_movi_i32, t, 0x55); },
          [](const TestEnv &) { return 0x55u; } },
        { "guest load, slow path", [](int, int t) {
              int addr = ir_const_i32(0x300);
              ir_gen_op3(IR_OP_vexa_ld32u, t, addr, 0);
          }, [](const TestEnv &) { return 0x0a0b0c0du; } },
        { "low output of a pair op", [](int, int t) {
              int h = ir_new_temp_i32(false);
              ir_gen_op6(IR_OP_add2_i32, t, h, t, test_globals[3], test_globals[4], test_globals[5]);
              ir_gen_op3(IR_OP_st_i32, h, test_env_global, S1);
          }, [](const TestEnv &e) { return e.g[0] + e.g[1] + e.g[4]; } },
        { "env load of another word", [](int env, int t) { ir_gen_op3(IR_OP_ld_i32, t, env, S1 + 4); },
          [](const TestEnv &e) { return e.scratch[2]; } },
        { "written twice", [](int, int t) {
              ir_gen_op3(IR_OP_add_i32, t, t, test_globals[2]);
              ir_gen_op3(IR_OP_add_i32, t, t, test_globals[2]);
          }, [](const TestEnv &e) { return e.g[0] + e.g[1] + 2 * e.g[2]; } },
    };
    // Both guest word sizes: 64-bit guests keep values aside the same way.
    for (int words = 1; words <= 2; words++)
    for (const Form &f : forms) {
        if (words == 2 && f.write == forms[2].write)
            continue;           // its access takes a one-word address
        SCOPED_TRACE(testing::Message() << f.what << ", guest words " << words);
        static TestEnv e;
        int env = tcg_test_setup(words);
        ir_start_function(&ir_ctx);
        int t = ir_new_temp_i32(false), u = ir_new_temp_i32(false);
        ir_gen_op3(IR_OP_add_i32, t, test_globals[0], test_globals[1]);
        ir_gen_op3(IR_OP_st_i32, t, env, S0);
        f.write(env, t);
        int probe = int(ir_op_ptr - ir_op_buffer);
        ir_gen_op3(IR_OP_ld_i32, u, env, S0);
        ir_gen_op3(IR_OP_st_i32, t, test_env_global, S0 + 8);
        ir_gen_op3(IR_OP_st_i32, u, test_env_global, S0 + 12);
        ir_gen_op3(IR_OP_sub_i32, test_globals[6], t, u);
        ir_gen_op1(IR_OP_exit_tb, 0);
        ASSERT_GT(tcg_test_generate(), 0);
        EXPECT_EQ(ir_op_buffer[probe], IR_OP_mov_i32) << dump();
        memset(&e, 0, sizeof(e));
        memset(&e.tlb64, 0xff, sizeof(e.tlb64));
        for (int i = 0; i < 6; i++)
            e.g[i] = 0x1111u * (i + 1) + (0x80000000u >> i);
        e.scratch[2] = 0x600d;
        memcpy(guest_backing + 0x300, "\x0d\x0c\x0b\x0a", 4);
        tcg_test_run(&e);
        uint32_t old_value = e.g[0] + e.g[1], new_value = f.want(e);
        EXPECT_EQ(e.scratch[0], old_value);
        EXPECT_EQ(e.scratch[2], new_value);
        EXPECT_EQ(e.scratch[3], old_value);
        EXPECT_EQ(e.g[6], new_value - old_value);
    }
}

// Values forwarded across guest memory ops that take the slow path (the TLB
// is empty): whatever registers hold them, the slow-path call must not lose
// them, and the CPU state stored before each access must be there when it runs.
TEST(TcgOpt, ValuesForwardedAcrossSlowPathAccessesStayRight)
{
    static TestEnv e;
    int env = tcg_test_setup(1);
    ir_start_function(&ir_ctx);
    enum { N = 6 };
    int t[N], u = ir_new_temp_i32(false), sum = ir_new_temp_i32(false);
    for (int i = 0; i < N; i++) {
        t[i] = ir_new_temp_i32(false);
        ir_gen_op3(IR_OP_add_i32, t[i], test_globals[i], test_globals[i + 1]);
        ir_gen_op3(IR_OP_st_i32, t[i], env, S0 + 4 * i);
    }
    int addr = ir_const_i32(0x120);
    ir_gen_op3(IR_OP_vexa_ld32u, u, addr, 0);
    ir_gen_op3(IR_OP_vexa_st32, u, addr, 1);
    ir_gen_op3(IR_OP_st_i32, u, env, S0 + 48);
    ir_gen_op2(IR_OP_movi_i32, sum, 0);
    for (int i = 0; i < N; i++) {
        ir_gen_op3(IR_OP_ld_i32, u, env, S0 + 4 * i);
        ir_gen_op3(IR_OP_add_i32, sum, sum, u);
        ir_gen_op3(IR_OP_vexa_st32, sum, addr, 0);
    }
    ir_gen_op3(IR_OP_st_i32, sum, env, S0 + 52);
    ir_gen_op1(IR_OP_exit_tb, 0);
    ASSERT_GT(tcg_test_generate(), 0);
    int reloads = 0;
    for (const uint16_t *op = ir_op_buffer; op < ir_op_ptr; op++)
        reloads += *op == IR_OP_ld_i32;
    EXPECT_EQ(reloads, 0) << dump();
    memset(&e, 0, sizeof(e));
    memset(&e.tlb32, 0xff, sizeof(e.tlb32));
    uint32_t want = 0;
    for (int i = 0; i < TEST_NG; i++)
        e.g[i] = 0x1000u * (i + 1) + uint32_t(i);
    for (int i = 0; i < N; i++)
        want += e.g[i] + e.g[i + 1];
    memcpy(guest_backing + 0x120, "\x44\x33\x22\x11", 4);
    tcg_test_run(&e);
    EXPECT_EQ(slow_call_count, 2 + N);
    for (int i = 0; i < N; i++)
        EXPECT_EQ(e.scratch[i], e.g[i] + e.g[i + 1]) << i;
    EXPECT_EQ(e.scratch[12], 0x11223344u);
    EXPECT_EQ(e.scratch[13], want);
    uint32_t stored;
    memcpy(&stored, guest_backing + 0x120, 4);
    EXPECT_EQ(stored, want);
}

extern "C" void scratch_clobber(TestEnv *e)
{
    for (int i = 0; i < 8; i++)
        e->scratch[i] = 0xbad0000u + uint32_t(i);
}

// A value spilled without a store, because the CPU state holds it too, must
// come back from there before anything rewrites that state: a store over it,
// a store through another base, or a helper; so must copies made of it while
// spilled, which share its word.
TEST(TcgOpt, ValuesSpilledToTheirCpuStateWordSurviveWritesThere)
{
    enum { N = 6 };
    const char *whats[] = { "stores over them", "store through another base", "helper call",
                            "stores over copies of them" };
    for (int kind = 0; kind < 4; kind++) {
        SCOPED_TRACE(whats[kind]);
        static TestEnv e;
        int env = tcg_test_setup(1);
        ir_start_function(&ir_ctx);
        int t[N], v = ir_new_temp_i32(false);
        for (int i = 0; i < N; i++) {
            t[i] = ir_new_temp_i32(false);
            ir_gen_op3(IR_OP_add_i32, t[i], test_globals[i], test_globals[i + 1]);
            ir_gen_op3(IR_OP_st_i32, t[i], env, S0 + 4 * i);
        }
        int addr = ir_const_i32(0x200);
        ir_gen_op3(IR_OP_vexa_ld32u, v, addr, 0);   // the slow path: EAX, ECX, EDX spilled
        if (kind == 3) {
            for (int i = 0; i < N; i++) {
                int c = ir_new_temp_i32(false);
                ir_gen_op2(IR_OP_mov_i32, c, t[i]);
                t[i] = c;
            }
        }
        if (kind == 0 || kind == 3) {
            for (int i = 0; i < N; i++)
                ir_gen_op3(IR_OP_st_i32, test_globals[7], env, S0 + 4 * i);
        } else if (kind == 1) {
            int p = ir_new_temp_i32(false), k = ir_const_i32(uint32_t(offsetof(TestEnv, scratch)));
            ir_gen_op3(IR_OP_add_i32, p, env, k);
            for (int i = 0; i < N; i++)
                ir_gen_op3(IR_OP_st_i32, test_globals[7], p, 4 * i);
        } else {
            int f = ir_const_i32(uint32_t(uintptr_t(scratch_clobber)));
            int a = env;
            ir_emit_call(&ir_ctx, f, 0, 0, -1, 1, &a);
        }
        for (int i = 0; i < N; i++)
            ir_gen_op3(IR_OP_add_i32, test_globals[i], t[i], v);
        ir_gen_op1(IR_OP_exit_tb, 0);
        ASSERT_GT(tcg_test_generate(), 0);
        memset(&e, 0, sizeof(e));
        memset(&e.tlb32, 0xff, sizeof(e.tlb32));
        uint32_t want[N];
        for (int i = 0; i < 8; i++)
            e.g[i] = 0x100u << i;
        for (int i = 0; i < N; i++)
            want[i] = e.g[i] + e.g[i + 1] + 5;
        memcpy(guest_backing + 0x200, "\x05\0\0\0", 4);
        tcg_test_run(&e);
        for (int i = 0; i < N; i++)
            EXPECT_EQ(e.g[i], want[i]) << i;
    }
}

} // namespace

namespace {

// Constant inputs fold into a constant move; one constant operand that makes
// the op a copy makes it a move; a guest memory op keeps the constants of
// temporaries but not those of globals (its slow path may write them).
TEST(TcgOpt, ConstantsFoldAndIdentitiesBecomeMoves)
{
    tcg_test_setup(1);
    ir_start_function(&ir_ctx);
    int a = ir_new_temp_i32(false), b = ir_new_temp_i32(false);
    int zero = ir_const_i32(0), k = ir_const_i32(0x12345678);
    ir_gen_op2(IR_OP_movi_i32, test_globals[5], 3);
    ir_gen_op3(IR_OP_vexa_ld32u, a, test_globals[0], 0);
    ir_gen_op3(IR_OP_shr_i32, b, k, k);                  // count taken as the host does: 24
    ir_gen_op2(IR_OP_bswap16_i32, b, b);
    ir_gen_op3(IR_OP_and_i32, test_globals[1], a, zero);
    ir_gen_op3(IR_OP_add_i32, test_globals[2], zero, a);
    ir_gen_op3(IR_OP_sub_i32, test_globals[3], zero, a); // not an identity
    ir_gen_op3(IR_OP_add_i32, test_globals[4], test_globals[5], k);
    ir_gen_op1(IR_OP_exit_tb, 0);
    ir_gen_end();
    ir_optimize(&ir_ctx);
    EXPECT_EQ(dump(),
              " movi_i32 tmp2,$0x0\n"
              " movi_i32 tmp3,$0x12345678\n"
              " movi_i32 g5,$0x3\n"
              " vexa_ld32u tmp0,g0,$0x0\n"
              " movi_i32 tmp1,$0x12\n"
              " movi_i32 tmp1,$0x1200\n"
              " movi_i32 g1,$0x0\n"
              " mov_i32 g2,tmp0\n"
              " sub_i32 g3,tmp2,tmp0\n"
              " add_i32 g4,g5,tmp3\n"
              " exit_tb $0x0\n");
}

// A bit scan of a constant folds; of zero (undefined) it stays for the host.
TEST(TcgOpt, BitScansOfConstantsFoldButNotOfZero)
{
    tcg_test_setup(1);
    ir_start_function(&ir_ctx);
    int zero = ir_const_i32(0), k = ir_const_i32(0x12345678);
    ir_gen_op2(IR_OP_bsf_i32, test_globals[0], k);
    ir_gen_op2(IR_OP_bsr_i32, test_globals[1], k);
    ir_gen_op2(IR_OP_bsf_i32, test_globals[2], zero);
    ir_gen_op1(IR_OP_exit_tb, 0);
    ir_gen_end();
    ir_optimize(&ir_ctx);
    EXPECT_EQ(dump(),
              " movi_i32 tmp0,$0x0\n"
              " movi_i32 tmp1,$0x12345678\n"
              " movi_i32 g0,$0x3\n"
              " movi_i32 g1,$0x1c\n"
              " bsf_i32 g2,tmp0\n"
              " exit_tb $0x0\n");
}

} // namespace

namespace {

// Each row: ops that give the probed value p (from g0, g1 and env), what runs
// before the probe "and q,p,$0xff" (or "and q,$0xff,p"), and whether the
// probe must become a move.
struct BitsRow {
    const char *what;
    int (*make)(int env);
    void (*between)(int env, int p);
    bool const_first;
    bool copy;
};

int and_const(int x, uint32_t k, int out)
{
    int c = ir_const_i32(k);
    ir_gen_op3(IR_OP_and_i32, out, x, c);
    return out;
}
int masked(int) { return and_const(test_globals[0], 0x0f, ir_new_temp_i32(false)); }
int global_masked(int) { return and_const(test_globals[0], 0x0f, test_globals[2]); }
int shifted(int x, int count)
{
    int p = ir_new_temp_i32(false);
    ir_gen_op3(IR_OP_shr_i32, p, x, count);
    return p;
}
void nothing(int, int) {}
int combined(IrOpc opc, int x, int y)
{
    int p = ir_new_temp_i32(false);
    ir_gen_op3(opc, p, x, y);
    return p;
}
int byte_load(int env, int at = 4)
{
    int p = ir_new_temp_i32(false);
    ir_gen_op3(IR_OP_ld8u_i32, p, env, S0 + uint32_t(at));
    return p;
}

int guest_load(IrOpc opc)
{
    int p = ir_new_temp_i32(false);
    ir_gen_op3(opc, p, test_globals[1], 0);
    return p;
}

const BitsRow bits_rows[] = {
    { "narrower constant", masked, nothing, false, true },
    { "narrower constant, constant first", masked, nothing, true, true },
    { "constant that cuts", [](int) { return and_const(test_globals[0], 0x1f0, ir_new_temp_i32(false)); },
      nothing, false, false },
    { "byte load", [](int env) {
          int p = ir_new_temp_i32(false);
          ir_gen_op3(IR_OP_ld8u_i32, p, env, S0);
          return p;
      }, nothing, false, true },
    { "16-bit load", [](int env) {
          int p = ir_new_temp_i32(false);
          ir_gen_op3(IR_OP_ld16u_i32, p, env, S0);
          return p;
      }, nothing, false, false },
    { "guest byte load", [](int) { return guest_load(IR_OP_vexa_ld8u); }, nothing, false, true },
    { "guest signed byte load", [](int) { return guest_load(IR_OP_vexa_ld8s); }, nothing, false, false },
    { "guest 16-bit load", [](int) { return guest_load(IR_OP_vexa_ld16u); }, nothing, false, false },
    { "guest 32-bit load", [](int) { return guest_load(IR_OP_vexa_ld32u); }, nothing, false, false },
    { "guest byte load, then another", [](int) { return guest_load(IR_OP_vexa_ld8u); },
      [](int, int) { guest_load(IR_OP_vexa_ld32u); }, false, true },
    { "right shift by 24", [](int) { return shifted(test_globals[0], ir_const_i32(24)); }, nothing, false, true },
    { "right shift by 20", [](int) { return shifted(test_globals[0], ir_const_i32(20)); }, nothing, false, false },
    { "right shift by a register", [](int) { return shifted(test_globals[0], test_globals[1]); }, nothing,
      false, false },
    { "copy of a masked value", [](int) {
          int p = ir_new_temp_i32(false);
          ir_gen_op2(IR_OP_mov_i32, p, masked(0));
          return p;
      }, nothing, false, true },
    { "label", masked, [](int, int) { ir_gen_op1(IR_OP_set_label, ir_new_label()); }, false, false },
    { "redefined", masked, [](int, int p) { ir_gen_op3(IR_OP_add_i32, p, p, test_globals[1]); }, false, false },
    { "global across a call", global_masked, [](int, int p) { call_helper(0, -1, p); }, false, false },
    { "global across a guest memory access", global_masked, [](int, int p) {
          int v = ir_new_temp_i32(false);
          ir_gen_op3(IR_OP_vexa_ld32u, v, p, 0);
      }, false, false },
    { "global, nothing between", global_masked, nothing, false, true },
    { "or of two narrow values", [](int env) { return combined(IR_OP_or_i32, masked(env), byte_load(env)); },
      nothing, false, true },
    { "xor with a wider value", [](int env) { return combined(IR_OP_xor_i32, masked(env), test_globals[1]); },
      nothing, false, false },
    { "nibble shifted left by 4", [](int env) { return combined(IR_OP_shl_i32, masked(env), ir_const_i32(4)); },
      nothing, false, true },
    { "nibble shifted left by 5", [](int env) { return combined(IR_OP_shl_i32, masked(env), ir_const_i32(5)); },
      nothing, false, false },
    { "sum of two nibbles", [](int env) { return combined(IR_OP_add_i32, masked(env), masked(env)); },
      nothing, false, true },
    { "sum of two bytes, which may carry out", [](int env) {
          return combined(IR_OP_add_i32, byte_load(env), byte_load(env, 5));
      }, nothing, false, false },
    { "arithmetic shift of a byte", [](int env) { return combined(IR_OP_sar_i32, byte_load(env), ir_const_i32(1)); },
      nothing, false, true },
    { "arithmetic shift of any value", [](int) {
          return combined(IR_OP_sar_i32, test_globals[0], ir_const_i32(24));
      }, nothing, false, false },
};

// Ops whose result is known whatever their other operand: zero where no bit
// may be set (the high half of a widened 32-bit value shifted or combined),
// zero or all ones shifted by any count.
TEST(TcgOpt, ResultKnownWhateverTheOtherOperandIsAConstant)
{
    struct Row {
        const char *what;
        int (*make)(int env);
        bool folds;
        uint32_t value;
    };
    static const Row rows[] = {
        { "byte shifted right by 30", [](int env) { return combined(IR_OP_shr_i32, byte_load(env), ir_const_i32(30)); },
          true, 0 },
        { "byte shifted right by 7", [](int env) { return combined(IR_OP_shr_i32, byte_load(env), ir_const_i32(7)); },
          false, 0 },
        { "two nibbles anded apart", [](int env) {
              int hi = and_const(test_globals[1], 0xf0, ir_new_temp_i32(false));
              return combined(IR_OP_and_i32, masked(env), hi);
          }, true, 0 },
        { "zero shifted left by a register", [](int) { return combined(IR_OP_shl_i32, ir_const_i32(0), test_globals[1]); },
          true, 0 },
        { "zero rotated by a register", [](int) { return combined(IR_OP_rotr_i32, ir_const_i32(0), test_globals[1]); },
          true, 0 },
        { "all ones shifted arithmetically", [](int) {
              return combined(IR_OP_sar_i32, ir_const_i32(~0u), test_globals[1]);
          }, true, ~0u },
        { "all ones shifted logically", [](int) { return combined(IR_OP_shr_i32, ir_const_i32(~0u), test_globals[1]); },
          false, 0 },
        { "one shifted by a register", [](int) { return combined(IR_OP_shl_i32, ir_const_i32(1), test_globals[1]); },
          false, 0 },
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        int env = tcg_test_setup(1);
        ir_start_function(&ir_ctx);
        int p = row.make(env);
        int probe = int(ir_op_ptr - ir_op_buffer) - 1;
        ir_gen_op3(IR_OP_st_i32, p, env, S1);
        ir_gen_op1(IR_OP_exit_tb, 0);
        ir_gen_end();
        ir_optimize(&ir_ctx);
        std::string text = dump();
        if (!row.folds) {
            EXPECT_NE(ir_op_buffer[probe], IR_OP_movi_i32) << text;
            continue;
        }
        ASSERT_EQ(ir_op_buffer[probe], IR_OP_movi_i32) << text;
        char want[32];
        snprintf(want, sizeof(want), ",$0x%x\n st_i32", row.value);
        EXPECT_NE(text.find(want), std::string::npos) << text;
    }
}

TEST(TcgOpt, AndKeepingEveryBitItsOperandMayHaveIsAMove)
{
    for (const BitsRow &row : bits_rows) {
        SCOPED_TRACE(row.what);
        int env = tcg_test_setup(1);
        ir_start_function(&ir_ctx);
        int p = row.make(env);
        row.between(env, p);
        int k = ir_const_i32(0xff), q = ir_new_temp_i32(false);
        int probe = int(ir_op_ptr - ir_op_buffer);
        if (row.const_first)
            ir_gen_op3(IR_OP_and_i32, q, k, p);
        else
            ir_gen_op3(IR_OP_and_i32, q, p, k);
        ir_gen_op3(IR_OP_st_i32, q, env, S1);
        ir_gen_op1(IR_OP_exit_tb, 0);
        ir_gen_end();
        ir_optimize(&ir_ctx);
        EXPECT_EQ(ir_op_buffer[probe], row.copy ? IR_OP_mov_i32 : IR_OP_and_i32) << dump();
    }
}

} // namespace

namespace {

// t := a op g1 (a a temporary copied from g0), then what the row puts
// between, then the probe q := a op g1 again (swapped, through a copy, or
// with its own constant); t and q go to S0 and S1. The probe becomes a move
// exactly when nothing between may have changed an operand.
struct CseRow {
    const char *what;
    IrOpc opc;
    void (*between)(int a, int t);
    int form;                           // 0 same operands, 1 swapped, 2 a through a copy
    bool move;
    uint32_t want_t, want_q;            // from g0 = 0x1000, g1 = 3, g2 = 0x20
    bool locals;                        // values that live past a label
};

enum { SAME, SWAPPED, COPIED };

const CseRow cse_rows[] = {
    { "same operands", IR_OP_add_i32, [](int, int) {}, SAME, true, 0x1003, 0x1003 },
    { "swapped, commutative", IR_OP_add_i32, [](int, int) {}, SWAPPED, true, 0x1003, 0x1003 },
    { "swapped subtraction", IR_OP_sub_i32, [](int, int) {}, SWAPPED, false, 0xffd, 0xfffff003 },
    { "operand through a copy", IR_OP_xor_i32, [](int, int) {}, COPIED, true, 0x1003, 0x1003 },
    { "shift by an equal constant", IR_OP_shl_i32, [](int, int) {}, SAME, true, 0x8000, 0x8000 },
    { "operand written", IR_OP_add_i32,
      [](int a, int) { ir_gen_op3(IR_OP_add_i32, a, a, test_globals[2]); }, SAME, false, 0x1003, 0x1023 },
    { "result's holder written", IR_OP_add_i32,
      [](int, int t) { ir_gen_op2(IR_OP_movi_i32, t, 7); }, SAME, true, 7, 0x1003 },
    { "label", IR_OP_add_i32,
      [](int, int) { ir_gen_op1(IR_OP_set_label, ir_new_label()); }, SAME, false, 0x1003, 0x1003, true },
    { "global operand across a call", IR_OP_add_i32,
      [](int a, int) { call_helper(0, -1, a); }, SAME, false, 0x1003, 0x1003 },
    { "global operand across a guest memory access", IR_OP_add_i32, [](int a, int) {
          int v = ir_new_temp_i32(false);
          ir_gen_op3(IR_OP_vexa_ld32u, v, a, 0);
      }, SAME, false, 0x1003, 0x1003 },
    { "global operand written", IR_OP_add_i32,
      [](int, int) { ir_gen_op2(IR_OP_movi_i32, test_globals[1], 5); }, SAME, false, 0x1003, 0x1005 },
};

TEST(TcgOpt, RepeatedPureOpBecomesAMoveWhileItsOperandsHold)
{
    for (const CseRow &row : cse_rows) {
        SCOPED_TRACE(row.what);
        static TestEnv e;
        int env = tcg_test_setup(1);
        ir_start_function(&ir_ctx);
        int a = ir_new_temp_i32(row.locals), t = ir_new_temp_i32(row.locals), q = ir_new_temp_i32(false);
        bool shift = row.opc == IR_OP_shl_i32;
        ir_gen_op2(IR_OP_mov_i32, a, test_globals[0]);
        ir_gen_op3(row.opc, t, a, shift ? ir_const_i32(3) : test_globals[1]);
        row.between(a, t);
        int x = a, y = shift ? ir_const_i32(3) : test_globals[1];
        if (row.form == COPIED) {
            x = ir_new_temp_i32(false);
            ir_gen_op2(IR_OP_mov_i32, x, a);
        }
        if (row.form == SWAPPED)
            std::swap(x, y);
        int probe = int(ir_op_ptr - ir_op_buffer);
        ir_gen_op3(row.opc, q, x, y);
        ir_gen_op3(IR_OP_st_i32, t, env, S0);
        ir_gen_op3(IR_OP_st_i32, q, env, S1);
        ir_gen_op1(IR_OP_exit_tb, 0);
        ASSERT_GT(tcg_test_generate(), 0);
        EXPECT_EQ(ir_op_buffer[probe] == IR_OP_mov_i32, row.move) << dump();
        memset(&e, 0, sizeof(e));
        memset(&e.tlb32, 0xff, sizeof(e.tlb32));
        e.g[0] = 0x1000, e.g[1] = 3, e.g[2] = 0x20;
        tcg_test_run(&e);
        EXPECT_EQ(e.scratch[0], row.want_t);
        EXPECT_EQ(e.scratch[1], row.want_q);
    }
}

} // namespace

namespace {

// t := a op1 b, then what the row puts between, then the probe q := t op2 c
// (or c op2 t); t and q go to scratch. The probe gives back an operand of
// the first op, a move (a pair move for add2/sub2), exactly when t and that
// operand still hold their values and c is the other operand. a is loaded
// from scratch, b is g1 (q1 for pairs), and the row's c is b, a or g2 (q2).
struct UndoRow {
    const char *what;
    bool pair;
    IrOpc first;                        // add or sub (add2 or sub2 for pairs)
    int c;                              // 0: b, 1: a, 2: the third global, 3: b's low half and q2's high
    bool c_first;                       // q := c op2 t
    void (*between)(bool pair, int a, int t);
    bool moves;
};

void no_ops(bool, int, int) {}

const UndoRow undo_rows[] = {
    { "add of the subtrahend", false, IR_OP_sub_i32, 0, false, no_ops, true },
    { "subtrahend added first", false, IR_OP_sub_i32, 0, true, no_ops, true },
    { "sub of the addend", false, IR_OP_add_i32, 0, false, no_ops, true },
    { "sub of the augend", false, IR_OP_add_i32, 1, false, no_ops, true },
    { "sum subtracted from the addend", false, IR_OP_add_i32, 0, true, no_ops, false },
    { "add of another value", false, IR_OP_sub_i32, 2, false, no_ops, false },
    { "minuend written", false, IR_OP_sub_i32, 0, false,
      [](bool, int a, int) { ir_gen_op3(IR_OP_add_i32, a, a, test_globals[2]); }, false },
    { "difference written", false, IR_OP_sub_i32, 0, false,
      [](bool, int, int t) { ir_gen_op2(IR_OP_movi_i32, t, 7); }, false },
    { "subtrahend written by a call", false, IR_OP_sub_i32, 0, false,
      [](bool, int a, int) { call_helper(0, -1, a); }, false },
    { "pair: add2 of the subtrahend", true, IR_OP_sub2_i32, 0, false, no_ops, true },
    { "pair: subtrahend added first", true, IR_OP_sub2_i32, 0, true, no_ops, true },
    { "pair: sub2 of the augend", true, IR_OP_add2_i32, 1, false, no_ops, true },
    { "pair: add2 of another value", true, IR_OP_sub2_i32, 2, false, no_ops, false },
    { "pair: add2 of a value with the subtrahend's low half", true, IR_OP_sub2_i32, 3, false, no_ops, false },
    { "pair: high half of the minuend written", true, IR_OP_sub2_i32, 0, false,
      [](bool, int a, int) { ir_gen_op2(IR_OP_movi_i32, a + 1, 9); }, false },
    { "pair: low half of the difference written", true, IR_OP_sub2_i32, 0, false,
      [](bool, int, int t) { ir_gen_op2(IR_OP_movi_i32, t, 7); }, false },
    { "pair: label", true, IR_OP_sub2_i32, 0, false,
      [](bool, int, int) { ir_gen_op1(IR_OP_set_label, ir_new_label()); }, false },
};

TEST(TcgOpt, AddOrSubUndoingAnEarlierOneGivesBackItsOperand)
{
    for (const UndoRow &row : undo_rows) {
        SCOPED_TRACE(row.what);
        static TestEnv e;
        int env = tcg_test_setup(1);
        ir_start_function(&ir_ctx);
        int a, t, q, b, c, c_hi;
        if (row.pair) {
            a = ir_new_temp_i64(true), t = ir_new_temp_i64(true), q = ir_new_temp_i64(false);
            b = test_globals64[1];
            c = row.c == 0 || row.c == 3 ? b : row.c == 1 ? a : test_globals64[2];
            c_hi = row.c == 3 ? test_globals64[2] + 1 : c + 1;
            ir_gen_op3(IR_OP_ld_i32, a, env, S0 + 16);
            ir_gen_op3(IR_OP_ld_i32, a + 1, env, S0 + 20);
            ir_gen_op6(row.first, t, t + 1, a, a + 1, b, b + 1);
        } else {
            a = ir_new_temp_i32(true), t = ir_new_temp_i32(true), q = ir_new_temp_i32(false);
            b = test_globals[1];
            c = row.c == 0 ? b : row.c == 1 ? a : test_globals[2];
            c_hi = -1;
            ir_gen_op3(IR_OP_ld_i32, a, env, S0 + 16);
            ir_gen_op3(row.first, t, a, b);
        }
        row.between(row.pair, a, t);
        bool add = row.first == IR_OP_sub_i32 || row.first == IR_OP_sub2_i32;
        int x = row.c_first ? c : t, y = row.c_first ? t : c;
        int x_hi = row.c_first ? c_hi : t + 1, y_hi = row.c_first ? t + 1 : c_hi;
        int probe = int(ir_op_ptr - ir_op_buffer);
        if (row.pair)
            ir_gen_op6(add ? IR_OP_add2_i32 : IR_OP_sub2_i32, q, q + 1, x, x_hi, y, y_hi);
        else
            ir_gen_op3(add ? IR_OP_add_i32 : IR_OP_sub_i32, q, x, y);
        for (int w = 0; w < (row.pair ? 2 : 1); w++) {
            ir_gen_op3(IR_OP_st_i32, t + w, env, S0 + 4 * uint32_t(w));
            ir_gen_op3(IR_OP_st_i32, q + w, env, S0 + 8 + 4 * uint32_t(w));
        }
        ir_gen_op1(IR_OP_exit_tb, 0);
        ASSERT_GT(tcg_test_generate(), 0);
        EXPECT_EQ(ir_op_buffer[probe] == (row.pair ? IR_OP_mov2_i32 : IR_OP_mov_i32), row.moves) << dump();
        // The same ops on the values the run sees, after what the row did.
        memset(&e, 0, sizeof(e));
        memset(&e.tlb32, 0xff, sizeof(e.tlb32));
        e.scratch[4] = 0x00000001, e.scratch[5] = 0x80000000;   // a
        e.g[1] = 3, e.g[2] = 0x20;
        e.g64[2] = 0xfffffffe, e.g64[3] = 0x00000002;   // q1: the low halves borrow
        e.g64[4] = 0x00000020, e.g64[5] = 0x00000007;   // q2
        uint64_t va = row.pair ? uint64_t(e.scratch[5]) << 32 | e.scratch[4] : e.scratch[4];
        uint64_t vb = row.pair ? uint64_t(e.g64[3]) << 32 | e.g64[2] : e.g[1];
        uint64_t v2 = row.pair ? uint64_t(e.g64[5]) << 32 | e.g64[4] : e.g[2];
        tcg_test_run(&e);
        uint64_t vt = row.first == IR_OP_sub_i32 || row.first == IR_OP_sub2_i32 ? va - vb : va + vb;
        if (row.between != no_ops && !row.moves) {
            // the rows that write between: their values as they leave them
            if (strstr(row.what, "minuend written"))
                va = row.pair ? (uint64_t(9) << 32 | (va & 0xffffffffu)) : va + v2;
            if (strstr(row.what, "difference written"))
                vt = (vt & ~uint64_t(0xffffffffu)) | 7;
        }
        uint64_t vc = row.c == 0 ? vb : row.c == 1 ? va : row.c == 2 ? v2 : (v2 & ~uint64_t(0xffffffffu)) | (vb & 0xffffffffu);
        uint64_t vq = add ? vt + vc : row.c_first ? vc - vt : vt - vc;
        uint64_t mask = row.pair ? ~uint64_t(0) : 0xffffffffu;
        uint64_t got_t = e.scratch[0] | (row.pair ? uint64_t(e.scratch[1]) << 32 : 0);
        uint64_t got_q = e.scratch[2] | (row.pair ? uint64_t(e.scratch[3]) << 32 : 0);
        EXPECT_EQ(got_t, vt & mask);
        EXPECT_EQ(got_q, vq & mask);
    }
}

} // namespace

namespace {

// The pair form of a repeated op: t := a op q1 (a a pair temporary), what
// the row puts between, then q := a op q1 again (or swapped); t and q go to
// S0..S3. The probe becomes a pair move exactly when both halves of the
// operands and of t still hold, and swapping keeps the value.
struct PairCseRow {
    const char *what;
    IrOpc opc;
    bool swapped;
    void (*between)(int a, int t);
    bool moves;
};

const PairCseRow pair_cse_rows[] = {
    { "same operands", IR_OP_add2_i32, false, [](int, int) {}, true },
    { "swapped addition", IR_OP_add2_i32, true, [](int, int) {}, true },
    { "swapped subtraction", IR_OP_sub2_i32, true, [](int, int) {}, false },
    { "same subtraction", IR_OP_sub2_i32, false, [](int, int) {}, true },
    { "operand's high half written", IR_OP_add2_i32, false,
      [](int a, int) { ir_gen_op2(IR_OP_movi_i32, a + 1, 9); }, false },
    { "result's high half written", IR_OP_add2_i32, false,
      [](int, int t) { ir_gen_op2(IR_OP_movi_i32, t + 1, 7); }, false },
    { "label", IR_OP_add2_i32, false, [](int, int) { ir_gen_op1(IR_OP_set_label, ir_new_label()); }, false },
};

TEST(TcgOpt, RepeatedPairOpBecomesAPairMoveWhileItsOperandsHold)
{
    for (const PairCseRow &row : pair_cse_rows) {
        SCOPED_TRACE(row.what);
        static TestEnv e;
        int env = tcg_test_setup(1);
        ir_start_function(&ir_ctx);
        int a = ir_new_temp_i64(true), t = ir_new_temp_i64(true), q = ir_new_temp_i64(false);
        int b = test_globals64[1];
        ir_gen_op3(IR_OP_ld_i32, a, env, S0 + 16);
        ir_gen_op3(IR_OP_ld_i32, a + 1, env, S0 + 20);
        ir_gen_op6(row.opc, t, t + 1, a, a + 1, b, b + 1);
        row.between(a, t);
        int probe = int(ir_op_ptr - ir_op_buffer);
        if (row.swapped)
            ir_gen_op6(row.opc, q, q + 1, b, b + 1, a, a + 1);
        else
            ir_gen_op6(row.opc, q, q + 1, a, a + 1, b, b + 1);
        for (int w = 0; w < 2; w++) {
            ir_gen_op3(IR_OP_st_i32, t + w, env, S0 + 4 * uint32_t(w));
            ir_gen_op3(IR_OP_st_i32, q + w, env, S0 + 8 + 4 * uint32_t(w));
        }
        ir_gen_op1(IR_OP_exit_tb, 0);
        ASSERT_GT(tcg_test_generate(), 0);
        EXPECT_EQ(ir_op_buffer[probe] == IR_OP_mov2_i32, row.moves) << dump();
        memset(&e, 0, sizeof(e));
        memset(&e.tlb32, 0xff, sizeof(e.tlb32));
        e.scratch[4] = 0xffffffff, e.scratch[5] = 0x80000000;   // a: the low halves carry
        e.g64[2] = 0x00000003, e.g64[3] = 0x00000002;            // q1
        tcg_test_run(&e);
        bool add = row.opc == IR_OP_add2_i32;
        uint64_t va = uint64_t(e.scratch[5]) << 32 | e.scratch[4], vb = uint64_t(e.g64[3]) << 32 | e.g64[2];
        uint64_t vt = add ? va + vb : va - vb;
        if (strstr(row.what, "operand's high half"))
            va = uint64_t(9) << 32 | (va & 0xffffffffu);
        uint64_t vq = add ? va + vb : row.swapped ? vb - va : va - vb;
        if (strstr(row.what, "result's high half"))
            vt = uint64_t(7) << 32 | (vt & 0xffffffffu);
        EXPECT_EQ(e.scratch[0] | uint64_t(e.scratch[1]) << 32, vt);
        EXPECT_EQ(e.scratch[2] | uint64_t(e.scratch[3]) << 32, vq);
    }
}

} // namespace

namespace {

// brcond2 of a pair against (0, k): the conditions the high halves decide
// alone (LT, GE, LTU, GEU) become one brcond_i32 of the high half, the others
// stay; each branches as the 64-bit compare does, on values around k << 32.
TEST(TcgOpt, PairCompareWithAZeroLowHalfOnTheHighHalf)
{
    static const uint64_t values[] = { 0x0000000500000000, 0x0000000500000007, 0x00000004ffffffff,
                                       0x0000000600000000, 0xffffffff00000000, 0 };
    for (int cond = IR_COND_EQ; cond <= IR_COND_GTU; cond++) {
        for (uint32_t k : { 5u, 0u }) {
            SCOPED_TRACE(testing::Message() << "cond " << cond << ", k " << k);
            static TestEnv e;
            int env = tcg_test_setup(1);
            ir_start_function(&ir_ctx);
            int a = ir_new_temp_i64(false), r = ir_new_temp_i32(true), l = ir_new_label();
            ir_gen_op3(IR_OP_ld_i32, a, env, S0 + 16);
            ir_gen_op3(IR_OP_ld_i32, a + 1, env, S0 + 20);
            ir_gen_op2(IR_OP_movi_i32, r, 1);
            int probe = int(ir_op_ptr - ir_op_buffer) + 2;
            int lo = ir_const_i32(0), hi = ir_const_i32(k);
            ir_gen_op6(IR_OP_brcond2_i32, a, a + 1, lo, hi, uint32_t(cond), uint32_t(l));
            ir_gen_op2(IR_OP_movi_i32, r, 0);
            ir_gen_op1(IR_OP_set_label, uint32_t(l));
            ir_gen_op3(IR_OP_st_i32, r, env, S0);
            ir_gen_op1(IR_OP_exit_tb, 0);
            ASSERT_GT(tcg_test_generate(), 0);
            bool high = cond == IR_COND_LT || cond == IR_COND_GE || cond == IR_COND_LTU || cond == IR_COND_GEU;
            EXPECT_EQ(ir_op_buffer[probe], high ? IR_OP_brcond_i32 : IR_OP_brcond2_i32) << dump();
            for (uint64_t v : values) {
                memset(&e, 0, sizeof(e));
                memset(&e.tlb32, 0xff, sizeof(e.tlb32));
                e.scratch[4] = uint32_t(v), e.scratch[5] = uint32_t(v >> 32);
                tcg_test_run(&e);
                uint64_t b = uint64_t(k) << 32;
                int64_t sv = int64_t(v), sb = int64_t(b);
                bool want[] = { v == b, v != b, sv < sb, sv >= sb, sv <= sb, sv > sb, v < b, v >= b, v <= b, v > b };
                EXPECT_EQ(e.scratch[0], uint32_t(want[cond])) << std::hex << v;
            }
        }
    }
}

} // namespace
