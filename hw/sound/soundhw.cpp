// Sound-card table and the -soundhw selection.
#include "hw/sound/soundhw.h"

#include "hw/sound/ac97.h"
#include "hw/sound/adlib.h"
#include "hw/sound/cs4231a.h"
#include "hw/sound/es1370.h"
#include "hw/sound/gus.h"
#include "hw/sound/sb16.h"
#include "hw/sound/pcspk.h"

#include "engine/ioport.h"

#include <cstdio>
#include <cstring>
#include <iterator>

// Holds one row per sound card and turns the user's list into devices in two stages.
// soundhw_select only sets enabled flags in the table; soundhw_create_cards later walks the same
// rows and calls the init function of the flagged ones. That writable table is the only link
// between the two, so selection has to come first. The loops stop at the row with the null name,
// which must therefore stay last.
SoundCardEntry soundhw[] = {
    {"pcspk", "PC speaker", 0, 1, {.init_isa = pcspk_sound_setup}},
    {"sb16", "Creative Sound Blaster 16", 0, 1, {.init_isa = sb16_setup}},
    {"cs4231a", "CS4231A", 0, 1, {.init_isa = cs4231a_setup}},
    {"adlib", "Yamaha YM3812 (OPL2)", 0, 1, {.init_isa = adlib_setup}},
    {"gus", "Gravis Ultrasound GF1", 0, 1, {.init_isa = gus_setup}},
    {"ac97", "Intel 82801AA AC97 Audio", 0, 0, {.init_pci = ac97_audio_init}},
    {"es1370", "ENSONIQ AudioPCI ES1370", 0, 0, {.init_pci = es1370_audio_init}},
    {nullptr, nullptr, 0, 0, {.init_isa = nullptr}},
};

void soundhw_print_list(FILE *out)
{
    fprintf(out, "Valid sound card names (comma separated):\n");
    for (SoundCardEntry *c = soundhw; c->name; c++)
        fprintf(out, "%-11s %s\n", c->name, c->descr);
    fprintf(out, "\n-soundhw all will enable all of the above\n");
}

int soundhw_select(const char *list)
{
    // "all" works only as the whole argument; inside a longer list, as in "all,sb16", it is looked
    // up like a card name and reported as unknown.
    if (!strcmp(list, "all")) {
        for (SoundCardEntry *c = soundhw; c->name; c++)
            c->enabled = 1;
        return 0;
    }
    int unknown = 0;
    const char *p = list;
    for (;;) {
        const char *end = strchr(p, ',');
        size_t len = end ? (size_t)(end - p) : strlen(p);
        SoundCardEntry *c = soundhw;
        for (; c->name; c++) {
            if (!strncmp(c->name, p, len)) {
                c->enabled = 1;
                break;
            }
        }
        if (!c->name) {
            if (len > 80)
                fprintf(stderr, "Unknown sound card name (too big to show)\n");
            else
                fprintf(stderr, "Unknown sound card name `%.*s'\n", (int)len, p);
            unknown++;
        }
        if (!end)
            break;
        p = end + 1;
    }
    return unknown;
}

void soundhw_create_cards(IrqLine **isa_lines, PciBusState *pci_bus)
{
    // An ISA card's fixed ports may be another device's (the GUS and isapc's
    // NIC both sit at 0x300): the port table names both and start-up ends.
    static char claimants[std::size(soundhw)][48];
    for (SoundCardEntry *c = soundhw; c->name; c++) {
        if (!c->enabled)
            continue;
        // Every row has its own static buffer, so the label text outlives this call and the next
        // card does not overwrite it.
        char *label = claimants[c - soundhw];
        snprintf(label, sizeof(claimants[0]), "sound card '%s'", c->name);
        ioport_set_claimant(label);
        if (c->isa) {
            if (c->init_isa)
                c->init_isa(isa_lines);
        } else if (pci_bus && c->init_pci) {
            c->init_pci(pci_bus);
        }
        ioport_set_claimant(nullptr);
    }
}
