// Operand access: guest registers by size, memory operands through the
// soft-MMU ops, effective addresses (16-, 32- and 64-bit forms, RIP-relative),
// segment bases, extensions and immediates.
#include "x86/translate.h"
#include "x86/translate_ir.h"

void emit_reg_read(TranslateContext *, int size, int reg, int t)
{
    if (high_byte_reg(size, reg)) {
        // From the whole word, which a register may hold or a whole store
        // forward: a byte load at offset 1 waits for the store to retire.
        env_ld_i32(t, reg_off(reg - 4));
        i32_opi(IR_OP_shr_i32, t, t, 8);
        i32_opi(IR_OP_and_i32, t, t, 0xff);
        tw_clear_high(t);
    } else {
        tw_ld(t, reg_off(reg));
    }
}

// A narrow write is merged into the register's low word and stored whole: a
// later full read of the register is then forwarded instead of stalling on a
// narrow store.
static void merge_into_reg(int reg, int t, uint32_t mask, int shift)
{
    int word = ir_new_temp_i32(false), part = ir_new_temp_i32(false);
    env_ld_i32(word, reg_off(reg));
    i32_opi(IR_OP_and_i32, word, word, ~mask);
    if (shift) {
        i32_opi(IR_OP_shl_i32, part, t, uint32_t(shift));
        i32_opi(IR_OP_and_i32, part, part, mask);
    } else {
        i32_opi(IR_OP_and_i32, part, t, mask);
    }
    ir_gen_op3(IR_OP_or_i32, word, word, part);
    env_st_i32(word, reg_off(reg));
    ir_free_temp_i32(part);
    ir_free_temp_i32(word);
}

void emit_reg_write(TranslateContext *, int size, int reg, int t)
{
    switch (size) {
    case SIZE_BYTE:
        if (high_byte_reg(size, reg))
            merge_into_reg(reg - 4, t, 0xff00, 8);
        else
            merge_into_reg(reg, t, 0xff, 0);
        break;
    case SIZE_WORD:
        merge_into_reg(reg, t, 0xffff, 0);
        break;
    case SIZE_LONG:
        env_st_i32(t, reg_off(reg));
        if (TW_PAIR) {
            int z = ir_const_i32(0);
            env_st_i32(z, reg_off(reg) + 4);
            ir_free_temp_i32(z);
        }
        break;
    default:
        tw_st(t, reg_off(reg));
        break;
    }
}

void emit_mem_load(TranslateContext *s, int size, bool sign, int t)
{
    uint32_t mode = uint32_t(mmu_mode(s));
    if (TW_PAIR && size == SIZE_QUAD) {
        ir_gen_op5(IR_OP_vexa_ld64, t, hi(t), A0, hi(A0), mode);
        return;
    }
    static const IrOpc ops[2][3] = {
        { IR_OP_vexa_ld8u, IR_OP_vexa_ld16u, IR_OP_vexa_ld32u },
        { IR_OP_vexa_ld8s, IR_OP_vexa_ld16s, IR_OP_vexa_ld32s },
    };
    int sz = size > SIZE_LONG ? SIZE_LONG : size;
    IrOpc op = ops[sign && (TW_PAIR || sz < SIZE_LONG)][sz];
    if (TW_PAIR)
        ir_gen_op4(op, t, A0, hi(A0), mode);
    else
        ir_gen_op3(op, t, A0, mode);
    if (sign)
        tw_from_low_s(t);
    else
        tw_from_low_u(t);
}

void emit_mem_store(TranslateContext *s, int size, int t)
{
    uint32_t mode = uint32_t(mmu_mode(s));
    if (TW_PAIR && size == SIZE_QUAD) {
        ir_gen_op5(IR_OP_vexa_st64, t, hi(t), A0, hi(A0), mode);
        return;
    }
    static const IrOpc ops[3] = { IR_OP_vexa_st8, IR_OP_vexa_st16, IR_OP_vexa_st32 };
    IrOpc op = ops[size > SIZE_LONG ? SIZE_LONG : size];
    if (TW_PAIR)
        ir_gen_op4(op, t, A0, hi(A0), mode);
    else
        ir_gen_op3(op, t, A0, mode);
}

static void add_seg_base_to_a0(int seg)
{
    tw_ld(W1, seg_base_off(seg));
    tw_add(A0, A0, W1);
}

void emit_modrm_address(TranslateContext *s, int modrm)
{
    int mod = modrm >> 6, rm = modrm & 7;
    if (s->addr_size == 0) {
        int32_t disp = 0;
        int def_seg = R_DS;
        if (mod == 0 && rm == 6) {
            disp = int32_t(fetch_u16(s));
            tw_movi(A0, target_ulong(disp));
        } else {
            if (mod == 1)
                disp = int8_t(fetch_u8(s));
            else if (mod == 2)
                disp = int32_t(fetch_u16(s));
            static const int8_t base_reg[8] = { R_EBX, R_EBX, R_EBP, R_EBP, R_ESI, R_EDI, R_EBP, R_EBX };
            static const int8_t index_reg[8] = { R_ESI, R_EDI, R_ESI, R_EDI, -1, -1, -1, -1 };
            tw_ld(A0, reg_off(base_reg[rm]));
            if (index_reg[rm] >= 0) {
                tw_ld(W1, reg_off(index_reg[rm]));
                tw_add(A0, A0, W1);
            }
            if (disp)
                tw_addi(A0, A0, target_ulong(target_long(disp)));
            tw_andi(A0, A0, 0xffff);
            if (rm == 2 || rm == 3 || rm == 6)
                def_seg = R_SS;
        }
        if (s->seg_override >= 0 || s->add_seg_base) {
            add_seg_base_to_a0(s->seg_override >= 0 ? s->seg_override : def_seg);
            tw_clear_high(A0);
        }
        return;
    }

    bool have_sib = rm == 4;
    int base = rm, index = 4, scale = 0;
    if (have_sib) {
        int sib = int(fetch_u8(s));
        base = sib & 7;
        index = ((sib >> 3) & 7) | rex_x(s);
        scale = sib >> 6;
    }
    base |= rex_b(s);
    bool has_base = true, rip = false;
    int64_t disp = 0;
    if (mod == 0) {
        if ((base & 7) == 5) {
            disp = int32_t(fetch_u32(s));
            has_base = false;
            rip = !have_sib && code64(s);
        }
    } else if (mod == 1) {
        disp = int8_t(fetch_u8(s));
    } else {
        disp = int32_t(fetch_u32(s));
    }
    if (has_base && base == R_ESP)
        disp += s->pop_esp_adjust;

    if (has_base) {
        tw_ld(A0, reg_off(base));
        if (disp)
            tw_addi(A0, A0, target_ulong(disp));
    } else if (rip) {
        tw_movi(A0, target_ulong(uint64_t(s->cur_pc) + uint64_t(s->rip_imm_bytes) + uint64_t(disp)));
    } else if (s->addr_size == 2) {
        tw_movi(A0, target_ulong(disp));
    } else {
        tw_movi(A0, target_ulong(uint32_t(disp)));
    }
    if (have_sib && index != 4) {
        tw_ld(W1, reg_off(index));
        if (scale)
            tw_shli(W1, W1, scale);
        tw_add(A0, A0, W1);
    }
    if (s->addr_size == 1)
        tw_clear_high(A0);

    if (s->seg_override >= 0 || s->add_seg_base) {
        int seg = s->seg_override;
        if (seg < 0)
            seg = has_base && (base == R_ESP || base == R_EBP) ? R_SS : R_DS;
        add_seg_base_to_a0(seg);
        // In 64-bit code a 67 prefix truncates the effective address, not the
        // linear address: the FS/GS base is added at full width.
        if (s->addr_size == 1 && !code64(s))
            tw_clear_high(A0);
    }
}

void skip_modrm_address(TranslateContext *s, int modrm)
{
    int mod = modrm >> 6, rm = modrm & 7;
    if (mod == 3)
        return;
    if (s->addr_size == 0) {
        s->cur_pc += (mod == 0 && rm == 6) ? 2 : mod == 1 ? 1 : mod == 2 ? 2 : 0;
        return;
    }
    int base = rm;
    if (rm == 4)
        base = int(fetch_u8(s)) & 7;
    s->cur_pc += (mod == 0 && base == 5) ? 4 : mod == 1 ? 1 : mod == 2 ? 4 : 0;
}

void emit_modrm_load_store(TranslateContext *s, int modrm, int size, int reg, bool store)
{
    if ((modrm >> 6) == 3) {
        int rm = (modrm & 7) | rex_b(s);
        if (store) {
            if (reg != OPND_T0)
                emit_reg_read(s, size, reg, T0);
            emit_reg_write(s, size, rm, T0);
        } else {
            emit_reg_read(s, size, rm, T0);
            if (reg != OPND_T0)
                emit_reg_write(s, size, reg, T0);
        }
        return;
    }
    emit_modrm_address(s, modrm);
    if (store) {
        if (reg != OPND_T0)
            emit_reg_read(s, size, reg, T0);
        emit_mem_store(s, size, T0);
    } else {
        emit_mem_load(s, size, false, T0);
        if (reg != OPND_T0)
            emit_reg_write(s, size, reg, T0);
    }
}

void emit_add_segment_base(TranslateContext *s)
{
    int seg = s->seg_override;
    if (seg < 0) {
        if (!s->add_seg_base)
            return;
        seg = R_DS;
    }
    add_seg_base_to_a0(seg);
    if (!code64(s))
        tw_clear_high(A0);
}

void emit_add_address_imm(TranslateContext *s, int32_t imm)
{
    if (code64(s)) {
        if (imm)
            tw_addi(A0, A0, target_ulong(target_long(imm)));
        return;
    }
    if (imm)
        tw_addi(A0, A0, target_ulong(target_long(imm)));
    tw_clear_high(A0);
}

void emit_sign_extend(int size, int t)
{
    if (size == SIZE_BYTE)
        ir_gen_op2(IR_OP_ext8s_i32, t, t);
    else if (size == SIZE_WORD)
        ir_gen_op2(IR_OP_ext16s_i32, t, t);
    if (size < SIZE_QUAD)
        tw_from_low_s(t);
}

void emit_zero_extend(int size, int t)
{
    if (size == SIZE_BYTE)
        i32_opi(IR_OP_and_i32, t, t, 0xff);
    else if (size == SIZE_WORD)
        i32_opi(IR_OP_and_i32, t, t, 0xffff);
    if (size < SIZE_QUAD)
        tw_from_low_u(t);
}

target_ulong fetch_imm(TranslateContext *s, int size)
{
    switch (size) {
    case SIZE_BYTE: return fetch_u8(s);
    case SIZE_WORD: return fetch_u16(s);
    case SIZE_LONG: return fetch_u32(s);
    default: return target_ulong(target_long(int32_t(fetch_u32(s))));
    }
}

void emit_store_eip_const(target_ulong eip)
{
    int k = tw_const(eip);
    tw_st(k, CPU_OFF(eip));
    tw_free(k);
}

void emit_store_eip(int t) { tw_st(t, CPU_OFF(eip)); }
