// Intermediate code: temporaries, call layout, dump, liveness and the fatal limits.
#include "tcg_fixture.h"

#include <cstdlib>
#include <string>

namespace {

// Returns the text of the current op list. It reads the list without changing it, so it can be
// used before or after a pass such as ir_liveness.
std::string dump()
{
    char *buf = nullptr;
    size_t len = 0;
    FILE *f = open_memstream(&buf, &len);
    ir_dump_ops(&ir_ctx, f);
    // buf and len are only sure to be up to date once the stream is flushed or closed, so the
    // close must come before the copy. The buffer then belongs to the caller, who frees it.
    fclose(f);
    std::string s(buf, len);
    free(buf);
    return s;
}

// Only its address is used: the tests here inspect op lists that hold it and do not run the call.
extern "C" uint32_t helper_named(uint32_t x) { return x; }

TEST(TcgIr, TemporariesAreNumberedFromTheGlobalsAndReusedByClass)
{
    tcg_test_setup(2);
    ir_start_function(&ir_ctx);
    int t = ir_new_temp_i32(false);
    EXPECT_EQ(t, ir_ctx.nb_globals);
    int l = ir_new_temp_i32(true);
    char buf[128];
    EXPECT_STREQ(ir_temp_name(&ir_ctx, buf, sizeof(buf), t), "tmp0");
    EXPECT_STREQ(ir_temp_name(&ir_ctx, buf, sizeof(buf), l), "loc1");
    // A 64-bit global is two consecutive 32-bit ones, low half first, so index + 1 names the high
    // half.
    EXPECT_STREQ(ir_temp_name(&ir_ctx, buf, sizeof(buf), test_globals64[1] + 1), "q1_1");

    int p = ir_new_temp_i64(false);
    ir_free_temp_i64(p);
    int s32 = ir_new_temp_i32(false);
    // Counting from the first temporary, t is 0, l is 1 and the freed pair is 2 and 3. The 32-bit
    // request therefore gets 4 and the local pair 5 and 6, and only a request for a plain pair
    // gets 2 back.
    EXPECT_NE(s32, p) << "a freed pair must not serve a 32-bit request";
    EXPECT_EQ(ir_new_temp_i64(true), s32 + 1) << "nor a local pair";
    EXPECT_EQ(ir_new_temp_i64(false), p);

    ir_start_function(&ir_ctx);
    EXPECT_EQ(ir_new_temp_i32(true), ir_ctx.nb_globals);
}

TEST(TcgIr, CallLayoutAndDump)
{
    tcg_test_setup(2);
    ir_register_helper(reinterpret_cast<void *>(helper_named), "named");
    ir_start_function(&ir_ctx);
    int f = ir_const_i32(uint32_t(uintptr_t(helper_named)));
    int k = ir_const_i32(0x1234);
    int ret = ir_new_temp_i64(false);
    int args[2] = { test_globals64[0], test_globals64[1] };
    // Remembers where the next op's parameters will begin, so that the words of the call can be
    // read back by index. It has to be taken after the constants, whose movi_i32 ops use the same
    // buffer.
    uint32_t *call = ir_param_ptr;
    ir_emit_call(&ir_ctx, f, 0, 7, ret, 2, args);
    // The upper half counts output words and the lower half input words. The 64-bit result gives
    // 2; two 64-bit arguments and the function pointer give 4 + 1 = 5.
    EXPECT_EQ(call[0], (2u << 16) | 5u);
    // Word 0 is the header, 1 and 2 the outputs, 3 to 6 the arguments, 7 the function and 8 the
    // flags. Word 9 repeats the total length, 10.
    EXPECT_EQ(call[9], 10u) << "trailer: 1 + 2 outputs + 4 argument words + 3";
    int dummy[2] = { IR_CALL_DUMMY_ARG, k };
    ir_emit_call(&ir_ctx, f, IR_CALL_PURE, 0, -1, 2, dummy);
    int label = ir_new_label();
    ir_gen_op4(IR_OP_brcond_i32, k, test_globals[0], IR_COND_LTU, label);
    ir_gen_op1(IR_OP_set_label, label);
    // The guest address is passed as two words, low first, and printed as one number: 0x89abcdef
    // and 0x1 give 0x189abcdef.
    ir_gen_op2(IR_OP_debug_insn_start, 0x89abcdef, 0x1);
    ir_gen_op1(IR_OP_exit_tb, 0);
    EXPECT_EQ(dump(),
              " movi_i32 tmp0,$named\n"
              " movi_i32 tmp1,$0x1234\n"
              " call tmp0,$0x0,$2,tmp2,tmp3,q0_0,q0_1,q1_0,q1_1\n"
              " call tmp0,$0x10,$0,<dummy>,tmp1\n"
              " brcond_i32 tmp1,g0,ltu,$0x0\n"
              " set_label $0x0\n"
              "\n ---- 0x189abcdef\n"
              " exit_tb $0x0\n");
}

// The register words of a call never end inside a 64-bit argument.
TEST(TcgIr, CallTypeStopsBeforeASplitArgument)
{
    // type is the number of register words asked for and want the number kept. Bit 0 of sizemask
    // stands for the result and bit i + 1 for argument i, so 1u << 3 marks the third argument as
    // 64-bit.
    struct Row { unsigned type, sizemask; int nargs; unsigned want; } rows[] = {
        { 3, 1u << 3, 3, 2 },           // (u32, u32, u64): the u64 would start in ECX
        { 3, (1u << 1) | (1u << 2), 2, 2 },   // (u64, u64)
        { 3, 1u << 2, 3, 3 },           // (u32, u64, u32): the u64 fits EDX:ECX
        { 1, 1u << 1, 2, 0 },           // (u64, u32) with one register
        { 2, 0, 4, 2 },
    };
    tcg_test_setup(2);
    for (const Row &r : rows) {
        ir_start_function(&ir_ctx);
        int f = ir_const_i32(0);
        int args[4] = { test_globals64[0], test_globals64[1], test_globals64[2], test_globals[0] };
        uint32_t *call = ir_param_ptr;
        ir_emit_call(&ir_ctx, f, r.type, r.sizemask, -1, r.nargs, args);
        // With no result the inputs start at word 1 and end with the function pointer, so the
        // flags follow at words + 1. The first row has 4 argument words, hence words is 5 and the
        // flags are call[6].
        int words = int(call[0] & 0xffff);
        EXPECT_EQ(call[words + 1] & IR_CALL_TYPE_MASK, r.want) << "type " << r.type;
    }
}

TEST(TcgIr, LivenessRemovesDeadOpsAndPureCalls)
{
    tcg_test_setup(2);
    ir_start_function(&ir_ctx);
    int t = ir_new_temp_i32(false);
    ir_gen_op3(IR_OP_add_i32, t, test_globals[0], test_globals[1]);     // never read
    int f = ir_const_i32(uint32_t(uintptr_t(helper_named)));
    int r1 = ir_new_temp_i32(false), r2 = ir_new_temp_i32(false);
    int a[1] = { test_globals[2] };
    ir_emit_call(&ir_ctx, f, IR_CALL_PURE | IR_CALL_CONST, 0, r1, 1, a);
    // The same call without the pure and const flags. Its result is unused too, but it may have
    // side effects and must stay.
    ir_emit_call(&ir_ctx, f, 0, 0, r2, 1, a);
    ir_gen_op3(IR_OP_st_i32, test_globals[3], test_env_global, 0);    // side effect: stays
    ir_gen_op1(IR_OP_exit_tb, 0);
    // The list has to be closed before the liveness pass goes over it.
    ir_gen_end();
    ir_liveness(&ir_ctx);
    std::string d = dump();
    EXPECT_EQ(d.find("add_i32"), std::string::npos) << d;
    EXPECT_EQ(d.find("call"), d.rfind("call")) << "one call left: " << d;
    EXPECT_NE(d.find("st_i32"), std::string::npos);
    // A removed op is overwritten by nopn in place, so the list is not compacted.
    EXPECT_NE(d.find("nopn"), std::string::npos);
}

TEST(TcgIr, ShiftByConstant32ExpandsToMoves)
{
    tcg_test_setup(2);
    ir_start_function(&ir_ctx);
    int r = ir_new_temp_i64(false);
    // A logical right shift by 32 needs no shift op: the high input word becomes the low result
    // and the high result is zero.
    ir_emit_shift64_const(r, test_globals64[0], 32, true, false);
    EXPECT_EQ(dump(), " mov_i32 tmp0,q0_1\n movi_i32 tmp1,$0x0\n");
}

TEST(TcgIr, ProfileLine)
{
    char *buf = nullptr;
    size_t len = 0;
    FILE *f = open_memstream(&buf, &len);
    ir_dump_profile(f, fprintf);
    fclose(f);
    EXPECT_STREQ(buf, "[TCG profiler not compiled]\n");
    free(buf);
}

// ---- fatal limits

const char *const generic_fatal = "tcg/tcg:[0-9]+: tcg fatal error";
// The source path in the message tells which layer stopped: the generic code or the i386 back end.
// The line number is left open so that edits there do not break the match.
const char *const target_fatal = "tcg/i386/tcg-target:[0-9]+: tcg fatal error";

// Ends the block and generates host code for it, without executing that code. It serves the cases
// whose error only appears during generation.
void gen_and_run_block()
{
    ir_gen_op1(IR_OP_exit_tb, 0);
    tcg_test_generate();
}

TEST(TcgIrDeathTest, FatalLimits)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case { const char *what; void (*body)(); const char *msg; } cases[] = {
        { "513th label", [] { for (int i = 0; i < IR_MAX_LABELS + 1; i++) ir_new_label(); }, generic_fatal },
        { "temporaries exhausted", [] { for (;;) ir_new_temp_i32(false); }, generic_fatal },
        { "pair when one temporary is left",
          [] { while (ir_ctx.nb_temps < IR_MAX_TEMPS - 1) ir_new_temp_i32(false); ir_new_temp_i64(false); },
          generic_fatal },
        { "op buffer full", [] { for (;;) ir_gen_op0(IR_OP_nop); }, generic_fatal },
        { "parameter buffer full", [] { for (;;) ir_gen_reserve(IR_OP_nopn, 40); }, generic_fatal },
        { "global in a reserved register", [] { ir_new_global_reg(IR_REG_EBP, "again"); }, generic_fatal },
        { "call type 4", [] {
              int f = ir_const_i32(0);
              int a[1] = { test_globals[0] };
              ir_emit_call(&ir_ctx, f, 4, 0, -1, 1, a);
              gen_and_run_block(); }, generic_fatal },
        { "spill frame full", [] {
              // Local temporaries keep their values across a label, so at the label the 130 of
              // them need frame slots, 130 * 4 = 520 bytes.
              int label = ir_new_label();
              for (int i = 0; i < 130; i++)
                  ir_gen_op2(IR_OP_movi_i32, ir_new_temp_i32(true), uint32_t(i));
              ir_gen_op1(IR_OP_set_label, label);
              gen_and_run_block(); }, generic_fatal },
        { "label placed twice", [] {
              int label = ir_new_label();
              ir_gen_op1(IR_OP_set_label, label);
              ir_gen_op1(IR_OP_set_label, label);
              gen_and_run_block(); }, target_fatal },
        { "op without an encoding", [] {
              int t = ir_new_temp_i32(false);
              ir_gen_op4(IR_OP_vexa_ld32s, t, test_globals[0], test_globals[1], 0);
              ir_gen_op3(IR_OP_st_i32, t, test_env_global, 0);
              gen_and_run_block(); }, "tcg fatal error" },   // no constraints either: the allocator stops first
        { "double-word branch with a bad condition", [] {
              int label = ir_new_label();
              ir_gen_op6(IR_OP_brcond2_i32, test_globals[0], test_globals[1], test_globals[2],
                         test_globals[3], 12, label);
              ir_gen_op1(IR_OP_set_label, label);
              gen_and_run_block(); }, target_fatal },
        { "relocation kind 3", [] {
              int label = ir_new_label();
              uint32_t field;
              ir_patch_relocation(&ir_ctx.labels[label], reinterpret_cast<uint8_t *>(&field), 3, 0); },
          target_fatal },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The body runs in a child process, so buffers filled to the limit there do not affect the
        // next case. The setup is inside for the same reason: the child prepares its own context.
        EXPECT_DEATH({
            tcg_test_setup(2);
            ir_start_function(&ir_ctx);
            c.body();
        }, c.msg);
    }
}

TEST(TcgIrDeathTest, BadConstraintLetterExits)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Arguments are counted from 0. The third string starts with a valid letter, so the parser
    // must get past 'r' and report 'x' for argument 2.
    static const char *strs[] = { "r", "0", "rx" };
    // Unlike the fatal limits above, this error has to end in a normal exit with status 1, which
    // EXPECT_DEATH alone would not tell apart from an abort.
    EXPECT_EXIT((tcg_test_setup(2), ir_parse_op_constraints(&ir_ctx, IR_OP_add_i32, strs)),
                testing::ExitedWithCode(1), "Invalid constraint 'x' for arg 2 of operation 'add_i32'");
}

} // namespace
