// The translator's IR globals over GuestCpuState and the registry of the
// helpers that generated code calls (the names serve the IR dump).
#include <cstddef>
#include "tcg/i386/tcg-target.h"
#include "x86/cc_helper.h"
#include "x86/cpu_model.h"
#include "x86/cpu_neighbours.h"
#include "x86/int_helper.h"
#include "x86/translate.h"
#include "x86/translate_ir.h"
#include "x86/translate_neighbours.h"

int env, cc_op, cc_src, cc_dst, cc_tmp;

struct HelperRow {
    void *fn;
    const char *name;
};
#define H(f) { helper_addr(f), #f }

// Registration order, by family. Families whose helpers are not part of the
// program yet (segment loads, far transfers, system instructions, port I/O,
// x87, MMX/SSE) get their rows together with their translation.
static const HelperRow helper_rows[] = {
    // lazy flags and EFLAGS
    H(cc_compute_all), H(cc_compute_c), H(lock), H(unlock), H(write_eflags), H(read_eflags),
    // divide and wide multiply
    H(divb_AL), H(idivb_AL), H(divw_AX), H(idivw_AX), H(divl_EAX), H(idivl_EAX),
#if VEXA_TARGET_BITS == 64
    H(mulq_EAX_T0), H(imulq_EAX_T0), H(imulq_T0_T1), H(divq_EAX), H(idivq_EAX),
#endif
    // decimal adjust
    H(aam), H(aad), H(aaa), H(aas), H(daa), H(das),
    // ENTER nesting
    H(enter_level),
#if VEXA_TARGET_BITS == 64
    H(enter64_level),
#endif
    // debug, interrupts and exceptions
    H(debug), H(reset_rf), H(raise_exception), H(reset_inhibit_irq), H(boundw), H(boundl),
    // compare-exchange of two words
    H(cmpxchg8b),
#if VEXA_TARGET_BITS == 64
    H(cmpxchg16b),
#endif
    // single-step trap
    H(single_step),
    // identification
    H(cpuid),
    // SVM
    H(svm_check_intercept_param),
    // bit scan
    H(bsf), H(bsr),
    // rotate through carry
    H(rclb), H(rclw), H(rcll), H(rcrb), H(rcrw), H(rcrl),
#if VEXA_TARGET_BITS == 64
    H(rclq), H(rcrq),
#endif
};
#undef H

void register_translator_globals(void)
{
    env = ir_new_global_reg(IR_REG_EBP, "env");
    cc_op = ir_new_global_mem_i32(IR_REG_EBP, CPU_OFF(cc_op), "cc_op");
#if VEXA_TARGET_BITS == 64
    cc_src = ir_new_global_mem_i64(IR_REG_EBP, CPU_OFF(cc_src), "cc_src");
    cc_dst = ir_new_global_mem_i64(IR_REG_EBP, CPU_OFF(cc_dst), "cc_dst");
    cc_tmp = ir_new_global_mem_i64(IR_REG_EBP, CPU_OFF(cc_tmp), "cc_tmp");
#else
    cc_src = ir_new_global_mem_i32(IR_REG_EBP, CPU_OFF(cc_src), "cc_src");
    cc_dst = ir_new_global_mem_i32(IR_REG_EBP, CPU_OFF(cc_dst), "cc_dst");
    cc_tmp = ir_new_global_mem_i32(IR_REG_EBP, CPU_OFF(cc_tmp), "cc_tmp");
#endif
    for (const HelperRow &row : helper_rows)
        ir_register_helper(row.fn, row.name);
}

void emit_helper(void *fn, unsigned flags, unsigned sizemask, int ret, int nargs, const int *args)
{
    int f = ir_const_i32(uint32_t(reinterpret_cast<uintptr_t>(fn)));
    ir_emit_call(&ir_ctx, f, flags, sizemask, ret, nargs, args);
    ir_free_temp_i32(f);
}
