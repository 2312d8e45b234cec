// Real-guest runs shared by the tests.
#include "tests/support/guest_run.h"

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// Builds the argument array execv expects: the path as argv[0], then the arguments, then the null
// pointer that ends the list. The pointers borrow from path and args, so both strings and vector
// must stay alive and unchanged until execv has run.
std::vector<char *> argv_of(const std::string &path, const std::vector<std::string> &args)
{
    std::vector<char *> argv{const_cast<char *>(path.c_str())};
    for (auto &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    return argv;
}

// Takes a waitpid status of a child that has ended and folds both ways of ending into one number:
// exit(3) gives 3, death by SIGKILL (9) gives 128 + 9 = 137.
int decode_status(int status)
{
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void stop_child(pid_t pid)
{
    // A pid of -1 means never started or already reaped. It must not reach kill, where -1
    // addresses every process we may signal and 0 our own process group.
    if (pid <= 0)
        return;
    int status;
    // A child that has ended by itself is only reaped here. One still running is killed, and the
    // blocking waitpid below then keeps it from staying behind as a zombie.
    if (waitpid(pid, &status, WNOHANG) == pid)
        return;
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
}

}   // namespace

std::string guest_file(const std::string &name)
{
    return std::string(VEXA_SOURCE_DIR) + "/.deps/guest/" + name;
}

std::string read_file(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

std::string tail(const std::string &s, size_t n)
{
    // The size is compared first because size_t would wrap: 10 bytes with n = 3 start at 7, while
    // n = 20 starts at 0 and gives the whole string.
    return s.substr(s.size() > n ? s.size() - n : 0);
}

// Binds a probe to loopback port (0: the kernel picks one) and closes it:
// the port it got, or -1 when that port was taken.
static int probe_port(int port)
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(port));
    socklen_t len = sizeof(a);
    // For port 0 only getsockname can tell which port the kernel chose, as it writes the bound
    // address back into a.
    bool ok = bind(s, (sockaddr *)&a, sizeof(a)) == 0 && getsockname(s, (sockaddr *)&a, &len) == 0;
    close(s);
    return ok ? ntohs(a.sin_port) : -1;
}

// A port the kernel gave out for the asking may go to any socket of a
// parallel test (a client's connect takes one from the same range) before
// the program that is to listen there binds it, or to this process's next
// probe. So the ports come from below the kernel's range, from a place of
// their own in each test process, and none twice in a process.
int free_port()
{
    enum { LOW = 10000, SPAN = 20000 };
    static std::mutex lock;
    // Consecutive process ids start 613 ports apart, so test processes running side by side rarely
    // probe the same places. With the usual span of 20000, pid 1000 starts at 613000 % 20000 =
    // 13000, which is port 23000.
    static unsigned next = unsigned(getpid()) * 613u;
    int ephemeral_low = 32768;
    if (FILE *f = fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
        if (fscanf(f, "%d", &ephemeral_low) != 1)
            ephemeral_low = 32768;
        fclose(f);
    }
    // With the default lower bound of 32768 the span stays 20000, giving ports 10000 to 29999. A
    // bound of 15000 cuts it to 5000, and one at or below 10000 makes the loop run zero times.
    int span = ephemeral_low - LOW < SPAN ? ephemeral_low - LOW : SPAN;
    std::lock_guard<std::mutex> hold(lock);
    for (int tries = 0; span > 0 && tries < span; tries++) {
        // next moves on whether or not the probe succeeds, so a taken port is passed over and the
        // following call begins after the one returned here.
        int port = probe_port(LOW + int(next++ % unsigned(span)));
        if (port > 0)
            return port;
    }
    return probe_port(0);   // no room below the kernel's range: one of its own
}

int connect_loopback(int port)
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

std::vector<std::string> on_some_cpu(const std::string &program, std::vector<std::string> args,
                                     unsigned spread)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    // Holds the real CPU numbers, since the permitted set may have gaps. With CPUs 0, 2, 4 and 6,
    // pid 1000 and spread 1, the index is 1001 % 4 = 1 and the choice is CPU 2.
    std::vector<int> cpus;
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        for (int i = 0; i < CPU_SETSIZE; i++)
            if (CPU_ISSET(i, &set))
                cpus.push_back(i);
    if (cpus.empty())
        return args;
    int cpu = cpus[((size_t)getpid() + spread) % cpus.size()];
    args.insert(args.begin(), {"-c", std::to_string(cpu), program});
    return args;
}

namespace {

// The Unix-socket counterpart of connect_loopback. A failed attempt closes its socket, so the
// constructor that retries it in a loop starts afresh each time and leaks no descriptor.
int connect_local(const std::string &path)
{
    sockaddr_un u = {};
    u.sun_family = AF_UNIX;
    snprintf(u.sun_path, sizeof(u.sun_path), "%s", path.c_str());
    int s = socket(AF_UNIX, SOCK_STREAM, 0);
    if (connect(s, (sockaddr *)&u, sizeof(u)) == 0)
        return s;
    close(s);
    return -1;
}

}   // namespace

std::vector<std::string> linux_script_args(const std::string &word, const std::string &initrd,
                                           const std::string &script)
{
    // The kernel hands the words after "--" to init, here busybox, which therefore runs as "sh -c
    // SCRIPT". The quotes keep the script together as a single argument.
    return {"-kernel", guest_file("vmlinuz-" + word), "-initrd", guest_file(initrd), "-append",
            "console=ttyS0 quiet cryptomgr.notests no_timer_check rdinit=/bin/busybox -- sh -c \"" + script +
                "\""};
}

std::string boot_linux(const std::string &word, const std::string &initrd, const std::string &append,
                       const std::vector<std::string> &extra, RunResult *result, std::string serial)
{
    std::string kernel = guest_file("vmlinuz-" + word), initramfs = guest_file(initrd);
    // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns a string. After a missing file the run still goes ahead, and the
    // message names the script to run.
    EXPECT_EQ(access(kernel.c_str(), R_OK), 0) << kernel << ": run scripts/fetch_guest.sh";
    EXPECT_EQ(access(initramfs.c_str(), R_OK), 0) << initramfs << ": run scripts/fetch_guest.sh";
    if (serial.empty())
        serial = make_temp_dir() + "/serial.txt";
    std::vector<std::string> args = {"-kernel", kernel, "-initrd", initramfs, "-append",
                                     "console=ttyS0 quiet " + append};
    args.insert(args.end(), extra.begin(), extra.end());
    args.insert(args.end(), {"-nographic", "-serial", "file:" + serial, "-monitor", "none"});
    // After 300 seconds run_program kills the guest and reports 137. The serial file is read in
    // either case, so the caller sees how far the boot came.
    RunResult r = run_program(program_path("vexa-" + word), args, 300.0);
    if (result)
        *result = r;
    return read_file(serial);
}

// Fills the file from a 64-bit xorshift generator, so the same seed gives the same bytes again.
// The seed must not be 0, since the shifts and XORs would then yield 0 for ever. Only whole groups
// of 8 bytes are filled: a size of 20 gets 16 generated bytes and 4 zeros.
std::string random_image(const std::string &path, size_t size, uint64_t seed)
{
    std::string data(size, '\0');
    uint64_t x = seed;
    for (size_t i = 0; i + 8 <= data.size(); i += 8) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        for (int b = 0; b < 8; b++)
            data[i + b] = (char)(x >> (8 * b));
    }
    std::ofstream(path, std::ios::binary) << data;
    return path;
}

std::string md5_of(const std::string &path)
{
    RunResult r = run_program("/usr/bin/md5sum", {path});
    EXPECT_EQ(r.status, 0) << r.err;
    // md5sum prints the 32 hex digits first and the file name after them.
    return r.out.substr(0, 32);
}

std::string ext2_image(const std::string &dir)
{
    std::string tree = dir + "/tree", img = dir + "/ext2.img";
    // mkdir fails when the folder is already there, so each call needs a dir without a "tree" in
    // it.
    EXPECT_EQ(run_program("/bin/mkdir", {tree}).status, 0);
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before mke2fs copies the tree.
    std::ofstream(tree + "/hello") << "made on the host\n";
    RunResult mk = run_program("/usr/sbin/mke2fs", {"-q", "-F", "-t", "ext2", "-d", tree, img, "8M"});
    EXPECT_EQ(mk.status, 0) << mk.err;
    return img;
}

void expect_ext2_file_written(const std::string &image)
{
    // -f checks even a file system marked clean, and -n opens it read-only and answers no to every
    // question, so the check cannot repair what the guest left.
    RunResult fsck = run_program("/usr/sbin/e2fsck", {"-fn", image});
    EXPECT_EQ(fsck.status, 0) << fsck.out << fsck.err;
    RunResult cat = run_program("/usr/sbin/debugfs", {"-R", "cat /file", image});
    // ASSERT leaves only this function. The calling test carries on with the failure recorded.
    ASSERT_EQ(cat.status, 0) << cat.err;
    std::string want;
    for (int i = 0; i < 2000; i++)
        want += "line " + std::to_string(i) + " written by the guest\n";
    EXPECT_EQ(cat.out, want);
}

// The text ends in "; " so that a script can be appended directly, and it has no double quotes
// because linux_script_args puts it inside a pair. The loop gives the disk 300 waits of 0.1 s,
// about 30 s, and then goes on even if /dev/sda never appeared.
const char *const linux_ide_prelude =
    "/bin/busybox --install -s /bin; mkdir -p /proc /sys /dev /tmp; mount -t proc p /proc; "
    "mount -t sysfs s /sys; mount -t devtmpfs d /dev; modprobe ata_piix; modprobe sd_mod; i=0; "
    "while [ ! -b /dev/sda ] && [ $i -lt 300 ]; do sleep 0.1; i=$((i+1)); done; ";

// ---- Nbdkit ------------------------------------------------------------------

Nbdkit::Nbdkit(const std::vector<std::string> &args, bool oldstyle) : port(free_port())
{
    // -f keeps nbdkit in the process forked here, so pid stays the server's own and the destructor
    // can signal and reap it.
    std::vector<std::string> a = {"-f", "--exit-with-parent", "-i", "127.0.0.1", "-p", std::to_string(port)};
    if (oldstyle)
        a.insert(a.begin() + 2, "--oldstyle");
    // The caller's arguments come last because nbdkit wants its own options before the plugin name
    // and the plugin's parameters.
    a.insert(a.end(), args.begin(), args.end());
    std::string path = "/usr/bin/nbdkit";
    pid = fork();
    if (pid == 0) {
        execv(path.c_str(), argv_of(path, a).data());
        // Reached only when execv failed. _exit skips the exit handlers and stdio buffers copied
        // from the test process, which exit would run and flush a second time.
        _exit(127);
    }
    // A connection that succeeds proves the server listens, and it is dropped at once. When the
    // tries run out the constructor returns all the same, and the test's first use of the port
    // shows the failure.
    for (int i = 0; i < 200; i++) {   // until it listens, at most 10 s
        int s = connect_loopback(port);
        if (s >= 0) {
            close(s);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

Nbdkit::~Nbdkit()
{
    if (pid > 0) {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
    }
}

// ---- MonitorVm ---------------------------------------------------------------

MonitorVm::MonitorVm(const std::string &program, std::vector<std::string> args,
                     const MonitorVmOptions &options)
{
    int port = free_port();
    dir = make_temp_dir();
    serial = dir + "/com1";
    err = dir + "/stderr";
    std::string pipe_path = dir + "/mon";
    args.insert(args.end(), {"-nographic", "-serial", "file:" + serial, "-parallel", "none", "-monitor",
                             options.pipe_monitor ? "pipe:" + pipe_path
                                                  : "tcp:127.0.0.1:" + std::to_string(port) + ",server,nowait"});
    std::string path = program_path(program);
    pid = fork();
    if (pid == 0) {
        if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0)
            _exit(126);
        int null_fd = open("/dev/null", O_RDWR);
        // Input and output go to /dev/null, so the program neither takes the test's input nor
        // mixes with its output. Standard error stays the test's unless the options send it to the
        // file.
        dup2(null_fd, 0);
        dup2(null_fd, 1);
        if (options.stderr_to_file)
            dup2(open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 2);
        execv(path.c_str(), argv_of(path, args).data());
        _exit(127);
    }
    // Ends on a connection, when the child has ended, or after 200 tries 50 ms apart, about 10 s.
    // Without a connection sock stays -1, and read_until and send then do nothing with the socket.
    for (int i = 0; i < 200 && sock < 0 && waitpid(pid, nullptr, WNOHANG) == 0; i++) {
        sock = options.pipe_monitor ? connect_local(pipe_path) : connect_loopback(port);
        if (sock < 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Taking the greeting and first prompt out of the stream here matters for cmd: otherwise its
    // wait for a prompt would end on this one, and each reply would come one command late.
    if (sock >= 0)
        banner = read_until("(vexa) ");
}

MonitorVm::~MonitorVm()
{
    if (sock >= 0)
        close(sock);
    stop_child(pid);
}

// Collects input in pending and cuts off the part up to the marker; later bytes stay for the next
// call. With "ok\n(vexa) next" pending and the 7-byte marker "(vexa) " at 3, it returns 10 bytes
// and keeps "next". Searching the whole buffer also finds a marker that arrived in two reads. When
// time runs out or the connection ends, everything pending is returned and removed.
std::string MonitorVm::read_until(const std::string &marker, int seconds)
{
    auto end = Clock::now() + std::chrono::seconds(seconds);
    while (sock >= 0 && pending.find(marker) == std::string::npos && Clock::now() < end) {
        pollfd p = {sock, POLLIN, 0};
        // Waits in slices of 100 ms so that the deadline in the loop condition is looked at even
        // when the monitor stays silent.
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

void MonitorVm::send(const std::string &text)
{
    if (sock >= 0 && write(sock, text.data(), text.size()) != (ssize_t)text.size())
        ADD_FAILURE() << "monitor write failed";
}

// The monitor echoes the line, so the reply starts after the first newline, and the 7 characters
// of "(vexa) " are cut from its end. "info\nrunning\n(vexa) " becomes "running\n"; output without
// any newline becomes "".
std::string MonitorVm::cmd(const std::string &line, int seconds)
{
    send(line + "\n");
    std::string out = read_until("(vexa) ", seconds);
    size_t nl = out.find('\n');
    out = nl == std::string::npos ? "" : out.substr(nl + 1);
    if (out.size() >= 7)
        out.erase(out.size() - 7);
    return out;
}

// Rereads the whole file every 50 ms, and looks at least once even when seconds is 0. Passing the
// length of an earlier serial_text() as from leaves out matches in output that was already there.
bool MonitorVm::wait_serial(const std::string &text, int seconds, size_t from) const
{
    auto end = Clock::now() + std::chrono::seconds(seconds);
    do {
        std::string s = serial_text();
        if (s.size() > from && s.find(text, from) != std::string::npos)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (Clock::now() < end);
    return false;
}

int MonitorVm::wait_exit(int seconds)
{
    auto end = Clock::now() + std::chrono::seconds(seconds);
    int status;
    while (Clock::now() < end) {
        if (waitpid(pid, &status, WNOHANG) == pid) {
            // The child is reaped and the kernel may give its number to another process, so pid is
            // cleared to keep the destructor from signalling it. After a timeout pid stays set and
            // the destructor still stops the program.
            pid = -1;
            return decode_status(status);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return -1;
}

// ---- PtyVm -------------------------------------------------------------------

PtyVm::PtyVm(const std::string &program, const std::vector<std::string> &args)
{
    std::string path = program_path(program);
    // forkpty makes the new terminal the child's standard input, output and error as well as its
    // controlling terminal. The test holds the other end in master.
    pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
        execv(path.c_str(), argv_of(path, args).data());
        _exit(127);
    }
}

PtyVm::~PtyVm()
{
    stop_child(pid);
    if (master >= 0)
        close(master);
}

// out only grows and is never cut, so an offset taken from out.size() before sending keys stays
// valid as from. Text that has already been read counts without another read.
bool PtyVm::wait_for(const std::string &text, int seconds, size_t from)
{
    auto end = Clock::now() + std::chrono::seconds(seconds);
    while (out.size() < from || out.find(text, from) == std::string::npos) {
        // Recomputed each round, so the time spent on earlier reads comes off the next poll and
        // steady output cannot stretch the limit.
        int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
        if (left <= 0)
            return false;
        pollfd p = {master, POLLIN, 0};
        if (poll(&p, 1, left) <= 0)
            continue;
        char buf[4096];
        ssize_t n = read(master, buf, sizeof(buf));
        if (n <= 0)
            return false;   // the program has gone
        out.append(buf, n);
    }
    return true;
}

void PtyVm::send(const std::string &keys)
{
    if (write(master, keys.data(), keys.size()) != (ssize_t)keys.size())
        ADD_FAILURE() << "terminal write failed";
}

int PtyVm::wait_exit(int seconds)
{
    auto end = Clock::now() + std::chrono::seconds(seconds);
    int st;
    // Once the child is reaped pid is -1, so a later call skips the loop and returns the stored
    // status again.
    while (pid > 0 && Clock::now() < end) {
        if (waitpid(pid, &st, WNOHANG) == pid) {
            pid = -1;
            status = decode_status(st);
            break;
        }
        pollfd p = {master, POLLIN, 0};
        // The terminal has to be emptied while waiting: a program blocked on writing to a full one
        // would never reach its end. The 50 ms poll also paces the waitpid calls.
        if (poll(&p, 1, 50) > 0) {
            char buf[4096];
            ssize_t n = read(master, buf, sizeof(buf));
            if (n > 0)
                out.append(buf, n);
        }
    }
    return pid > 0 ? -1 : status;
}
