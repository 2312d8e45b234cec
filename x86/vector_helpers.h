// MMX, SSE to SSE4.2 and 3DNow! helpers of generated code. TARGET code only.
//
// Calling convention: d points to the destination register image, which is
// also the first operand; s to the source image (a memory operand is staged in
// xmm_temp or mmx_temp first). d and s may be the same register: every result
// is computed from the operand values on entry. The CPU is executing_cpu.
//
// Floating-point helpers round in MXCSR's rounding control (bits 13-14) for
// SSE and to nearest for 3DNow!, and leave the host mode as they found it; no
// MXCSR flag is ever set and no SIMD exception raised.
#pragma once
#include <cstdint>
#include "x86/cpu.h"

// An MMX register image: the low 8 bytes of an x87 register slot, or mmx_temp.
union MmxReg {
    uint64_t q;
    uint32_t l[2];
    uint16_t w[4];
    uint8_t b[8];
    float s[2];
};
static_assert(sizeof(MmxReg) == 8);

static inline MmxReg *mmx_reg(GuestCpuState *cpu, int i) { return (MmxReg *)&cpu->fpu_regs[i & 7].mmx; }

// SSE rounding control as an FP_ROUND_* value.
static inline int32_t sse_rounding(const GuestCpuState *cpu) { return (int32_t)((cpu->mxcsr >> 3) & 0xc00); }

// ---- MMX state and moves ---------------------------------------------------------------
void enter_mmx(void);
void emms(void);
void movq(MmxReg *d, MmxReg *s);
void movl_mm_T0_mmx(MmxReg *d, uint32_t value);
void movl_mm_T0_xmm(XmmReg *d, uint32_t value);
#if VEXA_TARGET_BITS == 64
void movq_mm_T0_xmm(XmmReg *d, uint64_t value);
void movq_mm_T0_mmx(MmxReg *d, uint64_t value);
#endif
uint32_t pmovmskb_mmx(MmxReg *s);
uint32_t pmovmskb_xmm(XmmReg *s);
void maskmov_mmx(MmxReg *d, MmxReg *s, target_ulong addr);
void maskmov_xmm(XmmReg *d, XmmReg *s, target_ulong addr);

// ---- helpers that come as _mmx/_xmm pairs --------------------------------------------
#define VEXA_SIMD_PAIR(name)                \
    void name##_mmx(MmxReg *d, MmxReg *s); \
    void name##_xmm(XmmReg *d, XmmReg *s);
#define VEXA_SIMD_PAIR_IMM(name)                         \
    void name##_mmx(MmxReg *d, MmxReg *s, uint32_t imm); \
    void name##_xmm(XmmReg *d, XmmReg *s, uint32_t imm);

// Integer MMX/SSE2.
VEXA_SIMD_PAIR(psrlw) VEXA_SIMD_PAIR(psraw) VEXA_SIMD_PAIR(psllw)
VEXA_SIMD_PAIR(psrld) VEXA_SIMD_PAIR(psrad) VEXA_SIMD_PAIR(pslld)
VEXA_SIMD_PAIR(psrlq) VEXA_SIMD_PAIR(psllq)
VEXA_SIMD_PAIR(paddb) VEXA_SIMD_PAIR(paddw) VEXA_SIMD_PAIR(paddl) VEXA_SIMD_PAIR(paddq)
VEXA_SIMD_PAIR(psubb) VEXA_SIMD_PAIR(psubw) VEXA_SIMD_PAIR(psubl) VEXA_SIMD_PAIR(psubq)
VEXA_SIMD_PAIR(paddusb) VEXA_SIMD_PAIR(paddusw) VEXA_SIMD_PAIR(psubusb) VEXA_SIMD_PAIR(psubusw)
VEXA_SIMD_PAIR(paddsb) VEXA_SIMD_PAIR(paddsw) VEXA_SIMD_PAIR(psubsb) VEXA_SIMD_PAIR(psubsw)
VEXA_SIMD_PAIR(pminub) VEXA_SIMD_PAIR(pmaxub) VEXA_SIMD_PAIR(pminsw) VEXA_SIMD_PAIR(pmaxsw)
VEXA_SIMD_PAIR(pand) VEXA_SIMD_PAIR(pandn) VEXA_SIMD_PAIR(por) VEXA_SIMD_PAIR(pxor)
VEXA_SIMD_PAIR(pcmpgtb) VEXA_SIMD_PAIR(pcmpgtw) VEXA_SIMD_PAIR(pcmpgtl)
VEXA_SIMD_PAIR(pcmpeqb) VEXA_SIMD_PAIR(pcmpeqw) VEXA_SIMD_PAIR(pcmpeql)
VEXA_SIMD_PAIR(pmullw) VEXA_SIMD_PAIR(pmulhw) VEXA_SIMD_PAIR(pmulhuw)
VEXA_SIMD_PAIR(pavgb) VEXA_SIMD_PAIR(pavgw)
VEXA_SIMD_PAIR(pmuludq) VEXA_SIMD_PAIR(pmaddwd) VEXA_SIMD_PAIR(psadbw)
VEXA_SIMD_PAIR(packsswb) VEXA_SIMD_PAIR(packuswb) VEXA_SIMD_PAIR(packssdw)
VEXA_SIMD_PAIR(punpcklbw) VEXA_SIMD_PAIR(punpcklwd) VEXA_SIMD_PAIR(punpckldq)
VEXA_SIMD_PAIR(punpckhbw) VEXA_SIMD_PAIR(punpckhwd) VEXA_SIMD_PAIR(punpckhdq)
void pmulhrw_mmx(MmxReg *d, MmxReg *s);
void psrldq_xmm(XmmReg *d, XmmReg *s);
void pslldq_xmm(XmmReg *d, XmmReg *s);
void punpcklqdq_xmm(XmmReg *d, XmmReg *s);
void punpckhqdq_xmm(XmmReg *d, XmmReg *s);
void pshufw_mmx(MmxReg *d, MmxReg *s, uint32_t order);
void pshufd_xmm(XmmReg *d, XmmReg *s, uint32_t order);
void pshuflw_xmm(XmmReg *d, XmmReg *s, uint32_t order);
void pshufhw_xmm(XmmReg *d, XmmReg *s, uint32_t order);

// SSSE3.
VEXA_SIMD_PAIR(pshufb) VEXA_SIMD_PAIR(phaddw) VEXA_SIMD_PAIR(phaddd) VEXA_SIMD_PAIR(phaddsw)
VEXA_SIMD_PAIR(phsubw) VEXA_SIMD_PAIR(phsubd) VEXA_SIMD_PAIR(phsubsw) VEXA_SIMD_PAIR(pmaddubsw)
VEXA_SIMD_PAIR(pabsb) VEXA_SIMD_PAIR(pabsw) VEXA_SIMD_PAIR(pabsd) VEXA_SIMD_PAIR(pmulhrsw)
VEXA_SIMD_PAIR(psignb) VEXA_SIMD_PAIR(psignw) VEXA_SIMD_PAIR(psignd)
VEXA_SIMD_PAIR_IMM(palignr)

#undef VEXA_SIMD_PAIR
#undef VEXA_SIMD_PAIR_IMM

// SSE4.1 integer (and the SSE4.2 64-bit compare).
void pblendvb_xmm(XmmReg *d, XmmReg *s);
void blendvps_xmm(XmmReg *d, XmmReg *s);
void blendvpd_xmm(XmmReg *d, XmmReg *s);
void blendps_xmm(XmmReg *d, XmmReg *s, uint32_t imm);
void blendpd_xmm(XmmReg *d, XmmReg *s, uint32_t imm);
void pblendw_xmm(XmmReg *d, XmmReg *s, uint32_t imm);
void ptest_xmm(XmmReg *d, XmmReg *s);
void pmovsxbw_xmm(XmmReg *d, XmmReg *s);
void pmovsxbd_xmm(XmmReg *d, XmmReg *s);
void pmovsxbq_xmm(XmmReg *d, XmmReg *s);
void pmovsxwd_xmm(XmmReg *d, XmmReg *s);
void pmovsxwq_xmm(XmmReg *d, XmmReg *s);
void pmovsxdq_xmm(XmmReg *d, XmmReg *s);
void pmovzxbw_xmm(XmmReg *d, XmmReg *s);
void pmovzxbd_xmm(XmmReg *d, XmmReg *s);
void pmovzxbq_xmm(XmmReg *d, XmmReg *s);
void pmovzxwd_xmm(XmmReg *d, XmmReg *s);
void pmovzxwq_xmm(XmmReg *d, XmmReg *s);
void pmovzxdq_xmm(XmmReg *d, XmmReg *s);
void pmuldq_xmm(XmmReg *d, XmmReg *s);
void pmulld_xmm(XmmReg *d, XmmReg *s);
void pcmpeqq_xmm(XmmReg *d, XmmReg *s);
void pcmpgtq_xmm(XmmReg *d, XmmReg *s);
void packusdw_xmm(XmmReg *d, XmmReg *s);
void pminsb_xmm(XmmReg *d, XmmReg *s);
void pmaxsb_xmm(XmmReg *d, XmmReg *s);
void pminsd_xmm(XmmReg *d, XmmReg *s);
void pmaxsd_xmm(XmmReg *d, XmmReg *s);
void pminuw_xmm(XmmReg *d, XmmReg *s);
void pmaxuw_xmm(XmmReg *d, XmmReg *s);
void pminud_xmm(XmmReg *d, XmmReg *s);
void pmaxud_xmm(XmmReg *d, XmmReg *s);
void phminposuw_xmm(XmmReg *d, XmmReg *s);
void mpsadbw_xmm(XmmReg *d, XmmReg *s, uint32_t imm);

// SSE4.2 string compares (control bit 8: REX.W lengths), CRC32C, POPCNT.
void pcmpestri_xmm(XmmReg *d, XmmReg *s, uint32_t control);
void pcmpestrm_xmm(XmmReg *d, XmmReg *s, uint32_t control);
void pcmpistri_xmm(XmmReg *d, XmmReg *s, uint32_t control);
void pcmpistrm_xmm(XmmReg *d, XmmReg *s, uint32_t control);
target_ulong crc32(uint32_t crc, target_ulong value, uint32_t bits);
target_ulong popcnt(target_ulong value, uint32_t size_code);

// ---- SSE floating point ------------------------------------------------------------------
#define VEXA_SSE_ARITH(op)                  \
    void op##ps(XmmReg *d, XmmReg *s);      \
    void op##ss(XmmReg *d, XmmReg *s);      \
    void op##pd(XmmReg *d, XmmReg *s);      \
    void op##sd(XmmReg *d, XmmReg *s);
VEXA_SSE_ARITH(add) VEXA_SSE_ARITH(sub) VEXA_SSE_ARITH(mul) VEXA_SSE_ARITH(div)
VEXA_SSE_ARITH(min) VEXA_SSE_ARITH(max)
VEXA_SSE_ARITH(cmpeq) VEXA_SSE_ARITH(cmplt) VEXA_SSE_ARITH(cmple) VEXA_SSE_ARITH(cmpunord)
VEXA_SSE_ARITH(cmpneq) VEXA_SSE_ARITH(cmpnlt) VEXA_SSE_ARITH(cmpnle) VEXA_SSE_ARITH(cmpord)
#undef VEXA_SSE_ARITH
void rcpps(XmmReg *d, XmmReg *s);
void rcpss(XmmReg *d, XmmReg *s);
void haddps(XmmReg *d, XmmReg *s);
void hsubps(XmmReg *d, XmmReg *s);
void haddpd(XmmReg *d, XmmReg *s);
void hsubpd(XmmReg *d, XmmReg *s);
void addsubps(XmmReg *d, XmmReg *s);
void addsubpd(XmmReg *d, XmmReg *s);
void shufps(XmmReg *d, XmmReg *s, uint32_t imm);
void shufpd(XmmReg *d, XmmReg *s, uint32_t imm);
uint32_t movmskps(XmmReg *s);
uint32_t movmskpd(XmmReg *s);
void dpps_xmm(XmmReg *d, XmmReg *s, uint32_t imm);
void dppd_xmm(XmmReg *d, XmmReg *s, uint32_t imm);

// 3DNow!.
void pfadd(MmxReg *d, MmxReg *s);
void pfsub(MmxReg *d, MmxReg *s);
void pfsubr(MmxReg *d, MmxReg *s);
void pfmul(MmxReg *d, MmxReg *s);
void pfacc(MmxReg *d, MmxReg *s);
void pfnacc(MmxReg *d, MmxReg *s);
void pfpnacc(MmxReg *d, MmxReg *s);
void pfmax(MmxReg *d, MmxReg *s);
void pfmin(MmxReg *d, MmxReg *s);
void pfcmpeq(MmxReg *d, MmxReg *s);
void pfcmpge(MmxReg *d, MmxReg *s);
void pfcmpgt(MmxReg *d, MmxReg *s);
void pfrcp(MmxReg *d, MmxReg *s);
void pswapd(MmxReg *d, MmxReg *s);

// ---- SSE conversions, roots, rounding, scalar compares ----------------------------------
int32_t cvtss2si(XmmReg *s);
int32_t cvttss2si(XmmReg *s);
int32_t cvtsd2si(XmmReg *s);
int32_t cvttsd2si(XmmReg *s);
#if VEXA_TARGET_BITS == 64
int64_t cvtss2sq(XmmReg *s);
int64_t cvttss2sq(XmmReg *s);
int64_t cvtsd2sq(XmmReg *s);
int64_t cvttsd2sq(XmmReg *s);
void cvtsq2ss(XmmReg *d, int64_t value);
void cvtsq2sd(XmmReg *d, int64_t value);
#endif
void cvtsi2ss(XmmReg *d, int32_t value);
void cvtsi2sd(XmmReg *d, int32_t value);
void cvtps2pi(MmxReg *d, XmmReg *s);
void cvttps2pi(MmxReg *d, XmmReg *s);
void cvtpd2pi(MmxReg *d, XmmReg *s);
void cvttpd2pi(MmxReg *d, XmmReg *s);
void cvtpi2ps(XmmReg *d, MmxReg *s);
void cvtpi2pd(XmmReg *d, MmxReg *s);
void cvtps2dq(XmmReg *d, XmmReg *s);
void cvttps2dq(XmmReg *d, XmmReg *s);
void cvtpd2dq(XmmReg *d, XmmReg *s);
void cvttpd2dq(XmmReg *d, XmmReg *s);
void cvtdq2ps(XmmReg *d, XmmReg *s);
void cvtdq2pd(XmmReg *d, XmmReg *s);
void cvtss2sd(XmmReg *d, XmmReg *s);
void cvtsd2ss(XmmReg *d, XmmReg *s);
void cvtps2pd(XmmReg *d, XmmReg *s);
void cvtpd2ps(XmmReg *d, XmmReg *s);
void sqrtss(XmmReg *d, XmmReg *s);
void sqrtps(XmmReg *d, XmmReg *s);
void sqrtsd(XmmReg *d, XmmReg *s);
void sqrtpd(XmmReg *d, XmmReg *s);
void rsqrtss(XmmReg *d, XmmReg *s);
void rsqrtps(XmmReg *d, XmmReg *s);
void roundss_xmm(XmmReg *d, XmmReg *s, uint32_t imm);
void roundps_xmm(XmmReg *d, XmmReg *s, uint32_t imm);
void roundsd_xmm(XmmReg *d, XmmReg *s, uint32_t imm);
void roundpd_xmm(XmmReg *d, XmmReg *s, uint32_t imm);
void comiss(XmmReg *d, XmmReg *s);
void ucomiss(XmmReg *d, XmmReg *s);
void comisd(XmmReg *d, XmmReg *s);
void ucomisd(XmmReg *d, XmmReg *s);
void pf2id(MmxReg *d, MmxReg *s);
void pf2iw(MmxReg *d, MmxReg *s);
void pi2fd(MmxReg *d, MmxReg *s);
void pi2fw(MmxReg *d, MmxReg *s);
void pfrsqrt(MmxReg *d, MmxReg *s);
