// Host floating-point layer: conversions in each rounding mode, range and NaN
// rules, compares, NaN tests, square root, and the host mode being left alone.
#include <cmath>
#include <gtest/gtest.h>
#include "x86/softfloat_host.h"

namespace {

// One status object is shared by the helper calls of nearly every test. No test clears it or reads
// it back, so the checks rest on returned values and on the host's control registers.
FloatStatus fs;

float32 F(float f) { return f32_bits(f); }
float64 D(double d) { return f64_bits(d); }

// T cannot be deduced from the arguments, so callers name it. The result is taken before
// host_round_end, and the expectation compares it after the old mode is back.
template <typename T, typename F> T in_mode(int32_t mode, F f)
{
    HostRound hr = host_round_begin(mode);
    T r = f();
    host_round_end(hr);
    return r;
}

TEST(FpuLayer, IntegerConversionsGiveIndefiniteOutOfRange)
{
    EXPECT_EQ((uint32_t)f32_to_i32(F(2147483648.0f), &fs), 0x80000000u);
    EXPECT_EQ((uint32_t)f32_to_i32(F(-2147483904.0f), &fs), 0x80000000u);
    EXPECT_EQ((uint32_t)f32_to_i32(F(NAN), &fs), 0x80000000u);
    EXPECT_EQ((uint64_t)f64_to_i64(D(9.3e18), &fs), 0x8000000000000000ull);
    EXPECT_EQ((uint32_t)f64_to_i32_trunc(D(INFINITY), &fs), 0x80000000u);
    EXPECT_EQ(f32_to_i32(F(-2147483648.0f), &fs), INT32_MIN);   // in range exactly
}

// The truncating conversions over the edges of each range, against the host's
// own: SSE2 for 32-bit results, a reference with the indefinite for 64-bit ones.
TEST(FpuLayer, TruncationMatchesTheHostAtTheEdges)
{
    int64_t indefinite = INT64_MIN;
    // Casting an out-of-range value to int64_t is undefined in C++, so the range test comes first.
    // It uses the magnitude and therefore also catches -2^63, which is in range; that is harmless
    // because its true result, INT64_MIN, equals the indefinite.
    auto ref64 = [&](long double x) {
        return std::isnan(x) || fabsl(x) >= 9223372036854775808.0L ? indefinite : int64_t(x);
    };
    // The neighbours of each limit matter most: 2147483647.9 still truncates into range,
    // 9223372036854774784 is the last double below 2^63 and -9223372036854777856 the first one
    // below -2^63.
    const double values[] = {0.0, -0.0, 0.5, -0.5, 0.999999, 1.0, -1.0, 1.5, -2.75, 4.9e-324, -4.9e-324,
                             2147483647.0, 2147483647.9, 2147483648.0, -2147483648.0, -2147483648.5,
                             -2147483649.0, 4503599627370495.5, 4503599627370497.0, 9007199254740993.0,
                             9223372036854774784.0, 9223372036854775808.0, -9223372036854775808.0,
                             -9223372036854777856.0, 1e300, -1e300, INFINITY, -INFINITY, NAN, -NAN};
    for (double v : values) {
        EXPECT_EQ(f64_to_i32_trunc(D(v), &fs), _mm_cvttsd_si32(_mm_set_sd(v))) << v;
        EXPECT_EQ(f64_to_i64_trunc(D(v), &fs), ref64(v)) << v;
        // Narrowing moves some values across a limit: 2147483647.0 becomes 2147483648.0f, so the
        // float check expects the indefinite where the double check expects INT32_MAX.
        float f = float(v);
        EXPECT_EQ(f32_to_i32_trunc(F(f), &fs), _mm_cvttss_si32(_mm_set_ss(f))) << f;
        EXPECT_EQ(f32_to_i64_trunc(F(f), &fs), ref64(f)) << f;
    }
}

TEST(FpuLayer, HostModeAndTruncation)
{
    EXPECT_EQ(in_mode<int32_t>(FP_ROUND_DOWN, [] { return f64_to_i32(D(-0.5), &fs); }), -1);
    EXPECT_EQ(in_mode<int32_t>(FP_ROUND_DOWN, [] { return f64_to_i32(D(1.5), &fs); }), 1);
    EXPECT_EQ(in_mode<int32_t>(FP_ROUND_UP, [] { return f64_to_i32(D(1.25), &fs); }), 2);
    EXPECT_EQ(f64_to_i32(D(2.5), &fs), 2);   // ties to even
    // Rounding down would turn -1.9 into -2, so the -1 results show that truncation overrides the
    // mode in force.
    HostRound hr = host_round_begin(FP_ROUND_DOWN);
    EXPECT_EQ(f64_to_i32_trunc(D(-1.9), &fs), -1);
    EXPECT_EQ(f80_to_i64_trunc(-1.9L, &fs), -1);
    EXPECT_EQ(host_rounding_mode(), FP_ROUND_DOWN);   // the truncation put the mode back
    EXPECT_EQ(host_mxcsr() & 0x6000, 0x2000u);        // SSE rounding follows too
    host_round_end(hr);
    EXPECT_EQ(host_rounding_mode(), FP_ROUND_NEAREST);
    EXPECT_EQ(host_mxcsr() & 0x6000, 0u);
}

// The bracket skips reading the units when they hold the mode already: nested
// brackets still put back what the outer one set, and after a change behind
// its back (noted with host_round_unknown) it reads them again.
TEST(FpuLayer, NestedBracketsAndChangesBehindThem)
{
    // The inner mode is the one the outer bracket replaced, so ending the inner one has to write
    // the down mode back into both units, not just leave nearest in place.
    HostRound outer = host_round_begin(FP_ROUND_DOWN);
    HostRound inner = host_round_begin(FP_ROUND_NEAREST);
    EXPECT_EQ(host_rounding_mode(), FP_ROUND_NEAREST);
    EXPECT_EQ(host_mxcsr() & 0x6000, 0u);
    host_round_end(inner);
    EXPECT_EQ(host_rounding_mode(), FP_ROUND_DOWN);
    EXPECT_EQ(host_mxcsr() & 0x6000, 0x2000u);
    host_round_end(outer);
    EXPECT_EQ(host_rounding_mode(), FP_ROUND_NEAREST);

    uint16_t cw = 0x37f | FP_ROUND_UP, saved;
    __asm__ __volatile__("fnstcw %0\n\tfldcw %1" : "=m"(saved) : "m"(cw));
    // Without this call the recorded mode would still be nearest, the next bracket would find its
    // mode already held and skip the units, and 2.5 would convert to 3.
    host_round_unknown();
    HostRound hr = host_round_begin(FP_ROUND_NEAREST);
    EXPECT_EQ(host_rounding_mode(), FP_ROUND_NEAREST);
    EXPECT_EQ(f64_to_i32(D(2.5), &fs), 2);
    host_round_end(hr);
    EXPECT_EQ(host_rounding_mode(), FP_ROUND_UP);
    __asm__ __volatile__("fldcw %0" : : "m"(saved));
    host_round_unknown();
    host_round_end(host_round_begin(FP_ROUND_NEAREST));   // known again
    EXPECT_EQ(host_round_held, FP_ROUND_NEAREST);
}

TEST(FpuLayer, UnsignedTargets)
{
    EXPECT_EQ(f32_to_u32(F(-1.0f), &fs), 0u);
    // 5e9 is past 2^32 but fits in a signed 64-bit integer and gives all ones, while 1e19 two
    // lines down is past 2^63 and gives 0.
    EXPECT_EQ(f32_to_u32(F(5.0e9f), &fs), 0xffffffffu);
    EXPECT_EQ(f32_to_u32(F(NAN), &fs), 0u);
    EXPECT_EQ(f32_to_u32(F(1.0e19f), &fs), 0u);
    EXPECT_EQ(f64_to_u32_trunc(D(4294967295.9), &fs), 0xffffffffu);
    EXPECT_EQ(f64_to_u64(D(1.8e19), &fs), 18000000000000000000ull);
    EXPECT_EQ(f64_to_u64(D(-1.0), &fs), 0u);
    EXPECT_EQ(f64_to_u64(D(1.9e19), &fs), 0u);
    EXPECT_EQ(f64_to_u64_trunc(D(9223372036854777856.0), &fs), 9223372036854777856ull);
}

TEST(FpuLayer, RoundedIntegerSources)
{
    // 2^64 - 1 needs 64 significant bits and a double has 53. Its neighbours are 2^64 - 2048 and
    // 2^64, so nearest picks the upper one and the down and zero modes the lower one.
    EXPECT_EQ(f64_value(u64_to_f64(~0ull, &fs)), 18446744073709551616.0);
    EXPECT_EQ(f64_value(in_mode<float64>(FP_ROUND_DOWN, [] { return u64_to_f64(~0ull, &fs); })),
              18446744073709549568.0);
    EXPECT_EQ(f64_value(in_mode<float64>(FP_ROUND_ZERO, [] { return u64_to_f64(~0ull, &fs); })),
              18446744073709549568.0);
    // 16777217 is 2^24 + 1, halfway between the floats 2^24 and 2^24 + 2. Rounding up takes the
    // latter; nearest breaks the tie to the even 2^24.
    EXPECT_EQ(f32_value(in_mode<float32>(FP_ROUND_UP, [] { return i32_to_f32(16777217, &fs); })), 16777218.0f);
    EXPECT_EQ(f32_value(i32_to_f32(16777217, &fs)), 16777216.0f);
    EXPECT_EQ(f64_value(i64_to_f64(-9007199254740993ll, &fs)), -9007199254740992.0);
    EXPECT_EQ(f32_value(u32_to_f32(0xffffffffu, &fs)), 4294967296.0f);
}

TEST(FpuLayer, NarrowingOverflowFollowsMode)
{
    EXPECT_EQ(f64_to_f32(D(1e300), &fs), 0x7f800000u);
    EXPECT_EQ(in_mode<float32>(FP_ROUND_ZERO, [] { return f64_to_f32(D(1e300), &fs); }), 0x7f7fffffu);
    EXPECT_EQ(in_mode<float32>(FP_ROUND_DOWN, [] { return f64_to_f32(D(-1e300), &fs); }), 0xff800000u);
    // A NaN keeps sign and upper payload and comes out quiet.
    EXPECT_EQ(f64_to_f32(0xfff4000000000000ull, &fs), 0xffe00000u);
    // Payload bit 0 moves up by 29 places, the difference in fraction width, to 0x20000000, and
    // the quiet bit turns 0x7ff0 into 0x7ff8.
    EXPECT_EQ(f32_to_f64(0x7f800001u, &fs), 0x7ff8000020000000ull);
}

TEST(FpuLayer, CompareAndNanTests)
{
    struct { floatx80 a, b; int32_t r; } rows[] = {
        {NAN, 1.0L, 2}, {0.0L, -0.0L, 0}, {-INFINITY, INFINITY, -1}, {2.0L, 1.0L, 1},
    };
    for (auto &row : rows) {
        EXPECT_EQ(f80_compare(row.a, row.b, &fs), row.r);
        EXPECT_EQ(f80_ucompare(row.a, row.b, &fs), row.r);
    }
    EXPECT_EQ(f64_compare(D(1.0), D(NAN), &fs), 2);
    EXPECT_EQ(f32_ucompare(F(-1.0f), F(1.0f), &fs), -1);
    EXPECT_EQ(f32_is_nan(0xffc00000u, &fs), 1);
    EXPECT_EQ(f32_is_nan(0x7fc00000u, &fs), 1);
    EXPECT_EQ(f32_is_nan(0xff800000u, &fs), 0);
    EXPECT_EQ(f32_is_nan(F(-1.0f), &fs), 0);
    EXPECT_EQ(f32_is_snan(0x7f800001u, &fs), 1);
    EXPECT_EQ(f32_is_snan(0x7fc00001u, &fs), 0);
    EXPECT_EQ(f64_is_snan(0xfff0000000000001ull, &fs), 1);
    // The 80-bit format stores its integer bit as bit 63, so the quiet bit is bit 62, and
    // 0x8000000000000000 with this exponent is infinity.
    EXPECT_EQ(f80_is_snan(build_fp80(0x8000000000000001ull, 0x7fff), &fs), 1);
    EXPECT_EQ(f80_is_snan(build_fp80(0xc000000000000000ull, 0x7fff), &fs), 0);
    EXPECT_EQ(f80_is_snan(build_fp80(0x8000000000000000ull, 0x7fff), &fs), 0);
    EXPECT_EQ(f80_is_nan(build_fp80(0x0000000000000001ull, 0xffff), &fs), 1);   // bit 63 ignored
}

TEST(FpuLayer, SquareRootRemainderAndRounding)
{
    EXPECT_EQ(f80_to_f64(f64_sqrt(D(-4.0), &fs), &fs), F64_DEFAULT_NAN);
    floatx80 nz = f64_sqrt(D(-0.0), &fs);
    EXPECT_EQ(f80_sign_exp(nz), 0x8000);
    EXPECT_EQ(f80_significand(nz), 0u);
    EXPECT_EQ(f80_to_f32(f32_sqrt(0x7fa00000u, &fs), &fs), 0x7fe00000u);   // quieted operand
    EXPECT_EQ(f80_rem(10.0L, 4.0L, &fs), 2.0L);   // n = 2 (tie to even)
    EXPECT_EQ(f80_rem(11.0L, 4.0L, &fs), -1.0L);
    EXPECT_EQ(f80_rem(1e4000L, 3.0L, &fs), std::remainder(1e4000L, 3.0L));
    EXPECT_EQ(f64_round_int(D(2.5), &fs), 2.0L);
    EXPECT_EQ(in_mode<floatx80>(FP_ROUND_UP, [] { return f64_round_int(D(2.1), &fs); }), 3.0L);
    EXPECT_EQ(f64_trunc(D(-2.7), &fs), -2.0L);
}

TEST(FpuLayer, SplitAndBuildKeepBits)
{
    // Loading and storing the 80-bit format does not quiet a NaN; a trip through float or double
    // would set bit 62 and fail here.
    floatx80 v = build_fp80(0x8000000000000001ull, 0x7fff);   // signalling NaN
    uint64_t m;
    uint16_t e;
    split_fp80(&m, &e, v);
    EXPECT_EQ(m, 0x8000000000000001ull);
    EXPECT_EQ(e, 0x7fff);
}

TEST(FpuLayer, PrecisionIsOnlyRecorded)
{
    FloatStatus s = {};
    set_x87_precision(32, &s);
    set_rounding_mode(FP_ROUND_UP, &s);
    EXPECT_EQ(s.x87_precision, 32);
    EXPECT_EQ(s.rounding_mode, FP_ROUND_UP);
    EXPECT_EQ(host_rounding_mode(), FP_ROUND_NEAREST);
    // volatile keeps the compiler from folding the sum, so the addition happens at run time. 2^-63
    // is the last bit of a 64-bit significand at 1.0 and would vanish if the host ran at the
    // recorded precision of 32.
    volatile floatx80 a = 1.0L, b = 0x1p-63L;
    EXPECT_EQ(a + b, 1.0L + 0x1p-63L);   // a 64-bit significand still
    EXPECT_NE(a + b, 1.0L);
}

}  // namespace
