// The back-ends chardev_open chooses from (for the core and the tests).
#pragma once
#include "runtime/chardev.h"

// Host descriptors: "null", "file:", "con:", "stdio", COM ports, "pipe:".
CharDevice *null_chardev_open(void);
CharDevice *file_chardev_open(const char *path);   // created or truncated
CharDevice *console_chardev_open(void);            // standard output, no input
CharDevice *stdio_chardev_open(void);              // the terminal, raw while open
CharDevice *com_chardev_open(const char *name);    // "COMn" or a /dev path
CharDevice *pipe_chardev_open(const char *name);   // waits for one client

// Sockets.
CharDevice *tcp_chardev_open(const char *params, int telnet);
CharDevice *udp_chardev_open(const char *params);

// Multiplexer over an open device; the underlying device stays in the list.
CharDevice *mux_chardev_open(CharDevice *underlying);

// Serial mouse.
CharDevice *msmouse_open(void);
// The four packet bytes of one event (moves clamped to -128..127).
void msmouse_packet(int dx, int dy, int buttons, uint8_t out[4]);
