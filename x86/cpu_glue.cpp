// The x86 CPU plugged into the execution engine: block key, the EFLAGS
// conversion around the loop, event delivery and interrupt acceptance, INIT
// and SIPI, the translator, the page walk, the register dump, the accelerator
// hand-over and CPU creation, gathered in exec_cpu_hooks.
#include <cstddef>
#include "engine/exec_cpu.h"
#include "engine/hovex.h"
#include "engine/physmem.h"
#include "hw/pc/pc_hooks.h"
#include "runtime/log.h"
#include "x86/cc_helper.h"
#include "x86/cpu_glue.h"
#include "x86/cpu_init.h"
#include "x86/cpu_section.h"
#include "x86/excp_helper.h"
#include "x86/seg_helper.h"
#include "x86/smm_helper.h"
#include "x86/svm_helper.h"
#include "x86/translate.h"

// Connects the x86 processor to the execution engine by filling exec_cpu_hooks with functions and
// field offsets. block_key builds the identity of a translated block from the linear pc, the CS
// base and the mode bits, which do not overlap in flags; key_layout describes the same fields and
// mask, so the two must change together. enter_exec and leave_exec are a pair that moves the
// arithmetic flags and DF into lazy form and back. x86_take_interrupt turns an interrupt kind into
// a delivery.
static void block_key(GuestCpuState *cpu, target_ulong *pc, target_ulong *cs_base, uint32_t *flags)
{
    *cs_base = cpu->seg[R_CS].base;
    *pc = *cs_base + cpu->eip;
    *flags = cpu->hidden_flags | (uint32_t)(cpu->eflags & (TF_MASK | IOPL_MASK | RF_MASK | VM_MASK));
}

// Undoes the sum in block_key with the base stored in the block: pc 0xffff0 with base 0xf0000
// gives eip 0xfff0.
static void set_pc_of_block(GuestCpuState *cpu, const TranslatedBlock *tb) { cpu->eip = tb->pc - tb->cs_base; }

// Inside the loop the arithmetic flags and DF live in the lazy form (cpu.h, invariant 1).
static void enter_exec(GuestCpuState *cpu)
{
    // cc_src and direction must be taken before the last statement clears these bits in eflags.
    cpu->cc_src = cpu->eflags & CC_ARITH_MASK;
    cpu->direction = (cpu->eflags & DF_MASK) ? -1 : 1;
    cpu->cc_op = CC_OP_EFLAGS;
    // leave_exec folds flags in with OR, so a ZF left here would still read as set after the guest
    // had cleared it.
    cpu->eflags &= ~(target_ulong)(CC_ARITH_MASK | DF_MASK);
}

static void leave_exec(GuestCpuState *cpu) { cpu->eflags = cpu_full_eflags(cpu); }

// IF is not one of the lazy flags, so this is valid both inside and outside the loop.
static int interrupts_enabled(GuestCpuState *cpu) { return (cpu->eflags & IF_MASK) != 0; }

void x86_take_interrupt(GuestCpuState *cpu, int kind)
{
    switch (kind) {
    case IRQ_KIND_SMI:
        enter_smm(cpu);
        break;
    case IRQ_KIND_NMI:
        // Marked before delivery, so the state already shows an NMI in progress when vector 2 is
        // entered.
        cpu->hidden_flags2 |= HF2_NMI;
        deliver_interrupt(cpu, 2, 0, 0, 0, 1);
        break;
    case IRQ_KIND_MCE:
        // Vector 18 is the x86 machine-check exception.
        deliver_interrupt(cpu, 18, 0, 0, 0, 0);
        break;
    case IRQ_KIND_HARD: {
        int vector = pc_cpu_next_interrupt(cpu);
        // The request may have been withdrawn at the controller since it
        // was posted: nothing to deliver then.
        if (vector < 0)
            break;
        if (log_enabled(LOG_IN_ASM))
            fprintf(log_file, "Servicing hardware INT=0x%02x\n", vector);
        deliver_interrupt(cpu, vector, 0, 0, 0, 1);
        break;
    }
    case IRQ_KIND_VINTR:
        svm_take_virtual_interrupt(cpu);
        break;
    // An unknown kind is ignored and leaves the processor unchanged.
    default:
        break;
    }
}

static void dump_state(GuestCpuState *cpu, FILE *out, int flags) { dump_cpu_state(cpu, out, fprintf, flags); }

// hovex_enabled counts only once hovex_ready agrees; until then the mode is 0.
static int accel_mode(GuestCpuState *cpu) { return hovex_ready(cpu) ? cpu->hovex_enabled : 0; }

void x86_install_exec_hooks(void)
{
    // Replaces the whole table at once. The offsets follow the layout of GuestCpuState:
    // mem_op_kept_end, for instance, covers gpr, eip and eflags, so moving a field across cc_src
    // changes its extent.
    exec_cpu_hooks = ExecCpuHooks{
        .common_offset = offsetof(GuestCpuState, common),
        .last_io_tsc_offset = offsetof(GuestCpuState, hovex_last_io_time),
        .mem_op_kept_end = offsetof(GuestCpuState, cc_src),
        .accel_enabled_offset = offsetof(GuestCpuState, hovex_enabled),
        .block_key = block_key,
        .set_pc_of_block = set_pc_of_block,
        .enter_exec = enter_exec,
        .leave_exec = leave_exec,
        .interrupts_enabled = interrupts_enabled,
        .deliver_exception = deliver_pending_exception,
        .irq_state = cpu_irq_state,
        .take_interrupt = x86_take_interrupt,
        .svm_intercept = svm_loop_intercept,
        .handle_init = handle_cpu_init_signal,
        .handle_sipi = handle_cpu_sipi,
        .translate_block = translate_block,
        .translate_block_search_pc = translate_block_search_pc,
        .restore_eip_cc_op = restore_eip_cc_op,
        .mmu_translate_fault = mmu_translate_fault,
        .debug_translate = mmu_debug_translate,
        .raise_walk_fault = raise_walk_fault,
        .dump_state = dump_state,
        .accel_mode = accel_mode,
        .accel_exec = hovex_cpu_exec,
        .register_cpu_section = register_cpu_section,
        .create_cpu = create_x86_cpu,
        .cpu_state_size = sizeof(GuestCpuState),
        .key_layout = {offsetof(GuestCpuState, eip), offsetof(GuestCpuState, seg[R_CS].base),
                       offsetof(GuestCpuState, hidden_flags), offsetof(GuestCpuState, eflags),
                       TF_MASK | IOPL_MASK | RF_MASK | VM_MASK},
    };
}
