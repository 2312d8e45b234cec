// SSD0323 grey-scale OLED controller ("ssd0323") on SSI: a 128 x 64 panel of
// 4-bit pixels shown 4 x 4 on a 512 x 256 graphic console. Gpio-in line 0 is
// the command/data select (0 command).
#pragma once

void ssd0323_register(void);
