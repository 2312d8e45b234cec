// The vector helper-call emitters: each binds one helper to its call form and
// emits exactly one call; the op tables point at them. Also the staging
// primitives the MMX/SSE decoder moves operands with.
#include "x86/translate_sse.h"

// Builds, at translation time, the ops that carry out vector instructions. A table cell's emitter
// holds a helper and its call form, and the form alone decides how the arguments, the result and
// the 64-bit size mask are laid out in the call. Operands reach helpers through slots in the CPU
// state, so the staging routines move data between guest memory and those slots. They work through
// the shared temporaries I0 and L0, so a caller must not keep a live value there across them.
#define VEC_DEFINE(name, form) const VecEmitter emit_vec_##name = { helper_addr(name), form, #name };
VEC_EMITTERS(VEC_DEFINE)
#if VEXA_TARGET_BITS == 64
VEC_EMITTERS_64(VEC_DEFINE)
#endif
#undef VEC_DEFINE
const VecEmitter vec_hand = { nullptr, VEC_HAND, "hand" };
const VecEmitter vec_dummy = { nullptr, VEC_DUMMY, "dummy" };

int vec_emitter_count(void)
{
#define VEC_COUNT(name, form) +1
    // Each list entry expands to +1, so the sum is a compile-time constant that follows the lists.
    return 0 VEC_EMITTERS(VEC_COUNT)
#if VEXA_TARGET_BITS == 64
        VEC_EMITTERS_64(VEC_COUNT)
#endif
        ;
#undef VEC_COUNT
}

// In the size mask, bit 0 marks a 64-bit result and bit i + 1 a 64-bit argument i. Thus 0x4 is
// argument 1, the integer of VEC_PI64, and 0x8 is argument 2, the guest address of VEC_MASK, wide
// only when a target word takes a pair.
void emit_vec(const VecEmitter *e, int a, int b, int c)
{
    int args[3] = { a, b, c };
    switch (e->form) {
    case VEC_PP:
        emit_helper(e->fn, 0, 0, -1, 2, args);
        break;
    case VEC_PI64:
        emit_helper(e->fn, 0, 0x4, -1, 2, args);
        break;
    case VEC_PPC:
        emit_helper(e->fn, 0, 0, -1, 3, args);
        break;
    case VEC_MASK:
        emit_helper(e->fn, 0, TW_PAIR ? 0x8 : 0, -1, 3, args);
        break;
    case VEC_R32:
        // Here a receives the result, so the helper's argument list starts at args[1].
        emit_helper(e->fn, 0, 0, a, 1, &args[1]);
        break;
    case VEC_R64:
        emit_helper(e->fn, 0, 0x1, a, 1, &args[1]);
        break;
    default:
        // The hand and dummy cells end up here. Their fn is null, so the decoder has to single
        // them out before calling.
        assert(!"not an emitter");
    }
}

void emit_vec_direct(void *fn, int a, int b)
{
    int args[2] = { a, b };
    emit_helper(fn, 0, 0, -1, 2, args);
}

// ---- staging ---------------------------------------------------------------------------

void sse_ptr(int p, int off)
{
    int k = ir_const_i32(uint32_t(off));
    ir_gen_op3(IR_OP_add_i32, p, env, k);
    ir_free_temp_i32(k);
}

// A paired target word adds the address's high half as an operand before the mode, so the operand
// count must match TW_PAIR.
static void guest_op(IrOpc op, int v, int addr, uint32_t mode)
{
    if (TW_PAIR)
        ir_gen_op4(op, v, addr, hi(addr), mode);
    else
        ir_gen_op3(op, v, addr, mode);
}

static void guest_op64(IrOpc op, int v, int addr, uint32_t mode)
{
    if (TW_PAIR)
        ir_gen_op5(op, v, hi(v), addr, hi(addr), mode);
    else
        ir_gen_op4(op, v, hi(v), addr, mode);
}

// Writes just size bytes at off; the rest of the slot keeps its old contents. A size other than
// byte, word or long is handled as 8 bytes.
void sse_load(TranslateContext *s, int size, int addr, int off)
{
    uint32_t mode = uint32_t(mmu_mode(s));
    switch (size) {
    case SIZE_BYTE:
        guest_op(IR_OP_vexa_ld8u, I0, addr, mode);
        ir_gen_op3(IR_OP_st8_i32, I0, env, uint32_t(off));
        break;
    case SIZE_WORD:
        guest_op(IR_OP_vexa_ld16u, I0, addr, mode);
        ir_gen_op3(IR_OP_st16_i32, I0, env, uint32_t(off));
        break;
    case SIZE_LONG:
        guest_op(IR_OP_vexa_ld32u, I0, addr, mode);
        env_st_i32(I0, off);
        break;
    default:
        guest_op64(IR_OP_vexa_ld64, L0, addr, mode);
        env_st_i32(L0, off);
        env_st_i32(hi(L0), off + 4);
        break;
    }
}

void sse_store(TranslateContext *s, int size, int addr, int off)
{
    uint32_t mode = uint32_t(mmu_mode(s));
    switch (size) {
    case SIZE_BYTE:
        ir_gen_op3(IR_OP_ld8u_i32, I0, env, uint32_t(off));
        guest_op(IR_OP_vexa_st8, I0, addr, mode);
        break;
    case SIZE_WORD:
        ir_gen_op3(IR_OP_ld16u_i32, I0, env, uint32_t(off));
        guest_op(IR_OP_vexa_st16, I0, addr, mode);
        break;
    case SIZE_LONG:
        env_ld_i32(I0, off);
        guest_op(IR_OP_vexa_st32, I0, addr, mode);
        break;
    default:
        // The low half lies at off and the high half at off + 4, the guest's little-endian order.
        env_ld_i32(L0, off);
        env_ld_i32(hi(L0), off + 4);
        guest_op64(IR_OP_vexa_st64, L0, addr, mode);
        break;
    }
}

// The high half's address is A0 + 8 over the whole target word: it is not
// wrapped to the address size.
static void access128(TranslateContext *s, IrOpc op, int off)
{
    uint32_t mode = uint32_t(mmu_mode(s));
    if (TW_PAIR)
        ir_gen_op4(op, A0, hi(A0), uint32_t(off), mode);
    else
        ir_gen_op3(op, A0, uint32_t(off), mode);
}

// The slot at off := lo, hi (-1: zero), zeros above: one 16-byte store, from
// which a later read of the slot is forwarded (narrow stores would stall it).
void env_set_low(int off, int lo, int hi)
{
    // z stays -1 when the caller supplies hi, so only a temporary made here is freed. With lo = I0
    // and hi = -1 the slot's four dwords become I0, 0, 0, 0.
    int z = hi < 0 ? ir_const_i32(0) : -1;
    ir_gen_op4(IR_OP_vec_movd, env, uint32_t(lo), uint32_t(hi < 0 ? z : hi), uint32_t(off));
    if (z >= 0)
        ir_free_temp_i32(z);
}

void sse_load_low(TranslateContext *s, int size, int addr, int off)
{
    uint32_t mode = uint32_t(mmu_mode(s));
    if (size == SIZE_LONG) {
        guest_op(IR_OP_vexa_ld32u, I0, addr, mode);
        env_set_low(off, I0, -1);
    } else {
        guest_op64(IR_OP_vexa_ld64, L0, addr, mode);
        env_set_low(off, L0, hi(L0));
    }
}

void sse_load128(TranslateContext *s, int off) { access128(s, IR_OP_vexa_ld128, off); }
void sse_store128(TranslateContext *s, int off) { access128(s, IR_OP_vexa_st128, off); }

// Copies upward one dword at a time through I0, so a dst overlapping src from above would read
// dwords already overwritten. A count of 6 would move 8 bytes.
void env_copy(int dst, int src, int bytes)
{
    for (int i = 0; i < bytes; i += 4) {
        env_ld_i32(I0, src + i);
        env_st_i32(I0, dst + i);
    }
}

void env_zero(int off, int bytes)
{
    int z = ir_const_i32(0);
    for (int i = 0; i < bytes; i += 4)
        env_st_i32(z, off + i);
    ir_free_temp_i32(z);
}

void sse_sync(TranslateContext *s, DecodeState *d)
{
    // A dynamic cc_op has no value known at translation time, so the one already held is left
    // alone.
    if (s->static_cc_op != CC_OP_DYNAMIC)
        i32_movi(cc_op, uint32_t(s->static_cc_op));
    emit_store_eip_const(cur_eip(s, d));
}
