// AMD PCnet-PCI II NIC "pcnet".
#pragma once

void pcnet_register(void);
