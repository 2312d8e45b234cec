// Input routing and board hooks: registries through which the front-ends and
// the devices find each other. A caller with no provider gets a neutral answer.
#pragma once
#include <cstdint>

struct MonitorConsole;
struct DisplayContext;
struct ClockTimer;
struct SurfaceAllocator;

typedef void KeyboardFn(void *opaque, int keycode);
void keyboard_handler_set(KeyboardFn *cb, void *opaque);
void keyboard_handler_get(KeyboardFn **cb, void **opaque);   // the current sink
void keyboard_send_scancode(int keycode);

typedef void MouseFn(void *opaque, int dx, int dy, int dz, int buttons);
struct MouseHandlerEntry {
    MouseFn *cb;
    void *opaque;
    int absolute;
    char *name;             // own copy
    MouseHandlerEntry *next;
};
MouseHandlerEntry *mouse_handler_add(MouseFn *cb, void *opaque, int absolute, const char *name);
void mouse_handler_remove(MouseHandlerEntry *entry);
void mouse_send_event(int dx, int dy, int dz, int buttons);
int mouse_wants_absolute(void);

// Monitor output goes through this printer until the monitor exists
// (monitor_print of the monitor console).
typedef void MonitorPrintFn(MonitorConsole *mon, const char *fmt, ...);
void input_monitor_printer_install(MonitorPrintFn *fn);
void monitor_cmd_mouse_set(MonitorConsole *mon, int index);
void monitor_info_mice(MonitorConsole *mon);

typedef uint64_t BalloonFn(void *opaque, uint32_t target);
void balloon_handler_set(BalloonFn *cb, void *opaque);
void balloon_request(uint32_t target);
uint64_t balloon_query(void);

typedef int BootSetFn(void *opaque, const char *boot_order);
void boot_set_handler_set(BootSetFn *cb, void *opaque);
int boot_order_change(const char *boot_order);      // -EINVAL without a hook

// Text refresh: keeps the wait round going every 30 ms when no window
// refreshes (start-up step 36: text_refresh_start()).
extern ClockTimer *text_refresh_timer;
void text_refresh_tick(void *opaque);
void text_refresh_start(void);

// Display contexts, in registration order.
void display_context_register(DisplayContext *ds);
DisplayContext *display_context_first(void);
// Installs a front-end's allocator while the default one is in force;
// returns the allocator in force afterwards.
SurfaceAllocator *display_allocator_install(DisplayContext *ds, SurfaceAllocator *allocator);
// Runs every observer's refresh, then re-arms the display's refresh timer:
// 30 ms, or the shortest non-zero interval an observer asks for.
void gui_refresh_tick(void *opaque);
// Start-up: every observer's resize, then (with an observer that refreshes)
// the refresh timer, armed for now.
void gui_refresh_start(DisplayContext *ds);

// PCMCIA sockets (none in the PC machines; listed by the monitor).
struct IrqLine;
struct PcmciaSocket {
    int attached;
    const char *slot_string;
    const char *card_string;
    IrqLine *irq;             // the card's interrupt towards the host
};
void pcmcia_slot_register(PcmciaSocket *socket);
void pcmcia_slot_unregister(PcmciaSocket *socket);
void monitor_info_pcmcia(MonitorConsole *mon);
