// Outgoing migration: the session over a TCP socket, its monitor commands
// and the info sub-command "migrate".
#include "vmstate/migration.h"
#include "monitor/monitor.h"
#include "vmstate/ram_section.h"
#include "vmstate/ratelimit_writer.h"
#include "vmstate/state_section.h"
#include "vmstate/state_stream.h"

#include "block/block_io.h"
#include "net/socket_addr.h"
#include "runtime/bh.h"
#include "runtime/cutils.h"
#include "runtime/main_loop.h"

#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

int64_t migration_max_speed = 32 << 20;
int migration_stall_ms = 5000;

static MigrationSession *current_session;

uint64_t get_max_downtime_ns(void) { return (uint64_t)migration_max_downtime_ns; }
MigrationSession *migration_current(void) { return current_session; }
int migration_get_status(MigrationSession *s) { return s->state; }

// ---- Transport -----------------------------------------------------------------

static void migration_socket_writable(void *opaque)
{
    MigrationSession *s = (MigrationSession *)opaque;
    socket_handler_set(s->socket, nullptr, nullptr, nullptr);
    if (s->stream)
        ratelimit_writer_resume(ratelimit_writer_of(s->stream));
}

static int migration_socket_put(void *opaque, const uint8_t *buf, int size)
{
    MigrationSession *s = (MigrationSession *)opaque;
    for (;;) {
        ssize_t n = send(s->socket, buf, (size_t)size, MSG_NOSIGNAL);
        if (n >= 0)
            return (int)n;
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            socket_handler_set(s->socket, nullptr, migration_socket_writable, s);
            return -EAGAIN;
        }
        return -errno;
    }
}

// Only an active session waits, and only for so long without progress:
// a cancelled or failed one has nothing more to send.
static int migration_socket_wait(void *opaque)
{
    MigrationSession *s = (MigrationSession *)opaque;
    if (s->state != MIGRATION_ACTIVE || s->socket < 0)
        return -EPIPE;
    struct pollfd p = { s->socket, POLLOUT, 0 };
    int r;
    do {
        r = poll(&p, 1, migration_stall_ms);
    } while (r < 0 && errno == EINTR);
    if (r == 0)
        return -ETIMEDOUT;
    return r < 0 ? -errno : 0;
}

static int migration_socket_close(void *opaque)
{
    MigrationSession *s = (MigrationSession *)opaque;
    if (s->socket < 0)
        return 0;
    socket_handler_set(s->socket, nullptr, nullptr, nullptr);
    int r = close(s->socket);
    s->socket = -1;
    return r < 0 ? -errno : 0;
}

// ---- Session -------------------------------------------------------------------

// Closes the stream (sending what the writer holds) and the socket; the
// result is negative when not everything reached the socket.
static int migration_close_transport(MigrationSession *s)
{
    int r = 0;
    if (s->socket >= 0)
        socket_handler_set(s->socket, nullptr, nullptr, nullptr);
    if (s->stream) {
        r = stream_close(s->stream);
        s->stream = nullptr;
    }
    migration_socket_close(s);
    return r;
}

static void migration_resume_monitor(MigrationSession *s)
{
    MonitorConsole *mon = s->monitor;
    s->monitor = nullptr;
    if (mon)
        monitor_resume_input(mon);
}

// Cancel and failure drop what is still pending: the peer may never read it.
static void migration_abandon(MigrationSession *s, int state)
{
    s->state = state;
    if (s->stream)
        ratelimit_writer_abandon(ratelimit_writer_of(s->stream));
    migration_close_transport(s);
    migration_resume_monitor(s);
}

void migration_cancel(MigrationSession *s)
{
    if (s->state == MIGRATION_ACTIVE)
        migration_abandon(s, MIGRATION_CANCELLED);
}

void migration_release(MigrationSession *s)
{
    migration_cancel(s);
    mem_free(s);
}

// The final stop-and-copy. Completed means the whole stream reached the
// socket, the writer's last flush included; otherwise a VM that ran runs on.
static void migration_complete(MigrationSession *s)
{
    int was_running = vm_run_flag;
    vm_pause(0);
    block_io_drain();
    bdrv_flush_every_device();
    int r = save_vm_state_complete(s->stream);
    if (r < 0)
        ratelimit_writer_abandon(ratelimit_writer_of(s->stream));
    int closed = migration_close_transport(s);   // state still active: may wait
    if (r < 0 || closed < 0) {
        s->state = MIGRATION_FAILED;
        if (was_running)
            vm_resume();
    } else {
        s->state = MIGRATION_COMPLETED;
    }
    migration_resume_monitor(s);
}

// The writer's ready: one more round of the live sections.
static void migration_send_more(void *opaque)
{
    MigrationSession *s = (MigrationSession *)opaque;
    if (s->state != MIGRATION_ACTIVE)
        return;
    int r = save_vm_state_iterate(s->stream);
    if (r < 0)
        migration_abandon(s, MIGRATION_FAILED);
    else if (r == 1)
        migration_complete(s);
}

static void migration_connected(MigrationSession *s)
{
    s->stream = ratelimit_writer_open(s, s->bandwidth_limit, migration_socket_put,
                                      migration_send_more, migration_socket_wait,
                                      migration_socket_close);
    if (save_vm_state_begin(s->stream) < 0) {
        migration_abandon(s, MIGRATION_FAILED);
        return;
    }
    migration_send_more(s);
}

static void migration_connect_done(void *opaque)
{
    MigrationSession *s = (MigrationSession *)opaque;
    socket_handler_set(s->socket, nullptr, nullptr, nullptr);
    int err = 0;
    socklen_t len = sizeof(err);
    if (getsockopt(s->socket, SOL_SOCKET, SO_ERROR, &err, &len) < 0 || err != 0) {
        migration_abandon(s, MIGRATION_FAILED);
        return;
    }
    migration_connected(s);
}

MigrationSession *tcp_outgoing_connect(const char *host_port, int64_t bytes_per_second, int detach)
{
    struct sockaddr_in addr;
    if (host_port_to_sockaddr(&addr, host_port) < 0)
        return nullptr;
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return nullptr;
    socket_set_nonblocking(fd);

    MigrationSession *s = mem_new_zeroed<MigrationSession>();
    s->bandwidth_limit = bytes_per_second;
    s->socket = fd;
    s->state = MIGRATION_ACTIVE;
    MonitorConsole *mon = monitor_current;
    if (!detach && mon) {
        if (monitor_pause_input(mon) < 0)
            monitor_print(mon, "terminal does not allow synchronous migration, continuing detached\n");
        else
            s->monitor = mon;
    }

    int r;
    do {
        r = connect(fd, (struct sockaddr *)&addr, sizeof(addr));
    } while (r < 0 && errno == EINTR);
    if (r == 0) {
        migration_connected(s);
    } else if (errno == EINPROGRESS || errno == EAGAIN) {
        socket_handler_set(fd, nullptr, migration_connect_done, s);
    } else {
        close(fd);
        migration_resume_monitor(s);
        mem_free(s);
        return nullptr;
    }
    return s;
}

// ---- Monitor -------------------------------------------------------------------

void do_migrate(MonitorConsole *mon, const MonitorArgs *args)
{
    int detach = monitor_arg_int(args, 0);
    const char *uri = monitor_arg_str(args, 1);
    const char *rest;
    MigrationSession *s = nullptr;
    if (text_starts_with(uri, "tcp:", &rest))
        s = tcp_outgoing_connect(rest, migration_max_speed, detach);
    else
        monitor_print(mon, "unknown migration protocol: %s\n", uri);
    if (!s) {
        monitor_print(mon, "migration failed\n");
        return;
    }
    if (current_session)
        migration_release(current_session);
    current_session = s;
}

void do_migrate_cancel(MonitorConsole *mon, const MonitorArgs *args)
{
    if (current_session)
        migration_cancel(current_session);
}

void do_migrate_set_speed(MonitorConsole *mon, const MonitorArgs *args)
{
    const char *text = monitor_arg_str(args, 0);
    char *end;
    double d = strtod(text, &end);
    if (end == text || !(d >= 0)) {
        monitor_print(mon, "invalid speed '%s': not a number of bytes\n", text);
        return;
    }
    switch (*end) {
    case 'G': case 'g': d *= 1024 * 1024 * 1024; end++; break;
    case 'M': case 'm': d *= 1024 * 1024; end++; break;
    case 'K': case 'k': d *= 1024; end++; break;
    default: break;
    }
    if (*end) {
        monitor_print(mon, "invalid speed '%s': unknown suffix '%s' (K, M or G)\n", text, end);
        return;
    }
    if (d > 9e18) {
        monitor_print(mon, "invalid speed '%s': too large\n", text);
        return;
    }
    migration_max_speed = (int64_t)d;
    if (current_session)
        stream_set_rate_limit(current_session->stream, migration_max_speed);
}

void do_migrate_set_downtime(MonitorConsole *mon, const MonitorArgs *args)
{
    char *end;
    double d = strtod(monitor_arg_str(args, 0), &end);
    if (!strcmp(end, "ms"))
        d *= 1000000;
    else if (!strcmp(end, "us"))
        d *= 1000;
    else if (strcmp(end, "ns") != 0)
        d *= 1000000000;
    migration_max_downtime_ns = (int64_t)d;
}

void info_migrate(MonitorConsole *mon)
{
    MigrationSession *s = current_session;
    if (!s)
        return;
    monitor_print(mon, "Migration status: ");
    switch (migration_get_status(s)) {
    case MIGRATION_ACTIVE:
        monitor_print(mon, "active\n");
        monitor_print(mon, "transferred ram: %" PRIu64 " kbytes\n", (uint64_t)migration_ram_sent() >> 10);
        monitor_print(mon, "remaining ram: %" PRIu64 " kbytes\n", migration_ram_left() >> 10);
        monitor_print(mon, "total ram: %" PRIu64 " kbytes\n", migration_ram_size() >> 10);
        break;
    case MIGRATION_COMPLETED:
        monitor_print(mon, "completed\n");
        break;
    case MIGRATION_CANCELLED:
        monitor_print(mon, "cancelled\n");
        break;
    default:
        monitor_print(mon, "failed\n");
        break;
    }
}
