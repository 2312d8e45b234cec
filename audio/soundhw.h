// The sound-card table that -soundhw selects from; the board creates the
// enabled cards.
#pragma once
#include <cstdio>

struct SoundCardEntry {
    const char *name; // the -soundhw name; nullptr ends the table
    const char *descr;
    int enabled; // set by -soundhw
    int isa;     // 1 ISA card, 0 PCI card
    // ISA cards get the ISA interrupt line array, PCI cards the PCI bus; 0 or -1.
    int (*init)(void *lines_or_bus);
};

extern SoundCardEntry soundhw[];

// "Valid sound card names (comma separated):" and one line per row, on out.
void soundhw_print_list(FILE *out);
// Marks the rows an -soundhw list (not "?") names. Unknown names are reported
// on stderr; returns the number of unknown names.
int soundhw_select(const char *list);
// The audio options and back-ends (-audio-help), on stdout.
void AUD_print_help(void);
