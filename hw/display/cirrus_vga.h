// Cirrus SVGA adapter on the standard VGA core: extended registers, hidden
// DAC, hardware cursor, memory windows, BitBLT engine and raster operations.
#pragma once
#include <cstdint>

#include "engine/physmem.h"
#include "hw/display/vga.h"

// Ties four parts together through one shared CirrusAdapter: the device, the memory windows, the
// BitBLT engine and the raster operations. Blit registers are held in vga.gfx; a launch decodes
// them into the blt_ fields and picks a member from the tables at the end. A blit fed by the CPU
// stays open after the launch, and the window handlers append bytes to blt_buf until it is
// complete. Code that changes state tested by cirrus_update_memory_access must call it afterwards,
// since it decides whether the guest reaches video memory directly or through handlers.
struct CirrusAdapter;
// Width is in bytes, not pixels. Backward members get pointers to the last byte of the area and
// negative pitches.
typedef void CirrusRopFn(CirrusAdapter *s, uint8_t *dst, const uint8_t *src, int dstpitch, int srcpitch,
                         int width, int height);
typedef void CirrusFillFn(CirrusAdapter *s, uint8_t *dst, int dstpitch, int width, int height);

enum { CIRRUS_BLT_BUF_SIZE = 8192 };

struct CirrusAdapter {
    VgaCore vga;
    int linear_slot;
    int bitblt_slot;
    int mmio_slot;
    // ANDed with video memory offsets before use, so addresses wrap instead of running on.
    uint32_t addr_mask;
    uint32_t linear_mmio_mask;
    // Low bytes of the background (gr0) and foreground (gr1) colours; the higher bytes come from
    // gfx[0x10] to gfx[0x15].
    uint8_t shadow_gr0, shadow_gr1;
    uint8_t hidden_dac_lock, hidden_dac;
    // Start of each 32 KiB half of the legacy window in video memory, with the bytes left from
    // there. A limit of 0 makes the handlers read 0xff and drop writes.
    uint32_t bank_base[2];
    uint32_t bank_limit[2];
    uint8_t hidden_palette[48];
    uint32_t cursor_x, cursor_y;
    // Bytes per pixel, 1 to 4; tables with a width column are indexed by this minus 1.
    int blt_pixelwidth;
    int blt_width, blt_height;
    // Both are negated for backward copies, so the sign also tells the direction.
    int blt_dstpitch, blt_srcpitch;
    uint32_t blt_fgcol, blt_bgcol;
    uint32_t blt_dstaddr, blt_srcaddr;
    // Working copy of gfx[0x30]: the launch strips the pixel width bits, and the system source
    // setup strips 0x04.
    uint8_t blt_mode, blt_modeext;
    CirrusRopFn *blt_rop;
    uint8_t blt_buf[CIRRUS_BLT_BUF_SIZE];
    // Equal pointers mean that no CPU data is awaited; the end marks where the current source line
    // is full.
    uint8_t *blt_buf_pos, *blt_buf_end;
    // Source bytes the open system blit still has to consume; 0 when none is open.
    int blt_src_left;
    int last_cursor_size;
    int last_cursor_x, last_cursor_y;
    int last_cursor_y_start, last_cursor_y_end;
    uint32_t real_vram_size;
    uint32_t chip_id;
    uint32_t bus_type;
};

// Turns the operation code in gfx[0x32] into a table row, so its entries must stay below 16.
extern uint8_t rop_to_index[256];

// ---- device (cirrus_vga.cpp)
void cirrus_create_pci(PciBusState *bus);
DisplayContext *cirrus_create_isa(void);
// 0, or -1 when no I/O slot is left (nothing registered then).
int cirrus_core_setup(CirrusAdapter *s, uint32_t chip_id, int is_pci);
void cirrus_core_reset(void *opaque);
uint32_t cirrus_port_in(void *opaque, uint32_t port);
void cirrus_port_out(void *opaque, uint32_t port, uint32_t value);
int cirrus_ext_gr_load(CirrusAdapter *s, unsigned index, uint32_t *value);
int cirrus_ext_gr_store(CirrusAdapter *s, unsigned index, uint32_t value);
int cirrus_pixel_depth(VgaCore *v);
void cirrus_line_geometry(VgaCore *v, uint32_t *line_offset, uint32_t *start, uint32_t *line_compare);
void cirrus_display_size(VgaCore *v, int *width, int *height);
void cirrus_hwcursor_mark_dirty(VgaCore *v);
void cirrus_hwcursor_scanline(VgaCore *v, uint8_t *line, int y);
void cirrus_state_save(StateStream *f, void *opaque);
int cirrus_state_load(StateStream *f, void *opaque, int version);
// The adapter cirrus_create_* made last (tests reach it here).
CirrusAdapter *cirrus_last_created(void);

// ---- memory windows (cirrus_vga_mem.cpp)
extern const IoMemCallbacks cirrus_legacy_callbacks, cirrus_lfb_callbacks, cirrus_bltwin_callbacks,
    cirrus_mmio_callbacks;
uint32_t cirrus_legacy_read8(void *o, phys_addr_t addr);
void cirrus_legacy_write8(void *o, phys_addr_t addr, uint32_t v);
uint32_t cirrus_lfb_read8(void *o, phys_addr_t addr);
void cirrus_lfb_write8(void *o, phys_addr_t addr, uint32_t v);
uint32_t cirrus_bltwin_read8(void *o, phys_addr_t addr);
void cirrus_bltwin_write8(void *o, phys_addr_t addr, uint32_t v);
uint32_t cirrus_mmio_read8(void *o, phys_addr_t addr);
void cirrus_mmio_write8(void *o, phys_addr_t addr, uint32_t v);
void cirrus_bank_update(CirrusAdapter *s, int bank);
void cirrus_update_memory_access(CirrusAdapter *s);
void cirrus_map_general(CirrusAdapter *s);
void cirrus_map_direct(CirrusAdapter *s);
void cirrus_pci_lfb_map(PciFunction *d, int region, uint32_t addr, uint32_t size, int type);
void cirrus_pci_mmio_map(PciFunction *d, int region, uint32_t addr, uint32_t size, int type);
void cirrus_pci_config_write(PciFunction *d, uint32_t addr, uint32_t val, int len);
CirrusAdapter *cirrus_of_pci(PciFunction *d);

// ---- BitBLT engine (cirrus_vga_blt.cpp)
void cirrus_blt_control(CirrusAdapter *s, uint32_t value);
void cirrus_blt_launch(CirrusAdapter *s);
void cirrus_blt_reset(CirrusAdapter *s);
void cirrus_sys_blt_next_line(CirrusAdapter *s);
int cirrus_bitblt_common_patterncopy(CirrusAdapter *s, const uint8_t *src);
uint32_t cirrus_mmio_blt_read(CirrusAdapter *s, uint32_t offset);
void cirrus_mmio_blt_write(CirrusAdapter *s, uint32_t offset, uint32_t value);
static inline bool cirrus_sys_blt_waiting(const CirrusAdapter *s) { return s->blt_buf_pos != s->blt_buf_end; }

// ---- raster operations (cirrus_vga_rop.cpp)
extern CirrusRopFn cirrus_rop_nop, cirrus_rop_fwd_s, cirrus_rop_bkwd_s;
extern CirrusFillFn cirrus_fill_nop;
extern CirrusRopFn *const cirrus_fwd_rop[16];
extern CirrusRopFn *const cirrus_bkwd_rop[16];
extern CirrusRopFn *const cirrus_fwd_transp_rop[16][2];
extern CirrusRopFn *const cirrus_bkwd_transp_rop[16][2];
extern CirrusRopFn *const cirrus_patfill[16][4];
extern CirrusRopFn *const cirrus_colorexpand_transp[16][4];
extern CirrusRopFn *const cirrus_colorexpand[16][4];
extern CirrusRopFn *const cirrus_colorexpand_pattern_transp[16][4];
extern CirrusRopFn *const cirrus_colorexpand_pattern[16][4];
extern CirrusFillFn *const cirrus_fill[16][4];
