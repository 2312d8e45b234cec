// Far CALL and JMP: real mode, direct code segments, call gates with the
// inner-stack switch and parameter copy, and the accelerator hand-off.
#include "x86/seg_helper.h"
#include "sys_fixture.h"

using FarCallTest = SysTest;

TEST_F(FarCallTest, RealModeCallPushesAndKeepsTheCsCache)
{
    cpu->seg[R_SS].base = 0x20000;
    cpu->gpr[R_ESP] = 0x0002;
    cpu->seg[R_CS].selector = 0x1234;
    uint32_t limit = cpu->seg[R_CS].limit;
    lcall_real(0x2000, 0x10, 0, 0x99);
    EXPECT_EQ(rd16(0x20000), 0x1234);
    EXPECT_EQ(rd16(0x2fffe), 0x99);
    EXPECT_EQ(cpu->gpr[R_ESP], 0xfffeu);
    EXPECT_EQ(cpu->seg[R_CS].base, 0x20000u);
    EXPECT_EQ(cpu->seg[R_CS].limit, limit);
    EXPECT_EQ(cpu->eip, 0x10u);

    cpu->gpr[R_ESP] = 0x100;
    lcall_real(0x3000, 0x20, 1, 0x77);   // 32-bit operands
    EXPECT_EQ(rd32(0x20000 + 0xfc), 0x2000u);
    EXPECT_EQ(rd32(0x20000 + 0xf8), 0x77u);
}

class ProtectedFar : public SysTest {
protected:
    void SetUp() override
    {
        SysTest::SetUp();
        enter_protected(3, 0xa000);
        cpu->eip = 0x4000;
        set_gdt(12, 0, 0x1, 0xc0fb00);                      // ring 3 code, limit 0x1fff
        set_gate(GDT_BASE + 13 * 8, SEL_CODE0, 0x11112222, 0xec02);   // 32-bit gate DPL 3, 2 params
        set_gate(GDT_BASE + 14 * 8, SEL_CONF0, 0x3000, 0xec00);       // to conforming DPL 0
        set_gdt(15, 0, 0xfffff, D_CODE32 & ~DESC_P);
        set_gate(GDT_BASE + 16 * 8, 15 * 8, 0x3000, 0xec00);          // target not present
        set_gate(GDT_BASE + 17 * 8, SEL_CODE3, 0x56780010, 0xe400);   // 16-bit gate, high offset bits
    }
};

TEST_F(ProtectedFar, JumpPrivilegeRules)
{
    EXPECT_RAISES(run([&] { ljmp_protected(SEL_CODE0 | 3, 0, 5); }), EXCP_GP, SEL_CODE0);
    EXPECT_EQ(run([&] { ljmp_protected(SEL_CONF0, 0x100, 5); }).vector, -1);
    EXPECT_EQ(cpu->seg[R_CS].selector, SEL_CONF0 | 3);
    EXPECT_EQ(cpu->hidden_flags & HF_CPL_MASK, 3u);
    EXPECT_RAISES(run([&] { ljmp_protected(12 * 8 + 3, 0x2000, 5); }), EXCP_GP, 12 * 8);
    EXPECT_RAISES(run([&] { ljmp_protected(0, 0, 5); }), EXCP_GP, 0);
    EXPECT_RAISES(run([&] { ljmp_protected(16 * 8 + 3, 0, 5); }), EXCP_GP, 15 * 8);   // gate target absent
    enter_protected(0, 0x9000);
    EXPECT_RAISES(run([&] { ljmp_protected(SEL_CODE3, 0, 5); }), EXCP_GP, SEL_CODE3 & 0xfffc);
#if VEXA_TARGET_BITS == 64
    cpu->hidden_flags |= HF_LMA;   // no limit check in long mode
    set_gdt(12, 0, 0x1, 0xc09b00);
    EXPECT_EQ(run([&] { ljmp_protected(12 * 8, 0x2000, 5); }).vector, -1);
#endif
}

TEST_F(ProtectedFar, CallGateToRingZeroCopiesParameters)
{
    wr32(0xa000, 0xaaaa0000);
    wr32(0xa004, 0xbbbb1111);
    lcall_protected(13 * 8 + 3, 0, 1, 7);
    EXPECT_EQ(cpu->hidden_flags & HF_CPL_MASK, 0u);
    EXPECT_EQ(cpu->seg[R_SS].selector, SEL_DATA0);
    EXPECT_EQ(cpu->gpr[R_ESP], 0x9000u - 24);
    static const uint32_t frame[6] = {SEL_DATA3, 0xa000, 0xbbbb1111, 0xaaaa0000, SEL_CODE3, 0x4007};
    for (int i = 0; i < 6; i++)
        EXPECT_EQ(rd32(0x9000 - 4 * (i + 1)), frame[i]) << i;
    EXPECT_EQ(cpu->eip, 0x11112222u);
}

TEST_F(ProtectedFar, CallGateVariants)
{
    // Conforming target: caller's stack, CPL stays 3.
    lcall_protected(14 * 8 + 3, 0, 1, 7);
    EXPECT_EQ(cpu->hidden_flags & HF_CPL_MASK, 3u);
    EXPECT_EQ(cpu->gpr[R_ESP], 0xa000u - 8);
    EXPECT_EQ(rd32(0xa000 - 8), 0x4007u);

    EXPECT_RAISES(run([&] { lcall_protected(16 * 8 + 3, 0, 1, 7); }), EXCP_NP, 15 * 8);
    // A 16-bit gate with offset bits 16-31 set calls the 16-bit offset alone.
    enter_protected(3, 0xa000);
    lcall_protected(17 * 8 + 3, 0, 0, 7);
    EXPECT_EQ(cpu->eip, 0x0010u);
    EXPECT_EQ(cpu->gpr[R_ESP], 0xa000u - 4);
    // The TSS giving no stack raises #TS instead of stopping.
    enter_protected(3, 0xa000);
    cpu->tr = {0, 0, 0, 0};
    EXPECT_RAISES(run([&] { lcall_protected(13 * 8 + 3, 0, 1, 7); }), EXCP_TS, 0);
    EXPECT_EQ(cpu->hidden_flags & HF_CPL_MASK, 3u);
}

TEST_F(ProtectedFar, CallBeyondTheLimitLeavesTheFrameButNotEsp)
{
    EXPECT_RAISES(run([&] { lcall_protected(12 * 8 + 3, 0x2000, 1, 7); }), EXCP_GP, 12 * 8);
    EXPECT_EQ(cpu->gpr[R_ESP], 0xa000u);
    EXPECT_EQ(rd32(0xa000 - 8), 0x4007u);
    // A busy TSS is no call target.
    EXPECT_RAISES(run([&] { lcall_protected(SEL_TSS_A | 3, 0, 1, 7); }), EXCP_GP, SEL_TSS_A);
}

TEST_F(ProtectedFar, AcceleratorTakesOverAfterCallsInUserCode)
{
    struct Case {
        int mode;
        uint32_t iopl;
        bool leaves;
    } cases[] = {{1, 0, true}, {1, 3, false}, {0, 0, false}, {2, 3, true}};
    for (const Case &c : cases) {
        enter_protected(3, 0xa000);
        cpu->hovex_enabled = c.mode;
        cpu->eflags = 0x2 | IF_MASK | (c.iopl << 12);
        Outcome o = run([&] { lcall_protected(SEL_CODE3, 0x100, 1, 7); });
        EXPECT_EQ(o.left_loop, c.leaves) << c.mode << " " << c.iopl;
        EXPECT_EQ(cpu->eip, 0x100u);
        if (c.leaves) {
            EXPECT_EQ(o.vector, EXCP_NONE);
        }
    }
}
