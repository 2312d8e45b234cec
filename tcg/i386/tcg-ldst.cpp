// Guest memory loads and stores: the inline soft-TLB lookup (hit path) and
// the call of the regparm(3) slow path (miss path), out of line after the
// block's code so that a hit runs straight through.
//
// The operands arrive in registers other than EAX and EDX ("L"), which the
// code uses as scratch. Stack arguments of the slow paths go into the
// outgoing area the prologue reserves, so ESP stays 16-byte aligned at the call.
#include "tcg/i386/tcg-target.h"
#include "tcg/i386/tcg-emit.h"
#include "tcg/tcg-internal.h"

// A miss path waiting for the block end: the op's registers, the jumps to
// patch and the place to go back to.
struct SlowPathStub {
    SlowPathStub *next;
    int op_index;
    bool load;
    int kind;                   // load kind or store size
    int data, data_hi, addr_lo, addr_hi, mode;
    bool addr_hi_const;         // addr_hi is the high half's value, not a register
    uint8_t *jumps[2];          // rel32 fields of the JNEs to the stub
    int nb_jumps;
    uint8_t *resume;
    const IrSyncStore *sync;    // words to write before the call
    int nb_sync;
};

static SlowPathStub *stub_first, **stub_last = &stub_first;

void ir_ldst_begin(IrContext *)
{
    stub_first = nullptr;
    stub_last = &stub_first;
    ir_mem_sync = nullptr;
    ir_mem_nb_sync = 0;
}

static uint8_t *emit_jne_rel32_fwd(IrContext *s)
{
    emit8(s, 0x0f);
    emit8(s, uint8_t(0x80 + JCC_JNE));
    uint8_t *place = s->code_ptr;
    emit32(s, 0);
    return place;
}

static void patch_rel32_here(IrContext *s, uint8_t *place)
{
    patch32(s, place, uint32_t(s->code_ptr - (place + 4)));
}

// jmp back into the block, short when near
static void emit_jmp_back(IrContext *s, const uint8_t *target)
{
    intptr_t d = target - s->code_ptr;
    if (ir_fits_i8(d - 2)) {
        emit8(s, 0xeb);
        emit8(s, uint8_t(d - 2));
    } else {
        emit_jmp_rel(s, target);
    }
}

// rorx dst, src, count: a copy and a rotate in one, flags untouched
static void emit_rorx(IrContext *s, int dst, int src, int count)
{
    emit8(s, 0xc4);
    emit8(s, 0xe3);
    emit8(s, 0x7b);
    emit8(s, 0xf0);
    emit_modrm_rr(s, dst, src);
    emit8(s, uint8_t(count));
}

// Index the address into its TLB entry and compare the tag; jumps to the stub
// on a miss. Leaves EAX = the entry's addend, EDX = the entry's byte offset.
static SlowPathStub *emit_tlb_lookup(IrContext *s, int addr_lo, int addr_hi, bool addr_hi_const,
                                     int size_log2, int mode, int tag)
{
    const IrTargetConfig *t = &s->target;
    int entry_bits = t->tlb_entry_bits;
    int32_t entry_offset = t->tlb_offset + mode * (IR_TLB_ENTRIES << entry_bits);

    // The entry's byte offset comes from bits the mask keeps: rotating in the
    // low bits does no harm.
    bool rorx = t->host_rorx;
    if (rorx)
        emit_rorx(s, IR_REG_EDX, addr_lo, 12 - entry_bits);
    else
        emit_mov(s, W32, op_reg(IR_REG_EDX), op_reg(addr_lo));
    uint32_t align_bits = (1u << size_log2) - 1;
    if (size_log2 && t->guest_addr_words == 2) {
        // 64-bit guests misalign often (8-byte fields): the tag is compared
        // with the page of the access's last byte, so that a misaligned
        // access inside the page hits and one crossing it misses.
        emit8(s, 0x8d);   // lea eax, [addr + size - 1]
        emit_modrm_op(s, IR_REG_EAX, op_mem(addr_lo, int32_t(align_bits)));
        align_bits = 0;
    } else {
        emit_mov(s, W32, op_reg(IR_REG_EAX), op_reg(addr_lo));
    }
    if (!rorx)
        emit_shift(s, SHIFT_SHR, IR_REG_EDX, op_imm(12 - entry_bits));
    // Alignment bits left in EAX never match a tag: misaligned goes slow.
    emit_alu(s, ALU_AND, op_reg(IR_REG_EAX), op_imm(0xfffff000u | align_bits));
    emit_alu(s, ALU_AND, op_reg(IR_REG_EDX), op_imm(uint32_t(IR_TLB_ENTRIES - 1) << entry_bits));
    emit_alu(s, ALU_CMP, op_reg(IR_REG_EAX), op_mem_index(IR_REG_EBP, IR_REG_EDX, entry_offset + tag));

    SlowPathStub *stub = static_cast<SlowPathStub *>(ir_pool_alloc(sizeof(SlowPathStub)));
    stub->next = nullptr;
    stub->op_index = s->current_op;
    stub->addr_lo = addr_lo;
    stub->addr_hi = addr_hi;
    stub->addr_hi_const = addr_hi_const;
    stub->mode = mode;
    stub->nb_jumps = 0;
    stub->sync = ir_mem_sync;
    stub->nb_sync = ir_mem_nb_sync;
    stub->jumps[stub->nb_jumps++] = emit_jne_rel32_fwd(s);
    if (t->guest_addr_words == 2) {
        HostOperand tag_hi = op_mem_index(IR_REG_EBP, IR_REG_EDX, entry_offset + tag + 4);
        // A RIP-relative or absolute address has a known high half: compare
        // with it directly rather than hold it in a register.
        if (addr_hi_const)
            emit_alu(s, ALU_CMP, tag_hi, op_imm(uint32_t(addr_hi)));
        else
            emit_alu(s, ALU_CMP, op_reg(addr_hi), tag_hi);
        stub->jumps[stub->nb_jumps++] = emit_jne_rel32_fwd(s);
    }
    emit_mov(s, W32, op_reg(IR_REG_EAX), op_mem_index(IR_REG_EBP, IR_REG_EDX, entry_offset + t->tlb_addend));
    *stub_last = stub;
    stub_last = &stub->next;
    return stub;
}

static HostOperand addr_hi_operand(const SlowPathStub *st)
{
    return st->addr_hi_const ? op_imm(uint32_t(st->addr_hi)) : op_reg(st->addr_hi);
}

static void *slow_path(void *const *table, int size)
{
    void *f = table[size];
    assert(f);
    return f;
}

// The TLB compare of a guest access and the stub of its miss path. args:
// data (data high for 64 bits), address words, MMU mode.
static SlowPathStub *start_guest_access(IrContext *s, const uint32_t *args, const int *const_args, int kind,
                                        bool load)
{
    int size = kind & 3;
    int n = 0;
    int data = int(args[n++]);
    int data_hi = size == 3 ? int(args[n++]) : -1;
    int addr_lo = int(args[n++]);
    bool hi_const = s->target.guest_addr_words == 2 && const_args[n];
    int addr_hi = s->target.guest_addr_words == 2 ? int(args[n++]) : -1;
    int mode = int(args[n++]);
    SlowPathStub *stub = emit_tlb_lookup(s, addr_lo, addr_hi, hi_const, size, mode,
                                         load ? s->target.tlb_read_tag : s->target.tlb_write_tag);
    stub->load = load;
    stub->kind = kind;
    stub->data = data;
    stub->data_hi = data_hi;
    return stub;
}

void ir_emit_guest_load(IrContext *s, const uint32_t *args, const int *const_args, int kind)
{
    if (kind > 5)
        IR_TARGET_FATAL();
    SlowPathStub *stub = start_guest_access(s, args, const_args, kind, true);
    int data = stub->data, data_hi = stub->data_hi, addr_lo = stub->addr_lo;

    // hit: host address = addend + guest address
    HostOperand mem = op_mem_index(IR_REG_EAX, addr_lo, 0);
    switch (kind) {
    case 0: emit_movx(s, W8, false, data, mem); break;
    case 1: emit_movx(s, W16, false, data, mem); break;
    case 4: emit_movx(s, W8, true, data, mem); break;
    case 5: emit_movx(s, W16, true, data, mem); break;
    case 2: emit_mov(s, W32, op_reg(data), mem); break;
    case 3: {
        // Neither half may overwrite the address before the other is loaded.
        HostOperand mem_hi = op_mem_index(IR_REG_EAX, addr_lo, 4);
        if (data != IR_REG_EAX && data != addr_lo) {
            emit_mov(s, W32, op_reg(data), mem);
            emit_mov(s, W32, op_reg(data_hi), mem_hi);
        } else if (data_hi != IR_REG_EAX && data_hi != addr_lo) {
            emit_mov(s, W32, op_reg(data_hi), mem_hi);
            emit_mov(s, W32, op_reg(data), mem);
        } else {
            // both halves are EAX and addr_lo: EDX is free
            emit_lea_sib(s, IR_REG_EDX, IR_REG_EAX, addr_lo, 0);
            emit_mov(s, W32, op_reg(data), op_mem(IR_REG_EDX, 0));
            emit_mov(s, W32, op_reg(data_hi), op_mem(IR_REG_EDX, 4));
        }
        break;
    }
    }
    stub->resume = s->code_ptr;
}

// miss: slow_load(address, mode)
static void emit_load_stub(IrContext *s, const SlowPathStub *st)
{
    emit_mov(s, W32, op_reg(IR_REG_EAX), op_reg(st->addr_lo));
    if (s->target.guest_addr_words == 2) {
        emit_mov(s, W32, op_reg(IR_REG_EDX), addr_hi_operand(st));
        emit_mov(s, W32, op_reg(IR_REG_ECX), op_imm(uint32_t(st->mode)));
    } else {
        emit_mov(s, W32, op_reg(IR_REG_EDX), op_imm(uint32_t(st->mode)));
    }
    emit_call_rel(s, slow_path(s->target.slow_load, st->kind & 3));
    int data = st->data;
    switch (st->kind) {
    case 0: emit_movx(s, W8, false, data, op_reg(IR_REG_EAX)); break;
    case 1: emit_movx(s, W16, false, data, op_reg(IR_REG_EAX)); break;
    case 4: emit_movx(s, W8, true, data, op_reg(IR_REG_EAX)); break;
    case 5: emit_movx(s, W16, true, data, op_reg(IR_REG_EAX)); break;
    case 2: emit_mov(s, W32, op_reg(data), op_reg(IR_REG_EAX)); break;
    case 3:
        if (data == IR_REG_EDX) {
            emit_xchg_eax(s, IR_REG_EDX);
            emit_mov(s, W32, op_reg(st->data_hi), op_reg(IR_REG_EAX));
        } else {
            emit_mov(s, W32, op_reg(data), op_reg(IR_REG_EAX));
            emit_mov(s, W32, op_reg(st->data_hi), op_reg(IR_REG_EDX));
        }
        break;
    }
}

void ir_emit_guest_store(IrContext *s, const uint32_t *args, const int *const_args, int size)
{
    if (size < 0 || size > 3)
        IR_TARGET_FATAL();
    SlowPathStub *stub = start_guest_access(s, args, const_args, size, false);
    int data = stub->data, data_hi = stub->data_hi, addr_lo = stub->addr_lo;

    HostOperand mem = op_mem_index(IR_REG_EAX, addr_lo, 0);
    switch (size) {
    case 0: emit_mov(s, W8, mem, op_reg(data)); break;
    case 1: emit_mov(s, W16, mem, op_reg(data)); break;
    case 2: emit_mov(s, W32, mem, op_reg(data)); break;
    case 3:
        emit_mov(s, W32, mem, op_reg(data));
        emit_mov(s, W32, op_mem_index(IR_REG_EAX, addr_lo, 4), op_reg(data_hi));
        break;
    }
    stub->resume = s->code_ptr;
}

// miss: slow_store(address, value, mode), regparm(3)
static void emit_store_stub(IrContext *s, const SlowPathStub *st)
{
    int size = st->kind, data = st->data, mode = st->mode;
    HostOperand esp0 = op_mem(IR_REG_ESP, 0);
    emit_mov(s, W32, op_reg(IR_REG_EAX), op_reg(st->addr_lo));
    if (s->target.guest_addr_words == 2) {
        emit_mov(s, W32, op_reg(IR_REG_EDX), addr_hi_operand(st));
        if (size == 3) {
            // the 64-bit value does not fit in ECX: value and mode on the stack
            emit_mov(s, W32, esp0, op_reg(data));
            emit_mov(s, W32, op_mem(IR_REG_ESP, 4), op_reg(st->data_hi));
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
            emit_mov(s, W32, op_reg(IR_REG_ECX), op_reg(st->data_hi));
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
}

int ir_ldst_end(IrContext *s, long search_pc)
{
    for (const SlowPathStub *st = stub_first; st; st = st->next) {
        for (int i = 0; i < st->nb_jumps; i++)
            patch_rel32_here(s, st->jumps[i]);
        for (int i = 0; i < st->nb_sync; i++) {
            const IrSyncStore &g = st->sync[i];
            if (g.kind == IR_SYNC_CONST)
                ir_out_sti(s, g.value, g.base, g.offset);
            else
                ir_out_st(s, g.reg, g.base, g.offset);
        }
        if (st->load)
            emit_load_stub(s, st);
        else
            emit_store_stub(s, st);
        emit_jmp_back(s, st->resume);
        // A host pc in the stub belongs to its op's guest instruction.
        if (search_pc >= 0 && s->code_ptr - s->code_buf > search_pc)
            return st->op_index;
    }
    return -1;
}
