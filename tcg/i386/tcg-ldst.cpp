// Guest memory loads and stores: the inline soft-TLB lookup (hit path) and
// the call of the regparm(3) slow path (miss path), out of line after the
// block's code so that a hit runs straight through.
//
// The operands arrive in registers other than EAX and EDX ("L"), which the
// code uses as scratch and are all that a guest access clobbers. Stack
// arguments of the slow paths go into the outgoing area the prologue
// reserves, so ESP stays 16-byte aligned at the call.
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
    bool addr_lo_const;         // addr_lo is the low half's value (a grouped access)
    bool addr_hi_const;         // addr_hi is the high half's value, not a register
    bool data_const[2];         // a store's data (low, high) is its value
    int32_t disp;               // the access is at the address plus this (a grouped one)
    uint8_t *jumps[3];          // rel32 fields of the JNEs to the stub
    int nb_jumps;
    uint8_t *resume;
    const IrSyncStore *sync;    // words to write before the call
    int nb_sync;
    int haddr;                  // addend register zeroed at the stub's end, -1 none
    // A pair's write tag missed: with retry_tag >= 0 that tag is compared here
    // first, a miss going on to the op's slow stub retry; on a hit the access is
    // done from the entry (EDX = its byte offset), just not paired.
    bool hit_only;
    int32_t entry_offset;
    int retry_tag;
    SlowPathStub *retry;
    // A grouped access whose group check failed: with own_tag >= 0 its own
    // bytes are looked up here first, inline, and only a miss of that calls.
    int own_tag;
};

static SlowPathStub *stub_first, **stub_last = &stub_first;

// 16-byte accesses: the data is the CPU state's, at [EBP + data]
enum { KIND_LOAD128 = 6, SIZE_STORE128 = 4 };

static bool is_access128(const SlowPathStub *st)
{
    return st->kind == (st->load ? KIND_LOAD128 : SIZE_STORE128);
}

static int access_size_log2(const SlowPathStub *st) { return is_access128(st) ? 4 : st->kind & 3; }

void ir_ldst_begin(IrContext *)
{
    stub_first = nullptr;
    stub_last = &stub_first;
    ir_mem_sync = nullptr;
    ir_mem_nb_sync = 0;
}

// jcc rel32 to a stub: the place of its offset, patched at the block end
static uint8_t *emit_jcc_rel32_fwd(IrContext *s, int cond)
{
    emit8(s, 0x0f);
    emit8(s, uint8_t(0x80 + cond));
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

static SlowPathStub *new_stub(IrContext *s, int addr_lo, int addr_hi, bool addr_hi_const, int mode)
{
    SlowPathStub *stub = static_cast<SlowPathStub *>(ir_pool_alloc(sizeof(SlowPathStub)));
    stub->next = nullptr;
    stub->op_index = s->current_op;
    stub->addr_lo = addr_lo;
    stub->addr_hi = addr_hi;
    stub->addr_lo_const = false;
    stub->addr_hi_const = addr_hi_const;
    stub->disp = 0;
    stub->mode = mode;
    stub->nb_jumps = 0;
    stub->sync = ir_mem_sync;
    stub->nb_sync = ir_mem_nb_sync;
    stub->haddr = -1;
    stub->hit_only = false;
    stub->entry_offset = s->target.tlb_offset + mode * (IR_TLB_ENTRIES << s->target.tlb_entry_bits);
    stub->own_tag = -1;
    stub->retry_tag = -1;
    stub->retry = nullptr;
    stub->data_const[0] = stub->data_const[1] = false;
    return stub;
}

static void queue_stub(SlowPathStub *stub)
{
    *stub_last = stub;
    stub_last = &stub->next;
}

// cmp of EAX (and the address's high half) with a tag of the entry at EDX;
// the JNEs go to stub.
static void emit_tag_compare(IrContext *s, SlowPathStub *stub, int32_t entry_offset, int tag)
{
    assert(stub->nb_jumps + s->target.guest_addr_words <= 3);
    emit_alu(s, ALU_CMP, op_reg(IR_REG_EAX), op_mem_index(IR_REG_EBP, IR_REG_EDX, entry_offset + tag));
    stub->jumps[stub->nb_jumps++] = emit_jcc_rel32_fwd(s, JCC_JNE);
    if (s->target.guest_addr_words == 2) {
        HostOperand tag_hi = op_mem_index(IR_REG_EBP, IR_REG_EDX, entry_offset + tag + 4);
        // A RIP-relative or absolute address has a known high half: compare
        // with it directly rather than hold it in a register.
        if (stub->addr_hi_const)
            emit_alu(s, ALU_CMP, tag_hi, op_imm(uint32_t(stub->addr_hi)));
        else
            emit_alu(s, ALU_CMP, op_reg(stub->addr_hi), tag_hi);
        stub->jumps[stub->nb_jumps++] = emit_jcc_rel32_fwd(s, JCC_JNE);
    }
}

// The access a stub does or calls the slow path for; a store's data words
// may be constants.
static void set_stub_access(SlowPathStub *st, bool load, int kind, int data, int data_hi, const bool data_const[2])
{
    st->load = load;
    st->kind = kind;
    st->data = data;
    st->data_hi = data_hi;
    st->data_const[0] = data_const[0];
    st->data_const[1] = data_const[1];
}

// Index the address into its TLB entry and compare the tag; jumps to the stub
// on a miss. Leaves EDX = the entry's byte offset. With span > 0 the bytes
// [address + lo, + span) must all lie in the page: the entry is that of the
// first byte and the tag is compared with the page of the last one, which
// only the first byte's page can match (the next page has the next entry), so
// a span that crosses the page end misses whatever the alignment.
static void emit_tlb_compare(IrContext *s, SlowPathStub *stub, int addr_lo, int size_log2, int tag,
                             int32_t lo, uint32_t span)
{
    const IrTargetConfig *t = &s->target;
    int entry_bits = t->tlb_entry_bits;
    uint32_t entry_mask = uint32_t(IR_TLB_ENTRIES - 1) << entry_bits;
    if (stub->addr_lo_const) {
        // a known address: its entry and page are known too
        uint32_t a = uint32_t(addr_lo) + uint32_t(lo), last = a + (span ? span : 1u << size_log2) - 1;
        emit_mov(s, W32, op_reg(IR_REG_EDX), op_imm((a >> (12 - entry_bits)) & entry_mask));
        emit_mov(s, W32, op_reg(IR_REG_EAX), op_imm(last & 0xfffff000u));
        emit_tag_compare(s, stub, stub->entry_offset, tag);
        return;
    }
    // The entry's byte offset comes from bits the mask keeps: rotating in the
    // low bits does no harm.
    bool rorx = t->host_rorx && lo == 0;
    if (rorx) {
        emit_rorx(s, IR_REG_EDX, addr_lo, 12 - entry_bits);
    } else if (lo) {
        emit8(s, 0x8d);   // lea edx, [addr + lo]
        emit_modrm_op(s, IR_REG_EDX, op_mem(addr_lo, lo));
    } else {
        emit_mov(s, W32, op_reg(IR_REG_EDX), op_reg(addr_lo));
    }
    // The tag is compared with the page of the access's last byte: a
    // misaligned access inside the page hits (a 32-bit guest's doubles are
    // 4-aligned, a 64-bit guest's fields often less), one crossing it misses.
    if (span) {
        emit8(s, 0x8d);   // lea eax, [addr + lo + span - 1]
        emit_modrm_op(s, IR_REG_EAX, op_mem(addr_lo, lo + int32_t(span) - 1));
    } else if (size_log2) {
        emit8(s, 0x8d);   // lea eax, [addr + size - 1]
        emit_modrm_op(s, IR_REG_EAX, op_mem(addr_lo, int32_t((1u << size_log2) - 1)));
    } else {
        emit_mov(s, W32, op_reg(IR_REG_EAX), op_reg(addr_lo));
    }
    if (!rorx)
        emit_shift(s, SHIFT_SHR, IR_REG_EDX, op_imm(12 - entry_bits));
    emit_alu(s, ALU_AND, op_reg(IR_REG_EAX), op_imm(0xfffff000u));
    emit_alu(s, ALU_AND, op_reg(IR_REG_EDX), op_imm(entry_mask));
    emit_tag_compare(s, stub, stub->entry_offset, tag);
}

// The compare with a new miss stub; leaves, unless pair, EAX = the entry's addend.
static SlowPathStub *emit_tlb_lookup(IrContext *s, int addr_lo, int addr_hi, bool addr_hi_const,
                                     int size_log2, int mode, int tag, bool pair = false,
                                     int32_t lo = 0, uint32_t span = 0)
{
    const IrTargetConfig *t = &s->target;
    SlowPathStub *stub = new_stub(s, addr_lo, addr_hi, addr_hi_const, mode);
    emit_tlb_compare(s, stub, addr_lo, size_log2, tag, lo, span);
    queue_stub(stub);
    // a pair's first access takes the addend itself
    if (!pair)
        emit_mov(s, W32, op_reg(IR_REG_EAX), op_mem_index(IR_REG_EBP, IR_REG_EDX, stub->entry_offset + t->tlb_addend));
    return stub;
}

static HostOperand addr_lo_operand(const SlowPathStub *st)
{
    return st->addr_lo_const ? op_imm(uint32_t(st->addr_lo)) : op_reg(st->addr_lo);
}

static HostOperand addr_hi_operand(const SlowPathStub *st)
{
    return st->addr_hi_const ? op_imm(uint32_t(st->addr_hi)) : op_reg(st->addr_hi);
}

// EAX (and EDX) := the access's address plus extra
static void emit_stub_address(IrContext *s, const SlowPathStub *st, int32_t extra)
{
    bool pair = s->target.guest_addr_words == 2;
    int32_t add = st->disp + extra;
    emit_mov(s, W32, op_reg(IR_REG_EAX), addr_lo_operand(st));
    if (pair)
        emit_mov(s, W32, op_reg(IR_REG_EDX), addr_hi_operand(st));
    if (!add)
        return;
    emit_alu(s, ALU_ADD, op_reg(IR_REG_EAX), op_imm(uint32_t(add)));
    if (pair)
        emit_alu(s, ALU_ADC, op_reg(IR_REG_EDX), op_imm(add < 0 ? 0xffffffffu : 0));
}

// A store's data word: a register or, from an "i" constraint, its value.
static HostOperand data_operand(const SlowPathStub *st, int half)
{
    int v = half ? st->data_hi : st->data;
    return st->data_const[half] ? op_imm(uint32_t(v)) : op_reg(v);
}

// mov of a data word to mem, an immediate in the width of the store
static void emit_store_word(IrContext *s, HostWidth w, HostOperand mem, HostOperand data)
{
    if (data.kind != OPK_IMM || w == W32) {
        emit_mov(s, w, mem, data);
        return;
    }
    if (w == W16)
        emit8(s, 0x66);
    emit8(s, w == W8 ? 0xc6 : 0xc7);
    emit_modrm_mem(s, 0, mem.reg, mem.value, mem.index);
    if (w == W8) {
        emit8(s, uint8_t(data.value));
    } else {
        emit8(s, uint8_t(data.value));
        emit8(s, uint8_t(data.value >> 8));
    }
}

// A value for the slow path's argument register: zero- or sign-less
// extension of the store's low data word.
static void emit_store_arg(IrContext *s, int size, int reg, const SlowPathStub *st)
{
    if (st->data_const[0]) {
        uint32_t mask = size == 0 ? 0xffu : size == 1 ? 0xffffu : 0xffffffffu;
        emit_mov(s, W32, op_reg(reg), op_imm(uint32_t(st->data) & mask));
    } else if (size == 0) {
        emit_movx(s, W8, false, reg, op_reg(st->data));
    } else if (size == 1) {
        emit_movx(s, W16, false, reg, op_reg(st->data));
    } else {
        emit_mov(s, W32, op_reg(reg), op_reg(st->data));
    }
}

// ECX survives a guest access, so that it can hold a value across one: the
// miss path keeps it in the top word of the outgoing area, which no slow
// path's stack arguments reach.
static void emit_save_ecx(IrContext *s)
{
    emit_mov(s, W32, op_mem(IR_REG_ESP, IR_STATIC_CALL_ARGS_SIZE - 4), op_reg(IR_REG_ECX));
}

static void emit_restore_ecx(IrContext *s)
{
    emit_mov(s, W32, op_reg(IR_REG_ECX), op_mem(IR_REG_ESP, IR_STATIC_CALL_ARGS_SIZE - 4));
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
    const bool data_const[2] = { !load && const_args[0], !load && size == 3 && const_args[1] };
    set_stub_access(stub, load, kind, data, data_hi, data_const);
    return stub;
}

// The load from mem, whose registers it may overwrite: of a 64-bit load's
// two halves at most one may be one of them.
static void emit_load_at(IrContext *s, int kind, int data, int data_hi, HostOperand mem)
{
    switch (kind) {
    case 0: emit_movx(s, W8, false, data, mem); break;
    case 1: emit_movx(s, W16, false, data, mem); break;
    case 4: emit_movx(s, W8, true, data, mem); break;
    case 5: emit_movx(s, W16, true, data, mem); break;
    case 2: emit_mov(s, W32, op_reg(data), mem); break;
    case 3: {
        HostOperand mem_hi = mem;
        mem_hi.value += 4;
        if (data == mem.reg || data == mem.index) {
            emit_mov(s, W32, op_reg(data_hi), mem_hi);
            emit_mov(s, W32, op_reg(data), mem);
        } else {
            emit_mov(s, W32, op_reg(data), mem);
            emit_mov(s, W32, op_reg(data_hi), mem_hi);
        }
        break;
    }
    }
}

void ir_emit_guest_load(IrContext *s, const uint32_t *args, const int *const_args, int kind)
{
    if (kind > 5)
        IR_TARGET_FATAL();
    SlowPathStub *stub = start_guest_access(s, args, const_args, kind, true);
    int data = stub->data, data_hi = stub->data_hi, addr_lo = stub->addr_lo;

    // hit: host address = addend + guest address
    HostOperand mem = op_mem_index(IR_REG_EAX, addr_lo, 0);
    if (kind == 3 && (data == IR_REG_EAX || data == addr_lo) && (data_hi == IR_REG_EAX || data_hi == addr_lo)) {
        // both halves are EAX and addr_lo: EDX is free
        emit_lea_sib(s, IR_REG_EDX, IR_REG_EAX, addr_lo, 0);
        mem = op_mem(IR_REG_EDX, 0);
    }
    emit_load_at(s, kind, data, data_hi, mem);
    stub->resume = s->code_ptr;
}

// miss: slow_load(address, mode)
static void emit_load_stub(IrContext *s, const SlowPathStub *st)
{
    emit_save_ecx(s);
    emit_stub_address(s, st, 0);
    if (s->target.guest_addr_words == 2) {
        emit_mov(s, W32, op_reg(IR_REG_ECX), op_imm(uint32_t(st->mode)));
    } else {
        emit_mov(s, W32, op_reg(IR_REG_EDX), op_imm(uint32_t(st->mode)));
    }
    emit_call_rel(s, slow_path(s->target.slow_load, st->kind & 3));
    emit_restore_ecx(s);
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

static void emit_store_at(IrContext *s, int size, const SlowPathStub *st, HostOperand mem)
{
    static const HostWidth widths[3] = { W8, W16, W32 };
    emit_store_word(s, widths[size < 3 ? size : 2], mem, data_operand(st, 0));
    if (size == 3) {
        mem.value += 4;
        emit_mov(s, W32, mem, data_operand(st, 1));
    }
}

void ir_emit_guest_store(IrContext *s, const uint32_t *args, const int *const_args, int size)
{
    if (size < 0 || size > 3)
        IR_TARGET_FATAL();
    SlowPathStub *stub = start_guest_access(s, args, const_args, size, false);
    emit_store_at(s, size, stub, op_mem_index(IR_REG_EAX, stub->addr_lo, 0));
    stub->resume = s->code_ptr;
}

// miss: slow_store(address, value, mode), regparm(3)
static void emit_store_stub(IrContext *s, const SlowPathStub *st)
{
    int size = st->kind, mode = st->mode;
    HostOperand esp0 = op_mem(IR_REG_ESP, 0);
    emit_save_ecx(s);
    emit_stub_address(s, st, 0);
    if (s->target.guest_addr_words == 2) {
        if (size == 3) {
            // the 64-bit value does not fit in ECX: value and mode on the stack
            emit_mov(s, W32, esp0, data_operand(st, 0));
            emit_mov(s, W32, op_mem(IR_REG_ESP, 4), data_operand(st, 1));
            emit_mov(s, W32, op_mem(IR_REG_ESP, 8), op_imm(uint32_t(mode)));
        } else {
            emit_store_arg(s, size, IR_REG_ECX, st);
            emit_mov(s, W32, esp0, op_imm(uint32_t(mode)));
        }
    } else {
        if (size == 3) {
            emit_store_arg(s, size, IR_REG_EDX, st);
            if (st->data_const[1])
                emit_mov(s, W32, op_reg(IR_REG_ECX), op_imm(uint32_t(st->data_hi)));
            else
                emit_mov(s, W32, op_reg(IR_REG_ECX), op_reg(st->data_hi));
            emit_mov(s, W32, esp0, op_imm(uint32_t(mode)));
        } else {
            emit_store_arg(s, size, IR_REG_EDX, st);
            emit_mov(s, W32, op_reg(IR_REG_ECX), op_imm(uint32_t(mode)));
        }
    }
    emit_call_rel(s, slow_path(s->target.slow_store, size));
    emit_restore_ecx(s);
}

// ---- 16-byte accesses

// Through XMM0, which holds the slot afterwards: a store from a slot it
// holds already does not read it again. In a miss stub (out of line) XMM0
// holds nothing known.
static void emit_copy128(IrContext *s, bool load, HostOperand guest, int32_t offset, bool in_line = true)
{
    HostOperand state = op_mem(IR_REG_EBP, offset);
    if (load || !in_line || s->xmm0_slot != offset)
        emit_movdqu(s, false, 0, load ? guest : state);
    emit_movdqu(s, true, 0, load ? state : guest);
    if (in_line)
        s->xmm0_slot = offset;
}

void ir_emit_guest_access128(IrContext *s, const uint32_t *args, const int *const_args, bool load)
{
    int aw = s->target.guest_addr_words;
    int addr_lo = int(args[0]);
    bool hi_const = aw == 2 && const_args[1];
    int addr_hi = aw == 2 ? int(args[1]) : -1;
    int32_t offset = int32_t(args[aw]);
    int mode = int(args[aw + 1]);
    // Any alignment within the page hits; one crossing its end misses.
    SlowPathStub *st = emit_tlb_lookup(s, addr_lo, addr_hi, hi_const, 4, mode,
                                       load ? s->target.tlb_read_tag : s->target.tlb_write_tag, false, 0, 16);
    const bool no_const[2] = { false, false };
    set_stub_access(st, load, load ? KIND_LOAD128 : SIZE_STORE128, offset, -1, no_const);
    emit_copy128(s, load, op_mem_index(IR_REG_EAX, addr_lo, 0), offset);
    st->resume = s->code_ptr;
}

// miss: the two halves by slow_load(address, mode); the state is written
// once both are in, so that a fault on the second leaves it as it was. The
// first half waits in the outgoing area, which a call without stack
// arguments leaves alone.
static void emit_load128_stub(IrContext *s, const SlowPathStub *st)
{
    emit_save_ecx(s);
    for (int half = 0; half < 2; half++) {
        if (half)
            emit_restore_ecx(s);   // ECX may hold the address
        emit_stub_address(s, st, 8 * half);
        emit_mov(s, W32, op_reg(s->target.guest_addr_words == 2 ? IR_REG_ECX : IR_REG_EDX),
                 op_imm(uint32_t(st->mode)));
        emit_call_rel(s, slow_path(s->target.slow_load, 3));
        if (!half) {
            emit_mov(s, W32, op_mem(IR_REG_ESP, 0), op_reg(IR_REG_EAX));
            emit_mov(s, W32, op_mem(IR_REG_ESP, 4), op_reg(IR_REG_EDX));
        }
    }
    emit_mov(s, W32, op_mem(IR_REG_EBP, st->data + 8), op_reg(IR_REG_EAX));
    emit_mov(s, W32, op_mem(IR_REG_EBP, st->data + 12), op_reg(IR_REG_EDX));
    emit_mov(s, W32, op_reg(IR_REG_EAX), op_mem(IR_REG_ESP, 0));
    emit_mov(s, W32, op_reg(IR_REG_EDX), op_mem(IR_REG_ESP, 4));
    emit_mov(s, W32, op_mem(IR_REG_EBP, st->data), op_reg(IR_REG_EAX));
    emit_mov(s, W32, op_mem(IR_REG_EBP, st->data + 4), op_reg(IR_REG_EDX));
    emit_restore_ecx(s);
}

// miss: the two halves by slow_store(address, value, mode), low first
static void emit_store128_stub(IrContext *s, const SlowPathStub *st)
{
    emit_save_ecx(s);
    for (int half = 0; half < 2; half++) {
        int32_t word = st->data + 8 * half;
        if (half)
            emit_restore_ecx(s);
        if (s->target.guest_addr_words == 2) {
            // value and mode on the stack
            emit_mov(s, W32, op_reg(IR_REG_EAX), op_mem(IR_REG_EBP, word));
            emit_mov(s, W32, op_mem(IR_REG_ESP, 0), op_reg(IR_REG_EAX));
            emit_mov(s, W32, op_reg(IR_REG_EAX), op_mem(IR_REG_EBP, word + 4));
            emit_mov(s, W32, op_mem(IR_REG_ESP, 4), op_reg(IR_REG_EAX));
            emit_mov(s, W32, op_mem(IR_REG_ESP, 8), op_imm(uint32_t(st->mode)));
            emit_stub_address(s, st, 8 * half);
        } else {
            emit_stub_address(s, st, 8 * half);
            emit_mov(s, W32, op_reg(IR_REG_EDX), op_mem(IR_REG_EBP, word));
            emit_mov(s, W32, op_reg(IR_REG_ECX), op_mem(IR_REG_EBP, word + 4));
            emit_mov(s, W32, op_mem(IR_REG_ESP, 0), op_imm(uint32_t(st->mode)));
        }
        emit_call_rel(s, slow_path(s->target.slow_store, 3));
    }
    emit_restore_ecx(s);
}

// ---- grouped accesses

// lea r, [base + index]; base is not EBP
static void emit_lea_rr(IrContext *s, int r, int base, int index)
{
    emit8(s, 0x8d);
    emit8(s, uint8_t((r << 3) | 4));
    emit8(s, uint8_t((index << 3) | base));
}

static const int8_t pair_load_kind[6] = { 0, 4, 1, 5, 2, 3 };

// The group check of a group's first access (size_log2: its own bytes;
// span_word as its op has it) and the stubs of a miss: returns the lookup's
// stub, *slow_out the one that calls the slow path.
static SlowPathStub *start_group(IrContext *s, int addr_lo, int addr_hi, bool hi_const, int size_log2, int mode,
                                 bool load, int32_t lo, uint32_t span_word, int haddr, int kind, int data,
                                 int data_hi, const bool data_const[2], SlowPathStub **slow_out)
{
    const IrTargetConfig *t = &s->target;
    uint32_t span = span_word & 0xffff, own = 1u << size_log2;
    bool write = !load || (span_word & IR_KEEP_CHECK_WRITE);
    if (lo > 0 || -lo >= int32_t(span) || span > 4096u || span < own)
        IR_TARGET_FATAL();
    // Its own bytes alone: the plain lookup.
    if (lo == 0 && span == own)
        span = 0;
    // The TLB fill keeps every write tag that hits a read hit as well: the
    // write tag alone decides for all the accesses. Where only the read tag
    // hits, a load still goes fast, ungrouped.
    SlowPathStub *stub = emit_tlb_lookup(s, addr_lo, addr_hi, hi_const, size_log2, mode,
                                         write ? t->tlb_write_tag : t->tlb_read_tag, true, lo, span);
    SlowPathStub *slow = stub;
    if (load && write) {
        stub->hit_only = true;
        stub->retry_tag = t->tlb_read_tag;
        slow = stub->retry = new_stub(s, addr_lo, addr_hi, hi_const, mode);
        queue_stub(slow);
    }
    SlowPathStub *both[2] = { stub, slow };
    for (SlowPathStub *st : both) {
        set_stub_access(st, load, kind, data, data_hi, data_const);
        st->haddr = haddr;
    }
    // A group over a page end (a stack frame across it) fails its check on
    // each run: its members still go fast, each by its own lookup.
    if (span)
        slow->own_tag = load ? t->tlb_read_tag : t->tlb_write_tag;
    *slow_out = slow;
    return stub;
}

// args: load: data [data_hi] haddr, address words, mode, lo, span; store:
// haddr, data [data_hi], address words, mode, lo, span.
void ir_emit_guest_access_keep(IrContext *s, const uint32_t *args, const int *const_args, int index)
{
    bool load = index < 6;
    int kind = load ? pair_load_kind[index] : index - 6;
    int size = kind & 3;
    int n = 0, haddr = -1;
    if (!load)
        haddr = int(args[n++]);
    bool data_const[2] = { !load && const_args[n], !load && size == 3 && const_args[n + 1] };
    int data = int(args[n++]);
    int data_hi = size == 3 ? int(args[n++]) : -1;
    if (load)
        haddr = int(args[n++]);
    int addr_lo = int(args[n++]);
    bool hi_const = s->target.guest_addr_words == 2 && const_args[n];
    int addr_hi = s->target.guest_addr_words == 2 ? int(args[n++]) : -1;
    int mode = int(args[n++]);
    int32_t lo = int32_t(args[n++]);
    const IrTargetConfig *t = &s->target;
    SlowPathStub *slow;
    SlowPathStub *stub = start_group(s, addr_lo, addr_hi, hi_const, size, mode, load, lo, args[n], haddr, kind, data,
                                     data_hi, data_const, &slow);
    // haddr takes the entry's addend, the host page less the guest page. It
    // may share a register with an operand the access still reads: then the
    // addend goes through EAX.
    HostOperand entry_addend = op_mem_index(IR_REG_EBP, IR_REG_EDX, stub->entry_offset + t->tlb_addend);
    bool data_in_haddr = (!data_const[0] && haddr == data) || (!data_const[1] && haddr == data_hi);
    if (haddr != addr_lo && (load || !data_in_haddr)) {
        emit_mov(s, W32, op_reg(haddr), entry_addend);
        HostOperand mem = op_mem_index(haddr, addr_lo, 0);
        if (load)
            emit_load_at(s, kind, data, data_hi, mem);
        else
            emit_store_at(s, size, stub, mem);
    } else if (load) {
        // the data may take EAX or EDX too: the host address goes to EDX first
        emit_mov(s, W32, op_reg(IR_REG_EAX), entry_addend);
        emit_lea_rr(s, IR_REG_EDX, IR_REG_EAX, addr_lo);
        emit_mov(s, W32, op_reg(haddr), op_reg(IR_REG_EAX));
        emit_load_at(s, kind, data, data_hi, op_mem(IR_REG_EDX, 0));
    } else {
        emit_mov(s, W32, op_reg(IR_REG_EAX), entry_addend);
        emit_store_at(s, size, stub, op_mem_index(IR_REG_EAX, addr_lo, 0));
        emit_mov(s, W32, op_reg(haddr), op_reg(IR_REG_EAX));
    }
    stub->resume = slow->resume = s->code_ptr;
}

// EDX = the entry's byte offset: the access from the entry's addend.
static void emit_hit_only_stub(IrContext *s, const SlowPathStub *st)
{
    emit_mov(s, W32, op_reg(IR_REG_EAX),
             op_mem_index(IR_REG_EBP, IR_REG_EDX, st->entry_offset + s->target.tlb_addend));
    HostOperand mem = st->addr_lo_const ? op_mem(IR_REG_EAX, st->addr_lo + st->disp)
                                        : op_mem_index(IR_REG_EAX, st->addr_lo, st->disp);
    if (is_access128(st)) {
        emit_copy128(s, st->load, mem, st->data, false);
    } else if (st->load) {
        emit8(s, 0x8d);   // lea edx, [eax + address]
        emit_modrm_op(s, IR_REG_EDX, mem);
        emit_load_at(s, st->kind, st->data, st->data_hi, op_mem(IR_REG_EDX, 0));
    } else {
        emit_store_at(s, st->kind, st, mem);
    }
}

// A later member's stub, and the test of the addend that jumps to it.
static SlowPathStub *start_via(IrContext *s, int haddr, int addr_lo, bool lo_const, int addr_hi, bool hi_const,
                               int mode, int32_t disp, bool load, int kind, int data, int data_hi,
                               const bool data_const[2])
{
    SlowPathStub *stub = new_stub(s, addr_lo, addr_hi, hi_const, mode);
    stub->addr_lo_const = lo_const;
    stub->disp = disp;
    set_stub_access(stub, load, kind, data, data_hi, data_const);
    stub->own_tag = load ? s->target.tlb_read_tag : s->target.tlb_write_tag;
    // The allocator may leave the addend in EAX or EDX across the access:
    // the miss path, which takes both for its own lookup, ends with the zero
    // it found.
    if (((IR_TARGET_MEM_CLOBBER_REGS >> haddr) & 1) &&
        (is_access128(stub) || !load || (data != haddr && data_hi != haddr)))
        stub->haddr = haddr;
    emit_test(s, haddr, haddr);
    stub->jumps[stub->nb_jumps++] = emit_jcc_rel32_fwd(s, JCC_JE);
    return stub;
}

// args: load: data [data_hi], haddr, address words, mode, displacement;
// store: data [data_hi], haddr, address words, mode, displacement.
void ir_emit_guest_access_via(IrContext *s, const uint32_t *args, const int *const_args, int index)
{
    bool load = index < 6;
    int kind = load ? pair_load_kind[index] : index - 6;
    int size = kind & 3;
    int n = 0;
    int data = int(args[n++]);
    int data_hi = size == 3 ? int(args[n++]) : -1;
    int haddr = int(args[n++]);
    // A constant address (a global variable) is the displacement.
    bool lo_const = const_args[n];
    int addr_lo = int(args[n++]);
    bool hi_const = s->target.guest_addr_words == 2 && const_args[n];
    int addr_hi = s->target.guest_addr_words == 2 ? int(args[n++]) : -1;
    int mode = int(args[n++]);
    int32_t disp = int32_t(args[n]);
    const bool data_const[2] = { !load && const_args[0], !load && size == 3 && const_args[1] };
    SlowPathStub *stub =
        start_via(s, haddr, addr_lo, lo_const, addr_hi, hi_const, mode, disp, load, kind, data, data_hi, data_const);
    HostOperand mem = lo_const ? op_mem(haddr, int32_t(addr_lo) + disp) : op_mem_index(haddr, addr_lo, disp);
    if (!load) {
        emit_store_at(s, size, stub, mem);
    } else if (size == 3 && !lo_const && (data == haddr || data == addr_lo) &&
               (data_hi == haddr || data_hi == addr_lo)) {
        // both halves overwrite the address's registers: EDX is free here
        emit8(s, 0x8d);   // lea edx, [haddr + address + disp]
        emit_modrm_op(s, IR_REG_EDX, mem);
        emit_load_at(s, kind, data, data_hi, op_mem(IR_REG_EDX, 0));
    } else {
        emit_load_at(s, kind, data, data_hi, mem);
    }
    stub->resume = s->code_ptr;
    queue_stub(stub);
}

// args: haddr, address words, state offset, mode, lo, span: as a narrower
// group's first access.
void ir_emit_guest_access128_keep(IrContext *s, const uint32_t *args, const int *const_args, bool load)
{
    const IrTargetConfig *t = &s->target;
    int aw = t->guest_addr_words;
    int haddr = int(args[0]);
    int addr_lo = int(args[1]);
    bool hi_const = aw == 2 && const_args[2];
    int addr_hi = aw == 2 ? int(args[2]) : -1;
    int32_t offset = int32_t(args[1 + aw]);
    int mode = int(args[2 + aw]);
    const bool no_const[2] = { false, false };
    SlowPathStub *slow;
    SlowPathStub *stub = start_group(s, addr_lo, addr_hi, hi_const, 4, mode, load, int32_t(args[3 + aw]), args[4 + aw],
                                     haddr, load ? KIND_LOAD128 : SIZE_STORE128, offset, -1, no_const, &slow);
    emit_mov(s, W32, op_reg(IR_REG_EAX), op_mem_index(IR_REG_EBP, IR_REG_EDX, stub->entry_offset + t->tlb_addend));
    emit_copy128(s, load, op_mem_index(IR_REG_EAX, addr_lo, 0), offset);
    if (haddr != IR_REG_EAX)
        emit_mov(s, W32, op_reg(haddr), op_reg(IR_REG_EAX));
    stub->resume = slow->resume = s->code_ptr;
}

// args: haddr, address words, state offset, mode, displacement
void ir_emit_guest_access128_via(IrContext *s, const uint32_t *args, const int *const_args, bool load)
{
    int aw = s->target.guest_addr_words;
    int haddr = int(args[0]);
    bool lo_const = const_args[1];
    int addr_lo = int(args[1]);
    bool hi_const = aw == 2 && const_args[2];
    int addr_hi = aw == 2 ? int(args[2]) : -1;
    int32_t offset = int32_t(args[1 + aw]);
    int mode = int(args[2 + aw]);
    int32_t disp = int32_t(args[3 + aw]);
    const bool no_const[2] = { false, false };
    SlowPathStub *stub = start_via(s, haddr, addr_lo, lo_const, addr_hi, hi_const, mode, disp, load,
                                   load ? KIND_LOAD128 : SIZE_STORE128, offset, -1, no_const);
    emit_copy128(s, load, lo_const ? op_mem(haddr, int32_t(addr_lo) + disp) : op_mem_index(haddr, addr_lo, disp),
                 offset);
    stub->resume = s->code_ptr;
    queue_stub(stub);
}

// The writes home and the call of a miss path, or the access of a hit-only one.
static void emit_stub_body(IrContext *s, const SlowPathStub *st)
{
    // no call on the hit-only path: nothing to write home
    for (int i = 0; !st->hit_only && i < st->nb_sync; i++) {
        const IrSyncStore &g = st->sync[i];
        if (g.kind == IR_SYNC_CONST)
            ir_out_sti(s, g.value, g.base, g.offset);
        else if (g.kind == IR_SYNC_ZERO_REG)
            emit_alu(s, ALU_XOR, op_reg(g.reg), op_reg(g.reg));
        else
            ir_out_st(s, g.reg, g.base, g.offset);
    }
    if (st->retry_tag >= 0)
        emit_tag_compare(s, st->retry, st->entry_offset, st->retry_tag);
    if (st->hit_only)
        emit_hit_only_stub(s, st);
    else if (is_access128(st))
        (st->load ? emit_load128_stub : emit_store128_stub)(s, st);
    else if (st->load)
        emit_load_stub(s, st);
    else
        emit_store_stub(s, st);
}

int ir_ldst_end(IrContext *s, long search_pc)
{
    for (const SlowPathStub *st = stub_first; st; st = st->next) {
        for (int i = 0; i < st->nb_jumps; i++)
            patch_rel32_here(s, st->jumps[i]);
        if (st->own_tag >= 0) {
            // The call moves to a stub of its own, queued last, for a miss
            // of the lookup here.
            SlowPathStub *call = static_cast<SlowPathStub *>(ir_pool_alloc(sizeof(SlowPathStub)));
            *call = *st;
            call->next = nullptr;
            call->nb_jumps = 0;
            call->own_tag = -1;
            queue_stub(call);
            int size_log2 = access_size_log2(st);
            if (st->disp && s->target.guest_addr_words == 2) {
                // The high half compared is the register's: a carry into
                // it (or a borrow) takes the call.
                emit_mov(s, W32, op_reg(IR_REG_EAX), addr_lo_operand(st));
                emit_alu(s, ALU_ADD, op_reg(IR_REG_EAX), op_imm(uint32_t(st->disp)));
                call->jumps[call->nb_jumps++] = emit_jcc_rel32_fwd(s, st->disp > 0 ? JCC_JB : JCC_JAE);
            }
            emit_tlb_compare(s, call, st->addr_lo, size_log2, st->own_tag, st->disp,
                             st->disp ? 1u << size_log2 : 0);
            emit_hit_only_stub(s, st);
        } else {
            emit_stub_body(s, st);
        }
        if (st->haddr >= 0)
            emit_alu(s, ALU_XOR, op_reg(st->haddr), op_reg(st->haddr));
        // back where XMM0 holds the slot, as on the hit path
        if (is_access128(st))
            emit_movdqu(s, false, 0, op_mem(IR_REG_EBP, st->data));
        emit_jmp_back(s, st->resume);
        // A host pc in the stub belongs to its op's guest instruction.
        if (search_pc >= 0 && s->code_ptr - s->code_buf > search_pc)
            return st->op_index;
    }
    return -1;
}
