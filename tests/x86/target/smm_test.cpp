// System management mode over the test guest's RAM: SMI entry writes the
// state-save map of this build and enters SMM, RSM brings the CPU back and
// relocates SMBASE when the map says so.
#include "x86/cc_helper.h"
#include "x86/smm_helper.h"
#include "sys_fixture.h"

// The board's SMRAM switch, counted (weak: a linked board takes over).
static int smm_changes;
// Entry and RSM each report one change, so the tests expect 1 after the first SMI and 2 after the
// RSM that follows it.
__attribute__((weak)) void pc_smm_state_changed(GuestCpuState *) { smm_changes++; }

namespace {
// The handler starts at this base plus 0x8000, and the map offsets count from there too: 0x30000 +
// 0x8000 + 0x7efc puts the revision id at 0x3fefc.
constexpr uint32_t DEFAULT_SMBASE = 0x30000;

// Holds copies rather than pointers into the CPU, because SMI entry overwrites the live registers
// before the tests compare them.
struct Snapshot {
    SegDescCache seg[6], ldt, tr, gdt, idt;
    target_ulong gpr[CPU_NB_REGS], eip, eflags, cr0, cr3, cr4, dr6, dr7;
    uint32_t hidden_flags;
};
Snapshot snapshot(const GuestCpuState *c)
{
    Snapshot s;
    memcpy(s.seg, c->seg, sizeof(s.seg));
    s.ldt = c->ldt, s.tr = c->tr, s.gdt = c->gdt, s.idt = c->idt;
    memcpy(s.gpr, c->gpr, sizeof(s.gpr));
    s.eip = c->eip;
    // Merges the lazily kept condition codes and DF into one image. After busy_cpu the raw eflags
    // field lacks Z, C and DF.
    s.eflags = cpu_full_eflags(c);
    s.cr0 = c->cr[0], s.cr3 = c->cr[3], s.cr4 = c->cr[4], s.dr6 = c->dr[6], s.dr7 = c->dr[7];
    s.hidden_flags = c->hidden_flags;
    return s;
}
// The operands are not interchangeable: a is the original and gets masked, b is what came back
// from the map. The LDT attributes 0x8200 pass the mask unchanged and travel through the map as
// 0x82.
void expect_same_cache(const SegDescCache &a, const SegDescCache &b, const char *name)
{
    EXPECT_EQ(a.selector, b.selector) << name;
    EXPECT_EQ(a.base, b.base) << name;
    EXPECT_EQ(a.limit, b.limit) << name;
    // The map keeps the attribute bits only, not the limit and base bits of word 2.
    EXPECT_EQ(a.attributes & 0xf0ff00, b.attributes) << name;
}
}  // namespace

class SmmTest : public SysTest {
protected:
    void SetUp() override
    {
        SysTest::SetUp();
        // The counter is shared by the whole file, so changes made by an earlier test would
        // otherwise show up in this one's counts.
        smm_changes = 0;
        cpu->smbase = DEFAULT_SMBASE;
    }
    // A protected-mode CPU with every saved register distinct.
    void busy_cpu()
    {
        // Comes first so that nothing it sets up replaces the values below.
        enter_protected(0, 0x8000);
        // Distinct values make a swapped map slot visible. For r = 7 the mask turns 0x88888888
        // into 0x08888888; for r = 15 the product wraps to 0x11111110.
        for (int r = 0; r < CPU_NB_REGS; r++)
            cpu->gpr[r] = 0x11111111u * (r + 1) & 0x7fffffff;
        cpu->eip = 0x1234;
        cpu->eflags = 0x2 | IF_MASK | TF_MASK | 0x1000;   // IOPL 1
        // From here Z and C live in cc_src and DF in direction, not in eflags, so the saved image
        // is right only if SMI entry merges them.
        cpu->cc_op = CC_OP_EFLAGS;
        cpu->cc_src = CC_Z | CC_C;
        cpu->direction = -1;
        cpu->cr[3] = 0x9000;
        cpu->cr[4] = 0x10;   // PSE
        cpu->dr[6] = 0xffff0ff1;
        cpu->dr[7] = 0x403;
        cpu->ldt = {0x60, 0x4000, 0x2ff, 0x8200};
        cpu->gdt.limit = 0x3ff;
        cpu->idt.limit = 0x7ff;
    }
    // Goes through the fixture's run() so that an exception raised by RSM comes back as an
    // Outcome; vector -1 stands for none.
    void run_rsm()
    {
        Outcome o = run([] { rsm(); });
        EXPECT_EQ(o.vector, -1);
    }
};

TEST_F(SmmTest, SmiSavesTheStateAndEntersSmm)
{
    busy_cpu();
    const Snapshot before = snapshot(cpu);
    enter_smm(cpu);

    const uint64_t sm = DEFAULT_SMBASE + 0x8000;
    EXPECT_EQ(rd32(0x3fefc), SMM_REVISION_ID);
    // The width is in bytes and selects the read: 2 and 4 have their own, and other values are
    // read as 8.
    struct Field {
        uint32_t offset;
        int width;
        uint64_t expected;
    };
#if VEXA_TARGET_BITS == 64
    // General registers run downwards from 0x7ff8 in 8-byte slots: gpr[4] is at 0x7ff8 - 4 * 8 =
    // 0x7fd8. A segment slot holds selector, attributes, limit and base at offsets 0, 2, 4 and 8,
    // the attributes shifted right by 8.
    const Field fields[] = {
        {0x7e10, 2, SEL_CODE0},   {0x7e12, 2, 0xc09b},        {0x7e14, 4, 0xffffffff}, {0x7e18, 8, 0},
        {0x7e64, 4, 0x3ff},       {0x7e68, 8, GDT_BASE},      {0x7e70, 2, 0x60},       {0x7e72, 2, 0x82},
        {0x7e74, 4, 0x2ff},       {0x7e78, 8, 0x4000},        {0x7e84, 4, 0x7ff},      {0x7e88, 8, IDT_BASE},
        {0x7e90, 2, SEL_TSS_A},   {0x7e92, 2, 0x89},          {0x7e98, 8, TSS_A},      {0x7ff8, 8, before.gpr[0]},
        {0x7fd8, 8, before.gpr[4]}, {0x7f80, 8, before.gpr[15]}, {0x7f78, 8, 0x1234},
        {0x7f70, 4, before.eflags}, {0x7f68, 4, 0xffff0ff1},  {0x7f60, 4, 0x403},      {0x7f48, 4, 0x10},
        {0x7f50, 4, 0x9000},      {0x7f58, 4, before.cr0},    {0x7f00, 4, DEFAULT_SMBASE},
    };
#else
    // Here the general registers run upwards from 0x7fd0 in 4-byte slots: gpr[7] is at 0x7fd0 + 7
    // * 4 = 0x7fec. Selectors and attributes take a 4-byte field each.
    const Field fields[] = {
        {0x7ffc, 4, before.cr0},    {0x7ff8, 4, 0x9000},       {0x7ff4, 4, before.eflags}, {0x7ff0, 4, 0x1234},
        {0x7fd0, 4, before.gpr[0]}, {0x7fec, 4, before.gpr[7]}, {0x7fcc, 4, 0xffff0ff1},   {0x7fc8, 4, 0x403},
        {0x7fc4, 4, SEL_TSS_A},     {0x7fc0, 4, 0x60},         {0x7fac, 4, SEL_CODE0},     {0x7f90, 4, 0xc09b},
        {0x7f94, 4, 0xffffffff},    {0x7f98, 4, 0},            {0x7f2c, 4, 0xc093},        {0x7f80, 4, 0x4000},
        {0x7f7c, 4, 0x2ff},         {0x7f78, 4, 0x82},         {0x7f74, 4, GDT_BASE},      {0x7f70, 4, 0x3ff},
        {0x7f64, 4, TSS_A},         {0x7f60, 4, 0x67},         {0x7f5c, 4, 0x89},          {0x7f58, 4, IDT_BASE},
        {0x7f54, 4, 0x7ff},         {0x7f14, 4, 0x10},         {0x7ef8, 4, DEFAULT_SMBASE},
    };
#endif
    for (const Field &f : fields) {
        uint64_t v = f.width == 2 ? rd16(sm + f.offset) : f.width == 4 ? rd32(sm + f.offset) : rd64(sm + f.offset);
        EXPECT_EQ(v, f.expected) << std::hex << "offset 0x" << f.offset;
    }
    // The flags image holds the lazy flags and DF.
    EXPECT_EQ(before.eflags & (CC_Z | CC_C | DF_MASK | IF_MASK), (target_ulong)(CC_Z | CC_C | DF_MASK | IF_MASK));

    // The CPU runs the handler at SMBASE + 0x8000 in real-address-like mode.
    EXPECT_TRUE(cpu->hidden_flags & HF_SMM);
    EXPECT_EQ(smm_changes, 1);
    // The selector is SMBASE >> 4, as in real mode, but the limit is 4 GB instead of 64 KB.
    EXPECT_EQ(cpu->seg[R_CS].selector, 0x3000u);
    EXPECT_EQ(cpu->seg[R_CS].base, (target_ulong)0x30000);
    EXPECT_EQ(cpu->seg[R_CS].limit, 0xffffffffu);
    EXPECT_EQ(cpu->seg[R_CS].base + cpu->eip, (target_ulong)0x38000);
    for (int n : {R_DS, R_ES, R_SS, R_FS, R_GS}) {
        EXPECT_EQ(cpu->seg[n].base, (target_ulong)0);
        EXPECT_EQ(cpu->seg[n].limit, 0xffffffffu);
    }
    // Just the fixed bit 1 remains. IF and TF are clear, so the handler starts with interrupts and
    // single-stepping off.
    EXPECT_EQ(cpu_full_eflags(cpu), (target_ulong)0x2);
    EXPECT_EQ(cpu->cc_op, CC_OP_EFLAGS);
    // The mask covers PE, MP, EM, TS and PG. HF_PE mirrors CR0.PE and has to drop with it.
    EXPECT_EQ(cpu->cr[0] & 0x8000000f, 0u);
    EXPECT_EQ(cpu->hidden_flags & HF_PE, 0u);
    EXPECT_EQ(cpu->cr[4], (target_ulong)0);
    // Bit 10 is the fixed one; the enable bits are zero, so the guest's breakpoints stay off in
    // the handler.
    EXPECT_EQ(cpu->dr[7], (target_ulong)0x400);
}

TEST_F(SmmTest, RsmRestoresTheCpuAndRelocatesSmbase)
{
    busy_cpu();
    const Snapshot before = snapshot(cpu);
    enter_smm(cpu);
    const uint64_t sm = DEFAULT_SMBASE + 0x8000;
#if VEXA_TARGET_BITS == 64
    const uint32_t smbase_field = 0x7f00;
#else
    const uint32_t smbase_field = 0x7ef8;
#endif
    // This must sit between the two calls: entry fills the field with the current SMBASE and RSM
    // reads it.
    wr32(sm + smbase_field, 0x50000);   // the handler relocates
    run_rsm();

    const Snapshot after = snapshot(cpu);
    for (int n = 0; n < 6; n++)
        expect_same_cache(before.seg[n], after.seg[n], "segment");
    expect_same_cache(before.ldt, after.ldt, "LDT");
    expect_same_cache(before.tr, after.tr, "TR");
    EXPECT_EQ(before.gdt.base, after.gdt.base);
    EXPECT_EQ(before.gdt.limit, after.gdt.limit);
    EXPECT_EQ(before.idt.base, after.idt.base);
    EXPECT_EQ(before.idt.limit, after.idt.limit);
    EXPECT_EQ(memcmp(before.gpr, after.gpr, sizeof(before.gpr)), 0);
    EXPECT_EQ(after.eip, before.eip);
    EXPECT_EQ(after.eflags, before.eflags);
    EXPECT_EQ(after.cr0, before.cr0);
    EXPECT_EQ(after.cr3, before.cr3);
    EXPECT_EQ(after.cr4, before.cr4);
    EXPECT_EQ(after.dr6, before.dr6);
    EXPECT_EQ(after.dr7, before.dr7);
    // vexa-pc64 reloads the segments before CR0, while PE is still clear, so
    // ADDSEG may stay set (harmless: it only adds the zero bases).
    EXPECT_EQ(after.hidden_flags & ~HF_ADDSEG, before.hidden_flags & ~HF_ADDSEG);
    EXPECT_EQ(cpu->smbase, 0x50000u);
    EXPECT_EQ(smm_changes, 2);

    // The next SMI uses the relocated area.
    enter_smm(cpu);
    EXPECT_EQ(rd32(0x5fefc), SMM_REVISION_ID);
    EXPECT_EQ(rd32(0x58000 + smbase_field), 0x50000u);
    EXPECT_EQ(cpu->seg[R_CS].selector, 0x5000u);
    EXPECT_EQ(cpu->seg[R_CS].base, (target_ulong)0x50000);

    // The low 15 bits of a new SMBASE are dropped; without the relocation bit
    // in the revision id the field is ignored.
    wr32(0x58000 + smbase_field, 0x12345678);
    run_rsm();
    // 0x12345678 & ~0x7fff is 0x12340000.
    EXPECT_EQ(cpu->smbase, 0x12340000u);
    // Set back so that sm again points at the area the next SMI fills.
    cpu->smbase = DEFAULT_SMBASE;
    enter_smm(cpu);
    wr32(sm + smbase_field, 0x60000);
    // Entry writes the revision id, so the bit can be cleared only afterwards. SMBASE then stays
    // 0x30000 although the field says 0x60000.
    wr32(sm + 0x7efc, SMM_REVISION_ID & ~0x20000u);
    run_rsm();
    EXPECT_EQ(cpu->smbase, DEFAULT_SMBASE);
    EXPECT_EQ(cpu->hidden_flags & HF_SMM, 0u);
}

#if VEXA_TARGET_BITS == 64
TEST_F(SmmTest, RsmReturnsIntoLongMode)
{
    busy_cpu();
    cpu->efer = 0x500;   // LME, LMA
    // EFER was assigned directly, so the hidden flag is set by hand to agree with LMA.
    cpu->hidden_flags |= HF_LMA;
    cpu->cr[4] = 0x20;   // PAE
    cpu->cr[0] |= 0x80000000u;
    load_from_gdt(R_CS, SEL_CODE64);
    // Needs more than 32 bits: a save slot cut to 32 bits would bring back 0x3456789a.
    cpu->eip = 0x123456789aull;
    ASSERT_TRUE(cpu->hidden_flags & HF_CS64);

    enter_smm(cpu);
    EXPECT_EQ(cpu->efer, 0u);
    EXPECT_EQ(cpu->hidden_flags & (HF_LMA | HF_CS64), 0u);
    EXPECT_EQ(rd64(DEFAULT_SMBASE + 0xfed0), 0x500u);
    EXPECT_EQ(rd64(DEFAULT_SMBASE + 0xff78), 0x123456789aull);

    run_rsm();
    EXPECT_EQ(cpu->efer, 0x500u);
    EXPECT_TRUE(cpu->hidden_flags & HF_LMA);
    EXPECT_TRUE(cpu->hidden_flags & HF_CS64);
    // 64-bit code treats the DS, ES and SS bases as zero, so ADDSEG has to be clear here; the
    // previous test masks it out.
    EXPECT_EQ(cpu->hidden_flags & HF_ADDSEG, 0u);
    EXPECT_EQ(cpu->cr[4], (target_ulong)0x20);
    EXPECT_TRUE(cpu->cr[0] & 0x80000001u);
    EXPECT_EQ(cpu->eip, 0x123456789aull);
}
#else
TEST_F(SmmTest, RsmCutsSelectorsToSixteenBits)
{
    busy_cpu();
    enter_smm(cpu);
    const uint64_t sm = DEFAULT_SMBASE + 0x8000;
    // Selector fields are 4 bytes wide with 16 meaningful bits, so the junk in the upper half must
    // not reach the segment cache.
    wr32(sm + 0x7fb4, 0xabcd0010);   // DS
    wr32(sm + 0x7fc0, 0x12340060);   // LDTR
    run_rsm();
    EXPECT_EQ(cpu->seg[R_DS].selector, 0x10u);
    EXPECT_EQ(cpu->ldt.selector, 0x60u);
}
#endif
