// Far control transfer and the trap-raising forms: JMP/CALL far (direct and
// through memory), RETF, INT3/INT n/INTO, IRET, ENTER, LEAVE and BOUND. The
// protected-mode forms hand their checks to the segment helpers; the real-mode
// forms of JMP far and RETF are inline.
#include "x86/excp_helper.h"
#include "x86/int_helper.h"
#include "x86/seg_helper.h"
#include "x86/svm_helper.h"
#include "x86/translate.h"
#include "x86/translate_ir.h"
#include "x86/translate_neighbours.h"

// sizemask bits of a target-word argument i / result.
static constexpr unsigned tw_arg(int i) { return TW_PAIR ? 1u << (i + 1) : 0u; }

static int seg_selector_off(int seg)
{
    return CPU_OFF(seg) + seg * int(sizeof(SegDescCache)) + int(offsetof(SegDescCache, selector));
}

static bool real_or_vm86(const TranslateContext *s) { return !s->prot_mode || s->vm86_mode; }

// Instruction length as a helper argument.
static uint32_t insn_length(const TranslateContext *s, const DecodeState *d)
{
    return uint32_t(next_eip(s) - cur_eip(s, d));
}

// Flush cc_op and store the EIP of the instruction: a helper that may fault
// finds the state of the instruction's start.
static void sync_for_helper(TranslateContext *s, const DecodeState *d)
{
    emit_cc_flush(s);
    emit_store_eip_const(cur_eip(s, d));
}

// CS := T0 (16 bits) with base T0 << 4, the real-mode form. Uses W0.
static void load_cs_real()
{
    tw_andi(T0, T0, 0xffff);
    env_st_i32(T0, seg_selector_off(R_CS));
    tw_shli(W0, T0, 4);
    tw_st(W0, seg_base_off(R_CS));
}

void emit_software_interrupt(TranslateContext *s, int vector, target_ulong cur, target_ulong next)
{
    emit_cc_flush(s);
    emit_store_eip_const(cur);
    int args[2] = { ir_const_i32(uint32_t(vector)), ir_const_i32(uint32_t(next - cur)) };
    emit_helper(helper_addr(raise_interrupt), 0, 0, -1, 2, args);
    ir_free_temp_i32(args[0]);
    ir_free_temp_i32(args[1]);
    s->end_state = END_BLOCK;
}

// ---- far JMP and CALL: selector in T0, offset in T1 ------------------------------

static void emit_far_jump(TranslateContext *s, DecodeState *d)
{
    if (real_or_vm86(s)) {
        load_cs_real();
        emit_store_eip(T1);
    } else {
        sync_for_helper(s, d);
        int len = ir_const_i32(insn_length(s, d));
        int args[3] = { T0, T1, len };
        emit_helper(helper_addr(ljmp_protected), 0, tw_arg(1), -1, 3, args);
        ir_free_temp_i32(len);
    }
    emit_block_end(s);
}

static void emit_far_call(TranslateContext *s, DecodeState *d)
{
    // The real-mode form pushes onto the stack too: it gets the same state
    // store, so a stack fault is delivered at the CALL.
    sync_for_helper(s, d);
    int size = ir_const_i32(uint32_t(s->op_size));
    if (real_or_vm86(s)) {
        int next = ir_const_i32(uint32_t(next_eip(s)));
        int args[4] = { T0, T1, size, next };
        emit_helper(helper_addr(lcall_real), 0, tw_arg(1), -1, 4, args);
        ir_free_temp_i32(next);
    } else {
        int len = ir_const_i32(insn_length(s, d));
        int args[4] = { T0, T1, size, len };
        emit_helper(helper_addr(lcall_protected), 0, tw_arg(1), -1, 4, args);
        ir_free_temp_i32(len);
    }
    ir_free_temp_i32(size);
    emit_block_end(s);
}

// EA ptr16:16/32 and 9A ptr16:16/32 (both #UD in 64-bit code)
static void fetch_far_pointer(TranslateContext *s)
{
    target_ulong offset = s->op_size ? fetch_u32(s) : fetch_u16(s);
    uint32_t selector = fetch_u16(s);
    tw_movi(T0, selector);
    tw_movi(T1, offset);
}

bool translate_ljmp_direct(TranslateContext *s, DecodeState *d)
{
    fetch_far_pointer(s);
    emit_far_jump(s, d);
    return true;
}

bool translate_lcall_direct(TranslateContext *s, DecodeState *d)
{
    fetch_far_pointer(s);
    emit_far_call(s, d);
    return true;
}

// FF /3 and /5: the offset (2 or 4 bytes; never 8) and the selector after it.
static bool far_indirect(TranslateContext *s, DecodeState *d, bool call)
{
    if (modrm_is_reg(d))
        return false;
    int size = s->op_size ? SIZE_LONG : SIZE_WORD;
    emit_modrm_address(s, d->modrm);
    emit_mem_load(s, size, false, T1);
    emit_add_address_imm(s, size == SIZE_LONG ? 4 : 2);
    emit_mem_load(s, SIZE_WORD, false, T0);
    if (call)
        emit_far_call(s, d);
    else
        emit_far_jump(s, d);
    return true;
}

// FF: the far forms here, the rest with the integer group.
bool translate_group5_far(TranslateContext *s, DecodeState *d)
{
    int op = (d->modrm >> 3) & 7;
    if (op == 3 || op == 5)
        return far_indirect(s, d, op == 3);
    return translate_group5(s, d);
}

// ---- RETF -----------------------------------------------------------------------------

// CA imm16, CB
bool translate_retf(TranslateContext *s, DecodeState *d)
{
    int n = d->opcode == 0xca ? int(fetch_u16(s)) : 0;
    if (!real_or_vm86(s)) {
        sync_for_helper(s, d);
        int args[2] = { ir_const_i32(uint32_t(s->op_size)), ir_const_i32(uint32_t(n)) };
        emit_helper(helper_addr(lret_protected), 0, 0, -1, 2, args);
        ir_free_temp_i32(args[0]);
        ir_free_temp_i32(args[1]);
        emit_block_end(s);
        return true;
    }
    int size = s->op_size ? SIZE_LONG : SIZE_WORD;
    tw_ld(A0, reg_off(R_ESP));
    emit_stack_linear(s, A0);
    emit_mem_load(s, size, false, T0);
    if (s->op_size == 0)
        tw_andi(T0, T0, 0xffff);
    emit_store_eip(T0);
    emit_add_address_imm(s, 2 << s->op_size);
    emit_mem_load(s, size, false, T0);
    load_cs_real();
    emit_stack_adjust_by(s, n + (4 << s->op_size));
    emit_block_end(s);
    return true;
}

// ---- software interrupts and IRET ----------------------------------------------------------

// CC
bool translate_int3(TranslateContext *s, DecodeState *d)
{
    emit_software_interrupt(s, 3, cur_eip(s, d), next_eip(s));
    return true;
}

// CD ib
bool translate_int(TranslateContext *s, DecodeState *d)
{
    int vector = int(fetch_u8(s));
    if (s->vm86_mode && s->iopl != 3)
        emit_raise_exception(s, EXCP_GP, cur_eip(s, d));
    else
        emit_software_interrupt(s, vector, cur_eip(s, d), next_eip(s));
    return true;
}

// CE (#UD in 64-bit code): #OF only when OF is set, so the block goes on.
bool translate_into(TranslateContext *s, DecodeState *d)
{
    sync_for_helper(s, d);
    int len = ir_const_i32(insn_length(s, d));
    emit_helper(helper_addr(into), 0, 0, -1, 1, &len);
    ir_free_temp_i32(len);
    return true;
}

// CF
bool translate_iret(TranslateContext *s, DecodeState *d)
{
    if (s->block_flags & HF_SVMI) {
        sync_for_helper(s, d);
        int args[2] = { ir_const_i32(0x74), ir_const_i64(0) };
        emit_helper(helper_addr(svm_check_intercept_param), 0, 0x4, -1, 2, args);
        ir_free_temp_i32(args[0]);
        ir_free_temp_i64(args[1]);
    }
    if (s->vm86_mode && s->iopl != 3) {
        emit_raise_exception(s, EXCP_GP, cur_eip(s, d));
    } else {
        // Both forms pop a frame that may fault: the state of the IRET first.
        sync_for_helper(s, d);
        int size = ir_const_i32(uint32_t(s->op_size));
        if (real_or_vm86(s)) {
            emit_helper(helper_addr(iret_real), 0, 0, -1, 1, &size);
        } else {
            int args[2] = { size, ir_const_i32(uint32_t(next_eip(s))) };
            emit_helper(helper_addr(iret_protected), 0, 0, -1, 2, args);
            ir_free_temp_i32(args[1]);
        }
        ir_free_temp_i32(size);
        s->static_cc_op = CC_OP_EFLAGS;
    }
    emit_block_end(s);
    return true;
}

// ---- ENTER, LEAVE ----------------------------------------------------------------------------

// C8 iw, ib
bool translate_enter(TranslateContext *s, DecodeState *)
{
    uint32_t frame = fetch_u16(s);
    uint32_t level = fetch_u8(s) & 0x1f;
#if VEXA_TARGET_BITS == 64
    if (code64(s)) {
        int slot = s->op_size ? 8 : 2;
        int size = slot == 8 ? SIZE_QUAD : SIZE_WORD;
        tw_ld(T1, reg_off(R_ESP));
        tw_addi(T1, T1, target_ulong(-slot));
        tw_mov(A0, T1);
        tw_ld(T0, reg_off(R_EBP));
        emit_mem_store(s, size, T0);
        if (level) {
            int args[3] = { ir_const_i32(level), ir_const_i32(slot == 8), T1 };
            emit_helper(helper_addr(enter64_level), 0, tw_arg(2), -1, 3, args);
            ir_free_temp_i32(args[0]);
            ir_free_temp_i32(args[1]);
        }
        emit_reg_write(s, size, R_EBP, T1);
        tw_addi(T1, T1, target_ulong(-(int64_t(level) * slot + frame)));
        tw_st(T1, reg_off(R_ESP));
        return true;
    }
#endif
    int slot = 2 << s->op_size;
    int size = s->op_size ? SIZE_LONG : SIZE_WORD;
    tw_ld(A0, reg_off(R_ESP));
    tw_addi(A0, A0, target_ulong(target_long(-slot)));
    tw_clear_high(A0);
    if (!s->stack_32)
        tw_andi(A0, A0, 0xffff);
    tw_mov(T1, A0);
    if (s->add_seg_base) {
        tw_ld(W1, seg_base_off(R_SS));
        tw_add(A0, A0, W1);
        tw_clear_high(A0);
    }
    tw_ld(T0, reg_off(R_EBP));
    emit_mem_store(s, size, T0);
    if (level) {
        int args[3] = { ir_const_i32(level), ir_const_i32(uint32_t(s->op_size)), T1 };
        emit_helper(helper_addr(enter_level), 0, tw_arg(2), -1, 3, args);
        ir_free_temp_i32(args[0]);
        ir_free_temp_i32(args[1]);
    }
    emit_reg_write(s, size, R_EBP, T1);
    tw_addi(T1, T1, target_ulong(target_long(-int32_t(level * uint32_t(slot) + frame))));
    emit_reg_write(s, s->stack_32 ? SIZE_LONG : SIZE_WORD, R_ESP, T1);
    return true;
}

// C9. The saved frame pointer is read before the stack pointer moves, so a
// fault leaves it as it was, a run's pending store included; the new one is
// stored whole and takes that store's place.
bool translate_leave(TranslateContext *s, DecodeState *)
{
    int size = code64(s) ? (s->op_size ? SIZE_QUAD : SIZE_WORD) : wsize(s);
    int step = code64(s) ? (s->op_size ? 8 : 2) : 2 << s->op_size;
    tw_ld(W0, reg_off(R_EBP));
    tw_mov(A0, W0);
    if (!code64(s))
        emit_stack_linear(s, A0);
    emit_mem_load(s, size, false, T0);
    tw_addi(W0, W0, target_ulong(step));
    if (code64(s))
        tw_st(W0, reg_off(R_ESP));
    else
        emit_reg_write(s, s->stack_32 ? SIZE_LONG : SIZE_WORD, R_ESP, W0);
    s->sp_delta = 0;
    s->sp_moved = 0;
    emit_reg_write(s, size, R_EBP, T0);
    return true;
}

// ---- BOUND ----------------------------------------------------------------------------------

// 62 /r, memory only (#UD in 64-bit code)
bool translate_bound(TranslateContext *s, DecodeState *d)
{
    emit_reg_read(s, wsize(s), modrm_reg(s, d), T0);
    emit_modrm_address(s, d->modrm);
    // #BR is delivered with the flags of the code before it.
    sync_for_helper(s, d);
    ir_gen_op2(IR_OP_mov_i32, I1, T0);
    int args[2] = { A0, I1 };
    emit_helper(s->op_size ? helper_addr(boundl) : helper_addr(boundw), 0, tw_arg(0), -1, 2, args);
    return true;
}
