// x87 helpers of generated code: stack, moves, arithmetic, compares, loads and
// stores, transcendental and control instructions, and the memory images
// (environment, FSAVE, FXSAVE, 80-bit and packed-BCD operands). They work on
// executing_cpu (engine/exec.h). TARGET code only.
//
// Every x87 helper rounds in the rounding control of the guest's own control
// word (fpu_control bits 10-11), whatever last wrote it (FLDCW, FNINIT, FLDENV,
// FRSTOR, FXRSTOR, a state load), and leaves the host mode as it found it.
#pragma once
#include <cstdint>
#include "x86/cpu.h"
#include "x86/softfloat_host.h"

// The board's FPU error line (ISA line 13); defined by the PC board.
void pc_raise_fpu_error(void);

// Status-word bits.
inline constexpr uint32_t FPUS_ZE = 0x0004;
inline constexpr uint32_t FPUS_ES = 0x0080;
inline constexpr uint32_t FPUS_C0 = 0x0100;
inline constexpr uint32_t FPUS_C1 = 0x0200;
inline constexpr uint32_t FPUS_C2 = 0x0400;
inline constexpr uint32_t FPUS_C3 = 0x4000;
inline constexpr uint32_t FPUS_B = 0x8000;
inline constexpr uint32_t FPUS_CC = 0x4700;   // C0-C3

// The rounding control of the guest control word, in FP_ROUND_* encoding.
static inline int32_t fpu_rounding(const GuestCpuState *cpu) { return (int32_t)(cpu->fpu_control & 0xc00); }
// Records a control word loaded by any path in x87_float_status.
void fpu_control_loaded(GuestCpuState *cpu);

// ---- stack and moves ----------------------------------------------------------
void fpush(void);
void fpop(void);
void fdecstp(void);
void fincstp(void);
void ffree_STN(int32_t n);
void fmov_ST0_FT0(void);
void fmov_FT0_STN(int32_t n);
void fmov_ST0_STN(int32_t n);
void fmov_STN_ST0(int32_t n);
void fxchg_ST0_STN(int32_t n);

// ---- constants (write ST0 or FT0 only) ---------------------------------------------
void fld1_ST0(void);
void fldl2t_ST0(void);
void fldl2e_ST0(void);
void fldpi_ST0(void);
void fldlg2_ST0(void);
void fldln2_ST0(void);
void fldz_ST0(void);
void fldz_FT0(void);

// ---- arithmetic ------------------------------------------------------------------------
void fadd_ST0_FT0(void);
void fmul_ST0_FT0(void);
void fsub_ST0_FT0(void);
void fsubr_ST0_FT0(void);
void fdiv_ST0_FT0(void);
void fdivr_ST0_FT0(void);
void fadd_STN_ST0(int32_t n);
void fmul_STN_ST0(int32_t n);
void fsub_STN_ST0(int32_t n);
void fsubr_STN_ST0(int32_t n);
void fdiv_STN_ST0(int32_t n);
void fdivr_STN_ST0(int32_t n);
void fchs_ST0(void);
void fabs_ST0(void);
void frndint(void);
void fsqrt(void);
void fxtract(void);
void fscale(void);
void f2xm1(void);
void fsin(void);
void fcos(void);
void fsincos(void);
void fptan(void);
void fpatan(void);
void fyl2x(void);
void fyl2xp1(void);
void fprem(void);
void fprem1(void);

// ---- compares and classification ---------------------------------------------------
void fcom_ST0_FT0(void);
void fucom_ST0_FT0(void);
void fcomi_ST0_FT0(void);
void fucomi_ST0_FT0(void);
void fxam_ST0(void);

// ---- loads and stores ------------------------------------------------------------------
void flds_FT0(uint32_t bits);
void flds_ST0(uint32_t bits);
void fldl_FT0(uint64_t bits);
void fldl_ST0(uint64_t bits);
void fildl_FT0(int32_t value);
void fildl_ST0(int32_t value);
void fildll_ST0(int64_t value);
uint32_t fsts_ST0(void);
uint64_t fstl_ST0(void);
int32_t fist_ST0(void);
int32_t fistt_ST0(void);
int32_t fistl_ST0(void);
int32_t fisttl_ST0(void);
int64_t fistll_ST0(void);
int64_t fisttll_ST0(void);

// ---- control and status ----------------------------------------------------------------
uint32_t fnstsw(void);
void fldcw(uint32_t value);
void fclex(void);
void fninit(void);
void fwait(void);   // may raise #MF (does not return then)

// ---- memory images (addresses are guest linear; page faults do not return) -----
void fstenv(target_ulong addr, int32_t format32);
void fldenv(target_ulong addr, int32_t format32);
void fsave(target_ulong addr, int32_t format32);
void frstor(target_ulong addr, int32_t format32);
void fxsave(target_ulong addr, int32_t rex_w);
void fxrstor(target_ulong addr, int32_t rex_w);
void fstt_ST0(target_ulong addr);
void fldt_ST0(target_ulong addr);
void fbst_ST0(target_ulong addr);
void fbld_ST0(target_ulong addr);
