// Periodic timer: a down-counter on the virtual clock that schedules a bottom
// half each time it reaches zero, in periodic or one-shot mode. The count is
// computed from the virtual time when read.
#pragma once
#include <cstdint>

struct BottomHalf;
struct ClockTimer;
struct StateStream;

struct PeriodicTimer {
    int enabled;              // 0 stopped, 1 periodic, 2 one-shot
    uint64_t limit;           // reload value
    uint64_t delta;           // count while stopped; count next_event was computed from
    uint32_t period_frac;     // fraction of the period, 1/2^32 ns
    int64_t period;           // whole ns per count
    int64_t last_event;       // virtual time of the previous expiry computation
    int64_t next_event;       // virtual time the count reaches zero
    BottomHalf *bh;           // scheduled at each expiry, or null
    ClockTimer *timer;        // virtual clock
};

PeriodicTimer *periodic_timer_new(BottomHalf *bh);
void periodic_timer_set_period(PeriodicTimer *s, int64_t period_ns);
// 0 Hz is period 0: a running timer stops with its message.
void periodic_timer_set_freq(PeriodicTimer *s, uint32_t freq);
void periodic_timer_set_limit(PeriodicTimer *s, uint64_t limit, int reload);
void periodic_timer_set_count(PeriodicTimer *s, uint64_t count);
uint64_t periodic_timer_get_count(PeriodicTimer *s);
void periodic_timer_run(PeriodicTimer *s, int oneshot);
void periodic_timer_stop(PeriodicTimer *s);
void periodic_timer_save(StateStream *f, PeriodicTimer *s);
void periodic_timer_load(StateStream *f, PeriodicTimer *s);
