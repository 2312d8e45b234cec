// Control, debug and model-specific registers: MSR table rows, EFER, CR8, the
// debug registers as engine points and the #DB they raise.
#include "engine/debug.h"
#include "x86/system_regs.h"
#include "sys_fixture.h"

class MsrTest : public SysTest {
protected:
    uint64_t read_msr(uint32_t m)
    {
        cpu->gpr[R_ECX] = m;
        rdmsr();
        return (uint64_t)(uint32_t)cpu->gpr[R_EDX] << 32 | (uint32_t)cpu->gpr[R_EAX];
    }
    void write_msr(uint32_t m, uint64_t v)
    {
        cpu->gpr[R_ECX] = m;
        cpu->gpr[R_EAX] = (uint32_t)v;
        cpu->gpr[R_EDX] = (uint32_t)(v >> 32);
        wrmsr();
    }
};

TEST_F(MsrTest, TableRows)
{
    static uint64_t banks[40];
    cpu->mc_banks = banks;
    cpu->mcg_cap = 0x100 | 10;
    write_msr(0x10, 5);
    EXPECT_EQ(read_msr(0x10), 0u);   // unknown MSRs read 0
    write_msr(0x174, 0x12345);
    EXPECT_EQ(read_msr(0x174), 0x2345u);
    write_msr(0x17b, 1);
    EXPECT_EQ(read_msr(0x17b), 0u);
    write_msr(0x17b, ~0ull);
    EXPECT_EQ(read_msr(0x17b), ~0ull);
    write_msr(0x427, 0x99);
    EXPECT_EQ(read_msr(0x427), 0x99u);   // bank 9 MISC
    EXPECT_EQ(read_msr(0x428), 0u);
    write_msr(0x400, 5);                 // CTL takes only 0 or all ones
    EXPECT_EQ(banks[0], 0u);
    write_msr(0x203, 0xabc);
    EXPECT_EQ(cpu->mtrr_var[1].mask, 0xabcu);
    cpu->mc_banks = nullptr;
}

TEST_F(MsrTest, EferTakesOnlyWhatTheModelHas)
{
    cpu->cpuid_ext_edx = 1u << 11;   // SYSCALL only
    write_msr(0xc0000080, 0x501);    // SCE, LME, LMA
    EXPECT_EQ(cpu->efer, 0x1u);
    EXPECT_EQ(cpu->hidden_flags & HF_LMA, 0u);
    cpu->cpuid_ext_edx |= 1u << 29;
    write_msr(0xc0000080, 0x101);
    EXPECT_EQ(cpu->efer, 0x101u);
}

TEST_F(MsrTest, Cr8GoesToTheApicAndVTpr)
{
    write_crN(8, 0x1f);
    EXPECT_EQ(sys_stubs.apic_tpr, 0xf0u);
    EXPECT_EQ(cpu->v_tpr, 0xf);
    EXPECT_EQ(read_crN(8), 0xfu);
    clts();
    EXPECT_EQ(cpu->hidden_flags & HF_TS, 0u);
    invlpg(0x5000);
    EXPECT_EQ(sys_stubs.evict_page_addr, 0x5000u);
}

TEST_F(MsrTest, DebugRegistersBecomeEnginePoints)
{
    movl_drN_T0(1, 0x1002);
    movl_drN_T0(7, 0x00d00004);   // DR1 enabled, write, 4 bytes: misaligned, refused
    EXPECT_EQ(cpu->dr_points[1], nullptr);
    movl_drN_T0(1, 0x1000);
    ASSERT_NE(cpu->dr_points[1], nullptr);
    EXPECT_EQ(((DebugWatchpoint *)cpu->dr_points[1])->flags, BP_OWNER_CPU | WP_WRITE);
    movl_drN_T0(6, 0x1234);
    EXPECT_EQ(cpu->dr[6], 0x1234u);
    EXPECT_EQ(sys_stubs.watchpoints, 1);
    movl_drN_T0(7, 0);
    EXPECT_EQ(sys_stubs.watchpoints, 0);   // a write point stays while disabled only until DR7 changes
}

TEST_F(MsrTest, WatchpointHitRaisesDbOnlyWhenEnabled)
{
    cpu->eip = 0x4000;   // DR0, DR2, DR3 (0, execute) do not match
    movl_drN_T0(1, 0x1000);
    movl_drN_T0(7, 0x00d00004);
    auto *wp = (DebugWatchpoint *)cpu->dr_points[1];
    wp->flags |= WP_HIT;
    cpu->common.watchpoint_hit = wp;
    cpu->dr[6] = 0xffff0ff0;
    Outcome o = run([&] { debug_exception_handler(cpu); });
    EXPECT_EQ(o.vector, EXCP_DB);
    EXPECT_EQ(cpu->dr[6] & 0xf, 0x2u);

    movl_drN_T0(7, 0x00d00000);   // same point, not enabled: the access completes
    wp = (DebugWatchpoint *)cpu->dr_points[1];
    wp->flags |= WP_HIT;
    cpu->common.watchpoint_hit = wp;
    cpu->dr[6] = 0xffff0ff0;
    o = run([&] { debug_exception_handler(cpu); });
    EXPECT_TRUE(o.left_loop);
    EXPECT_EQ(o.vector, EXCP_NONE);
    EXPECT_EQ(cpu->dr[6], 0xffff0ff0u);
}

TEST_F(MsrTest, ExecuteBreakpointsMatchTheLinearAddress)
{
    cpu->seg[R_CS].base = 0x10000;
    cpu->eip = 0x100;
    movl_drN_T0(0, 0x10100);
    movl_drN_T0(7, 0x1);
    EXPECT_EQ(check_dr_hits(cpu, 0), 1);
    EXPECT_EQ(cpu->dr[6] & 1, 1u);
    Outcome o = run([&] { debug_exception_handler(cpu); });
    EXPECT_EQ(o.vector, EXCP_DB);
    cpu->eip = 0x10100;   // EIP alone equal to DR0 is not a hit
    EXPECT_EQ(check_dr_hits(cpu, 0), 0);
}

TEST_F(MsrTest, MachineCheckInjection)
{
    static uint64_t banks[40];
    cpu->mc_banks = banks;
    cpu->mcg_cap = 0x100 | 10;
    cpu->mcg_ctl = ~0ull;
    banks[4] = ~0ull;   // bank 1 CTL
    const uint64_t VAL = 1ull << 63, UC = 1ull << 61;
    cpu->cr[4] = 1u << 6;
    inject_mce(cpu, 1, VAL | UC | 5, 4, 0x1000, 0x2000);
    EXPECT_EQ(banks[5], VAL | UC | 5);
    EXPECT_EQ(banks[6], 0x1000u);
    EXPECT_NE(cpu->common.interrupt_request & INTREQ_MCE, 0u);
    // A second one while MCIP is set resets the machine.
    inject_mce(cpu, 1, VAL | UC | 6, 4, 0, 0);
    EXPECT_EQ(take_reset_request(), 1);
    cpu->mc_banks = nullptr;
}

TEST_F(MsrTest, DebuggerDescriptorRead)
{
    enter_protected(0, 0x9000);
    target_ulong base;
    uint32_t limit, flags;
    EXPECT_EQ(read_descriptor_debug(cpu, SEL_TSS_A, &base, &limit, &flags), 1);
    EXPECT_EQ(base, TSS_A);
    EXPECT_EQ(limit, 0x67u);
    EXPECT_EQ(read_descriptor_debug(cpu, 0x400, &base, &limit, &flags), 0);
}
