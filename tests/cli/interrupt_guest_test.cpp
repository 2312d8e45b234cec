// Interrupt routing on the assembled PC machines, seen by stand-in BIOSes
// that report over COM1 and power off through the firmware's shutdown port.
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

namespace {

const char *const programs[] = {"vexa-pc64", "vexa-pc32"};

std::string guest(const char *name) { return std::string(VEXA_GUEST_DIR) + "/" + name; }

}   // namespace

// A level interrupt that stays asserted comes back after each EOI, and the
// I/O APIC shows it in service (remote IRR) while the handler runs.
TEST(InterruptGuest, LevelInterruptHeldAcrossEoiIsDeliveredAgain)
{
    for (const char *program : programs) {
        RunResult r = run_program(program_path(program), {"-nographic", "-bios", guest("ioapic_level_bios.bin")}, 20.0);
        EXPECT_EQ(r.status, 0) << program << "\n" << r.err;
        size_t at = r.out.find("IRQ");
        ASSERT_NE(at, std::string::npos) << program << ": no report in\n" << r.out << r.err;
        ASSERT_GE(r.out.size(), at + 8) << program;
        EXPECT_EQ(r.out.substr(at + 5, 3), "END") << program;
        EXPECT_EQ((int)r.out[at + 3], 3) << program << ": handler runs";
        EXPECT_EQ((int)r.out[at + 4], 3) << program << ": runs with remote IRR set";
    }
}
