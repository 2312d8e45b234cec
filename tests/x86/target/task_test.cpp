// Hardware task switches between TSSs in guest RAM: busy bits, back link and
// NT, the 16-bit layout, faults in the new task, debug-register cleanup.
#include "x86/seg_helper.h"
#include "x86/system_regs.h"
#include "sys_fixture.h"

// Runs hardware task switches from task A, the current one, to a second task whose saved state
// SetUp writes into its TSS. Tests pass the target's selector and descriptor words to task_switch,
// or reach it through a task gate, and then inspect both TSS images, the GDT and the CPU. A switch
// changes the busy bits in the GDT, so the helpers here read the descriptors afresh each time.
// Going to the same task again needs its descriptor made available first.
class TaskTest : public SysTest {
protected:
    void SetUp() override
    {
        SysTest::SetUp();
        enter_protected(0, 0x9000);
        cpu->eip = 0x4000;
        // Task B: ring 0, EIP 0x6000, EAX 0xb0b0.
        wr32(TSS_B + 0x20, 0x6000);
        wr32(TSS_B + 0x24, 0x2 | IF_MASK);
        wr32(TSS_B + 0x28, 0xb0b0);
        wr32(TSS_B + 0x38, 0x7000);
        for (int i = 0; i < 6; i++)
            wr16(TSS_B + 0x48 + i * 4, i == R_CS ? SEL_CODE0 : SEL_DATA0);
    }
    // Bits 8 to 11 of the second word hold the type: 9 is an available 32-bit TSS and 11 a busy
    // one.
    uint32_t gdt_type(uint32_t sel) { return (rd32(GDT_BASE + (sel & ~7u) + 4) >> 8) & 0xf; }
    uint32_t w1(uint32_t sel) { return rd32(GDT_BASE + (sel & ~7u)); }
    uint32_t w2(uint32_t sel) { return rd32(GDT_BASE + (sel & ~7u) + 4); }
};

TEST_F(TaskTest, JumpMovesTheBusyBit)
{
    cpu->gpr[R_EAX] = 0xa0a0;
    task_switch(cpu, SEL_TSS_B, w1(SEL_TSS_B), w2(SEL_TSS_B), SWITCH_JMP, 0x4005);
    EXPECT_EQ(gdt_type(SEL_TSS_A), 9u);
    EXPECT_EQ(gdt_type(SEL_TSS_B), 11u);
    EXPECT_EQ(rd16(TSS_B), 0);   // no back link
    EXPECT_EQ(cpu->eflags & NT_MASK, 0u);
    // The outgoing state goes into the old TSS: the passed return address at 0x20 and EAX at 0x28.
    EXPECT_EQ(rd32(TSS_A + 0x20), 0x4005u);
    EXPECT_EQ(rd32(TSS_A + 0x28), 0xa0a0u);
    EXPECT_EQ(cpu->gpr[R_EAX], 0xb0b0u);
    EXPECT_EQ(cpu->eip, 0x6000u);
    // TR caches the descriptor word as passed in, read before the switch, so it still shows type 9
    // while the GDT shows 11.
    EXPECT_EQ((cpu->tr.attributes >> 8) & 0xf, 9u);
    // Bit 3 is CR0.TS, which a task switch sets so that the next FPU use traps; HF_TS must mirror
    // it.
    EXPECT_NE(cpu->cr[0] & 0x8, 0u);
    EXPECT_NE(cpu->hidden_flags & HF_TS, 0u);
}

TEST_F(TaskTest, CallThroughGateAndIretBack)
{
    // Slot 20 is free in the standard GDT. 0x8500 is a present gate of type 5, and its offset is
    // not used.
    set_gate(GDT_BASE + 20 * 8, SEL_TSS_B, 0, 0x8500);   // task gate
    // The last argument is the instruction length: task A resumes at 0x4000 + 5, checked after the
    // IRET.
    lcall_protected(20 * 8, 0, 1, 5);
    EXPECT_EQ(cpu->tr.selector, SEL_TSS_B);
    EXPECT_EQ(rd16(TSS_B), SEL_TSS_A);
    EXPECT_NE(cpu->eflags & NT_MASK, 0u);
    EXPECT_EQ(gdt_type(SEL_TSS_A), 11u);   // both busy
    EXPECT_EQ(gdt_type(SEL_TSS_B), 11u);
    EXPECT_EQ(cpu->cc_op, CC_OP_EFLAGS);

    cpu->eip = 0x6010;
    // NT is set, so this follows the back link at the start of TSS B instead of popping a stack
    // frame. Here the second argument is the full address to save, not a length.
    iret_protected(1, 0x6011);
    EXPECT_EQ(cpu->tr.selector, SEL_TSS_A);
    EXPECT_EQ(cpu->eip, 0x4005u);
    EXPECT_EQ(gdt_type(SEL_TSS_B), 9u);
    EXPECT_EQ(gdt_type(SEL_TSS_A), 11u);
    EXPECT_EQ(rd32(TSS_B + 0x24) & NT_MASK, 0u);   // saved with NT clear
    EXPECT_EQ(rd32(TSS_B + 0x20), 0x6011u);
    // Back to an available TSS by IRET is refused.
    cpu->eflags |= NT_MASK;
    // The first IRET left task B available, so a back link to it now names a task that is not
    // busy, and the fault carries its selector.
    wr16(TSS_A, SEL_TSS_B);
    EXPECT_RAISES(run([&] { iret_protected(1, 0); }), EXCP_TS, SEL_TSS_B);
}

TEST_F(TaskTest, NewTssChecks)
{
    // 102 is one below 0x67, the smallest limit that holds a 32-bit TSS.
    set_gdt(6, TSS_B, 102, D_TSS32);
    EXPECT_RAISES(run([&] { task_switch(cpu, SEL_TSS_B, w1(SEL_TSS_B), w2(SEL_TSS_B), SWITCH_JMP, 0); }), EXCP_TS,
                  SEL_TSS_B);
    set_gdt(6, TSS_B, 0xfffff, D_TSS32 | DESC_G);   // 4 GiB limit is fine
    EXPECT_EQ(run([&] { task_switch(cpu, SEL_TSS_B, w1(SEL_TSS_B), w2(SEL_TSS_B), SWITCH_JMP, 0); }).vector, -1);
}

TEST_F(TaskTest, FaultsAfterTheSwitchHappenInTheNewTask)
{
    // The selectors start at 0x48, four bytes apart, so 0x4c is the CS slot.
    wr16(TSS_B + 0x4c, 0);   // null CS
    EXPECT_RAISES(run([&] { task_switch(cpu, SEL_TSS_B, w1(SEL_TSS_B), w2(SEL_TSS_B), SWITCH_JMP, 0); }), EXCP_TS, 0);
    // The fault comes after the registers and TR were loaded, so a handler would see the new
    // task's state, not the old one's.
    EXPECT_EQ(cpu->tr.selector, SEL_TSS_B);
    EXPECT_EQ(cpu->gpr[R_EAX], 0xb0b0u);
    EXPECT_EQ(cpu->eip, 0x6000u);
}

TEST_F(TaskTest, SixteenBitTaskAndVirtual8086Task)
{
    // The 16-bit layout has IP at 0x0e, flags at 0x10, AX at 0x12, and ES, CS, SS and DS from
    // 0x22.
    wr16(TSS_16 + 0x0e, 0x100);
    wr16(TSS_16 + 0x10, 0x2);
    wr16(TSS_16 + 0x12, 0x1234);   // AX
    static const uint16_t sels[4] = {SEL_DATA0, SEL_CODE0, SEL_DATA0, SEL_DATA0};
    for (int i = 0; i < 4; i++)
        wr16(TSS_16 + 0x22 + i * 2, sels[i]);
    cpu->gpr[R_EBX] = 0xbbbb;
    task_switch(cpu, SEL_TSS16, w1(SEL_TSS16), w2(SEL_TSS16), SWITCH_JMP, 0x4005);
    // A 16-bit TSS holds just the low half of a register, and the upper half is filled with ones.
    EXPECT_EQ(cpu->gpr[R_EAX], 0xffff1234u);
    EXPECT_EQ(rd32(TSS_A + 0x34), 0xbbbbu);   // old state in the 32-bit layout
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(cpu->seg[i].selector, sels[i]);
    // The 16-bit layout has no FS slot, so the register is loaded with null.
    EXPECT_EQ(cpu->seg[R_FS].selector, 0u);

    // A 32-bit TSS whose flags have VM set enters virtual-8086 mode unchecked.
    enter_protected(0, 0x9000);
    wr32(TSS_B + 0x24, 0x2 | VM_MASK);
    for (int i = 0; i < 6; i++)
        wr16(TSS_B + 0x48 + i * 4, 0x1000 + i);
    task_switch(cpu, SEL_TSS_B, w1(SEL_TSS_B), w2(SEL_TSS_B), SWITCH_JMP, 0);
    EXPECT_EQ(cpu->hidden_flags & HF_CPL_MASK, 3u);
    for (int i = 0; i < 6; i++) {
        // Segments take the real-mode form, selector times 16: 0x1001 gives base 0x10010.
        EXPECT_EQ(cpu->seg[i].base, (0x1000u + i) << 4);
        EXPECT_EQ(cpu->seg[i].limit, 0xffffu);
    }
}

TEST_F(TaskTest, LocalDebugEnablesAreDropped)
{
    cpu->dr[0] = 0x6000;
    movl_drN_T0(7, 0x1);   // L0: execute breakpoint
    EXPECT_EQ(sys_stubs.breakpoints, 1);
    // The switch clears the local enable bits in DR7. With G0 unset nothing keeps breakpoint 0
    // alive, so its entry must be removed too.
    task_switch(cpu, SEL_TSS_B, w1(SEL_TSS_B), w2(SEL_TSS_B), SWITCH_JMP, 0);
    EXPECT_EQ(cpu->dr[7], 0u);
    EXPECT_EQ(sys_stubs.breakpoints, 0);

    enter_protected(0, 0x9000);
    wr32(GDT_BASE + 6 * 8 + 4, w2(SEL_TSS_B) & ~DESC_W);
    movl_drN_T0(7, 0x3);   // L0 and G0: the point stays
    task_switch(cpu, SEL_TSS_B, w1(SEL_TSS_B), w2(SEL_TSS_B), SWITCH_JMP, 0);
    // 0x3 loses L0 and keeps G0, leaving 0x2 and one inserted breakpoint.
    EXPECT_EQ(cpu->dr[7], 0x2u);
    EXPECT_EQ(sys_stubs.breakpoints, 1);
}

TEST_F(TaskTest, InnerStackLookup)
{
    uint32_t ss, esp;
    // Reads the ring 0 stack that enter_protected stored: ESP at offset 4 and SS at 8.
    tss_inner_stack(cpu, 0, &ss, &esp);
    EXPECT_EQ(ss, SEL_DATA0);
    EXPECT_EQ(esp, 0x9000u);
    cpu->tr = {SEL_TSS16, TSS_16, 0x2b, D_TSS16};
    // In the 16-bit layout SP0 is at offset 2 and SS0 at 4, two bytes each.
    wr16(TSS_16 + 2, 0x1111);
    wr16(TSS_16 + 4, 0x2222);
    tss_inner_stack(cpu, 0, &ss, &esp);
    EXPECT_EQ(ss, 0x2222u);
    EXPECT_EQ(esp, 0x1111u);
    // The ring 0 pair reaches beyond offset 8, so this limit is too short, and the fault names the
    // current task's selector.
    cpu->tr = {SEL_TSS_A, TSS_A, 8, D_TSS32};
    EXPECT_RAISES(run([&] { tss_inner_stack(cpu, 0, &ss, &esp); }), EXCP_TS, SEL_TSS_A);
}
