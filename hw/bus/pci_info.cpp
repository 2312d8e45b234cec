// PCI listings: the monitor's "pci" info and the device-tree line
#include "hw/bus/pci.h"
#include "monitor/monitor_print.h"

#include <cstdio>
#include <iterator>

struct PciClassName {
    uint16_t class_id;
    const char *name;
};

static const PciClassName pci_class_names[] = {
    {0x0100, "SCSI controller"},    {0x0101, "IDE controller"},
    {0x0102, "Floppy controller"},  {0x0103, "IPI controller"},
    {0x0104, "RAID controller"},    {0x0106, "SATA controller"},
    {0x0107, "SAS controller"},     {0x0180, "Storage controller"},
    {0x0200, "Ethernet controller"}, {0x0201, "Token Ring controller"},
    {0x0202, "FDDI controller"},    {0x0203, "ATM controller"},
    {0x0280, "Network controller"}, {0x0300, "VGA controller"},
    {0x0301, "XGA controller"},     {0x0302, "3D controller"},
    {0x0380, "Display controller"}, {0x0400, "Video controller"},
    {0x0401, "Audio controller"},   {0x0402, "Phone"},
    {0x0480, "Multimedia controller"}, {0x0500, "RAM controller"},
    {0x0501, "Flash controller"},   {0x0580, "Memory controller"},
    {0x0600, "Host bridge"},        {0x0601, "ISA bridge"},
    {0x0602, "EISA bridge"},        {0x0603, "MC bridge"},
    {0x0604, "PCI bridge"},         {0x0605, "PCMCIA bridge"},
    {0x0606, "NUBUS bridge"},       {0x0607, "CARDBUS bridge"},
    {0x0608, "RACEWAY bridge"},     {0x0680, "Bridge"},
    {0x0c03, "USB controller"},
};
static_assert(std::size(pci_class_names) == 35);

const char *pci_class_name(uint16_t class_id)
{
    for (const PciClassName &c : pci_class_names)
        if (c.class_id == class_id)
            return c.name;
    return nullptr;
}

static void pci_info_bus(MonitorSink *mon, PciBusState *bus);

static void pci_info_device(MonitorSink *mon, PciBusState *bus, PciFunction *d)
{
    monitor_print(mon, "  Bus %2d, device %3d, function %d:\n", bus->bus_num, d->devfn >> 3,
                  d->devfn & 7);
    uint16_t class_id = pci_config_u16(d, PCI_CLASS_DEVICE);
    monitor_print(mon, "    ");
    if (const char *name = pci_class_name(class_id))
        monitor_print(mon, "%s", name);
    else
        monitor_print(mon, "Class %04x", class_id);
    monitor_print(mon, ": PCI device %04x:%04x\n", pci_config_u16(d, PCI_VENDOR_ID),
                  pci_config_u16(d, PCI_DEVICE_ID));
    if (d->config[PCI_INTERRUPT_PIN])
        monitor_print(mon, "      IRQ %d.\n", d->config[PCI_INTERRUPT_LINE]);
    if (class_id == PCI_CLASS_BRIDGE_PCI)
        monitor_print(mon, "      BUS %d.\n", d->config[PCI_SECONDARY_BUS]);
    for (int i = 0; i < PCI_NUM_REGIONS; i++) {
        const PciBarRegion *r = &d->io_regions[i];
        if (!r->size)
            continue;
        monitor_print(mon, "      BAR%d: ", i);
        if (r->type & PCI_BAR_SPACE_IO)
            monitor_print(mon, "I/O at 0x%04x [0x%04x].\n", r->addr, r->addr + r->size - 1);
        else
            monitor_print(mon, "32 bit memory at 0x%08x [0x%08x].\n", r->addr, r->addr + r->size - 1);
    }
    monitor_print(mon, "      id \"%s\"\n", d->qdev.id ? d->qdev.id : "");
    if (class_id == PCI_CLASS_BRIDGE_PCI && d->config[PCI_SECONDARY_BUS]) {
        // A bridge whose secondary number leads back to its own bus would
        // list forever: each bus is listed from one bridge only.
        PciBusState *sec = pci_find_bus(d->config[PCI_SECONDARY_BUS]);
        if (sec && sec != bus)
            pci_info_bus(mon, sec);
    }
}

static void pci_info_bus(MonitorSink *mon, PciBusState *bus)
{
    for (PciFunction *d : bus->devices)
        if (d)
            pci_info_device(mon, bus, d);
}

void pci_info_show(MonitorSink *mon)
{
    PciBusState *bus = pci_find_bus(0);
    if (bus)
        pci_info_bus(mon, bus);
}

void pci_print_device(MonitorSink *mon, DeviceState *dev, int indent)
{
    PciFunction *d = (PciFunction *)dev;
    uint16_t class_id = pci_config_u16(d, PCI_CLASS_DEVICE);
    char cls[64];
    if (const char *name = pci_class_name(class_id))
        snprintf(cls, sizeof(cls), "%s", name);
    else
        snprintf(cls, sizeof(cls), "Class %04x", class_id);
    monitor_print(mon, "%*sclass %s, addr %02x:%02x.%x, pci id %04x:%04x (sub %04x:%04x)\n", indent,
                  "", cls, d->bus ? d->bus->bus_num : 0, (d->devfn >> 3) & 0x1f, d->devfn & 7,
                  pci_config_u16(d, PCI_VENDOR_ID), pci_config_u16(d, PCI_DEVICE_ID),
                  pci_config_u16(d, PCI_SUBSYSTEM_VENDOR_ID), pci_config_u16(d, PCI_SUBSYSTEM_ID));
    for (int i = 0; i < PCI_NUM_REGIONS; i++) {
        const PciBarRegion *r = &d->io_regions[i];
        if (!r->size)
            continue;
        monitor_print(mon, "%*sbar %d: %s at 0x%x [0x%x]\n", indent, "", i,
                      (r->type & PCI_BAR_SPACE_IO) ? "i/o" : "mem", r->addr, r->addr + r->size - 1);
    }
}
