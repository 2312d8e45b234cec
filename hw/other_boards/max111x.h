// MAX1110 / MAX1111 serial 8-bit ADCs ("max1110" 8 inputs, "max1111" 4) on SSI.
#pragma once

struct DeviceState;

// Sets one input level (8 bits); line must be below the part's input count.
void max111x_input_set(DeviceState *dev, int line, int value);
void max111x_register(void);
