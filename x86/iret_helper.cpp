// Far returns and IRET: real and virtual-8086 IRET, protected-mode RET and IRET
// to the same or an outer privilege level, into virtual-8086 mode, and out of a
// nested task.
#include "engine/exec.h"
#include "x86/cc_helper.h"
#include "x86/excp_helper.h"
#include "x86/kernel_access.h"
#include "x86/seg_helper.h"

void iret_real(int shift)
{
    GuestCpuState *cpu = executing_cpu;
    uint32_t sp = (uint32_t)cpu->gpr[R_ESP];
    target_ulong base = cpu->seg[R_SS].base;
    uint32_t eip, cs, flags;
    if (shift) {
        eip = stack_pop32(cpu, base, sp, 0xffff);
        cs = stack_pop32(cpu, base, sp, 0xffff) & 0xffff;
        flags = stack_pop32(cpu, base, sp, 0xffff);
    } else {
        eip = stack_pop16(cpu, base, sp, 0xffff);
        cs = stack_pop16(cpu, base, sp, 0xffff);
        flags = stack_pop16(cpu, base, sp, 0xffff);
    }
    cpu->gpr[R_ESP] = ((uint32_t)cpu->gpr[R_ESP] & 0xffff0000u) | (sp & 0xffff);
    cpu->seg[R_CS].selector = cs;
    cpu->seg[R_CS].base = (target_ulong)cs << 4;
    cpu->eip = eip;
    uint32_t mask = (cpu->eflags & VM_MASK) ? 0x254300 : 0x257300;
    if (!shift)
        mask &= 0xffff;
    cpu_write_eflags(cpu, flags, mask);
    cpu->hidden_flags2 &= ~HF2_NMI;
}

// The return to virtual-8086 mode of a 32-bit IRET at CPL 0.
static void return_to_vm86(GuestCpuState *cpu, uint32_t sp, target_ulong base, uint32_t mask, uint32_t eip,
                           uint32_t cs, uint32_t flags)
{
    uint32_t esp = stack_pop32(cpu, base, sp, mask);
    uint32_t ss = stack_pop32(cpu, base, sp, mask);
    uint32_t es = stack_pop32(cpu, base, sp, mask);
    uint32_t ds = stack_pop32(cpu, base, sp, mask);
    uint32_t fs = stack_pop32(cpu, base, sp, mask);
    uint32_t gs = stack_pop32(cpu, base, sp, mask);
    cpu_write_eflags(cpu, flags, 0x3e7300);
    cs &= 0xffff;
    load_segment_cache(cpu, R_CS, cs, (target_ulong)cs << 4, 0xffff, 0);
    set_cpl(cpu, 3);
    const uint32_t sels[6] = {es, cs, ss, ds, fs, gs};
    static const int order[5] = {R_SS, R_ES, R_DS, R_FS, R_GS};
    for (int n : order) {
        uint32_t s = sels[n] & 0xffff;
        load_segment_cache(cpu, n, s, (target_ulong)s << 4, 0xffff, 0);
    }
    cpu->eip = eip & 0xffff;
    cpu->gpr[R_ESP] = esp;
}

// Returns false when the frame led into virtual-8086 mode (already complete).
static bool protected_return(GuestCpuState *cpu, int shift, bool is_iret, int addend)
{
    int cpl = current_cpl(cpu);
    uint32_t mask;
#if VEXA_TARGET_BITS == 64
    uint64_t sp64 = cpu->gpr[R_ESP];
    if (shift == 2)
        mask = 0xffffffff;   // stands for "all ones" below
    else
#endif
        mask = stack_mask_of(cpu->seg[R_SS].attributes);
    uint32_t sp = (uint32_t)cpu->gpr[R_ESP];
    target_ulong base = cpu->seg[R_SS].base;

    target_ulong new_eip;
    uint32_t cs, flags = 0;
#if VEXA_TARGET_BITS == 64
    if (shift == 2) {
        new_eip = kernel_load_u64(cpu, sp64);
        cs = (uint32_t)kernel_load_u64(cpu, sp64 + 8) & 0xffff;
        sp64 += 16;
        if (is_iret) {
            flags = (uint32_t)kernel_load_u64(cpu, sp64);
            sp64 += 8;
        }
    } else
#endif
        if (shift == 1) {
        new_eip = stack_pop32(cpu, base, sp, mask);
        cs = stack_pop32(cpu, base, sp, mask) & 0xffff;
        if (is_iret) {
            flags = stack_pop32(cpu, base, sp, mask);
            // Only a ring-0 IRET may enter virtual-8086 mode.
            if ((flags & VM_MASK) && cpl == 0) {
                return_to_vm86(cpu, sp, base, mask, (uint32_t)new_eip, cs, flags);
                return false;
            }
        }
    } else {
        new_eip = stack_pop16(cpu, base, sp, mask);
        cs = stack_pop16(cpu, base, sp, mask);
        if (is_iret)
            flags = stack_pop16(cpu, base, sp, mask);
    }

    uint32_t code = cs & 0xfffc;
    if (code == 0)
        raise_exception_with_code(EXCP_GP, 0);
    uint32_t w1, w2;
    if (!fetch_descriptor(cpu, cs, &w1, &w2))
        raise_exception_with_code(EXCP_GP, code);
    if ((w2 & (DESC_S | DESC_CODE)) != (DESC_S | DESC_CODE))
        raise_exception_with_code(EXCP_GP, code);
    int rpl = cs & 3, dpl = desc_dpl(w2);
    if (rpl < cpl)
        raise_exception_with_code(EXCP_GP, code);
    if ((w2 & DESC_C) ? dpl > rpl : dpl != rpl)
        raise_exception_with_code(EXCP_GP, code);
    if (!(w2 & DESC_P))
        raise_exception_with_code(EXCP_NP, code);

    sp += (uint32_t)addend;
#if VEXA_TARGET_BITS == 64
    sp64 += (int64_t)addend;
    bool iret64 = is_iret && (cpu->hidden_flags & HF_CS64);
#else
    bool iret64 = false;
#endif
    if (rpl == cpl && !iret64) {
        load_seg_from_desc(cpu, R_CS, cs, w1, w2);
#if VEXA_TARGET_BITS == 64
        if (shift == 2)
            cpu->gpr[R_ESP] = sp64;
        else
#endif
            stack_set_sp(cpu, sp, mask);
    } else {
        target_ulong new_sp;
        uint32_t ss;
#if VEXA_TARGET_BITS == 64
        if (shift == 2) {
            new_sp = kernel_load_u64(cpu, sp64);
            ss = (uint32_t)kernel_load_u64(cpu, sp64 + 8) & 0xffff;
        } else
#endif
            if (shift == 1) {
            new_sp = stack_pop32(cpu, base, sp, mask);
            ss = stack_pop32(cpu, base, sp, mask) & 0xffff;
        } else {
            new_sp = stack_pop16(cpu, base, sp, mask);
            ss = stack_pop16(cpu, base, sp, mask);
        }
        uint32_t s1 = 0, s2 = 0;
        bool null_ss = (ss & 0xfffc) == 0;
        if (null_ss) {
            // A null SS is only acceptable for a 64-bit return below ring 3.
            if (rpl == 3 || !(cpu->hidden_flags & HF_LMA))
                raise_exception_with_code(EXCP_GP, 0);
        } else {
            if ((int)(ss & 3) != rpl)
                raise_exception_with_code(EXCP_GP, ss & 0xfffc);
            if (!fetch_descriptor(cpu, ss, &s1, &s2))
                raise_exception_with_code(EXCP_GP, ss & 0xfffc);
            if ((s2 & 0x1a00) != 0x1200 || desc_dpl(s2) != rpl)
                raise_exception_with_code(EXCP_GP, ss & 0xfffc);
            if (!(s2 & DESC_P))
                raise_exception_with_code(EXCP_NP, ss & 0xfffc);
        }
        if (null_ss)
            load_segment_cache(cpu, R_SS, ss, 0, 0xffffffff, 0xc09300 | ((uint32_t)rpl << DESC_DPL_SHIFT));
        else
            load_seg_from_desc(cpu, R_SS, ss, s1, s2);
        load_seg_from_desc(cpu, R_CS, cs, w1, w2);
        set_cpl(cpu, rpl);

        static const int nulled[4] = {R_ES, R_DS, R_FS, R_GS};
        for (int n : nulled) {
            const SegDescCache *sc = &cpu->seg[n];
            if ((n == R_FS || n == R_GS) && (sc->selector & 0xfffc) == 0)
                continue;
            bool conforming = (sc->attributes & (DESC_CODE | DESC_C)) == (DESC_CODE | DESC_C);
            if (!conforming && desc_dpl(sc->attributes) < rpl)
                load_segment_cache(cpu, n, 0, 0, 0, 0);
        }
        new_sp += (target_long)addend;
#if VEXA_TARGET_BITS == 64
        if (cpu->hidden_flags & HF_CS64)
            cpu->gpr[R_ESP] = new_sp;
        else
#endif
            stack_set_sp(cpu, (uint32_t)new_sp, stack_mask_of(cpu->seg[R_SS].attributes));
    }
    cpu->eip = new_eip;
    if (is_iret) {
        uint32_t fmask = 0x254100;
        if (cpl == 0)
            fmask |= IOPL_MASK;
        if (cpl <= (int)((cpu->eflags & IOPL_MASK) >> 12))
            fmask |= IF_MASK;
        if (shift == 0)
            fmask &= 0xffff;
        cpu_write_eflags(cpu, flags, fmask);
    }
    return true;
}

void lret_protected(int shift, int addend)
{
    GuestCpuState *cpu = executing_cpu;
    protected_return(cpu, shift, false, addend);
    if (hovex_ready(cpu)) {
        cpu->common.exception_index = EXCP_NONE;
        leave_execution_loop();
    }
}

void iret_protected(int shift, int next_eip)
{
    GuestCpuState *cpu = executing_cpu;
    if (cpu->eflags & NT_MASK) {
#if VEXA_TARGET_BITS == 64
        if (cpu->hidden_flags & HF_LMA)
            raise_exception_with_code(EXCP_GP, 0);
#endif
        uint32_t link = kernel_load_u16(cpu, cpu->tr.base);
        if ((link & 4) || (link & ~7u) + 7 > cpu->gdt.limit)
            raise_exception_with_code(EXCP_TS, link & 0xfffc);
        uint32_t w1 = kernel_load_u32(cpu, cpu->gdt.base + (link & ~7u));
        uint32_t w2 = kernel_load_u32(cpu, cpu->gdt.base + (link & ~7u) + 4);
        if (((w2 >> 8) & 0x17) != 3)
            raise_exception_with_code(EXCP_TS, link & 0xfffc);
        task_switch(cpu, (int)link, w1, w2, SWITCH_IRET, (uint32_t)next_eip);
    } else {
        protected_return(cpu, shift, true, 0);
    }
    cpu->hidden_flags2 &= ~HF2_NMI;
    if (hovex_ready(cpu)) {
        cpu->cc_op = CC_OP_EFLAGS;
        cpu->common.exception_index = EXCP_NONE;
        leave_execution_loop();
    }
}
