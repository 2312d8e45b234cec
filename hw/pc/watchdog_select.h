// Watchdog models and actions: -watchdog, -watchdog-action, the monitor's
// "watchdog_action", and what a firing watchdog does.
#pragma once

struct MonitorSink;
struct ClockTimer;

struct WatchdogModel {
    WatchdogModel *next;
    WatchdogModel **prev_next; // list back-link
    const char *name;
    const char *description;
    void (*board_init)(void *pci_bus); // creates the device; pci_bus is a PciBusState or null
};

enum {
    WATCHDOG_RESET = 1,
    WATCHDOG_SHUTDOWN = 2,
    WATCHDOG_POWEROFF = 3,
    WATCHDOG_PAUSE = 4,
    WATCHDOG_DEBUG = 5,
    WATCHDOG_NONE = 6,
};

extern WatchdogModel *watchdog_models;   // newest first
extern WatchdogModel *selected_watchdog; // nullptr without -watchdog
extern int watchdog_action_code;         // WATCHDOG_*, default reset
extern ClockTimer *ib700_timer;          // on the virtual clock once the clocks exist

// Registers the IB700 and then the i6300ESB; later calls do nothing.
void watchdog_models_register(void);
void watchdog_model_add(WatchdogModel *model); // at the list head
// The two models' registrations (hw/pc/wdt_ib700.cpp, hw/pc/wdt_i6300esb.cpp).
void ib700_model_register(void);
void esb_model_register(void);
// 0 chosen, 1 error (message on stderr), 2 after the "?" listing (stderr).
int watchdog_model_select(const char *name);
// 0, or -1 for a word outside reset/shutdown/poweroff/pause/debug/none.
int watchdog_action_select(const char *word);
// The monitor command "watchdog_action": "Unknown watchdog action '%s'\n" on mon.
void monitor_cmd_watchdog_action(MonitorSink *mon, const char *word);
// Carries out the selected action.
void watchdog_fire(void);
// The selected model's device; nothing without -watchdog.
void watchdog_board_init(void *pci_bus);
