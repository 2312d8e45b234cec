// The drive table: option parsing, placement, names, messages and lookups.
#include "block/block_media.h"
#include "block/drive_options.h"
#include "block/drive_table.h"
#include "block_fixture.h"
#include "runtime/settings.h"

#include <gtest/gtest.h>

namespace {

// Feeds drive option strings to drive_setup and checks the resulting table entries, device names,
// messages and lookups. The setup helper stores an option in a slot, runs drive_setup on that slot
// and hands back its result: a table index when a medium was opened, -2 when there is none to
// report, or -1 after an error message. The drive table and the option slots are global, so the
// fixture empties both before and after each test. Within one test nothing is reset, so drives set
// up earlier still occupy their places for the later ones.
class DriveTable : public ::testing::Test {
protected:
    void SetUp() override
    {
        block_test_formats_init();
        drive_table_reset();
        drive_options_clear();
        dir = make_temp_dir();
        image = write_file(dir, "disk.img", "", 0, 1 << 20);
    }
    void TearDown() override
    {
        drive_table_reset();
        drive_options_clear();
    }
    // Adds the option and sets it up; the result of drive_setup and its stderr.
    int setup(const char *text, std::string *err = nullptr, const char *file = nullptr,
              int snapshot = 0, int use_scsi = 0)
    {
        // The text is passed as an argument to "%s", so a percent sign inside an option would not
        // be taken for a conversion.
        int slot = drive_option_add(file, "%s", text);
        // The capture starts after the option is added, so err receives only what drive_setup
        // itself prints.
        testing::internal::CaptureStderr();
        int ret = drive_setup(slot, snapshot, use_scsi);
        std::string e = testing::internal::GetCapturedStderr();
        if (err)
            *err = e;
        return ret;
    }
    // The index is used unchecked: it must be that of an entry, not the -1 or -2 that setup may
    // return.
    std::string name_of(int idx) { return drive_table[idx].device->name; }
    std::string dir, image;
};

TEST_F(DriveTable, PlacementAndNames)
{
    // An index is divided by the number of units per bus. IDE has 2, so index 3 is bus 1, unit 1;
    // SCSI has 7, so index 9 is bus 1, unit 2. Without "if=" the drive goes to IDE, media=cdrom
    // turns "hd" into "cd" in the name, and numbers may be hexadecimal, so unit=0x10 is 16. The
    // rows share one table, so a new row needs a place that no other row takes.
    struct {
        const char *text;
        const char *name;
        int interface, bus, unit;
    } cases[] = {
        {"if=ide,index=3", "ide1-hd1", IF_IDE, 1, 1},
        {"if=scsi,index=9", "scsi1-hd2", IF_SCSI, 1, 2},
        {"if=scsi,bus=0,unit=3", "scsi0-hd3", IF_SCSI, 0, 3},
        {"index=2,media=cdrom", "ide1-cd0", IF_IDE, 1, 0},
        {"index=0,if=floppy", "floppy0", IF_FLOPPY, 0, 0},
        {"if=virtio,addr=0x5", "virtio0", IF_VIRTIO, 0, 0},
        {"index=0,if=sd", "sd0", IF_SD, 0, 0},
        {"if=mtd,unit=0x10", "mtd16", IF_MTD, 0, 16},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.text);
        int idx = setup(c.text);
        ASSERT_EQ(idx, -2);   // no file: the drive exists without medium
        // The result -2 carries no index, so the entry has to be found by its place.
        int found = drive_find_index(c.interface, c.bus, c.unit);
        ASSERT_GE(found, 0);
        EXPECT_EQ(name_of(found), c.name);
        EXPECT_EQ(bdrv_find_device(c.name), drive_table[found].device);
        EXPECT_EQ(drive_table[found].device->format, nullptr);
    }
    // The address stays the text that was given; it is not turned into a number.
    int v = drive_find_index(IF_VIRTIO, 0, 0);
    EXPECT_STREQ(drive_table[v].address, "0x5");
    // The rows above put SCSI drives on buses 1 and 0, which makes 1 the highest; an interface
    // without drives gives -1.
    EXPECT_EQ(drive_highest_bus(IF_SCSI), 1);
    EXPECT_EQ(drive_highest_bus(IF_XEN), -1);
    EXPECT_EQ(bdrv_type_hint(drive_table[drive_find_index(IF_FLOPPY, 0, 0)].device),
              BDRV_TYPE_FLOPPY);
    EXPECT_EQ(bdrv_removable(bdrv_find_device("ide1-cd0")), 1);
}

// With two units per IDE bus, the first two drives take units 0 and 1 of bus 0 and the third moves
// on to bus 1, unit 0.
TEST_F(DriveTable, FreeUnitsFillBusesInOrder)
{
    EXPECT_EQ(setup("if=ide"), -2);
    EXPECT_EQ(setup("if=ide"), -2);
    EXPECT_EQ(setup("if=ide"), -2);
    EXPECT_GE(drive_find_index(IF_IDE, 0, 0), 0);
    EXPECT_GE(drive_find_index(IF_IDE, 0, 1), 0);
    EXPECT_EQ(name_of(drive_find_index(IF_IDE, 1, 0)), "ide1-hd0");
    // A machine whose default interface is SCSI.
    EXPECT_EQ(setup("unit=4", nullptr, nullptr, 0, 1), -2);
    EXPECT_EQ(name_of(drive_find_index(IF_SCSI, 0, 4)), "scsi0-hd4");
}

TEST_F(DriveTable, ShortcutsAndDefaults)
{
    std::string iso = write_file(dir, "y.iso", "", 0, 2048 * 4);
    // The image arrives through the separate file argument here, not through a "file=" key in the
    // text.
    int hd = setup("index=0,media=disk", nullptr, image.c_str());
    int cd = setup("index=2,media=cdrom", nullptr, iso.c_str());
    ASSERT_GE(hd, 0);
    ASSERT_GE(cd, 0);
    EXPECT_EQ(name_of(hd), "ide0-hd0");
    EXPECT_EQ(name_of(cd), "ide1-cd0");
    EXPECT_STREQ(drive_table[cd].device->format->name, "raw");
    EXPECT_EQ(bdrv_type_hint(drive_table[cd].device), BDRV_TYPE_CDROM);
    // The default CD-ROM then duplicates the user's and is ignored.
    EXPECT_EQ(setup("index=2,media=cdrom"), -2);
    // The ignored duplicate returns -2 just like a new drive without medium, so only the count
    // shows that no third entry was made.
    EXPECT_EQ(drive_count, 2);
}

TEST_F(DriveTable, KeysAndHints)
{
    std::string opt = "file=" + image + ",cyls=1000,heads=16,secs=63,trans=lba,cache=none," +
                      "serial=ABCDEFGHIJKLMNOPQRSTUVWXYZ,werror=stop,format=raw";
    int idx = setup(opt.c_str());
    ASSERT_GE(idx, 0);
    BlockDevice *bs = drive_table[idx].device;
    int c, h, s;
    bdrv_choose_chs(bs, &c, &h, &s);
    EXPECT_EQ(c, 1000);
    EXPECT_EQ(h, 16);
    EXPECT_EQ(s, 63);
    EXPECT_EQ(bdrv_translation_hint(bs), BIOS_ATA_TRANSLATION_LBA);
    EXPECT_STREQ(drive_serial_of(bs), "ABCDEFGHIJKLMNOPQRST");   // 20 kept
    EXPECT_EQ(drive_error_action_of(bs), BLOCK_ERR_STOP_ANY);
    // The format was named in the options, so it does not count as raw found by probing.
    EXPECT_EQ(bs->probed_raw, 0);

    // With neither werror nor serial given, the drive stops only on a full disk and its serial is
    // empty.
    int plain = setup(("if=virtio,file=" + image).c_str());
    ASSERT_GE(plain, 0);
    EXPECT_EQ(drive_error_action_of(drive_table[plain].device), BLOCK_ERR_STOP_ENOSPC);
    EXPECT_STREQ(drive_serial_of(drive_table[plain].device), "");
    // A device that never entered the table gets the same defaults from both lookups, not a
    // failure.
    BlockDevice *stranger = bdrv_new_device("");
    EXPECT_EQ(drive_error_action_of(stranger), BLOCK_ERR_STOP_ENOSPC);
    EXPECT_STREQ(drive_serial_of(stranger), "");
    bdrv_destroy_device(stranger);

    // Removal frees the entry and the option slot for the next drive.
    int slots = drive_option_count;
    // The pointer is fetched before the removal, because the entry is given up while the device
    // lives on until it is destroyed.
    BlockDevice *removed = drive_table[plain].device;
    drive_remove_entry(removed);
    bdrv_destroy_device(removed);   // the caller's part
    EXPECT_EQ(drive_table[plain].used, 0);
    EXPECT_EQ(drive_option_count, slots - 1);
    EXPECT_EQ(drive_find_index(IF_VIRTIO, 0, 0), -1);
}

// Each row must fail with -1 and print exactly this text, newline included, so rewording a message
// means changing its row too. The geometry rows sit at the limits: 0 or 16384 cylinders, 17 heads
// and 64 sectors are refused. The request "format=?" also returns -1, although it only lists the
// formats, and the order of that list is part of the check.
TEST_F(DriveTable, ErrorsPrintTheirMessage)
{
    struct {
        const char *text;
        const char *message;
    } cases[] = {
        {"if=ide,colour=red", "vexa: unknown parameter 'colour' in 'if=ide,colour=red'\n"},
        {"if=ide,snapshot", "vexa: unknown parameter 'snapshot' in 'if=ide,snapshot'\n"},
        {"bus=-1", "vexa: 'bus=-1' invalid bus id\n"},
        {"unit=-2", "vexa: 'unit=-2' invalid unit id\n"},
        {"if=usb", "vexa: 'if=usb' unsupported bus type 'usb'\n"},
        {"if=IDE", "vexa: 'if=IDE' unsupported bus type 'IDE'\n"},
        {"index=-1", "vexa: 'index=-1' invalid index\n"},
        {"cyls=0,heads=16,secs=63", "vexa: 'cyls=0,heads=16,secs=63' invalid physical cyls number\n"},
        {"cyls=16384,heads=1,secs=1", "vexa: 'cyls=16384,heads=1,secs=1' invalid physical cyls number\n"},
        {"cyls=1,heads=17,secs=1", "vexa: 'cyls=1,heads=17,secs=1' invalid physical heads number\n"},
        {"cyls=1,heads=1,secs=64", "vexa: 'cyls=1,heads=1,secs=64' invalid physical secs number\n"},
        {"trans=lba", "vexa: 'trans=lba' trans must be used with cyls,heads and secs\n"},
        {"cyls=1,heads=1,secs=1,trans=big", "vexa: 'cyls=1,heads=1,secs=1,trans=big' invalid translation type\n"},
        {"media=cdrom,cyls=100,heads=16,secs=63", "vexa: 'media=cdrom,cyls=100,heads=16,secs=63' invalid physical CHS format\n"},
        {"media=tape", "vexa: 'media=tape' invalid media\n"},
        {"snapshot=yes", "vexa: 'snapshot=yes' invalid snapshot option\n"},
        {"cache=always", "vexa: invalid cache option\n"},
        {"format=qqq", "vexa: 'qqq' invalid format\n"},
        {"if=floppy,werror=stop", "werror is no supported by this format\n"},
        {"werror=panic", "vexa: 'panic' invalid write error action\n"},
        {"if=ide,addr=3", "addr is not supported by in 'if=ide,addr=3'\n"},
        {"index=1,unit=1", "vexa: 'index=1,unit=1' index cannot be used with bus and unit\n"},
        {"if=ide,unit=2", "vexa: 'if=ide,unit=2' unit 2 too big (max is 1)\n"},
        {"if=scsi,unit=7", "vexa: 'if=scsi,unit=7' unit 7 too big (max is 6)\n"},
        {"file=/no/such/image.img", "vexa: could not open disk image /no/such/image.img\n"},
        {"format=?", "vexa: Supported formats: chain vcow vmdk dmg vpc vvfat vcow2 host_device raw\n"},
    };
    for (auto &c : cases) {
        std::string err;
        // EXPECT lets the remaining rows run after a mismatch, and the option text tells which row
        // it was.
        EXPECT_EQ(setup(c.text, &err), -1) << c.text;
        EXPECT_EQ(err, c.message);
    }
}

TEST_F(DriveTable, KeyNeedingDriveHoldsAutostart)
{
    std::string hdr = chain_header("", true);
    std::string enc = write_file(dir, "enc.img", hdr.data(), hdr.size());
    // Set to 1 first, so that the 0 seen afterwards can only come from setting up the encrypted
    // drive.
    autostart = 1;
    ASSERT_GE(setup(("if=virtio,file=" + enc).c_str()), 0);
    EXPECT_EQ(autostart, 0);
    // The fixture does not restore this global, so the test puts it back for those that follow.
    autostart = 1;
}

TEST_F(DriveTable, NextOfKindAndScsiBuses)
{
    std::string a = "if=virtio,file=" + image;
    ASSERT_GE(setup(a.c_str()), 0);
    ASSERT_GE(setup(a.c_str()), 0);
    BlockDevice *v0 = bdrv_find_device("virtio0"), *v1 = bdrv_find_device("virtio1");
    // Each call hands out the next drive of the interface that was not yet taken; when none is
    // left, or none ever existed, the result is null.
    EXPECT_EQ(drive_take_next_of_kind(nullptr, IF_VIRTIO), v0);
    EXPECT_EQ(drive_take_next_of_kind(nullptr, IF_VIRTIO), v1);
    EXPECT_EQ(drive_take_next_of_kind(nullptr, IF_VIRTIO), nullptr);
    EXPECT_EQ(drive_take_next_of_kind(nullptr, IF_SD), nullptr);

    // Unit 5 is set up before unit 1, so the expected order 1, 5 shows that attaching follows unit
    // numbers and not the order of setup.
    setup("if=scsi,bus=0,unit=5");
    setup("if=scsi,bus=0,unit=1");
    setup("if=scsi,bus=1,unit=0");
    // Being static, the list can be used by the lambda without a capture; it also outlives the
    // test body, hence the clear before use.
    static std::vector<std::pair<BlockDevice *, int>> attached;
    attached.clear();
    auto attach = [](DeviceState *, BlockDevice *bs, int unit) { attached.push_back({bs, unit}); };
    scsi_bus_attach_drives(nullptr, attach);
    ASSERT_EQ(attached.size(), 2u);
    EXPECT_EQ(attached[0].first, bdrv_find_device("scsi0-hd1"));
    EXPECT_EQ(attached[0].second, 1);
    EXPECT_EQ(attached[1].second, 5);
    attached.clear();
    scsi_bus_attach_drives(nullptr, attach);   // the next controller gets bus 1
    ASSERT_EQ(attached.size(), 1u);
    EXPECT_EQ(attached[0].first, bdrv_find_device("scsi1-hd0"));
}

TEST_F(DriveTable, CommitAllReachesEveryDrive)
{
    std::string base(64 * 512, 'B');
    write_file(dir, "base.img", base.data(), base.size());
    std::string hdr = chain_header("base.img");
    std::string child = write_file(dir, "child.img", hdr.data(), hdr.size());
    int idx = setup(("file=" + child).c_str());
    ASSERT_GE(idx, 0);
    BlockDevice *bs = drive_table[idx].device;
    uint8_t sector[512];
    memset(sector, 'C', sizeof(sector));
    // This write lands in the child image; the base keeps its 'B' bytes until the commit.
    ASSERT_EQ(bdrv_write_sectors(bs, 2, sector, 1), 0);
    setup("if=floppy");   // a drive without medium is passed over
    drive_commit_all();
    // Reading the backing device directly bypasses the child, so a 'C' here must have been
    // committed.
    ASSERT_EQ(bdrv_read_sectors(bs->backing, 2, sector, 1), 0);
    EXPECT_EQ(sector[0], 'C');
}

TEST_F(DriveTable, OptionSlotsAreReused)
{
    // Slots are handed out from 0 upwards. The options are only stored, never set up, so no drives
    // come into being.
    for (int i = 0; i < MAX_DRIVE_OPTIONS; i++)
        ASSERT_EQ(drive_option_add(nullptr, "index=%d,if=floppy", i), i);
    testing::internal::CaptureStderr();
    EXPECT_EQ(drive_option_add(nullptr, "if=ide"), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "vexa: too many drives\n");
    // A slot in the middle is freed, and the next option must fill that gap, while the slots
    // around it keep their numbers.
    drive_option_release(7);
    EXPECT_EQ(drive_option_count, MAX_DRIVE_OPTIONS - 1);
    EXPECT_EQ(drive_option_add(nullptr, "if=ide"), 7);
    EXPECT_STREQ(drive_options[7].text, "if=ide");
}

}   // namespace
