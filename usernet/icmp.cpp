// ICMP of the user-mode stack: echo for the gateway, pseudo-pings through
// host datagram sockets for other addresses, and error reports.
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <sys/socket.h>

#include "usernet/usernet_internal.h"

static const char pseudo_ping_text[] =
    "This is a pseudo-PING packet used by Slirp to emulate ICMP ECHO-REQUEST packets.\n";

// 1: no error may be sent about an ICMP message of this type.
static const uint8_t error_suppressed[19] = {0, 1, 1, 1, 1, 1, 1, 1, 0, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0};

struct __attribute__((packed)) IcmpHeader {
    uint8_t type, code;
    uint16_t sum;
    uint16_t id, seq;
};

// An echo nobody answers keeps its host socket until it expires: a guest
// pinging fast would run the process out of descriptors, so only the
// newest few wait.
static void bound_pseudo_pings(UserNetStack *s)
{
    int n = 0;
    UserNetSocket *oldest = nullptr;
    for (UserNetSocket *so = s->udp_list; so; so = so->next)
        if (so->proto == IPPROTO_ICMP) {
            n++;
            oldest = so;
        }
    if (n >= PING_MAX_SOCKETS)
        usernet_udp_detach(oldest);
}

void usernet_icmp_receive(PacketBuf *m, int hlen)
{
    UserNetStack *s = m->stack;
    IpHeader *ip = reinterpret_cast<IpHeader *>(m->data);
    int icmplen = ip->len;
    if (icmplen < 8 || m->len < hlen + icmplen ||
        usernet_checksum_bytes(m->data + hlen, icmplen, 0) != 0) {
        packet_buf_free(m);
        return;
    }
    IcmpHeader *icp = reinterpret_cast<IcmpHeader *>(m->data + hlen);
    if (icp->type != ICMP_ECHO) {
        packet_buf_free(m);
        return;
    }
    icp->type = ICMP_ECHOREPLY;
    if (ip->dst == s->host) {
        usernet_icmp_reflect(m);
        return;
    }
    bound_pseudo_pings(s);
    UserNetSocket *so = usernet_socket_new(s);
    if (usernet_udp_attach(so) < 0) {
        usernet_socket_free(so);
        packet_buf_free(m);
        return;
    }
    // Errors about the echo quote all of it.
    ip->len = (uint16_t)(ip->len + hlen);
    so->saved = m;
    so->faddr = ip->dst;
    so->fport = htons(7);
    so->laddr = ip->src;
    so->lport = htons(9);
    so->tos = ip->tos;
    so->proto = IPPROTO_ICMP;
    so->state = SS_CONNECTED;
    struct sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = usernet_host_target(s, so->faddr);
    to.sin_port = so->fport;
    if (sendto(so->fd, pseudo_ping_text, sizeof(pseudo_ping_text) - 1, MSG_NOSIGNAL,
               reinterpret_cast<struct sockaddr *>(&to), sizeof(to)) < 0) {
        usernet_icmp_error(m, ICMP_UNREACH, ICMP_UNREACH_NET, 0);
        usernet_udp_detach(so);
    }
}

void usernet_icmp_reflect(PacketBuf *m)
{
    IpHeader *ip = reinterpret_cast<IpHeader *>(m->data);
    int hlen = (ip->vhl & 0x0f) << 2;
    int icmplen = m->len - hlen;
    IcmpHeader *icp = reinterpret_cast<IcmpHeader *>(m->data + hlen);
    icp->sum = 0;
    icp->sum = usernet_checksum_bytes(m->data + hlen, icmplen, 0);
    usernet_ip_strip_options(m);
    ip->len = (uint16_t)(icmplen + 20);
    ip->ttl = 255;
    uint32_t t = ip->src;
    ip->src = ip->dst;
    ip->dst = t;
    usernet_ip_output(nullptr, m);
}

void usernet_icmp_error(PacketBuf *m, int type, int code, int minsize)
{
    if ((type != ICMP_UNREACH && type != ICMP_TIMXCEED) || !m)
        return;
    IpHeader *ip = reinterpret_cast<IpHeader *>(m->data);
    int hlen = (ip->vhl & 0x0f) << 2;
    if (ip->off & IP_OFFMASK)
        return;
    if (ip->proto == IPPROTO_ICMP) {
        if (m->len <= hlen)
            return;
        int t = m->data[hlen];
        if (t > 18 || error_suppressed[t])
            return;
    }
    UserNetStack *s = m->stack;
    int qlen = minsize ? hlen + 8 : ip->len;
    if (qlen > 548)
        qlen = 548;
    if (qlen > m->len)
        qlen = m->len;
    PacketBuf *e = packet_buf_get(s);
    if (!e)
        return;
    packet_buf_reserve(e, PB_HEADROOM + 28 + m->len + 548);
    e->data += PB_HEADROOM;
    e->len = 28 + qlen;
    IpHeader *eip = reinterpret_cast<IpHeader *>(e->data);
    IcmpHeader *icp = reinterpret_cast<IcmpHeader *>(e->data + 20);
    uint8_t *quote = e->data + 28;
    memcpy(quote, m->data, (size_t)qlen);
    IpHeader *qip = reinterpret_cast<IpHeader *>(quote);
    qip->len = htons(qip->len);
    qip->id = htons(qip->id);
    qip->off = htons(qip->off);
    icp->type = (uint8_t)type;
    icp->code = (uint8_t)code;
    icp->id = icp->seq = 0;
    icp->sum = 0;
    icp->sum = usernet_checksum_bytes(e->data + 20, 8 + qlen, 0);
    memset(eip, 0, 20);
    eip->vhl = 0x45;
    eip->tos = (uint8_t)((ip->tos & 0x1e) | 0xc0);
    eip->len = (uint16_t)e->len;
    eip->ttl = 255;
    eip->proto = IPPROTO_ICMP;
    eip->dst = ip->src;
    eip->src = s->host;
    usernet_ip_output(nullptr, e);
}
