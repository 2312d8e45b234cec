// Bottom halves, polling callbacks, wait objects, socket handlers and the
// wait round that serves them, all on the main thread.
//
// The wait round blocks in one poll() over the wait objects (host events),
// the socket handlers' descriptors and the user-mode network stack's
// descriptors; it is the loop's only blocking call.
#pragma once
#include <cstdint>

struct HostEvent;

// Bottom halves: deferred calls run at the end of the next wait round.
typedef void BottomHalfFn(void *opaque);
struct BottomHalf {
    BottomHalfFn *cb;
    void *opaque;
    int scheduled;
    int idle;               // runs within 10 ms, without a zero wait
    int deleted;            // freed by the next run of the bottom halves
    BottomHalf *next;
};
BottomHalf *bottom_half_new(BottomHalfFn *cb, void *opaque);
void bottom_half_schedule(BottomHalf *bh);
void bottom_half_schedule_idle(BottomHalf *bh);
void bottom_half_cancel(BottomHalf *bh);
void bottom_half_delete(BottomHalf *bh);
// Runs the scheduled ones; 1 when one that was not idle ran.
int bottom_halves_run(void);

// Polling callbacks: run once per wait round; a non-zero result means work
// was done and the round does not block.
typedef int PollingFn(void *opaque);
int polling_callback_add(PollingFn *cb, void *opaque);
void polling_callback_remove(PollingFn *cb, void *opaque);

// Wait objects: host events whose signal runs a callback.
enum { MAX_WAIT_OBJECTS = 64 };
typedef void WaitObjectFn(void *opaque);
// 0, or -1 (with a message on stderr) when MAX_WAIT_OBJECTS are in use.
int wait_object_add(HostEvent *ev, WaitObjectFn *cb, void *opaque);
void wait_object_remove(HostEvent *ev);
int wait_object_count(void);

// Socket handlers: read and write callbacks of a descriptor, run when poll()
// finds it ready. Any number of descriptors of any value.
typedef int SocketPollFn(void *opaque);
typedef void SocketIoFn(void *opaque);
int socket_handler_set_polled(int fd, SocketPollFn *read_poll, SocketIoFn *read,
                              SocketIoFn *write, void *opaque);
int socket_handler_set(int fd, SocketIoFn *read, SocketIoFn *write, void *opaque);

// The user-mode network stack joins the same poll(): fill adds descriptors
// with poll_set_add, and poll runs after the socket handlers with the results.
struct PollSet;
int poll_set_add(PollSet *set, int fd, short events);   // index into the set
short poll_set_revents(PollSet *set, int index);
// Lets the round's wait last at most ms (the stack's next timer).
void poll_set_limit_wait(PollSet *set, int ms);
struct UsernetPollHooks {
    void (*fill)(PollSet *set);
    void (*poll)(PollSet *set, int poll_failed);
};
void usernet_poll_hooks_install(const UsernetPollHooks *hooks);

// One wait round of at most timeout_ms (see main_loop.h for its place).
void event_loop_wait(int timeout_ms);

// The main loop's own event (wait object 0), set by vexa_init_main_loop.
extern HostEvent *main_loop_event;
