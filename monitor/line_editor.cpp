// Line editor: keeps the typed line, echoes it with VT100 cursor moves, and
// serves history, Tab completion and password entry.
#include "monitor/line_editor.h"

#include "monitor/monitor.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

// Turns terminal bytes into an edited line with echo, recall and completion. A byte enters at
// line_editor_handle_byte, passes a small escape-sequence state machine, changes cmd_buf or
// cursor, and, unless it is the LF of a CR LF pair, ends in redraw, which compares them with
// shown_buf and shown_cursor to update the terminal. Code that moves the terminal to a new row
// therefore has to reset the shown_ fields. length marks the end of cmd_buf, which has a
// terminator only where one is written explicitly.
enum { MAX_LINE = LINE_EDITOR_SIZE - 1 };

static char *dup_text(const char *text)
{
    return strdup(text);
}

LineEditor *line_editor_create(MonitorConsole *mon, LineEditorFinderFn *finder)
{
    LineEditor *ed = (LineEditor *)calloc(1, sizeof(LineEditor));
    ed->monitor = mon;
    ed->completion_finder = finder;
    // calloc has zeroed the fields, but index 0 would mean browsing the oldest entry, so the idle
    // value is set by hand.
    ed->history_index = -1;
    return ed;
}

// Prints nothing: the prompt, cut to 255 characters, appears with the next
// line_editor_show_prompt. History survives, so password and command lines can share one editor.
void line_editor_start(LineEditor *ed, const char *prompt, int password_mode, LineEditorLineFn *cb,
                       void *opaque)
{
    snprintf(ed->prompt, sizeof(ed->prompt), "%s", prompt);
    ed->password_mode = password_mode;
    ed->line_callback = cb;
    ed->line_opaque = opaque;
    line_editor_clear(ed);
}

void line_editor_show_prompt(LineEditor *ed)
{
    monitor_print(ed->monitor, "%s", ed->prompt);
    monitor_flush_output(ed->monitor);
    // The terminal cursor now stands right after the prompt with no line text behind it; recording
    // that makes the next redraw print all of cmd_buf again.
    ed->shown_cursor = 0;
    ed->shown_length = 0;
    ed->shown_buf[0] = '\0';
    ed->esc_state = 0;
}

// Leaves the shown_ fields alone, so the next redraw still knows what to erase from the screen.
void line_editor_clear(LineEditor *ed)
{
    ed->cursor = 0;
    ed->length = 0;
    ed->cmd_buf[0] = '\0';
}

// Inserts up to n characters at the cursor; whatever does not fit the
// line's 4095 characters is left out.
static void insert_text(LineEditor *ed, const char *text, int n)
{
    if (n > MAX_LINE - ed->length)
        n = MAX_LINE - ed->length;
    if (n <= 0)
        return;
    memmove(ed->cmd_buf + ed->cursor + n, ed->cmd_buf + ed->cursor, ed->length - ed->cursor);
    memcpy(ed->cmd_buf + ed->cursor, text, n);
    ed->cursor += n;
    ed->length += n;
}

static void delete_at(LineEditor *ed, int pos)
{
    if (pos < 0 || pos >= ed->length)
        return;
    memmove(ed->cmd_buf + pos, ed->cmd_buf + pos + 1, ed->length - pos - 1);
    ed->length--;
}

static void set_line(LineEditor *ed, const char *text)
{
    int n = (int)strnlen(text, MAX_LINE);
    memcpy(ed->cmd_buf, text, n);
    ed->length = n;
    ed->cursor = n;
}

// Removes the blanks before the cursor, then the word before them: "eject ide0  " with the cursor
// at 12 takes start to 10, then to 6, and leaves "eject ".
static void delete_word(LineEditor *ed)
{
    int start = ed->cursor;
    while (start > 0 && isspace((unsigned char)ed->cmd_buf[start - 1]))
        start--;
    while (start > 0 && !isspace((unsigned char)ed->cmd_buf[start - 1]))
        start--;
    int n = ed->cursor - start;
    if (n <= 0)
        return;
    memmove(ed->cmd_buf + start, ed->cmd_buf + ed->cursor, ed->length - ed->cursor);
    ed->length -= n;
    ed->cursor = start;
}

// Relies on the used slots being packed from index 0, with null after them; history_add and
// history_move_to_end keep it so.
static int history_count(LineEditor *ed)
{
    int n = 0;
    while (n < LINE_EDITOR_HISTORY && ed->history[n])
        n++;
    return n;
}

static void history_previous(LineEditor *ed)
{
    // Browsing starts one past the newest entry: with 3 entries the index becomes 3, and the
    // decrement below shows entry 2.
    if (ed->history_index == -1)
        ed->history_index = history_count(ed);
    if (ed->history_index == 0)
        return;
    ed->history_index--;
    set_line(ed, ed->history[ed->history_index]);
}

static void history_next(LineEditor *ed)
{
    if (ed->history_index == -1)
        return;
    // The bound is tested first so that index 63 does not read past the array; stepping beyond the
    // newest entry gives an empty line and ends browsing.
    if (ed->history_index < LINE_EDITOR_HISTORY - 1 && ed->history[ed->history_index + 1]) {
        ed->history_index++;
        set_line(ed, ed->history[ed->history_index]);
    } else {
        line_editor_clear(ed);
        ed->history_index = -1;
    }
}

// Moves entry i to the newest position.
static void history_move_to_end(LineEditor *ed, int i)
{
    char *entry = ed->history[i];
    int n = history_count(ed);
    // Entries a b c d with i = 1: two pointers shift down and b goes into slot 3. No text is
    // copied or freed.
    memmove(&ed->history[i], &ed->history[i + 1], (n - i - 1) * sizeof(char *));
    ed->history[n - 1] = entry;
}

static void history_add(LineEditor *ed, const char *line)
{
    int n = history_count(ed);
    int i = -1;
    // An entry recalled and submitted unchanged is found here without the search below. A repeated
    // line moves instead of being stored twice, so a text occurs once at most.
    if (ed->history_index >= 0 && ed->history_index < n && !strcmp(ed->history[ed->history_index], line))
        i = ed->history_index;
    for (int k = 0; i < 0 && k < n; k++) {
        if (!strcmp(ed->history[k], line))
            i = k;
    }
    if (i >= 0) {
        history_move_to_end(ed, i);
    } else {
        // A full history drops its oldest entry; the shift makes slot 63 available for the new
        // one.
        if (n == LINE_EDITOR_HISTORY) {
            free(ed->history[0]);
            memmove(&ed->history[0], &ed->history[1], (n - 1) * sizeof(char *));
            n--;
        }
        ed->history[n] = dup_text(line);
    }
    ed->history_index = -1;
}

static void finish_line(LineEditor *ed)
{
    ed->cmd_buf[ed->length] = '\0';
    if (!ed->password_mode && ed->length > 0)
        history_add(ed, ed->cmd_buf);
    ed->history_index = -1;
    monitor_print(ed->monitor, "\n");
    // The callback gets its own copy because it may start a new line on this editor, which clears
    // cmd_buf. It runs last, when the editor state is already reset.
    char line[LINE_EDITOR_SIZE];
    memcpy(line, ed->cmd_buf, ed->length + 1);
    line_editor_clear(ed);
    ed->shown_cursor = 0;
    ed->shown_length = 0;
    ed->shown_buf[0] = '\0';
    if (ed->line_callback)
        ed->line_callback(ed->monitor, line, ed->line_opaque);
}

static void clear_completions(LineEditor *ed)
{
    for (int i = 0; i < ed->completion_count; i++)
        free(ed->completions[i]);
    ed->completion_count = 0;
}

void line_editor_add_completion(LineEditor *ed, const char *text)
{
    if (ed->completion_count >= LINE_EDITOR_COMPLETIONS)
        return;
    ed->completions[ed->completion_count++] = dup_text(text);
}

void line_editor_set_completion_index(LineEditor *ed, int n)
{
    ed->completion_index = n;
}

// Entry 0 is the oldest; an unused slot gives null. The text stays owned by the history and is
// freed when that entry is pushed out.
const char *line_editor_history_entry(LineEditor *ed, int n)
{
    if (n < 0 || n >= LINE_EDITOR_HISTORY)
        return nullptr;
    return ed->history[n];
}

// The part of a candidate beyond what the typed word already covers.
static const char *candidate_tail(LineEditor *ed, const char *c)
{
    int len = (int)strlen(c);
    return c + (ed->completion_index < len ? ed->completion_index : len);
}

static void complete(LineEditor *ed)
{
    if (!ed->completion_finder)
        return;
    clear_completions(ed);
    ed->completion_index = 0;
    // Only the text before the cursor goes to the finder; its answer is read back from completions
    // and completion_index.
    char text[LINE_EDITOR_SIZE];
    memcpy(text, ed->cmd_buf, ed->cursor);
    text[ed->cursor] = '\0';
    ed->completion_finder(ed->monitor, text);
    if (ed->completion_count == 0)
        return;
    if (ed->completion_count == 1) {
        const char *c = ed->completions[0];
        const char *tail = candidate_tail(ed, c);
        insert_text(ed, tail, (int)strlen(tail));
        size_t len = strlen(c);
        // A trailing slash marks a path that can go on, so no space follows it.
        if (len > 0 && c[len - 1] != '/')
            insert_text(ed, " ", 1);
    } else {
        monitor_print(ed->monitor, "\n");
        int common = (int)strlen(ed->completions[0]);
        int widest = 0;
        for (int i = 0; i < ed->completion_count; i++) {
            const char *c = ed->completions[i];
            int k = 0;
            // common shrinks to the prefix shared by all candidates: for "migrate" and
            // "migrate_cancel" it is 7, so with completion_index 2 the five characters "grate" are
            // inserted.
            while (k < common && c[k] && c[k] == ed->completions[0][k])
                k++;
            common = k;
            int len = (int)strlen(c);
            if (len > widest)
                widest = len;
        }
        if (common > ed->completion_index)
            insert_text(ed, ed->completions[0] + ed->completion_index, common - ed->completion_index);
        int width = widest + 2;
        if (width < 10)
            width = 10;
        if (width > 80)
            width = 80;
        // width lies in 10..80, so per_line is 1 to 8; a widest name of 14 gives width 16 and 5
        // columns.
        int per_line = 80 / width;
        int j = 0;
        for (int i = 0; i < ed->completion_count; i++) {
            monitor_print(ed->monitor, "%-*s", width, ed->completions[i]);
            if (++j == per_line || i == ed->completion_count - 1) {
                monitor_print(ed->monitor, "\n");
                j = 0;
            }
        }
        line_editor_show_prompt(ed);
    }
}

static void handle_csi(LineEditor *ed, int byte)
{
    switch (byte) {
    case 'A':
    case 'F':
        history_previous(ed);
        break;
    case 'B':
    case 'E':
        history_next(ed);
        break;
    case 'C':
        if (ed->cursor < ed->length)
            ed->cursor++;
        break;
    case 'D':
        if (ed->cursor > 0)
            ed->cursor--;
        break;
    // Home, Delete and End arrive as ESC [ n ~: the bytes 27, '[', '3', '~' get here with
    // esc_param 3.
    case '~':
        if (ed->esc_param == 1)
            ed->cursor = 0;
        else if (ed->esc_param == 3)
            delete_at(ed, ed->cursor);
        else if (ed->esc_param == 4)
            ed->cursor = ed->length;
        break;
    default:
        break;
    }
}

static void handle_normal(LineEditor *ed, int byte)
{
    switch (byte) {
    case 1:     // Ctrl-A
        ed->cursor = 0;
        break;
    case 5:     // Ctrl-E
        ed->cursor = ed->length;
        break;
    case 8:
    case 127:
        if (ed->cursor > 0) {
            ed->cursor--;
            delete_at(ed, ed->cursor);
        }
        break;
    case 4:     // Ctrl-D
        delete_at(ed, ed->cursor);
        break;
    case 9:
        complete(ed);
        break;
    case 10:
    case 13:
        finish_line(ed);
        break;
    case 23:    // Ctrl-W
        delete_word(ed);
        break;
    case 27:
        ed->esc_state = 1;
        break;
    case 155:
        ed->esc_state = 2;
        ed->esc_param = 0;
        break;
    default:
        if (byte >= 32) {
            char c = (char)byte;
            insert_text(ed, &c, 1);
        }
        break;
    }
}

static void redraw(LineEditor *ed)
{
    MonitorConsole *mon = ed->monitor;
    // Typing x before "abc" with the cursor at 0 prints "xabc", sets shown_cursor to 4, and the
    // last loop moves back 3 to cursor 1.
    if (ed->length != ed->shown_length || memcmp(ed->cmd_buf, ed->shown_buf, ed->length)) {
        for (int i = 0; i < ed->shown_cursor; i++)
            monitor_print(mon, "\033[D");
        if (ed->password_mode) {
            static char stars[LINE_EDITOR_SIZE];
            memset(stars, '*', ed->length);
            monitor_print(mon, "%.*s", ed->length, stars);
        } else {
            monitor_print(mon, "%.*s", ed->length, ed->cmd_buf);
        }
        // Erases what is left of the old text when the line got shorter.
        monitor_print(mon, "\033[K");
        memcpy(ed->shown_buf, ed->cmd_buf, ed->length);
        ed->shown_length = ed->length;
        ed->shown_cursor = ed->length;
    }
    for (; ed->shown_cursor < ed->cursor; ed->shown_cursor++)
        monitor_print(mon, "\033[C");
    for (; ed->shown_cursor > ed->cursor; ed->shown_cursor--)
        monitor_print(mon, "\033[D");
    monitor_flush_output(mon);
}

void line_editor_handle_byte(LineEditor *ed, int byte)
{
    // CR LF (telnet, many terminals) ends one line, not two: a second, empty
    // line would answer whatever prompt the first one started.
    bool after_cr = ed->after_cr;
    ed->after_cr = 0;
    switch (ed->esc_state) {
    case 0:
        if (byte == 10 && after_cr)
            return;
        handle_normal(ed, byte);
        if (byte == 13)
            ed->after_cr = 1;
        break;
    case 1:
        if (byte == '[') {
            ed->esc_state = 2;
            ed->esc_param = 0;
        } else {
            ed->esc_state = 0;
        }
        break;
    case 2:
        if (byte >= '0' && byte <= '9') {
            ed->esc_param = ed->esc_param * 10 + (byte - '0');
            // The cap keeps a long run of digits from overflowing the int.
            if (ed->esc_param > 9999)
                ed->esc_param = 9999;
            return redraw(ed);
        }
        ed->esc_state = 0;
        handle_csi(ed, byte);
        break;
    }
    redraw(ed);
}
