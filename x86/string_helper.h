// Bulk iterations of REP MOVS and REP STOS on host memory. TARGET code only.
#pragma once
#include <cstdint>

// info: bits 0-1 size (0-3), bit 2 STOS (else MOVS), bit 3 64-bit addressing
// (else 32-bit), bit 4 MMU mode.
enum { REP_RUN_STOS = 4, REP_RUN_ADDR64 = 8, REP_RUN_MODE1 = 16 };
void rep_string_run(uint32_t info);
