// Breakpoints, watchpoints, the watch I/O slot's callbacks and the debugger's
// single-step switch.
//
// Breakpoints act when code is translated, so inserting or removing one drops
// the blocks holding its byte. Watchpoints act at run time: their pages enter
// the soft TLB with the watch slot, so each access to them arrives here before
// it is performed.
//
// check_watchpoint runs inside the memory slow paths: nothing here owns an
// object with a destructor.
#include "engine/debug.h"
#include <cinttypes>
#include <cstdio>
#include "engine/block_cache.h"
#include "engine/cpu_common.h"
#include "engine/exec_cpu.h"
#include "engine/tlb.h"
#include "runtime/cutils.h"

// ---- list handling --------------------------------------------------------------
// Debugger entries go to the head so that they are met first; all others to the tail.
template <typename T> static void list_insert(T **head, T ***tail, T *e)
{
    if (e->flags & BP_OWNER_DEBUGGER) {
        e->next = *head;
        e->link = head;
        if (*head)
            (*head)->link = &e->next;
        else
            *tail = &e->next;
        *head = e;
    } else {
        e->next = nullptr;
        e->link = *tail;
        **tail = e;
        *tail = &e->next;
    }
}

template <typename T> static void list_unlink(T ***tail, T *e)
{
    *e->link = e->next;
    if (e->next)
        e->next->link = e->link;
    else
        *tail = e->link;
}

// ---- breakpoints ------------------------------------------------------------------
static uint64_t debug_page_walk(GuestCpuState *cpu, target_ulong vpage)
{
    if (exec_cpu_hooks.debug_translate)
        return exec_cpu_hooks.debug_translate(cpu, vpage);
    return mmu_debug_translate(cpu, vpage);
}

// Drops every block holding the byte at pc, so that the next translation sees
// the breakpoint list as it is now.
static void invalidate_breakpoint_byte(GuestCpuState *cpu, target_ulong pc)
{
    uint64_t phys = debug_page_walk(cpu, pc & TARGET_PAGE_MASK);
    uint32_t code = (phys & PHYS_PAGE_MASK) ? (uint32_t)PAGE_CODE_UNASSIGNED : physical_page_code(phys);
    if (!page_code_is_ram_backed(code))
        return;   // no block can come from a page without RAM behind it
    uint64_t ram = (code & ~PHYS_PAGE_MASK) | (pc & ~TARGET_PAGE_MASK);
    invalidate_code_range(ram, ram + 1, 0);
}

int insert_breakpoint(GuestCpuState *cpu, uint64_t pc, uint32_t flags, DebugBreakpoint **out)
{
    CpuCommon *c = cpu_common(cpu);
    DebugBreakpoint *bp = static_cast<DebugBreakpoint *>(mem_alloc(sizeof(DebugBreakpoint)));
    bp->pc = (target_ulong)pc;
    bp->flags = flags;
    list_insert(&c->breakpoints, &c->breakpoints_tail, bp);
    invalidate_breakpoint_byte(cpu, bp->pc);
    if (out)
        *out = bp;
    return 0;
}

void remove_breakpoint_entry(GuestCpuState *cpu, DebugBreakpoint *bp)
{
    CpuCommon *c = cpu_common(cpu);
    list_unlink(&c->breakpoints_tail, bp);
    invalidate_breakpoint_byte(cpu, bp->pc);
    mem_free(bp);
}

int remove_breakpoint(GuestCpuState *cpu, uint64_t pc, uint32_t flags)
{
    for (DebugBreakpoint *bp = cpu_common(cpu)->breakpoints; bp; bp = bp->next) {
        if (bp->pc == (target_ulong)pc && bp->flags == flags) {
            remove_breakpoint_entry(cpu, bp);
            return 0;
        }
    }
    return -2;
}

void remove_breakpoints_matching(GuestCpuState *cpu, uint32_t mask)
{
    for (DebugBreakpoint *bp = cpu_common(cpu)->breakpoints, *next; bp; bp = next) {
        next = bp->next;
        if (bp->flags & mask)
            remove_breakpoint_entry(cpu, bp);
    }
}

// ---- watchpoints --------------------------------------------------------------------
int insert_watchpoint(GuestCpuState *cpu, uint64_t vaddr, uint64_t len, uint32_t flags, DebugWatchpoint **out)
{
    CpuCommon *c = cpu_common(cpu);
    target_ulong addr = (target_ulong)vaddr;
    if ((len != 1 && len != 2 && len != 4 && len != 8) || (addr & (len - 1))) {
#if VEXA_TARGET_BITS == 64
        fprintf(stderr, "vexa: tried to set invalid watchpoint at " TARGET_ADDR_FMT ", len=%" PRIu64 "\n", addr, len);
#else
        fprintf(stderr, "vexa: tried to set invalid watchpoint at " TARGET_ADDR_FMT ", len=%u\n", addr, (uint32_t)len);
#endif
        return -22;
    }
    DebugWatchpoint *wp = static_cast<DebugWatchpoint *>(mem_alloc(sizeof(DebugWatchpoint)));
    wp->vaddr = addr;
    wp->len_mask = (target_ulong)-(target_ulong)len;
    wp->flags = flags;
    list_insert(&c->watchpoints, &c->watchpoints_tail, wp);
    // The next access re-enters the page, now through the watch slot.
    tlb_evict_page(cpu, addr);
    if (out)
        *out = wp;
    return 0;
}

void remove_watchpoint_entry(GuestCpuState *cpu, DebugWatchpoint *wp)
{
    CpuCommon *c = cpu_common(cpu);
    list_unlink(&c->watchpoints_tail, wp);
    if (c->watchpoint_hit == wp)
        c->watchpoint_hit = nullptr;   // never leave the hit pointing at freed memory
    tlb_evict_page(cpu, wp->vaddr);
    mem_free(wp);
}

int remove_watchpoint(GuestCpuState *cpu, uint64_t vaddr, uint64_t len, uint32_t flags)
{
    target_ulong mask = (target_ulong)-(target_ulong)len;
    for (DebugWatchpoint *wp = cpu_common(cpu)->watchpoints; wp; wp = wp->next) {
        if (wp->vaddr == (target_ulong)vaddr && wp->len_mask == mask && (wp->flags & ~(uint32_t)WP_HIT) == flags) {
            remove_watchpoint_entry(cpu, wp);
            return 0;
        }
    }
    return -2;
}

void remove_watchpoints_matching(GuestCpuState *cpu, uint32_t mask)
{
    for (DebugWatchpoint *wp = cpu_common(cpu)->watchpoints, *next; wp; wp = next) {
        next = wp->next;
        if (wp->flags & mask)
            remove_watchpoint_entry(cpu, wp);
    }
}

// ---- the check ------------------------------------------------------------------------
void check_watchpoint(uint32_t offset, int32_t len_mask, int kind)
{
    GuestCpuState *cpu = executing_cpu;
    if (!cpu)
        return;
    CpuCommon *c = cpu_common(cpu);
    if (c->watchpoint_hit) {
        // The repetition of the access that stopped the CPU (or a later access
        // of the same helper): let it happen, stop after the instruction.
        post_interrupt_request(cpu, INTREQ_DEBUG);
        return;
    }
    target_ulong a = (c->io_vaddr & TARGET_PAGE_MASK) + offset;
    target_ulong access_mask = (target_ulong)(target_long)len_mask;
    for (DebugWatchpoint *wp = c->watchpoints; wp; wp = wp->next) {
        bool overlap = (wp->vaddr & access_mask) == a || (a & wp->len_mask) == wp->vaddr;
        if (!overlap || !(wp->flags & (uint32_t)kind)) {
            wp->flags &= ~(uint32_t)WP_HIT;
            continue;
        }
        wp->flags |= WP_HIT;
        if (c->watchpoint_hit)
            continue;
        c->watchpoint_hit = wp;
        TranslatedBlock *tb = c->io_host_pc ? find_block_by_host_pc(c->io_host_pc) : nullptr;
        if (!tb) {
            // A helper's own access (an interrupt pushing onto a watched stack,
            // a string helper): no block to roll back. The access goes ahead
            // and the loop stops with the debug exit at its next check.
            post_interrupt_request(cpu, INTREQ_DEBUG);
            continue;
        }
        restore_state_at_host_pc(tb, cpu, c->io_host_pc);
        invalidate_block(tb);
        if (wp->flags & WP_STOP_BEFORE) {
            c->exception_index = EXEC_EXIT_DEBUG;
            leave_execution_loop();
        }
        target_ulong pc, cs_base;
        uint32_t flags;
        exec_cpu_hooks.block_key(cpu, &pc, &cs_base, &flags);
        generate_block(cpu, pc, cs_base, flags, 1);
        restart_execution_loop(cpu);
    }
}

// ---- watch slot callbacks ---------------------------------------------------------------
uint32_t watch_read_u8(void *, phys_addr_t addr)
{
    check_watchpoint((uint32_t)(addr & PHYS_PAGE_MASK), -1, WP_READ);
    return phys_load_u8(addr);
}

uint32_t watch_read_u16(void *, phys_addr_t addr)
{
    check_watchpoint((uint32_t)(addr & PHYS_PAGE_MASK), -2, WP_READ);
    return phys_load_u16(addr);
}

uint32_t watch_read_u32(void *, phys_addr_t addr)
{
    check_watchpoint((uint32_t)(addr & PHYS_PAGE_MASK), -4, WP_READ);
    return phys_load_u32(addr);
}

void watch_write_u8(void *, phys_addr_t addr, uint32_t value)
{
    check_watchpoint((uint32_t)(addr & PHYS_PAGE_MASK), -1, WP_WRITE);
    phys_store_u8(addr, value);
}

void watch_write_u16(void *, phys_addr_t addr, uint32_t value)
{
    check_watchpoint((uint32_t)(addr & PHYS_PAGE_MASK), -2, WP_WRITE);
    phys_store_u16(addr, value);
}

void debug_points_fill_hooks(PhysMemHooks *h)
{
    h->check_watchpoint = check_watchpoint;
    h->watch_read[0] = watch_read_u8;
    h->watch_read[1] = watch_read_u16;
    h->watch_read[2] = watch_read_u32;
    h->watch_write[0] = watch_write_u8;
    h->watch_write[1] = watch_write_u16;
}

// ---- single-step --------------------------------------------------------------------------
void set_single_step_mode(GuestCpuState *cpu, int flags)
{
    CpuCommon *c = cpu_common(cpu);
    if (c->single_step == flags)
        return;
    c->single_step = flags;
    flush_code_cache(cpu);   // every block is translated differently now
}
