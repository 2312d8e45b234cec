// Named descriptors of the monitor consoles
#include "net/net_named_fd.h"

#include "monitor/monitor.h"

int net_take_named_fd(MonitorSink *mon, const char *name)
{
    // Only a console keeps named descriptors; a plain sink has none.
    for (MonitorConsole *c = monitor_first(); c; c = c->next)
        if (static_cast<MonitorSink *>(c) == mon)
            return monitor_take_named_fd(c, name);
    return -1;
}
