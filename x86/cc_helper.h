// Lazy condition codes: evaluation of cc_op/cc_src/cc_dst, the EFLAGS image and
// the bit scans. TARGET code only.
//
// The helpers called from generated code take the CPU implicitly: it is
// executing_cpu (engine/exec.h). The cpu_ forms take it explicitly.
#pragma once
#include <cstdint>
#include "x86/cpu.h"

extern const uint8_t parity_table[256];   // CC_P for bytes with an even number of set bits
extern const char *const cc_op_names[CC_OP_NB];

// The top bit of a lazy rotate's width (no rotate of 64 bits is kept lazily).
static inline int cc_rotate_top(int32_t op)
{
    static const uint8_t top[4] = { 7, 15, 31, 31 };
    return top[(op >> CC_OP_ROT_SIZE_SHIFT) & 3];
}

// OF and CF of a lazy rotate: CF is the bit rotated in, OF the change of the
// top bit (bits above the width may hold anything).
static inline uint32_t cc_rotate_ocf(int32_t op, uint32_t after, uint32_t before)
{
    int top = cc_rotate_top(op);
    uint32_t cf = ((op & CC_OP_ROT_RIGHT) ? after >> top : after) & 1;
    return cf | (((before ^ after) >> top) & 1) << 11;
}

// The six arithmetic flags (other bits 0) of op over the CPU's cc_src/cc_dst;
// 0 for CC_OP_DYNAMIC, codes above 41, and the quad codes in vexa-pc32. A code
// with CC_OP_ROTATED added takes OF and CF from cc_ocf instead.
uint32_t cpu_cc_compute_all(const GuestCpuState *cpu, int op);
// CF alone, 0 or 1 (the INC/DEC codes return cc_src as stored).
uint32_t cpu_cc_compute_c(const GuestCpuState *cpu, int op);
// The architectural EFLAGS image (RF and VM read 0).
target_ulong cpu_read_eflags(const GuestCpuState *cpu);
// Loads an EFLAGS image: the arithmetic flags and DF always, the rest by mask.
void cpu_write_eflags(GuestCpuState *cpu, target_ulong value, uint32_t mask);
// eflags with the lazy flags and DF folded in, RF and VM kept (the loop's exit form).
static inline target_ulong cpu_full_eflags(const GuestCpuState *cpu)
{
    return cpu->eflags | cpu_cc_compute_all(cpu, cpu->cc_op) | (cpu->direction & DF_MASK);
}

// Helpers of generated code (registered under these names).
uint32_t cc_compute_all(int32_t op);
uint32_t cc_compute_c(int32_t op);
target_ulong read_eflags(void);
void write_eflags(target_ulong value, uint32_t mask);
target_ulong bsf(target_ulong value);   // value != 0
target_ulong bsr(target_ulong value);   // value != 0
