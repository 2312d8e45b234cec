// Host alarm thread on a timerfd.
#include "host/alarm_thread.h"

#include <cerrno>
#include <csignal>
#include <ctime>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

struct HostAlarm {
    HostAlarmFn *fn;
    void *opaque;
    int timer_fd;
    int stop_fd;      // eventfd: readable once the thread must end
    pthread_t thread;
};

int64_t host_monotonic_ns()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

static struct timespec ns_to_timespec(int64_t ns)
{
    struct timespec ts;
    ts.tv_sec = (time_t)(ns / 1000000000);
    ts.tv_nsec = (long)(ns % 1000000000);
    return ts;
}

static void *alarm_thread_main(void *arg)
{
    HostAlarm *a = (HostAlarm *)arg;
    struct pollfd fds[2] = { { a->timer_fd, POLLIN, 0 }, { a->stop_fd, POLLIN, 0 } };
    for (;;) {
        int r = poll(fds, 2, -1);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (fds[1].revents)
            break;
        if (fds[0].revents & POLLIN) {
            uint64_t expirations;
            // Re-arming from another thread between poll and read can leave
            // nothing to read (EAGAIN): then the old expiry no longer counts.
            if (read(a->timer_fd, &expirations, sizeof(expirations)) == (ssize_t)sizeof(expirations))
                a->fn(a->opaque);
        }
    }
    return nullptr;
}

HostAlarm *host_alarm_start(HostAlarmFn *fn, void *opaque)
{
    int tfd = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    if (tfd < 0)
        return nullptr;
    int sfd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (sfd < 0) {
        close(tfd);
        return nullptr;
    }
    HostAlarm *a = new HostAlarm{fn, opaque, tfd, sfd, {}};
    // The thread takes no process signals: they belong to the main thread
    // and the signal thread.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    int err = pthread_create(&a->thread, nullptr, alarm_thread_main, a);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (err) {
        close(tfd);
        close(sfd);
        delete a;
        errno = err;
        return nullptr;
    }
    return a;
}

bool host_alarm_arm(HostAlarm *a, int64_t when_ns, int64_t period_ns)
{
    struct itimerspec its;
    if (when_ns < 1)
        when_ns = 1;                 // a zero value would disarm
    its.it_value = ns_to_timespec(when_ns);
    its.it_interval = ns_to_timespec(period_ns > 0 ? period_ns : 0);
    return timerfd_settime(a->timer_fd, TFD_TIMER_ABSTIME, &its, nullptr) == 0;
}

void host_alarm_disarm(HostAlarm *a)
{
    struct itimerspec its = {};
    timerfd_settime(a->timer_fd, 0, &its, nullptr);
}

void host_alarm_stop(HostAlarm *a)
{
    if (!a)
        return;
    uint64_t one = 1;
    while (write(a->stop_fd, &one, sizeof(one)) < 0 && errno == EINTR) {
    }
    pthread_join(a->thread, nullptr);
    close(a->timer_fd);
    close(a->stop_fd);
    delete a;
}
