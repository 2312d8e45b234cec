// "udp:" character device: datagrams to and from one configured peer.
#include "runtime/chardev_backends.h"

#include "net/socket_addr.h"
#include "runtime/bh.h"
#include "runtime/cutils.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

// Large enough for any IPv4 datagram, so none is cut short.
enum { UDP_BUFFER_SIZE = 65536 };

struct UdpCharState {
    int fd;
    struct sockaddr_in remote;
    uint8_t *buf;       // UDP_BUFFER_SIZE bytes
    int buffered;       // bytes of the last datagram
    int next;           // next byte to deliver
    int room;
};

static UdpCharState *udp_state(CharDevice *chr)
{
    return (UdpCharState *)chr->backend_state;
}

// Hands buffered bytes over while the front-end has room.
static void udp_deliver(CharDevice *chr)
{
    UdpCharState *s = udp_state(chr);
    while (s->room > 0 && s->next < s->buffered) {
        int n = s->buffered - s->next;
        if (n > s->room)
            n = s->room;
        chardev_frontend_receive(chr, s->buf + s->next, n);
        s->next += n;
        s->room = chardev_frontend_can_read(chr);
    }
}

static int udp_chardev_read_poll(void *opaque)
{
    CharDevice *chr = (CharDevice *)opaque;
    UdpCharState *s = udp_state(chr);
    s->room = chardev_frontend_can_read(chr);
    udp_deliver(chr);
    // A new datagram is taken only once the last one is delivered.
    return s->room > 0 && s->next >= s->buffered;
}

static void udp_chardev_read(void *opaque)
{
    CharDevice *chr = (CharDevice *)opaque;
    UdpCharState *s = udp_state(chr);
    if (s->room <= 0 || s->next < s->buffered)
        return;
    ssize_t n = recv(s->fd, s->buf, UDP_BUFFER_SIZE, MSG_TRUNC);
    if (n <= 0)
        return;     // nothing, or an error the peer caused (refused)
    if (n > UDP_BUFFER_SIZE) {
        fprintf(stderr, "vexa: udp: datagram of %d bytes dropped (larger than %d)\n", (int)n,
                UDP_BUFFER_SIZE);
        return;
    }
    s->buffered = (int)n;
    s->next = 0;
    udp_deliver(chr);
}

static void udp_chardev_update_handler(CharDevice *chr)
{
    UdpCharState *s = udp_state(chr);
    if (s->fd >= 0)
        socket_handler_set_polled(s->fd, udp_chardev_read_poll, udp_chardev_read, nullptr, chr);
}

static int udp_chardev_write(CharDevice *chr, const uint8_t *buf, int len)
{
    UdpCharState *s = udp_state(chr);
    ssize_t n = send(s->fd, buf, len, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
        // No peer listening (yet), or no buffer space: nothing was written.
        if (errno == ECONNREFUSED || errno == EAGAIN || errno == EWOULDBLOCK)
            return 0;
        return -1;
    }
    return (int)n;
}

static void udp_chardev_close(CharDevice *chr)
{
    UdpCharState *s = udp_state(chr);
    if (s->fd >= 0) {
        socket_handler_set(s->fd, nullptr, nullptr, nullptr);
        close(s->fd);
    }
    mem_free(s->buf);
    mem_free(s);
}

CharDevice *udp_chardev_open(const char *params)
{
    int fd = socket(PF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        perror("socket(PF_INET, SOCK_DGRAM)");
        return nullptr;
    }
    struct sockaddr_in remote, local;
    if (host_port_pair_parse(&remote, &local, params) < 0) {
        printf("Could not parse: %s\n", params);
        close(fd);
        return nullptr;
    }
    if (bind(fd, (struct sockaddr *)&local, sizeof(local)) < 0) {
        perror("bind");
        close(fd);
        return nullptr;
    }
    // Connected: the host drops datagrams from anyone but the peer.
    if (connect(fd, (struct sockaddr *)&remote, sizeof(remote)) < 0) {
        perror("connect");
        close(fd);
        return nullptr;
    }
    CharDevice *chr = chardev_alloc();
    UdpCharState *s = mem_new_zeroed<UdpCharState>();
    s->fd = fd;
    s->remote = remote;
    s->buf = (uint8_t *)mem_alloc(UDP_BUFFER_SIZE);
    chr->backend_state = s;
    chr->write = udp_chardev_write;
    chr->update_read_handler = udp_chardev_update_handler;
    chr->close = udp_chardev_close;
    return chr;
}
