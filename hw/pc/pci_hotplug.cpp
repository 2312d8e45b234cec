// PCI and drive hot-plug: the monitor's pci_add, pci_del and drive_add, and
// what an ejected function releases.
//
// Every refusal happens before anything is created, or releases what was
// made: the guest keeps running and the tables hold nothing half made.
#include "hw/pc/pci_hotplug.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "block/block_io.h"
#include "block/drive_options.h"
#include "block/drive_table.h"
#include "hw/pc/acpi_piix4.h"
#include "hw/pc/boards.h"
#include "hw/storage/lsi53c895a.h"
#include "hw/bus/pci.h"
#include "hw/bus/vdev_props.h"
#include "monitor/monitor.h"
#include "monitor/monitor_print.h"
#include "net/net_config.h"
#include "runtime/cutils.h"
#include "runtime/option_string.h"
#include "runtime/settings.h"

// ---- Drives ------------------------------------------------------------------------

int drive_add_from_text(const char *text)
{
    // The text goes in as an argument to "%s" and not as the format itself, so a percent sign in a
    // file name stays as typed.
    int slot = drive_option_add(nullptr, "%s", text);
    if (slot < 0)
        return -1;
    // An index of 0 is a valid drive, so just the negative results go on to the clean-up below.
    // While no machine is set, 0 stands in for its use_scsi.
    int index = drive_setup(slot, 0, current_machine ? current_machine->use_scsi : 0);
    if (index >= 0)
        return index;
    // -2 (a duplicate, or no file) is no drive either; a set-up that failed
    // after making the entry leaves it to be taken back.
    for (DriveEntry &e : drive_table)
        if (e.used && e.option_slot == slot && e.device) {
            // The pointer is read out before the entry goes, and the entry goes before the device,
            // so the table does not list a destroyed device.
            BlockDevice *bs = e.device;
            drive_remove_entry(bs);
            bdrv_destroy_device(bs);
        }
    // The slot is released last because the loop above finds the half-made entry by its
    // option_slot.
    drive_option_release(slot);
    return -1;
}

// Takes back a drive made by drive_add_from_text.
static void drive_discard(int index)
{
    // The index must be one that drive_add_from_text returned: the entry's device is used without
    // a check.
    BlockDevice *bs = drive_table[index].device;
    drive_remove_entry(bs);
    bdrv_destroy_device(bs);
}

// ---- Addresses --------------------------------------------------------------------------

// The devfn of function 0 at text ("auto" or null: the first free slot of
// bus 0); -1 after a message when there is no such free slot.
static int free_devfn(MonitorSink *mon, const char *text, PciBusState **bus_out)
{
    int domain = 0, bus_num = 0;
    unsigned slot = 0;
    PciBusState *bus;
    if (!text) {
        bus = pci_find_bus(0);
        if (!bus) {
            monitor_print(mon, "no PCI bus\n");
            return -1;
        }
        // Rounds devfn_min down to the start of its slot and goes on in steps of 8, the functions
        // per slot. A devfn_min of 0x1c starts at 0x18, which is slot 3. Function 0 alone decides
        // whether a slot counts as free.
        for (int devfn = bus->devfn_min & ~7; devfn < 256; devfn += 8)
            if (!bus->devices[devfn]) {
                *bus_out = bus;
                return devfn;
            }
        monitor_print(mon, "no free PCI slot\n");
        return -1;
    }
    if (pci_parse_address(mon, text, &domain, &bus_num, &slot) < 0)
        return -1;
    // Domain 0 is the one domain accepted; another one leaves bus null and gets the same refusal
    // as an unknown bus.
    bus = domain == 0 ? pci_find_bus(bus_num) : nullptr;
    if (!bus || slot > 31) {
        monitor_print(mon, "Invalid pci address\n");
        return -1;
    }
    // The slot is known to be 31 or less here, so the index is at most 31 << 3 = 248. Slot 5 gives
    // devfn 40.
    if (bus->devices[slot << 3]) {
        monitor_print(mon, "slot %u in use\n", slot);
        return -1;
    }
    *bus_out = bus;
    return (int)(slot << 3);
}

// Creates the device on the bus and records its devfn as a property, which has to happen before
// initialisation. The caller must still run vdev_run_init.
static DeviceState *create_at(PciBusState *bus, int devfn, const char *kind)
{
    DeviceState *dev = vdev_new(&bus->qbus, kind);
    vdev_prop_put_u32(dev, "devfn", (uint32_t)devfn);
    return dev;
}

// ---- pci_add ----------------------------------------------------------------------------

static PciFunction *add_nic(MonitorSink *mon, PciBusState *bus, int devfn, const char *opts)
{
    int index = net_option_apply(mon, "nic", opts);
    if (index < 0)
        return nullptr;
    NicConfig *nd = &nic_table[index];
    const char *model = nd->model ? nd->model : "rtl8139";
    // The position was already chosen by free_devfn, so an address inside the NIC options is
    // refused.
    const char *why = nd->devaddr ? "Parameter addr not supported\n" : nullptr;
    // The reason may point into this buffer, so it is declared outside the block that fills it.
    char msg[128];
    if (!why && !pci_nic_model_known(model)) {
        snprintf(msg, sizeof msg, "Unsupported NIC model: %s\n", model);
        why = msg;
    }
    if (why) {
        monitor_print(mon, "%s", why);
        // The client goes before the entry that holds the pointer to it.
        if (nd->vc)
            vlan_client_remove(nd->vc);
        nic_config_release(nd);
        return nullptr;
    }
    char addr[32];
    // Writes bus and slot in hexadecimal: bus 0 with devfn 0x50 becomes "0:a".
    snprintf(addr, sizeof addr, "%x:%x", pci_bus_number(bus), devfn >> 3);
    return (PciFunction *)pci_nic_create(nd, "rtl8139", addr);
}

// Makes the drive first and the controller second, so that bad drive options are refused while
// there is no PCI device to take back. Returns null after a refusal.
static PciFunction *add_storage(MonitorSink *mon, PciBusState *bus, int devfn, const char *opts)
{
    char type[16];
    if (!option_value_get(type, sizeof type, "if", opts)) {
        monitor_print(mon, "no if= specified\n");
        return nullptr;
    }
    bool scsi = !strcmp(type, "scsi");
    if (!scsi && strcmp(type, "virtio")) {
        monitor_print(mon, "type %s not a hotpluggable PCI device.\n", type);
        return nullptr;
    }
    // Eight bytes are enough because just the presence of a file name matters; the full name
    // reaches the drive code through the option text. The strstr also sends a text with "file="
    // down this path when option_value_get returns 0.
    char file[8];
    int index = -1;
    if (option_value_get(file, sizeof file, "file", opts) || strstr(opts, "file=")) {
        // A SCSI drive belongs to the adapter made here, which takes the
        // next SCSI bus: bus 0 may already have an adapter of its own.
        std::string text = opts;
        char word[32];
        // A bus or index given by the user is left alone. Otherwise, if the next SCSI bus is 1,
        // "if=scsi,file=a.img" becomes "if=scsi,file=a.img,bus=1".
        if (scsi && !option_value_get(word, sizeof word, "bus", opts) &&
            !option_value_get(word, sizeof word, "index", opts))
            text += ",bus=" + std::to_string(scsi_next_bus());
        index = drive_add_from_text(text.c_str());
        if (index < 0)
            return nullptr;
        // The drive already exists when its address can be looked at, so this refusal has to
        // discard it.
        if (drive_table[index].address) {
            monitor_print(mon, "Parameter addr not supported\n");
            drive_discard(index);
            return nullptr;
        }
    } else if (!scsi) {
        // A SCSI adapter may be added without a drive and filled later by drive_add; virtio needs
        // its drive now.
        monitor_print(mon, "virtio requires a backing file/device.\n");
        return nullptr;
    }
    DeviceState *dev = create_at(bus, devfn, scsi ? "lsi53c895a" : "virtio-blk-pci");
    vdev_run_init(dev);
    return (PciFunction *)dev;
}

// Checks the type, finds a slot, lets add_nic or add_storage build the device, then tells the
// guest through ACPI. A null d at the end stands for every kind of failure, so one message covers
// them after the specific one.
void monitor_pci_add(MonitorSink *mon, const char *addr, const char *type, const char *opts)
{
    if (!opts)
        opts = "";
    // The prefix is optional: "pci_addr=auto" and "auto" both reach the comparison below as
    // "auto".
    text_starts_with(addr, "pci_addr=", &addr);
    PciBusState *bus = nullptr;
    PciFunction *d = nullptr;
    if (strcmp(type, "nic") && strcmp(type, "storage")) {
        monitor_print(mon, "invalid type: %s\n", type);
    } else {
        int devfn = free_devfn(mon, strcmp(addr, "auto") ? addr : nullptr, &bus);
        if (devfn >= 0)
            d = !strcmp(type, "nic") ? add_nic(mon, bus, devfn, opts) : add_storage(mon, bus, devfn, opts);
    }
    if (!d) {
        monitor_print(mon, "failed to add %s\n", opts);
        return;
    }
    // The position is read back from the finished function and not from the request. A devfn of
    // 0x28 is slot 5, function 0.
    int bus_num = pci_bus_number(d->bus), slot = d->devfn >> 3, function = d->devfn & 7;
    acpi_hotplug_signal(bus_num, slot, 1);
    monitor_print(mon, "OK domain %d, bus %d, slot %d, function %d\n", 0, bus_num, slot, function);
}

// ---- pci_del and drive_add ----------------------------------------------------------------

void monitor_pci_del(MonitorSink *mon, const char *addr)
{
    int domain, bus;
    unsigned slot;
    if (pci_parse_address(mon, addr, &domain, &bus, &slot) < 0)
        return;
    // Function 0 stands for the whole slot, as it does in free_devfn.
    if (!pci_find_function(bus, (int)slot, 0)) {
        monitor_print(mon, "slot %u empty\n", slot);
        return;
    }
    // Nothing is freed here. The last argument, 0 where pci_add passes 1, signals a removal; the
    // drives and NICs go when the eject hooks run.
    acpi_hotplug_signal(bus, (int)slot, 0);
}

// Creates the drive before it checks whether the drive suits the controller, since interface and
// unit are known only from the parsed entry. Each refusal after that falls through to
// drive_discard at the end; only a successful attach returns early.
void monitor_drive_add(MonitorSink *mon, const char *addr, const char *opts)
{
    int domain, bus;
    unsigned slot;
    if (pci_parse_address(mon, addr, &domain, &bus, &slot) < 0)
        return;
    PciFunction *d = pci_find_function(bus, (int)slot, 0);
    if (!d) {
        monitor_print(mon, "no pci device with address %s\n", addr);
        return;
    }
    int index = drive_add_from_text(opts);
    if (index < 0)
        return;
    DriveEntry *e = &drive_table[index];
    if (e->address) {
        monitor_print(mon, "Parameter addr not supported\n");
    } else if (e->interface != IF_SCSI) {
        monitor_print(mon, "Can't hot-add drive to type %d\n", e->interface);
    } else if (strcmp(d->name, "lsi53c895a")) {
        // The controller is recognised by its name, which must be checked before the device is
        // handed to lsi_attach_disk.
        monitor_print(mon, "no SCSI controller at %s\n", addr);
    } else if (lsi_attach_disk(&d->qdev, e->device, e->unit)) {
        monitor_print(mon, "OK bus %d, unit %d\n", e->bus, e->unit);
        return;
    }
    drive_discard(index);
}

// ---- Eject ---------------------------------------------------------------------------------

static int hotplug_same_device(void *owner, void *device) { return owner == device; }

// Walks the whole table, since one controller can own several drives. The match callback decides
// what belongs to the device, so a caller can use a wider test than equal pointers.
void hotplug_destroy_drives(int (*match)(void *owner, void *device), void *device)
{
    // Requests in flight still point at the drives.
    block_io_drain();
    for (DriveEntry &e : drive_table) {
        if (!e.used || !e.device || !e.device->owner || !match(e.device->owner, device))
            continue;
        BlockDevice *bs = e.device;
        drive_remove_entry(bs);
        bdrv_destroy_device(bs);
    }
}

// Here the owner is the entry's priv pointer; entries without one belong to no device yet and are
// skipped.
void hotplug_destroy_nics(int (*match)(void *owner, void *device), void *device)
{
    for (NicConfig &nd : nic_table) {
        if (!nd.used || !nd.priv || !match(nd.priv, device))
            continue;
        // The VLAN client must go first, while the entry still leads to it.
        if (nd.vc)
            vlan_client_remove(nd.vc);
        nic_config_release(&nd);
    }
}

// Owners are compared as plain pointers, so what is passed is the address of the embedded qdev and
// not the PciFunction.
static void eject_drives(PciFunction *d) { hotplug_destroy_drives(hotplug_same_device, &d->qdev); }
static void eject_nics(PciFunction *d) { hotplug_destroy_nics(hotplug_same_device, &d->qdev); }

void pci_hotplug_install(void)
{
    // Until this has run, the hooks do not lead to the clean-up in this part of the program.
    acpi_eject_hooks.destroy_drives = eject_drives;
    acpi_eject_hooks.destroy_nics = eject_nics;
}

// ---- Monitor rows ------------------------------------------------------------------------------

void do_pci_add(MonitorConsole *mon, const MonitorArgs *args)
{
    // The third argument may be null; monitor_pci_add turns that into an empty text.
    monitor_pci_add(mon, monitor_arg_str(args, 0), monitor_arg_str(args, 1), monitor_arg_str(args, 2));
}

void do_pci_del(MonitorConsole *mon, const MonitorArgs *args) { monitor_pci_del(mon, monitor_arg_str(args, 0)); }

void do_drive_add(MonitorConsole *mon, const MonitorArgs *args)
{
    monitor_drive_add(mon, monitor_arg_str(args, 0), monitor_arg_str(args, 1));
}
