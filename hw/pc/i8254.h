// The PC's i8254 programmable interval timer (three counters at 1193182 Hz).
#pragma once
#include <cstdint>

struct IrqLine;
struct PitDevice;

enum { PIT_FREQ = 1193182 };

// Ports base..base+3, channel 0 driving irq. Once per machine.
PitDevice *pit_create(uint32_t io_base, IrqLine *irq);

// Accessors for the PC speaker and the board (channel 0-2).
int pit_gate_level(PitDevice *pit, int channel);
int pit_reload_value(PitDevice *pit, int channel);     // count N, 1..0x10000
int pit_counter_mode(PitDevice *pit, int channel);     // 0-7 as written
int pit_output_level(PitDevice *pit, int channel, int64_t now);
void pit_gate_change(PitDevice *pit, int channel, int level);

// The HPET's legacy route: stops channel 0's timer (count, mode and line
// stay), and gives channel 0 back in mode 3 with count 65536 from now.
void pit_stop_channel0(void);
void pit_restart_channel0(void);
