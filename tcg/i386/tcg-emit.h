// i386 instruction encoder: one function per instruction form, explicit width,
// operands from small constructors. Encodings only, no policy. Every append is
// bounded by IrContext::code_limit: past it nothing is written and the sticky
// code_overflow flag is set.
#pragma once
#include "tcg/tcg.h"
#include "tcg/i386/tcg-target.h"

#include <cassert>
#include <cstring>

enum HostWidth { W8, W16, W32 };

enum HostOperandKind : uint8_t { OPK_REG, OPK_MEM, OPK_IMM };

struct HostOperand {
    HostOperandKind kind;
    int8_t reg;                 // OPK_REG; OPK_MEM base, -1 for an absolute address
    int8_t index;               // OPK_MEM index register (scale 1), -1 for none
    int32_t value;              // OPK_MEM displacement or address, OPK_IMM value
};

static inline HostOperand op_reg(int r) { return {OPK_REG, int8_t(r), -1, 0}; }
static inline HostOperand op_mem(int base, int32_t disp) { return {OPK_MEM, int8_t(base), -1, disp}; }
// [base + index + disp]
static inline HostOperand op_mem_index(int base, int index, int32_t disp)
{
    return {OPK_MEM, int8_t(base), int8_t(index), disp};
}
static inline HostOperand op_abs(uint32_t addr) { return {OPK_MEM, -1, -1, int32_t(addr)}; }
static inline HostOperand op_imm(uint32_t v) { return {OPK_IMM, 0, -1, int32_t(v)}; }

// ALU operation numbers (the /k of 81/83 and bits 3-5 of the register forms).
enum HostAlu { ALU_ADD = 0, ALU_OR = 1, ALU_ADC = 2, ALU_SBB = 3, ALU_AND = 4,
               ALU_SUB = 5, ALU_XOR = 6, ALU_CMP = 7 };
enum HostShift { SHIFT_ROL = 0, SHIFT_ROR = 1, SHIFT_SHL = 4, SHIFT_SHR = 5, SHIFT_SAR = 7 };
// F7 group: /2 not, /3 neg, /4 mul, /6 div, /7 idiv
enum HostUnary { UN_NOT = 2, UN_NEG = 3, UN_MUL = 4, UN_DIV = 6, UN_IDIV = 7 };

// Condition nibbles of Jcc.
enum { JCC_JB = 0x2, JCC_JAE = 0x3, JCC_JE = 0x4, JCC_JNE = 0x5, JCC_JBE = 0x6, JCC_JA = 0x7,
       JCC_JL = 0xc, JCC_JGE = 0xd, JCC_JLE = 0xe, JCC_JG = 0xf };

static inline void emit8(IrContext *s, uint8_t v)
{
    if (s->code_ptr < s->code_limit)
        *s->code_ptr++ = v;
    else
        s->code_overflow = true;
}

static inline void emit32(IrContext *s, uint32_t v)
{
    if (s->code_limit - s->code_ptr >= 4) {
        memcpy(s->code_ptr, &v, 4);
        s->code_ptr += 4;
    } else {
        s->code_overflow = true;
    }
}

// Patches of fields written earlier; skipped once the block overflowed, since
// its field addresses are no longer meaningful (the block is discarded).
static inline void patch8(IrContext *s, uint8_t *place, intptr_t v)
{
    if (s->code_overflow)
        return;
    assert(v == (int8_t)v);
    *place = uint8_t(v);
}
static inline void patch32(IrContext *s, uint8_t *place, uint32_t v)
{
    if (s->code_overflow)
        return;
    memcpy(place, &v, 4);
}

static inline void emit_modrm_rr(IrContext *s, int reg_field, int rm)
{
    emit8(s, uint8_t(0xc0 | (reg_field << 3) | rm));
}

// The one place that knows the ModRM/SIB special cases: absolute address,
// EBP without displacement, ESP needing a SIB byte, an index register.
static inline void emit_modrm_mem(IrContext *s, int reg_field, int base, int32_t disp,
                                  int index = -1)
{
    if (base < 0) {
        assert(index < 0);
        emit8(s, uint8_t(0x05 | (reg_field << 3)));
        emit32(s, uint32_t(disp));
        return;
    }
    int mod;
    if (disp == 0 && base != IR_REG_EBP)
        mod = 0;
    else if (disp == (int8_t)disp)
        mod = 1;
    else
        mod = 2;
    if (index >= 0) {
        assert(index != IR_REG_ESP);
        emit8(s, uint8_t((mod << 6) | (reg_field << 3) | 4));
        emit8(s, uint8_t((index << 3) | base));
    } else {
        emit8(s, uint8_t((mod << 6) | (reg_field << 3) | base));
        if (base == IR_REG_ESP)
            emit8(s, 0x24);
    }
    if (mod == 1)
        emit8(s, uint8_t(disp));
    else if (mod == 2)
        emit32(s, uint32_t(disp));
}

static inline void emit_modrm_op(IrContext *s, int reg_field, HostOperand rm)
{
    if (rm.kind == OPK_REG)
        emit_modrm_rr(s, reg_field, rm.reg);
    else
        emit_modrm_mem(s, reg_field, rm.reg, rm.value, rm.index);
}

// movdqu between register xmm and mem (unaligned: CPU-state slots need not be)
static inline void emit_movdqu(IrContext *s, bool to_mem, int xmm, HostOperand mem)
{
    emit8(s, 0xf3);
    emit8(s, 0x0f);
    emit8(s, to_mem ? 0x7f : 0x6f);
    emit_modrm_op(s, xmm, mem);
}

// movdqa between XMM registers
static inline void emit_movdqa_rr(IrContext *s, int dst, int src)
{
    emit8(s, 0x66);
    emit8(s, 0x0f);
    emit8(s, 0x6f);
    emit8(s, uint8_t(0xc0 | (dst << 3) | src));
}

static inline bool byte_reg(int r) { return r < 4; }

// mov: reg <- reg | mem | imm, mem <- reg | imm.
static inline void emit_mov(IrContext *s, HostWidth w, HostOperand dst, HostOperand src)
{
    if (w == W16)
        emit8(s, 0x66);
    if (dst.kind == OPK_REG && src.kind == OPK_IMM) {
        assert(w == W32);
        if (src.value == 0) {
            emit8(s, 0x31);
            emit_modrm_rr(s, dst.reg, dst.reg);
        } else {
            emit8(s, uint8_t(0xb8 + dst.reg));
            emit32(s, uint32_t(src.value));
        }
    } else if (dst.kind == OPK_MEM && src.kind == OPK_IMM) {
        assert(w == W32);
        emit8(s, 0xc7);
        emit_modrm_mem(s, 0, dst.reg, dst.value, dst.index);
        emit32(s, uint32_t(src.value));
    } else if (dst.kind == OPK_REG) {
        if (src.kind == OPK_REG && src.reg == dst.reg)
            return;
        emit8(s, w == W8 ? 0x8a : 0x8b);
        emit_modrm_op(s, dst.reg, src);
    } else {
        assert(src.kind == OPK_REG && (w != W8 || byte_reg(src.reg)));
        emit8(s, w == W8 ? 0x88 : 0x89);
        emit_modrm_mem(s, src.reg, dst.reg, dst.value, dst.index);
    }
}

// movzx / movsx reg <- 8 or 16 bits of reg | mem.
static inline void emit_movx(IrContext *s, HostWidth w, bool sign, int dst, HostOperand src)
{
    assert(w != W32 && (w == W16 || src.kind != OPK_REG || byte_reg(src.reg)));
    emit8(s, 0x0f);
    emit8(s, uint8_t((sign ? 0xbe : 0xb6) + (w == W16 ? 1 : 0)));
    emit_modrm_op(s, dst, src);
}

// ALU dst op= src: reg/mem destination with a register source, a register
// destination with a memory source, or an immediate.
static inline void emit_alu(IrContext *s, HostAlu op, HostOperand dst, HostOperand src)
{
    if (src.kind == OPK_IMM) {
        if (src.value == (int8_t)src.value) {
            emit8(s, 0x83);
            emit_modrm_op(s, op, dst);
            emit8(s, uint8_t(src.value));
        } else {
            emit8(s, 0x81);
            emit_modrm_op(s, op, dst);
            emit32(s, uint32_t(src.value));
        }
    } else if (src.kind == OPK_REG) {
        emit8(s, uint8_t((op << 3) | 1));
        emit_modrm_op(s, src.reg, dst);
    } else {
        assert(dst.kind == OPK_REG);
        emit8(s, uint8_t((op << 3) | 3));
        emit_modrm_mem(s, dst.reg, src.reg, src.value, src.index);
    }
}

static inline void emit_test(IrContext *s, int a, int b)
{
    emit8(s, 0x85);
    emit_modrm_rr(s, b, a);
}

// rorx dst, src, count (BMI2): a copy and a rotate in one, flags untouched
static inline void emit_rorx(IrContext *s, int dst, int src, int count)
{
    emit8(s, 0xc4);
    emit8(s, 0xe3);
    emit8(s, 0x7b);
    emit8(s, 0xf0);
    emit_modrm_rr(s, dst, src);
    emit8(s, uint8_t(count));
}

// Shift or rotate r by an immediate count or by CL (count operand ECX).
static inline void emit_shift(IrContext *s, HostShift op, int r, HostOperand count)
{
    if (count.kind == OPK_IMM) {
        if (count.value == 1) {
            emit8(s, 0xd1);
            emit_modrm_rr(s, op, r);
        } else {
            emit8(s, 0xc1);
            emit_modrm_rr(s, op, r);
            emit8(s, uint8_t(count.value));
        }
    } else {
        assert(count.kind == OPK_REG && count.reg == IR_REG_ECX);
        emit8(s, 0xd3);
        emit_modrm_rr(s, op, r);
    }
}

static inline void emit_unary(IrContext *s, HostUnary op, int r)
{
    emit8(s, 0xf7);
    emit_modrm_rr(s, op, r);
}

// imul r, src (register) or imul r, r, imm.
static inline void emit_imul(IrContext *s, int r, HostOperand src)
{
    if (src.kind == OPK_IMM) {
        if (src.value == (int8_t)src.value) {
            emit8(s, 0x6b);
            emit_modrm_rr(s, r, r);
            emit8(s, uint8_t(src.value));
        } else {
            emit8(s, 0x69);
            emit_modrm_rr(s, r, r);
            emit32(s, uint32_t(src.value));
        }
    } else {
        emit8(s, 0x0f);
        emit8(s, 0xaf);
        emit_modrm_op(s, r, src);
    }
}

static inline void emit_bswap32(IrContext *s, int r)
{
    emit8(s, 0x0f);
    emit8(s, uint8_t(0xc8 + r));
}

// rol r16, 8: swaps the two low bytes.
static inline void emit_bswap16(IrContext *s, int r)
{
    emit8(s, 0x66);
    emit8(s, 0xc1);
    emit_modrm_rr(s, SHIFT_ROL, r);
    emit8(s, 8);
}

// lea r, [base + index + disp32]
static inline void emit_lea_sib(IrContext *s, int r, int base, int index, int32_t disp)
{
    assert(index != IR_REG_ESP);
    emit8(s, 0x8d);
    emit8(s, uint8_t(0x80 | (r << 3) | 4));
    emit8(s, uint8_t((index << 3) | base));
    emit32(s, uint32_t(disp));
}

// mov r, [base + index * 4 + disp32]
static inline void emit_load_index4(IrContext *s, int r, int base, int index, int32_t disp)
{
    assert(index != IR_REG_ESP);
    emit8(s, 0x8b);
    emit8(s, uint8_t(0x80 | (r << 3) | 4));
    emit8(s, uint8_t(0x80 | (index << 3) | base));
    emit32(s, uint32_t(disp));
}

// xchg [base + disp], r (locked: a full barrier)
static inline void emit_xchg_mem(IrContext *s, int r, int base, int32_t disp)
{
    emit8(s, 0x87);
    emit_modrm_mem(s, r, base, disp);
}

static inline void emit_xchg_eax(IrContext *s, int r) { emit8(s, uint8_t(0x90 + r)); }
static inline void emit_push(IrContext *s, int r) { emit8(s, uint8_t(0x50 + r)); }
static inline void emit_pop(IrContext *s, int r) { emit8(s, uint8_t(0x58 + r)); }
static inline void emit_ret(IrContext *s) { emit8(s, 0xc3); }

// call / jmp rel32 to an absolute target.
static inline void emit_call_rel(IrContext *s, const void *target)
{
    emit8(s, 0xe8);
    emit32(s, uint32_t(uintptr_t(target) - uintptr_t(s->code_ptr + 4)));
}
static inline void emit_jmp_rel(IrContext *s, const void *target)
{
    emit8(s, 0xe9);
    emit32(s, uint32_t(uintptr_t(target) - uintptr_t(s->code_ptr + 4)));
}
static inline void emit_jcc_rel(IrContext *s, int cc, const void *target)
{
    emit8(s, 0x0f);
    emit8(s, uint8_t(0x80 + cc));
    emit32(s, uint32_t(uintptr_t(target) - uintptr_t(s->code_ptr + 4)));
}
static inline void emit_call_reg(IrContext *s, int r) { emit8(s, 0xff); emit_modrm_rr(s, 2, r); }
static inline void emit_jmp_reg(IrContext *s, int r) { emit8(s, 0xff); emit_modrm_rr(s, 4, r); }
// jmp [base + disp]
static inline void emit_jmp_mem(IrContext *s, int base, int32_t disp)
{
    emit8(s, 0xff);
    emit_modrm_mem(s, 4, base, disp);
}
// jmp [addr]
static inline void emit_jmp_indirect_abs(IrContext *s, const void *addr)
{
    emit8(s, 0xff);
    emit_modrm_mem(s, 4, -1, int32_t(uintptr_t(addr)));
}

// Short jumps with a displacement byte patched later; returns the byte's place.
static inline uint8_t *emit_jcc8_fwd(IrContext *s, int cc)
{
    emit8(s, uint8_t(cc < 0 ? 0xeb : 0x70 + cc));
    uint8_t *place = s->code_ptr;
    emit8(s, 0);
    return place;
}
static inline void patch_jump8_here(IrContext *s, uint8_t *place)
{
    patch8(s, place, s->code_ptr - (place + 1));
}
