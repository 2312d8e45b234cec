// Watchdog model and action selection (-watchdog, -watchdog-action).
#pragma once

struct WatchdogModel {
    WatchdogModel *next;
    WatchdogModel **prev_next; // list back-link
    const char *name;
    const char *description;
    void (*board_init)(void *pci_bus); // creates the device; nullptr until the model exists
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

// Registers the IB700 and then the i6300ESB; later calls do nothing.
void watchdog_models_register(void);
void watchdog_model_add(WatchdogModel *model); // at the list head
// 0 chosen, 1 error (message on stderr), 2 after the "?" listing (stderr).
int watchdog_model_select(const char *name);
// 0, or -1 for a word outside reset/shutdown/poweroff/pause/debug/none.
int watchdog_action_select(const char *word);
