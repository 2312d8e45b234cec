// i386 host back-end: register facts, op lowering, jumps, guest memory
// accesses, prologue and epilogue, entry into generated code, and the 64-bit
// run-time helpers that generated code calls.
#pragma once
#include "tcg/tcg.h"

enum IrHostReg {
    IR_REG_EAX, IR_REG_ECX, IR_REG_EDX, IR_REG_EBX,
    IR_REG_ESP, IR_REG_EBP, IR_REG_ESI, IR_REG_EDI,
};

enum : uint32_t {
    IR_TARGET_AVAILABLE_REGS = 0xff,
    IR_TARGET_CALL_CLOBBER_REGS = (1u << IR_REG_EAX) | (1u << IR_REG_ECX) | (1u << IR_REG_EDX),
    // a guest memory access: its miss path keeps ECX
    IR_TARGET_MEM_CLOBBER_REGS = (1u << IR_REG_EAX) | (1u << IR_REG_EDX),
};
enum { IR_STATIC_CALL_ARGS_SIZE = 128 };     // outgoing argument area below the saved registers

extern const int ir_target_reg_alloc_order[7];
extern const int ir_target_call_iarg_regs[3];
extern const int ir_target_call_oarg_regs[2];

// Back-end set-up from ir_init_context: reserved registers, constraint table.
void ir_target_init(IrContext *s);
// Fills every listed op's constraints and sorted order from the table.
void ir_parse_constraints(IrContext *s);
// One op's constraints from its strings (outputs then inputs); a bad letter
// prints "Invalid constraint ..." and exits with status 1.
void ir_parse_op_constraints(IrContext *s, int opc, const char *const *strs);
void ir_target_prologue(IrContext *s);

// Forms the allocator uses.
void ir_out_mov(IrContext *s, int r, int src);
void ir_out_movi(IrContext *s, int r, uint32_t value);
void ir_out_ld(IrContext *s, int r, int base, int32_t offset);
void ir_out_st(IrContext *s, int r, int base, int32_t offset);
void ir_out_sti(IrContext *s, uint32_t value, int base, int32_t offset);
void ir_out_addi(IrContext *s, int r, int32_t value);
// r = base + index (index -1: none) + disp, flags untouched.
void ir_out_lea(IrContext *s, int r, int base, int index, int32_t disp, int shift = 0);

// Emits one op with registers / constants in args (const_args[i] marks a constant).
void ir_out_op(IrContext *s, int opc, const uint32_t *args, const int *const_args);

void ir_emit_jump_to_label(IrContext *s, int cc, int label);      // cc -1: always
void ir_emit_compare_branch(IrContext *s, int cond, int a, uint32_t b, bool b_const, int label);
void ir_emit_branch_double(IrContext *s, const uint32_t *args, const int *const_args);
void ir_patch_relocation(IrLabel *l, uint8_t *place, int kind, intptr_t addend);
void ir_place_label(IrContext *s, int label, uint8_t *addr);
// A lookup_tb with a chain value guards its slot with a compare of the stored
// EIP against a constant: until armed every run leaves through the slot's exit
// (the loop then chains it), armed a miss takes the successor probe. Both
// only from the CPU thread while the block does not run.
void ir_target_arm_guard(uint8_t *reset);
void ir_target_set_guard(uint8_t *reset, uint64_t eip);
// A goto_tb slot's jump, whose fall-through is reset: its target (reset
// itself when unchained). One aligned store, safe while the block runs.
void ir_target_set_slot(uint8_t *reset, const uint8_t *target);
// A guard without compares (its lookup_tb knew the EIP): its exit is turned
// into a jump to the probe, for a successor that cannot be chained.
void ir_target_exit_to_probe(uint8_t *reset);
// kind: 0 u8, 1 u16, 2 u32, 3 u64, 4 s8, 5 s16
void ir_emit_guest_load(IrContext *s, const uint32_t *args, const int *const_args, int kind);
void ir_emit_guest_store(IrContext *s, const uint32_t *args, const int *const_args, int size);
void ir_emit_guest_access128(IrContext *s, const uint32_t *args, const int *const_args, bool load);
// Paired forms; index: ld8u ld8s ld16u ld16s ld32u ld64 st8 st16 st32 st64.
void ir_emit_guest_access_keep(IrContext *s, const uint32_t *args, const int *const_args, int index);
void ir_emit_guest_access_via(IrContext *s, const uint32_t *args, const int *const_args, int index);
void ir_emit_guest_access128_keep(IrContext *s, const uint32_t *args, const int *const_args, bool load);
void ir_emit_guest_access128_via(IrContext *s, const uint32_t *args, const int *const_args, bool load);

// ---- executable memory and entry

struct IrCodeMemory {
    uint8_t *block_entry_area;      // IR_ENTRY_AREA_SIZE bytes at the start of the mapping
    uint8_t *code_buffer;           // code_size bytes right after
    size_t code_size;
};
// One read-write-execute mapping; prints an error and exits with status 1 when
// the host refuses it.
IrCodeMemory ir_map_code_memory(size_t code_size);
void ir_unmap_code_memory(IrCodeMemory *m);

// Runs generated code at `code` with EBP = env through the prologue; returns the
// exit_tb value. Guest exceptions may leave it with longjmp.
uint32_t ir_exec_code(IrContext *s, void *env, const void *code);

// ---- run-time helpers (cdecl, arguments on the stack, results in EDX:EAX)
extern "C" {
uint64_t runtime_shl64(uint64_t value, uint64_t count);
uint64_t runtime_shr64(uint64_t value, uint64_t count);
uint64_t runtime_sar64(uint64_t value, uint64_t count);
uint64_t runtime_div64(uint64_t a, uint64_t b);
uint64_t runtime_rem64(uint64_t a, uint64_t b);
uint64_t runtime_divu64(uint64_t a, uint64_t b);
uint64_t runtime_urem64(uint64_t a, uint64_t b);
}
