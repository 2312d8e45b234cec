// Real-guest runs shared by the tests: Debian's kernels and initramfs images
// from .deps/guest (scripts/fetch_guest.sh), the program with its monitor on
// a loopback port, or on a pseudo-terminal behind -nographic.
#pragma once
#include "tests/support/test_support.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

// .deps/guest/NAME.
std::string guest_file(const std::string &name);
// The whole file ("" when missing).
std::string read_file(const std::string &path);
// The last n bytes: enough of a console log to see what went wrong.
std::string tail(const std::string &s, size_t n = 3000);
// A loopback TCP port that was free a moment ago and that this process has
// not handed out before, below the range the kernel picks client ports from.
int free_port();
// A connected socket to 127.0.0.1:PORT, or -1.
int connect_loopback(int port);

// Arguments for /usr/bin/taskset that start PROGRAM with ARGS on one of the
// CPUs this process may use, picked by its process id plus SPREAD: every
// instance pins itself to the first CPU it may use, so parallel guests would
// otherwise share one core. ARGS alone when no CPU is known.
std::vector<std::string> on_some_cpu(const std::string &program, std::vector<std::string> args,
                                     unsigned spread = 0);

// Polls OK every 10 ms until it holds; false after LIMIT.
template <typename F> bool wait_until(F ok, std::chrono::milliseconds limit)
{
    auto end = std::chrono::steady_clock::now() + limit;
    while (!ok()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Arguments that boot Debian's kernel for WORD ("pc64", "pc32") with the
// initramfs INITRD (a .deps/guest name) and busybox running SCRIPT as init.
// The script is one sh -c line: no double quotes. The crypto self-tests and
// the 40 ms timer-line check are skipped: slow, and nothing of ours.
std::vector<std::string> linux_script_args(const std::string &word, const std::string &initrd,
                                           const std::string &script);
// Boots Debian's kernel for WORD with the initramfs INITRD, the command line
// "console=ttyS0 quiet APPEND" and EXTRA arguments, until the program ends:
// what COM1 showed (written to SERIAL, or a fresh file). The run goes in
// *result when asked for.
std::string boot_linux(const std::string &word, const std::string &initrd, const std::string &append,
                       const std::vector<std::string> &extra, RunResult *result = nullptr,
                       std::string serial = "");

// SIZE bytes at PATH that no two sectors share, so a misplaced or repeated
// sector shows; the path.
std::string random_image(const std::string &path, size_t size, uint64_t seed);
// The host's md5sum of a file, in hex.
std::string md5_of(const std::string &path);
// An 8 MiB ext2 image DIR/ext2.img holding /hello ("made on the host").
std::string ext2_image(const std::string &dir);
// After the guest wrote into an ext2_image: e2fsck finds it clean and /file
// holds the guest's 2000 lines.
void expect_ext2_file_written(const std::string &image);

// A script prefix for the IDE initramfs: /proc, /sys and /dev mounted,
// ata_piix and sd_mod loaded, and /dev/sda there.
extern const char *const linux_ide_prelude;

// nbdkit in the foreground on a free loopback port with the plugin
// arguments given, stopped with the test.
struct Nbdkit {
    pid_t pid = -1;
    int port;

    // The old-style greeting unless oldstyle is false (nbdkit's own default).
    explicit Nbdkit(const std::vector<std::string> &args, bool oldstyle = true);
    ~Nbdkit();
    Nbdkit(const Nbdkit &) = delete;
    Nbdkit &operator=(const Nbdkit &) = delete;
    // The export as an NBD URI (nbdinfo, nbdcopy) and as our drive name.
    std::string uri() const { return "nbd://127.0.0.1:" + std::to_string(port); }
    std::string drive() const { return "nbd:127.0.0.1:" + std::to_string(port); }
};

struct MonitorVmOptions {
    std::string cwd;               // the program's working folder ("" = ours)
    bool pipe_monitor = false;     // the monitor on a local socket ("pipe:") instead of TCP
    bool stderr_to_file = false;   // its standard error in err instead of ours
};

// The program with COM1 in a file and its monitor on a loopback port.
struct MonitorVm {
    pid_t pid = -1;
    int sock = -1;
    std::string dir;      // a fresh folder of this run: com1, stderr
    std::string serial;
    std::string err;
    std::string banner;   // what the monitor said up to its first prompt
    std::string pending;

    MonitorVm(const std::string &program, std::vector<std::string> args,
              const MonitorVmOptions &options = {});
    ~MonitorVm();
    MonitorVm(const MonitorVm &) = delete;
    MonitorVm &operator=(const MonitorVm &) = delete;
    // Monitor output up to and including MARKER (or all there is after SECONDS).
    std::string read_until(const std::string &marker, int seconds = 10);
    // The reply to one command line, without its echo and the next prompt.
    std::string cmd(const std::string &line, int seconds = 30);
    // Sends text to the monitor without waiting for a prompt.
    void send(const std::string &text);
    std::string serial_text() const { return read_file(serial); }
    std::string stderr_text() const { return read_file(err); }
    // Waits until COM1 has shown TEXT (after byte FROM); false after SECONDS.
    bool wait_serial(const std::string &text, int seconds, size_t from = 0) const;
    // Waits for the program to end; its exit status, or -1 after SECONDS.
    int wait_exit(int seconds);
};

// The program on a new pseudo-terminal: -nographic puts its multiplexer
// (COM1 and the monitor behind Ctrl-A) there.
struct PtyVm {
    pid_t pid = -1;
    int master = -1;
    std::string out;
    int status = -1;

    PtyVm(const std::string &program, const std::vector<std::string> &args);
    ~PtyVm();
    PtyVm(const PtyVm &) = delete;
    PtyVm &operator=(const PtyVm &) = delete;
    // Reads until TEXT has been seen after byte FROM; false after SECONDS.
    bool wait_for(const std::string &text, int seconds, size_t from = 0);
    void send(const std::string &keys);
    // Reads on until the program ends; its exit status, or -1 after SECONDS.
    int wait_exit(int seconds);
};
