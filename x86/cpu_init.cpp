// Guest CPU life cycle: creation from a model string, power-on reset, INIT and SIPI.
#include "x86/cpu_init.h"
#include <cstring>
#include "engine/tlb.h"
#include "runtime/cutils.h"
#include "runtime/log.h"
#include "x86/cpu_model.h"
#include "x86/system_regs.h"
#include "x86/translate.h"
#include "engine/hovex.h"
#include "hw/pc/apic.h"
#include "runtime/main_loop.h"

DebugExceptionHook *previous_debug_exception_hook;
static bool translator_registered;   // set by the first CPU the program creates

GuestCpuState *create_x86_cpu(const char *model_string)
{
    GuestCpuState *cpu = mem_new_zeroed<GuestCpuState>();
    // Parse before attaching, so a bad model string leaves nothing registered.
    if (parse_cpu_model(cpu, model_string) < 0) {
        free_x86_cpu(cpu);
        return nullptr;
    }
    attach_cpu(cpu);
    cpu->common.cpu_model_str = text_dup(model_string);
    if (!translator_registered) {
        translator_registered = true;
        register_translator_globals();
        previous_debug_exception_hook = set_debug_exception_hook(debug_exception_handler);
    }
    // Machine-check architecture: family 6 and up with both MCE and MCA.
    uint32_t family = (cpu->cpuid_version >> 8) & 0xf;
    const uint32_t mce_mca = (1u << 7) | (1u << 14);
    if (family > 5 && (cpu->cpuid_1_edx & mce_mca) == mce_mca) {
        cpu->mcg_cap = 0x100 | MCE_BANKS;
        cpu->mcg_ctl = ~(uint64_t)0;
        cpu->mc_banks = mem_new_zeroed<uint64_t>(MCE_BANKS * 4);
        for (int i = 0; i < MCE_BANKS; i++)
            cpu->mc_banks[i * 4] = ~(uint64_t)0;
    }
    reset_x86_cpu(cpu);
    // After the reset, which clears everything before the engine block, pat included.
    cpu->pat = 0x0007040600070406ull;
    hovex_attach(cpu);   // without it the CPU runs translated code
    cpu_thread_setup(&cpu->common);
    return cpu;
}

void free_x86_cpu(GuestCpuState *cpu)
{
    mem_free(cpu->mc_banks);
    mem_free((void *)cpu->common.cpu_model_str);
    mem_free(cpu);
}

void reset_x86_cpu(GuestCpuState *cpu)
{
    if (log_enabled(LOG_CPU_RESET)) {
        fprintf(log_file, "CPU Reset (CPU %d)\n", cpu->common.cpu_index);
        dump_cpu_state(cpu, log_file, fprintf, DUMP_FPU | DUMP_CCOP);
    }
    memset((void *)cpu, 0, CPU_RESET_END);
    tlb_evict_all(cpu, 1);

    cpu->previous_exception = -1;
    cpu->hidden_flags |= HF_SOFTMMU;
    cpu->hidden_flags2 |= HF2_GIF;
    update_cr0(cpu, 0x60000010);   // CD NW ET, real mode
    cpu->a20_mask = ~(uint64_t)0;
    cpu->smbase = 0x30000;

    cpu->idt.limit = 0xffff;
    cpu->gdt.limit = 0xffff;
    cpu->ldt.limit = 0xffff;
    cpu->ldt.attributes = DESC_P | (2u << 8);            // present LDT
    cpu->tr.limit = 0xffff;
    cpu->tr.attributes = DESC_P | (11u << 8);            // present busy 32-bit TSS

    const uint32_t code = DESC_P | DESC_S | DESC_CODE | DESC_R | DESC_A;
    const uint32_t data = DESC_P | DESC_S | DESC_W | DESC_A;
    load_segment_cache(cpu, R_CS, 0xf000, 0xffff0000, 0xffff, code);
    load_segment_cache(cpu, R_DS, 0, 0, 0xffff, data);
    load_segment_cache(cpu, R_ES, 0, 0, 0xffff, data);
    load_segment_cache(cpu, R_SS, 0, 0, 0xffff, data);
    load_segment_cache(cpu, R_FS, 0, 0, 0xffff, data);
    load_segment_cache(cpu, R_GS, 0, 0, 0xffff, data);

    cpu->eip = 0xfff0;
    cpu->gpr[R_EDX] = cpu->cpuid_version;
    cpu->eflags = 0x2;

    memset(cpu->fpu_tags, 1, sizeof(cpu->fpu_tags));
    cpu->fpu_control = 0x37f;
    cpu->mxcsr = 0x1f80;

    cpu->dr[6] = 0xffff0ff0;
    cpu->dr[7] = 0x400;
    remove_breakpoints_matching(cpu, BP_OWNER_CPU);
    remove_watchpoints_matching(cpu, BP_OWNER_CPU);
}

void handle_cpu_init_signal(GuestCpuState *cpu)
{
    uint32_t sipi = cpu->common.interrupt_request.load() & INTREQ_SIPI;
    reset_x86_cpu(cpu);
    cpu->common.interrupt_request.store(sipi);
    apic_reset_on_init(cpu);
}

void handle_cpu_sipi(GuestCpuState *cpu) { apic_handle_startup_ipi(cpu); }
