// Breakpoints, watchpoints and the watch I/O slot. TARGET code only; the
// insert/remove functions, set_single_step_mode and the flag values are in
// engine/exec.h (engine/debug_points.cpp implements them).
#pragma once
#include <cstdint>
#include "engine/exec.h"
#include "engine/physmem.h"
#include "engine/target_types.h"

struct DebugBreakpoint {
    target_ulong pc;             // guest virtual address of the instruction
    uint32_t flags;              // BP_OWNER_DEBUGGER or BP_OWNER_CPU
    DebugBreakpoint *next;
    DebugBreakpoint **link;      // the field pointing at this entry (previous next, or the head)
};

struct DebugWatchpoint {
    target_ulong vaddr;          // aligned to the length
    target_ulong len_mask;       // -length: -1, -2, -4 or -8
    uint32_t flags;              // WP_* and BP_OWNER_*
    DebugWatchpoint *next;
    DebugWatchpoint **link;
};

// Called by the watch slot callbacks with the offset in the page of the access,
// its length mask (-width) and 1 read / 2 write, on executing_cpu. On the first
// match the CPU's watchpoint hit is set; an access from a block rolls the guest
// back to the accessing instruction, runs it alone and stops after it (no
// return); an access made outside any block (a helper's own) goes ahead and
// the loop stops with the debug exit at its next check.
void check_watchpoint(uint32_t offset, int32_t len_mask, int kind);
// The watch slot's callbacks and check_watchpoint into the physical map's hooks.
void debug_points_fill_hooks(PhysMemHooks *h);

// Watch slot (IO_SLOT_WATCH) callbacks; addr is an absolute physical address.
// watch_write_u32 is in engine/physmem.h.
uint32_t watch_read_u8(void *owner, phys_addr_t addr);
uint32_t watch_read_u16(void *owner, phys_addr_t addr);
uint32_t watch_read_u32(void *owner, phys_addr_t addr);
void watch_write_u8(void *owner, phys_addr_t addr, uint32_t value);
void watch_write_u16(void *owner, phys_addr_t addr, uint32_t value);
