// Standard VGA with display extensions: registers, ports, window, retrace,
// reset, saved state and the ISA, PCI and memory-mapped variants.
#include "hw/display/vga.h"

#include "engine/ioport.h"
#include "engine/physmem.h"
#include "hw/bus/pci.h"
#include "hw/bus/state_walk.h"
#include "vmstate/state_section.h"
#include "runtime/main_loop.h"
#include "runtime/clock.h"
#include "runtime/cutils.h"
#include "runtime/settings.h"

#include <cerrno>
#include <cstring>
#include <initializer_list>

// Expansion tables for bit patterns. They hold zeros until vga_core_setup runs build_tables, so
// nothing may look pixels up before a device has been set up.
uint32_t vga_expand4[256];
uint16_t vga_expand2[256];
uint8_t vga_expand4to8[16];

// Spreads a four-bit plane set over a 32-bit word, one byte per plane: M(5) has bits 0 and 2 set
// and gives 0x00ff00ff. Video memory keeps one byte of each plane in every such word.
#define M(p) (((p) & 1 ? 0xffu : 0) | ((p) & 2 ? 0xff00u : 0) | ((p) & 4 ? 0xff0000u : 0) | ((p) & 8 ? 0xff000000u : 0))
const uint32_t vga_mask16[16] = {M(0), M(1), M(2),  M(3),  M(4),  M(5),  M(6),  M(7),
                                 M(8), M(9), M(10), M(11), M(12), M(13), M(14), M(15)};
#undef M

// Bits of each sequencer register that can be written. Entries 5 and 6 are zero, so those
// registers stay 0. vga_state_valid tests loaded state against the same table, so a wider mask
// here also widens what a stream may hold.
static const uint8_t seq_mask[8] = {0x03, 0x3d, 0x0f, 0x3f, 0x0e, 0x00, 0x00, 0xff};
// Same scheme for the graphics registers; 9 to 15 stay 0. The 0x0f limits on registers 0, 1, 2 and
// 7 also keep them in range as indexes into vga_mask16, and 0x1f on register 3 keeps its function
// field within 0 to 3.
static const uint8_t gfx_mask[16] = {0x0f, 0x0f, 0x0f, 0x1f, 0x03, 0x7b, 0x0f, 0x0f,
                                     0xff, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};

// Set by vga_console_create and overwritten by each later device; null until the first one has its
// console.
static VgaCore *last_created;

VgaCore *vga_last_created(void)
{
    return last_created;
}

static bool vbe_enabled(const VgaCore *s)
{
    return s->vbe_regs[VBE_INDEX_ENABLE] & VBE_ENABLED;
}

// Bytes per line of a VBE mode of that width; 0 when there is none yet.
static uint32_t vbe_line_bytes_for(const VgaCore *s, uint32_t width)
{
    // Rounds bits up to whole bytes, so 15 bpp takes (15 + 7) >> 3 = 2 bytes per pixel. At 4 bpp
    // two pixels share a byte. With the depth still 0 after reset the result is 0, which callers
    // must not divide by.
    int bpp = s->vbe_regs[VBE_INDEX_BPP];
    return bpp == 4 ? width / 2 : width * ((bpp + 7) >> 3);
}

// ---- retrace

static uint8_t retrace_status_dumb(VgaCore *s)
{
    // The port read stores this result back in status1, so successive reads alternate: 0x00, 0x09,
    // 0x00. A guest polling for either level sees it within two reads, whatever the time.
    return s->status1 ^ 0x09;   // display enable and vertical retrace toggle
}

// Keeps the hook callable, so the port code can call retrace_update without asking which mode is
// in use.
static void retrace_update_dumb(VgaCore *s)
{
}

// Turns the CRTC, sequencer and misc registers into a frame measured in character clocks. It must
// run after a register it reads has changed, because retrace_status_precise uses only the stored
// numbers.
static void retrace_update_precise(VgaCore *s)
{
    RetraceTiming *r = &s->retrace;
    static const int clocks[4] = {25175000, 28322000, 25175000, 25175000};
    // Register 0 holds the total less 5, so 0x5f means 100 characters. Bit 3 of sequencer register
    // 1 doubles that.
    r->htotal = (s->crtc[0x00] + 5) << ((s->seq[1] >> 3) & 1);
    r->hstart = s->crtc[0x04] + ((s->crtc[0x05] >> 5) & 3);
    r->hend = r->hstart + (s->crtc[0x05] & 0x1f) + 1;
    // Ten-bit total, less 2 in the registers: bit 8 comes from bit 0 of register 7 and bit 9 from
    // its bit 5. With register 6 = 0xbf and register 7 = 0x1f this is 0x1bf + 2 = 449 lines.
    int vtotal = (s->crtc[0x06] | (((s->crtc[0x07] & 1) | ((s->crtc[0x07] >> 4) & 2)) << 8)) + 2;
    r->vstart = s->crtc[0x10] | ((((s->crtc[0x07] >> 2) & 1) | ((s->crtc[0x07] >> 6) & 2)) << 8);
    r->vend = r->vstart + (s->crtc[0x11] & 0x0f) + 1;
    // Bit 0 of sequencer register 1 is not consulted: the character width, 8 or 9 dots, is taken
    // from bit 0 of misc_output.
    int dots = s->misc_output & 1 ? 8 : 9;
    int64_t chars_per_sec = clocks[(s->misc_output >> 2) & 3] / dots;
    r->total_chars = (int64_t)vtotal * r->htotal;
    r->ticks_per_char = ticks_per_second / chars_per_sec;
}

// Works out the beam position from the virtual clock instead of counting reads: elapsed character
// clocks modulo one frame, then split into line and column.
static uint8_t retrace_status_precise(VgaCore *s)
{
    RetraceTiming *r = &s->retrace;
    // After reset the timing is all zero. Falling back to the toggling status avoids dividing by
    // zero until the guest has programmed the CRTC.
    if (!r->total_chars || !r->ticks_per_char)
        return retrace_status_dumb(s);
    // Clears bits 0 and 3 from the previous status; they are set again below only if the beam is
    // inside a retrace interval.
    uint8_t v = s->status1 & 0xf6;
    int64_t c = (vexa_read_clock(virtual_clock) / r->ticks_per_char) % r->total_chars;
    int64_t line = c / r->htotal;
    if (line >= r->vstart && line <= r->vend) {
        // Vertical retrace also counts as display disabled, hence both bits. Outside it, a
        // horizontal retrace sets bit 0 alone.
        v |= 0x09;
    } else {
        int64_t column = c % r->htotal;
        if (column >= r->hstart && column <= r->hend)
            v |= 0x01;
    }
    return v;
}

// ---- ports

static bool port_gated(const VgaCore *s, uint32_t port)
{
    // Bit 0 of misc_output picks which of the two CRTC port blocks answers. It is 0 after reset,
    // so the 0x3d0 block is dead until a write to 0x3c2 sets it. Ports 0x3c0 to 0x3cf are outside
    // both ranges and always reach the device.
    return (port >= 0x3b0 && port <= 0x3bf && (s->misc_output & 1)) ||
           (port >= 0x3d0 && port <= 0x3df && !(s->misc_output & 1));
}

// Reads are not free of side effects: 0x3ba and 0x3da change status1 and the attribute flip-flop,
// and 0x3c9 advances the palette position. A gated port reads 0xff, an unknown one 0.
uint32_t vga_port_in(void *opaque, uint32_t port)
{
    VgaCore *s = static_cast<VgaCore *>(opaque);
    if (port_gated(s, port))
        return 0xff;
    switch (port) {
    case 0x3b4:
    case 0x3d4:
        return s->crtc_index;
    case 0x3b5:
    case 0x3d5:
        return s->crtc[s->crtc_index];
    case 0x3ba:
    case 0x3da:
        s->status1 = s->retrace_status(s);
        // Guests read this port to bring 0x3c0 back to a known phase: the next write there is
        // taken as an index, not data.
        s->attr_flip_flop = 0;
        return s->status1;
    case 0x3c0:
        return s->attr_flip_flop ? 0 : s->attr_index;
    case 0x3c1: {
        // attr_index keeps six bits, but only the low five select a register. The last one is
        // 0x14; higher numbers read as 0.
        int i = s->attr_index & 0x1f;
        return i <= 0x14 ? s->attr[i] : 0;
    }
    case 0x3c2:
        return s->status0;
    case 0x3c4:
        return s->seq_index;
    case 0x3c5:
        return s->seq[s->seq_index];
    case 0x3c7:
        return s->dac_state;
    case 0x3c8:
        return s->dac_write_index;
    case 0x3c9: {
        // Entry 255 starts at 765, so its third component is byte 767, the last in the palette.
        // The eight-bit index then wraps to entry 0, and a guest can stream the whole palette
        // without setting the index again.
        uint32_t v = s->palette[s->dac_read_index * 3 + s->dac_sub_index];
        if (++s->dac_sub_index == 3) {
            s->dac_sub_index = 0;
            s->dac_read_index++;
        }
        return v;
    }
    case 0x3ca:
        return s->feature_ctrl;
    case 0x3cc:
        return s->misc_output;
    case 0x3ce:
        return s->gfx_index;
    case 0x3cf:
        return s->gfx[s->gfx_index];
    default:
        return 0;
    }
}

void vga_port_out(void *opaque, uint32_t port, uint32_t value)
{
    VgaCore *s = static_cast<VgaCore *>(opaque);
    value &= 0xff;
    if (port_gated(s, port))
        return;
    switch (port) {
    case 0x3b4:
    case 0x3d4:
        s->crtc_index = (uint8_t)value;
        break;
    case 0x3b5:
    case 0x3d5:
        // With bit 7 of register 0x11 set, registers 0 to 7 keep the timing they have, and no
        // retrace update is needed on this path.
        if ((s->crtc[0x11] & 0x80) && s->crtc_index <= 7) {
            // Write protect: only the line-compare bit of register 7 gets through.
            if (s->crtc_index == 7)
                s->crtc[7] = (uint8_t)((s->crtc[7] & 0xef) | (value & 0x10));
            break;
        }
        s->crtc[s->crtc_index] = (uint8_t)value;
        switch (s->crtc_index) {
        // Register numbers that can alter the retrace timing. A register newly used by
        // retrace_update_precise must be listed here as well.
        case 0x00: case 0x04: case 0x05: case 0x06: case 0x07: case 0x11: case 0x17:
            s->retrace_update(s);
            break;
        }
        break;
    case 0x3ba:
    case 0x3da:
        s->feature_ctrl = (uint8_t)(value & 0x10);
        break;
    case 0x3c0:
        // One port takes index and data in turn, and the flip-flop tells which is due. It flips on
        // each write, even when the data goes to a register number above 0x14 and is dropped.
        if (!s->attr_flip_flop) {
            s->attr_index = (uint8_t)(value & 0x3f);
        } else {
            int i = s->attr_index & 0x1f;
            if (i <= 0x0f)
                s->attr[i] = (uint8_t)(value & 0x3f);
            else if (i == 0x10)
                s->attr[i] = (uint8_t)(value & 0xef);
            else if (i == 0x11)
                s->attr[i] = (uint8_t)value;
            else if (i == 0x12)
                s->attr[i] = (uint8_t)(value & 0x3f);
            else if (i <= 0x14)
                s->attr[i] = (uint8_t)(value & 0x0f);
        }
        s->attr_flip_flop ^= 1;
        break;
    case 0x3c2:
        s->misc_output = (uint8_t)(value & 0xef);
        // Bits 0, 2 and 3 set the character width and dot clock, so the timing depends on this
        // register too.
        s->retrace_update(s);
        break;
    case 0x3c4:
        s->seq_index = (uint8_t)(value & 7);
        break;
    case 0x3c5:
        s->seq[s->seq_index] = (uint8_t)(value & seq_mask[s->seq_index]);
        if (s->seq_index == 1)
            s->retrace_update(s);
        break;
    case 0x3c7:
        // Setting either palette index restarts the component count. Reads and writes share
        // dac_sub_index, so a half-finished triple in one direction is abandoned when the other
        // index is set.
        s->dac_read_index = (uint8_t)value;
        s->dac_sub_index = 0;
        s->dac_state = 3;
        break;
    case 0x3c8:
        s->dac_write_index = (uint8_t)value;
        s->dac_sub_index = 0;
        s->dac_state = 0;
        break;
    case 0x3c9:
        // Components wait in dac_cache until the third arrives, then go in together, so the
        // palette never holds a half-written colour.
        s->dac_cache[s->dac_sub_index] = (uint8_t)value;
        if (++s->dac_sub_index == 3) {
            memcpy(&s->palette[s->dac_write_index * 3], s->dac_cache, 3);
            s->dac_sub_index = 0;
            s->dac_write_index++;
        }
        break;
    case 0x3ce:
        s->gfx_index = (uint8_t)(value & 0x0f);
        break;
    case 0x3cf:
        s->gfx[s->gfx_index] = (uint8_t)(value & gfx_mask[s->gfx_index]);
        break;
    default:
        break;
    }
}

// ---- display extension registers

uint32_t vbe_index_in(void *opaque, uint32_t port)
{
    return static_cast<VgaCore *>(opaque)->vbe_index;
}

void vbe_index_out(void *opaque, uint32_t port, uint32_t value)
{
    static_cast<VgaCore *>(opaque)->vbe_index = (uint16_t)value;
}

uint32_t vbe_data_in(void *opaque, uint32_t port)
{
    VgaCore *s = static_cast<VgaCore *>(opaque);
    if (s->vbe_index >= VBE_INDEX_COUNT)
        return 0;
    // While the GETCAPS bit is set in the enable register, these three indexes report the limits
    // instead of the current mode; the other registers read as usual.
    if (s->vbe_regs[VBE_INDEX_ENABLE] & VBE_GETCAPS) {
        switch (s->vbe_index) {
        case VBE_INDEX_XRES: return VBE_MAX_XRES;
        case VBE_INDEX_YRES: return VBE_MAX_YRES;
        case VBE_INDEX_BPP: return VBE_MAX_BPP;
        }
    }
    return s->vbe_regs[s->vbe_index];
}

// Turns the pan offsets into a start address in units of four bytes. At 32 bpp with 4096-byte
// lines, x = 8 and y = 1 give (4096 + 32) >> 2 = 1032. It needs vbe_line_bytes to be set already.
static void vbe_update_start(VgaCore *s)
{
    uint32_t x = s->vbe_regs[VBE_INDEX_X_OFFSET], y = s->vbe_regs[VBE_INDEX_Y_OFFSET];
    uint32_t xbytes = s->vbe_regs[VBE_INDEX_BPP] == 4 ? x / 2 : x * ((s->vbe_regs[VBE_INDEX_BPP] + 7) >> 3);
    s->vbe_start = (y * s->vbe_line_bytes + xbytes) >> 2;
}

// Mode registers take effect on the change from off to on: size, depth and line length are turned
// into a linear layout here. vbe_enabled must be asked before the new value is stored at the end,
// or the change would not be seen.
static void vbe_enable(VgaCore *s, uint32_t v)
{
    uint16_t *r = s->vbe_regs;
    if ((v & VBE_ENABLED) && !vbe_enabled(s)) {
        r[VBE_INDEX_VIRT_WIDTH] = r[VBE_INDEX_XRES];
        r[VBE_INDEX_VIRT_HEIGHT] = r[VBE_INDEX_YRES];
        r[VBE_INDEX_X_OFFSET] = r[VBE_INDEX_Y_OFFSET] = 0;
        s->vbe_line_bytes = vbe_line_bytes_for(s, r[VBE_INDEX_XRES]);
        s->vbe_start = 0;
        if (!(v & VBE_NOCLEARMEM)) {
            // A 64-bit product cannot wrap, and the clear is cut to the size of video memory,
            // since a mode's size is accepted without checking that it fits.
            uint64_t n = (uint64_t)r[VBE_INDEX_YRES] * s->vbe_line_bytes;
            memset(s->vram, 0, n < s->vram_size ? (size_t)n : s->vram_size);
        }
        // The VGA registers follow into a linear graphics mode.
        s->gfx[6] = (uint8_t)((s->gfx[6] & 0xf2) | 0x05);
        // The graphics register 6 value above selects window map 1, so window_translate exposes 64
        // KiB at the start of the window, moved by bank_offset.
        s->crtc[0x17] |= 3;
        // Eight bits cannot hold a long line. That does no harm while the extension is on, as
        // vga_line_geometry then takes vbe_line_bytes instead.
        s->crtc[0x13] = (uint8_t)(s->vbe_line_bytes >> 3);
        s->crtc[0x01] = (uint8_t)((r[VBE_INDEX_XRES] >> 3) - 1);
        uint32_t h = r[VBE_INDEX_YRES] - 1;
        s->crtc[0x12] = (uint8_t)h;
        // Height bit 8 goes to bit 1 and bit 9 to bit 6. Bit 4, with register 0x18 at 0xff and bit
        // 6 of register 9, makes the line compare 1023.
        s->crtc[0x07] = (uint8_t)((s->crtc[0x07] & 0xbd) | ((h >> 7) & 0x02) | ((h >> 3) & 0x40) | 0x10);
        s->crtc[0x18] = 0xff;
        s->crtc[0x09] |= 0x40;
        int shift_control;
        if (r[VBE_INDEX_BPP] == 4) {
            s->seq[1] &= 0xf7;
            shift_control = 0;
        } else {
            // Selects the linear path in vga_vram_read8 and vga_vram_write8 and opens all four
            // planes. With a plane left closed, every fourth byte written by the guest would be
            // lost.
            s->seq[4] |= 0x08;
            s->seq[2] |= 0x0f;
            shift_control = 2;
        }
        s->gfx[5] = (uint8_t)((s->gfx[5] & 0x9f) | (shift_control << 5));
        // Drops the scan-line repeat bits but keeps bit 6, the line-compare bit set above.
        s->crtc[0x09] &= 0x60;
    } else {
        // Reached both when the extension is switched off and when it is enabled again while
        // already on. The second case leaves the size, line length and memory as they are.
        s->bank_offset = 0;
    }
    s->dac_8bit = (v & VBE_8BIT_DAC) != 0;
    r[VBE_INDEX_ENABLE] = (uint16_t)v;
}

void vbe_data_out(void *opaque, uint32_t port, uint32_t value)
{
    VgaCore *s = static_cast<VgaCore *>(opaque);
    uint16_t *r = s->vbe_regs;
    // Each register checks its own value and silently ignores one out of range, so the guest finds
    // out by reading back.
    value &= 0xffff;
    switch (s->vbe_index) {
    case VBE_INDEX_ID:
        if (value >= 0xb0c0 && value <= 0xb0c4)
            r[VBE_INDEX_ID] = (uint16_t)value;
        break;
    case VBE_INDEX_XRES:
        if (value <= VBE_MAX_XRES && (value & 7) == 0)
            r[VBE_INDEX_XRES] = (uint16_t)value;
        break;
    case VBE_INDEX_YRES:
        if (value <= VBE_MAX_YRES)
            r[VBE_INDEX_YRES] = (uint16_t)value;
        break;
    case VBE_INDEX_BPP:
        // Zero is taken as 8 bpp, so a depth of 0 exists only between reset and the first accepted
        // write.
        if (value == 0)
            value = 8;
        if (value == 4 || value == 8 || value == 15 || value == 16 || value == 24 || value == 32)
            r[VBE_INDEX_BPP] = (uint16_t)value;
        break;
    case VBE_INDEX_ENABLE:
        vbe_enable(s, value);
        break;
    case VBE_INDEX_BANK: {
        // In 4 bpp modes one window address covers four bytes, so a quarter of the banks reaches
        // all of memory. With 8 MiB the mask is 127, or 31 at 4 bpp.
        uint32_t mask = r[VBE_INDEX_BPP] == 4 ? s->vbe_bank_mask >> 2 : s->vbe_bank_mask;
        uint32_t bank = value & mask;
        r[VBE_INDEX_BANK] = (uint16_t)bank;
        s->bank_offset = (int32_t)(bank << 16);
        break;
    }
    case VBE_INDEX_VIRT_WIDTH: {
        if (value < r[VBE_INDEX_XRES])
            break;
        uint32_t line = vbe_line_bytes_for(s, value);
        if (line == 0)
            break;      // no line length yet: nothing to divide by
        // The virtual height is whatever fits: 1024 pixels at 32 bpp make 4096-byte lines, and 8
        // MiB hold 2048 of them. A width leaving fewer lines than the visible height is refused
        // before any register changes.
        uint32_t h = s->vram_size / line;
        if (h < r[VBE_INDEX_YRES])
            break;
        r[VBE_INDEX_VIRT_WIDTH] = (uint16_t)value;
        r[VBE_INDEX_VIRT_HEIGHT] = (uint16_t)h;
        s->vbe_line_bytes = line;
        break;
    }
    case VBE_INDEX_X_OFFSET:
    case VBE_INDEX_Y_OFFSET:
        r[s->vbe_index] = (uint16_t)value;
        vbe_update_start(s);
        break;
    default:
        break;
    }
}

// ---- the legacy window

// Window offset to video memory offset; false when the map leaves it out.
static bool window_translate(VgaCore *s, uint32_t addr, uint32_t *out)
{
    // The window is 128 KiB and starts on a multiple of that size, so masking gives the same
    // offset for a full address: 0xb8000 becomes 0x18000, where map 3 begins.
    addr &= 0x1ffff;
    switch ((s->gfx[6] >> 2) & 3) {
    case 0:
        break;
    case 1:
        if (addr >= 0x10000)
            return false;
        addr += (uint32_t)s->bank_offset;
        break;
    case 2:
        if (addr < 0x10000 || addr - 0x10000 >= 0x8000)
            return false;
        addr -= 0x10000;
        break;
    case 3:
        if (addr < 0x18000 || addr - 0x18000 >= 0x8000)
            return false;
        addr -= 0x18000;
        break;
    }
    *out = addr;
    return true;
}

// Index counts four-byte groups, not bytes. Callers check it against vram_size / 4 first.
static uint32_t vram_word(const VgaCore *s, uint32_t index)
{
    uint32_t w;
    memcpy(&w, s->vram + 4 * index, 4);
    return w;
}

// Tries three layouts in order: linear, odd/even, then planar. Only the planar path loads the
// latch, which a later vga_vram_write8 combines with its data.
uint32_t vga_vram_read8(VgaCore *s, uint32_t addr)
{
    uint32_t a;
    if (!window_translate(s, addr, &a))
        return 0xff;
    if (s->seq[4] & 0x08)
        return a < s->vram_size ? s->vram[a] : 0xff;
    if (s->gfx[5] & 0x10) {
        // Address bit 0 picks the odd or even plane and bit 1 of graphics register 4 the pair.
        // Address 5 with that bit set gives plane 3 and byte (4 << 1) | 3 = 11.
        uint32_t p = (a & 1) | (s->gfx[4] & 2);
        uint32_t b = ((a & ~1u) << 1) | p;
        return b < s->vram_size ? s->vram[b] : 0xff;
    }
    if (a >= s->vram_size / 4)
        return 0xff;
    s->latch = vram_word(s, a);
    if (!(s->gfx[5] & 0x08))
        return (s->latch >> (8 * (s->gfx[4] & 3))) & 0xff;
    // Colour compare: t keeps the bits that differ from the wanted colour in planes that count.
    // Folding the four bytes together and inverting leaves a 1 for each pixel that matches in all
    // of them. With register 7 at 0, every pixel matches.
    uint32_t t = (s->latch ^ vga_mask16[s->gfx[2]]) & vga_mask16[s->gfx[7]];
    t |= t >> 16;
    t |= t >> 8;
    return ~t & 0xff;
}

// Follows the same layout order as the read. The plane mask in sequencer register 2 applies in all
// three, while rotation, logic functions and the bit mask apply only to planar writes.
void vga_vram_write8(VgaCore *s, uint32_t addr, uint32_t value)
{
    uint32_t a;
    value &= 0xff;
    if (!window_translate(s, addr, &a))
        return;
    if (s->seq[4] & 0x08) {
        uint32_t p = a & 3;
        if (a < s->vram_size && (s->seq[2] & (1 << p))) {
            s->vram[a] = (uint8_t)value;
            s->planes_written |= 1u << p;
            ram_dirty_set_all(s->vram_offset + a);
        }
        return;
    }
    if (s->gfx[5] & 0x10) {
        uint32_t p = (a & 1) | (s->gfx[4] & 2);
        uint32_t b = ((a & ~1u) << 1) | p;
        if (b < s->vram_size && (s->seq[2] & (1 << p))) {
            s->vram[b] = (uint8_t)value;
            s->planes_written |= 1u << p;
            ram_dirty_set_all(s->vram_offset + b);
        }
        return;
    }
    if (a >= s->vram_size / 4)
        return;
    uint32_t v, bits;
    int mode = s->gfx[5] & 3;
    if (mode == 1) {
        // Write mode 1 copies the latch from the last planar read, ignoring the CPU byte, the
        // logic function and the bit mask. That moves four planes with one byte read and one byte
        // write.
        v = s->latch;
    } else {
        int r = s->gfx[3] & 7;
        switch (mode) {
        case 0: {
            // Rotates right within a byte: 0x81 by 1 gives 0xc0. The multiplication then copies
            // the byte to all four planes, and planes enabled in register 1 take their colour from
            // register 0 instead.
            uint32_t b = ((value >> r) | (value << (8 - r))) & 0xff;
            v = b * 0x01010101u;
            uint32_t set = vga_mask16[s->gfx[1]];
            v = (v & ~set) | (vga_mask16[s->gfx[0]] & set);
            bits = s->gfx[8];
            break;
        }
        case 2:
            v = vga_mask16[value & 0x0f];
            bits = s->gfx[8];
            break;
        default: {
            uint32_t b = ((value >> r) | (value << (8 - r))) & 0xff;
            // In write mode 3 the rotated CPU byte narrows the bit mask, and the colour comes from
            // register 0.
            bits = s->gfx[8] & b;
            v = vga_mask16[s->gfx[0]];
            break;
        }
        }
        switch (s->gfx[3] >> 3) {
        case 1: v &= s->latch; break;
        case 2: v |= s->latch; break;
        case 3: v ^= s->latch; break;
        }
        bits *= 0x01010101u;
        // Bits outside the mask come from the latch, not from memory, so a guest must read the
        // address first to keep its neighbouring pixels.
        v = (v & bits) | (s->latch & ~bits);
    }
    uint32_t m = s->seq[2] & 0x0f;
    s->planes_written |= m;
    // Planes closed by the mask keep what is in memory. The word is rebuilt and stored whole, and
    // the dirty mark covers its four bytes.
    uint32_t w = (vram_word(s, a) & ~vga_mask16[m]) | (v & vga_mask16[m]);
    memcpy(s->vram + 4 * a, &w, 4);
    ram_dirty_set_all(s->vram_offset + 4 * a);
}

static uint32_t window_read8(void *o, phys_addr_t addr) { return vga_vram_read8((VgaCore *)o, (uint32_t)addr); }
static uint32_t window_read16(void *o, phys_addr_t addr)
{
    VgaCore *s = (VgaCore *)o;
    uint32_t a = (uint32_t)addr;
    // Wide accesses are split into bytes, because neighbouring addresses may belong to different
    // planes. The lowest address supplies the lowest bits.
    return vga_vram_read8(s, a) | vga_vram_read8(s, a + 1) << 8;
}
static uint32_t window_read32(void *o, phys_addr_t addr)
{
    VgaCore *s = (VgaCore *)o;
    uint32_t a = (uint32_t)addr;
    return vga_vram_read8(s, a) | vga_vram_read8(s, a + 1) << 8 | vga_vram_read8(s, a + 2) << 16 |
           vga_vram_read8(s, a + 3) << 24;
}
static void window_write8(void *o, phys_addr_t addr, uint32_t v) { vga_vram_write8((VgaCore *)o, (uint32_t)addr, v); }
static void window_write16(void *o, phys_addr_t addr, uint32_t v)
{
    VgaCore *s = (VgaCore *)o;
    uint32_t a = (uint32_t)addr;
    vga_vram_write8(s, a, v & 0xff);
    vga_vram_write8(s, a + 1, (v >> 8) & 0xff);
}
static void window_write32(void *o, phys_addr_t addr, uint32_t v)
{
    VgaCore *s = (VgaCore *)o;
    uint32_t a = (uint32_t)addr;
    for (int i = 0; i < 4; i++)
        vga_vram_write8(s, a + i, (v >> (8 * i)) & 0xff);
}

// Template only: each device fills in its own owner in a copy, since the handlers cast that
// pointer to their VgaCore.
static const IoMemCallbacks window_callbacks_template = {
    .read = {window_read8, window_read16, window_read32},
    .write = {window_write8, window_write16, window_write32},
    .owner = nullptr,
};

// ---- geometry hooks

int vga_pixel_depth(VgaCore *s)
{
    return vbe_enabled(s) ? s->vbe_regs[VBE_INDEX_BPP] : 0;
}

// While the extension is on, its own line length and start replace the CRTC values. Otherwise the
// line compare is put together from ten bits, with bit 8 in CRTC register 7 and bit 9 in register
// 9.
void vga_line_geometry(VgaCore *s, uint32_t *line_offset, uint32_t *start, uint32_t *line_compare)
{
    if (vbe_enabled(s)) {
        *line_offset = s->vbe_line_bytes;
        *start = s->vbe_start;
        *line_compare = 65535;
        return;
    }
    *line_offset = (uint32_t)s->crtc[0x13] << 3;
    *start = (uint32_t)s->crtc[0x0c] << 8 | s->crtc[0x0d];
    *line_compare = s->crtc[0x18] | ((s->crtc[0x07] & 0x10) << 4) | ((s->crtc[0x09] & 0x40) << 3);
}

// The CRTC stores both sizes less one. Register 1 = 0x4f gives 80 * 8 = 640 pixels; register 0x12
// = 0x8f with 0x1f in register 7 gives 0x18f + 1 = 400 lines.
void vga_display_size(VgaCore *s, int *width, int *height)
{
    if (vbe_enabled(s)) {
        *width = s->vbe_regs[VBE_INDEX_XRES];
        *height = s->vbe_regs[VBE_INDEX_YRES];
        return;
    }
    *width = (s->crtc[0x01] + 1) * 8;
    *height = (s->crtc[0x12] | ((s->crtc[0x07] & 0x02) << 7) | ((s->crtc[0x07] & 0x40) << 3)) + 1;
}

void vga_mapping_changed(VgaCore *s)
{
}

// ---- reset and set-up

void vga_core_reset(void *opaque)
{
    VgaCore *s = static_cast<VgaCore *>(opaque);
    s->lfb_start = s->lfb_end = 0;
    s->bar_start = s->bar_end = 0;
    s->low_window_is_ram = 0;
    s->rom_offset = s->rom_size = 0;
    s->seq_index = s->gfx_index = s->attr_index = s->crtc_index = 0;
    memset(s->seq, 0, sizeof(s->seq));
    memset(s->gfx, 0, sizeof(s->gfx));
    memset(s->attr, 0, sizeof(s->attr));
    memset(s->crtc, 0, sizeof(s->crtc));
    s->attr_flip_flop = 0;
    s->misc_output = s->feature_ctrl = s->status0 = s->status1 = 0;
    s->dac_state = s->dac_sub_index = s->dac_read_index = s->dac_write_index = 0;
    memset(s->dac_cache, 0, sizeof(s->dac_cache));
    s->dac_8bit = 0;
    memset(s->palette, 0, sizeof(s->palette));
    s->bank_offset = 0;
    s->vbe_index = 0;
    memset(s->vbe_regs, 0, sizeof(s->vbe_regs));
    s->vbe_regs[VBE_INDEX_ID] = 0xb0c0;
    s->vbe_start = s->vbe_line_bytes = 0;
    // One bit pattern for all 64 KiB banks: 8 MiB gives 128 - 1 = 127. It works as a mask only
    // when the bank count is a power of two.
    s->vbe_bank_mask = (s->vram_size >> 16) - 1;
    s->font_offset[0] = s->font_offset[1] = 0;
    s->display_mode = -1;
    s->shift_control = s->double_scan = 0;
    s->line_offset = s->line_compare = s->start_addr = s->planes_written = 0;
    s->last_cw = s->last_ch = 0;
    s->last_width = s->last_height = s->last_pixel_width = s->last_pixel_height = 0;
    s->cursor_start = s->cursor_end = 0;
    s->cursor_offset = 0;
    memset(s->invalidated_lines, 0, sizeof(s->invalidated_lines));
    memset(s->last_palette, 0, sizeof(s->last_palette));
    memset(s->last_cells, 0, sizeof(s->last_cells));
    // The zeroed timing sends retrace_status_precise to its fallback until the CRTC is programmed
    // again.
    if (s->retrace_status == retrace_status_precise)
        memset(&s->retrace, 0, sizeof(s->retrace));
}

// Examples: vga_expand4[0x81] = 0x10000001, one nibble per bit; vga_expand2[0xe4] = 0x3210, one
// nibble per bit pair; vga_expand4to8[5] = 0x33, each bit doubled.
static void build_tables(void)
{
    for (int i = 0; i < 256; i++) {
        uint32_t v4 = 0;
        uint16_t v2 = 0;
        for (int j = 0; j < 8; j++)
            v4 |= ((i >> j) & 1u) << (4 * j);
        for (int j = 0; j < 4; j++)
            v2 |= (uint16_t)(((i >> (2 * j)) & 3) << (4 * j));
        vga_expand4[i] = v4;
        vga_expand2[i] = v2;
    }
    for (int i = 0; i < 16; i++) {
        uint8_t v = 0;
        for (int j = 0; j < 4; j++)
            if (i & (1 << j))
                v |= (uint8_t)(3 << (2 * j));
        vga_expand4to8[i] = v;
    }
}

void vga_core_setup(VgaCore *s, uint32_t vram_size)
{
    build_tables();
    s->vram_offset = allocate_guest_ram(vram_size);
    s->vram = host_ptr_of_ram_offset(s->vram_offset);
    s->vram_size = vram_size;
    s->get_depth = vga_pixel_depth;
    s->get_line_geometry = vga_line_geometry;
    s->get_size = vga_display_size;
    s->hw_update = vga_refresh;
    s->hw_invalidate = vga_force_full_redraw;
    s->hw_screen_dump = vga_request_dump;
    s->hw_text_update = vga_text_snapshot;
    if (vga_retrace_mode == 1) {
        s->retrace_status = retrace_status_precise;
        s->retrace_update = retrace_update_precise;
    } else {
        s->retrace_status = retrace_status_dumb;
        s->retrace_update = retrace_update_dumb;
    }
    // Must come last: reset derives the bank mask from vram_size and compares the retrace hook
    // chosen just above.
    vga_core_reset(s);
}

void vga_core_setup_8m(VgaCore *s)
{
    vga_core_setup(s, 0x800000);
}

// ---- saved state

static int vga_state_walk(StateStream *f, StateDir dir, VgaCore *s)
{
    walk_u32(f, dir, &s->latch);
    walk_u8(f, dir, &s->seq_index);
    for (int i = 0; i < 8; i++)
        walk_u8(f, dir, &s->seq[i]);
    walk_u8(f, dir, &s->gfx_index);
    for (int i = 0; i < 16; i++)
        walk_u8(f, dir, &s->gfx[i]);
    walk_u8(f, dir, &s->attr_index);
    for (int i = 0; i < 21; i++)
        walk_u8(f, dir, &s->attr[i]);
    walk_i32(f, dir, &s->attr_flip_flop);
    walk_u8(f, dir, &s->crtc_index);
    for (int i = 0; i < 256; i++)
        walk_u8(f, dir, &s->crtc[i]);
    walk_u8(f, dir, &s->misc_output);
    walk_u8(f, dir, &s->feature_ctrl);
    walk_u8(f, dir, &s->status0);
    walk_u8(f, dir, &s->status1);
    walk_u8(f, dir, &s->dac_state);
    walk_u8(f, dir, &s->dac_sub_index);
    walk_u8(f, dir, &s->dac_read_index);
    walk_u8(f, dir, &s->dac_write_index);
    for (int i = 0; i < 3; i++)
        walk_u8(f, dir, &s->dac_cache[i]);
    for (int i = 0; i < 768; i++)
        walk_u8(f, dir, &s->palette[i]);
    walk_i32(f, dir, &s->bank_offset);
    // Saving writes 1; loading replaces it with the stream's value, and a stream without extension
    // registers is refused.
    uint8_t vbe_present = 1;
    walk_u8(f, dir, &vbe_present);
    if (!vbe_present)
        return -EINVAL;
    walk_u16(f, dir, &s->vbe_index);
    for (int i = 0; i < VBE_INDEX_COUNT; i++)
        walk_u16(f, dir, &s->vbe_regs[i]);
    walk_u32(f, dir, &s->vbe_start);
    walk_u32(f, dir, &s->vbe_line_bytes);
    walk_u32(f, dir, &s->vbe_bank_mask);
    return 0;
}

void vga_state_save(StateStream *f, void *opaque)
{
    VgaCore *s = static_cast<VgaCore *>(opaque);
    // Only the PCI variant sets pci_owner, so the other variants write no configuration block.
    // vga_state_load tests the same pointer to stay in step.
    if (s->pci_owner)
        pci_config_save(f, s->pci_owner);
    vga_state_walk(f, STATE_SAVE, s);
}

// What the ports could have set: anything else in a stream is refused.
static bool vga_state_valid(const VgaCore *s, const VgaCore *now)
{
    const uint16_t *r = s->vbe_regs;
    int bpp = r[VBE_INDEX_BPP];
    if (s->seq_index > 7 || s->gfx_index > 15 || s->dac_sub_index > 2 || s->attr_index > 0x3f)
        return false;
    if (s->attr_flip_flop != 0 && s->attr_flip_flop != 1)
        return false;
    // The mask follows from the memory size, so a stream from a device with another size is
    // refused here.
    if (s->vbe_bank_mask != now->vbe_bank_mask)
        return false;
    if (s->bank_offset < 0 || (s->bank_offset & 0xffff) || (uint32_t)s->bank_offset >= now->vram_size)
        return false;
    if (r[VBE_INDEX_XRES] > VBE_MAX_XRES || (r[VBE_INDEX_XRES] & 7) || r[VBE_INDEX_YRES] > VBE_MAX_YRES)
        return false;
    if (bpp != 0 && bpp != 4 && bpp != 8 && bpp != 15 && bpp != 16 && bpp != 24 && bpp != 32)
        return false;
    if (r[VBE_INDEX_ID] < 0xb0c0 || r[VBE_INDEX_ID] > 0xb0c4 || r[VBE_INDEX_BANK] > s->vbe_bank_mask)
        return false;
    // Widened before multiplying, because vbe_start counts four-byte units and the product could
    // wrap in 32 bits and pass.
    if (s->vbe_line_bytes > now->vram_size || (uint64_t)s->vbe_start * 4 >= now->vram_size)
        return false;
    for (int i = 0; i < 8; i++)
        if (s->seq[i] & ~seq_mask[i])
            return false;
    for (int i = 0; i < 16; i++)
        if (s->gfx[i] & ~gfx_mask[i])
            return false;
    return true;
}

// Loads the registers into a copy and takes it over only when the whole stream has been read and
// checked, so a bad stream does not leave them half replaced. Versions below 2 carry no PCI
// configuration.
int vga_state_load(StateStream *f, void *opaque, int version)
{
    VgaCore *s = static_cast<VgaCore *>(opaque);
    if (version > 2)
        return -EINVAL;
    if (version >= 2 && s->pci_owner) {
        int ret = pci_config_load(f, s->pci_owner);
        if (ret < 0)
            return ret;
    }
    // Starting from the live device keeps the pointers, hooks and other fields that the stream
    // does not carry when the copy is written back.
    VgaCore *staged = mem_new_zeroed<VgaCore>();
    *staged = *s;
    int ret = vga_state_walk(f, STATE_LOAD, staged);
    if (ret == 0 && (stream_has_error(f) || !vga_state_valid(staged, s)))
        ret = -EINVAL;
    if (ret == 0) {
        *s = *staged;
        s->display_mode = -1;
    }
    mem_free(staged);
    return ret;
}

// ---- variants

void vga_register_isa_io(VgaCore *s)
{
    reset_handler_add(vga_core_reset, s);
    register_state_section("vga", 0, 2, vga_state_save, vga_state_load, s);
    register_ioport_write(0x3c0, 16, 1, vga_port_out, s);
    register_ioport_write(0x3b4, 2, 1, vga_port_out, s);
    register_ioport_write(0x3d4, 2, 1, vga_port_out, s);
    register_ioport_write(0x3ba, 1, 1, vga_port_out, s);
    register_ioport_write(0x3da, 1, 1, vga_port_out, s);
    register_ioport_read(0x3c0, 16, 1, vga_port_in, s);
    register_ioport_read(0x3b4, 2, 1, vga_port_in, s);
    register_ioport_read(0x3d4, 2, 1, vga_port_in, s);
    register_ioport_read(0x3ba, 1, 1, vga_port_in, s);
    register_ioport_read(0x3da, 1, 1, vga_port_in, s);
    s->bank_offset = 0;
    // The extension answers at two addresses, each with an index port followed by a data port,
    // both 16 bits wide. Both pairs work on the same vbe_index.
    for (uint32_t base : {0x1ceu, 0xff80u}) {
        register_ioport_read(base, 1, 2, vbe_index_in, s);
        register_ioport_write(base, 1, 2, vbe_index_out, s);
        register_ioport_read(base + 1, 1, 2, vbe_data_in, s);
        register_ioport_write(base + 1, 1, 2, vbe_data_out, s);
    }
    IoMemCallbacks cb = window_callbacks_template;
    cb.owner = s;
    int slot = register_io_slot(&cb);
    map_physical_range(0xa0000, 0x20000, (uint32_t)slot, 0);
    note_mmio_range(0xa0000, 0x20000);
}

static void vga_console_create(VgaCore *s)
{
    // Passes on the hooks by value, so vga_core_setup must have filled them in before this call.
    s->ds = console_new_graphic(s->hw_update, s->hw_invalidate, s->hw_screen_dump, s->hw_text_update, s);
    last_created = s;
}

int vga_create_isa(void)
{
    VgaCore *s = mem_new_zeroed<VgaCore>();
    vga_core_setup_8m(s);
    vga_register_isa_io(s);
    vga_console_create(s);
    // Without a BAR to place it, the linear view of video memory sits at a fixed address.
    map_physical_range(0xe0000000, s->vram_size, s->vram_offset | PAGE_CODE_RAM, 0);
    return 0;
}

struct PciVga {
    // The PCI callbacks cast a PciFunction pointer straight to PciVga; the assertion below stops
    // the build if the member moves.
    PciFunction pci;    // must stay first
    VgaCore vga;
};
static_assert(offsetof(PciVga, pci) == 0);

static void vga_pci_bar_map(PciFunction *d, int region, uint32_t addr, uint32_t size, int type)
{
    VgaCore *s = &((PciVga *)d)->vga;
    if (region == PCI_ROM_SLOT) {
        // Maps the real ROM length, which may be shorter than the power-of-two size declared for
        // the BAR.
        map_physical_range(addr, s->rom_size, s->rom_offset | PAGE_CODE_RAM, 0);
        return;
    }
    map_physical_range(addr, s->vram_size, s->vram_offset | PAGE_CODE_RAM, 0);
    s->bar_start = addr;
    s->bar_end = addr + s->vram_size;
}

static void vga_pci_config_write(PciFunction *d, uint32_t addr, uint32_t val, int len)
{
    VgaCore *s = &((PciVga *)d)->vga;
    // The default handler goes first because it updates io_regions, which the next test reads. A
    // bar_start of 0 then stands for an unmapped BAR.
    pci_config_write_default(d, addr, val, len);
    if (s->bar_start && d->io_regions[0].addr == PCI_BAR_UNMAPPED)
        s->bar_start = 0;
}

int vga_create_pci(PciBusState *bus, uint32_t rom_offset, uint32_t rom_size)
{
    PciVga *d = (PciVga *)pci_function_register(bus, "VGA", sizeof(PciVga), -1, pci_config_read_default,
                                                 vga_pci_config_write);
    if (!d)
        return -1;
    VgaCore *s = &d->vga;
    vga_core_setup_8m(s);
    vga_register_isa_io(s);
    vga_console_create(s);
    s->pci_owner = &d->pci;
    pci_config_set_u16(&d->pci, 0x00, 0x1234);
    pci_config_set_u16(&d->pci, 0x02, 0x1111);
    pci_config_set_u16(&d->pci, 0x0a, 0x0300);
    d->pci.config[0x0e] = 0x00;
    pci_declare_bar(&d->pci, 0, s->vram_size, PCI_BAR_MEM_PREFETCH, vga_pci_bar_map);
    if (rom_size) {
        // Set after vga_core_setup_8m, whose reset clears both fields.
        s->rom_offset = rom_offset;
        s->rom_size = rom_size;
        // BAR sizes must be powers of two, so a ROM of 0x9000 bytes gets a BAR of 0x10000.
        uint32_t bar = 1;
        while (bar < rom_size)
            bar <<= 1;
        pci_declare_bar(&d->pci, PCI_ROM_SLOT, bar, PCI_BAR_MEM_PREFETCH, vga_pci_bar_map);
    }
    return 0;
}

// ---- memory-mapped registers

static uint32_t mmio_read(void *o, phys_addr_t addr)
{
    VgaCore *s = (VgaCore *)o;
    // Registers are spaced 1 << reg_shift bytes apart: with a shift of 2, offset 0xf10 reaches
    // port 0x3c4. All access widths carry a single register byte, and port gating applies as it
    // does for port I/O.
    return vga_port_in(s, (uint32_t)(addr & 0xfffff) >> s->reg_shift);
}
static void mmio_write(void *o, phys_addr_t addr, uint32_t v)
{
    VgaCore *s = (VgaCore *)o;
    vga_port_out(s, (uint32_t)(addr & 0xfffff) >> s->reg_shift, v & 0xff);
}

int vga_create_mmio(uint64_t vram_base, uint64_t reg_base, int reg_shift)
{
    VgaCore *s = mem_new_zeroed<VgaCore>();
    vga_core_setup_8m(s);
    s->reg_shift = reg_shift;
    IoMemCallbacks regs = {.read = {mmio_read, mmio_read, mmio_read},
                           .write = {mmio_write, mmio_write, mmio_write},
                           .owner = s};
    int reg_slot = register_io_slot(&regs);
    IoMemCallbacks win = window_callbacks_template;
    win.owner = s;
    int win_slot = register_io_slot(&win);
    register_state_section("vga", 0, 2, vga_state_save, vga_state_load, s);
    // The 1 MiB size matches the 0xfffff mask in mmio_read and mmio_write; change them together.
    map_physical_range(reg_base, 0x100000, (uint32_t)reg_slot, 0);
    s->bank_offset = 0;
    map_physical_range(vram_base + 0xa0000, 0x20000, (uint32_t)win_slot, 0);
    note_mmio_range(vram_base + 0xa0000, 0x20000);
    vga_console_create(s);
    map_physical_range(0xe0000000, s->vram_size, s->vram_offset | PAGE_CODE_RAM, 0);
    return 0;
}
