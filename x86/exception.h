// Raising guest exceptions from helpers. Each records the event in the CPU
// (exception index, pending error code, soft flag, next EIP) and long-jumps back
// into the execution loop: none returns, so a caller holds nothing across it.
// TARGET code only.
#pragma once
#include <cstdint>

enum {
    EXCP_DE = 0,    // divide error
    EXCP_DB = 1,
    EXCP_BR = 5,    // BOUND range exceeded
    EXCP_UD = 6,
    EXCP_DF = 8,
    EXCP_TS = 10,
    EXCP_NP = 11,
    EXCP_SS = 12,
    EXCP_GP = 13,
    EXCP_PF = 14,
};

// The helpers' twin of the registered "raise_exception" helper.
[[noreturn]] void raise_exception_plain(int vector);
[[noreturn]] void raise_exception_with_code(int vector, int32_t error_code);
