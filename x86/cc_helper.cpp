// Lazy condition codes and the EFLAGS image.
#include "x86/cc_helper.h"
#include "engine/exec.h"

// Works out x86 flags from the operation code and the values in cc_src and cc_dst, at the moment
// the flags are read. compute_base maps a code to a family and width and expands the matching
// Width function; compute_all and compute_c put the rotate case on top, where OF and CF come from
// cc_ocf. compute_c has shorter formulas of its own, which must agree with the CF of the full
// ones. The cpu_ functions work on a given processor, the helpers for generated code on
// executing_cpu. The bit scans at the end use no processor state.
const uint8_t parity_table[256] = {
#define P2(n) n, n ^ 4, n ^ 4, n
#define P4(n) P2(n), P2(n ^ 4), P2(n ^ 4), P2(n)
#define P6(n) P4(n), P4(n ^ 4), P4(n ^ 4), P4(n)
    P6(4), P6(0), P6(0), P6(4),
#undef P6
#undef P4
#undef P2
};

// Indexed by CcOp, so the order must follow that enum exactly; dump_cpu_state prints these names.
const char *const cc_op_names[CC_OP_NB] = {
    "DYNAMIC", "EFLAGS",
    "MULB", "MULW", "MULL", "MULQ",
    "ADDB", "ADDW", "ADDL", "ADDQ",
    "ADCB", "ADCW", "ADCL", "ADCQ",
    "SUBB", "SUBW", "SUBL", "SUBQ",
    "SBBB", "SBBW", "SBBL", "SBBQ",
    "LOGICB", "LOGICW", "LOGICL", "LOGICQ",
    "INCB", "INCW", "INCL", "INCQ",
    "DECB", "DECW", "DECL", "DECQ",
    "SHLB", "SHLW", "SHLL", "SHLQ",
    "SARB", "SARW", "SARL", "SARQ",
};

namespace {

#define ALWAYS_INLINE inline __attribute__((always_inline))

// Flags of one family at width T (uint8_t .. uint64_t), from the recorded values.
template <typename T> struct Width {
    static constexpr int N = sizeof(T) * 8;
    // The shift is done in int for the narrow types, hence the cast back to T.
    static constexpr T SIGN = (T)((T)1 << (N - 1));

    static ALWAYS_INLINE uint32_t szp(T dst)
    {
        // Parity looks at the low byte only, at every width, while zero and sign use the whole of
        // T.
        return parity_table[dst & 0xff] | (dst == 0 ? CC_Z : 0) | (dst & SIGN ? CC_S : 0);
    }
    static ALWAYS_INLINE uint32_t of_from(T x) { return (x & SIGN) ? CC_O : 0; }

    static ALWAYS_INLINE uint32_t add(target_ulong s, target_ulong d, int carry)
    {
        // Only one operand and the result are recorded; the other operand is recovered by
        // subtraction. For 0x7f + 0x01 in bytes, s = 0x01 and d = 0x80 give b = 0x7f, and the
        // flags come out as OF, SF and AF (0x890).
        T dst = (T)d, a = (T)s, b = (T)(dst - a - carry);
        // With a carry in, a result equal to a also means overflow: 0x05 + 0xff + 1 gives 0x05
        // again in a byte.
        uint32_t cf = carry ? dst <= a : dst < a;
        // Bit 4 of dst ^ a ^ b is the carry into bit 4, which is AF in place. OF needs operands of
        // equal sign and a result of the other sign.
        return cf | szp(dst) | ((dst ^ a ^ b) & CC_A) | of_from((T)((a ^ b ^ (T)~(T)0) & (a ^ dst)));
    }
    static ALWAYS_INLINE uint32_t sub(target_ulong s, target_ulong d, int borrow)
    {
        // Here s is the subtrahend and the minuend is rebuilt: s = 1 and d = 0xff give a = 0, so a
        // < b sets CF.
        T dst = (T)d, b = (T)s, a = (T)(dst + b + borrow);
        uint32_t cf = borrow ? a <= b : a < b;
        return cf | szp(dst) | ((dst ^ a ^ b) & CC_A) | of_from((T)((a ^ b) & (a ^ dst)));
    }
    static ALWAYS_INLINE uint32_t mul(target_ulong s, target_ulong d)
    {
        // The whole of s is tested, not just T: any nonzero value sets both CF and OF.
        uint32_t cf = s != 0;
        return cf | szp((T)d) | (cf ? CC_O : 0);
    }
    static ALWAYS_INLINE uint32_t inc(target_ulong s, target_ulong d, int is_dec)
    {
        // INC and DEC leave CF alone, so s carries the earlier CF instead of an operand. It is
        // ORed in unmasked and must be 0 or 1.
        T dst = (T)d, a = (T)(is_dec ? dst + 1 : dst - 1);
        // Signed overflow has one possible result: 0x80 for a byte INC (from 0x7f), 0x7f for a
        // byte DEC (from 0x80).
        uint32_t of = dst == (T)(is_dec ? SIGN - 1 : SIGN) ? CC_O : 0;
        return (uint32_t)s | szp(dst) | ((dst ^ a ^ 1) & CC_A) | of;
    }
    static ALWAYS_INLINE uint32_t shl(target_ulong s, target_ulong d)
    {
        // CF is the top bit of src, so src must be the value just before the last one-bit step. In
        // bytes, src = 0x40 and dst = 0x80 give CF 0 and OF 1.
        T src = (T)s, dst = (T)d;
        return ((src >> (N - 1)) & 1) | szp(dst) | of_from((T)(src ^ dst));
    }
    static ALWAYS_INLINE uint32_t sar(target_ulong s, target_ulong d)
    {
        // Mirror of shl: the last bit to leave is bit 0 of src. OF appears only if the top bit
        // changed, as for 0x81 going to 0x40.
        T src = (T)s, dst = (T)d;
        return (src & 1) | szp(dst) | of_from((T)(src ^ dst));
    }
    static ALWAYS_INLINE uint32_t logic(target_ulong, target_ulong d) { return szp((T)d); }

    // CF alone.
    static ALWAYS_INLINE uint32_t add_c(target_ulong s, target_ulong d) { return (T)d < (T)s; }
    static ALWAYS_INLINE uint32_t adc_c(target_ulong s, target_ulong d) { return (T)d <= (T)s; }
    // d + s is the minuend again, cut to T before the comparison so that the wrap matches the
    // operand width.
    static ALWAYS_INLINE uint32_t sub_c(target_ulong s, target_ulong d) { return (T)(d + s) < (T)s; }
    static ALWAYS_INLINE uint32_t sbb_c(target_ulong s, target_ulong d) { return (T)(d + s + 1) <= (T)s; }
    static ALWAYS_INLINE uint32_t shl_c(target_ulong s, target_ulong) { return ((T)s >> (N - 1)) & 1; }
};

} // namespace

// One case per code, each expanded in place: these run on every lazy-flag read
// of generated code, so no second dispatch on family or width.
#if VEXA_TARGET_BITS == 64
#define QUAD_CASE(op, expr) case op + 3: return Width<uint64_t>::expr;
#else
#define QUAD_CASE(op, expr)
#endif
// Relies on CcOp listing each family in the order B, W, L, Q from its byte code.
#define WIDTH_CASES(op, expr)                                                                  \
    case op: return Width<uint8_t>::expr;                                                      \
    case op + 1: return Width<uint16_t>::expr;                                                 \
    case op + 2: return Width<uint32_t>::expr;                                                 \
    QUAD_CASE(op, expr)

static ALWAYS_INLINE uint32_t compute_base(const GuestCpuState *cpu, int op)
{
    target_ulong s = cpu->cc_src, d = cpu->cc_dst;
    switch (op) {
    // No mask is needed: enter_exec and cpu_write_eflags store only CC_ARITH_MASK bits in cc_src.
    case CC_OP_EFLAGS: return (uint32_t)s;
    WIDTH_CASES(CC_OP_MULB, mul(s, d))
    WIDTH_CASES(CC_OP_ADDB, add(s, d, 0))
    WIDTH_CASES(CC_OP_ADCB, add(s, d, 1))
    WIDTH_CASES(CC_OP_SUBB, sub(s, d, 0))
    WIDTH_CASES(CC_OP_SBBB, sub(s, d, 1))
    WIDTH_CASES(CC_OP_LOGICB, logic(s, d))
    WIDTH_CASES(CC_OP_INCB, inc(s, d, 0))
    WIDTH_CASES(CC_OP_DECB, inc(s, d, 1))
    WIDTH_CASES(CC_OP_SHLB, shl(s, d))
    WIDTH_CASES(CC_OP_SARB, sar(s, d))
    }
    return 0;   // DYNAMIC, out of range, and the quad codes in vexa-pc32
}

static ALWAYS_INLINE uint32_t rotate_ocf(const GuestCpuState *cpu, int op)
{
    // cc_ocf has two meanings: finished OF and CF bits, or, under CC_OP_ROT_LAZY, the rotated
    // value from which they are still to be formed.
    return (op & CC_OP_ROT_LAZY) ? cc_rotate_ocf(op, cpu->cc_ocf, cpu->cc_ocf_orig) : cpu->cc_ocf;
}

static ALWAYS_INLINE uint32_t compute_all(const GuestCpuState *cpu, int op)
{
    // The code below the rotate bits still describes SF, ZF, AF and PF. For example 0x48 is
    // CC_OP_ROTATED over CC_OP_ADDL (8).
    if (op & CC_OP_ROTATED)
        return (compute_base(cpu, op & ~CC_OP_ROT_BITS) & ~(CC_O | CC_C)) | rotate_ocf(cpu, op);
    return compute_base(cpu, op);
}

static ALWAYS_INLINE uint32_t compute_c(const GuestCpuState *cpu, int op)
{
    target_ulong s = cpu->cc_src, d = cpu->cc_dst;
    // Must come before the switch, since a code with rotate bits matches no case and would yield
    // 0.
    if (op & CC_OP_ROTATED)
        return rotate_ocf(cpu, op) & CC_C;
    switch (op) {
    case CC_OP_EFLAGS: return (uint32_t)s & CC_C;
    case CC_OP_MULB: case CC_OP_MULW: case CC_OP_MULL:
#if VEXA_TARGET_BITS == 64
    case CC_OP_MULQ:
#endif
        return s != 0;
    WIDTH_CASES(CC_OP_ADDB, add_c(s, d))
    WIDTH_CASES(CC_OP_ADCB, adc_c(s, d))
    WIDTH_CASES(CC_OP_SUBB, sub_c(s, d))
    WIDTH_CASES(CC_OP_SBBB, sbb_c(s, d))
    case CC_OP_INCB: case CC_OP_INCW: case CC_OP_INCL:
    case CC_OP_DECB: case CC_OP_DECW: case CC_OP_DECL:
#if VEXA_TARGET_BITS == 64
    case CC_OP_INCQ: case CC_OP_DECQ:
#endif
        return (uint32_t)s;
    WIDTH_CASES(CC_OP_SHLB, shl_c(s, d))
    case CC_OP_SARB: case CC_OP_SARW: case CC_OP_SARL:
#if VEXA_TARGET_BITS == 64
    case CC_OP_SARQ:
#endif
        return (uint32_t)s & 1;
    }
    // The LOGIC codes end here too, as they clear CF.
    return 0;
}
#undef WIDTH_CASES
#undef QUAD_CASE

uint32_t cpu_cc_compute_all(const GuestCpuState *cpu, int op) { return compute_all(cpu, op); }
uint32_t cpu_cc_compute_c(const GuestCpuState *cpu, int op) { return compute_c(cpu, op); }

target_ulong cpu_read_eflags(const GuestCpuState *cpu)
{
    // The mask drops RF and VM. direction is -1 or +1, so ANDing it with DF_MASK gives 0x400 or 0.
    uint32_t image = ((uint32_t)cpu->eflags & 0xfffcffffu) | ((uint32_t)cpu->direction & DF_MASK)
                     | cpu_cc_compute_all(cpu, cpu->cc_op);
    return image;
}

void cpu_write_eflags(GuestCpuState *cpu, target_ulong value, uint32_t mask)
{
    // cc_op is left as it is; cc_src reads back as a flags image only under CC_OP_EFLAGS.
    cpu->cc_src = value & CC_ARITH_MASK;
    // DF is bit 10, so the shift leaves 2 or 0 and direction becomes -1 or +1.
    cpu->direction = 1 - (int32_t)((value >> 9) & 2);
    // mask should leave out the arithmetic flags and DF: bits stored here are ORed into every
    // later image and would hide a cleared lazy flag.
    cpu->eflags = (cpu->eflags & ~(target_ulong)mask) | (value & mask) | 0x2;
}

// The switch expanded here too: no second call on the generated code's path.
uint32_t cc_compute_all(int32_t op) { return compute_all(executing_cpu, op); }
uint32_t cc_compute_c(int32_t op) { return compute_c(executing_cpu, op); }
target_ulong read_eflags(void) { return cpu_read_eflags(executing_cpu); }
void write_eflags(target_ulong value, uint32_t mask) { cpu_write_eflags(executing_cpu, value, mask); }

target_ulong bsf(target_ulong value)
{
#if VEXA_TARGET_BITS == 64
    // The builtin is undefined for 0, so the caller must deal with that first. For 0x50 the result
    // is 4.
    return (target_ulong)__builtin_ctzll(value);
#else
    return (target_ulong)__builtin_ctz(value);
#endif
}

target_ulong bsr(target_ulong value)
{
#if VEXA_TARGET_BITS == 64
    // Turns the count of leading zeros into a bit number: 0x50 has 57 of them in 64 bits, giving
    // 6. Zero is excluded here as well.
    return (target_ulong)(63 - __builtin_clzll(value));
#else
    return (target_ulong)(31 - __builtin_clz(value));
#endif
}
