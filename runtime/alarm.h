// Alarm timers: the host timer that wakes the main loop and kicks the CPU.
//
// Both rows run on a host alarm thread (host/alarm_thread.h). Its callback
// only stores atomics, signals the main-loop event and asks the CPUs to
// leave translated code; the expired timers run later on the main thread.
// "dynticks" sleeps until the next published deadline and is re-armed by the
// main loop; "win32" ticks every millisecond and fires once a deadline passed.
#pragma once
#include <atomic>
#include <cstdint>

struct AlarmTimer;

enum { ALARM_DYNTICKS = 0x1, ALARM_EXPIRED = 0x2 };

struct AlarmTimer {
    const char *name;
    int flags;                       // ALARM_*; written by the alarm thread (atomic_ref)
    int (*start)(AlarmTimer *t);     // 0 or -1
    void (*stop)(AlarmTimer *t);
    void (*rearm)(AlarmTimer *t);    // none for a periodic timer
    void *priv;
};

extern AlarmTimer *active_alarm_timer;

// The next host deadline (monotonic ns, INT64_MAX none) the alarm thread reads.
extern std::atomic<int64_t> alarm_deadline_ns;

// "Available alarm timers, in order of precedence:" and the names, on stdout.
void list_alarm_timers(void);
// The -clock option: reorders (and maybe cuts) the table by a comma-separated
// list of names. Prints the list and exits 0 for "?", exits 1 when no name is known.
void alarm_timers_choose(const char *list);

// Start-up step 14: starts the rows in table order until one succeeds; none:
// "could not initialize alarm timer\n", exit 1.
void init_alarm_timer(void);
// Start-up step 42: stops the timer in use and forgets it.
void quit_alarm_timer(void);

int alarm_expired(void);
void alarm_clear_expired(void);
// Calls the row's rearm when it has ALARM_DYNTICKS (nothing for nullptr).
void alarm_rearm_if_dynticks(AlarmTimer *t);
// Recomputes alarm_deadline_ns from the timer lists (main thread).
void alarm_publish_deadline(void);
// The wait round holds re-arms while it runs the timers and re-arms once after.
void alarm_hold_rearm(void);
void alarm_release_rearm(void);
// The alarm callback's body, also called by tests in place of the thread.
void alarm_callback(AlarmTimer *t);
