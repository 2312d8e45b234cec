// SIMD helpers against the host CPU: the same operation run natively and
// through the helper over boundary values (NaNs, infinities, denormals,
// saturation limits, shuffle immediates), in every MXCSR rounding mode. Cases
// whose instruction set the host lacks are skipped.
#pragma GCC target("sse4.2,popcnt")
#include <immintrin.h>
#include <cmath>
#include <cstring>
#include <vector>
#include "x86/softfloat_host.h"
#include "x86/vector_helpers.h"
#include "x86_fixture.h"

namespace {

// The helpers work on XmmReg and the intrinsics on __m128i. X and V copy the 16 bytes between the
// two, which keeps the bit pattern and avoids pointer casts between unrelated types.
XmmReg X(__m128i v)
{
    XmmReg r;
    memcpy(&r, &v, 16);
    return r;
}
__m128i V(const XmmReg &r)
{
    __m128i v;
    memcpy(&v, &r, 16);
    return v;
}
// Prints the high quadword first, so the text reads as one 128-bit number with element 0 at the
// right end. The 32 digits and the terminator fit the 40-byte buffer.
std::string hex(const XmmReg &r)
{
    char buf[40];
    snprintf(buf, sizeof buf, "%016llx%016llx", (unsigned long long)r.q[1], (unsigned long long)r.q[0]);
    return buf;
}
// Compares bits, not values: 0.0 and -0.0 count as different, and two NaNs are equal only when
// sign and payload agree.
bool same(const XmmReg &a, const XmmReg &b) { return memcmp(&a, &b, 16) == 0; }

// The low quadword comes first, the reverse of the order in which hex prints.
XmmReg q2(uint64_t lo, uint64_t hi)
{
    XmmReg r;
    r.q[0] = lo;
    r.q[1] = hi;
    return r;
}

// Integer operands: saturation limits in every element width, sign patterns,
// and pseudo-random mixes.
std::vector<XmmReg> int_values()
{
    // In most pairs the low half holds the smallest signed element of a width and the high half
    // the largest, so adding or subtracting such operands crosses the saturation limit in both
    // directions.
    std::vector<XmmReg> v = {
        q2(0, 0), q2(~0ull, ~0ull), q2(0x8000800080008000ull, 0x7fff7fff7fff7fffull),
        q2(0x8080808080808080ull, 0x7f7f7f7f7f7f7f7full), q2(0x8000000080000000ull, 0x7fffffff7fffffffull),
        q2(0x8000000000000000ull, 0x7fffffffffffffffull), q2(0x0001000200030004ull, 0xfffffffefffdfffcull),
        q2(0x00ff00ff01000100ull, 0xff80ff7f00800081ull), q2(0x0f1e2d3c4b5a6978ull, 0x8796a5b4c3d2e1f0ull),
    };
    // The seed is fixed, so a failing operand pair comes back on every run. It must not be zero: a
    // xorshift state of zero stays zero.
    uint64_t x = 0x9e3779b97f4a7c15ull;
    for (int i = 0; i < 8; i++) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        uint64_t y = x * 0x2545f4914f6cdd1dull;
        v.push_back(q2(x, y));
    }
    return v;
}

class SseDiffTest : public CpuTest {
protected:
    void SetUp() override
    {
        CpuTest::SetUp();
        // The native side executes these instructions directly and would die with an illegal
        // instruction on a host without them. A skip raised in SetUp also keeps the test body from
        // running.
        if (!__builtin_cpu_supports("sse4.2") || !__builtin_cpu_supports("popcnt"))
            GTEST_SKIP() << "host without SSE4.2";
    }
};

using IntHelper = void (*)(XmmReg *, XmmReg *);
using IntNative = __m128i (*)(__m128i, __m128i);
// Pairs the two calling styles. The helper works in place, with its first pointer as both left
// operand and result; the native function takes values and returns the result.
struct IntCase {
    const char *name;
    IntHelper helper;
    IntNative native;
};

// Builds one row from a helper name and an expression over a and b, where a is the destination
// operand and b the source. The lambda captures nothing, so it converts to a plain function
// pointer.
#define C(helper, expr) {#helper, helper, [](__m128i a, __m128i b) -> __m128i { return expr; }}
// One-operand instructions use b alone, because the real instruction reads its source and
// overwrites the destination. A helper that read the destination by mistake would differ from the
// host as soon as a and b differ.
const IntCase int_cases[] = {
    C(paddb_xmm, _mm_add_epi8(a, b)), C(paddw_xmm, _mm_add_epi16(a, b)), C(paddl_xmm, _mm_add_epi32(a, b)),
    C(paddq_xmm, _mm_add_epi64(a, b)), C(psubb_xmm, _mm_sub_epi8(a, b)), C(psubw_xmm, _mm_sub_epi16(a, b)),
    C(psubl_xmm, _mm_sub_epi32(a, b)), C(psubq_xmm, _mm_sub_epi64(a, b)),
    C(paddusb_xmm, _mm_adds_epu8(a, b)), C(paddusw_xmm, _mm_adds_epu16(a, b)),
    C(psubusb_xmm, _mm_subs_epu8(a, b)), C(psubusw_xmm, _mm_subs_epu16(a, b)),
    C(paddsb_xmm, _mm_adds_epi8(a, b)), C(paddsw_xmm, _mm_adds_epi16(a, b)),
    C(psubsb_xmm, _mm_subs_epi8(a, b)), C(psubsw_xmm, _mm_subs_epi16(a, b)),
    C(pminub_xmm, _mm_min_epu8(a, b)), C(pmaxub_xmm, _mm_max_epu8(a, b)),
    C(pminsw_xmm, _mm_min_epi16(a, b)), C(pmaxsw_xmm, _mm_max_epi16(a, b)),
    C(pand_xmm, _mm_and_si128(a, b)), C(pandn_xmm, _mm_andnot_si128(a, b)), C(por_xmm, _mm_or_si128(a, b)),
    C(pxor_xmm, _mm_xor_si128(a, b)), C(pcmpgtb_xmm, _mm_cmpgt_epi8(a, b)), C(pcmpgtw_xmm, _mm_cmpgt_epi16(a, b)),
    C(pcmpgtl_xmm, _mm_cmpgt_epi32(a, b)), C(pcmpeqb_xmm, _mm_cmpeq_epi8(a, b)),
    C(pcmpeqw_xmm, _mm_cmpeq_epi16(a, b)), C(pcmpeql_xmm, _mm_cmpeq_epi32(a, b)),
    C(pmullw_xmm, _mm_mullo_epi16(a, b)), C(pmulhw_xmm, _mm_mulhi_epi16(a, b)),
    C(pmulhuw_xmm, _mm_mulhi_epu16(a, b)), C(pavgb_xmm, _mm_avg_epu8(a, b)), C(pavgw_xmm, _mm_avg_epu16(a, b)),
    C(pmuludq_xmm, _mm_mul_epu32(a, b)), C(pmaddwd_xmm, _mm_madd_epi16(a, b)), C(psadbw_xmm, _mm_sad_epu8(a, b)),
    C(packsswb_xmm, _mm_packs_epi16(a, b)), C(packuswb_xmm, _mm_packus_epi16(a, b)),
    C(packssdw_xmm, _mm_packs_epi32(a, b)), C(punpcklbw_xmm, _mm_unpacklo_epi8(a, b)),
    C(punpcklwd_xmm, _mm_unpacklo_epi16(a, b)), C(punpckldq_xmm, _mm_unpacklo_epi32(a, b)),
    C(punpcklqdq_xmm, _mm_unpacklo_epi64(a, b)), C(punpckhbw_xmm, _mm_unpackhi_epi8(a, b)),
    C(punpckhwd_xmm, _mm_unpackhi_epi16(a, b)), C(punpckhdq_xmm, _mm_unpackhi_epi32(a, b)),
    C(punpckhqdq_xmm, _mm_unpackhi_epi64(a, b)),
    // SSSE3
    C(pshufb_xmm, _mm_shuffle_epi8(a, b)), C(phaddw_xmm, _mm_hadd_epi16(a, b)), C(phaddd_xmm, _mm_hadd_epi32(a, b)),
    C(phaddsw_xmm, _mm_hadds_epi16(a, b)), C(phsubw_xmm, _mm_hsub_epi16(a, b)), C(phsubd_xmm, _mm_hsub_epi32(a, b)),
    C(phsubsw_xmm, _mm_hsubs_epi16(a, b)), C(pmaddubsw_xmm, _mm_maddubs_epi16(a, b)),
    C(pabsb_xmm, _mm_abs_epi8(b)), C(pabsw_xmm, _mm_abs_epi16(b)), C(pabsd_xmm, _mm_abs_epi32(b)),
    C(pmulhrsw_xmm, _mm_mulhrs_epi16(a, b)), C(psignb_xmm, _mm_sign_epi8(a, b)),
    C(psignw_xmm, _mm_sign_epi16(a, b)), C(psignd_xmm, _mm_sign_epi32(a, b)),
    // SSE4.1, SSE4.2
    C(pminsb_xmm, _mm_min_epi8(a, b)), C(pmaxsb_xmm, _mm_max_epi8(a, b)), C(pminsd_xmm, _mm_min_epi32(a, b)),
    C(pmaxsd_xmm, _mm_max_epi32(a, b)), C(pminuw_xmm, _mm_min_epu16(a, b)), C(pmaxuw_xmm, _mm_max_epu16(a, b)),
    C(pminud_xmm, _mm_min_epu32(a, b)), C(pmaxud_xmm, _mm_max_epu32(a, b)), C(pmuldq_xmm, _mm_mul_epi32(a, b)),
    C(pmulld_xmm, _mm_mullo_epi32(a, b)), C(pcmpeqq_xmm, _mm_cmpeq_epi64(a, b)),
    C(packusdw_xmm, _mm_packus_epi32(a, b)), C(pcmpgtq_xmm, _mm_cmpgt_epi64(a, b)),
    C(pmovsxbw_xmm, _mm_cvtepi8_epi16(b)), C(pmovsxbd_xmm, _mm_cvtepi8_epi32(b)),
    C(pmovsxbq_xmm, _mm_cvtepi8_epi64(b)), C(pmovsxwd_xmm, _mm_cvtepi16_epi32(b)),
    C(pmovsxwq_xmm, _mm_cvtepi16_epi64(b)), C(pmovsxdq_xmm, _mm_cvtepi32_epi64(b)),
    C(pmovzxbw_xmm, _mm_cvtepu8_epi16(b)), C(pmovzxbd_xmm, _mm_cvtepu8_epi32(b)),
    C(pmovzxbq_xmm, _mm_cvtepu8_epi64(b)), C(pmovzxwd_xmm, _mm_cvtepu16_epi32(b)),
    C(pmovzxwq_xmm, _mm_cvtepu16_epi64(b)), C(pmovzxdq_xmm, _mm_cvtepu32_epi64(b)),
    C(phminposuw_xmm, _mm_minpos_epu16(b)),
    // XMM0 as the implicit mask: the test puts a there.
    C(pblendvb_xmm, _mm_blendv_epi8(a, b, a)),
    C(blendvps_xmm, _mm_castps_si128(_mm_blendv_ps(_mm_castsi128_ps(a), _mm_castsi128_ps(b), _mm_castsi128_ps(a)))),
    C(blendvpd_xmm, _mm_castpd_si128(_mm_blendv_pd(_mm_castsi128_pd(a), _mm_castsi128_pd(b), _mm_castsi128_pd(a)))),
};
#undef C

TEST_F(SseDiffTest, IntegerOperationsMatchHost)
{
    auto vals = int_values();
    for (auto &c : int_cases)
        for (auto &a : vals)
            for (auto &b : vals) {
                // The native result comes from the untouched a and b; the helper gets copies
                // because it overwrites its first operand.
                XmmReg want = X(c.native(V(a), V(b)));
                XmmReg d = a, s = b;
                // The variable blends take their mask from here instead of from a parameter. It is
                // set for every case, since the other helpers have no such input.
                cpu->xmm[0] = a;
                c.helper(&d, &s);
                ASSERT_TRUE(same(d, want)) << c.name << " a " << hex(a) << " b " << hex(b) << " got " << hex(d)
                                           << " want " << hex(want);
                // The same register as both operands.
                want = X(c.native(V(a), V(a)));
                d = a;
                // Catches helpers that write result elements before they have read all inputs.
                // PHADDW, for example, stores a0 + a1 in word 0 and later needs the old word 0 for
                // the sums of the second operand.
                c.helper(&d, &d);
                ASSERT_TRUE(same(d, want)) << c.name << " same register " << hex(a);
            }
}

TEST_F(SseDiffTest, ShiftsMatchHostForEveryCount)
{
// Pastes _xmm onto the name for the helper and keeps the bare name for messages. The lambda
// wrapper is there because an intrinsic may be a macro or inline-only function without a usable
// address.
#define SH(name, intrin) {name##_xmm, [](__m128i a, __m128i b) { return intrin(a, b); }, #name}
    struct { IntHelper helper; IntNative native; const char *name; } cases[] = {
        SH(psrlw, _mm_srl_epi16), SH(psraw, _mm_sra_epi16), SH(psllw, _mm_sll_epi16), SH(psrld, _mm_srl_epi32),
        SH(psrad, _mm_sra_epi32), SH(pslld, _mm_sll_epi32), SH(psrlq, _mm_srl_epi64), SH(psllq, _mm_sll_epi64),
    };
#undef SH
    // Each element width is tried just below, at and above its size. Logical shifts give zero from
    // the width on, arithmetic ones fill with the sign. 0x100000000 has 32 zero low bits, so a
    // helper that cut the count to 32 bits would shift by nothing where the host shifts everything
    // out.
    const uint64_t counts[] = {0, 1, 7, 8, 15, 16, 17, 31, 32, 33, 63, 64, 65, 255, 0x100000000ull, ~0ull};
    for (auto &c : cases)
        for (auto &a : int_values())
            for (uint64_t n : counts) {
                // The count is the low quadword alone. The non-zero upper half would change the
                // result if a helper looked at it.
                XmmReg s = q2(n, 0xdeadbeef), d = a;
                XmmReg want = X(c.native(V(a), V(s)));
                c.helper(&d, &s);
                ASSERT_TRUE(same(d, want)) << c.name << " count " << n << " " << hex(a);
            }
}

// Immediate forms: every immediate runs through a table of native instances.
template <int I> struct ImmNative {
    // The intrinsics demand a compile-time constant, hence the template parameter. Both operands
    // are passed even where one is unused, so that the functions here share the IntNative
    // signature and fit in one array.
    static __m128i pshufd(__m128i a, __m128i b) { return _mm_shuffle_epi32(b, I); }
    static __m128i pshuflw(__m128i a, __m128i b) { return _mm_shufflelo_epi16(b, I); }
    static __m128i pshufhw(__m128i a, __m128i b) { return _mm_shufflehi_epi16(b, I); }
    // Takes 16 bytes out of a:b, with a as the upper half, starting at byte I. With I = 17 the
    // result is a shifted right by one byte; from 32 on it is zero.
    static __m128i palignr(__m128i a, __m128i b) { return _mm_alignr_epi8(a, b, I); }
    static __m128i pblendw(__m128i a, __m128i b) { return _mm_blend_epi16(a, b, I); }
    static __m128i blendps(__m128i a, __m128i b)
    {
        // The intrinsic accepts a 4-bit immediate, while the helper still receives the full byte
        // and has to ignore the upper bits itself. Immediate 200 is 0xc8, so just bit 3 counts and
        // element 3 comes from b.
        return _mm_castps_si128(_mm_blend_ps(_mm_castsi128_ps(a), _mm_castsi128_ps(b), I & 15));
    }
    static __m128i blendpd(__m128i a, __m128i b)
    {
        return _mm_castpd_si128(_mm_blend_pd(_mm_castsi128_pd(a), _mm_castsi128_pd(b), I & 3));
    }
    // Three bits matter: bit 2 selects the start offset in a, bits 0 and 1 the 4-byte block in b.
    // The helper is again given the unmasked immediate.
    static __m128i mpsadbw(__m128i a, __m128i b) { return _mm_mpsadbw_epu8(a, b, I & 7); }
    static __m128i shufps(__m128i a, __m128i b)
    {
        return _mm_castps_si128(_mm_shuffle_ps(_mm_castsi128_ps(a), _mm_castsi128_ps(b), I));
    }
    static __m128i shufpd(__m128i a, __m128i b)
    {
        return _mm_castpd_si128(_mm_shuffle_pd(_mm_castsi128_pd(a), _mm_castsi128_pd(b), I & 3));
    }
    static __m128i psrldq(__m128i a, __m128i) { return _mm_srli_si128(a, I); }
    static __m128i pslldq(__m128i a, __m128i) { return _mm_slli_si128(a, I); }
};
// The position in natives is the case number k of the test below, which uses the same k for its
// helper table. The two lists must be kept in the same order.
struct ImmRow {
    int imm;
    IntNative natives[12];
};
// Expands to one row per immediate in the sequence, each row holding the functions instantiated
// for that value.
template <int... I> std::vector<ImmRow> imm_table(std::integer_sequence<int, I...>)
{
    return {{I, {ImmNative<I>::pshufd, ImmNative<I>::pshuflw, ImmNative<I>::pshufhw, ImmNative<I>::palignr,
                 ImmNative<I>::pblendw, ImmNative<I>::blendps, ImmNative<I>::blendpd, ImmNative<I>::mpsadbw,
                 ImmNative<I>::shufps, ImmNative<I>::shufpd, ImmNative<I>::psrldq, ImmNative<I>::pslldq}}...};
}

TEST_F(SseDiffTest, ImmediateFormsMatchHost)
{
    using ImmHelper = void (*)(XmmReg *, XmmReg *, uint32_t);
    // The last two entries are null because the byte shifts take their count from a register
    // operand, not from an immediate argument.
    const ImmHelper helpers[] = {pshufd_xmm, pshuflw_xmm, pshufhw_xmm, palignr_xmm, pblendw_xmm, blendps_xmm,
                                 blendpd_xmm, mpsadbw_xmm, shufps, shufpd, nullptr, nullptr};
    // 15, 16, 17, 31 and 32 sit at the edges of the byte shifts and PALIGNR. For PSHUFD, 228
    // (binary 11 10 01 00) keeps the element order and 27 (00 01 10 11) reverses it.
    auto table = imm_table(std::integer_sequence<int, 0, 1, 2, 3, 5, 7, 8, 15, 16, 17, 27, 31, 32, 78, 177, 200,
                                                 228, 255>());
    auto vals = int_values();
    for (auto &[imm, natives] : table)
        for (size_t k = 0; k < std::size(natives); k++)
            for (size_t i = 0; i + 1 < vals.size(); i++) {
                const XmmReg &a = vals[i], &b = vals[i + 1];
                XmmReg want = X(natives[k](V(a), V(b))), d = a, s = b;
                if (helpers[k]) {
                    helpers[k](&d, &s, (uint32_t)imm);
                } else {
                    // The byte shifts read their count from this register; the zero upper half
                    // makes it a plain number such as 17.
                    XmmReg count = q2((uint32_t)imm, 0);
                    (k == 10 ? psrldq_xmm : pslldq_xmm)(&d, &count);
                }
                ASSERT_TRUE(same(d, want)) << "case " << k << " imm " << imm << " " << hex(a) << " got " << hex(d)
                                           << " want " << hex(want);
            }
}

// ---- floating point ------------------------------------------------------------------------------

std::vector<float> float_values()
{
    // Includes both zeros, denormals and the range ends. 2147483520 is the largest float below
    // 2^31 and still converts to int32; -2147483904 is the next float below -2^31 and does not.
    std::vector<float> v = {0.0f, -0.0f, 1.0f, -1.0f, 2.5f, -2.5f, 0.5f, 1.0f / 3.0f, 3.0f, 1e30f, -7e-39f,
                            1e-45f, 1.17549435e-38f, 3.40282347e38f, -3.40282347e38f, 16777217.0f, 2147483520.0f,
                            -2147483904.0f, 1e10f};
    // Given as bits because a literal cannot express a NaN payload: both infinities, two quiet
    // NaNs, then two signalling NaNs with bit 22 clear. The payloads show which operand's NaN an
    // operation passes on.
    for (uint32_t bits : {0x7f800000u, 0xff800000u, 0x7fc00000u, 0xffc00001u, 0x7f800001u, 0xffa12345u})
        v.push_back(f32_value(bits));
    return v;
}
std::vector<double> double_values()
{
    // 2147483647.5 truncates to 2147483647, but rounding to nearest gives 2147483648, which
    // overflows int32. -2147483648.5 fits when rounded to nearest and overflows when rounded down.
    std::vector<double> v = {0.0, -0.0, 1.0, -1.0, 2.5, -2.5, 0.5, 1.0 / 3.0, 1e300, -1e-310, 5e-324,
                             2.2250738585072014e-308, 1.7976931348623157e308, 2147483647.5, -2147483648.5,
                             9.3e18, 3.0, 1e-30, 4503599627370497.0};
    for (uint64_t bits : {0x7ff0000000000000ull, 0xfff0000000000000ull, 0x7ff8000000000000ull,
                          0xfff8000000000123ull, 0x7ff0000000000001ull, 0xfff4000000000000ull})
        v.push_back(f64_value(bits));
    return v;
}
// Arguments run from element 0 upwards, the opposite of _mm_set_ps. The scalar helpers work on
// element 0, so the value under test goes first.
XmmReg ps(float a, float b, float c, float d)
{
    XmmReg r;
    r.s[0] = a, r.s[1] = b, r.s[2] = c, r.s[3] = d;
    return r;
}
XmmReg pd(double a, double b)
{
    XmmReg r;
    r.d[0] = a, r.d[1] = b;
    return r;
}

// Float operand pairs: every value against every value, packed four (two) at a time.
std::vector<std::pair<XmmReg, XmmReg>> float_pairs(bool doubles)
{
    std::vector<std::pair<XmmReg, XmmReg>> out;
    if (doubles) {
        auto v = double_values();
        // i covers the whole list for each j, and j steps by two because element 1 of b takes the
        // value after it. The index wraps: with 25 values the last j is 24 and its partner is
        // v[0].
        for (size_t i = 0; i < v.size(); i++)
            for (size_t j = 0; j < v.size(); j += 2)
                out.push_back({pd(v[i], v[(i + 5) % v.size()]), pd(v[j], v[(j + 1) % v.size()])});
    } else {
        auto v = float_values();
        size_t n = v.size();
        // The same scheme with four elements. The offsets 3, 7 and 11 put different values in the
        // elements of a, so mixing up elements changes the result.
        for (size_t i = 0; i < n; i++)
            for (size_t j = 0; j < n; j += 4)
                out.push_back({ps(v[i], v[(i + 3) % n], v[(i + 7) % n], v[(i + 11) % n]),
                               ps(v[j], v[(j + 1) % n], v[(j + 2) % n], v[(j + 3) % n])});
    }
    return out;
}

// Bits 13 and 14 select the rounding: nearest, down, up, toward zero. All exceptions stay masked,
// so NaNs and overflows give results instead of traps, and denormals are not flushed.
const uint32_t mxcsr_modes[4] = {0x1f80, 0x3f80, 0x5f80, 0x7f80};

// Native operation with the host MXCSR set to mx.
template <typename F> __m128i with_mxcsr(uint32_t mx, F f)
{
    // Restored straight after the operation, so that the helper and the test's own arithmetic
    // don't run in the mode under test, and the sticky exception flags it raised are dropped.
    uint32_t saved = _mm_getcsr();
    _mm_setcsr(mx);
    __m128i r = f();
    _mm_setcsr(saved);
    return r;
}

// Casts the integer operands to float vectors a and b, evaluates e on them and casts back, so
// float cases fit the IntNative type. The (void)a silences the unused warning in one-operand
// cases.
#define PS(e) [](__m128i a_, __m128i b_) -> __m128i { __m128 a = _mm_castsi128_ps(a_), b = _mm_castsi128_ps(b_); (void)a; return _mm_castps_si128(e); }
#define PD(e) [](__m128i a_, __m128i b_) -> __m128i { __m128d a = _mm_castsi128_pd(a_), b = _mm_castsi128_pd(b_); (void)a; return _mm_castpd_si128(e); }
// doubles describes the source operand, not the result: CVTPS2PD takes floats and is false,
// CVTSD2SS takes a double and is true.
struct FloatCase {
    const char *name;
    IntHelper helper;
    IntNative native;
    bool doubles;
};
// SQRTSS needs a _mm_move_ss because _mm_sqrt_ss keeps the upper elements of b, while the
// instruction keeps those of the destination. CVTSS2SD and CVTSD2SS have their own lambdas since
// their operands differ in type. Rounding immediate 4 follows MXCSR, 0 to 3 fix the mode. In a dot
// product the high nibble picks the products and the low one the result elements: 0x31 sums
// products 0 and 1 into element 0.
const FloatCase float_cases[] = {
    {"addps", addps, PS(_mm_add_ps(a, b)), false}, {"addss", addss, PS(_mm_add_ss(a, b)), false},
    {"subps", subps, PS(_mm_sub_ps(a, b)), false}, {"subss", subss, PS(_mm_sub_ss(a, b)), false},
    {"mulps", mulps, PS(_mm_mul_ps(a, b)), false}, {"mulss", mulss, PS(_mm_mul_ss(a, b)), false},
    {"divps", divps, PS(_mm_div_ps(a, b)), false}, {"divss", divss, PS(_mm_div_ss(a, b)), false},
    {"minps", minps, PS(_mm_min_ps(a, b)), false}, {"minss", minss, PS(_mm_min_ss(a, b)), false},
    {"maxps", maxps, PS(_mm_max_ps(a, b)), false}, {"maxss", maxss, PS(_mm_max_ss(a, b)), false},
    {"addpd", addpd, PD(_mm_add_pd(a, b)), true}, {"addsd", addsd, PD(_mm_add_sd(a, b)), true},
    {"subpd", subpd, PD(_mm_sub_pd(a, b)), true}, {"subsd", subsd, PD(_mm_sub_sd(a, b)), true},
    {"mulpd", mulpd, PD(_mm_mul_pd(a, b)), true}, {"mulsd", mulsd, PD(_mm_mul_sd(a, b)), true},
    {"divpd", divpd, PD(_mm_div_pd(a, b)), true}, {"divsd", divsd, PD(_mm_div_sd(a, b)), true},
    {"minpd", minpd, PD(_mm_min_pd(a, b)), true}, {"minsd", minsd, PD(_mm_min_sd(a, b)), true},
    {"maxpd", maxpd, PD(_mm_max_pd(a, b)), true}, {"maxsd", maxsd, PD(_mm_max_sd(a, b)), true},
    {"cmpeqps", cmpeqps, PS(_mm_cmpeq_ps(a, b)), false}, {"cmpltps", cmpltps, PS(_mm_cmplt_ps(a, b)), false},
    {"cmpleps", cmpleps, PS(_mm_cmple_ps(a, b)), false}, {"cmpunordps", cmpunordps, PS(_mm_cmpunord_ps(a, b)), false},
    {"cmpneqps", cmpneqps, PS(_mm_cmpneq_ps(a, b)), false}, {"cmpnltps", cmpnltps, PS(_mm_cmpnlt_ps(a, b)), false},
    {"cmpnleps", cmpnleps, PS(_mm_cmpnle_ps(a, b)), false}, {"cmpordps", cmpordps, PS(_mm_cmpord_ps(a, b)), false},
    {"cmpltss", cmpltss, PS(_mm_cmplt_ss(a, b)), false}, {"cmpnless", cmpnless, PS(_mm_cmpnle_ss(a, b)), false},
    {"cmpeqpd", cmpeqpd, PD(_mm_cmpeq_pd(a, b)), true}, {"cmplepd", cmplepd, PD(_mm_cmple_pd(a, b)), true},
    {"cmpunordsd", cmpunordsd, PD(_mm_cmpunord_sd(a, b)), true}, {"cmpnltpd", cmpnltpd, PD(_mm_cmpnlt_pd(a, b)), true},
    {"haddps", haddps, PS(_mm_hadd_ps(a, b)), false}, {"hsubps", hsubps, PS(_mm_hsub_ps(a, b)), false},
    {"haddpd", haddpd, PD(_mm_hadd_pd(a, b)), true}, {"hsubpd", hsubpd, PD(_mm_hsub_pd(a, b)), true},
    {"addsubps", addsubps, PS(_mm_addsub_ps(a, b)), false}, {"addsubpd", addsubpd, PD(_mm_addsub_pd(a, b)), true},
    {"sqrtps", sqrtps, PS(_mm_sqrt_ps(b)), false}, {"sqrtss", sqrtss, PS(_mm_move_ss(a, _mm_sqrt_ss(b))), false},
    {"sqrtpd", sqrtpd, PD(_mm_sqrt_pd(b)), true}, {"sqrtsd", sqrtsd, PD(_mm_sqrt_sd(a, b)), true},
    {"cvtps2dq", cvtps2dq, PS(_mm_castsi128_ps(_mm_cvtps_epi32(b))), false},
    {"cvttps2dq", cvttps2dq, PS(_mm_castsi128_ps(_mm_cvttps_epi32(b))), false},
    {"cvtpd2dq", cvtpd2dq, PD(_mm_castsi128_pd(_mm_cvtpd_epi32(b))), true},
    {"cvttpd2dq", cvttpd2dq, PD(_mm_castsi128_pd(_mm_cvttpd_epi32(b))), true},
    {"cvtps2pd", cvtps2pd, PS(_mm_castpd_ps(_mm_cvtps_pd(b))), false},
    {"cvtpd2ps", cvtpd2ps, PD(_mm_castps_pd(_mm_cvtpd_ps(b))), true},
    {"cvtss2sd", cvtss2sd, [](__m128i a, __m128i b) { return _mm_castpd_si128(_mm_cvtss_sd(_mm_castsi128_pd(a), _mm_castsi128_ps(b))); }, false},
    {"cvtsd2ss", cvtsd2ss, [](__m128i a, __m128i b) { return _mm_castps_si128(_mm_cvtsd_ss(_mm_castsi128_ps(a), _mm_castsi128_pd(b))); }, true},
    {"roundps4", [](XmmReg *d, XmmReg *s) { roundps_xmm(d, s, 4); }, PS(_mm_round_ps(b, 4)), false},
    {"roundpd4", [](XmmReg *d, XmmReg *s) { roundpd_xmm(d, s, 4); }, PD(_mm_round_pd(b, 4)), true},
    {"roundss1", [](XmmReg *d, XmmReg *s) { roundss_xmm(d, s, 1); }, PS(_mm_round_ss(a, b, 1)), false},
    {"roundsd2", [](XmmReg *d, XmmReg *s) { roundsd_xmm(d, s, 2); }, PD(_mm_round_sd(a, b, 2)), true},
    {"roundps3", [](XmmReg *d, XmmReg *s) { roundps_xmm(d, s, 3); }, PS(_mm_round_ps(b, 3)), false},
    {"roundpd0", [](XmmReg *d, XmmReg *s) { roundpd_xmm(d, s, 0); }, PD(_mm_round_pd(b, 0)), true},
    {"dpps_ff", [](XmmReg *d, XmmReg *s) { dpps_xmm(d, s, 0xff); }, PS(_mm_dp_ps(a, b, 0xff)), false},
    {"dpps_b5", [](XmmReg *d, XmmReg *s) { dpps_xmm(d, s, 0xb5); }, PS(_mm_dp_ps(a, b, 0xb5)), false},
    {"dpps_31", [](XmmReg *d, XmmReg *s) { dpps_xmm(d, s, 0x31); }, PS(_mm_dp_ps(a, b, 0x31)), false},
    {"dppd_33", [](XmmReg *d, XmmReg *s) { dppd_xmm(d, s, 0x33); }, PD(_mm_dp_pd(a, b, 0x33)), true},
    {"dppd_12", [](XmmReg *d, XmmReg *s) { dppd_xmm(d, s, 0x12); }, PD(_mm_dp_pd(a, b, 0x12)), true},
};
#undef PS
#undef PD

TEST_F(SseDiffTest, FloatOperationsMatchHostInEveryRoundingMode)
{
    for (uint32_t mx : mxcsr_modes)
        for (auto &c : float_cases)
            for (auto &[a, b] : float_pairs(c.doubles)) {
                // The native side gets the mode through the host MXCSR, the helper through
                // cpu->mxcsr below. Both must be the same mx or the last bits of inexact results
                // differ.
                XmmReg want = X(with_mxcsr(mx, [&] { return c.native(V(a), V(b)); }));
                XmmReg d = a, s = b;
                cpu->mxcsr = mx;
                c.helper(&d, &s);
                // Which NaN a dot product returns differs between host models.
                if (!strncmp(c.name, "dp", 2))
                    for (int i = 0; i < 4; i++)
                        if (c.doubles ? std::isnan(want.d[i / 2]) && std::isnan(d.d[i / 2])
                                      : std::isnan(want.s[i]) && std::isnan(d.s[i]))
                            d.l[i] = want.l[i];
                // For dot products the loop above has copied the wanted bits just where both sides
                // hold a NaN, so a NaN against a number still fails here. With doubles, i / 2 maps
                // the four 32-bit words onto two elements.
                ASSERT_TRUE(same(d, want)) << c.name << " mxcsr " << std::hex << mx << " a " << hex(a) << " b "
                                           << hex(b) << " got " << hex(d) << " want " << hex(want);
                // A helper may switch the host to the guest's rounding mode while it works, but
                // must switch back before returning; otherwise later host arithmetic would round
                // in the guest's mode.
                ASSERT_EQ(host_mxcsr() & 0x6000, 0u);
                ASSERT_EQ(host_rounding_mode(), FP_ROUND_NEAREST);
            }
}

TEST_F(SseDiffTest, ScalarConversionsAndComparesMatchHost)
{
    for (uint32_t mx : mxcsr_modes) {
        cpu->mxcsr = mx;
        // The host MXCSR is changed just around the native instructions in the loops below, so the
        // helpers have to get the mode from cpu->mxcsr.
        uint32_t saved = _mm_getcsr();
        for (float f : float_values()) {
            XmmReg s = ps(f, 0, 0, 0);
            _mm_setcsr(mx);
            // The first conversion follows the rounding mode and the second truncates in all of
            // them: 2.5 gives 2 to nearest and 3 when rounding up, but truncates to 2 each time.
            int32_t want = _mm_cvtss_si32(_mm_set_ss(f)), want_t = _mm_cvttss_si32(_mm_set_ss(f));
            _mm_setcsr(saved);
            EXPECT_EQ(cvtss2si(&s), want) << f;
            EXPECT_EQ(cvttss2si(&s), want_t) << f;
        }
        for (double v : double_values()) {
            XmmReg s = pd(v, 0);
            _mm_setcsr(mx);
            int32_t want = _mm_cvtsd_si32(_mm_set_sd(v)), want_t = _mm_cvttsd_si32(_mm_set_sd(v));
            _mm_setcsr(saved);
            EXPECT_EQ(cvtsd2si(&s), want) << v;
            EXPECT_EQ(cvttsd2si(&s), want_t) << v;
        }
        // 16777217 is 2^24 + 1 and has no exact float: it becomes 16777216 to nearest and 16777218
        // when rounding up.
        for (int32_t i : {0, 1, -1, 16777217, -16777217, INT32_MAX, INT32_MIN, 123456789}) {
            // CVTSI2SS writes element 0 and leaves the rest, so the fill pattern in the upper 12
            // bytes must come through unchanged.
            XmmReg d = q2(0x1111111111111111ull, 0x2222222222222222ull), want;
            _mm_setcsr(mx);
            want = X(_mm_castps_si128(_mm_cvtsi32_ss(_mm_castsi128_ps(V(d)), i)));
            _mm_setcsr(saved);
            cvtsi2ss(&d, i);
            EXPECT_TRUE(same(d, want)) << i;
            // The product is formed in 64 bits, so INT32_MIN * 3 doesn't overflow. The halves then
            // supply four int32 elements, some of them just sign extension.
            XmmReg dq = q2(i, (uint64_t)(-(int64_t)i * 3)), wq;
            _mm_setcsr(mx);
            wq = X(_mm_castps_si128(_mm_cvtepi32_ps(V(dq))));
            _mm_setcsr(saved);
            // Source and destination are the same register here, which also checks that the helper
            // converts in place correctly.
            cvtdq2ps(&dq, &dq);
            EXPECT_TRUE(same(dq, wq)) << i;
        }
    }
    // COMISS/UCOMISS flags against the host's.
    for (float a : float_values())
        for (float b : float_values()) {
            uint32_t fl;
            // The flags are pushed and popped inside the same asm block, because the compiler
            // could put flag-changing instructions between separate ones. In this operand order a
            // is compared with b.
            __asm__("ucomiss %2, %1\n\tpushf\n\tpop %0" : "=r"(fl) : "x"(a), "x"(b) : "cc");
            XmmReg d = ps(a, 0, 0, 0), s = ps(b, 0, 0, 0);
            comiss(&d, &s);
            // 0x8d5 covers CF, PF, AF, ZF, SF and OF. Equal gives 0x40, less 0x01, greater 0 and
            // unordered 0x45; AF, SF and OF must read zero, so stale flags in cc_src would fail.
            EXPECT_EQ((uint32_t)cpu->cc_src, fl & 0x8d5u) << a << " " << b;
            ucomiss(&d, &s);
            EXPECT_EQ((uint32_t)cpu->cc_src, fl & 0x8d5u);
        }
    for (double a : double_values())
        for (double b : double_values()) {
            uint32_t fl;
            __asm__("ucomisd %2, %1\n\tpushf\n\tpop %0" : "=r"(fl) : "x"(a), "x"(b) : "cc");
            XmmReg d = pd(a, 0), s = pd(b, 0);
            // Element 1 is zero in both operands and takes no part in the compare.
            comisd(&d, &s);
            EXPECT_EQ((uint32_t)cpu->cc_src, fl & 0x8d5u) << a << " " << b;
        }
}

// The reciprocal estimates are full-precision quotients: within the
// architectural error bound of the host's own estimate.
TEST_F(SseDiffTest, ReciprocalsWithinHostEstimateBound)
{
    for (float f : {1.0f, 3.0f, 0.1f, 1e20f, 7e-30f, 123.456f}) {
        // Four different multiples, so a helper that repeated element 0 or mixed up the order
        // would miss the estimates.
        XmmReg s = ps(f, f * 2, f * 3, f * 5), d;
        float est[4], rs[4];
        // The host's answers are themselves approximations, so they serve as a reference to come
        // close to, not to match bit for bit.
        _mm_storeu_ps(est, _mm_rcp_ps(_mm_loadu_ps(s.s)));
        _mm_storeu_ps(rs, _mm_rsqrt_ps(_mm_loadu_ps(s.s)));
        rcpps(&d, &s);
        // Tests the ratio, not the difference, because the inputs run from about 1e-29 to 1e20 and
        // a fixed tolerance would fit just one size. 1.5 / 4096 is a relative error of about
        // 0.00037.
        for (int i = 0; i < 4; i++)
            EXPECT_NEAR(d.s[i] / est[i], 1.0, 1.5 / 4096) << f;
        rsqrtps(&d, &s);
        for (int i = 0; i < 4; i++)
            EXPECT_NEAR(d.s[i] / rs[i], 1.0, 1.5 / 4096) << f;
    }
}

// ---- SSE4.2 ----------------------------------------------------------------------------------------------

template <int C> struct StrNative {
    // The control byte is an immediate and so a template parameter. la and lb reach the
    // explicit-length forms alone; the implicit ones stop at the first zero element. Each flag
    // comes from its own intrinsic and is shifted to its EFLAGS position: CF 0, ZF 6, SF 7, OF 11,
    // which allows a direct comparison with cc_src.
    static void run(__m128i a, int la, __m128i b, int lb, int *ei, int *ii, __m128i *em, __m128i *im, int *ef, int *iflags)
    {
        *ei = _mm_cmpestri(a, la, b, lb, C);
        *em = _mm_cmpestrm(a, la, b, lb, C);
        *ef = _mm_cmpestrc(a, la, b, lb, C) | _mm_cmpestrz(a, la, b, lb, C) << 6 | _mm_cmpestrs(a, la, b, lb, C) << 7 |
              _mm_cmpestro(a, la, b, lb, C) << 11;
        *ii = _mm_cmpistri(a, b, C);
        *im = _mm_cmpistrm(a, b, C);
        *iflags = _mm_cmpistrc(a, b, C) | _mm_cmpistrz(a, b, C) << 6 | _mm_cmpistrs(a, b, C) << 7 |
                  _mm_cmpistro(a, b, C) << 11;
    }
};
using StrFn = void (*)(__m128i, int, __m128i, int, int *, int *, __m128i *, __m128i *, int *, int *);
// Keeps the control value next to its native instance, since the helper needs it as a run-time
// argument.
struct StrRow {
    int control;
    StrFn native;
};
template <int... C> std::vector<StrRow> str_table(std::integer_sequence<int, C...>)
{
    return {{C, StrNative<C>::run}...};
}

TEST_F(SseDiffTest, StringComparesMatchHost)
{
    auto table = str_table(std::integer_sequence<int, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09,
                                                 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x10, 0x14, 0x18, 0x1c, 0x30,
                                                 0x34, 0x38, 0x3c, 0x3d, 0x40, 0x41, 0x44, 0x48, 0x4c, 0x4d, 0x72,
                                                 0x7e>());
    std::vector<XmmReg> vals = int_values();
    XmmReg text;
    // The literal has 15 characters, and its own terminator supplies byte 16. As implicit-length
    // bytes the string ends after 11.
    memcpy(text.b, "xxbxcabcZza\0\0ab", 16);
    vals.push_back(text);
    // The implicit length is 3 bytes, so the q's after the zero must not influence the implicit
    // forms, while explicit lengths above 4 do reach them.
    memcpy(text.b, "abc\0qqqqqqqqqqqq", 16);
    vals.push_back(text);
    // Implicit byte forms see just "az", which also works as a range. Longer explicit lengths
    // reach the second range and the bytes 0x80, 0xff and 0x7f, which order differently as signed
    // and unsigned.
    memcpy(text.b, "az\0\0AZ\0\0\x01\x80\xff\x7f\0\0\0\0", 16);
    vals.push_back(text);
    // The instruction takes the absolute length and limits it to 16 bytes or 8 words: -3 acts as 3
    // and -20 as 16. INT32_MIN has no positive int32 counterpart, so plain negation would not do.
    const int lengths[] = {0, 1, 3, 5, 8, 15, 16, 17, -3, -20, INT32_MIN};
    for (auto &[control, native] : table)
        for (size_t i = 0; i < vals.size(); i++)
            for (size_t j = 0; j < vals.size(); j += 3)
                for (int la : lengths) {
                    // Varies lb without another loop. The cast makes a negative la wrap as
                    // unsigned, so the remainder is a valid index: i = 2, j = 3 and la = 5 give
                    // index 10, INT32_MIN.
                    int lb = lengths[(i + j + (size_t)la) % std::size(lengths)];
                    const XmmReg &a = vals[i], &b = vals[j];
                    int ei, ii, ef, iflags;
                    __m128i em, im;
                    native(V(a), la, V(b), lb, &ei, &ii, &em, &im, &ef, &iflags);
                    XmmReg d = a, s = b;
                    // The lengths travel in EAX and EDX, sign-extended to the register width so
                    // that negative ones stay negative in a 64-bit build.
                    cpu->gpr[R_EAX] = (target_ulong)(target_long)la;
                    cpu->gpr[R_EDX] = (target_ulong)(target_long)lb;
                    // A marker no valid index can equal, since indexes end at 16; a helper that
                    // forgot to write ECX would be caught.
                    cpu->gpr[R_ECX] = 0x5555;
                    pcmpestri_xmm(&d, &s, (uint32_t)control);
                    ASSERT_EQ(cpu->gpr[R_ECX], (target_ulong)ei) << std::hex << control << " la " << la << " lb " << lb;
                    ASSERT_EQ((uint32_t)cpu->cc_src, (uint32_t)ef) << std::hex << control;
                    // The index forms report in ECX and the mask forms in XMM0, so each result is
                    // checked before the next helper overwrites it.
                    pcmpestrm_xmm(&d, &s, (uint32_t)control);
                    ASSERT_TRUE(same(cpu->xmm[0], X(em))) << std::hex << control << " la " << la << " lb " << lb;
                    // EAX and EDX still hold the explicit lengths here, and the implicit forms
                    // have to ignore them.
                    pcmpistri_xmm(&d, &s, (uint32_t)control);
                    ASSERT_EQ(cpu->gpr[R_ECX], (target_ulong)ii) << std::hex << control << " " << hex(a) << " " << hex(b);
                    ASSERT_EQ((uint32_t)cpu->cc_src, (uint32_t)iflags) << std::hex << control;
                    pcmpistrm_xmm(&d, &s, (uint32_t)control);
                    ASSERT_TRUE(same(cpu->xmm[0], X(im))) << std::hex << control;
                    // A compare writes ECX or XMM0 and the flags, so the four calls must leave the
                    // first operand as it was.
                    ASSERT_TRUE(same(d, a));
                }
}

TEST_F(SseDiffTest, Crc32AndPopcntMatchHost)
{
    for (auto &v : int_values()) {
        // The high half seeds the CRC and the low half is the data, so the two vary independently.
        uint32_t crc = (uint32_t)v.q[1];
        // The last argument of crc32 is the operand width in bits. The popcnt calls below use a
        // size code instead: 1 for 16 bits, 2 for 32 and 3 for 64.
        EXPECT_EQ(crc32(crc, v.b[0], 8), _mm_crc32_u8(crc, v.b[0]));
        EXPECT_EQ(crc32(crc, v.w[0], 16), _mm_crc32_u16(crc, v.w[0]));
        EXPECT_EQ(crc32(crc, v.l[0], 32), _mm_crc32_u32(crc, v.l[0]));
        EXPECT_EQ(popcnt(v.w[0], 1), (target_ulong)__builtin_popcount(v.w[0]));
        EXPECT_EQ(popcnt(v.l[0], 2), (target_ulong)__builtin_popcount(v.l[0]));
#if VEXA_TARGET_BITS == 64
        // The low word goes in first because the CRC consumes bytes in memory order, lowest
        // address first.
        EXPECT_EQ(crc32(crc, v.q[0], 64),
                  (target_ulong)_mm_crc32_u32(_mm_crc32_u32(crc, v.l[0]), v.l[1]));   // two 32-bit steps
        EXPECT_EQ(popcnt(v.q[0], 3), (target_ulong)__builtin_popcountll(v.q[0]));
#endif
    }
    // The published CRC-32C check value of "123456789".
    uint32_t c = 0xffffffffu;
    for (const char *p = "123456789"; *p; p++)
        c = (uint32_t)crc32(c, (uint8_t)*p, 8);
    // The CRC starts from all ones and the final value is inverted here; the helper itself does
    // neither, as the instruction leaves both to software.
    EXPECT_EQ(~c, 0xe3069283u);
    EXPECT_EQ(popcnt(0, 2), 0u);
    // A zero source sets ZF and nothing else; the call below with 0x8001 (bits 15 and 0) must
    // clear it again.
    EXPECT_EQ((uint32_t)cpu->cc_src, CC_Z);
    EXPECT_EQ(popcnt(0x8001, 1), 2u);
    EXPECT_EQ((uint32_t)cpu->cc_src, 0u);
}

}  // namespace
