// SYSENTER/SYSEXIT, SYSCALL/SYSRET and the single-step trap.
#include "x86/cc_helper.h"
#include "x86/system_regs.h"
#include "sys_fixture.h"

// Checks the fast system-call entries and returns, and the single-step trap, by setting the CPU's
// model-specific register fields and calling the helpers directly. Tests begin in ring 3 with flat
// segments. An entry must land in ring 0 at the configured address, and a return must go back to
// ring 3 with selectors derived from one base value. The steps of a test share CPU state, so each
// return depends on the entry before it.
class SyscallTest : public SysTest {
protected:
    void SetUp() override
    {
        SysTest::SetUp();
        enter_protected(3, 0xa000);
    }
};

TEST_F(SyscallTest, SysenterAndSysexit)
{
    // sysenter_cs is still zero from SetUp, and a null selector there must fault before the ring
    // changes.
    EXPECT_RAISES(run([&] { sysenter(); }), EXCP_GP, 0);
    EXPECT_EQ(cpu->hidden_flags & HF_CPL_MASK, 3u);
    cpu->sysenter_cs = 0x10;
    cpu->sysenter_esp = 0x9000;
    cpu->sysenter_eip = 0x1234;
    cpu->eflags = 0x2 | IF_MASK | RF_MASK;
    sysenter();
    EXPECT_EQ(cpu->seg[R_CS].selector, 0x10u);
    // The stack selector is not configured separately: it is sysenter_cs + 8.
    EXPECT_EQ(cpu->seg[R_SS].selector, 0x18u);
    EXPECT_EQ(cpu->hidden_flags & HF_CPL_MASK, 0u);
    EXPECT_EQ(cpu->eflags & (IF_MASK | RF_MASK), 0u);
    EXPECT_EQ(cpu->eip, 0x1234u);
    EXPECT_EQ(cpu->gpr[R_ESP], 0x9000u);

    cpu->gpr[R_ECX] = 0xa000;
    cpu->gpr[R_EDX] = 0x4000;
    // A 32-bit return uses sysenter_cs + 16 and + 24 with ring 3 added: 0x20 | 3 and 0x28 | 3.
    sysexit(1);
    EXPECT_EQ(cpu->seg[R_CS].selector, 0x23u);
    EXPECT_EQ(cpu->seg[R_SS].selector, 0x2bu);
    EXPECT_EQ(cpu->hidden_flags & HF_CPL_MASK, 3u);
    // The CPU is in ring 3 again, where SYSEXIT is refused.
    EXPECT_RAISES(run([&] { sysexit(1); }), EXCP_GP, 0);
#if VEXA_TARGET_BITS == 64
    cpu->hidden_flags &= ~HF_CPL_MASK;
    // Operand size 2 selects the 64-bit pair, at + 32 and + 40. The ring was forced to 0 above so
    // the call is allowed.
    sysexit(2);
    EXPECT_EQ(cpu->seg[R_CS].selector, 0x33u);
    EXPECT_EQ(cpu->seg[R_SS].selector, 0x3bu);
#endif
}

#if VEXA_TARGET_BITS == 64
TEST_F(SyscallTest, SyscallAndSysretInLongMode)
{
    // EFER is zero, so SYSCALL is not enabled yet.
    EXPECT_RAISES(run([&] { syscall(2); }), EXCP_UD, 0);
    // SCE, LME and LMA: system calls enabled, long mode enabled and active.
    cpu->efer = 0x501;
    cpu->hidden_flags |= HF_LMA;
    load_from_gdt(R_CS, SEL_CODE64 | 3);
    // Bits 32 to 47 hold the entry selector and bits 48 to 63 the base for the return.
    cpu->star = (0x23ull << 48) | (0x10ull << 32);
    cpu->lstar = 0xffff800000100000ull;
    cpu->cstar = 0x200000;
    cpu->fmask = IF_MASK | DF_MASK | CC_C | TF_MASK;
    cpu->eip = 0x400000;
    cpu->eflags = 0x2 | IF_MASK;
    cpu->direction = -1;
    cpu->cc_op = CC_OP_EFLAGS;
    cpu->cc_src = CC_C | CC_Z;
    syscall(2);
    // The argument is the instruction length, so the saved return address is 0x400000 + 2.
    EXPECT_EQ(cpu->gpr[R_ECX], 0x400002u);
    // The saved image joins three sources: eflags, DF from direction being -1, and CF and ZF from
    // cc_src.
    EXPECT_EQ(cpu->gpr[11], 0x2u | IF_MASK | DF_MASK | CC_C | CC_Z);
    EXPECT_EQ(cpu->eip, 0xffff800000100000ull);
    EXPECT_EQ(cpu->seg[R_CS].selector, 0x10u);
    EXPECT_EQ(cpu->hidden_flags & HF_CPL_MASK, 0u);
    // Flags afterwards are the old image with the FMASK bits cleared, ZF kept.
    EXPECT_EQ(cpu_read_eflags(cpu), 0x2u | CC_Z);

    cpu->gpr[11] = 0x2 | IF_MASK | TF_MASK | 0x3000;
    cpu->gpr[R_ECX] = 0x400002;
    sysret(2);
    // The 64-bit return takes CS from the base + 16, 0x33, and SS from the base + 8, 0x2b.
    EXPECT_EQ(cpu->seg[R_CS].selector, 0x33u);
    EXPECT_EQ(cpu->seg[R_SS].selector, 0x2bu);
    EXPECT_EQ(cpu->eflags & (IF_MASK | TF_MASK | IOPL_MASK), IF_MASK | TF_MASK | IOPL_MASK);
    EXPECT_EQ(cpu->eip, 0x400002u);
    EXPECT_EQ(cpu->hidden_flags & HF_CPL_MASK, 3u);
    EXPECT_RAISES(run([&] { sysret(2); }), EXCP_GP, 0);

    // From compatibility-mode code SYSCALL goes to CSTAR; SYSRET 32-bit gives CS 0x23.
    load_from_gdt(R_CS, SEL_CODE3);
    syscall(2);
    EXPECT_EQ(cpu->eip, 0x200000u);
    sysret(1);
    EXPECT_EQ(cpu->seg[R_CS].selector, 0x23u);
}
#endif

TEST_F(SyscallTest, SingleStepRaisesDbAfterTheInstruction)
{
    cpu->eip = 0x4002;
    cpu->dr[6] = 0xffff0ff0;
    Outcome o = run([&] { single_step(); });
    EXPECT_EQ(o.vector, EXCP_DB);
    EXPECT_EQ(cpu->dr[6] & 0x4000, 0x4000u);
    // The trap reports the next instruction, so eip must stay where it was.
    EXPECT_EQ(cpu->eip, 0x4002u);
}
