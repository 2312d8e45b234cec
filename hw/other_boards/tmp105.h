// TMP105 I2C temperature sensor ("tmp105") with its ALERT line.
#pragma once

struct DeviceState;

// The measured temperature in millidegrees Celsius, -128000 to 127999; a
// value outside ends the program.
void tmp105_set(DeviceState *dev, int temp);
void tmp105_register(void);
