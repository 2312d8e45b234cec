// Hardware task switch through 16- and 32-bit TSSs, and the inner-privilege
// stack lookup in the current TSS.
#include "x86/cc_helper.h"
#include "x86/excp_helper.h"
#include "x86/kernel_access.h"
#include "x86/seg_helper.h"
#include "x86/system_regs.h"

// task_switch stores the running task in the TSS that tr names and loads another from its own TSS,
// while tss_inner_stack reads from the current TSS the SS:ESP for a given privilege level. A
// switch goes in phases: check the descriptor, read the whole new context, probe the old TSS,
// write it, then replace tr, CR3, flags and registers, and at last validate the LDT and segments.
// A fault in the early phases therefore finds the old task intact, while one after tr is replaced
// is raised in the new task.
void tss_inner_stack(GuestCpuState *cpu, int dpl, uint32_t *ss, uint32_t *esp)
{
    // TR without a present available TSS (never loaded, or loaded null) is the
    // guest's doing: it gets #TS for the TSS it named.
    int type = desc_type(cpu->tr.attributes);
    // Types 1 and 9, the available 16- and 32-bit TSS, pass. A running task's TSS is busy in the
    // GDT, but task_switch keeps tr.attributes with that bit clear so that this test holds.
    if (!(cpu->tr.attributes & DESC_P) || (type & 7) != 1)
        raise_exception_with_code(EXCP_TS, cpu->tr.selector & 0xfffc);
    int shift = type >> 3;
    // For dpl 1 a 32-bit TSS gives (4 + 2) << 1 = 12 and needs a limit of at least 19; a 16-bit
    // one gives 6 and needs 9.
    uint32_t index = ((uint32_t)dpl * 4 + 2) << shift;
    if (index + (4u << shift) - 1 > cpu->tr.limit)
        raise_exception_with_code(EXCP_TS, cpu->tr.selector & 0xfffc);
    if (shift) {
        *esp = kernel_load_u32(cpu, cpu->tr.base + index);
        *ss = kernel_load_u16(cpu, cpu->tr.base + index + 4);
    } else {
        *esp = kernel_load_u16(cpu, cpu->tr.base + index);
        *ss = kernel_load_u16(cpu, cpu->tr.base + index + 2);
    }
}

static void set_tss_busy(GuestCpuState *cpu, uint32_t selector, bool busy)
{
    // The descriptor's high word; in a TSS descriptor the DESC_W bit means busy, turning type 9
    // into 11.
    target_ulong ptr = cpu->gdt.base + (selector & ~7u) + 4;
    uint32_t w2 = kernel_load_u32(cpu, ptr);
    kernel_store_u32(cpu, ptr, busy ? (w2 | DESC_W) : (w2 & ~DESC_W));
}

// w1 and w2 are the low and high words of the descriptor that selector names, a TSS or a task
// gate. source decides the busy bits, NT and the back link; next_eip is where the old task will
// resume.
void task_switch(GuestCpuState *cpu, int selector, uint32_t w1, uint32_t w2, int source, uint32_t next_eip)
{
    uint32_t sel = (uint32_t)selector & 0xffff;

    if (desc_type(w2) == 5) {   // task gate: its TSS from the GDT
        if (!(w2 & DESC_P))
            raise_exception_with_code(EXCP_NP, sel & 0xfffc);
        sel = w1 >> 16;
        if (sel & 4)
            raise_exception_with_code(EXCP_TS, sel & 0xfffc);
        if ((sel & ~7u) + 7 > cpu->gdt.limit)
            raise_exception_with_code(EXCP_GP, sel & 0xfffc);
        w1 = kernel_load_u32(cpu, cpu->gdt.base + (sel & ~7u));
        w2 = kernel_load_u32(cpu, cpu->gdt.base + (sel & ~7u) + 4);
        // A busy TSS has type 3 or 11 and fails here, so a gate cannot re-enter a task that is
        // running or waiting in a nested chain.
        if ((w2 & DESC_S) || (desc_type(w2) & 7) != 1)
            raise_exception_with_code(EXCP_GP, sel & 0xfffc);
    }
    if (!(w2 & DESC_P))
        raise_exception_with_code(EXCP_NP, sel & 0xfffc);
    int type = desc_type(w2);
    bool tss32 = type & 8;
    uint32_t limit = desc_limit(w1, w2);
    target_ulong base = desc_base(w1, w2);
    // The limit is the last valid offset, so these demand 104 and 44 bytes.
    if (limit < (tss32 ? 103u : 43u) || (sel & 4))
        raise_exception_with_code(EXCP_TS, sel & 0xfffc);

    // The new context; nothing changes before it is all read.
    uint32_t new_cr3 = 0, new_eip, new_flags, new_ldt;
    uint32_t regs[8], segs[6];
    if (tss32) {
        new_cr3 = kernel_load_u32(cpu, base + 0x1c);
        new_eip = kernel_load_u32(cpu, base + 0x20);
        new_flags = kernel_load_u32(cpu, base + 0x24);
        for (int i = 0; i < 8; i++)
            regs[i] = kernel_load_u32(cpu, base + 0x28 + i * 4);
        for (int i = 0; i < 6; i++)
            segs[i] = kernel_load_u16(cpu, base + 0x48 + i * 4);
        new_ldt = kernel_load_u16(cpu, base + 0x60);
        (void)kernel_load_u32(cpu, base + 0x64);   // debug-trap word and I/O map base
    } else {
        new_eip = kernel_load_u16(cpu, base + 0x0e);
        new_flags = kernel_load_u16(cpu, base + 0x10);
        // The TSS has just the low halves; the upper ones are filled with ones, so 0x1234 becomes
        // 0xffff1234.
        for (int i = 0; i < 8; i++)
            regs[i] = 0xffff0000u | kernel_load_u16(cpu, base + 0x12 + i * 2);
        for (int i = 0; i < 4; i++)
            segs[i] = kernel_load_u16(cpu, base + 0x22 + i * 2);
        segs[R_FS] = segs[R_GS] = 0;
        new_ldt = kernel_load_u16(cpu, base + 0x2a);
    }

    // Both ends of the old TSS must be writable before anything is written.
    bool old32 = cpu->tr.attributes & (1u << 11);
    uint32_t old_min = old32 ? 103 : 43;
    // At most 104 bytes touch no more than two pages, so writing the end bytes back unchanged is
    // enough to bring out a write fault early.
    uint32_t first = kernel_load_u8(cpu, cpu->tr.base);
    uint32_t last = kernel_load_u8(cpu, cpu->tr.base + old_min);
    kernel_store_u8(cpu, cpu->tr.base, first);
    kernel_store_u8(cpu, cpu->tr.base + old_min, last);

    // JMP and IRET give the old task up; after a CALL it stays busy because the new task will
    // return to it.
    if (source == SWITCH_JMP || source == SWITCH_IRET)
        set_tss_busy(cpu, cpu->tr.selector, false);

    uint32_t old_flags = (uint32_t)cpu_full_eflags(cpu);
    // The task ending by IRET is no longer nested, so its saved image must not carry NT.
    if (source == SWITCH_IRET)
        old_flags &= ~NT_MASK;

    target_ulong ob = cpu->tr.base;
    if (old32) {
        kernel_store_u32(cpu, ob + 0x20, next_eip);
        kernel_store_u32(cpu, ob + 0x24, old_flags);
        for (int i = 0; i < 8; i++)
            kernel_store_u32(cpu, ob + 0x28 + i * 4, (uint32_t)cpu->gpr[i]);
        for (int i = 0; i < 6; i++)
            kernel_store_u16(cpu, ob + 0x48 + i * 4, cpu->seg[i].selector);
    } else {
        kernel_store_u16(cpu, ob + 0x0e, next_eip);
        kernel_store_u16(cpu, ob + 0x10, old_flags);
        for (int i = 0; i < 8; i++)
            kernel_store_u16(cpu, ob + 0x12 + i * 2, (uint32_t)cpu->gpr[i]);
        for (int i = 0; i < 4; i++)
            kernel_store_u16(cpu, ob + 0x22 + i * 2, cpu->seg[i].selector);
    }

    // The back link at offset 0 and NT let a later IRET find the caller. It must be written while
    // tr still names the old task.
    if (source == SWITCH_CALL) {
        kernel_store_u16(cpu, base, cpu->tr.selector);
        new_flags |= NT_MASK;
    }
    if (source == SWITCH_JMP || source == SWITCH_CALL)
        set_tss_busy(cpu, sel, true);

    // From here on the state is the new task's.
    cpu->cr[0] |= 0x8;   // TS
    cpu->hidden_flags |= HF_TS;
    cpu->tr = {sel, base, limit, w2 & ~DESC_W};
    // The accesses above used the old address space; the descriptor reads below go through the new
    // one.
    if (tss32 && (cpu->cr[0] & 0x80000000u))
        update_cr3(cpu, new_cr3);

    cpu->eip = new_eip;
    // A 16-bit TSS holds no upper flags: VM, RF, AC and ID come out clear.
    cpu_write_eflags(cpu, new_flags, 0x277300);
    cpu->cc_op = CC_OP_EFLAGS;   // the flags now live in cc_src
    for (int i = 0; i < 8; i++)
        cpu->gpr[i] = regs[i];

    if (new_flags & VM_MASK) {
        // Virtual-8086 segments need no descriptors: selector 0x1234 gets base 0x12340.
        for (int i = 0; i < 6; i++)
            load_segment_cache(cpu, i, segs[i], (target_ulong)segs[i] << 4, 0xffff, 0);
        set_cpl(cpu, 3);
    } else {
        set_cpl(cpu, segs[R_CS] & 3);
        // Just the selectors go in for now, with empty caches, so a fault below finds the new
        // task's selectors but no stale descriptor of the old one.
        for (int i = 0; i < 6; i++)
            load_segment_cache(cpu, i, segs[i], 0, 0, 0);
    }

    // Emptied before the checks so that a bad selector leaves no LDT in use; a null one is legal
    // and stays empty.
    cpu->ldt = {new_ldt & ~4u, 0, 0, 0};
    if (new_ldt & 4)
        raise_exception_with_code(EXCP_TS, new_ldt & 0xfffc);
    if ((new_ldt & 0xfffc) != 0) {
        if ((new_ldt & ~7u) + 7 > cpu->gdt.limit)
            raise_exception_with_code(EXCP_TS, new_ldt & 0xfffc);
        uint32_t l1 = kernel_load_u32(cpu, cpu->gdt.base + (new_ldt & ~7u));
        uint32_t l2 = kernel_load_u32(cpu, cpu->gdt.base + (new_ldt & ~7u) + 4);
        if ((l2 & DESC_S) || desc_type(l2) != 2 || !(l2 & DESC_P))
            raise_exception_with_code(EXCP_TS, new_ldt & 0xfffc);
        cpu->ldt.base = desc_base(l1, l2);
        cpu->ldt.limit = desc_limit(l1, l2);
        cpu->ldt.attributes = l2;
    }

    if (!(new_flags & VM_MASK)) {
        // The LDT has to be loaded by now, as these selectors may point into it.
        static const int order[6] = {R_CS, R_SS, R_ES, R_DS, R_FS, R_GS};
        for (int n : order)
            load_tss_segment(cpu, n, segs[n]);
    }
    if (new_eip > cpu->seg[R_CS].limit)
        raise_exception_with_code(EXCP_GP, 0);

    uint32_t dr7 = (uint32_t)cpu->dr[7];
    // Bits 0, 2, 4 and 6 are the local enables, which end with the task. A breakpoint also enabled
    // globally stays: DR7 7 removes breakpoint 1, keeps 0, and leaves 2.
    if (dr7 & 0x55) {
        for (int i = 0; i < 4; i++)
            if (((dr7 >> (2 * i)) & 3) == 1)
                remove_dr_breakpoint(cpu, i);
        cpu->dr[7] &= ~(target_ulong)0x55;
    }
}
