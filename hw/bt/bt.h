// Bluetooth core: scatternets of devices that call each other's link-manager
// callbacks directly, the host-controller interface a transport attaches to,
// the table of configured HCIs and the -bt options.
#pragma once
#include <cstdint>

struct BtDevice;
struct BtLink;

struct BtScatternet {
    BtDevice *devices;      // newest first, linked through BtDevice::next
    int id;                 // the "vlan" of the -bt options
    BtScatternet *next;
};

struct BtDevice {
    uint8_t bd_addr[6];             // first byte least significant
    BtScatternet *scatternet;
    uint8_t class_of_device[3];     // first byte least significant
    uint8_t refusal_reason;         // HCI reason left for the peer, 0 = accepted
    uint64_t lmp_features;
    char *name;                     // malloc'd or null
    void (*lmp_connection_request)(BtLink *link);
    void (*lmp_connection_complete)(BtLink *link);
    void (*lmp_disconnect_master)(BtLink *link);
    void (*lmp_disconnect_slave)(BtLink *link);
    void (*lmp_acl_data)(BtLink *link, const uint8_t *data, int start, int len);
    void (*lmp_acl_resp)(BtLink *link, const uint8_t *data, int start, int len);
    void (*lmp_mode_change)(BtLink *link);
    void (*destroy)(BtDevice *dev);
    BtDevice *next;
    int inquiry_scan;               // 1 = answers inquiries
    int page_scan;                  // 1 = accepts connection requests
    uint16_t clock_offset;          // always 0
};

struct BtLink {
    BtDevice *slave;
    BtDevice *host;
    uint16_t handle;                // the host side's connection handle
    uint16_t acl_interval;          // slots of 0.625 ms
    int acl_mode;                   // 0 active, 1 hold, 3 park
};

struct HciInterface {
    int (*set_address)(HciInterface *hci, const uint8_t *bd_addr);   // 0 or BT_ENOTSUP
    void (*send_command)(HciInterface *hci, const uint8_t *data, int len);
    void (*send_sco)(HciInterface *hci, const uint8_t *data, int len);
    void (*send_acl)(HciInterface *hci, const uint8_t *data, int len);
    void *transport_opaque;
    void (*receive_event)(void *opaque, const uint8_t *data, int len);
    void (*receive_acl)(void *opaque, const uint8_t *data, int len);
};

enum { BT_ENOTSUP = -4096, BT_MAX_HCIS = 8 };

extern BtScatternet *bt_scatternet_list;
extern HciInterface bt_null_hci;

BtScatternet *bt_scatternet_get(int id);
void bt_device_setup(BtDevice *dev, BtScatternet *net);
void bt_device_done(BtDevice *dev);
HciInterface *bt_hci_next_configured(void);
// null, host[:name] (pass-through, always null), hci or hci,vlan=N; null and a
// message for anything else.
HciInterface *bt_hci_from_spec(const char *spec);
HciInterface *bt_passthrough_hci_stub(const char *host_name);
// One -bt text at start-up; configuration errors exit 1.
void bt_option_apply(const char *text);

// The emulated controller (hw/bt/bt_hci.cpp).
HciInterface *bt_hci_create(BtScatternet *net);

// The vhci bridge (hw/bt/bt_vhci.cpp): opens the host's node, else prints both
// failures and exits 255. The _fd form bridges an open descriptor. A null
// interface means the next configured HCI.
void bt_vhci_attach(HciInterface *hci);
void bt_vhci_attach_fd(HciInterface *hci, int fd);
// The Bluetooth keyboard (hw/bt/bt_hid.cpp).
BtDevice *bt_hid_keyboard_create(BtScatternet *net);

// The CSR UART chip (hw/bt/csr_hci.cpp) on the next configured HCI: the
// character device a board's serial port uses, and its reset (0) and
// wake-up (1) inputs.
struct CharDevice;
struct IrqLine;
CharDevice *csrhci_create(void);
IrqLine **csrhci_control_lines(CharDevice *chr);

// The USB dongle (hw/bt/usb_bt.cpp).
struct UsbDev;
UsbDev *usb_bt_dongle_create(HciInterface *hci);

// Test fixtures: forget every scatternet, configured HCI and the device counter.
void bt_forget_all(void);
