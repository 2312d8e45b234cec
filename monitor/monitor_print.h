// Printing on a monitor. A monitor is where its text goes: the monitor
// console (its output path) or a caller's sink (a buffer in tests).
#pragma once
#include <cstdarg>
#include <cstddef>

struct MonitorSink {
    void (*write)(void *opaque, const char *text, size_t len);
    void *opaque;
};

// Formats (text beyond 4095 characters is cut) and hands the text to the
// sink; nothing for a null sink.
void monitor_print(MonitorSink *mon, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void monitor_vprint(MonitorSink *mon, const char *fmt, va_list ap) __attribute__((format(printf, 2, 0)));
