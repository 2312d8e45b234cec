// SSE floating-point helpers on the host's own SSE unit, in the guest's MXCSR
// rounding control: each operation is the host instruction itself (written as
// asm so that the operand order, and with it the NaN the host propagates,
// stays the instruction's), so results match the hardware bit for bit. And the
// 3DNow! helpers, which round to nearest.
#include <emmintrin.h>
#include "engine/exec.h"
#include "x86/softfloat_host.h"
#include "x86/vector_elements.h"

// Runs guest SSE arithmetic by loading both registers, executing one host instruction per
// operation and storing the result while the guest's rounding mode is held. SSE_BEGIN declares
// host_round_, so each helper has one bracket, and SSE_END must be reached in the same scope
// before it exits. Most arithmetic and the compares are generated by SSE_BINARY; horizontal and
// dot-product helpers build on op_ss and op_sd instead. Shuffles and sign masks only move bits and
// need no bracket, and the 3DNow! helpers count on the mode that SSE_END restores.
#define SSE_BEGIN HostRound host_round_ = host_round_begin(sse_rounding(executing_cpu))
#define SSE_END host_round_end(host_round_)

// An unaligned load, so a register image needs no 16-byte alignment.
static inline __m128 load_ps(const XmmReg *r) { return _mm_loadu_ps((const float *)r); }
static inline void store_ps(XmmReg *r, __m128 v) { _mm_storeu_ps((float *)r, v); }

// d = d insn s, with the host instruction (AT&T: insn s, d).
#define SSE_BINARY(name, insn)                                                   \
    void name(XmmReg *d, XmmReg *s)                                              \
    {                                                                            \
        SSE_BEGIN;                                                               \
        __m128 a = load_ps(d), b = load_ps(s);                                   \
        __asm__ __volatile__(insn " %1, %0" : "+x"(a) : "x"(b));                 \
        store_ps(d, a);                                                          \
        SSE_END;                                                                 \
    }
#define SSE_ARITH(op)                \
    SSE_BINARY(op##ps, #op "ps")     \
    SSE_BINARY(op##ss, #op "ss")     \
    SSE_BINARY(op##pd, #op "pd")     \
    SSE_BINARY(op##sd, #op "sd")
// Each line produces four helpers, such as addps, addss, addpd and addsd. The scalar ones load and
// store the full register too: the instruction changes the low element of a and carries the rest
// of d through. For min and max the operand order also matters without rounding, as the
// instruction returns its source, s, when an operand is NaN or both are zero.
SSE_ARITH(add)
SSE_ARITH(sub)
SSE_ARITH(mul)
SSE_ARITH(div)
SSE_ARITH(min)
SSE_ARITH(max)

// Compares with the predicate as the instruction's immediate.
#define SSE_COMPARE(pred, imm)                     \
    SSE_BINARY(cmp##pred##ps, "cmpps $" #imm ",")  \
    SSE_BINARY(cmp##pred##ss, "cmpss $" #imm ",")  \
    SSE_BINARY(cmp##pred##pd, "cmppd $" #imm ",")  \
    SSE_BINARY(cmp##pred##sd, "cmpsd $" #imm ",")
SSE_COMPARE(eq, 0)
SSE_COMPARE(lt, 1)
SSE_COMPARE(le, 2)
SSE_COMPARE(unord, 3)
SSE_COMPARE(neq, 4)
SSE_COMPARE(nlt, 5)
SSE_COMPARE(nle, 6)
SSE_COMPARE(ord, 7)

// Scalar host operations on single and double elements.
__attribute__((always_inline)) static inline float op_ss(float a, float b, int op)
{
    // Written as asm because the compiler may fold or move a plain C++ operation on the assumption
    // of default rounding. With a constant op, inlining reduces the chain of tests to one
    // instruction.
    __m128 x = _mm_set_ss(a), y = _mm_set_ss(b);
    if (op == 0)
        __asm__ __volatile__("addss %1, %0" : "+x"(x) : "x"(y));
    else if (op == 1)
        __asm__ __volatile__("subss %1, %0" : "+x"(x) : "x"(y));
    else if (op == 2)
        __asm__ __volatile__("mulss %1, %0" : "+x"(x) : "x"(y));
    else
        __asm__ __volatile__("divss %1, %0" : "+x"(x) : "x"(y));
    return _mm_cvtss_f32(x);
}
__attribute__((always_inline)) static inline double op_sd(double a, double b, int op)
{
    // There is no divide branch: an op other than ADD or SUB multiplies, so callers must pass ADD,
    // SUB or MUL.
    __m128d x = _mm_set_sd(a), y = _mm_set_sd(b);
    if (op == 0)
        __asm__ __volatile__("addsd %1, %0" : "+x"(x) : "x"(y));
    else if (op == 1)
        __asm__ __volatile__("subsd %1, %0" : "+x"(x) : "x"(y));
    else
        __asm__ __volatile__("mulsd %1, %0" : "+x"(x) : "x"(y));
    return _mm_cvtsd_f64(x);
}
// The values must match the literals 0, 1 and 2 tested in op_ss and op_sd, with DIV taking the
// final branch of op_ss.
enum { ADD, SUB, MUL, DIV };

// Full-precision reciprocals (the quotient itself, not an estimate).
void rcpps(XmmReg *d, XmmReg *s)
{
    SSE_BEGIN;
    // Copied so that an in-place call does not divide by results already written.
    XmmReg b = *s;
    for (int i = 0; i < 4; i++)
        d->s[i] = op_ss(1.0f, b.s[i], DIV);
    SSE_END;
}
void rcpss(XmmReg *d, XmmReg *s)
{
    SSE_BEGIN;
    // Elements 1 to 3 of d are left alone. A zero divisor gives an infinity of the same sign.
    d->s[0] = op_ss(1.0f, s->s[0], DIV);
    SSE_END;
}

void haddps(XmmReg *d, XmmReg *s)
{
    SSE_BEGIN;
    // The low half of the result comes from d and the high half from s: {1, 2, 3, 4} with {10, 20,
    // 30, 40} gives {3, 7, 30, 70}. Both copies are needed, because d is overwritten while its
    // later elements are still to be read.
    XmmReg a = *d, b = *s;
    d->s[0] = op_ss(a.s[0], a.s[1], ADD);
    d->s[1] = op_ss(a.s[2], a.s[3], ADD);
    d->s[2] = op_ss(b.s[0], b.s[1], ADD);
    d->s[3] = op_ss(b.s[2], b.s[3], ADD);
    SSE_END;
}
void hsubps(XmmReg *d, XmmReg *s)
{
    SSE_BEGIN;
    XmmReg a = *d, b = *s;
    // The higher element is subtracted from the lower, so {1, 2, 3, 4} in d gives -1 and -1.
    d->s[0] = op_ss(a.s[0], a.s[1], SUB);
    d->s[1] = op_ss(a.s[2], a.s[3], SUB);
    d->s[2] = op_ss(b.s[0], b.s[1], SUB);
    d->s[3] = op_ss(b.s[2], b.s[3], SUB);
    SSE_END;
}
void haddpd(XmmReg *d, XmmReg *s)
{
    SSE_BEGIN;
    XmmReg a = *d, b = *s;
    d->d[0] = op_sd(a.d[0], a.d[1], ADD);
    d->d[1] = op_sd(b.d[0], b.d[1], ADD);
    SSE_END;
}
void hsubpd(XmmReg *d, XmmReg *s)
{
    SSE_BEGIN;
    XmmReg a = *d, b = *s;
    d->d[0] = op_sd(a.d[0], a.d[1], SUB);
    d->d[1] = op_sd(b.d[0], b.d[1], SUB);
    SSE_END;
}
void addsubps(XmmReg *d, XmmReg *s)
{
    SSE_BEGIN;
    XmmReg a = *d, b = *s;
    // Even elements subtract and odd ones add; addsubpd follows the same pattern with its two.
    for (int i = 0; i < 4; i++)
        d->s[i] = op_ss(a.s[i], b.s[i], (i & 1) ? ADD : SUB);
    SSE_END;
}
void addsubpd(XmmReg *d, XmmReg *s)
{
    SSE_BEGIN;
    XmmReg a = *d, b = *s;
    d->d[0] = op_sd(a.d[0], b.d[0], SUB);
    d->d[1] = op_sd(a.d[1], b.d[1], ADD);
    SSE_END;
}

void shufps(XmmReg *d, XmmReg *s, uint32_t imm)
{
    // Selectors are two bits each, the first two indexing d and the last two s. Imm 0x1b decodes
    // to 3, 2, 1, 0, giving {a3, a2, b1, b0}, which reverses a register shuffled with itself.
    XmmReg a = *d, b = *s;
    d->l[0] = a.l[imm & 3];
    d->l[1] = a.l[(imm >> 2) & 3];
    d->l[2] = b.l[(imm >> 4) & 3];
    d->l[3] = b.l[(imm >> 6) & 3];
}
void shufpd(XmmReg *d, XmmReg *s, uint32_t imm)
{
    XmmReg a = *d, b = *s;
    // Bit 0 chooses from d and bit 1 from s; higher bits are ignored.
    d->q[0] = a.q[imm & 1];
    d->q[1] = b.q[(imm >> 1) & 1];
}

uint32_t movmskps(XmmReg *s)
{
    uint32_t m = 0;
    // Takes the sign bit as stored, so -0.0 and negative NaNs count: signs {-, +, -, +} give 5.
    for (int i = 0; i < 4; i++)
        m |= (s->l[i] >> 31) << i;
    return m;
}
uint32_t movmskpd(XmmReg *s) { return (uint32_t)(s->q[0] >> 63) | (uint32_t)(s->q[1] >> 63) << 1; }

// Dot products as the hardware forms them: each selected product rounded to
// the lane format (unselected ones +0.0), the pairs summed, then the two sums.
void dpps_xmm(XmmReg *d, XmmReg *s, uint32_t imm)
{
    SSE_BEGIN;
    XmmReg a = *d, b = *s;
    float p[4];
    // The high four immediate bits select products and the low four select where the sum goes. For
    // {1, 2, 3, 4} and {5, 6, 7, 8}, imm 0x71 adds 5, 12 and 21 and writes 38 to element 0, with
    // +0.0 in the others.
    for (int i = 0; i < 4; i++)
        p[i] = (imm >> (4 + i) & 1) ? op_ss(a.s[i], b.s[i], MUL) : 0.0f;
    // Each addition rounds, so regrouping this as a running sum could change the last bits.
    float sum = op_ss(op_ss(p[0], p[1], ADD), op_ss(p[2], p[3], ADD), ADD);
    for (int i = 0; i < 4; i++)
        d->s[i] = (imm >> i & 1) ? sum : 0.0f;
    SSE_END;
}
void dppd_xmm(XmmReg *d, XmmReg *s, uint32_t imm)
{
    SSE_BEGIN;
    XmmReg a = *d, b = *s;
    double p[2];
    // Bits 4 and 5 select the products, bits 0 and 1 the destinations.
    for (int i = 0; i < 2; i++)
        p[i] = (imm >> (4 + i) & 1) ? op_sd(a.d[i], b.d[i], MUL) : 0.0;
    double sum = op_sd(p[0], p[1], ADD);
    for (int i = 0; i < 2; i++)
        d->d[i] = (imm >> i & 1) ? sum : 0.0;
    SSE_END;
}

// ---- 3DNow! (to nearest, the host mode between helpers) -------------------------------------

void pfadd(MmxReg *d, MmxReg *s)
{
    // No bracket: with the host already rounding to nearest, the mode is right as it stands.
    MmxReg a = *d, b = *s;
    d->s[0] = op_ss(a.s[0], b.s[0], ADD);
    d->s[1] = op_ss(a.s[1], b.s[1], ADD);
}
void pfsub(MmxReg *d, MmxReg *s)
{
    MmxReg a = *d, b = *s;
    d->s[0] = op_ss(a.s[0], b.s[0], SUB);
    d->s[1] = op_ss(a.s[1], b.s[1], SUB);
}
void pfsubr(MmxReg *d, MmxReg *s)
{
    MmxReg a = *d, b = *s;
    // Operands reversed from pfsub: the result is s minus d.
    d->s[0] = op_ss(b.s[0], a.s[0], SUB);
    d->s[1] = op_ss(b.s[1], a.s[1], SUB);
}
void pfmul(MmxReg *d, MmxReg *s)
{
    MmxReg a = *d, b = *s;
    d->s[0] = op_ss(a.s[0], b.s[0], MUL);
    d->s[1] = op_ss(a.s[1], b.s[1], MUL);
}
void pfacc(MmxReg *d, MmxReg *s)
{
    MmxReg a = *d, b = *s;
    // The low result sums the pair in d, the high one the pair in s.
    d->s[0] = op_ss(a.s[0], a.s[1], ADD);
    d->s[1] = op_ss(b.s[0], b.s[1], ADD);
}
void pfnacc(MmxReg *d, MmxReg *s)
{
    MmxReg a = *d, b = *s;
    d->s[0] = op_ss(a.s[0], a.s[1], SUB);
    d->s[1] = op_ss(b.s[0], b.s[1], SUB);
}
void pfpnacc(MmxReg *d, MmxReg *s)
{
    MmxReg a = *d, b = *s;
    // Mixed signs: d's pair is subtracted, s's pair is added.
    d->s[0] = op_ss(a.s[0], a.s[1], SUB);
    d->s[1] = op_ss(b.s[0], b.s[1], ADD);
}
void pfmax(MmxReg *d, MmxReg *s)
{
    MmxReg b = *s;
    // The test fails for NaNs and for zeros of either sign, and d then keeps its element. The
    // winner is copied as a bit image through l, so its bits arrive unchanged.
    for (int i = 0; i < 2; i++)
        if (b.s[i] > d->s[i])
            d->l[i] = b.l[i];
}
void pfmin(MmxReg *d, MmxReg *s)
{
    MmxReg b = *s;
    for (int i = 0; i < 2; i++)
        if (d->s[i] > b.s[i])
            d->l[i] = b.l[i];
}
void pfcmpeq(MmxReg *d, MmxReg *s)
{
    MmxReg a = *d, b = *s;
    // A NaN equals nothing and gives 0, while +0.0 and -0.0 compare equal and give all ones.
    for (int i = 0; i < 2; i++)
        d->l[i] = a.s[i] == b.s[i] ? ~0u : 0;
}
void pfcmpge(MmxReg *d, MmxReg *s)
{
    MmxReg a = *d, b = *s;
    for (int i = 0; i < 2; i++)
        d->l[i] = a.s[i] >= b.s[i] ? ~0u : 0;
}
void pfcmpgt(MmxReg *d, MmxReg *s)
{
    MmxReg a = *d, b = *s;
    for (int i = 0; i < 2; i++)
        d->l[i] = a.s[i] > b.s[i] ? ~0u : 0;
}
void pfrcp(MmxReg *d, MmxReg *s)
{
    // Only the low element of s is used; its quotient fills both halves of d.
    float r = op_ss(1.0f, s->s[0], DIV);
    d->s[0] = r;
    d->s[1] = r;
}
void pswapd(MmxReg *d, MmxReg *s)
{
    // Without the copy, swapping a register with itself would lose one half at the first store.
    MmxReg b = *s;
    d->l[0] = b.l[1];
    d->l[1] = b.l[0];
}
