// Exceptions and interrupts: classification (double and triple fault), the raise
// helpers of generated code, and delivery in real and protected mode.
#include <cinttypes>
#include "engine/exec.h"
#include "engine/physmem.h"
#include "runtime/log.h"
#include "x86/cc_helper.h"
#include "x86/cpu_init.h"
#include "x86/svm_helper.h"
#include "x86/excp_helper.h"
#include "x86/kernel_access.h"
#include "x86/seg_helper.h"
#include "hw/pc/apic.h"
#include "runtime/main_loop.h"

// Turns a detected fault or software interrupt into a pending event, and later into entry to the
// guest's handler. The raise side fills exception_index and the pending_* fields of the CPU;
// deliver_pending_exception hands them to deliver_interrupt, which picks the real, protected or
// long-mode path from CR0.PE and HF_LMA. A fault met during delivery jumps out and is classified
// by check_exception against previous_exception, so that field must keep its value until delivery
// has finished.
int interrupt_log_count;

// Vectors 0 and 10-13. Page faults are left out because check_exception treats them by a rule of
// their own.
static bool is_contributory(int vector)
{
    return vector == EXCP_DE || (vector >= EXCP_TS && vector <= EXCP_GP);
}

int check_exception(GuestCpuState *cpu, int vector, int32_t *error_code)
{
    int old = cpu->previous_exception;
    if (log_enabled(LOG_INT))
        fprintf(log_file, "check_exception old: 0x%x new 0x%x\n", (unsigned)old, (unsigned)vector);

    // A fault while the double fault itself is being delivered is a triple fault, whatever the new
    // vector is.
    if (old == EXCP_DF) {
        if (cpu->hidden_flags & HF_SVMI)
            vmexit(0x7f, 0);   // shutdown
        if (log_enabled(LOG_CPU_RESET))
            fprintf(log_file, "Triple fault\n");
        request_reset();
        // This return value takes the place of a vector: record_raised_exception stores it in
        // exception_index, so the execution loop sees a halt exit and no event to deliver.
        return EXEC_EXIT_HLT;
    }
    bool first = is_contributory(old);
    bool second = is_contributory(vector);
    // The order of the two faults matters. A #GP (13) while delivering a #PF (14) becomes #DF, but
    // a #PF while delivering a #GP stays a #PF.
    if ((first && second) || (old == EXCP_PF && (second || vector == EXCP_PF))) {
        vector = EXCP_DF;
        *error_code = 0;
    }
    // The #DF test is needed because second was computed from the original vector, which is false
    // for a #PF on top of a #PF. Benign vectors such as #UD leave previous_exception alone, so an
    // earlier contributory fault still counts.
    if (second || vector == EXCP_PF || vector == EXCP_DF)
        cpu->previous_exception = vector;
    return vector;
}

void record_raised_exception(GuestCpuState *cpu, int vector, int32_t error_code)
{
    // The intercept check comes first so that it sees the vector as raised, before check_exception
    // may turn it into #DF. Vector 14 is checked as code 0x4e, with its error code sign-extended
    // to 64 bits.
    svm_intercept_check(0x40 + vector, (uint64_t)(int64_t)error_code);
    vector = check_exception(cpu, vector, &error_code);
    cpu->common.exception_index = vector;
    cpu->pending_error_code = error_code;
    // With the soft flag clear, delivery pushes the current EIP, so the handler returns to the
    // faulting instruction and not past it.
    cpu->pending_soft_int = 0;
    cpu->pending_next_eip = cpu->eip;
}

void raise_exception(int32_t vector) { raise_exception_plain(vector); }

// Software interrupts skip check_exception and leave previous_exception untouched. The soft flag
// makes delivery push the next EIP: an instruction at 0x100 with an addend of 2 returns to 0x102.
void raise_interrupt(int vector, int32_t next_eip_addend)
{
    GuestCpuState *cpu = executing_cpu;
    svm_intercept_check(0x75, 0);
    cpu->common.exception_index = vector;
    cpu->pending_error_code = 0;
    cpu->pending_soft_int = 1;
    cpu->pending_next_eip = cpu->eip + (target_long)next_eip_addend;
    leave_execution_loop();
}

// The overflow flag may exist only in lazy form, so the flags are computed from cc_op before the
// test. With OF clear the helper simply returns and the guest goes on.
void into(int32_t next_eip_addend)
{
    GuestCpuState *cpu = executing_cpu;
    if (cpu_cc_compute_all(cpu, cpu->cc_op) & CC_O)
        raise_interrupt(4, next_eip_addend);
}

void raise_walk_fault(GuestCpuState *cpu)
{
    raise_exception_with_code(cpu->common.exception_index, cpu->pending_error_code);
}

// If delivery faults, the raise long-jumps out of deliver_interrupt and the two resets below do
// not run. That is what lets check_exception still see the outer exception and find a double
// fault.
void deliver_pending_exception(GuestCpuState *cpu)
{
    deliver_interrupt(cpu, cpu->common.exception_index, cpu->pending_soft_int, cpu->pending_error_code,
                      cpu->pending_next_eip, 0);
    cpu->previous_exception = -1;
    cpu->common.exception_index = EXCP_NONE;
}

// ---- real mode --------------------------------------------------------------------
static void deliver_real_mode(GuestCpuState *cpu, int vector, int is_soft, target_ulong next_eip)
{
    // An entry is four bytes, so its last byte must lie within the limit: vector 255 needs 255 * 4
    // + 3 = 0x3ff. The error code is vector * 8 with bit 1 set to mark an IDT reference.
    if ((uint32_t)vector * 4 + 3 > cpu->idt.limit)
        raise_exception_with_code(EXCP_GP, vector * 8 + 2);
    target_ulong ptr = cpu->idt.base + (uint32_t)vector * 4;
    uint32_t offset = kernel_load_u16(cpu, ptr);
    uint32_t selector = kernel_load_u16(cpu, ptr + 2);
    uint32_t ret = (uint32_t)(is_soft ? next_eip : cpu->eip);

    // The pushes move this local copy, wrapping at 64K. ESP is written only after all three have
    // succeeded, so a faulting push leaves the guest's stack pointer as it was.
    uint32_t sp = (uint32_t)cpu->gpr[R_ESP];
    target_ulong base = cpu->seg[R_SS].base;
    stack_push16(cpu, base, sp, 0xffff, (uint32_t)cpu_full_eflags(cpu));
    stack_push16(cpu, base, sp, 0xffff, cpu->seg[R_CS].selector);
    stack_push16(cpu, base, sp, 0xffff, ret);

    stack_set_sp(cpu, sp, 0xffff);
    cpu->eip = offset;
    cpu->seg[R_CS].selector = selector;
    // Real mode reads no descriptor: the base is the selector times 16, so 0xf000 gives 0xf0000.
    // The limit and attributes in the cache stay as they were.
    cpu->seg[R_CS].base = (target_ulong)selector << 4;
    cpu->eflags &= ~(target_ulong)(IF_MASK | TF_MASK | AC_MASK | RF_MASK);
}

// ---- protected mode ------------------------------------------------------------------
static void deliver_protected_mode(GuestCpuState *cpu, int vector, int is_soft, int32_t error_code,
                                   target_ulong next_eip, int is_hw)
{
    // The vector alone doesn't decide this: a hardware interrupt or an INT instruction using
    // vector 13 pushes no error code, while a raised #GP does.
    int has_error = (!is_soft && !is_hw) ? exception_has_error_code(vector) : 0;
    uint32_t ret = (uint32_t)(is_soft ? next_eip : cpu->eip);
    int gate_code = vector * 8 + 2;

    if ((uint32_t)vector * 8 + 7 > cpu->idt.limit)
        raise_exception_with_code(EXCP_GP, gate_code);
    target_ulong ptr = cpu->idt.base + (uint32_t)vector * 8;
    uint32_t e1 = kernel_load_u32(cpu, ptr);
    uint32_t e2 = kernel_load_u32(cpu, ptr + 4);
    // The mask takes in the S bit along with the four type bits, so a code or data descriptor
    // gives 16 or more and fails the gate type test below.
    int type = (e2 >> 8) & 0x1f;
    int cpl = current_cpl(cpu);

    if (type == 5) {   // task gate
        if (!(e2 & DESC_P))
            raise_exception_with_code(EXCP_NP, gate_code);
        task_switch(cpu, vector * 8, e1, e2, SWITCH_CALL, ret);
        // The error code belongs on the new task's stack, so SS and ESP are read again after the
        // switch. Bit 11 of the TSS attributes tells a 32-bit TSS from a 16-bit one and sets the
        // push width.
        if (has_error) {
            int shift = (cpu->tr.attributes >> 11) & 1;
            uint32_t mask = stack_mask_of(cpu->seg[R_SS].attributes);
            uint32_t sp = (uint32_t)cpu->gpr[R_ESP];
            target_ulong base = cpu->seg[R_SS].base;
            if (shift)
                stack_push32(cpu, base, sp, mask, (uint32_t)error_code);
            else
                stack_push16(cpu, base, sp, mask, (uint32_t)error_code);
            stack_set_sp(cpu, sp, mask);
        }
        return;
    }
    if (type != 6 && type != 7 && type != 14 && type != 15)
        raise_exception_with_code(EXCP_GP, gate_code);
    // The gate's DPL limits INT instructions only. Faults and hardware interrupts may pass a DPL 0
    // gate while the guest runs at CPL 3.
    if (is_soft && desc_dpl(e2) < cpl)
        raise_exception_with_code(EXCP_GP, gate_code);
    if (!(e2 & DESC_P))
        raise_exception_with_code(EXCP_NP, gate_code);
    uint32_t selector = e1 >> 16;
    if ((selector & 0xfffc) == 0)
        raise_exception_with_code(EXCP_GP, 0);
    uint32_t d1, d2;
    if (!fetch_descriptor(cpu, selector, &d1, &d2))
        raise_exception_with_code(EXCP_GP, selector & 0xfffc);
    if (!(d2 & DESC_S) || !(d2 & DESC_CODE))
        raise_exception_with_code(EXCP_GP, selector & 0xfffc);
    int dpl = desc_dpl(d2);
    if (dpl > cpl)
        raise_exception_with_code(EXCP_GP, selector & 0xfffc);
    if (!(d2 & DESC_P))
        raise_exception_with_code(EXCP_NP, selector & 0xfffc);

    // A conforming segment runs at the caller's CPL on the caller's stack, even when its DPL is
    // lower. Only a non-conforming, more privileged handler takes a new stack from the TSS.
    bool inner = !(d2 & DESC_C) && dpl < cpl;
    bool from_vm86 = cpu->eflags & VM_MASK;
    uint32_t ss = 0, sp, mask, ss_w1 = 0, ss_w2 = 0;
    target_ulong base;
    int new_cpl;
    if (inner) {
        uint32_t esp;
        tss_inner_stack(cpu, dpl, &ss, &esp);
        if ((ss & 0xfffc) == 0 || (int)(ss & 3) != dpl)
            raise_exception_with_code(EXCP_TS, ss & 0xfffc);
        if (!fetch_descriptor(cpu, ss, &ss_w1, &ss_w2))
            raise_exception_with_code(EXCP_TS, ss & 0xfffc);
        // The mask tests S, code and writable together: 0x1200 means a writable data segment.
        if (desc_dpl(ss_w2) != dpl || (ss_w2 & 0x1a00) != 0x1200 || !(ss_w2 & DESC_P))
            raise_exception_with_code(EXCP_TS, ss & 0xfffc);
        base = desc_base(ss_w1, ss_w2);
        mask = stack_mask_of(ss_w2);
        sp = esp;
        new_cpl = dpl;
    } else {
        if (from_vm86)
            raise_exception_with_code(EXCP_GP, selector & 0xfffc);
        base = cpu->seg[R_SS].base;
        sp = (uint32_t)cpu->gpr[R_ESP];
        mask = stack_mask_of(cpu->seg[R_SS].attributes);
        new_cpl = cpl;
    }

    uint32_t flags = (uint32_t)cpu_full_eflags(cpu);
    // Bit 3 of the type selects the 32-bit frame. The largest one, from virtual-8086 mode with an
    // error code, has ten dwords, 40 bytes.
    if (type & 8) {
        if (inner) {
            if (from_vm86) {
                stack_push32(cpu, base, sp, mask, cpu->seg[R_GS].selector);
                stack_push32(cpu, base, sp, mask, cpu->seg[R_FS].selector);
                stack_push32(cpu, base, sp, mask, cpu->seg[R_DS].selector);
                stack_push32(cpu, base, sp, mask, cpu->seg[R_ES].selector);
            }
            stack_push32(cpu, base, sp, mask, cpu->seg[R_SS].selector);
            stack_push32(cpu, base, sp, mask, (uint32_t)cpu->gpr[R_ESP]);
        }
        stack_push32(cpu, base, sp, mask, flags);
        stack_push32(cpu, base, sp, mask, cpu->seg[R_CS].selector);
        stack_push32(cpu, base, sp, mask, ret);
        if (has_error)
            stack_push32(cpu, base, sp, mask, (uint32_t)error_code);
    } else {
        if (inner) {
            if (from_vm86) {
                stack_push16(cpu, base, sp, mask, cpu->seg[R_GS].selector);
                stack_push16(cpu, base, sp, mask, cpu->seg[R_FS].selector);
                stack_push16(cpu, base, sp, mask, cpu->seg[R_DS].selector);
                stack_push16(cpu, base, sp, mask, cpu->seg[R_ES].selector);
            }
            stack_push16(cpu, base, sp, mask, cpu->seg[R_SS].selector);
            stack_push16(cpu, base, sp, mask, (uint32_t)cpu->gpr[R_ESP]);
        }
        stack_push16(cpu, base, sp, mask, flags);
        stack_push16(cpu, base, sp, mask, cpu->seg[R_CS].selector);
        stack_push16(cpu, base, sp, mask, ret);
        if (has_error)
            stack_push16(cpu, base, sp, mask, (uint32_t)error_code);
    }

    if (inner) {
        // These registers held virtual-8086 paragraph values, which are not valid protected-mode
        // selectors. They are on the new stack by now, so they can be nulled.
        if (from_vm86) {
            load_segment_cache(cpu, R_ES, 0, 0, 0, 0);
            load_segment_cache(cpu, R_DS, 0, 0, 0, 0);
            load_segment_cache(cpu, R_FS, 0, 0, 0, 0);
            load_segment_cache(cpu, R_GS, 0, 0, 0, 0);
        }
        load_segment_cache(cpu, R_SS, (ss & ~3u) | (uint32_t)dpl, desc_base(ss_w1, ss_w2),
                           desc_limit(ss_w1, ss_w2), ss_w2);
    }
    // The RPL field is replaced by the new CPL: selector 0x08 of a conforming segment entered at
    // CPL 3 is loaded as 0x0b.
    load_segment_cache(cpu, R_CS, (selector & ~3u) | (uint32_t)new_cpl, desc_base(d1, d2), desc_limit(d1, d2), d2);
    set_cpl(cpu, new_cpl);
    // A 16-bit gate has a 16-bit offset: its upper word is not part of it.
    cpu->eip = (type & 8) ? (e2 & 0xffff0000) | (e1 & 0xffff) : (e1 & 0xffff);
    stack_set_sp(cpu, sp, mask);
    // Even types (6, 14) are interrupt gates and mask interrupts; odd types (7, 15) are trap gates
    // and leave IF alone. The pushed flags were taken earlier, so the handler's return restores
    // the old state.
    if (!(type & 1))
        cpu->eflags &= ~(target_ulong)IF_MASK;
    cpu->eflags &= ~(target_ulong)(TF_MASK | NT_MASK | RF_MASK | VM_MASK);
}

// ---- the delivery entry ---------------------------------------------------------------
static void log_delivery(GuestCpuState *cpu, int vector, int is_soft, int32_t error_code)
{
    target_ulong pc = (target_ulong)(target_long)(int32_t)(uint32_t)cpu->seg[R_CS].base + cpu->eip;
    fprintf(log_file, "%6d: v=%02x e=%04x i=%d cpl=%d IP=%04x:" TARGET_ADDR_FMT " pc=" TARGET_ADDR_FMT
            " SP=%04x:" TARGET_ADDR_FMT,
            interrupt_log_count, vector, (unsigned)error_code, is_soft, current_cpl(cpu), cpu->seg[R_CS].selector,
            cpu->eip, pc, cpu->seg[R_SS].selector, cpu->gpr[R_ESP]);
    if (vector == EXCP_PF)
        fprintf(log_file, " CR2=" TARGET_ADDR_FMT, cpu->cr[2]);
    else
        fprintf(log_file, " EAX=" TARGET_ADDR_FMT, cpu->gpr[R_EAX]);
    fputc('\n', log_file);
    dump_cpu_state(cpu, log_file, fprintf, 2);
    interrupt_log_count++;
}

void deliver_interrupt(GuestCpuState *cpu, int vector, int is_soft, int32_t error_code, target_ulong next_eip,
                       int is_hw)
{
    bool pe = cpu->cr[0] & CR0_PE;
    if (pe && log_enabled(LOG_INT))
        log_delivery(cpu, vector, is_soft, error_code);

    bool svm = cpu->hidden_flags & HF_SVMI;
    if (svm) {
        uint32_t event = phys_load_u32(cpu->vmcb_addr + 0xa8);
        if (!(event & 0x80000000u)) {
            // A soft vector 0x80 is recorded as 0x80000480, a page fault as 0x80000b0e. An event
            // already marked by bit 31 is kept, not overwritten.
            event = (uint32_t)vector | (is_soft ? 0x400u : 0x300u) | 0x80000000u;
            if (pe && exception_has_error_code(vector)) {
                phys_store_u32(cpu->vmcb_addr + 0xac, (uint32_t)error_code);
                event |= 0x800;
            }
            phys_store_u32(cpu->vmcb_addr + 0xa8, event);
        }
    }

    if (!pe)
        deliver_real_mode(cpu, vector, is_soft, next_eip);
#if VEXA_TARGET_BITS == 64
    else if (cpu->hidden_flags & HF_LMA)
        deliver_interrupt_long_mode(cpu, vector, is_soft, error_code, next_eip, is_hw);
#endif
    else
        deliver_protected_mode(cpu, vector, is_soft, error_code, next_eip, is_hw);

    if (svm) {
        // Bit 31 is cleared only when delivery has returned. A fault raised on the way jumps past
        // this, leaving the event marked. The word is read again from memory and its other bits
        // are kept.
        uint32_t event = phys_load_u32(cpu->vmcb_addr + 0xa8);
        phys_store_u32(cpu->vmcb_addr + 0xa8, event & ~0x80000000u);
    }
}
