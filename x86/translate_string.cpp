// String instructions (MOVS, CMPS, STOS, LODS, SCAS, INS, OUTS) with their
// repeat prefixes, and IN/OUT, with the I/O permission check and SVM intercept
// before every port access. A repeated string instruction runs one iteration
// per pass through its block and jumps back to itself, so an interrupt or a
// fault between iterations sees only RCX, RSI, RDI and memory.
#include "engine/exec_cpu.h"
#include "x86/cc_helper.h"
#include "x86/sys_helper.h"
#include "x86/translate.h"
#include "x86/translate_ir.h"
#include "x86/string_helper.h"
#include "x86/svm_helper.h"
#include "x86/translate_neighbours.h"

// ---- port access ------------------------------------------------------------------

void emit_io_permission_check(TranslateContext *s, int size, target_ulong eip, uint32_t svm_flags)
{
    bool stored = false;
    if (s->prot_mode && (s->cpl > s->iopl || s->vm86_mode)) {
        static void *const checks[3] = { helper_addr(check_iob), helper_addr(check_iow), helper_addr(check_iol) };
        emit_cc_flush(s);
        emit_store_eip_const(eip);
        stored = true;
        ir_gen_op2(IR_OP_mov_i32, I0, T0);
        emit_helper(checks[size], 0, 0, -1, 1, &I0);
    }
    if (s->block_flags & HF_SVMI) {
        if (!stored) {
            emit_cc_flush(s);
            emit_store_eip_const(eip);
        }
        ir_gen_op2(IR_OP_mov_i32, I0, T0);
        i32_movi(I1, svm_flags | 1u << (4 + size));
        int addend = ir_const_i32(uint32_t(next_eip(s) - eip));
        int args[3] = { I0, I1, addend };
        emit_helper(helper_addr(svm_check_io), 0, 0, -1, 3, args);
        ir_free_temp_i32(addend);
    }
}

static void emit_port_in(int size, int dest, int port)
{
    static void *const fns[3] = { helper_addr(inb), helper_addr(inw), helper_addr(inl) };
    emit_helper(fns[size], 0, tw_ret_mask(), dest, 1, &port);
}

static void emit_port_out(int size, int port, int value)
{
    static void *const fns[3] = { helper_addr(outb), helper_addr(outw), helper_addr(outl) };
    int args[2] = { port, value };
    emit_helper(fns[size], 0, 0, -1, 2, args);
}

static void set_can_do_io(uint32_t value)
{
    int k = ir_const_i32(value);
    env_st_i32(k, CPU_OFF(common.can_do_io));
    ir_free_temp_i32(k);
}

// Size of a port access: a REX.W prefix does not make it 64-bit.
static int port_size(const TranslateContext *s, int opcode)
{
    return !(opcode & 1) ? SIZE_BYTE : s->op_size == 0 ? SIZE_WORD : SIZE_LONG;
}

static bool repeated(const TranslateContext *s) { return (s->prefix_bits & (PFX_REP | PFX_REPNE)) != 0; }

// E4-E7, EC-EF
bool translate_in_out(TranslateContext *s, DecodeState *d)
{
    int b = d->opcode;
    int size = port_size(s, b);
    bool in = !(b & 2);
    if (b < 0xe8) {
        tw_movi(T0, fetch_u8(s));
    } else {
        tw_ld(T0, reg_off(R_EDX));
        tw_andi(T0, T0, 0xffff);
    }
    emit_io_permission_check(s, size, cur_eip(s, d), (in ? 0x1 : 0x0) | (repeated(s) ? 0x8 : 0));
    bool icount = exec_icount_enabled();
    if (in) {
        if (icount)
            set_can_do_io(1);
        ir_gen_op2(IR_OP_mov_i32, I0, T0);
        emit_port_in(size, T1, I0);
        emit_reg_write(s, size, R_EAX, T1);
    } else {
        tw_ld(T1, reg_off(R_EAX));
        if (icount)
            set_can_do_io(1);
        i32_opi(IR_OP_and_i32, I0, T0, 0xffff);
        ir_gen_op2(IR_OP_mov_i32, I1, T1);
        emit_port_out(size, I0, I1);
    }
    if (icount) {
        set_can_do_io(0);
        emit_jump(s, next_eip(s));
    }
    return true;
}

// ---- string addresses and steps -------------------------------------------------------

// A0 := [seg:rSI]; an override applies.
static void source_address(TranslateContext *s)
{
    tw_ld(A0, reg_off(R_ESI));
    int seg = s->seg_override;
    if (s->addr_size == 2) {
        if (seg >= 0) {
            tw_ld(W1, seg_base_off(seg));
            tw_add(A0, A0, W1);
        }
        return;
    }
    if (s->addr_size == 0)
        tw_andi(A0, A0, 0xffff);
    else
        tw_clear_high(A0);
    if (seg >= 0 || s->add_seg_base || s->addr_size == 0) {
        tw_ld(W1, seg_base_off(seg >= 0 ? seg : R_DS));
        tw_add(A0, A0, W1);
        tw_clear_high(A0);
    }
}

// A0 := [ES:rDI]; overrides never apply.
static void dest_address(TranslateContext *s)
{
    tw_ld(A0, reg_off(R_EDI));
    if (s->addr_size == 2)
        return;
    if (s->addr_size == 0)
        tw_andi(A0, A0, 0xffff);
    else
        tw_clear_high(A0);
    if (s->add_seg_base || s->addr_size == 0) {
        tw_ld(W1, seg_base_off(R_ES));
        tw_add(A0, A0, W1);
        tw_clear_high(A0);
    }
}

// Register width of the address size: CX/SI/DI, ECX... (zero-extended), RCX...
static int addr_width(const TranslateContext *s) { return s->addr_size + 1; }

// T0 := +-1, 2, 4 or 8 by DF and the access size.
static void load_step(int size)
{
    env_ld_i32(T0, CPU_OFF(direction));
    tw_from_low_s(T0);
    tw_shli(T0, T0, size);
}

static void advance(TranslateContext *s, int reg)
{
    tw_ld(W1, reg_off(reg));
    tw_add(W1, W1, T0);
    emit_reg_write(s, addr_width(s), reg, W1);
}

static void load_count(TranslateContext *s, int t)
{
    tw_ld(t, reg_off(R_ECX));
    emit_zero_extend(addr_width(s), t);
}

enum { STR_MOVS, STR_CMPS, STR_STOS, STR_LODS, STR_SCAS, STR_INS, STR_OUTS };

static void emit_string_body(TranslateContext *s, int kind, int size)
{
    bool icount = exec_icount_enabled();
    switch (kind) {
    case STR_MOVS:
        source_address(s);
        emit_mem_load(s, size, false, T0);
        dest_address(s);
        emit_mem_store(s, size, T0);
        load_step(size);
        advance(s, R_ESI);
        advance(s, R_EDI);
        break;
    case STR_STOS:
        tw_ld(T0, reg_off(R_EAX));
        dest_address(s);
        emit_mem_store(s, size, T0);
        load_step(size);
        advance(s, R_EDI);
        break;
    case STR_LODS:
        source_address(s);
        emit_mem_load(s, size, false, T0);
        emit_reg_write(s, size, R_EAX, T0);
        load_step(size);
        advance(s, R_ESI);
        break;
    case STR_SCAS:
        tw_ld(T0, reg_off(R_EAX));
        dest_address(s);
        emit_mem_load(s, size, false, T1);
        tw_mov(cc_src, T1);
        tw_sub(cc_dst, T0, T1);
        load_step(size);
        advance(s, R_EDI);
        break;
    case STR_CMPS:
        source_address(s);
        emit_mem_load(s, size, false, T0);
        dest_address(s);
        emit_mem_load(s, size, false, T1);
        tw_mov(cc_src, T1);
        tw_sub(cc_dst, T0, T1);
        load_step(size);
        advance(s, R_ESI);
        advance(s, R_EDI);
        break;
    case STR_INS:
        if (icount)
            set_can_do_io(1);
        dest_address(s);
        // A fault on the destination comes before the port is read.
        tw_movi(T0, 0);
        emit_mem_store(s, size, T0);
        tw_ld(T1, reg_off(R_EDX));
        i32_opi(IR_OP_and_i32, I0, T1, 0xffff);
        emit_port_in(size, T0, I0);
        emit_mem_store(s, size, T0);
        load_step(size);
        advance(s, R_EDI);
        if (icount)
            set_can_do_io(0);
        break;
    default:   // OUTS
        if (icount)
            set_can_do_io(1);
        source_address(s);
        emit_mem_load(s, size, false, T0);
        tw_ld(T1, reg_off(R_EDX));
        i32_opi(IR_OP_and_i32, I0, T1, 0xffff);
        ir_gen_op2(IR_OP_mov_i32, I1, T0);
        emit_port_out(size, I0, I1);
        load_step(size);
        advance(s, R_ESI);
        if (icount)
            set_can_do_io(0);
        break;
    }
}

// The count test at the start of a repeated instruction: with a zero count the
// block leaves for the next instruction. Returns the exit label.
static int emit_string_ecx_zero_test(TranslateContext *s, target_ulong next)
{
    int run = ir_new_label(), exit = ir_new_label();
    load_count(s, W1);
    tw_brcondi(IR_COND_NE, W1, 0, run);
    set_label(exit);
    emit_direct_jump(s, next, 1);
    set_label(run);
    return exit;
}

// 6C-6F, A4-A7, AA-AF
bool translate_string(TranslateContext *s, DecodeState *d)
{
    int b = d->opcode;
    int kind;
    switch (b & ~1) {
    case 0x6c: kind = STR_INS; break;
    case 0x6e: kind = STR_OUTS; break;
    case 0xa4: kind = STR_MOVS; break;
    case 0xa6: kind = STR_CMPS; break;
    case 0xaa: kind = STR_STOS; break;
    case 0xac: kind = STR_LODS; break;
    default: kind = STR_SCAS; break;
    }
    bool port = kind == STR_INS || kind == STR_OUTS;
    int size = port ? port_size(s, b) : (b & 1) ? wsize(s) : SIZE_BYTE;
    bool rep = repeated(s);
    target_ulong eip = cur_eip(s, d), next = next_eip(s);
    if (port) {
        tw_ld(T0, reg_off(R_EDX));
        tw_andi(T0, T0, 0xffff);
        emit_io_permission_check(s, size, eip, (kind == STR_INS ? 0x5 : 0x4) | (rep ? 0x8 : 0));
    }
    bool compare = kind == STR_CMPS || kind == STR_SCAS;
    if (!rep) {
        emit_string_body(s, kind, size);
        if (compare)
            s->static_cc_op = CC_OP_SUBB + size;
        if (port && exec_icount_enabled())
            emit_jump(s, next);
        return true;
    }
    emit_cc_flush_forget(s);
    int exit = emit_string_ecx_zero_test(s, next);
    // Flat MOVS and STOS first run what stays within their pages on the
    // host, outside single steps and instruction counting.
    if ((kind == STR_MOVS || kind == STR_STOS) && s->chain_ok && !exec_icount_enabled() &&
        s->addr_size != 0 && s->seg_override < 0 && !s->add_seg_base) {
        uint32_t info = uint32_t(size) | (kind == STR_STOS ? REP_RUN_STOS : 0) |
                        (s->addr_size == 2 ? REP_RUN_ADDR64 : 0) | (mmu_mode(s) ? REP_RUN_MODE1 : 0);
        int k = ir_const_i32(info);
        emit_helper(helper_addr(rep_string_run), 0, 0, -1, 1, &k);
        ir_free_temp_i32(k);
    }
    emit_string_body(s, kind, size);
    tw_ld(W1, reg_off(R_ECX));
    tw_addi(W1, W1, target_ulong(target_long(-1)));
    emit_reg_write(s, addr_width(s), R_ECX, W1);
    if (compare) {
        i32_movi(cc_op, uint32_t(CC_OP_SUBB + size));
        tw_mov(W1, cc_dst);
        emit_zero_extend(size, W1);
        // REPNE stops at equal operands, REPE at different ones.
        tw_brcondi((s->prefix_bits & PFX_REPNE) ? IR_COND_EQ : IR_COND_NE, W1, 0, exit);
    }
    if (!s->chain_ok) {
        // Leave at once after the last iteration instead of entering again.
        load_count(s, W1);
        tw_brcondi(IR_COND_EQ, W1, 0, exit);
    }
    emit_jump(s, eip);
    return true;
}
