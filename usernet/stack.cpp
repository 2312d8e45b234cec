// The user-mode stack instance: host facts, Ethernet and ARP toward the
// guest, the main-loop hooks and timers, the connection table and the
// state section.
#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <cerrno>
#include <sys/socket.h>
#include <netdb.h>
#include <poll.h>
#include <unistd.h>

#include "monitor/monitor_print.h"
#include "vmstate/state_section.h"
#include "vmstate/state_stream.h"
#include "net/net_config.h"
#include "runtime/bh.h"
#include "runtime/cutils.h"
#include "usernet/usernet_internal.h"

// Owns the list of stack instances and ties them to the guest's network and the main loop. Guest
// frames enter at usernet_ethernet_in, which answers ARP and passes IPv4 on; datagrams leave
// through usernet_ethernet_out once the guest's MAC is known. In each round usernet_fill registers
// the host sockets, and usernet_poll then serves them and runs the timers, relying on the
// poll_index and poll_events that the fill left in the sockets. The state section saves and
// restores flows tied to character devices.
uint32_t usernet_our_addr;
uint32_t usernet_loopback_addr;
uint32_t usernet_dns_addr;
// In milliseconds, refreshed by usernet_create, usernet_fill and usernet_poll. Expiry times are
// compared with this copy, so one round works with one time.
int64_t usernet_now;
// Head of a doubly linked list, newest stack first.
UserNetStack *usernet_stacks;

static int64_t clock_ms(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // For example, 5 s and 250000000 ns give 5250.
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}
// Called through a pointer, so the time source can be exchanged; a replacement must also count in
// milliseconds.
int64_t (*usernet_clock)(void) = clock_ms;

static int64_t fast_timer_start;        // 0: no delayed ACK pending
static int64_t last_slow_run;
// Worked out anew by each usernet_fill and read by the usernet_poll that follows.
static int slow_timer_needed;
static PollSet *current_set;
// Never reset, so the probe and the hook installation happen once per process.
static int host_probed;

// state_load still takes older versions: it reads ip_id from version 2 on and the leases from
// version 3 on.
enum { SLIRP_SECTION_VERSION = 3 };

// s->network must have its host bits clear, or no address would match.
int usernet_in_network(UserNetStack *s, uint32_t addr) { return (addr & s->netmask) == s->network; }

// ---- Host facts ------------------------------------------------------------------------------

static uint32_t first_nameserver(void)
{
    FILE *f = fopen("/etc/resolv.conf", "r");
    if (!f)
        return 0;
    char line[512], addr[256];
    uint32_t found = 0;
    while (!found && fgets(line, sizeof(line), f)) {
        struct in_addr a;
        // The width of 255 leaves room for the terminator in addr. An IPv6 entry fails inet_pton,
        // and the search goes on with the next line.
        if (sscanf(line, " nameserver %255s", addr) == 1 && inet_pton(AF_INET, addr, &a) == 1)
            found = a.s_addr;
    }
    fclose(f);
    return found;
}

void usernet_host_probe(void)
{
    usernet_loopback_addr = htonl(INADDR_LOOPBACK);
    // Stays in place if the host name cannot be read or resolved.
    usernet_our_addr = usernet_loopback_addr;
    char name[256];
    if (gethostname(name, sizeof(name)) == 0) {
        // A name that was cut short may come back without a terminator.
        name[sizeof(name) - 1] = '\0';
        struct addrinfo hints = {}, *res = nullptr;
        hints.ai_family = AF_INET;
        if (getaddrinfo(name, nullptr, &hints, &res) == 0 && res) {
            usernet_our_addr = reinterpret_cast<struct sockaddr_in *>(res->ai_addr)->sin_addr.s_addr;
            freeaddrinfo(res);
        }
    }
    usernet_dns_addr = first_nameserver();
    if (!usernet_dns_addr)
        usernet_dns_addr = usernet_loopback_addr;
}

// ---- Ethernet and ARP --------------------------------------------------------------------------

enum { ETH_HLEN = 14, ARP_FRAME = 42, ETH_MAX_FRAME = 1600 };

static void mac_of(uint8_t mac[6], uint32_t addr)
{
    mac[0] = 0x52;
    mac[1] = 0x55;
    memcpy(mac + 2, &addr, 4);
}

// Builds a complete ARP frame in f, which must hold 42 bytes: 14 of Ethernet header and 28 of ARP.
// The sender's MAC in both parts is derived from src_addr; op is 1 for a request and 2 for a
// reply.
static void arp_fill(uint8_t *f, const uint8_t *dst_mac, uint32_t src_addr, int op,
                     const uint8_t *target_mac, uint32_t target_ip)
{
    memcpy(f, dst_mac, 6);
    mac_of(f + 6, src_addr);
    f[12] = 0x08;
    f[13] = 0x06;
    f[14] = 0;
    f[15] = 1;
    f[16] = 0x08;
    f[17] = 0;
    f[18] = 6;
    f[19] = 4;
    f[20] = 0;
    f[21] = (uint8_t)op;
    mac_of(f + 22, src_addr);
    memcpy(f + 28, &src_addr, 4);
    memcpy(f + 32, target_mac, 6);
    memcpy(f + 38, &target_ip, 4);
}

// Other addresses get no reply, so a guest that probes for an address of its own finds it unused.
static int answers_for(UserNetStack *s, uint32_t addr)
{
    if (addr == s->host || addr == s->dns)
        return 1;
    for (ForwardTarget *t = s->targets; t; t = t->next)
        if (t->addr == addr)
            return 1;
    return 0;
}

static void arp_input(UserNetStack *s, const uint8_t *f, int len)
{
    if (len < ARP_FRAME)
        return;
    int op = (f[20] << 8) | f[21];
    uint32_t sender_ip, target_ip;
    memcpy(&sender_ip, f + 28, 4);
    memcpy(&target_ip, f + 38, 4);
    if (op == 1) {
        if (!usernet_in_network(s, target_ip) || !answers_for(s, target_ip))
            return;
        // The guest's MAC is learned here from the Ethernet source, but only from requests that
        // get an answer. A later request updates it.
        memcpy(s->guest_mac, f + 6, 6);
        uint8_t r[ARP_FRAME];
        arp_fill(r, f + 6, target_ip, 2, f + 22, sender_ip);
        usernet_vlan_output(s->opaque, r, ARP_FRAME);
    } else if (op == 2) {
        static const uint8_t zero[6] = {};
        // A reply counts only while the MAC is unknown, and only from the address that
        // usernet_ethernet_out asked for.
        if (!memcmp(s->guest_mac, zero, 6) && sender_ip == s->arp_guest_ip)
            memcpy(s->guest_mac, f + 22, 6);
    }
}

void usernet_ethernet_in(UserNetStack *s, const uint8_t *frame, int len)
{
    if (len < ETH_HLEN)
        return;
    int type = (frame[12] << 8) | frame[13];
    if (type == 0x0806) {
        arp_input(s, frame, len);
        return;
    }
    if (type != 0x0800)
        return;
    PacketBuf *m = packet_buf_get(s);
    if (!m)
        return;
    // The extra 2 bytes put the IP header at offset 2 + 14 = 16 of the storage, a multiple of 4;
    // the Ethernet header alone would leave it at 14.
    packet_buf_reserve(m, len + 2);
    memcpy(m->data + 2, frame, (size_t)len);
    m->data += 2 + ETH_HLEN;
    m->len = len - ETH_HLEN;
    usernet_ip_input(m);
}

void usernet_ethernet_out(UserNetStack *s, const uint8_t *ip, int len)
{
    // Bounds the copy into frame below: a datagram longer than 1586 bytes is dropped.
    if (len + ETH_HLEN > ETH_MAX_FRAME)
        return;
    static const uint8_t zero[6] = {};
    if (!memcmp(s->guest_mac, zero, 6)) {
        static const uint8_t bcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
        uint32_t dst;
        // Without a MAC the datagram is given up and an ARP request goes out in its place. The
        // destination address sits at byte 16 of the IP header.
        memcpy(&dst, ip + 16, 4);
        uint8_t r[ARP_FRAME];
        arp_fill(r, bcast, s->host, 1, zero, dst);
        // Noted before the request leaves, since arp_input compares the reply's sender with it.
        s->arp_guest_ip = dst;
        usernet_vlan_output(s->opaque, r, ARP_FRAME);
        return;
    }
    uint8_t frame[ETH_MAX_FRAME];
    memcpy(frame, s->guest_mac, 6);
    mac_of(frame + 6, s->host);
    frame[12] = 0x08;
    frame[13] = 0x00;
    memcpy(frame + ETH_HLEN, ip, (size_t)len);
    usernet_vlan_output(s->opaque, frame, len + ETH_HLEN);
}

// ---- Main-loop hooks ---------------------------------------------------------------------------

void usernet_socket_unpoll(UserNetSocket *so, short events)
{
    // ready() masks with poll_events, so what is cleared here is not served later in the same
    // round.
    so->poll_events &= (short)~events;
}


void usernet_fill(PollSet *set)
{
    if (!usernet_stacks)
        return;
    current_set = nullptr;
    slow_timer_needed = 0;
    usernet_now = usernet_clock();
    for (UserNetStack *s = usernet_stacks; s; s = s->next) {
        if (s->tcp_list || s->frag_queues)
            slow_timer_needed = 1;
        for (UserNetSocket *so = s->tcp_list; so; so = so->next) {
            // An index from the last round would refer to a set that is no longer current, so it
            // is cleared before the socket can be skipped.
            so->poll_index = -1;
            so->poll_events = 0;
            // Only the first pending ACK sets the start, so later ones do not prolong the wait. As
            // 0 means none pending, a clock reading of 0 is stored as 1.
            if (!fast_timer_start && so->tcb && (so->tcb->flags & TF_DELACK))
                fast_timer_start = usernet_now ? usernet_now : 1;
            if ((so->state & SS_NO_HOST_REF) || so->fd < 0)
                continue;
            short ev = 0;
            if (so->state & SS_ACCEPTING) {
                ev = POLLIN;
            } else if (so->state & SS_CONNECTING) {
                // A finished connect, good or bad, shows up as writable.
                ev = POLLOUT;
            } else {
                if ((so->state & SS_CONNECTED) && !(so->state & SS_CANT_SEND_MORE) && so->snd.count)
                    ev |= POLLOUT;
                // Reading pauses while the ring is half full or more: with 8192 bytes, from 4096
                // on. The rest then waits in the host's socket.
                if ((so->state & SS_CONNECTED) && !(so->state & SS_CANT_RECEIVE_MORE) &&
                    so->rcv.count < so->rcv.size / 2)
                    ev |= POLLIN | POLLPRI;
            }
            if (ev) {
                so->poll_events = ev;
                so->poll_index = poll_set_add(set, so->fd, ev);
            }
        }
        for (UserNetSocket *so = s->udp_list, *next; so; so = next) {
            next = so->next;
            so->poll_index = -1;
            if (so->expire) {
                if (so->expire <= usernet_now) {
                    // The record may be gone after this, which is why next was read at the top of
                    // the loop.
                    usernet_udp_detach(so);
                    continue;
                }
                slow_timer_needed = 1;
            }
            // With more than 4 datagrams waiting for the guest the flow is left out of the poll,
            // so further ones stay in the host's socket buffer.
            if ((so->state & SS_CONNECTED) && so->queued <= 4 && so->fd >= 0) {
                so->poll_events = POLLIN;
                so->poll_index = poll_set_add(set, so->fd, POLLIN);
            }
        }
    }
    // The stack's next timer bounds the wait; an idle stack adds nothing.
    if (fast_timer_start)
        poll_set_limit_wait(set, 2);
    else if (slow_timer_needed)
        poll_set_limit_wait(set, 500);
}

// What the poll found for a socket, limited to what it still serves.
static short ready(PollSet *set, UserNetSocket *so, short events)
{
    if (so->poll_index < 0 || !(so->poll_events & events))
        return 0;
    short r = poll_set_revents(set, so->poll_index);
    // An error or hangup is reported as whichever of reading and writing was asked for, so the
    // next call on the socket meets the error. It does not raise POLLPRI.
    if (r & (POLLERR | POLLHUP | POLLNVAL))
        r |= so->poll_events & (POLLIN | POLLOUT);
    return r & so->poll_events & events;
}

static void serve_tcp(UserNetStack *s, PollSet *set)
{
    for (UserNetSocket *so = s->tcp_list, *next; so; so = next) {
        next = so->next;
        if ((so->state & SS_NO_HOST_REF) || so->fd < 0)
            continue;
        if (ready(set, so, POLLPRI)) {
            usernet_socket_read_urgent(so);
            continue;    // the socket may be gone
        }
        if (ready(set, so, POLLIN)) {
            if (so->state & SS_ACCEPTING) {
                usernet_tcp_accept(so);
                continue;
            }
            int n = usernet_socket_read(so);
            if (n < 0)
                continue;    // told TCP, which may have closed it
            if (n > 0)
                usernet_tcp_output(so->tcb);
        }
        // Tested only after the read, which may have cleared event bits through
        // usernet_socket_unpoll.
        if (ready(set, so, POLLOUT)) {
            if (so->state & SS_CONNECTING) {
                so->state &= ~SS_CONNECTING;
                // A zero-length send transfers nothing but returns the connect's error. The errors
                // listed below mean that it is still under way, so the flag is put back and the
                // next round asks again.
                int r = (int)send(so->fd, &r, 0, MSG_NOSIGNAL);
                if (r < 0) {
                    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINPROGRESS || errno == ENOTCONN) {
                        so->state |= SS_CONNECTING;
                        continue;
                    }
                    so->state = (so->state & SS_PERSISTENT_MASK) | SS_NO_HOST_REF;
                }
                // Both outcomes arrive here: TCP carries on with so and no packet, and a failed
                // connect is recognisable by SS_NO_HOST_REF in the state.
                usernet_tcp_input(nullptr, 20, so);
            } else {
                usernet_socket_write(so);
            }
        }
    }
}

void usernet_poll(PollSet *set, int poll_failed)
{
    if (!usernet_stacks)
        return;
    current_set = set;
    usernet_now = usernet_clock();
    // The timers are due for every stack at once, not only the first.
    bool run_fast = fast_timer_start && usernet_now - fast_timer_start >= 2;
    // One less than the 500 ms limit set in usernet_fill, so that a wait measured as 499 ms still
    // runs the timer.
    bool run_slow = slow_timer_needed && usernet_now - last_slow_run >= 499;
    // Cleared before the stacks are served, so the next usernet_fill can start a new wait for ACKs
    // delayed from now on.
    if (run_fast)
        fast_timer_start = 0;
    if (run_slow)
        last_slow_run = usernet_now;
    for (UserNetStack *s = usernet_stacks; s; s = s->next) {
        if (run_fast)
            usernet_tcp_fast_timer(s);
        if (run_slow) {
            usernet_fragments_expire(s);
            usernet_tcp_slow_timer(s);
        }
        // After a failed poll the results mean nothing, so the sockets are skipped, while the
        // timers and the output queue still run.
        if (!poll_failed)
            serve_tcp(s, set);
        if (!poll_failed) {
            for (UserNetSocket *so = s->udp_list, *next; so; so = next) {
                next = so->next;
                if (so->poll_index < 0 || so->fd < 0)
                    continue;
                // Errors and hangups pass although only POLLIN was registered, so that
                // usernet_udp_recv_host is called for them too.
                if (poll_set_revents(set, so->poll_index) & (POLLIN | POLLERR | POLLHUP) & (so->poll_events | POLLERR | POLLHUP))
                    usernet_udp_recv_host(so);
            }
        }
        // Tries again with what the guest side would not take earlier.
        if (s->queued)
            usernet_output_drain(s);
    }
    current_set = nullptr;
}

// ---- Connection table --------------------------------------------------------------------------

static void table_row(MonitorSink *mon, const char *label, UserNetSocket *so)
{
    char buf[64], src[20], dst[20];
    snprintf(buf, sizeof(buf), "%-19s", label);
    uint32_t saddr, daddr;
    uint16_t sport, dport;
    // For forwarded and incoming flows the source is the host end, asked from the socket itself,
    // and the guest is the destination. Without a usable socket the address becomes 0 and is shown
    // as an asterisk.
    if (so->state & (SS_HOST_FORWARD | SS_INCOMING)) {
        struct sockaddr_in local = {};
        socklen_t n = sizeof(local);
        if (so->fd < 0 || getsockname(so->fd, reinterpret_cast<struct sockaddr *>(&local), &n) < 0)
            local.sin_addr.s_addr = 0;
        saddr = local.sin_addr.s_addr;
        sport = local.sin_port;
        daddr = so->laddr;
        dport = so->lport;
    } else {
        saddr = so->laddr;
        sport = so->lport;
        daddr = so->faddr;
        dport = so->fport;
    }
    struct in_addr a = {saddr};
    // inet_ntoa reuses one static buffer, so this result is copied out before the second call.
    snprintf(src, sizeof(src), "%s", saddr ? inet_ntoa(a) : "*");
    a.s_addr = daddr;
    snprintf(dst, sizeof(dst), "%s", inet_ntoa(a));
    monitor_print(mon, "%s %3d %15s %5d ", buf, so->fd, src, ntohs(sport));
    monitor_print(mon, "%15s %5d %5d %5d\n", dst, ntohs(dport), so->snd.count, so->rcv.count);
}

void usernet_connection_table(UserNetStack *s, MonitorSink *mon)
{
    monitor_print(mon, "  Protocol[State]    FD  Source Address  Port   Dest. Address  Port RecvQ SendQ\n");
    char label[64];
    for (UserNetSocket *so = s->tcp_list; so; so = so->next) {
        snprintf(label, sizeof(label), "  TCP[%s]",
                 (so->state & SS_HOST_FORWARD) ? "HOST_FORWARD"
                 : so->tcb                     ? tcp_state_names[so->tcb->state]
                                               : "NONE");
        table_row(mon, label, so);
    }
    for (UserNetSocket *so = s->udp_list; so; so = so->next) {
        if (so->state & SS_HOST_FORWARD)
            snprintf(label, sizeof(label), "  UDP[HOST_FORWARD]");
        else
            snprintf(label, sizeof(label), "  UDP[%d sec]", (int)((so->expire - usernet_now) / 1000));
        table_row(mon, label, so);
    }
}

// ---- State section ----------------------------------------------------------------------------

// Addresses and ports go as their in-memory values, so their bytes show
// reversed in the big-endian stream on this host.
static void put_ring(StateStream *f, const SocketRing *r)
{
    // Positions go as offsets from data, as pointers mean nothing to the reader. The whole block
    // follows, used or not, so size alone tells how many bytes to read.
    stream_put_be32(f, r->count);
    stream_put_be32(f, r->size);
    stream_put_be32(f, r->data ? (uint32_t)(r->write - r->data) : 0);
    stream_put_be32(f, r->data ? (uint32_t)(r->read - r->data) : 0);
    if (r->size)
        stream_put_buffer(f, r->data, (int)r->size);
}

// The order and widths are the stream format, so a change here needs the same change in
// get_connection. so->tcb must not be null, which state_save checks.
static void put_connection(StateStream *f, UserNetSocket *so)
{
    UserNetTcb *tp = so->tcb;
    stream_put_be32(f, (uint32_t)so->urgent);
    stream_put_be32(f, so->faddr);
    stream_put_be32(f, so->laddr);
    stream_put_be16(f, so->fport);
    stream_put_be16(f, so->lport);
    stream_put_byte(f, so->tos);
    stream_put_byte(f, so->emu);
    stream_put_byte(f, so->proto);
    stream_put_be32(f, (uint32_t)so->state);
    put_ring(f, &so->snd);
    put_ring(f, &so->rcv);
    stream_put_be16(f, (uint16_t)tp->state);
    for (int16_t t : tp->timer)
        stream_put_be16(f, (uint16_t)t);
    stream_put_be16(f, (uint16_t)tp->rxtshift);
    stream_put_be16(f, (uint16_t)tp->rxtcur);
    stream_put_be16(f, (uint16_t)tp->dupacks);
    stream_put_be16(f, tp->maxseg);
    stream_put_byte(f, tp->force);
    stream_put_be16(f, tp->flags);
    for (uint32_t v : {tp->snd_una, tp->snd_nxt, tp->snd_up, tp->snd_wl1, tp->snd_wl2, tp->iss,
                       tp->snd_wnd, tp->rcv_wnd, tp->rcv_nxt, tp->rcv_up, tp->irs, tp->rcv_adv,
                       tp->snd_max, tp->snd_cwnd, tp->snd_ssthresh})
        stream_put_be32(f, v);
    stream_put_be16(f, (uint16_t)tp->idle);
    stream_put_be16(f, (uint16_t)tp->rtt);
    stream_put_be32(f, tp->rtseq);
    stream_put_be16(f, (uint16_t)tp->srtt);
    stream_put_be16(f, (uint16_t)tp->rttvar);
    stream_put_be16(f, tp->rttmin);
    stream_put_be32(f, tp->max_sndwnd);
    stream_put_byte(f, tp->oobflags);
    stream_put_byte(f, tp->iobc);
    stream_put_be16(f, (uint16_t)tp->softerror);
    stream_put_byte(f, tp->snd_scale);
    stream_put_byte(f, tp->rcv_scale);
    stream_put_byte(f, tp->req_r_scale);
    stream_put_byte(f, tp->req_s_scale);
    stream_put_be32(f, tp->ts_recent);
    stream_put_be32(f, tp->ts_recent_age);
    stream_put_be32(f, tp->last_ack_sent);
}

static void state_save(StateStream *f, void *opaque)
{
    UserNetStack *s = static_cast<UserNetStack *>(opaque);
    for (ForwardTarget *t = s->targets; t; t = t->next) {
        // Only these flows are kept, at most one for each target: get_connection can attach the
        // target's chr again, while a host socket could not be carried over.
        if (t->kind != 3)
            continue;
        for (UserNetSocket *so = s->tcp_list; so; so = so->next) {
            if (so->tcb && so->faddr == t->addr && so->fport == t->port) {
                // On load any nonzero byte announces a connection, and 0 ends the list.
                stream_put_byte(f, 42);
                put_connection(f, so);
                break;
            }
        }
    }
    stream_put_byte(f, 0);
    stream_put_be16(f, s->ip_id);
    for (const DhcpLease &l : s->leases) {
        stream_put_be16(f, l.allocated);
        stream_put_buffer(f, l.mac, 6);
    }
}

// Reads one connection in the order put_connection wrote it. A failed check sets r, which skips
// the remaining steps and closes the half-built flow, so 0 is returned only for a complete one.
static int get_connection(StateStream *f, UserNetStack *s)
{
    UserNetSocket *so = usernet_socket_new(s);
    usernet_tcp_attach(so);
    UserNetTcb *tp = so->tcb;
    so->urgent = (int)stream_get_be32(f);
    so->faddr = stream_get_be32(f);
    so->laddr = stream_get_be32(f);
    so->fport = (uint16_t)stream_get_be16(f);
    so->lport = (uint16_t)stream_get_be16(f);
    so->tos = (uint8_t)stream_get_byte(f);
    so->emu = (uint8_t)stream_get_byte(f);
    stream_get_byte(f);     // always TCP
    so->state = (int)stream_get_be32(f);
    // The MSS comes after the rings: their sizes and positions are checked
    // once it is known.
    int r = 0;
    SocketRing *rings[2] = {&so->snd, &so->rcv};
    uint32_t fields[2][4];
    for (int i = 0; i < 2 && !r; i++) {
        for (uint32_t &v : fields[i])
            v = stream_get_be32(f);
        // size decides how much is allocated and read, so it is bounded before either happens;
        // count may not exceed it.
        if (fields[i][1] < TCP_RING || fields[i][1] > 2 * TCP_RING || fields[i][0] > fields[i][1]) {
            r = -22;
            break;
        }
        socket_ring_reserve(rings[i], fields[i][1]);
        if (rings[i]->size != fields[i][1])
            r = -12;
        else if (fields[i][1])
            stream_get_buffer(f, rings[i]->data, (int)fields[i][1]);
    }
    if (!r) {
        tp->state = (int16_t)stream_get_be16(f);
        for (int16_t &t : tp->timer)
            t = (int16_t)stream_get_be16(f);
        tp->rxtshift = (int16_t)stream_get_be16(f);
        tp->rxtcur = (int16_t)stream_get_be16(f);
        tp->dupacks = (int16_t)stream_get_be16(f);
        tp->maxseg = (uint16_t)stream_get_be16(f);
        tp->force = (uint8_t)stream_get_byte(f);
        tp->flags = (uint16_t)stream_get_be16(f);
        for (uint32_t *v : {&tp->snd_una, &tp->snd_nxt, &tp->snd_up, &tp->snd_wl1, &tp->snd_wl2, &tp->iss,
                            &tp->snd_wnd, &tp->rcv_wnd, &tp->rcv_nxt, &tp->rcv_up, &tp->irs, &tp->rcv_adv,
                            &tp->snd_max, &tp->snd_cwnd, &tp->snd_ssthresh})
            *v = stream_get_be32(f);
        tp->idle = (int16_t)stream_get_be16(f);
        tp->rtt = (int16_t)stream_get_be16(f);
        tp->rtseq = stream_get_be32(f);
        tp->srtt = (int16_t)stream_get_be16(f);
        tp->rttvar = (int16_t)stream_get_be16(f);
        tp->rttmin = (uint16_t)stream_get_be16(f);
        tp->max_sndwnd = stream_get_be32(f);
        tp->oobflags = (uint8_t)stream_get_byte(f);
        tp->iobc = (uint8_t)stream_get_byte(f);
        tp->softerror = (int16_t)stream_get_be16(f);
        tp->snd_scale = (uint8_t)stream_get_byte(f);
        tp->rcv_scale = (uint8_t)stream_get_byte(f);
        tp->req_r_scale = (uint8_t)stream_get_byte(f);
        tp->req_s_scale = (uint8_t)stream_get_byte(f);
        tp->ts_recent = stream_get_be32(f);
        tp->ts_recent_age = stream_get_be32(f);
        tp->last_ack_sent = stream_get_be32(f);
        // The state indexes tcp_state_names in usernet_connection_table. The lower bound on maxseg
        // also rules out a division by zero just below and in usernet_socket_free_space.
        if (tp->state < 0 || tp->state > TCPS_TIME_WAIT || tp->maxseg < 32 || tp->maxseg > TCP_DEFAULT_MSS ||
            tp->rxtshift < 0 || tp->rxtshift > TCP_MAXRXTSHIFT)
            r = -22;
    }
    for (int i = 0; i < 2 && !r; i++) {
        // own is TCP_RING rounded up to a multiple of maxseg. If TCP_RING were 8192 and maxseg
        // 1460, the remainder would be 892, 568 would be added and own would be 8760, six
        // segments. The outer remainder adds nothing when it already divides evenly.
        uint32_t size = fields[i][1], own = TCP_RING + (tp->maxseg - TCP_RING % tp->maxseg) % tp->maxseg;
        uint32_t count = fields[i][0], wpos = fields[i][2], rpos = fields[i][3];
        // The three values must agree: with size 100, read at 90 and count 30, write has to be at
        // 20. Empty and full rings pass too, with equal positions and a count of 0 or size.
        if ((size != TCP_RING && size != own) || wpos >= size || rpos >= size || (rpos + count) % size != wpos)
            r = -22;
        else {
            // Set only after the checks; until then socket_ring_reserve has left the ring empty
            // with both positions at data.
            rings[i]->count = count;
            rings[i]->write = rings[i]->data + wpos;
            rings[i]->read = rings[i]->data + rpos;
        }
    }
    ForwardTarget *target = nullptr;
    if (!r) {
        // The receiving side must have the same target configured, as its chr becomes the flow's
        // peer.
        for (ForwardTarget *t = s->targets; t; t = t->next)
            if (t->kind == 3 && t->addr == so->faddr && t->port == so->fport)
                target = t;
        if (!usernet_in_network(s, so->faddr) || !target)
            r = -22;
    }
    // A stream that ended early could still pass the checks above, so its error flag is asked
    // before the flow is kept.
    if (r || stream_has_error(f)) {
        usernet_tcp_close(tp);
        return r ? r : -22;
    }
    usernet_tcp_template(tp);
    // With fd at -1, usernet_socket_send writes to peer instead of a host socket.
    so->peer = target->chr;
    so->fd = -1;
    return 0;
}

static int state_load(StateStream *f, void *opaque, int version)
{
    UserNetStack *s = static_cast<UserNetStack *>(opaque);
    for (int marker; (marker = stream_get_byte(f)) != 0;) {
        if (stream_has_error(f))
            return -22;
        int r = get_connection(f, s);
        if (r)
            return r;
    }
    if (version >= 2)
        s->ip_id = (uint16_t)stream_get_be16(f);
    if (version >= 3) {
        for (DhcpLease &l : s->leases) {
            l.allocated = (uint16_t)stream_get_be16(f);
            stream_get_buffer(f, l.mac, 6);
        }
    }
    return 0;
}

// ---- Instance ----------------------------------------------------------------------------------

static const UsernetPollHooks poll_hooks = {usernet_fill, usernet_poll};

UserNetStack *usernet_create(int restricted, uint32_t network, uint32_t netmask, uint32_t host,
                             const char *hostname, const char *tftp_prefix, const char *bootfile,
                             uint32_t dhcp_start, uint32_t dns, void *opaque)
{
    if (!host_probed) {
        host_probed = 1;
        usernet_host_probe();
        // One installation is enough for all stacks, because both hooks walk the whole list.
        usernet_poll_hooks_install(&poll_hooks);
    }
    usernet_now = usernet_clock();
    UserNetStack *s = mem_new_zeroed<UserNetStack>();
    s->restricted = restricted;
    s->network = network;
    s->netmask = netmask;
    s->host = host;
    s->dhcp_start = dhcp_start;
    s->dns = dns;
    s->iss = 1;
    if (hostname)
        text_copy_bounded(s->hostname, sizeof(s->hostname), hostname);
    // Duplicated because the stack keeps them until usernet_destroy frees them.
    s->tftp_prefix = tftp_prefix ? text_dup(tftp_prefix) : nullptr;
    s->bootfile = bootfile ? text_dup(bootfile) : nullptr;
    s->opaque = opaque;
    // Each stack has its own instance, so two stacks' leases never cross.
    register_state_section("slirp", -1, SLIRP_SECTION_VERSION, state_save, state_load, s);
    s->next = usernet_stacks;
    if (s->next)
        s->next->prev = s;
    usernet_stacks = s;
    return s;
}

// The order matters. The stack leaves the list and the state section before anything is freed, so
// neither can reach a half-freed one. Flows end before the queues are emptied, since ending them
// may still add output.
void usernet_destroy(UserNetStack *s)
{
    if (s->prev)
        s->prev->next = s->next;
    else
        usernet_stacks = s->next;
    if (s->next)
        s->next->prev = s->prev;
    unregister_state_section("slirp", s);
    // Host sockets and buffers go with the stack.
    while (s->udp_list)
        usernet_udp_detach(s->udp_list);
    while (UserNetSocket *so = s->tcp_list) {
        if (so->tcb) {
            usernet_tcp_close(so->tcb);
        } else {
            // usernet_socket_free does not close the descriptor, so that is done first.
            if (so->fd >= 0)
                close(so->fd);
            usernet_socket_free(so);
        }
    }
    usernet_tftp_close_all(s);
    usernet_fragments_free_all(s);
    // Queued buffers have left the used list, so the loop that follows would not find them.
    usernet_output_free_all(s);
    // Pooled buffers move to the free list here, so this has to come before that list is emptied.
    while (PacketBuf *m = s->used_list)
        packet_buf_free(m);
    // packet_buf_free would only keep a pooled buffer in the pool, so the memory is released
    // directly. Its heap block, if it had one, was freed when it joined this list.
    while (PacketBuf *m = s->free_list) {
        s->free_list = m->next;
        mem_free(m);
    }
    while (ForwardTarget *t = s->targets) {
        s->targets = t->next;
        mem_free(t);
    }
    mem_free(s->tftp_prefix);
    mem_free(s->bootfile);
    mem_free(s);
}
