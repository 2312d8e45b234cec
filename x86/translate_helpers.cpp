// The translator's IR globals over GuestCpuState and the registry of the
// helpers that generated code calls (the names serve the IR dump).
#include <cstddef>
#include "tcg/i386/tcg-target.h"
#include "x86/cc_helper.h"
#include "x86/cpu_model.h"
#include "x86/excp_helper.h"
#include "x86/fpu_helper.h"
#include "x86/int_helper.h"
#include "x86/seg_helper.h"
#include "x86/smm_helper.h"
#include "x86/svm_helper.h"
#include "x86/sys_helper.h"
#include "x86/system_regs.h"
#include "x86/translate.h"
#include "x86/translate_ir.h"
#include "x86/translate_neighbours.h"
#include "x86/vector_helpers.h"

int env, cc_op, cc_src, cc_dst, cc_tmp, cc_ocf, cc_ocf_orig;

struct HelperRow {
    void *fn;
    const char *name;
};
#define H(f) { helper_addr(f), #f }

// Registration order, by family.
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
    // control registers
    H(lmsw),
    // ENTER nesting
    H(enter_level),
#if VEXA_TARGET_BITS == 64
    H(enter64_level),
#endif
    // halt and monitor
    H(hlt), H(monitor), H(mwait),
    // debug, interrupts and exceptions
    H(debug), H(fetch_probe), H(reset_rf), H(raise_exception), H(cli), H(sti), H(set_inhibit_irq), H(reset_inhibit_irq), H(boundw), H(boundl),
    // compare-exchange of two words
    H(cmpxchg8b),
#if VEXA_TARGET_BITS == 64
    H(cmpxchg16b),
#endif
    // single-step trap
    H(single_step),
    // software interrupts, far transfers, IRET
    H(raise_interrupt), H(into), H(lcall_real), H(lcall_protected), H(ljmp_protected), H(lret_protected),
    H(iret_real), H(iret_protected),
    // segment loads and descriptor tests
    H(load_seg), H(lldt), H(ltr), H(verr), H(verw), H(lar), H(lsl),
    // control, debug and model-specific registers, TLB
    H(read_crN), H(write_crN), H(movl_drN_T0), H(rdmsr), H(wrmsr), H(clts), H(invlpg),
    // fast system calls, SMM return, SVM instructions
    H(sysenter), H(sysexit),
#if VEXA_TARGET_BITS == 64
    { helper_addr(static_cast<void (*)(int)>(syscall)), "syscall" }, H(sysret),
#endif
    H(rsm), H(vmrun), H(vmmcall), H(vmload), H(vmsave), H(stgi), H(clgi), H(skinit), H(invlpga),
    // identification
    H(cpuid), H(rdtsc), H(rdpmc),
    // port I/O and its permission checks
    H(check_iob), H(check_iow), H(check_iol), H(outb), H(inb), H(outw), H(inw), H(outl), H(inl),
    // SVM
    H(svm_check_intercept_param), H(svm_check_io),
    // x87
    H(flds_FT0), H(fldl_FT0), H(fildl_FT0), H(flds_ST0), H(fldl_ST0), H(fildl_ST0), H(fildll_ST0),
    H(fsts_ST0), H(fstl_ST0), H(fist_ST0), H(fistl_ST0), H(fistll_ST0), H(fistt_ST0), H(fisttl_ST0),
    H(fisttll_ST0), H(fldt_ST0), H(fstt_ST0), H(fpush), H(fpop), H(fdecstp), H(fincstp),
    H(ffree_STN), H(fmov_ST0_FT0), H(fmov_FT0_STN), H(fmov_ST0_STN), H(fmov_STN_ST0),
    H(fxchg_ST0_STN), H(fcom_ST0_FT0), H(fucom_ST0_FT0), H(fcomi_ST0_FT0), H(fucomi_ST0_FT0),
    H(fadd_ST0_FT0), H(fmul_ST0_FT0), H(fsub_ST0_FT0), H(fsubr_ST0_FT0), H(fdiv_ST0_FT0),
    H(fdivr_ST0_FT0), H(fadd_STN_ST0), H(fmul_STN_ST0), H(fsub_STN_ST0), H(fsubr_STN_ST0),
    H(fdiv_STN_ST0), H(fdivr_STN_ST0), H(fchs_ST0), H(fabs_ST0), H(fxam_ST0), H(fld1_ST0),
    H(fldl2t_ST0), H(fldl2e_ST0), H(fldpi_ST0), H(fldlg2_ST0), H(fldln2_ST0), H(fldz_ST0),
    H(fldz_FT0), H(fnstsw), H(fldcw), H(fclex), H(fwait), H(fninit), H(fbld_ST0),
    H(fbst_ST0), H(f2xm1), H(fyl2x), H(fptan), H(fpatan), H(fxtract), H(fprem1), H(fprem),
    H(fyl2xp1), H(fsqrt), H(fsincos), H(frndint), H(fscale), H(fsin), H(fcos), H(fstenv), H(fldenv),
    H(fsave), H(frstor), H(fxsave), H(fxrstor),
    // bit scan
    H(bsf), H(bsr),
    // MMX state
    H(enter_mmx), H(emms), H(movq),
    // MMX on 8-byte registers
    H(psrlw_mmx), H(psraw_mmx), H(psllw_mmx), H(psrld_mmx), H(psrad_mmx), H(pslld_mmx), H(psrlq_mmx),
    H(psllq_mmx), H(paddb_mmx), H(paddw_mmx), H(paddl_mmx), H(paddq_mmx), H(psubb_mmx), H(psubw_mmx),
    H(psubl_mmx), H(psubq_mmx), H(paddusb_mmx), H(paddsb_mmx), H(psubusb_mmx), H(psubsb_mmx),
    H(paddusw_mmx), H(paddsw_mmx), H(psubusw_mmx), H(psubsw_mmx), H(pminub_mmx), H(pmaxub_mmx),
    H(pminsw_mmx), H(pmaxsw_mmx), H(pand_mmx), H(pandn_mmx), H(por_mmx), H(pxor_mmx), H(pcmpgtb_mmx),
    H(pcmpgtw_mmx), H(pcmpgtl_mmx), H(pcmpeqb_mmx), H(pcmpeqw_mmx), H(pcmpeql_mmx), H(pmullw_mmx),
    H(pmulhrw_mmx), H(pmulhuw_mmx), H(pmulhw_mmx), H(pavgb_mmx), H(pavgw_mmx), H(pmuludq_mmx),
    H(pmaddwd_mmx), H(psadbw_mmx), H(maskmov_mmx), H(movl_mm_T0_mmx),
#if VEXA_TARGET_BITS == 64
    H(movq_mm_T0_mmx),
#endif
    H(pshufw_mmx), H(pmovmskb_mmx), H(packsswb_mmx), H(packuswb_mmx), H(packssdw_mmx),
    H(punpcklbw_mmx), H(punpcklwd_mmx), H(punpckldq_mmx), H(punpckhbw_mmx), H(punpckhwd_mmx),
    H(punpckhdq_mmx),
    // 3DNow!
    H(pi2fd), H(pi2fw), H(pf2id), H(pf2iw), H(pfacc), H(pfadd), H(pfcmpeq), H(pfcmpge), H(pfcmpgt),
    H(pfmax), H(pfmin), H(pfmul), H(pfnacc), H(pfpnacc), H(pfrcp), H(pfrsqrt), H(pfsub), H(pfsubr),
    H(pswapd),
    // SSSE3 on MMX registers
    H(phaddw_mmx), H(phaddd_mmx), H(phaddsw_mmx), H(phsubw_mmx), H(phsubd_mmx), H(phsubsw_mmx),
    H(pabsb_mmx), H(pabsw_mmx), H(pabsd_mmx), H(pmaddubsw_mmx), H(pmulhrsw_mmx), H(pshufb_mmx),
    H(psignb_mmx), H(psignw_mmx), H(psignd_mmx), H(palignr_mmx),
    // integer operations on 16-byte registers
    H(psrlw_xmm), H(psraw_xmm), H(psllw_xmm), H(psrld_xmm), H(psrad_xmm), H(pslld_xmm), H(psrlq_xmm),
    H(psllq_xmm), H(psrldq_xmm), H(pslldq_xmm), H(paddb_xmm), H(paddw_xmm), H(paddl_xmm), H(paddq_xmm),
    H(psubb_xmm), H(psubw_xmm), H(psubl_xmm), H(psubq_xmm), H(paddusb_xmm), H(paddsb_xmm),
    H(psubusb_xmm), H(psubsb_xmm), H(paddusw_xmm), H(paddsw_xmm), H(psubusw_xmm), H(psubsw_xmm),
    H(pminub_xmm), H(pmaxub_xmm), H(pminsw_xmm), H(pmaxsw_xmm), H(pand_xmm), H(pandn_xmm), H(por_xmm),
    H(pxor_xmm), H(pcmpgtb_xmm), H(pcmpgtw_xmm), H(pcmpgtl_xmm), H(pcmpeqb_xmm), H(pcmpeqw_xmm),
    H(pcmpeql_xmm), H(pmullw_xmm), H(pmulhuw_xmm), H(pmulhw_xmm), H(pavgb_xmm), H(pavgw_xmm),
    H(pmuludq_xmm), H(pmaddwd_xmm), H(psadbw_xmm), H(maskmov_xmm), H(movl_mm_T0_xmm),
#if VEXA_TARGET_BITS == 64
    H(movq_mm_T0_xmm),
#endif
    // SSE/SSE2/SSE3 floating point, shuffles, conversions and compares
    H(shufps), H(shufpd), H(pshufd_xmm), H(pshuflw_xmm), H(pshufhw_xmm), H(addps), H(addss), H(addpd),
    H(addsd), H(subps), H(subss), H(subpd), H(subsd), H(mulps), H(mulss), H(mulpd), H(mulsd),
    H(divps), H(divss), H(divpd), H(divsd), H(minps), H(minss), H(minpd), H(minsd), H(maxps),
    H(maxss), H(maxpd), H(maxsd), H(sqrtps), H(sqrtss), H(sqrtpd), H(sqrtsd), H(cvtps2pd),
    H(cvtpd2ps), H(cvtss2sd), H(cvtsd2ss), H(cvtdq2ps), H(cvtdq2pd), H(cvtpi2ps), H(cvtpi2pd),
    H(cvtsi2ss), H(cvtsi2sd),
#if VEXA_TARGET_BITS == 64
    H(cvtsq2ss), H(cvtsq2sd),
#endif
    H(cvtps2dq), H(cvtpd2dq), H(cvtps2pi), H(cvtpd2pi), H(cvtss2si), H(cvtsd2si),
#if VEXA_TARGET_BITS == 64
    H(cvtss2sq), H(cvtsd2sq),
#endif
    H(cvttps2dq), H(cvttpd2dq), H(cvttps2pi), H(cvttpd2pi), H(cvttss2si), H(cvttsd2si),
#if VEXA_TARGET_BITS == 64
    H(cvttss2sq), H(cvttsd2sq),
#endif
    H(rsqrtps), H(rsqrtss), H(rcpps), H(rcpss), H(haddps), H(haddpd), H(hsubps), H(hsubpd),
    H(addsubps), H(addsubpd), H(cmpeqps), H(cmpeqss), H(cmpeqpd), H(cmpeqsd), H(cmpltps),
    H(cmpltss), H(cmpltpd), H(cmpltsd), H(cmpleps), H(cmpless), H(cmplepd), H(cmplesd),
    H(cmpunordps), H(cmpunordss), H(cmpunordpd), H(cmpunordsd), H(cmpneqps), H(cmpneqss),
    H(cmpneqpd), H(cmpneqsd), H(cmpnltps), H(cmpnltss), H(cmpnltpd), H(cmpnltsd), H(cmpnleps),
    H(cmpnless), H(cmpnlepd), H(cmpnlesd), H(cmpordps), H(cmpordss), H(cmpordpd), H(cmpordsd),
    H(ucomiss), H(comiss), H(ucomisd), H(comisd), H(movmskps), H(movmskpd),
    // packing, unpacking and byte masks on 16-byte registers
    H(pmovmskb_xmm), H(packsswb_xmm), H(packuswb_xmm), H(packssdw_xmm), H(punpcklbw_xmm),
    H(punpcklwd_xmm), H(punpckldq_xmm), H(punpckhbw_xmm), H(punpckhwd_xmm), H(punpckhdq_xmm),
    H(punpcklqdq_xmm), H(punpckhqdq_xmm),
    // SSSE3 on 16-byte registers
    H(phaddw_xmm), H(phaddd_xmm), H(phaddsw_xmm), H(phsubw_xmm), H(phsubd_xmm), H(phsubsw_xmm),
    H(pabsb_xmm), H(pabsw_xmm), H(pabsd_xmm), H(pmaddubsw_xmm), H(pmulhrsw_xmm), H(pshufb_xmm),
    H(psignb_xmm), H(psignw_xmm), H(psignd_xmm), H(palignr_xmm),
    // SSE4.1
    H(pblendvb_xmm), H(blendvps_xmm), H(blendvpd_xmm), H(ptest_xmm), H(pmovsxbw_xmm), H(pmovsxbd_xmm),
    H(pmovsxbq_xmm), H(pmovsxwd_xmm), H(pmovsxwq_xmm), H(pmovsxdq_xmm), H(pmovzxbw_xmm),
    H(pmovzxbd_xmm), H(pmovzxbq_xmm), H(pmovzxwd_xmm), H(pmovzxwq_xmm), H(pmovzxdq_xmm),
    H(pmuldq_xmm), H(pcmpeqq_xmm), H(packusdw_xmm), H(pminsb_xmm), H(pminsd_xmm), H(pminuw_xmm),
    H(pminud_xmm), H(pmaxsb_xmm), H(pmaxsd_xmm), H(pmaxuw_xmm), H(pmaxud_xmm), H(pmulld_xmm),
    H(phminposuw_xmm), H(roundps_xmm), H(roundpd_xmm), H(roundss_xmm), H(roundsd_xmm),
    H(blendps_xmm), H(blendpd_xmm), H(pblendw_xmm), H(dpps_xmm), H(dppd_xmm), H(mpsadbw_xmm),
    // SSE4.2 (population count follows)
    H(pcmpgtq_xmm), H(pcmpestri_xmm), H(pcmpestrm_xmm), H(pcmpistri_xmm), H(pcmpistrm_xmm), H(crc32),
    // population count
    H(popcnt),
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
    cc_ocf = ir_new_global_mem_i32(IR_REG_EBP, CPU_OFF(cc_ocf), "cc_ocf");
    cc_ocf_orig = ir_new_global_mem_i32(IR_REG_EBP, CPU_OFF(cc_ocf_orig), "cc_ocf_orig");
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
