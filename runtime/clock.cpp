// Clocks, timers and the instruction counter.
#include "runtime/clock.h"

#include "host/alarm_thread.h"
#include "vmstate/state_stream.h"
#include "runtime/alarm.h"
#include "runtime/cutils.h"
#include "runtime/main_loop.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <x86intrin.h>

static ClockSource realtime_source = { CLOCK_KIND_REALTIME };
static ClockSource virtual_source = { CLOCK_KIND_VIRTUAL };
ClockSource *realtime_clock = &realtime_source;
ClockSource *virtual_clock = &virtual_source;
int64_t ticks_per_second = 1000000000;

int ticks_enabled;
int64_t ticks_offset;
int64_t last_host_tsc;
int64_t clock_offset;

int icount_mode;
int icount_shift;
int64_t instruction_counter;
int64_t icount_bias;
int64_t icount_last_delta;

static ClockTimer *active_timers[2];    // per clock kind, sorted by expire time
static ClockTimer *icount_rt_timer, *icount_vm_timer;

static int64_t host_tsc_default(void) { return (int64_t)__rdtsc(); }
// The time-stamp counter source; tests replace it to step it backwards.
int64_t (*host_tsc_read)(void) = host_tsc_default;

// A host that does not run us for a while (a stopped process, a loaded
// machine) must not show the guest a leap: its timers would all come due at
// once, periodic ticks would merge into one, and the time-stamp counter
// would show the whole gap (Linux checks its timer route by counting ticks
// in a delay measured on that counter). So once the earliest guest timer is
// overdue by more than this, both guest clocks are held back by the excess:
// guest time then stands still while the host does not run us. Timers come
// due well within it when the host does run us.
static const int64_t GUEST_MAX_LEAP_NS = 2000000;
static int64_t calib_tsc, calib_ns;    // both host counters read at start-up: their rate

void clocks_init(void)
{
    struct timespec res;
    if (clock_getres(CLOCK_MONOTONIC, &res) != 0) {
        fprintf(stderr, "Could not calibrate ticks\n");
        exit(1);
    }
    ticks_per_second = 1000000000;
    realtime_clock = &realtime_source;
    virtual_clock = &virtual_source;
    calib_tsc = host_tsc_read();
    calib_ns = host_clock_ns();
}

static void icount_adjust(void)
{
    if (!vm_run_flag)
        return;
    int64_t cur_time = guest_clock_ns();
    int64_t cur_icount = vexa_read_clock(virtual_clock);
    int64_t delta = cur_icount - cur_time;
    // Guest ahead: slower guest time. Behind: faster.
    if (delta > 0 && delta * 2 > icount_last_delta + 100000000 && icount_shift > 0)
        icount_shift--;
    if (delta < 0 && delta * 2 < icount_last_delta - 100000000 && icount_shift < 10)
        icount_shift++;
    icount_last_delta = delta;
    // Keeps the virtual clock from jumping when the shift changed.
    icount_bias = cur_icount - (int64_t)((uint64_t)instruction_counter << icount_shift);
}

void icount_adjust_realtime(void *opaque)
{
    vexa_arm_timer(icount_rt_timer, vexa_read_clock(realtime_clock) + 1000);
    icount_adjust();
}

void icount_adjust_virtual(void *opaque)
{
    vexa_arm_timer(icount_vm_timer, vexa_read_clock(virtual_clock) + 100000000);
    icount_adjust();
}

void icount_start(void)
{
    if (!icount_mode || icount_shift != -1)
        return;
    icount_mode = 2;
    icount_shift = 3;
    if (!icount_rt_timer) {
        icount_rt_timer = vexa_new_timer(realtime_clock, icount_adjust_realtime, nullptr);
        icount_vm_timer = vexa_new_timer(virtual_clock, icount_adjust_virtual, nullptr);
    }
    vexa_arm_timer(icount_rt_timer, vexa_read_clock(realtime_clock) + 1000);
    vexa_arm_timer(icount_vm_timer, vexa_read_clock(virtual_clock) + 100000000);
}

ClockTimer *vexa_new_timer(ClockSource *clock, ClockTimerFn *cb, void *opaque)
{
    ClockTimer *t = mem_new_zeroed<ClockTimer>();
    t->clock = clock;
    t->cb = cb;
    t->opaque = opaque;
    return t;
}

void vexa_release_timer(ClockTimer *t)
{
    mem_free(t);
}

// Unlinks t; true when it was the head of its list.
static bool timer_unlink(ClockTimer *t)
{
    ClockTimer **p = &active_timers[t->clock->kind];
    bool head = true;
    for (; *p; p = &(*p)->next, head = false) {
        if (*p == t) {
            *p = t->next;
            t->next = nullptr;
            return head;
        }
    }
    return false;
}

void vexa_cancel_timer(ClockTimer *t)
{
    if (timer_unlink(t))
        alarm_publish_deadline();
}

int vexa_timer_armed(ClockTimer *t)
{
    for (ClockTimer *e = active_timers[t->clock->kind]; e; e = e->next) {
        if (e == t)
            return 1;
    }
    return 0;
}

void vexa_arm_timer(ClockTimer *t, int64_t expire_time)
{
    bool was_head = timer_unlink(t);
    ClockTimer **p = &active_timers[t->clock->kind];
    while (*p && (*p)->expire_time <= expire_time)
        p = &(*p)->next;
    t->expire_time = expire_time;
    t->next = *p;
    *p = t;
    if (p == &active_timers[t->clock->kind]) {
        alarm_publish_deadline();
        if (!alarm_expired())
            alarm_rearm_if_dynticks(active_alarm_timer);
        if (icount_mode)
            icount_kick_cpu();
    } else if (was_head) {
        alarm_publish_deadline();
    }
}

ClockTimer *clock_first_timer(int kind)
{
    return active_timers[kind];
}

void run_expired_timers(ClockSource *clock)
{
    ClockTimer **head = &active_timers[clock->kind];
    int64_t now = vexa_read_clock(clock);
    bool ran = false;
    while (*head && (*head)->expire_time <= now) {
        ClockTimer *t = *head;
        *head = t->next;
        t->next = nullptr;
        ran = true;
        t->cb(t->opaque);       // may re-arm t
    }
    if (ran)
        alarm_publish_deadline();
}

int64_t host_clock_ns(void)
{
    return host_monotonic_ns();
}

// True when the earliest virtual timer is overdue by more than the bound
// at host time host_ns.
static bool guest_clocks_leap(int64_t host_ns)
{
    ClockTimer *vt = active_timers[CLOCK_KIND_VIRTUAL];
    return vt && ticks_enabled && !icount_mode &&
           host_ns + clock_offset - vt->expire_time > GUEST_MAX_LEAP_NS;
}

// Holds both guest clocks back so that the earliest virtual timer is the
// bound overdue, and returns in *ns and *tsc the host counters it used, read
// together (a stop that falls between the readings is seen, and they are
// read again). Guest time does not go back: it was read last when that
// timer was at most the bound overdue, and the counter gives back no more
// than it moved since the guest read it.
static void guest_clocks_hold_back(int64_t *ns, int64_t *tsc)
{
    for (int i = 0; i < 8; i++) {
        int64_t before = host_clock_ns();
        *tsc = host_tsc_read();
        *ns = host_clock_ns();
        if (*ns - before < 100000)
            break;
    }
    ClockTimer *vt = active_timers[CLOCK_KIND_VIRTUAL];
    int64_t excess = *ns + clock_offset - vt->expire_time - GUEST_MAX_LEAP_NS;
    if (excess <= 0)
        return;
    clock_offset -= excess;
    int64_t span_tsc = *tsc - calib_tsc, span_ns = *ns - calib_ns;
    if (span_tsc > 0 && span_ns > 0) {
        int64_t counts = (int64_t)((long double)excess * span_tsc / span_ns);
        if (counts > *tsc - last_host_tsc)
            counts = *tsc - last_host_tsc;
        if (counts > 0)
            ticks_offset -= counts;
    }
    alarm_publish_deadline();
    // The overdue timers run before the guest goes on, whatever became of
    // the alarm meanwhile.
    main_loop_notify();
}

int64_t guest_clock_ns(void)
{
    if (!ticks_enabled)
        return clock_offset;
    int64_t host = host_clock_ns();
    if (guest_clocks_leap(host)) {
        int64_t tsc;
        guest_clocks_hold_back(&host, &tsc);
    }
    return host + clock_offset;
}

int64_t vexa_read_clock(ClockSource *clock)
{
    if (clock->kind == CLOCK_KIND_REALTIME)
        return host_clock_ns() / 1000000;
    return icount_mode ? icount_clock_read() : guest_clock_ns();
}

uint64_t u64_mul_div(uint64_t a, uint32_t b, uint32_t c)
{
    uint64_t lo = (uint64_t)(uint32_t)a * b;
    uint64_t hi = (a >> 32) * b + (lo >> 32);
    uint64_t res_hi = hi / c;
    uint64_t res_lo = (((hi % c) << 32) | (uint32_t)lo) / c;
    return (res_hi << 32) | res_lo;
}

int64_t guest_ticks_read(void)
{
    if (icount_mode)
        return icount_clock_read();
    if (!ticks_enabled)
        return ticks_offset;
    int64_t tsc = host_tsc_read();
    // The host time is read after the counter: a stop between the two shows.
    if (guest_clocks_leap(host_clock_ns())) {
        int64_t ns;
        guest_clocks_hold_back(&ns, &tsc);
    }
    // Another host CPU's counter may lag: the guest's never goes back.
    if (tsc < last_host_tsc)
        ticks_offset += last_host_tsc - tsc;
    last_host_tsc = tsc;
    return tsc + ticks_offset;
}

void guest_ticks_start(void)
{
    if (ticks_enabled)
        return;
    int64_t tsc = host_tsc_read();
    ticks_offset -= tsc;
    last_host_tsc = tsc;
    clock_offset -= host_clock_ns();
    ticks_enabled = 1;
    alarm_publish_deadline();
}

void guest_ticks_stop(void)
{
    if (!ticks_enabled)
        return;
    ticks_offset = guest_ticks_read();
    clock_offset = guest_clock_ns();
    ticks_enabled = 0;
    alarm_publish_deadline();
}

int64_t timers_next_host_deadline(void)
{
    int64_t best = INT64_MAX;
    ClockTimer *rt = active_timers[CLOCK_KIND_REALTIME];
    if (rt) {
        int64_t ns;
        if (__builtin_mul_overflow(rt->expire_time, (int64_t)1000000, &ns))
            ns = rt->expire_time < 0 ? 0 : INT64_MAX - 1;
        best = ns;
    }
    ClockTimer *vt = active_timers[CLOCK_KIND_VIRTUAL];
    if (vt && ticks_enabled && !icount_mode) {
        int64_t ns;
        if (__builtin_sub_overflow(vt->expire_time, clock_offset, &ns))
            ns = clock_offset > 0 ? 0 : INT64_MAX - 1;
        if (ns < best)
            best = ns;
    }
    return best;
}

static int64_t unspent(const IcountBudget *b)
{
    return b ? b->extra + b->decrementer : 0;
}

int64_t icount_clock_read(void)
{
    CpuCommon *cpu = engine_executing_cpu();
    int64_t left = 0;
    if (cpu) {
        left = unspent(engine_icount_budget(cpu));
        if (engine_clock_read_forbidden(cpu))
            fprintf(stderr, "Bad clock read\n");
    }
    return (int64_t)((uint64_t)(instruction_counter - left) << icount_shift) + icount_bias;
}

void icount_kick_cpu(void)
{
    engine_request_exit(engine_executing_cpu());
}

void icount_budget_return(IcountBudget *b)
{
    instruction_counter -= unspent(b);
    b->decrementer = 0;
    b->extra = 0;
}

static int64_t round_up_insns(int64_t ns)
{
    return (ns + (1LL << icount_shift) - 1) >> icount_shift;
}

void icount_budget_grant(IcountBudget *b)
{
    icount_budget_return(b);
    int64_t deadline = 0x7FFFFFFF;
    ClockTimer *vt = active_timers[CLOCK_KIND_VIRTUAL];
    if (vt) {
        deadline = vt->expire_time - vexa_read_clock(virtual_clock);
        if (deadline < 0)
            deadline = 0;
    }
    int64_t budget = round_up_insns(deadline);
    instruction_counter += budget;
    b->decrementer = (uint16_t)(budget > 0xFFFF ? 0xFFFF : budget);
    b->extra = budget - b->decrementer;
}

int icount_idle_timeout(void)
{
    int64_t delta = 0;
    if (icount_mode == 2)
        delta = icount_clock_read() - guest_clock_ns();
    if (delta > 0) {
        int64_t ms = delta / 1000000 + 1;
        return ms > INT_MAX ? INT_MAX : (int)ms;
    }
    int64_t add = 10000000;
    ClockTimer *vt = active_timers[CLOCK_KIND_VIRTUAL];
    if (vt) {
        add = vt->expire_time - vexa_read_clock(virtual_clock);
        if (add < 0)
            add = 0;
        if (add > 10000000)
            add = 10000000;
    }
    instruction_counter += round_up_insns(add);
    delta += add;
    int64_t ms = delta / 1000000;
    return ms < 0 ? 0 : (int)ms;
}

void vexa_save_timer(StateStream *f, ClockTimer *t)
{
    stream_put_be64(f, vexa_timer_armed(t) ? (uint64_t)t->expire_time : UINT64_MAX);
}

void vexa_load_timer(StateStream *f, ClockTimer *t)
{
    uint64_t v = stream_get_be64(f);
    if (v == UINT64_MAX)
        vexa_cancel_timer(t);
    else
        vexa_arm_timer(t, (int64_t)v);
}

void timer_section_save(StateStream *f, void *opaque)
{
    if (ticks_enabled)
        hardware_error("cannot save state if virtual timers are running");
    stream_put_be64(f, (uint64_t)ticks_offset);
    stream_put_be64(f, (uint64_t)ticks_per_second);
    stream_put_be64(f, (uint64_t)clock_offset);
}

int timer_section_load(StateStream *f, void *opaque, int version)
{
    if (version != 1 && version != 2)
        return -EINVAL;
    if (ticks_enabled)
        return -EINVAL;
    int64_t ticks = (int64_t)stream_get_be64(f);
    int64_t rate = (int64_t)stream_get_be64(f);
    int64_t offset = version == 2 ? (int64_t)stream_get_be64(f) : clock_offset;
    // Devices divide by the rate: a stream cannot make it zero or negative.
    if (rate <= 0)
        return -EINVAL;
    ticks_offset = ticks;
    ticks_per_second = rate;
    clock_offset = offset;
    return 0;
}
