// "nbd" client: a disk exported by an NBD server, one synchronous
// request-reply exchange per read or write.
#include "block/image_formats.h"
#include "block/nbd.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

// Maps block reads and writes onto a socket that carries one request at a time. Opening parses the
// name, connects and negotiates, and only then fills the state. Read data follows the server's
// reply, while write data goes out before the reply is awaited. Closing sends a disconnect request
// and does not wait for an answer.
struct NbdClientState {
    int socket;
    uint64_t export_size;   // bytes
    size_t block_size;      // bytes
};

static NbdClientState *state_of(BlockDevice *bs)
{
    return static_cast<NbdClientState *>(bs->format_state);
}

// The device's address is unique among live devices and needs no counter. It is the same for each
// request of a device, so it cannot tell two outstanding requests apart.
static uint64_t handle_of(BlockDevice *bs)
{
    return (uint64_t)(uintptr_t)bs;
}

static int nbd_open(BlockDevice *bs, const char *filename, int flags)
{
    NbdClientState *s = state_of(bs);
    if ((flags & BLK_OPEN_CREATE) || strncmp(filename, "nbd:", 4))
        return -EINVAL;
    const char *rest = filename + 4;
    if (!strncmp(rest, "unix:", 5)) {
        if (rest[5] != '/')
            return -EINVAL;
        if (nbd_unix_connect(rest + 5) < 0)
            return BLK_ENOTSUP;
    }
    char host[128];
    // Works on a copy because the colon is overwritten to split it: "nbd:disks:5000" gives host
    // "disks" and port 5000.
    text_copy_bounded(host, sizeof(host), rest);
    char *colon = strchr(host, ':');
    if (!colon)
        return -EINVAL;
    *colon = '\0';
    char *end;
    // Cleared so that a failed connect which sets no errno is reported as -EIO below. A port too
    // large for strtoul leaves earlier, through the range test.
    errno = 0;
    unsigned long port = strtoul(colon + 1, &end, 0);
    if (end == colon + 1 || port > 65535)
        return -EINVAL;
    int sock = nbd_tcp_connect(host, (uint16_t)port);
    if (sock < 0)
        return errno ? -errno : -EIO;
    uint64_t size;
    size_t block_size;
    // The socket is not in the state yet, so a failed negotiation has to close it here.
    if (nbd_receive_negotiate(sock, &size, &block_size) < 0) {
        close(sock);
        return -EINVAL;
    }
    s->socket = sock;
    s->export_size = size;
    s->block_size = block_size;
    return 0;
}

// The reply to the request just sent: 0, or -EIO for any error the server
// reports (its error words are not this host's numbers).
static int receive_reply(BlockDevice *bs)
{
    NbdReply reply;
    if (nbd_receive_reply(state_of(bs)->socket, &reply) < 0)
        return -errno;
    if (reply.error)
        return -EIO;
    if (reply.handle != handle_of(bs))
        return -EIO;
    return 0;
}

static int nbd_read(BlockDevice *bs, int64_t sector, uint8_t *buf, int n)
{
    NbdClientState *s = state_of(bs);
    NbdRequest request = {NBD_READ, handle_of(bs), (uint64_t)sector * SECTOR_SIZE,
                          (uint32_t)n * SECTOR_SIZE};
    if (nbd_send_request(s->socket, &request) < 0)
        return -errno;
    // Data follows only a successful reply, so an error must return before the transfer, which
    // would otherwise wait for bytes that are not coming.
    int ret = receive_reply(bs);
    if (ret < 0)
        return ret;
    size_t len = (size_t)n * SECTOR_SIZE;
    return nbd_transfer_all(s->socket, buf, len, 1) == len ? 0 : -EIO;
}

static int nbd_write(BlockDevice *bs, int64_t sector, const uint8_t *buf, int n)
{
    NbdClientState *s = state_of(bs);
    NbdRequest request = {NBD_WRITE, handle_of(bs), (uint64_t)sector * SECTOR_SIZE,
                          (uint32_t)n * SECTOR_SIZE};
    if (nbd_send_request(s->socket, &request) < 0)
        return -errno;
    size_t len = (size_t)n * SECTOR_SIZE;
    if (nbd_transfer_all(s->socket, const_cast<uint8_t *>(buf), len, 0) != len)
        return -EIO;
    return receive_reply(bs);
}

static void nbd_close(BlockDevice *bs)
{
    NbdClientState *s = state_of(bs);
    NbdRequest request = {NBD_DISCONNECT, handle_of(bs), 0, 0};
    nbd_send_request(s->socket, &request);
    close(s->socket);
    s->socket = -1;
}

static int64_t nbd_length(BlockDevice *bs)
{
    return (int64_t)state_of(bs)->export_size;
}

static BlockFormat nbd_format = {
    .name = "nbd",
    .state_size = sizeof(NbdClientState),
    .open = nbd_open,
    .read = nbd_read,
    .write = nbd_write,
    .close = nbd_close,
    .protocol = "nbd",
    .length = nbd_length,
};

void nbd_register(void)
{
    bdrv_register_format(&nbd_format);
}
