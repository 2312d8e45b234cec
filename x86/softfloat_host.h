// Host floating-point layer: guest singles, doubles and 80-bit extended values
// on the host's x87 unit (long double is the 80-bit type in this process) and
// its SSE unit. Built once; no guest word here.
//
// Singles and doubles travel as their bit images (float32, float64) so that no
// value passes through an x87 register on its way in or out (a float return
// value would). Extended values are host long doubles.
//
// Invariants:
//  1. Between two helpers the host runs with the C runtime's control state:
//     x87 control word 0x037f (all exceptions masked, 64-bit significand,
//     to nearest) and MXCSR rounding to nearest. A helper that needs another
//     mode brackets its work with host_round_begin/host_round_end.
//  2. No host exception flag is ever read: invalid operations give the default
//     NaN, overflows infinities, out-of-range integer conversions the integer
//     indefinite.
//  3. The operations below round in the host mode in force at the call (the
//     _trunc conversions toward zero); only host_round_begin/end change it.
#pragma once
#include <cstdint>
#include <emmintrin.h>

typedef uint32_t float32;      // IEEE binary32 bit image
typedef uint64_t float64;      // IEEE binary64 bit image
typedef long double floatx80;  // host 80-bit extended

// Rounding-control encodings (bits 10-11 of the x87 control word).
enum : int32_t {
    FP_ROUND_NEAREST = 0x000,
    FP_ROUND_DOWN = 0x400,
    FP_ROUND_UP = 0x800,
    FP_ROUND_ZERO = 0xc00,
};

// Rounding mode and precision a floating-point unit last asked for.
struct FloatStatus {
    int32_t rounding_mode;   // FP_ROUND_*: 0, 0x400, 0x800, 0xc00
    int32_t x87_precision;   // 32, 64 or 80 after FLDCW; 0 before
};

inline constexpr float32 F32_DEFAULT_NAN = 0xffc00000u;
inline constexpr float64 F64_DEFAULT_NAN = 0xfff8000000000000ull;
inline constexpr uint64_t F80_DEFAULT_NAN_SIGNIFICAND = 0xc000000000000000ull;
inline constexpr uint16_t F80_DEFAULT_NAN_SIGN_EXP = 0xffff;

// Records the requested mode (host mode untouched: invariant 1).
void set_rounding_mode(int32_t mode, FloatStatus *status);
void set_x87_precision(int32_t precision, FloatStatus *status);

// ---- host rounding for one helper ------------------------------------------------

// What host_round_end puts back: 0 for nothing, else 0x100 | the x87 and SSE
// rounding fields as they were (bits 0-1, 2-3) | host_round_held as it was
// plus one (bits 4-7). One word: no copies of a structure on the fast path.
struct HostRound {
    uint32_t v;
};

// The rounding control both host units hold on this thread, as the bracket
// below left them (to nearest at the start, invariant 1); -1 when code outside
// it may have changed them (host_round_unknown): the units are read again.
extern thread_local int32_t host_round_held;
void host_round_unknown();

// Reads both units, sets them to rc and returns what to put back.
HostRound host_round_switch(int32_t rc);
void host_round_restore(HostRound saved);

// Sets the host x87 and SSE rounding control to mode (FP_ROUND_*) until
// host_round_end; both are left alone, and not even read, when they already
// hold it.
static inline HostRound host_round_begin(int32_t mode)
{
    int32_t rc = mode & 0xc00;
    if (__builtin_expect(host_round_held == rc, 1))
        return HostRound{ 0 };
    return host_round_switch(rc);
}

static inline void host_round_end(HostRound saved)
{
    if (__builtin_expect(saved.v != 0, 0))
        host_round_restore(saved);
}

// The host rounding control now in force (x87 field), for checks.
int32_t host_rounding_mode(void);
// The whole host MXCSR, for checks.
uint32_t host_mxcsr(void);

// ---- integer to floating point (host mode; extended targets are exact) -----------
float32 i32_to_f32(int32_t a, FloatStatus *s);
float64 i32_to_f64(int32_t a, FloatStatus *s);
floatx80 i32_to_f80(int32_t a, FloatStatus *s);
float32 u32_to_f32(uint32_t a, FloatStatus *s);
float64 u32_to_f64(uint32_t a, FloatStatus *s);
float32 i64_to_f32(int64_t a, FloatStatus *s);
float64 i64_to_f64(int64_t a, FloatStatus *s);
floatx80 i64_to_f80(int64_t a, FloatStatus *s);
float32 u64_to_f32(uint64_t a, FloatStatus *s);
float64 u64_to_f64(uint64_t a, FloatStatus *s);

// ---- floating point to integer -----------------------------------------------------
// NaNs, infinities and out-of-range results give the integer indefinite
// (0x80000000, 0x8000000000000000); unsigned targets as noted in the .cpp.
int32_t f32_to_i32(float32 a, FloatStatus *s);
int32_t f32_to_i32_trunc(float32 a, FloatStatus *s);
int64_t f32_to_i64(float32 a, FloatStatus *s);
int64_t f32_to_i64_trunc(float32 a, FloatStatus *s);
uint32_t f32_to_u32(float32 a, FloatStatus *s);
uint32_t f32_to_u32_trunc(float32 a, FloatStatus *s);
int32_t f64_to_i32(float64 a, FloatStatus *s);
int32_t f64_to_i32_trunc(float64 a, FloatStatus *s);
int64_t f64_to_i64(float64 a, FloatStatus *s);
int64_t f64_to_i64_trunc(float64 a, FloatStatus *s);
uint32_t f64_to_u32(float64 a, FloatStatus *s);
uint32_t f64_to_u32_trunc(float64 a, FloatStatus *s);
uint64_t f64_to_u64(float64 a, FloatStatus *s);
uint64_t f64_to_u64_trunc(float64 a, FloatStatus *s);

// ---- between formats (widenings exact, a signalling NaN comes out quiet) ---------
float64 f32_to_f64(float32 a, FloatStatus *s);
floatx80 f32_to_f80(float32 a, FloatStatus *s);

// A binary64 image into the host x87 unit. Its two halves were mostly just
// stored apart (helper arguments, guest words): one 8-byte load of them
// would wait until both stores have retired, so they are joined in an SSE
// register and stored once, a store the load is then forwarded from.
static inline floatx80 host_load_f64(float64 a)
{
    __m128i v = _mm_unpacklo_epi32(_mm_cvtsi32_si128((int)(uint32_t)a), _mm_cvtsi32_si128((int)(uint32_t)(a >> 32)));
    double d;
    _mm_storel_pd(&d, _mm_castsi128_pd(v));
    floatx80 r;
    __asm__ __volatile__("fldl %1" : "=t"(r) : "m"(d));
    return r;
}
// Extended to integer and to single, in line for the same reason as below;
// the _trunc forms switch the control word for their one store.
static inline int32_t f80_to_i32(floatx80 a, FloatStatus *)
{
    int32_t r;
    __asm__ __volatile__("fistpl %0" : "=m"(r) : "t"(a) : "st");
    return r;
}
static inline int64_t f80_to_i64(floatx80 a, FloatStatus *)
{
    int64_t r;
    __asm__ __volatile__("fistpll %0" : "=m"(r) : "t"(a) : "st");
    return r;
}
static inline uint16_t host_trunc_control_word(uint16_t *saved)
{
    __asm__ __volatile__("fnstcw %0" : "=m"(*saved));
    return (uint16_t)((*saved & 0xff) | 0x0c00);
}
static inline int32_t f80_to_i32_trunc(floatx80 a, FloatStatus *)
{
    uint16_t cw, tcw = host_trunc_control_word(&cw);
    int32_t r;
    __asm__ __volatile__("fldcw %2\n\tfistpl %0\n\tfldcw %3" : "=m"(r) : "t"(a), "m"(tcw), "m"(cw) : "st");
    return r;
}
static inline int64_t f80_to_i64_trunc(floatx80 a, FloatStatus *)
{
    uint16_t cw, tcw = host_trunc_control_word(&cw);
    int64_t r;
    __asm__ __volatile__("fldcw %2\n\tfistpll %0\n\tfldcw %3" : "=m"(r) : "t"(a), "m"(tcw), "m"(cw) : "st");
    return r;
}
static inline float32 f80_to_f32(floatx80 a, FloatStatus *)
{
    float32 r;
    __asm__ __volatile__("fstps %0" : "=m"(r) : "t"(a) : "st");
    return r;
}

// In line, so that an extended value is loaded from where it is kept
// rather than copied to the stack first (a copy by halves, whose 10-byte
// load waits the same way).
static inline floatx80 f64_to_f80(float64 a, FloatStatus *) { return host_load_f64(a); }
static inline float64 f80_to_f64(floatx80 a, FloatStatus *)
{
    float64 r;
    __asm__ __volatile__("fstpl %0" : "=m"(r) : "t"(a) : "st");
    return r;
}
float32 f64_to_f32(float64 a, FloatStatus *s);

// ---- per-format operations ------------------------------------------------------------
floatx80 f32_round_int(float32 a, FloatStatus *s);
floatx80 f64_round_int(float64 a, FloatStatus *s);
floatx80 f80_round_int(floatx80 a, FloatStatus *s);
// -1 less, 0 equal (+0 = -0), 1 greater, 2 unordered.
int32_t f32_compare(float32 a, float32 b, FloatStatus *s);
int32_t f32_ucompare(float32 a, float32 b, FloatStatus *s);
int32_t f64_compare(float64 a, float64 b, FloatStatus *s);
int32_t f64_ucompare(float64 a, float64 b, FloatStatus *s);
// Inline: the operands are loaded from where they are, not copied to the
// stack first (an extended copy then stalls the load that reads it back).
static inline int32_t f80_compare(floatx80 a, floatx80 b, FloatStatus *)
{
    if (a < b)
        return -1;
    if (a == b)
        return 0;
    if (a > b)
        return 1;
    return 2;
}
static inline int32_t f80_ucompare(floatx80 a, floatx80 b, FloatStatus *s) { return f80_compare(a, b, s); }
int32_t f32_is_snan(float32 a, FloatStatus *s);
int32_t f64_is_snan(float64 a, FloatStatus *s);
int32_t f80_is_snan(floatx80 a, FloatStatus *s);
int32_t f32_is_nan(float32 a, FloatStatus *s);
int32_t f64_is_nan(float64 a, FloatStatus *s);
int32_t f80_is_nan(floatx80 a, FloatStatus *s);
floatx80 f32_sqrt(float32 a, FloatStatus *s);
floatx80 f64_sqrt(float64 a, FloatStatus *s);
floatx80 f80_sqrt(floatx80 a, FloatStatus *s);
floatx80 f32_rem(float32 a, float32 b, FloatStatus *s);
floatx80 f64_rem(float64 a, float64 b, FloatStatus *s);
floatx80 f80_rem(floatx80 a, floatx80 b, FloatStatus *s);
floatx80 f64_trunc(float64 a, FloatStatus *s);

// ---- 80-bit values as bytes -----------------------------------------------------------
void split_fp80(uint64_t *significand, uint16_t *sign_exp, floatx80 value);
floatx80 build_fp80(uint64_t significand, uint16_t sign_exp);

// Bit-image views used by the helpers.
static inline float f32_value(float32 a)
{
    float f;
    __builtin_memcpy(&f, &a, 4);
    return f;
}
static inline double f64_value(float64 a)
{
    double d;
    __builtin_memcpy(&d, &a, 8);
    return d;
}
static inline float32 f32_bits(float f)
{
    float32 a;
    __builtin_memcpy(&a, &f, 4);
    return a;
}
static inline float64 f64_bits(double d)
{
    float64 a;
    __builtin_memcpy(&a, &d, 8);
    return a;
}
static inline uint64_t f80_significand(floatx80 v)
{
    uint64_t m;
    __builtin_memcpy(&m, &v, 8);
    return m;
}
static inline uint16_t f80_sign_exp(floatx80 v)
{
    uint16_t e;
    __builtin_memcpy(&e, (const char *)&v + 8, 2);
    return e;
}
