// The x86 translator: decoder state, the translator's IR globals and per-block
// temporaries, and the emitters the instruction families share. TARGET code
// only; vexa-pc32 has no REX prefixes and no 64-bit code segments.
#pragma once
#include <cstdint>
#include "engine/block_cache.h"
#include "engine/target_types.h"
#include "x86/cpu.h"

// prefix_bits
enum : uint32_t {
    PFX_REP = 0x01,       // F3
    PFX_REPNE = 0x02,     // F2
    PFX_LOCK = 0x04,      // F0
    PFX_OPSIZE = 0x08,    // 66
    PFX_ADDRSIZE = 0x10,  // 67
};

// Operand size codes; a word/long/quad opcode uses op_size + 1.
enum { SIZE_BYTE, SIZE_WORD, SIZE_LONG, SIZE_QUAD };
// Operand number standing for T0 itself (load/store) or the memory operand at A0 (ALU).
enum { OPND_T0 = 16 };
// end_state once the instruction has ended the block.
enum { END_BLOCK = 3 };
// Bounds of a callee translated in line: how far from the block's start it may
// begin (the block then covers every byte between, for code writes),
// how many instructions the CALL and the callee take before the RET, and the
// byte ranges a block may have (each fold adds two).
enum { FOLD_REACH = 2048, FOLD_MAX_INSNS = 16, FOLD_MAX_SPANS = 5 };
// A forward Jcc over at most DUP_REACH bytes goes on along its fall-through
// path, then translates its taken path again from the target: each path at
// most DUP_MAX_INSNS instructions after the Jcc, once per block.
enum { DUP_REACH = 32, DUP_MAX_INSNS = 8 };
// What a goto_tb slot serves: a second exit may share a direct one to the
// same EIP (the jump goes through the slot's word), never a guarded one.
enum { SLOT_FREE, SLOT_DIRECT, SLOT_GUARDED };

// The decoder's state for one block translation (on the block driver's stack).
struct TranslateContext {
    int32_t seg_override;        // -1 none, 0-5 ES CS SS DS FS GS
    uint32_t prefix_bits;        // PFX_*
    int32_t addr_size;           // 0 16-bit, 1 32-bit, 2 64-bit
    int32_t op_size;             // same coding
    target_ulong cur_pc;         // linear address of the next byte to fetch
    int32_t end_state;           // 0 while the block goes on, END_BLOCK once ended
    target_ulong cs_base;
    int32_t prot_mode;           // block flag bit 7
    int32_t code_32;             // bit 4; also 1 in 64-bit code
#if VEXA_TARGET_BITS == 64
    int32_t long_active;         // bit 14
    int32_t code_64;             // bit 15
    int32_t rex_x;               // REX.X of the instruction as 0 or 8
    int32_t rex_b;               // REX.B as 0 or 8
#endif
    int32_t stack_32;            // bit 5
    int32_t static_cc_op;        // cc_op known at translation, 0 (DYNAMIC): the CPU holds it
    int32_t entry_cc_op;         // cc_op the block was first entered with: a guess, checked at run time
    int32_t guess_cc_op;         // what readers guess while static_cc_op is DYNAMIC: the entry
                                 // guess, or after ADC/SBB its code (either carry-in fits)
    int32_t pair_certain;        // the CPU's cc_op is surely guess_cc_op's ADD/SUB code or its
                                 // ADC/SBB partner: set by ADC/SBB, kept by flag-neutral moves
    int32_t cc_pending;          // 0, or the code of an INC/DEC (static_cc_op DYNAMIC) or a
                                 // logic op of a register whose flags are still unwritten
                                 // (cc_pending_code)
    int32_t ocf_written;         // a rotate wrote cc_ocf: dropped once a flag writer follows
    int32_t add_seg_base;        // bit 6
    int32_t vm86_mode;           // bit 17
    int32_t cpl;                 // bits 0-1
    int32_t iopl;                // bits 12-13
    int32_t trap_flag;           // bit 8
    int32_t gdb_single_step;     // the CPU's debugger single-step flags
    int32_t chain_ok;            // goto_tb allowed: no TF, no debugger step, no interrupt shadow
    int32_t mem_index;           // 4 for CPL 0-2, 8 for CPL 3
    uint64_t block_flags;
    TranslatedBlock *block;
    const GuestCpuState *cpu;    // the CPU translated for (its TLB, read without faults)
    int32_t pop_esp_adjust;      // bytes, only while POP stores to an ESP-based operand
    // A run of PUSH/POP keeps the stack pointer in SPT and stores it once at
    // its end: sp_delta is what the ops moved it by from the CPU state's.
    int32_t sp_delta;
    int32_t sp_moved;            // a store is owed (even with delta 0)
    int32_t sp_run;              // the current instruction joins the run
    int32_t rip_imm_bytes;       // immediate bytes after a RIP-relative displacement
    int32_t fold_ok;             // a near CALL may go on into its callee (chain_ok, no counting)
    int32_t fold_insns;          // callee instructions translated in line, -1 outside a callee
    target_ulong fold_return;    // EIP the folded CALL pushed
    int32_t search;              // the restore search's translation
    int32_t loader_calls;        // direct CALLs looked at for a return-address loader
    int32_t dup_ok;              // a forward Jcc may copy its taken path (the rules of folding)
    int32_t dup_phase;           // 0 none, 1 on the fall-through path, 2 on the taken path's copy
    int32_t dup_insns;           // instructions since the Jcc on the current path, the Jcc -1
    int32_t dup_label;           // where the taken path starts
    target_ulong dup_target;     // its EIP
    uint8_t slot_use[2];         // SLOT_*, tracked while a path is copied
    int32_t slot_short;          // an exit of a copied path found no slot: it takes the probe
    uint8_t slots_taken;         // goto_tb slots some exit of the block uses
    target_ulong slot_eip[2];
    target_ulong code_start;     // linear address of the first code byte, at or before the block's start
    target_ulong code_end;       // linear address past the furthest code byte fetched
    // Linear byte ranges translated, in order, for the log.
    int32_t span_count;
    target_ulong span_start[FOLD_MAX_SPANS], span_end[FOLD_MAX_SPANS];
    uint32_t cpuid_1_edx, cpuid_1_ecx, cpuid_ext_edx, cpuid_ext_ecx;
};

// Decoder-local state of one instruction.
struct DecodeState {
    target_ulong pc_start;       // linear address of the first byte
    int opcode;                  // 0x000-0x1FE (0x100 + second byte after 0F)
    int modrm;                   // the ModRM byte when the row fetched one, else -1
    int rex_w;                   // -1 without REX, else REX.W
    int rex_r;                   // REX.R as 0 or 8
};

#if VEXA_TARGET_BITS == 64
static inline bool code64(const TranslateContext *s) { return s->code_64 != 0; }
static inline int rex_b(const TranslateContext *s) { return s->rex_b; }
static inline int rex_x(const TranslateContext *s) { return s->rex_x; }
#else
static inline bool code64(const TranslateContext *) { return false; }
static inline int rex_b(const TranslateContext *) { return 0; }
static inline int rex_x(const TranslateContext *) { return 0; }
#endif
static inline int wsize(const TranslateContext *s) { return s->op_size + 1; }
static inline int mmu_mode(const TranslateContext *s) { return s->mem_index >= 8 ? 1 : 0; }
static inline int modrm_reg(const TranslateContext *, const DecodeState *d)
{
    return ((d->modrm >> 3) & 7) | d->rex_r;
}
static inline int modrm_rm(const TranslateContext *s, const DecodeState *d)
{
    return (d->modrm & 7) | rex_b(s);
}
static inline bool modrm_is_reg(const DecodeState *d) { return (d->modrm >> 6) == 3; }
static inline target_ulong next_eip(const TranslateContext *s) { return s->cur_pc - s->cs_base; }
static inline target_ulong cur_eip(const TranslateContext *s, const DecodeState *d)
{
    return d->pc_start - s->cs_base;
}

// ---- IR globals (registered once) and per-block temporaries (the driver) ----
extern int env, cc_op, cc_src, cc_dst, cc_tmp, cc_ocf, cc_ocf_orig;
extern int T0, T1, A0, W0, W1, W2, W3, W4, L0, I0, I1, P0, P1;
extern int SPT;                  // the stack pointer within a run of stack ops
extern bool rex_seen;            // byte registers 4-7 are SPL..DIL
// A byte register number that names AH-BH (no REX seen).
static inline bool high_byte_reg(int size, int reg)
{
    return size == SIZE_BYTE && reg >= 4 && reg < 8 && !rex_seen;
}

// ---- decoder entry (translate_decode.cpp) -------------------------------------
target_ulong translate_one_insn(TranslateContext *s, target_ulong pc_start);
void emit_raise_exception(TranslateContext *s, int trap, target_ulong eip);
void restore_eip_cc_op(GuestCpuState *cpu, TranslatedBlock *tb, uintptr_t host_pc, int op_index);
// Code bytes at cur_pc, advancing it.
uint32_t fetch_u8(TranslateContext *s);
uint32_t fetch_u16(TranslateContext *s);
uint32_t fetch_u32(TranslateContext *s);
uint64_t fetch_u64(TranslateContext *s);

// ---- dispatch (translate_table.cpp) ---------------------------------------------
// A row's translation; false sends the instruction to the illegal-opcode exit.
typedef bool TranslateFn(TranslateContext *s, DecodeState *d);
enum : uint16_t {
    OPF_MODRM = 0x1,      // the dispatcher fetches the ModRM byte into d->modrm
    OPF_NO64 = 0x2,       // #UD in 64-bit code (before any further byte)
    OPF_MEM_ONLY = 0x4,   // #UD with a register operand (mod 3)
};
struct OpcodeRow {
    uint16_t flags;
    TranslateFn *fn;      // null: the illegal-opcode exit
};
extern const OpcodeRow opcode_rows[];   // 0x1FF rows

// ---- helpers (translate_helpers.cpp) --------------------------------------------
void register_translator_globals(void);
// Emits a call of fn; ret -1 for none; sizemask as ir_emit_call takes it.
void emit_helper(void *fn, unsigned flags, unsigned sizemask, int ret, int nargs, const int *args);
template <typename F> inline void *helper_addr(F *fn) { return reinterpret_cast<void *>(fn); }

// ---- operands and addresses (translate_operand.cpp) -----------------------------
void emit_reg_read(TranslateContext *s, int size, int reg, int t);
void emit_reg_write(TranslateContext *s, int size, int reg, int t);
void emit_mem_load(TranslateContext *s, int size, bool sign, int t);
void emit_mem_store(TranslateContext *s, int size, int t);
void emit_modrm_address(TranslateContext *s, int modrm);
void skip_modrm_address(TranslateContext *s, int modrm);
void emit_modrm_load_store(TranslateContext *s, int modrm, int size, int reg, bool store);
void emit_add_segment_base(TranslateContext *s);
void emit_add_address_imm(TranslateContext *s, int32_t imm);
void emit_sign_extend(int size, int t);
void emit_zero_extend(int size, int t);
// Immediate of a size code: zero-extended; SIZE_QUAD is 4 bytes sign-extended.
target_ulong fetch_imm(TranslateContext *s, int size);
static inline int imm_bytes(int size) { return size == SIZE_BYTE ? 1 : size == SIZE_WORD ? 2 : 4; }
void emit_store_eip_const(target_ulong eip);
void emit_store_eip(int t);

// ---- integer, data movement, stack (translate_integer.cpp) ----------------------
// ADC, SBB, INC and DEC take CF from emit_carry_in, read before their operands
// (the guessed path's branches would lose the address and source temporaries);
// -1 when no branch is needed: the instruction computes CF in place.
void emit_alu_op(TranslateContext *s, int op, int size, int dest, int carry = -1);
void emit_inc_dec(TranslateContext *s, int size, int dest, int c, int carry);
int emit_carry_in(TranslateContext *s);
// cc_src or cc_dst := a for a cc_op of the given size: below QUAD in vexa-pc64
// the low half only, the high half left undefined (no flag reader takes it).
void emit_cc_word(int size, int g, int a);
void emit_push(TranslateContext *s);
void emit_stack_read(TranslateContext *s);
void emit_stack_linear(TranslateContext *s, int t);
void emit_stack_adjust(TranslateContext *s);
void emit_stack_adjust_by(TranslateContext *s, int32_t addend);
void emit_stack_pop(TranslateContext *s, int32_t addend);
// Stores the stack pointer a run of stack ops deferred.
void emit_stack_flush(TranslateContext *s);
// Whether an instruction of this opcode may defer its stack pointer store.
bool stack_run_member(const TranslateContext *s, int opcode, uint32_t prefixes);
// Ends the run before an instruction that is not in it (translate_block.cpp).
void stack_run_end(TranslateContext *s);

// ---- operands by designation (translate_shift.cpp): a register number, or
// OPND_T0 for the memory operand at A0 (loaded zero-extended by size; a register
// whole, AH-BH as their byte).
void emit_opnd_load(TranslateContext *s, int size, int opnd, int t);
void emit_opnd_store(TranslateContext *s, int size, int opnd, int t);

// ---- port I/O (translate_string.cpp) ---------------------------------------------
// Before a port access with the port in T0: the IOPL/bitmap check and the SVM
// I/O intercept; svm_flags as the intercept's information word takes them.
void emit_io_permission_check(TranslateContext *s, int size, target_ulong eip, uint32_t svm_flags);

// ---- lazy flags (translate_flags.cpp) -------------------------------------------
void emit_cc_flush(TranslateContext *s);
void emit_cc_flush_forget(TranslateContext *s);
void emit_compute_carry(int t);
void emit_compute_eflags(int t);
// CF of the flags as they stand into t (0 or 1), inline where cc_op is known.
void emit_carry(TranslateContext *s, int t);
// The six flags into t, inline for the common cc_op values known at translation.
void emit_eflags(TranslateContext *s, int t);
// With cc_op DYNAMIC: CF, or all six flags, into the local target word t, inline
// when the CPU's cc_op is the guess (guess_cc_op; an ADD/ADC or SUB/SBB guess
// takes either code of the pair) and through the helper otherwise. False (nothing emitted) when there is no usable guess. The
// branches inside end the IR basic block: only locals and globals survive.
bool emit_guessed_carry(TranslateContext *s, int t);
bool emit_guessed_eflags(TranslateContext *s, int t);
void emit_condition_bit(TranslateContext *s, int index);
void emit_condition_branch(TranslateContext *s, int cc, int b, int label);
bool is_fast_condition(int cc, int b);

// ---- the code after a jump (translate_lookahead.cpp) ------------------------------
// True when the instructions at linear pc, on a page the block depends on,
// write all six arithmetic flags before reading any; *end is then past the
// last byte read. Only instructions that cannot fault come before the writer
// (no memory operand, no stack), so an exception frame still holds the flags.
bool flags_written_ahead(const TranslateContext *s, target_ulong pc, target_ulong *end);

// ---- near control transfer and block ends (translate_branch.cpp) -----------------
void emit_block_end(TranslateContext *s);
void emit_direct_jump(TranslateContext *s, target_ulong eip, int slot);
// A path of a copied Jcc has ended at linear end_pc (natural_end: by its own
// exits); true when the taken path's copy starts at *pc.
bool begin_taken_copy(TranslateContext *s, bool natural_end, target_ulong end_pc, target_ulong *pc);
void emit_jump(TranslateContext *s, target_ulong eip);
void emit_debug_trap(TranslateContext *s, target_ulong eip);
bool translate_call_indirect(TranslateContext *s, DecodeState *d);
bool translate_jmp_indirect(TranslateContext *s, DecodeState *d);

// ---- far transfer and traps (translate_far.cpp) ----------------------------------
// INT3 / INT n at cur (EIP store), the helper given next - cur; ends the block.
void emit_software_interrupt(TranslateContext *s, int vector, target_ulong cur, target_ulong next);

// ---- segment and system instructions (translate_system.cpp) ----------------------
// Loads the selector in T0 into segment seg (faults at eip); sets end_state
// when the block must end after the instruction (the caller then stores the
// next EIP and ends the block once its own work is emitted).
void emit_load_segment(TranslateContext *s, int seg, target_ulong eip);

// ---- block drivers (translate_block.cpp) ----------------------------------------
// An INC or DEC of a register under a run-time cc_op leaves cc_op, cc_src and
// cc_dst as they were: its CF is the CPU's, its result the register. The flags
// are written when an instruction that may read them comes; one that writes
// them all makes them dead. Until then the instruction records carry this code
// in place of a cc_op, and a fault derives the flags from it.
// An AND, OR or XOR of a register (not AH-BH) leaves its flags pending the
// same way: they are the register's, with static_cc_op already its LOGIC code.
enum { CC_PENDING = 0x100 };
enum { PENDING_INC, PENDING_DEC, PENDING_LOGIC };
static inline int cc_pending_code(int size, int reg, int kind)
{
    return CC_PENDING | (kind << 6) | (size << 4) | reg;
}
static inline int cc_pending_reg(int code) { return code & 15; }
static inline int cc_pending_size(int code) { return (code >> 4) & 3; }
static inline bool cc_pending_logic(int code) { return ((code >> 6) & 3) == PENDING_LOGIC; }
// The cc_op the flags take once written.
static inline int cc_pending_cc_op(int code)
{
    static const int base[3] = { CC_OP_INCB, CC_OP_DECB, CC_OP_LOGICB };
    return base[(code >> 6) & 3] + cc_pending_size(code);
}
// Writes the flags of a pending INC/DEC (nothing when none is).
void cc_pending_flush(TranslateContext *s);
// Ops and parameters a flush may take, on top of one instruction's.
enum { CC_FLUSH_OPS = 48, CC_FLUSH_PARAMS = 256 };
void translate_block(GuestCpuState *cpu, TranslatedBlock *tb);
void translate_block_search_pc(GuestCpuState *cpu, TranslatedBlock *tb);
// Room one instruction may take in the op and parameter buffers; a block stops
// adding instructions when less than this (plus the closing ops) is left.
// Both include a deferred stack pointer store.
enum { INSN_MAX_OPS = 104, INSN_MAX_PARAMS = 800, BLOCK_CLOSE_OPS = 24, BLOCK_CLOSE_PARAMS = 128 };

// Row handlers of the families (referenced by the dispatch table).
TranslateFn translate_alu, translate_inc_dec_reg, translate_push_reg, translate_pop_reg,
    translate_pusha, translate_popa, translate_movsxd, translate_push_imm, translate_group1,
    translate_test, translate_xchg, translate_mov, translate_lea, translate_pop_ev,
    translate_nop_xchg, translate_xchg_ax, translate_cbw, translate_cwd, translate_mov_moffs,
    translate_test_imm, translate_mov_reg_imm, translate_mov_ev_imm, translate_xlat,
    translate_group4, translate_group5, translate_movzx_movsx, translate_movnti,
    translate_setcc, translate_cmovcc, translate_flag_op,
    translate_jcc, translate_loop, translate_call_rel, translate_jmp_rel, translate_ret_near,
    // shifts and bits
    translate_shift_group, translate_shld_shrd, translate_bt, translate_bt_imm, translate_bsf_bsr,
    translate_popcnt,
    // multiply, divide, decimal, exchange
    translate_group3, translate_imul, translate_decimal, translate_aam_aad, translate_salc,
    translate_cmpxchg, translate_xadd, translate_cmpxchg8b, translate_bswap,
    // strings and ports
    translate_string, translate_in_out,
    // far transfer, traps, ENTER/LEAVE, BOUND
    translate_ljmp_direct, translate_lcall_direct, translate_group5_far, translate_retf,
    translate_int3, translate_int, translate_into, translate_iret, translate_enter, translate_leave,
    translate_bound,
    // segment, privileged and system instructions
    translate_push_sreg, translate_pop_sreg, translate_mov_from_sreg, translate_mov_to_sreg,
    translate_load_far_pointer, translate_group6, translate_group7, translate_lar_lsl,
    translate_arpl_movsxd, translate_clts, translate_invd, translate_hint_nop, translate_mov_cr,
    translate_mov_dr, translate_msr, translate_rdtsc, translate_rdpmc, translate_cpuid,
    translate_sysenter, translate_syscall, translate_sysret, translate_rsm, translate_hlt,
    translate_cli_sti, translate_pushf, translate_popf, translate_sahf_lahf;
