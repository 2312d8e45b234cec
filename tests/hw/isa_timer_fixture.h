// Shared by the interrupt-controller and timer tests: a stopped virtual clock
// that tests step through every timer in order, and recorded interrupt lines.
// The devices are machine singletons (fixed ports, sections), so each test
// file makes its device once and brings it back to a known state per test.
#pragma once
#include <gtest/gtest.h>
#include <algorithm>

#include "hw/pc/i8254.h"
#include "hw/bus/irq.h"
#include "hw/pc/mc146818rtc.h"
#include "runtime/clock.h"

struct LineProbe {
    int level[16];
    int rises[16];      // 0 -> 1 transitions seen
    int calls[16];
    IrqLine **lines;

    static void handler(void *opaque, int n, int level)
    {
        LineProbe *p = (LineProbe *)opaque;
        if (level && !p->level[n])
            p->rises[n]++;
        p->level[n] = level;
        p->calls[n]++;
    }
    LineProbe() : level{}, rises{}, calls{} { lines = irq_lines_new(handler, this, 16); }
    void clear_counts()
    {
        std::fill(std::begin(rises), std::end(rises), 0);
        std::fill(std::begin(calls), std::end(calls), 0);
    }
};

// Clocks made, guest time stopped: tests move it by hand.
inline void stop_virtual_clock()
{
    clocks_init();
    ticks_enabled = 0;
    icount_mode = 0;
    if (clock_offset < 1000000)
        clock_offset = 1000000;
}

class VirtualTimeTest : public ::testing::Test {
protected:
    void SetUp() override { stop_virtual_clock(); }

    static int64_t now() { return vexa_read_clock(virtual_clock); }

    // Moves the clock to t, running every timer that comes due on the way at
    // its own expire time.
    static void run_until(int64_t t)
    {
        for (;;) {
            ClockTimer *first = clock_first_timer(CLOCK_KIND_VIRTUAL);
            if (!first || first->expire_time > t)
                break;
            clock_offset = std::max(clock_offset, first->expire_time);
            run_expired_timers(virtual_clock);
        }
        clock_offset = std::max(clock_offset, t);
    }
    static void advance(int64_t ns) { run_until(now() + ns); }
};

// The PIT (0x40, ISA line 0) and the RTC (0x70, ISA line 8, base year 2000),
// made on first use, after the clocks their timers run on.
struct PitRig {
    LineProbe irq;
    PitDevice *pit;
    PitRig() { stop_virtual_clock(); pit = pit_create(0x40, irq.lines[0]); }
};
inline PitRig &pit_rig()
{
    static PitRig *r = new PitRig;
    return *r;
}

struct RtcRig {
    LineProbe irq;
    CmosRtc *rtc;
    RtcRig() { stop_virtual_clock(); rtc = rtc_create(0x70, irq.lines[8], 2000); }
};
inline RtcRig &rtc_rig()
{
    static RtcRig *r = new RtcRig;
    return *r;
}
