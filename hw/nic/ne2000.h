// NE2000-compatible NICs: the ISA card "ne2k_isa" and the PCI card "ne2k_pci".
#pragma once
#include <cstdint>

struct IrqLine;
struct NicConfig;

// An ISA card at io_base (32 ports) on irq; its client goes on nd's hub.
void ne2000_isa_create(uint32_t io_base, IrqLine *irq, NicConfig *nd);
// Registers the PCI kind and the board's ISA creator.
void ne2000_register(void);
