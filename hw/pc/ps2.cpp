// PS/2 keyboard (scancode set 2 and its translation) and PS/2 mouse.
#include "hw/pc/ps2.h"

#include <cerrno>
#include <cstring>

#include "hw/bus/state_walk.h"
#include "vmstate/state_section.h"
#include "runtime/cutils.h"
#include "runtime/input.h"
#include "runtime/main_loop.h"

// Key code (make code, bit 7 clear) to scancode set 2.
static const uint8_t set2_of_keycode[128] = {
    0x00, 0x76, 0x16, 0x1e, 0x26, 0x25, 0x2e, 0x36, 0x3d, 0x3e, 0x46, 0x45, 0x4e, 0x55, 0x66, 0x0d,
    0x15, 0x1d, 0x24, 0x2d, 0x2c, 0x35, 0x3c, 0x43, 0x44, 0x4d, 0x54, 0x5b, 0x5a, 0x14, 0x1c, 0x1b,
    0x23, 0x2b, 0x34, 0x33, 0x3b, 0x42, 0x4b, 0x4c, 0x52, 0x0e, 0x12, 0x5d, 0x1a, 0x22, 0x21, 0x2a,
    0x32, 0x31, 0x3a, 0x41, 0x49, 0x4a, 0x59, 0x7c, 0x11, 0x29, 0x58, 0x05, 0x06, 0x04, 0x0c, 0x03,
    0x0b, 0x02, 0x0a, 0x01, 0x09, 0x77, 0x7e, 0x6c, 0x75, 0x7d, 0x7b, 0x6b, 0x73, 0x74, 0x79, 0x69,
    0x72, 0x7a, 0x70, 0x71, 0x7f, 0x60, 0x61, 0x78, 0x07, 0x0f, 0x17, 0x1f, 0x27, 0x2f, 0x37, 0x3f,
    0x47, 0x4f, 0x56, 0x5e, 0x08, 0x10, 0x18, 0x20, 0x28, 0x30, 0x38, 0x40, 0x48, 0x50, 0x57, 0x6f,
    0x13, 0x19, 0x39, 0x51, 0x53, 0x5c, 0x5f, 0x62, 0x63, 0x64, 0x65, 0x67, 0x68, 0x6a, 0x6d, 0x6e,
};

// ---- Queue -------------------------------------------------------------------------

void ps2_enqueue(Ps2Port *p, int byte)
{
    // A full queue drops the byte without calling back; the level was already raised by earlier
    // bytes.
    if (p->count >= PS2_QUEUE_SIZE)
        return;
    p->data[p->write_index] = (uint8_t)byte;
    p->write_index = (p->write_index + 1) % PS2_QUEUE_SIZE;
    p->count++;
    p->queue_cb(p->cb_opaque, 1);
}

int ps2_dequeue(Ps2Port *p)
{
    // An empty queue returns the byte read last, which lies just before read_index. Adding the
    // size before subtracting 1 keeps the index from going negative: from 0 it wraps to the last
    // position.
    if (p->count == 0)
        return p->data[(p->read_index + PS2_QUEUE_SIZE - 1) % PS2_QUEUE_SIZE];
    int v = p->data[p->read_index];
    p->read_index = (p->read_index + 1) % PS2_QUEUE_SIZE;
    p->count--;
    // The level drops after each byte and rises again if more are waiting, so the receiver sees a
    // fresh edge for each byte. Without the drop, an edge-triggered interrupt would fire once for
    // the whole queue.
    p->queue_cb(p->cb_opaque, 0);
    p->queue_cb(p->cb_opaque, p->count != 0);
    return v;
}

static void ps2_queue_reset(Ps2Port *p)
{
    // -1 means that no command waits for an argument; 0 would be taken for a waiting command.
    p->pending_command = -1;
    p->read_index = 0;
    p->write_index = 0;
    p->count = 0;
    // Tells the controller that nothing is pending, so queue_cb has to be set before the first
    // reset.
    p->queue_cb(p->cb_opaque, 0);
}

// ---- Keyboard ----------------------------------------------------------------------

void ps2_key_event(void *opaque, int keycode)
{
    Ps2Keyboard *k = (Ps2Keyboard *)opaque;
    keycode &= 0xff;
    // Looks the code up only when the controller does not translate and set 2 is in use. Codes
    // from 0xe0 up, such as the 0xe0 prefix, pass unchanged.
    if (!k->translate && keycode < 0xe0 && k->scancode_set == 2) {
        // Set 2 marks a release with a prefix byte and not with bit 7: 0x9e queues 0xf0 and then
        // the table entry for 0x1e.
        if (keycode & 0x80)
            ps2_enqueue(&k->common, 0xf0);
        keycode = set2_of_keycode[keycode & 0x7f];
    }
    ps2_enqueue(&k->common, keycode);
}

void ps2_set_translation(Ps2Keyboard *k, int flag) { k->translate = flag; }

// Handles one byte sent to the keyboard. If an earlier command waits for its argument, the byte is
// that argument whatever its value; otherwise it is a command. Answers go into the same queue as
// the keys, behind whatever is waiting there.
void ps2_keyboard_command(Ps2Keyboard *k, int byte)
{
    Ps2Port *p = &k->common;
    byte &= 0xff;
    switch (p->pending_command) {
    case -1:
        break;
    case 0xf0: // scancode set
        p->pending_command = -1;
        if (byte == 0) {
            // The report is sent as a key code, so it depends on translation just as keys do: for
            // set 2, 0x41 goes out unchanged when translating and is looked up in set2_of_keycode
            // when not. Index 0 is a filler, as the sets count from 1.
            static const int set_report[4] = {0, 0x43, 0x41, 0x3f};
            if (k->scancode_set >= 1 && k->scancode_set <= 3)
                ps2_key_event(k, set_report[k->scancode_set]);
        } else {
            // A number outside 1 to 3 is acknowledged but leaves the current set in use.
            if (byte >= 1 && byte <= 3)
                k->scancode_set = byte;
            ps2_enqueue(p, 0xfa);
        }
        return;
    default: // 0xed LEDs, 0xf3 typematic rate: argument ignored
        p->pending_command = -1;
        ps2_enqueue(p, 0xfa);
        return;
    }
    switch (byte) {
    case 0x05:
        // 0xfe asks the sender to repeat; the other commands are answered with 0xfa or an echo.
        ps2_enqueue(p, 0xfe);
        break;
    case 0xed: // LEDs
    case 0xf0: // scancode set
    case 0xf3: // typematic rate
        ps2_enqueue(p, 0xfa);
        // Each of these takes one argument, which the switch at the top picks up on the next call.
        p->pending_command = byte;
        break;
    case 0xee: // echo
        ps2_enqueue(p, 0xee);
        break;
    case 0xf2: // identify
        ps2_enqueue(p, 0xfa);
        ps2_enqueue(p, 0xab);
        // With translation on, the second identification byte has to appear in its translated
        // form, 0x41 for 0x83.
        ps2_enqueue(p, k->translate ? 0x41 : 0x83);
        break;
    case 0xf4: // enable scanning
        ps2_enqueue(p, 0xfa);
        k->scan_enabled = 1;
        break;
    case 0xf5: // default, disable
        ps2_enqueue(p, 0xfa);
        k->scancode_set = 2;
        k->scan_enabled = 0;
        break;
    case 0xf6: // default, enable
        ps2_enqueue(p, 0xfa);
        k->scancode_set = 2;
        k->scan_enabled = 1;
        break;
    case 0xff: // reset
        // Acknowledge first, then 0xaa for a passed self-test. Bytes queued earlier are not thrown
        // away and are read before these.
        ps2_enqueue(p, 0xfa);
        ps2_enqueue(p, 0xaa);
        k->scancode_set = 2;
        k->scan_enabled = 1;
        break;
    default:
        ps2_enqueue(p, 0xfa);
        break;
    }
}

// ---- Mouse -------------------------------------------------------------------------

static int clamp(int v, int lo, int hi) { return v < lo ? lo : v > hi ? hi : v; }

// Builds one packet from the collected movement and subtracts just what the packet carried. The
// rest stays for the next packet, so a dx of 300 goes out as 127, 127 and 46.
static void ps2_mouse_packet(Ps2Mouse *m)
{
    Ps2Port *p = &m->common;
    int dx1 = clamp(m->dx, -127, 127);
    int dy1 = clamp(m->dy, -127, 127);
    // Starts as the full wheel movement, so a plain mouse, which cannot report it, drops it at the
    // end. Otherwise dz would never reach 0 and the loop in ps2_mouse_input would not end.
    int dz1 = m->dz;
    uint8_t b[4];
    int n = 3;
    // Bit 3 is always set, bits 4 and 5 are the signs of x and y, and bits 0 to 2 are the buttons.
    // A dx of -5 with the first button down gives 0x08 | 0x10 | 0x01 = 0x19.
    b[0] = (uint8_t)(0x08 | (dx1 < 0 ? 0x10 : 0) | (dy1 < 0 ? 0x20 : 0) | (m->buttons & 0x07));
    b[1] = (uint8_t)dx1;
    b[2] = (uint8_t)dy1;
    if (m->type == 3) {
        dz1 = clamp(m->dz, -127, 127);
        b[n++] = (uint8_t)dz1;
    } else if (m->type == 4) {
        dz1 = clamp(m->dz, -7, 7);
        // The wheel takes the low four bits and the two extra buttons move from bits 3 and 4 to
        // bits 4 and 5. A dz of -1 with button bit 0x08 gives 0x0f | 0x10 = 0x1f.
        b[n++] = (uint8_t)((dz1 & 0x0f) | ((m->buttons & 0x18) << 1));
    }
    for (int i = 0; i < n; i++)
        if (p->count < PS2_QUEUE_SIZE)
            ps2_enqueue(p, b[i]);
    m->dx -= dx1;
    m->dy -= dy1;
    m->dz -= dz1;
}

void ps2_mouse_input(void *opaque, int dx, int dy, int dz, int buttons)
{
    Ps2Mouse *m = (Ps2Mouse *)opaque;
    // Movement made while reporting is off is thrown away, so it does not appear as a jump once
    // reporting starts.
    if (!(m->status & PS2_MOUSE_STATUS_ENABLED))
        return;
    m->dx += dx;
    m->dy -= dy;   // screen y grows downwards, PS/2 y upwards
    m->dz += dz;
    if (m->dx == 0 && m->dy == 0 && m->dz == 0 && m->buttons == (uint8_t)buttons)
        return;
    m->buttons = (uint8_t)buttons;
    // In remote mode the movement just adds up until the guest asks for it with 0xeb.
    if (m->status & PS2_MOUSE_STATUS_REMOTE)
        return;
    if (m->common.count >= 240)
        return;    // kept for a later event once the guest has drained the queue
    // Each packet moves pending values towards 0; a queue that fills up
    // mid-way drops packet bytes but still ends the loop. A change of the
    // buttons alone still needs its one packet.
    do
        ps2_mouse_packet(m);
    while (m->dx || m->dy || m->dz);
}

// Wheel recognition from the sample-rate sequences 200,100,80 and 200,200,80.
static void ps2_mouse_detect_step(Ps2Mouse *m, int rate)
{
    // The state counts how much of a sequence has been seen: 200 leads to 1, then 100 to 2 or 200
    // to 3, and a final 80 sets the type. Another rate in between starts over, and the type found
    // stays until a mouse reset.
    switch (m->detect_state) {
    case 0:
        if (rate == 200)
            m->detect_state = 1;
        break;
    case 1:
        m->detect_state = rate == 100 ? 2 : rate == 200 ? 3 : 0;
        break;
    case 2:
        if (rate == 80)
            m->type = 3;
        m->detect_state = 0;
        break;
    case 3:
        if (rate == 80)
            m->type = 4;
        m->detect_state = 0;
        break;
    default:
        if (rate == 200)
            m->detect_state = 1;
        break;
    }
}

// Handles one byte sent to the mouse, in a fixed order: a waiting argument first, then wrap mode,
// then the command itself. An argument is therefore not echoed, even in wrap mode.
void ps2_mouse_command(Ps2Mouse *m, int byte)
{
    Ps2Port *p = &m->common;
    byte &= 0xff;
    switch (p->pending_command) {
    case 0xe8: // resolution argument
        m->resolution = (uint8_t)byte;
        ps2_enqueue(p, 0xfa);
        p->pending_command = -1;
        return;
    case 0xf3: // sample rate argument
        m->sample_rate = (uint8_t)byte;
        // The guest enables the wheel through ordinary rate settings, so each rate also feeds the
        // detection.
        ps2_mouse_detect_step(m, byte);
        ps2_enqueue(p, 0xfa);
        p->pending_command = -1;
        return;
    default:
        break;
    }
    if (m->wrap) {
        // Wrap mode echoes each byte except 0xec, which ends it, and 0xff, which goes on to the
        // reset below.
        if (byte == 0xec) {
            m->wrap = 0;
            ps2_enqueue(p, 0xfa);
            return;
        }
        if (byte != 0xff) {
            ps2_enqueue(p, byte);
            return;
        }
    }
    switch (byte) {
    case 0xe6: // scaling 1:1
        m->status &= (uint8_t)~PS2_MOUSE_STATUS_SCALING;
        ps2_enqueue(p, 0xfa);
        break;
    case 0xe7: // scaling 2:1
        m->status |= PS2_MOUSE_STATUS_SCALING;
        ps2_enqueue(p, 0xfa);
        break;
    case 0xe8: // set resolution
    case 0xf3: // set sample rate
        p->pending_command = byte;
        ps2_enqueue(p, 0xfa);
        break;
    case 0xe9: // status request
        // Four bytes in a fixed order: acknowledge, status, resolution, sample rate.
        ps2_enqueue(p, 0xfa);
        ps2_enqueue(p, m->status);
        ps2_enqueue(p, m->resolution);
        ps2_enqueue(p, m->sample_rate);
        break;
    case 0xea: // stream mode
        m->status &= (uint8_t)~PS2_MOUSE_STATUS_REMOTE;
        ps2_enqueue(p, 0xfa);
        break;
    case 0xeb: // read data
        ps2_enqueue(p, 0xfa);
        // Sends one packet even without movement; movement beyond one packet waits for the next
        // request.
        ps2_mouse_packet(m);
        break;
    case 0xee: // wrap mode
        m->wrap = 1;
        ps2_enqueue(p, 0xfa);
        break;
    case 0xf0: // remote mode
        m->status |= PS2_MOUSE_STATUS_REMOTE;
        ps2_enqueue(p, 0xfa);
        break;
    case 0xf2: // identify
        ps2_enqueue(p, 0xfa);
        // 0 for a plain mouse, or the 3 or 4 set by the detection, which tells the guest how long
        // packets are.
        ps2_enqueue(p, m->type);
        break;
    case 0xf4: // enable reporting
        m->status |= PS2_MOUSE_STATUS_ENABLED;
        ps2_enqueue(p, 0xfa);
        break;
    case 0xf5: // disable reporting
        m->status &= (uint8_t)~PS2_MOUSE_STATUS_ENABLED;
        ps2_enqueue(p, 0xfa);
        break;
    case 0xf6: // defaults
        // Unlike the reset, this keeps the detected type, so the packet length does not change. A
        // status of 0 means stream mode with reporting off.
        m->sample_rate = 100;
        m->resolution = 2;
        m->status = 0;
        ps2_enqueue(p, 0xfa);
        break;
    case 0xff: // reset
        m->sample_rate = 100;
        m->resolution = 2;
        m->status = 0;
        // Cleared before the reply is queued, so the identification byte at the end is 0 and
        // packets are three bytes again.
        m->type = 0;
        ps2_enqueue(p, 0xfa);
        ps2_enqueue(p, 0xaa);
        ps2_enqueue(p, m->type);
        break;
    default:
        break;
    }
}

// ---- State sections ----------------------------------------------------------------

static void ps2_common_walk(StateStream *f, StateDir dir, Ps2Port *p)
{
    // The order and widths here are the saved format. The whole data array is kept, including
    // bytes already read, because an empty queue still repeats the last one.
    walk_i32(f, dir, &p->pending_command);
    walk_i32(f, dir, &p->read_index);
    walk_i32(f, dir, &p->write_index);
    walk_i32(f, dir, &p->count);
    walk_bytes(f, dir, p->data, PS2_QUEUE_SIZE);
}

// The indices come from the stream: refuse any that would leave the queue.
static bool ps2_common_valid(const Ps2Port *p)
{
    // The indices must be below the size, while count may equal it when the queue is full.
    return p->read_index >= 0 && p->read_index < PS2_QUEUE_SIZE && p->write_index >= 0 &&
           p->write_index < PS2_QUEUE_SIZE && p->count >= 0 && p->count <= PS2_QUEUE_SIZE;
}

static void ps2_keyboard_state_walk(StateStream *f, StateDir dir, Ps2Keyboard *k, int version)
{
    ps2_common_walk(f, dir, &k->common);
    walk_i32(f, dir, &k->scan_enabled);
    walk_i32(f, dir, &k->translate);
    // Version 2 streams have no scancode set, so set 2 is assumed. Saving always writes version 3.
    if (version >= 3)
        walk_i32(f, dir, &k->scancode_set);
    else
        k->scancode_set = 2;
}

static void ps2_keyboard_state_save(StateStream *f, void *opaque)
{
    ps2_keyboard_state_walk(f, STATE_SAVE, (Ps2Keyboard *)opaque, 3);
}

static int ps2_keyboard_state_load(StateStream *f, void *opaque, int version)
{
    Ps2Keyboard *k = (Ps2Keyboard *)opaque;
    if (version != 2 && version != 3)
        return -EINVAL;
    // Works on a copy, so a refused stream changes nothing; the copy also keeps the callback and
    // its argument, which are not saved.
    Ps2Keyboard staged = *k;
    ps2_keyboard_state_walk(f, STATE_LOAD, &staged, version);
    if (stream_has_error(f) || !ps2_common_valid(&staged.common))
        return -EINVAL;
    *k = staged;
    return 0;
}

static void ps2_mouse_state_walk(StateStream *f, StateDir dir, Ps2Mouse *m)
{
    ps2_common_walk(f, dir, &m->common);
    walk_u8(f, dir, &m->status);
    walk_u8(f, dir, &m->resolution);
    walk_u8(f, dir, &m->sample_rate);
    walk_u8(f, dir, &m->wrap);
    walk_u8(f, dir, &m->type);
    walk_u8(f, dir, &m->detect_state);
    walk_i32(f, dir, &m->dx);
    walk_i32(f, dir, &m->dy);
    walk_i32(f, dir, &m->dz);
    walk_u8(f, dir, &m->buttons);
}

static void ps2_mouse_state_save(StateStream *f, void *opaque)
{
    ps2_mouse_state_walk(f, STATE_SAVE, (Ps2Mouse *)opaque);
}

static int ps2_mouse_state_load(StateStream *f, void *opaque, int version)
{
    Ps2Mouse *m = (Ps2Mouse *)opaque;
    if (version != 2)
        return -EINVAL;
    // Staged for the same reason as the keyboard: the handler and callback pointers survive, and
    // an error leaves the mouse as it was.
    Ps2Mouse staged = *m;
    ps2_mouse_state_walk(f, STATE_LOAD, &staged);
    if (stream_has_error(f) || !ps2_common_valid(&staged.common))
        return -EINVAL;
    *m = staged;
    return 0;
}

// ---- Reset and creation --------------------------------------------------------------

static void ps2_keyboard_reset_state(void *opaque)
{
    Ps2Keyboard *k = (Ps2Keyboard *)opaque;
    // Empties the queue and, through the callback, clears the keyboard's pending bit in the
    // controller.
    ps2_queue_reset(&k->common);
    k->scan_enabled = 0;
    k->translate = 0;
    k->scancode_set = 0;
}

static void ps2_mouse_reset_state(void *opaque)
{
    Ps2Mouse *m = (Ps2Mouse *)opaque;
    ps2_queue_reset(&m->common);
    m->status = 0;
    m->resolution = 0;
    m->sample_rate = 0;
    m->wrap = 0;
    m->type = 0;
    m->detect_state = 0;
    // Movement collected before the reset must not show up in the first packet after it.
    m->dx = m->dy = m->dz = 0;
    m->buttons = 0;
}

Ps2Keyboard *ps2_keyboard_create(Ps2QueueFn *cb, void *opaque)
{
    Ps2Keyboard *k = mem_new_zeroed<Ps2Keyboard>();
    k->common.queue_cb = cb;
    k->common.cb_opaque = opaque;
    k->scancode_set = 2;
    // The callback is in place by now, as the reset calls it. The reset also turns the zero-filled
    // pending_command into -1.
    ps2_keyboard_reset_state(k);
    register_state_section("ps2kbd", 0, 3, ps2_keyboard_state_save, ps2_keyboard_state_load, k);
    keyboard_handler_set(ps2_key_event, k);
    reset_handler_add(ps2_keyboard_reset_state, k);
    return k;
}

Ps2Mouse *ps2_mouse_create(Ps2QueueFn *cb, void *opaque)
{
    Ps2Mouse *m = mem_new_zeroed<Ps2Mouse>();
    m->common.queue_cb = cb;
    m->common.cb_opaque = opaque;
    // Calls back into the controller, which must have its interrupt lines set already.
    ps2_mouse_reset_state(m);
    register_state_section("ps2mouse", 0, 2, ps2_mouse_state_save, ps2_mouse_state_load, m);
    m->handler = mouse_handler_add(ps2_mouse_input, m, 0, "VEXA PS/2 Mouse");
    reset_handler_add(ps2_mouse_reset_state, m);
    return m;
}
