// Clocks, timers and the instruction counter.
#pragma once
#include <cstdint>

extern int icount_mode;     // 0 off, 1 fixed shift, 2 adaptive
extern int icount_shift;    // log2 of nanoseconds per instruction
