// What the system helpers (exceptions, segments, control registers, MSRs) need
// from the runtime, the SVM code and the local APIC, declared here until their
// own headers exist. TARGET code only.
#pragma once
#include <cstdint>
#include "x86/svm_helper.h"   // vmexit

struct GuestCpuState;

// Runtime: the machine's reset request (shutdown with no-reboot); the running
// CPU leaves its loop.
void request_reset(void);
// Local APIC: task priority >> 4 (0 without APIC); task priority := value << 4.
uint32_t apic_get_tpr_cr8(GuestCpuState *cpu);
void apic_set_tpr_cr8(GuestCpuState *cpu, uint32_t value);
// Local APIC: the APIC base MSR (0 without APIC).
uint64_t apic_get_base(GuestCpuState *cpu);
void apic_set_base(GuestCpuState *cpu, uint64_t value);
