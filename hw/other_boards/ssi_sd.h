// "ssi-sd": an SD card in SPI mode on an SSI bus, on the next "sd" drive.
#pragma once

void ssi_sd_register(void);
