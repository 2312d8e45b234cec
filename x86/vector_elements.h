// Element views of MMX and XMM register images for the SIMD helpers: reads and
// writes of little-endian elements by index, and the element-wise loop that
// works on copies so that d and s may be the same register.
#pragma once
#include <cstdint>
#include <cstring>
#include "x86/vector_helpers.h"

template <typename E, typename R> static inline E elem(const R &r, int i)
{
    E e;
    memcpy(&e, (const uint8_t *)&r + i * sizeof(E), sizeof(E));
    return e;
}

template <typename E, typename R> static inline void set_elem(R &r, int i, E e)
{
    memcpy((uint8_t *)&r + i * sizeof(E), &e, sizeof(E));
}

template <typename E, typename R> constexpr int elem_count() { return (int)(sizeof(R) / sizeof(E)); }

// d[i] = op(d[i], s[i]) for every element of type E.
template <typename E, typename R, typename Op> static inline void elementwise(R *d, const R *s, Op op)
{
    R a = *d, b = *s, r;
    for (int i = 0; i < elem_count<E, R>(); i++)
        set_elem<E>(r, i, (E)op(elem<E>(a, i), elem<E>(b, i)));
    *d = r;
}

template <typename T> static inline T saturate(int64_t v, int64_t lo, int64_t hi)
{
    return (T)(v < lo ? lo : v > hi ? hi : v);
}
static inline int8_t sat_s8(int64_t v) { return saturate<int8_t>(v, -128, 127); }
static inline uint8_t sat_u8(int64_t v) { return saturate<uint8_t>(v, 0, 255); }
static inline int16_t sat_s16(int64_t v) { return saturate<int16_t>(v, -32768, 32767); }
static inline uint16_t sat_u16(int64_t v) { return saturate<uint16_t>(v, 0, 65535); }

// Defines name_mmx and name_xmm from one element-wise body over (a, b).
#define SIMD_ELEMENTWISE(name, E, expr)                                                          \
    void name##_mmx(MmxReg *d, MmxReg *s) { elementwise<E>(d, s, [](E a, E b) { return expr; }); } \
    void name##_xmm(XmmReg *d, XmmReg *s) { elementwise<E>(d, s, [](E a, E b) { return expr; }); }

// Defines name_mmx and name_xmm from a template body<R>(d, s).
#define SIMD_PAIR_FROM(name, body)                                  \
    void name##_mmx(MmxReg *d, MmxReg *s) { body<MmxReg>(d, s); } \
    void name##_xmm(XmmReg *d, XmmReg *s) { body<XmmReg>(d, s); }
