// The user-mode stack seen from a guest on its hub: ARP, IP input and
// output with fragments, ICMP, the UDP relay to loopback servers, the
// state section and the main-loop wait.
#include "tests/usernet/usernet_fixture.h"

#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <set>
#include <sys/socket.h>
#include <unistd.h>

#include "vmstate/state_section.h"
#include "vmstate/state_stream.h"

namespace {

// ---- ARP ------------------------------------------------------------------------------------

struct ArpCase {
    const char *target;
    // Counts the 14-byte Ethernet header. ARP needs 14 + 28 = 42 bytes, so 60 is a padded request
    // and 41 lacks the last byte of the target address.
    int frame_len;          // of the request
    const char *reply_mac;  // null: no answer
};

TEST_F(UserNetTest, ArpAnswersTheVirtualAddressesOnly)
{
    const ArpCase cases[] = {
        {"10.0.2.2", 42, "52:55:0a:00:02:02"},
        {"10.0.2.3", 60, "52:55:0a:00:02:03"},
        {"10.0.2.9", 42, nullptr},
        {"10.0.3.2", 42, nullptr},
        {"10.0.2.2", 41, nullptr},   // too short for its fields
    };
    start();
    for (const ArpCase &c : cases) {
        rx.clear();
        Bytes a = arp(1, addr("10.0.2.15"), addr(c.target));
        // send_eth adds the Ethernet header, so the body is cut or zero-padded to the frame length
        // less 14.
        a.resize((size_t)c.frame_len - 14);
        send_eth(a, 0x0806);
        if (!c.reply_mac) {
            EXPECT_TRUE(rx.empty()) << c.target;
            continue;
        }
        ASSERT_EQ(rx.size(), 1u) << c.target;
        const Bytes &r = rx[0];
        // The answer has the bare 42 bytes even when the request was padded to 60.
        ASSERT_EQ(r.size(), 42u);
        char mac[32];
        snprintf(mac, sizeof(mac), "%02x:%02x:%02x:%02x:%02x:%02x", r[6], r[7], r[8], r[9], r[10], r[11]);
        EXPECT_EQ(std::string(mac), c.reply_mac);
        EXPECT_EQ(memcmp(&r[0], guest_mac, 6), 0);
        EXPECT_EQ(get16(&r[20]), 2u);
        // The ARP body starts at 14 and its sender MAC at 22; it must match the Ethernet source at
        // 6.
        EXPECT_EQ(memcmp(&r[22], &r[6], 6), 0);
        uint32_t sip, tip;
        memcpy(&sip, &r[28], 4);
        memcpy(&tip, &r[38], 4);
        EXPECT_EQ(sip, addr(c.target));
        EXPECT_EQ(tip, addr("10.0.2.15"));
        EXPECT_EQ(memcmp(&r[32], guest_mac, 6), 0);
    }
}

TEST_F(UserNetTest, UnknownGuestMacTurnsTheFirstReplyIntoAnArpRequest)
{
    start();
    Bytes ping = ipv4(addr("10.0.2.15"), addr("10.0.2.2"), 1, icmp_echo(7, 1, pattern(32)));
    // No learn_mac() before this, so the stack has an echo reply to send but no MAC to send it to.
    send_eth(ping);
    ASSERT_EQ(rx.size(), 1u);
    const Bytes &r = rx[0];
    ASSERT_EQ(r.size(), 42u);
    EXPECT_EQ(get16(&r[12]), 0x0806u);
    EXPECT_EQ(get16(&r[20]), 1u);
    // Broadcast, since the question is who holds 10.0.2.15.
    EXPECT_EQ(Bytes(r.begin(), r.begin() + 6), Bytes(6, 0xff));
    uint32_t tip;
    memcpy(&tip, &r[38], 4);
    EXPECT_EQ(tip, addr("10.0.2.15"));

    // The guest's answer gives the MAC; the next echo is answered.
    rx.clear();
    send_eth(arp(2, addr("10.0.2.15"), addr("10.0.2.2")), 0x0806);
    send_eth(ping);
    // One reply for two pings: the first one's was not held back until the MAC became known.
    ASSERT_EQ(ip_rx().size(), 1u);
    EXPECT_EQ(memcmp(&rx.back()[0], guest_mac, 6), 0);
}

// ---- ICMP and IP -----------------------------------------------------------------------------

TEST_F(UserNetTest, PingToTheGatewayIsEchoed)
{
    start();
    // Without a known guest MAC the stack would send an ARP request in place of the reply, so
    // tests that look for IP replies call this first.
    learn_mac();
    Bytes data = pattern(56);
    send_eth(ipv4(addr("10.0.2.15"), addr("10.0.2.2"), 1, icmp_echo(0x1234, 9, data)));
    auto got = ip_rx();
    ASSERT_EQ(got.size(), 1u);
    const Bytes &r = got[0];
    // Summing a header together with its own checksum gives 0 when it is right.
    EXPECT_EQ(ref_sum(r.data(), 20), 0);
    uint32_t src, dst;
    memcpy(&src, &r[12], 4);
    memcpy(&dst, &r[16], 4);
    EXPECT_EQ(src, addr("10.0.2.2"));
    EXPECT_EQ(dst, addr("10.0.2.15"));
    EXPECT_EQ(r[8], 255);
    // ICMP begins at byte 20 with type 0 for an echo reply. The id is at 24, the sequence number
    // at 26 and the data at 28, and they must match the request.
    EXPECT_EQ(r[20], 0);
    EXPECT_EQ(get16(&r[24]), 0x1234u);
    EXPECT_EQ(get16(&r[26]), 9u);
    EXPECT_EQ(Bytes(r.begin() + 28, r.end()), data);
    EXPECT_EQ(ref_sum(r.data() + 20, r.size() - 20), 0);
}

TEST_F(UserNetTest, TtlOneDrawsTimeExceeded)
{
    start();
    learn_mac();
    // The trailing arguments are IP id 77, no fragment bits and a TTL of 1.
    send_eth(ipv4(addr("10.0.2.15"), addr("10.0.2.2"), 17, udp(addr("10.0.2.15"), addr("10.0.2.2"), 5000, 5001, pattern(10)),
                  77, 0, 1));
    auto got = ip_rx();
    ASSERT_EQ(got.size(), 1u);
    // Protocol 1 is ICMP, type 11 with code 0 says that the TTL ran out in transit.
    EXPECT_EQ(got[0][9], 1);
    EXPECT_EQ(got[0][20], 11);
    EXPECT_EQ(got[0][21], 0);
    // The quoted header is the guest's, in network order again.
    EXPECT_EQ(get16(&got[0][28 + 2]), 20u + 18u);
    EXPECT_EQ(get16(&got[0][28 + 4]), 77u);
}

// A 3000-byte echo sent in pieces (in the given order) comes back whole in
// 1500/1500/40 fragments.
struct FragCase {
    const char *name;
    std::vector<std::pair<int, int>> pieces;   // payload offset, length (multiples of 8 but the last)
};

TEST_F(UserNetTest, ReassemblyAndFragmentation)
{
    // In "overlapping" the second piece lies wholly inside the first, and the last starts 8 bytes
    // before the third ends at 2400. In "covering" a small piece arrives first and is then
    // swallowed by a larger one. Both end at 2980.
    const FragCase cases[] = {
        {"in order", {{0, 1480}, {1480, 1480}, {2960, 20}}},
        {"reverse", {{2960, 20}, {1480, 1480}, {0, 1480}}},
        {"overlapping", {{0, 1200}, {1000, 8}, {800, 1600}, {2392, 588}}},
        {"covering", {{8, 16}, {0, 2000}, {1992, 988}}},
    };
    start();
    learn_mac();
    // Serves as IP id, ICMP id and pattern seed, so each case is a datagram of its own with
    // different data.
    unsigned id = 500;
    for (const FragCase &c : cases) {
        rx.clear();
        // 2972 bytes of data, 8 of ICMP header and 20 of IP header make the 3000.
        Bytes data = pattern(2980 - 8, (int)id);
        Bytes icmp = icmp_echo(id, 1, data);
        ASSERT_EQ(icmp.size(), 2980u);
        for (auto [off, len] : c.pieces) {
            SCOPED_TRACE(c.name);
            bool last = off + len == 2980;
            Bytes piece(icmp.begin() + off, icmp.begin() + off + len);
            // The offset field counts units of 8 bytes, so 1480 is sent as 185. Bit 0x2000 says
            // that more fragments follow and is left off the piece that ends at 2980.
            send_eth(ipv4(addr("10.0.2.15"), addr("10.0.2.2"), 1, piece, id, (unsigned)(off / 8) | (last ? 0 : 0x2000)));
        }
        auto got = ip_rx();
        ASSERT_EQ(got.size(), 3u) << c.name;
        // A completed datagram must give up its queue, or later cases would start with leftovers.
        EXPECT_EQ(usernet_links->stack->frag_queue_count, 0) << c.name;
        // With an MTU of 1500 a fragment carries 1480 bytes, so offsets step by 1480 / 8 = 185.
        // The last holds 2980 - 2960 = 20 bytes plus its header.
        const unsigned lens[] = {1500, 1500, 40}, offs[] = {0, 185, 370};
        Bytes whole;
        for (int i = 0; i < 3; i++) {
            EXPECT_EQ(get16(&got[i][2]), lens[i]) << c.name;
            EXPECT_EQ(got[i].size(), lens[i]);
            EXPECT_EQ(get16(&got[i][6]) & 0x1fff, offs[i]) << c.name;
            EXPECT_EQ((get16(&got[i][6]) & 0x2000) != 0, i < 2) << c.name;
            EXPECT_EQ(ref_sum(got[i].data(), 20), 0);
            // Fragments of one datagram share an IP id, without which the guest couldn't join
            // them.
            EXPECT_EQ(get16(&got[i][4]), get16(&got[0][4]));
            whole.insert(whole.end(), got[i].begin() + 20, got[i].end());
        }
        ASSERT_EQ(whole.size(), 2980u);
        EXPECT_EQ(whole[0], 0);
        EXPECT_EQ(Bytes(whole.begin() + 8, whole.end()), data) << c.name;
        EXPECT_EQ(ref_sum(whole.data(), whole.size()), 0) << c.name;
        id++;
    }
    EXPECT_EQ(usernet_links->stack->frag_queue_count, 0);
}

// The stack's answer put back together from its fragments (empty when a
// piece is missing).
static Bytes reassembled(const std::vector<Bytes> &frags)
{
    Bytes whole;
    for (const Bytes &f : frags) {
        // The 13-bit offset is in units of 8 bytes and must equal the bytes gathered so far. The
        // pieces must therefore be in order and belong to one datagram; the callers also check the
        // total size.
        size_t off = (size_t)(get16(&f[6]) & 0x1fff) * 8;
        if (off != whole.size())
            return {};
        whole.insert(whole.end(), f.begin() + 20, f.end());
    }
    return whole;
}

// Datagrams whose total length still fits 16 bits come back whole, up to the
// largest: an echo of 65535 bytes, UDP with 65507 bytes of payload.
TEST_F(UserNetTest, LargestDatagramsAreReassembled)
{
    start();
    learn_mac();
    // The payload in 1480-byte fragments, as a guest sends it.
    auto send_fragmented = [&](int proto, const Bytes &payload, unsigned id) {
        // An IP payload of 65515 bytes goes out as 44 pieces of 1480 and one of 395, the last
        // without the more-fragments bit. An empty payload would send nothing.
        for (size_t off = 0; off < payload.size(); off += 1480) {
            size_t len = std::min<size_t>(1480, payload.size() - off);
            bool more = off + len < payload.size();
            Bytes piece(payload.begin() + (long)off, payload.begin() + (long)(off + len));
            send_eth(ipv4(addr("10.0.2.15"), addr("10.0.2.2"), proto, piece, id,
                          (unsigned)(off / 8) | (more ? 0x2000 : 0)));
        }
    };
    unsigned id = 700;
    for (int total : {65495, 65496, 65535}) {
        SCOPED_TRACE(total);
        rx.clear();
        // The total counts 20 bytes of IP header and 8 of ICMP header, hence 28 less data.
        Bytes icmp = icmp_echo(id, 1, pattern((size_t)total - 28, total));
        send_fragmented(1, icmp, id++);
        Bytes whole = reassembled(ip_rx());
        ASSERT_EQ(whole.size(), (size_t)total - 20);
        EXPECT_EQ(whole[0], 0);
        // The 8 header bytes are left out, since the type and checksum differ between request and
        // reply.
        EXPECT_EQ(Bytes(whole.begin() + 8, whole.end()), Bytes(icmp.begin() + 8, icmp.end()));
        EXPECT_EQ(ref_sum(whole.data(), whole.size()), 0);
    }
    // One more byte than the field holds is refused.
    rx.clear();
    // The total would be 65536, which a 16-bit length can't hold. No reply may come, and the
    // pieces already queued must be released.
    send_fragmented(1, icmp_echo(id, 1, pattern(65536 - 28)), id);
    EXPECT_TRUE(ip_rx().empty());
    EXPECT_EQ(usernet_links->stack->frag_queue_count, 0);

    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd, (sockaddr *)&a, sizeof(a)), 0);
    socklen_t n = sizeof(a);
    // The bind asked for port 0, so the port the kernel chose has to be read back.
    getsockname(fd, (sockaddr *)&a, &n);
    unsigned port = ntohs(a.sin_port);
    // With 28 bytes of headers these give totals of 65495, 65496 and 65535, the same three as for
    // the echoes above.
    for (size_t size : {65467u, 65468u, 65507u}) {
        SCOPED_TRACE(size);
        rx.clear();
        Bytes data = pattern(size, (int)size);
        send_fragmented(17, udp(addr("10.0.2.15"), addr("10.0.2.2"), 40100, port, data), id++);
        static uint8_t buf[65536];
        sockaddr_in from;
        socklen_t fl = sizeof(from);
        pollfd p = {fd, POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 5000), 1);
        ASSERT_EQ(recvfrom(fd, buf, sizeof(buf), 0, (sockaddr *)&from, &fl), (ssize_t)size);
        EXPECT_EQ(Bytes(buf, buf + size), data);
        // The sender is the stack's own host socket, so the copy travels back through the stack to
        // the guest.
        sendto(fd, buf, size, 0, (sockaddr *)&from, fl);
        Bytes whole;
        // The reply may still be incomplete when the condition is tried, so it is rebuilt from
        // what rx holds until the size fits: the data and 8 bytes of UDP header.
        pump([&] { return (whole = reassembled(ip_rx())).size() == size + 8; });
        ASSERT_EQ(whole.size(), size + 8);
        EXPECT_EQ(get16(&whole[2]), 40100u);
        EXPECT_EQ(get16(&whole[4]), size + 8);
        EXPECT_EQ(Bytes(whole.begin() + 8, whole.end()), data);
    }
    close(fd);
}

TEST_F(UserNetTest, ExactlyMtuIsNotFragmented)
{
    start();
    learn_mac();
    send_eth(ipv4(addr("10.0.2.15"), addr("10.0.2.2"), 1, icmp_echo(1, 1, pattern(1500 - 28))));
    auto got = ip_rx();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(get16(&got[0][2]), 1500u);
    // The mask takes the more-fragments bit and the offset together; both at zero mean a whole
    // datagram.
    EXPECT_EQ(get16(&got[0][6]) & 0x3fff, 0u);
}

TEST_F(UserNetTest, IncompleteFragmentsExpireAfterSixtySlowTicks)
{
    UserNetStack *s = start();
    // Offset 0 with the more-fragments bit set: a first piece whose rest does not come.
    send_eth(ipv4(addr("10.0.2.15"), addr("10.0.2.2"), 1, pattern(800), 9, 0x2000));
    ASSERT_EQ(s->frag_queue_count, 1);
    for (int i = 0; i < 59; i++)
        usernet_fragments_expire(s);
    // The 59 calls above leave the queue in place; the 60th drops it and must bring the byte count
    // back to zero too.
    EXPECT_EQ(s->frag_queue_count, 1);
    usernet_fragments_expire(s);
    EXPECT_EQ(s->frag_queue_count, 0);
    EXPECT_EQ(s->frag_bytes, 0);
}

TEST_F(UserNetTest, FragmentFloodStaysBounded)
{
    UserNetStack *s = start();
    learn_mac();
    // Many unfinished datagrams, then one that is long but never ends.
    for (unsigned id = 1; id <= 300; id++)
        send_eth(ipv4(addr("10.0.2.15"), addr("10.0.2.2"), 1, pattern(1480), id, 0x2000));
    // 300 unfinished datagrams of 1480 bytes were sent, so older or newer ones must have been
    // given up to stay within both limits.
    EXPECT_LE(s->frag_queue_count, FRAG_MAX_QUEUES);
    EXPECT_LE(s->frag_bytes, FRAG_MAX_BYTES);
    // 44 pieces in sequence hold 65120 bytes of one datagram, and the last still promises more, so
    // it can't complete.
    for (unsigned k = 0; k < 44; k++)
        send_eth(ipv4(addr("10.0.2.15"), addr("10.0.2.2"), 1, pattern(1480), 9999, (k * 185) | 0x2000));
    EXPECT_LE(s->frag_bytes, FRAG_MAX_BYTES);
    // Queued fragments occupy packet buffers, so the buffer count has to stay bounded along with
    // the queues.
    EXPECT_LE(s->allocated, FRAG_MAX_QUEUES + 200);
    // A fresh datagram still gets through.
    rx.clear();
    Bytes icmp = icmp_echo(3, 3, pattern(2000));
    // 2008 bytes of ICMP split into 1480 and 528, the second at offset 185. The reply needs two
    // fragments as well.
    send_eth(ipv4(addr("10.0.2.15"), addr("10.0.2.2"), 1, Bytes(icmp.begin(), icmp.begin() + 1480), 4242, 0x2000));
    send_eth(ipv4(addr("10.0.2.15"), addr("10.0.2.2"), 1, Bytes(icmp.begin() + 1480, icmp.end()), 4242, 185));
    EXPECT_EQ(ip_rx().size(), 2u);
}

TEST_F(UserNetTest, MalformedDatagramsAreDropped)
{
    start();
    learn_mac();
    Bytes good = ipv4(addr("10.0.2.15"), addr("10.0.2.2"), 1, icmp_echo(1, 1, pattern(8)));
    Bytes bad_sum = good;
    // Flips one bit of the header checksum and leaves the rest intact.
    bad_sum[10] ^= 1;
    Bytes short_total = good;
    // A total of 10 is less than the 20-byte header. The checksum is then worked out anew, so that
    // the length is the sole reason for the drop.
    put16(&short_total[2], 10);
    short_total[10] = short_total[11] = 0;
    put16(&short_total[10], ref_sum(short_total.data(), 20));
    // The header claims 200 bytes but the datagram has 36.
    Bytes long_total = ipv4(addr("10.0.2.15"), addr("10.0.2.2"), 1, icmp_echo(1, 1, pattern(8)), 1, 0, 64, 200);
    Bytes bad_icmp = good;
    // Byte 24 is inside the ICMP id. The IP header stays valid and the ICMP checksum fails.
    bad_icmp[24] ^= 1;
    for (const Bytes *b : {&bad_sum, &short_total, &long_total, &bad_icmp})
        send_eth(*b);
    // One byte short of an IP header.
    send_eth(Bytes(good.begin(), good.begin() + 19));
    EXPECT_TRUE(ip_rx().empty());
    // The unaltered datagram is answered, which shows that the silence before came from the
    // alterations.
    send_eth(good);
    EXPECT_EQ(ip_rx().size(), 1u);
}

TEST_F(UserNetTest, ChecksumAtOddAddressesAndLengths)
{
    UserNetStack *s = start();
    Bytes data = pattern(301, 5);
    for (int shift = 0; shift < 4; shift++) {
        for (int len : {0, 1, 2, 57, 300, 301}) {
            PacketBuf *m = packet_buf_get(s);
            // Moves the data by 0 to 3 bytes, so that the sum starts at odd and at half-aligned
            // addresses.
            m->data += shift;
            memcpy(m->data, data.data(), data.size());
            // The buffer holds all 301 bytes whatever len is asked for, so a sum that ran past an
            // odd length would take in further data.
            m->len = (int)data.size();
            // Stored in memory order, the stack's sum reads as the reference.
            uint16_t v = usernet_checksum(m, len);
            uint8_t be[2];
            memcpy(be, &v, 2);
            // The sum of no bytes is 0 and its complement 0xffff, so length 0 is given by hand.
            EXPECT_EQ(get16(be), len ? ref_sum(data.data(), (size_t)len) : 0xffffu) << shift << " " << len;
            packet_buf_free(m);
        }
    }
}

TEST_F(UserNetTest, BuffersPastThirtyAreFreedNotPooled)
{
    UserNetStack *s = start();
    std::vector<PacketBuf *> held;
    for (int i = 0; i < 31; i++)
        held.push_back(packet_buf_get(s));
    EXPECT_EQ(s->allocated, 31);
    // The 31st buffer is the first past the pool's limit and carries the flag that makes its
    // release a real free. The other 30 stay counted in allocated after they are returned.
    EXPECT_TRUE(held[30]->flags & PB_DO_FREE);
    for (PacketBuf *m : held)
        packet_buf_free(m);
    EXPECT_EQ(s->allocated, 30);
}

// ---- UDP -----------------------------------------------------------------------------------

// A UDP echo on 127.0.0.1 at an ephemeral port.
struct LoopbackEcho {
    // -1 when the bind failed; tests check it before use, and the destructor then has nothing to
    // close.
    int fd;
    uint16_t port = 0;
    LoopbackEcho(uint16_t want = 0)
    {
        // Non-blocking, so that recvfrom in serve() returns at once when its poll ran out with
        // nothing to read.
        fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(want);
        if (bind(fd, (sockaddr *)&a, sizeof(a)) < 0) {
            close(fd);
            fd = -1;
            return;
        }
        socklen_t n = sizeof(a);
        getsockname(fd, (sockaddr *)&a, &n);
        port = ntohs(a.sin_port);
    }
    ~LoopbackEcho()
    {
        if (fd >= 0)
            close(fd);
    }
    // Answers one datagram with prefix + data; the datagram's bytes.
    Bytes serve(const char *prefix = "re:")
    {
        uint8_t buf[2048];
        sockaddr_in from;
        socklen_t n = sizeof(from);
        int r = -1;
        // At most 200 polls of 10 ms, about 2 seconds. The stack isn't run meanwhile, so the
        // datagram must have left it already.
        for (int i = 0; i < 200 && r < 0; i++) {
            pollfd p = {fd, POLLIN, 0};
            poll(&p, 1, 10);
            r = (int)recvfrom(fd, buf, sizeof(buf), 0, (sockaddr *)&from, &n);
        }
        // An empty result means that nothing came in time, so callers send at least one byte.
        if (r < 0)
            return {};
        Bytes reply(prefix, prefix + strlen(prefix));
        reply.insert(reply.end(), buf, buf + r);
        sendto(fd, reply.data(), reply.size(), 0, (sockaddr *)&from, n);
        return Bytes(buf, buf + r);
    }
};

TEST_F(UserNetTest, UdpFlowsReachLoopbackThroughTheGateway)
{
    UserNetStack *s = start();
    learn_mac();
    LoopbackEcho echo;
    ASSERT_GE(echo.fd, 0);
    struct Case {
        // UDP over IPv4 may leave the checksum out, and the stack has to relay such datagrams too.
        bool with_sum;
        Bytes data;
    } cases[] = {{true, pattern(100)}, {false, pattern(33, 1)}};
    for (const Case &c : cases) {
        rx.clear();
        send_eth(ipv4(addr("10.0.2.15"), addr("10.0.2.2"), 17,
                      udp(addr("10.0.2.15"), addr("10.0.2.2"), 40000, echo.port, c.data, c.with_sum)));
        EXPECT_EQ(echo.serve(), c.data);
        // The reply comes in on the stack's host socket, so the main loop has to run before the
        // guest can see it.
        ASSERT_TRUE(pump([&] { return !ip_rx().empty(); }));
        Bytes r = ip_rx()[0];
        uint32_t src;
        memcpy(&src, &r[12], 4);
        // The guest wrote to the gateway and must see the answer from there, not from 127.0.0.1.
        EXPECT_EQ(src, addr("10.0.2.2"));
        EXPECT_EQ(get16(&r[20]), echo.port);
        EXPECT_EQ(get16(&r[22]), 40000u);
        Bytes want(c.data);
        want.insert(want.begin(), {'r', 'e', ':'});
        EXPECT_EQ(Bytes(r.begin() + 28, r.end()), want);
        // The pseudo-header checksum verifies.
        Bytes ph(12);
        // Source and destination address, a zero byte, protocol 17 and the UDP length; with the
        // UDP header and data appended the sum must come to 0.
        memcpy(&ph[0], &r[12], 8);
        ph[9] = 17;
        put16(&ph[10], (unsigned)(r.size() - 20));
        ph.insert(ph.end(), r.begin() + 20, r.end());
        EXPECT_EQ(ref_sum(ph.data(), ph.size()), 0);
    }
    // One host socket serves the flow; it shows in the table.
    ASSERT_NE(s->udp_list, nullptr);
    // Both cases used guest port 40000, so the second datagram had to reuse the first one's
    // socket.
    EXPECT_EQ(s->udp_list->next, nullptr);
    usernet_connection_table(s, &sink);
    EXPECT_NE(mon_text.find("  UDP[240 sec]       "), std::string::npos) << mon_text;
    EXPECT_NE(mon_text.find("       10.0.2.15 40000        10.0.2.2 " + std::to_string(echo.port)),
              std::string::npos)
        << mon_text;
}

TEST_F(UserNetTest, EveryFlowIsServedPastSixtyFourSockets)
{
    UserNetStack *s = start();
    learn_mac();
    LoopbackEcho echo;
    const int flows = 80;
    // Guest ports 41000 to 41079 make 80 separate flows, each of which needs a host socket of its
    // own.
    for (int i = 0; i < flows; i++)
        send_eth(ipv4(addr("10.0.2.15"), addr("10.0.2.2"), 17,
                      udp(addr("10.0.2.15"), addr("10.0.2.2"), (unsigned)(41000 + i), echo.port, pattern(8, i))));
    for (int i = 0; i < flows; i++)
        ASSERT_FALSE(echo.serve().empty()) << i;
    std::set<unsigned> answered;
    pump([&] {
        // The destination port tells which flow a reply belongs to. The set ignores repeats, and
        // rx is emptied so that old frames aren't counted again.
        for (const Bytes &d : ip_rx())
            answered.insert(get16(&d[22]));
        rx.clear();
        return answered.size() == (size_t)flows;
    });
    EXPECT_EQ(answered.size(), (size_t)flows);
    int n = 0;
    for (UserNetSocket *so = s->udp_list; so; so = so->next)
        n++;
    EXPECT_EQ(n, flows);
}

TEST_F(UserNetTest, BadUdpIsDroppedWithoutASocket)
{
    UserNetStack *s = start();
    learn_mac();
    Bytes u = udp(addr("10.0.2.15"), addr("10.0.2.2"), 40001, 9, pattern(20));
    Bytes bad_sum = u;
    // Damages the checksum field itself.
    bad_sum[6] ^= 0x55;
    Bytes too_long = u;
    // The UDP header claims 40 bytes while 28 are there. The last case below is 7 bytes, less than
    // a UDP header.
    put16(&too_long[4], 40);
    for (const Bytes &b : {bad_sum, too_long, Bytes(u.begin(), u.begin() + 7)})
        send_eth(ipv4(addr("10.0.2.15"), addr("10.0.2.2"), 17, b));
    // No socket in the list means that the datagrams were dropped before the stack set up a flow.
    EXPECT_EQ(s->udp_list, nullptr);
}

TEST_F(UserNetTest, RestrictedStackRelaysNoUdp)
{
    UserNetStack *s = start("restrict=y");
    learn_mac();
    send_eth(ipv4(addr("10.0.2.15"), addr("10.0.2.2"), 17, udp(addr("10.0.2.15"), addr("10.0.2.2"), 40002, 9, pattern(4))));
    // A loopback address named directly must be blocked just like the gateway's.
    send_eth(ipv4(addr("10.0.2.15"), addr("127.0.0.1"), 17, udp(addr("10.0.2.15"), addr("127.0.0.1"), 40002, 9, pattern(4))));
    EXPECT_EQ(s->udp_list, nullptr);
    // The gateway itself still answers.
    send_eth(ipv4(addr("10.0.2.15"), addr("10.0.2.2"), 1, icmp_echo(1, 1, pattern(4))));
    EXPECT_EQ(ip_rx().size(), 1u);
}

TEST_F(UserNetTest, PseudoPingIsAnsweredByTheHostsEchoPort)
{
    start();
    learn_mac();
    LoopbackEcho echo7(7);
    // Ports below 1024 often need privileges, so a failed bind skips the test instead of failing
    // it.
    if (echo7.fd < 0)
        GTEST_SKIP() << "127.0.0.1 port 7 is not free or not ours to bind";
    Bytes data = pattern(24);
    send_eth(ipv4(addr("10.0.2.15"), addr("10.0.2.9"), 1, icmp_echo(0x55, 2, data)));
    // The empty prefix sends the text back unchanged, as an echo service would.
    Bytes got = echo7.serve("");
    EXPECT_EQ(std::string(got.begin(), got.end()),
              "This is a pseudo-PING packet used by Slirp to emulate ICMP ECHO-REQUEST packets.\n");
    ASSERT_TRUE(pump([&] { return !ip_rx().empty(); }));
    Bytes r = ip_rx()[0];
    uint32_t src;
    memcpy(&src, &r[12], 4);
    EXPECT_EQ(src, addr("10.0.2.9"));
    EXPECT_EQ(r[20], 0);
    EXPECT_EQ(get16(&r[24]), 0x55u);
    // The echo server saw a fixed text, so the guest's id and data must come from the request that
    // the stack kept.
    EXPECT_EQ(Bytes(r.begin() + 28, r.end()), data);
    // The socket is gone with its answer.
    EXPECT_EQ(usernet_links->stack->udp_list, nullptr);
}

static int open_descriptors()
{
    int n = 0;
    // F_GETFD fails on a closed number, so the sum counts the open descriptors below 65536.
    for (int fd = 0; fd < 65536; fd++)
        n += fcntl(fd, F_GETFD) >= 0;
    return n;
}

// Echoes to addresses no one answers each take a host socket: a long flood
// of them leaves the descriptors where they were, but for a small bound,
// and a listener can still accept.
TEST_F(UserNetTest, UnansweredPingsHoldABoundedNumberOfSockets)
{
    UserNetStack *s = start();
    learn_mac();
    // Taken after the stack has started, so its own descriptors are part of the baseline.
    int before = open_descriptors();
    // The guest pings two addresses in turn, and the sequence number and IP id wrap after 65536
    // rounds.
    for (unsigned i = 0; i < 100000; i++)
        send_eth(ipv4(addr("10.0.2.15"), addr(i & 1 ? "10.0.2.5" : "10.0.2.77"), 1,
                      icmp_echo(0x77, i & 0xffff, pattern(16)), i & 0xffff));
    EXPECT_LE(open_descriptors(), before + 40);
    int pings = 0;
    // Ping sockets share the UDP list and are told apart by their protocol.
    for (UserNetSocket *so = s->udp_list; so; so = so->next)
        pings += so->proto == IPPROTO_ICMP;
    // Without at least one ping socket the upper bound would hold even if the flood had opened
    // none.
    EXPECT_GT(pings, 0);
    EXPECT_LE(pings, 40);
    int lfd = socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_GE(lfd, 0);
    close(lfd);
}

TEST_F(UserNetTest, UdpSocketsExpireAndCloseWithTheStack)
{
    UserNetStack *s = start();
    learn_mac();
    LoopbackEcho echo;
    send_eth(ipv4(addr("10.0.2.15"), addr("10.0.2.2"), 17, udp(addr("10.0.2.15"), addr("10.0.2.2"), 40003, echo.port, pattern(4))));
    ASSERT_NE(s->udp_list, nullptr);
    // Puts the expiry time in the past, so that a single pass of the main loop removes the socket
    // without a real wait.
    s->udp_list->expire = 1;         // long past
    event_loop_wait(0);
    EXPECT_EQ(s->udp_list, nullptr);

    send_eth(ipv4(addr("10.0.2.15"), addr("10.0.2.2"), 17, udp(addr("10.0.2.15"), addr("10.0.2.2"), 40004, echo.port, pattern(4))));
    ASSERT_NE(s->udp_list, nullptr);
    // The descriptor is noted first because removing the client takes the stack and its socket
    // records with it.
    int fd = s->udp_list->fd;
    ASSERT_GE(fcntl(fd, F_GETFD), 0);
    vlan_client_remove(usernet_links->vc);
    // F_GETFD returns -1 once the descriptor is closed, so the removal closed it and didn't just
    // forget it.
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);
}

// ---- Main-loop wait -------------------------------------------------------------------------

double waited_ms(int timeout)
{
    // The steady clock isn't moved by changes to the system time.
    auto t0 = std::chrono::steady_clock::now();
    event_loop_wait(timeout);
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

TEST_F(UserNetTest, OnlyAPendingTimerBoundsTheWait)
{
    UserNetStack *s = start();
    // Lets work left over from the start run first, so that it can't cut the measured wait short.
    event_loop_wait(0);
    // With no timer pending the loop should sleep for about the full 300 ms; 250 leaves some
    // tolerance.
    EXPECT_GE(waited_ms(300), 250.0);
    send_eth(ipv4(addr("10.0.2.15"), addr("10.0.2.2"), 1, pattern(800), 9, 0x2000));
    ASSERT_EQ(s->frag_queue_count, 1);
    // A waiting fragment has to be aged, so the loop must wake for the slow timer well before the
    // 3 seconds are over.
    EXPECT_LE(waited_ms(3000), 1000.0);
}

// Milliseconds, like the clock it replaces; time moves when the test adds to it.
int64_t fake_ms;
int64_t fake_clock() { return fake_ms; }

TEST_F(UserNetTest, SlowTimerRunsForEveryStack)
{
    UserNetStack *a = start();
    UserNetStack *b = start();
    for (UserNetStack *s : {a, b}) {
        PacketBuf *m = packet_buf_get(s);
        Bytes d = ipv4(addr("10.0.2.15"), addr("10.0.2.2"), 1, pattern(800), 9, 0x2000);
        memcpy(m->data, d.data(), d.size());
        m->len = (int)d.size();
        // Hands the fragment straight to the stack that owns the buffer, so each of the two gets
        // its own without going through the hub.
        usernet_ip_input(m);
        ASSERT_EQ(s->frag_queue_count, 1);
    }
    // The clock is a global function pointer, so it must be put back for the tests that follow.
    int64_t (*saved)(void) = usernet_clock;
    usernet_clock = fake_clock;
    fake_ms = saved() + 100000;   // past any earlier slow run
    // Steps of 500 ms give the slow timer several chances to run without any real waiting.
    for (int i = 0; i < 3; i++) {
        event_loop_wait(0);
        fake_ms += 500;
    }
    usernet_clock = saved;
    // Equal lifetimes show that the timer aged both stacks alike, and the next check that it ran
    // at all.
    EXPECT_EQ(a->frag_queues->ttl, b->frag_queues->ttl);
    EXPECT_LT(a->frag_queues->ttl, FRAG_TTL);
}

// ---- State section ----------------------------------------------------------------------------

TEST_F(UserNetTest, StateKeepsLeasesPerStack)
{
    UserNetStack *a = start();
    UserNetStack *b = start();
    StateSection *sa = nullptr, *sb = nullptr;
    // Both stacks register under the same name, so the opaque pointer is what tells their sections
    // apart.
    for (StateSection *se = state_sections_first(); se; se = se->next) {
        if (!strcmp(se->idstr, "slirp") && se->opaque == a)
            sa = se;
        if (!strcmp(se->idstr, "slirp") && se->opaque == b)
            sb = se;
    }
    ASSERT_TRUE(sa && sb);
    // With equal names, the instance id is what separates the two sections.
    EXPECT_NE(sa->instance_id, sb->instance_id);
    EXPECT_EQ(sa->version_id, 3);

    a->ip_id = 0x1234;
    a->leases[3].allocated = 1;
    memcpy(a->leases[3].mac, guest_mac, 6);
    StateStream *f = stream_open_memory();
    sa->handlers.save(f, a);
    // A mark right behind the section, used to find out whether the load stops exactly where the
    // save did.
    stream_put_byte(f, 0xee);
    int len = 0;
    stream_get_byte(f);   // turns the stream round
    // Re-read from the start for the size and a load into the other stack.
    const uint8_t *bytes = stream_memory_data(f, &len);
    // One byte that ends the connection records, two for ip_id, 128 for the leases and the mark.
    EXPECT_EQ(len, 1 + 2 + 128 + 1);
    // Copied because the bytes belong to the stream, which is closed next.
    Bytes saved(bytes, bytes + len);
    stream_close(f);
    EXPECT_EQ(saved[0], 0);
    // ip_id is stored with the high byte first, whatever the host's byte order.
    EXPECT_EQ(get16(&saved[1]), 0x1234u);

    StateStream *in = stream_open_memory_read(saved.data(), (int)saved.size());
    EXPECT_EQ(sb->handlers.load(in, b, 3), 0);
    // Reading the mark next shows that the load consumed the whole section and no more.
    EXPECT_EQ(stream_get_byte(in), 0xee);
    stream_close(in);
    EXPECT_EQ(b->ip_id, 0x1234);
    EXPECT_EQ(b->leases[3].allocated, 1);
    EXPECT_EQ(memcmp(b->leases[3].mac, guest_mac, 6), 0);

    // A connection record with no target to join is refused.
    saved[0] = 42;
    in = stream_open_memory_read(saved.data(), (int)saved.size());
    // The first byte is now 42 where 0 ended the records, so the load takes it for a connection.
    // -22 is -EINVAL on Linux.
    EXPECT_EQ(sb->handlers.load(in, b, 3), -22);
    stream_close(in);
}

}  // namespace
