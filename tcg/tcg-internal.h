// Declarations shared by the generic code generator and its host back-end.
#pragma once
#include "tcg/tcg.h"

// Fatal internal limits name the generic part or the back-end, whichever file
// of the two the check sits in.
#define IR_FATAL() ir_fatal_at("tcg/tcg", __LINE__)
#define IR_TARGET_FATAL() ir_fatal_at("tcg/i386/tcg-target", __LINE__)

// Allocation steps (tcg-alloc.cpp).
int ir_alloc_register(IrContext *s, uint32_t allowed, uint32_t excluded);
void ir_spill_register(IrContext *s, int reg);
void ir_save_globals(IrContext *s, int temp, uint32_t excluded);

// Out-of-line miss paths of the guest memory ops (back-end): forgotten at the
// start of a block, emitted after its code at the end. ir_ldst_end returns the
// op whose miss path holds code offset search_pc, or -1.
void ir_ldst_begin(IrContext *s);
int ir_ldst_end(IrContext *s, long search_pc);

// brcond ops (by index) that the optimizer found comparing x & y with zero:
// liveness makes them a test of x and y when the AND's result out is dead
// after them. Forgotten at each block start.
enum { IR_MAX_TEST_FORMS = 8 };
struct IrTestForm {
    int op_index;
    uint32_t x, y, out;
};
extern IrTestForm ir_test_forms[IR_MAX_TEST_FORMS];
extern int ir_nb_test_forms;

// Marks the side-exit labels of the op list (tcg.cpp).
enum { IR_MAX_SIDE_DEPTH = 4 };
void ir_find_side_exits(IrContext *s);

// The label a brcond branches to, -1 for any other op.
static inline int ir_brcond_label(int opc, const uint32_t *args)
{
    return opc == IR_OP_brcond_i32 ? int(args[3]) : opc == IR_OP_brcond2_i32 ? int(args[5]) : -1;
}

// The label of a brcond when it is a side exit, else -1.
static inline int ir_side_exit_label(const IrContext *s, int opc, const uint32_t *args)
{
    int l = ir_brcond_label(opc, args);
    return l >= 0 && s->side_exit[l] ? l : -1;
}

// A word of the CPU state that the guest memory op being emitted leaves
// stale on its hit path (a dirty global): its miss path writes it before the
// helper call, so that a fault, a watchpoint or a code write there sees the
// CPU state complete. The value comes from a register the call keeps or is a
// constant. Set by the allocator for each such op.
enum { IR_SYNC_REG, IR_SYNC_CONST, IR_SYNC_ZERO_REG };
struct IrSyncStore {
    int8_t kind;
    int8_t reg;                     // IR_SYNC_REG, IR_SYNC_ZERO_REG
    int8_t base;
    int32_t offset;
    uint32_t value;                 // IR_SYNC_CONST
};
extern const IrSyncStore *ir_mem_sync;
extern int ir_mem_nb_sync;

// A guest memory access: plain, or either half of a pair.
static inline bool ir_guest_mem_op(int opc)
{
    return (opc >= IR_OP_vexa_ld8u && opc <= IR_OP_vexa_st64_via) ||
           (opc >= IR_OP_vexa_ld128 && opc <= IR_OP_vexa_st128_via);
}

// A later member of an access group: it reads the group's addend.
static inline bool ir_group_via(int opc)
{
    return (opc >= IR_OP_vexa_ld8u_via && opc <= IR_OP_vexa_st64_via) ||
           opc == IR_OP_vexa_ld128_via || opc == IR_OP_vexa_st128_via;
}

// A 16-byte load, plain or grouped: it writes the CPU state.
static inline bool ir_loads_to_state(int opc)
{
    return opc == IR_OP_vexa_ld128 || opc == IR_OP_vexa_ld128_keep || opc == IR_OP_vexa_ld128_via;
}

static inline bool ir_fits_i8(intptr_t v) { return v == (int8_t)v; }

// Parameter words of the op opc whose words start at args: a call and a
// multi-word nop say how many they take.
static inline int ir_op_words(const IrContext *s, int opc, const uint32_t *args)
{
    switch (opc) {
    case IR_OP_call: return int(args[(args[0] >> 16) + (args[0] & 0xffff) + 2]);
    case IR_OP_nopn: return int(args[0]);
    default: return s->op_defs[opc].nb_args;
    }
}
