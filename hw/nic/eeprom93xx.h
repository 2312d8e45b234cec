// 93Cxx-style serial EEPROM of 16-bit words on three Microwire lines (chip
// select, clock, data in) and one data-out line.
#pragma once
#include <cstdint>

struct MicrowireEeprom;

// 16, 64, 128 or 256 words; zeroed, with its own "eeprom" state section.
MicrowireEeprom *eeprom93xx_new(uint16_t nwords);
void eeprom93xx_free(MicrowireEeprom *eeprom);
// One update of the three input lines (each 0 or 1).
void eeprom93xx_write(MicrowireEeprom *eeprom, int eecs, int eesk, int eedi);
uint16_t eeprom93xx_read(MicrowireEeprom *eeprom);   // the data-out level
uint16_t *eeprom93xx_data(MicrowireEeprom *eeprom);  // the words, for the owner to fill
