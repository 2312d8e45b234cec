// Shared fixture of the x86 CPU tests: a zeroed CPU made the executing one, and
// a recorder for raised exceptions (the stand-in of the raise operations jumps
// back here instead of into the execution loop).
#pragma once
#include <csetjmp>
#include <cstdint>
#include <cstring>
#include <gtest/gtest.h>
#include "engine/exec.h"
#include "x86/cpu.h"

struct RaiseRecord {
    jmp_buf jump;
    int armed;        // 1 while run_catching waits for a raise
    int vector;       // -1: nothing raised
    int32_t error_code;
};
extern RaiseRecord raised;

// Calls f; returns the vector it raised, or -1 when it returned normally.
template <typename F> int run_catching(F f)
{
    raised.vector = -1;
    raised.armed = 1;
    if (setjmp(raised.jump) == 0) {
        f();
        raised.armed = 0;
        return -1;
    }
    raised.armed = 0;
    return raised.vector;
}

// Guest memory for the helpers: one 4 KiB page at GUEST_PAGE, mapped through
// the soft TLB of both MMU modes (read and write unless read_only).
inline constexpr uint32_t GUEST_PAGE = 0x7000;
struct SlowPathLog {
    int loads, stores;   // slow-path calls seen
};
extern SlowPathLog slow_paths;

// Calls seen by the engine and APIC stand-ins.
struct StubCalls {
    int attach_cpu;
    int apic_init;
    uint32_t bp_remove_mask;   // masks passed to remove_breakpoints_matching
};
extern StubCalls stub_calls;

class CpuTest : public ::testing::Test {
protected:
    GuestCpuState *cpu;
    alignas(16) uint8_t page[4096];

    void SetUp() override
    {
        cpu = new GuestCpuState;
        memset((void *)cpu, 0, sizeof(*cpu));
        // Empty debug lists as attach_cpu leaves them: the engine's debug points
        // replace the stubs when a test links them in.
        cpu->common.breakpoints_tail = &cpu->common.breakpoints;
        cpu->common.watchpoints_tail = &cpu->common.watchpoints;
        executing_cpu = cpu;
        memset(page, 0, sizeof(page));
        memset(&slow_paths, 0, sizeof(slow_paths));
        for (auto &mode : cpu->common.tlb)
            for (auto &e : mode)
                e.addr_read = e.addr_write = e.addr_code = ~(target_ulong)0;
    }
    void TearDown() override
    {
        executing_cpu = nullptr;
        delete cpu;
    }
    void map_page(bool read_only = false)
    {
        for (auto &mode : cpu->common.tlb) {
            SoftTlbEntry &e = mode[(GUEST_PAGE >> 12) & 255];
            e.addr_read = GUEST_PAGE;
            e.addr_write = read_only ? ~(target_ulong)0 : GUEST_PAGE;
            e.addend = (target_ulong)((uintptr_t)page - GUEST_PAGE);
        }
    }
    uint8_t *at(target_ulong guest) { return page + (guest - GUEST_PAGE); }
};
