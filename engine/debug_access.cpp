// The debugger's memory access through a CPU's page tables, for the word size
// of this program.
#include "engine/cpu_common.h"
#include "engine/exec_cpu.h"
#include "engine/physmem.h"

static uint64_t debug_translate(GuestCpuState *cpu, uint64_t vaddr_page)
{
    if (exec_cpu_hooks.debug_translate)
        return exec_cpu_hooks.debug_translate(cpu, (target_ulong)vaddr_page);
    return mmu_debug_translate(cpu, (target_ulong)vaddr_page);
}

int debug_memory_access(GuestCpuState *cpu, uint64_t vaddr, void *buf, int len, int is_write)
{
    return debug_memory_access_with(debug_translate, cpu, vaddr, buf, len, is_write);
}
