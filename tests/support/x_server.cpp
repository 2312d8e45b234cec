#include "tests/support/x_server.h"
#include "tests/support/test_support.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

bool exists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

// The pid in the server's lock file, or -1.
long lock_owner(int number)
{
    FILE *f = fopen(("/tmp/.X" + std::to_string(number) + "-lock").c_str(), "r");
    long pid = -1;
    if (f) {
        if (fscanf(f, "%ld", &pid) != 1)
            pid = -1;
        fclose(f);
    }
    return pid;
}

bool answers(int number)
{
    int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return false;
    sockaddr_un a = {};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof(a.sun_path), "/tmp/.X11-unix/X%d", number);
    bool ok = connect(s, (sockaddr *)&a, sizeof(a)) == 0;
    close(s);
    return ok;
}

} // namespace

// A display named outright, not picked with -displayfd: that way the server
// takes the display's lock file before its sockets, where a searching server
// replaces the socket of another still starting on the same number, and two
// tests end up sharing one server.
XServer::XServer(const char *screen)
{
    // Our own starts one at a time, so two never try the same free number.
    int lock = open("/tmp/vexa-test-xvfb.lock", O_CREAT | O_RDWR | O_CLOEXEC, 0666);
    if (lock >= 0)
        flock(lock, LOCK_EX);
    for (int n = 20; n < 200 && number_ < 0; n++) {
        if (exists("/tmp/.X" + std::to_string(n) + "-lock") || exists("/tmp/.X11-unix/X" + std::to_string(n)))
            continue;
        if (start(n, screen))
            number_ = n;
    }
    if (lock >= 0)
        close(lock);
    if (number_ >= 0) {
        const char *d = getenv("DISPLAY");
        had_display_ = d != nullptr;
        old_ = d ? d : "";
        setenv("DISPLAY", display().c_str(), 1);
        // Answering clients, not only listening, before anything starts.
        for (int i = 0; i < 100 && access("/usr/bin/xdotool", X_OK) == 0 &&
                        run_program("/usr/bin/xdotool", {"getdisplaygeometry"}, 5.0).status;
             i++)
            usleep(100000);
    }
}

bool XServer::start(int number, const char *screen)
{
    pid_t pid = fork();
    if (pid < 0)
        return false;
    if (pid == 0) {
        int null_fd = open("/dev/null", O_RDWR);
        dup2(null_fd, 0);
        dup2(null_fd, 1);
        dup2(null_fd, 2);
        std::string d = ":" + std::to_string(number);
        // -noreset: a server that resets when its last client leaves
        // refuses the next one for a moment.
        execl("/usr/bin/Xvfb", "Xvfb", d.c_str(), "-screen", "0", screen, "-nolisten", "tcp", "-noreset",
              (char *)nullptr);
        _exit(127);
    }
    // Ready once it holds the lock and takes connections; gone if the
    // number was taken after all.
    for (int i = 0; i < 200; i++) {
        if (waitpid(pid, nullptr, WNOHANG) == pid)
            return false;
        if (lock_owner(number) == pid && answers(number)) {
            pid_ = pid;
            return true;
        }
        usleep(50000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return false;
}

XServer::~XServer()
{
    if (number_ >= 0) {
        if (had_display_)
            setenv("DISPLAY", old_.c_str(), 1);
        else
            unsetenv("DISPLAY");
    }
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
}
