// Liveness, register allocation and code emission for one block.
//
// Invariants of the forward walk:
//  1. reg_to_temp[r] == t  <=>  temps[t] is IR_VAL_REG in r and not fixed.
//  2. A fixed temporary is always IR_VAL_REG in its own register; reserved
//     registers never appear in reg_to_temp.
//  3. At every label, and on every path out of the block, each global and each
//     local temporary is in its memory home (or fixed); other temporaries are dead.
//     A side-exit label instead takes up the state its one brcond left.
#include "tcg/tcg.h"
#include "tcg/tcg-internal.h"
#include "tcg/i386/tcg-target.h"
#include "runtime/log.h"

#include <cassert>
#include <cstring>

static inline bool dead_iarg(uint16_t mask, int i) { return i < 16 && ((mask >> i) & 1); }

// ---- liveness

// at_end: the state at a block end (globals and locals live, others dead),
// built once per block.
static void bb_end_liveness(IrContext *s, uint8_t *dead, const uint8_t *at_end)
{
    memcpy(dead, at_end, s->nb_temps);
}

static const uint8_t *side_exit_dead(const IrContext *s, int opc, const uint32_t *args)
{
    int l = ir_side_exit_label(s, opc, args);
    return l >= 0 ? s->label_dead[l] : nullptr;
}

static void make_nopn(uint16_t *op, uint32_t *args, int n)
{
    if (n == 0) {
        *op = IR_OP_nop;
        return;
    }
    *op = IR_OP_nopn;
    args[0] = uint32_t(n);
    args[n - 1] = uint32_t(n);
}

void ir_liveness(IrContext *s)
{
    if (!s->side_exit)
        ir_find_side_exits(s);
    int nb_ops = int(ir_op_ptr - ir_op_buffer);
    s->op_dead_iargs = static_cast<uint16_t *>(ir_pool_alloc(sizeof(uint16_t) * (nb_ops + 1)));
    uint8_t *dead = static_cast<uint8_t *>(ir_pool_alloc(s->nb_temps ? s->nb_temps : 1));
    memset(dead, 1, s->nb_temps);
    uint8_t *at_end = static_cast<uint8_t *>(ir_pool_alloc(s->nb_temps ? s->nb_temps : 1));
    memset(at_end, 0, s->nb_globals);
    for (int i = s->nb_globals; i < s->nb_temps; i++)
        at_end[i] = (s->temps[i].flags & IR_TEMPF_LOCAL) ? 0 : 1;

    uint32_t *args = ir_param_ptr;
    for (int op_index = nb_ops; op_index >= 0; op_index--) {
        uint16_t *op = &ir_op_buffer[op_index];
        int opc = *op;
        const IrOpDef *def = &s->op_defs[opc];
        uint16_t mask = 0;
        switch (opc) {
        case IR_OP_end:
            break;
        case IR_OP_call: {
            int total = int(args[-1]);
            args -= total;
            uint32_t header = args[0];
            int nb_oargs = header >> 16, nb_iargs = header & 0xffff;
            uint32_t flags = args[1 + nb_oargs + nb_iargs];
            if (flags & IR_CALL_PURE) {
                bool all_dead = true;
                for (int i = 0; i < nb_oargs; i++)
                    all_dead &= dead[args[1 + i]] != 0;
                if (all_dead) {
                    make_nopn(op, args, total);
                    break;
                }
            }
            for (int i = 0; i < nb_oargs; i++)
                dead[args[1 + i]] = 1;
            if (!(flags & IR_CALL_CONST))
                memset(dead, 0, s->nb_globals);
            for (int i = 0; i < nb_iargs; i++) {
                uint32_t a = args[1 + nb_oargs + i];
                if (a == uint32_t(IR_CALL_DUMMY_ARG))
                    continue;
                if (dead[a] && i < 16)
                    mask |= uint16_t(1u << i);
                dead[a] = 0;
            }
            break;
        }
        case IR_OP_set_label:
            args -= 1;
            if (s->side_exit[args[0]]) {
                uint8_t *at_label = static_cast<uint8_t *>(ir_pool_alloc(s->nb_temps ? s->nb_temps : 1));
                memcpy(at_label, dead, s->nb_temps);
                s->label_dead[args[0]] = at_label;
            }
            bb_end_liveness(s, dead, at_end);
            break;
        case IR_OP_nopn:
            args -= args[-1];
            break;
        case IR_OP_discard:
            args -= 1;
            dead[args[0]] = 1;
            break;
        case IR_OP_nop: case IR_OP_nop1: case IR_OP_nop2: case IR_OP_nop3:
        case IR_OP_debug_insn_start:
            args -= def->nb_args;
            break;
        default: {
            args -= def->nb_args;
            if ((opc == IR_OP_add2_i32 || opc == IR_OP_sub2_i32) && dead[args[1]] && !dead[args[0]]) {
                // The high half unread: the low word alone, in the same six words.
                *op = opc = opc == IR_OP_add2_i32 ? IR_OP_add2lo_i32 : IR_OP_sub2lo_i32;
                def = &s->op_defs[opc];
                args[1] = args[2];
                args[2] = args[4];
                args[3] = args[4] = args[5] = 0;
            } else if (opc == IR_OP_mulu2_i32 && dead[args[1]] && !dead[args[0]]) {
                // The same for a product: one imul, no fixed registers.
                *op = opc = IR_OP_mul2lo_i32;
                def = &s->op_defs[opc];
                args[1] = args[2];
                args[2] = args[3];
                args[3] = 0;
            }
            int nb_oargs = def->nb_oargs, nb_iargs = def->nb_iargs;
            if (!(def->flags & IR_OPF_SIDE_EFFECTS) && nb_oargs > 0) {
                bool all_dead = true;
                for (int i = 0; i < nb_oargs; i++)
                    all_dead &= dead[args[i]] != 0;
                if (all_dead) {
                    make_nopn(op, args, def->nb_args);
                    break;
                }
            }
            for (int i = 0; i < nb_oargs; i++)
                dead[args[i]] = 1;
            if (const uint8_t *at_label = side_exit_dead(s, opc, args)) {
                // Live on either path.
                for (int i = 0; i < s->nb_temps; i++)
                    dead[i] &= at_label[i];
            } else if (def->flags & IR_OPF_BB_END) {
                bb_end_liveness(s, dead, at_end);
            } else if (def->flags & IR_OPF_CALL_CLOBBER) {
                memset(dead, 0, s->nb_globals);
            }
            if (opc == IR_OP_brcond_i32 && (args[2] == IR_COND_EQ || args[2] == IR_COND_NE))
                for (int k = 0; k < ir_nb_test_forms; k++)
                    if (ir_test_forms[k].op_index == op_index && dead[ir_test_forms[k].out]) {
                        args[0] = ir_test_forms[k].x, args[1] = ir_test_forms[k].y;
                        args[2] = args[2] == IR_COND_EQ ? IR_COND_TSTEQ : IR_COND_TSTNE;
                    }
            for (int i = 0; i < nb_iargs; i++) {
                uint32_t a = args[nb_oargs + i];
                if (dead[a])
                    mask |= uint16_t(1u << i);
                dead[a] = 0;
            }
            break;
        }
        }
        s->op_dead_iargs[op_index] = mask;
    }
    if (args != ir_param_buffer)
        IR_FATAL();
}

// ---- register state

static void temp_set_reg(IrContext *s, int t, int reg)
{
    IrTemp *ts = &s->temps[t];
    ts->val_type = IR_VAL_REG;
    ts->reg = int8_t(reg);
    ts->flags &= ~(IR_TEMPF_AT_ALIAS | IR_TEMPF_REMAT);
    s->reg_to_temp[reg] = t;
}

// The temporary's value is replaced (or gone): it no longer matches CPU state.
static void clear_alias(IrTemp *ts)
{
    ts->alias_reg = -1;
    ts->flags &= ~IR_TEMPF_AT_ALIAS;
}

static void temp_kill(IrContext *s, int t)
{
    IrTemp *ts = &s->temps[t];
    if (ts->flags & IR_TEMPF_FIXED)
        return;
    if (ts->val_type == IR_VAL_REG)
        s->reg_to_temp[ts->reg] = -1;
    ts->val_type = IR_VAL_DEAD;
    clear_alias(ts);
}

// Loads a temporary kept in memory into reg; true when it came from its own
// slot (which then matches the register).
static bool load_mem_temp(IrContext *s, int reg, const IrTemp *ts)
{
    if (ts->flags & IR_TEMPF_AT_ALIAS) {
        ir_out_ld(s, reg, ts->alias_reg, ts->alias_offset);
        return false;
    }
    ir_out_ld(s, reg, ts->mem_reg, ts->mem_offset);
    return true;
}

// Temporaries that may have an alias, so that the drops at each store and
// call visit those only, in index order; a bit may outlive its alias.
static uint32_t alias_bits[IR_MAX_TEMPS / 32];

static void note_alias(int t) { alias_bits[t >> 5] |= 1u << (t & 31); }

// Temporary t now equals the word at [reg + offset], when that word is one
// that only stores and calls write.
static void set_alias(IrContext *s, int t, int reg, int32_t offset)
{
    IrTemp *ts = &s->temps[t];
    if (t < s->nb_globals || (ts->flags & IR_TEMPF_LOCAL) || ts->val_type != IR_VAL_REG ||
        offset < s->target.mem_op_kept_lo || offset + 4 > s->target.mem_op_kept_hi)
        return;
    // A global's home is written back behind the op list's back.
    for (int g = 0; g < s->nb_globals; g++) {
        const IrTemp *gs = &s->temps[g];
        if (!(gs->flags & IR_TEMPF_FIXED) && gs->mem_reg == reg && gs->mem_offset < offset + 4 &&
            offset < gs->mem_offset + 4)
            return;
    }
    ts->alias_reg = int8_t(reg);
    ts->alias_offset = offset;
    note_alias(t);
}

// Something may write [offset, offset + width) on base register reg (reg -1:
// anywhere): values kept only there come back into registers, and no
// temporary keeps an alias there.
static void drop_aliases(IrContext *s, int reg, int32_t offset, int width)
{
    auto hit = [&](const IrTemp *ts) {
        return ts->alias_reg >= 0 &&
               (reg < 0 || (ts->alias_reg == reg && ts->alias_offset < offset + width &&
                            offset < ts->alias_offset + 4));
    };
    // Registers first, so that the loads below spill nothing to a dropped alias.
    bool at_alias = false;
    int nb_words = (s->nb_temps + 31) >> 5;
    for (int w = 0; w < nb_words; w++) {
        for (uint32_t bits = alias_bits[w]; bits; bits &= bits - 1) {
            int i = w * 32 + __builtin_ctz(bits);
            IrTemp *ts = &s->temps[i];
            if (ts->alias_reg < 0) {
                alias_bits[w] &= ~(1u << (i & 31));
                continue;
            }
            if (!hit(ts))
                continue;
            if (ts->val_type == IR_VAL_MEM && (ts->flags & IR_TEMPF_AT_ALIAS))
                at_alias = true;
            else
                clear_alias(ts);
        }
    }
    if (!at_alias)
        return;
    uint32_t allowed = s->op_defs[IR_OP_mov_i32].args_ct[0].regs;
    for (int w = 0; w < nb_words; w++) {
        for (uint32_t bits = alias_bits[w]; bits; bits &= bits - 1) {
            int i = w * 32 + __builtin_ctz(bits);
            IrTemp *ts = &s->temps[i];
            if (!hit(ts))
                continue;
            int r = ir_alloc_register(s, allowed, s->reserved_regs);
            ir_out_ld(s, r, ts->alias_reg, ts->alias_offset);
            temp_set_reg(s, i, r);
            ts->flags &= ~IR_TEMPF_COHERENT;
            clear_alias(ts);
        }
    }
}

static void temp_allocate_frame(IrContext *s, int t)
{
    IrTemp *ts = &s->temps[t];
    if (s->frame_offset + 4 > s->frame_end)
        IR_FATAL();
    ts->mem_reg = int8_t(s->frame_reg);
    ts->mem_offset = s->frame_offset;
    ts->flags |= IR_TEMPF_MEM_ALLOC;
    s->frame_offset += 4;
}

void ir_spill_register(IrContext *s, int reg)
{
    int t = s->reg_to_temp[reg];
    if (t < 0)
        return;
    IrTemp *ts = &s->temps[t];
    assert(ts->val_type == IR_VAL_REG && ts->reg == reg);
    s->reg_to_temp[reg] = -1;
    if (ts->flags & IR_TEMPF_REMAT) {
        // Loaded again with one move where it is read next.
        ts->flags &= ~IR_TEMPF_REMAT;
        ts->val_type = IR_VAL_CONST;
        return;
    }
    if (!(ts->flags & IR_TEMPF_COHERENT)) {
        if (ts->alias_reg >= 0) {
            ts->flags |= IR_TEMPF_AT_ALIAS;
        } else {
            if (!(ts->flags & IR_TEMPF_MEM_ALLOC))
                temp_allocate_frame(s, t);
            ir_out_st(s, reg, ts->mem_reg, ts->mem_offset);
        }
    }
    ts->val_type = IR_VAL_MEM;
}

// The parameter words of the op being allocated (set by the walk).
static const uint32_t *cur_op_args;

enum { SPILL_HORIZON = 48 };

// Host registers the op does not preserve: a guest memory access keeps ECX
// on its miss path, a call keeps only the callee-saved ones.
static uint32_t clobbered_regs(int opc, const IrOpDef *def)
{
    if (ir_guest_mem_op(opc))
        return IR_TARGET_MEM_CLOBBER_REGS;
    if (opc == IR_OP_call || (def->flags & IR_OPF_CALL_CLOBBER))
        return IR_TARGET_CALL_CLOBBER_REGS;
    return 0;
}

// Ops until temporary t, held in reg, is read, from op `from` on counted
// from the current one (whose inputs not yet placed count too);
// SPILL_HORIZON when it is not within that many, is written first, or the
// basic block or the register's life ends first (at a label or block end it
// goes home or dies, at a call a clobbered register is spilled anyway).
static int next_read(const IrContext *s, int t, int reg, int from = 0)
{
    int index = s->current_op;
    const uint32_t *args = cur_op_args;
    for (int n = from; n < SPILL_HORIZON; n++) {
        if (n > 0)
            args += ir_op_words(s, ir_op_buffer[index], args), index++;
        int opc = ir_op_buffer[index];
        const IrOpDef *def = &s->op_defs[opc];
        int nb_oargs, nb_iargs;
        const uint32_t *outs;
        switch (opc) {
        case IR_OP_end: case IR_OP_set_label:
            return SPILL_HORIZON;
        case IR_OP_nop: case IR_OP_nop1: case IR_OP_nop2: case IR_OP_nop3: case IR_OP_nopn:
        case IR_OP_debug_insn_start:
            continue;
        case IR_OP_discard:
            if (int(args[0]) == t)
                return SPILL_HORIZON;
            continue;
        case IR_OP_call:
            nb_oargs = int(args[0] >> 16), nb_iargs = int(args[0] & 0xffff);
            outs = args + 1;
            break;
        default:
            nb_oargs = def->nb_oargs, nb_iargs = def->nb_iargs;
            outs = args;
            break;
        }
        for (int i = 0; i < nb_iargs; i++)
            if (int(outs[nb_oargs + i]) == t)
                return n;
        // Its register will not survive that op anyway.
        if ((clobbered_regs(opc, def) >> reg) & 1)
            return SPILL_HORIZON;
        if (n == 0)
            continue;
        for (int i = 0; i < nb_oargs; i++)
            if (int(outs[i]) == t)
                return SPILL_HORIZON;
        if (def->flags & IR_OPF_BB_END)
            return SPILL_HORIZON;
    }
    return SPILL_HORIZON;
}

// An input the op overwrites, held in a register but also where a reload
// finds it, and not read again soon: the op may take its register instead of
// a copy.
static bool give_up_input(const IrContext *s, int t)
{
    const IrTemp *ts = &s->temps[t];
    if (!cur_op_args || ts->val_type != IR_VAL_REG || (ts->flags & IR_TEMPF_FIXED))
        return false;
    if (!(ts->flags & (IR_TEMPF_REMAT | IR_TEMPF_COHERENT)) && ts->alias_reg < 0)
        return false;
    return next_read(s, t, ts->reg, 1) == SPILL_HORIZON;
}

// The register to give up: the one read again last, and among those one
// whose spill writes nothing (a constant, a value whose memory copy is up to
// date or that the CPU state holds).
static int spill_choice(IrContext *s, uint32_t regs)
{
    int best = -1, best_score = -1;
    for (int reg : ir_target_reg_alloc_order) {
        if (!((regs >> reg) & 1))
            continue;
        const IrTemp *ts = &s->temps[s->reg_to_temp[reg]];
        bool free = (ts->flags & (IR_TEMPF_REMAT | IR_TEMPF_COHERENT)) || ts->alias_reg >= 0;
        int score = next_read(s, s->reg_to_temp[reg], reg) * 2 + (free ? 1 : 0);
        if (score > best_score)
            best = reg, best_score = score;
    }
    return best;
}

int ir_alloc_register(IrContext *s, uint32_t allowed, uint32_t excluded)
{
    uint32_t regs = allowed & ~excluded;
    for (int reg : ir_target_reg_alloc_order)
        if ((regs >> reg) & 1 && s->reg_to_temp[reg] < 0)
            return reg;
    if (cur_op_args) {
        int reg = spill_choice(s, regs);
        if (reg >= 0) {
            ir_spill_register(s, reg);
            return reg;
        }
    }
    for (int reg : ir_target_reg_alloc_order) {
        if ((regs >> reg) & 1) {
            ir_spill_register(s, reg);
            return reg;
        }
    }
    IR_FATAL();
}

void ir_save_globals(IrContext *s, int t, uint32_t excluded)
{
    IrTemp *ts = &s->temps[t];
    if (ts->flags & IR_TEMPF_FIXED)
        return;
    switch (ts->val_type) {
    case IR_VAL_REG:
        ir_spill_register(s, ts->reg);
        if (ts->val_type == IR_VAL_CONST)
            ir_save_globals(s, t, excluded);
        break;
    case IR_VAL_DEAD:
        ts->val_type = IR_VAL_MEM;
        break;
    case IR_VAL_CONST:
        if (!(ts->flags & IR_TEMPF_MEM_ALLOC))
            temp_allocate_frame(s, t);
        ir_out_sti(s, ts->val, ts->mem_reg, ts->mem_offset);
        ts->val_type = IR_VAL_MEM;
        break;
    case IR_VAL_MEM:
        break;
    default:
        IR_FATAL();
    }
}

static void save_all_globals(IrContext *s, uint32_t excluded)
{
    // Most globals are home already: test that here, not in a call each.
    for (int i = 0; i < s->nb_globals; i++)
        if (s->temps[i].val_type != IR_VAL_MEM && !(s->temps[i].flags & IR_TEMPF_FIXED))
            ir_save_globals(s, i, excluded);
}

const IrSyncStore *ir_mem_sync;
int ir_mem_nb_sync;

// Before a guest memory op, once its clobbered registers are spilled: the
// globals not home stay as they are and go on its miss path's list. After a
// miss they are home too, which only makes a later write-back redundant.
// The list zeroes the addends of the access groups open around the op too:
// its slow path may remap their pages, and a zero sends their later members
// through their own lookups.
static void sync_globals_on_miss(IrContext *s, uint32_t clobbers)
{
    int n = 0;
    for (int i = 0; i < s->nb_globals; i++) {
        const IrTemp *ts = &s->temps[i];
        if (!(ts->flags & IR_TEMPF_FIXED) &&
            (ts->val_type == IR_VAL_CONST || (ts->val_type == IR_VAL_REG && !(ts->flags & IR_TEMPF_COHERENT))))
            n++;
    }
    n += 2 * s->nb_addend_temps;
    IrSyncStore *list = n ? static_cast<IrSyncStore *>(ir_pool_alloc(sizeof(IrSyncStore) * n)) : nullptr;
    n = 0;
    for (int i = 0; i < s->nb_globals; i++) {
        IrTemp *ts = &s->temps[i];
        if (ts->flags & IR_TEMPF_FIXED)
            continue;
        if (ts->val_type == IR_VAL_DEAD) {
            ts->val_type = IR_VAL_MEM;
        } else if (ts->val_type == IR_VAL_CONST) {
            assert(ts->flags & IR_TEMPF_MEM_ALLOC);
            list[n++] = { IR_SYNC_CONST, 0, ts->mem_reg, ts->mem_offset, ts->val };
        } else if (ts->val_type == IR_VAL_REG && !(ts->flags & IR_TEMPF_COHERENT)) {
            assert(!((clobbers >> ts->reg) & 1));
            list[n++] = { IR_SYNC_REG, ts->reg, ts->mem_reg, ts->mem_offset, 0 };
        }
    }
    for (int k = 0; k < s->nb_addend_temps; k++) {
        int t = s->addend_temps[k];
        const IrTemp *ts = &s->temps[t];
        if (ts->val_type == IR_VAL_DEAD)
            continue;
        assert(!(ts->flags & IR_TEMPF_AT_ALIAS));
        bool in_reg = ts->val_type == IR_VAL_REG && s->reg_to_temp[ts->reg] == t;
        if (in_reg) {
            assert(!((clobbers >> ts->reg) & 1));
            list[n++] = { IR_SYNC_ZERO_REG, ts->reg, 0, 0, 0 };
        }
        // the slot too, where a later use may take the value from it
        if ((ts->flags & IR_TEMPF_MEM_ALLOC) && (ts->val_type == IR_VAL_MEM || (in_reg && (ts->flags & IR_TEMPF_COHERENT))))
            list[n++] = { IR_SYNC_CONST, 0, ts->mem_reg, ts->mem_offset, 0 };
    }
    ir_mem_sync = list;
    ir_mem_nb_sync = n;
}

// Everything to its memory home before control flow leaves or joins (invariant 3).
static void bb_end_write_back(IrContext *s, uint32_t excluded)
{
    for (int i = s->nb_globals; i < s->nb_temps; i++) {
        if (s->temps[i].flags & IR_TEMPF_LOCAL)
            ir_save_globals(s, i, excluded);
        else
            temp_kill(s, i);
    }
    save_all_globals(s, excluded);
}

// The state after a side-exit brcond, taken up again at its label: the
// region between ends by leaving the block, so nothing it did is seen
// there. Regions nest: one state per open region.
struct SideExitState {
    IrTemp temps[IR_MAX_TEMPS];
    int reg_to_temp[IR_NB_REGS];
    uint32_t alias_bits[IR_MAX_TEMPS / 32];
};
static SideExitState side_states[IR_MAX_SIDE_DEPTH];
static int side_depth;

// Side-exit regions laid out after the block's code (their brcond
// inverted, so that the common case falls through): where each starts in
// the op list, the host label the brcond jumps to, and the state there.
enum { MAX_OUT_OF_LINE = 2 };
struct OutOfLine {
    int op_index;
    const uint32_t *args;
    int label, host_label;
};
static OutOfLine out_of_line[MAX_OUT_OF_LINE];
static SideExitState out_of_line_states[MAX_OUT_OF_LINE];
static int nb_out_of_line;
static int out_of_line_next;        // the region being emitted, -1 none
static int out_of_line_pending;     // host label of the brcond being allocated, -1 none

static void copy_state(SideExitState &to, const IrContext *s)
{
    memcpy(to.temps, s->temps, sizeof(IrTemp) * s->nb_temps);
    memcpy(to.reg_to_temp, s->reg_to_temp, sizeof(s->reg_to_temp));
    memcpy(to.alias_bits, alias_bits, sizeof(alias_bits));
}

static void save_side_exit(IrContext *s)
{
    if (out_of_line_pending >= 0) {
        copy_state(out_of_line_states[nb_out_of_line - 1], s);
        out_of_line_pending = -1;
        return;
    }
    if (side_depth == IR_MAX_SIDE_DEPTH)
        IR_FATAL();
    copy_state(side_states[side_depth++], s);
}

// Values only the region read give up their registers.
static void kill_at_side_label(IrContext *s, int label)
{
    const uint8_t *dead = s->label_dead[label];
    for (int i = 0; i < s->nb_temps; i++)
        if (dead[i])
            temp_kill(s, i);
}

static void restore_side_exit(IrContext *s, int label)
{
    if (side_depth == 0)
        IR_FATAL();
    SideExitState &side_state = side_states[--side_depth];
    // Spill slots given out in the region stay: a branch out of it may
    // reach a later label with values in them.
    for (int i = 0; i < s->nb_temps; i++) {
        IrTemp *was = &side_state.temps[i];
        const IrTemp *now = &s->temps[i];
        if ((now->flags & IR_TEMPF_MEM_ALLOC) && !(was->flags & IR_TEMPF_MEM_ALLOC)) {
            was->mem_reg = now->mem_reg;
            was->mem_offset = now->mem_offset;
            was->flags |= IR_TEMPF_MEM_ALLOC;
        }
    }
    memcpy(s->temps, side_state.temps, sizeof(IrTemp) * s->nb_temps);
    memcpy(s->reg_to_temp, side_state.reg_to_temp, sizeof(s->reg_to_temp));
    for (int w = 0; w < IR_MAX_TEMPS / 32; w++)
        alias_bits[w] |= side_state.alias_bits[w];
    kill_at_side_label(s, label);
}

// Op index after the side-exit region that the brcond at op_index (args)
// skips, when it may go out of line: no label or branch inside, so that
// nothing after it sees its state or its spill slots. -1 otherwise.
static int out_of_line_end(const IrContext *s, int op_index, const uint32_t *args, const uint32_t **end_args)
{
    int label = ir_side_exit_label(s, ir_op_buffer[op_index], args);
    if (label < 0 || !s->labels[label].taken_mostly || side_depth > 0 || out_of_line_next >= 0 ||
        nb_out_of_line == MAX_OUT_OF_LINE)
        return -1;
    for (;;) {
        int opc = ir_op_buffer[op_index];
        args += ir_op_words(s, opc, args);
        opc = ir_op_buffer[++op_index];
        if (opc == IR_OP_set_label) {
            *end_args = args;
            return int(args[0]) == label ? op_index : -1;
        }
        if (opc == IR_OP_end || opc == IR_OP_br || ir_brcond_label(opc, args) >= 0)
            return -1;
    }
}

// ---- per-op allocation

static void alloc_movi(IrContext *s, const uint32_t *args)
{
    IrTemp *ots = &s->temps[args[0]];
    if (ots->flags & IR_TEMPF_FIXED) {
        ir_out_movi(s, ots->reg, args[1]);
        return;
    }
    clear_alias(ots);
    if (ots->val_type == IR_VAL_REG)
        s->reg_to_temp[ots->reg] = -1;
    ots->val_type = IR_VAL_CONST;
    ots->val = args[1];
}

static void alloc_mov_to(IrContext *s, const uint32_t *args, uint16_t dead)
{
    int out = int(args[0]), in = int(args[1]);
    IrTemp *ots = &s->temps[out], *ts = &s->temps[in];
    uint32_t allowed = s->op_defs[IR_OP_mov_i32].args_ct[0].regs;
    bool out_fixed = ots->flags & IR_TEMPF_FIXED;
    int8_t alias_reg = ts->alias_reg;
    int32_t alias_offset = ts->alias_offset;
    if (out != in && !out_fixed)
        clear_alias(ots);
    int reg;
    switch (ts->val_type) {
    case IR_VAL_REG:
        if (dead_iarg(dead, 0) && !(ts->flags & IR_TEMPF_FIXED) && !out_fixed) {
            // the input dies here: the output takes over its register
            if (ots->val_type == IR_VAL_REG)
                s->reg_to_temp[ots->reg] = -1;
            reg = ts->reg;
            s->reg_to_temp[reg] = -1;
            ts->val_type = IR_VAL_DEAD;
            clear_alias(ts);
        } else if (out < s->nb_globals && !out_fixed) {
            // The input lives on: one store to the global's home beats a
            // copy now and the same store at the next write-back.
            if (ots->val_type == IR_VAL_REG)
                s->reg_to_temp[ots->reg] = -1;
            ir_out_st(s, ts->reg, ots->mem_reg, ots->mem_offset);
            ots->val_type = IR_VAL_MEM;
            return;
        } else {
            reg = ots->val_type == IR_VAL_REG ? ots->reg
                                              : ir_alloc_register(s, allowed, s->reserved_regs);
            if (ts->reg != reg)
                ir_out_mov(s, reg, ts->reg);
        }
        break;
    case IR_VAL_MEM:
        if ((ts->flags & IR_TEMPF_AT_ALIAS) && !out_fixed && out >= s->nb_globals &&
            !(ots->flags & IR_TEMPF_LOCAL)) {
            // Still in the CPU state: the copy is there too, loaded where its
            // reader wants it.
            if (ots->val_type == IR_VAL_REG)
                s->reg_to_temp[ots->reg] = -1;
            ots->val_type = IR_VAL_MEM;
            ots->flags = uint8_t((ots->flags & ~IR_TEMPF_COHERENT) | IR_TEMPF_AT_ALIAS);
            ots->alias_reg = alias_reg;
            ots->alias_offset = alias_offset;
            note_alias(out);
            return;
        }
        reg = ots->val_type == IR_VAL_REG ? ots->reg
                                          : ir_alloc_register(s, allowed, s->reserved_regs);
        load_mem_temp(s, reg, ts);
        break;
    case IR_VAL_CONST:
        if (out_fixed) {
            ir_out_movi(s, ots->reg, ts->val);
        } else {
            if (ots->val_type == IR_VAL_REG)
                s->reg_to_temp[ots->reg] = -1;
            ots->val_type = IR_VAL_CONST;
            ots->val = ts->val;
        }
        return;
    default:
        IR_FATAL();
    }
    if (out_fixed)
        return;
    if (ots->val_type == IR_VAL_REG && ots->reg != reg && s->reg_to_temp[ots->reg] == out)
        s->reg_to_temp[ots->reg] = -1;
    temp_set_reg(s, out, reg);
    ots->flags &= ~IR_TEMPF_COHERENT;
    if (alias_reg >= 0)
        set_alias(s, out, alias_reg, alias_offset);
}

static void alloc_mov(IrContext *s, const uint32_t *args, uint16_t dead)
{
    alloc_mov_to(s, args, dead);
    // An input that dies here keeps no alias: a store there would bring it back.
    if (dead_iarg(dead, 0) && args[0] != args[1])
        temp_kill(s, int(args[1]));
}

// Input i is the only input of the op that reads its temporary.
static bool input_once(const IrOpDef *def, const uint32_t *args, int nb_oargs, int i)
{
    for (int j = nb_oargs; j < nb_oargs + def->nb_iargs; j++)
        if (j != i && args[j] == args[i])
            return false;
    return true;
}

static bool commutative(int opc)
{
    return opc == IR_OP_add_i32 || opc == IR_OP_mul_i32 || opc == IR_OP_and_i32 ||
           opc == IR_OP_or_i32 || opc == IR_OP_xor_i32;
}

// An add (or a subtraction of a constant) whose first input lives on: lea
// writes the sum to another register, where the two-address form needs a copy
// first. False when the plain form does as well.
static bool alloc_lea(IrContext *s, int opc, const uint32_t *args, uint16_t dead)
{
    int out = int(args[0]), a = int(args[1]), b = int(args[2]);
    IrTemp *ots = &s->temps[out], *as = &s->temps[a], *bs = &s->temps[b];
    if (as->val_type != IR_VAL_REG || (ots->flags & IR_TEMPF_FIXED))
        return false;
    if (dead_iarg(dead, 0) && !(as->flags & IR_TEMPF_FIXED))
        return false;
    int index = -1;
    int32_t disp = 0;
    uint32_t excluded = s->reserved_regs | 1u << as->reg;
    if (bs->val_type == IR_VAL_CONST) {
        disp = int32_t(opc == IR_OP_sub_i32 ? 0u - bs->val : bs->val);
    } else if (opc == IR_OP_add_i32 && bs->val_type == IR_VAL_REG) {
        index = bs->reg;
        excluded |= 1u << index;
    } else {
        return false;
    }
    int base = as->reg, reg = -1;
    // lea reads before it writes: a register whose input dies here will do.
    if (index >= 0 && dead_iarg(dead, 1) && !(bs->flags & IR_TEMPF_FIXED) && b != a)
        reg = index;
    for (int i = 0; i < 2; i++)
        if (dead_iarg(dead, i))
            temp_kill(s, int(args[1 + i]));
    if (ots->val_type == IR_VAL_REG && s->reg_to_temp[ots->reg] == out) {
        s->reg_to_temp[ots->reg] = -1;
        ots->val_type = IR_VAL_DEAD;
    }
    if (reg < 0)
        reg = ir_alloc_register(s, s->op_defs[opc].args_ct[0].regs, excluded);
    ir_out_lea(s, reg, base, index, disp);
    if (ots->val_type == IR_VAL_REG && s->reg_to_temp[ots->reg] == out)
        s->reg_to_temp[ots->reg] = -1;
    temp_set_reg(s, out, reg);
    ots->flags &= ~IR_TEMPF_COHERENT;
    clear_alias(ots);
    return true;
}

// Puts a temporary the fold reads into a register, keeping the others.
static int fold_input_reg(IrContext *s, int t, uint32_t excluded)
{
    IrTemp *ts = &s->temps[t];
    if (ts->val_type == IR_VAL_REG)
        return ts->reg;
    int reg = ir_alloc_register(s, s->op_defs[IR_OP_mov_i32].args_ct[0].regs, excluded);
    bool own = load_mem_temp(s, reg, ts);
    temp_set_reg(s, t, reg);
    if (own)
        ts->flags |= IR_TEMPF_COHERENT;
    return reg;
}

static void fold_release(IrContext *s, int t)
{
    IrTemp *ts = &s->temps[t];
    if (ts->val_type == IR_VAL_REG && s->reg_to_temp[ts->reg] == t)
        s->reg_to_temp[ts->reg] = -1;
    ts->val_type = IR_VAL_DEAD;
    clear_alias(ts);
}

// shl t, x, 1..3 whose result only feeds the next op, add o, b, t (either
// order), and maybe add/sub o2, o, constant after that: one lea o, d(b, x, scale).
// Returns the number of ops taken (0: no fold). The ops are adjacent, so no
// instruction boundary falls inside.
static int alloc_scaled_lea(IrContext *s, int op_index, const uint32_t *args)
{
    int t = int(args[0]), x = int(args[1]);
    const IrTemp *cs = &s->temps[args[2]];
    IrTemp *ts = &s->temps[t], *xs = &s->temps[x];
    if (cs->val_type != IR_VAL_CONST || cs->val < 1 || cs->val > 3 || t < s->nb_globals ||
        (ts->flags & (IR_TEMPF_LOCAL | IR_TEMPF_FIXED)))
        return 0;
    int shift = int(cs->val);
    if (xs->val_type != IR_VAL_REG && xs->val_type != IR_VAL_MEM)
        return 0;
    if ((xs->flags & IR_TEMPF_FIXED) && xs->reg == IR_REG_ESP)
        return 0;
    const uint32_t *a2 = args + s->op_defs[IR_OP_shl_i32].nb_args;
    if (ir_op_buffer[op_index + 1] != IR_OP_add_i32)
        return 0;
    uint16_t dead2 = s->op_dead_iargs[op_index + 1];
    int o = int(a2[0]), ti = int(a2[1]) == t ? 0 : 1, b = int(a2[2 - ti]);
    if (int(a2[1 + ti]) != t || b == t || !dead_iarg(dead2, ti))
        return 0;
    IrTemp *bs = &s->temps[b], *os = &s->temps[o];
    if ((bs->val_type != IR_VAL_REG && bs->val_type != IR_VAL_MEM) || (os->flags & IR_TEMPF_FIXED))
        return 0;

    // An add or sub of a constant right after (its movi may come between),
    // reading only the sum: the displacement.
    int32_t disp = 0;
    int out = o, taken = 2, i3 = op_index + 2;
    const uint32_t *a3 = a2 + s->op_defs[IR_OP_add_i32].nb_args, *movi = nullptr;
    if (ir_op_buffer[i3] == IR_OP_movi_i32) {
        int k = int(a3[0]);
        if (k >= s->nb_globals && k != x && k != b && k != t && k != o && k != int(args[2])) {
            movi = a3;
            a3 += 2;
            i3++;
        }
    }
    int opc3 = ir_op_buffer[i3];
    uint16_t dead3 = s->op_dead_iargs[i3];
    if ((opc3 == IR_OP_add_i32 || opc3 == IR_OP_sub_i32) && int(a3[1]) == o &&
        int(a3[2]) != o && dead_iarg(dead3, 0) && !(s->temps[a3[0]].flags & IR_TEMPF_FIXED) &&
        (movi ? a3[2] == movi[0] : s->temps[a3[2]].val_type == IR_VAL_CONST)) {
        if (movi)
            alloc_movi(s, movi);
        uint32_t k = s->temps[a3[2]].val;
        disp = int32_t(opc3 == IR_OP_sub_i32 ? 0u - k : k);
        out = int(a3[0]);
        taken = i3 - op_index + 1;
    }

    uint16_t dead1 = s->op_dead_iargs[op_index];
    int index = fold_input_reg(s, x, s->reserved_regs | (bs->val_type == IR_VAL_REG ? 1u << bs->reg : 0));
    int base = fold_input_reg(s, b, s->reserved_regs | 1u << index);
    // lea reads before it writes: a register whose input dies here will do.
    int reg = -1;
    if (dead_iarg(dead1, 0) && !(xs->flags & IR_TEMPF_FIXED))
        reg = index;
    else if (dead_iarg(dead2, 1 - ti) && !(bs->flags & IR_TEMPF_FIXED))
        reg = base;
    if (dead_iarg(dead1, 0))
        temp_kill(s, x);
    if (dead_iarg(dead1, 1))
        temp_kill(s, int(args[2]));
    if (dead_iarg(dead2, 1 - ti))
        temp_kill(s, b);
    if (taken > 2 && dead_iarg(dead3, 1))
        temp_kill(s, int(a3[2]));
    fold_release(s, t);
    fold_release(s, o);
    IrTemp *ots = &s->temps[out];
    if (ots->val_type == IR_VAL_REG && s->reg_to_temp[ots->reg] == out)
        s->reg_to_temp[ots->reg] = -1;
    if (reg < 0)
        reg = ir_alloc_register(s, s->op_defs[IR_OP_add_i32].args_ct[0].regs,
                                s->reserved_regs | 1u << index | 1u << base);
    ir_out_lea(s, reg, base, index, disp, shift);
    temp_set_reg(s, out, reg);
    ots->flags &= ~IR_TEMPF_COHERENT;
    clear_alias(ots);
    return taken;
}

static void alloc_op(IrContext *s, int opc, const uint32_t *args, uint16_t dead)
{
    if ((opc == IR_OP_add_i32 || opc == IR_OP_sub_i32) && alloc_lea(s, opc, args, dead))
        return;
    const IrOpDef *def = &s->op_defs[opc];
    int nb_oargs = def->nb_oargs, nb_iargs = def->nb_iargs, nb_cargs = def->nb_cargs;
    // The output takes the first input's register: when only the second one
    // dies here, take that one instead of copying the first.
    uint32_t swapped[3];
    if (commutative(opc) && !dead_iarg(dead, 0) && dead_iarg(dead, 1) && args[1] != args[2]) {
        const IrTemp *b = &s->temps[args[2]];
        if (!(b->flags & IR_TEMPF_FIXED) && b->val_type == IR_VAL_REG) {
            swapped[0] = args[0], swapped[1] = args[2], swapped[2] = args[1];
            args = swapped;
            dead = uint16_t((dead & ~3u) | 1u);
        }
    }
    uint32_t new_args[IR_MAX_OP_ARGS];
    int const_args[IR_MAX_OP_ARGS];

    for (int k = 0; k < nb_cargs; k++) {
        new_args[nb_oargs + nb_iargs + k] = args[nb_oargs + nb_iargs + k];
        const_args[nb_oargs + nb_iargs + k] = 1;
    }

    bool mem_op = ir_guest_mem_op(opc);
    if (opc == IR_OP_st_i32 || opc == IR_OP_st8_i32 || opc == IR_OP_st16_i32) {
        const IrTemp *base = &s->temps[args[1]];
        if (base->flags & IR_TEMPF_FIXED)
            drop_aliases(s, base->reg, int32_t(args[2]), opc == IR_OP_st_i32 ? 4 : opc == IR_OP_st16_i32 ? 2 : 1);
        else
            drop_aliases(s, -1, 0, 0);
    } else if (((def->flags & IR_OPF_CALL_CLOBBER) && !mem_op) || ir_loads_to_state(opc)) {
        // (a 16-byte load writes the CPU state)
        drop_aliases(s, -1, 0, 0);
    } else if (opc == IR_OP_vec_op || opc == IR_OP_vec_movd) {
        const IrTemp *base = &s->temps[args[0]];
        drop_aliases(s, (base->flags & IR_TEMPF_FIXED) ? base->reg : -1,
                     int32_t(args[opc == IR_OP_vec_op ? 1 : 3]), 16);
    }

    uint32_t allocated = s->reserved_regs;
    uint32_t kept_addend = 0;
    for (int k = 0; k < nb_iargs; k++) {
        int i = def->sorted_args[nb_oargs + k];
        int arg = int(args[i]);
        const IrArgConstraint *ct = &def->args_ct[i];
        IrTemp *ts = &s->temps[arg];
        int reg;
        if (ts->val_type == IR_VAL_MEM) {
            reg = ir_alloc_register(s, ct->regs, allocated);
            bool own = load_mem_temp(s, reg, ts);
            temp_set_reg(s, arg, reg);
            if (own)
                ts->flags |= IR_TEMPF_COHERENT;
        } else if (ts->val_type == IR_VAL_CONST) {
            if (ct->flags & IR_CT_CONST) {
                new_args[i] = ts->val;
                const_args[i] = 1;
                continue;
            }
            reg = ir_alloc_register(s, ct->regs, allocated);
            ir_out_movi(s, reg, ts->val);
            temp_set_reg(s, arg, reg);
            ts->flags = uint8_t((ts->flags & ~IR_TEMPF_COHERENT) | IR_TEMPF_REMAT);
        } else if (ts->val_type != IR_VAL_REG) {
            IR_FATAL();
        }
        reg = ts->reg;
        if (ct->flags & IR_CT_IALIAS) {
            if (ts->flags & IR_TEMPF_FIXED) {
                if (arg != int(args[ct->alias_index]))
                    goto allocate_in_reg;
            } else {
                if (!dead_iarg(dead, i - nb_oargs)) {
                    if (!((ct->regs >> reg) & 1) || !input_once(def, args, nb_oargs, i) ||
                        !give_up_input(s, arg))
                        goto allocate_in_reg;
                    ir_spill_register(s, reg);
                    goto iarg_end;
                }
                // With two outputs the op is two instructions: an input the
                // first one overwrites must not be read again by the second.
                if (nb_oargs > 1) {
                    for (int j = nb_oargs; j < nb_oargs + nb_iargs; j++)
                        if (j != i && int(args[j]) == arg)
                            goto allocate_in_reg;
                }
            }
        }
        // An input that lives on past a guest access (a group's addend)
        // leaves the registers the access clobbers for a free one it keeps,
        // rather than go to memory and come back for each later member.
        if (mem_op && !dead_iarg(dead, i - nb_oargs) && !(ts->flags & IR_TEMPF_FIXED) &&
            ((IR_TARGET_MEM_CLOBBER_REGS >> reg) & 1) && input_once(def, args, nb_oargs, i)) {
            uint32_t kept = ct->regs & ~IR_TARGET_MEM_CLOBBER_REGS & ~allocated;
            for (int to : ir_target_reg_alloc_order) {
                if (((kept >> to) & 1) && s->reg_to_temp[to] < 0) {
                    ir_out_mov(s, to, reg);
                    s->reg_to_temp[reg] = -1;
                    temp_set_reg(s, arg, to);
                    reg = to;
                    goto iarg_end;
                }
            }
            // None free: a later member's addend (its one input that may be
            // in EAX or EDX) stays where it is, as its miss path, the only
            // one that uses them, puts back the zero it found.
            if (ir_group_via(opc) && ((ct->regs >> reg) & 1)) {
                kept_addend = 1u << reg;
                goto iarg_end;
            }
        }
        if ((ct->regs >> reg) & 1)
            goto iarg_end;
        if (!(ts->flags & IR_TEMPF_FIXED) && input_once(def, args, nb_oargs, i)) {
            // Only the register class is wrong: the value moves for good, so
            // that later uses (and a clobber by this op) find it there.
            int to = ir_alloc_register(s, ct->regs, allocated);
            ir_out_mov(s, to, reg);
            s->reg_to_temp[reg] = -1;
            temp_set_reg(s, arg, to);
            reg = to;
            goto iarg_end;
        }
    allocate_in_reg:
        reg = ir_alloc_register(s, ct->regs, allocated);
        ir_out_mov(s, reg, ts->reg);
    iarg_end:
        new_args[i] = uint32_t(reg);
        const_args[i] = 0;
        allocated |= 1u << reg;
    }

    bool side_exit = ir_side_exit_label(s, opc, args) >= 0;
    if ((def->flags & IR_OPF_BB_END) && !side_exit) {
        bb_end_write_back(s, allocated);
    } else {
        for (int i = 0; i < nb_iargs; i++)
            if (dead_iarg(dead, i))
                temp_kill(s, int(args[nb_oargs + i]));
        if (def->flags & IR_OPF_CALL_CLOBBER) {
            uint32_t clobbers = clobbered_regs(opc, def);
            clobbers &= ~kept_addend;
            for (int reg = 0; reg < IR_NB_REGS; reg++)
                if ((clobbers >> reg) & 1)
                    ir_spill_register(s, reg);
            if (mem_op)
                sync_globals_on_miss(s, clobbers);
            else
                save_all_globals(s, allocated);
        }
    }

    // Outputs take distinct registers: each one joins the excluded set.
    allocated = s->reserved_regs;
    for (int k = 0; k < nb_oargs; k++) {
        int i = def->sorted_args[k];
        int arg = int(args[i]);
        const IrArgConstraint *ct = &def->args_ct[i];
        IrTemp *ts = &s->temps[arg];
        int reg;
        if (ct->flags & IR_CT_OALIAS) {
            reg = int(new_args[ct->alias_index]);
        } else if ((ts->flags & IR_TEMPF_FIXED) && ((ct->regs >> ts->reg) & 1)) {
            reg = ts->reg;
        } else {
            reg = ir_alloc_register(s, ct->regs, allocated);
        }
        allocated |= 1u << reg;
        if (!(ts->flags & IR_TEMPF_FIXED)) {
            if (ts->val_type == IR_VAL_REG && s->reg_to_temp[ts->reg] == arg)
                s->reg_to_temp[ts->reg] = -1;
            assert(s->reg_to_temp[reg] < 0 || s->reg_to_temp[reg] == arg);
            temp_set_reg(s, arg, reg);
            ts->flags &= ~IR_TEMPF_COHERENT;
            clear_alias(ts);
        }
        new_args[i] = uint32_t(reg);
        const_args[i] = 0;
    }

    if (side_exit && out_of_line_pending >= 0) {
        // Past the region instead: the branch goes there when the condition fails.
        int k = opc == IR_OP_brcond_i32 ? 2 : 4;
        new_args[k] ^= 1;
        new_args[k + 1] = uint32_t(out_of_line_pending);
    }
    ir_out_op(s, opc, new_args, const_args);
    if (side_exit)
        save_side_exit(s);

    for (int i = 0; i < nb_oargs; i++) {
        IrTemp *ts = &s->temps[args[i]];
        if ((ts->flags & IR_TEMPF_FIXED) && ts->reg != int(new_args[i]))
            ir_out_mov(s, ts->reg, int(new_args[i]));
    }
    // A full word read from or written to the CPU state stays there.
    if ((opc == IR_OP_ld_i32 || opc == IR_OP_st_i32) && (s->temps[args[1]].flags & IR_TEMPF_FIXED))
        set_alias(s, int(args[0]), s->temps[args[1]].reg, int32_t(args[2]));
}

// Returns the number of parameter words of the call op.
static int alloc_call(IrContext *s, const uint32_t *args, uint16_t dead)
{
    uint32_t header = args[0];
    int nb_oargs = header >> 16, nb_iargs = header & 0xffff;
    int nb_params = nb_iargs - 1;
    const uint32_t *outs = args + 1, *ins = args + 1 + nb_oargs;
    uint32_t flags = ins[nb_iargs];
    int total = int(ins[nb_iargs + 1]);
    int call_type = int(flags & IR_CALL_TYPE_MASK);
    if (call_type >= 4)
        IR_FATAL();
    int nb_regs = call_type < nb_params ? call_type : nb_params;

    // Helpers may write any CPU state.
    drop_aliases(s, -1, 0, 0);
    int stack_size = ((nb_params - nb_regs) * 4 + 15) & ~15;
    bool adjust = stack_size > IR_STATIC_CALL_ARGS_SIZE;
    if (adjust)
        ir_out_addi(s, IR_REG_ESP, -stack_size);

    int offset = 0;
    for (int i = nb_regs; i < nb_params; i++, offset += 4) {
        if (ins[i] == uint32_t(IR_CALL_DUMMY_ARG))
            continue;
        IrTemp *ts = &s->temps[ins[i]];
        if (ts->val_type == IR_VAL_REG) {
            ir_out_st(s, ts->reg, IR_REG_ESP, offset);
        } else if (ts->val_type == IR_VAL_MEM) {
            int reg = ir_alloc_register(s, IR_TARGET_AVAILABLE_REGS, s->reserved_regs);
            load_mem_temp(s, reg, ts);
            ir_out_st(s, reg, IR_REG_ESP, offset);
        } else if (ts->val_type == IR_VAL_CONST) {
            int reg = ir_alloc_register(s, IR_TARGET_AVAILABLE_REGS, s->reserved_regs);
            ir_out_movi(s, reg, ts->val);
            ir_out_st(s, reg, IR_REG_ESP, offset);
        } else {
            IR_FATAL();
        }
    }

    uint32_t allocated = s->reserved_regs;
    for (int i = 0; i < nb_regs; i++) {
        int reg = ir_target_call_iarg_regs[i];
        ir_spill_register(s, reg);
        if (ins[i] != uint32_t(IR_CALL_DUMMY_ARG)) {
            IrTemp *ts = &s->temps[ins[i]];
            if (ts->val_type == IR_VAL_REG) {
                if (ts->reg != reg)
                    ir_out_mov(s, reg, ts->reg);
            } else if (ts->val_type == IR_VAL_MEM) {
                load_mem_temp(s, reg, ts);
            } else if (ts->val_type == IR_VAL_CONST) {
                ir_out_movi(s, reg, ts->val);
            } else {
                IR_FATAL();
            }
        }
        allocated |= 1u << reg;
    }

    int func = int(ins[nb_params]);
    IrTemp *fts = &s->temps[func];
    const IrArgConstraint *ct = &s->op_defs[IR_OP_call].args_ct[0];
    uint32_t func_arg;
    int func_const = 0;
    if (fts->val_type == IR_VAL_CONST && (ct->flags & IR_CT_CONST)) {
        func_arg = fts->val;
        func_const = 1;
    } else {
        int reg;
        if (fts->val_type == IR_VAL_MEM) {
            reg = ir_alloc_register(s, ct->regs, allocated);
            if (load_mem_temp(s, reg, fts))
                fts->flags |= IR_TEMPF_COHERENT;
            temp_set_reg(s, func, reg);
        } else if (fts->val_type == IR_VAL_CONST) {
            reg = ir_alloc_register(s, ct->regs, allocated);
            ir_out_movi(s, reg, fts->val);
            temp_set_reg(s, func, reg);
            fts->flags &= ~IR_TEMPF_COHERENT;
        } else if (fts->val_type == IR_VAL_REG) {
            reg = fts->reg;
            if (!((ct->regs >> reg) & 1)) {
                int r2 = ir_alloc_register(s, ct->regs, allocated);
                ir_out_mov(s, r2, reg);
                reg = r2;
            }
        } else {
            IR_FATAL();
        }
        func_arg = uint32_t(reg);
        allocated |= 1u << reg;
    }

    for (int i = 0; i < nb_iargs; i++)
        if (dead_iarg(dead, i) && ins[i] != uint32_t(IR_CALL_DUMMY_ARG))
            temp_kill(s, int(ins[i]));
    for (int reg = 0; reg < IR_NB_REGS; reg++)
        if ((IR_TARGET_CALL_CLOBBER_REGS >> reg) & 1)
            ir_spill_register(s, reg);
    if (!(flags & IR_CALL_CONST))
        save_all_globals(s, allocated);

    ir_out_op(s, IR_OP_call, &func_arg, &func_const);
    if (adjust)
        ir_out_addi(s, IR_REG_ESP, stack_size);

    for (int i = 0; i < nb_oargs; i++) {
        int t = int(outs[i]);
        IrTemp *ts = &s->temps[t];
        int reg = ir_target_call_oarg_regs[i];
        assert(s->reg_to_temp[reg] < 0);
        if (ts->flags & IR_TEMPF_FIXED) {
            if (ts->reg != reg)
                ir_out_mov(s, ts->reg, reg);
        } else {
            if (ts->val_type == IR_VAL_REG)
                s->reg_to_temp[ts->reg] = -1;
            temp_set_reg(s, t, reg);
            ts->flags &= ~IR_TEMPF_COHERENT;
            clear_alias(ts);
        }
    }
    return total;
}

// ---- the walk

static int gen_code(IrContext *s, uint8_t *code_start, long search_pc)
{
    if (log_enabled(LOG_OP)) {
        fprintf(log_file, "OP:\n");
        ir_dump_ops(s, log_file);
        fprintf(log_file, "\n");
    }
    ir_optimize(s);
    ir_pair_accesses(s);
    ir_liveness(s);
    if (log_enabled(LOG_OP_OPT)) {
        fprintf(log_file, "OP after la:\n");
        ir_dump_ops(s, log_file);
        fprintf(log_file, "\n");
    }

    for (int i = 0; i < s->nb_temps; i++) {
        IrTemp *ts = &s->temps[i];
        if (i < s->nb_globals) {
            ts->val_type = (ts->flags & IR_TEMPF_FIXED) ? IR_VAL_REG : IR_VAL_MEM;
        } else {
            ts->val_type = IR_VAL_DEAD;
            ts->flags &= ~(IR_TEMPF_MEM_ALLOC | IR_TEMPF_COHERENT | IR_TEMPF_AT_ALIAS);
        }
        ts->flags &= ~IR_TEMPF_REMAT;
        ts->alias_reg = -1;
    }
    memset(alias_bits, 0, sizeof(alias_bits));
    side_depth = 0;
    nb_out_of_line = 0;
    out_of_line_next = out_of_line_pending = -1;
    for (int r = 0; r < IR_NB_REGS; r++)
        s->reg_to_temp[r] = -1;
    // Regeneration (search_pc) must give the same spill slots, hence the same bytes.
    s->frame_offset = s->frame_start;

    assert(s->code_limit && code_start <= s->code_limit);
    s->code_buf = code_start;
    s->code_ptr = code_start;
    s->code_overflow = false;
    s->zf_end = nullptr;
    s->xmm0_slot = -1;
    ir_ldst_begin(s);

    const uint32_t *args = ir_param_buffer;
    int op_index = 0;
    // Region k of those put out of line, in the state its brcond left; the
    // loop then goes on at its first op.
    auto enter_out_of_line = [&](int k) {
        const OutOfLine &o = out_of_line[k];
        const SideExitState &st = out_of_line_states[k];
        memcpy(s->temps, st.temps, sizeof(IrTemp) * s->nb_temps);
        memcpy(s->reg_to_temp, st.reg_to_temp, sizeof(s->reg_to_temp));
        memcpy(alias_bits, st.alias_bits, sizeof(alias_bits));
        out_of_line_next = k;
        ir_place_label(s, o.host_label, s->code_ptr);
        op_index = o.op_index - 1;
        args = o.args;
    };
    for (;; op_index++) {
        int opc = ir_op_buffer[op_index];
        const IrOpDef *def = &s->op_defs[opc];
        uint16_t dead = s->op_dead_iargs[op_index];
        s->current_op = op_index;
        cur_op_args = args;
        if (opc == IR_OP_end && nb_out_of_line > 0 && out_of_line_next < 0) {
            enter_out_of_line(0);
            continue;
        }
        if (opc == IR_OP_set_label && out_of_line_next >= 0) {
            // The region ends where its label stood.
            if (out_of_line_next + 1 < nb_out_of_line) {
                enter_out_of_line(out_of_line_next + 1);
                continue;
            }
            opc = IR_OP_end;
        }
        switch (opc) {
        case IR_OP_end:
            cur_op_args = nullptr;
            if (int op = ir_ldst_end(s, search_pc); op >= 0)
                return op;
            if (search_pc >= 0 || s->code_overflow)
                return -1;
            return int(s->code_ptr - s->code_buf);
        case IR_OP_nop: case IR_OP_nop1: case IR_OP_nop2: case IR_OP_nop3:
        case IR_OP_debug_insn_start:
            args += def->nb_args;
            break;
        case IR_OP_nopn:
            args += args[0];
            break;
        case IR_OP_discard:
            temp_kill(s, int(args[0]));
            args += 1;
            break;
        case IR_OP_set_label: {
            bool out = false;
            for (int k = 0; k < nb_out_of_line; k++)
                out |= out_of_line[k].label == int(args[0]);
            if (out)
                kill_at_side_label(s, int(args[0]));    // the state is the brcond's still
            else if (s->side_exit[args[0]])
                restore_side_exit(s, int(args[0]));
            else
                bb_end_write_back(s, s->reserved_regs);
            ir_place_label(s, int(args[0]), s->code_ptr);
            args += 1;
            break;
        }
        case IR_OP_call:
            args += alloc_call(s, args, dead);
            break;
        case IR_OP_mov_i32:
            alloc_mov(s, args, dead);
            args += 2;
            break;
        case IR_OP_mov2_i32: {
            // Two moves in turn: no output is the other half's input.
            const uint32_t lo[2] = { args[0], args[2] }, hi[2] = { args[1], args[3] };
            alloc_mov(s, lo, dead & 1);
            alloc_mov(s, hi, (dead >> 1) & 1);
            args += 4;
            break;
        }
        case IR_OP_movi_i32:
            alloc_movi(s, args);
            args += 2;
            break;
        case IR_OP_shl_i32:
            if (int n = alloc_scaled_lea(s, op_index, args); n > 0) {
                for (int i = 0; i < n; i++)
                    args += s->op_defs[ir_op_buffer[op_index + i]].nb_args;
                op_index += n - 1;
                break;
            }
            alloc_op(s, opc, args, dead);
            args += def->nb_args;
            break;
        case IR_OP_brcond_i32: case IR_OP_brcond2_i32: {
            const uint32_t *label_args = nullptr;
            int skip = out_of_line_end(s, op_index, args, &label_args);
            if (skip >= 0) {
                OutOfLine &o = out_of_line[nb_out_of_line++];
                o.op_index = op_index + 1;
                o.args = args + def->nb_args;
                o.label = ir_brcond_label(opc, args);
                o.host_label = ir_new_label();
                out_of_line_pending = o.host_label;
            }
            alloc_op(s, opc, args, dead);
            args += def->nb_args;
            if (skip >= 0)
                op_index = skip - 1, args = label_args;
            break;
        }
        default:
            alloc_op(s, opc, args, dead);
            args += def->nb_args;
            break;
        }
        if (search_pc >= 0 && s->code_ptr - s->code_buf > search_pc)
            return op_index;
    }
}

int ir_generate(IrContext *s, uint8_t *code_start)
{
    return gen_code(s, code_start, -1);
}

int ir_generate_search_pc(IrContext *s, uint8_t *code_start, long offset)
{
    if (offset < 0)
        return -1;
    return gen_code(s, code_start, offset);
}
