// Snapshots on the real program: a counting guest on a vcow2 disk is saved
// over the monitor, listed, restored in the same process and at start-up in a
// new one, and deleted.
#include "block/block.h"
#include "block/vcow2.h"
#include "runtime/option_string.h"

#include <algorithm>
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

// Runs the real program as a child process and steers it through its monitor, while the guest's
// counter lines arrive in a file that stands for COM1. A Vm starts the child, connects and waits
// for the prompt; cmd() then sends one line at a time and returns the reply. Because the guest
// prints increasing numbers, the first number after a restore tells whether the machine really
// went back. The disk image is what links the runs: a snapshot saved by one process is loaded and
// deleted by the next.
std::string guest(const std::string &name) { return std::string(VEXA_GUEST_DIR) + "/" + name; }

std::string read_file(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

std::string make_vcow2(const std::string &path)
{
    // Registers the format only if it is not there yet, as both this function and other code in
    // the process may need it.
    if (!bdrv_format_by_name("vcow2"))
        vcow2_register();
    BlockFormat *fmt = bdrv_format_by_name("vcow2");
    CreationOption *opts = creation_options_parse("size=4M", fmt->creation_options, nullptr);
    EXPECT_EQ(bdrv_create_image(fmt, path.c_str(), opts), 0);
    creation_options_free(opts);
    return path;
}

// Binds to port 0 so that the system picks an unused port, reads the number back and closes the
// socket, which leaves the port for the program to listen on.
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

// The program with its monitor on a loopback port and COM1 in a file.
struct Vm {
    pid_t pid = -1;
    int sock = -1;
    std::string serial;
    std::string pending;

    Vm(std::vector<std::string> args)
    {
        int port = free_port();
        serial = make_temp_dir() + "/com1";
        // With nowait the guest starts without a monitor client, so the constructor can connect
        // whenever the port is open.
        args.insert(args.end(), {"-nographic", "-serial", "file:" + serial, "-parallel", "none",
                                 "-monitor", "tcp:127.0.0.1:" + std::to_string(port) + ",server,nowait"});
        pid = fork();
        if (pid == 0) {
            int null_fd = open("/dev/null", O_RDWR);
            dup2(null_fd, 0);
            dup2(null_fd, 1);
            std::string path = program_path("vexa-pc64");
            std::vector<char *> argv{const_cast<char *>(path.c_str())};
            for (auto &a : args)
                argv.push_back(const_cast<char *>(a.c_str()));
            argv.push_back(nullptr);
            execv(path.c_str(), argv.data());
            // Reached only if execv() failed; the child must not go on as a second copy of the
            // test.
            _exit(127);
        }
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        // Up to 100 tries 50 ms apart, about 5 s. waitpid() returns 0 while the child is alive, so
        // an early exit ends the wait at once. If no connection is made, sock stays -1, which the
        // tests check first.
        for (int i = 0; i < 100 && waitpid(pid, nullptr, WNOHANG) == 0; i++) {
            int s = socket(AF_INET, SOCK_STREAM, 0);
            if (connect(s, (sockaddr *)&a, sizeof(a)) == 0) {
                sock = s;
                break;
            }
            close(s);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        // Takes in the greeting up to the first prompt, so that the first cmd() sees only its own
        // reply.
        read_until("(vexa) ");
    }
    ~Vm()
    {
        if (sock >= 0)
            close(sock);
        // The program gets no chance to write anything on its way out, so a later run depends on
        // what is already in the image.
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    // Returns the text up to and including the marker and keeps what follows in pending for the
    // next call. At the deadline or on a closed connection it returns whatever has arrived,
    // without the marker.
    std::string read_until(const std::string &marker, int seconds = 10)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (pending.find(marker) == std::string::npos && std::chrono::steady_clock::now() < end) {
            // The short timeout lets the loop look at the deadline ten times a second. A sock of
            // -1 is ignored by poll, so that case simply runs into the deadline.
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
    // The reply to one command line, without the echo and the next prompt.
    std::string cmd(const std::string &line)
    {
        std::string l = line + "\n";
        EXPECT_EQ(write(sock, l.data(), l.size()), (ssize_t)l.size());
        std::string out = read_until("(vexa) ", 30);
        // The first line is the echo of the command and is cut off. The 7 characters removed at
        // the end are the prompt "(vexa) ".
        size_t nl = out.find('\n');
        out = nl == std::string::npos ? "" : out.substr(nl + 1);
        if (out.size() >= 7)
            out.erase(out.size() - 7);
        return out;
    }
    // Counter lines printed so far.
    std::vector<unsigned> counts()
    {
        std::vector<unsigned> v;
        std::string s = read_file(serial);
        size_t pos = 0;
        // Only lines closed by a newline count, so a number still being written is left for the
        // next read. Values are hexadecimal.
        for (size_t nl; (nl = s.find('\n', pos)) != std::string::npos; pos = nl + 1)
            v.push_back((unsigned)strtoul(s.substr(pos, nl - pos).c_str(), nullptr, 16));
        return v;
    }
    // Waits until at least n lines have been printed.
    std::vector<unsigned> wait_counts(size_t n)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        std::vector<unsigned> v;
        // On timeout the shorter list is returned, so callers check the size before they use an
        // index.
        while ((v = counts()).size() < n && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return v;
    }
};

TEST(SnapshotRun, SaveListLoadDeleteAndStartFromSnapshot)
{
    std::string img = make_vcow2(make_temp_dir() + "/disk.vcow2");
    unsigned saved_last;
    {
        // The inner block ends this program before the second one opens the same image.
        Vm vm({"-bios", guest("snapshot_counter_bios.bin"), "-hda", img});
        ASSERT_GE(vm.sock, 0);
        vm.wait_counts(3);
        // The guest must stand still here, or it could print more lines between reading the last
        // count and saving.
        EXPECT_EQ(vm.cmd("stop"), "");
        saved_last = vm.counts().back();
        EXPECT_EQ(vm.cmd("savevm t1"), "");
        std::string list = vm.cmd("info snapshots");
        EXPECT_NE(list.find("Snapshot devices: ide0-hd0\r\n"), std::string::npos) << list;
        EXPECT_NE(list.find("Snapshot list (from ide0-hd0):"), std::string::npos) << list;
        EXPECT_NE(list.find("t1"), std::string::npos) << list;
        // The id stays when the name is saved again.
        EXPECT_EQ(vm.cmd("savevm t1"), "");
        std::string again = vm.cmd("info snapshots");
        // Only the text before the name, which holds the id, has to match; what follows may differ
        // between the two saves.
        EXPECT_EQ(again, list.substr(0, list.find("t1")) + again.substr(list.find("t1")));
        // Three fixed lines and one row for t1. A second row would mean that saving again had
        // added a snapshot instead of replacing it.
        EXPECT_EQ(std::count(again.begin(), again.end(), '\n'), 4) << again;

        // Running on, then back to the saved point.
        EXPECT_EQ(vm.cmd("c"), "");
        size_t before = vm.counts().size();
        std::vector<unsigned> v = vm.wait_counts(before + 3);
        // The guest must be well past the saved point, or the next number could be right without
        // any restore.
        ASSERT_GT(v.back(), saved_last + 2);
        EXPECT_EQ(vm.cmd("loadvm t1"), "");
        // Loading does not take back what is already in the serial file, so the restored guest's
        // first line is found at this index.
        size_t mark = vm.counts().size();
        v = vm.wait_counts(mark + 1);
        ASSERT_GT(v.size(), mark);
        // If the last line before saving was 5 and the guest ran on to 9, the next one after the
        // load must be 6.
        EXPECT_EQ(v[mark], saved_last + 1);
        EXPECT_EQ(vm.cmd("loadvm nosuch"), "Could not find snapshot 'nosuch' on device 'ide0-hd0'\r\n");
        // The failed load before this must leave the guest running.
        EXPECT_EQ(vm.cmd("info status"), "VM status: running\r\n");
    }
    {
        Vm vm({"-bios", guest("snapshot_counter_bios.bin"), "-hda", img, "-loadvm", "t1"});
        ASSERT_GE(vm.sock, 0);
        std::vector<unsigned> v = vm.wait_counts(1);
        ASSERT_FALSE(v.empty());
        // This program has a new serial file, so its first line already comes from the restored
        // state and not from a fresh count.
        EXPECT_EQ(v[0], saved_last + 1);
        EXPECT_EQ(vm.cmd("delvm t1"), "");
        std::string list = vm.cmd("info snapshots");
        EXPECT_EQ(list.find("t1"), std::string::npos) << list;
        EXPECT_EQ(std::count(list.begin(), list.end(), '\n'), 3) << list;
    }
    // The snapshot is gone now, so starting from it must end the program with status 1 and name t1
    // in the error.
    RunResult r = run_program(program_path("vexa-pc64"),
                              {"-bios", guest("snapshot_counter_bios.bin"), "-hda", img, "-loadvm", "t1",
                               "-nographic", "-serial", "null", "-monitor", "null", "-parallel", "none"},
                              10.0);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("t1"), std::string::npos) << r.err;
}

TEST(SnapshotRun, NoDriveRefusesEveryCommand)
{
    // No disk is given, so there is nowhere to keep a snapshot. Each command has to answer with
    // its message and come back to the prompt, or the next cmd() would not get its reply.
    Vm vm({"-bios", guest("snapshot_counter_bios.bin")});
    ASSERT_GE(vm.sock, 0);
    EXPECT_EQ(vm.cmd("savevm a"), "No block device can accept snapshots\r\n");
    EXPECT_EQ(vm.cmd("loadvm a"), "No block device supports snapshots\r\n");
    EXPECT_EQ(vm.cmd("delvm a"), "No block device supports snapshots\r\n");
    EXPECT_EQ(vm.cmd("info snapshots"), "No available block device supports snapshots\r\n");
}

} // namespace
