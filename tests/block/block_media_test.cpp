// Geometry guesses from real partition tables, media state and dispatch, and
// the text of the monitor's block information.
#include "block/block_media.h"
#include "block_fixture.h"
#include "monitor/monitor_print.h"

#include <gtest/gtest.h>

namespace {

// Partitions a sparse image with fdisk (first sector 63, last sector given)
// under the geometry it is told to use.
static bool fdisk_image(const std::string &path, int64_t bytes, int heads, int64_t last)
{
    if (truncate(path.c_str(), 0) < 0 && errno != ENOENT)
        return false;
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Growing the empty file leaves one hole that reads as zeros, so fdisk finds no old table even
    // when a caller passes the same path again.
    if (fd < 0 || ftruncate(fd, bytes) < 0)
        return false;
    close(fd);
    // The input answers fdisk's prompts in turn: n new, p primary, 1 its number, 63 the first
    // sector, then the last sector, and w to write. The status returned is fdisk's, as it ends the
    // pipeline.
    std::string cmd = "printf 'n\\np\\n1\\n63\\n" + std::to_string(last) +
                      "\\nw\\n' | fdisk -c=dos -H " + std::to_string(heads) + " -S 63 " + path;
    return run_program("/bin/sh", {"-c", cmd}).status == 0;
}

class Geometry : public ::testing::Test {
protected:
    void SetUp() override
    {
        block_test_formats_init();
        if (access("/usr/sbin/fdisk", X_OK) != 0 && access("/sbin/fdisk", X_OK) != 0)
            GTEST_SKIP() << "fdisk is not installed (scripts/setup.sh installs it)";
        dir = make_temp_dir();
        bs = bdrv_new_device("");
    }
    void TearDown() override
    {
        // gtest runs TearDown even when SetUp skipped the test, and a skip for lack of fdisk comes
        // before the device is made, so bs may still be null.
        if (bs)
            bdrv_destroy_device(bs);
    }
    std::string dir;
    BlockDevice *bs = nullptr;
};

TEST_F(Geometry, FromPartitionTableOrSize)
{
    // 16065 is 255 * 63 and 1008 is 16 * 63, the sectors per cylinder of the two tables. 100 MiB
    // is 204800 sectors, and 204800 / 1008 gives 203 cylinders; 5 GiB gives 10402. 100 KiB is 200
    // sectors, less than one cylinder, yet the expected count is 2.
    struct {
        const char *what;
        int64_t bytes;
        int heads;           // fdisk's geometry; 0: no table at all
        int64_t last;        // last sector of the partition
        int cyls, h, s, translation;
    } cases[] = {
        // Ends at head 254: the table's 255 heads are too many for the BIOS.
        {"255 heads, small", 100 << 20, 255, 12 * 16065 - 1, 203, 16, 63,
         BIOS_ATA_TRANSLATION_LARGE},
        {"255 heads, large", 5ll << 30, 255, 650ll * 16065 - 1, 10402, 16, 63,
         BIOS_ATA_TRANSLATION_LBA},
        // Ends at head 15, sector 63: the table's geometry holds.
        {"16 heads", 10 << 20, 16, 20 * 1008 - 1, 20, 16, 63, BIOS_ATA_TRANSLATION_NONE},
        {"empty 10 MiB", 10 << 20, 0, 0, 20, 16, 63, BIOS_ATA_TRANSLATION_AUTO},
        {"empty 100 KiB", 100 << 10, 0, 0, 2, 16, 63, BIOS_ATA_TRANSLATION_AUTO},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::string path = dir + "/disk.img";
        if (c.heads)
            ASSERT_TRUE(fdisk_image(path, c.bytes, c.heads, c.last));
        else
            write_file(dir, "disk.img", "", 0, c.bytes);
        ASSERT_EQ(bdrv_open(bs, path.c_str(), 0), 0);
        int cyls, heads, secs;
        bdrv_choose_chs(bs, &cyls, &heads, &secs);
        EXPECT_EQ(cyls, c.cyls);
        EXPECT_EQ(heads, c.h);
        EXPECT_EQ(secs, c.s);
        EXPECT_EQ(bdrv_translation_hint(bs), c.translation);
        // The guess became the hint.
        int hc, hh, hs;
        bdrv_geometry_hint(bs, &hc, &hh, &hs);
        EXPECT_EQ(hc, c.cyls);
        bdrv_close_image(bs);
        // The device is reused by the next case. A hint left from this one would win over the next
        // image's table, as GivenHintWins shows.
        bdrv_store_chs_hint(bs, 0, 0, 0);
        bdrv_store_translation_hint(bs, BIOS_ATA_TRANSLATION_AUTO);
    }
}

TEST_F(Geometry, GivenHintWins)
{
    // This table alone would give 20/16/63 with no translation, as in the "16 heads" case, so a
    // result of 1000 cylinders can come only from the hint.
    ASSERT_TRUE(fdisk_image(dir + "/d.img", 10 << 20, 16, 20 * 1008 - 1));
    ASSERT_EQ(bdrv_open(bs, (dir + "/d.img").c_str(), 0), 0);
    bdrv_store_chs_hint(bs, 1000, 16, 63);
    int c, h, s;
    bdrv_choose_chs(bs, &c, &h, &s);
    EXPECT_EQ(c, 1000);
    EXPECT_EQ(h, 16);
    EXPECT_EQ(s, 63);
    EXPECT_EQ(bdrv_translation_hint(bs), BIOS_ATA_TRANSLATION_AUTO);   // table never read
}

static int changes;
static void on_change(void *)
{
    changes++;
}

TEST(BlockMedia, LockEjectAndDispatch)
{
    block_test_formats_init();
    std::string dir = make_temp_dir();
    std::string path = write_file(dir, "cd.iso", "", 0, 8192);
    BlockDevice *bs = bdrv_new_device("");
    bdrv_store_type_hint(bs, BDRV_TYPE_CDROM);
    EXPECT_EQ(bdrv_removable(bs), 1);
    EXPECT_EQ(bdrv_medium_present(bs), 0);
    ASSERT_EQ(bdrv_open(bs, path.c_str(), 0), 0);
    EXPECT_EQ(bdrv_medium_present(bs), 1);
    // Reading the flag clears it: the open set it, the first call reports it and the second finds
    // nothing new.
    EXPECT_EQ(bdrv_consume_medium_change(bs), 1);
    EXPECT_EQ(bdrv_consume_medium_change(bs), 0);

    changes = 0;
    // Registered after the open, so the count below starts with the ejects.
    bdrv_on_change(bs, on_change, nullptr);
    bdrv_set_medium_lock(bs, 1);
    // A locked medium refuses the eject and stays open. The count of 1 further down also shows
    // that this refused try did not call on_change.
    EXPECT_EQ(bdrv_eject_medium(bs, 1), -EBUSY);
    EXPECT_NE(bs->format, nullptr);
    bdrv_set_medium_lock(bs, 0);
    EXPECT_EQ(bdrv_eject_medium(bs, 1), 0);
    EXPECT_EQ(bs->format, nullptr);
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(bdrv_consume_medium_change(bs), 1);

    SnapshotEntry sn = {};
    SnapshotEntry *list = nullptr;
    uint8_t buf[16];
    // With no medium the answer is -ENODEV. Once the raw image is open again, the same call gives
    // BLK_ENOTSUP, so callers can tell an empty drive from a format without snapshots.
    EXPECT_EQ(bdrv_snapshot_take(bs, &sn), -ENODEV);
    EXPECT_EQ(bdrv_length_bytes(bs), -ENODEV);
    ASSERT_EQ(bdrv_open(bs, path.c_str(), 0), 0);
    EXPECT_EQ(bdrv_snapshot_take(bs, &sn), BLK_ENOTSUP);
    EXPECT_EQ(bdrv_snapshot_list(bs, &list), BLK_ENOTSUP);
    EXPECT_EQ(bdrv_vmstate_write(bs, buf, 0, 16), BLK_ENOTSUP);
    EXPECT_EQ(bdrv_length_bytes(bs), 8192);
    uint64_t count;
    bdrv_sector_count(bs, &count);
    EXPECT_EQ(count, 16u);
    int run;
    // The run is cut at the end of the 16-sector image: from sector 10, 100 are asked for and 16 -
    // 10 = 6 remain. A start at sector 16 is already past the end and gives 0.
    EXPECT_EQ(bdrv_allocated_range(bs, 10, 100, &run), 1);
    EXPECT_EQ(run, 6);
    EXPECT_EQ(bdrv_allocated_range(bs, 16, 1, &run), 0);
    EXPECT_EQ(bdrv_device_control(bs, 0, nullptr), BLK_ENOTSUP);
    bdrv_on_change(bs, nullptr, nullptr);
    bdrv_destroy_device(bs);
}

static void collect(void *opaque, const char *text, size_t len)
{
    // Appends by length, so the text need not end in a zero byte, and one listing may arrive in
    // several pieces.
    static_cast<std::string *>(opaque)->append(text, len);
}

TEST(BlockInfo, Sizes)
{
    // Units step by 1024, but a value moves to a unit from 1000 on, so 1000 bytes print as 1.0K.
    // One decimal shows below 10 units. 1023999 is one byte short of 1000 * 1024 and stays in K,
    // rounded to 1000K; T is the last unit and keeps growing.
    struct {
        int64_t bytes;
        const char *text;
    } cases[] = {
        {0, "0"},       {999, "999"},     {1000, "1.0K"},         {10240, "10K"},
        {1048576, "1.0M"}, {1023999, "1000K"}, {5ll << 40, "5.0T"}, {2000ll << 40, "2000T"},
    };
    for (auto &c : cases) {
        char buf[32];
        EXPECT_STREQ(bdrv_format_size(buf, sizeof(buf), c.bytes), c.text) << c.bytes;
    }
}

TEST(BlockInfo, SnapshotLines)
{
    char line[256];
    // A null entry asks for the heading line.
    bdrv_snapshot_format_line(line, sizeof(line), nullptr);
    EXPECT_STREQ(line, "ID        TAG                 VM SIZE                DATE       VM CLOCK");
    SnapshotEntry sn = {};
    strcpy(sn.id, "1");
    strcpy(sn.tag, "boot");
    sn.vm_state_size = 10240;
    sn.date_seconds = 0;
    sn.vm_clock_ns = 3723004000000ull;   // 1:02:03.004
    bdrv_snapshot_format_line(line, sizeof(line), &sn);
    std::string s = line;
    // The date between the two checked pieces depends on the local time zone, so only its width is
    // tested: 72 - 37 - 15 leaves 20 columns.
    EXPECT_EQ(s.substr(0, 37), "1         boot                    10K");
    EXPECT_EQ(s.substr(s.size() - 15), "   01:02:03.004");
    EXPECT_EQ(s.size(), 72u);
}

TEST(BlockInfo, DeviceListAndStats)
{
    block_test_formats_init();
    std::string dir = make_temp_dir();
    std::string path = write_file(dir, "my disk \"1\".img", "", 0, 4096);
    // Only the devices made here are listed: earlier tests destroyed theirs.
    BlockDevice *fd = bdrv_new_device("floppy0");
    bdrv_store_type_hint(fd, BDRV_TYPE_FLOPPY);
    BlockDevice *hd = bdrv_new_device("ide0-hd0");
    ASSERT_EQ(bdrv_open(hd, path.c_str(), 0), 0);
    // Set by hand, so the statistics have known values without real I/O.
    hd->rd_bytes = 1024;
    hd->rd_operations = 2;

    std::string out;
    MonitorSink sink = {collect, &out};
    bdrv_print_devices(&sink);
    // Spaces and quotes in the file name are printed with a backslash before them. The folder part
    // is expected unchanged.
    std::string escaped = dir + "/my\\ disk\\ \\\"1\\\".img";
    EXPECT_EQ(out, "floppy0: type=floppy removable=1 locked=0 [not inserted]\n"
                   "ide0-hd0: type=hd removable=0 file=" + escaped + " ro=0 drv=raw encrypted=0\n");
    // collect appends, so the device list must go before the statistics are gathered.
    out.clear();
    bdrv_print_stats(&sink);
    EXPECT_EQ(out, "floppy0: rd_bytes=0 wr_bytes=0 rd_operations=0 wr_operations=0\n"
                   "ide0-hd0: rd_bytes=1024 wr_bytes=0 rd_operations=2 wr_operations=0\n");
    bdrv_destroy_device(fd);
    bdrv_destroy_device(hd);
}

}   // namespace
