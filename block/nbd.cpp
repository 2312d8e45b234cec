// NBD protocol: sockets, the greeting, requests and replies of both sides.
#include "block/nbd.h"
#include "block/block_io.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

// Implements both ends of an NBD connection on an IPv4 stream socket. A server sends its greeting
// with nbd_negotiate and then calls nbd_trip once per request, which reads the header, checks the
// range, moves the data to or from the block device and replies. A client reads the greeting with
// nbd_receive_negotiate and then pairs nbd_send_request with nbd_receive_reply, moving the payload
// itself through nbd_transfer_all. Headers are built and parsed in big-endian byte buffers, so
// struct layout does not matter. No state is kept between calls; the position in the byte stream
// is the shared state, so both sides must consume exactly what was sent.
enum {
    NBD_GREETING_SIZE = 152,
    NBD_REQUEST_SIZE = 28,
    NBD_REPLY_SIZE = 16,
    NBD_NOT_OFFERED = 4096,
    NBD_FLAG_HAS_FLAGS = 1,
    NBD_GREETING_SECONDS = 5,   // a server that says nothing for this long is refused
};
// Bytes 8 to 15 of the greeting: nbd_negotiate writes them and nbd_receive_negotiate insists on
// them. The two 32-bit values below open a request and a reply in the same way.
static const uint64_t NBD_CLIENT_MAGIC = 0x00420281861253ull;
static const uint32_t NBD_REQUEST_MAGIC = 0x25609513u;
static const uint32_t NBD_REPLY_MAGIC = 0x67446698u;

// "nbd:FUNCTION():LLINE: text", then errno 22.
static void nbd_error(const char *func, int line, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    fprintf(stderr, "%s:%s():L%d: ", "nbd", func, line);
    vfprintf(stderr, fmt, ap);
    va_end(ap);
    // Set last, because the stdio calls above may change errno and callers are promised 22.
    errno = EINVAL;
}

// Most significant byte first: 0x01020304 is stored as 01 02 03 04 on a host of either byte order.
static void put_be32(uint8_t *p, uint32_t v)
{
    p[0] = v >> 24, p[1] = (uint8_t)(v >> 16), p[2] = (uint8_t)(v >> 8), p[3] = (uint8_t)v;
}
static void put_be64(uint8_t *p, uint64_t v)
{
    put_be32(p, (uint32_t)(v >> 32));
    put_be32(p + 4, (uint32_t)v);
}
static uint32_t be32_at(const uint8_t *p)
{
    // The top byte is widened to unsigned before the shift; as a promoted int, a value of 0x80 or
    // more shifted by 24 would not fit.
    return (uint32_t)p[0] << 24 | p[1] << 16 | p[2] << 8 | p[3];
}
static uint64_t be64_at(const uint8_t *p)
{
    return (uint64_t)be32_at(p) << 32 | be32_at(p + 4);
}

// Creates the socket and fills *addr for the caller's bind or connect. A dotted address is parsed
// directly; other names go through the resolver, and its first IPv4 result is used. The caller
// owns the returned descriptor.
static int tcp_socket(const char *host, uint16_t port, sockaddr_in *addr)
{
    int sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sock < 0)
        return -1;
    memset(addr, 0, sizeof(*addr));
    addr->sin_family = AF_INET;
    addr->sin_port = htons(port);
    if (inet_aton(host, &addr->sin_addr) == 0) {
        addrinfo hints = {}, *res = nullptr;
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        if (getaddrinfo(host, nullptr, &hints, &res) != 0 || !res) {
            close(sock);
            // Set after close, which may change errno itself. getaddrinfo reports through its
            // return value, so an errno has to be chosen here.
            errno = EHOSTUNREACH;
            return -1;
        }
        // The cast holds because the hints restrict results to AF_INET.
        addr->sin_addr = reinterpret_cast<sockaddr_in *>(res->ai_addr)->sin_addr;
        freeaddrinfo(res);
    }
    return sock;
}

int nbd_tcp_listen(const char *host, uint16_t port)
{
    sockaddr_in addr;
    int sock = tcp_socket(host, port, &addr);
    if (sock < 0)
        return -1;
    int one = 1;
    // SO_REUSEADDR has to be set before bind: it lets a restarted server take a port that still
    // has old connections in TIME_WAIT.
    if (setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) < 0 ||
        bind(sock, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) < 0 || listen(sock, 128) < 0) {
        // Saved so that the caller sees why the setup failed and not the outcome of close.
        int err = errno;
        close(sock);
        errno = err;
        return -1;
    }
    return sock;
}

int nbd_tcp_connect(const char *host, uint16_t port)
{
    sockaddr_in addr;
    int sock = tcp_socket(host, port, &addr);
    if (sock < 0)
        return -1;
    int ret;
    do
        ret = connect(sock, reinterpret_cast<sockaddr *>(&addr), sizeof(addr));
    while (ret < 0 && errno == EINTR);
    if (ret < 0) {
        int err = errno;
        close(sock);
        errno = err;
        return -1;
    }
    return sock;
}

int nbd_unix_connect(const char *)
{
    errno = NBD_NOT_OFFERED;
    return -1;
}

// Loops because a stream socket may move fewer bytes than asked. A closed peer gives the count so
// far, but a socket error gives 0 even after some bytes have moved, so callers compare the result
// with size and do not resume from it.
size_t nbd_transfer_all(int sock, void *buf, size_t size, int do_read)
{
    uint8_t *p = static_cast<uint8_t *>(buf);
    size_t done = 0;
    while (done < size) {
        // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error; without it
        // SIGPIPE would end the process by default.
        ssize_t r = do_read ? recv(sock, p + done, size - done, 0)
                            : send(sock, p + done, size - done, MSG_NOSIGNAL);
        if (r < 0) {
            if (errno == EAGAIN || errno == EINTR)
                continue;
            return 0;
        }
        if (r == 0)
            break;
        done += (size_t)r;
    }
    return done;
}

// Milliseconds on a clock that setting the system time does not move, so a deadline keeps its
// length. 12 s and 345678901 ns give 12345.
static int64_t monotonic_ms()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (int64_t)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

// Receives size bytes before the deadline: the bytes moved, fewer when the
// peer closed, a receive failed or the deadline passed (then *late is set).
static size_t receive_until(int sock, uint8_t *buf, size_t size, int64_t deadline, bool *late)
{
    size_t done = 0;
    while (done < size) {
        // Recomputed on each pass, so a peer that sends one byte at a time cannot stretch the
        // total wait.
        int64_t left = deadline - monotonic_ms();
        if (left <= 0) {
            *late = true;
            break;
        }
        pollfd p = {sock, POLLIN, 0};
        int n = poll(&p, 1, (int)left);
        if (n < 0 && errno != EINTR)
            break;
        // A poll timeout and an interrupted poll both go back to the deadline test, which alone
        // decides whether time is up.
        if (n <= 0)
            continue;
        ssize_t r = recv(sock, buf + done, size - done, 0);
        if (r < 0) {
            if (errno == EAGAIN || errno == EINTR)
                continue;
            break;
        }
        if (r == 0)
            break;
        done += (size_t)r;
    }
    return done;
}

// Reads the greeting in two parts under one deadline. Asking for 152 bytes at once would leave a
// new-style server and this client waiting for each other until the deadline, and the specific
// message could not be given. On success *size is the export size from bytes 16 to 23; the flags
// and padding after it are read but not examined.
int nbd_receive_negotiate(int sock, uint64_t *size, size_t *block_size)
{
    uint8_t g[NBD_GREETING_SIZE];
    int64_t deadline = monotonic_ms() + NBD_GREETING_SECONDS * 1000;
    bool late = false;
    // The first 16 bytes tell the old-style greeting from the new-style one,
    // whose server waits for the client's options and sends no more.
    size_t got = receive_until(sock, g, 16, deadline, &late);
    if (got == 16 && !memcmp(g, "NBDMAGIC", 8) && !memcmp(g + 8, "IHAVEOPT", 8)) {
        nbd_error(__func__, 329,
                  "the server sent the new-style greeting; it must speak the old-style one "
                  "(nbdkit: --oldstyle)\n");
        return -1;
    }
    if (got == 16)
        got += receive_until(sock, g + 16, sizeof(g) - 16, deadline, &late);
    // Covers a short first part too: got is then below 16 and the second read was skipped.
    if (got != sizeof(g)) {
        if (late)
            nbd_error(__func__, 307, "no greeting from the server within %d seconds\n", NBD_GREETING_SECONDS);
        else
            nbd_error(__func__, 307, "read failed\n");
        return -1;
    }
    if (memcmp(g, "NBDMAGIC", 8)) {
        nbd_error(__func__, 329, "Invalid magic received\n");
        return -1;
    }
    if (be64_at(g + 8) != NBD_CLIENT_MAGIC) {
        nbd_error(__func__, 337, "Bad magic received\n");
        return -1;
    }
    *size = be64_at(g + 16);
    *block_size = 1024;
    return 0;
}

// Layout of the 28 bytes: magic at 0, type at 4, handle at 8, offset at 16, length at 24. For a
// write, the payload has to follow from the caller.
int nbd_send_request(int sock, const NbdRequest *request)
{
    uint8_t b[NBD_REQUEST_SIZE];
    put_be32(b, NBD_REQUEST_MAGIC);
    put_be32(b + 4, request->type);
    put_be64(b + 8, request->handle);
    put_be64(b + 16, request->from);
    put_be32(b + 24, request->len);
    if (nbd_transfer_all(sock, b, sizeof(b), 0) != sizeof(b)) {
        nbd_error(__func__, 451, "writing to socket failed\n");
        return -1;
    }
    return 0;
}

static int nbd_receive_request(int sock, NbdRequest *request)
{
    uint8_t b[NBD_REQUEST_SIZE];
    if (nbd_transfer_all(sock, b, sizeof(b), 1) != sizeof(b)) {
        nbd_error(__func__, 465, "read failed\n");
        return -1;
    }
    uint32_t magic = be32_at(b);
    // A wrong magic means the stream is out of step. There is no resynchronising, so the
    // connection is of no further use.
    if (magic != NBD_REQUEST_MAGIC) {
        nbd_error(__func__, 489, "invalid magic (got 0x%x)\n", magic);
        return -1;
    }
    request->type = be32_at(b + 4);
    request->handle = be64_at(b + 8);
    request->from = be64_at(b + 16);
    request->len = be32_at(b + 24);
    return 0;
}

// Takes just the 16-byte header off the socket. After a successful read request the data follows
// it, and the caller must receive those bytes before the next reply.
int nbd_receive_reply(int sock, NbdReply *reply)
{
    uint8_t b[NBD_REPLY_SIZE];
    if (nbd_transfer_all(sock, b, sizeof(b), 1) != sizeof(b)) {
        nbd_error(__func__, 504, "read failed\n");
        return -1;
    }
    uint32_t magic = be32_at(b);
    if (magic != NBD_REPLY_MAGIC) {
        nbd_error(__func__, 524, "invalid magic (got 0x%x)\n", magic);
        return -1;
    }
    reply->error = be32_at(b + 4);
    reply->handle = be64_at(b + 8);
    return 0;
}

static int nbd_send_reply(int sock, const NbdReply *reply)
{
    uint8_t b[NBD_REPLY_SIZE];
    put_be32(b, NBD_REPLY_MAGIC);
    put_be32(b + 4, reply->error);
    put_be64(b + 8, reply->handle);
    if (nbd_transfer_all(sock, b, sizeof(b), 0) != sizeof(b)) {
        nbd_error(__func__, 547, "writing to socket failed\n");
        return -1;
    }
    return 0;
}

int nbd_negotiate(int sock, uint64_t size)
{
    // Zeroed because the last 124 of the 152 bytes, after the flags word, are sent as padding.
    uint8_t g[NBD_GREETING_SIZE] = {};
    memcpy(g, "NBDMAGIC", 8);
    put_be64(g + 8, NBD_CLIENT_MAGIC);
    put_be64(g + 16, size);
    // Clients of the published protocol refuse a greeting without this flag.
    put_be32(g + 24, NBD_FLAG_HAS_FLAGS);
    if (nbd_transfer_all(sock, g, sizeof(g), 0) != sizeof(g)) {
        nbd_error(__func__, 289, "write failed\n");
        return -1;
    }
    return 0;
}

// The caller supplies data as a buffer of data_size bytes, which also caps the request length.
// size is the length of the export and dev_offset its start on the device. *offset grows by the
// length of each successful read or write. Refused requests get no reply: -1 leaves unread payload
// behind, so the connection should be dropped.
int nbd_trip(BlockDevice *bs, int sock, uint64_t size, uint64_t dev_offset, uint64_t *offset,
             int read_only, uint8_t *data, int data_size)
{
    NbdRequest request;
    if (nbd_receive_request(sock, &request) < 0)
        return -1;
    if (request.len > (uint32_t)data_size) {
        nbd_error(__func__, 567, "len (%u) is larger than max len (%u)\n", request.len,
                  (uint32_t)data_size);
        return -1;
    }
    // The wrap test must precede the end test: from = 2^64 - 512 with len = 1024 sums to 512,
    // which would pass as inside the export.
    if (request.from + request.len < request.from) {
        nbd_error(__func__, 574, "integer overflow detected! you're probably being attacked\n");
        return -1;
    }
    if (request.from + request.len > size) {
        nbd_error(__func__, 582, "From: %" PRIu64 ", Len: %u, Size: %" PRIu64 ", Offset: %" PRIu64 "\n\n",
                  request.from, request.len, size, dev_offset);
        nbd_error(__func__, 583, "requested operation past EOF--bad client?\n");
        return -1;
    }
    NbdReply reply = {0, request.handle};
    // Byte transfers: a request need not start or end on a sector.
    int64_t at = (int64_t)(request.from + dev_offset);
    switch (request.type) {
    case NBD_READ:
        // The device is read before the reply goes out, since the success header cannot be taken
        // back once sent.
        if (bdrv_read_bytes(bs, at, data, (int)request.len) < 0) {
            nbd_error(__func__, 599, "reading from file failed\n");
            return -1;
        }
        *offset += request.len;
        if (nbd_send_reply(sock, &reply) < 0)
            return -1;
        if (nbd_transfer_all(sock, data, request.len, 0) != request.len) {
            nbd_error(__func__, 613, "writing to socket failed\n");
            return -1;
        }
        return 0;
    case NBD_WRITE:
        // The payload is taken off the socket even for a read-only export; otherwise its bytes
        // would be parsed as the next request header.
        if (nbd_transfer_all(sock, data, request.len, 1) != request.len) {
            nbd_error(__func__, 624, "reading from socket failed\n");
            return -1;
        }
        if (read_only) {
            reply.error = 1;
        } else {
            if (bdrv_write_bytes(bs, at, data, (int)request.len) < 0) {
                nbd_error(__func__, 637, "writing to file failed\n");
                return -1;
            }
            *offset += request.len;
        }
        return nbd_send_reply(sock, &reply) < 0 ? -1 : 0;
    case NBD_DISCONNECT:
        // Separates an orderly end from the -1 paths, which leave errno at 22.
        errno = 0;
        return 1;
    default:
        nbd_error(__func__, 653, "invalid request type (%u) received\n", request.type);
        return -1;
    }
}
