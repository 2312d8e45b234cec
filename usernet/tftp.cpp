// The user-mode stack's TFTP server: read requests for files below the
// prefix folder, in octet mode, with the "tsize" option.
#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "runtime/cutils.h"
#include "usernet/usernet_internal.h"

// Answers guest read requests by claiming a slot in the stack's session table, checking the
// request and sending the first block. From then on the guest drives the transfer: each
// acknowledgement finds its session by address and port and fetches the block after it. No file
// stays open between packets; the session keeps just the path, and the block number gives the
// offset. A session ends on an error, on a block shorter than 512 bytes, or when its slot is
// reused after standing idle.
enum {
    TFTP_RRQ = 1,
    TFTP_DATA = 3,
    TFTP_ACK = 4,
    TFTP_ERROR = 5,
    TFTP_OACK = 6,
    TFTP_BLOCK = 512,
    TFTP_IDLE_MS = 5000,
    TFTP_NAME_MAX = 512,
};

// What the reply needs of the request: where it came from and went to.
struct TftpRequest {
    // Addresses and ports stay as the packet carries them, and p points into that packet, so a
    // request is valid only while the packet is being served.
    uint32_t src, dst;
    uint16_t sport, dport;
    const uint8_t *p;           // from the opcode
    int len;
};

// A null stack marks the slot as free, which is what the table searches test.
static void session_end(TftpSession *t)
{
    mem_free(t->path);
    t->path = nullptr;
    t->stack = nullptr;
}

void usernet_tftp_close_all(UserNetStack *s)
{
    for (TftpSession &t : s->tftp)
        if (t.stack)
            session_end(&t);
}

static PacketBuf *reply_buf(UserNetStack *s)
{
    PacketBuf *m = packet_buf_get(s);
    if (!m)
        return nullptr;
    // Leaves room in front of the payload for the 20-byte IP and 8-byte UDP headers.
    m->data += PB_HEADROOM + 28;
    return m;
}

static void send_reply(UserNetStack *s, PacketBuf *m, TftpSession *t, const TftpRequest *rq)
{
    // The reply comes from the address and port the guest wrote to, and goes to the client stored
    // in the session.
    usernet_udp_send(nullptr, m, rq->dst, rq->dport, t->client_addr, t->client_port, 0x10);
}

// Also ends the session, even when no buffer was available for the message, so callers must return
// without using t again.
static void send_error(UserNetStack *s, TftpSession *t, const TftpRequest *rq, int code,
                       const char *msg)
{
    PacketBuf *m = reply_buf(s);
    if (m) {
        int n = (int)strlen(msg);
        m->data[0] = 0;
        m->data[1] = TFTP_ERROR;
        m->data[2] = (uint8_t)(code >> 8);
        m->data[3] = (uint8_t)code;
        memcpy(m->data + 4, msg, (size_t)n + 1);
        // Four bytes of opcode and code, the text and its terminating zero: "File not found" makes
        // 14 + 5 = 19.
        m->len = n + 5;
        send_reply(s, m, t, rq);
    }
    session_end(t);
}

// Opens the session's file for reading: a regular file (links followed).
static int open_file(TftpSession *t)
{
    int fd = open(t->path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat st;
    if (fstat(fd, &st) < 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return -1;
    }
    return fd;
}

static void send_block(UserNetStack *s, TftpSession *t, const TftpRequest *rq, unsigned block)
{
    // Block numbers have 16 bits on the wire. An acknowledgement of 65535 asks for 65536 and ends
    // the session here, which limits a transfer to 65535 * 512 bytes.
    if (block == 0 || block > 65535) {
        session_end(t);
        return;
    }
    PacketBuf *m = reply_buf(s);
    if (!m)
        return;
    int fd = open_file(t);
    if (fd < 0) {
        packet_buf_free(m);
        send_error(s, t, rq, 1, "File not found");
        return;
    }
    // The offset comes from the block number alone, so block 3 starts at 1024 and a repeated
    // acknowledgement just reads the same block again.
    int n = (int)pread(fd, m->data + 4, TFTP_BLOCK, (off_t)(block - 1) * TFTP_BLOCK);
    close(fd);
    if (n < 0)
        n = 0;
    m->data[0] = 0;
    m->data[1] = TFTP_DATA;
    m->data[2] = (uint8_t)(block >> 8);
    m->data[3] = (uint8_t)block;
    m->len = 4 + n;
    send_reply(s, m, t, rq);
    // A short block tells the client the file is complete. A file of 1024 bytes therefore needs a
    // third, empty block after two full ones.
    if (n == TFTP_BLOCK)
        t->last_active = usernet_now;
    else
        session_end(t);
}

// A name that could leave the folder: any ".." component.
static int name_escapes(const char *name)
{
    // Compares whole components: "a/../b" is refused, "a..b" is not.
    for (const char *p = name; *p;) {
        const char *e = strchr(p, '/');
        size_t n = e ? (size_t)(e - p) : strlen(p);
        if (n == 2 && p[0] == '.' && p[1] == '.')
            return 1;
        if (!e)
            break;
        p = e + 1;
    }
    // A trailing slash is refused as well, since it names a folder; an empty name passes this
    // test.
    size_t len = strlen(name);
    return len && name[len - 1] == '/';
}

static void handle_rrq(UserNetStack *s, const TftpRequest *rq)
{
    TftpSession *t = nullptr;
    for (TftpSession &c : s->tftp) {
        // Takes the first slot that is free or has been idle for more than five seconds. If there
        // is none, the request is dropped without a reply.
        if (!c.stack || usernet_now - c.last_active > TFTP_IDLE_MS) {
            t = &c;
            break;
        }
    }
    if (!t)
        return;
    // An expired session still owns its path, and wiping the slot first would lose the pointer.
    mem_free(t->path);
    *t = TftpSession{};
    t->stack = s;
    t->client_addr = rq->src;
    t->client_port = rq->sport;
    t->last_active = usernet_now;

    if (!s->tftp_prefix) {
        send_error(s, t, rq, 2, "Access violation");
        return;
    }
    const uint8_t *p = rq->p + 2;
    int left = rq->len - 2;
    int k = 0;
    // Stops at 511 characters at most, so the name and its terminator fit the 512-byte array.
    // Running into either limit means no terminator was found.
    while (k < left && k < TFTP_NAME_MAX && p[k])
        k++;
    if (k >= left || k >= TFTP_NAME_MAX) {
        send_error(s, t, rq, 2, "Access violation");
        return;
    }
    char name[TFTP_NAME_MAX];
    memcpy(name, p, (size_t)k);
    name[k] = '\0';
    p += k + 1;
    left -= k + 1;
    // "octet" with its terminating zero takes six bytes, so the comparison below stays inside the
    // packet.
    if (left < 6) {
        send_error(s, t, rq, 2, "Access violation");
        return;
    }
    if (memcmp(p, "octet", 6)) {
        send_error(s, t, rq, 4, "Unsupported transfer mode");
        return;
    }
    p += 6;
    left -= 6;
    if (name_escapes(name)) {
        send_error(s, t, rq, 2, "Access violation");
        return;
    }
    // The two extra bytes are for the slash and the terminating zero.
    size_t plen = strlen(s->tftp_prefix) + 1 + strlen(name) + 1;
    t->path = static_cast<char *>(mem_alloc(plen));
    snprintf(t->path, plen, "%s/%s", s->tftp_prefix, name);
    int fd = open_file(t);
    if (fd < 0) {
        send_error(s, t, rq, 1, "File not found");
        return;
    }
    close(fd);
    // With a zero as the packet's last byte, every option string ends inside the packet, which
    // strcmp and strtoul below depend on.
    if (rq->p[rq->len - 1] != 0) {
        send_error(s, t, rq, 2, "Access violation");
        return;
    }
    while (left > 0) {
        const char *opt = reinterpret_cast<const char *>(p);
        int on = (int)strnlen(opt, (size_t)left);
        // The name reaches the end of the packet, so no value follows it.
        if (on + 1 >= left) {
            send_error(s, t, rq, 2, "Access violation");
            return;
        }
        const char *val = opt + on + 1;
        int vn = (int)strnlen(val, (size_t)(left - on - 1));
        if (!strcmp(opt, "tsize")) {
            unsigned long size = strtoul(val, nullptr, 10);
            // A value of 0 asks for the file's size; any other number is sent back as given.
            if (size == 0) {
                struct stat st;
                if (stat(t->path, &st) < 0) {
                    send_error(s, t, rq, 1, "File not found");
                    return;
                }
                size = (unsigned long)st.st_size;
            }
            PacketBuf *m = reply_buf(s);
            if (m) {
                m->data[0] = 0;
                m->data[1] = TFTP_OACK;
                int n = 2;
                memcpy(m->data + n, "tsize", 6);
                n += 6;
                n += snprintf(reinterpret_cast<char *>(m->data + n), 24, "%lu", size) + 1;
                m->len = n;
                send_reply(s, m, t, rq);
            }
        }
        // Steps over name, value and both zeros: "tsize" with "0" takes 5 + 1 + 1 + 1 = 8 bytes.
        p += on + 1 + vn + 1;
        left -= on + 1 + vn + 1;
    }
    send_block(s, t, rq, 1);
}

void usernet_tftp_serve(PacketBuf *m)
{
    UserNetStack *s = m->stack;
    IpHeader *ip = reinterpret_cast<IpHeader *>(m->data);
    UdpHeader *uh = reinterpret_cast<UdpHeader *>(m->data + 20);
    TftpRequest rq = {ip->src, ip->dst, uh->sport, uh->dport, m->data + 28, m->len - 28};
    // Four bytes cover the opcode and an acknowledgement's block number, the fields read below
    // without further checks.
    if (rq.len < 4)
        return;
    int op = (rq.p[0] << 8) | rq.p[1];
    if (op == TFTP_RRQ) {
        handle_rrq(s, &rq);
    } else if (op == TFTP_ACK) {
        for (TftpSession &t : s->tftp) {
            if (t.stack && t.client_addr == rq.src && t.client_port == rq.sport) {
                // Acknowledging block n fetches n + 1. The sum is not cut to 16 bits, so
                // send_block can see 65536 and stop.
                send_block(s, &t, &rq, ((rq.p[2] << 8) | rq.p[3]) + 1u);
                break;
            }
        }
    }
}
