// Segment, privileged and system instructions: segment register loads and
// stores, far-pointer loads, the descriptor-table groups 0F 00 and 0F 01 (with
// the SVM group), LAR/LSL/ARPL, control and debug registers, MSRs, counters,
// CPUID, the fast system calls, RSM, HLT, CLI/STI, PUSHF/POPF, SAHF/LAHF and the
// hint NOPs. Translation keeps only the checks the block flags decide (CPL,
// IOPL, modes, CPUID features); the helpers do the rest at run time.
#include "engine/exec_cpu.h"
#include "x86/cc_helper.h"
#include "x86/cpu_model.h"
#include "x86/excp_helper.h"
#include "x86/seg_helper.h"
#include "x86/smm_helper.h"
#include "x86/svm_helper.h"
#include "x86/sys_helper.h"
#include "x86/system_regs.h"
#include "x86/translate.h"
#include "x86/translate_ir.h"
#include "x86/translate_neighbours.h"

static int seg_selector_off(int seg)
{
    return CPU_OFF(seg) + seg * int(sizeof(SegDescCache)) + int(offsetof(SegDescCache, selector));
}

static bool real_or_vm86(const TranslateContext *s) { return !s->prot_mode || s->vm86_mode; }

static uint32_t insn_length(const TranslateContext *s, const DecodeState *d)
{
    return uint32_t(next_eip(s) - cur_eip(s, d));
}

static void sync_for_helper(TranslateContext *s, const DecodeState *d)
{
    emit_cc_flush(s);
    emit_store_eip_const(cur_eip(s, d));
}

static void call0(void *fn) { emit_helper(fn, 0, 0, -1, 0, nullptr); }

static void call_i32(void *fn, uint32_t value)
{
    int k = ir_const_i32(value);
    emit_helper(fn, 0, 0, -1, 1, &k);
    ir_free_temp_i32(k);
}

// The SVM intercept check of an instruction, emitted only while intercepts are active.
static void svm_check(TranslateContext *s, const DecodeState *d, uint32_t exit_code)
{
    if (!(s->block_flags & HF_SVMI))
        return;
    sync_for_helper(s, d);
    int args[2] = { ir_const_i32(exit_code), ir_const_i64(0) };
    emit_helper(helper_addr(svm_check_intercept_param), 0, 0x4, -1, 2, args);
    ir_free_temp_i32(args[0]);
    ir_free_temp_i64(args[1]);
}

// #GP raised at translation; the instruction ends the block.
static bool raise_gp(TranslateContext *s, const DecodeState *d)
{
    emit_raise_exception(s, EXCP_GP, cur_eip(s, d));
    return true;
}

// The block ends after the instruction: EIP of the next one, back to the loop.
static void end_after(TranslateContext *s)
{
    emit_store_eip_const(next_eip(s));
    emit_block_end(s);
}

// The 16-bit operand of the ModRM byte into T0, zero-extended.
static void load_rm16(TranslateContext *s, const DecodeState *d)
{
    if (modrm_is_reg(d)) {
        emit_reg_read(s, SIZE_WORD, modrm_rm(s, d), T0);
        emit_zero_extend(SIZE_WORD, T0);
    } else {
        emit_modrm_address(s, d->modrm);
        emit_mem_load(s, SIZE_WORD, false, T0);
    }
}

// A selector in T0 to the operand: memory takes 16 bits, a register the
// operand size (16 bits leave the rest of the register alone).
static void store_selector(TranslateContext *s, const DecodeState *d)
{
    if (modrm_is_reg(d)) {
        emit_reg_write(s, wsize(s), modrm_rm(s, d), T0);
    } else {
        emit_modrm_address(s, d->modrm);
        emit_mem_store(s, SIZE_WORD, T0);
    }
}

// ---- segment registers ------------------------------------------------------------------

void emit_load_segment(TranslateContext *s, int seg, target_ulong eip)
{
    if (real_or_vm86(s)) {
        tw_andi(T0, T0, 0xffff);
        env_st_i32(T0, seg_selector_off(seg));
        tw_shli(W0, T0, 4);
        tw_st(W0, seg_base_off(seg));
        if (seg == R_SS)
            s->end_state = END_BLOCK;
        return;
    }
    emit_cc_flush(s);
    emit_store_eip_const(eip);
    int k = ir_const_i32(uint32_t(seg));
    int args[2] = { k, T0 };
    emit_helper(helper_addr(load_seg), 0, 0, -1, 2, args);
    ir_free_temp_i32(k);
    // SS sets the stack size; ES, CS, SS and DS decide whether 32-bit code
    // adds segment bases at all.
    if (seg == R_SS || (s->code_32 && seg <= R_DS))
        s->end_state = END_BLOCK;
}

// After a load of SS: the next instruction runs under the interrupt shadow
// and the block end raises no single-step trap.
static void after_ss_load(TranslateContext *s)
{
    if (!(s->block_flags & HF_INHIBIT_IRQ))
        call0(helper_addr(set_inhibit_irq));
    s->trap_flag = 0;
}

static int sreg_of_opcode(const DecodeState *d) { return (d->opcode >> 3) & 7; }

// 06 0E 16 1E, 0F A0, 0F A8
bool translate_push_sreg(TranslateContext *s, DecodeState *d)
{
    env_ld_i32(T0, seg_selector_off(sreg_of_opcode(d)));
    tw_clear_high(T0);
    emit_push(s);
    return true;
}

// 07 17 1F, 0F A1, 0F A9
bool translate_pop_sreg(TranslateContext *s, DecodeState *d)
{
    int seg = sreg_of_opcode(d);
    emit_stack_read(s);
    emit_zero_extend(SIZE_WORD, T0);
    emit_load_segment(s, seg, cur_eip(s, d));
    emit_stack_adjust(s);
    if (seg == R_SS)
        after_ss_load(s);
    if (s->end_state)
        end_after(s);
    return true;
}

// 8C: MOV r/m, Sreg
bool translate_mov_from_sreg(TranslateContext *s, DecodeState *d)
{
    int seg = (d->modrm >> 3) & 7;
    if (seg > R_GS)
        return false;
    env_ld_i32(T0, seg_selector_off(seg));
    tw_clear_high(T0);
    store_selector(s, d);
    return true;
}

// 8E: MOV Sreg, r/m
bool translate_mov_to_sreg(TranslateContext *s, DecodeState *d)
{
    int seg = (d->modrm >> 3) & 7;
    if (seg == R_CS || seg > R_GS)
        return false;
    load_rm16(s, d);
    emit_load_segment(s, seg, cur_eip(s, d));
    if (seg == R_SS)
        after_ss_load(s);
    if (s->end_state)
        end_after(s);
    return true;
}

// C4 LES, C5 LDS, 0F B2 LSS, 0F B4 LFS, 0F B5 LGS (memory only)
bool translate_load_far_pointer(TranslateContext *s, DecodeState *d)
{
    int seg;
    switch (d->opcode) {
    case 0xc4: seg = R_ES; break;
    case 0xc5: seg = R_DS; break;
    case 0x1b2: seg = R_SS; break;
    case 0x1b4: seg = R_FS; break;
    default: seg = R_GS; break;
    }
    int size = s->op_size ? SIZE_LONG : SIZE_WORD;
    emit_modrm_address(s, d->modrm);
    emit_mem_load(s, size, false, T1);
    emit_add_address_imm(s, size == SIZE_LONG ? 4 : 2);
    emit_mem_load(s, SIZE_WORD, false, T0);
    emit_load_segment(s, seg, cur_eip(s, d));
    emit_reg_write(s, size, modrm_reg(s, d), T1);
    if (s->end_state)
        end_after(s);
    return true;
}

// ---- descriptor tables --------------------------------------------------------------------

// 0F 00: SLDT, STR, LLDT, LTR, VERR, VERW
bool translate_group6(TranslateContext *s, DecodeState *d)
{
    if (real_or_vm86(s))
        return false;
    switch ((d->modrm >> 3) & 7) {
    case 0:
        svm_check(s, d, 0x68);
        env_ld_i32(T0, CPU_OFF(ldt.selector));
        tw_clear_high(T0);
        store_selector(s, d);
        return true;
    case 1:
        svm_check(s, d, 0x69);
        env_ld_i32(T0, CPU_OFF(tr.selector));
        tw_clear_high(T0);
        store_selector(s, d);
        return true;
    case 2:
    case 3: {
        bool ltr_form = ((d->modrm >> 3) & 7) == 3;
        if (s->cpl != 0)
            return raise_gp(s, d);
        svm_check(s, d, ltr_form ? 0x6d : 0x6c);
        load_rm16(s, d);
        // #GP/#NP from the helper are delivered with the flags of the code before.
        sync_for_helper(s, d);
        emit_helper(ltr_form ? helper_addr(ltr) : helper_addr(lldt), 0, 0, -1, 1, &T0);
        return true;
    }
    case 4:
    case 5:
        load_rm16(s, d);
        sync_for_helper(s, d);
        emit_helper(((d->modrm >> 3) & 7) == 4 ? helper_addr(verr) : helper_addr(verw), 0, tw_arg_mask(0),
                    -1, 1, &T0);
        s->static_cc_op = CC_OP_EFLAGS;
        return true;
    default:
        return false;
    }
}

// SGDT/SIDT: limit, then the base (8 bytes in 64-bit code, else 4; 24 bits
// with a 16-bit operand size).
static void store_table_register(TranslateContext *s, DecodeState *d, int limit_off, int base_off)
{
    emit_modrm_address(s, d->modrm);
    env_ld_i32(T0, limit_off);
    emit_mem_store(s, SIZE_WORD, T0);
    emit_add_address_imm(s, 2);
    tw_ld(T0, base_off);
    if (code64(s)) {
        emit_mem_store(s, SIZE_QUAD, T0);
        return;
    }
    if (s->op_size == 0)
        i32_opi(IR_OP_and_i32, T0, T0, 0xffffff);
    emit_mem_store(s, SIZE_LONG, T0);
}

static void load_table_register(TranslateContext *s, DecodeState *d, int limit_off, int base_off)
{
    emit_modrm_address(s, d->modrm);
    emit_mem_load(s, SIZE_WORD, false, T1);
    emit_add_address_imm(s, 2);
    if (code64(s)) {
        emit_mem_load(s, SIZE_QUAD, false, T0);
    } else {
        emit_mem_load(s, SIZE_LONG, false, T0);
        if (s->op_size == 0)
            i32_opi(IR_OP_and_i32, T0, T0, 0xffffff);
    }
    tw_st(T0, base_off);
    env_st_i32(T1, limit_off);
}

// 0F 01 mod 3, reg 2 or 3: VMRUN VMMCALL VMLOAD VMSAVE STGI CLGI SKINIT INVLPGA
static bool translate_svm_group(TranslateContext *s, DecodeState *d)
{
    int rm = d->modrm & 7;
    bool svm_on = (s->block_flags & HF_SVME) != 0;
    bool skinit_feature = svm_on || (s->cpuid_ext_ecx & (1u << 12));
    sync_for_helper(s, d);
    static const bool needs_pe[8] = { true, false, true, true, true, true, true, true };
    static const bool needs_cpl0[8] = { true, false, true, true, true, true, false, true };
    bool allowed = (rm == 4 || rm == 6) ? skinit_feature : svm_on;
    if (!allowed || (needs_pe[rm] && !s->prot_mode))
        return false;
    if (needs_cpl0[rm] && s->cpl != 0)
        return raise_gp(s, d);
    uint32_t aflag = uint32_t(s->addr_size);
    switch (rm) {
    case 0: {
        int args[2] = { ir_const_i32(aflag), ir_const_i32(insn_length(s, d)) };
        emit_helper(helper_addr(vmrun), 0, 0, -1, 2, args);
        ir_free_temp_i32(args[0]);
        ir_free_temp_i32(args[1]);
        ir_gen_op1(IR_OP_exit_tb, 0);
        s->end_state = END_BLOCK;
        return true;
    }
    case 1: call0(helper_addr(vmmcall)); return true;
    case 2: call_i32(helper_addr(vmload), aflag); return true;
    case 3: call_i32(helper_addr(vmsave), aflag); return true;
    case 4: call0(helper_addr(stgi)); return true;
    case 5: call0(helper_addr(clgi)); return true;
    case 6: call0(helper_addr(skinit)); return true;
    default: call_i32(helper_addr(invlpga), aflag); return true;
    }
}

// 0F 01
bool translate_group7(TranslateContext *s, DecodeState *d)
{
    int reg = (d->modrm >> 3) & 7, rm = d->modrm & 7;
    bool mem = !modrm_is_reg(d);
    switch (reg) {
    case 0:
        if (!mem)
            return false;
        svm_check(s, d, 0x67);
        store_table_register(s, d, CPU_OFF(gdt.limit), CPU_OFF(gdt.base));
        return true;
    case 1:
        if (mem) {
            svm_check(s, d, 0x66);
            store_table_register(s, d, CPU_OFF(idt.limit), CPU_OFF(idt.base));
            return true;
        }
        if (rm > 1 || !(s->cpuid_1_ecx & (1u << 3)) || s->cpl != 0)
            return false;
        if (rm == 0) {   // MONITOR
            sync_for_helper(s, d);
            tw_ld(A0, reg_off(R_EAX));
            if (s->addr_size == 0)
                tw_andi(A0, A0, 0xffff);
            else if (s->addr_size == 1)
                tw_clear_high(A0);
            emit_add_segment_base(s);
            emit_helper(helper_addr(monitor), 0, tw_arg_mask(0), -1, 1, &A0);
            return true;
        }
        emit_cc_flush_forget(s);   // MWAIT
        emit_store_eip_const(cur_eip(s, d));
        call_i32(helper_addr(mwait), insn_length(s, d));
        emit_block_end(s);
        return true;
    case 2:
    case 3:
        if (!mem)
            return translate_svm_group(s, d);
        if (s->cpl != 0)
            return raise_gp(s, d);
        svm_check(s, d, reg == 2 ? 0x6b : 0x6a);
        if (reg == 2)
            load_table_register(s, d, CPU_OFF(gdt.limit), CPU_OFF(gdt.base));
        else
            load_table_register(s, d, CPU_OFF(idt.limit), CPU_OFF(idt.base));
        return true;
    case 4:   // SMSW: 16 bits, no privilege check
        svm_check(s, d, 0x00);
        env_ld_i32(T0, CPU_OFF(cr[0]));
        tw_clear_high(T0);
        if (mem) {
            emit_modrm_address(s, d->modrm);
            emit_mem_store(s, SIZE_WORD, T0);
        } else {
            emit_reg_write(s, SIZE_WORD, modrm_rm(s, d), T0);
        }
        return true;
    case 6:   // LMSW
        if (s->cpl != 0)
            return raise_gp(s, d);
        svm_check(s, d, 0x10);
        load_rm16(s, d);
        emit_helper(helper_addr(lmsw), 0, tw_arg_mask(0), -1, 1, &T0);
        end_after(s);
        return true;
    case 7:
        if (s->cpl != 0)
            return raise_gp(s, d);
        if (mem) {   // INVLPG
            sync_for_helper(s, d);
            emit_modrm_address(s, d->modrm);
            emit_helper(helper_addr(invlpg), 0, tw_arg_mask(0), -1, 1, &A0);
            end_after(s);
            return true;
        }
#if VEXA_TARGET_BITS == 64
        if (rm == 0 && code64(s)) {   // SWAPGS
            tw_ld(T0, seg_base_off(R_GS));
            tw_ld(T1, CPU_OFF(kernel_gs_base));
            tw_st(T1, seg_base_off(R_GS));
            tw_st(T0, CPU_OFF(kernel_gs_base));
            return true;
        }
#endif
        return false;
    default:
        return false;
    }
}

// 0F 02 LAR, 0F 03 LSL: the destination is written only when the helper sets ZF.
bool translate_lar_lsl(TranslateContext *s, DecodeState *d)
{
    if (real_or_vm86(s))
        return false;
    load_rm16(s, d);
    int result = tw_new(true);
    sync_for_helper(s, d);
    emit_helper(d->opcode == 0x102 ? helper_addr(lar) : helper_addr(lsl), 0, tw_ret_mask() | tw_arg_mask(0),
                result, 1, &T0);
    int skip = ir_new_label();
    i32_opi(IR_OP_and_i32, I0, cc_src, CC_Z);
    i32_brcondi(IR_COND_EQ, I0, 0, skip);
    emit_reg_write(s, s->op_size ? SIZE_LONG : SIZE_WORD, modrm_reg(s, d), result);
    set_label(skip);
    tw_free(result);
    s->static_cc_op = CC_OP_EFLAGS;
    return true;
}

// 63: ARPL outside 64-bit code, MOVSXD in it.
bool translate_arpl_movsxd(TranslateContext *s, DecodeState *d)
{
    if (code64(s))
        return translate_movsxd(s, d);
    if (real_or_vm86(s))
        return false;
    bool mem = !modrm_is_reg(d);
    if (mem) {
        emit_modrm_address(s, d->modrm);
        emit_mem_load(s, SIZE_WORD, false, T0);
    } else {
        emit_reg_read(s, SIZE_WORD, modrm_rm(s, d), T0);
    }
    emit_reg_read(s, SIZE_WORD, modrm_reg(s, d), T1);
    // mask := all ones when RPL(D) < RPL(S), by the sign of their difference.
    i32_opi(IR_OP_and_i32, W0, T0, 3);
    i32_opi(IR_OP_and_i32, W2, T1, 3);
    ir_gen_op3(IR_OP_sub_i32, W0, W0, W2);
    i32_opi(IR_OP_sar_i32, W0, W0, 31);
    ir_gen_op3(IR_OP_and_i32, W2, W2, W0);
    i32_opi(IR_OP_and_i32, W3, W0, 3);
    ir_gen_op2(IR_OP_not_i32, W3, W3);
    ir_gen_op3(IR_OP_and_i32, T0, T0, W3);
    ir_gen_op3(IR_OP_or_i32, T0, T0, W2);
    i32_opi(IR_OP_and_i32, W0, W0, CC_Z);
    if (mem)
        emit_mem_store(s, SIZE_WORD, T0);
    else
        emit_reg_write(s, SIZE_WORD, modrm_rm(s, d), T0);
    emit_cc_flush(s);
    emit_compute_eflags(cc_src);
    i32_opi(IR_OP_and_i32, cc_src, cc_src, ~CC_Z);
    ir_gen_op3(IR_OP_or_i32, cc_src, cc_src, W0);
    s->static_cc_op = CC_OP_EFLAGS;
    return true;
}

// ---- privileged no-operand forms --------------------------------------------------------------

// 0F 06
bool translate_clts(TranslateContext *s, DecodeState *d)
{
    if (s->cpl != 0)
        return raise_gp(s, d);
    svm_check(s, d, 0x10);
    call0(helper_addr(clts));
    end_after(s);
    return true;
}

// 0F 08 INVD, 0F 09 WBINVD: no caches to write back or drop.
bool translate_invd(TranslateContext *s, DecodeState *d)
{
    if (s->cpl != 0)
        return raise_gp(s, d);
    svm_check(s, d, d->opcode == 0x108 ? 0x76 : 0x89);
    return true;
}

// 0F 0D, 0F 18-0F 1F: prefetches compute their address; the hints only skip it.
bool translate_hint_nop(TranslateContext *s, DecodeState *d)
{
    bool prefetch = d->opcode == 0x10d || (d->opcode == 0x118 && ((d->modrm >> 3) & 7) < 4);
    if (!prefetch) {
        skip_modrm_address(s, d->modrm);
        return true;
    }
    if (modrm_is_reg(d))
        return false;
    emit_modrm_address(s, d->modrm);
    return true;
}

// 0F 20 / 0F 22: MOV r, CRn / MOV CRn, r. The privilege test comes before the ModRM byte.
// The mod field is ignored: r/m always names a general register and no
// displacement follows (the same for the debug registers).
bool translate_mov_cr(TranslateContext *s, DecodeState *d)
{
    if (s->cpl != 0)
        return raise_gp(s, d);
    d->modrm = int(fetch_u8(s)) | 0xc0;
    int cr = modrm_reg(s, d), reg = modrm_rm(s, d);
    if (cr != 0 && cr != 2 && cr != 3 && cr != 4 && cr != 8)
        return false;
    sync_for_helper(s, d);
    int k = ir_const_i32(uint32_t(cr));
    if (d->opcode == 0x122) {
        tw_ld(T0, reg_off(reg));
        int args[2] = { k, T0 };
        emit_helper(helper_addr(write_crN), 0, tw_arg_mask(1), -1, 2, args);
        ir_free_temp_i32(k);
        end_after(s);
        return true;
    }
    emit_helper(helper_addr(read_crN), 0, tw_ret_mask(), T0, 1, &k);
    ir_free_temp_i32(k);
    emit_reg_write(s, code64(s) ? SIZE_QUAD : SIZE_LONG, reg, T0);
    return true;
}

// 0F 21 / 0F 23: MOV r, DRn / MOV DRn, r (DR4 and DR5 are not aliased).
bool translate_mov_dr(TranslateContext *s, DecodeState *d)
{
    if (s->cpl != 0)
        return raise_gp(s, d);
    d->modrm = int(fetch_u8(s)) | 0xc0;
    int dr = modrm_reg(s, d), reg = modrm_rm(s, d);
    if (dr == 4 || dr == 5 || dr > 7)
        return false;
    int dr_off = CPU_OFF(dr) + dr * int(sizeof(target_ulong));
    if (d->opcode == 0x123) {
        svm_check(s, d, 0x30 + uint32_t(dr));
        tw_ld(T0, reg_off(reg));
        int k = ir_const_i32(uint32_t(dr));
        int args[2] = { k, T0 };
        emit_helper(helper_addr(movl_drN_T0), 0, tw_arg_mask(1), -1, 2, args);
        ir_free_temp_i32(k);
        end_after(s);
        return true;
    }
    svm_check(s, d, 0x20 + uint32_t(dr));
    tw_ld(T0, dr_off);
    emit_reg_write(s, code64(s) ? SIZE_QUAD : SIZE_LONG, reg, T0);
    return true;
}

// 0F 30 WRMSR, 0F 32 RDMSR
bool translate_msr(TranslateContext *s, DecodeState *d)
{
    if (s->cpl != 0)
        return raise_gp(s, d);
    sync_for_helper(s, d);
    call0(d->opcode == 0x130 ? helper_addr(wrmsr) : helper_addr(rdmsr));
    return true;
}

static void store_can_do_io(uint32_t value)
{
    int k = ir_const_i32(value);
    env_st_i32(k, CPU_OFF(common.can_do_io));
    ir_free_temp_i32(k);
}

// 0F 31: under instruction counting the counter read is the block's I/O.
bool translate_rdtsc(TranslateContext *s, DecodeState *d)
{
    sync_for_helper(s, d);
    bool icount = exec_icount_enabled();
    if (icount)
        store_can_do_io(1);
    call0(helper_addr(rdtsc));
    if (icount) {
        store_can_do_io(0);
        emit_jump(s, next_eip(s));
    }
    return true;
}

// 0F 33 RDPMC, 0F A2 CPUID
bool translate_rdpmc(TranslateContext *s, DecodeState *d)
{
    sync_for_helper(s, d);
    call0(helper_addr(rdpmc));
    return true;
}

bool translate_cpuid(TranslateContext *s, DecodeState *d)
{
    sync_for_helper(s, d);
    call0(helper_addr(cpuid));
    return true;
}

// ---- fast system calls, RSM ----------------------------------------------------------------

// First vendor word of the CPU model ("Genu" for the Intel ones).
static uint32_t cpu_vendor1()
{
    GuestCpuState *cpu = executing_cpu ? executing_cpu : first_cpu;
    return cpu ? cpu->cpuid_vendor[0] : 0;
}

// 0F 34 SYSENTER, 0F 35 SYSEXIT
bool translate_sysenter(TranslateContext *s, DecodeState *d)
{
    if (code64(s) && cpu_vendor1() != 0x756e6547)
        return false;
    if (!s->prot_mode)
        return raise_gp(s, d);
    emit_cc_flush_forget(s);
    emit_store_eip_const(cur_eip(s, d));
    if (d->opcode == 0x134)
        call0(helper_addr(sysenter));
    else
        call_i32(helper_addr(sysexit), uint32_t(s->op_size));
    emit_block_end(s);
    return true;
}

#if VEXA_TARGET_BITS == 64
// The libc function of the same name hides ours from overload resolution.
static void (*syscall_helper())(int) { return syscall; }

// 0F 05: EFER.SCE and the mode are the helper's to check.
bool translate_syscall(TranslateContext *s, DecodeState *d)
{
    emit_cc_flush_forget(s);
    emit_store_eip_const(cur_eip(s, d));
    call_i32(helper_addr(syscall_helper()), insn_length(s, d));
    emit_block_end(s);
    return true;
}

// 0F 07
bool translate_sysret(TranslateContext *s, DecodeState *d)
{
    if (!s->prot_mode)
        return raise_gp(s, d);
    emit_cc_flush_forget(s);
    emit_store_eip_const(cur_eip(s, d));
    call_i32(helper_addr(sysret), uint32_t(s->op_size));
    if (s->long_active)
        s->static_cc_op = CC_OP_EFLAGS;
    emit_block_end(s);
    return true;
}
#else
// Not in the 32-bit guest: 0F 05 and 0F 07 are illegal opcodes.
bool translate_syscall(TranslateContext *, DecodeState *) { return false; }
bool translate_sysret(TranslateContext *, DecodeState *) { return false; }
#endif

// 0F AA
bool translate_rsm(TranslateContext *s, DecodeState *d)
{
    svm_check(s, d, 0x73);
    if (!(s->block_flags & HF_SMM))
        return false;
    emit_cc_flush_forget(s);
    emit_store_eip_const(next_eip(s));
    call0(helper_addr(rsm));
    emit_block_end(s);
    return true;
}

// ---- HLT, interrupt flag, EFLAGS ----------------------------------------------------------------

// F4: the helper leaves translated code itself.
bool translate_hlt(TranslateContext *s, DecodeState *d)
{
    if (s->cpl != 0)
        return raise_gp(s, d);
    sync_for_helper(s, d);
    call_i32(helper_addr(hlt), insn_length(s, d));
    s->end_state = END_BLOCK;
    return true;
}

static bool iopl_allows(const TranslateContext *s)
{
    return s->vm86_mode ? s->iopl == 3 : s->iopl >= s->cpl;
}

// FA CLI, FB STI: STI ends the block so that the next one starts under the shadow.
bool translate_cli_sti(TranslateContext *s, DecodeState *d)
{
    if (!iopl_allows(s))
        return raise_gp(s, d);
    if (d->opcode == 0xfa) {
        call0(helper_addr(cli));
        return true;
    }
    call0(helper_addr(sti));
    if (!(s->block_flags & HF_INHIBIT_IRQ))
        call0(helper_addr(set_inhibit_irq));
    end_after(s);
    return true;
}

// 9C
bool translate_pushf(TranslateContext *s, DecodeState *d)
{
    svm_check(s, d, 0x70);
    if (s->vm86_mode && s->iopl != 3)
        return raise_gp(s, d);
    emit_cc_flush(s);
    emit_helper(helper_addr(read_eflags), 0, tw_ret_mask(), T0, 0, nullptr);
    emit_push(s);
    return true;
}

// 9D: which flags the popped value may change is fixed by CPL and IOPL.
bool translate_popf(TranslateContext *s, DecodeState *d)
{
    svm_check(s, d, 0x71);
    if (s->vm86_mode && s->iopl != 3)
        return raise_gp(s, d);
    emit_stack_read(s);
    uint32_t mask;
    if (s->cpl == 0)
        mask = 0x247300;
    else if (s->iopl >= s->cpl)
        mask = 0x244300;
    else
        mask = 0x244100;
    if (s->op_size == 0)
        mask &= 0xffff;
    int k = ir_const_i32(mask);
    int args[2] = { T0, k };
    emit_helper(helper_addr(write_eflags), 0, tw_arg_mask(0), -1, 2, args);
    ir_free_temp_i32(k);
    emit_stack_adjust(s);
    s->static_cc_op = CC_OP_EFLAGS;
    end_after(s);
    return true;
}

// 9E SAHF, 9F LAHF (64-bit code needs the CPUID feature)
bool translate_sahf_lahf(TranslateContext *s, DecodeState *d)
{
    if (code64(s) && !(s->cpuid_ext_ecx & 1))
        return false;
    if (d->opcode == 0x9e) {
        emit_reg_read(s, SIZE_BYTE, 4, T0);
        emit_cc_flush(s);
        emit_compute_eflags(cc_src);
        i32_opi(IR_OP_and_i32, cc_src, cc_src, CC_O);
        i32_opi(IR_OP_and_i32, T0, T0, CC_S | CC_Z | CC_A | CC_P | CC_C);
        ir_gen_op3(IR_OP_or_i32, cc_src, cc_src, T0);
        s->static_cc_op = CC_OP_EFLAGS;
        return true;
    }
    emit_cc_flush(s);
    emit_compute_eflags(T0);
    i32_opi(IR_OP_or_i32, T0, T0, 2);
    emit_reg_write(s, SIZE_BYTE, 4, T0);
    return true;
}
