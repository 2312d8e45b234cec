// Printing on a monitor. Until the monitor console exists, a monitor is only
// where its text goes: the caller supplies the sink (the console later, a
// buffer in tests).
#pragma once
#include <cstddef>

struct MonitorSink {
    void (*write)(void *opaque, const char *text, size_t len);
    void *opaque;
};

// Formats and hands the text to the sink; nothing for a null sink.
void monitor_print(MonitorSink *mon, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
