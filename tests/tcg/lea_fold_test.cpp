// A shift by 1-3 feeding only an add becomes one scaled lea (with a following
// constant add as its displacement); the barriers keep the plain ops. Every
// case runs the generated code and checks the globals.
#include "tcg_fixture.h"

#include <cstring>
#include <functional>

namespace {

// A lea with a scaled index (SIB scale bits nonzero) anywhere in the code.
bool has_scaled_lea(int size)
{
    // The pattern is opcode 8d, a ModRM byte whose mod is not 3 and whose rm is 4, which means a
    // SIB byte follows, then a SIB byte with nonzero top two bits. For example 8d 04 88 matches,
    // since 88 has scale bits 10, an index times 4.
    const uint8_t *p = tcg_test_code();
    // This slides over every byte offset instead of decoding instructions, so constants in new
    // cases should not contain such a sequence themselves. The bound keeps p[i + 2] inside the
    // generated code.
    for (int i = 0; i + 2 < size; i++)
        if (p[i] == 0x8d && (p[i + 1] >> 6) != 3 && (p[i + 1] & 7) == 4 && (p[i + 2] >> 6) != 0)
            return true;
    return false;
}

int temp() { return ir_new_temp_i32(false); }
// Gives the operand number of a global for use in ops, not its value; the build functions call it
// only after tcg_test_setup has run for their case.
int g(int i) { return test_globals[i]; }

struct Case {
    const char *name;
    std::function<void()> build;
    // want arrives as a copy of in, so a case writes only the globals its ops change and the rest
    // are checked to be untouched.
    std::function<void(const uint32_t *in, uint32_t *want)> expect;
    bool folds;
};

TEST(TcgLeaFold, ScaledIndexAndItsBarriers)
{
    static TestEnv env;
    const Case cases[] = {
        { "shl 1, add base first", [] {
              int t = temp();
              ir_gen_op3(IR_OP_shl_i32, t, g(0), ir_const_i32(1));
              ir_gen_op3(IR_OP_add_i32, g(2), g(1), t);
          }, [](const uint32_t *in, uint32_t *w) { w[2] = in[1] + (in[0] << 1); }, true },
        { "shl 2, add shifted first", [] {
              int t = temp();
              ir_gen_op3(IR_OP_shl_i32, t, g(0), ir_const_i32(2));
              ir_gen_op3(IR_OP_add_i32, g(2), t, g(1));
          }, [](const uint32_t *in, uint32_t *w) { w[2] = in[1] + (in[0] << 2); }, true },
        { "shl 3 then add constant: displacement", [] {
              int t = temp(), u = temp();
              ir_gen_op3(IR_OP_shl_i32, t, g(0), ir_const_i32(3));
              ir_gen_op3(IR_OP_add_i32, u, g(1), t);
              ir_gen_op3(IR_OP_add_i32, g(2), u, ir_const_i32(0x12345));
          }, [](const uint32_t *in, uint32_t *w) { w[2] = in[1] + (in[0] << 3) + 0x12345; }, true },
        { "sub of a constant set earlier: negative displacement", [] {
              // k is set before the shift, so its value has to be remembered across two ops to end
              // up as the displacement -9.
              int t = temp(), u = temp(), k = ir_const_i32(9);
              ir_gen_op3(IR_OP_shl_i32, t, g(0), ir_const_i32(2));
              ir_gen_op3(IR_OP_add_i32, u, t, g(1));
              ir_gen_op3(IR_OP_sub_i32, g(2), u, k);
          }, [](const uint32_t *in, uint32_t *w) { w[2] = in[1] + (in[0] << 2) - 9; }, true },
        { "sum read again after the constant add", [] {
              int t = temp(), u = temp();
              ir_gen_op3(IR_OP_shl_i32, t, g(0), ir_const_i32(2));
              ir_gen_op3(IR_OP_add_i32, u, g(1), t);
              ir_gen_op3(IR_OP_add_i32, g(2), u, ir_const_i32(5));
              // This second reader means u itself must still be produced. With the inputs below, u
              // is 0xeaf37bb4 and g2 is 0xeaf37bb9.
              ir_gen_op2(IR_OP_mov_i32, g(3), u);
          }, [](const uint32_t *in, uint32_t *w) {
              w[3] = in[1] + (in[0] << 2);
              w[2] = w[3] + 5;
          }, true },
        { "shift count temp set again for the constant add", [] {
              int t = temp(), u = temp(), k = temp();
              ir_gen_op2(IR_OP_movi_i32, k, 2);
              ir_gen_op3(IR_OP_shl_i32, t, g(0), k);
              ir_gen_op3(IR_OP_add_i32, u, g(1), t);
              // The scale must come from k as it was at the shift (2) and the displacement from k
              // as it is now (0x100).
              ir_gen_op2(IR_OP_movi_i32, k, 0x100);
              ir_gen_op3(IR_OP_add_i32, g(2), u, k);
          }, [](const uint32_t *in, uint32_t *w) { w[2] = in[1] + (in[0] << 2) + 0x100; }, true },
        { "computed inputs that die, result over the base", [] {
              int x = temp(), b = temp(), t = temp();
              ir_gen_op3(IR_OP_xor_i32, x, g(0), g(4));
              ir_gen_op3(IR_OP_or_i32, b, g(1), g(5));
              ir_gen_op3(IR_OP_shl_i32, x, x, ir_const_i32(2));
              ir_gen_op2(IR_OP_mov_i32, t, x);
              ir_gen_op3(IR_OP_shl_i32, t, b, ir_const_i32(1));
              // Both operands are shifted values, but a lea scales only one register, so the other
              // shift stays a separate op. The result also overwrites b, the source of t.
              ir_gen_op3(IR_OP_add_i32, b, x, t);
              ir_gen_op2(IR_OP_mov_i32, g(2), b);
          }, [](const uint32_t *in, uint32_t *w) {
              w[2] = ((in[0] ^ in[4]) << 2) + ((in[1] | in[5]) << 1);
          }, true },
        { "index is the base too", [] {
              int t = temp();
              ir_gen_op3(IR_OP_shl_i32, t, g(0), ir_const_i32(2));
              ir_gen_op3(IR_OP_add_i32, g(2), g(0), t);
          }, [](const uint32_t *in, uint32_t *w) { w[2] = in[0] * 5; }, true },
        { "shifted value used again after the add", [] {
              int t = temp();
              ir_gen_op3(IR_OP_shl_i32, t, g(0), ir_const_i32(2));
              ir_gen_op3(IR_OP_add_i32, g(2), g(1), t);
              ir_gen_op2(IR_OP_mov_i32, g(3), t);
          }, [](const uint32_t *in, uint32_t *w) {
              w[2] = in[1] + (in[0] << 2);
              w[3] = in[0] << 2;
          }, false },
        { "shift by 4", [] {
              int t = temp();
              // The two SIB scale bits encode factors 1, 2, 4 and 8, so 16 has no encoding.
              ir_gen_op3(IR_OP_shl_i32, t, g(0), ir_const_i32(4));
              ir_gen_op3(IR_OP_add_i32, g(2), g(1), t);
          }, [](const uint32_t *in, uint32_t *w) { w[2] = in[1] + (in[0] << 4); }, false },
        { "shift by a register", [] {
              int t = temp();
              // g6 holds 3 when the code runs, a count that would fit, but it is not known when
              // the code is generated.
              ir_gen_op3(IR_OP_shl_i32, t, g(0), g(6));
              ir_gen_op3(IR_OP_add_i32, g(2), g(1), t);
          }, [](const uint32_t *in, uint32_t *w) { w[2] = in[1] + (in[0] << (in[6] & 31)); }, false },
        { "add of a constant", [] {
              int t = temp();
              ir_gen_op3(IR_OP_shl_i32, t, g(0), ir_const_i32(2));
              ir_gen_op3(IR_OP_add_i32, g(2), t, ir_const_i32(0x40));
          }, [](const uint32_t *in, uint32_t *w) { w[2] = (in[0] << 2) + 0x40; }, false },
        { "add of the shifted value to itself", [] {
              int t = temp();
              ir_gen_op3(IR_OP_shl_i32, t, g(0), ir_const_i32(2));
              // Here the shifted value is also the other operand, so there is no separate base to
              // add it to.
              ir_gen_op3(IR_OP_add_i32, g(2), t, t);
          }, [](const uint32_t *in, uint32_t *w) { w[2] = in[0] << 3; }, false },
        { "64-bit pair add", [] {
              int t = temp();
              ir_gen_op3(IR_OP_shl_i32, t, g(0), ir_const_i32(2));
              // The high half needs the carry out of the low add, and lea does not set flags.
              ir_gen_op6(IR_OP_add2_i32, g(2), g(3), g(1), g(4), t, g(5));
          }, [](const uint32_t *in, uint32_t *w) {
              // The shift is done in 32 bits before widening, as shl_i32 does: 0x9abcdef1 << 2
              // gives 0x6af37bc4, without the bits shifted out.
              uint64_t a = in[1] | uint64_t(in[4]) << 32, b = (in[0] << 2) | uint64_t(in[5]) << 32;
              w[2] = uint32_t(a + b);
              w[3] = uint32_t((a + b) >> 32);
          }, false },
    };
    const uint32_t in[TEST_NG] = { 0x9abcdef1, 0x7ffffff0, 0x11, 0x22, 0xfffffff3,
                                   0x0f0f0f0f, 3, 0x77, 0x88, 0x99, 0xaa, 0xbb };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        tcg_test_setup(2);
        ir_start_function(&ir_ctx);
        c.build();
        ir_gen_op1(IR_OP_exit_tb, 0);
        int size = tcg_test_generate();
        // A failure here ends the whole test, later cases included, so code that was not generated
        // is never run.
        ASSERT_GT(size, 0);
        EXPECT_EQ(has_scaled_lea(size), c.folds);
        // env is shared by the cases and each run changes its globals, so they are set again every
        // time.
        memcpy(env.g, in, sizeof(in));
        uint32_t want[TEST_NG];
        memcpy(want, in, sizeof(in));
        c.expect(in, want);
        tcg_test_run(&env);
        for (int i = 0; i < TEST_NG; i++)
            EXPECT_EQ(env.g[i], want[i]) << "g" << i;
    }
}

} // namespace
