// x87 and SSE memory images: FSAVE and FXSAVE byte for byte against the host's
// own images of the same state, the environment layouts, tag words, the
// FXSAVE conditions, packed BCD (against the host's FBSTP) and faults.
#include <cmath>
#include <cstring>
#include "fpu_stubs.h"
#include "x86/exception.h"
#include "x86/fpu_helper.h"
#include "x86_fixture.h"

namespace {

floatx80 X(uint64_t m, uint16_t e) { return build_fp80(m, e); }

// Every test starts with one mapped guest page and a freshly initialised FPU: TOP 0, control word
// 0x37f and all registers tagged empty.
class FpuStateTest : public CpuTest {
protected:
    void SetUp() override
    {
        CpuTest::SetUp();
        map_page();
        fninit();
    }
    // n counts from the top of the stack and wraps at 8: after one push TOP is 7, so st(0) is
    // register 7 and st(1) is register 0. The tag is not checked.
    FpuReg &st(int n) { return cpu->fpu_regs[(cpu->fpu_top + n) & 7]; }
    uint32_t u16(target_ulong a) { return at(a)[0] | at(a)[1] << 8; }
    uint32_t u32(target_ulong a) { return u16(a) | u16(a + 2) << 16; }
};

// The same stack built natively and through the helpers: five values pushed
// (zero, a denormal, an unnormal, an infinity, 1.0), then one freed.
const floatx80 stack_values[] = {0.0L, X(1, 0), X(0x4000000000000000ull, 0x4000), -INFINITY, 1.0L};

// Builds the state on the host and stores it with FNSAVE (108 bytes) or, when fx is set, FXSAVE
// (512 bytes); xmm and mxcsr are used only in the second case. out must have room for the chosen
// image.
void native_image(uint8_t *out, uint16_t cw, bool fx, const uint8_t *xmm, uint32_t mxcsr)
{
    uint8_t env[108];
    alignas(16) uint8_t fxarea[512];
    // FNSAVE also reinitialises the unit, which empties the register stack for the code below; the
    // FRSTOR at the end brings the saved state back.
    __asm__ __volatile__("fnsave %0" : "=m"(env));   // keep the test's own x87 state
    // Zero every physical register first: the empty ones are saved as they are.
    __asm__ __volatile__("fninit\n\tfldz\n\tfldz\n\tfldz\n\tfldz\n\tfldz\n\tfldz\n\tfldz\n\tfldz\n\t"
                         "fninit\n\tfldcw %0" : : "m"(cw));
    FpuReg vals[5];
    for (int i = 0; i < 5; i++)
        vals[i].d = stack_values[i];
    // FLDT steps through vals by 16 bytes, so FpuReg has to stay that size. Five pushes leave TOP
    // at 3, so ST(2) is register 5, holding the unnormal. FNCLEX clears exception flags from the
    // status word about to be saved.
    __asm__ __volatile__("fldt 0(%0)\n\tfldt 16(%0)\n\tfldt 32(%0)\n\tfldt 48(%0)\n\tfldt 64(%0)\n\t"
                         "ffree %%st(2)\n\tfnclex" : : "r"(vals) : "memory");
    if (fx) {
        uint32_t saved_mx;
        memset(fxarea, 0, sizeof fxarea);
        // The test's own MXCSR is swapped out only around the FXSAVE. That instruction needs a
        // 16-byte aligned operand, hence the local buffer and the copy to out.
        __asm__ __volatile__("stmxcsr %1\n\tldmxcsr %2\n\t"
                             "movdqu 0(%3), %%xmm0\n\tmovdqu 16(%3), %%xmm1\n\t"
                             "movdqu 32(%3), %%xmm2\n\tmovdqu 48(%3), %%xmm3\n\t"
                             "movdqu 64(%3), %%xmm4\n\tmovdqu 80(%3), %%xmm5\n\t"
                             "movdqu 96(%3), %%xmm6\n\tmovdqu 112(%3), %%xmm7\n\t"
                             "fxsave %0\n\tldmxcsr %1"
                             : "=m"(fxarea), "=m"(saved_mx)
                             : "m"(mxcsr), "r"(xmm)
                             : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "memory");
        memcpy(out, fxarea, 512);
    } else {
        __asm__ __volatile__("fnsave %0" : "=m"(*(uint8_t(*)[108])out));
    }
    __asm__ __volatile__("frstor %0" : : "m"(env));
}

TEST_F(FpuStateTest, FsaveAndFxsaveMatchHostImages)
{
    alignas(16) uint8_t xmm[128];
    for (int i = 0; i < 128; i++)
        xmm[i] = (uint8_t)(i * 37 + 5);
    const uint16_t cw = 0x0b72;   // RC up, PC 3, some exceptions unmasked
    const uint32_t mxcsr = 0x3f80 | 0x4000;

    // Repeats the steps of native_image on the emulated CPU. The values go in as raw bits, so the
    // denormal and the unnormal arrive unchanged.
    auto build = [&] {
        fninit();
        fldcw(cw);
        for (floatx80 v : stack_values) {
            fpush();
            st(0).parts.mantissa = f80_significand(v);
            st(0).parts.sign_exp = f80_sign_exp(v);
        }
        ffree_STN(2);
        for (int i = 0; i < 8; i++)
            memcpy(&cpu->xmm[i], xmm + 16 * i, 16);
        cpu->mxcsr = mxcsr;
    };

    uint8_t want[512];
    native_image(want, cw, false, xmm, mxcsr);
    build();
    fsave(GUEST_PAGE, 1);
    // The instruction and operand pointers (offsets 12-27) are not modelled.
    memset(want + 12, 0, 16);
    EXPECT_EQ(memcmp(page, want, 108), 0);
    for (int i = 0; i < 108; i++)
        if (page[i] != want[i])
            ADD_FAILURE() << "fsave byte " << i << " " << (int)page[i] << " host " << (int)want[i];
    // FSAVE ends by reinitialising: the control word is back at its default, and register 3, the
    // top of the stack until then, is tagged empty.
    EXPECT_EQ(cpu->fpu_control, 0x37fu);
    EXPECT_EQ(cpu->fpu_tags[3], 1);

    memset(page, 0, sizeof page);
    native_image(want, cw, true, xmm, mxcsr);
    build();
    cpu->cr[4] = 1u << 9;   // OSFXSR
    fxsave(GUEST_PAGE, 0);
    // Opcode and pointers (6-23) and the host's MXCSR mask (28) are host facts.
    memset(want + 6, 0, 18);
    // The mask is copied from the emulated image so the comparison ignores it; its fixed value is
    // checked on the next line.
    memcpy(want + 28, page + 28, 4);
    EXPECT_EQ(u32(GUEST_PAGE + 28), 0x0000ffffu);
    EXPECT_EQ(memcmp(page, want, 288), 0);
    for (int i = 0; i < 288; i++)
        if (page[i] != want[i])
            ADD_FAILURE() << "fxsave byte " << i << " " << (int)page[i] << " host " << (int)want[i];
}

TEST_F(FpuStateTest, EnvironmentLayouts)
{
    memset(page, 0xaa, sizeof page);
    fstenv(GUEST_PAGE, 1);
    EXPECT_EQ(u32(GUEST_PAGE), 0xffff037fu);
    EXPECT_EQ(u32(GUEST_PAGE + 8), 0xffffffffu);   // all empty
    for (int off : {12, 16, 20, 24})
        EXPECT_EQ(u32(GUEST_PAGE + off), 0u);
    EXPECT_EQ(at(GUEST_PAGE)[28], 0xaa);
    // The 16-bit layout packs seven words into 14 bytes, with the tag word at offset 4 and the
    // last pointer word at offset 12.
    fstenv(GUEST_PAGE + 64, 0);
    EXPECT_EQ(u16(GUEST_PAGE + 64), 0x37fu);
    EXPECT_EQ(u16(GUEST_PAGE + 68), 0xffffu);
    EXPECT_EQ(u16(GUEST_PAGE + 76), 0u);
    EXPECT_EQ(at(GUEST_PAGE + 64)[14], 0xaa);

    fpush();
    st(0).d = 1.0L;
    fstenv(GUEST_PAGE, 1);
    // Each register has two tag bits: 00 for the valid register 7 replaces the top pair of ones,
    // giving 0x3fff.
    EXPECT_EQ(u32(GUEST_PAGE + 8), 0xffff3fffu);
    EXPECT_EQ(u32(GUEST_PAGE + 4), 0xffff3800u);   // TOP 7

    memset(page, 0, 28);
    page[5] = 0x38;   // status 0x3800
    fldenv(GUEST_PAGE, 1);
    // TOP is split off into fpu_top, so 0x3800 gives 7 there and leaves fpu_status at 0.
    EXPECT_EQ(cpu->fpu_top, 7u);
    EXPECT_EQ(cpu->fpu_status, 0u);
    for (auto tag : cpu->fpu_tags)
        EXPECT_EQ(tag, 0);
}

TEST_F(FpuStateTest, SaveRestoreRoundTripWith64BitOperandSize)
{
    for (floatx80 v : {1.0L, -2.0L, X(0x8000000000000001ull, 0x7fff)}) {
        fpush();
        st(0).d = v;
    }
    cpu->fpu_status = 0x4100;
    fldcw(0x0f7f);
    FpuReg before[8];
    memcpy(before, cpu->fpu_regs, sizeof before);
    memset(page, 0xcc, sizeof page);
    fsave(GUEST_PAGE, 2);
    EXPECT_EQ(page[107], 0x00);   // ST7's (empty, zero) exponent word ends the image
    EXPECT_EQ(page[108], 0xcc);
    EXPECT_EQ(cpu->fpu_control, 0x37fu);
    memset(cpu->fpu_regs, 0, sizeof cpu->fpu_regs);
    frstor(GUEST_PAGE, 2);
    EXPECT_EQ(cpu->fpu_top, 5u);
    EXPECT_EQ(cpu->fpu_status, 0x4100u);
    EXPECT_EQ(cpu->fpu_control, 0x0f7fu);
    EXPECT_EQ(cpu->x87_float_status.rounding_mode, FP_ROUND_ZERO);
    // The image is ordered from ST(0), while this loop goes by physical register; with TOP 5, the
    // first slot has to land in register 5. Empty registers are compared too.
    for (int i = 0; i < 8; i++) {
        EXPECT_EQ(cpu->fpu_regs[i].parts.mantissa, before[i].parts.mantissa) << i;
        EXPECT_EQ(cpu->fpu_regs[i].parts.sign_exp, before[i].parts.sign_exp);
    }
    EXPECT_EQ(cpu->fpu_tags[4], 1);
    EXPECT_EQ(cpu->fpu_tags[5], 0);
}

TEST_F(FpuStateTest, FxsaveConditions)
{
    // Register i is filled with the byte i + 1, at most 16, so no stored byte can be mistaken for
    // the 0xee filler.
    for (int i = 0; i < CPU_NB_REGS; i++)
        cpu->xmm[i].q[0] = cpu->xmm[i].q[1] = 0x0101010101010101ull * (i + 1);
    cpu->mxcsr = 0x1f80;
    struct { uint32_t cr4, hflags; uint64_t efer; bool mx; int xmms; } rows[] = {
        {0, 0, 0, false, 0},
        {1u << 9, 0, 0, true, 8},
#if VEXA_TARGET_BITS == 64
        {1u << 9, HF_LMA | HF_CS64, 0, true, 16},
        {1u << 9, HF_LMA, 0, true, 8},                           // compatibility mode
        {1u << 9, HF_LMA | HF_CS64, 1u << 14, true, 0},          // fast save at CPL 0
        {1u << 9, HF_LMA | HF_CS64 | 3, 1u << 14, true, 16},     // not at CPL 3
#endif
    };
    for (auto &row : rows) {
        memset(page, 0xee, sizeof page);
        cpu->cr[4] = row.cr4;
        cpu->hidden_flags = row.hflags;
        cpu->efer = row.efer;
        fxsave(GUEST_PAGE, 0);
        EXPECT_EQ(u32(GUEST_PAGE + 24) == 0x1f80u, row.mx);
        EXPECT_EQ(page[6], 0xee);   // opcode not written
        for (int i = 0; i < 16; i++)
            EXPECT_EQ(at(GUEST_PAGE + 160 + 16 * i)[0] != 0xee, i < row.xmms) << "xmm " << i;
        EXPECT_EQ(page[416], 0xee);
    }
    cpu->hidden_flags = 0;
    cpu->cr[4] = 1u << 9;
    memset(page, 0, sizeof page);
    page[4] = 0x01;   // abridged tag: register 0 only
    memset(page + 24, 0xff, 4);
    fxrstor(GUEST_PAGE, 0);
    EXPECT_EQ(cpu->fpu_tags[0], 0);
    for (int i = 1; i < 8; i++)
        EXPECT_EQ(cpu->fpu_tags[i], 1);
    EXPECT_EQ(cpu->mxcsr, 0xffffffffu);
    EXPECT_EQ(cpu->xmm[0].q[0], 0u);
}

TEST_F(FpuStateTest, PackedBcdMatchesHostFbstp)
{
    const int32_t modes[4] = {FP_ROUND_NEAREST, FP_ROUND_DOWN, FP_ROUND_UP, FP_ROUND_ZERO};
    const floatx80 rows[] = {
        0.0L, -0.0L, 1234.4L, -1234.5L, 0.5L, -0.5L, 999999999999999999.0L, 999999999999999999.4L,
        999999999999999999.5L, 1e18L, -1e18L, 1e19L, 0x1p63L, -0x1p63L, 1e300L, NAN,
        X(0xc000000000000000ull, 0xffff), INFINITY, -INFINITY, 12345678901234567.0L,
    };
    // Every value runs in every mode because the 18-digit limit depends on it:
    // 999999999999999999.5 rounds to 10^18 and no longer fits under nearest and up, but stays at
    // eighteen nines under down and zero.
    for (int32_t rc : modes)
        for (floatx80 v : rows) {
            uint8_t want[10];
            uint16_t cw = (uint16_t)(0x37f | rc), saved;
            __asm__ __volatile__("fnstcw %0\n\tfldcw %1" : "=m"(saved) : "m"(cw));
            // FBSTP pops, so it works on a duplicate; the compiler expects its input to remain in
            // ST(0).
            __asm__ __volatile__("fld %%st(0)\n\tfbstp %0" : "=m"(want) : "t"(v));
            __asm__ __volatile__("fldcw %0" : : "m"(saved));
            fninit();
            fldcw(cw);
            fpush();
            st(0).d = v;
            memset(page, 0x55, 16);
            fbst_ST0(GUEST_PAGE);
            EXPECT_EQ(memcmp(page, want, 10), 0)
                << (double)v << " rc " << rc << " got " << std::hex << (int)page[9] << " " << (int)page[8]
                << " " << (int)page[7] << " " << (int)page[0] << " want " << (int)want[9] << " "
                << (int)want[8] << " " << (int)want[7] << " " << (int)want[0];
            EXPECT_EQ(page[10], 0x55);
        }
    // FBLD: -1234, and out-of-range nibbles used as they are.
    memset(page, 0, 10);
    // Digits are packed two to a byte, lowest byte first, and bit 7 of byte 9 is the sign.
    page[0] = 0x34;
    page[1] = 0x12;
    page[9] = 0x80;
    fbld_ST0(GUEST_PAGE);
    EXPECT_EQ(st(0).d, -1234.0L);
    // 0xff counts as 15 * 10 + 15 = 165, and the low seven bits of byte 9 add nothing.
    page[0] = 0xff;
    page[1] = 0;
    page[9] = 0x7f;
    fbld_ST0(GUEST_PAGE);
    EXPECT_EQ(st(0).d, 165.0L);
}

TEST_F(FpuStateTest, ExtendedOperandsKeepBits)
{
    floatx80 snan = X(0x8000000000000001ull, 0x7fff);
    fpush();
    st(0).d = snan;
    // The store does not pop, so the load pushes a second copy and TOP goes from 7 to 6.
    fstt_ST0(GUEST_PAGE + 100);
    fldt_ST0(GUEST_PAGE + 100);
    EXPECT_EQ(cpu->fpu_top, 6u);
    EXPECT_EQ(st(0).parts.mantissa, 0x8000000000000001ull);
    EXPECT_EQ(st(0).parts.sign_exp, 0x7fff);
}

TEST_F(FpuStateTest, FaultsStopPartWay)
{
    // FSAVE whose register area runs off the page: stores done stay, no re-init.
    fldcw(0x0b7f);
    // In the 40 bytes left, the 28-byte environment and the 10 bytes of ST(0) fit. ST(1) starts at
    // offset 38 and crosses the page end.
    const target_ulong addr = GUEST_PAGE + 4096 - 40;
    EXPECT_EQ(run_catching([&] { fsave(addr, 1); }), EXCP_PF);
    EXPECT_EQ(u32(addr), 0xffff0b7fu);
    EXPECT_EQ(cpu->fpu_control, 0x0b7fu);
    // FLDT of an unmapped operand pushes nothing.
    EXPECT_EQ(run_catching([] { fldt_ST0(0x100000); }), EXCP_PF);
    EXPECT_EQ(cpu->fpu_top, 0u);
    // FLDENV has taken the control word when the status read faults.
    memset(at(GUEST_PAGE + 4094), 0, 2);
    // Only the control word lies on the mapped page, as bytes 00 0f; the status word at offset 4
    // is on the next page.
    at(GUEST_PAGE + 4094)[1] = 0x0f;
    EXPECT_EQ(run_catching([] { fldenv(GUEST_PAGE + 4094, 1); }), EXCP_PF);
    EXPECT_EQ(cpu->fpu_control, 0x0f00u);
}

}  // namespace
