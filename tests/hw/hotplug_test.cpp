// Hot-plugged functions ejected by the guest through the ACPI eject port:
// what each leaves behind (nothing), a disk request in flight finished first.
#include <gtest/gtest.h>
#include <fstream>

#include "block/drive_table.h"
#include "block/raw.h"
#include "engine/ioport.h"
#include "hw/storage/lsi53c895a.h"
#include "hw/pc/pci_hotplug.h"
#include "hw/nic/rtl8139.h"
#include "vmstate/state_section.h"
#include "net/net_config.h"
#include "tests/hw/acpi_fixture.h"
#include "tests/hw/scsi_fixture.h"
#include "tests/support/test_support.h"

namespace {

// Adds devices with the monitor's text commands, removes them by writing to the eject port, and
// checks that the PCI function, its drive or NIC entry and its state section are gone. The tables
// are global, so tests compare counts with those taken beforehand or look for their own image
// file. SetUp makes a new image for each test but registers the device kinds only once.
class HotplugTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        acpi_rig();
        // Static because GoogleTest makes a new fixture object for each test, while the
        // registrations last for the whole process.
        static bool once;
        if (!once) {
            if (!bdrv_format_by_name("raw"))
                raw_formats_register();
            lsi_register();
            rtl8139_register();
            pci_hotplug_install();
            once = true;
        }
        dir = make_temp_dir();
        img = dir + "/disk.img";
        // The unnamed stream is destroyed at the end of this statement, which writes out and
        // closes the image before a drive opens it.
        std::ofstream(img, std::ios::binary) << std::string(64 * 512, 'x');
    }
    std::string add(const char *addr, const char *type, const std::string &opts)
    {
        sink.text.clear();
        monitor_pci_add(sink.mon(), addr, type, opts.c_str());
        return sink.text;
    }
    static int drives_with(const std::string &file)
    {
        int n = 0;
        for (DriveEntry &d : drive_table)
            if (d.used && d.device && file == d.device->file_name)
                n++;
        return n;
    }
    static bool section_of(void *opaque)
    {
        for (StateSection *s = state_sections_first(); s; s = s->next)
            if (s->opaque == opaque)
                return true;
        return false;
    }
    // The port takes one bit for a slot: slot 28 writes 0x10000000.
    static void eject(int slot) { port_write_long(nullptr, 0xae08, 1u << slot); }
    TextSink sink;
    std::string dir, img;
};

TEST_F(HotplugTest, AnEjectedScsiControllerFinishesItsRequestThenDropsItsDrives)
{
    ASSERT_EQ(add("1c", "storage", "if=scsi,file=" + img), "OK domain 0, bus 0, slot 28, function 0\n");
    LsiAdapter *s = (LsiAdapter *)pci_find_function(0, 28, 0);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(drives_with(img), 1);
    ScsiTarget *t = s->targets[0];
    ASSERT_NE(t, nullptr);
    // A read in flight: the target's callback must still find its adapter.
    uint8_t cdb[16] = {0x28, 0, 0, 0, 0, 3, 0, 0, 1, 0};
    s->current_target = t;
    s->current_tag = 0;
    // A SCSI READ(10) of one block at block 3, hence 512 bytes. It goes straight to the target, so
    // the adapter's current target and tag are set by hand first.
    ASSERT_EQ(t->send_command(t, 0, cdb, 0), 512);
    t->read_data(t, 0);
    EXPECT_TRUE(section_of(s));
    eject(28);
    EXPECT_EQ(pci_find_function(0, 28, 0), nullptr);
    EXPECT_EQ(drives_with(img), 0);
    // After the eject, s serves only as an address to compare and must not be dereferenced.
    EXPECT_FALSE(section_of(s));
    // Settling the disk and running the reset handlers would call into the ejected adapter if a
    // callback or handler of it were still registered.
    memdisk::settle();
    run_reset_handlers();
}

TEST_F(HotplugTest, AnEjectedNicReleasesItsEntryAndClient)
{
    int before = nic_count;
    ASSERT_EQ(add("1e", "nic", ""), "OK domain 0, bus 0, slot 30, function 0\n");
    EXPECT_EQ(nic_count, before + 1);
    PciFunction *d = pci_find_function(0, 30, 0);
    ASSERT_NE(d, nullptr);
    EXPECT_TRUE(section_of(d));
    eject(30);
    EXPECT_EQ(pci_find_function(0, 30, 0), nullptr);
    EXPECT_EQ(nic_count, before);
    EXPECT_FALSE(section_of(d));
    // The count alone would not show an entry still marked used and pointing at the ejected card,
    // so the table is searched too.
    for (NicConfig &nd : nic_table)
        EXPECT_FALSE(nd.used && nd.priv == &d->qdev);
    run_reset_handlers();
}

TEST_F(HotplugTest, RefusedDrivesAreNotLeftInTheTable)
{
    // Taken before the refusals, so an entry left by any of the four failed attempts shows up as a
    // higher count.
    int before = drive_count;
    EXPECT_EQ(add("1c", "storage", "if=virtio,file=" + img + ",addr=5"),
              "Parameter addr not supported\nfailed to add if=virtio,file=" + img + ",addr=5\n");
    sink.text.clear();
    monitor_drive_add(sink.mon(), "1", ("if=scsi,file=" + img).c_str());
    EXPECT_EQ(sink.text, "no SCSI controller at 1\n");
    EXPECT_EQ(drive_count, before);
    EXPECT_EQ(drives_with(img), 0);
    // No file, or one that does not open: no drive, no index.
    EXPECT_EQ(drive_add_from_text("if=scsi"), -1);
    EXPECT_EQ(drive_add_from_text(("if=scsi,file=" + dir + "/none.img").c_str()), -1);
    EXPECT_EQ(drive_count, before);
}

} // namespace
