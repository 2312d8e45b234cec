// Guest memory slow paths: TLB misses, flagged pages (devices, ROM, not-dirty
// RAM, watchpoints) and page-crossing accesses, for loads and stores of 1, 2,
// 4 and 8 bytes. Each refills and retries the TLB instead of trusting the walk.
//
// These frames lie between generated code and the execution loop's re-entry
// point: nothing here owns an object with a destructor.
#include "engine/softmmu.h"
#include <cstring>
#include <x86intrin.h>
#include "engine/block_cache.h"
#include "engine/cpu_common.h"
#include "engine/exec_cpu.h"

// The host return address inside the caller, minus 1 so that it lies within
// the calling instruction (the block lookup and the search translation need that).
#define CALLER_PC() ((uintptr_t)__builtin_return_address(0) - 1)

static inline void stamp_io_time(GuestCpuState *cpu)
{
    if (exec_cpu_hooks.last_io_tsc_offset)
        *reinterpret_cast<uint32_t *>(reinterpret_cast<char *>(cpu) + exec_cpu_hooks.last_io_tsc_offset) =
            (uint32_t)__rdtsc();
}

static constexpr int width_index(int w) { return w == 1 ? 0 : w == 2 ? 1 : 2; }

// Slot of an I/O TLB value; under instruction counting a device access outside
// the instruction allowed to do I/O regenerates the block (no return).
static inline int io_slot_checked(GuestCpuState *cpu, CpuCommon *c, target_ulong io, uintptr_t retaddr)
{
    int slot = (io >> 3) & 0x1ff;
    if (slot > 3 && exec_icount_enabled() && c->running_block.load() && !c->can_do_io)
        cpu_io_recompile(cpu, (void *)retaddr);
    return slot;
}

template <int W> static uint64_t load_full(target_ulong vaddr, int mode, uintptr_t retaddr)
{
    GuestCpuState *cpu = executing_cpu;
    CpuCommon *c = cpu_common(cpu);
    int k = tlb_index(vaddr);
    for (;;) {
        const SoftTlbEntry *e = &c->tlb[mode][k];
        target_ulong tag = e->addr_read;
        if (!tlb_hit(tag, vaddr)) {
            fill_tlb(vaddr, ACCESS_READ, mode, (void *)retaddr);
            continue;
        }
        if (tag & ~TARGET_PAGE_MASK) {
            if (W > 1 && (vaddr & (W - 1)))
                break;   // split
            target_ulong io = c->iotlb[mode][k];
            c->io_host_pc = retaddr;
            int slot = io_slot_checked(cpu, c, io, retaddr);
            c->io_vaddr = vaddr;
            phys_addr_t a = (target_ulong)((io & TARGET_PAGE_MASK) + vaddr);
            uint64_t v;
            if (W == 8)
                v = io_slot_read(slot, 2, a) | (uint64_t)io_slot_read(slot, 2, a + 4) << 32;
            else
                v = io_slot_read(slot, width_index(W), a);
            stamp_io_time(cpu);
            return v;
        }
        if ((vaddr & ~TARGET_PAGE_MASK) + W - 1 > ~TARGET_PAGE_MASK)
            break;   // crosses the page end
        uint64_t v = 0;
        memcpy(&v, (const void *)(uintptr_t)(vaddr + e->addend), W);
        return v;
    }
    target_ulong a1 = vaddr & ~(target_ulong)(W - 1);
    uint64_t lo = load_full<W>(a1, mode, retaddr);
    uint64_t hi = load_full<W>(a1 + W, mode, retaddr);
    int s = (int)(vaddr & (W - 1)) * 8;
    uint64_t v = (lo >> s) | (hi << (8 * W - s));
    if constexpr (W == 8)
        return v;
    else
        return v & ((1ull << (8 * W)) - 1);
}

// Makes the write entry of vaddr's page hit, filling it (or faulting) first.
static inline void probe_write(CpuCommon *c, target_ulong vaddr, int mode, uintptr_t retaddr)
{
    while (!tlb_hit(c->tlb[mode][tlb_index(vaddr)].addr_write, vaddr))
        fill_tlb(vaddr, ACCESS_WRITE, mode, (void *)retaddr);
}

template <int W> static void store_full(target_ulong vaddr, uint64_t value, int mode, uintptr_t retaddr)
{
    GuestCpuState *cpu = executing_cpu;
    CpuCommon *c = cpu_common(cpu);
    int k = tlb_index(vaddr);
    for (;;) {
        const SoftTlbEntry *e = &c->tlb[mode][k];
        target_ulong tag = e->addr_write;
        if (!tlb_hit(tag, vaddr)) {
            fill_tlb(vaddr, ACCESS_WRITE, mode, (void *)retaddr);
            continue;
        }
        if (tag & ~TARGET_PAGE_MASK) {
            if (W > 1 && (vaddr & (W - 1)))
                break;
            target_ulong io = c->iotlb[mode][k];
            int slot = io_slot_checked(cpu, c, io, retaddr);
            c->io_vaddr = vaddr;
            c->io_host_pc = retaddr;
            phys_addr_t a = (target_ulong)((io & TARGET_PAGE_MASK) + vaddr);
            if (W == 8) {
                io_slot_write(slot, 2, a, (uint32_t)value);
                io_slot_write(slot, 2, a + 4, (uint32_t)(value >> 32));
            } else {
                io_slot_write(slot, width_index(W), a, (uint32_t)value);
            }
            stamp_io_time(cpu);
            return;
        }
        if ((vaddr & ~TARGET_PAGE_MASK) + W - 1 > ~TARGET_PAGE_MASK)
            break;
        memcpy((void *)(uintptr_t)(vaddr + e->addend), &value, W);
        return;
    }
    // Split: byte stores, highest first. Both pages are made writable first, so
    // that a fault on either page leaves no byte of the store written; in
    // address order and at the second page's first byte, as a load faults.
    target_ulong last = vaddr + W - 1;
    if ((last & TARGET_PAGE_MASK) != (vaddr & TARGET_PAGE_MASK)) {
        probe_write(c, vaddr, mode, retaddr);
        probe_write(c, last & TARGET_PAGE_MASK, mode, retaddr);
    }
    for (int i = W - 1; i >= 0; i--)
        slow_store_u8(vaddr + i, (uint8_t)(value >> (8 * i)), mode, (void *)retaddr);
}

SLOW_PATH_CALL uint32_t slow_load_u8(target_ulong vaddr, int mode) { return (uint32_t)load_full<1>(vaddr, mode, CALLER_PC()); }
SLOW_PATH_CALL uint32_t slow_load_u16(target_ulong vaddr, int mode) { return (uint32_t)load_full<2>(vaddr, mode, CALLER_PC()); }
SLOW_PATH_CALL uint32_t slow_load_u32(target_ulong vaddr, int mode) { return (uint32_t)load_full<4>(vaddr, mode, CALLER_PC()); }
SLOW_PATH_CALL uint64_t slow_load_u64(target_ulong vaddr, int mode) { return load_full<8>(vaddr, mode, CALLER_PC()); }

SLOW_PATH_CALL void slow_store_u8_entry(target_ulong vaddr, uint8_t value, int mode) { store_full<1>(vaddr, value, mode, CALLER_PC()); }
SLOW_PATH_CALL void slow_store_u16(target_ulong vaddr, uint16_t value, int mode) { store_full<2>(vaddr, value, mode, CALLER_PC()); }
SLOW_PATH_CALL void slow_store_u32(target_ulong vaddr, uint32_t value, int mode) { store_full<4>(vaddr, value, mode, CALLER_PC()); }
SLOW_PATH_CALL void slow_store_u64(target_ulong vaddr, uint64_t value, int mode) { store_full<8>(vaddr, value, mode, CALLER_PC()); }

uint32_t slow_load_u8_split(target_ulong vaddr, int mode, void *retaddr) { return (uint32_t)load_full<1>(vaddr, mode, (uintptr_t)retaddr); }
uint32_t slow_load_u16_split(target_ulong vaddr, int mode, void *retaddr) { return (uint32_t)load_full<2>(vaddr, mode, (uintptr_t)retaddr); }
uint32_t slow_load_u32_split(target_ulong vaddr, int mode, void *retaddr) { return (uint32_t)load_full<4>(vaddr, mode, (uintptr_t)retaddr); }
uint64_t slow_load_u64_split(target_ulong vaddr, int mode, void *retaddr) { return load_full<8>(vaddr, mode, (uintptr_t)retaddr); }
void slow_store_u8(target_ulong vaddr, uint8_t value, int mode, void *retaddr) { store_full<1>(vaddr, value, mode, (uintptr_t)retaddr); }

void *const slow_path_table[8] = {
    (void *)slow_load_u8,        (void *)slow_load_u16,  (void *)slow_load_u32,  (void *)slow_load_u64,
    (void *)slow_store_u8_entry, (void *)slow_store_u16, (void *)slow_store_u32, (void *)slow_store_u64,
};

static_assert(TLB_ENTRIES == IR_TLB_ENTRIES && TLB_MMU_MODES == IR_TLB_MODES,
              "the fast path indexes the same table");

void exec_target_config(IrTargetConfig *config, uint8_t *block_entry_area)
{
    memset(config, 0, sizeof *config);
    config->guest_addr_words = sizeof(target_ulong) / 4;
    config->tlb_offset = (int)(exec_cpu_hooks.common_offset + offsetof(CpuCommon, tlb));
    config->tlb_entry_bits = sizeof(SoftTlbEntry) == 32 ? 5 : 4;
    config->tlb_read_tag = offsetof(SoftTlbEntry, addr_read);
    config->tlb_write_tag = offsetof(SoftTlbEntry, addr_write);
    config->tlb_addend = offsetof(SoftTlbEntry, addend);
    for (int i = 0; i < 4; i++) {
        config->slow_load[i] = slow_path_table[i];
        config->slow_store[i] = slow_path_table[4 + i];
    }
    config->block_entry_area = block_entry_area;
    config->host_rorx = __builtin_cpu_supports("bmi2");
    config->lookup_block = (void *)lookup_next_block;

    // The inline form of lookup_next_block's hit path; it needs the key in
    // place and, with an accelerator, its mode word.
    const auto &k = exec_cpu_hooks.key_layout;
    auto &p = config->probe;
    size_t common = exec_cpu_hooks.common_offset;
    p.enabled = k.eip && (!exec_cpu_hooks.accel_mode || exec_cpu_hooks.accel_enabled_offset);
    p.light_publish = false;   // cpu_exec sets it once it knows the host has remote barriers
    p.eip = (int)k.eip;
    p.cs_base = (int)k.cs_base;
    p.hidden_flags = (int)k.hidden_flags;
    p.eflags = (int)k.eflags;
    p.eflags_mask = k.eflags_mask;
    p.interrupt_request = (int)(common + offsetof(CpuCommon, interrupt_request));
    p.exit_request = (int)(common + offsetof(CpuCommon, exit_request));
    p.accel_mode = exec_cpu_hooks.accel_mode ? (int)exec_cpu_hooks.accel_enabled_offset : 0;
    p.jump_cache = (int)(common + offsetof(CpuCommon, jump_cache));
    p.running_block = (int)(common + offsetof(CpuCommon, running_block));
    p.tb_pc = offsetof(TranslatedBlock, pc);
    p.tb_cs_base = offsetof(TranslatedBlock, cs_base);
    p.tb_flags = offsetof(TranslatedBlock, flags);
    p.tb_code = offsetof(TranslatedBlock, code);
    p.hash_slot_bits = JUMP_CACHE_SLOT_BITS;
    p.hash_size = JUMP_CACHE_SIZE;
    config->mem_op_kept_hi = (int)exec_cpu_hooks.mem_op_kept_end;
}
