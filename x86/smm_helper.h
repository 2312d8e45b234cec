// System management mode: SMI entry through the SMRAM state-save area and RSM.
// TARGET code only.
#pragma once
#include "x86/cpu.h"

// The execution loop's SMI: saves the CPU at SMBASE + 0xfe00..0xffff and
// continues in SMM at SMBASE + 0x8000.
void enter_smm(GuestCpuState *cpu);
// Registered helper (CPU implicit): reloads the state-save area and leaves SMM.
void rsm(void);

// Revision id of the state-save map this build writes; bit 17 announces
// SMBASE relocation.
#if VEXA_TARGET_BITS == 64
inline constexpr uint32_t SMM_REVISION_ID = 0x00020064;
#else
inline constexpr uint32_t SMM_REVISION_ID = 0x00020000;
#endif
