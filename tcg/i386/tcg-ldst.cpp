// Guest memory loads and stores: the inline soft-TLB lookup (hit path) and
// the out-of-line call of the regparm(3) slow path (miss path).
//
// The operands arrive in registers other than EAX and EDX ("L"), which the
// code uses as scratch. Stack arguments of the slow paths go into the
// outgoing area the prologue reserves, so ESP stays 16-byte aligned at the call.
#include "tcg/i386/tcg-target.h"
#include "tcg/i386/tcg-emit.h"
#include "tcg/tcg-internal.h"

// Hash the address into its TLB entry and compare the tag; leaves EAX = the
// address low word, EDX = the entry's tag field, and returns the place of the
// JE displacement to the hit path.
static uint8_t *emit_tlb_lookup(IrContext *s, int addr_lo, int addr_hi, int size_log2,
                                int mode, int tag)
{
    const IrTargetConfig *t = &s->target;
    int entry_bits = t->tlb_entry_bits;
    int32_t tag_offset = t->tlb_offset + mode * (IR_TLB_ENTRIES << entry_bits) + tag;

    emit_mov(s, W32, op_reg(IR_REG_EDX), op_reg(addr_lo));
    emit_mov(s, W32, op_reg(IR_REG_EAX), op_reg(addr_lo));
    emit_shift(s, SHIFT_SHR, IR_REG_EDX, op_imm(12 - entry_bits));
    // The alignment bits stay in EAX: a misaligned access never matches a tag.
    emit_alu(s, ALU_AND, op_reg(IR_REG_EAX), op_imm(0xfffff000u | ((1u << size_log2) - 1)));
    emit_alu(s, ALU_AND, op_reg(IR_REG_EDX), op_imm(uint32_t(IR_TLB_ENTRIES - 1) << entry_bits));
    emit_lea_sib(s, IR_REG_EDX, IR_REG_EDX, IR_REG_EBP, tag_offset);
    emit_alu(s, ALU_CMP, op_reg(IR_REG_EAX), op_mem(IR_REG_EDX, 0));
    s->flags_held = true;
    emit_mov(s, W32, op_reg(IR_REG_EAX), op_reg(addr_lo));
    uint8_t *hit;
    if (t->guest_addr_words == 2) {
        emit8(s, 0x75);     // jne over the high-word compare and the je
        emit8(s, 0x05);
        emit_alu(s, ALU_CMP, op_reg(addr_hi), op_mem(IR_REG_EDX, 4));
    }
    hit = emit_jcc8_fwd(s, JCC_JE);
    s->flags_held = false;
    return hit;
}

static void *slow_path(void *const *table, int size)
{
    void *f = table[size];
    assert(f);
    return f;
}

// args: data (data high for 64 bits), address words, MMU mode.
void ir_emit_guest_load(IrContext *s, const uint32_t *args, int kind)
{
    int size = kind & 3;
    int n = 0;
    int data = int(args[n++]);
    int data_hi = size == 3 ? int(args[n++]) : -1;
    int addr_lo = int(args[n++]);
    int addr_hi = s->target.guest_addr_words == 2 ? int(args[n++]) : -1;
    int mode = int(args[n++]);
    if (kind > 5)
        IR_TARGET_FATAL();

    uint8_t *hit = emit_tlb_lookup(s, addr_lo, addr_hi, size, mode, s->target.tlb_read_tag);

    // miss: slow_load(address, mode)
    if (s->target.guest_addr_words == 2) {
        emit_mov(s, W32, op_reg(IR_REG_EDX), op_reg(addr_hi));
        emit_mov(s, W32, op_reg(IR_REG_ECX), op_imm(uint32_t(mode)));
    } else {
        emit_mov(s, W32, op_reg(IR_REG_EDX), op_imm(uint32_t(mode)));
    }
    emit_call_rel(s, slow_path(s->target.slow_load, size));
    switch (kind) {
    case 0: emit_movx(s, W8, false, data, op_reg(IR_REG_EAX)); break;
    case 1: emit_movx(s, W16, false, data, op_reg(IR_REG_EAX)); break;
    case 4: emit_movx(s, W8, true, data, op_reg(IR_REG_EAX)); break;
    case 5: emit_movx(s, W16, true, data, op_reg(IR_REG_EAX)); break;
    case 2: emit_mov(s, W32, op_reg(data), op_reg(IR_REG_EAX)); break;
    case 3:
        if (data == IR_REG_EDX) {
            emit_xchg_eax(s, IR_REG_EDX);
            emit_mov(s, W32, op_reg(data_hi), op_reg(IR_REG_EAX));
        } else {
            emit_mov(s, W32, op_reg(data), op_reg(IR_REG_EAX));
            emit_mov(s, W32, op_reg(data_hi), op_reg(IR_REG_EDX));
        }
        break;
    }
    uint8_t *done = emit_jcc8_fwd(s, -1);

    // hit: host address = guest address + addend
    patch_jump8_here(s, hit);
    emit_alu(s, ALU_ADD, op_reg(IR_REG_EAX),
             op_mem(IR_REG_EDX, s->target.tlb_addend - s->target.tlb_read_tag));
    switch (kind) {
    case 0: emit_movx(s, W8, false, data, op_mem(IR_REG_EAX, 0)); break;
    case 1: emit_movx(s, W16, false, data, op_mem(IR_REG_EAX, 0)); break;
    case 4: emit_movx(s, W8, true, data, op_mem(IR_REG_EAX, 0)); break;
    case 5: emit_movx(s, W16, true, data, op_mem(IR_REG_EAX, 0)); break;
    case 2: emit_mov(s, W32, op_reg(data), op_mem(IR_REG_EAX, 0)); break;
    case 3: {
        // The base must survive the first load.
        int base = IR_REG_EAX;
        if (data == IR_REG_EAX) {
            emit_mov(s, W32, op_reg(IR_REG_EDX), op_reg(IR_REG_EAX));
            base = IR_REG_EDX;
        }
        emit_mov(s, W32, op_reg(data), op_mem(base, 0));
        emit_mov(s, W32, op_reg(data_hi), op_mem(base, 4));
        break;
    }
    }
    patch_jump8_here(s, done);
}

// args: data (data high for 64 bits), address words, MMU mode.
void ir_emit_guest_store(IrContext *s, const uint32_t *args, int size)
{
    if (size < 0 || size > 3)
        IR_TARGET_FATAL();
    int n = 0;
    int data = int(args[n++]);
    int data_hi = size == 3 ? int(args[n++]) : -1;
    int addr_lo = int(args[n++]);
    int addr_hi = s->target.guest_addr_words == 2 ? int(args[n++]) : -1;
    int mode = int(args[n++]);

    uint8_t *hit = emit_tlb_lookup(s, addr_lo, addr_hi, size, mode, s->target.tlb_write_tag);

    // miss: slow_store(address, value, mode), regparm(3)
    HostOperand esp0 = op_mem(IR_REG_ESP, 0);
    if (s->target.guest_addr_words == 2) {
        emit_mov(s, W32, op_reg(IR_REG_EDX), op_reg(addr_hi));
        if (size == 3) {
            // the 64-bit value does not fit in ECX: value and mode on the stack
            emit_mov(s, W32, esp0, op_reg(data));
            emit_mov(s, W32, op_mem(IR_REG_ESP, 4), op_reg(data_hi));
            emit_mov(s, W32, op_mem(IR_REG_ESP, 8), op_imm(uint32_t(mode)));
        } else {
            if (size == 0)
                emit_movx(s, W8, false, IR_REG_ECX, op_reg(data));
            else if (size == 1)
                emit_movx(s, W16, false, IR_REG_ECX, op_reg(data));
            else
                emit_mov(s, W32, op_reg(IR_REG_ECX), op_reg(data));
            emit_mov(s, W32, esp0, op_imm(uint32_t(mode)));
        }
    } else {
        if (size == 3) {
            emit_mov(s, W32, op_reg(IR_REG_EDX), op_reg(data));
            emit_mov(s, W32, op_reg(IR_REG_ECX), op_reg(data_hi));
            emit_mov(s, W32, esp0, op_imm(uint32_t(mode)));
        } else {
            if (size == 0)
                emit_movx(s, W8, false, IR_REG_EDX, op_reg(data));
            else if (size == 1)
                emit_movx(s, W16, false, IR_REG_EDX, op_reg(data));
            else
                emit_mov(s, W32, op_reg(IR_REG_EDX), op_reg(data));
            emit_mov(s, W32, op_reg(IR_REG_ECX), op_imm(uint32_t(mode)));
        }
    }
    emit_call_rel(s, slow_path(s->target.slow_store, size));
    uint8_t *done = emit_jcc8_fwd(s, -1);

    patch_jump8_here(s, hit);
    emit_alu(s, ALU_ADD, op_reg(IR_REG_EAX),
             op_mem(IR_REG_EDX, s->target.tlb_addend - s->target.tlb_write_tag));
    HostOperand mem = op_mem(IR_REG_EAX, 0);
    switch (size) {
    case 0: emit_mov(s, W8, mem, op_reg(data)); break;
    case 1: emit_mov(s, W16, mem, op_reg(data)); break;
    case 2: emit_mov(s, W32, mem, op_reg(data)); break;
    case 3:
        emit_mov(s, W32, mem, op_reg(data));
        emit_mov(s, W32, op_mem(IR_REG_EAX, 4), op_reg(data_hi));
        break;
    }
    patch_jump8_here(s, done);
}
