// Console table, switching, observers, surfaces and the refresh period.
#include "display_fixture.h"

#include "runtime/input.h"

#include <cstring>

// The tests create consoles through FakeAdapter and text_console, drive them with the console_*
// calls, then read the shared table (consoles, console_count, active_console) and the display's
// surface directly. Table state is global, so the fixture empties it before and after each
// ConsoleTest, and an index used in a test depends on the order of creation within it. Observers
// and adapters count the calls they get, which shows what a switch, copy, dump or tick set off.
// The Surfaces tests need no table and check allocation and pixel layouts alone.
TEST_F(ConsoleTest, GraphicConsolesStayAheadOfTextConsolesAndTakeOverFromOne)
{
    FakeAdapter a1, a2, a3;
    DisplayContext *ds = a1.create();
    // With an empty table the first console becomes active on creation, so this is the one a1
    // made.
    VirtualConsole *g1 = active_console;
    VirtualConsole *t1 = text_console(ds, "80Cx24C");
    VirtualConsole *t2 = text_console(ds, nullptr);
    // Two text consoles already exist, so this graphic one has to go in at index 1 and push t1 and
    // t2 to 2 and 3.
    a2.create();
    ASSERT_EQ(console_count, 4);
    EXPECT_EQ(consoles[0], g1);
    EXPECT_EQ(consoles[1]->display, a2.ds);
    EXPECT_EQ(consoles[2], t1);
    EXPECT_EQ(consoles[3], t2);
    EXPECT_EQ(active_console, g1) << "a graphic console does not displace another";

    console_activate(2);
    EXPECT_EQ(active_console, t1);
    // The third graphic console lands at index 2 and moves t1 to 3, so an index kept from before
    // this call now names another console.
    a3.create();
    EXPECT_EQ(active_console->display, a3.ds) << "a graphic console takes over from a text console";
    EXPECT_EQ(consoles[2]->display, a3.ds);
    EXPECT_EQ(consoles[3], t1);
}

TEST_F(ConsoleTest, TheThirteenthConsoleIsRefusedAndAFullTableLeavesADeviceThatTakesBytes)
{
    FakeAdapter a[13];
    for (int i = 0; i < 12; i++)
        ASSERT_NE(a[i].create(), nullptr);
    EXPECT_EQ(a[12].create(), nullptr);
    EXPECT_EQ(console_count, 12);

    // The device is made before any console is attached to it. The attach step then finds no free
    // slot, and the count stays at 12.
    CharDevice *chr = console_new_text_chr(nullptr);
    console_attach_text_consoles(a[0].ds);
    EXPECT_EQ(console_count, 12);
    // The write has to report all three bytes as taken even though no console in the table shows
    // them.
    EXPECT_EQ(chardev_write(chr, (const uint8_t *)"abc", 3), 3);
}

TEST_F(ConsoleTest, ResizeUnderATextConsoleWaitsForTheSwitchBack)
{
    FakeAdapter a;
    DisplayContext *ds = a.create();
    FakeObserver obs(0);
    display_observer_register(ds, &obs.obs);
    text_console(ds, "80Cx24C");
    console_activate(1);
    // 80 columns of 8 pixels and 24 rows of 16 pixels give 640x384.
    EXPECT_EQ(ds->surface->width, 640);
    EXPECT_EQ(ds->surface->height, 384);
    // Registering and switching have already raised these counters, so the checks below compare
    // against a snapshot and not against zero.
    int resizes = obs.resizes, invalidates = a.invalidates;

    // While the text console is shown the new size is only remembered: the surface stays as it is
    // and the observer hears nothing.
    console_resize_surface(ds, 800, 600);
    EXPECT_EQ(ds->surface->width, 640);
    EXPECT_EQ(obs.resizes, resizes);

    // Switching back applies the remembered 800x600, with one resize for the observer and one
    // redraw request for the adapter.
    console_activate(0);
    EXPECT_EQ(ds->surface->width, 800);
    EXPECT_EQ(ds->surface->height, 600);
    EXPECT_EQ(obs.resizes, resizes + 1);
    EXPECT_EQ(a.invalidates, invalidates + 1);

    // Out of range and empty slots change nothing but the saved size.
    console_activate(12);
    // Valid indexes are 0 to 11, so 12 is just past the end. Index 5 is in range but empty, since
    // only slots 0 and 1 are filled.
    console_activate(5);
    EXPECT_EQ(active_console, consoles[0]);
}

TEST_F(ConsoleTest, CopiesReachObserversAsCopiesOrUpdatesAndNotUnderATextConsole)
{
    FakeAdapter a;
    DisplayContext *ds = a.create();
    // The two observers need different slots, because a second one in the same slot would replace
    // the first as the target of its callbacks.
    FakeObserver plain(0), copier(1, true);
    display_observer_register(ds, &plain.obs);
    display_observer_register(ds, &copier.obs);
    console_copy_area(ds, 0, 0, 10, 20, 30, 40);
    // An observer without a copy callback gets the destination rectangle as an update, because
    // that is the area whose pixels changed.
    EXPECT_EQ(plain.updates, (std::vector<Rect>{{10, 20, 30, 40}}));
    EXPECT_EQ(copier.copies, (std::vector<Rect>{{10, 20, 30, 40}}));
    // The copy replaces the update; an observer with a copy callback does not get both.
    EXPECT_TRUE(copier.updates.empty());

    text_console(ds, nullptr);
    console_activate(1);
    // Activating the text console draws it and reports updates, which must not be mistaken for the
    // copy that follows.
    plain.updates.clear();
    console_copy_area(ds, 0, 0, 1, 1, 2, 2);
    EXPECT_TRUE(plain.updates.empty());
    EXPECT_EQ(copier.copies.size(), 1u);
}

TEST_F(ConsoleTest, ScreenDumpUnderATextConsoleShowsConsoleZeroAtItsOwnSize)
{
    FakeAdapter a;
    DisplayContext *ds = a.create();
    // Made while the graphic console is active, this resize takes effect at once and gives console
    // zero a size unlike the text console's 640x384.
    console_resize_surface(ds, 800, 600);
    VirtualConsole *t = text_console(ds, "80Cx24C");
    console_activate(1);
    ASSERT_EQ(ds->surface->width, 640);

    // The dump switches to console 0, runs the adapter's callback and switches back. The adapter
    // records size and active console inside the callback, the one moment when they can be seen.
    console_hw_screen_dump("/dev/null");
    EXPECT_EQ(a.dumps, 1);
    EXPECT_TRUE(a.dump_was_active);
    EXPECT_EQ(a.dump_width, 800);
    EXPECT_EQ(a.dump_height, 600);
    EXPECT_EQ(active_console, t);
    EXPECT_EQ(ds->surface->width, 640);
    EXPECT_EQ(ds->surface->height, 384);
}

TEST_F(ConsoleTest, HardwareCallbacksRunOnTheActiveConsoleOnly)
{
    FakeAdapter a;
    DisplayContext *ds = a.create();
    console_hw_refresh();
    console_hw_invalidate();
    EXPECT_EQ(a.updates, 1);
    EXPECT_EQ(a.invalidates, 1);
    EXPECT_TRUE(console_active_is_graphic());
    text_console(ds, nullptr);
    console_activate(1);
    console_hw_refresh();
    EXPECT_EQ(a.updates, 1);
    EXPECT_FALSE(console_active_is_graphic());
    // A text console made without a size text does not count as fixed size.
    EXPECT_FALSE(console_active_is_fixed_size());
}

TEST_F(ConsoleTest, RefreshTickRunsObserversAndTakesTheShortestInterval)
{
    struct Case {
        // Intervals in milliseconds that the two observers ask for, 0 for none. They can only
        // shorten the default of 30: 500 and 0 give 30, 10 and 500 give 10.
        uint64_t first, second;
        int64_t period;
    } cases[] = {{500, 0, 30}, {0, 0, 30}, {10, 500, 10}, {30, 20, 20}};
    for (const Case &c : cases) {
        DisplayContext ds{};
        ds.allocator = &default_surface_allocator;
        ds.surface = surface_alloc_default(64, 32);
        // Only o1 has a refresh callback, yet the interval of o2 counts too: in the last case the
        // 20 comes from o2.
        FakeObserver o1(0, false, true, c.first), o2(1, false, false, c.second);
        display_observer_register(&ds, &o1.obs);
        display_observer_register(&ds, &o2.obs);
        gui_refresh_start(&ds);
        ASSERT_NE(ds.refresh_timer, nullptr);
        EXPECT_EQ(o1.resizes, 1);
        EXPECT_EQ(o2.resizes, 1);
        gui_refresh_tick(&ds);
        EXPECT_EQ(o1.refreshes, 1);
        int64_t wait = ds.refresh_timer->expire_time - vexa_read_clock(realtime_clock);
        EXPECT_LE(wait, c.period) << c.first << "/" << c.second;
        // The clock may move on between the tick and this reading, so a wait up to 2 ms short is
        // accepted.
        EXPECT_GE(wait, c.period - 2) << c.first << "/" << c.second;
        // The timer is stopped before it is released, since it and this display on the stack both
        // end with this pass.
        vexa_cancel_timer(ds.refresh_timer);
        vexa_release_timer(ds.refresh_timer);
        surface_free_default(ds.surface);
    }

    // Without an observer that refreshes there is no timer.
    DisplayContext quiet{};
    FakeObserver o(0);
    display_observer_register(&quiet, &o.obs);
    gui_refresh_start(&quiet);
    EXPECT_EQ(quiet.refresh_timer, nullptr);
}

TEST_F(ConsoleTest, DisplayRegistryKeepsOrderAndInstallsOneAllocator)
{
    DisplayContext *first = display_context_first();
    DisplayContext *ds = display_context_new_default();
    // Displays made by earlier tests may still be registered, so the new one is expected at the
    // head only if the list was empty.
    if (!first) {
        EXPECT_EQ(display_context_first(), ds);
    }
    EXPECT_EQ(ds->next, nullptr);
    EXPECT_EQ(ds->surface->width, 640);
    EXPECT_EQ(ds->surface->height, 480);

    SurfaceAllocator mine = default_surface_allocator, other = default_surface_allocator;
    EXPECT_EQ(display_allocator_install(ds, &mine), &mine);
    // The return value names the allocator in force: a second install is turned down and hands
    // back the first.
    EXPECT_EQ(display_allocator_install(ds, &other), &mine);
}

TEST(Surfaces, DefaultAllocatorOwnsItsPixelsAndTakesOverSharedOnes)
{
    PixelSurface *s = surface_alloc_default(16, 8);
    EXPECT_EQ(s->flags, SURFACE_OWNS_PIXELS);
    EXPECT_EQ(s->line_bytes, 64);
    EXPECT_EQ(s->layout.bits_per_pixel, 32);
    for (int i = 0; i < 64 * 8; i++)
        ASSERT_EQ(s->pixels[i], 0);
    // The returned pointer must replace the old one. A line is now 32 pixels of 4 bytes, 128 in
    // all.
    s = surface_realloc_default(s, 32, 16);
    EXPECT_EQ(s->line_bytes, 128);
    memset(s->pixels, 1, 128 * 16);     // all of the new size is there
    surface_free_default(s);

    static uint8_t vram[320 * 200 * 2];
    PixelSurface *w = surface_wrap_pixels(320, 200, 16, 640, vram);
    EXPECT_TRUE(surface_is_shared(w));
    EXPECT_EQ(w->layout.green_mask, 0x7E0u);
    // Resizing a surface over shared pixels gives it memory of its own at 32 bits, so a line takes
    // 100 * 4 = 400 bytes and vram is no longer used.
    w = surface_realloc_default(w, 100, 50);
    EXPECT_EQ(w->flags, SURFACE_OWNS_PIXELS);
    EXPECT_NE(w->pixels, vram);
    EXPECT_EQ(w->layout.bits_per_pixel, 32);
    memset(w->pixels, 1, 400 * 50);
    surface_free_default(w);
    surface_free_default(nullptr);

    // A 0x0 mode is not fatal.
    PixelSurface *z = surface_alloc_default(0, 0);
    surface_free_default(z);
}

TEST(Surfaces, PixelLayoutsByDepth)
{
    PixelLayout l15 = pixel_layout_for_depth(15);
    // Zeroing the rest lets the memcmp also show that every mask and shift stays zero at depth 15.
    PixelLayout expect15{};
    expect15.bits_per_pixel = 15;
    expect15.bytes_per_pixel = 1;
    expect15.depth = 15;
    EXPECT_EQ(memcmp(&l15, &expect15, sizeof(PixelLayout)), 0);

    PixelLayout l32 = pixel_layout_for_depth(32);
    // 32 bits are stored for each pixel but only 24 carry colour; the alpha shift is set while its
    // mask stays 0.
    EXPECT_EQ(l32.depth, 24);
    EXPECT_EQ(l32.bytes_per_pixel, 4);
    EXPECT_EQ(l32.alpha_shift, 24);
    EXPECT_EQ(l32.alpha_mask, 0u);
    EXPECT_EQ(l32.red_mask, 0xFF0000u);

    PixelLayout l16 = pixel_layout_for_depth(16);
    EXPECT_EQ(l16.red_shift, 11);
    // Green has six bits in the 5-6-5 layout, so its largest value is 2^6 - 1 = 63.
    EXPECT_EQ(l16.green_max, 63);
    EXPECT_EQ(l16.blue_bits, 5);

    PixelLayout s32 = pixel_layout_for_depth_swapped(32);
    // Swapping reverses the four bytes, which moves blue from the lowest byte to the highest and
    // red from bit 16 to bit 8.
    EXPECT_EQ(s32.blue_mask, 0xFF000000u);
    EXPECT_EQ(s32.red_shift, 8);
    PixelLayout s24 = pixel_layout_for_depth_swapped(24);
    EXPECT_EQ(s24.red_mask, 0xFFu);
    EXPECT_EQ(s24.alpha_max, 0);
}
