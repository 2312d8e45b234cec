// Wacom PenPartner pen tablet: relative mouse reports until the guest's
// driver picks tablet mode with SET_REPORT, absolute pen reports after.
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "hw/usb/usb.h"
#include "runtime/input.h"

// Input events collect in the device record between polls and become a report only when the guest
// asks for one, over interrupt endpoint 1 or with control request 0xa101. Both paths end in
// usb_wacom_report, which picks the report form by mode. The first poll registers the input
// handler that suits the mode, relative or absolute. SET_REPORT drops that handler, so the next
// poll registers the one for the mode then in force.
enum { WACOM_MODE_MOUSE = 1, WACOM_MODE_TABLET = 2 };

struct UsbWacomState {
    UsbDev dev;                 // must stay first
    // Valid only while mouse_grabbed is nonzero; wacom_release_pointer clears both together.
    MouseHandlerEntry *mouse_entry;
    int dx, dy, dz;
    int buttons_state;
    int x, y;
    int mouse_grabbed;
    int mode;
};

static const uint8_t wacom_device_descriptor[18] = {
    0x12, 0x01, 0x10, 0x10, 0x00, 0x00, 0x00, 0x08, 0x6a,
    0x05, 0x00, 0x00, 0x10, 0x42, 0x01, 0x02, 0x00, 0x01,
};

static const uint8_t wacom_config_descriptor[34] = {
    0x09, 0x02, 0x22, 0x00, 0x01, 0x01, 0x00, 0x80, 0x28, 0x09, 0x04, 0x00,
    0x00, 0x01, 0x03, 0x01, 0x02, 0x00, 0x09, 0x21, 0x01, 0x10, 0x00, 0x01,
    0x22, 0x6e, 0x00, 0x07, 0x05, 0x81, 0x03, 0x08, 0x00, 0x0a,
};

static const char *const wacom_strings[] = {"1", "Wacom PenPartner", "VEXA 0.11.0", "Wacom Tablet",
                                            "Endpoint1 Interrupt Pipe"};

static const UsbDescriptors wacom_descriptors = {
    .device = wacom_device_descriptor, .config = wacom_config_descriptor,
    .config_length = (int)sizeof(wacom_config_descriptor), .strings = wacom_strings,
    .nb_strings = (int)std::size(wacom_strings),
};

static const char wacom_handler_name[] = "VEXA PenPartner tablet";

static void usb_wacom_mouse_event(void *opaque, int dx, int dy, int dz, int buttons)
{
    // Several events can arrive between two polls, so motion adds up while the buttons keep just
    // the latest state.
    UsbWacomState *s = (UsbWacomState *)opaque;
    s->dx += dx;
    s->dy += dy;
    s->dz += dz;
    s->buttons_state = buttons;
}

static void usb_wacom_tablet_event(void *opaque, int x, int y, int dz, int buttons)
{
    UsbWacomState *s = (UsbWacomState *)opaque;
    s->x = x;
    s->y = y;
    s->dz += dz;
    s->buttons_state = buttons;
}

static int clamp_s8(int v) { return v > 127 ? 127 : v < -128 ? -128 : v; }

static int usb_wacom_mouse_poll(UsbWacomState *s, uint8_t *buf, int len)
{
    if (!s->mouse_grabbed) {
        s->mouse_entry = mouse_handler_add(usb_wacom_mouse_event, s, 0, wacom_handler_name);
        s->mouse_grabbed = 1;
    }
    int dx = clamp_s8(s->dx), dy = clamp_s8(s->dy), dz = clamp_s8(s->dz);
    // What does not fit a signed byte stays for later polls: a dx of 300 goes out as 127, 127 and
    // 46.
    s->dx -= dx;
    s->dy -= dy;
    s->dz -= dz;
    int b = s->buttons_state;
    uint8_t report[4] = {(uint8_t)((b & 1) | (b & 2) | (b & 4)), (uint8_t)dx, (uint8_t)dy, (uint8_t)dz};
    int result = len > 3 ? 4 : 3;
    // A smaller token still reports 3 (the controller sees babble), but
    // nothing lands beyond its room.
    int n = len < result ? (len < 0 ? 0 : len) : result;
    memcpy(buf, report, (size_t)n);
    return result;
}

static int usb_wacom_tablet_poll(UsbWacomState *s, uint8_t *buf, int len)
{
    if (!s->mouse_grabbed) {
        s->mouse_entry = mouse_handler_add(usb_wacom_tablet_event, s, 1, wacom_handler_name);
        s->mouse_grabbed = 1;
    }
    // The handler is registered before this test, so even a poll with too little room starts the
    // flow of pen events.
    if (len <= 6)
        return 0;
    buf[0] = (uint8_t)s->mode;
    // The position is sent while a button is held, low byte first: x = 0x1234 gives 0x34, 0x12.
    // With no button the coordinates go out as zero.
    if (s->buttons_state) {
        buf[1] = (uint8_t)s->x;
        buf[2] = (uint8_t)(s->x >> 8);
        buf[3] = (uint8_t)s->y;
        buf[4] = (uint8_t)(s->y >> 8);
        buf[5] = 0;
        buf[6] = 0;
    } else {
        memset(buf + 1, 0, 5);
        buf[6] = 0x81;
    }
    return 7;
}

static int usb_wacom_report(UsbWacomState *s, uint8_t *buf, int len)
{
    switch (s->mode) {
    case WACOM_MODE_MOUSE:
        return usb_wacom_mouse_poll(s, buf, len);
    case WACOM_MODE_TABLET:
        return usb_wacom_tablet_poll(s, buf, len);
    default:
        return 0;
    }
}

static void usb_wacom_reset(UsbDev *dev)
{
    UsbWacomState *s = (UsbWacomState *)dev;
    s->dx = s->dy = s->dz = 0;
    s->x = s->y = 0;
    s->buttons_state = 0;
    s->mode = WACOM_MODE_MOUSE;
}

static void wacom_release_pointer(UsbWacomState *s)
{
    if (s->mouse_grabbed)
        mouse_handler_remove(s->mouse_entry);
    s->mouse_entry = nullptr;
    s->mouse_grabbed = 0;
}

static int usb_wacom_control(UsbDev *dev, int request, int value, int index, int length, uint8_t *buf)
{
    UsbWacomState *s = (UsbWacomState *)dev;
    (void)index;
    switch (request) {
    case 0x210a:
        return 0;
    case 0x2101:
        buf[0] = 0;
        buf[1] = (uint8_t)s->mode;
        return 2;
    case 0x2109:
        // The registered callback suits the old mode, so it goes first and the next poll registers
        // the one for the new mode. A mode other than 1 or 2 makes usb_wacom_report return 0
        // without registering anything.
        wacom_release_pointer(s);
        s->mode = buf[0];
        return 0;
    case 0xa101:
        return usb_wacom_report(s, buf, length);
    default:
        return usb_standard_control(dev, &wacom_descriptors, request, value, buf);
    }
}

static int usb_wacom_data(UsbDev *dev, UsbTransaction *t)
{
    if (t->pid != USB_TOKEN_IN || t->endpoint != 1)
        return USB_RESULT_STALL;
    return usb_wacom_report((UsbWacomState *)dev, t->data, t->length);
}

static void usb_wacom_destroy(UsbDev *dev)
{
    UsbWacomState *s = (UsbWacomState *)dev;
    // The input layer was given s as the callback's argument, so the handler must be removed
    // before the record is freed.
    wacom_release_pointer(s);
    free(s);
}

UsbDev *usb_wacom_create(void)
{
    UsbWacomState *s = (UsbWacomState *)calloc(1, sizeof(UsbWacomState));
    s->dev.speed = USB_SPEED_FULL;
    s->dev.handle_packet = usb_default_transaction_handler;
    s->dev.handle_reset = usb_wacom_reset;
    s->dev.handle_control = usb_wacom_control;
    s->dev.handle_data = usb_wacom_data;
    s->dev.handle_destroy = usb_wacom_destroy;
    strcpy(s->dev.product_name, "VEXA PenPartner Tablet");
    s->mode = WACOM_MODE_MOUSE;
    // dev is the first member, so the callbacks can cast this pointer back to UsbWacomState and
    // usb_wacom_destroy can free it.
    return &s->dev;
}
