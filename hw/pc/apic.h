// Local APIC of each CPU, the shared register window at 0xfee00000 and the
// bus delivery that IPIs, the I/O APIC and MSI messages go through.
#pragma once
#include <cstdint>

struct GuestCpuState;
struct LocalApic;

enum : uint64_t { APIC_WINDOW_BASE = 0xfee00000, APIC_WINDOW_SIZE = 0x100000 };
enum { MAX_APICS = 255 };

// Gives cpu a local APIC (id from the CPU's APIC id) and resets both, and sets
// msix_supported; 0, or -1 when 255 APICs exist.
int apic_create(GuestCpuState *cpu);
// The CPU's APIC, null without one.
LocalApic *apic_of_cpu(GuestCpuState *cpu);
// Reset handler of one APIC: the CPU reset, then the APIC's own.
void apic_reset(void *opaque);
// INIT-time register reset and the start-up IPI taken by the execution loop.
void apic_reset_on_init(GuestCpuState *cpu);
void apic_handle_startup_ipi(GuestCpuState *cpu);

// Acknowledge: the vector to deliver, -1 when none (or no APIC).
int apic_take_interrupt(GuestCpuState *cpu);
// The PIC's output on LINT0.
void apic_deliver_lint0(GuestCpuState *cpu, int level);
// -1 without APIC, 1 when the APIC is disabled or LINT0 unmasked, else 0.
int apic_accepts_pic(GuestCpuState *cpu);
// Bus delivery to a destination (the I/O APIC's redirection entries).
void apic_deliver_irq(uint8_t dest, uint8_t dest_mode, uint8_t delivery_mode, uint8_t vector,
                      uint8_t polarity, uint8_t trigger_mode);

// The APIC base MSR and CR8.
uint64_t apic_get_base(GuestCpuState *cpu);
void apic_set_base(GuestCpuState *cpu, uint64_t value);
// CR8: task priority >> 4 (0 without APIC); task priority := value << 4 (8 bits).
uint32_t apic_get_tpr_cr8(GuestCpuState *cpu);
void apic_set_tpr_cr8(GuestCpuState *cpu, uint32_t value);

// Interrupts newly accepted since the last reset (the RTC's drift fix).
void apic_irq_delivered_reset(void);
uint32_t apic_irq_delivered_count(void);
