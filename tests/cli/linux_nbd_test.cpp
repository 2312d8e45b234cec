// Debian's kernels use an IDE disk served by nbdkit through the NBD client:
// data the guest writes reads back by md5 in the guest and from nbdkit, and a
// server error reaches the guest as an I/O error while the program goes on.
#include "tests/support/test_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <atomic>
#include <csignal>
#include <fstream>
#include <netinet/in.h>
#include <sstream>
#include <sys/socket.h>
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

std::string md5(const std::string &data)
{
    std::string path = make_temp_dir() + "/data";
    std::ofstream(path, std::ios::binary) << data;
    RunResult r = run_program("/usr/bin/md5sum", {path});
    return r.out.substr(0, 32);
}

class LinuxNbdDisk : public ::testing::TestWithParam<const char *> {};

TEST_P(LinuxNbdDisk, GuestWritesReadBackInTheGuestAndFromTheServer)
{
    Nbdkit server({"memory", "64M"});
    std::string written;
    while (written.size() < 4194304)
        written += "written by the guest\n";
    written.resize(4194304);
    std::string want = md5(written);

    RunResult r;
    std::string out = boot(GetParam(), server.drive(), "vexa.write", &r);
    EXPECT_EQ(r.status, 0) << r.err;
    ASSERT_THAT(out, HasSubstr("vexa: done")) << tail(out);
    EXPECT_THAT(out, HasSubstr("vexa: md5 " + want)) << tail(out);
    EXPECT_THAT(out, ::testing::Not(HasSubstr("failed"))) << tail(out);

    std::string copy = make_temp_dir() + "/disk.raw";
    RunResult c = run_program("/usr/bin/nbdcopy", {server.uri(), copy}, 60);
    ASSERT_EQ(c.status, 0) << c.err;
    EXPECT_EQ(md5(read_file(copy).substr(0, 4194304)), want);
}

INSTANTIATE_TEST_SUITE_P(Programs, LinuxNbdDisk, ::testing::Values("pc64", "pc32"));

// Reads fail once the guest's drivers have found the disk: the start-up
// probe and the partition scan see a working disk.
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
            usleep(100000);
        }
    });
    RunResult r;
    std::string out = boot("pc64", server.drive(), "vexa.readerr", &r, serial);
    stop = true;
    watch.join();
    EXPECT_EQ(r.status, 0) << r.err;
    ASSERT_THAT(out, HasSubstr("vexa: done")) << tail(out);
    EXPECT_THAT(out, ::testing::Not(HasSubstr("vexa: read worked"))) << tail(out);
    EXPECT_THAT(out, HasSubstr("vexa: read status 1")) << tail(out);
}

} // namespace
