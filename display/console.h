// Console layer: display state, surfaces, observers and the console table
// shared by the graphics adapters, the text consoles and the front-ends.
//
// An adapter draws into the PixelSurface of its DisplayContext; front-ends
// hang a DisplayObserver on the context and hear of every change. Up to 12
// consoles share the display, graphic ones ahead of text ones; only the
// active console draws or resizes. Main thread only.
#pragma once
#include <cstdint>

struct CharDevice;
struct ClockTimer;
struct DisplayContext;

struct PixelLayout {
    uint8_t bits_per_pixel;
    uint8_t bytes_per_pixel;        // bits_per_pixel / 8, rounded down
    uint8_t depth;                  // colour bits
    uint32_t red_mask, green_mask, blue_mask, alpha_mask;
    uint8_t red_shift, green_shift, blue_shift, alpha_shift;
    uint8_t red_max, green_max, blue_max, alpha_max;
    uint8_t red_bits, green_bits, blue_bits, alpha_bits;
};

struct PixelSurface {
    uint8_t flags;                  // SURFACE_*
    int width;                      // pixels per line (cells on a character-cell display)
    int height;                     // lines
    int line_bytes;                 // from one line to the next
    uint8_t *pixels;                // first line
    PixelLayout layout;
};
enum {
    SURFACE_BIG_ENDIAN = 0x01,      // a viewer's pixel format only
    SURFACE_OWNS_PIXELS = 0x02,     // pixels freed with the surface
    SURFACE_HOST_PIXELS = 0x04,     // pixels are the host window's memory
};

struct SurfaceAllocator {
    PixelSurface *(*create)(int width, int height);
    PixelSurface *(*resize)(PixelSurface *surface, int width, int height);   // may return a new record
    void (*free)(PixelSurface *surface);
};

struct DisplayObserver {
    int idle;                       // nobody to show the display to; informative only
    uint64_t refresh_interval_ms;   // period asked for, 0 for none
    void (*update)(DisplayContext *ds, int x, int y, int w, int h);     // required
    void (*resize)(DisplayContext *ds);                                 // required
    void (*setdata)(DisplayContext *ds);
    void (*refresh)(DisplayContext *ds);
    void (*copy)(DisplayContext *ds, int src_x, int src_y, int dst_x, int dst_y, int w, int h);
    void (*fill)(DisplayContext *ds, int x, int y, int w, int h, uint32_t colour);
    void (*text_cursor)(DisplayContext *ds, int x, int y);
    DisplayObserver *next;
};

struct DisplayContext {
    PixelSurface *surface;          // replaced on resize; only through allocator
    void *opaque;                   // front-end data
    ClockTimer *refresh_timer;      // runs gui_refresh_tick
    SurfaceAllocator *allocator;
    DisplayObserver *observers;     // newest first
    void (*mouse_set_hook)(int x, int y, int visible);
    void (*cursor_define_hook)(int width, int height, int bpp, int hot_x, int hot_y,
                               uint8_t *image, uint8_t *mask);
    DisplayContext *next;           // display registry link
};

typedef void ConsoleHwUpdateFn(void *opaque);
typedef void ConsoleHwInvalidateFn(void *opaque);
typedef void ConsoleHwScreenDumpFn(void *opaque, const char *filename);
typedef void ConsoleHwTextUpdateFn(void *opaque, uint32_t *cells);

enum ConsoleKind { CONSOLE_GRAPHIC = 0, CONSOLE_TEXT = 1, CONSOLE_TEXT_FIXED = 2 };

// 16-bit text attributes: foreground 0-3, background 4-7, flags above.
typedef uint16_t CellAttributes;
enum {
    CELL_BOLD = 0x100,          // bright half of the colour table
    CELL_UNDERLINE = 0x200,
    CELL_BLINK = 0x400,         // stored, not drawn
    CELL_INVERSE = 0x800,
    CELL_INVISIBLE = 0x1000,    // stored, not drawn
};

// One packed text cell: the character, then its attributes (low byte first).
struct CharCell {
    uint8_t ch;
    uint8_t attr_lo, attr_hi;
};
static_assert(sizeof(CharCell) == 3);

// Key values front-ends give a text console besides plain characters.
enum {
    CONSOLE_KEY_BACKSPACE = 0x7F,
    CONSOLE_KEY_HOME = 0xE101,
    CONSOLE_KEY_DELETE = 0xE103,
    CONSOLE_KEY_END = 0xE104,
    CONSOLE_KEY_PAGEUP = 0xE105,
    CONSOLE_KEY_PAGEDOWN = 0xE106,
    CONSOLE_KEY_UP = 0xE141,
    CONSOLE_KEY_DOWN = 0xE142,
    CONSOLE_KEY_RIGHT = 0xE143,
    CONSOLE_KEY_LEFT = 0xE144,
    CONSOLE_KEY_CTRL_UP = 0xE400,
    CONSOLE_KEY_CTRL_DOWN = 0xE401,
    CONSOLE_KEY_CTRL_LEFT = 0xE402,
    CONSOLE_KEY_CTRL_RIGHT = 0xE403,
    CONSOLE_KEY_CTRL_HOME = 0xE404,
    CONSOLE_KEY_CTRL_END = 0xE405,
    CONSOLE_KEY_CTRL_PAGEUP = 0xE406,
    CONSOLE_KEY_CTRL_PAGEDOWN = 0xE407,
};

enum { MAX_CONSOLES = 12, CONSOLE_RING_ROWS = 512, CONSOLE_KEY_FIFO_SIZE = 16 };

struct ConsoleKeyFifo {
    uint8_t *buf;
    int size;
    int count;
    int write_pos;
    int read_pos;
};

struct VirtualConsole {
    ConsoleKind kind;
    DisplayContext *display;
    ConsoleHwUpdateFn *hw_update;
    ConsoleHwInvalidateFn *hw_invalidate;
    ConsoleHwScreenDumpFn *hw_screen_dump;
    ConsoleHwTextUpdateFn *hw_text_update;
    void *hw_opaque;
    int pixel_width, pixel_height;  // surface size wanted while active
    int cols, rows;                 // text grid
    int ring_rows;                  // CONSOLE_RING_ROWS
    int history_rows;               // rows scrolled off the top, at most ring_rows
    int cursor_x, cursor_y;         // cursor_x == cols: wrap before the next character
    int saved_x, saved_y;
    int view_top, ring_top;         // ring rows shown at the top / top of the live screen
    CellAttributes default_attributes, attributes;
    CharCell *cells;                // ring_rows x cols
    int cell_dirty_x0, cell_dirty_x1, cell_dirty_y0, cell_dirty_y1;     // inclusive
    int cursor_dirty;
    int pixel_dirty_x0, pixel_dirty_y0, pixel_dirty_x1, pixel_dirty_y1; // x1, y1 exclusive
    int parse_state;                // 0 normal, 1 escape, 2 CSI
    int params[3];
    int param_count;
    CharDevice *chardev;
    ConsoleKeyFifo key_fifo;
    uint8_t key_fifo_bytes[CONSOLE_KEY_FIFO_SIZE];
    ClockTimer *key_timer;          // drains key_fifo
};

// ---- console table and graphic consoles

extern VirtualConsole *consoles[MAX_CONSOLES];
extern int console_count;
extern VirtualConsole *active_console;      // nullptr until the first console exists

// A new graphic console on a new 640x480 display; nullptr when 12 consoles exist.
DisplayContext *console_new_graphic(ConsoleHwUpdateFn *update, ConsoleHwInvalidateFn *invalidate,
                                    ConsoleHwScreenDumpFn *screen_dump,
                                    ConsoleHwTextUpdateFn *text_update, void *opaque);
void console_activate(unsigned index);
void console_resize_surface(DisplayContext *ds, int width, int height);
void console_copy_area(DisplayContext *ds, int src_x, int src_y, int dst_x, int dst_y, int w, int h);
void console_hw_refresh(void);
void console_hw_invalidate(void);
void console_hw_screen_dump(const char *filename);
void console_hw_text_refresh(uint32_t *cells);
int console_active_is_graphic(void);
int console_active_is_fixed_size(void);

// Makes a console the active one and gives the display its size, as a
// switch does (without saving the previous console's size).
void console_show(VirtualConsole *vc);
// Index of a console in the table, -1 when absent.
int console_index_of(VirtualConsole *vc);

// A registered display with the default allocator and a 640x480 surface,
// for start-up when no adapter made one.
DisplayContext *display_context_new_default(void);

// Empties the console table and the pending text consoles; records stay
// allocated (tests start each case from an empty table).
void console_table_reset(void);

// ---- surfaces

PixelSurface *surface_alloc_default(int width, int height);
PixelSurface *surface_realloc_default(PixelSurface *surface, int width, int height);
void surface_free_default(PixelSurface *surface);
extern SurfaceAllocator default_surface_allocator;

PixelSurface *surface_wrap_pixels(int width, int height, int bpp, int line_bytes, uint8_t *pixels);
int surface_is_shared(PixelSurface *surface);
PixelLayout pixel_layout_for_depth(int bpp);
PixelLayout pixel_layout_for_depth_swapped(int bpp);

// ---- observers, told in list order

void display_observer_register(DisplayContext *ds, DisplayObserver *obs);  // at the head
void display_notify_update(DisplayContext *ds, int x, int y, int w, int h);
void display_notify_resize(DisplayContext *ds);
void display_notify_setdata(DisplayContext *ds);
// Observers without a copy operation get an update of the destination.
void display_notify_copy(DisplayContext *ds, int src_x, int src_y, int dst_x, int dst_y, int w, int h);
void display_notify_fill(DisplayContext *ds, int x, int y, int w, int h, uint32_t colour);
void display_notify_text_cursor(DisplayContext *ds, int x, int y);

// ---- text consoles

// The "vc" back-end: a device queued until console_attach_text_consoles;
// nullptr (with a message) when the size text gives no columns or rows.
CharDevice *console_new_text_chr(const char *size);
void console_attach_text_consoles(DisplayContext *ds);
int console_chr_write(CharDevice *chr, const uint8_t *buf, int len);
void console_chr_event_cb(CharDevice *chr, int event);
void console_text_invalidate_cb(void *opaque);
void console_text_update_cb(void *opaque, uint32_t *cells);
void console_feed_keysym(int key);
void console_colors_for_display(DisplayContext *ds);
void console_kbd_drain_cb(void *opaque);

// The 8x16 glyphs of code page 437, 16 bytes each, bit 7 leftmost.
extern const uint8_t console_font_8x16[256 * 16];
// The console colour table in the display's pixel form (normal 0-7, bright 8-15).
extern uint32_t console_colors[16];
