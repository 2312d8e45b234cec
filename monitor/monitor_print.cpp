// Formatted monitor output into a caller-supplied sink
#include "monitor/monitor_print.h"

#include <cstdarg>
#include <cstdio>
#include <vector>

void monitor_print(MonitorSink *mon, const char *fmt, ...)
{
    if (!mon || !mon->write)
        return;
    char small[512];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(small, sizeof(small), fmt, ap);
    va_end(ap);
    if (n < 0)
        return;
    if ((size_t)n < sizeof(small)) {
        mon->write(mon->opaque, small, (size_t)n);
        return;
    }
    std::vector<char> big((size_t)n + 1);
    va_start(ap, fmt);
    vsnprintf(big.data(), big.size(), fmt, ap);
    va_end(ap);
    mon->write(mon->opaque, big.data(), (size_t)n);
}
