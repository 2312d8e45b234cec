// Long-mode interrupt delivery: 16-byte IDT gates, stacks from the 64-bit TSS
// (by privilege or by the gate's IST index), the five-word 64-bit frame. Also
// the check-only delivery form.
#include "x86/cc_helper.h"
#include "x86/excp_helper.h"
#include "x86/kernel_access.h"
#include "x86/seg_helper.h"

#if VEXA_TARGET_BITS == 64
static inline void push64(GuestCpuState *cpu, uint64_t &sp, uint64_t value)
{
    sp -= 8;
    kernel_store_u64(cpu, sp, value);
}

void deliver_interrupt_long_mode(GuestCpuState *cpu, int vector, int is_soft, int32_t error_code,
                                 uint64_t next_eip, int is_hw)
{
    int has_error = (!is_soft && !is_hw) ? exception_has_error_code(vector) : 0;
    uint64_t ret = is_soft ? next_eip : cpu->eip;
    int gate_code = vector * 16 + 2;

    if ((uint32_t)vector * 16 + 15 > cpu->idt.limit)
        raise_exception_with_code(EXCP_GP, gate_code);
    target_ulong ptr = cpu->idt.base + (uint32_t)vector * 16;
    uint32_t e1 = kernel_load_u32(cpu, ptr);
    uint32_t e2 = kernel_load_u32(cpu, ptr + 4);
    uint32_t e3 = kernel_load_u32(cpu, ptr + 8);
    int type = (e2 >> 8) & 0x1f;
    int cpl = current_cpl(cpu);

    if (type != 14 && type != 15)
        raise_exception_with_code(EXCP_GP, gate_code);
    if (is_soft && desc_dpl(e2) < cpl)
        raise_exception_with_code(EXCP_GP, gate_code);
    if (!(e2 & DESC_P))
        raise_exception_with_code(EXCP_NP, gate_code);
    uint32_t selector = e1 >> 16;
    uint64_t offset = ((uint64_t)e3 << 32) | (e2 & 0xffff0000) | (e1 & 0xffff);
    int ist = e2 & 7;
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
    if ((d2 & (DESC_L | DESC_B)) != DESC_L)
        raise_exception_with_code(EXCP_GP, selector & 0xfffc);

    bool new_stack = (!(d2 & DESC_C) && dpl < cpl) || ist != 0;
    uint64_t sp;
    int new_cpl;
    if (new_stack) {
        // A TR that was never loaded with a present TSS cannot supply a stack:
        // the guest gets #TS rather than the emulator stopping.
        if (!(cpu->tr.attributes & DESC_P))
            raise_exception_with_code(EXCP_TS, cpu->tr.selector & 0xfffc);
        uint32_t index = ist ? (uint32_t)ist * 8 + 28 : (uint32_t)dpl * 8 + 4;
        if (index + 7 > cpu->tr.limit)
            raise_exception_with_code(EXCP_TS, cpu->tr.selector & 0xfffc);
        sp = kernel_load_u64(cpu, cpu->tr.base + index) & ~(uint64_t)0xf;
        new_cpl = dpl;
    } else {
        if (cpu->eflags & VM_MASK)
            raise_exception_with_code(EXCP_GP, selector & 0xfffc);
        sp = cpu->gpr[R_ESP] & ~(uint64_t)0xf;
        new_cpl = cpl;
    }

    push64(cpu, sp, cpu->seg[R_SS].selector);
    push64(cpu, sp, cpu->gpr[R_ESP]);
    push64(cpu, sp, (uint32_t)cpu_full_eflags(cpu));
    push64(cpu, sp, cpu->seg[R_CS].selector);
    push64(cpu, sp, ret);
    if (has_error)
        push64(cpu, sp, (uint64_t)(int64_t)error_code);

    if (new_stack)
        load_segment_cache(cpu, R_SS, (uint32_t)new_cpl, 0, 0, 0);
    cpu->gpr[R_ESP] = sp;
    load_segment_cache(cpu, R_CS, (selector & ~3u) | (uint32_t)new_cpl, desc_base(d1, d2), desc_limit(d1, d2), d2);
    set_cpl(cpu, new_cpl);
    cpu->eip = offset;
    if (type == 14)
        cpu->eflags &= ~(target_ulong)IF_MASK;
    cpu->eflags &= ~(target_ulong)(TF_MASK | NT_MASK | RF_MASK | VM_MASK);
}
#endif

void deliver_interrupt_user(GuestCpuState *cpu, int vector, int is_soft, int32_t, target_ulong next_eip)
{
    int shift = (cpu->hidden_flags & HF_LMA) ? 4 : 3;
    uint32_t e2 = kernel_load_u32(cpu, cpu->idt.base + ((uint32_t)vector << shift) + 4);
    if (is_soft && desc_dpl(e2) < current_cpl(cpu))
        raise_exception_with_code(EXCP_GP, (vector << shift) + 2);
    if (is_soft)
        cpu->eip = next_eip;
}
