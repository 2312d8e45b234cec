// USB core: the device head record, the token a host controller hands to a
// device, downstream ports with the system-wide free and used lists, the
// shared endpoint-0 state machine and standard requests, and the
// user-facing side (specs, removal, monitor listings).
#pragma once
#include <cstdint>

struct MonitorSink;
struct MonitorConsole;
struct MonitorArgs;
struct PciBusState;

enum {
    USB_TOKEN_SETUP = 0x2d,
    USB_TOKEN_IN = 0x69,
    USB_TOKEN_OUT = 0xe1,
    USB_MSG_ATTACH = 0x100,
    USB_MSG_DETACH = 0x101,
    USB_MSG_RESET = 0x102,
};

enum {
    USB_RESULT_NODEV = -1,
    USB_RESULT_NAK = -2,
    USB_RESULT_STALL = -3,
    USB_RESULT_BABBLE = -4,
    USB_RESULT_ASYNC = -5,
};

enum { USB_SPEED_LOW = 0, USB_SPEED_FULL = 1, USB_SPEED_HIGH = 2 };
enum { USB_STATE_DETACHED = 0, USB_STATE_ATTACHED = 1, USB_STATE_DEFAULT = 3 };
enum { USB_CONTROL_BUFFER = 1024 };

// Standard requests as bmRequestType << 8 | bRequest, the form a device's
// handle_control receives.
enum {
    USB_REQ_DEVICE_CLEAR_FEATURE = 0x0001,
    USB_REQ_DEVICE_SET_FEATURE = 0x0003,
    USB_REQ_SET_ADDRESS = 0x0005,
    USB_REQ_SET_CONFIGURATION = 0x0009,
    USB_REQ_DEVICE_SET_INTERFACE = 0x000b,
    USB_REQ_INTERFACE_SET_INTERFACE = 0x010b,
    USB_REQ_DEVICE_GET_STATUS = 0x8000,
    USB_REQ_GET_DESCRIPTOR = 0x8006,
    USB_REQ_GET_CONFIGURATION = 0x8008,
    USB_REQ_DEVICE_GET_INTERFACE = 0x800a,
    USB_REQ_INTERFACE_GET_INTERFACE = 0x810a,
};
enum { USB_DT_DEVICE = 1, USB_DT_CONFIG = 2, USB_DT_STRING = 3 };

struct UsbDev;

struct UsbTransaction {
    int pid;
    uint8_t address;
    uint8_t endpoint;
    uint8_t *data;
    int length;
    void (*complete)(UsbTransaction *t, void *opaque);
    void *complete_opaque;
    void (*cancel)(UsbTransaction *t, void *opaque);
    void *cancel_opaque;
};

struct UsbDev {
    void *opaque;
    int (*handle_packet)(UsbDev *dev, UsbTransaction *t);
    void (*handle_destroy)(UsbDev *dev);
    int speed;
    void (*handle_reset)(UsbDev *dev);
    int (*handle_control)(UsbDev *dev, int request, int value, int index, int length, uint8_t *buf);
    int (*handle_data)(UsbDev *dev, UsbTransaction *t);
    uint8_t address;
    char product_name[32];
    int state;
    uint8_t setup_packet[8];
    uint8_t data_buffer[USB_CONTROL_BUFFER];
    int remote_wakeup;
    int setup_state;            // 0 idle, 1 data stage, 2 status stage
    int setup_length;
    int setup_index;
};

// What a device answers GET_DESCRIPTOR with.
struct UsbDescriptors {
    const uint8_t *device;          // 18 bytes
    const uint8_t *config;          // config_length bytes, interfaces and endpoints included
    int config_length;
    const char *const *strings;     // string i is strings[i - 1], for 1 <= i <= nb_strings
    int nb_strings;
};

struct UsbPortSlot {
    UsbDev *device;
    void (*attach)(UsbPortSlot *port, UsbDev *dev);
    void *opaque;
    int index;
    UsbPortSlot *next;
};

extern int usb_enabled;     // runtime/settings.cpp

void usb_port_slot_add(UsbPortSlot *port, void *opaque, int index,
                       void (*attach)(UsbPortSlot *port, UsbDev *dev));
void usb_port_attach(UsbPortSlot *port, UsbDev *dev);
int usb_notify_device(UsbDev *dev, int message);
int usb_string_descriptor_fill(uint8_t *buf, const char *text);
// The standard requests devices answer alike, for a device with one
// configuration and one setting per interface: the remote wake-up feature,
// SET_ADDRESS, GET_STATUS (self-powered), GET_DESCRIPTOR from desc,
// GET/SET_CONFIGURATION and the device-recipient GET/SET_INTERFACE. The
// reply's length in buf, 0 without data, USB_RESULT_STALL for any other
// request, descriptor type or string index. A device's handle_control
// answers its own requests and passes the rest on to this.
int usb_standard_control(UsbDev *dev, const UsbDescriptors *desc, int request, int value,
                         uint8_t *buf);
int usb_default_transaction_handler(UsbDev *dev, UsbTransaction *t);
int usb_attach_to_free_port(UsbDev *dev);
int usb_detach_by_address(int bus, int address);
int usb_device_create_by_spec(const char *spec, int hotplug);

// Heads of the port lists (tests and the info listing walk them).
UsbPortSlot *usb_free_ports(void);
UsbPortSlot *usb_used_ports(void);
// Forgets every port (test fixtures that free their owners).
void usb_ports_forget(void);

void usb_cmd_usb_del(const char *text);
void usb_cmd_info_usb(MonitorSink *mon);
void usb_host_info_stub(MonitorSink *mon);

// Monitor rows.
void usb_mon_usb_add(MonitorConsole *mon, const MonitorArgs *args);
void usb_mon_usb_del(MonitorConsole *mon, const MonitorArgs *args);
void usb_mon_info_usb(MonitorConsole *mon);
void usb_mon_info_usbhost(MonitorConsole *mon);

// Devices (hw/usb/usb_hub.cpp, hw/usb/usb_hid.cpp) and the controller (hw/usb/usb_uhci.cpp).
UsbDev *usb_hub_create(int nb_ports);
UsbDev *usb_mouse_create(void);
UsbDev *usb_tablet_create(void);
UsbDev *usb_keyboard_create(void);
UsbDev *usb_wacom_create(void);
// The text after "serial:"; nullptr after printing why.
UsbDev *usb_serial_create(const char *spec);
struct NicConfig;
UsbDev *usb_net_create(NicConfig *nd);
// The text after "disk:"; nullptr after printing why.
struct BlockDevice;
UsbDev *usb_msd_create(const char *spec);
BlockDevice *usb_msd_get_drive(UsbDev *dev);
// Key prompt continuation: attaches dev after a good key, destroys it otherwise.
void usb_attach_after_key(void *dev, int result);
void usb_hid_set_notify(UsbDev *dev, void *opaque, void (*notify)(void *opaque));
void uhci_create_piix3(PciBusState *bus, int devfn);
void uhci_create_piix4(PciBusState *bus, int devfn);
int usb_hub_route_transaction(UsbDev *dev, UsbTransaction *t);
