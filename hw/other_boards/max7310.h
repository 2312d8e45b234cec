// MAX7310 8-line I2C GPIO expander ("max7310").
#pragma once

struct DeviceState;
struct IrqLine;

// The eight input lines a board drives.
IrqLine **max7310_gpio_in(DeviceState *dev);
// Connects output line 0-7; another line number is fatal.
void max7310_gpio_out_set(DeviceState *dev, int line, IrqLine *handler);
void max7310_register(void);
