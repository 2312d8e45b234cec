// TCP output of the user-mode stack: segments toward the guest, round-trip
// estimation, the fast and slow timers, teardown and host-forward accepts.
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "runtime/cutils.h"
#include "usernet/usernet_internal.h"

// Turns the state of each guest connection into segments and keeps that state moving.
// usernet_tcp_output is the centre: the timers, a close on the host side and an accepted host
// connection first change the control block's state, flags or timers, then call it to work out
// what may go out now. The stack's TCP list ties sockets to the two timer walks, and each socket
// and its control block point at each other until usernet_tcp_close releases both. Sequence
// numbers, window and timer values in the control block must change in the order shown, because
// the output routine derives everything from them.
#define SEQ_LT(a, b) ((int32_t)((a) - (b)) < 0)
// Both comparisons take the signed difference, so they survive wrap-around: 0xFFFFFFF0 against
// 0x10 gives -32 and counts as earlier. They hold only while the two numbers lie less than 2^31
// apart.
#define SEQ_GT(a, b) ((int32_t)((a) - (b)) > 0)

// Indexed by rxtshift; from shift 6 on the multiplier stays at 64.
const int16_t tcp_backoff[TCP_MAXRXTSHIFT + 1] = {1, 2, 4, 8, 16, 32, 64, 64, 64, 64, 64, 64, 64};
const char *const tcp_state_names[11] = {"CLOSED",      "LISTEN",     "SYN_SENT",   "SYN_RCVD",
                                         "ESTABLISHED", "CLOSE_WAIT", "FIN_WAIT_1", "CLOSING",
                                         "LAST_ACK",    "FIN_WAIT_2", "TIME_WAIT"};
// Indexed by connection state in the order of tcp_state_names. CLOSED yields a reset, which is
// what usernet_tcp_drop relies on, and the three FIN entries are FIN_WAIT_1, CLOSING and LAST_ACK.
static const uint8_t out_flags[11] = {
    TCPFL_RST | TCPFL_ACK, 0, TCPFL_SYN, TCPFL_SYN | TCPFL_ACK, TCPFL_ACK, TCPFL_ACK,
    TCPFL_FIN | TCPFL_ACK, TCPFL_FIN | TCPFL_ACK, TCPFL_FIN | TCPFL_ACK, TCPFL_ACK, TCPFL_ACK,
};

static int clamp(int v, int lo, int hi) { return v < lo ? lo : v > hi ? hi : v; }

// The starting sum is the pseudo-header: both addresses, the protocol and the TCP length. Of the
// IP header only the addresses are read, so the callers can fill in its length and ttl afterwards.
static void tcp_checksum(uint8_t *seg, int tcplen)
{
    IpHeader *ip = reinterpret_cast<IpHeader *>(seg);
    TcpHeader *th = reinterpret_cast<TcpHeader *>(seg + 20);
    uint32_t sum = (ip->src & 0xffff) + (ip->src >> 16) + (ip->dst & 0xffff) + (ip->dst >> 16) +
                   (IPPROTO_TCP << 8) + htons((uint16_t)tcplen);
    // The field is part of the bytes being summed, so it has to be zero first.
    th->sum = 0;
    th->sum = usernet_checksum_bytes(seg + 20, tcplen, sum);
}

// Segments to the guest carry the foreign address and port as source and the guest's as
// destination. The socket's addresses and ports must be final before this runs, since the output
// path copies these 40 bytes unchanged.
void usernet_tcp_template(UserNetTcb *tp)
{
    UserNetSocket *so = tp->so;
    memset(tp->tmpl, 0, sizeof(tp->tmpl));
    IpHeader *ip = reinterpret_cast<IpHeader *>(tp->tmpl);
    TcpHeader *th = reinterpret_cast<TcpHeader *>(tp->tmpl + 20);
    ip->proto = IPPROTO_TCP;
    ip->src = so->faddr;
    ip->dst = so->laddr;
    th->sport = so->fport;
    th->dport = so->lport;
    th->x2off = 5 << 4;
}

// Ring names follow the host socket's view: snd holds what came from the guest, so its free space
// is the window offered to the guest, while rcv holds what is still to be sent to the guest.
static int guest_window(UserNetSocket *so) { return (int)(so->snd.size - so->snd.count); }

// Sends a bare 40-byte segment outside the normal output path. With hdr40 it answers that header
// by swapping its addresses and ports; without it the template already points at the guest. tp may
// be null only if both m and hdr40 are given, and the window is then 0.
void usernet_tcp_respond(UserNetTcb *tp, const uint8_t *hdr40, PacketBuf *m, uint32_t ack,
                         uint32_t seq, int flags)
{
    UserNetStack *s = m ? m->stack : tp->so->stack;
    if (!m) {
        m = packet_buf_get(s);
        if (!m)
            return;
        m->data += PB_HEADROOM;
    }
    uint8_t *p = m->data;
    memcpy(p, hdr40 ? hdr40 : tp->tmpl, 40);
    IpHeader *ip = reinterpret_cast<IpHeader *>(p);
    TcpHeader *th = reinterpret_cast<TcpHeader *>(p + 20);
    if (hdr40) {
        uint32_t a = ip->src;
        ip->src = ip->dst;
        ip->dst = a;
        uint16_t port = th->sport;
        th->sport = th->dport;
        th->dport = port;
    }
    // Clears what a copied header left in front of the addresses, which start at byte 12. The
    // protocol byte lies in that range, so it is set again next.
    memset(ip, 0, 12);
    ip->proto = IPPROTO_TCP;
    th->seq = htonl(seq);
    th->ack = htonl(ack);
    th->x2off = 5 << 4;
    th->flags = (uint8_t)flags;
    th->win = htons((uint16_t)(tp ? guest_window(tp->so) >> tp->rcv_scale : 0));
    th->urp = 0;
    m->len = 40;
    tcp_checksum(p, 20);
    ip->len = 40;
    ip->ttl = (flags & TCPFL_RST) ? 255 : 64;
    usernet_ip_output(nullptr, m);
}

// Half of (srtt/4 + rttvar), times the backoff. With srtt 16, rttvar 4 and shift 1 that is 4 * 2 =
// 8 ticks before clamping. The shift rises after use, so the next probe waits longer, and it stops
// at the last table index.
void usernet_tcp_set_persist(UserNetTcb *tp)
{
    int t = ((tp->srtt >> 2) + tp->rttvar) >> 1;
    tp->timer[TCPT_PERSIST] = (int16_t)clamp(t * tcp_backoff[tp->rxtshift], TCPTV_PERSMIN, TCPTV_PERSMAX);
    if (tp->rxtshift < TCP_MAXRXTSHIFT)
        tp->rxtshift++;
}

// Sends as many segments as the windows allow. Returns 0 when done or when nothing needs sending,
// 1 when no buffer is available, or the error from usernet_ip_output.
int usernet_tcp_output(UserNetTcb *tp)
{
    UserNetSocket *so = tp->so;
    int idle = tp->snd_max == tp->snd_una;
    // After a quiet spell of at least one retransmission timeout with nothing unacknowledged, the
    // congestion window starts again from one segment.
    if (idle && tp->idle >= tp->rxtcur)
        tp->snd_cwnd = tp->maxseg;
again:
    int sendalot = 0;
    // Bytes already sent but not acknowledged; also the position in the rcv ring where this
    // segment's data starts.
    int off = (int)(tp->snd_nxt - tp->snd_una);
    uint32_t win = tp->snd_wnd < tp->snd_cwnd ? tp->snd_wnd : tp->snd_cwnd;
    int flags = out_flags[tp->state];
    // Set by the persist timer. A closed window is treated as one byte wide to provoke an answer,
    // and FIN is held back while data remains; an open window ends persist mode instead.
    if (tp->force) {
        if (win == 0) {
            if (off < (int)so->rcv.count)
                flags &= ~TCPFL_FIN;
            win = 1;
        } else {
            tp->timer[TCPT_PERSIST] = 0;
            tp->rxtshift = 0;
        }
    }
    // With 5000 bytes queued, a window of 4000 and 1460 in flight, 2540 may go; a maxseg of 1460
    // cuts that to one segment and sets sendalot for another round.
    int len = (int)((so->rcv.count < win ? so->rcv.count : win)) - off;
    // Happens when the window shrank below what is in flight, or when a sent FIN put snd_nxt one
    // past the data. If the window is zero, retransmission stops and snd_nxt goes back, which lets
    // the persist timer take over below.
    if (len < 0) {
        len = 0;
        if (win == 0) {
            tp->timer[TCPT_REXMT] = 0;
            tp->snd_nxt = tp->snd_una;
        }
    }
    if (len > tp->maxseg) {
        len = tp->maxseg;
        sendalot = 1;
    }
    // FIN may go only with or after the last queued byte.
    if (SEQ_LT(tp->snd_nxt + (uint32_t)len, tp->snd_una + so->rcv.count))
        flags &= ~TCPFL_FIN;
    int rwin = guest_window(so);

    // Avoids tiny segments: data goes out if it fills a segment, empties the queue, is a forced
    // probe, reaches half the largest window seen, or is a retransmission.
    if (len) {
        if (len == tp->maxseg || off + len >= (int)so->rcv.count || tp->force ||
            (uint32_t)len >= tp->max_sndwnd / 2 || SEQ_LT(tp->snd_nxt, tp->snd_max))
            goto send;
    }
    if (rwin > 0) {
        // Counts only the growth over what the guest was already told. With 8000 free and 4000
        // still promised, adv is 4000; at a maxseg of 1460 that exceeds two segments, so a window
        // update is sent.
        int adv = (rwin < TCP_WIN_MAX ? rwin : TCP_WIN_MAX) - (int)(tp->rcv_adv - tp->rcv_nxt);
        if (adv >= 2 * tp->maxseg || 2 * adv >= (int)so->snd.size)
            goto send;
    }
    if ((tp->flags & TF_ACKNOW) || (flags & (TCPFL_SYN | TCPFL_RST)) || SEQ_GT(tp->snd_up, tp->snd_una))
        goto send;
    // A FIN is sent once, then again only when retransmission has moved snd_nxt back to snd_una.
    if ((flags & TCPFL_FIN) && (!(tp->flags & TF_SENTFIN) || tp->snd_nxt == tp->snd_una))
        goto send;
    // Data is waiting, but neither timer would ever wake this connection. Without the persist
    // timer, one lost window update from the guest would stall it for good.
    if (so->rcv.count && !tp->timer[TCPT_REXMT] && !tp->timer[TCPT_PERSIST]) {
        tp->rxtshift = 0;
        usernet_tcp_set_persist(tp);
    }
    return 0;

send : {
    int optlen = 0;
    uint8_t opt[4];
    if (flags & TCPFL_SYN) {
        // A repeated SYN must reuse the initial sequence number. The usernet_tcp_mss call also
        // sizes both rings and resets the congestion window.
        tp->snd_nxt = tp->iss;
        int mss = usernet_tcp_mss(tp, 0);
        opt[0] = 2;
        opt[1] = 4;
        opt[2] = (uint8_t)(mss >> 8);
        opt[3] = (uint8_t)mss;
        optlen = 4;
    }
    if (len > tp->maxseg - optlen) {
        len = tp->maxseg - optlen;
        sendalot = 1;
    }
    PacketBuf *m = packet_buf_get(so->stack);
    if (!m)
        return 1;
    m->data += PB_HEADROOM;
    int hdrlen = 40 + optlen;
    m->len = hdrlen + len;
    packet_buf_reserve(m, PB_HEADROOM + m->len + 1);
    uint8_t *p = m->data;
    memcpy(p, tp->tmpl, 40);
    if (optlen)
        memcpy(p + 40, opt, (size_t)optlen);
    if (len) {
        socket_ring_copy_out(&so->rcv, (uint32_t)off, (uint32_t)len, p + hdrlen);
        if (off + len == (int)so->rcv.count)
            flags |= TCPFL_PUSH;
    }
    IpHeader *ip = reinterpret_cast<IpHeader *>(p);
    TcpHeader *th = reinterpret_cast<TcpHeader *>(p + 20);
    // The FIN used up one sequence number. If it went out as 1000, snd_nxt is now 1001, and the
    // repeat must carry 1000 again.
    if ((flags & TCPFL_FIN) && (tp->flags & TF_SENTFIN) && tp->snd_nxt == tp->snd_max)
        tp->snd_nxt--;
    // A bare ACK uses snd_max, because snd_nxt may have been moved back for retransmission and the
    // guest could take such a segment for an old one.
    uint32_t seq = (len || (flags & (TCPFL_SYN | TCPFL_FIN)) || tp->timer[TCPT_PERSIST]) ? tp->snd_nxt : tp->snd_max;
    th->seq = htonl(seq);
    th->ack = htonl(tp->rcv_nxt);
    th->x2off = (uint8_t)(((20 + optlen) / 4) << 4);
    // A small opening is reported as zero so the guest does not send in tiny pieces. The later
    // check against rcv_adv must come last: it restores whatever window was already promised,
    // which may not be taken back.
    if (rwin < (int)(so->snd.size / 4) && rwin < tp->maxseg)
        rwin = 0;
    if (rwin > TCP_WIN_MAX)
        rwin = TCP_WIN_MAX;
    if (rwin < (int)(tp->rcv_adv - tp->rcv_nxt))
        rwin = (int)(tp->rcv_adv - tp->rcv_nxt);
    th->win = htons((uint16_t)rwin);
    if (SEQ_GT(tp->snd_up, tp->snd_una)) {
        th->urp = htons((uint16_t)(tp->snd_up - seq));
        flags |= TCPFL_URG;
    } else {
        // Dragging snd_up along with snd_una keeps the signed comparison valid as sequence numbers
        // advance.
        tp->snd_up = tp->snd_una;
    }
    th->flags = (uint8_t)flags;
    tcp_checksum(p, 20 + optlen + len);

    // A persist probe skips this branch: snd_nxt stays put and no retransmission timer starts,
    // only snd_max records the byte sent.
    if (!tp->force || !tp->timer[TCPT_PERSIST]) {
        uint32_t startseq = tp->snd_nxt;
        if (flags & TCPFL_SYN)
            tp->snd_nxt++;
        if (flags & TCPFL_FIN) {
            tp->snd_nxt++;
            tp->flags |= TF_SENTFIN;
        }
        tp->snd_nxt += (uint32_t)len;
        if (SEQ_GT(tp->snd_nxt, tp->snd_max)) {
            tp->snd_max = tp->snd_nxt;
            // One segment is timed at a time, and only one that extends snd_max, so a
            // retransmission never starts a measurement.
            if (!tp->rtt) {
                tp->rtt = 1;
                tp->rtseq = startseq;
            }
        }
        // Retransmission and persist exclude each other; starting the first stops the second and
        // resets the shared backoff.
        if (!tp->timer[TCPT_REXMT] && tp->snd_nxt != tp->snd_una) {
            tp->timer[TCPT_REXMT] = tp->rxtcur;
            if (tp->timer[TCPT_PERSIST]) {
                tp->timer[TCPT_PERSIST] = 0;
                tp->rxtshift = 0;
            }
        }
    } else if (SEQ_GT(tp->snd_nxt + (uint32_t)len, tp->snd_max)) {
        tp->snd_max = tp->snd_nxt + (uint32_t)len;
    }
    ip->len = (uint16_t)m->len;
    ip->ttl = 64;
    ip->tos = so->tos;
    int err = usernet_ip_output(so, m);
    // Leaving here keeps the ACK flags set, so the acknowledgement is still owed and a later call
    // tries again.
    if (err)
        return err;
    if (rwin > 0 && SEQ_GT(tp->rcv_nxt + (uint32_t)rwin, tp->rcv_adv))
        tp->rcv_adv = tp->rcv_nxt + (uint32_t)rwin;
    tp->last_ack_sent = tp->rcv_nxt;
    tp->flags &= ~(TF_ACKNOW | TF_DELACK);
    if (sendalot)
        goto again;
    return 0;
}
}

// srtt is kept times 8 and rttvar times 4, in slow-timer ticks. A first sample of 3 gives 24 and
// 6, a timeout of 3 + 6 = 9. A following 6 gives delta 2, srtt 26, rttvar 7 and a timeout of 10,
// before clamping. One is subtracted because tp->rtt starts counting at 1.
void usernet_tcp_rtt_update(UserNetTcb *tp, int rtt)
{
    if (tp->srtt != 0) {
        int delta = rtt - 1 - (tp->srtt >> 3);
        // Zero in srtt means no estimate yet, so a real estimate is kept at 1 or more.
        if ((tp->srtt += (int16_t)delta) <= 0)
            tp->srtt = 1;
        if (delta < 0)
            delta = -delta;
        delta -= tp->rttvar >> 2;
        if ((tp->rttvar += (int16_t)delta) <= 0)
            tp->rttvar = 1;
    } else {
        tp->srtt = (int16_t)(rtt << 3);
        tp->rttvar = (int16_t)(rtt << 1);
    }
    tp->rtt = 0;
    tp->rxtshift = 0;
    tp->rxtcur = (int16_t)clamp((tp->srtt >> 3) + tp->rttvar, tp->rttmin, TCPTV_REXMTMAX);
    tp->softerror = 0;
}

// An offer of 0 means the peer named no size; maxseg then can only shrink. Any other offer is
// limited to the range from 32 to the default. Congestion window and rings are reset to match in
// either case.
int usernet_tcp_mss(UserNetTcb *tp, unsigned offer)
{
    int mss = TCP_DEFAULT_MSS;
    if (offer && offer < (unsigned)mss)
        mss = (int)offer;
    if (mss < 32)
        mss = 32;
    if (mss < tp->maxseg || offer)
        tp->maxseg = (uint16_t)mss;
    tp->snd_cwnd = (uint32_t)mss;
    // Rounds the ring up to a whole number of segments: if TCP_RING leaves a remainder of 100 at
    // an mss of 1460, 1360 bytes are added.
    uint32_t size = TCP_RING + (mss - TCP_RING % mss) % mss;
    socket_ring_reserve(&tp->so->snd, size);
    socket_ring_reserve(&tp->so->rcv, size);
    return mss;
}

UserNetTcb *usernet_tcb_new(UserNetSocket *so)
{
    UserNetTcb *tp = mem_new_zeroed<UserNetTcb>();
    tp->maxseg = TCP_DEFAULT_MSS;
    tp->so = so;
    tp->srtt = TCPTV_SRTTBASE;
    tp->rttvar = 24;
    tp->rttmin = TCPTV_MIN;
    tp->rxtcur = TCPTV_SRTTDFLT;
    // Large enough not to limit anything until usernet_tcp_mss sets a real congestion window.
    tp->snd_cwnd = tp->snd_ssthresh = TCP_WIN_MAX << 14;
    tp->state = TCPS_CLOSED;
    so->tcb = tp;
    return tp;
}

// New sockets go to the head of the list, so a timer walk already under way does not meet them.
int usernet_tcp_attach(UserNetSocket *so)
{
    usernet_tcb_new(so);
    UserNetStack *s = so->stack;
    so->proto = IPPROTO_TCP;
    so->prev = nullptr;
    so->next = s->tcp_list;
    if (so->next)
        so->next->prev = so;
    s->tcp_list = so;
    return 0;
}

// Neither tp nor its socket may be used afterwards. The null return lets callers overwrite their
// pointer in the same statement.
UserNetTcb *usernet_tcp_close(UserNetTcb *tp)
{
    UserNetSocket *so = tp->so;
    while (PacketBuf *q = tp->reass) {
        tp->reass = q->pnext;
        packet_buf_free(q);
    }
    mem_free(tp);
    so->tcb = nullptr;
    if (so->fd >= 0)
        close(so->fd);
    so->fd = -1;
    socket_ring_release(&so->snd);
    socket_ring_release(&so->rcv);
    usernet_socket_free(so);
    return nullptr;
}

// The state must become CLOSED before the output call, as that selects the reset flags. Below
// SYN_RECEIVED the guest is told nothing.
UserNetTcb *usernet_tcp_drop(UserNetTcb *tp)
{
    if (tp->state >= TCPS_SYN_RECEIVED) {
        tp->state = TCPS_CLOSED;
        usernet_tcp_output(tp);
    }
    return usernet_tcp_close(tp);
}

// Moves to the state whose flags include FIN; the output call holds that FIN back until the rcv
// ring has been sent. States not listed are left alone and just get an output call.
void usernet_tcp_host_closed(UserNetTcb *tp)
{
    if (!tp)
        return;
    switch (tp->state) {
    case TCPS_CLOSED:
    case TCPS_LISTEN:
    case TCPS_SYN_SENT:
        usernet_tcp_close(tp);
        return;
    case TCPS_SYN_RECEIVED:
    case TCPS_ESTABLISHED:
        tp->state = TCPS_FIN_WAIT_1;
        break;
    case TCPS_CLOSE_WAIT:
        tp->state = TCPS_LAST_ACK;
        break;
    }
    usernet_tcp_output(tp);
}

// ---- Timers ------------------------------------------------------------------------------------

void usernet_tcp_fast_timer(UserNetStack *s)
{
    for (UserNetSocket *so = s->tcp_list, *next; so; so = next) {
        // Read first, because handling this socket may free it.
        next = so->next;
        UserNetTcb *tp = so->tcb;
        if (tp && (tp->flags & TF_DELACK)) {
            tp->flags &= ~TF_DELACK;
            tp->flags |= TF_ACKNOW;
            usernet_tcp_output(tp);
        }
    }
}

// One timer of the connection has run out; null when it is gone.
static UserNetTcb *timer_fired(UserNetTcb *tp, int timer)
{
    switch (timer) {
    case TCPT_2MSL:
        // Closes in TIME_WAIT or after a long silence; otherwise the timer is set again and the
        // connection is checked later.
        if (tp->state != TCPS_TIME_WAIT && tp->idle <= TCP_MAXIDLE)
            tp->timer[TCPT_2MSL] = TCPTV_KEEP_INIT;
        else
            return usernet_tcp_close(tp);
        break;
    case TCPT_REXMT:
        // Running out of retries first halves the segment size and resumes at shift 6. From 1460
        // it goes 730, 365, 182, 91, 45, and the next time the connection is dropped.
        if (++tp->rxtshift > TCP_MAXRXTSHIFT) {
            int old = tp->maxseg;
            tp->maxseg >>= 1;
            if (old < 64)
                return usernet_tcp_drop(tp);
            tp->rxtshift = 6;
        }
        tp->rxtcur = (int16_t)clamp(((tp->srtt >> 3) + tp->rttvar) * tcp_backoff[tp->rxtshift], tp->rttmin,
                                    TCPTV_REXMTMAX);
        tp->timer[TCPT_REXMT] = tp->rxtcur;
        // Moves the smoothed time into the variance, so the timeout stays the same (24 and 6
        // become 0 and 9, both giving 9) while the next sample starts a fresh estimate.
        if (tp->rxtshift > 3) {
            tp->rttvar += (int16_t)(tp->srtt >> 3);
            tp->srtt = 0;
        }
        // Resends from the oldest unacknowledged byte and abandons the running measurement, since
        // an ACK could belong to either copy.
        tp->snd_nxt = tp->snd_una;
        tp->rtt = 0;
        {
            // Half the current window in whole segments, at least two: 5840 at a maxseg of 1460
            // gives 2, so the threshold is 2920.
            uint32_t win = (tp->snd_wnd < tp->snd_cwnd ? tp->snd_wnd : tp->snd_cwnd) / 2 / tp->maxseg;
            if (win < 2)
                win = 2;
            tp->snd_cwnd = tp->maxseg;
            tp->snd_ssthresh = win * tp->maxseg;
            tp->dupacks = 0;
        }
        usernet_tcp_output(tp);
        break;
    case TCPT_PERSIST:
        // The timer is set again before the output call, which recognises a probe by force
        // together with a running persist timer.
        usernet_tcp_set_persist(tp);
        tp->force = 1;
        usernet_tcp_output(tp);
        tp->force = 0;
        break;
    case TCPT_KEEP:
        // Drops a handshake that never finished, and also a one-shot listener nobody connected to,
        // as its control block is still CLOSED.
        if (tp->state < TCPS_ESTABLISHED)
            return usernet_tcp_drop(tp);
        tp->timer[TCPT_KEEP] = TCPTV_KEEP_IDLE;
        break;
    }
    return tp;
}

void usernet_tcp_slow_timer(UserNetStack *s)
{
    for (UserNetSocket *so = s->tcp_list, *next; so; so = next) {
        next = so->next;
        UserNetTcb *tp = so->tcb;
        if (!tp)
            continue;
        for (int i = 0; i < TCPT_NTIMERS && tp; i++) {
            // Zero means the timer is off; it fires on the tick that brings it to zero. The loop
            // ends once a handler has freed the connection.
            if (tp->timer[i] && --tp->timer[i] == 0)
                tp = timer_fired(tp, i);
        }
        if (!tp)
            continue;
        tp->idle++;
        if (tp->rtt)
            tp->rtt++;
    }
    s->iss += TCP_ISSINCR;
    s->slow_ticks++;
}

// ---- Host forwards ---------------------------------------------------------------------------

UserNetSocket *usernet_tcp_listen(UserNetStack *s, uint32_t haddr, uint16_t hport, uint32_t laddr,
                                  uint16_t lport, int flags)
{
    UserNetSocket *so = usernet_socket_new(s);
    usernet_tcp_attach(so);
    if (flags & SS_ACCEPT_ONCE)
        so->tcb->timer[TCPT_KEEP] = TCPTV_KEEP_INIT * 2;
    so->state = (so->state & SS_PERSISTENT_MASK) | SS_ACCEPTING | flags;
    so->laddr = laddr;
    so->lport = lport;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = haddr;
    a.sin_port = hport;
    socklen_t n = sizeof(a);
    int one = 1;
    // getsockname fills in the port actually bound, which matters when hport is 0.
    if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) < 0 ||
        bind(fd, reinterpret_cast<struct sockaddr *>(&a), sizeof(a)) < 0 || listen(fd, 1) < 0 ||
        getsockname(fd, reinterpret_cast<struct sockaddr *>(&a), &n) < 0) {
        // Saved because the cleanup calls may overwrite errno before the caller reads it.
        int err = errno;
        if (fd >= 0)
            close(fd);
        usernet_tcp_close(so->tcb);
        errno = err;
        return nullptr;
    }
    usernet_socket_set_nonblocking(fd);
    setsockopt(fd, SOL_SOCKET, SO_OOBINLINE, &one, sizeof(one));
    so->fd = fd;
    so->fport = a.sin_port;
    // A wildcard or loopback address would mean the guest itself, so the guest sees the stack's
    // host address instead.
    so->faddr = (a.sin_addr.s_addr == 0 || a.sin_addr.s_addr == usernet_loopback_addr) ? s->host
                                                                                       : a.sin_addr.s_addr;
    return so;
}

void usernet_tcp_accept(UserNetSocket *inso)
{
    UserNetStack *s = inso->stack;
    UserNetSocket *so = inso;
    // A one-shot listener becomes the connection itself; any other keeps listening and gets a new
    // socket with the same guest address and port.
    if (!(inso->state & SS_ACCEPT_ONCE)) {
        so = usernet_socket_new(s);
        usernet_tcp_attach(so);
        so->laddr = inso->laddr;
        so->lport = inso->lport;
    }
    usernet_tcp_mss(so->tcb, 0);
    struct sockaddr_in a = {};
    socklen_t n = sizeof(a);
    int fd = accept4(inso->fd, reinterpret_cast<struct sockaddr *>(&a), &n, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
        if (so != inso)
            usernet_tcp_close(so->tcb);
        return;
    }
    // A data port told to one peer takes no connection from anyone else.
    if (inso->accept_from && a.sin_addr.s_addr != inso->accept_from) {
        close(fd);
        return;
    }
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    setsockopt(fd, SOL_SOCKET, SO_OOBINLINE, &one, sizeof(one));
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    so->fport = a.sin_port;
    so->faddr = (a.sin_addr.s_addr == 0 || a.sin_addr.s_addr == usernet_loopback_addr) ? s->host : a.sin_addr.s_addr;
    if (inso->state & SS_ACCEPT_ONCE) {
        // Here so is the listener, so this closes the listening descriptor before the accepted one
        // replaces it.
        close(so->fd);
        so->state = SS_NO_HOST_REF;
    }
    so->fd = fd;
    so->state |= SS_INCOMING;
    so->tos = (uint8_t)usernet_tcp_tos(so);
    UserNetTcb *tp = so->tcb;
    // Needs the foreign address and port set above.
    usernet_tcp_template(tp);
    // The stack plays the connecting side toward the guest: in this state the output call below
    // sends a SYN, and the keep timer bounds the wait for an answer.
    tp->state = TCPS_SYN_SENT;
    tp->timer[TCPT_KEEP] = TCPTV_KEEP_INIT;
    tp->iss = s->iss;
    s->iss += TCP_ISSINCR;
    // All equal means nothing is in flight; the SYN then takes the first number.
    tp->snd_una = tp->snd_nxt = tp->snd_max = tp->snd_up = tp->iss;
    usernet_tcp_output(tp);
}
