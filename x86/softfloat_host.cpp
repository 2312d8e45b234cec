// Host floating-point layer on the host x87 unit: conversions, rounding,
// compares, NaN tests, square root and remainder. Each operation is a short
// asm leaf so that the compiler cannot move it across a rounding-mode change.
#include "x86/softfloat_host.h"
#include <cmath>
#include <cstring>

thread_local int32_t host_round_held = FP_ROUND_NEAREST;
void host_round_unknown() { host_round_held = -1; }

static inline void read_units(uint16_t *cw, uint32_t *mx)
{
    __asm__ __volatile__("fnstcw %0" : "=m"(*cw) : : "memory");
    __asm__ __volatile__("stmxcsr %0" : "=m"(*mx) : : "memory");
}
// Both units' rounding fields set to x87_rc and sse_rc (the x87 encoding).
static inline void set_units(uint16_t cw, uint32_t mx, uint32_t x87_rc, uint32_t sse_rc)
{
    cw = (uint16_t)((cw & ~0xc00) | x87_rc);
    mx = (mx & ~0x6000u) | sse_rc << 3;
    __asm__ __volatile__("fldcw %0" : : "m"(cw) : "memory");
    __asm__ __volatile__("ldmxcsr %0" : : "m"(mx) : "memory");
}

HostRound host_round_switch(int32_t rc)
{
    uint16_t cw;
    uint32_t mx;
    read_units(&cw, &mx);
    int32_t held = host_round_held;
    if (held < 0 && (cw & 0xc00) == (mx & 0x6000) >> 3)
        held = cw & 0xc00;   // what the units held, now known
    HostRound saved{ 0x100u | (cw & 0xc00u) >> 10 | (mx & 0x6000u) >> 11 | uint32_t(held < 0 ? 0 : (held >> 10) + 1) << 4 };
    set_units(cw, mx, uint32_t(rc), uint32_t(rc));
    host_round_held = rc;
    return saved;
}

void host_round_restore(HostRound saved)
{
    uint16_t cw;
    uint32_t mx;
    read_units(&cw, &mx);
    set_units(cw, mx, (saved.v & 3) << 10, ((saved.v >> 2) & 3) << 10);
    uint32_t held = (saved.v >> 4) & 15;
    host_round_held = held ? int32_t(held - 1) << 10 : -1;
}

void set_rounding_mode(int32_t mode, FloatStatus *status) { status->rounding_mode = mode; }
void set_x87_precision(int32_t precision, FloatStatus *status) { status->x87_precision = precision; }

int32_t host_rounding_mode(void)
{
    uint16_t cw;
    __asm__ __volatile__("fnstcw %0" : "=m"(cw));
    return cw & 0xc00;
}

uint32_t host_mxcsr(void)
{
    uint32_t mx;
    __asm__ __volatile__("stmxcsr %0" : "=m"(mx));
    return mx;
}

// ---- host x87 primitives ---------------------------------------------------------------

static inline floatx80 load_f32(float32 a)
{
    floatx80 r;
    __asm__ __volatile__("flds %1" : "=t"(r) : "m"(a));
    return r;
}
static inline floatx80 load_f64(float64 a) { return host_load_f64(a); }
static inline float32 store_f32(floatx80 v) { return f80_to_f32(v, nullptr); }
static inline float64 store_f64(floatx80 v) { return f80_to_f64(v, nullptr); }
static inline int32_t store_i32(floatx80 v) { return f80_to_i32(v, nullptr); }
static inline int64_t store_i64(floatx80 v) { return f80_to_i64(v, nullptr); }
static inline int32_t store_i32_trunc(floatx80 v) { return f80_to_i32_trunc(v, nullptr); }
static inline int64_t store_i64_trunc(floatx80 v) { return f80_to_i64_trunc(v, nullptr); }
static inline floatx80 load_i64(int64_t a)
{
    floatx80 r;
    __asm__ __volatile__("fildll %1" : "=t"(r) : "m"(a));
    return r;
}

static const floatx80 two_pow_63 = 9223372036854775808.0L;
static const floatx80 two_pow_64 = 18446744073709551616.0L;

// ---- integer to floating point ----------------------------------------------------------

float32 i32_to_f32(int32_t a, FloatStatus *) { return store_f32(load_i64(a)); }
float64 i32_to_f64(int32_t a, FloatStatus *) { return store_f64(load_i64(a)); }
floatx80 i32_to_f80(int32_t a, FloatStatus *) { return load_i64(a); }
float32 u32_to_f32(uint32_t a, FloatStatus *) { return store_f32(load_i64((int64_t)a)); }
float64 u32_to_f64(uint32_t a, FloatStatus *) { return store_f64(load_i64((int64_t)a)); }
float32 i64_to_f32(int64_t a, FloatStatus *) { return store_f32(load_i64(a)); }
float64 i64_to_f64(int64_t a, FloatStatus *) { return store_f64(load_i64(a)); }
floatx80 i64_to_f80(int64_t a, FloatStatus *) { return load_i64(a); }

// 2^64 is added to a negative image in extended precision, which is exact.
static inline floatx80 load_u64(uint64_t a)
{
    floatx80 x = load_i64((int64_t)a);
    if ((int64_t)a < 0)
        x += two_pow_64;
    return x;
}
float32 u64_to_f32(uint64_t a, FloatStatus *) { return store_f32(load_u64(a)); }
float64 u64_to_f64(uint64_t a, FloatStatus *) { return store_f64(load_u64(a)); }

// ---- floating point to integer ----------------------------------------------------------

// Unsigned 32-bit: through the signed 64-bit conversion; negative (including the
// indefinite) gives 0, above 0xffffffff saturates.
static inline uint32_t clamp_u32(int64_t v)
{
    if (v < 0)
        return 0;
    if (v > 0xffffffffll)
        return 0xffffffffu;
    return (uint32_t)v;
}
// Unsigned 64-bit: x - 2^63 converted signed, then 2^63 added back modulo 2^64,
// so NaNs, negatives and values of 2^64 and more give 0.
static inline uint64_t to_u64(floatx80 x, bool trunc)
{
    floatx80 shifted = x - two_pow_63;
    int64_t v = trunc ? store_i64_trunc(shifted) : store_i64(shifted);
    return (uint64_t)v + 0x8000000000000000ull;
}

// Toward zero from the bit image, in integer arithmetic: no control-word
// switch. mant has its hidden bit at `point`; any value out of range (NaNs
// and infinities, given exponent TRUNC_NAN_INF) gives the integer
// indefinite, as the host does.
enum { TRUNC_NAN_INF = 64 };
static inline int64_t trunc_bits(uint64_t mant, int exp, int point, bool neg, int bits)
{
    if (exp < 0)
        return 0;
    if (exp >= bits - 1)
        return bits == 64 ? INT64_MIN : INT32_MIN;
    uint64_t v = exp >= point ? mant << (exp - point) : mant >> (point - exp);
    return neg ? -int64_t(v) : int64_t(v);
}
static inline int64_t f32_trunc(float32 a, int bits)
{
    int e = int((a >> 23) & 0xff);
    return trunc_bits((a & 0x7fffff) | 0x800000, e == 0xff ? TRUNC_NAN_INF : e - 127, 23, a >> 31, bits);
}
static inline int64_t f64_trunc(float64 a, int bits)
{
    int e = int((a >> 52) & 0x7ff);
    return trunc_bits((a & 0xfffffffffffffull) | 1ull << 52, e == 0x7ff ? TRUNC_NAN_INF : e - 1023, 52, a >> 63, bits);
}

int32_t f32_to_i32(float32 a, FloatStatus *) { return store_i32(load_f32(a)); }
int32_t f32_to_i32_trunc(float32 a, FloatStatus *) { return int32_t(f32_trunc(a, 32)); }
int64_t f32_to_i64(float32 a, FloatStatus *) { return store_i64(load_f32(a)); }
int64_t f32_to_i64_trunc(float32 a, FloatStatus *) { return f32_trunc(a, 64); }
uint32_t f32_to_u32(float32 a, FloatStatus *) { return clamp_u32(store_i64(load_f32(a))); }
uint32_t f32_to_u32_trunc(float32 a, FloatStatus *) { return clamp_u32(store_i64_trunc(load_f32(a))); }
int32_t f64_to_i32(float64 a, FloatStatus *) { return store_i32(load_f64(a)); }
int32_t f64_to_i32_trunc(float64 a, FloatStatus *) { return int32_t(f64_trunc(a, 32)); }
int64_t f64_to_i64(float64 a, FloatStatus *) { return store_i64(load_f64(a)); }
int64_t f64_to_i64_trunc(float64 a, FloatStatus *) { return f64_trunc(a, 64); }
uint32_t f64_to_u32(float64 a, FloatStatus *) { return clamp_u32(store_i64(load_f64(a))); }
uint32_t f64_to_u32_trunc(float64 a, FloatStatus *) { return clamp_u32(store_i64_trunc(load_f64(a))); }
uint64_t f64_to_u64(float64 a, FloatStatus *) { return to_u64(load_f64(a), false); }
uint64_t f64_to_u64_trunc(float64 a, FloatStatus *) { return to_u64(load_f64(a), true); }

// ---- between formats ---------------------------------------------------------------------

float64 f32_to_f64(float32 a, FloatStatus *) { return store_f64(load_f32(a)); }
floatx80 f32_to_f80(float32 a, FloatStatus *) { return load_f32(a); }
float32 f64_to_f32(float64 a, FloatStatus *) { return store_f32(load_f64(a)); }

// ---- per-format operations ------------------------------------------------------------------

static inline floatx80 round_int(floatx80 x)
{
    floatx80 r;
    __asm__ __volatile__("frndint" : "=t"(r) : "0"(x));
    return r;
}
floatx80 f32_round_int(float32 a, FloatStatus *) { return round_int(load_f32(a)); }
floatx80 f64_round_int(float64 a, FloatStatus *) { return round_int(load_f64(a)); }
floatx80 f80_round_int(floatx80 a, FloatStatus *) { return round_int(a); }

static inline int32_t compare(floatx80 a, floatx80 b) { return f80_compare(a, b, nullptr); }
int32_t f32_compare(float32 a, float32 b, FloatStatus *) { return compare(load_f32(a), load_f32(b)); }
int32_t f32_ucompare(float32 a, float32 b, FloatStatus *) { return compare(load_f32(a), load_f32(b)); }
int32_t f64_compare(float64 a, float64 b, FloatStatus *) { return compare(load_f64(a), load_f64(b)); }
int32_t f64_ucompare(float64 a, float64 b, FloatStatus *) { return compare(load_f64(a), load_f64(b)); }

int32_t f32_is_snan(float32 a, FloatStatus *)
{
    return (a & 0x7fc00000u) == 0x7f800000u && (a & 0x003fffffu) != 0;
}
int32_t f64_is_snan(float64 a, FloatStatus *)
{
    return (a & 0x7ff8000000000000ull) == 0x7ff0000000000000ull && (a & 0x0007ffffffffffffull) != 0;
}
int32_t f80_is_snan(floatx80 a, FloatStatus *)
{
    uint64_t m = f80_significand(a);
    return (f80_sign_exp(a) & 0x7fff) == 0x7fff && !(m & (1ull << 62)) && (m & 0x3fffffffffffffffull) != 0;
}
int32_t f32_is_nan(float32 a, FloatStatus *) { return (a & 0x7fffffffu) > 0x7f800000u; }
int32_t f64_is_nan(float64 a, FloatStatus *) { return (a & 0x7fffffffffffffffull) > 0x7ff0000000000000ull; }
int32_t f80_is_nan(floatx80 a, FloatStatus *)
{
    return (f80_sign_exp(a) & 0x7fff) == 0x7fff && (f80_significand(a) & 0x7fffffffffffffffull) != 0;
}

static inline floatx80 host_sqrt(floatx80 x)
{
    floatx80 r;
    __asm__ __volatile__("fsqrt" : "=t"(r) : "0"(x));
    return r;
}
// A NaN result (negative or NaN operand) is replaced by the library's root in
// the operand's own format: the default NaN, or the quieted NaN.
floatx80 f32_sqrt(float32 a, FloatStatus *)
{
    floatx80 r = host_sqrt(load_f32(a));
    if (r != r)
        return std::sqrt(f32_value(a));
    return r;
}
floatx80 f64_sqrt(float64 a, FloatStatus *)
{
    floatx80 r = host_sqrt(load_f64(a));
    if (r != r)
        return std::sqrt(f64_value(a));
    return r;
}
floatx80 f80_sqrt(floatx80 a, FloatStatus *)
{
    floatx80 r = host_sqrt(a);
    if (r != r)
        return sqrtl(a);
    return r;
}

// IEEE remainder: the partial remainder to nearest, repeated while incomplete.
static inline floatx80 host_rem(floatx80 a, floatx80 b)
{
    floatx80 r;
    __asm__ __volatile__("1:\n\tfprem1\n\tfnstsw %%ax\n\ttestw $0x400, %%ax\n\tjnz 1b"
                         : "=t"(r) : "0"(a), "u"(b) : "ax", "cc");
    return r;
}
floatx80 f32_rem(float32 a, float32 b, FloatStatus *)
{
    floatx80 r = host_rem(load_f32(a), load_f32(b));
    if (r != r)
        return std::remainder(f32_value(a), f32_value(b));
    return r;
}
floatx80 f64_rem(float64 a, float64 b, FloatStatus *)
{
    floatx80 r = host_rem(load_f64(a), load_f64(b));
    if (r != r)
        return std::remainder(f64_value(a), f64_value(b));
    return r;
}
floatx80 f80_rem(floatx80 a, floatx80 b, FloatStatus *)
{
    floatx80 r = host_rem(a, b);
    if (r != r)
        return remainderl(a, b);
    return r;
}

floatx80 f64_trunc(float64 a, FloatStatus *) { return std::trunc(f64_value(a)); }

// ---- 80-bit values as bytes -----------------------------------------------------------------

void split_fp80(uint64_t *significand, uint16_t *sign_exp, floatx80 value)
{
    memcpy(significand, &value, 8);
    memcpy(sign_exp, (const char *)&value + 8, 2);
}

floatx80 build_fp80(uint64_t significand, uint16_t sign_exp)
{
    floatx80 v = 0;
    memcpy(&v, &significand, 8);
    memcpy((char *)&v + 8, &sign_exp, 2);
    return v;
}
