// Debian's gdb drives both programs through the GDB stub over loopback: the
// counting stand-in BIOS (tests/guests/gdb_counter_bios.asm) is watched,
// stopped at a breakpoint, stepped, patched and detached from or killed.
#include "tests/support/test_support.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

namespace {

// Runs a program in the background with its CPUs held at reset, lets a batch-mode gdb connect over
// loopback, and checks the text gdb prints. A test picks a port with free_port, starts the guest
// through Background with counter_vm_args, and passes its commands to run_gdb, which returns when
// gdb has ended. The guest outlives a gdb session that detaches, so a second session can connect
// to the same port. Sessions end with gdb's kill, after which wait_exit expects status 0; if a
// check leaves the test early, the Background destructor ends the process.
std::string guest(const char *name) { return std::string(VEXA_GUEST_DIR) + "/" + name; }

std::string read_file(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Binding with port 0 lets the kernel choose an unused port, and getsockname reads back which one.
// The socket is closed again so that the program under test can bind the number itself.
int free_port()
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, (sockaddr *)&a, sizeof(a));
    socklen_t len = sizeof(a);
    getsockname(fd, (sockaddr *)&a, &len);
    close(fd);
    return ntohs(a.sin_port);
}

// A program running in the background, its standard error in a file.
struct Background {
    // Positive while there is a child to reap; -1 before the fork, after a failed fork and once
    // wait_exit has collected the child.
    pid_t pid = -1;
    std::string err_path;

    Background(const std::string &prog, const std::vector<std::string> &args)
    {
        // Chosen before the fork so that parent and child agree on the path; the child opens the
        // file.
        err_path = make_temp_dir() + "/stderr.txt";
        pid = fork();
        if (pid == 0) {
            int null = open("/dev/null", O_RDWR);
            int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(null, 0);
            dup2(null, 1);
            dup2(err, 2);
            std::vector<char *> argv;
            // A named local, because argv points into its buffer and the string must live until
            // execv.
            std::string path = program_path(prog);
            argv.push_back((char *)path.c_str());
            for (const std::string &a : args)
                argv.push_back((char *)a.c_str());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            // Reached when execv fails. _exit skips the exit handlers and stream flushing that the
            // child inherited from the test process.
            _exit(127);
        }
    }
    // The exit status, or -1 when it has not ended within the time.
    int wait_exit(double seconds)
    {
        // Polls without blocking every 20 ms. Death by a signal is reported as 128 plus its
        // number, so SIGKILL (9) gives 137. After a timeout pid is kept, and the destructor still
        // ends the child.
        auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (std::chrono::steady_clock::now() < end) {
            int st;
            if (waitpid(pid, &st, WNOHANG) == pid) {
                // The kernel may reuse a reaped process number, so it is forgotten here and the
                // destructor cannot signal an unrelated process.
                pid = -1;
                return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return -1;
    }
    ~Background()
    {
        // The test for a positive pid matters: kill with -1 would signal every process the user
        // may signal. The waitpid after it reaps the child, so it is gone before the next program
        // starts.
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
};

// Runs gdb in batch mode on the commands after the connection set-up.
std::string run_gdb(const char *prog, int port, const std::string &commands)
{
    std::string dir = make_temp_dir();
    std::ofstream script(dir + "/cmds.gdb");
    // The architecture is set before connecting, so gdb reads the stub's register block in the
    // right layout. Nothing waits for the stub to listen, since gdb by default retries a refused
    // TCP connection for a while.
    script << "set osabi none\n"
           << "set architecture " << (std::string(prog) == "vexa-pc64" ? "i386:x86-64" : "i386") << "\n"
           << "set confirm off\n"
           << "target remote 127.0.0.1:" << port << "\n"
           << commands;
    // Flushes the script to disk before gdb reads it.
    script.close();
    RunResult r = run_program("/usr/bin/gdb", {"-nx", "-batch", "-x", dir + "/cmds.gdb"}, 60.0);
    // Standard error is appended after standard output, so the order between the two streams is
    // lost; searches that depend on order must stay within one of them.
    return r.out + r.err;
}

// The value gdb printed for register name in "info registers" output.
std::string register_value(const std::string &out, const std::string &name)
{
    // The newline in the pattern ties the name to the start of a line. The first match wins, so
    // for a register printed several times the caller passes the text from the wanted print
    // onward. No match gives an empty string.
    std::smatch m;
    if (std::regex_search(out, m, std::regex("\\n" + name + "\\s+(0x[0-9a-f]+)")))
        return m[1];
    return "";
}

const char *const programs[] = {"vexa-pc64", "vexa-pc32"};

// The counter BIOS held at reset, its gdb stub on port; extra options before it.
std::vector<std::string> counter_vm_args(int port, std::vector<std::string> extra = {})
{
    // -S keeps the guest from running until gdb continues it, so its first writes cannot be
    // missed.
    std::vector<std::string> args = {"-nographic", "-bios", guest("gdb_counter_bios.bin"), "-monitor", "none",
                                     "-serial", "null", "-S"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back("-gdb");
    args.push_back("tcp:127.0.0.1:" + std::to_string(port));
    return args;
}

TEST(Gdb, WatchpointsStopWithTheirKindAndValue)
{
    for (const char *prog : programs) {
        SCOPED_TRACE(prog);
        int port = free_port();
        Background vm(prog, counter_vm_args(port));
        // Each watchpoint is deleted before the next is set, so a stop can come from one alone.
        // gdb does not reuse numbers, hence 1, 2 and 3 in the expected text.
        std::string out = run_gdb(prog, port,
                                  "watch *(int*)0x1000\ncontinue\ncontinue\ndelete\n"
                                  "rwatch *(int*)0x1004\ncontinue\ndelete\n"
                                  "awatch *(int*)0x1000\ncontinue\ndelete\n"
                                  "kill\n");
        EXPECT_NE(out.find("Hardware watchpoint 1: *(int*)0x1000\n\nOld value = 0\nNew value = 1"),
                  std::string::npos) << out;
        EXPECT_NE(out.find("Old value = 1\nNew value = 2"), std::string::npos) << out;
        // 287454020 is 0x11223344 in decimal.
        EXPECT_NE(out.find("Hardware read watchpoint 2: *(int*)0x1004\n\nValue = 287454020"),
                  std::string::npos) << out;
        // The compare after the increment reads it.
        EXPECT_NE(out.find("Hardware access (read/write) watchpoint 3: *(int*)0x1000\n\nValue = 2"),
                  std::string::npos) << out;
        EXPECT_EQ(vm.wait_exit(10), 0) << "'kill' ends the program";
        EXPECT_NE(read_file(vm.err_path).find("\nVEXA: Terminated via GDBstub\n"), std::string::npos);
    }
}

TEST(Gdb, BreakpointStepRegistersMemoryAndSegments)
{
    for (const char *prog : programs) {
        SCOPED_TRACE(prog);
        int port = free_port();
        Background vm(prog, counter_vm_args(port, {"-smp", "2"}));
        std::string pc = std::string(prog) == "vexa-pc64" ? "rip" : "eip";
        std::string ax = std::string(prog) == "vexa-pc64" ? "rax" : "eax";
        // The breakpoint stops at 0xf0400 and one step leads to 0xf0406. With the breakpoint
        // deleted, two more steps take the jump back and the increment again, ending at 0xf0406
        // once more.
        std::string out = run_gdb(prog, port,
                                  "hbreak *0xf0400\ncontinue\n"
                                  "info registers " + pc + " cs ds\n"
                                  "stepi\ninfo registers " + pc + "\n"
                                  "delete\nstepi\nstepi\ninfo registers " + pc + "\n"
                                  "set var *(int*)0x3000 = 0x55aa\nx/2xw 0x3000\n"
                                  "set $" + ax + " = 0x1234\np/x $" + ax + "\n"
                                  "set $ds = 0x18\ninfo registers ds\nmonitor info registers\nmonitor info status\n"
                                  "set $es = 0x40\ninfo registers es\n"
                                  "info threads\n"
                                  "detach\n");
        EXPECT_NE(out.find("Breakpoint 1, 0x"), std::string::npos) << out;
        // The program counter is printed three times; each search starts one character past the
        // previous hit to find the next print.
        size_t first = out.find("\n" + pc);
        ASSERT_NE(first, std::string::npos) << out;
        EXPECT_EQ(register_value(out.substr(first), pc), "0xf0400");
        EXPECT_EQ(register_value(out, "cs"), "0x8");
        // This is the first print of ds, made before the session sets it to 0x18; the later value
        // is checked as plain text below.
        EXPECT_EQ(register_value(out, "ds"), "0x10");
        size_t second = out.find("\n" + pc, first + 1);
        ASSERT_NE(second, std::string::npos) << out;
        EXPECT_EQ(register_value(out.substr(second), pc), "0xf0406") << "one instruction: inc dword [0x2000]";
        size_t third = out.find("\n" + pc, second + 1);
        ASSERT_NE(third, std::string::npos) << out;
        EXPECT_EQ(register_value(out.substr(third), pc), "0xf0406") << "the jmp back and the inc again";
        EXPECT_NE(out.find("0x3000:\t0x000055aa\t0x00000000"), std::string::npos) << out;
        EXPECT_NE(out.find("= 0x1234"), std::string::npos) << out;
        EXPECT_NE(out.find("\nds             0x18"), std::string::npos) << out;
        EXPECT_NE(out.find("DS =0018 00100000 ffffffff"), std::string::npos) << "the monitor sees the new base\n"
                                                                              << out;
        EXPECT_NE(out.find("VM status: paused"), std::string::npos) << out;
        EXPECT_NE(out.find("\nes             0x10"), std::string::npos) << "a selector past the GDT stays as it was\n" << out;
        EXPECT_NE(out.find("1    Thread 1 (CPU#0 [running])"), std::string::npos) << out;
        EXPECT_NE(out.find("2    Thread 2 (CPU#1 [halted ])"), std::string::npos) << out;
        EXPECT_NE(out.find("detached"), std::string::npos) << out;

        // Detached, the guest counts on, through the new DS base; a second
        // client is served and starts at the first CPU again.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        // With the DS base now 0x100000, the guest's increment of [0x2000] lands at 0x102000.
        out = run_gdb(prog, port, "x/xw 0x102000\ninfo registers " + pc + "\nkill\n");
        std::smatch m;
        ASSERT_TRUE(std::regex_search(out, m, std::regex("0x102000:\\s+0x([0-9a-f]+)"))) << out;
        EXPECT_GT(std::stoul(m[1], nullptr, 16), 1000u) << out;
        // The loop can be interrupted at 0xf0400 or 0xf0406, so the last digit is left out of the
        // comparison.
        EXPECT_EQ(register_value(out, pc).substr(0, 6), "0xf040") << out;
        EXPECT_EQ(vm.wait_exit(10), 0);
    }
}

// A call whose callee the translator runs on in the caller's block: steps
// still stop at each instruction of the callee, and a breakpoint set inside it
// later stops there when the call runs at full speed.
TEST(Gdb, StepAndBreakInsideACalledFunction)
{
    for (const char *prog : programs) {
        SCOPED_TRACE(prog);
        int port = free_port();
        Background vm(prog, counter_vm_args(port));
        std::string pc = std::string(prog) == "vexa-pc64" ? "rip" : "eip";
        // The guest first runs to its counting loop, where the segments are already set up, and is
        // then moved to the call at 0xf0500. The call is 5 bytes long, so its return site is
        // 0xf0505.
        std::string out = run_gdb(prog, port,
                                  "hbreak *0xf0400\ncontinue\ndelete\n"
                                  "set $" + pc + " = 0xf0500\n"
                                  "stepi\ninfo registers " + pc + "\n"
                                  "stepi\nstepi\ninfo registers " + pc + "\n"
                                  "hbreak *0xf0516\ncontinue\ninfo registers " + pc + "\n"
                                  "x/xw 0x2004\nkill\n");
        std::vector<std::string> pcs;
        // Collects the program counter from each print in order; the size check below guards the
        // three indexed reads.
        for (size_t at = out.find("\n" + pc); at != std::string::npos; at = out.find("\n" + pc, at + 1))
            pcs.push_back(register_value(out.substr(at), pc));
        ASSERT_EQ(pcs.size(), 3u) << out;
        EXPECT_EQ(pcs[0], "0xf0510") << "the call steps into the callee";
        EXPECT_EQ(pcs[1], "0xf0505") << "inc and ret step back to the return site";
        EXPECT_EQ(pcs[2], "0xf0516") << "the breakpoint at the callee's ret";
        // One increment came from stepping and one from the full-speed call, which stops at the
        // ret, after its increment.
        EXPECT_NE(out.find("0x2004:\t0x00000002"), std::string::npos) << out;
        EXPECT_EQ(vm.wait_exit(10), 0);
    }
}

TEST(Gdb, AnUnopenableDeviceEndsStartUp)
{
    // Run in the foreground, as the program is expected to end by itself before any gdb could
    // connect.
    RunResult r = run_program(program_path("vexa-pc32"),
                              {"-nographic", "-bios", guest("gdb_counter_bios.bin"), "-monitor", "none",
                               "-serial", "null", "-gdb", "nonsense:"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("vexa: could not open gdbserver on device 'nonsense:'\n"), std::string::npos) << r.err;
}

} // namespace
