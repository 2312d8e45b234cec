// The backdoor's view of the executing CPU's general registers.
#include "engine/exec.h"
#include "hw/pc/vmport.h"
#include "x86/cpu.h"

uint32_t vmport_cpu_reg_read(int reg)
{
    GuestCpuState *cpu = executing_cpu;
    return cpu ? (uint32_t)cpu->gpr[reg & 7] : 0;
}

// In the 64-bit-guest build the upper half is cleared, as a 32-bit move would.
void vmport_cpu_reg_write(int reg, uint32_t value)
{
    GuestCpuState *cpu = executing_cpu;
    if (cpu)
        cpu->gpr[reg & 7] = (target_ulong)value;
}
