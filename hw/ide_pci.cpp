// PCI IDE functions: PIIX3 and PIIX4 with their bus-master engines.
#include "hw/ide.h"

#include "block/block_io.h"
#include "hw/pci.h"
#include "runtime/main_loop.h"

struct PciIdeFunction {
    PciFunction dev;   // must stay first
    IdeChannel channels[2];
    BmdmaEngine engines[2];
    int32_t kind;      // 0 PIIX3, 1 CMD646, 2 PIIX4
};

enum { IDE_KIND_PIIX3 = 0, IDE_KIND_CMD646 = 1, IDE_KIND_PIIX4 = 2 };

void bmdma_command_write(BmdmaEngine *bm, uint8_t value)
{
    if ((value & BMDMA_CMD_START) && !(bm->status & BMDMA_STATUS_ACTIVE)) {
        bm->status |= BMDMA_STATUS_ACTIVE;
        if (bm->step)
            bm->step(bm, 0);
    } else if (!(value & BMDMA_CMD_START) && (bm->status & BMDMA_STATUS_ACTIVE)) {
        bm->status &= ~BMDMA_STATUS_ACTIVE;
        bm->unit = nullptr;
        bm->step = nullptr;
        if (bm->request) {
            block_request_cancel(bm->request);
            bm->request = nullptr;
        }
    }
    bm->command = value & 0x09;
}

static uint32_t bmdma_read(void *owner, uint32_t port)
{
    BmdmaEngine *bm = static_cast<BmdmaEngine *>(owner);
    switch (port & 7) {
    case 0:
        return bm->command;
    case 2:
        return bm->status;
    case 1:
    case 3:
        return 0xff;
    default:
        return (bm->table_address >> ((port & 3) * 8)) & 0xff;
    }
}

static void bmdma_write(void *owner, uint32_t port, uint32_t value)
{
    BmdmaEngine *bm = static_cast<BmdmaEngine *>(owner);
    switch (port & 7) {
    case 0:
        bmdma_command_write(bm, (uint8_t)value);
        break;
    case 2:
        bm->status = (uint8_t)((value & 0x60) | (bm->status & 0x01) | (bm->status & 0x06 & ~value));
        break;
    default:
        break;
    }
}

// The address register takes 8, 16 and 32-bit accesses at its own offset.
static uint32_t bmdma_addr_read(void *owner, uint32_t port, int width)
{
    BmdmaEngine *bm = static_cast<BmdmaEngine *>(owner);
    uint32_t v = bm->table_address >> ((port & 3) * 8);
    return width == 4 ? v : v & ((1u << (8 * width)) - 1);
}

static void bmdma_addr_write(void *owner, uint32_t port, uint32_t value, int width)
{
    BmdmaEngine *bm = static_cast<BmdmaEngine *>(owner);
    int shift = (int)(port & 3) * 8;
    uint32_t mask = width == 4 ? 0xffffffffu : ((1u << (8 * width)) - 1) << shift;
    uint32_t v = (bm->table_address & ~mask) | ((value << shift) & mask);
    bm->table_address = v & ~3u;
    bm->cur_address = bm->table_address;
}

static uint32_t bmdma_addr_read8(void *o, uint32_t p) { return bmdma_addr_read(o, p, 1); }
static uint32_t bmdma_addr_read16(void *o, uint32_t p) { return bmdma_addr_read(o, p, 2); }
static uint32_t bmdma_addr_read32(void *o, uint32_t p) { return bmdma_addr_read(o, p, 4); }
static void bmdma_addr_write8(void *o, uint32_t p, uint32_t v) { bmdma_addr_write(o, p, v, 1); }
static void bmdma_addr_write16(void *o, uint32_t p, uint32_t v) { bmdma_addr_write(o, p, v, 2); }
static void bmdma_addr_write32(void *o, uint32_t p, uint32_t v) { bmdma_addr_write(o, p, v, 4); }

void (*bmdma_restart_hook_install)(BmdmaEngine *bm);

static void bmdma_map_ports(PciFunction *d, int region, uint32_t addr, uint32_t, int)
{
    PciIdeFunction *f = reinterpret_cast<PciIdeFunction *>(d);
    for (int i = 0; i < 2; i++) {
        BmdmaEngine *bm = &f->engines[i];
        f->channels[i].units[0].bmdma = bm;
        f->channels[i].units[1].bmdma = bm;
        bm->owner = d;
        if (bmdma_restart_hook_install && !bm->restart_hooked) {
            bmdma_restart_hook_install(bm);
            bm->restart_hooked = 1;
        }
        uint32_t base = addr + 8 * i;
        pci_bar_ioport_write(d, region, base, 1, 1, bmdma_write, bm);
        pci_bar_ioport_read(d, region, base, 4, 1, bmdma_read, bm);
        pci_bar_ioport_write(d, region, base + 1, 3, 1, bmdma_write, bm);
        pci_bar_ioport_read(d, region, base + 4, 4, 1, bmdma_addr_read8, bm);
        pci_bar_ioport_write(d, region, base + 4, 4, 1, bmdma_addr_write8, bm);
        pci_bar_ioport_read(d, region, base + 4, 4, 2, bmdma_addr_read16, bm);
        pci_bar_ioport_write(d, region, base + 4, 4, 2, bmdma_addr_write16, bm);
        pci_bar_ioport_read(d, region, base + 4, 4, 4, bmdma_addr_read32, bm);
        pci_bar_ioport_write(d, region, base + 4, 4, 4, bmdma_addr_write32, bm);
    }
}

static void piix_ide_reset(void *opaque)
{
    PciIdeFunction *f = static_cast<PciIdeFunction *>(opaque);
    for (int i = 0; i < 2; i++)
        bmdma_command_write(&f->engines[i], 0);
    uint8_t *c = f->dev.config;
    c[0x04] = 0x00;
    c[0x05] = 0x00;
    c[0x06] = 0x80;
    c[0x07] = 0x02;
    c[0x20] = 0x01;
}

static PciIdeFunction *piix_ide_create(PciBusState *bus, const char *name, uint16_t device,
                                       int kind, BlockDevice **bdevs, int devfn, IrqLine **irq)
{
    PciIdeFunction *f = reinterpret_cast<PciIdeFunction *>(
        pci_function_register(bus, name, sizeof(PciIdeFunction), devfn, nullptr, nullptr));
    if (!f)
        return nullptr;
    f->kind = kind;
    pci_config_set_u16(&f->dev, PCI_VENDOR_ID, 0x8086);
    pci_config_set_u16(&f->dev, PCI_DEVICE_ID, device);
    f->dev.config[PCI_CLASS_PROG] = 0x80;
    pci_config_set_u16(&f->dev, PCI_CLASS_DEVICE, PCI_CLASS_STORAGE_IDE);
    f->dev.config[PCI_HEADER_TYPE] = 0x00;
    reset_handler_add(piix_ide_reset, f);
    piix_ide_reset(f);
    pci_declare_bar(&f->dev, 4, 16, PCI_BAR_SPACE_IO, bmdma_map_ports);
    static const uint32_t bases[2] = {0x1f0, 0x170}, controls[2] = {0x3f6, 0x376};
    for (int i = 0; i < 2; i++) {
        ide_channel_init(&f->channels[i], bdevs[2 * i], bdevs[2 * i + 1], irq[i]);
        ide_register_ports(&f->channels[i], bases[i], controls[i]);
    }
    return f;
}

void ide_piix3_create(PciBusState *bus, BlockDevice **bdevs, int devfn, IrqLine **isa_irq)
{
    IrqLine *lines[2] = {isa_irq[14], isa_irq[15]};
    PciIdeFunction *f = piix_ide_create(bus, "PIIX3 IDE", 0x7010, IDE_KIND_PIIX3, bdevs, devfn, lines);
    if (!f)
        return;
    for (int i = 0; i < 4; i++)
        if (bdevs[i])
            bdevs[i]->owner = &f->dev.qdev;
}

void ide_piix4_create(PciBusState *bus, BlockDevice **bdevs, int devfn, IrqLine **irq)
{
    IrqLine *lines[2] = {irq[14], irq[15]};
    piix_ide_create(bus, "PIIX4 IDE", 0x7111, IDE_KIND_PIIX4, bdevs, devfn, lines);
}
