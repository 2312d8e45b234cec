// State walks of int fields that a section stores narrower than the record.
#pragma once
#include "hw/bus/state_walk.h"

static inline void walk_int_u8(StateStream *f, StateDir dir, int *v)
{
    uint8_t b = (uint8_t)*v;
    walk_u8(f, dir, &b);
    *v = b;
}

// Fields that hold -1 for "none" read back signed.
static inline void walk_int_s8(StateStream *f, StateDir dir, int *v)
{
    uint8_t b = (uint8_t)*v;
    walk_u8(f, dir, &b);
    *v = (int8_t)b;
}

static inline void walk_int_u16(StateStream *f, StateDir dir, int *v)
{
    uint16_t w = (uint16_t)*v;
    walk_u16(f, dir, &w);
    *v = w;
}

static inline void walk_int_s16(StateStream *f, StateDir dir, int *v)
{
    uint16_t w = (uint16_t)*v;
    walk_u16(f, dir, &w);
    *v = (int16_t)w;
}
