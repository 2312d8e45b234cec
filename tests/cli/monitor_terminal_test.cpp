// The monitor's line editor as a user sees it: a real terminal emulator
// (tmux) runs the program with -nographic, or telnet on a "telnet:" monitor,
// and the screen is read back after each key.
#include "tests/support/guest_run.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <chrono>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

struct Tmux {
    std::string socket = "vexa-mon-" + std::to_string(getpid()) + "-" + std::to_string(rand());
    std::vector<std::string> base() const { return {"-L", socket}; }

    RunResult tmux(std::vector<std::string> args) const
    {
        std::vector<std::string> all = base();
        all.insert(all.end(), args.begin(), args.end());
        return run_program("/usr/bin/tmux", all, 10.0);
    }
    // Started here, not through run_program: the server lives on and would
    // keep any pipe it inherited open.
    bool start(const std::string &command)
    {
        pid_t pid = fork();
        if (pid == 0) {
            closefrom(0);
            open("/dev/null", O_RDWR);
            dup(0);
            dup(0);
            execl("/usr/bin/tmux", "tmux", "-L", socket.c_str(), "new-session", "-d", "-s", "t", "-x", "120", "-y",
                  "40", command.c_str(), (char *)nullptr);
            _exit(127);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    int cursor_row() { return atoi(tmux({"display-message", "-p", "-t", "t", "#{cursor_y}"}).out.c_str()); }
    ~Tmux() { tmux({"kill-server"}); }
    void keys(std::vector<std::string> k)
    {
        std::vector<std::string> args = {"send-keys", "-t", "t"};
        args.insert(args.end(), k.begin(), k.end());
        tmux(args);
    }
    std::string screen() { return tmux({"capture-pane", "-p", "-t", "t"}).out; }
    // The last non-empty line of the screen.
    std::string last_line()
    {
        std::string s = screen();
        while (!s.empty() && (s.back() == '\n' || s.back() == ' '))
            s.pop_back();
        return s.substr(s.rfind('\n') + 1);
    }
    // Waits until the screen satisfies ok (3 s at most).
    template <class F> bool wait(F ok) { return wait_until(ok, std::chrono::seconds(3)); }
    bool wait_last(const std::string &line)
    {
        return wait([&] { return last_line() == line; });
    }
};

bool have_tmux()
{
    return access("/usr/bin/tmux", X_OK) == 0;
}

// The keys of the editor and their echo, common to both terminals; ctrl_a
// is how the terminal passes a Ctrl-A on to the monitor.
void edit_and_recall(Tmux &t, const std::vector<std::string> &ctrl_a)
{
    t.keys({"abc", "Left", "Left", "X"});
    EXPECT_TRUE(t.wait_last("(vexa) aXbc")) << t.screen();
    t.keys({"Enter"});
    EXPECT_TRUE(t.wait([&] { return t.screen().find("unknown command: 'aXbc'\n(vexa)") != std::string::npos; }))
        << t.screen();
    t.keys({"Up"});
    EXPECT_TRUE(t.wait_last("(vexa) aXbc")) << t.screen();
    t.keys({"Down", "pmem", "Tab"});
    EXPECT_TRUE(t.wait_last("(vexa) pmemsave")) << t.screen();
    t.keys(ctrl_a);                  // to the start, 'k' inserted there, Ctrl-E to the end
    t.keys({"k", "C-e"});
    EXPECT_TRUE(t.wait_last("(vexa) kpmemsave")) << t.screen();
}

TEST(MonitorTerminal, NographicMultiplexer)
{
    if (!have_tmux())
        GTEST_SKIP() << "tmux is not installed";
    Tmux t;
    ASSERT_TRUE(t.start(program_path("vexa-pc64") + " -S -nographic"));
    // The serial port has the focus first; Ctrl-A c goes to the monitor.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    t.keys({"C-a", "c"});
    ASSERT_TRUE(t.wait_last("(vexa)")) << t.screen();
    EXPECT_NE(t.screen().find("VEXA 0.11.0 monitor - type 'help' for more information"), std::string::npos);
    edit_and_recall(t, {"C-a", "C-a"});     // the multiplexer's escape, twice
    t.keys({"Escape", "[", "1", "~", "C-d"});    // home, delete: back to "pmemsave"
    EXPECT_TRUE(t.wait_last("(vexa) pmemsave")) << t.screen();

    // Away: a line feed; back: the half-typed line is gone.
    int row = t.cursor_row();
    t.keys({"C-a", "c"});
    EXPECT_TRUE(t.wait([&] { return t.cursor_row() == row + 1; })) << t.screen();
    EXPECT_TRUE(t.wait_last("(vexa) pmemsave")) << "the line stays as typed above";
    t.keys({"C-a", "c"});
    EXPECT_TRUE(t.wait_last("(vexa)")) << t.screen();
    t.keys({"Enter"});
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(t.screen().find("unexpected end of expression"), std::string::npos) << t.screen();
    t.keys({"q", "Enter"});
}

TEST(MonitorTerminal, TelnetMonitor)
{
    if (!have_tmux() || access("/usr/bin/telnet", X_OK) != 0)
        GTEST_SKIP() << "tmux or telnet is not installed";
    int port = free_port();
    Tmux t;
    ASSERT_TRUE(t.start(program_path("vexa-pc64") + " -S -nographic -serial null -monitor telnet:127.0.0.1:" +
                        std::to_string(port) + ",server,nowait"));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    t.tmux({"new-window", "-t", "t", "telnet 127.0.0.1 " + std::to_string(port)});
    ASSERT_TRUE(t.wait_last("(vexa)")) << t.screen();
    edit_and_recall(t, {"C-a"});
}

} // namespace
