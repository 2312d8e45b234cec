// The CS4231A codec of the -soundhw table (Windows Sound System ports).
#pragma once

struct IrqLine;

// Codec at 0x534-0x537, IRQ 9, DMA 3, playback only; 0.
int cs4231a_setup(IrqLine **isa_lines);
