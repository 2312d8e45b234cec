// x87 helpers: differential tables against the host x87 (arithmetic, square
// root, scaling, partial remainders, compares, integer and narrowing stores, in
// each rounding mode), the rounding mode following each CPU's control word, and
// the rules of classification, division by zero, FWAIT and the transcendentals.
#include <cmath>
#include <cstring>
#include "fpu_stubs.h"
#include "x86/cc_helper.h"
#include "x86/fpu_helper.h"
#include "x86_fixture.h"

namespace {

const int32_t modes[4] = {FP_ROUND_NEAREST, FP_ROUND_DOWN, FP_ROUND_UP, FP_ROUND_ZERO};

floatx80 X(uint64_t m, uint16_t e) { return build_fp80(m, e); }

// Boundary values: zeros, denormals, the smallest normal, ordinary values that
// round differently by mode, the largest finite, infinities, NaNs.
const floatx80 values[] = {
    0.0L, -0.0L, X(1, 0), X(0x7fffffffffffffffull, 0x8000), X(0x8000000000000000ull, 1),
    1.0L, -1.0L, 1.5L, 1.0L / 3.0L, -2.0L / 3.0L, 3.0L, 1e4000L, -1e-4000L, 0x1p-16400L,
    X(0xffffffffffffffffull, 0x7ffe), INFINITY, -INFINITY, X(0xc000000000000000ull, 0xffff),
    X(0xc000000000000123ull, 0x7fff), X(0xffffffffffffffffull, 0x3fff), 123456789.987654321L,
};

bool same_bits(floatx80 a, floatx80 b)
{
    return f80_significand(a) == f80_significand(b) && f80_sign_exp(a) == f80_sign_exp(b);
}
std::string show(floatx80 v)
{
    char buf[64];
    snprintf(buf, sizeof buf, "%04x:%016llx", f80_sign_exp(v), (unsigned long long)f80_significand(v));
    return buf;
}

// Native operations with the rounding control rc: st0 = a, st1 = b.
enum NativeOp { N_ADD, N_SUB, N_SUBR, N_MUL, N_DIV, N_DIVR, N_SQRT, N_SCALE, N_PREM, N_PREM1, N_RNDINT };
floatx80 native(NativeOp op, floatx80 a, floatx80 b, int32_t rc, uint16_t *sw = nullptr)
{
    uint16_t cw = (uint16_t)(0x37f | rc), saved, status = 0;
    floatx80 r = 0;
    __asm__ __volatile__("fnstcw %0\n\tfldcw %1" : "=m"(saved) : "m"(cw));
#define NATIVE(insn) \
    __asm__ __volatile__(insn "\n\tfnstsw %1" : "=t"(r), "=m"(status) : "0"(a), "u"(b))
    switch (op) {
    case N_ADD: NATIVE("fadd %%st(1), %%st"); break;
    case N_SUB: NATIVE("fsub %%st(1), %%st"); break;
    case N_SUBR: NATIVE("fsubr %%st(1), %%st"); break;
    case N_MUL: NATIVE("fmul %%st(1), %%st"); break;
    case N_DIV: NATIVE("fdiv %%st(1), %%st"); break;
    case N_DIVR: NATIVE("fdivr %%st(1), %%st"); break;
    case N_SQRT: NATIVE("fsqrt"); break;
    case N_SCALE: NATIVE("fscale"); break;
    case N_PREM: NATIVE("fprem"); break;
    case N_PREM1: NATIVE("fprem1"); break;
    case N_RNDINT: NATIVE("frndint"); break;
    }
#undef NATIVE
    __asm__ __volatile__("fldcw %0" : : "m"(saved));
    if (sw)
        *sw = status;
    return r;
}

class FpuHelperTest : public CpuTest {
protected:
    void SetUp() override
    {
        CpuTest::SetUp();
        fninit();
        fpu_error_raised = 0;
    }
    FpuReg &st(int n) { return cpu->fpu_regs[(cpu->fpu_top + n) & 7]; }
    void push(floatx80 v)
    {
        fpush();
        st(0).d = v;
    }
    // ST0 = a, ST1 = b, FT0 = b.
    void load2(floatx80 a, floatx80 b)
    {
        fninit();
        push(b);
        push(a);
        cpu->ft0 = b;
    }
    void expect_host_mode_default()
    {
        ASSERT_EQ(host_rounding_mode(), FP_ROUND_NEAREST);
        ASSERT_EQ(host_mxcsr() & 0x6000, 0u);
    }
};

TEST_F(FpuHelperTest, ArithmeticMatchesHostInEveryMode)
{
    struct { NativeOp op; void (*helper)(void); void (*helper_n)(int32_t); } ops[] = {
        {N_ADD, fadd_ST0_FT0, fadd_STN_ST0}, {N_SUB, fsub_ST0_FT0, fsub_STN_ST0},
        {N_SUBR, fsubr_ST0_FT0, fsubr_STN_ST0}, {N_MUL, fmul_ST0_FT0, fmul_STN_ST0},
        {N_DIV, fdiv_ST0_FT0, fdiv_STN_ST0}, {N_DIVR, fdivr_ST0_FT0, fdivr_STN_ST0},
    };
    int checked = 0;
    for (int32_t rc : modes)
        for (auto &op : ops)
            for (floatx80 a : values)
                for (floatx80 b : values) {
                    floatx80 want = native(op.op, a, b, rc);
                    load2(a, b);
                    fldcw(0x37f | rc);
                    op.helper();
                    ASSERT_TRUE(same_bits(st(0).d, want)) << "op " << op.op << " rc " << rc << " a "
                        << show(a) << " b " << show(b) << " got " << show(st(0).d) << " want " << show(want);
                    // The ST(n) form with the operands the other way round: ST1 op= ST0.
                    load2(b, a);
                    fldcw(0x37f | rc);
                    op.helper_n(1);
                    ASSERT_TRUE(same_bits(st(1).d, want)) << "STN op " << op.op << " a " << show(a);
                    expect_host_mode_default();
                    checked++;
                }
    EXPECT_GT(checked, 10000);
}

TEST_F(FpuHelperTest, SqrtScaleRoundMatchHost)
{
    for (int32_t rc : modes)
        for (floatx80 a : values) {
            load2(a, 0);
            fldcw(0x37f | rc);
            fsqrt();
            // The root of the extended operand itself (not of its double rounding).
            ASSERT_TRUE(same_bits(st(0).d, native(N_SQRT, a, 0, rc))) << show(a) << " rc " << rc;
            load2(a, 0);
            fldcw(0x37f | rc);
            frndint();
            ASSERT_TRUE(same_bits(st(0).d, native(N_RNDINT, a, 0, rc))) << show(a);
            for (floatx80 k : {16000.0L, -16500.0L, 3.9L, -1.9L, 40000.0L, 0.0L}) {
                load2(a, k);
                fldcw(0x37f | rc);
                fscale();
                ASSERT_TRUE(same_bits(st(0).d, native(N_SCALE, a, k, rc)))
                    << show(a) << " k " << (double)k << " got " << show(st(0).d);
            }
            expect_host_mode_default();
        }
    // Extended range kept: 1.5 x 2^16000 is finite, 2^-16400 a denormal.
    load2(1.5L, 16000.0L);
    fscale();
    EXPECT_TRUE(std::isfinite(st(0).d));
    load2(1.0L, -1.9L);
    fscale();
    EXPECT_EQ(st(0).d, 0.5L);
}

TEST_F(FpuHelperTest, PartialRemaindersMatchHostStepByStep)
{
    struct { floatx80 a, b; } rows[] = {
        {10.0L, 3.0L}, {-10.0L, 3.0L}, {10.0L, 4.0L}, {1e4000L, 3.0L}, {-1e300L, 7.0L},
        {1e20L, 0.1L}, {1.0L, 3.0e10L}, {X(1, 0), 3.0L}, {0x1p200L, 0x1p-900L}, {5.5L, -2.0L},
        {0.0L, 5.0L}, {1e4931L, X(1, 0)},
    };
    for (bool nearest : {false, true})
        for (auto &row : rows) {
            load2(row.a, row.b);
            floatx80 a = row.a;
            for (int step = 0; step < 1000; step++) {
                uint16_t sw;
                floatx80 want = native(nearest ? N_PREM1 : N_PREM, a, row.b, 0, &sw);
                cpu->fpu_status = FPUS_C1 | FPUS_C3;   // stale bits must not survive
                nearest ? fprem1() : fprem();
                ASSERT_TRUE(same_bits(st(0).d, want)) << show(row.a) << " step " << step;
                ASSERT_EQ(cpu->fpu_status & FPUS_CC, sw & FPUS_CC) << show(row.a) << " step " << step;
                if (!(sw & FPUS_C2))
                    break;
                a = want;
            }
        }
    load2(10.0L, 3.0L);
    fprem();
    EXPECT_EQ(st(0).d, 1.0L);
    EXPECT_EQ(cpu->fpu_status & FPUS_CC, FPUS_C1 | FPUS_C3);   // Q = 3
    load2(INFINITY, 3.0L);
    fprem();
    EXPECT_EQ(f80_sign_exp(st(0).d), F80_DEFAULT_NAN_SIGN_EXP);
    EXPECT_EQ(f80_significand(st(0).d), F80_DEFAULT_NAN_SIGNIFICAND);
    EXPECT_EQ(cpu->fpu_status & FPUS_CC, 0u);
}

TEST_F(FpuHelperTest, ComparesMatchHost)
{
    for (floatx80 a : values)
        for (floatx80 b : values) {
            uint16_t sw;
            uint32_t eflags;
            __asm__ __volatile__("fucom %%st(1)\n\tfnstsw %0" : "=m"(sw) : "t"(a), "u"(b));
            __asm__ __volatile__("fucomi %%st(1), %%st\n\tpushf\n\tpop %0" : "=r"(eflags) : "t"(a), "u"(b) : "cc");
            for (auto helper : {fcom_ST0_FT0, fucom_ST0_FT0}) {
                load2(a, b);
                cpu->fpu_status = FPUS_C1;
                helper();
                ASSERT_EQ(cpu->fpu_status, FPUS_C1 | (sw & (FPUS_C0 | FPUS_C2 | FPUS_C3))) << show(a) << show(b);
            }
            for (auto helper : {fcomi_ST0_FT0, fucomi_ST0_FT0}) {
                load2(a, b);
                cpu->cc_op = CC_OP_EFLAGS;
                cpu->cc_src = CC_O | CC_S | CC_A;   // kept
                helper();
                ASSERT_EQ((uint32_t)cpu->cc_src, (CC_O | CC_S | CC_A) | (eflags & (CC_Z | CC_P | CC_C)));
            }
        }
}

TEST_F(FpuHelperTest, StoresMatchHostInEveryMode)
{
    const floatx80 extra[] = {2.5L, -2.5L, 32767.5L, -32768.5L, 40000.0L, 2147483647.5L, -2147483648.5L,
                              9223372036854775807.5L, -9223372036854775808.0L, 0x1p63L, 0.5L, -0.5L};
    std::vector<floatx80> all(std::begin(values), std::end(values));
    all.insert(all.end(), std::begin(extra), std::end(extra));
    for (int32_t rc : modes)
        for (floatx80 a : all) {
            uint16_t cw = (uint16_t)(0x37f | rc), saved;
            int16_t w, wt;
            int32_t l, lt;
            int64_t q, qt;
            float32 f;
            float64 d;
            __asm__ __volatile__("fnstcw %0\n\tfldcw %1" : "=m"(saved) : "m"(cw));
            __asm__ __volatile__("fists %0" : "=m"(w) : "t"(a));
            __asm__ __volatile__("fistl %0" : "=m"(l) : "t"(a));
            __asm__ __volatile__("fld %%st(0)\n\tfistpll %0" : "=m"(q) : "t"(a));
            __asm__ __volatile__("fld %%st(0)\n\tfisttps %0" : "=m"(wt) : "t"(a));
            __asm__ __volatile__("fld %%st(0)\n\tfisttpl %0" : "=m"(lt) : "t"(a));
            __asm__ __volatile__("fld %%st(0)\n\tfisttpll %0" : "=m"(qt) : "t"(a));
            __asm__ __volatile__("fsts %0" : "=m"(f) : "t"(a));
            __asm__ __volatile__("fstl %0" : "=m"(d) : "t"(a));
            __asm__ __volatile__("fldcw %0" : : "m"(saved));
            load2(a, 0);
            fldcw(cw);
            EXPECT_EQ((int16_t)fist_ST0(), w) << show(a) << " rc " << rc;
            EXPECT_EQ(fistl_ST0(), l) << show(a) << " rc " << rc;
            EXPECT_EQ(fistll_ST0(), q) << show(a);
            EXPECT_EQ((int16_t)fistt_ST0(), wt) << show(a);
            EXPECT_EQ(fisttl_ST0(), lt) << show(a);
            EXPECT_EQ(fisttll_ST0(), qt) << show(a);
            EXPECT_EQ(fsts_ST0(), f) << show(a) << " rc " << rc;
            EXPECT_EQ(fstl_ST0(), d) << show(a) << " rc " << rc;
            expect_host_mode_default();
        }
    load2(40000.0L, 0);
    EXPECT_EQ((uint32_t)fist_ST0(), 0xffff8000u);
}

TEST_F(FpuHelperTest, TranscendentalsAgreeWithHostClosely)
{
    for (floatx80 x : {0.5L, -1.25L, 3.0L, 10.0L, -77.7L, 1e-10L}) {
        floatx80 s, c, t, one, y = 1.5L, pa, l2, l2p, e2;
        __asm__("fsin" : "=t"(s) : "0"(x));
        __asm__("fcos" : "=t"(c) : "0"(x));
        __asm__("fptan" : "=t"(one), "=u"(t) : "0"(x));
        __asm__("fpatan" : "=t"(pa) : "0"(x), "u"(y) : "st(1)");
        load2(x, 0);
        fsin();
        EXPECT_NEAR((double)st(0).d, (double)s, 1e-14);
        load2(x, 0);
        fcos();
        EXPECT_NEAR((double)st(0).d, (double)c, 1e-14);
        load2(x, 0);
        fsincos();
        EXPECT_NEAR((double)st(0).d, (double)c, 1e-14);
        EXPECT_NEAR((double)st(1).d, (double)s, 1e-14);
        load2(x, 0);
        fptan();
        EXPECT_EQ(st(0).d, 1.0L);
        EXPECT_NEAR((double)(st(1).d / t), 1.0, 1e-14);
        load2(x, y);
        fpatan();
        EXPECT_NEAR((double)st(0).d, (double)pa, 1e-14);
        floatx80 ax = fabsl(x), small = x / 100;
        __asm__("fyl2x" : "=t"(l2) : "0"(ax), "u"(y) : "st(1)");
        __asm__("fyl2xp1" : "=t"(l2p) : "0"(small), "u"(y) : "st(1)");
        __asm__("f2xm1" : "=t"(e2) : "0"(small));
        load2(ax, y);
        fyl2x();
        EXPECT_NEAR((double)st(0).d, (double)l2, 1e-14 * fabs((double)l2) + 1e-300);
        load2(small, y);
        fyl2xp1();
        EXPECT_NEAR((double)(st(0).d / l2p), 1.0, 1e-14);   // small arguments keep precision
        load2(small, 0);
        f2xm1();
        EXPECT_NEAR((double)(st(0).d / e2), 1.0, 1e-14);
    }
    // Out of range leaves ST0 and sets C2; 2^63 itself is in range.
    load2(1.0e19L, 0);
    fsin();
    EXPECT_EQ(st(0).d, 1.0e19L);
    EXPECT_TRUE(cpu->fpu_status & FPUS_C2);
    load2(0x1p63L, 0);
    cpu->fpu_status = FPUS_C2;
    fsin();
    EXPECT_FALSE(cpu->fpu_status & FPUS_C2);
    EXPECT_NE(st(0).d, 0x1p63L);
    // The log of a non-positive operand: C2 alone, no pop.
    load2(0.0L, 2.0L);
    uint32_t top = cpu->fpu_top;
    fyl2x();
    EXPECT_EQ(cpu->fpu_status & FPUS_CC, FPUS_C2);
    EXPECT_EQ(cpu->fpu_top, top);
}

// The host mode follows the rounding control of each CPU's control word, by
// whatever path the word was loaded, and nothing is left behind in the host.
TEST_F(FpuHelperTest, RoundingFollowsEachControlWord)
{
    const floatx80 tiny = 0x1p-70L;
    auto rounds_up = [&] {
        push(1.0L);
        cpu->ft0 = tiny;
        fadd_ST0_FT0();
        bool up = st(0).d > 1.0L;
        fpop();
        return up;
    };
    map_page();
    fldcw(0xb7f);   // up
    EXPECT_TRUE(rounds_up());
    fninit();
    EXPECT_FALSE(rounds_up());

    // Environment, FSAVE and FXSAVE images carrying RC = up.
    memset(page, 0, sizeof page);
    page[0] = 0x7f;
    page[1] = 0x0b;
    page[8] = 0xff;   // 32-bit layout: all tags empty
    page[9] = 0xff;
    fldenv(GUEST_PAGE, 1);
    EXPECT_TRUE(rounds_up());
    fninit();
    frstor(GUEST_PAGE, 1);
    EXPECT_TRUE(rounds_up());
    fninit();
    fsave(GUEST_PAGE + 0x200, 1);   // re-initialises: to nearest again
    EXPECT_FALSE(rounds_up());
    memset(page, 0, 512);
    page[0] = 0x7f;
    page[1] = 0x0b;
    fxrstor(GUEST_PAGE, 0);
    EXPECT_TRUE(rounds_up());
    // A control word written straight into the state (saved-state load) counts too.
    cpu->fpu_control = 0x37f;
    EXPECT_FALSE(rounds_up());
    expect_host_mode_default();

    // Two CPUs, two modes, taking turns.
    GuestCpuState *other = new GuestCpuState;
    memcpy((void *)other, (void *)cpu, sizeof *cpu);
    other->fpu_control = 0xf7f;   // toward zero
    cpu->fpu_control = 0x77f;     // down
    for (int turn = 0; turn < 4; turn++) {
        executing_cpu = (turn & 1) ? other : cpu;
        GuestCpuState *c = executing_cpu;
        fpush();
        c->fpu_regs[c->fpu_top].d = -1.0L;
        c->ft0 = -tiny;
        fadd_ST0_FT0();
        floatx80 r = c->fpu_regs[c->fpu_top].d;
        fpop();
        EXPECT_EQ(r == -1.0L, c == other) << "turn " << turn;
    }
    executing_cpu = cpu;
    delete other;
    expect_host_mode_default();
}

TEST_F(FpuHelperTest, FldcwRecordsModeAndPrecision)
{
    fldcw(0x0c7f);
    EXPECT_EQ(cpu->x87_float_status.rounding_mode, FP_ROUND_ZERO);
    EXPECT_EQ(cpu->x87_float_status.x87_precision, 32);
    fldcw(0x017f);
    EXPECT_EQ(cpu->x87_float_status.x87_precision, 80);
    fldcw(0x027f);
    EXPECT_EQ(cpu->x87_float_status.x87_precision, 64);
    EXPECT_EQ(cpu->fpu_control, 0x027fu);   // what FNSTCW stores
    // Precision control changes no result.
    load2(1.0L, 0x1p-63L);
    fldcw(0x007f);
    fadd_ST0_FT0();
    EXPECT_EQ(st(0).d, 1.0L + 0x1p-63L);
}

TEST_F(FpuHelperTest, StackAndStatusWord)
{
    fpush();
    EXPECT_EQ(cpu->fpu_top, 7u);
    EXPECT_EQ(cpu->fpu_tags[7], 0);
    fpop();
    EXPECT_EQ(cpu->fpu_top, 0u);
    EXPECT_EQ(cpu->fpu_tags[7], 1);
    cpu->fpu_top = 5;
    cpu->fpu_status = 0x4100 | FPUS_ES | FPUS_B | 0x3f;
    EXPECT_EQ(fnstsw(), 0x6900u | FPUS_ES | FPUS_B | 0x3f);
    fclex();
    EXPECT_EQ(fnstsw(), 0x6900u);
    fdecstp();
    EXPECT_EQ(fnstsw(), 0x2000u);
}

TEST_F(FpuHelperTest, MovesKeepSignallingNans)
{
    floatx80 snan = X(0x8000000000000001ull, 0x7fff);
    load2(1.0L, 2.0L);
    st(1).d = snan;
    fmov_FT0_STN(1);
    fmov_ST0_FT0();
    EXPECT_TRUE(same_bits(st(0).d, snan));
    fldz_ST0();
    fxchg_ST0_STN(1);
    EXPECT_TRUE(same_bits(st(0).d, snan));
    EXPECT_TRUE(same_bits(st(1).d, 0.0L));
    fldpi_ST0();
    EXPECT_EQ(f80_significand(st(0).d), 0xc90fdaa22168c235ull);
    fldcw(0xf7f);   // constants do not depend on the mode
    fldl2e_ST0();
    EXPECT_EQ(f80_significand(st(0).d), 0xb8aa3b295c17f0bcull);
}

TEST_F(FpuHelperTest, DivisionByZeroFlags)
{
    load2(1.0L, -0.0L);
    fdiv_ST0_FT0();
    EXPECT_EQ(st(0).d, -INFINITY);
    EXPECT_EQ(cpu->fpu_status, FPUS_ZE);
    load2(1.0L, 0.0L);
    fldcw(0x37b);   // ZM clear
    fdiv_ST0_FT0();
    EXPECT_EQ(cpu->fpu_status, FPUS_ZE | FPUS_ES | FPUS_B);
    load2(1.0L, NAN);
    fdiv_ST0_FT0();
    EXPECT_EQ(cpu->fpu_status, 0u);
    // fdivr_STN_ST0(3): ST(3) is the divisor.
    fninit();
    for (floatx80 v : {0.0L, 5.0L, 5.0L, 2.0L})
        push(v);
    fdivr_STN_ST0(3);
    EXPECT_EQ(cpu->fpu_status, FPUS_ZE);
    EXPECT_EQ(st(3).d, INFINITY);
}

TEST_F(FpuHelperTest, WaitDeliversPendingError)
{
    fwait();
    EXPECT_EQ(fpu_error_raised, 0);
    cpu->fpu_status = FPUS_ES;
    cpu->cr[0] = 0;
    EXPECT_EQ(run_catching([] { fwait(); }), -1);
    EXPECT_EQ(fpu_error_raised, 1);
    cpu->cr[0] = 0x20;   // NE
    EXPECT_EQ(run_catching([] { fwait(); }), 16);
    EXPECT_EQ(fpu_error_raised, 1);
}

TEST_F(FpuHelperTest, ExamineAndExtract)
{
    struct { floatx80 v; uint32_t cc; } rows[] = {
        {-0.0L, 0x4200}, {INFINITY, 0x0500}, {X(0xc000000000000000ull, 0xffff), 0x0300},
        {1.0L, 0x0400}, {X(1, 0), 0x4400}, {X(0x4000000000000000ull, 0x3fff), 0x0400},
        {X(0xc000000000000001ull, 0x7fff), 0x0100},
    };
    for (auto &row : rows) {
        load2(row.v, 0);
        cpu->fpu_tags[cpu->fpu_top] = 1;   // empty: classified by its contents
        cpu->fpu_status = FPUS_CC;
        fxam_ST0();
        EXPECT_EQ(cpu->fpu_status & FPUS_CC, row.cc) << show(row.v);
    }
    load2(8.0L, 0);
    fxtract();
    EXPECT_EQ(st(0).d, 1.0L);
    EXPECT_EQ(st(1).d, 3.0L);
    load2(-0.25L, 0);
    fxtract();
    EXPECT_EQ(st(0).d, -1.0L);
    EXPECT_EQ(st(1).d, -2.0L);
    // Zeros, denormals and infinities as the host splits them.
    for (floatx80 v : {0.0L, -0.0L, X(1, 0), X(0x0000000100000000ull, 0x8000), (floatx80)INFINITY,
                       -(floatx80)INFINITY}) {
        floatx80 sig, exp;
        __asm__("fxtract" : "=t"(sig), "=u"(exp) : "0"(v));
        load2(v, 0);
        fxtract();
        EXPECT_EQ(memcmp(&st(0).d, &sig, 10), 0) << show(v);
        EXPECT_EQ(memcmp(&st(1).d, &exp, 10), 0) << show(v);
    }
}

TEST_F(FpuHelperTest, LoadsPushAndConvert)
{
    flds_ST0(0x7f800001u);   // signalling single comes in quiet
    EXPECT_EQ(f80_significand(st(0).d), 0xc000010000000000ull);
    fldl_ST0(f64_bits(-2.5));
    EXPECT_EQ(st(0).d, -2.5L);
    fildll_ST0(INT64_MIN);
    EXPECT_EQ(st(0).d, -0x1p63L);
    fildl_FT0(-7);
    EXPECT_EQ(cpu->ft0, -7.0L);
    EXPECT_EQ(cpu->fpu_top, 5u);
    EXPECT_EQ(cpu->fpu_tags[5], 0);
    load2(-1.5L, 0);
    EXPECT_EQ(fistll_ST0(), -2);
    load2(NAN, 0);
    EXPECT_EQ((uint32_t)fistl_ST0(), 0x80000000u);
}

}  // namespace
