// Shared pieces of the display tests: a recording adapter and observer, an
// allocator that keeps a test's own surface, and a clean console table.
#pragma once
#include "display/console.h"
#include "runtime/chardev.h"
#include "runtime/clock.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

struct FakeAdapter {
    int updates = 0, invalidates = 0, dumps = 0;
    DisplayContext *ds = nullptr;
    int dump_width = -1, dump_height = -1;      // surface size the dump saw
    int dump_was_active = 0;

    static void update_cb(void *o) { ((FakeAdapter *)o)->updates++; }
    static void invalidate_cb(void *o) { ((FakeAdapter *)o)->invalidates++; }
    static void dump_cb(void *o, const char *filename)
    {
        FakeAdapter *a = (FakeAdapter *)o;
        a->dumps++;
        a->dump_width = a->ds->surface->width;
        a->dump_height = a->ds->surface->height;
        a->dump_was_active = active_console && active_console->display == a->ds &&
                             active_console->kind == CONSOLE_GRAPHIC;
    }
    DisplayContext *create()
    {
        ds = console_new_graphic(update_cb, invalidate_cb, dump_cb, nullptr, this);
        return ds;
    }
};

struct Rect {
    int x, y, w, h;
    bool operator==(const Rect &o) const { return x == o.x && y == o.y && w == o.w && h == o.h; }
};

// An observer that records what it hears. Callbacks are told only the
// display, so each of the (at most four) observers of a test has its own
// slot and callbacks; copy and refresh are optional.
struct FakeObserver {
    DisplayObserver obs{};
    std::vector<Rect> updates, copies;
    int resizes = 0, refreshes = 0;

    static inline FakeObserver *slots[4];
    template <int N> static void update_cb(DisplayContext *, int x, int y, int w, int h)
    {
        slots[N]->updates.push_back({x, y, w, h});
    }
    template <int N> static void resize_cb(DisplayContext *) { slots[N]->resizes++; }
    template <int N> static void copy_cb(DisplayContext *, int sx, int sy, int dx, int dy, int w, int h)
    {
        slots[N]->copies.push_back({dx, dy, w, h});
    }
    template <int N> static void refresh_cb(DisplayContext *) { slots[N]->refreshes++; }

    template <int N> void setup(bool with_copy, bool with_refresh, uint64_t interval)
    {
        slots[N] = this;
        obs.refresh_interval_ms = interval;
        obs.update = update_cb<N>;
        obs.resize = resize_cb<N>;
        obs.copy = with_copy ? copy_cb<N> : nullptr;
        obs.refresh = with_refresh ? refresh_cb<N> : nullptr;
    }
    explicit FakeObserver(int slot, bool with_copy = false, bool with_refresh = false,
                          uint64_t interval = 0)
    {
        switch (slot) {
        case 0: setup<0>(with_copy, with_refresh, interval); break;
        case 1: setup<1>(with_copy, with_refresh, interval); break;
        case 2: setup<2>(with_copy, with_refresh, interval); break;
        default: setup<3>(with_copy, with_refresh, interval); break;
        }
    }
};

// Keeps a test's surface (any depth) when the size does not change.
inline PixelSurface *keep_resize(PixelSurface *s, int w, int h)
{
    if (s->width == w && s->height == h)
        return s;
    return surface_realloc_default(s, w, h);
}
inline SurfaceAllocator keeping_allocator = {
    .create = surface_alloc_default, .resize = keep_resize, .free = surface_free_default,
};

class ConsoleTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        clocks_init();
        console_table_reset();
    }
    void TearDown() override { console_table_reset(); }

    // A text console on ds from a "vc" size text (nullptr for plain "vc").
    static VirtualConsole *text_console(DisplayContext *ds, const char *size)
    {
        CharDevice *chr = console_new_text_chr(size);
        EXPECT_NE(chr, nullptr);
        console_attach_text_consoles(ds);
        return static_cast<VirtualConsole *>(chr->backend_state);
    }
    static void write(VirtualConsole *vc, const std::string &s)
    {
        EXPECT_EQ(chardev_write(vc->chardev, (const uint8_t *)s.data(), (int)s.size()), (int)s.size());
    }
    static CharCell cell(VirtualConsole *vc, int x, int y)
    {
        return vc->cells[((vc->ring_top + y) % CONSOLE_RING_ROWS) * vc->cols + x];
    }
    static int attr(const CharCell &c) { return c.attr_lo | c.attr_hi << 8; }
    // Screen row y as text, trailing blanks kept.
    static std::string row_text(VirtualConsole *vc, int y)
    {
        std::string s;
        for (int x = 0; x < vc->cols; x++)
            s += (char)cell(vc, x, y).ch;
        return s;
    }
};
