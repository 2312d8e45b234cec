// The x86 CPU as the execution engine sees it: the hooks record the engine
// reaches the CPU and its translator through. TARGET code only.
#pragma once

struct GuestCpuState;

// Fills exec_cpu_hooks from the x86 CPU, its translator and the PC board's
// interrupt acknowledge. Call before start_exec_engine (the code generator
// takes the CPU record's layout from it) and before the first CPU is created.
void x86_install_exec_hooks(void);

// The loop's interrupt of a kind (IRQ_KIND_*), as installed.
void x86_take_interrupt(GuestCpuState *cpu, int kind);
