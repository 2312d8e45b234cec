// Realtek RTL8139C+ PCI NIC "rtl8139": classic and C+ modes.
#pragma once

void rtl8139_register(void);
