// The monitor console: a text console on a character device that reads
// command lines, runs them against the command table and prints the answers.
#pragma once
#include "audio/wavcapture.h"
#include "monitor/monitor_print.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>

struct CharDevice;
struct GuestCpuState;
struct LineEditor;

enum {
    MONITOR_DEFAULT = 1,        // the -monitor console
    MONITOR_USE_EDITOR = 2,     // input through a LineEditor
};

enum { MONITOR_MAX_SLOTS = 16, MONITOR_MAX_HANDLER_SLOTS = 10, MONITOR_OUT_SIZE = 1024 };

// A name given to a descriptor with "getfd".
struct NamedFd {
    char *name;         // owned
    int fd;
    NamedFd *next;
};

typedef void MonitorPasswordDoneFn(void *opaque, int result);

// The sink is the console's output path: everything printed with
// monitor_print(mon, ...) is buffered here and written to the device.
struct MonitorConsole : MonitorSink {
    CharDevice *chardev;
    int flags;                          // MONITOR_DEFAULT | MONITOR_USE_EDITOR
    int suspend_count;                  // input taken only at 0
    char out_buf[MONITOR_OUT_SIZE];
    int out_len;                        // 0..MONITOR_OUT_SIZE
    LineEditor *editor;                 // with MONITOR_USE_EDITOR
    GuestCpuState *cpu;                 // chosen on first use
    MonitorPasswordDoneFn *password_done;
    void *password_opaque;
    NamedFd *named_fds;                 // newest first
    MonitorConsole *next;               // monitor list, newest first
};

// Argument slots of one command line, in type-string order: a string slot
// holds a const char * (or null for an absent optional one), an 'i' slot the
// low 32 bits of its value, an 'l' value takes two slots (high, then low).
// Strings are kept as pointers, not integers, so the compiler's string
// length reasoning sees what they point to.
union MonitorSlot {
    intptr_t value;
    const char *str;
};
struct MonitorArgs {
    int count;
    MonitorSlot slot[MONITOR_MAX_SLOTS];
};

static inline const char *monitor_arg_str(const MonitorArgs *a, int n) { return a->slot[n].str; }
static inline int32_t monitor_arg_int(const MonitorArgs *a, int n) { return (int32_t)a->slot[n].value; }
static inline uint64_t monitor_arg_u64(const MonitorArgs *a, int n)
{
    return ((uint64_t)(uint32_t)a->slot[n].value << 32) | (uint32_t)a->slot[n + 1].value;
}

// Command handler: the console it was typed on and the slots of its row's
// argument types. Info handlers take only the console.
typedef void MonitorCmdFn(MonitorConsole *mon, const MonitorArgs *args);
typedef void MonitorInfoFn(MonitorConsole *mon);

// One row of the command or info table. A row with neither handler belongs
// to a subsystem that is not there and says so when typed.
struct MonitorCommand {
    const char *name;           // aliases separated by '|'
    const char *args_type;      // argument letters
    MonitorCmdFn *cmd;
    MonitorInfoFn *info;
    const char *params;         // shown by "help"
    const char *help;
};

// The running audio captures ("wavcapture"), newest first; each entry's
// info prints its own line.
struct MonitorCapture {
    MonitorCaptureEntry entry;
    MonitorCapture *next;
};
extern MonitorCapture *monitor_captures;

extern const MonitorCommand monitor_commands[];   // ends with a row with no name
extern const MonitorCommand monitor_info_commands[];
enum { MONITOR_COMMAND_ROWS = 59, MONITOR_INFO_ROWS = 33 };

// The console whose input runs now, otherwise the default one (or null).
extern MonitorConsole *monitor_current;
// Monitor list, newest first.
MonitorConsole *monitor_first(void);

// Makes a console on chr; returns the console that was current before.
MonitorConsole *monitor_create(CharDevice *chr, int flags);
// Start-up, before the character devices open: "mon:" devices get a console.
void monitor_install_hooks(void);

// A formatted-print callback form (CPU dump, code cache statistics): stream
// is the console.
int monitor_print_cb(FILE *stream, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void monitor_flush_output(MonitorConsole *mon);
void print_escaped_string(MonitorSink *mon, const char *text);

// Asks for the key of an encrypted block device, then done(opaque, 0 or -1);
// done(opaque, 0) at once when it needs none, -25 without a line editor.
struct BlockDevice;
void prompt_block_password(MonitorConsole *mon, BlockDevice *bs, MonitorPasswordDoneFn *done, void *opaque);

// Reads one line in password mode ("Password: ") and hands it to cb, then
// shows the command prompt again; -25 without a line editor.
typedef void MonitorPasswordLineFn(MonitorConsole *mon, const char *line);
int monitor_read_password(MonitorConsole *mon, MonitorPasswordLineFn *cb);

int monitor_pause_input(MonitorConsole *mon);      // 0, or -25 without an editor
void monitor_resume_input(MonitorConsole *mon);

void monitor_execute_line(MonitorConsole *mon, const char *line);

// String slots of one line, freed with it.
struct MonitorArgStrings {
    char *copies[MONITOR_MAX_SLOTS];
    int count = 0;
    ~MonitorArgStrings();
};
// The slots of a type string from text (the line after the command word);
// 0, or -1 after printing why (word names the command in messages).
int monitor_parse_args(MonitorConsole *mon, const char *word, const char *types, const char *text,
                       MonitorArgs *args, MonitorArgStrings *strings);
// The completion finder of the console's line editor.
void monitor_complete_line(MonitorConsole *mon, const char *text);

GuestCpuState *monitor_current_cpu(void);
int monitor_take_named_fd(MonitorConsole *mon, const char *name);   // -1 when unknown

// Row whose alias equals word exactly; null when none.
const MonitorCommand *monitor_find_command(const MonitorCommand *table, const char *word);
// What "help" prints for the argument name (null: every command).
void monitor_show_help(MonitorConsole *mon, const char *name);
// "help" and "info" listings.
void monitor_list_commands(MonitorConsole *mon, const char *prefix, const MonitorCommand *table,
                           const char *name);
