// The sound-card table that -soundhw selects from; the board creates the
// enabled cards.
#pragma once
#include <cstdio>

struct IrqLine;
struct PciBusState;

struct SoundCardEntry {
    const char *name; // the -soundhw name; nullptr ends the table
    const char *descr;
    int enabled; // set by -soundhw
    int isa;     // 1 ISA card, 0 PCI card
    // 0 on success, -1 on failure; nullptr while the card is not built.
    union {
        int (*init_isa)(IrqLine **isa_lines);   // indexed by IRQ number
        int (*init_pci)(PciBusState *bus);
    };
};

extern SoundCardEntry soundhw[];

// "Valid sound card names (comma separated):" and one line per row, on out.
void soundhw_print_list(FILE *out);
// Marks the rows an -soundhw list (not "?") names. Unknown names are reported
// on stderr; returns the number of unknown names.
int soundhw_select(const char *list);
// Creates the enabled cards in table order; PCI rows only with a PCI bus
// (nullptr on machines without one). Results are not looked at.
void soundhw_create_cards(IrqLine **isa_lines, PciBusState *pci_bus);
