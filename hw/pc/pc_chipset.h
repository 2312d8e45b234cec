// The PC's PCI chipset: i440FX host bridge (configuration ports, PAM, SMRAM)
// and the PIIX3/PIIX4 ISA bridges with their PIRQ routing.
#pragma once
#include <cstdint>

struct IrqLine;
struct PciFunction;
struct PciBusState;

struct PciHostBridge {
    uint32_t config_reg;       // as last written to port 0xcf8
    PciBusState *bus;
};

enum {
    I440FX_PAM = 0x59,          // 0x59 bits 5-4: 0xf0000; 0x5a-0x5f: 16 KB ranges from 0xc0000
    I440FX_PAM_END = 0x5f,
    I440FX_SMRAM = 0x72,        // bit 3 global enable, bit 6 open
    PIIX_PIRQ_ROUTE = 0x60,     // 0x60-0x63: ISA line of PIRQ A-D, 16 and above for none
    LOW_MEMORY_PAGES = 96,      // 0xa0000-0xfffff
};

// Chipset globals.
extern int32_t pirq_levels[4];
extern uint8_t i440fx_smm_active;
extern PciFunction *isa_bridge_function;   // the PIIX3
extern PciFunction *piix4_function;

PciBusState *i440fx_create(PciFunction **host_out, IrqLine **isa_irqs);
// Records the mapping of 0xa0000-0xfffff that PAM values 0 and 2 and a closed
// SMRAM give back (the VGA window and the BIOS areas).
void i440fx_snapshot_low_memory(void);
void i440fx_smm_changed(PciFunction *host, int smm);
void i440fx_apply_memory_map(PciFunction *host);
int i440fx_slot_pirq(PciFunction *d, int pin);

// The bus's set-irq: opaque is the array of 16 ISA lines.
void isa_bridge_pirq_set(void *opaque, int pirq, int level);
int piix3_create(PciBusState *bus, int devfn);   // devfn, or -1 when it cannot be placed
int piix4_create(PciBusState *bus, int devfn);
