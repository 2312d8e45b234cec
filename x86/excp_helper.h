// Exception and interrupt delivery: classification of a new exception against
// the one being delivered, the raise helpers of generated code, and the entry
// into the guest's handler through the IVT, the IDT or (vexa-pc64) the long-mode
// IDT. TARGET code only.
#pragma once
#include <cstdint>
#include "x86/cpu.h"
#include "x86/exception.h"

// 1 when the vector pushes an error code (8, 10-14, 17).
static inline int exception_has_error_code(int vector)
{
    return vector == 8 || (vector >= 10 && vector <= 14) || vector == 17;
}

// The vector to deliver for a new exception against previous_exception: #DF,
// EXEC_EXIT_HLT for a triple fault (reset requested), or the vector itself; the
// error code is cleared for #DF.
int check_exception(GuestCpuState *cpu, int vector, int32_t *error_code);
// Steps of a raise short of leaving the loop: SVM intercept check, classification
// and the pending-event fields (exception index, error code, soft 0, RIP).
void record_raised_exception(GuestCpuState *cpu, int vector, int32_t error_code);

// Enters the handler of an event; faults found on the way are raised.
void deliver_interrupt(GuestCpuState *cpu, int vector, int is_soft, int32_t error_code,
                       target_ulong next_eip, int is_hw);
// The execution loop's delivery of the pending event (exception index 0-255);
// afterwards no event is pending and previous_exception is -1.
void deliver_pending_exception(GuestCpuState *cpu);
// The walk's fault recorded by mmu_translate_fault, raised.
[[noreturn]] void raise_walk_fault(GuestCpuState *cpu);

#if VEXA_TARGET_BITS == 64
void deliver_interrupt_long_mode(GuestCpuState *cpu, int vector, int is_soft, int32_t error_code,
                                 uint64_t next_eip, int is_hw);
#endif
// Check-only delivery (no frame): the software-interrupt DPL test and RIP.
void deliver_interrupt_user(GuestCpuState *cpu, int vector, int is_soft, int32_t error_code,
                            target_ulong next_eip);

// Registered helpers (CPU implicit).
[[noreturn]] void raise_exception(int32_t vector);
[[noreturn]] void raise_interrupt(int vector, int32_t next_eip_addend);
void into(int32_t next_eip_addend);

// The process-wide count of logged deliveries.
extern int interrupt_log_count;
