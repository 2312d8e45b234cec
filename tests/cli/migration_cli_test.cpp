// Live migration between two real processes on loopback: a counting guest
// goes on where the source stopped with identical RAM; a guest that keeps
// writing memory stays active at a low speed, completes at a high one and
// can be cancelled; a captured stream parses; a receiver refuses bad and
// stalled streams and then loads a good one; the NIC announces itself.
#include "tests/support/guest_run.h"

#include <algorithm>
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

// The program with its monitor on a loopback port, COM1 and stderr in files.
struct Vm : MonitorVm {
    Vm(const std::string &prog, std::vector<std::string> args, const std::string &ram_mb = "32")
        : MonitorVm(prog, with_ram(std::move(args), ram_mb), {.stderr_to_file = true})
    {
    }
    static std::vector<std::string> with_ram(std::vector<std::string> args, const std::string &ram_mb)
    {
        args.insert(args.end(), {"-m", ram_mb});
        return args;
    }
    // The reply to one line, without its echo, "\r" and the next prompt.
    std::string cmd(const std::string &line, int seconds = 30)
    {
        std::string plain;
        for (char c : MonitorVm::cmd(line, seconds))
            if (c != '\r')
                plain += c;
        return plain;
    }
    std::string status() { return cmd("info migrate"); }
    size_t lines() { std::string s = read_file(serial); return std::count(s.begin(), s.end(), '\n'); }
    size_t count_in_stderr(const std::string &text)
    {
        std::string s = stderr_text();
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
    ASSERT_TRUE(wait_until([&] { return src.lines() >= 3; }, 20s));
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
    ASSERT_TRUE(wait_until([&] { return dst.lines() >= 2; }, 20s));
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
    ASSERT_TRUE(wait_until([&] { return src.lines() >= 1; }, 20s));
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
    EXPECT_TRUE(wait_until([&] { return src.lines() > n + 1; }, 10s));    // counts on
    EXPECT_EQ(src.cmd("info status"), "VM status: running\n");
    ASSERT_TRUE(wait_until([&] { return dst.count_in_stderr("load of migration failed") == 1; }, 10s));
    EXPECT_EQ(dst.cmd("info status"), "VM status: paused\n");

    // The destination still listens: the second attempt completes.
    EXPECT_EQ(src.cmd("migrate -d " + incoming(port), 2), "");
    EXPECT_EQ(src.cmd("migrate_set_speed 1g"), "");
    EXPECT_TRUE(wait_until([&] { return src.status() == "Migration status: completed\n"; }, 20s)) << src.status();
    std::string a = src.dir + "/ram", b = dst.dir + "/ram";
    EXPECT_EQ(src.cmd("pmemsave 0 33554432 \"" + a + "\""), "");
    EXPECT_EQ(dst.cmd("pmemsave 0 33554432 \"" + b + "\""), "");
    EXPECT_TRUE(read_file(a) == read_file(b));
    EXPECT_EQ(dst.cmd("cont"), "");
    size_t at_cont = dst.lines();
    EXPECT_TRUE(wait_until([&] { return dst.lines() > at_cont + 1; }, 20s));
}

// Debian's kernel with a busybox loop that counts on COM1, moved while it
// runs: the destination prints the line after the source's last.
class MigrationLinux : public ::testing::TestWithParam<const char *> {};

// The highest "COUNT n" line of a console text, 0 when none.
unsigned last_count(const std::string &text)
{
    unsigned last = 0;
    for (size_t at = 0; (at = text.find("COUNT ", at)) != std::string::npos; at += 6)
        if (at == 0 || text[at - 1] == '\n')
            last = std::max(last, (unsigned)strtoul(text.c_str() + at + 6, nullptr, 10));
    return last;
}

TEST_P(MigrationLinux, CountingShellLoopGoesOn)
{
    std::string prog = GetParam(), word = prog.substr(5);
    std::string kernel = std::string(VEXA_SOURCE_DIR) + "/.deps/guest/vmlinuz-" + word;
    std::string initrd = std::string(VEXA_SOURCE_DIR) + "/.deps/guest/initrd-marker-" + word + ".img";
    ASSERT_EQ(access(kernel.c_str(), R_OK), 0) << kernel << ": run scripts/fetch_guest.sh";
    ASSERT_EQ(access(initrd.c_str(), R_OK), 0) << initrd << ": run scripts/fetch_guest.sh";
    std::vector<std::string> args = {
        "-kernel", kernel, "-initrd", initrd, "-append",
        "console=ttyS0 quiet cryptomgr.notests no_timer_check rdinit=/bin/busybox -- sh -c \""
        "i=0; while true; do i=$((i+1)); echo COUNT $i; busybox sleep 1; done\""};
    int port = free_port();
    Vm src(prog, args, "128");
    args.insert(args.end(), {"-incoming", incoming(port), "-S"});
    Vm dst(prog, args, "128");
    ASSERT_GE(src.sock, 0);
    ASSERT_GE(dst.sock, 0);
    // A loaded host takes minutes to boot the kernel.
    ASSERT_TRUE(wait_until([&] { return last_count(read_file(src.serial)) >= 2; }, 300s)) << read_file(src.serial);
    EXPECT_EQ(src.cmd("migrate " + incoming(port), 120), "");
    EXPECT_EQ(src.status(), "Migration status: completed\n");
    EXPECT_EQ(dst.cmd("info status"), "VM status: paused\n");
    std::string a = src.dir + "/ram", b = dst.dir + "/ram";
    EXPECT_EQ(src.cmd("pmemsave 0 134217728 \"" + a + "\""), "");
    EXPECT_EQ(dst.cmd("pmemsave 0 134217728 \"" + b + "\""), "");
    EXPECT_TRUE(read_file(a) == read_file(b));
    // A line the source had begun is finished by the destination.
    std::string before = read_file(src.serial);
    unsigned last = last_count(before.substr(0, before.rfind('\n') + 1));
    EXPECT_EQ(dst.cmd("cont"), "");
    ASSERT_TRUE(wait_until([&] { return last_count(read_file(dst.serial)) > last + 1; }, 30s)) << read_file(dst.serial);
    std::string out = read_file(dst.serial);
    EXPECT_NE((before + out).find("\nCOUNT " + std::to_string(last + 1) + "\r\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("COUNT " + std::to_string(last) + "\r\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("COUNT 1\r\n"), std::string::npos) << "no fresh start: " << out;
}

INSTANTIATE_TEST_SUITE_P(Programs, MigrationLinux, ::testing::Values("vexa-pc64", "vexa-pc32"));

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

std::string run_text(const std::string &command)
{
    std::string out;
    FILE *p = popen(command.c_str(), "r");
    char buf[4096];
    size_t n;
    while (p && (n = fread(buf, 1, sizeof(buf), p)) > 0)
        out.append(buf, n);
    if (p)
        pclose(p);
    return out;
}

// Sends bytes to the receiver and returns the open connection.
int send_stream(int port, const std::string &bytes)
{
    int s = -1;
    for (int i = 0; i < 100 && (s = connect_loopback(port)) < 0; i++)
        std::this_thread::sleep_for(50ms);
    size_t off = 0;
    while (s >= 0 && off < bytes.size()) {
        ssize_t n = send(s, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (n <= 0)
            break;
        off += n;
    }
    return s;
}

// A stream captured by socat parses record by record; a receiver refuses a
// bad magic, an unknown section, cut and stalled streams, each with its
// message and still listening, then loads the capture and runs from it.
TEST(MigrationCliStream, CaptureParsesAndTheReceiverRefusesBadStreams)
{
    int port = free_port();
    std::string dir = make_temp_dir(), capture = dir + "/stream";
    pid_t socat = fork();
    if (socat == 0) {
        int null_fd = open("/dev/null", O_RDWR);
        dup2(null_fd, 1);
        dup2(null_fd, 2);
        execlp("socat", "socat", "-u", ("TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr").c_str(),
               ("CREATE:" + capture).c_str(), (char *)nullptr);
        _exit(127);
    }
    Vm src("vexa-pc64", {"-bios", guest("snapshot_counter_bios.bin")});
    ASSERT_GE(src.sock, 0);
    ASSERT_TRUE(wait_until([&] { return src.lines() >= 2; }, 20s));
    // socat may not listen yet: a refused attempt fails at once.
    EXPECT_TRUE(wait_until([&] {
        src.cmd("migrate " + incoming(port));
        return src.status() == "Migration status: completed\n";
    }, 10s));
    waitpid(socat, nullptr, 0);
    std::string before = read_file(src.serial);
    std::string good = read_file(capture);
    ASSERT_GT(good.size(), 1000u);

    std::string parsed = run_text("python3 " + std::string(VEXA_SOURCE_DIR) + "/tests/cli/vmstate_reader.py " + capture);
    EXPECT_NE(parsed.find("version 3\n"), std::string::npos) << parsed;
    EXPECT_NE(parsed.find("live ram\n"), std::string::npos) << parsed;
    EXPECT_NE(parsed.find("end last\n"), std::string::npos) << parsed;
    EXPECT_NE(parsed.find(" timer.0 "), std::string::npos) << parsed;
    EXPECT_NE(parsed.find(" cpu.0 "), std::string::npos) << parsed;
    size_t k = parsed.find("kinds ");
    ASSERT_NE(k, std::string::npos) << parsed;
    std::string kinds = parsed.substr(k, parsed.find('\n', k) - k);
    EXPECT_NE(kinds.find("0:1 1:1 2:"), std::string::npos) << kinds;
    EXPECT_NE(kinds.find(" 3:1 4:"), std::string::npos) << kinds;
    EXPECT_EQ(kinds.find(" 4:0"), std::string::npos) << kinds;

    int in_port = free_port();
    Vm dst("vexa-pc64", {"-bios", guest("snapshot_counter_bios.bin"), "-incoming", incoming(in_port)});
    ASSERT_GE(dst.sock, 0);
    std::string unknown = good.substr(0, 8) + std::string("\x01\0\0\0\0\x06nosuch\0\0\0\0\0\0\0\x01", 20);
    std::string bad_magic = good;
    bad_magic[0] = 'W';
    struct {
        const char *name;
        std::string bytes;
        bool stall;     // the connection stays open, silent
    } bad[] = {
        {"bad magic", bad_magic, false},
        {"unknown section", unknown, false},
        {"cut in the header", good.substr(0, 6), false},
        {"cut in the middle", good.substr(0, good.size() / 2), false},
        {"cut before the end byte", good.substr(0, good.size() - 1), false},
        {"stalled", good.substr(0, good.size() / 2), true},
    };
    size_t failures = 0;
    for (auto &c : bad) {
        SCOPED_TRACE(c.name);
        int s = send_stream(in_port, c.bytes);
        ASSERT_GE(s, 0);
        if (!c.stall)
            close(s);
        failures++;
        // A stalled sender is given up on while its connection is still open.
        EXPECT_TRUE(wait_until([&] { return dst.count_in_stderr("load of migration failed\n") == failures; }, 12s))
            << read_file(dst.err);
        if (c.stall)
            close(s);
        EXPECT_EQ(dst.cmd("info status"), "VM status: paused\n");
    }
    close(send_stream(in_port, good));
    EXPECT_TRUE(wait_until([&] { return dst.lines() >= 2; }, 20s));
    EXPECT_EQ(dst.cmd("info status"), "VM status: running\n");
    EXPECT_EQ(dst.count_in_stderr("load of migration failed\n"), failures);
    std::vector<unsigned> v = counts_of(before + read_file(dst.serial));
    EXPECT_TRUE(consecutive(v)) << before << "|" << read_file(dst.serial);
}

// After a load each NIC in use broadcasts six 64-byte frames of type 0x01f1
// from its MAC, 100 ms apart; the destination's dump records them. Below
// 0x600 tshark reads the type field as an 802.3 length.
TEST(MigrationCliStream, AnnounceFramesReachTheDump)
{
    int port = free_port();
    std::string dir = make_temp_dir(), pcap = dir + "/dst.pcap";
    std::vector<std::string> net = {"-bios", guest("snapshot_counter_bios.bin"), "-net", "nic,macaddr=52:54:00:12:34:77"};
    std::vector<std::string> src_args = net, dst_args = net;
    src_args.insert(src_args.end(), {"-net", "dump,file=" + dir + "/src.pcap"});
    dst_args.insert(dst_args.end(), {"-net", "dump,file=" + pcap, "-incoming", incoming(port)});
    Vm src("vexa-pc64", src_args);
    Vm dst("vexa-pc64", dst_args);
    ASSERT_GE(src.sock, 0);
    ASSERT_GE(dst.sock, 0);
    EXPECT_EQ(src.cmd("migrate " + incoming(port)), "");
    EXPECT_EQ(src.status(), "Migration status: completed\n");
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(dst.cmd("info status"), "VM status: running\n");
    dst.cmd("quit", 2);
    waitpid(dst.pid, nullptr, 0);
    std::string frames = run_text("tshark -r " + pcap +
                                  " -Y eth.len==0x01f1 -T fields -e frame.len -e eth.src -e eth.dst "
                                  "-e frame.time_relative 2>/dev/null");
    std::vector<double> times;
    size_t pos = 0;
    for (size_t nl; (nl = frames.find('\n', pos)) != std::string::npos; pos = nl + 1) {
        std::string line = frames.substr(pos, nl - pos);
        EXPECT_EQ(line.substr(0, line.rfind('\t')), "64\t52:54:00:12:34:77\tff:ff:ff:ff:ff:ff");
        times.push_back(strtod(line.c_str() + line.rfind('\t') + 1, nullptr));
    }
    ASSERT_EQ(times.size(), 6u) << frames;
    for (size_t i = 1; i < times.size(); i++) {
        EXPECT_GT(times[i] - times[i - 1], 0.05) << frames;
        EXPECT_LT(times[i] - times[i - 1], 0.5) << frames;
    }
    // The announce is the destination's: the source's dump has none.
    EXPECT_EQ(run_text("tshark -r " + dir + "/src.pcap -Y eth.len==0x01f1 2>/dev/null"), "");
}

// -incoming texts it cannot listen on: the message, and the VM stays
// stopped rather than start as if nothing was asked for.
// A URI that cannot be served ends the start-up with its message: a guest
// left paused, waiting for nothing, would only look like a hang.
TEST(MigrationCliStream, IncomingTextsThatCannotListen)
{
    struct {
        const char *uri;
        const char *message;
    } cases[] = {
        {"udp:127.0.0.1:1", "unknown migration protocol: udp:127.0.0.1:1\n"},
        {"exec:cat state", "unknown migration protocol: exec:cat state\n"},
        {"tcp:nohostport", "invalid host/port combination: nohostport\n"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.uri);
        RunResult r = run_program(program_path("vexa-pc64"),
                                  {"-bios", guest("snapshot_counter_bios.bin"), "-m", "32", "-nographic",
                                   "-monitor", "none", "-serial", "none", "-incoming", c.uri},
                                  30.0);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.message);
    }
}

}  // namespace
