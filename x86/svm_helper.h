// SVM: VMRUN and #VMEXIT with the VMCB and host save area in guest-physical
// memory, the intercept checks with the I/O and MSR permission maps, event
// injection, and the other SVM instructions. TARGET code only.
#pragma once
#include <cstdint>
#include "engine/exec.h"
#include "x86/cpu.h"

// ---- registered helpers (CPU implicit) -------------------------------------------
// Returns, or leaves the nested guest through vmexit when the intercept is set.
void svm_check_intercept_param(uint32_t exit_code, uint64_t exit_info_1);
// The same from C helpers: no call at all outside a nested guest (RDTSC and
// every exception pass here).
static inline void svm_intercept_check(uint32_t exit_code, uint64_t exit_info_1)
{
    if (executing_cpu->hidden_flags & HF_SVMI)
        svm_check_intercept_param(exit_code, exit_info_1);
}
// I/O intercept (exit 0x7b): info as the translator builds it (size bits 4-6),
// next_eip_addend the instruction's length.
void svm_check_io(uint32_t port, uint32_t io_info, uint32_t next_eip_addend);
// Writes the nested guest and the exit into the VMCB, reloads the host and
// leaves the execution loop.
[[noreturn]] void vmexit(uint32_t exit_code, uint64_t exit_info_1);
// aflag 2: the VMCB address is all of RAX, else its low 32 bits.
void vmrun(int aflag, int next_eip_addend);
void vmload(int aflag);
void vmsave(int aflag);
void invlpga(int aflag);
void clgi(void);
void stgi(void);
[[noreturn]] void vmmcall(void);
[[noreturn]] void skinit(void);

// VMRUN's delivery of an injected external interrupt.
void deliver_interrupt_for_vmrun(GuestCpuState *cpu, int vector);

// ---- for the execution loop's hooks ------------------------------------------------
// IRQ_STATE_* bits (engine/exec_cpu.h): GIF, SMM, NMI in progress, and whether a
// hardware or virtual interrupt may be taken now.
uint32_t cpu_irq_state(GuestCpuState *cpu);
// The loop's intercept check of an interrupt kind (0x60, 0x62, 0x63, 0x64).
void svm_loop_intercept(GuestCpuState *cpu, uint32_t exit_code);
// Takes the virtual interrupt: its vector from the VMCB, delivered as a
// hardware interrupt.
void svm_take_virtual_interrupt(GuestCpuState *cpu);
