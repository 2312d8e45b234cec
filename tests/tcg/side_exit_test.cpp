// Labels entered only by one forward brcond whose fall-through leaves the
// block: the state at the brcond (registers, dirty globals, what the
// optimizer knows) holds at the label; every other label still joins
// through memory. Each shape runs on both of its paths.
#include "tcg_fixture.h"

#include <cstring>

namespace {

const uint32_t S0 = offsetof(TestEnv, scratch);

int g(int i) { return test_globals[i]; }

// The constant's temporary is freed as soon as the op is emitted, so a shape only tracks the
// temporaries it makes itself. The op takes both operands first, then the condition, then the
// label.
void brcond_imm(int cond, int a, uint32_t imm, int label)
{
    int k = ir_const_i32(imm);
    ir_gen_op4(IR_OP_brcond_i32, a, k, uint32_t(cond), uint32_t(label));
    ir_free_temp_i32(k);
}

void op_imm(IrOpc opc, int out, int a, uint32_t imm)
{
    int k = ir_const_i32(imm);
    ir_gen_op3(opc, out, a, k);
    ir_free_temp_i32(k);
}

void leave(uint32_t v) { ir_gen_op1(IR_OP_exit_tb, v); }
void place(int label) { ir_gen_op1(IR_OP_set_label, uint32_t(label)); }

struct Result {
    uint32_t ret, g2, g3;
};

// Each shape builds its op list from g0 and g1 and says which of its labels
// are side exits; want() gives the exit value, g2 and g3.
struct Shape {
    const char *what;
    void (*build)(int labels[4]);
    // Flags left out of a shape's initializer are false, so labels it never places are expected
    // not to be side exits either.
    bool side[4];
    // Works in uint32_t, so sums, products and shifts wrap as the 32-bit ops do.
    Result (*want)(uint32_t g0, uint32_t g1);
};

const Shape shapes[] = {
    { "a temporary and a dirty global live across the label",
      [](int l[4]) {
          int t = ir_new_temp_i32(false);
          ir_gen_op3(IR_OP_add_i32, t, g(0), g(1));
          // Written before the brcond, so both exits must show it: with g0 = 7, g3 is 2 on either
          // path.
          op_imm(IR_OP_xor_i32, g(3), g(0), 5);
          brcond_imm(IR_COND_EQ, g(1), 0, l[0]);
          op_imm(IR_OP_mul_i32, g(2), t, 3);
          leave(1);
          place(l[0]);
          ir_gen_op3(IR_OP_add_i32, g(2), t, g(3));
          leave(2);
      },
      { true },
      [](uint32_t a, uint32_t b) {
          return b == 0 ? Result{ 2, (a + b) + (a ^ 5), a ^ 5 } : Result{ 1, (a + b) * 3, a ^ 5 };
      } },
    { "nested regions, the inner one changing what the outer label reads",
      [](int l[4]) {
          int t = ir_new_temp_i32(false);
          op_imm(IR_OP_add_i32, t, g(0), 11);
          brcond_imm(IR_COND_EQ, g(1), 0, l[0]);
          // Emitted after the outer brcond, so g3 must still be 0 when l[0] is reached but g0 | 1
          // at l[1].
          op_imm(IR_OP_or_i32, g(3), g(0), 1);
          brcond_imm(IR_COND_EQ, g(1), 1, l[1]);
          // Overwrites t in the innermost region only; both labels must still read g0 + 11. For g0
          // = 7 and g1 = 1, l[1] gives 18 * 7 = 126.
          ir_gen_op3(IR_OP_sub_i32, t, t, g(1));
          ir_gen_op2(IR_OP_mov_i32, g(2), t);
          leave(3);
          place(l[1]);
          ir_gen_op3(IR_OP_mul_i32, g(2), t, g(3));
          leave(1);
          place(l[0]);
          ir_gen_op2(IR_OP_mov_i32, g(2), t);
          leave(2);
      },
      { true, true },
      [](uint32_t a, uint32_t b) {
          if (b == 0)
              return Result{ 2, a + 11, 0 };
          if (b == 1)
              return Result{ 1, (a + 11) * (a | 1), a | 1 };
          return Result{ 3, a + 11 - b, a | 1 };
      } },
    { "a region ending in a jump to a join",
      [](int l[4]) {
          int t = ir_new_temp_i32(false);
          op_imm(IR_OP_shl_i32, t, g(0), 2);
          brcond_imm(IR_COND_LTU, g(1), 2, l[0]);
          op_imm(IR_OP_add_i32, g(2), g(1), 1);
          // The jump ends the fall-through, which leaves l[0] with the brcond as its one entry.
          // l[1] is reached both from here and by running on from l[0]'s code, so it is a join.
          ir_gen_op1(IR_OP_br, uint32_t(l[1]));
          place(l[0]);
          ir_gen_op3(IR_OP_add_i32, g(2), t, g(0));
          place(l[1]);
          leave(1);
      },
      { true, false },
      [](uint32_t a, uint32_t b) { return Result{ 1, b < 2 ? (a << 2) + a : b + 1, 0 }; } },
    { "a label with two entries",
      [](int l[4]) {
          op_imm(IR_OP_add_i32, g(3), g(0), 1);
          brcond_imm(IR_COND_EQ, g(1), 0, l[0]);
          // g3 differs between the two entries: for g0 = 7 it is 8 at the first brcond and 108 at
          // the second, so g2 must come out as 24 or 324. Neither brcond's state alone is right at
          // the label.
          op_imm(IR_OP_add_i32, g(3), g(3), 100);
          brcond_imm(IR_COND_EQ, g(1), 1, l[0]);
          leave(1);
          place(l[0]);
          op_imm(IR_OP_mul_i32, g(2), g(3), 3);
          leave(2);
      },
      { false },
      [](uint32_t a, uint32_t b) {
          if (b == 0)
              return Result{ 2, (a + 1) * 3, a + 1 };
          if (b == 1)
              return Result{ 2, (a + 101) * 3, a + 101 };
          return Result{ 1, 0, a + 101 };
      } },
    { "a backward label",
      [](int l[4]) {
          // The one temporary in this table made with true: it is read after a label that is not a
          // side exit, while those made with false cross side-exit labels only.
          int c = ir_new_temp_i32(true);
          op_imm(IR_OP_and_i32, c, g(1), 3);
          ir_gen_op2(IR_OP_mov_i32, g(2), g(0));
          place(l[0]);
          op_imm(IR_OP_add_i32, g(2), g(2), 7);
          op_imm(IR_OP_sub_i32, c, c, 1);
          // The compare has to be signed: c goes from 0 to -1 on the last pass, and that ends the
          // loop. With g1 = 5, c starts at 1, so the body runs twice and adds 14.
          brcond_imm(IR_COND_GE, c, 0, l[0]);
          leave(1);
      },
      { false },
      [](uint32_t a, uint32_t b) { return Result{ 1, a + 7 * ((b & 3) + 1), 0 }; } },
    { "a region that falls through into the label",
      [](int l[4]) {
          op_imm(IR_OP_xor_i32, g(3), g(0), 5);
          brcond_imm(IR_COND_EQ, g(1), 0, l[0]);
          // Runs on the fall-through only, so for g0 = 7 the label sees g3 as 2 when the branch is
          // taken and 3 when it is not.
          op_imm(IR_OP_add_i32, g(3), g(3), 1);
          place(l[0]);
          op_imm(IR_OP_add_i32, g(2), g(3), 2);
          leave(1);
      },
      { false },
      [](uint32_t a, uint32_t b) {
          uint32_t x = (a ^ 5) + (b == 0 ? 0 : 1);
          return Result{ 1, x + 2, x };
      } },
};

TEST(TcgSideExit, StateHoldsAtSideExitLabelsAndOtherLabelsStillJoin)
{
    static TestEnv env;
    // g1 of 0 and 1 takes the equality branches and 2 and 5 falls past them; the large g0 values
    // exercise the sign bit and wrapping.
    const uint32_t inputs[][2] = { { 7, 0 }, { 7, 1 }, { 0x80000001, 2 }, { 0xfffffff0, 5 } };
    for (const Shape &shape : shapes) {
        for (const auto &in : inputs) {
            SCOPED_TRACE(testing::Message() << shape.what << ", g0 " << in[0] << " g1 " << in[1]);
            tcg_test_setup(1);
            ir_start_function(&ir_ctx);
            int labels[4];
            // All four are allocated even when a shape places fewer, so the side_exit check below
            // has a valid index for each.
            for (int &l : labels)
                l = ir_new_label();
            shape.build(labels);
            ASSERT_GT(tcg_test_generate(), 0);
            // Checked apart from the results, which do not tell which kind of label produced them.
            for (int i = 0; i < 4; i++)
                EXPECT_EQ(ir_ctx.side_exit[labels[i]] != 0, shape.side[i]) << "label " << i;
            // env is static and keeps the previous run's values; clearing it gives the 0 that
            // want() expects where a path leaves g2 or g3 unwritten.
            memset(&env, 0, sizeof(env));
            env.g[0] = in[0], env.g[1] = in[1];
            Result want = shape.want(in[0], in[1]);
            EXPECT_EQ(tcg_test_run(&env), want.ret);
            EXPECT_EQ(env.g[2], want.g2);
            EXPECT_EQ(env.g[3], want.g3);
        }
    }
}

// The optimizer's knowledge crosses a side-exit label: a value stored to the
// CPU state before the brcond is forwarded to a load after the label, but
// not one stored inside the region.
TEST(TcgSideExit, ForwardingCrossesTheLabelFromBeforeTheBrcondOnly)
{
    for (bool store_in_region : { false, true }) {
        SCOPED_TRACE(store_in_region ? "stored in the region" : "stored before the brcond");
        tcg_test_setup(1);
        ir_start_function(&ir_ctx);
        int env_g = test_env_global, l = ir_new_label();
        int t = ir_new_temp_i32(false), u = ir_new_temp_i32(false);
        ir_gen_op3(IR_OP_add_i32, t, g(0), g(1));
        if (!store_in_region)
            ir_gen_op3(IR_OP_st_i32, t, env_g, S0);
        brcond_imm(IR_COND_EQ, g(1), 0, l);
        if (store_in_region)
            ir_gen_op3(IR_OP_st_i32, t, env_g, S0);
        leave(1);
        place(l);
        // Index of the op emitted next, the load, so its opcode can be looked up again after
        // optimizing. This relies on the optimizer rewriting ops in place.
        int probe = int(ir_op_ptr - ir_op_buffer);
        ir_gen_op3(IR_OP_ld_i32, u, env_g, S0);
        ir_gen_op2(IR_OP_mov_i32, g(2), u);
        leave(2);
        // The block is only optimized, not generated or run; the test looks at the op list itself.
        ir_gen_end();
        ir_optimize(&ir_ctx);
        // A store before the brcond has happened on both paths, so the load can become a move from
        // t. A store in the region is skipped when the branch is taken, so the load must stay or u
        // would get a sum that was never stored.
        EXPECT_EQ(ir_op_buffer[probe], store_in_region ? IR_OP_ld_i32 : IR_OP_mov_i32);
    }
}

} // namespace
