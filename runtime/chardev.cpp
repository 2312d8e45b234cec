// Character device core: the back-end string table, the device list,
// front-end handlers and the deferred reset.
#include "runtime/chardev.h"

#include "runtime/bh.h"
#include "runtime/chardev_backends.h"
#include "runtime/cutils.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

// Turns a device string into a back-end record, links it into a list and passes data between that
// back-end and whatever front-end has installed its handlers. Output goes from chardev_write to
// the back-end's write pointer; input comes back through chardev_frontend_can_read and
// chardev_frontend_receive. Optional operations are null-checked here, so a back-end fills in only
// the pointers it supports, but write is called unchecked and must be set. Resets reach the
// front-end from a bottom half, and only once chardev_initial_reset has run.
static CharDevice *chardev_head, *chardev_tail;     // opening order
// While this is 0, chardev_reset does nothing. A device that connects during its own open
// therefore gets its first reset from the list walk in chardev_initial_reset.
static int initial_reset_issued;
static ChardevMonitorCreateFn *monitor_hook;
static ChardevTextConsoleFn *text_console_hook;

CharDevice *chardev_alloc(void)
{
    // One front-end, which always has the focus; the multiplexer sets its own.
    CharDevice *chr = mem_new_zeroed<CharDevice>();
    chr->focus = 0;
    return chr;
}

void chardev_monitor_hook_set(ChardevMonitorCreateFn *fn)
{
    monitor_hook = fn;
}

void chardev_text_console_hook_set(ChardevTextConsoleFn *fn)
{
    text_console_hook = fn;
}

int chardev_text_consoles_available(void)
{
    return text_console_hook != nullptr;
}

// Exact names are compared whole, while prefixes leave rest pointing behind them: "tcp:host:23"
// hands "host:23" to the TCP back-end. Nothing is linked or labelled here for the outer device;
// chardev_open does that with the result.
static CharDevice *open_backend(const char *label, const char *spec)
{
    const char *rest;
    if (!strcmp(spec, "vc"))
        return text_console_hook ? text_console_hook(nullptr) : nullptr;
    if (text_starts_with(spec, "vc:", &rest))
        return text_console_hook ? text_console_hook(rest) : nullptr;
    if (!strcmp(spec, "null"))
        return null_chardev_open();
    if (text_starts_with(spec, "tcp:", &rest))
        return tcp_chardev_open(rest, 0);
    if (text_starts_with(spec, "telnet:", &rest))
        return tcp_chardev_open(rest, 1);
    if (text_starts_with(spec, "udp:", &rest))
        return udp_chardev_open(rest);
    if (text_starts_with(spec, "mon:", &rest)) {
        // The inner string takes the full chardev_open path, so for "mon:stdio" the "stdio" device
        // is already in the list, under the same label, before the multiplexer is built on it.
        CharDevice *inner = chardev_open_inner(label, rest);
        if (!inner) {
            printf("Unable to open driver: %s\n", rest);
            return nullptr;
        }
        return mux_chardev_open(inner);
    }
    if (!strcmp(spec, "msmouse"))
        return msmouse_open();
    // The whole spec is passed on rather than rest, because the prefix is part of the port name or
    // path.
    if (text_starts_with(spec, "COM", &rest) || text_starts_with(spec, "/dev/", &rest))
        return com_chardev_open(spec);
    if (text_starts_with(spec, "pipe:", &rest))
        return pipe_chardev_open(rest);
    if (text_starts_with(spec, "con:", &rest))
        return console_chardev_open();
    if (!strcmp(spec, "stdio"))
        return stdio_chardev_open();
    if (text_starts_with(spec, "file:", &rest))
        return file_chardev_open(rest);
    return nullptr;
}

CharDevice *chardev_open(const char *label, const char *spec)
{
    CharDevice *chr = open_backend(label, spec);
    if (!chr)
        return nullptr;
    // A back-end may have stored a more exact name already, as the TCP server does with its
    // listening address; only an empty slot gets a copy of the spec.
    if (!chr->filename)
        chr->filename = text_dup(spec);
    chr->label = text_dup(label);
    chr->prev = chardev_tail;
    chr->next = nullptr;
    if (chardev_tail)
        chardev_tail->next = chr;
    else
        chardev_head = chr;
    chardev_tail = chr;
    // The monitor of "mon:" becomes the multiplexer's first front-end.
    if (text_starts_with(spec, "mon:", nullptr) && monitor_hook)
        monitor_hook(chr, 2);
    return chr;
}

CharDevice *chardev_open_inner(const char *label, const char *spec)
{
    return chardev_open(label, spec);
}

CharDevice *chardev_first(void)
{
    return chardev_head;
}

int chardev_write(CharDevice *chr, const uint8_t *buf, int len)
{
    return chr->write(chr, buf, len);
}

int chardev_printf(CharDevice *chr, const char *fmt, ...)
{
    char buf[4096];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    // The length comes from the buffer, since vsnprintf returns the untruncated length: 5000
    // formatted characters would return 5000 with only 4095 stored.
    return chardev_write(chr, (const uint8_t *)buf, (int)strlen(buf));
}

int chardev_ioctl(CharDevice *chr, int cmd, void *arg)
{
    if (!chr->ioctl)
        return CHARDEV_ENOTSUP;
    return chr->ioctl(chr, cmd, arg);
}

void chardev_set_handlers(CharDevice *chr, CharCanReadFn *can_read, CharReadFn *read,
                          CharEventFn *event, void *opaque)
{
    chr->can_read = can_read;
    chr->read = read;
    chr->event = event;
    chr->frontend_opaque = opaque;
    // Called last, so that the back-end sees the new handlers when it reacts to the change.
    if (chr->update_read_handler)
        chr->update_read_handler(chr);
}

// Without a handler the answer is 0, meaning no room, so a back-end that asks first leaves its
// input queued until a front-end attaches.
int chardev_frontend_can_read(CharDevice *chr)
{
    if (!chr->can_read)
        return 0;
    return chr->can_read(chr->frontend_opaque);
}

void chardev_frontend_receive(CharDevice *chr, const uint8_t *buf, int len)
{
    if (chr->read)
        chr->read(chr->frontend_opaque, buf, len);
}

void chardev_frontend_event(CharDevice *chr, int event)
{
    if (chr->event)
        chr->event(chr->frontend_opaque, event);
}

int chardev_get_passed_fd(CharDevice *chr)
{
    // A back-end without the operation gives -1, the same answer as one that currently holds no
    // descriptor.
    return chr->get_msgfd ? chr->get_msgfd(chr) : -1;
}

void chardev_accept_input(CharDevice *chr)
{
    if (chr->accept_input)
        chr->accept_input(chr);
}

void chardev_send_event(CharDevice *chr, int event)
{
    if (chr->send_event)
        chr->send_event(chr, event);
}

static void chardev_reset_deferred(void *opaque)
{
    CharDevice *chr = (CharDevice *)opaque;
    // reset_bh is still set while the handler runs, so a chardev_reset made from inside it is
    // merged into this one instead of scheduling another.
    chardev_frontend_event(chr, CHARDEV_EVENT_RESET);
    bottom_half_delete(chr->reset_bh);
    chr->reset_bh = nullptr;
}

static void schedule_reset(CharDevice *chr)
{
    chr->reset_bh = bottom_half_new(chardev_reset_deferred, chr);
    bottom_half_schedule(chr->reset_bh);
}

void chardev_reset(CharDevice *chr)
{
    if (!chr->reset_bh && initial_reset_issued)
        schedule_reset(chr);
}

void chardev_initial_reset(void)
{
    initial_reset_issued = 1;
    for (CharDevice *chr = chardev_head; chr; chr = chr->next) {
        // A device whose reset is already pending is skipped, because a second bottom half would
        // overwrite the only pointer to the first.
        if (!chr->reset_bh)
            schedule_reset(chr);
    }
}

void chardev_close(CharDevice *chr)
{
    // The pending reset would run on the freed record.
    if (chr->reset_bh) {
        bottom_half_delete(chr->reset_bh);
        chr->reset_bh = nullptr;
    }
    // The head and tail are compared with chr before they change, so closing a record that was
    // never linked leaves the list as it is.
    if (chr->prev)
        chr->prev->next = chr->next;
    else if (chardev_head == chr)
        chardev_head = chr->next;
    if (chr->next)
        chr->next->prev = chr->prev;
    else if (chardev_tail == chr)
        chardev_tail = chr->prev;
    // The back-end frees its own state first, while the record it reads that state from still
    // exists.
    if (chr->close)
        chr->close(chr);
    mem_free(chr->filename);
    mem_free(chr->label);
    mem_free(chr);
}

void monitor_info_chardev(MonitorConsole *mon, ChardevPrintFn *print)
{
    for (CharDevice *chr = chardev_head; chr; chr = chr->next)
        print(mon, "%s: filename=%s\n", chr->label, chr->filename);
}
