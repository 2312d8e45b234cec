// Clocks, timers and the instruction counter.
#include "runtime/clock.h"

int icount_mode;
int icount_shift;
