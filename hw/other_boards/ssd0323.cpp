// SSD0323 grey-scale OLED controller on an SSI bus
#include "hw/other_boards/ssd0323.h"

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "display/console.h"
#include "hw/bus/ssi.h"
#include "hw/bus/state_walk.h"
#include "vmstate/state_section.h"

enum {
    SSD0323_COLS = 64,            // byte pairs of pixels per RAM row
    SSD0323_ROWS = 80,            // RAM rows; 64 are shown
    SSD0323_SHOWN_ROWS = 64,
    SSD0323_MAGNIFY = 4,
    SSD0323_CMD_DATA_MAX = 8,
};

struct Ssd0323State {
    SSISlave ssidev;              // must stay first
    DisplayContext *ds;
    int32_t cmd_len;              // bytes of the pending command collected, cmd included; 0..8
    int32_t cmd;                  // first byte of the pending command
    int32_t cmd_data[SSD0323_CMD_DATA_MAX];
    int32_t row, row_start, row_end;   // 0..79
    int32_t col, col_start, col_end;   // 0..63
    int32_t redraw;               // 0 or 1
    int32_t remap;                // remap byte; REMAP_VERTICAL used
    int32_t mode;                 // 0 command, 1 data
    uint8_t framebuffer[SSD0323_COLS * SSD0323_ROWS];   // high nibble is the left pixel
};
static_assert(offsetof(Ssd0323State, ssidev) == 0);

enum {
    REMAP_VERTICAL = 1 << 2,      // data advances down a column
};

// Data bytes each command takes; -1 for bytes that are no command.
static int ssd0323_cmd_data_len(int cmd)
{
    switch (cmd) {
    case 0x15: // set column
    case 0x75: // set row
        return 2;
    case 0x81: // contrast
    case 0xA0: // remap
    case 0xA1: // start line
    case 0xA2: // display offset
    case 0xA8: // multiplex ratio
    case 0xAD: // DC-DC
    case 0xB1: case 0xB2: case 0xB3: case 0xBC: case 0xBE: case 0xBF:
        return 1;
    case 0xB8: // grey-scale table
        return 8;
    case 0x84: case 0x85: case 0x86: // current range
    case 0xA4: case 0xA5: case 0xA6: case 0xA7: // display mode
    case 0xAE: case 0xAF: // display off, on
    case 0xE3: // no operation
    case 0xFF:
        return 0;
    default:
        return -1;
    }
}

static void ssd0323_command(Ssd0323State *s)
{
    switch (s->cmd) {
    case 0x15:
        s->col = s->col_start = s->cmd_data[0] % SSD0323_COLS;
        s->col_end = s->cmd_data[1] % SSD0323_COLS;
        break;
    case 0x75:
        s->row = s->row_start = s->cmd_data[0] % SSD0323_ROWS;
        s->row_end = s->cmd_data[1] % SSD0323_ROWS;
        break;
    case 0xA0:
        s->remap = s->cmd_data[0];
        break;
    }
}

static void ssd0323_data(Ssd0323State *s, uint8_t data)
{
    s->framebuffer[s->col + SSD0323_COLS * s->row] = data;
    s->redraw = 1;
    if (s->remap & REMAP_VERTICAL) {
        if (++s->row > s->row_end) {
            s->row = s->row_start;
            if (++s->col > s->col_end)
                s->col = s->col_start;
        }
    } else {
        if (++s->col > s->col_end) {
            s->col = s->col_start;
            if (++s->row > s->row_end)
                s->row = s->row_start;
        }
    }
}

static uint32_t ssd0323_transfer(SSISlave *dev, uint32_t value)
{
    Ssd0323State *s = (Ssd0323State *)dev;
    uint8_t byte = (uint8_t)value;
    if (s->mode == 1) {
        ssd0323_data(s, byte);
        return 0;
    }
    if (s->cmd_len == 0)
        s->cmd = byte;
    else
        s->cmd_data[s->cmd_len - 1] = byte;
    s->cmd_len++;
    int need = ssd0323_cmd_data_len(s->cmd);
    if (need < 0) {
        fprintf(stderr, "ssd0323: error: Unknown command: 0x%x\n", s->cmd);
        s->cmd_len = 0;
        return 0;
    }
    // At least, not equal: a pending count never runs past cmd_data.
    if (s->cmd_len - 1 >= need) {
        ssd0323_command(s);
        s->cmd_len = 0;
    }
    return 0;
}

static void ssd0323_cd(void *opaque, int, int level)
{
    Ssd0323State *s = (Ssd0323State *)opaque;
    s->mode = level ? 1 : 0;
}

// The 16 grey levels as the bytes of one host pixel, low address first.
static void ssd0323_palette(int depth, uint8_t pal[16][4])
{
    for (int i = 0; i < 16; i++) {
        int n = i * 2 + (i >> 3);
        switch (depth) {
        case 15:
            pal[i][0] = (uint8_t)(n | (n << 5));
            pal[i][1] = (uint8_t)((n << 2) | (n >> 3));
            break;
        case 16:
            pal[i][0] = (uint8_t)(n | (n << 6) | ((n << 1) & 0x20));
            pal[i][1] = (uint8_t)((n << 3) | (n >> 2));
            break;
        default:
            pal[i][0] = pal[i][1] = pal[i][2] = pal[i][3] = (uint8_t)((i << 4) | i);
            break;
        }
    }
}

static void ssd0323_update_display(void *opaque)
{
    Ssd0323State *s = (Ssd0323State *)opaque;
    if (!s->redraw)
        return;
    PixelSurface *surf = s->ds->surface;
    int depth = surf->layout.bits_per_pixel;
    int bpp;
    switch (depth) {
    case 0: return;
    case 15: case 16: bpp = 2; break;
    case 24: bpp = 3; break;
    case 32: bpp = 4; break;
    default:
        fprintf(stderr, "ssd0323: error: Bad color depth\n");
        return;
    }
    // A smaller surface than ours (another console's size) is not drawn past.
    int width = SSD0323_COLS * 2 * SSD0323_MAGNIFY, height = SSD0323_SHOWN_ROWS * SSD0323_MAGNIFY;
    if (surf->width < width || surf->height < height)
        return;
    uint8_t pal[16][4];
    ssd0323_palette(depth, pal);
    for (int y = 0; y < SSD0323_SHOWN_ROWS; y++) {
        uint8_t *line = surf->pixels + (size_t)surf->line_bytes * y * SSD0323_MAGNIFY;
        uint8_t *d = line;
        const uint8_t *src = s->framebuffer + SSD0323_COLS * y;
        for (int x = 0; x < SSD0323_COLS; x++) {
            for (int half = 0; half < 2; half++) {
                const uint8_t *c = pal[half ? src[x] & 15 : src[x] >> 4];
                for (int k = 0; k < SSD0323_MAGNIFY; k++, d += bpp)
                    memcpy(d, c, (size_t)bpp);
            }
        }
        for (int k = 1; k < SSD0323_MAGNIFY; k++)
            memcpy(line + (size_t)surf->line_bytes * k, line, (size_t)(width * bpp));
    }
    s->redraw = 0;
    display_notify_update(s->ds, 0, 0, width, height);
}

static void ssd0323_invalidate(void *opaque)
{
    ((Ssd0323State *)opaque)->redraw = 1;
}

static void ssd0323_state_walk(StateStream *f, Ssd0323State *s, StateDir dir)
{
    walk_i32(f, dir, &s->cmd_len);
    walk_i32(f, dir, &s->cmd);
    for (int i = 0; i < SSD0323_CMD_DATA_MAX; i++)
        walk_i32(f, dir, &s->cmd_data[i]);
    walk_i32(f, dir, &s->row);
    walk_i32(f, dir, &s->row_start);
    walk_i32(f, dir, &s->row_end);
    walk_i32(f, dir, &s->col);
    walk_i32(f, dir, &s->col_start);
    walk_i32(f, dir, &s->col_end);
    walk_i32(f, dir, &s->redraw);
    walk_i32(f, dir, &s->remap);
    walk_i32(f, dir, &s->mode);
    walk_bytes(f, dir, s->framebuffer, (int)sizeof(s->framebuffer));
}

static void ssd0323_state_save(StateStream *f, void *opaque)
{
    ssd0323_state_walk(f, (Ssd0323State *)opaque, STATE_SAVE);
}

static int ssd0323_state_load(StateStream *f, void *opaque, int version)
{
    Ssd0323State *s = (Ssd0323State *)opaque;
    if (version != 1)
        return -EINVAL;
    Ssd0323State t = *s;
    ssd0323_state_walk(f, &t, STATE_LOAD);
    if (stream_has_error(f))
        return -EIO;
    // These index cmd_data and the RAM.
    if (t.cmd_len < 0 || t.cmd_len > SSD0323_CMD_DATA_MAX)
        return -EINVAL;
    for (int32_t v : {t.row, t.row_start, t.row_end})
        if (v < 0 || v >= SSD0323_ROWS)
            return -EINVAL;
    for (int32_t v : {t.col, t.col_start, t.col_end})
        if (v < 0 || v >= SSD0323_COLS)
            return -EINVAL;
    if (t.mode != 0 && t.mode != 1)
        return -EINVAL;
    *s = t;
    s->redraw = 1;
    return 0;
}

static int ssd0323_init(SSISlave *dev)
{
    Ssd0323State *s = (Ssd0323State *)dev;
    s->col_end = SSD0323_COLS - 1;
    s->row_end = SSD0323_ROWS - 1;
    s->ds = console_new_graphic(ssd0323_update_display, ssd0323_invalidate, nullptr, nullptr, s);
    if (!s->ds)
        return -1;
    console_resize_surface(s->ds, SSD0323_COLS * 2 * SSD0323_MAGNIFY,
                           SSD0323_SHOWN_ROWS * SSD0323_MAGNIFY);
    vdev_declare_gpio_in(&s->ssidev.qdev, ssd0323_cd, 1);
    register_state_section("ssd0323_oled", -1, 1, ssd0323_state_save, ssd0323_state_load, s);
    return 0;
}

static SsiSlaveDescriptor ssd0323_descriptor = {
    .vdev = {.name = "ssd0323", .size = sizeof(Ssd0323State)},
    .init = ssd0323_init,
    .transfer = ssd0323_transfer,
};

void ssd0323_register(void)
{
    ssi_slave_kind_register(&ssd0323_descriptor);
}
