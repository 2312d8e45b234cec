// Host serial ports on termios.
#include "host/serial_port.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

int host_serial_path(const char *name, char *buf, int size)
{
    if (!strncmp(name, "/dev/", 5)) {
        // The length must be below size, not equal to it, to leave a byte for the terminator.
        if ((int)strlen(name) >= size)
            return -1;
        strcpy(buf, name);
        return 0;
    }
    if (strncmp(name, "COM", 3) != 0)
        return -1;
    char *end;
    // strtol reports overflow through errno alone, so it is cleared first. COM1 becomes
    // /dev/ttyS0; COM, COM0, COM3x and COM257 are refused.
    errno = 0;
    long n = strtol(name + 3, &end, 10);
    if (end == name + 3 || *end || errno || n < 1 || n > 256)
        return -1;
    snprintf(buf, size, "/dev/ttyS%ld", n - 1);
    return 0;
}

static speed_t speed_code(int speed)
{
    static const struct { int bps; speed_t code; } rates[] = {
        { 50, B50 }, { 75, B75 }, { 110, B110 }, { 134, B134 }, { 150, B150 },
        { 200, B200 }, { 300, B300 }, { 600, B600 }, { 1200, B1200 }, { 1800, B1800 },
        { 2400, B2400 }, { 4800, B4800 }, { 9600, B9600 }, { 19200, B19200 },
        { 38400, B38400 }, { 57600, B57600 }, { 115200, B115200 }, { 230400, B230400 },
        { 460800, B460800 }, { 921600, B921600 },
    };
    for (auto &r : rates) {
        if (r.bps == speed)
            return r.code;
    }
    // B0 doubles as the answer for an unlisted rate, so the caller can refuse it with one test.
    return B0;
}

int host_serial_set_params(int fd, const HostSerialParams *p)
{
    speed_t code = speed_code(p->speed);
    if (code == B0 || p->data_bits < 5 || p->data_bits > 8 || (p->stop_bits != 1 && p->stop_bits != 2) ||
        (p->parity != 'N' && p->parity != 'E' && p->parity != 'O')) {
        errno = EINVAL;
        return -1;
    }
    struct termios t;
    if (tcgetattr(fd, &t) != 0)
        return -1;
    // Raw mode comes first because it also sets 8 data bits and turns parity off, which the lines
    // below replace with the requested frame.
    cfmakeraw(&t);
    cfsetispeed(&t, code);
    cfsetospeed(&t, code);
    static const tcflag_t sizes[] = { CS5, CS6, CS7, CS8 };
    t.c_cflag &= ~(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
    // The range check above keeps this index inside the table: 8 data bits pick sizes[3], CS8.
    t.c_cflag |= sizes[p->data_bits - 5] | CLOCAL | CREAD;
    if (p->parity != 'N')
        t.c_cflag |= PARENB | (p->parity == 'O' ? PARODD : 0);
    if (p->stop_bits == 2)
        t.c_cflag |= CSTOPB;
    t.c_iflag &= ~(IXON | IXOFF | IXANY);
    // Reads return at once with what is queued.
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    return tcsetattr(fd, TCSANOW, &t);
}

int host_serial_open(const char *path)
{
    int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return -1;
    if (!isatty(fd)) {
        close(fd);
        errno = ENOTTY;
        return -1;
    }
    HostSerialParams p = { 115200, 'N', 8, 1 };
    if (host_serial_set_params(fd, &p) != 0) {
        // close() may change errno, so the reason for the failure is saved around it.
        int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    // Drops bytes queued in either direction before the raw settings took effect.
    tcflush(fd, TCIOFLUSH);
    return fd;
}
