// x87 instructions D8-DF, FWAIT and the 0F AE group (FXSAVE, FXRSTOR,
// LDMXCSR, STMXCSR, the fences, CLFLUSH). The register stack and all
// arithmetic live in the helpers; the decoder picks the helpers, moves memory
// operands through I0/L0 and FT0, and stores EIP and cc_op only before helpers
// that touch guest memory themselves or may report a pending exception.
#include "x86/cc_helper.h"
#include "x86/exception.h"
#include "x86/fpu_helper.h"
#include "x86/translate.h"
#include "x86/translate_ir.h"
#include "x86/translate_x87.h"

// Turns one guest floating-point or 0F AE instruction at a time into IR. The x87 entry point packs
// opcode and ModRM reg field into one number from 0 to 63, and the register and memory decoders
// each switch on it. Operands reach the helpers through shared globals (I0, L0, A0), so the
// address must be computed before a load or store, and a helper's result must be used before I0 or
// L0 is overwritten. Stack pops are separate helper calls placed last, after compares, copies and
// stores. A handler returns true once it has dealt with the instruction, which includes raising
// EXCP_NM, and false when it refuses the encoding.
enum { EXCP_NM = 7 };

// cpuid_1_edx bits
enum : uint32_t { CPUID_CLFSH = 1u << 19, CPUID_FXSR = 1u << 24, CPUID_SSE = 1u << 25 };

// ---- helper calls ----------------------------------------------------------------------

static void call0(void *fn) { emit_helper(fn, 0, 0, -1, 0, nullptr); }

// fn(n) with a stack index or other 32-bit constant.
static void call_const(void *fn, int32_t n)
{
    // The constant needs a temporary of its own, which is released only after the call that reads
    // it has been emitted.
    int k = ir_const_i32(uint32_t(n));
    emit_helper(fn, 0, 0, -1, 1, &k);
    ir_free_temp_i32(k);
}
static void call_i0(void *fn) { emit_helper(fn, 0, 0, -1, 1, &I0); }
// Bit 1 of the mask marks the first argument as 64 bits wide; call_to_l0 uses bit 0 to say the
// same of the result. The mask has to match the helper's signature, or half of L0 would be lost.
static void call_l0(void *fn) { emit_helper(fn, 0, 0x2, -1, 1, &L0); }
static void call_to_i0(void *fn) { emit_helper(fn, 0, 0, I0, 0, nullptr); }
static void call_to_l0(void *fn) { emit_helper(fn, 0, 0x1, L0, 0, nullptr); }
// A0 is as wide as a guest address, so its mask comes from tw_arg_mask instead of a fixed bit.
static void call_a0(void *fn) { emit_helper(fn, 0, tw_arg_mask(0), -1, 1, &A0); }
static void call_a0_const(void *fn, int32_t n)
{
    int args[2] = { A0, ir_const_i32(uint32_t(n)) };
    emit_helper(fn, 0, tw_arg_mask(0), -1, 2, args);
    // Only the constant is freed. A0 is a shared global and must survive the call.
    ir_free_temp_i32(args[1]);
}
static void fpop_call() { call0(helper_addr(fpop)); }

// ---- guest memory through I0 and L0 -----------------------------------------------------

static void mem_op32(TranslateContext *s, IrOpc op, int t)
{
    uint32_t mode = uint32_t(mmu_mode(s));
    // With TW_PAIR a guest address occupies two IR values, so the op takes the high half of A0 as
    // an extra operand. The operand count must follow TW_PAIR, here and in mem_op64.
    if (TW_PAIR)
        ir_gen_op4(op, t, A0, hi(A0), mode);
    else
        ir_gen_op3(op, t, A0, mode);
}
static void mem_op64(TranslateContext *s, IrOpc op)
{
    // The data is a low and high pair in both branches; just the address varies between one value
    // and two. That makes five operands with TW_PAIR and four without.
    uint32_t mode = uint32_t(mmu_mode(s));
    if (TW_PAIR)
        ir_gen_op5(op, L0, hi(L0), A0, hi(A0), mode);
    else
        ir_gen_op4(op, L0, hi(L0), A0, mode);
}

// EIP and a known cc_op into the CPU before a helper that may fault by itself.
static void emit_sync(TranslateContext *s, const DecodeState *d)
{
    // Callers emit this directly before the helper call and after any address computation, so that
    // the stored state is in place when the helper leaves through an exception.
    emit_cc_flush(s);
    emit_store_eip_const(cur_eip(s, d));
}

// ST0 := ST0 op FT0 by the arithmetic group's reg field (2 and 3 compare).
static void emit_fpu_arith_st0_ft0(int op)
{
    // Indexed by the reg field as the D8 group encodes it. Entries 2 and 3 are the same compare
    // because the pop that sets 3 apart is left to the caller; the memory decoder adds it after
    // this returns.
    static void *const fns[8] = {
        helper_addr(fadd_ST0_FT0), helper_addr(fmul_ST0_FT0), helper_addr(fcom_ST0_FT0),
        helper_addr(fcom_ST0_FT0), helper_addr(fsub_ST0_FT0), helper_addr(fsubr_ST0_FT0),
        helper_addr(fdiv_ST0_FT0), helper_addr(fdivr_ST0_FT0),
    };
    if (op >= 0 && op < 8)
        call0(fns[op]);
}

// ST(i) := ST(i) op ST0 of the DC/DE register forms, by reg field (2, 3: none).
static void *const stn_st0_fns[8] = {
    helper_addr(fadd_STN_ST0), helper_addr(fmul_STN_ST0), nullptr, nullptr,
    helper_addr(fsubr_STN_ST0), helper_addr(fsub_STN_ST0), helper_addr(fdivr_STN_ST0),
    helper_addr(fdiv_STN_ST0),
};

// FCOMI family: the flags land in cc_src in the EFLAGS form.
static void emit_fcomi(TranslateContext *s, void *fn, int i, bool pop)
{
    // The flush comes first so the CPU holds the current cc_op while the helper runs. FT0 must be
    // loaded before the compare, and the pop must follow it, since popping first would change
    // which register i and ST0 refer to.
    emit_cc_flush(s);
    call_const(helper_addr(fmov_FT0_STN), i);
    call0(fn);
    if (pop)
        fpop_call();
    // From here on the translator must read cc_src as plain EFLAGS. If the earlier static value
    // stayed, a following conditional jump would apply the old lazy flag rule to the new cc_src.
    s->static_cc_op = CC_OP_EFLAGS;
}

static bool x87_register_form(TranslateContext *s, DecodeState *d, int op)
{
    // In register forms the low three ModRM bits are a stack index relative to the current top,
    // not a fixed register. For some values of op they select the operation instead, as in cases
    // 12 to 15 and 28.
    int i = d->modrm & 7;
    int reg = (d->modrm >> 3) & 7;
    switch (op) {
    case 0: case 1: case 4: case 5: case 6: case 7:   // D8: ST0 := ST0 op ST(i)
        call_const(helper_addr(fmov_FT0_STN), i);
        emit_fpu_arith_st0_ft0(reg);
        return true;
    case 2: case 34:                                  // FCOM ST(i)
    case 3: case 35: case 50:                         // FCOMP ST(i)
        call_const(helper_addr(fmov_FT0_STN), i);
        call0(helper_addr(fcom_ST0_FT0));
        // The compare is the same for all five encodings; ops 3, 35 and 50 also pop, once the
        // compare has read ST0.
        if (op != 2 && op != 34)
            fpop_call();
        return true;
    case 8:                                           // FLD ST(i)
        call0(helper_addr(fpush));
        // The push has already moved the top, so the old ST(i) is now ST(i+1). FLD ST(0) copies
        // from index 1. FLD ST(7) wraps to index 0, because the new top is the very register that
        // used to be ST(7).
        call_const(helper_addr(fmov_ST0_STN), (i + 1) & 7);
        return true;
    case 9: case 41: case 57:                         // FXCH
        call_const(helper_addr(fxchg_ST0_STN), i);
        return true;
    case 10:                                          // FNOP
        if (i != 0)
            return false;
        // Not an empty operation here: the fwait helper may report a pending exception, hence the
        // sync before it.
        emit_sync(s, d);
        call0(helper_addr(fwait));
        return true;
    case 11: case 43: case 58: case 59:               // FSTP ST(i)
        // Copy first, then pop. FSTP ST(0) therefore just drops the top, and after FSTP ST(2) the
        // stored value is found in ST(1).
        call_const(helper_addr(fmov_STN_ST0), i);
        fpop_call();
        return true;
    case 12:                                          // FCHS FABS FTST FXAM
        switch (i) {
        case 0: call0(helper_addr(fchs_ST0)); return true;
        case 1: call0(helper_addr(fabs_ST0)); return true;
        case 4:
            // FTST is built as an ordinary compare against a zero placed in FT0.
            call0(helper_addr(fldz_FT0));
            call0(helper_addr(fcom_ST0_FT0));
            return true;
        case 5: call0(helper_addr(fxam_ST0)); return true;
        default: return false;
        }
    case 13: {                                        // FLD1 ... FLDZ
        static void *const fns[7] = {
            helper_addr(fld1_ST0), helper_addr(fldl2t_ST0), helper_addr(fldl2e_ST0),
            helper_addr(fldpi_ST0), helper_addr(fldlg2_ST0), helper_addr(fldln2_ST0),
            helper_addr(fldz_ST0),
        };
        // The table has seven entries, so index 7 must be refused before the push is emitted.
        if (i == 7)
            return false;
        call0(helper_addr(fpush));
        call0(fns[i]);
        return true;
    }
    case 14: {
        static void *const fns[8] = {
            helper_addr(f2xm1), helper_addr(fyl2x), helper_addr(fptan), helper_addr(fpatan),
            helper_addr(fxtract), helper_addr(fprem1), helper_addr(fdecstp), helper_addr(fincstp),
        };
        call0(fns[i]);
        return true;
    }
    case 15: {
        static void *const fns[8] = {
            helper_addr(fprem), helper_addr(fyl2xp1), helper_addr(fsqrt), helper_addr(fsincos),
            helper_addr(frndint), helper_addr(fscale), helper_addr(fsin), helper_addr(fcos),
        };
        call0(fns[i]);
        return true;
    }
    case 16: case 17: case 18: case 19:               // FCMOVB FCMOVE FCMOVBE FCMOVU
    case 24: case 25: case 26: case 27: {             // FCMOVNB FCMOVNE FCMOVNBE FCMOVNU
        static const int cond[4] = { 2, 4, 6, 10 };
        // The branch skips the move: DA moves when the condition holds.
        int c = cond[op & 3] + (op < 24 ? 1 : 0);
        int l = ir_new_label();
        // The flags are only read, so static_cc_op is left unchanged and is valid on both the
        // taken and the skipped path.
        emit_condition_branch(s, s->static_cc_op, c, l);
        call_const(helper_addr(fmov_ST0_STN), i);
        set_label(l);
        return true;
    }
    case 21:                                          // FUCOMPP
        if (i != 1)
            return false;
        call_const(helper_addr(fmov_FT0_STN), 1);
        call0(helper_addr(fucom_ST0_FT0));
        // Both operands have been compared by now, so the two pops discard ST0 and the former
        // ST(1).
        fpop_call();
        fpop_call();
        return true;
    case 28:
        switch (i) {
        // Accepted without emitting any code.
        case 0: case 1: case 4: return true;          // FENI FDISI FSETPM
        case 2: call0(helper_addr(fclex)); return true;
        case 3: call0(helper_addr(fninit)); return true;
        default: return false;
        }
    case 29: emit_fcomi(s, helper_addr(fucomi_ST0_FT0), i, false); return true;
    case 30: emit_fcomi(s, helper_addr(fcomi_ST0_FT0), i, false); return true;
    case 32: case 33: case 36: case 37: case 38: case 39:   // DC: ST(i) := ST(i) op ST0
        // The case labels admit only reg 0, 1 and 4 to 7, so the null entries 2 and 3 of the table
        // are never called. In this table 4 is the reversed subtract and 5 the plain one, the
        // opposite of the D8 order; 6 and 7 are swapped likewise for divide.
        call_const(stn_st0_fns[reg], i);
        return true;
    case 40:                                          // FFREE
        call_const(helper_addr(ffree_STN), i);
        return true;
    case 42:                                          // FST ST(i)
        call_const(helper_addr(fmov_STN_ST0), i);
        return true;
    case 44: case 45:                                 // FUCOM, FUCOMP
        call_const(helper_addr(fmov_FT0_STN), i);
        call0(helper_addr(fucom_ST0_FT0));
        if (op == 45)
            fpop_call();
        return true;
    case 48: case 49: case 52: case 53: case 54: case 55:   // DE: the popping forms
        // The result goes into ST(i) before the pop renumbers the stack. For DE C1, ST(1) becomes
        // ST(1) + ST0, and after the pop that sum is the new ST0.
        call_const(stn_st0_fns[reg], i);
        fpop_call();
        return true;
    case 51:                                          // FCOMPP
        if (i != 1)
            return false;
        call_const(helper_addr(fmov_FT0_STN), 1);
        call0(helper_addr(fcom_ST0_FT0));
        fpop_call();
        fpop_call();
        return true;
    case 56:                                          // FFREEP
        call_const(helper_addr(ffree_STN), i);
        fpop_call();
        return true;
    case 60:                                          // FNSTSW AX: AX only
        if (i != 0)
            return false;
        call_to_i0(helper_addr(fnstsw));
        emit_reg_write(s, SIZE_WORD, R_EAX, I0);
        return true;
    case 61: emit_fcomi(s, helper_addr(fucomi_ST0_FT0), i, true); return true;
    case 62: emit_fcomi(s, helper_addr(fcomi_ST0_FT0), i, true); return true;
    default:                                          // 20, 22, 23, 31, 46, 47, 63
        return false;
    }
}

static bool x87_memory_form(TranslateContext *s, DecodeState *d, int op)
{
    int reg = (d->modrm >> 3) & 7;
    // Leaves the operand address in A0, which every load, store and address-taking helper below
    // relies on. It runs before the switch, so it has also run for the encodings refused in the
    // default case.
    emit_modrm_address(s, d->modrm);
    // Bit 3 of op is the lowest opcode bit, so this picks the even opcodes. Bits 4 and 5 then
    // choose the operand type: DC gives op 32 to 39, and 32 >> 4 is 2, the 64-bit real.
    if (!(op & 8)) {
        // D8, DA, DC, DE: ST0 op memory operand, through FT0.
        switch ((op >> 4) & 3) {
        case 0:
            mem_op32(s, IR_OP_vexa_ld32u, I0);
            call_i0(helper_addr(flds_FT0));
            break;
        case 1:
            mem_op32(s, IR_OP_vexa_ld32u, I0);
            call_i0(helper_addr(fildl_FT0));
            break;
        case 2:
            mem_op64(s, IR_OP_vexa_ld64);
            call_l0(helper_addr(fldl_FT0));
            break;
        default:
            // The load sign-extends, so the 32-bit integer helper serves 16-bit operands too: FFFE
            // arrives as -2.
            mem_op32(s, IR_OP_vexa_ld16s, I0);
            call_i0(helper_addr(fildl_FT0));
            break;
        }
        emit_fpu_arith_st0_ft0(reg);
        // Reg 3 is the comparing form that pops. The shared arithmetic routine has only compared,
        // so the pop is added here.
        if (reg == 3)
            fpop_call();
        return true;
    }
    switch (op) {
    case 8:                                           // FLD m32
        mem_op32(s, IR_OP_vexa_ld32u, I0);
        call_i0(helper_addr(flds_ST0));
        return true;
    case 24:                                          // FILD m32
        mem_op32(s, IR_OP_vexa_ld32u, I0);
        call_i0(helper_addr(fildl_ST0));
        return true;
    case 40:                                          // FLD m64
        mem_op64(s, IR_OP_vexa_ld64);
        call_l0(helper_addr(fldl_ST0));
        return true;
    case 56:                                          // FILD m16
        mem_op32(s, IR_OP_vexa_ld16s, I0);
        call_i0(helper_addr(fildl_ST0));
        return true;
    case 25:                                          // FISTTP m32
        // Convert, store, then pop. If the store faults, the pop has not run and the value is
        // still on the stack. These cases pop and return by themselves because their reg field is
        // 1, which the shared test for 3 at the end would miss.
        call_to_i0(helper_addr(fisttl_ST0));
        mem_op32(s, IR_OP_vexa_st32, I0);
        fpop_call();
        return true;
    case 41:                                          // FISTTP m64
        call_to_l0(helper_addr(fisttll_ST0));
        mem_op64(s, IR_OP_vexa_st64);
        fpop_call();
        return true;
    case 57:                                          // FISTTP m16
        call_to_i0(helper_addr(fistt_ST0));
        mem_op32(s, IR_OP_vexa_st16, I0);
        fpop_call();
        return true;
    case 10: case 11:                                 // FST(P) m32
        // Each pair of cases differs only in the pop, which the code after the switch adds for reg
        // 3 once the store is done.
        call_to_i0(helper_addr(fsts_ST0));
        mem_op32(s, IR_OP_vexa_st32, I0);
        break;
    case 26: case 27:                                 // FIST(P) m32
        call_to_i0(helper_addr(fistl_ST0));
        mem_op32(s, IR_OP_vexa_st32, I0);
        break;
    case 42: case 43:                                 // FST(P) m64
        call_to_l0(helper_addr(fstl_ST0));
        mem_op64(s, IR_OP_vexa_st64);
        break;
    case 58: case 59:                                 // FIST(P) m16
        call_to_i0(helper_addr(fist_ST0));
        mem_op32(s, IR_OP_vexa_st16, I0);
        break;
    case 12:                                          // FLDENV
        emit_sync(s, d);
        // The helper receives the address and the operand size and does the memory accesses
        // itself, so no load is emitted here.
        call_a0_const(helper_addr(fldenv), s->op_size);
        return true;
    case 13:                                          // FLDCW
        mem_op32(s, IR_OP_vexa_ld16u, I0);
        call_i0(helper_addr(fldcw));
        return true;
    case 14:                                          // FNSTENV
        emit_sync(s, d);
        call_a0_const(helper_addr(fstenv), s->op_size);
        return true;
    case 15:                                          // FNSTCW: a plain read, no call
        env_ld_i32(I0, CPU_OFF(fpu_control));
        mem_op32(s, IR_OP_vexa_st16, I0);
        return true;
    case 29:                                          // FLD m80
        emit_sync(s, d);
        call_a0(helper_addr(fldt_ST0));
        return true;
    case 31:                                          // FSTP m80
        emit_sync(s, d);
        call_a0(helper_addr(fstt_ST0));
        // The pop follows the helper that writes the ten bytes, so a fault during the write leaves
        // the stack top in place.
        fpop_call();
        return true;
    case 44:                                          // FRSTOR
        emit_sync(s, d);
        call_a0_const(helper_addr(frstor), s->op_size);
        return true;
    case 46:                                          // FNSAVE
        emit_sync(s, d);
        call_a0_const(helper_addr(fsave), s->op_size);
        return true;
    case 47:                                          // FNSTSW m16
        call_to_i0(helper_addr(fnstsw));
        mem_op32(s, IR_OP_vexa_st16, I0);
        return true;
    case 60:                                          // FBLD
        emit_sync(s, d);
        call_a0(helper_addr(fbld_ST0));
        return true;
    case 61:                                          // FILD m64
        mem_op64(s, IR_OP_vexa_ld64);
        call_l0(helper_addr(fildll_ST0));
        return true;
    case 62:                                          // FBSTP
        emit_sync(s, d);
        call_a0(helper_addr(fbst_ST0));
        fpop_call();
        return true;
    case 63:                                          // FISTP m64
        // Its reg field is 7, so this popping store cannot use the shared pop at the end and
        // issues its own.
        call_to_l0(helper_addr(fistll_ST0));
        mem_op64(s, IR_OP_vexa_st64);
        fpop_call();
        return true;
    default:                                          // 9, 28, 30, 45
        return false;
    }
    // Reached only by the cases that break: reg 2 stores and keeps ST0, reg 3 stores and pops.
    if (reg == 3)
        fpop_call();
    return true;
}

// D8-DF
bool translate_x87(TranslateContext *s, DecodeState *d)
{
    // Tested while translating, from the flags the block was started with; no run-time check is
    // emitted. Either bit is enough, and the ModRM byte is not fetched in that case.
    if (s->block_flags & (HF_EM | HF_TS)) {
        emit_raise_exception(s, EXCP_NM, cur_eip(s, d));
        return true;
    }
    d->modrm = int(fetch_u8(s));
    // Three opcode bits above three reg bits: DB /5 gives 3 * 8 + 5 = 29, which is FLD m80 in the
    // memory form and FUCOMI in the register form.
    int op = ((d->opcode & 7) << 3) | ((d->modrm >> 3) & 7);
    if (modrm_is_reg(d))
        return x87_register_form(s, d, op);
    return x87_memory_form(s, d, op);
}

// 9B
bool translate_fwait(TranslateContext *s, DecodeState *d)
{
    // Both bits must be set. TS alone does not raise the exception here, unlike for the D8-DF
    // opcodes.
    if ((s->block_flags & (HF_MP | HF_TS)) == (HF_MP | HF_TS)) {
        emit_raise_exception(s, EXCP_NM, cur_eip(s, d));
        return true;
    }
    emit_sync(s, d);
    call0(helper_addr(fwait));
    return true;
}

// 0F AE (the dispatcher fetched the ModRM byte)
bool translate_group_0fae(TranslateContext *s, DecodeState *d)
{
    bool is_reg = modrm_is_reg(d);
    int rm = d->modrm & 7;
    switch ((d->modrm >> 3) & 7) {
    case 0: case 1:                                   // FXSAVE, FXRSTOR
        // These refusals come before the TS test, so with EM and TS both set the result is false
        // and not EXCP_NM.
        if (is_reg || !(s->cpuid_1_edx & CPUID_FXSR) || (s->block_flags & HF_EM))
            return false;
        if (s->block_flags & HF_TS) {
            emit_raise_exception(s, EXCP_NM, cur_eip(s, d));
            return true;
        }
        emit_modrm_address(s, d->modrm);
        emit_sync(s, d);
        // The second argument is a flag, not the size itself: 1 when op_size is 2, otherwise 0.
        call_a0_const(((d->modrm >> 3) & 7) == 0 ? helper_addr(fxsave) : helper_addr(fxrstor),
                      s->op_size == 2 ? 1 : 0);
        return true;
    case 2: case 3:                                   // LDMXCSR, STMXCSR
        if (s->block_flags & HF_TS) {
            emit_raise_exception(s, EXCP_NM, cur_eip(s, d));
            return true;
        }
        if ((s->block_flags & HF_EM) || is_reg || !(s->block_flags & HF_OSFXSR))
            return false;
        emit_modrm_address(s, d->modrm);
        // Both directions pass through I0 with an inline 32-bit access, so no helper is called and
        // no sync is emitted.
        if (((d->modrm >> 3) & 7) == 2) {
            // Reserved bits are taken as they come.
            mem_op32(s, IR_OP_vexa_ld32u, I0);
            env_st_i32(I0, CPU_OFF(mxcsr));
        } else {
            env_ld_i32(I0, CPU_OFF(mxcsr));
            mem_op32(s, IR_OP_vexa_st32, I0);
        }
        return true;
    case 5: case 6:                                   // LFENCE, MFENCE
        // The return value is purely a decoding decision; no IR is emitted. Memory forms of these
        // two reg values are refused.
        return is_reg && rm == 0 && (s->cpuid_1_edx & CPUID_SSE);
    case 7:
        if (is_reg)                                   // SFENCE
            return rm == 0 && (s->cpuid_1_edx & CPUID_SSE);
        if (!(s->cpuid_1_edx & CPUID_CLFSH))
            return false;
        // The address is worked out, which also consumes the operand bytes after ModRM, but no
        // access to it is emitted.
        emit_modrm_address(s, d->modrm);              // CLFLUSH: nothing to write back
        return true;
    default:                                          // /4
        return false;
    }
}
