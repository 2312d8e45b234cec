// Monitor commands and reports about the CPUs: selection, NMI and machine
// checks, registers, the CPU list, page mappings, accelerator and NUMA.
#include "monitor/monitor_handlers.h"

#include "engine/exec.h"
#include "engine/physmem.h"
#include "runtime/settings.h"
#include "x86/cpu.h"
#include "x86/cpu_init.h"
#include "x86/system_regs.h"

#include <cinttypes>

enum {
    PTE_PRESENT = 0x01, PTE_WRITE = 0x02, PTE_USER = 0x04, PTE_PWT = 0x08, PTE_PCD = 0x10,
    PTE_ACCESSED = 0x20, PTE_DIRTY = 0x40, PTE_PSE = 0x80, PTE_GLOBAL = 0x100,
    CR0_PAGING = 0x80000000u, CR4_PAGE_SIZE_EXT = 0x10,
};

void do_cpu(MonitorConsole *mon, const MonitorArgs *args)
{
    GuestCpuState *cpu = find_cpu_by_index(monitor_arg_int(args, 0));
    if (!cpu) {
        monitor_print(mon, "Invalid CPU index\n");
        return;
    }
    mon->cpu = cpu;
}

void do_nmi(MonitorConsole *mon, const MonitorArgs *args)
{
    GuestCpuState *cpu = find_cpu_by_index(monitor_arg_int(args, 0));
    if (cpu)
        post_interrupt_request(cpu, INTREQ_NMI);
}

void do_mce(MonitorConsole *mon, const MonitorArgs *args)
{
    int index = monitor_arg_int(args, 0);
    for (GuestCpuState *cpu = first_cpu; cpu; cpu = cpu_next(cpu)) {
        if (cpu_index_of(cpu) == index && cpu->mcg_cap) {
            inject_mce(cpu, monitor_arg_int(args, 1), monitor_arg_u64(args, 2), monitor_arg_u64(args, 4),
                       monitor_arg_u64(args, 6), monitor_arg_u64(args, 8));
            return;
        }
    }
}

void info_registers(MonitorConsole *mon)
{
    GuestCpuState *cpu = monitor_current_cpu();
    if (cpu)
        dump_cpu_state(cpu, (FILE *)static_cast<MonitorSink *>(mon), monitor_print_cb, DUMP_FPU);
}

void info_cpus(MonitorConsole *mon)
{
    GuestCpuState *selected = monitor_current_cpu();
    for (GuestCpuState *cpu = first_cpu; cpu; cpu = cpu_next(cpu)) {
        monitor_print(mon, "%c CPU #%d:", cpu == selected ? '*' : ' ', cpu_index_of(cpu));
        target_ulong pc = cpu->seg[R_CS].base + cpu->eip;
#if VEXA_TARGET_BITS == 64
        monitor_print(mon, " pc=0x%016" PRIx64, (uint64_t)pc);
#else
        monitor_print(mon, " pc=0x%08x", pc);
#endif
        if (cpu->common.halted)
            monitor_print(mon, " (halted)");
        monitor_print(mon, "\n");
    }
}

// The two-level 32-bit page walk of "info tlb" and "info mem": the page
// directory at CR3, whatever the CPU mode.
static uint32_t page_entry(GuestCpuState *cpu, uint32_t table, int index)
{
    return phys_load_u32((phys_addr_t)(table & ~0xfffu) + index * 4);
}

static bool paging_on(MonitorConsole *mon, GuestCpuState *cpu)
{
    if (!(cpu->cr[0] & CR0_PAGING)) {
        monitor_print(mon, "PG disabled\n");
        return false;
    }
    return true;
}

static void print_tlb_line(MonitorConsole *mon, uint32_t vaddr, uint32_t entry, uint32_t mask, bool big)
{
    monitor_print(mon, "%08x: %08x %c%c%c%c%c%c%c%c\n", vaddr, entry & mask, entry & PTE_GLOBAL ? 'G' : '-',
                  big ? 'P' : '-', entry & PTE_DIRTY ? 'D' : '-', entry & PTE_ACCESSED ? 'A' : '-',
                  entry & PTE_PCD ? 'C' : '-', entry & PTE_PWT ? 'T' : '-', entry & PTE_USER ? 'U' : '-',
                  entry & PTE_WRITE ? 'W' : '-');
}

void info_tlb(MonitorConsole *mon)
{
    GuestCpuState *cpu = monitor_current_cpu();
    if (!cpu || !paging_on(mon, cpu))
        return;
    uint32_t dir = (uint32_t)cpu->cr[3];
    for (int l1 = 0; l1 < 1024; l1++) {
        uint32_t pde = page_entry(cpu, dir, l1);
        if (!(pde & PTE_PRESENT))
            continue;
        if ((pde & PTE_PSE) && (cpu->cr[4] & CR4_PAGE_SIZE_EXT)) {
            print_tlb_line(mon, (uint32_t)l1 << 22, pde, 0xfff00000u, true);
            continue;
        }
        for (int l2 = 0; l2 < 1024; l2++) {
            uint32_t pte = page_entry(cpu, pde, l2);
            if (pte & PTE_PRESENT)
                print_tlb_line(mon, ((uint32_t)l1 << 22) + ((uint32_t)l2 << 12), pte, 0xfffff000u, false);
        }
    }
}

namespace {
struct MemRanges {
    MonitorConsole *mon;
    uint32_t start;
    bool open;
    int prot;
    void at(uint32_t addr, int new_prot)
    {
        if (new_prot == prot)
            return;
        if (open)
            monitor_print(mon, "%08x-%08x %08x %c%c%c\n", start, addr, addr - start, prot & PTE_USER ? 'u' : '-',
                          'r', prot & PTE_WRITE ? 'w' : '-');
        open = new_prot != 0;
        start = addr;
        prot = new_prot;
    }
};
} // namespace

void info_mem(MonitorConsole *mon)
{
    GuestCpuState *cpu = monitor_current_cpu();
    if (!cpu || !paging_on(mon, cpu))
        return;
    const int bits = PTE_USER | PTE_WRITE | PTE_PRESENT;
    MemRanges r = {mon, 0, false, 0};
    uint32_t dir = (uint32_t)cpu->cr[3];
    for (int l1 = 0; l1 < 1024; l1++) {
        uint32_t base = (uint32_t)l1 << 22;
        uint32_t pde = page_entry(cpu, dir, l1);
        if (!(pde & PTE_PRESENT)) {
            r.at(base, 0);
        } else if ((pde & PTE_PSE) && (cpu->cr[4] & CR4_PAGE_SIZE_EXT)) {
            r.at(base, pde & bits);
        } else {
            for (int l2 = 0; l2 < 1024; l2++) {
                uint32_t pte = page_entry(cpu, pde, l2);
                r.at(base + ((uint32_t)l2 << 12), pte & PTE_PRESENT ? pte & bits : 0);
            }
        }
    }
}

void info_hovex(MonitorConsole *mon)
{
    GuestCpuState *cpu = monitor_current_cpu();
    if (!cpu) {
        monitor_print(mon, "No cpu initialized yet");
        return;
    }
    monitor_print(mon, "hovex support: ");
    if (cpu->hovex_enabled == 1)
        monitor_print(mon, "enabled for user code\n");
    else if (cpu->hovex_enabled == 2)
        monitor_print(mon, "enabled for user and kernel code\n");
    else
        monitor_print(mon, "disabled\n");
}

void info_numa(MonitorConsole *mon)
{
    monitor_print(mon, "%d nodes\n", numa_node_count);
    for (int i = 0; i < numa_node_count; i++) {
        monitor_print(mon, "node %d cpus:", i);
        for (GuestCpuState *cpu = first_cpu; cpu; cpu = cpu_next(cpu)) {
            if (cpu->common.numa_node == i)
                monitor_print(mon, " %d", cpu_index_of(cpu));
        }
        monitor_print(mon, "\n");
        monitor_print(mon, "node %d size: %" PRId64 " MB\n", i, (int64_t)(numa_node_mem[i] >> 20));
    }
}
