// Interrupt routing on the assembled PC machines, seen by stand-in BIOSes
// that report over COM1 and power off through the firmware's shutdown port.
#include "tests/support/test_support.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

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

// The PIT at about 1 kHz and the RTC's periodic interrupt at 1024 Hz both
// reach the CPU through the PIC pair, at their rates: 250 PIT interrupts
// come with about 256 from the RTC.
TEST(InterruptGuest, PitAndRtcInterruptsKeepTheirRates)
{
    for (const char *program : programs) {
        RunResult r = run_program(program_path(program), {"-nographic", "-bios", guest("pit_rtc_rates_bios.bin")}, 30.0);
        EXPECT_EQ(r.status, 0) << program << "\n" << r.err;
        size_t at = r.out.find("RATE");
        ASSERT_NE(at, std::string::npos) << program << ": no report in\n" << r.out << r.err;
        ASSERT_GE(r.out.size(), at + 11) << program;
        EXPECT_EQ(r.out.substr(at + 8, 3), "END") << program;
        auto word = [&](size_t i) { return (uint8_t)r.out[i] | (uint8_t)r.out[i + 1] << 8; };
        EXPECT_EQ(word(at + 4), 250) << program;
        EXPECT_GE(word(at + 6), 230) << program << ": RTC interrupts";
        EXPECT_LE(word(at + 6), 282) << program << ": RTC interrupts";
    }
}

// The HPET's legacy route takes IRQ0 and IRQ8 from the PIT and the RTC:
// over 200 ms of HPET time the PIT gives about 200 interrupts and the RTC
// about 205; with the route on, IRQ0 comes only from comparator 0 at 100 Hz
// and IRQ8 not at all.
TEST(InterruptGuest, HpetLegacyRouteSilencesPitAndRtc)
{
    for (const char *program : programs) {
        RunResult r = run_program(program_path(program), {"-nographic", "-bios", guest("hpet_legacy_bios.bin")}, 30.0);
        EXPECT_EQ(r.status, 0) << program << "\n" << r.err;
        size_t at = r.out.find("HPET");
        ASSERT_NE(at, std::string::npos) << program << ": no report in\n" << r.out << r.err;
        ASSERT_GE(r.out.size(), at + 15) << program;
        EXPECT_EQ(r.out.substr(at + 12, 3), "END") << program;
        auto word = [&](size_t i) { return (uint8_t)r.out[at + 4 + i] | (uint8_t)r.out[at + 5 + i] << 8; };
        EXPECT_GE(word(0), 150) << program << ": PIT interrupts";
        EXPECT_LE(word(0), 250) << program << ": PIT interrupts";
        EXPECT_GE(word(2), 150) << program << ": RTC interrupts";
        EXPECT_LE(word(2), 260) << program << ": RTC interrupts";
        EXPECT_GE(word(4), 15) << program << ": comparator interrupts";
        EXPECT_LE(word(4), 25) << program << ": comparator interrupts (the PIT still runs?)";
        EXPECT_EQ(word(6), 0) << program << ": RTC interrupts under the legacy route";
    }
}

// MSI messages written into the APIC window reach the CPU they name, in
// physical and in logical destination mode, and no CPU when none matches.
TEST(InterruptGuest, MsiWritesDeliverTheirVector)
{
    for (const char *program : programs) {
        RunResult r = run_program(program_path(program), {"-nographic", "-bios", guest("msi_write_bios.bin")}, 20.0);
        EXPECT_EQ(r.status, 0) << program << "\n" << r.err;
        size_t at = r.out.find("MSI");
        ASSERT_NE(at, std::string::npos) << program << ": no report in\n" << r.out << r.err;
        ASSERT_GE(r.out.size(), at + 9) << program;
        EXPECT_EQ(r.out.substr(at + 6, 3), "END") << program;
        EXPECT_EQ((int)r.out[at + 3], 1) << program << ": physical destination";
        EXPECT_EQ((int)r.out[at + 4], 1) << program << ": logical destination";
        EXPECT_EQ((int)r.out[at + 5], 0) << program << ": no such APIC";
    }
}

// A timer request that is pending when the guest masks every PIC input does
// not reach the CPU once IF is set, not even as the spurious IRQ 7, over 1000
// rounds; opened again, IRQ0 comes. With a local APIC (the default model, the
// PIC through LINT0) and without one (486).
TEST(InterruptGuest, RequestMaskedWhilePendingIsNotTaken)
{
    for (const char *program : programs) {
        for (const char *model : {"", "486"}) {
            std::vector<std::string> args = {"-nographic", "-bios", guest("pic_mask_pending_bios.bin")};
            if (*model)
                args.insert(args.end(), {"-cpu", model});
            RunResult r = run_program(program_path(program), args, 30.0);
            SCOPED_TRACE(std::string(program) + " " + model);
            EXPECT_EQ(r.status, 0) << r.err;
            size_t at = r.out.find("MASK");
            ASSERT_NE(at, std::string::npos) << "no report in\n" << r.out << r.err;
            ASSERT_GE(r.out.size(), at + 11);
            EXPECT_EQ(r.out.substr(at + 8, 3), "END");
            auto word = [&](size_t i) { return (uint8_t)r.out[at + 4 + i] | (uint8_t)r.out[at + 5 + i] << 8; };
            EXPECT_EQ(word(0), 0) << "interrupts taken with every input masked";
            EXPECT_GE(word(2), 1) << "IRQ0 once unmasked";
        }
    }
}
