// The CPUID instruction of generated code. Kept apart from the model table,
// which start-up code links for "-cpu ?" without the execution engine.
#include "engine/exec.h"
#include "x86/cpu_model.h"
#include "x86/svm_helper.h"

void cpuid(void)
{
    GuestCpuState *cpu = executing_cpu;
    svm_intercept_check(0x72, 0);
    uint32_t a, b, c, d;
    cpuid_query(cpu, (uint32_t)cpu->gpr[R_EAX], (uint32_t)cpu->gpr[R_ECX], &a, &b, &c, &d);
    cpu->gpr[R_EAX] = a;
    cpu->gpr[R_EBX] = b;
    cpu->gpr[R_ECX] = c;
    cpu->gpr[R_EDX] = d;
}
