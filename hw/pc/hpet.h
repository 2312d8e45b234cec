// High-precision event timer block at 0xfed00000: a 100 MHz main counter and
// three comparators, with the legacy route that replaces PIT and RTC lines.
#pragma once
#include <cstdint>

struct HpetDevice;
struct IrqLine;

enum : uint64_t { HPET_BASE = 0xfed00000, HPET_LEN = 0x400 };

// The machine's HPET, null when -no-hpet.
extern HpetDevice *hpet_device;

// Once per machine; isa_irqs are the 16 ISA lines.
HpetDevice *hpet_create(IrqLine **isa_irqs);
// 1 while the legacy replacement route is on (0 without HPET).
int hpet_legacy_routing(void);
// The main counter in 10-ns ticks, as the running counter reads now.
uint64_t hpet_read_counter(void);
