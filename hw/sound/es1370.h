// The ENSONIQ AudioPCI ES1370 card of the -soundhw table.
#pragma once

struct PciBusState;

// Adds the "ES1370" PCI device kind; done once at start-up.
void es1370_register(void);
// Creates the card in the first free slot of the bus; 0.
int es1370_audio_init(PciBusState *bus);
