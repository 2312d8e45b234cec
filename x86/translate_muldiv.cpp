// Multiply, divide, decimal and exchange instructions: group 3 (TEST, NOT, NEG,
// MUL, IMUL, DIV, IDIV), IMUL with two and three operands, DAA/DAS/AAA/AAS,
// AAM/AAD, SALC, CMPXCHG, XADD, CMPXCHG8B/16B and BSWAP. Products up to the
// target word are expanded inline; the MUL flag rule reads cc_src as "the
// product overflowed the operand size".
#include "x86/cc_helper.h"
#include "x86/exception.h"
#include "x86/int_helper.h"
#include "x86/translate.h"
#include "x86/translate_ir.h"

// (lo, hi) := the signed 64-bit product of the 32-bit values a and b.
static void imul32_pair(int lo, int hi_, int a, int b)
{
    // unsigned to signed: subtract b when a < 0 and a when b < 0
    int c = ir_new_temp_i32(false);
    i32_opi(IR_OP_sar_i32, I0, a, 31);
    ir_gen_op3(IR_OP_and_i32, c, I0, b);
    i32_opi(IR_OP_sar_i32, I0, b, 31);
    ir_gen_op3(IR_OP_and_i32, I0, I0, a);
    ir_gen_op3(IR_OP_add_i32, c, c, I0);
    ir_gen_op4(IR_OP_mulu2_i32, lo, hi_, a, b);
    ir_gen_op3(IR_OP_sub_i32, hi_, hi_, c);
    ir_free_temp_i32(c);
}

#if VEXA_TARGET_BITS == 64
// The 128-bit product of the pairs a and b into lo (pair) and up (pair),
// signed or not, from four 32-bit products; no branch, no call.
static void mul64_pair(int lo, int up, int a, int b, bool sign)
{
    int p0 = ir_new_temp_i32(false), p1 = ir_new_temp_i32(false), q0 = ir_new_temp_i32(false);
    int q1 = ir_new_temp_i32(false), w1 = ir_new_temp_i32(false), k = ir_new_temp_i32(false);
    int w2 = ir_new_temp_i32(false), w3 = ir_new_temp_i32(false), z = ir_const_i32(0);
    ir_gen_op4(IR_OP_mulu2_i32, p0, p1, a, b);
    ir_gen_op4(IR_OP_mulu2_i32, q0, q1, a, hi(b));
    ir_gen_op6(IR_OP_add2_i32, w1, k, p1, z, q0, z);
    ir_gen_op4(IR_OP_mulu2_i32, p1, q0, hi(a), b);
    ir_gen_op6(IR_OP_add2_i32, w1, k, w1, k, p1, z);
    ir_gen_op6(IR_OP_add2_i32, w2, w3, q1, z, q0, z);
    ir_gen_op6(IR_OP_add2_i32, w2, w3, w2, w3, k, z);
    ir_gen_op4(IR_OP_mulu2_i32, p1, q0, hi(a), hi(b));
    ir_gen_op6(IR_OP_add2_i32, w2, w3, w2, w3, p1, q0);
    if (sign) {
        // less b when a < 0 and a when b < 0, in the high quad
        for (int i = 0; i < 2; i++) {
            int x = i ? b : a, y = i ? a : b;
            i32_opi(IR_OP_sar_i32, k, hi(x), 31);
            ir_gen_op3(IR_OP_and_i32, p1, y, k);
            ir_gen_op3(IR_OP_and_i32, q0, hi(y), k);
            ir_gen_op6(IR_OP_sub2_i32, w2, w3, w2, w3, p1, q0);
        }
    }
    ir_gen_op2(IR_OP_mov_i32, lo, p0);
    ir_gen_op2(IR_OP_mov_i32, hi(lo), w1);
    ir_gen_op2(IR_OP_mov_i32, up, w2);
    ir_gen_op2(IR_OP_mov_i32, hi(up), w3);
    for (int t : { p0, p1, q0, q1, w1, k, w2, w3, z })
        ir_free_temp_i32(t);
}

// cc_src := non-zero when the signed quad product (lo, up) overflows lo.
static void signed_overflow_to_cc_src(int lo, int up)
{
    int sign = ir_new_temp_i32(false);
    i32_opi(IR_OP_sar_i32, sign, hi(lo), 31);
    ir_gen_op3(IR_OP_xor_i32, cc_src, up, sign);
    ir_gen_op3(IR_OP_xor_i32, sign, hi(up), sign);
    ir_gen_op3(IR_OP_or_i32, cc_src, cc_src, sign);
    tw_clear_high(cc_src);
    ir_free_temp_i32(sign);
}
#endif

// Byte and word products fit the low half; the high half follows the sign.
static void mul_low(int d, int a, int b, bool sign)
{
    ir_gen_op3(IR_OP_mul_i32, d, a, b);
    if (sign)
        tw_from_low_s(d);
    else
        tw_from_low_u(d);
}

static void emit_mul(TranslateContext *s, int size)
{
    switch (size) {
    case SIZE_BYTE:
        tw_andi(T0, T0, 0xff);
        tw_andi(T1, T1, 0xff);
        mul_low(T0, T0, T1, false);
        emit_reg_write(s, SIZE_WORD, R_EAX, T0);
        tw_mov(cc_dst, T0);
        tw_andi(cc_src, T0, 0xff00);
        s->static_cc_op = CC_OP_MULB;
        break;
    case SIZE_WORD:
        tw_andi(T0, T0, 0xffff);
        tw_andi(T1, T1, 0xffff);
        mul_low(T0, T0, T1, false);
        emit_reg_write(s, SIZE_WORD, R_EAX, T0);
        tw_mov(cc_dst, T0);
        tw_shri(T0, T0, 16);
        emit_reg_write(s, SIZE_WORD, R_EDX, T0);
        tw_mov(cc_src, T0);
        s->static_cc_op = CC_OP_MULW;
        break;
    case SIZE_LONG:
        if (TW_PAIR) {
            ir_gen_op4(IR_OP_mulu2_i32, T0, hi(T0), T0, T1);
            emit_reg_write(s, SIZE_LONG, R_EAX, T0);
            tw_mov(cc_dst, T0);
            tw_shri(T0, T0, 32);
        } else {
            ir_gen_op4(IR_OP_mulu2_i32, T0, I1, T0, T1);
            emit_reg_write(s, SIZE_LONG, R_EAX, T0);
            tw_mov(cc_dst, T0);
            ir_gen_op2(IR_OP_mov_i32, T0, I1);
        }
        emit_reg_write(s, SIZE_LONG, R_EDX, T0);
        tw_mov(cc_src, T0);
        s->static_cc_op = CC_OP_MULL;
        break;
#if VEXA_TARGET_BITS == 64
    default:   // quad: RDX:RAX := RAX * T0
        tw_ld(T1, reg_off(R_EAX));
        mul64_pair(T1, W1, T1, T0, false);
        emit_reg_write(s, SIZE_QUAD, R_EAX, T1);
        emit_reg_write(s, SIZE_QUAD, R_EDX, W1);
        tw_mov(cc_dst, T1);
        tw_mov(cc_src, W1);
        s->static_cc_op = CC_OP_MULQ;
        break;
#endif
    }
}

static void emit_imul(TranslateContext *s, int size)
{
    switch (size) {
    case SIZE_BYTE: case SIZE_WORD:
        emit_sign_extend(size, T0);
        emit_sign_extend(size, T1);
        mul_low(T0, T0, T1, true);
        emit_reg_write(s, SIZE_WORD, R_EAX, T0);
        tw_mov(cc_dst, T0);
        tw_mov(W1, T0);
        emit_sign_extend(size, W1);
        tw_sub(cc_src, T0, W1);
        if (size == SIZE_WORD) {
            tw_shri(T0, T0, 16);
            emit_reg_write(s, SIZE_WORD, R_EDX, T0);
        }
        s->static_cc_op = size == SIZE_BYTE ? CC_OP_MULB : CC_OP_MULW;
        break;
    case SIZE_LONG:
        if (TW_PAIR) {
            imul32_pair(T0, hi(T0), T0, T1);
            emit_reg_write(s, SIZE_LONG, R_EAX, T0);
            tw_mov(cc_dst, T0);
            tw_mov(W1, T0);
            tw_from_low_s(W1);
            tw_sub(cc_src, T0, W1);
            tw_shri(T0, T0, 32);
        } else {
            imul32_pair(T0, I1, T0, T1);
            emit_reg_write(s, SIZE_LONG, R_EAX, T0);
            tw_mov(cc_dst, T0);
            i32_opi(IR_OP_sar_i32, W1, T0, 31);
            ir_gen_op3(IR_OP_sub_i32, cc_src, I1, W1);
            ir_gen_op2(IR_OP_mov_i32, T0, I1);
        }
        emit_reg_write(s, SIZE_LONG, R_EDX, T0);
        s->static_cc_op = CC_OP_MULL;
        break;
#if VEXA_TARGET_BITS == 64
    default:
        tw_ld(T1, reg_off(R_EAX));
        mul64_pair(T1, W1, T1, T0, true);
        emit_reg_write(s, SIZE_QUAD, R_EAX, T1);
        emit_reg_write(s, SIZE_QUAD, R_EDX, W1);
        tw_mov(cc_dst, T1);
        signed_overflow_to_cc_src(T1, W1);
        s->static_cc_op = CC_OP_MULQ;
        break;
#endif
    }
}

static void emit_divide(TranslateContext *s, DecodeState *d, int size, bool sign)
{
    typedef void DivFn(target_ulong);
    static DivFn *const fns[2][3] = {
        { divb_AL, divw_AX, divl_EAX },
        { idivb_AL, idivw_AX, idivl_EAX },
    };
    // The helper raises #DE without a state restore: the flags of the
    // instructions before must already be in the CPU.
    emit_cc_flush(s);
    emit_store_eip_const(cur_eip(s, d));
    void *fn;
#if VEXA_TARGET_BITS == 64
    if (size == SIZE_QUAD)
        fn = sign ? helper_addr(idivq_EAX) : helper_addr(divq_EAX);
    else
#endif
        fn = helper_addr(fns[sign][size]);
    emit_helper(fn, 0, tw_arg_mask(0), -1, 1, &T0);
}

// F6, F7
bool translate_group3(TranslateContext *s, DecodeState *d)
{
    int size = d->opcode == 0xf6 ? SIZE_BYTE : wsize(s);
    int op = (d->modrm >> 3) & 7;
    int opnd = modrm_rm(s, d);
    if (!modrm_is_reg(d)) {
        if (op == 0)
            s->rip_imm_bytes = imm_bytes(size);
        emit_modrm_address(s, d->modrm);
        opnd = OPND_T0;
    }
    emit_opnd_load(s, size, opnd, T0);
    switch (op) {
    case 0:
        tw_movi(T1, fetch_imm(s, size));
        tw_discard(cc_src);
        tw_and(cc_dst, T0, T1);
        s->static_cc_op = CC_OP_LOGICB + size;
        return true;
    case 1:
        return false;
    case 2:
        ir_gen_op2(IR_OP_not_i32, T0, T0);
        if (TW_PAIR)
            ir_gen_op2(IR_OP_not_i32, hi(T0), hi(T0));
        emit_opnd_store(s, size, opnd, T0);
        return true;
    case 3: {
        int z = tw_const(0);
        tw_sub(T0, z, T0);
        emit_opnd_store(s, size, opnd, T0);
        tw_sub(cc_src, z, T0);
        tw_free(z);
        tw_mov(cc_dst, T0);
        s->static_cc_op = CC_OP_SUBB + size;
        return true;
    }
    case 4: case 5:
        if (size != SIZE_QUAD)
            tw_ld(T1, reg_off(R_EAX));
        if (op == 4)
            emit_mul(s, size);
        else
            emit_imul(s, size);
        return true;
    default:
        emit_divide(s, d, size, op == 7);
        return true;
    }
}

// 69 IMUL r, r/m, imm16/32; 6B IMUL r, r/m, imm8; 0F AF IMUL r, r/m
bool translate_imul(TranslateContext *s, DecodeState *d)
{
    int size = wsize(s);
    int reg = modrm_reg(s, d);
    if (d->opcode == 0x69)
        s->rip_imm_bytes = size == SIZE_WORD ? 2 : 4;
    else if (d->opcode == 0x6b)
        s->rip_imm_bytes = 1;
    if (modrm_is_reg(d)) {
        tw_ld(T0, reg_off(modrm_rm(s, d)));
    } else {
        emit_modrm_address(s, d->modrm);
        emit_mem_load(s, size, false, T0);
    }
    if (d->opcode == 0x69)
        tw_movi(T1, size == SIZE_WORD ? target_ulong(fetch_u16(s)) : target_ulong(target_long(int32_t(fetch_u32(s)))));
    else if (d->opcode == 0x6b)
        tw_movi(T1, target_ulong(target_long(int8_t(fetch_u8(s)))));
    else
        tw_ld(T1, reg_off(reg));
    switch (size) {
#if VEXA_TARGET_BITS == 64
    case SIZE_QUAD:
        mul64_pair(T0, W1, T0, T1, true);
        tw_mov(cc_dst, T0);
        signed_overflow_to_cc_src(T0, W1);
        emit_reg_write(s, SIZE_QUAD, reg, T0);
        break;
#endif
    case SIZE_LONG:
        if (TW_PAIR) {
            imul32_pair(T0, hi(T0), T0, T1);
            tw_mov(cc_dst, T0);
            tw_mov(W1, T0);
            tw_from_low_s(W1);
            tw_sub(cc_src, T0, W1);
        } else {
            imul32_pair(T0, I1, T0, T1);
            i32_opi(IR_OP_sar_i32, W1, T0, 31);
            ir_gen_op3(IR_OP_sub_i32, cc_src, I1, W1);
            tw_mov(cc_dst, T0);
        }
        emit_reg_write(s, SIZE_LONG, reg, T0);
        break;
    default:
        emit_sign_extend(SIZE_WORD, T0);
        emit_sign_extend(SIZE_WORD, T1);
        mul_low(T0, T0, T1, true);
        tw_mov(cc_dst, T0);
        tw_mov(W1, T0);
        emit_sign_extend(SIZE_WORD, W1);
        tw_sub(cc_src, T0, W1);
        emit_reg_write(s, SIZE_WORD, reg, T0);
        break;
    }
    s->static_cc_op = CC_OP_MULB + size;
    return true;
}

// 27 DAA, 2F DAS, 37 AAA, 3F AAS (not in 64-bit code)
bool translate_decimal(TranslateContext *s, DecodeState *d)
{
    emit_cc_flush(s);
    void *fn = d->opcode == 0x27 ? helper_addr(daa) : d->opcode == 0x2f ? helper_addr(das)
               : d->opcode == 0x37 ? helper_addr(aaa) : helper_addr(aas);
    emit_helper(fn, 0, 0, -1, 0, nullptr);
    s->static_cc_op = CC_OP_EFLAGS;
    return true;
}

// D4 AAM, D5 AAD (not in 64-bit code)
bool translate_aam_aad(TranslateContext *s, DecodeState *d)
{
    uint32_t base = fetch_u8(s);
    if (d->opcode == 0xd4 && base == 0) {
        emit_raise_exception(s, EXCP_DE, cur_eip(s, d));
        return true;
    }
    int k = ir_const_i32(base);
    emit_helper(d->opcode == 0xd4 ? helper_addr(aam) : helper_addr(aad), 0, 0, -1, 1, &k);
    ir_free_temp_i32(k);
    s->static_cc_op = CC_OP_LOGICB;
    return true;
}

// D6 SALC (not in 64-bit code): AL := CF ? 0xFF : 0, flags unchanged
bool translate_salc(TranslateContext *s, DecodeState *)
{
    emit_carry(s, T0);
    int z = tw_const(0);
    tw_sub(T0, z, T0);
    tw_free(z);
    emit_reg_write(s, SIZE_BYTE, R_EAX, T0);
    return true;
}

// 0F B0, 0F B1: memory is written in both outcomes.
bool translate_cmpxchg(TranslateContext *s, DecodeState *d)
{
    int size = d->opcode == 0x1b0 ? SIZE_BYTE : wsize(s);
    int dv = tw_new(true), sv = tw_new(true), r = tw_new(true), a = tw_new(true);
    emit_reg_read(s, size, modrm_reg(s, d), sv);
    int rm = modrm_rm(s, d);
    if (modrm_is_reg(d)) {
        emit_reg_read(s, size, rm, dv);
    } else {
        emit_modrm_address(s, d->modrm);
        tw_mov(a, A0);
        emit_mem_load(s, size, false, dv);
    }
    int equal = ir_new_label();
    tw_ld(r, reg_off(R_EAX));
    tw_sub(r, r, dv);
    emit_zero_extend(size, r);
    tw_brcondi(IR_COND_EQ, r, 0, equal);
    if (modrm_is_reg(d)) {
        int done = ir_new_label();
        emit_reg_write(s, size, R_EAX, dv);
        ir_br(done);
        set_label(equal);
        emit_reg_write(s, size, rm, sv);
        set_label(done);
    } else {
        tw_mov(sv, dv);
        emit_reg_write(s, size, R_EAX, dv);
        set_label(equal);
        tw_mov(A0, a);
        emit_mem_store(s, size, sv);
    }
    tw_mov(cc_src, dv);
    tw_mov(cc_dst, r);
    s->static_cc_op = CC_OP_SUBB + size;
    tw_free(dv);
    tw_free(sv);
    tw_free(r);
    tw_free(a);
    return true;
}

// 0F C0, 0F C1: with both operands naming one register it ends with the sum.
bool translate_xadd(TranslateContext *s, DecodeState *d)
{
    int size = d->opcode == 0x1c0 ? SIZE_BYTE : wsize(s);
    int reg = modrm_reg(s, d);
    emit_reg_read(s, size, reg, T0);
    if (modrm_is_reg(d)) {
        int rm = modrm_rm(s, d);
        emit_reg_read(s, size, rm, T1);
        tw_add(T0, T0, T1);
        emit_reg_write(s, size, reg, T1);
        emit_reg_write(s, size, rm, T0);
    } else {
        emit_modrm_address(s, d->modrm);
        emit_mem_load(s, size, false, T1);
        tw_add(T0, T0, T1);
        emit_mem_store(s, size, T0);
        emit_reg_write(s, size, reg, T1);
    }
    tw_mov(cc_src, T1);
    tw_mov(cc_dst, T0);
    s->static_cc_op = CC_OP_ADDB + size;
    return true;
}

// 0F C7 /1: CMPXCHG8B m64, CMPXCHG16B m128 (REX.W)
bool translate_cmpxchg8b(TranslateContext *s, DecodeState *d)
{
    if (modrm_is_reg(d) || ((d->modrm >> 3) & 7) != 1)
        return false;
    void *fn = helper_addr(cmpxchg8b);
#if VEXA_TARGET_BITS == 64
    if (s->op_size == 2) {
        if (!(s->cpuid_1_ecx & 0x2000))
            return false;
        fn = helper_addr(cmpxchg16b);
    } else
#endif
    if (!(s->cpuid_1_edx & 0x100)) {
        return false;
    }
    emit_store_eip_const(cur_eip(s, d));
    emit_cc_flush(s);
    emit_modrm_address(s, d->modrm);
    emit_helper(fn, 0, tw_arg_mask(0), -1, 1, &A0);
    s->static_cc_op = CC_OP_EFLAGS;
    return true;
}

// 0F C8-0F CF: no 16-bit form; a 66 prefix swaps 32 bits.
bool translate_bswap(TranslateContext *s, DecodeState *d)
{
    int reg = (d->opcode & 7) | rex_b(s);
    tw_ld(T0, reg_off(reg));
    if (TW_PAIR && s->op_size == 2) {
        ir_gen_op2(IR_OP_bswap32_i32, W1, T0);
        ir_gen_op2(IR_OP_bswap32_i32, T0, hi(T0));
        ir_gen_op2(IR_OP_mov_i32, hi(T0), W1);
        tw_st(T0, reg_off(reg));
        return true;
    }
    ir_gen_op2(IR_OP_bswap32_i32, T0, T0);
    emit_reg_write(s, SIZE_LONG, reg, T0);
    return true;
}
