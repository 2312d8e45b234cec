// i440FX PCI host bridge: configuration mechanism #1, PAM and SMRAM
#include "engine/ioport.h"
#include "engine/physmem.h"
#include "hw/pc/pc_chipset.h"
#include "hw/bus/pci.h"
#include "vmstate/state_section.h"
#include "vmstate/state_stream.h"
#include "runtime/cutils.h"

#include <cerrno>
#include <cstring>

// Routes guest port accesses into PCI configuration space and turns the bridge's own PAM and SMRAM
// registers into a memory map for 0xa0000-0xfffff. A write to 0xcf8 stores a target address, and a
// later access to 0xcfc-0xcff goes through it to the bus. Writes that touch the mapping registers
// arrive at i440fx_host_config_write, which rebuilds the map; a change of the SMM flag rebuilds it
// as well. i440fx_snapshot_low_memory has to run before any rebuild, because closed windows are
// mapped back from the pages it recorded.
uint8_t i440fx_smm_active;
// Indexed by page from 0xa0000. It must reach 0xfffff, since restore_low_memory looks up pages as
// high as the last PAM segment.
static PhysPageEntry low_memory_pages[LOW_MEMORY_PAGES];   // as recorded at start-up

// Values of a two-bit PAM field. The other two, 0 and 2, both give the recorded mapping.
enum { PAM_ROM = 1, PAM_RAM = 3 };

// ---- Configuration mechanism #1 ---------------------------------------------------

static void i440fx_config_address_write(void *opaque, uint32_t port, uint32_t val)
{
    ((PciHostBridge *)opaque)->config_reg = val;
}

static uint32_t i440fx_config_address_read(void *opaque, uint32_t port)
{
    return ((PciHostBridge *)opaque)->config_reg;
}

static void config_data_write(PciHostBridge *s, uint32_t port, uint32_t val, int len)
{
    // Bit 31 enables configuration cycles; without it the write is dropped. The low port bits pick
    // the byte: with 0x80000058 latched, an access to 0xcfd goes to 0x80000059.
    if (s->config_reg & 0x80000000u)
        pci_bus_config_write(s->bus, s->config_reg | (port & 3), val, len);
}

static uint32_t config_data_read(PciHostBridge *s, uint32_t port, int len)
{
    // A disabled access reads as all ones in the width asked for, like an empty bus.
    if (!(s->config_reg & 0x80000000u))
        return len == 1 ? 0xff : len == 2 ? 0xffff : 0xffffffff;
    return pci_bus_config_read(s->bus, s->config_reg | (port & 3), len);
}

static void i440fx_config_data_writeb(void *o, uint32_t port, uint32_t v) { config_data_write((PciHostBridge *)o, port, v, 1); }
static void i440fx_config_data_writew(void *o, uint32_t port, uint32_t v) { config_data_write((PciHostBridge *)o, port, v, 2); }
static void i440fx_config_data_writel(void *o, uint32_t port, uint32_t v) { config_data_write((PciHostBridge *)o, port, v, 4); }
static uint32_t i440fx_config_data_readb(void *o, uint32_t port) { return config_data_read((PciHostBridge *)o, port, 1); }
static uint32_t i440fx_config_data_readw(void *o, uint32_t port) { return config_data_read((PciHostBridge *)o, port, 2); }
static uint32_t i440fx_config_data_readl(void *o, uint32_t port) { return config_data_read((PciHostBridge *)o, port, 4); }

// ---- PAM and SMRAM -----------------------------------------------------------------

void i440fx_snapshot_low_memory(void)
{
    for (int i = 0; i < LOW_MEMORY_PAGES; i++) {
        phys_addr_t addr = 0xa0000 + (phys_addr_t)i * PHYS_PAGE_SIZE;
        PhysPageEntry *e = phys_page_find(addr);
        // A page without an entry is recorded as unassigned with its own address as offset, so a
        // later restore makes it unassigned again.
        low_memory_pages[i] = e ? *e : PhysPageEntry{PAGE_CODE_UNASSIGNED, (uint32_t)addr};
    }
}

// Gives the pages of [start, start + size) their recorded mapping back.
static void restore_low_memory(uint32_t start, uint32_t size)
{
    // Goes page by page because neighbouring pages may have been recorded with different codes and
    // offsets.
    for (uint32_t a = start; a < start + size; a += PHYS_PAGE_SIZE) {
        const PhysPageEntry &e = low_memory_pages[(a - 0xa0000) >> PHYS_PAGE_BITS];
        map_physical_range(a, PHYS_PAGE_SIZE, e.code, e.device_offset);
    }
}

static void apply_pam(uint32_t start, uint32_t size, int pam)
{
    // Both codes are built from start itself, so the window maps to the memory at its own address
    // whether it is writable or read-only.
    if (pam == PAM_ROM)
        map_physical_range(start, size, start | PAGE_CODE_ROM, 0);
    else if (pam == PAM_RAM)
        map_physical_range(start, size, start | PAGE_CODE_RAM, 0);
    else
        restore_low_memory(start, size);
}

void i440fx_apply_memory_map(PciFunction *host)
{
    const uint8_t *c = host->config;
    // The high nibble of the first PAM register governs the whole 64 KB at 0xf0000.
    apply_pam(0xf0000, 0x10000, (c[I440FX_PAM] >> 4) & 3);
    // Twelve 16 KB segments follow, two per register with the low nibble first. For i = 5 that is
    // the high nibble of I440FX_PAM + 3, covering 0xd4000-0xd7fff.
    for (int i = 0; i < 12; i++) {
        uint8_t reg = c[I440FX_PAM + 1 + (i >> 1)];
        int pam = (i & 1) ? (reg >> 4) & 3 : reg & 3;
        apply_pam(0xc0000 + 0x4000 * (uint32_t)i, 0x4000, pam);
    }
    uint8_t smram = c[I440FX_SMRAM];
    // Bit 0x40 opens the 128 KB window to everyone, bit 0x08 only while SMM is active. Otherwise
    // the recorded mapping shows through.
    if ((i440fx_smm_active && (smram & 0x08)) || (smram & 0x40))
        map_physical_range(0xa0000, 0x20000, 0xa0000 | PAGE_CODE_RAM, 0);
    else
        restore_low_memory(0xa0000, 0x20000);
}

void i440fx_smm_changed(PciFunction *host, int smm)
{
    uint8_t v = smm != 0;
    if (v == i440fx_smm_active)
        return;
    // The flag must change before the rebuild, which reads it to decide on the SMRAM window.
    i440fx_smm_active = v;
    i440fx_apply_memory_map(host);
}

// Any written byte that falls on a PAM or SMRAM register re-applies the map,
// also when a wider write starts below it.
static void i440fx_host_config_write(PciFunction *d, uint32_t addr, uint32_t val, int len)
{
    // The bytes have to be stored first, as the rebuild below takes its values from d->config.
    pci_config_write_default(d, addr, val, len);
    uint32_t end = addr + (uint32_t)len;   // exclusive
    bool pam = addr <= I440FX_PAM_END && end > I440FX_PAM;
    // With an exclusive end, a two-byte write at I440FX_SMRAM - 1 matches, while a one-byte write
    // there does not.
    bool smram = addr <= I440FX_SMRAM && end > I440FX_SMRAM;
    if (pam || smram)
        i440fx_apply_memory_map(d);
}

int i440fx_slot_pirq(PciFunction *d, int pin)
{
    // Rotates the pins by slot so that neighbouring slots use different lines: slot 3 with pin 1
    // gives 3, and with pin 2 wraps to 0.
    return ((d->devfn >> 3) + pin - 1) & 3;
}

// ---- Saved state -----------------------------------------------------------------

static void i440fx_save(StateStream *f, void *opaque)
{
    PciFunction *d = (PciFunction *)opaque;
    pci_config_save(f, d);
    stream_put_byte(f, i440fx_smm_active);
    for (int32_t level : pirq_levels)
        stream_put_be32(f, (uint32_t)level);
}

static int i440fx_load(StateStream *f, void *opaque, int version)
{
    PciFunction *d = (PciFunction *)opaque;
    // Version 1 sections end after the SMM byte; the four line levels exist only in version 2.
    if (version > 2)
        return -EINVAL;
    uint8_t config_before[PCI_CONFIG_SPACE_SIZE];
    memcpy(config_before, d->config, sizeof(config_before));
    int ret = pci_config_load(f, d);
    if (ret < 0)
        return ret;
    // The map follows the SMM flag that was current before the load.
    i440fx_apply_memory_map(d);
    int smm = stream_get_byte(f);
    int32_t levels[4] = {0, 0, 0, 0};
    bool bad = smm > 1;
    if (version == 2) {
        for (int32_t &l : levels) {
            uint32_t v = stream_get_be32(f);
            bad |= v > 1;   // levels are ORed onto ISA lines: 0 or 1
            l = (int32_t)v;
        }
    }
    // The configuration was already loaded in place, so a bad flag or level puts the old bytes and
    // their map back. The other values are still in locals and have changed nothing.
    if (bad) {
        memcpy(d->config, config_before, sizeof(config_before));
        i440fx_apply_memory_map(d);
        return -EINVAL;
    }
    i440fx_smm_active = (uint8_t)smm;
    if (version == 2)
        memcpy(pirq_levels, levels, sizeof(levels));
    return 0;
}

PciBusState *i440fx_create(PciFunction **host_out, IrqLine **isa_irqs)
{
    PciHostBridge *s = mem_new_zeroed<PciHostBridge>();
    s->bus = pci_bus_create(nullptr, "pci", isa_bridge_pirq_set, i440fx_slot_pirq, isa_irqs, 0, 4);

    // The address register is registered for 4-byte accesses only, while the data ports below take
    // all three widths.
    register_ioport_write(0xcf8, 4, 4, i440fx_config_address_write, s);
    register_ioport_read(0xcf8, 4, 4, i440fx_config_address_read, s);
    register_ioport_write(0xcfc, 4, 1, i440fx_config_data_writeb, s);
    register_ioport_write(0xcfc, 4, 2, i440fx_config_data_writew, s);
    register_ioport_write(0xcfc, 4, 4, i440fx_config_data_writel, s);
    register_ioport_read(0xcfc, 4, 1, i440fx_config_data_readb, s);
    register_ioport_read(0xcfc, 4, 2, i440fx_config_data_readw, s);
    register_ioport_read(0xcfc, 4, 4, i440fx_config_data_readl, s);

    PciFunction *d = pci_function_register(s->bus, "i440FX", sizeof(PciFunction), 0, nullptr,
                                           i440fx_host_config_write);
    pci_config_set_u16(d, PCI_VENDOR_ID, 0x8086);
    pci_config_set_u16(d, PCI_DEVICE_ID, 0x1237);
    d->config[PCI_REVISION_ID] = 0x02;
    pci_config_set_u16(d, PCI_CLASS_DEVICE, 0x0600);
    d->config[PCI_HEADER_TYPE] = 0x00;
    // Neither 0x08 nor 0x40 is set here, so the SMRAM window starts closed.
    d->config[I440FX_SMRAM] = 0x02;
    register_state_section("I440FX", 0, 2, i440fx_save, i440fx_load, d);
    *host_out = d;
    return s->bus;
}
