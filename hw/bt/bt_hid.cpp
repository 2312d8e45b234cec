// Bluetooth HID keyboard: HID-profile transactions on the control (0x11) and
// interrupt (0x13) channels turned into requests and tokens of the USB
// keyboard core that makes the reports.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "hw/bt/bt_l2cap.h"
#include "hw/usb/usb.h"

namespace {

enum { REPORT_MAX = 1024, HID_MTU = 48 };
enum { HS_SUCCESSFUL = 0, HS_UNSUPPORTED = 3, HS_INVALID_PARAMETER = 4 };
enum { ST_READY = 0, ST_TRANSACTION = 1, ST_SUSPENDED = 2 };

struct HidReport {
    int len;
    uint8_t buf[REPORT_MAX];
};

struct BtHidKeyboard {
    L2capDevice device;
    L2capChannel *control;
    L2capChannel *interrupt;
    UsbDev *usb_keyboard;
    int protocol;
    int connected;
    int data_type;
    int intr_state;
    HidReport input;
    HidReport output;
    HidReport feature;
    HidReport intr_output;
    int state;
};

void bt_hid_send_data(L2capChannel *ch, int type, const uint8_t *data, int len)
{
    int room = ch->remote_mtu - 1;
    int header = 0xa0 | type;
    for (;;) {
        int n = len < room ? len : room;
        uint8_t *p = ch->frame_begin(ch, n + 1);
        p[0] = (uint8_t)header;
        memcpy(p + 1, data, n);
        ch->frame_send(ch);
        data += n, len -= n;
        header = 0xb0 | type;
        if (n < room)
            break;
    }
}

void bt_hid_send_byte(L2capChannel *ch, int b)
{
    uint8_t *p = ch->frame_begin(ch, 1);
    p[0] = (uint8_t)b;
    ch->frame_send(ch);
}

void bt_hid_send_handshake(BtHidKeyboard *s, int result) { bt_hid_send_byte(s->control, 0x00 | result); }

void bt_hid_output(BtHidKeyboard *s)
{
    if (s->data_type != 2)
        return;
    UsbTransaction t{};
    t.pid = USB_TOKEN_OUT;
    t.endpoint = 1;
    t.data = s->output.buf;
    t.length = s->output.len;
    int r = s->usb_keyboard->handle_data(s->usb_keyboard, &t);
    s->output.len = r > 0 ? r : 0;
}

void bt_hid_connection_update(BtHidKeyboard *s)
{
    int was = s->connected;
    s->connected = s->control && s->interrupt;
    BtDevice *d = &s->device.device;
    if (s->connected) {
        d->page_scan = d->inquiry_scan = 0;
        if (!was) {
            s->usb_keyboard->handle_reset(s->usb_keyboard);
            s->protocol = 1;
        }
    } else
        d->page_scan = d->inquiry_scan = 1;
}

void bt_hid_reset(BtHidKeyboard *s)
{
    BtScatternet *net = s->device.device.scatternet;
    bt_l2cap_device_release(&s->device);
    bt_l2cap_device_setup(&s->device, net);
    s->usb_keyboard->handle_reset(s->usb_keyboard);
    s->protocol = 1;
    s->state = ST_READY;
    s->input.len = s->output.len = s->feature.len = s->intr_output.len = 0;
    s->intr_state = 0;
}

HidReport *report_for(BtHidKeyboard *s, int type)
{
    return type == 1 ? &s->input : type == 2 ? &s->output : type == 3 ? &s->feature : nullptr;
}

void bt_hid_control_transaction(BtHidKeyboard *s, const uint8_t *data, int n)
{
    int type = data[0] >> 4, param = data[0] & 15;
    UsbDev *core = s->usb_keyboard;
    switch (type) {
    case 1:   // HID_CONTROL
        if (n != 1 || (param != 5 && s->state == ST_TRANSACTION))
            break;
        switch (param) {
        case 0:
        case 5:
            return;
        case 1:
        case 2:
            bt_hid_reset(s);
            return;
        case 3:
            if (s->state != ST_READY)
                break;
            s->state = ST_SUSPENDED;
            return;
        case 4:
            if (s->state != ST_SUSPENDED)
                break;
            s->state = ST_READY;
            return;
        }
        break;
    case 4: {   // GET_REPORT
        bool sized = param & 8;
        if (s->state != ST_READY || !(sized ? n == 3 : n == 1))
            break;
        HidReport *r = report_for(s, param & 3);
        if (!r)
            break;
        int len = r->len;
        if (sized && len > (data[1] | data[2] << 8))
            len = data[1] | data[2] << 8;
        bt_hid_send_data(s->control, param & 3, r->buf, len);
        return;
    }
    case 5: {   // SET_REPORT
        int rt = param & 3;
        if (n < 2 || n > HID_MTU || s->state != ST_READY || (rt != 2 && rt != 3))
            break;
        s->data_type = rt;
        HidReport *r = report_for(s, rt);
        memcpy(r->buf, data + 1, n - 1);
        r->len = n - 1;
        if (n == HID_MTU)
            s->state = ST_TRANSACTION;
        else
            bt_hid_output(s);
        return;
    }
    case 6:   // GET_PROTOCOL
        if (n != 1 || s->state == ST_TRANSACTION)
            break;
        bt_hid_send_byte(s->control, s->protocol);
        return;
    case 7:   // SET_PROTOCOL
        if (n != 1 || param > 1 || s->state == ST_TRANSACTION)
            break;
        s->protocol = param;
        core->handle_control(core, 0x210b, param, 0, 0, core->data_buffer);
        bt_hid_send_handshake(s, HS_SUCCESSFUL);
        return;
    case 8: {   // GET_IDLE
        if (n != 1 || s->state == ST_TRANSACTION)
            break;
        uint8_t idle = 0;
        core->handle_control(core, 0xa102, 0, 0, 1, &idle);
        bt_hid_send_byte(s->control, idle);
        return;
    }
    case 9:   // SET_IDLE
        if (n != 2 || s->state == ST_TRANSACTION)
            break;
        bt_hid_send_handshake(s, core->handle_control(core, 0x210a, data[1] << 8, 0, 0, core->data_buffer) >= 0
                                      ? HS_SUCCESSFUL
                                      : HS_INVALID_PARAMETER);
        return;
    case 11: {   // DATC
        if (n > HID_MTU || s->state != ST_TRANSACTION)
            break;
        HidReport *r = report_for(s, s->data_type);
        // A continuation past the report buffer drops the whole report.
        if (r->len + n - 1 > REPORT_MAX) {
            r->len = 0;
            s->state = ST_READY;
            break;
        }
        memcpy(r->buf + r->len, data + 1, n - 1);
        r->len += n - 1;
        if (n < HID_MTU) {
            bt_hid_output(s);
            s->state = ST_READY;
        }
        return;
    }
    case 2:
    case 3:
    case 12:
    case 13:
    case 14:
    case 15:
        bt_hid_send_handshake(s, HS_UNSUPPORTED);
        return;
    }
    bt_hid_send_handshake(s, HS_INVALID_PARAMETER);
}

void bt_hid_control_channel_in(void *opaque, const uint8_t *data, int n)
{
    if (n > 0)
        bt_hid_control_transaction((BtHidKeyboard *)opaque, data, n);
}

void bt_hid_interrupt_sdu(void *opaque, const uint8_t *data, int n)
{
    BtHidKeyboard *s = (BtHidKeyboard *)opaque;
    bool bad = n < 1 || n > HID_MTU || (data[0] & 3) != 2;
    if (!bad) {
        int type = data[0] >> 4;
        if (type == 10 && !s->intr_state) {
            s->data_type = 2;
            s->intr_output.len = 0;
        } else if (!(type == 11 && s->intr_state))
            bad = true;
    }
    // An output report that would pass its buffer is dropped.
    if (!bad && s->intr_output.len + n - 1 > REPORT_MAX) {
        s->intr_output.len = 0;
        s->intr_state = 0;
        bad = true;
    }
    if (bad) {
        fprintf(stderr, "%s: bad transaction on Interrupt channel.\n", "bt_hid_interrupt_sdu");
        return;
    }
    memcpy(s->intr_output.buf + s->intr_output.len, data + 1, n - 1);
    s->intr_output.len += n - 1;
    s->intr_state = n == HID_MTU;
    if (n < HID_MTU) {
        memcpy(s->output.buf, s->intr_output.buf, s->intr_output.len);
        s->output.len = s->intr_output.len;
        bt_hid_output(s);
    }
}

void bt_hid_closed(BtHidKeyboard *s)
{
    s->connected = 0;
    s->device.device.page_scan = s->device.device.inquiry_scan = 1;
}

void bt_hid_control_closed(void *opaque)
{
    BtHidKeyboard *s = (BtHidKeyboard *)opaque;
    s->control = nullptr;
    bt_hid_closed(s);
}

void bt_hid_interrupt_closed(void *opaque)
{
    BtHidKeyboard *s = (BtHidKeyboard *)opaque;
    s->interrupt = nullptr;
    bt_hid_closed(s);
}

int bt_hid_control_open(L2capDevice *dev, L2capChannel *ch)
{
    BtHidKeyboard *s = (BtHidKeyboard *)dev;
    if (s->control)
        return 1;
    s->control = ch;
    ch->opaque = s;
    ch->on_close = bt_hid_control_closed;
    ch->sdu_in = bt_hid_control_channel_in;
    bt_hid_connection_update(s);
    return 0;
}

int bt_hid_interrupt_open(L2capDevice *dev, L2capChannel *ch)
{
    BtHidKeyboard *s = (BtHidKeyboard *)dev;
    if (s->interrupt)
        return 1;
    s->interrupt = ch;
    ch->opaque = s;
    ch->on_close = bt_hid_interrupt_closed;
    ch->sdu_in = bt_hid_interrupt_sdu;
    bt_hid_connection_update(s);
    return 0;
}

void bt_hid_input_ready(void *opaque)
{
    BtHidKeyboard *s = (BtHidKeyboard *)opaque;
    if (s->state == ST_SUSPENDED)
        s->state = ST_READY;
    UsbTransaction t{};
    t.pid = USB_TOKEN_IN;
    t.endpoint = 1;
    t.data = s->input.buf;
    t.length = REPORT_MAX;
    int r = s->usb_keyboard->handle_data(s->usb_keyboard, &t);
    s->input.len = r > 0 ? r : 0;
    if (r > 0 && s->interrupt)
        bt_hid_send_data(s->interrupt, 1, s->input.buf, s->input.len);
}

void bt_hid_release(BtDevice *dev)
{
    BtHidKeyboard *s = (BtHidKeyboard *)dev;
    if (s->connected)
        bt_hid_send_byte(s->control, 0x15);
    bt_l2cap_device_release(&s->device);
    s->usb_keyboard->handle_destroy(s->usb_keyboard);
    free(s);
}

}   // namespace

BtDevice *bt_hid_keyboard_create(BtScatternet *net)
{
    BtHidKeyboard *s = (BtHidKeyboard *)calloc(1, sizeof(BtHidKeyboard));
    s->usb_keyboard = usb_keyboard_create();
    bt_l2cap_device_setup(&s->device, net);
    bt_sdp_setup(&s->device);
    bt_l2cap_psm_register(&s->device, 0x0011, HID_MTU, bt_hid_control_open);
    bt_l2cap_psm_register(&s->device, 0x0013, HID_MTU, bt_hid_interrupt_open);
    s->device.device.name = strdup(s->usb_keyboard->product_name);
    usb_hid_set_notify(s->usb_keyboard, s, bt_hid_input_ready);
    s->device.device.destroy = bt_hid_release;
    s->device.device.class_of_device[0] = 0x40;
    s->device.device.class_of_device[1] = 0x25;
    s->device.device.class_of_device[2] = 0x08;
    return &s->device.device;
}
