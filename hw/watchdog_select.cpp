// Watchdog model list and action choice. The devices themselves come later.
#include "hw/watchdog_select.h"

#include <cstdio>
#include <strings.h>

// Keeps a linked list of watchdog models and turns two option words into a chosen model and an
// action code. Registration has to come before selection, because both the name search and the "?"
// listing walk the list. The choice stays in selected_watchdog, which makes a second request fail.
WatchdogModel *watchdog_models;
WatchdogModel *selected_watchdog;
int watchdog_action_code = WATCHDOG_RESET;

static WatchdogModel ib700_model = {.name = "ib700", .description = "iBASE 700"};
static WatchdogModel esb_model = {.name = "i6300esb", .description = "Intel 6300ESB"};

void watchdog_model_add(WatchdogModel *model)
{
    model->next = watchdog_models;
    // The old head's back-link moves to the new node's next field, so prev_next keeps addressing
    // the pointer that leads to its node.
    if (watchdog_models)
        watchdog_models->prev_next = &model->next;
    model->prev_next = &watchdog_models;
    watchdog_models = model;
}

void watchdog_models_register(void)
{
    static bool done;
    if (done)
        return;
    done = true;
    watchdog_model_add(&ib700_model);
    watchdog_model_add(&esb_model);
}

static void watchdog_models_print(void)
{
    for (WatchdogModel *m = watchdog_models; m; m = m->next)
        fprintf(stderr, "\t%s\t%s\n", m->name, m->description);
}

int watchdog_model_select(const char *name)
{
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
            // The words follow the order of the WATCHDOG_* codes, which start at 1: "pause" at
            // index 3 gives 4.
            watchdog_action_code = i + 1;
            return 0;
        }
    }
    return -1;
}
