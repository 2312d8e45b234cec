// The NBD client against nbdkit and against a scripted server, and our
// server step read and written by libnbd's tools.
#include "tests/formats/formats_fixture.h"
#include "block/nbd.h"
#include "tests/support/guest_run.h"

#include <gmock/gmock.h>
#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <chrono>
#include <thread>

namespace {

using ::testing::HasSubstr;

// Listeners here are opened on port 0, which lets the kernel pick a free port; getsockname tells
// which one. It works as soon as the socket is bound, before any accept, and the port comes back
// in network order.
int bound_port(int sock)
{
    sockaddr_in a;
    socklen_t len = sizeof(a);
    getsockname(sock, reinterpret_cast<sockaddr *>(&a), &len);
    return ntohs(a.sin_port);
}

TEST(NbdClient, NamesThatCannotConnect)
{
    // The first three are malformed: no port, an empty port, and a socket path that is not
    // absolute. The last is well formed and gets its own code, because that transport is not
    // supported.
    struct { const char *name; int ret; } names[] = {
        {"nbd:localhost", -EINVAL}, {"nbd:127.0.0.1:", -EINVAL}, {"nbd:unix:x.sock", -EINVAL},
        {"nbd:unix:/x.sock", BLK_ENOTSUP}};
    for (auto n : names) {
        Image im(n.name, "nbd");
        EXPECT_EQ(im.ret, n.ret) << n.name;
    }
}

TEST(NbdClient, ReadsAndWritesAnNbdkitMemoryDisk)
{
    Nbdkit server({"memory", "64M"});
    std::string want = pattern(300 * 512, 11);
    {
        Image im(server.drive(), "nbd");
        ASSERT_EQ(im.ret, 0);
        EXPECT_EQ(bdrv_length_bytes(im.bs), 64 << 20);
        // 64 MiB / 512 = 131072 sectors, so sector 131071 below is the last one.
        EXPECT_EQ(im.bs->sector_count, 131072);
        ASSERT_EQ(im.write(1000, want), 0);
        ASSERT_EQ(im.write(131071, want.substr(0, 512)), 0);
    }
    // The first connection is closed by now, so the data must come from nbdkit's memory, which
    // lives as long as server does.
    Image im(server.drive(), "nbd");
    ASSERT_EQ(im.ret, 0);
    EXPECT_TRUE(im.read(1000, 300) == want);
    EXPECT_EQ(im.read(131071, 1), want.substr(0, 512));
    EXPECT_EQ(im.read(0, 1), std::string(512, '\0'));
}

TEST(NbdClient, ServerErrorsComeBackNegated)
{
    // The error rate is set for pread only. The write after the failed read must therefore
    // succeed, on the same connection.
    Nbdkit server({"--filter=error", "memory", "1M", "error=EIO", "error-pread-rate=100%"});
    Image im(server.drive(), "nbd");
    ASSERT_EQ(im.ret, 0);
    uint8_t buf[512] = {};
    EXPECT_EQ(bdrv_read_sectors(im.bs, 0, buf, 1), -EIO);
    EXPECT_EQ(bdrv_write_sectors(im.bs, 0, buf, 1), 0);
}

// One connection answered by a script: the greeting's size, then every
// request replied to with the given error and handle (0: the request's).
struct ScriptedServer {
    // Opened before the thread starts, so name() is valid at once and a client may connect before
    // accept is reached.
    int listener = nbd_tcp_listen("127.0.0.1", 0);
    // Filled by the server thread without a lock; read it only after joining that thread.
    std::vector<NbdRequest> seen;
    std::thread thread;
    ScriptedServer(uint64_t size, uint32_t error, uint64_t handle)
    {
        // Copies size, error and handle, since the thread outlives the constructor call. The
        // object itself must stay in place until the join.
        thread = std::thread([=, this] {
            int c = accept(listener, nullptr, nullptr);
            if (c < 0 || nbd_negotiate(c, size) < 0)
                return;
            for (;;) {
                uint8_t b[28];
                // A request is 28 bytes: magic at 0, type at 4, handle at 8, offset at 16, length
                // at 24. A short read means the client has gone and ends the loop.
                if (nbd_transfer_all(c, b, 28, 1) != 28)
                    break;
                NbdRequest r;
                r.type = ntohl(*(uint32_t *)(b + 4));
                // Kept in wire order, so the reply can echo it byte for byte; only a scripted
                // handle is swapped.
                r.handle = *(uint64_t *)(b + 8);
                r.from = __builtin_bswap64(*(uint64_t *)(b + 16));
                r.len = ntohl(*(uint32_t *)(b + 24));
                // Recorded before the disconnect check, so the disconnect shows up in seen
                // although it gets no reply.
                seen.push_back(r);
                if (r.type == NBD_DISCONNECT)
                    break;
                // A write's payload is taken off the socket even if the reply will be an error;
                // left there, it would be parsed as the next request.
                std::vector<uint8_t> data(r.len);
                if (r.type == NBD_WRITE)
                    nbd_transfer_all(c, data.data(), r.len, 1);
                uint8_t reply[16];
                *(uint32_t *)reply = htonl(0x67446698);
                *(uint32_t *)(reply + 4) = htonl(error);
                *(uint64_t *)(reply + 8) = handle ? __builtin_bswap64(handle) : r.handle;
                nbd_transfer_all(c, reply, 16, 0);
                // Data follows only a successful reply. For reads the vector is untouched, so the
                // client gets zeros.
                if (r.type == NBD_READ && !error)
                    nbd_transfer_all(c, data.data(), r.len, 0);
            }
            close(c);
        });
    }
    // The shutdown wakes a thread still waiting in accept, and the close comes after the join so
    // the thread never uses a closed listener. A thread serving a client ends only when that
    // client leaves, so an Image must be declared after its server and thus be destroyed first.
    ~ScriptedServer()
    {
        shutdown(listener, SHUT_RDWR);
        thread.join();
        close(listener);
    }
    std::string name() { return "nbd:127.0.0.1:" + std::to_string(bound_port(listener)); }
};

TEST(NbdClient, EightGibExportAndTheDisconnectOnClose)
{
    // 8 GiB is 16777216 sectors. The last one starts at byte 8589934080, which does not fit in 32
    // bits, so a truncated offset would show in seen.
    ScriptedServer server(8ull << 30, 0, 0);
    {
        Image im(server.name(), "nbd");
        ASSERT_EQ(im.ret, 0);
        EXPECT_EQ(bdrv_length_bytes(im.bs), 8589934592ll);
        im.read(16777215, 1);
    }
    // Waits until the disconnect has been recorded; only then may seen be read.
    server.thread.join();
    // The destructor joins again, and joining a thread already joined throws, so an empty one
    // takes its place.
    server.thread = std::thread([] {});
    ASSERT_EQ(server.seen.size(), 2u);
    EXPECT_EQ(server.seen[0].from, 16777215ull * 512);
    EXPECT_EQ(server.seen[0].len, 512u);
    EXPECT_EQ(server.seen[1].type, (uint32_t)NBD_DISCONNECT);
    EXPECT_EQ(server.seen[1].len, 0u);
}

TEST(NbdClient, ReplyForAnotherHandleFailsTheRead)
{
    // Replies carry error 0 and the full data, which leaves the foreign handle as the reason to
    // fail.
    ScriptedServer server(1 << 20, 0, 0x1234);
    Image im(server.name(), "nbd");
    ASSERT_EQ(im.ret, 0);
    uint8_t buf[512];
    EXPECT_EQ(bdrv_read_sectors(im.bs, 0, buf, 1), -EIO);
}

// The server's error words are its own numbers: every non-zero one, however
// large, fails the request with an I/O error.
TEST(NbdClient, AnyReplyErrorIsAnIoError)
{
    // The last two values are negative when taken as signed 32-bit numbers, and ENOSPC is also a
    // local errno; neither may leak through as success or as another code.
    for (uint32_t error : {1u, (uint32_t)ENOSPC, 0x80000000u, 0xffffffffu}) {
        ScriptedServer server(1 << 20, error, 0);
        Image im(server.name(), "nbd");
        ASSERT_EQ(im.ret, 0);
        uint8_t buf[512] = {};
        EXPECT_EQ(bdrv_write_sectors(im.bs, 0, buf, 1), -EIO) << error;
        // A second request on the same connection shows that the client is still in step after an
        // error reply.
        EXPECT_EQ(bdrv_read_sectors(im.bs, 0, buf, 1), -EIO) << error;
    }
}

// A new-style server (nbdkit's default) waits for the client's options after
// its first 16 bytes, and a silent one sends nothing: both are refused with a
// message within seconds instead of blocking the open.
TEST(NbdClient, NewStyleAndSilentServersAreRefusedInSeconds)
{
    Nbdkit newstyle({"memory", "1M"}, false);
    // Nobody accepts on this socket. The kernel still completes the connection from the backlog,
    // so the client connects and then waits for a greeting.
    int silent = nbd_tcp_listen("127.0.0.1", 0);
    struct {
        std::string name;
        const char *err;
    } cases[] = {
        {newstyle.drive(), "nbd:nbd_receive_negotiate():L329: the server sent the new-style greeting; it "
                           "must speak the old-style one (nbdkit: --oldstyle)\n"},
        {"nbd:127.0.0.1:" + std::to_string(bound_port(silent)),
         "nbd:nbd_receive_negotiate():L307: no greeting from the server within 5 seconds\n"},
    };
    for (auto &c : cases) {
        auto start = std::chrono::steady_clock::now();
        testing::internal::CaptureStderr();
        Image im(c.name, "nbd");
        std::string err = testing::internal::GetCapturedStderr();
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_EQ(im.ret, -EINVAL) << c.name;
        // The whole text is compared, function name and L number included, so any change to the
        // message must be made here too.
        EXPECT_EQ(err, c.err) << c.name;
        // Limits how slow a refusal may be; an open that blocked forever would never get this far.
        EXPECT_LT(seconds, 30.0) << c.name;
    }
    close(silent);
}

TEST(NbdClient, GreetingWithBadMagicIsRefused)
{
    int listener = nbd_tcp_listen("127.0.0.1", 0);
    std::thread t([&] {
        int c = accept(listener, nullptr, nullptr);
        // A greeting of full length whose first 8 bytes are right and whose second magic is zero,
        // so it fails on the magic and not on a short read.
        uint8_t g[152] = {};
        memcpy(g, "NBDMAGIC", 8);
        nbd_transfer_all(c, g, sizeof(g), 0);
        close(c);
    });
    testing::internal::CaptureStderr();
    Image im("nbd:127.0.0.1:" + std::to_string(bound_port(listener)), "nbd");
    std::string err = testing::internal::GetCapturedStderr();
    t.join();
    close(listener);
    EXPECT_EQ(im.ret, -EINVAL);
    EXPECT_EQ(err, "nbd:nbd_receive_negotiate():L337: Bad magic received\n");
}

// Our server step over a raw image, one connection after another.
struct StepServer {
    int listener = nbd_tcp_listen("127.0.0.1", 0);
    // Borrowed, not owned: the device must outlive this server, so tests declare its Image first.
    BlockDevice *bs;
    // Passed to every nbd_trip as a running total over all connections.
    uint64_t moved = 0;
    std::thread thread;
    StepServer(BlockDevice *dev, int read_only) : bs(dev)
    {
        thread = std::thread([this, read_only] {
            std::vector<uint8_t> buf(4 << 20);
            uint64_t size = (uint64_t)bs->sector_count * 512;
            for (;;) {
                // Fails once the destructor shuts the listener down, which is how the thread ends.
                int c = accept(listener, nullptr, nullptr);
                if (c < 0)
                    return;
                // Each nbd_trip call serves one request; a non-zero result ends this connection
                // and the loop goes back to accept. Clients are thus served strictly in turn.
                if (nbd_negotiate(c, size) == 0)
                    while (nbd_trip(bs, c, size, 0, &moved, read_only, buf.data(), (int)buf.size()) == 0) {
                    }
                close(c);
            }
        });
    }
    ~StepServer()
    {
        shutdown(listener, SHUT_RDWR);
        thread.join();
        close(listener);
    }
    std::string uri() { return "nbd://127.0.0.1:" + std::to_string(bound_port(listener)); }
};

TEST(NbdServer, StepServesNbdinfoAndNbdcopy)
{
    std::string dir = make_temp_dir(), img = dir + "/disk.raw", out = dir + "/out.raw",
                in = dir + "/in.raw";
    std::string data = pattern(4 << 20, 21);
    spit(img, data);
    Image im(img, "raw");
    ASSERT_EQ(im.ret, 0);
    StepServer server(im.bs, 0);

    RunResult info = run_program("/usr/bin/nbdinfo", {"--size", server.uri()});
    ASSERT_EQ(info.status, 0) << info.err;
    EXPECT_EQ(info.out, "4194304\n");
    RunResult copy = run_program("/usr/bin/nbdcopy", {server.uri(), out}, 60);
    ASSERT_EQ(copy.status, 0) << copy.err;
    EXPECT_TRUE(slurp(out) == data) << "nbdcopy read other bytes";

    std::string fresh = pattern(4 << 20, 22);
    spit(in, fresh);
    RunResult put = run_program("/usr/bin/nbdcopy", {in, server.uri()}, 60);
    ASSERT_EQ(put.status, 0) << put.err;
    // Reads through the very device the server wrote to, after nbdcopy has exited.
    EXPECT_TRUE(im.read(0, 8192) == fresh) << "the image holds other bytes";
    // The size query moves no data, so only the two copies count: 2 * 4194304 = 8388608 bytes.
    EXPECT_EQ(server.moved, 2ull * (4 << 20));   // read once, written once
}

} // namespace
