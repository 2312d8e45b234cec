// Host forwards, guest forwards and the TCP port table of the user-mode stack.
#include <arpa/inet.h>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

#include "runtime/cutils.h"
#include "usernet/usernet_internal.h"

struct TcpPortPolicy {
    uint16_t lport, fport;
    uint8_t tos, emu;
};
static const TcpPortPolicy tcp_ports[] = {
    {0, 20, 0x08, 0},    {21, 21, 0x10, 2},   {0, 23, 0x10, 0},    {0, 80, 0x08, 0},
    {0, 513, 0x10, 0x16}, {0, 514, 0x10, 0x18}, {0, 544, 0x10, 3},  {0, 543, 0x10, 0},
    {0, 6667, 0x08, 4},  {0, 6668, 0x08, 4},  {0, 7070, 0x10, 5},  {0, 113, 0x10, 7},
};

int usernet_tcp_tos(UserNetSocket *so)
{
    for (const TcpPortPolicy &p : tcp_ports) {
        if ((p.fport && p.fport == ntohs(so->fport)) || (p.lport && p.lport == ntohs(so->lport))) {
            so->emu = p.emu;
            return p.tos;
        }
    }
    return 0;
}

static ForwardTarget *target_for(UserNetStack *s, uint32_t addr, uint16_t port)
{
    for (ForwardTarget *t = s->targets; t; t = t->next)
        if (t->addr == addr && t->port == port)
            return t;
    return nullptr;
}

int usernet_tcp_ctl(UserNetSocket *so)
{
    UserNetStack *s = so->stack;
    if (so->faddr != s->host) {
        if (ForwardTarget *t = target_for(s, so->faddr, so->fport)) {
            if (t->kind == 3) {
                so->fd = -1;
                so->peer = t->chr;
                return 1;
            }
            return 0;
        }
    }
    static const char msg[] = "Error: No application configured.\r\n";
    SocketRing *r = &so->rcv;
    uint32_t n = sizeof(msg) - 1;
    if (r->data && r->size - r->count >= n) {
        uint32_t first = (uint32_t)(r->data + r->size - r->write);
        if (first > n)
            first = n;
        memcpy(r->write, msg, first);
        memcpy(r->data, msg + first, n - first);
        r->write += n;
        if (r->write >= r->data + r->size)
            r->write -= r->size;
        r->count += n;
    }
    return 0;
}

int usernet_forward_add(UserNetStack *s, int udp, uint32_t haddr, int hport, uint32_t gaddr, int gport)
{
    if (!gaddr)
        gaddr = s->dhcp_start;
    UserNetSocket *so = udp ? usernet_udp_listen(s, haddr, htons((uint16_t)hport), gaddr,
                                                 htons((uint16_t)gport), SS_HOST_FORWARD)
                            : usernet_tcp_listen(s, haddr, htons((uint16_t)hport), gaddr,
                                                 htons((uint16_t)gport), SS_HOST_FORWARD);
    return so ? 0 : -1;
}

int usernet_forward_remove(UserNetStack *s, int udp, uint32_t haddr, int hport)
{
    for (UserNetSocket *so = udp ? s->udp_list : s->tcp_list; so; so = so->next) {
        if (!(so->state & SS_HOST_FORWARD) || so->fd < 0)
            continue;
        struct sockaddr_in a = {};
        socklen_t n = sizeof(a);
        if (getsockname(so->fd, reinterpret_cast<struct sockaddr *>(&a), &n) < 0)
            continue;
        if (a.sin_addr.s_addr == haddr && a.sin_port == htons((uint16_t)hport)) {
            if (so->tcb) {
                usernet_tcp_close(so->tcb);
            } else {
                usernet_udp_detach(so);
            }
            return 0;
        }
    }
    return -1;
}

int usernet_target_add(UserNetStack *s, CharDevice *chr, uint32_t *gaddr, int port)
{
    if (!*gaddr)
        *gaddr = (s->network & s->netmask) | (htonl(0x00000204u) & ~s->netmask);
    uint16_t p = htons((uint16_t)port);
    if (!usernet_in_network(s, *gaddr) || *gaddr == s->host || *gaddr == s->dns || target_for(s, *gaddr, p))
        return -1;
    ForwardTarget *t = mem_new_zeroed<ForwardTarget>();
    t->kind = 3;
    t->addr = *gaddr;
    t->port = p;
    t->chr = chr;
    t->next = s->targets;
    s->targets = t;
    return 0;
}

static UserNetSocket *guestfwd_socket(UserNetStack *s, uint32_t gaddr, int port)
{
    for (UserNetSocket *so = s->tcp_list; so; so = so->next)
        if (so->faddr == gaddr && so->fport == htons((uint16_t)port))
            return so;
    return nullptr;
}

int usernet_guestfwd_can_receive(UserNetStack *s, uint32_t gaddr, int port)
{
    UserNetSocket *so = guestfwd_socket(s, gaddr, port);
    if (!so || (so->state & SS_NO_HOST_REF))
        return 0;
    if (!(so->state & SS_CONNECTED) || (so->state & SS_CANT_RECEIVE_MORE) || so->rcv.count >= so->rcv.size / 2)
        return 0;
    RingRegions rg;
    return usernet_socket_free_space(so, &rg);
}

void usernet_guestfwd_receive(UserNetStack *s, uint32_t gaddr, int port, const uint8_t *buf, int len)
{
    UserNetSocket *so = guestfwd_socket(s, gaddr, port);
    if (!so || !so->tcb)
        return;
    if (soreadbuf(so, buf, len) > 0)
        usernet_tcp_output(so->tcb);
}
