// MMX and SSE to SSE4.2 against the host CPU: every table cell the host
// supports runs natively and emulated from the same registers, vector state
// and memory, over boundary values (NaNs, infinities, denormals, saturation
// limits, shuffle immediates), in register and memory form.
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>
#include <gtest/gtest.h>
#include "bare_machine.h"
#include "translate_diff_table.h"

namespace {

// Builds short MMX and SSE machine-code snippets, runs them on the host and in the emulator from
// the same state, and counts the runs that differ. A table of cells and two lists of finished
// snippets supply the bytes; run_trials draws starting states from a seeded generator and passes
// them to diff_run_vec. Reciprocal estimates are held against computed values instead, and
// operands at a page end go through edge_mismatches. The emulated CPU is shared between tests, so
// those using optional instructions hold a FeatureBits object while they run, and host_has drops
// table cells the host cannot execute.
enum : uint32_t {
    NEED_SSSE3 = 0x200, NEED_SSE41 = 0x80000, NEED_SSE42 = 0x100000,   // CPUID.1:ECX
};

// Operand kinds of a cell, for the ModRM bytes the tests build.
enum Kind {
    XX,      // xmm, xmm/m
    MM,      // mm, mm/m
    XX_REG,  // register form only
    XX_MEM,  // memory form only
    MM_REG,
    MM_MEM,
};

// One opcode with everything needed to build its snippets. The op bytes stop before ModRM, so a
// test appends a ModRM byte and then, only if imms is not empty, one immediate. The kind decides
// which ModRM forms are legal to append.
struct Cell {
    const char *name;
    std::vector<uint8_t> op;     // prefixes and opcode bytes before ModRM
    Kind kind;
    uint32_t need;               // CPUID.1:ECX bits, on the host and in the test CPU
    std::vector<uint8_t> imms;   // empty: no immediate
};

// Two bits per result lane, lowest lane first. 0xe4 (3,2,1,0 from the top) leaves the order alone,
// 0x1b reverses it, 0x4e swaps the halves, and 0x00 and 0xff spread one lane over all four.
const std::vector<uint8_t> SHUF = {0x00, 0x1b, 0x4e, 0xb1, 0xe4, 0xff, 0x39};
const std::vector<uint8_t> CMP = {0, 1, 2, 3, 4, 5, 6, 7};
// Bits 0-1 name a rounding mode, bit 2 takes the mode from MXCSR instead, and bit 3 suppresses the
// inexact exception. So 1 and 9 round the same way and differ only in the flag they may raise.
const std::vector<uint8_t> ROUND = {0, 1, 2, 3, 4, 8, 9, 0xa, 0xb, 0xc};
// BLENDPD reads two of these bits, BLENDPS four and PBLENDW all eight, so 0x5a selects lane 1 for
// BLENDPD, lanes 1 and 3 for BLENDPS, and words 1, 3, 4 and 6 for PBLENDW.
const std::vector<uint8_t> BLEND = {0x00, 0x01, 0x05, 0x0a, 0x0f, 0x5a, 0xff};
// The high nibble picks the products that enter the sum, the low nibble the lanes that receive it;
// the other lanes become zero. With 0x31, products 0 and 1 are added and land in lane 0 alone.
const std::vector<uint8_t> DP = {0xff, 0x31, 0xf1, 0x0f, 0x73, 0xa5};
// Byte shifts of the two operands joined together. The joined value has 16 bytes for MMX and 32
// for XMM, so 16 already gives zero in the MMX form, while the XMM form needs 32 for that.
const std::vector<uint8_t> ALIGN = {0, 3, 7, 8, 12, 15, 16, 20, 31, 32};
const std::vector<uint8_t> MPSAD = {0, 1, 2, 3, 4, 5, 6, 7};
// Bit 0 chooses words over bytes, bits 2-3 the kind of comparison, bits 4-5 how the result is
// inverted, and bit 6 the form of the index or mask. 0x0d, for instance, is a substring search
// over words.
const std::vector<uint8_t> STRCMP = {0x00, 0x01, 0x04, 0x08, 0x0c, 0x0d, 0x18, 0x30, 0x38, 0x44, 0x40, 0x48, 0x70, 0x7c};

std::vector<uint8_t> p0f(uint8_t b) { return {0x0f, b}; }
std::vector<uint8_t> p66(uint8_t b) { return {0x66, 0x0f, b}; }
std::vector<uint8_t> pf3(uint8_t b) { return {0xf3, 0x0f, b}; }
std::vector<uint8_t> pf2(uint8_t b) { return {0xf2, 0x0f, b}; }
// With x the 66-prefixed XMM column, without it the MMX column of the same opcode.
std::vector<uint8_t> p38(uint8_t b, bool x) { return x ? std::vector<uint8_t>{0x66, 0x0f, 0x38, b} : std::vector<uint8_t>{0x0f, 0x38, b}; }
std::vector<uint8_t> p3a(uint8_t b, bool x) { return x ? std::vector<uint8_t>{0x66, 0x0f, 0x3a, b} : std::vector<uint8_t>{0x0f, 0x3a, b}; }

// The table-emitter cells: MMX/SSE2 integer pairs, SSE floating point by
// column, shuffles, compares, and the three-byte rows.
std::vector<Cell> table_cells()
{
    // A cell with need 0 runs on whatever host the test has, while the others wait for their CPUID
    // bit. The names only label rows and need not be unique: a row of the pairs table gives its
    // name to two cells.
    std::vector<Cell> c;
    static const struct { uint8_t op; const char *name; } pairs[] = {
        {0x60, "punpcklbw"}, {0x61, "punpcklwd"}, {0x62, "punpckldq"}, {0x63, "packsswb"}, {0x64, "pcmpgtb"},
        {0x65, "pcmpgtw"}, {0x66, "pcmpgtd"}, {0x67, "packuswb"}, {0x68, "punpckhbw"}, {0x69, "punpckhwd"},
        {0x6a, "punpckhdq"}, {0x6b, "packssdw"}, {0x74, "pcmpeqb"}, {0x75, "pcmpeqw"}, {0x76, "pcmpeqd"},
        {0xd1, "psrlw"}, {0xd2, "psrld"}, {0xd3, "psrlq"}, {0xd4, "paddq"}, {0xd5, "pmullw"}, {0xd8, "psubusb"},
        {0xd9, "psubusw"}, {0xda, "pminub"}, {0xdb, "pand"}, {0xdc, "paddusb"}, {0xdd, "paddusw"}, {0xde, "pmaxub"},
        {0xdf, "pandn"}, {0xe0, "pavgb"}, {0xe1, "psraw"}, {0xe2, "psrad"}, {0xe3, "pavgw"}, {0xe4, "pmulhuw"},
        {0xe5, "pmulhw"}, {0xe8, "psubsb"}, {0xe9, "psubsw"}, {0xea, "pminsw"}, {0xeb, "por"}, {0xec, "paddsb"},
        {0xed, "paddsw"}, {0xee, "pmaxsw"}, {0xef, "pxor"}, {0xf1, "psllw"}, {0xf2, "pslld"}, {0xf3, "psllq"},
        {0xf4, "pmuludq"}, {0xf5, "pmaddwd"}, {0xf6, "psadbw"}, {0xf8, "psubb"}, {0xf9, "psubw"}, {0xfa, "psubd"},
        {0xfb, "psubq"}, {0xfc, "paddb"}, {0xfd, "paddw"}, {0xfe, "paddd"},
    };
    // One opcode gives two cells: plain 0F works on MMX registers, the 66 prefix on XMM. 0xfc
    // becomes 0F FC and 66 0F FC, both called paddb.
    for (auto &p : pairs) {
        c.push_back({p.name, p0f(p.op), MM, 0, {}});
        c.push_back({p.name, p66(p.op), XX, 0, {}});
    }
    // The quadword unpacks have no MMX column, so they stand outside the pairs table.
    c.push_back({"punpcklqdq", p66(0x6c), XX, 0, {}});
    c.push_back({"punpckhqdq", p66(0x6d), XX, 0, {}});
    c.push_back({"unpcklps", p0f(0x14), XX, 0, {}});
    c.push_back({"unpcklpd", p66(0x14), XX, 0, {}});
    c.push_back({"unpckhps", p0f(0x15), XX, 0, {}});
    c.push_back({"unpckhpd", p66(0x15), XX, 0, {}});
    // These four write no vector register. Their whole result is in EFLAGS, so they are tested
    // only through the flags run_trials has compared.
    c.push_back({"ucomiss", p0f(0x2e), XX, 0, {}});
    c.push_back({"ucomisd", p66(0x2e), XX, 0, {}});
    c.push_back({"comiss", p0f(0x2f), XX, 0, {}});
    c.push_back({"comisd", p66(0x2f), XX, 0, {}});
    // 51-5F in four columns (52, 53 approximations: see their own test).
    static const struct { uint8_t op; const char *name; bool cols[4]; } fp[] = {
        {0x51, "sqrt", {1, 1, 1, 1}}, {0x54, "and", {1, 1, 0, 0}}, {0x55, "andn", {1, 1, 0, 0}},
        {0x56, "or", {1, 1, 0, 0}}, {0x57, "xor", {1, 1, 0, 0}}, {0x58, "add", {1, 1, 1, 1}},
        {0x59, "mul", {1, 1, 1, 1}}, {0x5a, "cvt", {1, 1, 1, 1}}, {0x5b, "cvtdq/ps", {1, 1, 1, 0}},
        {0x5c, "sub", {1, 1, 1, 1}}, {0x5d, "min", {1, 1, 1, 1}}, {0x5e, "div", {1, 1, 1, 1}},
        {0x5f, "max", {1, 1, 1, 1}},
    };
    // The columns are no prefix, 66, F3 and F2, in that order: packed single, packed double,
    // scalar single and scalar double for the arithmetic rows. An empty column must stay 0,
    // because the bitwise rows have no scalar encoding and 5B has no F2 one.
    for (auto &f : fp) {
        if (f.cols[0]) c.push_back({f.name, p0f(f.op), XX, 0, {}});
        if (f.cols[1]) c.push_back({f.name, p66(f.op), XX, 0, {}});
        if (f.cols[2]) c.push_back({f.name, pf3(f.op), XX, 0, {}});
        if (f.cols[3]) c.push_back({f.name, pf2(f.op), XX, 0, {}});
    }
    c.push_back({"pshufw", p0f(0x70), MM, 0, SHUF});
    c.push_back({"pshufd", p66(0x70), XX, 0, SHUF});
    c.push_back({"pshufhw", pf3(0x70), XX, 0, SHUF});
    c.push_back({"pshuflw", pf2(0x70), XX, 0, SHUF});
    c.push_back({"haddpd", p66(0x7c), XX, 0, {}});
    c.push_back({"haddps", pf2(0x7c), XX, 0, {}});
    c.push_back({"hsubpd", p66(0x7d), XX, 0, {}});
    c.push_back({"hsubps", pf2(0x7d), XX, 0, {}});
    c.push_back({"cmpps", p0f(0xc2), XX, 0, CMP});
    c.push_back({"cmppd", p66(0xc2), XX, 0, CMP});
    c.push_back({"cmpss", pf3(0xc2), XX, 0, CMP});
    c.push_back({"cmpsd", pf2(0xc2), XX, 0, CMP});
    c.push_back({"shufps", p0f(0xc6), XX, 0, SHUF});
    // Only bits 0 and 1 count for two double lanes, so these four values cover every selection.
    c.push_back({"shufpd", p66(0xc6), XX, 0, {0, 1, 2, 3}});
    c.push_back({"addsubpd", p66(0xd0), XX, 0, {}});
    c.push_back({"addsubps", pf2(0xd0), XX, 0, {}});
    c.push_back({"cvttpd2dq", p66(0xe6), XX, 0, {}});
    c.push_back({"cvtdq2pd", pf3(0xe6), XX, 0, {}});
    c.push_back({"cvtpd2dq", pf2(0xe6), XX, 0, {}});
    // The masked stores leave both registers alone and write memory at EDI, one byte for each mask
    // byte whose top bit is set. A memory ModRM is not a legal encoding for them, hence the
    // register-only kinds.
    c.push_back({"maskmovq", p0f(0xf7), MM_REG, 0, {}});
    c.push_back({"maskmovdqu", p66(0xf7), XX_REG, 0, {}});
    // 0F 38
    static const struct { uint8_t op; const char *name; } ssse3[] = {
        {0x00, "pshufb"}, {0x01, "phaddw"}, {0x02, "phaddd"}, {0x03, "phaddsw"}, {0x04, "pmaddubsw"},
        {0x05, "phsubw"}, {0x06, "phsubd"}, {0x07, "phsubsw"}, {0x08, "psignb"}, {0x09, "psignw"},
        {0x0a, "psignd"}, {0x0b, "pmulhrsw"}, {0x1c, "pabsb"}, {0x1d, "pabsw"}, {0x1e, "pabsd"},
    };
    for (auto &p : ssse3) {
        c.push_back({p.name, p38(p.op, false), MM, NEED_SSSE3, {}});
        c.push_back({p.name, p38(p.op, true), XX, NEED_SSSE3, {}});
    }
    // The SSE4.1 opcodes that take no immediate, all with the 66 prefix only. 10, 14 and 15 read
    // XMM0 as a hidden mask, which ModRM does not show, and 17 changes nothing but flags.
    static const uint8_t sse41_38[] = {0x10, 0x14, 0x15, 0x17, 0x20, 0x21, 0x22, 0x23, 0x24, 0x25, 0x28, 0x29,
                                       0x2b, 0x30, 0x31, 0x32, 0x33, 0x34, 0x35, 0x38, 0x39, 0x3a, 0x3b, 0x3c,
                                       0x3d, 0x3e, 0x3f, 0x40, 0x41};
    for (uint8_t op : sse41_38)
        c.push_back({"0f38 sse4.1", p38(op, true), XX, NEED_SSE41, {}});
    // This load has no register encoding, so the register forms must not be built for it.
    c.push_back({"movntdqa", p38(0x2a, true), XX_MEM, NEED_SSE41, {}});
    c.push_back({"pcmpgtq", p38(0x37, true), XX, NEED_SSE42, {}});
    // 0F 3A
    c.push_back({"palignr", p3a(0x0f, false), MM, NEED_SSSE3, ALIGN});
    c.push_back({"palignr", p3a(0x0f, true), XX, NEED_SSSE3, ALIGN});
    for (uint8_t op = 0x08; op <= 0x0b; op++)
        c.push_back({"round", p3a(op, true), XX, NEED_SSE41, ROUND});
    c.push_back({"blendps", p3a(0x0c, true), XX, NEED_SSE41, BLEND});
    c.push_back({"blendpd", p3a(0x0d, true), XX, NEED_SSE41, BLEND});
    c.push_back({"pblendw", p3a(0x0e, true), XX, NEED_SSE41, BLEND});
    c.push_back({"dpps", p3a(0x40, true), XX, NEED_SSE41, DP});
    // Two lanes use only bits 0-1 and 4-5, so DPPD has its own list instead of DP; 0x00 sums
    // nothing and clears both lanes.
    c.push_back({"dppd", p3a(0x41, true), XX, NEED_SSE41, {0x33, 0x31, 0x13, 0x22, 0x00}});
    c.push_back({"mpsadbw", p3a(0x42, true), XX, NEED_SSE41, MPSAD});
    // 60 and 61 take their string lengths from EAX and EDX, which are 3 and 5 by run_trials'
    // defaults. 62 and 63 end a string at its first zero element.
    for (uint8_t op = 0x60; op <= 0x63; op++)
        c.push_back({"pcmpstr", p3a(op, true), XX, NEED_SSE42, STRCMP});
    return c;
}

// Boundary lanes: integers at the saturation limits, floats and doubles at
// zeros, denormals, the largest finite, infinities and NaNs of both kinds.
const uint32_t lanes32[] = {
    0, 1, 0x7f, 0x80, 0xff, 0x7fff, 0x8000, 0xffff, 0x7fffffff, 0x80000000, 0xffffffff, 0x00ff00ff,
    0x3f800000, 0xbfc00000, 0x7f800000, 0xff800000, 0x7fc00000, 0x7fa00000, 0xffc00001, 0x00000001,
    0x807fffff, 0x7f7fffff, 0x00800000, 0x3f000000, 0x40200000, 0x4f000000, 0xcf000000, 0x4effffff,
    0x40400000, 0xc0200000, 0x3fc00000, 0x41200000, 0x00410061, 0x00620000,
};
// Several values sit at conversion limits: 0x41dfffffffc00000 is 2^31 - 1 and still fits an int32,
// 0x41e0000000000000 is 2^31 and does not, and 0xc1e0000000200000 is -2^31 - 1, just below the
// range. 0x36a0000000000000 is 2^-149, the smallest single denormal.
const uint64_t lanes64[] = {
    0, 0x3ff0000000000000, 0xbff8000000000000, 0x7ff0000000000000, 0xfff0000000000000, 0x7ff8000000000000,
    0x7ff4000000000000, 0xfff8000000000001, 1, 0x800fffffffffffff, 0x7fefffffffffffff, 0x0010000000000000,
    0x8000000000000000, 0x41e0000000000000, 0xc1e0000000200000, 0x4004000000000000, 0x3fe0000000000000,
    0x41dfffffffc00000, 0x43e0000000000000, 0x400c000000000000, 0xc004000000000000, 0x3ff8000000000000,
    0x36a0000000000000, 0x47efffffe0000000,
};

// bytes must be a multiple of 8, because the 64-bit case writes whole quads and would run past the
// end otherwise.
void fill_image(std::mt19937 &rng, uint8_t *p, int bytes)
{
    // The choice is made once for the whole image, so every lane of a register holds a value meant
    // for that width. Uniformly random bits would seldom give an infinity, a zero or a saturation
    // limit.
    switch (rng() % 3) {
    case 0:   // 32-bit lanes
        for (int i = 0; i < bytes; i += 4) {
            uint32_t v = lanes32[rng() % std::size(lanes32)];
            memcpy(p + i, &v, 4);
        }
        break;
    case 1:   // 64-bit lanes
        for (int i = 0; i < bytes; i += 8) {
            uint64_t v = lanes64[rng() % std::size(lanes64)];
            memcpy(p + i, &v, 8);
        }
        break;
    default:   // bytes near the limits, shift counts
        for (int i = 0; i < bytes; i++) {
            static const uint8_t b[] = {0, 1, 2, 7, 8, 0x0f, 0x10, 0x3f, 0x40, 0x7f, 0x80, 0x81, 0xfe, 0xff};
            p[i] = b[rng() % std::size(b)];
        }
        break;
    }
}

// All draws come from the caller's generator, so the state depends on how many were made before.
// Adding or moving a draw changes every later state for the same seed.
DiffVec random_state(std::mt19937 &rng, uint32_t mxcsr)
{
    DiffVec v = {};
    for (auto &x : v.xmm)
        fill_image(rng, x, 16);
    for (auto &m : v.mm)
        fill_image(rng, (uint8_t *)&m, 8);
    // Two calls let the halves of the memory area hold different kinds of lane.
    fill_image(rng, v.mem, 64);
    fill_image(rng, v.mem + 64, 64);
    v.mxcsr = mxcsr;
    // Small shift counts now and then, so shifts do not always clear.
    if (rng() % 3 == 0) {
        // A packed shift reads its count as one 64-bit number, so the seven bytes above the small
        // one must be zero or the count would still be huge. Counts reach 19, which is past the
        // width of a word lane but within a dword or quad.
        v.xmm[1][0] = uint8_t(rng() % 20);
        memset(&v.xmm[1][1], 0, 7);
        v.mm[1] = rng() % 20;
        v.mem[0] = uint8_t(rng() % 20);
        memset(&v.mem[1], 0, 7);
    }
    return v;
}

// True only if the host has every bit in need, and for 0 as well. A bit other than the three
// tested here would count as present, so a new NEED_ constant needs its own check.
bool host_has(uint32_t need)
{
    __builtin_cpu_init();
    if ((need & NEED_SSSE3) && !__builtin_cpu_supports("ssse3"))
        return false;
    if ((need & NEED_SSE41) && !__builtin_cpu_supports("sse4.1"))
        return false;
    if ((need & NEED_SSE42) && !__builtin_cpu_supports("sse4.2"))
        return false;
    return true;
}

// The test CPU gets the SSSE3, SSE4.1 and SSE4.2 bits for the length of a test.
struct FeatureBits {
    // The CPUID words as they were before the constructor added bits. The destructor writes them
    // back whole, also when a test leaves early through a skip or a failed assertion, so later
    // tests do not inherit the features.
    uint32_t saved_ecx, saved_ext;
    explicit FeatureBits(uint32_t ecx, uint32_t ext = 0)
    {
        bare_machine_init();
        saved_ecx = bare_cpu()->cpuid_1_ecx;
        saved_ext = bare_cpu()->cpuid_ext_edx;
        bare_cpu()->cpuid_1_ecx |= ecx;
        bare_cpu()->cpuid_ext_edx |= ext;
    }
    ~FeatureBits()
    {
        bare_cpu()->cpuid_1_ecx = saved_ecx;
        bare_cpu()->cpuid_ext_edx = saved_ext;
    }
};

std::string hex(const std::vector<uint8_t> &b)
{
    std::string s;
    // Two digits, a space and the terminating zero. The trailing space also separates the last
    // byte from the word that follows in the failure message.
    char t[4];
    for (uint8_t x : b) {
        snprintf(t, sizeof t, "%02x ", x);
        s += t;
    }
    return s;
}

// Runs code natively and emulated from `trials` random states; returns the failures reported.
int run_trials(const std::vector<uint8_t> &code, int trials, uint32_t seed, uint32_t mxcsr = 0x1f80,
               uint32_t eax = 3, uint32_t edx = 5, int *budget = nullptr)
{
    // The seed fixes the whole sequence, so a failing trial can be repeated, but only by drawing
    // the trials before it too.
    std::mt19937 rng(seed);
    int failures = 0;
    // Which NaN a DPPS lane gets when NaNs meet in its sums differs between
    // processors (some give each lane its own), so any NaN agrees there.
    static const uint8_t dpps[4] = {0x66, 0x0f, 0x3a, 0x40};
    // The length test keeps memcmp within the snippet. Only DPPS is given this latitude; for other
    // code a differing NaN counts as a mismatch.
    bool any_nan = code.size() > 4 && !memcmp(code.data(), dpps, 4);
    for (int t = 0; t < trials; t++) {
        DiffVec v = random_state(rng, mxcsr);
        // 0x8d5 is CF, PF, AF, ZF, SF and OF. Even trials pass 0 and odd ones all six, so an
        // instruction that clears a flag can be told from one that leaves it alone.
        DiffResult r = diff_run_vec(code.data(), (uint32_t)code.size(), eax, 0x11223344, 0x80000001, edx,
                                    t & 1 ? 0x8d5 : 0, 0x8d5, v, nullptr, any_nan);
        if (!r.mismatch.empty()) {
            failures++;
            // The budget is shared between calls and limits only the messages. failures goes on
            // counting after it is spent, so the caller's final check still fails; without a
            // budget each mismatch is printed.
            if (!budget || (*budget)-- > 0)
                ADD_FAILURE() << hex(code) << "trial " << t << ": " << r.mismatch;
        }
    }
    return failures;
}

}   // namespace

// Each cell the host supports runs with each of its immediates, in up to three operand forms.
TEST(TranslateSseDiff, TableCellsAgreeWithTheHost)
{
    FeatureBits bits(NEED_SSSE3 | NEED_SSE41 | NEED_SSE42);
    int failures = 0, budget = 20, cells = 0;
    for (const Cell &c : table_cells()) {
        if (!host_has(c.need))
            continue;
        cells++;
        // The placeholder makes the loop over immediates run once for a cell that has none. It is
        // not added to the code, since that step looks at c.imms itself.
        std::vector<uint8_t> imms = c.imms.empty() ? std::vector<uint8_t>{0} : c.imms;
        bool reg = c.kind != XX_MEM && c.kind != MM_MEM, mem = c.kind != XX_REG && c.kind != MM_REG;
        for (uint8_t imm : imms)
            for (int form = 0; form < 3; form++) {
                // xmm0/mm0 with register 1, the same register twice, or [esi]
                static const uint8_t modrm[3] = {0xc1, 0xd2, 0x06};
                // Forms 0 and 1 are registers, form 2 is memory; those the kind forbids would be
                // invalid encodings.
                if ((form < 2 && !reg) || (form == 2 && !mem))
                    continue;
                std::vector<uint8_t> code = c.op;
                code.push_back(modrm[form]);
                if (!c.imms.empty())
                    code.push_back(imm);
                // form is below 7, so each cell and form has its own seed. The immediate is not
                // part of it, so all immediates of a form meet the same states. Six trials for
                // each of SHUF's seven values make 42, against 24 for a cell without immediates.
                failures += run_trials(code, c.imms.empty() ? 24 : 6, 1000 + cells * 7 + form, 0x1f80, 3, 5, &budget);
            }
    }
    // Guards against a pass that tested almost nothing. The table has 184 cells with need 0, and
    // the SSSE3 ones raise that to 216, so a host without SSSE3 fails here.
    EXPECT_GT(cells, 200);
    EXPECT_EQ(failures, 0);
}

TEST(TranslateSseDiff, RoundingControlOfMxcsrIsHonoured)
{
    // add, sub, mul, div, sqrt, the conversions and ROUNDPS with imm bit 2, in each rounding mode.
    const std::vector<std::vector<uint8_t>> codes = {
        {0x0f, 0x58, 0xc1}, {0x66, 0x0f, 0x5c, 0xc1}, {0xf3, 0x0f, 0x59, 0xc1}, {0xf2, 0x0f, 0x5e, 0xc1},
        {0x0f, 0x51, 0xc1}, {0x66, 0x0f, 0x51, 0x06}, {0x66, 0x0f, 0x5a, 0xc1}, {0xf2, 0x0f, 0x5a, 0xc1},
        {0x66, 0x0f, 0x5b, 0xc1}, {0xf2, 0x0f, 0xe6, 0xc1}, {0xf2, 0x0f, 0x2d, 0xc1}, {0xf3, 0x0f, 0x2d, 0xc1},
        {0x0f, 0x5b, 0xc1}, {0xf3, 0x0f, 0x2a, 0xc3}, {0x66, 0x0f, 0x3a, 0x08, 0xc1, 0x04},
        {0x66, 0x0f, 0x3a, 0x40, 0xc1, 0xff}, {0x66, 0x0f, 0x2d, 0xc1}, {0x0f, 0x2d, 0xc1},
    };
    FeatureBits bits(NEED_SSE41);
    int failures = 0, budget = 10;
    // The rounding field is bits 13-14 of MXCSR: rc 1 gives 0x3f80 (down), 2 gives 0x5f80 (up) and
    // 3 gives 0x7f80 (toward zero), with all exceptions still masked. The seed leaves rc out, so
    // each mode gets the same inputs.
    for (uint32_t rc = 0; rc < 4; rc++)
        for (size_t i = 0; i < codes.size(); i++)
            failures += run_trials(codes[i], 24, 77 + i, 0x1f80 | rc << 13, 3, 5, &budget);
    EXPECT_EQ(failures, 0);
}

namespace {

// The hand-decoded cells. Register forms name xmm0/mm0 and register 1;
// memory forms [esi] (and [edi] for stores).
std::vector<std::vector<uint8_t>> hand_decoded_codes()
{
    // Displacements follow the alignment rules: the unaligned moves use 1, 3 or 5, while MOVAPS
    // uses 0x10, as an odd one would fault. Shift counts go to the lane width and beyond, such as
    // 0x10 for words and 0x40 for quads.
    return {
        {0x0f, 0x10, 0xc1}, {0x0f, 0x10, 0x06}, {0x66, 0x0f, 0x10, 0x06}, {0x0f, 0x28, 0xc1},
        {0x66, 0x0f, 0x28, 0x06}, {0x66, 0x0f, 0x6f, 0x06}, {0xf3, 0x0f, 0x6f, 0x46, 0x03},
        {0x0f, 0x11, 0x07}, {0x66, 0x0f, 0x11, 0xc8}, {0x0f, 0x29, 0x47, 0x10}, {0x66, 0x0f, 0x7f, 0x07},
        {0xf3, 0x0f, 0x7f, 0x47, 0x05}, {0x0f, 0x2b, 0x07}, {0x66, 0x0f, 0x2b, 0x07}, {0x66, 0x0f, 0xe7, 0x07},
        {0xf2, 0x0f, 0xf0, 0x46, 0x01},
        {0xf3, 0x0f, 0x10, 0xc1}, {0xf3, 0x0f, 0x10, 0x06}, {0xf3, 0x0f, 0x11, 0xc8}, {0xf3, 0x0f, 0x11, 0x07},
        {0xf2, 0x0f, 0x10, 0xc1}, {0xf2, 0x0f, 0x10, 0x06}, {0xf2, 0x0f, 0x11, 0xc8}, {0xf2, 0x0f, 0x11, 0x07},
        {0x0f, 0x12, 0xc1}, {0x0f, 0x12, 0x06}, {0x66, 0x0f, 0x12, 0x06}, {0x0f, 0x13, 0x07}, {0x66, 0x0f, 0x13, 0x07},
        {0x0f, 0x16, 0xc1}, {0x0f, 0x16, 0x06}, {0x66, 0x0f, 0x16, 0x06}, {0x0f, 0x17, 0x07}, {0x66, 0x0f, 0x17, 0x07},
        {0xf3, 0x0f, 0x12, 0xc1}, {0xf3, 0x0f, 0x12, 0x06}, {0xf3, 0x0f, 0x16, 0xc1}, {0xf3, 0x0f, 0x16, 0x06},
        {0xf2, 0x0f, 0x12, 0xc1}, {0xf2, 0x0f, 0x12, 0x06}, {0xf3, 0x0f, 0x7e, 0xc1}, {0xf3, 0x0f, 0x7e, 0x06},
        {0x66, 0x0f, 0xd6, 0xc8}, {0x66, 0x0f, 0xd6, 0x07}, {0xf2, 0x0f, 0xd6, 0xc1}, {0xf3, 0x0f, 0xd6, 0xc1},
        {0x0f, 0x6f, 0xc1}, {0x0f, 0x6f, 0x06}, {0x0f, 0x7f, 0xc8}, {0x0f, 0x7f, 0x07}, {0x0f, 0xe7, 0x07},
        // MOVD with general registers and memory
        {0x0f, 0x6e, 0xc3}, {0x0f, 0x6e, 0x06}, {0x66, 0x0f, 0x6e, 0xc1}, {0x66, 0x0f, 0x6e, 0x06},
        {0x0f, 0x7e, 0xc3}, {0x0f, 0x7e, 0x07}, {0x66, 0x0f, 0x7e, 0xc2}, {0x66, 0x0f, 0x7e, 0x07},
        // masks, word insert and extract
        {0x0f, 0x50, 0xc1}, {0x66, 0x0f, 0x50, 0xd9}, {0x0f, 0xd7, 0xc1}, {0x66, 0x0f, 0xd7, 0xd1},
        {0x0f, 0xc4, 0xc3, 0x02}, {0x0f, 0xc4, 0x06, 0x07}, {0x66, 0x0f, 0xc4, 0xc3, 0x05},
        {0x66, 0x0f, 0xc4, 0x06, 0x0b}, {0x0f, 0xc5, 0xc1, 0x03}, {0x66, 0x0f, 0xc5, 0xd9, 0x06},
        // conversions
        {0xf3, 0x0f, 0x2a, 0xc3}, {0xf2, 0x0f, 0x2a, 0xc1}, {0xf3, 0x0f, 0x2a, 0x06}, {0xf2, 0x0f, 0x2a, 0x06},
        {0xf3, 0x0f, 0x2c, 0xc1}, {0xf2, 0x0f, 0x2c, 0xd9}, {0xf3, 0x0f, 0x2d, 0x06}, {0xf2, 0x0f, 0x2d, 0x06},
        {0xf3, 0x0f, 0x2c, 0x06}, {0xf2, 0x0f, 0x2c, 0x06},
        {0x0f, 0x2a, 0xc1}, {0x0f, 0x2a, 0x06}, {0x66, 0x0f, 0x2a, 0xc1}, {0x66, 0x0f, 0x2a, 0x06},
        {0x0f, 0x2c, 0xc1}, {0x0f, 0x2d, 0x06}, {0x66, 0x0f, 0x2c, 0xc1}, {0x66, 0x0f, 0x2d, 0x06},
        // shifts by an immediate (PSRLDQ, PSLLDQ by bytes)
        {0x0f, 0x71, 0xd0, 0x03}, {0x0f, 0x71, 0xe1, 0x0f}, {0x0f, 0x71, 0xf2, 0x10}, {0x66, 0x0f, 0x71, 0xd0, 0x01},
        {0x66, 0x0f, 0x71, 0xe1, 0x11}, {0x66, 0x0f, 0x71, 0xf2, 0x05}, {0x0f, 0x72, 0xd0, 0x1f},
        {0x0f, 0x72, 0xe1, 0x21}, {0x66, 0x0f, 0x72, 0xf2, 0x07}, {0x66, 0x0f, 0x72, 0xe3, 0x40},
        {0x0f, 0x73, 0xd0, 0x3f}, {0x0f, 0x73, 0xf1, 0x40}, {0x66, 0x0f, 0x73, 0xd0, 0x05},
        {0x66, 0x0f, 0x73, 0xda, 0x03}, {0x66, 0x0f, 0x73, 0xdb, 0x11}, {0x66, 0x0f, 0x73, 0xfa, 0x0f},
        {0x66, 0x0f, 0x73, 0xf9, 0x01},
        // EMMS between MMX operations
        {0x0f, 0xfc, 0xc1, 0x0f, 0x77, 0x0f, 0xef, 0xd2},
    };
}

// PEXTR/PINSR/EXTRACTPS/INSERTPS lanes and CRC32, with registers and memory.
std::vector<std::vector<uint8_t>> lane_codes()
{
    std::vector<std::vector<uint8_t>> codes;
    // Unused high bits of the lane number are ignored: 0x13 picks lane 3 at every width, and 0x0f
    // picks byte 15, word 7 or dword 3. Opcodes 14 to 17 write the operand named by EBX or [esi],
    // 20 and 22 read it.
    for (uint8_t imm : {0x00, 0x03, 0x05, 0x0f, 0x13})
        for (uint8_t op : {0x14, 0x15, 0x16, 0x17, 0x20, 0x22}) {
            codes.push_back({0x66, 0x0f, 0x3a, op, 0xc3, imm});     // with EBX
            codes.push_back({0x66, 0x0f, 0x3a, op, 0x06, imm});     // with [esi] / [esi]
        }
    // Bits 6-7 are the source lane, 4-5 the destination and 0-3 the lanes to clear afterwards.
    // 0xb2 moves lane 2 to lane 3 and clears lane 1; 0x4f clears everything. The memory form reads
    // a single dword and ignores the source lane.
    for (uint8_t imm : {0x00, 0x4f, 0x10, 0xe5, 0x3a, 0xb2}) {
        codes.push_back({0x66, 0x0f, 0x3a, 0x21, 0xc1, imm});      // INSERTPS
        codes.push_back({0x66, 0x0f, 0x3a, 0x21, 0x06, imm});
    }
    // CRC32 of 8, 16 and 32 bits from registers (AH included) and memory.
    for (auto c : std::vector<std::vector<uint8_t>>{
             {0xf2, 0x0f, 0x38, 0xf0, 0xc3}, {0xf2, 0x0f, 0x38, 0xf0, 0xc4}, {0xf2, 0x0f, 0x38, 0xf0, 0x06},
             {0x66, 0xf2, 0x0f, 0x38, 0xf1, 0xc3}, {0x66, 0xf2, 0x0f, 0x38, 0xf1, 0x06},
             {0xf2, 0x0f, 0x38, 0xf1, 0xc3}, {0xf2, 0x0f, 0x38, 0xf1, 0x06}, {0xf2, 0x0f, 0x38, 0xf1, 0xd0}})
        codes.push_back(c);
    return codes;
}

}   // namespace

TEST(TranslateSseDiff, HandDecodedMovesAndConversionsAgreeWithTheHost)
{
    // General registers: EAX, EBX, ECX, EDX from the runner.
    const std::vector<std::vector<uint8_t>> codes = hand_decoded_codes();
    int failures = 0, budget = 20;
    // EAX and EDX serve these snippets only as destinations. Starting them with high bits set
    // exposes a mask or word extract that fails to clear the upper part.
    for (size_t i = 0; i < codes.size(); i++)
        failures += run_trials(codes[i], 16, 300 + i, 0x1f80, 0x80000000, 0xfffffff9, &budget);
    EXPECT_EQ(failures, 0);
}

TEST(TranslateSseDiff, LaneInsertExtractAndCrc32AgreeWithTheHost)
{
    FeatureBits bits(NEED_SSE41 | NEED_SSE42);
    // Native execution would fault without these bits, and since the list mixes both extensions,
    // the test needs them together.
    if (!host_has(NEED_SSE41 | NEED_SSE42))
        GTEST_SKIP() << "host lacks SSE4.2";
    std::vector<std::vector<uint8_t>> codes = lane_codes();
    int failures = 0, budget = 20;
    for (size_t i = 0; i < codes.size(); i++)
        failures += run_trials(codes[i], 8, 900 + i, 0x1f80, 0x12345678, 0xdeadbeef, &budget);
    EXPECT_EQ(failures, 0);
}

TEST(TranslateSseDiff, ExplicitLengthStringComparesReadEaxAndEdx)
{
    FeatureBits bits(NEED_SSE42);
    if (!host_has(NEED_SSE42))
        GTEST_SKIP() << "host lacks SSE4.2";
    int failures = 0, budget = 10;
    // Lengths count by absolute value and saturate at 16 bytes or 8 words. 17 and 0xfffffff0 (-16)
    // therefore both act as 16, and 0x80000000, which has no positive int32 counterpart, must
    // saturate too. EDX runs from 9 to 16, since len 17 gives 16 - 1 = 15.
    for (uint32_t len : {0u, 3u, 8u, 16u, 17u, 0xfffffff0u, 0x80000000u})
        for (uint8_t op : {0x60, 0x61})
            for (uint8_t imm : {0x00, 0x01, 0x0c, 0x44, 0x38})
                failures += run_trials({0x66, 0x0f, 0x3a, op, 0xc1, imm}, 4, len + op + imm, 0x1f80, len, 16 - (len & 7),
                                       &budget);
    EXPECT_EQ(failures, 0);
}

TEST(TranslateSseDiff, ReciprocalEstimatesStayWithinTheirPrecision)
{
    // RCPPS, RSQRTPS and their scalar forms are estimates: compare the
    // emulated result with the exact value to 1.5 x 2^-12 on ordinary inputs.
    const float inputs[] = {1.0f, 3.0f, 0.1f, 1000.0f, 1e-3f, 7.25f, 65536.0f, 0.7f};
    for (int op = 0; op < 4; op++) {
        static const uint8_t codes[4][4] = {
            {0x0f, 0x53, 0xc1, 0}, {0x0f, 0x52, 0xc1, 0}, {0xf3, 0x0f, 0x53, 0xc1}, {0xf3, 0x0f, 0x52, 0xc1}};
        // The unprefixed rows are padded to four bytes with a 0 that must not be executed.
        uint32_t len = codes[op][0] == 0xf3 ? 4 : 3;
        // Each step loads a window of four inputs, so i stops at 4 to keep the 16-byte copy inside
        // the array.
        for (size_t i = 0; i + 3 < std::size(inputs); i++) {
            DiffVec v = {}, out;
            v.mxcsr = 0x1f80;
            memcpy(v.xmm[1], &inputs[i], 16);
            // The mismatch text is not a failure here, as processors may return different
            // estimates. Only the run itself must succeed, because out has no initial value to
            // fall back on.
            DiffResult r = diff_run_vec(codes[op], len, 0, 0, 0, 0, 0, 0, v, &out);
            ASSERT_TRUE(r.ran) << r.mismatch;
            int lanes = len == 4 ? 1 : 4;
            for (int l = 0; l < lanes; l++) {
                float x = inputs[i + l], got;
                memcpy(&got, out.xmm[0] + 4 * l, 4);
                // Odd rows are the reciprocal square roots. The check divides by the exact value,
                // so the tolerance is relative: near 0.001 it allows about 3.7e-7.
                double exact = (op & 1) ? 1.0 / std::sqrt((double)x) : 1.0 / x;
                EXPECT_NEAR(got / exact, 1.0, 1.5 / 4096) << "op " << op << " x " << x;
            }
        }
    }
}

namespace {

// Whether a snippet's one instruction names memory: the ModRM byte after the
// opcode (0F, 0F 38 or 0F 3A and the byte after) has a mod other than 3.
bool names_memory(const std::vector<uint8_t> &code)
{
    // Skips prefixes up to the first 0F, then the opcode. For 66 0F 3A 16 06 03 that lands on 06,
    // whose mod is 0, so it is memory. Code that ends at the opcode, like a lone EMMS, gives
    // false, and in a longer sequence only the first instruction counts.
    size_t i = 0;
    while (i < code.size() && code[i] != 0x0f)
        i++;
    i += (i + 1 < code.size() && (code[i + 1] == 0x38 || code[i + 1] == 0x3a)) ? 3 : 2;
    return i < code.size() && (code[i] >> 6) != 3;
}

}   // namespace

// Every memory form with its operand 2 to 12 bytes before the end of a page
// whose next page is not mapped: it faults on the host exactly when it faults
// emulated. A read or write wider than the instruction's own faults only
// emulated (the host's alignment faults land on the same side: an aligned
// 16-byte operand never fits there).
TEST(TranslateSseDiff, OperandsAtAPageEndFaultAsOnTheHost)
{
    FeatureBits bits(NEED_SSSE3 | NEED_SSE41 | NEED_SSE42);
    std::vector<std::vector<uint8_t>> codes;
    for (const Cell &c : table_cells()) {
        if (!host_has(c.need) || c.kind == XX_REG || c.kind == MM_REG)
            continue;
        // One immediate is enough, as the width of a cell's access does not depend on it.
        std::vector<uint8_t> code = c.op;
        code.push_back(0x06);   // [esi]
        if (!c.imms.empty())
            code.push_back(c.imms[0]);
        codes.push_back(code);
    }
    // An empty list stands in for the lane snippets when the host cannot run them.
    for (auto &list : { hand_decoded_codes(), host_has(NEED_SSE41 | NEED_SSE42) ? lane_codes()
                                                                                 : std::vector<std::vector<uint8_t>>{} })
        for (const auto &code : list)
            if (names_memory(code))
                codes.push_back(code);
    std::mt19937 rng(77);
    DiffVec v = random_state(rng, 0x1f80);
    EXPECT_GT(codes.size(), 100u);
    // The offsets separate operand widths. An 8-byte load faults with 2 or 4 bytes left and
    // succeeds with 8 or 12; if the emulator read 16 bytes for it, it would fault at 8 where the
    // host does not.
    EXPECT_EQ(edge_mismatches(codes, { 2u, 4u, 8u, 12u }, v), 0);
}
