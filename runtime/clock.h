// Clocks, timers and the instruction counter.
//
// The real-time clock counts host milliseconds and always runs; the virtual
// clock counts guest nanoseconds and stands still while the VM is stopped
// (with instruction counting it follows the instructions executed). Timers
// are one-shot, kept per clock in a list sorted by expire time; the lists
// belong to the main thread. The alarm thread never reads them: it sees only
// the next host deadline published by alarm_publish_deadline().
#pragma once
#include <cstdint>

struct StateStream;

enum { CLOCK_KIND_REALTIME = 0, CLOCK_KIND_VIRTUAL = 1 };

struct ClockSource {
    int kind;   // CLOCK_KIND_*
};

typedef void ClockTimerFn(void *opaque);

struct ClockTimer {
    ClockSource *clock;
    int64_t expire_time;    // in the clock's unit
    ClockTimerFn *cb;
    void *opaque;
    ClockTimer *next;       // link in the clock's active list
};

// An instruction budget as a CPU holds it: a 16-bit decrementer that
// translated code counts down and the rest as an extra count.
struct IcountBudget {
    uint16_t decrementer;
    int64_t extra;
};

extern ClockSource *realtime_clock;
extern ClockSource *virtual_clock;
extern int64_t ticks_per_second;        // 1,000,000,000 virtual units per second

extern int ticks_enabled;
extern int64_t ticks_offset;
extern int64_t last_host_tsc;
extern int64_t clock_offset;            // ns

extern int icount_mode;     // 0 off, 1 fixed shift, 2 adaptive
extern int icount_shift;    // log2 of nanoseconds per instruction (-1: "auto" given)
extern int64_t instruction_counter;
extern int64_t icount_bias;
extern int64_t icount_last_delta;

// Start-up step 13: calibrates the host clock ("Could not calibrate ticks\n",
// exit 1), sets ticks_per_second and makes the two clocks. Idempotent.
void clocks_init(void);
// Start-up step 15: with -icount auto (icount_shift -1), adaptive mode at
// shift 3 and its two adjustment timers armed.
void icount_start(void);

ClockTimer *vexa_new_timer(ClockSource *clock, ClockTimerFn *cb, void *opaque);
void vexa_release_timer(ClockTimer *t);            // callers cancel first
void vexa_cancel_timer(ClockTimer *t);
int vexa_timer_armed(ClockTimer *t);
void vexa_arm_timer(ClockTimer *t, int64_t expire_time);
int64_t vexa_read_clock(ClockSource *clock);
// Runs the expired timers of one clock (the wait round's timer steps).
void run_expired_timers(ClockSource *clock);
// The first armed timer of a clock kind, nullptr when none.
ClockTimer *clock_first_timer(int kind);

int64_t host_clock_ns(void);
int64_t guest_clock_ns(void);
uint64_t u64_mul_div(uint64_t a, uint32_t b, uint32_t c);

int64_t guest_ticks_read(void);
void guest_ticks_start(void);
void guest_ticks_stop(void);

// The host monotonic time (ns) at which the first timer that the alarm must
// catch comes due: real-time timers always, virtual ones while the ticks run
// and instruction counting is off. INT64_MAX when none.
int64_t timers_next_host_deadline(void);

// Instruction counting.
int64_t icount_clock_read(void);
void icount_kick_cpu(void);
void icount_adjust_realtime(void *opaque);
void icount_adjust_virtual(void *opaque);
// Around one cpu_exec: returns the unspent budget to the counter; grants the
// budget up to the next virtual-clock deadline.
void icount_budget_return(IcountBudget *b);
void icount_budget_grant(IcountBudget *b);
// The wait timeout (ms) when no CPU has work, advancing the counter.
int icount_idle_timeout(void);

// State: one timer as a be64 expire time (all ones when not armed).
void vexa_save_timer(StateStream *f, ClockTimer *t);
void vexa_load_timer(StateStream *f, ClockTimer *t);
// The "timer" section, version 2. Load returns 0 or -EINVAL.
enum { TIMER_SECTION_VERSION = 2 };
void timer_section_save(StateStream *f, void *opaque);
int timer_section_load(StateStream *f, void *opaque, int version);
