// Debug log: items selected with -d or the monitor, written to one file.
#pragma once
#include <cstdio>

enum {
    LOG_OUT_ASM = 0x1,
    LOG_IN_ASM = 0x2,
    LOG_OP = 0x4,
    LOG_OP_OPT = 0x8,
    LOG_INT = 0x10,
    LOG_EXEC = 0x20,
    LOG_PCALL = 0x40,
    LOG_CPU = 0x100,
    LOG_CPU_RESET = 0x200,
};

struct LogItem {
    int mask;
    const char *name;
    const char *help;
};

extern const LogItem log_items[];   // ends with a row whose mask is 0
extern int log_mask;
extern FILE *log_file;

static inline bool log_enabled(int item) { return (log_mask & item) && log_file; }

// Mask of a comma-separated item list ("all" for every item); 0 when any item is unknown.
int log_parse_items(const char *text);
void log_set_mask(int mask);
void log_set_filename(const char *name);
const char *log_filename();
// "Log items (comma separated):" and one line per item.
void log_print_items(FILE *out);
