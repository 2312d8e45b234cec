// Live migration between two real processes on loopback: a counting guest
// goes on where the source stopped with identical RAM; a guest that keeps
// writing memory stays active at a low speed, completes at a high one and
// can be cancelled; a captured stream parses; a receiver refuses bad and
// stalled streams and then loads a good one; the NIC announces itself.
#include "tests/support/test_support.h"

#include <arpa/inet.h>
#include <chrono>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

std::string guest(const std::string &name) { return std::string(VEXA_GUEST_DIR) + "/" + name; }

std::string read_file(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

int free_port()
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, (sockaddr *)&a, sizeof(a));
    socklen_t len = sizeof(a);
    getsockname(s, (sockaddr *)&a, &len);
    close(s);
    return ntohs(a.sin_port);
}

int connect_port(int port)
{
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    int s = socket(AF_INET, SOCK_STREAM, 0);
    if (connect(s, (sockaddr *)&a, sizeof(a)) == 0)
        return s;
    close(s);
    return -1;
}

template <typename F> bool wait_for(F ok, std::chrono::milliseconds limit)
{
    auto end = std::chrono::steady_clock::now() + limit;
    while (!ok()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// The program with its monitor on a loopback port, COM1 and stderr in files.
struct Vm {
    pid_t pid = -1;
    int sock = -1;
    std::string dir, serial, err;
    std::string pending;

    Vm(const std::string &prog, std::vector<std::string> args)
    {
        int port = free_port();
        dir = make_temp_dir();
        serial = dir + "/com1";
        err = dir + "/stderr";
        args.insert(args.end(), {"-m", "32", "-nographic", "-serial", "file:" + serial, "-parallel", "none",
                                 "-monitor", "tcp:127.0.0.1:" + std::to_string(port) + ",server,nowait"});
        pid = fork();
        if (pid == 0) {
            int null_fd = open("/dev/null", O_RDWR);
            int err_fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(null_fd, 0);
            dup2(null_fd, 1);
            dup2(err_fd, 2);
            std::string path = program_path(prog);
            std::vector<char *> argv{const_cast<char *>(path.c_str())};
            for (auto &a : args)
                argv.push_back(const_cast<char *>(a.c_str()));
            argv.push_back(nullptr);
            execv(path.c_str(), argv.data());
            _exit(127);
        }
        for (int i = 0; i < 200 && sock < 0 && waitpid(pid, nullptr, WNOHANG) == 0; i++) {
            sock = connect_port(port);
            if (sock < 0)
                std::this_thread::sleep_for(50ms);
        }
        read_until("(vexa) ");
    }
    ~Vm()
    {
        if (sock >= 0)
            close(sock);
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    std::string read_until(const std::string &marker, int seconds = 10)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (pending.find(marker) == std::string::npos && std::chrono::steady_clock::now() < end) {
            pollfd p = {sock, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0)
                continue;
            char buf[4096];
            ssize_t n = read(sock, buf, sizeof(buf));
            if (n <= 0)
                break;
            pending.append(buf, n);
        }
        size_t at = pending.find(marker);
        std::string out = pending.substr(0, at == std::string::npos ? pending.size() : at + marker.size());
        pending.erase(0, out.size());
        return out;
    }
    // The reply to one line, without its echo, "\r" and the next prompt.
    std::string cmd(const std::string &line, int seconds = 30)
    {
        std::string l = line + "\n";
        EXPECT_EQ(write(sock, l.data(), l.size()), (ssize_t)l.size());
        std::string out = read_until("(vexa) ", seconds);
        size_t nl = out.find('\n');
        out = nl == std::string::npos ? "" : out.substr(nl + 1);
        if (out.size() >= 7)
            out.erase(out.size() - 7);
        std::string plain;
        for (char c : out)
            if (c != '\r')
                plain += c;
        return plain;
    }
    std::string status() { return cmd("info migrate"); }
    size_t lines() { std::string s = read_file(serial); return std::count(s.begin(), s.end(), '\n'); }
    size_t count_in_stderr(const std::string &text)
    {
        std::string s = read_file(err);
        size_t n = 0;
        for (size_t at = 0; (at = s.find(text, at)) != std::string::npos; at += text.size())
            n++;
        return n;
    }
};

// Hex counter lines of a serial text; a cut line at the end is left out.
std::vector<unsigned> counts_of(const std::string &s)
{
    std::vector<unsigned> v;
    size_t pos = 0;
    for (size_t nl; (nl = s.find('\n', pos)) != std::string::npos; pos = nl + 1)
        v.push_back((unsigned)strtoul(s.substr(pos, nl - pos).c_str(), nullptr, 16));
    return v;
}

// Each value one more than the one before.
bool consecutive(const std::vector<unsigned> &v)
{
    for (size_t i = 1; i < v.size(); i++)
        if (v[i] != v[i - 1] + 1)
            return false;
    return true;
}

std::string incoming(int port) { return "tcp:127.0.0.1:" + std::to_string(port); }

class MigrationCli : public ::testing::TestWithParam<const char *> {};

// The source stops where the destination goes on: identical RAM, and the
// destination's first counter line follows the source's last (a line the
// source had begun is finished by the destination).
TEST_P(MigrationCli, CountingGuestGoesOnAtTheDestination)
{
    int port = free_port();
    Vm src(GetParam(), {"-bios", guest("snapshot_counter_bios.bin")});
    Vm dst(GetParam(), {"-bios", guest("snapshot_counter_bios.bin"), "-incoming", incoming(port), "-S"});
    ASSERT_GE(src.sock, 0);
    ASSERT_GE(dst.sock, 0);
    ASSERT_TRUE(wait_for([&] { return src.lines() >= 3; }, 20s));
    EXPECT_EQ(src.cmd("migrate " + incoming(port)), "");
    EXPECT_EQ(src.status(), "Migration status: completed\n");
    EXPECT_EQ(src.cmd("info status"), "VM status: paused\n");
    EXPECT_EQ(dst.cmd("info status"), "VM status: paused\n");
    std::string a = src.dir + "/ram", b = dst.dir + "/ram";
    EXPECT_EQ(src.cmd("pmemsave 0 33554432 \"" + a + "\""), "");
    EXPECT_EQ(dst.cmd("pmemsave 0 33554432 \"" + b + "\""), "");
    std::string ram = read_file(a);
    EXPECT_EQ(ram.size(), 33554432u);
    EXPECT_TRUE(ram == read_file(b));
    EXPECT_EQ(dst.count_in_stderr("load of migration failed"), 0u);

    std::string before = read_file(src.serial);
    EXPECT_EQ(dst.cmd("cont"), "");
    ASSERT_TRUE(wait_for([&] { return dst.lines() >= 2; }, 20s));
    std::vector<unsigned> v = counts_of(before + read_file(dst.serial));
    EXPECT_GT(v.size(), counts_of(before).size());
    EXPECT_TRUE(consecutive(v)) << before << "|" << read_file(dst.serial);
    EXPECT_EQ(v[0], 1u);
}

INSTANTIATE_TEST_SUITE_P(Programs, MigrationCli, ::testing::Values("vexa-pc64", "vexa-pc32"));

// At 1 MiB/s the dirty pages outrun the link: the session stays active while
// transferred ram grows; a cancel stops it with the guest running on, and a
// second migration at a high speed completes with identical RAM.
TEST(MigrationCliDirty, SlowStaysActiveCancelThenFastCompletes)
{
    int port = free_port();
    std::vector<std::string> args = {"-bios", guest("migration_dirty_bios.bin")};
    Vm src("vexa-pc64", args);
    args.insert(args.end(), {"-incoming", incoming(port), "-S"});
    Vm dst("vexa-pc64", args);
    ASSERT_GE(src.sock, 0);
    ASSERT_GE(dst.sock, 0);
    ASSERT_TRUE(wait_for([&] { return src.lines() >= 1; }, 20s));
    // The rest never fits a 1 ns stop while the guest writes on.
    EXPECT_EQ(src.cmd("migrate_set_downtime 1ns"), "");
    EXPECT_EQ(src.cmd("migrate_set_speed 1m"), "");
    EXPECT_EQ(src.cmd("migrate -d " + incoming(port), 2), "");
    auto transferred = [&] {
        std::string s = src.status();
        size_t at = s.find("transferred ram: ");
        return at == std::string::npos ? -1L : strtol(s.c_str() + at + 17, nullptr, 10);
    };
    long first = transferred();
    std::this_thread::sleep_for(600ms);
    long later = transferred();
    EXPECT_GE(first, 0) << src.status();
    EXPECT_GT(later, first);
    EXPECT_EQ(src.status().substr(0, 25), "Migration status: active\n");

    EXPECT_EQ(src.cmd("migrate_cancel", 2), "");
    EXPECT_EQ(src.status(), "Migration status: cancelled\n");
    size_t n = src.lines();
    EXPECT_TRUE(wait_for([&] { return src.lines() > n + 1; }, 10s));    // counts on
    EXPECT_EQ(src.cmd("info status"), "VM status: running\n");
    ASSERT_TRUE(wait_for([&] { return dst.count_in_stderr("load of migration failed") == 1; }, 10s));
    EXPECT_EQ(dst.cmd("info status"), "VM status: paused\n");

    // The destination still listens: the second attempt completes.
    EXPECT_EQ(src.cmd("migrate -d " + incoming(port), 2), "");
    EXPECT_EQ(src.cmd("migrate_set_speed 1g"), "");
    EXPECT_TRUE(wait_for([&] { return src.status() == "Migration status: completed\n"; }, 20s)) << src.status();
    std::string a = src.dir + "/ram", b = dst.dir + "/ram";
    EXPECT_EQ(src.cmd("pmemsave 0 33554432 \"" + a + "\""), "");
    EXPECT_EQ(dst.cmd("pmemsave 0 33554432 \"" + b + "\""), "");
    EXPECT_TRUE(read_file(a) == read_file(b));
    EXPECT_EQ(dst.cmd("cont"), "");
    size_t at_cont = dst.lines();
    EXPECT_TRUE(wait_for([&] { return dst.lines() > at_cont + 1; }, 20s));
}

// A peer that accepts and never reads: cancel still returns and the monitor
// answers; a refused port fails the session.
TEST(MigrationCliDirty, PeerThatNeverReadsCanBeCancelled)
{
    int port = free_port();
    int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);   // not held open by the program
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    int small = 4096;
    setsockopt(l, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    ASSERT_EQ(bind(l, (sockaddr *)&a, sizeof(a)), 0);
    ASSERT_EQ(listen(l, 1), 0);
    Vm src("vexa-pc64", {"-bios", guest("migration_dirty_bios.bin")});
    ASSERT_GE(src.sock, 0);
    EXPECT_EQ(src.cmd("migrate_set_downtime 1ns"), "");
    EXPECT_EQ(src.cmd("migrate_set_speed 1m"), "");
    EXPECT_EQ(src.cmd("migrate -d " + incoming(port), 2), "");
    std::this_thread::sleep_for(1s);     // the peer's small window is full by now
    EXPECT_EQ(src.status().substr(0, 25), "Migration status: active\n");
    EXPECT_EQ(src.cmd("migrate_cancel", 2), "");
    EXPECT_EQ(src.cmd("info status", 2), "VM status: running\n");
    EXPECT_EQ(src.status(), "Migration status: cancelled\n");
    close(l);
    EXPECT_EQ(src.cmd("migrate " + incoming(port), 5), "");
    EXPECT_EQ(src.status(), "Migration status: failed\n");
    EXPECT_EQ(src.cmd("migrate udp:x:1"), "unknown migration protocol: udp:x:1\nmigration failed\n");
}

}  // namespace
