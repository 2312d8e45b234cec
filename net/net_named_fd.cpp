// Named descriptors of the monitor consoles
#include "net/net_named_fd.h"

int net_take_named_fd(MonitorSink *mon, const char *name)
{
    // No monitor console keeps named descriptors yet.
    return -1;
}
