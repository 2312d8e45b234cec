// Monitor console: one record per monitor, its output buffer, its input
// path (line editor or raw command strings) and its character-device events.
#include "monitor/monitor.h"

#include "audio/audio.h"
#include "block/block.h"
#include "engine/exec.h"
#include "hw/pc/acpi_piix4.h"
#include "monitor/line_editor.h"
#include "monitor/monitor_sendkey.h"
#include "runtime/chardev.h"
#include "runtime/input.h"

#include <cstdlib>
#include <cstring>

static const char MONITOR_PROMPT[] = "(vexa) ";
static const char MONITOR_VERSION[] = "0.11.0";

MonitorConsole *monitor_current;
static MonitorConsole *monitor_list;

MonitorConsole *monitor_first(void)
{
    return monitor_list;
}

// Text meant for "the current monitor" from other subsystems follows it.
static void set_current(MonitorConsole *mon)
{
    monitor_current = mon;
    acpi_monitor = mon;
    audio_monitor = mon;
}

void monitor_flush_output(MonitorConsole *mon)
{
    if (mon->out_len > 0 && mon->chardev && mon->chardev->focus == 0) {
        chardev_write(mon->chardev, (const uint8_t *)mon->out_buf, mon->out_len);
        mon->out_len = 0;
    }
}

// While the device cannot be written (focus elsewhere) the buffer fills up;
// what does not fit is dropped rather than written past its end.
static void put_char(MonitorConsole *mon, char c)
{
    if (mon->out_len < MONITOR_OUT_SIZE)
        mon->out_buf[mon->out_len++] = c;
    if (c == '\n' || mon->out_len > MONITOR_OUT_SIZE - 2)
        monitor_flush_output(mon);
}

static void console_sink_write(void *opaque, const char *text, size_t len)
{
    MonitorConsole *mon = (MonitorConsole *)opaque;
    for (size_t i = 0; i < len; i++) {
        if (text[i] == '\n')
            put_char(mon, '\r');
        put_char(mon, text[i]);
    }
}

int monitor_print_cb(FILE *stream, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    monitor_vprint((MonitorSink *)stream, fmt, ap);
    va_end(ap);
    return 0;
}

static void print_for_console(MonitorConsole *mon, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    monitor_vprint(mon, fmt, ap);
    va_end(ap);
}

void print_escaped_string(MonitorSink *mon, const char *text)
{
    for (const char *p = text; *p; p++) {
        switch (*p) {
        case ' ':
        case '"':
        case '\\':
            monitor_print(mon, "\\%c", *p);
            break;
        case '\t':
            monitor_print(mon, "\\t");
            break;
        case '\n':
            monitor_print(mon, "\\n");
            break;
        case '\r':
            monitor_print(mon, "\\r");
            break;
        default:
            monitor_print(mon, "%c", *p);
            break;
        }
    }
}

int monitor_pause_input(MonitorConsole *mon)
{
    if (!mon->editor)
        return -25;
    mon->suspend_count++;
    return 0;
}

void monitor_resume_input(MonitorConsole *mon)
{
    if (!mon->editor)
        return;
    if (mon->suspend_count > 0)
        mon->suspend_count--;
    if (mon->suspend_count == 0)
        line_editor_show_prompt(mon->editor);
}

static void monitor_line_entered(MonitorConsole *mon, const char *line, void *opaque)
{
    mon->suspend_count++;
    monitor_execute_line(mon, line);
    monitor_resume_input(mon);
}

static void password_entered(MonitorConsole *mon, const char *line, void *opaque)
{
    BlockDevice *bs = (BlockDevice *)opaque;
    int result = 0;
    if (bdrv_apply_key(bs, line) < 0) {
        monitor_print(mon, "invalid password\n");
        result = -1;
    }
    line_editor_start(mon->editor, MONITOR_PROMPT, 0, monitor_line_entered, nullptr);
    MonitorPasswordDoneFn *done = mon->password_done;
    mon->password_done = nullptr;
    if (done)
        done(mon->password_opaque, result);     // may start the next prompt
    line_editor_show_prompt(mon->editor);
}

void prompt_block_password(MonitorConsole *mon, BlockDevice *bs, MonitorPasswordDoneFn *done, void *opaque)
{
    if (!bdrv_needs_key(bs)) {
        if (done)
            done(opaque, 0);
        return;
    }
    monitor_print(mon, "%s (%s) is encrypted.\n", bdrv_device_name(bs), bdrv_encrypted_file_name(bs));
    if (!mon->editor) {
        monitor_print(mon, "terminal does not support password prompting\n");
        if (done)
            done(opaque, -25);
        return;
    }
    mon->password_done = done;
    mon->password_opaque = opaque;
    line_editor_start(mon->editor, "Password: ", 1, password_entered, bs);
}

// A line read without echo for a caller, then the command prompt again.
struct PasswordReader {
    MonitorPasswordLineFn *cb;
};
static PasswordReader password_reader;

static void password_line_entered(MonitorConsole *mon, const char *line, void *)
{
    MonitorPasswordLineFn *cb = password_reader.cb;
    password_reader.cb = nullptr;
    if (cb)
        cb(mon, line);
    line_editor_start(mon->editor, MONITOR_PROMPT, 0, monitor_line_entered, nullptr);
    line_editor_show_prompt(mon->editor);
}

int monitor_read_password(MonitorConsole *mon, MonitorPasswordLineFn *cb)
{
    if (!mon->editor)
        return -25;
    password_reader.cb = cb;
    line_editor_start(mon->editor, "Password: ", 1, password_line_entered, nullptr);
    return 0;
}

static int monitor_can_read(void *opaque)
{
    MonitorConsole *mon = (MonitorConsole *)opaque;
    return mon->suspend_count == 0 ? 128 : 0;
}

static void monitor_read_bytes(void *opaque, const uint8_t *buf, int len)
{
    MonitorConsole *mon = (MonitorConsole *)opaque;
    MonitorConsole *previous = monitor_current;
    set_current(mon);
    if (mon->editor) {
        for (int i = 0; i < len; i++)
            line_editor_handle_byte(mon->editor, buf[i]);
    } else if (len == 0 || buf[len - 1] != '\0') {
        monitor_print(mon, "corrupted command\n");
    } else {
        monitor_execute_line(mon, (const char *)buf);
    }
    set_current(previous);
}

static void monitor_chardev_event(void *opaque, int event)
{
    MonitorConsole *mon = (MonitorConsole *)opaque;
    switch (event) {
    case CHARDEV_EVENT_RESET:
        monitor_print(mon, "VEXA %s monitor - type 'help' for more information\n", MONITOR_VERSION);
        if (mon->editor && mon->chardev->focus == 0)
            line_editor_show_prompt(mon->editor);
        break;
    case CHARDEV_EVENT_MUX_FOCUS_IN:
        if (mon->editor)
            line_editor_clear(mon->editor);
        monitor_resume_input(mon);
        monitor_flush_output(mon);
        break;
    case CHARDEV_EVENT_MUX_FOCUS_OUT:
        if (mon->suspend_count == 0)
            monitor_print(mon, "\n");
        monitor_flush_output(mon);
        if (mon->editor)
            mon->suspend_count++;
        break;
    default:
        break;
    }
}

MonitorConsole *monitor_create(CharDevice *chr, int flags)
{
    MonitorConsole *previous = monitor_current;
    if (!monitor_list) {
        sendkey_timer_init();
        input_monitor_printer_install(print_for_console);
    }
    MonitorConsole *mon = (MonitorConsole *)calloc(1, sizeof(MonitorConsole));
    mon->write = console_sink_write;
    mon->opaque = mon;
    mon->chardev = chr;
    mon->flags = flags;
    mon->suspend_count = chr->focus != 0 ? 1 : 0;
    if (flags & MONITOR_USE_EDITOR) {
        mon->editor = line_editor_create(mon, monitor_complete_line);
        line_editor_start(mon->editor, MONITOR_PROMPT, 0, monitor_line_entered, nullptr);
    }
    chardev_set_handlers(chr, monitor_can_read, monitor_read_bytes, monitor_chardev_event, mon);
    mon->next = monitor_list;
    monitor_list = mon;
    if (!monitor_current || (flags & MONITOR_DEFAULT))
        set_current(mon);
    return previous;
}

static void create_mux_monitor(CharDevice *chr, int flags)
{
    monitor_create(chr, flags);
}

void monitor_install_hooks(void)
{
    chardev_monitor_hook_set(create_mux_monitor);
}

GuestCpuState *monitor_current_cpu(void)
{
    MonitorConsole *mon = monitor_current;
    if (!mon)
        return nullptr;
    if (!mon->cpu) {
        for (GuestCpuState *cpu = first_cpu; cpu; cpu = cpu_next(cpu)) {
            if (cpu_index_of(cpu) == 0) {
                mon->cpu = cpu;
                break;
            }
        }
    }
    return mon->cpu;
}

int monitor_take_named_fd(MonitorConsole *mon, const char *name)
{
    for (NamedFd **link = &mon->named_fds; *link; link = &(*link)->next) {
        NamedFd *e = *link;
        if (!strcmp(e->name, name)) {
            int fd = e->fd;
            *link = e->next;
            free(e->name);
            free(e);
            return fd;
        }
    }
    return -1;
}
