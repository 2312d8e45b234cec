// TSC2005 touchscreen controller on 8-bit SPI words: the host's absolute
// pointer as position and pressure, conversions timed on the virtual clock,
// one line for pen-down and data-available.
#pragma once
#include <cstdint>

struct IrqLine;
struct Tsc2005State;

// A board's pointer calibration: the screen size and the seven coefficients.
struct PointerCalibration {
    int x, y;
    int a[7];
};

Tsc2005State *tsc2005_new(IrqLine *pintdav);
// len bits of value (cut to whole bytes), most significant byte first; the
// chip's answer at the same bit positions.
uint32_t tsc2005_transfer(Tsc2005State *s, uint32_t value, int len);
// Leaves the transform as it was when a divisor would be 0.
void tsc2005_calibrate(Tsc2005State *s, const PointerCalibration *info);
