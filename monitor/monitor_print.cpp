// Formatted monitor output into a sink
#include "monitor/monitor_print.h"

#include <cstdio>

void monitor_vprint(MonitorSink *mon, const char *fmt, va_list ap)
{
    if (!mon || !mon->write)
        return;
    char buf[4096];
    int n = vsnprintf(buf, sizeof(buf), fmt, ap);
    if (n < 0)
        return;
    if ((size_t)n >= sizeof(buf))
        n = sizeof(buf) - 1;
    mon->write(mon->opaque, buf, (size_t)n);
}

void monitor_print(MonitorSink *mon, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    monitor_vprint(mon, fmt, ap);
    va_end(ap);
}
