// Intel 8255x PCI Ethernet "i82551", "i82557b", "i82559er".
#pragma once

void eepro100_register(void);
