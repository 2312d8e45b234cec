// Character-device multiplexer: several front-ends share one underlying
// device; input goes to the focused one, escape commands are served here.
#include "runtime/mux.h"

#include "runtime/chardev_backends.h"
#include "runtime/clock.h"
#include "runtime/cutils.h"
#include "runtime/main_loop.h"
#include "runtime/settings.h"

#include <cstdio>
#include <cstring>

struct MuxState {
    CharCanReadFn *can_read[MUX_MAX_FRONTENDS];
    CharReadFn *read[MUX_MAX_FRONTENDS];
    CharEventFn *event[MUX_MAX_FRONTENDS];
    void *opaque[MUX_MAX_FRONTENDS];
    CharDevice *underlying;
    int count;                      // front-ends registered, 0..4
    int escape_pending;
    uint8_t ring[MUX_MAX_FRONTENDS][MUX_RING_SIZE];
    int produced[MUX_MAX_FRONTENDS];    // bytes ever put in
    int consumed[MUX_MAX_FRONTENDS];    // bytes ever taken out
    int timestamps;
    int line_start;
    int64_t origin;                 // ms of the first stamped line, -1 none
};

static MuxCommitFn *commit_handler;

void mux_commit_handler_set(MuxCommitFn *fn)
{
    commit_handler = fn;
}

static MuxState *mux_state(CharDevice *chr)
{
    return (MuxState *)chr->backend_state;
}

static int ring_used(MuxState *d, int m)
{
    return d->produced[m] - d->consumed[m];
}

static int frontend_room(MuxState *d, int m)
{
    return d->can_read[m] ? d->can_read[m](d->opaque[m]) : 0;
}

static void frontend_event(MuxState *d, int m, int event)
{
    if (m >= 0 && m < d->count && d->event[m])
        d->event[m](d->opaque[m], event);
}

static int mux_write(CharDevice *chr, const uint8_t *buf, int len)
{
    MuxState *d = mux_state(chr);
    CharDevice *u = d->underlying;
    if (!d->timestamps)
        return chardev_write(u, buf, len);
    int sum = 0;
    for (int i = 0; i < len; i++) {
        if (d->line_start) {
            int64_t now = vexa_read_clock(realtime_clock);
            if (d->origin == -1)
                d->origin = now;
            int64_t elapsed = now - d->origin;
            int64_t secs = elapsed / 1000;
            char stamp[64];
            snprintf(stamp, sizeof(stamp), "[%02d:%02d:%02d.%03d] ", (int)(secs / 3600),
                     (int)((secs / 60) % 60), (int)(secs % 60), (int)(elapsed % 1000));
            chardev_write(u, (const uint8_t *)stamp, (int)strlen(stamp));
            d->line_start = 0;
        }
        sum += chardev_write(u, buf + i, 1);
        if (buf[i] == '\n')
            d->line_start = 1;
    }
    return sum;
}

static void mux_print_help(CharDevice *chr)
{
    static const char *const lines[] = {
        "% h    print this help\n\r",
        "% x    exit emulator\n\r",
        "% s    save disk data back to file (if -snapshot)\n\r",
        "% t    toggle console timestamps\n\r",
        "% b    send break (magic sysrq)\n\r",
        "% c    switch between console and monitor\n\r",
        "% %  sends %\n\r",
    };
    char name[16], text[128];
    if (escape_char > 0 && escape_char < 26) {
        snprintf(name, sizeof(name), "C-%c", escape_char - 1 + 'a');
        snprintf(text, sizeof(text), "\n\r");
    } else {
        snprintf(name, sizeof(name), "Escape-Char");
        snprintf(text, sizeof(text), "\n\rEscape-Char set to Ascii: 0x%02x\n\r\n\r", escape_char & 0xff);
    }
    mux_write(chr, (const uint8_t *)text, (int)strlen(text));
    for (const char *line : lines) {
        char out[128];
        int n = 0;
        for (const char *p = line; *p; p++) {
            if (*p == '%') {
                text_copy_bounded(out + n, (int)sizeof(out) - n, name);
                n += (int)strlen(out + n);
            } else if (n < (int)sizeof(out) - 1) {
                out[n++] = *p;
            }
        }
        mux_write(chr, (const uint8_t *)out, n);
    }
}

static void mux_command(CharDevice *chr, uint8_t cmd)
{
    MuxState *d = mux_state(chr);
    switch (cmd) {
    case 'h':
    case '?':
        mux_print_help(chr);
        break;
    case 'x': {
        static const char msg[] = "VEXA: Terminated\n\r";
        mux_write(chr, (const uint8_t *)msg, sizeof(msg) - 1);
        // The main loop ends the program the normal way (terminal restored).
        request_shutdown();
        break;
    }
    case 's':
        if (commit_handler)
            commit_handler();
        break;
    case 't':
        d->timestamps = !d->timestamps;
        d->origin = -1;
        d->line_start = 0;
        break;
    case 'b':
        chardev_frontend_event(chr, CHARDEV_EVENT_BREAK);
        break;
    case 'c':
        if (d->count == 0)
            break;
        frontend_event(d, chr->focus, CHARDEV_EVENT_MUX_FOCUS_OUT);
        chr->focus = chr->focus + 1 >= d->count ? 0 : chr->focus + 1;
        frontend_event(d, chr->focus, CHARDEV_EVENT_MUX_FOCUS_IN);
        break;
    default:
        break;
    }
}

static void mux_accept_input(CharDevice *chr)
{
    MuxState *d = mux_state(chr);
    int m = chr->focus;
    if (m < 0)
        return;
    while (ring_used(d, m) > 0 && frontend_room(d, m) > 0) {
        uint8_t b = d->ring[m][d->consumed[m]++ & (MUX_RING_SIZE - 1)];
        d->read[m](d->opaque[m], &b, 1);
    }
}

static int mux_can_read(void *opaque)
{
    CharDevice *chr = (CharDevice *)opaque;
    MuxState *d = mux_state(chr);
    int m = chr->focus;
    if (m < 0)
        return 1;       // no front-end yet: escape commands still work
    int free_bytes = MUX_RING_SIZE - ring_used(d, m);
    if (free_bytes > 0)
        return free_bytes;
    return frontend_room(d, m);
}

static void mux_read(void *opaque, const uint8_t *buf, int len)
{
    CharDevice *chr = (CharDevice *)opaque;
    MuxState *d = mux_state(chr);
    int m = chr->focus;     // all data of this call goes to it
    mux_accept_input(chr);
    for (int i = 0; i < len; i++) {
        uint8_t b = buf[i];
        if (d->escape_pending) {
            d->escape_pending = 0;
            if (b != escape_char) {
                mux_command(chr, b);
                continue;
            }
        } else if (b == escape_char) {
            d->escape_pending = 1;
            continue;
        }
        if (m < 0)
            continue;       // nobody to take it
        if (ring_used(d, m) == 0 && frontend_room(d, m) > 0)
            d->read[m](d->opaque[m], &b, 1);
        else if (ring_used(d, m) < MUX_RING_SIZE)
            d->ring[m][d->produced[m]++ & (MUX_RING_SIZE - 1)] = b;
        // else: the ring is full and the byte is dropped, not written over
    }
}

static void mux_event(void *opaque, int event)
{
    CharDevice *chr = (CharDevice *)opaque;
    MuxState *d = mux_state(chr);
    for (int i = 0; i < d->count; i++)
        frontend_event(d, i, event);
}

// A front-end's chardev_set_handlers on the multiplexer.
static void mux_update_handlers(CharDevice *chr)
{
    MuxState *d = mux_state(chr);
    // A front-end that sets its handlers again keeps its slot.
    int n;
    for (n = 0; n < d->count; n++) {
        if (d->opaque[n] == chr->frontend_opaque && (chr->frontend_opaque || d->read[n] == chr->read))
            break;
    }
    int is_new = n == d->count;
    if (is_new && n >= MUX_MAX_FRONTENDS) {
        fprintf(stderr, "Cannot add I/O handlers, MUX array is full\n");
        return;
    }
    d->can_read[n] = chr->can_read;
    d->read[n] = chr->read;
    d->event[n] = chr->event;
    d->opaque[n] = chr->frontend_opaque;
    if (is_new) {
        // The newest front-end has the focus; no focus events are sent.
        chr->focus = n;
        d->count = n + 1;
    }
}

static void mux_close(CharDevice *chr)
{
    MuxState *d = mux_state(chr);
    chardev_set_handlers(d->underlying, nullptr, nullptr, nullptr, nullptr);
    mem_free(d);
}

CharDevice *mux_chardev_open(CharDevice *underlying)
{
    CharDevice *chr = chardev_alloc();
    MuxState *d = mem_new_zeroed<MuxState>();
    d->underlying = underlying;
    d->origin = -1;
    chr->backend_state = d;
    chr->focus = -1;
    chr->write = mux_write;
    chr->update_read_handler = mux_update_handlers;
    chr->accept_input = mux_accept_input;
    chr->close = mux_close;
    // Taken over at once, not at the first front-end, so that the escape
    // commands work before any front-end exists.
    chardev_set_handlers(underlying, mux_can_read, mux_read, mux_event, chr);
    return chr;
}
