// Intermediate code: op table, context, temporaries, labels, calls, pool,
// helper registry and the textual dump.
#include "tcg/tcg.h"
#include "tcg/tcg-internal.h"
#include "tcg/i386/tcg-target.h"
#include "runtime/cutils.h"

#include <cassert>
#include <cinttypes>
#include <cstdlib>
#include <cstring>

IrContext ir_ctx;
IrTestForm ir_test_forms[IR_MAX_TEST_FORMS];
int ir_nb_test_forms;
uint16_t ir_op_buffer[IR_MAX_OPS + 1];
uint32_t ir_param_buffer[IR_MAX_PARAMS];
uint16_t *ir_op_ptr = ir_op_buffer;
uint32_t *ir_param_ptr = ir_param_buffer;

// The op table as a 64-bit guest sees it; ir_init_context narrows the guest
// memory ops for one-word guest addresses.
#define DEF(name, oargs, iargs, cargs, flags) \
    { #name, oargs, iargs, cargs, (oargs) + (iargs) + (cargs), flags, nullptr, nullptr }
static const IrOpDef op_def_template[IR_OP_COUNT] = {
    DEF(end, 0, 0, 0, 0),
    DEF(nop, 0, 0, 0, 0),
    DEF(nop1, 0, 0, 1, 0),
    DEF(nop2, 0, 0, 2, 0),
    DEF(nop3, 0, 0, 3, 0),
    DEF(nopn, 0, 0, 1, 0),
    DEF(discard, 1, 0, 0, 0),
    DEF(set_label, 0, 0, 1, 0),
    DEF(call, 0, 1, 2, IR_OPF_SIDE_EFFECTS),
    DEF(jmp, 0, 1, 0, IR_OPF_BB_END | IR_OPF_SIDE_EFFECTS),
    DEF(br, 0, 0, 1, IR_OPF_BB_END | IR_OPF_SIDE_EFFECTS),
    DEF(mov_i32, 1, 1, 0, 0),
    DEF(movi_i32, 1, 0, 1, 0),
    DEF(ld8u_i32, 1, 1, 1, 0),
    DEF(ld8s_i32, 1, 1, 1, 0),
    DEF(ld16u_i32, 1, 1, 1, 0),
    DEF(ld16s_i32, 1, 1, 1, 0),
    DEF(ld_i32, 1, 1, 1, 0),
    DEF(st8_i32, 0, 2, 1, IR_OPF_SIDE_EFFECTS),
    DEF(st16_i32, 0, 2, 1, IR_OPF_SIDE_EFFECTS),
    DEF(st_i32, 0, 2, 1, IR_OPF_SIDE_EFFECTS),
    DEF(add_i32, 1, 2, 0, 0),
    DEF(sub_i32, 1, 2, 0, 0),
    DEF(mul_i32, 1, 2, 0, 0),
    DEF(div2_i32, 2, 3, 0, 0),
    DEF(divu2_i32, 2, 3, 0, 0),
    DEF(and_i32, 1, 2, 0, 0),
    DEF(or_i32, 1, 2, 0, 0),
    DEF(xor_i32, 1, 2, 0, 0),
    DEF(shl_i32, 1, 2, 0, 0),
    DEF(shr_i32, 1, 2, 0, 0),
    DEF(sar_i32, 1, 2, 0, 0),
    DEF(rotl_i32, 1, 2, 0, 0),
    DEF(rotr_i32, 1, 2, 0, 0),
    DEF(brcond_i32, 0, 2, 2, IR_OPF_BB_END | IR_OPF_SIDE_EFFECTS),
    DEF(add2_i32, 2, 4, 0, 0),
    DEF(sub2_i32, 2, 4, 0, 0),
    DEF(brcond2_i32, 0, 4, 2, IR_OPF_BB_END | IR_OPF_SIDE_EFFECTS),
    DEF(mulu2_i32, 2, 2, 0, 0),
    DEF(ext8s_i32, 1, 1, 0, 0),
    DEF(ext16s_i32, 1, 1, 0, 0),
    DEF(bswap16_i32, 1, 1, 0, 0),
    DEF(bswap32_i32, 1, 1, 0, 0),
    DEF(not_i32, 1, 1, 0, 0),
    DEF(neg_i32, 1, 1, 0, 0),
    DEF(setcond_i32, 1, 2, 1, 0),
    DEF(movcond_i32, 1, 4, 1, 0),
    DEF(debug_insn_start, 0, 0, 2, 0),
    DEF(exit_tb, 0, 0, 1, IR_OPF_BB_END | IR_OPF_SIDE_EFFECTS),
    DEF(goto_tb, 0, 0, 1, IR_OPF_BB_END | IR_OPF_SIDE_EFFECTS),
    // inputs: the EIP just stored, one word (ir_init_context sets the count)
    DEF(lookup_tb, 0, 1, 2, IR_OPF_BB_END | IR_OPF_SIDE_EFFECTS),
    DEF(vexa_ld8u, 1, 2, 1, IR_OPF_CALL_CLOBBER | IR_OPF_SIDE_EFFECTS),
    DEF(vexa_ld8s, 1, 2, 1, IR_OPF_CALL_CLOBBER | IR_OPF_SIDE_EFFECTS),
    DEF(vexa_ld16u, 1, 2, 1, IR_OPF_CALL_CLOBBER | IR_OPF_SIDE_EFFECTS),
    DEF(vexa_ld16s, 1, 2, 1, IR_OPF_CALL_CLOBBER | IR_OPF_SIDE_EFFECTS),
    DEF(vexa_ld32u, 1, 2, 1, IR_OPF_CALL_CLOBBER | IR_OPF_SIDE_EFFECTS),
    DEF(vexa_ld32s, 1, 2, 1, IR_OPF_CALL_CLOBBER | IR_OPF_SIDE_EFFECTS),
    DEF(vexa_ld64, 2, 2, 1, IR_OPF_CALL_CLOBBER | IR_OPF_SIDE_EFFECTS),
    DEF(vexa_st8, 0, 3, 1, IR_OPF_CALL_CLOBBER | IR_OPF_SIDE_EFFECTS),
    DEF(vexa_st16, 0, 3, 1, IR_OPF_CALL_CLOBBER | IR_OPF_SIDE_EFFECTS),
    DEF(vexa_st32, 0, 3, 1, IR_OPF_CALL_CLOBBER | IR_OPF_SIDE_EFFECTS),
    DEF(vexa_st64, 0, 4, 1, IR_OPF_CALL_CLOBBER | IR_OPF_SIDE_EFFECTS),
    // input counts below are for one address word; ir_init_context sets them.
    // A keep's constants: mode, the group's lowest byte relative to its own
    // address and the group's bytes (| IR_KEEP_CHECK_WRITE)
    DEF(vexa_ld8u_keep, 2, 1, 3, IR_OPF_CALL_CLOBBER | IR_OPF_SIDE_EFFECTS),
    DEF(vexa_ld8s_keep, 2, 1, 3, IR_OPF_CALL_CLOBBER | IR_OPF_SIDE_EFFECTS),
    DEF(vexa_ld16u_keep, 2, 1, 3, IR_OPF_CALL_CLOBBER | IR_OPF_SIDE_EFFECTS),
    DEF(vexa_ld16s_keep, 2, 1, 3, IR_OPF_CALL_CLOBBER | IR_OPF_SIDE_EFFECTS),
    DEF(vexa_ld32u_keep, 2, 1, 3, IR_OPF_CALL_CLOBBER | IR_OPF_SIDE_EFFECTS),
    DEF(vexa_ld64_keep, 3, 1, 3, IR_OPF_CALL_CLOBBER | IR_OPF_SIDE_EFFECTS),
    DEF(vexa_st8_keep, 1, 2, 3, IR_OPF_CALL_CLOBBER | IR_OPF_SIDE_EFFECTS),
    DEF(vexa_st16_keep, 1, 2, 3, IR_OPF_CALL_CLOBBER | IR_OPF_SIDE_EFFECTS),
    DEF(vexa_st32_keep, 1, 2, 3, IR_OPF_CALL_CLOBBER | IR_OPF_SIDE_EFFECTS),
    DEF(vexa_st64_keep, 1, 3, 3, IR_OPF_CALL_CLOBBER | IR_OPF_SIDE_EFFECTS),
    DEF(vexa_ld8u_via, 1, 2, 2, IR_OPF_CALL_CLOBBER | IR_OPF_SIDE_EFFECTS),
    DEF(vexa_ld8s_via, 1, 2, 2, IR_OPF_CALL_CLOBBER | IR_OPF_SIDE_EFFECTS),
    DEF(vexa_ld16u_via, 1, 2, 2, IR_OPF_CALL_CLOBBER | IR_OPF_SIDE_EFFECTS),
    DEF(vexa_ld16s_via, 1, 2, 2, IR_OPF_CALL_CLOBBER | IR_OPF_SIDE_EFFECTS),
    DEF(vexa_ld32u_via, 1, 2, 2, IR_OPF_CALL_CLOBBER | IR_OPF_SIDE_EFFECTS),
    DEF(vexa_ld64_via, 2, 2, 2, IR_OPF_CALL_CLOBBER | IR_OPF_SIDE_EFFECTS),
    DEF(vexa_st8_via, 0, 3, 2, IR_OPF_CALL_CLOBBER | IR_OPF_SIDE_EFFECTS),
    DEF(vexa_st16_via, 0, 3, 2, IR_OPF_CALL_CLOBBER | IR_OPF_SIDE_EFFECTS),
    DEF(vexa_st32_via, 0, 3, 2, IR_OPF_CALL_CLOBBER | IR_OPF_SIDE_EFFECTS),
    DEF(vexa_st64_via, 0, 4, 2, IR_OPF_CALL_CLOBBER | IR_OPF_SIDE_EFFECTS),
    DEF(mov2_i32, 2, 2, 0, 0),
    DEF(add2lo_i32, 1, 2, 3, 0),
    DEF(sub2lo_i32, 1, 2, 3, 0),
    DEF(mul2lo_i32, 1, 2, 1, 0),
    DEF(vexa_ld128, 0, 2, 2, IR_OPF_CALL_CLOBBER | IR_OPF_SIDE_EFFECTS),
    DEF(vexa_st128, 0, 2, 2, IR_OPF_CALL_CLOBBER | IR_OPF_SIDE_EFFECTS),
    DEF(vexa_ld128_keep, 1, 1, 4, IR_OPF_CALL_CLOBBER | IR_OPF_SIDE_EFFECTS),
    DEF(vexa_st128_keep, 1, 1, 4, IR_OPF_CALL_CLOBBER | IR_OPF_SIDE_EFFECTS),
    DEF(vexa_ld128_via, 0, 2, 3, IR_OPF_CALL_CLOBBER | IR_OPF_SIDE_EFFECTS),
    DEF(vexa_st128_via, 0, 2, 3, IR_OPF_CALL_CLOBBER | IR_OPF_SIDE_EFFECTS),
    DEF(vec_op, 0, 1, 3, IR_OPF_SIDE_EFFECTS),
    DEF(vec_movmsk, 1, 1, 1, 0),
    DEF(vec_movd, 0, 3, 1, IR_OPF_SIDE_EFFECTS),
    DEF(bsf_i32, 1, 1, 0, 0),
    DEF(bsr_i32, 1, 1, 0, 0),
    DEF(vec_ucomis, 1, 1, 3, 0),
};
#undef DEF

static const char *const cond_names[] = {
    "eq", "ne", "lt", "ge", "le", "gt", "ltu", "geu", "leu", "gtu", "tsteq", "tstne",
};

void ir_fatal_at(const char *path, int line)
{
    fprintf(stderr, "%s:%d: tcg fatal error\n", path, line);
    abort();
}

void ir_buffers_full()
{
    IR_FATAL();
}

// ---- context

void ir_init_context(IrContext *s, const IrTargetConfig *config)
{
    memset(s, 0, sizeof(*s));
    s->temps = s->temps_buf;
    s->nb_globals = 0;
    s->target = *config;
    assert(config->guest_addr_words == 1 || config->guest_addr_words == 2);
    int aw = config->guest_addr_words;

    memcpy(s->op_defs, op_def_template, sizeof(s->op_defs));
    for (int op = IR_OP_vexa_ld8u; op <= IR_OP_vexa_ld64; op++)
        s->op_defs[op].nb_iargs = aw;
    for (int op = IR_OP_vexa_st8; op <= IR_OP_vexa_st32; op++)
        s->op_defs[op].nb_iargs = 1 + aw;
    s->op_defs[IR_OP_vexa_st64].nb_iargs = 2 + aw;
    s->op_defs[IR_OP_vexa_ld128].nb_iargs = s->op_defs[IR_OP_vexa_st128].nb_iargs = uint8_t(aw);
    s->op_defs[IR_OP_vexa_ld128_keep].nb_iargs = s->op_defs[IR_OP_vexa_st128_keep].nb_iargs = uint8_t(aw);
    s->op_defs[IR_OP_vexa_ld128_via].nb_iargs = s->op_defs[IR_OP_vexa_st128_via].nb_iargs = uint8_t(1 + aw);
    // paired forms: the same plus the host address on the _via side
    for (int op = IR_OP_vexa_ld8u_keep; op <= IR_OP_vexa_st64_via; op++)
        s->op_defs[op].nb_iargs = uint8_t(s->op_defs[op].nb_iargs - 1 + aw);
    s->op_defs[IR_OP_debug_insn_start].nb_cargs = aw;
    s->op_defs[IR_OP_lookup_tb].nb_iargs = aw;
    int used = 0;
    for (int op = 0; op < IR_OP_COUNT; op++) {
        IrOpDef *def = &s->op_defs[op];
        def->nb_args = def->nb_oargs + def->nb_iargs + def->nb_cargs;
        def->args_ct = &s->ct_buf[used];
        def->sorted_args = &s->sorted_buf[used];
        used += def->nb_oargs + def->nb_iargs;
    }
    for (int r = 0; r < IR_NB_REGS; r++)
        s->reg_to_temp[r] = -1;

    ir_target_init(s);
    ir_target_prologue(s);
}

void ir_set_frame(IrContext *s, int reg, int start, int size)
{
    s->frame_reg = reg;
    s->frame_start = start;
    s->frame_end = start + size;
    s->frame_offset = start;
}

void ir_start_function(IrContext *s)
{
    s->pool_cur = s->pool_end = nullptr;
    s->pool_current = nullptr;
    s->nb_temps = s->nb_globals;
    for (int k = 0; k < 4; k++)
        s->first_free_temp[k] = -1;
    s->labels = static_cast<IrLabel *>(ir_pool_alloc(sizeof(IrLabel) * IR_MAX_LABELS));
    s->nb_labels = 0;
    s->nb_addend_temps = 0;
    s->side_exit = nullptr;
    ir_nb_test_forms = 0;
    s->frame_offset = s->frame_start;
    ir_op_ptr = ir_op_buffer;
    ir_param_ptr = ir_param_buffer;
}

// ---- pool

void *ir_pool_alloc(size_t size)
{
    IrContext *s = &ir_ctx;
    size = (size + 3) & ~size_t(3);
    if (s->pool_cur && size <= size_t(s->pool_end - s->pool_cur)) {
        uint8_t *p = s->pool_cur;
        s->pool_cur += size;
        return p;
    }
    IrPoolChunk *p;
    if (size > IR_POOL_CHUNK) {
        p = static_cast<IrPoolChunk *>(mem_alloc(sizeof(IrPoolChunk) + size));
        p->size = int(size);
        if (s->pool_current) {
            p->next = s->pool_current->next;
            s->pool_current->next = p;
        } else {
            p->next = s->pool_first;
            s->pool_first = p;
        }
    } else {
        p = s->pool_current ? s->pool_current->next : s->pool_first;
        if (!p) {
            p = static_cast<IrPoolChunk *>(mem_alloc(sizeof(IrPoolChunk) + IR_POOL_CHUNK));
            p->size = IR_POOL_CHUNK;
            p->next = nullptr;
            IrPoolChunk **tail = &s->pool_first;
            while (*tail)
                tail = &(*tail)->next;
            *tail = p;
        }
    }
    s->pool_current = p;
    s->pool_cur = p->data + size;
    s->pool_end = p->data + p->size;
    return p->data;
}

// ---- globals and temporaries

static IrTemp *new_global_slot(IrContext *s, int n)
{
    if (s->nb_globals > IR_MAX_TEMPS - n)
        IR_FATAL();
    assert(s->nb_temps == s->nb_globals);   // globals come before any block
    IrTemp *ts = &s->temps[s->nb_globals];
    memset(ts, 0, sizeof(*ts) * n);
    s->nb_globals += n;
    s->nb_temps = s->nb_globals;
    return ts;
}

int ir_new_global_reg(int reg, const char *name)
{
    IrContext *s = &ir_ctx;
    if (s->reserved_regs & (1u << reg))
        IR_FATAL();
    int idx = s->nb_globals;
    IrTemp *ts = new_global_slot(s, 1);
    ts->base_type = IR_TYPE_I32;
    ts->type = IR_TYPE_I32;
    ts->flags = IR_TEMPF_FIXED | IR_TEMPF_ALLOCATED;
    ts->reg = int8_t(reg);
    ts->val_type = IR_VAL_REG;
    ts->next_free = -1;
    ts->name = name;
    s->reserved_regs |= 1u << reg;
    return idx;
}

int ir_new_global_mem_i32(int reg, int offset, const char *name)
{
    IrContext *s = &ir_ctx;
    int idx = s->nb_globals;
    IrTemp *ts = new_global_slot(s, 1);
    ts->base_type = IR_TYPE_I32;
    ts->flags = IR_TEMPF_MEM_ALLOC | IR_TEMPF_ALLOCATED;
    ts->mem_reg = int8_t(reg);
    ts->mem_offset = offset;
    ts->val_type = IR_VAL_MEM;
    ts->next_free = -1;
    ts->name = name;
    return idx;
}

int ir_new_global_mem_i64(int reg, int offset, const char *name)
{
    IrContext *s = &ir_ctx;
    int idx = s->nb_globals;
    IrTemp *ts = new_global_slot(s, 2);
    for (int half = 0; half < 2; half++) {
        char buf[64];
        snprintf(buf, sizeof(buf), "%s_%d", name, half);
        ts[half].base_type = IR_TYPE_I64;
        ts[half].flags = IR_TEMPF_MEM_ALLOC | IR_TEMPF_ALLOCATED;
        ts[half].mem_reg = int8_t(reg);
        ts[half].mem_offset = offset + 4 * half;
        ts[half].val_type = IR_VAL_MEM;
        ts[half].next_free = -1;
        ts[half].name = text_dup(buf);
    }
    return idx;
}

static int new_temp(int base_type, bool local)
{
    IrContext *s = &ir_ctx;
    int k = base_type + (local ? 2 : 0);
    int idx = s->first_free_temp[k];
    if (idx != -1) {
        IrTemp *ts = &s->temps[idx];
        s->first_free_temp[k] = ts->next_free;
        ts->flags |= IR_TEMPF_ALLOCATED;
        return idx;
    }
    int n = base_type == IR_TYPE_I64 ? 2 : 1;
    if (s->nb_temps > IR_MAX_TEMPS - n)
        IR_FATAL();
    idx = s->nb_temps;
    for (int half = 0; half < n; half++) {
        IrTemp *ts = &s->temps[idx + half];
        memset(ts, 0, sizeof(*ts));
        ts->base_type = half == 0 ? uint8_t(base_type) : uint8_t(IR_TYPE_I32);
        ts->flags = IR_TEMPF_ALLOCATED | (local ? IR_TEMPF_LOCAL : 0);
        ts->next_free = -1;
    }
    s->nb_temps += n;
    return idx;
}

int ir_new_temp_i32(bool local) { return new_temp(IR_TYPE_I32, local); }
int ir_new_temp_i64(bool local) { return new_temp(IR_TYPE_I64, local); }

static void free_temp(int idx)
{
    IrContext *s = &ir_ctx;
    assert(idx >= s->nb_globals && idx < s->nb_temps);
    IrTemp *ts = &s->temps[idx];
    assert(ts->flags & IR_TEMPF_ALLOCATED);
    ts->flags &= ~IR_TEMPF_ALLOCATED;
    int k = ts->base_type + ((ts->flags & IR_TEMPF_LOCAL) ? 2 : 0);
    ts->next_free = int16_t(s->first_free_temp[k]);
    s->first_free_temp[k] = idx;
}

void ir_free_temp_i32(int idx) { free_temp(idx); }
void ir_free_temp_i64(int idx) { free_temp(idx); }

static int const_i32(uint32_t value, bool local)
{
    int t = ir_new_temp_i32(local);
    ir_gen_op2(IR_OP_movi_i32, t, value);
    return t;
}

static int const_i64(uint64_t value, bool local)
{
    int t = ir_new_temp_i64(local);
    ir_gen_op2(IR_OP_movi_i32, t, uint32_t(value));
    ir_gen_op2(IR_OP_movi_i32, t + 1, uint32_t(value >> 32));
    return t;
}

int ir_const_i32(uint32_t value) { return const_i32(value, false); }
int ir_const_i64(uint64_t value) { return const_i64(value, false); }
int ir_const_local_i32(uint32_t value) { return const_i32(value, true); }
int ir_const_local_i64(uint64_t value) { return const_i64(value, true); }

char *ir_temp_name(IrContext *s, char *buf, int size, int idx)
{
    if (idx < s->nb_globals)
        text_copy_bounded(buf, size, s->temps[idx].name);
    else if (s->temps[idx].flags & IR_TEMPF_LOCAL)
        snprintf(buf, size, "loc%d", idx - s->nb_globals);
    else
        snprintf(buf, size, "tmp%d", idx - s->nb_globals);
    return buf;
}

int ir_new_label()
{
    IrContext *s = &ir_ctx;
    if (s->nb_labels >= IR_MAX_LABELS)
        IR_FATAL();
    int idx = s->nb_labels++;
    s->labels[idx].has_value = 0;
    s->labels[idx].taken_mostly = false;
    s->labels[idx].first_reloc = nullptr;
    return idx;
}

void ir_label_taken_mostly(int label)
{
    ir_ctx.labels[label].taken_mostly = true;
}

// A label whose one entry is a forward brcond, right after an op that never
// falls through, with only such labels of brconds after that one between:
// the code at the label runs only after that brcond, in the state it left.
// These regions nest at most IR_MAX_SIDE_DEPTH deep.
void ir_find_side_exits(IrContext *s)
{
    int n = s->nb_labels;
    int m = n ? n : 1;
    s->side_exit = static_cast<uint8_t *>(ir_pool_alloc(m));
    s->label_dead = static_cast<uint8_t **>(ir_pool_alloc(sizeof(uint8_t *) * m));
    memset(s->side_exit, 0, n);
    memset(s->label_dead, 0, sizeof(uint8_t *) * n);
    // Per label: references before and after its place, the brcond's op
    // index, its own, and how deep the regions inside it nest.
    int *info = static_cast<int *>(ir_pool_alloc(sizeof(int) * m * 6));
    int *before = info, *after = info + m, *brcond_at = info + 2 * m, *placed_at = info + 3 * m;
    int *depth = info + 4 * m, *order = info + 5 * m;
    memset(info, 0, sizeof(int) * m * 5);
    int nb_placed = 0, last = IR_OP_end, index = 0;
    const uint32_t *args = ir_param_buffer;
    for (const uint16_t *op = ir_op_buffer; *op != IR_OP_end; op++, index++) {
        int opc = *op;
        int l = opc == IR_OP_br || opc == IR_OP_set_label ? int(args[0]) : ir_brcond_label(opc, args);
        bool placed = l >= 0 && placed_at[l];
        if (opc == IR_OP_set_label) {
            s->side_exit[l] = last == IR_OP_exit_tb || last == IR_OP_lookup_tb || last == IR_OP_jmp ||
                              last == IR_OP_br;
            placed_at[l] = index + 1;
            order[nb_placed++] = l;
        } else if (l >= 0) {
            (placed ? after : before)[l] += opc == IR_OP_br ? 2 : 1;
            brcond_at[l] = index + 1;
        }
        if (opc != IR_OP_nop && opc != IR_OP_nop1 && opc != IR_OP_nop2 && opc != IR_OP_nop3 &&
            opc != IR_OP_nopn && opc != IR_OP_debug_insn_start)
            last = opc;
        args += ir_op_words(s, opc, args);
    }
    // Inner labels are placed first.
    for (int k = 0; k < nb_placed; k++) {
        int l = order[k];
        bool ok = s->side_exit[l] && before[l] == 1 && after[l] == 0;
        int d = 1;
        for (int j = k - 1; ok && j >= 0 && placed_at[order[j]] > brcond_at[l]; j--) {
            int inner = order[j];
            ok = s->side_exit[inner] && brcond_at[inner] > brcond_at[l];
            d = d > depth[inner] + 1 ? d : depth[inner] + 1;
        }
        s->side_exit[l] = ok && d <= IR_MAX_SIDE_DEPTH;
        depth[l] = d;
    }
}

// ---- calls

// Argument i is 64-bit when bit i + 1 of the size mask is set (only 31 can be).
static bool arg_is_64(unsigned sizemask, int i)
{
    return i < 31 && ((sizemask >> (i + 1)) & 1);
}

void ir_emit_call(IrContext *s, int func, unsigned flags, unsigned sizemask, int ret,
                  int nargs, const int *args)
{
    // A 64-bit argument cannot be split between the last argument register and
    // the stack: the register words then end before it (as regparm does).
    unsigned type = flags & IR_CALL_TYPE_MASK;
    int words = 0;
    for (int i = 0; i < nargs; i++) {
        int w = arg_is_64(sizemask, i) ? 2 : 1;
        if (words < int(type) && words + w > int(type)) {
            type = words;
            break;
        }
        words += w;
    }
    flags = (flags & ~unsigned(IR_CALL_TYPE_MASK)) | type;

    int nb_rets = ret == -1 ? 0 : (sizemask & 1) ? 2 : 1;
    int arg_words = 0;
    for (int i = 0; i < nargs; i++)
        arg_words += arg_is_64(sizemask, i) ? 2 : 1;
    int total = 1 + nb_rets + arg_words + 3;
    uint32_t *p = ir_gen_reserve(IR_OP_call, total);
    *p++ = (uint32_t(nb_rets) << 16) | uint32_t(arg_words + 1);
    for (int i = 0; i < nb_rets; i++)
        *p++ = uint32_t(ret + i);
    for (int i = 0; i < nargs; i++) {
        bool wide = arg_is_64(sizemask, i);
        if (args[i] == IR_CALL_DUMMY_ARG) {
            *p++ = uint32_t(IR_CALL_DUMMY_ARG);
            if (wide)
                *p++ = uint32_t(IR_CALL_DUMMY_ARG);
        } else {
            *p++ = uint32_t(args[i]);
            if (wide)
                *p++ = uint32_t(args[i] + 1);
        }
    }
    *p++ = uint32_t(func);
    *p++ = flags;
    *p++ = uint32_t(total);
}

void ir_register_helper(void *func, const char *name)
{
    IrContext *s = &ir_ctx;
    if (s->nb_helpers >= s->allocated_helpers) {
        int n = s->allocated_helpers ? s->allocated_helpers * 2 : 4;
        s->helpers = static_cast<IrHelperEntry *>(mem_realloc(s->helpers, sizeof(IrHelperEntry) * n));
        s->allocated_helpers = n;
    }
    s->helpers[s->nb_helpers].func = reinterpret_cast<uintptr_t>(func);
    s->helpers[s->nb_helpers].name = name;
    s->nb_helpers++;
    s->helpers_sorted = 0;   // a late registration must not be missed by the search
}

static int helper_cmp(const void *a, const void *b)
{
    uintptr_t x = static_cast<const IrHelperEntry *>(a)->func;
    uintptr_t y = static_cast<const IrHelperEntry *>(b)->func;
    return x < y ? -1 : x > y ? 1 : 0;
}

static const char *helper_name(IrContext *s, uint32_t addr)
{
    if (!s->nb_helpers)
        return nullptr;
    if (!s->helpers_sorted) {
        qsort(s->helpers, s->nb_helpers, sizeof(IrHelperEntry), helper_cmp);
        s->helpers_sorted = 1;
    }
    int lo = 0, hi = s->nb_helpers - 1;
    while (lo <= hi) {
        int mid = (lo + hi) / 2;
        uintptr_t f = s->helpers[mid].func;
        if (f == addr)
            return s->helpers[mid].name;
        if (f < addr)
            lo = mid + 1;
        else
            hi = mid - 1;
    }
    return nullptr;
}

// ---- 64-bit constant shifts

void ir_emit_shift64_const(int ret, int arg, int c, bool right, bool arith)
{
    assert(c >= 0 && c < 64);
    if (c == 0) {
        if (ret != arg) {
            ir_gen_op2(IR_OP_mov_i32, ret, arg);
            ir_gen_op2(IR_OP_mov_i32, ret + 1, arg + 1);
        }
        return;
    }
    if (c >= 32) {
        int d = c - 32;
        if (right) {
            if (d == 0) {
                ir_gen_op2(IR_OP_mov_i32, ret, arg + 1);
            } else {
                int k = ir_const_i32(d);
                ir_gen_op3(arith ? IR_OP_sar_i32 : IR_OP_shr_i32, ret, arg + 1, k);
                ir_free_temp_i32(k);
            }
            if (arith) {
                int k = ir_const_i32(31);
                ir_gen_op3(IR_OP_sar_i32, ret + 1, arg + 1, k);
                ir_free_temp_i32(k);
            } else {
                ir_gen_op2(IR_OP_movi_i32, ret + 1, 0);
            }
        } else {
            if (d == 0) {
                ir_gen_op2(IR_OP_mov_i32, ret + 1, arg);
            } else {
                int k = ir_const_i32(d);
                ir_gen_op3(IR_OP_shl_i32, ret + 1, arg, k);
                ir_free_temp_i32(k);
            }
            ir_gen_op2(IR_OP_movi_i32, ret, 0);
        }
        return;
    }
    int t = ir_new_temp_i32(false);
    int u = ir_new_temp_i32(false);
    int kc = ir_const_i32(c);
    int kr = ir_const_i32(32 - c);
    if (right) {
        ir_gen_op3(IR_OP_shl_i32, t, arg + 1, kr);
        ir_gen_op3(arith ? IR_OP_sar_i32 : IR_OP_shr_i32, u, arg + 1, kc);
        ir_gen_op3(IR_OP_shr_i32, ret, arg, kc);
        ir_gen_op3(IR_OP_or_i32, ret, ret, t);
        ir_gen_op2(IR_OP_mov_i32, ret + 1, u);
    } else {
        ir_gen_op3(IR_OP_shr_i32, t, arg, kr);
        ir_gen_op3(IR_OP_shl_i32, u, arg, kc);
        ir_gen_op3(IR_OP_shl_i32, ret + 1, arg + 1, kc);
        ir_gen_op3(IR_OP_or_i32, ret + 1, ret + 1, t);
        ir_gen_op2(IR_OP_mov_i32, ret, u);
    }
    ir_free_temp_i32(kc);
    ir_free_temp_i32(kr);
    ir_free_temp_i32(t);
    ir_free_temp_i32(u);
}

// ---- dump

void ir_dump_ops(IrContext *s, FILE *out)
{
    char buf[128];
    const uint32_t *args = ir_param_buffer;
    bool first = true;
    for (const uint16_t *op = ir_op_buffer; op < ir_op_ptr; op++) {
        int opc = *op;
        const IrOpDef *def = &s->op_defs[opc];
        if (opc == IR_OP_debug_insn_start) {
            uint64_t pc = args[0];
            if (s->target.guest_addr_words == 2)
                pc |= uint64_t(args[1]) << 32;
            if (!first)
                fputc('\n', out);
            fprintf(out, " ---- 0x%" PRIx64, pc);
            args += def->nb_args;
        } else if (opc == IR_OP_call) {
            uint32_t header = args[0];
            int nb_oargs = header >> 16, nb_iargs = header & 0xffff;
            const uint32_t *outs = args + 1, *ins = args + 1 + nb_oargs;
            fprintf(out, " %s %s", def->name, ir_temp_name(s, buf, sizeof(buf), ins[nb_iargs - 1]));
            fprintf(out, ",$0x%x,$%d", ins[nb_iargs], nb_oargs);
            for (int i = 0; i < nb_oargs; i++)
                fprintf(out, ",%s", ir_temp_name(s, buf, sizeof(buf), outs[i]));
            for (int i = 0; i < nb_iargs - 1; i++) {
                if (ins[i] == uint32_t(IR_CALL_DUMMY_ARG))
                    fprintf(out, ",<dummy>");
                else
                    fprintf(out, ",%s", ir_temp_name(s, buf, sizeof(buf), ins[i]));
            }
            args += ins[nb_iargs + 1];
        } else if (opc == IR_OP_movi_i32) {
            fprintf(out, " %s %s,$", def->name, ir_temp_name(s, buf, sizeof(buf), args[0]));
            const char *name = helper_name(s, args[1]);
            if (name)
                fprintf(out, "%s", name);
            else
                fprintf(out, "0x%x", args[1]);
            args += def->nb_args;
        } else {
            fprintf(out, " %s ", def->name);
            int nb_oargs = def->nb_oargs, nb_iargs = def->nb_iargs, nb_cargs = def->nb_cargs;
            if (opc == IR_OP_nopn)
                nb_cargs = int(args[0]);
            int k = 0;
            for (int i = 0; i < nb_oargs + nb_iargs; i++, k++)
                fprintf(out, "%s%s", k ? "," : "", ir_temp_name(s, buf, sizeof(buf), args[k]));
            int i = 0;
            if ((opc == IR_OP_brcond_i32 || opc == IR_OP_brcond2_i32 || opc == IR_OP_setcond_i32 ||
                 opc == IR_OP_movcond_i32) && nb_cargs) {
                uint32_t c = args[k];
                if (c < sizeof(cond_names) / sizeof(cond_names[0]))
                    fprintf(out, ",%s", cond_names[c]);
                else
                    fprintf(out, ",$0x%x", c);
                i = 1;
                k++;
            }
            for (; i < nb_cargs; i++, k++)
                fprintf(out, "%s$0x%x", k ? "," : "", args[k]);
            args += nb_oargs + nb_iargs + nb_cargs;
        }
        fputc('\n', out);
        first = false;
    }
}

void ir_dump_profile(FILE *out, int (*print)(FILE *, const char *, ...))
{
    print(out, "[TCG profiler not compiled]\n");
}
