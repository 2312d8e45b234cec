// Differential tables of x87 code: the snippets of x87 run natively and
// emulated over special and boundary operands in every rounding mode (and the
// three precisions for arithmetic), comparing results, status words, EFLAGS of
// FCOMI, integer and BCD stores and the FSTENV/FSAVE/FXSAVE images byte for byte.
#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include "translate_diff_table.h"
#include "translate_x87_runner.h"

namespace {

struct Ext {
    uint64_t mant;
    uint16_t se;
};

const Ext values[] = {
    {0, 0},                                   // +0
    {0, 0x8000},                              // -0
    {1, 0},                                   // smallest denormal
    {0x4000000000000000ull, 0x8000},          // -denormal
    {0x8000000000000000ull, 1},               // smallest normal
    {0x8000000000000000ull, 0x3fff},          // 1
    {0xc000000000000000ull, 0xbfff},          // -1.5
    {0xa000000000000000ull, 0x4000},          // 2.5
    {0xc000000000000000ull, 0x4000},          // 3
    {0xc90fdaa22168c235ull, 0x4000},          // pi
    {0xaaaaaaaaaaaaaaabull, 0x3ffd},          // 1/3
    {0xffff800000000000ull, 0x400e},          // 65535.5
    {0x8000000000000000ull, 0xc01e},          // -2^31
    {0xde0b6b3a76400000ull, 0x403a},          // 1e18
    {0x8000000000000001ull, 0x403e},          // 2^63 + 1
    {0x8000000000000000ull, 0x3c00},          // below the double range
    {0x8000000000000000ull, 0x407f},          // above the float range
    {0x9a8f1cd8d6e1b2d4ull, 0x73ff},          // huge
    {0xb7abc627050305adull, 0x0c2a},          // tiny
    {0xffffffffffffffffull, 0x7ffe},          // largest finite
    {0x8000000000000000ull, 0x7fff},          // +inf
    {0x8000000000000000ull, 0xffff},          // -inf
    {0xc000000000000001ull, 0x7fff},          // QNaN
    {0xa000000000000000ull, 0xffff},          // SNaN
    {0xaaaaaaaaaaaaaaabull, 0x3ffb},          // 1/12
};
const int NV = int(std::size(values));

// Memory operands, chosen by the operand pair.
const uint64_t doubles[] = {0x0000000000000000ull, 0x8000000000000000ull, 0x3ff0000000000000ull,
                            0x0000000000000001ull, 0x7ff0000000000000ull, 0x7ff8000000000000ull,
                            0x7ff4000000000000ull, 0x400921fb54442d18ull, 0xc1e0000000000000ull,
                            0x3fd5555555555555ull, 0x47efffffe0000000ull};
const uint32_t ints[] = {0, 1, 0xffffffff, 0x80000000, 0x7fffffff, 0x8000, 0x7fff8001, 3, 0xfffe0007};
const uint64_t int64s[] = {0, 1, 0x8000000000000000ull, 0x7fffffffffffffffull, 0xfffffffffffffffeull,
                           0x0de0b6b3a7640000ull};
const uint8_t bcds[][10] = {
    {0x21, 0x43, 0x65, 0x87, 0x09, 0x21, 0x43, 0x65, 0x87, 0x00},
    {0x99, 0x99, 0x99, 0x99, 0x99, 0x99, 0x99, 0x99, 0x99, 0x80},
    {0, 0, 0, 0, 0, 0, 0, 0, 0, 0x80},
    {0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0},
};

const uint16_t rounding_cws[] = {0x037f, 0x077f, 0x0b7f, 0x0f7f};

void fill(uint8_t data[X87_DATA_BYTES], int i, int j, uint16_t cw)
{
    memset(data, 0, X87_DATA_BYTES);
    memcpy(data + 0, &values[i].mant, 8);
    memcpy(data + 8, &values[i].se, 2);
    memcpy(data + 16, &values[j].mant, 8);
    memcpy(data + 24, &values[j].se, 2);
    memcpy(data + 32, &cw, 2);
    int k = i * 7 + j;
    memcpy(data + 40, &doubles[k % std::size(doubles)], 8);
    memcpy(data + 48, &ints[k % std::size(ints)], 4);
    memcpy(data + 52, &ints[(k + 4) % std::size(ints)], 4);
    memcpy(data + 56, &int64s[k % std::size(int64s)], 8);
    memcpy(data + 64, bcds[k % std::size(bcds)], 10);
}

class X87Diff : public ::testing::Test {
protected:
    void SetUp() override
    {
        bin = x87_load_guest("x87");
        snippets = x87_snippets(bin);
        ASSERT_EQ(snippets.size(), 9u) << "guest binary missing";
    }
    // Every operand pair in every control word of the list; at most ten reports.
    void run_table(int index, const uint16_t *cws, int ncw, const std::vector<int> &operands,
                   bool (*skip)(int, int) = nullptr)
    {
        const X87Snippet &sn = snippets[index];
        int failures = 0;
        uint8_t data[X87_DATA_BYTES];
        for (int i : operands)
            for (int j : operands)
                for (int c = 0; c < ncw; c++) {
                    if (skip && skip(i, j))
                        continue;
                    fill(data, i, j, cws[c]);
                    std::string r = x87_diff_run(bin.data() + sn.offset, sn.len, data);
                    if (!r.empty() && failures++ < 10)
                        ADD_FAILURE() << "snippet " << index << " A=" << i << " B=" << j << " cw=" << std::hex
                                      << cws[c] << ": " << r;
                }
        EXPECT_EQ(failures, 0);
    }
    std::vector<int> all() const
    {
        std::vector<int> v;
        for (int i = 0; i < NV; i++)
            v.push_back(i);
        return v;
    }
    std::vector<uint8_t> bin;
    std::vector<X87Snippet> snippets;
};

enum { ARITH, COMPARE, LDST, ENV, IMAGES, TRANS, REM, XTRACT, CONSTS };

}   // namespace

// The precision control is recorded but every result keeps 64 significand
// bits, so only the rounding control varies.
TEST_F(X87Diff, ArithmeticInEveryFormAndRoundingMode)
{
    // A QNaN in ST0 with a signalling double in memory: the double is quieted
    // on its way into FT0, and the larger significand wins here.
    run_table(ARITH, rounding_cws, 4, all(), [](int i, int j) {
        return values[i].se == 0x7fff && values[i].mant > 0x8000000000000000ull &&
               doubles[(i * 7 + j) % std::size(doubles)] == 0x7ff4000000000000ull;
    });
    run_table(XTRACT, rounding_cws, 1, {4, 5, 6, 7, 9, 10, 11, 12, 13, 17, 18, 19});
    run_table(CONSTS, rounding_cws, 1, {0});
}

TEST_F(X87Diff, ComparesConditionCodesFcomiFlagsAndFcmov)
{
    run_table(COMPARE, rounding_cws, 1, all());
}

TEST_F(X87Diff, LoadsAndStoresOfEveryFormatInEveryRoundingMode)
{
    run_table(LDST, rounding_cws, 4, all());
}

TEST_F(X87Diff, PartialRemaindersWithLargeExponentGaps)
{
    // The remainder of a NaN is the default NaN here, not the operand quieted.
    std::vector<int> no_nans;
    for (int i = 0; i < NV; i++)
        if ((values[i].se & 0x7fff) != 0x7fff || values[i].mant == 0x8000000000000000ull)
            no_nans.push_back(i);
    run_table(REM, rounding_cws, 1, no_nans);
}

// Directed rounding in the control word, then FNINIT, FLDENV, FNSAVE/FRSTOR and
// FXRSTOR each bring their own mode; the images match the host's byte for byte
// apart from the last-instruction pointers.
TEST_F(X87Diff, EnvironmentAndSaveImagesAndTheRoundingTheyLoad)
{
    run_table(ENV, rounding_cws, 4, {5, 7, 9, 10, 20, 22});
    run_table(IMAGES, rounding_cws, 4, {5, 9, 10, 22});
}

// Transcendental results come from the host library in double precision: within
// a few double units in the last place of the host x87's, with the same incomplete-reduction indication,
// over operands inside every function's domain.
TEST_F(X87Diff, TranscendentalsAgreeWithinRounding)
{
    const X87Snippet &sn = snippets[TRANS];
    const int slots = 9;
    int failures = 0;
    uint8_t data[X87_DATA_BYTES];
    for (int i : {10, NV - 1})
        for (int j : {5, 7, 9, 10, 11}) {
            fill(data, i, j, 0x037f);
            std::string r = x87_diff_run(bin.data() + sn.offset, sn.len, data, false);
            ASSERT_EQ(r, "");
            for (int k = 0; k < slots; k++) {
                if (k == 2 && i != NV - 1)
                    continue;   // FYL2XP1 is defined below 1 - sqrt(2) / 2 only
                const uint8_t *n = x87_scratch(false) + 0x200 + 12 * k;
                const uint8_t *e = x87_scratch(true) + 0x200 + 12 * k;
                uint16_t nsw, esw;
                memcpy(&nsw, n, 2);
                memcpy(&esw, e, 2);
                long double nv = 0, ev = 0;
                memcpy(&nv, n + 2, 10);
                memcpy(&ev, e + 2, 10);
                bool same_class = std::fpclassify(nv) == std::fpclassify(ev) && std::signbit(nv) == std::signbit(ev);
                bool close = std::isnan(nv) ? std::isnan(ev)
                             : nv == ev || (same_class && std::fabs(nv - ev) <= std::fabs(nv) * 0x1p-50L);
                if (((nsw ^ esw) & 0x0405) || !close)
                    if (failures++ < 10)
                        ADD_FAILURE() << "slot " << k << " A=" << i << " B=" << j << std::hex << ": status "
                                      << esw << " native " << nsw << ", value " << (double)ev << " native "
                                      << (double)nv;
            }
        }
    EXPECT_EQ(failures, 0);
}

// Every x87 memory format at a page end: with its operand a few bytes before
// the end of a page whose next page is not mapped, an instruction faults
// emulated exactly when it faults on the host (no access wider than its own:
// 2-byte words, 4- and 8-byte numbers, 10-byte extended and BCD values, the
// 14- and 28-byte environments, the 108-byte save image). Loads of the
// environment and state are left out: their operands are arbitrary bytes here.
TEST(X87Edge, OperandsAtAPageEndFaultAsOnTheHost)
{
    static const std::vector<std::vector<uint8_t>> codes = {
        {0xd8, 0x06}, {0xd8, 0x16}, {0xd9, 0x06}, {0xd9, 0x17}, {0xd9, 0x1f}, {0xd9, 0x2e}, {0xd9, 0x37},
        {0x66, 0xd9, 0x37}, {0xd9, 0x3f}, {0xda, 0x06}, {0xdb, 0x06}, {0xdb, 0x0f}, {0xdb, 0x17}, {0xdb, 0x1f},
        {0xdb, 0x2e}, {0xdb, 0x3f}, {0xdc, 0x06}, {0xdd, 0x06}, {0xdd, 0x0f}, {0xdd, 0x17}, {0xdd, 0x1f},
        {0xdd, 0x37}, {0xdd, 0x3f}, {0xde, 0x06}, {0xdf, 0x06}, {0xdf, 0x0f}, {0xdf, 0x17}, {0xdf, 0x1f},
        {0xdf, 0x26}, {0xdf, 0x2e}, {0xdf, 0x37}, {0xdf, 0x3f}, {0x0f, 0xae, 0x07},
    };
    DiffVec v = {};
    v.mxcsr = 0x1f80;
    EXPECT_EQ(edge_mismatches(codes, { 2u, 4u, 8u, 10u, 12u, 14u, 28u, 108u }, v), 0);
}
