// VMware SVGA II adapter: registers, command FIFO in the last 64 KB of video
// memory, rectangle fill/copy/update, cursor definition, dumps, saved state.
#include "hw/display/vmware_vga.h"

#include "engine/ioport.h"
#include "engine/physmem.h"
#include "hw/bus/state_walk.h"
#include "vmstate/state_section.h"
#include "runtime/cutils.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>

// The values are the guest's register numbers, so their order is part of the interface:
// REG_PITCHLOCK comes out as 32, the palette takes 1024 to 1791, and scratch starts at 1792. With
// the 0x8000 scratch words set in vmsvga_init, the last valid index is 34559.
enum {
    REG_ID = 0, REG_ENABLE, REG_WIDTH, REG_HEIGHT, REG_MAX_WIDTH, REG_MAX_HEIGHT, REG_DEPTH, REG_BITS_PER_PIXEL,
    REG_PSEUDOCOLOR, REG_RED_MASK, REG_GREEN_MASK, REG_BLUE_MASK, REG_BYTES_PER_LINE, REG_FB_START, REG_FB_OFFSET,
    REG_VRAM_SIZE, REG_FB_SIZE, REG_CAPABILITIES, REG_MEM_START, REG_MEM_SIZE, REG_CONFIG_DONE, REG_SYNC, REG_BUSY,
    REG_GUEST_ID, REG_CURSOR_ID, REG_CURSOR_X, REG_CURSOR_Y, REG_CURSOR_ON, REG_HOST_BITS_PER_PIXEL,
    REG_SCRATCH_SIZE, REG_MEM_REGS, REG_NUM_DISPLAYS, REG_PITCHLOCK,
    REG_PALETTE = 1024, REG_SCRATCH = 1024 + 768,
};
// Capacity in 32-bit words of each cursor buffer in define_cursor. A 32x32 image at 32 bits per
// pixel takes 32 * 32 = 1024 words and just fits.
enum { CURSOR_WORDS = 1024 };

// Set at the end of vmsvga_init, so a second adapter replaces the first here; null until one has
// been initialised.
static SvgaAdapter *last_created;

SvgaAdapter *vmsvga_last_created(void)
{
    return last_created;
}

static void bad_register(const char *fn, int index)
{
    printf("%s: Bad register %02x\n", fn, index);
    fflush(stdout);
}

uint32_t vmsvga_index_in(void *opaque, uint32_t)
{
    return (uint32_t)static_cast<SvgaAdapter *>(opaque)->index;
}

// Any value is stored unchecked. The range check happens when the value port is used, where a
// number above 0x7fffffff has become negative and ends up in bad_register.
void vmsvga_index_out(void *opaque, uint32_t, uint32_t value)
{
    static_cast<SvgaAdapter *>(opaque)->index = (int)value;
}

// Bytes of video memory a frame may occupy, and also the offset at which the FIFO begins. With 8
// MB of memory and a 64 KB FIFO that is 0x7f0000.
static uint32_t frame_limit(const SvgaAdapter *s)
{
    return s->vga.vram_size - SVGA_FIFO_SIZE;
}

uint32_t vmsvga_value_read(void *opaque, uint32_t)
{
    SvgaAdapter *s = static_cast<SvgaAdapter *>(opaque);
    switch (s->index) {
    case REG_ID: return s->svga_id;
    case REG_ENABLE: return (uint32_t)s->enable;
    case REG_WIDTH: return (uint32_t)s->width;
    case REG_HEIGHT: return (uint32_t)s->height;
    case REG_MAX_WIDTH: return SVGA_MAX_WIDTH;
    case REG_MAX_HEIGHT: return SVGA_MAX_HEIGHT;
    case REG_DEPTH: return (uint32_t)s->depth;
    case REG_BITS_PER_PIXEL:
    // Rounds up to whole bytes, so a depth of 15 is reported as 16 bits per pixel.
    case REG_HOST_BITS_PER_PIXEL: return (uint32_t)((s->depth + 7) & ~7);
    case REG_PSEUDOCOLOR: return 0;
    case REG_RED_MASK: return s->red_mask;
    case REG_GREEN_MASK: return s->green_mask;
    case REG_BLUE_MASK: return s->blue_mask;
    // Uses the requested width rather than the one in force, so the answer follows a REG_WIDTH
    // write even if that size was not accepted.
    case REG_BYTES_PER_LINE: return (uint32_t)(s->bytes_per_pixel * s->new_width);
    case REG_FB_START: return s->vram_base;
    case REG_FB_OFFSET: return 0;
    // Reports the memory without the FIFO; REG_MEM_START then places the FIFO directly behind it.
    case REG_VRAM_SIZE: return frame_limit(s);
    case REG_FB_SIZE: return (uint32_t)s->fb_size;
    // The larger value is offered only if the display has the mouse_set_hook that cursor_on_write
    // calls.
    case REG_CAPABILITIES: return s->vga.ds && s->vga.ds->mouse_set_hook ? 0xe3 : 0x03;
    case REG_MEM_START: return s->vram_base + frame_limit(s);
    case REG_MEM_SIZE: return SVGA_FIFO_SIZE;
    case REG_CONFIG_DONE: return (uint32_t)s->config_done;
    case REG_SYNC:
    case REG_BUSY: return (uint32_t)s->syncing;
    case REG_GUEST_ID: return s->guest_id;
    case REG_CURSOR_ID: return (uint32_t)s->cursor_id;
    case REG_CURSOR_X: return (uint32_t)s->cursor_x;
    case REG_CURSOR_Y: return (uint32_t)s->cursor_y;
    case REG_CURSOR_ON: return (uint32_t)s->cursor_on;
    case REG_SCRATCH_SIZE: return (uint32_t)s->scratch_size;
    case REG_MEM_REGS:
    case REG_NUM_DISPLAYS:
    case REG_PITCHLOCK: return 0;
    default:
        // Palette reads give 0 and palette writes are dropped, both without a bad-register
        // message.
        if (s->index >= REG_PALETTE && s->index < REG_SCRATCH)
            return 0;
        if (s->index >= REG_SCRATCH && s->index < REG_SCRATCH + s->scratch_size)
            return s->scratch[s->index - REG_SCRATCH];
        bad_register("vmsvga_value_read", s->index);
        return 0;
    }
}

// Maps ids 0x5001 to 0x5016 onto the table; 0x5008, for example, is entry 7, "Linux". Other ids
// give null, and the caller then prints nothing.
static const char *guest_name(uint32_t id)
{
    static const char *const names[22] = {
        "Dos", "Windows 3.1", "Windows 95", "Windows 98", "Windows ME", "Windows NT", "Windows 2000", "Linux",
        "OS/2", "an unknown OS", "BSD", "Whistler", "an unknown OS", "an unknown OS", "an unknown OS",
        "an unknown OS", "an unknown OS", "an unknown OS", "an unknown OS", "an unknown OS", "an unknown OS",
        "Windows 2003"};
    return id >= 0x5001 && id < 0x5001 + 22 ? names[id - 0x5001] : nullptr;
}

// The guest's header words are re-read on every access and kept inside the area.
static uint32_t fifo_word(const SvgaAdapter *s, int i)
{
    uint32_t v;
    memcpy(&v, s->fifo + 4 * i, 4);
    return v;
}
static void fifo_set(SvgaAdapter *s, int i, uint32_t v)
{
    memcpy(s->fifo + 4 * i, &v, 4);
}
static bool fifo_empty(const SvgaAdapter *s)
{
    return fifo_word(s, 2) == fifo_word(s, 3);
}
// Start of the command area, usable even if the guest rewrites the header after setup. The result
// is a multiple of 4, at least 16 so that it skips the header, and low enough for a whole word to
// be read there.
static uint32_t fifo_min(const SvgaAdapter *s)
{
    uint32_t min = fifo_word(s, 0) & ~3u;
    return min < 16 || min >= SVGA_FIFO_SIZE ? 16 : min;
}
// Takes one word and advances the read position, wrapping to the start at the end of the area.
// With min 16 and max 10256, a read at 10252 stores 16 as the next position. It does not test for
// an empty FIFO itself.
static uint32_t fifo_read(SvgaAdapter *s)
{
    uint32_t max = fifo_word(s, 1), stop = fifo_word(s, 3) & ~3u;
    // An offset the guest has spoiled restarts at the area's start, which keeps the four-byte read
    // below inside the FIFO.
    if (stop < 16 || stop >= SVGA_FIFO_SIZE)
        stop = fifo_min(s);
    uint32_t v;
    memcpy(&v, s->fifo + stop, 4);
    stop += 4;
    // The second test holds even when the guest's max lies beyond the area.
    if (stop >= max || stop >= SVGA_FIFO_SIZE)
        stop = fifo_min(s);
    fifo_set(s, 3, stop);
    return v;
}

// Checked once, when the guest sets REG_CONFIG_DONE. Offsets must be multiples of 4, the area must
// begin past the 16 header bytes and end within the FIFO, and it must span at least 10240 bytes.
static bool fifo_header_ok(const SvgaAdapter *s)
{
    uint32_t min = fifo_word(s, 0), max = fifo_word(s, 1), next = fifo_word(s, 2), stop = fifo_word(s, 3);
    if ((min | max | next | stop) & 3)
        return false;
    return min >= 16 && max <= SVGA_FIFO_SIZE && max >= min + 10240;
}

// Stores the rectangle as the guest gave it; vmsvga_update_rect clips it when vmsvga_refresh
// empties the ring. Equal first and last mean empty, so one slot stays unused and the ring holds
// SVGA_REDRAW_RING - 1 entries.
static void queue_rect(SvgaAdapter *s, int x, int y, int w, int h)
{
    int next = (s->redraw_last + 1) % SVGA_REDRAW_RING;
    if (next == s->redraw_first) {
        // The ring would look empty: redraw everything instead.
        s->invalidated = 1;
        return;
    }
    s->redraw[s->redraw_last] = {x, y, w, h};
    s->redraw_last = next;
}

// Clips to the frame in force; false when nothing is left.
static bool clip(const SvgaAdapter *s, int *x, int *y, int *w, int *h)
{
    if (s->width <= 0 || s->height <= 0)
        return false;
    // The far edges are summed in 64 bits because guest coordinates near the int limit would
    // overflow. For width 640, x = -5 and w = 20 give the span 0 to 15, so x becomes 0 and w 15. A
    // negative w puts x1 before x0 and is rejected below.
    int64_t x0 = *x < 0 ? 0 : *x, y0 = *y < 0 ? 0 : *y;
    int64_t x1 = (int64_t)*x + *w, y1 = (int64_t)*y + *h;
    if (x1 > s->width)
        x1 = s->width;
    if (y1 > s->height)
        y1 = s->height;
    if (x0 >= x1 || y0 >= y1)
        return false;
    *x = (int)x0, *y = (int)y0, *w = (int)(x1 - x0), *h = (int)(y1 - y0);
    return true;
}

// Paints the first line pixel by pixel and copies it to the lines below. The line length comes
// from the width in force, so frame lines lie in video memory without padding.
static void rect_fill(SvgaAdapter *s, uint32_t colour, int x, int y, int w, int h)
{
    if (!clip(s, &x, &y, &w, &h))
        return;
    int b = s->bytes_per_pixel, bpl = b * s->width;
    uint8_t *line = s->vga.vram + b * x + bpl * y;
    // The colour goes in lowest byte first: with two bytes per pixel, 0x11223344 is stored as
    // 0x44, 0x33.
    for (int i = 0; i < w; i++)
        for (int k = 0; k < b; k++)
            line[i * b + k] = (uint8_t)(colour >> (8 * k));
    for (int j = 1; j < h; j++)
        memcpy(line + j * bpl, line, (size_t)w * b);
    ram_dirty_set_all(s->vga.vram_offset);
}

// Unlike rect_fill, a negative origin cancels the whole copy instead of being clipped, since
// moving one rectangle's edge would shift the other as well.
static void rect_copy(SvgaAdapter *s, int sx, int sy, int dx, int dy, int w, int h)
{
    // Both rectangles inside the frame: clip the size to what fits for both.
    if (s->width <= 0 || s->height <= 0 || sx < 0 || sy < 0 || dx < 0 || dy < 0 || w <= 0 || h <= 0)
        return;
    if (sx >= s->width || dx >= s->width || sy >= s->height || dy >= s->height)
        return;
    // One size has to suit both places. For width 640, sx = 600, dx = 10 and w = 100, the result
    // is min(100, 40, 630) = 40.
    w = std::min({w, s->width - sx, s->width - dx});
    h = std::min({h, s->height - sy, s->height - dy});
    int b = s->bytes_per_pixel, bpl = b * s->width;
    uint8_t *v = s->vga.vram;
    // When moving down, the lines are copied from the bottom up so that a source line is read
    // before it is overwritten: from 0 to 1 with three lines, the order is 2 to 3, 1 to 2, 0 to 1.
    // Overlap within one line is left to memmove.
    if (sy < dy) {
        for (int j = h - 1; j >= 0; j--)
            memmove(v + b * dx + bpl * (dy + j), v + b * sx + bpl * (sy + j), (size_t)w * b);
    } else {
        for (int j = 0; j < h; j++)
            memmove(v + b * dx + bpl * (dy + j), v + b * sx + bpl * (sy + j), (size_t)w * b);
    }
}

static void unknown(int code)
{
    printf("%s: Unknown command 0x%02x in SVGA command FIFO\n", "vmsvga_fifo_run", code);
    fflush(stdout);
}

// Reads a cursor definition whose code word vmsvga_fifo_run has already taken, and hands it to the
// display's hook if there is one. The words must be read in exactly this order, and all of them
// even without a hook, or the next command would start in the middle of this one.
static void define_cursor(SvgaAdapter *s)
{
    int id = (int)fifo_read(s), hot_x = (int)fifo_read(s), hot_y = (int)fifo_read(s);
    uint32_t w = fifo_read(s), h = fifo_read(s);
    // The word between height and bpp is not used but has to be taken out.
    fifo_read(s);
    uint32_t bpp = fifo_read(s);
    // Each line is padded to whole 32-bit words, the mask having one bit per pixel. A 32x32 cursor
    // at 16 bits needs 1 * 32 mask words and 16 * 32 = 512 image words.
    uint64_t mask_words = (uint64_t)((w + 31) >> 5) * h, image_words = (((uint64_t)bpp * w + 31) >> 5) * h;
    static uint32_t mask[CURSOR_WORDS], image[CURSOR_WORDS];
    // The limits on w, h and bpp matter beside the word counts: within them the products above
    // cannot have wrapped round to a small number.
    bool fits = w <= 0xffff && h <= 0xffff && bpp <= 32 && mask_words <= CURSOR_WORDS && image_words <= CURSOR_WORDS;
    if (!fits) {
        // Refused, but its words leave the FIFO so the next command is read right.
        uint64_t skip = std::min<uint64_t>(mask_words + image_words, SVGA_FIFO_SIZE / 4);
        for (uint64_t i = 0; i < skip && !fifo_empty(s); i++)
            fifo_read(s);
        return;
    }
    for (uint64_t i = 0; i < mask_words; i++)
        mask[i] = ~fifo_read(s);
    for (uint64_t i = 0; i < image_words; i++)
        image[i] = fifo_read(s);
    (void)id;
    DisplayContext *ds = s->vga.ds;
    if (ds && ds->cursor_define_hook)
        ds->cursor_define_hook((int)w, (int)h, (int)bpp, hot_x, hot_y, (uint8_t *)image, (uint8_t *)mask);
}

// Executes queued commands until the FIFO is empty, the adapter is switched off or the budget is
// used up. Called for a REG_SYNC write and on each refresh in SVGA mode. Drawing changes video
// memory at once, while the surface follows when vmsvga_refresh works through the ring.
void vmsvga_fifo_run(SvgaAdapter *s)
{
    // A guest that keeps the FIFO from emptying gets one area's worth per run.
    int budget = SVGA_FIFO_SIZE;
    // The conditions are tested again before each command; the budget counts commands, not words.
    while (s->config_done && s->enable && s->fifo && !fifo_empty(s) && budget-- > 0) {
        int code = (int)fifo_read(s);
        switch (code) {
        case 0:
            break;
        case 1:
        case 25: {
            // Separate declarators are evaluated left to right, so the words land in x, y, w, h in
            // FIFO order. As arguments of a single call their order would not be fixed.
            int x = (int)fifo_read(s), y = (int)fifo_read(s), w = (int)fifo_read(s), h = (int)fifo_read(s);
            queue_rect(s, x, y, w, h);
            break;
        }
        case 2: {
            uint32_t c = fifo_read(s);
            int x = (int)fifo_read(s), y = (int)fifo_read(s), w = (int)fifo_read(s), h = (int)fifo_read(s);
            rect_fill(s, c, x, y, w, h);
            // The ring gets the unclipped rectangle, because rect_fill clips only its own copies
            // of the values.
            queue_rect(s, x, y, w, h);
            break;
        }
        case 3: {
            int sx = (int)fifo_read(s), sy = (int)fifo_read(s), dx = (int)fifo_read(s), dy = (int)fifo_read(s);
            int w = (int)fifo_read(s), h = (int)fifo_read(s);
            rect_copy(s, sx, sy, dx, dy, w, h);
            queue_rect(s, dx, dy, w, h);
            break;
        }
        case 19:
            define_cursor(s);
            break;
        // Commands that are not carried out, but whose length is known: their arguments are
        // discarded so that the next word read is a command code again.
        case 13: case 14: case 22: case 24: case 28: {
            int n = code == 13 ? 6 : code == 14 ? 7 : code == 28 ? 12 : 0;
            if (code == 22) {
                fifo_read(s), fifo_read(s), fifo_read(s);
                uint64_t w = fifo_read(s), h = fifo_read(s);
                // Here the length depends on the command: after three words come width and height,
                // then one word per element, so 3 by 4 discards 12. The product is formed in 64
                // bits and capped to bound the loop.
                n = (int)std::min<uint64_t>(w * h, SVGA_FIFO_SIZE / 4);
            } else if (code == 24) {
                fifo_read(s), fifo_read(s);
                // The third word is a byte count: 40 bytes give 7 + 10 = 17 words to discard.
                n = 7 + (int)std::min<uint32_t>(fifo_read(s) / 4, SVGA_FIFO_SIZE / 4);
            }
            for (int i = 0; i < n; i++)
                fifo_read(s);
            unknown(code);
            break;
        }
        // These take no argument words and are dropped without a message.
        case 26: case 27: case 29: case 30:
            break;
        default:
            unknown(code);
            break;
        }
    }
    // Cleared however the loop ended, so REG_BUSY reads 0 after a REG_SYNC write.
    s->syncing = 0;
}

// 1 shows the cursor, 0 hides it, and any other value keeps the present state and does not call
// the hook. The stored result is 0 or 1, which vmsvga_load insists on.
static void cursor_on_write(SvgaAdapter *s, uint32_t v)
{
    s->cursor_on = (v == 1 || s->cursor_on) && v != 0;
    DisplayContext *ds = s->vga.ds;
    if (v <= 1 && ds && ds->mouse_set_hook)
        ds->mouse_set_hook(s->cursor_x, s->cursor_y, s->cursor_on);
}

static bool size_acceptable(const SvgaAdapter *s, int w, int h);

// The guest's size is in force from its register write on: register reads,
// FIFO commands and dumps do not wait for a display refresh, which a
// display without a viewer never runs. The surface follows on the next one.
static void take_new_size(SvgaAdapter *s)
{
    // A refused size leaves the previous one in force. Width and height arrive in separate writes,
    // so going from 640x480 to 1024x768 may pass through 1024x480.
    if (!s->enable || !size_acceptable(s, s->new_width, s->new_height))
        return;
    if (s->new_width != s->width || s->new_height != s->height) {
        s->width = s->new_width;
        s->height = s->new_height;
        // Only noted here; vmsvga_refresh does the actual surface resize.
        s->resize_pending = 1;
    }
    s->invalidated = 1;
}

// Back to the VGA: its next refresh resizes the surface whatever mode it
// left behind, as after any mode change of its own.
static void leave_svga(SvgaAdapter *s)
{
    VgaCore *v = &s->vga;
    v->last_width = v->last_height = v->last_pixel_width = v->last_pixel_height = 0;
    v->last_cw = v->last_ch = 0;
    v->display_mode = -1;
    vga_force_full_redraw(v);
}

// Acts on the register last chosen through the index port. Writes to known read-only registers
// such as REG_FB_START have no case of their own and are reported as bad.
void vmsvga_value_write(void *opaque, uint32_t, uint32_t value)
{
    SvgaAdapter *s = static_cast<SvgaAdapter *>(opaque);
    switch (s->index) {
    case REG_ID:
        // Other ids are ignored, so a guest reading the register back sees the last one accepted.
        if (value >= 0x90000000 && value <= 0x90000002)
            s->svga_id = value;
        break;
    case REG_ENABLE: {
        bool leaving = s->enable && !value;
        s->enable = (int)value;
        // Disabling also withdraws the FIFO setup, whereas enabling keeps it as it was.
        s->config_done &= value != 0;
        // With -1 in force, take_new_size sees a change even for the same size as before and so
        // requests a surface resize. If it refuses the size, -1 stays and clip rejects all
        // drawing.
        s->width = s->height = -1;
        s->invalidated = 1;
        vga_force_full_redraw(&s->vga);
        if (value) {
            uint64_t size = (uint64_t)s->bytes_per_pixel * (uint32_t)s->new_width * (uint32_t)s->new_height;
            // A frame that would run into the FIFO is reported as size 0. At 1024x768 with four
            // bytes per pixel the result is 3145728.
            s->fb_size = size <= frame_limit(s) ? (int)size : 0;
            take_new_size(s);
        } else if (leaving) {
            leave_svga(s);
        }
        break;
    }
    case REG_WIDTH:
        s->new_width = (int)value;
        s->invalidated = 1;
        take_new_size(s);
        break;
    case REG_HEIGHT:
        s->new_height = (int)value;
        s->invalidated = 1;
        take_new_size(s);
        break;
    case REG_DEPTH:
    case REG_BITS_PER_PIXEL:
        // The depth is fixed by the display at creation. Asking for another one stops command
        // processing until the guest completes the FIFO setup again.
        if ((int)value != s->depth) {
            printf("%s: Bad colour depth: %i bits\n", "vmsvga_value_write", (int)value);
            fflush(stdout);
            s->config_done = 0;
        }
        break;
    case REG_CONFIG_DONE:
        if (value) {
            // The pointer must be set before the check, which reads the header through it. If the
            // header is refused, config_done keeps its earlier value.
            s->fifo = s->vga.vram + frame_limit(s);
            if (!fifo_header_ok(s))
                break;
        }
        s->config_done = value != 0;
        break;
    case REG_SYNC:
        s->syncing = 1;
        // The commands run within the register write itself, so they are handled before the
        // guest's write returns.
        vmsvga_fifo_run(s);
        break;
    case REG_GUEST_ID:
        s->guest_id = value;
        if (const char *name = guest_name(value)) {
            printf("%s: guest runs %s.\n", "vmsvga_value_write", name);
            fflush(stdout);
        }
        break;
    case REG_CURSOR_ID: s->cursor_id = (int)value; break;
    case REG_CURSOR_X: s->cursor_x = (int)value; break;
    case REG_CURSOR_Y: s->cursor_y = (int)value; break;
    case REG_CURSOR_ON: cursor_on_write(s, value); break;
    case REG_MEM_REGS:
    case REG_NUM_DISPLAYS:
    case REG_PITCHLOCK:
        break;
    default:
        if (s->index >= REG_PALETTE && s->index < REG_SCRATCH)
            break;
        if (s->index >= REG_SCRATCH && s->index < REG_SCRATCH + s->scratch_size) {
            s->scratch[s->index - REG_SCRATCH] = value;
            break;
        }
        bad_register("vmsvga_value_write", s->index);
        break;
    }
}

uint32_t vmsvga_bios_read(void *, uint32_t)
{
    printf("%s: what are we supposed to return?\n", "vmsvga_bios_read");
    fflush(stdout);
    return 0xcafe;
}

void vmsvga_bios_write(void *, uint32_t, uint32_t value)
{
    printf("%s: what are we supposed to do with (%08x)?\n", "vmsvga_bios_write", value);
    fflush(stdout);
}

// ---- display

// Bytes the surface can take of one frame line and how many lines, in the
// frame's own pixel size; 0 lines when the pixel sizes differ.
static bool surface_matches(const SvgaAdapter *s)
{
    const PixelSurface *sf = s->vga.ds->surface;
    return sf->layout.bytes_per_pixel == s->bytes_per_pixel && sf->width >= s->width && sf->height >= s->height &&
           sf->line_bytes >= s->bytes_per_pixel * s->width;
}

// Copies one rectangle of the frame to the surface and reports it to the display. Excess on the
// right or bottom is cut here with a message: for width 640, x = 600 and w = 100 leave w = 40.
// Negative origins are left to clip.
void vmsvga_update_rect(SvgaAdapter *s, int x, int y, int w, int h)
{
    if (x + (int64_t)w > s->width) {
        fprintf(stderr, "%s: update width too large x: %d, w: %d\n", "vmsvga_update_rect", x, w);
        x = std::min(x, s->width);
        w = s->width - x;
    }
    if (y + (int64_t)h > s->height) {
        fprintf(stderr, "%s: update height too large y: %d, h: %d\n", "vmsvga_update_rect", y, h);
        y = std::min(y, s->height);
        h = s->height - y;
    }
    if (!clip(s, &x, &y, &w, &h))
        return;
    PixelSurface *sf = s->vga.ds->surface;
    if (surface_matches(s)) {
        int b = s->bytes_per_pixel, bpl = b * s->width;
        // Offsets are computed separately for each side because a surface line may be longer than
        // a frame line.
        for (int j = 0; j < h; j++)
            memcpy(sf->pixels + b * x + sf->line_bytes * (y + j), s->vga.vram + b * x + bpl * (y + j), (size_t)w * b);
    }
    display_notify_update(s->vga.ds, x, y, w, h);
}

// The 64-bit product keeps the check exact. Because an accepted frame ends before the FIFO,
// drawing clipped to it cannot overwrite commands.
static bool size_acceptable(const SvgaAdapter *s, int w, int h)
{
    return w > 0 && h > 0 && w <= SVGA_MAX_WIDTH && h <= SVGA_MAX_HEIGHT &&
           (uint64_t)w * h * s->bytes_per_pixel <= frame_limit(s);
}

// Brings the surface up to date, or hands over to the plain VGA while SVGA mode is off. The order
// matters: the surface is resized first, then commands run, then either single rectangles or the
// whole frame are copied. Running the FIFO may itself set invalidated when the ring fills, so that
// flag is tested afterwards.
void vmsvga_refresh(void *opaque)
{
    SvgaAdapter *s = static_cast<SvgaAdapter *>(opaque);
    if (!s->enable) {
        vga_refresh(&s->vga);
        return;
    }
    if (s->new_width != s->width || s->new_height != s->height)
        take_new_size(s);
    if (s->resize_pending && s->width > 0 && s->height > 0) {
        s->resize_pending = 0;
        console_resize_surface(s->vga.ds, s->width, s->height);
        s->invalidated = 1;
    }
    vmsvga_fifo_run(s);
    if (s->invalidated) {
        // The full copy below covers the queued rectangles, so the ring is simply emptied.
        s->redraw_first = s->redraw_last;
    } else {
        while (s->redraw_first != s->redraw_last) {
            SvgaRect r = s->redraw[s->redraw_first];
            s->redraw_first = (s->redraw_first + 1) % SVGA_REDRAW_RING;
            vmsvga_update_rect(s, r.x, r.y, r.w, r.h);
        }
    }
    // Without a valid size the flag stays set, and the full copy happens once there is one.
    if (s->invalidated && s->width > 0 && s->height > 0) {
        s->invalidated = 0;
        PixelSurface *sf = s->vga.ds->surface;
        if (surface_matches(s)) {
            int bpl = s->bytes_per_pixel * s->width;
            for (int j = 0; j < s->height; j++)
                memcpy(sf->pixels + sf->line_bytes * j, s->vga.vram + bpl * j, (size_t)bpl);
        }
        display_notify_update(s->vga.ds, 0, 0, s->width, s->height);
    }
}

void vmsvga_invalidate_cb(void *opaque)
{
    SvgaAdapter *s = static_cast<SvgaAdapter *>(opaque);
    if (!s->enable)
        vga_force_full_redraw(&s->vga);
    else
        s->invalidated = 1;
}

void vmsvga_text_cb(void *opaque, uint32_t *cells)
{
    vga_text_snapshot(&static_cast<SvgaAdapter *>(opaque)->vga, cells);
}

void vmsvga_dump_cb(void *opaque, const char *filename)
{
    SvgaAdapter *s = static_cast<SvgaAdapter *>(opaque);
    if (!s->enable) {
        vga_request_dump(&s->vga, filename);
        return;
    }
    // At 32 bits the frame is written straight from video memory, so the dump does not depend on
    // when the surface was last refreshed.
    if (s->depth == 32 && s->width > 0 && s->height > 0) {
        PixelSurface *sf = surface_wrap_pixels(s->width, s->height, 32, 4 * s->width, s->vga.vram);
        ppm_dump_surface(filename, sf);
        surface_free_default(sf);
        return;
    }
    // Any other frame as the surface shows it once brought up to date: a
    // dump always writes the picture there is.
    vmsvga_refresh(s);
    ppm_dump_surface(filename, s->vga.ds->surface);
}

// ---- saved state

namespace {
// Holds the registers outside the adapter, so that vmsvga_load can check them before taking any
// over. The size in force, the FIFO pointer and the redraw ring are absent because loading
// rebuilds or replaces them.
struct SvgaSaved {
    int32_t depth, enable, config_done, cursor_id, cursor_x, cursor_y, cursor_on, index;
    int32_t new_width, new_height;
    uint32_t guest_id, svga_id;
    int32_t syncing, fb_size;
};
} // namespace

// One routine serves both directions, which keeps the field order the same for saving and loading.
// That order is the stream format, with the scratch words between index and new_width; moving a
// field would make existing saved states unreadable.
static void saved_walk(StateStream *f, StateDir dir, SvgaSaved *d, uint32_t *scratch, int scratch_size)
{
    for (int32_t *p : {&d->depth, &d->enable, &d->config_done, &d->cursor_id, &d->cursor_x, &d->cursor_y,
                       &d->cursor_on, &d->index})
        walk_i32(f, dir, p);
    for (int i = 0; i < scratch_size; i++) {
        // Scratch words travel as single bytes in the order they have in host memory.
        uint8_t b[4];
        if (dir == STATE_SAVE)
            memcpy(b, &scratch[i], 4);
        for (int k = 0; k < 4; k++)
            walk_u8(f, dir, &b[k]);
        if (dir == STATE_LOAD)
            memcpy(&scratch[i], b, 4);
    }
    walk_i32(f, dir, &d->new_width);
    walk_i32(f, dir, &d->new_height);
    walk_u32(f, dir, &d->guest_id);
    walk_u32(f, dir, &d->svga_id);
    walk_i32(f, dir, &d->syncing);
    walk_i32(f, dir, &d->fb_size);
}

void vmsvga_state_save(StateStream *f, void *opaque)
{
    SvgaAdapter *s = static_cast<SvgaAdapter *>(opaque);
    // The PCI block comes first and only if there is a PCI function; vmsvga_load expects the same.
    if (s->pci_function)
        pci_config_save(f, s->pci_function);
    SvgaSaved d = {s->depth, s->enable, s->config_done, s->cursor_id, s->cursor_x, s->cursor_y, s->cursor_on,
                   s->index, s->new_width, s->new_height, s->guest_id, s->svga_id, s->syncing, s->fb_size};
    saved_walk(f, STATE_SAVE, &d, s->scratch, s->scratch_size);
}

int vmsvga_load(StateStream *f, void *opaque, int version)
{
    SvgaAdapter *s = static_cast<SvgaAdapter *>(opaque);
    if (version > 0)
        return -EINVAL;
    if (s->pci_function) {
        int ret = pci_config_load(f, s->pci_function);
        if (ret < 0)
            return ret;
    }
    SvgaSaved d;
    // Scratch is read into a temporary block, so a state that is refused leaves the adapter's own
    // scratch as it was.
    uint32_t *scratch = mem_new_zeroed<uint32_t>((size_t)s->scratch_size);
    saved_walk(f, STATE_LOAD, &d, scratch, s->scratch_size);
    // Only what the registers could have set.
    bool ok = !stream_has_error(f) && d.new_width >= 0 && d.new_height >= 0 && d.new_width <= SVGA_MAX_WIDTH &&
              d.new_height <= SVGA_MAX_HEIGHT && d.fb_size >= 0 && (uint32_t)d.fb_size <= frame_limit(s) &&
              (d.syncing & ~1) == 0 && (d.config_done & ~1) == 0 && (d.cursor_on & ~1) == 0 &&
              d.svga_id >= 0x90000000 && d.svga_id <= 0x90000002 && d.index >= 0 &&
              d.index < REG_SCRATCH + s->scratch_size;
    if (!ok) {
        mem_free(scratch);
        return -EINVAL;
    }
    // Pixels saved at another depth cannot be shown, since depth belongs to the current display
    // and is not restored. With SVGA mode off the difference does not matter.
    if (d.enable && d.depth != s->depth) {
        printf("%s: need colour depth of %i bits to resume operation.\n", "vmsvga_load", d.depth);
        fflush(stdout);
        mem_free(scratch);
        return -EINVAL;
    }
    memcpy(s->scratch, scratch, (size_t)s->scratch_size * 4);
    mem_free(scratch);
    s->enable = d.enable;
    s->config_done = d.config_done;
    s->cursor_id = d.cursor_id;
    s->cursor_x = d.cursor_x;
    s->cursor_y = d.cursor_y;
    s->cursor_on = d.cursor_on;
    s->index = d.index;
    s->new_width = d.new_width;
    s->new_height = d.new_height;
    s->guest_id = d.guest_id;
    s->svga_id = d.svga_id;
    s->syncing = d.syncing;
    s->fb_size = d.fb_size;
    s->invalidated = 1;
    if (s->config_done)
        s->fifo = s->vga.vram + frame_limit(s);
    // As on enabling, -1 makes take_new_size request a surface resize even for an unchanged size.
    // It must come after enable and the new size are restored, because take_new_size reads them.
    s->width = s->height = -1;
    take_new_size(s);
    return 0;
}

// ---- creation

struct PciSvga {
    PciFunction pci;    // must stay first
    SvgaAdapter svga;
};
// The two map callbacks receive a PciFunction pointer and cast it to PciSvga, which is valid only
// while pci is at offset 0.
static_assert(offsetof(PciSvga, pci) == 0);

// Index, value and BIOS ports sit at three consecutive addresses from the base. The guest selects
// a register at the base and then transfers its contents at base + 1.
static void vmsvga_io_map(PciFunction *d, int region, uint32_t addr, uint32_t, int)
{
    SvgaAdapter *s = &((PciSvga *)d)->svga;
    pci_bar_ioport_read(d, region, addr, 1, 4, vmsvga_index_in, s);
    pci_bar_ioport_write(d, region, addr, 1, 4, vmsvga_index_out, s);
    pci_bar_ioport_read(d, region, addr + 1, 1, 4, vmsvga_value_read, s);
    pci_bar_ioport_write(d, region, addr + 1, 1, 4, vmsvga_value_write, s);
    pci_bar_ioport_read(d, region, addr + 2, 1, 4, vmsvga_bios_read, s);
    pci_bar_ioport_write(d, region, addr + 2, 1, 4, vmsvga_bios_write, s);
}

static void vmsvga_vram_map(PciFunction *d, int, uint32_t addr, uint32_t, int)
{
    SvgaAdapter *s = &((PciSvga *)d)->svga;
    // Remembered because REG_FB_START and REG_MEM_START report addresses based on it.
    s->vram_base = addr;
    map_physical_range(addr, s->vga.vram_size, s->vga.vram_offset | PAGE_CODE_RAM, 0);
}

// Sets up the embedded VGA core, attaches the display callbacks and puts the registers in their
// starting state. The console must exist before depth is read, as depth comes from its surface,
// and bytes_per_pixel and the colour masks follow from it.
void vmsvga_init(SvgaAdapter *s, PciFunction *pci)
{
    s->scratch_size = 0x8000;
    s->scratch = mem_new_zeroed<uint32_t>(0x8000);
    vga_core_setup_8m(&s->vga);
    vga_register_isa_io(&s->vga);
    s->vga.ds = console_new_graphic(vmsvga_refresh, vmsvga_invalidate_cb, vmsvga_dump_cb, vmsvga_text_cb, s);
    s->vga.pci_owner = nullptr;     // the "vga" section carries no PCI block here
    s->index = s->enable = s->config_done = 0;
    s->width = s->height = -1;
    s->svga_id = 0x90000002;
    s->depth = s->vga.ds->surface->layout.bits_per_pixel;
    // Rounds up to whole bytes: a depth of 15 gives 22 >> 3 = 2.
    s->bytes_per_pixel = (s->depth + 7) >> 3;
    s->cursor_on = 0;
    s->redraw_first = s->redraw_last = 0;
    // At 8, 15 and 16 bits red occupies the lowest bits; in the default case it is the highest of
    // three bytes.
    switch (s->depth) {
    case 8: s->red_mask = 0x07, s->green_mask = 0x38, s->blue_mask = 0xc0; break;
    case 15: s->red_mask = 0x1f, s->green_mask = 0x3e0, s->blue_mask = 0x7c00; break;
    case 16: s->red_mask = 0x1f, s->green_mask = 0x7e0, s->blue_mask = 0xf800; break;
    default: s->red_mask = 0xff0000, s->green_mask = 0xff00, s->blue_mask = 0xff; break;
    }
    s->syncing = 0;
    map_physical_range(0xe0000000, s->vga.vram_size, s->vga.vram_offset | PAGE_CODE_RAM, 0);
    s->pci_function = pci;
    last_created = s;
}

// Registers the PCI function, fills in its configuration header, declares the regions and only
// then initialises the adapter inside the same allocation. Without a free slot the program exits.
void vmsvga_create_pci(PciBusState *bus)
{
    PciSvga *d = (PciSvga *)pci_function_register(bus, "VEXAware SVGA", sizeof(PciSvga), -1, pci_config_read_default,
                                                   pci_config_write_default);
    if (!d) {
        fprintf(stderr, "vexa: no free PCI slot for the VEXAware SVGA\n");
        exit(1);
    }
    PciFunction *p = &d->pci;
    pci_config_set_u16(p, 0x00, 0x15ad);
    pci_config_set_u16(p, 0x02, 0x0405);
    p->config[0x04] = 0x07;
    pci_config_set_u16(p, 0x0a, 0x0300);
    p->config[0x0c] = 0x08;
    p->config[0x0d] = 0x40;
    p->config[0x0e] = 0x00;
    pci_config_set_u16(p, 0x2c, 0x15ad);
    pci_config_set_u16(p, 0x2e, 0x0405);
    p->config[0x3c] = 0xff;
    // The I/O region spans 16 ports, of which vmsvga_io_map connects the first three. The memory
    // region is 0x800000 bytes, or 8 MB.
    pci_declare_bar(p, 0, 0x10, PCI_BAR_SPACE_IO, vmsvga_io_map);
    pci_declare_bar(p, 1, 0x800000, PCI_BAR_MEM_PREFETCH, vmsvga_vram_map);
    SvgaAdapter *s = &d->svga;
    vmsvga_init(s, p);
    // vmsvga_load refuses any version above 0, so a changed stream layout needs both places
    // altered together.
    register_state_section("vmware_vga", 0, 0, vmsvga_state_save, vmsvga_load, s);
}
