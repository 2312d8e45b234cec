// VNC updates: the two dirty maps, the 33 ms tick that sends the changed
// 16-pixel spans, the raw, hextile and zlib encodings, conversion to the
// viewer's pixel format, the display observer (update, resize, copy) and
// the audio stream.
#include "display/vnc.h"

#include "runtime/clock.h"
#include "runtime/cutils.h"

#include <cstdio>
#include <cstring>

enum { VNC_TICK_MS = 33 };

static int columns_of(int width)
{
    return (width + 15) / 16;
}

static inline uint32_t *dirty_row(VncState *vs, uint32_t *map, int y)
{
    return map + (size_t)y * vs->dirty_words;
}

static inline int test_bit(const uint32_t *row, int k)
{
    return (row[k / 32] >> (k % 32)) & 1;
}
static inline void set_bit(uint32_t *row, int k)
{
    row[k / 32] |= 1u << (k % 32);
}
static inline void clear_bit(uint32_t *row, int k)
{
    row[k / 32] &= ~(1u << (k % 32));
}

// Marks the 16-pixel columns under a rectangle, clipped to the guest
// surface as last seen.
void vnc_mark_dirty(VncState *vs, uint32_t *map, int x, int y, int w, int h)
{
    int W = vs->guest_surface->width, H = vs->guest_surface->height;
    if (w <= 0 || h <= 0)
        return;
    if (x < 0) {
        w += x;
        x = 0;
    }
    if (y < 0) {
        h += y;
        y = 0;
    }
    w += x & 15;
    x &= ~15;
    if (x > W)
        x = W;
    int end = x + w < W ? x + w : W;
    int y1 = y + h < H ? y + h : H;
    if (y > H)
        y = H;
    if (y1 > vs->dirty_rows)
        y1 = vs->dirty_rows;
    for (int row = y; row < y1; row++)
        for (int i = x; i < end; i += 16)
            set_bit(dirty_row(vs, map, row), i / 16);
}

static void mark_all(VncState *vs, uint32_t *map)
{
    vnc_mark_dirty(vs, map, 0, 0, vs->guest_surface->width, vs->guest_surface->height);
}

void vnc_listener_update(DisplayContext *ds, int x, int y, int w, int h)
{
    VncServer *server = static_cast<VncServer *>(ds->opaque);
    for (VncState *vs = server->clients; vs; vs = vs->next)
        vnc_mark_dirty(vs, vs->guest_dirty, x, y, w, h);
}

void vnc_listener_setdata(DisplayContext *)
{
}

// ---- pixel formats

static bool layout_equal(const PixelLayout &a, const PixelLayout &b)
{
    return a.bits_per_pixel == b.bits_per_pixel && a.bytes_per_pixel == b.bytes_per_pixel &&
           a.depth == b.depth && a.red_mask == b.red_mask && a.green_mask == b.green_mask &&
           a.blue_mask == b.blue_mask && a.alpha_mask == b.alpha_mask &&
           a.red_shift == b.red_shift && a.green_shift == b.green_shift &&
           a.blue_shift == b.blue_shift && a.alpha_shift == b.alpha_shift &&
           a.red_max == b.red_max && a.green_max == b.green_max && a.blue_max == b.blue_max &&
           a.alpha_max == b.alpha_max && a.red_bits == b.red_bits && a.green_bits == b.green_bits &&
           a.blue_bits == b.blue_bits && a.alpha_bits == b.alpha_bits;
}

template <typename T, bool CONVERT>
static void hextile_tile(VncState *vs, int x, int y, int w, int h, void *last_bg, void *last_fg,
                         int *has_bg, int *has_fg);

static VncHextileTileFn *hextile_for(int bpp, bool convert)
{
    switch (bpp) {
    case 8: return convert ? hextile_tile<uint8_t, true> : hextile_tile<uint8_t, false>;
    case 16: return convert ? hextile_tile<uint16_t, true> : hextile_tile<uint16_t, false>;
    case 32: return convert ? hextile_tile<uint32_t, true> : hextile_tile<uint32_t, false>;
    default: return nullptr;
    }
}

void vnc_choose_writer(VncState *vs)
{
    PixelSurface *s = vs->display->surface;
    bool same = (vs->client_surface.flags & SURFACE_BIG_ENDIAN) == (s->flags & SURFACE_BIG_ENDIAN) &&
                layout_equal(vs->client_surface.layout, s->layout);
    VncHextileTileFn *tile = hextile_for(s->layout.bits_per_pixel, !same);
    if (tile)
        vs->hextile_tile = tile;
    vs->write_pixels = same ? vnc_write_pixels_plain : vnc_write_pixels_generic;
}

void vnc_send_pixel_format(VncState *vs)
{
    PixelSurface *s = vs->display->surface;
    const PixelLayout &l = s->layout;
    vnc_queue_u8(vs, l.bits_per_pixel);
    vnc_queue_u8(vs, l.depth);
    vnc_queue_u8(vs, 0);    // little-endian
    vnc_queue_u8(vs, 1);    // true colour
    vnc_queue_u16(vs, l.red_max);
    vnc_queue_u16(vs, l.green_max);
    vnc_queue_u16(vs, l.blue_max);
    vnc_queue_u8(vs, l.red_shift);
    vnc_queue_u8(vs, l.green_shift);
    vnc_queue_u8(vs, l.blue_shift);
    vnc_queue_bytes(vs, "\0\0\0", 3);
    if (VncHextileTileFn *tile = hextile_for(l.bits_per_pixel, false))
        vs->hextile_tile = tile;
    vs->client_surface = *s;
    vs->client_surface.flags &= ~SURFACE_OWNS_PIXELS;
    vs->write_pixels = vnc_write_pixels_plain;
}

void vnc_set_client_format(VncState *vs)
{
    PixelSurface *s = vs->display->surface;
    if (!vs->guest_surface)
        vs->guest_surface = mem_new_zeroed<PixelSurface>();
    if (vs->guest_surface->layout.bytes_per_pixel != s->layout.bytes_per_pixel)
        console_colors_for_display(vs->display);
    if (vs->features & VNC_FEATURE_WMVI) {
        vnc_queue_u8(vs, 0);
        vnc_queue_u8(vs, 0);
        vnc_queue_u16(vs, 1);
        vnc_rect_header(vs, 0, 0, s->width, s->height, VNC_ENCODING_WMVI);
        vnc_send_pixel_format(vs);
        vnc_flush_output(vs);
    } else {
        vnc_choose_writer(vs);
    }
    if ((s->width != vs->guest_surface->width || s->height != vs->guest_surface->height) &&
        vs->socket != -1 && (vs->features & VNC_FEATURE_RESIZE)) {
        vnc_queue_u8(vs, 0);
        vnc_queue_u8(vs, 0);
        vnc_queue_u16(vs, 1);
        vnc_rect_header(vs, 0, 0, s->width, s->height, VNC_ENCODING_DESKTOPRESIZE);
        vnc_flush_output(vs);
    }
    *vs->guest_surface = *s;
    // The maps follow the surface, however wide or tall it is.
    int rows = s->height > 0 ? s->height : 0;
    int words = (columns_of(s->width > 0 ? s->width : 0) + 31) / 32;
    if (!words)
        words = 1;
    mem_free(vs->guest_dirty);
    mem_free(vs->server_dirty);
    vs->guest_dirty = mem_new_zeroed<uint32_t>((size_t)(rows ? rows : 1) * words);
    vs->server_dirty = mem_new_zeroed<uint32_t>((size_t)(rows ? rows : 1) * words);
    vs->dirty_rows = rows;
    vs->dirty_words = words;
    mark_all(vs, vs->guest_dirty);
    if (!vs->server_surface)
        vs->server_surface = mem_new_zeroed<PixelSurface>();
    mem_free(vs->server_surface->pixels);
    *vs->server_surface = *s;
    size_t size = (size_t)(s->line_bytes > 0 ? s->line_bytes : 0) * rows;
    vs->server_surface->pixels = static_cast<uint8_t *>(mem_alloc(size ? size : 1));
    mark_all(vs, vs->server_dirty);
}

void vnc_listener_resize(DisplayContext *ds)
{
    VncServer *server = static_cast<VncServer *>(ds->opaque);
    for (VncState *vs = server->clients; vs; vs = vs->next)
        vnc_set_client_format(vs);
}

// ---- pixel writers

void vnc_write_pixels_plain(VncState *vs, const void *pixels, int size)
{
    vnc_queue_bytes(vs, pixels, (size_t)size);
}

// One server pixel in the viewer's format; the number of bytes written.
static int convert_pixel(VncState *vs, uint32_t v, uint8_t *out)
{
    const PixelLayout &s = vs->server_surface->layout;
    const PixelLayout &c = vs->client_surface.layout;
    uint8_t r = (uint8_t)((((v & s.red_mask) >> s.red_shift) << c.red_bits) >> s.red_bits);
    uint8_t g = (uint8_t)((((v & s.green_mask) >> s.green_shift) << c.green_bits) >> s.green_bits);
    uint8_t b = (uint8_t)((((v & s.blue_mask) >> s.blue_shift) << c.blue_bits) >> s.blue_bits);
    uint32_t p = (uint32_t)r << c.red_shift | (uint32_t)g << c.green_shift | (uint32_t)b << c.blue_shift;
    bool big = vs->client_surface.flags & SURFACE_BIG_ENDIAN;
    switch (c.bytes_per_pixel) {
    case 1:
        out[0] = (uint8_t)p;
        return 1;
    case 2:
        out[big ? 0 : 1] = (uint8_t)(p >> 8);
        out[big ? 1 : 0] = (uint8_t)p;
        return 2;
    default:
        for (int i = 0; i < 4; i++)
            out[big ? 3 - i : i] = (uint8_t)(p >> (8 * i));
        return c.bytes_per_pixel;
    }
}

void vnc_write_pixels_generic(VncState *vs, const void *pixels, int size)
{
    int bpp = vs->server_surface->layout.bytes_per_pixel;
    if (bpp != 1 && bpp != 2 && bpp != 4) {
        fprintf(stderr, "vnc_write_pixels_generic: VncState color depth not supported\n");
        return;
    }
    const uint8_t *p = static_cast<const uint8_t *>(pixels);
    uint8_t buf[4 * 64];
    int used = 0;
    for (int i = 0; i + bpp <= size; i += bpp) {
        uint32_t v;
        if (bpp == 4)
            memcpy(&v, p + i, 4);
        else if (bpp == 2) {
            uint16_t s;
            memcpy(&s, p + i, 2);
            v = s;
        } else
            v = p[i];
        used += convert_pixel(vs, v, buf + used);
        if (used > (int)sizeof(buf) - 4) {
            vnc_queue_bytes(vs, buf, (size_t)used);
            used = 0;
        }
    }
    if (used)
        vnc_queue_bytes(vs, buf, (size_t)used);
}

// ---- rectangles

void vnc_rect_header(VncState *vs, int x, int y, int w, int h, int32_t encoding)
{
    vnc_queue_u16(vs, (uint16_t)x);
    vnc_queue_u16(vs, (uint16_t)y);
    vnc_queue_u16(vs, (uint16_t)w);
    vnc_queue_u16(vs, (uint16_t)h);
    vnc_queue_s32(vs, encoding);
}

static const uint8_t *server_pixel_at(VncState *vs, int x, int y)
{
    PixelSurface *s = vs->server_surface;
    return s->pixels + (size_t)y * s->line_bytes + (size_t)x * s->layout.bytes_per_pixel;
}

static void send_raw_rows(VncState *vs, int x, int y, int w, int h)
{
    int bpp = vs->server_surface->layout.bytes_per_pixel;
    for (int j = 0; j < h; j++)
        vs->write_pixels(vs, server_pixel_at(vs, x, y + j), w * bpp);
}

template <typename T, bool CONVERT>
static void hextile_tile(VncState *vs, int x, int y, int w, int h, void *last_bg_p, void *last_fg_p,
                         int *has_bg, int *has_fg)
{
    T *last_bg = static_cast<T *>(last_bg_p), *last_fg = static_cast<T *>(last_fg_p);
    int line = vs->server_surface->line_bytes;
    const uint8_t *base = server_pixel_at(vs, x, y);
    auto pixel = [&](int i, int j) {
        T v;
        memcpy(&v, base + (size_t)j * line + (size_t)i * sizeof(T), sizeof(T));
        return v;
    };

    T bg = 0, fg = 0;
    int n = 0, bg_count = 0, fg_count = 0;
    for (int j = 0; j < h && n < 3; j++) {
        for (int i = 0; i < w; i++) {
            T p = pixel(i, j);
            if (n == 0) {
                bg = p;
                n = 1;
            } else if (n == 1) {
                if (p != bg) {
                    fg = p;
                    n = 2;
                }
            } else if (n == 2) {
                if (p == bg)
                    bg_count++;
                else if (p == fg)
                    fg_count++;
                else
                    n = 3;
            }
        }
    }
    if (n > 1 && fg_count > bg_count) {
        T t = bg;
        bg = fg;
        fg = t;
    }
    if (n == 1)
        fg = 0;

    int flags = 0;
    if (!*has_bg || *last_bg != bg) {
        flags |= 0x02;
        *has_bg = 1;
        *last_bg = bg;
    }
    if (n < 3 && (!*has_fg || *last_fg != fg)) {
        flags |= 0x04;
        *has_fg = 1;
        *last_fg = fg;
    }

    uint8_t data[(4 + 2) * 256];
    int data_len = 0, rects = 0;
    if (n == 2) {
        flags |= 0x08;
        for (int j = 0; j < h; j++) {
            for (int i = 0; i < w;) {
                if (pixel(i, j) != fg) {
                    i++;
                    continue;
                }
                int a = i;
                while (i < w && pixel(i, j) == fg)
                    i++;
                data[data_len++] = (uint8_t)(a << 4 | j);
                data[data_len++] = (uint8_t)((i - 1 - a) << 4);
                rects++;
            }
        }
    } else if (n == 3) {
        flags |= 0x08 | 0x10;
        *has_fg = 0;
        int limit = w * h * (int)sizeof(T);
        for (int j = 0; j < h && data_len <= limit; j++) {
            for (int i = 0; i < w && data_len <= limit;) {
                T p = pixel(i, j);
                if (p == bg) {
                    i++;
                    continue;
                }
                int a = i;
                while (i < w && pixel(i, j) == p)
                    i++;
                if (CONVERT) {
                    data_len += convert_pixel(vs, p, data + data_len);
                } else {
                    memcpy(data + data_len, &p, sizeof(T));
                    data_len += sizeof(T);
                }
                data[data_len++] = (uint8_t)(a << 4 | j);
                data[data_len++] = (uint8_t)((i - 1 - a) << 4);
                rects++;
            }
        }
        if (data_len > limit || rects > 255) {
            // Cheaper raw: the viewer forgets both colours.
            vnc_queue_u8(vs, 0x01);
            *has_bg = *has_fg = 0;
            send_raw_rows(vs, x, y, w, h);
            return;
        }
    }
    vnc_queue_u8(vs, (uint8_t)flags);
    if (flags & 0x02)
        vs->write_pixels(vs, &bg, sizeof(T));
    if (flags & 0x04)
        vs->write_pixels(vs, &fg, sizeof(T));
    if (flags & 0x08) {
        vnc_queue_u8(vs, (uint8_t)rects);
        vnc_queue_bytes(vs, data, (size_t)data_len);
    }
}

static void send_hextile(VncState *vs, int x, int y, int w, int h)
{
    vnc_rect_header(vs, x, y, w, h, VNC_ENCODING_HEXTILE);
    if (!vs->hextile_tile)
        return;
    uint32_t last_bg = 0, last_fg = 0;
    int has_bg = 0, has_fg = 0;
    for (int j = 0; j < h; j += 16)
        for (int i = 0; i < w; i += 16)
            vs->hextile_tile(vs, x + i, y + j, w - i < 16 ? w - i : 16, h - j < 16 ? h - j : 16,
                             &last_bg, &last_fg, &has_bg, &has_fg);
}

void vnc_zlib_end(VncState *vs)
{
    if (vs->zlib_active)
        deflateEnd(&vs->zlib_stream);
    vs->zlib_active = 0;
}

static void swap_buffers(VncBuffer *a, VncBuffer *b)
{
    VncBuffer t = *a;
    *a = *b;
    *b = t;
}

static void send_zlib(VncState *vs, int x, int y, int w, int h)
{
    vnc_rect_header(vs, x, y, w, h, VNC_ENCODING_ZLIB);
    size_t length_at = vs->output.length;
    vnc_queue_u32(vs, 0);

    // The raw rows are collected first, then compressed into the output.
    swap_buffers(&vs->output, &vs->saved_output);
    swap_buffers(&vs->output, &vs->zlib_buffer);   // output <- empty zlib buffer
    vs->output.length = 0;
    send_raw_rows(vs, x, y, w, h);
    swap_buffers(&vs->output, &vs->zlib_buffer);   // zlib buffer <- the rows
    swap_buffers(&vs->output, &vs->saved_output);  // output <- the message

    z_stream *zs = &vs->zlib_stream;
    if (!vs->zlib_active) {
        memset(zs, 0, sizeof(*zs));
        if (deflateInit2(zs, vs->compression, Z_DEFLATED, 15, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
            fprintf(stderr, "VNC: error initializing zlib\n");
            return;
        }
        vs->zlib_active = 1;
    }
    uLong before = zs->total_out;
    zs->next_in = vs->zlib_buffer.bytes;
    zs->avail_in = (uInt)vs->zlib_buffer.length;
    zs->data_type = Z_BINARY;
    // Until the input is used up and the flush is complete: incompressible
    // rows come out longer than they went in.
    do {
        vnc_buffer_grow(&vs->output, vs->zlib_buffer.length / 2 + 64);
        zs->next_out = vs->output.bytes + vs->output.length;
        zs->avail_out = (uInt)(vs->output.capacity - vs->output.length);
        uInt room = zs->avail_out;
        if (deflate(zs, Z_SYNC_FLUSH) != Z_OK) {
            fprintf(stderr, "VNC: error during zlib compression\n");
            return;
        }
        vs->output.length += room - zs->avail_out;
    } while (zs->avail_in || !zs->avail_out);
    uint32_t produced = (uint32_t)(zs->total_out - before);
    uint8_t *p = vs->output.bytes + length_at;
    p[0] = (uint8_t)(produced >> 24);
    p[1] = (uint8_t)(produced >> 16);
    p[2] = (uint8_t)(produced >> 8);
    p[3] = (uint8_t)produced;
    vs->zlib_buffer.length = 0;
}

void vnc_send_rect(VncState *vs, int x, int y, int w, int h)
{
    switch (vs->encoding) {
    case VNC_ENCODING_HEXTILE:
        send_hextile(vs, x, y, w, h);
        break;
    case VNC_ENCODING_ZLIB:
        send_zlib(vs, x, y, w, h);
        break;
    default:
        vnc_rect_header(vs, x, y, w, h, VNC_ENCODING_RAW);
        send_raw_rows(vs, x, y, w, h);
        break;
    }
}

// ---- the update tick

static void rearm(VncState *vs)
{
    vexa_arm_timer(vs->update_timer, vexa_read_clock(realtime_clock) + VNC_TICK_MS);
}

// Folds guest changes into the server copy; the number of columns that
// really differ.
static int compare_display(VncState *vs)
{
    PixelSurface *d = vs->display->surface;
    PixelSurface *s = vs->server_surface;
    int W = vs->guest_surface->width, H = vs->guest_surface->height;
    int bpp = d->layout.bytes_per_pixel;
    int cols = columns_of(W);
    int changed = 0;
    for (int y = 0; y < H && y < vs->dirty_rows; y++) {
        uint32_t *g = dirty_row(vs, vs->guest_dirty, y);
        for (int word = 0; word < vs->dirty_words; word++) {
            if (!g[word])
                continue;
            for (int k = word * 32; k < cols && k < word * 32 + 32; k++) {
                if (!test_bit(g, k))
                    continue;
                clear_bit(g, k);
                int px = 16 * k;
                int n = (W - px < 16 ? W - px : 16) * bpp;
                const uint8_t *src = d->pixels + (size_t)y * d->line_bytes + (size_t)px * bpp;
                uint8_t *dst = s->pixels + (size_t)y * d->line_bytes + (size_t)px * bpp;
                if (memcmp(src, dst, (size_t)n)) {
                    memcpy(dst, src, (size_t)n);
                    set_bit(dirty_row(vs, vs->server_dirty, y), k);
                    changed++;
                }
            }
        }
    }
    return changed;
}

static void begin_update(VncState *vs, size_t *count_at)
{
    vnc_queue_u8(vs, 0);
    vnc_queue_u8(vs, 0);
    *count_at = vs->output.length;
    vnc_queue_u16(vs, 0);
}

static void end_update(VncState *vs, size_t count_at, int count)
{
    vs->output.bytes[count_at] = (uint8_t)(count >> 8);
    vs->output.bytes[count_at + 1] = (uint8_t)count;
}

static void send_dirty(VncState *vs)
{
    int W = vs->guest_surface->width, H = vs->guest_surface->height;
    int cols = columns_of(W);
    size_t count_at;
    int count = 0;
    begin_update(vs, &count_at);
    for (int y = 0; y < H && y < vs->dirty_rows; y++) {
        uint32_t *row = dirty_row(vs, vs->server_dirty, y);
        int start = -1;
        for (int k = 0; k <= cols; k++) {
            if (k < cols && test_bit(row, k)) {
                if (start < 0)
                    start = k;
                clear_bit(row, k);
                continue;
            }
            if (start < 0)
                continue;
            int h = 1;
            while (y + h < H && y + h < vs->dirty_rows &&
                   test_bit(dirty_row(vs, vs->server_dirty, y + h), start)) {
                uint32_t *below = dirty_row(vs, vs->server_dirty, y + h);
                for (int i = start; i < k; i++)
                    clear_bit(below, i);
                h++;
            }
            int x = 16 * start;
            int w = (16 * k < W ? 16 * k : W) - x;
            if (count == VNC_MAX_RECTS) {
                // The count is 16 bits: the rest goes in a further update.
                end_update(vs, count_at, count);
                begin_update(vs, &count_at);
                count = 0;
            }
            vnc_send_rect(vs, x, y, w, h);
            count++;
            start = -1;
        }
    }
    end_update(vs, count_at, count);
}

void vnc_update_tick(void *opaque)
{
    VncState *vs = static_cast<VncState *>(opaque);
    if (vs->socket == -1) {
        vnc_client_teardown(vs);
        return;
    }
    if (!vs->need_update) {
        rearm(vs);
        return;
    }
    // A viewer that has not taken the last update skips frames, audio or not.
    if (vs->output.length && !vs->force_update) {
        rearm(vs);
        return;
    }
    console_hw_refresh();
    PixelSurface *d = vs->display->surface;
    if (d->width != vs->guest_surface->width || d->height != vs->guest_surface->height ||
        d->line_bytes != vs->guest_surface->line_bytes)
        vnc_set_client_format(vs);
    int changed = compare_display(vs);
    if (!changed && !vs->audio_capture && !vs->force_update) {
        rearm(vs);
        return;
    }
    send_dirty(vs);
    vnc_flush_output(vs);
    vs->force_update = 0;
    if (vs->socket == -1) {
        vnc_client_teardown(vs);
        return;
    }
    rearm(vs);
}

// ---- copies

void vnc_listener_copy(DisplayContext *ds, int src_x, int src_y, int dst_x, int dst_y, int w, int h)
{
    VncServer *server = static_cast<VncServer *>(ds->opaque);
    VncState *next;
    auto copies = [&](VncState *vs) {
        PixelSurface *s = vs->server_surface;
        return (vs->features & VNC_FEATURE_COPYRECT) && vs->output.length < VNC_OUTPUT_LIMIT &&
               w > 0 && h > 0 && src_x >= 0 && src_y >= 0 && dst_x >= 0 && dst_y >= 0 &&
               src_x + w <= s->width && dst_x + w <= s->width && src_y + h <= s->height &&
               dst_y + h <= s->height && s->width == ds->surface->width &&
               s->height == ds->surface->height;
    };
    for (VncState *vs = server->clients; vs; vs = next) {
        next = vs->next;
        if (vs->socket != -1 && copies(vs)) {
            vs->force_update = 1;
            vnc_update_tick(vs);   // may free vs
        }
    }
    for (VncState *vs = server->clients; vs; vs = vs->next) {
        if (vs->socket == -1)
            continue;
        if (!copies(vs)) {
            vnc_mark_dirty(vs, vs->guest_dirty, dst_x, dst_y, w, h);
            continue;
        }
        vnc_queue_u8(vs, 0);
        vnc_queue_u8(vs, 0);
        vnc_queue_u16(vs, 1);
        vnc_rect_header(vs, dst_x, dst_y, w, h, VNC_ENCODING_COPYRECT);
        vnc_queue_u16(vs, (uint16_t)src_x);
        vnc_queue_u16(vs, (uint16_t)src_y);
        vnc_flush_output(vs);
        PixelSurface *s = vs->server_surface;
        int bpp = s->layout.bytes_per_pixel;
        for (int j = 0; j < h; j++) {
            int row = src_y < dst_y ? h - 1 - j : j;
            memmove(s->pixels + (size_t)(dst_y + row) * s->line_bytes + (size_t)dst_x * bpp,
                    s->pixels + (size_t)(src_y + row) * s->line_bytes + (size_t)src_x * bpp,
                    (size_t)w * bpp);
        }
    }
}

// ---- audio

void vnc_audio_notify_cb(void *opaque, int cmd)
{
    VncState *vs = static_cast<VncState *>(opaque);
    if (cmd != 0 && cmd != 1)
        return;
    vnc_queue_u8(vs, 255);
    vnc_queue_u8(vs, 1);
    vnc_queue_u16(vs, cmd == 0 ? 1 : 0);
    vnc_flush_output(vs);
}

void vnc_audio_capture_cb(void *opaque, const void *buf, int size)
{
    VncState *vs = static_cast<VncState *>(opaque);
    if (vs->socket == -1 || vs->output.length >= VNC_OUTPUT_LIMIT)
        return;     // a viewer that does not read loses sound, not memory
    vnc_queue_u8(vs, 255);
    vnc_queue_u8(vs, 1);
    vnc_queue_u16(vs, 2);
    vnc_queue_u32(vs, (uint32_t)size);
    vnc_queue_bytes(vs, buf, (size_t)size);
    vnc_flush_output(vs);
}

void vnc_audio_destroy_cb(void *)
{
}
