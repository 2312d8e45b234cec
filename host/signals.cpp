// Quit signals through a self-pipe and a reader thread.
#include "host/signals.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

static const int quit_signals[] = { SIGINT, SIGTERM, SIGHUP };

static int pipe_fds[2] = { -1, -1 };
static pid_t owner_pid;                        // the process the thread runs in
static std::atomic<HostQuitFn *> quit_fn;

static void on_quit_signal(int signo)
{
    int saved = errno;
    unsigned char b = (unsigned char)signo;
    // Async-signal-safe: one byte into a non-blocking pipe; a full pipe
    // already holds a pending request.
    ssize_t n = write(pipe_fds[1], &b, 1);
    (void)n;
    errno = saved;
}

static void *signal_thread_main(void *)
{
    for (;;) {
        unsigned char b;
        ssize_t n = read(pipe_fds[0], &b, 1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n != 1)
            return nullptr;
        HostQuitFn *fn = quit_fn.load();
        if (fn)
            fn(b);
    }
}

bool host_signals_install(HostQuitFn *fn)
{
    quit_fn.store(fn);
    if (owner_pid != getpid()) {
        // First call in this process (a forked child inherits the pipe but
        // not the thread).
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0)
            return false;
        fcntl(fds[1], F_SETFL, O_NONBLOCK);
        sigset_t all, old;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &old);
        pthread_t t;
        pipe_fds[0] = fds[0];
        pipe_fds[1] = fds[1];
        int err = pthread_create(&t, nullptr, signal_thread_main, nullptr);
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        if (err) {
            close(fds[0]);
            close(fds[1]);
            pipe_fds[0] = pipe_fds[1] = -1;
            errno = err;
            return false;
        }
        pthread_detach(t);
        owner_pid = getpid();
    }
    struct sigaction sa = {};
    sa.sa_handler = on_quit_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (int s : quit_signals)
        sigaction(s, &sa, nullptr);
    struct sigaction ign = {};
    ign.sa_handler = SIG_IGN;
    sigemptyset(&ign.sa_mask);
    sigaction(SIGPIPE, &ign, nullptr);
    return true;
}
