// Cirrus memory windows: legacy banks, linear frame buffer, BitBLT data
// window and register block, the extended write modes, and the choice
// between handler and direct (RAM) mapping of video memory.
#include "hw/display/cirrus_vga.h"

#include "hw/bus/pci.h"

// Decides what a guest memory access does: reach video memory, a blit register or an open system
// blit. The handlers for each window take bytes, and wider accesses are built from them. When none
// of the special cases applies, cirrus_update_memory_access maps video memory as plain RAM and the
// handlers are bypassed; otherwise it maps them back in. Its conditions must therefore cover each
// case where a handler does more than store or fetch a byte. Bank bases feed both the legacy
// handlers and the direct mapping.
static uint32_t shifted(const CirrusAdapter *s, uint32_t o)
{
    uint8_t b = s->vga.gfx[0x0b];
    if ((b & 0x14) == 0x14)
        o <<= 4;
    else if (b & 0x02)
        o <<= 3;
    return o & s->addr_mask;
}

static void make_dirty(CirrusAdapter *s, uint32_t o)
{
    ram_dirty_set_all(s->vga.vram_offset + o);
}

// Stores one byte, or in write modes 4 and 5 expands its bits into 8 pixels, highest bit first.
// Mode 4 leaves pixels with a 0 bit alone, while mode 5 paints them in the background colour. In
// mode 4 with 1-byte pixels, 0xa0 writes shadow_gr1 to o and o + 2 only.
static void vram_store(CirrusAdapter *s, uint32_t o, uint32_t value)
{
    VgaCore *v = &s->vga;
    int mode = v->gfx[5] & 7;
    if ((mode == 4 || mode == 5) && (v->gfx[0x0b] & 0x04)) {
        bool wide = (v->gfx[0x0b] & 0x14) == 0x14;
        for (int x = 0; x < 8; x++) {
            bool set = value & (0x80 >> x);
            if (!set && mode == 4)
                continue;
            if (wide) {
                v->vram[o + 2 * x] = set ? s->shadow_gr1 : s->shadow_gr0;
                v->vram[o + 2 * x + 1] = set ? v->gfx[0x11] : v->gfx[0x10];
            } else {
                v->vram[o + x] = set ? s->shadow_gr1 : s->shadow_gr0;
            }
        }
        // Both ends of the run are marked, since 8 pixels may straddle a page.
        make_dirty(s, o);
        make_dirty(s, o + (wide ? 15 : 7));
        return;
    }
    v->vram[o] = (uint8_t)value;
    make_dirty(s, o);
}

// Appends a byte to a waiting system-to-screen line; false when none waits.
static bool feed_blt(CirrusAdapter *s, uint32_t value)
{
    if (!cirrus_sys_blt_waiting(s))
        return false;
    *s->blt_buf_pos++ = (uint8_t)value;
    // The call consumes the line and either rewinds the buffer or ends the blit, so the pointers
    // must be read again afterwards.
    if (s->blt_buf_pos >= s->blt_buf_end)
        cirrus_sys_blt_next_line(s);
    return true;
}

// Offset 0x18000 is address 0xb8000. If bit 0x40 is set too, the registers appear in the linear
// frame buffer instead.
static bool legacy_regs(const CirrusAdapter *s, uint32_t a)
{
    return a >= 0x18000 && a <= 0x180ff && (s->vga.seq[0x17] & 0x44) == 0x04;
}

uint32_t cirrus_legacy_read8(void *o, phys_addr_t addr)
{
    CirrusAdapter *s = (CirrusAdapter *)o;
    uint32_t a = (uint32_t)addr & 0x1ffff;
    if (!(s->vga.seq[7] & 0x01))
        return vga_vram_read8(&s->vga, (uint32_t)addr);
    if (a >= 0x10000)
        return legacy_regs(s, a) ? cirrus_mmio_blt_read(s, a & 0xff) : 0xff;
    // Bit 15 picks the bank and the lower 15 bits the place in it: 0xa8010 becomes 0x8010, so bank
    // 1, offset 0x10.
    int bank = a >> 15;
    uint32_t b = a & 0x7fff;
    if (b >= s->bank_limit[bank])
        return 0xff;
    return s->vga.vram[shifted(s, s->bank_base[bank] + b)];
}

void cirrus_legacy_write8(void *o, phys_addr_t addr, uint32_t v)
{
    CirrusAdapter *s = (CirrusAdapter *)o;
    uint32_t a = (uint32_t)addr & 0x1ffff;
    v &= 0xff;
    if (!(s->vga.seq[7] & 0x01)) {
        vga_vram_write8(&s->vga, (uint32_t)addr, v);
        return;
    }
    // Registers are tested before the open blit, so the guest can still cancel a blit that waits
    // for data.
    if (a >= 0x10000) {
        if (legacy_regs(s, a))
            cirrus_mmio_blt_write(s, a & 0xff, v);
        return;
    }
    // An open system blit takes the byte whatever its address, ahead of the bank limit check.
    if (feed_blt(s, v))
        return;
    int bank = a >> 15;
    uint32_t b = a & 0x7fff;
    if (b >= s->bank_limit[bank])
        return;
    vram_store(s, shifted(s, s->bank_base[bank] + b), v);
}

// The registers occupy the addresses in which all bits of the mask are set. A mask of 0x1fff00,
// for example, would select the last 256 bytes of a 2 MiB range.
static bool lfb_regs(const CirrusAdapter *s, uint32_t a)
{
    return (s->vga.seq[0x17] & 0x44) == 0x44 && (a & s->linear_mmio_mask) == s->linear_mmio_mask;
}

uint32_t cirrus_lfb_read8(void *o, phys_addr_t addr)
{
    CirrusAdapter *s = (CirrusAdapter *)o;
    uint32_t a = (uint32_t)addr & s->addr_mask;
    if (lfb_regs(s, a))
        return cirrus_mmio_blt_read(s, a & 0xff);
    return s->vga.vram[shifted(s, a)];
}

void cirrus_lfb_write8(void *o, phys_addr_t addr, uint32_t v)
{
    CirrusAdapter *s = (CirrusAdapter *)o;
    uint32_t a = (uint32_t)addr & s->addr_mask;
    v &= 0xff;
    if (lfb_regs(s, a)) {
        cirrus_mmio_blt_write(s, a & 0xff, v);
        return;
    }
    if (feed_blt(s, v))
        return;
    vram_store(s, shifted(s, a), v);
}

uint32_t cirrus_bltwin_read8(void *, phys_addr_t)
{
    return 0xff;
}

// The address is ignored: the window is a pure data port, and bytes written while no blit waits
// are dropped.
void cirrus_bltwin_write8(void *o, phys_addr_t, uint32_t v)
{
    feed_blt((CirrusAdapter *)o, v & 0xff);
}

// The first 256 bytes mirror I/O ports from 0x3c0 up, so 0x0f is port 0x3cf. The rest holds blit
// registers: 0x140 is block offset 0x40.
uint32_t cirrus_mmio_read8(void *o, phys_addr_t addr)
{
    CirrusAdapter *s = (CirrusAdapter *)o;
    uint32_t off = (uint32_t)addr & 0xfff;
    return off < 0x100 ? cirrus_port_in(s, 0x3c0 + off) : cirrus_mmio_blt_read(s, off - 0x100);
}

void cirrus_mmio_write8(void *o, phys_addr_t addr, uint32_t v)
{
    CirrusAdapter *s = (CirrusAdapter *)o;
    uint32_t off = (uint32_t)addr & 0xfff;
    if (off < 0x100)
        cirrus_port_out(s, 0x3c0 + off, v & 0xff);
    else
        cirrus_mmio_blt_write(s, off - 0x100, v & 0xff);
}

// Wider accesses: one byte at a time, lowest address first, each decided on its own.
template <IoMemReadFn R, int N> static uint32_t read_n(void *o, phys_addr_t addr)
{
    uint32_t v = 0;
    for (int i = 0; i < N; i++)
        v |= R(o, addr + i) << (8 * i);
    return v;
}
// The lowest byte goes first, which is the order in which an open blit consumes data. If the blit
// ends in the middle of a word written to video memory, the remaining bytes are ordinary stores.
template <IoMemWriteFn W, int N> static void write_n(void *o, phys_addr_t addr, uint32_t v)
{
    for (int i = 0; i < N; i++)
        W(o, addr + i, (v >> (8 * i)) & 0xff);
}

// Fills the slots for 1, 2 and 4 byte accesses. The extern declarations in the header give these
// const objects external linkage.
#define WINDOW(name)                                                                                     \
    const IoMemCallbacks cirrus_##name##_callbacks = {                                                   \
        .read = {cirrus_##name##_read8, read_n<cirrus_##name##_read8, 2>, read_n<cirrus_##name##_read8, 4>}, \
        .write = {cirrus_##name##_write8, write_n<cirrus_##name##_write8, 2>,                           \
                  write_n<cirrus_##name##_write8, 4>},                                                   \
        .owner = nullptr,                                                                                \
    };
WINDOW(legacy)
WINDOW(lfb)
WINDOW(bltwin)
WINDOW(mmio)

// ---- banks and mapping

void cirrus_bank_update(CirrusAdapter *s, int bank)
{
    const uint8_t *gfx = s->vga.gfx;
    uint32_t raw = bank == 1 && (gfx[0x0b] & 0x01) ? gfx[0x0a] : gfx[0x09];
    // Bank numbers count 16 KiB steps with bit 0x20 and 4 KiB steps without it: 0x10 is offset
    // 0x40000 or 0x10000.
    uint32_t offset = gfx[0x0b] & 0x20 ? raw << 14 : raw << 12;
    uint32_t limit = offset < s->real_vram_size ? s->real_vram_size - offset : 0;
    // In single-bank mode the second half continues the first. With bank 0 at 0x10000, bank 1
    // starts at 0x18000, or is closed when no more than 32 KiB remain.
    if (bank == 1 && !(gfx[0x0b] & 0x01)) {
        if (limit > 0x8000) {
            offset += 0x8000;
            limit -= 0x8000;
        } else {
            limit = 0;
        }
    }
    s->bank_base[bank] = limit ? offset : 0;
    s->bank_limit[bank] = limit;
}

void cirrus_map_general(CirrusAdapter *s)
{
    VgaCore *v = &s->vga;
    // Forgetting the direct range lets a later cirrus_map_direct map it as RAM again.
    if (v->bar_start && v->lfb_start && v->lfb_end)
        v->bar_start = v->bar_end = 0;
    v->low_window_is_ram = 0;
    map_physical_range(0xa0000, 0x20000, (uint32_t)v->window_slot, 0);
    if (v->lfb_start && v->lfb_start < v->lfb_end)
        map_physical_range(v->lfb_start, v->lfb_end - v->lfb_start, (uint32_t)s->linear_slot, 0);
}

void cirrus_map_direct(CirrusAdapter *s)
{
    VgaCore *v = &s->vga;
    if (!v->bar_start) {
        // Without a linear frame buffer range nothing changes here, the legacy window included.
        if (!v->lfb_start || !v->lfb_end)
            return;
        v->bar_start = v->lfb_start;
        v->bar_end = v->lfb_end;
        map_physical_range(v->bar_start, v->bar_end - v->bar_start, v->vram_offset | PAGE_CODE_RAM, 0);
    } else if (v->lfb_start && v->lfb_start < v->lfb_end) {
        map_physical_range(v->lfb_start, v->lfb_end - v->lfb_start, (uint32_t)s->linear_slot, 0);
    }
    v->low_window_is_ram = 0;
    const uint8_t *gfx = v->gfx;
    // RAM mapping cannot shift addresses or collect blit data, so the low window goes direct only
    // in extended mode with neither in play.
    if (!cirrus_sys_blt_waiting(s) && (v->seq[7] & 0x01) && (gfx[0x0b] & 0x14) != 0x14 && !(gfx[0x0b] & 0x02)) {
        map_physical_range(0xa0000, 0x8000, (v->vram_offset + s->bank_base[0]) | PAGE_CODE_RAM, 0);
        map_physical_range(0xa8000, 0x8000, (v->vram_offset + s->bank_base[1]) | PAGE_CODE_RAM, 0);
        v->low_window_is_ram = 1;
    } else {
        map_physical_range(0xa0000, 0x20000, (uint32_t)v->window_slot, 0);
    }
    vga_mapping_changed(v);
}

// Picks handlers if registers sit in the linear frame buffer, a system blit waits, addresses are
// shifted, or write mode 4 or 5 expands bits. A new special case in a handler needs a matching
// test here, or direct mapping would skip it.
void cirrus_update_memory_access(CirrusAdapter *s)
{
    const uint8_t *gfx = s->vga.gfx;
    int mode = gfx[5] & 7;
    if ((s->vga.seq[0x17] & 0x44) == 0x44 || cirrus_sys_blt_waiting(s) || (gfx[0x0b] & 0x14) == 0x14 ||
        (gfx[0x0b] & 0x02) || ((mode == 4 || mode == 5) && (gfx[0x0b] & 0x04)))
        cirrus_map_general(s);
    else
        cirrus_map_direct(s);
}

void cirrus_pci_lfb_map(PciFunction *d, int, uint32_t addr, uint32_t, int)
{
    CirrusAdapter *s = cirrus_of_pci(d);
    VgaCore *v = &s->vga;
    // The base address serves pixels and the area 16 MiB above it serves blit data: base
    // 0xf0000000 puts the data window at 0xf1000000.
    map_physical_range(addr, v->vram_size, (uint32_t)s->linear_slot, 0);
    map_physical_range((uint64_t)addr + 0x1000000, 0x400000, (uint32_t)s->bitblt_slot, 0);
    v->bar_start = v->bar_end = 0;
    v->lfb_start = addr & ~0xfffu;
    uint32_t end = (uint32_t)(((uint64_t)addr + 0x800000 + 0xfff) & ~0xfffull);
    v->lfb_end = end < addr + 0x800000 ? addr + 0x800000 : end;
}

void cirrus_pci_mmio_map(PciFunction *d, int, uint32_t addr, uint32_t, int)
{
    map_physical_range(addr, 0x1000, (uint32_t)cirrus_of_pci(d)->mmio_slot, 0);
}

void cirrus_pci_config_write(PciFunction *d, uint32_t addr, uint32_t val, int len)
{
    CirrusAdapter *s = cirrus_of_pci(d);
    // The default handler runs first, so the test below sees region 0 as this write left it.
    pci_config_write_default(d, addr, val, len);
    if (s->vga.bar_start && d->io_regions[0].addr == PCI_BAR_UNMAPPED)
        s->vga.bar_start = 0;
    cirrus_update_memory_access(s);
}
