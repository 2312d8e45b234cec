// Guest CPU creation, reset, INIT/SIPI and the register dump. TARGET code only.
#pragma once
#include <cstdio>
#include "engine/exec.h"
#include "x86/cpu.h"

// A new CPU for a "-cpu" model string, attached to the CPU list and reset; null
// (nothing attached, messages on standard error) when the string does not parse.
GuestCpuState *create_x86_cpu(const char *model_string);
// Power-on state; the CPUID identity, MTRRs, APIC and machine-check state stay.
void reset_x86_cpu(GuestCpuState *cpu);
// INIT: reset, keeping only a pending SIPI request, then the APIC's INIT reset.
void handle_cpu_init_signal(GuestCpuState *cpu);
void handle_cpu_sipi(GuestCpuState *cpu);
// Releases a CPU that never joined the CPU list.
void free_x86_cpu(GuestCpuState *cpu);

// The debug hook that was installed before the first CPU's own.
extern DebugExceptionHook *previous_debug_exception_hook;

typedef int CpuPrintFn(FILE *stream, const char *fmt, ...);
enum { DUMP_FPU = 1, DUMP_CCOP = 2 };
void dump_cpu_state(GuestCpuState *cpu, FILE *f, CpuPrintFn *print, int flags);
void dump_segment_cache(GuestCpuState *cpu, FILE *f, CpuPrintFn *print, const char *name,
                        const SegDescCache *sc);
