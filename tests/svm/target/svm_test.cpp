// SVM over the test guest's RAM: a host in protected mode with a VMCB, a host
// save area and the two permission maps; the nested guest's instructions are
// the helpers (or intercept checks) that translated code would call.
#include "engine/exec_cpu.h"
#include "x86/cc_helper.h"
#include "x86/cpu_model.h"
#include "x86/excp_helper.h"
#include "x86/svm_helper.h"
#include "../../x86/target/sys_fixture.h"

namespace {
// The tests build a VMCB in guest RAM, enter the nested guest through vmrun_guest, call a helper
// as the guest's step, then check the CPU and what was written back to the VMCB. VMRUN puts the
// host's state at HSAVE and loads the guest's; vmexit stores the guest in the VMCB and brings the
// host back. A test that enters the guest repeatedly must leave it before the next VMRUN, by an
// intercepted step or by calling vmexit itself.
constexpr uint32_t VMCB = 0x10000, HSAVE = 0x11000, SAVE_AREA = 0x12000, MSRPM = 0x14000, IOPM = 0x20000;
constexpr uint32_t GUEST_RIP = 0x4000, GUEST_RSP = 0x8800, HOST_RIP = 0x100, HOST_RSP = 0x9000;
constexpr uint32_t IRQ_HANDLER = 0x5000, PF_HANDLER = 0x6000;
// The VMCB packs descriptor attribute bits 8-15 and 20-23 into twelve bits: 0xc9b is access byte
// 0x9b (present ring-0 code) below 0xc (page granularity, 32-bit).
constexpr uint16_t REC_CODE = 0xc9b, REC_DATA = 0xc93;   // record attributes of the flat kinds
}  // namespace

class SvmTest : public SysTest {
protected:
    void SetUp() override
    {
        SysTest::SetUp();
        enter_protected(0, HOST_RSP);
        cpu->efer = 0x1000;   // SVME
        // EFER is assigned directly above, so the flag that mirrors its SVME bit has to be set by
        // hand.
        cpu->hidden_flags |= HF_SVME;
        // A plain assignment, so no other secondary flag is left on when a test starts.
        cpu->hidden_flags2 = HF2_GIF;
        cpu->vm_hsave_pa = HSAVE;
        cpu->eip = HOST_RIP;
        // IF together with the fixed bit 1 gives the 0x202 that VMRUN is expected to save for the
        // host.
        cpu->eflags |= IF_MASK;
        // 0x8e00 is a present ring-0 32-bit interrupt gate; that kind clears IF on entry, which
        // the injection test checks.
        set_idt_gate(0x30, SEL_CODE0, IRQ_HANDLER, 0x8e00);
        set_idt_gate(EXCP_PF, SEL_CODE0, PF_HANDLER, 0x8e00);

        // A flat 32-bit ring-0 guest sharing the host's tables.
        set_record(VMCB + 0x400, SEL_DATA0, REC_DATA);
        // Segment records are 16 bytes apart from 0x400, in the order ES, CS, SS, DS.
        set_record(VMCB + 0x410, SEL_CODE0, REC_CODE);
        set_record(VMCB + 0x420, SEL_DATA0, REC_DATA);
        set_record(VMCB + 0x430, SEL_DATA0, REC_DATA);
        wr32(VMCB + 0x464, 0x3ff);
        wr64(VMCB + 0x468, GDT_BASE);
        // 256 gates of 8 bytes end at offset 0x7ff.
        wr32(VMCB + 0x484, 0x7ff);
        wr64(VMCB + 0x488, IDT_BASE);
        wr64(VMCB + 0x558, CR0_PE | CR0_ET);
        // The guest's own EFER carries SVME as well; the architecture refuses a VMRUN without it.
        wr64(VMCB + 0x4d0, 0x1000);
        wr64(VMCB + 0x570, 0x202);
        wr64(VMCB + 0x578, GUEST_RIP);
        wr64(VMCB + 0x5d8, GUEST_RSP);
        // RAX and RSP are the general registers a VMCB holds. The others cross the switch in the
        // CPU, so tests set ECX after VMRUN.
        wr64(VMCB + 0x5f8, 0x55);
        wr64(VMCB + 0x40, IOPM);
        wr64(VMCB + 0x48, MSRPM);
    }
    // Writes one VMCB segment record: selector, packed attributes, a limit in bytes and a 64-bit
    // base of zero.
    void set_record(uint32_t at, uint16_t selector, uint16_t attributes)
    {
        wr16(at, selector);
        wr16(at + 2, attributes);
        wr32(at + 4, 0xffffffff);
        wr64(at + 8, 0);
    }
    // The 64-bit field at 0x0c has one bit for each exit code from 0x60 up: CPUID, 0x72, is bit
    // 18. Bits are added to those already set, so a test that wants one intercept alone clears the
    // field first.
    void intercept(int exit_code) { wr64(VMCB + 0x0c, rd64(VMCB + 0x0c) | 1ull << (exit_code - 0x60)); }
    // The host's VMRUN at HOST_RIP (a hypervisor loops back to it).
    Outcome vmrun_guest()
    {
        // Set again for every entry, because the previous exit left EIP past the VMRUN.
        cpu->eip = HOST_RIP;
        cpu->gpr[R_EAX] = VMCB;
        // The 3 is the instruction's length, which makes the saved host RIP 0x100 + 3 = 0x103.
        return run([] { vmrun(1, 3); });
    }
    // Runs a guest step; the exit code it left with, or -1 when it did not exit.
    template <typename F> int64_t guest(F step)
    {
        Outcome o = run(step);
        // Leaving the loop is not enough to prove an exit, since a queued exception leaves it too.
        // Only a real exit also clears HF_SVMI.
        if (!o.left_loop || (cpu->hidden_flags & HF_SVMI))
            return -1;
        return (int64_t)rd64(VMCB + 0x70);
    }
};

// Follows one round trip: VMRUN loads the guest and saves the host, the guest's state changes, and
// vmexit must store the changed state and restore the host.
TEST_F(SvmTest, VmrunAndVmexitSwitchWorlds)
{
    wr64(VMCB + 0x80, 0xdead);   // exit information 2: cleared by VMRUN
    at(VMCB + 0x4cb)[0] = 7;     // CPL byte: only two bits count
    Outcome o = vmrun_guest();
    ASSERT_FALSE(o.left_loop);
    EXPECT_EQ(o.vector, -1);

    // The nested guest runs.
    EXPECT_EQ(cpu->eip, (target_ulong)GUEST_RIP);
    EXPECT_EQ(cpu->gpr[R_ESP], (target_ulong)GUEST_RSP);
    EXPECT_EQ(cpu->gpr[R_EAX], (target_ulong)0x55);
    EXPECT_EQ(cpu->hidden_flags & HF_CPL_MASK, 3u);
    EXPECT_TRUE(cpu->hidden_flags & HF_SVMI);
    EXPECT_TRUE(cpu->hidden_flags & HF_CS32);
    EXPECT_TRUE(cpu->hidden_flags2 & HF2_GIF);
    EXPECT_EQ(cpu->seg[R_CS].attributes, (uint32_t)D_CODE32);
    EXPECT_EQ(cpu->seg[R_CS].limit, 0xffffffffu);
    EXPECT_EQ(cpu_full_eflags(cpu), (target_ulong)0x202);
    EXPECT_EQ(rd64(VMCB + 0x80), 0u);

    // The host waits in the save area, past its VMRUN.
    EXPECT_EQ(rd64(HSAVE + 0x578), HOST_RIP + 3u);
    EXPECT_EQ(rd64(HSAVE + 0x5d8), HOST_RSP);
    // The host's RAX is the VMCB address, as VMRUN takes it from there; the exit has to hand it
    // back.
    EXPECT_EQ(rd64(HSAVE + 0x5f8), VMCB);
    EXPECT_EQ(rd64(HSAVE + 0x558), (uint64_t)(CR0_PE | CR0_ET));
    EXPECT_EQ(rd64(HSAVE + 0x570), 0x202u);
    EXPECT_EQ(rd16(HSAVE + 0x410), SEL_CODE0);
    EXPECT_EQ(rd16(HSAVE + 0x412), REC_CODE);
    EXPECT_EQ(rd64(HSAVE + 0x4d0), 0x1000u);

    // The guest moves on, then exits; the save area was tampered with meanwhile.
    cpu->eip = GUEST_RIP + 0x10;
    // Values that differ from those VMRUN loaded, so the checks below show that the exit stores
    // the live state.
    cpu->gpr[R_EAX] = 0x77;
    cpu->hidden_flags |= HF_INHIBIT_IRQ;
    // The exit must not trust these two fields: it has to return to protected mode with VM clear
    // whatever the save area says, while IF is still taken from it.
    wr64(HSAVE + 0x558, CR0_ET);          // PE clear
    wr64(HSAVE + 0x570, 0x20202);         // VM set
    o = run([] { vmexit(0x72, 0x1234); });
    EXPECT_TRUE(o.left_loop);
    EXPECT_EQ(o.vector, EXCP_NONE);

    EXPECT_EQ(rd64(VMCB + 0x70), 0x72u);
    EXPECT_EQ(rd64(VMCB + 0x78), 0x1234u);
    EXPECT_EQ(rd32(VMCB + 0x68), 1u);     // interrupt shadow
    EXPECT_EQ(rd64(VMCB + 0x578), GUEST_RIP + 0x10u);
    EXPECT_EQ(rd64(VMCB + 0x5f8), 0x77u);
    EXPECT_EQ(rd64(VMCB + 0x570), 0x202u);
    EXPECT_EQ(at(VMCB + 0x4cb)[0], 3);
    EXPECT_EQ(rd16(VMCB + 0x412), REC_CODE);
    EXPECT_EQ(rd64(VMCB + 0x80), 0u);

    EXPECT_EQ(cpu->eip, (target_ulong)(HOST_RIP + 3));
    EXPECT_EQ(cpu->gpr[R_EAX], (target_ulong)VMCB);
    EXPECT_EQ(cpu->gpr[R_ESP], (target_ulong)HOST_RSP);
    EXPECT_EQ(cpu->hidden_flags & (HF_CPL_MASK | HF_SVMI | HF_INHIBIT_IRQ), 0u);
    // An exit leaves GIF clear, so the host stays uninterrupted until it runs STGI.
    EXPECT_EQ(cpu->hidden_flags2 & HF2_GIF, 0u);
    EXPECT_TRUE(cpu->cr[0] & CR0_PE);
    EXPECT_TRUE(cpu->hidden_flags & HF_PE);
    EXPECT_EQ(cpu->eflags & (VM_MASK | IF_MASK), (target_ulong)IF_MASK);
    EXPECT_EQ(cpu->previous_exception, -1);
}

TEST_F(SvmTest, InterceptBitsSelectTheExits)
{
    // Each row sets one bit in one intercept field. The exit code is the field's first code plus
    // the bit number: CR3 write is 0x10 + 3 = 0x13, #PF is 0x40 + 14 = 0x4e, WBINVD is 0x60 + 41 =
    // 0x89.
    struct Case {
        const char *what;
        uint32_t offset;
        int width;
        uint64_t bits;
        uint32_t code;
    } cases[] = {
        {"CR0 read", 0x00, 2, 1u << 0, 0x00},      {"CR3 write", 0x02, 2, 1u << 3, 0x13},
        {"DR7 read", 0x04, 2, 1u << 7, 0x27},      {"DR0 write", 0x06, 2, 1u << 0, 0x30},
        {"#PF", 0x08, 4, 1u << 14, 0x4e},          {"external interrupt", 0x0c, 8, 1ull << 0, 0x60},
        {"CPUID", 0x0c, 8, 1ull << 18, 0x72},      {"HLT", 0x0c, 8, 1ull << 24, 0x78},
        {"VMRUN", 0x0c, 8, 1ull << 32, 0x80},      {"WBINVD", 0x0c, 8, 1ull << 41, 0x89},
    };
    for (const Case &c : cases) {
        memset(at(VMCB), 0, 0x10);
        // The mask is little-endian, so copying only the field's width leaves the fields behind it
        // alone.
        memcpy(at(VMCB + c.offset), &c.bits, c.width);
        ASSERT_FALSE(vmrun_guest().left_loop) << c.what;
        // The neighbouring code goes first: it must not exit, which keeps the guest running for
        // the matching code below.
        EXPECT_EQ(guest([&] { svm_check_intercept_param(c.code + 1, 0); }), -1) << c.what;
        EXPECT_EQ(guest([&] { svm_check_intercept_param(c.code, 5); }), (int64_t)c.code) << c.what;
        EXPECT_EQ(rd64(VMCB + 0x78), 5u) << c.what;
    }
    // Outside a nested guest nothing is intercepted; the CR and DR copies stay.
    memset(at(VMCB), 0, 0x10);
    wr16(VMCB + 0x06, 1);
    ASSERT_FALSE(vmrun_guest().left_loop);
    run([] { vmexit(0, 0); });
    // The cached DR mask outlives the exit. The check after this one therefore passes because no
    // guest is running, not because the bit is gone.
    EXPECT_EQ(cpu->svm_dr_write_intercepts, 1u);
    EXPECT_EQ(guest([] { svm_check_intercept_param(0x30, 0); }), -1);
}

TEST_F(SvmTest, MsrPermissionMap)
{
    // The map has two bits per MSR, read then write, in 0x800-byte blocks for MSRs from 0,
    // 0xc0000000 and 0xc0010000. MSR 0xc0010117 is at 0x1000 + 0x117 * 2 / 8 = 0x1045, with bit 6
    // for reads and 7 for writes. MSRs outside the blocks, such as 0x2000, exit with an empty map.
    struct Case {
        uint32_t msr;
        int is_write;
        int map_byte, map_bit;   // -1: nothing set in the map
        bool exits;
    } cases[] = {
        {0xc0000080, 0, 0x820, 0, true},  {0xc0000080, 1, 0x820, 1, true},  {0xc0000080, 0, 0x820, 1, false},
        {0x10, 0, 0x4, 0, true},          {0x10, 1, 0x4, 0, false},         {0xc0010117, 1, 0x1045, 7, true},
        {0xc0010117, 0, 0x1045, 7, false}, {0x2000, 0, -1, 0, true},        {0xc0002000, 1, -1, 0, true},
        {0x1fff, 1, -1, 0, false},
    };
    intercept(0x7c);
    for (const Case &c : cases) {
        memset(at(MSRPM), 0, 0x2000);
        if (c.map_byte >= 0)
            at(MSRPM)[c.map_byte] = (uint8_t)(1u << c.map_bit);
        ASSERT_FALSE(vmrun_guest().left_loop);
        // The check finds the MSR number in ECX; its parameter only tells a read (0) from a write
        // (1).
        cpu->gpr[R_ECX] = c.msr;
        int64_t code = guest([&] { svm_check_intercept_param(0x7c, (uint64_t)c.is_write); });
        EXPECT_EQ(code, c.exits ? 0x7c : -1) << std::hex << c.msr << " write " << c.is_write;
        if (c.exits)
            EXPECT_EQ(rd64(VMCB + 0x78), (uint64_t)c.is_write);
        else
            run([] { vmexit(0, 0); });
    }
    // Without the MSR intercept the map is not looked at.
    wr64(VMCB + 0x0c, 0);
    ASSERT_FALSE(vmrun_guest().left_loop);
    // This MSR is outside the map and exited above, so staying in the guest now can only come from
    // the missing intercept.
    cpu->gpr[R_ECX] = 0x2000;
    EXPECT_EQ(guest([] { svm_check_intercept_param(0x7c, 0); }), -1);
}

TEST_F(SvmTest, IoPermissionMap)
{
    // One bit per port, at byte port / 8 and bit port % 8; an access exits if any port it touches
    // is marked. In the info word bit 0 means IN, and bits 4, 5 and 6 give a size of 1, 2 or 4
    // bytes.
    struct Case {
        uint32_t port, info;
        int map_byte, map_bit;
        bool exits;
    } cases[] = {
        {0x3ff, 0x21, 0x7f, 7, true},   // 2-byte IN: ports 0x3ff and 0x400
        {0x3ff, 0x21, 0x80, 0, true},
        {0x3ff, 0x11, 0x80, 0, false},  // 1-byte IN: port 0x3ff only
        {0x60, 0x40, 0x0c, 3, true},    // 4-byte OUT: 0x60-0x63
        {0x64, 0x40, 0x0c, 3, false},
        {0x64, 0x10, 0x0c, 4, true},
    };
    intercept(0x7b);
    for (const Case &c : cases) {
        // 65536 ports fill 0x2000 bytes; the extra byte is for an access that runs past port
        // 0xffff.
        memset(at(IOPM), 0, 0x2001);
        at(IOPM)[c.map_byte] = (uint8_t)(1u << c.map_bit);
        ASSERT_FALSE(vmrun_guest().left_loop);
        cpu->eip = GUEST_RIP + 0x20;
        int64_t code = guest([&] { svm_check_io(c.port, c.info, 2); });
        EXPECT_EQ(code, c.exits ? 0x7b : -1) << std::hex << c.port << " " << c.info;
        if (c.exits) {
            EXPECT_EQ(rd64(VMCB + 0x78), (uint64_t)(c.port << 16 | c.info));
            // Exit information 2 is the address after the instruction: 0x20 into the guest plus
            // the length of 2 passed to the check.
            EXPECT_EQ(rd64(VMCB + 0x80), GUEST_RIP + 0x22u);
        } else {
            run([] { vmexit(0, 0); });
        }
    }
    // Without the I/O intercept nothing exits.
    wr64(VMCB + 0x0c, 0);
    ASSERT_FALSE(vmrun_guest().left_loop);
    // The last row's map still marks port 0x64, so only the cleared intercept keeps this from
    // exiting.
    EXPECT_EQ(guest([] { svm_check_io(0x64, 0x10, 2); }), -1);
}

TEST_F(SvmTest, EventInjection)
{
    // An event word has the vector in bits 0-7, the type in bits 8-10, bit 11 for an error code
    // and bit 31 for valid. 0x80000b0d is thus type 3, an exception, with an error code and vector
    // 13. The NMI row carries vector 7 on purpose: vector 2 must be used regardless.
    struct Case {
        const char *what;
        uint32_t event, err;
        bool left_loop;
        int vector, soft;
        target_ulong next_eip;
    } cases[] = {
        {"NMI", 0x80000200u | 7, 0, true, 2, 0, GUEST_RIP},
        {"#GP with code", 0x80000b0du, 0x1234, true, EXCP_GP, 0, (target_ulong)-1},
        {"INT 0x80", 0x80000480u, 0, true, 0x80, 1, GUEST_RIP},
        {"unknown type", 0x80000530u, 0, false, EXCP_NONE, 0, 0},
        {"not valid", 0x00000030u, 0, false, EXCP_NONE, 0, 0},
    };
    for (const Case &c : cases) {
        wr32(VMCB + 0xa8, c.event);
        wr32(VMCB + 0xac, c.err);
        Outcome o = vmrun_guest();
        EXPECT_EQ(o.left_loop, c.left_loop) << c.what;
        EXPECT_EQ(cpu->common.exception_index, c.vector) << c.what;
        EXPECT_EQ(cpu->eip, (target_ulong)GUEST_RIP) << c.what;
        if (c.left_loop) {
            EXPECT_EQ(cpu->pending_error_code, (int32_t)c.err) << c.what;
            EXPECT_EQ(cpu->pending_soft_int, c.soft) << c.what;
            EXPECT_EQ(cpu->pending_next_eip, c.next_eip) << c.what;
        }
        // Queuing an NMI must not yet block further ones.
        EXPECT_EQ(cpu->hidden_flags2 & HF2_NMI, 0u) << c.what;
        // Leaving before delivery must hand the event word back unchanged at 0x88, where a
        // hypervisor finds what it still has to inject.
        run([] { vmexit(0, 0); });
        EXPECT_EQ(rd32(VMCB + 0x88), c.event) << c.what;   // not delivered yet
    }
}

TEST_F(SvmTest, InjectedInterruptIsDeliveredBeforeTheFirstInstruction)
{
    // Type 0, an external interrupt, with vector 0x30. Unlike the exceptions above, VMRUN delivers
    // it itself and does not leave the loop.
    wr32(VMCB + 0xa8, 0x80000030u);
    Outcome o = vmrun_guest();
    EXPECT_FALSE(o.left_loop);
    EXPECT_EQ(cpu->eip, (target_ulong)IRQ_HANDLER);
    // No ring change, so the frame is three dwords: EIP, CS and EFLAGS, from the lowest address
    // up.
    EXPECT_EQ(cpu->gpr[R_ESP], (target_ulong)(GUEST_RSP - 12));
    EXPECT_EQ(rd32(GUEST_RSP - 12), GUEST_RIP);
    EXPECT_EQ(rd32(GUEST_RSP - 8), SEL_CODE0);
    EXPECT_EQ(rd32(GUEST_RSP - 4), 0x202u);
    EXPECT_EQ(cpu->eflags & IF_MASK, 0u);
    EXPECT_EQ(rd32(VMCB + 0xa8), 0x30u);   // valid bit cleared by the delivery
    // Delivered once: nothing is left for the execution loop to deliver again.
    EXPECT_EQ(cpu->common.exception_index, EXCP_NONE);
}

// A small hypervisor: it emulates CPUID, skips an intercepted OUT, reflects
// a page fault back into its guest and stops at HLT.
TEST_F(SvmTest, HypervisorRunsANestedGuest)
{
    intercept(0x72);   // CPUID
    intercept(0x78);   // HLT
    intercept(0x7b);   // I/O
    wr32(VMCB + 0x08, 1u << EXCP_PF);
    at(IOPM)[0x80 / 8] = 1;   // port 0x80

    ASSERT_FALSE(vmrun_guest().left_loop);
    cpu->gpr[R_EAX] = 0;
    // The exit leaves the guest's RIP on the CPUID, before it has had any effect.
    EXPECT_EQ(guest([] { cpuid(); }), 0x72);
    EXPECT_EQ(cpu->eip, (target_ulong)(HOST_RIP + 3));
    wr64(VMCB + 0x5f8, 0x12345678);   // the hypervisor's answer
    // CPUID is two bytes long; without this step the guest would meet the same instruction again.
    wr64(VMCB + 0x578, rd64(VMCB + 0x578) + 2);

    ASSERT_FALSE(vmrun_guest().left_loop);
    EXPECT_EQ(cpu->gpr[R_EAX], (target_ulong)0x12345678);
    EXPECT_EQ(cpu->eip, (target_ulong)(GUEST_RIP + 2));
    EXPECT_EQ(guest([] { svm_check_io(0x80, 0x10, 2); }), 0x7b);   // OUT 0x80, AL
    // The port goes in the upper half and the access info in the lower: 0x80 << 16 | 0x10.
    EXPECT_EQ(rd64(VMCB + 0x78), 0x800010u);
    wr64(VMCB + 0x578, rd64(VMCB + 0x80));   // resume after the OUT

    ASSERT_FALSE(vmrun_guest().left_loop);
    EXPECT_EQ(cpu->eip, (target_ulong)(GUEST_RIP + 4));
    // The faulting address must be in CR2 before the fault is raised, as the exit copies CR2 to
    // the VMCB at 0x640.
    cpu->cr[2] = 0xdead000;
    EXPECT_EQ(guest([&] { record_raised_exception(cpu, EXCP_PF, 6); }), 0x4e);
    EXPECT_EQ(rd64(VMCB + 0x78), 6u);
    EXPECT_EQ(rd64(VMCB + 0x640), 0xdead000u);
    EXPECT_EQ(rd64(VMCB + 0x80), 0u);   // VMRUN cleared what the I/O exit wrote

    // Reflect the fault: the guest's own handler runs with the error code.
    wr32(VMCB + 0xa8, 0x80000b0eu);
    wr32(VMCB + 0xac, 6);
    Outcome o = vmrun_guest();
    ASSERT_TRUE(o.left_loop);
    // #PF is still intercepted, yet the injected one must reach the guest; an exit would have left
    // EXCP_NONE here.
    ASSERT_EQ(o.vector, EXCP_PF);
    // VMRUN only queued the fault. This step plays the execution loop's part and pushes the frame,
    // error code on top and the faulting EIP above it.
    o = run([&] {
        cpu->common.exception_index = EXCP_PF;
        deliver_pending_exception(cpu);
    });
    EXPECT_EQ(o.vector, -1);
    EXPECT_EQ(cpu->eip, (target_ulong)PF_HANDLER);
    EXPECT_EQ(rd32((uint32_t)cpu->gpr[R_ESP]), 6u);
    EXPECT_EQ(rd32((uint32_t)cpu->gpr[R_ESP] + 4), GUEST_RIP + 4);
    EXPECT_EQ(rd32(VMCB + 0xa8), 0x0b0eu);

    EXPECT_EQ(guest([] { svm_check_intercept_param(0x78, 0); }), 0x78);
    EXPECT_EQ(rd64(VMCB + 0x578), (uint64_t)PF_HANDLER);
    // The fault was delivered before this exit, so the word handed back has its valid bit clear
    // and the hypervisor will not inject it twice.
    EXPECT_EQ(rd32(VMCB + 0x88), 0x0b0eu);
    EXPECT_EQ(cpu->eip, (target_ulong)(HOST_RIP + 3));
}

TEST_F(SvmTest, TripleFaultInTheGuestIsAShutdownExit)
{
    ASSERT_FALSE(vmrun_guest().left_loop);
    // A further fault during a double fault is a triple fault. In a nested guest it has to end in
    // exit 0x7f, with no reset requested for the machine.
    cpu->previous_exception = EXCP_DF;
    EXPECT_EQ(guest([&] { record_raised_exception(cpu, EXCP_GP, 0); }), 0x7f);
    EXPECT_EQ(take_reset_request(), 0);
}

TEST_F(SvmTest, VirtualInterruptControl)
{
    wr32(VMCB + 0x60, (1u << 24) | 0x100 | 5);   // masking, V_IRQ pending, V_TPR 5
    // The vector of the pending virtual interrupt, whose gate leads to IRQ_HANDLER.
    wr32(VMCB + 0x64, 0x30);
    wr64(VMCB + 0x570, 0x2);                     // guest IF clear
    ASSERT_FALSE(vmrun_guest().left_loop);
    EXPECT_EQ(cpu->v_tpr, 5);
    // With masking on, HF2_HIF keeps the host's IF, since EFLAGS now holds the guest's.
    EXPECT_EQ(cpu->hidden_flags2 & (HF2_VINTR | HF2_HIF), HF2_VINTR | HF2_HIF);
    EXPECT_TRUE(cpu->common.interrupt_request.load() & INTREQ_VINTR);
    // The host's IF gates hardware interrupts; the guest's gates virtual ones.
    EXPECT_EQ(cpu_irq_state(cpu), IRQ_STATE_GIF | IRQ_STATE_HARD_OK);
    cpu->eflags |= IF_MASK;
    EXPECT_EQ(cpu_irq_state(cpu), IRQ_STATE_GIF | IRQ_STATE_HARD_OK | IRQ_STATE_VINTR_OK);
    // The interrupt shadow holds back virtual interrupts only; hardware ones still get through to
    // the host.
    cpu->hidden_flags |= HF_INHIBIT_IRQ;
    EXPECT_EQ(cpu_irq_state(cpu), IRQ_STATE_GIF | IRQ_STATE_HARD_OK);
    cpu->hidden_flags &= ~HF_INHIBIT_IRQ;

    EXPECT_EQ(run([&] { svm_take_virtual_interrupt(cpu); }).vector, -1);
    EXPECT_EQ(cpu->eip, (target_ulong)IRQ_HANDLER);

    // A TPR changed while the guest runs lives in the CPU; the exit has to fold it back into the
    // low bits at 0x60, turning 5 into 9.
    cpu->v_tpr = 9;
    run([] { vmexit(0x64, 0); });
    EXPECT_EQ(rd32(VMCB + 0x60), (1u << 24) | 0x100 | 9);
    // The request belongs to the guest, so it must not stay raised once the host runs.
    EXPECT_EQ(cpu->common.interrupt_request.load() & INTREQ_VINTR, 0u);
    EXPECT_EQ(cpu->hidden_flags2 & (HF2_VINTR | HF2_HIF | HF2_GIF), 0u);
    EXPECT_EQ(cpu_irq_state(cpu) & IRQ_STATE_GIF, 0u);
}

TEST_F(SvmTest, TlbControlFlushesAtVmrun)
{
    for (int control : {0, 1}) {
        at(VMCB + 0x5c)[0] = (uint8_t)control;
        // A planted TLB entry: control 0 must leave it, while control 1 must flush it, which sets
        // the address to all ones.
        cpu->common.tlb[0][5].addr_read = 0x5000;
        ASSERT_FALSE(vmrun_guest().left_loop);
        EXPECT_EQ(cpu->common.tlb[0][5].addr_read, control ? ~(target_ulong)0 : (target_ulong)0x5000) << control;
        run([] { vmexit(0, 0); });
    }
}

TEST_F(SvmTest, VmsaveAndVmloadMoveTheHiddenState)
{
    set_gdt(12, 0x123000, 0xfff, D_DATA32);
    load_from_gdt(R_FS, 12 * 8);
    cpu->tr = {SEL_TSS_B, TSS_B, 0x67, D_TSS32};
    cpu->ldt = {0x60, 0x4000, 0x2ff, 0x8200};
    cpu->star = 0x1122334455667788ull;
    cpu->sysenter_cs = 0x10;
    cpu->sysenter_esp = 0x8000;
    cpu->sysenter_eip = 0x1234;
#if VEXA_TARGET_BITS == 64
    cpu->kernel_gs_base = 0xffff800000001000ull;
    cpu->lstar = 0xffff800000002000ull;
#endif
    cpu->gpr[R_EAX] = SAVE_AREA;
    EXPECT_EQ(run([] { vmsave(1); }).vector, -1);
    EXPECT_EQ(rd64(SAVE_AREA + 0x448), 0x123000u);
    // The TSS attributes in packed form: only the access byte 0x89 is set.
    EXPECT_EQ(rd16(SAVE_AREA + 0x492), 0x89u);
    EXPECT_EQ(rd64(SAVE_AREA + 0x628), 0x10u);

    const target_ulong fs_base = cpu->seg[R_FS].base, tr_base = cpu->tr.base;
    const uint32_t fs_attributes = cpu->seg[R_FS].attributes;
    wr64(SAVE_AREA + 0x628, 0x1234500000010ull);   // only the low 32 bits are kept
    // Wipes the registers, so the values checked after VMLOAD can only have come from the save
    // area.
    load_segment_cache(cpu, R_FS, 0, 0, 0, 0);
    cpu->tr = cpu->ldt = {};
    cpu->star = cpu->sysenter_esp = cpu->sysenter_eip = 0;
#if VEXA_TARGET_BITS == 64
    cpu->kernel_gs_base = cpu->lstar = 0;
#endif
    EXPECT_EQ(run([] { vmload(1); }).vector, -1);
    EXPECT_EQ(cpu->seg[R_FS].base, fs_base);
    EXPECT_EQ(cpu->seg[R_FS].selector, 12u * 8);
    // The packed form has no room for bits 16-19, the descriptor's upper limit bits, so they are
    // lost on the way through memory.
    EXPECT_EQ(cpu->seg[R_FS].attributes, fs_attributes & 0xf0ff00);
    EXPECT_EQ(cpu->tr.base, tr_base);
    EXPECT_EQ(cpu->tr.attributes, (uint32_t)D_TSS32);
    EXPECT_EQ(cpu->ldt.limit, 0x2ffu);
    EXPECT_EQ(cpu->star, 0x1122334455667788ull);
    EXPECT_EQ(cpu->sysenter_cs, 0x10u);
    EXPECT_EQ(cpu->sysenter_esp, (target_ulong)0x8000);
    EXPECT_EQ(cpu->sysenter_eip, (target_ulong)0x1234);
#if VEXA_TARGET_BITS == 64
    EXPECT_EQ(cpu->kernel_gs_base, 0xffff800000001000ull);
    EXPECT_EQ(cpu->lstar, 0xffff800000002000ull);
#endif
}

TEST_F(SvmTest, SmallInstructions)
{
    EXPECT_EQ(run([] { clgi(); }).vector, -1);
    EXPECT_EQ(cpu->hidden_flags2 & HF2_GIF, 0u);
    EXPECT_EQ(run([] { stgi(); }).vector, -1);
    EXPECT_EQ(cpu->hidden_flags2 & HF2_GIF, (uint32_t)HF2_GIF);
    // Outside a nested guest VMMCALL has no hypervisor to call and is an invalid opcode.
    EXPECT_EQ(run([] { vmmcall(); }).vector, EXCP_UD);
    EXPECT_EQ(run([] { skinit(); }).vector, EXCP_UD);
    cpu->gpr[R_EAX] = 0x7000;
    EXPECT_EQ(run([] { invlpga(1); }).vector, -1);
    // INVLPGA takes the page's address from EAX.
    EXPECT_EQ(sys_stubs.evict_page_addr, (target_ulong)0x7000);

    // Intercepted in a nested guest, they exit instead.
    for (int code : {0x81, 0x84, 0x85, 0x7a}) {
        // Drops the previous round's bit, which intercept would otherwise keep, so the exit is
        // owed to this code alone.
        wr64(VMCB + 0x0c, 0);
        intercept(code);
        ASSERT_FALSE(vmrun_guest().left_loop);
        int64_t exit = guest([code] {
            switch (code) {
            case 0x81: vmmcall();
            case 0x84: stgi(); break;
            case 0x85: clgi(); break;
            default: invlpga(1); break;
            }
        });
        EXPECT_EQ(exit, code);
    }
}
