// One field list for both directions of a device's state section: the walk
// functions put the field when saving and get it when loading, so save and
// load cannot drift apart. Loading goes into a copy of the record that the
// device validates before it takes it over; timers come back as raw expire
// times (all ones: not armed) that the device applies after validation.
#pragma once
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "vmstate/state_stream.h"
#include "runtime/clock.h"

enum StateDir { STATE_SAVE, STATE_LOAD };

static inline void walk_u8(StateStream *f, StateDir dir, uint8_t *v)
{
    if (dir == STATE_SAVE)
        stream_put_byte(f, *v);
    else
        *v = (uint8_t)stream_get_byte(f);
}

static inline void walk_u16(StateStream *f, StateDir dir, uint16_t *v)
{
    if (dir == STATE_SAVE)
        stream_put_be16(f, *v);
    else
        *v = (uint16_t)stream_get_be16(f);
}

static inline void walk_u32(StateStream *f, StateDir dir, uint32_t *v)
{
    if (dir == STATE_SAVE)
        stream_put_be32(f, *v);
    else
        *v = stream_get_be32(f);
}

static inline void walk_i32(StateStream *f, StateDir dir, int32_t *v)
{
    uint32_t u = (uint32_t)*v;
    walk_u32(f, dir, &u);
    *v = (int32_t)u;
}

static inline void walk_u64(StateStream *f, StateDir dir, uint64_t *v)
{
    if (dir == STATE_SAVE)
        stream_put_be64(f, *v);
    else
        *v = stream_get_be64(f);
}

static inline void walk_i64(StateStream *f, StateDir dir, int64_t *v)
{
    uint64_t u = (uint64_t)*v;
    walk_u64(f, dir, &u);
    *v = (int64_t)u;
}

static inline void walk_bytes(StateStream *f, StateDir dir, uint8_t *buf, int len)
{
    if (dir == STATE_SAVE) {
        stream_put_buffer(f, buf, len);
    } else if (stream_get_buffer(f, buf, len) != len) {
        memset(buf, 0, (size_t)len);
        stream_set_error(f);
    }
}

// Saving writes the timer's expire time (all ones when not armed); loading
// stores the value read in *loaded for walk_timer_apply.
static inline void walk_timer(StateStream *f, StateDir dir, ClockTimer *t, uint64_t *loaded)
{
    if (dir == STATE_SAVE)
        stream_put_be64(f, vexa_timer_armed(t) ? (uint64_t)t->expire_time : ~(uint64_t)0);
    else
        *loaded = stream_get_be64(f);
}

static inline void walk_timer_apply(ClockTimer *t, uint64_t expire)
{
    if (expire == ~(uint64_t)0)
        vexa_cancel_timer(t);
    else
        vexa_arm_timer(t, (int64_t)expire);
}
