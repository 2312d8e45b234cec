// Live migration over TCP: the sending session ("migrate"), the settings
// it uses, the receiving side (-incoming) and the self-announce that follows
// a received state.
#pragma once
#include <cstdint>

struct MonitorConsole;
struct MonitorArgs;
struct StateStream;

enum {
    MIGRATION_ACTIVE = 2,
    MIGRATION_COMPLETED = 0,
    MIGRATION_CANCELLED = 1,
    MIGRATION_FAILED = -1,
};

// One "migrate" command; the newest is the current session and stays
// until the next "migrate" replaces it.
struct MigrationSession {
    int64_t bandwidth_limit;    // bytes per second at creation
    StateStream *stream;        // over the rate-limited writer, null once closed
    int socket;                 // -1 once closed
    MonitorConsole *monitor;    // resumed at the end (synchronous mode)
    int state;                  // MIGRATION_*
};

extern int64_t migration_max_speed;     // bytes per second, initially 32 MiB
// How long the end of a migration waits for a socket that takes nothing (ms).
extern int migration_stall_ms;          // default 5000

uint64_t get_max_downtime_ns(void);

// Connects to "host:port" and starts sending; null when the address does not
// parse or the connection fails at once. Unless detached the current monitor
// is held until the session ends.
MigrationSession *tcp_outgoing_connect(const char *host_port, int64_t bytes_per_second, int detach);
MigrationSession *migration_current(void);
void migration_cancel(MigrationSession *s);
int migration_get_status(MigrationSession *s);
// Cancels an active session, then frees it.
void migration_release(MigrationSession *s);

// -incoming: "tcp:host:port" starts listening; 0, or negative after a
// message on stderr.
int incoming_migration_open(const char *uri);
int tcp_incoming_listen(const char *host_port);

// Six rounds, 100 ms apart, of a 64-byte broadcast from each NIC in use.
void announce_self(void);

void do_migrate(MonitorConsole *mon, const MonitorArgs *args);
void do_migrate_cancel(MonitorConsole *mon, const MonitorArgs *args);
void do_migrate_set_speed(MonitorConsole *mon, const MonitorArgs *args);
void do_migrate_set_downtime(MonitorConsole *mon, const MonitorArgs *args);
void info_migrate(MonitorConsole *mon);
