// Integer helpers: rotate through carry, decimal adjusts, divides, 64-bit
// multiplies, double-width compare-exchange, BOUND and ENTER nesting.
// Frames here may be skipped by the raise long jump: locals stay trivial.
#include "x86/int_helper.h"
#include "engine/exec.h"
#include "x86/cc_helper.h"
#include "x86/exception.h"
#include "x86/guest_access.h"

// Carries out integer instructions on the registers of executing_cpu, taking operands as arguments
// or from guest memory. Helpers that change only some flags first get the current ones from
// cpu_cc_compute_all, then leave a full flag word in cc_src, or in cc_tmp for the rotates; the
// multiplies, aam and aad leave result values in cc_dst and cc_src instead. Divide errors, bound
// violations and page faults do not return, so register writes come after the last step that can
// fault. The 128-bit multiply and divide are built from 64-bit operations and work on plain
// values, with the register helpers wrapped around them.
static const uint8_t rclb_table[32] = {
    0, 1, 2, 3, 4, 5, 6, 7, 8, 0, 1, 2, 3, 4, 5, 6,
    7, 8, 0, 1, 2, 3, 4, 5, 6, 7, 8, 0, 1, 2, 3, 4,
};
// The carry takes part in the rotation, so a 16-bit operand repeats after 17 steps and a byte
// after 9. These tables hold the 5-bit count modulo 17 and 9: a count of 20 rotates a word by 3
// and a byte by 2.
static const uint8_t rclw_table[32] = {
    0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15,
    16, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14,
};

// Replaces only the bits under mask, so 8- and 16-bit results keep the rest of the register.
static inline target_ulong reg_set_low(target_ulong reg, target_ulong value, target_ulong mask)
{
    return (reg & ~mask) | (value & mask);
}

// ---- rotate through carry ---------------------------------------------------

template <int N> static target_ulong rotate_through_carry(target_ulong value, int count, bool left)
{
    GuestCpuState *cpu = executing_cpu;
    // Reached also by counts that reduce to zero, such as 9 for a byte. cc_tmp then gets all ones
    // in place of a flag word, and the shifts below, which need a count of at least 1, are
    // skipped.
    if (count == 0) {
        cpu->cc_tmp = ~(target_ulong)0;
        return value;
    }
    const target_ulong mask = N == 64 ? ~(target_ulong)0 : (target_ulong)(((uint64_t)1 << N) - 1);
    uint32_t flags = cpu_cc_compute_all(cpu, cpu->cc_op);
    target_ulong src = value & mask;
    target_ulong cf = flags & CC_C;
    target_ulong res;
    uint32_t new_cf;
    if (left) {
        // Operand and carry act as one N+1 bit ring. For a byte 0x81 with carry 1 and count 2:
        // 0x204 | 0x02 | 0x01 = 0x207, so the low byte is 0x07 and the new carry is bit 6 of the
        // source, 0. Bits above N are not cleared in the returned value.
        res = (src << count) | (cf << (count - 1));
        // With a count of 1 no source bit has passed through the carry yet, and the shift would be
        // by N, which is undefined for a 64-bit operand.
        if (count > 1)
            res |= src >> (N + 1 - count);
        new_cf = (src >> (N - count)) & 1;
    } else {
        res = (src >> count) | (cf << (N - count));
        if (count > 1)
            res |= src << (N + 1 - count);
        new_cf = (src >> (count - 1)) & 1;
    }
    // Overflow is set when the top bit of the operand changed. The same formula is used for every
    // count and both directions.
    uint32_t of = ((src ^ res) >> (N - 1)) & 1 ? CC_O : 0;
    cpu->cc_tmp = (flags & ~(CC_C | CC_O)) | new_cf | of;
    return res;
}

target_ulong rclb(target_ulong v, target_ulong c) { return rotate_through_carry<8>(v, rclb_table[c & 31], true); }
target_ulong rclw(target_ulong v, target_ulong c) { return rotate_through_carry<16>(v, rclw_table[c & 31], true); }
target_ulong rcll(target_ulong v, target_ulong c) { return rotate_through_carry<32>(v, (int)(c & 31), true); }
target_ulong rcrb(target_ulong v, target_ulong c) { return rotate_through_carry<8>(v, rclb_table[c & 31], false); }
target_ulong rcrw(target_ulong v, target_ulong c) { return rotate_through_carry<16>(v, rclw_table[c & 31], false); }
target_ulong rcrl(target_ulong v, target_ulong c) { return rotate_through_carry<32>(v, (int)(c & 31), false); }
#if VEXA_TARGET_BITS == 64
target_ulong rclq(target_ulong v, target_ulong c) { return rotate_through_carry<64>(v, (int)(c & 63), true); }
target_ulong rcrq(target_ulong v, target_ulong c) { return rotate_through_carry<64>(v, (int)(c & 63), false); }
#endif

// ---- decimal adjusts ------------------------------------------------------------

static inline uint32_t szp_byte(uint32_t al)
{
    // The sign flag sits at bit 7 of the flag word, the same place as the sign of the byte, so
    // masking is enough. al must already be cut to 8 bits, as it indexes parity_table.
    return (al == 0 ? CC_Z : 0) | parity_table[al] | (al & CC_S);
}

// Corrects AL after adding packed BCD. For AL 0x9a with carry and adjust clear, the low digit
// gives 0xa0, then the high-digit step gives 0x00 with carry set. Flags are rebuilt from zero, so
// the old carry and adjust count only as inputs and overflow ends up clear.
void daa(void)
{
    GuestCpuState *cpu = executing_cpu;
    uint32_t flags = cpu_cc_compute_all(cpu, cpu->cc_op);
    uint32_t old_al = cpu->gpr[R_EAX] & 0xff, al = old_al, nf = 0;
    if ((al & 0x0f) > 9 || (flags & CC_A)) {
        al = (al + 6) & 0xff;
        nf |= CC_A;
    }
    // The high-digit test looks at AL as it was: AL 0xfa-0xff wraps in the step above.
    if (old_al > 0x99 || (flags & CC_C)) {
        al = (al + 0x60) & 0xff;
        nf |= CC_C;
    }
    cpu->gpr[R_EAX] = reg_set_low(cpu->gpr[R_EAX], al, 0xff);
    cpu->cc_src = nf | szp_byte(al);
}

void das(void)
{
    GuestCpuState *cpu = executing_cpu;
    uint32_t flags = cpu_cc_compute_all(cpu, cpu->cc_op);
    uint32_t al1 = cpu->gpr[R_EAX] & 0xff, al = al1, nf = 0;
    if ((al & 0x0f) > 9 || (flags & CC_A)) {
        nf |= CC_A;
        // Carry is also set when subtracting 6 borrows out of the byte: AL 0x03 with adjust set
        // becomes 0xfd with carry, although the high-digit step below does not run.
        if (al1 < 6 || (flags & CC_C))
            nf |= CC_C;
        al = (al - 6) & 0xff;
    }
    // Tests AL as it was on entry, not the value already lowered by 6.
    if (al1 > 0x99 || (flags & CC_C)) {
        al = (al - 0x60) & 0xff;
        nf |= CC_C;
    }
    cpu->gpr[R_EAX] = reg_set_low(cpu->gpr[R_EAX], al, 0xff);
    cpu->cc_src = nf | szp_byte(al);
}

static void ascii_adjust(bool subtract)
{
    GuestCpuState *cpu = executing_cpu;
    uint32_t flags = cpu_cc_compute_all(cpu, cpu->cc_op);
    uint32_t al = cpu->gpr[R_EAX] & 0xff, ah = (cpu->gpr[R_EAX] >> 8) & 0xff;
    if ((al & 0x0f) > 9 || (flags & CC_A)) {
        if (subtract) {
            // Subtracting 6 from an AL below 6 borrows from AH, so AH drops by 2 instead of 1. The
            // add case mirrors this: AL 0xfa or more carries, and AH rises by 2.
            uint32_t icarry = al < 6;
            al = (al - 6) & 0x0f;
            ah = (ah - 1 - icarry) & 0xff;
        } else {
            uint32_t icarry = al > 0xf9;
            al = (al + 6) & 0x0f;
            ah = (ah + 1 + icarry) & 0xff;
        }
        // Only carry and adjust change; the other flags keep the values computed on entry.
        flags |= CC_C | CC_A;
    } else {
        al &= 0x0f;
        flags &= ~(CC_C | CC_A);
    }
    cpu->gpr[R_EAX] = reg_set_low(cpu->gpr[R_EAX], al | (ah << 8), 0xffff);
    cpu->cc_src = flags;
}

void aaa(void) { ascii_adjust(false); }
void aas(void) { ascii_adjust(true); }

// Splits AL into two digits: 63 with base 10 gives AH 6 and AL 3. base must not be zero, because
// it goes straight into a host division with no test here.
void aam(int32_t base)
{
    GuestCpuState *cpu = executing_cpu;
    uint32_t al = cpu->gpr[R_EAX] & 0xff;
    uint32_t ah = al / (uint32_t)base;
    al %= (uint32_t)base;
    cpu->gpr[R_EAX] = reg_set_low(cpu->gpr[R_EAX], al | (ah << 8), 0xffff);
    cpu->cc_dst = al;
}

// The reverse of aam: AH 6 and AL 3 with base 10 give 63. The sum is cut to 8 bits and AH becomes
// zero, since the 16-bit mask covers it while the value does not.
void aad(int32_t base)
{
    GuestCpuState *cpu = executing_cpu;
    uint32_t al = cpu->gpr[R_EAX] & 0xff, ah = (cpu->gpr[R_EAX] >> 8) & 0xff;
    al = (ah * (uint32_t)(base & 0xff) + al) & 0xff;
    cpu->gpr[R_EAX] = reg_set_low(cpu->gpr[R_EAX], al, 0xffff);
    cpu->cc_dst = al;
}

// ---- divides ------------------------------------------------------------------
// Signed divides work on magnitudes with unsigned operations, so no host divide
// can trap on a quotient that does not fit (-2^(2N-1) / -1 among them).

[[noreturn]] static void divide_error(void) { raise_exception_plain(EXCP_DE); }

// |dividend| / |divisor| with the signed range check of an N-bit quotient.
static void signed_divide(int64_t num, int64_t den, int n, int64_t *quot, int64_t *rem)
{
    // Negating as unsigned is defined even for the most negative number, whose magnitude 2^63 fits
    // in uint64_t. den must not be zero; the callers test it first.
    uint64_t unum = num < 0 ? 0 - (uint64_t)num : (uint64_t)num;
    uint64_t uden = den < 0 ? 0 - (uint64_t)den : (uint64_t)den;
    uint64_t q = unum / uden, r = unum % uden;
    // A negative quotient may reach 2^(N-1), a positive one must stay below it. For 8 bits, -128
    // is accepted and +128 raises the divide error. The remainder takes the sign of the dividend:
    // -7 / 2 gives -3 and -1.
    uint64_t limit = (uint64_t)1 << (n - 1);   // 2^(N-1)
    bool negative = (num < 0) != (den < 0);
    if (negative ? q > limit : q >= limit)
        divide_error();
    *quot = negative ? -(int64_t)q : (int64_t)q;
    *rem = num < 0 ? -(int64_t)r : (int64_t)r;
}

// Divides AX, leaving the quotient in AL and the remainder in AH: 517 / 16 gives AL 32 and AH 5.
// Both error tests come before the write, so a fault leaves AX unchanged.
void divb_AL(target_ulong divisor)
{
    GuestCpuState *cpu = executing_cpu;
    uint32_t den = divisor & 0xff, num = cpu->gpr[R_EAX] & 0xffff;
    if (den == 0)
        divide_error();
    uint32_t q = num / den;
    if (q > 0xff)
        divide_error();
    cpu->gpr[R_EAX] = reg_set_low(cpu->gpr[R_EAX], q | ((num % den) << 8), 0xffff);
}

void idivb_AL(target_ulong divisor)
{
    GuestCpuState *cpu = executing_cpu;
    int32_t den = (int8_t)divisor, num = (int16_t)cpu->gpr[R_EAX];
    if (den == 0)
        divide_error();
    int64_t q, r;
    signed_divide(num, den, 8, &q, &r);
    cpu->gpr[R_EAX] = reg_set_low(cpu->gpr[R_EAX], (q & 0xff) | ((r & 0xff) << 8), 0xffff);
}

// The dividend is DX:AX. Only the low 16 bits of each register are replaced.
void divw_AX(target_ulong divisor)
{
    GuestCpuState *cpu = executing_cpu;
    uint32_t den = divisor & 0xffff;
    uint32_t num = (cpu->gpr[R_EAX] & 0xffff) | ((uint32_t)(cpu->gpr[R_EDX] & 0xffff) << 16);
    if (den == 0)
        divide_error();
    uint32_t q = num / den;
    if (q > 0xffff)
        divide_error();
    cpu->gpr[R_EAX] = reg_set_low(cpu->gpr[R_EAX], q, 0xffff);
    cpu->gpr[R_EDX] = reg_set_low(cpu->gpr[R_EDX], num % den, 0xffff);
}

void idivw_AX(target_ulong divisor)
{
    GuestCpuState *cpu = executing_cpu;
    int32_t den = (int16_t)divisor;
    int32_t num = (int32_t)((cpu->gpr[R_EAX] & 0xffff) | ((uint32_t)(cpu->gpr[R_EDX] & 0xffff) << 16));
    if (den == 0)
        divide_error();
    int64_t q, r;
    signed_divide(num, den, 16, &q, &r);
    cpu->gpr[R_EAX] = reg_set_low(cpu->gpr[R_EAX], (target_ulong)q, 0xffff);
    cpu->gpr[R_EDX] = reg_set_low(cpu->gpr[R_EDX], (target_ulong)r, 0xffff);
}

void divl_EAX(target_ulong divisor)
{
    GuestCpuState *cpu = executing_cpu;
    uint32_t den = (uint32_t)divisor;
    uint64_t num = (uint32_t)cpu->gpr[R_EAX] | ((uint64_t)(uint32_t)cpu->gpr[R_EDX] << 32);
    if (den == 0)
        divide_error();
    uint64_t q = num / den;
    if (q > 0xffffffffu)
        divide_error();
    // The uint32_t casts clear the upper half of a 64-bit register, as 32-bit writes do in long
    // mode; the signed form below does the same instead of sign-extending.
    cpu->gpr[R_EAX] = (uint32_t)q;
    cpu->gpr[R_EDX] = (uint32_t)(num % den);
}

void idivl_EAX(target_ulong divisor)
{
    GuestCpuState *cpu = executing_cpu;
    int32_t den = (int32_t)divisor;
    int64_t num = (int64_t)((uint32_t)cpu->gpr[R_EAX] | ((uint64_t)(uint32_t)cpu->gpr[R_EDX] << 32));
    if (den == 0)
        divide_error();
    int64_t q, r;
    signed_divide(num, den, 32, &q, &r);
    cpu->gpr[R_EAX] = (uint32_t)q;
    cpu->gpr[R_EDX] = (uint32_t)r;
}

// ---- CMPXCHG8B, BOUND, ENTER ----------------------------------------------------

void cmpxchg8b(target_ulong addr)
{
    // EDX:EAX is compared with memory, and ECX:EBX is stored on a match. On a mismatch the store
    // comes before the register writes, so a fault there leaves EDX:EAX as the instruction found
    // it. Only the zero flag changes.
    GuestCpuState *cpu = executing_cpu;
    uint32_t flags = cpu_cc_compute_all(cpu, cpu->cc_op);
    uint64_t d = guest_load_u64(cpu, addr);
    uint64_t expected = (uint32_t)cpu->gpr[R_EAX] | ((uint64_t)(uint32_t)cpu->gpr[R_EDX] << 32);
    if (d == expected) {
        guest_store_u64(cpu, addr, (uint32_t)cpu->gpr[R_EBX] | ((uint64_t)(uint32_t)cpu->gpr[R_ECX] << 32));
        flags |= CC_Z;
    } else {
        // The write happens either way, so a read-only page faults here too.
        guest_store_u64(cpu, addr, d);
        cpu->gpr[R_EDX] = (uint32_t)(d >> 32);
        cpu->gpr[R_EAX] = (uint32_t)d;
        flags &= ~CC_Z;
    }
    cpu->cc_src = flags;
}

// The lower bound is at addr and the upper one right after it. All three values are compared as
// signed and both bounds are inclusive.
void boundw(target_ulong addr, int32_t index)
{
    GuestCpuState *cpu = executing_cpu;
    int32_t low = (int16_t)guest_load_u16(cpu, addr);
    int32_t high = (int16_t)guest_load_u16(cpu, addr + 2);
    int32_t v = (int16_t)index;
    if (v < low || v > high)
        raise_exception_plain(EXCP_BR);
}

void boundl(target_ulong addr, int32_t index)
{
    GuestCpuState *cpu = executing_cpu;
    int32_t low = (int32_t)guest_load_u32(cpu, addr);
    int32_t high = (int32_t)guest_load_u32(cpu, addr + 4);
    if (index < low || index > high)
        raise_exception_plain(EXCP_BR);
}

// Copies level - 1 frame pointers from below EBP to the new stack area, then stores frame. ESP and
// EBP themselves are not updated here.
void enter_level(int32_t level, int32_t data32, target_ulong frame)
{
    GuestCpuState *cpu = executing_cpu;
    // Offsets wrap at 64 KiB when the stack segment is 16-bit, so the mask is applied to each
    // address after the subtraction.
    uint32_t mask = (cpu->seg[R_SS].attributes & DESC_B) ? 0xffffffffu : 0xffffu;
    target_ulong ss = cpu->seg[R_SS].base;
    uint32_t fp = (uint32_t)cpu->gpr[R_EBP], sp = (uint32_t)cpu->gpr[R_ESP];
    if (data32) {
        // Steps over one slot without writing it. With level 3, ESP 0x1000 and EBP 0x2000, the
        // words at 0x1ffc and 0x1ff8 go to 0xff8 and 0xff4, and frame to 0xff0. Level 1 copies
        // nothing.
        sp -= 4;
        while (--level > 0) {
            sp -= 4;
            fp -= 4;
            guest_store_u32(cpu, ss + (sp & mask), guest_load_u32(cpu, ss + (fp & mask)));
        }
        sp -= 4;
        guest_store_u32(cpu, ss + (sp & mask), (uint32_t)frame);
    } else {
        sp -= 2;
        while (--level > 0) {
            sp -= 2;
            fp -= 2;
            guest_store_u16(cpu, ss + (sp & mask), guest_load_u16(cpu, ss + (fp & mask)));
        }
        sp -= 2;
        guest_store_u16(cpu, ss + (sp & mask), (uint32_t)frame);
    }
}

// One CPU thread runs all guest code: the LOCK bracket has nothing to do.
void lock(void) {}
void unlock(void) {}

// ---- 64-bit forms ---------------------------------------------------------------
#if VEXA_TARGET_BITS == 64

void mul64_unsigned_128(uint64_t *low, uint64_t *high, uint64_t a, uint64_t b)
{
    // Multiplies 32-bit halves, so no partial product overflows 64 bits; mid collects column 1 and
    // passes its carry to the high half. For 2^64 - 1 squared, mid is 2^32, low is 1 and high is
    // 2^64 - 2.
    uint64_t a0 = (uint32_t)a, a1 = a >> 32, b0 = (uint32_t)b, b1 = b >> 32;
    uint64_t p00 = a0 * b0, p01 = a0 * b1, p10 = a1 * b0, p11 = a1 * b1;
    uint64_t mid = (p00 >> 32) + (uint32_t)p01 + (uint32_t)p10;   // at most 3 x (2^32 - 1)
    *low = (mid << 32) | (uint32_t)p00;
    *high = p11 + (p01 >> 32) + (p10 >> 32) + (mid >> 32);
}

// Two's complement negation over both words: invert, add one, and carry into the high word only
// when the low word wraps to zero.
static inline void neg128(uint64_t *low, uint64_t *high)
{
    *low = ~*low;
    *high = ~*high;
    if (++*low == 0)
        ++*high;
}

// Multiplies magnitudes and negates the product if the signs differ. The largest magnitude is
// 2^126, so the signed 128-bit result always fits.
void mul64_signed_128(uint64_t *low, uint64_t *high, int64_t a, int64_t b)
{
    uint64_t ua = a < 0 ? 0 - (uint64_t)a : (uint64_t)a;
    uint64_t ub = b < 0 ? 0 - (uint64_t)b : (uint64_t)b;
    mul64_unsigned_128(low, high, ua, ub);
    if ((a < 0) != (b < 0))
        neg128(low, high);
}

// Divides high:low and leaves the quotient in low and the remainder in high. Returns 1 for a zero
// divisor or a quotient over 64 bits, with both words untouched.
int div128_unsigned(uint64_t *low, uint64_t *high, uint64_t divisor)
{
    uint64_t a0 = *low, a1 = *high;
    if (divisor == 0)
        return 1;
    if (a1 == 0) {
        *low = a0 / divisor;
        *high = a0 % divisor;
        return 0;
    }
    // The quotient fits in 64 bits exactly when the high word is below the divisor. This also sets
    // up the loop's invariant that the remainder in a1 stays below the divisor.
    if (a1 >= divisor)
        return 1;
    for (int i = 0; i < 64; i++) {
        // Saves the bit the shift pushes out of a1. If set, the remainder has 65 bits and exceeds
        // any divisor, and the wrapped subtraction still gives the right value. Quotient bits
        // enter a0 from below as dividend bits leave at the top: 2^64 / 2 sets the first bit,
        // which ends at bit 63.
        uint64_t ab = a1 >> 63;
        a1 = (a1 << 1) | (a0 >> 63);
        uint64_t qb = 0;
        if (ab || a1 >= divisor) {
            a1 -= divisor;
            qb = 1;
        }
        a0 = (a0 << 1) | qb;
    }
    *low = a0;
    *high = a1;
    return 0;
}

// Works on magnitudes and puts the signs back afterwards. When it returns 1, low and high may
// already be negated, so callers pass copies rather than the registers.
int div128_signed(uint64_t *low, uint64_t *high, int64_t divisor)
{
    bool sa = (int64_t)*high < 0, sb = divisor < 0;
    if (sa)
        neg128(low, high);
    uint64_t den = sb ? 0 - (uint64_t)divisor : (uint64_t)divisor;
    if (div128_unsigned(low, high, den))
        return 1;
    const uint64_t limit = (uint64_t)1 << 63;
    // With differing signs a magnitude of exactly 2^63 is allowed, and negating it gives the same
    // bit pattern, the most negative quotient. With equal signs it is an overflow.
    if (sa != sb) {
        if (*low > limit)
            return 1;
        *low = 0 - *low;
    } else if (*low >= limit) {
        return 1;
    }
    if (sa)
        *high = 0 - *high;
    return 0;
}

void divq_EAX(uint64_t divisor)
{
    GuestCpuState *cpu = executing_cpu;
    uint64_t lo = cpu->gpr[R_EAX], hi = cpu->gpr[R_EDX];
    if (divisor == 0 || div128_unsigned(&lo, &hi, divisor))
        divide_error();
    cpu->gpr[R_EAX] = lo;
    cpu->gpr[R_EDX] = hi;
}

void idivq_EAX(uint64_t divisor)
{
    GuestCpuState *cpu = executing_cpu;
    uint64_t lo = cpu->gpr[R_EAX], hi = cpu->gpr[R_EDX];
    if (divisor == 0 || div128_signed(&lo, &hi, (int64_t)divisor))
        divide_error();
    cpu->gpr[R_EAX] = lo;
    cpu->gpr[R_EDX] = hi;
}

// cc_src receives the high half, which is zero exactly when the product fits in 64 bits.
void mulq_EAX_T0(uint64_t factor)
{
    GuestCpuState *cpu = executing_cpu;
    uint64_t lo, hi;
    mul64_unsigned_128(&lo, &hi, cpu->gpr[R_EAX], factor);
    cpu->gpr[R_EAX] = lo;
    cpu->gpr[R_EDX] = hi;
    cpu->cc_dst = lo;
    cpu->cc_src = hi;
}

// The product fits in 64 signed bits only if the high word is the sign extension of the low one. A
// product of +2^63 has high 0 but a low word that reads as negative, so it counts as overflow.
static inline uint64_t overflows_signed(uint64_t lo, uint64_t hi)
{
    return hi != ((int64_t)lo < 0 ? ~(uint64_t)0 : 0);
}

void imulq_EAX_T0(uint64_t factor)
{
    GuestCpuState *cpu = executing_cpu;
    uint64_t lo, hi;
    mul64_signed_128(&lo, &hi, (int64_t)cpu->gpr[R_EAX], (int64_t)factor);
    cpu->gpr[R_EAX] = lo;
    cpu->gpr[R_EDX] = hi;
    cpu->cc_dst = lo;
    cpu->cc_src = overflows_signed(lo, hi);
}

// Returns just the low 64 bits and leaves RAX and RDX alone; cc_src records whether the discarded
// half mattered.
uint64_t imulq_T0_T1(uint64_t a, uint64_t b)
{
    GuestCpuState *cpu = executing_cpu;
    uint64_t lo, hi;
    mul64_signed_128(&lo, &hi, (int64_t)a, (int64_t)b);
    cpu->cc_dst = lo;
    cpu->cc_src = overflows_signed(lo, hi);
    return lo;
}

// The alignment test comes before any memory access. An aligned 16-byte operand lies within one
// page, so its two halves cannot fall on pages with different rights.
void cmpxchg16b(target_ulong addr)
{
    GuestCpuState *cpu = executing_cpu;
    if (addr & 0xf)
        raise_exception_plain(EXCP_GP);
    uint32_t flags = cpu_cc_compute_all(cpu, cpu->cc_op);
    uint64_t d0 = guest_load_u64(cpu, addr), d1 = guest_load_u64(cpu, addr + 8);
    if (d0 == cpu->gpr[R_EAX] && d1 == cpu->gpr[R_EDX]) {
        guest_store_u64(cpu, addr, cpu->gpr[R_EBX]);
        guest_store_u64(cpu, addr + 8, cpu->gpr[R_ECX]);
        flags |= CC_Z;
    } else {
        guest_store_u64(cpu, addr, d0);
        guest_store_u64(cpu, addr + 8, d1);
        cpu->gpr[R_EDX] = d1;
        cpu->gpr[R_EAX] = d0;
        flags &= ~CC_Z;
    }
    cpu->cc_src = flags;
}

// The same walk as enter_level, but on flat 64-bit addresses with no segment base or wrap mask.
// With level 2, 8-byte slots and RSP 0x1000, 0xff8 is skipped, the word below RBP goes to 0xff0
// and frame to 0xfe8.
void enter64_level(int32_t level, int32_t data64, uint64_t frame)
{
    GuestCpuState *cpu = executing_cpu;
    uint64_t fp = cpu->gpr[R_EBP], sp = cpu->gpr[R_ESP];
    if (data64) {
        sp -= 8;
        while (--level > 0) {
            sp -= 8;
            fp -= 8;
            guest_store_u64(cpu, sp, guest_load_u64(cpu, fp));
        }
        sp -= 8;
        guest_store_u64(cpu, sp, frame);
    } else {
        sp -= 2;
        while (--level > 0) {
            sp -= 2;
            fp -= 2;
            guest_store_u16(cpu, sp, guest_load_u16(cpu, fp));
        }
        sp -= 2;
        guest_store_u16(cpu, sp, (uint32_t)frame);
    }
}

#endif
