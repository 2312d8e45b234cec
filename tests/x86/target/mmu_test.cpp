// The page walk over page tables in guest RAM: faults and their error codes,
// accessed and dirty bits, the rights installed, large pages, PAE with NX,
// long mode; and the CR0/CR4/A20 changes.
#include "engine/exec.h"
#include "x86/system_regs.h"
#include "sys_fixture.h"

static constexpr uint32_t PD = 0x20000, PT = 0x21000;

class MmuTest : public SysTest {
protected:
    void SetUp() override
    {
        SysTest::SetUp();
        cpu->cr[0] = CR0_ET | CR0_PE | 0x80000000u;
        cpu->cr[3] = PD;
    }
    // 32-bit paging: address A through PD[A>>22] -> PT[(A>>12)&0x3ff].
    void map32(uint32_t a, uint32_t frame, uint32_t pde_bits, uint32_t pte_bits)
    {
        wr32(PD + (a >> 22) * 4, PT | pde_bits);
        wr32(PT + ((a >> 12) & 0x3ff) * 4, frame | pte_bits);
    }
    int walk(target_ulong a, int access, int mode) { return mmu_translate_fault(cpu, a, access, mode, 1); }
};

TEST_F(MmuTest, ThirtyTwoBitFaultsAndErrorCodes)
{
    struct Case {
        uint32_t pde_bits, pte_bits, cr0_wp;
        int access, mode;
        int faults;
        uint32_t code;
    } cases[] = {
        {0, 0, 0, ACCESS_WRITE, 1, 1, 0x6},            // PDE not present, user write
        {7, 0, 0, ACCESS_READ, 0, 1, 0x0},             // PTE not present
        {7, 5, 0, ACCESS_WRITE, 1, 1, 0x7},            // user write to a read-only page
        {7, 3, 0, ACCESS_READ, 1, 1, 0x5},             // user read of a supervisor page
        {7, 5, 0, ACCESS_WRITE, 0, 0, 0},              // supervisor write, WP clear
        {7, 5, 1, ACCESS_WRITE, 0, 1, 0x3},            // supervisor write, WP set
        {3, 7, 0, ACCESS_READ, 1, 1, 0x5},             // PDE without U
    };
    for (const Case &c : cases) {
        memset(at(PD), 0, 0x2000);
        map32(0x00401000, 0x80000, c.pde_bits, c.pte_bits);
        cpu->cr[0] = (cpu->cr[0] & ~0x10000u) | (c.cr0_wp << 16);
        cpu->cr[2] = 0;
        int r = walk(0x00401234, c.access, c.mode);
        EXPECT_EQ(r, c.faults) << std::hex << c.pde_bits << " " << c.pte_bits;
        if (c.faults) {
            EXPECT_EQ(cpu->common.exception_index, EXCP_PF);
            EXPECT_EQ((uint32_t)cpu->pending_error_code, c.code);
            EXPECT_EQ(cpu->cr[2], 0x00401234u);
        }
    }
}

TEST_F(MmuTest, CleanPagesAreInstalledWithoutWriteUntilDirty)
{
    map32(0x00401000, 0x80000, 7, 7);
    EXPECT_EQ(walk(0x00401234, ACCESS_READ, 0), 0);
    EXPECT_EQ(sys_stubs.install_vaddr, 0x00401000u);
    EXPECT_EQ(sys_stubs.install_paddr, 0x80000u);
    EXPECT_EQ(sys_stubs.install_rights, PAGE_READ | PAGE_EXEC);
    EXPECT_EQ(rd32(PD + 4) & 0x60, 0x20u);                       // PDE accessed
    EXPECT_EQ(rd32(PT + 4) & 0x60, 0x20u);                       // PTE accessed, clean
    EXPECT_EQ(walk(0x00401234, ACCESS_WRITE, 0), 0);
    EXPECT_EQ(rd32(PT + 4) & 0x60, 0x60u);                       // now dirty
    EXPECT_EQ(sys_stubs.install_rights, PAGE_READ | PAGE_WRITE | PAGE_EXEC);
}

TEST_F(MmuTest, LargePagesAndThePseSwitch)
{
    wr32(PD + 1 * 4, 0x00c00000 | 0x87);   // 4 MiB page at 12 MiB, user writable
    cpu->cr[4] = 1u << 4;                  // PSE
    EXPECT_EQ(walk(0x00512345, ACCESS_READ, 1), 0);
    EXPECT_EQ(sys_stubs.install_vaddr, 0x00512000u);
    EXPECT_EQ(sys_stubs.install_paddr, 0x00d12000u);
    // Without PSE the same entry points at a page table.
    cpu->cr[4] = 0;
    wr32(PD + 1 * 4, PT | 0x87);
    wr32(PT + 0x112 * 4, 0x90000 | 7);
    EXPECT_EQ(walk(0x00512345, ACCESS_READ, 1), 0);
    EXPECT_EQ(sys_stubs.install_paddr, 0x90000u);
}

TEST_F(MmuTest, PaeWithNx)
{
    const uint32_t PDPT = 0x22000, PD2 = 0x23000, PT2 = 0x24000;
    cpu->cr[4] = 1u << 5;
    cpu->cr[3] = PDPT;
    wr64(PDPT, PD2 | 1 | (1ull << 63) | 6);   // only P counts here
    wr64(PD2 + 0 * 8, PT2 | 7);
    wr64(PT2 + 1 * 8, 0x80000 | 7 | (1ull << 63));
    wr64(PD2 + 3 * 8, 0x40000000 | 0x87);     // 2 MiB page at 1 GiB for 0x00600000
    // NX while EFER.NXE is clear: a reserved-bit fault.
    EXPECT_EQ(walk(0x1000, ACCESS_WRITE, 1), 1);
    EXPECT_EQ(cpu->pending_error_code, 0x8 | 0x2 | 0x4);
    cpu->efer |= 1u << 11;
    EXPECT_EQ(walk(0x1000, ACCESS_CODE, 0), 1);
    EXPECT_EQ(cpu->pending_error_code, 0x11);
    EXPECT_EQ(walk(0x1000, ACCESS_CODE, 1), 1);
    EXPECT_EQ(cpu->pending_error_code, 0x15);
    EXPECT_EQ(walk(0x1000, ACCESS_READ, 1), 0);
    EXPECT_EQ(sys_stubs.install_rights & PAGE_EXEC, 0);
    EXPECT_EQ(rd64(PDPT), PD2 | 1 | (1ull << 63) | 6);   // never written
    EXPECT_EQ(walk(0x00612345, ACCESS_READ, 0), 0);
    EXPECT_EQ(sys_stubs.install_vaddr, 0x00612000u);
    EXPECT_EQ(sys_stubs.install_paddr, 0x40012000u);
}

#if VEXA_TARGET_BITS == 64
TEST_F(MmuTest, LongModeWalkAndCanonicalCheck)
{
    const uint32_t PML4 = 0x25000, PDPT = 0x26000, PD2 = 0x27000, PT2 = 0x28000;
    cpu->cr[4] = 1u << 5;
    cpu->cr[3] = PML4;
    cpu->hidden_flags |= HF_LMA;
    cpu->cr[2] = 0x77;
    EXPECT_EQ(walk(0x0000800000000000ull, ACCESS_READ, 0), 1);
    EXPECT_EQ(cpu->common.exception_index, EXCP_GP);
    EXPECT_EQ(cpu->pending_error_code, 0);
    EXPECT_EQ(cpu->cr[2], 0x77u);

    uint64_t a = 0xffff800000201000ull;
    wr64(PML4 + 256 * 8, PDPT | 7);
    wr64(PDPT + 0, PD2 | 7);
    wr64(PD2 + 1 * 8, PT2 | 7);
    wr64(PT2 + 1 * 8, 0x1234567000ull | 7);   // bits above 31 dropped by the fault walk
    EXPECT_EQ(walk(a, ACCESS_READ, 0), 0);
    EXPECT_EQ(sys_stubs.install_paddr, 0x34567000u);
    EXPECT_EQ(mmu_debug_translate(cpu, a), 0x1234567000ull);
    EXPECT_EQ(rd64(PML4 + 256 * 8) & 0x20, 0x20u);
}
#endif

TEST_F(MmuTest, DebugWalkHasNoSideEffects)
{
    map32(0x00401000, 0x80000, 7, 7);
    EXPECT_EQ(mmu_debug_translate(cpu, 0x00401000), 0x80000u);
    EXPECT_EQ(rd32(PT + 4) & 0x60, 0u);
    EXPECT_EQ(mmu_debug_translate(cpu, 0x00801000), ~(uint64_t)0);
    EXPECT_EQ(sys_stubs.installs, 0);
}

TEST_F(MmuTest, SvmPageFaultInterceptWritesTheVmcb)
{
    cpu->svm_exception_intercepts = 1u << 14;
    cpu->vmcb_addr = 0x30000;
    cpu->cr[2] = 0x55;
    EXPECT_EQ(walk(0x00401234, ACCESS_READ, 0), 1);
    EXPECT_EQ(cpu->cr[2], 0x55u);
    EXPECT_EQ(rd64(0x30080), 0x00401234u);
}

TEST_F(MmuTest, ControlRegisterAndA20Changes)
{
    cpu->cr[0] = CR0_ET;
#if VEXA_TARGET_BITS == 64
    cpu->efer = 1u << 8;   // LME
    update_cr0(cpu, 0x80000011);   // PG without PAE: dropped
    EXPECT_EQ(cpu->cr[0], (target_ulong)CR0_ET);
    cpu->cr[4] = 1u << 5;
    update_cr0(cpu, 0x80000011);
    EXPECT_NE(cpu->hidden_flags & HF_LMA, 0u);
    EXPECT_NE(cpu->efer & (1u << 10), 0u);
    cpu->hidden_flags |= HF_CS64;
    cpu->eip = 0x100000123ull;
    update_cr0(cpu, 0x11);
    EXPECT_EQ(cpu->hidden_flags & (HF_LMA | HF_CS64), 0u);
    EXPECT_EQ(cpu->eip, 0x123u);
#endif
    update_cr4(cpu, 1u << 9);   // OSFXSR without SSE is dropped
    EXPECT_EQ(cpu->cr[4] & (1u << 9), 0u);
    EXPECT_EQ(cpu->hidden_flags & HF_OSFXSR, 0u);

    set_a20(cpu, 0);
    EXPECT_EQ(cpu->a20_mask, ~(uint64_t)(1u << 20));
    EXPECT_NE(cpu->common.interrupt_request & INTREQ_LEAVE_BLOCK, 0u);
    cpu->common.interrupt_request = 0;
    set_a20(cpu, 0);
    EXPECT_EQ(cpu->common.interrupt_request, 0u);
    EXPECT_EQ(mmu_debug_translate(cpu, 0x00123000), 0x00023000u);   // paging off
}
