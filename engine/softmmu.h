// Guest memory slow paths: what generated code calls when the inline soft-TLB
// check fails (miss, flagged tag, page crossing), and what the x86 helpers call
// for their own guest accesses. TARGET code only.
//
// Called from generated code with the first three argument words in EAX, EDX and
// ECX (a 64-bit guest address takes two of them). A fault does not return: the
// guest state is restored from the host return address when it lies in a block,
// and the execution loop takes over.
#pragma once
#include <cstdint>
#include "engine/target_types.h"

#define SLOW_PATH_CALL __attribute__((regparm(3)))

SLOW_PATH_CALL uint32_t slow_load_u8(target_ulong vaddr, int mmu_mode);
SLOW_PATH_CALL uint32_t slow_load_u16(target_ulong vaddr, int mmu_mode);
SLOW_PATH_CALL uint32_t slow_load_u32(target_ulong vaddr, int mmu_mode);
SLOW_PATH_CALL uint64_t slow_load_u64(target_ulong vaddr, int mmu_mode);
SLOW_PATH_CALL void slow_store_u8_entry(target_ulong vaddr, uint8_t value, int mmu_mode);
SLOW_PATH_CALL void slow_store_u16(target_ulong vaddr, uint16_t value, int mmu_mode);
SLOW_PATH_CALL void slow_store_u32(target_ulong vaddr, uint32_t value, int mmu_mode);
SLOW_PATH_CALL void slow_store_u64(target_ulong vaddr, uint64_t value, int mmu_mode);

// Split companions: retaddr is the caller's host return address.
uint32_t slow_load_u8_split(target_ulong vaddr, int mmu_mode, void *retaddr);
uint32_t slow_load_u16_split(target_ulong vaddr, int mmu_mode, void *retaddr);
uint32_t slow_load_u32_split(target_ulong vaddr, int mmu_mode, void *retaddr);
uint64_t slow_load_u64_split(target_ulong vaddr, int mmu_mode, void *retaddr);
void slow_store_u8(target_ulong vaddr, uint8_t value, int mmu_mode, void *retaddr);

// Indexed by access kind and log2 of the width: loads 0-3 (u8..u64), stores 4-7.
extern void *const slow_path_table[8];
