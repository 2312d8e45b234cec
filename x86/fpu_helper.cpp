// x87 helpers on the host x87 unit. Each rounding helper runs between
// host_round_begin and host_round_end with the guest control word's rounding
// control, reading its operands from and writing its results to the CPU record
// (memory), so that no rounding escapes the bracket. Frames here may be skipped
// by the raise long jump (fwait only): locals stay trivial.
#include "x86/fpu_helper.h"
#include <cmath>
#include "engine/exec.h"
#include "x86/cc_helper.h"
#include "x86/exception.h"

// Implements x87 instructions on a ring of eight registers, where ST(n) is the slot fpu_top + n
// modulo 8. Operands come from ST registers or the scratch operand ft0, which the FT0 loads fill
// before an arithmetic or compare helper uses it. Pushing and popping are separate steps for many
// instructions, so several helpers write the current ST0 without moving fpu_top. Loading the
// control word also updates x87_float_status, which the f80 conversion, rounding and compare
// functions receive.
static inline FpuReg &st(GuestCpuState *cpu, int n) { return cpu->fpu_regs[(cpu->fpu_top + n) & 7]; }

// Moves the significand and the sign/exponent word as integers, so any bit pattern, NaN payloads
// included, arrives unchanged.
static inline void copy_reg(FpuReg &dst, const FpuReg &src)
{
    dst.parts.mantissa = src.parts.mantissa;
    dst.parts.sign_exp = src.parts.sign_exp;
}

// The stack grows downward: a push with fpu_top 0 goes to slot 7. A tag of 0 marks the slot as in
// use, 1 as empty.
static inline void push_value(GuestCpuState *cpu, floatx80 v)
{
    cpu->fpu_top = (cpu->fpu_top - 1) & 7;
    cpu->fpu_regs[cpu->fpu_top].d = v;
    cpu->fpu_tags[cpu->fpu_top] = 0;
}

static inline void pop(GuestCpuState *cpu)
{
    cpu->fpu_tags[cpu->fpu_top] = 1;
    cpu->fpu_top = (cpu->fpu_top + 1) & 7;
}

// Replaces all the condition bits at once: those not passed in end up clear, and the exception
// flags are kept.
static inline void set_cc(GuestCpuState *cpu, uint32_t bits)
{
    cpu->fpu_status = (cpu->fpu_status & ~FPUS_CC) | bits;
}

// Declares cpu and host_round_ in the enclosing scope, so it fits once per block. A return between
// begin and end would leave the guest's rounding mode active in the host.
#define X87_BEGIN                                \
    GuestCpuState *cpu = executing_cpu;          \
    HostRound host_round_ = host_round_begin(fpu_rounding(cpu))
#define X87_END host_round_end(host_round_)

// Indexed by the precision-control field, bits 8-9 of the control word. The reserved encoding 1 is
// treated as full 80-bit precision.
static const int32_t precision_table[4] = {32, 80, 64, 80};

// Must follow every change of fpu_control, or the float status keeps the old rounding and
// precision. For 0x37f the precision index is 3, giving 80 bits.
void fpu_control_loaded(GuestCpuState *cpu)
{
    set_rounding_mode(fpu_rounding(cpu), &cpu->x87_float_status);
    set_x87_precision(precision_table[(cpu->fpu_control >> 8) & 3], &cpu->x87_float_status);
}

// ---- stack and moves -----------------------------------------------------------------------

void fpush(void)
{
    // Only makes room: the new ST0 keeps whatever the slot held until a following helper writes
    // it.
    GuestCpuState *cpu = executing_cpu;
    cpu->fpu_top = (cpu->fpu_top - 1) & 7;
    cpu->fpu_tags[cpu->fpu_top] = 0;
}
void fpop(void) { pop(executing_cpu); }
// Rotates the stack without touching tags or contents, which is what sets it apart from a push.
void fdecstp(void)
{
    GuestCpuState *cpu = executing_cpu;
    cpu->fpu_top = (cpu->fpu_top - 1) & 7;
    set_cc(cpu, 0);
}
void fincstp(void)
{
    GuestCpuState *cpu = executing_cpu;
    cpu->fpu_top = (cpu->fpu_top + 1) & 7;
    set_cc(cpu, 0);
}
// Marks the register empty but leaves both its value and fpu_top alone.
void ffree_STN(int32_t n)
{
    GuestCpuState *cpu = executing_cpu;
    cpu->fpu_tags[(cpu->fpu_top + n) & 7] = 1;
}
void fmov_ST0_FT0(void)
{
    GuestCpuState *cpu = executing_cpu;
    FpuReg t;
    t.d = cpu->ft0;
    copy_reg(st(cpu, 0), t);
}
void fmov_FT0_STN(int32_t n)
{
    GuestCpuState *cpu = executing_cpu;
    FpuReg t;
    copy_reg(t, st(cpu, n));
    cpu->ft0 = t.d;
}
void fmov_ST0_STN(int32_t n)
{
    GuestCpuState *cpu = executing_cpu;
    copy_reg(st(cpu, 0), st(cpu, n));
}
void fmov_STN_ST0(int32_t n)
{
    GuestCpuState *cpu = executing_cpu;
    copy_reg(st(cpu, n), st(cpu, 0));
}
// The temporary holds the old ST0, since the first copy overwrites it. With n = 0 the exchange
// changes nothing.
void fxchg_ST0_STN(int32_t n)
{
    GuestCpuState *cpu = executing_cpu;
    FpuReg t;
    copy_reg(t, st(cpu, 0));
    copy_reg(st(cpu, 0), st(cpu, n));
    copy_reg(st(cpu, n), t);
}

// ---- constants -------------------------------------------------------------------------------

static inline void set_st0_bits(uint64_t significand, uint16_t sign_exp)
{
    FpuReg &r = st(executing_cpu, 0);
    r.parts.mantissa = significand;
    r.parts.sign_exp = sign_exp;
}
// These constants overwrite the current ST0 and do not push. The significand has an explicit
// integer bit: 0x8000000000000000 with exponent 0x3fff (bias 16383) is exactly 1.0.
void fld1_ST0(void) { set_st0_bits(0x8000000000000000ull, 0x3fff); }
void fldl2t_ST0(void) { set_st0_bits(0xd49a784bcd1b8afeull, 0x4000); }
void fldl2e_ST0(void) { set_st0_bits(0xb8aa3b295c17f0bcull, 0x3fff); }
void fldpi_ST0(void) { set_st0_bits(0xc90fdaa22168c235ull, 0x4000); }
void fldlg2_ST0(void) { set_st0_bits(0x9a209a84fbcff799ull, 0x3ffd); }
void fldln2_ST0(void) { set_st0_bits(0xb17217f7d1cf79acull, 0x3ffe); }
void fldz_ST0(void) { set_st0_bits(0, 0); }
void fldz_FT0(void) { executing_cpu->ft0 = build_fp80(0, 0); }

// ---- arithmetic ------------------------------------------------------------------------------

// Division: a divisor equal to zero sets ZE, and ES/B when an unmasked flag is up.
static inline void check_divisor(GuestCpuState *cpu, floatx80 divisor)
{
    // The comparison also matches negative zero. Unmasked means the flag is set in the status word
    // while its bit in the control word is clear; the low six bits of each line up.
    if (divisor == 0.0L) {
        cpu->fpu_status |= FPUS_ZE;
        if (cpu->fpu_status & ~cpu->fpu_control & 0x3f)
            cpu->fpu_status |= FPUS_ES | FPUS_B;
    }
}

void fadd_ST0_FT0(void) { X87_BEGIN; st(cpu, 0).d = st(cpu, 0).d + cpu->ft0; X87_END; }
void fmul_ST0_FT0(void) { X87_BEGIN; st(cpu, 0).d = st(cpu, 0).d * cpu->ft0; X87_END; }
void fsub_ST0_FT0(void) { X87_BEGIN; st(cpu, 0).d = st(cpu, 0).d - cpu->ft0; X87_END; }
// The reversed forms swap the operands but keep the destination, so ST0 becomes ft0 - ST0.
void fsubr_ST0_FT0(void) { X87_BEGIN; st(cpu, 0).d = cpu->ft0 - st(cpu, 0).d; X87_END; }
void fdiv_ST0_FT0(void)
{
    X87_BEGIN;
    check_divisor(cpu, cpu->ft0);
    st(cpu, 0).d = st(cpu, 0).d / cpu->ft0;
    X87_END;
}
void fdivr_ST0_FT0(void)
{
    X87_BEGIN;
    // In the reversed division ST0 is the divisor, so it is ST0 that is checked, before the result
    // overwrites it.
    check_divisor(cpu, st(cpu, 0).d);
    st(cpu, 0).d = cpu->ft0 / st(cpu, 0).d;
    X87_END;
}
void fadd_STN_ST0(int32_t n) { X87_BEGIN; st(cpu, n).d = st(cpu, n).d + st(cpu, 0).d; X87_END; }
void fmul_STN_ST0(int32_t n) { X87_BEGIN; st(cpu, n).d = st(cpu, n).d * st(cpu, 0).d; X87_END; }
void fsub_STN_ST0(int32_t n) { X87_BEGIN; st(cpu, n).d = st(cpu, n).d - st(cpu, 0).d; X87_END; }
void fsubr_STN_ST0(int32_t n) { X87_BEGIN; st(cpu, n).d = st(cpu, 0).d - st(cpu, n).d; X87_END; }
void fdiv_STN_ST0(int32_t n)
{
    X87_BEGIN;
    check_divisor(cpu, st(cpu, 0).d);
    st(cpu, n).d = st(cpu, n).d / st(cpu, 0).d;
    X87_END;
}
void fdivr_STN_ST0(int32_t n)
{
    X87_BEGIN;
    // Here the destination register is also the divisor, so the check has to come before the
    // store.
    check_divisor(cpu, st(cpu, n).d);
    st(cpu, n).d = st(cpu, 0).d / st(cpu, n).d;
    X87_END;
}

// Sign changes work on the sign bit alone, so zeros, infinities and NaNs are handled without
// arithmetic or rounding.
void fchs_ST0(void) { st(executing_cpu, 0).parts.sign_exp ^= 0x8000; }
void fabs_ST0(void) { st(executing_cpu, 0).parts.sign_exp &= 0x7fff; }

void frndint(void)
{
    X87_BEGIN;
    st(cpu, 0).d = f80_round_int(st(cpu, 0).d, &cpu->x87_float_status);
    X87_END;
}

// The root is taken of the extended operand itself, rounded once.
void fsqrt(void)
{
    X87_BEGIN;
    floatx80 x = st(cpu, 0).d;
    // Negative zero is not below zero, so it doesn't set C2. The root is still taken for a
    // negative operand; C2 is only an addition.
    if (x < 0.0L)
        set_cc(cpu, FPUS_C2);
    st(cpu, 0).d = f80_sqrt(x, &cpu->x87_float_status);
    X87_END;
}

// The host's own FXTRACT, so zeros, denormals, infinities and NaNs come out
// as the hardware gives them.
void fxtract(void)
{
    X87_BEGIN;
    floatx80 a = st(cpu, 0).d, sig, exp;
    __asm__ __volatile__("fxtract" : "=t"(sig), "=u"(exp) : "0"(a));
    // The exponent replaces the operand and the significand goes on top of it: 12.0 = 1.5 * 2^3
    // leaves ST1 = 3.0 and ST0 = 1.5.
    st(cpu, 0).d = exp;
    push_value(cpu, sig);
    X87_END;
}

// The host's own scaling: ST1 truncated toward zero, the result rounded once in
// the extended range.
void fscale(void)
{
    X87_BEGIN;
    floatx80 a = st(cpu, 0).d, b = st(cpu, 1).d, r;
    __asm__ __volatile__("fscale" : "=t"(r) : "0"(a), "u"(b));
    st(cpu, 0).d = r;
    X87_END;
}

// The operand rounded to double in the guest mode; the library runs in the
// host's own mode.
static inline double st0_as_double(GuestCpuState *cpu, int n)
{
    // The bracket closes before the caller reaches the math library, so only this narrowing to
    // double follows the guest's rounding mode.
    HostRound hr = host_round_begin(fpu_rounding(cpu));
    float64 d = f80_to_f64(st(cpu, n).d, &cpu->x87_float_status);
    host_round_end(hr);
    return f64_value(d);
}

// expm1 keeps the relative precision near 0 that pow(2, x) - 1 would cancel away.
void f2xm1(void)
{
    GuestCpuState *cpu = executing_cpu;
    // Uses 2^x - 1 = e^(x * ln 2) - 1; for x = 1 this is e^(ln 2) - 1 = 1.
    st(cpu, 0).d = std::expm1(st0_as_double(cpu, 0) * M_LN2);
}

// Operands beyond +-2^63 leave everything but C2 alone.
static inline bool trig_in_range(GuestCpuState *cpu)
{
    floatx80 x = st(cpu, 0).d;
    // Both bounds are strict, so exactly 2^63 is accepted. A NaN fails both comparisons and so
    // goes on to the library function.
    if (x > 9223372036854775808.0L || x < -9223372036854775808.0L) {
        cpu->fpu_status |= FPUS_C2;
        return false;
    }
    cpu->fpu_status &= ~FPUS_C2;
    return true;
}

void fsin(void)
{
    GuestCpuState *cpu = executing_cpu;
    if (trig_in_range(cpu))
        st(cpu, 0).d = std::sin(st0_as_double(cpu, 0));
}
void fcos(void)
{
    GuestCpuState *cpu = executing_cpu;
    if (trig_in_range(cpu))
        st(cpu, 0).d = std::cos(st0_as_double(cpu, 0));
}
void fsincos(void)
{
    GuestCpuState *cpu = executing_cpu;
    if (!trig_in_range(cpu))
        return;
    // The operand is read once before ST0 is overwritten with the sine; the cosine is then pushed
    // above it. Out of range nothing is pushed, so the stack depth depends on C2.
    double x = st0_as_double(cpu, 0);
    st(cpu, 0).d = std::sin(x);
    push_value(cpu, std::cos(x));
}
void fptan(void)
{
    GuestCpuState *cpu = executing_cpu;
    if (!trig_in_range(cpu))
        return;
    st(cpu, 0).d = std::tan(st0_as_double(cpu, 0));
    // The pushed 1.0 is part of the instruction's result: the tangent ends up in ST1 below it.
    push_value(cpu, 1.0L);
}

void fpatan(void)
{
    GuestCpuState *cpu = executing_cpu;
    double y = st0_as_double(cpu, 1), x = st0_as_double(cpu, 0);
    // The result is the angle of the point (ST0, ST1). Writing it to ST1 and then popping leaves
    // it as the new ST0.
    st(cpu, 1).d = std::atan2(y, x);
    pop(cpu);
}

// ST1 x log2(x) (fyl2x) or ST1 x log2(1 + x) (fyl2xp1, through log1p so that a
// small x keeps its precision), then pop; a non-positive argument sets C2 only.
static void log2_times_st1(GuestCpuState *cpu, bool plus_one)
{
    const floatx80 ln2 = 0.6931471805599453;   // the double 0x3fe62e42fefa39ef
    HostRound hr = host_round_begin(fpu_rounding(cpu));
    floatx80 x = st(cpu, 0).d;
    // The sum serves the range test alone; log1p below gets x itself, because forming 1 + x first
    // would drop the low bits of a small x.
    floatx80 arg = plus_one ? x + 1.0L : x;
    float64 xd = f80_to_f64(x, &cpu->x87_float_status);
    host_round_end(hr);
    // Written as a negated comparison so that a NaN argument also takes this exit. The stack is
    // not popped here, unlike on the normal path.
    if (!(arg > 0.0L)) {
        set_cc(cpu, FPUS_C2);
        return;
    }
    // The library call sits between two rounding brackets and runs in the host's mode; the
    // division and product after it use the guest's. For x = 8 and ST1 = 2, ln 8 / ln 2 = 3 and
    // the result is 6.
    floatx80 l = plus_one ? std::log1p(f64_value(xd)) : std::log(f64_value(xd));
    hr = host_round_begin(fpu_rounding(cpu));
    st(cpu, 1).d = st(cpu, 1).d * (l / ln2);
    host_round_end(hr);
    pop(cpu);
}
void fyl2x(void) { log2_times_st1(executing_cpu, false); }
void fyl2xp1(void) { log2_times_st1(executing_cpu, true); }

// Partial remainders by the host instruction itself: one step reduces the
// exponent difference by at most 63, leaves C2 set while incomplete and the
// low quotient bits in C0, C3, C1 when complete.
static void partial_remainder(bool nearest)
{
    X87_BEGIN;
    floatx80 a = st(cpu, 0).d, b = st(cpu, 1).d;
    FloatStatus *fs = &cpu->x87_float_status;
    // An infinite or NaN dividend, a NaN divisor or a zero divisor gives the default NaN with the
    // condition bits clear. An infinite divisor passes on to the host instruction.
    if ((f80_sign_exp(a) & 0x7fff) == 0x7fff || f80_is_nan(b, fs) || b == 0.0L) {
        st(cpu, 0).parts.mantissa = F80_DEFAULT_NAN_SIGNIFICAND;
        st(cpu, 0).parts.sign_exp = F80_DEFAULT_NAN_SIGN_EXP;
        set_cc(cpu, 0);
    } else {
        floatx80 r;
        uint16_t sw;
        // The status word is read in the same asm block as the remainder, so no other x87
        // instruction can change the condition bits in between.
        if (nearest)
            __asm__ __volatile__("fprem1\n\tfnstsw %1" : "=t"(r), "=m"(sw) : "0"(a), "u"(b));
        else
            __asm__ __volatile__("fprem\n\tfnstsw %1" : "=t"(r), "=m"(sw) : "0"(a), "u"(b));
        st(cpu, 0).d = r;
        set_cc(cpu, sw & FPUS_CC);
    }
    X87_END;
}
void fprem(void) { partial_remainder(false); }
void fprem1(void) { partial_remainder(true); }

// ---- compares and classification --------------------------------------------------------------

static const uint32_t fcom_flags[4] = {FPUS_C0, FPUS_C3, 0, FPUS_C3 | FPUS_C2 | FPUS_C0};
// Both tables are indexed by the comparison result plus one: -1 less, 0 equal, 1 greater, 2
// unordered. An unordered pair sets all three bits.
static const uint32_t fcomi_flags[4] = {CC_C, CC_Z, 0, CC_Z | CC_P | CC_C};

static inline void fcom_common(int32_t r)
{
    GuestCpuState *cpu = executing_cpu;
    cpu->fpu_status = (cpu->fpu_status & ~(FPUS_C3 | FPUS_C2 | FPUS_C0)) | fcom_flags[r + 1];
}
static inline void fcomi_common(int32_t r)
{
    GuestCpuState *cpu = executing_cpu;
    // The remaining flags are computed from the lazy state before cc_src is overwritten; only Z, P
    // and C come from the comparison.
    uint32_t flags = (cpu_cc_compute_all(cpu, cpu->cc_op) & ~(CC_Z | CC_P | CC_C)) | fcomi_flags[r + 1];
    cpu->cc_src = (target_ulong)(target_long)(int32_t)flags;
}
void fcom_ST0_FT0(void)
{
    GuestCpuState *cpu = executing_cpu;
    fcom_common(f80_compare(st(cpu, 0).d, cpu->ft0, &cpu->x87_float_status));
}
void fucom_ST0_FT0(void)
{
    GuestCpuState *cpu = executing_cpu;
    // The fucom and fucomi forms differ from fcom and fcomi just in calling f80_ucompare; the
    // mapping from result to flags is shared.
    fcom_common(f80_ucompare(st(cpu, 0).d, cpu->ft0, &cpu->x87_float_status));
}
void fcomi_ST0_FT0(void)
{
    GuestCpuState *cpu = executing_cpu;
    fcomi_common(f80_compare(st(cpu, 0).d, cpu->ft0, &cpu->x87_float_status));
}
void fucomi_ST0_FT0(void)
{
    GuestCpuState *cpu = executing_cpu;
    fcomi_common(f80_ucompare(st(cpu, 0).d, cpu->ft0, &cpu->x87_float_status));
}

void fxam_ST0(void)
{
    GuestCpuState *cpu = executing_cpu;
    const FpuReg &r = st(cpu, 0);
    uint32_t cc = (r.parts.sign_exp & 0x8000) ? FPUS_C1 : 0;
    uint32_t exp = r.parts.sign_exp & 0x7fff;
    // The largest exponent means infinity when the significand is just the integer bit, and NaN
    // otherwise. Exponent zero means zero or a denormal; anything else is reported as normal. C1
    // carries the sign in every case.
    if (exp == 0x7fff)
        cc |= r.parts.mantissa == 0x8000000000000000ull ? FPUS_C2 | FPUS_C0 : FPUS_C0;
    else if (exp == 0)
        cc |= r.parts.mantissa == 0 ? FPUS_C3 : FPUS_C3 | FPUS_C2;
    else
        cc |= FPUS_C2;
    set_cc(cpu, cc);
}

// ---- loads and stores ------------------------------------------------------------------------

void flds_FT0(uint32_t bits) { executing_cpu->ft0 = f32_to_f80(bits, nullptr); }
// Widening a float, a double or an integer of up to 64 bits to the 64-bit significand is exact, so
// these loads need no rounding bracket and pass no status.
void flds_ST0(uint32_t bits) { push_value(executing_cpu, f32_to_f80(bits, nullptr)); }
void fldl_FT0(uint64_t bits) { executing_cpu->ft0 = f64_to_f80(bits, nullptr); }
void fldl_ST0(uint64_t bits) { push_value(executing_cpu, f64_to_f80(bits, nullptr)); }
void fildl_FT0(int32_t value) { executing_cpu->ft0 = i32_to_f80(value, nullptr); }
void fildl_ST0(int32_t value) { push_value(executing_cpu, i32_to_f80(value, nullptr)); }
void fildll_ST0(int64_t value) { push_value(executing_cpu, i64_to_f80(value, nullptr)); }

// The value is held in a local so that the host's rounding mode is restored before the return. The
// stores don't pop; that is left to a separate fpop.
#define X87_STORE(type, expr) \
    X87_BEGIN;                \
    type result_ = (expr);    \
    X87_END;                  \
    return result_

uint32_t fsts_ST0(void) { X87_STORE(uint32_t, f80_to_f32(st(cpu, 0).d, &cpu->x87_float_status)); }
uint64_t fstl_ST0(void) { X87_STORE(uint64_t, f80_to_f64(st(cpu, 0).d, &cpu->x87_float_status)); }
int32_t fistl_ST0(void) { X87_STORE(int32_t, f80_to_i32(st(cpu, 0).d, &cpu->x87_float_status)); }
// The fistt forms truncate whatever the rounding control says: 2.7 stores 2, while fistl under
// round-to-nearest stores 3.
int32_t fisttl_ST0(void) { X87_STORE(int32_t, f80_to_i32_trunc(st(cpu, 0).d, &cpu->x87_float_status)); }
int64_t fistll_ST0(void) { X87_STORE(int64_t, f80_to_i64(st(cpu, 0).d, &cpu->x87_float_status)); }
int64_t fisttll_ST0(void) { X87_STORE(int64_t, f80_to_i64_trunc(st(cpu, 0).d, &cpu->x87_float_status)); }

// 16-bit stores: a result outside the word range becomes the word indefinite.
static inline int32_t word_range(int32_t v) { return v < -32768 || v > 32767 ? (int32_t)0xffff8000 : v; }
// Converts to 32 bits first and checks the range afterwards: 40000 becomes 0xffff8000, whose low
// word is 0x8000.
int32_t fist_ST0(void) { return word_range(fistl_ST0()); }
int32_t fistt_ST0(void) { return word_range(fisttl_ST0()); }

// ---- control and status ----------------------------------------------------------------------

uint32_t fnstsw(void) { return fpu_status_word(executing_cpu); }

void fldcw(uint32_t value)
{
    GuestCpuState *cpu = executing_cpu;
    cpu->fpu_control = value;
    fpu_control_loaded(cpu);
}

// Keeps bits 8-14 and clears the exception flags, ES and the busy bit 15.
void fclex(void) { executing_cpu->fpu_status &= 0x7f00; }

// The control word 0x37f masks all exceptions and selects round-to-nearest with 80-bit precision.
// Register contents stay; only the tags mark them as empty.
void fninit(void)
{
    GuestCpuState *cpu = executing_cpu;
    cpu->fpu_status = 0;
    cpu->fpu_top = 0;
    cpu->fpu_control = 0x37f;
    for (auto &tag : cpu->fpu_tags)
        tag = 1;
    fpu_control_loaded(cpu);
}

void fwait(void)
{
    GuestCpuState *cpu = executing_cpu;
    if (!(cpu->fpu_status & FPUS_ES))
        return;
    // The vector 16 raise doesn't return, so the platform's error signal below is reached only
    // with CR0.NE clear.
    if (cpu->cr[0] & 0x20)   // CR0.NE: native error reporting
        raise_exception_plain(16);
    pc_raise_fpu_error();
}
