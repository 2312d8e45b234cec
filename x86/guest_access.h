// Guest virtual data accesses of the helpers: an aligned access whose page
// matches the soft-TLB entry goes straight to host memory, every other one
// through the engine's slow paths (which refill the TLB, serve I/O pages and
// raise page faults without returning). TARGET code only.
#pragma once
#include <cstdint>
#include <cstring>
#include "engine/softmmu.h"
#include "engine/tlb.h"
#include "x86/cpu.h"

// Host address of an aligned access of size bytes that hits the entry's tag
// exactly (no flag bits), or null.
static inline void *guest_direct_address(target_ulong tag, target_ulong addend, target_ulong vaddr,
                                         int size)
{
    if (tag != (vaddr & (TARGET_PAGE_MASK | (target_ulong)(size - 1))))
        return nullptr;
    return (void *)(uintptr_t)(vaddr + addend);
}

static inline void *guest_read_address(GuestCpuState *cpu, target_ulong vaddr, int size, int mode)
{
    const SoftTlbEntry *e = &cpu->common.tlb[mode][tlb_index(vaddr)];
    return guest_direct_address(e->addr_read, e->addend, vaddr, size);
}

static inline void *guest_write_address(GuestCpuState *cpu, target_ulong vaddr, int size, int mode)
{
    const SoftTlbEntry *e = &cpu->common.tlb[mode][tlb_index(vaddr)];
    return guest_direct_address(e->addr_write, e->addend, vaddr, size);
}

static inline uint32_t guest_load_u16(GuestCpuState *cpu, target_ulong vaddr)
{
    int mode = cpu_mmu_mode(cpu);
    if (void *p = guest_read_address(cpu, vaddr, 2, mode)) {
        uint16_t v;
        memcpy(&v, p, 2);
        return v;
    }
    return slow_load_u16(vaddr, mode);
}

static inline uint32_t guest_load_u32(GuestCpuState *cpu, target_ulong vaddr)
{
    int mode = cpu_mmu_mode(cpu);
    if (void *p = guest_read_address(cpu, vaddr, 4, mode)) {
        uint32_t v;
        memcpy(&v, p, 4);
        return v;
    }
    return slow_load_u32(vaddr, mode);
}

static inline uint64_t guest_load_u64(GuestCpuState *cpu, target_ulong vaddr)
{
    int mode = cpu_mmu_mode(cpu);
    if (void *p = guest_read_address(cpu, vaddr, 8, mode)) {
        uint64_t v;
        memcpy(&v, p, 8);
        return v;
    }
    return slow_load_u64(vaddr, mode);
}

static inline void guest_store_u16(GuestCpuState *cpu, target_ulong vaddr, uint32_t value)
{
    int mode = cpu_mmu_mode(cpu);
    if (void *p = guest_write_address(cpu, vaddr, 2, mode)) {
        uint16_t v = (uint16_t)value;
        memcpy(p, &v, 2);
        return;
    }
    slow_store_u16(vaddr, (uint16_t)value, mode);
}

static inline void guest_store_u32(GuestCpuState *cpu, target_ulong vaddr, uint32_t value)
{
    int mode = cpu_mmu_mode(cpu);
    if (void *p = guest_write_address(cpu, vaddr, 4, mode)) {
        memcpy(p, &value, 4);
        return;
    }
    slow_store_u32(vaddr, value, mode);
}

static inline void guest_store_u64(GuestCpuState *cpu, target_ulong vaddr, uint64_t value)
{
    int mode = cpu_mmu_mode(cpu);
    if (void *p = guest_write_address(cpu, vaddr, 8, mode)) {
        memcpy(p, &value, 8);
        return;
    }
    slow_store_u64(vaddr, value, mode);
}
