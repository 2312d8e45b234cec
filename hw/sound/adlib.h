// The AdLib card of the -soundhw table.
#pragma once

struct IrqLine;

// One OPL2 behind 0x388-0x38B, 0x220-0x223 and 0x228-0x229; 0 or -1.
int adlib_setup(IrqLine **isa_lines);
