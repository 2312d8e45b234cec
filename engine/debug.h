// Breakpoints, watchpoints and the watch I/O slot. TARGET code only; the
// insert/remove functions and the flag values are in engine/exec.h.
//
// Nothing implements the functions of this header yet.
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
// its length mask (-width) and 1 read / 2 write; may stop the CPU (no return).
void check_watchpoint(uint32_t offset, int32_t len_mask, int kind);

// Watch slot (IO_SLOT_WATCH) callbacks; addr is an absolute physical address.
// watch_write_u32 is in engine/physmem.h.
uint32_t watch_read_u8(void *owner, phys_addr_t addr);
uint32_t watch_read_u16(void *owner, phys_addr_t addr);
uint32_t watch_read_u32(void *owner, phys_addr_t addr);
void watch_write_u8(void *owner, phys_addr_t addr, uint32_t value);
void watch_write_u16(void *owner, phys_addr_t addr, uint32_t value);
