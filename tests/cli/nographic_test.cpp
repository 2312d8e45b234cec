// The real program on a terminal: -nographic puts the multiplexer on it.
#include "tests/support/test_support.h"

#include <gtest/gtest.h>
#include <cstring>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace {

// Holds the raw wait status, to be read with WIFEXITED and WEXITSTATUS; it stays -1 until the
// child is reaped.
struct PtyRun {
    std::string out;
    int status = -1;
    bool same_termios = false;
};

// Runs the program on a new pseudo-terminal, types each key string after a
// pause, then collects output until it exits (or 5 s pass).
PtyRun run_on_pty(const std::vector<std::string> &args, const std::vector<std::string> &keys)
{
    PtyRun r;
    int master;
    pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
        std::string path = program_path("vexa-pc64");
        std::vector<char *> argv{const_cast<char *>(path.c_str())};
        for (auto &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(path.c_str(), argv.data());
        // Reached only when execv fails; _exit ends the forked copy without running the test
        // process's exit handlers.
        _exit(127);
    }
    struct termios before;
    tcgetattr(master, &before);
    // The time limit is for silence, not in total: each chunk read starts a new wait of ms.
    // Returns true once the terminal is quiet, false when read meets the end or an error, as after
    // the child has closed its side.
    auto drain = [&](int ms) {
        struct pollfd p = {master, POLLIN, 0};
        while (poll(&p, 1, ms) > 0) {
            char buf[1024];
            ssize_t n = read(master, buf, sizeof(buf));
            if (n <= 0)
                return false;
            r.out.append(buf, n);
        }
        return true;
    };
    drain(500);
    for (auto &k : keys) {
        if (write(master, k.data(), k.size()) != (ssize_t)k.size())
            break;
        if (!drain(300))
            break;
    }
    // Output is drained between the polls so that the child cannot block on a full terminal buffer
    // while it is exiting.
    for (int i = 0; i < 50; i++) {
        if (waitpid(pid, &r.status, WNOHANG) == pid)
            break;
        drain(100);
        if (i == 49) {
            // After the last round the child is killed and reaped, so WIFEXITED is false for the
            // caller.
            kill(pid, SIGKILL);
            waitpid(pid, &r.status, 0);
        }
    }
    struct termios after;
    tcgetattr(master, &after);
    // Compares the four flag words only, not the control characters or speeds.
    r.same_termios = before.c_iflag == after.c_iflag && before.c_oflag == after.c_oflag &&
                     before.c_lflag == after.c_lflag && before.c_cflag == after.c_cflag;
    close(master);
    return r;
}

} // namespace

TEST(Nographic, EscapeCommandsOnTheTerminal)
{
    // \x01 is Ctrl-A; the hex escape stops at h, t or x, as none is a hex digit, so each string is
    // two bytes.
    PtyRun r = run_on_pty({"-nographic"}, {"\x01h", "\x01t", "\x01x"});
    ASSERT_TRUE(WIFEXITED(r.status)) << r.out;
    EXPECT_EQ(WEXITSTATUS(r.status), 0);
    EXPECT_NE(r.out.find("C-a h    print this help"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("C-a x    exit emulator"), std::string::npos);
    EXPECT_NE(r.out.find("VEXA: Terminated"), std::string::npos);
    EXPECT_TRUE(r.same_termios);
}

TEST(Nographic, InterruptSignalRestoresTheTerminal)
{
    int master;
    pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
        std::string path = program_path("vexa-pc64");
        execl(path.c_str(), path.c_str(), "-nographic", (char *)nullptr);
        _exit(127);
    }
    struct termios before, after;
    tcgetattr(master, &before);
    // Gives the program time to start and set up the terminal before the signal.
    usleep(500 * 1000);
    kill(pid, SIGINT);
    int status = 0;
    for (int i = 0; i < 20 && waitpid(pid, &status, WNOHANG) != pid; i++)
        usleep(50 * 1000);
    EXPECT_TRUE(WIFEXITED(status));   // ended within a second, by itself
    if (!WIFEXITED(status)) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    tcgetattr(master, &after);
    // The local flags include echo and line-by-line input.
    EXPECT_EQ(before.c_lflag, after.c_lflag);
    EXPECT_EQ(before.c_iflag, after.c_iflag);
    close(master);
}
