// MMX and SSE2 integer helpers: MMX state, moves, shifts, wrapping and
// saturating arithmetic, compares, multiplies, averages, sums of absolute
// differences, shuffles, packs, unpacks and the masked byte store.
#include "engine/exec.h"
#include "engine/softmmu.h"
#include "x86/guest_access.h"
#include "x86/vector_elements.h"

// ---- MMX state and moves ----------------------------------------------------------------

void enter_mmx(void)
{
    GuestCpuState *cpu = executing_cpu;
    cpu->fpu_top = 0;
    for (auto &tag : cpu->fpu_tags)
        tag = 0;
}

void emms(void)
{
    for (auto &tag : executing_cpu->fpu_tags)
        tag = 1;
}

void movq(MmxReg *d, MmxReg *s) { d->q = s->q; }
void movl_mm_T0_mmx(MmxReg *d, uint32_t value) { d->q = value; }
void movl_mm_T0_xmm(XmmReg *d, uint32_t value)
{
    d->q[0] = value;
    d->q[1] = 0;
}
#if VEXA_TARGET_BITS == 64
void movq_mm_T0_xmm(XmmReg *d, uint64_t value)
{
    d->q[0] = value;
    d->q[1] = 0;
}
void movq_mm_T0_mmx(MmxReg *d, uint64_t value) { d->q = value; }
#endif

template <typename R> static uint32_t byte_mask(const R *s)
{
    uint32_t m = 0;
    for (int i = 0; i < (int)sizeof(R); i++)
        m |= (uint32_t)(elem<uint8_t>(*s, i) >> 7) << i;
    return m;
}
uint32_t pmovmskb_mmx(MmxReg *s) { return byte_mask(s); }
uint32_t pmovmskb_xmm(XmmReg *s) { return byte_mask(s); }

// One guest byte store per selected byte, in ascending order; unselected bytes
// make no access at all.
template <typename R> static void masked_store(const R *d, const R *s, target_ulong addr)
{
    GuestCpuState *cpu = executing_cpu;
    int mode = cpu_mmu_mode(cpu);
    for (int i = 0; i < (int)sizeof(R); i++) {
        if (!(elem<uint8_t>(*s, i) & 0x80))
            continue;
        target_ulong a = addr + (target_ulong)i;
        uint8_t v = elem<uint8_t>(*d, i);
        if (void *p = guest_write_address(cpu, a, 1, mode))
            *(uint8_t *)p = v;
        else
            slow_store_u8_entry(a, v, mode);
    }
}
void maskmov_mmx(MmxReg *d, MmxReg *s, target_ulong addr) { masked_store(d, s, addr); }
void maskmov_xmm(XmmReg *d, XmmReg *s, target_ulong addr) { masked_store(d, s, addr); }

// ---- shifts --------------------------------------------------------------------------------

template <typename R> static inline uint64_t shift_count(const R *s) { return elem<uint64_t>(*s, 0); }

template <typename E, typename R> static void shift_left(R *d, const R *s)
{
    uint64_t c = shift_count(s);
    R r = *d;
    for (int i = 0; i < elem_count<E, R>(); i++)
        set_elem<E>(r, i, c >= sizeof(E) * 8 ? (E)0 : (E)(elem<E>(r, i) << c));
    *d = r;
}
template <typename E, typename R> static void shift_right_logical(R *d, const R *s)
{
    uint64_t c = shift_count(s);
    R r = *d;
    for (int i = 0; i < elem_count<E, R>(); i++)
        set_elem<E>(r, i, c >= sizeof(E) * 8 ? (E)0 : (E)(elem<E>(r, i) >> c));
    *d = r;
}
template <typename E, typename R> static void shift_right_arith(R *d, const R *s)
{
    uint64_t c = shift_count(s);
    int n = c > sizeof(E) * 8 - 1 ? (int)sizeof(E) * 8 - 1 : (int)c;
    R r = *d;
    for (int i = 0; i < elem_count<E, R>(); i++)
        set_elem<E>(r, i, (E)(elem<E>(r, i) >> n));
    *d = r;
}
#define SHIFT_PAIR(name, fn, E)                                            \
    void name##_mmx(MmxReg *d, MmxReg *s) { fn<E, MmxReg>(d, s); }       \
    void name##_xmm(XmmReg *d, XmmReg *s) { fn<E, XmmReg>(d, s); }
SHIFT_PAIR(psrlw, shift_right_logical, uint16_t)
SHIFT_PAIR(psraw, shift_right_arith, int16_t)
SHIFT_PAIR(psllw, shift_left, uint16_t)
SHIFT_PAIR(psrld, shift_right_logical, uint32_t)
SHIFT_PAIR(psrad, shift_right_arith, int32_t)
SHIFT_PAIR(pslld, shift_left, uint32_t)
SHIFT_PAIR(psrlq, shift_right_logical, uint64_t)
SHIFT_PAIR(psllq, shift_left, uint64_t)

// Whole-register byte shifts: the count is the immediate, 16 and more clear.
void psrldq_xmm(XmmReg *d, XmmReg *s)
{
    uint32_t c = s->l[0] > 16 ? 16 : s->l[0];
    XmmReg r = {};
    for (uint32_t i = 0; i + c < 16; i++)
        r.b[i] = d->b[i + c];
    *d = r;
}
void pslldq_xmm(XmmReg *d, XmmReg *s)
{
    uint32_t c = s->l[0] > 16 ? 16 : s->l[0];
    XmmReg r = {};
    for (uint32_t i = c; i < 16; i++)
        r.b[i] = d->b[i - c];
    *d = r;
}

// ---- element-wise arithmetic ------------------------------------------------------------------

SIMD_ELEMENTWISE(paddb, uint8_t, a + b)
SIMD_ELEMENTWISE(paddw, uint16_t, a + b)
SIMD_ELEMENTWISE(paddl, uint32_t, a + b)
SIMD_ELEMENTWISE(paddq, uint64_t, a + b)
SIMD_ELEMENTWISE(psubb, uint8_t, a - b)
SIMD_ELEMENTWISE(psubw, uint16_t, a - b)
SIMD_ELEMENTWISE(psubl, uint32_t, a - b)
SIMD_ELEMENTWISE(psubq, uint64_t, a - b)
SIMD_ELEMENTWISE(paddusb, uint8_t, sat_u8((int64_t)a + b))
SIMD_ELEMENTWISE(paddusw, uint16_t, sat_u16((int64_t)a + b))
SIMD_ELEMENTWISE(psubusb, uint8_t, sat_u8((int64_t)a - b))
SIMD_ELEMENTWISE(psubusw, uint16_t, sat_u16((int64_t)a - b))
SIMD_ELEMENTWISE(paddsb, int8_t, sat_s8((int64_t)a + b))
SIMD_ELEMENTWISE(paddsw, int16_t, sat_s16((int64_t)a + b))
SIMD_ELEMENTWISE(psubsb, int8_t, sat_s8((int64_t)a - b))
SIMD_ELEMENTWISE(psubsw, int16_t, sat_s16((int64_t)a - b))
SIMD_ELEMENTWISE(pminub, uint8_t, a < b ? a : b)
SIMD_ELEMENTWISE(pmaxub, uint8_t, a > b ? a : b)
SIMD_ELEMENTWISE(pminsw, int16_t, a < b ? a : b)
SIMD_ELEMENTWISE(pmaxsw, int16_t, a > b ? a : b)
SIMD_ELEMENTWISE(pand, uint64_t, a & b)
SIMD_ELEMENTWISE(pandn, uint64_t, ~a & b)
SIMD_ELEMENTWISE(por, uint64_t, a | b)
SIMD_ELEMENTWISE(pxor, uint64_t, a ^ b)
SIMD_ELEMENTWISE(pcmpgtb, int8_t, a > b ? -1 : 0)
SIMD_ELEMENTWISE(pcmpgtw, int16_t, a > b ? -1 : 0)
SIMD_ELEMENTWISE(pcmpgtl, int32_t, a > b ? -1 : 0)
SIMD_ELEMENTWISE(pcmpeqb, uint8_t, a == b ? 0xff : 0)
SIMD_ELEMENTWISE(pcmpeqw, uint16_t, a == b ? 0xffff : 0)
SIMD_ELEMENTWISE(pcmpeql, uint32_t, a == b ? 0xffffffffu : 0)
SIMD_ELEMENTWISE(pmullw, uint16_t, (uint32_t)a * b)
SIMD_ELEMENTWISE(pmulhw, int16_t, ((int32_t)a * b) >> 16)
SIMD_ELEMENTWISE(pmulhuw, uint16_t, ((uint32_t)a * b) >> 16)
SIMD_ELEMENTWISE(pavgb, uint8_t, ((uint32_t)a + b + 1) >> 1)
SIMD_ELEMENTWISE(pavgw, uint16_t, ((uint32_t)a + b + 1) >> 1)

void pmulhrw_mmx(MmxReg *d, MmxReg *s)
{
    elementwise<int16_t>(d, s, [](int16_t a, int16_t b) { return ((int32_t)a * b + 0x8000) >> 16; });
}

// ---- multiplies that change width, sums of differences -------------------------------------------

template <typename R> static void mul_unsigned_dq(R *d, const R *s)
{
    R a = *d, b = *s, r;
    for (int i = 0; i < elem_count<uint64_t, R>(); i++)
        set_elem<uint64_t>(r, i, (uint64_t)elem<uint32_t>(a, 2 * i) * elem<uint32_t>(b, 2 * i));
    *d = r;
}
SIMD_PAIR_FROM(pmuludq, mul_unsigned_dq)

template <typename R> static void mul_add_words(R *d, const R *s)
{
    R a = *d, b = *s, r;
    for (int i = 0; i < elem_count<uint32_t, R>(); i++) {
        uint32_t p0 = (uint32_t)((int32_t)elem<int16_t>(a, 2 * i) * elem<int16_t>(b, 2 * i));
        uint32_t p1 = (uint32_t)((int32_t)elem<int16_t>(a, 2 * i + 1) * elem<int16_t>(b, 2 * i + 1));
        set_elem<uint32_t>(r, i, p0 + p1);
    }
    *d = r;
}
SIMD_PAIR_FROM(pmaddwd, mul_add_words)

template <typename R> static void sum_abs_diff(R *d, const R *s)
{
    R a = *d, b = *s, r;
    for (int g = 0; g < elem_count<uint64_t, R>(); g++) {
        uint32_t sum = 0;
        for (int j = 0; j < 8; j++) {
            int diff = elem<uint8_t>(a, 8 * g + j) - elem<uint8_t>(b, 8 * g + j);
            sum += diff < 0 ? -diff : diff;
        }
        set_elem<uint64_t>(r, g, sum);
    }
    *d = r;
}
SIMD_PAIR_FROM(psadbw, sum_abs_diff)

// ---- shuffles ---------------------------------------------------------------------------------------

void pshufw_mmx(MmxReg *d, MmxReg *s, uint32_t order)
{
    MmxReg b = *s;
    for (int i = 0; i < 4; i++)
        d->w[i] = b.w[(order >> (2 * i)) & 3];
}
void pshufd_xmm(XmmReg *d, XmmReg *s, uint32_t order)
{
    XmmReg b = *s;
    for (int i = 0; i < 4; i++)
        d->l[i] = b.l[(order >> (2 * i)) & 3];
}
void pshuflw_xmm(XmmReg *d, XmmReg *s, uint32_t order)
{
    XmmReg b = *s;
    for (int i = 0; i < 4; i++)
        d->w[i] = b.w[(order >> (2 * i)) & 3];
    d->q[1] = b.q[1];
}
void pshufhw_xmm(XmmReg *d, XmmReg *s, uint32_t order)
{
    XmmReg b = *s;
    d->q[0] = b.q[0];
    for (int i = 0; i < 4; i++)
        d->w[4 + i] = b.w[4 + ((order >> (2 * i)) & 3)];
}

// ---- packs and unpacks --------------------------------------------------------------------------------

// Low half of the result from d, high half from s.
template <typename In, typename Out, Out (*sat)(int64_t), typename R> static void pack(R *d, const R *s)
{
    R a = *d, b = *s, r;
    const int n = elem_count<In, R>();
    for (int i = 0; i < n; i++) {
        set_elem<Out>(r, i, sat(elem<In>(a, i)));
        set_elem<Out>(r, n + i, sat(elem<In>(b, i)));
    }
    *d = r;
}
void packsswb_mmx(MmxReg *d, MmxReg *s) { pack<int16_t, int8_t, sat_s8>(d, s); }
void packsswb_xmm(XmmReg *d, XmmReg *s) { pack<int16_t, int8_t, sat_s8>(d, s); }
void packuswb_mmx(MmxReg *d, MmxReg *s) { pack<int16_t, uint8_t, sat_u8>(d, s); }
void packuswb_xmm(XmmReg *d, XmmReg *s) { pack<int16_t, uint8_t, sat_u8>(d, s); }
void packssdw_mmx(MmxReg *d, MmxReg *s) { pack<int32_t, int16_t, sat_s16>(d, s); }
void packssdw_xmm(XmmReg *d, XmmReg *s) { pack<int32_t, int16_t, sat_s16>(d, s); }

// Interleave the low (high = 0) or high (high = 1) halves: d0 s0 d1 s1 ...
template <typename E, int high, typename R> static void unpack(R *d, const R *s)
{
    R a = *d, b = *s, r;
    const int half = elem_count<E, R>() / 2;
    for (int i = 0; i < half; i++) {
        set_elem<E>(r, 2 * i, elem<E>(a, high * half + i));
        set_elem<E>(r, 2 * i + 1, elem<E>(b, high * half + i));
    }
    *d = r;
}
#define UNPACK_PAIR(name, E, high)                                           \
    void name##_mmx(MmxReg *d, MmxReg *s) { unpack<E, high, MmxReg>(d, s); } \
    void name##_xmm(XmmReg *d, XmmReg *s) { unpack<E, high, XmmReg>(d, s); }
UNPACK_PAIR(punpcklbw, uint8_t, 0)
UNPACK_PAIR(punpcklwd, uint16_t, 0)
UNPACK_PAIR(punpckldq, uint32_t, 0)
UNPACK_PAIR(punpckhbw, uint8_t, 1)
UNPACK_PAIR(punpckhwd, uint16_t, 1)
UNPACK_PAIR(punpckhdq, uint32_t, 1)
void punpcklqdq_xmm(XmmReg *d, XmmReg *s) { unpack<uint64_t, 0, XmmReg>(d, s); }
void punpckhqdq_xmm(XmmReg *d, XmmReg *s) { unpack<uint64_t, 1, XmmReg>(d, s); }
