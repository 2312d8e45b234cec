// Monitor expressions and "p" on both guest word sizes: operators and their
// levels, numbers, characters, '$' registers and every error message.
#include "monitor/monitor_expr.h"
#include "tests/monitor/monitor_test_fixture.h"

#include "engine/exec.h"
#include "engine/exec_cpu.h"
#include "runtime/cutils.h"
#include "x86/cpu.h"

#include <gtest/gtest.h>
#include <cinttypes>

namespace {

// Checks the expression parser directly through eval and the "p" command through whole monitor
// lines. Both work on the monitor of the fixture; with_cpu adds a CPU with a different value in
// nearly every register, so that a mix-up of two names shows in the result. Without that call the
// parser runs with no CPU at all. PC64 selects the expected result where the guest word size
// matters.
constexpr bool PC64 = VEXA_TARGET_BITS == 64;

struct Expr : ::testing::Test {
    TestMonitor t;
    GuestCpuState *cpu = nullptr;

    // "value" or the message printed.
    std::string eval(const char *text)
    {
        // Drops output left from before, so that what is taken later belongs to this expression.
        t.term.take();
        int64_t v = 0;
        const char *p = text;
        int r = parse_expression(t.mon, &v, &p);
        // The message has to be flushed to the terminal before it can be taken from there.
        monitor_flush_output(t.mon);
        std::string out = TestMonitor::plain(t.term.take());
        if (r < 0)
            return out;
        EXPECT_EQ(out, "");
        // The parser moves p forward; a success must have used up the whole text.
        EXPECT_EQ(*p, '\0') << text;
        char buf[32];
        snprintf(buf, sizeof(buf), "%" PRId64, v);
        return buf;
    }
    void with_cpu()
    {
        exec_cpu_hooks.common_offset = offsetof(GuestCpuState, common);
        cpu = mem_new_zeroed<GuestCpuState>();
        // Register i holds 0x11 * (i + 1): EAX, index 0, is 17, EDI, index 7, is 136, and R8,
        // index 8, is 153.
        for (int i = 0; i < CPU_NB_REGS; i++)
            cpu->gpr[i] = (target_ulong)(0x11 * (i + 1));
        // Bit 31 is set on purpose, to show whether a 32-bit value is sign-extended.
        cpu->gpr[R_ESP] = (target_ulong)0xfffffff0u;
        cpu->eip = 0x1234;
        cpu->eflags = 0x202;
        cpu->seg[R_CS] = {0xf000, 0xf0000, 0xffff, 0};
        cpu->seg[R_FS] = {0x33, (target_ulong)0x7000, 0xfffff, 0};
        first_cpu = cpu;
        t.mon->cpu = nullptr;
    }
    void TearDown() override
    {
        if (cpu)
            first_cpu = nullptr;
        t.mon->cpu = nullptr;
    }
};

TEST_F(Expr, ArithmeticAndLevels)
{
    // Operators of one level group from the left: 10-4-3 is 3, not 9. Product binds tighter than
    // ^, so 2*3^1 is 6^1 = 7, where 2*(3^1) would give 4. Division rounds toward zero, and the
    // lowest 64-bit value divided by -1, which overflows, is expected to give itself with
    // remainder 0. A character is signed: 0xe9 is 233 - 256 = -23. Without a CPU "$eax" is an
    // error, while "$pc" yields 0.
    struct { const char *text, *value; } cases[] = {
        {"1+2*3", "7"},
        {"1+2&3", "3"},              // 1+(2&3)
        {"2*3^1", "7"},              // (2*3)^1
        {"10-4-3", "3"},
        {"0x10|1", "17"},
        {" ( 1 + 2 ) * 3 ", "9"},
        {"-7/2", "-3"},
        {"-7%2", "-1"},
        {"~0", "-1"},
        {"+-+5", "-5"},
        {"010", "8"},
        {"0xffffffffffffffff", "-1"},
        {"'a'", "97"},
        {"'\xe9'", "-23"},
        {"-9223372036854775807-1", "-9223372036854775808"},
        {"(-9223372036854775807-1)/-1", "-9223372036854775808"},
        {"(-9223372036854775807-1)%-1", "0"},
        {"7/0", "division by zero\n"},
        {"7%0", "division by zero\n"},
        {"(1", "')' expected\n"},
        {"1+", "unexpected end of expression\n"},
        {"", "unexpected end of expression\n"},
        {"''", "missing terminating ' character\n"},
        {"'", "character constant expected\n"},
        {"'ab'", "missing terminating ' character\n"},
        {"*2", "invalid char in expression\n"},
        {"$foo", "unknown register\n"},
        {"$eax", "no cpu defined\n"},
        {"$pc", "0"},
    };
    for (auto &c : cases)
        EXPECT_EQ(eval(c.text), c.value) << c.text;
}

TEST_F(Expr, Registers)
{
    with_cpu();
    EXPECT_EQ(eval("$eax"), "17");
    EXPECT_EQ(eval("$edi"), "136");
    EXPECT_EQ(eval("$sp"), eval("$esp"));
    EXPECT_EQ(eval("$esp"), PC64 ? "4294967280" : "-16");   // 32-bit rows sign-extend
    EXPECT_EQ(eval("$fp"), eval("$ebp"));
    EXPECT_EQ(eval("$eip+1"), "4661");
    EXPECT_EQ(eval("$eflags"), "514");
    // The bare segment name gives the selector, 0xf000; ".base" and ".limit" reach the other two
    // values.
    EXPECT_EQ(eval("$cs"), "61440");
    EXPECT_EQ(eval("$cs.base"), "983040");
    EXPECT_EQ(eval("$fs.limit"), "1048575");
    EXPECT_EQ(eval("$fs.base"), "28672");
    // Linear address, CS base plus EIP: 0xf0000 + 0x1234 = 0xf1234.
    EXPECT_EQ(eval("$pc"), "987700");
    EXPECT_EQ(eval("$r8"), PC64 ? "153" : "unknown register\n");
    // Register names are case-sensitive.
    EXPECT_EQ(eval("$EAX"), "unknown register\n");
}

TEST_F(Expr, PrintFormats)
{
    with_cpu();
    // Values are computed in 64 bits and cut to the guest word when printed: 0x100000001 shows as
    // 1 on a 32-bit guest. The bare "p" comes first, while no other format has been used yet.
    struct { const char *line, *out64, *out32; } cases[] = {
        {"p -1", "0xffffffffffffffff\n", "0xffffffff\n"},     // the initial format is 'x'
        {"p/d -1", "-1\n", "-1\n"},
        {"p/x -1", "0xffffffffffffffff\n", "0xffffffff\n"},
        {"p/u -1", "18446744073709551615\n", "4294967295\n"},
        {"p/o 8", "010\n", "010\n"},
        {"p/c 10", "'\\n'\n", "'\\n'\n"},
        {"p/c 0x41", "'A'\n", "'A'\n"},
        {"p/c 200", "'\\xc8'\n", "'\\xc8'\n"},
        {"print/x 0x10|1", "0x11\n", "0x11\n"},
        {"p/d 0x100000001", "4294967297\n", "1\n"},
        {"p/x $pc", "0xf1234\n", "0xf1234\n"},
    };
    for (auto &c : cases)
        EXPECT_EQ(t.run(c.line), PC64 ? c.out64 : c.out32) << c.line;
}

} // namespace
