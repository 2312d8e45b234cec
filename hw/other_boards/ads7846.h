// ADS7846 touchscreen controller ("ads7846") on SSI: the host's absolute
// pointer as touch position and pressure, and a pen-down line.
#pragma once

void ads7846_register(void);
