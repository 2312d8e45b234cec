// Target-word IR forms of the translator. A target word is one 32-bit
// temporary in vexa-pc32 and a pair (index, index + 1, low half first) in
// vexa-pc64; these inlines hide the difference from the instruction families.
#pragma once
#include <cstddef>
#include "tcg/i386/tcg-target.h"
#include "tcg/tcg.h"
#include "x86/translate.h"

#if VEXA_TARGET_BITS == 64
enum { TW_PAIR = 1 };
#else
enum { TW_PAIR = 0 };
#endif

static inline int hi(int t) { return t + 1; }

static inline int tw_new(bool local) { return TW_PAIR ? ir_new_temp_i64(local) : ir_new_temp_i32(local); }
static inline void tw_free(int t)
{
    if (TW_PAIR)
        ir_free_temp_i64(t);
    else
        ir_free_temp_i32(t);
}
static inline int tw_const(target_ulong v)
{
    return TW_PAIR ? ir_const_i64(uint64_t(v)) : ir_const_i32(uint32_t(v));
}
static inline void i32_movi(int t, uint32_t v) { ir_gen_op2(IR_OP_movi_i32, t, v); }
static inline void tw_movi(int t, target_ulong v)
{
    i32_movi(t, uint32_t(v));
    if (TW_PAIR)
        i32_movi(hi(t), uint32_t(uint64_t(v) >> 32));
}
static inline void tw_mov(int d, int a)
{
    ir_gen_op2(IR_OP_mov_i32, d, a);
    if (TW_PAIR)
        ir_gen_op2(IR_OP_mov_i32, hi(d), hi(a));
}
static inline void tw_clear_high(int t)
{
    if (TW_PAIR)
        i32_movi(hi(t), 0);
}
static inline void tw_add(int d, int a, int b)
{
    if (TW_PAIR)
        ir_gen_op6(IR_OP_add2_i32, d, hi(d), a, hi(a), b, hi(b));
    else
        ir_gen_op3(IR_OP_add_i32, d, a, b);
}
static inline void tw_sub(int d, int a, int b)
{
    if (TW_PAIR)
        ir_gen_op6(IR_OP_sub2_i32, d, hi(d), a, hi(a), b, hi(b));
    else
        ir_gen_op3(IR_OP_sub_i32, d, a, b);
}
static inline void tw_logic(IrOpc op, int d, int a, int b)
{
    ir_gen_op3(op, d, a, b);
    if (TW_PAIR)
        ir_gen_op3(op, hi(d), hi(a), hi(b));
}
static inline void tw_and(int d, int a, int b) { tw_logic(IR_OP_and_i32, d, a, b); }
static inline void tw_or(int d, int a, int b) { tw_logic(IR_OP_or_i32, d, a, b); }
static inline void tw_xor(int d, int a, int b) { tw_logic(IR_OP_xor_i32, d, a, b); }
static inline void tw_addi(int d, int a, target_ulong v)
{
    int k = tw_const(v);
    tw_add(d, a, k);
    tw_free(k);
}
static inline void tw_andi(int d, int a, target_ulong v)
{
    int k = tw_const(v);
    tw_and(d, a, k);
    tw_free(k);
}
// 32-bit op with a constant second operand on the low half only.
static inline void i32_opi(IrOpc op, int d, int a, uint32_t v)
{
    int k = ir_const_i32(v);
    ir_gen_op3(op, d, a, k);
    ir_free_temp_i32(k);
}
// Constant shifts over the whole target word (c below the word width).
static inline void tw_shift(int d, int a, int c, bool right, bool arith)
{
    if (TW_PAIR)
        ir_emit_shift64_const(d, a, c, right, arith);
    else if (c == 0)
        ir_gen_op2(IR_OP_mov_i32, d, a);
    else
        i32_opi(right ? (arith ? IR_OP_sar_i32 : IR_OP_shr_i32) : IR_OP_shl_i32, d, a, uint32_t(c));
}
// Shift of the whole target word by the count in temporary c (its low 5 bits
// in vexa-pc32, 6 bits of the low half in vexa-pc64).
enum { SHIFT_LEFT, SHIFT_RIGHT, SHIFT_SAR };
void emit_shift64_var(int d, int a, int c, int kind);
static inline void tw_shift_var(int d, int a, int c, int kind)
{
    if (TW_PAIR) {
        emit_shift64_var(d, a, c, kind);
        return;
    }
    ir_gen_op3(kind == SHIFT_LEFT ? IR_OP_shl_i32 : kind == SHIFT_RIGHT ? IR_OP_shr_i32 : IR_OP_sar_i32, d, a, c);
}
// Size-mask bits of a helper call for a target-word result / argument i.
static inline unsigned tw_ret_mask() { return TW_PAIR ? 1u : 0u; }
static inline unsigned tw_arg_mask(int i) { return TW_PAIR ? 1u << (i + 1) : 0u; }
static inline void tw_discard(int t)
{
    ir_gen_op1(IR_OP_discard, uint32_t(t));
    if (TW_PAIR)
        ir_gen_op1(IR_OP_discard, uint32_t(hi(t)));
}
static inline void tw_shli(int d, int a, int c) { tw_shift(d, a, c, false, false); }
static inline void tw_shri(int d, int a, int c) { tw_shift(d, a, c, true, false); }
static inline void tw_sari(int d, int a, int c) { tw_shift(d, a, c, true, true); }
// The low half zero- or sign-extended into the whole word.
static inline void tw_from_low_u(int t) { tw_clear_high(t); }
static inline void tw_from_low_s(int t)
{
    if (TW_PAIR)
        i32_opi(IR_OP_sar_i32, hi(t), t, 31);
}

// CPU-state fields through env.
#define CPU_OFF(field) int(offsetof(GuestCpuState, field))
static inline void env_ld_i32(int t, int off) { ir_gen_op3(IR_OP_ld_i32, t, env, uint32_t(off)); }
static inline void env_st_i32(int t, int off) { ir_gen_op3(IR_OP_st_i32, t, env, uint32_t(off)); }
static inline void tw_ld(int t, int off)
{
    env_ld_i32(t, off);
    if (TW_PAIR)
        env_ld_i32(hi(t), off + 4);
}
static inline void tw_st(int t, int off)
{
    env_st_i32(t, off);
    if (TW_PAIR)
        env_st_i32(hi(t), off + 4);
}
static inline int reg_off(int reg) { return CPU_OFF(gpr) + reg * int(sizeof(target_ulong)); }
static inline int seg_base_off(int seg) { return CPU_OFF(seg) + seg * int(sizeof(SegDescCache)) + int(offsetof(SegDescCache, base)); }

// Compare-and-branch over whole target words.
static inline void tw_brcond(IrCond cond, int a, int b, int label)
{
    if (TW_PAIR)
        ir_gen_op6(IR_OP_brcond2_i32, a, hi(a), b, hi(b), cond, uint32_t(label));
    else
        ir_gen_op4(IR_OP_brcond_i32, a, b, cond, uint32_t(label));
}
static inline void tw_brcondi(IrCond cond, int a, target_ulong v, int label)
{
    int k = tw_const(v);
    tw_brcond(cond, a, k, label);
    tw_free(k);
}
static inline void i32_brcondi(IrCond cond, int a, uint32_t v, int label)
{
    int k = ir_const_i32(v);
    ir_gen_op4(IR_OP_brcond_i32, a, k, cond, uint32_t(label));
    ir_free_temp_i32(k);
}
static inline void set_label(int label) { ir_gen_op1(IR_OP_set_label, uint32_t(label)); }
static inline void ir_br(int label) { ir_gen_op1(IR_OP_br, uint32_t(label)); }
