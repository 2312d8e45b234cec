// Standard VGA adapter with the display extension registers ("VBE"): the
// state record shared with the adapters built on it, its ports, legacy
// window, retrace model, saved state, display update and screen dumps.
#pragma once
#include <cstdint>

#include "display/console.h"

struct PciFunction;
struct PciBusState;
struct StateStream;

enum {
    VBE_INDEX_ID = 0,
    VBE_INDEX_XRES = 1,
    VBE_INDEX_YRES = 2,
    VBE_INDEX_BPP = 3,
    VBE_INDEX_ENABLE = 4,
    VBE_INDEX_BANK = 5,
    VBE_INDEX_VIRT_WIDTH = 6,
    VBE_INDEX_VIRT_HEIGHT = 7,
    VBE_INDEX_X_OFFSET = 8,
    VBE_INDEX_Y_OFFSET = 9,
    VBE_INDEX_COUNT = 10,
};
enum {
    VBE_ENABLED = 0x01,
    VBE_GETCAPS = 0x02,
    VBE_8BIT_DAC = 0x20,
    VBE_NOCLEARMEM = 0x80,
};
enum { VBE_MAX_XRES = 1600, VBE_MAX_YRES = 1200, VBE_MAX_BPP = 32 };
enum { VGA_MAX_CELLS = 16000, VGA_MAX_LINES = 2048 };

struct RetraceTiming {
    int64_t ticks_per_char;
    int64_t total_chars;
    int htotal, hstart, hend, vstart, vend;
};

struct VgaCore;
typedef uint32_t VgaRgbFn(unsigned r, unsigned g, unsigned b);
typedef void VgaLineFn(VgaCore *s, uint8_t *dst, const uint8_t *src, int width);

struct VgaCore {
    uint8_t *vram;
    uint32_t vram_offset;           // RAM offset: dirty bytes are indexed by it
    uint32_t vram_size;
    uint32_t lfb_start, lfb_end;
    uint32_t bar_start, bar_end;    // where BAR 0 maps the video memory, 0 = not mapped
    uint32_t low_window_is_ram;
    uint32_t rom_offset, rom_size;
    int reg_shift;                  // memory-mapped registers only
    PciFunction *pci_owner;
    uint32_t latch;                 // plane p in bits 8p..8p+7
    uint8_t seq_index, seq[256];
    uint8_t gfx_index, gfx[256];
    uint8_t attr_index, attr[21];   // index keeps bit 5 (palette address source)
    int attr_flip_flop;             // 0: next 0x3c0 write is an index
    uint8_t crtc_index, crtc[256];
    uint8_t misc_output, feature_ctrl, status0, status1;
    uint8_t dac_state, dac_sub_index, dac_read_index, dac_write_index;
    uint8_t dac_cache[3];
    int dac_8bit;
    uint8_t palette[768];
    int32_t bank_offset;            // added to window accesses in map mode 1
    int window_slot;
    int (*get_depth)(VgaCore *s);
    void (*get_line_geometry)(VgaCore *s, uint32_t *line_offset, uint32_t *start, uint32_t *line_compare);
    void (*get_size)(VgaCore *s, int *width, int *height);
    uint16_t vbe_index;
    uint16_t vbe_regs[VBE_INDEX_COUNT];
    uint32_t vbe_start;             // 32-bit words
    uint32_t vbe_line_bytes;
    uint32_t vbe_bank_mask;
    DisplayContext *ds;
    // As last drawn:
    uint32_t font_offset[2];
    int display_mode;               // 0 text, 1 graphics, 2 blank, -1 redraw everything
    uint8_t shift_control, double_scan;
    uint32_t line_offset, line_compare, start_addr;
    uint32_t planes_written;        // since the last text redraw
    uint32_t last_line_offset;
    uint8_t last_cw, last_ch;
    uint32_t last_width, last_height;           // pixels, or cells in text mode
    uint32_t last_pixel_width, last_pixel_height;
    uint32_t last_depth;
    uint8_t redraw_all;
    uint8_t cursor_start, cursor_end;
    uint32_t cursor_offset;
    VgaRgbFn *rgb_to_pixel;
    ConsoleHwUpdateFn *hw_update;
    ConsoleHwInvalidateFn *hw_invalidate;
    ConsoleHwScreenDumpFn *hw_screen_dump;
    ConsoleHwTextUpdateFn *hw_text_update;
    uint32_t invalidated_lines[VGA_MAX_LINES / 32];
    void (*cursor_invalidate)(VgaCore *s);
    void (*cursor_draw_line)(VgaCore *s, uint8_t *line, int y);
    uint32_t last_palette[256];
    uint32_t last_cells[VGA_MAX_CELLS];
    uint8_t (*retrace_status)(VgaCore *s);
    void (*retrace_update)(VgaCore *s);
    RetraceTiming retrace;
};

// Tables shared with the update: built by vga_core_setup.
extern uint32_t vga_expand4[256];
extern uint16_t vga_expand2[256];
extern uint8_t vga_expand4to8[16];
extern const uint32_t vga_mask16[16];

void vga_core_setup(VgaCore *s, uint32_t vram_size);
void vga_core_setup_8m(VgaCore *s);
void vga_register_isa_io(VgaCore *s);
void vga_core_reset(void *opaque);
uint32_t vga_port_in(void *opaque, uint32_t port);
void vga_port_out(void *opaque, uint32_t port, uint32_t value);
uint32_t vbe_index_in(void *opaque, uint32_t port);
void vbe_index_out(void *opaque, uint32_t port, uint32_t value);
uint32_t vbe_data_in(void *opaque, uint32_t port);
void vbe_data_out(void *opaque, uint32_t port, uint32_t value);
uint32_t vga_vram_read8(VgaCore *s, uint32_t addr);
void vga_vram_write8(VgaCore *s, uint32_t addr, uint32_t value);
int vga_pixel_depth(VgaCore *s);
void vga_line_geometry(VgaCore *s, uint32_t *line_offset, uint32_t *start, uint32_t *line_compare);
void vga_display_size(VgaCore *s, int *width, int *height);
void vga_state_save(StateStream *f, void *opaque);
int vga_state_load(StateStream *f, void *opaque, int version);
void vga_mapping_changed(VgaCore *s);
int vga_create_isa(void);
int vga_create_pci(PciBusState *bus, uint32_t rom_offset, uint32_t rom_size);
int vga_create_mmio(uint64_t vram_base, uint64_t reg_base, int reg_shift);
// The adapter vga_create_* made last (tests and the board reach it here).
VgaCore *vga_last_created(void);

// ---- display update

void vga_refresh(void *opaque);
void vga_force_full_redraw(void *opaque);
void vga_request_dump(void *opaque, const char *filename);
void vga_text_snapshot(void *opaque, uint32_t *cells);
int vga_refresh_palette_256(VgaCore *s);
void vga_mark_lines_dirty(VgaCore *s, int first, int end);
// One line of a two-plane hardware cursor (plane 1 at src + plane_offset).
void vga_cursor_line_p8(uint8_t *d, const uint8_t *src, int plane_offset, int width, uint32_t c0, uint32_t c1,
                        uint32_t xor_colour);
void vga_cursor_line_p16(uint8_t *d, const uint8_t *src, int plane_offset, int width, uint32_t c0, uint32_t c1,
                         uint32_t xor_colour);
void vga_cursor_line_p32(uint8_t *d, const uint8_t *src, int plane_offset, int width, uint32_t c0, uint32_t c1,
                         uint32_t xor_colour);
// 0, or -1 (with a message) when the file cannot be created.
int ppm_dump_surface(const char *filename, PixelSurface *surface);
