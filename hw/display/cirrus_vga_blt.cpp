// Cirrus BitBLT engine: register decoding, bounds checks, member choice,
// screen-to-screen and system-to-screen blits, memory-mapped registers.
#include "hw/display/cirrus_vga.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

// Runs blits from the register values in gfx. cirrus_blt_control spots the start edge, and
// cirrus_blt_launch decodes the registers into the blt_ fields and chooses a raster member. Then
// the path splits: solid fills, video memory patterns and screen copies finish inside the launch,
// while system-sourced blits open a line buffer that cirrus_sys_blt_next_line drains as the CPU
// fills it. cirrus_blt_reset ends a blit by dropping the busy bit and closing the buffer. Members
// read colours, skip and pattern row from the adapter, so those must be set before the call.
static uint32_t colour(const CirrusAdapter *s, uint8_t b0, int i1, int i2, int i3)
{
    const uint8_t *gfx = s->vga.gfx;
    uint32_t c = b0;
    if (s->blt_pixelwidth >= 2)
        c |= (uint32_t)gfx[i1] << 8;
    if (s->blt_pixelwidth >= 3)
        c |= (uint32_t)gfx[i2] << 16;
    if (s->blt_pixelwidth >= 4)
        c |= (uint32_t)gfx[i3] << 24;
    return c;
}
static uint32_t foreground(const CirrusAdapter *s) { return colour(s, s->shadow_gr1, 0x11, 0x13, 0x15); }
static uint32_t background(const CirrusAdapter *s) { return colour(s, s->shadow_gr0, 0x10, 0x12, 0x14); }

// Screen copies carry the direction in the pitch sign as well as in mode bit 0x01; either one
// counts, which also covers a pitch of 0.
static bool is_backward(const CirrusAdapter *s)
{
    return s->blt_dstpitch < 0 || (s->blt_mode & 0x01);
}

// Bytes touched from a start offset over `height` lines of `pitch`: a line may
// run past its width by `over` bytes (last pixel written whole, odd 16-bit
// transparent pairs), each line drifts by `drift` bytes.
static bool extent_inside(const CirrusAdapter *s, uint32_t start, int pitch, int width, int over, int drift,
                          bool backward)
{
    // Distance from the first line's start to the last one's, in 64 bits because height and pitch
    // can each need 16. A backward start is the highest byte of its line: start 1000, pitch -100,
    // height 3, width 50 and over 1 give last = -200, lo = 749 and hi = 1001.
    int64_t h = s->blt_height, last = (h - 1) * pitch;
    int64_t lo, hi;
    if (backward) {
        lo = (int64_t)start + (last < 0 ? last : 0) - width - over - drift * h;
        hi = (int64_t)start + (last > 0 ? last : 0) + 1;
    } else {
        lo = (int64_t)start + (last < 0 ? last : 0);
        hi = (int64_t)start + (last > 0 ? last : 0) + width + over + drift * h;
    }
    return lo >= 0 && hi <= (int64_t)s->vga.vram_size;
}

// Checks both areas before a member gets raw pointers. A coarse test of pitch times height comes
// first, then an exact one for the destination, then one that depends on the kind of source:
// pattern, packed bits or plain pixels. A refusal is logged and returns false, and the caller must
// then skip the member.
static bool blt_safe(CirrusAdapter *s, int line, const char *where)
{
    uint32_t dst = s->blt_dstaddr & s->addr_mask, src = s->blt_srcaddr & s->addr_mask;
    int64_t h = s->blt_height;
    bool ok = h * std::abs(s->blt_dstpitch) + dst <= s->vga.vram_size &&
              h * std::abs(s->blt_srcpitch) + src <= s->vga.vram_size;
    if (ok) {
        // Pattern and colour-expanding members walk upwards only, so the direction bit matters
        // just for copies.
        bool back = is_backward(s) && !(s->blt_mode & 0xc0);
        int over = s->blt_pixelwidth, drift = (s->blt_mode & 0x08) && s->blt_pixelwidth == 2 ? 1 : 0;
        ok = extent_inside(s, dst, s->blt_dstpitch, s->blt_width, over, drift, back);
        if (ok && (s->blt_mode & 0x40)) {
            // 8 pattern rows of at most 32 bytes; a 24-bit skip can index past a row.
            uint32_t p = (s->blt_srcaddr & ~7u) & s->addr_mask;
            ok = (uint64_t)p + 256 + 128 <= s->vga.vram_size;
        } else if (ok && (s->blt_mode & 0x80)) {
            // Expanded sources hold one bit per pixel and each row starts on a fresh byte. For 640
            // bytes at 2 bytes per pixel this gives 321 pixels and 321 / 8 + 2 = 42 bytes per row,
            // a little more than the 40 needed without a skip.
            uint64_t pixels = (uint64_t)s->blt_width / s->blt_pixelwidth + 1;
            ok = src + (uint64_t)h * (pixels / 8 + 2) <= s->vga.vram_size;
        } else if (ok) {
            ok = extent_inside(s, src, s->blt_srcpitch, s->blt_width, over, drift, back);
        }
    }
    if (ok)
        return true;
    printf("BLTUNSAFE line %d (%s)", line, where);
    printf(" - %ssafe\n", "un");
    printf(" srcaddr=%08x srcpitch=%d dstaddr=%08x dstpitch=%d blt_height=%d\n", s->blt_srcaddr, s->blt_srcpitch,
           s->blt_dstaddr, s->blt_dstpitch, s->blt_height);
    fflush(stdout);
    return false;
}

static void dirty_line(CirrusAdapter *s, uint32_t start, int width, bool backward)
{
    // A backward line ends at start, so its first byte lies width - 1 lower. With start 0x2003 and
    // width 0x10 the line begins at 0x1ff4, and the loop marks from 0x1000 and from 0x2000.
    int64_t first = backward ? (int64_t)start - width + 1 : start;
    for (int64_t o = first & ~0xfffll; o < first + width; o += 0x1000)
        ram_dirty_set_all(s->vga.vram_offset + ((uint32_t)o & s->addr_mask));
    ram_dirty_set_all(s->vga.vram_offset + ((uint32_t)(first + width - 1) & s->addr_mask));
}

// Marks line by line, so memory between the lines of a narrow blit is not marked unless it shares
// a 4 KiB step with one.
static void dirty_dest(CirrusAdapter *s)
{
    bool back = s->blt_dstpitch < 0;
    uint32_t o = s->blt_dstaddr;
    for (int y = 0; y < s->blt_height; y++, o += (uint32_t)s->blt_dstpitch)
        dirty_line(s, o & s->addr_mask, s->blt_width, back);
}

// Ends the current blit, whether finished, refused or cancelled. Closing an open buffer changes
// the result of cirrus_sys_blt_waiting, so the memory mapping is worked out again; when the buffer
// was already closed that costly step is left out.
void cirrus_blt_reset(CirrusAdapter *s)
{
    // Clears bits 0x01, 0x02 and 0x10. With the start bit down, the next write that sets it counts
    // as a new edge.
    s->vga.gfx[0x31] &= 0xec;
    bool resting = s->blt_buf_pos == s->blt_buf && s->blt_buf_end == s->blt_buf;
    s->blt_src_left = 0;
    if (resting)
        return;
    s->blt_buf_pos = s->blt_buf_end = s->blt_buf;
    cirrus_update_memory_access(s);
}

// Acts on edges, not levels: setting 0x02 again while it is still set starts nothing. Dropping
// 0x04 takes priority, so going from 0x04 to 0x02 resets, clears the start bit and launches no
// blit. The new value is stored first because both calls modify it.
void cirrus_blt_control(CirrusAdapter *s, uint32_t value)
{
    uint8_t old = s->vga.gfx[0x31];
    s->vga.gfx[0x31] = (uint8_t)value;
    if ((old & 0x04) && !(value & 0x04))
        cirrus_blt_reset(s);
    else if (!(old & 0x02) && (value & 0x02))
        cirrus_blt_launch(s);
}

// Fills the destination from an 8-row pattern at src, which is either video memory or the line
// buffer. The source pitch is 0 since the members step through the rows themselves, starting at
// blt_srcaddr & 7. Returns 0 if the bounds check refused, 1 once drawn.
int cirrus_bitblt_common_patterncopy(CirrusAdapter *s, const uint8_t *src)
{
    if (!blt_safe(s, 721, "cirrus_bitblt_common_patterncopy"))
        return 0;
    s->blt_rop(s, s->vga.vram + (s->blt_dstaddr & s->addr_mask), src, s->blt_dstpitch, 0, s->blt_width,
               s->blt_height);
    dirty_dest(s);
    return 1;
}

// Where the copy lies on the screen, in pixels; false when not wholly visible
// or when the mode gives no pixel size or a pitch of 0.
static bool visible_copy(CirrusAdapter *s, int *sx, int *sy, int *dx, int *dy, int *w)
{
    VgaCore *v = &s->vga;
    int depth = (v->get_depth(v) + 7) / 8, width, height;
    v->get_size(v, &width, &height);
    int sp = std::abs(s->blt_srcpitch), dp = std::abs(s->blt_dstpitch);
    if (depth <= 0 || sp == 0 || dp == 0)
        return false;
    // Offsets from the first displayed byte; start_addr counts units of 4 bytes. With a pitch of
    // 1024 and 1 byte per pixel, offset 5130 is x = 10, y = 5.
    int64_t so = (int64_t)s->blt_srcaddr - 4ll * v->start_addr, d = (int64_t)s->blt_dstaddr - 4ll * v->start_addr;
    int64_t x0 = (so % sp) / depth, y0 = so / sp, x1 = (d % dp) / depth, y1 = d / dp;
    int64_t ww = s->blt_width / depth;
    // Backward copies start at the bottom right pixel, so this moves to the top left. A 100 by 20
    // copy ending at (109, 24) begins at (10, 5).
    if (s->blt_dstpitch < 0) {
        x0 -= ww - 1;
        x1 -= ww - 1;
        y0 -= s->blt_height - 1;
        y1 -= s->blt_height - 1;
    }
    if (x0 < 0 || y0 < 0 || x1 < 0 || y1 < 0 || x0 + ww > width || x1 + ww > width ||
        y0 + s->blt_height > height || y1 + s->blt_height > height)
        return false;
    *sx = (int)x0;
    *sy = (int)y0;
    *dx = (int)x1;
    *dy = (int)y1;
    *w = (int)ww;
    return true;
}

static void video_to_video(CirrusAdapter *s)
{
    if (!blt_safe(s, 835, "cirrus_bitblt_videotovideo_copy"))
        return;
    int sx, sy, dx, dy, w;
    // Only an unmodified copy can be repeated by moving pixels on the console; other operations
    // mix in the old destination. This compares function pointers, so the tables must hold these
    // very functions.
    bool plain = s->blt_rop == cirrus_rop_fwd_s || s->blt_rop == cirrus_rop_bkwd_s;
    bool copy_area = plain && visible_copy(s, &sx, &sy, &dx, &dy, &w);
    if (copy_area)
        console_hw_refresh();
    s->blt_rop(s, s->vga.vram + (s->blt_dstaddr & s->addr_mask), s->vga.vram + (s->blt_srcaddr & s->addr_mask),
               s->blt_dstpitch, s->blt_srcpitch, s->blt_width, s->blt_height);
    if (copy_area)
        console_copy_area(s->vga.ds, sx, sy, dx, dy, w, s->blt_height);
    dirty_dest(s);
}

// Opens the line buffer and works out how many bytes make a source line and how many the whole
// blit needs. Nothing is drawn here: the member runs once the CPU has delivered a line.
static void sys_to_vram_setup(CirrusAdapter *s)
{
    s->blt_mode &= ~0x04;
    s->blt_buf_pos = s->blt_buf_end = s->blt_buf;
    // A backward member would read before the line buffer and write below the destination.
    if (s->blt_mode & 0x01) {
        cirrus_blt_reset(s);
        return;
    }
    if (s->blt_mode & 0x40) {
        // The whole 8 by 8 pattern counts as one line: 8 bytes when it is one bit per pixel, or 64
        // pixels, so 128 bytes at 2 bytes per pixel.
        s->blt_srcpitch = (s->blt_mode & 0x80) ? 8 : 64 * s->blt_pixelwidth;
        s->blt_src_left = s->blt_srcpitch;
    } else {
        if (s->blt_mode & 0x80) {
            int p = s->blt_width / s->blt_pixelwidth;
            s->blt_srcpitch = (s->blt_modeext & 0x01) ? (p + 31) >> 5 : (p + 7) >> 3;
        } else {
            // Plain source lines are padded to a multiple of 4 bytes: a width of 10 takes 12 bytes
            // from the CPU, and the last 2 are not drawn.
            s->blt_srcpitch = (s->blt_width + 3) & ~3;
        }
        s->blt_src_left = s->blt_srcpitch * s->blt_height;
    }
    s->blt_buf_end = s->blt_buf + s->blt_srcpitch;
    // The buffer is waiting now, so the windows must switch to handlers; direct RAM mapping would
    // let the CPU's data bypass it.
    cirrus_update_memory_access(s);
}

// Called when the buffer holds a full line. With width 10 and height 3, blt_src_left starts at 36
// and falls to 24, 12 and 0, and at 0 the blit is closed.
void cirrus_sys_blt_next_line(CirrusAdapter *s)
{
    if (!s->blt_src_left)
        return;
    if (s->blt_mode & 0x40) {
        cirrus_bitblt_common_patterncopy(s, s->blt_buf);
        s->blt_src_left = 0;
        cirrus_blt_reset(s);
        return;
    }
    do {
        uint32_t dst = s->blt_dstaddr & s->addr_mask;
        // One line at a time, so both pitches are 0 and blt_dstaddr carries the position between
        // calls.
        s->blt_rop(s, s->vga.vram + dst, s->blt_buf, 0, 0, s->blt_width, 1);
        dirty_line(s, dst, s->blt_width, false);
        s->blt_dstaddr += (uint32_t)s->blt_dstpitch;
        s->blt_src_left -= s->blt_srcpitch;
        if (s->blt_src_left <= 0) {
            s->blt_src_left = 0;
            cirrus_blt_reset(s);
            return;
        }
        // Bytes beyond the line just drawn belong to the next one and move to the front; the loop
        // goes on while they already make a full line.
        int extra = (int)(s->blt_buf_pos - (s->blt_buf + s->blt_srcpitch));
        if (extra > 0)
            memmove(s->blt_buf, s->blt_buf + s->blt_srcpitch, (size_t)extra);
        s->blt_buf_pos = s->blt_buf + (extra > 0 ? extra : 0);
        s->blt_buf_end = s->blt_buf + s->blt_srcpitch;
    } while (s->blt_buf_pos >= s->blt_buf_end);
}

// Decodes the registers, then handles the special cases in order: an unsupported direction, solid
// fill, member choice, system source, system destination, and last a pattern or screen copy.
// Branches that give up still call cirrus_blt_reset, so the busy bit set here does not stay on.
void cirrus_blt_launch(CirrusAdapter *s)
{
    uint8_t *gfx = s->vga.gfx;
    VgaCore *v = &s->vga;
    gfx[0x31] |= 0x01;
    // Width and height registers hold the value minus 1, so 0 means one byte or one line.
    s->blt_width = (gfx[0x21] << 8 | gfx[0x20]) + 1;
    s->blt_height = (gfx[0x23] << 8 | gfx[0x22]) + 1;
    s->blt_dstpitch = gfx[0x25] << 8 | gfx[0x24];
    s->blt_dstaddr = (uint32_t)gfx[0x2a] << 16 | gfx[0x29] << 8 | gfx[0x28];
    s->blt_srcaddr = (uint32_t)gfx[0x2e] << 16 | gfx[0x2d] << 8 | gfx[0x2c];
    s->blt_mode = gfx[0x30];
    s->blt_modeext = gfx[0x33];
    int rop = rop_to_index[gfx[0x32]];
    if (s->blt_mode & 0x80) {
        int w, h;
        v->get_size(v, &w, &h);
        s->blt_srcpitch = ((v->get_depth(v) + 7) / 8) * w;
    } else {
        s->blt_srcpitch = gfx[0x27] << 8 | gfx[0x26];
    }
    // Mode bits 4 and 5 give the pixel width: 0x10 means 2 bytes. They are then stripped from the
    // working copy.
    s->blt_pixelwidth = ((s->blt_mode >> 4) & 3) + 1;
    s->blt_mode &= ~0x30;
    int col = s->blt_pixelwidth - 1;

    // System memory cannot be both source and destination.
    if ((s->blt_mode & 0x06) == 0x06) {
        cirrus_blt_reset(s);
        return;
    }
    // A solid fill needs pattern and colour expansion both on, with transparency and system
    // destination off. It reads no source.
    if ((s->blt_modeext & 0x04) && (s->blt_mode & 0xca) == 0xc0) {
        s->blt_fgcol = foreground(s);
        s->blt_dstpitch = gfx[0x25] << 8 | gfx[0x24];
        if (blt_safe(s, 739, "cirrus_bitblt_solidfill")) {
            cirrus_fill[rop][col](s, v->vram + (s->blt_dstaddr & s->addr_mask), s->blt_dstpitch, s->blt_width,
                                  s->blt_height);
            dirty_dest(s);
        }
        // Refused or done, the engine goes idle: a guest polling busy must see it end.
        cirrus_blt_reset(s);
        return;
    }

    CirrusRopFn *member;
    bool transp = s->blt_mode & 0x08;
    if (s->blt_mode & 0x80) {
        if (transp) {
            // Inverted transparency draws the 0 bits in the background colour, so only the colour
            // that will be used is loaded. The members test the same bit.
            if (s->blt_modeext & 0x02)
                s->blt_bgcol = background(s);
            else
                s->blt_fgcol = foreground(s);
            member = (s->blt_mode & 0x40) ? cirrus_colorexpand_pattern_transp[rop][col]
                                          : cirrus_colorexpand_transp[rop][col];
        } else {
            s->blt_fgcol = foreground(s);
            s->blt_bgcol = background(s);
            member = (s->blt_mode & 0x40) ? cirrus_colorexpand_pattern[rop][col] : cirrus_colorexpand[rop][col];
        }
    } else if (s->blt_mode & 0x40) {
        member = cirrus_patfill[rop][col];
    } else if (transp) {
        // The transparent copy tables have two columns, so a wider pixel must be turned away
        // before col is used as an index.
        if (s->blt_pixelwidth > 2) {
            printf("src transparent without colorexpand must be 8bpp or 16bpp\n");
            fflush(stdout);
            cirrus_blt_reset(s);
            return;
        }
        if (s->blt_mode & 0x01) {
            // The registers hold positive pitches; a backward copy starts at the last line and
            // walks up, so both signs flip.
            s->blt_dstpitch = -s->blt_dstpitch;
            s->blt_srcpitch = -s->blt_srcpitch;
            member = cirrus_bkwd_transp_rop[rop][col];
        } else {
            member = cirrus_fwd_transp_rop[rop][col];
        }
    } else if (s->blt_mode & 0x01) {
        s->blt_dstpitch = -s->blt_dstpitch;
        s->blt_srcpitch = -s->blt_srcpitch;
        member = cirrus_bkwd_rop[rop];
    } else {
        member = cirrus_fwd_rop[rop];
    }
    s->blt_rop = member;
    cirrus_update_memory_access(s);

    if (s->blt_mode & 0x04) {
        sys_to_vram_setup(s);
        return;
    }
    // Copying to system memory is not carried out; the blit ends with nothing transferred.
    if (s->blt_mode & 0x02) {
        cirrus_blt_reset(s);
        return;
    }
    // The low three address bits choose the first pattern row rather than a byte: 0x1003 means the
    // pattern at 0x1000, starting with row 3.
    if (s->blt_mode & 0x40)
        cirrus_bitblt_common_patterncopy(s, v->vram + ((s->blt_srcaddr & ~7u) & s->addr_mask));
    else
        video_to_video(s);
    cirrus_blt_reset(s);
}

// ---- memory-mapped registers

static int mmio_gr_index(uint32_t offset)
{
    static const uint8_t low[8] = {0x00, 0x10, 0x12, 0x14, 0x01, 0x11, 0x13, 0x15};
    if (offset < 0x08)
        return low[offset];
    if (offset < 0x10)
        return 0x20 + (int)(offset - 0x08);
    if (offset <= 0x12)
        return 0x28 + (int)(offset - 0x10);
    if (offset >= 0x14 && offset <= 0x17)
        return 0x2c + (int)(offset - 0x14);
    switch (offset) {
    case 0x18: return 0x30;
    case 0x1a: return 0x32;
    case 0x1b: return 0x33;
    case 0x1c: return 0x34;
    case 0x1d: return 0x35;
    case 0x20: return 0x38;
    case 0x21: return 0x39;
    case 0x40: return 0x31;
    default: return -1;
    }
}

uint32_t cirrus_mmio_blt_read(CirrusAdapter *s, uint32_t offset)
{
    // Only the low 8 bits count, so the block repeats every 256 bytes.
    int i = mmio_gr_index(offset & 0xff);
    if (i < 0)
        return 0xff;
    uint32_t v;
    cirrus_ext_gr_load(s, (unsigned)i, &v);
    return v;
}

void cirrus_mmio_blt_write(CirrusAdapter *s, uint32_t offset, uint32_t value)
{
    int i = mmio_gr_index(offset & 0xff);
    if (i >= 0)
        cirrus_ext_gr_store(s, (unsigned)i, value & 0xff);
}
