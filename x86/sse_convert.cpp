// SSE conversions, square roots, reciprocal square roots, round to integral,
// the EFLAGS compares, and the 3DNow! conversions. Rounding is MXCSR's for SSE
// (the round instructions' immediate when it says so) and to nearest for
// 3DNow!; the host mode is put back before each helper returns. Every source
// element is read before a destination element is written.
#include <cmath>
#include <emmintrin.h>
#include "engine/exec.h"
#include "x86/softfloat_host.h"
#include "x86/vector_helpers.h"

// Converts guest values by taking raw bit images from the register operands, handing them to the
// softfloat helpers and storing the images that come back. An SSE helper whose result can depend
// on rounding opens with SSE_BEGIN, which declares cpu, fs and host_round_ in the enclosing scope,
// and closes with SSE_END in the same scope. Leaving between the two would keep the host in the
// guest's mode, which the helpers without a bracket rely on not happening. Exact, truncating and
// 3DNow! conversions go without the bracket and pass a null status. The compares touch only
// cc_src.
#define SSE_BEGIN                                \
    GuestCpuState *cpu = executing_cpu;          \
    FloatStatus *fs = &cpu->sse_float_status;    \
    HostRound host_round_ = host_round_begin(sse_rounding(cpu))
#define SSE_END host_round_end(host_round_)
// Evaluates expr while the guest's mode is in force and keeps it in result_, so that the host mode
// can be put back before the return.
#define SSE_RETURN(type, expr) \
    SSE_BEGIN;                 \
    type result_ = (expr);     \
    SSE_END;                   \
    return result_

// ---- to general registers ---------------------------------------------------------------------
// (the truncating forms do not depend on the rounding mode)

int32_t cvtss2si(XmmReg *s) { SSE_RETURN(int32_t, f32_to_i32(s->l[0], fs)); }
int32_t cvttss2si(XmmReg *s) { return f32_to_i32_trunc(s->l[0], nullptr); }
int32_t cvtsd2si(XmmReg *s) { SSE_RETURN(int32_t, f64_to_i32(s->q[0], fs)); }
int32_t cvttsd2si(XmmReg *s) { return f64_to_i32_trunc(s->q[0], nullptr); }
#if VEXA_TARGET_BITS == 64
int64_t cvtss2sq(XmmReg *s) { SSE_RETURN(int64_t, f32_to_i64(s->l[0], fs)); }
int64_t cvttss2sq(XmmReg *s) { return f32_to_i64_trunc(s->l[0], nullptr); }
int64_t cvtsd2sq(XmmReg *s) { SSE_RETURN(int64_t, f64_to_i64(s->q[0], fs)); }
int64_t cvttsd2sq(XmmReg *s) { return f64_to_i64_trunc(s->q[0], nullptr); }
void cvtsq2ss(XmmReg *d, int64_t value)
{
    // A 64-bit integer may have more significant bits than the 24 of a single or the 53 of a
    // double, so both conversions from one need the guest's rounding.
    SSE_BEGIN;
    d->l[0] = i64_to_f32(value, fs);
    SSE_END;
}
void cvtsq2sd(XmmReg *d, int64_t value)
{
    SSE_BEGIN;
    d->q[0] = i64_to_f64(value, fs);
    SSE_END;
}
#endif

// ---- from general registers and between registers ------------------------------------------------

void cvtsi2ss(XmmReg *d, int32_t value)
{
    // Singles hold 24 significant bits, so 16777217 (2^24 + 1) must be rounded.
    SSE_BEGIN;
    d->l[0] = i32_to_f32(value, fs);
    SSE_END;
}
// Every int32_t fits the 53-bit significand of a double, so no mode is set. Only the low quadword
// is written.
void cvtsi2sd(XmmReg *d, int32_t value) { d->q[0] = i32_to_f64(value, nullptr); }

void cvtps2pi(MmxReg *d, XmmReg *s)
{
    SSE_BEGIN;
    // Both elements are taken out first because the first store would overwrite them if the two
    // operands shared storage.
    uint32_t a = s->l[0], b = s->l[1];
    d->l[0] = (uint32_t)f32_to_i32(a, fs);
    d->l[1] = (uint32_t)f32_to_i32(b, fs);
    SSE_END;
}
void cvttps2pi(MmxReg *d, XmmReg *s)
{
    uint32_t a = s->l[0], b = s->l[1];
    d->l[0] = (uint32_t)f32_to_i32_trunc(a, nullptr);
    d->l[1] = (uint32_t)f32_to_i32_trunc(b, nullptr);
}
void cvtpd2pi(MmxReg *d, XmmReg *s)
{
    SSE_BEGIN;
    uint64_t a = s->q[0], b = s->q[1];
    d->l[0] = (uint32_t)f64_to_i32(a, fs);
    d->l[1] = (uint32_t)f64_to_i32(b, fs);
    SSE_END;
}
void cvttpd2pi(MmxReg *d, XmmReg *s)
{
    uint64_t a = s->q[0], b = s->q[1];
    d->l[0] = (uint32_t)f64_to_i32_trunc(a, nullptr);
    d->l[1] = (uint32_t)f64_to_i32_trunc(b, nullptr);
}
void cvtpi2ps(XmmReg *d, MmxReg *s)
{
    SSE_BEGIN;
    // Only the low two singles of d are replaced; its upper quadword stays.
    MmxReg b = *s;
    d->l[0] = i32_to_f32((int32_t)b.l[0], fs);
    d->l[1] = i32_to_f32((int32_t)b.l[1], fs);
    SSE_END;
}
void cvtpi2pd(XmmReg *d, MmxReg *s)
{
    MmxReg b = *s;
    d->q[0] = i32_to_f64((int32_t)b.l[0], nullptr);
    d->q[1] = i32_to_f64((int32_t)b.l[1], nullptr);
}
void cvtps2dq(XmmReg *d, XmmReg *s)
{
    SSE_BEGIN;
    // The copy lets d and s be the same register.
    XmmReg b = *s;
    for (int i = 0; i < 4; i++)
        d->l[i] = (uint32_t)f32_to_i32(b.l[i], fs);
    SSE_END;
}
void cvttps2dq(XmmReg *d, XmmReg *s)
{
    XmmReg b = *s;
    for (int i = 0; i < 4; i++)
        d->l[i] = (uint32_t)f32_to_i32_trunc(b.l[i], nullptr);
}
void cvtpd2dq(XmmReg *d, XmmReg *s)
{
    SSE_BEGIN;
    XmmReg b = *s;
    d->l[0] = (uint32_t)f64_to_i32(b.q[0], fs);
    d->l[1] = (uint32_t)f64_to_i32(b.q[1], fs);
    // Two doubles yield only two integers, so the upper quadword is cleared. With d and s the same
    // register this would erase the second source, hence the copy b.
    d->q[1] = 0;
    SSE_END;
}
void cvttpd2dq(XmmReg *d, XmmReg *s)
{
    XmmReg b = *s;
    d->l[0] = (uint32_t)f64_to_i32_trunc(b.q[0], nullptr);
    d->l[1] = (uint32_t)f64_to_i32_trunc(b.q[1], nullptr);
    // Same zeroed upper half as in cvtpd2dq.
    d->q[1] = 0;
}
void cvtdq2ps(XmmReg *d, XmmReg *s)
{
    SSE_BEGIN;
    XmmReg b = *s;
    for (int i = 0; i < 4; i++)
        d->l[i] = i32_to_f32((int32_t)b.l[i], fs);
    SSE_END;
}
void cvtdq2pd(XmmReg *d, XmmReg *s)
{
    // Writing q[0] covers l[0] and l[1]; without the copy, an in-place conversion would take its
    // second integer from the upper half of the first result.
    XmmReg b = *s;
    d->q[0] = i32_to_f64((int32_t)b.l[0], nullptr);
    d->q[1] = i32_to_f64((int32_t)b.l[1], nullptr);
}
// Widening is exact, so there is no bracket; the upper quadword of d is kept.
void cvtss2sd(XmmReg *d, XmmReg *s) { d->q[0] = f32_to_f64(s->l[0], nullptr); }
void cvtsd2ss(XmmReg *d, XmmReg *s)
{
    // Narrowing drops 29 significand bits, so the guest's mode decides the result.
    SSE_BEGIN;
    d->l[0] = f64_to_f32(s->q[0], fs);
    SSE_END;
}
void cvtps2pd(XmmReg *d, XmmReg *s)
{
    XmmReg b = *s;
    d->q[0] = f32_to_f64(b.l[0], nullptr);
    d->q[1] = f32_to_f64(b.l[1], nullptr);
}
void cvtpd2ps(XmmReg *d, XmmReg *s)
{
    SSE_BEGIN;
    XmmReg b = *s;
    d->l[0] = f64_to_f32(b.q[0], fs);
    d->l[1] = f64_to_f32(b.q[1], fs);
    // The two singles fill the low half; the upper half is zeroed, as in cvtpd2dq.
    d->q[1] = 0;
    SSE_END;
}

// ---- square roots: the host's own correctly rounded roots ------------------------------------------

#define SSE_SQRT(name, insn)                                                        \
    void name(XmmReg *d, XmmReg *s)                                                 \
    {                                                                               \
        SSE_BEGIN;                                                                  \
        (void)fs;                                                                   \
        __m128 a = _mm_loadu_ps((const float *)d), b = _mm_loadu_ps((const float *)s); \
        __asm__ __volatile__(insn " %1, %0" : "+x"(a) : "x"(b));                    \
        _mm_storeu_ps((float *)d, a);                                               \
        SSE_END;                                                                    \
    }
// The macro loads all of d as well as s because the scalar instructions replace just the low
// element: storing the whole of a then leaves the remaining elements of d as they were. The packed
// forms overwrite each element.
SSE_SQRT(sqrtss, "sqrtss")
SSE_SQRT(sqrtps, "sqrtps")
SSE_SQRT(sqrtsd, "sqrtsd")
SSE_SQRT(sqrtpd, "sqrtpd")

// 1 / sqrt(x) in extended precision, rounded once to single: a NaN root (x
// negative or NaN) is the library's double root instead.
static inline float32 reciprocal_sqrt(float32 x, FloatStatus *fs)
{
    floatx80 r = f32_sqrt(x, fs);
    // Only a NaN differs from itself, so this branch is skipped for ordinary roots, zero and
    // infinity. A zero x goes on to the division and gives an infinity.
    if (r != r)
        r = std::sqrt((double)f32_value(x));
    return f80_to_f32(1.0L / r, fs);
}
void rsqrtss(XmmReg *d, XmmReg *s)
{
    SSE_BEGIN;
    d->l[0] = reciprocal_sqrt(s->l[0], fs);
    SSE_END;
}
void rsqrtps(XmmReg *d, XmmReg *s)
{
    SSE_BEGIN;
    // Copied first, since d may be s and each pass stores one element.
    XmmReg b = *s;
    for (int i = 0; i < 4; i++)
        d->l[i] = reciprocal_sqrt(b.l[i], fs);
    SSE_END;
}

// ---- round to integral ----------------------------------------------------------------------------

// Immediate bit 2 clear: bits 0-1 choose the mode; set: MXCSR's.
static inline HostRound round_begin(GuestCpuState *cpu, uint32_t imm)
{
    // Indexed by the immediate's low two bits, so the order matters: imm 1 rounds down (2.5 to 2,
    // -2.5 to -3), imm 3 toward zero (-2.5 to -2). When bit 2 is set the low bits are ignored.
    static const int32_t imm_modes[4] = {FP_ROUND_NEAREST, FP_ROUND_DOWN, FP_ROUND_UP, FP_ROUND_ZERO};
    return host_round_begin((imm & 4) ? sse_rounding(cpu) : imm_modes[imm & 3]);
}
void roundss_xmm(XmmReg *d, XmmReg *s, uint32_t imm)
{
    GuestCpuState *cpu = executing_cpu;
    HostRound hr = round_begin(cpu, imm);
    // Rounding to an integer happens in f32_round_int, under the mode just set. Storing the result
    // as a single is then exact, because a single rounded to an integer still fits 24 significant
    // bits.
    d->l[0] = f80_to_f32(f32_round_int(s->l[0], nullptr), nullptr);
    host_round_end(hr);
}
void roundps_xmm(XmmReg *d, XmmReg *s, uint32_t imm)
{
    GuestCpuState *cpu = executing_cpu;
    HostRound hr = round_begin(cpu, imm);
    // The copy is taken before the first store in case d is s.
    XmmReg b = *s;
    for (int i = 0; i < 4; i++)
        d->l[i] = f80_to_f32(f32_round_int(b.l[i], nullptr), nullptr);
    host_round_end(hr);
}
void roundsd_xmm(XmmReg *d, XmmReg *s, uint32_t imm)
{
    GuestCpuState *cpu = executing_cpu;
    HostRound hr = round_begin(cpu, imm);
    // As in roundss_xmm, the integral value fits the format it came from, so the narrowing store
    // does not round a second time.
    d->q[0] = f80_to_f64(f64_round_int(s->q[0], nullptr), nullptr);
    host_round_end(hr);
}
void roundpd_xmm(XmmReg *d, XmmReg *s, uint32_t imm)
{
    GuestCpuState *cpu = executing_cpu;
    HostRound hr = round_begin(cpu, imm);
    XmmReg b = *s;
    for (int i = 0; i < 2; i++)
        d->q[i] = f80_to_f64(f64_round_int(b.q[i], nullptr), nullptr);
    host_round_end(hr);
}

// ---- compares to EFLAGS ----------------------------------------------------------------------------

// The host's own compare on the low elements, read from the register images
// where they are: ZF, PF and CF as the guest's (none of them depends on the
// rounding mode, and no exception flag is read).
static inline uint32_t host_compare_flags(__m128 x, __m128 y, bool dbl)
{
    // In AT&T order the instruction compares x with y, so CF means x < y. 1.0 against 2.0 gives
    // CC_C and equal values give CC_Z; a NaN on either side makes the instruction set all three
    // flags, giving CC_C, CC_Z and CC_P together. Callers must therefore look at CC_P before
    // reading CC_Z as equality.
    bool below, equal, unordered;
    if (dbl)
        __asm__("ucomisd %4, %3" : "=@ccb"(below), "=@ccz"(equal), "=@ccp"(unordered)
                : "x"(_mm_castps_pd(x)), "x"(_mm_castps_pd(y)));
    else
        __asm__("ucomiss %4, %3" : "=@ccb"(below), "=@ccz"(equal), "=@ccp"(unordered) : "x"(x), "x"(y));
    return (below ? CC_C : 0) | (equal ? CC_Z : 0) | (unordered ? CC_P : 0);
}
static uint32_t compare_ss(const XmmReg *d, const XmmReg *s)
{
    // d goes first: swapping the operands would turn "below" into "above" for the guest.
    return host_compare_flags(_mm_load_ss((const float *)&d->l[0]), _mm_load_ss((const float *)&s->l[0]), false);
}
static uint32_t compare_sd(const XmmReg *d, const XmmReg *s)
{
    return host_compare_flags(_mm_castpd_ps(_mm_load_sd((const double *)&d->q[0])),
                              _mm_castpd_ps(_mm_load_sd((const double *)&s->q[0])), true);
}
// The ordered and unordered compares share one body, since they differ only in which NaNs raise
// the invalid exception, and that is not tracked here. The assignment replaces cc_src whole, so no
// earlier flags survive in it.
void comiss(XmmReg *d, XmmReg *s) { executing_cpu->cc_src = compare_ss(d, s); }
void ucomiss(XmmReg *d, XmmReg *s) { executing_cpu->cc_src = compare_ss(d, s); }
void comisd(XmmReg *d, XmmReg *s) { executing_cpu->cc_src = compare_sd(d, s); }
void ucomisd(XmmReg *d, XmmReg *s) { executing_cpu->cc_src = compare_sd(d, s); }

// ---- 3DNow! conversions -----------------------------------------------------------------------------

void pf2id(MmxReg *d, MmxReg *s)
{
    // The copy keeps the second element intact when d is s.
    MmxReg b = *s;
    for (int i = 0; i < 2; i++)
        d->l[i] = (uint32_t)f32_to_i32_trunc(b.l[i], nullptr);
}
void pf2iw(MmxReg *d, MmxReg *s)
{
    MmxReg b = *s;
    for (int i = 0; i < 2; i++) {
        int32_t v = f32_to_i32_trunc(b.l[i], nullptr);
        // Clamped to the 16-bit range but stored as a sign-extended 32-bit value: 40000.0 gives
        // 32767, and -40000.0 gives 0xffff8000.
        d->l[i] = (uint32_t)(v > 32767 ? 32767 : v < -32768 ? -32768 : v);
    }
}
void pi2fd(MmxReg *d, MmxReg *s)
{
    // Large integers are rounded to nearest here, which relies on the preceding bracketed helper
    // having put the host mode back.
    MmxReg b = *s;
    for (int i = 0; i < 2; i++)
        d->l[i] = i32_to_f32((int32_t)b.l[i], nullptr);
}
void pi2fw(MmxReg *d, MmxReg *s)
{
    // The source words are w[0] and w[2], the low half of each doubleword; the cast to int16_t
    // makes 0xffff convert to -1.0.
    MmxReg b = *s;
    for (int i = 0; i < 2; i++)
        d->l[i] = i32_to_f32((int16_t)b.w[2 * i], nullptr);
}
// The reciprocal root of |s0|, with s0's sign, in both elements.
void pfrsqrt(MmxReg *d, MmxReg *s)
{
    // Only the low element is used, and it is read before either store. Clearing the sign keeps
    // the root from being NaN for negative numbers; the sign is then put back on the result, so
    // -4.0 gives -0.5 twice.
    uint32_t x = s->l[0];
    uint32_t r = reciprocal_sqrt(x & 0x7fffffffu, nullptr) | (x & 0x80000000u);
    d->l[0] = r;
    d->l[1] = r;
}
