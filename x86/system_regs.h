// Control, debug and model-specific registers, the page walk and the fast
// system calls. TARGET code only.
#pragma once
#include <cstdint>
#include "x86/cpu.h"

// ---- paging and the control registers that govern it ----------------------------
void update_cr3(GuestCpuState *cpu, target_ulong value);
void update_cr4(GuestCpuState *cpu, uint32_t value);
void set_a20(GuestCpuState *cpu, int enabled);
// CR0 := value | ET with the PE/MP/EM/TS mirrors (and ADDSEG when PE is
// clear), flushing the TLB when paging-relevant bits change.
void update_cr0(GuestCpuState *cpu, uint32_t value);

// ---- debug registers ----------------------------------------------------------------
void insert_dr_breakpoint(GuestCpuState *cpu, int n);
void remove_dr_breakpoint(GuestCpuState *cpu, int n);
// Updates DR6 bits 0-3; 1 when an enabled DRn hit.
int check_dr_hits(GuestCpuState *cpu, int force);
// The debug hook installed at the first CPU's creation.
void debug_exception_handler(GuestCpuState *cpu);

// Monitor and debugger.
void inject_mce(GuestCpuState *cpu, int bank, uint64_t status, uint64_t mcg_status, uint64_t addr, uint64_t misc);
// 1 with the descriptor's base, limit and high word, 0 when not readable.
int read_descriptor_debug(GuestCpuState *cpu, uint32_t selector, target_ulong *base, uint32_t *limit,
                          uint32_t *flags);

// ---- registered helpers (CPU implicit) ------------------------------------------------
target_ulong read_crN(int reg);
void write_crN(int reg, target_ulong value);
void movl_drN_T0(int reg, target_ulong value);
void rdmsr(void);
void wrmsr(void);
void clts(void);
void invlpg(target_ulong addr);

void sysenter(void);
void sysexit(int dflag);
#if VEXA_TARGET_BITS == 64
void syscall(int next_eip_addend);
void sysret(int dflag);
#endif
[[noreturn]] void single_step(void);
