// Breakpoints, watchpoints and single-step on the engine's test guest.
#include <cstring>
#include <string>
#include "engine_fixture.h"

namespace {

class DebugPoints : public EngineTest {
protected:
    uint32_t ram32(uint32_t a)
    {
        uint32_t v;
        memcpy(&v, guest_ram + a, 4);
        return v;
    }
};

// ---- list handling ------------------------------------------------------------------

TEST_F(DebugPoints, InvalidWatchpointsAreRefusedWithTheMessage)
{
    struct Row {
        uint64_t vaddr, len;
        int result;
    } rows[] = {
        {0x2000, 4, 0}, {0x2002, 4, -22}, {0x2000, 3, -22}, {0x2000, 0, -22},
        {0x2008, 8, 0}, {0x2004, 8, -22}, {0x2001, 1, 0},   {0x2002, 2, 0},
    };
    for (const Row &r : rows) {
        testing::internal::CaptureStderr();
        DebugWatchpoint *wp = nullptr;
        int got = insert_watchpoint(g, r.vaddr, r.len, WP_WRITE, &wp);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(got, r.result) << std::hex << r.vaddr << " len " << r.len;
        if (r.result == 0) {
            EXPECT_EQ(err, "");
            ASSERT_NE(wp, nullptr);
            EXPECT_EQ(wp->len_mask, (target_ulong) - (target_ulong)r.len);
            EXPECT_EQ(remove_watchpoint(g, r.vaddr, r.len, WP_WRITE), 0);
        } else {
            char want[128];
#if VEXA_TARGET_BITS == 64
            snprintf(want, sizeof want, "vexa: tried to set invalid watchpoint at %016llx, len=%llu\n",
                     (unsigned long long)r.vaddr, (unsigned long long)r.len);
#else
            snprintf(want, sizeof want, "vexa: tried to set invalid watchpoint at %08x, len=%u\n",
                     (unsigned)r.vaddr, (unsigned)r.len);
#endif
            EXPECT_EQ(err, want);
        }
    }
    EXPECT_EQ(c->watchpoints, nullptr);
    EXPECT_EQ(c->watchpoints_tail, &c->watchpoints);
}

// Debugger entries come first; links and tails stay consistent through removals.
TEST_F(DebugPoints, DebuggerEntriesLeadAndRemovalKeepsTheLinks)
{
    DebugBreakpoint *cpu1, *dbg1, *cpu2, *dbg2;
    insert_breakpoint(g, 0x100, BP_OWNER_CPU, &cpu1);
    insert_breakpoint(g, 0x200, BP_OWNER_DEBUGGER, &dbg1);
    insert_breakpoint(g, 0x300, BP_OWNER_CPU, &cpu2);
    insert_breakpoint(g, 0x400, BP_OWNER_DEBUGGER, &dbg2);
    DebugBreakpoint *order[] = {dbg2, dbg1, cpu1, cpu2};
    DebugBreakpoint **link = &c->breakpoints;
    for (DebugBreakpoint *e : order) {
        ASSERT_EQ(*link, e);
        EXPECT_EQ(e->link, link);
        link = &e->next;
    }
    EXPECT_EQ(*link, nullptr);
    EXPECT_EQ(c->breakpoints_tail, link);

    EXPECT_EQ(remove_breakpoint(g, 0x300, BP_OWNER_DEBUGGER), -2);   // pc and flags must both match
    EXPECT_EQ(remove_breakpoint(g, 0x300, BP_OWNER_CPU), 0);         // the tail
    EXPECT_EQ(c->breakpoints_tail, &cpu1->next);
    remove_breakpoints_matching(g, BP_OWNER_DEBUGGER);
    EXPECT_EQ(c->breakpoints, cpu1);
    EXPECT_EQ(cpu1->link, &c->breakpoints);
    remove_breakpoint_entry(g, cpu1);
    EXPECT_EQ(c->breakpoints, nullptr);
    EXPECT_EQ(c->breakpoints_tail, &c->breakpoints);

    // The hit bit is no part of a watchpoint's identity.
    DebugWatchpoint *wp;
    insert_watchpoint(g, 0x2000, 4, BP_OWNER_DEBUGGER | WP_WRITE, &wp);
    wp->flags |= WP_HIT;
    c->watchpoint_hit = wp;
    EXPECT_EQ(remove_watchpoint(g, 0x2000, 2, BP_OWNER_DEBUGGER | WP_WRITE), -2);
    EXPECT_EQ(remove_watchpoint(g, 0x2000, 4, BP_OWNER_DEBUGGER | WP_WRITE), 0);
    EXPECT_EQ(c->watchpoints, nullptr);
    EXPECT_EQ(c->watchpoint_hit, nullptr);   // no pointer to the freed entry is left
}

// ---- matching ------------------------------------------------------------------------

// The match rule, seen through the path for accesses outside any block: the
// hit is recorded and the debug stop requested, the access goes ahead.
TEST_F(DebugPoints, OverlapAndAccessKindDecideTheMatch)
{
    struct Row {
        uint32_t wp_off, wp_len, wp_flags;
        uint32_t off, width;
        int kind;
        bool hit;
    } rows[] = {
        {0x100, 4, WP_READ, 0x102, 1, WP_READ, true},      // byte inside a word watch
        {0x101, 1, WP_READ, 0x100, 4, WP_READ, true},      // word access over a byte watch
        {0x100, 4, WP_ACCESS, 0x104, 4, WP_WRITE, false},  // the next word
        {0x100, 4, WP_READ, 0x100, 4, WP_WRITE, false},    // a write to a read watch
        {0x100, 4, WP_WRITE, 0x100, 2, WP_WRITE, true},
        {0x100, 8, WP_WRITE, 0x104, 4, WP_WRITE, true},    // upper half of a quad watch
        {0x102, 2, WP_ACCESS, 0x101, 1, WP_READ, false},   // the byte before
        {0x102, 2, WP_ACCESS, 0x100, 4, WP_READ, true},
    };
    for (const Row &r : rows) {
        DebugWatchpoint *wp;
        ASSERT_EQ(insert_watchpoint(g, 0x3000 + r.wp_off, r.wp_len, r.wp_flags | BP_OWNER_DEBUGGER, &wp), 0);
        wp->flags |= WP_HIT;   // left from an earlier access
        c->watchpoint_hit = nullptr;
        c->io_vaddr = 0x3000 + r.off;
        c->io_host_pc = 0;
        c->interrupt_request.store(0);
        int r_exit = guarded(cpu, [&] { check_watchpoint(r.off, -(int32_t)r.width, r.kind); });
        EXPECT_EQ(r_exit, -1) << "row at " << std::hex << r.off;
        EXPECT_EQ(c->watchpoint_hit == wp, r.hit) << "row at " << std::hex << r.off;
        EXPECT_EQ((wp->flags & WP_HIT) != 0, r.hit);
        EXPECT_EQ((c->interrupt_request.load() & INTREQ_DEBUG) != 0, r.hit);
        c->watchpoint_hit = nullptr;
        remove_watchpoint_entry(g, wp);
    }
}

// ---- running guest code -----------------------------------------------------------------

// r1 = 0x2000, r0 = 0x55, [r1] = r0 at 0x0c, r0 += 1 at 0x0f, halt.
static uint32_t store_program(void)
{
    uint32_t a = asm_movi(0, 1, 0x2000);
    a = asm_movi(a, 0, 0x55);
    a = asm_st32(a, 0, 1);
    a = asm_addi(a, 0, 1);
    return asm_halt(a);
}

TEST_F(DebugPoints, WriteWatchpointStopsRightAfterTheStore)
{
    store_program();
    DebugWatchpoint *wp;
    ASSERT_EQ(insert_watchpoint(g, 0x2002, 2, BP_OWNER_DEBUGGER | WP_WRITE, &wp), 0);
    EXPECT_EQ(cpu_exec(g), EXEC_EXIT_DEBUG);
    EXPECT_EQ(ram32(0x2000), 0x55u);     // the store was done
    EXPECT_EQ(cpu->pc, 0x0fu);           // and nothing after it
    EXPECT_EQ(cpu->regs[0], 0x55u);
    EXPECT_EQ(c->watchpoint_hit, wp);
    EXPECT_TRUE(wp->flags & WP_HIT);

    // The debugger takes the stop and goes on.
    c->watchpoint_hit = nullptr;
    remove_watchpoint_entry(g, wp);
    EXPECT_EQ(cpu_exec(g), EXEC_EXIT_HLT);
    EXPECT_EQ(cpu->regs[0], 0x56u);
}

TEST_F(DebugPoints, ReadWatchpointLetsAWriteThrough)
{
    store_program();
    DebugWatchpoint *wp;
    insert_watchpoint(g, 0x2000, 4, BP_OWNER_DEBUGGER | WP_READ, &wp);
    EXPECT_EQ(cpu_exec(g), EXEC_EXIT_HLT);
    EXPECT_EQ(ram32(0x2000), 0x55u);
    EXPECT_EQ(c->watchpoint_hit, nullptr);
    EXPECT_FALSE(wp->flags & WP_HIT);
}

// A helper's own access (an interrupt frame pushed onto a watched stack) has no
// block to roll back: it is reported as a hit instead of ending the program.
TEST_F(DebugPoints, WatchedAccessOutsideAnyBlockReportsTheHit)
{
    DebugWatchpoint *wp;
    insert_watchpoint(g, 0x2ffc, 4, BP_OWNER_CPU | WP_WRITE, &wp);
    int r = guarded(cpu, [] { slow_store_u32(0x2ffc, 0xfeedf00d, 0); });
    EXPECT_EQ(r, -1);
    EXPECT_EQ(ram32(0x2ffc), 0xfeedf00du);
    EXPECT_EQ(c->watchpoint_hit, wp);

    asm_halt(0);
    EXPECT_EQ(cpu_exec(g), EXEC_EXIT_DEBUG);   // before running anything
    EXPECT_EQ(cpu->pc, 0u);
    EXPECT_EQ(c->watchpoint_hit, wp);
}

TEST_F(DebugPoints, BreakpointIntoChainedCodeStopsTheNextRun)
{
    // r0 = 3; loop at 6: r0 -= 1; jnz r0, loop; halt.
    uint32_t a = asm_movi(0, 0, 3);
    uint32_t loop = a;
    a = asm_addi(a, 0, -1);
    a = asm_jnz(a, 0, loop);
    asm_halt(a);
    ASSERT_EQ(cpu_exec(g), EXEC_EXIT_HLT);
    ASSERT_EQ(cpu->regs[0], 0u);

    cpu->pc = 0;
    c->halted = 0;
    DebugBreakpoint *bp;
    insert_breakpoint(g, loop, BP_OWNER_DEBUGGER, &bp);
    EXPECT_EQ(cpu_exec(g), EXEC_EXIT_DEBUG);
    EXPECT_EQ(cpu->pc, loop);
    EXPECT_EQ(cpu->regs[0], 3u);

    remove_breakpoint_entry(g, bp);
    EXPECT_EQ(cpu_exec(g), EXEC_EXIT_HLT);
    EXPECT_EQ(cpu->regs[0], 0u);
}

TEST_F(DebugPoints, SingleStepRunsOneInstructionPerExec)
{
    uint32_t a1 = asm_movi(0, 0, 7);
    uint32_t a2 = asm_addi(a1, 0, 1);
    uint32_t a3 = asm_addi(a2, 0, 1);
    asm_halt(a3);
    set_single_step_mode(g, SSTEP_ENABLE);
    uint32_t want_pc[] = {a1, a2, a3};
    uint32_t want_r0[] = {7, 8, 9};
    for (int i = 0; i < 3; i++) {
        ASSERT_EQ(cpu_exec(g), EXEC_EXIT_DEBUG);
        EXPECT_EQ(cpu->pc, want_pc[i]);
        EXPECT_EQ(cpu->regs[0], want_r0[i]);
    }

    // The same flags again keep the code; other flags drop it.
    int flushes = block_flush_count;
    set_single_step_mode(g, SSTEP_ENABLE);
    EXPECT_EQ(block_flush_count, flushes);
    EXPECT_GT(block_count, 0);
    set_single_step_mode(g, 0);
    EXPECT_EQ(block_flush_count, flushes + 1);
    EXPECT_EQ(cpu_exec(g), EXEC_EXIT_HLT);
}

// Stepping with the no-interrupt flag keeps hardware interrupts and NMIs back.
TEST_F(DebugPoints, SingleStepMasksDecideWhichInterruptsAreTaken)
{
    struct Row {
        int flags;
        uint32_t request;
        int taken;   // event recorded, or -1
    } rows[] = {
        {SSTEP_ENABLE, INTREQ_HARD, 0x100 + IRQ_KIND_HARD},
        {SSTEP_ENABLE | SSTEP_NOIRQ, INTREQ_HARD, -1},
        {SSTEP_ENABLE | SSTEP_NOIRQ, INTREQ_NMI, -1},
        {SSTEP_ENABLE | SSTEP_NOIRQ | SSTEP_NOTIMER, INTREQ_HARD, -1},
        {SSTEP_ENABLE, INTREQ_NMI, 0x100 + IRQ_KIND_NMI},
    };
    for (const Row &r : rows) {
        frontend_reset(cpu);
        asm_movi(0, 0, 1);
        for (int v = 0; v < 0x20; v++)   // every handler: one instruction
            asm_movi(handler_base + 16 * v, 1, 2);
        set_single_step_mode(g, r.flags);
        post_interrupt_request(g, r.request);
        ASSERT_EQ(cpu_exec(g), EXEC_EXIT_DEBUG);
        if (r.taken < 0) {
            EXPECT_EQ(event_count, 0) << "flags " << r.flags;
            EXPECT_EQ(cpu->regs[0], 1u);   // the guest's own instruction ran
            EXPECT_TRUE(c->interrupt_request.load() & r.request);
        } else {
            ASSERT_EQ(event_count, 1) << "flags " << r.flags;
            EXPECT_EQ(events[0], r.taken);
            EXPECT_EQ(cpu->regs[1], 2u);   // the handler's first instruction ran
        }
        set_single_step_mode(g, 0);
    }
}

} // namespace
