// The op lists of block ends, chaining, lazy flags and the search translation.
#include "translate_fixture.h"
#include "engine/exec_cpu.h"
#include "x86/cc_helper.h"
#include "x86/translate_neighbours.h"

TEST(TranslateIr, DirectJumpChainsOnlyOntoPagesOfTheBlock)
{
    // jmp rel32 to the same page: goto_tb 0, EIP store, exit_tb block+0;
    // to the next page: EIP store and the successor lookup.
    Translation near = translate_bytes(BARE_PROT32, {0xe9, 0x00, 0x09, 0x00, 0x00}, 0);
    EXPECT_EQ(near.count(IR_OP_goto_tb), 1);
    // A short jump forward goes on in the block: its RET is the only end.
    Translation follow = translate_bytes(BARE_PROT32, {0xe9, 0x02, 0x00, 0x00, 0x00, 0x90, 0x90, 0xc3}, 0);
    EXPECT_EQ(follow.count(IR_OP_goto_tb), 0);
    EXPECT_EQ(follow.count(IR_OP_lookup_tb), 1);
    Translation far = translate_bytes(BARE_PROT32, {0xe9, 0x00, 0x10, 0x00, 0x00}, 0);
    EXPECT_EQ(far.count(IR_OP_goto_tb), 0);
    EXPECT_EQ(far.count(IR_OP_exit_tb), 0);
    EXPECT_EQ(far.count(IR_OP_lookup_tb), 1);
    // Jcc chains both exits: fall-through in slot 0, taken in slot 1.
    Translation jcc = translate_bytes(BARE_PROT32, {0x39, 0xd8, 0x72, 0x10}, 0);
    EXPECT_EQ(jcc.count(IR_OP_goto_tb), 2);
}

// Unchained ends look their successor up, except where the loop must see the
// end: a counted block stops at its count; TF, the interrupt shadow and RF
// keep their helpers and exits.
TEST(TranslateIr, UnchainedEndsLookUpTheSuccessor)
{
    struct Case {
        std::vector<uint8_t> code;
        int cflags;
        uint32_t flags;
        int lookups, exits;
    } cases[] = {
        {{0xc3}, 0, 0, 1, 0},                   // ret
        {{0xff, 0xe0}, 0, 0, 1, 0},             // jmp eax
        {{0xff, 0xd0}, 0, 0, 1, 0},             // call eax
        {{0xc3}, 1, 0, 0, 1},                   // counted: back to the loop
        {{0xc3}, 0, TF_MASK, 0, 0},             // single_step helper
        {{0x90, 0x90}, 0, HF_INHIBIT_IRQ, 0, 1},
        {{0xc3}, 0, RF_MASK, 0, 1},
    };
    for (const Case &c : cases) {
        Translation t = translate_bytes(BARE_PROT32, c.code, c.cflags, c.flags);
        EXPECT_EQ(t.count(IR_OP_lookup_tb), c.lookups) << int(c.code[0]) << " flags " << c.flags;
        EXPECT_EQ(t.count(IR_OP_exit_tb), c.exits) << int(c.code[0]) << " flags " << c.flags;
    }
}

TEST(TranslateIr, CompareAndBranchNeedNoFlagHelper)
{
    // cmp eax, ebx; setb al / jb: rebuilt operands, an unsigned compare.
    Translation set = translate_bytes(BARE_PROT32, {0x39, 0xd8, 0x0f, 0x92, 0xc0}, 0);
    EXPECT_EQ(set.calls_to((void *)cc_compute_c) + set.calls_to((void *)cc_compute_all), 0);
    // rol after and builds the flags inline, and in vexa-pc32 seto after inc
    // and rol after add too; right after adc (cc_op known only at run time,
    // but surely ADD or ADC) seto and setp take them from its operands.
    std::vector<std::vector<uint8_t>> inline_all = {{0x21, 0xd8, 0xc1, 0xc0, 0x05}};
    if (VEXA_TARGET_BITS == 32)
        inline_all.insert(inline_all.end(), {{0x40, 0x0f, 0x90, 0xc0}, {0x01, 0xd8, 0xc1, 0xc0, 0x05}});
    for (const std::vector<uint8_t> &code : inline_all)
        EXPECT_EQ(translate_bytes(BARE_PROT32, code, 0).calls_to((void *)cc_compute_all), 0);
    for (uint8_t cond : {0x90, 0x9a}) {
        Translation t = translate_bytes(BARE_PROT32, {0x11, 0xd8, 0x0f, cond, 0xc0}, 0);
        EXPECT_EQ(t.calls_to((void *)cc_compute_all), 0) << int(cond);
    }
    // The carry of a cc_op known at translation is computed inline: adc and
    // inc after add, jb after inc, jle after test.
    for (std::vector<uint8_t> code : {std::vector<uint8_t>{0x01, 0xd8, 0x11, 0xd8},
                                      {0x01, 0xd8, 0x40, 0x72, 0x10}, {0x85, 0xc0, 0x7e, 0x10}}) {
        Translation t = translate_bytes(BARE_PROT32, code, 0);
        EXPECT_EQ(t.calls_to((void *)cc_compute_c) + t.calls_to((void *)cc_compute_all), 0);
    }
    // adc at the block start reads the carry through a pure call.
    Translation adc = translate_bytes(BARE_PROT32, {0x11, 0xd8}, 0);
    int c = adc.index_of_call((void *)cc_compute_c);
    ASSERT_GE(c, 0);
    EXPECT_NE(adc.ops[c].call_flags & IR_CALL_PURE, 0u);
}

TEST(TranslateIr, BlockEndRulesAndSearchRecords)
{
    // Interrupt shadow: one instruction, then reset_inhibit_irq before the exit.
    Translation shadow = translate_bytes(BARE_PROT32, {0x90, 0x90, 0x90}, 0, HF_INHIBIT_IRQ);
    EXPECT_EQ(shadow.tb.icount, 1u);
    EXPECT_EQ(shadow.calls_to((void *)reset_inhibit_irq), 1);
    // The instruction limit of cflags, and the page limit of straight code.
    EXPECT_EQ(translate_bytes(BARE_PROT32, {0x40, 0x40, 0x40, 0x40}, 2).tb.icount, 2u);
    std::vector<uint8_t> movs;
    for (int i = 0; i < 2000; i++)
        movs.insert(movs.end(), {0x89, 0xc1});   // mov ecx, eax: few ops each
    Translation page = translate_bytes(BARE_PROT32, movs, 0);
    EXPECT_LT(page.tb.size, 4064 + 2);
    // The search form records every instruction start once, in order.
    Translation s = translate_bytes(BARE_PROT32, {0x01, 0xd8, 0x90, 0x29, 0xd8, 0xeb, 0xfe}, 0, 0, true);
    int starts = 0;
    for (size_t i = 0; i <= s.ops.size(); i++)
        if (search_ops[i].insn_start) {
            EXPECT_EQ(search_ops[i].icount, starts + (starts >= 1));   // the NOP emits no ops
            starts++;
        }
    EXPECT_EQ(starts, 3);
}

// The key read in place through the CPU's layout is the key block_key gives.
TEST(TranslateIr, BlockKeyLayoutMatchesTheHook)
{
    bare_machine_init();
    GuestCpuState *cpu = bare_cpu();
    ASSERT_NE(exec_cpu_hooks.key_layout.eip, 0u);
    target_ulong eip = cpu->eip, cs_base = cpu->seg[R_CS].base, eflags = cpu->eflags;
    uint32_t hidden = cpu->hidden_flags;
    struct {
        target_ulong eip, cs_base;
        uint32_t hidden;
        target_ulong eflags;
    } cases[] = {
        {0x1234, 0xf0000, 0, 0x2},
        {0xfff0, 0xffff0000u, HF_CS32 | HF_SS32, 0x2 | TF_MASK | IF_MASK},
        {0x7fffffffu, 0, HF_INHIBIT_IRQ | 3, 0x2 | IOPL_MASK | RF_MASK | VM_MASK | AC_MASK | ID_MASK},
#if VEXA_TARGET_BITS == 64
        {(target_ulong)0xffffffff80001000ull, (target_ulong)0x100000000ull, HF_CS64, 0x2 | NT_MASK},
#endif
    };
    for (const auto &c : cases) {
        cpu->eip = c.eip;
        cpu->seg[R_CS].base = c.cs_base;
        cpu->hidden_flags = c.hidden;
        cpu->eflags = c.eflags;
        target_ulong pc1, base1, pc2, base2;
        uint32_t f1, f2;
        exec_cpu_hooks.block_key(cpu, &pc1, &base1, &f1);
        read_block_key(cpu, &pc2, &base2, &f2);
        EXPECT_EQ(pc2, pc1);
        EXPECT_EQ(base2, base1);
        EXPECT_EQ(f2, f1);
    }
    cpu->eip = eip;
    cpu->seg[R_CS].base = cs_base;
    cpu->eflags = eflags;
    cpu->hidden_flags = hidden;
}
