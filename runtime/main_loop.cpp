// Main loop, run state and system requests.
#include "runtime/main_loop.h"
#include "runtime/cutils.h"

struct ResetEntry {
    ResetHandler *fn;
    void *opaque;
    ResetEntry *next;
};

static ResetEntry *reset_handlers;

void reset_handler_add(ResetHandler *fn, void *opaque)
{
    ResetEntry *e = mem_new_zeroed<ResetEntry>();
    e->fn = fn;
    e->opaque = opaque;
    ResetEntry **p = &reset_handlers;
    while (*p)
        p = &(*p)->next;
    *p = e;
}

void reset_handler_remove(ResetHandler *fn, void *opaque)
{
    for (ResetEntry **p = &reset_handlers; *p; p = &(*p)->next) {
        if ((*p)->fn == fn && (*p)->opaque == opaque) {
            ResetEntry *e = *p;
            *p = e->next;
            mem_free(e);
            return;
        }
    }
}

void run_reset_handlers(void)
{
    for (ResetEntry *e = reset_handlers, *next; e; e = next) {
        next = e->next;   // a handler may remove itself
        e->fn(e->opaque);
    }
}
