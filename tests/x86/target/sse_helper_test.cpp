// MMX state, MMX-only forms, the masked byte store, 3DNow! and the SSE rules
// the host comparison cannot show (rounding state left behind, same-register
// operands, upper halves kept or cleared).
#include <cmath>
#include <cstring>
#include "fpu_stubs.h"
#include "x86/exception.h"
#include "x86/softfloat_host.h"
#include "x86/vector_helpers.h"
#include "x86_fixture.h"

namespace {

// Calls the MMX, SSE and 3DNow! helpers directly on hand-built registers and compares the results
// with worked-out values. M builds an operand from a 64-bit image and F2 from two floats. Tables
// of function pointer, inputs and wanted result drive the two-operand helpers in a loop, while
// helpers with an immediate, a mask or lasting state are called one at a time. The first operand
// is usually both input and destination, so many checks continue from the register value the
// previous call left.
MmxReg M(uint64_t q)
{
    MmxReg r;
    r.q = q;
    return r;
}
MmxReg F2(float a, float b)
{
    MmxReg r;
    r.s[0] = a;
    r.s[1] = b;
    return r;
}

using SseHelperTest = CpuTest;

TEST_F(SseHelperTest, MmxStateSwitches)
{
    cpu->fpu_top = 5;
    // Start with the tags at 1 and a nonzero top, so that both changes by enter_mmx show. emms
    // later sets the tags back to 1 but leaves the top at 3.
    memset(cpu->fpu_tags, 1, 8);
    enter_mmx();
    EXPECT_EQ(cpu->fpu_top, 0u);
    for (auto t : cpu->fpu_tags)
        EXPECT_EQ(t, 0);
    cpu->fpu_top = 3;
    emms();
    EXPECT_EQ(cpu->fpu_top, 3u);
    for (auto t : cpu->fpu_tags)
        EXPECT_EQ(t, 1);
    // MMX images are the low 8 bytes of the physical slots, whatever the top.
    cpu->fpu_regs[2].parts.sign_exp = 0x1234;
    MmxReg *r = mmx_reg(cpu, 2);
    // The 32-bit value is zero-extended over the whole 64-bit image, and the sign and exponent
    // word of the same slot must survive the write.
    movl_mm_T0_mmx(r, 0xdeadbeef);
    EXPECT_EQ(cpu->fpu_regs[2].mmx, 0xdeadbeefull);
    EXPECT_EQ(cpu->fpu_regs[2].parts.sign_exp, 0x1234);
}

TEST_F(SseHelperTest, MmxFormsOfThePairs)
{
    // Rows sit on saturation, wrap and count limits. In pmaddwd, (-32768)^2 taken twice gives
    // 0x80000000. In pmulhrw, 0x7fff * 0x7fff + 0x8000 = 0x3fff8001, whose high word is 0x3fff.
    // The 0x100000000 shift counts prove that all 64 count bits are read: a helper looking at the
    // low 32 bits would shift by 0.
    struct { void (*fn)(MmxReg *, MmxReg *); uint64_t d, s, want; } rows[] = {
        {paddsw_mmx, 0x7fff000180000005ull, 0x0001ffffffff0003ull, 0x7fff000080000008ull},
        {psubusb_mmx, 0x0005000000000000ull, 0x0009000000000000ull, 0},
        {packuswb_mmx, 0x0100ff8000400001ull, 0x7fff0000ffff0080ull, 0xff000080ff004001ull},
        {psrlw_mmx, 0xffffffffffffffffull, 16, 0},
        {psraw_mmx, 0x8000400080004000ull, 16, 0xffff0000ffff0000ull},
        {psrlq_mmx, 0x8000000000000000ull, 64, 0},
        {psllw_mmx, 0x0001000100010001ull, 0x100000000ull, 0},
        {psrad_mmx, 0x80000000ull, 0x100000000ull, 0xffffffffull},
        {pmaddwd_mmx, 0x0000000080008000ull, 0x0000000080008000ull, 0x80000000ull},
        {pmulhrw_mmx, 0x7fff4000ull, 0x7fff0001ull, 0x3fff0000ull},
        {pavgb_mmx, 0xff00ull, 0xff01ull, 0xff01ull},
        {punpckhbw_mmx, 0x8877665544332211ull, 0xffeeddccbbaa9988ull, 0xff88ee77dd66cc55ull},
        {pshufb_mmx, 0x0706050403020100ull, 0x8f0f000000000000ull, 0x0007000000000000ull},
        {psadbw_mmx, 0x00ff00ff00ff00ffull, 0xff00ff00ff00ff00ull, 2040},
        {pmuludq_mmx, 0x12345678ffffffffull, 0xffffffffull, 0xfffffffe00000001ull},
        {pswapd, 0x1111111122222222ull, 0x3333333344444444ull, 0x4444444433333333ull},
    };
    for (auto &row : rows) {
        // The helpers write through their first argument, so they get copies and the table row
        // stays intact for the failure message.
        MmxReg d = M(row.d), s = M(row.s);
        row.fn(&d, &s);
        EXPECT_EQ(d.q, row.want) << std::hex << row.d;
    }
    MmxReg d = M(0x0706050403020100ull), s = M(0x0f0e0d0c0b0a0908ull);
    // The pair d:s is shifted right by 3 bytes: bytes 3 to 7 of s (0b to 0f) end up low, followed
    // by bytes 0 to 2 of d.
    palignr_mmx(&d, &s, 3);
    EXPECT_EQ(d.q, 0x0201000f0e0d0c0bull);
    d = M(1);
    // The pair is 16 bytes long, so a shift of 16 leaves nothing of either operand.
    palignr_mmx(&d, &s, 16);
    EXPECT_EQ(d.q, 0u);
    d = M(0x4444333322221111ull);
    // 0x1b selects words 3, 2, 1, 0, which reverses the register. Source and destination are the
    // same here, so the helper must read every word before it overwrites one.
    pshufw_mmx(&d, &d, 0x1b);
    EXPECT_EQ(d.q, 0x1111222233334444ull);
    EXPECT_EQ(pmovmskb_mmx(&s), 0u);
    s = M(0x8000000000000080ull);
    EXPECT_EQ(pmovmskb_mmx(&s), 0x81u);
}

TEST_F(SseHelperTest, MaskedStoreTouchesOnlySelectedBytes)
{
    map_page();
    XmmReg data, mask = {};
    for (int i = 0; i < 16; i++)
        data.b[i] = (uint8_t)(0xa0 + i);
    // An all-clear mask makes no access, even unmapped.
    EXPECT_EQ(run_catching([&] { maskmov_xmm(&data, &mask, 0x100000); }), -1);
    // Bit 7 of a mask byte does the selecting, so 0x80 counts as much as 0xff.
    mask.b[1] = 0x80;
    mask.b[15] = 0xff;
    maskmov_xmm(&data, &mask, GUEST_PAGE + 16);
    EXPECT_EQ(page[16], 0);
    EXPECT_EQ(page[17], 0xa1);
    EXPECT_EQ(page[31], 0xaf);
    // Only byte 15 selected at 0x...ff1: the one access is at the next page,
    // and it faults there with the earlier bytes already stored.
    memset(&mask, 0, 16);
    mask.b[15] = 0x80;
    mask.b[14] = 0x80;
    EXPECT_EQ(run_catching([&] { maskmov_xmm(&data, &mask, GUEST_PAGE + 0xff1); }), EXCP_PF);
    EXPECT_EQ(slow_bytes.last_addr, (target_ulong)(GUEST_PAGE + 0x1000));
    // Byte 14 goes to 0xff1 + 14 = 0xfff, the last byte of the mapped page, and carries 0xa0 + 14
    // = 0xae.
    EXPECT_EQ(page[0xfff], 0xae);
    MmxReg md = M(0x1122334455667788ull), mm = M(0x8000000000000080ull);
    maskmov_mmx(&md, &mm, GUEST_PAGE + 100);
    EXPECT_EQ(page[100], 0x88);
    EXPECT_EQ(page[101], 0);
    EXPECT_EQ(page[107], 0x11);
}

TEST_F(SseHelperTest, ThreeDNowArithmeticAndConversions)
{
    // pfacc puts the destination's sum low and the source's high: 1+2 and 3+4. pfmax and pfmin
    // keep the destination when either side is NaN. pfrcp and pfrsqrt read just the low source
    // element and write it to both halves; pfrsqrt works on the magnitude and copies the sign, so
    // -4 gives -0.5. pi2fw sign-extends the low word of each half.
    struct { void (*fn)(MmxReg *, MmxReg *); MmxReg d, s, want; } rows[] = {
        {pfadd, F2(1, 2), F2(3, 4), F2(4, 6)},
        {pfsub, F2(1, 2), F2(3, 5), F2(-2, -3)},
        {pfsubr, F2(1, 2), F2(3, 5), F2(2, 3)},
        {pfmul, F2(1.5f, 2), F2(3, -4), F2(4.5f, -8)},
        {pfacc, F2(1, 2), F2(3, 4), F2(3, 7)},
        {pfnacc, F2(1, 2), F2(3, 5), F2(-1, -2)},
        {pfpnacc, F2(1, 2), F2(3, 5), F2(-1, 8)},
        {pfmax, F2(NAN, 1), F2(5, 0), F2(NAN, 1)},
        {pfmin, F2(2, 1), F2(NAN, 0), F2(2, 0)},
        {pfrcp, F2(0, 0), F2(2, 7), F2(0.5f, 0.5f)},
        {pfrsqrt, F2(0, 0), F2(-4, 9), F2(-0.5f, -0.5f)},
        {pi2fd, F2(0, 0), M(0xffffffff00000003ull), F2(3, -1)},
        {pi2fw, F2(0, 0), M(0x1234ffff5678fffeull), F2(-2, -1)},
    };
    for (auto &row : rows) {
        MmxReg d = row.d, s = row.s;
        row.fn(&d, &s);
        for (int i = 0; i < 2; i++) {
            // NaN compares unequal even to itself, so wanted NaNs need a test of their own.
            if (std::isnan(row.want.s[i]))
                EXPECT_TRUE(std::isnan(d.s[i]));
            else
                EXPECT_EQ(d.s[i], row.want.s[i]) << i << " " << row.d.s[0];
        }
    }
    MmxReg d = F2(1, 3), s = F2(1, 2);
    pfcmpeq(&d, &s);
    EXPECT_EQ(d.q, 0x00000000ffffffffull);
    d = F2(1, NAN);
    // An ordered compare with NaN is false, so the high mask stays zero.
    pfcmpge(&d, &s);
    EXPECT_EQ(d.q, 0x00000000ffffffffull);
    d = F2(2, 2);
    pfcmpgt(&d, &s);
    EXPECT_EQ(d.q, 0x00000000ffffffffull);
    s = F2(40000.0f, -40000.0f);
    // Values saturate to 16 bits and are then sign-extended to 32: 40000 becomes 0x7fff and -40000
    // becomes 0xffff8000.
    pf2iw(&d, &s);
    EXPECT_EQ(d.q, 0xffff800000007fffull);
    s = F2(NAN, -2.7f);
    // NaN gives the most negative word, and -2.7 is cut toward zero to -2. pf2id below gives
    // 0x80000000 for the same NaN.
    pf2iw(&d, &s);
    EXPECT_EQ(d.q, 0xfffffffeffff8000ull);
    pf2id(&d, &s);
    EXPECT_EQ(d.q, 0xfffffffe80000000ull);
}

TEST_F(SseHelperTest, RoundImmediateLeavesMxcsrModeInForce)
{
    cpu->mxcsr = 0x1f80;
    XmmReg s, d;
    s.d[0] = 2.5;
    roundsd_xmm(&d, &s, 2);   // up
    EXPECT_EQ(d.d[0], 3.0);
    EXPECT_EQ(cvtsd2si(&s), 2);   // MXCSR still says nearest
    // Both the emulated status and the host's own mode must be back at nearest, or later
    // arithmetic would round up.
    EXPECT_EQ(cpu->sse_float_status.rounding_mode, 0);
    EXPECT_EQ(host_rounding_mode(), FP_ROUND_NEAREST);
    cpu->mxcsr = 0x5f80;   // up
    EXPECT_EQ(cvtsd2si(&s), 3);
    // Bit 2 of the immediate selects the MXCSR mode, which is now up, so 2.5 becomes 3.
    roundsd_xmm(&d, &s, 4);   // the MXCSR mode
    EXPECT_EQ(d.d[0], 3.0);
    s.d[0] = -0.5;
    roundsd_xmm(&d, &s, 0);
    // -0.0 == 0.0 holds, so the sign bit has to be checked separately.
    EXPECT_TRUE(std::signbit(d.d[0]) && d.d[0] == 0.0);
}

TEST_F(SseHelperTest, UpperElementsAndSameRegister)
{
    XmmReg r;
    r.l[0] = 1, r.l[1] = (uint32_t)-2, r.q[1] = 0xffffffffffffffffull;
    // The first double covers both source integers, so they must be read before anything is
    // written.
    cvtdq2pd(&r, &r);
    EXPECT_EQ(r.d[0], 1.0);
    EXPECT_EQ(r.d[1], -2.0);
    r.q[1] = ~0ull;
    cvtpd2ps(&r, &r);
    EXPECT_EQ(r.q[1], 0u);
    r.q[1] = ~0ull;
    // Scalar forms keep the upper half, unlike cvtpd2ps above, which clears it.
    cvtsi2sd(&r, 7);
    EXPECT_EQ(r.q[1], ~0ull);
    r.s[0] = 4.0f;
    rsqrtss(&r, &r);
    EXPECT_EQ(r.s[0], 0.5f);
    r.s[0] = -1.0f;
    rsqrtss(&r, &r);
    EXPECT_TRUE(std::isnan(r.s[0]));
    XmmReg s;
    s.s[0] = 3.0f;
    rcpss(&r, &s);
    EXPECT_EQ(r.l[0], 0x3eaaaaabu);
    MmxReg m = F2(1, 2), ms = F2(-5, 0);
    // The comma expression replaces the floats in ms with the integers 9 and -3 before its address
    // is passed.
    cvtpi2ps(&r, (ms.l[0] = 9, ms.l[1] = (uint32_t)-3, &ms));
    EXPECT_EQ(r.s[0], 9.0f);
    EXPECT_EQ(r.s[1], -3.0f);
    s.d[0] = 1e10, s.d[1] = -2.5;
    // 1e10 does not fit in 32 bits and gives 0x80000000; -2.5 gives -2, or 0xfffffffe.
    cvtpd2pi(&m, &s);
    EXPECT_EQ(m.q, 0xfffffffe80000000ull);
    XmmReg mv;
    mv.l[0] = 0x80000000u, mv.l[1] = 0x3f800000u, mv.l[2] = 0xffc00000u, mv.l[3] = 0x40000000u;
    // Elements 0 and 2 have their sign bit set, the latter being a NaN, so the mask is 1 + 4 = 5.
    EXPECT_EQ(movmskps(&mv), 5u);
}

}  // namespace
