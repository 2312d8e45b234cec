// TCP through the user-mode stack: guest connections to servers on
// 127.0.0.1 via the gateway, refused and unreachable ports, host forwards,
// half-close, the timers and the socket rings.
#include "tests/usernet/usernet_fixture.h"

#include "vmstate/state_section.h"
#include "vmstate/state_stream.h"

#include <fcntl.h>
#include <functional>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

enum { FIN = 1, SYN = 2, RST = 4, PSH = 8, ACK = 16, URG = 32 };

struct SegmentFields {
    uint32_t src, dst;
    unsigned sport, dport;
    uint32_t seq, ack;
    int flags;
    unsigned win, urp;
    Bytes opts, data;
};

Bytes tcp_bytes(const SegmentFields &s)
{
    Bytes t(20);
    put16(&t[0], s.sport);
    put16(&t[2], s.dport);
    for (int i = 0; i < 4; i++) {
        t[4 + i] = (uint8_t)(s.seq >> (24 - 8 * i));
        t[8 + i] = (uint8_t)(s.ack >> (24 - 8 * i));
    }
    t.insert(t.end(), s.opts.begin(), s.opts.end());
    t[12] = (uint8_t)((t.size() / 4) << 4);
    t[13] = (uint8_t)s.flags;
    put16(&t[14], s.win);
    put16(&t[18], s.urp);
    t.insert(t.end(), s.data.begin(), s.data.end());
    Bytes ph(12);
    memcpy(&ph[0], &s.src, 4);
    memcpy(&ph[4], &s.dst, 4);
    ph[9] = 6;
    put16(&ph[10], (unsigned)t.size());
    ph.insert(ph.end(), t.begin(), t.end());
    put16(&t[16], ref_sum(ph.data(), ph.size()));
    return t;
}

uint32_t get32(const uint8_t *p) { return (uint32_t)p[0] << 24 | p[1] << 16 | p[2] << 8 | p[3]; }

SegmentFields parse(const Bytes &d)
{
    SegmentFields s{};
    memcpy(&s.src, &d[12], 4);
    memcpy(&s.dst, &d[16], 4);
    const uint8_t *t = &d[20];
    s.sport = get16(t);
    s.dport = get16(t + 2);
    s.seq = get32(t + 4);
    s.ack = get32(t + 8);
    int off = (t[12] >> 4) * 4;
    s.flags = t[13];
    s.win = get16(t + 14);
    s.urp = get16(t + 18);
    s.opts.assign(t + 20, t + off);
    s.data.assign(t + off, d.data() + d.size());
    return s;
}

// A TCP listener on 127.0.0.1 at an ephemeral port.
struct HostServer {
    int lfd = -1, fd = -1;
    unsigned port = 0;
    HostServer()
    {
        lfd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(lfd, (sockaddr *)&a, sizeof(a));
        listen(lfd, 4);
        socklen_t n = sizeof(a);
        getsockname(lfd, (sockaddr *)&a, &n);
        port = ntohs(a.sin_port);
    }
    ~HostServer()
    {
        if (fd >= 0)
            close(fd);
        close(lfd);
    }
    bool accept_one()
    {
        if (fd >= 0)
            return true;
        pollfd p = {lfd, POLLIN, 0};
        if (poll(&p, 1, 0) <= 0)
            return false;
        fd = accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK);
        return fd >= 0;
    }
    Bytes take()
    {
        Bytes b;
        uint8_t buf[65536];
        int n;
        while ((n = (int)recv(fd, buf, sizeof(buf), 0)) > 0)
            b.insert(b.end(), buf, buf + n);
        return b;
    }
};

class TcpTest : public UserNetTest {
protected:
    uint32_t guest_ip = addr("10.0.2.15");
    uint32_t seq = 1000, peer_next = 0;
    unsigned gport = 40100, hport = 0;
    uint32_t server = addr("10.0.2.2");

    void send_seg(int flags, const Bytes &data = {}, unsigned win = 65535, Bytes opts = {})
    {
        SegmentFields s{guest_ip, server, gport, hport, seq, peer_next, flags, win, 0, opts, data};
        send_eth(ipv4(guest_ip, server, 6, tcp_bytes(s)));
        seq += (uint32_t)data.size() + ((flags & (SYN | FIN)) ? 1 : 0);
    }
    std::vector<SegmentFields> segs()
    {
        std::vector<SegmentFields> v;
        for (const Bytes &d : ip_rx())
            if (d[9] == 6) {
                EXPECT_EQ(ref_sum(d.data(), 20), 0);
                v.push_back(parse(d));
            }
        rx.clear();
        return v;
    }
    // Segments arriving during wait rounds until one matches.
    template <typename P> bool wait_seg(P pred, SegmentFields *out = nullptr)
    {
        bool found = false;
        pump([&] {
            for (SegmentFields &s : segs()) {
                if (!found && pred(s)) {
                    if (out)
                        *out = s;
                    found = true;
                }
            }
            return found;
        });
        return found;
    }
    // The guest's handshake through the stack to the host server.
    void connect(HostServer &srv)
    {
        hport = srv.port;
        send_seg(SYN, {}, 65535, {2, 4, 0x05, 0xb4});
        SegmentFields sa;
        ASSERT_TRUE(wait_seg([](const SegmentFields &s) { return s.flags == (SYN | ACK); }, &sa));
        EXPECT_EQ(sa.ack, seq);
        EXPECT_EQ(sa.opts, (Bytes{2, 4, 0x05, 0xb4}));
        peer_next = sa.seq + 1;
        send_seg(ACK);
        ASSERT_TRUE(pump([&] { return srv.accept_one(); }));
    }
};

TEST_F(TcpTest, GuestConnectionCarriesBytesBothWaysAndHalfCloses)
{
    UserNetStack *s = start();
    learn_mac();
    HostServer srv;
    connect(srv);
    ASSERT_GE(srv.fd, 0);

    // Guest to host, several segments.
    Bytes up = pattern(5000, 3);
    for (size_t off = 0; off < up.size(); off += 1000)
        send_seg(ACK | PSH, Bytes(up.begin() + (long)off, up.begin() + (long)off + 1000));
    Bytes got;
    ASSERT_TRUE(pump([&] {
        Bytes b = srv.take();
        got.insert(got.end(), b.begin(), b.end());
        return got.size() >= up.size();
    }));
    EXPECT_EQ(got, up);

    // Host to guest: the guest acknowledges what arrives.
    Bytes down = pattern(20000, 9);
    ASSERT_EQ(send(srv.fd, down.data(), down.size(), 0), (ssize_t)down.size());
    Bytes recvd;
    ASSERT_TRUE(pump([&] {
        for (SegmentFields &sg : segs()) {
            if (sg.data.empty() || sg.seq != peer_next)
                continue;
            EXPECT_LE(sg.data.size(), 1460u);
            recvd.insert(recvd.end(), sg.data.begin(), sg.data.end());
            peer_next += (uint32_t)sg.data.size();
            send_seg(ACK);
        }
        return recvd.size() >= down.size();
    }));
    EXPECT_EQ(recvd, down);
    usernet_connection_table(s, &sink);
    EXPECT_NE(mon_text.find("  TCP[ESTABLISHED]  "), std::string::npos) << mon_text;

    // The guest's FIN shuts the host socket's sending side; the host still talks.
    send_seg(FIN | ACK);
    SegmentFields a;
    ASSERT_TRUE(wait_seg([&](const SegmentFields &sg) { return sg.ack == seq; }, &a));
    uint8_t c;
    ASSERT_TRUE(pump([&] { return recv(srv.fd, &c, 1, 0) == 0; }));
    ASSERT_EQ(send(srv.fd, "late", 4, 0), 4);
    SegmentFields late;
    ASSERT_TRUE(wait_seg([](const SegmentFields &sg) { return sg.data.size() == 4; }, &late));
    EXPECT_EQ(std::string(late.data.begin(), late.data.end()), "late");
    peer_next = late.seq + 4;
    send_seg(ACK);
    // The host closes: FIN to the guest, whose ACK ends the connection.
    close(srv.fd);
    srv.fd = -1;
    SegmentFields fin;
    ASSERT_TRUE(wait_seg([](const SegmentFields &sg) { return sg.flags & FIN; }, &fin));
    peer_next = fin.seq + 1;
    send_seg(ACK);
    EXPECT_EQ(s->tcp_list, nullptr);
}

TEST_F(TcpTest, ClosedPortIsResetAndTheSynAckWaitsForTheHost)
{
    start();
    learn_mac();
    // A port nobody listens on: bind one and close it.
    { HostServer gone; hport = gone.port; }
    send_seg(SYN);
    SegmentFields r;
    ASSERT_TRUE(wait_seg([](const SegmentFields &s) { return s.flags & RST; }, &r));
    EXPECT_EQ(r.flags, RST | ACK);
    EXPECT_EQ(r.ack, seq);
    EXPECT_EQ(usernet_links->stack->tcp_list, nullptr);

    // Segments for no connection are reset too.
    gport++;
    send_seg(ACK, pattern(10));
    auto v = segs();
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0].flags, RST);
    EXPECT_EQ(v[0].seq, peer_next);
}

TEST_F(TcpTest, HostForwardOpensTheGuestConnection)
{
    UserNetStack *s = start();
    learn_mac();
    // A free port for the forward.
    unsigned fport;
    { HostServer probe; fport = probe.port; }
    ASSERT_EQ(usernet_forward_add(s, 0, addr("127.0.0.1"), (int)fport, 0, 22), 0);
    EXPECT_EQ(usernet_forward_add(s, 0, addr("127.0.0.1"), (int)fport, 0, 22), -1);

    int c = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = addr("127.0.0.1");
    a.sin_port = htons((uint16_t)fport);
    ASSERT_EQ(::connect(c, (sockaddr *)&a, sizeof(a)), 0);
    SegmentFields syn;
    ASSERT_TRUE(wait_seg([](const SegmentFields &sg) { return sg.flags == SYN; }, &syn));
    EXPECT_EQ(syn.dport, 22u);
    EXPECT_EQ(syn.opts, (Bytes{2, 4, 0x05, 0xb4}));
    // The guest answers from port 22.
    server = syn.src;
    gport = 22;
    hport = syn.sport;
    peer_next = syn.seq + 1;
    send_seg(SYN | ACK);
    send_seg(ACK | PSH, Bytes{'h', 'i'});
    uint8_t buf[8];
    pollfd p = {c, POLLIN, 0};
    ASSERT_TRUE(pump([&] { return poll(&p, 1, 0) > 0; }));
    ASSERT_EQ(recv(c, buf, sizeof(buf), 0), 2);
    ASSERT_EQ(send(c, "yo", 2, 0), 2);
    SegmentFields d;
    ASSERT_TRUE(wait_seg([](const SegmentFields &sg) { return sg.data.size() == 2; }, &d));
    EXPECT_EQ(std::string(d.data.begin(), d.data.end()), "yo");
    usernet_connection_table(s, &sink);
    EXPECT_NE(mon_text.find("  TCP[HOST_FORWARD] "), std::string::npos) << mon_text;
    close(c);

    // Removal frees the port; a second removal finds nothing.
    EXPECT_EQ(usernet_forward_remove(s, 0, addr("127.0.0.1"), (int)fport), 0);
    EXPECT_EQ(usernet_forward_remove(s, 0, addr("127.0.0.1"), (int)fport), -1);
    c = socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_NE(::connect(c, (sockaddr *)&a, sizeof(a)), 0);
    close(c);
}

TEST_F(TcpTest, DestroyingTheStackClosesConnectionsAndFreesForwardPorts)
{
    UserNetStack *s = start();
    learn_mac();
    HostServer srv;
    connect(srv);
    unsigned fport;
    { HostServer probe; fport = probe.port; }
    ASSERT_EQ(usernet_forward_add(s, 0, addr("127.0.0.1"), (int)fport, 0, 22), 0);
    vlan_client_remove(usernet_links->vc);
    // The host sees its connection end, and the forward's port is free again.
    uint8_t b;
    ASSERT_TRUE(pump([&] { return recv(srv.fd, &b, 1, MSG_DONTWAIT) == 0; }));
    int l = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = addr("127.0.0.1");
    a.sin_port = htons((uint16_t)fport);
    EXPECT_EQ(bind(l, (sockaddr *)&a, sizeof(a)), 0);
    close(l);
}

TEST_F(TcpTest, RestrictedGuestAnswersHostForwardsOnly)
{
    UserNetStack *s = start("restrict=y");
    learn_mac();
    HostServer srv;
    hport = srv.port;
    send_seg(SYN);
    EXPECT_TRUE(segs().empty());
    EXPECT_EQ(s->tcp_list, nullptr);

    unsigned fport;
    { HostServer probe; fport = probe.port; }
    ASSERT_EQ(usernet_forward_add(s, 0, addr("127.0.0.1"), (int)fport, 0, 22), 0);
    int c = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = addr("127.0.0.1");
    a.sin_port = htons((uint16_t)fport);
    ASSERT_EQ(::connect(c, (sockaddr *)&a, sizeof(a)), 0);
    SegmentFields syn;
    ASSERT_TRUE(wait_seg([](const SegmentFields &sg) { return sg.flags == SYN; }, &syn));
    server = syn.src;
    gport = 22;
    hport = syn.sport;
    peer_next = syn.seq + 1;
    send_seg(SYN | ACK);
    send_seg(ACK | PSH, Bytes{'o', 'k'});
    uint8_t buf[4];
    pollfd p = {c, POLLIN, 0};
    ASSERT_TRUE(pump([&] { return poll(&p, 1, 0) > 0; }));
    EXPECT_EQ(recv(c, buf, sizeof(buf), 0), 2);
    close(c);
}

class UdpForwardTest : public TcpTest, public ::testing::WithParamInterface<const char *> {};
INSTANTIATE_TEST_SUITE_P(Modes, UdpForwardTest, ::testing::Values("", "restrict=y"));

TEST_P(UdpForwardTest, DatagramsGoBothWays)
{
    UserNetStack *s = start(GetParam());
    learn_mac();
    int probe = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = addr("127.0.0.1");
    bind(probe, (sockaddr *)&a, sizeof(a));
    socklen_t n = sizeof(a);
    getsockname(probe, (sockaddr *)&a, &n);
    close(probe);
    unsigned fport = ntohs(a.sin_port);
    ASSERT_EQ(usernet_forward_add(s, 1, addr("127.0.0.1"), (int)fport, 0, 5353), 0);
    int c = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_EQ(sendto(c, "ping", 4, 0, (sockaddr *)&a, sizeof(a)), 4);
    ASSERT_TRUE(pump([&] { return !ip_rx().empty(); }));
    Bytes d = ip_rx()[0];
    EXPECT_EQ(d[9], 17);
    EXPECT_EQ(get16(&d[22]), 5353u);
    uint32_t dst;
    memcpy(&dst, &d[16], 4);
    EXPECT_EQ(dst, guest_ip);
    EXPECT_EQ(std::string(d.begin() + 28, d.end()), "ping");
    // The guest's answer goes back to the client from the forwarded port.
    uint32_t from;
    memcpy(&from, &d[12], 4);
    EXPECT_EQ(from, addr("10.0.2.2"));
    unsigned cport = get16(&d[20]);
    rx.clear();
    send_eth(ipv4(guest_ip, from, 17, udp(guest_ip, from, 5353, cport, Bytes{'p', 'o', 'n', 'g'})));
    char buf[8];
    pollfd p = {c, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 2000), 1);
    sockaddr_in src = {};
    socklen_t sl = sizeof(src);
    ASSERT_EQ(recvfrom(c, buf, sizeof(buf), 0, (sockaddr *)&src, &sl), 4);
    EXPECT_EQ(std::string(buf, 4), "pong");
    EXPECT_EQ(ntohs(src.sin_port), fport);
    close(c);
    usernet_connection_table(s, &sink);
    EXPECT_NE(mon_text.find("  UDP[HOST_FORWARD] "), std::string::npos) << mon_text;
    EXPECT_EQ(usernet_forward_remove(s, 1, addr("127.0.0.1"), (int)fport), 0);
}

TEST_F(TcpTest, GuestForwardReachesItsDeviceAndSurvivesAStateRoundTrip)
{
    UserNetStack *s = start();
    learn_mac();
    HostServer srv;
    std::string rule = "tcp:10.0.2.100:5555-tcp:127.0.0.1:" + std::to_string(srv.port);
    UserNetLink *link = usernet_links;
    while (link->stack != s)
        link = link->next;
    ASSERT_EQ(usernet_guestfwd_parse(link, &sink, rule.c_str(), 0), 0) << mon_text;
    ASSERT_TRUE(pump([&] { return srv.accept_one(); }));
    // The target answers ARP and takes the guest's connection.
    send_eth(arp(1, guest_ip, addr("10.0.2.100")), 0x0806);
    ASSERT_EQ(rx.size(), 1u);
    rx.clear();
    server = addr("10.0.2.100");
    hport = 5555;
    send_seg(SYN);
    SegmentFields sa;
    ASSERT_TRUE(wait_seg([](const SegmentFields &sg) { return sg.flags == (SYN | ACK); }, &sa));
    peer_next = sa.seq + 1;
    send_seg(ACK);
    send_seg(ACK | PSH, Bytes{'h', 'e', 'l', 'l', 'o'});
    Bytes got;
    ASSERT_TRUE(pump([&] {
        Bytes b = srv.take();
        got.insert(got.end(), b.begin(), b.end());
        return got.size() >= 5;
    }));
    EXPECT_EQ(std::string(got.begin(), got.end()), "hello");
    ASSERT_EQ(send(srv.fd, "back", 4, 0), 4);
    SegmentFields d;
    ASSERT_TRUE(wait_seg([](const SegmentFields &sg) { return sg.data.size() == 4; }, &d));
    EXPECT_EQ(std::string(d.data.begin(), d.data.end()), "back");
    peer_next += 4;
    send_seg(ACK);

    // Saved, dropped and loaded again, the connection goes on.
    StateSection *se = nullptr;
    for (StateSection *e = state_sections_first(); e; e = e->next)
        if (!strcmp(e->idstr, "slirp") && e->opaque == s)
            se = e;
    ASSERT_NE(se, nullptr);
    StateStream *f = stream_open_memory();
    se->handlers.save(f, s);
    stream_get_byte(f);
    int len = 0;
    const uint8_t *p = stream_memory_data(f, &len);
    Bytes saved(p, p + len);
    stream_close(f);
    ASSERT_EQ(saved[0], 42);
    ASSERT_NE(s->tcp_list, nullptr);
    usernet_tcp_close(s->tcp_list->tcb);
    auto load = [&](const Bytes &b) {
        StateStream *in = stream_open_memory_read(b.data(), (int)b.size());
        int r = se->handlers.load(in, s, 3);
        stream_close(in);
        return r;
    };
    // Crafted records are refused and leave nothing behind.
    uint32_t size1 = get32(&saved[28]);
    size_t tcb_at = 24 + 16 + size1 + 16 + get32(&saved[24 + 16 + size1 + 4]);
    struct Bad {
        const char *what;
        std::function<void(Bytes &)> edit;
    } bad[] = {
        {"TCB state 11", [&](Bytes &b) { put16(&b[tcb_at], 11); }},
        {"ring size", [&](Bytes &b) { b[28 + 2] ^= 0x10; }},
        {"count past the size", [&](Bytes &b) { b[24] = 0x7f; }},
        {"no target there", [&](Bytes &b) { b[5 + 3] ^= 1; }},
        {"cut short", [&](Bytes &b) { b.resize(100); }},
    };
    for (const Bad &c : bad) {
        Bytes b = saved;
        c.edit(b);
        EXPECT_EQ(load(b), -22) << c.what;
        EXPECT_EQ(s->tcp_list, nullptr) << c.what;
    }
    ASSERT_EQ(load(saved), 0);
    ASSERT_NE(s->tcp_list, nullptr);
    send_seg(ACK | PSH, Bytes{'m', 'o', 'r', 'e'});
    got.clear();
    ASSERT_TRUE(pump([&] {
        Bytes b = srv.take();
        got.insert(got.end(), b.begin(), b.end());
        return got.size() >= 4;
    }));
    EXPECT_EQ(std::string(got.begin(), got.end()), "more");
}

// ---- Timers and rings, on a connection made by hand ------------------------------------------

class TcbTest : public UserNetTest {
protected:
    UserNetStack *s = nullptr;
    UserNetSocket *so = nullptr;
    UserNetTcb *tp = nullptr;
    void SetUp() override
    {
        UserNetTest::SetUp();
        s = start();
        learn_mac();
        so = usernet_socket_new(s);
        usernet_tcp_attach(so);
        tp = so->tcb;
        so->laddr = addr("10.0.2.15");
        so->lport = htons(1234);
        so->faddr = addr("10.0.2.2");
        so->fport = htons(80);
        usernet_tcp_mss(tp, 0);
        usernet_tcp_template(tp);
        tp->state = TCPS_ESTABLISHED;
        tp->iss = tp->snd_una = tp->snd_nxt = tp->snd_max = 5000;
        tp->rcv_nxt = 9000;
        tp->rcv_adv = 9000 + so->snd.size;   // the window is already advertised
        tp->snd_wnd = 65535;
        tp->max_sndwnd = 65535;
        so->state = SS_CONNECTED;
    }
    void fill_host_data(const Bytes &b)
    {
        SocketRing *r = &so->rcv;
        memcpy(r->write, b.data(), b.size());
        r->write += b.size();
        r->count += (uint32_t)b.size();
    }
    std::vector<SegmentFields> out()
    {
        std::vector<SegmentFields> v;
        for (const Bytes &d : ip_rx())
            v.push_back(parse(d));
        rx.clear();
        return v;
    }
    void guest_ack(uint32_t ack, unsigned win = 65535, const Bytes &data = {})
    {
        SegmentFields g{so->laddr, so->faddr, 1234, 80, tp->rcv_nxt, ack, ACK | (data.empty() ? 0 : PSH), win, 0, {}, data};
        send_eth(ipv4(so->laddr, so->faddr, 6, tcp_bytes(g)));
    }
};

TEST_F(TcbTest, RingsHoldWholeSegmentsAndReadsStayInThem)
{
    EXPECT_EQ(so->snd.size, 8760u);
    EXPECT_EQ(so->rcv.size, 8760u);
    // 3000 free: a read takes 2920, two whole segments.
    fill_host_data(pattern(5760));
    RingRegions rg;
    EXPECT_EQ(usernet_socket_free_space(so, &rg), 2920);
    // Wrapped: free space in two regions, still whole segments.
    socket_ring_drop(&so->rcv, 5000);
    EXPECT_EQ(usernet_socket_free_space(so, &rg), 7300);
    EXPECT_EQ(rg.count, 2);
    EXPECT_EQ(rg.len[0], 3000);
    EXPECT_EQ(rg.len[1], 4300);
}

TEST_F(TcbTest, DeviceBytesBeyondTheFreeSpaceEndTheReceivingSide)
{
    fill_host_data(pattern(8000));
    Bytes more = pattern(1000);   // 760 free
    testing::internal::CaptureStderr();
    EXPECT_EQ(soreadbuf(so, more.data(), (int)more.size()), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "soreadbuf buffer to small");
    EXPECT_TRUE(so->state & SS_CANT_RECEIVE_MORE);
    EXPECT_EQ(tp->state, TCPS_FIN_WAIT_1);
    EXPECT_EQ(so->rcv.count, 8000u);
}

TEST_F(TcbTest, ThirdDuplicateAckRetransmitsAndInflatesTheWindow)
{
    tp->snd_cwnd = 8 * 1460;
    fill_host_data(pattern(4 * 1460));
    usernet_tcp_output(tp);
    EXPECT_EQ(out().size(), 4u);
    ASSERT_NE(tp->timer[TCPT_REXMT], 0);
    for (int i = 1; i <= 3; i++) {
        guest_ack(5000);
        auto v = out();
        if (i < 3) {
            EXPECT_TRUE(v.empty()) << i;
            continue;
        }
        ASSERT_EQ(v.size(), 1u);
        EXPECT_EQ(v[0].seq, 5000u);
        EXPECT_EQ(v[0].data.size(), 1460u);
    }
    EXPECT_EQ(tp->snd_cwnd, tp->snd_ssthresh + 3u * 1460u);
    EXPECT_EQ(tp->snd_nxt, 5000u + 4 * 1460u);
}

TEST_F(TcbTest, EscIsAcknowledgedAtOnceOutsideTheFastPath)
{
    // A window change keeps the segment off the fast path.
    guest_ack(5000, 30000, Bytes{27, '[', 'A'});
    auto v = out();
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0].ack, 9003u);
    EXPECT_FALSE(tp->flags & TF_DELACK);
    // Other small data waits for the delayed ACK.
    guest_ack(5000, 20000, Bytes{'x'});
    EXPECT_TRUE(out().empty());
    EXPECT_TRUE(tp->flags & TF_DELACK);
    usernet_tcp_fast_timer(s);
    v = out();
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0].ack, 9004u);
}

TEST_F(TcbTest, RetransmissionsHalveTheMssAndFinallyDrop)
{
    fill_host_data(pattern(100));
    usernet_tcp_output(tp);
    out();
    for (int i = 0; i < 13; i++) {
        tp->timer[TCPT_REXMT] = 1;
        usernet_tcp_slow_timer(s);
        ASSERT_EQ(out().size(), 1u) << i;
    }
    EXPECT_EQ(tp->maxseg, 730);
    EXPECT_EQ(tp->rxtshift, 6);
    // With an MSS below 64 the connection goes.
    tp->maxseg = 60;
    tp->rxtshift = TCP_MAXRXTSHIFT;
    tp->timer[TCPT_REXMT] = 1;
    usernet_tcp_slow_timer(s);
    EXPECT_EQ(s->tcp_list, nullptr);
}

TEST_F(TcbTest, ZeroWindowArmsPersistWhichForcesOneByte)
{
    guest_ack(5000, 0);
    out();
    EXPECT_EQ(tp->snd_wnd, 0u);
    fill_host_data(pattern(50));
    usernet_tcp_output(tp);
    EXPECT_TRUE(out().empty());
    ASSERT_NE(tp->timer[TCPT_PERSIST], 0);
    tp->timer[TCPT_PERSIST] = 1;
    usernet_tcp_slow_timer(s);
    auto v = out();
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0].data.size(), 1u);
    EXPECT_EQ(v[0].seq, 5000u);
}

TEST_F(TcbTest, SetUpThatNeverCompletesIsDropped)
{
    tp->state = TCPS_SYN_RECEIVED;
    tp->timer[TCPT_KEEP] = TCPTV_KEEP_INIT;
    for (int i = 0; i < TCPTV_KEEP_INIT - 1; i++)
        usernet_tcp_slow_timer(s);
    ASSERT_EQ(s->tcp_list, so);
    usernet_tcp_slow_timer(s);
    EXPECT_EQ(s->tcp_list, nullptr);
}

TEST_F(TcbTest, GuestDataQueuedBehindWaitingBytesKeepsOrder)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    so->fd = sv[0];
    fcntl(sv[0], F_SETFL, O_NONBLOCK);
    // 100 bytes already wait in the ring: new data goes behind them.
    Bytes first = pattern(100, 1);
    memcpy(so->snd.write, first.data(), 100);
    so->snd.write += 100;
    so->snd.count = 100;
    guest_ack(5000, 65535, Bytes{'n', 'e', 'w'});
    EXPECT_EQ(so->snd.count, 103u);
    uint8_t buf[200];
    EXPECT_LT(recv(sv[1], buf, sizeof(buf), MSG_DONTWAIT), 0);
    // The guest half-closes; the host side is shut only once drained.
    tp->rcv_nxt += 0;
    SegmentFields fin{so->laddr, so->faddr, 1234, 80, tp->rcv_nxt, 5000, FIN | ACK, 65535, 0, {}, {}};
    send_eth(ipv4(so->laddr, so->faddr, 6, tcp_bytes(fin)));
    EXPECT_TRUE(so->state & SS_DRAIN_THEN_CLOSE);
    EXPECT_EQ(usernet_socket_write(so), 103);
    EXPECT_EQ(recv(sv[1], buf, sizeof(buf), 0), 103);
    EXPECT_EQ(buf[100], 'n');
    EXPECT_EQ(recv(sv[1], buf, sizeof(buf), 0), 0);
    close(sv[1]);
}

TEST_F(TcbTest, UrgentDataGoesOutOfBandInPiecesWithinTheRing)
{
    HostServer srv;
    int c = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = addr("127.0.0.1");
    a.sin_port = htons((uint16_t)srv.port);
    ASSERT_EQ(::connect(c, (sockaddr *)&a, sizeof(a)), 0);
    ASSERT_TRUE(srv.accept_one());
    so->fd = c;
    Bytes b = pattern(5000);
    memcpy(so->snd.write, b.data(), b.size());
    so->snd.write += b.size();
    so->snd.count = (uint32_t)b.size();
    // More urgent bytes than the ring holds are cut to the ring.
    so->urgent = 9000;
    int sent = usernet_socket_send_urgent(so);
    EXPECT_LE(sent, 2048);
    EXPECT_GE(so->urgent, 0);
    EXPECT_LE((uint32_t)so->urgent, so->snd.count);
    while (so->urgent > 0)
        EXPECT_LE(usernet_socket_send_urgent(so), 2048);
    EXPECT_EQ(so->snd.count, 0u);
    // Everything reaches the peer, in order, through the urgent sends.
    int inl = 1;
    setsockopt(srv.fd, SOL_SOCKET, SO_OOBINLINE, &inl, sizeof(inl));
    Bytes got;
    ASSERT_TRUE(pump([&] {
        Bytes t = srv.take();
        got.insert(got.end(), t.begin(), t.end());
        return got.size() >= b.size();
    }));
    EXPECT_EQ(got.size(), b.size());
}

}  // namespace

namespace {

// ---- Application emulation ------------------------------------------------------------------

// A connection whose host socket really talks to a server on 127.0.0.1.
class EmuTest : public TcbTest {
protected:
    HostServer srv;
    void SetUp() override
    {
        TcbTest::SetUp();
        int c = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = addr("127.0.0.1");
        a.sin_port = htons((uint16_t)srv.port);
        ASSERT_EQ(::connect(c, (sockaddr *)&a, sizeof(a)), 0);
        ASSERT_TRUE(srv.accept_one());
        so->fd = c;
    }
    std::string rewrite(int emu, const std::string &text)
    {
        so->emu = (uint8_t)emu;
        PacketBuf *m = packet_buf_get(s);
        m->data += PB_HEADROOM;
        memcpy(m->data, text.data(), text.size());
        m->len = (int)text.size();
        EXPECT_EQ(usernet_tcp_emulation(so, m), 1);
        std::string out((const char *)m->data, (size_t)m->len);
        packet_buf_free(m);
        return out;
    }
    // The newest accept-once listener.
    UserNetSocket *listener()
    {
        for (UserNetSocket *t = s->tcp_list; t; t = t->next)
            if (t->state & SS_ACCEPT_ONCE)
                return t;
        return nullptr;
    }
};

TEST_F(EmuTest, AddressesInPayloadsNameTheHostSideListener)
{
    struct Case {
        int emu;
        std::string in;
        std::function<std::string(unsigned port)> out;   // null: unchanged, no listener
        const char *guest;
        unsigned gport;
    } cases[] = {
        {2, "PORT 10,0,2,15,4,1\r\n", [](unsigned p) { return "PORT 127,0,0,1," + std::to_string(p >> 8) + "," + std::to_string(p & 255) + "\r\n"; },
         "10.0.2.15", 1025},
        {2, "227 Entering Passive Mode (10,0,2,15,4,2)\r\nnext line",
         [](unsigned p) { return "227 Entering Passive Mode (127,0,0,1," + std::to_string(p >> 8) + "," + std::to_string(p & 255) + ")\r\nnext line"; },
         "10.0.2.15", 1026},
        {2, "USER anonymous\r\n", nullptr, nullptr, 0},
        {2, "PORT 10,0,2\r\n", nullptr, nullptr, 0},
        {4, "PRIVMSG bob :\001DCC CHAT chat 167772687 5000\001\r\n",
         [](unsigned p) { return "PRIVMSG bob :\001DCC CHAT chat 2130706433 " + std::to_string(p) + "\001\n"; }, "10.0.2.15", 5000},
        {4, "PRIVMSG bob :\001DCC SEND f.txt 167772687 5001 1234\001\r\n",
         [](unsigned p) { return "PRIVMSG bob :\001DCC SEND f.txt 2130706433 " + std::to_string(p) + " 1234\001\n"; }, "10.0.2.15", 5001},
        {4, "DCC SEND " + std::string(300, 'n') + " 167772687 5002 1\001\r\n", nullptr, nullptr, 0},
        {3, std::string("1022\0", 5), [](unsigned p) { return std::to_string(p) + std::string(1, '\0'); }, "10.0.2.15", 1022},
        {3, std::string("10x\0", 4), nullptr, nullptr, 0},
    };
    for (const Case &c : cases) {
        UserNetSocket *before = listener();
        std::string got = rewrite(c.emu, c.in);
        UserNetSocket *l = listener();
        if (!c.out) {
            EXPECT_EQ(got, c.in);
            EXPECT_EQ(l, before);
            continue;
        }
        ASSERT_NE(l, before) << c.in;
        EXPECT_EQ(got, c.out(ntohs(l->fport)));
        EXPECT_EQ(l->laddr, addr(c.guest));
        EXPECT_EQ(ntohs(l->lport), c.gport);
    }
}

TEST_F(EmuTest, DataPortListenersTakeOnlyTheControlPeer)
{
    rewrite(2, "PORT 10,0,2,15,4,1\r\n");
    UserNetSocket *l = listener();
    ASSERT_NE(l, nullptr);
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = addr("127.0.0.1");
    to.sin_port = l->fport;
    auto dial_from = [&](const char *src) {
        int c = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in from = {};
        from.sin_family = AF_INET;
        from.sin_addr.s_addr = addr(src);
        bind(c, (sockaddr *)&from, sizeof(from));
        EXPECT_EQ(::connect(c, (sockaddr *)&to, sizeof(to)), 0);
        return c;
    };
    int stranger = dial_from("127.0.0.2");
    for (int i = 0; i < 5; i++)
        event_loop_wait(5);
    EXPECT_TRUE(ip_rx().empty());
    uint8_t b;
    EXPECT_EQ(recv(stranger, &b, 1, 0), 0);   // closed by the stack
    close(stranger);
    int peer = dial_from("127.0.0.1");
    SegmentFields syn{};
    bool seen = pump([&] {
        for (const Bytes &d : ip_rx())
            if (d[9] == 6 && (parse(d).flags & SYN))
                syn = parse(d);
        rx.clear();
        return syn.flags != 0;
    });
    EXPECT_TRUE(seen);
    EXPECT_EQ(syn.dport, 1025u);
    close(peer);
}

TEST_F(EmuTest, IdentQueryNamesTheHostPort)
{
    // The connection the query asks about, with its own host socket.
    UserNetSocket *t = usernet_socket_new(s);
    usernet_tcp_attach(t);
    t->laddr = so->laddr;
    t->faddr = so->faddr;
    t->lport = htons(23);
    t->fport = htons(6191);
    t->fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = addr("127.0.0.1");
    bind(t->fd, (sockaddr *)&a, sizeof(a));
    socklen_t n = sizeof(a);
    getsockname(t->fd, (sockaddr *)&a, &n);

    so->emu = 7;
    for (const char *piece : {"6191, ", "23\r\n"}) {
        PacketBuf *m = packet_buf_get(s);
        m->len = (int)strlen(piece);
        memcpy(m->data, piece, (size_t)m->len);
        EXPECT_EQ(usernet_tcp_emulation(so, m), 0);
    }
    std::string want = "6191," + std::to_string(ntohs(a.sin_port)) + "\r\n";
    ASSERT_EQ(so->snd.count, want.size());
    EXPECT_EQ(std::string((const char *)so->snd.read, so->snd.count), want);
    // A query as long as the ring stays inside it.
    so->snd.count = 0;
    so->snd.read = so->snd.write = so->snd.data;
    PacketBuf *m = packet_buf_get(s);
    packet_buf_reserve(m, 20000);
    memset(m->data, '7', 12000);
    m->len = 12000;
    EXPECT_EQ(usernet_tcp_emulation(so, m), 0);
    EXPECT_EQ(so->snd.count, 0u);
}

TEST_F(EmuTest, AudioControlPortIsMappedToAUdpListener)
{
    Bytes hs = {'P', 'N', 'A', 0, 10, 0, 2, 0, 0, 0, 0, 0, 0, 0x1b, 0x5a};   // port 7002 at byte 13
    so->emu = 5;
    PacketBuf *m = packet_buf_get(s);
    memcpy(m->data, hs.data(), hs.size());
    m->len = (int)hs.size();
    EXPECT_EQ(usernet_tcp_emulation(so, m), 1);
    unsigned port = get16(m->data + 13);
    packet_buf_free(m);
    EXPECT_GE(port, 6970u);
    EXPECT_LE(port, 7070u);
    ASSERT_NE(s->udp_list, nullptr);
    EXPECT_EQ(ntohs(s->udp_list->lport), 7002u);
    // A handshake cut short leaves the bytes alone.
    m = packet_buf_get(s);
    memcpy(m->data, "PNA", 3);
    m->len = 3;
    usernet_tcp_emulation(so, m);
    EXPECT_EQ(std::string((char *)m->data, 3), "PNA");
    packet_buf_free(m);
}

}  // namespace
