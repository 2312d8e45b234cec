// SSD0303 monochrome OLED controller on an I2C bus
#include "hw/other_boards/ssd0303.h"

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "display/console.h"
#include "hw/bus/i2c.h"
#include "hw/bus/state_walk.h"
#include "vmstate/state_section.h"

// Emulates a small OLED display that is written over I2C and shown enlarged in a console window.
// Each byte goes through ssd0303_send, where a control byte decides whether the following one is a
// command or picture data; data lands in the framebuffer at row and col. Changes that affect the
// picture set redraw, and the console's update callback draws from the framebuffer only when that
// flag is set. The same state is saved and restored through one shared walk function.
enum {
    SSD0303_PAGES = 8,
    SSD0303_COLS = 132,
    SSD0303_FIRST_SHOWN = 36,     // columns 36-131 reach the glass
    SSD0303_SHOWN_COLS = 96,
    SSD0303_SHOWN_LINES = 16,
    SSD0303_MAGNIFY = 4,
};

struct Ssd0303State {
    i2c_slave i2c;                // must stay first
    DisplayContext *ds;
    int32_t row;                  // page, 0..7
    int32_t col;                  // 0..131; 132 once a page is full, bytes then dropped
    int32_t start_line;           // always 0
    int32_t mirror;               // 0 or 1; picture unchanged
    int32_t flash;                // entire display on
    int32_t enabled;              // picture unchanged
    int32_t inverse;
    int32_t redraw;
    int32_t mode;                 // MODE_*
    int32_t cmd_state;            // 1: next command byte is an ignored argument
    uint8_t framebuffer[SSD0303_PAGES * SSD0303_COLS];   // bit n: line n of the page
};
// The bus callbacks cast their i2c_slave pointer directly to Ssd0303State, which works only with
// i2c at offset 0.
static_assert(offsetof(Ssd0303State, i2c) == 0);

// MODE_IDLE waits for a control byte. Data mode lasts until the I2C transfer finishes, while a
// command byte returns to idle.
enum { MODE_IDLE = 0, MODE_DATA = 1, MODE_CMD = 2 };

static int ssd0303_recv(i2c_slave *)
{
    fprintf(stderr, "ssd0303: error: Reads not implemented\n");
    return -1;
}

static void ssd0303_command(Ssd0303State *s, uint8_t data)
{
    // The column is set in two halves, each keeping the other: 0x04 and then 0x12 give column 0x24
    // = 36, the first one shown. Values up to 255 can result, beyond the 132 columns stored.
    if (data <= 0x0F) {
        s->col = (s->col & 0xF0) | (data & 0x0F);
    } else if (data <= 0x20) {
        s->col = (s->col & 0x0F) | ((data << 4) & 0xF0);
    } else if (data >= 0x40 && data <= 0x7F) {
        s->start_line = 0;
    } else if (data >= 0xB0 && data <= 0xBF) {
        // The mask keeps the page within the eight that exist: 0xB9 selects page 1. The column is
        // unchanged.
        s->row = data & 7;
    } else if ((data >= 0xC0 && data <= 0xC8) || data == 0xE3) {
        // ignored
    } else {
        switch (data) {
        case 0x81: case 0xA8: case 0xAD: case 0xD3: case 0xD5: case 0xD8: case 0xD9: case 0xDA:
        case 0xDB:
            s->cmd_state = 1;
            break;
        case 0xA0: s->mirror = 0; break;
        case 0xA1: s->mirror = 1; break;
        // Flash and inverse change every dot: the picture is drawn again.
        case 0xA4: s->redraw |= s->flash; s->flash = 0; break;
        case 0xA5: s->redraw |= !s->flash; s->flash = 1; break;
        case 0xA6: s->redraw |= s->inverse; s->inverse = 0; break;
        case 0xA7: s->redraw |= !s->inverse; s->inverse = 1; break;
        case 0xAE: s->enabled = 0; break;
        case 0xAF: s->enabled = 1; break;
        default:
            fprintf(stderr, "ssd0303: error: Unknown command: 0x%x\n", data);
            break;
        }
    }
}

// Reports success for every byte; an unexpected control byte is logged and skipped, and the
// display stays idle.
static int ssd0303_send(i2c_slave *i2c, uint8_t data)
{
    Ssd0303State *s = (Ssd0303State *)i2c;
    switch (s->mode) {
    case MODE_IDLE:
        if (data == 0x80)
            s->mode = MODE_CMD;
        else if (data == 0x40)
            s->mode = MODE_DATA;
        else
            fprintf(stderr, "ssd0303: error: Unexpected byte 0x%x\n", data);
        break;
    case MODE_DATA:
        // This check protects the framebuffer, as commands can set a column past the end. Writing
        // doesn't run on into the next page.
        if (s->col < SSD0303_COLS) {
            s->framebuffer[s->col + s->row * SSD0303_COLS] = data;
            s->col++;
            s->redraw = 1;
        }
        break;
    case MODE_CMD:
        if (s->cmd_state) {
            s->cmd_state = 0;
            break;
        }
        s->mode = MODE_IDLE;
        ssd0303_command(s, data);
        break;
    }
    return 0;
}

static void ssd0303_event(i2c_slave *i2c, int event)
{
    Ssd0303State *s = (Ssd0303State *)i2c;
    // cmd_state is left alone, so an argument still due may arrive in the next transfer.
    if (event == I2C_FINISH)
        s->mode = MODE_IDLE;
}

static void ssd0303_update_display(void *opaque)
{
    Ssd0303State *s = (Ssd0303State *)opaque;
    if (!s->redraw)
        return;
    PixelSurface *surf = s->ds->surface;
    int bpp;
    switch (surf->layout.bits_per_pixel) {
    // Like the other early returns below, this leaves redraw set, so the picture is drawn once the
    // surface is usable.
    case 0: return;
    case 15: case 16: bpp = 2; break;
    case 24: bpp = 3; break;
    case 32: bpp = 4; break;
    default:
        fprintf(stderr, "ssd0303: error: Bad color depth\n");
        return;
    }
    int width = SSD0303_SHOWN_COLS * SSD0303_MAGNIFY, height = SSD0303_SHOWN_LINES * SSD0303_MAGNIFY;
    // A smaller surface than ours (another console's size) is not drawn past.
    if (surf->width < width || surf->height < height)
        return;
    uint8_t on = 0xFF, off = 0;
    if (s->flash)
        on = off = 0xFF;
    else if (s->inverse)
        on = 0, off = 0xFF;
    for (int y = 0; y < SSD0303_SHOWN_LINES; y++) {
        int line_no = (y + s->start_line) & 63;
        const uint8_t *src = s->framebuffer + SSD0303_COLS * (line_no >> 3) + SSD0303_FIRST_SHOWN;
        uint8_t *line = surf->pixels + (size_t)surf->line_bytes * y * SSD0303_MAGNIFY;
        uint8_t *d = line;
        for (int x = 0; x < SSD0303_SHOWN_COLS; x++) {
            uint8_t c = ((src[x] >> (line_no & 7)) & 1) ? on : off;
            // A pixel is all ones or all zeros, so filling bytes works for each depth, whatever
            // the order of the colour channels.
            memset(d, c, (size_t)(bpp * SSD0303_MAGNIFY));
            d += bpp * SSD0303_MAGNIFY;
        }
        // The finished line is copied to the three below it, which completes the fourfold height.
        for (int k = 1; k < SSD0303_MAGNIFY; k++)
            memcpy(line + (size_t)surf->line_bytes * k, line, (size_t)(width * bpp));
    }
    s->redraw = 0;
    display_notify_update(s->ds, 0, 0, width, height);
}

static void ssd0303_invalidate(void *opaque)
{
    ((Ssd0303State *)opaque)->redraw = 1;
}

// Used for both saving and loading, so the two can't drift apart. The order of the calls is the
// stream layout; changing it makes states saved as version 1 unreadable.
static void ssd0303_state_walk(StateStream *f, Ssd0303State *s, StateDir dir)
{
    walk_i32(f, dir, &s->row);
    walk_i32(f, dir, &s->col);
    walk_i32(f, dir, &s->start_line);
    walk_i32(f, dir, &s->mirror);
    walk_i32(f, dir, &s->flash);
    walk_i32(f, dir, &s->enabled);
    walk_i32(f, dir, &s->inverse);
    walk_i32(f, dir, &s->redraw);
    walk_i32(f, dir, &s->mode);
    walk_i32(f, dir, &s->cmd_state);
    walk_bytes(f, dir, s->framebuffer, (int)sizeof(s->framebuffer));
}

static void ssd0303_state_save(StateStream *f, void *opaque)
{
    Ssd0303State *s = (Ssd0303State *)opaque;
    ssd0303_state_walk(f, s, STATE_SAVE);
    i2c_slave_state_save(f, &s->i2c);
}

static int ssd0303_state_load(StateStream *f, void *opaque, int version)
{
    Ssd0303State *s = (Ssd0303State *)opaque;
    if (version != 1)
        return -EINVAL;
    // Loading into a copy leaves the running display untouched if the stream fails or a value is
    // out of range. The copy also carries ds, which isn't in the stream.
    Ssd0303State t = *s;
    ssd0303_state_walk(f, &t, STATE_LOAD);
    if (stream_has_error(f))
        return -EIO;
    // row and col index the framebuffer; start_line picks its lines.
    if (t.row < 0 || t.row >= SSD0303_PAGES || t.col < 0 || t.col > 255 || t.mode < 0 ||
        t.mode > MODE_CMD)
        return -EINVAL;
    *s = t;
    // Has to follow the assignment, which would otherwise overwrite the loaded bus state with the
    // old one from the copy.
    i2c_slave_state_load(f, &s->i2c);
    // The surface still shows the picture from before the load, whatever the saved flag says.
    s->redraw = 1;
    return 0;
}

static int ssd0303_init(i2c_slave *i2c)
{
    Ssd0303State *s = (Ssd0303State *)i2c;
    s->ds = console_new_graphic(ssd0303_update_display, ssd0303_invalidate, nullptr, nullptr, s);
    if (!s->ds)
        return -1;
    // 96 x 16 dots enlarged four times make 384 x 64 pixels, the least size that
    // ssd0303_update_display will draw on.
    console_resize_surface(s->ds, SSD0303_SHOWN_COLS * SSD0303_MAGNIFY,
                           SSD0303_SHOWN_LINES * SSD0303_MAGNIFY);
    // The version given here has to match the one ssd0303_state_load accepts.
    register_state_section("ssd0303_oled", -1, 1, ssd0303_state_save, ssd0303_state_load, s);
    return 0;
}

static I2cSlaveDescriptor ssd0303_descriptor = {
    .vdev = {.name = "ssd0303", .size = sizeof(Ssd0303State)},
    .init = ssd0303_init,
    .event = ssd0303_event,
    .recv = ssd0303_recv,
    .send = ssd0303_send,
};

void ssd0303_register(void)
{
    i2c_register_slave_descriptor(&ssd0303_descriptor);
}
