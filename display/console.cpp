// Console table: graphic consoles, switching, and the operations adapters
// and front-ends call on the active console; observer notification.
#include "display/console.h"

#include "runtime/cutils.h"
#include "runtime/input.h"

VirtualConsole *consoles[MAX_CONSOLES];
int console_count;
VirtualConsole *active_console;

// Defined with the text consoles: forgets the pending requests.
void text_console_reset_pending(void);

void console_table_reset(void)
{
    for (int i = 0; i < MAX_CONSOLES; i++)
        consoles[i] = nullptr;
    console_count = 0;
    active_console = nullptr;
    text_console_reset_pending();
}

// ---- observers

void display_observer_register(DisplayContext *ds, DisplayObserver *obs)
{
    obs->next = ds->observers;
    ds->observers = obs;
}

void display_notify_update(DisplayContext *ds, int x, int y, int w, int h)
{
    for (DisplayObserver *o = ds->observers; o; o = o->next)
        o->update(ds, x, y, w, h);
}

void display_notify_resize(DisplayContext *ds)
{
    for (DisplayObserver *o = ds->observers; o; o = o->next)
        o->resize(ds);
}

void display_notify_setdata(DisplayContext *ds)
{
    for (DisplayObserver *o = ds->observers; o; o = o->next)
        if (o->setdata)
            o->setdata(ds);
}

void display_notify_copy(DisplayContext *ds, int src_x, int src_y, int dst_x, int dst_y, int w, int h)
{
    for (DisplayObserver *o = ds->observers; o; o = o->next) {
        if (o->copy)
            o->copy(ds, src_x, src_y, dst_x, dst_y, w, h);
        else
            o->update(ds, dst_x, dst_y, w, h);
    }
}

void display_notify_fill(DisplayContext *ds, int x, int y, int w, int h, uint32_t colour)
{
    for (DisplayObserver *o = ds->observers; o; o = o->next)
        if (o->fill)
            o->fill(ds, x, y, w, h, colour);
}

void display_notify_text_cursor(DisplayContext *ds, int x, int y)
{
    for (DisplayObserver *o = ds->observers; o; o = o->next)
        if (o->text_cursor)
            o->text_cursor(ds, x, y);
}

// ---- displays and graphic consoles

static DisplayContext *display_context_alloc(void)
{
    DisplayContext *ds = mem_new_zeroed<DisplayContext>();
    ds->allocator = &default_surface_allocator;
    ds->surface = ds->allocator->create(640, 480);
    return ds;
}

DisplayContext *display_context_new_default(void)
{
    DisplayContext *ds = display_context_alloc();
    display_context_register(ds);
    return ds;
}

DisplayContext *console_new_graphic(ConsoleHwUpdateFn *update, ConsoleHwInvalidateFn *invalidate,
                                    ConsoleHwScreenDumpFn *screen_dump,
                                    ConsoleHwTextUpdateFn *text_update, void *opaque)
{
    DisplayContext *ds = display_context_alloc();
    if (console_count >= MAX_CONSOLES) {
        ds->allocator->free(ds->surface);
        mem_free(ds);
        return nullptr;
    }
    VirtualConsole *vc = mem_new_zeroed<VirtualConsole>();
    if (!active_console || active_console->kind != CONSOLE_GRAPHIC)
        active_console = vc;
    vc->display = ds;
    vc->kind = CONSOLE_GRAPHIC;
    // The size a switch to this console restores until its adapter sets one.
    vc->pixel_width = ds->surface->width;
    vc->pixel_height = ds->surface->height;
    // Graphic consoles stay ahead of the text consoles.
    int i = console_count;
    while (i > 0 && consoles[i - 1]->kind != CONSOLE_GRAPHIC) {
        consoles[i] = consoles[i - 1];
        i--;
    }
    consoles[i] = vc;
    console_count++;
    vc->hw_update = update;
    vc->hw_invalidate = invalidate;
    vc->hw_screen_dump = screen_dump;
    vc->hw_text_update = text_update;
    vc->hw_opaque = opaque;
    display_context_register(ds);
    return ds;
}

int console_index_of(VirtualConsole *vc)
{
    for (int i = 0; i < MAX_CONSOLES; i++)
        if (vc && consoles[i] == vc)
            return i;
    return -1;
}

void console_show(VirtualConsole *vc)
{
    active_console = vc;
    DisplayContext *ds = vc->display;
    if (ds->surface->layout.bits_per_pixel != 0) {
        ds->surface = ds->allocator->resize(ds->surface, vc->pixel_width, vc->pixel_height);
    } else {
        // A character-cell display counts cells.
        ds->surface->width = vc->cols;
        ds->surface->height = vc->rows;
    }
    display_notify_resize(ds);
    if (vc->hw_invalidate)
        vc->hw_invalidate(vc->hw_opaque);
}

void console_activate(unsigned index)
{
    if (index >= MAX_CONSOLES)
        return;
    if (active_console) {
        PixelSurface *s = active_console->display->surface;
        active_console->pixel_width = s->width;
        active_console->pixel_height = s->height;
    }
    if (!consoles[index])
        return;
    console_show(consoles[index]);
}

void console_resize_surface(DisplayContext *ds, int width, int height)
{
    VirtualConsole *vc = nullptr;
    for (int i = 0; i < console_count && !vc; i++)
        if (consoles[i]->kind == CONSOLE_GRAPHIC && consoles[i]->display == ds)
            vc = consoles[i];
    if (!vc)
        return;
    vc->pixel_width = width;
    vc->pixel_height = height;
    // Under a text console the size waits for the next switch back.
    if (console_active_is_graphic()) {
        ds->surface = ds->allocator->resize(ds->surface, width, height);
        display_notify_resize(ds);
    }
}

void console_copy_area(DisplayContext *ds, int src_x, int src_y, int dst_x, int dst_y, int w, int h)
{
    if (console_active_is_graphic())
        display_notify_copy(ds, src_x, src_y, dst_x, dst_y, w, h);
}

void console_hw_refresh(void)
{
    if (active_console && active_console->hw_update)
        active_console->hw_update(active_console->hw_opaque);
}

void console_hw_invalidate(void)
{
    if (active_console && active_console->hw_invalidate)
        active_console->hw_invalidate(active_console->hw_opaque);
}

void console_hw_screen_dump(const char *filename)
{
    VirtualConsole *vc = consoles[0];
    if (!vc || !vc->hw_screen_dump)
        return;
    if (active_console == vc) {
        vc->hw_screen_dump(vc->hw_opaque, filename);
        return;
    }
    // The dump always shows console 0: switch to it properly, so that the
    // surface has its size while the adapter draws, then back.
    int previous = console_index_of(active_console);
    console_activate(0);
    vc->hw_screen_dump(vc->hw_opaque, filename);
    if (previous >= 0)
        console_activate((unsigned)previous);
}

void console_hw_text_refresh(uint32_t *cells)
{
    if (active_console && active_console->hw_text_update)
        active_console->hw_text_update(active_console->hw_opaque, cells);
}

int console_active_is_graphic(void)
{
    return active_console && active_console->kind == CONSOLE_GRAPHIC;
}

int console_active_is_fixed_size(void)
{
    return active_console && active_console->kind != CONSOLE_TEXT;
}
