// Exception classification, the raise helpers and interrupt delivery in real,
// protected and (vexa-pc64) long mode, checked on frames built in guest RAM.
#include "x86/cc_helper.h"
#include "x86/excp_helper.h"
#include "sys_fixture.h"

using ExcpTest = SysTest;

TEST_F(ExcpTest, ClassificationFollowsTheDoubleFaultMatrix)
{
    struct Case {
        int old_vector, new_vector, delivered, previous_after;
    } cases[] = {
        {-1, EXCP_GP, EXCP_GP, EXCP_GP},  {EXCP_GP, EXCP_GP, EXCP_DF, EXCP_DF}, {EXCP_PF, EXCP_PF, EXCP_DF, EXCP_DF},
        {EXCP_PF, EXCP_GP, EXCP_DF, EXCP_DF}, {EXCP_GP, EXCP_PF, EXCP_PF, EXCP_PF}, {EXCP_DE, EXCP_TS, EXCP_DF, EXCP_DF},
        {-1, EXCP_UD, EXCP_UD, -1},       {EXCP_GP, EXCP_UD, EXCP_UD, EXCP_GP}, {EXCP_UD, EXCP_GP, EXCP_GP, EXCP_GP},
    };
    for (const Case &c : cases) {
        cpu->previous_exception = c.old_vector;
        int32_t code = 0x1234;
        EXPECT_EQ(check_exception(cpu, c.new_vector, &code), c.delivered) << c.old_vector << "->" << c.new_vector;
        EXPECT_EQ(cpu->previous_exception, c.previous_after);
        EXPECT_EQ(code, c.delivered == EXCP_DF ? 0 : 0x1234);
    }
    EXPECT_EQ(take_reset_request(), 0);
}

TEST_F(ExcpTest, FaultDuringDoubleFaultResetsTheMachine)
{
    cpu->previous_exception = EXCP_DF;
    record_raised_exception(cpu, EXCP_UD, 0);
    EXPECT_EQ(cpu->common.exception_index, EXEC_EXIT_HLT);
    EXPECT_EQ(take_reset_request(), 1);

    // Under active SVM intercepts it is a shutdown exit of the nested guest instead.
    cpu->hidden_flags |= HF_SVMI;
    Outcome o = run([&] { record_raised_exception(cpu, EXCP_GP, 0); });
    EXPECT_TRUE(o.left_loop);
    EXPECT_EQ(sys_stubs.last_vmexit, 0x7f);
    EXPECT_EQ(take_reset_request(), 0);
}

TEST_F(ExcpTest, RaisesRecordThePendingEvent)
{
    cpu->eip = 0x1234;
    record_raised_exception(cpu, EXCP_PF, 6);
    EXPECT_EQ(cpu->common.exception_index, EXCP_PF);
    EXPECT_EQ(cpu->pending_error_code, 6);
    EXPECT_EQ(cpu->pending_soft_int, 0);
    EXPECT_EQ(cpu->pending_next_eip, 0x1234u);

    Outcome o = run([&] { raise_interrupt(0x21, 2); });
    EXPECT_TRUE(o.left_loop);
    EXPECT_EQ(o.vector, 0x21);
    EXPECT_EQ(cpu->pending_soft_int, 1);
    EXPECT_EQ(cpu->pending_next_eip, 0x1236u);

    // INTO traps only with OF set.
    cpu->cc_src = 0;
    EXPECT_EQ(run([&] { into(1); }).vector, -1);
    cpu->cc_src = CC_O;
    o = run([&] { into(1); });
    EXPECT_EQ(o.vector, 4);
    EXPECT_EQ(cpu->pending_next_eip, 0x1235u);
}

TEST_F(ExcpTest, RealModeDeliveryUsesTheIvt)
{
    wr16(0x21 * 4, 0x5678);
    wr16(0x21 * 4 + 2, 0x1000);
    cpu->seg[R_SS].base = 0x20000;
    cpu->gpr[R_ESP] = 0xabcd0002;   // SP wraps below 0
    cpu->eip = 0x100;
    cpu->seg[R_CS].selector = 0x0700;
    cpu->seg[R_CS].base = 0x7000;
    uint32_t cs_limit = cpu->seg[R_CS].limit, cs_attr = cpu->seg[R_CS].attributes;
    cpu->eflags = 0x2 | IF_MASK | TF_MASK | AC_MASK;
    cpu->cc_src = CC_C;   // lazily held carry goes into the frame
    deliver_interrupt(cpu, 0x21, 1, 0, 0x102, 0);

    EXPECT_EQ(cpu->gpr[R_ESP], 0xabcdfffcu);
    EXPECT_EQ(rd16(0x20000 + 0x0000), (0x2 | IF_MASK | TF_MASK | AC_MASK | CC_C) & 0xffff);
    EXPECT_EQ(rd16(0x20000 + 0xfffe), 0x0700);
    EXPECT_EQ(rd16(0x20000 + 0xfffc), 0x102);
    EXPECT_EQ(cpu->eip, 0x5678u);
    EXPECT_EQ(cpu->seg[R_CS].selector, 0x1000u);
    EXPECT_EQ(cpu->seg[R_CS].base, 0x10000u);
    EXPECT_EQ(cpu->seg[R_CS].limit, cs_limit);
    EXPECT_EQ(cpu->seg[R_CS].attributes, cs_attr);
    EXPECT_EQ(cpu->eflags & (IF_MASK | TF_MASK | AC_MASK), 0u);

    cpu->idt.limit = 0x83;   // vector 0x21 needs bytes up to 0x87
    EXPECT_RAISES(run([&] { deliver_interrupt(cpu, 0x21, 1, 0, 0, 0); }), EXCP_GP, 0x21 * 8 + 2);
}

TEST_F(ExcpTest, PendingEventIsConsumedByDelivery)
{
    wr16(0, 0x4000);
    cpu->common.exception_index = EXCP_DE;
    cpu->previous_exception = EXCP_DE;
    cpu->pending_soft_int = 0;
    cpu->eip = 0x77;
    cpu->gpr[R_ESP] = 0x8000;
    deliver_pending_exception(cpu);
    EXPECT_EQ(cpu->common.exception_index, EXCP_NONE);
    EXPECT_EQ(cpu->previous_exception, -1);
    EXPECT_EQ(cpu->eip, 0x4000u);
    EXPECT_EQ(rd16(0x8000 - 6), 0x77);   // the return address is the faulting instruction
}

class ProtectedDelivery : public SysTest {
protected:
    void SetUp() override
    {
        SysTest::SetUp();
        enter_protected(3, 0xa000);
        cpu->eip = 0x4000;
        cpu->eflags = 0x2 | IF_MASK;
        set_idt_gate(0x80, SEL_CODE0, 0x12345678, 0x8e00 | D_DPL3);   // 32-bit interrupt gate, DPL 3
        set_idt_gate(0x81, SEL_CODE0, 0x1000, 0x8e00);                // DPL 0
        set_idt_gate(EXCP_PF, SEL_CODE0, 0x2000, 0x8f00);             // trap gate
        set_idt_gate(EXCP_GP, SEL_CODE0, 0x3000, 0x8e00);
    }
};

TEST_F(ProtectedDelivery, RingThreeToRingZeroBuildsTheFrameOnTheTssStack)
{
    deliver_interrupt(cpu, 0x80, 1, 0, 0x4002, 0);
    EXPECT_EQ(cpu->hidden_flags & HF_CPL_MASK, 0u);
    EXPECT_EQ(cpu->seg[R_CS].selector, SEL_CODE0);
    EXPECT_EQ(cpu->seg[R_SS].selector, SEL_DATA0);
    EXPECT_EQ(cpu->gpr[R_ESP], 0x9000u - 20);
    EXPECT_EQ(rd32(0x9000 - 4), SEL_DATA3);
    EXPECT_EQ(rd32(0x9000 - 8), 0xa000u);
    EXPECT_EQ(rd32(0x9000 - 12), 0x2u | IF_MASK);
    EXPECT_EQ(rd32(0x9000 - 16), SEL_CODE3);
    EXPECT_EQ(rd32(0x9000 - 20), 0x4002u);
    EXPECT_EQ(cpu->eip, 0x12345678u);
    EXPECT_EQ(cpu->eflags & IF_MASK, 0u);
}

TEST_F(ProtectedDelivery, GateChecksRaiseWithTheirErrorCodes)
{
    // INT n through a DPL 0 gate from ring 3; a DPL 0 task gate is taken (below).
    EXPECT_RAISES(run([&] { deliver_interrupt(cpu, 0x81, 1, 0, 0x4002, 0); }), EXCP_GP, 0x81 * 8 + 2);
    // The same vector as a hardware interrupt skips the DPL test.
    EXPECT_EQ(run([&] { deliver_interrupt(cpu, 0x81, 0, 0, 0, 1); }).vector, -1);
    enter_protected(3, 0xa000);

    set_idt_gate(0x82, SEL_CODE0, 0x1000, 0x0e00 | D_DPL3);   // not present
    EXPECT_RAISES(run([&] { deliver_interrupt(cpu, 0x82, 1, 0, 0, 0); }), EXCP_NP, 0x82 * 8 + 2);
    set_idt_gate(0x83, SEL_CODE0, 0x1000, 0x8c00 | D_DPL3);   // call gate type
    EXPECT_RAISES(run([&] { deliver_interrupt(cpu, 0x83, 1, 0, 0, 0); }), EXCP_GP, 0x83 * 8 + 2);
    set_idt_gate(0x84, 0, 0x1000, 0x8e00 | D_DPL3);
    EXPECT_RAISES(run([&] { deliver_interrupt(cpu, 0x84, 1, 0, 0, 0); }), EXCP_GP, 0);
    set_idt_gate(0x85, SEL_DATA0, 0x1000, 0x8e00 | D_DPL3);
    EXPECT_RAISES(run([&] { deliver_interrupt(cpu, 0x85, 1, 0, 0, 0); }), EXCP_GP, SEL_DATA0);
    set_gdt(20, 0, 0xfffff, D_CODE32 & ~DESC_P);
    set_idt_gate(0x86, 20 * 8, 0x1000, 0x8e00 | D_DPL3);
    EXPECT_RAISES(run([&] { deliver_interrupt(cpu, 0x86, 1, 0, 0, 0); }), EXCP_NP, 20 * 8);
    cpu->idt.limit = 0x87 * 8 + 6;
    EXPECT_RAISES(run([&] { deliver_interrupt(cpu, 0x87, 1, 0, 0, 0); }), EXCP_GP, 0x87 * 8 + 2);

    // Bad inner stacks: #TS naming the SS selector.
    cpu->idt.limit = 0x7ff;
    wr32(TSS_A + 8, SEL_DATA3);   // RPL 3 for a ring-0 stack
    EXPECT_RAISES(run([&] { deliver_interrupt(cpu, 0x80, 1, 0, 0, 0); }), EXCP_TS, SEL_DATA3 & 0xfffc);
    wr32(TSS_A + 8, SEL_CODE0);   // not writable data
    EXPECT_RAISES(run([&] { deliver_interrupt(cpu, 0x80, 1, 0, 0, 0); }), EXCP_TS, SEL_CODE0);
    cpu->tr.limit = 8;            // ESP0/SS0 beyond the TSS limit
    EXPECT_RAISES(run([&] { deliver_interrupt(cpu, 0x80, 1, 0, 0, 0); }), EXCP_TS, SEL_TSS_A);
    // Nothing changed on the way.
    EXPECT_EQ(cpu->hidden_flags & HF_CPL_MASK, 3u);
    EXPECT_EQ(cpu->gpr[R_ESP], 0xa000u);
}

TEST_F(ProtectedDelivery, UnusableTrRaisesTsInsteadOfStopping)
{
    // After LTR with a null selector, or at reset (busy type), a ring change has no stack.
    cpu->tr = {0, 0, 0, 0};
    EXPECT_RAISES(run([&] { deliver_interrupt(cpu, 0x80, 1, 0, 0, 0); }), EXCP_TS, 0);
    cpu->tr = {0x28, 0, 0xffff, DESC_P | (11u << 8)};
    EXPECT_RAISES(run([&] { deliver_interrupt(cpu, 0x80, 1, 0, 0, 0); }), EXCP_TS, 0x28);
}

TEST_F(ProtectedDelivery, ErrorCodesArePushedOnlyForExceptionsThatHaveThem)
{
    struct Case {
        int vector, soft, hw;
        bool pushes;
    } cases[] = {
        {EXCP_PF, 0, 0, true}, {EXCP_GP, 0, 0, true}, {EXCP_GP, 0, 1, false},
        {9, 0, 0, false},      {16, 0, 0, false},     {18, 0, 0, false},
    };
    for (const Case &c : cases) {
        enter_protected(0, 0x8000);
        set_idt_gate(c.vector, SEL_CODE0, 0x2000, 0x8e00);
        deliver_interrupt(cpu, c.vector, c.soft, 0x5a, 0, c.hw);
        EXPECT_EQ(cpu->gpr[R_ESP], 0x8000u - (c.pushes ? 16 : 12)) << c.vector;
        if (c.pushes) {
            EXPECT_EQ(rd32(0x8000 - 16), 0x5au);
        }
    }
}

TEST_F(ProtectedDelivery, SixteenBitStackKeepsTheHighHalfOfEsp)
{
    enter_protected(0, 0);
    set_gdt(21, 0x30000, 0xffff, 0x009300);   // 16-bit data segment
    load_from_gdt(R_SS, 21 * 8);
    cpu->gpr[R_ESP] = 0x12340004;
    set_idt_gate(0x40, SEL_CODE0, 0x2000, 0x8600);   // 16-bit interrupt gate
    deliver_interrupt(cpu, 0x40, 1, 0, 0x55, 0);
    EXPECT_EQ(cpu->gpr[R_ESP], 0x1234fffeu);
    EXPECT_EQ(rd16(0x30000 + 0xfffe), 0x55);   // return IP, after the wrap
    EXPECT_EQ(rd16(0x30000 + 0x0000), SEL_CODE0);
}

TEST_F(ProtectedDelivery, FromVirtual8086ModeToRingZero)
{
    cpu->eflags = 0x2 | VM_MASK | IF_MASK;
    for (int n = 0; n < 6; n++)
        load_segment_cache(cpu, n, 0x1000 + n, (0x1000u + n) << 4, 0xffff, 0);
    deliver_interrupt(cpu, 0x80, 1, 0, 0x4002, 0);
    static const uint32_t frame[9] = {0x1005, 0x1004, 0x1003, 0x1000, 0x1002, 0xa000,
                                      0x2 | VM_MASK | IF_MASK, 0x1001, 0x4002};
    for (int i = 0; i < 9; i++)
        EXPECT_EQ(rd32(0x9000 - 4 * (i + 1)), frame[i]) << i;
    EXPECT_EQ(cpu->gpr[R_ESP], 0x9000u - 36);
    for (int n : {R_ES, R_DS, R_FS, R_GS})
        EXPECT_EQ(cpu->seg[n].selector, 0u);
    EXPECT_EQ(cpu->eflags & VM_MASK, 0u);

    // A same-privilege target cannot be entered from virtual-8086 mode.
    enter_protected(3, 0xa000);
    cpu->eflags = 0x2 | VM_MASK;
    set_idt_gate(0x90, SEL_CONF0, 0x1000, 0x8e00 | D_DPL3);
    EXPECT_RAISES(run([&] { deliver_interrupt(cpu, 0x90, 1, 0, 0, 0); }), EXCP_GP, SEL_CONF0);
}

TEST_F(ProtectedDelivery, TaskGateSwitchesAndPushesTheErrorCode)
{
    // Task B: flat ring 0 with its own stack.
    wr32(TSS_B + 0x20, 0x6666);
    wr32(TSS_B + 0x24, 0x2);
    wr32(TSS_B + 0x38, 0x7000);
    for (int i = 0; i < 6; i++)
        wr16(TSS_B + 0x48 + i * 4, i == R_CS ? SEL_CODE0 : SEL_DATA0);
    set_gate(IDT_BASE + EXCP_GP * 8, SEL_TSS_B, 0, 0x8500);   // task gate, DPL 0
    set_gate(IDT_BASE + 0x88 * 8, SEL_TSS_B, 0, 0x8500);
    deliver_interrupt(cpu, EXCP_GP, 0, 0x18, 0, 0);
    EXPECT_EQ(cpu->tr.selector, SEL_TSS_B);
    EXPECT_EQ(cpu->eip, 0x6666u);
    EXPECT_EQ(cpu->gpr[R_ESP], 0x7000u - 4);
    EXPECT_EQ(rd32(0x7000 - 4), 0x18u);
    EXPECT_EQ(rd16(TSS_B), SEL_TSS_A);   // back link
    EXPECT_NE(cpu->eflags & NT_MASK, 0u);
}

TEST_F(ProtectedDelivery, SoftIntThroughDplZeroTaskGateIsTaken)
{
    wr32(TSS_B + 0x20, 0x6666);
    wr32(TSS_B + 0x24, 0x2);
    for (int i = 0; i < 6; i++)
        wr16(TSS_B + 0x48 + i * 4, i == R_CS ? SEL_CODE0 : SEL_DATA0);
    set_gate(IDT_BASE + 0x88 * 8, SEL_TSS_B, 0, 0x8500);
    EXPECT_EQ(run([&] { deliver_interrupt(cpu, 0x88, 1, 0, 0x4002, 0); }).vector, -1);
    EXPECT_EQ(cpu->tr.selector, SEL_TSS_B);
    EXPECT_EQ(rd32(TSS_A + 0x20), 0x4002u);
}

#if VEXA_TARGET_BITS == 64
class LongModeDelivery : public SysTest {
protected:
    void SetUp() override
    {
        SysTest::SetUp();
        enter_protected(0, 0);
        cpu->idt.limit = 0xfff;
        cpu->efer |= 0x500;
        cpu->hidden_flags |= HF_LMA;
        load_from_gdt(R_CS, SEL_CODE64);
        cpu->tr = {SEL_TSS_A, TSS_A, 0x67, D_TSS32};
        wr64(TSS_A + 4, 0x9008);           // RSP0
        wr64(TSS_A + 0x24, 0x8ff8);        // IST1
        cpu->eflags = 0x2 | IF_MASK;
        cpu->eip = 0x123456789ull;
    }
    void set_gate64(int vector, uint32_t selector, uint64_t offset, uint32_t type_flags)
    {
        set_gate(IDT_BASE + vector * 16, selector, (uint32_t)offset, type_flags);
        wr32(IDT_BASE + vector * 16 + 8, (uint32_t)(offset >> 32));
        wr32(IDT_BASE + vector * 16 + 12, 0);
    }
};

TEST_F(LongModeDelivery, SamePrivilegeFrameIsAlignedAndHasFiveWords)
{
    set_gate64(0x20, SEL_CODE64, 0xffff800000001000ull, 0x8e00);
    cpu->gpr[R_ESP] = 0x1008;
    deliver_interrupt(cpu, 0x20, 0, 0, 0, 1);
    EXPECT_EQ(cpu->gpr[R_ESP], 0x0fd8u);
    EXPECT_EQ(rd64(0x0ff8), SEL_DATA0);
    EXPECT_EQ(rd64(0x0ff0), 0x1008u);
    EXPECT_EQ(rd64(0x0fe8), 0x2u | IF_MASK);
    EXPECT_EQ(rd64(0x0fe0), SEL_CODE64);
    EXPECT_EQ(rd64(0x0fd8), 0x123456789ull);
    EXPECT_EQ(cpu->eip, 0xffff800000001000ull);
    EXPECT_NE(cpu->hidden_flags & HF_CS64, 0u);
}

TEST_F(LongModeDelivery, IstStackAndSignExtendedErrorCode)
{
    set_gate64(EXCP_PF, SEL_CODE64, 0x2000, 0x8e01);   // IST 1
    cpu->gpr[R_ESP] = 0x5000;
    deliver_interrupt(cpu, EXCP_PF, 0, (int32_t)0x80000002, 0, 0);
    EXPECT_EQ(cpu->gpr[R_ESP], 0x8ff0u - 48);
    EXPECT_EQ(rd64(0x8ff0 - 48), 0xffffffff80000002ull);
    EXPECT_EQ(cpu->seg[R_SS].selector, 0u);
}

TEST_F(LongModeDelivery, GateAndTargetChecks)
{
    set_gate64(0x80, SEL_CODE64, 0x1000, 0x8e00);   // DPL 0
    enter_protected(3, 0x5000);
    cpu->hidden_flags |= HF_LMA;
    cpu->idt.limit = 0xfff;
    EXPECT_RAISES(run([&] { deliver_interrupt(cpu, 0x80, 1, 0, 0, 0); }), EXCP_GP, 0x802);
    set_gdt(22, 0, 0xfffff, D_CODE64 | DESC_B);   // L and D both set
    set_gate64(0x81, 22 * 8, 0x1000, 0x8e00 | D_DPL3);
    EXPECT_RAISES(run([&] { deliver_interrupt(cpu, 0x81, 1, 0, 0, 0); }), EXCP_GP, 22 * 8);
    set_gate64(0x82, SEL_CODE64, 0x1000, 0x8500 | D_DPL3);   // task gates do not exist here
    EXPECT_RAISES(run([&] { deliver_interrupt(cpu, 0x82, 1, 0, 0, 0); }), EXCP_GP, 0x822);
    set_gate64(0x83, SEL_CODE64, 0x1000, 0x8e00 | D_DPL3);
    cpu->tr = {0, 0, 0, 0};   // no TSS: #TS instead of stopping
    EXPECT_RAISES(run([&] { deliver_interrupt(cpu, 0x83, 1, 0, 0, 0); }), EXCP_TS, 0);
}
#endif

TEST_F(ProtectedDelivery, CheckOnlyDeliveryTestsTheGateDpl)
{
    EXPECT_RAISES(run([&] { deliver_interrupt_user(cpu, 0x81, 1, 0, 0x99); }), EXCP_GP, 0x81 * 8 + 2);
    deliver_interrupt_user(cpu, 0x80, 1, 0, 0x99);
    EXPECT_EQ(cpu->eip, 0x99u);
    EXPECT_EQ(cpu->gpr[R_ESP], 0xa000u);
}
