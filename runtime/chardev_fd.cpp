// Character devices on host descriptors: "null", "file:", "con:", "stdio",
// host serial ports and the local-socket server of "pipe:".
#include "runtime/chardev_backends.h"

#include "host/host.h"
#include "host/local_socket.h"
#include "host/serial_port.h"
#include "runtime/bh.h"
#include "runtime/chardev_socket.h"
#include "runtime/cutils.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

enum FdKind { FD_FILE, FD_CONSOLE, FD_STDIO, FD_SERIAL, FD_PIPE };

struct FdCharState {
    int kind;           // FdKind
    int in_fd;          // -1 when output only or after end of input
    int out_fd;
    int owns_fds;       // closed by the device (not for the terminal)
    int room;           // the front-end's can_read at the last poll
    char *pipe_path;    // "pipe:" socket path, removed at close
    int msgfd;          // "pipe:": descriptor that came with the last message, -1 when none
};

static FdCharState *fd_state(CharDevice *chr)
{
    return (FdCharState *)chr->backend_state;
}

// ---- null

static int null_chardev_write(CharDevice *chr, const uint8_t *buf, int len)
{
    return len;
}

CharDevice *null_chardev_open(void)
{
    CharDevice *chr = chardev_alloc();
    chr->write = null_chardev_write;
    return chr;
}

// ---- the shared read and write paths

static int fd_wait_writable(int fd)
{
    struct pollfd p = { fd, POLLOUT, 0 };
    int r;
    do {
        r = poll(&p, 1, socket_send_stall_ms);
    } while (r < 0 && errno == EINTR);
    return r > 0 ? 0 : -1;
}

static void fd_input_stop(CharDevice *chr)
{
    FdCharState *s = fd_state(chr);
    if (s->in_fd < 0)
        return;
    socket_handler_set_polled(s->in_fd, nullptr, nullptr, nullptr, nullptr);
    if (s->owns_fds && s->in_fd != s->out_fd)
        close(s->in_fd);
    s->in_fd = -1;
}

static void fd_output_stop(CharDevice *chr)
{
    FdCharState *s = fd_state(chr);
    if (s->out_fd < 0)
        return;
    if (s->in_fd == s->out_fd)
        fd_input_stop(chr);
    if (s->owns_fds)
        close(s->out_fd);
    s->out_fd = -1;
}

static int fd_chardev_write(CharDevice *chr, const uint8_t *buf, int len)
{
    FdCharState *s = fd_state(chr);
    if (s->out_fd < 0)
        return 0;
    if (s->kind == FD_PIPE) {
        int n = socket_send_all(s->out_fd, buf, len);
        if (n < 0) {
            // A client that stopped reading (or left) is dropped.
            fd_output_stop(chr);
            return -1;
        }
        return n;
    }
    int done = 0;
    while (done < len) {
        ssize_t n = write(s->out_fd, buf + done, len - done);
        if (n > 0) {
            done += n;
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && errno == EAGAIN) {
            if (fd_wait_writable(s->out_fd) < 0)
                break;      // a stalled line: report what went out
        } else {
            break;
        }
    }
    return done;
}

static int fd_read_poll(void *opaque)
{
    CharDevice *chr = (CharDevice *)opaque;
    FdCharState *s = fd_state(chr);
    // Without room the descriptor is left out of the wait: input stays
    // queued in the host and the round still sleeps.
    s->room = chardev_frontend_can_read(chr);
    return s->room > 0;
}

// Reads from the "pipe:" client, keeping a descriptor passed with the data;
// one nobody took is closed when the next arrives.
static ssize_t pipe_receive(FdCharState *s, uint8_t *buf, int len)
{
    struct iovec iov = {buf, (size_t)len};
    union {
        struct cmsghdr align;
        char space[CMSG_SPACE(4 * sizeof(int))];
    } control;
    struct msghdr msg = {};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control.space;
    msg.msg_controllen = sizeof(control.space);
    ssize_t n = recvmsg(s->in_fd, &msg, MSG_CMSG_CLOEXEC);
    if (n < 0)
        return n;
    for (struct cmsghdr *c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS)
            continue;
        int count = (int)((c->cmsg_len - CMSG_LEN(0)) / sizeof(int));
        for (int i = 0; i < count; i++) {
            int fd;
            memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
            if (s->msgfd >= 0)
                close(s->msgfd);
            s->msgfd = fd;
        }
    }
    return n;
}

static int pipe_get_msgfd(CharDevice *chr)
{
    return fd_state(chr)->msgfd;
}

static void fd_read(void *opaque)
{
    CharDevice *chr = (CharDevice *)opaque;
    FdCharState *s = fd_state(chr);
    if (s->in_fd < 0 || s->room <= 0)
        return;
    uint8_t buf[1024];
    int want = s->room < (int)sizeof(buf) ? s->room : (int)sizeof(buf);
    ssize_t n = s->kind == FD_PIPE ? pipe_receive(s, buf, want) : read(s->in_fd, buf, want);
    if (n > 0) {
        chardev_frontend_receive(chr, buf, (int)n);
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        // End of input (client gone, line hung up): stop polling it.
        fd_input_stop(chr);
    }
}

static void fd_chardev_close(CharDevice *chr)
{
    FdCharState *s = fd_state(chr);
    fd_input_stop(chr);
    fd_output_stop(chr);
    if (s->kind == FD_STDIO)
        host_terminal_restore();
    if (s->pipe_path) {
        unlink(s->pipe_path);
        mem_free(s->pipe_path);
    }
    if (s->msgfd >= 0)
        close(s->msgfd);
    mem_free(s);
}

static CharDevice *fd_chardev_new(int kind, int in_fd, int out_fd, int owns)
{
    CharDevice *chr = chardev_alloc();
    FdCharState *s = mem_new_zeroed<FdCharState>();
    s->kind = kind;
    s->in_fd = in_fd;
    s->out_fd = out_fd;
    s->owns_fds = owns;
    s->msgfd = -1;
    chr->backend_state = s;
    chr->write = fd_chardev_write;
    chr->close = fd_chardev_close;
    if (in_fd >= 0)
        socket_handler_set_polled(in_fd, fd_read_poll, fd_read, nullptr, chr);
    chardev_reset(chr);
    return chr;
}

// ---- files and the terminal

CharDevice *file_chardev_open(const char *path)
{
    // An existing file is replaced, not partly overwritten.
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0)
        return nullptr;
    return fd_chardev_new(FD_FILE, -1, fd, 1);
}

CharDevice *console_chardev_open(void)
{
    return fd_chardev_new(FD_CONSOLE, -1, STDOUT_FILENO, 0);
}

CharDevice *stdio_chardev_open(void)
{
    // Raw while the device is open; host_terminal_raw also restores the
    // settings at exit and on the quit signals.
    host_terminal_raw(STDIN_FILENO);
    return fd_chardev_new(FD_STDIO, STDIN_FILENO, STDOUT_FILENO, 0);
}

// ---- host serial ports

static int serial_ioctl(CharDevice *chr, int cmd, void *arg)
{
    FdCharState *s = fd_state(chr);
    if (cmd != CHARDEV_IOCTL_SERIAL_SET_PARAMS)
        return CHARDEV_ENOTSUP;
    const CharSerialParams *p = (const CharSerialParams *)arg;
    HostSerialParams hp = { p->speed, p->parity, p->data_bits, p->stop_bits };
    return host_serial_set_params(s->out_fd, &hp) == 0 ? 0 : -errno;
}

CharDevice *com_chardev_open(const char *name)
{
    char path[256];
    if (host_serial_path(name, path, sizeof(path)) < 0) {
        fprintf(stderr, "vexa: '%s' is not a serial port name (COM1, COM2, ... or a /dev path)\n", name);
        return nullptr;
    }
    int fd = host_serial_open(path);
    if (fd < 0) {
        fprintf(stderr, "vexa: could not open serial port %s: %s\n", path, strerror(errno));
        return nullptr;
    }
    CharDevice *chr = fd_chardev_new(FD_SERIAL, fd, fd, 1);
    chr->ioctl = serial_ioctl;
    return chr;
}

// ---- "pipe:": a local stream socket, one client

CharDevice *pipe_chardev_open(const char *name)
{
    int lfd = host_local_listen(name);
    if (lfd < 0) {
        fprintf(stderr, "vexa: could not listen on local socket '%s': %s\n", name, strerror(errno));
        return nullptr;
    }
    // Start-up waits here until a client opens the socket.
    int fd = host_local_accept(lfd);
    int e = errno;
    close(lfd);
    if (fd < 0) {
        fprintf(stderr, "vexa: no client on local socket '%s': %s\n", name, strerror(e));
        unlink(name);
        return nullptr;
    }
    socket_set_nonblocking(fd);
    CharDevice *chr = fd_chardev_new(FD_PIPE, fd, fd, 1);
    fd_state(chr)->pipe_path = text_dup(name);
    chr->get_msgfd = pipe_get_msgfd;
    return chr;
}
