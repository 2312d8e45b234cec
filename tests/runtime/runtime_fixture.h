// Shared set-up of the runtime tests: the clocks, the run state and the
// timer lists back at rest, so tests do not see each other's state.
#pragma once
#include "runtime/alarm.h"
#include "runtime/clock.h"
#include "runtime/main_loop.h"

#include <gtest/gtest.h>
#include <vector>

class RuntimeTest : public ::testing::Test {
protected:
    std::vector<ClockTimer *> timers;

    void SetUp() override
    {
        clocks_init();
        ticks_enabled = 0;
        ticks_offset = 0;
        clock_offset = 1000000;     // the frozen virtual time
        icount_mode = 0;
        icount_shift = 0;
        instruction_counter = 0;
        icount_bias = 0;
        icount_last_delta = 0;
        vm_run_flag = 0;
        ASSERT_EQ(clock_first_timer(CLOCK_KIND_REALTIME), nullptr);
        ASSERT_EQ(clock_first_timer(CLOCK_KIND_VIRTUAL), nullptr);
    }

    void TearDown() override
    {
        for (ClockTimer *t : timers) {
            vexa_cancel_timer(t);
            vexa_release_timer(t);
        }
        ticks_enabled = 0;
        icount_mode = 0;
        vm_run_flag = 0;
        exec_engine_install(nullptr);
    }

    ClockTimer *timer(ClockSource *clock, ClockTimerFn *cb, void *opaque)
    {
        ClockTimer *t = vexa_new_timer(clock, cb, opaque);
        timers.push_back(t);
        return t;
    }
};
