// Near control transfer and the block-end emitters: Jcc, LOOP/JrCXZ, CALL,
// JMP, RET, the indirect near forms of group 5, and the three ways a block
// ends (back to the loop, a chainable jump, a debug trap).
#include <cstring>
#include "x86/translate.h"
#include "x86/translate_ir.h"
#include "x86/translate_neighbours.h"
#include "engine/tlb.h"
#include "x86/sys_helper.h"

// While a path is copied its exits share the block's two slots: a direct
// jump may take a slot that jumps to the same EIP, a guarded exit only a
// free one; the requested slot first. -1: none fits.
static int pick_slot(TranslateContext *s, int slot, int use, target_ulong eip)
{
    for (int k : { slot, slot ^ 1 }) {
        if (s->slot_use[k] == SLOT_FREE ||
            (use == SLOT_DIRECT && s->slot_use[k] == SLOT_DIRECT && s->slot_eip[k] == eip)) {
            s->slot_use[k] = uint8_t(use);
            s->slot_eip[k] = eip;
            return k;
        }
    }
    s->slot_short = 1;
    return -1;
}

// A page the block already depends on: its first instruction's or that of
// the last byte fetched.
static bool on_fetched_page(const TranslateContext *s, target_ulong pc)
{
    target_ulong page = pc & TARGET_PAGE_MASK;
    return page == (s->block->pc & TARGET_PAGE_MASK) || page == ((s->cur_pc - 1) & TARGET_PAGE_MASK);
}

// The successor lookup, its guard on the words of eip (none: -1); two_way:
// slot 1 guards a second successor.
static void emit_lookup(uint32_t chain, int eip, bool two_way)
{
    uint32_t how = chain && eip < 0 ? IR_LOOKUP_KNOWN_EIP : two_way ? IR_LOOKUP_TWO_WAY : 0;
    if (eip < 0) {
        int k = tw_const(0);
        if (TW_PAIR)
            ir_gen_op4(IR_OP_lookup_tb, k, hi(k), chain, how);
        else
            ir_gen_op3(IR_OP_lookup_tb, k, chain, how);
        tw_free(k);
    } else if (TW_PAIR) {
        ir_gen_op4(IR_OP_lookup_tb, eip, hi(eip), chain, how);
    } else {
        ir_gen_op3(IR_OP_lookup_tb, eip, chain, how);
    }
}

// chain: the exit value of a slot guarded by the successor's EIP, 0 for none;
// eip: the temporary the EIP was just stored from, which the guard compares,
// or -1 where that EIP is a constant, which needs no compare.
static void end_block(TranslateContext *s, uint32_t chain, int eip = -1)
{
    uint32_t block = uint32_t(reinterpret_cast<uintptr_t>(s->block));
    if (chain && s->dup_phase) {
        int k = pick_slot(s, int(chain - block), SLOT_GUARDED, 0);
        chain = k < 0 ? 0 : block + uint32_t(k);
    }
    // A successor in EIP that often alternates between two (a RET of a
    // function called from two places) gets both slots when the block has
    // no other exit that may want one.
    bool two_way = chain == block && eip >= 0 && !s->dup_phase && !s->slots_taken;
    if (chain)
        s->slots_taken |= uint8_t(1u << (chain - block)) | (two_way ? 2 : 0);
    emit_cc_flush(s);
    if (s->block_flags & HF_INHIBIT_IRQ)
        emit_helper(helper_addr(reset_inhibit_irq), 0, 0, -1, 0, nullptr);
    if (s->block_flags & RF_MASK)
        emit_helper(helper_addr(reset_rf), 0, 0, -1, 0, nullptr);
    if (s->gdb_single_step)
        emit_helper(helper_addr(debug), 0, 0, -1, 0, nullptr);
    else if (s->trap_flag)
        emit_helper(helper_addr(single_step), 0, 0, -1, 0, nullptr);
    else if ((s->block->cflags & CFLAG_INSN_LIMIT) || (s->block_flags & (HF_INHIBIT_IRQ | RF_MASK)))
        ir_gen_op1(IR_OP_exit_tb, 0);   // the loop sees these ends: counted blocks, shadow and RF
    else
        emit_lookup(chain, chain ? eip : -1, two_way);
    s->end_state = END_BLOCK;
}

void emit_block_end(TranslateContext *s) { end_block(s, 0); }

// Near returns and indirect jumps and calls keep CS and the block flags, so
// their successor is the same block whenever EIP is: the last one seen is
// chained behind a compare.
static void emit_indirect_end(TranslateContext *s, int eip)
{
    end_block(s, s->chain_ok ? uint32_t(reinterpret_cast<uintptr_t>(s->block)) : 0, eip);
}

// The block's code range grows to cover [start, end): a write there drops it.
static void cover_bytes(TranslateContext *s, target_ulong start, target_ulong end)
{
    target_ulong base = s->block->pc;
    if (int32_t(end - base) > int32_t(s->code_end - base))
        s->code_end = end;
    if (int32_t(start - base) < int32_t(s->code_start - base))
        s->code_start = start;
}

// Before a chained jump to linear pc: when the code there writes every flag
// before reading one, the flags are dropped instead of stored. The block
// then covers the bytes read, so that a write to them drops it too.
static void drop_flags_if_rewritten(TranslateContext *s, target_ulong pc)
{
    target_ulong end, base = s->block->pc;
    if (!flags_written_ahead(s, pc, &end))
        return;
    target_ulong start = int32_t(pc - base) < int32_t(s->code_start - base) ? pc : s->code_start;
    target_ulong stop = int32_t(end - base) > int32_t(s->code_end - base) ? end : s->code_end;
    if ((start & TARGET_PAGE_MASK) != (base & TARGET_PAGE_MASK) ||
        target_ulong(stop - start) > target_ulong(s->code_end - s->code_start) + FOLD_REACH)
        return;
    cover_bytes(s, pc, end);
    // LOGIC reads cc_dst alone and only for the six flags: whatever the
    // CPU state holds then reads as some value of them.
    i32_movi(cc_op, CC_OP_LOGICL);
    tw_discard(cc_src);
    tw_discard(cc_dst);
}

void emit_direct_jump(TranslateContext *s, target_ulong eip, int slot)
{
    if (!s->chain_ok) {
        emit_store_eip_const(eip);
        emit_block_end(s);
        return;
    }
    emit_cc_flush_forget(s);
    // Chained only onto a page the block already depends on.
    if (on_fetched_page(s, eip + s->cs_base)) {
        if (s->dup_phase && (slot = pick_slot(s, slot, SLOT_DIRECT, eip)) < 0) {
            emit_store_eip_const(eip);
            end_block(s, 0);
            return;
        }
        drop_flags_if_rewritten(s, eip + s->cs_base);
        ir_gen_op1(IR_OP_goto_tb, uint32_t(slot));
        s->slots_taken |= uint8_t(1u << slot);
        emit_store_eip_const(eip);
        ir_gen_op1(IR_OP_exit_tb, uint32_t(reinterpret_cast<uintptr_t>(s->block) + uintptr_t(slot)));
    } else {
        // Onto another page: behind a guard, chained while the TLB keeps that page.
        emit_store_eip_const(eip);
        end_block(s, uint32_t(reinterpret_cast<uintptr_t>(s->block)) + uint32_t(slot));
    }
    s->end_state = END_BLOCK;
}

void emit_jump(TranslateContext *s, target_ulong eip) { emit_direct_jump(s, eip, 0); }

void emit_debug_trap(TranslateContext *s, target_ulong eip)
{
    emit_cc_flush(s);
    emit_store_eip_const(eip);
    emit_helper(helper_addr(debug), 0, 0, -1, 0, nullptr);
    s->end_state = END_BLOCK;
}

// Target of a relative branch whose displacement has been fetched.
static target_ulong branch_target(const TranslateContext *s, int64_t disp)
{
    uint64_t target = uint64_t(next_eip(s)) + uint64_t(disp);
    if (s->op_size == 0)
        target &= 0xffff;
    else if (!code64(s))
        target &= 0xffffffffu;
    return target_ulong(target);
}

static int64_t fetch_rel(TranslateContext *s, bool byte)
{
    if (byte)
        return int8_t(fetch_u8(s));
    return s->op_size ? int64_t(int32_t(fetch_u32(s))) : int64_t(int16_t(fetch_u16(s)));
}

// The state a copied Jcc left, for its taken path.
static TranslateContext taken_start;

// A forward Jcc over a few bytes on the page of its own end: the taken path
// is translated again from the target once the fall-through path has ended.
// Not in 64-bit code, whose longer copies (register pairs) cost more than
// the block end they save.
static bool may_copy_taken(const TranslateContext *s, target_ulong target, target_ulong next)
{
    return s->dup_ok && s->dup_phase == 0 && s->fold_insns < 0 && !code64(s) && target > next &&
           target - next <= DUP_REACH &&
           ((target + s->cs_base) & TARGET_PAGE_MASK) == ((s->cur_pc - 1) & TARGET_PAGE_MASK);
}

bool begin_taken_copy(TranslateContext *s, bool natural_end, target_ulong end_pc, target_ulong *pc)
{
    if (s->dup_phase != 1)
        return false;
    TranslateContext fall = *s;
    *s = taken_start;
    s->dup_phase = 2;
    s->code_start = fall.code_start;
    s->code_end = fall.code_end;
    memcpy(s->slot_use, fall.slot_use, sizeof(s->slot_use));
    memcpy(s->slot_eip, fall.slot_eip, sizeof(s->slot_eip));
    s->slot_short = fall.slot_short;
    set_label(s->dup_label);
    // Only over bytes the fall-through path translated: the block's span
    // and the log stay those of one path.
    target_ulong start = s->block->pc, at = s->dup_target + s->cs_base;
    if (!natural_end || int32_t(at - start) > int32_t(end_pc - start)) {
        emit_direct_jump(s, s->dup_target, 1);
        return false;
    }
    s->dup_insns = 0;
    *pc = at;
    return true;
}

// 70-7F, 0F 80-0F 8F
bool translate_jcc(TranslateContext *s, DecodeState *d)
{
    int b = d->opcode & 0xf;
    target_ulong target = branch_target(s, fetch_rel(s, d->opcode < 0x100));
    target_ulong next = next_eip(s);
    int cc = s->static_cc_op;
    emit_cc_flush_forget(s);
    if (s->chain_ok && may_copy_taken(s, target, next)) {
        // No block end: both paths go on, each to its own exits, knowing
        // the cc_op just stored (a global discarded under it stays unread).
        s->dup_label = ir_new_label();
        emit_condition_branch(s, cc, b, s->dup_label);
        s->static_cc_op = cc;
        s->dup_phase = 1;
        s->dup_insns = -1;
        s->dup_target = target;
        s->fold_ok = 0;
        taken_start = *s;
        return true;
    }
    if (s->chain_ok) {
        // The exit right after the branch costs one host jump, the other two:
        // a backward branch (a loop) is mostly taken, a forward one mostly not.
        bool backward = target < next;
        int other = ir_new_label();
        emit_condition_branch(s, cc, backward ? b ^ 1 : b, other);
        emit_direct_jump(s, backward ? target : next, backward ? 1 : 0);
        set_label(other);
        emit_direct_jump(s, backward ? next : target, backward ? 0 : 1);
        return true;
    }
    int taken = ir_new_label(), done = ir_new_label();
    emit_condition_branch(s, cc, b, taken);
    emit_store_eip_const(next);
    ir_br(done);
    set_label(taken);
    emit_store_eip_const(target);
    set_label(done);
    emit_block_end(s);
    return true;
}

// E0 LOOPNZ, E1 LOOPZ, E2 LOOP, E3 JrCXZ; never chained.
bool translate_loop(TranslateContext *s, DecodeState *d)
{
    target_ulong target = branch_target(s, fetch_rel(s, true));
    target_ulong next = next_eip(s);
    int size = s->addr_size + 1;
    int taken = ir_new_label(), not_taken = ir_new_label(), done = ir_new_label();
    if (d->opcode != 0xe3) {
        if (d->opcode != 0xe2)
            emit_cc_flush(s);
        tw_ld(T0, reg_off(R_ECX));
        tw_addi(T0, T0, target_ulong(target_long(-1)));
        emit_reg_write(s, size, R_ECX, T0);
    } else {
        tw_ld(T0, reg_off(R_ECX));
    }
    emit_zero_extend(size, T0);
    if (d->opcode == 0xe2) {
        tw_brcondi(IR_COND_NE, T0, 0, taken);
    } else if (d->opcode == 0xe3) {
        tw_brcondi(IR_COND_EQ, T0, 0, taken);
    } else {
        tw_brcondi(IR_COND_EQ, T0, 0, not_taken);
        emit_compute_eflags(T0);
        i32_opi(IR_OP_and_i32, T0, T0, CC_Z);
        i32_brcondi(d->opcode == 0xe1 ? IR_COND_NE : IR_COND_EQ, T0, 0, taken);
    }
    set_label(not_taken);
    emit_store_eip_const(next);
    ir_br(done);
    set_label(taken);
    emit_store_eip_const(target);
    set_label(done);
    emit_block_end(s);
    return true;
}

// A near CALL or RET that pushes or pops the whole EIP: 64 bits in 64-bit
// code (no 16-bit override), 32 bits on a 32-bit stack elsewhere.
static bool full_width_return(const TranslateContext *s)
{
    return code64(s) ? s->op_size != 0 : s->op_size == 1 && s->stack_32;
}

// Translation goes on at linear address pc instead of the next instruction.
static void continue_at(TranslateContext *s, target_ulong pc)
{
    cover_bytes(s, pc, s->cur_pc);
    s->span_end[s->span_count - 1] = s->cur_pc;
    s->span_start[s->span_count] = pc;
    s->span_end[s->span_count] = pc;
    s->span_count++;
    s->cur_pc = pc;
}

// A direct CALL of the stack's width (32 or 64 bits) to a callee close to
// the block's start runs on into its callee: its RET then costs a compare
// instead of a block end. Only onto a page the block already fetched from (a
// fetch fault on another one would be raised at the block's start, before
// the CALL has run); before the block's start only on its first page, which
// holds the bytes it covers there.
static bool may_fold_call(const TranslateContext *s, target_ulong target)
{
    if (!s->fold_ok || s->fold_insns >= 0 || s->span_count + 2 > FOLD_MAX_SPANS || !full_width_return(s))
        return false;
    target_ulong pc = target + s->cs_base, page = pc & TARGET_PAGE_MASK, start = s->block->pc;
    if (pc - start < FOLD_REACH)
        return on_fetched_page(s, pc);
    return start - pc <= FOLD_REACH && page == (start & TARGET_PAGE_MASK);
}

// MOV r32,[ESP]; RET with ModRM reg field 0: the return-address loader of
// 32-bit position-independent code, called for every global it reaches.
enum : uint32_t { LOADER_WORD = 0xc324048b, LOADER_REG_MASK = 0x3800 };

// Its register when the CALL to target may run as one instruction, -1 when
// not. Flat 32-bit code only. The first translation reads the callee's bytes
// through the code TLB (no fault, no entry: no loader) and records what it
// found for the search form, which must emit the same ops.
static int return_loader_reg(TranslateContext *s, target_ulong target)
{
    if (!s->fold_ok || s->dup_phase || code64(s) || !s->code_32 || !s->stack_32 || s->op_size != 1 ||
        s->add_seg_base || s->cs_base || s->vm86_mode || !s->prot_mode ||
        (s->block_flags & HF_INHIBIT_IRQ) || s->loader_calls >= 8)
        return -1;
    int k = s->loader_calls++;
    TranslatedBlock *tb = s->block;
    uint32_t code = 0;
    if (s->search) {
        code = (tb->return_loaders >> (4 * k)) & 15;
    } else if ((target & ~TARGET_PAGE_MASK) <= TARGET_PAGE_SIZE - 4) {
        const SoftTlbEntry *e = &s->cpu->common.tlb[mmu_mode(s)][tlb_index(target)];
        uint32_t word;
        if (e->addr_code == (target & TARGET_PAGE_MASK)) {
            memcpy(&word, reinterpret_cast<const void *>(uintptr_t(target + e->addend)), 4);
            int reg = int((word & LOADER_REG_MASK) >> 11);
            if ((word & ~LOADER_REG_MASK) == LOADER_WORD && reg != R_ESP)
                code = uint32_t(reg + 1);
        }
        tb->return_loaders |= code << (4 * k);
    }
    return int(code) - 1;
}

// The way out of a return-address loader's check: the CALL as it stands,
// after refilling the code TLB entry of the loader's page.
static void leave_for_loader(TranslateContext *s, target_ulong target)
{
    int32_t delta = s->sp_delta, moved = s->sp_moved;
    stack_run_end(s);
    emit_store_eip_const(target);
    int args[2] = { ir_const_i32(uint32_t(target)), ir_const_i32(uint32_t(mmu_mode(s))) };
    emit_helper(helper_addr(fetch_probe), 0, 0, -1, 2, args);
    ir_free_temp_i32(args[0]);
    ir_free_temp_i32(args[1]);
    end_block(s, 0);
    s->end_state = 0;
    s->sp_delta = delta;
    s->sp_moved = moved;
}

// A CALL to a return-address loader whose push has been emitted: while the
// loader's bytes are still those at run time (read through the code TLB
// entry of their page) and no breakpoint or watchpoint is set, the register
// takes the return address and the stack pointer its old value.
static void emit_return_loader(TranslateContext *s, target_ulong target, int reg)
{
    int entry = CPU_OFF(common.tlb) +
                (mmu_mode(s) * TLB_ENTRIES + tlb_index(target)) * int(sizeof(SoftTlbEntry));
    int a = ir_new_temp_i32(false), w = ir_new_temp_i32(false);
    int mapped = ir_new_label(), same = ir_new_label();
    ir_label_taken_mostly(mapped);
    ir_label_taken_mostly(same);
    // The entry maps the page for fetches, and no debug point is set.
    env_ld_i32(a, entry + int(offsetof(SoftTlbEntry, addr_code)));
    i32_opi(IR_OP_xor_i32, a, a, uint32_t(target & TARGET_PAGE_MASK));
    if (TW_PAIR) {
        env_ld_i32(w, entry + int(offsetof(SoftTlbEntry, addr_code)) + 4);
        ir_gen_op3(IR_OP_or_i32, uint32_t(a), uint32_t(a), uint32_t(w));
    }
    env_ld_i32(w, CPU_OFF(common.breakpoints));
    ir_gen_op3(IR_OP_or_i32, uint32_t(a), uint32_t(a), uint32_t(w));
    env_ld_i32(w, CPU_OFF(common.watchpoints));
    ir_gen_op3(IR_OP_or_i32, uint32_t(a), uint32_t(a), uint32_t(w));
    i32_brcondi(IR_COND_EQ, a, 0, mapped);
    leave_for_loader(s, target);
    set_label(mapped);
    // The loader's bytes as they are now.
    env_ld_i32(a, entry + int(offsetof(SoftTlbEntry, addend)));
    ir_gen_op3(IR_OP_ld_i32, uint32_t(w), uint32_t(a), uint32_t(target));
    i32_brcondi(IR_COND_EQ, w, LOADER_WORD | uint32_t(reg) << 11, same);
    leave_for_loader(s, target);
    set_label(same);
    ir_free_temp_i32(a);
    ir_free_temp_i32(w);
    emit_stack_adjust_by(s, 4);
    tw_movi(T0, next_eip(s));
    emit_reg_write(s, SIZE_LONG, reg, T0);
}

// E8
bool translate_call_rel(TranslateContext *s, DecodeState *)
{
    target_ulong target = branch_target(s, fetch_rel(s, false));
    tw_movi(T0, next_eip(s));
    emit_push(s);
    int loader = return_loader_reg(s, target);
    if (loader >= 0) {
        emit_return_loader(s, target, loader);
        return true;
    }
    if (may_fold_call(s, target)) {
        s->fold_return = next_eip(s);
        s->fold_insns = 0;
        continue_at(s, target + s->cs_base);
        return true;
    }
    stack_run_end(s);
    emit_jump(s, target);
    return true;
}

// A direct JMP close by to bytes the block has not translated goes on there
// in the same block: registers and flags stay in hand instead of going
// through a block end. Forward past every byte translated, on a page the
// block already fetched from; or back to before every byte it covers, on its
// first page, which holds those bytes (a loop's jump back to its test). Never
// into its own bytes, so never around a loop.
static bool may_follow_jump(const TranslateContext *s, target_ulong target)
{
    if (!s->fold_ok || s->fold_insns >= 0 || s->dup_phase || s->span_count + 1 > FOLD_MAX_SPANS)
        return false;
    target_ulong pc = target + s->cs_base, start = s->block->pc;
    int32_t at = int32_t(pc - start), end = int32_t(s->code_end - start), here = int32_t(s->cur_pc - start);
    if (at > (end > here ? end : here))
        return at < FOLD_REACH && on_fetched_page(s, pc);
    return at < int32_t(s->code_start - start) && -at < FOLD_REACH &&
           (pc & TARGET_PAGE_MASK) == (start & TARGET_PAGE_MASK);
}

// E9, EB
bool translate_jmp_rel(TranslateContext *s, DecodeState *d)
{
    target_ulong target = branch_target(s, fetch_rel(s, d->opcode == 0xeb));
    if (may_follow_jump(s, target)) {
        continue_at(s, target + s->cs_base);
        return true;
    }
    emit_jump(s, target);
    return true;
}

// C2, C3
bool translate_ret_near(TranslateContext *s, DecodeState *d)
{
    int n = d->opcode == 0xc2 ? int(fetch_u16(s)) : 0;
    int pop = code64(s) ? (s->op_size ? 8 : 2) : (s->op_size ? 4 : 2);
    if (s->sp_run && s->sp_delta + pop + n > INT16_MAX) {
        // Past what the restore record holds: the run ends before the RET.
        stack_run_end(s);
        s->sp_run = 0;
    }
    emit_stack_read(s);
    emit_stack_pop(s, pop + n);
    if (s->op_size == 0)
        tw_andi(T0, T0, 0xffff);
    if (s->fold_insns >= 0 && full_width_return(s)) {
        // The return address the folded CALL pushed goes straight on to its
        // return site, with EIP left to the block's later exits as for any
        // instruction; any other leaves with it stored.
        int match = ir_new_label();
        ir_label_taken_mostly(match);
        tw_brcondi(IR_COND_EQ, T0, s->fold_return, match);
        emit_store_eip(T0);
        // That exit stores the stack pointer; the return site goes on with
        // the run (its first instruction records it again).
        int32_t delta = s->sp_delta, moved = s->sp_moved;
        stack_run_end(s);
        end_block(s, 0);
        s->end_state = 0;
        set_label(match);
        s->sp_delta = delta;
        s->sp_moved = moved;
        s->fold_insns = -1;
        continue_at(s, s->fold_return + s->cs_base);
        return true;
    }
    emit_store_eip(T0);
    stack_run_end(s);
    emit_indirect_end(s, T0);
    return true;
}

// FF /2 and /4 load their operand at 64 bits in 64-bit code.
static void load_near_target(TranslateContext *s, DecodeState *d)
{
    int size = code64(s) ? SIZE_QUAD : wsize(s);
    if (modrm_is_reg(d)) {
        emit_reg_read(s, size, modrm_rm(s, d), T0);
    } else {
        emit_modrm_address(s, d->modrm);
        emit_mem_load(s, size, false, T0);
    }
    if (s->op_size == 0)
        tw_andi(T0, T0, 0xffff);
}

bool translate_call_indirect(TranslateContext *s, DecodeState *d)
{
    load_near_target(s, d);
    tw_mov(W0, T0);
    tw_movi(T0, next_eip(s));
    emit_push(s);
    stack_run_end(s);
    emit_store_eip(W0);
    emit_indirect_end(s, W0);
    return true;
}

bool translate_jmp_indirect(TranslateContext *s, DecodeState *d)
{
    load_near_target(s, d);
    emit_store_eip(T0);
    emit_indirect_end(s, T0);
    return true;
}
