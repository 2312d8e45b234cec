// Incoming migration: one TCP listener, waiting for a sender whose state
// loads; until then the VM stays stopped.
#include "vmstate/migration.h"
#include "vmstate/state_section.h"
#include "vmstate/state_stream.h"

#include "net/socket_addr.h"
#include "runtime/bh.h"
#include "runtime/cutils.h"
#include "runtime/main_loop.h"
#include "runtime/settings.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

// A failed load keeps the listener for the next sender.
static void incoming_accept(void *opaque)
{
    int listener = (int)(intptr_t)opaque;
    struct sockaddr_in addr;
    socklen_t len;
    int c;
    do {
        // accept overwrites len with the size of the peer's address, so it is set afresh before
        // each retry after EINTR.
        len = sizeof(addr);
        c = accept(listener, (struct sockaddr *)&addr, &len);
    } while (c < 0 && errno == EINTR);
    if (c < 0) {
        fprintf(stderr, "could not accept migration connection\n");
        return;
    }
    StateStream *f = vexa_sockstream_open(c);
    if (!f) {
        fprintf(stderr, "could not vexa_fopen socket\n");
        close(c);
        return;
    }
    if (load_vm_state(f) < 0) {
        fprintf(stderr, "load of migration failed\n");
    } else {
        announce_self();
        // The handler is removed before the descriptor is closed, so the main loop is not left
        // polling a closed number, or one that a later open has reused. From here on no second
        // sender is accepted.
        socket_handler_set(listener, nullptr, nullptr, nullptr);
        close(listener);
        // With autostart off the loaded VM stays stopped until something else resumes it.
        if (autostart)
            vm_resume();
    }
    stream_close(f);
    close(c);
}

// The result is 0 once incoming_accept is registered, else a negative errno value; a path that
// fails after socket() closes the descriptor before it returns.
int tcp_incoming_listen(const char *host_port)
{
    struct sockaddr_in addr;
    if (host_port_to_sockaddr(&addr, host_port) < 0) {
        fprintf(stderr, "invalid host/port combination: %s\n", host_port);
        return -EINVAL;
    }
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        int err = errno;
        perror("socket");
        return -err;
    }
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    if (bind(fd, (struct sockaddr *)&addr, sizeof(addr)) < 0 || listen(fd, 1) < 0) {
        // errno is saved first because close and fprintf may overwrite it.
        int err = errno;
        close(fd);
        fprintf(stderr, "cannot listen for a migration on %s: %s\n", host_port, strerror(err));
        return -err;
    }
    // A connection that goes away before accept must not block the loop.
    socket_set_nonblocking(fd);
    socket_handler_set(fd, incoming_accept, nullptr, (void *)(intptr_t)fd);
    return 0;
}

int incoming_migration_open(const char *uri)
{
    const char *rest;
    // rest points just past the prefix, so "tcp:0:4444" listens on "0:4444".
    if (text_starts_with(uri, "tcp:", &rest))
        return tcp_incoming_listen(rest);
    fprintf(stderr, "unknown migration protocol: %s\n", uri);
    return -EINVAL;
}
