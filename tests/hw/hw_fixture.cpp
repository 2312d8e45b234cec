// Board set-up shared by the hw tests.
#include "tests/hw/hw_fixture.h"

#include <cassert>

#include "engine/ioport.h"
#include "hw/bus/vdev_props.h"

// Builds the board shared by the hardware tests and a small PCI device whose callbacks record how
// they are called. board() does the work on first use and keeps the result; create_test_device
// goes through it, so the device kind is registered in time. cfg_read and cfg_write use only the
// ports, so board() must have run before them. Reads return fixed patterns that tell a test which
// handler answered.
static uint32_t test_io_read(void *opaque, uint32_t port) { return 0x40 + (port & 0xf); }
static void test_io_write(void *opaque, uint32_t port, uint32_t v)
{
    static_cast<TestPciDevice *>(opaque)->io_last_write = v;
}

// Counts the call and notes the address for either BAR, then maps BAR 0 through the device's
// memory slot or claims ports for BAR 1. Only the result of the read claim is kept.
static void test_map(PciFunction *d, int region, uint32_t addr, uint32_t size, int type)
{
    TestPciDevice *t = (TestPciDevice *)d;
    t->map_calls[region]++;
    t->last_map[region] = addr;
    if (region == 0) {
        map_physical_range(addr, size, (uint32_t)t->io_slot, 0);
        return;
    }
    t->io_claim_result = pci_bar_ioport_read(d, region, addr, size, 1, test_io_read, t);
    pci_bar_ioport_write(d, region, addr, size, 1, test_io_write, t);
}

static uint32_t test_mem_read(void *opaque, phys_addr_t addr) { return 0xd0 + (uint32_t)(addr & 0xf); }

static int test_pci_init(PciFunction *d)
{
    TestPciDevice *t = (TestPciDevice *)d;
    pci_config_set_u16(d, PCI_VENDOR_ID, 0x1234);
    pci_config_set_u16(d, PCI_DEVICE_ID, 0x5678);
    pci_config_set_u16(d, PCI_CLASS_DEVICE, 0x0200);
    d->config[PCI_INTERRUPT_PIN] = 1;
    IoMemReadFn *const reads[3] = {test_mem_read, test_mem_read, test_mem_read};
    IoMemWriteFn *const writes[3] = {nullptr, nullptr, nullptr};
    // The slot is kept in the device because test_map needs it to map BAR 0 and unplug needs it
    // for the release.
    t->io_slot = register_io_slot(reads, writes, t);
    pci_declare_bar(d, 0, 0x1000, 0, test_map);
    pci_declare_bar(d, 1, 0x10, PCI_BAR_SPACE_IO, test_map);
    return 0;
}

static PciDeviceDescriptor test_pci_info = {
    .vdev = {.name = "vexa-test-pci", .size = sizeof(TestPciDevice)},
    .init = test_pci_init,
};

static uint32_t low_read(void *opaque, phys_addr_t addr)
{
    static_cast<Board *>(opaque)->low_last_addr = addr;
    return 0xee;
}

static void isa_handler(void *opaque, int n, int level)
{
    IsaLines *isa = (IsaLines *)opaque;
    isa->level[n] = level;
    isa->calls[n]++;
}

Board &board()
{
    static Board *b;
    if (b)
        return *b;
    // The empty braces zero the whole board, so the ISA levels and call counts start at 0.
    b = new Board{};
    phys_memory_init();
    b->ram = allocate_guest_ram(0x100000);
    assert(b->ram == 0);   // PAM and SMRAM take RAM offsets equal to addresses
    b->ram_host = host_ptr_of_ram_offset(b->ram);
    map_physical_range(0, 0x100000, b->ram | PAGE_CODE_RAM, 0);
    // The start-up mapping of the low area: one device window over all of it.
    IoMemReadFn *const reads[3] = {low_read, low_read, low_read};
    IoMemWriteFn *const writes[3] = {nullptr, nullptr, nullptr};
    b->low_slot = register_io_slot(reads, writes, b);
    // Laid over the RAM mapped above, from 0xa0000 up to 0x100000. The snapshot that follows has
    // to come after this for the window to be in place.
    map_physical_range(0xa0000, 0x60000, (uint32_t)b->low_slot, 0);
    i440fx_snapshot_low_memory();

    b->isa.lines = irq_lines_new(isa_handler, &b->isa, 16);
    b->bus = i440fx_create(&b->host, b->isa.lines);
    piix3_create(b->bus, -1);
    pci_register_descriptor(&test_pci_info);
    return *b;
}

TestPciDevice *create_test_device(int devfn)
{
    return (TestPciDevice *)pci_create_and_init(board().bus, devfn, "vexa-test-pci");
}

void unplug(PciFunction *d)
{
    TestPciDevice *t = (TestPciDevice *)d;
    // Read out before the function is unregistered, as the device must not be touched afterwards.
    int slot = t->io_slot;
    pci_function_unregister(d);
    release_io_slot(slot);
}

uint32_t cfg_read(int devfn, int reg, int len)
{
    // Bit 31 enables the cycle, and the low two bits of the register go into the data port
    // instead: devfn 8, register 0x3d gives address 0x8000083c and port 0xcfd. A len other than 1
    // or 2 makes a four-byte access.
    port_write_long(nullptr, 0xcf8, 0x80000000u | (uint32_t)devfn << 8 | (uint32_t)(reg & 0xfc));
    uint32_t port = 0xcfc + (reg & 3);
    return len == 1 ? port_read_byte(nullptr, port) : len == 2 ? port_read_word(nullptr, port)
                                                               : port_read_long(nullptr, port);
}

void cfg_write(int devfn, int reg, uint32_t val, int len)
{
    port_write_long(nullptr, 0xcf8, 0x80000000u | (uint32_t)devfn << 8 | (uint32_t)(reg & 0xfc));
    uint32_t port = 0xcfc + (reg & 3);
    if (len == 1)
        port_write_byte(nullptr, port, val);
    else if (len == 2)
        port_write_word(nullptr, port, val);
    else
        port_write_long(nullptr, port, val);
}
