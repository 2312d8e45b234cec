// Watchdog model list, action choice and the action a firing watchdog takes.
#include "hw/pc/watchdog_select.h"

#include <cstdio>
#include <cstdlib>
#include <strings.h>

#include "monitor/monitor_print.h"
#include "runtime/main_loop.h"

// Watchdog models are kept in a linked list, from which the command line chooses at most one, and
// a separate code says what happens on expiry. Models have to be registered before
// watchdog_model_select can find them, and the choice must be made before watchdog_board_init
// creates the device. The action is looked up at the moment of firing, so a monitor change also
// applies to a countdown already running.
WatchdogModel *watchdog_models;
WatchdogModel *selected_watchdog;
int watchdog_action_code = WATCHDOG_RESET;

void watchdog_model_add(WatchdogModel *model)
{
    model->next = watchdog_models;
    // prev_next holds the address of the pointer that leads to a node, so the old head must now
    // refer to the new model's next field.
    if (watchdog_models)
        watchdog_models->prev_next = &model->next;
    model->prev_next = &watchdog_models;
    watchdog_models = model;
}

void watchdog_models_register(void)
{
    static bool done;
    // Adding the static models again would link the list into a loop, and walks over it would not
    // end.
    if (done)
        return;
    done = true;
    ib700_model_register();
    esb_model_register();
}

static void watchdog_models_print(void)
{
    for (WatchdogModel *m = watchdog_models; m; m = m->next)
        fprintf(stderr, "\t%s\t%s\n", m->name, m->description);
}

int watchdog_model_select(const char *name)
{
    // This test comes first, so even "?" returns 1 once a model is chosen.
    if (selected_watchdog) {
        fprintf(stderr, "vexa: only one watchdog option may be given\n");
        return 1;
    }
    if (name[0] == '?' && name[1] == '\0') {
        watchdog_models_print();
        return 2;
    }
    for (WatchdogModel *m = watchdog_models; m; m = m->next) {
        if (!strcasecmp(name, m->name)) {
            selected_watchdog = m;
            return 0;
        }
    }
    fprintf(stderr, "Unknown -watchdog device. Supported devices are:\n");
    watchdog_models_print();
    return 1;
}

int watchdog_action_select(const char *word)
{
    static const char *const words[] = {"reset", "shutdown", "poweroff", "pause", "debug", "none"};
    for (int i = 0; i < 6; i++) {
        if (!strcasecmp(word, words[i])) {
            // The word order must match the WATCHDOG_* values: "pause" at index 3 gives 4.
            watchdog_action_code = i + 1;
            return 0;
        }
    }
    return -1;
}

void monitor_cmd_watchdog_action(MonitorSink *mon, const char *word)
{
    if (watchdog_action_select(word) < 0)
        monitor_print(mon, "Unknown watchdog action '%s'\n", word);
}

void watchdog_fire(void)
{
    switch (watchdog_action_code) {
    case WATCHDOG_RESET:
        request_reset();
        break;
    case WATCHDOG_SHUTDOWN:
        request_powerdown();
        break;
    case WATCHDOG_POWEROFF:
        // This ends the program, while the other cases return to the timer code that called.
        exit(0);
    case WATCHDOG_PAUSE:
        vm_pause(0);
        break;
    case WATCHDOG_DEBUG:
        fprintf(stderr, "watchdog: timer fired\n");
        break;
    default: // none
        break;
    }
}

void watchdog_board_init(void *pci_bus)
{
    if (selected_watchdog && selected_watchdog->board_init)
        selected_watchdog->board_init(pci_bus);
}
