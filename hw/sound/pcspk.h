// The PC speaker: port 0x61 (PIT channel 2 gate, speaker data, the refresh
// toggle) and, once selected, a square-wave voice following channel 2.
#pragma once

struct IrqLine;
struct PitDevice;

// Stores the PIT and claims port 0x61 (8-bit read and write). Once per machine.
void pcspk_attach_pit(PitDevice *pit);
// The "pcspk" card: registers with the audio core and opens its voice.
// 0, or -1 when the voice cannot be opened (the port keeps working).
int pcspk_sound_setup(IrqLine **isa_lines);
