// Socket links and pcap dumps in the process, served by the wait round:
// stream framing across reads, oversized lengths, a peer that stops reading,
// and the dump file's headers and records.
#include <gtest/gtest.h>

#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <string>
#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "net/net_backends.h"
#include "runtime/bh.h"
#include "runtime/chardev_socket.h"
#include "runtime/clock.h"
#include "tests/support/guest_run.h"
#include "tests/support/test_support.h"

namespace {

// Attaches socket, TAP and dump backends to hubs inside the test process and works their far ends
// with plain system calls. Frames from a backend reach a recording client on the same hub, which
// stores them in frames_seen; frames for a backend are sent in that client's name. Socket and TAP
// input moves only while event_loop_wait runs, so tests wait through pump_until, which turns the
// loop until a condition holds or the time is up. Each test takes new hub numbers from hub_ids, so
// it never meets clients of another.
bool pump_until(const std::function<bool()> &done, int limit_ms = 3000)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    // The condition is tested before the clock, so an effect that came in the last round still
    // counts.
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        event_loop_wait(10);
    }
    return true;
}

// Shared by all tests here; those that count frames clear it first.
std::vector<std::string> frames_seen;
int record_frame(NetClient *, const uint8_t *buf, int size)
{
    // Copies the bytes, since the buffer belongs to the caller. Returning the full size reports
    // the frame as taken.
    frames_seen.emplace_back(reinterpret_cast<const char *>(buf), (size_t)size);
    return size;
}

std::string prefixed(const std::string &frame)
{
    uint32_t n = (uint32_t)frame.size();
    // The wire format is a four-byte length, high byte first, then the frame: "first" travels as
    // 0, 0, 0, 5 and five letters.
    std::string out = {(char)(n >> 24), (char)(n >> 16), (char)(n >> 8), (char)n};
    return out + frame;
}

int hub_ids = 2000;

class SocketLinkTest : public ::testing::Test {
protected:
    NetVlan *hub = vlan_find_or_create(hub_ids++, 1);
    NetClient *tap_in = nullptr;   // records what the link hands to the hub
    NetClient *link = nullptr;
    int peer = -1;

    void SetUp() override
    {
        clocks_init();
        frames_seen.clear();
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        peer = sv[1];
        // Lets a test poll this end inside pump_until; a blocking read would stop the loop that
        // has to make progress.
        fcntl(peer, F_SETFL, O_NONBLOCK);
        tap_in = vlan_client_create_basic(hub, "rec", nullptr, record_frame, nullptr, nullptr);
        ASSERT_EQ(net_socket_fd_create(hub, "socket", nullptr, sv[0]), 0);
        // A new client is added behind the existing ones, so the link is the one after the
        // recorder. The recorder must therefore be created first.
        link = tap_in->next;
        ASSERT_NE(link, nullptr);
    }
    void TearDown() override
    {
        // Removal changes the list, so the loop takes the head again each time instead of walking
        // along next pointers.
        while (hub->first_client)
            vlan_client_remove(hub->first_client);
        close(peer);
    }
    void feed(const std::string &bytes) { ASSERT_EQ(write(peer, bytes.data(), bytes.size()), (ssize_t)bytes.size()); }
    // Sends in the name of the recorder, so the frame goes to the link and not back into
    // frames_seen. The result is what the link reports: the size, or -1 once it is closed.
    int send_to_link(const std::string &frame)
    {
        struct iovec iov = {(void *)frame.data(), frame.size()};
        return vlan_send_iov(tap_in, &iov, 1);
    }
};

TEST_F(SocketLinkTest, FramesAcrossAndWithinReads)
{
    EXPECT_STREQ(link->model, "socket");
    EXPECT_EQ(std::string(link->info_str).rfind("socket: fd=", 0), 0u);
    // The third frame has 4096 bytes, the largest size accepted; the oversize test starts at 4097.
    std::string a = prefixed("first"), b = prefixed("second"), c = prefixed(std::string(4096, 'z'));
    feed(a.substr(0, 2));   // the length split over two reads
    // Gives the link time to read the half length by itself, so that it has to keep those two
    // bytes until the rest arrives.
    for (int i = 0; i < 3; i++)
        event_loop_wait(10);
    // One write holds the end of the first frame, all of the second, and the length plus 996 bytes
    // of the third. Exactly two frames are then complete.
    feed(a.substr(2) + b + c.substr(0, 1000));
    ASSERT_TRUE(pump_until([] { return frames_seen.size() == 2; }));
    feed(c.substr(1000));
    ASSERT_TRUE(pump_until([] { return frames_seen.size() == 3; }));
    EXPECT_EQ(frames_seen[0], "first");
    EXPECT_EQ(frames_seen[1], "second");
    EXPECT_EQ(frames_seen[2], std::string(4096, 'z'));

    // Toward the peer: the same framing.
    EXPECT_EQ(send_to_link("hub!"), 4);
    char buf[16];
    // Four bytes of length and four of data, already there without a round of the loop.
    ASSERT_EQ(read(peer, buf, sizeof(buf)), 8);
    EXPECT_EQ(std::string(buf, 8), prefixed("hub!"));
}

class OversizedTest : public SocketLinkTest, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(OversizedTest, LengthEndsTheLink)
{
    uint32_t n = GetParam();
    testing::internal::CaptureStderr();
    feed(std::string{(char)(n >> 24), (char)(n >> 16), (char)(n >> 8), (char)n} + "abcd");
    bool closed = pump_until([&] {
        char c;
        // While the link is open this read fails with -1 and the loop goes on; 0 means end of
        // stream.
        return read(peer, &c, 1) == 0;   // our end closed the socket
    });
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(closed);
    EXPECT_EQ(err, "serious error: oversized packet received,connection terminated.\n");
    EXPECT_TRUE(frames_seen.empty());
    // The client stays on the hub; frames to it fail quietly.
    EXPECT_EQ(send_to_link("late"), -1);
}

// One past the limit, then two values that would be negative in a signed 32-bit integer and so
// could slip under a signed comparison.
INSTANTIATE_TEST_SUITE_P(Lengths, OversizedTest, ::testing::Values(4097u, 0x80000000u, 0xffffffffu));

TEST_F(SocketLinkTest, PeerThatStopsReadingIsDropped)
{
    int saved = socket_send_stall_ms;
    // Shortens the time a send may stall on a full socket, so that the test ends quickly.
    socket_send_stall_ms = 50;
    std::string big(4000, 'x');
    int sent = 0;
    auto start = std::chrono::steady_clock::now();
    // Nobody reads the peer, so its buffer fills until a send fails. The bound of 2000 frames, 8
    // MB, ends the loop if the link never gives up.
    while (sent < 2000 && send_to_link(big) == 4000)
        sent++;
    // Restored before the checks, so that later tests get the usual limit whatever the outcome.
    socket_send_stall_ms = saved;
    EXPECT_LT(sent, 2000);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    EXPECT_EQ(send_to_link("after"), -1);
}

TEST_F(SocketLinkTest, PeerClosing)
{
    close(peer);
    // TearDown closes this field again; -1 keeps it from closing a descriptor that has since been
    // given the same number.
    peer = -1;
    // The first sends may still succeed, so the test repeats them until the link has noticed the
    // end.
    ASSERT_TRUE(pump_until([&] { return send_to_link("x") == -1; }));
}

// Each frame leaves in one send: on a record socket the peer reads length
// and frame as one record.
TEST(SocketSetup, FrameAndLengthLeaveTogether)
{
    clocks_init();
    NetVlan *hub = vlan_find_or_create(hub_ids++, 1);
    NetClient *in = vlan_client_create_basic(hub, "rec", nullptr, record_frame, nullptr, nullptr);
    int sv[2];
    // SOCK_SEQPACKET keeps the borders between sends, which a stream would hide.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, sv), 0);
    // Drops whatever the setup prints about this kind of socket.
    testing::internal::CaptureStderr();
    ASSERT_EQ(net_socket_fd_create(hub, "socket", nullptr, sv[0]), 0);
    testing::internal::GetCapturedStderr();
    std::string frame(1500, 'f');
    struct iovec iov = {(void *)frame.data(), frame.size()};
    EXPECT_EQ(vlan_send_iov(in, &iov, 1), 1500);
    char buf[2048];
    // 4 + 1500 bytes in one receive; had the length been sent separately, this would return 4.
    // MSG_DONTWAIT makes a missing record fail instead of hang.
    ASSERT_EQ(recv(sv[1], buf, sizeof(buf), MSG_DONTWAIT), 1504);
    EXPECT_EQ(std::string(buf, 1504), prefixed(frame));
    while (hub->first_client)
        vlan_client_remove(hub->first_client);
    close(sv[1]);
}

// The socket of a TCP link, found by its two ports.
int link_socket(int local_port, int peer_port)
{
    for (int fd = 0; fd < 4096; fd++) {
        sockaddr_in a = {}, b = {};
        socklen_t la = sizeof(a), lb = sizeof(b);
        // Both ports must match. A listening socket has no peer, so getpeername fails on it, and
        // the client's end has the two ports the other way round.
        if (getsockname(fd, (sockaddr *)&a, &la) == 0 && getpeername(fd, (sockaddr *)&b, &lb) == 0 &&
            a.sin_family == AF_INET && ntohs(a.sin_port) == local_port && ntohs(b.sin_port) == peer_port)
            return fd;
    }
    return -1;
}

// Both ends of a TCP link send at once, without waiting to merge frames.
TEST(SocketSetup, TcpLinksSendWithoutDelay)
{
    clocks_init();
    NetVlan *hub = vlan_find_or_create(hub_ids++, 1);
    int port = free_port();
    std::string where = "127.0.0.1:" + std::to_string(port);
    ASSERT_EQ(net_socket_listen_create(hub, "socket", nullptr, where.c_str()), 0);
    int c = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons((uint16_t)port);
    ASSERT_EQ(connect(c, (sockaddr *)&a, sizeof(a)), 0);
    socklen_t n = sizeof(a);
    // Reads the port the kernel gave the client, which is needed to tell the accepted socket from
    // others on the same listening port.
    getsockname(c, (sockaddr *)&a, &n);
    int accepted = -1;
    ASSERT_TRUE(pump_until([&] { return (accepted = link_socket(port, ntohs(a.sin_port))) >= 0; }));

    int l = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in b = {};
    b.sin_family = AF_INET;
    b.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose a free one; getsockname below reads it back.
    ASSERT_EQ(bind(l, (sockaddr *)&b, sizeof(b)), 0);
    ASSERT_EQ(listen(l, 1), 0);
    n = sizeof(b);
    getsockname(l, (sockaddr *)&b, &n);
    std::string to = "127.0.0.1:" + std::to_string(ntohs(b.sin_port));
    ASSERT_EQ(net_socket_connect_create(hub, "socket", nullptr, to.c_str()), 0);
    int connecting = -1;
    // The connecting socket belongs to the link, so it is searched for by its remote port. The
    // listener l never accepts here, which leaves one socket with that peer.
    for (int fd = 0; fd < 4096 && connecting < 0; fd++) {
        sockaddr_in p = {};
        socklen_t lp = sizeof(p);
        int type = 0;
        socklen_t lt = sizeof(type);
        if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &lt) == 0 && type == SOCK_STREAM &&
            getpeername(fd, (sockaddr *)&p, &lp) == 0 && ntohs(p.sin_port) == ntohs(b.sin_port))
            connecting = fd;
    }
    for (int fd : {accepted, connecting}) {
        ASSERT_GE(fd, 0);
        int v = 0;
        socklen_t lv = sizeof(v);
        ASSERT_EQ(getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &v, &lv), 0);
        // Any value but 0 means that the option is on.
        EXPECT_NE(v, 0) << fd;
    }
    while (hub->first_client)
        vlan_client_remove(hub->first_client);
    close(c);
    close(l);
}

int tap_room;     // frames the receiver takes before it is full
int accepts_while_room(NetClient *) { return tap_room > 0; }
// Uses up one unit of room per frame, so accepts_while_room turns false after tap_room frames.
int take_frame(NetClient *nc, const uint8_t *buf, int size)
{
    tap_room--;
    return record_frame(nc, buf, size);
}

// Frames the host sends into a TAP interface: every one that is ready goes
// to the hub in one wake-up while a receiver can take it; the rest wait in
// the interface.
TEST(TapBackend, ReadyFramesGoTogetherWhileTheReceiverHasRoom)
{
    // Moves the process into a network namespace of its own, where it may create interfaces
    // without touching the host's. This takes privileges, and without them the test is skipped.
    if (unshare(CLONE_NEWNET) < 0)
        GTEST_SKIP() << "no network namespace of our own: " << strerror(errno);
    {
        // Tests after this one in the same process still have a loopback.
        int ctl = socket(AF_INET, SOCK_DGRAM, 0);
        // Loopback starts out down in a new namespace, and the TCP tests here need it.
        ifreq lo = {};
        strcpy(lo.ifr_name, "lo");
        if (ioctl(ctl, SIOCGIFFLAGS, &lo) == 0) {
            lo.ifr_flags |= IFF_UP;
            ioctl(ctl, SIOCSIFFLAGS, &lo);
        }
        close(ctl);
    }
    clocks_init();
    struct Case {
        // With ample room all 20 frames must arrive in the first round; with room for 5, exactly 5
        // do and 15 stay behind.
        int room, first_round;
    } cases[] = {{1000, 20}, {5, 5}};
    int k = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.room);
        frames_seen.clear();
        // Ample room during setup, so that probes and stray frames are not held back.
        tap_room = 1000;
        NetVlan *hub = vlan_find_or_create(hub_ids++, 1);
        vlan_client_create(hub, "rec", nullptr, accepts_while_room, take_frame, nullptr, nullptr, nullptr);
        std::string ifname = "vxtap" + std::to_string(k++);
        ASSERT_EQ(net_tap_create(hub, "tap", nullptr, ifname.c_str()), 0);
        int ctl = socket(AF_INET, SOCK_DGRAM, 0);
        ifreq ifr = {};
        strcpy(ifr.ifr_name, ifname.c_str());
        ASSERT_EQ(ioctl(ctl, SIOCGIFFLAGS, &ifr), 0);
        // The flags were read first, so adding IFF_UP keeps the others.
        ifr.ifr_flags |= IFF_UP;
        ASSERT_EQ(ioctl(ctl, SIOCSIFFLAGS, &ifr), 0);
        ASSERT_EQ(ioctl(ctl, SIOCGIFINDEX, &ifr), 0);
        close(ctl);
        int raw = socket(AF_PACKET, SOCK_RAW, 0);
        ASSERT_GE(raw, 0);
        sockaddr_ll to = {};
        to.sll_family = AF_PACKET;
        to.sll_ifindex = ifr.ifr_ifindex;
        to.sll_protocol = htons(0x88b5);
        ASSERT_EQ(bind(raw, (sockaddr *)&to, sizeof(to)), 0);
        auto frame = [](int i) {
            // A 14-byte header and 46 bytes of payload make 60, the shortest Ethernet frame
            // without checksum. The payload is filled with i, so byte 14 works as a sequence
            // number.
            std::string f(14 + 46, (char)i);
            // The explicit length is needed because the literal contains zero bytes, where a plain
            // C string would end.
            f.replace(0, 12, std::string("\xff\xff\xff\xff\xff\xff\x02\x00\x00\x00\x00\x01", 12));
            f[12] = (char)0x88, f[13] = (char)0xb5;     // a local experimental type
            return f;
        };
        // Whatever the stack sent on its own (router solicitations) is not ours.
        auto ours = [] {
            int n = 0;
            for (const std::string &f : frames_seen)
                n += f.size() == 60 && (uint8_t)f[12] == 0x88 && (uint8_t)f[13] == 0xb5;
            return n;
        };
        // The interface drops what it is sent until its queue is set up, a
        // moment after it comes up: probe until a frame comes through.
        std::string probe = frame(99);
        ASSERT_TRUE(pump_until([&] {
            send(raw, probe.data(), probe.size(), 0);
            return ours() > 0;
        }, 10000));
        // Several probes may have been sent before the first came through; these rounds drain the
        // others before the list is cleared.
        for (int i = 0; i < 50; i++)
            event_loop_wait(1);
        frames_seen.clear();
        tap_room = c.room;
        // All 20 are sent before the loop runs again, so they are ready together.
        for (int i = 0; i < 20; i++) {
            std::string f = frame(i);
            ASSERT_EQ(send(raw, f.data(), f.size(), 0), (ssize_t)f.size());
        }
        close(raw);
        // A single round on purpose: the count after it shows how many frames one wake-up
        // delivers.
        event_loop_wait(100);
        EXPECT_EQ(ours(), c.first_round);
        // Room again: the frames that waited in the interface must now follow, with none lost.
        tap_room = 1000;
        ASSERT_TRUE(pump_until([&] { return ours() == 20; }));
        // n counts just the test's own frames, so stray ones in between do not disturb the check
        // that the order was kept.
        for (int i = 0, n = 0; i < (int)frames_seen.size(); i++)
            if (frames_seen[i].size() == 60 && (uint8_t)frames_seen[i][12] == 0x88) {
                EXPECT_EQ(frames_seen[i][14], (char)n++);
            }
        while (hub->first_client)
            vlan_client_remove(hub->first_client);
    }
}

TEST(SocketSetup, MulticastAddressIsChecked)
{
    NetVlan *hub = vlan_find_or_create(hub_ids++, 1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(net_socket_mcast_create(hub, "socket", nullptr, "10.0.0.1:1234"), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "vexa: error: specified mcastaddr \"10.0.0.1\" (0x0a000001) does not contain a "
              "multicast address\n");
    // The refused link left no client behind on the hub.
    EXPECT_EQ(hub->first_client, nullptr);
    // A descriptor that is no socket.
    int fd = open("/dev/null", O_RDONLY);
    testing::internal::CaptureStderr();
    EXPECT_EQ(net_socket_fd_create(hub, "socket", nullptr, fd), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "vexa: error: getsockopt(SO_TYPE) for fd=" + std::to_string(fd) + " failed\n");
    close(fd);
}

// ---- dump ------------------------------------------------------------------------------------
std::vector<uint32_t> words(const std::string &bytes, size_t at, int n)
{
    // Reads n words in the byte order of the host. memcpy avoids any need for alignment; the
    // caller makes sure that the string reaches to at + 4 * n.
    std::vector<uint32_t> w;
    for (int i = 0; i < n; i++) {
        uint32_t v;
        memcpy(&v, bytes.data() + at + 4 * i, 4);
        w.push_back(v);
    }
    return w;
}

TEST(DumpBackend, PcapHeadersAndCutRecords)
{
    clocks_init();
    NetVlan *hub = vlan_find_or_create(hub_ids++, 1);
    std::string path = make_temp_dir() + "/d.pcap";
    FILE *old = fopen(path.c_str(), "w");
    fputs(std::string(1000, 'J').c_str(), old);   // replaced, not appended to
    fclose(old);
    NetClient *src = vlan_client_create_basic(hub, "rec", nullptr, record_frame, nullptr, nullptr);
    ASSERT_EQ(net_dump_create(hub, "dump", nullptr, path.c_str(), 64), 0);
    NetClient *dump = src->next;
    EXPECT_EQ(std::string(dump->info_str), "dump to " + path + " (len=64)");
    // One frame above the limit of 64 bytes and one below it.
    std::string big(100, 'b'), small(30, 's');
    vlan_send_frame(src, reinterpret_cast<const uint8_t *>(big.data()), 100);
    vlan_send_frame(src, reinterpret_cast<const uint8_t *>(small.data()), 30);
    // The dump is removed before the file is read, so that both records are complete on disk.
    vlan_client_remove(dump);
    vlan_client_remove(src);

    FILE *f = fopen(path.c_str(), "rb");
    std::string bytes;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
        bytes.append(buf, n);
    fclose(f);
    // A 24-byte file header, then a 16-byte header per record with 64 and 30 bytes of data: 150 in
    // all. The offsets below depend on this size.
    ASSERT_EQ(bytes.size(), 24u + 16 + 64 + 16 + 30);
    // The pcap magic, version 2.4 with the major number in the low half, two zero fields, the
    // length limit 64, and link type 1 for Ethernet.
    EXPECT_EQ(words(bytes, 0, 6), (std::vector<uint32_t>{0xa1b2c3d4u, 0x00040002u, 0, 0, 64, 1}));
    std::vector<uint32_t> r1 = words(bytes, 24, 4), r2 = words(bytes, 24 + 16 + 64, 4);
    // Word 2 is the length stored, word 3 the length on the wire, so a cut record shows 64 and
    // 100.
    EXPECT_EQ(r1[2], 64u);
    EXPECT_EQ(r1[3], 100u);
    // Word 1 holds the microseconds within the second and stays below one million.
    EXPECT_LT(r1[1], 1000000u);
    EXPECT_EQ(bytes.substr(40, 64), big.substr(0, 64));
    EXPECT_EQ(r2[2], 30u);
    EXPECT_EQ(r2[3], 30u);
    EXPECT_EQ(bytes.substr(24 + 16 + 64 + 16), small);
    // Time stamps follow the virtual clock.
    EXPECT_GE((uint64_t)r2[0] * 1000000 + r2[1], (uint64_t)r1[0] * 1000000 + r1[1]);

    testing::internal::CaptureStderr();
    EXPECT_EQ(net_dump_create(hub, "dump", nullptr, "/nonexistent/d.pcap", 64), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "-net dump: can't open /nonexistent/d.pcap\n");
}

}  // namespace
