// The Gravis Ultrasound card of the -soundhw table.
#pragma once

struct IrqLine;

// GF1 at 0x240, IRQ 7, DMA 3, with 1 MiB of sample memory; 0 or -1.
int gus_setup(IrqLine **isa_lines);
