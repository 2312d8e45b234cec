// Lazy condition codes at translation: the cc_op flush, the flag helpers, the
// eight conditions in value and branch form, SETcc, CMOVcc and the flag
// instructions CMC, CLC, STC, CLD, STD.
#include "x86/cc_helper.h"
#include "x86/translate.h"
#include "x86/translate_ir.h"

void emit_cc_flush(TranslateContext *s)
{
    if (s->static_cc_op != CC_OP_DYNAMIC)
        i32_movi(cc_op, uint32_t(s->static_cc_op));
}

void emit_cc_flush_forget(TranslateContext *s)
{
    emit_cc_flush(s);
    s->static_cc_op = CC_OP_DYNAMIC;
}

static void compute_flags_into(void *fn, int t)
{
    int arg = cc_op;
    emit_helper(fn, IR_CALL_PURE, 0, I0, 1, &arg);
    ir_gen_op2(IR_OP_mov_i32, t, I0);
    tw_clear_high(t);
}
void emit_compute_carry(int t) { compute_flags_into(helper_addr(cc_compute_c), t); }
void emit_compute_eflags(int t) { compute_flags_into(helper_addr(cc_compute_all), t); }

static int cc_size(int cc) { return (cc - CC_OP_MULB) & 3; }

// A rotate's code over a known one: OF and CF in cc_ocf, the rest from the base.
static bool is_rotated(int cc) { return cc > CC_OP_DYNAMIC && (cc & CC_OP_ROTATED); }
static int rotated_base(int cc) { return cc & ~CC_OP_ROT_BITS; }

// A rotate's OF and CF into r (an i32 temp), or CF alone, as cc_rotate_ocf.
static void rotate_ocf(int cc, int r, bool carry_only)
{
    if (!(cc & CC_OP_ROT_LAZY)) {
        if (carry_only)
            i32_opi(IR_OP_and_i32, r, cc_ocf, CC_C);
        else
            ir_gen_op2(IR_OP_mov_i32, r, cc_ocf);
        return;
    }
    int top = cc_rotate_top(cc);
    if (cc & CC_OP_ROT_RIGHT) {
        i32_opi(IR_OP_shr_i32, r, cc_ocf, uint32_t(top));
        i32_opi(IR_OP_and_i32, r, r, CC_C);
    } else {
        i32_opi(IR_OP_and_i32, r, cc_ocf, CC_C);
    }
    if (carry_only)
        return;
    int x = ir_new_temp_i32(false);
    ir_gen_op3(IR_OP_xor_i32, x, cc_ocf, cc_ocf_orig);
    if (top < 11)
        i32_opi(IR_OP_shl_i32, x, x, uint32_t(11 - top));
    else
        i32_opi(IR_OP_shr_i32, x, x, uint32_t(top - 11));
    i32_opi(IR_OP_and_i32, x, x, CC_O);
    ir_gen_op3(IR_OP_or_i32, r, r, x);
    ir_free_temp_i32(x);
}

// r := 1 when x < y + c over the low `size` bits, as the borrow of x - y - c;
// c is a 0/1 temporary, or -1 for none. Low words only, any size but QUAD.
static void emit_below_carry(int r, int x, int y, int c, int size)
{
    if (size < SIZE_LONG) {
        // Both fit in 16 bits: the difference is negative exactly when x < y + c.
        int a = ir_new_temp_i32(false), b = ir_new_temp_i32(false);
        uint32_t mask = size == SIZE_BYTE ? 0xff : 0xffff;
        i32_opi(IR_OP_and_i32, a, x, mask);
        i32_opi(IR_OP_and_i32, b, y, mask);
        ir_gen_op3(IR_OP_sub_i32, r, a, b);
        if (c >= 0)
            ir_gen_op3(IR_OP_sub_i32, r, r, c);
        i32_opi(IR_OP_shr_i32, r, r, 31);
        ir_free_temp_i32(a);
        ir_free_temp_i32(b);
        return;
    }
    if (c < 0) {
        ir_gen_op4(IR_OP_setcond_i32, r, x, y, IR_COND_LTU);
        return;
    }
    // The borrow of a 64-bit subtraction of the zero-extended words.
    int lo = ir_new_temp_i32(false), h = ir_new_temp_i32(false), zero = ir_const_i32(0);
    ir_gen_op6(IR_OP_sub2_i32, lo, h, x, zero, y, zero);
    int lo2 = ir_new_temp_i32(false), h2 = ir_new_temp_i32(false);
    ir_gen_op6(IR_OP_sub2_i32, lo2, h2, lo, h, c, zero);
    i32_opi(IR_OP_and_i32, r, h2, 1);
    ir_free_temp_i32(zero);
    ir_free_temp_i32(lo);
    ir_free_temp_i32(h);
    ir_free_temp_i32(lo2);
    ir_free_temp_i32(h2);
}

// r = (a < b) unsigned over the low `size` of two target words, as 0 or 1.
static void emit_below(int r, int a, int b, int size)
{
    if (size < SIZE_QUAD) {
        emit_below_carry(r, a, b, -1, size);
        return;
    }
    // Borrow out of the top bit: (~a & b) | (~(a ^ b) & (a - b)).
    int lo = ir_new_temp_i32(false), h = ir_new_temp_i32(false), x = ir_new_temp_i32(false);
    ir_gen_op6(IR_OP_sub2_i32, lo, h, a, hi(a), b, hi(b));
    ir_gen_op3(IR_OP_xor_i32, x, hi(a), hi(b));
    ir_gen_op2(IR_OP_not_i32, x, x);
    ir_gen_op3(IR_OP_and_i32, h, h, x);
    ir_gen_op2(IR_OP_not_i32, x, hi(a));
    ir_gen_op3(IR_OP_and_i32, x, x, hi(b));
    ir_gen_op3(IR_OP_or_i32, h, h, x);
    i32_opi(IR_OP_shr_i32, r, h, 31);
    ir_free_temp_i32(x);
    ir_free_temp_i32(lo);
    ir_free_temp_i32(h);
}

// CF of a cc_op known at translation, computed in place of the helper call;
// false for DYNAMIC, which needs the run-time code.
static bool inline_ok(int cc, bool all);

static bool carry_inline(int cc, int t)
{
    if (!inline_ok(cc, false))
        return false;
    int size = cc_size(cc);
    int family = cc - size;
    int r = ir_new_temp_i32(false);
    if (is_rotated(cc)) {
        rotate_ocf(cc, r, true);
    } else if (cc == CC_OP_EFLAGS) {
        i32_opi(IR_OP_and_i32, r, cc_src, CC_C);
    } else if (family == CC_OP_MULB) {
        // cc_src != 0 over the whole word
        int v = ir_new_temp_i32(false);
        if (TW_PAIR)
            ir_gen_op3(IR_OP_or_i32, v, cc_src, hi(cc_src));
        else
            ir_gen_op2(IR_OP_mov_i32, v, cc_src);
        ir_gen_op2(IR_OP_neg_i32, r, v);
        ir_gen_op3(IR_OP_or_i32, r, r, v);
        i32_opi(IR_OP_shr_i32, r, r, 31);
        ir_free_temp_i32(v);
    } else if (family == CC_OP_ADDB) {
        emit_below(r, cc_dst, cc_src, size);
    } else if (family == CC_OP_ADCB) {
        emit_below(r, cc_src, cc_dst, size);   // dst <= src
        i32_opi(IR_OP_xor_i32, r, r, 1);
    } else if (family == CC_OP_SUBB || family == CC_OP_SBBB) {
        // The first operand comes back as dst + src (+ 1 after a borrow);
        // below QUAD from the low words, the only ones a narrow op writes.
        int a = tw_new(false);
        bool quad = size == SIZE_QUAD;
        if (quad)
            tw_add(a, cc_dst, cc_src);
        else
            ir_gen_op3(IR_OP_add_i32, a, cc_dst, cc_src);
        if (family == CC_OP_SUBB) {
            emit_below(r, a, cc_src, size);
        } else {
            if (quad)
                tw_addi(a, a, 1);
            else
                i32_opi(IR_OP_add_i32, a, a, 1);
            emit_below(r, cc_src, a, size);   // a <= src
            i32_opi(IR_OP_xor_i32, r, r, 1);
        }
        tw_free(a);
    } else if (family == CC_OP_LOGICB) {
        i32_movi(r, 0);
    } else if (family == CC_OP_INCB || family == CC_OP_DECB) {
        ir_gen_op2(IR_OP_mov_i32, r, cc_src);
    } else if (family == CC_OP_SHLB) {
        if (size == SIZE_QUAD)
            i32_opi(IR_OP_shr_i32, r, hi(cc_src), 31);
        else
            i32_opi(IR_OP_shr_i32, r, cc_src, uint32_t((8 << size) - 1));
        if (size < SIZE_LONG)
            i32_opi(IR_OP_and_i32, r, r, 1);
    } else {   // SAR
        i32_opi(IR_OP_and_i32, r, cc_src, 1);
    }
    ir_gen_op2(IR_OP_mov_i32, t, r);
    tw_clear_high(t);
    ir_free_temp_i32(r);
    return true;
}

// r (i32) := 1 << bit when the low `size` of target word v is zero, else 0.
static void emit_zero_bit(int r, int v, int size, int bit)
{
    if (size < SIZE_LONG) {
        // below 2^16: v - 1 is negative exactly for 0
        i32_opi(IR_OP_and_i32, r, v, size == SIZE_BYTE ? 0xff : 0xffff);
        i32_opi(IR_OP_add_i32, r, r, 0xffffffffu);
        i32_opi(IR_OP_shr_i32, r, r, uint32_t(31 - bit));
    } else {
        int x = ir_new_temp_i32(false);
        if (size == SIZE_QUAD)
            ir_gen_op3(IR_OP_or_i32, x, v, hi(v));
        else
            ir_gen_op2(IR_OP_mov_i32, x, v);
        int zero = ir_const_i32(0);
        ir_gen_op4(IR_OP_setcond_i32, r, x, zero, IR_COND_EQ);
        ir_free_temp_i32(zero);
        ir_free_temp_i32(x);
        if (bit)
            i32_opi(IR_OP_shl_i32, r, r, uint32_t(bit));
        return;
    }
    i32_opi(IR_OP_and_i32, r, r, 1u << bit);
}

// r (i32) := the top bit of the low `size` of target word v, moved to `bit`.
static void emit_sign_bit(int r, int v, int size, int bit)
{
    int top = (8 << size) - 1;
    int src = v;
    if (size == SIZE_QUAD) {
        src = hi(v);
        top = 31;
    }
    if (top > bit)
        i32_opi(IR_OP_shr_i32, r, src, uint32_t(top - bit));
    else if (top < bit)
        i32_opi(IR_OP_shl_i32, r, src, uint32_t(bit - top));
    else
        ir_gen_op2(IR_OP_mov_i32, r, src);
    i32_opi(IR_OP_and_i32, r, r, 1u << bit);
}

static void or_into(int r, int x) { ir_gen_op3(IR_OP_or_i32, r, r, x); }

// r |= SF, ZF and PF of cc_dst.
static void emit_szp(int r, int size)
{
    int x = ir_new_temp_i32(false);
    i32_opi(IR_OP_and_i32, x, cc_dst, 0xff);
    i32_opi(IR_OP_add_i32, x, x, uint32_t(reinterpret_cast<uintptr_t>(parity_table)));
    ir_gen_op3(IR_OP_ld8u_i32, x, x, 0);
    or_into(r, x);
    emit_zero_bit(x, cc_dst, size, 6);
    or_into(r, x);
    emit_sign_bit(x, cc_dst, size, 7);
    or_into(r, x);
    ir_free_temp_i32(x);
}

// The six flags of a known cc_op inline, for the families that are common
// where the flags are read at a block start; false for the rest.
static bool inline_ok(int cc, bool all)
{
    if (is_rotated(cc)) {
        int base = rotated_base(cc);
        return base > CC_OP_DYNAMIC && base < CC_OP_NB && (!all || inline_ok(base, true));
    }
    if (cc <= CC_OP_DYNAMIC || cc >= CC_OP_NB)
        return false;
    if (cc == CC_OP_EFLAGS)
        return true;
    int size = cc_size(cc);
    int family = cc - size;
    if (size == SIZE_QUAD && !TW_PAIR)
        return false;
    if (!all || family == CC_OP_LOGICB)
        return true;
    // The arithmetic forms over register pairs would pass an instruction's op bound.
    return !TW_PAIR && (family == CC_OP_ADDB || family == CC_OP_SUBB || family == CC_OP_INCB || family == CC_OP_DECB);
}

static bool eflags_inline(int cc, int t)
{
    if (!inline_ok(cc, true))
        return false;
    if (is_rotated(cc)) {
        int r = tw_new(false), oc = ir_new_temp_i32(false);
        eflags_inline(rotated_base(cc), r);
        i32_opi(IR_OP_and_i32, r, r, ~(CC_O | CC_C));
        rotate_ocf(cc, oc, false);
        or_into(r, oc);
        ir_gen_op2(IR_OP_mov_i32, t, r);
        tw_clear_high(t);
        ir_free_temp_i32(oc);
        tw_free(r);
        return true;
    }
    int size = cc_size(cc);
    int family = cc - size;
    bool add = family == CC_OP_ADDB, sub = family == CC_OP_SUBB;
    bool inc = family == CC_OP_INCB || family == CC_OP_DECB;
    int r = tw_new(false);
    if (cc == CC_OP_EFLAGS) {
        ir_gen_op2(IR_OP_mov_i32, r, cc_src);
    } else if (family == CC_OP_LOGICB) {
        i32_movi(r, 0);
        emit_szp(r, size);
    } else {
        carry_inline(cc, r);
        emit_szp(r, size);
        int a = tw_new(false), x = tw_new(false), y = ir_new_temp_i32(false);
        if (inc) {
            // AF from dst ^ (dst -/+ 1) ^ 1; OF when dst is the first value past the wrap
            int dec = family == CC_OP_DECB;
            tw_addi(a, cc_dst, target_ulong(dec ? 1 : -1));
            ir_gen_op3(IR_OP_xor_i32, y, a, cc_dst);
            i32_opi(IR_OP_xor_i32, y, y, 1);
            i32_opi(IR_OP_and_i32, y, y, CC_A);
            or_into(r, y);
            target_ulong sign = target_ulong(1) << ((8 << size) - 1);
            tw_movi(x, dec ? sign - 1 : sign);
            tw_xor(x, x, cc_dst);
            emit_zero_bit(y, x, size, 11);
        } else {
            // a op b = dst, with b the second operand
            int b = sub ? cc_src : x;
            if (add) {
                tw_mov(a, cc_src);
                tw_sub(x, cc_dst, cc_src);
            } else {
                tw_add(a, cc_dst, cc_src);
            }
            ir_gen_op3(IR_OP_xor_i32, y, cc_dst, a);
            ir_gen_op3(IR_OP_xor_i32, y, y, b);
            i32_opi(IR_OP_and_i32, y, y, CC_A);
            or_into(r, y);
            // OF: add (a ^ b ^ ~0) & (a ^ dst), sub (a ^ b) & (a ^ dst), top bit
            int o = tw_new(false);
            tw_xor(o, a, b);
            if (add) {
                ir_gen_op2(IR_OP_not_i32, o, o);
                if (TW_PAIR)
                    ir_gen_op2(IR_OP_not_i32, hi(o), hi(o));
            }
            tw_xor(a, a, cc_dst);
            tw_and(o, o, a);
            emit_sign_bit(y, o, size, 11);
            tw_free(o);
        }
        or_into(r, y);
        tw_free(a);
        tw_free(x);
        ir_free_temp_i32(y);
    }
    ir_gen_op2(IR_OP_mov_i32, t, r);
    tw_clear_high(t);
    tw_free(r);
    return true;
}

static int guess_for(const TranslateContext *s, int cc)
{
    return cc == CC_OP_DYNAMIC ? s->guess_cc_op : CC_OP_DYNAMIC;
}

// The ADD or SUB code whose ADC/SBB partner (4 above) a guess may also be:
// after ADC or SBB the CPU holds one of the two, as the carry-in decided.
// -1 for other guesses and for quads over register pairs.
static int carry_pair_of(int g)
{
    if (g < CC_OP_ADDB || g > CC_OP_SBBQ || (TW_PAIR && cc_size(g) == SIZE_QUAD))
        return -1;
    int base = g - cc_size(g);
    if (base == CC_OP_ADCB || base == CC_OP_SBBB)
        return g - 4;
    return g;
}

// CF, or the six flags, of ADD/SUB code x (c = 0) or its ADC/SBB partner
// (c = 1) into t, from the low words of cc_src and cc_dst.
static void carry_pair_inline(int x, int c, int t, bool all)
{
    int size = cc_size(x);
    bool add = x - size == CC_OP_ADDB;
    int a = ir_new_temp_i32(false), b = ir_new_temp_i32(false), r = ir_new_temp_i32(false);
    // dst = a + b + c, or a - b - c
    if (add) {
        ir_gen_op2(IR_OP_mov_i32, a, cc_src);
        ir_gen_op3(IR_OP_sub_i32, b, cc_dst, cc_src);
        ir_gen_op3(IR_OP_sub_i32, b, b, c);
        emit_below_carry(r, cc_dst, a, c, size);
    } else {
        ir_gen_op2(IR_OP_mov_i32, b, cc_src);
        ir_gen_op3(IR_OP_add_i32, a, cc_dst, cc_src);
        ir_gen_op3(IR_OP_add_i32, a, a, c);
        emit_below_carry(r, a, b, c, size);
    }
    if (all) {
        emit_szp(r, size);
        int y = ir_new_temp_i32(false), o = ir_new_temp_i32(false);
        ir_gen_op3(IR_OP_xor_i32, y, cc_dst, a);
        ir_gen_op3(IR_OP_xor_i32, y, y, b);
        i32_opi(IR_OP_and_i32, y, y, CC_A);
        or_into(r, y);
        // OF: add ~(a ^ b) & (a ^ dst), sub (a ^ b) & (a ^ dst), top bit
        ir_gen_op3(IR_OP_xor_i32, o, a, b);
        if (add)
            ir_gen_op2(IR_OP_not_i32, o, o);
        ir_gen_op3(IR_OP_xor_i32, y, a, cc_dst);
        ir_gen_op3(IR_OP_and_i32, o, o, y);
        emit_sign_bit(y, o, size, 11);
        or_into(r, y);
        ir_free_temp_i32(y);
        ir_free_temp_i32(o);
    }
    ir_gen_op2(IR_OP_mov_i32, t, r);
    tw_clear_high(t);
    ir_free_temp_i32(a);
    ir_free_temp_i32(b);
    ir_free_temp_i32(r);
}

// The ADD/SUB code x of the pair the CPU's cc_op surely is one of (right after
// an ADC or SBB of this block), or -1.
static int certain_pair(const TranslateContext *s, int cc)
{
    return s->pair_certain && cc == CC_OP_DYNAMIC ? carry_pair_of(s->guess_cc_op) : -1;
}

// d := the carry-in of pair x, from cc_op (x or x + 4).
static void pair_carry_in(int d, int x)
{
    i32_opi(IR_OP_sub_i32, d, cc_op, uint32_t(x));
    i32_opi(IR_OP_shr_i32, d, d, 2);
}

// CF, or the six flags, of the pair x the CPU surely holds into t.
static void certain_pair_flags(int x, int t, bool all)
{
    int d = ir_new_temp_i32(false);
    pair_carry_in(d, x);
    carry_pair_inline(x, d, t, all);
    ir_free_temp_i32(d);
}

// t := the inline form when cc_op holds the guess, else the helper's result.
static bool emit_guessed(TranslateContext *s, int cc, int t, bool all)
{
    int g = guess_for(s, cc);
    int x = carry_pair_of(g);
    if (x < 0 && !inline_ok(g, all))
        return false;
    if (certain_pair(s, cc) >= 0) {
        certain_pair_flags(x, t, all);
        return true;
    }
    int slow = ir_new_label(), done = ir_new_label();
    if (x >= 0) {
        // cc_op - x is 0 or 4 for the pair; the branch ends the basic block,
        // so the carry-in is taken again after it.
        int d = ir_new_temp_i32(false);
        i32_opi(IR_OP_sub_i32, d, cc_op, uint32_t(x));
        i32_opi(IR_OP_and_i32, d, d, ~4u);
        i32_brcondi(IR_COND_NE, d, 0, slow);
        i32_opi(IR_OP_sub_i32, d, cc_op, uint32_t(x));
        i32_opi(IR_OP_shr_i32, d, d, 2);
        carry_pair_inline(x, d, t, all);
        ir_free_temp_i32(d);
    } else {
        i32_brcondi(IR_COND_NE, cc_op, uint32_t(g), slow);
        if (all)
            eflags_inline(g, t);
        else
            carry_inline(g, t);
    }
    ir_br(done);
    set_label(slow);
    if (all)
        emit_compute_eflags(t);
    else
        emit_compute_carry(t);
    set_label(done);
    return true;
}

bool emit_guessed_carry(TranslateContext *s, int t) { return emit_guessed(s, s->static_cc_op, t, false); }
bool emit_guessed_eflags(TranslateContext *s, int t) { return emit_guessed(s, s->static_cc_op, t, true); }

void emit_eflags(TranslateContext *s, int t)
{
    if (!eflags_inline(s->static_cc_op, t)) {
        emit_cc_flush(s);
        emit_compute_eflags(t);
    }
}

void emit_carry(TranslateContext *s, int t)
{
    if (!carry_inline(s->static_cc_op, t)) {
        emit_cc_flush(s);
        emit_compute_carry(t);
    }
}

// Flag bit of EFLAGS at `shift` of the low half of t into T0, as 0 or 1.
static void bit_of(int dest, int t, int shift)
{
    if (shift)
        i32_opi(IR_OP_shr_i32, dest, t, uint32_t(shift));
    else if (dest != t)
        ir_gen_op2(IR_OP_mov_i32, dest, t);
}

enum { COND_O, COND_B, COND_Z, COND_BE, COND_S, COND_P, COND_L, COND_LE };

static bool is_logic(int cc) { return cc >= CC_OP_LOGICB && cc <= CC_OP_LOGICQ; }

// The condition from the flags of cc, or of the CPU's cc_op for DYNAMIC.
// flags: a local holding what the guessed path computed (CF alone for B), or -1.
static void condition_bit(int cc, int index, int flags = -1)
{
    auto load = [flags](int t) {
        if (flags >= 0)
            tw_mov(t, flags);
        else
            emit_compute_eflags(t);
    };
    switch (index) {
    case COND_B:
        if (flags >= 0)
            tw_mov(T0, flags);
        else if (!carry_inline(cc, T0))
            emit_compute_carry(T0);
        return;
    case COND_O: case COND_Z: case COND_S: case COND_P: {
        if (index == COND_O && is_logic(cc)) {
            i32_movi(T0, 0);
            tw_clear_high(T0);
            return;
        }
        static const int shift[8] = { 11, 0, 6, 0, 7, 2, 0, 0 };
        load(T0);
        bit_of(T0, T0, shift[index]);
        break;
    }
    case COND_BE:
        load(W1);
        bit_of(T0, W1, 6);
        ir_gen_op3(IR_OP_or_i32, T0, T0, W1);
        break;
    default:   // L, LE
        load(W1);
        bit_of(T0, W1, 11);
        bit_of(W2, W1, 7);
        ir_gen_op3(IR_OP_xor_i32, T0, T0, W2);
        if (index == COND_LE) {
            bit_of(W2, W1, 6);
            ir_gen_op3(IR_OP_or_i32, T0, T0, W2);
        }
        break;
    }
    i32_opi(IR_OP_and_i32, T0, T0, 1);
    tw_clear_high(T0);
}

// The condition into T0 from the operands of pair x, carry-in from cc_op: only
// the bits it needs. False for PF, which takes all six.
static bool pair_condition_bit(int x, int index)
{
    if (index == COND_P)
        return false;
    if (index == COND_B) {
        certain_pair_flags(x, T0, false);
        return true;
    }
    int size = cc_size(x);
    bool add = x - size == CC_OP_ADDB;
    int r = ir_new_temp_i32(false), y = ir_new_temp_i32(false);
    if (index == COND_O || index == COND_L || index == COND_LE) {
        // OF: add ~(a ^ b) & (a ^ dst) with a = src, b = dst - src - c; sub
        // (a ^ b) & (a ^ dst) with a = dst + src + c, b = src; top bit.
        int a = ir_new_temp_i32(false), o = ir_new_temp_i32(false);
        if (add) {
            ir_gen_op2(IR_OP_mov_i32, a, cc_src);
            int b = ir_new_temp_i32(false);
            pair_carry_in(b, x);
            ir_gen_op3(IR_OP_sub_i32, b, cc_dst, b);
            ir_gen_op3(IR_OP_sub_i32, b, b, cc_src);
            ir_gen_op3(IR_OP_xor_i32, o, a, b);
            ir_gen_op2(IR_OP_not_i32, o, o);
            ir_free_temp_i32(b);
        } else {
            pair_carry_in(a, x);
            ir_gen_op3(IR_OP_add_i32, a, a, cc_dst);
            ir_gen_op3(IR_OP_add_i32, a, a, cc_src);
            ir_gen_op3(IR_OP_xor_i32, o, a, cc_src);
        }
        ir_gen_op3(IR_OP_xor_i32, a, a, cc_dst);
        ir_gen_op3(IR_OP_and_i32, o, o, a);
        if (index != COND_O)
            ir_gen_op3(IR_OP_xor_i32, o, o, cc_dst);   // SF ^ OF in the top bit
        emit_sign_bit(r, o, size, 0);
        ir_free_temp_i32(a);
        ir_free_temp_i32(o);
    } else if (index == COND_S) {
        emit_sign_bit(r, cc_dst, size, 0);
    } else if (index == COND_Z) {
        emit_zero_bit(r, cc_dst, size, 0);
    } else {   // BE
        certain_pair_flags(x, r, false);
    }
    if (index == COND_LE || index == COND_BE) {
        emit_zero_bit(y, cc_dst, size, 0);
        ir_gen_op3(IR_OP_or_i32, r, r, y);
    }
    ir_gen_op2(IR_OP_mov_i32, T0, r);
    tw_clear_high(T0);
    ir_free_temp_i32(r);
    ir_free_temp_i32(y);
    return true;
}

// The condition into T0, through the entry guess when cc is DYNAMIC.
static void guessed_condition_bit(TranslateContext *s, int cc, int index)
{
    int x = certain_pair(s, cc);
    if (x >= 0 && pair_condition_bit(x, index))
        return;
    int f = tw_new(true);
    bool all = index != COND_B;
    bool known = all && eflags_inline(cc, f);
    bool guessed = !known && emit_guessed(s, cc, f, all);
    condition_bit(cc, index, known || guessed ? f : -1);
    tw_free(f);
}

// CF alone of a known cc_op comes from the cc temporaries; everything else
// reads the CPU's cc state, flushed first.
static void flushed_condition_bit(TranslateContext *s, int cc, int index)
{
    if (index != COND_B || cc == CC_OP_DYNAMIC)
        emit_cc_flush(s);
    guessed_condition_bit(s, cc, index);
}

void emit_condition_bit(TranslateContext *s, int index) { flushed_condition_bit(s, s->static_cc_op, index); }

// Family of a cc_op value: 0 none, 1 SUB, 2 other families with Z and S fast paths.
static int fast_family(int cc)
{
    if (cc >= CC_OP_SUBB && cc <= CC_OP_SUBQ)
        return 1;
    if (cc >= CC_OP_ADDB && cc <= CC_OP_SARQ)
        return 2;
    return 0;
}

bool is_fast_condition(int cc, int b)
{
    int index = (b >> 1) & 7;
    if (is_rotated(cc))
        return (index == COND_Z || index == COND_S) && is_fast_condition(rotated_base(cc), b);
    if (cc >= CC_OP_SUBB && cc <= CC_OP_SUBQ)
        return index != COND_O && index != COND_P;
    if (is_logic(cc))
        return index == COND_Z || index == COND_S || index == COND_BE || index == COND_L || index == COND_LE;
    bool zs_family = (cc >= CC_OP_ADDB && cc <= CC_OP_ADDQ) || (cc >= CC_OP_INCB && cc <= CC_OP_SHLQ);
    return zs_family && (index == COND_Z || index == COND_S);
}

// After a SUB below 64 bits, for condition index B, BE, L or LE: W2 := the
// left operand again (dst + src); below 32 bits W1 := the right one, both
// extended as the condition reads them. Returns the right operand.
static int sub_operands(int size, int index)
{
    ir_gen_op3(IR_OP_add_i32, W2, cc_dst, cc_src);
    if (size >= SIZE_LONG)
        return cc_src;
    ir_gen_op2(IR_OP_mov_i32, W1, cc_src);
    if (index == COND_L || index == COND_LE) {
        IrOpc ext = size == SIZE_BYTE ? IR_OP_ext8s_i32 : IR_OP_ext16s_i32;
        ir_gen_op2(ext, W2, W2);
        ir_gen_op2(ext, W1, W1);
    } else {
        uint32_t mask = size == SIZE_BYTE ? 0xff : 0xffff;
        i32_opi(IR_OP_and_i32, W2, W2, mask);
        i32_opi(IR_OP_and_i32, W1, W1, mask);
    }
    return W1;
}

// The compare of a SUB's operands for condition index B, BE, L or LE.
static IrCond sub_cond(int index, bool inv)
{
    switch (index) {
    case COND_B: return inv ? IR_COND_GEU : IR_COND_LTU;
    case COND_BE: return inv ? IR_COND_GTU : IR_COND_LEU;
    case COND_L: return inv ? IR_COND_GE : IR_COND_LT;
    default: return inv ? IR_COND_GT : IR_COND_LE;
    }
}

// The condition of Jcc code b under the known cc_op cc as one 32-bit
// compare, the ops before it emitted; false (nothing emitted) where it takes
// more: a run-time cc_op, a compare of register pairs, O and P.
struct CondCompare {
    int x, y;               // y: -1 for the constant 0
    IrCond cond;
};
static bool condition_compare(int cc, int b, CondCompare *c)
{
    bool inv = b & 1;
    int index = (b >> 1) & 7;
    if (cc == CC_OP_DYNAMIC)
        return false;
    if (is_rotated(cc)) {
        if ((index != COND_Z && index != COND_S) || !fast_family(rotated_base(cc)))
            return false;
        cc = rotated_base(cc);
    }
    if (is_logic(cc) && (index == COND_BE || index == COND_L)) {
        // CF and OF are 0: BE is Z, L is S.
        index = index == COND_BE ? COND_Z : COND_S;
    }
    int family = fast_family(cc);
    int size = cc_size(cc);
    c->y = -1;
    if (family && index == COND_Z) {
        c->x = cc_dst;
        if (size == SIZE_QUAD) {
            c->x = W1;
            ir_gen_op3(IR_OP_or_i32, W1, cc_dst, hi(cc_dst));
        } else if (size < SIZE_LONG) {
            c->x = W1;
            i32_opi(IR_OP_and_i32, W1, cc_dst, size == SIZE_BYTE ? 0xff : 0xffff);
        }
        c->cond = inv ? IR_COND_NE : IR_COND_EQ;
        return true;
    }
    if (family && index == COND_S) {
        if (size == SIZE_QUAD) {
            c->x = hi(cc_dst);
            c->cond = inv ? IR_COND_GE : IR_COND_LT;
        } else {
            static const uint32_t sign[3] = { 0x80, 0x8000, 0x80000000u };
            c->x = W1;
            i32_opi(IR_OP_and_i32, W1, cc_dst, sign[size]);
            c->cond = inv ? IR_COND_EQ : IR_COND_NE;
        }
        return true;
    }
    if (family != 1 || size == SIZE_QUAD || index == COND_O || index == COND_P || index == COND_Z ||
        index == COND_S)
        return false;
    c->x = W2;
    c->y = sub_operands(size, index);
    c->cond = sub_cond(index, inv);
    return true;
}

// t := 1 when the compare holds, else 0.
static void emit_setcond(int t, const CondCompare &c)
{
    int y = c.y >= 0 ? c.y : ir_const_i32(0);
    ir_gen_op4(IR_OP_setcond_i32, t, c.x, y, uint32_t(c.cond));
    if (c.y < 0)
        ir_free_temp_i32(y);
}

void emit_condition_branch(TranslateContext *s, int cc, int b, int label)
{
    bool inv = b & 1;
    int index = (b >> 1) & 7;
    int g = guess_for(s, cc);
    if (g != CC_OP_DYNAMIC && certain_pair(s, cc) < 0 && is_fast_condition(g, b)) {
        // While cc_op holds the entry guess, the branch compares its operands
        // as for a known cc_op: no flags computed. Else the helper's flags.
        emit_cc_flush(s);
        int slow = ir_new_label(), done = ir_new_label();
        i32_brcondi(IR_COND_NE, cc_op, uint32_t(g), slow);
        emit_condition_branch(s, g, b, label);
        ir_br(done);
        set_label(slow);
        condition_bit(CC_OP_DYNAMIC, index);
        tw_brcondi(inv ? IR_COND_EQ : IR_COND_NE, T0, 0, label);
        set_label(done);
        return;
    }
    if (CondCompare c; condition_compare(cc, b, &c)) {
        if (c.y >= 0)
            ir_gen_op4(IR_OP_brcond_i32, c.x, uint32_t(c.y), c.cond, uint32_t(label));
        else
            i32_brcondi(c.cond, c.x, 0, label);
        return;
    }
    if (is_logic(cc) && index == COND_LE) {
        // CF and OF are 0: LE is Z or S.
        if (!inv) {
            emit_condition_branch(s, cc, COND_Z << 1, label);
            emit_condition_branch(s, cc, COND_S << 1, label);
        } else {
            int skip = ir_new_label();
            emit_condition_branch(s, cc, COND_Z << 1, skip);
            emit_condition_branch(s, cc, COND_S << 1 | 1, label);
            set_label(skip);
        }
        return;
    }
    if (fast_family(cc) == 1 && cc_size(cc) == SIZE_QUAD && index != COND_O && index != COND_P) {
        // a compare of register pairs: the operands again, dst + src against src
        tw_add(W2, cc_dst, cc_src);
        tw_brcond(sub_cond(index, inv), W2, cc_src, label);
        return;
    }
    flushed_condition_bit(s, cc, index);
    tw_brcondi(inv ? IR_COND_EQ : IR_COND_NE, T0, 0, label);
}

// 0F 90-0F 9F
bool translate_setcc(TranslateContext *s, DecodeState *d)
{
    int b = d->opcode & 0xf;
    int cc = s->static_cc_op;
    int index = (b >> 1) & 7;
    if (is_fast_condition(cc, b) && (index == COND_Z || index == COND_S)) {
        // ZF and SF of these families are bits of cc_dst: no branch, no local.
        int size = cc_size(is_rotated(cc) ? rotated_base(cc) : cc);
        if (index == COND_Z)
            emit_zero_bit(T0, cc_dst, size, 0);
        else
            emit_sign_bit(T0, cc_dst, size, 0);
        if (b & 1)
            i32_opi(IR_OP_xor_i32, T0, T0, 1);
    } else if (CondCompare c; condition_compare(cc, b, &c)) {
        emit_setcond(T0, c);
    } else if (is_fast_condition(cc, b)) {
        // Only the low byte is stored: a 32-bit local is enough.
        int t = ir_new_temp_i32(true);
        i32_movi(t, 0);
        int l = ir_new_label();
        emit_condition_branch(s, cc, b ^ 1, l);
        i32_movi(t, 1);
        set_label(l);
        ir_gen_op2(IR_OP_mov_i32, T0, t);
        ir_free_temp_i32(t);
    } else {
        emit_condition_bit(s, (b >> 1) & 7);
        if (b & 1)
            i32_opi(IR_OP_xor_i32, T0, T0, 1);
    }
    emit_modrm_load_store(s, d->modrm, SIZE_BYTE, OPND_T0, true);
    return true;
}

// The move of a CMOVcc taken, up to the label its branch skips to.
static void cmov_write(TranslateContext *s, int size, int reg, int t, int l)
{
    if (TW_PAIR && size == SIZE_LONG) {
        // The high half is cleared even when the condition is false.
        env_st_i32(t, reg_off(reg));
        set_label(l);
        int z = ir_const_i32(0);
        env_st_i32(z, reg_off(reg) + 4);
        ir_free_temp_i32(z);
    } else {
        emit_reg_write(s, size, reg, t);
        set_label(l);
    }
}

// A CMOVcc of 32 or 64 bits whose condition is one compare: a host
// conditional move, no branch, so the basic block and what its registers
// hold go on past it.
static bool cmov_by_compare(TranslateContext *s, DecodeState *d, int size, int reg)
{
    CondCompare c;
    if (size < SIZE_LONG || !condition_compare(s->static_cc_op, d->opcode & 0xf, &c))
        return false;
    int src = tw_new(false), dst = tw_new(false);
    if (!modrm_is_reg(d)) {
        emit_modrm_address(s, d->modrm);
        emit_mem_load(s, size, false, src);   // loaded whether the condition holds or not
    } else if (size == SIZE_QUAD) {
        tw_ld(src, reg_off(modrm_rm(s, d)));
    } else {
        env_ld_i32(src, reg_off(modrm_rm(s, d)));
    }
    if (size == SIZE_QUAD)
        tw_ld(dst, reg_off(reg));
    else
        env_ld_i32(dst, reg_off(reg));
    int y = c.y >= 0 ? c.y : ir_const_i32(0);
    for (int w = 0; w < (size == SIZE_QUAD ? 2 : 1); w++) {
        int dw = w ? hi(dst) : dst;
        ir_gen_op6(IR_OP_movcond_i32, dw, c.x, y, w ? hi(src) : src, dw, uint32_t(c.cond));
    }
    if (c.y < 0)
        ir_free_temp_i32(y);
    emit_reg_write(s, size, reg, dst);   // a 32-bit one clears the high half either way
    tw_free(src);
    tw_free(dst);
    return true;
}

// 0F 40-0F 4F
bool translate_cmovcc(TranslateContext *s, DecodeState *d)
{
    int size = wsize(s);
    int reg = modrm_reg(s, d);
    if (cmov_by_compare(s, d, size, reg))
        return true;
    int l = ir_new_label();
    if (modrm_is_reg(d)) {
        // A register source cannot fault: read it past the branch, where no
        // local has to carry it across.
        emit_condition_branch(s, s->static_cc_op, (d->opcode & 0xf) ^ 1, l);
        if (size < SIZE_QUAD)
            env_ld_i32(T0, reg_off(modrm_rm(s, d)));
        else
            tw_ld(T0, reg_off(modrm_rm(s, d)));
        cmov_write(s, size, reg, T0, l);
        return true;
    }
    int t = tw_new(true);
    emit_modrm_address(s, d->modrm);
    emit_mem_load(s, size, false, t);   // loaded whether the condition holds or not
    emit_condition_branch(s, s->static_cc_op, (d->opcode & 0xf) ^ 1, l);
    cmov_write(s, size, reg, t, l);
    tw_free(t);
    return true;
}

// F5 CMC, F8 CLC, F9 STC, FC CLD, FD STD
bool translate_flag_op(TranslateContext *s, DecodeState *d)
{
    switch (d->opcode) {
    case 0xfc: case 0xfd:
        i32_movi(I0, d->opcode == 0xfc ? 1u : uint32_t(-1));
        env_st_i32(I0, CPU_OFF(direction));
        return true;
    default:
        break;
    }
    emit_eflags(s, cc_src);
    if (d->opcode == 0xf5)
        i32_opi(IR_OP_xor_i32, cc_src, cc_src, 1);
    else if (d->opcode == 0xf8)
        i32_opi(IR_OP_and_i32, cc_src, cc_src, 0xfffffffe);
    else
        i32_opi(IR_OP_or_i32, cc_src, cc_src, 1);
    s->static_cc_op = CC_OP_EFLAGS;
    return true;
}
