// Blocks that end in returns, indirect jumps and calls, far jumps and jumps
// onto another page find their successor without the loop: stand-in BIOSes
// check that timer interrupts still get in and that rewritten code runs.
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

namespace {

const char *const programs[] = {"vexa-pc64", "vexa-pc32"};

std::string guest(const char *name) { return std::string(VEXA_GUEST_DIR) + "/" + name; }

}   // namespace

// No block of the spin loop goes back to the loop by itself: a lost exit or
// interrupt check there hangs the guest instead of reaching 200 interrupts.
TEST(BlockSuccessor, TimerInterruptsReachALoopOfReturnsAndIndirectJumps)
{
    for (const char *program : programs) {
        RunResult r = run_program(program_path(program), {"-nographic", "-bios", guest("irq_in_ret_loop_bios.bin")}, 30.0);
        EXPECT_EQ(r.status, 0) << program << "\n" << r.err;
        size_t at = r.out.find("SPIN");
        ASSERT_NE(at, std::string::npos) << program << ": no report in\n" << r.out << r.err;
        ASSERT_GE(r.out.size(), at + 11) << program;
        EXPECT_EQ(r.out.substr(at + 8, 3), "END") << program;
        auto word = [&](size_t i) { return (uint8_t)r.out[at + i] | (uint8_t)r.out[at + i + 1] << 8; };
        EXPECT_GE(word(4), 200) << program << ": interrupts";
        EXPECT_LE(word(4), 201) << program << ": interrupts";
        EXPECT_GT(word(6), 0) << program << ": rounds of the loop";
    }
}

// Every block of the spin loop ends in a conditional jump chained both ways:
// the timer still gets in, and each exit went where its condition said.
TEST(BlockSuccessor, TimerInterruptsReachALoopOfChainedConditionalJumps)
{
    for (const char *program : programs) {
        RunResult r = run_program(program_path(program), {"-nographic", "-bios", guest("irq_in_jcc_loop_bios.bin")}, 30.0);
        EXPECT_EQ(r.status, 0) << program << "\n" << r.err;
        size_t at = r.out.find("JCC");
        ASSERT_NE(at, std::string::npos) << program << ": no report in\n" << r.out << r.err;
        ASSERT_GE(r.out.size(), at + 3 + 27 + 3) << program << ": " << r.out;
        EXPECT_EQ(r.out.substr(at + 30, 3), "END") << program;
        auto hex = [&](int i) { return (uint32_t)std::stoul(r.out.substr(at + 3 + 9 * i, 8), nullptr, 16); };
        uint32_t rounds = hex(0);
        EXPECT_GT(rounds, 1000u) << program;
        EXPECT_EQ(hex(1), (rounds + 1) / 2) << program << ": odd rounds of " << rounds;
        EXPECT_EQ(hex(2), (rounds + 1) / 4) << program << ": rounds 3 mod 4 of " << rounds;
    }
}

// Code reached through a return or an indirect jump, rewritten after it ran
// many times, runs in its new form: from another page, from the same page,
// at the return site by the callee, and inside the writing block.
TEST(BlockSuccessor, RewrittenJumpAndReturnTargetsRunTheNewCode)
{
    const std::string expected = "SMC\x11\x22\x33\x44\x55\x66\x77\x88" "END";
    for (const char *program : programs) {
        RunResult r = run_program(program_path(program), {"-nographic", "-bios", guest("code_rewrite_targets_bios.bin")}, 30.0);
        EXPECT_EQ(r.status, 0) << program << "\n" << r.err;
        size_t at = r.out.find("SMC");
        ASSERT_NE(at, std::string::npos) << program << ": no report in\n" << r.out << r.err;
        EXPECT_EQ(r.out.substr(at, expected.size()), expected) << program;
    }
}
