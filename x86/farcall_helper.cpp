// Far CALL in real and virtual-8086 mode, far JMP and CALL in protected mode:
// direct code segments, call gates with the inner-stack switch and parameter
// copy, and task gates / TSSs handed to the task switch.
#include "engine/exec.h"
#include "x86/excp_helper.h"
#include "x86/kernel_access.h"
#include "x86/seg_helper.h"

// Carries out far calls and far jumps by validating the target descriptor, pushing a return
// address for calls, and then committing CS, EIP and the stack pointer. fetch_far_target and
// check_direct_code_target hold the checks shared by the protected-mode jump and call; system
// descriptors branch by type to a task switch or a gate. Checks raise guest exceptions that do not
// return, so register changes are kept to the end of a path. Protected calls to code finish by
// testing whether the CPU can now leave the loop for the accelerator.
bool hovex_ready(GuestCpuState *cpu)
{
    if (!cpu->hovex_enabled || !(cpu->cr[0] & CR0_PE) || (cpu->hidden_flags & HF_INHIBIT_IRQ))
        return false;
    if (!(cpu->eflags & IF_MASK) || (cpu->eflags & VM_MASK))
        return false;
    // A setting of 2 qualifies at any privilege level. Any other non-zero setting needs CPL 3 with
    // an IOPL below 3.
    return cpu->hovex_enabled == 2 ||
           (current_cpl(cpu) == 3 && ((cpu->eflags & IOPL_MASK) >> 12) != 3);
}

// Must be the last step of a call, because leave_execution_loop doesn't come back: CS, CPL, ESP
// and EIP have to be final by then. Clearing exception_index first means no event is pending on
// the way out.
static void leave_for_accelerator(GuestCpuState *cpu)
{
    if (hovex_ready(cpu)) {
        cpu->common.exception_index = EXCP_NONE;
        leave_execution_loop();
    }
}

// Here next_eip is the return address itself, unlike the addend that lcall_protected adds to EIP.
// The pushes work on a local stack pointer, and ESP, EIP and CS change only once they have
// succeeded.
void lcall_real(int new_cs, target_ulong new_eip, int shift, int next_eip)
{
    GuestCpuState *cpu = executing_cpu;
    uint32_t sp = (uint32_t)cpu->gpr[R_ESP];
    uint32_t mask = stack_mask_of(cpu->seg[R_SS].attributes);
    target_ulong base = cpu->seg[R_SS].base;
    if (shift) {
        stack_push32(cpu, base, sp, mask, cpu->seg[R_CS].selector);
        stack_push32(cpu, base, sp, mask, (uint32_t)next_eip);
    } else {
        stack_push16(cpu, base, sp, mask, cpu->seg[R_CS].selector);
        stack_push16(cpu, base, sp, mask, (uint32_t)next_eip);
    }
    stack_set_sp(cpu, sp, mask);
    cpu->eip = (uint32_t)new_eip;
    cpu->seg[R_CS].selector = (uint32_t)new_cs & 0xffff;
    // No descriptor is involved: selector 0x1234 gives base 0x12340.
    cpu->seg[R_CS].base = (target_ulong)(((uint32_t)new_cs & 0xffff) << 4);
}

// The descriptor a far JMP or CALL names: #GP(0) for a null selector,
// #GP(selector) when it lies outside its table.
static uint32_t fetch_far_target(GuestCpuState *cpu, int new_cs, uint32_t *w1, uint32_t *w2)
{
    uint32_t sel = (uint32_t)new_cs & 0xffff;
    if ((sel & 0xfffc) == 0)
        raise_exception_with_code(EXCP_GP, 0);
    if (!fetch_descriptor(cpu, sel, w1, w2))
        raise_exception_with_code(EXCP_GP, sel & 0xfffc);
    return sel;
}

// Type, privilege and presence of a code segment a far JMP or CALL reaches directly.
static void check_direct_code_target(uint32_t w2, uint32_t code, int rpl, int cpl)
{
    int dpl = desc_dpl(w2);
    if (!(w2 & DESC_CODE))
        raise_exception_with_code(EXCP_GP, code);
    // A conforming target needs only a DPL no higher than CPL, and the selector's RPL is ignored.
    // A non-conforming one needs DPL equal to CPL and RPL no higher. From CPL 3, a DPL 0 segment
    // is therefore reachable only if conforming.
    if (w2 & DESC_C) {
        if (cpl < dpl)
            raise_exception_with_code(EXCP_GP, code);
    } else if (rpl > cpl || dpl != cpl) {
        raise_exception_with_code(EXCP_GP, code);
    }
    // Presence is tested after type and privilege, so a segment failing both reports #GP and not
    // #NP.
    if (!(w2 & DESC_P))
        raise_exception_with_code(EXCP_NP, code);
}

void ljmp_protected(int new_cs, target_ulong new_eip, int next_eip_addend)
{
    GuestCpuState *cpu = executing_cpu;
    uint32_t w1, w2;
    uint32_t sel = fetch_far_target(cpu, new_cs, &w1, &w2);
    uint32_t code = sel & 0xfffc;
    int cpl = current_cpl(cpu), rpl = sel & 3;
    int dpl = desc_dpl(w2);

    if (w2 & DESC_S) {
        check_direct_code_target(w2, code, rpl, cpl);
        uint32_t limit = desc_limit(w1, w2);
        // The limit applies outside long mode only; with HF_LMA set or a 64-bit code segment the
        // offset is not compared.
        if (new_eip > limit && !(cpu->hidden_flags & HF_LMA) && !(w2 & DESC_L))
            raise_exception_with_code(EXCP_GP, code);
        // A jump never changes privilege, so the RPL of the loaded selector is forced to the
        // current CPL.
        load_segment_cache(cpu, R_CS, code | (uint32_t)cpl, desc_base(w1, w2), limit, w2);
        cpu->eip = new_eip;
        return;
    }

    int type = desc_type(w2);
    switch (type) {
    // 1 and 9 are available 16-bit and 32-bit TSSs, 5 is a task gate. A busy TSS (3 or 11) falls
    // to the default and raises #GP.
    case 1:
    case 5:
    case 9:
        if (dpl < rpl || dpl < cpl)
            raise_exception_with_code(EXCP_GP, code);
        task_switch(cpu, (int)sel, w1, w2, SWITCH_JMP, (uint32_t)(cpu->eip + next_eip_addend));
        // The lazy flag state described an operation of the outgoing task, so the flags are marked
        // as held in plain EFLAGS form.
        cpu->cc_op = CC_OP_EFLAGS;
        return;
    case 4:
    case 12: {
        if (dpl < rpl || dpl < cpl)
            raise_exception_with_code(EXCP_GP, code);
        if (!(w2 & DESC_P))
            raise_exception_with_code(EXCP_NP, code);
        // The gate supplies both selector and offset, and new_eip is ignored. With w1 = 0x00081234
        // and a 32-bit gate whose w2 has 0x00c0 on top, the target is 0x08:0x00c01234.
        uint32_t gcs = w1 >> 16;
        target_ulong offset = w1 & 0xffff;
        if (type == 12)
            offset |= w2 & 0xffff0000;
        uint32_t t1, t2;
        if (!fetch_descriptor(cpu, gcs, &t1, &t2))
            raise_exception_with_code(EXCP_GP, gcs & 0xfffc);
        int tdpl = desc_dpl(t2);
        if ((t2 & (DESC_S | DESC_CODE)) != (DESC_S | DESC_CODE))
            raise_exception_with_code(EXCP_GP, gcs & 0xfffc);
        // Unlike a call, a jump through a gate can't gain privilege: a non-conforming target must
        // have exactly the current DPL, so no stack switch arises.
        if (((t2 & DESC_C) && tdpl > cpl) || (!(t2 & DESC_C) && tdpl != cpl))
            raise_exception_with_code(EXCP_GP, gcs & 0xfffc);
        if (!(t2 & DESC_P))
            raise_exception_with_code(EXCP_GP, gcs & 0xfffc);
        uint32_t limit = desc_limit(t1, t2);
        if (offset > limit)
            raise_exception_with_code(EXCP_GP, 0);
        load_segment_cache(cpu, R_CS, (gcs & 0xfffc) | (uint32_t)cpl, desc_base(t1, t2), limit, t2);
        cpu->eip = offset;
        return;
    }
    default:
        raise_exception_with_code(EXCP_GP, code);
    }
}

void lcall_protected(int new_cs, target_ulong new_eip, int shift, int next_eip_addend)
{
    GuestCpuState *cpu = executing_cpu;
    // Computed before anything else because a task switch or a CS load changes what cpu->eip
    // means.
    target_ulong next_eip = cpu->eip + (target_long)next_eip_addend;
    uint32_t w1, w2;
    uint32_t sel = fetch_far_target(cpu, new_cs, &w1, &w2);
    uint32_t code = sel & 0xfffc;
    int cpl = current_cpl(cpu), rpl = sel & 3;
    int dpl = desc_dpl(w2);

    if (w2 & DESC_S) {
        check_direct_code_target(w2, code, rpl, cpl);
        uint32_t limit = desc_limit(w1, w2);
#if VEXA_TARGET_BITS == 64
        if (shift == 2) {
            // Both stores go below the current RSP before it moves, so a fault in either leaves it
            // unchanged. From RSP 0x1000, CS lands at 0xff8, the return address at 0xff0, and RSP
            // ends at 0xff0.
            uint64_t rsp = cpu->gpr[R_ESP];
            kernel_store_u64(cpu, rsp - 8, cpu->seg[R_CS].selector);
            kernel_store_u64(cpu, rsp - 16, next_eip);
            cpu->gpr[R_ESP] = rsp - 16;
            load_segment_cache(cpu, R_CS, code | (uint32_t)cpl, desc_base(w1, w2), limit, w2);
            cpu->eip = new_eip;
            leave_for_accelerator(cpu);
            return;
        }
#endif
        uint32_t sp = (uint32_t)cpu->gpr[R_ESP];
        uint32_t mask = stack_mask_of(cpu->seg[R_SS].attributes);
        target_ulong base = cpu->seg[R_SS].base;
        if (shift) {
            stack_push32(cpu, base, sp, mask, cpu->seg[R_CS].selector);
            stack_push32(cpu, base, sp, mask, (uint32_t)next_eip);
        } else {
            stack_push16(cpu, base, sp, mask, cpu->seg[R_CS].selector);
            stack_push16(cpu, base, sp, mask, (uint32_t)next_eip);
        }
        // The return address is already in stack memory here, but ESP, CS and EIP still hold their
        // old values, so a #GP restarts cleanly from the call.
        if (new_eip > limit)
            raise_exception_with_code(EXCP_GP, code);
        stack_set_sp(cpu, sp, mask);
        load_segment_cache(cpu, R_CS, code | (uint32_t)cpl, desc_base(w1, w2), limit, w2);
        cpu->eip = new_eip;
        leave_for_accelerator(cpu);
        return;
    }

    int type = desc_type(w2);
    switch (type) {
    case 1:
    case 5:
    case 9:
        if (dpl < rpl || dpl < cpl)
            raise_exception_with_code(EXCP_GP, code);
        task_switch(cpu, (int)sel, w1, w2, SWITCH_CALL, (uint32_t)next_eip);
        cpu->cc_op = CC_OP_EFLAGS;
        return;
    case 4:
    case 12:
        break;
    default:
        raise_exception_with_code(EXCP_GP, code);
    }

    // Call gate: every check before the first push.
    if (dpl < rpl || dpl < cpl)
        raise_exception_with_code(EXCP_GP, code);
    if (!(w2 & DESC_P))
        raise_exception_with_code(EXCP_NP, code);
    uint32_t gcs = w1 >> 16;
    if ((gcs & 0xfffc) == 0)
        raise_exception_with_code(EXCP_GP, 0);
    uint32_t t1, t2;
    if (!fetch_descriptor(cpu, gcs, &t1, &t2))
        raise_exception_with_code(EXCP_GP, gcs & 0xfffc);
    int tdpl = desc_dpl(t2);
    // A target DPL below CPL is accepted here, since a call gate is the way to more privileged
    // code.
    if ((t2 & (DESC_S | DESC_CODE)) != (DESC_S | DESC_CODE) || tdpl > cpl)
        raise_exception_with_code(EXCP_GP, gcs & 0xfffc);
    if (!(t2 & DESC_P))
        raise_exception_with_code(EXCP_NP, gcs & 0xfffc);
    bool gate32 = type == 12;
    // The count is in stack slots of the gate's width, 0 to 31: dwords for a 32-bit gate, words
    // for a 16-bit one.
    int param_count = w2 & 0x1f;
    uint32_t offset = gate32 ? (w2 & 0xffff0000) | (w1 & 0xffff) : (w1 & 0xffff);

    uint32_t sp, mask, ss = 0, s1 = 0, s2 = 0;
    target_ulong base;
    int new_cpl;
    bool inner = !(t2 & DESC_C) && tdpl < cpl;
    if (inner) {
        uint32_t esp;
        tss_inner_stack(cpu, tdpl, &ss, &esp);
        if ((ss & 0xfffc) == 0 || (int)(ss & 3) != tdpl)
            raise_exception_with_code(EXCP_TS, ss & 0xfffc);
        if (!fetch_descriptor(cpu, ss, &s1, &s2))
            raise_exception_with_code(EXCP_TS, ss & 0xfffc);
        if (desc_dpl(s2) != tdpl || (s2 & 0x1a00) != 0x1200 || !(s2 & DESC_P))
            raise_exception_with_code(EXCP_TS, ss & 0xfffc);
        // The caller's stack is kept apart from the new one because the copy below reads from the
        // first while pushing to the second.
        uint32_t old_sp = (uint32_t)cpu->gpr[R_ESP];
        uint32_t old_mask = stack_mask_of(cpu->seg[R_SS].attributes);
        target_ulong old_base = cpu->seg[R_SS].base;
        base = desc_base(s1, s2);
        mask = stack_mask_of(s2);
        sp = esp;
        if (gate32) {
            stack_push32(cpu, base, sp, mask, cpu->seg[R_SS].selector);
            stack_push32(cpu, base, sp, mask, old_sp);
            // Copying runs from the last parameter down so that the pushes rebuild the same order.
            // With two dwords at old ESP 0x1000, 0x1004 is pushed first and 0x1000 last, ending at
            // the lower address.
            for (int i = param_count - 1; i >= 0; i--)
                stack_push32(cpu, base, sp, mask,
                             kernel_load_u32(cpu, old_base + ((old_sp + (uint32_t)i * 4) & old_mask)));
        } else {
            stack_push16(cpu, base, sp, mask, cpu->seg[R_SS].selector);
            stack_push16(cpu, base, sp, mask, old_sp);
            for (int i = param_count - 1; i >= 0; i--)
                stack_push16(cpu, base, sp, mask,
                             kernel_load_u16(cpu, old_base + ((old_sp + (uint32_t)i * 2) & old_mask)));
        }
        new_cpl = tdpl;
    } else {
        sp = (uint32_t)cpu->gpr[R_ESP];
        mask = stack_mask_of(cpu->seg[R_SS].attributes);
        base = cpu->seg[R_SS].base;
        new_cpl = cpl;
    }
    if (gate32) {
        stack_push32(cpu, base, sp, mask, cpu->seg[R_CS].selector);
        stack_push32(cpu, base, sp, mask, (uint32_t)next_eip);
    } else {
        stack_push16(cpu, base, sp, mask, cpu->seg[R_CS].selector);
        stack_push16(cpu, base, sp, mask, (uint32_t)next_eip);
    }
    // All memory accesses of the frame are done, so from here the new SS, CS, CPL, ESP and EIP are
    // committed together.
    if (inner)
        load_segment_cache(cpu, R_SS, (ss & ~3u) | (uint32_t)tdpl, desc_base(s1, s2), desc_limit(s1, s2), s2);
    load_segment_cache(cpu, R_CS, (gcs & ~3u) | (uint32_t)new_cpl, desc_base(t1, t2), desc_limit(t1, t2), t2);
    set_cpl(cpu, new_cpl);
    stack_set_sp(cpu, sp, mask);
    cpu->eip = offset;
    leave_for_accelerator(cpu);
}
