// Shared set-up of the board tests: guest RAM below 1 MiB, the i440FX and
// PIIX3 made once (their ports and sections are global), recorded ISA lines,
// a text sink and a small PCI device kind with one memory and one I/O BAR.
#pragma once
#include <cstring>
#include <string>

#include "engine/physmem.h"
#include "hw/bus/irq.h"
#include "hw/pc/pc_chipset.h"
#include "hw/bus/pci.h"
#include "monitor/monitor_print.h"

struct TextSink {
    std::string text;
    MonitorSink sink{[](void *o, const char *t, size_t n) { static_cast<TextSink *>(o)->text.append(t, n); },
                     this};
    MonitorSink *mon() { return &sink; }
};

struct IsaLines {
    int level[16];
    int calls[16];
    IrqLine **lines;
};

// The device kind "vexa-test-pci": BAR 0 is 4 KiB of memory, BAR 1 16 ports.
struct TestPciDevice {
    PciFunction pci;            // must stay first
    int map_calls[2];
    uint32_t last_map[2];
    int io_slot;
    uint32_t io_last_write;
    int io_claim_result;        // of the last pci_bar_ioport_read
};

struct Board {
    PciFunction *host;
    PciBusState *bus;
    IsaLines isa;
    ram_addr_t ram;             // RAM offset 0, mapped at 0 for 1 MiB
    uint8_t *ram_host;
    int low_slot;               // the recorded mapping of 0xa0000-0xfffff
    uint64_t low_last_addr;     // address the low slot's last read received
};

// Made on first use.
Board &board();
TestPciDevice *create_test_device(int devfn);
void unplug(PciFunction *d);

// Configuration cycles through the ports.
uint32_t cfg_read(int devfn, int reg, int len);
void cfg_write(int devfn, int reg, uint32_t val, int len);
