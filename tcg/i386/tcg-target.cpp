// i386 back-end: register facts, constraint table, op lowering, label jumps
// and compare-and-branch.
#include "tcg/i386/tcg-target.h"
#include "tcg/i386/tcg-emit.h"
#include "tcg/tcg-internal.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

const int ir_target_reg_alloc_order[7] = {
    IR_REG_EBX, IR_REG_ESI, IR_REG_EDI, IR_REG_ECX, IR_REG_EAX, IR_REG_EDX, IR_REG_EBP,
};
const int ir_target_call_iarg_regs[3] = { IR_REG_EAX, IR_REG_EDX, IR_REG_ECX };
const int ir_target_call_oarg_regs[2] = { IR_REG_EAX, IR_REG_EDX };

static const uint8_t cond_to_jcc[] = {
    JCC_JE, JCC_JNE, JCC_JL, JCC_JGE, JCC_JLE, JCC_JG, JCC_JB, JCC_JAE, JCC_JBE, JCC_JA,
    JCC_JE, JCC_JNE,
};

// ---- constraints

struct ConstraintRow {
    IrOpc opc;
    const char *args[6];
};

static const ConstraintRow constraint_rows[] = {
    { IR_OP_call, { "ri" } },
    { IR_OP_jmp, { "ri" } },
    { IR_OP_mov_i32, { "r", "r" } },
    { IR_OP_mov2_i32, { "r", "r", "r", "r" } },
    { IR_OP_movi_i32, { "r" } },
    { IR_OP_ld8u_i32, { "r", "r" } },
    { IR_OP_ld8s_i32, { "r", "r" } },
    { IR_OP_ld16u_i32, { "r", "r" } },
    { IR_OP_ld16s_i32, { "r", "r" } },
    { IR_OP_ld_i32, { "r", "r" } },
    { IR_OP_st8_i32, { "q", "r" } },
    { IR_OP_st16_i32, { "r", "r" } },
    { IR_OP_st_i32, { "ri", "r" } },
    { IR_OP_add_i32, { "r", "0", "ri" } },
    { IR_OP_sub_i32, { "r", "0", "ri" } },
    { IR_OP_mul_i32, { "r", "0", "ri" } },
    { IR_OP_div2_i32, { "a", "d", "0", "1", "r" } },
    { IR_OP_divu2_i32, { "a", "d", "0", "1", "r" } },
    { IR_OP_and_i32, { "r", "0", "ri" } },
    { IR_OP_or_i32, { "r", "0", "ri" } },
    { IR_OP_xor_i32, { "r", "0", "ri" } },
    { IR_OP_shl_i32, { "r", "0", "ci" } },
    { IR_OP_shr_i32, { "r", "0", "ci" } },
    { IR_OP_sar_i32, { "r", "0", "ci" } },
    { IR_OP_rotl_i32, { "r", "0", "ci" } },
    { IR_OP_rotr_i32, { "r", "0", "ci" } },
    { IR_OP_brcond_i32, { "r", "ri" } },
    { IR_OP_add2_i32, { "r", "r", "0", "1", "ri", "ri" } },
    { IR_OP_sub2_i32, { "r", "r", "0", "1", "ri", "ri" } },
    { IR_OP_add2lo_i32, { "r", "0", "ri" } },
    { IR_OP_vec_op, { "r" } },
    { IR_OP_vec_movmsk, { "r", "r" } },
    { IR_OP_vec_ucomis, { "a", "r" } },
    { IR_OP_vec_movd, { "r", "r", "ri" } },
    { IR_OP_sub2lo_i32, { "r", "0", "ri" } },
    { IR_OP_mul2lo_i32, { "r", "0", "r" } },
    { IR_OP_brcond2_i32, { "r", "r", "ri", "ri" } },
    { IR_OP_mulu2_i32, { "a", "d", "a", "r" } },
    { IR_OP_ext8s_i32, { "r", "q" } },
    { IR_OP_ext16s_i32, { "r", "r" } },
    { IR_OP_bswap16_i32, { "r", "0" } },
    { IR_OP_bswap32_i32, { "r", "0" } },
    { IR_OP_neg_i32, { "r", "0" } },
    { IR_OP_not_i32, { "r", "0" } },
    { IR_OP_bsf_i32, { "r", "r" } },
    { IR_OP_bsr_i32, { "r", "r" } },
    { IR_OP_setcond_i32, { "q", "r", "ri" } },
    { IR_OP_movcond_i32, { "r", "r", "ri", "r", "0" } },
    { IR_OP_lookup_tb, { "ri", "ri" } },
};

static int constraint_priority(const IrOpDef *def, int k)
{
    const IrArgConstraint *ct = &def->args_ct[k];
    if (ct->flags & IR_CT_OALIAS)
        return 8;
    if (!(ct->flags & IR_CT_REG))
        return 0;
    return 9 - __builtin_popcount(ct->regs);
}

static void sort_constraints(IrOpDef *def, int start, int n)
{
    for (int i = 0; i < n; i++)
        def->sorted_args[start + i] = start + i;
    for (int i = 0; i < n - 1; i++) {
        for (int j = i + 1; j < n; j++) {
            int a = def->sorted_args[start + i], b = def->sorted_args[start + j];
            if (constraint_priority(def, a) < constraint_priority(def, b)) {
                def->sorted_args[start + i] = b;
                def->sorted_args[start + j] = a;
            }
        }
    }
}

void ir_parse_op_constraints(IrContext *s, int opc, const char *const *strs)
{
    IrOpDef *def = &s->op_defs[opc];
    int nargs = def->nb_oargs + def->nb_iargs;
    for (int i = 0; i < nargs; i++) {
        const char *p = strs[i];
        assert(p);
        IrArgConstraint *ct = &def->args_ct[i];
        ct->flags = 0;
        ct->regs = 0;
        if (isdigit((unsigned char)p[0])) {
            int oarg = p[0] - '0';
            assert(oarg < def->nb_oargs && i >= def->nb_oargs);
            *ct = def->args_ct[oarg];
            ct->flags |= IR_CT_IALIAS;
            ct->alias_index = uint8_t(oarg);
            def->args_ct[oarg].flags = IR_CT_OALIAS;
            def->args_ct[oarg].alias_index = uint8_t(i);
            continue;
        }
        for (; *p; p++) {
            switch (*p) {
            case 'i': ct->flags |= IR_CT_CONST; break;
            case 'r': ct->flags |= IR_CT_REG; ct->regs |= 0xff; break;
            case 'q': ct->flags |= IR_CT_REG; ct->regs |= 0x0f; break;
            case 'a': ct->flags |= IR_CT_REG; ct->regs |= 1u << IR_REG_EAX; break;
            case 'b': ct->flags |= IR_CT_REG; ct->regs |= 1u << IR_REG_EBX; break;
            case 'c': ct->flags |= IR_CT_REG; ct->regs |= 1u << IR_REG_ECX; break;
            case 'd': ct->flags |= IR_CT_REG; ct->regs |= 1u << IR_REG_EDX; break;
            case 'S': ct->flags |= IR_CT_REG; ct->regs |= 1u << IR_REG_ESI; break;
            case 'D': ct->flags |= IR_CT_REG; ct->regs |= 1u << IR_REG_EDI; break;
            case 'L': ct->flags |= IR_CT_REG; ct->regs = 0xfa; break;
            default:
                fprintf(stderr, "Invalid constraint '%s' for arg %d of operation '%s'\n",
                        p, i, def->name);
                exit(1);
            }
        }
    }
    sort_constraints(def, 0, def->nb_oargs);
    sort_constraints(def, def->nb_oargs, def->nb_iargs);
}

void ir_parse_constraints(IrContext *s)
{
    for (const ConstraintRow &row : constraint_rows)
        ir_parse_op_constraints(s, row.opc, row.args);

    // Guest memory ops: one "L" per guest address word.
    int aw = s->target.guest_addr_words;
    const char *strs[6];
    for (int op = IR_OP_vexa_ld8u; op <= IR_OP_vexa_st64; op++) {
        if (op == IR_OP_vexa_ld32s)
            continue;
        int n = 0;
        if (op == IR_OP_vexa_ld64) {
            strs[n++] = "r";
            strs[n++] = "r";
        } else if (op < IR_OP_vexa_ld64) {
            strs[n++] = "r";
        } else if (op == IR_OP_vexa_st8) {
            strs[n++] = "cbi";
        } else if (op == IR_OP_vexa_st64) {
            strs[n++] = "Li";
            strs[n++] = "Li";
        } else {
            // a constant is stored as an immediate, keeping a register free
            strs[n++] = "Li";
        }
        // the high half may be an immediate: it is only compared and passed on
        for (int k = 0; k < aw; k++)
            strs[n++] = k ? "Li" : "L";
        ir_parse_op_constraints(s, op, strs);
    }

    for (int op = IR_OP_vexa_ld128; op <= IR_OP_vexa_st128_via; op++) {
        bool keep = op == IR_OP_vexa_ld128_keep || op == IR_OP_vexa_st128_keep;
        bool via = op == IR_OP_vexa_ld128_via || op == IR_OP_vexa_st128_via;
        int n = 0;
        if (keep || via)
            strs[n++] = keep ? "a" : "r";
        for (int k = 0; k < aw; k++)
            strs[n++] = k || via ? "Li" : "L";
        ir_parse_op_constraints(s, op, strs);
    }

    // Paired forms: as the plain op, with the addend an output of the first
    // access and an input of the second. In EAX, where the lookup leaves it,
    // the first access is the plain one.
    for (int op = IR_OP_vexa_ld8u_keep; op <= IR_OP_vexa_st64_via; op++) {
        bool via = op >= IR_OP_vexa_ld8u_via;
        int k = op - (via ? IR_OP_vexa_ld8u_via : IR_OP_vexa_ld8u_keep);
        bool load = k <= 5;
        int n = 0;
        if (load) {
            strs[n++] = "r";
            if (k == 5)
                strs[n++] = "r";
            if (!via)
                strs[n++] = "a";
        } else {
            if (!via)
                strs[n++] = "a";
            strs[n++] = k == 6 ? "cbi" : "Li";
            if (k == 9)
                strs[n++] = "Li";
        }
        if (via)
            strs[n++] = "r";
        // a later member's constant address is a displacement
        for (int w = 0; w < aw; w++)
            strs[n++] = w || via ? "Li" : "L";
        ir_parse_op_constraints(s, op, strs);
    }
}

void ir_target_init(IrContext *s)
{
    s->reserved_regs = 1u << IR_REG_ESP;
    ir_parse_constraints(s);
}

// ---- forms the allocator uses

void ir_out_mov(IrContext *s, int r, int src)
{
    emit_mov(s, W32, op_reg(r), op_reg(src));
}

void ir_out_movi(IrContext *s, int r, uint32_t value)
{
    emit_mov(s, W32, op_reg(r), op_imm(value));
}

void ir_out_ld(IrContext *s, int r, int base, int32_t offset)
{
    emit_mov(s, W32, op_reg(r), op_mem(base, offset));
}

void ir_out_st(IrContext *s, int r, int base, int32_t offset)
{
    emit_mov(s, W32, op_mem(base, offset), op_reg(r));
}

void ir_out_sti(IrContext *s, uint32_t value, int base, int32_t offset)
{
    emit_mov(s, W32, op_mem(base, offset), op_imm(value));
}

void ir_out_addi(IrContext *s, int r, int32_t value)
{
    emit_alu(s, ALU_ADD, op_reg(r), op_imm(uint32_t(value)));
}

void ir_out_lea(IrContext *s, int r, int base, int index, int32_t disp, int shift)
{
    emit8(s, 0x8d);
    if (shift == 0 || index < 0) {
        emit_modrm_mem(s, r, base, disp, index);
        return;
    }
    // A scaled index: the same SIB form with the scale bits set.
    assert(base >= 0 && index != IR_REG_ESP && shift <= 3);
    int mod = disp == 0 && base != IR_REG_EBP ? 0 : disp == int8_t(disp) ? 1 : 2;
    emit8(s, uint8_t((mod << 6) | (r << 3) | 4));
    emit8(s, uint8_t((shift << 6) | (index << 3) | base));
    if (mod == 1)
        emit8(s, uint8_t(disp));
    else if (mod == 2)
        emit32(s, uint32_t(disp));
}

// ---- labels

void ir_patch_relocation(IrLabel *l, uint8_t *place, int kind, intptr_t addend)
{
    IrContext *s = &ir_ctx;
    if (l->has_value) {
        uintptr_t value = uintptr_t(l->addr) + addend;
        if (kind == 1)
            patch32(s, place, uint32_t(value));
        else if (kind == 2)
            patch32(s, place, uint32_t(value - uintptr_t(place)));
        else
            IR_TARGET_FATAL();
        return;
    }
    if (kind != 1 && kind != 2)
        IR_TARGET_FATAL();
    IrRelocation *r = static_cast<IrRelocation *>(ir_pool_alloc(sizeof(IrRelocation)));
    r->kind = kind;
    r->place = place;
    r->addend = addend;
    r->next = l->first_reloc;
    l->first_reloc = r;
}

void ir_place_label(IrContext *s, int label, uint8_t *addr)
{
    IrLabel *l = &s->labels[label];
    if (l->has_value)
        IR_TARGET_FATAL();
    s->zf_end = nullptr;    // a jump here brings flags of its own
    s->xmm0_slot = -1;      // and XMM0 of its own
    IrRelocation *r = l->first_reloc;
    l->has_value = 1;
    l->addr = addr;
    for (; r; r = r->next)
        ir_patch_relocation(l, r->place, r->kind, r->addend);
}

void ir_emit_jump_to_label(IrContext *s, int cc, int label)
{
    IrLabel *l = &s->labels[label];
    if (l->has_value) {
        intptr_t d = l->addr - s->code_ptr;
        if (ir_fits_i8(d - 2)) {
            emit8(s, uint8_t(cc < 0 ? 0xeb : 0x70 + cc));
            emit8(s, uint8_t(d - 2));
        } else if (cc < 0) {
            emit8(s, 0xe9);
            emit32(s, uint32_t(d - 5));
        } else {
            emit8(s, 0x0f);
            emit8(s, uint8_t(0x80 + cc));
            emit32(s, uint32_t(d - 6));
        }
        return;
    }
    if (cc < 0) {
        emit8(s, 0xe9);
    } else {
        emit8(s, 0x0f);
        emit8(s, uint8_t(0x80 + cc));
    }
    uint8_t *place = s->code_ptr;
    emit32(s, 0);
    if (!s->code_overflow)
        ir_patch_relocation(l, place, 2, -4);
}

// Sets the host flags for cond on a and b.
static void emit_compare(IrContext *s, int cond, int a, uint32_t b, bool b_const)
{
    if (cond == IR_COND_TSTEQ || cond == IR_COND_TSTNE) {
        if (!b_const) {
            emit_test(s, a, int(b));
        } else if (b < 0x100 && byte_reg(a)) {
            emit8(s, 0xf6);     // test r8, imm8
            emit_modrm_rr(s, 0, a);
            emit8(s, uint8_t(b));
        } else {
            emit8(s, 0xf7);     // test r32, imm32
            emit_modrm_rr(s, 0, a);
            emit32(s, b);
        }
    } else if (b_const && b == 0) {
        // Right after an ALU op on a, ZF already tells whether a is zero.
        bool zf = (cond == IR_COND_EQ || cond == IR_COND_NE) && s->zf_end == s->code_ptr && s->zf_reg == a;
        if (!zf)
            emit_test(s, a, a);
    } else if (b_const) {
        emit_alu(s, ALU_CMP, op_reg(a), op_imm(b));
    } else {
        emit_alu(s, ALU_CMP, op_reg(a), op_reg(int(b)));
    }
}

void ir_emit_compare_branch(IrContext *s, int cond, int a, uint32_t b, bool b_const, int label)
{
    emit_compare(s, cond, a, b, b_const);
    ir_emit_jump_to_label(s, cond_to_jcc[cond], label);
}

// args: a low, a high, b low, b high, condition, label.
void ir_emit_branch_double(IrContext *s, const uint32_t *args, const int *const_args)
{
    int al = int(args[0]), ah = int(args[1]);
    uint32_t bl = args[2], bh = args[3];
    bool cl = const_args[2], ch = const_args[3];
    int cond = int(args[4]), label = int(args[5]);
    // The borrow of a - b when the high half of a dies here: its register
    // takes the high difference, the flags say LT, GE, LTU or GEU in one jump.
    if ((cond == IR_COND_LT || cond == IR_COND_GE || cond == IR_COND_LTU || cond == IR_COND_GEU) &&
        (s->op_dead_iargs[s->current_op] >> 1 & 1)) {
        emit_alu(s, ALU_CMP, op_reg(al), cl ? op_imm(bl) : op_reg(int(bl)));
        emit_alu(s, ALU_SBB, op_reg(ah), ch ? op_imm(bh) : op_reg(int(bh)));
        ir_emit_jump_to_label(s, cond_to_jcc[cond], label);
        return;
    }
    int next = ir_new_label();
    int high_cond, low_cond;
    switch (cond) {
    case IR_COND_EQ:
        ir_emit_compare_branch(s, IR_COND_NE, al, bl, cl, next);
        ir_emit_compare_branch(s, IR_COND_EQ, ah, bh, ch, label);
        ir_place_label(s, next, s->code_ptr);
        return;
    case IR_COND_NE:
        ir_emit_compare_branch(s, IR_COND_NE, al, bl, cl, label);
        ir_emit_compare_branch(s, IR_COND_NE, ah, bh, ch, label);
        ir_place_label(s, next, s->code_ptr);
        return;
    case IR_COND_LT: high_cond = IR_COND_LT, low_cond = IR_COND_LTU; break;
    case IR_COND_LE: high_cond = IR_COND_LT, low_cond = IR_COND_LEU; break;
    case IR_COND_GT: high_cond = IR_COND_GT, low_cond = IR_COND_GTU; break;
    case IR_COND_GE: high_cond = IR_COND_GT, low_cond = IR_COND_GEU; break;
    case IR_COND_LTU: high_cond = IR_COND_LTU, low_cond = IR_COND_LTU; break;
    case IR_COND_LEU: high_cond = IR_COND_LTU, low_cond = IR_COND_LEU; break;
    case IR_COND_GTU: high_cond = IR_COND_GTU, low_cond = IR_COND_GTU; break;
    case IR_COND_GEU: high_cond = IR_COND_GTU, low_cond = IR_COND_GEU; break;
    default:
        IR_TARGET_FATAL();
    }
    ir_emit_compare_branch(s, high_cond, ah, bh, ch, label);
    ir_emit_jump_to_label(s, JCC_JNE, next);
    ir_emit_compare_branch(s, low_cond, al, bl, cl, label);
    ir_place_label(s, next, s->code_ptr);
}

// ---- lookup_tb

namespace {
// Forward jumps of the inline probe to its two out-of-line paths; short
// where the first emission found the target in reach.
enum { PROBE_SLOW, PROBE_CANCEL, PROBE_MAX_JUMPS = 16 };
struct ProbeJumps {
    uint32_t short_mask;
    int n;
    uint8_t *field[PROBE_MAX_JUMPS];
    int target[PROBE_MAX_JUMPS];
};
}

static void probe_jcc(IrContext *s, ProbeJumps *j, int cc, int target)
{
    int i = j->n++;
    assert(i < PROBE_MAX_JUMPS);
    j->target[i] = target;
    if ((j->short_mask >> i) & 1) {
        j->field[i] = emit_jcc8_fwd(s, cc);
    } else {
        emit8(s, 0x0f);
        emit8(s, uint8_t(0x80 + cc));
        j->field[i] = s->code_ptr;
        emit32(s, 0);
    }
}

// The hit path of lookup_next_block, in line: every guest register is in env
// here and every host register but EBP and ESP is free. Whatever it does not
// settle (requests, the accelerator, misses) goes to the helper, which keeps
// those rules; an exit request that arrives while the successor is being
// published leaves to the loop as the helper's does. Returns the short jumps
// that would reach their targets.
//
// A block end with a chain value keeps CS and the block flags (the guard
// that chains it relies on that too): the successor's cs_base and flags are
// then the block's own, compared as constants from its record (key).
static uint32_t emit_lookup_probe_pass(IrContext *s, uint32_t short_mask, const uint8_t *key)
{
    const auto &p = s->target.probe;
    const bool wide = s->target.guest_addr_words == 2;
    const int ebp = IR_REG_EBP, tb = IR_REG_EBX;
    ProbeJumps j = {};
    j.short_mask = short_mask;

    emit_mov(s, W32, op_reg(IR_REG_EAX), op_mem(ebp, p.interrupt_request));
    emit_alu(s, ALU_OR, op_reg(IR_REG_EAX), op_mem(ebp, p.exit_request));
    probe_jcc(s, &j, JCC_JNE, PROBE_SLOW);
    if (p.accel_mode) {
        emit_alu(s, ALU_CMP, op_mem(ebp, p.accel_mode), op_imm(0));
        probe_jcc(s, &j, JCC_JNE, PROBE_SLOW);
    }
    // pc = cs_base + eip in EDX:EAX, cs_base in ESI:ECX unless known.
    uint32_t key_cs[2] = {0, 0}, key_flags = 0;
    if (key) {
        memcpy(key_cs, key + p.tb_cs_base, wide ? 8 : 4);
        memcpy(&key_flags, key + p.tb_flags, 4);
    }
    emit_mov(s, W32, op_reg(IR_REG_EAX), op_mem(ebp, p.eip));
    if (wide)
        emit_mov(s, W32, op_reg(IR_REG_EDX), op_mem(ebp, p.eip + 4));
    if (!key) {
        emit_mov(s, W32, op_reg(IR_REG_ECX), op_mem(ebp, p.cs_base));
        emit_alu(s, ALU_ADD, op_reg(IR_REG_EAX), op_reg(IR_REG_ECX));
        if (wide) {
            emit_mov(s, W32, op_reg(IR_REG_ESI), op_mem(ebp, p.cs_base + 4));
            emit_alu(s, ALU_ADC, op_reg(IR_REG_EDX), op_reg(IR_REG_ESI));
        }
    } else if (key_cs[0] || key_cs[1]) {
        emit_alu(s, ALU_ADD, op_reg(IR_REG_EAX), op_imm(key_cs[0]));
        if (wide)
            emit_alu(s, ALU_ADC, op_reg(IR_REG_EDX), op_imm(key_cs[1]));
    }
    // The engine's jump_cache_hash; only the block's own slot is tried here,
    // the helper tries its partners.
    const int bits = p.hash_slot_bits;
    const uint32_t slots = (1u << bits) - 1;
    // Rotates serve as the shifts where the bits they bring in at the top
    // are masked off below: t is read up to bit 12 - bits + log2(size) - 1,
    // below the 32 - bits that the first rotate leaves right.
    if (s->target.host_rorx && p.hash_size <= 1 << 20) {
        emit_rorx(s, IR_REG_EDI, IR_REG_EAX, bits);
        emit_alu(s, ALU_XOR, op_reg(IR_REG_EDI), op_reg(IR_REG_EAX));
        emit_rorx(s, tb, IR_REG_EDI, 12 - bits);
    } else {
        emit_mov(s, W32, op_reg(IR_REG_EDI), op_reg(IR_REG_EAX));
        emit_shift(s, SHIFT_SHR, IR_REG_EDI, op_imm(bits));
        emit_alu(s, ALU_XOR, op_reg(IR_REG_EDI), op_reg(IR_REG_EAX));
        emit_mov(s, W32, op_reg(tb), op_reg(IR_REG_EDI));
        emit_shift(s, SHIFT_SHR, tb, op_imm(12 - bits));
    }
    emit_alu(s, ALU_AND, op_reg(IR_REG_EDI), op_imm(slots));
    emit_alu(s, ALU_AND, op_reg(tb), op_imm(uint32_t(p.hash_size - 1) & ~slots));
    emit_alu(s, ALU_OR, op_reg(tb), op_reg(IR_REG_EDI));
    emit_load_index4(s, tb, ebp, tb, p.jump_cache);
    emit_test(s, tb, tb);
    probe_jcc(s, &j, JCC_JE, PROBE_SLOW);

    emit_alu(s, ALU_CMP, op_reg(IR_REG_EAX), op_mem(tb, p.tb_pc));
    probe_jcc(s, &j, JCC_JNE, PROBE_SLOW);
    if (wide) {
        emit_alu(s, ALU_CMP, op_reg(IR_REG_EDX), op_mem(tb, p.tb_pc + 4));
        probe_jcc(s, &j, JCC_JNE, PROBE_SLOW);
    }
    emit_alu(s, ALU_CMP, op_mem(tb, p.tb_cs_base), key ? op_imm(key_cs[0]) : op_reg(IR_REG_ECX));
    probe_jcc(s, &j, JCC_JNE, PROBE_SLOW);
    if (wide) {
        emit_alu(s, ALU_CMP, op_mem(tb, p.tb_cs_base + 4), key ? op_imm(key_cs[1]) : op_reg(IR_REG_ESI));
        probe_jcc(s, &j, JCC_JNE, PROBE_SLOW);
    }
    // The record's flags word is the sign extension of the key's 32 bits
    // (generate_block), so its low half decides.
    if (key) {
        emit_alu(s, ALU_CMP, op_mem(tb, p.tb_flags), op_imm(key_flags));
    } else {
        emit_mov(s, W32, op_reg(IR_REG_EAX), op_mem(ebp, p.eflags));
        emit_alu(s, ALU_AND, op_reg(IR_REG_EAX), op_imm(p.eflags_mask));
        emit_alu(s, ALU_OR, op_reg(IR_REG_EAX), op_mem(ebp, p.hidden_flags));
        emit_alu(s, ALU_CMP, op_reg(IR_REG_EAX), op_mem(tb, p.tb_flags));
    }
    probe_jcc(s, &j, JCC_JNE, PROBE_SLOW);

    // Published as the running block, then the exit request read (the
    // requester stores and reads them in the opposite order).
    if (p.light_publish) {
        emit_mov(s, W32, op_mem(ebp, p.running_block), op_reg(tb));
    } else {
        emit_mov(s, W32, op_reg(IR_REG_EAX), op_reg(tb));
        emit_xchg_mem(s, IR_REG_EAX, ebp, p.running_block);
    }
    emit_alu(s, ALU_CMP, op_mem(ebp, p.exit_request), op_imm(0));
    probe_jcc(s, &j, JCC_JNE, PROBE_CANCEL);
    emit_jmp_mem(s, tb, p.tb_code);

    uint8_t *label[2];
    label[PROBE_CANCEL] = s->code_ptr;
    emit_mov(s, W32, op_mem(ebp, p.running_block), op_imm(0));
    ir_out_movi(s, IR_REG_EAX, 0);
    emit_jmp_rel(s, s->exit_target);

    label[PROBE_SLOW] = s->code_ptr;
    emit_mov(s, W32, op_mem(IR_REG_ESP, 0), op_reg(ebp));
    emit_call_rel(s, s->target.lookup_block);
    emit_test(s, IR_REG_EAX, IR_REG_EAX);
    emit_jcc_rel(s, JCC_JE, s->exit_target);
    emit_jmp_reg(s, IR_REG_EAX);

    uint32_t fits = 0;
    for (int i = 0; i < j.n; i++) {
        bool is_short = (short_mask >> i) & 1;
        uint8_t *end = j.field[i] + (is_short ? 1 : 4);
        intptr_t d = label[j.target[i]] - end;
        if (is_short) {
            patch8(s, j.field[i], d);
        } else {
            patch32(s, j.field[i], uint32_t(d));
            if (d <= 127)
                fits |= 1u << i;
        }
    }
    return fits;
}

// A slot's jump ends at its fall-through R, 4-aligned from the block's start
// (blocks start aligned): nop, jmp rel32 (field R-4), 6 bytes. Direct, so
// that the host predicts it as it decodes; chaining rewrites the field.
enum { SLOT_JUMP_SIZE = 6 };

// Nops that put R, `ahead` bytes on, on a 4-byte boundary.
static void align_slot(IrContext *s, int ahead)
{
    static const uint8_t nops[3][3] = { {0x90}, {0x66, 0x90}, {0x0f, 0x1f, 0x00} };
    int pad = int(-(s->code_ptr - s->code_buf + ahead)) & 3;
    for (int i = 0; i < pad; i++)
        emit8(s, nops[pad - 1][i]);
}

static void emit_slot_jump(IrContext *s)
{
    emit8(s, 0x90);
    emit8(s, 0xe9);
    emit32(s, 0);   // to R: unchained
}

void ir_target_set_slot(uint8_t *reset, const uint8_t *target)
{
    int32_t disp = int32_t(target - reset);
    int32_t *field = reinterpret_cast<int32_t *>(reset - 4);
    if (__atomic_load_n(field, __ATOMIC_RELAXED) != disp)
        __atomic_store_n(field, disp, __ATOMIC_RELEASE);
}

// Guard layout, backwards from the slot's fall-through R: the slot's jump
// (6 bytes), jne rel32 (field R-10), cmp r32, imm32 (imm R-16)
// on the register holding the stored EIP; a wide guest has a second jne and
// cmp before them for the high half (fields R-22, imm R-28). The exit sits at
// R, the probe right after it. Where the stored EIP is a constant the
// compares are left out: the slot's jmp alone, and an exit that can be
// turned into a jump to the probe.
enum { GUARD_EXIT_SIZE = 10, GUARD_CMP_JNE_SIZE = 12 };

static void emit_guard_cmp(IrContext *s, int reg, uint8_t *exit)
{
    emit8(s, 0x81);
    emit8(s, uint8_t(0xf8 + reg));   // cmp reg, imm32
    emit32(s, 0xffffffff);
    emit_jcc_rel(s, JCC_JNE, exit);
}

// eip: the registers of the EIP's words, low first; every other host
// register is free.
static void emit_chain_guard(IrContext *s, uint32_t chain, bool known_eip, const int *eip)
{
    const int words = known_eip ? 0 : s->target.guest_addr_words;
    int n = int(chain & 3);
    align_slot(s, GUARD_CMP_JNE_SIZE * words + SLOT_JUMP_SIZE);
    uint8_t *reset = s->code_ptr + GUARD_CMP_JNE_SIZE * words + SLOT_JUMP_SIZE;
    if (words == 2)
        emit_guard_cmp(s, eip[1], reset);
    if (words)
        emit_guard_cmp(s, eip[0], reset);
    emit_slot_jump(s);
    assert(s->code_ptr == reset || s->code_overflow);
    s->jump_reset_offset[n] = uint16_t(reset - s->code_buf);
    if (s->jump_guarded)
        *s->jump_guarded |= uint8_t((1u << n) | (known_eip ? IR_GUARD_KNOWN_EIP << n : 0));
    ir_out_movi(s, IR_REG_EAX, chain);   // a block address: never the short zero form
    emit_jmp_rel(s, s->exit_target);
    assert(s->code_ptr == reset + GUARD_EXIT_SIZE || s->code_overflow);
}

// Stores into code the host may have fetched cost a pipeline flush: none
// when the word already holds the value.
static void store32(uint8_t *place, uint32_t v)
{
    uint32_t old;
    memcpy(&old, place, 4);
    if (old != v)
        memcpy(place, &v, 4);
}

void ir_target_arm_guard(uint8_t *reset)
{
    uint8_t *probe = reset + GUARD_EXIT_SIZE;
    store32(reset - 10, uint32_t(probe - (reset - 6)));
    if (ir_ctx.target.guest_addr_words == 2)
        store32(reset - 22, uint32_t(probe - (reset - 18)));
}

void ir_target_exit_to_probe(uint8_t *reset)
{
    static const uint8_t jmp_probe[5] = {0xe9, GUARD_EXIT_SIZE - 5, 0, 0, 0};
    if (memcmp(reset, jmp_probe, sizeof jmp_probe))
        memcpy(reset, jmp_probe, sizeof jmp_probe);
}

void ir_target_set_guard(uint8_t *reset, uint64_t eip)
{
    store32(reset - 16, uint32_t(eip));
    if (ir_ctx.target.guest_addr_words == 2)
        store32(reset - 28, uint32_t(eip >> 32));
}

static void emit_lookup_tb(IrContext *s, const uint32_t *args, const int *const_args)
{
    const int words = s->target.guest_addr_words;
    uint32_t chain = args[words];
    bool known_eip = (args[words + 1] & IR_LOOKUP_KNOWN_EIP) != 0;
    bool two_way = (args[words + 1] & IR_LOOKUP_TWO_WAY) != 0;
    if (chain && s->target.probe.enabled && s->jump_reset_offset && s->jump_target) {
        // An EIP the optimizer found constant needs no compare, as one the
        // translator knew; a single constant word goes into a free register:
        // the guard has one layout.
        int eip[2] = {};
        uint32_t used = 0;
        bool all_const = true;
        for (int i = 0; i < words; i++) {
            all_const &= const_args[i] != 0;
            if (!const_args[i])
                used |= 1u << (eip[i] = int(args[i]));
        }
        known_eip |= all_const;
        for (int i = 0; i < words && !known_eip; i++) {
            if (!const_args[i])
                continue;
            eip[i] = (used & (1u << IR_REG_EAX)) ? IR_REG_ECX : IR_REG_EAX;
            used |= 1u << eip[i];
            ir_out_movi(s, eip[i], args[i]);
        }
        emit_chain_guard(s, chain, known_eip, eip);
        // The second slot's guard sits where the first one's misses go
        // once armed, the probe after it.
        if (two_way && !known_eip && !(chain & 1))
            emit_chain_guard(s, chain | 1, false, eip);
    }
    if (!s->target.probe.enabled) {
        emit_mov(s, W32, op_mem(IR_REG_ESP, 0), op_reg(IR_REG_EBP));
        emit_call_rel(s, s->target.lookup_block);
        emit_test(s, IR_REG_EAX, IR_REG_EAX);
        emit_jcc_rel(s, JCC_JE, s->exit_target);
        emit_jmp_reg(s, IR_REG_EAX);
        return;
    }
    // Twice: the second time with short jumps wherever the first reached
    // (shortening jumps only brings their targets closer).
    const uint8_t *key = chain ? reinterpret_cast<const uint8_t *>(uintptr_t(chain & ~3u)) : nullptr;
    uint8_t *start = s->code_ptr;
    uint32_t fits = emit_lookup_probe_pass(s, 0, key);
    if (s->code_overflow || !fits)
        return;
    s->code_ptr = start;
    emit_lookup_probe_pass(s, fits, key);
}

// ---- op lowering

static HostOperand reg_or_imm(const uint32_t *args, const int *const_args, int i)
{
    return const_args[i] ? op_imm(args[i]) : op_reg(int(args[i]));
}

// Ops that leave host XMM0 and the CPU state's 16-byte slots as they are,
// or (the 16-byte ones) say themselves what XMM0 holds after them.
static bool keeps_xmm0(int opc)
{
    if (opc >= IR_OP_mov_i32 && opc <= IR_OP_movcond_i32)
        return opc != IR_OP_st8_i32 && opc != IR_OP_st16_i32 && opc != IR_OP_st_i32;
    switch (opc) {
    case IR_OP_nop: case IR_OP_nop1: case IR_OP_nop2: case IR_OP_nop3: case IR_OP_nopn:
    case IR_OP_discard: case IR_OP_debug_insn_start:
    case IR_OP_mov2_i32: case IR_OP_add2lo_i32: case IR_OP_sub2lo_i32: case IR_OP_mul2lo_i32:
    case IR_OP_bsf_i32: case IR_OP_bsr_i32:
    case IR_OP_vec_op: case IR_OP_vec_movmsk: case IR_OP_vec_movd: case IR_OP_vec_ucomis:
    case IR_OP_vexa_ld128: case IR_OP_vexa_st128: case IR_OP_vexa_ld128_keep: case IR_OP_vexa_st128_keep:
    case IR_OP_vexa_ld128_via: case IR_OP_vexa_st128_via:
        return true;
    default:
        return false;
    }
}

void ir_out_op(IrContext *s, int opc, const uint32_t *args, const int *const_args)
{
    if (!keeps_xmm0(opc))
        s->xmm0_slot = -1;
    switch (opc) {
    case IR_OP_exit_tb:
        ir_out_movi(s, IR_REG_EAX, args[0]);
        emit_jmp_rel(s, s->exit_target);
        break;
    case IR_OP_lookup_tb:
        // In each block, not shared: the jump to the successor is then
        // predicted per site.
        if (s->target.lookup_block) {
            emit_lookup_tb(s, args, const_args);
        } else {
            ir_out_movi(s, IR_REG_EAX, 0);
            emit_jmp_rel(s, s->exit_target);
        }
        break;
    case IR_OP_goto_tb: {
        uint32_t n = args[0];
        assert(n < 2 && s->jump_target && s->jump_reset_offset);
        if (s->jump_reset_offset[n] != IR_SLOT_UNUSED) {
            // A second exit to the slot's EIP: through the word that mirrors
            // the first one's target (unchained: the first one's fall-through).
            emit_jmp_indirect_abs(s, &s->jump_target[n]);
            break;
        }
        align_slot(s, SLOT_JUMP_SIZE);
        emit_slot_jump(s);
        s->jump_reset_offset[n] = uint16_t(s->code_ptr - s->code_buf);
        break;
    }
    case IR_OP_call:
        if (const_args[0])
            emit_call_rel(s, reinterpret_cast<const void *>(uintptr_t(args[0])));
        else
            emit_call_reg(s, int(args[0]));
        break;
    case IR_OP_jmp:
        if (const_args[0])
            emit_jmp_rel(s, reinterpret_cast<const void *>(uintptr_t(args[0])));
        else
            emit_jmp_reg(s, int(args[0]));
        break;
    case IR_OP_br:
        ir_emit_jump_to_label(s, -1, int(args[0]));
        break;
    case IR_OP_movi_i32:
        ir_out_movi(s, int(args[0]), args[1]);
        break;
    case IR_OP_ld8u_i32:
        emit_movx(s, W8, false, int(args[0]), op_mem(int(args[1]), int32_t(args[2])));
        break;
    case IR_OP_ld8s_i32:
        emit_movx(s, W8, true, int(args[0]), op_mem(int(args[1]), int32_t(args[2])));
        break;
    case IR_OP_ld16u_i32:
        emit_movx(s, W16, false, int(args[0]), op_mem(int(args[1]), int32_t(args[2])));
        break;
    case IR_OP_ld16s_i32:
        emit_movx(s, W16, true, int(args[0]), op_mem(int(args[1]), int32_t(args[2])));
        break;
    case IR_OP_ld_i32:
        ir_out_ld(s, int(args[0]), int(args[1]), int32_t(args[2]));
        break;
    case IR_OP_st8_i32:
        emit_mov(s, W8, op_mem(int(args[1]), int32_t(args[2])), op_reg(int(args[0])));
        break;
    case IR_OP_st16_i32:
        emit_mov(s, W16, op_mem(int(args[1]), int32_t(args[2])), op_reg(int(args[0])));
        break;
    case IR_OP_st_i32:
        if (const_args[0])
            ir_out_sti(s, args[0], int(args[1]), int32_t(args[2]));
        else
            ir_out_st(s, int(args[0]), int(args[1]), int32_t(args[2]));
        break;
    case IR_OP_add_i32: case IR_OP_sub_i32: case IR_OP_and_i32:
    case IR_OP_or_i32: case IR_OP_xor_i32: {
        static const HostAlu alu[] = { ALU_ADD, ALU_SUB, ALU_AND, ALU_OR, ALU_XOR };
        int k = opc == IR_OP_add_i32 ? 0 : opc == IR_OP_sub_i32 ? 1 : opc == IR_OP_and_i32 ? 2
              : opc == IR_OP_or_i32 ? 3 : 4;
        emit_alu(s, alu[k], op_reg(int(args[0])), reg_or_imm(args, const_args, 2));
        s->zf_end = s->code_ptr;
        s->zf_reg = int(args[0]);
        break;
    }
    case IR_OP_mul_i32: case IR_OP_mul2lo_i32:
        emit_imul(s, int(args[0]), reg_or_imm(args, const_args, 2));
        break;
    case IR_OP_mulu2_i32:
        emit_unary(s, UN_MUL, int(args[3]));
        break;
    case IR_OP_div2_i32:
        emit_unary(s, UN_IDIV, int(args[4]));
        break;
    case IR_OP_divu2_i32:
        emit_unary(s, UN_DIV, int(args[4]));
        break;
    case IR_OP_shl_i32: case IR_OP_shr_i32: case IR_OP_sar_i32:
    case IR_OP_rotl_i32: case IR_OP_rotr_i32: {
        HostShift op = opc == IR_OP_shl_i32 ? SHIFT_SHL : opc == IR_OP_shr_i32 ? SHIFT_SHR
                     : opc == IR_OP_sar_i32 ? SHIFT_SAR : opc == IR_OP_rotl_i32 ? SHIFT_ROL
                     : SHIFT_ROR;
        emit_shift(s, op, int(args[0]), reg_or_imm(args, const_args, 2));
        break;
    }
    case IR_OP_brcond_i32:
        ir_emit_compare_branch(s, int(args[2]), int(args[0]), args[1], const_args[1], int(args[3]));
        break;
    case IR_OP_add2_i32: case IR_OP_sub2_i32: {
        bool add = opc == IR_OP_add2_i32;
        emit_alu(s, add ? ALU_ADD : ALU_SUB, op_reg(int(args[0])), reg_or_imm(args, const_args, 4));
        emit_alu(s, add ? ALU_ADC : ALU_SBB, op_reg(int(args[1])), reg_or_imm(args, const_args, 5));
        break;
    }
    case IR_OP_vec_op: {
        // XMM0 op= XMM1, both scratch; bits 16-23 hold PSHUFD's order. The
        // destination is not loaded for the ops that only write it, and a
        // register XORed with itself is zeroed without reading it at all.
        // A slot XMM0 still holds is not read back: the source is copied
        // from it, the destination used in place.
        HostOperand dst = op_mem(int(args[0]), int32_t(args[1]));
        uint32_t code = args[3] & 0x1ff;
        bool self_xor = args[1] == args[2] && code == 0x1ef;
        if (!self_xor) {
            if (s->xmm0_slot == int32_t(args[2]))
                emit_movdqa_rr(s, 1, 0);
            else
                emit_movdqu(s, false, 1, op_mem(int(args[0]), int32_t(args[2])));
            if (code != 0x16f && code != 0x170 && s->xmm0_slot != int32_t(args[1]))
                emit_movdqu(s, false, 0, dst);
        }
        if (code & 0x100)
            emit8(s, 0x66);
        emit8(s, 0x0f);
        emit8(s, uint8_t(code));
        emit_modrm_rr(s, 0, self_xor ? 0 : 1);
        if (code == 0x170)
            emit8(s, uint8_t(args[3] >> 16));
        emit_movdqu(s, true, 0, dst);
        s->xmm0_slot = int32_t(args[1]);
        break;
    }
    case IR_OP_vec_movd: {
        // movd xmm0, lo; movd xmm1, hi; punpckldq xmm0, xmm1; movdqu [slot], xmm0
        HostOperand slot = op_mem(int(args[0]), int32_t(args[3]));
        emit8(s, 0x66);
        emit8(s, 0x0f);
        emit8(s, 0x6e);
        emit_modrm_rr(s, 0, int(args[1]));
        if (!const_args[2]) {
            emit8(s, 0x66);
            emit8(s, 0x0f);
            emit8(s, 0x6e);
            emit_modrm_rr(s, 1, int(args[2]));
            emit8(s, 0x66);
            emit8(s, 0x0f);
            emit8(s, 0x62);
            emit_modrm_rr(s, 0, 1);
        }
        emit_movdqu(s, true, 0, slot);
        if (const_args[2] && args[2]) {
            slot.value += 4;
            emit_mov(s, W32, slot, op_imm(args[2]));
            s->xmm0_slot = -1;
        } else {
            s->xmm0_slot = int32_t(args[3]);
        }
        break;
    }
    case IR_OP_vec_ucomis: {
        // XMM0 and XMM1 := the low elements (MOVSS / MOVSD loads) unless XMM0
        // holds the first slot already; the compare's flags go through AH.
        int32_t a = int32_t(args[2]), b = int32_t(args[3]);
        uint8_t scalar = args[4] ? 0xf2 : 0xf3;
        if (s->xmm0_slot != a) {
            emit8(s, scalar);
            emit8(s, 0x0f);
            emit8(s, 0x10);
            emit_modrm_op(s, 0, op_mem(int(args[1]), a));
            s->xmm0_slot = -1;
        }
        int other = 0;   // a register compared with itself
        if (b != a) {
            other = 1;
            emit8(s, scalar);
            emit8(s, 0x0f);
            emit8(s, 0x10);
            emit_modrm_op(s, 1, op_mem(int(args[1]), b));
        }
        if (args[4])
            emit8(s, 0x66);
        emit8(s, 0x0f);
        emit8(s, 0x2e);
        emit_modrm_rr(s, 0, other);   // ucomis xmm0, xmm(other)
        emit8(s, 0x9f);           // lahf
        emit8(s, 0x0f);
        emit8(s, 0xb6);
        emit8(s, 0xc4);           // movzbl %ah, %eax
        emit_alu(s, ALU_AND, op_reg(IR_REG_EAX), op_imm(0x45));   // CF PF ZF
        break;
    }
    case IR_OP_vec_movmsk:
        if (s->xmm0_slot != int32_t(args[2]))
            emit_movdqu(s, false, 0, op_mem(int(args[1]), int32_t(args[2])));
        s->xmm0_slot = int32_t(args[2]);
        emit8(s, 0x66);
        emit8(s, 0x0f);
        emit8(s, 0xd7);
        emit_modrm_rr(s, int(args[0]), 0);
        break;
    case IR_OP_add2lo_i32: case IR_OP_sub2lo_i32:
        emit_alu(s, opc == IR_OP_add2lo_i32 ? ALU_ADD : ALU_SUB, op_reg(int(args[0])), reg_or_imm(args, const_args, 2));
        break;
    case IR_OP_brcond2_i32:
        ir_emit_branch_double(s, args, const_args);
        break;
    case IR_OP_ext8s_i32:
        emit_movx(s, W8, true, int(args[0]), op_reg(int(args[1])));
        break;
    case IR_OP_ext16s_i32:
        emit_movx(s, W16, true, int(args[0]), op_reg(int(args[1])));
        break;
    case IR_OP_bswap16_i32:
        emit_bswap16(s, int(args[0]));
        break;
    case IR_OP_bswap32_i32:
        emit_bswap32(s, int(args[0]));
        break;
    case IR_OP_not_i32:
        emit_unary(s, UN_NOT, int(args[0]));
        break;
    case IR_OP_neg_i32:
        emit_unary(s, UN_NEG, int(args[0]));
        break;
    case IR_OP_bsf_i32: case IR_OP_bsr_i32:
        emit8(s, 0x0f);
        emit8(s, opc == IR_OP_bsf_i32 ? 0xbc : 0xbd);
        emit_modrm_rr(s, int(args[0]), int(args[1]));
        break;
    case IR_OP_setcond_i32: {
        // The output may share an input's register: written after the compare.
        int r = int(args[0]);
        emit_compare(s, int(args[3]), int(args[1]), args[2], const_args[2]);
        emit8(s, 0x0f);
        emit8(s, uint8_t(0x90 + cond_to_jcc[args[3]]));   // setcc r8
        emit_modrm_rr(s, 0, r);
        emit_movx(s, W8, false, r, op_reg(r));
        break;
    }
    case IR_OP_movcond_i32: {
        // The output shares the second value's register: the first moves
        // in when the compare holds.
        emit_compare(s, int(args[5]), int(args[1]), args[2], const_args[2]);
        emit8(s, 0x0f);
        emit8(s, uint8_t(0x40 + cond_to_jcc[args[5]]));   // cmovcc out, x
        emit_modrm_rr(s, int(args[0]), int(args[3]));
        // CMOV leaves the flags: the other word's move on the same zero test
        // (a 64-bit CMOV) needs no test of its own.
        if (const_args[2] && args[2] == 0 && (args[5] == IR_COND_EQ || args[5] == IR_COND_NE) &&
            args[0] != args[1]) {
            s->zf_end = s->code_ptr;
            s->zf_reg = int(args[1]);
        }
        break;
    }
    case IR_OP_vexa_ld8u: ir_emit_guest_load(s, args, const_args, 0); break;
    case IR_OP_vexa_ld8s: ir_emit_guest_load(s, args, const_args, 4); break;
    case IR_OP_vexa_ld16u: ir_emit_guest_load(s, args, const_args, 1); break;
    case IR_OP_vexa_ld16s: ir_emit_guest_load(s, args, const_args, 5); break;
    case IR_OP_vexa_ld32u: ir_emit_guest_load(s, args, const_args, 2); break;
    case IR_OP_vexa_ld64: ir_emit_guest_load(s, args, const_args, 3); break;
    case IR_OP_vexa_st8: ir_emit_guest_store(s, args, const_args, 0); break;
    case IR_OP_vexa_st16: ir_emit_guest_store(s, args, const_args, 1); break;
    case IR_OP_vexa_st32: ir_emit_guest_store(s, args, const_args, 2); break;
    case IR_OP_vexa_st64: ir_emit_guest_store(s, args, const_args, 3); break;
    case IR_OP_vexa_ld128: ir_emit_guest_access128(s, args, const_args, true); break;
    case IR_OP_vexa_st128: ir_emit_guest_access128(s, args, const_args, false); break;
    case IR_OP_vexa_ld128_keep: ir_emit_guest_access128_keep(s, args, const_args, true); break;
    case IR_OP_vexa_st128_keep: ir_emit_guest_access128_keep(s, args, const_args, false); break;
    case IR_OP_vexa_ld128_via: ir_emit_guest_access128_via(s, args, const_args, true); break;
    case IR_OP_vexa_st128_via: ir_emit_guest_access128_via(s, args, const_args, false); break;
    case IR_OP_vexa_ld8u_keep: case IR_OP_vexa_ld8s_keep: case IR_OP_vexa_ld16u_keep:
    case IR_OP_vexa_ld16s_keep: case IR_OP_vexa_ld32u_keep: case IR_OP_vexa_ld64_keep:
    case IR_OP_vexa_st8_keep: case IR_OP_vexa_st16_keep: case IR_OP_vexa_st32_keep:
    case IR_OP_vexa_st64_keep:
        ir_emit_guest_access_keep(s, args, const_args, opc - IR_OP_vexa_ld8u_keep);
        break;
    case IR_OP_vexa_ld8u_via: case IR_OP_vexa_ld8s_via: case IR_OP_vexa_ld16u_via:
    case IR_OP_vexa_ld16s_via: case IR_OP_vexa_ld32u_via: case IR_OP_vexa_ld64_via:
    case IR_OP_vexa_st8_via: case IR_OP_vexa_st16_via: case IR_OP_vexa_st32_via:
    case IR_OP_vexa_st64_via:
        ir_emit_guest_access_via(s, args, const_args, opc - IR_OP_vexa_ld8u_via);
        break;
    default:
        IR_TARGET_FATAL();
    }
}
