// x87 decoding: which helpers an encoding calls, in which order and with which
// stack index; the #UD and #NM refusals; the 0F AE group; and real runs of the
// exceptions that reach the guest (#NM, #MF at FWAIT/FNOP, faults inside the
// helpers that access memory themselves).
#include "translate_fixture.h"
#include <cstring>
#include "x86/fpu_helper.h"
#include "x86/translate_neighbours.h"

namespace {

#define F(fn) ((void *)(fn))

// Helper calls of a translation, in order (the block end's are not helpers of ours).
std::vector<uintptr_t> helpers_called(const Translation &t)
{
    std::vector<uintptr_t> out;
    for (const IrOp &op : t.ops)
        if (op.opc == IR_OP_call)
            out.push_back(op.helper);
    return out;
}

// The constant in argument word n of the call at index c, or -1.
int64_t const_arg(const Translation &t, int c, int n)
{
    const uint32_t *args = t.ops[c].args;
    const uint32_t *ins = args + 1 + (args[0] >> 16);
    for (int k = c - 1; k >= 0; k--)
        if (t.ops[k].opc == IR_OP_movi_i32 && t.ops[k].args[0] == ins[n])
            return t.ops[k].args[1];
    return -1;
}

const int ADDR_WORDS = VEXA_TARGET_BITS == 64 ? 2 : 1;

struct Row {
    std::vector<uint8_t> bytes;
    std::vector<void *> calls;   // helper calls in order
    int index;                   // constant argument of the first call, -1 none
};

}   // namespace

TEST(X87Decode, RegisterFormsCallTheirHelpersInOrder)
{
    const Row rows[] = {
        {{0xd9, 0xc1}, {F(fpush), F(fmov_ST0_STN)}, -1},
        {{0xd8, 0xc3}, {F(fmov_FT0_STN), F(fadd_ST0_FT0)}, 3},
        {{0xd8, 0xfa}, {F(fmov_FT0_STN), F(fdivr_ST0_FT0)}, 2},
        {{0xdc, 0xe9}, {F(fsub_STN_ST0)}, 1},
        {{0xdc, 0xe1}, {F(fsubr_STN_ST0)}, 1},
        {{0xde, 0xe9}, {F(fsub_STN_ST0), F(fpop)}, 1},
        {{0xde, 0xf9}, {F(fdiv_STN_ST0), F(fpop)}, 1},
        {{0xd9, 0xc9}, {F(fxchg_ST0_STN)}, 1},
        {{0xdd, 0xc9}, {F(fxchg_ST0_STN)}, 1},
        {{0xdf, 0xc9}, {F(fxchg_ST0_STN)}, 1},
        {{0xdc, 0xd1}, {F(fmov_FT0_STN), F(fcom_ST0_FT0)}, 1},
        {{0xde, 0xd1}, {F(fmov_FT0_STN), F(fcom_ST0_FT0), F(fpop)}, 1},
        {{0xde, 0xd9}, {F(fmov_FT0_STN), F(fcom_ST0_FT0), F(fpop), F(fpop)}, 1},
        {{0xda, 0xe9}, {F(fmov_FT0_STN), F(fucom_ST0_FT0), F(fpop), F(fpop)}, 1},
        {{0xdd, 0xea}, {F(fmov_FT0_STN), F(fucom_ST0_FT0), F(fpop)}, 2},
        {{0xdf, 0xdb}, {F(fmov_STN_ST0), F(fpop)}, 3},
        {{0xdd, 0xd4}, {F(fmov_STN_ST0)}, 4},
        {{0xdf, 0xc2}, {F(ffree_STN), F(fpop)}, 2},
        {{0xd9, 0xe4}, {F(fldz_FT0), F(fcom_ST0_FT0)}, -1},
        {{0xd9, 0xeb}, {F(fpush), F(fldpi_ST0)}, -1},
        {{0xd9, 0xf6}, {F(fdecstp)}, -1},
        {{0xd9, 0xfd}, {F(fscale)}, -1},
        {{0xdb, 0xe2}, {F(fclex)}, -1},
        {{0xdb, 0xe3}, {F(fninit)}, -1},
        {{0xdb, 0xe0}, {}, -1},
        {{0xdb, 0xe1}, {}, -1},
        {{0xdb, 0xe4}, {}, -1},
        {{0xdb, 0xf1}, {F(fmov_FT0_STN), F(fcomi_ST0_FT0)}, 1},
        {{0xdf, 0xe9}, {F(fmov_FT0_STN), F(fucomi_ST0_FT0), F(fpop)}, 1},
        {{0xdf, 0xe0}, {F(fnstsw)}, -1},
        {{0xd9, 0xd0}, {F(fwait)}, -1},
    };
    for (const Row &row : rows) {
        Translation t = translate_bytes(BARE_PROT32, row.bytes);
        std::vector<uintptr_t> want;
        for (void *fn : row.calls)
            want.push_back((uintptr_t)fn);
        EXPECT_EQ(helpers_called(t), want) << std::hex << int(row.bytes[0]) << " " << int(row.bytes[1]);
        if (row.index >= 0 && !row.calls.empty()) {
            int c = t.index_of_call(row.calls[0]);
            EXPECT_EQ(const_arg(t, c, 0), row.index) << std::hex << int(row.bytes[1]);
        }
    }
    // FLD ST(i) pushes first, so it copies from i + 1 (mod 8).
    Translation fld7 = translate_bytes(BARE_PROT32, {0xd9, 0xc7});
    EXPECT_EQ(const_arg(fld7, fld7.index_of_call(F(fmov_ST0_STN)), 0), 0);
    Translation fld1 = translate_bytes(BARE_PROT32, {0xd9, 0xc1});
    EXPECT_EQ(const_arg(fld1, fld1.index_of_call(F(fmov_ST0_STN)), 0), 2);
}

TEST(X87Decode, UndefinedEncodingsRaiseInvalidOpcode)
{
    // Register forms, and memory forms after their address computation.
    const std::vector<uint8_t> rows[] = {
        {0xd9, 0xd1}, {0xd9, 0xe2}, {0xd9, 0xef}, {0xda, 0xe8}, {0xda, 0xe0}, {0xda, 0xf5},
        {0xdb, 0xe5}, {0xdb, 0xf9}, {0xdd, 0xf0}, {0xde, 0xd8}, {0xde, 0xda}, {0xdf, 0xe1},
        {0xdf, 0xf8}, {0xd9, 0x08}, {0xdb, 0x20}, {0xdb, 0x30}, {0xdd, 0x28},
        {0x0f, 0xae, 0xe9}, {0x0f, 0xae, 0x20}, {0x0f, 0xae, 0xc0}, {0x0f, 0xae, 0xd0},
    };
    for (const auto &bytes : rows) {
        Translation t = translate_bytes(BARE_PROT32, bytes);
        int c = t.index_of_call(F(raise_exception));
        ASSERT_GE(c, 0) << std::hex << int(bytes[0]) << " " << int(bytes[1]);
        EXPECT_EQ(const_arg(t, c, 0), 6) << std::hex << int(bytes[1]);
        EXPECT_EQ(t.tb.size, bytes.size()) << std::hex << int(bytes[1]);   // the whole instruction consumed
    }
}

TEST(X87Decode, DeviceNotAvailableFromCr0Bits)
{
    struct Case {
        std::vector<uint8_t> bytes;
        uint32_t hflags;
        int trap;   // -1: no exception
    } cases[] = {
        {{0xd8, 0xc1}, HF_EM, 7},                   // EM: #NM, not #UD
        {{0xd8, 0xc1}, HF_TS, 7},
        {{0xdd, 0x30}, HF_TS, 7},
        {{0x9b}, HF_TS, -1},                        // FWAIT needs MP and TS
        {{0x9b}, HF_MP | HF_TS, 7},
        {{0x9b}, HF_EM, -1},
        {{0x0f, 0xae, 0x00}, HF_TS, 7},
        {{0x0f, 0xae, 0x00}, HF_TS | HF_EM, 6},     // FXSAVE: #UD conditions first
        {{0x0f, 0xae, 0x10}, HF_TS | HF_EM, 7},     // LDMXCSR: CR0.TS first
        {{0x0f, 0xae, 0x10}, HF_TS, 7},
        {{0x0f, 0xae, 0x18}, 0, 6},                 // no CR4.OSFXSR
        {{0x0f, 0xae, 0x18}, HF_OSFXSR | HF_EM, 6},
        {{0x0f, 0xae, 0x18}, HF_OSFXSR, -1},
        {{0x0f, 0xae, 0xf0}, HF_TS | HF_EM, -1},    // fences ignore CR0
    };
    for (const Case &c : cases) {
        Translation t = translate_bytes(BARE_PROT32, c.bytes, 1, c.hflags);
        int r = t.index_of_call(F(raise_exception));
        if (c.trap < 0) {
            EXPECT_LT(r, 0) << std::hex << int(c.bytes[0]) << " flags " << c.hflags;
            continue;
        }
        ASSERT_GE(r, 0) << std::hex << int(c.bytes[0]) << " flags " << c.hflags;
        EXPECT_EQ(const_arg(t, r, 0), c.trap) << std::hex << int(c.bytes[0]) << " flags " << c.hflags;
        EXPECT_EQ(helpers_called(t).size(), 1u);   // nothing before the exception
    }
    // #NM leaves the ModRM byte unread.
    EXPECT_EQ(translate_bytes(BARE_PROT32, {0xd8, 0xc1}, 1, HF_TS).tb.size, 1u);
}

TEST(X87Decode, GroupAeFencesFlushAndMxcsr)
{
    bare_machine_init();
    GuestCpuState *cpu = bare_cpu();
    uint32_t edx = cpu->cpuid_1_edx;
    cpu->cpuid_1_edx |= (1u << 25) | (1u << 19) | (1u << 24);   // SSE, CLFSH, FXSR
    // Fences and CLFLUSH emit no helper and touch no memory.
    for (uint8_t m : {0xe8, 0xf0, 0xf8, 0x38}) {
        Translation t = translate_bytes(BARE_PROT32, {0x0f, 0xae, m});
        EXPECT_TRUE(helpers_called(t).empty()) << std::hex << int(m);
        EXPECT_EQ(t.count(IR_OP_vexa_ld32u) + t.count(IR_OP_vexa_st32), 0);
    }
    // Without SSE the fences are undefined; without CLFSH so is CLFLUSH.
    cpu->cpuid_1_edx &= ~((1u << 25) | (1u << 19) | (1u << 24));
    for (uint8_t m : {0xe8, 0xf0, 0xf8, 0x38, 0x00})
        EXPECT_GE(translate_bytes(BARE_PROT32, {0x0f, 0xae, m}).index_of_call(F(raise_exception)), 0)
            << std::hex << int(m);
    cpu->cpuid_1_edx = edx;
    // LDMXCSR stores the loaded word straight into the CPU state: no helper.
    Translation ld = translate_bytes(BARE_PROT32, {0x0f, 0xae, 0x10}, 1, HF_OSFXSR);
    EXPECT_TRUE(helpers_called(ld).empty());
    EXPECT_EQ(ld.count(IR_OP_vexa_ld32u), 1);
    // FXSAVE passes the REX.W flag: 0 here, 1 with 48 in 64-bit code.
    Translation fx = translate_bytes(BARE_PROT32, {0x0f, 0xae, 0x00});
    EXPECT_EQ(const_arg(fx, fx.index_of_call(F(fxsave)), ADDR_WORDS), 0);
#if VEXA_TARGET_BITS == 64
    Translation fxw = translate_bytes(BARE_LONG64, {0x48, 0x0f, 0xae, 0x00});
    EXPECT_EQ(const_arg(fxw, fxw.index_of_call(F(fxsave)), ADDR_WORDS), 1);
    Translation env64 = translate_bytes(BARE_LONG64, {0x48, 0xd9, 0x30});
    EXPECT_EQ(const_arg(env64, env64.index_of_call(F(fstenv)), ADDR_WORDS), 2);
#endif
    // The environment helpers get the operand size: 1 here, 0 with 66.
    Translation env = translate_bytes(BARE_PROT32, {0xd9, 0x30});
    EXPECT_EQ(const_arg(env, env.index_of_call(F(fstenv)), ADDR_WORDS), 1);
    Translation env16 = translate_bytes(BARE_PROT32, {0x66, 0xdd, 0x20});
    EXPECT_EQ(const_arg(env16, env16.index_of_call(F(frstor)), ADDR_WORDS), 0);
}

// ---- real runs ------------------------------------------------------------------------------

namespace {

BareRun run_code(const std::vector<uint8_t> &code, uint32_t cr0_extra = 0, uint32_t hflags = 0)
{
    bare_machine_init();
    bare_reset(BARE_PROT32, CODE_ADDR);
    bare_load(CODE_ADDR, code.data(), (uint32_t)code.size());
    GuestCpuState *cpu = bare_cpu();
    cpu->cr[0] |= cr0_extra;
    cpu->hidden_flags |= hflags;
    cpu->gpr[4] = 0x80000;
    return bare_run();
}

// fninit; fldcw [0x3000] (0x37b: zero-divide unmasked); fld1; fldz; fdivp
const std::vector<uint8_t> pending_zero_divide = {
    0xc7, 0x05, 0x00, 0x30, 0x00, 0x00, 0x7b, 0x03, 0x00, 0x00,   // mov dword [0x3000], 0x37b
    0xdb, 0xe3, 0xd9, 0x2d, 0x00, 0x30, 0x00, 0x00,               // fninit; fldcw [0x3000]
    0xd9, 0xe8, 0xd9, 0xee, 0xde, 0xf9,                           // fld1; fldz; fdivp
};

}   // namespace

TEST(X87Run, PendingExceptionIsDeliveredAtTheNextWait)
{
    // FWAIT and FNOP raise #MF (CR0.NE) at their own address; FNINIT-class
    // instructions in between do not.
    for (std::vector<uint8_t> wait : {std::vector<uint8_t>{0x9b}, {0xd9, 0xd0}}) {
        std::vector<uint8_t> code = pending_zero_divide;
        code.insert(code.end(), {0xd9, 0xc0, 0xdd, 0xd8});   // fld st0; fstp st0
        uint32_t at = CODE_ADDR + uint32_t(code.size());
        code.insert(code.end(), wait.begin(), wait.end());
        code.insert(code.end(), {0x0f, 0x0b});
        BareRun r = run_code(code, 0x20);
        EXPECT_EQ(r.end, BARE_END_EXCEPTION);
        EXPECT_EQ(r.vector, 16);
        EXPECT_EQ(r.eip, at);
    }
    // Nothing pending: FWAIT goes on.
    BareRun r = run_code({0xdb, 0xe3, 0x9b, 0x0f, 0x0b}, 0x20);
    EXPECT_EQ(r.vector, 6);
    EXPECT_EQ(r.eip, CODE_ADDR + 3);
}

TEST(X87Run, FaultsReportTheX87Instruction)
{
    // #NM under CR0.TS at the first x87 instruction.
    BareRun nm = run_code({0x90, 0xd9, 0xe8, 0x0f, 0x0b}, 0, HF_TS);
    EXPECT_EQ(nm.vector, 7);
    EXPECT_EQ(nm.eip, CODE_ADDR + 1);
    // A page fault inside a helper's own access (FNSAVE, FXSAVE, FLD m80) and
    // inside an IR load (FLD m64), after a flag-setting instruction.
    const std::vector<uint8_t> forms[] = {
        {0xdd, 0x35, 0x00, 0x00, 0x80, 0x00},         // fnsave [0x800000]
        {0x0f, 0xae, 0x05, 0x00, 0x00, 0x80, 0x00},   // fxsave [0x800000]
        {0xdb, 0x2d, 0x00, 0x00, 0x80, 0x00},         // fld tword [0x800000]
        {0xdd, 0x05, 0x00, 0x00, 0x80, 0x00},         // fld qword [0x800000]
        {0xdf, 0x35, 0x00, 0x00, 0x80, 0x00},         // fbstp [0x800000]
    };
    for (const auto &form : forms) {
        std::vector<uint8_t> code = {0xdb, 0xe3, 0xd9, 0xe8, 0x39, 0xc0};   // fninit; fld1; cmp eax, eax
        code.insert(code.end(), form.begin(), form.end());
        code.insert(code.end(), {0x0f, 0x0b});
        BareRun r = run_code(code);
        EXPECT_EQ(r.vector, 14) << std::hex << int(form[0]);
        EXPECT_EQ(r.eip, CODE_ADDR + 6) << std::hex << int(form[0]);
        // The compare's flags survive: ZF set.
        EXPECT_NE(bare_cpu()->eflags & 0x40, 0u) << std::hex << int(form[0]);
    }
}
