// USB core: port lists with hub chaining, the endpoint-0 control state
// machine and the standard requests every device shares, device texts and
// removal.
#include "hw/usb/usb.h"

#include <cstdlib>
#include <cstring>

#include "block/block.h"
#include "hw/bt/bt.h"
#include "monitor/monitor.h"
#include "net/net_config.h"
#include "runtime/cutils.h"
#include "runtime/settings.h"
#include "monitor/monitor_print.h"

// Keeps the USB ports on a free and a used list and supplies the endpoint-0 behaviour that devices
// share. Creating a device from a text spec moves a port from one list to the other, with a hub
// put in first when the last free port is reached. Transactions enter at
// usb_default_transaction_handler, which checks state and address and passes control tokens to the
// SETUP, IN and OUT steps. These steps share the setup packet, state, index and buffer kept in the
// device, and call its handle_control to carry out the request. The monitor commands at the end
// add, remove and list devices.
static UsbPortSlot *free_ports;
static UsbPortSlot *used_ports;

UsbPortSlot *usb_free_ports(void) { return free_ports; }
UsbPortSlot *usb_used_ports(void) { return used_ports; }

// Drops the list heads alone: the slots are not freed, and their own links and devices stay as
// they were.
void usb_ports_forget(void)
{
    free_ports = nullptr;
    used_ports = nullptr;
}

// Links the caller's slot itself, not a copy, so it must stay valid while it is on a list. It goes
// to the front, so the slot added last is used first.
void usb_port_slot_add(UsbPortSlot *port, void *opaque, int index,
                       void (*attach)(UsbPortSlot *port, UsbDev *dev))
{
    port->opaque = opaque;
    port->index = index;
    port->attach = attach;
    port->next = free_ports;
    free_ports = port;
}

// A null dev empties the port; usb_detach_by_address relies on this.
void usb_port_attach(UsbPortSlot *port, UsbDev *dev) { port->attach(port, dev); }

// Sends a message such as attach or reset as a transaction with nothing but its pid set, so a
// handler must not expect data or an address in it.
int usb_notify_device(UsbDev *dev, int message)
{
    UsbTransaction t = {};
    t.pid = message;
    return dev->handle_packet(dev, &t);
}

// ---- Standard requests ---------------------------------------------------------------

int usb_string_descriptor_fill(uint8_t *buf, const char *text)
{
    // Each character becomes two bytes, the second 0, after a length byte and the type 3: "AB"
    // gives 6, 3, 'A', 0, 'B', 0. The length must fit one byte, so text may have at most 126
    // characters, and buf needs room for 2 + 2 * n bytes.
    int n = (int)strlen(text);
    buf[0] = (uint8_t)(2 + 2 * n);
    buf[1] = 3;
    for (int i = 0; i < n; i++) {
        buf[2 + 2 * i] = (uint8_t)text[i];
        buf[3 + 2 * i] = 0;
    }
    return 2 + 2 * n;
}

// The high byte of value is the descriptor type and the low byte the index: 0x0302 asks for string
// 2, which is strings[1], as index 0 is the language list. The whole descriptor is written
// whatever length the host asked for; control_setup cuts the reply.
static int usb_descriptor_reply(const UsbDescriptors *desc, int value, uint8_t *buf)
{
    int i = value & 0xff;
    switch (value >> 8) {
    case USB_DT_DEVICE:
        memcpy(buf, desc->device, 18);
        return 18;
    case USB_DT_CONFIG:
        memcpy(buf, desc->config, (size_t)desc->config_length);
        return desc->config_length;
    case USB_DT_STRING:
        if (i == 0) {
            // The one language: US English.
            buf[0] = 4, buf[1] = 3, buf[2] = 0x09, buf[3] = 0x04;
            return 4;
        }
        if (i > desc->nb_strings || !desc->strings[i - 1])
            return USB_RESULT_STALL;
        return usb_string_descriptor_fill(buf, desc->strings[i - 1]);
    default:
        return USB_RESULT_STALL;
    }
}

int usb_standard_control(UsbDev *dev, const UsbDescriptors *desc, int request, int value,
                         uint8_t *buf)
{
    switch (request) {
    case USB_REQ_DEVICE_CLEAR_FEATURE:
    case USB_REQ_DEVICE_SET_FEATURE:
        // Remote wake-up is the only device feature.
        if (value != 1)
            return USB_RESULT_STALL;
        // Kept until the next change or a bus reset, and reported by GET_STATUS.
        dev->remote_wakeup = request == USB_REQ_DEVICE_SET_FEATURE;
        return 0;
    case USB_REQ_SET_ADDRESS:
        // This has no data stage, so it runs from the status stage: the IN token that triggers it
        // has already been matched against the old address, and the new one counts from the next
        // token.
        dev->address = (uint8_t)value;
        return 0;
    // Accepted without storing anything, which fits the fixed answers below: configuration 1,
    // interface setting 0.
    case USB_REQ_SET_CONFIGURATION:
    case USB_REQ_DEVICE_SET_INTERFACE:
        return 0;
    case USB_REQ_DEVICE_GET_STATUS:
        // Bit 0 is set in each reply and bit 1 is remote wake-up, so the byte is 1 with wake-up
        // off and 3 with it on.
        buf[0] = (uint8_t)(dev->remote_wakeup << 1 | 1);
        buf[1] = 0;
        return 2;
    case USB_REQ_GET_DESCRIPTOR:
        return usb_descriptor_reply(desc, value, buf);
    case USB_REQ_GET_CONFIGURATION:
        buf[0] = 1;
        return 1;
    case USB_REQ_DEVICE_GET_INTERFACE:
        buf[0] = 0;
        return 1;
    default:
        return USB_RESULT_STALL;
    }
}

// ---- Endpoint 0 ----------------------------------------------------------------------

static void setup_fields(const UsbDev *dev, int *request, int *value, int *index)
{
    // request joins the first two bytes with the first one on top, while value and index are
    // little-endian. The packet 80 06 00 01 00 00 12 00 gives request 0x8006, value 0x0100 and
    // index 0; its length, 18, is read by control_setup.
    const uint8_t *s = dev->setup_packet;
    *request = s[0] << 8 | s[1];
    *value = s[3] << 8 | s[2];
    *index = s[5] << 8 | s[4];
}

// Carries out a host-to-device request once its data has arrived. The state goes back to idle
// before the handler runs, and a positive result becomes 0 because this stage returns no data.
static int control_status_stage(UsbDev *dev)
{
    int request, value, index;
    setup_fields(dev, &request, &value, &index);
    dev->setup_state = 0;
    int r = dev->handle_control(dev, request, value, index, dev->setup_length, dev->data_buffer);
    return r <= 0 ? r : 0;
}

// Starts a control transfer. setup_state is 0 when idle, 1 in the data stage and 2 when waiting
// for the status stage. A device-to-host request is carried out now, so its reply is ready for the
// IN tokens; a host-to-device one waits until control_status_stage.
static int control_setup(UsbDev *dev, UsbTransaction *t)
{
    if (t->length != 8)
        return USB_RESULT_STALL;
    const uint8_t *s = t->data;
    int wlength = s[7] << 8 | s[6];
    bool to_host = s[0] & 0x80;
    // The data stage lives in the 1024-byte buffer: a longer host-to-device
    // request cannot be taken, a longer device-to-host one is cut.
    if (!to_host && wlength > USB_CONTROL_BUFFER)
        return USB_RESULT_STALL;
    memcpy(dev->setup_packet, s, 8);
    dev->setup_length = wlength < USB_CONTROL_BUFFER ? wlength : USB_CONTROL_BUFFER;
    dev->setup_index = 0;
    int request, value, index;
    setup_fields(dev, &request, &value, &index);
    if (to_host) {
        int r = dev->handle_control(dev, request, value, index, dev->setup_length, dev->data_buffer);
        if (r < 0)
            return r;
        // A short reply shortens the data stage: 18 bytes for a request of 255 leave 18. A longer
        // reply is cut to what the host asked for, since setup_length then stays as it is.
        if (r < dev->setup_length)
            dev->setup_length = r;
        dev->setup_state = 1;
        return r;
    }
    // Without data the next step is the status stage, where the handler runs.
    dev->setup_state = dev->setup_length == 0 ? 2 : 1;
    return 0;
}

// Hands out the reply in pieces of at most t->length: 18 bytes in 8-byte packets go as 8, 8 and 2,
// and then the state becomes 2. For a host-to-device request, an IN in state 2 is the status stage
// and runs the handler; in state 1 it comes too early and ends the transfer with a stall.
static int control_in(UsbDev *dev, UsbTransaction *t)
{
    bool to_host = dev->setup_packet[0] & 0x80;
    switch (dev->setup_state) {
    case 1: {
        if (!to_host) {
            dev->setup_state = 0;
            return USB_RESULT_STALL;
        }
        int n = dev->setup_length - dev->setup_index;
        if (n > t->length)
            n = t->length;
        if (n > 0)
            memcpy(t->data, dev->data_buffer + dev->setup_index, (size_t)n);
        dev->setup_index += n;
        if (dev->setup_index >= dev->setup_length)
            dev->setup_state = 2;
        return n;
    }
    case 2:
        return to_host ? 0 : control_status_stage(dev);
    default:
        return USB_RESULT_STALL;
    }
}

// The mirror of control_in: collects host data in data_buffer. setup_length was limited to the
// buffer size at SETUP and n to what remains of it, so the copy stays inside the buffer.
static int control_out(UsbDev *dev, UsbTransaction *t)
{
    bool to_host = dev->setup_packet[0] & 0x80;
    switch (dev->setup_state) {
    case 1: {
        if (to_host) {
            dev->setup_state = 0;
            return USB_RESULT_STALL;
        }
        int n = dev->setup_length - dev->setup_index;
        if (n > t->length)
            n = t->length;
        if (n > 0)
            memcpy(dev->data_buffer + dev->setup_index, t->data, (size_t)n);
        dev->setup_index += n;
        if (dev->setup_index >= dev->setup_length)
            dev->setup_state = 2;
        return n;
    }
    case 2:
        // For a device-to-host request this OUT is the status stage and ends the transfer. For the
        // other direction the handler is still waiting for an IN, so the state is kept.
        if (to_host)
            dev->setup_state = 0;
        return 0;
    default:
        return USB_RESULT_STALL;
    }
}

// Messages are handled before the address check, because they carry no address. A reset puts the
// device at address 0 in the default state, which it needs before it answers tokens.
int usb_default_transaction_handler(UsbDev *dev, UsbTransaction *t)
{
    switch (t->pid) {
    case USB_MSG_DETACH:
        dev->state = USB_STATE_DETACHED;
        return 0;
    case USB_MSG_RESET:
        dev->remote_wakeup = 0;
        dev->address = 0;
        dev->state = USB_STATE_DEFAULT;
        if (dev->handle_reset)
            dev->handle_reset(dev);
        return 0;
    case USB_MSG_ATTACH:
        dev->state = USB_STATE_ATTACHED;
        return 0;
    default:
        break;
    }
    // A device that is attached but not yet reset does not answer either. NODEV means the token
    // was not for this device, unlike a stall, which refuses the request.
    if (dev->state != USB_STATE_DEFAULT || t->address != dev->address)
        return USB_RESULT_NODEV;
    switch (t->pid) {
    case USB_TOKEN_SETUP:
        return control_setup(dev, t);
    case USB_TOKEN_IN:
        return t->endpoint ? dev->handle_data(dev, t) : control_in(dev, t);
    case USB_TOKEN_OUT:
        return t->endpoint ? dev->handle_data(dev, t) : control_out(dev, t);
    default:
        return USB_RESULT_STALL;
    }
}

// ---- Ports ---------------------------------------------------------------------------

int usb_attach_to_free_port(UsbDev *dev)
{
    // The caller must make sure that a port is free. Since the last one goes to a hub, the list
    // does not run dry: one free port becomes the hub's eight, and the device takes one of them,
    // leaving seven.
    UsbPortSlot *port = free_ports;
    if (!port->next) {
        // The last free port takes a hub, whose ports refill the list.
        free_ports = nullptr;
        port->next = used_ports;
        used_ports = port;
        usb_port_attach(port, usb_hub_create(8));
        port = free_ports;
    }
    free_ports = port->next;
    port->next = used_ports;
    used_ports = port;
    usb_port_attach(port, dev);
    return 0;
}

// Looks through the used ports on bus 0, the one bus there is. link points at the pointer that
// leads to the current slot, so the first entry is unlinked like any other.
int usb_detach_by_address(int bus, int address)
{
    if (bus != 0)
        return -1;
    for (UsbPortSlot **link = &used_ports; *link; link = &(*link)->next) {
        UsbPortSlot *port = *link;
        UsbDev *dev = port->device;
        if (!dev || dev->address != address)
            continue;
        // Devices behind a hub would be left on dangling ports.
        if (dev->handle_packet == usb_hub_route_transaction)
            return -1;
        *link = port->next;
        // The port lets go of the device before the device is destroyed, and the slot is offered
        // for reuse after both.
        usb_port_attach(port, nullptr);
        dev->handle_destroy(dev);
        port->next = free_ports;
        free_ports = port;
        return 0;
    }
    return -1;
}

// The monitor of the usb_add being served: its option errors go there
// instead of ending the program.
static MonitorConsole *hotplug_monitor;

// Host devices are not supported here: "host:" specs fail, and deleting one does nothing.
static int usb_host_open_stub(const char *) { return -1; }
static void usb_host_close_stub(const char *) {}

// Returns 0 on success and -1 for an unknown spec, a failed creation or no free port, which is
// tested before anything is created. Specs with a colon take the rest as their argument:
// "disk:a.img" passes "a.img" on.
int usb_device_create_by_spec(const char *spec, int hotplug)
{
    if (!free_ports)
        return -1;
    UsbDev *dev = nullptr;
    if (!strncmp(spec, "host:", 5))
        return usb_host_open_stub(spec + 5);
    if (!strcmp(spec, "mouse"))
        dev = usb_mouse_create();
    else if (!strcmp(spec, "tablet"))
        dev = usb_tablet_create();
    else if (!strcmp(spec, "keyboard"))
        dev = usb_keyboard_create();
    else if (!strcmp(spec, "bt"))
        dev = usb_bt_dongle_create(bt_hci_create(bt_scatternet_get(0)));
    else if (!strncmp(spec, "bt:", 3))
        dev = usb_bt_dongle_create(bt_hci_from_spec(spec + 3));
    else if (!strcmp(spec, "wacom-tablet"))
        dev = usb_wacom_create();
    else if (!strncmp(spec, "serial:", 7))
        dev = usb_serial_create(spec + 7);
    else if (!strncmp(spec, "net:", 4)) {
        int idx = net_option_apply(hotplug ? hotplug_monitor : nullptr, "nic", spec + 4);
        if (idx < 0)
            return -1;
        NicConfig *nd = &nic_table[idx];
        // The model is a heap string owned by the table entry, so the old one is freed and the new
        // one is a copy, not the literal.
        mem_free(nd->model);
        nd->model = text_dup("usb");
        dev = usb_net_create(nd);
    } else if (!strncmp(spec, "disk:", 5)) {
        dev = usb_msd_create(spec + 5);
        if (dev && bdrv_needs_key(usb_msd_get_drive(dev))) {
            // The machine must not start by itself while a disk still lacks its key. On hotplug
            // the device is left unattached and 0 is returned at once; usb_attach_after_key
            // finishes the job. At startup it is attached right away.
            autostart = 0;
            if (hotplug) {
                prompt_block_password(hotplug_monitor, usb_msd_get_drive(dev), usb_attach_after_key, dev);
                return 0;
            }
        }
    }
    if (!dev)
        return -1;
    return usb_attach_to_free_port(dev);
}

// Ends the password prompt. On a nonzero result the device is destroyed directly, as it was not
// yet on any port.
void usb_attach_after_key(void *opaque, int result)
{
    UsbDev *dev = (UsbDev *)opaque;
    if (result) {
        dev->handle_destroy(dev);
        return;
    }
    usb_attach_to_free_port(dev);
}

void usb_cmd_usb_del(const char *text)
{
    if (!strncmp(text, "host:", 5)) {
        usb_host_close_stub(text + 5);
        return;
    }
    const char *dot = strchr(text, '.');
    if (!used_ports || !dot)
        return;
    // Parsing stops at the dot, so "0.3" gives bus 0 and address 3. Base 0 also accepts
    // hexadecimal and octal: "0.0x10" is address 16. Text without a dot is ignored, and a failed
    // removal is not reported.
    int bus = (int)strtoul(text, nullptr, 0);
    int address = (int)strtoul(dot + 1, nullptr, 0);
    usb_detach_by_address(bus, address);
}

void usb_cmd_info_usb(MonitorSink *mon)
{
    if (!usb_enabled) {
        monitor_print(mon, "USB support not enabled\n");
        return;
    }
    static const char *const speeds[] = {"1.5", "12", "480"};
    for (UsbPortSlot *port = used_ports; port; port = port->next) {
        UsbDev *dev = port->device;
        if (!dev)
            continue;
        // Speed is an index into the table, so a value outside 0 to 2 prints as "?" instead of
        // reading past it.
        const char *speed = dev->speed >= 0 && dev->speed <= 2 ? speeds[dev->speed] : "?";
        monitor_print(mon, "  Device %d.%d, Speed %s Mb/s, Product %s\n", 0, dev->address, speed,
                      dev->product_name);
    }
}

void usb_host_info_stub(MonitorSink *mon) { monitor_print(mon, "USB host devices not supported\n"); }

void usb_mon_usb_add(MonitorConsole *mon, const MonitorArgs *args)
{
    // Set just for the length of this call. A password prompt that outlasts it was given the
    // monitor directly and does not need this variable.
    hotplug_monitor = mon;
    usb_device_create_by_spec(monitor_arg_str(args, 0), 1);
    hotplug_monitor = nullptr;
}

void usb_mon_usb_del(MonitorConsole *, const MonitorArgs *args) { usb_cmd_usb_del(monitor_arg_str(args, 0)); }
void usb_mon_info_usb(MonitorConsole *mon) { usb_cmd_info_usb(mon); }
void usb_mon_info_usbhost(MonitorConsole *mon) { usb_host_info_stub(mon); }
