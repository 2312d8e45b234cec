// Command lines: the word, the row, the argument slots of the row's type
// string, and the handler call; also the Tab completion finder.
#include "monitor/monitor.h"

#include "block/block.h"
#include "monitor/line_editor.h"
#include "monitor/monitor_expr.h"
#include "monitor/monitor_sendkey.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <sys/stat.h>

enum { WORD_MAX = 1024, COMMAND_WORD_MAX = 256, COMPLETE_WORDS = 16 };

int monitor_last_format = 'x';
int monitor_last_size = 4;

static bool is_blank(char c)
{
    return isspace((unsigned char)c);
}

static const char *skip_blanks(const char *p)
{
    while (is_blank(*p))
        p++;
    return p;
}

// One alias of name (aliases are separated by '|') equals word.
static bool alias_matches(const char *name, const char *word)
{
    size_t len = strlen(word);
    const char *p = name;
    for (;;) {
        const char *bar = strchr(p, '|');
        size_t n = bar ? (size_t)(bar - p) : strlen(p);
        if (n == len && !memcmp(p, word, len))
            return true;
        if (!bar)
            return false;
        p = bar + 1;
    }
}

const MonitorCommand *monitor_find_command(const MonitorCommand *table, const char *word)
{
    for (const MonitorCommand *c = table; c->name; c++) {
        if (alias_matches(c->name, word))
            return c;
    }
    return nullptr;
}

// The word reader of 's': a run of non-blank characters or a double-quoted
// string with escapes, stored up to WORD_MAX - 1 characters (the rest is
// consumed and dropped). 0, or -1 at the end of the line or on a malformed
// string (reported on standard output unless quiet).
static int read_word(char *out, const char **cursor, bool quiet)
{
    const char *p = skip_blanks(*cursor);
    int n = 0;
    auto put = [&](char c) {
        if (n < WORD_MAX - 1)
            out[n++] = c;
    };
    if (*p == '\0')
        return -1;
    if (*p == '"') {
        p++;
        while (*p && *p != '"') {
            if (*p == '\\') {
                p++;
                char c = *p;
                switch (c) {
                case '"':
                case '\'':
                case '\\':
                    put(c);
                    break;
                case 'n':
                    put('\n');
                    break;
                case 'r':
                    put('\r');
                    break;
                case '\0':
                    if (!quiet)
                        printf("unterminated string\n");
                    return -1;
                default:
                    if (!quiet)
                        printf("unsupported escape code: '\\%c'\n", c);
                    return -1;
                }
                p++;
            } else {
                put(*p++);
            }
        }
        if (*p != '"') {
            if (!quiet)
                printf("unterminated string\n");
            return -1;
        }
        p++;
    } else {
        while (*p && !is_blank(*p))
            put(*p++);
    }
    out[n] = '\0';
    *cursor = p;
    return 0;
}

// The '/' argument: count, format letter and unit size.
static int read_format(MonitorConsole *mon, const char **cursor, int *count, int *format, int *size)
{
    const char *p = skip_blanks(*cursor);
    *count = 1;
    int fmt = -1, sz = -1;
    if (*p == '/') {
        p++;
        if (isdigit((unsigned char)*p)) {
            int n = 0;
            while (isdigit((unsigned char)*p)) {
                if (n < 100000000)
                    n = n * 10 + (*p - '0');
                p++;
            }
            *count = n;
        }
        for (; *p && !is_blank(*p); p++) {
            switch (*p) {
            case 'c':
            case 'd':
            case 'i':
            case 'o':
            case 'u':
            case 'x':
                fmt = *p;
                break;
            case 'b':
                sz = 1;
                break;
            case 'h':
                sz = 2;
                break;
            case 'w':
                sz = 4;
                break;
            case 'g':
            case 'L':
                sz = 8;
                break;
            default:
                monitor_print(mon, "invalid char in format: '%c'\n", *p);
                return -1;
            }
        }
        if (fmt < 0)
            fmt = monitor_last_format;
        if (fmt != 'i') {
            if (sz < 0)
                sz = monitor_last_size;
            monitor_last_size = sz;
        }
        monitor_last_format = fmt;
    } else {
        fmt = monitor_last_format;
        sz = fmt == 'i' ? -1 : monitor_last_size;
    }
    *format = fmt;
    *size = sz;
    *cursor = p;
    return 0;
}

MonitorArgStrings::~MonitorArgStrings()
{
    for (int i = 0; i < count; i++)
        free(copies[i]);
}

int monitor_parse_args(MonitorConsole *mon, const char *word, const char *types, const char *text,
                       MonitorArgs *out, MonitorArgStrings *strings)
{
    MonitorArgs &args = *out;
    args.count = 0;
    const char *p = text;
    auto room = [&](int n) {
        if (args.count + n > MONITOR_MAX_SLOTS) {
            monitor_print(mon, "%s: too many arguments\n", word);
            return false;
        }
        return true;
    };
    for (const char *t = types; *t;) {
        char c = *t++;
        switch (c) {
        case 's':
        case 'F':
        case 'B': {
            bool optional = *t == '?';
            if (optional)
                t++;
            p = skip_blanks(p);
            if (optional && *p == '\0') {
                if (!room(1))
                    return -1;
                args.slot[args.count++].str = nullptr;
                break;
            }
            char buf[WORD_MAX];
            if (read_word(buf, &p, false) < 0) {
                if (c == 's')
                    monitor_print(mon, "%s: string expected\n", word);
                else if (c == 'F')
                    monitor_print(mon, "%s: filename expected\n", word);
                else
                    monitor_print(mon, "%s: block device name expected\n", word);
                return -1;
            }
            if (!room(1))
                return -1;
            char *copy = strdup(buf);
            strings->copies[strings->count++] = copy;
            args.slot[args.count++].str = copy;
            break;
        }
        case 'i':
        case 'l': {
            int values = c == 'l' ? 2 : 1;
            p = skip_blanks(p);
            int present = 1;
            bool flagged = false;
            if (*t == '?' || *t == '.') {
                flagged = true;
                if (*t == '?') {
                    present = *p != '\0';
                } else {
                    present = *p == '.';
                    if (present)
                        p = skip_blanks(p + 1);
                }
                t++;
            }
            int64_t value = -1;
            if (present && parse_expression(mon, &value, &p) < 0)
                return -1;
            if (!room(values + (flagged ? 1 : 0)))
                return -1;
            if (flagged)
                args.slot[args.count++].value = present;
            if (c == 'l')
                args.slot[args.count++].value = (intptr_t)(uint32_t)((uint64_t)value >> 32);
            args.slot[args.count++].value = (intptr_t)(uint32_t)value;
            break;
        }
        case '-': {
            char option = *t;
            if (option == '\0') {
                monitor_print(mon, "%s: unknown type '%c'\n", word, c);
                return -1;
            }
            t++;
            p = skip_blanks(p);
            int given = 0;
            if (*p == '-') {
                if (p[1] != option) {
                    monitor_print(mon, "%s: unsupported option -%c\n", word, p[1]);
                    return -1;
                }
                p += 2;
                given = 1;
            }
            if (!room(1))
                return -1;
            args.slot[args.count++].value = given;
            break;
        }
        case '/': {
            if (!room(3))
                return -1;
            int count, format, size;
            if (read_format(mon, &p, &count, &format, &size) < 0)
                return -1;
            args.slot[args.count++].value = count;
            args.slot[args.count++].value = format;
            args.slot[args.count++].value = size;
            break;
        }
        default:
            monitor_print(mon, "%s: unknown type '%c'\n", word, c);
            return -1;
        }
    }
    p = skip_blanks(p);
    if (*p) {
        monitor_print(mon, "%s: extraneous characters at the end of line\n", word);
        return -1;
    }
    return 0;
}

void monitor_execute_line(MonitorConsole *mon, const char *line)
{
    const char *p = skip_blanks(line);
    if (*p == '\0')
        return;
    char word[COMMAND_WORD_MAX];
    int wlen = 0;
    while (*p && !is_blank(*p) && *p != '/') {
        if (wlen < COMMAND_WORD_MAX - 1)
            word[wlen++] = *p;
        p++;
    }
    word[wlen] = '\0';

    const MonitorCommand *cmd = monitor_find_command(monitor_commands, word);
    if (!cmd) {
        monitor_print(mon, "unknown command: '%s'\n", word);
        return;
    }
    MonitorArgs args = {};
    MonitorArgStrings strings;
    if (monitor_parse_args(mon, word, cmd->args_type, p, &args, &strings) < 0)
        return;
    if (args.count > MONITOR_MAX_HANDLER_SLOTS) {
        monitor_print(mon, "unsupported number of arguments: %d\n", args.count);
        return;
    }
    if (cmd->cmd)
        cmd->cmd(mon, &args);
    else
        monitor_print(mon, "%s: not available yet\n", word);
}

// ---- Tab completion --------------------------------------------------------

// Offers every alias of the table's names that starts with word.
static void complete_aliases(LineEditor *ed, const MonitorCommand *table, const char *word)
{
    size_t len = strlen(word);
    for (const MonitorCommand *c = table; c->name; c++) {
        const char *p = c->name;
        for (;;) {
            const char *bar = strchr(p, '|');
            size_t n = bar ? (size_t)(bar - p) : strlen(p);
            if (n >= len && !memcmp(p, word, len)) {
                char alias[127];
                if (n > sizeof(alias) - 1)
                    n = sizeof(alias) - 1;
                memcpy(alias, p, n);
                alias[n] = '\0';
                line_editor_add_completion(ed, alias);
            }
            if (!bar)
                break;
            p = bar + 1;
        }
    }
}

static void complete_file_name(LineEditor *ed, const char *word)
{
    char folder[WORD_MAX];
    const char *prefix;
    const char *slash = strrchr(word, '/');
    if (slash) {
        size_t n = slash - word + 1;
        memcpy(folder, word, n);
        folder[n] = '\0';
        prefix = slash + 1;
    } else {
        strcpy(folder, ".");
        prefix = word;
    }
    DIR *dir = opendir(folder);
    if (!dir)
        return;
    size_t plen = strlen(prefix);
    while (struct dirent *d = readdir(dir)) {
        if (!strcmp(d->d_name, ".") || !strcmp(d->d_name, ".."))
            continue;
        if (strncmp(d->d_name, prefix, plen))
            continue;
        char path[WORD_MAX];
        int n = snprintf(path, sizeof(path), "%s%s", slash ? folder : "", d->d_name);
        if (n < 0 || n >= (int)sizeof(path))
            continue;       // longer than a file-name argument can be
        struct stat st;
        char full[2 * WORD_MAX];
        snprintf(full, sizeof(full), "%s/%s", folder, d->d_name);
        if (stat(full, &st) == 0 && S_ISDIR(st.st_mode) && strlen(path) + 1 < sizeof(path))
            strcat(path, "/");
        line_editor_add_completion(ed, path);
    }
    closedir(dir);
}

// Past one argument letter of a type string with its qualifier.
static const char *next_arg_type(const char *t)
{
    if (*t == '-')
        return t[1] ? t + 2 : t + 1;
    if (*t)
        t++;
    if (*t == '?' || *t == '.')
        t++;
    return t;
}

void monitor_complete_line(MonitorConsole *mon, const char *text)
{
    LineEditor *ed = mon->editor;
    if (!ed)
        return;
    static char words[COMPLETE_WORDS][WORD_MAX];
    int count = 0;
    const char *p = text;
    for (;;) {
        p = skip_blanks(p);
        if (*p == '\0')
            break;
        if (count == COMPLETE_WORDS)
            return;
        if (read_word(words[count], &p, true) < 0)
            break;
        count++;
    }
    size_t tlen = strlen(text);
    if (tlen > 0 && is_blank(text[tlen - 1])) {
        if (count == COMPLETE_WORDS)
            return;
        words[count++][0] = '\0';
    }
    if (count <= 1) {
        const char *w = count ? words[0] : "";
        line_editor_set_completion_index(ed, (int)strlen(w));
        complete_aliases(ed, monitor_commands, w);
        return;
    }
    const MonitorCommand *cmd = monitor_find_command(monitor_commands, words[0]);
    if (!cmd)
        return;
    const char *t = cmd->args_type;
    for (int i = 1; i < count - 1; i++)
        t = next_arg_type(t);
    if (t[0] == '-' && t[1])
        t += 2;
    const char *last = words[count - 1];
    line_editor_set_completion_index(ed, (int)strlen(last));
    switch (*t) {
    case 'F':
        complete_file_name(ed, last);
        break;
    case 'B':
        for (BlockDevice *bs = bdrv_first_device(); bs; bs = bs->next) {
            const char *name = bdrv_device_name(bs);
            if (name[0] && !strncmp(name, last, strlen(last)))
                line_editor_add_completion(ed, name);
        }
        break;
    case 's':
        if (!strcmp(cmd->name, "info")) {
            complete_aliases(ed, monitor_info_commands, last);
        } else if (!strcmp(cmd->name, "sendkey")) {
            const char *dash = strrchr(last, '-');
            const char *part = dash ? dash + 1 : last;
            line_editor_set_completion_index(ed, (int)strlen(part));
            sendkey_complete(ed, part);
        } else if (!strcmp(cmd->name, "help|?")) {
            complete_aliases(ed, monitor_commands, last);
        }
        break;
    default:
        break;
    }
}
