// Serial mouse: host mouse motion as Microsoft serial mouse packets (with
// the middle button in a fourth byte) for a guest serial port.
#include "runtime/chardev_backends.h"

#include "runtime/cutils.h"
#include "runtime/input.h"

enum { MSMOUSE_QUEUE = 256 };   // 64 packets

struct MsMouseState {
    MouseHandlerEntry *handler;
    uint8_t queue[MSMOUSE_QUEUE];
    int head;                   // next byte to deliver
    int count;                  // bytes queued
};

static MsMouseState *msmouse_state(CharDevice *chr)
{
    return (MsMouseState *)chr->backend_state;
}

static int clamp8(int v)
{
    return v < -128 ? -128 : v > 127 ? 127 : v;
}

// Byte 0: sync 0x40, left 0x20, right 0x10, dy bits 7-6, dx bits 7-6;
// bytes 1, 2: dx and dy bits 5-0; byte 3: middle 0x20.
void msmouse_packet(int dx, int dy, int buttons, uint8_t out[4])
{
    dx = clamp8(dx);
    dy = clamp8(dy);
    out[0] = 0x40 | (buttons & 1 ? 0x20 : 0) | (buttons & 2 ? 0x10 : 0) | ((dy & 0xc0) >> 4) |
             ((dx & 0xc0) >> 6);
    out[1] = dx & 0x3f;
    out[2] = dy & 0x3f;
    out[3] = buttons & 4 ? 0x20 : 0;
}

// Hands queued bytes over as far as the front-end has room.
static void msmouse_flush(CharDevice *chr)
{
    MsMouseState *s = msmouse_state(chr);
    while (s->count > 0) {
        int room = chardev_frontend_can_read(chr);
        if (room <= 0)
            return;
        int n = s->count;
        if (n > MSMOUSE_QUEUE - s->head)
            n = MSMOUSE_QUEUE - s->head;
        if (n > room)
            n = room;
        chardev_frontend_receive(chr, s->queue + s->head, n);
        s->head = (s->head + n) % MSMOUSE_QUEUE;
        s->count -= n;
    }
}

static void msmouse_event(void *opaque, int dx, int dy, int dz, int buttons)
{
    CharDevice *chr = (CharDevice *)opaque;
    MsMouseState *s = msmouse_state(chr);
    uint8_t packet[4];
    msmouse_packet(dx, dy, buttons, packet);
    // A full queue drops whole packets, never part of one.
    if (s->count + 4 <= MSMOUSE_QUEUE) {
        for (int i = 0; i < 4; i++)
            s->queue[(s->head + s->count + i) % MSMOUSE_QUEUE] = packet[i];
        s->count += 4;
    }
    msmouse_flush(chr);
}

static int msmouse_write(CharDevice *chr, const uint8_t *buf, int len)
{
    return len;
}

static void msmouse_close(CharDevice *chr)
{
    MsMouseState *s = msmouse_state(chr);
    mouse_handler_remove(s->handler);
    mem_free(s);
}

CharDevice *msmouse_open(void)
{
    CharDevice *chr = chardev_alloc();
    MsMouseState *s = mem_new_zeroed<MsMouseState>();
    chr->backend_state = s;
    chr->write = msmouse_write;
    chr->close = msmouse_close;
    chr->accept_input = msmouse_flush;
    chr->update_read_handler = msmouse_flush;
    s->handler = mouse_handler_add(msmouse_event, chr, 0, "VEXA Microsoft Mouse");
    return chr;
}
