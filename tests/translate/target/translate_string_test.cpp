// String and port I/O instructions: repeated forms against native execution,
// a self-checking real-mode guest, port accesses reaching a fixture device, the
// I/O permission bitmap at CPL 3, and the system-instruction helpers.
#include <csetjmp>
#include <cstring>
#include "translate_diff_table.h"
#include "translate_fixture.h"
#include "engine/ioport.h"
#include "x86/cc_helper.h"
#include "x86/sys_helper.h"

namespace {

// Ports of the fixture device: one handler per width at 0x7000, a byte port at 0xe8.
struct PortLog {
    int writes;
    uint32_t port[8], value[8], width[8];
} plog;
void record(uint32_t port, uint32_t value, uint32_t width)
{
    if (plog.writes < 8) {
        plog.port[plog.writes] = port;
        plog.value[plog.writes] = value;
        plog.width[plog.writes] = width;
    }
    plog.writes++;
}
void wr8(void *, uint32_t port, uint32_t v) { record(port, v, 1); }
void wr16(void *, uint32_t port, uint32_t v) { record(port, v, 2); }
void wr32(void *, uint32_t port, uint32_t v) { record(port, v, 4); }
uint32_t rd8(void *, uint32_t port) { return 0x40 + (port & 0xff); }
uint32_t rd16(void *, uint32_t) { return 0xbeef; }
uint32_t rd32(void *, uint32_t) { return 0xcafef00d; }
int fixture_owner;

void fixture_ports()
{
    static bool done;
    bare_machine_init();
    if (done)
        return;
    done = true;
    register_ioport_write(0x7000, 4, 1, wr8, &fixture_owner);
    register_ioport_write(0x7000, 4, 2, wr16, &fixture_owner);
    register_ioport_write(0x7000, 4, 4, wr32, &fixture_owner);
    register_ioport_read(0x7000, 4, 1, rd8, &fixture_owner);
    register_ioport_read(0x7000, 4, 2, rd16, &fixture_owner);
    register_ioport_read(0x7000, 4, 4, rd32, &fixture_owner);
    register_ioport_write(0xe8, 1, 1, wr8, &fixture_owner);
    register_ioport_read(0xe8, 1, 1, rd8, &fixture_owner);
}

BareRun run_code(BareMode mode, const std::vector<uint8_t> &code, uint32_t cpl = 0)
{
    bare_reset(mode, CODE_ADDR);
    std::vector<uint8_t> bytes = cat(code, {0x0f, 0x0b});
    bare_load(CODE_ADDR, bytes.data(), (uint32_t)bytes.size());
    bare_cpu()->hidden_flags |= cpl;
    return bare_run();
}

const std::vector<uint8_t> DF_DOWN = {0xfd, 0x83, 0xc6, 0x40, 0x83, 0xc7, 0x40};   // std; esi, edi += 0x40

}   // namespace

// Both DF values, counts 0 to 0x10 and, through the second page, across a page
// boundary; CMPS/SCAS define the flags of the last comparison.
TEST(TranslateString, RepeatedFormsAgreeWithNative)
{
    const uint32_t KEEP = 0x8d5 | DF_MASK;
    std::vector<DiffRow> rows = {
        {"rep movsb", {0xf3, 0xa4}, KEEP},
        {"rep movsd", {0xf3, 0xa5}, KEEP},
        {"rep movsw", {0x66, 0xf3, 0xa5}, KEEP},
        {"rep stosb", {0xf3, 0xaa}, KEEP},
        {"rep stosw", {0x66, 0xf3, 0xab}, KEEP},
        {"rep stosd", {0xf3, 0xab}, KEEP},
        {"repe cmpsb", {0xf3, 0xa6}, KEEP},
        {"repne cmpsb", {0xf2, 0xa6}, KEEP},
        {"repe cmpsd", {0xf3, 0xa7}, KEEP},
        {"repe cmpsb after a copy with a difference",
         {0x89, 0xcd, 0x56, 0x57, 0xf3, 0xa4, 0x5f, 0x5e, 0x89, 0xe9, 0xc6, 0x47, 0x03, 0x00, 0xf3, 0xa6}, KEEP},
        {"repne scasb", {0xf2, 0xae}, KEEP},
        {"repe scasb", {0xf3, 0xae}, KEEP},
        {"repne scasd", {0xf2, 0xaf}, KEEP},
        {"rep lodsb", {0xf3, 0xac}, KEEP},
        {"movsw cmpsb scasw lodsd stosb", {0x66, 0xa5, 0xa6, 0x66, 0xaf, 0xad, 0xaa}, KEEP},
        {"rep movsd across the page", {0x8d, 0xbe, 0xfc, 0x0f, 0x00, 0x00, 0xf3, 0xa5}, KEEP},
        {"rep movsw from across the page", {0x8d, 0xb6, 0xfd, 0x0f, 0x00, 0x00, 0x66, 0xf3, 0xa5}, KEEP},
        {"rep stosd across the page", {0x8d, 0xbe, 0xfe, 0x0f, 0x00, 0x00, 0xf3, 0xab}, KEEP},
        {"repe cmpsd across the page", {0x8d, 0xbe, 0xfc, 0x0f, 0x00, 0x00, 0xf3, 0xa7}, KEEP},
    };
    int failures = 0;
    for (const DiffRow &base : rows)
        for (bool down : {false, true}) {
            DiffRow row = base;
            if (down) {
                row.what += " (DF 1)";
                row.code = cat(DF_DOWN, base.code);
            }
            for (uint32_t count : {0u, 1u, 3u, 0x10u})
                for (uint32_t a : {0x3u, 0x11223344u, 0xffu})
                    diff_check(row, a, 0, count, 0, &failures);
        }
    EXPECT_EQ(failures, 0);
}

TEST(TranslateString, RealModeGuestChecksSixteenBitStringsAndEndsThroughTheExitPort)
{
    bare_machine_init();
    bare_reset(BARE_REAL16, 0x7c00);
    ASSERT_TRUE(bare_load_guest("strings16", 0x7c00));
    BareRun r = bare_run();
    EXPECT_EQ(r.end, BARE_END_EXIT);
    EXPECT_EQ(r.mailbox, 0x600Du) << "failing check " << r.mailbox;
}

// Each width of IN, OUT, INS and OUTS reaches the handler of that width; a
// 66 prefix makes 16 bits, REX.W never makes 64.
TEST(TranslateString, PortAccessesOfEachWidthReachTheFixtureDevice)
{
    fixture_ports();
    plog = {};
    // mov dx, 0x7000; mov eax, imm; out dx, al; out dx, ax; out dx, eax; out 0xe8, al;
    // in al, dx; mov ebx, eax; in ax, dx; mov ecx, eax; in eax, dx; mov esi, eax; in al, 0xe8
    const std::vector<uint8_t> code = {
        0x66, 0xba, 0x00, 0x70, 0xb8, 0x44, 0x33, 0x22, 0x11, 0xee, 0x66, 0xef, 0xef, 0xe6, 0xe8,
        0xec, 0x89, 0xc3, 0x66, 0xed, 0x89, 0xc1, 0xed, 0x89, 0xc6, 0xe4, 0xe8,
    };
    BareRun r = run_code(BARE_PROT32, code);
    GuestCpuState *cpu = bare_cpu();
    EXPECT_EQ(r.vector, 6);
    ASSERT_EQ(plog.writes, 4);
    const uint32_t want_width[4] = {1, 2, 4, 1}, want_value[4] = {0x44, 0x3344, 0x11223344, 0x44};
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(plog.width[i], want_width[i]) << i;
        EXPECT_EQ(plog.value[i], want_value[i]) << i;
        EXPECT_EQ(plog.port[i], i < 3 ? 0x7000u : 0xe8u) << i;
    }
    EXPECT_EQ((uint32_t)cpu->gpr[R_EBX], 0x11223340u);   // AL from port 0x7000
    EXPECT_EQ((uint32_t)cpu->gpr[R_ECX], 0x1122beefu);
    EXPECT_EQ((uint32_t)cpu->gpr[R_ESI], 0xcafef00du);
    EXPECT_EQ((uint32_t)cpu->gpr[R_EAX], 0xcafef028u);

    // rep outsb of three bytes, then rep insw of two words into [edi]
    plog = {};
    bare_load(0x3000, "xyz", 3);
    const std::vector<uint8_t> strings = {
        0x66, 0xba, 0x00, 0x70, 0xbe, 0x00, 0x30, 0x00, 0x00, 0xb9, 0x03, 0x00, 0x00, 0x00, 0xf3, 0x6e,
        0xbf, 0x00, 0x31, 0x00, 0x00, 0xb9, 0x02, 0x00, 0x00, 0x00, 0x66, 0xf3, 0x6d,
    };
    r = run_code(BARE_PROT32, strings);
    EXPECT_EQ(r.vector, 6);
    ASSERT_EQ(plog.writes, 3);
    EXPECT_EQ(plog.value[0], uint32_t('x'));
    EXPECT_EQ(plog.value[2], uint32_t('z'));
    EXPECT_EQ(plog.width[2], 1u);
    uint32_t got;
    memcpy(&got, bare_ram() + 0x3100, 4);
    EXPECT_EQ(got, 0xbeefbeefu);
    EXPECT_EQ((uint32_t)cpu->gpr[R_EDI], 0x3104u);
    EXPECT_EQ((uint32_t)cpu->gpr[R_ECX], 0u);

#if VEXA_TARGET_BITS == 64
    plog = {};
    // mov edx, 0x7000; mov rax, -1; rex.w out dx, eax; rex.w in eax, dx
    r = run_code(BARE_LONG64, {0xba, 0x00, 0x70, 0x00, 0x00, 0x48, 0xc7, 0xc0, 0xff, 0xff, 0xff, 0xff, 0x48, 0xef,
                               0x48, 0xed});
    EXPECT_EQ(r.vector, 6);
    ASSERT_EQ(plog.writes, 1);
    EXPECT_EQ(plog.width[0], 4u);
    EXPECT_EQ(cpu->gpr[R_EAX], 0xcafef00dull);   // zero-extended
#endif
}

// CPL 3 with IOPL 0: the TSS bitmap decides. The TSS sits at 0x8000 with its
// map base at 0x68.
TEST(TranslateString, PermissionBitmapDecidesPortAccessAtCpl3)
{
    fixture_ports();
    struct Case {
        const char *what;
        std::vector<uint8_t> code;   // after mov dx, port
        uint32_t port;
        uint32_t tr_type, tr_limit, map_base;
        int set_bit;                 // bit of the bitmap set, or -1
        uint32_t iopl;
        int vector;                  // 6: passed to the ud2, 13: #GP at the access
        uint32_t at;                 // offset of the port instruction in code
    } cases[] = {
        {"in al, 0x3f8 clear", {0xec}, 0x3f8, 9, 0x67 + 0x2000, 0x68, -1, 0, 6, 0},
        {"in al, 0x3f8 set", {0xec}, 0x3f8, 9, 0x67 + 0x2000, 0x68, 0x3f8, 0, 13, 0},
        {"out 0x3f8 set, IOPL 3", {0xee}, 0x3f8, 9, 0x67 + 0x2000, 0x68, 0x3f8, 3, 6, 0},
        {"in ax, 7 sees bit 8", {0x66, 0xed}, 7, 9, 0x67 + 0x2000, 0x68, 8, 0, 13, 0},
        {"in ax, 7 clear of 9", {0x66, 0xed}, 7, 9, 0x67 + 0x2000, 0x68, 9, 0, 6, 0},
        {"in eax, 6 sees bit 9", {0xed}, 6, 9, 0x67 + 0x2000, 0x68, 9, 0, 13, 0},
        {"in eax, 6 clear of 10", {0xed}, 6, 9, 0x67 + 0x2000, 0x68, 10, 0, 6, 0},
        {"rep insb set", {0xbf, 0x00, 0x30, 0x00, 0x00, 0xb9, 0x01, 0x00, 0x00, 0x00, 0xf3, 0x6c}, 0x70, 9,
         0x67 + 0x2000, 0x68, 0x70, 0, 13, 10},
        {"outsb clear", {0xbe, 0x00, 0x30, 0x00, 0x00, 0x6e}, 0x70, 9, 0x67 + 0x2000, 0x68, -1, 0, 6, 0},
        {"map base beyond the limit", {0xec}, 0x10, 9, 0x67 + 0x2000, 0xffff, -1, 0, 13, 0},
        {"16-bit TSS", {0xec}, 0x10, 1, 0x67 + 0x2000, 0x68, -1, 0, 13, 0},
        {"limit below 103", {0xec}, 0x10, 9, 0x60, 0x68, -1, 0, 13, 0},
        {"last bitmap byte at the limit", {0xec}, 0xfff8, 9, 0x68 + 0x1fff, 0x68, -1, 0, 13, 0},
        {"last bitmap byte below the limit", {0xec}, 0xfff8, 9, 0x68 + 0x2000, 0x68, -1, 0, 6, 0},
    };
    for (const Case &c : cases) {
        std::vector<uint8_t> code = cat({0x66, 0xba, uint8_t(c.port), uint8_t(c.port >> 8)}, c.code);
        bare_reset(BARE_PROT32, CODE_ADDR);
        static uint8_t tss[0x68 + 0x2001];
        memset(tss, 0, sizeof tss);
        tss[0x66] = uint8_t(c.map_base);
        tss[0x67] = uint8_t(c.map_base >> 8);
        if (c.set_bit >= 0)
            tss[0x68 + c.set_bit / 8] |= uint8_t(1 << (c.set_bit & 7));
        bare_load(0x8000, tss, sizeof tss);
        std::vector<uint8_t> bytes = cat(code, {0x0f, 0x0b});
        bare_load(CODE_ADDR, bytes.data(), (uint32_t)bytes.size());
        GuestCpuState *cpu = bare_cpu();
        cpu->tr = {0x28, 0x8000, c.tr_limit, DESC_P | c.tr_type << 8};
        cpu->hidden_flags |= 3;
        cpu->eflags |= c.iopl << 12;
        BareRun r = bare_run();
        EXPECT_EQ(r.vector, c.vector) << c.what;
        if (c.vector == 13) {
            EXPECT_EQ(r.eip, CODE_ADDR + 4 + c.at) << c.what;
        }
    }
    // In real mode no check is made: TR is null there.
    bare_reset(BARE_REAL16, CODE_ADDR);
    const uint8_t in_real[] = {0xe4, 0xe8, 0x0f, 0x0b};
    bare_load(CODE_ADDR, in_real, sizeof in_real);
    EXPECT_EQ(bare_run().vector, 6);
}

namespace {

// Calls a helper as generated code would: 0 when it returns, else the
// exception index it left the loop with.
int call_helper(void (*fn)())
{
    GuestCpuState *cpu = bare_cpu();
    executing_cpu = cpu;
    cpu->common.exception_index = EXCP_NONE;
    cpu->previous_exception = -1;
    int result = 0;
    if (setjmp(cpu->common.jump_buffer) == 0)
        fn();
    else
        result = cpu->common.exception_index;
    executing_cpu = nullptr;
    return result;
}

}   // namespace

TEST(TranslateString, SystemInstructionHelpers)
{
    fixture_ports();
    bare_reset(BARE_PROT32, CODE_ADDR);
    GuestCpuState *cpu = bare_cpu();
    struct Case {
        const char *what;
        void (*setup)(GuestCpuState *);
        void (*fn)();
        int result;
    } cases[] = {
        {"hlt advances and halts", [](GuestCpuState *c) { c->hidden_flags |= HF_INHIBIT_IRQ; },
         [] { hlt(1); }, EXEC_EXIT_HLT},
        {"mwait ecx 1", [](GuestCpuState *c) { c->gpr[R_ECX] = 1; }, [] { mwait(3); }, 13},
        {"mwait one cpu halts", [](GuestCpuState *) {}, [] { mwait(3); }, EXEC_EXIT_HLT},
        {"mwait two cpus returns", [](GuestCpuState *c) { c->common.next_cpu = c; }, [] { mwait(3); }, 0},
        {"monitor ecx 1", [](GuestCpuState *c) { c->gpr[R_ECX] = 1; }, [] { monitor(0); }, 13},
        {"rdtsc cpl 3 tsd", [](GuestCpuState *c) { c->hidden_flags |= 3; c->cr[4] = 4; }, [] { rdtsc(); }, 13},
        {"rdtsc cpl 0 tsd", [](GuestCpuState *c) { c->cr[4] = 4; c->tsc_offset = 0x12300000000ull; },
         [] { rdtsc(); }, 0},
        {"rdpmc cpl 3", [](GuestCpuState *c) { c->hidden_flags |= 3; }, [] { rdpmc(); }, 13},
        {"rdpmc cpl 3 pce", [](GuestCpuState *c) { c->hidden_flags |= 3; c->cr[4] = 0x100; }, [] { rdpmc(); }, 6},
        {"rdpmc cpl 0", [](GuestCpuState *) {}, [] { rdpmc(); }, 6},
        {"lmsw 0 keeps pe", [](GuestCpuState *c) { c->cr[0] = CR0_PE | CR0_ET | 0xe; }, [] { lmsw(0); }, 0},
    };
    for (const Case &c : cases) {
        bare_reset(BARE_PROT32, CODE_ADDR);
        c.setup(cpu);
        target_ulong eip = cpu->eip;
        EXPECT_EQ(call_helper(c.fn), c.result) << c.what;
        if (c.result == EXEC_EXIT_HLT) {
            EXPECT_EQ(cpu->common.halted, 1u) << c.what;
            EXPECT_EQ(cpu->hidden_flags & HF_INHIBIT_IRQ, 0u) << c.what;
            EXPECT_NE(cpu->eip, eip) << c.what;
        }
        cpu->common.next_cpu = nullptr;
    }
    EXPECT_EQ((uint32_t)cpu->cr[0] & 0xf, CR0_PE);
    bare_reset(BARE_PROT32, CODE_ADDR);
    cpu->tsc_offset = 0x12300000000ull;
    call_helper([] { rdtsc(); });
    EXPECT_GE((uint32_t)cpu->gpr[R_EDX], 0x123u);
    // ports: an unclaimed byte port reads all ones, outw passes 16 bits
    plog = {};
    executing_cpu = cpu;
    EXPECT_EQ(inb(0x7777), 0xffu);
    outw(0x7000, 0x12345678);
    EXPECT_EQ(inw(0x7002), 0xbeefu);
    cli();
    EXPECT_EQ(cpu->eflags & IF_MASK, 0u);
    sti();
    EXPECT_EQ(cpu->eflags & IF_MASK, IF_MASK);
    set_inhibit_irq();
    EXPECT_EQ(cpu->hidden_flags & HF_INHIBIT_IRQ, HF_INHIBIT_IRQ);
    reset_inhibit_irq();
    EXPECT_EQ(cpu->hidden_flags & HF_INHIBIT_IRQ, 0u);
    executing_cpu = nullptr;
    ASSERT_EQ(plog.writes, 1);
    EXPECT_EQ(plog.value[0], 0x5678u);
}
