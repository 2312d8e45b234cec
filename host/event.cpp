// Host events on eventfd.
#include "host/event.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

struct HostEvent {
    int fd;
    HostEventKind kind;
};

HostEvent *host_event_new(HostEventKind kind)
{
    int flags = EFD_CLOEXEC | EFD_NONBLOCK | (kind == HOST_EVENT_SEMAPHORE ? EFD_SEMAPHORE : 0);
    int fd = eventfd(0, flags);
    if (fd < 0)
        return nullptr;
    HostEvent *ev = new HostEvent{fd, kind};
    return ev;
}

void host_event_free(HostEvent *ev)
{
    if (!ev)
        return;
    close(ev->fd);
    delete ev;
}

int host_event_fd(const HostEvent *ev)
{
    return ev->fd;
}

void host_event_set(HostEvent *ev)
{
    uint64_t one = 1;
    // A set event stays readable; the counter only matters for semaphores.
    // EAGAIN means the counter is saturated, which is still signalled.
    while (write(ev->fd, &one, sizeof(one)) < 0 && errno == EINTR) {
    }
}

static bool drain(int fd)
{
    uint64_t v;
    ssize_t n;
    while ((n = read(fd, &v, sizeof(v))) < 0 && errno == EINTR) {
    }
    return n == (ssize_t)sizeof(v);
}

void host_event_reset(HostEvent *ev)
{
    if (ev->kind == HOST_EVENT_SEMAPHORE) {
        while (drain(ev->fd)) {
        }
    } else {
        drain(ev->fd);
    }
}

bool host_event_try_wait(HostEvent *ev)
{
    if (ev->kind != HOST_EVENT_MANUAL_RESET)
        return drain(ev->fd);   // reading takes the signal (or one count)
    struct pollfd p = { ev->fd, POLLIN, 0 };
    return poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}
