// MMX/SSE decoding: prefix columns, the #NM/#UD/OSFXSR refusals, feature bits
// of the three-byte tables and 3DNow!, 64-bit forms, and the emitted calls.
#include <cstring>
#include <gtest/gtest.h>
#include "translate_fixture.h"
#include "x86/cpu_model.h"
#include "x86/excp_helper.h"
#include "x86/translate_sse.h"

namespace {

struct Outcome {
    BareRun run;
    GuestCpuState *cpu;
};

// Runs code at CODE_ADDR (ending in UD2) with extra hidden flags and CPUID bits.
Outcome run_sse(BareMode mode, std::vector<uint8_t> code, uint32_t hflags = HF_OSFXSR, uint32_t ecx = 0,
                uint32_t ext_edx = 0, void (*setup)(GuestCpuState *) = nullptr)
{
    bare_machine_init();
    GuestCpuState *cpu = bare_cpu();
    uint32_t saved_ecx = cpu->cpuid_1_ecx, saved_ext = cpu->cpuid_ext_edx;
    cpu->cpuid_1_ecx |= ecx;
    cpu->cpuid_ext_edx |= ext_edx;
    bare_reset(mode, CODE_ADDR);
    cpu->hidden_flags |= hflags;
    cpu->mxcsr = 0x1f80;
    if (setup)
        setup(cpu);
    code.push_back(0x0f);
    code.push_back(0x0b);
    bare_load(CODE_ADDR, code.data(), (uint32_t)code.size());
    Outcome o = {bare_run(), cpu};
    cpu->cpuid_1_ecx = saved_ecx;
    cpu->cpuid_ext_edx = saved_ext;
    return o;
}

// The exception a lone instruction raises (6 at the closing UD2 means none).
int vector_of(std::vector<uint8_t> code, uint32_t hflags = HF_OSFXSR, uint32_t ecx = 0, uint32_t ext = 0,
              BareMode mode = BARE_PROT32)
{
    Outcome o = run_sse(mode, code, hflags, ecx, ext);
    if (o.run.end != BARE_END_EXCEPTION)
        return -1;
    if (o.run.vector == 6 && o.run.eip == CODE_ADDR + code.size())
        return 0;
    EXPECT_EQ(o.run.eip, CODE_ADDR) << "the refusal reports the instruction";
    return o.run.vector;
}

void set_xmm(GuestCpuState *cpu)
{
    for (int r = 0; r < CPU_NB_REGS; r++)
        for (int i = 0; i < 16; i++)
            cpu->xmm[r].b[i] = uint8_t(r * 16 + i);
    cpu->mmx_temp = 0;
}

const uint32_t SSE41_42 = 0x80000 | 0x100000;

}   // namespace

TEST(TranslateSseDecode, PrefixColumns)
{
    // 66 wins over F3 and F2; F3 wins over F2.
    Translation pd = translate_bytes(BARE_PROT32, {0x66, 0xf3, 0x0f, 0x58, 0xc1}, 1, HF_OSFXSR);
    EXPECT_EQ(pd.calls_to((void *)addpd), 1);
    Translation sub = translate_bytes(BARE_PROT32, {0xf2, 0xf3, 0x0f, 0x5c, 0xc1}, 1, HF_OSFXSR);
    EXPECT_EQ(sub.calls_to((void *)subss), 1);
    // F2 F3 0F 10 from memory is MOVSS: L1-L3 cleared.
    Outcome o = run_sse(BARE_PROT32, {0xf2, 0xf3, 0x0f, 0x10, 0x05, 0x00, 0x01, 0x00, 0x00}, HF_OSFXSR, 0, 0, set_xmm);
    EXPECT_EQ(o.cpu->xmm[0].l[1] | o.cpu->xmm[0].q[1], 0u);
    // Columns with an empty cell: 66 0F 77, F3 0F 58 is legal but F3 0F 14 is not.
    EXPECT_EQ(vector_of({0x66, 0x0f, 0x77}), 6);
    EXPECT_EQ(vector_of({0xf3, 0x0f, 0x14, 0xc1}), 6);
    EXPECT_EQ(vector_of({0xf3, 0x0f, 0x58, 0xc1}), 0);
    EXPECT_EQ(vector_of({0x0f, 0x77}), 0);
}

TEST(TranslateSseDecode, ModeChecksRefuseAtTranslation)
{
    struct {
        std::vector<uint8_t> code;
        uint32_t hflags;
        int vector;
    } rows[] = {
        {{0x0f, 0x58, 0xc1}, HF_OSFXSR | HF_TS, 7},        // #NM first
        {{0x0f, 0xfc, 0xc1}, HF_TS, 7},
        {{0x0f, 0x77}, HF_TS, 7},
        {{0x0f, 0x58, 0xc1}, HF_OSFXSR | HF_EM, 6},
        {{0x0f, 0xfc, 0xc1}, HF_EM, 6},
        {{0x0f, 0x58, 0xc1}, 0, 6},                        // XMM form without OSFXSR
        {{0x66, 0x0f, 0xfc, 0xc1}, 0, 6},
        {{0x0f, 0xfc, 0xc1}, 0, 0},                        // MMX needs no OSFXSR
        {{0x0f, 0x38, 0x00, 0xc1}, 0, 0},                  // nor the MMX form of 0F 38 (SSSE3 on)
        {{0x66, 0x0f, 0x38, 0x00, 0xc1}, 0, 6},
        {{0x0f, 0x71, 0xc0, 0x01}, 0, 6},                  // empty shift cells
        {{0x0f, 0x73, 0xd8, 0x01}, 0, 6},
        {{0x66, 0x0f, 0x73, 0xd8, 0x01}, HF_OSFXSR, 0},    // PSRLDQ
        {{0x0f, 0xc2, 0xc1, 0x08}, HF_OSFXSR, 6},          // predicate above 7
        {{0x0f, 0xc2, 0xc1, 0x07}, HF_OSFXSR, 0},
        {{0x0f, 0x2b, 0xc1}, HF_OSFXSR, 6},                // register forms of memory-only moves
        {{0x0f, 0xe7, 0xc1}, 0, 6},
        {{0xf2, 0x0f, 0xf0, 0xc1}, HF_OSFXSR, 6},
        {{0x0f, 0x13, 0xc1}, HF_OSFXSR, 6},
        {{0x66, 0x0f, 0x38, 0x2a, 0xc1}, HF_OSFXSR, 6},
        {{0x0f, 0xd7, 0x00}, 0, 6},                        // memory forms of register-only ones
        {{0x0f, 0xc5, 0x00, 0x01}, 0, 6},
        {{0x0f, 0xf7, 0x00}, 0, 6},
        {{0xf2, 0x0f, 0x38, 0xf2, 0xc1}, 0, 6},            // CRC32 needs F0/F1
        {{0x66, 0xf2, 0x0f, 0x38, 0x00, 0xc1}, HF_OSFXSR, 6},
        {{0xf2, 0x0f, 0x38, 0xf0, 0xc1}, 0, 0},
    };
    for (auto &r : rows)
        EXPECT_EQ(vector_of(r.code, r.hflags, 0x200 | SSE41_42), r.vector) << testing::PrintToString(r.code);
}

TEST(TranslateSseDecode, Sse41AndSse42AreAbsentFromEveryModel)
{
    // No CPU model sets the SSE4.1/4.2 bits: these raise #UD unless a test CPU has them.
    const std::vector<std::vector<uint8_t>> codes = {
        {0x66, 0x0f, 0x38, 0x17, 0xc1},          // PTEST
        {0x66, 0x0f, 0x38, 0x37, 0xc1},          // PCMPGTQ
        {0x66, 0x0f, 0x3a, 0x08, 0xc1, 0x00},    // ROUNDPS
        {0x66, 0x0f, 0x3a, 0x16, 0xc0, 0x01},    // PEXTRD
        {0x66, 0x0f, 0x3a, 0x63, 0xc1, 0x00},    // PCMPISTRI
        {0xf2, 0x0f, 0x38, 0xf0, 0xc1},          // CRC32
    };
    const char *models[] = {"vexa32", "pentium3", "coreduo", "n270",
#if VEXA_TARGET_BITS == 64
                            "vexa64", "core2duo", "phenom",
#endif
    };
    bare_machine_init();
    GuestCpuState *cpu = bare_cpu();
    for (const char *m : models) {
        ASSERT_EQ(parse_cpu_model(cpu, m), 0) << m;
        for (auto &c : codes)
            EXPECT_EQ(vector_of(c), 6) << m << " " << testing::PrintToString(c);
    }
    ASSERT_EQ(parse_cpu_model(cpu, VEXA_TARGET_BITS == 64 ? "vexa64" : "vexa32"), 0);
    for (auto &c : codes)
        EXPECT_EQ(vector_of(c, HF_OSFXSR, SSE41_42), 0) << testing::PrintToString(c);
    // SSSE3 comes with its bit only.
    EXPECT_EQ(vector_of({0x66, 0x0f, 0x38, 0x00, 0xc1}), 6);
    EXPECT_EQ(vector_of({0x66, 0x0f, 0x38, 0x00, 0xc1}, HF_OSFXSR, 0x200), 0);
}

TEST(TranslateSseDecode, ThreeDNowNeedsItsFeatureBit)
{
    // FEMMS without 3DNow!: #UD and nothing else; 0F 0F from memory loads first.
    Translation femms = translate_bytes(BARE_PROT32, {0x0f, 0x0e});
    EXPECT_EQ(femms.calls_to((void *)raise_exception), 1);
    EXPECT_EQ(femms.calls_to((void *)emms) + femms.calls_to((void *)enter_mmx), 0);
    Translation mem = translate_bytes(BARE_PROT32, {0x0f, 0x0f, 0x06, 0x9e});
    EXPECT_EQ(mem.calls_to((void *)enter_mmx), 1);
    EXPECT_EQ(mem.count(IR_OP_vexa_ld64), 1);
    EXPECT_EQ(mem.calls_to((void *)raise_exception), 1);
    EXPECT_EQ(vector_of({0x0f, 0x0e}, 0, 0, 0x80000000u), 0);

    // PFADD mm0, [esi] and the A6 copy, with 3DNow! on; 66/F3 are ignored.
    auto setup = [](GuestCpuState *c) {
        float one = 1.5f, two = 2.25f;
        memcpy(&c->fpu_regs[0].mmx, &one, 4);
        memcpy((char *)&c->fpu_regs[0].mmx + 4, &two, 4);
        c->fpu_regs[1].mmx = 0x0123456789abcdefull;
        c->gpr[R_ESI] = 0x3000;
        memcpy(bare_ram() + 0x3000, &two, 4);
        memcpy(bare_ram() + 0x3004, &one, 4);
    };
    Outcome o = run_sse(BARE_PROT32, {0x66, 0xf3, 0x0f, 0x0f, 0x06, 0x9e, 0x0f, 0x0f, 0xd1, 0xa6}, 0, 0, 0x80000000u,
                        setup);
    ASSERT_EQ(o.run.eip, CODE_ADDR + 10);
    float r[2];
    memcpy(r, &o.cpu->fpu_regs[0].mmx, 8);
    EXPECT_EQ(r[0], 3.75f);
    EXPECT_EQ(r[1], 3.75f);
    EXPECT_EQ(o.cpu->fpu_regs[2].mmx, 0x0123456789abcdefull);
    EXPECT_EQ(vector_of({0x0f, 0x0f, 0xc1, 0x00}, 0, 0, 0x80000000u), 6);   // empty suffix
}

TEST(TranslateSseDecode, EmittersBindOneHelperEach)
{
    EXPECT_EQ(vec_emitter_count(), VEXA_TARGET_BITS == 64 ? 315 : 309);
    // PADDB mm0, mm1: one address constant and one call with two pointers.
    Translation t = translate_bytes(BARE_PROT32, {0x0f, 0xfc, 0xc1}, 1, 0);
    int c = t.index_of_call((void *)paddb_mmx);
    ASSERT_GE(c, 0);
    EXPECT_EQ(t.ops[c].call_flags & ~0xfu, 0u);
    EXPECT_EQ(t.ops[c].args[0], 3u);   // no result; two argument words and the function
    // PADDB xmm0, xmm1 is the host's own: no call.
    t = translate_bytes(BARE_PROT32, {0x66, 0x0f, 0xfc, 0xc1}, 1, HF_OSFXSR);
    EXPECT_EQ(t.calls_to((void *)paddb_xmm), 0);
    EXPECT_EQ(t.count(IR_OP_vec_op), 1);
    // COMISS leaves EFLAGS: a following SETZ reads them without a flag helper.
    Outcome o = run_sse(BARE_PROT32, {0x0f, 0x2f, 0xc1, 0x0f, 0x94, 0xc0, 0x0f, 0x92, 0xc4}, HF_OSFXSR, 0, 0,
                        [](GuestCpuState *cpu) {
                            cpu->xmm[0].s[0] = 1.0f;
                            cpu->xmm[1].s[0] = 2.0f;
                        });
    EXPECT_EQ(o.cpu->gpr[R_EAX] & 0xffff, 0x0100u);   // ZF clear, CF set
}

#if VEXA_TARGET_BITS == 64
TEST(TranslateSseDecode, SixtyFourBitForms)
{
    auto setup = [](GuestCpuState *cpu) {
        set_xmm(cpu);
        cpu->gpr[R_EAX] = 0xffffffffffffffffull;
        cpu->gpr[R_ECX] = 0x1122334455667788ull;
    };
    // PEXTRQ rax, xmm0, 1 / PEXTRD eax, xmm0, 1 (zero-extended).
    Outcome o = run_sse(BARE_LONG64, {0x66, 0x48, 0x0f, 0x3a, 0x16, 0xc0, 0x05}, HF_OSFXSR, SSE41_42, 0, setup);
    EXPECT_EQ(o.cpu->gpr[R_EAX], o.cpu->xmm[0].q[1]);
    o = run_sse(BARE_LONG64, {0x66, 0x0f, 0x3a, 0x16, 0xc0, 0x05}, HF_OSFXSR, SSE41_42, 0, setup);
    EXPECT_EQ(o.cpu->gpr[R_EAX], (uint64_t)o.cpu->xmm[0].l[1]);
    // MOVQ xmm9, rcx; PADDD xmm8, xmm9 (REX.R, REX.B); MOVQ rax, xmm8.
    o = run_sse(BARE_LONG64, {0x66, 0x4c, 0x0f, 0x6e, 0xc9, 0x66, 0x45, 0x0f, 0xfe, 0xc1, 0x66, 0x4c, 0x0f, 0x7e, 0xc0},
                HF_OSFXSR, 0, 0, setup);
    ASSERT_EQ(o.run.eip, CODE_ADDR + 15);
    EXPECT_EQ(o.cpu->xmm[9].q[1], 0u);
    EXPECT_EQ(o.cpu->gpr[R_EAX], 0x98a8b8c8d8e8f908ull);   // dword lanes, no carry between them
    // MOV rcx, imm64; MOVQ xmm9, rcx and MOV ecx, imm32; MOVD xmm1, ecx: values the
    // block knows, the rest of each register cleared.
    o = run_sse(BARE_LONG64, {0x48, 0xb9, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x66, 0x4c, 0x0f, 0x6e, 0xc9,
                              0xb9, 0x78, 0x56, 0x34, 0x12, 0x66, 0x0f, 0x6e, 0xc9},
                HF_OSFXSR, 0, 0, setup);
    ASSERT_EQ(o.run.eip, CODE_ADDR + 24);
    EXPECT_EQ(o.cpu->xmm[9].q[0], 0x8877665544332211ull);
    EXPECT_EQ(o.cpu->xmm[9].q[1], 0u);
    EXPECT_EQ(o.cpu->xmm[1].q[0], 0x12345678u);
    EXPECT_EQ(o.cpu->xmm[1].q[1], 0u);
    // CVTSI2SD xmm0, rcx and CVTTSD2SI rax, xmm0 round-trip 2^40; CRC32 with REX.W.
    o = run_sse(BARE_LONG64, {0xf2, 0x48, 0x0f, 0x2a, 0xc1, 0xf2, 0x48, 0x0f, 0x2c, 0xc0}, HF_OSFXSR, 0, 0,
                [](GuestCpuState *cpu) { cpu->gpr[R_ECX] = 1ull << 40; });
    EXPECT_EQ(o.cpu->gpr[R_EAX], 1ull << 40);
    // RIP-relative operand of PSHUFD counts the immediate: pshufd xmm0, [rip+0], 0x1b reads the 16 bytes after it.
    o = run_sse(BARE_LONG64, {0x66, 0x0f, 0x70, 0x05, 0x00, 0x00, 0x00, 0x00, 0x1b, 0x0f, 0x0b, 0xde, 0xad, 0xbe, 0xef,
                              0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c},
                HF_OSFXSR);
    ASSERT_EQ(o.run.eip, CODE_ADDR + 9);
    EXPECT_EQ(o.cpu->xmm[0].l[3], 0xadde0b0fu);   // dword 0 of the 16 bytes after the immediate
}
#endif

TEST(TranslateSseDecode, MaskedStoreTakesDiUnder16BitAddressing)
{
    // 67 66 0F F7 C1: MASKMOVDQU to DS:DI, EDI's high half ignored.
    Outcome o = run_sse(BARE_PROT32, {0x67, 0x66, 0x0f, 0xf7, 0xc1}, HF_OSFXSR, 0, 0, [](GuestCpuState *cpu) {
        cpu->gpr[R_EDI] = 0x00120400;
        memset(bare_ram() + 0x400, 0xaa, 16);
        for (int i = 0; i < 16; i++) {
            cpu->xmm[0].b[i] = uint8_t(i);
            cpu->xmm[1].b[i] = i & 1 ? 0x80 : 0;
        }
    });
    ASSERT_EQ(o.run.eip, CODE_ADDR + 5);
    for (int i = 0; i < 16; i++)
        EXPECT_EQ(bare_ram()[0x400 + i], i & 1 ? i : 0xaa) << i;
}

TEST(TranslateSseDecode, MovmskExaminesNoMemory)
{
    // 0F 50 00 reads the sign mask of XMM0 whatever the mod field says.
    Outcome o = run_sse(BARE_PROT32, {0x0f, 0x50, 0x00}, HF_OSFXSR, 0, 0, [](GuestCpuState *cpu) {
        cpu->gpr[R_EAX] = 0xffffffff;   // an address that would fault
        cpu->xmm[0].l[0] = 0x80000000;
        cpu->xmm[0].l[2] = 0xbf800000;
    });
    ASSERT_EQ(o.run.eip, CODE_ADDR + 3);
    EXPECT_EQ(o.cpu->gpr[R_EAX], 5u);
}

TEST(TranslateSseDecode, InlineByteOpsLeaveTheRegisterOnAFaultingOperand)
{
    // POR xmm1, xmm2 (done), then PCMPEQB/PXOR/PAND/PANDN/POR xmm0, [esi] with
    // the operand's second quad past RAM: the fault reports the memory op and
    // xmm0 keeps its value though its low quad was readable.
    for (uint8_t op : {0x74, 0xef, 0xdb, 0xdf, 0xeb}) {
        Outcome o = run_sse(BARE_PROT32, {0x66, 0x0f, 0xeb, 0xca, 0x66, 0x0f, op, 0x06}, HF_OSFXSR, 0, 0,
                            [](GuestCpuState *cpu) {
                                set_xmm(cpu);
                                cpu->gpr[R_ESI] = BARE_RAM_SIZE - 8;
                            });
        EXPECT_EQ(o.run.vector, 14) << int(op);
        EXPECT_EQ(o.run.eip, CODE_ADDR + 4) << int(op);
        for (int i = 0; i < 16; i++) {
            EXPECT_EQ(o.cpu->xmm[0].b[i], i) << int(op);
            EXPECT_EQ(o.cpu->xmm[1].b[i], (16 + i) | (32 + i)) << int(op);
        }
    }
}
