// Socket links between hubs: length-prefixed frames on TCP streams, one
// frame per datagram on IPv4 multicast
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "net/net_backends.h"
#include "net/socket_addr.h"
#include "runtime/bh.h"
#include "runtime/chardev_socket.h"
#include "runtime/cutils.h"

// Carries frames between a hub and other processes over sockets. Each link is a hub client whose
// opaque is a SocketBackend: frames from the hub leave through the client's receive function, and
// a read handler on the descriptor passes incoming ones to vlan_send_frame. Streams need the
// length prefix and a small state machine to find frame borders again, while a datagram is a frame
// by itself. The create functions open or take over a descriptor and end in net_socket_fd_setup,
// except that a listener waits and makes one client per accepted connection. A closed link leaves
// its record in place until the client is removed.
enum { SOCKET_BUF_SIZE = 4096 };

// The hub client owns this record through opaque, and socket_cleanup frees it. state, index and
// packet_len keep the place in the stream between reads, since a read can end inside a length or a
// frame.
struct SocketBackend {
    NetClient *nc;
    int fd;                      // -1 once the link is gone
    int state;                   // 0 reading the length, 1 reading the frame
    uint32_t index;              // bytes of the length or frame so far
    uint32_t packet_len;         // length of the frame being read
    // Holds the length bytes or the frame, not both: the length is decoded into packet_len before
    // the frame overwrites it.
    uint8_t buf[SOCKET_BUF_SIZE];
    // Used by datagram links only; a stream leaves it zeroed.
    struct sockaddr_in dgram_dst;
};

// model and name are copies, because connections arrive long after the set-up call has returned
// and its caller has freed the name.
struct SocketListener {
    NetVlan *vlan;
    char *model;
    char *name;                  // or null
    int fd;
};

// The peer is gone (or broke the framing): the client stays on its hub with
// no socket, and nothing uses that descriptor again.
static void socket_link_close(SocketBackend *s)
{
    if (s->fd < 0)
        return;
    // The handler goes before the descriptor: once closed, the number can be reused, and a handler
    // left on it would act on a stranger's descriptor.
    socket_handler_set(s->fd, nullptr, nullptr, nullptr);
    close(s->fd);
    s->fd = -1;
}

static int stream_receive(NetClient *nc, const uint8_t *buf, int size)
{
    SocketBackend *s = static_cast<SocketBackend *>(nc->opaque);
    // A dead link answers with an error, since 0 would mean "no room now" and could leave the
    // frame waiting.
    if (s->fd < 0)
        return -1;
    if (size < 0)
        return -1;
    // Length and frame leave in one send: two would wait for the peer's
    // delayed acknowledgement between them.
    uint8_t local[4 + SOCKET_BUF_SIZE];
    // Frames up to 4096 bytes are put together on the stack, where local has four more bytes for
    // the prefix; larger ones take a heap buffer.
    uint8_t *out = size <= SOCKET_BUF_SIZE ? local : static_cast<uint8_t *>(mem_alloc((size_t)size + 4));
    // A 1500-byte frame leaves as 00 00 05 dc followed by its data, 1504 bytes in all.
    uint32_t len = htonl((uint32_t)size);
    memcpy(out, &len, 4);
    memcpy(out + 4, buf, (size_t)size);
    // A peer that stops reading makes the send give up: the link ends then,
    // so it cannot stall every later frame as well.
    int ret = socket_send_all(s->fd, out, size + 4);
    if (out != local)
        mem_free(out);
    // After a partial send the peer would take the start of the next frame for the rest of this
    // one, so anything short of the full size ends the link.
    if (ret != size + 4) {
        socket_link_close(s);
        return -1;
    }
    return size;
}

static void stream_read(void *opaque)
{
    SocketBackend *s = static_cast<SocketBackend *>(opaque);
    uint8_t in[SOCKET_BUF_SIZE];
    ssize_t n = recv(s->fd, in, sizeof(in), 0);
    // Nothing to read yet, or an interrupted call, is no failure; the handler stays set and runs
    // again.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        return;
    // Zero bytes from a stream mean that the peer has closed its side.
    if (n <= 0) {
        socket_link_close(s);
        return;
    }
    const uint8_t *p = in;
    uint32_t left = (uint32_t)n;
    // One read can hold several frames or a piece of one. From 00 00 00 02 aa bb 00 00, the
    // two-byte frame is delivered, and the last two bytes wait in buf with index 2 for the rest of
    // the next length.
    while (left > 0) {
        if (s->state == 0) {
            // index is 0 to 3 here, so at least one byte is taken on each pass.
            uint32_t l = 4 - s->index;
            if (l > left)
                l = left;
            memcpy(s->buf + s->index, p, l);
            p += l;
            left -= l;
            s->index += l;
            if (s->index < 4)
                continue;
            // The prefix is big-endian. The cast keeps a first byte of 0x80 or more from being
            // shifted into the sign bit of an int.
            s->packet_len = (uint32_t)s->buf[0] << 24 | s->buf[1] << 16 | s->buf[2] << 8 | s->buf[3];
            s->index = 0;
            // This bound keeps the copies below inside buf. After a bad length there is no way to
            // find the next frame border, so the link ends instead of skipping ahead.
            if (s->packet_len > SOCKET_BUF_SIZE) {
                fprintf(stderr, "serious error: oversized packet received,"
                                "connection terminated.\n");
                s->state = 0;
                socket_link_close(s);
                return;
            }
            // An empty frame carries nothing for the hub.
            s->state = s->packet_len ? 1 : 0;
        } else {
            // State 1 is entered only with a non-zero packet_len and left as soon as index reaches
            // it, so l is at least 1 and the loop advances.
            uint32_t l = s->packet_len - s->index;
            if (l > left)
                l = left;
            memcpy(s->buf + s->index, p, l);
            p += l;
            left -= l;
            s->index += l;
            if (s->index == s->packet_len) {
                s->state = 0;
                s->index = 0;
                // The frame lies in buf only during this call; the next length is written over it,
                // so a receiver that keeps the frame needs a copy.
                vlan_send_frame(s->nc, s->buf, (int)s->packet_len);
            }
        }
    }
}

// The connect started at set-up has ended: a refused or unreachable peer is
// reported (the link stays down), otherwise frames flow.
static void stream_connected(void *opaque)
{
    SocketBackend *s = static_cast<SocketBackend *>(opaque);
    int err = 0;
    socklen_t len = sizeof(err);
    // A socket becomes writable when the connect fails as well as when it succeeds; SO_ERROR tells
    // which.
    if (getsockopt(s->fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err != 0) {
        fprintf(stderr, "vexa: %s: %s\n", s->nc->info_str, strerror(err));
        socket_link_close(s);
        return;
    }
    // This also drops the write handler, which would otherwise keep firing on an idle connected
    // socket.
    socket_handler_set(s->fd, stream_read, nullptr, s);
}

static int dgram_receive(NetClient *nc, const uint8_t *buf, int size)
{
    SocketBackend *s = static_cast<SocketBackend *>(nc->opaque);
    if (s->fd < 0)
        return -1;
    // The datagram border marks the frame border, so no length prefix is sent.
    return (int)sendto(s->fd, buf, (size_t)size, 0, reinterpret_cast<sockaddr *>(&s->dgram_dst),
                       sizeof(s->dgram_dst));
}

static void dgram_read(void *opaque)
{
    SocketBackend *s = static_cast<SocketBackend *>(opaque);
    ssize_t n = recv(s->fd, s->buf, sizeof(s->buf), 0);
    if (n < 0) {
        // A lasting error only stops reading: the descriptor stays open, and dgram_receive can
        // still send on it.
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            socket_handler_set(s->fd, nullptr, nullptr, nullptr);
        return;
    }
    // Datagrams have no end of stream: an empty one is only empty.
    if (n == 0)
        return;
    vlan_send_frame(s->nc, s->buf, (int)n);
}

static void socket_cleanup(NetClient *nc)
{
    SocketBackend *s = static_cast<SocketBackend *>(nc->opaque);
    // This does nothing when the link has already closed, so the descriptor is not closed twice.
    socket_link_close(s);
    mem_free(s);
}

static SocketBackend *backend_new(NetVlan *vlan, const char *model, const char *name, int fd,
                                  NetReceiveFn *receive)
{
    SocketBackend *s = mem_new_zeroed<SocketBackend>();
    s->fd = fd;
    // Callers set the descriptor's handler only after this returns, so the handlers find nc filled
    // in.
    s->nc = vlan_client_create_basic(vlan, model, name, receive, socket_cleanup, s);
    return s;
}

SocketBackend *net_socket_stream_setup(NetVlan *vlan, const char *model, const char *name, int fd,
                                       int connected)
{
    // Frames are whole messages: none waits to be merged with the next.
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    SocketBackend *s = backend_new(vlan, model, name, fd, stream_receive);
    snprintf(s->nc->info_str, sizeof(s->nc->info_str), "socket: fd=%d", fd);
    // A connect still under way is watched for writability, which signals its end;
    // stream_connected then switches to reading.
    if (connected)
        socket_handler_set(fd, stream_read, nullptr, s);
    else
        socket_handler_set(fd, nullptr, stream_connected, s);
    return s;
}

int net_socket_mcast_open(const struct sockaddr_in *group)
{
    uint32_t a = ntohl(group->sin_addr.s_addr);
    if ((a & 0xf0000000u) != 0xe0000000u) {
        fprintf(stderr, "vexa: error: specified mcastaddr \"%s\" (0x%08x) does not contain a "
                        "multicast address\n", inet_ntoa(group->sin_addr), a);
        return -1;
    }
    int fd = socket(PF_INET, SOCK_DGRAM, 0);
    if (fd < 0) {
        perror("socket(PF_INET, SOCK_DGRAM)");
        return -1;
    }
    int one = 1;
    struct ip_mreq mreq = {};
    // Several processes on one host share the same group and port; without this, set before bind,
    // the second one could not bind.
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) < 0) {
        perror("setsockopt(SOL_SOCKET, SO_REUSEADDR)");
        goto fail;
    }
    // The socket is bound to the group address itself, so getsockname later returns the group,
    // which dgram_setup relies on for a passed descriptor.
    if (bind(fd, reinterpret_cast<const sockaddr *>(group), sizeof(*group)) < 0) {
        perror("bind");
        goto fail;
    }
    mreq.imr_multiaddr = group->sin_addr;
    mreq.imr_interface.s_addr = htonl(INADDR_ANY);
    if (setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof(mreq)) < 0) {
        perror("setsockopt(IP_ADD_MEMBERSHIP)");
        goto fail;
    }
    // With looping on, members of the group on this same host receive the frames too.
    if (setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &one, sizeof(one)) < 0) {
        perror("setsockopt(SOL_IP, IP_MULTICAST_LOOP)");
        goto fail;
    }
    socket_set_nonblocking(fd);
    return fd;
fail:
    close(fd);
    return -1;
}

static SocketBackend *dgram_setup(NetVlan *vlan, const char *model, const char *name, int fd,
                                  int is_passed)
{
    struct sockaddr_in saddr = {};
    char info[128] = "";
    if (is_passed) {
        // A passed descriptor is re-made as a member of the group it is bound to.
        socklen_t len = sizeof(saddr);
        if (getsockname(fd, reinterpret_cast<sockaddr *>(&saddr), &len) < 0) {
            fprintf(stderr, "vexa: error: init_dgram: fd=%d failed getsockname(): %s\n", fd,
                    strerror(errno));
            return nullptr;
        }
        // Address 0 means no particular address is bound, so there is no group to join or send to.
        if (saddr.sin_addr.s_addr == 0) {
            fprintf(stderr, "vexa: error: init_dgram: fd=%d unbound, cannot setup multicast dst "
                            "addr\n", fd);
            return nullptr;
        }
        int newfd = net_socket_mcast_open(&saddr);
        if (newfd < 0)
            return nullptr;
        close(fd);
        // The new socket takes over the old number, so the descriptor given by the user stays the
        // one in use. newfd is then a spare reference and is closed.
        if (dup2(newfd, fd) < 0) {
            close(newfd);
            return nullptr;
        }
        close(newfd);
        snprintf(info, sizeof(info), "socket: fd=%d (cloned mcast=%s:%d)", fd,
                 inet_ntoa(saddr.sin_addr), ntohs(saddr.sin_port));
    }
    SocketBackend *s = backend_new(vlan, model, name, fd, dgram_receive);
    // For a socket that was not passed in, the destination is still zero here;
    // net_socket_mcast_create fills it in after the set-up returns.
    if (is_passed) {
        s->dgram_dst = saddr;
        text_copy_bounded(s->nc->info_str, sizeof(s->nc->info_str), info);
    }
    socket_handler_set(fd, dgram_read, nullptr, s);
    return s;
}

SocketBackend *net_socket_fd_setup(NetVlan *vlan, const char *model, const char *name, int fd,
                                   int connected)
{
    int type;
    socklen_t len = sizeof(type);
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) < 0) {
        fprintf(stderr, "vexa: error: getsockopt(SO_TYPE) for fd=%d failed\n", fd);
        return nullptr;
    }
    switch (type) {
    case SOCK_DGRAM:
        // For datagrams, connected arrives as is_passed: fd= gives 1 and the socket is re-made,
        // while net_socket_mcast_create gives 0 because its socket has already joined.
        return dgram_setup(vlan, model, name, fd, connected);
    case SOCK_STREAM:
        return net_socket_stream_setup(vlan, model, name, fd, connected);
    default:
        fprintf(stderr, "vexa: warning: socket type=%d for fd=%d is not SOCK_DGRAM or SOCK_STREAM\n",
                type, fd);
        // Other types are tried as a stream after the warning.
        return net_socket_stream_setup(vlan, model, name, fd, connected);
    }
}

int net_socket_fd_create(NetVlan *vlan, const char *model, const char *name, int fd)
{
    // A blocking descriptor would let a peer that stops reading hold up the main loop.
    socket_set_nonblocking(fd);
    return net_socket_fd_setup(vlan, model, name, fd, 1) ? 0 : -1;
}

static void socket_accept(void *opaque)
{
    SocketListener *l = static_cast<SocketListener *>(opaque);
    struct sockaddr_in peer;
    socklen_t len;
    int fd;
    do {
        // accept overwrites len with the size of the peer address, so it is set again before each
        // try.
        len = sizeof(peer);
        fd = accept(l->fd, reinterpret_cast<sockaddr *>(&peer), &len);
    } while (fd < 0 && errno == EINTR);
    // The listener stays registered after a failed accept, and a later connection is tried afresh.
    if (fd < 0)
        return;
    socket_set_nonblocking(fd);
    // Each accepted connection gets a client of its own on the listener's hub, all with the same
    // model and name.
    SocketBackend *s = net_socket_fd_setup(l->vlan, l->model, l->name, fd, 1);
    if (!s) {
        close(fd);
        return;
    }
    // Replaces the "fd=" line from the set-up with the peer's address.
    snprintf(s->nc->info_str, sizeof(s->nc->info_str), "socket: connection from %s:%d",
             inet_ntoa(peer.sin_addr), ntohs(peer.sin_port));
}

int net_socket_listen_create(NetVlan *vlan, const char *model, const char *name, const char *addr)
{
    struct sockaddr_in saddr;
    if (host_port_to_sockaddr(&saddr, addr) < 0)
        return -1;
    int fd = socket(PF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        perror("socket");
        return -1;
    }
    socket_set_nonblocking(fd);
    int one = 1;
    // Lets a restarted program bind the port while old connections are still in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    if (bind(fd, reinterpret_cast<sockaddr *>(&saddr), sizeof(saddr)) < 0) {
        perror("bind");
        close(fd);
        return -1;
    }
    if (listen(fd, 0) < 0) {
        perror("listen");
        close(fd);
        return -1;
    }
    SocketListener *l = mem_new_zeroed<SocketListener>();
    l->vlan = vlan;
    l->model = text_dup(model);
    l->name = name ? text_dup(name) : nullptr;
    l->fd = fd;
    // No client exists yet; the hub gets its first one when socket_accept runs.
    socket_handler_set(fd, socket_accept, nullptr, l);
    return 0;
}

int net_socket_connect_create(NetVlan *vlan, const char *model, const char *name, const char *addr)
{
    struct sockaddr_in saddr;
    if (host_port_to_sockaddr(&saddr, addr) < 0)
        return -1;
    int fd = socket(PF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        perror("socket");
        return -1;
    }
    socket_set_nonblocking(fd);
    int connected = 0;
    for (;;) {
        if (connect(fd, reinterpret_cast<sockaddr *>(&saddr), sizeof(saddr)) == 0) {
            connected = 1;
            break;
        }
        if (errno == EINTR || errno == EAGAIN)
            continue;
        // The non-blocking connect goes on in the background: connected stays 0, so the set-up
        // waits for stream_connected.
        if (errno == EINPROGRESS || errno == EALREADY)
            break;
        perror("connect");
        close(fd);
        return -1;
    }
    SocketBackend *s = net_socket_fd_setup(vlan, model, name, fd, connected);
    if (!s)
        return -1;
    // Written even while the connect is pending, so stream_connected can name the peer when it
    // reports a failure.
    snprintf(s->nc->info_str, sizeof(s->nc->info_str), "socket: connect to %s:%d",
             inet_ntoa(saddr.sin_addr), ntohs(saddr.sin_port));
    return 0;
}

int net_socket_mcast_create(NetVlan *vlan, const char *model, const char *name, const char *addr)
{
    struct sockaddr_in saddr;
    if (host_port_to_sockaddr(&saddr, addr) < 0)
        return -1;
    int fd = net_socket_mcast_open(&saddr);
    if (fd < 0)
        return -1;
    SocketBackend *s = net_socket_fd_setup(vlan, model, name, fd, 0);
    if (!s)
        return -1;
    // The zero passed above kept dgram_setup from filling these in, so the group becomes the
    // destination here; without it dgram_receive would send to a zeroed address.
    s->dgram_dst = saddr;
    snprintf(s->nc->info_str, sizeof(s->nc->info_str), "socket: mcast=%s:%d",
             inet_ntoa(saddr.sin_addr), ntohs(saddr.sin_port));
    return 0;
}
