// Cirrus SVGA adapter: extended registers, hidden DAC and palette, display
// hooks, hardware cursor, reset, saved state and the PCI and ISA forms.
#include "hw/display/cirrus_vga.h"

#include "engine/ioport.h"
#include "hw/bus/pci.h"
#include "hw/bus/state_walk.h"
#include "vmstate/state_section.h"
#include "runtime/cutils.h"
#include "runtime/main_loop.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Emulates the register side of a Cirrus SVGA adapter on top of a generic VGA core. Guest port
// accesses arrive at cirrus_port_in and cirrus_port_out, which select a register through stored
// index values and work on the arrays in VgaCore and CirrusAdapter. The display hooks later decode
// those arrays into depth, geometry and cursor pixels. cirrus_core_setup installs the hooks,
// ports, memory slots, reset handler and saved state; the creation functions prepare the VGA core
// before calling it and make the console afterwards. Register writes that affect memory windows
// also run the bank and memory access updates, which a state load repeats.
uint8_t rop_to_index[256];

// Writable bits of sequencer registers 0 to 4 and graphics registers 0 to 8; the other bits are
// stored as 0.
static const uint8_t seq_mask[5] = {0x03, 0x3d, 0x0f, 0x3f, 0x0e};
static const uint8_t gfx_mask[9] = {0x0f, 0x0f, 0x0f, 0x1f, 0x03, 0x7b, 0x0f, 0x0f, 0xff};

// Null until a set-up succeeds, then the adapter set up most recently.
static CirrusAdapter *last_created;

CirrusAdapter *cirrus_last_created(void)
{
    return last_created;
}

static void build_rop_table(void)
{
    static const uint8_t codes[16] = {0x00, 0x05, 0x06, 0x09, 0x0b, 0x0d, 0x0e, 0x50,
                                      0x59, 0x6d, 0x90, 0x95, 0xad, 0xd0, 0xd6, 0xda};
    // A code missing from the list gets index 2, the same index that the listed code 0x06 has.
    memset(rop_to_index, 2, sizeof(rop_to_index));
    for (int i = 0; i < 16; i++)
        rop_to_index[codes[i]] = (uint8_t)i;
}

// ---- ports

static bool port_gated(const VgaCore *s, uint32_t port)
{
    // Bit 0 of misc_output chooses which port block answers: set hides 0x3b0-0x3bf, clear hides
    // 0x3d0-0x3df. Ports 0x3c0-0x3cf are not affected, so the guest can still reach 0x3c2 to
    // change the choice. Hidden reads give 0xff and hidden writes are dropped.
    return (port >= 0x3b0 && port <= 0x3bf && (s->misc_output & 1)) ||
           (port >= 0x3d0 && port <= 0x3df && !(s->misc_output & 1));
}

static uint32_t hidden_dac_read(CirrusAdapter *s)
{
    // The first four reads give 0xff and the fifth gives the hidden register and restarts the
    // count. A write to 0x3c6 after exactly four reads sets that register instead. A read of 0x3c8
    // or any write to 0x3c6 clears the count.
    if (++s->hidden_dac_lock == 5) {
        s->hidden_dac_lock = 0;
        return s->hidden_dac;
    }
    return 0xff;
}

int cirrus_ext_gr_load(CirrusAdapter *s, unsigned index, uint32_t *value)
{
    // Registers 0 and 1 read back from the shadows, which keep all eight bits, while the gfx array
    // holds just the low four.
    if (index == 0x00)
        *value = s->shadow_gr0;
    else if (index == 0x01)
        *value = s->shadow_gr1;
    else if (index <= 0x39)
        *value = s->vga.gfx[index];
    else
        *value = 0xff;
    return 1;
}

int cirrus_ext_gr_store(CirrusAdapter *s, unsigned index, uint32_t value)
{
    // A return of 0 asks cirrus_port_out to store the value in gfx as well, cut by gfx_mask; 1
    // means the write has been dealt with here, which includes ignored indexes. Writing 0xa5 to
    // register 0 therefore leaves 0xa5 in the shadow and 0x05 in gfx[0].
    uint8_t *gfx = s->vga.gfx;
    value &= 0xff;
    switch (index) {
    case 0x00:
        s->shadow_gr0 = (uint8_t)value;
        return 0;
    case 0x01:
        s->shadow_gr1 = (uint8_t)value;
        return 0;
    case 0x02: case 0x03: case 0x04: case 0x06: case 0x07: case 0x08:
        return 0;
    case 0x05:
        gfx[5] = (uint8_t)(value & 0x7f);
        cirrus_update_memory_access(s);
        return 1;
    case 0x09: case 0x0a: case 0x0b:
        gfx[index] = (uint8_t)value;
        // Both banks are recomputed, and then the access handlers, because these registers feed
        // the mapping; storing the byte alone would leave the windows on the old bank.
        cirrus_bank_update(s, 0);
        cirrus_bank_update(s, 1);
        cirrus_update_memory_access(s);
        return 1;
    case 0x10: case 0x11: case 0x12: case 0x13: case 0x14: case 0x15:
    case 0x20: case 0x22: case 0x24: case 0x26: case 0x28: case 0x29: case 0x2c: case 0x2d:
    case 0x2f: case 0x30: case 0x32: case 0x33: case 0x34: case 0x35: case 0x38: case 0x39:
        gfx[index] = (uint8_t)value;
        return 1;
    case 0x21: case 0x23: case 0x25: case 0x27:
        gfx[index] = (uint8_t)(value & 0x1f);
        return 1;
    case 0x2a:
        // Stored before the test, so a blit launched by this write finds the new value in gfx. Bit
        // 7 of register 0x31 makes the write to this register a start trigger.
        gfx[0x2a] = (uint8_t)(value & 0x3f);
        if (gfx[0x31] & 0x80)
            cirrus_blt_launch(s);
        return 1;
    case 0x2e:
        gfx[0x2e] = (uint8_t)(value & 0x3f);
        return 1;
    case 0x31:
        // Not stored here: the whole byte goes to the blitter control, which acts on it.
        cirrus_blt_control(s, value);
        return 1;
    default:
        return 1;
    }
}

static uint32_t crtc_read(CirrusAdapter *s)
{
    VgaCore *v = &s->vga;
    unsigned i = v->crtc_index;
    if (i <= 0x1d || i == 0x22 || i == 0x25 || i == 0x27)
        return (i >= 0x19 || i <= 0x18) && i != 0x24 && i != 0x26 ? v->crtc[i] : 0xff;
    // Lets the guest see whether the next write to 0x3c0 is an index (0) or data (0x80).
    if (i == 0x24)
        return (uint32_t)(v->attr_flip_flop << 7) & 0xff;
    if (i == 0x26)
        return v->attr_index & 0x3f;
    return 0xff;
}

uint32_t cirrus_port_in(void *opaque, uint32_t port)
{
    CirrusAdapter *s = static_cast<CirrusAdapter *>(opaque);
    VgaCore *v = &s->vga;
    if (port_gated(v, port))
        return 0xff;
    switch (port) {
    case 0x3c0:
        return v->attr_flip_flop ? 0 : v->attr_index;
    case 0x3c1: {
        int i = v->attr_index & 0x1f;
        return i <= 0x14 ? v->attr[i] : 0;
    }
    case 0x3c2:
        return v->status0;
    case 0x3c4:
        return v->seq_index;
    case 0x3c5: {
        unsigned i = v->seq_index;
        if (i <= 0x1f)
            return v->seq[i];
        // The top three bits of the index carry the low cursor position bits, so 0x30, 0x50 up to
        // 0xf0 all mean register 0x10, and likewise for 0x11.
        if ((i & 0x1f) == 0x10)
            return v->seq[0x10];
        if ((i & 0x1f) == 0x11)
            return v->seq[0x11];
        return 0xff;
    }
    case 0x3c6:
        return hidden_dac_read(s);
    case 0x3c7:
        return v->dac_state;
    case 0x3c8:
        s->hidden_dac_lock = 0;
        return v->dac_write_index;
    case 0x3c9: {
        // Bit 1 of sequencer register 0x12 swaps in the 16-entry hidden palette, hence the index
        // mask of 0x0f. The byte is fetched before the sub-index moves on; after the third
        // component the read index steps to the next entry.
        uint32_t r = (v->seq[0x12] & 0x02) ? s->hidden_palette[(v->dac_read_index & 0x0f) * 3 + v->dac_sub_index]
                                           : v->palette[v->dac_read_index * 3 + v->dac_sub_index];
        if (++v->dac_sub_index == 3) {
            v->dac_sub_index = 0;
            v->dac_read_index++;
        }
        return r;
    }
    case 0x3ca:
        return v->feature_ctrl;
    case 0x3cc:
        return v->misc_output;
    case 0x3ce:
        return v->gfx_index;
    case 0x3cf: {
        uint32_t r;
        cirrus_ext_gr_load(s, v->gfx_index, &r);
        return r;
    }
    case 0x3b4:
    case 0x3d4:
        return v->crtc_index;
    case 0x3b5:
    case 0x3d5:
        return crtc_read(s);
    case 0x3ba:
    case 0x3da:
        // Reading the status also clears the flip-flop, so the next write to 0x3c0 is taken as an
        // index. Guests rely on this to bring the port to a known state.
        v->status1 = v->retrace_status(v);
        v->attr_flip_flop = 0;
        return v->status1;
    default:
        return 0;
    }
}

static void seq_write(CirrusAdapter *s, uint32_t value)
{
    VgaCore *v = &s->vga;
    unsigned i = v->seq_index;
    if (i <= 0x04) {
        v->seq[i] = (uint8_t)(value & seq_mask[i]);
        if (i == 1)
            v->retrace_update(v);
    } else if (i == 0x06) {
        // Only bits 0x17 are compared, so 0x12 and 0x1a both store 0x12; any other value stores
        // 0x0f, which is also the reset value.
        v->seq[6] = (value & 0x17) == 0x12 ? 0x12 : 0x0f;
    } else if (i == 0x07) {
        cirrus_update_memory_access(s);
        v->seq[7] = (uint8_t)value;
    } else if ((i & 0x1f) == 0x10) {
        v->seq[0x10] = (uint8_t)value;
        // The position has 11 bits: eight from the data and the low three from the top of the
        // index. Index 0xf0 with data 0x10 gives 0x80 | 7 = 135.
        s->cursor_x = (value << 3) | (i >> 5);
    } else if ((i & 0x1f) == 0x11) {
        v->seq[0x11] = (uint8_t)value;
        s->cursor_y = (value << 3) | (i >> 5);
    } else if (i == 0x17) {
        // Bits 3 to 5 are read-only and keep the bus type set at reset: with 0x20 stored, writing
        // 0xff gives 0xe7.
        v->seq[0x17] = (uint8_t)((v->seq[0x17] & 0x38) | (value & 0xc7));
        cirrus_update_memory_access(s);
    } else if (i <= 0x1f && i != 0x05) {
        v->seq[i] = (uint8_t)value;
    }
}

static void crtc_write(CirrusAdapter *s, uint32_t value)
{
    VgaCore *v = &s->vga;
    unsigned i = v->crtc_index;
    if (i <= 0x18) {
        // Bit 7 of register 0x11 write-protects registers 0 to 7. The exception is bit 4 of
        // register 7, which is bit 8 of the line compare value and not part of the timing.
        // Register 0x11 lies outside the protected range, so the guest can lift the protection
        // again.
        if ((v->crtc[0x11] & 0x80) && i <= 7) {
            if (i == 7)
                v->crtc[7] = (uint8_t)((v->crtc[7] & 0xef) | (value & 0x10));
            return;
        }
        v->crtc[i] = (uint8_t)value;
        switch (i) {
        case 0x00: case 0x04: case 0x05: case 0x06: case 0x07: case 0x11: case 0x17:
            v->retrace_update(v);
            break;
        }
    } else if (i <= 0x1d) {
        // Indexes above 0x1d are dropped, which keeps the chip id that reset puts in register 0x27
        // out of the guest's reach.
        v->crtc[i] = (uint8_t)value;
    }
}

void cirrus_port_out(void *opaque, uint32_t port, uint32_t value)
{
    CirrusAdapter *s = static_cast<CirrusAdapter *>(opaque);
    VgaCore *v = &s->vga;
    value &= 0xff;
    if (port_gated(v, port))
        return;
    switch (port) {
    case 0x3c0:
        // One port takes index and data in turn. The flip-flop toggles after each write, even when
        // the selected register is above 0x14 and the data is ignored.
        if (!v->attr_flip_flop) {
            v->attr_index = (uint8_t)(value & 0x3f);
        } else {
            int i = v->attr_index & 0x1f;
            if (i <= 0x0f)
                v->attr[i] = (uint8_t)(value & 0x3f);
            else if (i == 0x10)
                v->attr[i] = (uint8_t)(value & 0xef);
            else if (i == 0x11)
                v->attr[i] = (uint8_t)value;
            else if (i == 0x12)
                v->attr[i] = (uint8_t)(value & 0x3f);
            else if (i <= 0x14)
                v->attr[i] = (uint8_t)(value & 0x0f);
        }
        v->attr_flip_flop ^= 1;
        break;
    case 0x3c2:
        v->misc_output = (uint8_t)(value & 0xef);
        v->retrace_update(v);
        break;
    case 0x3c4:
        v->seq_index = (uint8_t)value;
        break;
    case 0x3c5:
        seq_write(s, value);
        break;
    case 0x3c6:
        if (s->hidden_dac_lock == 4)
            s->hidden_dac = (uint8_t)value;
        s->hidden_dac_lock = 0;
        break;
    case 0x3c7:
        v->dac_read_index = (uint8_t)value;
        v->dac_sub_index = 0;
        v->dac_state = 3;
        break;
    case 0x3c8:
        v->dac_write_index = (uint8_t)value;
        v->dac_sub_index = 0;
        v->dac_state = 0;
        break;
    case 0x3c9:
        // Components collect in the cache and reach the palette together with the third one, so a
        // half-written colour does not show. Writing 0x3c7 or 0x3c8 resets the sub-index and so
        // abandons a partial entry.
        v->dac_cache[v->dac_sub_index] = (uint8_t)value;
        if (++v->dac_sub_index == 3) {
            if (v->seq[0x12] & 0x02)
                memcpy(&s->hidden_palette[(v->dac_write_index & 0x0f) * 3], v->dac_cache, 3);
            else
                memcpy(&v->palette[v->dac_write_index * 3], v->dac_cache, 3);
            v->dac_sub_index = 0;
            v->dac_write_index++;
        }
        break;
    case 0x3ce:
        v->gfx_index = (uint8_t)value;
        break;
    case 0x3cf:
        // The extended store runs first in every case; the masked write follows only for registers
        // it reports as not handled.
        if (!cirrus_ext_gr_store(s, v->gfx_index, value) && v->gfx_index < sizeof(gfx_mask))
            v->gfx[v->gfx_index] = (uint8_t)(value & gfx_mask[v->gfx_index]);
        break;
    case 0x3b4:
    case 0x3d4:
        v->crtc_index = (uint8_t)value;
        break;
    case 0x3b5:
    case 0x3d5:
        crtc_write(s, value);
        break;
    case 0x3ba:
    case 0x3da:
        v->feature_ctrl = (uint8_t)(value & 0x10);
        break;
    default:
        break;
    }
}

// ---- display hooks

int cirrus_pixel_depth(VgaCore *v)
{
    // The cast works only while vga is the first member of CirrusAdapter; the other display hooks
    // depend on the same layout.
    CirrusAdapter *s = (CirrusAdapter *)v;
    if (!(v->seq[7] & 0x01))
        return 0;
    // Bit 0 has enabled the extended modes, bits 1 to 3 choose the depth. 0x09 gives 4 and so 32
    // bits; 0x03 gives 1, where the hidden DAC register decides between 15 and 16.
    switch ((v->seq[7] >> 1) & 7) {
    case 1:
    case 3:
        return (s->hidden_dac & 0x0f) == 1 ? 16 : 15;
    case 2:
        return 24;
    case 4:
        return 32;
    default:
        return 8;
    }
}

void cirrus_line_geometry(VgaCore *v, uint32_t *line_offset, uint32_t *start, uint32_t *line_compare)
{
    // High bits are gathered from several registers. Register 0x1b supplies bit 8 of the offset
    // (before the final shift by 3) and bits 16 to 18 of the start, 0x1d supplies start bit 19,
    // and 0x07 and 0x09 supply line compare bits 8 and 9. With 0x13 = 0x80 and no high bit, the
    // line offset is 0x80 << 3 = 1024.
    const uint8_t *c = v->crtc;
    *line_offset = (c[0x13] | (uint32_t)(c[0x1b] & 0x10) << 4) << 3;
    *start = c[0x0d] | (uint32_t)c[0x0c] << 8 | (uint32_t)(c[0x1b] & 0x01) << 16 | (uint32_t)(c[0x1b] & 0x0c) << 15 |
             (uint32_t)(c[0x1d] & 0x80) << 12;
    *line_compare = c[0x18] | (uint32_t)(c[0x07] & 0x10) << 4 | (uint32_t)(c[0x09] & 0x40) << 3;
}

void cirrus_display_size(VgaCore *v, int *width, int *height)
{
    const uint8_t *c = v->crtc;
    *width = (c[0x01] + 1) * 8;
    // Bits 8 and 9 come from register 7, and the register holds the height minus one: 0xdf with
    // bit 1 of register 7 set is 0x1df = 479, so 480 lines. Bit 0 of register 0x1a doubles the
    // result.
    int h = (c[0x12] | (c[0x07] & 0x02) << 7 | (c[0x07] & 0x40) << 3) + 1;
    if (c[0x1a] & 0x01)
        h *= 2;
    *height = h;
}

// ---- hardware cursor

static const uint8_t *cursor_image(CirrusAdapter *s)
{
    // Cursor images fill the last 16 KB of video memory in 256-byte units. A 32-line image takes
    // one unit (two planes of 128 bytes); a 64-line image takes four, so the low two bits of its
    // number are dropped. Number 5 is at offset 1280 for the small size and 1024 for the large.
    uint32_t base = s->real_vram_size - 0x4000;
    if (s->vga.seq[0x12] & 0x04)
        return s->vga.vram + base + (s->vga.seq[0x13] & 0x3c) * 256;
    return s->vga.vram + base + (s->vga.seq[0x13] & 0x3f) * 256;
}

// Line y of the image, or null when both planes are 0 there.
static const uint8_t *cursor_line(CirrusAdapter *s, int y)
{
    const uint8_t *img = cursor_image(s);
    // In the large format the two planes alternate within a line, 8 bytes each, so 16 neighbouring
    // bytes cover both. In the small format the second plane starts 128 bytes after the first.
    if (s->vga.seq[0x12] & 0x04) {
        const uint8_t *p = img + 16 * y;
        for (int i = 0; i < 16; i++)
            if (p[i])
                return p;
        return nullptr;
    }
    const uint8_t *p = img + 4 * y;
    for (int i = 0; i < 4; i++)
        if (p[i] || p[128 + i])
            return p;
    return nullptr;
}

void cirrus_hwcursor_mark_dirty(VgaCore *v)
{
    CirrusAdapter *s = (CirrusAdapter *)v;
    int size = !(v->seq[0x12] & 0x01) ? 0 : (v->seq[0x12] & 0x04) ? 64 : 32;
    if (size == s->last_cursor_size && (int)s->cursor_x == s->last_cursor_x && (int)s->cursor_y == s->last_cursor_y)
        return;
    // The old lines are marked with the old position and extent, so this must come before the
    // fields are overwritten; otherwise the previous cursor image would stay on screen.
    if (s->last_cursor_size)
        vga_mark_lines_dirty(v, s->last_cursor_y + s->last_cursor_y_start, s->last_cursor_y + s->last_cursor_y_end);
    s->last_cursor_size = size;
    s->last_cursor_x = (int)s->cursor_x;
    s->last_cursor_y = (int)s->cursor_y;
    int lines = (v->seq[0x12] & 0x04) ? 64 : 32, first = -1, last = -1;
    for (int y = 0; y < lines; y++)
        if (cursor_line(s, y)) {
            if (first < 0)
                first = y;
            last = y;
        }
    // The extent is half open and covers only rows with visible bits, which keeps the redraw
    // small. An empty image gives 0 to 0.
    s->last_cursor_y_start = first < 0 ? 0 : first;
    s->last_cursor_y_end = first < 0 ? 0 : last + 1;
    if (size)
        vga_mark_lines_dirty(v, (int)s->cursor_y + s->last_cursor_y_start, (int)s->cursor_y + s->last_cursor_y_end);
}

static uint32_t widen6(uint8_t c)
{
    // Scales a 6-bit component to 8 bits, filling the low two bits from bit 0 so that full
    // intensity stays full: 0x3f gives 0xfc | 3 = 0xff, and 0x20 gives 0x80.
    return ((c & 0x3fu) << 2) | (c & 1 ? 3 : 0);
}

void cirrus_hwcursor_scanline(VgaCore *v, uint8_t *line, int y)
{
    CirrusAdapter *s = (CirrusAdapter *)v;
    if (!(v->seq[0x12] & 0x01))
        return;
    int h = (v->seq[0x12] & 0x04) ? 64 : 32;
    if (y < (int)s->cursor_y || y >= (int)s->cursor_y + h)
        return;
    const uint8_t *src = cursor_line(s, y - (int)s->cursor_y);
    if (!src || s->cursor_x >= v->last_pixel_width)
        return;
    // Clipped at the right edge of the display: with x = 630, a 32-pixel cursor and a width of
    // 640, end is 640 and 10 pixels are drawn.
    uint32_t end = s->cursor_x + h < v->last_pixel_width ? s->cursor_x + h : v->last_pixel_width;
    int width = (int)(end - s->cursor_x);
    const uint8_t *p = s->hidden_palette;
    // The cursor colours are entries 0 and 15 of the hidden palette; entry 15 begins at byte 15 *
    // 3 = 45.
    uint32_t c0 = v->rgb_to_pixel(widen6(p[0]), widen6(p[1]), widen6(p[2]));
    uint32_t c1 = v->rgb_to_pixel(widen6(p[45]), widen6(p[46]), widen6(p[47]));
    const PixelLayout &pl = v->ds->surface->layout;
    // A 15-bit surface is stored in 16-bit pixels, so depth has to tell the two apart. Both come
    // to two bytes per pixel in the line below.
    int bpp = pl.bits_per_pixel == 16 && pl.depth == 15 ? 15 : pl.bits_per_pixel;
    uint8_t *d = line + s->cursor_x * ((bpp + 7) >> 3);
    int plane = h == 32 ? 128 : 8;
    switch (bpp) {
    case 8: vga_cursor_line_p8(d, src, plane, width, c0, c1, 0xff); break;
    case 15: vga_cursor_line_p16(d, src, plane, width, c0, c1, 0x7fff); break;
    case 16: vga_cursor_line_p16(d, src, plane, width, c0, c1, 0xffff); break;
    case 32: vga_cursor_line_p32(d, src, plane, width, c0, c1, 0xffffff); break;
    default: break;
    }
}

// ---- reset

void cirrus_core_reset(void *opaque)
{
    CirrusAdapter *s = static_cast<CirrusAdapter *>(opaque);
    VgaCore *v = &s->vga;
    // The generic reset comes first, and the values below are then laid over its result. chip_id,
    // bus_type, real_vram_size and the video memory must already be set, because this function
    // uses them all.
    vga_core_reset(v);
    cirrus_map_general(s);
    v->seq[0x06] = 0x0f;
    if (s->chip_id == 0xb8) {
        v->seq[0x1f] = 0x2d;
        v->gfx[0x18] = 0x0f;
        v->seq[0x0f] = 0x98;
        v->seq[0x17] = 0x20;
        v->seq[0x15] = 0x04;
    } else {
        v->seq[0x1f] = 0x22;
        v->seq[0x0f] = 0x18;
        v->seq[0x17] = (uint8_t)s->bus_type;
        v->seq[0x15] = 0x03;
    }
    v->crtc[0x27] = (uint8_t)s->chip_id;
    memset(v->vram, 0xff, s->real_vram_size);
    // The next read counts to 6 and misses the test for 5, so the hidden register stays closed
    // until the guest clears the count.
    s->hidden_dac_lock = 5;
    s->hidden_dac = 0;
}

// ---- saved state

namespace {
// What the section carries, staged so that a refused load changes nothing.
struct CirrusSaved {
    uint32_t latch;
    uint8_t seq_index, seq[256], gfx_index, shadow_gr0, shadow_gr1, gfx[256];
    uint8_t attr_index, attr[21];
    int32_t attr_flip_flop;
    uint8_t crtc_index, crtc[256];
    // In order: misc_output, feature_ctrl, status0, status1, dac_state, dac_sub_index,
    // dac_read_index, dac_write_index. saved_from and cirrus_state_load must agree on it.
    uint8_t regs[8];
    uint8_t dac_cache[3], palette[768];
    int32_t bank_offset;
    uint8_t hidden_dac_lock, hidden_dac;
    uint32_t cursor_x, cursor_y;
};
} // namespace

static void saved_walk(StateStream *f, StateDir dir, CirrusSaved *d)
{
    // The same walk serves saving and loading, so the order and widths of these calls are the
    // section format; changing either makes existing saves unreadable.
    walk_u32(f, dir, &d->latch);
    walk_u8(f, dir, &d->seq_index);
    for (int i = 0; i < 256; i++)
        walk_u8(f, dir, &d->seq[i]);
    walk_u8(f, dir, &d->gfx_index);
    walk_u8(f, dir, &d->shadow_gr0);
    walk_u8(f, dir, &d->shadow_gr1);
    // Starts at 2 because registers 0 and 1 travel as their shadows, from which a load rebuilds
    // the masked copies.
    for (int i = 2; i < 256; i++)
        walk_u8(f, dir, &d->gfx[i]);
    walk_u8(f, dir, &d->attr_index);
    for (int i = 0; i < 21; i++)
        walk_u8(f, dir, &d->attr[i]);
    walk_i32(f, dir, &d->attr_flip_flop);
    walk_u8(f, dir, &d->crtc_index);
    for (int i = 0; i < 256; i++)
        walk_u8(f, dir, &d->crtc[i]);
    for (int i = 0; i < 8; i++)
        walk_u8(f, dir, &d->regs[i]);
    for (int i = 0; i < 3; i++)
        walk_u8(f, dir, &d->dac_cache[i]);
    for (int i = 0; i < 768; i++)
        walk_u8(f, dir, &d->palette[i]);
    walk_i32(f, dir, &d->bank_offset);
    walk_u8(f, dir, &d->hidden_dac_lock);
    walk_u8(f, dir, &d->hidden_dac);
    walk_u32(f, dir, &d->cursor_x);
    walk_u32(f, dir, &d->cursor_y);
}

static void saved_from(CirrusSaved *d, const CirrusAdapter *s)
{
    const VgaCore *v = &s->vga;
    d->latch = v->latch;
    d->seq_index = v->seq_index;
    memcpy(d->seq, v->seq, 256);
    d->gfx_index = v->gfx_index;
    d->shadow_gr0 = s->shadow_gr0;
    d->shadow_gr1 = s->shadow_gr1;
    memcpy(d->gfx, v->gfx, 256);
    d->attr_index = v->attr_index;
    memcpy(d->attr, v->attr, 21);
    d->attr_flip_flop = v->attr_flip_flop;
    d->crtc_index = v->crtc_index;
    memcpy(d->crtc, v->crtc, 256);
    uint8_t regs[8] = {v->misc_output, v->feature_ctrl, v->status0, v->status1,
                       v->dac_state, v->dac_sub_index, v->dac_read_index, v->dac_write_index};
    memcpy(d->regs, regs, 8);
    memcpy(d->dac_cache, v->dac_cache, 3);
    memcpy(d->palette, v->palette, 768);
    d->bank_offset = v->bank_offset;
    d->hidden_dac_lock = s->hidden_dac_lock;
    d->hidden_dac = s->hidden_dac;
    d->cursor_x = s->cursor_x;
    d->cursor_y = s->cursor_y;
}

void cirrus_state_save(StateStream *f, void *opaque)
{
    CirrusAdapter *s = static_cast<CirrusAdapter *>(opaque);
    // The PCI configuration goes ahead of the registers, and the load reads it from the same
    // place. An ISA adapter has no owner and writes none.
    if (s->vga.pci_owner)
        pci_config_save(f, s->vga.pci_owner);
    CirrusSaved d;
    saved_from(&d, s);
    saved_walk(f, STATE_SAVE, &d);
}

int cirrus_state_load(StateStream *f, void *opaque, int version)
{
    CirrusAdapter *s = static_cast<CirrusAdapter *>(opaque);
    VgaCore *v = &s->vga;
    if (version > 2)
        return -EINVAL;
    // Version 2 sections of a PCI adapter begin with the configuration; older ones start directly
    // with the registers.
    if (version == 2 && v->pci_owner) {
        int ret = pci_config_load(f, v->pci_owner);
        if (ret < 0)
            return ret;
    }
    CirrusSaved *d = mem_new_zeroed<CirrusSaved>();
    saved_walk(f, STATE_LOAD, d);
    // The sub-index picks a byte of the 3-byte cache; the bank offset is added to window addresses.
    bool bad = stream_has_error(f) || d->regs[5] > 2 || d->bank_offset < 0 ||
               (uint32_t)d->bank_offset >= s->real_vram_size || (d->attr_flip_flop & ~1);
    // One test covers the whole walk, and nothing has been copied into the adapter registers yet.
    // With 2 MB of video memory, a bank offset of 0x1fffff passes and 0x200000 is refused.
    if (bad) {
        mem_free(d);
        return -EINVAL;
    }
    v->latch = d->latch;
    v->seq_index = d->seq_index;
    memcpy(v->seq, d->seq, 256);
    v->gfx_index = d->gfx_index;
    s->shadow_gr0 = d->shadow_gr0;
    s->shadow_gr1 = d->shadow_gr1;
    memcpy(v->gfx + 2, d->gfx + 2, 254);
    // Applies the same four-bit masks a port write to these two registers would.
    v->gfx[0] = d->shadow_gr0 & 0x0f;
    v->gfx[1] = d->shadow_gr1 & 0x0f;
    v->attr_index = d->attr_index;
    memcpy(v->attr, d->attr, 21);
    v->attr_flip_flop = d->attr_flip_flop;
    v->crtc_index = d->crtc_index;
    memcpy(v->crtc, d->crtc, 256);
    v->misc_output = d->regs[0];
    v->feature_ctrl = d->regs[1];
    v->status0 = d->regs[2];
    v->status1 = d->regs[3];
    v->dac_state = d->regs[4];
    v->dac_sub_index = d->regs[5];
    v->dac_read_index = d->regs[6];
    v->dac_write_index = d->regs[7];
    memcpy(v->dac_cache, d->dac_cache, 3);
    memcpy(v->palette, d->palette, 768);
    v->bank_offset = d->bank_offset;
    s->hidden_dac_lock = d->hidden_dac_lock;
    s->hidden_dac = d->hidden_dac;
    s->cursor_x = d->cursor_x;
    s->cursor_y = d->cursor_y;
    mem_free(d);
    // The mappings are not in the section, so they are recomputed once all registers are in place;
    // run earlier, these calls would work from the old values.
    cirrus_bank_update(s, 0);
    cirrus_bank_update(s, 1);
    cirrus_update_memory_access(s);
    v->display_mode = -1;
    return 0;
}

// ---- set-up and creation

int cirrus_core_setup(CirrusAdapter *s, uint32_t chip_id, int is_pci)
{
    // The table is shared by all adapters and does not depend on any of them, so the first set-up
    // builds it.
    static bool table_built;
    if (!table_built) {
        build_rop_table();
        table_built = true;
    }
    VgaCore *v = &s->vga;
    s->chip_id = chip_id;
    s->bus_type = is_pci ? 0x20 : 0x38;

    // All four slots or none: a half-made adapter would answer some windows only.
    const IoMemCallbacks *tables[4] = {&cirrus_legacy_callbacks, &cirrus_lfb_callbacks, &cirrus_bltwin_callbacks,
                                       &cirrus_mmio_callbacks};
    int slots[4];
    for (int i = 0; i < 4; i++) {
        // The shared table is copied so that each adapter can put itself in as owner without
        // changing the original.
        IoMemCallbacks cb = *tables[i];
        cb.owner = s;
        slots[i] = register_io_slot(&cb);
        if ((uint32_t)slots[i] == IO_SLOT_INVALID) {
            // Gives back the slots taken so far. Ports, handlers and the state section are
            // registered further down, so a failure here leaves none of them behind.
            for (int j = 0; j < i; j++)
                release_io_slot(slots[j]);
            return -1;
        }
    }
    v->window_slot = slots[0];
    s->linear_slot = slots[1];
    s->bitblt_slot = slots[2];
    s->mmio_slot = slots[3];

    register_ioport_write(0x3c0, 16, 1, cirrus_port_out, s);
    register_ioport_write(0x3b4, 2, 1, cirrus_port_out, s);
    register_ioport_write(0x3d4, 2, 1, cirrus_port_out, s);
    register_ioport_write(0x3ba, 1, 1, cirrus_port_out, s);
    register_ioport_write(0x3da, 1, 1, cirrus_port_out, s);
    register_ioport_read(0x3c0, 16, 1, cirrus_port_in, s);
    register_ioport_read(0x3b4, 2, 1, cirrus_port_in, s);
    register_ioport_read(0x3d4, 2, 1, cirrus_port_in, s);
    register_ioport_read(0x3ba, 1, 1, cirrus_port_in, s);
    register_ioport_read(0x3da, 1, 1, cirrus_port_in, s);
    // The legacy window covers 128 KB, 0xa0000 to 0xbffff.
    map_physical_range(0xa0000, 0x20000, (uint32_t)v->window_slot, 0);
    note_mmio_range(0xa0000, 0x20000);

    // Sizes are powers of two, so addr_mask is the size minus one; linear_mmio_mask is the size
    // minus 0x100, the start of the last 256 bytes.
    if (chip_id == 0xb8) {
        s->real_vram_size = 0x400000;
        s->addr_mask = 0x3fffff;
        s->linear_mmio_mask = 0x3fff00;
    } else {
        s->real_vram_size = 0x200000;
        s->addr_mask = 0x1fffff;
        s->linear_mmio_mask = 0x1fff00;
    }
    s->blt_buf_pos = s->blt_buf_end = s->blt_buf;
    s->blt_rop = cirrus_rop_nop;
    v->get_depth = cirrus_pixel_depth;
    v->get_line_geometry = cirrus_line_geometry;
    v->get_size = cirrus_display_size;
    v->cursor_invalidate = cirrus_hwcursor_mark_dirty;
    v->cursor_draw_line = cirrus_hwcursor_scanline;
    reset_handler_add(cirrus_core_reset, s);
    // Called directly as well, so that the adapter starts in its reset state. It needs the memory
    // size chosen above, since it fills that much video memory.
    cirrus_core_reset(s);
    register_state_section("cirrus_vga", 0, 2, cirrus_state_save, cirrus_state_load, s);
    last_created = s;
    return 0;
}

static void cirrus_console_create(CirrusAdapter *s)
{
    VgaCore *v = &s->vga;
    // The hook pointers are read now and handed over, so the VGA core must have filled them in
    // before this call.
    v->ds = console_new_graphic(v->hw_update, v->hw_invalidate, v->hw_screen_dump, v->hw_text_update, v);
}

static void no_slot_left(void)
{
    fprintf(stderr, "vexa: no free I/O memory slot for the Cirrus VGA\n");
    exit(1);
}

struct PciCirrus {
    // The PCI layer allocates the whole record and hands it back as a PciFunction pointer, which
    // is cast to the outer type here and in cirrus_of_pci.
    PciFunction pci;    // must stay first
    CirrusAdapter cirrus;
};
static_assert(offsetof(PciCirrus, pci) == 0);

CirrusAdapter *cirrus_of_pci(PciFunction *d)
{
    // Valid only for a function registered by cirrus_create_pci; nothing here checks that.
    return &((PciCirrus *)d)->cirrus;
}

void cirrus_create_pci(PciBusState *bus)
{
    PciCirrus *d = (PciCirrus *)pci_function_register(bus, "Cirrus VGA", sizeof(PciCirrus), -1,
                                                       pci_config_read_default, cirrus_pci_config_write);
    if (!d) {
        fprintf(stderr, "vexa: no free PCI slot for the Cirrus VGA\n");
        exit(1);
    }
    // Standard configuration header: vendor and device id, command register with I/O and memory
    // access enabled, class 0x0300 for a VGA controller, header type 0. The device id matches the
    // chip id passed to the set-up below.
    pci_config_set_u16(&d->pci, 0x00, 0x1013);
    pci_config_set_u16(&d->pci, 0x02, 0x00b8);
    d->pci.config[0x04] = 0x03;
    pci_config_set_u16(&d->pci, 0x0a, 0x0300);
    d->pci.config[0x0e] = 0x00;
    CirrusAdapter *s = &d->cirrus;
    // Must precede the set-up, whose reset call writes to the video memory of the VGA core.
    vga_core_setup_8m(&s->vga);
    if (cirrus_core_setup(s, 0xb8, 1) < 0)
        no_slot_left();
    cirrus_console_create(s);
    // A non-null owner is what makes the saved state include the PCI configuration.
    s->vga.pci_owner = &d->pci;
    // A 32 MB region for the frame buffer and a 4 KB one for the registers; the callbacks do the
    // mapping.
    pci_declare_bar(&d->pci, 0, 0x2000000, PCI_BAR_MEM_PREFETCH, cirrus_pci_lfb_map);
    pci_declare_bar(&d->pci, 1, 0x1000, 0, cirrus_pci_mmio_map);
}

DisplayContext *cirrus_create_isa(void)
{
    // Zeroed memory leaves pci_owner null, which marks the adapter as having no PCI configuration.
    // The record is not freed here because the ports, reset handler and state section keep
    // pointing to it.
    CirrusAdapter *s = mem_new_zeroed<CirrusAdapter>();
    vga_core_setup_8m(&s->vga);
    if (cirrus_core_setup(s, 0xa0, 0) < 0)
        no_slot_left();
    cirrus_console_create(s);
    return s->vga.ds;
}
