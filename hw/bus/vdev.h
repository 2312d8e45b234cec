// Device model framework: device and bus records, kind descriptors found by
// name, gpio lines and the device tree.
//
// Kinds register a static DeviceDescriptor once at start-up; boards create
// devices by name on a bus (vdev_new), set properties, then run the kind's
// init (vdev_run_init). Bus kinds (PCI, System, I2C, SSI) embed DeviceDescriptor
// first in their own descriptor and install a trampoline as its init.
#pragma once
#include <cstdint>

#include "net/net.h"

struct IrqLine;
struct DeviceProperty;
struct NicConfig;
struct CharDevice;
struct MonitorSink;
struct DeviceBus;
struct BusDescriptor;
struct DeviceDescriptor;

// Head of every device record.
struct DeviceState {
    char *id;                          // user-visible identifier (owned), or null
    DeviceDescriptor *descriptor;      // the kind, never null
    DeviceBus *parent_bus;
    int num_gpio_out;
    IrqLine **gpio_out;                // the device's own output-line fields
    int num_gpio_in;
    IrqLine **gpio_in;                 // lines owned by the device (opaque = device)
    DeviceBus *child_buses;            // newest first
    NicConfig *nic;                    // the NIC configuration it was made for, or null
    DeviceState *sibling_next;         // parent bus device list, newest first
    DeviceState **sibling_prev;        // the link that points here
};

typedef int DeviceInitFn(DeviceState *dev, DeviceDescriptor *info);

// One static record per device kind.
struct DeviceDescriptor {
    const char *name;                  // e.g. "lsi53c895a"
    const char *alias;                 // or null
    const char *description;           // or null
    int size;                          // instance size, >= sizeof(DeviceState)
    DeviceProperty *props;             // ends with a row without name, or null
    DeviceInitFn *init;                // bus kinds: their trampoline
    BusDescriptor *bus_info;
    DeviceDescriptor *next;            // registry link, null before registration
};

typedef void BusPrintDeviceFn(MonitorSink *mon, DeviceState *dev, int indent);

struct BusDescriptor {
    const char *name;                  // "PCI", "System", "I2C", "SSI"
    int size;                          // bus record size
    BusPrintDeviceFn *print_dev;       // or null
    DeviceProperty *props;             // carried by every device on such a bus, or null
};

// Head of every bus record.
struct DeviceBus {
    DeviceState *parent;               // device providing the bus, or null
    BusDescriptor *info;
    char *name;                        // owned copy
    DeviceState *devices;              // newest first
    DeviceBus *sibling_next;           // parent device child-bus list, newest first
    DeviceBus **sibling_prev;
};

extern BusDescriptor system_bus_info;  // "System"
extern DeviceDescriptor *descriptor_registry;   // newest first

void vdev_register_descriptor(DeviceDescriptor *info);
// Finds the kind on the bus's kind (name first, then alias); unknown: a fatal
// hardware error. Null bus: the main system bus (made on first use).
DeviceState *vdev_new(DeviceBus *bus, const char *name);
int vdev_run_init(DeviceState *dev);
void vdev_free(DeviceState *dev);
DeviceBus *vdev_parent_bus(DeviceState *dev);
// The main system bus, or null before the first device without a bus.
DeviceBus *main_system_bus_get(void);

DeviceBus *bus_new(BusDescriptor *info, DeviceState *parent, const char *name);
DeviceBus *vdev_find_child_bus(DeviceState *dev, const char *name);

void vdev_declare_gpio_in(DeviceState *dev, void (*handler)(void *opaque, int n, int level), int n);
IrqLine *vdev_gpio_in_line(DeviceState *dev, int n);
void vdev_declare_gpio_out(DeviceState *dev, IrqLine **slots, int n);
void vdev_connect_gpio_out(DeviceState *dev, int n, IrqLine *line);

// NIC devices: the MAC of their NicConfig, and their client on its hub
// (stored back into the configuration).
void vdev_copy_mac(DeviceState *dev, uint8_t mac[6]);
NetClient *vdev_attach_nic_client(DeviceState *dev, NetAcceptsFramesFn *accepts_frames,
                                  NetReceiveFn *receive, NetReceiveVectorFn *receive_vector,
                                  NetCleanupFn *cleanup, void *opaque);

// The virtio console's back-end when the kind name starts with "virtio",
// else the next serial port's; null when none is configured.
CharDevice *vdev_next_chardev(DeviceState *dev);

// Info sub-command "vtree".
void vdev_info_tree(MonitorSink *mon);
void vdev_print_device(MonitorSink *mon, DeviceState *dev, int indent);
