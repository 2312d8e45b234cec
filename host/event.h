// Host events: the wait objects of the main loop. Each one is an eventfd that
// is readable while the event is signalled, so one poll() can wait on many.
#pragma once

enum HostEventKind {
    HOST_EVENT_AUTO_RESET,     // a successful wait takes the signal
    HOST_EVENT_MANUAL_RESET,   // stays signalled until host_event_reset
    HOST_EVENT_SEMAPHORE,      // a successful wait takes one count
};

struct HostEvent;

// A new, unsignalled event; nullptr with errno set when the host refuses.
HostEvent *host_event_new(HostEventKind kind);
void host_event_free(HostEvent *ev);
// The descriptor to poll for POLLIN; it stays owned by the event.
int host_event_fd(const HostEvent *ev);
// Signals the event (a semaphore gains one count). Safe from any thread and
// from a signal handler.
void host_event_set(HostEvent *ev);
void host_event_reset(HostEvent *ev);
// Zero-timeout wait: true when the event was signalled; an auto-reset event
// is reset by it and a semaphore loses one count.
bool host_event_try_wait(HostEvent *ev);
