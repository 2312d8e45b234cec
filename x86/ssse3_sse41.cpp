// SSSE3 and SSE4.1 integer helpers, and the SSE4.2 64-bit compare.
#include "engine/exec.h"
#include "x86/vector_elements.h"

// ---- SSSE3 -------------------------------------------------------------------------------------

template <typename R> static void shuffle_bytes(R *d, const R *s)
{
    // The result is built in r and stored only after the loop, so every index can still reach any
    // byte of the old d, even when d and s are the same register.
    R a = *d, b = *s, r;
    const int n = (int)sizeof(R);
    for (int i = 0; i < n; i++) {
        uint8_t c = elem<uint8_t>(b, i);
        // n is 8 or 16, a power of two, so c & (n - 1) keeps the index inside the register. With
        // 16 bytes, c = 0x13 picks byte 3 of d, while c = 0x83 gives 0 because bit 7 wins over the
        // index.
        set_elem<uint8_t>(r, i, (c & 0x80) ? 0 : elem<uint8_t>(a, c & (n - 1)));
    }
    *d = r;
}
SIMD_PAIR_FROM(pshufb, shuffle_bytes)

// Pairs of d in order, then pairs of s: r[i] = op(x[2i], x[2i+1]).
template <typename E, typename R, typename Op> static void horizontal(R *d, const R *s, Op op)
{
    R a = *d, b = *s, r;
    // Half of the results come from each operand: with 16-bit elements in an XmmReg, r[0..3] hold
    // the pairs of d and r[4..7] those of s.
    const int half = elem_count<E, R>() / 2;
    for (int i = 0; i < half; i++) {
        set_elem<E>(r, i, (E)op(elem<E>(a, 2 * i), elem<E>(a, 2 * i + 1)));
        set_elem<E>(r, half + i, (E)op(elem<E>(b, 2 * i), elem<E>(b, 2 * i + 1)));
    }
    *d = r;
}
// In expr, x is the lower element of a pair and y the upper one, so the subtracting forms compute
// lower minus upper.
#define HORIZONTAL_PAIR(name, E, expr)                                                                  \
    void name##_mmx(MmxReg *d, MmxReg *s) { horizontal<E>(d, s, [](E x, E y) { return expr; }); }     \
    void name##_xmm(XmmReg *d, XmmReg *s) { horizontal<E>(d, s, [](E x, E y) { return expr; }); }
// The wrapping forms use unsigned elements and are cut back to E: 0xffff + 1 gives 0. The
// saturating forms use signed elements and widen first, so sat_s16 sees the exact sum: 30000 +
// 10000 gives 32767.
HORIZONTAL_PAIR(phaddw, uint16_t, x + y)
HORIZONTAL_PAIR(phaddd, uint32_t, x + y)
HORIZONTAL_PAIR(phaddsw, int16_t, sat_s16((int64_t)x + y))
HORIZONTAL_PAIR(phsubw, uint16_t, x - y)
HORIZONTAL_PAIR(phsubd, uint32_t, x - y)
HORIZONTAL_PAIR(phsubsw, int16_t, sat_s16((int64_t)x - y))

// Unsigned bytes of d times signed bytes of s, pairwise summed with saturation.
template <typename R> static void mul_add_bytes(R *d, const R *s)
{
    R a = *d, b = *s, r;
    for (int i = 0; i < elem_count<int16_t, R>(); i++) {
        // Two products can exceed 16 bits, so the sum is kept in 32: 255 * 127 twice is 64770,
        // which saturates to 32767.
        int32_t sum = elem<uint8_t>(a, 2 * i) * elem<int8_t>(b, 2 * i) +
                      elem<uint8_t>(a, 2 * i + 1) * elem<int8_t>(b, 2 * i + 1);
        set_elem<int16_t>(r, i, sat_s16(sum));
    }
    *d = r;
}
SIMD_PAIR_FROM(pmaddubsw, mul_add_bytes)

// The most negative value stays as it is (wrapping negation).
SIMD_ELEMENTWISE(pabsb, int8_t, b < 0 ? (int8_t)(0u - (uint8_t)b) : b)
SIMD_ELEMENTWISE(pabsw, int16_t, b < 0 ? (int16_t)(0u - (uint16_t)b) : b)
SIMD_ELEMENTWISE(pabsd, int32_t, b < 0 ? (int32_t)(0u - (uint32_t)b) : b)
SIMD_ELEMENTWISE(pmulhrsw, int16_t, (((int32_t)a * b) + 0x4000) >> 15)
SIMD_ELEMENTWISE(psignb, int8_t, b < 0 ? (int8_t)(0u - (uint8_t)a) : b == 0 ? 0 : a)
SIMD_ELEMENTWISE(psignw, int16_t, b < 0 ? (int16_t)(0u - (uint16_t)a) : b == 0 ? 0 : a)
SIMD_ELEMENTWISE(psignd, int32_t, b < 0 ? (int32_t)(0u - (uint32_t)a) : b == 0 ? 0 : a)

// d:s shifted right by imm bytes, zeros entering from the top.
template <typename R> static void align_right(R *d, const R *s, uint32_t imm)
{
    const uint32_t n = sizeof(R);
    // s fills the low half and d the high half, which makes the shift a plain offset into this
    // array.
    uint8_t wide[2 * sizeof(R)];
    memcpy(wide, s, n);
    memcpy(wide + n, d, n);
    R r;
    // With 16-byte registers, imm = 4 takes bytes 4-15 of s and then bytes 0-3 of d; imm = 20
    // takes bytes 4-15 of d and then four zeros. The bound is tested before the read, so an imm of
    // 2 * n or more gives all zeros.
    for (uint32_t i = 0; i < n; i++)
        set_elem<uint8_t>(r, (int)i, imm + i < 2 * n ? wide[imm + i] : 0);
    *d = r;
}
void palignr_mmx(MmxReg *d, MmxReg *s, uint32_t imm) { align_right(d, s, imm); }
void palignr_xmm(XmmReg *d, XmmReg *s, uint32_t imm) { align_right(d, s, imm); }

// ---- SSE4.1 blends ---------------------------------------------------------------------------------

template <typename E> static void blend_by_xmm0(XmmReg *d, const XmmReg *s)
{
    // The mask is the implicit operand XMM0. r starts as d, so elements that are not selected keep
    // their old value.
    XmmReg mask = executing_cpu->xmm[0], b = *s, r = *d;
    // Only the top bit of each mask element decides, 0x80 for bytes; its lower bits are ignored.
    const E top = (E)((E)1 << (sizeof(E) * 8 - 1));
    for (int i = 0; i < elem_count<E, XmmReg>(); i++)
        if (elem<E>(mask, i) & top)
            set_elem<E>(r, i, elem<E>(b, i));
    *d = r;
}
void pblendvb_xmm(XmmReg *d, XmmReg *s) { blend_by_xmm0<uint8_t>(d, s); }
// The floating-point blends move elements as integers, so every bit pattern, NaNs included, passes
// through unchanged.
void blendvps_xmm(XmmReg *d, XmmReg *s) { blend_by_xmm0<uint32_t>(d, s); }
void blendvpd_xmm(XmmReg *d, XmmReg *s) { blend_by_xmm0<uint64_t>(d, s); }

template <typename E> static void blend_by_imm(XmmReg *d, const XmmReg *s, uint32_t imm)
{
    XmmReg b = *s, r = *d;
    // Bit i of imm selects element i, and bits past the element count are ignored. For blendps,
    // imm = 5 takes elements 0 and 2 from s; blendpd looks at bits 0 and 1 only.
    for (int i = 0; i < elem_count<E, XmmReg>(); i++)
        if (imm >> i & 1)
            set_elem<E>(r, i, elem<E>(b, i));
    *d = r;
}
void blendps_xmm(XmmReg *d, XmmReg *s, uint32_t imm) { blend_by_imm<uint32_t>(d, s, imm); }
void blendpd_xmm(XmmReg *d, XmmReg *s, uint32_t imm) { blend_by_imm<uint64_t>(d, s, imm); }
void pblendw_xmm(XmmReg *d, XmmReg *s, uint32_t imm) { blend_by_imm<uint16_t>(d, s, imm); }

void ptest_xmm(XmmReg *d, XmmReg *s)
{
    uint64_t and_ = (d->q[0] & s->q[0]) | (d->q[1] & s->q[1]);
    uint64_t andn = (~d->q[0] & s->q[0]) | (~d->q[1] & s->q[1]);
    // ZF means that d and s share no set bit, CF that s has no bit outside d. With d = 0xf0 and s
    // = 0x30, ZF is 0 and CF is 1. The assignment clears the other condition codes, and d itself
    // is left alone.
    executing_cpu->cc_src = (and_ == 0 ? CC_Z : 0) | (andn == 0 ? CC_C : 0);
}

// ---- SSE4.1 widening moves: only the bytes the instruction reads are used ----------------------

template <typename In, typename Out> static void widen(XmmReg *d, const XmmReg *s)
{
    XmmReg b = *s, r;
    // The width of Out sets the count, so only the low elements of s are read: pmovsxbq uses just
    // bytes 0 and 1. The signedness of In chooses between sign and zero extension.
    for (int i = 0; i < elem_count<Out, XmmReg>(); i++)
        set_elem<Out>(r, i, (Out)elem<In>(b, i));
    *d = r;
}
void pmovsxbw_xmm(XmmReg *d, XmmReg *s) { widen<int8_t, int16_t>(d, s); }
void pmovsxbd_xmm(XmmReg *d, XmmReg *s) { widen<int8_t, int32_t>(d, s); }
void pmovsxbq_xmm(XmmReg *d, XmmReg *s) { widen<int8_t, int64_t>(d, s); }
void pmovsxwd_xmm(XmmReg *d, XmmReg *s) { widen<int16_t, int32_t>(d, s); }
void pmovsxwq_xmm(XmmReg *d, XmmReg *s) { widen<int16_t, int64_t>(d, s); }
void pmovsxdq_xmm(XmmReg *d, XmmReg *s) { widen<int32_t, int64_t>(d, s); }
void pmovzxbw_xmm(XmmReg *d, XmmReg *s) { widen<uint8_t, uint16_t>(d, s); }
void pmovzxbd_xmm(XmmReg *d, XmmReg *s) { widen<uint8_t, uint32_t>(d, s); }
void pmovzxbq_xmm(XmmReg *d, XmmReg *s) { widen<uint8_t, uint64_t>(d, s); }
void pmovzxwd_xmm(XmmReg *d, XmmReg *s) { widen<uint16_t, uint32_t>(d, s); }
void pmovzxwq_xmm(XmmReg *d, XmmReg *s) { widen<uint16_t, uint64_t>(d, s); }
void pmovzxdq_xmm(XmmReg *d, XmmReg *s) { widen<uint32_t, uint64_t>(d, s); }

// ---- SSE4.1 arithmetic and compares ---------------------------------------------------------------

void pmuldq_xmm(XmmReg *d, XmmReg *s)
{
    XmmReg a = *d, b = *s;
    // Elements 0 and 2 are multiplied; 1 and 3 are ignored. Widening before the multiplication
    // keeps the full 64-bit product.
    d->q[0] = (uint64_t)((int64_t)(int32_t)a.l[0] * (int32_t)b.l[0]);
    d->q[1] = (uint64_t)((int64_t)(int32_t)a.l[2] * (int32_t)b.l[2]);
}
// The low 32 bits of a product are the same for signed and unsigned operands, and unsigned
// arithmetic wraps without undefined behaviour.
void pmulld_xmm(XmmReg *d, XmmReg *s) { elementwise<uint32_t>(d, s, [](uint32_t a, uint32_t b) { return a * b; }); }
void pcmpeqq_xmm(XmmReg *d, XmmReg *s)
{
    elementwise<uint64_t>(d, s, [](uint64_t a, uint64_t b) { return a == b ? ~0ull : 0ull; });
}
void pcmpgtq_xmm(XmmReg *d, XmmReg *s)
{
    elementwise<int64_t>(d, s, [](int64_t a, int64_t b) { return a > b ? -1ll : 0ll; });
}
void packusdw_xmm(XmmReg *d, XmmReg *s)
{
    XmmReg a = *d, b = *s, r;
    for (int i = 0; i < 4; i++) {
        // The source counts as signed: -5 becomes 0 and 70000 becomes 65535.
        r.w[i] = sat_u16((int32_t)a.l[i]);
        r.w[4 + i] = sat_u16((int32_t)b.l[i]);
    }
    *d = r;
}
#define MINMAX(name, E, expr) \
    void name##_xmm(XmmReg *d, XmmReg *s) { elementwise<E>(d, s, [](E a, E b) { return expr; }); }
// The signedness of E decides the order: as int8_t, 0xff is -1 and so less than 1.
MINMAX(pminsb, int8_t, a < b ? a : b)
MINMAX(pmaxsb, int8_t, a > b ? a : b)
MINMAX(pminsd, int32_t, a < b ? a : b)
MINMAX(pmaxsd, int32_t, a > b ? a : b)
MINMAX(pminuw, uint16_t, a < b ? a : b)
MINMAX(pmaxuw, uint16_t, a > b ? a : b)
MINMAX(pminud, uint32_t, a < b ? a : b)
MINMAX(pmaxud, uint32_t, a > b ? a : b)

void phminposuw_xmm(XmmReg *d, XmmReg *s)
{
    XmmReg b = *s;
    int best = 0;
    // The strict comparison keeps the lowest index when several words share the minimum.
    for (int i = 1; i < 8; i++)
        if (b.w[i] < b.w[best])
            best = i;
    // The minimum goes to bits 0-15 and its index to bits 16-18: a minimum of 7 at index 5 gives
    // 0x50007. The rest of d becomes zero.
    d->q[0] = b.w[best] | (uint64_t)best << 16;
    d->q[1] = 0;
}

void mpsadbw_xmm(XmmReg *d, XmmReg *s, uint32_t imm)
{
    XmmReg a = *d, b = *s, r;
    // Bits 0-1 of imm pick one of four 4-byte blocks in s, bit 2 where the sliding window in d
    // starts. With imm = 6, src is 8 and dst is 4.
    int src = 4 * (imm & 3), dst = 4 * ((imm >> 2) & 1);
    // Each step moves the window in d by one byte against the same block of s. The last byte read
    // is at most 4 + 7 + 3 = 14, inside the register.
    for (int i = 0; i < 8; i++) {
        int sum = 0;
        for (int j = 0; j < 4; j++) {
            int diff = a.b[dst + i + j] - b.b[src + j];
            sum += diff < 0 ? -diff : diff;
        }
        // Four differences of at most 255 add up to 1020, so the cast loses nothing.
        r.w[i] = (uint16_t)sum;
    }
    *d = r;
}
