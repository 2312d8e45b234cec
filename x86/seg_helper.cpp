// Segment register loads from the descriptor tables, LTR and LLDT, and the
// descriptor tests VERR, VERW, LAR and LSL.
#include "engine/exec.h"
#include "x86/cc_helper.h"
#include "x86/excp_helper.h"
#include "x86/kernel_access.h"
#include "x86/seg_helper.h"

bool fetch_descriptor(GuestCpuState *cpu, uint32_t selector, uint32_t *w1, uint32_t *w2)
{
    const SegDescCache *table = (selector & 4) ? &cpu->ldt : &cpu->gdt;
    uint32_t index = selector & ~7u;
    if (index + 7 > table->limit)
        return false;
    *w1 = kernel_load_u32(cpu, table->base + index);
    *w2 = kernel_load_u32(cpu, table->base + index + 4);
    return true;
}

void load_seg_from_desc(GuestCpuState *cpu, int n, uint32_t selector, uint32_t w1, uint32_t w2)
{
    load_segment_cache(cpu, n, selector, desc_base(w1, w2), desc_limit(w1, w2), w2);
}

void load_seg(int n, int selector_arg)
{
    GuestCpuState *cpu = executing_cpu;
    uint32_t sel = (uint32_t)selector_arg & 0xffff;
    int cpl = current_cpl(cpu);
    int rpl = sel & 3;

    if ((sel & 0xfffc) == 0) {
        if (n == R_SS) {
#if VEXA_TARGET_BITS == 64
            if (cpl != 3 && (cpu->hidden_flags & HF_CS64)) {
                load_segment_cache(cpu, R_SS, sel, 0, 0, 0);
                return;
            }
#endif
            raise_exception_with_code(EXCP_GP, 0);
        }
        load_segment_cache(cpu, n, sel, 0, 0, 0);
        return;
    }
    uint32_t w1, w2;
    if (!fetch_descriptor(cpu, sel, &w1, &w2))
        raise_exception_with_code(EXCP_GP, sel & 0xfffc);
    if (!(w2 & DESC_S))
        raise_exception_with_code(EXCP_GP, sel & 0xfffc);
    int dpl = desc_dpl(w2);
    if (n == R_SS) {
        if ((w2 & (DESC_CODE | DESC_W)) != DESC_W || dpl != cpl || rpl != cpl)
            raise_exception_with_code(EXCP_GP, sel & 0xfffc);
    } else {
        if ((w2 & (DESC_CODE | DESC_R)) == DESC_CODE)
            raise_exception_with_code(EXCP_GP, sel & 0xfffc);
        if ((w2 & (DESC_CODE | DESC_C)) != (DESC_CODE | DESC_C) && (dpl < rpl || dpl < cpl))
            raise_exception_with_code(EXCP_GP, sel & 0xfffc);
    }
    if (!(w2 & DESC_P))
        raise_exception_with_code(n == R_SS ? EXCP_SS : EXCP_NP, sel & 0xfffc);
    if (!(w2 & DESC_A)) {
        w2 |= DESC_A;
        const SegDescCache *table = (sel & 4) ? &cpu->ldt : &cpu->gdt;
        kernel_store_u32(cpu, table->base + (sel & ~7u) + 4, w2);
    }
    load_seg_from_desc(cpu, n, sel, w1, w2);
}

void load_tss_segment(GuestCpuState *cpu, int n, uint32_t sel)
{
    int cpl = current_cpl(cpu);
    int rpl = sel & 3;
    if ((sel & 0xfffc) == 0) {
        if (n == R_CS || n == R_SS)
            raise_exception_with_code(EXCP_TS, 0);
        return;
    }
    uint32_t w1, w2;
    uint32_t code = sel & 0xfffc;
    if (!fetch_descriptor(cpu, sel, &w1, &w2) || !(w2 & DESC_S))
        raise_exception_with_code(EXCP_TS, code);
    int dpl = desc_dpl(w2);
    if (n == R_CS) {
        // Conforming code may be more privileged than the selector asks.
        bool conforming = (w2 & DESC_C) != 0;
        if (!(w2 & DESC_CODE) || (conforming ? dpl > rpl : dpl != rpl))
            raise_exception_with_code(EXCP_TS, code);
    } else if (n == R_SS) {
        if ((w2 & (DESC_CODE | DESC_W)) != DESC_W || dpl != rpl || dpl != cpl)
            raise_exception_with_code(EXCP_TS, code);
    } else {
        if ((w2 & (DESC_CODE | DESC_R)) == DESC_CODE)
            raise_exception_with_code(EXCP_TS, code);
        if (desc_type(w2) <= 11 && (dpl < rpl || dpl < cpl))
            raise_exception_with_code(EXCP_TS, code);
    }
    if (!(w2 & DESC_P))
        raise_exception_with_code(EXCP_NP, code);
    load_seg_from_desc(cpu, n, sel, w1, w2);
}

// LTR and LLDT read 16-byte descriptors in long mode.
static uint32_t system_entry_bound(const GuestCpuState *cpu)
{
    return (cpu->hidden_flags & HF_LMA) ? 15 : 7;
}

void ltr(int selector)
{
    GuestCpuState *cpu = executing_cpu;
    uint32_t sel = (uint32_t)selector & 0xffff;
    if ((sel & 0xfffc) == 0) {
        cpu->tr = {sel, 0, 0, 0};
        return;
    }
    uint32_t code = sel & 0xfffc;
    if (sel & 4)
        raise_exception_with_code(EXCP_GP, code);
    uint32_t index = sel & 0xfff8;
    if (index + system_entry_bound(cpu) > cpu->gdt.limit)
        raise_exception_with_code(EXCP_GP, code);
    target_ulong ptr = cpu->gdt.base + index;
    uint32_t w1 = kernel_load_u32(cpu, ptr);
    uint32_t w2 = kernel_load_u32(cpu, ptr + 4);
    int type = desc_type(w2);
    if ((w2 & DESC_S) || (type != 1 && type != 9))
        raise_exception_with_code(EXCP_GP, code);
    if (!(w2 & DESC_P))
        raise_exception_with_code(EXCP_NP, code);
    target_ulong base = desc_base(w1, w2);
#if VEXA_TARGET_BITS == 64
    if (cpu->hidden_flags & HF_LMA) {
        uint32_t w3 = kernel_load_u32(cpu, ptr + 8);
        uint32_t w4 = kernel_load_u32(cpu, ptr + 12);
        if ((w4 >> 8) & 0xf)
            raise_exception_with_code(EXCP_GP, code);
        base |= (uint64_t)w3 << 32;
    }
#endif
    kernel_store_u32(cpu, ptr + 4, w2 | DESC_W);   // busy
    cpu->tr = {sel, base, desc_limit(w1, w2), w2};
}

void lldt(int selector)
{
    GuestCpuState *cpu = executing_cpu;
    uint32_t sel = (uint32_t)selector & 0xffff;
    if ((sel & 0xfffc) == 0) {
        cpu->ldt.base = 0;
        cpu->ldt.limit = 0;
        cpu->ldt.selector = sel;
        return;
    }
    uint32_t code = sel & 0xfffc;
    if (sel & 4)
        raise_exception_with_code(EXCP_GP, code);
    uint32_t index = sel & 0xfff8;
    if (index + system_entry_bound(cpu) > cpu->gdt.limit)
        raise_exception_with_code(EXCP_GP, code);
    target_ulong ptr = cpu->gdt.base + index;
    uint32_t w1 = kernel_load_u32(cpu, ptr);
    uint32_t w2 = kernel_load_u32(cpu, ptr + 4);
    if ((w2 & DESC_S) || desc_type(w2) != 2)
        raise_exception_with_code(EXCP_GP, code);
    if (!(w2 & DESC_P))
        raise_exception_with_code(EXCP_NP, code);
    target_ulong base = desc_base(w1, w2);
#if VEXA_TARGET_BITS == 64
    if (cpu->hidden_flags & HF_LMA)
        base |= (uint64_t)kernel_load_u32(cpu, ptr + 8) << 32;
#endif
    cpu->ldt = {sel, base, desc_limit(w1, w2), w2};
}

// ---- descriptor tests ------------------------------------------------------------
enum TestKind { TEST_VERR, TEST_VERW, TEST_LAR, TEST_LSL };

// True when the test passes; *w1, *w2 hold the descriptor then. ZF goes to cc_src.
static bool descriptor_test(GuestCpuState *cpu, target_ulong selector, TestKind kind, uint32_t *w1, uint32_t *w2)
{
    uint32_t flags = cpu_cc_compute_all(cpu, cpu->cc_op);
    uint32_t sel = (uint32_t)selector & 0xffff;
    bool ok = false;
    if ((sel & 0xfffc) != 0 && fetch_descriptor(cpu, sel, w1, w2)) {
        uint32_t d = *w2;
        int rpl = sel & 3, dpl = desc_dpl(d), cpl = current_cpl(cpu);
        bool priv_ok = !(dpl < rpl || dpl < cpl);
        bool conforming = (d & (DESC_CODE | DESC_C)) == (DESC_CODE | DESC_C);
        switch (kind) {
        case TEST_VERW:
            ok = (d & DESC_S) && !(d & DESC_CODE) && priv_ok && (d & DESC_W);
            break;
        case TEST_VERR:
            if (!(d & DESC_S))
                ok = false;
            else if ((d & DESC_CODE) && !(d & DESC_R))
                ok = false;
            else
                ok = conforming || priv_ok;
            break;
        case TEST_LAR:
        case TEST_LSL:
            if (d & DESC_S) {
                ok = conforming || priv_ok;
            } else {
                int t = desc_type(d);
                bool accepted = kind == TEST_LAR
                                    ? (t == 1 || t == 2 || t == 3 || t == 4 || t == 5 || t == 9 || t == 11 || t == 12)
                                    : (t == 1 || t == 2 || t == 3 || t == 9 || t == 11);
                ok = accepted && priv_ok;
            }
            break;
        }
    }
    cpu->cc_src = ok ? (flags | CC_Z) : (flags & ~CC_Z);
    return ok;
}

void verr(target_ulong selector)
{
    uint32_t w1, w2;
    descriptor_test(executing_cpu, selector, TEST_VERR, &w1, &w2);
}

void verw(target_ulong selector)
{
    uint32_t w1, w2;
    descriptor_test(executing_cpu, selector, TEST_VERW, &w1, &w2);
}

target_ulong lar(target_ulong selector)
{
    uint32_t w1, w2;
    if (!descriptor_test(executing_cpu, selector, TEST_LAR, &w1, &w2))
        return 0;
    return w2 & 0x00f0ff00;
}

target_ulong lsl(target_ulong selector)
{
    uint32_t w1, w2;
    if (!descriptor_test(executing_cpu, selector, TEST_LSL, &w1, &w2))
        return 0;
    return desc_limit(w1, w2);
}
