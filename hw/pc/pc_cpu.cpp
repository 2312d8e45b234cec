// The PC board's side of the x86 CPU: the board hooks over GuestCpuState,
// board CPU creation and the guest word size's RAM limit.
#include <cstdio>
#include <cstdlib>

#include "engine/hovex.h"
#include "hw/pc/apic.h"
#include "hw/pc/pc.h"
#include "hw/pc/pc_hooks.h"
#include "runtime/main_loop.h"
#include "x86/cpu_init.h"
#include "x86/system_regs.h"

// Fills the board's hook record with functions that work on the x86 CPU state directly, creates
// the board's CPUs and refuses high RAM on a 32-bit target. The small functions at the top are
// reached through pc_cpu_hooks once pc_cpu_hooks_install has stored them; until then the wrappers
// in pc_hooks.cpp use their fallbacks. A new CPU gets either a local APIC or a plain reset
// handler.
static constexpr uint32_t CPUID_1_EDX_APIC = 1u << 9;

static uint32_t cpu_apic_id(GuestCpuState *cpu) { return cpu->cpuid_apic_id; }

static void cpu_set_local_apic(GuestCpuState *cpu, LocalApic *apic) { cpu->local_apic = apic; }

static void cpu_set_halted(GuestCpuState *cpu, int halted) { cpu->common.halted = (uint32_t)halted; }

static void cpu_start_at_sipi(GuestCpuState *cpu, int vector)
{
    cpu->eip = 0;
    // The base is sixteen times the selector, as in real mode: vector 0x9f gives selector 0x9f00
    // and base 0x9f000, with execution at offset 0.
    load_segment_cache(cpu, R_CS, (uint32_t)vector << 8, (target_ulong)vector << 12, 0xffff, 0);
}

static void cpu_clear_apic_feature(GuestCpuState *cpu) { cpu->cpuid_1_edx &= ~CPUID_1_EDX_APIC; }

static int cpu_a20_enabled(GuestCpuState *cpu) { return (int)((cpu->a20_mask >> 20) & 1); }

static int cpu_in_smm(GuestCpuState *cpu) { return (cpu->hidden_flags & HF_SMM) != 0; }

static int cpu_accel_running(GuestCpuState *cpu) { return hovex_cpu == cpu && cpu->hovex_enabled; }

void pc_cpu_hooks_install(void)
{
    pc_cpu_hooks = PcCpuHooks{
        .apic_id = cpu_apic_id,
        .set_local_apic = cpu_set_local_apic,
        .set_halted = cpu_set_halted,
        .reset = reset_x86_cpu,
        .start_at_sipi = cpu_start_at_sipi,
        .clear_apic_feature = cpu_clear_apic_feature,
        .set_a20 = set_a20,
        .a20_enabled = cpu_a20_enabled,
        .in_smm = cpu_in_smm,
        .accel_running = cpu_accel_running,
    };
}

static void cpu_reset_handler(void *opaque) { reset_x86_cpu(static_cast<GuestCpuState *>(opaque)); }

GuestCpuState *pc_cpu_create(const char *cpu_model, int with_apic)
{
    if (!cpu_model)
        cpu_model = VEXA_TARGET_BITS == 64 ? "vexa64" : "vexa32";
    GuestCpuState *cpu = create_x86_cpu(cpu_model);
    if (!cpu) {
        fprintf(stderr, "Unable to find x86 CPU definition\n");
        exit(1);
    }
    if ((cpu->cpuid_1_edx & CPUID_1_EDX_APIC) || with_apic) {
        // The ID is the CPU's index, stored before apic_create is handed the CPU. Index 0 thereby
        // becomes the CPU that pc_cpu_is_bsp recognises.
        cpu->cpuid_apic_id = (uint32_t)cpu->common.cpu_index;
        if (apic_create(cpu) < 0) {
            fprintf(stderr, "vexa: too many local APICs\n");
            exit(1);
        }
    } else {
        // Only a CPU without a local APIC has its reset handler registered here.
        reset_handler_add(cpu_reset_handler, cpu);
    }
    return cpu;
}

void pc_check_high_ram(uint64_t above)
{
#if VEXA_TARGET_BITS == 32
    if (above)
        hardware_error("To much RAM for 32-bit physical address");
#else
    (void)above;
#endif
}

void pc_cpu_set_numa_node(GuestCpuState *cpu, int node) { cpu->common.numa_node = node; }

