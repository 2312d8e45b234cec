// Self-checking guests run with the CPU's own delivery of exceptions and
// interrupts: real mode through the IVT, protected mode through an IDT with
// paging, and (vexa-pc64) long mode. Each reports 0x600D or the number of its
// first failed check.
#include "translate_fixture.h"
#include <cstring>
#include "engine/main_loop_glue.h"
#include "x86/exception.h"
#include "runtime/main_loop.h"

namespace {

BareRun run_guest(const char *name, BareMode mode, uint32_t addr, int timeout_ms = 4000)
{
    bare_machine_init();
    bare_reset(mode, addr);
    bare_use_cpu_delivery();
    EXPECT_TRUE(bare_load_guest(name, addr)) << name;
    return bare_run(timeout_ms);
}

// A guest that reports 0x600D when all its checks pass.
void expect_guest_passes(const char *name)
{
    BareRun r = run_guest(name, BARE_REAL16, 0x7c00);
    EXPECT_EQ(r.end, BARE_END_EXIT) << name;
    EXPECT_EQ(r.mailbox, 0x600du) << name << ": failed check 0x" << std::hex << r.mailbox;
}

}   // namespace

TEST(TranslateSysGuest, RealModeInterruptsFarTransfersAndShadows)
{
    expect_guest_passes("real16_interrupts");
}

TEST(TranslateSysGuest, ProtectedModeFaultsPagingAndRingThree)
{
    expect_guest_passes("prot32");
}

TEST(TranslateSysGuest, PaeNoExecuteFetchFaults)
{
    bare_machine_init();
    // vexa32 has no extended leaves: give it NX for this run.
    uint32_t ext_edx = bare_cpu()->cpuid_ext_edx, max_ext = bare_cpu()->cpuid_max_ext_leaf;
    bare_cpu()->cpuid_ext_edx |= 1u << 20;
    if (max_ext < 0x80000001u)
        bare_cpu()->cpuid_max_ext_leaf = 0x80000001u;
    BareRun r = run_guest("pae32", BARE_REAL16, 0x7c00);
    bare_cpu()->cpuid_ext_edx = ext_edx;
    bare_cpu()->cpuid_max_ext_leaf = max_ext;
    EXPECT_EQ(r.end, BARE_END_EXIT);
    EXPECT_EQ(r.mailbox, 0x600du) << "failed check " << r.mailbox;
}

TEST(TranslateSysGuest, GlobalPagesOutliveCr3WritesAndCodeFollowsTheSwitch)
{
    expect_guest_passes("global_pages32");
}

TEST(TranslateSysGuest, RewrittenCodeRunsAnewWhenItsBlockSharesAJumpCacheSlot)
{
    expect_guest_passes("code_rewrite_slot_partners32");
}

TEST(TranslateSysGuest, JumpIntoAPageCrossingBlockFollowsItsSecondPage)
{
    expect_guest_passes("cross_page_chain32");
}

// More cross-page successors than stay chained at once: the list of chained
// targets starts over on the way.
TEST(TranslateSysGuest, CrossPageJumpsBeyondTheChainedTargetsReachTheirTargets)
{
    expect_guest_passes("cross_page_targets32");
}

TEST(TranslateSysGuest, PagesSharingATlbSlotStayExactThroughInvlpgCr3AndCodeWrites)
{
    expect_guest_passes("tlb_conflict32");
}

// Successors looked up at the end of a block: the same linear address under
// another DS base (hidden flags) and another CS base.
TEST(TranslateSysGuest, ReturnTargetsRunTheTranslationOfTheirOwnKey)
{
    expect_guest_passes("successor_key32");
}

// Near returns and indirect jumps chained to the successor they took last.
TEST(TranslateSysGuest, ReturnsAndIndirectJumpsReachEverySuccessor)
{
    expect_guest_passes("return_guess32");
}

// Calls whose callee runs in the caller's block: changed return addresses,
// callees rewritten on the next page, RET n, nesting and interrupts.
TEST(TranslateSysGuest, FoldedCallsReturnWhereTheStackSaysAndSeeRewrittenCallees)
{
    expect_guest_passes("call_fold32");
}

// Jumps translated on in their block, forward and back to a loop's test:
// rewritten targets, a fault, the CF an INC before the jump kept.
TEST(TranslateSysGuest, FollowedJumpsSeeRewrittenTargetsAndFaultExactly)
{
    expect_guest_passes("jump_follow32");
}

// Calls of MOV r32,[ESP]; RET routines run as one instruction while the
// routine is what it was: rewritten, out of the TLB, not present, a breakpoint.
TEST(TranslateSysGuest, ReturnAddressLoadersStayExact)
{
    expect_guest_passes("return_loader32");
}

// INC and DEC first in a block and logic ops of a register, whose flags are
// written only once read: the flags read after them and those of a fault
// right after them.
TEST(TranslateSysGuest, PendingFlagsReachReadersAndFaults)
{
    expect_guest_passes("pending_flags32");
}

// Forward branches whose taken path is copied into their block: the flags
// after each path, interrupts, a fault in the copy, its code rewritten.
TEST(TranslateSysGuest, CopiedTakenPathsMatchTheUncopiedShape)
{
    expect_guest_passes("jcc_tail_copy32");
}

// Jumps to code that writes every flag before reading one drop theirs: the
// readers after instructions that look like writers when mis-sized, writers
// rewritten into readers, an interrupt on the way.
TEST(TranslateSysGuest, FlagsDroppedOnlyBeforeTheirWriters)
{
    expect_guest_passes("dead_flags32");
}

TEST(TranslateSysGuest, RepeatedMovsAndStosAcrossPagesFaultsAndCode)
{
    expect_guest_passes("rep_strings32");
}

// Two accesses to one address sharing a TLB lookup: a read-only page, a page
// crossing and code of the same block rewritten.
TEST(TranslateSysGuest, ReadModifyWriteOnReadOnlyCrossingAndCodePages)
{
    expect_guest_passes("paired_access32");
}

#if VEXA_TARGET_BITS == 64
TEST(TranslateSysGuest, LongModeSwitchIdtSyscallAndSwapgs)
{
    expect_guest_passes("long64");
}

// The same code 4 GiB apart: successors that differ in the upper half of RIP.
TEST(TranslateSysGuest, ReturnTargetsFourGibApartRunTheirOwnTranslation)
{
    expect_guest_passes("successor_key64");
}

// Chained returns, indirect jumps and calls whose successor alternates, in
// the upper half of RIP or the lower one, at every run.
TEST(TranslateSysGuest, IndirectEndsWithAlternatingSuccessorsTakeEachOne)
{
    expect_guest_passes("indirect_guards64");
}

// 64-bit calls whose callee runs in the caller's block: return addresses
// changed in either half, RET n, a 16-bit RET, rewritten callees, interrupts.
TEST(TranslateSysGuest, LongModeFoldedCallsReturnWhereTheStackSays)
{
    expect_guest_passes("call_fold64");
}

// Misaligned accesses inside a page stay exact, and one crossing into a page
// that is not present faults restartably with nothing of a store written.
TEST(TranslateSysGuest, LongModeMisalignedAccessesAndFaultsOnTheSecondPage)
{
    expect_guest_passes("misaligned64");
}

// Narrow flag-setting ops after a 64-bit one: their flags, read in the same
// block and in a later one, ignore the upper halves the 64-bit op left.
TEST(TranslateSysGuest, LongModeNarrowFlagsIgnoreStaleUpperHalves)
{
    expect_guest_passes("narrow_flags64");
}

// SETcc of ZF and SF after 64-bit ops whose halves disagree, and CMOVcc from
// registers at each width, taken and not, in the block and after its end.
TEST(TranslateSysGuest, LongModeSetccAndCmovKeepWholeWords)
{
    expect_guest_passes("setcc_cmov64");
}

// Flags dropped before their writers in long mode: REX.W immediates,
// RIP-relative displacements, REX-prefixed readers.
TEST(TranslateSysGuest, LongModeFlagsDroppedOnlyBeforeTheirWriters)
{
    expect_guest_passes("dead_flags64");
}

// Every condition after a 64-bit CMP or SUB, by Jcc (also past a MOV into
// an operand's register), SETcc, CMOVcc and against an immediate, on operand
// halves that agree or differ across the signed and unsigned boundaries.
TEST(TranslateSysGuest, LongModeConditionsAfterCompareAndSubtract)
{
    expect_guest_passes("cmp_jcc64");
}

// BSF and BSR at each width from registers and memory: zero sources keep
// the whole destination and ZF, and every bit position of both halves is found.
TEST(TranslateSysGuest, LongModeBitScans)
{
    expect_guest_passes("bit_scan64");
}

// SSE compares and conversions of a 4- or 8-byte memory operand read no
// more than that: at a page's end, with the next page not present.
TEST(TranslateSysGuest, SseScalarOperandsReadOnlyTheirOwnBytes)
{
    bare_machine_init();
    // SSE4.1 for ROUNDSS and ROUNDSD, whatever the model has.
    uint32_t ecx = bare_cpu()->cpuid_1_ecx;
    bare_cpu()->cpuid_1_ecx |= 1u << 19;
    BareRun r = run_guest("sse_operand_width32", BARE_REAL16, 0x7c00);
    bare_cpu()->cpuid_1_ecx = ecx;
    EXPECT_EQ(r.end, BARE_END_EXIT);
    EXPECT_EQ(r.mailbox, 0x600du) << "failed check 0x" << std::hex << r.mailbox;
}

// 64-bit shifts of RCX by CL: count and value from one register, a zero
// count keeping the register and the flags.
TEST(TranslateSysGuest, LongModeShiftOfTheCountRegister)
{
    expect_guest_passes("shift_cl64");
}

// Register-pair shifts by variable counts and the 64-bit products, checked
// against a native run's results and flags.
TEST(TranslateSysGuest, LongModeShiftsAndProductsMatchNative)
{
    BareRun r = run_guest("long64_shift_mul", BARE_REAL16, 0x7c00);
    EXPECT_EQ(r.end, BARE_END_EXIT);
    EXPECT_EQ(r.mailbox, 0x600du) << "failed case 0x1000 + " << (r.mailbox - 0x1000);
}
#endif

// Registers kept in host registers across slow-path accesses, and a fault
// among them: the state it leaves is that of the faulting load, exactly.
TEST(TranslateSysGuest, RegistersAcrossSlowAccessesAndAFaultBetweenThem)
{
    bare_machine_init();
    bare_reset(BARE_PROT32, 0x7c00);
    ASSERT_TRUE(bare_load_guest("slow_access_regs32", 0x7c00));
    BareRun r = bare_run(4000);
    ASSERT_EQ(r.end, BARE_END_EXCEPTION) << "failed check " << r.mailbox;
    EXPECT_EQ(r.vector, EXCP_PF);
    EXPECT_EQ(r.eip, target_ulong(r.mailbox));
    const GuestCpuState *cpu = bare_cpu();
    EXPECT_EQ(uint32_t(cpu->gpr[R_EBX]), 0x14333445u);
    EXPECT_EQ(uint32_t(cpu->gpr[R_ESI]), 0x14333445u);
    EXPECT_EQ(uint32_t(cpu->gpr[R_EDX]), 0x44332211u);
    EXPECT_EQ(uint32_t(cpu->gpr[R_ECX]), 0u);
    EXPECT_EQ(uint32_t(cpu->eflags) & (CC_C | CC_Z | CC_S | CC_O | CC_P), uint32_t(CC_C));
}

// A PUSH, POP, load, CALL or RET faulting on an unmapped page amid a run of
// stack ops and flag-setting ops in one block, a CALL (direct or indirect),
// RET or LEAVE inside a run of PUSHes or POPs, a PUSH after a folded callee: the state the fault leaves is
// that after the instruction before it, every register and flag.
TEST(TranslateSysGuest, FaultAmidStackOpsLeavesEveryRegisterAndFlag)
{
    const uint32_t W1 = 0x10000000, W2 = 0x10002000;
    const uint32_t arith = CC_C | CC_P | CC_Z | CC_S | CC_O;
    struct Case {
        const char *what;
        // EAX ECX EDX EBX ESP EBP ESI EDI
        uint32_t gpr[8];
        uint32_t flags;
        uint32_t stack[2];   // the two words pushed last, at W1 (0: not checked)
    } cases[] = {
        { "push", { 0x11111111, 0x22222222, 0x44444445, 0x55555555, W1, 0x77777777, 0x05555555, 0x66666666 },
          CC_C | CC_P },
        { "pop", { 0x10000001, 0x1f0f0f0e, 0xffffffff, 0x20000000, W2 + 0x1000, 0xdeadbeef, 0x55555555, 0x66666666 },
          CC_C | CC_O | CC_P },
        { "load", { 0x11111111, 0x33333333, 0, 0x11111111, W1 + 12, 0x77777777, 0x33333333, 0x66666666 },
          CC_C | CC_S },
        { "call", { 0x33333333, 0x33333333, 0x44444444, 0x22222222, W1, 0x77777777, 0x55555555, 0x66666666 },
          CC_P },
        { "ret", { 5, 0x33333333, 0x44444444, 2, W2 + 0x1000, 0x77777777, 0x55555555, 0x66666666 }, 0 },
        { "push run", { 0x11111111, 0x33333333, 0x44444444, 0x22222222, W1, 0x77777777, 0x55555555, 0x66666666 },
          0, { 0x22222222, 0x11111111 } },
        { "call in a run", { 0x11111111, 0x33333333, 0x44444444, 0x22222222, W1, 0x77777777, 0x55555555, 0x66666666 },
          0, { 0x22222222, 0x11111111 } },
        { "ret in a run", { 0, 0x33333333, 0x44444444, 0xdeadbeef, W2 + 0x1000, 0x77777777, 0x55555555, 0x66666666 },
          0 },
        { "push after a folded callee",
          { 0x11111111, 0x33333333, 0x44444444, 0x22222222, W1, 0x77777777, 0x55555555, 0x66666666 },
          0, { 0x44444444, 0x33333333 } },
        { "leave in a run", { 0x11111111, 0x33333333, 0x44444444, 0x22222222, W1, W2 + 0x1000, 0x55555555, 0x66666666 },
          0, { 0x22222222, 0x11111111 } },
        { "indirect call in a run",
          { 0x11111111, 0x33333333, 0x44444444, 0x22222222, W1, 0x77777777, 0x55555555, 0x66666666 },
          0, { 0x22222222, 0x11111111 } },
    };
    for (int i = 0; i < int(sizeof cases / sizeof cases[0]); i++) {
        const Case &c = cases[i];
        SCOPED_TRACE(c.what);
        bare_machine_init();
        bare_reset(BARE_PROT32, 0x7c00);
        ASSERT_TRUE(bare_load_guest("stack_faults32", 0x7c00));
        bare_map_window(W1, 0x100000);
        bare_map_window(W2, 0x102000);
        uint32_t sel = uint32_t(i + 1), eip;
        memcpy(bare_ram() + 0x600, &sel, 4);
        memcpy(&eip, bare_ram() + 0x7c08 + 4 * i, 4);
        BareRun r = bare_run(4000);
        ASSERT_EQ(r.end, BARE_END_EXCEPTION);
        EXPECT_EQ(r.vector, EXCP_PF);
        EXPECT_EQ(r.eip, target_ulong(eip));
        const GuestCpuState *cpu = bare_cpu();
        for (int g = 0; g < 8; g++)
            EXPECT_EQ(cpu->gpr[g], target_ulong(c.gpr[g])) << "register " << g;
        EXPECT_EQ(uint32_t(cpu->eflags) & arith, c.flags);
        if (i == 0) {
            uint32_t stack[4];
            memcpy(stack, bare_ram() + 0x100000, sizeof(stack));
            EXPECT_EQ(stack[0], 0x22222222u);
            EXPECT_EQ(stack[1], 0x44444445u);
            EXPECT_EQ(stack[2], 0x55555555u);
            EXPECT_EQ(stack[3], 0x11111111u);
        }
        if (c.stack[0]) {
            uint32_t stack[2];
            memcpy(stack, bare_ram() + 0x100000, sizeof(stack));
            EXPECT_EQ(stack[0], c.stack[0]);
            EXPECT_EQ(stack[1], c.stack[1]);
        }
    }
}

#if VEXA_TARGET_BITS == 64
// A run of 64-bit PUSHes or POPs with the op at each position faulting, or the
// load after it, also with a folded CALL and a CALL among the pushes and a RET
// among the pops: RIP, RSP, every register and the stack as after the op before it.
TEST(TranslateSysGuest, FaultAtEachPositionOfA64BitStackRun)
{
    const uint64_t W1 = 0x10000000, W2 = 0x10002000;
    const uint64_t v[9] = {0x1111111111111111, 0x2222222222222222, 0x3333333333333333,
                           0x4444444444444444, 0x5555555555555555, 0x6666666666666666,
                           0x7777777777777777, 0x8888888888888888, 0x9999999999999999};
    uint64_t rips[26];
    {
        bare_machine_init();
        ASSERT_TRUE(bare_load_guest("stack_runs64", 0x7c00));
        memcpy(rips, bare_ram() + 0x7c08, sizeof rips);
    }
    const uint64_t ret_site = rips[6 * 3 + 4];   // ret4, where the RET goes
    // Per run: what the pushes leave below W1, or the registers the pops fill
    // (-1: the RET) from the 5 qwords below W2's end.
    struct Run {
        const char *what;
        bool pushes;
        uint64_t pushed[5];
        int popped[5];
        uint64_t stack[5];
    } runs[] = {
        { "push ", true, {v[8], v[0], 0x12345678, v[7], ~uint64_t(1)}, {}, {} },
        { "pop ", false, {}, {R_EAX, R_EBX, 8, R_EBP, R_EDI}, {0xa1, 0xa2, 0xa3, 0xa4, 0xa5} },
        { "call ", true, {v[8], rips[24], v[0], 0x12345678, rips[25]}, {}, {} },
        { "ret ", false, {}, {R_EAX, R_EBX, 8, -1, R_EDI}, {0xa1, 0xa2, 0xa3, ret_site, ret_site} },
    };
    for (uint32_t run = 1; run <= 4; run++) {
        const Run &u = runs[run - 1];
        for (uint32_t k = 0; k < 6; k++) {
            SCOPED_TRACE(testing::Message() << u.what << k);
            bare_machine_init();
            bare_reset(BARE_LONG64, 0x7c00);
            ASSERT_TRUE(bare_load_guest("stack_runs64", 0x7c00));
            bare_map_window(W1, 0x100000);
            bare_map_window(W2, 0x102000);
            memset(bare_ram() + 0x100000, 0, 0x1000);
            memcpy(bare_ram() + 0x102fd8, u.stack, sizeof u.stack);
            memcpy(bare_ram() + 0x600, &run, 4);
            memcpy(bare_ram() + 0x604, &k, 4);
            BareRun r = bare_run(4000);
            ASSERT_EQ(r.end, BARE_END_EXCEPTION);
            EXPECT_EQ(r.vector, EXCP_PF);
            EXPECT_EQ(r.eip, rips[6 * (run - 1) + k]);
            uint64_t want[16] = {v[8], v[1], v[2], v[0], 0, v[5], v[3], v[4], v[6], 0, 0, 0, v[7], 0, 0, 0};
            if (u.pushes) {
                want[R_ESP] = W1;
                uint64_t mem[5];
                memcpy(mem, bare_ram() + 0x100000, sizeof mem);
                for (uint32_t j = 0; j < 5; j++)
                    EXPECT_EQ(mem[j], j < k ? u.pushed[k - 1 - j] : 0) << "stack qword " << j;
            } else {
                want[R_ESP] = W2 + 0x1000;
                for (uint32_t j = 0; j < k; j++)
                    if (u.popped[j] >= 0)
                        want[u.popped[j]] = u.stack[5 - k + j];
            }
            const GuestCpuState *cpu = bare_cpu();
            for (int g = 0; g < 16; g++)
                EXPECT_EQ(cpu->gpr[g], want[g]) << "register " << g;
        }
    }
}
#endif

// LEAVE after two PUSHes: with its saved frame pointer above RAM (where every
// access faults) RSP is as after the pushes and RBP as it was; with a frame
// in RAM both come from the frame, also once the next instruction has stored
// what the run left.
TEST(TranslateSysGuest, LeaveAfterPushesTakesItsFrameOrLeavesTheirs)
{
    const uint8_t code[] = {0x50, 0x53, 0xc9, 0x0f, 0x0b};   // push eax/rax; push ebx/rbx; leave; ud2
    const BareMode modes[] = {
        BARE_PROT32,
#if VEXA_TARGET_BITS == 64
        BARE_LONG64,
#endif
    };
    for (BareMode mode : modes) {
        const uint32_t word = mode == BARE_PROT32 ? 4 : 8;
        const target_ulong ax = target_ulong(0x1111111111111111ull), bx = target_ulong(0x2222222222222222ull);
        const target_ulong saved = target_ulong(0x3333333333333333ull >> (64 - 8 * word));
        struct Case {
            const char *what;
            uint32_t rbp;
            int vector;
            uint32_t eip_at, rsp;
        } cases[] = {
            { "frame above RAM", 0x7ffffff0, EXCP_PF, 2, 0x8000 - 2 * word },
            { "frame in RAM", 0x6000, EXCP_UD, 3, 0x6000 + word },
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(testing::Message() << c.what << (word == 8 ? ", 64-bit" : ", 32-bit"));
            bare_machine_init();
            bare_reset(mode, CODE_ADDR);
            bare_load(CODE_ADDR, code, sizeof code);
            memcpy(bare_ram() + 0x6000, &saved, word);
            GuestCpuState *cpu = bare_cpu();
            cpu->gpr[R_EAX] = ax;
            cpu->gpr[R_EBX] = bx;
            cpu->gpr[R_ESP] = 0x8000;
            cpu->gpr[R_EBP] = c.rbp;
            BareRun r = bare_run();
            EXPECT_EQ(r.end, BARE_END_EXCEPTION);
            EXPECT_EQ(r.vector, c.vector);
            EXPECT_EQ(r.eip, target_ulong(CODE_ADDR + c.eip_at));
            EXPECT_EQ(cpu->gpr[R_ESP], target_ulong(c.rsp));
            EXPECT_EQ(cpu->gpr[R_EBP], c.vector == EXCP_PF ? target_ulong(c.rbp) : saved);
            uint64_t top[2] = {};
            memcpy(&top[0], bare_ram() + 0x8000 - 2 * word, word);
            memcpy(&top[1], bare_ram() + 0x8000 - word, word);
            EXPECT_EQ(top[0], uint64_t(bx) & (~0ull >> (64 - 8 * word)));
            EXPECT_EQ(top[1], uint64_t(ax) & (~0ull >> (64 - 8 * word)));
        }
    }
}

TEST(TranslateSysGuest, SingleStepCountAndExecuteBreakpoint)
{
    expect_guest_passes("debug16");
}

// The main loop's view of the engine: CPU handles are the CpuCommon blocks.
TEST(TranslateSysGuest, MainLoopSlotsMapOntoTheCpuList)
{
    bare_machine_init();
    bare_reset(BARE_REAL16, 0x7c00);
    exec_engine_ops_install();
    CpuCommon *c = engine_first_cpu();
    EXPECT_EQ(c, &bare_cpu()->common);
    EXPECT_EQ(engine_executing_cpu(), nullptr);
    c->exit_request.store(0);
    engine_request_exit(c);
    EXPECT_EQ(c->exit_request.load(), 1u);
    c->exit_request.store(0);
    EXPECT_EQ(main_loop_wait_timeout(), 5000);   // the VM is not running
    exec_engine_install(nullptr);
}

TEST(TranslateSysGuest, FarCallsTaskSwitchesCallGateAndIoBitmap)
{
    expect_guest_passes("far32");
}

TEST(TranslateSysGuest, SixteenBitGatesAndSixteenBitTssFromVm86)
{
    expect_guest_passes("gates16_tss16");
}

TEST(TranslateSysGuest, TaskSwitchIntoConformingCodeBelowTheSelectorsPrivilege)
{
    expect_guest_passes("task_conforming_cs32");
}

TEST(TranslateSysGuest, MovControlAndDebugRegistersIgnoreTheModField)
{
    expect_guest_passes("mov_crdr_forms16");
}
