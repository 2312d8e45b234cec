// Input routing and board hooks.
#include "runtime/input.h"

#include "display/console.h"

#include "runtime/clock.h"
#include "runtime/cutils.h"
#include "runtime/settings.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>

// ---- keyboard

static KeyboardFn *keyboard_cb;
static void *keyboard_opaque;

void keyboard_handler_set(KeyboardFn *cb, void *opaque)
{
    keyboard_cb = cb;
    keyboard_opaque = opaque;
}

// Hands out the callback and its opaque as a pair, so a caller can put its own sink in place and
// later give the old pair back to keyboard_handler_set.
void keyboard_handler_get(KeyboardFn **cb, void **opaque)
{
    *cb = keyboard_cb;
    *opaque = keyboard_opaque;
}

void keyboard_send_scancode(int keycode)
{
    if (keyboard_cb)
        keyboard_cb(keyboard_opaque, keycode);
}

// ---- mice

static MouseHandlerEntry *mouse_handlers;    // registration order
// Points into mouse_handlers and is null exactly while that list is empty.
static MouseHandlerEntry *mouse_current;

MouseHandlerEntry *mouse_handler_add(MouseFn *cb, void *opaque, int absolute, const char *name)
{
    MouseHandlerEntry *e = mem_new_zeroed<MouseHandlerEntry>();
    e->cb = cb;
    e->opaque = opaque;
    e->absolute = absolute;
    // The copy lets the caller's text go away after the call. A null name becomes an empty text
    // because the mouse listing prints it with %s.
    e->name = text_dup(name ? name : "");
    MouseHandlerEntry **p = &mouse_handlers;
    while (*p)
        p = &(*p)->next;
    *p = e;
    // The newest mouse takes over the events at once; monitor_cmd_mouse_set can switch back to an
    // older one.
    mouse_current = e;
    return e;
}

// Finds the entry by its address, so a pointer that is not in the list changes nothing and is not
// freed.
void mouse_handler_remove(MouseHandlerEntry *entry)
{
    if (!entry)
        return;
    MouseHandlerEntry *prev = nullptr;
    MouseHandlerEntry **p = &mouse_handlers;
    while (*p && *p != entry) {
        prev = *p;
        p = &(*p)->next;
    }
    if (!*p)
        return;
    *p = entry->next;
    // The entry is already unlinked, so mouse_handlers is the new head here. With A, B and C
    // registered, removing a current C selects B, removing a current A also selects B, and
    // removing the sole entry leaves null.
    if (mouse_current == entry)
        mouse_current = prev ? prev : mouse_handlers;
    mem_free(entry->name);
    mem_free(entry);
}

void mouse_send_event(int dx, int dy, int dz, int buttons)
{
    MouseHandlerEntry *e = mouse_current;
    if (!e || !e->cb)
        return;
    if (portrait) {
        // A quarter turn: an absolute position is mirrored across its range,
        // a relative motion only changes sign.
        int new_dx = e->absolute ? 0x7FFF - dy : -dy;
        // new_dx had to be worked out first because dy is overwritten here. An absolute (100, 200)
        // becomes (32567, 100), and a relative (5, 3) becomes (-3, 5).
        dy = dx;
        dx = new_dx;
    }
    e->cb(e->opaque, dx, dy, dz, buttons);
}

int mouse_wants_absolute(void)
{
    return mouse_current ? mouse_current->absolute : 0;
}

static void print_stdout(MonitorConsole *mon, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vprintf(fmt, ap);
    va_end(ap);
}

// Never null, because the installer turns a null into print_stdout; the monitor commands below
// call it without a test.
static MonitorPrintFn *monitor_printer = print_stdout;

void input_monitor_printer_install(MonitorPrintFn *fn)
{
    monitor_printer = fn ? fn : print_stdout;
}

void monitor_cmd_mouse_set(MonitorConsole *mon, int index)
{
    if (!mouse_handlers) {
        monitor_printer(mon, "No mouse devices connected\n");
        return;
    }
    MouseHandlerEntry *e = mouse_handlers;
    // With two mice, index 2 steps past the end and leaves e null. A negative index never enters
    // the loop and leaves e at the head, hence the separate test below.
    for (int i = 0; e && i < index; i++)
        e = e->next;
    if (index < 0 || !e) {
        monitor_printer(mon, "Mouse at given index not found\n");
        return;
    }
    mouse_current = e;
}

void monitor_info_mice(MonitorConsole *mon)
{
    if (!mouse_handlers) {
        monitor_printer(mon, "No mouse devices connected\n");
        return;
    }
    monitor_printer(mon, "Mouse devices available:\n");
    int i = 0;
    // The number shown is the position in the list, the same one monitor_cmd_mouse_set counts, so
    // removing a mouse renumbers those after it.
    for (MouseHandlerEntry *e = mouse_handlers; e; e = e->next, i++)
        monitor_printer(mon, "%c Mouse #%d: %s\n", e == mouse_current ? '*' : ' ', i, e->name);
}

// ---- board hooks

static BalloonFn *balloon_cb;
static void *balloon_opaque;

void balloon_handler_set(BalloonFn *cb, void *opaque)
{
    balloon_cb = cb;
    balloon_opaque = opaque;
}

void balloon_request(uint32_t target)
{
    if (balloon_cb)
        balloon_cb(balloon_opaque, target);
}

// Asks through the same hook as a request, with target 0, so a hook cannot tell a request for 0
// from a query.
uint64_t balloon_query(void)
{
    return balloon_cb ? balloon_cb(balloon_opaque, 0) : 0;
}

static BootSetFn *boot_set_cb;
static void *boot_set_opaque;

void boot_set_handler_set(BootSetFn *cb, void *opaque)
{
    boot_set_cb = cb;
    boot_set_opaque = opaque;
}

int boot_order_change(const char *boot_order)
{
    return boot_set_cb ? boot_set_cb(boot_set_opaque, boot_order) : -EINVAL;
}

// ---- text refresh

ClockTimer *text_refresh_timer;

// Does no drawing; its whole effect is to re-arm itself, so once started it goes on ticking.
void text_refresh_tick(void *opaque)
{
    vexa_arm_timer(text_refresh_timer, vexa_read_clock(realtime_clock) + 30);
}

void text_refresh_start(void)
{
    // A repeated call keeps the one timer and only moves its next tick to now.
    if (!text_refresh_timer)
        text_refresh_timer = vexa_new_timer(realtime_clock, text_refresh_tick, nullptr);
    vexa_arm_timer(text_refresh_timer, vexa_read_clock(realtime_clock));
}

// ---- displays

static DisplayContext *display_list;

// The link is a field of the context itself, so a context may be registered only once: a second
// call would link it to itself and the walk would never end.
void display_context_register(DisplayContext *ds)
{
    ds->next = nullptr;
    DisplayContext **p = &display_list;
    while (*p)
        p = &(*p)->next;
    *p = ds;
}

DisplayContext *display_context_first(void)
{
    return display_list;
}

// The first front-end to install wins. A later one gets the earlier allocator back and can tell
// from the result that its own was not taken.
SurfaceAllocator *display_allocator_install(DisplayContext *ds, SurfaceAllocator *allocator)
{
    if (ds->allocator == &default_surface_allocator)
        ds->allocator = allocator;
    return ds->allocator;
}

enum { GUI_REFRESH_MS = 30 };

void gui_refresh_tick(void *opaque)
{
    DisplayContext *ds = static_cast<DisplayContext *>(opaque);
    uint64_t period = GUI_REFRESH_MS;
    for (DisplayObserver *o = ds->observers; o; o = o->next) {
        if (o->refresh)
            o->refresh(ds);
        // An interval can only shorten the period: with 0, 50 and 10, the 0 is skipped, 50 is not
        // below 30, and 10 becomes the period. It is read after the refresh call, so a change made
        // there counts for this very tick.
        if (o->refresh_interval_ms && o->refresh_interval_ms < period)
            period = o->refresh_interval_ms;
    }
    vexa_arm_timer(ds->refresh_timer, vexa_read_clock(realtime_clock) + (int64_t)period);
}

// resize is called without a test, so every observer must supply it, while refresh may be null.
// Without a refreshing observer no timer is created or armed.
void gui_refresh_start(DisplayContext *ds)
{
    for (DisplayObserver *o = ds->observers; o; o = o->next)
        o->resize(ds);
    bool refreshes = false;
    for (DisplayObserver *o = ds->observers; o; o = o->next)
        refreshes |= o->refresh != nullptr;
    if (!refreshes)
        return;
    // One timer serves every observer: each tick runs them all.
    if (!ds->refresh_timer)
        ds->refresh_timer = vexa_new_timer(realtime_clock, gui_refresh_tick, ds);
    vexa_arm_timer(ds->refresh_timer, vexa_read_clock(realtime_clock));
}

// ---- PCMCIA sockets

struct PcmciaEntry {
    // Belongs to the caller and must outlive the registration; only the entry is allocated and
    // freed here.
    PcmciaSocket *socket;
    PcmciaEntry *next;
};
static PcmciaEntry *pcmcia_sockets;      // newest first

void pcmcia_slot_register(PcmciaSocket *socket)
{
    PcmciaEntry *e = mem_new_zeroed<PcmciaEntry>();
    e->socket = socket;
    e->next = pcmcia_sockets;
    pcmcia_sockets = e;
}

// Removes every entry for the socket, should it be registered more than once. After an unlink p
// stays put, because *p already names the following entry.
void pcmcia_slot_unregister(PcmciaSocket *socket)
{
    for (PcmciaEntry **p = &pcmcia_sockets; *p;) {
        PcmciaEntry *e = *p;
        if (e->socket == socket) {
            *p = e->next;
            mem_free(e);
        } else {
            p = &e->next;
        }
    }
}

void monitor_info_pcmcia(MonitorConsole *mon)
{
    if (!pcmcia_sockets)
        monitor_printer(mon, "No PCMCIA sockets\n");
    for (PcmciaEntry *e = pcmcia_sockets; e; e = e->next)
        monitor_printer(mon, "%s: %s\n", e->socket->slot_string,
                        e->socket->attached ? e->socket->card_string : "Empty");
}
