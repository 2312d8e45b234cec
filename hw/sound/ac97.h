// The Intel 82801AA AC97 audio controller of the -soundhw table.
#pragma once

struct PciBusState;

// Adds the "AC97" PCI device kind; done once at start-up.
void ac97_register(void);
// Creates the controller in the first free slot of the bus; 0.
int ac97_audio_init(PciBusState *bus);
