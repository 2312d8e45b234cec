// Far RET and IRET in real, protected and virtual-8086 mode.
#include "x86/seg_helper.h"
#include "sys_fixture.h"

// Exercises the far return and interrupt return helpers directly, without decoding any guest
// instruction. Each test sets up CPU state, writes the stack image the helper will pop into guest
// memory, calls the helper and compares the resulting EIP, ESP, flags and segment caches. The
// image has to start at the address given to enter_protected, because that is where popping
// begins. Several tests run more than one scenario and call enter_protected again between them to
// replace the state left by the previous return.
class IretTest : public SysTest {
protected:
    // Stores 32-bit words upwards from sp and leaves ESP alone, so 16-bit and 64-bit images have
    // to be written by hand.
    void push_frame(uint32_t sp, std::initializer_list<uint32_t> words)   // lowest address first
    {
        for (uint32_t w : words) {
            wr32(sp, w);
            sp += 4;
        }
    }
};

TEST_F(IretTest, RealModeIretRestoresSixteenBitFlags)
{
    // The upper half 0x1234 has to survive: three 16-bit pops move only SP, from 0xfff0 to 0xfff6.
    cpu->gpr[R_ESP] = 0x1234fff0;
    cpu->seg[R_SS].base = 0;
    wr16(0xfff0, 0x100);
    wr16(0xfff2, 0x2000);
    wr16(0xfff4, 0xffff);
    cpu->eflags = 0x2 | VM_MASK;   // virtual-8086: IOPL is kept
    iret_real(0);
#if VEXA_TARGET_BITS == 64
    EXPECT_EQ(cpu->gpr[R_ESP], 0x1234fff6u);
#endif
    EXPECT_EQ(cpu->eip, 0x100u);
    EXPECT_EQ(cpu->seg[R_CS].base, 0x20000u);
    EXPECT_EQ(cpu->eflags & (IOPL_MASK | IF_MASK | TF_MASK), IF_MASK | TF_MASK);
    // The arithmetic flags of the popped 0xffff are checked in cc_src, not in eflags.
    EXPECT_EQ(cpu->cc_src, (target_ulong)CC_ARITH_MASK);
}

TEST_F(IretTest, FarReturnsSameAndOuterPrivilege)
{
    enter_protected(0, 0x8000);
    push_frame(0x8000, {0x1111, SEL_CODE0});
    // Operand size 1 means 32-bit pops, and 8 more bytes are released: 0x8000 + 2 * 4 + 8 =
    // 0x8010.
    lret_protected(1, 8);
    EXPECT_EQ(cpu->eip, 0x1111u);
    EXPECT_EQ(cpu->gpr[R_ESP], 0x8010u);

    enter_protected(0, 0x8000);
    set_gdt(12, 0, 0xfffff, 0xc09f00);   // conforming code DPL 0 in ES stays
    load_from_gdt(R_ES, 12 * 8);
    load_segment_cache(cpu, R_FS, 0, 0, 0, 0);
    // The two zeros are the 8 parameter bytes, which lie between CS and the outer ESP. The same 8
    // bytes are also released on the outer stack, giving 0xa008.
    push_frame(0x8000, {0x2222, SEL_CODE3, 0, 0, 0xa000, SEL_DATA3});
    lret_protected(1, 8);
    EXPECT_EQ(cpu->hidden_flags & HF_CPL_MASK, 3u);
    EXPECT_EQ(cpu->gpr[R_ESP], 0xa008u);
    EXPECT_EQ(cpu->seg[R_SS].selector, SEL_DATA3);
    EXPECT_EQ(cpu->seg[R_DS].selector, 0u);   // DPL 0 data is nulled
    EXPECT_EQ(cpu->seg[R_DS].attributes, 0u);
    EXPECT_EQ(cpu->seg[R_ES].selector, 12u * 8);
    EXPECT_EQ(cpu->seg[R_GS].selector, 0u);

    enter_protected(0, 0x8000);
    set_gdt(13, 0, 0xfffff, (D_DATA32 | D_DPL3) & ~DESC_P);
    push_frame(0x8000, {0x2222, SEL_CODE3, 0xa000, 13 * 8 + 3});
    EXPECT_RAISES(run([&] { lret_protected(1, 0); }), EXCP_NP, 13 * 8);
    // CPL must still be 0 after the fault, since the next case reuses this state without a new
    // enter_protected.
    EXPECT_EQ(cpu->hidden_flags & HF_CPL_MASK, 0u);
    // RPL 3 asks for an outer return, but the code segment has DPL 0. The error code drops the RPL
    // bits.
    push_frame(0x8000, {0x2222, SEL_CODE0 | 3});
    EXPECT_RAISES(run([&] { lret_protected(1, 0); }), EXCP_GP, SEL_CODE0);
}

TEST_F(IretTest, IretFlagRulesFollowCplAndIopl)
{
    // 0x3202 holds IOPL 3, IF and the fixed bit 1; 0x40000 is AC. expect_mask is the exact value
    // left in those three fields, not just bits that must be set.
    struct Case {
        int cpl, shift;
        uint32_t popped, expect_mask;
    } cases[] = {
        {3, 1, 0x3202 | 0x40000, AC_MASK},               // CPL 3, IOPL 0: IF and IOPL stay
        {0, 1, 0x3202, IOPL_MASK | IF_MASK},             // CPL 0: both change
        {0, 0, 0x3202 | 0x40000, IOPL_MASK | IF_MASK},   // 16-bit: AC untouched
    };
    for (const Case &c : cases) {
        enter_protected(c.cpl, 0x8000);
        // Starting with all three fields clear means that whatever is set afterwards came from the
        // popped image.
        cpu->eflags = 0x2;
        uint32_t cs = c.cpl ? SEL_CODE3 : SEL_CODE0, ss = c.cpl ? SEL_DATA3 : SEL_DATA0;
        if (c.shift) {
            push_frame(0x8000, {0x100, cs, c.popped});
        } else {
            wr16(0x8000, 0x100);
            wr16(0x8002, (uint16_t)cs);
            wr16(0x8004, (uint16_t)c.popped);
        }
        (void)ss;
        iret_protected(c.shift, 0);
        EXPECT_EQ(cpu->eflags & (IOPL_MASK | IF_MASK | AC_MASK), c.expect_mask) << c.cpl << c.shift;
    }
}

TEST_F(IretTest, Virtual8086EntryOnlyFromRingZero)
{
    enter_protected(0, 0x8000);
    cpu->hidden_flags2 |= HF2_NMI;
    push_frame(0x8000, {0x12345, 0x1000, 0x2 | VM_MASK | IF_MASK, 0xfffe, 0x2000, 0x3000, 0x4000, 0x5000, 0x6000});
    iret_protected(1, 0);
    EXPECT_NE(cpu->eflags & VM_MASK, 0u);
    EXPECT_EQ(cpu->hidden_flags & HF_CPL_MASK, 3u);
    // The popped 0x12345 is cut to 16 bits on entry to virtual-8086 mode.
    EXPECT_EQ(cpu->eip, 0x2345u);
    EXPECT_EQ(cpu->gpr[R_ESP], 0xfffeu);
    // Ordered by segment register number (ES, CS, SS, DS, FS, GS), which differs from the order in
    // the frame.
    const uint32_t sels[6] = {0x3000, 0x1000, 0x2000, 0x4000, 0x5000, 0x6000};
    for (int n = 0; n < 6; n++) {
        EXPECT_EQ(cpu->seg[n].base, sels[n] << 4);
        EXPECT_EQ(cpu->seg[n].limit, 0xffffu);
    }
    EXPECT_EQ(cpu->hidden_flags2 & HF2_NMI, 0u);

    // At ring 3 the VM bit of the image is ignored: an ordinary return.
    enter_protected(3, 0x8000);
    cpu->eflags = 0x2;
    push_frame(0x8000, {0x100, SEL_CODE3, 0x2 | VM_MASK});
    iret_protected(1, 0);
    EXPECT_EQ(cpu->eflags & VM_MASK, 0u);
    EXPECT_EQ(cpu->seg[R_CS].selector, SEL_CODE3);
    EXPECT_EQ(cpu->gpr[R_ESP], 0x800cu);
}

#if VEXA_TARGET_BITS == 64
TEST_F(IretTest, IretqAcceptsANullSsAtRingZero)
{
    enter_protected(0, 0x8000);
    cpu->efer |= 0x500;
    cpu->hidden_flags |= HF_LMA;
    load_from_gdt(R_CS, SEL_CODE64);
    wr64(0x8000, 0xffff800000001234ull);
    wr64(0x8008, SEL_CODE64);
    wr64(0x8010, 0x2);
    // RSP and SS are popped here although the privilege level does not change.
    wr64(0x8018, 0x7000);
    wr64(0x8020, 0);
    iret_protected(2, 0);
    EXPECT_EQ(cpu->eip, 0xffff800000001234ull);
    EXPECT_EQ(cpu->gpr[R_ESP], 0x7000u);
    EXPECT_EQ(cpu->seg[R_SS].attributes, 0xc09300u);
    EXPECT_EQ(cpu->seg[R_SS].limit, 0xffffffffu);
    // IRET with NT is refused in long mode.
    cpu->eflags |= NT_MASK;
    EXPECT_RAISES(run([&] { iret_protected(2, 0); }), EXCP_GP, 0);
}
#endif
