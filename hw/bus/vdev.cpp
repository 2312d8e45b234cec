// Device model framework: registry, creation by name, buses, gpio, device tree
#include "hw/bus/vdev.h"
#include "hw/bus/irq.h"
#include "hw/bus/vdev_props.h"
#include "monitor/monitor_print.h"
#include "net/net_config.h"
#include "runtime/cutils.h"
#include "runtime/main_loop.h"
#include "runtime/settings.h"

#include <cassert>
#include <cstring>

// Keeps the registry of device kinds and builds the machine's tree of devices and buses from it. A
// kind must be registered before vdev_new can find it by bus kind and name. vdev_new allocates the
// device, fills in properties and links it on its bus, but leaves init to vdev_run_init, so
// properties can be set in between. Devices and child buses are pushed at the head of linked
// lists, where sibling_prev points at the link leading to the entry. The tree printer walks the
// same lists, newest first.
DeviceDescriptor *descriptor_registry;
static DeviceBus *main_system_bus;

void vdev_register_descriptor(DeviceDescriptor *info)
{
    assert(info->size >= (int)sizeof(DeviceState));
    // A non-null next means the descriptor is already linked; linking it again would corrupt the
    // list.
    assert(!info->next);
    info->next = descriptor_registry;
    descriptor_registry = info;
}

DeviceBus *main_system_bus_get(void) { return main_system_bus; }

static DeviceBus *system_bus(void)
{
    if (!main_system_bus)
        main_system_bus = bus_new(&system_bus_info, nullptr, "main-system-bus");
    return main_system_bus;
}

// Names take precedence over aliases across the whole registry, hence two passes: an alias in a
// newer entry cannot hide an older entry's real name.
static DeviceDescriptor *find_descriptor(BusDescriptor *kind, const char *name)
{
    for (DeviceDescriptor *d = descriptor_registry; d; d = d->next)
        if (d->bus_info == kind && strcmp(d->name, name) == 0)
            return d;
    for (DeviceDescriptor *d = descriptor_registry; d; d = d->next)
        if (d->bus_info == kind && d->alias && strcmp(d->alias, name) == 0)
            return d;
    return nullptr;
}

DeviceState *vdev_new(DeviceBus *bus, const char *name)
{
    if (!bus)
        bus = system_bus();
    BusDescriptor *kind = bus->info;
    DeviceDescriptor *info = find_descriptor(kind, name);
    if (!info)
        hardware_error("Unknown device '%s' for bus '%s'\n", name, kind->name);

    DeviceState *dev = (DeviceState *)mem_alloc_zeroed((size_t)info->size);
    dev->descriptor = info;
    dev->parent_bus = bus;
    // Order matters where settings touch the same field: bus defaults are applied after the
    // kind's, and the compat step comes last.
    vdev_prop_apply_defaults(dev, info->props);
    vdev_prop_apply_defaults(dev, kind->props);
    vdev_prop_apply_compat(dev);

    dev->sibling_next = bus->devices;
    // The old head is now reached through dev->sibling_next, so its back link has to follow while
    // bus->devices still points to it.
    if (bus->devices)
        bus->devices->sibling_prev = &dev->sibling_next;
    bus->devices = dev;
    dev->sibling_prev = &bus->devices;
    return dev;
}

int vdev_run_init(DeviceState *dev)
{
    return dev->descriptor->init(dev, dev->descriptor);
}

void vdev_free(DeviceState *dev)
{
    // sibling_prev is the address of the link to this device, either the bus head or a neighbour's
    // sibling_next, so removal needs no search and no special case for the first entry.
    if (dev->sibling_prev) {
        *dev->sibling_prev = dev->sibling_next;
        if (dev->sibling_next)
            dev->sibling_next->sibling_prev = dev->sibling_prev;
    }
    if (dev->id)
        mem_free(dev->id);
    mem_free(dev);
}

DeviceBus *vdev_parent_bus(DeviceState *dev) { return dev->parent_bus; }

DeviceBus *bus_new(BusDescriptor *info, DeviceState *parent, const char *name)
{
    DeviceBus *bus = (DeviceBus *)mem_alloc_zeroed((size_t)info->size);
    bus->info = info;
    bus->parent = parent;
    bus->name = text_dup(name);
    // A bus without a parent joins no list; the main system bus is reached through main_system_bus
    // instead.
    if (parent) {
        bus->sibling_next = parent->child_buses;
        if (parent->child_buses)
            parent->child_buses->sibling_prev = &bus->sibling_next;
        parent->child_buses = bus;
        bus->sibling_prev = &parent->child_buses;
    }
    return bus;
}

DeviceBus *vdev_find_child_bus(DeviceState *dev, const char *name)
{
    for (DeviceBus *bus = dev->child_buses; bus; bus = bus->sibling_next)
        if (strcmp(bus->name, name) == 0)
            return bus;
    return nullptr;
}

void vdev_declare_gpio_in(DeviceState *dev, void (*handler)(void *opaque, int n, int level), int n)
{
    assert(dev->num_gpio_in == 0);
    dev->num_gpio_in = n;
    dev->gpio_in = irq_lines_new(handler, dev, n);
}

IrqLine *vdev_gpio_in_line(DeviceState *dev, int n)
{
    assert(n >= 0 && n < dev->num_gpio_in);
    return dev->gpio_in[n];
}

void vdev_declare_gpio_out(DeviceState *dev, IrqLine **slots, int n)
{
    assert(dev->num_gpio_out == 0);
    dev->num_gpio_out = n;
    // Keeps the caller's array rather than a copy, so it must live as long as the device;
    // vdev_connect_gpio_out writes straight into it.
    dev->gpio_out = slots;
}

void vdev_connect_gpio_out(DeviceState *dev, int n, IrqLine *line)
{
    assert(n >= 0 && n < dev->num_gpio_out);
    dev->gpio_out[n] = line;
}

void vdev_copy_mac(DeviceState *dev, uint8_t mac[6])
{
    memcpy(mac, dev->nic->macaddr, 6);
}

NetClient *vdev_attach_nic_client(DeviceState *dev, NetAcceptsFramesFn *accepts_frames,
                                  NetReceiveFn *receive, NetReceiveVectorFn *receive_vector,
                                  NetCleanupFn *cleanup, void *opaque)
{
    NicConfig *nd = dev->nic;
    assert(nd);
    nd->vc = vlan_client_create(nd->vlan, nd->model, nd->name, accepts_frames, receive,
                                receive_vector, cleanup, opaque);
    return nd->vc;
}

CharDevice *vdev_next_chardev(DeviceState *dev)
{
    // The counters persist across calls and are separate, so ports are handed out in the order
    // devices ask. The first non-virtio caller gets serial_devices[0], the next one
    // serial_devices[1]; past the limit the result is null.
    static int next_serial, next_virtcon;
    if (strncmp(dev->descriptor->name, "virtio", 6) == 0)
        return next_virtcon < MAX_VIRTIO_CONSOLES ? virtio_consoles[next_virtcon++] : nullptr;
    return next_serial < MAX_SERIAL_PORTS ? serial_devices[next_serial++] : nullptr;
}

// ---- Device tree ---------------------------------------------------------------

static void print_props(MonitorSink *mon, DeviceState *dev, DeviceProperty *props,
                        const char *prefix, int indent)
{
    for (DeviceProperty *p = props; p && p->name; p++) {
        if (!p->kind->print)
            continue;
        char buf[64];
        p->kind->print(dev, p, buf, sizeof(buf));
        monitor_print(mon, "%*s%s-prop: %s = %s\n", indent, "", prefix, p->name, buf);
    }
}

void vdev_print_device(MonitorSink *mon, DeviceState *dev, int indent)
{
    int inner = indent + 2;
    monitor_print(mon, "%*sdev: %s, id \"%s\"\n", indent, "", dev->descriptor->name,
                  dev->id ? dev->id : "");
    if (dev->num_gpio_in)
        monitor_print(mon, "%*sgpio-in %d\n", inner, "", dev->num_gpio_in);
    if (dev->num_gpio_out)
        monitor_print(mon, "%*sgpio-out %d\n", inner, "", dev->num_gpio_out);
    print_props(mon, dev, dev->descriptor->props, "dev", inner);
    BusDescriptor *kind = dev->parent_bus->info;
    print_props(mon, dev, kind->props, "bus", inner);
    if (kind->print_dev)
        kind->print_dev(mon, dev, inner);
    for (DeviceBus *bus = dev->child_buses; bus; bus = bus->sibling_next) {
        monitor_print(mon, "%*sbus: %s\n", inner, "", bus->name);
        monitor_print(mon, "%*stype %s\n", inner + 2, "", bus->info->name);
        // Nesting adds four columns per device level: a device at column 2 prints its bus at 4 and
        // that bus's children at 6.
        for (DeviceState *child = bus->devices; child; child = child->sibling_next)
            vdev_print_device(mon, child, inner + 2);
    }
}

void vdev_info_tree(MonitorSink *mon)
{
    // Reads the pointer directly, since system_bus() would create the bus just to print it.
    if (!main_system_bus)
        return;
    monitor_print(mon, "%*sbus: %s\n", 0, "", main_system_bus->name);
    monitor_print(mon, "%*stype %s\n", 2, "", "System");
    for (DeviceState *dev = main_system_bus->devices; dev; dev = dev->sibling_next)
        vdev_print_device(mon, dev, 2);
}
