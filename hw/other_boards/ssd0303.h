// SSD0303 monochrome OLED controller ("ssd0303") on I2C: 96 x 16 visible
// dots shown 4 x 4 on a 384 x 64 graphic console; write only.
#pragma once

void ssd0303_register(void);
