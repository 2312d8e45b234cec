// Periodic down-counter on the virtual clock for board device models
#include "hw/bus/ptimer.h"

#include <cstdio>

#include "vmstate/state_stream.h"
#include "runtime/bh.h"
#include "runtime/clock.h"
#include "runtime/cutils.h"

static void periodic_timer_trigger(PeriodicTimer *s)
{
    if (s->bh)
        bottom_half_schedule(s->bh);
}

static void periodic_timer_reload(PeriodicTimer *s)
{
    if (s->delta == 0) {
        periodic_timer_trigger(s);
        s->delta = s->limit;
    }
    if (s->delta == 0 || s->period == 0) {
        fprintf(stderr, "Timer with period zero, disabling\n");
        s->enabled = 0;
        return;
    }
    s->last_event = s->next_event;
    s->next_event = s->last_event + (int64_t)(s->delta * (uint64_t)s->period);
    if (s->period_frac)
        s->next_event += (int64_t)(((uint64_t)s->period_frac * s->delta) >> 32);
    vexa_arm_timer(s->timer, s->next_event);
}

static void periodic_timer_restart(PeriodicTimer *s)
{
    s->next_event = vexa_read_clock(virtual_clock);
    periodic_timer_reload(s);
}

static void periodic_timer_tick(void *opaque)
{
    PeriodicTimer *s = (PeriodicTimer *)opaque;
    periodic_timer_trigger(s);
    s->delta = 0;
    if (s->enabled == 2)
        s->enabled = 0;
    else
        periodic_timer_reload(s);
}

static int leading_zeros64(uint64_t v)
{
    return v ? __builtin_clzll(v) : 64;
}

uint64_t periodic_timer_get_count(PeriodicTimer *s)
{
    if (!s->enabled)
        return s->delta;
    int64_t now = vexa_read_clock(virtual_clock);
    if (now - s->next_event > 0 || s->period == 0)
        return 0;
    uint64_t rem = (uint64_t)(s->next_event - now);
    uint64_t div = (uint64_t)s->period;
    int shift = leading_zeros64(rem);
    if (leading_zeros64(div) < shift)
        shift = leading_zeros64(div);
    rem <<= shift;
    div <<= shift;
    // Fold in as much of the fraction as fits below the shifted whole part;
    // what does not fit rounds the divisor up.
    if (shift >= 32) {
        div |= (uint64_t)s->period_frac << (shift - 32);
    } else {
        if (shift != 0)
            div |= s->period_frac >> (32 - shift);
        if ((uint32_t)(s->period_frac << shift))
            div += 1;
    }
    return rem / div;
}

void periodic_timer_set_count(PeriodicTimer *s, uint64_t count)
{
    s->delta = count;
    if (s->enabled)
        periodic_timer_restart(s);
}

void periodic_timer_run(PeriodicTimer *s, int oneshot)
{
    if (s->enabled)
        return;
    if (s->period == 0) {
        fprintf(stderr, "Timer with period zero, disabling\n");
        return;
    }
    s->enabled = oneshot ? 2 : 1;
    periodic_timer_restart(s);
}

void periodic_timer_stop(PeriodicTimer *s)
{
    if (!s->enabled)
        return;
    s->delta = periodic_timer_get_count(s);
    vexa_cancel_timer(s->timer);
    s->enabled = 0;
}

void periodic_timer_set_period(PeriodicTimer *s, int64_t period_ns)
{
    s->period = period_ns;
    s->period_frac = 0;
    if (s->enabled)
        periodic_timer_restart(s);
}

void periodic_timer_set_freq(PeriodicTimer *s, uint32_t freq)
{
    if (freq == 0) {
        s->period = 0;
        s->period_frac = 0;
    } else {
        s->period = 1000000000ll / freq;
        s->period_frac = (uint32_t)((1000000000ull << 32) / freq);
    }
    if (s->enabled)
        periodic_timer_restart(s);
}

void periodic_timer_set_limit(PeriodicTimer *s, uint64_t limit, int reload)
{
    s->limit = limit;
    if (reload) {
        s->delta = limit;
        if (s->enabled)
            periodic_timer_restart(s);
    }
}

void periodic_timer_save(StateStream *f, PeriodicTimer *s)
{
    stream_put_byte(f, s->enabled);
    stream_put_be64(f, s->limit);
    stream_put_be64(f, s->delta);
    stream_put_be32(f, s->period_frac);
    stream_put_be64(f, (uint64_t)s->period);
    stream_put_be64(f, (uint64_t)s->last_event);
    stream_put_be64(f, (uint64_t)s->next_event);
    vexa_save_timer(f, s->timer);
}

void periodic_timer_load(StateStream *f, PeriodicTimer *s)
{
    s->enabled = stream_get_byte(f);
    s->limit = stream_get_be64(f);
    s->delta = stream_get_be64(f);
    s->period_frac = stream_get_be32(f);
    s->period = (int64_t)stream_get_be64(f);
    s->last_event = (int64_t)stream_get_be64(f);
    s->next_event = (int64_t)stream_get_be64(f);
    vexa_load_timer(f, s->timer);
}

PeriodicTimer *periodic_timer_new(BottomHalf *bh)
{
    PeriodicTimer *s = mem_new_zeroed<PeriodicTimer>();
    s->bh = bh;
    s->timer = vexa_new_timer(virtual_clock, periodic_timer_tick, s);
    return s;
}
