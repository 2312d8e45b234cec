// Virtual HCI node on Linux (the hci_vhci driver).
#include "host/vhci_node.h"

#include <fcntl.h>

int host_vhci_open(const char *path) { return open(path, O_RDWR | O_NONBLOCK | O_CLOEXEC); }
