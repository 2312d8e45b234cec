// Lazy flags against the host CPU: every cc_op family over boundary operands,
// run natively (this is a 32-bit x86 process) and through cpu_cc_compute_all,
// comparing only the flags the instruction defines.
#include <vector>
#include "x86/cc_helper.h"
#include "x86_fixture.h"

namespace {

const uint32_t ALL = CC_ARITH_MASK;

// Native flag images. Width w: 0 byte, 1 word, 2 long. cf is the carry flag
// before the instruction.
#define NATIVE_BINOP(fn, insn)                                                                  \
    uint32_t fn(int w, uint32_t a, uint32_t b, uint32_t cf, uint32_t *res)                   \
    {                                                                                         \
        uint32_t fl;                                                                          \
        if (w == 0)                                                                           \
            asm volatile("bt $0, %[c]\n\t" insn "b %b[b], %b[a]\n\tpushfl\n\tpopl %[f]"       \
                         : [a] "+q"(a), [f] "=&r"(fl) : [b] "q"(b), [c] "r"(cf) : "cc");      \
        else if (w == 1)                                                                      \
            asm volatile("bt $0, %[c]\n\t" insn "w %w[b], %w[a]\n\tpushfl\n\tpopl %[f]"       \
                         : [a] "+q"(a), [f] "=&r"(fl) : [b] "q"(b), [c] "r"(cf) : "cc");      \
        else                                                                                  \
            asm volatile("bt $0, %[c]\n\t" insn "l %k[b], %k[a]\n\tpushfl\n\tpopl %[f]"       \
                         : [a] "+q"(a), [f] "=&r"(fl) : [b] "q"(b), [c] "r"(cf) : "cc");      \
        *res = a;                                                                             \
        return fl & ALL;                                                                      \
    }
NATIVE_BINOP(native_add, "add")
NATIVE_BINOP(native_adc, "adc")
NATIVE_BINOP(native_sub, "sub")
NATIVE_BINOP(native_sbb, "sbb")
NATIVE_BINOP(native_and, "and")
NATIVE_BINOP(native_or, "or")
NATIVE_BINOP(native_xor, "xor")

#define NATIVE_UNOP(fn, insn)                                                                   \
    uint32_t fn(int w, uint32_t a, uint32_t cf, uint32_t *res)                                \
    {                                                                                         \
        uint32_t fl;                                                                          \
        if (w == 0)                                                                           \
            asm volatile("bt $0, %[c]\n\t" insn "b %b[a]\n\tpushfl\n\tpopl %[f]"              \
                         : [a] "+q"(a), [f] "=&r"(fl) : [c] "r"(cf) : "cc");                  \
        else if (w == 1)                                                                      \
            asm volatile("bt $0, %[c]\n\t" insn "w %w[a]\n\tpushfl\n\tpopl %[f]"              \
                         : [a] "+q"(a), [f] "=&r"(fl) : [c] "r"(cf) : "cc");                  \
        else                                                                                  \
            asm volatile("bt $0, %[c]\n\t" insn "l %k[a]\n\tpushfl\n\tpopl %[f]"              \
                         : [a] "+q"(a), [f] "=&r"(fl) : [c] "r"(cf) : "cc");                  \
        *res = a;                                                                             \
        return fl & ALL;                                                                      \
    }
NATIVE_UNOP(native_inc, "inc")
NATIVE_UNOP(native_dec, "dec")

#define NATIVE_SHIFT(fn, insn)                                                                  \
    uint32_t fn(int w, uint32_t a, uint32_t count, uint32_t *res)                             \
    {                                                                                         \
        uint32_t fl;                                                                          \
        if (w == 0)                                                                           \
            asm volatile(insn "b %%cl, %b[a]\n\tpushfl\n\tpopl %[f]"                          \
                         : [a] "+q"(a), [f] "=&r"(fl) : "c"(count) : "cc");                   \
        else if (w == 1)                                                                      \
            asm volatile(insn "w %%cl, %w[a]\n\tpushfl\n\tpopl %[f]"                          \
                         : [a] "+q"(a), [f] "=&r"(fl) : "c"(count) : "cc");                   \
        else                                                                                  \
            asm volatile(insn "l %%cl, %k[a]\n\tpushfl\n\tpopl %[f]"                          \
                         : [a] "+q"(a), [f] "=&r"(fl) : "c"(count) : "cc");                   \
        *res = a;                                                                             \
        return fl & ALL;                                                                      \
    }
NATIVE_SHIFT(native_shl, "shl")
NATIVE_SHIFT(native_shr, "shr")
NATIVE_SHIFT(native_sar, "sar")

// One-operand MUL/IMUL: flags and the full product (high part in *high).
uint32_t native_mul(int w, bool is_signed, uint32_t a, uint32_t b, uint32_t *low, uint32_t *high)
{
    uint32_t fl, eax = a, edx = 0;
#define MUL_FORMS(insn)                                                                         \
    if (w == 0)                                                                               \
        asm volatile(insn "b %b[b]\n\tpushfl\n\tpopl %[f]" : "+a"(eax), "+d"(edx), [f] "=&r"(fl) \
                     : [b] "q"(b) : "cc");                                                    \
    else if (w == 1)                                                                          \
        asm volatile(insn "w %w[b]\n\tpushfl\n\tpopl %[f]" : "+a"(eax), "+d"(edx), [f] "=&r"(fl) \
                     : [b] "r"(b) : "cc");                                                    \
    else                                                                                      \
        asm volatile(insn "l %k[b]\n\tpushfl\n\tpopl %[f]" : "+a"(eax), "+d"(edx), [f] "=&r"(fl) \
                     : [b] "r"(b) : "cc");
    if (is_signed) {
        MUL_FORMS("imul")
    } else {
        MUL_FORMS("mul")
    }
#undef MUL_FORMS
    if (w == 0) {
        *low = eax & 0xff;
        *high = (eax >> 8) & 0xff;
    } else {
        *low = eax & (w == 1 ? 0xffff : 0xffffffff);
        *high = edx & (w == 1 ? 0xffff : 0xffffffff);
    }
    return fl & ALL;
}

uint32_t width_mask(int w) { return w == 0 ? 0xff : w == 1 ? 0xffff : 0xffffffff; }
int width_bits(int w) { return 8 << w; }

// Boundary operands of width w: 0, 1, 2, nibble edges, around the sign bit, the top.
std::vector<uint32_t> boundary_values(int w)
{
    uint32_t m = width_mask(w), sign = (m >> 1) + 1;
    return {0, 1, 2, 0x0f, 0x10, sign - 1, sign, sign + 1, m - 1, m, 0x5555aaaa & m, 0xaaaa5555 & m};
}

class CcNative : public CpuTest {
protected:
    // Expects cpu_cc_compute_all(op) over (src, dst) to match native on `defined`.
    void expect_flags(int op, target_ulong src, target_ulong dst, uint32_t native, uint32_t defined,
                      const char *what, uint32_t a, uint32_t b)
    {
        cpu->cc_src = src;
        cpu->cc_dst = dst;
        uint32_t got = cpu_cc_compute_all(cpu, op);
        EXPECT_EQ(got & defined, native & defined)
            << what << " " << cc_op_names[op] << " a=" << std::hex << a << " b=" << b;
        EXPECT_EQ(got & ~ALL, 0u);
        EXPECT_EQ(cpu_cc_compute_c(cpu, op), native & CC_C) << what << " CF only, " << cc_op_names[op];
    }
};

TEST_F(CcNative, AddAdcSubSbbCmpEveryWidth)
{
    for (int w = 0; w < 3; w++)
        for (uint32_t a : boundary_values(w))
            for (uint32_t b : boundary_values(w))
                for (uint32_t cf = 0; cf < 2; cf++) {
                    uint32_t r, f;
                    f = native_adc(w, a, b, cf, &r);
                    expect_flags((cf ? CC_OP_ADCB : CC_OP_ADDB) + w, a, r & width_mask(w), f, ALL, "adc", a, b);
                    f = native_sbb(w, a, b, cf, &r);
                    expect_flags((cf ? CC_OP_SBBB : CC_OP_SUBB) + w, b, r & width_mask(w), f, ALL, "sbb", a, b);
                    if (!cf) {
                        f = native_add(w, a, b, 0, &r);
                        expect_flags(CC_OP_ADDB + w, a, r & width_mask(w), f, ALL, "add", a, b);
                        f = native_sub(w, a, b, 0, &r);   // CMP sets the same flags
                        expect_flags(CC_OP_SUBB + w, b, r & width_mask(w), f, ALL, "sub", a, b);
                    }
                }
}

TEST_F(CcNative, LogicIncDecEveryWidth)
{
    const uint32_t no_af = ALL & ~CC_A;   // AF is undefined after AND/OR/XOR
    for (int w = 0; w < 3; w++)
        for (uint32_t a : boundary_values(w)) {
            for (uint32_t b : boundary_values(w)) {
                uint32_t r, f;
                f = native_and(w, a, b, 1, &r);
                expect_flags(CC_OP_LOGICB + w, 0, r, f, no_af, "and", a, b);
                f = native_or(w, a, b, 1, &r);
                expect_flags(CC_OP_LOGICB + w, 0, r, f, no_af, "or", a, b);
                f = native_xor(w, a, b, 1, &r);
                expect_flags(CC_OP_LOGICB + w, 0, r, f, no_af, "xor", a, b);
            }
            for (uint32_t cf = 0; cf < 2; cf++) {
                uint32_t r, f;
                f = native_inc(w, a, cf, &r);   // INC and DEC keep CF
                expect_flags(CC_OP_INCB + w, cf, r & width_mask(w), f, ALL, "inc", a, cf);
                f = native_dec(w, a, cf, &r);
                expect_flags(CC_OP_DECB + w, cf, r & width_mask(w), f, ALL, "dec", a, cf);
            }
        }
}

TEST_F(CcNative, ShiftsEveryWidthAndCount)
{
    for (int w = 0; w < 3; w++)
        for (uint32_t a : boundary_values(w))
            for (uint32_t c = 1; c < (uint32_t)width_bits(w); c++) {
                // OF is defined for a count of 1 only; AF never.
                uint32_t defined = ALL & ~CC_A & ~(c == 1 ? 0 : CC_O);
                uint32_t m = width_mask(w), r, f;
                f = native_shl(w, a, c, &r);
                expect_flags(CC_OP_SHLB + w, (target_ulong)a << (c - 1), r & m, f, defined, "shl", a, c);
                f = native_shr(w, a, c, &r);
                expect_flags(CC_OP_SARB + w, a >> (c - 1), r & m, f, defined, "shr", a, c);
                int32_t sa = w == 0 ? (int8_t)a : w == 1 ? (int16_t)a : (int32_t)a;
                f = native_sar(w, a, c, &r);
                expect_flags(CC_OP_SARB + w, (target_ulong)(target_long)(sa >> (c - 1)), r & m, f, defined,
                             "sar", a, c);
            }
}

TEST_F(CcNative, MultipliesEveryWidth)
{
    const uint32_t defined = CC_C | CC_O;   // SF ZF AF PF are undefined
    for (int w = 0; w < 3; w++)
        for (uint32_t a : boundary_values(w))
            for (uint32_t b : boundary_values(w)) {
                uint32_t lo, hi, f;
                f = native_mul(w, false, a, b, &lo, &hi);
                expect_flags(CC_OP_MULB + w, hi, lo, f, defined, "mul", a, b);
                f = native_mul(w, true, a, b, &lo, &hi);
                // The decoder records whether the signed product overflows the width.
                int bits = width_bits(w);
                uint64_t wide = (uint64_t)hi << bits | lo;
                int64_t full = bits == 8 ? (int16_t)wide : bits == 16 ? (int32_t)wide : (int64_t)wide;
                int64_t sext = bits == 8 ? (int8_t)lo : bits == 16 ? (int16_t)lo : (int32_t)lo;
                expect_flags(CC_OP_MULB + w, full != sext, lo, f, defined, "imul", a, b);
            }
}

TEST_F(CcNative, ParityTableMatchesHost)
{
    for (uint32_t i = 0; i < 256; i++) {
        uint32_t r, f = native_or(0, i, 0, 0, &r);
        EXPECT_EQ(parity_table[i], f & CC_P) << i;
    }
}

#if VEXA_TARGET_BITS == 64
// 64-bit add/sub as a 32-bit pair on the host: CF OF SF from the high half,
// AF PF from the low half, ZF from both.
uint32_t native_adc64(uint64_t a, uint64_t b, uint32_t cf, bool subtract, uint64_t *res)
{
    auto op = subtract ? native_sbb : native_adc;
    uint32_t lo, hi;
    uint32_t f1 = op(2, (uint32_t)a, (uint32_t)b, cf, &lo);
    uint32_t f2 = op(2, (uint32_t)(a >> 32), (uint32_t)(b >> 32), f1 & CC_C, &hi);
    *res = (uint64_t)hi << 32 | lo;
    return (f2 & (CC_C | CC_O | CC_S)) | (f1 & (CC_A | CC_P)) | (*res == 0 ? CC_Z : 0);
}

TEST_F(CcNative, QuadAddSubAgainstHostPairs)
{
    const uint64_t vals[] = {0, 1, 2, 0xffffffff, 0x100000000ull, 0x7fffffffffffffffull,
                             0x8000000000000000ull, 0x8000000000000001ull, ~1ull, ~0ull};
    for (uint64_t a : vals)
        for (uint64_t b : vals)
            for (uint32_t cf = 0; cf < 2; cf++) {
                uint64_t r;
                uint32_t f = native_adc64(a, b, cf, false, &r);
                expect_flags(cf ? CC_OP_ADCQ : CC_OP_ADDQ, a, r, f, ALL, "adc64", (uint32_t)a, (uint32_t)b);
                f = native_adc64(a, b, cf, true, &r);
                expect_flags(cf ? CC_OP_SBBQ : CC_OP_SUBQ, b, r, f, ALL, "sbb64", (uint32_t)a, (uint32_t)b);
            }
}

TEST_F(CcNative, QuadFamiliesAtTheirEdges)
{
    struct {
        int op;
        uint64_t src, dst;
        uint32_t flags;
    } const cases[] = {
        {CC_OP_MULQ, 1ull << 40, 5, CC_C | CC_O | CC_P},
        {CC_OP_LOGICQ, 0, 0x8000000000000000ull, CC_S | CC_P},
        {CC_OP_INCQ, 1, 0x8000000000000000ull, CC_C | CC_S | CC_O | CC_P | CC_A},
        {CC_OP_DECQ, 0, 0x7fffffffffffffffull, CC_O | CC_A | CC_P},
        {CC_OP_DECQ, 0, 0xffffffff00000000ull, CC_S | CC_P},   // the 32-bit edge is not OF
        {CC_OP_SHLQ, 0x8000000000000000ull, 0, CC_C | CC_O | CC_Z | CC_P},
        {CC_OP_SARQ, 1, 0, CC_C | CC_Z | CC_P},
    };
    for (const auto &c : cases) {
        cpu->cc_src = c.src;
        cpu->cc_dst = c.dst;
        EXPECT_EQ(cpu_cc_compute_all(cpu, c.op), c.flags) << cc_op_names[c.op];
    }
}
#else
TEST_F(CcNative, QuadCodesAreZeroInThe32BitBuild)
{
    cpu->cc_src = 1;
    cpu->cc_dst = 0;
    for (int op = CC_OP_MULQ; op < CC_OP_NB; op += 4) {
        EXPECT_EQ(cpu_cc_compute_all(cpu, op), 0u) << cc_op_names[op];
        EXPECT_EQ(cpu_cc_compute_c(cpu, op), 0u) << cc_op_names[op];
    }
}
#endif

TEST_F(CpuTest, CodeOutOfRangeAndEflagsCode)
{
    cpu->cc_src = 0xffffffff;
    cpu->cc_dst = 0;
    for (int op : {-1, 0, 42, 4096}) {
        EXPECT_EQ(cpu_cc_compute_all(cpu, op), 0u) << op;
        EXPECT_EQ(cpu_cc_compute_c(cpu, op), 0u) << op;
    }
    cpu->cc_src = 0x12345;   // EFLAGS returns the stored word itself
    EXPECT_EQ(cpu_cc_compute_all(cpu, CC_OP_EFLAGS), 0x12345u);
    EXPECT_EQ(cpu_cc_compute_c(cpu, CC_OP_EFLAGS), 1u);
    cpu->cc_src = (target_ulong)1 << 31 << 1;   // MUL's CF looks at the whole guest word
    EXPECT_EQ(cpu_cc_compute_all(cpu, CC_OP_MULL) & (CC_C | CC_O), VEXA_TARGET_BITS == 64 ? CC_C | CC_O : 0);
}

TEST_F(CpuTest, EflagsImageReadAndWrite)
{
    cpu->eflags = 0x2 | IF_MASK | RF_MASK | VM_MASK;
    cpu->direction = -1;
    cpu->cc_op = CC_OP_EFLAGS;
    cpu->cc_src = CC_Z | CC_C;
    EXPECT_EQ(cpu_read_eflags(cpu), (target_ulong)(0x2 | IF_MASK | DF_MASK | CC_Z | CC_C));

    // Arithmetic flags and DF load whatever the mask; bit 1 always set.
    cpu->eflags = 0;
    cpu->direction = -1;
    cpu_write_eflags(cpu, 0, 0);
    EXPECT_EQ(cpu->cc_src, 0u);
    EXPECT_EQ(cpu->direction, 1);
    EXPECT_EQ(cpu->eflags, 2u);

    cpu->eflags = 0x2 | IF_MASK;
    cpu_write_eflags(cpu, 0xffffffff, 0x4100);   // POPF at CPL > IOPL, 16-bit
    EXPECT_EQ(cpu->cc_src, CC_ARITH_MASK);
    EXPECT_EQ(cpu->direction, -1);
    EXPECT_EQ(cpu->eflags, (target_ulong)(0x2 | IF_MASK | TF_MASK | NT_MASK));
}

TEST_F(CpuTest, BitScans)
{
    EXPECT_EQ(bsr(1), 0u);
    EXPECT_EQ(bsf(0x80000000u), 31u);
    EXPECT_EQ(bsr(0x80000001u), 31u);
    EXPECT_EQ(bsf(0x80000001u), 0u);
#if VEXA_TARGET_BITS == 64
    EXPECT_EQ(bsf(0x8000000000000000ull), 63u);
    EXPECT_EQ(bsr(0x100000000ull), 32u);
#endif
}

} // namespace
