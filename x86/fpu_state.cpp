// x87 and SSE state images in guest memory: FSTENV/FLDENV, FSAVE/FRSTOR,
// FXSAVE/FXRSTOR, 80-bit and packed-BCD operands. A page fault ends a helper at
// the faulting access (the slow path does not return): state changed so far
// stays changed, so frames here hold nothing that needs undoing.
#include <cstring>
#include "engine/exec.h"
#include "x86/fpu_helper.h"
#include "engine/softmmu.h"
#include "engine/tlb.h"

// Image fields sit at any alignment (FSAVE registers at 28 + 10 i): an access
// that stays inside a page whose TLB entry matches without flag bits goes to
// host memory directly, aligned or not; every other one takes the slow path.
static inline void *image_address(GuestCpuState *cpu, target_ulong addr, uint32_t size, bool write)
{
    const SoftTlbEntry *e = &cpu->common.tlb[cpu_mmu_mode(cpu)][tlb_index(addr)];
    target_ulong tag = write ? e->addr_write : e->addr_read;
    // The end of the access must stay within the page, because one TLB entry maps one page. With 4
    // KiB pages, 8 bytes at offset 0xff8 end exactly at 0x1000 and pass, while 8 bytes at 0xffc
    // end at 0x1004 and take the slow path.
    if (tag != (addr & TARGET_PAGE_MASK) || (addr & ~TARGET_PAGE_MASK) + size > TARGET_PAGE_SIZE)
        return nullptr;
    return (void *)(uintptr_t)(addr + e->addend);
}

// The size of T picks both the bounds test and the slow routine. The direct path copies with
// memcpy because the host pointer may be misaligned for T.
template <typename T> static inline T image_load(GuestCpuState *cpu, target_ulong addr)
{
    if (void *p = image_address(cpu, addr, sizeof(T), false)) {
        T v;
        memcpy(&v, p, sizeof(T));
        return v;
    }
    int mode = cpu_mmu_mode(cpu);
    if constexpr (sizeof(T) == 1)
        return (T)slow_load_u8(addr, mode);
    else if constexpr (sizeof(T) == 2)
        return (T)slow_load_u16(addr, mode);
    else if constexpr (sizeof(T) == 4)
        return (T)slow_load_u32(addr, mode);
    else
        return (T)slow_load_u64(addr, mode);
}

// The slow store may not return, so a caller whose state must survive a fault changes it only
// after its last store.
template <typename T> static inline void image_store(GuestCpuState *cpu, target_ulong addr, T value)
{
    if (void *p = image_address(cpu, addr, sizeof(T), true)) {
        memcpy(p, &value, sizeof(T));
        return;
    }
    int mode = cpu_mmu_mode(cpu);
    if constexpr (sizeof(T) == 1)
        slow_store_u8_entry(addr, value, mode);
    else if constexpr (sizeof(T) == 2)
        slow_store_u16(addr, value, mode);
    else if constexpr (sizeof(T) == 4)
        slow_store_u32(addr, value, mode);
    else
        slow_store_u64(addr, value, mode);
}

static inline uint32_t load_u8(GuestCpuState *cpu, target_ulong a) { return image_load<uint8_t>(cpu, a); }
static inline uint32_t load_u16(GuestCpuState *cpu, target_ulong a) { return image_load<uint16_t>(cpu, a); }
static inline uint32_t load_u32(GuestCpuState *cpu, target_ulong a) { return image_load<uint32_t>(cpu, a); }
static inline uint64_t load_u64(GuestCpuState *cpu, target_ulong a) { return image_load<uint64_t>(cpu, a); }
static inline void store_u8(GuestCpuState *cpu, target_ulong a, uint32_t v) { image_store<uint8_t>(cpu, a, (uint8_t)v); }
static inline void store_u16(GuestCpuState *cpu, target_ulong a, uint32_t v) { image_store<uint16_t>(cpu, a, (uint16_t)v); }
static inline void store_u32(GuestCpuState *cpu, target_ulong a, uint32_t v) { image_store<uint32_t>(cpu, a, v); }
static inline void store_u64(GuestCpuState *cpu, target_ulong a, uint64_t v) { image_store<uint64_t>(cpu, a, v); }

// Maps ST(n) to a physical register: fpu_top is the number of ST0 and the mask wraps, so with
// fpu_top 6, ST(3) is fpu_regs[1]. The restore helpers must therefore set fpu_top before they load
// registers through this.
static inline FpuReg &st(GuestCpuState *cpu, int n) { return cpu->fpu_regs[(cpu->fpu_top + n) & 7]; }

// Writes 10 bytes, mantissa first and then sign and exponent. In the 16-byte FXSAVE slots the
// remaining 6 bytes are left as they were.
static inline void store_reg(GuestCpuState *cpu, target_ulong addr, const FpuReg &r)
{
    store_u64(cpu, addr, r.parts.mantissa);
    store_u16(cpu, addr + 8, r.parts.sign_exp);
}

static inline void load_reg(GuestCpuState *cpu, target_ulong addr, FpuReg &r)
{
    // Both parts are read before either is written, so a fault on the second read cannot leave a
    // register with a new mantissa and an old exponent.
    uint64_t m = load_u64(cpu, addr);
    uint16_t e = (uint16_t)load_u16(cpu, addr + 8);
    r.parts.mantissa = m;
    r.parts.sign_exp = e;
}

// Full tag word: 0 valid, 1 zero, 2 special, 3 empty; register 7 in bits 15-14.
static uint32_t full_tag_word(const GuestCpuState *cpu)
{
    uint32_t tags = 0;
    for (int i = 7; i >= 0; i--) {
        const FpuReg &r = cpu->fpu_regs[i];
        uint32_t exp = r.parts.sign_exp & 0x7fff;
        uint32_t tag;
        // The empty test comes first because an empty register may still hold any bits. Special
        // covers infinities, NaNs, denormals and any value with mantissa bit 63 clear; 1.0
        // (exponent 0x3fff, bit 63 set) gets 0.
        if (cpu->fpu_tags[i])
            tag = 3;
        else if (exp == 0 && r.parts.mantissa == 0)
            tag = 1;
        else if (exp == 0x7fff || exp == 0 || !(r.parts.mantissa >> 63))
            tag = 2;
        else
            tag = 0;
        tags = tags << 2 | tag;
    }
    return tags;
}

// The top-of-stack field, bits 11-13, lives in fpu_top, and fpu_status keeps those bits zero. A
// loaded 0x3800 gives fpu_top 7 and fpu_status 0.
static inline void load_status_word(GuestCpuState *cpu, uint32_t status)
{
    cpu->fpu_top = (status >> 11) & 7;
    cpu->fpu_status = status & ~0x3800u;
}

// Marks the registers empty without clearing their contents. The new control word has bits 10-11
// clear, and fpu_control_loaded must run after it is stored to bring x87_float_status into line.
static inline void reinit(GuestCpuState *cpu)
{
    cpu->fpu_status = 0;
    cpu->fpu_top = 0;
    cpu->fpu_control = 0x37f;
    for (auto &tag : cpu->fpu_tags)
        tag = 1;
    fpu_control_loaded(cpu);
}

// ---- environment and FSAVE ------------------------------------------------------------------

void fstenv(target_ulong addr, int32_t format32)
{
    GuestCpuState *cpu = executing_cpu;
    // The 32-bit layout fills the unused upper halves of the three words with
    // ones, as the hardware does; the pointer fields are not kept and read 0.
    uint32_t fields[7] = {(cpu->fpu_control & 0xffff) | 0xffff0000u, fpu_status_word(cpu) | 0xffff0000u,
                          full_tag_word(cpu) | 0xffff0000u, 0, 0, 0, 0};
    for (int i = 0; i < 7; i++) {
        if (format32)
            store_u32(cpu, addr + 4 * i, fields[i]);
        else
            store_u16(cpu, addr + 2 * i, fields[i]);
    }
}

// Reads 16 bits from each of the first three fields, 4 or 2 bytes apart, and ignores the rest. The
// control word takes effect before the other two reads, so it stays loaded if one of those faults.
void fldenv(target_ulong addr, int32_t format32)
{
    GuestCpuState *cpu = executing_cpu;
    int step = format32 ? 4 : 2;
    cpu->fpu_control = load_u16(cpu, addr);
    fpu_control_loaded(cpu);
    uint32_t status = load_u16(cpu, addr + step);
    uint32_t tags = load_u16(cpu, addr + 2 * step);
    load_status_word(cpu, status);
    // Only empty or not is kept; the other tag values are worked out again from the register
    // contents when stored. Tag word 0x3fff leaves register 7 in use and registers 0-6 empty.
    for (int i = 0; i < 8; i++)
        cpu->fpu_tags[i] = ((tags >> (2 * i)) & 3) == 3;
}

// The registers follow the seven environment fields in stack order, ST0 first, for 108 or 94 bytes
// in all. The reset comes last, so a fault in any store leaves the FPU state whole and the
// instruction can be run again.
void fsave(target_ulong addr, int32_t format32)
{
    GuestCpuState *cpu = executing_cpu;
    fstenv(addr, format32);
    target_ulong regs = addr + (format32 ? 28 : 14);
    for (int i = 0; i < 8; i++)
        store_reg(cpu, regs + 10 * i, st(cpu, i));
    reinit(cpu);
}

// The environment goes first because it sets fpu_top, which decides the physical register each
// ST(i) slot is loaded into.
void frstor(target_ulong addr, int32_t format32)
{
    GuestCpuState *cpu = executing_cpu;
    fldenv(addr, format32);
    target_ulong regs = addr + (format32 ? 28 : 14);
    for (int i = 0; i < 8; i++)
        load_reg(cpu, regs + 10 * i, st(cpu, i));
}

// ---- FXSAVE ------------------------------------------------------------------------------------

static inline int xmm_count(const GuestCpuState *cpu) { return (cpu->hidden_flags & HF_CS64) ? 16 : 8; }

// EFER.FFXSR in 64-bit kernel mode skips the XMM registers.
static inline bool fast_save(const GuestCpuState *cpu)
{
    return (cpu->efer & (1u << 14)) && (cpu->hidden_flags & HF_LMA) && (cpu->hidden_flags & HF_CPL_MASK) == 0;
}

// CR4.OSFXSR. When clear, both FXSAVE and FXRSTOR stop after the x87 part and leave mxcsr and the
// XMM area alone.
static inline bool osfxsr(const GuestCpuState *cpu) { return cpu->cr[4] & (1u << 9); }

void fxsave(target_ulong addr, int32_t rex_w)
{
    GuestCpuState *cpu = executing_cpu;
    store_u16(cpu, addr, cpu->fpu_control);
    store_u16(cpu, addr + 2, fpu_status_word(cpu));
    store_u16(cpu, addr + 4, fpu_abridged_tags(cpu));
#if VEXA_TARGET_BITS == 64
    // Both layouts zero the same 16 bytes at offsets 8-23; only the access width differs.
    if (rex_w) {
        store_u64(cpu, addr + 8, 0);
        store_u64(cpu, addr + 16, 0);
    } else
#endif
    {
        for (int i = 0; i < 4; i++)
            store_u32(cpu, addr + 8 + 4 * i, 0);
    }
    for (int i = 0; i < 8; i++)
        store_reg(cpu, addr + 32 + 16 * i, st(cpu, i));
    if (!osfxsr(cpu))
        return;
    store_u32(cpu, addr + 24, cpu->mxcsr);
    store_u32(cpu, addr + 28, 0x0000ffff);
    if (fast_save(cpu))
        return;
    for (int i = 0; i < xmm_count(cpu); i++) {
        store_u64(cpu, addr + 160 + 16 * i, cpu->xmm[i].q[0]);
        store_u64(cpu, addr + 168 + 16 * i, cpu->xmm[i].q[1]);
    }
}

void fxrstor(target_ulong addr, int32_t rex_w)
{
    GuestCpuState *cpu = executing_cpu;
    cpu->fpu_control = load_u16(cpu, addr);
    fpu_control_loaded(cpu);
    uint32_t status = load_u16(cpu, addr + 2);
    uint32_t tags = load_u16(cpu, addr + 4);
    load_status_word(cpu, status);
    // The image has one bit per physical register, set when in use, the reverse of fpu_tags. The
    // data slots are in stack order instead: with fpu_top 6, the slot at offset 32 goes to
    // fpu_regs[6], whose tag is bit 6.
    for (int i = 0; i < 8; i++)
        cpu->fpu_tags[i] = !((tags >> i) & 1);
    for (int i = 0; i < 8; i++)
        load_reg(cpu, addr + 32 + 16 * i, st(cpu, i));
    if (!osfxsr(cpu))
        return;
    cpu->mxcsr = load_u32(cpu, addr + 24);
    if (fast_save(cpu))
        return;
    for (int i = 0; i < xmm_count(cpu); i++) {
        uint64_t lo = load_u64(cpu, addr + 160 + 16 * i);
        uint64_t hi = load_u64(cpu, addr + 168 + 16 * i);
        cpu->xmm[i].q[0] = lo;
        cpu->xmm[i].q[1] = hi;
    }
}

// ---- 80-bit and packed-BCD operands -------------------------------------------------------------

void fstt_ST0(target_ulong addr)
{
    GuestCpuState *cpu = executing_cpu;
    store_reg(cpu, addr, st(cpu, 0));
}

// Moves the top down, wrapping from 0 to 7, and marks the new ST0 in use. Whether that register
// was empty is not checked.
static inline void push_bits(GuestCpuState *cpu, const FpuReg &v)
{
    cpu->fpu_top = (cpu->fpu_top - 1) & 7;
    cpu->fpu_regs[cpu->fpu_top].parts.mantissa = v.parts.mantissa;
    cpu->fpu_regs[cpu->fpu_top].parts.sign_exp = v.parts.sign_exp;
    cpu->fpu_tags[cpu->fpu_top] = 0;
}

// The operand is read into a local first, so a page fault leaves the stack as it was.
void fldt_ST0(target_ulong addr)
{
    GuestCpuState *cpu = executing_cpu;
    FpuReg v;
    load_reg(cpu, addr, v);
    push_bits(cpu, v);
}

void fbld_ST0(target_ulong addr)
{
    GuestCpuState *cpu = executing_cpu;
    uint64_t v = 0;
    for (int i = 8; i >= 0; i--) {
        uint32_t b = load_u8(cpu, addr + i);
        // Bytes run from the most significant pair of digits down: 0x12 followed by 0x34 gives 12
        // * 100 + 34 = 1234.
        v = v * 100 + (b >> 4) * 10 + (b & 15);
    }
    uint32_t sign = load_u8(cpu, addr + 9);
    FpuReg x;
    x.d = (floatx80)v;   // at most 18 digits (or 165 x 100^8 with bad nibbles): exact below 2^64
    // v is unsigned, so x is never negative here and the flip sets the sign bit. A zero with the
    // sign byte set becomes -0.
    if (sign & 0x80)
        x.parts.sign_exp ^= 0x8000;
    push_bits(cpu, x);
}

// Values that do not round to at most 18 digits, and NaNs and infinities,
// store the packed-BCD indefinite (bytes 7-9 0xc0 0xff 0xff, the rest 0).
void fbst_ST0(target_ulong addr)
{
    GuestCpuState *cpu = executing_cpu;
    HostRound hr = host_round_begin(fpu_rounding(cpu));
    int64_t v = f80_to_i64(st(cpu, 0).d, &cpu->x87_float_status);
    // The host rounding mode must be restored before the first store, since a store that faults
    // would not come back to do it.
    host_round_end(hr);
    const int64_t limit = 999999999999999999ll;
    if (v < -limit || v > limit) {
        for (int i = 0; i < 7; i++)
            store_u8(cpu, addr + i, 0);
        store_u8(cpu, addr + 7, 0xc0);
        store_u8(cpu, addr + 8, 0xff);
        store_u8(cpu, addr + 9, 0xff);
        return;
    }
    // The sign is the operand's, so -0.4 stores a negative zero.
    store_u8(cpu, addr + 9, (st(cpu, 0).parts.sign_exp & 0x8000) ? 0x80 : 0x00);
    if (v < 0)
        v = -v;
    int i = 0;
    // Emits two digits per byte, lowest pair first: 1234 stores 0x34, then 0x12, and the loop
    // below fills the other seven bytes with zeros.
    for (; i < 9 && v != 0; i++) {
        int d = (int)(v % 100);
        v /= 100;
        store_u8(cpu, addr + i, (uint32_t)((d / 10) << 4 | d % 10));
    }
    for (; i < 9; i++)
        store_u8(cpu, addr + i, 0);
}
