// Shared set-up of the engine tests: the test guest, a device that records
// its accesses, and a guard that catches the loop's re-entry jump when a slow
// path is called directly.
#pragma once
#include <csetjmp>
#include <gtest/gtest.h>
#include "engine/block_cache.h"
#include "engine/physmem.h"
#include "engine/softmmu.h"
#include "engine/tlb.h"
#include "test_frontend.h"

struct DevAccess {
    char kind;        // 'r' or 'w'
    int width;        // bytes
    uint64_t addr;
    uint32_t value;
};
extern DevAccess dev_log[64];
extern int dev_log_count;
// Registers the recording device once and returns its page code; reads return
// 0x11223344 + addr.
uint32_t recording_device_code(void);

class EngineTest : public ::testing::Test {
protected:
    TestCpu *cpu = nullptr;
    GuestCpuState *g = nullptr;
    CpuCommon *c = nullptr;
    void SetUp() override
    {
        cpu = frontend_init();
        frontend_reset(cpu);
        g = guest(cpu);
        c = &cpu->common;
        dev_log_count = 0;
    }
    void TearDown() override { frontend_reset(cpu); }
};

// Runs f with the test CPU executing and the re-entry point armed: -1 when f
// returned, else the exception index the jump carried.
template <typename F> int guarded(TestCpu *t, F f)
{
    CpuCommon *c = &t->common;
    executing_cpu = guest(t);
    c->exception_index = EXCP_NONE;
    if (setjmp(c->jump_buffer) == 0) {
        f();
        executing_cpu = nullptr;
        return -1;
    }
    executing_cpu = nullptr;
    return c->exception_index;
}
