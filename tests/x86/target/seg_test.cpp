// Segment register loads, LTR/LLDT and the descriptor tests against a GDT in
// guest RAM.
#include "x86/seg_helper.h"
#include "sys_fixture.h"

// Runs segment loads and descriptor queries against a GDT that SetUp fills with one descriptor for
// each interesting kind. Tests start at CPL 3 and call enter_protected again when they need ring
// 0. Loads are judged by the exception raised, or by the selector and cache they leave; VERR,
// VERW, LAR and LSL report through ZF, read from cc_src. Some tests rewrite GDT slots 6 and 7, so
// the order of steps within them matters.
class SegTest : public SysTest {
protected:
    void SetUp() override
    {
        SysTest::SetUp();
        enter_protected(3, 0xa000);
        // In these attribute words bits 8-11 are the type, bits 13-14 the DPL and bit 15 the
        // present bit. 0xf8 is thus present, DPL 3, execute-only code, while 0x9e is present, DPL
        // 0, conforming readable code.
        set_gdt(12, 0, 0xfffff, 0xc0f800);                 // execute-only code, DPL 3
        set_gdt(13, 0, 0xfffff, 0xc09e00);                 // readable conforming code, DPL 0
        set_gdt(14, 0, 0xfffff, 0xc09a00);                 // readable code, DPL 0
        set_gdt(15, 0x12000, 0xffff, 0x00f200);            // data DPL 3, accessed clear
        set_gdt(16, 0, 0xfffff, 0xc0f300 & ~DESC_P);       // not present, DPL 3
        set_gdt(17, 0x100000, 0x67, 0x8900 | (1u << 23)); // TSS with G
        set_gdt(18, LDT_BASE, 0xff, 0x8200);               // LDT
        set_gdt(19, 0, 0x67, 0x8c00);                      // call gate (as a descriptor)
    }
};

TEST_F(SegTest, LoadSegChecksInOrder)
{
    // The expected code is the selector without its RPL: loading 12 * 8 + 3 = 0x63 reports 0x60.
    struct Case {
        int reg;
        uint32_t sel;
        int vector;      // -1 loads
        uint32_t code;
    } cases[] = {
        {R_DS, 0x0003, -1, 0},          {R_SS, 0x0000, EXCP_GP, 0},       {R_DS, 12 * 8 + 3, EXCP_GP, 12 * 8},
        {R_DS, 13 * 8 + 3, -1, 0},      {R_DS, 14 * 8 + 3, EXCP_GP, 14 * 8}, {R_DS, 0x3f8, EXCP_GP, 0x3f8},
        {R_DS, SEL_TSS_A | 3, EXCP_GP, SEL_TSS_A}, {R_SS, 16 * 8 + 3, EXCP_SS, 16 * 8}, {R_DS, 16 * 8 + 3, EXCP_NP, 16 * 8},
        {R_SS, SEL_DATA0 | 3, EXCP_GP, SEL_DATA0}, {R_SS, SEL_CODE3, EXCP_GP, SEL_CODE3 & 0xfffc},
        {R_ES, 0x404, EXCP_GP, 0x404},   // LDT selector beyond an empty LDT
    };
    for (const Case &c : cases) {
        // The rows share one CPU, so a refused load must keep what an earlier row left. After the
        // first row DS holds 3, and the failed load of 0x63 has to leave it at 3.
        SegDescCache before = cpu->seg[c.reg];
        Outcome o = run([&] { load_seg(c.reg, (int)c.sel); });
        EXPECT_EQ(o.vector, c.vector) << std::hex << c.sel;
        if (c.vector >= 0) {
            EXPECT_EQ((uint32_t)o.code, c.code) << std::hex << c.sel;
            EXPECT_EQ(cpu->seg[c.reg].selector, before.selector);
        } else {
            EXPECT_EQ(cpu->seg[c.reg].selector, c.sel);
        }
    }
    // A null DS keeps its RPL and empties the cache.
    EXPECT_EQ(run([&] { load_seg(R_DS, 3); }).vector, -1);
    EXPECT_EQ(cpu->seg[R_DS].base, 0u);
    EXPECT_EQ(cpu->seg[R_DS].attributes, 0u);
}

TEST_F(SegTest, AccessedBitIsWrittenBackOnce)
{
    // Slot 15 starts with the accessed bit clear, so this load has to write the table. It must
    // come before the page is made read-only below.
    load_seg(R_DS, 15 * 8 + 3);
    EXPECT_EQ(rd32(GDT_BASE + 15 * 8 + 4) & DESC_A, DESC_A);
    EXPECT_EQ(cpu->seg[R_DS].attributes & DESC_A, DESC_A);
    EXPECT_EQ(cpu->seg[R_DS].base, 0x12000u);
    EXPECT_EQ(cpu->seg[R_DS].limit, 0xffffu);
    // A read-only GDT page now: a second load writes nothing, so it cannot fault.
    for (auto &mode : cpu->common.tlb)
        mode[GDT_BASE >> 12].addr_write = ~(target_ulong)0;
    EXPECT_EQ(run([&] { load_seg(R_ES, 15 * 8 + 3); }).vector, -1);
}

#if VEXA_TARGET_BITS == 64
TEST_F(SegTest, NullSsIsAcceptedOnlyInSixtyFourBitCodeBelowRingThree)
{
    enter_protected(0, 0x9000);
    // The same null load faults while CS is still a 32-bit segment, which shows that the switch to
    // 64-bit code below makes the difference.
    EXPECT_RAISES(run([&] { load_seg(R_SS, 0); }), EXCP_GP, 0);
    cpu->hidden_flags |= HF_LMA;
    load_from_gdt(R_CS, SEL_CODE64);
    EXPECT_EQ(run([&] { load_seg(R_SS, 0); }).vector, -1);
    EXPECT_EQ(cpu->seg[R_SS].attributes, 0u);
    EXPECT_EQ(cpu->hidden_flags & HF_SS32, 0u);
}
#endif

TEST_F(SegTest, LtrMarksTheTssBusyAndRefusesItAgain)
{
    enter_protected(0, 0x9000);
    set_gdt(6, TSS_B, 0x67, D_TSS32);
    ltr(SEL_TSS_B);
    // Type 9 is an available 32-bit TSS and 11 a busy one. Only the descriptor in memory becomes
    // 11; the cached copy in TR keeps 9.
    EXPECT_EQ((rd32(GDT_BASE + 6 * 8 + 4) >> 8) & 0xf, 11u);
    EXPECT_EQ((cpu->tr.attributes >> 8) & 0xf, 9u);
    EXPECT_EQ(cpu->tr.base, TSS_B);
    EXPECT_RAISES(run([&] { ltr(SEL_TSS_B); }), EXCP_GP, SEL_TSS_B);
    EXPECT_RAISES(run([&] { ltr(SEL_DATA0); }), EXCP_GP, SEL_DATA0);
    // Bit 2 selects the LDT, which LTR does not accept. Unlike the RPL, that bit stays in the
    // error code.
    EXPECT_RAISES(run([&] { ltr(SEL_TSS_A | 4); }), EXCP_GP, SEL_TSS_A | 4);
    // Rewriting the slot also clears the busy type; otherwise the load would fail with #GP before
    // reaching the present check.
    set_gdt(6, TSS_B, 0x67, D_TSS32 & ~DESC_P);
    EXPECT_RAISES(run([&] { ltr(SEL_TSS_B); }), EXCP_NP, SEL_TSS_B);

    // A null selector is no fault for LTR or LLDT: it loads and leaves base and limit at 0.
    ltr(0);
    EXPECT_EQ(cpu->tr.base, 0u);
    EXPECT_EQ(cpu->tr.limit, 0u);
    lldt(18 * 8);
    EXPECT_EQ(cpu->ldt.base, LDT_BASE);
    EXPECT_EQ(cpu->ldt.limit, 0xffu);
    lldt(0);
    EXPECT_EQ(cpu->ldt.base, 0u);
    EXPECT_EQ(cpu->ldt.limit, 0u);
    EXPECT_RAISES(run([&] { lldt(SEL_TSS_A); }), EXCP_GP, SEL_TSS_A);
}

#if VEXA_TARGET_BITS == 64
TEST_F(SegTest, LongModeLtrReadsSixteenBytes)
{
    enter_protected(0, 0x9000);
    cpu->hidden_flags |= HF_LMA;
    set_gdt(6, TSS_B, 0x67, D_TSS32);
    wr32(GDT_BASE + 7 * 8, 0x1);        // base bits 32-63
    wr32(GDT_BASE + 7 * 8 + 4, 0x100);  // type bits in the last word
    // This refusal has to be tested before the load that succeeds, because that one marks the TSS
    // busy and would cause the same #GP by itself.
    EXPECT_RAISES(run([&] { ltr(SEL_TSS_B); }), EXCP_GP, SEL_TSS_B);
    wr32(GDT_BASE + 7 * 8 + 4, 0);
    ltr(SEL_TSS_B);
    EXPECT_EQ(cpu->tr.base, 0x100000000ull + TSS_B);
}
#endif

TEST_F(SegTest, DescriptorTestsSetZfAndResults)
{
    struct Case {
        uint32_t sel;
        bool verr, verw, lar, lsl;
    } cases[] = {
        {SEL_DATA3, true, true, true, true},
        {13 * 8 + 3, true, false, true, true},     // conforming readable DPL 0 at CPL 3
        {14 * 8 + 3, false, false, false, false},  // non-conforming DPL 0
        {12 * 8 + 3, false, false, true, true},    // execute-only DPL 3
        {0x3f8, false, false, false, false},       // beyond the GDT
        {0, false, false, false, false},
    };
    for (const Case &c : cases) {
        verr(c.sel);
        EXPECT_EQ((cpu->cc_src & CC_Z) != 0, c.verr) << std::hex << c.sel;
        verw(c.sel);
        EXPECT_EQ((cpu->cc_src & CC_Z) != 0, c.verw) << std::hex << c.sel;
        target_ulong r = lar(c.sel);
        EXPECT_EQ((cpu->cc_src & CC_Z) != 0, c.lar) << std::hex << c.sel;
        // A refused LAR also has to return 0, not stale or partial attribute bits.
        if (!c.lar) {
            EXPECT_EQ(r, 0u);
        }
        lsl(c.sel);
        EXPECT_EQ((cpu->cc_src & CC_Z) != 0, c.lsl) << std::hex << c.sel;
    }
    // Slots 17 and 19 have DPL 0, so at CPL 3 the privilege check would refuse them and hide the
    // type check meant here.
    enter_protected(0, 0x9000);
    // The mask drops the base and limit bits of the high word and keeps the access byte and the
    // flag bits.
    EXPECT_EQ(lar(19 * 8), rd32(GDT_BASE + 19 * 8 + 4) & 0x00f0ff00);   // call gate: LAR yes
    EXPECT_NE(cpu->cc_src & CC_Z, 0u);
    EXPECT_EQ(lsl(19 * 8), 0u);                                          // LSL no
    EXPECT_EQ(cpu->cc_src & CC_Z, 0u);
    // G is set, so the limit counts 4 KiB units: 0x67 becomes 0x67fff.
    EXPECT_EQ(lsl(17 * 8), (0x67u << 12) | 0xfff);
}
