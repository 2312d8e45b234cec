// "tcp:", "telnet:" and "udp:" devices against real sockets on 127.0.0.1.
#include "chardev_fixture.h"

#include "runtime/chardev_socket.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// The C library's variable, handed to spawned commands. It has to be declared outside the unnamed
// namespace, where it would be a different variable.
extern char **environ;

namespace {

using Tcp = ChardevTest;
using Udp = ChardevTest;

int port_of(const char *filename)
{
    const char *colon = strrchr(filename, ':');
    return colon ? atoi(colon + 1) : -1;
}

// A port nobody uses right now.
int free_port(int type)
{
    // Binds to port 0 so that the host chooses, reads the number back and closes the socket so the
    // caller can use the port. TCP and UDP ports are counted separately, so type must match the
    // later use.
    int fd = socket(AF_INET, type, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, (sockaddr *)&a, sizeof(a));
    socklen_t len = sizeof(a);
    getsockname(fd, (sockaddr *)&a, &len);
    close(fd);
    return ntohs(a.sin_port);
}

// Returns a connected socket that the caller closes, or -1 when nobody listens, which lets callers
// retry in a loop.
int connect_to(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (connect(fd, (sockaddr *)&a, sizeof(a)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Reads exactly n bytes (or what came within the limit) while the wait
// rounds keep running.
std::string recv_n(int fd, size_t n, int limit_ms = 3000)
{
    std::string got;
    pump_until([&] {
        char buf[4096];
        // The device runs in this same thread, so a blocking recv would stop the rounds that serve
        // it. The size is limited to what is still wanted, so later bytes stay in the socket for
        // the next call.
        ssize_t r = recv(fd, buf, std::min(sizeof(buf), n - got.size()), MSG_DONTWAIT);
        if (r > 0)
            got.append(buf, r);
        return got.size() >= n;
    }, limit_ms);
    return got;
}

// Returns void because ASSERT needs that; a failure ends only this helper. MSG_NOSIGNAL turns a
// closed connection into an error instead of a signal that would end the test program.
void send_str(int fd, const std::string &s)
{
    ASSERT_EQ(send(fd, s.data(), s.size(), MSG_NOSIGNAL), (ssize_t)s.size());
}

// What a telnet server sends to each new client. The length is explicit because the text holds
// zero bytes: without it the string would end after 8.
const std::string negotiation("\xff\xfb\x01\xff\xfb\x03\xff\xfb\x00\xff\xfd\x00", 12);

TEST_F(Tcp, ServerServesOneClientAfterAnother)
{
    // Port 0 lets the host choose; the real port is then read from the device's filename.
    CharDevice *chr = chardev_open("serial0", "tcp:127.0.0.1:0,server,nowait");
    ASSERT_NE(chr, nullptr);
    EXPECT_EQ(std::string(chr->filename).rfind("tcp:127.0.0.1:", 0), 0u) << chr->filename;
    EXPECT_NE(strstr(chr->filename, ",server,nowait"), nullptr);
    // strtok writes into its argument, so it works on a copy and the filename stays whole.
    int port = port_of(strtok(strdup(chr->filename), ","));
    FakeFrontend fe;
    fe.attach(chr);
    EXPECT_EQ(chardev_write(chr, (const uint8_t *)"lost", 4), 0) << "no client: nothing written";

    // Holds a zero byte and 0xff, alone and doubled, which a telnet device would treat specially.
    const std::string binary("\x00\xff\x01\xfe\xff\xff", 6);
    // The second round shows that the server listens again after its first client has left.
    for (int round = 1; round <= 2; round++) {
        SCOPED_TRACE(round);
        int c = connect_to(port);
        ASSERT_GE(c, 0);
        // The reset event marks an accepted client. The events are never cleared, so the count
        // equals the round number.
        ASSERT_TRUE(pump_until([&] { return fe.count(CHARDEV_EVENT_RESET) == round; }));
        fe.got.clear();
        send_str(c, binary);
        ASSERT_TRUE(pump_until([&] { return fe.got.size() == binary.size(); }));
        EXPECT_EQ(fe.got, binary) << "plain tcp passes every byte";
        EXPECT_EQ(chardev_write(chr, (const uint8_t *)binary.data(), 6), 6);
        EXPECT_EQ(recv_n(c, 6), binary);
        close(c);
        // The server notices and listens again.
        ASSERT_TRUE(pump_until([&] { return chardev_write(chr, (const uint8_t *)"x", 1) == 0; }));
    }
    chardev_close(chr);
}

TEST_F(Tcp, ClientReachesAListener)
{
    int lfd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(lfd, (sockaddr *)&a, sizeof(a)), 0);
    listen(lfd, 1);
    socklen_t len = sizeof(a);
    getsockname(lfd, (sockaddr *)&a, &len);
    std::string spec = "telnet:127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    // The connection completes in the listener's queue, so open returns before accept is called
    // and no thread is needed.
    CharDevice *chr = chardev_open("gdb", spec.c_str());
    ASSERT_NE(chr, nullptr);
    int peer = accept(lfd, nullptr, nullptr);
    FakeFrontend fe;
    fe.attach(chr);
    ASSERT_TRUE(pump_until([&] { return fe.count(CHARDEV_EVENT_RESET) == 1; }));
    // A telnet client is plain TCP: no negotiation, 0xff unfiltered.
    EXPECT_EQ(chardev_write(chr, (const uint8_t *)"\xff", 1), 1);
    // One byte and not two: a telnet server would have doubled it.
    EXPECT_EQ(recv_n(peer, 1), "\xff");
    // A telnet server would swallow these three bytes as a command; here all three must reach the
    // front-end.
    send_str(peer, "\xff\xfb\x01");
    ASSERT_TRUE(pump_until([&] { return fe.got.size() == 3; }));
    close(peer);
    ASSERT_TRUE(pump_until([&] { return chardev_write(chr, (const uint8_t *)"x", 1) == 0; }))
        << "a client whose server left stays disconnected";
    chardev_close(chr);
    close(lfd);

    testing::internal::CaptureStdout();
    // An unknown option fails the whole open, and the message names just that option.
    EXPECT_EQ(chardev_open("gdb", "tcp:127.0.0.1:1,server,bogus"), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Unknown option: bogus\n");
}

TEST_F(Tcp, TelnetServerWaitsNegotiatesAndEscapes)
{
    // The port must be known before the open, because open blocks until the thread has connected,
    // so the number cannot be read from the filename.
    int port = free_port(SOCK_STREAM);
    std::string spec = "telnet:127.0.0.1:" + std::to_string(port) + ",server";
    std::atomic<int> client{ -1 };
    std::string first;
    std::thread t([&] {
        int fd;
        // The thread may run before the server listens, so it tries again until a connect
        // succeeds.
        while ((fd = connect_to(port)) < 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        char buf[12];
        size_t got = 0;
        while (got < 12) {
            ssize_t r = recv(fd, buf + got, 12 - got, 0);
            if (r <= 0)
                break;
            got += r;
        }
        // Holds what came, even if the connection ended early, so a failed comparison shows it.
        first.assign(buf, got);
        client = fd;
    });
    testing::internal::CaptureStdout();
    CharDevice *chr = chardev_open("serial0", spec.c_str());   // blocks for the client
    std::string out = testing::internal::GetCapturedStdout();
    // Joined before the ASSERT: leaving the test with a running thread object would end the whole
    // program. After the join, first and client can be read.
    t.join();
    ASSERT_NE(chr, nullptr);
    EXPECT_EQ(out, "VEXA waiting for connection on: " + spec + "\n");
    EXPECT_EQ(first, negotiation);
    FakeFrontend fe;
    fe.attach(chr);
    int c = client;
    // Of these 11 bytes 5 are data: ff ff becomes one ff, ff f3 becomes a break event, and ff fd
    // 01 is an option command that disappears. The literals are split so that b, c and d are not
    // read as hex digits.
    send_str(c, std::string("a\xff\xff" "b\xff\xf3" "c\xff\xfd\x01" "d", 11));
    ASSERT_TRUE(pump_until([&] { return fe.got.size() == 5; }));
    EXPECT_EQ(fe.got, "a\xff" "bcd");
    EXPECT_EQ(fe.count(CHARDEV_EVENT_BREAK), 1);
    // The ff is doubled on the wire, so three bytes arrive, but the result counts the caller's
    // two.
    EXPECT_EQ(chardev_write(chr, (const uint8_t *)"\xff" "z", 2), 2);
    EXPECT_EQ(recv_n(c, 3), "\xff\xff" "z");
    // Leaves in the middle of a command: the next client starts clean.
    send_str(c, "\xff\xfa");
    // The condition is never true, so this just runs rounds for 50 ms, long enough for the device
    // to read the half command before the close.
    pump_until([&] { return false; }, 50);
    close(c);
    int c2 = -1;
    ASSERT_TRUE(pump_until([&] {
        // The server listens again only after a round has noticed the close, so the connect is
        // retried between rounds.
        if (c2 < 0)
            c2 = connect_to(port);
        return c2 >= 0 && fe.count(CHARDEV_EVENT_RESET) == 2;
    }));
    // A new client gets the full negotiation again.
    EXPECT_EQ(recv_n(c2, 12), negotiation);
    fe.got.clear();
    send_str(c2, "ok");
    // If the unfinished command had outlived its client, part of "ok" would be taken for the rest
    // of it.
    ASSERT_TRUE(pump_until([&] { return fe.got == "ok"; }));
    close(c2);
    chardev_close(chr);
}

// Runs a command with pipes on its standard input and output.
struct Child {
    // in is the end we write to and out the end we read from; finish() closes both and reaps the
    // process.
    pid_t pid = -1;
    int in = -1, out = -1;
};
Child spawn(const std::vector<std::string> &argv)
{
    int pin[2], pout[2];
    EXPECT_EQ(pipe(pin), 0);
    EXPECT_EQ(pipe(pout), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, pin[0], 0);
    posix_spawn_file_actions_adddup2(&fa, pout[1], 1);
    // The child must not keep our ends of the pipes: with its own copy of the writing end open, it
    // would never see the end of its input.
    posix_spawn_file_actions_addclose(&fa, pin[1]);
    posix_spawn_file_actions_addclose(&fa, pout[0]);
    std::vector<char *> args;
    for (const std::string &a : argv)
        args.push_back((char *)a.c_str());
    // The argument list must end with a null pointer. The entries point into argv's strings, which
    // live until the call returns.
    args.push_back(nullptr);
    Child c;
    EXPECT_EQ(posix_spawnp(&c.pid, args[0], &fa, nullptr, args.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    // The child has its own copies of these ends. Keeping ours would hide the end of its output.
    close(pin[0]);
    close(pout[1]);
    c.in = pin[1];
    c.out = pout[0];
    // drain() reads until nothing is left; a blocking read would stop the wait rounds there.
    fcntl(c.out, F_SETFL, O_NONBLOCK);
    return c;
}
void finish(Child &c)
{
    close(c.in);
    close(c.out);
    // Ends a client that does not leave when its input closes; waitpid then blocks until it is
    // gone.
    kill(c.pid, SIGTERM);
    waitpid(c.pid, nullptr, 0);
}

TEST_F(Tcp, RealTelnetClientPassesBinaryBothWays)
{
    if (access("/usr/bin/telnet", X_OK) != 0)
        GTEST_SKIP() << "no telnet client";
    CharDevice *chr = chardev_open("serial0", "telnet:127.0.0.1:0,server,nowait");
    ASSERT_NE(chr, nullptr);
    FakeFrontend fe;
    fe.attach(chr);
    // Skipping 7 characters removes "telnet:" before the port is taken. The -8 option asks for an
    // 8-bit path and -E switches off the client's escape character, so no data byte becomes a
    // client command.
    Child tn = spawn({ "telnet", "-8", "-E", "127.0.0.1", std::to_string(port_of(strtok(strdup(chr->filename + 7), ","))) });
    ASSERT_TRUE(pump_until([&] { return fe.count(CHARDEV_EVENT_RESET) == 1; }, 5000));
    std::string from_client;
    // Called from the condition below, so reading the client's output alternates with the wait
    // rounds.
    auto drain = [&] {
        char buf[512];
        ssize_t r;
        while ((r = read(tn.out, buf, sizeof(buf))) > 0)
            from_client.append(buf, r);
    };
    // The client's answers to our options are swallowed; then data flows.
    pump_until([&] { return false; }, 300);
    const std::string to_guest("in\xff" "put\n", 7);
    ASSERT_EQ(write(tn.in, to_guest.data(), to_guest.size()), (ssize_t)to_guest.size());
    EXPECT_TRUE(pump_until([&] { return fe.got.find("put") != std::string::npos; }, 5000)) << fe.got;
    // Checked only up to "put", leaving the line end out of the comparison.
    EXPECT_NE(fe.got.find("in\xff" "put"), std::string::npos) << testing::PrintToString(fe.got);
    const std::string to_client("out\xff" "put!", 8);
    chardev_write(chr, (const uint8_t *)to_client.data(), (int)to_client.size());
    EXPECT_TRUE(pump_until([&] { drain(); return from_client.find("put!") != std::string::npos; }, 5000));
    // The client prints its own messages on the same output, so the data is searched for and not
    // compared as a whole.
    EXPECT_NE(from_client.find(to_client), std::string::npos) << testing::PrintToString(from_client);
    finish(tn);
    chardev_close(chr);
}

TEST_F(Tcp, ASilentPeerCannotHoldTheLoop)
{
    CharDevice *chr = chardev_open("serial0", "tcp:127.0.0.1:0,server,nowait");
    ASSERT_NE(chr, nullptr);
    int port = port_of(strtok(strdup(chr->filename), ","));
    FakeFrontend fe;
    fe.attach(chr);
    int c = connect_to(port);   // connects, never reads
    int small = 4096;
    // A small receive buffer makes the connection fill up sooner.
    setsockopt(c, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    ASSERT_TRUE(pump_until([&] { return fe.count(CHARDEV_EVENT_RESET) == 1; }));
    int saved = socket_send_stall_ms;
    // The limit is global. 100 ms keeps the stall short, and the old value is put back before the
    // checks.
    socket_send_stall_ms = 100;
    std::vector<uint8_t> block(65536, 'x');
    int result = 0, writes = 0;
    auto start = std::chrono::steady_clock::now();
    // Writes until the peer's and the host's buffers are full and a write stalls. The limit of
    // 2000 blocks, about 131 MB, ends the loop even if no stall is ever reported.
    while (writes < 2000 && (result = chardev_write(chr, block.data(), (int)block.size())) > 0)
        writes++;
    auto took = std::chrono::steady_clock::now() - start;
    socket_send_stall_ms = saved;
    // -1 reports the stalled connection; 0, as in the next write, means that there is none.
    EXPECT_EQ(result, -1);
    EXPECT_LT(took, std::chrono::seconds(10));
    EXPECT_EQ(chardev_write(chr, block.data(), 1), 0) << "the connection was dropped";
    close(c);
    // This connect is not retried, so the port must already be listening again after the failed
    // write.
    int c2 = connect_to(port);
    EXPECT_TRUE(pump_until([&] { return fe.count(CHARDEV_EVENT_RESET) == 2; })) << "listening again";
    close(c2);
    chardev_close(chr);
}

// Port 0 gives a socket on any free port, which is all the stranger needs.
int udp_socket(int port)
{
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    EXPECT_EQ(bind(fd, (sockaddr *)&a, sizeof(a)), 0);
    return fd;
}
// The receiver sees the port fd is bound to as the sender, and that is what tells the peer from a
// stranger.
void send_to(int fd, int port, const std::string &s)
{
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    ASSERT_EQ(sendto(fd, s.data(), s.size(), 0, (sockaddr *)&a, sizeof(a)), (ssize_t)s.size());
}

TEST_F(Udp, DatagramsByteForByteFromThePeerOnly)
{
    // Both numbers are needed up front, because the device string names the peer and the local
    // side.
    int peer_port = free_port(SOCK_DGRAM);
    int local_port = free_port(SOCK_DGRAM);
    int peer = udp_socket(peer_port);
    std::string spec = "udp:127.0.0.1:" + std::to_string(peer_port) + "@127.0.0.1:" + std::to_string(local_port);
    CharDevice *chr = chardev_open("serial0", spec.c_str());
    ASSERT_NE(chr, nullptr);
    FakeFrontend fe;
    fe.attach(chr);

    std::string data;
    // 7 has no common factor with 256, so each run of 256 bytes holds every value once, and a lost
    // or moved byte shows.
    for (int i = 0; i < 3000; i++)
        data += (char)(i * 7 + 3);
    EXPECT_EQ(chardev_write(chr, (const uint8_t *)data.data(), (int)data.size()), 3000);
    char buf[4000];
    // One recv returns one datagram, so 3000 here means that the write was not split.
    EXPECT_EQ(recv(peer, buf, sizeof(buf), 0), 3000);
    EXPECT_EQ(std::string(buf, 3000), data);

    int stranger = udp_socket(0);
    // Sent before the peer's data: if it were accepted, "intruder" would come first in the
    // front-end and the comparison would fail.
    send_to(stranger, local_port, "intruder");
    send_to(peer, local_port, data);    // larger than 1024: not cut short
    ASSERT_TRUE(pump_until([&] { return fe.got.size() >= data.size(); }));
    EXPECT_EQ(fe.got, data);

    // Room for one byte: one byte per round.
    fe.got.clear();
    fe.room = 0;
    send_to(peer, local_port, "0123456789");
    // The datagram has 10 bytes and each turn offers room for one, so the device must keep the
    // rest between rounds. The size check shows that exactly one byte was delivered per turn.
    for (int i = 0; i < 10; i++) {
        fe.room = 1;
        pump_until([&] { return fe.room == 0; }, 1000);
        EXPECT_EQ(fe.got.size(), (size_t)i + 1);
    }
    EXPECT_EQ(fe.got, "0123456789");
    close(stranger);

    // With the peer gone the host reports it refused: nothing was written.
    close(peer);
    int zero = 0;
    // The refusal comes back after the datagram has left, so the first write may still report 1
    // and a later one 0. Hence five tries 10 ms apart, of which at least one must give 0 and none
    // a negative result.
    for (int i = 0; i < 5; i++) {
        int r = chardev_write(chr, (const uint8_t *)"x", 1);
        EXPECT_GE(r, 0);
        zero += r == 0;
        usleep(10000);
    }
    EXPECT_GT(zero, 0);
    chardev_close(chr);

    testing::internal::CaptureStdout();
    EXPECT_EQ(chardev_open("serial0", "udp:nocolon"), nullptr);
    // The message shows the address without the "udp:" prefix.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Could not parse: nocolon\n");
}

} // namespace
