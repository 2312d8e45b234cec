// OHCI host controller: the PCI function and the two memory-mapped variants
// (PXA27x on-chip, SM501 companion). No PC machine creates one by itself.
#pragma once
#include <cstdint>

struct IrqLine;
struct OhciState;
struct PciBusState;
struct UsbDev;
struct UsbPortSlot;
struct UsbTransaction;

enum { OHCI_KIND_PCI = 0, OHCI_KIND_PXA = 1, OHCI_KIND_SM501 = 2 };

// nullptr (after a message) when the function cannot be placed on the bus.
OhciState *ohci_create_pci(PciBusState *bus, int num_ports, int devfn);
OhciState *ohci_create_pxa(uint32_t base, int num_ports, IrqLine *irq);
OhciState *ohci_create_sm501(uint32_t base, uint32_t localmem_base, int num_ports, IrqLine *irq);

void ohci_common_init(OhciState *s, int num_ports, IrqLine *irq, int kind, const char *name,
                      uint32_t localmem_base);
void ohci_port_attach(UsbPortSlot *slot, UsbDev *dev);
void ohci_async_complete(UsbTransaction *t, void *opaque);
