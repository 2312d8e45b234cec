// Yamaha YM3812 (OPL2) FM synthesis: nine two-operator channels, rhythm
// mode, four waveforms, AM and vibrato, two status timers; signed 16-bit mono.
#pragma once
#include <cstdint>

struct OplChip;

// Timer n (param + n) started for the given seconds, or stopped with 0.0.
typedef void OplTimerFn(int param, double seconds);

// chip_type bit 0: waveform select. nullptr when memory cannot be had.
OplChip *OPLCreate(int chip_type, int clock, int rate);
void OPLFree(OplChip *chip);
void OPLChipReset(OplChip *chip);
void OPLSetTimerCallback(OplChip *chip, OplTimerFn *cb, int param);
// a even: select a register; odd: write it. Returns the IRQ bit (status >> 7).
int OPLChipWrite(OplChip *chip, int a, int v);
// a even: the status; odd: 0.
uint8_t OPLChipRead(OplChip *chip, int a);
// Timer n (0 = A, 1 = B) overflowed. Returns the IRQ bit.
int OPLTimerExpired(OplChip *chip, int n);
void OPLRender(OplChip *chip, int16_t *buf, int count);
