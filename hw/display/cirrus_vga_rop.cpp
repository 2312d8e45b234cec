// Cirrus raster-operation family: every blit kind for every operation and
// pixel width, instantiated from templates so that no pixel loop tests the
// operation or the depth.
#include "hw/display/cirrus_vga.h"

namespace {

// One list drives both the operation structs and the named members, so each name and expression is
// written once. In the expressions s is the source byte and d the destination byte before the
// write: s_and_not_d with s = 0xf0 and d = 0x3c gives 0xc0. A new entry also needs a place in the
// table rows near the end, where the order is fixed by rop_to_index.
#define ROP_OPS(X)                                                                                       \
    X(zero, 0)                                                                                           \
    X(s_and_d, s &d)                                                                                     \
    X(s_and_not_d, s & ~d)                                                                               \
    X(not_d, ~d)                                                                                         \
    X(s, s)                                                                                              \
    X(ones, 0xff)                                                                                        \
    X(not_s_and_d, ~s & d)                                                                               \
    X(s_xor_d, s ^ d)                                                                                    \
    X(s_or_d, s | d)                                                                                     \
    X(not_s_or_not_d, ~s | ~d)                                                                           \
    X(s_xnor_d, ~(s ^ d))                                                                                \
    X(s_or_not_d, s | ~d)                                                                                \
    X(not_s, ~s)                                                                                         \
    X(not_s_or_d, ~s | d)                                                                                \
    X(not_s_and_not_d, ~s & ~d)

// The cast matters because ~ works on int: for s = 0x0f, ~s has all its upper bits set, and only
// the cast brings it back to 0xf0. The void lines quiet warnings in operations that ignore an
// operand.
#define ROP_STRUCT(name, expr)                                                                           \
    struct Op_##name {                                                                                   \
        static inline uint8_t apply(uint8_t s, uint8_t d)                                                \
        {                                                                                                \
            (void)s;                                                                                     \
            (void)d;                                                                                     \
            return (uint8_t)(expr);                                                                      \
        }                                                                                                \
    };
ROP_OPS(ROP_STRUCT)

template <class OP, int B> inline void put(uint8_t *p, uint32_t c)
{
    for (int k = 0; k < B; k++)
        p[k] = OP::apply((uint8_t)(c >> (8 * k)), p[k]);
}

// Copies work per byte, since these operations have no carry between bytes; one instance therefore
// serves all pixel widths. Walking upwards suits an overlapping copy to a lower address, because
// each source byte is read before it is overwritten.
template <class OP> void fwd(CirrusAdapter *, uint8_t *dst, const uint8_t *src, int dp, int sp, int w, int h)
{
    for (int y = 0; y < h; y++, dst += dp, src += sp)
        for (int x = 0; x < w; x++)
            dst[x] = OP::apply(src[x], dst[x]);
}

// Starts at the last byte and walks down, for overlapping copies to a higher address. Moving bytes
// 0 to 9 to 4 to 13 upwards would overwrite byte 4 before it was read; going down, byte 9 is read
// first.
template <class OP> void bkwd(CirrusAdapter *, uint8_t *dst, const uint8_t *src, int dp, int sp, int w, int h)
{
    for (int y = 0; y < h; y++, dst += dp, src += sp)
        for (int x = 0; x < w; x++)
            dst[-x] = OP::apply(src[-x], dst[-x]);
}

// Skips pixels whose result equals the key in gfx[0x34] and gfx[0x35]. The comparison uses the
// value after the operation, not the source, so with xor the old destination also decides what is
// transparent.
template <class OP, int B>
void fwd_transp(CirrusAdapter *s, uint8_t *dst, const uint8_t *src, int dp, int sp, int w, int h)
{
    const uint8_t k0 = s->vga.gfx[0x34], k1 = s->vga.gfx[0x35];
    // A 16-bit line with an odd width is processed in whole pairs, and the next line moves on by
    // the extra byte. For w = 5, line is 6 and each row starts one byte further than the pitch
    // says; extent_inside allows for this with its drift.
    int line = B == 2 ? (w + 1) & ~1 : w;
    for (int y = 0; y < h; y++, dst += dp + line - w, src += sp + line - w) {
        for (int x = 0; x < w; x += B) {
            uint8_t p1 = OP::apply(src[x], dst[x]);
            if (B == 1) {
                if (p1 != k0)
                    dst[x] = p1;
            } else {
                uint8_t p2 = OP::apply(src[x + 1], dst[x + 1]);
                // A 16-bit pixel stays untouched only if both bytes match; a single equal byte is
                // still written together with its partner.
                if (p1 != k0 || p2 != k1) {
                    dst[x] = p1;
                    dst[x + 1] = p2;
                }
            }
        }
    }
}

template <class OP, int B>
void bkwd_transp(CirrusAdapter *s, uint8_t *dst, const uint8_t *src, int dp, int sp, int w, int h)
{
    const uint8_t k0 = s->vga.gfx[0x34], k1 = s->vga.gfx[0x35];
    int line = B == 2 ? (w + 1) & ~1 : w;
    // The mirror of the forward case: an odd 16-bit width moves each following row one byte
    // further down.
    for (int y = 0; y < h; y++, dst += dp + w - line, src += sp + w - line) {
        for (int x = 0; x < w; x += B) {
            if (B == 1) {
                uint8_t p = OP::apply(src[-x], dst[-x]);
                if (p != k0)
                    dst[-x] = p;
            } else {
                // The pointer rests on the high byte of a pixel, so the low byte is one below it.
                // The key bytes keep their meaning: gfx[0x34] is compared with the low byte and
                // gfx[0x35] with the high byte.
                uint8_t p1 = OP::apply(src[-x - 1], dst[-x - 1]);
                uint8_t p2 = OP::apply(src[-x], dst[-x]);
                if (p1 != k0 || p2 != k1) {
                    dst[-x - 1] = p1;
                    dst[-x] = p2;
                }
            }
        }
    }
}

// Builds a pixel with the low byte first, the order in which put takes it apart again.
template <int B> inline uint32_t load(const uint8_t *p)
{
    uint32_t c = 0;
    for (int k = 0; k < B; k++)
        c |= (uint32_t)p[k] << (8 * k);
    return c;
}

// Tiles a coloured 8 by 8 pattern over the destination. Rows follow py, which begins at the low
// three bits of the source address and wraps after 7, so a start at row 6 gives 6, 7, 0, 1. The
// source pitch is ignored, because a pattern has a fixed row size.
template <class OP, int B>
void patfill(CirrusAdapter *s, uint8_t *dst, const uint8_t *src, int dp, int, int w, int h)
{
    // Rows of 24-bit patterns are spaced 32 bytes apart, like 32-bit ones, although 8 pixels fill
    // only 24.
    const int row_pitch = B == 1 ? 8 : B == 2 ? 16 : 32;
    // The skip is in bytes for 24-bit pixels and in pixels otherwise. Destination bytes left of it
    // keep their old value.
    int skip = B == 3 ? s->vga.gfx[0x2f] & 0x1f : (s->vga.gfx[0x2f] & 7) * B;
    int py = s->blt_srcaddr & 7;
    for (int y = 0; y < h; y++, dst += dp, py = (py + 1) & 7) {
        const uint8_t *row = src + py * row_pitch;
        int px = skip;
        for (int x = skip; x < w; x += B) {
            uint32_t c;
            if (B == 1) {
                c = row[px];
                px = (px + 1) & 7;
            } else if (B == 2) {
                c = load<2>(row + px);
                // px is a byte offset here and wraps at the row size: a skip of 3 pixels starts at
                // 6 and goes on 8, 10, 12, 14, 0.
                px = (px + 2) & 15;
            } else if (B == 3) {
                c = load<3>(row + px * 3);
                px = (px + 1) & 7;
            } else {
                c = load<4>(row + px);
                px = (px + 4) & 31;
            }
            put<OP, B>(dst + x, c);
        }
    }
}

// Turns packed source bits into pixels of one colour and leaves the others alone. The source pitch
// is not used: rows follow each other directly, and each begins on a new byte. A 20-pixel row
// without a skip takes 3 bytes, and the 4 spare bits of the last one are dropped.
template <class OP, int B>
void cexp_transp(CirrusAdapter *s, uint8_t *dst, const uint8_t *src, int dp, int, int w, int h)
{
    int sskip, dskip;
    if (B == 3) {
        // 24-bit pixels give the skip in bytes, from which the number of source bits follows: 9
        // bytes skip 3 bits.
        dskip = s->vga.gfx[0x2f] & 0x1f;
        sskip = dskip / 3;
    } else {
        sskip = s->vga.gfx[0x2f] & 7;
        dskip = sskip * B;
    }
    // Inverting the source bits lets one loop serve both cases: normally 1 bits are drawn in the
    // foreground colour, with the inversion 0 bits are drawn in the background colour.
    // cirrus_blt_launch loads just the colour chosen here, using the same mode bit.
    uint8_t inv = (s->blt_modeext & 0x02) ? 0xff : 0;
    uint32_t col = inv ? s->blt_bgcol : s->blt_fgcol;
    for (int y = 0; y < h; y++, dst += dp) {
        unsigned mask = 0x80u >> sskip;
        unsigned bits = *src++ ^ inv;
        for (int x = dskip; x < w; x += B) {
            // The next byte is fetched only when another pixel needs it, so a row whose width is a
            // multiple of 8 pixels does not read one byte too many.
            if (!(mask & 0xff)) {
                mask = 0x80;
                bits = *src++ ^ inv;
            }
            if (bits & mask)
                put<OP, B>(dst + x, col);
            mask >>= 1;
        }
    }
}

// The opaque version: 1 bits take the foreground colour and 0 bits the background, so both must be
// loaded. The inversion bit in blt_modeext is not consulted.
template <class OP, int B>
void cexp(CirrusAdapter *s, uint8_t *dst, const uint8_t *src, int dp, int, int w, int h)
{
    // The skip counts pixels at all widths here, 24-bit included: 3 skips 3 source bits and 9
    // destination bytes when B is 3.
    int sskip = s->vga.gfx[0x2f] & 7, dskip = sskip * B;
    for (int y = 0; y < h; y++, dst += dp) {
        unsigned mask = 0x80u >> sskip;
        unsigned bits = *src++;
        for (int x = dskip; x < w; x += B) {
            if (!(mask & 0xff)) {
                mask = 0x80;
                bits = *src++;
            }
            put<OP, B>(dst + x, bits & mask ? s->blt_fgcol : s->blt_bgcol);
            mask >>= 1;
        }
    }
}

// Repeats an 8 by 8 pattern of single bits, one byte per row, drawing in one colour. Unlike
// cexp_transp it never moves past the 8 pattern bytes: the bit position wraps within the row byte,
// and py wraps over the rows.
template <class OP, int B>
void cexp_pat_transp(CirrusAdapter *s, uint8_t *dst, const uint8_t *src, int dp, int, int w, int h)
{
    int sskip, dskip;
    if (B == 3) {
        dskip = s->vga.gfx[0x2f] & 0x1f;
        sskip = dskip / 3;
    } else {
        sskip = s->vga.gfx[0x2f] & 7;
        dskip = sskip * B;
    }
    uint8_t inv = (s->blt_modeext & 0x02) ? 0xff : 0;
    uint32_t col = inv ? s->blt_bgcol : s->blt_fgcol;
    int py = s->blt_srcaddr & 7;
    for (int y = 0; y < h; y++, dst += dp, py = (py + 1) & 7) {
        uint32_t bits = (uint8_t)(src[py] ^ inv);
        // Bit 7 is the leftmost pixel, so a skip of 2 begins at bit 5 and continues 4, 3, 2, 1, 0,
        // 7.
        unsigned bp = (unsigned)(7 - sskip);
        for (int x = dskip; x < w; x += B) {
            // A 24-bit skip can reach 31 bytes, so sskip can be 10 and bp wraps below zero.
            // Masking with 31 keeps the shift count defined: -3 becomes 29, which reads a 0 from
            // the 8-bit value, and the step below then brings bp back into 0 to 7.
            if ((bits >> (bp & 31)) & 1)
                put<OP, B>(dst + x, col);
            bp = (bp - 1) & 7;
        }
    }
}

// Paints both colours, so it covers the whole width after the skip.
template <class OP, int B>
void cexp_pat(CirrusAdapter *s, uint8_t *dst, const uint8_t *src, int dp, int, int w, int h)
{
    // At most 7 at any pixel width, so bp starts within 0 to 7 and the shift below needs no mask.
    int sskip = s->vga.gfx[0x2f] & 7, dskip = sskip * B;
    int py = s->blt_srcaddr & 7;
    for (int y = 0; y < h; y++, dst += dp, py = (py + 1) & 7) {
        uint32_t bits = src[py];
        unsigned bp = (unsigned)(7 - sskip);
        for (int x = dskip; x < w; x += B) {
            put<OP, B>(dst + x, (bits >> bp) & 1 ? s->blt_fgcol : s->blt_bgcol);
            bp = (bp - 1) & 7;
        }
    }
}

// Uses blt_fgcol as the source of the operation, so the old destination still counts for
// operations such as s_xor_d. The skip register is ignored. The last pixel is written whole: w = 5
// with B = 2 writes at 0, 2 and 4 and touches byte 5, which the margin in blt_safe allows for.
template <class OP, int B> void fill(CirrusAdapter *s, uint8_t *dst, int dp, int w, int h)
{
    for (int y = 0; y < h; y++, dst += dp)
        for (int x = 0; x < w; x += B)
            put<OP, B>(dst + x, s->blt_fgcol);
}

} // namespace

// Stands in the tables for the operation that leaves the destination as it is, so a launch can
// call any entry without testing for null.
void cirrus_rop_nop(CirrusAdapter *, uint8_t *, const uint8_t *, int, int, int, int) {}
void cirrus_fill_nop(CirrusAdapter *, uint8_t *, int, int, int) {}

// The named members: cirrus_rop_KIND_OP for each kind and operation.
#define COPY_MEMBER(kind, name, ...)                                                                     \
    void cirrus_rop_##kind##_##name(CirrusAdapter *s, uint8_t *d, const uint8_t *src, int dp, int sp, int w, \
                                    int h)                                                               \
    {                                                                                                    \
        __VA_ARGS__(s, d, src, dp, sp, w, h);                                                            \
    }
// The instance comes last and variadic because a template argument list such as fill<Op_s, 2>
// contains a comma, which the preprocessor takes as a separator.
#define FILL_MEMBER(kind, name, ...)                                                                     \
    void cirrus_rop_##kind##_##name(CirrusAdapter *s, uint8_t *d, int dp, int w, int h)                  \
    {                                                                                                    \
        __VA_ARGS__(s, d, dp, w, h);                                                                     \
    }
// Defines the 30 members of one operation. They need names outside the anonymous namespace because
// the header declares some and the blit code compares against them; expr is unused but must be
// accepted, since ROP_OPS passes two arguments.
#define MEMBERS(name, expr)                                                                              \
    COPY_MEMBER(fwd, name, fwd<Op_##name>)                                                               \
    COPY_MEMBER(bkwd, name, bkwd<Op_##name>)                                                             \
    COPY_MEMBER(fwd_transp8, name, fwd_transp<Op_##name, 1>)                                             \
    COPY_MEMBER(fwd_transp16, name, fwd_transp<Op_##name, 2>)                                            \
    COPY_MEMBER(bkwd_transp8, name, bkwd_transp<Op_##name, 1>)                                           \
    COPY_MEMBER(bkwd_transp16, name, bkwd_transp<Op_##name, 2>)                                          \
    COPY_MEMBER(patfill8, name, patfill<Op_##name, 1>)                                                   \
    COPY_MEMBER(patfill16, name, patfill<Op_##name, 2>)                                                  \
    COPY_MEMBER(patfill24, name, patfill<Op_##name, 3>)                                                  \
    COPY_MEMBER(patfill32, name, patfill<Op_##name, 4>)                                                  \
    COPY_MEMBER(cexp_transp8, name, cexp_transp<Op_##name, 1>)                                           \
    COPY_MEMBER(cexp_transp16, name, cexp_transp<Op_##name, 2>)                                          \
    COPY_MEMBER(cexp_transp24, name, cexp_transp<Op_##name, 3>)                                          \
    COPY_MEMBER(cexp_transp32, name, cexp_transp<Op_##name, 4>)                                          \
    COPY_MEMBER(cexp8, name, cexp<Op_##name, 1>)                                                         \
    COPY_MEMBER(cexp16, name, cexp<Op_##name, 2>)                                                        \
    COPY_MEMBER(cexp24, name, cexp<Op_##name, 3>)                                                        \
    COPY_MEMBER(cexp32, name, cexp<Op_##name, 4>)                                                        \
    COPY_MEMBER(cexp_pat_transp8, name, cexp_pat_transp<Op_##name, 1>)                                   \
    COPY_MEMBER(cexp_pat_transp16, name, cexp_pat_transp<Op_##name, 2>)                                  \
    COPY_MEMBER(cexp_pat_transp24, name, cexp_pat_transp<Op_##name, 3>)                                  \
    COPY_MEMBER(cexp_pat_transp32, name, cexp_pat_transp<Op_##name, 4>)                                  \
    COPY_MEMBER(cexp_pat8, name, cexp_pat<Op_##name, 1>)                                                 \
    COPY_MEMBER(cexp_pat16, name, cexp_pat<Op_##name, 2>)                                                \
    COPY_MEMBER(cexp_pat24, name, cexp_pat<Op_##name, 3>)                                                \
    COPY_MEMBER(cexp_pat32, name, cexp_pat<Op_##name, 4>)                                                \
    FILL_MEMBER(fill8, name, fill<Op_##name, 1>)                                                         \
    FILL_MEMBER(fill16, name, fill<Op_##name, 2>)                                                        \
    FILL_MEMBER(fill24, name, fill<Op_##name, 3>)                                                        \
    FILL_MEMBER(fill32, name, fill<Op_##name, 4>)
// Expands to 15 operations times 30 members, 450 functions in all.
ROP_OPS(MEMBERS)

// Rows in operation-index order; row 2 is the nop.
#define ROW1(kind)                                                                                       \
    {                                                                                                    \
        cirrus_rop_##kind##_zero, cirrus_rop_##kind##_s_and_d, cirrus_rop_nop, cirrus_rop_##kind##_s_and_not_d, \
            cirrus_rop_##kind##_not_d, cirrus_rop_##kind##_s, cirrus_rop_##kind##_ones,                  \
            cirrus_rop_##kind##_not_s_and_d, cirrus_rop_##kind##_s_xor_d, cirrus_rop_##kind##_s_or_d,    \
            cirrus_rop_##kind##_not_s_or_not_d, cirrus_rop_##kind##_s_xnor_d, cirrus_rop_##kind##_s_or_not_d, \
            cirrus_rop_##kind##_not_s, cirrus_rop_##kind##_not_s_or_d, cirrus_rop_##kind##_not_s_and_not_d \
    }
#define CELL2(k, op) {cirrus_rop_##k##8_##op, cirrus_rop_##k##16_##op}
#define CELL4(k, op) {cirrus_rop_##k##8_##op, cirrus_rop_##k##16_##op, cirrus_rop_##k##24_##op, cirrus_rop_##k##32_##op}
#define ROWS(CELL, NOP, k)                                                                               \
    {                                                                                                    \
        CELL(k, zero), CELL(k, s_and_d), NOP, CELL(k, s_and_not_d), CELL(k, not_d), CELL(k, s),          \
            CELL(k, ones), CELL(k, not_s_and_d), CELL(k, s_xor_d), CELL(k, s_or_d), CELL(k, not_s_or_not_d), \
            CELL(k, s_xnor_d), CELL(k, s_or_not_d), CELL(k, not_s), CELL(k, not_s_or_d),                 \
            CELL(k, not_s_and_not_d)                                                                     \
    }
#define NOP2 {cirrus_rop_nop, cirrus_rop_nop}
#define NOP4 {cirrus_rop_nop, cirrus_rop_nop, cirrus_rop_nop, cirrus_rop_nop}
#define FNOP4 {cirrus_fill_nop, cirrus_fill_nop, cirrus_fill_nop, cirrus_fill_nop}

CirrusRopFn *const cirrus_fwd_rop[16] = ROW1(fwd);
// One entry per operation, without a width column, because plain copies work on bytes.
CirrusRopFn *const cirrus_bkwd_rop[16] = ROW1(bkwd);
// The two columns are 8 and 16 bits; the launch rejects wider pixels before indexing.
CirrusRopFn *const cirrus_fwd_transp_rop[16][2] = ROWS(CELL2, NOP2, fwd_transp);
CirrusRopFn *const cirrus_bkwd_transp_rop[16][2] = ROWS(CELL2, NOP2, bkwd_transp);
// Indexed by operation row and pixel width minus 1: [5][1] is cirrus_rop_patfill16_s.
CirrusRopFn *const cirrus_patfill[16][4] = ROWS(CELL4, NOP4, patfill);
CirrusRopFn *const cirrus_colorexpand_transp[16][4] = ROWS(CELL4, NOP4, cexp_transp);
CirrusRopFn *const cirrus_colorexpand[16][4] = ROWS(CELL4, NOP4, cexp);
CirrusRopFn *const cirrus_colorexpand_pattern_transp[16][4] = ROWS(CELL4, NOP4, cexp_pat_transp);
CirrusRopFn *const cirrus_colorexpand_pattern[16][4] = ROWS(CELL4, NOP4, cexp_pat);
// Shares the row order of the other tables, but its entries take no source, so row 2 needs a nop
// of its own type.
CirrusFillFn *const cirrus_fill[16][4] = ROWS(CELL4, FNOP4, fill);
