// Operations of the other CPU parts, the translator and the board that the CPU
// life cycle and CPUID call. Declared here until their own headers exist.
// TARGET code only.
#pragma once
#include <cstdint>

struct GuestCpuState;

// Control registers: CR0 := value | ET with the PE/MP/EM/TS mirrors (and ADDSEG
// when PE is clear), flushing the TLB when paging-relevant bits change.
void update_cr0(GuestCpuState *cpu, uint32_t value);
// The debug hook installed at the first CPU's creation.
void debug_exception_handler(GuestCpuState *cpu);
// Once per program: the IR globals over GuestCpuState and the helpers.
void register_translator_globals(void);
// 0, or -1 when the accelerator is not available (not an error).
int hovex_attach(GuestCpuState *cpu);
// Local APIC: INIT-time register reset, and the start-up IPI.
void apic_reset_on_init(GuestCpuState *cpu);
void apic_handle_startup_ipi(GuestCpuState *cpu);
// SVM: returns, or leaves the nested guest with a #VMEXIT.
void svm_check_intercept_param(uint32_t exit_code, uint64_t exit_info_1);
// Per-CPU thread hook of the runtime (runtime/main_loop.h, whose EXEC_EXIT_*
// enumerators collide with engine/exec.h's).
struct CpuCommon;
void cpu_thread_setup(CpuCommon *cpu);
