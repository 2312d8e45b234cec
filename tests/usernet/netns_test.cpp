// Relays that reach outside the virtual network, each run in a mount and
// network namespace of its own: only loopback exists there, and its
// resolv.conf names 127.0.0.1, where the test answers.
#include "tests/usernet/usernet_fixture.h"

#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

#include "tests/support/test_support.h"

namespace {

// The port is in host byte order. The socket does not block, so answer() can try to receive after
// every poll, even one that timed out.
int udp_bound(uint16_t port)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (bind(fd, (sockaddr *)&a, sizeof(a)) < 0)
        return -1;
    return fd;
}

// Answers one datagram with reply(query); false when none came.
template <typename F> bool answer(int fd, F reply)
{
    uint8_t buf[512];
    sockaddr_in from;
    socklen_t n = sizeof(from);
    // Waits about two seconds at most, in 200 steps of 10 ms.
    for (int i = 0; i < 200; i++) {
        pollfd p = {fd, POLLIN, 0};
        poll(&p, 1, 10);
        int r = (int)recvfrom(fd, buf, sizeof(buf), 0, (sockaddr *)&from, &n);
        if (r >= 0) {
            Bytes out = reply(Bytes(buf, buf + r));
            // Goes back to the socket the datagram came from, which belongs to the relay's flow,
            // so the stack can match the reply to its guest.
            sendto(fd, out.data(), out.size(), 0, (sockaddr *)&from, n);
            return true;
        }
    }
    return false;
}

// Changes the namespaces of the whole calling process, so it must run only in a forked child.
bool enter_private_namespaces(const std::string &dir)
{
    if (unshare(CLONE_NEWNS | CLONE_NEWNET) < 0)
        return false;
    // Has to come before the bind mount, which could otherwise spread to the host's own mount
    // tree.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) < 0)
        return false;
    // The temporary stream closes at the end of this statement, so the file is complete before it
    // is mounted.
    std::ofstream(dir + "/resolv.conf") << "# test\nnameserver 127.0.0.1\n";
    if (mount((dir + "/resolv.conf").c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) < 0)
        return false;
    // A new network namespace starts with its loopback interface down; any socket will do for the
    // request that brings it up.
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    ifreq ifr = {};
    strcpy(ifr.ifr_name, "lo");
    ifr.ifr_flags = IFF_UP | IFF_LOOPBACK | IFF_RUNNING;
    bool up = ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
    close(s);
    return up;
}

// Its checks return numbers instead of using assertions, because a failure recorded in the forked
// child would be lost; the exit code is what reaches the parent.
class DnsRelayTest : public UserNetTest {
protected:
    // Runs in the forked child; the exit code names the failed step.
    int run(const std::string &dir)
    {
        if (!enter_private_namespaces(dir))
            return 10;
        // Must follow the bind mount, since the server address checked next comes from the
        // replaced resolv.conf.
        usernet_host_probe();
        if (usernet_dns_addr != addr("127.0.0.1"))
            return 11;
        int dns = udp_bound(53), echo = udp_bound(7);
        if (dns < 0 || echo < 0)
            return 12;
        UserNetStack *s = start();
        learn_mac();

        // A 12-byte header with id 0x1234 and one question, the name "test", type A, class IN: 22
        // bytes in all.
        Bytes query = {0x12, 0x34, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 4, 't', 'e', 's', 't', 0, 0, 1, 0, 1};
        send_eth(ipv4(addr("10.0.2.15"), addr("10.0.2.3"), 17, udp(addr("10.0.2.15"), addr("10.0.2.3"), 3333, 53, query)));
        if (!answer(dns, [](Bytes q) {
                // Sets the response bit, turning 0x01 into the 0x81 that is looked for later.
                q[2] |= 0x80;
                return q;
            }))
            return 13;
        if (!pump([&] { return !ip_rx().empty(); }))
            return 14;
        Bytes r = ip_rx()[0];
        uint32_t src;
        memcpy(&src, &r[12], 4);
        // The guest must see the virtual DNS address as the sender, not loopback, with the ports
        // swapped. They sit at bytes 20 and 22, after a plain IP header.
        if (src != addr("10.0.2.3") || get16(&r[20]) != 53 || get16(&r[22]) != 3333)
            return 15;
        // 28 is the IP header of 20 bytes plus the UDP header of 8.
        if (r.size() != 28 + query.size() || r[28 + 2] != 0x81)
            return 16;
        // A DNS flow lives 10 s after its answer.
        if (!s->udp_list || s->udp_list->expire - usernet_now > 10000 || s->udp_list->expire - usernet_now < 9000)
            return 17;

        // A ping of the DNS address is an 81-byte datagram to the server's port 7.
        rx.clear();
        send_eth(ipv4(addr("10.0.2.15"), addr("10.0.2.3"), 1, icmp_echo(5, 6, pattern(16))));
        size_t seen = 0;
        if (!answer(echo, [&](Bytes q) {
                seen = q.size();
                return q;
            }) || seen != 81)
            return 18;
        if (!pump([&] { return !ip_rx().empty(); }))
            return 19;
        r = ip_rx()[0];
        memcpy(&src, &r[12], 4);
        // Byte 20 is the ICMP type, 0 for an echo reply, and byte 24 holds the id 5 that was sent.
        if (src != addr("10.0.2.3") || r[20] != 0 || get16(&r[24]) != 5)
            return 20;
        return 0;
    }
};

// In a namespace with only loopback no address outside is routed.
TEST_F(DnsRelayTest, ConnectionToAnUnroutedNetworkDrawsIcmpNetUnreachable)
{
    // Tries both namespaces in a separate program, so the test process itself stays unchanged
    // whether or not it is allowed to.
    RunResult probe = run_program("/usr/bin/unshare", {"-m", "-n", "/bin/true"});
    if (probe.status != 0)
        GTEST_SKIP() << "no mount and network namespaces here (needs root)";
    std::string dir = make_temp_dir();
    auto child = [&] {
        if (!enter_private_namespaces(dir))
            return 10;
        start();
        learn_mac();
        Bytes syn(20);
        put16(&syn[0], 40000);
        put16(&syn[2], 80);
        // A header length of five words, with the SYN flag alone in the next byte.
        syn[12] = 0x50;
        syn[13] = 0x02;
        put16(&syn[14], 8192);
        uint32_t src = addr("10.0.2.15"), dst = addr("192.0.2.1");
        // The TCP pseudo-header: both addresses, protocol 6 and the segment length 20. The sum is
        // taken while the checksum field is still zero, then stored.
        Bytes ph(12);
        memcpy(&ph[0], &src, 4);
        memcpy(&ph[4], &dst, 4);
        ph[9] = 6;
        put16(&ph[10], 20);
        ph.insert(ph.end(), syn.begin(), syn.end());
        put16(&syn[16], ref_sum(ph.data(), ph.size()));
        send_eth(ipv4(src, dst, 6, syn));
        // Read without pumping, so the refusal must come while the SYN is being handled.
        auto d = ip_rx();
        // Exactly one datagram, ICMP type 3 with code 0.
        if (d.size() != 1 || d[0][9] != 1 || d[0][20] != 3 || d[0][21] != 0)
            return 11;
        // The refused connection must not leave an entry behind.
        return usernet_links->stack->tcp_list ? 12 : 0;
    };
    EXPECT_EXIT(exit(child()), testing::ExitedWithCode(0), "");
}

TEST_F(DnsRelayTest, QueriesAndPingsGoToTheHostsServer)
{
    RunResult probe = run_program("/usr/bin/unshare", {"-m", "-n", "/bin/true"});
    if (probe.status != 0)
        GTEST_SKIP() << "no mount and network namespaces here (needs root)";
    std::string dir = make_temp_dir();
    // run() enters its namespaces in the child that this macro forks, so the parent keeps its own
    // network and mounts.
    EXPECT_EXIT(exit(run(dir)), testing::ExitedWithCode(0), "");
}

}  // namespace
