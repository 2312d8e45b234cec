// HPET: the main counter is the virtual clock plus an offset in 10-ns ticks;
// each comparator's timer is armed for its next match (or 32-bit wrap).
#include "hw/pc/hpet.h"

#include <cerrno>
#include <climits>
#include <cstdio>

#include "engine/physmem.h"
#include "hw/pc/i8254.h"
#include "hw/bus/irq.h"
#include "hw/bus/state_walk.h"
#include "vmstate/state_section.h"
#include "runtime/clock.h"
#include "runtime/cutils.h"
#include "runtime/main_loop.h"

enum { HPET_NUM_TIMERS = 3, HPET_CLK_PERIOD_FS = 10000000 };

struct HpetComparator {
    uint8_t tn;             // number 0-2
    ClockTimer *comparator_timer; // not saved as a pointer
    HpetDevice *owner;      // not saved
    uint64_t config;        // HPET_TN_* bits, high word the route capability
    uint64_t cmp;           // comparator, ticks
    uint64_t fsb;           // FSB route, never written by the guest
    uint64_t period;        // last value written to the comparator in periodic mode
    uint8_t wrap_flag;      // the armed timer is for the 32-bit wrap, not the match
};

// Comparator configuration bits.
enum : uint64_t {
    HPET_TN_LEVEL = 1 << 1,         // level-triggered: not supported, never stored
    HPET_TN_ENABLE = 1 << 2,
    HPET_TN_PERIODIC = 1 << 3,
    HPET_TN_PERIODIC_CAP = 1 << 4,
    HPET_TN_SIZE_CAP = 1 << 5,
    HPET_TN_SETVAL = 1 << 6,
    HPET_TN_32BIT = 1 << 8,
    HPET_TN_CFG_WRITE_MASK = 0x3f4e,
    HPET_TN_INT_ROUTE_CAP = (uint64_t)0x4 << 32,   // route 2 only
};

struct HpetDevice {
    int64_t hpet_offset;    // ns added to the virtual clock while enabled
    IrqLine **irqs;         // the 16 ISA lines; not saved
    HpetComparator timer[HPET_NUM_TIMERS];
    uint64_t capability;
    uint64_t config;        // HPET_CFG_* bits
    uint64_t isr;           // interrupt status, never set
    uint64_t hpet_counter;  // ticks; the value while the counter is halted
};

// General configuration bits.
enum : uint64_t { HPET_CFG_ENABLE = 1, HPET_CFG_LEGACY = 2 };

static const uint64_t HPET_CAPABILITY = 0x8086a201ull | ((uint64_t)HPET_CLK_PERIOD_FS << 32);

HpetDevice *hpet_device;
static int hpet_reset_count;   // reset handler runs; the first is creation

static uint64_t ticks_to_ns(uint64_t ticks) { return u64_mul_div(ticks, HPET_CLK_PERIOD_FS, 1000000); }
static uint64_t ns_to_ticks(uint64_t ns) { return u64_mul_div(ns, 1000000, HPET_CLK_PERIOD_FS); }

static int hpet_enabled(HpetDevice *s) { return (s->config & HPET_CFG_ENABLE) != 0; }
static int timer_is_periodic(HpetComparator *t) { return (t->config & HPET_TN_PERIODIC) != 0; }
static int timer_is_32bit(HpetComparator *t) { return (t->config & HPET_TN_32BIT) != 0; }

static uint64_t hpet_get_ticks(HpetDevice *s)
{
    return ns_to_ticks((uint64_t)(vexa_read_clock(virtual_clock) + s->hpet_offset));
}

uint64_t hpet_read_counter(void) { return hpet_device ? hpet_get_ticks(hpet_device) : 0; }

int hpet_legacy_routing(void)
{
    return hpet_device && (hpet_device->config & HPET_CFG_LEGACY) ? 1 : 0;
}

// Ticks from cur to the comparator: 0 when it is not ahead.
static uint64_t hpet_calculate_diff(HpetComparator *t, uint64_t cur)
{
    if (timer_is_32bit(t)) {
        int32_t diff = (int32_t)((uint32_t)t->cmp - (uint32_t)cur);
        return diff > 0 ? (uint64_t)diff : 0;
    }
    int64_t diff = (int64_t)(t->cmp - cur);
    return diff > 0 ? (uint64_t)diff : 0;
}

// A comparator set near the end of the 64-bit range must not wrap the expire
// time into the past.
static void hpet_arm_in(HpetComparator *t, uint64_t diff_ticks)
{
    int64_t now = vexa_read_clock(virtual_clock);
    uint64_t ns = ticks_to_ns(diff_ticks);
    if (diff_ticks > UINT64_MAX / HPET_CLK_PERIOD_FS || ns > (uint64_t)(INT64_MAX - now))
        vexa_arm_timer(t->comparator_timer, INT64_MAX);
    else
        vexa_arm_timer(t->comparator_timer, now + (int64_t)ns);
}

static void hpet_arm_comparator(HpetComparator *t)
{
    t->wrap_flag = 0;
    uint64_t cur = hpet_get_ticks(t->owner);
    uint64_t diff = hpet_calculate_diff(t, cur);
    if (timer_is_32bit(t) && !timer_is_periodic(t)) {
        uint32_t wrap = 0xffffffffu - (uint32_t)cur;
        if (wrap < (uint32_t)diff) {
            diff = wrap;
            t->wrap_flag = 1;
        }
    }
    hpet_arm_in(t, diff);
}

// Moves a periodic comparator to its first match after cur in one step,
// however many periods were missed. A match at cur itself has just fired:
// leaving it would re-arm the timer at the present time for ever.
static void hpet_catch_up(HpetComparator *t, uint64_t cur)
{
    if (timer_is_32bit(t)) {
        uint32_t cmp = (uint32_t)t->cmp, period = (uint32_t)t->period;
        if ((int32_t)(cmp - (uint32_t)cur) <= 0) {
            uint64_t behind = (uint32_t)((uint32_t)cur - cmp);
            t->cmp = (uint32_t)(cmp + (behind / period + 1) * period);
        }
        return;
    }
    if ((int64_t)(t->cmp - cur) <= 0) {
        uint64_t behind = cur - t->cmp;
        t->cmp += (behind / t->period + 1) * t->period;
    }
}

static void hpet_comparator_expired(void *opaque)
{
    HpetComparator *t = (HpetComparator *)opaque;
    HpetDevice *s = t->owner;
    uint64_t cur = hpet_get_ticks(s);
    uint64_t period = timer_is_32bit(t) ? (uint32_t)t->period : t->period;
    if (timer_is_periodic(t) && period != 0) {
        hpet_catch_up(t, cur);
        hpet_arm_in(t, hpet_calculate_diff(t, cur));
    } else if (timer_is_32bit(t) && t->wrap_flag) {
        // The wrap interrupt now, the match interrupt later.
        hpet_arm_in(t, hpet_calculate_diff(t, cur));
        t->wrap_flag = 0;
    }
    unsigned route;
    if (t->tn <= 1 && (s->config & HPET_CFG_LEGACY))
        route = t->tn == 0 ? 0 : 8;
    else
        route = (unsigned)(t->config >> 9) & 0x1f;
    if (route < 16 && (t->config & HPET_TN_ENABLE) && hpet_enabled(s))
        irq_line_pulse(s->irqs[route]);
}

// ---- Register decode -------------------------------------------------------------
static uint32_t hpet_register_read(void *opaque, phys_addr_t addr)
{
    HpetDevice *s = (HpetDevice *)opaque;
    uint32_t index = (uint32_t)addr & 0x3ff;
    if (index >= 0x100 && index < 0x400) {
        unsigned id = (index - 0x100) / 0x20;
        if (id >= HPET_NUM_TIMERS) {
            printf("vexa: timer id out of range\n");
            return 0;
        }
        HpetComparator *t = &s->timer[id];
        switch ((index - 0x100) % 0x20) {
        case 0x00: // configuration low
            return (uint32_t)t->config;
        case 0x04: // configuration high: route capability
            return (uint32_t)(t->config >> 32);
        case 0x08: // comparator low
            return (uint32_t)t->cmp;
        case 0x0c: // comparator high
            return (uint32_t)(t->cmp >> 32);
        case 0x10: // FSB route high word
            return (uint32_t)(t->fsb >> 32);
        default:
            return 0;
        }
    }
    switch (index) {
    case 0x000: // capability low
        return (uint32_t)s->capability;
    case 0x004: // capability high: period in fs
        return (uint32_t)(s->capability >> 32);
    case 0x010: // configuration low
        return (uint32_t)s->config;
    case 0x014: // configuration high
        return 0;
    case 0x020: // interrupt status low
        return (uint32_t)s->isr;
    case 0x0f0: // main counter low
        return (uint32_t)(hpet_enabled(s) ? hpet_get_ticks(s) : s->hpet_counter);
    case 0x0f4: // main counter high
        return (uint32_t)((hpet_enabled(s) ? hpet_get_ticks(s) : s->hpet_counter) >> 32);
    default:
        return 0;
    }
}

static void hpet_comparator_write(HpetDevice *s, HpetComparator *t, uint32_t reg, uint32_t value)
{
    uint64_t old_low = (uint32_t)t->config;
    switch (reg) {
    case 0x00: { // configuration low
        if (value & HPET_TN_LEVEL)
            fprintf(stderr, "hpet: level-triggered hpet not supported\n");
        uint64_t low = ((value & HPET_TN_CFG_WRITE_MASK) & ~HPET_TN_LEVEL) | (old_low & ~HPET_TN_CFG_WRITE_MASK);
        t->config = (t->config & 0xffffffff00000000ull) | low;
        if (value & HPET_TN_32BIT) {
            t->cmp = (uint32_t)t->cmp;
            t->period = (uint32_t)t->period;
        }
        break;
    }
    case 0x04: // configuration high: read-only
        break;
    case 0x08: // comparator low
        if (!timer_is_periodic(t) || (t->config & HPET_TN_SETVAL))
            t->cmp = (t->cmp & 0xffffffff00000000ull) | value;
        if (timer_is_periodic(t)) {
            uint32_t v = timer_is_32bit(t) ? value & 0x7fffffffu : value;
            t->period = (t->period & 0xffffffff00000000ull) | v;
        }
        t->config &= ~HPET_TN_SETVAL;
        if (hpet_enabled(s))
            hpet_arm_comparator(t);
        break;
    case 0x0c: // comparator high
        if (!timer_is_periodic(t) || (t->config & HPET_TN_SETVAL)) {
            t->cmp = (t->cmp & 0xffffffffull) | ((uint64_t)value << 32);
        } else {
            uint32_t v = timer_is_32bit(t) ? value & 0x7fffffffu : value;
            t->period = (t->period & 0xffffffffull) | ((uint64_t)v << 32);
        }
        t->config &= ~HPET_TN_SETVAL;
        if (hpet_enabled(s))
            hpet_arm_comparator(t);
        break;
    default:   // FSB route and the rest: read-only
        break;
    }
}

static void hpet_register_write(void *opaque, phys_addr_t addr, uint32_t value)
{
    HpetDevice *s = (HpetDevice *)opaque;
    uint32_t index = (uint32_t)addr & 0x3ff;
    if (index >= 0x100 && index < 0x400) {
        unsigned id = (index - 0x100) / 0x20;
        if (id >= HPET_NUM_TIMERS) {
            printf("vexa: timer id out of range\n");
            return;
        }
        hpet_comparator_write(s, &s->timer[id], (index - 0x100) % 0x20, value);
        return;
    }
    switch (index) {
    case 0x000: // capability: read-only
    case 0x004:
    case 0x014: // configuration high: read-only
    case 0x020: // interrupt status: never set
        break;
    case 0x010: { // configuration low
        uint64_t old = s->config;
        s->config = (value & 3) | (old & ~(uint64_t)3);
        if (!(old & HPET_CFG_ENABLE) && (s->config & HPET_CFG_ENABLE)) {
            s->hpet_offset = (int64_t)ticks_to_ns(s->hpet_counter) - vexa_read_clock(virtual_clock);
            for (HpetComparator &t : s->timer)
                if (t.cmp != UINT64_MAX)
                    hpet_arm_comparator(&t);
        } else if ((old & HPET_CFG_ENABLE) && !(s->config & HPET_CFG_ENABLE)) {
            s->hpet_counter = hpet_get_ticks(s);
            for (HpetComparator &t : s->timer)
                vexa_cancel_timer(t.comparator_timer);
        }
        if (!(old & HPET_CFG_LEGACY) && (s->config & HPET_CFG_LEGACY))
            pit_stop_channel0();
        else if ((old & HPET_CFG_LEGACY) && !(s->config & HPET_CFG_LEGACY))
            pit_restart_channel0();
        break;
    }
    case 0x0f0: // main counter low: takes effect at the next enable
        if (hpet_enabled(s))
            printf("vexa: Writing counter while HPET enabled!\n");
        s->hpet_counter = (s->hpet_counter & 0xffffffff00000000ull) | value;
        break;
    case 0x0f4: // main counter high
        if (hpet_enabled(s))
            printf("vexa: Writing counter while HPET enabled!\n");
        s->hpet_counter = (s->hpet_counter & 0xffffffffull) | ((uint64_t)value << 32);
        break;
    default:
        break;
    }
}

// ---- State section ------------------------------------------------------------
static void hpet_state_walk(StateStream *f, HpetDevice *s, StateDir dir, uint64_t *timer_expire)
{
    walk_u64(f, dir, &s->config);
    walk_u64(f, dir, &s->isr);
    if (dir == STATE_SAVE && hpet_enabled(s))
        s->hpet_counter = hpet_get_ticks(s);   // a halted counter keeps its value
    walk_u64(f, dir, &s->hpet_counter);
    for (int i = 0; i < HPET_NUM_TIMERS; i++) {
        HpetComparator *t = &s->timer[i];
        walk_u8(f, dir, &t->tn);
        walk_u64(f, dir, &t->config);
        walk_u64(f, dir, &t->cmp);
        walk_u64(f, dir, &t->fsb);
        walk_u64(f, dir, &t->period);
        walk_u8(f, dir, &t->wrap_flag);
        walk_timer(f, dir, t->comparator_timer, &timer_expire[i]);
    }
}

static void hpet_state_save(StateStream *f, void *opaque)
{
    hpet_state_walk(f, (HpetDevice *)opaque, STATE_SAVE, nullptr);
}

static int hpet_state_load(StateStream *f, void *opaque, int version)
{
    HpetDevice *s = (HpetDevice *)opaque;
    if (version != 1)
        return -EINVAL;
    HpetDevice t = *s;
    uint64_t expire[HPET_NUM_TIMERS];
    hpet_state_walk(f, &t, STATE_LOAD, expire);
    if (stream_has_error(f))
        return -EIO;
    for (int i = 0; i < HPET_NUM_TIMERS; i++)
        if (t.timer[i].tn != i)
            return -EINVAL;
    *s = t;
    s->hpet_offset = (int64_t)ticks_to_ns(s->hpet_counter) - vexa_read_clock(virtual_clock);
    for (int i = 0; i < HPET_NUM_TIMERS; i++)
        walk_timer_apply(s->timer[i].comparator_timer, expire[i]);
    return 0;
}

static void hpet_reset_all(void *opaque)
{
    HpetDevice *s = (HpetDevice *)opaque;
    for (int i = 0; i < HPET_NUM_TIMERS; i++) {
        HpetComparator *t = &s->timer[i];
        vexa_cancel_timer(t->comparator_timer);
        t->tn = (uint8_t)i;
        t->cmp = UINT64_MAX;
        t->config = HPET_TN_PERIODIC_CAP | HPET_TN_SIZE_CAP | HPET_TN_INT_ROUTE_CAP;
        t->owner = s;
        t->period = 0;
        t->wrap_flag = 0;
    }
    s->hpet_counter = 0;
    s->hpet_offset = 0;
    s->capability = HPET_CAPABILITY;
    s->config = 0;
    // From the first machine reset on the PIT owns line 0 again.
    if (hpet_reset_count++ > 0)
        pit_restart_channel0();
}

// ---- Creation ---------------------------------------------------------------------
HpetDevice *hpet_create(IrqLine **isa_irqs)
{
    HpetDevice *s = mem_new_zeroed<HpetDevice>();
    hpet_device = s;
    s->irqs = isa_irqs;
    for (HpetComparator &t : s->timer)
        t.comparator_timer = vexa_new_timer(virtual_clock, hpet_comparator_expired, &t);
    hpet_reset_all(s);
    register_state_section("hpet", -1, 1, hpet_state_save, hpet_state_load, s);
    reset_handler_add(hpet_reset_all, s);
    IoMemReadFn *const reads[3] = {nullptr, nullptr, hpet_register_read};
    IoMemWriteFn *const writes[3] = {nullptr, nullptr, hpet_register_write};
    int slot = register_io_slot(reads, writes, s);
    map_physical_range(HPET_BASE, HPET_LEN, (uint32_t)slot, 0);
    return s;
}
