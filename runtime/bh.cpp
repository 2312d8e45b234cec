// Bottom halves, polling callbacks, wait objects, socket handlers and the
// wait round.
#include "runtime/bh.h"

#include "host/event.h"
#include "runtime/alarm.h"
#include "runtime/clock.h"
#include "runtime/cutils.h"
#include "runtime/main_loop.h"

#include <cerrno>
#include <cstdio>
#include <poll.h>

HostEvent *main_loop_event;

// ---- bottom halves

static BottomHalf *bottom_halves;   // newest first
static int bh_run_depth;            // only the outermost run frees records

BottomHalf *bottom_half_new(BottomHalfFn *cb, void *opaque)
{
    BottomHalf *bh = mem_new_zeroed<BottomHalf>();
    bh->cb = cb;
    bh->opaque = opaque;
    bh->next = bottom_halves;
    bottom_halves = bh;
    return bh;
}

void bottom_half_schedule(BottomHalf *bh)
{
    if (bh->scheduled)
        return;
    bh->scheduled = 1;
    bh->idle = 0;
    // Runs without waiting for the CPU's time slice.
    engine_request_exit(engine_executing_cpu());
}

void bottom_half_schedule_idle(BottomHalf *bh)
{
    if (bh->scheduled)
        return;
    bh->scheduled = 1;
    bh->idle = 1;
}

void bottom_half_cancel(BottomHalf *bh)
{
    bh->scheduled = 0;
}

void bottom_half_delete(BottomHalf *bh)
{
    bh->scheduled = 0;
    bh->deleted = 1;
}

int bottom_halves_run(void)
{
    int ran = 0;
    bh_run_depth++;
    for (BottomHalf *bh = bottom_halves; bh; bh = bh->next) {
        if (bh->scheduled && !bh->deleted) {
            if (!bh->idle)
                ran = 1;
            bh->scheduled = 0;
            bh->idle = 0;
            bh->cb(bh->opaque);
        }
    }
    // A nested run (a callback waiting for I/O) must not free a record the
    // outer pass still stands on.
    if (--bh_run_depth == 0) {
        for (BottomHalf **p = &bottom_halves; *p;) {
            BottomHalf *bh = *p;
            if (bh->deleted) {
                *p = bh->next;
                mem_free(bh);
            } else {
                p = &bh->next;
            }
        }
    }
    return ran;
}

// ---- polling callbacks

struct PollingEntry {
    PollingFn *cb;
    void *opaque;
    PollingEntry *next;
};
static PollingEntry *polling_entries;   // in registration order

int polling_callback_add(PollingFn *cb, void *opaque)
{
    PollingEntry *e = mem_new_zeroed<PollingEntry>();
    e->cb = cb;
    e->opaque = opaque;
    PollingEntry **p = &polling_entries;
    while (*p)
        p = &(*p)->next;
    *p = e;
    return 0;
}

void polling_callback_remove(PollingFn *cb, void *opaque)
{
    for (PollingEntry **p = &polling_entries; *p; p = &(*p)->next) {
        if ((*p)->cb == cb && (*p)->opaque == opaque) {
            PollingEntry *e = *p;
            *p = e->next;
            mem_free(e);
            return;
        }
    }
}

// ---- wait objects

static HostEvent *wait_events[MAX_WAIT_OBJECTS];
static WaitObjectFn *wait_callbacks[MAX_WAIT_OBJECTS];
static void *wait_opaques[MAX_WAIT_OBJECTS];
static int wait_count;

int wait_object_add(HostEvent *ev, WaitObjectFn *cb, void *opaque)
{
    if (wait_count == MAX_WAIT_OBJECTS) {
        fprintf(stderr, "vexa: too many wait objects (at most %d)\n", MAX_WAIT_OBJECTS);
        return -1;
    }
    wait_events[wait_count] = ev;
    wait_callbacks[wait_count] = cb;
    wait_opaques[wait_count] = opaque;
    wait_count++;
    return 0;
}

void wait_object_remove(HostEvent *ev)
{
    for (int i = 0; i < wait_count; i++) {
        if (wait_events[i] == ev) {
            for (int j = i; j + 1 < wait_count; j++) {
                wait_events[j] = wait_events[j + 1];
                wait_callbacks[j] = wait_callbacks[j + 1];
                wait_opaques[j] = wait_opaques[j + 1];
            }
            wait_count--;
            return;
        }
    }
}

int wait_object_count(void)
{
    return wait_count;
}

// ---- socket handlers

struct SocketHandler {
    int fd;
    SocketPollFn *read_poll;
    SocketIoFn *read;
    SocketIoFn *write;
    int deleted;
    void *opaque;
    int poll_index;         // slot in this round's poll set, -1 none; not saved
    SocketHandler *next;
};
static SocketHandler *socket_handlers;  // newest first

int socket_handler_set_polled(int fd, SocketPollFn *read_poll, SocketIoFn *read,
                              SocketIoFn *write, void *opaque)
{
    SocketHandler *h;
    for (h = socket_handlers; h; h = h->next) {
        if (h->fd == fd)
            break;
    }
    if (!read && !write) {
        if (h)
            h->deleted = 1;     // freed after a round that served sockets
        return 0;
    }
    if (!h) {
        h = mem_new_zeroed<SocketHandler>();
        h->fd = fd;
        h->poll_index = -1;
        h->next = socket_handlers;
        socket_handlers = h;
    }
    h->read_poll = read_poll;
    h->read = read;
    h->write = write;
    h->opaque = opaque;
    h->deleted = 0;
    return 0;
}

int socket_handler_set(int fd, SocketIoFn *read, SocketIoFn *write, void *opaque)
{
    return socket_handler_set_polled(fd, nullptr, read, write, opaque);
}

// ---- the poll set

struct PollSet {
    struct pollfd *fds;
    int count;
    int capacity;
    int wait_limit;         // ms, -1 for none
};
static PollSet round_set;
static const UsernetPollHooks *usernet_hooks;

int poll_set_add(PollSet *set, int fd, short events)
{
    if (set->count == set->capacity) {
        // Grows rarely: the set keeps its size from round to round.
        set->capacity = set->capacity ? set->capacity * 2 : 128;
        set->fds = (struct pollfd *)mem_realloc(set->fds, set->capacity * sizeof(struct pollfd));
    }
    set->fds[set->count] = { fd, events, 0 };
    return set->count++;
}

short poll_set_revents(PollSet *set, int index)
{
    return index >= 0 && index < set->count ? set->fds[index].revents : 0;
}

void poll_set_limit_wait(PollSet *set, int ms)
{
    if (set->wait_limit < 0 || ms < set->wait_limit)
        set->wait_limit = ms;
}

void usernet_poll_hooks_install(const UsernetPollHooks *hooks)
{
    usernet_hooks = hooks;
}

// ---- the wait round

static void serve_wait_objects(PollSet *set, int polled)
{
    int k;
    for (k = 0; k < polled && k < wait_count; k++) {
        if ((set->fds[k].revents & POLLIN) && host_event_try_wait(wait_events[k]))
            break;
    }
    if (k >= polled || k >= wait_count)
        return;
    if (wait_callbacks[k])
        wait_callbacks[k](wait_opaques[k]);
    // Later entries are tested once each, the table read again after every
    // callback (one may add or remove entries).
    for (int i = k + 1; i < wait_count; i++) {
        if (host_event_try_wait(wait_events[i]) && wait_callbacks[i])
            wait_callbacks[i](wait_opaques[i]);
    }
}

static void serve_sockets(PollSet *set)
{
    for (SocketHandler *h = socket_handlers; h; h = h->next) {
        if (h->deleted || h->poll_index < 0)
            continue;
        struct pollfd *p = &set->fds[h->poll_index];
        short ready = p->revents;
        if (h->read && (p->events & POLLIN) && (ready & (POLLIN | POLLHUP | POLLERR | POLLNVAL))) {
            h->read(h->opaque);
            if (h->deleted)
                continue;
        }
        if (h->write && (p->events & POLLOUT) && (ready & (POLLOUT | POLLHUP | POLLERR | POLLNVAL)))
            h->write(h->opaque);
    }
    for (SocketHandler **p = &socket_handlers; *p;) {
        SocketHandler *h = *p;
        if (h->deleted) {
            *p = h->next;
            mem_free(h);
        } else {
            p = &h->next;
        }
    }
}

void event_loop_wait(int timeout)
{
    for (BottomHalf *bh = bottom_halves; bh; bh = bh->next) {
        if (bh->scheduled && !bh->deleted) {
            if (!bh->idle) {
                timeout = 0;
                break;
            }
            if (timeout < 0 || timeout > 10)
                timeout = 10;
        }
    }

    int work = 0;
    for (PollingEntry *e = polling_entries, *next; e; e = next) {
        next = e->next;
        work |= e->cb(e->opaque);
    }

    // One poll(): the wait objects (only when no polling callback did work),
    // then the sockets, then the user-mode network stack.
    PollSet *set = &round_set;
    set->count = 0;
    set->wait_limit = -1;
    int polled = 0;
    if (!work) {
        for (int i = 0; i < wait_count; i++)
            poll_set_add(set, host_event_fd(wait_events[i]), POLLIN);
        polled = wait_count;
    }
    int sockets_first = set->count;
    for (SocketHandler *h = socket_handlers; h; h = h->next) {
        h->poll_index = -1;
        if (h->deleted)
            continue;
        short events = 0;
        if (h->read && (!h->read_poll || h->read_poll(h->opaque)))
            events |= POLLIN;
        if (h->write)
            events |= POLLOUT;
        if (events)
            h->poll_index = poll_set_add(set, h->fd, events);
    }
    int sockets_end = set->count;
    if (usernet_hooks && usernet_hooks->fill)
        usernet_hooks->fill(set);

    if (set->wait_limit >= 0 && (timeout < 0 || timeout > set->wait_limit))
        timeout = set->wait_limit;
    int r = poll(set->fds, set->count, work ? 0 : timeout);
    int failed = 0;
    if (r < 0) {
        if (errno != EINTR) {
            perror("poll");
            failed = 1;
        }
        for (int i = 0; i < set->count; i++)
            set->fds[i].revents = 0;
        r = 0;
    }
    if (r > 0 && polled)
        serve_wait_objects(set, polled);
    if (r > 0) {
        bool socket_ready = false;
        for (int i = sockets_first; i < sockets_end && !socket_ready; i++)
            socket_ready = set->fds[i].revents != 0;
        if (socket_ready)
            serve_sockets(set);
    }
    if (usernet_hooks && usernet_hooks->poll)
        usernet_hooks->poll(set, failed);

    alarm_hold_rearm();
    if (alarm_expired()) {
        alarm_clear_expired();
        alarm_rearm_if_dynticks(active_alarm_timer);
    }
    if (vm_run_flag && !(loop_current_cpu && engine_timers_suppressed(loop_current_cpu)))
        run_expired_timers(virtual_clock);
    run_expired_timers(realtime_clock);
    alarm_release_rearm();

    bottom_halves_run();
}
