// The MMX, SSE (to SSE4.2, SSSE3) and 3DNow! decoder: prefix columns, the
// feature and mode checks, operand staging into register images of the CPU
// state, the three-byte tables, CRC32, and the op tables themselves. Every
// decision is taken at translation; the generated code is the operand copy
// plus one helper call.
#include <iterator>
#include "x86/cc_helper.h"
#include "x86/exception.h"
#include "x86/translate_sse.h"

// Turns one guest MMX, SSE or 3DNow! instruction into intermediate code. translate_sse picks a
// table cell by opcode byte and mandatory prefix, applies the control-register checks, then reads
// ModRM and hands special cells to the shift, three-byte or move code. Operands travel as offsets
// into the CPU state: a register is used where it lies, a memory operand is first copied to a
// scratch image there. A helper then gets pointers P0 (destination) and P1 (source), while simple
// operations become a host vector op on the same offsets. Instruction bytes must be fetched in
// encoding order, so immediates are read after the address is formed. A false result refuses the
// encoding.
#define ILL nullptr
// A non-null cell, so the encoding passes the legality test, but its form is VEC_HAND and
// dedicated code must handle it; it is not meant to reach emit_vec.
#define HAND &vec_hand
// Also non-null to pass the legality test. It marks 0E, 0F and 77, which translate_sse recognises
// by opcode byte, so the cell itself is not emitted.
#define DUMMY &vec_dummy
#define E(h) &emit_vec_##h
#define NONE { ILL, ILL, ILL, ILL }
#define NONE3 { ILL, ILL, 0 }

// CPUID leaf 1 ECX masks of the three-byte rows.
enum : uint32_t { SSSE3 = 0x200, SSE41 = 0x80000, SSE42 = 0x100000 };
// Tested against cpuid_ext_edx, whereas the masks above go with cpuid_1_ecx; the two sets must not
// be mixed.
enum : uint32_t { CPUID_EXT_3DNOW = 0x80000000u };

// Columns: none, 66, F3, F2.
static const VecOpTableEntry sse_op_table[][4] = {
    /* 00-07 */
    NONE,
    NONE,
    NONE,
    NONE,
    NONE,
    NONE,
    NONE,
    NONE,
    /* 08-0F */
    NONE,
    NONE,
    NONE,
    NONE,
    NONE,
    NONE,
    { DUMMY, ILL, ILL, ILL },
    { DUMMY, ILL, ILL, ILL },
    /* 10-17 */
    { HAND, HAND, HAND, HAND },
    { HAND, HAND, HAND, HAND },
    { HAND, HAND, HAND, HAND },
    { HAND, HAND, ILL, ILL },
    { E(punpckldq_xmm), E(punpcklqdq_xmm), ILL, ILL },
    { E(punpckhdq_xmm), E(punpckhqdq_xmm), ILL, ILL },
    { HAND, HAND, HAND, ILL },
    { HAND, HAND, ILL, ILL },
    /* 18-1F */
    NONE,
    NONE,
    NONE,
    NONE,
    NONE,
    NONE,
    NONE,
    NONE,
    /* 20-27 */
    NONE,
    NONE,
    NONE,
    NONE,
    NONE,
    NONE,
    NONE,
    NONE,
    /* 28-2F */
    { HAND, HAND, ILL, ILL },
    { HAND, HAND, ILL, ILL },
    { HAND, HAND, HAND, HAND },
    { HAND, HAND, ILL, ILL },
    { HAND, HAND, HAND, HAND },
    { HAND, HAND, HAND, HAND },
    { E(ucomiss), E(ucomisd), ILL, ILL },
    { E(comiss), E(comisd), ILL, ILL },
    /* 30-37 */
    NONE,
    NONE,
    NONE,
    NONE,
    NONE,
    NONE,
    NONE,
    NONE,
    /* 38-3F */
    { HAND, HAND, ILL, HAND },
    NONE,
    { HAND, HAND, ILL, ILL },
    NONE,
    NONE,
    NONE,
    NONE,
    NONE,
    /* 40-47 */
    NONE,
    NONE,
    NONE,
    NONE,
    NONE,
    NONE,
    NONE,
    NONE,
    /* 48-4F */
    NONE,
    NONE,
    NONE,
    NONE,
    NONE,
    NONE,
    NONE,
    NONE,
    /* 50-57 */
    { HAND, HAND, ILL, ILL },
    { E(sqrtps), E(sqrtpd), E(sqrtss), E(sqrtsd) },
    { E(rsqrtps), ILL, E(rsqrtss), ILL },
    { E(rcpps), ILL, E(rcpss), ILL },
    { E(pand_xmm), E(pand_xmm), ILL, ILL },
    { E(pandn_xmm), E(pandn_xmm), ILL, ILL },
    { E(por_xmm), E(por_xmm), ILL, ILL },
    { E(pxor_xmm), E(pxor_xmm), ILL, ILL },
    /* 58-5F */
    { E(addps), E(addpd), E(addss), E(addsd) },
    { E(mulps), E(mulpd), E(mulss), E(mulsd) },
    { E(cvtps2pd), E(cvtpd2ps), E(cvtss2sd), E(cvtsd2ss) },
    { E(cvtdq2ps), E(cvtps2dq), E(cvttps2dq), ILL },
    { E(subps), E(subpd), E(subss), E(subsd) },
    { E(minps), E(minpd), E(minss), E(minsd) },
    { E(divps), E(divpd), E(divss), E(divsd) },
    { E(maxps), E(maxpd), E(maxss), E(maxsd) },
    /* 60-67 */
    { E(punpcklbw_mmx), E(punpcklbw_xmm), ILL, ILL },
    { E(punpcklwd_mmx), E(punpcklwd_xmm), ILL, ILL },
    { E(punpckldq_mmx), E(punpckldq_xmm), ILL, ILL },
    { E(packsswb_mmx), E(packsswb_xmm), ILL, ILL },
    { E(pcmpgtb_mmx), E(pcmpgtb_xmm), ILL, ILL },
    { E(pcmpgtw_mmx), E(pcmpgtw_xmm), ILL, ILL },
    { E(pcmpgtl_mmx), E(pcmpgtl_xmm), ILL, ILL },
    { E(packuswb_mmx), E(packuswb_xmm), ILL, ILL },
    /* 68-6F */
    { E(punpckhbw_mmx), E(punpckhbw_xmm), ILL, ILL },
    { E(punpckhwd_mmx), E(punpckhwd_xmm), ILL, ILL },
    { E(punpckhdq_mmx), E(punpckhdq_xmm), ILL, ILL },
    { E(packssdw_mmx), E(packssdw_xmm), ILL, ILL },
    { ILL, E(punpcklqdq_xmm), ILL, ILL },
    { ILL, E(punpckhqdq_xmm), ILL, ILL },
    { HAND, HAND, ILL, ILL },
    { HAND, HAND, HAND, ILL },
    /* 70-77 */
    { E(pshufw_mmx), E(pshufd_xmm), E(pshufhw_xmm), E(pshuflw_xmm) },
    { HAND, HAND, ILL, ILL },
    { HAND, HAND, ILL, ILL },
    { HAND, HAND, ILL, ILL },
    { E(pcmpeqb_mmx), E(pcmpeqb_xmm), ILL, ILL },
    { E(pcmpeqw_mmx), E(pcmpeqw_xmm), ILL, ILL },
    { E(pcmpeql_mmx), E(pcmpeql_xmm), ILL, ILL },
    { DUMMY, ILL, ILL, ILL },
    /* 78-7F */
    NONE,
    NONE,
    NONE,
    NONE,
    { ILL, E(haddpd), ILL, E(haddps) },
    { ILL, E(hsubpd), ILL, E(hsubps) },
    { HAND, HAND, HAND, ILL },
    { HAND, HAND, HAND, ILL },
    /* 80-87 */
    NONE,
    NONE,
    NONE,
    NONE,
    NONE,
    NONE,
    NONE,
    NONE,
    /* 88-8F */
    NONE,
    NONE,
    NONE,
    NONE,
    NONE,
    NONE,
    NONE,
    NONE,
    /* 90-97 */
    NONE,
    NONE,
    NONE,
    NONE,
    NONE,
    NONE,
    NONE,
    NONE,
    /* 98-9F */
    NONE,
    NONE,
    NONE,
    NONE,
    NONE,
    NONE,
    NONE,
    NONE,
    /* A0-A7 */
    NONE,
    NONE,
    NONE,
    NONE,
    NONE,
    NONE,
    NONE,
    NONE,
    /* A8-AF */
    NONE,
    NONE,
    NONE,
    NONE,
    NONE,
    NONE,
    NONE,
    NONE,
    /* B0-B7 */
    NONE,
    NONE,
    NONE,
    NONE,
    NONE,
    NONE,
    NONE,
    NONE,
    /* B8-BF */
    NONE,
    NONE,
    NONE,
    NONE,
    NONE,
    NONE,
    NONE,
    NONE,
    /* C0-C7 */
    NONE,
    NONE,
    { E(cmpeqps), E(cmpeqpd), E(cmpeqss), E(cmpeqsd) },
    NONE,
    { HAND, HAND, ILL, ILL },
    { HAND, HAND, ILL, ILL },
    { E(shufps), E(shufpd), ILL, ILL },
    NONE,
    /* C8-CF */
    NONE,
    NONE,
    NONE,
    NONE,
    NONE,
    NONE,
    NONE,
    NONE,
    /* D0-D7 */
    { ILL, E(addsubpd), ILL, E(addsubps) },
    { E(psrlw_mmx), E(psrlw_xmm), ILL, ILL },
    { E(psrld_mmx), E(psrld_xmm), ILL, ILL },
    { E(psrlq_mmx), E(psrlq_xmm), ILL, ILL },
    { E(paddq_mmx), E(paddq_xmm), ILL, ILL },
    { E(pmullw_mmx), E(pmullw_xmm), ILL, ILL },
    { ILL, HAND, HAND, HAND },
    { HAND, HAND, ILL, ILL },
    /* D8-DF */
    { E(psubusb_mmx), E(psubusb_xmm), ILL, ILL },
    { E(psubusw_mmx), E(psubusw_xmm), ILL, ILL },
    { E(pminub_mmx), E(pminub_xmm), ILL, ILL },
    { E(pand_mmx), E(pand_xmm), ILL, ILL },
    { E(paddusb_mmx), E(paddusb_xmm), ILL, ILL },
    { E(paddusw_mmx), E(paddusw_xmm), ILL, ILL },
    { E(pmaxub_mmx), E(pmaxub_xmm), ILL, ILL },
    { E(pandn_mmx), E(pandn_xmm), ILL, ILL },
    /* E0-E7 */
    { E(pavgb_mmx), E(pavgb_xmm), ILL, ILL },
    { E(psraw_mmx), E(psraw_xmm), ILL, ILL },
    { E(psrad_mmx), E(psrad_xmm), ILL, ILL },
    { E(pavgw_mmx), E(pavgw_xmm), ILL, ILL },
    { E(pmulhuw_mmx), E(pmulhuw_xmm), ILL, ILL },
    { E(pmulhw_mmx), E(pmulhw_xmm), ILL, ILL },
    { ILL, E(cvttpd2dq), E(cvtdq2pd), E(cvtpd2dq) },
    { HAND, HAND, ILL, ILL },
    /* E8-EF */
    { E(psubsb_mmx), E(psubsb_xmm), ILL, ILL },
    { E(psubsw_mmx), E(psubsw_xmm), ILL, ILL },
    { E(pminsw_mmx), E(pminsw_xmm), ILL, ILL },
    { E(por_mmx), E(por_xmm), ILL, ILL },
    { E(paddsb_mmx), E(paddsb_xmm), ILL, ILL },
    { E(paddsw_mmx), E(paddsw_xmm), ILL, ILL },
    { E(pmaxsw_mmx), E(pmaxsw_xmm), ILL, ILL },
    { E(pxor_mmx), E(pxor_xmm), ILL, ILL },
    /* F0-F7 */
    { ILL, ILL, ILL, HAND },
    { E(psllw_mmx), E(psllw_xmm), ILL, ILL },
    { E(pslld_mmx), E(pslld_xmm), ILL, ILL },
    { E(psllq_mmx), E(psllq_xmm), ILL, ILL },
    { E(pmuludq_mmx), E(pmuludq_xmm), ILL, ILL },
    { E(pmaddwd_mmx), E(pmaddwd_xmm), ILL, ILL },
    { E(psadbw_mmx), E(psadbw_xmm), ILL, ILL },
    { E(maskmov_mmx), E(maskmov_xmm), ILL, ILL },
    /* F8-FF */
    { E(psubb_mmx), E(psubb_xmm), ILL, ILL },
    { E(psubw_mmx), E(psubw_xmm), ILL, ILL },
    { E(psubl_mmx), E(psubl_xmm), ILL, ILL },
    { E(psubq_mmx), E(psubq_xmm), ILL, ILL },
    { E(paddb_mmx), E(paddb_xmm), ILL, ILL },
    { E(paddw_mmx), E(paddw_xmm), ILL, ILL },
    { E(paddl_mmx), E(paddl_xmm), ILL, ILL },
    NONE,
};
// The array takes its length from its rows, so a dropped or doubled row would shift every later
// opcode. The count catches that, though not two rows swapped, and it lets an opcode byte (0-255)
// index without a bounds check.
static_assert(std::size(sse_op_table) == 256);

// Shifts by an immediate: row 8 x (opcode - 0x71) + ModRM.reg; MMX, XMM.
static const VecOpTableEntry sse_shift_imm_table[][2] = {
    /* 0F 71 */ { ILL, ILL }, { ILL, ILL }, { E(psrlw_mmx), E(psrlw_xmm) }, { ILL, ILL },
    { E(psraw_mmx), E(psraw_xmm) }, { ILL, ILL }, { E(psllw_mmx), E(psllw_xmm) }, { ILL, ILL },
    /* 0F 72 */ { ILL, ILL }, { ILL, ILL }, { E(psrld_mmx), E(psrld_xmm) }, { ILL, ILL },
    { E(psrad_mmx), E(psrad_xmm) }, { ILL, ILL }, { E(pslld_mmx), E(pslld_xmm) }, { ILL, ILL },
    /* 0F 73 */ { ILL, ILL }, { ILL, ILL }, { E(psrlq_mmx), E(psrlq_xmm) }, { ILL, E(psrldq_xmm) },
    { ILL, ILL }, { ILL, ILL }, { E(psllq_mmx), E(psllq_xmm) }, { ILL, E(pslldq_xmm) },
};
// Three opcodes times eight reg values; the highest index is 8 x 2 + 7 = 23.
static_assert(std::size(sse_shift_imm_table) == 24);

// cvtsi2ss .. cvtsd2sq; the 64-bit-integer forms do not exist in vexa-pc32.
#if VEXA_TARGET_BITS == 64
#define E64(h) E(h)
#else
#define E64(h) ILL
#endif
// The index is 4 x group + 2 x (64-bit integer) + (double), with the groups int to float,
// truncating, and rounding by mode. CVTTSD2SI with a 64-bit result is 4 x 1 + 2 + 1 = 7. In a
// 32-bit build the 64-bit cells are null, so a user must test the cell before emitting it.
const VecOpTableEntry sse_scalar_cvt_table[12] = {
    E(cvtsi2ss), E(cvtsi2sd), E64(cvtsq2ss), E64(cvtsq2sd),
    E(cvttss2si), E(cvttsd2si), E64(cvttss2sq), E64(cvttsd2sq),
    E(cvtss2si), E(cvtsd2si), E64(cvtss2sq), E64(cvtsd2sq),
};
#undef E64

// Three-byte rows: the MMX cell (no prefix), the XMM cell (66), the CPUID mask.
struct VecOpExtRow {
    // Either cell may be null on its own: most SSE4 operations have no MMX form. The decoders test
    // the cell before the mask, so the mask of an empty row has no effect.
    VecOpTableEntry mmx, xmm;
    // One feature bit serves both cells of the row. It is tested at translation against
    // cpuid_1_ecx, so the generated code carries no feature check.
    uint32_t mask;
};

// Indexed by the third opcode byte: 66 0F 38 17 takes the XMM cell of row 17, PTEST. The MMX cells
// are filled just for the SSSE3 rows. CRC32 at F0 and F1 has no cell here, because its F2 prefix
// is split off before the lookup.
static const VecOpExtRow sse_op_table_0f38[] = {
    /* 00-07 */
    { E(pshufb_mmx), E(pshufb_xmm), SSSE3 },
    { E(phaddw_mmx), E(phaddw_xmm), SSSE3 },
    { E(phaddd_mmx), E(phaddd_xmm), SSSE3 },
    { E(phaddsw_mmx), E(phaddsw_xmm), SSSE3 },
    { E(pmaddubsw_mmx), E(pmaddubsw_xmm), SSSE3 },
    { E(phsubw_mmx), E(phsubw_xmm), SSSE3 },
    { E(phsubd_mmx), E(phsubd_xmm), SSSE3 },
    { E(phsubsw_mmx), E(phsubsw_xmm), SSSE3 },
    /* 08-0F */
    { E(psignb_mmx), E(psignb_xmm), SSSE3 },
    { E(psignw_mmx), E(psignw_xmm), SSSE3 },
    { E(psignd_mmx), E(psignd_xmm), SSSE3 },
    { E(pmulhrsw_mmx), E(pmulhrsw_xmm), SSSE3 },
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    /* 10-17 */
    { ILL, E(pblendvb_xmm), SSE41 },
    NONE3,
    NONE3,
    NONE3,
    { ILL, E(blendvps_xmm), SSE41 },
    { ILL, E(blendvpd_xmm), SSE41 },
    NONE3,
    { ILL, E(ptest_xmm), SSE41 },
    /* 18-1F */
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    { E(pabsb_mmx), E(pabsb_xmm), SSSE3 },
    { E(pabsw_mmx), E(pabsw_xmm), SSSE3 },
    { E(pabsd_mmx), E(pabsd_xmm), SSSE3 },
    NONE3,
    /* 20-27 */
    { ILL, E(pmovsxbw_xmm), SSE41 },
    { ILL, E(pmovsxbd_xmm), SSE41 },
    { ILL, E(pmovsxbq_xmm), SSE41 },
    { ILL, E(pmovsxwd_xmm), SSE41 },
    { ILL, E(pmovsxwq_xmm), SSE41 },
    { ILL, E(pmovsxdq_xmm), SSE41 },
    NONE3,
    NONE3,
    /* 28-2F */
    { ILL, E(pmuldq_xmm), SSE41 },
    { ILL, E(pcmpeqq_xmm), SSE41 },
    { ILL, HAND, SSE41 },
    { ILL, E(packusdw_xmm), SSE41 },
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    /* 30-37 */
    { ILL, E(pmovzxbw_xmm), SSE41 },
    { ILL, E(pmovzxbd_xmm), SSE41 },
    { ILL, E(pmovzxbq_xmm), SSE41 },
    { ILL, E(pmovzxwd_xmm), SSE41 },
    { ILL, E(pmovzxwq_xmm), SSE41 },
    { ILL, E(pmovzxdq_xmm), SSE41 },
    NONE3,
    { ILL, E(pcmpgtq_xmm), SSE42 },
    /* 38-3F */
    { ILL, E(pminsb_xmm), SSE41 },
    { ILL, E(pminsd_xmm), SSE41 },
    { ILL, E(pminuw_xmm), SSE41 },
    { ILL, E(pminud_xmm), SSE41 },
    { ILL, E(pmaxsb_xmm), SSE41 },
    { ILL, E(pmaxsd_xmm), SSE41 },
    { ILL, E(pmaxuw_xmm), SSE41 },
    { ILL, E(pmaxud_xmm), SSE41 },
    /* 40-47 */
    { ILL, E(pmulld_xmm), SSE41 },
    { ILL, E(phminposuw_xmm), SSE41 },
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    /* 48-4F */
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    /* 50-57 */
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    /* 58-5F */
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    /* 60-67 */
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    /* 68-6F */
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    /* 70-77 */
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    /* 78-7F */
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    /* 80-87 */
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    /* 88-8F */
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    /* 90-97 */
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    /* 98-9F */
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    /* A0-A7 */
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    /* A8-AF */
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    /* B0-B7 */
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    /* B8-BF */
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    /* C0-C7 */
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    /* C8-CF */
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    /* D0-D7 */
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    /* D8-DF */
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    /* E0-E7 */
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    /* E8-EF */
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    /* F0-F7 */
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    /* F8-FF */
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    NONE3,
};
// The index is a fetched byte, so a full 256 rows, empty ones included, is what keeps the lookup
// in range.
static_assert(std::size(sse_op_table_0f38) == 256);

// Same layout for 0F 3A, where each instruction ends in an immediate byte. PALIGNR at 0F is the
// single row with an MMX form. The HAND cells, 14-17 and 20-22, are exactly the cases
// translate_0f3a_lanes switches on; a new one needs a case there too.
static const VecOpExtRow sse_op_table_0f3a[] = {
    /* 00-07 */
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    /* 08-0F */
    { ILL, E(roundps_xmm), SSE41 },
    { ILL, E(roundpd_xmm), SSE41 },
    { ILL, E(roundss_xmm), SSE41 },
    { ILL, E(roundsd_xmm), SSE41 },
    { ILL, E(blendps_xmm), SSE41 },
    { ILL, E(blendpd_xmm), SSE41 },
    { ILL, E(pblendw_xmm), SSE41 },
    { E(palignr_mmx), E(palignr_xmm), SSSE3 },
    /* 10-17 */
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    { ILL, HAND, SSE41 },
    { ILL, HAND, SSE41 },
    { ILL, HAND, SSE41 },
    { ILL, HAND, SSE41 },
    /* 18-1F */
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    /* 20-27 */
    { ILL, HAND, SSE41 },
    { ILL, HAND, SSE41 },
    { ILL, HAND, SSE41 },
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    /* 28-2F */
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    /* 30-37 */
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    /* 38-3F */
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    /* 40-47 */
    { ILL, E(dpps_xmm), SSE41 },
    { ILL, E(dppd_xmm), SSE41 },
    { ILL, E(mpsadbw_xmm), SSE41 },
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    /* 48-4F */
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    /* 50-57 */
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    /* 58-5F */
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    /* 60-67 */
    { ILL, E(pcmpestrm_xmm), SSE42 },
    { ILL, E(pcmpestri_xmm), SSE42 },
    { ILL, E(pcmpistrm_xmm), SSE42 },
    { ILL, E(pcmpistri_xmm), SSE42 },
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    /* 68-6F */
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    /* 70-77 */
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    /* 78-7F */
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    /* 80-87 */
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    /* 88-8F */
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    /* 90-97 */
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    /* 98-9F */
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    /* A0-A7 */
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    /* A8-AF */
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    /* B0-B7 */
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    /* B8-BF */
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    /* C0-C7 */
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    /* C8-CF */
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    /* D0-D7 */
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    /* D8-DF */
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    /* E0-E7 */
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    /* E8-EF */
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    /* F0-F7 */
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    /* F8-FF */
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    NONE3,
    NONE3,
};
static_assert(std::size(sse_op_table_0f3a) == 256);

// By the suffix byte.
static const VecOpTableEntry amd3dnow_op_table[] = {
    /* 00-07 */
    ILL,
    ILL,
    ILL,
    ILL,
    ILL,
    ILL,
    ILL,
    ILL,
    /* 08-0F */
    ILL,
    ILL,
    ILL,
    ILL,
    E(pi2fw),
    E(pi2fd),
    ILL,
    ILL,
    /* 10-17 */
    ILL,
    ILL,
    ILL,
    ILL,
    ILL,
    ILL,
    ILL,
    ILL,
    /* 18-1F */
    ILL,
    ILL,
    ILL,
    ILL,
    E(pf2iw),
    E(pf2id),
    ILL,
    ILL,
    /* 20-27 */
    ILL,
    ILL,
    ILL,
    ILL,
    ILL,
    ILL,
    ILL,
    ILL,
    /* 28-2F */
    ILL,
    ILL,
    ILL,
    ILL,
    ILL,
    ILL,
    ILL,
    ILL,
    /* 30-37 */
    ILL,
    ILL,
    ILL,
    ILL,
    ILL,
    ILL,
    ILL,
    ILL,
    /* 38-3F */
    ILL,
    ILL,
    ILL,
    ILL,
    ILL,
    ILL,
    ILL,
    ILL,
    /* 40-47 */
    ILL,
    ILL,
    ILL,
    ILL,
    ILL,
    ILL,
    ILL,
    ILL,
    /* 48-4F */
    ILL,
    ILL,
    ILL,
    ILL,
    ILL,
    ILL,
    ILL,
    ILL,
    /* 50-57 */
    ILL,
    ILL,
    ILL,
    ILL,
    ILL,
    ILL,
    ILL,
    ILL,
    /* 58-5F */
    ILL,
    ILL,
    ILL,
    ILL,
    ILL,
    ILL,
    ILL,
    ILL,
    /* 60-67 */
    ILL,
    ILL,
    ILL,
    ILL,
    ILL,
    ILL,
    ILL,
    ILL,
    /* 68-6F */
    ILL,
    ILL,
    ILL,
    ILL,
    ILL,
    ILL,
    ILL,
    ILL,
    /* 70-77 */
    ILL,
    ILL,
    ILL,
    ILL,
    ILL,
    ILL,
    ILL,
    ILL,
    /* 78-7F */
    ILL,
    ILL,
    ILL,
    ILL,
    ILL,
    ILL,
    ILL,
    ILL,
    /* 80-87 */
    ILL,
    ILL,
    ILL,
    ILL,
    ILL,
    ILL,
    ILL,
    ILL,
    /* 88-8F */
    ILL,
    ILL,
    E(pfnacc),
    ILL,
    ILL,
    ILL,
    E(pfpnacc),
    ILL,
    /* 90-97 */
    E(pfcmpge),
    ILL,
    ILL,
    ILL,
    E(pfmin),
    ILL,
    E(pfrcp),
    E(pfrsqrt),
    /* 98-9F */
    ILL,
    ILL,
    E(pfsub),
    ILL,
    ILL,
    ILL,
    E(pfadd),
    ILL,
    /* A0-A7 */
    E(pfcmpgt),
    ILL,
    ILL,
    ILL,
    E(pfmax),
    ILL,
    E(movq),
    E(movq),
    /* A8-AF */
    ILL,
    ILL,
    E(pfsubr),
    ILL,
    ILL,
    ILL,
    E(pfacc),
    ILL,
    /* B0-B7 */
    E(pfcmpeq),
    ILL,
    ILL,
    ILL,
    E(pfmul),
    ILL,
    E(movq),
    E(pmulhrw_mmx),
    /* B8-BF */
    ILL,
    ILL,
    ILL,
    E(pswapd),
    ILL,
    ILL,
    ILL,
    E(pavgb_mmx),
    /* C0-C7 */
    ILL,
    ILL,
    ILL,
    ILL,
    ILL,
    ILL,
    ILL,
    ILL,
    /* C8-CF */
    ILL,
    ILL,
    ILL,
    ILL,
    ILL,
    ILL,
    ILL,
    ILL,
    /* D0-D7 */
    ILL,
    ILL,
    ILL,
    ILL,
    ILL,
    ILL,
    ILL,
    ILL,
    /* D8-DF */
    ILL,
    ILL,
    ILL,
    ILL,
    ILL,
    ILL,
    ILL,
    ILL,
    /* E0-E7 */
    ILL,
    ILL,
    ILL,
    ILL,
    ILL,
    ILL,
    ILL,
    ILL,
    /* E8-EF */
    ILL,
    ILL,
    ILL,
    ILL,
    ILL,
    ILL,
    ILL,
    ILL,
    /* F0-F7 */
    ILL,
    ILL,
    ILL,
    ILL,
    ILL,
    ILL,
    ILL,
    ILL,
    /* F8-FF */
    ILL,
    ILL,
    ILL,
    ILL,
    ILL,
    ILL,
    ILL,
    ILL,
};
// Indexed by the suffix byte, which can have any value, hence the full 256 cells. Some cells share
// an emitter with an ordinary MMX operation, such as BF with 0F E0 (pavgb_mmx), so a change to
// that emitter reaches both.
static_assert(std::size(amd3dnow_op_table) == 256);

// By predicate (imm8 0-7) and column.
static const VecOpTableEntry sse_cmp_table[][4] = {
    { E(cmpeqps), E(cmpeqpd), E(cmpeqss), E(cmpeqsd) },
    { E(cmpltps), E(cmpltpd), E(cmpltss), E(cmpltsd) },
    { E(cmpleps), E(cmplepd), E(cmpless), E(cmplesd) },
    { E(cmpunordps), E(cmpunordpd), E(cmpunordss), E(cmpunordsd) },
    { E(cmpneqps), E(cmpneqpd), E(cmpneqss), E(cmpneqsd) },
    { E(cmpnltps), E(cmpnltpd), E(cmpnltss), E(cmpnltsd) },
    { E(cmpnleps), E(cmpnlepd), E(cmpnless), E(cmpnlesd) },
    { E(cmpordps), E(cmpordpd), E(cmpordss), E(cmpordsd) },
};
// Must agree with the limit of 7 that translate_sse puts on the predicate before it indexes this
// table.
static_assert(std::size(sse_cmp_table) == 8);

// ---- decoding ----------------------------------------------------------------------------

static void emit_call0(void *fn) { emit_helper(fn, 0, 0, -1, 0, nullptr); }

// Emits a helper call with a third argument, the immediate as a 32-bit constant. P0 and P1 must
// already point at the operands. The value may exceed a byte: the string compares add a flag at
// bit 8.
static void emit_imm_call(const VecEmitter *e, uint32_t imm)
{
    // The constant lives in a temporary that is taken for this call alone and given back right
    // after it, so repeated use does not use up temporaries.
    int k = ir_const_i32(imm);
    emit_vec(e, P0, P1, k);
    ir_free_temp_i32(k);
}

// The MMX source: MM[rm], or the memory operand (8 bytes unless size says
// less) in mmx_temp.
static int stage_mmx_source(TranslateContext *s, DecodeState *d, int size = SIZE_QUAD)
{
    // A register operand costs no code: the result is its offset in the CPU state, not a pointer.
    // Only three bits count, since there are eight MMX registers and REX.B does not extend them.
    if (modrm_is_reg(d))
        return mmx_off(d->modrm & 7);
    // Leaves the address in A0 and consumes any SIB and displacement bytes, so an immediate or
    // suffix byte can be fetched only after this function returns.
    emit_modrm_address(s, d->modrm);
    // With SIZE_LONG just the low four bytes of the scratch are written and the upper four keep
    // old contents, so the smaller size suits only operations that ignore the high half of their
    // source.
    sse_load(s, size, A0, mmx_temp_off());
    return mmx_temp_off();
}

// 0F 71-73: the count reaches the helper as the low quadword of a scratch
// image; the mod field is not examined.
static bool translate_shift_imm(TranslateContext *s, DecodeState *d, int b, bool xmm)
{
    // The operand is taken as a register whatever mod says, so no address bytes are consumed and
    // the count is the byte right after ModRM.
    uint32_t imm = fetch_u8(s);
    int tmp = xmm ? xmm_temp_off() : mmx_temp_off();
    int k = ir_const_i32(imm);
    env_st_i32(k, tmp);
    ir_free_temp_i32(k);
    // The count is a full quadword to the helper, the same as in the register-count forms that
    // share it. Without clearing bytes 4-7 a stale value there would turn a small count into a
    // huge one.
    env_zero(tmp + 4, 4);
    // The reg field extends the opcode instead of naming a register. 0F 73 /3 gives 8 x 2 + 3 =
    // 19, PSRLDQ, whose MMX cell is null, so it is accepted with the 66 prefix alone.
    VecOpTableEntry e = sse_shift_imm_table[8 * (b - 0x71) + ((d->modrm >> 3) & 7)][xmm ? 1 : 0];
    if (!e)
        return false;
    // The rm field names the register that is both shifted and written.
    sse_ptr(P0, xmm ? xmm_off(modrm_rm(s, d)) : mmx_off(d->modrm & 7));
    sse_ptr(P1, tmp);
    emit_vec(e, P0, P1);
    return true;
}

// F2 0F 38 F0/F1 (66 F2 too): one CRC32C step over an 8-, 16-, 32- or 64-bit operand.
static bool translate_crc32(TranslateContext *s, DecodeState *d, int c)
{
    // On entry c is the third opcode byte; ModRM has not been read yet. An F2-prefixed 0F 38
    // opcode other than F0 and F1 ends here as refused.
    if ((c != 0xf0 && c != 0xf1) || !(s->cpuid_1_ecx & SSE42))
        return false;
    d->modrm = int(fetch_u8(s));
    // F0 takes a byte whatever the prefixes. For F1, REX.W outranks 66: with both present the
    // operand is 64 bits, with 66 alone 16, with neither 32.
    int size = c == 0xf0                     ? SIZE_BYTE
               : s->op_size == 2             ? SIZE_QUAD
               : (s->prefix_bits & PFX_OPSIZE) ? SIZE_WORD
                                             : SIZE_LONG;
    int r = modrm_reg(s, d);
    // The running CRC is 32 bits wide, so just the low half of the destination register goes in,
    // even with a 64-bit operand.
    env_ld_i32(I0, reg_off(r));
    emit_modrm_load_store(s, d->modrm, size, OPND_T0, false);
    static const uint8_t bits[4] = { 8, 16, 32, 64 };
    // Relies on the size codes running 0 to 3 for byte, word, long and quad; the helper is told
    // the width in bits.
    int k = ir_const_i32(bits[size]);
    // The mask 0x5 in the call below has bits 0 and 2 set, the places of the 32-bit values I0 and
    // k in this list. T0, in place 1, is the guest-word one. Reordering the arguments means
    // changing the mask.
    int args[3] = { I0, T0, k };
    emit_helper(helper_addr(crc32), 0, TW_PAIR ? 0x5 : 0, T0, 3, args);
    ir_free_temp_i32(k);
    // The destination is never narrower than 32 bits: with a byte or word source the register
    // still gets a 32-bit write. Just the 64-bit operand form stores all of T0.
    if (size == SIZE_QUAD)
        tw_st(T0, reg_off(r));
    else
        emit_reg_write(s, SIZE_LONG, r, T0);
    return true;
}

// The caller has read one byte as ModRM, but for 0F 38 that byte is the third opcode byte. It is
// saved in c and the true ModRM is then fetched over it, so nothing the caller worked out from
// d->modrm may be used here.
static bool translate_0f38(TranslateContext *s, DecodeState *d, int col)
{
    int c = d->modrm;
    // 66 outranks F2 in the column choice, so 66 F2 0F 38 F1, the 16-bit CRC32, arrives as column
    // 1 and has to be told from an XMM operation by the F2 bit.
    if (col == 3 || (col == 1 && (s->prefix_bits & PFX_REPNE)))
        return translate_crc32(s, d, c);
    d->modrm = int(fetch_u8(s));
    const VecOpExtRow &row = sse_op_table_0f38[c];
    VecOpTableEntry cell = col ? row.xmm : row.mmx;
    // The cell test comes first and settles empty rows; a filled row also needs its CPUID bit, or
    // the guest sees the opcode as absent.
    if (!cell || !(s->cpuid_1_ecx & row.mask))
        return false;
    int dst, src;
    if (col) {
        dst = xmm_off(modrm_reg(s, d));
        if (modrm_is_reg(d)) {
            src = xmm_off(modrm_rm(s, d));
        } else {
            emit_modrm_address(s, d->modrm);
            src = xmm_temp_off();
            // The widening moves read only as many bytes as they widen: PMOVSXBD makes four dwords
            // from 4 bytes, PMOVSXBQ two quadwords from 2. Loading 16 could fault on a following
            // page the guest never touches. The part of the scratch above the loaded bytes is
            // stale, which suits these operations alone.
            switch (c) {
            case 0x20: case 0x23: case 0x25: case 0x30: case 0x33: case 0x35:
                sse_load(s, SIZE_QUAD, A0, src);
                break;
            case 0x21: case 0x24: case 0x31: case 0x34:
                sse_load(s, SIZE_LONG, A0, src);
                break;
            case 0x22: case 0x32:
                sse_load(s, SIZE_WORD, A0, src);
                break;
            case 0x2a:   // MOVNTDQA
                // The load goes straight into the destination register and is the whole operation,
                // so no helper call follows.
                sse_load128(s, dst);
                return true;
            default:
                sse_load128(s, src);
                break;
            }
        }
        if (cell->form == VEC_HAND)   // MOVNTDQA from a register
            return false;
    } else {
        // translate_sse counts the whole opcode range 10-5F as XMM, 38 and 3A with it, and so has
        // not made this call for them. It has to come before the MMX registers are used.
        emit_call0(helper_addr(enter_mmx));
        dst = mmx_off(modrm_reg(s, d));
        src = stage_mmx_source(s, d);
    }
    sse_ptr(P0, dst);
    sse_ptr(P1, src);
    emit_vec(cell, P0, P1);
    // The helper's result is the guest's flags, so later flag users must be told to take them in
    // EFLAGS form and not derive them from an earlier arithmetic operation.
    if (c == 0x17)   // PTEST
        s->static_cc_op = CC_OP_EFLAGS;
    return true;
}

// 66 0F 3A 14-17, 20-22: lanes to and from general registers and memory.
static bool translate_0f3a_lanes(TranslateContext *s, DecodeState *d, int c)
{
    bool q = s->op_size == 2;
    bool mem = !modrm_is_reg(d);
    // The address comes first because SIB and displacement bytes stand before the immediate;
    // fetching imm earlier would read a displacement byte.
    if (mem)
        emit_modrm_address(s, d->modrm);
    uint32_t imm = fetch_u8(s);
    int dx = xmm_off(modrm_reg(s, d));
    int r = modrm_rm(s, d);
    // From here lane is the byte offset, in the CPU state, of the element chosen by the immediate.
    // Surplus immediate bits are masked off: PEXTRW with 10 uses 10 & 7 = 2, the word at dx + 4.
    int size = SIZE_LONG, lane = 0;
    switch (c) {
    case 0x14: size = SIZE_BYTE, lane = dx + int(imm & 15); break;
    case 0x15: size = SIZE_WORD, lane = dx + 2 * int(imm & 7); break;
    // REX.W turns PEXTRD and PINSRD into the quadword forms, which leaves one index bit in place
    // of two: immediate 3 picks dword 3 without it and quadword 1 with it.
    case 0x16: case 0x22:
        if (q)
            size = SIZE_QUAD, lane = dx + 8 * int(imm & 1);
        else
            lane = dx + 4 * int(imm & 3);
        break;
    case 0x17: lane = dx + 4 * int(imm & 3); break;
    case 0x20: size = SIZE_BYTE, lane = dx + int(imm & 15); break;
    // INSERTPS packs three fields: bits 7-6 source lane, 5-4 destination lane, 3-0 zero mask. 0x98
    // copies source lane 2 to lane 1, then clears lane 3.
    case 0x21: lane = dx + 4 * int((imm >> 4) & 3); break;
    default: return false;
    }
    // Opcodes 14-17 read the XMM register and 20-22 write it, so one comparison gives the
    // direction.
    if (c < 0x20) {   // extract
        if (mem) {
            // To memory go exactly the element's bytes; the widening to 32 bits below applies to
            // register destinations only.
            sse_store(s, size, A0, lane);
        } else if (size == SIZE_QUAD) {
            env_copy(reg_off(r), lane, 8);
        } else {
            // Indexed by size code 0 to 2; the quadword was dealt with above. Byte and word loads
            // zero-extend, and the 32-bit register write then gives the guest the element with
            // zeros above it.
            static const IrOpc lds[3] = { IR_OP_ld8u_i32, IR_OP_ld16u_i32, IR_OP_ld_i32 };
            ir_gen_op3(lds[size], T0, env, uint32_t(lane));
            tw_clear_high(T0);
            emit_reg_write(s, SIZE_LONG, r, T0);
        }
        return true;
    }
    if (mem) {
        // Loads directly into the chosen lane, leaving the others alone. For INSERTPS from memory,
        // the source-lane bits of the immediate go unused, as the operand is a single dword.
        sse_load(s, size, A0, lane);
    } else if (c == 0x21) {
        env_copy(lane, xmm_off(r) + 4 * int(imm >> 6), 4);
    } else if (size == SIZE_BYTE) {
        // PINSRB names a 32-bit register and takes its low byte, so numbers 4 to 7 mean the low
        // bytes of rSP to rDI here, not AH to BH.
        env_ld_i32(I0, reg_off(r));
        ir_gen_op3(IR_OP_st8_i32, I0, env, uint32_t(lane));
    } else {
        env_copy(lane, reg_off(r), size == SIZE_QUAD ? 8 : 4);
    }
    // Must follow the insertion: the mask may name the lane just written, and zero wins.
    if (c == 0x21)   // INSERTPS zero mask
        for (int i = 0; i < 4; i++)
            if (imm & (1u << i))
                env_zero(dx + 4 * i, 4);
    return true;
}

// As with 0F 38, d->modrm holds the third opcode byte on entry and is overwritten with the real
// ModRM. Just columns 0 and 1 get here, because the 3A row of the main table is null for F3 and
// F2.
static bool translate_0f3a(TranslateContext *s, DecodeState *d, int col)
{
    int c = d->modrm;
    d->modrm = int(fetch_u8(s));
    const VecOpExtRow &row = sse_op_table_0f3a[c];
    VecOpTableEntry cell = col ? row.xmm : row.mmx;
    if (!cell || !(s->cpuid_1_ecx & row.mask))
        return false;
    // A RIP-relative address counts from the end of the instruction, so the immediate still to
    // come must be allowed for. This has to be set before any address is formed, in the lane code
    // as well.
    s->rip_imm_bytes = 1;
    if (cell->form == VEC_HAND)
        return translate_0f3a_lanes(s, d, c);
    int dst, src;
    if (col) {
        dst = xmm_off(modrm_reg(s, d));
        if (modrm_is_reg(d)) {
            src = xmm_off(modrm_rm(s, d));
        } else {
            emit_modrm_address(s, d->modrm);
            src = xmm_temp_off();
            // The scalar roundings read 4 or 8 bytes; a 16-byte load could touch memory the
            // instruction does not.
            if (c == 0x0a)   // ROUNDSS, ROUNDSD: the element alone
                sse_load(s, SIZE_LONG, A0, src);
            else if (c == 0x0b)
                sse_load(s, SIZE_QUAD, A0, src);
            else
                sse_load128(s, src);
        }
    } else {
        emit_call0(helper_addr(enter_mmx));
        dst = mmx_off(modrm_reg(s, d));
        src = stage_mmx_source(s, d);
    }
    // Fetched once the operand is staged, since the immediate is the last byte of the instruction.
    uint32_t imm = fetch_u8(s);
    if (c >= 0x60 && c <= 0x63) {   // string compares: lengths from RAX/RDX with REX.W
        // These compares also deliver flags. Bit 8 lies above the immediate byte, so it can carry
        // REX.W to the helper without clashing: 0x0c becomes 0x10c.
        s->static_cc_op = CC_OP_EFLAGS;
        if (s->op_size == 2)
            imm |= 0x100;
    }
    sse_ptr(P0, dst);
    sse_ptr(P1, src);
    emit_imm_call(cell, imm);
    return true;
}

// Operations the host runs as the guest would, on its own registers: the
// SSE2 integer ones (66 prefix) and the bitwise ones of SSE, none of which
// reads MXCSR or raises an exception.
static bool host_vec_op(int b, int col)
{
    // The bitwise float forms give the same bits whatever the element type, so both the unprefixed
    // and the 66 column qualify.
    if (b >= 0x54 && b <= 0x57)   // ANDPS ANDNPS ORPS XORPS, their PD forms
        return col <= 1;
    // Without 66 the remaining opcodes work on MMX registers, and with F3 or F2 they are other
    // instructions altogether.
    if (col != 1)
        return false;
    // The gaps matter: 6E, 6F, D6, D7, E7 and F0 are moves with their own code, E6 is a float
    // conversion, D0 is float arithmetic and F7 writes memory. PSHUFD (70) fits too but needs its
    // immediate, so translate_sse handles it apart.
    return (b >= 0x60 && b <= 0x6d) || (b >= 0x74 && b <= 0x76) || (b >= 0xd1 && b <= 0xd5) ||
           (b >= 0xd8 && b <= 0xdf) || (b >= 0xe0 && b <= 0xe5) || (b >= 0xe8 && b <= 0xef) ||
           (b >= 0xf1 && b <= 0xf6) || (b >= 0xf8 && b <= 0xfe);
}

// The order of checks decides what the guest sees: first an undefined encoding, then TS, EM and
// OSFXSR, and only then ModRM and the operands. True means the instruction was dealt with, be it
// by code that raises an exception; false refuses it.
bool translate_sse(TranslateContext *s, DecodeState *d)
{
    int b = d->opcode & 0xff;
    // The bits are cleared in the context itself, not in a copy, so later readers of prefix_bits
    // agree. Without this 66 0F 0F would land in a null column and be refused.
    if (b == 0x0e || b == 0x0f)   // FEMMS and 3DNow! ignore these prefixes
        s->prefix_bits &= ~uint32_t(PFX_REP | PFX_REPNE | PFX_OPSIZE);
    uint32_t p = s->prefix_bits;
    // When several of these prefixes occur, 66 wins over F3 and F3 over F2: 66 F3 0F 58 is decoded
    // as ADDPD, column 1.
    int col = (p & PFX_OPSIZE) ? 1 : (p & PFX_REP) ? 2 : (p & PFX_REPNE) ? 3 : 0;
    VecOpTableEntry cell = sse_op_table[b][col];
    if (!cell)
        return false;
    // Opcodes 10-5F, C2 and C6 use XMM registers even without a prefix; elsewhere a missing prefix
    // means MMX, so 0F FC works on MM and 66 0F FC on XMM registers. The flag drives the OSFXSR
    // check, the enter_mmx call and the register numbering.
    bool xmm = (b >= 0x10 && b <= 0x5f) || b == 0xc2 || b == 0xc6 || col != 0;
    uint64_t f = s->block_flags;
    // A set TS bit makes the instruction raise #NM whatever its operands are, so nothing after the
    // opcode is decoded. The test is on block flags, so the outcome holds for the whole translated
    // block.
    if (f & HF_TS) {
        emit_raise_exception(s, SSE_EXCP_NM, cur_eip(s, d));
        return true;
    }
    if (f & HF_EM)
        return false;
    // The MMX forms of the three-byte tables (and CRC32) do without OSFXSR.
    if (xmm && !(f & HF_OSFXSR) && !((b == 0x38 || b == 0x3a) && !(p & PFX_OPSIZE)))
        return false;
    // FEMMS has no ModRM byte, so it must finish before the fetch below; it uses the same helper
    // as EMMS.
    if (b == 0x0e) {
        if (!(s->cpuid_ext_edx & CPUID_EXT_3DNOW))
            return false;
        emit_call0(helper_addr(emms));
        return true;
    }
    if (b == 0x77) {
        // EMMS also ends before ModRM is fetched, and before enter_mmx, which would work against
        // leaving MMX state.
        emit_call0(helper_addr(emms));
        return true;
    }
    if (!xmm)
        emit_call0(helper_addr(enter_mmx));

    // For 0F 38 and 0F 3A this is really the third opcode byte; their decoders move it aside and
    // fetch ModRM themselves, and they ignore reg.
    d->modrm = int(fetch_u8(s));
    // REX.R is ORed in as bit 3 and reaches XMM registers only; MMX has eight, so the bit is
    // dropped there.
    int reg = ((d->modrm >> 3) & 7) | (xmm ? d->rex_r : 0);
    if (cell->form == VEC_HAND) {
        if (b >= 0x71 && b <= 0x73)
            return translate_shift_imm(s, d, b, col == 1);
        if (b == 0x38)
            return translate_0f38(s, d, col);
        if (b == 0x3a)
            return translate_0f3a(s, d, col);
        return translate_sse_move(s, d, b, col, reg);
    }

    // These end in an immediate or, for 3DNow!, a suffix byte, which a RIP-relative address must
    // count. It has to be set before the operand is staged below.
    if (b == 0x70 || b == 0xc2 || b == 0xc6 || b == 0x0f)
        s->rip_imm_bytes = 1;
    int dst, src;
    if (xmm) {
        dst = xmm_off(reg);
        if (modrm_is_reg(d)) {
            src = xmm_off(modrm_rm(s, d));
        } else {
            emit_modrm_address(s, d->modrm);
            src = xmm_temp_off();
            // Only the bytes the instruction reads: a scalar's element, the
            // low half a widening conversion takes, else all 16.
            bool scalar = b == 0xc2 || (b >= 0x50 && b <= 0x5f && b != 0x5b);
            // -1 stands for a full 16-byte load. F2 0F 59 (MULSD) gives 8 bytes, F3 0F 59 (MULSS)
            // 4, and plain 0F 59 stays at 16. Opcode 5B is left out of the scalars because its F3
            // form, CVTTPS2DQ, is packed.
            int size = scalar && col == 2 ? SIZE_LONG : scalar && col == 3 ? SIZE_QUAD : -1;
            if (b == 0x2e || b == 0x2f)   // (U)COMISS, (U)COMISD
                size = col ? SIZE_QUAD : SIZE_LONG;
            if ((b == 0x5a && col == 0) || (b == 0xe6 && col == 2))   // CVTPS2PD, CVTDQ2PD
                size = SIZE_QUAD;
            if (size >= 0)
                sse_load(s, size, A0, src);
            else
                sse_load128(s, src);
        }
    } else {
        dst = mmx_off(reg);
        // PUNPCKLBW, PUNPCKLWD, PUNPCKLDQ take the low half alone: 4 bytes.
        src = stage_mmx_source(s, d, b >= 0x60 && b <= 0x62 ? SIZE_LONG : SIZE_QUAD);
    }
    // dst equals src only when both operands name the same register, because a memory source was
    // staged in the scratch image. Unprefixed 0F EF is MMX and is kept out by the xmm test.
    if (xmm && (b == 0x57 || b == 0xef) && col <= 1 && dst == src) {
        // PXOR, XORPS, XORPD of a register with itself: zero, no loads; one
        // 16-byte store, so that a 16-byte read of it is forwarded.
        ir_gen_op4(IR_OP_vec_op, env, uint32_t(dst), uint32_t(dst), 0x1ef);
        return true;
    }
    if (xmm && (b == 0x2e || b == 0x2f) && col <= 1) {
        // (U)COMISS, (U)COMISD: the host's own compare of the low elements;
        // no exception flag is read, so the two forms are one.
        ir_gen_op5(IR_OP_vec_ucomis, cc_src, env, uint32_t(dst), uint32_t(src), uint32_t(col));
        tw_clear_high(cc_src);
        // The compare leaves its result in cc_src, and this tells later flag users to read it
        // there as EFLAGS.
        s->static_cc_op = CC_OP_EFLAGS;
        return true;
    }
    if (xmm && host_vec_op(b, col)) {
        // The last operand encodes the host instruction: the low byte is the opcode and 0x100
        // stands for the 66 prefix. PADDB becomes 0x1fc, ANDPS 0x54 and ANDPD 0x154.
        int k[3] = { dst, src, (col ? 0x100 : 0) | b };
        ir_gen_op4(IR_OP_vec_op, env, uint32_t(k[0]), uint32_t(k[1]), uint32_t(k[2]));
        return true;
    }
    if (xmm && col == 1 && b == 0x70) {
        // PSHUFD: each word from the one its two bits pick, by the host's own.
        uint32_t order = fetch_u8(s);
        // The shuffle control goes above bit 15 of the same encoding: order 0x1b, which reverses
        // the four dwords, gives 0x1b0170.
        ir_gen_op4(IR_OP_vec_op, env, uint32_t(dst), uint32_t(src), 0x170 | order << 16);
        return true;
    }
    // The host operations above take state offsets; everything from here on goes through emitters
    // that expect pointers in P0 and P1.
    sse_ptr(P0, dst);
    sse_ptr(P1, src);
    switch (b) {
    case 0x0f: {   // 3DNow!: the suffix byte picks the operation
        if (!(s->cpuid_ext_edx & CPUID_EXT_3DNOW))
            return false;
        // The suffix stands where an immediate would, after the address bytes, so the operation is
        // not known until the operand is already staged.
        VecOpTableEntry e = amd3dnow_op_table[fetch_u8(s)];
        if (!e)
            return false;
        emit_vec(e, P0, P1);
        break;
    }
    case 0x70:
    case 0xc6:
        emit_imm_call(cell, fetch_u8(s));
        break;
    case 0xf7:   // MASKMOVQ, MASKMOVDQU: bytes go to DS:rDI
        if (!modrm_is_reg(d))
            return false;
        // The offset is cut to the address size before the segment base is added, so wrapping
        // applies to the offset and not to the sum. With 16-bit addressing EDI 0x1ffff becomes
        // 0xffff, then the base goes on top.
        tw_ld(A0, reg_off(R_EDI));
        if (s->addr_size == 1)
            tw_clear_high(A0);
        else if (s->addr_size == 0)
            tw_andi(A0, A0, 0xffff);
        emit_add_segment_base(s);
        // Of the helper calls made here this is the one that is given a guest address, in A0, to
        // write through; the sync has to stay ahead of it.
        sse_sync(s, d);
        emit_vec(cell, P0, P1, A0);
        break;
    case 0xc2: {
        // The cell from the main table only shows that the opcode is valid in this column. The
        // predicate picks the real emitter: immediate 1 in the F2 column gives cmpltsd. Values
        // above 7 have no row and are refused.
        uint32_t imm = fetch_u8(s);
        if (imm > 7)
            return false;
        emit_vec(sse_cmp_table[imm][col], P0, P1);
        break;
    }
    default:
        emit_vec(cell, P0, P1);
        break;
    }
    return true;
}
