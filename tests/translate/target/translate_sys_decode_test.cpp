// The checks that segment, system and far-transfer instructions make at
// translation: #UD and #GP by mode, CPL, IOPL and operand form, raised at the
// instruction itself; the forms that pass run on to the closing ud2.
#include <cstring>
#include <vector>
#include "translate_fixture.h"
#include "x86/system_regs.h"

namespace {

struct Case {
    const char *what;
    BareMode mode;
    uint32_t cpl, iopl;
    bool vm86;
    std::vector<uint8_t> code;
    int vector;            // raised at the instruction; -1: no fault at translation
};

BareRun run_case(const Case &c)
{
    bare_machine_init();
    bare_reset(c.mode, CODE_ADDR);
    GuestCpuState *cpu = bare_cpu();
    cpu->hidden_flags = (cpu->hidden_flags & ~HF_CPL_MASK) | c.cpl;
    cpu->eflags |= (target_ulong)c.iopl << 12;
    if (c.vm86)
        cpu->eflags |= VM_MASK;
    std::vector<uint8_t> bytes = c.code;
    bytes.push_back(0x0f);
    bytes.push_back(0x0b);
    bare_load(CODE_ADDR, bytes.data(), (uint32_t)bytes.size());
    BareRun r = bare_run();
    // Tests that translate unterminated bytes at CODE_ADDR must not find these.
    memset(bare_ram() + CODE_ADDR, 0, bytes.size());
    return r;
}

}   // namespace

TEST(TranslateSysDecode, TranslationTimeFaults)
{
    const Case cases[] = {
        {"rdtscp at CPL 0", BARE_PROT32, 0, 0, false, {0x0f, 0x01, 0xf9}, 6},
        {"rdtscp at CPL 3", BARE_PROT32, 3, 0, false, {0x0f, 0x01, 0xf9}, 13},
        {"mov eax, cr0 at CPL 3", BARE_PROT32, 3, 0, false, {0x0f, 0x20, 0xc0}, 13},
        {"mov eax, cr1", BARE_PROT32, 0, 0, false, {0x0f, 0x20, 0xc8}, 6},
        {"mov eax, cr0 with mod 0", BARE_PROT32, 0, 0, false, {0x0f, 0x20, 0x00}, -1},
        {"mov ebp, cr2 with mod 0 (disp32 form)", BARE_PROT32, 0, 0, false, {0x0f, 0x20, 0x15}, -1},
        {"mov eax, dr4", BARE_PROT32, 0, 0, false, {0x0f, 0x21, 0xe0}, 6},
        {"mov dr5 with mod 0", BARE_PROT32, 0, 0, false, {0x0f, 0x23, 0x28}, 6},
        {"mov eax, dr6", BARE_PROT32, 0, 0, false, {0x0f, 0x21, 0xf0}, -1},
        {"mov esi, dr6 with mod 1 (disp8 form)", BARE_PROT32, 0, 0, false, {0x0f, 0x21, 0x76}, -1},
        {"mov cs, ax", BARE_PROT32, 0, 0, false, {0x8e, 0xc8}, 6},
        {"mov ax, cs", BARE_PROT32, 0, 0, false, {0x8c, 0xc8}, -1},
        {"sldt in real mode", BARE_REAL16, 0, 0, false, {0x0f, 0x00, 0xc0}, 6},
        {"lar in real mode", BARE_REAL16, 0, 0, false, {0x0f, 0x02, 0xc0}, 6},
        {"arpl in real mode", BARE_REAL16, 0, 0, false, {0x63, 0xc0}, 6},
        {"lldt at CPL 3", BARE_PROT32, 3, 0, false, {0x0f, 0x00, 0xd0}, 13},
        {"0F 00 /6", BARE_PROT32, 0, 0, false, {0x0f, 0x00, 0xf0}, 6},
        {"lgdt at CPL 3", BARE_PROT32, 3, 0, false, {0x0f, 0x01, 0x10}, 13},
        {"0F 01 /5", BARE_PROT32, 0, 0, false, {0x0f, 0x01, 0xe8}, 6},
        {"smsw at CPL 3", BARE_PROT32, 3, 0, false, {0x0f, 0x01, 0xe0}, -1},
        {"lmsw at CPL 3", BARE_PROT32, 3, 0, false, {0x0f, 0x01, 0xf0}, 13},
        {"clts at CPL 3", BARE_PROT32, 3, 0, false, {0x0f, 0x06}, 13},
        {"invd at CPL 3", BARE_PROT32, 3, 0, false, {0x0f, 0x08}, 13},
        {"wbinvd at CPL 0", BARE_PROT32, 0, 0, false, {0x0f, 0x09}, -1},
        {"wrmsr at CPL 3", BARE_PROT32, 3, 0, false, {0x0f, 0x30}, 13},
        {"hlt at CPL 3", BARE_PROT32, 3, 0, false, {0xf4}, 13},
        {"cli at CPL 3, IOPL 0", BARE_PROT32, 3, 0, false, {0xfa}, 13},
        {"cli at CPL 3, IOPL 3", BARE_PROT32, 3, 3, false, {0xfa}, -1},
        {"cli in vm86, IOPL 2", BARE_PROT32, 3, 2, true, {0xfa}, 13},
        {"cli in real mode", BARE_REAL16, 0, 0, false, {0xfa}, -1},
        {"int 21h in vm86, IOPL 0", BARE_PROT32, 3, 0, true, {0xcd, 0x21}, 13},
        {"iret in vm86, IOPL 0", BARE_PROT32, 3, 0, true, {0xcf}, 13},
        {"pushf in vm86, IOPL 0", BARE_PROT32, 3, 0, true, {0x9c}, 13},
        {"call far with a register", BARE_PROT32, 0, 0, false, {0xff, 0xd8}, 6},
        {"jmp far with a register", BARE_PROT32, 0, 0, false, {0xff, 0xe8}, 6},
        {"bound with a register", BARE_PROT32, 0, 0, false, {0x62, 0xc0}, 6},
        {"lds with a register", BARE_PROT32, 0, 0, false, {0xc5, 0xc0}, 6},
        {"int1", BARE_PROT32, 0, 0, false, {0xf1}, 6},
        {"prefetch with a register", BARE_PROT32, 0, 0, false, {0x0f, 0x0d, 0xc0}, 6},
        {"prefetchnta [eax]", BARE_PROT32, 0, 0, false, {0x0f, 0x18, 0x00}, -1},
        {"nop [eax]", BARE_PROT32, 0, 0, false, {0x0f, 0x1f, 0x00}, -1},
        {"rsm outside SMM", BARE_PROT32, 0, 0, false, {0x0f, 0xaa}, 6},
        {"sysenter in real mode", BARE_REAL16, 0, 0, false, {0x0f, 0x34}, 13},
        {"vmmcall without SVM", BARE_PROT32, 0, 0, false, {0x0f, 0x01, 0xd9}, 6},
        {"swapgs outside 64-bit code", BARE_PROT32, 0, 0, false, {0x0f, 0x01, 0xf8}, 6},
#if VEXA_TARGET_BITS == 64
        {"jmp far direct in 64-bit code", BARE_LONG64, 0, 0, false, {0xea, 0, 0, 0, 0, 8, 0}, 6},
        {"call far direct in 64-bit code", BARE_LONG64, 0, 0, false, {0x9a, 0, 0, 0, 0, 8, 0}, 6},
        {"into in 64-bit code", BARE_LONG64, 0, 0, false, {0xce}, 6},
        {"push es in 64-bit code", BARE_LONG64, 0, 0, false, {0x06}, 6},
        {"sysenter on a non-Intel model", BARE_LONG64, 0, 0, false, {0x0f, 0x34}, 6},
        {"sahf without the feature", BARE_LONG64, 0, 0, false, {0x9e}, 6},
        {"swapgs at CPL 3", BARE_LONG64, 3, 0, false, {0x0f, 0x01, 0xf8}, 13},
        {"mov rax, cr8", BARE_LONG64, 0, 0, false, {0x44, 0x0f, 0x20, 0xc0}, -1},
        {"mov rax, cr9", BARE_LONG64, 0, 0, false, {0x44, 0x0f, 0x20, 0xc8}, 6},
#else
        {"syscall in vexa-pc32", BARE_PROT32, 0, 0, false, {0x0f, 0x05}, 6},
        {"sysret in vexa-pc32", BARE_PROT32, 0, 0, false, {0x0f, 0x07}, 6},
#endif
    };
    for (const Case &c : cases) {
        BareRun r = run_case(c);
        ASSERT_EQ(r.end, BARE_END_EXCEPTION) << c.what;
        if (c.vector < 0) {
            EXPECT_EQ(r.vector, 6) << c.what;
            EXPECT_EQ(r.eip, CODE_ADDR + c.code.size()) << c.what;
        } else {
            EXPECT_EQ(r.vector, c.vector) << c.what;
            EXPECT_EQ(r.eip, CODE_ADDR) << c.what;
        }
    }
}

TEST(TranslateSysDecode, SegmentLoadsEndTheBlockWhereTheFlagsDependOnThem)
{
    struct End {
        const char *what;
        BareMode mode;
        std::vector<uint8_t> code;   // the instruction and a nop
        bool ends;
    } cases[] = {
        {"pop ds in 32-bit protected code", BARE_PROT32, {0x1f, 0x90}, true},
        {"pop ds in real mode", BARE_REAL16, {0x1f, 0x90}, false},
        {"pop fs in 32-bit protected code", BARE_PROT32, {0x0f, 0xa1, 0x90}, false},
        {"mov ss, ax in real mode", BARE_REAL16, {0x8e, 0xd0, 0x90}, true},
        {"lds in 32-bit protected code", BARE_PROT32, {0xc5, 0x00, 0x90}, true},
        {"lfs in 32-bit protected code", BARE_PROT32, {0x0f, 0xb4, 0x00, 0x90}, false},
        {"popf", BARE_PROT32, {0x9d, 0x90}, true},
        {"sti", BARE_PROT32, {0xfb, 0x90}, true},
        {"cli", BARE_PROT32, {0xfa, 0x90}, false},
        {"invlpg", BARE_PROT32, {0x0f, 0x01, 0x38, 0x90}, true},
        {"lar", BARE_PROT32, {0x0f, 0x02, 0xc0, 0x90}, false},
    };
    for (const End &c : cases) {
        std::vector<uint8_t> code = c.code;
        code.push_back(0x0f);   // ud2 ends a block that went on
        code.push_back(0x0b);
        Translation t = translate_bytes(c.mode, code, 0);
        EXPECT_EQ(t.tb.icount, c.ends ? 1u : 3u) << c.what;
        memset(bare_ram() + CODE_ADDR, 0, code.size());
    }
}

TEST(TranslateSysDecode, MovSsSuppressesTheSingleStepTrapOfItsBlock)
{
    // With TF set every block is one instruction long and ends with the
    // single-step helper, except after MOV SS.
    Translation mov_ss = translate_bytes(BARE_PROT32, {0x8e, 0xd0}, 0, TF_MASK);
    EXPECT_EQ(mov_ss.calls_to((void *)single_step), 0);
    Translation mov_ds = translate_bytes(BARE_PROT32, {0x8e, 0xd8}, 0, TF_MASK);
    EXPECT_EQ(mov_ds.calls_to((void *)single_step), 1);
    memset(bare_ram() + CODE_ADDR, 0, 2);
}

#if VEXA_TARGET_BITS == 32
TEST(TranslateSysDecode, RexBytesAreIncAndDecInThe32BitGuest)
{
    bare_machine_init();
    bare_reset(BARE_PROT32, CODE_ADDR);
    const uint8_t code[] = {0x40, 0x40, 0x48 + 3, 0x0f, 0x0b};   // inc eax, inc eax, dec ebx
    bare_load(CODE_ADDR, code, sizeof code);
    BareRun r = bare_run();
    EXPECT_EQ(r.eip, CODE_ADDR + 3);
    EXPECT_EQ(bare_cpu()->gpr[R_EAX], 2u);
    EXPECT_EQ(bare_cpu()->gpr[R_EBX], 0xffffffffu);
    memset(bare_ram() + CODE_ADDR, 0, sizeof code);
}
#endif
