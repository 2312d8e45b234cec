// IPv4 of the user-mode stack: input checks, the restricted filter,
// reassembly, output with fragmentation, and the queues toward the guest.
#include <arpa/inet.h>
#include <cstring>
#include <initializer_list>

#include "net/net_config.h"
#include "runtime/cutils.h"
#include "usernet/usernet_internal.h"

// Carries IPv4 datagrams between the guest and the transport handlers. usernet_ip_input checks a
// buffer, turns header fields to host order and passes it to ICMP, UDP or TCP; fragments first
// wait in per-datagram queues on the stack. In the other direction usernet_ip_output completes the
// header, splits what is too long and hands the pieces to usernet_output_enqueue, whose two queues
// usernet_output_drain empties while the guest side accepts frames. Input, output and enqueue
// consume the buffer they are given. The counts and byte totals in UserNetStack must always match
// the lists they describe.
static IpHeader *ip_of(PacketBuf *m) { return reinterpret_cast<IpHeader *>(m->data); }

// Closes the gap left by header options by moving the payload up to byte 20. With a 24-byte header
// the bytes from 24 on move up by 4, m->len shrinks by 4 and vhl goes from 0x46 to 0x45. ip->len
// stays as it is, since usernet_ip_input has already reduced it to the payload length.
void usernet_ip_strip_options(PacketBuf *m)
{
    IpHeader *ip = ip_of(m);
    int hlen = (ip->vhl & 0x0f) << 2;
    int olen = hlen - 20;
    if (olen <= 0)
        return;
    memmove(m->data + 20, m->data + hlen, (size_t)(m->len - hlen));
    m->len -= olen;
    ip->vhl = (uint8_t)((ip->vhl & 0xf0) | 5);
}

// ---- Reassembly ----------------------------------------------------------------------------

static void frag_queue_free(UserNetStack *s, FragmentQueue *q)
{
    while (PacketBuf *f = q->frags) {
        q->frags = f->pnext;
        packet_buf_free(f);
    }
    // q->bytes is what this queue still has charged to the stack, so the total stays exact whether
    // the buffers were freed here or already merged by reassemble.
    s->frag_bytes -= q->bytes;
    if (q->prev)
        q->prev->next = q->next;
    else
        s->frag_queues = q->next;
    if (q->next)
        q->next->prev = q->prev;
    s->frag_queue_count--;
    mem_free(q);
}

void usernet_fragments_free_all(UserNetStack *s)
{
    while (s->frag_queues)
        frag_queue_free(s, s->frag_queues);
}

// Takes one tick from each queue. usernet_poll calls it when the slow timer runs, so ttl counts
// timer runs. The next pointer is read first because the queue may be freed.
void usernet_fragments_expire(UserNetStack *s)
{
    for (FragmentQueue *q = s->frag_queues, *next; q; q = next) {
        next = q->next;
        if (--q->ttl <= 0)
            frag_queue_free(s, q);
    }
}

// New queues are pushed at the head, so the last in the list is the one begun first, however
// recently a fragment joined it. Null when there are none.
static FragmentQueue *oldest_queue(UserNetStack *s)
{
    FragmentQueue *q = s->frag_queues;
    while (q && q->next)
        q = q->next;
    return q;
}

// A fragment in offset order; the whole datagram once complete, else null.
static PacketBuf *reassemble(UserNetStack *s, PacketBuf *m, FragmentQueue *q, int hlen)
{
    IpHeader *ip = ip_of(m);
    if (!q) {
        // A guest cannot hold more than a bounded share of host memory in
        // fragments: the oldest sets give way.
        while (s->frag_queue_count >= FRAG_MAX_QUEUES)
            frag_queue_free(s, oldest_queue(s));
        q = mem_new_zeroed<FragmentQueue>();
        q->ttl = FRAG_TTL;
        q->proto = ip->proto;
        q->id = ip->id;
        q->src = ip->src;
        q->dst = ip->dst;
        q->next = s->frag_queues;
        if (q->next)
            q->next->prev = q;
        s->frag_queues = q;
        s->frag_queue_count++;
    }
    m->frag_payload = m->data + hlen;
    // The header counts offsets in units of 8 bytes, so 185 becomes 1480. The length is payload
    // only, as the caller has taken the header off.
    m->frag_off = (ip->off & IP_OFFMASK) << 3;
    m->frag_len = ip->len;
    m->frag_more = (ip->off & IP_MF) != 0;

    PacketBuf *prev = nullptr, *f = q->frags;
    // Equal offsets put the new fragment behind the old one, so an exact duplicate meets its twin
    // as prev and is dropped below.
    while (f && f->frag_off <= m->frag_off) {
        prev = f;
        f = f->pnext;
    }
    if (prev) {
        // In front, the bytes already held win. If prev covers 0 to 1000 and m covers 800 to 1400,
        // over is 200 and m shrinks to 1000 to 1400.
        int over = prev->frag_off + prev->frag_len - m->frag_off;
        if (over > 0) {
            if (over >= m->frag_len) {
                packet_buf_free(m);
                return nullptr;
            }
            m->frag_payload += over;
            m->frag_off += over;
            m->frag_len -= over;
        }
    }
    // Behind, the new bytes win. If m ends at 1400 and f covers 1200 to 1600, f loses its first
    // 200 bytes; a fragment that m covers whole is freed.
    while (f && f->frag_off < m->frag_off + m->frag_len) {
        int over = m->frag_off + m->frag_len - f->frag_off;
        if (over < f->frag_len) {
            f->frag_payload += over;
            f->frag_off += over;
            f->frag_len -= over;
            q->bytes -= over;
            s->frag_bytes -= over;
            break;
        }
        PacketBuf *dead = f;
        f = f->pnext;
        q->bytes -= dead->frag_len;
        s->frag_bytes -= dead->frag_len;
        packet_buf_free(dead);
    }
    m->pnext = f;
    if (prev)
        prev->pnext = m;
    else
        q->frags = m;
    q->bytes += m->frag_len;
    s->frag_bytes += m->frag_len;

    int next = 0;
    PacketBuf *last = nullptr;
    // next is the offset the following fragment must have. last ends up null if there is a hole
    // anywhere in the run from 0.
    for (f = q->frags; f; f = f->pnext) {
        if (f->frag_off != next) {
            last = nullptr;
            break;
        }
        next += f->frag_len;
        last = f;
    }
    // The first fragment's header counts toward the 16-bit total length.
    int limit = q->frags ? 0xffff - (int)(q->frags->frag_payload - q->frags->data) : 0xffff;
    // The set is done only if it has no hole and its final piece lacks the more-fragments flag.
    // With a 20-byte header limit is 65515, and a gapless run beyond that is thrown away at once.
    if (!last || last->frag_more || next > limit) {
        if (last && next > limit)
            frag_queue_free(s, q);
        // The cap is checked after m has been counted, and the oldest set may be the one m just
        // joined; the loop ends once that one is gone.
        while (s->frag_bytes > FRAG_MAX_BYTES && s->frag_queues) {
            FragmentQueue *old = oldest_queue(s);
            bool mine = old == q;
            frag_queue_free(s, old);
            if (mine)
                break;
        }
        return nullptr;
    }

    // Complete: the first buffer takes every payload behind its header.
    PacketBuf *first = q->frags;
    q->frags = first->pnext;
    int fhlen = (int)(first->frag_payload - first->data);
    first->len = fhlen + first->frag_len;
    while (PacketBuf *g = q->frags) {
        q->frags = g->pnext;
        // Skips the fragment's own header, so that packet_buf_concat copies payload alone before
        // it frees g.
        g->data = g->frag_payload;
        g->len = g->frag_len;
        packet_buf_concat(first, g);
    }
    first->pnext = nullptr;
    // packet_buf_concat may have moved first to a larger block, so the header pointer is taken
    // again. The length is stored as payload only, the form usernet_ip_input uses from there on.
    ip = ip_of(first);
    ip->len = (uint16_t)next;
    ip->off = 0;
    ip->tos &= ~1;
    ip->src = q->src;
    ip->dst = q->dst;
    q->frags = nullptr;
    frag_queue_free(s, q);
    return first;
}

// ---- Input -------------------------------------------------------------------------------

static int has_target(UserNetStack *s, uint32_t addr)
{
    for (ForwardTarget *t = s->targets; t; t = t->next)
        if (t->addr == addr)
            return 1;
    return 0;
}

void usernet_ip_input(PacketBuf *m)
{
    UserNetStack *s = m->stack;
    if (m->len < 20)
        goto drop;
    {
        IpHeader *ip = ip_of(m);
        int hlen = (ip->vhl & 0x0f) << 2;
        // A valid header summed together with its checksum field gives zero. The bounds on hlen
        // are tested first so that the sum stays inside the buffer.
        if ((ip->vhl >> 4) != 4 || hlen < 20 || hlen > m->len ||
            usernet_checksum_bytes(m->data, hlen, 0) != 0)
            goto drop;
        // The header is rewritten in place: from here on len, id and off are in host order, while
        // the addresses stay as they arrived.
        ip->len = ntohs(ip->len);
        ip->id = ntohs(ip->id);
        ip->off = ntohs(ip->off);
        if (ip->len < hlen || m->len < ip->len)
            goto drop;
        if (s->restricted) {
            // The limited broadcast lies in no network: it passes for
            // UDP so that DHCP still works.
            if (ip->dst == 0xffffffffu) {
                if (ip->proto != IPPROTO_UDP)
                    goto drop;
            } else if (!usernet_in_network(s, ip->dst)) {
                uint32_t host_bits = ~s->netmask;
                if ((ip->dst & host_bits) == host_bits || !has_target(s, ip->dst))
                    goto drop;
            }
        }
        // Short frames carry padding behind the datagram. With 46 bytes received and a total
        // length of 40 the argument is -6, and packet_buf_trim cuts 6 bytes from the end.
        if (m->len > ip->len)
            packet_buf_trim(m, ip->len - m->len);
        if (ip->ttl <= 1) {
            // The quoted header goes back in network order.
            usernet_icmp_error(m, ICMP_TIMXCEED, 0, 0);
            goto drop;
        }
        // True for the more-fragments flag, a nonzero offset or the reserved bit. The reserved bit
        // alone makes no fragment, and such a datagram goes on whole.
        if (ip->off & ~IP_DF) {
            FragmentQueue *q = s->frag_queues;
            for (; q; q = q->next)
                if (q->id == ip->id && q->src == ip->src && q->dst == ip->dst &&
                    q->proto == ip->proto)
                    break;
            ip->len -= hlen;
            if (ip->off & IP_MF)
                ip->tos |= 1;
            else
                ip->tos &= ~1;
            if ((ip->off & IP_MF) || (ip->off & IP_OFFMASK)) {
                // The buffer now belongs to the queue or is freed, so a null result leaves nothing
                // to release here.
                m = reassemble(s, m, q, hlen);
                if (!m)
                    return;
                ip = ip_of(m);
            } else if (q) {
                // A whole datagram with the same id, addresses and protocol replaces the
                // unfinished set.
                frag_queue_free(s, q);
            }
        } else {
            ip->len -= hlen;
        }
        switch (ip->proto) {
        case IPPROTO_ICMP:
            // The handlers take over the buffer, so these cases return instead of falling through
            // to drop.
            usernet_icmp_receive(m, hlen);
            return;
        case IPPROTO_UDP:
            usernet_udp_input(m, hlen);
            return;
        case IPPROTO_TCP:
            usernet_tcp_input(m, hlen, nullptr);
            return;
        default:
            break;
        }
    }
drop:
    packet_buf_free(m);
}

// ---- Output ------------------------------------------------------------------------------

static void ip_finish(PacketBuf *m)
{
    // Has to be the last change to a header: the checksum covers the 20 bytes as they are sent, so
    // len and off are swapped first, and sum is zeroed because it lies inside the summed range.
    IpHeader *ip = ip_of(m);
    ip->len = htons(ip->len);
    ip->off = htons(ip->off);
    ip->sum = 0;
    ip->sum = usernet_checksum_bytes(m->data, 20, 0);
}

// Expects ip->len, header included, and ip->off in host order. The buffer is consumed on every
// path, and -1 means that nothing was queued.
int usernet_ip_output(UserNetSocket *so, PacketBuf *m)
{
    UserNetStack *s = m->stack;
    IpHeader *ip = ip_of(m);
    ip->vhl = 0x45;
    ip->off &= IP_DF;
    ip->id = htons(s->ip_id++);
    if (ip->len <= IP_MAX_OUT) {
        ip_finish(m);
        usernet_output_enqueue(so, m);
        return 0;
    }
    if (ip->off & IP_DF) {
        packet_buf_free(m);
        return -1;
    }
    const int step = IP_MAX_OUT - 20;
    int total = ip->len;
    PacketBuf *head = nullptr, **tail = &head;
    // off is a position in m, header included. If IP_MAX_OUT were 1500 and total 4000, m would
    // keep 1480 payload bytes and the loop would cut 1480 at 1500 and 1020 at 2980, with header
    // offsets 185 and 370. The shift by 3 needs step to be a multiple of 8.
    for (int off = IP_MAX_OUT; off < total; off += step) {
        PacketBuf *f = packet_buf_get(s);
        int plen = total - off < step ? total - off : step;
        if (!f)
            goto fail;
        f->data += PB_HEADROOM;
        *tail = f;
        tail = &f->pnext;
        memcpy(f->data, m->data, 20);
        f->len = 20;
        IpHeader *fip = ip_of(f);
        fip->off = (uint16_t)(((off - 20) >> 3) | (ip->off & ~IP_MF));
        if ((ip->off & IP_MF) || off + plen < total)
            fip->off |= IP_MF;
        fip->len = (uint16_t)(plen + 20);
        if (packet_buf_copy_range(f, m, off, plen) < 0)
            goto fail;
        ip_finish(f);
    }
    // The original buffer becomes the first fragment, and only now, because the loop still copied
    // from its tail. Nothing was enqueued before this point, so a failure above leaves no partial
    // datagram behind.
    packet_buf_trim(m, IP_MAX_OUT - m->len);
    ip->len = IP_MAX_OUT;
    ip->off |= IP_MF;
    ip_finish(m);
    usernet_output_enqueue(so, m);
    while (PacketBuf *f = head) {
        // Read before the enqueue, which may send and free f at once.
        head = f->pnext;
        f->pnext = nullptr;
        usernet_output_enqueue(so, f);
    }
    return 0;
fail:
    while (PacketBuf *f = head) {
        head = f->pnext;
        packet_buf_free(f);
    }
    packet_buf_free(m);
    return -1;
}

// ---- Output queue ------------------------------------------------------------------------

// Queue entries are linked by next/prev; each heads a chain (pnext) of the
// same socket's further datagrams.
static void q_remove(PacketBuf **head, PacketBuf **tail, PacketBuf *e)
{
    if (e->prev)
        e->prev->next = e->next;
    else
        *head = e->next;
    if (e->next)
        e->next->prev = e->prev;
    else
        *tail = e->prev;
    e->next = e->prev = nullptr;
}

static void q_append(PacketBuf **head, PacketBuf **tail, PacketBuf *e)
{
    e->next = nullptr;
    e->prev = *tail;
    if (*tail)
        (*tail)->next = e;
    else
        *head = e;
    *tail = e;
}

static void chain_append(PacketBuf *entry, PacketBuf *m)
{
    while (entry->pnext)
        entry = entry->pnext;
    entry->pnext = m;
    m->pprev = entry;
}

// Files m under its socket, then tries to send straight away. so may be null for a datagram that
// belongs to no socket; it then gets an entry of its own.
void usernet_output_enqueue(UserNetSocket *so, PacketBuf *m)
{
    UserNetStack *s = m->stack;
    // The used list and the output queues share the next and prev links, so the buffer must leave
    // the one before it joins the other.
    if (m->flags & PB_ON_USED) {
        PacketBuf **head = &s->used_list;
        if (m->prev)
            m->prev->next = m->next;
        else if (*head == m)
            *head = m->next;
        if (m->next)
            m->next->prev = m->prev;
        m->flags &= ~PB_ON_USED;
    }
    m->next = m->prev = m->pnext = m->pprev = nullptr;
    m->so = so;

    PacketBuf *entry = nullptr;
    bool in_batch = true;
    // A socket that already waits in the batch queue keeps adding to that entry, even with the
    // low-delay bit set; otherwise newer datagrams would overtake older ones.
    if (so)
        for (PacketBuf *e = s->batch_tail; e; e = e->prev)
            if (e->so == so) {
                entry = e;
                break;
            }
    if (entry) {
        chain_append(entry, m);
    } else if (so && (so->tos & 0x10)) {
        in_batch = false;
        if (s->fast_tail && s->fast_tail->so == so) {
            entry = s->fast_tail;
            chain_append(entry, m);
        } else {
            q_append(&s->fast_head, &s->fast_tail, m);
            entry = m;
        }
    } else {
        q_append(&s->batch_head, &s->batch_tail, m);
        entry = m;
    }
    s->queued++;
    if (so) {
        so->queued++;
        // queued_row counts a run and returns to 0 when the drain sends the last of it, so its
        // distance to queued is how many of the run have gone. At 6 in the run with 3 waiting, 6 -
        // 3 = 3 and the entry is moved. From the fast queue it lands in the batch queue and loses
        // its precedence.
        so->queued_row++;
        // A session that keeps queuing yields to the others.
        if (so->queued_row >= 6 && so->queued_row - so->queued >= 3) {
            // Must come before q_remove, which clears entry->next.
            if (s->next_batch == entry)
                s->next_batch = entry->next;
            if (in_batch)
                q_remove(&s->batch_head, &s->batch_tail, entry);
            else
                q_remove(&s->fast_head, &s->fast_tail, entry);
            entry->next = s->batch_head;
            if (s->batch_head)
                s->batch_head->prev = entry;
            else
                s->batch_tail = entry;
            s->batch_head = entry;
        }
    }
    usernet_output_drain(s);
}

// Sends one datagram per turn. The fast queue goes first; in the batch queue next_batch steps one
// entry on after each send, so the sessions take turns, and null means to start again at the head.
void usernet_output_drain(UserNetStack *s)
{
    while (s->queued > 0 && usernet_vlan_can_output(s->opaque)) {
        PacketBuf *e;
        PacketBuf **head, **tail;
        if (s->fast_head) {
            e = s->fast_head;
            head = &s->fast_head;
            tail = &s->fast_tail;
        } else {
            e = s->next_batch ? s->next_batch : s->batch_head;
            if (!e)
                break;
            head = &s->batch_head;
            tail = &s->batch_tail;
            s->next_batch = e->next;
        }
        PacketBuf *rest = e->pnext;
        if (rest) {
            // The chain's next datagram takes the entry's place.
            rest->pprev = nullptr;
            rest->prev = e->prev;
            rest->next = e->next;
            if (e->prev)
                e->prev->next = rest;
            else
                *head = rest;
            if (e->next)
                e->next->prev = rest;
            else
                *tail = rest;
            if (s->next_batch == e)
                s->next_batch = rest;
            e->next = e->prev = nullptr;
        } else {
            q_remove(head, tail, e);
        }
        e->pnext = nullptr;
        s->queued--;
        if (UserNetSocket *so = e->so) {
            if (--so->queued == 0)
                so->queued_row = 0;
        }
        usernet_ethernet_out(s, e->data, e->len);
        packet_buf_free(e);
    }
}

// Drops what waits for the guest (the stack goes away) or forgets a socket.
void usernet_output_forget_socket(UserNetStack *s, UserNetSocket *so)
{
    // The datagrams themselves are still sent. Only the back pointer goes, because the drain would
    // otherwise count down queued in a freed record.
    for (PacketBuf *q : {s->fast_head, s->batch_head})
        for (PacketBuf *e = q; e; e = e->next)
            for (PacketBuf *c = e; c; c = c->pnext)
                if (c->so == so)
                    c->so = nullptr;
}

void usernet_output_free_all(UserNetStack *s)
{
    for (PacketBuf **qh : {&s->fast_head, &s->batch_head}) {
        while (PacketBuf *e = *qh) {
            *qh = e->next;
            while (e) {
                PacketBuf *n = e->pnext;
                packet_buf_free(e);
                e = n;
            }
        }
    }
    s->fast_tail = s->batch_tail = s->next_batch = nullptr;
    s->queued = 0;
}
