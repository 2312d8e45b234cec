// VMware SVGA II interface on the standard VGA: registers, command FIFO,
// rectangle updates, saved state.
#pragma once
#include <cstdint>

#include "hw/bus/pci.h"
#include "hw/display/vga.h"

enum { SVGA_MAX_WIDTH = 2360, SVGA_MAX_HEIGHT = 1770, SVGA_FIFO_SIZE = 0x10000, SVGA_REDRAW_RING = 512 };

struct SvgaRect {
    int x, y, w, h;
};

struct SvgaAdapter {
    VgaCore vga;
    int width, height;
    int invalidated;
    int resize_pending;             // the surface has not been given width x height yet; not saved
    int depth;
    int bytes_per_pixel;
    int enable;
    int config_done;
    int cursor_id, cursor_x, cursor_y, cursor_on;
    uint32_t vram_base;
    int index;
    int scratch_size;
    uint32_t *scratch;
    int new_width, new_height;
    uint32_t guest_id;
    uint32_t svga_id;
    uint32_t red_mask, green_mask, blue_mask;
    int syncing;
    int fb_size;
    uint8_t *fifo;
    SvgaRect redraw[SVGA_REDRAW_RING];
    int redraw_first, redraw_last;
    PciFunction *pci_function;      // its configuration leads the section
};

void vmsvga_create_pci(PciBusState *bus);
// The set-up after the PCI function exists (tests build one without a bus).
void vmsvga_init(SvgaAdapter *s, PciFunction *pci);
uint32_t vmsvga_index_in(void *opaque, uint32_t port);
void vmsvga_index_out(void *opaque, uint32_t port, uint32_t value);
uint32_t vmsvga_value_read(void *opaque, uint32_t port);
void vmsvga_value_write(void *opaque, uint32_t port, uint32_t value);
uint32_t vmsvga_bios_read(void *opaque, uint32_t port);
void vmsvga_bios_write(void *opaque, uint32_t port, uint32_t value);
void vmsvga_fifo_run(SvgaAdapter *s);
void vmsvga_refresh(void *opaque);
void vmsvga_invalidate_cb(void *opaque);
void vmsvga_dump_cb(void *opaque, const char *filename);
void vmsvga_text_cb(void *opaque, uint32_t *cells);
void vmsvga_update_rect(SvgaAdapter *s, int x, int y, int w, int h);
void vmsvga_state_save(StateStream *f, void *opaque);
int vmsvga_load(StateStream *f, void *opaque, int version);
SvgaAdapter *vmsvga_last_created(void);
