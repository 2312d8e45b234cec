// TCP input of the user-mode stack: guest segments for connections ended in
// the stack, with the host connect completing the guest's handshake.
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>

#include "usernet/usernet_internal.h"

#define SEQ_LT(a, b) ((int32_t)((a) - (b)) < 0)
#define SEQ_LEQ(a, b) ((int32_t)((a) - (b)) <= 0)
#define SEQ_GT(a, b) ((int32_t)((a) - (b)) > 0)
#define SEQ_GEQ(a, b) ((int32_t)((a) - (b)) >= 0)

static uint32_t tcp_pseudo_sum(uint32_t src, uint32_t dst, int len)
{
    return (src & 0xffff) + (src >> 16) + (dst & 0xffff) + (dst >> 16) + (IPPROTO_TCP << 8) +
           htons((uint16_t)len);
}

// The parsed segment; m's data is the segment's data.
struct Seg {
    uint32_t seq, ack;
    int flags;
    uint32_t win;
    uint32_t urp;
    int len;
};

static bool guest_forward_target(UserNetStack *s, UserNetSocket *so)
{
    if (!usernet_in_network(s, so->faddr) || so->faddr == s->host || so->faddr == s->dns)
        return false;
    for (ForwardTarget *t = s->targets; t; t = t->next)
        if (t->addr == so->faddr && t->port == so->fport)
            return true;
    return false;
}

static void deliver(UserNetSocket *so, PacketBuf *m)
{
    if (so->emu && !usernet_tcp_emulation(so, m))
        return;
    usernet_socket_append(so, m);
}

int usernet_tcp_reassemble(UserNetTcb *tp, PacketBuf *m)
{
    UserNetSocket *so = tp->so;
    if (m) {
        PacketBuf *prev = nullptr, *q = tp->reass;
        while (q && SEQ_LEQ(q->seg_seq, m->seg_seq)) {
            prev = q;
            q = q->pnext;
        }
        if (prev) {
            int i = (int)(prev->seg_seq + (uint32_t)prev->len - m->seg_seq);
            if (i > 0) {
                if (i >= m->len) {
                    packet_buf_free(m);
                    m = nullptr;
                    goto present;
                }
                packet_buf_trim(m, i);
                m->seg_seq += (uint32_t)i;
            }
        }
        while (q) {
            int i = (int)(m->seg_seq + (uint32_t)m->len - q->seg_seq);
            if (i <= 0)
                break;
            if (i < q->len) {
                q->seg_seq += (uint32_t)i;
                packet_buf_trim(q, i);
                break;
            }
            PacketBuf *dead = q;
            q = q->pnext;
            packet_buf_free(dead);
        }
        m->pnext = q;
        if (prev)
            prev->pnext = m;
        else
            tp->reass = m;
    }
present:
    if (tp->state < TCPS_ESTABLISHED)
        return 0;
    PacketBuf *q = tp->reass;
    if (!q || q->seg_seq != tp->rcv_nxt)
        return 0;
    int fin = 0;
    do {
        tp->rcv_nxt += (uint32_t)q->len;
        fin = q->seg_flags & TCPFL_FIN;
        tp->reass = q->pnext;
        q->pnext = nullptr;
        if (so->state & SS_CANT_SEND_MORE)
            packet_buf_free(q);
        else
            deliver(so, q);
        q = tp->reass;
    } while (q && q->seg_seq == tp->rcv_nxt);
    return fin;
}

void usernet_tcp_input(PacketBuf *m, int hlen, UserNetSocket *inso)
{
    UserNetStack *s;
    bool resume = false;
    if (!m) {
        if (!inso || !inso->saved)
            return;
        m = inso->saved;
        inso->saved = nullptr;
        resume = true;
    }
    s = m->stack;
    usernet_ip_strip_options(m);
    IpHeader *ip = reinterpret_cast<IpHeader *>(m->data);
    uint8_t *ipstart = m->data;
    int tlen = ip->len;
    UserNetSocket *so = nullptr;
    UserNetTcb *tp = nullptr;
    Seg ti = {};
    uint8_t hdr[40];
    int mss_offer = 0, needoutput = 0, ourfinisacked = 0, off = 0;
    uint32_t iss = 0;
    int first_byte = -1;

    if (tlen < 20 || m->len < 20 + tlen)
        goto drop;
    if (usernet_checksum_bytes(m->data + 20, tlen, tcp_pseudo_sum(ip->src, ip->dst, tlen)))
        goto drop;
    {
        TcpHeader *th = reinterpret_cast<TcpHeader *>(m->data + 20);
        off = (th->x2off >> 4) << 2;
        if (off < 20 || off > tlen)
            goto drop;
        memcpy(hdr, m->data, 20);
        memcpy(hdr + 20, th, 20);
        ti.seq = ntohl(th->seq);
        ti.ack = ntohl(th->ack);
        ti.win = ntohs(th->win);
        ti.urp = ntohs(th->urp);
        ti.flags = th->flags;
        ti.len = tlen - off;
        for (int i = 20; i + 1 < off;) {
            const uint8_t *o = m->data + 20 + i;
            if (o[0] == 0)
                break;
            if (o[0] == 1) {
                i++;
                continue;
            }
            if (o[1] < 2 || i + o[1] > off)
                break;
            if (o[0] == 2 && o[1] == 4)
                mss_offer = (o[2] << 8) | o[3];
            i += o[1];
        }
    }
    m->data += 20 + off;
    m->len = ti.len;
    if (ti.len > 0)
        first_byte = m->data[0];

findso:
    so = s->tcp_cache;
    if (!so || so->laddr != ip->src || so->lport != reinterpret_cast<TcpHeader *>(hdr + 20)->sport ||
        so->faddr != ip->dst || so->fport != reinterpret_cast<TcpHeader *>(hdr + 20)->dport) {
        TcpHeader *th = reinterpret_cast<TcpHeader *>(hdr + 20);
        so = usernet_socket_lookup(s->tcp_list, ip->src, th->sport, ip->dst, th->dport);
        if (so)
            s->tcp_cache = so;
    }
    if (resume)
        so = inso;
    // A restricted guest reaches only the forward targets, and answers the
    // connections host forwards opened toward it.
    if (s->restricted && !(so && (so->state & SS_INCOMING))) {
        bool target = false;
        for (ForwardTarget *t = s->targets; t; t = t->next)
            if (t->addr == ip->dst && t->port == reinterpret_cast<TcpHeader *>(hdr + 20)->dport)
                target = true;
        if (!target)
            goto drop;
    }
    if (!so) {
        if ((ti.flags & (TCPFL_SYN | TCPFL_FIN | TCPFL_RST | TCPFL_URG | TCPFL_ACK)) != TCPFL_SYN)
            goto dropwithreset;
        so = usernet_socket_new(s);
        if (usernet_tcp_attach(so) < 0) {
            usernet_socket_free(so);
            so = nullptr;
            goto dropwithreset;
        }
        socket_ring_reserve(&so->snd, TCP_RING);
        socket_ring_reserve(&so->rcv, TCP_RING);
        TcpHeader *th = reinterpret_cast<TcpHeader *>(hdr + 20);
        so->laddr = ip->src;
        so->lport = th->sport;
        so->faddr = ip->dst;
        so->fport = th->dport;
        if (!(so->tos = (uint8_t)usernet_tcp_tos(so)))
            so->tos = ip->tos;
        so->tcb->state = TCPS_LISTEN;
    }
    if ((so->state & SS_CONNECTING) && !resume)
        goto drop;
    tp = so->tcb;
    if (!tp)
        goto dropwithreset;
    if (tp->state == TCPS_CLOSED)
        goto drop;

    tp->idle = 0;
    tp->timer[TCPT_KEEP] = TCPTV_KEEP_IDLE;
    {
        int space = (int)(so->snd.size - so->snd.count);
        int adv = (int)(tp->rcv_adv - tp->rcv_nxt);
        tp->rcv_wnd = (uint32_t)(space > adv ? space : adv);
    }

    if (tp->state == TCPS_ESTABLISHED && (ti.flags & (TCPFL_SYN | TCPFL_FIN | TCPFL_RST | TCPFL_URG | TCPFL_ACK)) == TCPFL_ACK &&
        ti.seq == tp->rcv_nxt && ti.win && ti.win == tp->snd_wnd && tp->snd_nxt == tp->snd_max) {
        if (ti.len == 0) {
            if (SEQ_GT(ti.ack, tp->snd_una) && SEQ_LEQ(ti.ack, tp->snd_max) && tp->snd_cwnd >= tp->snd_wnd) {
                if (tp->rtt && SEQ_GT(ti.ack, tp->rtseq))
                    usernet_tcp_rtt_update(tp, tp->rtt);
                socket_ring_drop(&so->rcv, ti.ack - tp->snd_una);
                tp->snd_una = ti.ack;
                packet_buf_free(m);
                if (tp->snd_una == tp->snd_max)
                    tp->timer[TCPT_REXMT] = 0;
                else if (tp->timer[TCPT_PERSIST] == 0)
                    tp->timer[TCPT_REXMT] = tp->rxtcur;
                if (so->rcv.count)
                    usernet_tcp_output(tp);
                return;
            }
        } else if (ti.ack == tp->snd_una && !tp->reass && (uint32_t)ti.len <= so->snd.size - so->snd.count) {
            tp->rcv_nxt += (uint32_t)ti.len;
            deliver(so, m);
            tp->flags |= TF_ACKNOW;
            usernet_tcp_output(tp);
            return;
        }
    }

    // The host connect finished: the kept SYN completes the set-up.
    if (resume)
        goto cont_conn;
    switch (tp->state) {
    case TCPS_LISTEN: {
        if (ti.flags & TCPFL_RST)
            goto drop;
        if (ti.flags & TCPFL_ACK)
            goto dropwithreset;
        if (!(ti.flags & TCPFL_SYN))
            goto drop;
        if (guest_forward_target(s, so)) {
            so->state |= SS_CONTROL;
        } else if (so->emu & 0x10) {
            so->emu &= ~0x10;
        } else {
            int r = usernet_tcp_connect_host(so);
            int err = errno;
            if (r < 0 && err != EINPROGRESS && err != EWOULDBLOCK && err != EAGAIN) {
                if (err == ECONNREFUSED) {
                    uint8_t h[40];
                    memcpy(h, hdr, 40);
                    usernet_tcp_close(tp);
                    m->data = ipstart;
                    m->len = 0;
                    usernet_tcp_respond(nullptr, h, m, ti.seq + 1, 0, TCPFL_RST | TCPFL_ACK);
                } else {
                    m->data = ipstart;
                    m->len = 20 + off + ti.len;
                    ip->len = (uint16_t)(m->len);
                    usernet_icmp_error(m, ICMP_UNREACH,
                                       err == EHOSTUNREACH ? ICMP_UNREACH_HOST : ICMP_UNREACH_NET, 0);
                    usernet_tcp_close(tp);
                    packet_buf_free(m);
                }
                return;
            }
            if (r < 0) {
                // Resumed from the poll when the host connect finishes.
                m->data = ipstart;
                m->len = 20 + tlen;
                so->saved = m;
                tp->timer[TCPT_KEEP] = TCPTV_KEEP_INIT;
                tp->state = TCPS_SYN_RECEIVED;
                return;
            }
        }
    cont_conn:
        if (resume && (so->state & SS_NO_HOST_REF)) {
            usernet_tcp_close(tp);
            tp = nullptr;
            so = nullptr;
            goto dropwithreset;
        }
        if (resume)
            usernet_socket_connected(so);
        usernet_tcp_template(tp);
        if (mss_offer)
            usernet_tcp_mss(tp, (unsigned)mss_offer);
        tp->iss = iss ? iss : s->iss;
        s->iss += TCP_ISSINCR;
        tp->irs = ti.seq;
        tp->snd_una = tp->snd_nxt = tp->snd_max = tp->snd_up = tp->iss;
        tp->rcv_adv = tp->rcv_nxt = tp->irs + 1;
        tp->flags |= TF_ACKNOW;
        tp->state = TCPS_SYN_RECEIVED;
        tp->timer[TCPT_KEEP] = TCPTV_KEEP_INIT;
        goto trimthenstep6;
    }
    case TCPS_SYN_SENT:
        if ((ti.flags & TCPFL_ACK) && (SEQ_LEQ(ti.ack, tp->iss) || SEQ_GT(ti.ack, tp->snd_max)))
            goto dropwithreset;
        if (ti.flags & TCPFL_RST) {
            if (ti.flags & TCPFL_ACK)
                tp = usernet_tcp_drop(tp);
            goto drop;
        }
        if (!(ti.flags & TCPFL_SYN))
            goto drop;
        if (mss_offer)
            usernet_tcp_mss(tp, (unsigned)mss_offer);
        if (ti.flags & TCPFL_ACK) {
            tp->snd_una = ti.ack;
            if (SEQ_LT(tp->snd_nxt, tp->snd_una))
                tp->snd_nxt = tp->snd_una;
        }
        tp->timer[TCPT_REXMT] = 0;
        tp->irs = ti.seq;
        tp->rcv_adv = tp->rcv_nxt = tp->irs + 1;
        tp->flags |= TF_ACKNOW;
        if ((ti.flags & TCPFL_ACK) && SEQ_GT(tp->snd_una, tp->iss)) {
            usernet_socket_connected(so);
            tp->state = TCPS_ESTABLISHED;
            usernet_tcp_reassemble(tp, nullptr);
            if (tp->rtt)
                usernet_tcp_rtt_update(tp, tp->rtt);
        } else {
            tp->state = TCPS_SYN_RECEIVED;
        }
    trimthenstep6:
        ti.seq++;
        if ((uint32_t)ti.len > tp->rcv_wnd) {
            packet_buf_trim(m, -(int)((uint32_t)ti.len - tp->rcv_wnd));
            ti.len = (int)tp->rcv_wnd;
            ti.flags &= ~TCPFL_FIN;
        }
        tp->snd_wl1 = ti.seq - 1;
        tp->rcv_up = ti.seq;
        goto step6;
    default:
        break;
    }

    {
        int todrop = (int)(tp->rcv_nxt - ti.seq);
        if (todrop > 0) {
            if (ti.flags & TCPFL_SYN) {
                ti.flags &= ~TCPFL_SYN;
                ti.seq++;
                if (ti.urp > 1)
                    ti.urp--;
                else
                    ti.flags &= ~TCPFL_URG;
                todrop--;
            }
            if (todrop > ti.len || (todrop == ti.len && !(ti.flags & TCPFL_FIN))) {
                tp->flags |= TF_ACKNOW;
                todrop = ti.len;
                ti.flags &= ~TCPFL_FIN;
            }
            packet_buf_trim(m, todrop);
            ti.seq += (uint32_t)todrop;
            ti.len -= todrop;
            if (ti.urp > (uint32_t)todrop)
                ti.urp -= (uint32_t)todrop;
            else {
                ti.flags &= ~TCPFL_URG;
                ti.urp = 0;
            }
        }
        if ((so->state & SS_NO_HOST_REF) && tp->state > TCPS_CLOSE_WAIT && ti.len) {
            tp = usernet_tcp_close(tp);
            goto dropwithreset;
        }
        todrop = (int)((ti.seq + (uint32_t)ti.len) - (tp->rcv_nxt + tp->rcv_wnd));
        if (todrop > 0) {
            if (todrop >= ti.len) {
                if ((ti.flags & TCPFL_SYN) && tp->state == TCPS_TIME_WAIT && SEQ_GT(ti.seq, tp->rcv_nxt)) {
                    iss = tp->rcv_nxt + 2 * TCP_ISSINCR;
                    usernet_tcp_close(tp);
                    // Start over as a new connection.
                    m->data = ipstart + 20 + off;
                    m->len = ti.len;
                    goto findso;
                }
                if (tp->rcv_wnd == 0 && ti.seq == tp->rcv_nxt)
                    tp->flags |= TF_ACKNOW;
                else
                    goto dropafterack;
            }
            packet_buf_trim(m, -todrop);
            ti.len -= todrop;
            ti.flags &= ~(TCPFL_PUSH | TCPFL_FIN);
        }
    }

    if (ti.flags & TCPFL_RST) {
        switch (tp->state) {
        case TCPS_SYN_RECEIVED:
        case TCPS_ESTABLISHED:
        case TCPS_FIN_WAIT_1:
        case TCPS_FIN_WAIT_2:
        case TCPS_CLOSE_WAIT:
            tp->state = TCPS_CLOSED;
            usernet_tcp_close(tp);
            goto drop;
        case TCPS_CLOSING:
        case TCPS_LAST_ACK:
        case TCPS_TIME_WAIT:
            usernet_tcp_close(tp);
            goto drop;
        }
        goto drop;
    }
    if (ti.flags & TCPFL_SYN) {
        tp = usernet_tcp_drop(tp);
        goto dropwithreset;
    }
    if (!(ti.flags & TCPFL_ACK))
        goto drop;

    switch (tp->state) {
    case TCPS_SYN_RECEIVED:
        if (SEQ_GT(tp->snd_una, ti.ack) || SEQ_GT(ti.ack, tp->snd_max))
            goto dropwithreset;
        tp->state = TCPS_ESTABLISHED;
        tp->snd_una = ti.ack;
        if (so->state & SS_CONTROL) {
            int r = usernet_tcp_ctl(so);
            if (r == 1) {
                usernet_socket_connected(so);
                so->state &= ~SS_CONTROL;
            } else if (r == 2) {
                so->state = (so->state & SS_PERSISTENT_MASK) | SS_NO_HOST_REF;
            } else {
                needoutput = 1;
                tp->state = TCPS_FIN_WAIT_1;
            }
        } else {
            usernet_socket_connected(so);
        }
        usernet_tcp_reassemble(tp, nullptr);
        tp->snd_wl1 = ti.seq - 1;
        /* fall through */
    case TCPS_ESTABLISHED:
    case TCPS_FIN_WAIT_1:
    case TCPS_FIN_WAIT_2:
    case TCPS_CLOSE_WAIT:
    case TCPS_CLOSING:
    case TCPS_LAST_ACK:
    case TCPS_TIME_WAIT:
        if (SEQ_LEQ(ti.ack, tp->snd_una)) {
            if (ti.len == 0 && ti.win == tp->snd_wnd) {
                if (tp->timer[TCPT_REXMT] == 0 || ti.ack != tp->snd_una) {
                    tp->dupacks = 0;
                } else if (++tp->dupacks == 3) {
                    uint32_t onxt = tp->snd_nxt;
                    uint32_t win = (tp->snd_wnd < tp->snd_cwnd ? tp->snd_wnd : tp->snd_cwnd) / 2 / tp->maxseg;
                    if (win < 2)
                        win = 2;
                    tp->snd_ssthresh = win * tp->maxseg;
                    tp->timer[TCPT_REXMT] = 0;
                    tp->rtt = 0;
                    tp->snd_nxt = ti.ack;
                    tp->snd_cwnd = tp->maxseg;
                    usernet_tcp_output(tp);
                    tp->snd_cwnd = tp->snd_ssthresh + (uint32_t)tp->maxseg * (uint32_t)tp->dupacks;
                    if (SEQ_GT(onxt, tp->snd_nxt))
                        tp->snd_nxt = onxt;
                    goto drop;
                } else if (tp->dupacks > 3) {
                    tp->snd_cwnd += tp->maxseg;
                    usernet_tcp_output(tp);
                    goto drop;
                }
            } else {
                tp->dupacks = 0;
            }
            break;
        }
        if (tp->dupacks > 3 && tp->snd_cwnd > tp->snd_ssthresh)
            tp->snd_cwnd = tp->snd_ssthresh;
        tp->dupacks = 0;
        if (SEQ_GT(ti.ack, tp->snd_max))
            goto dropafterack;
        {
            uint32_t acked = ti.ack - tp->snd_una;
            if (tp->rtt && SEQ_GT(ti.ack, tp->rtseq))
                usernet_tcp_rtt_update(tp, tp->rtt);
            if (ti.ack == tp->snd_max) {
                tp->timer[TCPT_REXMT] = 0;
                needoutput = 1;
            } else if (tp->timer[TCPT_PERSIST] == 0) {
                tp->timer[TCPT_REXMT] = tp->rxtcur;
            }
            uint32_t cw = tp->snd_cwnd, incr = tp->maxseg;
            if (cw > tp->snd_ssthresh)
                incr = incr * incr / cw;
            tp->snd_cwnd = cw + incr > TCP_WIN_MAX << 14 ? TCP_WIN_MAX << 14 : cw + incr;
            if (acked > so->rcv.count) {
                tp->snd_wnd -= so->rcv.count;
                socket_ring_drop(&so->rcv, so->rcv.count);
                ourfinisacked = 1;
            } else {
                socket_ring_drop(&so->rcv, acked);
                tp->snd_wnd -= acked;
                ourfinisacked = 0;
            }
            tp->snd_una = ti.ack;
            if (SEQ_LT(tp->snd_nxt, tp->snd_una))
                tp->snd_nxt = tp->snd_una;
        }
        switch (tp->state) {
        case TCPS_FIN_WAIT_1:
            if (ourfinisacked) {
                if (so->state & SS_CANT_RECEIVE_MORE)
                    tp->timer[TCPT_2MSL] = TCP_MAXIDLE;
                tp->state = TCPS_FIN_WAIT_2;
            }
            break;
        case TCPS_CLOSING:
            if (ourfinisacked) {
                tp->state = TCPS_TIME_WAIT;
                for (int16_t &t : tp->timer)
                    t = 0;
                tp->timer[TCPT_2MSL] = 2 * TCPTV_MSL;
            }
            break;
        case TCPS_LAST_ACK:
            if (ourfinisacked) {
                usernet_tcp_close(tp);
                goto drop;
            }
            break;
        case TCPS_TIME_WAIT:
            tp->timer[TCPT_2MSL] = 2 * TCPTV_MSL;
            goto dropafterack;
        }
        break;
    }

step6:
    if ((ti.flags & TCPFL_ACK) &&
        (SEQ_LT(tp->snd_wl1, ti.seq) || (tp->snd_wl1 == ti.seq && (SEQ_LT(tp->snd_wl2, ti.ack) ||
                                                                  (tp->snd_wl2 == ti.ack && ti.win > tp->snd_wnd))))) {
        tp->snd_wnd = ti.win;
        tp->snd_wl1 = ti.seq;
        tp->snd_wl2 = ti.ack;
        if (tp->snd_wnd > tp->max_sndwnd)
            tp->max_sndwnd = tp->snd_wnd;
        needoutput = 1;
    }
    if ((ti.flags & TCPFL_URG) && ti.urp && tp->state < TCPS_TIME_WAIT) {
        if (ti.urp + so->snd.count <= so->snd.size && SEQ_GT(ti.seq + ti.urp, tp->rcv_up)) {
            tp->rcv_up = ti.seq + ti.urp;
            so->urgent = (int)(so->snd.count + (tp->rcv_up - tp->rcv_nxt));
        }
    } else if (SEQ_GT(tp->rcv_nxt, tp->rcv_up)) {
        tp->rcv_up = tp->rcv_nxt;
    }

    {
        int fin = ti.flags & TCPFL_FIN;
        if ((ti.len || fin) && tp->state < TCPS_TIME_WAIT) {
            if (ti.seq == tp->rcv_nxt && !tp->reass && tp->state == TCPS_ESTABLISHED) {
                tp->flags |= TF_DELACK;
                tp->rcv_nxt += (uint32_t)ti.len;
                deliver(so, m);
            } else {
                m->seg_seq = ti.seq;
                m->seg_flags = fin;
                fin = usernet_tcp_reassemble(tp, m);
                tp->flags |= TF_ACKNOW;
            }
            m = nullptr;
        } else {
            packet_buf_free(m);
            m = nullptr;
            fin = 0;
        }
        if (fin) {
            if (tp->state < TCPS_TIME_WAIT) {
                usernet_socket_drain_then_close(so);
                tp->flags |= TF_ACKNOW;
                tp->rcv_nxt++;
            }
            switch (tp->state) {
            case TCPS_SYN_RECEIVED:
            case TCPS_ESTABLISHED:
                tp->state = so->emu == 1 ? TCPS_LAST_ACK : TCPS_CLOSE_WAIT;
                break;
            case TCPS_FIN_WAIT_1:
                tp->state = TCPS_CLOSING;
                break;
            case TCPS_FIN_WAIT_2:
                tp->state = TCPS_TIME_WAIT;
                for (int16_t &t : tp->timer)
                    t = 0;
                tp->timer[TCPT_2MSL] = 2 * TCPTV_MSL;
                break;
            case TCPS_TIME_WAIT:
                tp->timer[TCPT_2MSL] = 2 * TCPTV_MSL;
                break;
            }
        }
    }
    if (ti.len > 0 && ti.len <= 5 && first_byte == 27)
        tp->flags |= TF_ACKNOW;
    if (needoutput || (tp->flags & TF_ACKNOW))
        usernet_tcp_output(tp);
    return;

dropafterack:
    if (ti.flags & TCPFL_RST)
        goto drop;
    packet_buf_free(m);
    tp->flags |= TF_ACKNOW;
    usernet_tcp_output(tp);
    return;

dropwithreset:
    if (ti.flags & TCPFL_RST)
        goto drop;
    m->data = ipstart;
    m->len = 0;
    if (ti.flags & TCPFL_ACK)
        usernet_tcp_respond(nullptr, hdr, m, 0, ti.ack, TCPFL_RST);
    else
        usernet_tcp_respond(nullptr, hdr, m, ti.seq + (uint32_t)ti.len + ((ti.flags & TCPFL_SYN) ? 1 : 0), 0,
                            TCPFL_RST | TCPFL_ACK);
    return;

drop:
    packet_buf_free(m);
}
