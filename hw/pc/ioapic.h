// The I/O APIC: 24 interrupt pins turned into local APIC messages.
#pragma once
#include <cstdint>

struct IoApic;

enum : uint64_t { IOAPIC_BASE = 0xfec00000 };
enum { IOAPIC_NUM_PINS = 24 };

// Maps the register window at 0xfec00000; once per machine.
IoApic *ioapic_create(void);
// Interrupt-line handler of the pins (opaque: the IoApic).
void ioapic_pin_handler(void *opaque, int pin, int level);
void ioapic_reset(void *opaque);
// A local APIC's EOI of a level-triggered vector: clears remote IRR of the
// entries with that vector, so a line still high is delivered again.
void ioapic_eoi_broadcast(int vector);
