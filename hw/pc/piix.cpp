// PIIX3 and PIIX4 PCI-to-ISA bridges: PIRQ routing onto ISA lines
#include "hw/bus/irq.h"
#include "hw/pc/pc_chipset.h"
#include "hw/bus/pci.h"
#include "vmstate/state_section.h"
#include "vmstate/state_stream.h"
#include "runtime/main_loop.h"

#include <cerrno>
#include <cstring>

// Models two PCI-to-ISA bridges and turns PCI interrupt levels into ISA interrupt lines. The PCI
// bus reports a level through isa_bridge_pirq_set, which stores it here and then drives the ISA
// line named by the PIIX3 routing register. A guest write that changes a route drives the old and
// the new line again from the same stored levels. Both bridges share creation, reset values and
// state format, while the routing uses only isa_bridge_function.
int32_t pirq_levels[4];
PciFunction *isa_bridge_function;
PciFunction *piix4_function;

enum { ISA_NUM_IRQS = 16 };

// The OR of every PIRQ the PIIX3 routes to that ISA line, driven onto it.
static void drive_isa_line(IrqLine **isa_irqs, int line)
{
    // A route of 16 or more, such as the reset value 0x80, names no line and is ignored.
    if (line >= ISA_NUM_IRQS || !isa_irqs)
        return;
    int level = 0;
    for (int i = 0; i < 4; i++)
        if (isa_bridge_function->config[PIIX_PIRQ_ROUTE + i] == line)
            level |= pirq_levels[i];
    irq_line_set(isa_irqs[line], level);
}

void isa_bridge_pirq_set(void *opaque, int pirq, int level)
{
    // Stored even when no bridge exists or the route is off, so that a later change of route finds
    // the right level. pirq must be 0 to 3.
    pirq_levels[pirq] = level;
    // The PIIX3's routing registers steer the PIRQs, whichever bridge exists.
    if (!isa_bridge_function)
        return;
    drive_isa_line((IrqLine **)opaque, isa_bridge_function->config[PIIX_PIRQ_ROUTE + pirq]);
}

// A PIRQ that moves while asserted leaves its old line (which keeps only the
// PIRQs still routed there) and asserts the new one.
static void piix3_config_write(PciFunction *d, uint32_t addr, uint32_t val, int len)
{
    uint8_t before[4];
    memcpy(before, d->config + PIIX_PIRQ_ROUTE, sizeof(before));
    // One write can cover several routing bytes, so all four are compared with the copy taken
    // before it.
    pci_config_write_default(d, addr, val, len);
    // irq_opaque holds the ISA line array only when this bus uses isa_bridge_pirq_set, so the cast
    // below depends on this test.
    if (d != isa_bridge_function || d->bus->set_irq != isa_bridge_pirq_set)
        return;
    IrqLine **isa_irqs = (IrqLine **)d->bus->irq_opaque;
    for (int i = 0; i < 4; i++) {
        uint8_t now = d->config[PIIX_PIRQ_ROUTE + i];
        if (now == before[i])
            continue;
        drive_isa_line(isa_irqs, before[i]);
        drive_isa_line(isa_irqs, now);
    }
}

static void piix_reset_common(PciFunction *d, const uint8_t routes[4])
{
    uint8_t *c = d->config;
    // In little-endian order these four bytes make a command register of 0x0007 (I/O, memory and
    // bus mastering on) and a status of 0x0200.
    c[0x04] = 0x07;
    c[0x05] = 0x00;
    c[0x06] = 0x00;
    c[0x07] = 0x02;
    c[0x4c] = 0x4d;
    c[0x4e] = 0x03;
    c[0x4f] = 0x00;
    memcpy(c + PIIX_PIRQ_ROUTE, routes, 4);
    c[0x69] = 0x02;
    c[0x70] = 0x80;
    c[0x76] = 0x0c;
    c[0x77] = 0x0c;
    c[0x78] = 0x02;
    c[0x79] = 0x00;
    c[0x80] = 0x00;
    c[0x82] = 0x00;
    c[0xa0] = 0x08;
    memset(c + 0xa2, 0, 6);   // 0xa2-0xa7
    c[0xa8] = 0x0f;
    c[0xaa] = 0x00;
    c[0xab] = 0x00;
    c[0xac] = 0x00;
    c[0xae] = 0x00;
    // The levels are shared, so a reset of either bridge clears them.
    memset(pirq_levels, 0, sizeof(pirq_levels));
}

static void piix3_reset_config(void *opaque)
{
    // All four PIRQs start unrouted, until the guest writes line numbers.
    static const uint8_t routes[4] = {0x80, 0x80, 0x80, 0x80};
    piix_reset_common((PciFunction *)opaque, routes);
}

static void piix4_reset_config(void *opaque)
{
    static const uint8_t routes[4] = {0x0a, 0x0a, 0x0b, 0x0b};
    piix_reset_common((PciFunction *)opaque, routes);
}

static void isa_bridge_state_save(StateStream *f, void *opaque)
{
    pci_config_save(f, (PciFunction *)opaque);
}

static int isa_bridge_state_load(StateStream *f, void *opaque, int version)
{
    if (version != 2)
        return -EINVAL;
    return pci_config_load(f, (PciFunction *)opaque);
}

static PciFunction *piix_create(PciBusState *bus, int devfn, const char *name, uint16_t device,
                                PciConfigWriteFn *config_write)
{
    PciFunction *d = pci_function_register(bus, name, sizeof(PciFunction), devfn, nullptr,
                                           config_write);
    if (!d)
        return nullptr;
    // The name also labels the state section, so changing it would change the saved format.
    register_state_section(name, 0, 2, isa_bridge_state_save, isa_bridge_state_load, d);
    pci_config_set_u16(d, PCI_VENDOR_ID, 0x8086);
    pci_config_set_u16(d, PCI_DEVICE_ID, device);
    pci_config_set_u16(d, PCI_CLASS_DEVICE, 0x0601);
    d->config[PCI_HEADER_TYPE] = 0x80;   // multi-function
    return d;
}

int piix3_create(PciBusState *bus, int devfn)
{
    // The one bridge with its own write handler, since its routing bytes steer the interrupts.
    PciFunction *d = piix_create(bus, devfn, "PIIX3", 0x7000, piix3_config_write);
    if (!d)
        return -1;
    isa_bridge_function = d;
    piix3_reset_config(d);
    reset_handler_add(piix3_reset_config, d);
    return d->devfn;
}

int piix4_create(PciBusState *bus, int devfn)
{
    PciFunction *d = piix_create(bus, devfn, "PIIX4", 0x7110, nullptr);
    if (!d)
        return -1;
    piix4_function = d;
    piix4_reset_config(d);
    reset_handler_add(piix4_reset_config, d);
    return d->devfn;
}
