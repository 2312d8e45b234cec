// Intermediate code and the code generator that turns it into host code.
//
// One code generator per process, on the CPU thread: one IrContext (`ir_ctx`),
// one op buffer and one parameter buffer. The translator appends ops with the
// ir_gen_op* inlines, builds temporaries, constants, labels and calls with the
// constructors below, terminates the list with ir_gen_end() and hands it to
// ir_generate. Every op works on 32-bit values; a 64-bit value is a pair of
// 32-bit temporaries (index, index + 1), low half first.
//
// This file is built once for both programs: the width of guest addresses
// reaches it only through IrTargetConfig::guest_addr_words.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>

enum {
    IR_MAX_TEMPS = 512,         // globals included
    IR_MAX_LABELS = 512,        // per block
    IR_MAX_OPS = 512,           // op codes per block (the end code has a slot of its own)
    IR_MAX_PARAMS = 5120,       // argument words per block
    IR_POOL_CHUNK = 32768,      // bytes of data per pool chunk
    IR_NB_REGS = 8,             // host registers
    IR_MAX_OP_ARGS = 8,         // outputs + inputs + constants of a fixed-layout op
    IR_TLB_ENTRIES = 1024,      // soft-TLB entries per MMU mode
    IR_TLB_MODES = 2,
    IR_ENTRY_AREA_SIZE = 1024,  // block entry area: prologue and epilogue
};

// Op codes, in table order.
enum IrOpc : uint16_t {
    IR_OP_end, IR_OP_nop, IR_OP_nop1, IR_OP_nop2, IR_OP_nop3, IR_OP_nopn,
    IR_OP_discard, IR_OP_set_label, IR_OP_call, IR_OP_jmp, IR_OP_br,
    IR_OP_mov_i32, IR_OP_movi_i32,
    IR_OP_ld8u_i32, IR_OP_ld8s_i32, IR_OP_ld16u_i32, IR_OP_ld16s_i32, IR_OP_ld_i32,
    IR_OP_st8_i32, IR_OP_st16_i32, IR_OP_st_i32,
    IR_OP_add_i32, IR_OP_sub_i32, IR_OP_mul_i32, IR_OP_div2_i32, IR_OP_divu2_i32,
    IR_OP_and_i32, IR_OP_or_i32, IR_OP_xor_i32,
    IR_OP_shl_i32, IR_OP_shr_i32, IR_OP_sar_i32, IR_OP_rotl_i32, IR_OP_rotr_i32,
    IR_OP_brcond_i32, IR_OP_add2_i32, IR_OP_sub2_i32, IR_OP_brcond2_i32, IR_OP_mulu2_i32,
    IR_OP_ext8s_i32, IR_OP_ext16s_i32, IR_OP_bswap16_i32, IR_OP_bswap32_i32,
    IR_OP_not_i32, IR_OP_neg_i32, IR_OP_setcond_i32, IR_OP_movcond_i32,
    IR_OP_debug_insn_start, IR_OP_exit_tb, IR_OP_goto_tb, IR_OP_lookup_tb,
    IR_OP_vexa_ld8u, IR_OP_vexa_ld8s, IR_OP_vexa_ld16u, IR_OP_vexa_ld16s,
    IR_OP_vexa_ld32u, IR_OP_vexa_ld32s, IR_OP_vexa_ld64,
    IR_OP_vexa_st8, IR_OP_vexa_st16, IR_OP_vexa_st32, IR_OP_vexa_st64,
    // Accesses within one guest page with one TLB lookup. The first (_keep)
    // checks that the group's bytes (its constants lo, span: from its own
    // address + lo, span bytes) lie in the page its tag names, also checks
    // the write tag when a later member stores, and gives the entry's addend
    // (host page less guest page), or 0 when a check fails or it took the
    // slow path; each later one (_via) adds it to its own address when it is
    // not 0 and takes its slow path otherwise (an addend that is 0 only costs
    // a call). A _via's address is its address words plus its last constant,
    // a displacement.
    IR_OP_vexa_ld8u_keep, IR_OP_vexa_ld8s_keep, IR_OP_vexa_ld16u_keep, IR_OP_vexa_ld16s_keep,
    IR_OP_vexa_ld32u_keep, IR_OP_vexa_ld64_keep,
    IR_OP_vexa_st8_keep, IR_OP_vexa_st16_keep, IR_OP_vexa_st32_keep, IR_OP_vexa_st64_keep,
    IR_OP_vexa_ld8u_via, IR_OP_vexa_ld8s_via, IR_OP_vexa_ld16u_via, IR_OP_vexa_ld16s_via,
    IR_OP_vexa_ld32u_via, IR_OP_vexa_ld64_via,
    IR_OP_vexa_st8_via, IR_OP_vexa_st16_via, IR_OP_vexa_st32_via, IR_OP_vexa_st64_via,
    // out_lo, out_hi := in_lo, in_hi: what the optimizer leaves of a pair op
    // that gives back one of its operands (no output is an input).
    IR_OP_mov2_i32,
    // out_lo := in_lo +/- in2_lo: what liveness leaves of add2/sub2 whose high
    // output is dead (out_lo, in_lo, in2_lo, then three unused words).
    IR_OP_add2lo_i32, IR_OP_sub2lo_i32,
    // out := a * b, low word: what liveness leaves of mulu2 whose high output
    // is dead (out, a, b, then one unused word).
    IR_OP_mul2lo_i32,
    // 16 bytes between guest memory and the CPU state at a constant offset
    // from the env register (address words, then the offset and the mode):
    // two 8-byte accesses, low first, on the miss path.
    IR_OP_vexa_ld128, IR_OP_vexa_st128,
    // Their grouped forms: as the 8-byte and narrower ones, the addend first
    // (an output of _keep, an input of _via), then the plain op's words and
    // on _keep the group's lo and span, on _via the displacement.
    IR_OP_vexa_ld128_keep, IR_OP_vexa_st128_keep, IR_OP_vexa_ld128_via, IR_OP_vexa_st128_via,
    // The host's own SSE operation on two 16-byte slots of the CPU state, the
    // first also the destination: env, then the slots' offsets and the
    // operation (the opcode byte after 0F; | 0x100: with the 66 prefix).
    IR_OP_vec_op,
    // out := the byte mask (PMOVMSKB) of the slot at env + offset.
    IR_OP_vec_movmsk,
    // The 16-byte slot at env + offset := lo, hi, then zeros: one store, which
    // a later 16-byte read of the slot can be forwarded from (env, lo, hi, offset).
    IR_OP_vec_movd,
    // out := the index of the lowest (bsf) or highest (bsr) set bit of in,
    // which is not 0: the host's own BSF and BSR.
    IR_OP_bsf_i32, IR_OP_bsr_i32,
    // out := ZF, PF and CF, at their EFLAGS bits, of the host's UCOMISS (or
    // UCOMISD when the last word is 1) of the low elements of the slots at
    // env + a and env + b (env, a, b, double).
    IR_OP_vec_ucomis,
    IR_OP_COUNT
};

// jump_reset_offset of a slot no goto_tb has taken yet.
enum { IR_SLOT_UNUSED = 0xffff };

// A keep's span word: a later member stores (the write tag must hit).
enum { IR_KEEP_CHECK_WRITE = 0x10000 };

// Conditions of brcond_i32 / brcond2_i32 / setcond_i32 / movcond_i32
// (setcond_i32 out, a, b, cond: out = 1 when it holds, else 0; movcond_i32
// out, a, b, x, y, cond: out = x when it holds, else y). Each one's opposite
// is cond ^ 1. TSTEQ / TSTNE: a & b is zero / not zero (not brcond2_i32).
enum IrCond {
    IR_COND_EQ, IR_COND_NE, IR_COND_LT, IR_COND_GE, IR_COND_LE, IR_COND_GT,
    IR_COND_LTU, IR_COND_GEU, IR_COND_LEU, IR_COND_GTU, IR_COND_TSTEQ, IR_COND_TSTNE,
};

enum {                              // IrOpDef::flags
    IR_OPF_BB_END = 0x01,           // ends a basic block
    IR_OPF_CALL_CLOBBER = 0x02,     // clobbers EAX/ECX/EDX and may modify any global
    IR_OPF_SIDE_EFFECTS = 0x04,     // never removed by liveness
};

enum {                              // call flags
    IR_CALL_TYPE_MASK = 0x0f,       // leading argument words passed in EAX, EDX, ECX (0..3)
    IR_CALL_PURE = 0x10,            // no side effects: deleted when its results are dead
    IR_CALL_CONST = 0x20,           // reads no globals: no write-back before it
};
enum { IR_CALL_DUMMY_ARG = -1 };    // an argument word skipped everywhere

struct IrArgConstraint {
    uint16_t flags;                 // IR_CT_*
    uint8_t alias_index;            // output (for IR_CT_IALIAS) or input (IR_CT_OALIAS) index
    uint32_t regs;                  // allowed host registers, bit per register number
};
enum {
    IR_CT_REG = 0x01, IR_CT_CONST = 0x02, IR_CT_IALIAS = 0x40, IR_CT_OALIAS = 0x80,
};

struct IrOpDef {
    const char *name;
    uint8_t nb_oargs, nb_iargs, nb_cargs, nb_args;  // words
    uint8_t flags;                  // IR_OPF_*
    IrArgConstraint *args_ct;       // one per output and input
    int *sorted_args;               // outputs then inputs, most constrained first
};

enum { IR_TYPE_I32 = 0, IR_TYPE_I64 = 1 };
enum { IR_VAL_DEAD = 0, IR_VAL_REG = 1, IR_VAL_MEM = 2, IR_VAL_CONST = 3 };
enum {                              // IrTemp::flags
    IR_TEMPF_FIXED = 0x01,          // fixed in a host register
    IR_TEMPF_COHERENT = 0x02,       // memory copy is up to date
    IR_TEMPF_MEM_ALLOC = 0x04,      // memory slot assigned
    IR_TEMPF_LOCAL = 0x08,          // keeps its value across labels and block ends
    IR_TEMPF_ALLOCATED = 0x10,
    IR_TEMPF_AT_ALIAS = 0x20,       // IR_VAL_MEM: the value is at its alias, not in its slot
    IR_TEMPF_REMAT = 0x40,          // IR_VAL_REG holding its constant val: a spill stores nothing
};

struct IrTemp {
    uint8_t base_type;              // IR_TYPE_I64 on the first half of a pair, both halves of a 64-bit global
    uint8_t type;                   // always IR_TYPE_I32 on this host
    uint8_t val_type;               // IR_VAL_*
    int8_t reg;                     // IR_VAL_REG, or the register of a fixed global
    uint32_t val;                   // IR_VAL_CONST
    int8_t mem_reg;                 // memory home: base register
    int32_t mem_offset;             //              and offset (spill slot for temporaries)
    uint8_t flags;                  // IR_TEMPF_*
    int16_t next_free;              // next free temporary of the same class, -1 none
    const char *name;               // globals only
    // Per-block temporaries: a word of the CPU state that holds the same value
    // (a spill there needs no store); alias_reg -1 none.
    int8_t alias_reg;
    int32_t alias_offset;
};

struct IrRelocation {
    IrRelocation *next;
    int kind;                       // 1 absolute 32-bit, 2 32-bit PC-relative
    uint8_t *place;                 // the 32-bit field to patch
    intptr_t addend;
};

struct IrLabel {
    int has_value;
    // Its brcond mostly branches: when it is a side exit whose region holds
    // no label or branch, the region goes after the block's code.
    bool taken_mostly;
    union {
        uint8_t *addr;              // once placed
        IrRelocation *first_reloc;  // pending patches before
    };
};

struct IrPoolChunk {
    IrPoolChunk *next;
    int size;                       // bytes of data
    alignas(8) uint8_t data[];
};

struct IrHelperEntry {
    uintptr_t func;
    const char *name;
};

// What the back-end needs to know of the guest and of the engine around it.
// The engine fills this from the real CPU state layout and slow paths; tests
// give a fake TLB and fake slow paths.
struct IrTargetConfig {
    int guest_addr_words;           // 2 for 64-bit guests, 1 for 32-bit guests
    int tlb_offset;                 // env offset of MMU mode 0, entry 0
    int tlb_entry_bits;             // log2 of the entry size (5: 32 bytes, 4: 16 bytes)
    int tlb_read_tag;               // offsets inside an entry
    int tlb_write_tag;
    int tlb_addend;
    // regparm(3): loads (address, mode) -> value; stores (address, value, mode).
    // Index by size: 0 byte, 1 16-bit, 2 32-bit, 3 64-bit.
    void *slow_load[4];
    void *slow_store[4];
    uint8_t *block_entry_area;      // IR_ENTRY_AREA_SIZE executable bytes (ir_map_code_memory)
    // cdecl (env) -> host code of the block to run next, 0 to leave with
    // EAX = 0. Null: lookup_tb is a plain exit.
    void *lookup_block;
    // What lookup_tb's inline hit path reads before it falls back on
    // lookup_block: env offsets of the block key (pc = cs_base + eip, flags =
    // hidden | (eflags & eflags_mask)), of the CPU's requests, accelerator
    // mode word (0: none), jump cache (pointers indexed by the engine's hash)
    // and running block; the key and code fields of a block record.
    struct {
        bool enabled;
        bool light_publish;         // no fence after storing the running block
        int eip, cs_base, hidden_flags, eflags;
        uint32_t eflags_mask;
        int interrupt_request, exit_request, accel_mode;
        int jump_cache, running_block;
        int tb_pc, tb_cs_base, tb_flags, tb_code;
        // jump_cache_hash: t = pc ^ pc >> slot_bits,
        // (t >> (12 - slot_bits) & (size - 1 << slot_bits)) | (t & (1 << slot_bits) - 1).
        int hash_slot_bits, hash_size;
    } probe;
    // Fixed-base offsets [lo, hi) that no guest memory op writes, slow paths
    // and device callbacks included: known values there survive such ops.
    int mem_op_kept_lo, mem_op_kept_hi;
    bool host_rorx;                 // the host has BMI2: the TLB index takes one rorx
};

// jump_guarded: a guarded slot whose EIP was a constant, guarded by no compare.
enum { IR_GUARD_KNOWN_EIP = 4 };
// The last word of lookup_tb (eip words, chain, this): the translator knew
// the EIP (no compare), or slot 1 is free for a second guarded successor
// tried after the chain's slot 0.
enum { IR_LOOKUP_KNOWN_EIP = 1, IR_LOOKUP_TWO_WAY = 2 };

struct IrContext {
    uint8_t *pool_cur, *pool_end;
    IrPoolChunk *pool_first, *pool_current;
    IrLabel *labels;
    int nb_labels;
    IrTemp *temps;
    int nb_globals;
    int nb_temps;
    int first_free_temp[4];         // 32-bit, 64-bit, local 32-bit, local 64-bit
    uint8_t *code_buf;              // start of the block being generated
    void **jump_target;             // the block's jump_target[2] (for goto_tb)
    uint16_t *jump_reset_offset;    // the block's jump_reset_offset[2], IR_SLOT_UNUSED before generation
    uint8_t *jump_guarded;          // the block's mask of slots behind an EIP guard (lookup_tb),
                                    // and IR_GUARD_KNOWN_EIP << slot for those without compares
    uint16_t *op_dead_iargs;        // per op index: bit i = input i dies there
    // Per label: entered only by one forward brcond whose fall-through
    // leaves the block before it; the state at that brcond holds there.
    uint8_t *side_exit;
    uint8_t **label_dead;           // side-exit labels: per temporary, dead after the label
    int reg_to_temp[IR_NB_REGS];    // -1 free
    uint32_t reserved_regs;
    int frame_offset, frame_start, frame_end, frame_reg;
    uint8_t *code_ptr;
    IrTemp temps_buf[IR_MAX_TEMPS];
    IrHelperEntry *helpers;
    int nb_helpers, allocated_helpers, helpers_sorted;

    // Code buffer bound: code is never written at or past code_limit. An append
    // that would sets code_overflow (sticky for the block) and is dropped.
    uint8_t *code_limit;
    bool code_overflow;
    // ZF stands for register zf_reg being zero while code_ptr is zf_end: an
    // ALU op wrote it last and no label has been placed since.
    uint8_t *zf_end;
    int zf_reg;
    // Host XMM0 holds the 16 bytes of the CPU state at env + xmm0_slot (-1:
    // nothing known): the last 16-byte op left them there and no label, call
    // or store to the state has come since.
    int32_t xmm0_slot;
    int current_op;                 // index of the op being emitted
    // The access groups' addend temporaries, set by ir_pair_accesses: a
    // guest access's miss path zeroes those that hold a value.
    int addend_temps[3];
    int nb_addend_temps;
    IrTargetConfig target;
    uint8_t *exit_target;           // epilogue: target of every block exit
    uint8_t *prologue;
    IrOpDef op_defs[IR_OP_COUNT];   // the op table with this guest's address width
    IrArgConstraint ct_buf[int(IR_OP_COUNT) * IR_MAX_OP_ARGS];
    int sorted_buf[int(IR_OP_COUNT) * IR_MAX_OP_ARGS];
};

extern IrContext ir_ctx;
extern uint16_t ir_op_buffer[IR_MAX_OPS + 1];
extern uint32_t ir_param_buffer[IR_MAX_PARAMS];
extern uint16_t *ir_op_ptr;
extern uint32_t *ir_param_ptr;

// The code generator's fatal error: "<path>:<line>: tcg fatal error" on stderr, abort.
[[noreturn]] void ir_fatal_at(const char *path, int line);
// Op or parameter buffer full: a translator that ignores the op budget.
[[noreturn]] void ir_buffers_full();

// ---- appending ops (bounded: an overflow is fatal before anything is written)

static inline uint32_t *ir_gen_reserve(IrOpc opc, int nwords)
{
    if (ir_op_ptr >= ir_op_buffer + int(IR_MAX_OPS) ||
        nwords > ir_param_buffer + int(IR_MAX_PARAMS) - ir_param_ptr)
        ir_buffers_full();
    *ir_op_ptr++ = opc;
    uint32_t *p = ir_param_ptr;
    ir_param_ptr += nwords;
    return p;
}
static inline void ir_gen_op0(IrOpc opc) { ir_gen_reserve(opc, 0); }
static inline void ir_gen_op1(IrOpc opc, uint32_t a) { ir_gen_reserve(opc, 1)[0] = a; }
static inline void ir_gen_op2(IrOpc opc, uint32_t a, uint32_t b)
{
    uint32_t *p = ir_gen_reserve(opc, 2);
    p[0] = a, p[1] = b;
}
static inline void ir_gen_op3(IrOpc opc, uint32_t a, uint32_t b, uint32_t c)
{
    uint32_t *p = ir_gen_reserve(opc, 3);
    p[0] = a, p[1] = b, p[2] = c;
}
static inline void ir_gen_op4(IrOpc opc, uint32_t a, uint32_t b, uint32_t c, uint32_t d)
{
    uint32_t *p = ir_gen_reserve(opc, 4);
    p[0] = a, p[1] = b, p[2] = c, p[3] = d;
}
static inline void ir_gen_op5(IrOpc opc, uint32_t a, uint32_t b, uint32_t c, uint32_t d,
                              uint32_t e)
{
    uint32_t *p = ir_gen_reserve(opc, 5);
    p[0] = a, p[1] = b, p[2] = c, p[3] = d, p[4] = e;
}
static inline void ir_gen_op6(IrOpc opc, uint32_t a, uint32_t b, uint32_t c, uint32_t d,
                              uint32_t e, uint32_t f)
{
    uint32_t *p = ir_gen_reserve(opc, 6);
    p[0] = a, p[1] = b, p[2] = c, p[3] = d, p[4] = e, p[5] = f;
}
// Terminates the list; ir_op_ptr does not move.
static inline void ir_gen_end() { *ir_op_ptr = IR_OP_end; }

// ---- context and blocks

// Once at engine start: zeroes the context, builds the op table for the guest's
// address width, initialises the back-end and writes the prologue and epilogue
// into config->block_entry_area.
void ir_init_context(IrContext *s, const IrTargetConfig *config);
// At every block start: forgets per-block temporaries, labels and pool memory.
void ir_start_function(IrContext *s);
// The spill area: 4-byte slots at [reg + start, reg + start + size).
void ir_set_frame(IrContext *s, int reg, int start, int size);

// ---- globals (created once, before any block)
int ir_new_global_reg(int reg, const char *name);
int ir_new_global_mem_i32(int reg, int offset, const char *name);
int ir_new_global_mem_i64(int reg, int offset, const char *name);   // index of the low half

// ---- per-block temporaries
int ir_new_temp_i32(bool local);
int ir_new_temp_i64(bool local);                 // index of the low half
void ir_free_temp_i32(int idx);
void ir_free_temp_i64(int idx);
int ir_const_i32(uint32_t value);
int ir_const_i64(uint64_t value);
int ir_const_local_i32(uint32_t value);
int ir_const_local_i64(uint64_t value);
// The global's name, or "loc%d" / "tmp%d" counted from the first per-block temporary.
char *ir_temp_name(IrContext *s, char *buf, int size, int idx);

int ir_new_label();
void ir_label_taken_mostly(int label);

// Appends a call op. sizemask bit 0: the result is 64-bit (ret, ret + 1);
// bit i + 1: argument i is 64-bit. ret is -1 for no result.
void ir_emit_call(IrContext *s, int func, unsigned flags, unsigned sizemask, int ret,
                  int nargs, const int *args);
void ir_register_helper(void *func, const char *name);

// 64-bit shift of the pair arg by the constant c (0..63) into the pair ret.
void ir_emit_shift64_const(int ret, int arg, int c, bool right, bool arith);

// Per-block memory, valid until the next ir_start_function.
void *ir_pool_alloc(size_t size);

void ir_dump_ops(IrContext *s, FILE *out);
void ir_dump_profile(FILE *out, int (*print)(FILE *, const char *, ...));

// ---- code generation

// Generates the op list at code_start; returns the size in bytes, or -1 when
// the code would pass s->code_limit (nothing is written past it then).
int ir_generate(IrContext *s, uint8_t *code_start);
// Regenerates the same code and returns the index in ir_op_buffer of the first
// op after which more than `offset` bytes are written; -1 when `end` comes first
// or offset is negative.
int ir_generate_search_pc(IrContext *s, uint8_t *code_start, long offset);
// Forwards loads from the CPU state within basic blocks (ops stay one for one).
void ir_optimize(IrContext *s);
// Guest accesses of one MMU mode whose addresses are one value plus
// constants, within a few bytes of each other and with only pure ops between
// them, become a _keep followed by _via ops (ops stay one for one).
void ir_pair_accesses(IrContext *s);
void ir_liveness(IrContext *s);
