// Zilog 85C30-style dual serial controller ("escc", system bus): each channel
// a serial port on a character device, a Sun keyboard or a Sun mouse.
#pragma once
#include <cstdint>

struct CharDevice;
struct IrqLine;

enum { ESCC_SERIAL = 0, ESCC_KBD = 1, ESCC_MOUSE = 2 };

// Both channels serial. The region (4 << it_shift bytes) is mapped at base
// unless it is 0. Returns the region's I/O slot code.
int escc_create(uint64_t base, IrqLine *irq_b, IrqLine *irq_a, CharDevice *chr_a, CharDevice *chr_b,
                int clock, int it_shift);
// Channel B a mouse, channel A a keyboard, both on one line.
void escc_create_sun_input(uint64_t base, IrqLine *irq, int disabled, int clock, int it_shift);
void escc_register(void);
