// Protected-mode segment machinery: descriptor fetch and unpacking, segment
// register loads with their checks, LTR/LLDT, the descriptor tests, far calls,
// jumps and returns, the task switch. Every fault is raised (no return).
// TARGET code only.
#pragma once
#include <cstdint>
#include "x86/cpu.h"

static inline target_ulong desc_base(uint32_t w1, uint32_t w2)
{
    return (target_ulong)((w1 >> 16) | ((w2 & 0xff) << 16) | (w2 & 0xff000000));
}
static inline uint32_t desc_limit(uint32_t w1, uint32_t w2)
{
    uint32_t limit = (w1 & 0xffff) | (w2 & 0x000f0000);
    if (w2 & DESC_G)
        limit = (limit << 12) | 0xfff;
    return limit;
}
static inline int desc_dpl(uint32_t w2) { return (w2 >> DESC_DPL_SHIFT) & 3; }
static inline int desc_type(uint32_t w2) { return (w2 >> 8) & 0xf; }

// Descriptor words of selector from the LDT (TI set) or GDT; false, with nothing
// read, when the selector lies outside its table.
bool fetch_descriptor(GuestCpuState *cpu, uint32_t selector, uint32_t *w1, uint32_t *w2);
// Loads cache n with the descriptor's base, limit and word 2.
void load_seg_from_desc(GuestCpuState *cpu, int n, uint32_t selector, uint32_t w1, uint32_t w2);
// Segment load of the task switch (CPL already set from the new CS).
void load_tss_segment(GuestCpuState *cpu, int n, uint32_t selector);

// Registered helpers (CPU implicit).
void load_seg(int n, int selector);
void ltr(int selector);
void lldt(int selector);
void verr(target_ulong selector);
void verw(target_ulong selector);
target_ulong lar(target_ulong selector);
target_ulong lsl(target_ulong selector);

// Far transfers.
void lcall_real(int new_cs, target_ulong new_eip, int shift, int next_eip);
void ljmp_protected(int new_cs, target_ulong new_eip, int next_eip_addend);
void lcall_protected(int new_cs, target_ulong new_eip, int shift, int next_eip_addend);
void iret_real(int shift);
void lret_protected(int shift, int addend);
void iret_protected(int shift, int next_eip);
// True when the accelerator may take this CPU over now.
bool hovex_ready(GuestCpuState *cpu);

// Task switch sources.
enum { SWITCH_JMP = 0, SWITCH_IRET = 1, SWITCH_CALL = 2 };
void task_switch(GuestCpuState *cpu, int selector, uint32_t w1, uint32_t w2, int source, uint32_t next_eip);
// Stack for privilege level dpl from the current TSS.
void tss_inner_stack(GuestCpuState *cpu, int dpl, uint32_t *ss, uint32_t *esp);
