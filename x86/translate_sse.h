// The MMX/SSE/3DNow! decoder shared by its three files: the op-table cell
// type, the helper-call emitters, and the staging of register images and
// memory operands inside GuestCpuState. TARGET code only.
#pragma once
#include <cassert>
#include <cstddef>
#include "x86/translate.h"
#include "x86/translate_ir.h"
#include "x86/vector_helpers.h"

// Call forms of the vector helpers (size masks in emit_vec).
enum VecForm : uint8_t {
    VEC_PP = 1,      // helper(dest, src); cvtsi2ss/cvtsi2sd take a 32-bit integer as src
    VEC_PI64 = 2,    // helper(dest, 64-bit integer)
    VEC_PPC = 3,     // helper(dest, src, 32-bit constant)
    VEC_MASK = 4,    // helper(data, mask, guest address)
    VEC_R32 = 5,     // 32-bit result := helper(src)
    VEC_R64 = 6,     // 64-bit result := helper(src)
    VEC_HAND = 0x80, // not an emitter: the cell is decoded by hand
    VEC_DUMMY = 0x81,// not an emitter: the opcode has a special path (0F 0E, 0F 0F, 0F 77)
};

// One helper bound to its call form; a table cell points at one (null: #UD).
struct VecEmitter {
    void *fn;
    VecForm form;
    const char *name;
};
typedef const VecEmitter *VecOpTableEntry;

// Emits the one call of e: a, b, c are the form's arguments in order (the
// result temporary first for VEC_R32 and VEC_R64); unused ones are ignored.
void emit_vec(const VecEmitter *e, int a, int b, int c = -1);

// Every emitter, with its call form. 64-bit-only ones are in VEC_EMITTERS_64.
#define VEC_EMITTERS(X)                                                                                  \
    /* MMX integer */                                                                                    \
    X(pabsb_mmx, VEC_PP) X(pabsw_mmx, VEC_PP) X(pabsd_mmx, VEC_PP) X(packsswb_mmx, VEC_PP)               \
    X(packssdw_mmx, VEC_PP) X(packuswb_mmx, VEC_PP) X(paddb_mmx, VEC_PP) X(paddw_mmx, VEC_PP)            \
    X(paddl_mmx, VEC_PP) X(paddq_mmx, VEC_PP) X(paddsb_mmx, VEC_PP) X(paddsw_mmx, VEC_PP)                \
    X(paddusb_mmx, VEC_PP) X(paddusw_mmx, VEC_PP) X(pand_mmx, VEC_PP) X(pandn_mmx, VEC_PP)               \
    X(pavgb_mmx, VEC_PP) X(pavgw_mmx, VEC_PP) X(pcmpeqb_mmx, VEC_PP) X(pcmpeqw_mmx, VEC_PP)              \
    X(pcmpeql_mmx, VEC_PP) X(pcmpgtb_mmx, VEC_PP) X(pcmpgtw_mmx, VEC_PP) X(pcmpgtl_mmx, VEC_PP)          \
    X(phaddw_mmx, VEC_PP) X(phaddd_mmx, VEC_PP) X(phaddsw_mmx, VEC_PP) X(phsubw_mmx, VEC_PP)             \
    X(phsubd_mmx, VEC_PP) X(phsubsw_mmx, VEC_PP) X(pmaddubsw_mmx, VEC_PP) X(pmaddwd_mmx, VEC_PP)         \
    X(pmaxsw_mmx, VEC_PP) X(pmaxub_mmx, VEC_PP) X(pminsw_mmx, VEC_PP) X(pminub_mmx, VEC_PP)              \
    X(pmulhrsw_mmx, VEC_PP) X(pmulhrw_mmx, VEC_PP) X(pmulhuw_mmx, VEC_PP) X(pmulhw_mmx, VEC_PP)          \
    X(pmullw_mmx, VEC_PP) X(pmuludq_mmx, VEC_PP) X(por_mmx, VEC_PP) X(psadbw_mmx, VEC_PP)                \
    X(pshufb_mmx, VEC_PP) X(psignb_mmx, VEC_PP) X(psignw_mmx, VEC_PP) X(psignd_mmx, VEC_PP)              \
    X(psllw_mmx, VEC_PP) X(pslld_mmx, VEC_PP) X(psllq_mmx, VEC_PP) X(psraw_mmx, VEC_PP)                  \
    X(psrad_mmx, VEC_PP) X(psrlw_mmx, VEC_PP) X(psrld_mmx, VEC_PP) X(psrlq_mmx, VEC_PP)                  \
    X(psubb_mmx, VEC_PP) X(psubw_mmx, VEC_PP) X(psubl_mmx, VEC_PP) X(psubq_mmx, VEC_PP)                  \
    X(psubsb_mmx, VEC_PP) X(psubsw_mmx, VEC_PP) X(psubusb_mmx, VEC_PP) X(psubusw_mmx, VEC_PP)            \
    X(punpcklbw_mmx, VEC_PP) X(punpcklwd_mmx, VEC_PP) X(punpckldq_mmx, VEC_PP)                           \
    X(punpckhbw_mmx, VEC_PP) X(punpckhwd_mmx, VEC_PP) X(punpckhdq_mmx, VEC_PP) X(pxor_mmx, VEC_PP)       \
    /* XMM integer and blends */                                                                         \
    X(pabsb_xmm, VEC_PP) X(pabsw_xmm, VEC_PP) X(pabsd_xmm, VEC_PP) X(packsswb_xmm, VEC_PP)               \
    X(packssdw_xmm, VEC_PP) X(packuswb_xmm, VEC_PP) X(paddb_xmm, VEC_PP) X(paddw_xmm, VEC_PP)            \
    X(paddl_xmm, VEC_PP) X(paddq_xmm, VEC_PP) X(paddsb_xmm, VEC_PP) X(paddsw_xmm, VEC_PP)                \
    X(paddusb_xmm, VEC_PP) X(paddusw_xmm, VEC_PP) X(pand_xmm, VEC_PP) X(pandn_xmm, VEC_PP)               \
    X(pavgb_xmm, VEC_PP) X(pavgw_xmm, VEC_PP) X(pcmpeqb_xmm, VEC_PP) X(pcmpeqw_xmm, VEC_PP)              \
    X(pcmpeql_xmm, VEC_PP) X(pcmpgtb_xmm, VEC_PP) X(pcmpgtw_xmm, VEC_PP) X(pcmpgtl_xmm, VEC_PP)          \
    X(phaddw_xmm, VEC_PP) X(phaddd_xmm, VEC_PP) X(phaddsw_xmm, VEC_PP) X(phsubw_xmm, VEC_PP)             \
    X(phsubd_xmm, VEC_PP) X(phsubsw_xmm, VEC_PP) X(pmaddubsw_xmm, VEC_PP) X(pmaddwd_xmm, VEC_PP)         \
    X(pmaxsw_xmm, VEC_PP) X(pmaxub_xmm, VEC_PP) X(pminsw_xmm, VEC_PP) X(pminub_xmm, VEC_PP)              \
    X(pmulhrsw_xmm, VEC_PP) X(pmulhuw_xmm, VEC_PP) X(pmulhw_xmm, VEC_PP) X(pmullw_xmm, VEC_PP)           \
    X(pmuludq_xmm, VEC_PP) X(por_xmm, VEC_PP) X(psadbw_xmm, VEC_PP) X(pshufb_xmm, VEC_PP)                \
    X(psignb_xmm, VEC_PP) X(psignw_xmm, VEC_PP) X(psignd_xmm, VEC_PP) X(psllw_xmm, VEC_PP)               \
    X(pslld_xmm, VEC_PP) X(psllq_xmm, VEC_PP) X(psraw_xmm, VEC_PP) X(psrad_xmm, VEC_PP)                  \
    X(psrlw_xmm, VEC_PP) X(psrld_xmm, VEC_PP) X(psrlq_xmm, VEC_PP) X(psubb_xmm, VEC_PP)                  \
    X(psubw_xmm, VEC_PP) X(psubl_xmm, VEC_PP) X(psubq_xmm, VEC_PP) X(psubsb_xmm, VEC_PP)                 \
    X(psubsw_xmm, VEC_PP) X(psubusb_xmm, VEC_PP) X(psubusw_xmm, VEC_PP) X(punpcklbw_xmm, VEC_PP)         \
    X(punpcklwd_xmm, VEC_PP) X(punpckldq_xmm, VEC_PP) X(punpckhbw_xmm, VEC_PP)                           \
    X(punpckhwd_xmm, VEC_PP) X(punpckhdq_xmm, VEC_PP) X(pxor_xmm, VEC_PP)                                \
    X(blendvps_xmm, VEC_PP) X(blendvpd_xmm, VEC_PP) X(pblendvb_xmm, VEC_PP) X(packusdw_xmm, VEC_PP)      \
    X(pcmpeqq_xmm, VEC_PP) X(pcmpgtq_xmm, VEC_PP) X(phminposuw_xmm, VEC_PP) X(pmaxsb_xmm, VEC_PP)        \
    X(pmaxsd_xmm, VEC_PP) X(pmaxud_xmm, VEC_PP) X(pmaxuw_xmm, VEC_PP) X(pminsb_xmm, VEC_PP)              \
    X(pminsd_xmm, VEC_PP) X(pminud_xmm, VEC_PP) X(pminuw_xmm, VEC_PP) X(pmovsxbw_xmm, VEC_PP)            \
    X(pmovsxbd_xmm, VEC_PP) X(pmovsxbq_xmm, VEC_PP) X(pmovsxwd_xmm, VEC_PP) X(pmovsxwq_xmm, VEC_PP)      \
    X(pmovsxdq_xmm, VEC_PP) X(pmovzxbw_xmm, VEC_PP) X(pmovzxbd_xmm, VEC_PP) X(pmovzxbq_xmm, VEC_PP)      \
    X(pmovzxwd_xmm, VEC_PP) X(pmovzxwq_xmm, VEC_PP) X(pmovzxdq_xmm, VEC_PP) X(pmuldq_xmm, VEC_PP)        \
    X(pmulld_xmm, VEC_PP) X(pslldq_xmm, VEC_PP) X(psrldq_xmm, VEC_PP) X(ptest_xmm, VEC_PP)               \
    X(punpcklqdq_xmm, VEC_PP) X(punpckhqdq_xmm, VEC_PP)                                                  \
    /* SSE floating point */                                                                             \
    X(addps, VEC_PP) X(addpd, VEC_PP) X(addss, VEC_PP) X(addsd, VEC_PP) X(subps, VEC_PP)                 \
    X(subpd, VEC_PP) X(subss, VEC_PP) X(subsd, VEC_PP) X(mulps, VEC_PP) X(mulpd, VEC_PP)                 \
    X(mulss, VEC_PP) X(mulsd, VEC_PP) X(divps, VEC_PP) X(divpd, VEC_PP) X(divss, VEC_PP)                 \
    X(divsd, VEC_PP) X(minps, VEC_PP) X(minpd, VEC_PP) X(minss, VEC_PP) X(minsd, VEC_PP)                 \
    X(maxps, VEC_PP) X(maxpd, VEC_PP) X(maxss, VEC_PP) X(maxsd, VEC_PP) X(sqrtps, VEC_PP)                \
    X(sqrtpd, VEC_PP) X(sqrtss, VEC_PP) X(sqrtsd, VEC_PP) X(rcpps, VEC_PP) X(rcpss, VEC_PP)              \
    X(rsqrtps, VEC_PP) X(rsqrtss, VEC_PP) X(addsubps, VEC_PP) X(addsubpd, VEC_PP) X(haddps, VEC_PP)      \
    X(haddpd, VEC_PP) X(hsubps, VEC_PP) X(hsubpd, VEC_PP) X(comiss, VEC_PP) X(comisd, VEC_PP)            \
    X(ucomiss, VEC_PP) X(ucomisd, VEC_PP)                                                                \
    /* compares to masks */                                                                              \
    X(cmpeqps, VEC_PP) X(cmpeqpd, VEC_PP) X(cmpeqss, VEC_PP) X(cmpeqsd, VEC_PP)                          \
    X(cmpltps, VEC_PP) X(cmpltpd, VEC_PP) X(cmpltss, VEC_PP) X(cmpltsd, VEC_PP)                          \
    X(cmpleps, VEC_PP) X(cmplepd, VEC_PP) X(cmpless, VEC_PP) X(cmplesd, VEC_PP)                          \
    X(cmpunordps, VEC_PP) X(cmpunordpd, VEC_PP) X(cmpunordss, VEC_PP) X(cmpunordsd, VEC_PP)              \
    X(cmpneqps, VEC_PP) X(cmpneqpd, VEC_PP) X(cmpneqss, VEC_PP) X(cmpneqsd, VEC_PP)                      \
    X(cmpnltps, VEC_PP) X(cmpnltpd, VEC_PP) X(cmpnltss, VEC_PP) X(cmpnltsd, VEC_PP)                      \
    X(cmpnleps, VEC_PP) X(cmpnlepd, VEC_PP) X(cmpnless, VEC_PP) X(cmpnlesd, VEC_PP)                      \
    X(cmpordps, VEC_PP) X(cmpordpd, VEC_PP) X(cmpordss, VEC_PP) X(cmpordsd, VEC_PP)                      \
    /* conversions */                                                                                    \
    X(cvtps2pd, VEC_PP) X(cvtpd2ps, VEC_PP) X(cvtss2sd, VEC_PP) X(cvtsd2ss, VEC_PP)                      \
    X(cvtdq2ps, VEC_PP) X(cvtps2dq, VEC_PP) X(cvttps2dq, VEC_PP) X(cvtdq2pd, VEC_PP)                     \
    X(cvtpd2dq, VEC_PP) X(cvttpd2dq, VEC_PP) X(cvtsi2ss, VEC_PP) X(cvtsi2sd, VEC_PP)                     \
    /* 3DNow! */                                                                                         \
    X(pi2fw, VEC_PP) X(pi2fd, VEC_PP) X(pf2iw, VEC_PP) X(pf2id, VEC_PP) X(pfnacc, VEC_PP)                \
    X(pfpnacc, VEC_PP) X(pfcmpge, VEC_PP) X(pfcmpgt, VEC_PP) X(pfcmpeq, VEC_PP) X(pfmin, VEC_PP)         \
    X(pfmax, VEC_PP) X(pfrcp, VEC_PP) X(pfrsqrt, VEC_PP) X(pfadd, VEC_PP) X(pfsub, VEC_PP)               \
    X(pfsubr, VEC_PP) X(pfacc, VEC_PP) X(pfmul, VEC_PP) X(pswapd, VEC_PP) X(movq, VEC_PP)                \
    /* with an 8-bit immediate */                                                                        \
    X(pshufw_mmx, VEC_PPC) X(pshufd_xmm, VEC_PPC) X(pshufhw_xmm, VEC_PPC) X(pshuflw_xmm, VEC_PPC)        \
    X(shufps, VEC_PPC) X(shufpd, VEC_PPC) X(palignr_mmx, VEC_PPC) X(palignr_xmm, VEC_PPC)                \
    X(blendps_xmm, VEC_PPC) X(blendpd_xmm, VEC_PPC) X(pblendw_xmm, VEC_PPC) X(roundps_xmm, VEC_PPC)      \
    X(roundpd_xmm, VEC_PPC) X(roundss_xmm, VEC_PPC) X(roundsd_xmm, VEC_PPC) X(dpps_xmm, VEC_PPC)         \
    X(dppd_xmm, VEC_PPC) X(mpsadbw_xmm, VEC_PPC) X(pcmpestri_xmm, VEC_PPC) X(pcmpestrm_xmm, VEC_PPC)     \
    X(pcmpistri_xmm, VEC_PPC) X(pcmpistrm_xmm, VEC_PPC)                                                  \
    /* masked stores, integer results */                                                                 \
    X(maskmov_mmx, VEC_MASK) X(maskmov_xmm, VEC_MASK)                                                    \
    X(cvttss2si, VEC_R32) X(cvttsd2si, VEC_R32) X(cvtss2si, VEC_R32) X(cvtsd2si, VEC_R32)

#define VEC_EMITTERS_64(X)                                                                               \
    X(cvtsq2ss, VEC_PI64) X(cvtsq2sd, VEC_PI64)                                                          \
    X(cvttss2sq, VEC_R64) X(cvttsd2sq, VEC_R64) X(cvtss2sq, VEC_R64) X(cvtsd2sq, VEC_R64)

#define VEC_DECLARE(name, form) extern const VecEmitter emit_vec_##name;
VEC_EMITTERS(VEC_DECLARE)
#if VEXA_TARGET_BITS == 64
VEC_EMITTERS_64(VEC_DECLARE)
#endif
#undef VEC_DECLARE
extern const VecEmitter vec_hand, vec_dummy;
int vec_emitter_count(void);

// ---- register images ------------------------------------------------------------------
static inline int xmm_off(int n) { return CPU_OFF(xmm) + n * int(sizeof(XmmReg)); }
static inline int mmx_off(int n) { return CPU_OFF(fpu_regs) + (n & 7) * int(sizeof(FpuReg)); }
static inline int xmm_temp_off() { return CPU_OFF(xmm_temp); }
static inline int mmx_temp_off() { return CPU_OFF(mmx_temp); }

// p := env + off.
void sse_ptr(int p, int off);
// Guest memory at the target-word address temporary addr to or from env + off.
void sse_load(TranslateContext *s, int size, int addr, int off);   // SIZE_BYTE..SIZE_QUAD
void sse_store(TranslateContext *s, int size, int addr, int off);
void sse_load128(TranslateContext *s, int off);                    // [A0], [A0 + 8]
void sse_store128(TranslateContext *s, int off);
// A 4- or 8-byte load into a register's low bytes, the rest cleared.
void sse_load_low(TranslateContext *s, int size, int addr, int off);
// Copies inside the CPU state; zeroing.
void env_copy(int dst, int src, int bytes);                          // multiple of 4
void env_zero(int off, int bytes);
// The register at off := lo, hi (-1: zero), the rest cleared, in one store.
void env_set_low(int off, int lo, int hi);
// EIP and the known cc_op in the CPU state before a helper that may fault.
void sse_sync(TranslateContext *s, DecodeState *d);

// The hand-decoded cells of the two-byte table that are moves and conversions
// (translate_sse_moves.cpp); false sends the instruction to #UD.
bool translate_sse_move(TranslateContext *s, DecodeState *d, int b, int col, int reg);
void emit_vec_direct(void *fn, int a, int b);   // one call helper(a, b), no result

// The 12 scalar conversions by index (cvtsi2ss .. cvtsd2sq; 64-bit entries null in vexa-pc32).
extern const VecOpTableEntry sse_scalar_cvt_table[12];

enum { SSE_EXCP_NM = 7 };   // device not available

TranslateFn translate_sse;
