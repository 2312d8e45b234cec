// Rewrites of the protocols that carry addresses or ports in their payload
// (FTP, kshell, IRC DCC, ident, the port-7070 audio control), so that they
// work through the stack's address translation.
#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <sys/socket.h>

#include "usernet/usernet_internal.h"

enum { EMU_FTP = 2, EMU_KSH = 3, EMU_IRC = 4, EMU_REALAUDIO = 5, EMU_IDENT = 7 };

// Where a peer on the host side reaches this connection's host socket.
static uint32_t host_side_addr(UserNetSocket *so)
{
    struct sockaddr_in a = {};
    socklen_t n = sizeof(a);
    if (so->fd >= 0 && getsockname(so->fd, reinterpret_cast<struct sockaddr *>(&a), &n) == 0 &&
        a.sin_addr.s_addr)
        return a.sin_addr.s_addr;
    return usernet_loopback_addr;
}

static uint32_t host_side_peer(UserNetSocket *so)
{
    struct sockaddr_in a = {};
    socklen_t n = sizeof(a);
    if (so->fd >= 0 && getpeername(so->fd, reinterpret_cast<struct sockaddr *>(&a), &n) == 0)
        return a.sin_addr.s_addr;
    return 0;
}

// A listener for one connection toward the guest's address and port.
static UserNetSocket *listen_once(UserNetSocket *so, uint32_t laddr, uint16_t lport)
{
    UserNetSocket *l = usernet_tcp_listen(so->stack, 0, 0, laddr, lport, SS_ACCEPT_ONCE);
    if (l)
        l->accept_from = host_side_peer(so);
    return l;
}

// The buffer's data as text with room for the NUL and for a rewrite that
// may be longer than the original.
static char *as_text(PacketBuf *m, int extra)
{
    packet_buf_reserve(m, (int)(m->data - m->storage()) + m->len + extra + 1);
    m->data[m->len] = '\0';
    return reinterpret_cast<char *>(m->data);
}

static void emulate_ftp(UserNetSocket *so, PacketBuf *m)
{
    char *text = as_text(m, 320);
    unsigned n[6];
    char rest[257] = "";
    int k = 0;
    char *at = strstr(text, "ORT");
    const char *fmt_out;
    if (at) {
        k = sscanf(at, "ORT %u,%u,%u,%u,%u,%u\r\n%256[^\177]", &n[0], &n[1], &n[2], &n[3], &n[4], &n[5], rest);
        fmt_out = "ORT %u,%u,%u,%u,%u,%u\r\n%s";
    } else if ((at = strstr(text, "27 Entering"))) {
        k = sscanf(at, "27 Entering Passive Mode (%u,%u,%u,%u,%u,%u)\r\n%256[^\177]", &n[0], &n[1], &n[2],
                   &n[3], &n[4], &n[5], rest);
        fmt_out = "27 Entering Passive Mode (%u,%u,%u,%u,%u,%u)\r\n%s";
    } else {
        return;
    }
    if (k < 6)
        return;
    uint32_t laddr = htonl(n[0] << 24 | (n[1] & 255) << 16 | (n[2] & 255) << 8 | (n[3] & 255));
    uint16_t lport = htons((uint16_t)((n[4] & 255) << 8 | (n[5] & 255)));
    UserNetSocket *l = listen_once(so, laddr, lport);
    if (!l)
        return;
    uint8_t a[4];
    uint32_t host = host_side_addr(so);
    memcpy(a, &host, 4);
    uint16_t port = ntohs(l->fport);
    int room = (int)(m->storage() + m->capacity - reinterpret_cast<uint8_t *>(at)) - 1;
    int len = snprintf(at, (size_t)room, fmt_out, a[0], a[1], a[2], a[3], port >> 8, port & 255,
                       k > 6 ? rest : "");
    if (len >= room)
        len = room - 1;
    m->len = (int)(at - text) + len;
}

static void emulate_kshell(UserNetSocket *so, PacketBuf *m)
{
    so->emu = 0;
    if (m->len < 2 || m->data[m->len - 1] != 0)
        return;
    unsigned port = 0;
    for (int i = 0; i < m->len - 1; i++) {
        if (m->data[i] < '0' || m->data[i] > '9')
            return;
        port = port * 10 + (m->data[i] - '0');
        if (port > 65535)
            return;
    }
    if (!port)
        return;
    UserNetSocket *l = listen_once(so, so->laddr, htons((uint16_t)port));
    if (!l)
        return;
    char *text = as_text(m, 8);
    m->len = snprintf(text, 8, "%u", ntohs(l->fport)) + 1;
}

static void emulate_irc(UserNetSocket *so, PacketBuf *m)
{
    char *text = as_text(m, 600);
    char *at = strstr(text, "DCC");
    if (!at)
        return;
    char name[257];
    unsigned addr, port, size = 0, kind;
    if (sscanf(at, "DCC CHAT %256s %u %u", name, &addr, &port) == 3)
        kind = 0;
    else if (sscanf(at, "DCC SEND %256s %u %u %u", name, &addr, &port, &size) == 4)
        kind = 1;
    else if (sscanf(at, "DCC MOVE %256s %u %u %u", name, &addr, &port, &size) == 4)
        kind = 2;
    else
        return;
    UserNetSocket *l = usernet_tcp_listen(so->stack, 0, 0, htonl(addr), htons((uint16_t)port), SS_ACCEPT_ONCE);
    if (!l)
        return;
    unsigned long host = ntohl(host_side_addr(so));
    int room = (int)(m->storage() + m->capacity - reinterpret_cast<uint8_t *>(at)) - 1;
    int len;
    if (kind == 0)
        len = snprintf(at, (size_t)room, "DCC CHAT chat %lu %u%c\n", host, ntohs(l->fport), 1);
    else
        len = snprintf(at, (size_t)room, "DCC %s %s %lu %u %u%c\n", kind == 1 ? "SEND" : "MOVE", name, host,
                       ntohs(l->fport), size, 1);
    if (len >= room)
        len = room - 1;
    m->len = (int)(at - text) + len;
}

static void emulate_ident(UserNetSocket *so, PacketBuf *m)
{
    SocketRing *r = &so->snd;
    // The query collects in the ring unsent (count stays); it never grows
    // past the ring.
    uint32_t used = (uint32_t)((r->write - r->read + (long)r->size) % (long)r->size);
    if (r->count)
        used = r->count;
    uint32_t room = r->size - used - 1;
    uint32_t n = (uint32_t)m->len < room ? (uint32_t)m->len : room;
    uint32_t first = (uint32_t)(r->data + r->size - r->write);
    if (first > n)
        first = n;
    memcpy(r->write, m->data, first);
    memcpy(r->data, m->data + first, n - first);
    r->write += n;
    if (r->write >= r->data + r->size)
        r->write -= r->size;
    used += n;
    bool line = memchr(m->data, '\r', (size_t)m->len) || memchr(m->data, '\n', (size_t)m->len);
    packet_buf_free(m);
    if (!line)
        return;
    char text[128];
    uint32_t c = used < sizeof(text) - 1 ? used : (uint32_t)sizeof(text) - 1;
    socket_ring_copy_out(r, 0, c, reinterpret_cast<uint8_t *>(text));
    text[c] = '\0';
    unsigned n1, n2;
    if (sscanf(text, "%u%*[ ,]%u", &n1, &n2) != 2) {
        // Not a query we can map: it goes on as it is.
        r->count = used;
        return;
    }
    for (UserNetSocket *t = so->stack->tcp_list; t; t = t->next) {
        if (t->laddr == so->laddr && t->lport == htons((uint16_t)n2) && t->faddr == so->faddr &&
            t->fport == htons((uint16_t)n1)) {
            struct sockaddr_in a = {};
            socklen_t al = sizeof(a);
            if (t->fd >= 0 && getsockname(t->fd, reinterpret_cast<struct sockaddr *>(&a), &al) == 0)
                n2 = ntohs(a.sin_port);
            break;
        }
    }
    int len = snprintf(text, sizeof(text), "%u,%u\r\n", n1, n2);
    r->read = r->data;
    memcpy(r->data, text, (size_t)len);
    r->write = r->data + len;
    r->count = (uint32_t)len;
}

// Shared by every connection of every stack, as the handshake may span them.
static int realaudio_state;

static void emulate_realaudio(UserNetSocket *so, PacketBuf *m)
{
    uint8_t *p = m->data, *end = m->data + m->len;
    while (p < end) {
        switch (realaudio_state) {
        case 0:
            realaudio_state = *p == 'P' ? 1 : 0;
            break;
        case 1:
            realaudio_state = *p == 'N' ? 2 : *p == 'P' ? 1 : 0;
            break;
        case 2:
            realaudio_state = *p == 'A' ? 3 : 0;
            break;
        case 3:
            realaudio_state = *p == 0 ? 4 : 0;
            break;
        case 4:
            realaudio_state = 5;    // the version byte
            break;
        case 5:
            if (p + 1 >= end)
                return;
            p += p[1] == 2 ? 8 : 4;
            realaudio_state = 6;
            continue;
        case 6: {
            if (p + 1 >= end)
                return;
            unsigned lport = (unsigned)(p[0] << 8 | p[1]);
            if (lport < 6970)
                lport += 256;
            if (lport < 6970 || lport > 7170)
                return;
            unsigned hport;
            for (hport = 6970; hport <= 7070; hport++)
                if (usernet_udp_listen(so->stack, 0, htons((uint16_t)hport), so->laddr,
                                       htons((uint16_t)lport), SS_ACCEPT_ONCE))
                    break;
            if (hport > 7070)
                hport = 0;
            p[0] = (uint8_t)(hport >> 8);
            p[1] = (uint8_t)hport;
            realaudio_state = 0;
            return;
        }
        }
        p++;
    }
}

int usernet_tcp_emulation(UserNetSocket *so, PacketBuf *m)
{
    switch (so->emu) {
    case EMU_FTP:
        emulate_ftp(so, m);
        return 1;
    case EMU_KSH:
        emulate_kshell(so, m);
        return 1;
    case EMU_IRC:
        emulate_irc(so, m);
        return 1;
    case EMU_REALAUDIO:
        emulate_realaudio(so, m);
        return 1;
    case EMU_IDENT:
        emulate_ident(so, m);
        return 0;
    default:
        so->emu = 0;
        return 1;
    }
}
