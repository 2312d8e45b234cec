// Differential tables: the snippets of diff32 over boundary operands, run
// natively and emulated (32-bit code in both programs).
#include <cstdio>
#include <vector>
#include <gtest/gtest.h>
#include "diff_runner.h"

namespace {

// One 12-byte entry of the table that follows the 4-byte count at the start of the binary. The
// three uint32_t leave no padding, and the stride of 12 below relies on that. The offset counts
// from the start of the file, not from the end of the table.
struct Snippet {
    uint32_t offset, len, mask;
};

// A file that cannot be opened gives an empty vector, which the caller's size assertion turns into
// a failure.
std::vector<uint8_t> load_bin(const char *name)
{
    std::string path = std::string(VEXA_GUEST_DIR) + "/" + name + ".bin";
    std::vector<uint8_t> out;
    if (FILE *f = fopen(path.c_str(), "rb")) {
        // An int, because EOF must stay distinct from a 0xff byte.
        int c;
        while ((c = fgetc(f)) != EOF)
            out.push_back(uint8_t(c));
        fclose(f);
    }
    return out;
}

// The edges of the signed and unsigned ranges at 8, 16 and 32 bits, plus one mixed pattern.
const uint32_t boundary[] = {0, 1, 0x7f, 0x80, 0xff, 0x7fff, 0x8000, 0xffff,
                             0x7fffffff, 0x80000000, 0xffffffff, 0x12345678};

}   // namespace

TEST(TranslateDiff, SnippetsAgreeOverBoundaryOperands)
{
    std::vector<uint8_t> bin = load_bin("diff32");
    ASSERT_GT(bin.size(), 4u) << "guest binary missing";
    uint32_t count;
    memcpy(&count, bin.data(), 4);
    // A table with no entries would run nothing and still pass, so a minimum is required.
    ASSERT_GE(count, 25u);
    int failures = 0;
    for (uint32_t k = 0; k < count; k++) {
        Snippet sn;
        memcpy(&sn, bin.data() + 4 + 12 * k, sizeof sn);
        for (uint32_t a : boundary)
            for (uint32_t b : boundary)
                for (uint32_t cf : {0u, 0x8d5u}) {
                    // The last two operands are derived instead of looped over, which keeps a
                    // snippet at 12 * 12 * 2 = 288 runs. The addition may wrap: b = 0xffffffff
                    // gives d = 0x01010100.
                    uint32_t c = a ^ 0x5555aaaa, d = b + 0x01010101;
                    DiffResult r = diff_run(bin.data() + sn.offset, sn.len, a, b, c, d, cf, sn.mask);
                    // The increment is reached only on a mismatch, so every mismatch is counted
                    // but just the first ten are printed.
                    if (!r.mismatch.empty() && failures++ < 10)
                        ADD_FAILURE() << "snippet " << k + 1 << " a=" << std::hex << a << " b=" << b
                                      << " flags=" << cf << ": " << r.mismatch;
                }
    }
    EXPECT_EQ(failures, 0);
}

// Integer instructions at a page end: each memory form, with its operand a
// few bytes before the end of a page whose next page is not mapped, faults
// emulated exactly when it faults on the host (bytes, words, doublewords,
// CMPXCHG8B's quadword, the string forms at ESI and EDI).
TEST(TranslateDiff, IntegerOperandsAtAPageEndFaultAsOnTheHost)
{
    // The ModRM bytes here address [ESI] or [EDI] without displacement; their middle three bits
    // choose a register or the operation. After 0xf6, 0x1e is 00 011 110: /3, NEG byte [ESI].
    static const std::vector<std::vector<uint8_t>> codes = {
        {0x8a, 0x06}, {0x66, 0x8b, 0x06}, {0x8b, 0x06}, {0x88, 0x07}, {0x66, 0x89, 0x07}, {0x89, 0x07},
        {0x0f, 0xb6, 0x06}, {0x0f, 0xb7, 0x06}, {0x0f, 0xbe, 0x06}, {0x0f, 0xbf, 0x06},
        {0x00, 0x06}, {0x66, 0x01, 0x06}, {0x01, 0x06}, {0x80, 0x36, 0x5a}, {0x66, 0x83, 0x06, 0x03},
        {0x81, 0x2e, 0x44, 0x33, 0x22, 0x11}, {0x38, 0x06}, {0x3b, 0x06}, {0x84, 0x06}, {0x85, 0x06},
        {0xfe, 0x06}, {0x66, 0xff, 0x0e}, {0xf6, 0x1e}, {0xf7, 0x16}, {0xf6, 0x26}, {0x66, 0xf7, 0x2e},
        {0xf7, 0x26}, {0x0f, 0xaf, 0x06}, {0x66, 0x0f, 0xaf, 0x06},
        {0xd0, 0x26}, {0x66, 0xd1, 0x3e}, {0xc1, 0x06, 0x05}, {0xd3, 0x0e}, {0x0f, 0xa4, 0x06, 0x03},
        {0x66, 0x0f, 0xad, 0x06}, {0x0f, 0xa3, 0x1e}, {0x66, 0x0f, 0xab, 0x1e}, {0x0f, 0xba, 0x36, 0x11},
        {0x0f, 0xbc, 0x06}, {0x66, 0x0f, 0xbd, 0x06}, {0x0f, 0x44, 0x06}, {0x66, 0x0f, 0x45, 0x06},
        {0x0f, 0x94, 0x06}, {0x86, 0x06}, {0x66, 0x87, 0x06}, {0x87, 0x06}, {0x0f, 0xc0, 0x06},
        {0x0f, 0xc1, 0x06}, {0x0f, 0xb0, 0x1e}, {0x66, 0x0f, 0xb1, 0x1e}, {0x0f, 0xb1, 0x1e},
        {0x0f, 0xc7, 0x0e}, {0xff, 0x36}, {0x66, 0xff, 0x36}, {0x8f, 0x06}, {0x66, 0x8f, 0x06},
        {0xac}, {0x66, 0xad}, {0xad}, {0xaa}, {0x66, 0xab}, {0xab}, {0xa4}, {0x66, 0xa5}, {0xa5},
        {0xa6}, {0x66, 0xa7}, {0xa7}, {0xae}, {0xaf},
    };
    DiffVec v = {};
    // The power-on MXCSR value, with all SIMD exceptions masked; zero would unmask them.
    v.mxcsr = 0x1f80;
    int failures = 0, budget = 20;
    for (const auto &code : codes)
        for (uint32_t room : { 1u, 2u, 3u, 4u, 6u, 8u }) {
            DiffEdge e = diff_edge_run(code.data(), uint32_t(code.size()), room, v);
            // Agreeing on the fault is not enough: a non-empty detail fails the case too.
            if (e.native_fault != e.emulated_fault || !e.detail.empty()) {
                failures++;
                if (budget-- > 0) {
                    std::string bytes;
                    for (uint8_t b : code) {
                        char t[4];
                        snprintf(t, sizeof t, "%02x ", b);
                        bytes += t;
                    }
                    ADD_FAILURE() << bytes << "with " << room << " bytes before the end: host "
                                  << (e.native_fault ? "faults" : "does not fault") << ", emulated "
                                  << (e.emulated_fault ? "faults" : "does not fault") << " " << e.detail;
                }
            }
        }
    EXPECT_EQ(failures, 0);
}
