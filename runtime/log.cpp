// Debug log.
#include "runtime/log.h"
#include "runtime/cutils.h"

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

// Keeps the debug log: a table of selectable items, the mask of those switched on, and the one
// file they are written to. A text such as "int,cpu" is turned into a mask by log_parse_items, and
// log_set_mask stores it and opens or closes the file to match. Changing the file name closes the
// old file and goes through log_set_mask again to open the new one. Walks over the table stop at
// the row whose mask is 0, so new items belong above it.
const LogItem log_items[] = {
    { LOG_OUT_ASM, "out_asm", "show generated host assembly code for each compiled TB" },
    { LOG_IN_ASM, "in_asm", "show target assembly code for each compiled TB" },
    { LOG_OP, "op", "show micro ops for each compiled TB" },
    { LOG_OP_OPT, "op_opt", "show micro ops before eflags optimization and after liveness analysis" },
    { LOG_INT, "int", "show interrupts/exceptions in short format" },
    { LOG_EXEC, "exec", "show trace before each executed TB (lots of logs)" },
    { LOG_CPU, "cpu", "show CPU state before block translation" },
    { LOG_PCALL, "pcall", "show protected mode far calls/returns/exceptions" },
    { LOG_CPU_RESET, "cpu_reset", "show CPU state before CPU resets" },
    { 0, nullptr, nullptr },
};

int log_mask;
FILE *log_file;
static char *log_file_name;
// Set at the first successful open and never cleared. Later opens append, so switching the log off
// and on again keeps what was written.
static bool log_opened_before;

const char *log_filename()
{
    return log_file_name ? log_file_name : "/tmp/vexa.log";
}

// "int,cpu" gives 0x10 | 0x100 = 0x110. An empty item matches no name, so an empty text or a
// trailing comma makes the whole result 0, just as an unknown item does.
int log_parse_items(const char *text)
{
    int mask = 0;
    const char *p = text;
    for (;;) {
        const char *end = strchr(p, ',');
        size_t len = end ? (size_t)(end - p) : strlen(p);
        int found = 0;
        if (len == 3 && memcmp(p, "all", 3) == 0) {
            for (const LogItem *item = log_items; item->mask; item++)
                found |= item->mask;
        } else {
            for (const LogItem *item = log_items; item->mask; item++) {
                // The lengths must agree as well, since the item is not terminated at its comma;
                // otherwise "op" would also match the start of "op_opt".
                if (strlen(item->name) == len && memcmp(item->name, p, len) == 0) {
                    found = item->mask;
                    break;
                }
            }
        }
        if (!found)
            return 0;
        mask |= found;
        if (!end)
            break;
        p = end + 1;
    }
    return mask;
}

// The log lives at a fixed path in a shared folder: never follow a planted
// link and keep the file private to this user.
static FILE *log_open(const char *name, bool append)
{
    int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (append ? O_APPEND : O_TRUNC);
    int fd = open(name, flags, 0600);
    if (fd < 0)
        return nullptr;
    FILE *f = fdopen(fd, append ? "a" : "w");
    // A failed fdopen does not take over the descriptor, so it has to be closed here.
    if (!f)
        close(fd);
    return f;
}

void log_set_mask(int mask)
{
    log_mask = mask;
    if (mask && !log_file) {
        log_file = log_open(log_filename(), log_opened_before);
        if (!log_file) {
            perror(log_filename());
            _exit(1);
        }
        // Must come before any output on the stream. Line buffering hands each finished line to
        // the system, so it is not lost if the process aborts.
        setvbuf(log_file, nullptr, _IOLBF, 0);
        log_opened_before = true;
    } else if (!mask && log_file) {
        fclose(log_file);
        log_file = nullptr;
    }
}

void log_set_filename(const char *name)
{
    // Copied before the old name is freed, so the caller may pass the text that log_filename
    // returned.
    char *copy = text_dup(name);
    mem_free(log_file_name);
    log_file_name = copy;
    if (log_file) {
        fclose(log_file);
        log_file = nullptr;
    }
    // Reopens under the new name when items are selected; with a mask of 0 only the name changes.
    log_set_mask(log_mask);
}

void log_print_items(FILE *out)
{
    fprintf(out, "Log items (comma separated):\n");
    for (const LogItem *item = log_items; item->mask; item++)
        fprintf(out, "%-10s %s\n", item->name, item->help);
}
