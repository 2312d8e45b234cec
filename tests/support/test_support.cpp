// Helpers shared by the tests.
#include "tests/support/test_support.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

// Runs built programs and system tools to completion and hands out temporary folders. run_program
// forks, reads both output pipes until they close or time runs out, and returns the text with the
// decoded status. make_temp_dir records each folder in a list shared with remove_temp_dirs, which
// the first call registers to run at exit. The process id stored with that list decides who may
// delete.
std::string program_path(const std::string &name)
{
    return std::string(VEXA_BUILD_DIR) + "/" + name;
}

static std::vector<std::string> temp_dirs;
static pid_t temp_dirs_owner;

// Only in the process that made them: a death test's child that exits must
// not take the folders of the tests still running in its parent.
static void remove_temp_dirs()
{
    if (getpid() != temp_dirs_owner)
        return;
    for (auto &d : temp_dirs) {
        std::string cmd = "rm -rf '" + d + "'";
        if (system(cmd.c_str()) != 0) {
        }
    }
}

std::string make_temp_dir()
{
    char tmpl[] = "/tmp/vexa-test-XXXXXX";
    // mkdtemp writes the chosen name over the X's, so tmpl has to be a writable array and not a
    // pointer to a literal.
    if (!mkdtemp(tmpl))
        abort();
    // Only the first folder sets the owner and registers the handler, so the clean-up runs once
    // however many folders follow.
    if (temp_dirs.empty()) {
        temp_dirs_owner = getpid();
        atexit(remove_temp_dirs);
    }
    temp_dirs.push_back(tmpl);
    return tmpl;
}

static double now_seconds()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

RunResult run_program(const std::string &path, const std::vector<std::string> &args,
                      double timeout_seconds)
{
    int outp[2], errp[2];
    if (pipe(outp) != 0 || pipe(errp) != 0)
        abort();
    pid_t pid = fork();
    if (pid == 0) {
        int devnull = open("/dev/null", O_RDONLY);
        dup2(devnull, 0);
        dup2(outp[1], 1);
        dup2(errp[1], 2);
        close(outp[0]);
        close(errp[0]);
        std::vector<char *> argv;
        argv.push_back(const_cast<char *>(path.c_str()));
        for (auto &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(path.c_str(), argv.data());
        _exit(127);
    }
    // The parent must drop its copies of the write ends, or the reads below would never see end of
    // file after the program has gone.
    close(outp[1]);
    close(errp[1]);
    RunResult r{};
    double deadline = now_seconds() + timeout_seconds;
    struct pollfd fds[2] = { { outp[0], POLLIN, 0 }, { errp[0], POLLIN, 0 } };
    int open_fds = 2;
    bool killed = false;
    // Both pipes are read in turn as data comes. Reading one to its end first could leave the
    // program blocked on the other once that was full.
    while (open_fds > 0) {
        int left = (int)((deadline - now_seconds()) * 1000);
        // Past the deadline the program is killed once, and the poll gets up to a second more to
        // collect what is left in the pipes.
        if (left <= 0 && !killed) {
            kill(pid, SIGKILL);
            killed = true;
            left = 1000;
        }
        int n = poll(fds, 2, left > 0 ? left : 0);
        if (n < 0 && errno == EINTR)
            continue;
        for (int i = 0; i < 2; i++) {
            if (fds[i].fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP | POLLERR))) {
                char buf[4096];
                ssize_t got = read(fds[i].fd, buf, sizeof(buf));
                if (got <= 0) {
                    close(fds[i].fd);
                    // poll skips negative descriptors, so the closed pipe drops out while the
                    // other is still read.
                    fds[i].fd = -1;
                    open_fds--;
                } else {
                    (i == 0 ? r.out : r.err).append(buf, got);
                }
            }
        }
        // A process the program started may still hold the pipes open after the kill, so silence
        // ends the loop here instead of waiting for end of file.
        if (killed && n == 0)
            break;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}
