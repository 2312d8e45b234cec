// The VNC server: one per program, bound to the graphic console's display,
// serving any number of RFB 3.3/3.7/3.8 viewers over TCP. Main thread only:
// socket handlers, a 33 ms real-time timer per viewer, the display's
// observer calls and the monitor.
#pragma once
#include <cstdint>
#include <zlib.h>

#include "audio/audio.h"
#include "display/console.h"

struct ClockTimer;
struct KeyLayout;
struct MonitorSink;
struct VncState;

struct VncServer {
    int listen_socket;              // -1 when none (also in reverse mode)
    DisplayContext *display;
    VncState *clients;              // newest first
    KeyLayout *layout;              // keysyms to scancodes
    char *display_text;             // nullptr: disabled; the bound address after a listen
    char *password;                 // nullptr or the VNC password
    int auth;                       // VNC_AUTH_*: offered security type
    DisplayObserver observer;
};
enum { VNC_AUTH_INVALID = 0, VNC_AUTH_NONE = 1, VNC_AUTH_VNC = 2 };

// Growable byte queue; never shrinks while its connection lives.
struct VncBuffer {
    size_t capacity;
    size_t length;
    uint8_t *bytes;                 // nullptr until the first growth
};

typedef void VncWritePixelsFn(VncState *vs, const void *pixels, int size);
typedef void VncHextileTileFn(VncState *vs, int x, int y, int w, int h, void *last_bg,
                              void *last_fg, int *has_bg, int *has_fg);
typedef int VncReadFn(VncState *vs, const uint8_t *data, size_t len);

struct VncState {
    ClockTimer *update_timer;       // real-time clock, runs vnc_update_tick
    int socket;                     // -1 once closed
    DisplayContext *display;
    // Dirty maps: one bit per 16-pixel column, sized for the whole surface
    // (dirty_rows x dirty_words words); a last partial column counts too.
    uint32_t *guest_dirty;          // what the display reported changed
    uint32_t *server_dirty;         // what differs from what the viewer has
    int dirty_rows, dirty_words;
    PixelSurface *guest_surface;    // the display's record as last seen; pixels not ours
    PixelSurface *server_surface;   // our copy of what was sent; pixels ours
    VncServer *server;
    int need_update;                // set by the first update request, never cleared
    int force_update;               // after a full request or before a CopyRect
    uint32_t features;              // VNC_FEATURE_*
    int absolute;                   // pointer mode last told: -1 unknown, 0 relative, 1 absolute
    int last_x, last_y;             // relative mode; -1 = none yet
    uint32_t encoding;              // VNC_ENCODING_RAW, _HEXTILE or _ZLIB
    uint8_t quality;                // 0-9, kept
    uint8_t compression;            // zlib level 0-9
    int major, minor;               // viewer's protocol version
    uint8_t challenge[16];
    VncBuffer output;               // queued for the viewer
    VncBuffer input;                // received, not yet consumed
    VncWritePixelsFn *write_pixels;
    VncHextileTileFn *hextile_tile;
    PixelSurface client_surface;    // the viewer's format (flags bit 0: big-endian)
    CaptureTap *audio_capture;      // nullptr when no capture runs
    VoiceSettings audio_settings;   // for the next capture
    VncReadFn *read_handler;        // nullptr ignores input
    size_t read_expect;             // bytes the handler needs
    uint32_t discard_left;          // ClientCutText bytes still to drop
    uint8_t key_down[256];          // held modifiers, Caps Lock and Num Lock state
    VncBuffer zlib_buffer;          // a zlib rectangle's raw bytes
    VncBuffer saved_output;         // output parked meanwhile
    z_stream zlib_stream;
    int zlib_active;                // zlib_stream initialised
    VncState *next;
};

enum {
    VNC_FEATURE_RESIZE = 0x01,
    VNC_FEATURE_HEXTILE = 0x02,
    VNC_FEATURE_POINTER_TYPE_CHANGE = 0x04,
    VNC_FEATURE_WMVI = 0x08,
    VNC_FEATURE_ZLIB = 0x20,
    VNC_FEATURE_COPYRECT = 0x40,
};
enum {
    VNC_ENCODING_RAW = 0,
    VNC_ENCODING_COPYRECT = 1,
    VNC_ENCODING_HEXTILE = 5,
    VNC_ENCODING_ZLIB = 6,
    VNC_ENCODING_DESKTOPRESIZE = -223,
    VNC_ENCODING_POINTER_TYPE_CHANGE = -257,
    VNC_ENCODING_EXT_KEY_EVENT = -258,
    VNC_ENCODING_AUDIO = -259,
    VNC_ENCODING_WMVI = 0x574D5669,
};

// Bytes a stalled viewer may have queued before audio samples are dropped
// and copies fall back to plain updates.
enum { VNC_OUTPUT_LIMIT = 8 << 20 };
// Rectangles per FramebufferUpdate: the count is 16 bits.
enum { VNC_MAX_RECTS = 65535 };

extern VncServer *vnc_server;

// ---- outside callers
void vnc_setup_display(DisplayContext *ds);
int vnc_open_display(DisplayContext *ds, const char *display);   // 0 or -1
void vnc_close_display(DisplayContext *ds);
int vnc_set_password(DisplayContext *ds, const char *password);  // 0 or -1
void vnc_show_info(MonitorSink *mon);
char *vnc_listen_addr_text(DisplayContext *ds);                   // allocated, or nullptr

// ---- connection (vnc.cpp)
void vnc_attach_client(VncServer *vs, int sock);
int vnc_drop_connection(VncState *vs);
void vnc_client_teardown(VncState *vs);
void vnc_flush_output(VncState *vs);
void vnc_queue_bytes(VncState *vs, const void *data, size_t len);
void vnc_queue_u8(VncState *vs, uint8_t v);
void vnc_queue_u16(VncState *vs, uint16_t v);
void vnc_queue_u32(VncState *vs, uint32_t v);
void vnc_queue_s32(VncState *vs, int32_t v);
void vnc_buffer_grow(VncBuffer *b, size_t needed);
void vnc_buffer_put(VncBuffer *b, const void *data, size_t len);
void vnc_buffer_free(VncBuffer *b);
char *vnc_addr_text(const char *format, const void *addr, unsigned len);

// ---- updates and encodings (vnc_update.cpp)
void vnc_listener_update(DisplayContext *ds, int x, int y, int w, int h);
void vnc_listener_resize(DisplayContext *ds);
void vnc_listener_setdata(DisplayContext *ds);
void vnc_listener_copy(DisplayContext *ds, int src_x, int src_y, int dst_x, int dst_y, int w, int h);
void vnc_set_client_format(VncState *vs);
void vnc_send_pixel_format(VncState *vs);
void vnc_choose_writer(VncState *vs);
void vnc_update_tick(void *opaque);
void vnc_send_rect(VncState *vs, int x, int y, int w, int h);
void vnc_rect_header(VncState *vs, int x, int y, int w, int h, int32_t encoding);
void vnc_mark_dirty(VncState *vs, uint32_t *map, int x, int y, int w, int h);
void vnc_write_pixels_plain(VncState *vs, const void *pixels, int size);
void vnc_write_pixels_generic(VncState *vs, const void *pixels, int size);
void vnc_zlib_end(VncState *vs);
void vnc_audio_notify_cb(void *opaque, int cmd);
void vnc_audio_capture_cb(void *opaque, const void *buf, int size);
void vnc_audio_destroy_cb(void *opaque);

// ---- keyboard and pointer (vnc_input.cpp)
void vnc_key_keysym_event(VncState *vs, int down, uint32_t keysym);
void vnc_key_scancode_event(VncState *vs, int down, int scancode, uint32_t keysym);
void vnc_release_keys(VncState *vs);
void vnc_tap_key(VncState *vs);
void vnc_pointer_event(VncState *vs, int button_mask, int x, int y);
void vnc_check_pointer_mode(VncState *vs);
