// The PC speaker's port 0x61 (PIT channel 2 gate, speaker data, the refresh
// toggle); the square-wave voice joins it with the audio core.
#pragma once

struct PitDevice;

// Stores the PIT and claims port 0x61 (8-bit read and write). Once per machine.
void pcspk_attach_pit(PitDevice *pit);
