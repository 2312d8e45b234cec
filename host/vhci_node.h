// The host's virtual HCI node: a character device that carries H4 packets
// between a user-space controller and the host's Bluetooth stack.
#pragma once

// Opens the node read-write and non-blocking; a descriptor, or -1 with errno set.
int host_vhci_open(const char *path);
