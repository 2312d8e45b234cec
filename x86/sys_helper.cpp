// Port I/O, LMSW, HLT, MONITOR/MWAIT, RDTSC, RDPMC, CLI/STI, the interrupt
// shadow, RF and the debugger's stop. Helpers of generated code: the frames
// here may be skipped by the raise long jump, so locals stay trivial.
#include "x86/sys_helper.h"
#include "engine/exec.h"
#include "engine/ioport.h"
#include "hw/pc/pc_hooks.h"
#include "x86/system_regs.h"
#include "x86/svm_helper.h"
#include "x86/exception.h"

// These helpers act on executing_cpu. Where an instruction can fault or be intercepted, the
// privilege or operand check comes first, then svm_intercept_check, which may leave through
// vmexit, and the change of guest state last, so a refused or intercepted instruction has altered
// nothing. HLT, MWAIT and the debugger's stop can end the run of generated code by storing a
// reason in common.exception_index and calling leave_execution_loop.
target_ulong inb(uint32_t port) { return port_read_byte(executing_cpu, port) & 0xff; }
target_ulong inw(uint32_t port) { return port_read_word(executing_cpu, port) & 0xffff; }
target_ulong inl(uint32_t port) { return port_read_long(executing_cpu, port); }
void outb(uint32_t port, uint32_t value) { port_write_byte(executing_cpu, port, value & 0xff); }
void outw(uint32_t port, uint32_t value) { port_write_word(executing_cpu, port, value & 0xffff); }
void outl(uint32_t port, uint32_t value) { port_write_long(executing_cpu, port, value); }

void lmsw(target_ulong value)
{
    GuestCpuState *cpu = executing_cpu;
    // The mask spares PE, so the OR can set it but not clear it: low bits 0xb with value 4 give 1
    // | 4 = 5.
    uint32_t cr0 = ((uint32_t)cpu->cr[0] & ~0xeu) | ((uint32_t)value & 0xf);
    svm_intercept_check(0x10, 0);
    update_cr0(cpu, cr0);
}

[[noreturn]] static void halt_cpu(GuestCpuState *cpu)
{
    // HLT often follows STI, whose shadow covers just this instruction; left set, it would still
    // hold interrupts off while the CPU sleeps.
    cpu->hidden_flags &= ~HF_INHIBIT_IRQ;
    cpu->common.halted = 1;
    cpu->common.exception_index = EXEC_EXIT_HLT;
    leave_execution_loop();
}

void hlt(int32_t next_eip_addend)
{
    GuestCpuState *cpu = executing_cpu;
    svm_intercept_check(0x78, 0);
    // Stepped after the intercept, so that an exit sees the HLT's own EIP, and before halting, so
    // that a wake-up resumes behind it.
    cpu->eip += (target_ulong)(target_long)next_eip_addend;
    halt_cpu(cpu);
}

void mwait(int32_t next_eip_addend)
{
    GuestCpuState *cpu = executing_cpu;
    if ((uint32_t)cpu->gpr[R_ECX] != 0)
        raise_exception_plain(EXCP_GP);
    svm_intercept_check(0x8b, 0);
    cpu->eip += (target_ulong)(target_long)next_eip_addend;
    // Another CPU could be the one to wake this one: do not wait then.
    if (cpu->common.cpu_index != 0 || cpu->common.next_cpu)
        return;
    halt_cpu(cpu);
}

void monitor(target_ulong)
{
    if ((uint32_t)executing_cpu->gpr[R_ECX] != 0)
        raise_exception_plain(EXCP_GP);
    svm_intercept_check(0x8a, 0);
}

static int cpl_of(const GuestCpuState *cpu) { return (int)(cpu->hidden_flags & HF_CPL_MASK); }

void rdtsc(void)
{
    GuestCpuState *cpu = executing_cpu;
    // CR4 bit 2 is TSD.
    if ((cpu->cr[4] & 0x4) && cpl_of(cpu) != 0)
        raise_exception_plain(EXCP_GP);
    svm_intercept_check(0x6e, 0);
    uint64_t t = pc_read_tsc(cpu) + cpu->tsc_offset;
    // The casts clear the upper halves of RAX and RDX in 64-bit builds.
    cpu->gpr[R_EAX] = (uint32_t)t;
    cpu->gpr[R_EDX] = (uint32_t)(t >> 32);
}

void rdpmc(void)
{
    GuestCpuState *cpu = executing_cpu;
    if (!(cpu->cr[4] & 0x100) && cpl_of(cpu) != 0)
        raise_exception_with_code(EXCP_GP, 0);
    svm_intercept_check(0x6f, 0);
    raise_exception_with_code(EXCP_UD, 0);
}

void cli(void) { executing_cpu->eflags &= ~(target_ulong)IF_MASK; }
void sti(void) { executing_cpu->eflags |= IF_MASK; }
void set_inhibit_irq(void) { executing_cpu->hidden_flags |= HF_INHIBIT_IRQ; }
void reset_inhibit_irq(void) { executing_cpu->hidden_flags &= ~HF_INHIBIT_IRQ; }
void reset_rf(void) { executing_cpu->eflags &= ~(target_ulong)RF_MASK; }

void fetch_probe(uint32_t linear, int32_t mode) { code_fetch_u8(linear, mode); }

void debug(void)
{
    executing_cpu->common.exception_index = EXEC_EXIT_DEBUG;
    leave_execution_loop();
}
