// PIIX4 power management through its ports: the PM timer and its overflow
// SCI, sleep requests, the power button, the APM port and the saved state;
// the hot-plug ports with their eject; the -acpitable blob.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "engine/ioport.h"
#include "monitor/monitor_print.h"
#include "runtime/main_loop.h"
#include "tests/hw/acpi_fixture.h"
#include "tests/support/test_support.h"

namespace {

constexpr int64_t SECOND = 1000000000;
constexpr uint32_t PMSTS = AcpiRig::PM_BASE, PMEN = AcpiRig::PM_BASE + 2,
                   PMCNTRL = AcpiRig::PM_BASE + 4, PMTMR = AcpiRig::PM_BASE + 8;

int64_t pm_ticks() { return (int64_t)u64_mul_div((uint64_t)vnow(), PM_TIMER_FREQUENCY, (uint32_t)ticks_per_second); }

class AcpiPm : public ::testing::Test {
protected:
    AcpiRig &r = acpi_rig();
    void SetUp() override
    {
        port_write_word(nullptr, PMEN, 0);
        port_write_word(nullptr, PMSTS, 0xffff);
        take_shutdown_request();
        take_reset_request();
    }
};

TEST_F(AcpiPm, TimerCountsAtItsFrequencyAndWrapsAt24Bits)
{
    uint32_t t0 = port_read_long(nullptr, PMTMR);
    EXPECT_EQ(t0, (uint32_t)(pm_ticks() & 0xffffff));
    advance_ns(SECOND);
    uint32_t t1 = port_read_long(nullptr, PMTMR);
    EXPECT_EQ((t1 - t0) & 0xffffff, PM_TIMER_FREQUENCY & 0xffffff);
    EXPECT_LT(t1, 1u << 24);
    EXPECT_EQ(port_read_long(nullptr, AcpiRig::PM_BASE + 12), 0u);   // only offset 8 is the timer
}

TEST_F(AcpiPm, OverflowRaisesTheSciUntilAcknowledged)
{
    // Let an overflow happen, then acknowledge it: the next one is at the
    // next multiple of 2^23 ticks.
    advance_ns(3 * SECOND);
    EXPECT_EQ(port_read_word(nullptr, PMSTS) & 1, 1u);
    int64_t before = pm_ticks();
    port_write_word(nullptr, PMSTS, 1);
    int64_t next = pm_function->tmr_overflow_time;
    EXPECT_EQ(next & 0x7fffff, 0);
    EXPECT_GT(next, before);
    EXPECT_LE(next - before, 0x800000);
    EXPECT_EQ(port_read_word(nullptr, PMSTS) & 1, 0u);
    port_write_word(nullptr, PMEN, 1);
    EXPECT_EQ(r.sci.level, 0);
    int64_t ns_to_next = (int64_t)u64_mul_div((uint64_t)(next - pm_ticks()), (uint32_t)ticks_per_second,
                                               PM_TIMER_FREQUENCY);
    advance_ns(ns_to_next - 1000);
    EXPECT_EQ(r.sci.level, 0);
    advance_ns(2000);
    EXPECT_EQ(r.sci.level, 1);   // the armed timer fired
    EXPECT_EQ(port_read_word(nullptr, PMSTS) & 1, 1u);
    port_write_word(nullptr, PMSTS, 1);
    EXPECT_EQ(r.sci.level, 0);
    EXPECT_EQ(port_read_word(nullptr, PMSTS) & 1, 0u);
    port_write_word(nullptr, PMEN, 0);
}

TEST_F(AcpiPm, SleepRequestsAndControlBits)
{
    port_write_word(nullptr, PMCNTRL, 0x2000);   // S5: soft off
    EXPECT_TRUE(take_shutdown_request());
    EXPECT_EQ(port_read_word(nullptr, PMCNTRL), 0u);   // sleep enable never reads back
    port_write_word(nullptr, PMCNTRL, 0x2401);   // S3: a reset with resume status
    EXPECT_TRUE(take_reset_request());
    EXPECT_FALSE(take_shutdown_request());
    EXPECT_EQ(port_read_word(nullptr, PMSTS) & 0x8100, 0x8100u);
    EXPECT_EQ(port_read_word(nullptr, PMCNTRL), 0x0401u);
    port_write_word(nullptr, PMCNTRL, 0x3c00);   // other sleep types: nothing
    EXPECT_FALSE(take_reset_request());
    EXPECT_FALSE(take_shutdown_request());

    port_write_byte(nullptr, 0xb2, 0xf0);
    EXPECT_EQ(port_read_word(nullptr, PMCNTRL) & 1, 0u);
    port_write_byte(nullptr, 0xb2, 0xf1);
    EXPECT_EQ(port_read_word(nullptr, PMCNTRL) & 1, 1u);
    port_write_byte(nullptr, 0xb3, 0x5a);
    EXPECT_EQ(port_read_byte(nullptr, 0xb2), 0xf1u);
    EXPECT_EQ(port_read_byte(nullptr, 0xb3), 0x5au);
}

TEST_F(AcpiPm, PowerButtonNeedsItsEnable)
{
    acpi_power_button_press();
    EXPECT_EQ(port_read_word(nullptr, PMSTS) & 0x100, 0u);
    EXPECT_FALSE(take_shutdown_request());
    port_write_word(nullptr, PMEN, 0x100);
    acpi_power_button_press();
    EXPECT_EQ(port_read_word(nullptr, PMSTS) & 0x100, 0x100u);
    EXPECT_EQ(r.sci.level, 1);
    port_write_word(nullptr, PMSTS, 0x100);
    EXPECT_EQ(r.sci.level, 0);
}

TEST_F(AcpiPm, SavedStateRoundTripAndVersion)
{
    port_write_word(nullptr, PMEN, 0x0100);
    port_write_byte(nullptr, 0xb3, 0x42);
    std::vector<uint8_t> saved = save_section("piix4_pm", 0);
    port_write_word(nullptr, PMEN, 0);
    port_write_byte(nullptr, 0xb3, 0);
    EXPECT_EQ(load_section("piix4_pm", 0, saved, 2), -EINVAL);
    EXPECT_EQ(port_read_word(nullptr, PMEN), 0u);
    EXPECT_EQ(load_section("piix4_pm", 0, saved, 1), 0);
    EXPECT_EQ(port_read_word(nullptr, PMEN), 0x0100u);
    EXPECT_EQ(port_read_byte(nullptr, 0xb3), 0x42u);
    EXPECT_EQ(pm_function->dev.config[0x90], 0x01);   // SMBus base | 1
    EXPECT_EQ(pm_function->dev.config[0x91], 0xb1);
}

// ---- hot-plug --------------------------------------------------------------------------
TEST_F(AcpiPm, HotplugSignalSetsGpeAndSlotBitmaps)
{
    port_write_byte(nullptr, 0xafe0, 0xff);   // clear status
    port_write_byte(nullptr, 0xafe2, 0x02);   // enable bit 1
    int raises = r.sci.raises;
    acpi_hotplug_signal(0, 5, 1);
    EXPECT_EQ(port_read_byte(nullptr, 0xafe0), 0x02u);
    EXPECT_EQ(port_read_long(nullptr, 0xae00), 1u << 5);
    EXPECT_EQ(port_read_long(nullptr, 0xae04), 0u);
    EXPECT_EQ(r.sci.raises, raises + 1);
    EXPECT_EQ(r.sci.level, 0);   // a pulse
    acpi_hotplug_signal(0, 6, 0);
    EXPECT_EQ(port_read_long(nullptr, 0xae00), 0u);
    EXPECT_EQ(port_read_long(nullptr, 0xae04), 1u << 6);
    port_write_byte(nullptr, 0xafe0, 0x02);
    EXPECT_EQ(port_read_byte(nullptr, 0xafe0), 0u);
    port_write_byte(nullptr, 0xafe2, 0);
}

TEST_F(AcpiPm, EjectRemovesTheFunctionButNeverTheBridges)
{
    TextSink out;
    acpi_monitor = out.mon();
    create_test_device(0xf8);   // slot 31
    ASSERT_TRUE(pci_find_function(0, 31, 0));
    port_write_long(nullptr, 0xae08, 1u << 31);
    EXPECT_FALSE(pci_find_function(0, 31, 0));
    for (int slot : {0, 1}) {
        ASSERT_TRUE(pci_find_function(0, slot, 0));
        port_write_long(nullptr, 0xae08, 1u << slot);
        EXPECT_TRUE(pci_find_function(0, slot, 0)) << "slot " << slot;
    }
    port_write_long(nullptr, 0xae08, 1u << 30);   // empty slot
    port_write_long(nullptr, 0xae08, 0);
    EXPECT_EQ(out.text, "invalid slot 0\ninvalid slot 1\ninvalid slot 30\ninvalid slot -1\n");
    EXPECT_EQ(port_read_long(nullptr, 0xae08), 0u);
    acpi_monitor = nullptr;
}

// ---- -acpitable ---------------------------------------------------------------------------
class AcpiTableOption : public ::testing::Test {
protected:
    std::string dir = make_temp_dir();
    void SetUp() override { acpi_table_option_add("rev=300"); }   // empties the blob
    std::string file(const char *name, const std::string &bytes)
    {
        std::string path = dir + "/" + name;
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }
    const uint8_t *table(int n)   // the n-th table's header
    {
        const uint8_t *p = acpi_table_blob + 2;
        for (int i = 0; i < n; i++)
            p += 2 + (p[0] | p[1] << 8);
        return p + 2;
    }
};

TEST_F(AcpiTableOption, HeaderFieldsDataAndChecksum)
{
    std::string a = file("a.aml", "ABCD"), b = file("b.aml", "xyz");
    ASSERT_EQ(acpi_table_option_add("sig=SSDT,rev=2,oem_id=LONGOEMID,oem_rev=-2"), 0);
    ASSERT_EQ(acpi_table_option_add(("oem_table_id=T,asl_compiler_rev=7,data=" + a + ":" + b).c_str()), 0);
    ASSERT_TRUE(acpi_table_blob);
    EXPECT_EQ(acpi_table_blob[0] | acpi_table_blob[1] << 8, 2);
    EXPECT_EQ(acpi_table_blob_len, 2u + 2 + 36 + 2 + 36 + 7);

    const uint8_t *t = table(0);
    EXPECT_EQ(std::string((const char *)t, 4), "SSDT");
    EXPECT_EQ(t[4], 36);
    EXPECT_EQ(t[8], 2);
    EXPECT_EQ(std::string((const char *)t + 10, 6), "LONGOE");   // cut to the field
    EXPECT_EQ(std::string((const char *)t + 16, 8), "VEXAVEXA");
    EXPECT_EQ(t[24], 0xfe);
    EXPECT_EQ(t[27], 0xff);                                      // oem_rev -2
    EXPECT_EQ(std::string((const char *)t + 28, 4), "VEXA");

    const uint8_t *u = table(1);
    EXPECT_EQ(u[-2], 43);   // record length
    EXPECT_EQ(u[4], 43);
    EXPECT_EQ(u[8], 1);     // default revision
    EXPECT_EQ(std::string((const char *)u + 16, 8), std::string("T\0\0\0\0\0\0\0", 8));
    EXPECT_EQ(u[32], 7);
    EXPECT_EQ(std::string((const char *)u + 36, 7), "ABCDxyz");
    for (const uint8_t *h : {t, u}) {
        uint8_t sum = 0;
        for (int i = 0; i < (h[4] | h[5] << 8); i++)
            sum = (uint8_t)(sum + h[i]);
        EXPECT_EQ(sum, 0);
    }
}

TEST_F(AcpiTableOption, FailuresDiscardTheWholeBlob)
{
    std::string big = file("big.aml", std::string(0x10000 - 36, 'x'));
    const char *bad[] = {"rev=300", "rev=2x", "oem_rev=1x", "rev=-1", "data=/nonexistent/t.aml"};
    for (const char *text : bad) {
        ASSERT_EQ(acpi_table_option_add("sig=FACP"), 0);
        testing::internal::CaptureStderr();
        EXPECT_EQ(acpi_table_option_add(text), -1) << text;
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(acpi_table_blob, nullptr) << text;
        EXPECT_EQ(acpi_table_blob_len, 0u);
    }
    // A table longer than the 16-bit record length is refused, not cut.
    testing::internal::CaptureStderr();
    EXPECT_EQ(acpi_table_option_add(("data=" + big).c_str()), -1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("does not fit"), std::string::npos);
    EXPECT_EQ(acpi_table_blob, nullptr);
}

} // namespace
