// PCI core: buses and functions, configuration space with its masks, BARs and
// their mapping, interrupt pins and routing, capabilities, saved state.
#pragma once
#include <cstddef>
#include <cstdint>

#include "engine/ioport.h"
#include "hw/bus/vdev.h"

struct StateStream;
struct PciFunction;
struct PciBusState;

enum {
    PCI_CONFIG_SPACE_SIZE = 256,
    PCI_NUM_REGIONS = 7,         // BARs 0-5 and the expansion ROM
    PCI_ROM_SLOT = 6,
    PCI_NUM_PINS = 4,
    PCI_BAR_CLAIMS = 8,
};
constexpr uint32_t PCI_BAR_UNMAPPED = 0xffffffffu;

// Configuration registers used by the core.
enum {
    PCI_VENDOR_ID = 0x00,
    PCI_DEVICE_ID = 0x02,
    PCI_COMMAND = 0x04,
    PCI_STATUS = 0x06,
    PCI_REVISION_ID = 0x08,
    PCI_CLASS_PROG = 0x09,
    PCI_CLASS_DEVICE = 0x0a,
    PCI_CACHE_LINE_SIZE = 0x0c,
    PCI_HEADER_TYPE = 0x0e,
    PCI_BASE_ADDRESS_0 = 0x10,
    PCI_SECONDARY_BUS = 0x19,
    PCI_SUBSYSTEM_VENDOR_ID = 0x2c,
    PCI_SUBSYSTEM_ID = 0x2e,
    PCI_ROM_ADDRESS = 0x30,
    PCI_CAPABILITY_LIST = 0x34,
    PCI_INTERRUPT_LINE = 0x3c,
    PCI_INTERRUPT_PIN = 0x3d,
};
enum {
    PCI_COMMAND_IO = 0x1,
    PCI_COMMAND_MEMORY = 0x2,
    PCI_STATUS_CAP_LIST = 0x10,
    PCI_BAR_SPACE_IO = 0x01,
    PCI_BAR_MEM_PREFETCH = 0x08,
    PCI_ROM_ADDRESS_ENABLE = 0x01,
    PCI_CLASS_STORAGE_IDE = 0x0101,
    PCI_CLASS_BRIDGE_PCI = 0x0604,
    PCI_CAP_PRESENT_MSIX = 0x1,
};

typedef void PciMapFn(PciFunction *d, int region, uint32_t addr, uint32_t size, int type);
typedef uint32_t PciConfigReadFn(PciFunction *d, uint32_t addr, int len);
typedef void PciConfigWriteFn(PciFunction *d, uint32_t addr, uint32_t val, int len);
typedef int PciUnregisterFn(PciFunction *d);
typedef void PciSetIrqFn(void *opaque, int irq, int level);
typedef int PciMapIrqFn(PciFunction *d, int pin);

struct PciBarRegion {
    uint32_t addr;            // PCI_BAR_UNMAPPED while unmapped
    uint32_t size;            // power of two; 0 = not declared
    uint8_t type;             // PCI_BAR_SPACE_IO, 0 memory, PCI_BAR_MEM_PREFETCH
    PciMapFn *map;
    // Port claims of the current mapping made through pci_bar_ioport_*; not saved.
    uint8_t io_refused;       // the mapping met ports of another owner: nothing claimed
    uint8_t num_claims;
    struct { uint32_t first, count; } claims[PCI_BAR_CLAIMS];
};

struct PciFunction {
    DeviceState qdev;                         // must stay first
    uint8_t config[PCI_CONFIG_SPACE_SIZE];
    uint8_t cmask[PCI_CONFIG_SPACE_SIZE];     // bits checked against a loaded state
    uint8_t wmask[PCI_CONFIG_SPACE_SIZE];     // bits the guest may write
    uint8_t used[PCI_CONFIG_SPACE_SIZE];      // 0xff: taken by a capability
    PciBusState *bus;
    int devfn;                                // slot << 3 | function; -1: first free
    char name[64];
    PciBarRegion io_regions[PCI_NUM_REGIONS];
    PciConfigReadFn *config_read;
    PciConfigWriteFn *config_write;
    PciUnregisterFn *unregister;              // non-zero result refuses an unplug
    IrqLine **irq;                            // pins A-D
    int irq_state[PCI_NUM_PINS];              // 0/1, last level of each pin
    uint32_t cap_present;                     // PCI_CAP_PRESENT_*
    // MSI-X (hw/bus/msix.h)
    uint8_t msix_cap;                         // capability offset
    int msix_entries_nr;                      // 0-32
    uint8_t *msix_table_page;                 // 4096 bytes
    int msix_mmio_index;                      // I/O slot code of the page, -1 none
    unsigned *msix_entry_used;                // 32 use counts
    uint32_t msix_bar_size;
};
static_assert(offsetof(PciFunction, qdev) == 0);

struct PciBusState {
    DeviceBus qbus;                   // must stay first
    int bus_num;
    int devfn_min;                    // where the free-slot search starts
    PciSetIrqFn *set_irq;             // null on a secondary bus
    PciMapIrqFn *map_irq;
    void *irq_opaque;
    PciFunction *devices[256];        // by devfn
    PciFunction *parent_dev;          // bridge of a secondary bus
    PciBusState *next;                // pci_bus_list
    int nirq;
    int *irq_count;                   // asserted pins routed to each input
};
static_assert(offsetof(PciBusState, qbus) == 0);

struct PciDeviceDescriptor {
    DeviceDescriptor vdev;            // must stay first
    int (*init)(PciFunction *d);
    PciConfigReadFn *config_read;     // null: the default
    PciConfigWriteFn *config_write;
};
static_assert(offsetof(PciDeviceDescriptor, vdev) == 0);

struct PciBridge {
    PciFunction dev;                  // must stay first
    PciBusState bus;
};

extern BusDescriptor pci_bus_info;    // "PCI"
extern PciBusState *pci_bus_list;

// ---- Placement and creation ------------------------------------------------------
PciFunction *pci_function_setup(PciFunction *d, PciBusState *bus, const char *name, int devfn,
                                PciConfigReadFn *config_read, PciConfigWriteFn *config_write);
PciFunction *pci_function_register(PciBusState *bus, const char *name, int size, int devfn,
                                   PciConfigReadFn *config_read, PciConfigWriteFn *config_write);
void pci_register_descriptor(PciDeviceDescriptor *info);
void pci_register_descriptors(PciDeviceDescriptor *infos);   // ends with an entry without name
DeviceState *pci_create_and_init(PciBusState *bus, int devfn, const char *name);
// Not initialised; a bad address is a configuration error (message, exit 1).
DeviceState *pci_create_at_address(const char *name, const char *addr);
// The PCI NIC of a -net nic entry (model checked against the built-in NIC
// kinds, default_model when it names none) at its own address or devaddr.
DeviceState *pci_nic_create(NicConfig *nd, const char *default_model, const char *devaddr);
// A model pci_nic_create can make here ("?" is none).
bool pci_nic_model_known(const char *model);
int pci_parse_address(MonitorSink *mon, const char *text, int *domain, int *bus, unsigned *slot);

// ---- Configuration access ----------------------------------------------------------
uint32_t pci_bus_config_read(PciBusState *bus, uint32_t addr, int len);
void pci_bus_config_write(PciBusState *bus, uint32_t addr, uint32_t val, int len);
uint32_t pci_config_read_default(PciFunction *d, uint32_t addr, int len);
void pci_config_write_default(PciFunction *d, uint32_t addr, uint32_t val, int len);

static inline void pci_config_set_u16(PciFunction *d, int off, uint16_t v)
{
    d->config[off] = (uint8_t)v;
    d->config[off + 1] = (uint8_t)(v >> 8);
}
static inline uint16_t pci_config_u16(const PciFunction *d, int off)
{
    return (uint16_t)(d->config[off] | d->config[off + 1] << 8);
}
static inline uint32_t pci_config_u32(const PciFunction *d, int off)
{
    return (uint32_t)d->config[off] | (uint32_t)d->config[off + 1] << 8 |
           (uint32_t)d->config[off + 2] << 16 | (uint32_t)d->config[off + 3] << 24;
}

// ---- BARs ------------------------------------------------------------------------
// size must be a power of two (else a configuration error).
void pci_declare_bar(PciFunction *d, int region, uint32_t size, int type, PciMapFn *map);
void pci_bars_remap(PciFunction *d);
// What a map callback uses to claim the ports of an I/O BAR. The guest chooses
// the address, so ports already held by another device are refused (-EBUSY,
// message on standard error) instead of ending the program; the BAR then
// claims nothing until it is moved again. 0 on success.
int pci_bar_ioport_read(PciFunction *d, int region, uint32_t first, uint32_t count, int size,
                        IoPortReadFn *fn, void *owner);
int pci_bar_ioport_write(PciFunction *d, int region, uint32_t first, uint32_t count, int size,
                         IoPortWriteFn *fn, void *owner);

// ---- Pins and lookup ---------------------------------------------------------------
void pci_pin_handler(void *opaque, int pin, int level);
void pci_bus_reset(void *opaque);
PciBusState *pci_find_bus(int bus_num);
PciFunction *pci_find_function(int bus_num, int slot, int function);
void pci_for_each_device(int bus_num, void (*fn)(PciBusState *bus, PciFunction *d));
int pci_bus_number(PciBusState *bus);

// ---- Capabilities ------------------------------------------------------------------
int pci_add_capability(PciFunction *d, uint8_t id, uint8_t size);   // offset, or -ENOSPC
void pci_remove_capability(PciFunction *d, uint8_t id, uint8_t size);
uint8_t pci_find_capability(PciFunction *d, uint8_t id);            // offset, or 0
void pci_reserve_capability(PciFunction *d, uint8_t offset, uint8_t size);

// ---- Removal and buses ---------------------------------------------------------------
int pci_function_unregister(PciFunction *d);
PciBusState *pci_bus_create(DeviceState *parent, const char *name, PciSetIrqFn *set_irq,
                            PciMapIrqFn *map_irq, void *irq_opaque, int devfn_min, int nirq);
PciFunction *pci_bridge_create(PciBusState *bus, int devfn, uint16_t vendor, uint16_t device,
                               PciMapIrqFn *map_irq, const char *name);

// ---- Saved state -----------------------------------------------------------------------
// The function block that every PCI device section embeds.
void pci_config_save(StateStream *f, PciFunction *d);
int pci_config_load(StateStream *f, PciFunction *d);   // 0 or -EINVAL (nothing changed)

// ---- Monitor ---------------------------------------------------------------------------
const char *pci_class_name(uint16_t class_id);   // null when not in the table
void pci_info_show(MonitorSink *mon);                      // info "pci"
void pci_print_device(MonitorSink *mon, DeviceState *dev, int indent);   // device tree
