// Counters of the stand-ins in fpu_stubs.cpp.
#pragma once
#include "engine/target_types.h"

extern int fpu_error_raised;   // pc_raise_fpu_error calls
struct SlowByteLog {
    target_ulong last_addr;    // address of the last byte store that missed
};
extern SlowByteLog slow_bytes;
