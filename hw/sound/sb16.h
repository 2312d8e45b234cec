// The Sound Blaster 16 card of the -soundhw table.
#pragma once

struct IrqLine;

// Creates the card on the ISA lines; 0.
int sb16_setup(IrqLine **isa_lines);
