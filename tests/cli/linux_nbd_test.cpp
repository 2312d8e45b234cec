// Debian's kernels use an IDE disk served by nbdkit through the NBD client:
// the guest's md5 of the disk against the host's, a file the guest writes
// into ext2 checked with e2fsprogs in what nbdkit holds, and a server error
// that reaches the guest as an I/O error while the program goes on.
#include "tests/support/test_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <atomic>
#include <csignal>
#include <cstring>
#include <fstream>
#include <netinet/in.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using ::testing::HasSubstr;

std::string guest_file(const std::string &name)
{
    return std::string(VEXA_SOURCE_DIR) + "/.deps/guest/" + name;
}

std::string read_file(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

std::string tail(const std::string &s)
{
    return s.substr(s.size() > 3000 ? s.size() - 3000 : 0);
}

int free_port()
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr *>(&a), sizeof(a));
    socklen_t len = sizeof(a);
    getsockname(s, reinterpret_cast<sockaddr *>(&a), &len);
    close(s);
    return ntohs(a.sin_port);
}

struct Nbdkit {
    pid_t pid = -1;
    int port = free_port();
    explicit Nbdkit(std::vector<std::string> args)
    {
        std::vector<std::string> a = {"nbdkit", "-f", "--exit-with-parent", "--oldstyle", "-i",
                                      "127.0.0.1", "-p", std::to_string(port)};
        a.insert(a.end(), args.begin(), args.end());
        pid = fork();
        if (pid == 0) {
            std::vector<char *> argv;
            for (auto &s : a)
                argv.push_back(&s[0]);
            argv.push_back(nullptr);
            execv("/usr/bin/nbdkit", argv.data());
            _exit(127);
        }
        for (int i = 0; i < 200; i++) {
            RunResult r = run_program("/usr/bin/nbdinfo", {"--size", uri()});
            if (r.status == 0)
                return;
            usleep(50000);
        }
    }
    ~Nbdkit()
    {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
    }
    std::string uri() const { return "nbd://127.0.0.1:" + std::to_string(port); }
    std::string drive() const { return "nbd:127.0.0.1:" + std::to_string(port); }
};

std::string boot(const std::string &word, const std::string &drive, const std::string &append,
                 RunResult *result, std::string serial = "")
{
    std::string kernel = guest_file("vmlinuz-" + word);
    std::string initrd = guest_file("initrd-ide-" + word + ".img");
    EXPECT_EQ(access(initrd.c_str(), R_OK), 0) << initrd << ": run scripts/fetch_guest.sh";
    if (serial.empty())
        serial = make_temp_dir() + "/serial.txt";
    *result = run_program(program_path("vexa-" + word),
                          {"-kernel", kernel, "-initrd", initrd, "-append", "console=ttyS0 quiet " + append,
                           "-hda", drive, "-nographic", "-serial", "file:" + serial, "-monitor", "none"},
                          300.0);
    return read_file(serial);
}

std::string md5(const std::string &path)
{
    RunResult r = run_program("/usr/bin/md5sum", {path});
    return r.out.substr(0, 32);
}

class LinuxNbdDisk : public ::testing::TestWithParam<const char *> {};

TEST_P(LinuxNbdDisk, GuestReadsTheWholeExportAsTheHostLoadedIt)
{
    std::string dir = make_temp_dir(), img = dir + "/disk.raw";
    std::string data(16 << 20, '\0');
    uint64_t x = 0x9e3779b97f4a7c15ull;
    for (size_t i = 0; i < data.size(); i += 8) {   // no two sectors alike
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        memcpy(&data[i], &x, 8);
    }
    std::ofstream(img, std::ios::binary) << data;
    Nbdkit server({"file", img});

    RunResult r;
    std::string out = boot(GetParam(), server.drive(), "", &r);
    EXPECT_EQ(r.status, 0) << r.err;
    ASSERT_THAT(out, HasSubstr("vexa: done")) << tail(out);
    EXPECT_THAT(out, HasSubstr("vexa: md5 " + md5(img))) << tail(out);
    EXPECT_THAT(out, ::testing::Not(HasSubstr("failed"))) << tail(out);
}

// The guest writes a file into an ext2 file system on the export; what the
// server read back with nbdcopy passes e2fsck and holds the file.
TEST_P(LinuxNbdDisk, FileWrittenByTheGuestIsInTheServersDisk)
{
    std::string dir = make_temp_dir(), tree = dir + "/tree", img = dir + "/ext2.img",
                back = dir + "/back.img";
    ASSERT_EQ(mkdir(tree.c_str(), 0755), 0);
    std::ofstream(tree + "/hello") << "made on the host\n";
    RunResult mk = run_program("/usr/sbin/mke2fs", {"-q", "-F", "-t", "ext2", "-d", tree, img, "8M"});
    ASSERT_EQ(mk.status, 0) << mk.err;
    Nbdkit server({"file", img});

    RunResult r;
    std::string out = boot(GetParam(), server.drive(), "vexa.ext2", &r);
    EXPECT_EQ(r.status, 0) << r.err;
    ASSERT_THAT(out, HasSubstr("vexa: done")) << tail(out);
    EXPECT_THAT(out, HasSubstr("vexa: read made on the host")) << tail(out);
    EXPECT_THAT(out, HasSubstr("vexa: written")) << tail(out);

    RunResult c = run_program("/usr/bin/nbdcopy", {server.uri(), back}, 60);
    ASSERT_EQ(c.status, 0) << c.err;
    RunResult fsck = run_program("/usr/sbin/e2fsck", {"-fn", back});
    EXPECT_EQ(fsck.status, 0) << fsck.out << fsck.err;
    RunResult cat = run_program("/usr/sbin/debugfs", {"-R", "cat /file", back});
    ASSERT_EQ(cat.status, 0) << cat.err;
    std::string want;
    for (int i = 0; i < 2000; i++)
        want += "line " + std::to_string(i) + " written by the guest\n";
    EXPECT_EQ(cat.out, want);
}

INSTANTIATE_TEST_SUITE_P(Programs, LinuxNbdDisk, ::testing::Values("pc64", "pc32"));

// Reads fail once the guest's drivers have found the disk: the start-up
// probe and the partition scan see a working disk, the guest's md5 of the
// whole disk an I/O error.
TEST(LinuxNbdDisk, ServerReadErrorReachesTheGuest)
{
    std::string dir = make_temp_dir(), trigger = dir + "/fail-reads", serial = dir + "/serial.txt";
    Nbdkit server({"--filter=error", "memory", "64M", "error=EIO", "error-pread-rate=100%",
                   "error-pread-file=" + trigger});
    std::atomic<bool> stop{false};
    std::thread watch([&] {
        for (int i = 0; i < 3000 && !stop; i++) {   // at most 300 s
            if (read_file(serial).find("vexa: mode") != std::string::npos) {
                std::ofstream(trigger) << "now\n";
                return;
            }
            usleep(20000);
        }
    });
    RunResult r;
    std::string out = boot("pc64", server.drive(), "", &r, serial);
    stop = true;
    watch.join();
    EXPECT_EQ(r.status, 0) << r.err;
    ASSERT_THAT(out, HasSubstr("vexa: done")) << tail(out);
    EXPECT_THAT(out, HasSubstr("I/O error, dev sda")) << tail(out);
    EXPECT_THAT(out, HasSubstr("Input/output error")) << tail(out);
}

} // namespace
