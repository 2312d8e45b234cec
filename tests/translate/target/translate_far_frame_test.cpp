// ENTER and LEAVE frames by operand and stack size, and the EFLAGS forms:
// POPF's privilege masks, SAHF/LAHF. Runs in the bare machine up to a ud2.
#include <cstring>
#include <vector>
#include "translate_fixture.h"

namespace {

BareRun run_code(BareMode mode, std::vector<uint8_t> code)
{
    code.push_back(0x0f);
    code.push_back(0x0b);
    bare_load(CODE_ADDR, code.data(), (uint32_t)code.size());
    BareRun r = bare_run();
    // Tests that translate unterminated bytes at CODE_ADDR must not find these.
    memset(bare_ram() + CODE_ADDR, 0, code.size());
    return r;
}

uint32_t ram32(uint32_t addr)
{
    uint32_t v;
    memcpy(&v, bare_ram() + addr, 4);
    return v;
}

}   // namespace

TEST(TranslateFarFrame, EnterWithNestingAndLeave)
{
    // enter 16, 2 in 32-bit code: the old frame pointer, one copied display
    // entry, the new frame pointer, then 16 bytes of locals.
    bare_machine_init();
    bare_reset(BARE_PROT32, CODE_ADDR);
    GuestCpuState *cpu = bare_cpu();
    cpu->gpr[R_ESP] = 0x8000;
    cpu->gpr[R_EBP] = 0x9000;
    const uint32_t display = 0xaaaa;
    bare_load(0x8ffc, &display, 4);
    BareRun r = run_code(BARE_PROT32, {0xc8, 0x10, 0x00, 0x02});
    EXPECT_EQ(r.eip, CODE_ADDR + 4);
    EXPECT_EQ(cpu->gpr[R_EBP], 0x7ffcu);
    EXPECT_EQ(cpu->gpr[R_ESP], 0x7fe4u);
    EXPECT_EQ(ram32(0x7ffc), 0x9000u);
    EXPECT_EQ(ram32(0x7ff8), display);
    EXPECT_EQ(ram32(0x7ff4), 0x7ffcu);

    bare_reset(BARE_PROT32, CODE_ADDR);
    cpu->gpr[R_ESP] = 0x8000;
    cpu->gpr[R_EBP] = 0x9000;
    r = run_code(BARE_PROT32, {0xc8, 0x10, 0x00, 0x00, 0xc9});   // enter 16, 0; leave
    EXPECT_EQ(r.eip, CODE_ADDR + 5);
    EXPECT_EQ(cpu->gpr[R_EBP], 0x9000u);
    EXPECT_EQ(cpu->gpr[R_ESP], 0x8000u);
}

TEST(TranslateFarFrame, SixteenBitEnterKeepsTheUpperHalves)
{
    bare_machine_init();
    bare_reset(BARE_REAL16, CODE_ADDR & 0xffff, CODE_ADDR >> 4);
    GuestCpuState *cpu = bare_cpu();
    cpu->gpr[R_ESP] = 0x12340100;
    cpu->gpr[R_EBP] = 0x56780000;
    run_code(BARE_REAL16, {0xc8, 0x04, 0x00, 0x00});
    EXPECT_EQ(cpu->gpr[R_ESP], 0x123400fau);
    EXPECT_EQ(cpu->gpr[R_EBP], 0x567800feu);
}

#if VEXA_TARGET_BITS == 64
TEST(TranslateFarFrame, SixtyFourBitEnterAboveFourGiB)
{
    bare_machine_init();
    bare_reset(BARE_LONG64, CODE_ADDR);
    bare_map_window(0x100000000ull, 0x200000);
    GuestCpuState *cpu = bare_cpu();
    cpu->gpr[R_ESP] = 0x100001000ull;
    cpu->gpr[R_EBP] = 0x1122334455667788ull;
    run_code(BARE_LONG64, {0xc8, 0x10, 0x00, 0x00});
    EXPECT_EQ(cpu->gpr[R_EBP], 0x100000ff8ull);
    EXPECT_EQ(cpu->gpr[R_ESP], 0x100000fe8ull);
    uint64_t saved;
    memcpy(&saved, bare_ram() + 0x200ff8, 8);
    EXPECT_EQ(saved, 0x1122334455667788ull);
}
#endif

TEST(TranslateFarFrame, PopfMasksByPrivilege)
{
    // push 0x247ed5 (ID AC NT IOPL 3 IF DF and the arithmetic flags); popf
    const uint32_t always = 0x244000 | DF_MASK | CC_ARITH_MASK;   // ID AC NT DF, arithmetic
    struct Case {
        uint32_t cpl, iopl;
        uint32_t expect;   // EFLAGS & 0x247ed5 afterwards
    } cases[] = {
        {0, 0, always | IOPL_MASK | IF_MASK},
        {3, 0, always},
        {3, 3, always | IOPL_MASK | IF_MASK},   // IF by IOPL, IOPL kept
    };
    for (const Case &c : cases) {
        bare_machine_init();
        bare_reset(BARE_PROT32, CODE_ADDR);
        GuestCpuState *cpu = bare_cpu();
        cpu->hidden_flags |= c.cpl;
        cpu->eflags |= (target_ulong)c.iopl << 12;
        cpu->gpr[R_ESP] = 0x8000;
        run_code(BARE_PROT32, {0x68, 0xd5, 0x7e, 0x24, 0x00, 0x9d});
        EXPECT_EQ((uint32_t)cpu->eflags & 0x247ed5u, c.expect) << "CPL " << c.cpl << " IOPL " << c.iopl;
    }
}

TEST(TranslateFarFrame, SahfAndLahf)
{
    // SAHF replaces SF ZF AF PF CF and keeps OF; LAHF reads them back with bit 1.
    bare_machine_init();
    bare_reset(BARE_PROT32, CODE_ADDR);
    GuestCpuState *cpu = bare_cpu();
    cpu->gpr[R_EAX] = 0x7f;
    // add al, 1 (OF SF AF); mov ah, 0xd5; sahf; lahf
    run_code(BARE_PROT32, {0x04, 0x01, 0xb4, 0xd5, 0x9e, 0x9f});
    EXPECT_EQ((cpu->gpr[R_EAX] >> 8) & 0xff, 0xd7u);
    EXPECT_EQ(cpu->eflags & (CC_ARITH_MASK), (target_ulong)(CC_O | 0xd5));
}
