// What the translator needs of the CPU helpers that do not have a header of
// their own yet. TARGET code only.
//
// The helpers are called from generated code (registered by name); each of
// them is owned by the x86 CPU, not by the translator.
#pragma once
#include <cstdint>

// Records the exception (error code 0, not a software interrupt, next EIP =
// the current EIP) and leaves translated code; never returns.
[[noreturn]] void raise_exception(int32_t trap);
// EXEC_EXIT_DEBUG for the debugger, then leaves translated code.
[[noreturn]] void debug(void);
// DR6.BS and the single-step #DB; leaves translated code.
[[noreturn]] void single_step(void);
// Clear the interrupt shadow (hidden flags bit 3) / EFLAGS.RF.
void reset_inhibit_irq(void);
void reset_rf(void);
