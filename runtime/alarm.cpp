// Alarm timers.
#include "runtime/alarm.h"

#include "host/alarm_thread.h"
#include "runtime/bh.h"
#include "runtime/clock.h"
#include "runtime/main_loop.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

static int host_alarm_row_start(AlarmTimer *t);
static void host_alarm_row_stop(AlarmTimer *t);
static void host_alarm_row_rearm(AlarmTimer *t);

static AlarmTimer alarm_timers[] = {
    { .name = "dynticks", .flags = ALARM_DYNTICKS, .start = host_alarm_row_start,
      .stop = host_alarm_row_stop, .rearm = host_alarm_row_rearm },
    { .name = "win32", .flags = 0, .start = host_alarm_row_start, .stop = host_alarm_row_stop },
    { .name = nullptr },
};

AlarmTimer *active_alarm_timer;
std::atomic<int64_t> alarm_deadline_ns{INT64_MAX};

static const int64_t ALARM_TICK_NS = 1000000;   // the 1 ms event of both rows

// While the wait round runs the timers, re-arms wait for the end of the
// pass: the deadline before it is one the pass is about to serve.
static bool rearm_held, rearm_wanted;

static void flags_or(AlarmTimer *t, int bits)
{
    std::atomic_ref<int>(t->flags).fetch_or(bits);
}

int alarm_expired(void)
{
    AlarmTimer *t = active_alarm_timer;
    return t && (std::atomic_ref<int>(t->flags).load() & ALARM_EXPIRED);
}

void alarm_clear_expired(void)
{
    if (AlarmTimer *t = active_alarm_timer)
        std::atomic_ref<int>(t->flags).fetch_and(~ALARM_EXPIRED);
}

void alarm_publish_deadline(void)
{
    alarm_deadline_ns.store(timers_next_host_deadline());
}

void alarm_rearm_if_dynticks(AlarmTimer *t)
{
    if (!t || !(std::atomic_ref<int>(t->flags).load() & ALARM_DYNTICKS) || !t->rearm)
        return;
    if (rearm_held) {
        rearm_wanted = true;
        return;
    }
    t->rearm(t);
}

void alarm_hold_rearm(void)
{
    rearm_held = true;
    rearm_wanted = false;
}

void alarm_release_rearm(void)
{
    rearm_held = false;
    if (rearm_wanted) {
        rearm_wanted = false;
        alarm_rearm_if_dynticks(active_alarm_timer);
    }
}

void alarm_callback(AlarmTimer *t)
{
    // The periodic row fires only once a published deadline has passed;
    // the dynticks row was armed for exactly that time.
    int flags = std::atomic_ref<int>(t->flags).load();
    if (!(flags & ALARM_DYNTICKS) && host_monotonic_ns() < alarm_deadline_ns.load())
        return;
    // Expired before the event, so the woken loop sees it.
    flags_or(t, ALARM_EXPIRED);
    main_loop_event_signal();
    if (CpuCommon *cpu = next_cpu_to_run.load()) {
        engine_request_exit(cpu);
        engine_cancel_accel(cpu);
    }
    alarm_pending.store(1);
    engine_request_exit(engine_executing_cpu());
}

static void host_alarm_fired(void *opaque)
{
    alarm_callback((AlarmTimer *)opaque);
}

static int host_alarm_row_start(AlarmTimer *t)
{
    HostAlarm *a = host_alarm_start(host_alarm_fired, t);
    if (!a) {
        perror("Failed to initialize win32 alarm timer");
        return -1;
    }
    // Dynticks starts as a one-shot event 1 ms ahead; the other row ticks.
    int64_t period = (t->flags & ALARM_DYNTICKS) ? 0 : ALARM_TICK_NS;
    if (!host_alarm_arm(a, host_monotonic_ns() + ALARM_TICK_NS, period)) {
        perror("Failed to initialize win32 alarm timer");
        host_alarm_stop(a);
        return -1;
    }
    t->priv = a;
    return 0;
}

static void host_alarm_row_stop(AlarmTimer *t)
{
    host_alarm_stop((HostAlarm *)t->priv);
    t->priv = nullptr;
}

// Dynticks: one event at the next deadline instead of a steady tick, so an
// idle machine sleeps.
static void host_alarm_row_rearm(AlarmTimer *t)
{
    if (!clock_first_timer(CLOCK_KIND_REALTIME) && !clock_first_timer(CLOCK_KIND_VIRTUAL))
        return;
    int64_t deadline = timers_next_host_deadline();
    alarm_deadline_ns.store(deadline);
    if (deadline == INT64_MAX || !t->priv)
        return;     // only timers the host clock cannot reach (stopped VM, icount)
    // A due head that the last event already announced is one the loop keeps
    // from running (a single-stepping debugger): tick at 1 ms, not flat out.
    static int64_t last_deadline = INT64_MIN;
    int64_t when = deadline;
    if (deadline == last_deadline) {
        int64_t now = host_monotonic_ns();
        if (deadline <= now)
            when = now + ALARM_TICK_NS;
    }
    last_deadline = deadline;
    if (!host_alarm_arm((HostAlarm *)t->priv, when, 0)) {
        perror("Failed to re-arm win32 alarm timer");
        exit(1);
    }
}

void init_alarm_timer(void)
{
    for (AlarmTimer *t = alarm_timers; t->name; t++) {
        if (t->start(t) == 0) {
            active_alarm_timer = t;
            alarm_publish_deadline();
            return;
        }
    }
    fprintf(stderr, "could not initialize alarm timer\n");
    exit(1);
}

void quit_alarm_timer(void)
{
    AlarmTimer *t = active_alarm_timer;
    if (!t)
        return;
    t->stop(t);
    active_alarm_timer = nullptr;
}

void list_alarm_timers(void)
{
    printf("Available alarm timers, in order of precedence:\n");
    for (AlarmTimer *t = alarm_timers; t->name; t++)
        printf("%s\n", t->name);
}

void alarm_timers_choose(const char *list)
{
    if (!strcmp(list, "?")) {
        list_alarm_timers();
        exit(0);
    }
    char *copy = strdup(list);
    int count = (int)(sizeof(alarm_timers) / sizeof(alarm_timers[0])) - 1;
    int front = 0;
    char *save = nullptr;
    for (char *name = strtok_r(copy, ",", &save); name; name = strtok_r(nullptr, ",", &save)) {
        int i;
        for (i = 0; i < count && alarm_timers[i].name; i++) {
            if (!strcmp(alarm_timers[i].name, name))
                break;
        }
        if (i == count || !alarm_timers[i].name) {
            fprintf(stderr, "Unknown clock %s\n", name);
            continue;
        }
        if (i >= front) {
            std::swap(alarm_timers[i], alarm_timers[front]);
            front++;
        }
    }
    free(copy);
    if (front == 0) {
        list_alarm_timers();
        exit(1);
    }
    if (front == 1)
        alarm_timers[1].name = nullptr;   // only the one named is tried
}
