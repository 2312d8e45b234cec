// Full-speed hub with up to eight downstream ports: the standard and hub-class
// requests, the status-change endpoint, and routing of tokens to the devices
// behind its enabled ports.
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "hw/usb/usb.h"

// Presents a hub whose ports each keep a status word and a latched change word. Plugging and
// unplugging set bits there, the status endpoint tells the guest which ports changed, and the
// guest reads and clears the bits through control requests. A port is enabled only when the guest
// resets it with a device present. Once the hub has an address, tokens for other addresses go
// through the enabled ports in order until a device answers.
enum {
    PORT_CONNECTION = 0x0001,
    PORT_ENABLE = 0x0002,
    PORT_SUSPEND = 0x0004,
    PORT_RESET = 0x0010,
    PORT_POWER = 0x0100,
    PORT_LOWSPEED = 0x0200,
    C_PORT_CONNECTION = 0x0001,
    C_PORT_ENABLE = 0x0002,
    C_PORT_RESET = 0x0010,
};

enum { HUB_MAX_PORTS = 8 };

// The slot must stay first, because usb_hub_port_plug casts it back to this type.
struct UsbHubPort {
    UsbPortSlot port;
    uint16_t wPortStatus;
    uint16_t wPortChange;
};

// The port lists link to slots inside this record and descriptors.config points into it, so it
// must not be moved or copied.
struct UsbHubState {
    UsbDev dev;                 // must stay first
    int nb_ports;
    UsbHubPort ports[HUB_MAX_PORTS];
    uint8_t config_descriptor[25];  // hub_config_descriptor sized for nb_ports
    UsbDescriptors descriptors;
};

static const uint8_t hub_device_descriptor[18] = {
    0x12, 0x01, 0x10, 0x01, 0x09, 0x00, 0x00, 0x08, 0x00, 0x00,
    0x00, 0x00, 0x01, 0x01, 0x03, 0x02, 0x01, 0x01,
};

static const uint8_t hub_config_descriptor[25] = {
    0x09, 0x02, 0x19, 0x00, 0x01, 0x01, 0x00, 0xc0, 0x00, 0x09, 0x04, 0x00, 0x00,
    0x01, 0x09, 0x00, 0x00, 0x00, 0x07, 0x05, 0x81, 0x03, 0x02, 0x00, 0xff,
};

static const char *const hub_strings[] = {"314159", "VEXA USB Hub", "VEXA 0.11.0"};

// Plugs dev in, or unplugs the current device when dev is null; unplugging an empty port does
// nothing. The new device stays disabled until the guest resets the port.
static void usb_hub_port_plug(UsbPortSlot *slot, UsbDev *dev)
{
    UsbHubPort *p = (UsbHubPort *)slot;
    if (dev) {
        // An occupied port is unplugged first, so the old device gets its detach message and the
        // enable bit does not carry over to the new one.
        if (slot->device)
            usb_hub_port_plug(slot, nullptr);
        p->wPortStatus |= PORT_CONNECTION;
        p->wPortChange |= C_PORT_CONNECTION;
        if (dev->speed == USB_SPEED_LOW)
            p->wPortStatus |= PORT_LOWSPEED;
        else
            p->wPortStatus &= ~PORT_LOWSPEED;
        slot->device = dev;
        usb_notify_device(dev, USB_MSG_ATTACH);
        return;
    }
    UsbDev *old = slot->device;
    if (!old)
        return;
    p->wPortStatus &= ~PORT_CONNECTION;
    p->wPortChange |= C_PORT_CONNECTION;
    if (p->wPortStatus & PORT_ENABLE) {
        p->wPortStatus &= ~PORT_ENABLE;
        p->wPortChange |= C_PORT_ENABLE;
    }
    // The slot still names the device during this message and is emptied only afterwards.
    usb_notify_device(old, USB_MSG_DETACH);
    slot->device = nullptr;
}

// The first bitmap has a bit for the hub plus one per port, the second one per port, each rounded
// up to bytes. Four ports give 1 + 1 and a length of 9; eight give 2 + 1 and 10.
static int hub_descriptor(UsbHubState *s, uint8_t *buf)
{
    int removable = (s->nb_ports + 8) / 8;
    int pwr_mask = (s->nb_ports + 7) / 8;
    int len = 7 + removable + pwr_mask;
    buf[0] = (uint8_t)len;
    buf[1] = 0x29;
    buf[2] = (uint8_t)s->nb_ports;
    buf[3] = 0x0a;
    buf[4] = 0x00;
    buf[5] = 0x01;
    buf[6] = 0x00;
    memset(buf + 7, 0x00, (size_t)removable);
    memset(buf + 7 + removable, 0xff, (size_t)pwr_mask);
    return len;
}

// Requests number ports from 1; an index of 0 or beyond nb_ports gives null, which callers turn
// into a stall.
static UsbHubPort *hub_port(UsbHubState *s, int index)
{
    return index >= 1 && index <= s->nb_ports ? &s->ports[index - 1] : nullptr;
}

static int usb_hub_control(UsbDev *dev, int request, int value, int index, int length, uint8_t *buf)
{
    UsbHubState *s = (UsbHubState *)dev;
    (void)length;
    switch (request) {
    case 0x0201:
        return index == 0x81 || value != 0 ? 0 : USB_RESULT_STALL;
    case 0x2001:
    case 0x2003:
        return value == 0 || value == 1 ? 0 : USB_RESULT_STALL;
    case 0x2301: {
        UsbHubPort *p = hub_port(s, index);
        if (!p)
            return USB_RESULT_STALL;
        if (value == 1)
            p->wPortStatus &= ~PORT_ENABLE;
        else if (value == 2)
            p->wPortStatus &= ~PORT_SUSPEND;
        else if (value >= 16 && value <= 20)
            p->wPortChange &= (uint16_t)~(1u << (value - 16));
        else
            return USB_RESULT_STALL;
        return 0;
    }
    case 0x2303: {
        UsbHubPort *p = hub_port(s, index);
        if (!p)
            return USB_RESULT_STALL;
        // Reset finishes within the request, so PORT_RESET never shows as set; the guest learns of
        // it from C_PORT_RESET. On an empty port the request succeeds and changes nothing.
        if (value == 4) {
            if (p->port.device) {
                usb_notify_device(p->port.device, USB_MSG_RESET);
                p->wPortChange |= C_PORT_RESET;
                p->wPortStatus |= PORT_ENABLE;
            }
        } else if (value == 2) {
            p->wPortStatus |= PORT_SUSPEND;
        } else if (value != 8) {
            return USB_RESULT_STALL;
        }
        return 0;
    }
    case 0xa000:
        memset(buf, 0, 4);
        return 4;
    case 0xa006:
        return hub_descriptor(s, buf);
    case 0xa300: {
        UsbHubPort *p = hub_port(s, index);
        if (!p)
            return USB_RESULT_STALL;
        // Both words go low byte first. A full-speed device just plugged in and reset reads as 03
        // 01 11 00.
        buf[0] = (uint8_t)p->wPortStatus;
        buf[1] = (uint8_t)(p->wPortStatus >> 8);
        buf[2] = (uint8_t)p->wPortChange;
        buf[3] = (uint8_t)(p->wPortChange >> 8);
        return 4;
    }
    default:
        return usb_standard_control(dev, &s->descriptors, request, value, buf);
    }
}

// Returns a bitmap with bit i for port i; changes on ports 1 and 3 give 0x0a. Reading clears
// nothing, so a change is reported again until the guest acknowledges it.
static int usb_hub_status_data(UsbDev *dev, UsbTransaction *t)
{
    UsbHubState *s = (UsbHubState *)dev;
    if (t->pid != USB_TOKEN_IN || t->endpoint != 1)
        return USB_RESULT_STALL;
    // Eight ports need two bytes, but a one-byte read is still served, with ports 1 to 7 only.
    int n = t->length == 1 ? 1 : (s->nb_ports + 8) / 8;
    if (t->length < n)
        return USB_RESULT_BABBLE;
    unsigned bits = 0;
    for (int i = 0; i < s->nb_ports; i++)
        if (s->ports[i].wPortChange)
            bits |= 1u << (i + 1);
    if (!bits)
        return USB_RESULT_NAK;
    for (int i = 0; i < n; i++)
        t->data[i] = (uint8_t)(bits >> (8 * i));
    return n;
}

int usb_hub_route_transaction(UsbDev *dev, UsbTransaction *t)
{
    UsbHubState *s = (UsbHubState *)dev;
    bool token = t->pid == USB_TOKEN_SETUP || t->pid == USB_TOKEN_IN || t->pid == USB_TOKEN_OUT;
    // Until the hub has its own address it takes each token itself, so a device behind it cannot
    // answer at address 0 in its place. Pids other than the three tokens also stay with the hub.
    if (dev->state == USB_STATE_DEFAULT && dev->address != 0 && t->address != dev->address && token) {
        for (int i = 0; i < s->nb_ports; i++) {
            UsbHubPort *p = &s->ports[i];
            // Fresh devices share address 0; only one behind an enabled port may see the token.
            if (!p->port.device || !(p->wPortStatus & PORT_ENABLE))
                continue;
            // NODEV means the address was not found there, so the search goes on; any other
            // result, NAK included, ends it. A hub on this port repeats the search further down.
            int r = p->port.device->handle_packet(p->port.device, t);
            if (r != USB_RESULT_NODEV)
                return r;
        }
        return USB_RESULT_NODEV;
    }
    return usb_default_transaction_handler(dev, t);
}

// Port status, change bits and attached devices are kept across a reset of the hub.
static void usb_hub_reset(UsbDev *) {}
static void usb_hub_destroy(UsbDev *dev) { free(dev); }

// Returns null for more than HUB_MAX_PORTS; otherwise each port is offered for attachment, powered
// and empty.
UsbDev *usb_hub_create(int nb_ports)
{
    if (nb_ports > HUB_MAX_PORTS)
        return nullptr;
    UsbHubState *s = (UsbHubState *)calloc(1, sizeof(UsbHubState));
    s->dev.speed = USB_SPEED_FULL;
    s->dev.handle_packet = usb_hub_route_transaction;
    s->dev.handle_reset = usb_hub_reset;
    s->dev.handle_control = usb_hub_control;
    s->dev.handle_data = usb_hub_status_data;
    s->dev.handle_destroy = usb_hub_destroy;
    strcpy(s->dev.product_name, "VEXA USB Hub");
    s->nb_ports = nb_ports;
    // The status endpoint's packet holds a change bit for the hub and each port.
    memcpy(s->config_descriptor, hub_config_descriptor, sizeof(hub_config_descriptor));
    // Patched in the private copy since it depends on the port count: 1 for up to seven ports, 2
    // for eight.
    s->config_descriptor[0x16] = (uint8_t)((nb_ports + 8) / 8);
    s->descriptors = {.device = hub_device_descriptor, .config = s->config_descriptor,
                      .config_length = (int)sizeof(s->config_descriptor), .strings = hub_strings,
                      .nb_strings = (int)std::size(hub_strings)};
    for (int i = 0; i < nb_ports; i++) {
        s->ports[i].wPortStatus = PORT_POWER;
        // The slot index counts from 0, while the guest's number for the same port is one higher.
        usb_port_slot_add(&s->ports[i].port, s, i, usb_hub_port_plug);
    }
    return &s->dev;
}
