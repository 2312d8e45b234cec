// "tcp:" and "telnet:" character devices: a client, or a server that serves
// one client at a time and goes back to listening when it leaves.
#include "runtime/chardev_backends.h"

#include "net/socket_addr.h"
#include "runtime/bh.h"
#include "runtime/chardev_socket.h"
#include "runtime/chardev_telnet.h"
#include "runtime/cutils.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

// Carries a character device over a TCP socket, as a client or as a server with one client at a
// time. A server has either its listening socket or its client's socket in the wait round:
// accepting swaps the first for the second, and a disconnect swaps them back. Input is read only
// up to the room the front-end reported in the same round's poll callback, and output is sent in
// full or the connection is dropped. On a telnet server both directions also pass through the
// telnet filter and escaping. The stall limit below also bounds other senders that use
// socket_send_all.
int socket_send_stall_ms = 3000;

struct TcpCharState {
    int fd;             // connected socket, -1 when none
    int listen_fd;      // server only, else -1
    int connected;
    // Set by tcp_chardev_read_poll and used by tcp_chardev_read, which must not deliver more than
    // this.
    int room;           // the front-end's can_read at the last poll
    int telnet;         // telnet server: negotiation, filter, escaped output
    int nodelay;
    TelnetFilter filter;
};

static TcpCharState *tcp_state(CharDevice *chr)
{
    return (TcpCharState *)chr->backend_state;
}

// Loops over partial sends: if 10000 bytes go out as 6000 and then 4000, left falls to 4000 and
// then 0, and the result is 10000. On -1 some bytes may already have left, and the caller can't
// tell how many.
int socket_send_all(int fd, const void *buf, int len)
{
    const uint8_t *p = (const uint8_t *)buf;
    int left = len;
    while (left > 0) {
        ssize_t n = send(fd, p, left, MSG_NOSIGNAL);
        if (n > 0) {
            p += n;
            left -= n;
        } else if (n == 0) {
            break;
        } else if (errno == EINTR) {
            continue;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            // A peer that stopped reading must not hold the main loop for ever.
            struct pollfd pf = { fd, POLLOUT, 0 };
            // Each wait starts with the full limit, so a slow peer that keeps taking some bytes is
            // never timed out. A socket in error also ends the wait, and the next send then
            // reports the error.
            int r;
            do {
                r = poll(&pf, 1, socket_send_stall_ms);
            } while (r < 0 && errno == EINTR);
            if (r == 0) {
                errno = ETIMEDOUT;
                return -1;
            }
            if (r < 0)
                return -1;
        } else {
            return -1;
        }
    }
    return len > 0 ? len - left : 0;
}

static void tcp_chardev_accept(void *opaque);
static int tcp_chardev_read_poll(void *opaque);
static void tcp_chardev_read(void *opaque);

static void tcp_chardev_connect(CharDevice *chr)
{
    TcpCharState *s = tcp_state(chr);
    s->connected = 1;
    socket_handler_set_polled(s->fd, tcp_chardev_read_poll, tcp_chardev_read, nullptr, chr);
    // Tells the front-end that a link exists. It runs later from a bottom half, so the handlers
    // are not entered from within accept or open.
    chardev_reset(chr);
}

// The peer left (or broke the connection): a server listens again.
static void tcp_chardev_disconnect(CharDevice *chr)
{
    TcpCharState *s = tcp_state(chr);
    s->connected = 0;
    // Only a server has a listening socket to go back to. A client stays disconnected, and its
    // later writes return 0.
    if (s->listen_fd >= 0)
        socket_handler_set(s->listen_fd, tcp_chardev_accept, nullptr, chr);
    // The handler has to go before the close, since the host may give the same descriptor number
    // to the next socket opened.
    socket_handler_set(s->fd, nullptr, nullptr, nullptr);
    close(s->fd);
    s->fd = -1;
}

// Runs from the wait round, and once directly from tcp_chardev_open when the server waits for its
// first client. Every early return leaves the listening handler installed, so a failed attempt
// just means waiting for the next client.
static void tcp_chardev_accept(void *opaque)
{
    CharDevice *chr = (CharDevice *)opaque;
    TcpCharState *s = tcp_state(chr);
    int fd;
    do {
        fd = accept4(s->listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return;
    socket_set_nonblocking(fd);
    if (s->telnet) {
        // WILL ECHO, WILL SUPPRESS-GO-AHEAD, WILL BINARY, DO BINARY.
        static const uint8_t negotiation[12] = { 0xff, 0xfb, 0x01, 0xff, 0xfb, 0x03,
                                                 0xff, 0xfb, 0x00, 0xff, 0xfd, 0x00 };
        if (socket_send_all(fd, negotiation, sizeof(negotiation)) != (int)sizeof(negotiation)) {
            close(fd);
            return;
        }
        // Parser state left by the previous client must not affect the first bytes of this one.
        telnet_filter_reset(&s->filter);
    }
    if (s->nodelay) {
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    }
    s->fd = fd;
    // Further clients stay in the host's accept queue until tcp_chardev_disconnect puts this
    // handler back.
    socket_handler_set(s->listen_fd, nullptr, nullptr, nullptr);
    tcp_chardev_connect(chr);
}

static int tcp_chardev_read_poll(void *opaque)
{
    CharDevice *chr = (CharDevice *)opaque;
    TcpCharState *s = tcp_state(chr);
    if (!s->connected)
        return 0;
    // With no room the socket is left out of the wait, so unread input stays in the host and TCP
    // flow control slows the sender.
    s->room = chardev_frontend_can_read(chr);
    return s->room > 0;
}

static void tcp_chardev_read(void *opaque)
{
    CharDevice *chr = (CharDevice *)opaque;
    TcpCharState *s = tcp_state(chr);
    if (!s->connected || s->room <= 0)
        return;
    uint8_t buf[1024];
    // With room for 16 bytes at most 16 are read; with room for 4000 the buffer limits the read to
    // 1024.
    int want = s->room < (int)sizeof(buf) ? s->room : (int)sizeof(buf);
    ssize_t n = recv(s->fd, buf, want, 0);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        // A reset connection stays readable: drop it like a closed one.
        tcp_chardev_disconnect(chr);
        return;
    }
    if (n < 0)
        return;
    int len = (int)n;
    if (s->telnet) {
        int breaks = 0;
        // The filter works in place and returns the number of data bytes left, counting the breaks
        // it met separately. Each break becomes one event, sent ahead of this block's data.
        len = telnet_filter_input(&s->filter, buf, len, &breaks);
        for (; breaks > 0; breaks--)
            chardev_frontend_event(chr, CHARDEV_EVENT_BREAK);
    }
    // A block holding nothing but telnet commands leaves no data, and the front-end is then not
    // called.
    if (len > 0)
        chardev_frontend_receive(chr, buf, len);
}

static int tcp_chardev_write(CharDevice *chr, const uint8_t *buf, int len)
{
    TcpCharState *s = tcp_state(chr);
    if (!s->connected)
        return 0;   // nobody to take them
    int n;
    if (s->telnet) {
        // 0xff is the telnet command byte: data bytes of that value go doubled.
        uint8_t esc[2048];
        int done = 0;
        n = 0;
        while (done < len) {
            // Escaping can at most double a chunk, so 1024 input bytes always fit the 2048 of esc.
            // A write of 1500 bytes goes out as chunks of 1024 and 476.
            int chunk = len - done < 1024 ? len - done : 1024;
            int elen = telnet_escape_output(buf + done, chunk, esc);
            if (socket_send_all(s->fd, esc, elen) != elen) {
                n = -1;
                break;
            }
            done += chunk;
            // Counts the caller's bytes, not the escaped ones, so the result can be compared with
            // len.
            n = done;
        }
    } else {
        n = socket_send_all(s->fd, buf, len);
    }
    if (n < 0) {
        tcp_chardev_disconnect(chr);
        return -1;
    }
    return n;
}

// Either descriptor may be open, or both while a server has a client. The record itself and its
// filename are freed by chardev_close.
static void tcp_chardev_close(CharDevice *chr)
{
    TcpCharState *s = tcp_state(chr);
    if (s->fd >= 0) {
        socket_handler_set(s->fd, nullptr, nullptr, nullptr);
        close(s->fd);
    }
    if (s->listen_fd >= 0) {
        socket_handler_set(s->listen_fd, nullptr, nullptr, nullptr);
        close(s->listen_fd);
    }
    mem_free(s);
}

static int tcp_chardev_get_fd(CharDevice *chr)
{
    return -1;
}

CharDevice *tcp_chardev_open(const char *params, int telnet)
{
    int server = 0, wait = 1, nodelay = 0;
    // Whatever precedes the first comma is the address and is not checked here. Options match by
    // prefix, so "to=" is accepted with any value; inet_listen and inet_connect receive the whole
    // string, options included.
    for (const char *opt = strchr(params, ','); opt; opt = strchr(opt, ',')) {
        opt++;
        if (!strncmp(opt, "server", 6))
            server = 1;
        else if (!strncmp(opt, "nowait", 6))
            wait = 0;
        else if (!strncmp(opt, "nodelay", 6))
            nodelay = 1;
        else if (strncmp(opt, "to=", 3) && strncmp(opt, "ipv4", 4) && strncmp(opt, "ipv6", 4)) {
            printf("Unknown option: %s\n", opt);
            return nullptr;
        }
    }

    char *filename = nullptr;
    int fd;
    if (server) {
        // The prefix is written first and inet_listen gets the remaining space, so the stored name
        // reads as a device string of its own.
        filename = (char *)mem_alloc_zeroed(256);
        const char *prefix = telnet ? "telnet:" : "tcp:";
        text_copy_bounded(filename, 256, prefix);
        int used = (int)strlen(prefix);
        fd = inet_listen(params, filename + used, 256 - used, SOCK_STREAM, 0);
    } else {
        fd = inet_connect(params, SOCK_STREAM);
        // A client has nobody to wait for, so its socket always becomes non-blocking below.
        wait = 0;
    }
    if (fd < 0) {
        mem_free(filename);
        return nullptr;
    }
    // A waiting server keeps its listening socket blocking for now, which is what makes the direct
    // accept further down wait.
    if (!wait)
        socket_set_nonblocking(fd);

    CharDevice *chr = chardev_alloc();
    TcpCharState *s = mem_new_zeroed<TcpCharState>();
    s->fd = -1;
    s->listen_fd = -1;
    s->nodelay = nodelay;
    chr->backend_state = s;
    chr->filename = filename;
    chr->write = tcp_chardev_write;
    chr->close = tcp_chardev_close;
    chr->get_msgfd = tcp_chardev_get_fd;

    if (server) {
        s->listen_fd = fd;
        // A telnet client is a plain TCP client: only a server negotiates.
        s->telnet = telnet;
        socket_handler_set(fd, tcp_chardev_accept, nullptr, chr);
    } else {
        s->fd = fd;
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        tcp_chardev_connect(chr);
    }
    if (server && wait) {
        printf("VEXA waiting for connection on: %s\n", filename);
        fflush(stdout);
        // Blocks start-up until a client arrives. Afterwards the socket becomes non-blocking, so
        // that later accepts from the wait round can't stall the main loop when a client has
        // already gone.
        tcp_chardev_accept(chr);
        socket_set_nonblocking(fd);
    }
    return chr;
}
