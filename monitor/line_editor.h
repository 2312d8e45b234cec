// Line editor of a monitor: the line being typed, VT100 echo, history, Tab
// completion and password input. Its output goes to its monitor.
#pragma once

struct MonitorConsole;

enum {
    LINE_EDITOR_SIZE = 4096,        // a line holds at most LINE_EDITOR_SIZE - 1 characters
    LINE_EDITOR_HISTORY = 64,
    LINE_EDITOR_COMPLETIONS = 256,
};

typedef void LineEditorFinderFn(MonitorConsole *mon, const char *text);
typedef void LineEditorLineFn(MonitorConsole *mon, const char *line, void *opaque);

struct LineEditor {
    char cmd_buf[LINE_EDITOR_SIZE];
    int cursor;                     // 0..length
    int length;                     // 0..LINE_EDITOR_SIZE - 1
    char shown_buf[LINE_EDITOR_SIZE];
    int shown_cursor, shown_length;
    int esc_state;                  // 0 normal, 1 after ESC, 2 in a CSI sequence
    int esc_param;
    int after_cr;                   // the last byte ended a line with CR: a LF now is part of it
    char *history[LINE_EDITOR_HISTORY];   // oldest first, owned
    int history_index;              // -1 when not browsing
    LineEditorFinderFn *completion_finder;
    char *completions[LINE_EDITOR_COMPLETIONS];   // owned
    int completion_count;
    int completion_index;           // characters of the word the candidates cover
    LineEditorLineFn *line_callback;
    void *line_opaque;
    int password_mode;
    char prompt[256];
    MonitorConsole *monitor;
};

LineEditor *line_editor_create(MonitorConsole *mon, LineEditorFinderFn *finder);
void line_editor_start(LineEditor *ed, const char *prompt, int password_mode, LineEditorLineFn *cb,
                       void *opaque);
void line_editor_show_prompt(LineEditor *ed);
void line_editor_clear(LineEditor *ed);
void line_editor_handle_byte(LineEditor *ed, int byte);
void line_editor_add_completion(LineEditor *ed, const char *text);
void line_editor_set_completion_index(LineEditor *ed, int n);
const char *line_editor_history_entry(LineEditor *ed, int n);
