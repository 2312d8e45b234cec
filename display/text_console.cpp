// Text consoles: the "vc" character devices, a small VT100 terminal drawing
// 8x16 glyphs, 512 rows of scroll-back and the 16-byte key queue.
//
// Screen row y is ring row (ring_top + y) mod 512; view_top differs from
// ring_top only while the user has scrolled back. Cursor rows past the
// screen are allowed (cursor-position sequences) and still address a ring
// row. Only the active console draws.
#include "display/console.h"

#include "runtime/chardev.h"
#include "runtime/clock.h"
#include "runtime/cutils.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

// Turns bytes written to a text console into cells and pixels, and key presses into bytes for its
// device. Devices are queued by console_new_text_chr and become consoles in
// console_attach_text_consoles. Output runs from console_chr_write through the state machine in
// console_putchar into the cell ring; the active console draws changed cells at once and reports
// one dirty rectangle per write. On a display with 0 bits per pixel, dirty cells are noted instead
// and handed over by console_text_update_cb. Keys pass through a queue that a timer helps to
// drain.
uint32_t console_colors[16];

// Eight normal colours, then their bright forms in the same order. In the index, bit 0 is red, bit
// 1 green and bit 2 blue.
static const uint32_t console_rgb[16] = {
    0xFF000000, 0xFFAA0000, 0xFF00AA00, 0xFFAAAA00, 0xFF0000AA, 0xFFAA00AA, 0xFF00AAAA, 0xFFAAAAAA,
    0xFF000000, 0xFFFF0000, 0xFF00FF00, 0xFFFFFF00, 0xFF0000FF, 0xFFFF00FF, 0xFF00FFFF, 0xFFFFFFFF,
};

enum { MAX_PENDING_TEXT_CONSOLES = 128 };
// The largest size text accepted, in pixels either way.
enum { TEXT_CONSOLE_MAX_PIXELS = 8192 };
// Escape parameters stop growing here, far beyond any screen.
enum { CSI_PARAM_MAX = 0xFFFFFF };

struct PendingTextConsole {
    CharDevice *chr;
    char *size;         // nullptr: follow the display
};
static PendingTextConsole pending[MAX_PENDING_TEXT_CONSOLES];
static int pending_count;
// The colour table is built once, for the depth the display has when the first console is created.
static int colors_computed;

void text_console_reset_pending(void)
{
    for (int i = 0; i < pending_count; i++)
        mem_free(pending[i].size);
    pending_count = 0;
    colors_computed = 0;
}

static int surface_bpp(const VirtualConsole *vc)
{
    return vc->display->surface->layout.bits_per_pixel;
}

// The remainder keeps rows past the screen inside the ring: ring_top 500 and y 20 give row 8.
static int ring_row(const VirtualConsole *vc, int y)
{
    return (vc->ring_top + (unsigned)y % CONSOLE_RING_ROWS) % CONSOLE_RING_ROWS;
}

static CharCell *cell_at(VirtualConsole *vc, int ring, int x)
{
    return &vc->cells[ring * vc->cols + x];
}

static CellAttributes cell_attributes(const CharCell *c)
{
    return (CellAttributes)(c->attr_lo | c->attr_hi << 8);
}

static void cell_set(CharCell *c, uint8_t ch, CellAttributes a)
{
    c->ch = ch;
    c->attr_lo = (uint8_t)a;
    c->attr_hi = (uint8_t)(a >> 8);
}

// ---- colours and glyphs

static uint32_t color_for_bpp(uint32_t c, int bpp)
{
    uint32_t v;
    // Keeps the upper bits of each channel, drops the top byte and repeats the pixel to fill 32
    // bits: 0xFFAA0000 becomes 0xA800A800 at 16 bits and 0xA0A0A0A0 at 8.
    switch (bpp) {
    case 15:
        v = ((c >> 9) & 0x7C00) | ((c >> 6) & 0x3E0) | ((c & 0xFF) >> 3);
        return v | v << 16;
    case 16:
        v = ((c >> 8) & 0xF800) | ((c >> 5) & 0x7E0) | ((c & 0xFF) >> 3);
        return v | v << 16;
    case 8:
        // 3-3-2 direct colour in every byte, so one store writes four pixels.
        v = ((c >> 16) & 0xE0) | ((c >> 11) & 0x1C) | ((c >> 6) & 0x03);
        return v * 0x01010101u;
    default:
        return c;
    }
}

void console_colors_for_display(DisplayContext *ds)
{
    int bpp = ds->surface->layout.bits_per_pixel;
    for (int i = 0; i < 16; i++)
        console_colors[i] = color_for_bpp(console_rgb[i], bpp);
}

// Byte masks of four 8-bit pixels for a nibble (leftmost pixel at the lowest
// address) and of two 16-bit pixels for two bits (left pixel in the low half).
static uint32_t nibble_mask8(unsigned n)
{
    // n 8, the leftmost pixel alone, gives 0x000000FF; n 1 gives 0xFF000000.
    uint32_t m = 0;
    for (int k = 0; k < 4; k++)
        if (n & (8 >> k))
            m |= 0xFFu << (8 * k);
    return m;
}

static uint32_t pair_mask16(unsigned n)
{
    return (n & 2 ? 0xFFFFu : 0) | (n & 1 ? 0xFFFF0000u : 0);
}

// memcpy, because a glyph's address need not be aligned for a 32-bit store.
static void store32(uint8_t *p, uint32_t v)
{
    memcpy(p, &v, 4);
}

static void console_draw_glyph(DisplayContext *ds, int col, int row, int ch, CellAttributes attr)
{
    PixelSurface *s = ds->surface;
    int bpp = s->layout.bits_per_pixel;
    int bytes = (bpp + 7) / 8;
    if (bpp != 8 && bpp != 15 && bpp != 16 && bpp != 32)
        return;
    // Never past the surface, whatever size the console believes it has.
    if (col < 0 || row < 0 || (col + 1) * 8 > s->width || (row + 1) * 16 > s->height)
        return;
    // Bold takes both colours from the bright half of the table; inverse then swaps the two.
    int bright = attr & CELL_BOLD ? 8 : 0;
    uint32_t fg = console_colors[bright + (attr & 7)];
    uint32_t bg = console_colors[bright + ((attr >> 4) & 7)];
    if (attr & CELL_INVERSE) {
        uint32_t t = fg;
        fg = bg;
        bg = t;
    }
    uint8_t *line = s->pixels + (size_t)row * 16 * s->line_bytes + (size_t)col * 8 * bytes;
    const uint8_t *glyph = &console_font_8x16[(ch & 0xFF) * 16];
    for (int i = 0; i < 16; i++, line += s->line_bytes) {
        unsigned g = glyph[i];
        if ((attr & CELL_UNDERLINE) && (i == 13 || i == 14))
            g = 0xFF;
        switch (bpp) {
        case 8:
            for (int w = 0; w < 2; w++) {
                uint32_t m = nibble_mask8((g >> (4 - 4 * w)) & 15);
                store32(line + 4 * w, (fg & m) | (bg & ~m));
            }
            break;
        case 15:
        case 16:
            for (int w = 0; w < 4; w++) {
                uint32_t m = pair_mask16((g >> (6 - 2 * w)) & 3);
                store32(line + 4 * w, (fg & m) | (bg & ~m));
            }
            break;
        case 32:
            for (int k = 0; k < 8; k++)
                store32(line + 4 * k, g & (0x80 >> k) ? fg : bg);
            break;
        }
    }
}

// The right and lower edges are exclusive, so their difference to the left and upper ones is the
// size to report.
static void pixel_dirty_add(VirtualConsole *vc, int x0, int y0, int x1, int y1)
{
    if (x0 < vc->pixel_dirty_x0)
        vc->pixel_dirty_x0 = x0;
    if (y0 < vc->pixel_dirty_y0)
        vc->pixel_dirty_y0 = y0;
    if (x1 > vc->pixel_dirty_x1)
        vc->pixel_dirty_x1 = x1;
    if (y1 > vc->pixel_dirty_y1)
        vc->pixel_dirty_y1 = y1;
}

// Screen row of a ring row in the current view, or rows and more when hidden.
static int view_row(const VirtualConsole *vc, int ring)
{
    int s = ring - vc->view_top;
    return s < 0 ? s + CONSOLE_RING_ROWS : s;
}

static void console_show_cell(VirtualConsole *vc, int x, int y)
{
    if (vc != active_console)
        return;
    // With 0 bits per pixel there is nothing to draw on, so the cell is noted for
    // console_text_update_cb. Unlike the pixel rectangle, this one includes its last column and
    // row.
    if (surface_bpp(vc) == 0) {
        if (x < vc->cell_dirty_x0)
            vc->cell_dirty_x0 = x;
        if (x > vc->cell_dirty_x1)
            vc->cell_dirty_x1 = x;
        if (y < vc->cell_dirty_y0)
            vc->cell_dirty_y0 = y;
        if (y > vc->cell_dirty_y1)
            vc->cell_dirty_y1 = y;
        return;
    }
    int r = ring_row(vc, y);
    int s = view_row(vc, r);
    // Hidden because the user has scrolled back, or past the screen. The cell itself is already
    // stored and shows up in a later redraw.
    if (s >= vc->rows)
        return;
    CharCell *c = cell_at(vc, r, x);
    console_draw_glyph(vc->display, x, s, c->ch, cell_attributes(c));
    pixel_dirty_add(vc, 8 * x, 16 * s, 8 * x + 8, 16 * s + 16);
}

static void console_toggle_cursor(VirtualConsole *vc, int show)
{
    if (vc != active_console)
        return;
    if (surface_bpp(vc) == 0) {
        vc->cursor_dirty = 1;
        return;
    }
    // After the last column is written the cursor stands at cols, waiting to wrap, so it is shown
    // on the last cell.
    int x = vc->cursor_x < vc->cols ? vc->cursor_x : vc->cols - 1;
    int r = ring_row(vc, vc->cursor_y);
    int s = view_row(vc, r);
    if (s >= vc->rows)
        return;
    CharCell *c = cell_at(vc, r, x);
    // Hiding the cursor means drawing the cell as stored. Showing it uses the default colours
    // reversed, whatever colours the cell has.
    CellAttributes a = show ? (CellAttributes)(vc->default_attributes ^ CELL_INVERSE) : cell_attributes(c);
    console_draw_glyph(vc->display, x, s, c->ch, a);
    pixel_dirty_add(vc, 8 * x, 16 * s, 8 * x + 8, 16 * s + 16);
}

// Fills pixel lines [y0, y1) of the first width pixels with one table colour.
static void fill_lines(PixelSurface *s, int y0, int y1, int width, uint32_t color)
{
    int bytes = (s->layout.bits_per_pixel + 7) / 8;
    // 24-bit surfaces are passed over, as in console_draw_glyph.
    if (bytes == 3 || bytes == 0 || bytes > 4)
        return;
    if (width > s->width)
        width = s->width;
    if (y1 > s->height)
        y1 = s->height;
    for (int y = y0; y < y1; y++) {
        uint8_t *p = s->pixels + (size_t)y * s->line_bytes;
        for (int x = 0; x < width; x++, p += bytes)
            memcpy(p, &color, bytes);
    }
}

static void console_redraw_text(VirtualConsole *vc)
{
    if (vc != active_console)
        return;
    if (surface_bpp(vc) == 0) {
        vc->cell_dirty_x0 = 0;
        vc->cell_dirty_y0 = 0;
        vc->cell_dirty_x1 = vc->cols - 1;
        vc->cell_dirty_y1 = vc->rows - 1;
        vc->cursor_dirty = 1;
        return;
    }
    PixelSurface *s = vc->display->surface;
    // The surface may be larger than the whole cells: 600 lines hold 37 rows, or 592 lines, and
    // the other 8 would keep old pixels.
    fill_lines(s, 0, s->height, s->width, console_colors[0]);
    for (int y = 0; y < vc->rows; y++) {
        // Goes by view_top, not ring_top, so a scrolled-back view is drawn as the user left it.
        int r = (vc->view_top + y) % CONSOLE_RING_ROWS;
        for (int x = 0; x < vc->cols; x++) {
            CharCell *c = cell_at(vc, r, x);
            console_draw_glyph(vc->display, x, y, c->ch, cell_attributes(c));
        }
    }
    console_toggle_cursor(vc, 1);
    display_notify_update(vc->display, 0, 0, s->width, s->height);
}

static void console_clear_cell(VirtualConsole *vc, int x, int y)
{
    cell_set(cell_at(vc, ring_row(vc, y), x), ' ', vc->default_attributes);
    console_show_cell(vc, x, y);
}

static void console_line_feed(VirtualConsole *vc)
{
    vc->cursor_y++;
    // Above the bottom row only the cursor moves. At the bottom the ring turns instead, and no
    // cells have to be copied.
    if (vc->cursor_y < vc->rows)
        return;
    vc->cursor_y = vc->rows - 1;
    // A view on the live screen follows it, while one scrolled back stays on the rows being read.
    // The comparison needs the old ring_top, so this comes before the step below.
    if (vc->view_top == vc->ring_top)
        vc->view_top = (vc->view_top + 1) % CONSOLE_RING_ROWS;
    vc->ring_top = (vc->ring_top + 1) % CONSOLE_RING_ROWS;
    // Counts the rows scroll_view may go back over, up to the size of the ring.
    if (vc->history_rows < CONSOLE_RING_ROWS)
        vc->history_rows++;
    // The ring row that now becomes the bottom line may still hold the oldest text, so it is
    // blanked before use.
    int bottom = ring_row(vc, vc->rows - 1);
    for (int x = 0; x < vc->cols; x++)
        cell_set(cell_at(vc, bottom, x), ' ', vc->default_attributes);
    if (vc != active_console || vc->view_top != vc->ring_top)
        return;
    if (surface_bpp(vc) == 0) {
        // The contents of each row have moved up, so the whole screen is dirty.
        vc->cell_dirty_x0 = 0;
        vc->cell_dirty_y0 = 0;
        vc->cell_dirty_x1 = vc->cols - 1;
        vc->cell_dirty_y1 = vc->rows - 1;
        return;
    }
    // Scroll the text area's pixels up by one text line, in place.
    PixelSurface *s = vc->display->surface;
    int bytes = (s->layout.bits_per_pixel + 7) / 8;
    int width = vc->cols * 8 < s->width ? vc->cols * 8 : s->width;
    int lines = vc->rows * 16 < s->height ? vc->rows * 16 : s->height;
    // Going from the top down, each line is read from 16 lines below before that line is itself
    // overwritten.
    for (int y = 0; y + 16 < lines; y++)
        memmove(s->pixels + (size_t)y * s->line_bytes, s->pixels + (size_t)(y + 16) * s->line_bytes,
                (size_t)width * bytes);
    int bg = (vc->default_attributes >> 4) & 7;
    // Just the freed text line is painted, in the background of the blank cells stored above.
    fill_lines(s, (vc->rows - 1) * 16, vc->rows * 16, vc->cols * 8, console_colors[bg]);
    vc->pixel_dirty_x0 = 0;
    vc->pixel_dirty_y0 = 0;
    vc->pixel_dirty_x1 = vc->cols * 8;
    vc->pixel_dirty_y1 = vc->rows * 16;
}

// ---- the terminal

static void select_rendition(VirtualConsole *vc, int code)
{
    // The foreground sits in the low four bits and the background in the next four: from 0x07,
    // code 31 gives 0x01 and code 44 then gives 0x41. Codes without a meaning here are ignored.
    CellAttributes &a = vc->attributes;
    switch (code) {
    case 0: a = vc->default_attributes; break;
    case 1: a |= CELL_BOLD; break;
    case 22: a &= ~CELL_BOLD; break;
    case 4: a |= CELL_UNDERLINE; break;
    case 24: a &= ~CELL_UNDERLINE; break;
    case 5: a |= CELL_BLINK; break;
    case 25: a &= ~CELL_BLINK; break;
    case 7: a |= CELL_INVERSE; break;
    case 27: a &= ~CELL_INVERSE; break;
    case 8: a |= CELL_INVISIBLE; break;
    case 28: a &= ~CELL_INVISIBLE; break;
    default:
        if (code >= 30 && code <= 37)
            a = (CellAttributes)((a & ~0x0F) | (code - 30));
        else if (code >= 40 && code <= 47)
            a = (CellAttributes)((a & ~0xF0) | (code - 40) << 4);
        break;
    }
}

// A missing parameter arrives as 0 and stands for one step.
static int at_least_one(int p)
{
    return p > 1 ? p : 1;
}

static void csi_final(VirtualConsole *vc, uint8_t b)
{
    int p0 = vc->params[0], p1 = vc->params[1];
    int last_col = vc->cols - 1;
    switch (b) {
    case 'A':
        vc->cursor_y -= at_least_one(p0);
        if (vc->cursor_y < 0)
            vc->cursor_y = 0;
        break;
    case 'B':
        vc->cursor_y += at_least_one(p0);
        if (vc->cursor_y > vc->rows - 1)
            vc->cursor_y = vc->rows - 1;
        break;
    case 'C':
        vc->cursor_x += at_least_one(p0);
        if (vc->cursor_x > last_col)
            vc->cursor_x = last_col;
        break;
    case 'D':
        vc->cursor_x -= at_least_one(p0);
        if (vc->cursor_x < 0)
            vc->cursor_x = 0;
        break;
    case 'G':
        // Parameters count from 1, columns from 0. The column may end up past the screen, and
        // console_print then wraps before writing.
        vc->cursor_x = p0 > 0 ? p0 - 1 : 0;
        break;
    case 'H':
    case 'f':
        // The row is the first parameter: ESC [ 5 ; 10 H sets cursor_y to 4 and cursor_x to 9.
        vc->cursor_x = p1 > 0 ? p1 - 1 : 0;
        vc->cursor_y = p0 > 0 ? p0 - 1 : 0;
        break;
    case 'J': {
        // Only screen rows and columns are cleared, wherever the cursor is.
        int cx = vc->cursor_x < last_col ? vc->cursor_x : last_col;
        switch (p0) {
        case 0:
            // Starts at the cursor itself, so a cursor waiting past the last column leaves its own
            // row as it is.
            for (int y = vc->cursor_y; y < vc->rows; y++)
                for (int x = y == vc->cursor_y ? vc->cursor_x : 0; x < vc->cols; x++)
                    console_clear_cell(vc, x, y);
            break;
        case 1:
            for (int y = 0; y <= vc->cursor_y && y < vc->rows; y++)
                for (int x = 0; x <= (y == vc->cursor_y ? cx : last_col); x++)
                    console_clear_cell(vc, x, y);
            break;
        case 2:
            for (int y = 0; y < vc->rows; y++)
                for (int x = 0; x < vc->cols; x++)
                    console_clear_cell(vc, x, y);
            break;
        }
        break;
    }
    case 'K': {
        // Clearing up to the cursor is limited to the last column, as the cursor may stand beyond
        // it.
        int cx = vc->cursor_x < last_col ? vc->cursor_x : last_col;
        int from, to;
        switch (p0) {
        case 0: from = vc->cursor_x; to = last_col; break;
        case 1: from = 0; to = cx; break;
        case 2: from = 0; to = last_col; break;
        default: return;
        }
        for (int x = from; x <= to; x++)
            console_clear_cell(vc, x, vc->cursor_y);
        break;
    }
    case 'm':
        // ESC [ m without a number arrives with param_count 1 and a 0, so it resets the
        // attributes. ESC [ 1 ; 31 m applies 1, then 31.
        for (int i = 0; i < vc->param_count && i < 3; i++)
            select_rendition(vc, vc->params[i]);
        break;
    case 's':
        vc->saved_x = vc->cursor_x;
        vc->saved_y = vc->cursor_y;
        break;
    case 'u':
        vc->cursor_x = vc->saved_x;
        vc->cursor_y = vc->saved_y;
        break;
    default:
        break;
    }
}

static void console_print(VirtualConsole *vc, uint8_t b)
{
    // The wrap waits until another character comes, so filling the last column of the bottom row
    // does not scroll by itself.
    if (vc->cursor_x >= vc->cols) {
        vc->cursor_x = 0;
        console_line_feed(vc);
    }
    cell_set(cell_at(vc, ring_row(vc, vc->cursor_y), vc->cursor_x), b, vc->attributes);
    console_show_cell(vc, vc->cursor_x, vc->cursor_y);
    vc->cursor_x++;
}

static void console_putchar(VirtualConsole *vc, uint8_t b)
{
    // State 0 is plain text, 1 follows ESC, and 2 is inside a sequence begun with ESC [. The state
    // is kept in the console, so a sequence may be split across writes.
    switch (vc->parse_state) {
    case 0:
        switch (b) {
        case 0x07:
        case 0x0E:
        case 0x0F:
            break;
        case 0x08:
            if (vc->cursor_x > 0)
                vc->cursor_x--;
            break;
        case 0x09: {
            // The next multiple of 8: column 3 goes to 8. On 80 columns, 72 goes to 80, where the
            // next character wraps, and a cursor already at 80 starts a new line.
            int n = vc->cursor_x + 8 - vc->cursor_x % 8;
            if (n > vc->cols) {
                vc->cursor_x = 0;
                console_line_feed(vc);
            } else {
                vc->cursor_x = n;
            }
            break;
        }
        case 0x0A:
            console_line_feed(vc);
            break;
        case 0x0D:
            vc->cursor_x = 0;
            break;
        case 0x1B:
            vc->parse_state = 1;
            break;
        default:
            console_print(vc, b);
            break;
        }
        break;
    case 1:
        if (b == '[') {
            vc->params[0] = vc->params[1] = vc->params[2] = 0;
            vc->param_count = 0;
            vc->parse_state = 2;
        } else {
            vc->parse_state = 0;
        }
        break;
    case 2:
        if (b >= '0' && b <= '9') {
            // Digits of a fourth or later parameter are read and discarded.
            if (vc->param_count < 3) {
                int &p = vc->params[vc->param_count];
                // The value before is at most 0xFFFFFF, so ten times it plus 9 still fits an int.
                p = p * 10 + (b - '0');
                if (p > CSI_PARAM_MAX)
                    p = CSI_PARAM_MAX;
            }
            break;
        }
        // Counts the parameter that has just ended. Stopping at 4 keeps the count beyond the three
        // slots without letting it grow on.
        if (vc->param_count < 3 + 1)
            vc->param_count++;
        if (b == ';')
            break;
        vc->parse_state = 0;
        csi_final(vc, b);
        break;
    }
}

int console_chr_write(CharDevice *chr, const uint8_t *buf, int len)
{
    VirtualConsole *vc = static_cast<VirtualConsole *>(chr->backend_state);
    // Starts with the edges inverted, so a write that draws nothing reports nothing, and the first
    // cell drawn sets all four edges.
    vc->pixel_dirty_x0 = vc->cols * 8;
    vc->pixel_dirty_y0 = vc->rows * 16;
    vc->pixel_dirty_x1 = 0;
    vc->pixel_dirty_y1 = 0;
    // The cursor is taken off at its old place before the text changes and drawn at the new one
    // afterwards; what both draw joins the dirty rectangle.
    console_toggle_cursor(vc, 0);
    for (int i = 0; i < len; i++)
        console_putchar(vc, buf[i]);
    console_toggle_cursor(vc, 1);
    if (surface_bpp(vc) != 0 && vc->pixel_dirty_x0 < vc->pixel_dirty_x1)
        display_notify_update(vc->display, vc->pixel_dirty_x0, vc->pixel_dirty_y0,
                              vc->pixel_dirty_x1 - vc->pixel_dirty_x0,
                              vc->pixel_dirty_y1 - vc->pixel_dirty_y0);
    return len;
}

// Before its console exists, and when none could be made, a "vc" device
// takes every byte and shows nothing.
static int text_console_discard(CharDevice *chr, const uint8_t *buf, int len)
{
    return len;
}

void console_chr_event_cb(CharDevice *chr, int event)
{
    if (event != CHARDEV_EVENT_FOCUS)
        return;
    int index = console_index_of(static_cast<VirtualConsole *>(chr->backend_state));
    if (index >= 0)
        console_activate((unsigned)index);
}

// ---- cells

static void reset_cell_dirty(VirtualConsole *vc)
{
    // A left edge beyond the right one means nothing is pending, which is what
    // console_text_update_cb tests.
    vc->cell_dirty_x0 = vc->cols;
    vc->cell_dirty_y0 = vc->rows;
    vc->cell_dirty_x1 = 0;
    vc->cell_dirty_y1 = 0;
}

// Sets cols and rows from the pixel size and keeps what fits of the old cells.
static void console_layout_cells(VirtualConsole *vc)
{
    int cols = vc->pixel_width / 8, rows = vc->pixel_height / 16;
    // Degenerate display sizes still get one cell.
    if (cols < 1)
        cols = 1;
    if (rows < 1)
        rows = 1;
    // Cells keep their ring row, so ring_top, view_top and the scroll-back stay valid; the new
    // width changes just the address of each cell.
    CharCell *cells = mem_new_zeroed<CharCell>((size_t)CONSOLE_RING_ROWS * cols);
    // On the first call there are no old cells and nothing is kept.
    int keep = vc->cells ? (vc->cols < cols ? vc->cols : cols) : 0;
    for (int r = 0; r < CONSOLE_RING_ROWS; r++)
        for (int x = 0; x < cols; x++) {
            CharCell *c = &cells[r * cols + x];
            if (x < keep)
                *c = vc->cells[r * vc->cols + x];
            else
                cell_set(c, ' ', vc->default_attributes);
        }
    mem_free(vc->cells);
    vc->cells = cells;
    // Changed after the copy, which needs the old width to find the old cells.
    vc->cols = cols;
    vc->rows = rows;
    reset_cell_dirty(vc);
}

void console_text_invalidate_cb(void *opaque)
{
    VirtualConsole *vc = static_cast<VirtualConsole *>(opaque);
    // A console that follows the display takes over its size here; one created with a size of its
    // own keeps it.
    if (surface_bpp(vc) == 0 && vc->kind == CONSOLE_TEXT) {
        vc->pixel_width = vc->display->surface->width;
        vc->pixel_height = vc->display->surface->height;
        console_layout_cells(vc);
    }
    console_redraw_text(vc);
}

void console_text_update_cb(void *opaque, uint32_t *cells)
{
    VirtualConsole *vc = static_cast<VirtualConsole *>(opaque);
    if (vc->cell_dirty_x0 <= vc->cell_dirty_x1) {
        for (int y = vc->cell_dirty_y0; y <= vc->cell_dirty_y1; y++) {
            int r = ring_row(vc, y);
            // A dirty row is written out over its full width, while the notification below names
            // the dirty columns alone.
            for (int x = 0; x < vc->cols; x++) {
                CharCell *c = cell_at(vc, r, x);
                CellAttributes a = cell_attributes(c);
                // Packs the character into bits 0 to 7, background into 8 to 11, foreground into
                // 12 to 15 and bold into bit 21: 'A' with attributes 0x07 gives 0x7041.
                cells[y * vc->cols + x] = c->ch | ((a >> 4) & 15) << 8 | (a & 15) << 12 |
                                          (a & CELL_BOLD ? 1u << 21 : 0);
            }
        }
        display_notify_update(vc->display, vc->cell_dirty_x0, vc->cell_dirty_y0,
                              vc->cell_dirty_x1 - vc->cell_dirty_x0 + 1,
                              vc->cell_dirty_y1 - vc->cell_dirty_y0 + 1);
        reset_cell_dirty(vc);
    }
    if (vc->cursor_dirty) {
        display_notify_text_cursor(vc->display, vc->cursor_x, vc->cursor_y);
        vc->cursor_dirty = 0;
    }
}

// ---- keys

void console_kbd_drain_cb(void *opaque)
{
    VirtualConsole *vc = static_cast<VirtualConsole *>(opaque);
    ConsoleKeyFifo *f = &vc->key_fifo;
    int n = chardev_frontend_can_read(vc->chardev);
    // The amount is limited by what the device can take now, what is queued and what buf holds.
    if (n > f->count)
        n = f->count;
    if (n > CONSOLE_KEY_FIFO_SIZE)
        n = CONSOLE_KEY_FIFO_SIZE;
    if (n > 0) {
        uint8_t buf[CONSOLE_KEY_FIFO_SIZE];
        for (int i = 0; i < n; i++) {
            buf[i] = f->buf[f->read_pos];
            f->read_pos = (f->read_pos + 1) % f->size;
        }
        // Taken off the queue before delivery, so keys queued while the receiver runs find the
        // count correct.
        f->count -= n;
        chardev_frontend_receive(vc->chardev, buf, n);
    }
    // What the device could not take yet is tried again from the timer.
    if (f->count > 0)
        vexa_arm_timer(vc->key_timer, vexa_read_clock(realtime_clock) + 1);
}

static void scroll_view(VirtualConsole *vc, int rows)
{
    // Rows on the screen are not scroll-back: with 25 rows at most 512 - 25 = 487 can be reached,
    // and fewer until that many lines have scrolled by.
    int span = vc->history_rows < CONSOLE_RING_ROWS - vc->rows ? vc->history_rows
                                                                : CONSOLE_RING_ROWS - vc->rows;
    // Adding the ring size keeps the remainder from being negative: ring_top 10 and span 40 give
    // 482.
    int oldest = ((vc->ring_top - span) % CONSOLE_RING_ROWS + CONSOLE_RING_ROWS) % CONSOLE_RING_ROWS;
    // Moves row by row and stops at the live screen or, going back, at the oldest row, so a page
    // of 10 may move less.
    for (; rows > 0; rows--) {
        if (vc->view_top == vc->ring_top)
            break;
        vc->view_top = (vc->view_top + 1) % CONSOLE_RING_ROWS;
    }
    for (; rows < 0; rows++) {
        if (vc->view_top == oldest)
            break;
        vc->view_top = (vc->view_top + CONSOLE_RING_ROWS - 1) % CONSOLE_RING_ROWS;
    }
}

void console_feed_keysym(int key)
{
    VirtualConsole *vc = active_console;
    if (!vc || vc->kind == CONSOLE_GRAPHIC)
        return;
    switch (key) {
    // Scrolling keys change the view and are not sent to the device.
    case CONSOLE_KEY_CTRL_UP: scroll_view(vc, -1); console_redraw_text(vc); return;
    case CONSOLE_KEY_CTRL_DOWN: scroll_view(vc, 1); console_redraw_text(vc); return;
    case CONSOLE_KEY_CTRL_PAGEUP: scroll_view(vc, -10); console_redraw_text(vc); return;
    case CONSOLE_KEY_CTRL_PAGEDOWN: scroll_view(vc, 10); console_redraw_text(vc); return;
    }
    uint8_t buf[8];
    int len = 0;
    // These codes carry a number: 0xE103 sends ESC [ 3 ~ and 0xE10F sends ESC [ 1 5 ~.
    if (key >= 0xE100 && key <= 0xE11F) {
        int n = key - 0xE100;
        buf[len++] = 0x1B;
        buf[len++] = '[';
        if (n >= 10)
            buf[len++] = (uint8_t)('0' + n / 10);
        buf[len++] = (uint8_t)('0' + n % 10);
        buf[len++] = '~';
    } else if (key >= 0xE120 && key <= 0xE17F) {
        buf[len++] = 0x1B;
        buf[len++] = '[';
        // The low byte is the final character: 0xE141 sends ESC [ A.
        buf[len++] = (uint8_t)key;
    } else {
        buf[len++] = (uint8_t)key;
    }
    // With no reader the key is dropped here and takes no room in the queue.
    if (!vc->chardev || !vc->chardev->read)
        return;
    ConsoleKeyFifo *f = &vc->key_fifo;
    // Bytes that find the queue full are dropped.
    for (int i = 0; i < len && f->count < f->size; i++) {
        f->buf[f->write_pos] = buf[i];
        f->write_pos = (f->write_pos + 1) % f->size;
        f->count++;
    }
    // Delivery is tried at once; the timer serves what is left over.
    console_kbd_drain_cb(vc);
}

// ---- requests and creation

// Reads "W[C][xH[C]]": C counts cells (8 pixels across, 16 down). Without
// "x" the height stays *height.
static void parse_size(const char *text, int *width, int *height)
{
    char *end;
    // "80Cx25C" gives 640 by 400, "800x600" is taken as pixels. A minus sign makes strtoull return
    // a huge number, which the limit of 8193 turns into a size the caller refuses. Limiting before
    // multiplying also keeps the product within an int.
    unsigned long long v = strtoull(text, &end, 10);
    if (v > TEXT_CONSOLE_MAX_PIXELS + 1ull)
        v = TEXT_CONSOLE_MAX_PIXELS + 1ull;
    if (*end == 'C') {
        v *= 8;
        end++;
    }
    *width = (int)v;
    if (*end == 'x') {
        v = strtoull(end + 1, &end, 10);
        if (v > TEXT_CONSOLE_MAX_PIXELS + 1ull)
            v = TEXT_CONSOLE_MAX_PIXELS + 1ull;
        if (*end == 'C')
            v *= 16;
        *height = (int)v;
    }
}

CharDevice *console_new_text_chr(const char *size)
{
    if (size) {
        // The height starts at the smallest value accepted, so a size that names just a width
        // passes the check.
        int w, h = 16;
        parse_size(size, &w, &h);
        if (w < 8 || h < 16 || w > TEXT_CONSOLE_MAX_PIXELS || h > TEXT_CONSOLE_MAX_PIXELS) {
            fprintf(stderr, "Invalid text console size '%s'\n", size);
            return nullptr;
        }
    }
    CharDevice *chr = chardev_alloc();
    if (pending_count >= MAX_PENDING_TEXT_CONSOLES) {
        fprintf(stderr, "Too many text consoles\n");
        exit(1);
    }
    chr->write = text_console_discard;
    pending[pending_count].chr = chr;
    // Copied, because it is read again later, when the consoles are attached.
    pending[pending_count].size = size ? text_dup(size) : nullptr;
    pending_count++;
    return chr;
}

static void text_console_create(DisplayContext *ds, CharDevice *chr, const char *size)
{
    VirtualConsole *vc = mem_new_zeroed<VirtualConsole>();
    // The first console made becomes the active one; console_show follows at the end, once its
    // cells and size exist.
    int shown = !active_console;
    if (shown)
        active_console = vc;
    vc->display = ds;
    vc->kind = size ? CONSOLE_TEXT_FIXED : CONSOLE_TEXT;
    consoles[console_count++] = vc;
    chr->backend_state = vc;
    chr->write = console_chr_write;
    chr->send_event = console_chr_event_cb;
    vc->chardev = chr;
    vc->key_fifo = {vc->key_fifo_bytes, CONSOLE_KEY_FIFO_SIZE, 0, 0, 0};
    vc->key_timer = vexa_new_timer(realtime_clock, console_kbd_drain_cb, vc);
    if (!colors_computed) {
        console_colors_for_display(ds);
        colors_computed = 1;
    }
    vc->view_top = vc->ring_top = 0;
    vc->ring_rows = CONSOLE_RING_ROWS;
    // A size without a height gets the display's height here, not the 16 used for the check.
    int w = ds->surface->width, h = ds->surface->height;
    if (size)
        parse_size(size, &w, &h);
    vc->pixel_width = w;
    vc->pixel_height = h;
    vc->hw_invalidate = console_text_invalidate_cb;
    vc->hw_text_update = console_text_update_cb;
    vc->hw_opaque = vc;
    // Colour 7 on colour 0: light grey on black.
    vc->default_attributes = 0x0007;
    vc->attributes = vc->default_attributes;
    // Depends on the pixel size and the default attributes set above, which blank the new cells.
    console_layout_cells(vc);
    // The first console shown gives the display its own size, as a switch
    // would; otherwise it would draw past a smaller surface.
    if (shown)
        console_show(vc);
    chardev_reset(chr);
}

void console_attach_text_consoles(DisplayContext *ds)
{
    for (int i = 0; i < pending_count; i++) {
        // A device that finds the table full stays usable and shows nothing.
        if (console_count < MAX_CONSOLES)
            text_console_create(ds, pending[i].chr, pending[i].size);
        // Released whether or not a console was made, since text_console_create has finished
        // reading it.
        mem_free(pending[i].size);
        pending[i].size = nullptr;
    }
    pending_count = 0;
}
