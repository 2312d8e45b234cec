// PCI core: buses, functions, configuration space, BARs, pins, capabilities
#include "hw/bus/pci.h"
#include "engine/physmem.h"
#include "hw/bus/irq.h"
#include "hw/bus/vdev_props.h"
#include "monitor/monitor_print.h"
#include "vmstate/state_section.h"
#include "vmstate/state_stream.h"
#include "net/net_config.h"
#include "runtime/cutils.h"
#include "runtime/main_loop.h"

#include <cassert>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

// Emulates PCI configuration space and the wiring behind it. pci_function_setup places a function
// on a bus, and guest accesses reach it through function_at and its config callbacks; the default
// write filters through wmask and calls pci_bars_remap when BARs 0 to 5 or the decode bits change,
// which calls the device's map callback. Pin changes climb through bridges to a bus with set_irq
// and are counted per input there. Three arrays run parallel to config: wmask marks guest-writable
// bits, cmask the bits compared on load, used the bytes taken by capabilities.
PciBusState *pci_bus_list;

// -1 asks for the first free slot; it passes through the uint32 property as 0xffffffff and reaches
// pci_function_setup as a negative devfn.
static const int32_t devfn_default = -1;
static DeviceProperty pci_bus_props[] = {
    VDEV_PROP("devfn", prop_kind_uint32, PciFunction, devfn, &devfn_default),
    VDEV_PROP_END,
};

BusDescriptor pci_bus_info = {
    .name = "PCI", .size = sizeof(PciBusState), .print_dev = pci_print_device, .props = pci_bus_props,
};

// BARs 0 to 5 lie in a row of dwords, so region 2 is at 0x18; the expansion ROM register lies
// outside that row.
static int bar_register(PciFunction *d, int region)
{
    return region == PCI_ROM_SLOT ? PCI_ROM_ADDRESS : PCI_BASE_ADDRESS_0 + 4 * region;
}

// Stores v little-endian, the byte order of configuration space, whatever the host's.
// pci_declare_bar uses it on config as well as on the masks.
static void set_mask_u32(uint8_t *mask, int off, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        mask[off + i] = (uint8_t)(v >> (8 * i));
}

// ---- Placement -------------------------------------------------------------------

static void pci_default_config(PciFunction *d)
{
    memset(d->config, 0, sizeof(d->config));
    memset(d->cmask, 0, sizeof(d->cmask));
    memset(d->wmask, 0, sizeof(d->wmask));
    memset(d->used, 0, sizeof(d->used));
    // Vendor, device, revision, programming interface, class, header type
    // and the capability pointer are compared on load.
    memset(d->cmask + PCI_VENDOR_ID, 0xff, 4);
    d->cmask[PCI_STATUS] = PCI_STATUS_CAP_LIST;
    d->cmask[PCI_REVISION_ID] = 0xff;
    d->cmask[PCI_CLASS_PROG] = 0xff;
    d->cmask[PCI_CLASS_DEVICE] = 0xff;
    d->cmask[PCI_CLASS_DEVICE + 1] = 0xff;
    d->cmask[PCI_HEADER_TYPE] = 0xff;
    d->cmask[PCI_CAPABILITY_LIST] = 0xff;
    d->wmask[PCI_COMMAND] = 0x07;   // I/O, memory, bus master
    d->wmask[PCI_CACHE_LINE_SIZE] = 0xff;
    d->wmask[PCI_INTERRUPT_LINE] = 0xff;
    // The area above the standard header starts out writable; pci_add_capability closes the bytes
    // it takes and pci_remove_capability opens them again.
    memset(d->wmask + 0x40, 0xff, PCI_CONFIG_SPACE_SIZE - 0x40);
    pci_config_set_u16(d, PCI_SUBSYSTEM_VENDOR_ID, 0x1af4);
    pci_config_set_u16(d, PCI_SUBSYSTEM_ID, 0x1100);
}

PciFunction *pci_function_setup(PciFunction *d, PciBusState *bus, const char *name, int devfn,
                                PciConfigReadFn *config_read, PciConfigWriteFn *config_write)
{
    if (devfn < 0) {
        // Looks at function 0 of each slot, since devfn is slot * 8 + function: with devfn_min
        // 0x18 the search goes 0x18, 0x20, 0x28.
        for (devfn = bus->devfn_min; devfn < 256; devfn += 8)
            if (!bus->devices[devfn])
                break;
        if (devfn >= 256)
            return nullptr;
    } else if (devfn > 255 || bus->devices[devfn]) {
        return nullptr;
    }
    d->bus = bus;
    d->devfn = devfn;
    text_copy_bounded(d->name, sizeof(d->name), name);
    memset(d->irq_state, 0, sizeof(d->irq_state));
    pci_default_config(d);
    // pci_bars_remap compares against this value; without it a fresh BAR would pass for one mapped
    // at address 0 and be torn down.
    for (PciBarRegion &r : d->io_regions)
        r.addr = PCI_BAR_UNMAPPED;
    d->msix_mmio_index = -1;
    d->config_read = config_read ? config_read : pci_config_read_default;
    d->config_write = config_write ? config_write : pci_config_write_default;
    bus->devices[devfn] = d;
    // Line n is pin n, as pci_pin_handler gets the line's index for its pin.
    d->irq = irq_lines_new(pci_pin_handler, d, PCI_NUM_PINS);
    return d;
}

PciFunction *pci_function_register(PciBusState *bus, const char *name, int size, int devfn,
                                   PciConfigReadFn *config_read, PciConfigWriteFn *config_write)
{
    // size covers the device's whole record, which must begin with the PciFunction, as PciBridge
    // does.
    PciFunction *d = (PciFunction *)mem_alloc_zeroed((size_t)size);
    if (!pci_function_setup(d, bus, name, devfn, config_read, config_write)) {
        mem_free(d);
        return nullptr;
    }
    return d;
}

static int pci_init_trampoline(DeviceState *dev, DeviceDescriptor *base)
{
    PciDeviceDescriptor *info = (PciDeviceDescriptor *)base;
    PciFunction *d = (PciFunction *)dev;
    PciBusState *bus = (PciBusState *)dev->parent_bus;
    // d->devfn is still the requested value from the property here; the setup overwrites it with
    // the place really taken.
    PciFunction *placed = pci_function_setup(d, bus, base->name, d->devfn, info->config_read,
                                             info->config_write);
    assert(placed && "pci_dev");
    return info->init(d);
}

void pci_register_descriptor(PciDeviceDescriptor *info)
{
    info->vdev.init = pci_init_trampoline;
    info->vdev.bus_info = &pci_bus_info;
    vdev_register_descriptor(&info->vdev);
}

void pci_register_descriptors(PciDeviceDescriptor *infos)
{
    for (; infos->vdev.name; infos++)
        pci_register_descriptor(infos);
}

DeviceState *pci_create_and_init(PciBusState *bus, int devfn, const char *name)
{
    DeviceState *dev = vdev_new(&bus->qbus, name);
    vdev_prop_put_u32(dev, "devfn", (uint32_t)devfn);
    vdev_run_init(dev);
    return dev;
}

// One hexadecimal part of an address: at least one digit.
static bool parse_hex_part(const char *p, const char **end, unsigned long *out)
{
    // strtoul alone would accept leading blanks, a sign or no digits at all, so the first
    // character is checked by hand.
    if (!isxdigit((unsigned char)*p))
        return false;
    char *e;
    *out = strtoul(p, &e, 16);
    *end = e;
    return true;
}

// [[domain:]bus:]slot
static bool parse_address_text(const char *text, int *domain, int *bus, unsigned *slot)
{
    unsigned long parts[3];
    int n = 0;
    const char *p = text;
    for (;;) {
        const char *end;
        // The count is tested first, so a fourth part is refused before it could be written past
        // the array.
        if (n == 3 || !parse_hex_part(p, &end, &parts[n]))
            return false;
        n++;
        if (*end == ':') {
            p = end + 1;
            continue;
        }
        if (*end)
            return false;
        break;
    }
    // Parts count from the right: "3" is slot 3, "1:3" is bus 1 slot 3 and "0:1:1f" is bus 1 slot
    // 31. Domain 0 is the only one accepted, and the outputs are written on success alone.
    unsigned long dom = n == 3 ? parts[0] : 0;
    unsigned long b = n >= 2 ? parts[n - 2] : 0;
    unsigned long s = parts[n - 1];
    if (dom > 0xffff || dom != 0 || b > 0xff || s > 0x1f)
        return false;
    *domain = 0;
    *bus = (int)b;
    *slot = (unsigned)s;
    return true;
}

int pci_parse_address(MonitorSink *mon, const char *text, int *domain, int *bus, unsigned *slot)
{
    text_starts_with(text, "pci_addr=", &text);
    if (!parse_address_text(text, domain, bus, slot)) {
        monitor_print(mon, "Invalid pci address\n");
        return -1;
    }
    return 0;
}

DeviceState *pci_create_at_address(const char *name, const char *addr)
{
    int domain = 0, bus_num = 0;
    unsigned slot = 0;
    int devfn = -1;
    PciBusState *bus = nullptr;
    if (addr) {
        // A malformed address leaves bus null just as an unknown bus number does, and both end in
        // the exit below.
        if (parse_address_text(addr, &domain, &bus_num, &slot))
            bus = pci_find_bus(bus_num);
        devfn = (int)(slot << 3);
    } else {
        bus = pci_find_bus(0);
    }
    if (!bus) {
        fprintf(stderr, "Invalid PCI device address %s for device %s\n", addr ? addr : "(null)", name);
        exit(1);
    }
    // The device is returned uninitialised, so that the caller can set more on it before
    // vdev_run_init, as pci_nic_create does with id and nic.
    DeviceState *dev = vdev_new(&bus->qbus, name);
    vdev_prop_put_u32(dev, "devfn", (uint32_t)devfn);
    return dev;
}

// ---- NICs ----------------------------------------------------------------------------

// -net nic model word -> PCI device kind.
static const struct {
    const char *model;
    const char *kind;
} pci_nic_models[] = {
    {"ne2k_pci", "ne2k_pci"}, {"i82551", "i82551"},   {"i82557b", "i82557b"},
    {"i82559er", "i82559er"}, {"rtl8139", "rtl8139"}, {"e1000", "e1000"},
    {"pcnet", "pcnet"},       {"virtio", "virtio-net-pci"},
};

static bool pci_kind_registered(const char *kind)
{
    for (DeviceDescriptor *d = descriptor_registry; d; d = d->next)
        if (d->bus_info == &pci_bus_info && !strcmp(d->name, kind))
            return true;
    return false;
}

bool pci_nic_model_known(const char *model)
{
    for (const auto &m : pci_nic_models)
        if (!strcmp(model, m.model) && pci_kind_registered(m.kind))
            return true;
    return false;
}

DeviceState *pci_nic_create(NicConfig *nd, const char *default_model, const char *devaddr)
{
    // Only models whose device is built in are offered, so an absent one
    // is refused with the model list rather than failing at creation.
    const char *models[std::size(pci_nic_models) + 1];
    int n = 0;
    for (const auto &m : pci_nic_models)
        if (pci_kind_registered(m.kind))
            models[n++] = m.model;
    models[n] = nullptr;
    nic_model_validate(nd, models, default_model);

    const char *kind = nullptr;
    for (const auto &m : pci_nic_models)
        if (!strcmp(nd->model, m.model))
            kind = m.kind;
    if (!kind)
        return nullptr;
    // An address in the NIC's own configuration takes precedence over the caller's.
    DeviceState *dev = pci_create_at_address(kind, nd->devaddr ? nd->devaddr : devaddr);
    if (nd->id)
        dev->id = text_dup(nd->id);
    dev->nic = nd;
    vdev_run_init(dev);
    nd->priv = dev;
    return dev;
}

// ---- Configuration access ----------------------------------------------------------

static PciFunction *function_at(PciBusState *bus, uint32_t addr)
{
    // addr packs bus, devfn and register: 0x011810 is bus 1, devfn 0x18 (slot 3, function 0),
    // register 0x10. The walk follows next from the given bus, which reaches bridged buses because
    // pci_bridge_create links them in behind their parent.
    int num = (addr >> 16) & 0xff;
    for (; bus; bus = bus->next)
        if (bus->bus_num == num)
            return bus->devices[(addr >> 8) & 0xff];
    return nullptr;
}

uint32_t pci_bus_config_read(PciBusState *bus, uint32_t addr, int len)
{
    PciFunction *d = function_at(bus, addr);
    // An absent function reads as all ones, which is how a guest probing the bus recognises an
    // empty slot.
    if (!d)
        return len == 1 ? 0xff : len == 2 ? 0xffff : 0xffffffff;
    return d->config_read(d, addr & 0xff, len);
}

void pci_bus_config_write(PciBusState *bus, uint32_t addr, uint32_t val, int len)
{
    PciFunction *d = function_at(bus, addr);
    if (d)
        d->config_write(d, addr & 0xff, val, len);
}

uint32_t pci_config_read_default(PciFunction *d, uint32_t addr, int len)
{
    addr &= 0xff;
    if (len == 1)
        return d->config[addr];
    if (len == 2)
        return addr <= 0xfe ? pci_config_u16(d, (int)addr) : d->config[addr];
    // A read that would run past the end is narrowed, not wrapped: four bytes at 0xfd return the
    // two at 0xfd and 0xfe, and four at 0xff return one.
    if (addr <= 0xfc)
        return pci_config_u32(d, (int)addr);
    return addr <= 0xfe ? pci_config_u16(d, (int)addr) : d->config[addr];
}

void pci_config_write_default(PciFunction *d, uint32_t addr, uint32_t val, int len)
{
    uint8_t before[PCI_CONFIG_SPACE_SIZE];
    memcpy(before, d->config, sizeof(before));
    for (int i = 0; i < len && addr + i < PCI_CONFIG_SPACE_SIZE; i++) {
        // Read-only bits keep their value. A guest sizing a 0x1000-byte memory BAR of type 0
        // writes 0xffffffff and reads back 0xfffff000.
        uint8_t m = d->wmask[addr + i];
        d->config[addr + i] = (uint8_t)((val & m) | (d->config[addr + i] & ~m));
        val >>= 8;
    }
    bool bars_changed = memcmp(before + PCI_BASE_ADDRESS_0, d->config + PCI_BASE_ADDRESS_0, 24) != 0;
    // Command bits 0 and 1 switch I/O and memory decoding, so they can map or unmap BARs while the
    // BAR registers stay the same.
    bool decode_changed = ((before[PCI_COMMAND] ^ d->config[PCI_COMMAND]) & 0x3) != 0;
    if (bars_changed || decode_changed)
        pci_bars_remap(d);
}

// ---- BARs ------------------------------------------------------------------------

void pci_declare_bar(PciFunction *d, int region, uint32_t size, int type, PciMapFn *map)
{
    if (region < 0 || region >= PCI_NUM_REGIONS)
        return;
    // Only with a power of two is ~(size - 1) a plain mask of address bits.
    if (size & (size - 1)) {
        fprintf(stderr, "ERROR: PCI region size must be pow2 type=0x%x, size=0x%x\n", type, size);
        exit(1);
    }
    PciBarRegion *r = &d->io_regions[region];
    r->addr = PCI_BAR_UNMAPPED;
    r->size = size;
    r->type = (uint8_t)type;
    r->map = map;
    int reg = bar_register(d, region);
    // For 0x1000 bytes the mask is 0xfffff000. The low bits stay read-only and keep the type, and
    // as cmask is set in full, pci_config_load compares exactly those bits.
    uint32_t wmask = ~(size - 1);
    if (region == PCI_ROM_SLOT)
        wmask |= PCI_ROM_ADDRESS_ENABLE;
    set_mask_u32(d->config, reg, (uint32_t)type);
    set_mask_u32(d->wmask, reg, wmask);
    set_mask_u32(d->cmask, reg, 0xffffffff);
}

// Gives back what the region's current mapping holds.
static void bar_unmap(PciFunction *d, PciBarRegion *r, bool ide_quirk)
{
    if (r->type & PCI_BAR_SPACE_IO) {
        if (r->io_refused) {
            // The ports belong to someone else: nothing of ours is there.
        } else if (ide_quirk) {
            // ide_quirk is set for a 4-byte BAR of an IDE function: only the port at offset 2 is
            // given back and the other three are left alone.
            release_ioport_range(r->addr + 2, 1);
        } else {
            release_ioport_range(r->addr, r->size);
        }
    } else {
        map_physical_range(r->addr, r->size, PAGE_CODE_UNASSIGNED, 0);
        forget_mmio_range(r->addr, r->size);
    }
    r->io_refused = 0;
    r->num_claims = 0;
}

// Brings the mappings in line with config. It works out the address each declared BAR should
// decode and acts only where that differs from r->addr, so a second call in a row does nothing.
void pci_bars_remap(PciFunction *d)
{
    uint16_t cmd = pci_config_u16(d, PCI_COMMAND);
    for (int i = 0; i < PCI_NUM_REGIONS; i++) {
        PciBarRegion *r = &d->io_regions[i];
        if (!r->size)
            continue;
        uint32_t value = pci_config_u32(d, bar_register(d, i));
        uint32_t new_addr = PCI_BAR_UNMAPPED;
        if (r->type & PCI_BAR_SPACE_IO) {
            if (cmd & PCI_COMMAND_IO) {
                // The low bits hold the type, not address: 0xc001 with size 0x20 gives 0xc000 to
                // 0xc01f. A base of 0, a range that wraps or one that ends above 0xffff stays
                // unmapped.
                uint32_t base = value & ~(r->size - 1);
                uint32_t last = base + r->size - 1;
                if (last > base && base != 0 && last <= 0xffff)
                    new_addr = base;
            }
        } else if ((cmd & PCI_COMMAND_MEMORY) &&
                   (i != PCI_ROM_SLOT || (value & PCI_ROM_ADDRESS_ENABLE))) {
            uint32_t base = value & ~(r->size - 1);
            uint32_t last = base + r->size - 1;
            // The last test keeps a BAR unmapped while it holds the sizing pattern: for 0x1000
            // bytes that is base 0xfffff000 and last 0xffffffff.
            if (last > base && base != 0 && last != 0xffffffff)
                new_addr = base;
        }
        if (new_addr == r->addr)
            continue;
        // The old range goes before the new one is mapped: the two can overlap, and a later
        // release would take away part of the new mapping.
        if (r->addr != PCI_BAR_UNMAPPED) {
            bool ide = pci_config_u16(d, PCI_CLASS_DEVICE) == PCI_CLASS_STORAGE_IDE && r->size == 4;
            bar_unmap(d, r, ide);
        }
        r->addr = new_addr;
        // Reset before the callback runs, because the callback may claim ports through bar_claim,
        // which sets both fields.
        r->io_refused = 0;
        r->num_claims = 0;
        if (new_addr != PCI_BAR_UNMAPPED && r->map)
            r->map(d, i, new_addr, r->size, r->type);
    }
}

// Claims stand or fall together for a BAR. The first collision gives back the ranges recorded so
// far and sets io_refused; later claims then fail at once, and bar_unmap leaves the ports alone,
// until pci_bars_remap changes the BAR's address.
static int bar_claim(PciFunction *d, int region, uint32_t first, uint32_t count, int size,
                     void *fn, void *owner, bool write)
{
    assert(region >= 0 && region < PCI_NUM_REGIONS);
    PciBarRegion *r = &d->io_regions[region];
    if (r->io_refused)
        return -EBUSY;
    // fn comes in as void * so that one routine serves both directions; write decides which type
    // it is cast back to.
    int ret = write ? try_register_ioport_write(first, count, size, (IoPortWriteFn *)fn, owner)
                    : try_register_ioport_read(first, count, size, (IoPortReadFn *)fn, owner);
    if (ret == -EBUSY) {
        fprintf(stderr, "pci: %s: BAR%d at 0x%04x overlaps ports in use, not decoded\n", d->name,
                region, r->addr);
        for (int i = 0; i < r->num_claims; i++)
            release_ioport_range(r->claims[i].first, r->claims[i].count);
        r->num_claims = 0;
        r->io_refused = 1;
        return ret;
    }
    if (ret == 0 && r->num_claims < PCI_BAR_CLAIMS)
        r->claims[r->num_claims++] = {first, count};
    return ret;
}

int pci_bar_ioport_read(PciFunction *d, int region, uint32_t first, uint32_t count, int size,
                        IoPortReadFn *fn, void *owner)
{
    return bar_claim(d, region, first, count, size, (void *)fn, owner, false);
}

int pci_bar_ioport_write(PciFunction *d, int region, uint32_t first, uint32_t count, int size,
                         IoPortWriteFn *fn, void *owner)
{
    return bar_claim(d, region, first, count, size, (void *)fn, owner, true);
}

// ---- Pins ------------------------------------------------------------------------

void pci_pin_handler(void *opaque, int pin, int level)
{
    PciFunction *d = (PciFunction *)opaque;
    // Only changes go on: a repeated level gives 0 and stops here, so a pin adds at most 1 to the
    // count. level has to be 0 or 1, because the difference itself goes into irq_count.
    int change = level - d->irq_state[pin];
    if (!change)
        return;
    d->irq_state[pin] = level;
    PciBusState *bus;
    // A bus without set_irq sits behind a bridge. Its map_irq result becomes the pin on the
    // bridge, and the climb goes on from there as if the bridge had asserted it.
    for (;;) {
        bus = d->bus;
        int irq = bus->map_irq(d, pin);
        if (bus->set_irq) {
            pin = irq;
            break;
        }
        d = bus->parent_dev;
        pin = irq;
    }
    // A bus's map_irq gives an index of its own inputs.
    assert(pin >= 0 && pin < bus->nirq);
    // Inputs are shared, so the count works as a wired OR: two functions up make 2, one dropping
    // leaves 1, and the input stays high until the second drops too.
    bus->irq_count[pin] += change;
    bus->set_irq(bus->irq_opaque, pin, bus->irq_count[pin] != 0);
}

void pci_bus_reset(void *opaque)
{
    PciBusState *bus = (PciBusState *)opaque;
    // Counts and pin states are cleared together: a pin left at 1 against a count of 0 would take
    // the count to -1 when it dropped. set_irq is not called here.
    for (int i = 0; i < bus->nirq; i++)
        bus->irq_count[i] = 0;
    for (PciFunction *d : bus->devices)
        if (d)
            memset(d->irq_state, 0, sizeof(d->irq_state));
}

PciBusState *pci_find_bus(int bus_num)
{
    for (PciBusState *bus = pci_bus_list; bus; bus = bus->next)
        if (bus->bus_num == bus_num)
            return bus;
    return nullptr;
}

PciFunction *pci_find_function(int bus_num, int slot, int function)
{
    PciBusState *bus = pci_find_bus(bus_num);
    return bus ? bus->devices[((slot << 3) | (function & 7)) & 0xff] : nullptr;
}

void pci_for_each_device(int bus_num, void (*fn)(PciBusState *bus, PciFunction *d))
{
    PciBusState *bus = pci_find_bus(bus_num);
    if (!bus)
        return;
    for (PciFunction *d : bus->devices)
        if (d)
            fn(bus, d);
}

int pci_bus_number(PciBusState *bus) { return bus->bus_num; }

// ---- Capabilities ------------------------------------------------------------------

int pci_add_capability(PciFunction *d, uint8_t id, uint8_t size)
{
    int offset = -1;
    // First fit: start is the head of the current free run and moves past each used byte. With
    // 0x40 to 0x4b taken, a 12-byte capability lands at 0x4c.
    for (int start = 0x40, run = 0, i = 0x40; i < PCI_CONFIG_SPACE_SIZE; i++) {
        if (d->used[i]) {
            run = 0;
            start = i + 1;
            continue;
        }
        if (++run >= size) {
            offset = start;
            break;
        }
    }
    if (offset < 0 || offset >= PCI_CONFIG_SPACE_SIZE || size == 0)
        return -ENOSPC;
    d->config[offset] = id;
    // The new entry becomes the head of the list, so it has to take over the old head before the
    // pointer register is overwritten.
    d->config[offset + 1] = d->config[PCI_CAPABILITY_LIST];
    d->config[PCI_CAPABILITY_LIST] = (uint8_t)offset;
    d->config[PCI_STATUS] |= PCI_STATUS_CAP_LIST;
    memset(d->used + offset, 0xff, size);
    // The bytes are read-only and compared on load until the caller opens some of them, as
    // msix_setup does for its enable bit.
    memset(d->wmask + offset, 0, size);
    memset(d->cmask + offset, 0xff, size);
    return offset;
}

// The link that points at capability id (the pointer register or a next byte), or -1.
static int find_capability_link(PciFunction *d, uint8_t id)
{
    if (!(d->config[PCI_STATUS] & PCI_STATUS_CAP_LIST))
        return -1;
    // Returning the link, not the capability's offset, lets pci_remove_capability unhook the head
    // and a middle entry in the same way.
    int link = PCI_CAPABILITY_LIST;
    // At most 48 capabilities fit in 0x40-0xff: a loop in a loaded list ends.
    for (int n = 0; n < 48; n++) {
        uint8_t cap = d->config[link];
        // Capabilities lie at 0x40 and above, so a smaller pointer, 0 included, ends the list.
        if (cap < 0x40)
            return -1;
        if (d->config[cap] == id)
            return link;
        link = cap + 1;
    }
    return -1;
}

void pci_remove_capability(PciFunction *d, uint8_t id, uint8_t size)
{
    int link = find_capability_link(d, id);
    if (link < 0)
        return;
    // Undoes pci_add_capability, so size has to be the one given there: a smaller one leaves bytes
    // reserved, a larger one frees a neighbour's.
    uint8_t offset = d->config[link];
    d->config[link] = d->config[offset + 1];
    int len = size < PCI_CONFIG_SPACE_SIZE - offset ? size : PCI_CONFIG_SPACE_SIZE - offset;
    memset(d->wmask + offset, 0xff, (size_t)len);
    memset(d->cmask + offset, 0, (size_t)len);
    memset(d->used + offset, 0, (size_t)len);
    // With the list empty, the status bit goes too, and find_capability_link stops at once.
    if (!d->config[PCI_CAPABILITY_LIST])
        d->config[PCI_STATUS] &= (uint8_t)~PCI_STATUS_CAP_LIST;
}

uint8_t pci_find_capability(PciFunction *d, uint8_t id)
{
    int link = find_capability_link(d, id);
    return link < 0 ? 0 : d->config[link];
}

void pci_reserve_capability(PciFunction *d, uint8_t offset, uint8_t size)
{
    // Only marks bytes as used, so that pci_add_capability skips them; nothing is linked into the
    // list and the masks stay as they are.
    int len = size < PCI_CONFIG_SPACE_SIZE - offset ? size : PCI_CONFIG_SPACE_SIZE - offset;
    memset(d->used + offset, 0xff, (size_t)len);
}

// ---- Removal -----------------------------------------------------------------------

int pci_function_unregister(PciFunction *d)
{
    // The device can veto its removal: a non-zero result is returned before anything has been
    // taken down.
    if (d->unregister) {
        int r = d->unregister(d);
        if (r)
            return r;
    }
    for (PciBarRegion &r : d->io_regions) {
        if (!r.size || r.addr == PCI_BAR_UNMAPPED)
            continue;
        if (r.type == PCI_BAR_SPACE_IO) {
            if (!r.io_refused)
                release_ioport_range(r.addr, r.size);
        } else {
            map_physical_range(r.addr, r.size, PAGE_CODE_UNASSIGNED, 0);
        }
    }
    // A pin still up is counted on the shared line: give it back.
    for (int pin = 0; pin < PCI_NUM_PINS; pin++)
        if (d->irq_state[pin])
            pci_pin_handler(d, pin, 0);
    irq_lines_free(d->irq);
    // The slot is emptied before the record is freed, so that no config access or bus walk finds a
    // dead pointer.
    d->bus->devices[d->devfn] = nullptr;
    vdev_free(&d->qdev);
    return 0;
}

// ---- Buses ---------------------------------------------------------------------------

static void pcibus_save(StateStream *f, void *opaque)
{
    PciBusState *bus = (PciBusState *)opaque;
    // Only the counts travel here. The pin levels behind them are in each function's
    // pci_config_save block, and the two have to agree after a load.
    stream_put_be32(f, (uint32_t)bus->nirq);
    for (int i = 0; i < bus->nirq; i++)
        stream_put_be32(f, (uint32_t)bus->irq_count[i]);
}

static int pcibus_load(StateStream *f, void *opaque, int version)
{
    PciBusState *bus = (PciBusState *)opaque;
    if (version != 1)
        return -EINVAL;
    int nirq = (int)stream_get_be32(f);
    if (nirq != bus->nirq) {
        fprintf(stderr, "pcibus_load: nirq mismatch: src=%d dst=%d\n", nirq, bus->nirq);
        return -EINVAL;
    }
    // Values are collected here first, so a bad one leaves irq_count as it was. The array suffices
    // because nirq equals the bus's own by now, which pci_bus_create caps at 256.
    int counts[256];
    assert(nirq <= 256);
    for (int i = 0; i < nirq; i++) {
        counts[i] = (int)stream_get_be32(f);
        // No more pins than a bus has can be asserted.
        if (counts[i] < 0 || counts[i] > 256 * PCI_NUM_PINS)
            return -EINVAL;
    }
    memcpy(bus->irq_count, counts, sizeof(int) * (size_t)nirq);
    return 0;
}

PciBusState *pci_bus_create(DeviceState *parent, const char *name, PciSetIrqFn *set_irq,
                            PciMapIrqFn *map_irq, void *irq_opaque, int devfn_min, int nirq)
{
    assert(nirq >= 1 && nirq <= 256);
    PciBusState *bus = (PciBusState *)bus_new(&pci_bus_info, parent, name);
    bus->bus_num = 0;
    bus->set_irq = set_irq;
    bus->map_irq = map_irq;
    bus->irq_opaque = irq_opaque;
    bus->devfn_min = devfn_min;
    bus->nirq = nirq;
    bus->irq_count = mem_new_zeroed<int>((size_t)nirq);
    // Added at the head of the list with number 0, so pci_find_bus(0) returns the bus created
    // last.
    bus->next = pci_bus_list;
    pci_bus_list = bus;
    register_state_section("PCIBUS", -1, 1, pcibus_save, pcibus_load, bus);
    reset_handler_add(pci_bus_reset, bus);
    return bus;
}

static void pci_bridge_config_write(PciFunction *d, uint32_t addr, uint32_t val, int len)
{
    PciBridge *b = (PciBridge *)d;
    pci_config_write_default(d, addr, val, len);
    b->bus.bus_num = d->config[PCI_SECONDARY_BUS];
}

PciFunction *pci_bridge_create(PciBusState *bus, int devfn, uint16_t vendor, uint16_t device,
                               PciMapIrqFn *map_irq, const char *name)
{
    PciBridge *b = (PciBridge *)pci_function_register(bus, name, sizeof(PciBridge), devfn, nullptr,
                                                      pci_bridge_config_write);
    if (!b)
        return nullptr;
    PciFunction *d = &b->dev;
    pci_config_set_u16(d, PCI_VENDOR_ID, vendor);
    pci_config_set_u16(d, PCI_DEVICE_ID, device);
    pci_config_set_u16(d, PCI_COMMAND, 0x0006);
    pci_config_set_u16(d, PCI_STATUS, 0x00a0);
    d->config[PCI_REVISION_ID] = 0;
    d->config[PCI_CLASS_PROG] = 0;
    pci_config_set_u16(d, PCI_CLASS_DEVICE, PCI_CLASS_BRIDGE_PCI);
    d->config[0x0d] = 0x10;
    d->config[PCI_HEADER_TYPE] = 0x81;
    d->config[0x1e] = 0xa0;
    // set_irq stays null from the zeroed allocation, which is what sends pci_pin_handler up
    // through parent_dev.
    b->bus.map_irq = map_irq;
    b->bus.parent_dev = d;
    // Linked in right behind its parent, so while both have number 0 a lookup meets the parent
    // first.
    b->bus.next = bus->next;
    bus->next = &b->bus;
    return d;
}

// ---- Saved state -----------------------------------------------------------------------

enum { PCI_CONFIG_BLOCK_VERSION = 2 };

void pci_config_save(StateStream *f, PciFunction *d)
{
    stream_put_be32(f, PCI_CONFIG_BLOCK_VERSION);
    stream_put_buffer(f, d->config, PCI_CONFIG_SPACE_SIZE);
    for (int i = 0; i < PCI_NUM_PINS; i++)
        stream_put_be32(f, (uint32_t)d->irq_state[i]);
}

int pci_config_load(StateStream *f, PciFunction *d)
{
    uint32_t version = stream_get_be32(f);
    // Older versions are accepted, but only version 2 carries pin levels; otherwise irq_state is
    // left as it is.
    if (version > PCI_CONFIG_BLOCK_VERSION)
        return -EINVAL;
    uint8_t config[PCI_CONFIG_SPACE_SIZE];
    if (stream_get_buffer(f, config, sizeof(config)) != (int)sizeof(config))
        return -EINVAL;
    // A difference matters only in bits that cmask selects and the guest cannot write: another
    // device ID is refused, a moved BAR is not.
    for (int i = 0; i < PCI_CONFIG_SPACE_SIZE; i++)
        if ((d->config[i] ^ config[i]) & d->cmask[i] & ~d->wmask[i])
            return -EINVAL;
    int levels[PCI_NUM_PINS];
    if (version == 2) {
        // Pin levels feed the bus counts as differences: only 0 and 1 are sound.
        for (int &l : levels) {
            uint32_t v = stream_get_be32(f);
            if (v > 1)
                return -EINVAL;
            l = (int)v;
        }
    }
    // All checks are done by now, so a refused block leaves the function unchanged. The copy
    // bypasses config_write, hence the explicit remap.
    memcpy(d->config, config, sizeof(config));
    pci_bars_remap(d);
    // Set directly, not through pci_pin_handler: the bus restores its counts from its own section,
    // and the handler would add these pins a second time.
    if (version == 2)
        memcpy(d->irq_state, levels, sizeof(levels));
    return 0;
}
