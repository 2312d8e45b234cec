// Expressions of the monitor's 'i' and 'l' arguments (word-size code).
#pragma once
#include <cstdint>

struct MonitorConsole;

// 0 with the value and *cursor after the expression and the blanks after it;
// -1 after printing why.
int parse_expression(MonitorConsole *mon, int64_t *value, const char **cursor);

// The '/' format memory shared by all monitors.
extern int monitor_last_format;     // 'c', 'd', 'i', 'o', 'u' or 'x'
extern int monitor_last_size;       // 1, 2, 4 or 8
