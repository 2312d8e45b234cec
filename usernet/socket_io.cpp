// Socket rings and the moves between them and the host sockets: reads,
// writes, urgent data, half-close and the host connect.
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "runtime/chardev.h"
#include "runtime/cutils.h"
#include "usernet/usernet_internal.h"

// Moves bytes between the host sockets and each flow's two rings, and keeps the state bits that
// say which directions are open. usernet_socket_read fills rcv from the host;
// usernet_socket_append and usernet_socket_write pass the guest's data to the host, with snd
// holding what was not accepted. A failed or ended host socket is noted in the state and reported
// to TCP, which may free the flow, so callers must leave it alone after a -1 from a read or write.
// Rings wrap at size, and count tells empty from full, since read equals write in both.
static int would_block(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR; }

// Keeps the contents only if the size is unchanged. Any other size empties the ring, as the old
// positions mean nothing in the new block. A null block leaves size at 0, which get_connection
// tests for.
void socket_ring_reserve(SocketRing *r, uint32_t size)
{
    if (r->data && r->size == size)
        return;
    if (!size) {
        socket_ring_release(r);
        return;
    }
    uint8_t *d = static_cast<uint8_t *>(mem_realloc(r->data, size));
    r->data = d;
    r->size = d ? size : 0;
    r->count = 0;
    r->write = r->read = d;
}

void socket_ring_release(SocketRing *r)
{
    mem_free(r->data);
    *r = SocketRing{};
}

void socket_ring_drop(SocketRing *r, uint32_t n)
{
    if (n > r->count)
        n = r->count;
    r->count -= n;
    r->read += n;
    if (r->read >= r->data + r->size)
        r->read -= r->size;
}

// Copies without consuming, in two parts if the range wraps. The caller keeps off plus len within
// count.
void socket_ring_copy_out(SocketRing *r, uint32_t off, uint32_t len, uint8_t *dst)
{
    uint8_t *from = r->read + off;
    if (from >= r->data + r->size)
        from -= r->size;
    uint32_t first = (uint32_t)(r->data + r->size - from);
    if (first > len)
        first = len;
    memcpy(dst, from, first);
    if (len > first)
        memcpy(dst + first, r->data, len - first);
}

// Appends bytes at the write position, wrapping; the caller checked room.
static void ring_put(SocketRing *r, const uint8_t *p, uint32_t len)
{
    // With size 10, write at 8 and 5 bytes to add, 2 go to the end and 3 to the start, and write
    // ends up at 3.
    uint32_t first = (uint32_t)(r->data + r->size - r->write);
    if (first > len)
        first = len;
    memcpy(r->write, p, first);
    if (len > first)
        memcpy(r->data, p + first, len - first);
    r->write += len;
    if (r->write >= r->data + r->size)
        r->write -= r->size;
    r->count += len;
}

// Reports where incoming bytes can go: one region, or two when the free space wraps. More than one
// segment's worth is rounded down to whole segments, so a full read yields full-sized segments.
int usernet_socket_free_space(UserNetSocket *so, RingRegions *out)
{
    SocketRing *r = &so->rcv;
    int mss = so->tcb ? (int)so->tcb->maxseg : (int)TCP_DEFAULT_MSS;
    int free_space = (int)(r->size - r->count);
    *out = RingRegions{};
    if (free_space <= 0 || !r->data)
        return 0;
    // Here the used part wraps, so the free part is a single piece between the two positions.
    if (r->write < r->read) {
        int n = (int)(r->read - r->write);
        if (n > free_space)
            n = free_space;
        if (n > mss)
            n -= n % mss;
        out->p[0] = r->write;
        out->len[0] = n;
        out->count = 1;
    } else {
        int n = (int)(r->data + r->size - r->write);
        if (n > free_space)
            n = free_space;
        out->p[0] = r->write;
        out->len[0] = n;
        out->count = 1;
        int rest = free_space - n;
        if (rest > 0) {
            int m = (int)(r->read - r->data);
            if (m > rest)
                m = rest;
            out->p[1] = r->data;
            out->len[1] = m;
            out->count = m > 0 ? 2 : 1;
        }
        int total = out->len[0] + out->len[1];
        if (total > mss) {
            // With maxseg 1460 and regions of 3000 and 1000 bytes, excess is 4000 % 1460 = 1080.
            // The second region is smaller than that, so it goes entirely and the first gives up
            // the other 80, leaving 2920.
            int excess = total % mss;
            if (out->count == 2 && out->len[1] > excess) {
                out->len[1] -= excess;
            } else if (out->count == 2) {
                excess -= out->len[1];
                out->len[1] = 0;
                out->count = 1;
                out->len[0] -= excess;
            } else {
                out->len[0] -= excess;
            }
        }
    }
    out->total = out->len[0] + out->len[1];
    return out->total;
}

int usernet_socket_read(UserNetSocket *so)
{
    RingRegions rg;
    usernet_socket_free_space(so, &rg);
    if (rg.total <= 0)
        return 0;
    int n = (int)recv(so->fd, rg.p[0], (size_t)rg.len[0], 0);
    if (n <= 0) {
        if (n < 0 && would_block(errno))
            return 0;
        // Zero from recv is the end of the host's stream and ends the direction just as an error
        // does.
        usernet_socket_cant_receive(so);
        usernet_tcp_host_closed(so->tcb);
        return -1;
    }
    // The second region is tried only once the first is full. A failure here is passed over,
    // because the next call meets it again.
    if (rg.count == 2 && n == rg.len[0] && rg.len[1] > 0) {
        int m = (int)recv(so->fd, rg.p[1], (size_t)rg.len[1], 0);
        if (m > 0)
            n += m;
    }
    SocketRing *r = &so->rcv;
    r->count += (uint32_t)n;
    r->write += n;
    if (r->write >= r->data + r->size)
        r->write -= r->size;
    return n;
}

void usernet_socket_read_urgent(UserNetSocket *so)
{
    if (usernet_socket_read(so) < 0 || !so->tcb)
        return;
    UserNetTcb *tp = so->tcb;
    // The socket has SO_OOBINLINE set, so urgent bytes arrive in the ring among the others; the
    // urgent pointer is put behind everything buffered.
    tp->snd_up = tp->snd_una + so->rcv.count;
    tp->force = 1;
    usernet_tcp_output(tp);
    tp->force = 0;
}

int usernet_socket_send(UserNetSocket *so, const uint8_t *p, int len, int flags)
{
    // A flow without a host socket can end at a character device, which is counted as taking the
    // whole block.
    if (so->fd < 0 && so->peer) {
        chardev_write(so->peer, p, len);
        return len;
    }
    return (int)send(so->fd, p, (size_t)len, flags | MSG_NOSIGNAL);
}

int usernet_socket_send_urgent(UserNetSocket *so)
{
    SocketRing *r = &so->snd;
    // Never more than the ring holds.
    if ((uint32_t)so->urgent > r->count)
        so->urgent = (int)r->count;
    int want = so->urgent > 2048 ? 2048 : so->urgent;
    if (want <= 0)
        return 0;
    int sent;
    uint32_t to_end = (uint32_t)(r->data + r->size - r->read);
    if (r->read < r->write || to_end >= (uint32_t)want) {
        sent = usernet_socket_send(so, r->read, want, MSG_OOB);
        if (sent > 0)
            so->urgent -= sent;
    } else {
        // The urgent bytes wrap around the end of the ring, so they are joined in a copy to go out
        // in one send.
        uint8_t buf[2048];
        socket_ring_copy_out(r, 0, (uint32_t)want, buf);
        so->urgent -= want;
        sent = usernet_socket_send(so, buf, want, MSG_OOB);
    }
    if (sent > 0)
        socket_ring_drop(r, (uint32_t)sent);
    return sent > 0 ? sent : 0;
}

int usernet_socket_write(UserNetSocket *so)
{
    SocketRing *r = &so->snd;
    if (so->urgent) {
        usernet_socket_send_urgent(so);
        if (!r->count)
            return 0;
    }
    if (!r->count)
        return 0;
    // The stretch that can be sent in one call. Equal positions mean a full ring here, as count is
    // known to be nonzero.
    uint32_t first = r->read < r->write ? (uint32_t)(r->write - r->read) : (uint32_t)(r->data + r->size - r->read);
    if (first > r->count)
        first = r->count;
    int n = usernet_socket_send(so, r->read, (int)first, 0);
    if (n <= 0) {
        if (n < 0 && would_block(errno))
            return 0;
        // The host side takes nothing more.
        r->count = 0;
        // The ring has to be empty before usernet_socket_drain_then_close, which would otherwise
        // only note that data is left and return.
        r->read = r->write;
        usernet_socket_drain_then_close(so);
        usernet_tcp_host_closed(so->tcb);
        return -1;
    }
    // The wrapped part follows only if the first went out whole; otherwise bytes would leave out
    // of order.
    if ((uint32_t)n == first && r->count > first) {
        int m = usernet_socket_send(so, r->data, (int)(r->count - first), 0);
        if (m > 0)
            n += m;
    }
    socket_ring_drop(r, (uint32_t)n);
    if ((so->state & SS_DRAIN_THEN_CLOSE) && !r->count && so->fd >= 0)
        shutdown(so->fd, SHUT_WR);
    return n;
}

void usernet_socket_append(UserNetSocket *so, PacketBuf *m)
{
    SocketRing *r = &so->snd;
    if (m->len <= 0) {
        packet_buf_free(m);
        return;
    }
    int sent = 0;
    if (so->urgent) {
        ring_put(r, m->data, (uint32_t)m->len);
        packet_buf_free(m);
        usernet_socket_send_urgent(so);
        return;
    }
    // Direct sending is tried only with an empty ring, since older bytes must go first. Of 1000
    // bytes with 600 accepted, the other 400 wait in the ring.
    if (!r->count) {
        sent = usernet_socket_send(so, m->data, m->len, 0);
        if (sent < 0)
            sent = 0;
    }
    if (sent < m->len) {
        uint32_t left = (uint32_t)(m->len - sent);
        uint32_t room = r->size - r->count;
        ring_put(r, m->data + sent, left < room ? left : room);
    }
    packet_buf_free(m);
}

int soreadbuf(UserNetSocket *so, const uint8_t *p, int len)
{
    RingRegions rg;
    // The block is taken whole or not at all, measured against the total that was rounded to
    // segments; if it does not fit, the flow is ended like a failed host socket.
    if (usernet_socket_free_space(so, &rg) < len) {
        usernet_socket_cant_receive(so);
        usernet_tcp_host_closed(so->tcb);
        fprintf(stderr, "soreadbuf buffer to small");
        return -1;
    }
    ring_put(&so->rcv, p, (uint32_t)len);
    return len;
}

// Closes the direction from host to guest. If the other one is closed already, just the persistent
// bits and SS_NO_HOST_REF remain, and usernet_fill no longer polls the flow.
void usernet_socket_cant_receive(UserNetSocket *so)
{
    if (!(so->state & SS_NO_HOST_REF)) {
        if (so->fd >= 0)
            shutdown(so->fd, SHUT_RD);
        usernet_socket_unpoll(so, POLLOUT);
    }
    so->state &= ~SS_CONNECTING;
    if (so->state & SS_CANT_SEND_MORE)
        so->state = (so->state & SS_PERSISTENT_MASK) | SS_NO_HOST_REF;
    else
        so->state |= SS_CANT_RECEIVE_MORE;
}

// Closes the direction from guest to host, but not while bytes wait in snd: then only the flag is
// set, and the shutdown is left to usernet_socket_write.
void usernet_socket_drain_then_close(UserNetSocket *so)
{
    if (so->snd.count) {
        so->state |= SS_DRAIN_THEN_CLOSE;
        return;
    }
    if (!(so->state & SS_NO_HOST_REF)) {
        if (so->fd >= 0)
            shutdown(so->fd, SHUT_WR);
        usernet_socket_unpoll(so, POLLIN | POLLPRI);
    }
    so->state &= ~SS_CONNECTING;
    if (so->state & SS_CANT_RECEIVE_MORE)
        so->state = (so->state & SS_PERSISTENT_MASK) | SS_NO_HOST_REF;
    else
        so->state |= SS_CANT_SEND_MORE;
}

void usernet_socket_connecting(UserNetSocket *so)
{
    so->state &= ~(SS_NO_HOST_REF | SS_CONNECTED | SS_CANT_RECEIVE_MORE | SS_CANT_SEND_MORE |
                   SS_DRAIN_THEN_CLOSE);
    so->state |= SS_CONNECTING;
}

void usernet_socket_connected(UserNetSocket *so)
{
    so->state &= ~(SS_CONNECTING | SS_DRAIN_THEN_CLOSE | SS_NO_HOST_REF);
    so->state |= SS_CONNECTED;
}

void usernet_socket_set_nonblocking(int fd)
{
    int f = fcntl(fd, F_GETFL);
    if (f >= 0)
        fcntl(fd, F_SETFL, f | O_NONBLOCK);
}

// Starts a connect without waiting for it: -1 with errno EINPROGRESS is the usual result, and
// serve_tcp learns the outcome later. fd is stored before the call, so it stays with the flow even
// if connect fails at once.
int usernet_tcp_connect_host(UserNetSocket *so)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    usernet_socket_set_nonblocking(fd);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    setsockopt(fd, SOL_SOCKET, SO_OOBINLINE, &one, sizeof(one));
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = usernet_host_target(so->stack, so->faddr);
    // Held in network order already, so it is not swapped.
    a.sin_port = so->fport;
    so->fd = fd;
    usernet_socket_connecting(so);
    return connect(fd, reinterpret_cast<struct sockaddr *>(&a), sizeof(a));
}
