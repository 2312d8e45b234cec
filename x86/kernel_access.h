// Kernel-mode (MMU mode 0) guest virtual accesses of the system helpers:
// descriptor tables, the IDT, TSSs and the stacks of far transfers and
// interrupt frames are reached this way whatever the CPL. A miss goes through
// the engine's slow paths, which refill the TLB or raise the page fault
// (no return). TARGET code only.
#pragma once
#include <cstdint>
#include <cstring>
#include "x86/guest_access.h"

static inline uint32_t kernel_load_u8(GuestCpuState *cpu, target_ulong vaddr)
{
    if (void *p = guest_read_address(cpu, vaddr, 1, 0))
        return *(const uint8_t *)p;
    return slow_load_u8(vaddr, 0);
}

static inline uint32_t kernel_load_u16(GuestCpuState *cpu, target_ulong vaddr)
{
    if (void *p = guest_read_address(cpu, vaddr, 2, 0)) {
        uint16_t v;
        memcpy(&v, p, 2);
        return v;
    }
    return slow_load_u16(vaddr, 0);
}

static inline uint32_t kernel_load_u32(GuestCpuState *cpu, target_ulong vaddr)
{
    if (void *p = guest_read_address(cpu, vaddr, 4, 0)) {
        uint32_t v;
        memcpy(&v, p, 4);
        return v;
    }
    return slow_load_u32(vaddr, 0);
}

static inline uint64_t kernel_load_u64(GuestCpuState *cpu, target_ulong vaddr)
{
    // The 64-bit TSS keeps its stack pointers at 4 mod 8: two aligned halves
    // stay on the direct path.
    if ((vaddr & 7) == 4)
        return kernel_load_u32(cpu, vaddr) | (uint64_t)kernel_load_u32(cpu, vaddr + 4) << 32;
    if (void *p = guest_read_address(cpu, vaddr, 8, 0)) {
        uint64_t v;
        memcpy(&v, p, 8);
        return v;
    }
    return slow_load_u64(vaddr, 0);
}

static inline void kernel_store_u8(GuestCpuState *cpu, target_ulong vaddr, uint32_t value)
{
    if (void *p = guest_write_address(cpu, vaddr, 1, 0)) {
        *(uint8_t *)p = (uint8_t)value;
        return;
    }
    slow_store_u8_entry(vaddr, (uint8_t)value, 0);
}

static inline void kernel_store_u16(GuestCpuState *cpu, target_ulong vaddr, uint32_t value)
{
    if (void *p = guest_write_address(cpu, vaddr, 2, 0)) {
        uint16_t v = (uint16_t)value;
        memcpy(p, &v, 2);
        return;
    }
    slow_store_u16(vaddr, (uint16_t)value, 0);
}

static inline void kernel_store_u32(GuestCpuState *cpu, target_ulong vaddr, uint32_t value)
{
    if (void *p = guest_write_address(cpu, vaddr, 4, 0)) {
        memcpy(p, &value, 4);
        return;
    }
    slow_store_u32(vaddr, value, 0);
}

static inline void kernel_store_u64(GuestCpuState *cpu, target_ulong vaddr, uint64_t value)
{
    if (void *p = guest_write_address(cpu, vaddr, 8, 0)) {
        memcpy(p, &value, 8);
        return;
    }
    slow_store_u64(vaddr, value, 0);
}

// Stack access rules shared by interrupt frames, far calls and returns: mask
// from SS.B; 32-bit accesses form the linear address modulo 2^32, 16-bit ones
// add the masked SP to the full base.
static inline uint32_t stack_mask_of(uint32_t ss_attributes)
{
    return (ss_attributes & (1u << 22)) ? 0xffffffffu : 0xffffu;
}

static inline void stack_push16(GuestCpuState *cpu, target_ulong base, uint32_t &sp, uint32_t mask, uint32_t v)
{
    sp -= 2;
    kernel_store_u16(cpu, base + (sp & mask), v);
}
static inline void stack_push32(GuestCpuState *cpu, target_ulong base, uint32_t &sp, uint32_t mask, uint32_t v)
{
    sp -= 4;
    kernel_store_u32(cpu, (uint32_t)(base + (sp & mask)), v);
}
static inline uint32_t stack_pop16(GuestCpuState *cpu, target_ulong base, uint32_t &sp, uint32_t mask)
{
    uint32_t v = kernel_load_u16(cpu, base + (sp & mask));
    sp += 2;
    return v;
}
static inline uint32_t stack_pop32(GuestCpuState *cpu, target_ulong base, uint32_t &sp, uint32_t mask)
{
    uint32_t v = kernel_load_u32(cpu, (uint32_t)(base + (sp & mask)));
    sp += 4;
    return v;
}

// Stack pointer write-back: a 16-bit mask replaces only SP, a 32-bit one sets
// RSP to the zero-extended value.
static inline void stack_set_sp(GuestCpuState *cpu, uint32_t sp, uint32_t mask)
{
    if (mask == 0xffff)
        cpu->gpr[R_ESP] = (cpu->gpr[R_ESP] & ~(target_ulong)0xffff) | (sp & 0xffff);
    else
        cpu->gpr[R_ESP] = sp;
}

static inline void set_cpl(GuestCpuState *cpu, int cpl)
{
    cpu->hidden_flags = (cpu->hidden_flags & ~HF_CPL_MASK) | (uint32_t)cpl;
}
static inline int current_cpl(const GuestCpuState *cpu) { return cpu->hidden_flags & HF_CPL_MASK; }
