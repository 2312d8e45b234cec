// Host serial ports: "COMn" names and /dev paths opened raw through termios.
#pragma once

struct HostSerialParams {
    int speed;          // bits per second
    int parity;         // 'N', 'E' or 'O'
    int data_bits;      // 5..8
    int stop_bits;      // 1 or 2
};

// "COMn" (n >= 1) is /dev/ttyS(n-1); a path beginning with "/dev/" is taken
// as it is. 0, or -1 when the name is neither.
int host_serial_path(const char *name, char *buf, int size);
// Opens the port read-write, non-blocking, as no controlling terminal, raw,
// 115200 8N1 with the modem lines ignored. A descriptor, or -1 with errno set.
int host_serial_open(const char *path);
// Applies speed, parity, data and stop bits; 0, or -1 with errno set
// (EINVAL for a value the line cannot take).
int host_serial_set_params(int fd, const HostSerialParams *p);
