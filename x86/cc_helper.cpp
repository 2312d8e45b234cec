// Lazy condition codes and the EFLAGS image.
#include "x86/cc_helper.h"
#include "engine/exec.h"

const uint8_t parity_table[256] = {
#define P2(n) n, n ^ 4, n ^ 4, n
#define P4(n) P2(n), P2(n ^ 4), P2(n ^ 4), P2(n)
#define P6(n) P4(n), P4(n ^ 4), P4(n ^ 4), P4(n)
    P6(4), P6(0), P6(0), P6(4),
#undef P6
#undef P4
#undef P2
};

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

// Flags of one family at width T (uint8_t .. uint64_t), from the recorded values.
template <typename T> struct Width {
    static constexpr int N = sizeof(T) * 8;
    static constexpr T SIGN = (T)((T)1 << (N - 1));

    static uint32_t szp(T dst)
    {
        return parity_table[dst & 0xff] | (dst == 0 ? CC_Z : 0) | (dst & SIGN ? CC_S : 0);
    }
    static uint32_t of_from(T x) { return (x & SIGN) ? CC_O : 0; }

    static uint32_t add(target_ulong s, target_ulong d, int carry)
    {
        T dst = (T)d, a = (T)s, b = (T)(dst - a - carry);
        uint32_t cf = carry ? dst <= a : dst < a;
        return cf | szp(dst) | ((dst ^ a ^ b) & CC_A) | of_from((T)((a ^ b ^ (T)~(T)0) & (a ^ dst)));
    }
    static uint32_t sub(target_ulong s, target_ulong d, int borrow)
    {
        T dst = (T)d, b = (T)s, a = (T)(dst + b + borrow);
        uint32_t cf = borrow ? a <= b : a < b;
        return cf | szp(dst) | ((dst ^ a ^ b) & CC_A) | of_from((T)((a ^ b) & (a ^ dst)));
    }
    static uint32_t mul(target_ulong s, target_ulong d)
    {
        uint32_t cf = s != 0;
        return cf | szp((T)d) | (cf ? CC_O : 0);
    }
    static uint32_t inc(target_ulong s, target_ulong d, int is_dec)
    {
        T dst = (T)d, a = (T)(is_dec ? dst + 1 : dst - 1);
        uint32_t of = dst == (T)(is_dec ? SIGN - 1 : SIGN) ? CC_O : 0;
        return (uint32_t)s | szp(dst) | ((dst ^ a ^ 1) & CC_A) | of;
    }
    static uint32_t shl(target_ulong s, target_ulong d)
    {
        T src = (T)s, dst = (T)d;
        return ((src >> (N - 1)) & 1) | szp(dst) | of_from((T)(src ^ dst));
    }
    static uint32_t sar(target_ulong s, target_ulong d)
    {
        T src = (T)s, dst = (T)d;
        return (src & 1) | szp(dst) | of_from((T)(src ^ dst));
    }
    static uint32_t family(int family_op, target_ulong s, target_ulong d)
    {
        switch (family_op) {
        case CC_OP_MULB: return mul(s, d);
        case CC_OP_ADDB: return add(s, d, 0);
        case CC_OP_ADCB: return add(s, d, 1);
        case CC_OP_SUBB: return sub(s, d, 0);
        case CC_OP_SBBB: return sub(s, d, 1);
        case CC_OP_LOGICB: return szp((T)d);
        case CC_OP_INCB: return inc(s, d, 0);
        case CC_OP_DECB: return inc(s, d, 1);
        case CC_OP_SHLB: return shl(s, d);
        case CC_OP_SARB: return sar(s, d);
        }
        return 0;
    }
    static uint32_t carry(int family_op, target_ulong s, target_ulong d)
    {
        T src = (T)s, dst = (T)d;
        switch (family_op) {
        case CC_OP_MULB: return s != 0;
        case CC_OP_ADDB: return dst < src;
        case CC_OP_ADCB: return dst <= src;
        case CC_OP_SUBB: return (T)(dst + src) < src;
        case CC_OP_SBBB: return (T)(dst + src + 1) <= src;
        case CC_OP_INCB:
        case CC_OP_DECB: return (uint32_t)s;
        case CC_OP_SHLB: return (src >> (N - 1)) & 1;
        case CC_OP_SARB: return src & 1;
        }
        return 0;
    }
};

// Splits a code of the MULB..SARQ range into its family's byte code and width 0-3.
static inline void split_op(int op, int *family_op, int *width)
{
    *width = (op - CC_OP_MULB) & 3;
    *family_op = op - *width;
}

} // namespace

uint32_t cpu_cc_compute_all(const GuestCpuState *cpu, int op)
{
    if (op <= CC_OP_DYNAMIC || op >= CC_OP_NB)
        return 0;
    target_ulong s = cpu->cc_src, d = cpu->cc_dst;
    if (op == CC_OP_EFLAGS)
        return (uint32_t)s;
    int family_op, width;
    split_op(op, &family_op, &width);
    switch (width) {
    case 0: return Width<uint8_t>::family(family_op, s, d);
    case 1: return Width<uint16_t>::family(family_op, s, d);
    case 2: return Width<uint32_t>::family(family_op, s, d);
#if VEXA_TARGET_BITS == 64
    case 3: return Width<uint64_t>::family(family_op, s, d);
#endif
    }
    return 0;   // quad codes are never produced in vexa-pc32
}

uint32_t cpu_cc_compute_c(const GuestCpuState *cpu, int op)
{
    if (op <= CC_OP_DYNAMIC || op >= CC_OP_NB)
        return 0;
    target_ulong s = cpu->cc_src, d = cpu->cc_dst;
    if (op == CC_OP_EFLAGS)
        return (uint32_t)s & CC_C;
    int family_op, width;
    split_op(op, &family_op, &width);
    switch (width) {
    case 0: return Width<uint8_t>::carry(family_op, s, d);
    case 1: return Width<uint16_t>::carry(family_op, s, d);
    case 2: return Width<uint32_t>::carry(family_op, s, d);
#if VEXA_TARGET_BITS == 64
    case 3: return Width<uint64_t>::carry(family_op, s, d);
#endif
    }
    return 0;
}

target_ulong cpu_read_eflags(const GuestCpuState *cpu)
{
    uint32_t image = ((uint32_t)cpu->eflags & 0xfffcffffu) | ((uint32_t)cpu->direction & DF_MASK)
                     | cpu_cc_compute_all(cpu, cpu->cc_op);
    return image;
}

void cpu_write_eflags(GuestCpuState *cpu, target_ulong value, uint32_t mask)
{
    cpu->cc_src = value & CC_ARITH_MASK;
    cpu->direction = 1 - (int32_t)((value >> 9) & 2);
    cpu->eflags = (cpu->eflags & ~(target_ulong)mask) | (value & mask) | 0x2;
}

uint32_t cc_compute_all(int32_t op) { return cpu_cc_compute_all(executing_cpu, op); }
uint32_t cc_compute_c(int32_t op) { return cpu_cc_compute_c(executing_cpu, op); }
target_ulong read_eflags(void) { return cpu_read_eflags(executing_cpu); }
void write_eflags(target_ulong value, uint32_t mask) { cpu_write_eflags(executing_cpu, value, mask); }

target_ulong bsf(target_ulong value)
{
#if VEXA_TARGET_BITS == 64
    return (target_ulong)__builtin_ctzll(value);
#else
    return (target_ulong)__builtin_ctz(value);
#endif
}

target_ulong bsr(target_ulong value)
{
#if VEXA_TARGET_BITS == 64
    return (target_ulong)(63 - __builtin_clzll(value));
#else
    return (target_ulong)(31 - __builtin_clz(value));
#endif
}
