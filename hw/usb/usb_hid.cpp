// Boot-protocol HID devices: relative mouse, absolute tablet and keyboard,
// one record and one set of handlers told apart by their kind.
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "hw/usb/usb.h"
#include "runtime/input.h"

// Turns host pointer and key events into USB input reports. Event callbacks collect movement,
// buttons or held keys in UsbHidState and raise its changed flag; an IN token on endpoint 1 then
// clears the flag and builds a report, or gets a NAK when nothing is pending. A class control
// request can build the same report without touching that flag. Pointers hook into host input at
// their first poll, the keyboard at reset, and destruction undoes the hook before the record is
// freed.
enum { HID_MOUSE = 1, HID_TABLET = 2, HID_KEYBOARD = 3 };

// Handlers cast a UsbDev pointer straight to this type. The pointer and keyboard halves of the
// union overlap, so kind decides which half may be touched.
struct UsbHidState {
    UsbDev dev;                 // must stay first
    union {
        struct {
            // Movement not yet reported: events add to it and polls subtract what they send. A
            // tablet accumulates only dz.
            int dx, dy, dz;
            int buttons_state;
            int x, y;
            // Nonzero once mouse_entry is registered, which is when destruction has an entry to
            // remove.
            int mouse_grabbed;
            MouseHandlerEntry *mouse_entry;
        };
        struct {
            // Bits 0 to 7 are the modifier byte of the report. Bits 8 and 9 are parser state: an
            // 0xe0 or an 0xe1 prefix has been seen.
            uint16_t modifiers;
            uint8_t leds;
            // Held usages, packed at the front. Slots from index keys onwards stay zero, because a
            // poll copies the first six without looking at the count.
            uint8_t key[16];
            int keys;
        };
    };
    int kind;
    const UsbDescriptors *descriptors;
    int protocol;
    // High byte of the last SET_IDLE value. No timer runs on it: zero means NAK until something
    // changes, anything else lets each IN poll get a report.
    uint8_t idle;
    int changed;
    void *notify_opaque;
    void (*notify)(void *opaque);
    // The keyboard sink this keyboard replaced, given back when it goes.
    KeyboardFn *prev_kbd_cb;
    void *prev_kbd_opaque;
    UsbHidState *next_keyboard;
};

// Keyboards that exist, newest first, so that one being destroyed can be taken out of the sinks
// the others saved.
static UsbHidState *live_keyboards;

static const uint8_t hid_device_descriptor[18] = {
    0x12, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x08, 0x27, 0x06,
    0x01, 0x00, 0x00, 0x00, 0x03, 0x02, 0x01, 0x01,
};

static const uint8_t mouse_config_descriptor[34] = {
    0x09, 0x02, 0x22, 0x00, 0x01, 0x01, 0x04, 0xa0, 0x32, 0x09, 0x04, 0x00,
    0x00, 0x01, 0x03, 0x01, 0x02, 0x07, 0x09, 0x21, 0x01, 0x00, 0x00, 0x01,
    0x22, 0x34, 0x00, 0x07, 0x05, 0x81, 0x03, 0x04, 0x00, 0x0a,
};

static const uint8_t tablet_config_descriptor[34] = {
    0x09, 0x02, 0x22, 0x00, 0x01, 0x01, 0x05, 0xa0, 0x32, 0x09, 0x04, 0x00,
    0x00, 0x01, 0x03, 0x01, 0x02, 0x07, 0x09, 0x21, 0x01, 0x00, 0x00, 0x01,
    0x22, 0x4a, 0x00, 0x07, 0x05, 0x81, 0x03, 0x08, 0x00, 0x0a,
};

static const uint8_t keyboard_config_descriptor[34] = {
    0x09, 0x02, 0x22, 0x00, 0x01, 0x01, 0x06, 0xa0, 0x32, 0x09, 0x04, 0x00,
    0x00, 0x01, 0x03, 0x01, 0x01, 0x07, 0x09, 0x21, 0x11, 0x01, 0x00, 0x01,
    0x22, 0x3f, 0x00, 0x07, 0x05, 0x81, 0x03, 0x08, 0x00, 0x0a,
};

static const uint8_t mouse_report_descriptor[52] = {
    0x05, 0x01, 0x09, 0x02, 0xa1, 0x01, 0x09, 0x01, 0xa1, 0x00, 0x05, 0x09, 0x19,
    0x01, 0x29, 0x03, 0x15, 0x00, 0x25, 0x01, 0x95, 0x03, 0x75, 0x01, 0x81, 0x02,
    0x95, 0x01, 0x75, 0x05, 0x81, 0x01, 0x05, 0x01, 0x09, 0x30, 0x09, 0x31, 0x09,
    0x38, 0x15, 0x81, 0x25, 0x7f, 0x75, 0x08, 0x95, 0x03, 0x81, 0x06, 0xc0, 0xc0,
};

static const uint8_t tablet_report_descriptor[74] = {
    0x05, 0x01, 0x09, 0x01, 0xa1, 0x01, 0x09, 0x01, 0xa1, 0x00, 0x05, 0x09, 0x19, 0x01, 0x29,
    0x03, 0x15, 0x00, 0x25, 0x01, 0x95, 0x03, 0x75, 0x01, 0x81, 0x02, 0x95, 0x01, 0x75, 0x05,
    0x81, 0x01, 0x05, 0x01, 0x09, 0x30, 0x09, 0x31, 0x15, 0x00, 0x26, 0xff, 0x7f, 0x35, 0x00,
    0x46, 0xff, 0x7f, 0x75, 0x10, 0x95, 0x02, 0x81, 0x02, 0x05, 0x01, 0x09, 0x38, 0x15, 0x81,
    0x25, 0x7f, 0x35, 0x00, 0x45, 0x00, 0x75, 0x08, 0x95, 0x01, 0x81, 0x06, 0xc0, 0xc0,
};

static const uint8_t keyboard_report_descriptor[63] = {
    0x05, 0x01, 0x09, 0x06, 0xa1, 0x01, 0x75, 0x01, 0x95, 0x08, 0x05, 0x07, 0x19, 0xe0, 0x29, 0xe7,
    0x15, 0x00, 0x25, 0x01, 0x81, 0x02, 0x95, 0x01, 0x75, 0x08, 0x81, 0x01, 0x95, 0x05, 0x75, 0x01,
    0x05, 0x08, 0x19, 0x01, 0x29, 0x05, 0x91, 0x02, 0x95, 0x01, 0x75, 0x03, 0x91, 0x01, 0x95, 0x06,
    0x75, 0x08, 0x15, 0x00, 0x25, 0xff, 0x05, 0x07, 0x19, 0x00, 0x29, 0xff, 0x81, 0x00, 0xc0,
};

// Position fixes the string index, so an entry inserted in the middle shifts those after it. Entry
// 1, string index 2, is also copied into product_name.
static const char *const mouse_strings[] = {
    "1", "VEXA USB Mouse", "VEXA 0.11.0", "HID Mouse", "HID Tablet", "HID Keyboard",
    "Endpoint1 Interrupt Pipe"};
static const char *const tablet_strings[] = {
    "1", "VEXA USB Tablet", "VEXA 0.11.0", "HID Mouse", "HID Tablet", "HID Keyboard",
    "Endpoint1 Interrupt Pipe"};
static const char *const keyboard_strings[] = {
    "1", "VEXA USB Keyboard", "VEXA 0.11.0", "HID Mouse", "HID Tablet", "HID Keyboard",
    "Endpoint1 Interrupt Pipe"};

static const UsbDescriptors mouse_descriptors = {
    .device = hid_device_descriptor, .config = mouse_config_descriptor,
    .config_length = (int)sizeof(mouse_config_descriptor), .strings = mouse_strings,
    .nb_strings = (int)std::size(mouse_strings),
};
static const UsbDescriptors tablet_descriptors = {
    .device = hid_device_descriptor, .config = tablet_config_descriptor,
    .config_length = (int)sizeof(tablet_config_descriptor), .strings = tablet_strings,
    .nb_strings = (int)std::size(tablet_strings),
};
static const UsbDescriptors keyboard_descriptors = {
    .device = hid_device_descriptor, .config = keyboard_config_descriptor,
    .config_length = (int)sizeof(keyboard_config_descriptor), .strings = keyboard_strings,
    .nb_strings = (int)std::size(keyboard_strings),
};

// Maps host scancodes to HID usages: the lower half for plain codes, the upper half for codes
// after an 0xe0 prefix, 0 for no key. The values 0xe8 and 0xe9 are not keys; they mark the two
// prefix bytes for usb_keyboard_event.
const uint8_t usb_hid_usage_keys[256] = {
    0x00, 0x29, 0x1e, 0x1f, 0x20, 0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27, 0x2d, 0x2e, 0x2a, 0x2b,
    0x14, 0x1a, 0x08, 0x15, 0x17, 0x1c, 0x18, 0x0c, 0x12, 0x13, 0x2f, 0x30, 0x28, 0xe0, 0x04, 0x16,
    0x07, 0x09, 0x0a, 0x0b, 0x0d, 0x0e, 0x0f, 0x33, 0x34, 0x35, 0xe1, 0x31, 0x1d, 0x1b, 0x06, 0x19,
    0x05, 0x11, 0x10, 0x36, 0x37, 0x38, 0xe5, 0x55, 0xe2, 0x2c, 0x32, 0x3a, 0x3b, 0x3c, 0x3d, 0x3e,
    0x3f, 0x40, 0x41, 0x42, 0x43, 0x53, 0x47, 0x5f, 0x60, 0x61, 0x56, 0x5c, 0x5d, 0x5e, 0x57, 0x59,
    0x5a, 0x5b, 0x62, 0x63, 0x00, 0x00, 0x00, 0x44, 0x45, 0x68, 0x69, 0x6a, 0x6b, 0x6c, 0x6d, 0x6e,
    0xe8, 0xe9, 0x71, 0x72, 0x73, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x85, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xe3, 0xe7, 0x65,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x58, 0xe4, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x54, 0x00, 0x46, 0xe6, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x48, 0x00, 0x4a, 0x52, 0x4b, 0x00, 0x50, 0x00, 0x4f, 0x00, 0x4d,
    0x51, 0x4e, 0x49, 0x4c, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
};

// Sets the flag before calling out, so a callback that polls the device at once finds the report
// pending.
static void hid_changed(UsbHidState *s)
{
    s->changed = 1;
    if (s->notify)
        s->notify(s->notify_opaque);
}

// Motion adds up between polls, while the buttons hold just the latest state.
static void usb_mouse_event(void *opaque, int dx, int dy, int dz, int buttons)
{
    UsbHidState *s = (UsbHidState *)opaque;
    s->dx += dx;
    s->dy += dy;
    s->dz += dz;
    s->buttons_state = buttons;
    hid_changed(s);
}

// The position is absolute, so a newer one replaces an unread one; the wheel is still relative and
// adds up.
static void usb_tablet_event(void *opaque, int x, int y, int dz, int buttons)
{
    UsbHidState *s = (UsbHidState *)opaque;
    s->x = x;
    s->y = y;
    s->dz += dz;
    s->buttons_state = buttons;
    hid_changed(s);
}

// Takes one scancode byte per call, bit 7 meaning release, and carries prefixes over to the next
// call in modifiers bits 8 and 9.
static void usb_keyboard_event(void *opaque, int keycode)
{
    UsbHidState *s = (UsbHidState *)opaque;
    // For the bytes 0xe0 0x48, the first looks up index 0x60, gets 0xe8 and sets bit 8; the second
    // then looks up 0xc8 instead of 0x48 and gets usage 0x52.
    int usage = usb_hid_usage_keys[(keycode & 0x7f) | ((s->modifiers & 0x100) ? 0x80 : 0)];
    // A prefix covers one byte only, so it is dropped even when that byte maps to no key.
    s->modifiers &= ~0x100;
    if (usage == 0)
        return;
    bool release = keycode & 0x80;
    // In the sequence 0xe1 0x1d 0x45, 0x1d is part of the prefix and not a Control key. The XOR
    // trades bit 9 for bit 8, so 0x45 is looked up at 0xc5 and gives usage 0x48.
    if (usage == 0xe0 && (s->modifiers & 0x200)) {
        s->modifiers ^= 0x300;
        return;
    }
    // The low digit of the usage is the bit number: 0xe1 sets or clears bit 1.
    if (usage >= 0xe0 && usage <= 0xe7) {
        if (release)
            s->modifiers &= (uint16_t)~(1u << (usage & 0xf));
        else
            s->modifiers |= (uint16_t)(1u << (usage & 0xf));
        return;
    }
    // Prefix bytes have bit 7 set themselves, so release is not consulted here; 0xe8 sets bit 8
    // and 0xe9 sets bit 9.
    if (usage >= 0xe8 && usage <= 0xef) {
        s->modifiers |= (uint16_t)(1u << (usage & 0xf));
        return;
    }
    if (release) {
        for (int i = s->keys - 1; i >= 0; i--) {
            if (s->key[i] != usage)
                continue;
            // The last key fills the gap and its old slot is zeroed, which keeps the array packed
            // but not in order of pressing.
            s->key[i] = s->key[--s->keys];
            s->key[s->keys] = 0;
            hid_changed(s);
            hid_changed(s);
            return;
        }
        return;
    }
    // Host auto-repeat sends the press again; a key already held must not take a second slot,
    // since a release removes just one.
    for (int i = 0; i < s->keys; i++)
        if (s->key[i] == usage)
            return;
    // A seventeenth held key is not stored, and its later release finds no match.
    if (s->keys < 16)
        s->key[s->keys++] = (uint8_t)usage;
    hid_changed(s);
}

// The range is symmetric so that the negated wheel value also fits a signed byte, which -128 would
// not.
static int clamp127(int v) { return v > 127 ? 127 : v < -127 ? -127 : v; }

// Sends at most 127 units per axis and keeps the rest: a dx of 300 goes out as 127, 127 and 46
// over three reports. The report is cut to len, and a negative len gives an empty one.
static int usb_mouse_poll(UsbHidState *s, uint8_t *buf, int len)
{
    // Registration waits for the first poll, so host motion is not directed here until the guest
    // reads the device.
    if (!s->mouse_grabbed) {
        s->mouse_entry = mouse_handler_add(usb_mouse_event, s, 0, "VEXA USB Mouse");
        s->mouse_grabbed = 1;
    }
    int dx = clamp127(s->dx), dy = clamp127(s->dy), dz = clamp127(s->dz);
    s->dx -= dx;
    s->dy -= dy;
    s->dz -= dz;
    // The wheel is sent with its sign reversed: a dz of 1 becomes 0xff.
    uint8_t report[4] = {(uint8_t)(s->buttons_state & 7), (uint8_t)dx, (uint8_t)dy, (uint8_t)-dz};
    int n = len < 4 ? (len < 0 ? 0 : len) : 4;
    memcpy(buf, report, (size_t)n);
    return n;
}

static int usb_tablet_poll(UsbHidState *s, uint8_t *buf, int len)
{
    (void)len;
    if (!s->mouse_grabbed) {
        s->mouse_entry = mouse_handler_add(usb_tablet_event, s, 1, "VEXA USB Tablet");
        s->mouse_grabbed = 1;
    }
    int dz = clamp127(s->dz);
    s->dz -= dz;
    buf[0] = (uint8_t)(s->buttons_state & 7);
    // Coordinates go low byte first: an x of 0x1234 is sent as 0x34, 0x12.
    buf[1] = (uint8_t)s->x;
    buf[2] = (uint8_t)(s->x >> 8);
    buf[3] = (uint8_t)s->y;
    buf[4] = (uint8_t)(s->y >> 8);
    buf[5] = (uint8_t)-dz;
    return 6;
}

// Builds modifier byte, zero byte and up to six usages from current state; nothing is consumed, so
// repeated polls give the same report.
static int usb_keyboard_poll(UsbHidState *s, uint8_t *buf, int len)
{
    if (len < 2)
        return 0;
    int n = len < 8 ? len : 8;
    // The cast drops the prefix bits, which the guest must not see.
    buf[0] = (uint8_t)s->modifiers;
    buf[1] = 0;
    // With more than six keys down each slot carries 0x01, the rollover code. Up to 16 keys are
    // still tracked, so real usages return once six or fewer remain.
    for (int i = 2; i < n; i++)
        buf[i] = s->keys > 6 ? 0x01 : s->key[i - 2];
    return n;
}

static int hid_report(UsbHidState *s, uint8_t *buf, int len)
{
    switch (s->kind) {
    case HID_MOUSE:
        return usb_mouse_poll(s, buf, len);
    case HID_TABLET:
        return usb_tablet_poll(s, buf, len);
    default:
        return usb_keyboard_poll(s, buf, len);
    }
}

static int copy_out(uint8_t *buf, const uint8_t *src, int n)
{
    memcpy(buf, src, (size_t)n);
    return n;
}

// Answers the HID class requests and the report descriptor, and leaves other requests to
// usb_standard_control. Protocol and output report requests stall on anything but a keyboard.
static int usb_hid_control(UsbDev *dev, int request, int value, int index, int length, uint8_t *buf)
{
    UsbHidState *s = (UsbHidState *)dev;
    (void)index;
    bool kbd = s->kind == HID_KEYBOARD;
    switch (request) {
    case 0x8106:
        if (value >> 8 != 0x22)
            return USB_RESULT_STALL;
        // The whole descriptor is copied whatever length was asked for, so buf needs room for the
        // largest, 74 bytes.
        switch (s->kind) {
        case HID_MOUSE:
            return copy_out(buf, mouse_report_descriptor, sizeof(mouse_report_descriptor));
        case HID_TABLET:
            return copy_out(buf, tablet_report_descriptor, sizeof(tablet_report_descriptor));
        default:
            return copy_out(buf, keyboard_report_descriptor, sizeof(keyboard_report_descriptor));
        }
    case 0xa101:
        // Reading a pointer this way also consumes its accumulated movement, but leaves changed as
        // it was.
        return hid_report(s, buf, length);
    case 0xa102:
        buf[0] = s->idle;
        return 1;
    case 0xa103:
        if (!kbd)
            return USB_RESULT_STALL;
        buf[0] = (uint8_t)s->protocol;
        return 1;
    case 0x2109:
        if (!kbd)
            return USB_RESULT_STALL;
        if (length >= 1)
            s->leds = buf[0];
        return 0;
    case 0x210a:
        // The duration is in the high byte: a value of 0x0400 stores 4.
        s->idle = (uint8_t)(value >> 8);
        return 0;
    case 0x210b:
        if (!kbd)
            return USB_RESULT_STALL;
        // Only remembered for the matching read request; reports have the same layout under either
        // protocol.
        s->protocol = value;
        return 0;
    default:
        return usb_standard_control(dev, s->descriptors, request, value, buf);
    }
}

static int usb_hid_data(UsbDev *dev, UsbTransaction *t)
{
    UsbHidState *s = (UsbHidState *)dev;
    if (t->pid != USB_TOKEN_IN || t->endpoint != 1)
        return USB_RESULT_STALL;
    if (!s->changed && !s->idle)
        return USB_RESULT_NAK;
    // Cleared before the report is built, so an event raised while building it still causes
    // another report.
    s->changed = 0;
    return hid_report(s, t->data, t->length);
}

// Serves mouse and tablet. The host input registration is left in place, so events keep coming
// after a reset.
static void usb_mouse_reset(UsbDev *dev)
{
    UsbHidState *s = (UsbHidState *)dev;
    s->dx = s->dy = s->dz = 0;
    s->buttons_state = 0;
    s->x = s->y = 0;
    s->protocol = 1;
}

// Makes this keyboard the host's key sink, so the one reset last receives the keys.
static void usb_keyboard_reset(UsbDev *dev)
{
    UsbHidState *s = (UsbHidState *)dev;
    KeyboardFn *cb;
    void *opaque;
    keyboard_handler_get(&cb, &opaque);
    // On a repeated reset the current sink may be this keyboard already; saving it would make the
    // keyboard its own predecessor and lose the one to give back.
    if (cb != usb_keyboard_event || opaque != s) {
        s->prev_kbd_cb = cb;
        s->prev_kbd_opaque = opaque;
    }
    keyboard_handler_set(usb_keyboard_event, s);
    s->protocol = 1;
}

// Hands the key sink back and unlinks s. It has to run before s is freed, as both the sink and
// other keyboards may point to it.
static void keyboard_release_sink(UsbHidState *s)
{
    KeyboardFn *cb;
    void *opaque;
    keyboard_handler_get(&cb, &opaque);
    // If another keyboard has taken over since, the active sink is left alone.
    if (cb == usb_keyboard_event && opaque == s)
        keyboard_handler_set(s->prev_kbd_cb, s->prev_kbd_opaque);
    UsbHidState **link = &live_keyboards;
    while (*link) {
        UsbHidState *k = *link;
        // A keyboard that took over from this one falls back to what this one replaced.
        if (k->prev_kbd_cb == usb_keyboard_event && k->prev_kbd_opaque == s) {
            // If B replaced A and A goes first, B inherits what A had saved, so removing B later
            // does not restore a freed A.
            k->prev_kbd_cb = s->prev_kbd_cb;
            k->prev_kbd_opaque = s->prev_kbd_opaque;
        }
        if (k == s)
            *link = k->next_keyboard;
        else
            link = &k->next_keyboard;
    }
}

static void usb_hid_destroy(UsbDev *dev)
{
    UsbHidState *s = (UsbHidState *)dev;
    // kind is tested first because mouse_grabbed has no meaning in a keyboard's half of the union.
    if (s->kind == HID_KEYBOARD)
        keyboard_release_sink(s);
    else if (s->mouse_grabbed)
        mouse_handler_remove(s->mouse_entry);
    free(s);
}

// Zeroed memory supplies the idle state: no movement, no keys, no registration, no notify
// callback. The product string must fit the 32 bytes of product_name, terminator included.
static UsbHidState *hid_create(int kind, const UsbDescriptors *descriptors)
{
    UsbHidState *s = (UsbHidState *)calloc(1, sizeof(UsbHidState));
    s->dev.speed = USB_SPEED_FULL;
    s->dev.handle_packet = usb_default_transaction_handler;
    s->dev.handle_control = usb_hid_control;
    s->dev.handle_data = usb_hid_data;
    s->dev.handle_destroy = usb_hid_destroy;
    s->dev.handle_reset = kind == HID_KEYBOARD ? usb_keyboard_reset : usb_mouse_reset;
    // The product string (index 2) also names the device in "info usb".
    strcpy(s->dev.product_name, descriptors->strings[1]);
    s->kind = kind;
    s->descriptors = descriptors;
    return s;
}

UsbDev *usb_mouse_create(void)
{
    UsbHidState *s = hid_create(HID_MOUSE, &mouse_descriptors);
    // Lets the first IN token past the NAK check. The event handler is registered in that poll, so
    // without this no event could ever raise the flag.
    s->changed = 1;
    return &s->dev;
}

UsbDev *usb_tablet_create(void)
{
    UsbHidState *s = hid_create(HID_TABLET, &tablet_descriptors);
    s->changed = 1;
    return &s->dev;
}

// Needs no initial changed flag, since its reset handler installs the key sink without waiting for
// a poll.
UsbDev *usb_keyboard_create(void)
{
    UsbHidState *s = hid_create(HID_KEYBOARD, &keyboard_descriptors);
    s->next_keyboard = live_keyboards;
    live_keyboards = s;
    return &s->dev;
}

// The device must be one created here, as the cast is unchecked. The callback runs inside the host
// input event; a null notify turns it off.
void usb_hid_set_notify(UsbDev *dev, void *opaque, void (*notify)(void *opaque))
{
    UsbHidState *s = (UsbHidState *)dev;
    s->notify_opaque = opaque;
    s->notify = notify;
}
