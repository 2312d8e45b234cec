// Differential tables: the snippets of diff32 over boundary operands, run
// natively and emulated (32-bit code in both programs).
#include <cstdio>
#include <vector>
#include <gtest/gtest.h>
#include "diff_runner.h"

namespace {

struct Snippet {
    uint32_t offset, len, mask;
};

std::vector<uint8_t> load_bin(const char *name)
{
    std::string path = std::string(VEXA_GUEST_DIR) + "/" + name + ".bin";
    std::vector<uint8_t> out;
    if (FILE *f = fopen(path.c_str(), "rb")) {
        int c;
        while ((c = fgetc(f)) != EOF)
            out.push_back(uint8_t(c));
        fclose(f);
    }
    return out;
}

const uint32_t boundary[] = {0, 1, 0x7f, 0x80, 0xff, 0x7fff, 0x8000, 0xffff,
                             0x7fffffff, 0x80000000, 0xffffffff, 0x12345678};

}   // namespace

TEST(TranslateDiff, SnippetsAgreeOverBoundaryOperands)
{
    std::vector<uint8_t> bin = load_bin("diff32");
    ASSERT_GT(bin.size(), 4u) << "guest binary missing";
    uint32_t count;
    memcpy(&count, bin.data(), 4);
    ASSERT_GE(count, 25u);
    int failures = 0;
    for (uint32_t k = 0; k < count; k++) {
        Snippet sn;
        memcpy(&sn, bin.data() + 4 + 12 * k, sizeof sn);
        for (uint32_t a : boundary)
            for (uint32_t b : boundary)
                for (uint32_t cf : {0u, 0x8d5u}) {
                    uint32_t c = a ^ 0x5555aaaa, d = b + 0x01010101;
                    DiffResult r = diff_run(bin.data() + sn.offset, sn.len, a, b, c, d, cf, sn.mask);
                    if (!r.mismatch.empty() && failures++ < 10)
                        ADD_FAILURE() << "snippet " << k + 1 << " a=" << std::hex << a << " b=" << b
                                      << " flags=" << cf << ": " << r.mismatch;
                }
    }
    EXPECT_EQ(failures, 0);
}
