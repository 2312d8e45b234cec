// Intel 8254x gigabit PCI NIC "e1000" (8086:100e).
#pragma once

void e1000_register(void);
