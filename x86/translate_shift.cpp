// Shifts, rotates and bit instructions: the shift group (C0, C1, D0-D3), SHLD
// and SHRD, BT/BTS/BTR/BTC, BSF/BSR and POPCNT. The flags of a shift change
// only for a non-zero masked count: decided at translation for an immediate,
// by a run-time branch for CL.
#include "x86/cc_helper.h"
#include "x86/int_helper.h"
#include "x86/translate.h"
#include "x86/translate_ir.h"
#include "x86/vector_helpers.h"

void emit_opnd_load(TranslateContext *s, int size, int opnd, int t)
{
    if (opnd == OPND_T0)
        emit_mem_load(s, size, false, t);
    else
        emit_reg_read(s, size, opnd, t);
}

void emit_opnd_store(TranslateContext *s, int size, int opnd, int t)
{
    if (opnd == OPND_T0)
        emit_mem_store(s, size, t);
    else
        emit_reg_write(s, size, opnd, t);
}

static int data_bits(int size) { return 8 << size; }
static int count_mask(int size) { return size == SIZE_QUAD ? 63 : 31; }

// The run-time helper form, where an instruction needs more quad shifts than
// its op budget holds inline.
static void shift64_call(int d, int a, int c, int kind)
{
    void *fn = kind == SHIFT_LEFT ? helper_addr(runtime_shl64)
               : kind == SHIFT_RIGHT ? helper_addr(runtime_shr64) : helper_addr(runtime_sar64);
    int args[2] = { a, c };
    emit_helper(fn, IR_CALL_PURE | IR_CALL_CONST, 7, d, 2, args);
}

// A shift of the low half; the high half cleared.
static void shift32_var(int d, int a, int c, int kind)
{
    ir_gen_op3(kind == SHIFT_LEFT ? IR_OP_shl_i32 : kind == SHIFT_RIGHT ? IR_OP_shr_i32 : IR_OP_sar_i32, d, a, c);
    tw_clear_high(d);
}

// Operands up to 32 bits shift in the low half alone when the word is a pair.
static bool low_half_only(int size) { return TW_PAIR && size <= SIZE_LONG; }

static void extend(int size, int t, bool sign)
{
    if (sign)
        emit_sign_extend(size, t);
    else
        emit_zero_extend(size, t);
}

// Whole-word shift of the pair a by the count in c (low 6 bits of its low
// half) into d, without branches: the 0-31 shift of both halves, then the
// halves exchanged under a mask when bit 5 of the count is set.
void emit_shift64_var(int d, int a, int c, int kind)
{
    int n = ir_new_temp_i32(false), inv = ir_new_temp_i32(false), m = ir_new_temp_i32(false);
    int x = ir_new_temp_i32(false), lo = ir_new_temp_i32(false), up = ir_new_temp_i32(false);
    i32_opi(IR_OP_and_i32, n, c, 31);
    i32_opi(IR_OP_xor_i32, inv, n, 31);
    i32_opi(IR_OP_shl_i32, m, c, 26);
    i32_opi(IR_OP_sar_i32, m, m, 31);
    if (kind == SHIFT_LEFT) {
        ir_gen_op3(IR_OP_shl_i32, lo, a, n);
        i32_opi(IR_OP_shr_i32, x, a, 1);   // two steps: a shift by 32 is not one
        ir_gen_op3(IR_OP_shr_i32, x, x, inv);
        ir_gen_op3(IR_OP_shl_i32, up, hi(a), n);
        ir_gen_op3(IR_OP_or_i32, up, up, x);
        ir_gen_op3(IR_OP_xor_i32, x, up, lo);
        ir_gen_op3(IR_OP_and_i32, x, x, m);
        ir_gen_op3(IR_OP_xor_i32, up, up, x);
        ir_gen_op3(IR_OP_and_i32, x, lo, m);
        ir_gen_op3(IR_OP_xor_i32, lo, lo, x);
    } else {
        ir_gen_op3(IR_OP_shr_i32, lo, a, n);
        i32_opi(IR_OP_shl_i32, x, hi(a), 1);
        ir_gen_op3(IR_OP_shl_i32, x, x, inv);
        ir_gen_op3(IR_OP_or_i32, lo, lo, x);
        ir_gen_op3(kind == SHIFT_SAR ? IR_OP_sar_i32 : IR_OP_shr_i32, up, hi(a), n);
        ir_gen_op3(IR_OP_xor_i32, x, lo, up);
        ir_gen_op3(IR_OP_and_i32, x, x, m);
        ir_gen_op3(IR_OP_xor_i32, lo, lo, x);
        if (kind == SHIFT_SAR) {
            i32_opi(IR_OP_sar_i32, x, hi(a), 31);
            ir_gen_op3(IR_OP_xor_i32, x, x, up);
            ir_gen_op3(IR_OP_and_i32, x, x, m);
        } else {
            ir_gen_op3(IR_OP_and_i32, x, up, m);
        }
        ir_gen_op3(IR_OP_xor_i32, up, up, x);
    }
    ir_gen_op2(IR_OP_mov_i32, d, lo);
    ir_gen_op2(IR_OP_mov_i32, hi(d), up);
    for (int t : { n, inv, m, x, lo, up })
        ir_free_temp_i32(t);
}

static void emit_shift_immediate(TranslateContext *s, int size, int opnd, int n, bool right, bool arith)
{
    emit_opnd_load(s, size, opnd, T0);
    n &= count_mask(size);
    if (n && low_half_only(size)) {
        if (right)
            extend(size, T0, arith);
        IrOpc op = right ? (arith ? IR_OP_sar_i32 : IR_OP_shr_i32) : IR_OP_shl_i32;
        if (n > 1)
            i32_opi(op, W2, T0, uint32_t(n - 1));
        else
            ir_gen_op2(IR_OP_mov_i32, W2, T0);
        i32_opi(op, T0, T0, uint32_t(n));
        tw_clear_high(W2);
        tw_clear_high(T0);
    } else if (n) {
        if (right)
            extend(size, T0, arith);
        tw_shift(W2, T0, n - 1, right, arith);
        tw_shift(T0, T0, n, right, arith);
    }
    emit_opnd_store(s, size, opnd, T0);   // also for n = 0: a 32-bit register loses its high half
    if (n) {
        emit_cc_word(size, cc_src, W2);
        emit_cc_word(size, cc_dst, T0);
        s->static_cc_op = (right ? CC_OP_SARB : CC_OP_SHLB) + size;
    }
}

static void emit_shift_variable(TranslateContext *s, int size, int opnd, bool right, bool arith)
{
    int kind = !right ? SHIFT_LEFT : arith ? SHIFT_SAR : SHIFT_RIGHT;
    if (TW_PAIR && size == SIZE_QUAD && opnd != OPND_T0) {
        // A zero count leaves a 64-bit register and the flags alone: tested
        // first, with the register and CL read again past the branch instead
        // of carried over it in locals, and one pair shift by the count less
        // one, then by one.
        emit_cc_flush(s);
        int skip = ir_new_label();
        i32_opi(IR_OP_and_i32, T1, T1, 63);
        i32_brcondi(IR_COND_EQ, T1, 0, skip);
        env_ld_i32(T1, reg_off(R_ECX));
        i32_opi(IR_OP_and_i32, T1, T1, 63);
        i32_opi(IR_OP_add_i32, W3, T1, 0xffffffffu);
        tw_ld(T0, reg_off(opnd));
        emit_shift64_var(W0, T0, W3, kind);
        tw_shift(T0, W0, 1, right, arith);
        tw_st(T0, reg_off(opnd));
        tw_mov(cc_src, W0);
        tw_mov(cc_dst, T0);
        i32_movi(cc_op, uint32_t((right ? CC_OP_SARB : CC_OP_SHLB) + size));
        set_label(skip);
        s->static_cc_op = CC_OP_DYNAMIC;
        return;
    }
    emit_opnd_load(s, size, opnd, T0);
    tw_andi(T1, T1, target_ulong(count_mask(size)));
    tw_addi(W3, T1, target_ulong(target_long(-1)));
    if (right)
        extend(size, T0, arith);
    auto *shift = low_half_only(size) ? shift32_var : tw_shift_var;
    shift(W0, T0, W3, kind);   // unused when the count is 0
    shift(T0, T0, T1, kind);
    emit_opnd_store(s, size, opnd, T0);
    emit_cc_flush(s);
    int r = tw_new(true), sh = tw_new(true);
    tw_mov(r, T0);
    tw_mov(sh, W0);
    int skip = ir_new_label();
    tw_brcondi(IR_COND_EQ, T1, 0, skip);
    tw_mov(cc_src, sh);
    tw_mov(cc_dst, r);
    i32_movi(cc_op, uint32_t((right ? CC_OP_SARB : CC_OP_SHLB) + size));
    set_label(skip);
    s->static_cc_op = CC_OP_DYNAMIC;
    tw_free(r);
    tw_free(sh);
}

// OF from the top bits of the value before and after, CF from the rotated-in
// bit. The other flags stay where cc_op has them: the two go to cc_ocf under
// CC_OP_ROTATED, so no flag is computed here. Returns the cc_op that now holds
// (DYNAMIC: the CPU's was marked in place). With lazy, over a known cc_op, the
// two values themselves are kept and OF and CF left to whoever reads them.
static int emit_rotate_flags(TranslateContext *s, int size, int v, int orig, bool right, bool lazy = false)
{
    int bits = data_bits(size);
    int cc = s->static_cc_op;
    if (lazy && size != SIZE_QUAD && cc != CC_OP_DYNAMIC && cc != CC_OP_EFLAGS) {
        ir_gen_op2(IR_OP_mov_i32, cc_ocf, v);
        ir_gen_op2(IR_OP_mov_i32, cc_ocf_orig, orig);
        s->ocf_written = 1;
        return (cc & ~CC_OP_ROT_BITS) | CC_OP_ROTATED | CC_OP_ROT_LAZY | (right ? CC_OP_ROT_RIGHT : 0) |
               size << CC_OP_ROT_SIZE_SHIFT;
    }
    tw_xor(W1, orig, v);
    if (bits < 13)
        tw_shli(W1, W1, 12 - bits);
    else
        tw_shri(W1, W1, bits - 12);
    i32_opi(IR_OP_and_i32, W1, W1, CC_O);
    if (right)
        tw_shri(v, v, bits - 1);
    i32_opi(IR_OP_and_i32, v, v, 1);
    ir_gen_op3(IR_OP_or_i32, W1, W1, v);
    if (cc == CC_OP_EFLAGS) {
        i32_opi(IR_OP_and_i32, cc_src, cc_src, ~(CC_O | CC_C));
        ir_gen_op3(IR_OP_or_i32, cc_src, cc_src, W1);
        return cc;
    }
    ir_gen_op2(IR_OP_mov_i32, cc_ocf, W1);
    s->ocf_written = 1;
    if (cc == CC_OP_DYNAMIC) {
        // (over a lazy rotate's code, whose cc_ocf this one replaces)
        i32_opi(IR_OP_and_i32, cc_op, cc_op, uint32_t(~CC_OP_ROT_BITS));
        i32_opi(IR_OP_or_i32, cc_op, cc_op, uint32_t(CC_OP_ROTATED));
        return cc;
    }
    return (cc & ~CC_OP_ROT_BITS) | CC_OP_ROTATED;
}

static void emit_rotate_immediate(TranslateContext *s, int size, int opnd, int n, bool right)
{
    int bits = data_bits(size);
    int v = T0, orig = W0;
    emit_opnd_load(s, size, opnd, v);
    emit_zero_extend(size, v);
    tw_mov(orig, v);
    n &= count_mask(size);
    if (n && size == SIZE_LONG) {
        // The host rotates a 32-bit low half in one op; the high half stays clear.
        i32_opi(right ? IR_OP_rotr_i32 : IR_OP_rotl_i32, v, v, uint32_t(n));
    } else if (n) {
        int k = n & (bits - 1);
        tw_shift(W2, v, k, right, false);
        if (k)
            tw_shift(v, v, bits - k, !right, false);
        else
            tw_movi(v, 0);
        tw_or(v, v, W2);
    }
    emit_opnd_store(s, size, opnd, v);
    if (n)
        s->static_cc_op = emit_rotate_flags(s, size, v, orig, right, true);
}

static void emit_rotate(TranslateContext *s, int size, int opnd, bool right)
{
    int bits = data_bits(size);
    // Quads take two calls (the op budget); the rest rotates in the low half.
    auto *shift = !TW_PAIR ? ::tw_shift_var : size == SIZE_QUAD ? shift64_call : shift32_var;
    int v = tw_new(true), c = tw_new(true), orig = tw_new(true), a = tw_new(true);
    if (opnd == OPND_T0)
        tw_mov(a, A0);
    emit_opnd_load(s, size, opnd, v);
    tw_andi(c, T1, target_ulong(count_mask(size)));
    int l1 = ir_new_label();
    tw_brcondi(IR_COND_EQ, c, 0, l1);
    if (size < SIZE_LONG)
        tw_andi(W1, c, target_ulong(bits - 1));
    else
        tw_mov(W1, c);
    emit_zero_extend(size, v);
    tw_mov(orig, v);
    shift(W2, v, W1, right ? SHIFT_RIGHT : SHIFT_LEFT);
    int k = tw_const(target_ulong(bits));
    tw_sub(W1, k, W1);
    tw_free(k);
    shift(v, v, W1, right ? SHIFT_LEFT : SHIFT_RIGHT);
    tw_or(v, v, W2);
    set_label(l1);
    if (opnd == OPND_T0)
        tw_mov(A0, a);
    emit_opnd_store(s, size, opnd, v);
    emit_cc_flush(s);
    int l2 = ir_new_label();
    tw_brcondi(IR_COND_EQ, c, 0, l2);
    int cc = emit_rotate_flags(s, size, v, orig, right);
    if (cc != s->static_cc_op)
        i32_movi(cc_op, uint32_t(cc));
    set_label(l2);
    if (cc != s->static_cc_op)   // flags as they were when the count is 0
        s->static_cc_op = CC_OP_DYNAMIC;
    tw_free(v);
    tw_free(c);
    tw_free(orig);
    tw_free(a);
}

static void emit_rotate_through_carry(TranslateContext *s, int size, int opnd, bool right)
{
    typedef target_ulong RclFn(target_ulong, target_ulong);
    static RclFn *const fns[2][4] = {
#if VEXA_TARGET_BITS == 64
        { rclb, rclw, rcll, rclq }, { rcrb, rcrw, rcrl, rcrq },
#else
        { rclb, rclw, rcll, nullptr }, { rcrb, rcrw, rcrl, nullptr },
#endif
    };
    emit_cc_flush(s);   // the helper reads the flags through the CPU's cc_op
    emit_opnd_load(s, size, opnd, T0);
    int args[2] = { T0, T1 };
    emit_helper(helper_addr(fns[right][size]), 0, tw_ret_mask() | tw_arg_mask(0) | tw_arg_mask(1), T0, 2, args);
    emit_opnd_store(s, size, opnd, T0);
    int skip = ir_new_label();
    tw_brcondi(IR_COND_EQ, cc_tmp, target_ulong(target_long(-1)), skip);
    tw_mov(cc_src, cc_tmp);
    tw_discard(cc_dst);
    i32_movi(cc_op, CC_OP_EFLAGS);
    set_label(skip);
    s->static_cc_op = CC_OP_DYNAMIC;
}

enum { OP_ROL, OP_ROR, OP_RCL, OP_RCR, OP_SHL, OP_SHR, OP_SAL, OP_SAR };

// Count in T1 (source 17) or in register `source`.
static void emit_shift_group(TranslateContext *s, int op, int size, int opnd, int source)
{
    if (source != 17)
        tw_ld(T1, reg_off(source));   // the whole register: only the masked bits count
    switch (op) {
    case OP_ROL: emit_rotate(s, size, opnd, false); break;
    case OP_ROR: emit_rotate(s, size, opnd, true); break;
    case OP_RCL: emit_rotate_through_carry(s, size, opnd, false); break;
    case OP_RCR: emit_rotate_through_carry(s, size, opnd, true); break;
    case OP_SHR: emit_shift_variable(s, size, opnd, true, false); break;
    case OP_SAR: emit_shift_variable(s, size, opnd, true, true); break;
    default: emit_shift_variable(s, size, opnd, false, false); break;
    }
}

// C0, C1, D0, D1, D2, D3
bool translate_shift_group(TranslateContext *s, DecodeState *d)
{
    int b = d->opcode;
    int size = (b & 1) ? wsize(s) : SIZE_BYTE;
    int op = (d->modrm >> 3) & 7;
    int opnd = modrm_rm(s, d);
    if (!modrm_is_reg(d)) {
        if (b == 0xc0 || b == 0xc1)
            s->rip_imm_bytes = 1;
        emit_modrm_address(s, d->modrm);
        opnd = OPND_T0;
    }
    if (b >= 0xd2) {
        emit_shift_group(s, op, size, opnd, R_ECX);
        return true;
    }
    int n = b <= 0xc1 ? int(fetch_u8(s)) : 1;
    switch (op) {
    case OP_ROL: case OP_ROR:
        emit_rotate_immediate(s, size, opnd, n, op == OP_ROR);
        break;
    case OP_RCL: case OP_RCR:
        tw_movi(T1, target_ulong(n));
        emit_shift_group(s, op, size, opnd, 17);
        break;
    case OP_SHR:
        emit_shift_immediate(s, size, opnd, n, true, false);
        break;
    case OP_SAR:
        emit_shift_immediate(s, size, opnd, n, true, true);
        break;
    default:
        emit_shift_immediate(s, size, opnd, n, false, false);
        break;
    }
    return true;
}

// 0F A4 SHLD imm8, 0F A5 SHLD CL, 0F AC SHRD imm8, 0F AD SHRD CL
bool translate_shld_shrd(TranslateContext *s, DecodeState *d)
{
    int size = wsize(s), bits = data_bits(size);
    bool right = d->opcode >= 0x1ac, imm = !(d->opcode & 1);
    int opnd = modrm_rm(s, d);
    if (!modrm_is_reg(d)) {
        if (imm)
            s->rip_imm_bytes = 1;
        emit_modrm_address(s, d->modrm);
        opnd = OPND_T0;
    }
    tw_ld(T1, reg_off(modrm_reg(s, d)));
    if (imm)
        tw_movi(W0, fetch_u8(s));
    else
        tw_ld(W0, reg_off(R_ECX));

    // Three or four shifts: inline only where they fit the low half.
    auto *shift = !TW_PAIR ? ::tw_shift_var : size == SIZE_LONG ? shift32_var : shift64_call;
    int v = tw_new(true), sv = tw_new(true), c = tw_new(true), a = tw_new(true);
    if (opnd == OPND_T0)
        tw_mov(a, A0);
    emit_opnd_load(s, size, opnd, v);
    tw_andi(W0, W0, target_ulong(count_mask(size)));
    tw_mov(sv, T1);
    tw_mov(c, W0);
    int l1 = ir_new_label();
    tw_brcondi(IR_COND_EQ, c, 0, l1);
    tw_addi(W3, c, target_ulong(target_long(-1)));
    int k = tw_const(target_ulong(size == SIZE_WORD ? 32 : bits));
    if (size == SIZE_WORD) {
        // The 32-bit value of source and destination keeps rotating for counts of 17-31.
        tw_andi(v, v, 0xffff);
        if (!right) {
            tw_shli(sv, sv, 16);
            tw_or(sv, sv, v);
            tw_clear_high(sv);
            shift(W2, v, W3, SHIFT_LEFT);
            tw_sub(W1, k, W3);
            shift(W4, sv, W1, SHIFT_RIGHT);
            tw_or(W2, W2, W4);
            shift(v, v, c, SHIFT_LEFT);
            tw_sub(W3, k, c);
            shift(sv, sv, W3, SHIFT_RIGHT);
            tw_or(v, v, sv);
        } else {
            tw_shli(W1, sv, 16);
            tw_or(v, v, W1);
            tw_clear_high(v);
            shift(W2, v, W3, SHIFT_RIGHT);
            tw_sub(W3, k, c);
            shift(W1, v, W3, SHIFT_LEFT);
            shift(v, v, c, SHIFT_RIGHT);
            tw_or(v, v, W1);
        }
    } else if (!right) {
        if (size == SIZE_LONG)
            tw_clear_high(sv);
        shift(W2, v, W3, SHIFT_LEFT);
        shift(v, v, c, SHIFT_LEFT);
        tw_sub(W3, k, c);
        shift(sv, sv, W3, SHIFT_RIGHT);
        tw_or(v, v, sv);
    } else {
        if (size == SIZE_LONG)
            tw_clear_high(v);
        shift(W2, v, W3, SHIFT_RIGHT);
        shift(v, v, c, SHIFT_RIGHT);
        tw_sub(W3, k, c);
        shift(sv, sv, W3, SHIFT_LEFT);
        tw_or(v, v, sv);
    }
    tw_free(k);
    tw_mov(sv, W2);   // shifted by one bit less than the count: the carry source
    set_label(l1);
    if (opnd == OPND_T0)
        tw_mov(A0, a);
    emit_opnd_store(s, size, opnd, v);
    emit_cc_flush(s);
    int l2 = ir_new_label();
    tw_brcondi(IR_COND_EQ, c, 0, l2);
    tw_mov(cc_src, sv);
    tw_mov(cc_dst, v);
    i32_movi(cc_op, uint32_t((right ? CC_OP_SARB : CC_OP_SHLB) + size));
    set_label(l2);
    s->static_cc_op = CC_OP_DYNAMIC;
    tw_free(v);
    tw_free(sv);
    tw_free(c);
    tw_free(a);
    return true;
}

// Bit test ops 0 BT, 1 BTS, 2 BTR, 3 BTC on T0 with the offset in T1.
// W1 := the quad with bit T1 (0-63) set: one 32-bit shift, then the half chosen.
static void emit_quad_bit(void)
{
    int one = ir_const_i32(1), m = ir_new_temp_i32(false);
    ir_gen_op3(IR_OP_shl_i32, W1, one, T1);
    i32_opi(IR_OP_shl_i32, m, T1, 26);
    i32_opi(IR_OP_sar_i32, m, m, 31);
    ir_gen_op3(IR_OP_and_i32, hi(W1), W1, m);
    ir_gen_op3(IR_OP_xor_i32, W1, W1, hi(W1));
    ir_free_temp_i32(m);
    ir_free_temp_i32(one);
}

static void emit_bit_op(TranslateContext *s, int size, int opnd, int op)
{
    auto *shift = low_half_only(size) ? shift32_var : ::tw_shift_var;
    tw_andi(T1, T1, target_ulong(data_bits(size) - 1));
    if (op == 0) {
        shift(cc_src, T0, T1, SHIFT_RIGHT);
    } else {
        shift(W2, T0, T1, SHIFT_RIGHT);
        if (TW_PAIR && size == SIZE_QUAD) {
            emit_quad_bit();
        } else {
            int one = tw_const(1);
            shift(W1, one, T1, SHIFT_LEFT);
            tw_free(one);
        }
        if (op == 1) {
            tw_or(T0, T0, W1);
        } else if (op == 2) {
            ir_gen_op2(IR_OP_not_i32, W1, W1);
            if (TW_PAIR)
                ir_gen_op2(IR_OP_not_i32, hi(W1), hi(W1));
            tw_and(T0, T0, W1);
        } else {
            tw_xor(T0, T0, W1);
        }
        emit_opnd_store(s, size, opnd, T0);
        tw_mov(cc_src, W2);
    }
    tw_movi(cc_dst, 0);
    s->static_cc_op = CC_OP_SARB + size;
}

// 0F A3 BT, 0F AB BTS, 0F B3 BTR, 0F BB BTC
bool translate_bt(TranslateContext *s, DecodeState *d)
{
    int size = wsize(s);
    int op = (d->opcode >> 3) & 3;
    tw_ld(T1, reg_off(modrm_reg(s, d)));
    int opnd = modrm_rm(s, d);
    if (modrm_is_reg(d)) {
        tw_ld(T0, reg_off(opnd));
    } else {
        // The offset selects the word containing the bit, also below the base.
        emit_modrm_address(s, d->modrm);
        emit_sign_extend(size, T1);
        tw_sari(W1, T1, 3 + size);
        tw_shli(W1, W1, size);
        tw_add(A0, A0, W1);
        emit_mem_load(s, size, false, T0);
        opnd = OPND_T0;
    }
    emit_bit_op(s, size, opnd, op);
    return true;
}

// 0F BA: group 8, BT/BTS/BTR/BTC with an immediate offset
bool translate_bt_imm(TranslateContext *s, DecodeState *d)
{
    int size = wsize(s);
    int op = (d->modrm >> 3) & 7;
    int opnd = modrm_rm(s, d);
    if (modrm_is_reg(d)) {
        tw_ld(T0, reg_off(opnd));
    } else {
        s->rip_imm_bytes = 1;
        emit_modrm_address(s, d->modrm);
        emit_mem_load(s, size, false, T0);
        opnd = OPND_T0;
    }
    tw_movi(T1, fetch_u8(s));
    if (op < 4)
        return false;
    emit_bit_op(s, size, opnd, op - 4);
    return true;
}

// T0 := the index of the lowest (BSF) or highest (BSR) set bit of target
// word T0 (not zero), by the host's own scan: a pair scans the half that
// decides (BSF's low one, BSR's high one) unless it is 0, then the other.
static void emit_bit_scan(int size, bool forward)
{
    IrOpc scan = forward ? IR_OP_bsf_i32 : IR_OP_bsr_i32;
    if (!TW_PAIR || size < SIZE_QUAD) {
        ir_gen_op2(scan, T0, T0);
        tw_clear_high(T0);
        return;
    }
    int zm = ir_new_temp_i32(false), x = ir_new_temp_i32(false);
    // zm: -1 when the high half is the one scanned, else 0
    int decides = forward ? T0 : hi(T0);
    ir_gen_op2(IR_OP_neg_i32, zm, decides);
    ir_gen_op3(IR_OP_or_i32, zm, zm, decides);
    if (forward) {
        i32_opi(IR_OP_shr_i32, zm, zm, 31);
        i32_opi(IR_OP_sub_i32, zm, zm, 1);
    } else {
        i32_opi(IR_OP_sar_i32, zm, zm, 31);
    }
    ir_gen_op3(IR_OP_xor_i32, x, T0, hi(T0));
    ir_gen_op3(IR_OP_and_i32, x, x, zm);
    ir_gen_op3(IR_OP_xor_i32, x, x, T0);
    ir_gen_op2(scan, T0, x);
    i32_opi(IR_OP_and_i32, zm, zm, 32);
    ir_gen_op3(IR_OP_add_i32, T0, T0, zm);
    tw_clear_high(T0);
    ir_free_temp_i32(zm);
    ir_free_temp_i32(x);
}

// 0F BC BSF, 0F BD BSR: a zero source leaves the destination untouched.
bool translate_bsf_bsr(TranslateContext *s, DecodeState *d)
{
    int size = wsize(s);
    bool bsf = d->opcode == 0x1bc;
    // A register source is read again past the zero test instead of being
    // carried over it in a local.
    bool reread = modrm_is_reg(d);
    if (reread) {
        emit_reg_read(s, size, modrm_rm(s, d), T0);
    } else {
        emit_modrm_address(s, d->modrm);
        emit_mem_load(s, size, false, T0);
    }
    emit_zero_extend(size, T0);
    int l = ir_new_label();
    tw_movi(cc_dst, 0);
    int t = -1;
    if (reread) {
        tw_brcondi(IR_COND_EQ, T0, 0, l);
        emit_reg_read(s, size, modrm_rm(s, d), T0);
        emit_zero_extend(size, T0);
    } else {
        t = tw_new(true);
        tw_mov(t, T0);
        tw_brcondi(IR_COND_EQ, t, 0, l);
        tw_mov(T0, t);
    }
    emit_bit_scan(size, bsf);
    emit_reg_write(s, size, modrm_reg(s, d), T0);
    tw_movi(cc_dst, 1);
    set_label(l);
    tw_discard(cc_src);
    s->static_cc_op = CC_OP_LOGICB + size;
    if (t >= 0)
        tw_free(t);
    return true;
}

// F3 0F B8
bool translate_popcnt(TranslateContext *s, DecodeState *d)
{
    if ((s->prefix_bits & 7) != PFX_REP || !(s->cpuid_1_ecx & 0x800000))
        return false;
    int size = (s->prefix_bits & PFX_OPSIZE) ? SIZE_WORD : s->op_size == 2 ? SIZE_QUAD : SIZE_LONG;
    if (modrm_is_reg(d)) {
        tw_ld(T0, reg_off(modrm_rm(s, d)));
    } else {
        emit_modrm_address(s, d->modrm);
        emit_mem_load(s, size, false, T0);
    }
    int args[2] = { T0, ir_const_i32(uint32_t(size)) };
    emit_helper(helper_addr(popcnt), 0, tw_ret_mask() | tw_arg_mask(0), T0, 2, args);
    ir_free_temp_i32(args[1]);
    emit_reg_write(s, size, modrm_reg(s, d), T0);
    s->static_cc_op = CC_OP_EFLAGS;
    return true;
}
