// Descriptors the monitor received and named, for the back-ends' fd= keys.
#pragma once

struct MonitorSink;

// Takes the descriptor named name from the monitor behind mon; -1 when the
// name is unknown or mon is no monitor console.
int net_take_named_fd(MonitorSink *mon, const char *name);
