// Alarm timers: the host timer that wakes the main loop and kicks the CPU.
#pragma once

struct AlarmTimer;

enum { ALARM_DYNTICKS = 0x1, ALARM_EXPIRED = 0x2 };

struct AlarmTimer {
    const char *name;
    int flags;                       // ALARM_*
    int (*start)(AlarmTimer *t);     // 0 or -1
    void (*stop)(AlarmTimer *t);
    void (*rearm)(AlarmTimer *t);    // none for a periodic timer
    void *priv;
};

extern AlarmTimer *active_alarm_timer;

// "Available alarm timers, in order of precedence:" and the names, on stdout.
void list_alarm_timers(void);
// The -clock option: reorders (and maybe cuts) the table by a comma-separated
// list of names. Prints the list and exits 0 for "?", exits 1 when no name is known.
void alarm_timers_choose(const char *list);
