// Block translation drivers: the decoder context of one block, the per-block
// temporaries, the instruction-budget prologue, the instruction loop with its
// block-end rules, and the closing ops. The search form emits the same op list
// and records, at each instruction's first op, what the fault restore needs.
#include <cassert>
#include "engine/disas.h"
#include "engine/exec_cpu.h"
#include "runtime/log.h"
#include "runtime/settings.h"
#include "x86/cpu_init.h"
#include "x86/translate.h"
#include "x86/translate_ir.h"
#include "x86/translate_neighbours.h"

int T0, T1, A0, W0, W1, W2, W3, W4, L0, I0, I1, P0, P1, SPT;

static int count_label;            // the budget exit
static uint32_t *count_patch;      // immediate of the prologue's constant

static void fill_context(TranslateContext *s, GuestCpuState *cpu, TranslatedBlock *tb)
{
    uint64_t flags = tb->flags;
    *s = TranslateContext{};
    s->cs_base = tb->cs_base;
    s->prot_mode = (flags >> 7) & 1;
    s->code_32 = (flags >> 4) & 1;
#if VEXA_TARGET_BITS == 64
    s->long_active = (flags >> 14) & 1;
    s->code_64 = (flags >> 15) & 1;
#endif
    s->stack_32 = (flags >> 5) & 1;
    s->add_seg_base = (flags >> 6) & 1;
    s->vm86_mode = (flags >> 17) & 1;
    s->cpl = flags & 3;
    s->iopl = (flags >> 12) & 3;
    s->trap_flag = (flags >> 8) & 1;
    s->gdb_single_step = cpu->common.single_step;
    s->chain_ok = !s->trap_flag && !s->gdb_single_step && !(flags & HF_INHIBIT_IRQ);
    s->mem_index = (flags & HF_SOFTMMU) ? (s->cpl == 3 ? 8 : 4) : 0;
    s->block_flags = flags;
    s->block = tb;
    s->cpu = cpu;
    s->static_cc_op = CC_OP_DYNAMIC;
    s->pop_esp_adjust = 0;
    s->entry_cc_op = tb->entry_hint;
    s->guess_cc_op = s->entry_cc_op;
    s->pair_certain = 0;
    s->ocf_written = 0;
    s->end_state = 0;
    s->cpuid_1_edx = cpu->cpuid_1_edx;
    s->cpuid_1_ecx = cpu->cpuid_1_ecx;
    s->cpuid_ext_edx = cpu->cpuid_ext_edx;
    s->cpuid_ext_ecx = cpu->cpuid_ext_ecx;
}

static void create_temps()
{
    T0 = tw_new(false);
    T1 = tw_new(false);
    A0 = tw_new(false);
    W0 = tw_new(false);
    W1 = tw_new(false);
    L0 = ir_new_temp_i64(false);
    I0 = ir_new_temp_i32(false);
    I1 = ir_new_temp_i32(false);
    W2 = tw_new(false);
    W3 = tw_new(false);
    W4 = tw_new(false);
    P0 = ir_new_temp_i32(false);
    P1 = ir_new_temp_i32(false);
    SPT = tw_new(false);
}

// decrementer - instruction count; negative (exit requested or budget short)
// leaves before the first instruction.
static void emit_budget_prologue()
{
    count_label = ir_new_label();
    int count = ir_new_temp_i32(true);
    env_ld_i32(count, CPU_OFF(common.decrementer));
    int n = ir_const_i32(0xdeadbeef);
    count_patch = ir_param_ptr - 1;
    ir_gen_op3(IR_OP_sub_i32, count, count, n);
    ir_free_temp_i32(n);
    i32_brcondi(IR_COND_LT, count, 0, count_label);
    ir_gen_op3(IR_OP_st16_i32, count, env, uint32_t(CPU_OFF(common.decrementer)));
    ir_free_temp_i32(count);
}

static void store_can_do_io(uint32_t value)
{
    int k = ir_const_i32(value);
    env_st_i32(k, CPU_OFF(common.can_do_io));
    ir_free_temp_i32(k);
}

static bool breakpoint_here(GuestCpuState *cpu, const TranslateContext *s, target_ulong pc)
{
    for (DebugBreakpoint *bp = cpu->common.breakpoints; bp; bp = bp->next) {
        if (bp->pc != pc)
            continue;
        if ((bp->flags & BP_OWNER_CPU) && (s->block_flags & RF_MASK))
            continue;
        return true;
    }
    return false;
}

static int ops_used() { return int(ir_op_ptr - ir_op_buffer); }
static int params_used() { return int(ir_param_ptr - ir_param_buffer); }

// The search form's record of the instruction being translated.
static int record;

// The record moves on to the next op to come; the ops between belong to
// the previous one.
static void advance_record()
{
    int j = ops_used();
    if (j > record) {
        for (int k = record + 1; k < j; k++)
            search_ops[k].insn_start = 0;
        record = j;
    }
}

static void record_insn(const TranslateContext *s, target_ulong pc, int n)
{
    if (!s->search)
        return;
    advance_record();
    search_ops[record].pc = pc;
    search_ops[record].cc_op = uint16_t(s->cc_pending ? s->cc_pending : s->static_cc_op);
    search_ops[record].insn_start = 1;
    search_ops[record].icount = uint16_t(n);
    search_ops[record].stack_delta = int16_t(s->sp_delta);
    search_ops[record].stack_moved = uint8_t(s->sp_moved);
}

// The store goes first, and the instruction's record starts again after
// it: from there the CPU state holds the stack pointer.
void stack_run_end(TranslateContext *s)
{
    if (!s->sp_moved)
        return;
    emit_stack_flush(s);
    if (s->search && record >= 0) {
        SearchOpRecord r = search_ops[record];
        r.stack_delta = 0;
        r.stack_moved = 0;
        advance_record();
        search_ops[record] = r;
    }
}

// The CF of the flags the CPU holds goes to cc_src and the register to
// cc_dst; the instruction's record starts again after that code, with the
// INC/DEC's cc_op. Nothing here faults.
void cc_pending_flush(TranslateContext *s)
{
    int code = s->cc_pending;
    if (!code)
        return;
    int ops_before = ops_used(), params_before = params_used();
    s->cc_pending = 0;
    if (cc_pending_logic(code))
        ir_gen_op1(IR_OP_discard, uint32_t(cc_src));
    else if (!emit_guessed_carry(s, cc_src))
        emit_carry(s, cc_src);
    int t = tw_new(false);
    tw_ld(t, reg_off(cc_pending_reg(code)));
    emit_cc_word(cc_pending_size(code), cc_dst, t);
    tw_free(t);
    s->static_cc_op = cc_pending_cc_op(code);
    assert(ops_used() - ops_before <= CC_FLUSH_OPS);
    assert(params_used() - params_before <= CC_FLUSH_PARAMS);
    if (s->search && record >= 0) {
        SearchOpRecord r = search_ops[record];
        r.cc_op = uint16_t(s->static_cc_op);
        advance_record();
        search_ops[record] = r;
    }
}

// Room for one more instruction, a flush of flags before it and the closing ops.
static bool buffers_have_room()
{
    return ops_used() < IR_MAX_OPS - (INSN_MAX_OPS + CC_FLUSH_OPS + BLOCK_CLOSE_OPS) &&
           params_used() <= IR_MAX_PARAMS - (INSN_MAX_PARAMS + CC_FLUSH_PARAMS + BLOCK_CLOSE_PARAMS);
}

// The CPU's cc_op as a guess the block's flag readers can take inline.
static int entry_guess(int cc)
{
    // A lazy rotate's code (its bits lie above the byte the block keeps the
    // guess in) gives DYNAMIC here.
    int base = cc & ~CC_OP_ROTATED;
    return base > CC_OP_DYNAMIC && base < CC_OP_NB ? cc : CC_OP_DYNAMIC;
}

// False: translate again without copies.
static bool translate_body(GuestCpuState *cpu, TranslatedBlock *tb, bool search)
{
    TranslateContext ctx;
    TranslateContext *s = &ctx;
    if (!search)   // the search form must see the guess of the first translation
        tb->entry_hint = uint8_t(entry_guess(cpu->cc_op));
    fill_context(s, cpu, tb);
    create_temps();
    int limit = tb->cflags & CFLAG_INSN_LIMIT;
    if (limit == 0)
        limit = CFLAG_INSN_LIMIT;
    bool icount = exec_icount_enabled();
    if (icount) {
        emit_budget_prologue();
        // Cleared on entry rather than after the last instruction that may do
        // I/O: that instruction's exits, chained ones too, come first.
        store_can_do_io(0);
    }
    bool shadow = (s->block_flags & HF_INHIBIT_IRQ) != 0;
    // A block that leaves from the middle of a callee must not charge
    // instructions it did not run: no folds where they are counted.
    s->fold_ok = s->chain_ok && !icount && !(tb->cflags & CFLAG_INSN_LIMIT) &&
                 !(s->block_flags & RF_MASK) && !singlestep;
    s->dup_ok = s->fold_ok && !tb->plain_branches;
    s->slot_short = 0;
    s->slots_taken = 0;
    s->fold_insns = -1;
    s->search = search;
    s->loader_calls = 0;
    if (!search)
        tb->return_loaders = 0;

    target_ulong pc = tb->pc;
    s->code_start = pc;
    s->code_end = pc;
    s->span_count = 1;
    s->span_start[0] = pc;
    // A copied taken path counts from its Jcc; the block counts its longer path.
    int n = 0, n_jcc = 0, n_max = 0;
    record = -1;
    target_ulong path_end = pc;
    for (;;) {
        int ops_before = ops_used(), params_before = params_used();
        if (cpu->common.breakpoints && breakpoint_here(cpu, s, pc)) {
            cc_pending_flush(s);
            emit_stack_flush(s);
            emit_debug_trap(s, pc - s->cs_base);
        }
        record_insn(s, pc, n);
        n++;
        if (n == limit && (tb->cflags & CFLAG_LAST_IO))
            store_can_do_io(1);
        pc = translate_one_insn(s, pc);
        // The stop rule below relies on this bound.
        assert(ops_used() - ops_before <= INSN_MAX_OPS + CC_FLUSH_OPS);
        assert(params_used() - params_before <= INSN_MAX_PARAMS + CC_FLUSH_PARAMS);
        // A rotate's OF and CF once a known cc_op no longer takes them: the
        // ops that computed them go unless a fault or an exit comes first.
        if (s->ocf_written && !s->end_state && s->static_cc_op != CC_OP_DYNAMIC &&
            !(s->static_cc_op & CC_OP_ROTATED)) {
            ir_gen_op1(IR_OP_discard, uint32_t(cc_ocf));
            ir_gen_op1(IR_OP_discard, uint32_t(cc_ocf_orig));
            s->ocf_written = 0;
        }

        if (int32_t(pc - tb->pc) > int32_t(s->code_end - tb->pc))
            s->code_end = pc;
        if (s->dup_phase && ++s->dup_insns == 0)
            n_jcc = n;
        bool natural_end = s->end_state != 0;
        if (!natural_end) {
            if (s->fold_insns >= 0)
                s->fold_insns++;
            bool copy_bound = s->dup_phase && s->dup_insns >= DUP_MAX_INSNS;
            if (s->trap_flag || s->gdb_single_step || shadow || !buffers_have_room() ||
                target_ulong(s->code_end - tb->pc) >= TARGET_PAGE_SIZE - 32 || n >= limit || singlestep ||
                s->fold_insns >= FOLD_MAX_INSNS) {
                cc_pending_flush(s);
                emit_stack_flush(s);
                emit_store_eip_const(pc - s->cs_base);
                emit_block_end(s);
            } else if (copy_bound) {
                cc_pending_flush(s);
                emit_stack_flush(s);
                emit_direct_jump(s, pc - s->cs_base, 0);
            } else {
                continue;
            }
        }
        n_max = n > n_max ? n : n_max;
        if (s->dup_phase != 2 || int32_t(pc - tb->pc) > int32_t(path_end - tb->pc))
            path_end = pc;
        if (!begin_taken_copy(s, natural_end, pc, &pc))
            break;
        n = n_jcc;
    }
    n = n_max;

    if (icount) {
        *count_patch = uint32_t(n);
        set_label(count_label);
        ir_gen_op1(IR_OP_exit_tb, uint32_t(reinterpret_cast<uintptr_t>(tb) | 2));
    }
    ir_gen_end();
    // A copy whose exits outnumber the slots sends one of them through the
    // successor probe, which costs more than the block end the copy saves.
    if (!search && s->dup_ok && s->slot_short)
        return false;
    if (search)
        for (int k = record + 1; k <= ops_used(); k++)
            search_ops[k].insn_start = 0;

    if (log_enabled(LOG_CPU))
        dump_cpu_state(cpu, log_file, fprintf, DUMP_CCOP);
    if (log_enabled(LOG_IN_ASM)) {
        fprintf(log_file, "----------------\n");
        fprintf(log_file, "IN: %s\n", lookup_symbol_name(tb->pc));
        int mode = code64(s) ? 2 : !s->code_32 ? 1 : 0;
        s->span_end[s->span_count - 1] = path_end;
        for (int i = 0; i < s->span_count; i++)
            disassemble_guest(log_file, cpu, s->span_start[i], int(s->span_end[i] - s->span_start[i]), mode);
        fprintf(log_file, "\n");
    }
    if (!search) {
        tb->size = uint16_t(s->code_end - tb->pc);
        tb->lead = uint16_t(tb->pc - s->code_start);
        tb->icount = uint32_t(n);
    }
    return true;
}

void translate_block(GuestCpuState *cpu, TranslatedBlock *tb)
{
    tb->plain_branches = 0;
    if (!translate_body(cpu, tb, false)) {
        ir_start_function(&ir_ctx);
        tb->plain_branches = 1;
        translate_body(cpu, tb, false);
    }
}
void translate_block_search_pc(GuestCpuState *cpu, TranslatedBlock *tb) { translate_body(cpu, tb, true); }
