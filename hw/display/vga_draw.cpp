// VGA display update: text, graphics and blank drawing with change
// tracking, the raster templates per guest line format and host pixel
// format, the text snapshot and PPM screen dumps.
//
// Everything read from video memory is clipped to it: the CRTC and the
// display extension registers can point anywhere.
#include "hw/display/vga.h"

#include "engine/physmem.h"
#include "runtime/cutils.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

// Host formats: 0 8-bit 3-3-2, 1 x-5-5-5, 2 5-6-5, 3 32-bit RGB, 4 32-bit BGR.
static const int host_pixel_bytes[5] = {1, 2, 2, 4, 4};

// The result is the column index of every table here: converters, glyph drawers, line drawers and
// pixel sizes. 32-bit surfaces split on red_shift, so 0 there means red sits in the low byte.
// Depths other than 15, 16 and 32 are drawn as format 0.
static int host_format(const PixelSurface *s)
{
    switch (s->layout.bits_per_pixel) {
    case 32: return s->layout.red_shift == 0 ? 4 : 3;
    case 16: return 2;
    case 15: return 1;
    default: return 0;
    }
}

// Takes 8-bit components and drops the low bits the format has no room for. With F = 2, r = 255, g
// = 128, b = 0 gives 31 << 11 | 32 << 5 = 0xfc00.
template <int F> static uint32_t rgb_exact(unsigned r, unsigned g, unsigned b)
{
    switch (F) {
    case 0: return (r & 0xe0) | ((g >> 5) << 2) | (b >> 6);
    case 1: return ((r >> 3) << 10) | ((g >> 3) << 5) | (b >> 3);
    case 2: return ((r >> 3) << 11) | ((g >> 2) << 5) | (b >> 3);
    case 3: return (r << 16) | (g << 8) | b;
    default: return (b << 16) | (g << 8) | r;
    }
}

// Host pixels repeated to fill 32 bits, so doubled pixels are one store.
template <int F> static uint32_t rgb_dup(unsigned r, unsigned g, unsigned b)
{
    uint32_t p = rgb_exact<F>(r, g, b);
    // A 3-3-2 pixel of 0xf3 becomes 0xf3f3f3f3. The first B bytes are still one exact pixel, which
    // is what put_pixel stores.
    if (F == 0)
        return p * 0x01010101u;
    if (F <= 2)
        return p | p << 16;
    return p;
}

// Indexed by host_format. The drawing code puts the entry in rgb_to_pixel before it refreshes a
// palette, because last_palette holds finished host pixels rather than colours.
static VgaRgbFn *const rgb_dup_table[5] = {rgb_dup<0>, rgb_dup<1>, rgb_dup<2>, rgb_dup<3>, rgb_dup<4>};

template <int B> static inline void put_pixel(uint8_t *d, uint32_t v)
{
    memcpy(d, &v, B);
}

// ---- glyph drawers: one cell, font rows 4 bytes apart (plane 2)

template <int B, int W>
static void draw_glyph(uint8_t *d, int line_bytes, const uint8_t *font, int rows, uint32_t fg, uint32_t bg,
                       int dup9)
{
    // The font lies in plane 2 of interleaved video memory, so the next row of a glyph is 4 bytes
    // on, while the destination moves by a whole surface line.
    for (int row = 0; row < rows; row++, font += 4, d += line_bytes) {
        unsigned bits = *font;
        uint8_t *p = d;
        for (int k = 0; k < 8; k++) {
            // Bit 7 is the leftmost dot. At W = 16 each dot is stored twice, so the same 8-bit
            // font fills a double-width cell.
            uint32_t v = bits & (0x80 >> k) ? fg : bg;
            put_pixel<B>(p, v);
            p += B;
            if (W == 16) {
                put_pixel<B>(p, v);
                p += B;
            }
        }
        // The ninth column has no font bit of its own: it repeats the eighth dot when dup9 is set
        // and is background otherwise.
        if (W == 9)
            put_pixel<B>(p, dup9 && (bits & 1) ? fg : bg);
    }
}

typedef void GlyphFn(uint8_t *d, int line_bytes, const uint8_t *font, int rows, uint32_t fg, uint32_t bg,
                     int dup9);
// Formats 1 and 2 share a drawer, as do 3 and 4: fg and bg arrive as host pixels, so only the
// pixel size matters here.
static GlyphFn *const glyph8_table[5] = {draw_glyph<1, 8>, draw_glyph<2, 8>, draw_glyph<2, 8>, draw_glyph<4, 8>,
                                         draw_glyph<4, 8>};
static GlyphFn *const glyph9_table[5] = {draw_glyph<1, 9>, draw_glyph<2, 9>, draw_glyph<2, 9>, draw_glyph<4, 9>,
                                         draw_glyph<4, 9>};
static GlyphFn *const glyph16_table[5] = {draw_glyph<1, 16>, draw_glyph<2, 16>, draw_glyph<2, 16>,
                                          draw_glyph<4, 16>, draw_glyph<4, 16>};
// A solid block in font layout, 4 bytes per row and 32 rows, the tallest cell text_geometry can
// return. Drawing some of its rows with dup9 set paints the cursor across the full cell width.
static const uint8_t cursor_glyph[32 * 4] = {
    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
};

// ---- line drawers

enum { FMT_2, FMT_2D2, FMT_4, FMT_4D2, FMT_8D2, FMT_8, FMT_15, FMT_16, FMT_24, FMT_32 };

// memcpy allows a source at any alignment. On a little-endian host plane p lands in bits 8p to
// 8p+7, as the shifts in line_palette expect.
static uint32_t load32(const uint8_t *p)
{
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

// Palette formats: pixels are last_palette entries of host size B.
template <int Fmt, int B> static void line_palette(VgaCore *s, uint8_t *d, const uint8_t *src, int width)
{
    const uint32_t *pal = s->last_palette;
    // For the planar doubled formats width counts guest pixels, so 2 * width host pixels are
    // written. For FMT_8D2 it already counts host pixels: each group of 8 comes from 4 source
    // bytes.
    const int doubled = Fmt == FMT_2D2 || Fmt == FMT_4D2 || Fmt == FMT_8D2;
    // The low four bits of attribute register 0x12 pick a mask over the four plane bytes. It is
    // applied before the planes are merged, so a masked plane adds nothing to the palette index.
    uint32_t plane_mask = vga_mask16[s->attr[0x12] & 0x0f];
    auto put = [&](uint32_t v) {
        put_pixel<B>(d, v);
        d += B;
        if (doubled) {
            put_pixel<B>(d, v);
            d += B;
        }
    };
    // Work goes in groups of 8 pixels; a remainder of width below 8 is not drawn.
    for (int g = 0; g < width / 8; g++) {
        if (Fmt == FMT_2 || Fmt == FMT_2D2) {
            uint32_t w = load32(src) & plane_mask;
            // Two bits per pixel: planes 0 and 2 supply the low and high bit pairs of the first
            // four pixels, planes 1 and 3 those of the next four. The leftmost pixel is in the top
            // nibble of v.
            uint32_t v = vga_expand2[w & 0xff] | vga_expand2[(w >> 16) & 0xff] << 2;
            for (int k = 0; k < 4; k++)
                put(pal[(v >> (12 - 4 * k)) & 0x0f]);
            v = vga_expand2[(w >> 8) & 0xff] | vga_expand2[(w >> 24) & 0xff] << 2;
            for (int k = 0; k < 4; k++)
                put(pal[(v >> (12 - 4 * k)) & 0x0f]);
            src += 4;
        } else if (Fmt == FMT_4 || Fmt == FMT_4D2) {
            uint32_t w = load32(src) & plane_mask;
            // One bit per plane: each table entry spreads a plane byte over eight nibbles, and
            // shifting by the plane number puts its bit in place. Nibbles are then taken from the
            // top, leftmost pixel first.
            uint32_t v = vga_expand4[w & 0xff] | vga_expand4[(w >> 8) & 0xff] << 1 |
                         vga_expand4[(w >> 16) & 0xff] << 2 | vga_expand4[(w >> 24) & 0xff] << 3;
            for (int k = 0; k < 8; k++)
                put(pal[(v >> (28 - 4 * k)) & 0x0f]);
            src += 4;
        } else if (Fmt == FMT_8D2) {
            for (int k = 0; k < 4; k++)
                put(pal[src[k]]);
            src += 4;
        } else {
            for (int k = 0; k < 8; k++)
                put(pal[src[k]]);
            src += 8;
        }
    }
}

// Direct-colour formats, converted to the exact host format F.
template <int Fmt, int F> static void line_direct(VgaCore *s, uint8_t *d, const uint8_t *src, int width)
{
    const int B = host_pixel_bytes[F];
    // Guest and host layouts agree in these three pairs, so the line is copied unchanged; other
    // pairs go through 8-bit components.
    if ((Fmt == FMT_15 && F == 1) || (Fmt == FMT_16 && F == 2) || (Fmt == FMT_32 && F == 3)) {
        memcpy(d, src, (size_t)width * B);
        return;
    }
    for (int x = 0; x < width; x++) {
        unsigned r, g, b;
        if (Fmt == FMT_15 || Fmt == FMT_16) {
            unsigned v = src[0] | src[1] << 8;
            if (Fmt == FMT_15) {
                // Each 5-bit field is moved to the top of a byte and the low three bits stay 0.
                // Guest white 0x7fff therefore becomes 0xf8f8f8 on a 32-bit RGB host, not
                // 0xffffff.
                r = (v >> 7) & 0xf8;
                g = (v >> 2) & 0xf8;
                b = (v << 3) & 0xf8;
            } else {
                r = (v >> 8) & 0xf8;
                g = (v >> 3) & 0xfc;
                b = (v << 3) & 0xf8;
            }
            src += 2;
        } else {
            // Bytes in memory run blue, green, red. The 32-bit format has a fourth byte, which is
            // skipped.
            b = src[0];
            g = src[1];
            r = src[2];
            src += Fmt == FMT_24 ? 3 : 4;
        }
        uint32_t p = rgb_exact<F>(r, g, b);
        memcpy(d, &p, B);
        d += B;
    }
}

#define PALETTE_ROW(fmt) {line_palette<fmt, 1>, line_palette<fmt, 2>, line_palette<fmt, 2>, \
                          line_palette<fmt, 4>, line_palette<fmt, 4>}
#define DIRECT_ROW(fmt) {line_direct<fmt, 0>, line_direct<fmt, 1>, line_direct<fmt, 2>, \
                         line_direct<fmt, 3>, line_direct<fmt, 4>}
// Rows must stay in the order of the FMT_ enum and columns in the order of host_format, since
// draw_graphic indexes with both numbers directly.
static VgaLineFn *const line_table[10][5] = {
    PALETTE_ROW(FMT_2), PALETTE_ROW(FMT_2D2), PALETTE_ROW(FMT_4), PALETTE_ROW(FMT_4D2),
    PALETTE_ROW(FMT_8D2), PALETTE_ROW(FMT_8), DIRECT_ROW(FMT_15), DIRECT_ROW(FMT_16),
    DIRECT_ROW(FMT_24), DIRECT_ROW(FMT_32),
};
#undef PALETTE_ROW
#undef DIRECT_ROW

// ---- two-plane hardware cursor lines
// Per pixel (plane 1 bit, plane 0 bit): 00 keeps, 01 inverts with the xor
// colour, 10 is colour 0, 11 colour 1.

template <int B>
static void cursor_line(uint8_t *d, const uint8_t *src, int plane_offset, int width, uint32_t c0, uint32_t c1,
                        uint32_t xor_colour)
{
    // The line must already hold the guest picture: pixels coded 00 are left as they are and
    // inverted ones are read back from d. Bit 7 of each source byte is the leftmost pixel.
    for (int x = 0; x < width; x++, d += B) {
        int bit = 7 - (x & 7);
        int b0 = (src[x >> 3] >> bit) & 1, b1 = (src[plane_offset + (x >> 3)] >> bit) & 1;
        if (!b0 && !b1)
            continue;
        // Only B bytes are loaded and stored, so v starts at 0 to keep the upper bytes defined for
        // the narrower formats.
        uint32_t v = 0;
        if (!b1) {
            memcpy(&v, d, B);
            v ^= xor_colour;
        } else {
            v = b0 ? c1 : c0;
        }
        memcpy(d, &v, B);
    }
}

// These three entries differ only in host pixel size. The colours and the xor value are stored or
// applied as they come, so the caller must pass them in the surface's own pixel format.
void vga_cursor_line_p8(uint8_t *d, const uint8_t *src, int plane_offset, int width, uint32_t c0, uint32_t c1,
                        uint32_t xor_colour)
{
    cursor_line<1>(d, src, plane_offset, width, c0, c1, xor_colour);
}

void vga_cursor_line_p16(uint8_t *d, const uint8_t *src, int plane_offset, int width, uint32_t c0, uint32_t c1,
                         uint32_t xor_colour)
{
    cursor_line<2>(d, src, plane_offset, width, c0, c1, xor_colour);
}

void vga_cursor_line_p32(uint8_t *d, const uint8_t *src, int plane_offset, int width, uint32_t c0, uint32_t c1,
                         uint32_t xor_colour)
{
    cursor_line<4>(d, src, plane_offset, width, c0, c1, xor_colour);
}

// ---- palettes

static unsigned c6(unsigned x)
{
    // Widens a 6-bit DAC value to 8 bits, filling the two new low bits from bit 0 so that full
    // scale is reached: 0x3f gives 0xff, 1 gives 7, and 0 stays 0.
    return ((x & 0x3f) << 2) | (x & 1 ? 3 : 0);
}

// Resolves the 16 attribute entries through the DAC into host pixels. Returns 1 if an entry
// changed; callers OR that into full, because cells and lines whose memory did not change still
// show the old colours.
static int vga_refresh_palette_16(VgaCore *s)
{
    int changed = 0;
    for (int i = 0; i < 16; i++) {
        unsigned v = s->attr[i];
        // Bit 7 of register 0x10 decides how much of the DAC index comes from register 0x14. With
        // 0x14 holding 5 and an entry of 0x2a, the index is 0x5a when the bit is set and 0x6a when
        // it is clear.
        if (s->attr[0x10] & 0x80)
            v = ((s->attr[0x14] & 0x0f) << 4) | (v & 0x0f);
        else
            v = ((s->attr[0x14] & 0x0c) << 4) | (v & 0x3f);
        uint8_t *p = &s->palette[v * 3];
        uint32_t c = s->rgb_to_pixel(c6(p[0]), c6(p[1]), c6(p[2]));
        if (c != s->last_palette[i]) {
            s->last_palette[i] = c;
            changed = 1;
        }
    }
    return changed;
}

int vga_refresh_palette_256(VgaCore *s)
{
    int changed = 0;
    for (int i = 0; i < 256; i++) {
        uint8_t *p = &s->palette[i * 3];
        uint32_t c = s->dac_8bit ? s->rgb_to_pixel(p[0], p[1], p[2])
                                 : s->rgb_to_pixel(c6(p[0]), c6(p[1]), c6(p[2]));
        // The comparison is on host pixels, so a DAC write that rounds to the same pixel causes no
        // redraw, while a change of host format shows up here as a palette change.
        if (c != s->last_palette[i]) {
            s->last_palette[i] = c;
            changed = 1;
        }
    }
    return changed;
}

// Marks lines first to end - 1 for the next graphics update, whatever the dirty pages say. A first
// line outside the bitmap drops the whole request; an end past it is cut.
void vga_mark_lines_dirty(VgaCore *s, int first, int end)
{
    if (first < 0 || first >= VGA_MAX_LINES)
        return;
    if (end > VGA_MAX_LINES)
        end = VGA_MAX_LINES;
    for (int y = first; y < end; y++)
        s->invalidated_lines[y >> 5] |= 1u << (y & 31);
}

void vga_force_full_redraw(void *opaque)
{
    // Only raises a flag. The next vga_refresh consumes it, so several requests in between cost
    // one redraw.
    static_cast<VgaCore *>(opaque)->redraw_all = 1;
}

// Shared by both drawing modes: a geometry change forces a full redraw.
static void update_geometry(VgaCore *s, int *full)
{
    uint32_t line_offset, start, line_compare;
    // Read through the hook, so an adapter built on this one can supply its own geometry. full is
    // only ever raised here, so a redraw already asked for is kept.
    s->get_line_geometry(s, &line_offset, &start, &line_compare);
    if (line_offset != s->line_offset || start != s->start_addr || line_compare != s->line_compare) {
        s->line_offset = line_offset;
        s->start_addr = start;
        s->line_compare = line_compare;
        *full = 1;
    }
}

// Cell height is 1 to 32 lines. Width is 8 or 9 dots by bit 0 of sequencer register 1, and bit 3
// of the same register overrides both with 16.
static void text_geometry(VgaCore *s, int *cw, int *ch, int *cols, int *rows)
{
    *ch = (s->crtc[0x09] & 0x1f) + 1;
    *cw = s->seq[1] & 0x01 ? 8 : 9;
    if (s->seq[1] & 0x08)
        *cw = 16;
    *cols = s->crtc[0x01] + 1;
    if (s->crtc[0x06] == 100) {
        *rows = 100;
    } else {
        // The display height is ten bits spread over two registers, stored less one. Register 0x12
        // = 0x8f with bit 1 of register 7 set gives 399 + 1 = 400 lines, which is 25 rows of
        // 16-line cells.
        int h = (s->crtc[0x12] | ((s->crtc[0x07] & 0x02) << 7) | ((s->crtc[0x07] & 0x40) << 3)) + 1;
        *rows = h / *ch;
    }
}

// ---- text

static void draw_text(VgaCore *s, int full)
{
    unsigned v = s->seq[3];
    // Three select bits, scattered in the register, choose one of eight 32 KB steps; + 2 selects
    // plane 2. A register value of 1 gives step 2, so font0 = 0x10002. The last glyph of the last
    // step ends below 256 KB, and video memory must be at least that large, as glyph reads are not
    // clipped.
    uint32_t font0 = ((((v >> 4) & 1) | ((v << 1) & 6)) * 0x8000) + 2;
    uint32_t font1 = ((((v >> 5) & 1) | ((v >> 1) & 6)) * 0x8000) + 2;
    if (font0 != s->font_offset[0] || font1 != s->font_offset[1]) {
        s->font_offset[0] = font0;
        s->font_offset[1] = font1;
        full = 1;
    }
    // Bit 2 stands for plane 2, where the fonts are. New glyph shapes leave the character codes in
    // last_cells unchanged, so only a full redraw shows them.
    if (s->planes_written & 4) {
        s->planes_written = 0;
        full = 1;
    }
    update_geometry(s, &full);
    int cw, ch, cols, rows;
    text_geometry(s, &cw, &ch, &cols, &rows);
    // last_cells has room for VGA_MAX_CELLS entries and is indexed by cell below, so a larger
    // screen is not drawn at all.
    if (cols * rows > VGA_MAX_CELLS)
        return;
    // last_width and last_height are in cells here but in pixels after a graphics frame. A nonzero
    // last_depth reveals that such a frame came last, even if the numbers happen to match.
    if ((uint32_t)cols != s->last_width || (uint32_t)rows != s->last_height || cw != s->last_cw ||
        ch != s->last_ch || s->last_depth) {
        s->last_pixel_width = cols * cw;
        s->last_pixel_height = rows * ch;
        console_resize_surface(s->ds, s->last_pixel_width, s->last_pixel_height);
        s->last_depth = 0;
        s->last_width = cols;
        s->last_height = rows;
        s->last_cw = (uint8_t)cw;
        s->last_ch = (uint8_t)ch;
        full = 1;
    }
    // Fetched after the resize, which may have replaced the surface. Format, converter and palette
    // follow in that order, each depending on the one before.
    PixelSurface *surf = s->ds->surface;
    int fmt = host_format(surf);
    s->rgb_to_pixel = rgb_dup_table[fmt];
    full |= vga_refresh_palette_16(s);

    uint32_t cursor_addr = (uint32_t)s->crtc[0x0e] << 8 | s->crtc[0x0f];
    uint32_t cursor_offset = cursor_addr - s->start_addr;   // wraps when above the start
    if (cursor_offset != s->cursor_offset || s->crtc[0x0a] != s->cursor_start || s->crtc[0x0b] != s->cursor_end) {
        // A cell value has 16 bits, so 0xffffffff never matches one. Spoiling both the old and the
        // new position makes the loop below erase the cursor in one and draw it in the other. An
        // offset that wrapped fails the range test.
        if (s->cursor_offset < VGA_MAX_CELLS)
            s->last_cells[s->cursor_offset] = 0xffffffff;
        if (cursor_offset < VGA_MAX_CELLS)
            s->last_cells[cursor_offset] = 0xffffffff;
        s->cursor_offset = cursor_offset;
        s->cursor_start = s->crtc[0x0a];
        s->cursor_end = s->crtc[0x0b];
    }
    // The surface may not have our size while another console is shown.
    if ((uint32_t)surf->width < s->last_pixel_width || (uint32_t)surf->height < s->last_pixel_height)
        return;
    GlyphFn *glyph = cw == 16 ? glyph16_table[fmt] : cw == 9 ? glyph9_table[fmt] : glyph8_table[fmt];
    int bytes = host_pixel_bytes[fmt];
    int dup_enable = s->attr[0x10] & 0x04;
    for (int cy = 0; cy < rows; cy++) {
        // min and max collect the changed columns of this row, so that one rectangle is reported
        // per row; max stays -1 when nothing changed.
        int min = cols, max = -1;
        uint8_t *dest = surf->pixels + (size_t)cy * ch * surf->line_bytes;
        // start_addr counts 32-bit words and line_offset bytes. The sum is 64-bit so that large
        // register values cannot wrap round to a low address and pass the check against vram_size.
        uint64_t row_addr = 4ull * s->start_addr + (uint64_t)cy * s->line_offset;
        for (int cx = 0; cx < cols; cx++) {
            uint64_t addr = row_addr + 4ull * cx;
            if (addr + 2 > s->vram_size)
                break;      // cells past video memory are not drawn
            // Each cell takes 4 bytes: the character from plane 0 and the attribute from plane 1.
            uint32_t c = s->vram[addr] | s->vram[addr + 1] << 8;
            uint32_t *last = &s->last_cells[cy * cols + cx];
            if (!full && c == *last)
                continue;
            *last = c;
            if (cx < min)
                min = cx;
            if (cx > max)
                max = cx;
            unsigned chr = c & 0xff, a = c >> 8;
            // Attribute bit 3 selects the second font and is also the top bit of the foreground
            // colour. Glyphs are 128 bytes apart, 32 rows of 4. For c = 0x1f41 this is character
            // 0x41 from font1, colour 15 on colour 1.
            const uint8_t *font = s->vram + (a & 0x08 ? font1 : font0) + 128 * chr;
            uint32_t bg = s->last_palette[a >> 4], fg = s->last_palette[a & 0x0f];
            // Only characters 0xb0 to 0xdf extend into the ninth column, so shapes that run to the
            // cell edge join up with the next cell.
            int dup9 = chr >= 0xb0 && chr <= 0xdf && dup_enable;
            uint8_t *cell = dest + (size_t)cx * cw * bytes;
            glyph(cell, surf->line_bytes, font, ch, fg, bg, dup9);
            // The cursor is painted over a glyph just drawn, and so only when its cell is redrawn.
            // Bit 5 of register 0x0a hides it.
            if (addr / 4 == cursor_addr && !(s->crtc[0x0a] & 0x20)) {
                int first = s->crtc[0x0a] & 0x1f, lastrow = s->crtc[0x0b] & 0x1f;
                // The last row is cut to the cell. Rows 13 to 14 in a 16-line cell paint two rows;
                // in an 8-line cell the end becomes 7, which is before the start, and nothing is
                // painted.
                if (lastrow > ch - 1)
                    lastrow = ch - 1;
                if (lastrow >= first && first < ch)
                    glyph(cell + (size_t)first * surf->line_bytes, surf->line_bytes, cursor_glyph,
                          lastrow - first + 1, fg, bg, 1);
            }
        }
        if (max >= min)
            display_notify_update(s->ds, min * cw, cy * ch, (max - min + 1) * cw, ch);
    }
}

// ---- graphics

static bool page_dirty(VgaCore *s, uint64_t vram_addr)
{
    // An address past video memory counts as unchanged, so the dirty map is not consulted outside
    // this adapter's own range.
    return vram_addr < s->vram_size && ram_dirty_test(s->vram_offset + (uint32_t)vram_addr, DIRTY_DISPLAY);
}

static void draw_graphic(VgaCore *s, int full)
{
    update_geometry(s, &full);
    // The page tests below need current dirty flags for every mapping through which video memory
    // is written. A full redraw takes each line regardless, so it skips this.
    if (!full) {
        if (s->bar_start)
            sync_dirty_bytes(s->bar_start, s->bar_end);
        if (s->low_window_is_ram) {
            sync_dirty_bytes(0xa0000, 0xa8000);
            sync_dirty_bytes(0xa8000, 0xb0000);
        }
    }
    int w, h;
    s->get_size(s, &w, &h);
    int dw = w;
    int sc = (s->gfx[5] >> 5) & 3;
    int dbl = s->crtc[0x09] >> 7;
    // How many extra times each guest row is shown. Register 9 = 0x41 gives (1 + 1) - 1 = 1, so
    // every row appears twice; with bit 7 set as well it is 3. In shift mode 1 only the doubling
    // bit counts.
    int repeat = sc == 1 ? dbl : (((s->crtc[0x09] & 0x1f) + 1) << dbl) - 1;
    if (sc != s->shift_control || dbl != s->double_scan) {
        s->shift_control = (uint8_t)sc;
        s->double_scan = (uint8_t)dbl;
        full = 1;
    }
    // dw is the width on the host surface and w stays the width handed to the line drawer, whose
    // doubled formats emit two host pixels for each guest one.
    if (sc <= 1 && (s->seq[1] & 0x08))
        dw <<= 1;
    int depth = s->get_depth(s);
    // A view of video memory only when the whole frame lies inside it.
    bool view = (depth == 16 || depth == 32) && s->line_offset >= (uint32_t)dw * (depth / 8) &&
                4ull * s->start_addr + (uint64_t)s->line_offset * h <= s->vram_size && s->line_offset;
    uint8_t *frame = view ? s->vram + 4ull * s->start_addr : nullptr;
    bool was_view = surface_is_shared(s->ds->surface);
    // Switching between a view of video memory and a drawn copy needs a new surface even at equal
    // size, hence the last test.
    if (s->line_offset != s->last_line_offset || (uint32_t)dw != s->last_width || (uint32_t)h != s->last_height ||
        (uint32_t)depth != s->last_depth || view != was_view) {
        if (view) {
            // The old surface is released before the display context gets one whose pixels are
            // video memory itself, with the guest's own line length.
            s->ds->allocator->free(s->ds->surface);
            s->ds->surface = surface_wrap_pixels(dw, h, depth, s->line_offset, frame);
            display_notify_resize(s->ds);
        } else {
            console_resize_surface(s->ds, dw, h);
        }
        s->last_pixel_width = s->last_width = dw;
        s->last_pixel_height = s->last_height = h;
        s->last_line_offset = s->line_offset;
        s->last_depth = depth;
        // A new surface holds none of the earlier frame, so every line has to be drawn or reported
        // again.
        full = 1;
    } else if (view && (full || s->ds->surface->pixels != frame)) {
        // When only the start address moved, as in page flipping, the view is pointed at the new
        // frame and needs no resize.
        s->ds->surface->pixels = frame;
        display_notify_setdata(s->ds);
    }
    PixelSurface *surf = s->ds->surface;
    int fmt = host_format(surf);
    s->rgb_to_pixel = rgb_dup_table[fmt];
    int line_fmt, bits;
    if (sc == 0) {
        full |= vga_refresh_palette_16(s);
        line_fmt = s->seq[1] & 0x08 ? FMT_4D2 : FMT_4;
        // bits is source bits per unit of w and serves only to size the line in memory. Four
        // planes of one bit make 4.
        bits = 4;
    } else if (sc == 1) {
        full |= vga_refresh_palette_16(s);
        line_fmt = s->seq[1] & 0x08 ? FMT_2D2 : FMT_2;
        bits = 4;
    } else {
        switch (depth) {
        case 8: full |= vga_refresh_palette_256(s); line_fmt = FMT_8; bits = 8; break;
        case 15: line_fmt = FMT_15; bits = 16; break;
        case 16: line_fmt = FMT_16; bits = 16; break;
        case 24: line_fmt = FMT_24; bits = 24; break;
        case 32: line_fmt = FMT_32; bits = 32; break;
        // Each byte covers two host pixels here, hence 4 bits: a 640-pixel line reads 320 bytes.
        default: full |= vga_refresh_palette_256(s); line_fmt = FMT_8D2; bits = 4; break;
        }
    }
    VgaLineFn *draw = line_table[line_fmt][fmt];
    // A shared surface already shows what the guest writes, so below its lines are only reported.
    // The cursor hooks are skipped too, which keeps the cursor out of guest memory.
    bool shows_vram = surface_is_shared(surf);
    if (!shows_vram && s->cursor_invalidate)
        s->cursor_invalidate(s);
    // Never draw into a surface that is not ours in size.
    bool fits = surf->width >= dw && surf->height >= h;

    uint32_t addr1 = 4 * s->start_addr;
    uint32_t bw = (uint32_t)((w * bits + 7) / 8);
    // y0 is the first line of the current run of changed lines, or -1 when no run is open. Runs
    // are reported as single rectangles.
    int y0 = -1;
    uint64_t pmin = ~0ull, pmax = 0;
    // y counts host lines and y1 guest rows; counter holds the repeats left before y1 moves on.
    int y1 = 0, counter = repeat;
    uint8_t *line = surf->pixels;
    for (int y = 0; y < h; y++) {
        uint32_t addr = addr1;
        // With bit 0 clear, one address bit is replaced by bit 0 of the row number, so odd rows
        // come from a second bank. With shift 14, row 1 at 0x0050 is read from 0x4050.
        if (!(s->crtc[0x17] & 1)) {
            int shift = 14 + ((s->crtc[0x17] >> 6) & 1);
            addr = (addr & ~(1u << shift)) | ((y1 & 1u) << shift);
        }
        // Likewise, bit 1 of the row number replaces address bit 15, which together with the step
        // above gives four banks.
        if (!(s->crtc[0x17] & 2))
            addr = (addr & ~0x8000u) | ((y1 & 2u) << 14);
        uint64_t page0 = addr & ~0xfffull, page1 = ((uint64_t)addr + bw - 1) & ~0xfffull;
        bool inside = (uint64_t)addr + bw <= s->vram_size;
        // The first and last page of the line are tested, and the one after the first if the line
        // spans more than two. That covers lines of up to 8192 bytes at any alignment.
        bool changed = full || page_dirty(s, page0) || page_dirty(s, page1) ||
                       (page1 - page0 > 4096 && page_dirty(s, page0 + 4096)) ||
                       (y < VGA_MAX_LINES && (s->invalidated_lines[y >> 5] >> (y & 31) & 1));
        if (changed) {
            if (y0 < 0)
                y0 = y;
            if (page0 < pmin)
                pmin = page0;
            if (page1 > pmax)
                pmax = page1;
            // A line that runs past the end of video memory is left undrawn, but it still counts
            // as changed for the report and the dirty range.
            if (!shows_vram && fits && inside) {
                draw(s, line, s->vram + addr, w);
                // Comes after the line drawer, which has just overwritten any earlier cursor on
                // this line and supplied the pixels that the cursor blends with.
                if (s->cursor_draw_line)
                    s->cursor_draw_line(s, line, y);
            }
        } else if (y0 >= 0) {
            display_notify_update(s->ds, 0, y0, dw, y - y0);
            y0 = -1;
        }
        if (counter == 0) {
            // m holds the row bits that select a bank. The address moves on only after the last
            // bank: after every row for m = 0, every second for m = 1, every fourth for m = 3.
            int m = (s->crtc[0x17] & 3) ^ 3;
            if ((y1 & m) == m)
                addr1 += s->line_offset;
            y1++;
            counter = repeat;
        } else {
            counter--;
        }
        if ((uint32_t)y == s->line_compare)
            addr1 = 0;
        line += surf->line_bytes;
    }
    // A run still open at the bottom of the frame has no unchanged line to close it.
    if (y0 >= 0)
        display_notify_update(s->ds, 0, y0, dw, h - y0);
    // Flags are cleared only after the loop because neighbouring lines share pages; clearing one
    // early would make the next line look unchanged. The end is cut to video memory.
    if (pmax >= pmin && pmin < s->vram_size) {
        uint64_t end = pmax + 4096 < s->vram_size ? pmax + 4096 : s->vram_size;
        clear_dirty_flags(s->vram_offset + pmin, s->vram_offset + end, DIRTY_DISPLAY);
    }
    // Rounded up to whole words, 15 for 480 lines, and limited to the bitmap for taller frames.
    int words = (h + 31) / 32;
    if (words > VGA_MAX_LINES / 32)
        words = VGA_MAX_LINES / 32;
    memset(s->invalidated_lines, 0, sizeof(uint32_t) * (words > 0 ? words : 0));
}

// ---- blank

static void draw_blank(VgaCore *s, int full)
{
    // A blank screen needs painting once, on the switch to this mode or on a forced redraw, and
    // only if an earlier mode has set a size.
    if (!full || !s->last_pixel_width || !s->last_pixel_height)
        return;
    // Video memory itself is never blanked: leave the view first.
    if (surface_is_shared(s->ds->surface)) {
        console_resize_surface(s->ds, s->last_pixel_width, s->last_pixel_height);
        s->last_depth = 0;
    }
    PixelSurface *surf = s->ds->surface;
    int fmt = host_format(surf);
    s->rgb_to_pixel = rgb_dup_table[fmt];
    int bytes = host_pixel_bytes[fmt];
    uint8_t fill = fmt == 0 ? (uint8_t)s->rgb_to_pixel(0, 0, 0) : 0;
    uint32_t w = s->last_pixel_width, h = s->last_pixel_height;
    // The surface may be smaller than the last mode drawn, so the fill is limited to what it
    // really holds.
    if (w > (uint32_t)surf->width)
        w = surf->width;
    if (h > (uint32_t)surf->height)
        h = surf->height;
    for (uint32_t y = 0; y < h; y++)
        memset(surf->pixels + (size_t)y * surf->line_bytes, fill, (size_t)w * bytes);
    display_notify_update(s->ds, 0, 0, s->last_pixel_width, s->last_pixel_height);
}

static int current_mode(const VgaCore *s)
{
    // Bit 5 of the attribute index outranks the mode bit: while it is clear the screen is blank,
    // whatever mode is programmed.
    if (!(s->attr_index & 0x20))
        return 2;
    return s->gfx[6] & 1;
}

void vga_refresh(void *opaque)
{
    VgaCore *s = static_cast<VgaCore *>(opaque);
    // Returns before redraw_all is taken, so a pending request survives until the surface has a
    // depth.
    if (s->ds->surface->layout.bits_per_pixel == 0)
        return;
    // Read and cleared before drawing, so a request raised while the frame is drawn holds for the
    // next refresh.
    int full = s->redraw_all;
    s->redraw_all = 0;
    int mode = current_mode(s);
    // A display_mode of -1 equals no real mode and therefore ends up here as a full redraw.
    if (mode != s->display_mode) {
        s->display_mode = mode;
        full = 1;
    }
    switch (mode) {
    case 0: draw_text(s, full); break;
    case 1: draw_graphic(s, full); break;
    default: draw_blank(s, full); break;
    }
}

// ---- text snapshot

static void snapshot_message(VgaCore *s, uint32_t *cells, const char *msg)
{
    // Overwriting the remembered size makes the next snapshot of a text screen see a change and
    // set its own size again, unless that screen is 60 x 3 too.
    s->last_width = 60;
    s->last_height = 3;
    display_notify_text_cursor(s->ds, -1, -1);
    // In a snapshot the surface's width and height count cells, not pixels.
    s->ds->surface->width = 60;
    s->ds->surface->height = 3;
    display_notify_resize(s->ds);
    for (int i = 0; i < 180; i++)
        cells[i] = 0x20;
    int len = (int)strnlen(msg, 79);
    // Centres the text in the middle row: the 14 characters of "VGA Blank mode" start at column
    // 23, which is cells[83]. Longer text starts at column 0 and is cut at 60.
    int x = len < 60 ? (60 - len) / 2 : 0;
    for (int i = 0; i < len && x + i < 60; i++)
        cells[60 + x + i] = 0x00200100 | (uint8_t)msg[i];
    display_notify_update(s->ds, 0, 0, 60, 3);
}

void vga_text_snapshot(void *opaque, uint32_t *cells)
{
    VgaCore *s = static_cast<VgaCore *>(opaque);
    // Shares display_mode and the last_ fields with vga_refresh, but does not look at redraw_all.
    int full = 0;
    int mode = current_mode(s);
    if (mode != s->display_mode) {
        s->display_mode = mode;
        full = 1;
    }
    char msg[80];
    if (mode == 1) {
        // The notice is written only on entering the mode; later calls leave the cells as they
        // are.
        if (full) {
            int w, h;
            s->get_size(s, &w, &h);
            snprintf(msg, sizeof(msg), "%i x %i Graphic mode", w, h);
            snapshot_message(s, cells, msg);
        }
        return;
    }
    if (mode == 2) {
        if (full)
            snapshot_message(s, cells, "VGA Blank mode");
        return;
    }
    update_geometry(s, &full);
    int cw, ch, cols, rows;
    text_geometry(s, &cw, &ch, &cols, &rows);
    if (cols * rows > VGA_MAX_CELLS) {
        if (full) {
            snprintf(msg, sizeof(msg), "%i x %i Text mode", cols, rows);
            snapshot_message(s, cells, msg);
        }
        return;
    }
    if ((uint32_t)cols != s->last_width || (uint32_t)rows != s->last_height || cw != s->last_cw ||
        ch != s->last_ch) {
        // The pixel size is still recorded in pixels, since draw_blank relies on it, although the
        // surface below is sized in cells.
        s->last_pixel_width = cols * cw;
        s->last_pixel_height = rows * ch;
        s->ds->surface->width = cols;
        s->ds->surface->height = rows;
        display_notify_resize(s->ds);
        s->last_width = cols;
        s->last_height = rows;
        s->last_cw = (uint8_t)cw;
        s->last_ch = (uint8_t)ch;
        full = 1;
    }
    uint32_t cursor_offset = (((uint32_t)s->crtc[0x0e] << 8) | s->crtc[0x0f]) - s->start_addr;
    if (full || cursor_offset != s->cursor_offset || s->crtc[0x0a] != s->cursor_start ||
        s->crtc[0x0b] != s->cursor_end) {
        // The unsigned offset turns huge when the cursor lies before the start address, so one
        // comparison rejects both sides. With 80 columns, offset 165 is column 5 of row 2. -1, -1
        // stands for no cursor.
        if (!(s->crtc[0x0a] & 0x20) && cursor_offset < (uint32_t)(cols * rows))
            display_notify_text_cursor(s->ds, cursor_offset % cols, cursor_offset / cols);
        else
            display_notify_text_cursor(s->ds, -1, -1);
        s->cursor_offset = cursor_offset;
        s->cursor_start = s->crtc[0x0a];
        s->cursor_end = s->crtc[0x0b];
    }
    int first = -1, last = -1;
    for (int cy = 0; cy < rows; cy++)
        for (int cx = 0; cx < cols; cx++) {
            uint64_t addr = 4ull * s->start_addr + (uint64_t)cy * s->line_offset + 4ull * cx;
            // Needs all four bytes inside video memory; a cell beyond it reads as 0.
            uint32_t w = addr + 4 <= s->vram_size ? s->vram[addr] | s->vram[addr + 1] << 8 |
                                                        s->vram[addr + 2] << 16 | (uint32_t)s->vram[addr + 3] << 24
                                                  : 0;
            uint32_t a = (w >> 8) & 0xff;
            // Repacks the attribute: foreground in bits 8 to 10, background in bits 11 to 13,
            // intensity in bit 21, with the cell's fourth byte kept on top. Character 0x41 with
            // attribute 0x1f and a zero top byte becomes 0x200f41. Attribute bit 7 is dropped.
            uint32_t cell = (w & 0xff) | (a & 7) << 8 | ((a >> 4) & 7) << 11 | ((a >> 3) & 1) << 21 |
                            (w & 0xff000000);
            uint32_t *dst = &cells[cy * cols + cx];
            // The caller's buffer doubles as the record of the previous snapshot, so it has to
            // keep its contents between calls for changes to be found.
            if (full || *dst != cell) {
                *dst = cell;
                if (first < 0)
                    first = cy;
                last = cy;
            }
        }
    // Partial changes are reported as one band of whole rows, from the first changed row to the
    // last.
    if (full)
        display_notify_update(s->ds, 0, 0, cols, rows);
    else if (first >= 0)
        display_notify_update(s->ds, 0, first, cols, last - first + 1);
}

// ---- screen dumps

int ppm_dump_surface(const char *filename, PixelSurface *surface)
{
    FILE *f = fopen(filename, "wb");
    if (!f) {
        fprintf(stderr, "screen dump: could not create '%s': %s\n", filename, strerror(errno));
        return -1;
    }
    const PixelLayout &l = surface->layout;
    fprintf(f, "P6\n%d %d\n%d\n", surface->width, surface->height, 255);
    // Rounds up to whole bytes, so 15-bit pixels take 2.
    int bytes = l.bits_per_pixel == 32 ? 4 : (l.bits_per_pixel + 7) / 8;
    // Room for at least one pixel, so an empty surface does not ask for zero bytes.
    uint8_t *row = static_cast<uint8_t *>(mem_alloc((size_t)(surface->width > 0 ? surface->width : 1) * 3));
    for (int y = 0; y < surface->height; y++) {
        const uint8_t *p = surface->pixels + (size_t)y * surface->line_bytes;
        uint8_t *o = row;
        for (int x = 0; x < surface->width; x++, p += bytes) {
            uint32_t v = 0;
            // Copied into a zeroed word, so the upper bits are 0 for narrow pixels. Each component
            // is then scaled by 256 / (max + 1): a 5-bit 31 becomes 248, and 8-bit values stay as
            // they are.
            memcpy(&v, p, bytes > 4 ? 4 : bytes);
            *o++ = (uint8_t)(((v >> l.red_shift) & l.red_max) * 256 / (l.red_max + 1));
            *o++ = (uint8_t)(((v >> l.green_shift) & l.green_max) * 256 / (l.green_max + 1));
            *o++ = (uint8_t)(((v >> l.blue_shift) & l.blue_max) * 256 / (l.blue_max + 1));
        }
        fwrite(row, 3, surface->width, f);
    }
    mem_free(row);
    fclose(f);
    return 0;
}

static DisplayObserver *dump_observer;
static DisplayContext *dump_observer_display;
// Owned here: the name is released with mem_free once its dump is written or a newer request
// replaces it. Null means no dump is waiting.
static char *pending_dump;
static int dump_in_request;     // inside vga_request_dump's own refresh

static void dump_observer_update(DisplayContext *ds, int x, int y, int w, int h)
{
    if (!pending_dump)
        return;
    // Written once the whole refresh is done, not after its first row.
    if (dump_in_request)
        return;
    ppm_dump_surface(pending_dump, ds->surface);
    mem_free(pending_dump);
    pending_dump = nullptr;
}

// Fills the resize and refresh slots of the observer, since a dump reacts only to updates.
static void dump_observer_nothing(DisplayContext *ds)
{
}

void vga_request_dump(void *opaque, const char *filename)
{
    VgaCore *s = static_cast<VgaCore *>(opaque);
    // One observer is kept and reused for as long as requests come from the same display; another
    // display gets a new one.
    if (!dump_observer || dump_observer_display != s->ds) {
        dump_observer_display = s->ds;
        dump_observer = mem_new_zeroed<DisplayObserver>();
        dump_observer->update = dump_observer_update;
        dump_observer->resize = dump_observer_nothing;
        dump_observer->refresh = dump_observer_nothing;
        display_observer_register(s->ds, dump_observer);
    }
    mem_free(pending_dump);
    pending_dump = text_dup(filename);
    // Without this the refresh would draw only what changed, and after a mode switch the file
    // could show a mix of old and new content.
    s->redraw_all = 1;
    dump_in_request = 1;
    console_hw_refresh();
    dump_in_request = 0;
    // Also when the refresh drew nothing (no mode set yet): the surface as
    // it stands, rather than a file that waits for the guest to draw.
    if (pending_dump) {
        // The surface is looked up again after the refresh, which may have replaced it.
        ppm_dump_surface(pending_dump, s->ds->surface);
        mem_free(pending_dump);
        pending_dump = nullptr;
    }
}
