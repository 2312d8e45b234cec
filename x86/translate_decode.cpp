// Decoder entry: prefixes, REX, operand and address sizes, LOCK, the dispatch
// on the opcode and its two exits; raising an exception from translated code;
// EIP and cc_op after a fault inside a block.
#include <cinttypes>
#include "engine/exec_cpu.h"
#include "engine/tlb.h"
#include "runtime/log.h"
#include "x86/cc_helper.h"
#include "x86/exception.h"
#include "x86/int_helper.h"
#include "x86/translate.h"
#include "x86/translate_ir.h"
#include "x86/translate_neighbours.h"

bool rex_seen;

static int fetch_mode(const TranslateContext *s) { return s->cpl == 3 ? 1 : 0; }

uint32_t fetch_u8(TranslateContext *s)
{
    uint32_t v = code_fetch_u8(s->cur_pc, fetch_mode(s));
    s->cur_pc += 1;
    return v;
}
uint32_t fetch_u16(TranslateContext *s)
{
    uint32_t v = code_fetch_u16(s->cur_pc, fetch_mode(s));
    s->cur_pc += 2;
    return v;
}
uint32_t fetch_u32(TranslateContext *s)
{
    uint32_t v = code_fetch_u32(s->cur_pc, fetch_mode(s));
    s->cur_pc += 4;
    return v;
}
uint64_t fetch_u64(TranslateContext *s)
{
    uint64_t v = code_fetch_u64(s->cur_pc, fetch_mode(s));
    s->cur_pc += 8;
    return v;
}

// FF /2 through a register or a memory operand the stack pointer does not
// address pushes as a direct CALL does: it joins a run too.
static bool indirect_call_joins_run(TranslateContext *s, int b, uint32_t prefixes)
{
    if (b != 0xff || (prefixes & PFX_LOCK) || (!code64(s) && !s->stack_32))
        return false;
    int modrm = int(code_fetch_u8(s->cur_pc, fetch_mode(s)));
    int mod = modrm >> 6, rm = modrm & 7;
    if (((modrm >> 3) & 7) != 2)
        return false;
    if (mod == 3)
        return (rm | rex_b(s)) != R_ESP;
    if (s->addr_size == 0 || rm != 4)   // no SIB: no stack pointer base
        return true;
    int sib = int(code_fetch_u8(s->cur_pc + 1, fetch_mode(s)));
    return ((sib & 7) | rex_b(s)) != R_ESP;
}

void emit_raise_exception(TranslateContext *s, int trap, target_ulong eip)
{
    if (s->static_cc_op != CC_OP_DYNAMIC)
        i32_movi(cc_op, uint32_t(s->static_cc_op));
    emit_store_eip_const(eip);
    int k = ir_const_i32(uint32_t(trap));
    emit_helper(helper_addr(raise_exception), 0, 0, -1, 1, &k);
    ir_free_temp_i32(k);
    s->end_state = END_BLOCK;
}

static void emit_lock_call(bool enter)
{
    emit_helper(enter ? helper_addr(lock) : helper_addr(unlock), 0, 0, -1, 0, nullptr);
}

// What an instruction does with the flags of a pending INC/DEC (cc_pending).
enum {
    PENDING_READ,    // may read them, or write the register first: they are written before it
    PENDING_KEEP,    // neither: they stay pending (an INC/DEC handles them itself)
    PENDING_KILL,    // writes all of them and reads none, after its last fault
};

static bool op_reads_carry(int op) { return op == 2 || op == 3; }   // ADC, SBB

// The register a byte, word or wider destination names (AH-BH are in 0-3).
static int dest_gpr(int size, int reg) { return high_byte_reg(size, reg) ? reg - 4 : reg; }

static int pending_flags_use(const TranslateContext *s, const DecodeState *d)
{
    int b = d->opcode, pending_reg = cc_pending_reg(s->cc_pending);
    int op = d->modrm >= 0 ? (d->modrm >> 3) & 7 : -1;
    int byte_op = (b & 1) ? wsize(s) : SIZE_BYTE;
    // A register destination other than the pending one.
    auto other = [&](int size, int reg) { return dest_gpr(size, reg) != pending_reg ? PENDING_KEEP : PENDING_READ; };
    if (b < 0x40 && (b & 7) < 6)   // ADD OR ADC SBB AND SUB XOR CMP
        return op_reads_carry(b >> 3) ? PENDING_READ : PENDING_KILL;
    if (b >= 0x40 && b < 0x50)     // INC, DEC r outside 64-bit code
        return PENDING_KEEP;
    switch (b) {
    case 0x80: case 0x81: case 0x83:
        return op_reads_carry(op) ? PENDING_READ : PENDING_KILL;
    case 0x84: case 0x85: case 0xa8: case 0xa9:
        return PENDING_KILL;
    case 0xf6: case 0xf7:
        return op == 0 ? PENDING_KILL : PENDING_READ;
    case 0xfe: case 0xff:
        return op <= 1 ? PENDING_KEEP : PENDING_READ;
    case 0x88: case 0x89: case 0xc6: case 0xc7:
        if (b >= 0xc6 && op != 0)
            return PENDING_READ;
        return modrm_is_reg(d) ? other(byte_op, modrm_rm(s, d)) : PENDING_KEEP;
    case 0x8a: case 0x8b:
        return other(byte_op, modrm_reg(s, d));
    case 0x8d:
        return other(wsize(s), modrm_reg(s, d));
    case 0x1b6: case 0x1b7: case 0x1be: case 0x1bf:
        return other(wsize(s), modrm_reg(s, d));
    case 0x11f:                    // NOP Ev
        return PENDING_KEEP;
    default:
        if (b >= 0xb0 && b < 0xc0)
            return other(b < 0xb8 ? SIZE_BYTE : wsize(s), (b & 7) | rex_b(s));
        return PENDING_READ;
    }
}

// Moves that neither write the flags nor touch cc_op, and the flag readers
// that only read them.
static bool keeps_cc_op(const DecodeState *d)
{
    int b = d->opcode, op = d->modrm >= 0 ? (d->modrm >> 3) & 7 : -1;
    switch (b) {
    case 0x88: case 0x89: case 0x8a: case 0x8b: case 0x8d:
    case 0x1b6: case 0x1b7: case 0x1be: case 0x1bf: case 0x11f:
        return true;
    case 0xc6: case 0xc7:
        return op == 0;
    default:
        return (b >= 0xb0 && b < 0xc0) || (b >= 0x140 && b < 0x150) || (b >= 0x190 && b < 0x1a0);
    }
}

target_ulong translate_one_insn(TranslateContext *s, target_ulong pc_start)
{
    if (log_mask & LOG_OP) {
        if (TW_PAIR)
            ir_gen_op2(IR_OP_debug_insn_start, uint32_t(pc_start), uint32_t(uint64_t(pc_start) >> 32));
        else
            ir_gen_op1(IR_OP_debug_insn_start, uint32_t(pc_start));
    }
    DecodeState d;
    d.pc_start = pc_start;
    d.modrm = -1;
    d.rex_w = -1;
    d.rex_r = 0;
    s->cur_pc = pc_start;
    s->seg_override = -1;
#if VEXA_TARGET_BITS == 64
    s->rex_x = 0;
    s->rex_b = 0;
#endif
    rex_seen = false;
    s->rip_imm_bytes = 0;
    uint32_t prefixes = 0;

    int b;
    for (;;) {
        b = int(fetch_u8(s));
        bool legacy = true;
        switch (b) {
        case 0x26: s->seg_override = R_ES; break;
        case 0x2e: s->seg_override = R_CS; break;
        case 0x36: s->seg_override = R_SS; break;
        case 0x3e: s->seg_override = R_DS; break;
        case 0x64: s->seg_override = R_FS; break;
        case 0x65: s->seg_override = R_GS; break;
        case 0x66: prefixes |= PFX_OPSIZE; break;
        case 0x67: prefixes |= PFX_ADDRSIZE; break;
        case 0xf0: prefixes |= PFX_LOCK; break;
        case 0xf2: prefixes |= PFX_REPNE; break;
        case 0xf3: prefixes |= PFX_REP; break;
        default:
            legacy = false;
#if VEXA_TARGET_BITS == 64
            if (s->code_64 && b >= 0x40 && b <= 0x4f) {
                d.rex_w = (b >> 3) & 1;
                d.rex_r = ((b >> 2) & 1) * 8;
                s->rex_x = ((b >> 1) & 1) * 8;
                s->rex_b = (b & 1) * 8;
                rex_seen = true;
                continue;
            }
#endif
            break;
        }
        if (!legacy)
            break;
        // A REX counts only right before the opcode: a legacy prefix after it
        // cancels it, as on hardware.
        d.rex_w = -1;
        d.rex_r = 0;
#if VEXA_TARGET_BITS == 64
        s->rex_x = 0;
        s->rex_b = 0;
#endif
        rex_seen = false;
    }

    if (code64(s)) {
        s->op_size = d.rex_w == 1 ? 2 : s->code_32 ^ ((prefixes & PFX_OPSIZE) ? 1 : 0);
        s->addr_size = (prefixes & PFX_ADDRSIZE) ? s->code_32 : 2;
    } else {
        s->op_size = s->code_32 ^ ((prefixes & PFX_OPSIZE) ? 1 : 0);
        s->addr_size = s->code_32 ^ ((prefixes & PFX_ADDRSIZE) ? 1 : 0);
    }
    s->prefix_bits = prefixes;
    s->sp_run = stack_run_member(s, b, prefixes) || indirect_call_joins_run(s, b, prefixes);
    if (!s->sp_run)
        stack_run_end(s);
    bool locked = (prefixes & PFX_LOCK) != 0;
    if (locked)
        emit_lock_call(true);

    if (b == 0x0f)
        b = 0x100 + int(fetch_u8(s));
    d.opcode = b;
    bool ok = false;
    if (b < 0x1ff) {
        const OpcodeRow &row = opcode_rows[b];
        ok = row.fn != nullptr && !((row.flags & OPF_NO64) && code64(s));
        if (ok && (row.flags & OPF_MODRM)) {
            d.modrm = int(fetch_u8(s));
            if ((row.flags & OPF_MEM_ONLY) && modrm_is_reg(&d))
                ok = false;
        }
        bool pair_kept = s->pair_certain && ok && !locked && keeps_cc_op(&d);
        int pending = s->cc_pending && ok && !locked ? pending_flags_use(s, &d) : PENDING_READ;
        if (pending == PENDING_READ)
            cc_pending_flush(s);
        if (!pair_kept)
            s->pair_certain = 0;
        // A writer of all flags drops the pending ones before it runs: it may
        // leave its own.
        int was_pending = s->cc_pending;
        if (ok && pending == PENDING_KILL)
            s->cc_pending = 0;
        if (ok)
            ok = row.fn(s, &d);
        if (!ok && pending == PENDING_KILL)
            s->cc_pending = was_pending;
    }
    if (locked)
        emit_lock_call(false);
    if (!ok) {
        cc_pending_flush(s);
        emit_raise_exception(s, EXCP_UD, cur_eip(s, &d));
    }
    return s->cur_pc;
}

void restore_eip_cc_op(GuestCpuState *cpu, TranslatedBlock *tb, uintptr_t host_pc, int op_index)
{
    if ((log_mask & LOG_OP) && log_file) {
        fprintf(log_file, "RESTORE:\n");
        for (int i = 0; i <= op_index; i++)
            if (search_ops[i].insn_start)
                fprintf(log_file, "0x%04x: " TARGET_ADDR_FMT "\n", i, (target_ulong)search_ops[i].pc);
        fprintf(log_file, "spc=0x%08lx pc_pos=0x%x eip=" TARGET_ADDR_FMT " cs_base=%x\n",
                (unsigned long)host_pc, op_index, (target_ulong)(search_ops[op_index].pc - tb->cs_base),
                (uint32_t)tb->cs_base);
    }
    cpu->eip = (target_ulong)(search_ops[op_index].pc - tb->cs_base);
    if (search_ops[op_index].stack_moved) {
        target_ulong sp = cpu->gpr[R_ESP] + target_ulong(target_long(search_ops[op_index].stack_delta));
        bool wide = VEXA_TARGET_BITS == 64 && ((tb->flags >> 15) & 1);
        cpu->gpr[R_ESP] = wide ? sp : target_ulong(uint32_t(sp));
    }
    int code = search_ops[op_index].cc_op;
    if (code & CC_PENDING) {
        // A pending INC/DEC: the CPU still holds the flags before it (CF
        // kept); a logic op's are its register's alone.
        if (!cc_pending_logic(code))
            cpu->cc_src = cpu_cc_compute_c(cpu, cpu->cc_op);
        cpu->cc_dst = cpu->gpr[cc_pending_reg(code)];
        cpu->cc_op = cc_pending_cc_op(code);
    } else if (code != CC_OP_DYNAMIC) {
        cpu->cc_op = code;
    }
}
