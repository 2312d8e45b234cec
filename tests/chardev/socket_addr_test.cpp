// Address texts: IPv4 socket addresses, listening and connecting sockets.
#include "net/socket_addr.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Writes an address as dotted text with its port, so results compare as strings. The port is held
// in network byte order and has to be converted.
std::string text(const sockaddr_in &a)
{
    char buf[32];
    inet_ntop(AF_INET, &a.sin_addr, buf, sizeof(buf));
    return std::string(buf) + ":" + std::to_string(ntohs(a.sin_port));
}

TEST(HostPort, ToSockaddrTable)
{
    // When rc is -1, out is null and is not looked at.
    struct Case { const char *in; int rc; const char *out; };
    // The port limits are tested from both sides: 65535 passes, while 65536 would become 0 if it
    // were cut to 16 bits.
    const Case cases[] = {
        { ":8080", 0, "0.0.0.0:8080" },
        { "10.0.0.1:5555", 0, "10.0.0.1:5555" },
        { "127.0.0.1:0x10", 0, "127.0.0.1:16" },    // any base
        { "localhost:7", 0, "127.0.0.1:7" },
        { "1.2.3.4:99junk", 0, "1.2.3.4:99" },       // trailing text allowed
        { "1.2.3.4", -1, nullptr },                  // no colon
        { "1.2.3.4:", -1, nullptr },                 // no port
        { "1.2.3.4:65535", 0, "1.2.3.4:65535" },
        { "1.2.3.4:65536", -1, nullptr },            // not cut to 16 bits
        { "1.2.3.4:99999", -1, nullptr },
        { "1.2.3.4:0x10000", -1, nullptr },
        { "1.2.3.4:0", -1, nullptr },
        { "1.2.3.4:-1", -1, nullptr },
        { "1.2.3.999:1", -1, nullptr },
        { "no-such-host.invalid:1", -1, nullptr },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.in);
        // Not initialised, so the family, address and port checked below must all come from the
        // function. It is read only after success.
        sockaddr_in a;
        EXPECT_EQ(host_port_to_sockaddr(&a, c.in), c.rc);
        if (c.rc == 0) {
            EXPECT_EQ(a.sin_family, AF_INET);
            EXPECT_EQ(text(a), c.out);
        }
    }
}

TEST(HostPort, PairParse)
{
    // The remote address comes first and the local one second, as in the text "remote@local".
    sockaddr_in r, l;
    // A writable array, so the check after the call can show that parsing left the caller's text
    // alone. Everything from the comma on is ignored.
    char in[] = "10.0.0.1:5555@:6666,ignored";
    ASSERT_EQ(host_port_pair_parse(&r, &l, in), 0);
    EXPECT_EQ(text(r), "10.0.0.1:5555");
    EXPECT_EQ(text(l), "0.0.0.0:6666");
    EXPECT_STREQ(in, "10.0.0.1:5555@:6666,ignored");
    for (const char *no_local : { "1.2.3.4:9", "1.2.3.4:9@", "1.2.3.4:9,x@:7" }) {
        ASSERT_EQ(host_port_pair_parse(&r, &l, no_local), 0) << no_local;
        EXPECT_EQ(text(l), "0.0.0.0:0") << no_local;
    }
    // A local side that is present but malformed fails the whole pair; it does not fall back to
    // the default.
    EXPECT_EQ(host_port_pair_parse(&r, &l, "1.2.3.4:9@nocolon"), -1);
    // The local side may ask for any port; neither side takes a non-port.
    ASSERT_EQ(host_port_pair_parse(&r, &l, "1.2.3.4:9@:0"), 0);
    EXPECT_EQ(text(l), "0.0.0.0:0");
    EXPECT_EQ(host_port_pair_parse(&r, &l, "1.2.3.4:9@:65536"), -1);
    // Port 0 is refused for the remote side, since nothing can be reached there.
    EXPECT_EQ(host_port_pair_parse(&r, &l, "1.2.3.4:0@:7"), -1);
    EXPECT_EQ(host_port_pair_parse(&r, &l, "nocolon@:1"), -1);
}

// Asks the socket for its real port, which is the only way to learn it after binding to port 0.
// The result is in host byte order.
int bound_port(int fd)
{
    sockaddr_in a;
    socklen_t len = sizeof(a);
    getsockname(fd, (sockaddr *)&a, &len);
    return ntohs(a.sin_port);
}

// Two consecutive free ports, the first held by a listener.
int hold_two_ports(int *held)
{
    // The host picks the first port, so its neighbour may be busy; then both are given up and
    // another pair is tried, up to 50 times.
    for (int tries = 0; tries < 50; tries++) {
        int fd = inet_listen("127.0.0.1:0", nullptr, 0, SOCK_STREAM, 0);
        int p = bound_port(fd);
        int probe = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(p + 1);
        // Binding is enough to learn whether the port is free, and closing the probe releases it
        // for the caller.
        bool free_next = bind(probe, (sockaddr *)&a, sizeof(a)) == 0;
        close(probe);
        // For p = 65535, htons(p + 1) wraps to 0, and binding to 0 succeeds with some other port.
        // The limit therefore needs its own test.
        if (free_next && p < 65535) {
            *held = fd;
            return p;
        }
        close(fd);
    }
    // *held is left untouched here, so the caller's -1 stays.
    return -1;
}

TEST(InetListen, WritesBackAddressAndTriesOnlyTheRange)
{
    char out[128];
    int held = -1;
    int p = hold_two_ports(&held);
    ASSERT_GT(p, 0);
    // The range is p to p + 1. The first is held, so the listener must move on to the second.
    std::string spec = "127.0.0.1:" + std::to_string(p) + ",to=" + std::to_string(p + 1) + ",server";
    int fd = inet_listen(spec.c_str(), out, sizeof(out), SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    // Only the port in the text is replaced by the one really bound; the options after it are
    // kept.
    EXPECT_EQ(std::string(out), "127.0.0.1:" + std::to_string(p + 1) + ",to=" + std::to_string(p + 1) + ",server");
    // Both ports busy now: the range is exhausted, p + 2 is not tried.
    testing::internal::CaptureStderr();
    // fd still holds p + 1 and held still holds p.
    EXPECT_EQ(inet_listen(spec.c_str(), out, sizeof(out), SOCK_STREAM, 0), -1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("inet_listen: bind(ipv4,127.0.0.1," + std::to_string(p + 1)), std::string::npos) << err;
    EXPECT_NE(err.find("inet_listen: FAILED\n"), std::string::npos);
    // Releases p + 1 for the offset case below; p stays held to the end.
    close(fd);

    // The offset is added to the port and taken off in the text.
    fd = inet_listen((":" + std::to_string(p + 1 - 5900)).c_str(), out, sizeof(out), SOCK_STREAM, 5900);
    ASSERT_GE(fd, 0);
    // With p + 1 = 40001 the text is ":34101", and adding the offset 5900 gives 40001 again.
    EXPECT_EQ(bound_port(fd), p + 1);
    close(fd);
    close(held);
}

TEST(InetListen, ParseErrors)
{
    struct Case { const char *in; const char *msg; };
    // The first character picks the parser that reports: ':' for a port alone, '[' for IPv6, a
    // digit for IPv4, anything else for a host name. A range end may not lie below its start,
    // hence "from 5".
    const Case cases[] = {
        { ":", "inet_listen: portonly parse error (:)\n" },
        { "[::1", "inet_listen: ipv6 parse error ([::1)\n" },
        { "1.2.3.4", "inet_listen: ipv4 parse error (1.2.3.4)\n" },
        { "host", "inet_listen: hostname parse error (host)\n" },
        { ":65536", "inet_listen: invalid port '65536' in ':65536' (a number from 0 to 65535)\n" },
        { ":-1", "inet_listen: invalid port '-1' in ':-1' (a number from 0 to 65535)\n" },
        { ":12x", "inet_listen: invalid port '12x' in ':12x' (a number from 0 to 65535)\n" },
        { "127.0.0.1:5,to=65536",
          "inet_listen: invalid port range end '65536' in '127.0.0.1:5,to=65536' (a number from 5 to 65535)\n" },
        { "127.0.0.1:5,to=4",
          "inet_listen: invalid port range end '4' in '127.0.0.1:5,to=4' (a number from 5 to 65535)\n" },
    };
    for (const Case &c : cases) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(inet_listen(c.in, nullptr, 0, SOCK_STREAM, 0), -1);
        // The whole captured text is compared, so a second message would also fail.
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.msg);
    }
    // With an offset the text is a display number: not a name, not negative,
    // and the sum is still a port.
    const Case displays[] = {
        { ":abc", "inet_listen: invalid port 'abc' in ':abc' (a number from 0 to 59635)\n" },
        { ":-1", "inet_listen: invalid port '-1' in ':-1' (a number from 0 to 59635)\n" },
        { ":59636", "inet_listen: invalid port '59636' in ':59636' (a number from 0 to 59635)\n" },
    };
    // The upper limit is 65535 - 5900 = 59635; display 59636 would need port 65536.
    for (const Case &c : displays) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(inet_listen(c.in, nullptr, 0, SOCK_STREAM, 5900), -1);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.msg);
    }
    testing::internal::CaptureStderr();
    // Connecting needs a real port, so its lower limit is 1, where listening accepts 0 and lets
    // the host choose.
    EXPECT_EQ(inet_connect("127.0.0.1:65536", SOCK_STREAM), -1);
    EXPECT_EQ(inet_connect("127.0.0.1:0", SOCK_STREAM), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "inet_connect: invalid port '65536' in '127.0.0.1:65536' (a number from 1 to 65535)\n"
              "inet_connect: invalid port '0' in '127.0.0.1:0' (a number from 1 to 65535)\n");
}

TEST(InetConnect, ReachesAListenerAndReportsFailure)
{
    char out[128];
    int lfd = inet_listen("127.0.0.1:0", out, sizeof(out), SOCK_STREAM, 0);
    ASSERT_GE(lfd, 0);
    // The text written back holds the port the host chose, so it can be used to connect.
    std::string addr = out;
    int fd = inet_connect((addr + ",ipv4").c_str(), SOCK_STREAM);
    ASSERT_GE(fd, 0);
    // One thread can do both sides, because the host completes the connection in the listener's
    // queue before accept is called.
    int peer = accept(lfd, nullptr, nullptr);
    EXPECT_GE(peer, 0);
    EXPECT_EQ(write(fd, "hi", 2), 2);
    char buf[2];
    EXPECT_EQ(read(peer, buf, 2), 2);
    close(peer);
    close(fd);
    close(lfd);     // nobody listens there now
    testing::internal::CaptureStderr();
    // The same address again: only the missing listener makes the difference.
    EXPECT_EQ(inet_connect(addr.c_str(), SOCK_STREAM), -1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("inet_connect: connect(ipv4,"), std::string::npos) << err;
    EXPECT_NE(err.find("Connection refused"), std::string::npos) << err;
}

TEST(InetConnect, Ipv6Loopback)
{
    char out[128];
    int lfd = inet_listen("[::1]:0", out, sizeof(out), SOCK_STREAM, 0);
    // A host without IPv6 loopback fails in inet_listen, and that is no fault of the parser.
    if (lfd < 0)
        GTEST_SKIP() << "no IPv6 loopback here";
    // The brackets must be kept in the text, or the connect below could not tell the address from
    // the port.
    EXPECT_EQ(std::string(out).rfind("[::1]:", 0), 0u) << out;
    int fd = inet_connect(out, SOCK_STREAM);
    EXPECT_GE(fd, 0);
    close(fd);
    close(lfd);
}

} // namespace
