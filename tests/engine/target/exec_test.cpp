// The block cache and the execution loop, running the test guest's code.
#include <sys/mman.h>
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>
#include <unistd.h>
#include "engine_fixture.h"
#include "vmstate/state_stream.h"
#include "runtime/clock.h"

static TranslatedBlock *block_at(target_ulong pc)
{
    for (int i = block_count - 1; i >= 0; i--)
        if (block_array[i].pc == pc)
            return &block_array[i];
    return nullptr;
}

static bool in_hash(TranslatedBlock *tb)
{
    for (int h = 0; h < PHYS_HASH_SIZE; h++)
        for (TranslatedBlock *t = phys_hash[h]; t; t = t->hash_next)
            if (t == tb)
                return true;
    return false;
}

static bool unchained(TranslatedBlock *tb, int n)
{
    return tb->jump_next[n] == 0 && tb->jump_target[n] == tb->code + tb->jump_reset_offset[n];
}

// 0x100: movi r0, 3 / L: addi r1, 1 / addi r0, -1 / jnz r0, L / halt
static uint32_t countdown_program(void)
{
    uint32_t a = asm_movi(0x100, 0, 3);
    uint32_t loop = a;
    a = asm_addi(a, 1, 1);
    a = asm_addi(a, 0, -1);
    a = asm_jnz(a, 0, loop);
    asm_halt(a);
    return loop;
}

TEST_F(EngineTest, RunsChainsAndUnchainsBackToFallThrough)
{
    uint32_t loop = countdown_program();
    cpu->pc = 0x100;
    EXPECT_EQ(cpu_exec(g), EXEC_EXIT_HLT);
    EXPECT_EQ(cpu->regs[1], 3u);
    EXPECT_EQ(cpu->lazy, 0u);
    EXPECT_EQ(executing_cpu, nullptr);
    TranslatedBlock *first = block_at(0x100), *body = block_at(loop);
    ASSERT_TRUE(first && body);
    EXPECT_EQ(first->jump_target[0], body->code);   // chained into the loop body
    EXPECT_EQ(body->jump_target[0], body->code);    // the loop body into itself

    // Invalidating the target sends every source back to its fall-through path.
    invalidate_block(body);
    EXPECT_TRUE(unchained(first, 0));
    EXPECT_TRUE(unchained(body, 0));
    EXPECT_EQ(body->jump_first, (uintptr_t)body | 2);
    EXPECT_FALSE(in_hash(body));

    // Unchaining a running chain cuts it at every block downstream.
    frontend_reset(cpu);
    countdown_program();
    cpu->pc = 0x100;
    EXPECT_EQ(cpu_exec(g), EXEC_EXIT_HLT);
    first = block_at(0x100), body = block_at(loop);
    ASSERT_TRUE(first && body);
    unchain_block_jumps(first);
    EXPECT_TRUE(unchained(first, 0));
    EXPECT_TRUE(unchained(body, 0));
    EXPECT_EQ(body->jump_first, (uintptr_t)body | 2);
}

static int helper_lookups;
static uintptr_t counting_lookup(GuestCpuState *cpu)
{
    helper_lookups++;
    return lookup_next_block(cpu);
}

// An indirect jump to a block in the jump cache is followed by the generated
// code's own probe: the helper runs only while the target is not translated
// yet. The target's page number is not 0, so that every part of the probe's
// hash counts.
TEST_F(EngineTest, IndirectJumpFindsItsCachedSuccessorInLine)
{
    // 0x100: movi r0, 50 / L: movi r2, 0x35200 / jr r2
    // 0x35200: addi r1, 1 / addi r0, -1 / jnz r0, L / halt
    uint32_t loop = asm_movi(0x100, 0, 50);
    asm_jr(asm_movi(loop, 2, 0x35200), 2);
    asm_halt(asm_jnz(asm_addi(asm_addi(0x35200, 1, 1), 0, -1), 0, loop));
    void *saved = ir_ctx.target.lookup_block;
    ir_ctx.target.lookup_block = reinterpret_cast<void *>(counting_lookup);
    helper_lookups = 0;
    cpu->pc = 0x100;
    int end = cpu_exec(g);
    ir_ctx.target.lookup_block = saved;
    EXPECT_EQ(end, EXEC_EXIT_HLT);
    EXPECT_EQ(cpu->regs[1], 50u);
    EXPECT_LE(helper_lookups, 2);
}

// With one CPU a block crossing into the next page is chained into until that
// page's translation may change; a same-page chain outlives it.
TEST_F(EngineTest, CrossPageBlocksAreChainedToUntilTheirSecondPageIsEvicted)
{
    struct { uint32_t target; bool cross; } cases[] = {{0xffc, true}, {0xf00, false}};
    for (auto &k : cases) {
        SCOPED_TRACE(k.target);
        frontend_reset(cpu);
        asm_jmp(0x100, k.target);
        uint32_t a = asm_movi(k.target, 2, 0x1234);   // 0xffc..0x1001 straddles the page end
        asm_halt(k.cross ? a : asm_jmp(a, 0x1002));
        asm_halt(0x1002);
        for (int run = 0; run < 2; run++) {
            cpu->pc = 0x100;
            c->halted = 0;
            EXPECT_EQ(cpu_exec(g), EXEC_EXIT_HLT);
        }
        TranslatedBlock *src = block_at(0x100), *dst = block_at(k.target);
        ASSERT_TRUE(src && dst);
        EXPECT_EQ(dst->page_addr[1] != (target_ulong)-1, k.cross);
        EXPECT_NE(src->jump_next[0], 0u);
        EXPECT_EQ(block_count, 3);   // found again, not retranslated
        tlb_evict_page(g, 0x1000);
        EXPECT_EQ(src->jump_next[0] != 0, !k.cross);
        EXPECT_EQ(src->jump_target[0] == dst->code, !k.cross);
    }
}

TEST_F(EngineTest, CodeWritesInvalidateCrossPageBlocksAndBuildBitmaps)
{
    asm_halt(asm_movi(0xffc, 2, 0x1234));
    executing_cpu = g;
    TranslatedBlock *tb = generate_block(g, 0xffc, 0, 0, 0);
    ASSERT_NE(tb->page_addr[1], (target_ulong)-1);
    invalidate_code_range(0x1001, 0x1002, 0);   // a byte on the second page
    EXPECT_FALSE(in_hash(tb));
    tb = generate_block(g, 0xffc, 0, 0, 0);
    invalidate_code_range(0xffc, 0xffd, 0);
    EXPECT_FALSE(in_hash(tb));

    // Writes beside code: the 10th CPU write builds the page's bitmap.
    tb = generate_block(g, 0xffc, 0, 0, 0);
    CodePageEntry *pe = code_page_lookup(0x100);
    for (int i = 1; i <= 10; i++) {
        invalidate_code_range(0x100, 0x104, 1);
        EXPECT_EQ(pe->code_bitmap != nullptr, i == 10) << i;
    }
    EXPECT_TRUE(in_hash(tb));
    EXPECT_EQ(pe->code_bitmap[0xffc >> 3] & 0xf0, 0xf0);
    EXPECT_EQ(pe->code_bitmap[0x100 >> 3], 0);
    CodePageEntry *pe2 = code_page_lookup(0x1000);
    EXPECT_EQ(pe2->code_bitmap, nullptr);
    for (int i = 0; i < 20; i++)
        invalidate_code_range(0x1800, 0x1801, 0);   // DMA: counted, never a bitmap
    EXPECT_EQ(pe2->code_bitmap, nullptr);
    EXPECT_EQ(pe2->write_count, 20u);

    // The bitmap stays through later blocks of the page and covers them; a
    // write where no block is left clears its bits.
    asm_halt(0x200);
    TranslatedBlock *later = generate_block(g, 0x200, 0, 0, 0);
    c->io_host_pc = 0;   // not a write from inside a block
    ASSERT_NE(pe->code_bitmap, nullptr);
    phys_mem_hooks.code_page_write(0x200, 1);
    EXPECT_FALSE(in_hash(later));
    EXPECT_TRUE(in_hash(tb));
    ASSERT_NE(pe->code_bitmap, nullptr);
    phys_mem_hooks.code_page_write(0x200, 1);
    EXPECT_EQ(pe->code_bitmap[0x200 >> 3] & 1, 0);
    EXPECT_EQ(pe->code_bitmap[0xffc >> 3] & 0xf0, 0xf0);
    executing_cpu = nullptr;
}

TEST_F(EngineTest, FullBlockArrayFlushesEverythingAndCarriesOn)
{
    asm_jmp(0x100, 0x200);
    asm_jmp(0x200, 0x300);
    asm_jmp(0x300, 0x400);
    asm_halt(0x400);
    int saved = max_blocks;
    max_blocks = 3;
    int flushes = block_flush_count;
    cpu->pc = 0x100;
    EXPECT_EQ(cpu_exec(g), EXEC_EXIT_HLT);
    max_blocks = saved;
    EXPECT_EQ(block_flush_count, flushes + 1);
    EXPECT_EQ(cpu->pc, 0x401u);
    EXPECT_EQ(block_count, 1);
    EXPECT_EQ(block_array[0].pc, 0x400u);
    int cached = 0;
    for (TranslatedBlock *t : c->jump_cache)
        cached += t != nullptr;
    EXPECT_EQ(cached, 1);
    EXPECT_TRUE(unchained(&block_array[0], 0) || block_array[0].jump_reset_offset[0] == NO_JUMP);
}

// Pages of [start, end) that are resident, counting whole pages only.
static int resident_pages(const void *start, const void *end)
{
    uintptr_t page = uintptr_t(sysconf(_SC_PAGESIZE));
    uintptr_t a = (uintptr_t(start) + page - 1) & ~(page - 1), b = uintptr_t(end) & ~(page - 1);
    if (b <= a)
        return 0;
    std::vector<unsigned char> v((b - a) / page);
    EXPECT_EQ(mincore(reinterpret_cast<void *>(a), b - a, v.data()), 0);
    int n = 0;
    for (unsigned char c : v)
        n += c & 1;
    return n;
}

TEST_F(EngineTest, FullCacheFlushGivesTheOldCodeAndRecordPagesBack)
{
    // A chain of one-jump blocks whose code and records fill several pages;
    // the record array runs out two blocks before the chain's end.
    const int n = 1200;
    for (int i = 0; i < n; i++)
        asm_jmp(0x100 + 5 * i, 0x100 + 5 * (i + 1));
    asm_halt(0x100 + 5 * n);
    int saved = max_blocks;
    max_blocks = n - 1;
    int flushes = block_flush_count;
    cpu->pc = 0x100;
    EXPECT_EQ(cpu_exec(g), EXEC_EXIT_HLT);
    max_blocks = saved;
    ASSERT_EQ(block_flush_count, flushes + 1);
    ASSERT_EQ(block_count, 2);
    // What the blocks before the flush took, past what the two after it use
    // (a page beyond, where the last one's code may end).
    const uint8_t *old_code_end = code_buffer + 16 * (n - 1);
    ASSERT_GE(old_code_end - (code_ptr + 4096), 2 * 4096) << "too few pages to check";
    EXPECT_EQ(resident_pages(code_ptr + 4096, old_code_end), 0);
    EXPECT_EQ(resident_pages(&block_array[block_count + 64], &block_array[n - 1]), 0);
    // Translation went on over the discarded pages to the halt.
    EXPECT_EQ(cpu->pc, uint32_t(0x100 + 5 * n + 1));
}

TEST_F(EngineTest, FindBlockByHostPcMapsGapsToTheEarlierBlock)
{
    asm_jmp(0x100, 0x200);
    asm_halt(0x200);
    cpu->pc = 0x100;
    EXPECT_EQ(cpu_exec(g), EXEC_EXIT_HLT);
    ASSERT_EQ(block_count, 2);
    EXPECT_EQ(find_block_by_host_pc((uintptr_t)block_array[1].code - 1), &block_array[0]);
    EXPECT_EQ(find_block_by_host_pc((uintptr_t)block_array[1].code), &block_array[1]);
    EXPECT_EQ(find_block_by_host_pc((uintptr_t)code_ptr), nullptr);
    EXPECT_EQ(find_block_by_host_pc((uintptr_t)code_buffer - 1), nullptr);
}

TEST_F(EngineTest, FaultRestoresTheFaultingInstructionWithoutTouchingLiveCode)
{
    uint32_t a = asm_movi(0x100, 1, 0x100000);   // unmapped
    a = asm_addi(a, 0, 5);
    uint32_t ld = a;
    a = asm_ld32(a, 2, 1);
    asm_halt(a);
    asm_halt(handler_base + 16 * 14);
    cpu->pc = 0x100;
    EXPECT_EQ(cpu_exec(g), EXEC_EXIT_HLT);
    ASSERT_EQ(event_count, 1);
    EXPECT_EQ(events[0], 14);
    EXPECT_EQ(event_pc[0], ld);
    EXPECT_EQ(cpu->cr2, 0x100000u);
    EXPECT_EQ(cpu->regs[0], 5u);

    // The search translation must not write over the block's code: with its
    // pages read-only, a restore still works.
    TranslatedBlock *tb = block_at(0x100);
    ASSERT_TRUE(tb);
    long page = sysconf(_SC_PAGESIZE);
    uintptr_t lo = (uintptr_t)tb->code & ~(uintptr_t)(page - 1);
    uintptr_t hi = ((uintptr_t)code_ptr + page - 1) & ~(uintptr_t)(page - 1);
    ASSERT_EQ(mprotect((void *)lo, hi - lo, PROT_READ | PROT_EXEC), 0);
    cpu->pc = 0;
    executing_cpu = g;   // the search translation fetches code as the executing CPU
    uintptr_t fault_pc = last_restore_host_pc;
    ASSERT_GT(fault_pc, (uintptr_t)tb->code);
    int r = restore_state_at_host_pc(tb, g, fault_pc);
    ASSERT_EQ(mprotect((void *)lo, hi - lo, PROT_READ | PROT_WRITE | PROT_EXEC), 0);
    EXPECT_EQ(r, 0);
    EXPECT_EQ(cpu->pc, ld);
    EXPECT_EQ(restore_state_at_host_pc(tb, g, (uintptr_t)tb->code - 1), -1);
    executing_cpu = nullptr;
}

TEST_F(EngineTest, SelfModifyingStoreRunsAloneThenSeesNewCode)
{
    // movi r1, &imm / movi r0, 5 / st8 r0, [r1] / addi r2, 1 <- imm patched to 5 / halt
    uint32_t a = asm_movi(0x100, 1, 0);
    a = asm_movi(a, 0, 5);
    uint32_t store = a;
    a = asm_st8(a, 0, 1);
    uint32_t add = a;
    a = asm_addi(a, 2, 1);
    asm_halt(a);
    asm_movi(0x100, 1, add + 2);
    cpu->pc = 0x100;
    EXPECT_EQ(cpu_exec(g), EXEC_EXIT_HLT);
    EXPECT_EQ(cpu->regs[2], 5u);
    EXPECT_EQ(guest_ram[add + 2], 5);
    bool alone = false;
    for (int i = 0; i < block_count; i++)
        alone |= block_array[i].pc == store && block_array[i].cflags == 1 && block_array[i].icount == 1;
    EXPECT_TRUE(alone);
}

// ---- the loop ------------------------------------------------------------------------
TEST_F(EngineTest, HaltedCpuWakesOnlyForWork)
{
    asm_halt(0x100);
    asm_halt(handler_base + 16 * (0x10 + IRQ_KIND_HARD));
    c->halted = 1;
    cpu->pc = 0x100;
    cpu->if_flag = 0;
    c->interrupt_request.store(INTREQ_HARD);
    EXPECT_EQ(cpu_exec(g), EXEC_EXIT_HALTED);
    EXPECT_EQ(cpu->lazy, 0u);
    EXPECT_EQ(executing_cpu, nullptr);
    EXPECT_EQ(c->halted, 1u);
    EXPECT_EQ(block_count, 0);
    EXPECT_EQ(cpu_work_pending(g), 0);

    cpu->if_flag = 1;
    EXPECT_NE(cpu_work_pending(g), 0);
    EXPECT_EQ(cpu_exec(g), EXEC_EXIT_HLT);
    ASSERT_EQ(event_count, 1);
    EXPECT_EQ(events[0], 0x100 + IRQ_KIND_HARD);
}

TEST_F(EngineTest, NmiComesBeforeHardInterruptsWhichWaitForIf)
{
    // The NMI handler's block jumps to 0x200; the hardware handler halts.
    asm_addi(0x100, 0, 1);
    asm_halt(0x103);
    uint32_t nmi = handler_base + 16 * (0x10 + IRQ_KIND_NMI);
    asm_jmp(asm_addi(nmi, 1, 1), 0x200);
    asm_halt(0x200);
    asm_halt(handler_base + 16 * (0x10 + IRQ_KIND_HARD));
    cpu->pc = 0x100;
    cpu->if_flag = 0;
    post_interrupt_request(g, INTREQ_HARD);
    EXPECT_EQ(cpu_exec(g), EXEC_EXIT_HLT);   // IF clear: runs the code, HARD stays pending
    EXPECT_EQ(event_count, 0);
    EXPECT_EQ(cpu->regs[0], 1u);
    EXPECT_EQ(c->interrupt_request.load(), (uint32_t)INTREQ_HARD);

    cpu->if_flag = 1;
    c->halted = 0;
    cpu->pc = 0x100;
    post_interrupt_request(g, INTREQ_NMI);
    EXPECT_EQ(cpu_exec(g), EXEC_EXIT_HLT);
    ASSERT_EQ(event_count, 2);
    EXPECT_EQ(events[0], 0x100 + IRQ_KIND_NMI);
    EXPECT_EQ(events[1], 0x100 + IRQ_KIND_HARD);
    EXPECT_EQ(event_pc[1], 0x200u);            // after the NMI handler's first block
    EXPECT_EQ(cpu->regs[1], 1u);
    EXPECT_EQ(c->interrupt_request.load(), 0u);

    // Single-step's no-interrupt bit hides NMI but not the debug request.
    frontend_reset(cpu);
    asm_halt(0x100);
    c->single_step = SSTEP_NOIRQ;
    post_interrupt_request(g, INTREQ_NMI | INTREQ_DEBUG);
    EXPECT_EQ(cpu_exec(g), EXEC_EXIT_DEBUG);
    EXPECT_EQ(c->interrupt_request.load(), (uint32_t)INTREQ_NMI);
    EXPECT_EQ(event_count, 0);
}

static void (*plain_translate)(GuestCpuState *, TranslatedBlock *);
static void translate_then_request_exit(GuestCpuState *cpu, TranslatedBlock *tb)
{
    plain_translate(cpu, tb);
    request_cpu_exit(cpu);
}

TEST_F(EngineTest, ExitRequestBetweenLookupAndRunPreventsTheRun)
{
    asm_halt(asm_movi(0x100, 0, 7));
    plain_translate = exec_cpu_hooks.translate_block;
    exec_cpu_hooks.translate_block = translate_then_request_exit;
    cpu->pc = 0x100;
    int r = cpu_exec(g);
    exec_cpu_hooks.translate_block = plain_translate;
    EXPECT_EQ(r, EXEC_EXIT_INTERRUPT);
    EXPECT_EQ(block_count, 1);
    EXPECT_EQ(cpu->regs[0], 0u);
    EXPECT_EQ(cpu_exec(g), EXEC_EXIT_HLT);
    EXPECT_EQ(cpu->regs[0], 7u);
}

// Runs `rounds` passes of cpu_exec while another thread requests an exit every
// 20 µs, `round(i)` before each; how many passes ended on the request. A lost
// exit check hangs here.
template <class Round> static int exits_under_alarm(GuestCpuState *g, int rounds, Round round)
{
    std::atomic<bool> done{false};
    std::thread alarm([&] {
        while (!done.load()) {
            request_cpu_exit(g);
            usleep(20);
        }
    });
    int ok = 0;
    for (int i = 0; i < rounds; i++) {
        round(i);
        ok += cpu_exec(g) == EXEC_EXIT_INTERRUPT;
    }
    done.store(true);
    alarm.join();
    return ok;
}

TEST_F(EngineTest, AlarmThreadStopsASelfChainedLoopEveryTime)
{
    // 0x100: addi r0, 1 / jmp 0x100, chained into itself after the first pass.
    asm_jmp(asm_addi(0x100, 0, 1), 0x100);
    const int rounds = 3000;
    EXPECT_EQ(exits_under_alarm(g, rounds, [&](int i) {
                  // The main thread's own changes race with the alarm's unchaining.
                  TranslatedBlock *tb = block_at(0x100);
                  if (i % 97 == 1)
                      flush_code_cache(g);
                  else if (i % 31 == 1 && tb)
                      invalidate_block(tb);
                  cpu->pc = 0x100;
              }),
              rounds);
    EXPECT_GT(cpu->regs[0], (uint32_t)rounds);
}

// 0x100: addi r0, 1 / jr r1 with r1 = 0x100: a loop whose only block end is
// the successor lookup in generated code.
static void lookup_loop(TestCpu *cpu)
{
    asm_jr(asm_addi(0x100, 0, 1), 1);
    cpu->regs[1] = 0x100;
    cpu->pc = 0x100;
}

TEST_F(EngineTest, AlarmThreadStopsALookupLoopEveryTime)
{
    const int rounds = 3000;
    EXPECT_EQ(exits_under_alarm(g, rounds, [&](int i) {
                  if (i % 97 == 1)
                      flush_code_cache(g);
                  lookup_loop(cpu);
              }),
              rounds);
}

TEST_F(EngineTest, LookupLoopTakesAnInterruptPostedFromAnotherThread)
{
    lookup_loop(cpu);
    asm_halt(handler_base + 16 * (0x10 + IRQ_KIND_HARD));
    cpu->if_flag = 1;
    std::atomic<bool> done{false};
    std::thread poster([&] {
        // Posted once the loop runs (it counts in r0).
        for (int i = 0; i < 5000 && __atomic_load_n(&cpu->regs[0], __ATOMIC_RELAXED) < 100; i++)
            usleep(1000);
        post_interrupt_request(g, INTREQ_HARD);
        // A lost check spins for ever: stopped after a while, the test fails.
        for (int i = 0; i < 500 && !done.load(); i++)
            usleep(10000);
        if (!done.load())
            request_cpu_exit(g);
    });
    int r = cpu_exec(g);
    done.store(true);
    poster.join();
    EXPECT_EQ(r, EXEC_EXIT_HLT);
    ASSERT_EQ(event_count, 1);
    EXPECT_EQ(events[0], 0x100 + IRQ_KIND_HARD);
    EXPECT_GE(cpu->regs[0], 100u);
}

TEST_F(EngineTest, InstructionBudgetEndsWithAOneOffBlock)
{
    uint32_t a = 0x100;
    for (int i = 0; i < 8; i++)
        a = asm_addi(a, 0, 1);
    asm_halt(a);
    icount_mode = 1;
    c->decrementer.word = 5;
    c->extra_count = 0;
    cpu->pc = 0x100;
    EXPECT_EQ(cpu_exec(g), EXEC_EXIT_INTERRUPT);
    icount_mode = 0;
    EXPECT_EQ(cpu->regs[0], 5u);
    EXPECT_EQ(cpu->pc, 0x100u + 5 * 3);
    EXPECT_EQ(c->decrementer.half.low, 0);
    EXPECT_EQ(block_count, 1);   // the one-off block is gone
}

TEST_F(EngineTest, CpuCommonSectionRoundTripsAndRefusesOtherVersions)
{
    c->halted = 1;
    c->interrupt_request.store(INTREQ_HARD | 1);
    StateStream *f = stream_open_memory();
    save_cpu_common(f, g);
    c->halted = 0;
    c->interrupt_request.store(0);
    tlb_install_page(g, 0x3000, 0x3000, 7, 0, 1);
    EXPECT_EQ(load_cpu_common(f, g, 1), 0);
    EXPECT_EQ(c->halted, 1u);
    EXPECT_EQ(c->interrupt_request.load(), (uint32_t)INTREQ_HARD);
    EXPECT_EQ(c->tlb[0][3].addr_read, (target_ulong)-1);
    stream_close(f);
    EXPECT_EQ(load_cpu_common(nullptr, g, 2), -22);
}
