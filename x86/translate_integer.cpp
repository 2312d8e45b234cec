// Integer instructions: the ALU group and group 1, INC/DEC, TEST, XCHG, the MOV
// family, LEA, MOVZX/MOVSX/MOVSXD/MOVNTI, XLAT, CBW/CWD, NOP, and the stack
// (PUSH, POP, PUSHA, POPA) with the shared push, stack read and pop update.
#include "x86/cc_helper.h"
#include "x86/svm_helper.h"
#include "x86/int_helper.h"
#include "x86/translate.h"
#include "x86/translate_ir.h"

enum { OP_ADD, OP_OR, OP_ADC, OP_SBB, OP_AND, OP_SUB, OP_XOR, OP_CMP };

static void load_dest(TranslateContext *s, int size, int dest, int t)
{
    if (dest == OPND_T0)
        emit_mem_load(s, size, false, t);
    else
        emit_reg_read(s, size, dest, t);
}

static void write_back(TranslateContext *s, int size, int dest)
{
    if (dest == OPND_T0)
        emit_mem_store(s, size, T0);
    else
        emit_reg_write(s, size, dest, T0);
}

static void discard_cc_src()
{
    ir_gen_op1(IR_OP_discard, uint32_t(cc_src));
    if (TW_PAIR)
        ir_gen_op1(IR_OP_discard, uint32_t(hi(cc_src)));
}

// Below 64 bits a vexa-pc64 result needs only its low half: the flags of a
// narrow cc_op read the low half and a register write stores or keeps the
// high one itself. Its high half is set to zero, a constant the code
// generator folds, instead of being computed in pairs.
static bool narrow(int size) { return TW_PAIR && size < SIZE_QUAD; }

static void sized_op(IrOpc op, int size, int d, int a, int b)
{
    if (narrow(size)) {
        ir_gen_op3(op, d, a, b);
        i32_movi(hi(d), 0);
    } else if (op == IR_OP_add_i32) {
        tw_add(d, a, b);
    } else if (op == IR_OP_sub_i32) {
        tw_sub(d, a, b);
    } else {
        tw_logic(op, d, a, b);
    }
}

// Every flag reader of a narrow cc_op takes the low half only: the high half
// is dropped instead of being stored as zero.
void emit_cc_word(int size, int g, int a)
{
    if (narrow(size)) {
        ir_gen_op2(IR_OP_mov_i32, g, a);
        ir_gen_op1(IR_OP_discard, uint32_t(hi(g)));
    } else {
        tw_mov(g, a);
    }
}

int emit_carry_in(TranslateContext *s)
{
    if (s->static_cc_op != CC_OP_DYNAMIC)
        return -1;
    int t = tw_new(true);
    if (emit_guessed_carry(s, t))
        return t;
    tw_free(t);
    return -1;
}

static bool reads_carry(int op) { return op == OP_ADC || op == OP_SBB; }

void emit_alu_op(TranslateContext *s, int op, int size, int dest, int carry)
{
    load_dest(s, size, dest, T0);
    switch (op) {
    case OP_ADD: case OP_SUB:
        sized_op(op == OP_ADD ? IR_OP_add_i32 : IR_OP_sub_i32, size, T0, T0, T1);
        write_back(s, size, dest);
        emit_cc_word(size, cc_src, T1);
        emit_cc_word(size, cc_dst, T0);
        s->static_cc_op = (op == OP_ADD ? CC_OP_ADDB : CC_OP_SUBB) + size;
        break;
    case OP_OR: case OP_AND: case OP_XOR:
        sized_op(op == OP_OR ? IR_OP_or_i32 : op == OP_AND ? IR_OP_and_i32 : IR_OP_xor_i32, size, T0, T0, T1);
        write_back(s, size, dest);
        discard_cc_src();
        s->static_cc_op = CC_OP_LOGICB + size;
        if (dest != OPND_T0 && !high_byte_reg(size, dest)) {
            // the flags are the register's: written once something may read them
            ir_gen_op1(IR_OP_discard, uint32_t(cc_dst));
            if (TW_PAIR)
                ir_gen_op1(IR_OP_discard, uint32_t(hi(cc_dst)));
            s->cc_pending = cc_pending_code(size, dest, PENDING_LOGIC);
        } else {
            emit_cc_word(size, cc_dst, T0);
        }
        break;
    case OP_CMP:
        emit_cc_word(size, cc_src, T1);
        if (narrow(size)) {
            ir_gen_op3(IR_OP_sub_i32, cc_dst, T0, T1);
            ir_gen_op1(IR_OP_discard, uint32_t(hi(cc_dst)));
        } else {
            tw_sub(cc_dst, T0, T1);
        }
        s->static_cc_op = CC_OP_SUBB + size;
        break;
    default: {   // ADC, SBB: the carry decides the run-time cc_op
        if (carry >= 0)
            tw_mov(W2, carry);
        else
            emit_carry(s, W2);
        IrOpc add_sub = op == OP_ADC ? IR_OP_add_i32 : IR_OP_sub_i32;
        sized_op(add_sub, size, T0, T0, T1);
        sized_op(add_sub, size, T0, T0, W2);
        write_back(s, size, dest);
        emit_cc_word(size, cc_src, T1);
        emit_cc_word(size, cc_dst, T0);
        i32_opi(IR_OP_shl_i32, I1, W2, 2);
        i32_opi(IR_OP_add_i32, cc_op, I1, uint32_t((op == OP_ADC ? CC_OP_ADDB : CC_OP_SUBB) + size));
        s->static_cc_op = CC_OP_DYNAMIC;
        s->guess_cc_op = (op == OP_ADC ? CC_OP_ADCB : CC_OP_SBBB) + size;
        s->pair_certain = 1;
        break;
    }
    }
}

// dest += c, the result in T0
static void add_to_dest(TranslateContext *s, int size, int dest, int c)
{
    load_dest(s, size, dest, T0);
    int k = tw_const(target_ulong(target_long(c)));
    sized_op(IR_OP_add_i32, size, T0, T0, k);
    tw_free(k);
    write_back(s, size, dest);
}

void emit_inc_dec(TranslateContext *s, int size, int dest, int c, int carry)
{
    add_to_dest(s, size, dest, c);
    // INC and DEC keep CF (a carry-in already written to cc_src stays)
    if (carry < 0) {
        emit_carry(s, cc_src);
    } else if (carry != cc_src) {
        emit_cc_word(size, cc_src, carry);
        tw_free(carry);
    }
    emit_cc_word(size, cc_dst, T0);
    s->static_cc_op = (c > 0 ? CC_OP_INCB : CC_OP_DECB) + size;
    s->cc_pending = 0;
}

// INC or DEC of a register (not AH-BH) under a run-time cc_op: the register
// only, its flags left pending (cc_pending_flush). The flags the CPU holds are
// those before any pending one, whose CF this one keeps.
static bool inc_dec_pending(TranslateContext *s, int size, int reg, int c)
{
    if (s->static_cc_op != CC_OP_DYNAMIC || high_byte_reg(size, reg))
        return false;
    add_to_dest(s, size, reg, c);
    s->cc_pending = cc_pending_code(size, reg, c < 0 ? PENDING_DEC : PENDING_INC);
    return true;
}

// ---- stack ------------------------------------------------------------------------

static void add_ss_base(int t)
{
    tw_ld(W1, seg_base_off(R_SS));
    tw_add(t, t, W1);
    tw_clear_high(t);
}

// t := the stack pointer; within a run SPT holds it.
static void load_sp(TranslateContext *s, int t)
{
    if (s->sp_moved)
        tw_mov(t, SPT);
    else
        tw_ld(t, reg_off(R_ESP));
}

// The new stack pointer t (new_delta from the CPU state's): stored, or kept
// in SPT for the run's end.
static void set_sp(TranslateContext *s, int t, int32_t new_delta)
{
    if (s->sp_run) {
        tw_mov(SPT, t);
        s->sp_delta = new_delta;
        s->sp_moved = 1;
    } else if (code64(s)) {
        tw_st(t, reg_off(R_ESP));
    } else {
        emit_reg_write(s, s->stack_32 ? SIZE_LONG : SIZE_WORD, R_ESP, t);
    }
}

void emit_stack_flush(TranslateContext *s)
{
    if (!s->sp_moved)
        return;
    if (code64(s))
        tw_st(SPT, reg_off(R_ESP));
    else
        emit_reg_write(s, SIZE_LONG, R_ESP, SPT);
    s->sp_delta = 0;
    s->sp_moved = 0;
}

// PUSH/POP of a register other than the stack pointer, PUSH of an immediate,
// a direct CALL's push, a near RET's pop, and LEAVE, which ends the run with
// its own store; a 16-bit stack keeps its stores (its pointer wraps in the
// low word).
bool stack_run_member(const TranslateContext *s, int opcode, uint32_t prefixes)
{
    if (!code64(s) && !s->stack_32)
        return false;
    if (prefixes & PFX_LOCK)
        return false;
    if (opcode >= 0x50 && opcode <= 0x5f)
        return ((opcode & 7) | rex_b(s)) != R_ESP;
    return opcode == 0x68 || opcode == 0x6a || opcode == 0xe8 || opcode == 0xc2 || opcode == 0xc3 ||
           opcode == 0xc9;
}

// 64-bit code, A0 = RSP: push T0.
static void push64_at_a0(TranslateContext *s)
{
    int step = s->op_size ? 8 : 2;
    tw_addi(A0, A0, target_ulong(target_long(-step)));
    emit_mem_store(s, s->op_size ? SIZE_QUAD : SIZE_WORD, T0);
    set_sp(s, A0, s->sp_delta - step);
}

void emit_push(TranslateContext *s)
{
    if (code64(s)) {
        load_sp(s, A0);
        push64_at_a0(s);
        return;
    }
    int size = s->op_size ? SIZE_LONG : SIZE_WORD;
    int step = s->op_size ? 4 : 2;
    load_sp(s, A0);
    tw_addi(A0, A0, target_ulong(target_long(-step)));
    tw_clear_high(A0);
    if (!s->stack_32) {
        tw_andi(A0, A0, 0xffff);
        tw_mov(T1, A0);
        add_ss_base(A0);
        emit_mem_store(s, size, T0);
        emit_reg_write(s, SIZE_WORD, R_ESP, T1);
    } else if (s->add_seg_base) {
        tw_mov(T1, A0);
        add_ss_base(A0);
        emit_mem_store(s, size, T0);
        set_sp(s, T1, s->sp_delta - step);
    } else {
        emit_mem_store(s, size, T0);
        set_sp(s, A0, s->sp_delta - step);
    }
}

// t, a stack pointer value, := its linear address (outside 64-bit code).
// Without segment addition the SS base is zero.
void emit_stack_linear(TranslateContext *s, int t)
{
    tw_clear_high(t);
    if (!s->stack_32)
        tw_andi(t, t, 0xffff);
    if (s->add_seg_base)
        add_ss_base(t);
}

// A0 := the stack top's linear address (outside 64-bit code).
static void stack_top_address(TranslateContext *s)
{
    load_sp(s, A0);
    emit_stack_linear(s, A0);
}

void emit_stack_read(TranslateContext *s)
{
    if (code64(s)) {
        load_sp(s, A0);
        emit_mem_load(s, s->op_size ? SIZE_QUAD : SIZE_WORD, false, T0);
        return;
    }
    stack_top_address(s);
    emit_mem_load(s, s->op_size ? SIZE_LONG : SIZE_WORD, false, T0);
}

void emit_stack_adjust_by(TranslateContext *s, int32_t addend)
{
    load_sp(s, W1);
    tw_addi(W1, W1, target_ulong(target_long(addend)));
    set_sp(s, W1, s->sp_delta + addend);
}

// After emit_stack_read with A0 untouched: in 64-bit code the new RSP comes
// from A0, which survives the load, instead of from RSP loaded again.
void emit_stack_pop(TranslateContext *s, int32_t addend)
{
    if (!code64(s)) {
        emit_stack_adjust_by(s, addend);
        return;
    }
    tw_addi(A0, A0, target_ulong(target_long(addend)));
    set_sp(s, A0, s->sp_delta + addend);
}

// Bytes a PUSH or POP of the operand size moves the stack pointer by.
static int stack_step(const TranslateContext *s)
{
    return code64(s) ? (s->op_size ? 8 : 2) : 2 << s->op_size;
}

void emit_stack_adjust(TranslateContext *s)
{
    emit_stack_adjust_by(s, stack_step(s));
}

// Size of a register pushed or popped: 64 or 16 bits in 64-bit code.
static int stack_size(const TranslateContext *s)
{
    if (code64(s))
        return s->op_size ? SIZE_QUAD : SIZE_WORD;
    return wsize(s);
}

// ---- opcodes ------------------------------------------------------------------------

static void xor_zero(TranslateContext *s, int size, int reg)
{
    tw_movi(T0, 0);
    emit_reg_write(s, size, reg, T0);
    discard_cc_src();
    emit_cc_word(size, cc_dst, T0);
    s->static_cc_op = CC_OP_LOGICB + size;
}

// 00-3D: x0/x1 Eb/Ev,Gb/Gv; x2/x3 Gb/Gv,Eb/Ev; x4/x5 AL/eAX,imm
bool translate_alu(TranslateContext *s, DecodeState *d)
{
    int b = d->opcode;
    int op = (b >> 3) & 7, form = b & 7;
    int size = (b & 1) ? wsize(s) : SIZE_BYTE;
    int carry = reads_carry(op) ? emit_carry_in(s) : -1;
    if (form >= 4) {
        tw_movi(T1, fetch_imm(s, size));
        emit_alu_op(s, op, size, R_EAX, carry);
        if (carry >= 0)
            tw_free(carry);
        return true;
    }
    int reg = modrm_reg(s, d), rm = modrm_rm(s, d);
    if (op == OP_XOR && modrm_is_reg(d) && reg == rm) {
        xor_zero(s, size, reg);
        return true;
    }
    if (form < 2) {
        emit_reg_read(s, size, reg, T1);
        int dest = rm;
        if (!modrm_is_reg(d)) {
            emit_modrm_address(s, d->modrm);
            dest = OPND_T0;
        }
        emit_alu_op(s, op, size, dest, carry);
    } else {
        if (modrm_is_reg(d)) {
            emit_reg_read(s, size, rm, T1);
        } else {
            emit_modrm_address(s, d->modrm);
            emit_mem_load(s, size, false, T1);
        }
        emit_alu_op(s, op, size, reg, carry);
    }
    if (carry >= 0)
        tw_free(carry);
    return true;
}

// The carry-in of INC or DEC. With a register operand no fault can follow it,
// so the guessed form writes cc_src itself rather than a local carried over
// its branch.
static int inc_dec_carry_in(TranslateContext *s, bool reg)
{
    if (!reg)
        return emit_carry_in(s);
    if (s->static_cc_op == CC_OP_DYNAMIC && emit_guessed_carry(s, cc_src))
        return cc_src;
    return -1;
}

// 40-4F outside 64-bit code
bool translate_inc_dec_reg(TranslateContext *s, DecodeState *d)
{
    if (inc_dec_pending(s, wsize(s), d->opcode & 7, d->opcode < 0x48 ? 1 : -1))
        return true;
    emit_inc_dec(s, wsize(s), d->opcode & 7, d->opcode < 0x48 ? 1 : -1, inc_dec_carry_in(s, true));
    return true;
}

// 50-57
bool translate_push_reg(TranslateContext *s, DecodeState *d)
{
    if (code64(s)) {
        // RSP first: its pair, live past the store, then takes registers
        // the store's slow path keeps, and the value's pair the others.
        load_sp(s, A0);
        tw_ld(T0, reg_off((d->opcode & 7) | rex_b(s)));
        push64_at_a0(s);
        return true;
    }
    tw_ld(T0, reg_off((d->opcode & 7) | rex_b(s)));
    emit_push(s);
    return true;
}

// 58-5F: the stack pointer is updated before the register is written (POP ESP).
bool translate_pop_reg(TranslateContext *s, DecodeState *d)
{
    emit_stack_read(s);
    emit_stack_pop(s, stack_step(s));
    emit_reg_write(s, stack_size(s), (d->opcode & 7) | rex_b(s), T0);
    return true;
}

static const int pusha_order[8] = { R_EDI, R_ESI, R_EBP, R_ESP, R_EBX, R_EDX, R_ECX, R_EAX };

// 60
bool translate_pusha(TranslateContext *s, DecodeState *)
{
    int size = wsize(s), n = 2 << s->op_size;
    tw_ld(A0, reg_off(R_ESP));
    tw_addi(A0, A0, target_ulong(target_long(-(16 << s->op_size))));
    tw_clear_high(A0);
    if (!s->stack_32)
        tw_andi(A0, A0, 0xffff);
    tw_mov(T1, A0);
    if (s->add_seg_base)
        add_ss_base(A0);
    for (int i = 0; i < 8; i++) {
        tw_ld(T0, reg_off(pusha_order[i]));
        emit_mem_store(s, size, T0);
        if (i < 7) {
            tw_addi(A0, A0, target_ulong(n));
            tw_clear_high(A0);
        }
    }
    emit_reg_write(s, s->stack_32 ? SIZE_LONG : SIZE_WORD, R_ESP, T1);
    return true;
}

// 61
bool translate_popa(TranslateContext *s, DecodeState *)
{
    int size = wsize(s), n = 2 << s->op_size;
    tw_ld(A0, reg_off(R_ESP));
    tw_clear_high(A0);
    if (!s->stack_32)
        tw_andi(A0, A0, 0xffff);
    tw_addi(T1, A0, target_ulong(16 << s->op_size));
    if (s->add_seg_base)
        add_ss_base(A0);
    for (int i = 0; i < 8; i++) {
        if (pusha_order[i] != R_ESP) {
            emit_mem_load(s, size, false, T0);
            emit_reg_write(s, size, pusha_order[i], T0);
        }
        if (i < 7) {
            tw_addi(A0, A0, target_ulong(n));
            tw_clear_high(A0);
        }
    }
    emit_reg_write(s, s->stack_32 ? SIZE_LONG : SIZE_WORD, R_ESP, T1);
    return true;
}

// 63 in 64-bit code (ARPL elsewhere, not translated here)
bool translate_movsxd(TranslateContext *s, DecodeState *d)
{
    if (!code64(s))
        return false;
    int size = wsize(s);
    if (modrm_is_reg(d)) {
        tw_ld(T0, reg_off(modrm_rm(s, d)));
    } else {
        emit_modrm_address(s, d->modrm);
        emit_mem_load(s, SIZE_LONG, false, T0);
    }
    if (size == SIZE_QUAD)
        tw_from_low_s(T0);
    emit_reg_write(s, size, modrm_reg(s, d), T0);
    return true;
}

// 68, 6A
bool translate_push_imm(TranslateContext *s, DecodeState *d)
{
    target_ulong imm;
    if (d->opcode == 0x6a)
        imm = target_ulong(target_long(int8_t(fetch_u8(s))));
    else if (code64(s))
        imm = s->op_size ? target_ulong(target_long(int32_t(fetch_u32(s)))) : fetch_u16(s);
    else
        imm = fetch_imm(s, wsize(s));
    tw_movi(T0, imm);
    emit_push(s);
    return true;
}

// 80-83
bool translate_group1(TranslateContext *s, DecodeState *d)
{
    int b = d->opcode;
    int size = (b == 0x80 || b == 0x82) ? SIZE_BYTE : wsize(s);
    int op = (d->modrm >> 3) & 7;
    int carry = reads_carry(op) ? emit_carry_in(s) : -1;
    int dest = modrm_rm(s, d);
    if (!modrm_is_reg(d)) {
        s->rip_imm_bytes = b == 0x81 ? imm_bytes(size) : 1;
        emit_modrm_address(s, d->modrm);
        dest = OPND_T0;
    }
    target_ulong imm;
    if (b == 0x81)
        imm = fetch_imm(s, size);
    else if (b == 0x83)
        imm = target_ulong(target_long(int8_t(fetch_u8(s))));
    else
        imm = fetch_u8(s);
    tw_movi(T1, imm);
    emit_alu_op(s, op, size, dest, carry);
    if (carry >= 0)
        tw_free(carry);
    return true;
}

static void load_rm(TranslateContext *s, DecodeState *d, int size, int t)
{
    if (modrm_is_reg(d)) {
        emit_reg_read(s, size, modrm_rm(s, d), t);
    } else {
        emit_modrm_address(s, d->modrm);
        emit_mem_load(s, size, false, t);
    }
}

static void test_t0_t1(TranslateContext *s, int size)
{
    if (narrow(size)) {
        ir_gen_op3(IR_OP_and_i32, cc_dst, T0, T1);
        ir_gen_op1(IR_OP_discard, uint32_t(hi(cc_dst)));
    } else {
        tw_logic(IR_OP_and_i32, cc_dst, T0, T1);
    }
    discard_cc_src();
    s->static_cc_op = CC_OP_LOGICB + size;
}

// 84, 85
bool translate_test(TranslateContext *s, DecodeState *d)
{
    int size = (d->opcode & 1) ? wsize(s) : SIZE_BYTE;
    load_rm(s, d, size, T0);
    if (modrm_is_reg(d) && modrm_rm(s, d) == modrm_reg(s, d)) {
        // TEST r, r: the result is r itself, no AND (a pair in 64-bit code).
        emit_cc_word(size, cc_dst, T0);
        discard_cc_src();
        s->static_cc_op = CC_OP_LOGICB + size;
        return true;
    }
    emit_reg_read(s, size, modrm_reg(s, d), T1);
    test_t0_t1(s, size);
    return true;
}

// 86, 87: the memory form is bracketed by lock/unlock with or without a prefix.
bool translate_xchg(TranslateContext *s, DecodeState *d)
{
    int size = (d->opcode & 1) ? wsize(s) : SIZE_BYTE;
    int reg = modrm_reg(s, d);
    if (modrm_is_reg(d)) {
        int rm = modrm_rm(s, d);
        emit_reg_read(s, size, reg, T0);
        emit_reg_read(s, size, rm, T1);
        emit_reg_write(s, size, rm, T0);
        emit_reg_write(s, size, reg, T1);
        return true;
    }
    emit_modrm_address(s, d->modrm);
    emit_reg_read(s, size, reg, T0);
    emit_helper(helper_addr(lock), 0, 0, -1, 0, nullptr);
    emit_mem_load(s, size, false, T1);
    emit_mem_store(s, size, T0);
    emit_helper(helper_addr(unlock), 0, 0, -1, 0, nullptr);
    emit_reg_write(s, size, reg, T1);
    return true;
}

// 88-8B
bool translate_mov(TranslateContext *s, DecodeState *d)
{
    int size = (d->opcode & 1) ? wsize(s) : SIZE_BYTE;
    emit_modrm_load_store(s, d->modrm, size, modrm_reg(s, d), d->opcode < 0x8a);
    return true;
}

// 8D (memory only)
bool translate_lea(TranslateContext *s, DecodeState *d)
{
    int seg = s->seg_override, add = s->add_seg_base;
    s->seg_override = -1;
    s->add_seg_base = 0;
    emit_modrm_address(s, d->modrm);
    s->seg_override = seg;
    s->add_seg_base = add;
    emit_reg_write(s, wsize(s), modrm_reg(s, d), A0);
    return true;
}

// 8F: an ESP-based destination sees ESP after the pop.
bool translate_pop_ev(TranslateContext *s, DecodeState *d)
{
    int size = stack_size(s);
    emit_stack_read(s);
    if (modrm_is_reg(d)) {
        emit_stack_adjust(s);
        emit_reg_write(s, size, modrm_rm(s, d), T0);
        return true;
    }
    s->pop_esp_adjust = stack_step(s);
    emit_modrm_address(s, d->modrm);
    s->pop_esp_adjust = 0;
    emit_mem_store(s, size, T0);
    emit_stack_adjust(s);
    return true;
}

static void xchg_with_ax(TranslateContext *s, int r)
{
    int size = wsize(s);
    emit_reg_read(s, size, r, T0);
    emit_reg_read(s, size, R_EAX, T1);
    emit_reg_write(s, size, R_EAX, T0);
    emit_reg_write(s, size, r, T1);
}

// 90: NOP, PAUSE, XCHG r8, rAX
bool translate_nop_xchg(TranslateContext *s, DecodeState *d)
{
    if (s->prefix_bits & PFX_LOCK)
        return false;
    if (rex_b(s)) {
        xchg_with_ax(s, rex_b(s));
        return true;
    }
    if ((s->prefix_bits & PFX_REP) && (s->block_flags & HF_SVMI)) {
        emit_cc_flush(s);
        emit_store_eip_const(cur_eip(s, d));
        i32_movi(I0, 0x77);
        int info = ir_const_i64(0);
        int args[2] = { I0, info };
        emit_helper(helper_addr(svm_check_intercept_param), 0, 0x4, -1, 2, args);
        ir_free_temp_i64(info);
    }
    return true;
}

// 91-97
bool translate_xchg_ax(TranslateContext *s, DecodeState *d)
{
    xchg_with_ax(s, (d->opcode & 7) | rex_b(s));
    return true;
}

// 98: CBW, CWDE, CDQE
bool translate_cbw(TranslateContext *s, DecodeState *)
{
    int size = wsize(s);
    tw_ld(T0, reg_off(R_EAX));
    emit_sign_extend(size - 1, T0);
    emit_reg_write(s, size, R_EAX, T0);
    return true;
}

// 99: CWD, CDQ, CQO
bool translate_cwd(TranslateContext *s, DecodeState *)
{
    int size = wsize(s);
    tw_ld(T0, reg_off(R_EAX));
    if (size == SIZE_QUAD) {
        tw_sari(T0, T0, 63);
    } else {
        emit_sign_extend(size, T0);
        tw_sari(T0, T0, size == SIZE_LONG ? 31 : 15);
    }
    emit_reg_write(s, size, R_EDX, T0);
    return true;
}

// A0-A3
bool translate_mov_moffs(TranslateContext *s, DecodeState *d)
{
    target_ulong off;
    if (s->addr_size == 2)
        off = target_ulong(fetch_u64(s));
    else if (s->addr_size == 1)
        off = fetch_u32(s);
    else
        off = fetch_u16(s);
    int size = (d->opcode & 1) ? wsize(s) : SIZE_BYTE;
    tw_movi(A0, off);
    emit_add_segment_base(s);
    if (d->opcode < 0xa2) {
        emit_mem_load(s, size, false, T0);
        emit_reg_write(s, size, R_EAX, T0);
    } else {
        emit_reg_read(s, size, R_EAX, T0);
        emit_mem_store(s, size, T0);
    }
    return true;
}

// A8, A9
bool translate_test_imm(TranslateContext *s, DecodeState *d)
{
    int size = (d->opcode & 1) ? wsize(s) : SIZE_BYTE;
    emit_reg_read(s, size, R_EAX, T0);
    tw_movi(T1, fetch_imm(s, size));
    test_t0_t1(s, size);
    return true;
}

// B0-BF
bool translate_mov_reg_imm(TranslateContext *s, DecodeState *d)
{
    int size = d->opcode < 0xb8 ? SIZE_BYTE : wsize(s);
    target_ulong imm = size == SIZE_QUAD ? target_ulong(fetch_u64(s)) : fetch_imm(s, size);
    tw_movi(T0, imm);
    emit_reg_write(s, size, (d->opcode & 7) | rex_b(s), T0);
    return true;
}

// C6, C7 (ModRM reg field not checked)
bool translate_mov_ev_imm(TranslateContext *s, DecodeState *d)
{
    int size = d->opcode == 0xc6 ? SIZE_BYTE : wsize(s);
    if (modrm_is_reg(d)) {
        tw_movi(T0, fetch_imm(s, size));
        emit_reg_write(s, size, modrm_rm(s, d), T0);
        return true;
    }
    s->rip_imm_bytes = imm_bytes(size);
    emit_modrm_address(s, d->modrm);
    tw_movi(T0, fetch_imm(s, size));
    emit_mem_store(s, size, T0);
    return true;
}

// D7
bool translate_xlat(TranslateContext *s, DecodeState *)
{
    tw_ld(A0, reg_off(R_EBX));
    tw_ld(T0, reg_off(R_EAX));
    emit_zero_extend(SIZE_BYTE, T0);
    tw_add(A0, A0, T0);
    if (s->addr_size == 1)
        tw_clear_high(A0);
    else if (s->addr_size == 0)
        tw_andi(A0, A0, 0xffff);
    emit_add_segment_base(s);
    emit_mem_load(s, SIZE_BYTE, false, T0);
    emit_reg_write(s, SIZE_BYTE, R_EAX, T0);
    return true;
}

static bool inc_dec_modrm(TranslateContext *s, DecodeState *d, int size)
{
    int c = ((d->modrm >> 3) & 7) == 0 ? 1 : -1;
    if (modrm_is_reg(d) && inc_dec_pending(s, size, modrm_rm(s, d), c))
        return true;
    int carry = inc_dec_carry_in(s, modrm_is_reg(d));
    int dest = modrm_rm(s, d);
    if (!modrm_is_reg(d)) {
        emit_modrm_address(s, d->modrm);
        dest = OPND_T0;
    }
    emit_inc_dec(s, size, dest, ((d->modrm >> 3) & 7) == 0 ? 1 : -1, carry);
    return true;
}

// FE: INC, DEC Eb
bool translate_group4(TranslateContext *s, DecodeState *d)
{
    if (((d->modrm >> 3) & 7) > 1)
        return false;
    return inc_dec_modrm(s, d, SIZE_BYTE);
}

// FF: INC, DEC, CALL, JMP, PUSH Ev (the far forms belong to far control transfer)
bool translate_group5(TranslateContext *s, DecodeState *d)
{
    int op = (d->modrm >> 3) & 7;
    switch (op) {
    case 0: case 1:
        return inc_dec_modrm(s, d, wsize(s));
    case 2:
        return translate_call_indirect(s, d);
    case 4:
        return translate_jmp_indirect(s, d);
    case 6:
        load_rm(s, d, stack_size(s), T0);
        emit_push(s);
        return true;
    case 7:
        if (!modrm_is_reg(d))
            load_rm(s, d, wsize(s), T0);
        return false;
    default:
        return false;
    }
}

// 0F B6, 0F B7, 0F BE, 0F BF
bool translate_movzx_movsx(TranslateContext *s, DecodeState *d)
{
    int src = (d->opcode & 1) ? SIZE_WORD : SIZE_BYTE;
    bool sign = d->opcode & 8;
    if (modrm_is_reg(d)) {
        emit_reg_read(s, src, modrm_rm(s, d), T0);
        if (sign)
            emit_sign_extend(src, T0);
        else
            emit_zero_extend(src, T0);
    } else {
        emit_modrm_address(s, d->modrm);
        emit_mem_load(s, src, sign, T0);
    }
    emit_reg_write(s, wsize(s), modrm_reg(s, d), T0);
    return true;
}

// 0F C3 (memory only; needs SSE2)
bool translate_movnti(TranslateContext *s, DecodeState *d)
{
    if (!(s->cpuid_1_edx & (1u << 26)))
        return false;
    int size = s->op_size == 2 ? SIZE_QUAD : SIZE_LONG;
    emit_modrm_address(s, d->modrm);
    emit_reg_read(s, size, modrm_reg(s, d), T0);
    emit_mem_store(s, size, T0);
    return true;
}
