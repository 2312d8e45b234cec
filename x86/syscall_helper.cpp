// SYSENTER/SYSEXIT, SYSCALL/SYSRET (vexa-pc64) with their flat segments from
// the MSRs, and the single-step trap at the end of a block run with TF.
#include "engine/exec.h"
#include "x86/cc_helper.h"
#include "x86/excp_helper.h"
#include "x86/kernel_access.h"
#include "x86/system_regs.h"

// Moves control between user and kernel code without reading a descriptor table: selectors are
// fixed offsets from sysenter_cs or star, and load_flat fills the segment caches with base 0 and a
// 4 GB limit. Entries take their target EIP from MSR fields, returns take it from ECX or EDX and
// finish in syscall_hand_off. The checks that can refuse one of these instructions stand before
// its first state change. single_step is separate and ends in #DB.
static void load_flat(GuestCpuState *cpu, int n, uint32_t selector, uint32_t attributes)
{
    load_segment_cache(cpu, n, selector, 0, 0xffffffff, attributes);
}

// After a return to user code the accelerator may take the CPU over.
static void syscall_hand_off(GuestCpuState *cpu)
{
    if (!cpu->hovex_enabled || !(cpu->cr[0] & CR0_PE) || (cpu->hidden_flags & HF_INHIBIT_IRQ))
        return;
    if (!(cpu->eflags & IF_MASK) || (cpu->eflags & VM_MASK))
        return;
    // Mode 2 hands over at either privilege level; other modes need CPL 3 with IOPL below 3.
    // EFLAGS 0x202 gives IOPL 0 and qualifies, 0x3202 gives 3 and stays here.
    if (cpu->hovex_enabled == 2 || (current_cpl(cpu) == 3 && ((cpu->eflags & IOPL_MASK) >> 12) != 3)) {
        cpu->common.exception_index = EXCP_NONE;
        leave_execution_loop();
    }
}

void sysenter(void)
{
    GuestCpuState *cpu = executing_cpu;
    uint32_t cs = cpu->sysenter_cs;
    if (cs == 0)
        raise_exception_with_code(EXCP_GP, 0);
    // Neither the old EIP nor the old flags are saved anywhere, so user code must have kept what
    // it needs for the return.
    cpu->eflags &= ~(target_ulong)(VM_MASK | IF_MASK | RF_MASK);
    set_cpl(cpu, 0);
#if VEXA_TARGET_BITS == 64
    // Bit 21 (L) makes it a 64-bit code segment in long mode.
    uint32_t code_attr = (cpu->hidden_flags & HF_LMA) ? 0xe09b00 : 0xc09b00;
#else
    uint32_t code_attr = 0xc09b00;
#endif
    load_flat(cpu, R_CS, cs & 0xfffc, code_attr);
    load_flat(cpu, R_SS, (cs + 8) & 0xfffc, 0xc09300);
    cpu->gpr[R_ESP] = cpu->sysenter_esp;
    cpu->eip = cpu->sysenter_eip;
}

void sysexit(int dflag)
{
    GuestCpuState *cpu = executing_cpu;
    uint32_t cs = cpu->sysenter_cs;
    if (current_cpl(cpu) != 0 || cs == 0)
        raise_exception_with_code(EXCP_GP, 0);
    set_cpl(cpu, 3);
#if VEXA_TARGET_BITS == 64
    // With sysenter_cs 0x10, SYSENTER loads CS 0x10 and SS 0x18; the 64-bit return loads 0x33 and
    // 0x3b, the 32-bit one below 0x23 and 0x2b.
    if (dflag == 2) {
        load_flat(cpu, R_CS, ((cs + 32) & 0xfffc) | 3, 0xe0fb00);
        load_flat(cpu, R_SS, ((cs + 40) & 0xfffc) | 3, 0xc0f300);
    } else
#endif
    {
        (void)dflag;
        load_flat(cpu, R_CS, ((cs + 16) & 0xfffc) | 3, 0xc0fb00);
        load_flat(cpu, R_SS, ((cs + 24) & 0xfffc) | 3, 0xc0f300);
    }
    cpu->gpr[R_ESP] = cpu->gpr[R_ECX];
    cpu->eip = cpu->gpr[R_EDX];
    syscall_hand_off(cpu);
}

#if VEXA_TARGET_BITS == 64
void syscall(int next_eip_addend)
{
    GuestCpuState *cpu = executing_cpu;
    if (!(cpu->efer & 1))
        raise_exception_with_code(EXCP_UD, 0);
    uint32_t sel = (uint32_t)(cpu->star >> 32) & 0xffff;
    if (cpu->hidden_flags & HF_LMA) {
        cpu->gpr[R_ECX] = cpu->eip + next_eip_addend;
        // The arithmetic flags are lazy, so the full image must be built before cc_src and cc_op
        // are overwritten below.
        uint32_t flags = (uint32_t)cpu_full_eflags(cpu);
        cpu->gpr[11] = flags;
        // Read while the caller's CS is still loaded, since it picks the entry point: lstar for
        // 64-bit callers, cstar for compatibility mode.
        bool from64 = cpu->hidden_flags & HF_CS64;
        set_cpl(cpu, 0);
        load_flat(cpu, R_CS, sel & 0xfffc, 0xa09b00);
        load_flat(cpu, R_SS, (sel + 8) & 0xfffc, 0xc09300);
        // FMASK clears bits of the whole flags image, arithmetic flags and DF
        // included; they are left in cc_src so cc_op says EFLAGS.
        uint32_t kept = flags & ~(uint32_t)cpu->fmask;
        cpu->eflags = (kept & ~(CC_ARITH_MASK | DF_MASK)) | 0x2;
        cpu->cc_src = kept & CC_ARITH_MASK;
        cpu->direction = (kept & DF_MASK) ? -1 : 1;
        cpu->cc_op = CC_OP_EFLAGS;
        cpu->eip = from64 ? cpu->lstar : cpu->cstar;
    } else {
        // Outside long mode no flags are saved, which is why SYSRET there merely turns IF back on.
        cpu->gpr[R_ECX] = (uint32_t)(cpu->eip + next_eip_addend);
        set_cpl(cpu, 0);
        load_flat(cpu, R_CS, sel & 0xfffc, 0xc09b00);
        load_flat(cpu, R_SS, (sel + 8) & 0xfffc, 0xc09300);
        cpu->eflags &= ~(target_ulong)(IF_MASK | RF_MASK | VM_MASK);
        cpu->eip = (uint32_t)cpu->star;
    }
}

void sysret(int dflag)
{
    GuestCpuState *cpu = executing_cpu;
    if (!(cpu->efer & 1))
        raise_exception_with_code(EXCP_UD, 0);
    if (!(cpu->cr[0] & CR0_PE) || current_cpl(cpu) != 0)
        raise_exception_with_code(EXCP_GP, 0);
    // The base is STAR bits 48-63. For 0x23 a 64-bit return gets CS 0x33, a 32-bit one CS 0x23,
    // and both SS 0x2b.
    uint32_t sel = (uint32_t)(cpu->star >> 48) & 0xffff;
    if (cpu->hidden_flags & HF_LMA) {
        if (dflag == 2) {
            load_flat(cpu, R_CS, ((sel + 16) | 3) & 0xffff, 0xa0fb00);
            cpu->eip = cpu->gpr[R_ECX];
        } else {
            load_flat(cpu, R_CS, sel | 3, 0xc0fb00);
            cpu->eip = (uint32_t)cpu->gpr[R_ECX];
        }
        load_flat(cpu, R_SS, (sel + 8) & 0xffff, 0xc0f300);
        cpu_write_eflags(cpu, (uint32_t)cpu->gpr[11], 0x277300);
        cpu->cc_op = CC_OP_EFLAGS;
        set_cpl(cpu, 3);
    } else {
        load_flat(cpu, R_CS, sel | 3, 0xc0fb00);
        cpu->eip = (uint32_t)cpu->gpr[R_ECX];
        load_flat(cpu, R_SS, (sel + 8) & 0xffff, 0xc0f300);
        cpu->eflags |= IF_MASK;
        set_cpl(cpu, 3);
    }
    syscall_hand_off(cpu);
}
#endif

void single_step(void)
{
    GuestCpuState *cpu = executing_cpu;
    // Brings DR6 bits 0-3 up to date first, so the handler sees a breakpoint hit on the same
    // instruction beside BS.
    check_dr_hits(cpu, 1);
    cpu->dr[6] |= 0x4000;   // BS
    raise_exception_plain(EXCP_DB);
}
