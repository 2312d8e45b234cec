// Host alarm: a thread that sleeps on CLOCK_MONOTONIC (timerfd) and calls one
// function when its time comes. The function runs on that thread: it may only
// touch atomics and thread-safe services.
#pragma once
#include <cstdint>

struct HostAlarm;
typedef void HostAlarmFn(void *opaque);

// CLOCK_MONOTONIC in nanoseconds, the time base of host_alarm_arm. Any thread.
int64_t host_monotonic_ns();

// Starts the thread with the alarm disarmed; nullptr with errno set on failure.
HostAlarm *host_alarm_start(HostAlarmFn *fn, void *opaque);
// Arms the alarm at an absolute monotonic time (a past time fires at once);
// period_ns > 0 repeats it. Replaces any earlier setting. Any thread.
// false when the host refuses (errno set).
bool host_alarm_arm(HostAlarm *a, int64_t when_ns, int64_t period_ns);
void host_alarm_disarm(HostAlarm *a);
// Ends the thread (waiting for a running callback) and frees the alarm.
void host_alarm_stop(HostAlarm *a);
