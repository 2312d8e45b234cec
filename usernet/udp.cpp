// UDP of the user-mode stack: guest flows mapped onto host datagram
// sockets, with the DHCP and TFTP ports served in the stack.
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "usernet/usernet_internal.h"

enum { UDP_LIFETIME_MS = 240000, DNS_LIFETIME_MS = 10000 };

struct PortPolicy {
    uint16_t lport, fport;
    uint8_t tos, emu;
};
static const PortPolicy udp_ports[] = {
    {0, 53, 0x10, 0},
    {517, 517, 0x10, 1},
    {518, 518, 0x10, 2},
    {0, 7648, 0x10, 3},
};

uint32_t usernet_host_target(UserNetStack *s, uint32_t daddr)
{
    if (!usernet_in_network(s, daddr))
        return daddr;
    return daddr == s->dns ? usernet_dns_addr : usernet_loopback_addr;
}

int usernet_errno_to_unreach(int err)
{
    if (err == EHOSTUNREACH)
        return ICMP_UNREACH_HOST;
    if (err == ENETUNREACH)
        return ICMP_UNREACH_NET;
    return ICMP_UNREACH_PORT;
}

static uint32_t pseudo_sum(uint32_t src, uint32_t dst, int len)
{
    // Words as they lie in memory, like the checksum itself.
    return (src & 0xffff) + (src >> 16) + (dst & 0xffff) + (dst >> 16) + (IPPROTO_UDP << 8) +
           htons((uint16_t)len);
}

static int sendto_host(UserNetSocket *so, const uint8_t *p, int len)
{
    struct sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = usernet_host_target(so->stack, so->faddr);
    to.sin_port = so->fport;
    return (int)sendto(so->fd, p, (size_t)len, MSG_NOSIGNAL, reinterpret_cast<struct sockaddr *>(&to),
                       sizeof(to));
}

void usernet_udp_input(PacketBuf *m, int hlen)
{
    UserNetStack *s = m->stack;
    usernet_ip_strip_options(m);
    hlen = 20;
    IpHeader *ip = reinterpret_cast<IpHeader *>(m->data);
    if (ip->len < 8 || m->len < hlen + 8) {
        packet_buf_free(m);
        return;
    }
    UdpHeader *uh = reinterpret_cast<UdpHeader *>(m->data + hlen);
    int ulen = ntohs(uh->len);
    if (ulen != ip->len) {
        if (ulen > ip->len || ulen < 8) {
            packet_buf_free(m);
            return;
        }
        packet_buf_trim(m, ulen - ip->len);
        ip->len = (uint16_t)ulen;
    }
    if (uh->sum && usernet_checksum_bytes(m->data + hlen, ulen, pseudo_sum(ip->src, ip->dst, ulen))) {
        packet_buf_free(m);
        return;
    }
    int dport = ntohs(uh->dport);
    if (dport == 67) {
        usernet_dhcp_serve(m);
        packet_buf_free(m);
        return;
    }
    UserNetSocket *so = s->udp_cache;
    if (!so || so->laddr != ip->src || so->lport != uh->sport) {
        for (so = s->udp_list; so; so = so->next)
            if (so->laddr == ip->src && so->lport == uh->sport)
                break;
        if (so)
            s->udp_cache = so;
    }
    // A restricted guest may still answer through its host forwards.
    if (s->restricted && !(so && (so->state & SS_HOST_FORWARD))) {
        packet_buf_free(m);
        return;
    }
    if (dport == 69) {
        usernet_tftp_serve(m);
        packet_buf_free(m);
        return;
    }
    if (!so) {
        so = usernet_socket_new(s);
        if (usernet_udp_attach(so) < 0) {
            usernet_socket_free(so);
            packet_buf_free(m);
            return;
        }
        so->proto = IPPROTO_UDP;
        so->laddr = ip->src;
        so->lport = uh->sport;
        so->tos = ip->tos;
        so->emu = 0;
        for (const PortPolicy &p : udp_ports)
            if ((p.fport && p.fport == ntohs(uh->dport)) || (p.lport && p.lport == ntohs(uh->sport))) {
                so->tos = p.tos;
                so->emu = p.emu;
                break;
            }
    }
    so->faddr = ip->dst;
    so->fport = uh->dport;

    uint8_t *payload = m->data + hlen + 8;
    int plen = ulen - 8;
    if (so->emu == 3 && plen >= 28) {
        struct sockaddr_in local = {};
        socklen_t n = sizeof(local);
        if (getsockname(so->fd, reinterpret_cast<struct sockaddr *>(&local), &n) == 0) {
            memcpy(payload + 10, &local.sin_port, 2);
            memcpy(payload + 12, &usernet_our_addr, 4);
        }
    }
    // Errors about it quote the whole datagram.
    ip->len = (uint16_t)(ip->len + hlen);
    if (sendto_host(so, payload, plen) < 0) {
        usernet_icmp_error(m, ICMP_UNREACH, ICMP_UNREACH_NET, 0);
    } else {
        if (so->expire)
            so->expire = usernet_now + UDP_LIFETIME_MS;
        so->state = (so->state & SS_PERSISTENT_MASK) | SS_CONNECTED;
    }
    packet_buf_free(so->saved);
    so->saved = m;
}

void usernet_udp_recv_host(UserNetSocket *so)
{
    UserNetStack *s = so->stack;
    struct sockaddr_in from = {};
    socklen_t flen = sizeof(from);
    if (so->proto == IPPROTO_ICMP) {
        uint8_t buf[256];
        int n = (int)recvfrom(so->fd, buf, sizeof(buf), 0, reinterpret_cast<struct sockaddr *>(&from),
                              &flen);
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            return;
        if (n > 0) {
            PacketBuf *echo = so->saved;
            so->saved = nullptr;
            if (echo)
                usernet_icmp_reflect(echo);
        } else {
            usernet_icmp_error(so->saved, ICMP_UNREACH, usernet_errno_to_unreach(n < 0 ? errno : 0), 0);
        }
        usernet_udp_detach(so);
        return;
    }
    PacketBuf *m = packet_buf_get(s);
    if (!m)
        return;
    m->data += PB_HEADROOM;
    int pending = 0;
    if (ioctl(so->fd, FIONREAD, &pending) == 0 && pending > m->room())
        packet_buf_reserve(m, m->capacity + pending - m->room() + 1);
    int n = (int)recvfrom(so->fd, m->data, (size_t)m->room(), 0,
                          reinterpret_cast<struct sockaddr *>(&from), &flen);
    if (n < 0) {
        if (errno != EAGAIN && errno != EINTR)
            usernet_icmp_error(so->saved, ICMP_UNREACH, usernet_errno_to_unreach(errno), 0);
        packet_buf_free(m);
        return;
    }
    m->len = n;
    if (so->expire)
        so->expire = usernet_now + (ntohs(so->fport) == 53 ? DNS_LIFETIME_MS : UDP_LIFETIME_MS);
    usernet_udp_output(so, m, &from);
}

int usernet_udp_output(UserNetSocket *so, PacketBuf *m, const struct sockaddr_in *from)
{
    UserNetStack *s = so->stack;
    uint32_t saddr = from->sin_addr.s_addr;
    if (usernet_in_network(s, so->faddr)) {
        if (so->faddr == (s->network | ~s->netmask))
            saddr = s->host;
        else if (saddr == usernet_loopback_addr || so->faddr != s->host)
            saddr = so->faddr;
    }
    return usernet_udp_send(so, m, saddr, from->sin_port, so->laddr, so->lport, so->tos);
}

int usernet_udp_send(UserNetSocket *so, PacketBuf *m, uint32_t saddr, uint16_t sport,
                     uint32_t daddr, uint16_t dport, int tos)
{
    m->data -= 28;
    m->len += 28;
    IpHeader *ip = reinterpret_cast<IpHeader *>(m->data);
    UdpHeader *uh = reinterpret_cast<UdpHeader *>(m->data + 20);
    memset(ip, 0, 20);
    ip->proto = IPPROTO_UDP;
    ip->src = saddr;
    ip->dst = daddr;
    uh->sport = sport;
    uh->dport = dport;
    uh->len = htons((uint16_t)(m->len - 20));
    uh->sum = 0;
    uint16_t sum = usernet_checksum_bytes(m->data + 20, m->len - 20, pseudo_sum(saddr, daddr, m->len - 20));
    uh->sum = sum ? sum : 0xffff;
    ip->len = (uint16_t)m->len;
    ip->ttl = 64;
    ip->tos = (uint8_t)tos;
    return usernet_ip_output(so, m);
}

int usernet_udp_attach(UserNetSocket *so)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    struct sockaddr_in any = {};
    any.sin_family = AF_INET;
    if (bind(fd, reinterpret_cast<struct sockaddr *>(&any), sizeof(any)) < 0) {
        int err = errno;
        close(fd);
        errno = err;
        return -1;
    }
    UserNetStack *s = so->stack;
    so->fd = fd;
    so->expire = usernet_now + UDP_LIFETIME_MS;
    so->prev = nullptr;
    so->next = s->udp_list;
    if (so->next)
        so->next->prev = so;
    s->udp_list = so;
    return fd;
}

UserNetSocket *usernet_udp_listen(UserNetStack *s, uint32_t haddr, uint16_t hport, uint32_t laddr,
                                  uint16_t lport, int flags)
{
    UserNetSocket *so = usernet_socket_new(s);
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        usernet_socket_free(so);
        return nullptr;
    }
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = haddr;
    a.sin_port = hport;
    socklen_t n = sizeof(a);
    if (bind(fd, reinterpret_cast<struct sockaddr *>(&a), sizeof(a)) < 0 ||
        getsockname(fd, reinterpret_cast<struct sockaddr *>(&a), &n) < 0) {
        close(fd);
        usernet_socket_free(so);
        return nullptr;
    }
    so->fd = fd;
    so->proto = IPPROTO_UDP;
    so->next = s->udp_list;
    if (so->next)
        so->next->prev = so;
    s->udp_list = so;
    so->fport = a.sin_port;
    so->faddr = (a.sin_addr.s_addr == 0 || a.sin_addr.s_addr == usernet_loopback_addr) ? s->host
                                                                                       : a.sin_addr.s_addr;
    so->laddr = laddr;
    so->lport = lport;
    so->expire = flags == SS_ACCEPT_ONCE ? usernet_now + UDP_LIFETIME_MS : 0;
    so->state = (so->state & SS_PERSISTENT_MASK) | SS_CONNECTED | flags;
    return so;
}

void usernet_udp_detach(UserNetSocket *so)
{
    if (so->fd >= 0)
        close(so->fd);
    so->fd = -1;
    usernet_socket_free(so);
}
