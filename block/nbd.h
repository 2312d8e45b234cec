// The NBD protocol with its fixed 152-byte greeting: TCP sockets, the
// client's negotiation, requests and replies, and the server's greeting and
// request step.
#pragma once
#include "block/block.h"

#include <cstddef>
#include <cstdint>

enum { NBD_READ = 0, NBD_WRITE = 1, NBD_DISCONNECT = 2 };

struct NbdRequest {
    uint32_t type;     // NBD_READ, NBD_WRITE, NBD_DISCONNECT
    uint64_t handle;   // copied into the reply
    uint64_t from;     // bytes
    uint32_t len;      // bytes
};

struct NbdReply {
    uint32_t error;    // 0 = success
    uint64_t handle;
};

// A listening or connected IPv4 stream socket, or -1.
int nbd_tcp_listen(const char *host, uint16_t port);
int nbd_tcp_connect(const char *host, uint16_t port);
// Local sockets are not offered: errno 4096, -1.
int nbd_unix_connect(const char *path);
// Bytes moved; fewer than size when the peer closed or a transfer failed.
size_t nbd_transfer_all(int sock, void *buf, size_t size, int do_read);

// The functions below return 0, or -1 with errno 22 after a message on stderr.
// The greeting must come within a few seconds and be the old-style one.
int nbd_receive_negotiate(int sock, uint64_t *size, size_t *block_size);
int nbd_send_request(int sock, const NbdRequest *request);
int nbd_receive_reply(int sock, NbdReply *reply);
int nbd_negotiate(int sock, uint64_t size);
// Serves one request from the device: 0, 1 after a disconnect request, -1.
int nbd_trip(BlockDevice *bs, int sock, uint64_t size, uint64_t dev_offset, uint64_t *offset,
             int read_only, uint8_t *data, int data_size);
