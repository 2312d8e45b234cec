// The read-only view: its geometry, its names, and the whole disk as
// dosfstools and mtools read it, compared with the host folder.
#include "vvfat_fixture.h"

#include <gmock/gmock.h>

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

struct ViewCase {
    const char *options;     // between "fat:" and the folder
    int first_sectors;
    int fat_bits;
    // With fat_sectors 0 these four are not compared; the FAT width, the disk size and the tools'
    // checks still are.
    uint32_t fat_sectors, data_start, cluster_total, total_sectors;
    int64_t sector_count;
    int extra_root_files;    // files beyond what two root clusters hold
};

void PrintTo(const ViewCase &c, std::ostream *os)
{
    *os << "\"" << c.options << "\" +" << c.extra_root_files;
}

class VvfatViews : public VvfatTest, public ::testing::WithParamInterface<ViewCase> {};

// Two outside readers judge the same dump: fsck.fat checks the structure of the volume cut out of
// it, and mtools reads the names and contents at the partition's offset.
TEST_P(VvfatViews, FsckAndMtoolsSeeTheHostTree)
{
    const ViewCase &c = GetParam();
    setenv("MTOOLS_SKIP_CHECK", "1", 1);
    // Has to equal the view's cluster size, 2 sectors on a floppy and 16 on a hard disk, so that
    // cluster.bin fills one cluster exactly and cluster+1.bin spills one byte into a second.
    uint32_t cluster_size = (c.first_sectors == 1 ? 2 : 16) * SECTOR_SIZE;
    make_sample_tree(root, cluster_size);
    for (int i = 0; i < c.extra_root_files; i++)
        spit(root + "/root file number " + std::to_string(i) + ".dat", std::to_string(i));
    BlockDevice *bs = open_view(std::string("fat:") + c.options + root);
    ASSERT_NE(bs, nullptr);
    VvfatState *s = vvfat_of(bs);
    EXPECT_EQ(s->fat_bits, c.fat_bits);
    EXPECT_EQ(s->first_sectors_count, (uint32_t)c.first_sectors);
    if (c.fat_sectors) {
        EXPECT_EQ(s->fat_sectors, c.fat_sectors);
        EXPECT_EQ(s->data_start_sector, c.data_start);
        EXPECT_EQ(s->cluster_total, c.cluster_total);
        EXPECT_EQ(s->total_sectors, c.total_sectors);
    }
    EXPECT_EQ(bs->sector_count, c.sector_count);
    EXPECT_EQ(bdrv_read_only(bs), 1);

    std::string img = dump(bs);
    RunResult fsck = run_program("/usr/sbin/fsck.fat", {"-n", volume_of(img, c.first_sectors)});
    EXPECT_EQ(fsck.status, 0) << fsck.out << fsck.err;
    // This word in the output fails the test even when the exit status is 0.
    EXPECT_THAT(fsck.out, Not(HasSubstr("differ"))) << fsck.out;

    RunResult dirs = mtool("mdir", img, c.first_sectors, {"-/", "-a", "::"});
    ASSERT_EQ(dirs.status, 0) << dirs.err;
    for (const char *name : {"A rather long file name.text", "Sub Folder", "cluster+1.bin", "note.md",
                             "empty dir", "empty.txt"})
        EXPECT_THAT(dirs.out, HasSubstr(name));

    // Every byte of every file, through mtools, against the host's.
    std::string out = dir + "/copied";
    mkdir(out.c_str(), 0755);
    RunResult copy = mtool("mcopy", img, c.first_sectors, {"-s", "-n", "::/*", out + "/"});
    ASSERT_EQ(copy.status, 0) << copy.err;
    // diff -r also reports names found on one side only, so a lost or extra file fails like a
    // changed byte. The copy lies beside the shared folder, not in it.
    RunResult diff = run_program("/usr/bin/diff", {"-r", root, out});
    EXPECT_EQ(diff.status, 0) << diff.out << diff.err;
}

// Where given, the numbers hang together: the data starts after first_sectors and two FATs, and
// the clusters fill the rest. Default: 64 + 2 * 252 = 568 and 568 + 64476 * 16 = 1032184. Floppy:
// 1 + 2 * 9 = 19 and 19 + 2870 * 2 = 5759.
INSTANTIATE_TEST_SUITE_P(
    Kinds, VvfatViews,
    ::testing::Values(ViewCase{"", 64, 16, 252, 568, 64476, 1032184, 1032192, 0},
                      ViewCase{"floppy:", 1, 12, 9, 19, 2870, 5759, 5760, 0},
                      ViewCase{"12:", 64, 12, 1, 66, 175, 2866, 1032192, 0},
                      ViewCase{"32:", 64, 32, 0, 0, 0, 0, 1032192, 0},
                      // 100 long names need about 300 root entries: more than 64.
                      ViewCase{"floppy:", 1, 12, 0, 0, 0, 0, 5760, 100},
                      ViewCase{"16:", 64, 16, 0, 0, 0, 0, 1032192, 600}),
    [](const auto &info) {
        // The colon has to go, as gtest names take letters, digits and underscores. "floppy:"
        // becomes "floppy"; "default" has no colon, so it loses its t and gets it back below.
        std::string n = *info.param.options ? info.param.options : "default";
        n.pop_back();
        if (n == "defaul")
            n = "default";
        // Names must be unique, and "floppy:" occurs twice.
        return n + (info.param.extra_root_files ? "BigRoot" : "");
    });

class VvfatView : public VvfatTest {
protected:
    // The 11 short-name bytes of the entry whose long name is NAME.
    static std::string short_name_of(VvfatState *s, const std::string &name, int *long_entries = nullptr)
    {
        for (size_t i = 0; i < s->directory.size(); i++) {
            const FatDirEntry &e = s->directory[i];
            // The first stored entry of a long name has the 0x40 flag and, in its low six bits,
            // the number of entries. It holds the end of the name, so the pieces are joined
            // backwards from n - 1.
            if (e.attributes != FAT_ATTR_LONG_NAME || !(e.name[0] & 0x40))
                continue;
            int n = e.name[0] & 0x3f;
            std::string got;
            for (int k = n - 1; k >= 0; k--) {
                const uint8_t *b = reinterpret_cast<const uint8_t *>(&s->directory[i + k]);
                // Byte offsets of an entry's 13 two-byte characters. Taking the low byte and
                // skipping 0 and 0xff as end and padding suits the ASCII names used here.
                static const int pos[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
                for (int p : pos)
                    if (b[p] != 0xff && b[p])
                        got += (char)b[p];
            }
            // The lengths must agree too, or a longer name with the same beginning would match.
            if (got.compare(0, name.size(), name.substr(0, 129)) == 0 && got.size() == std::min<size_t>(name.size(), 129)) {
                if (long_entries)
                    *long_entries = n;
                // The short entry directly follows its n long ones, and each of those carries its
                // checksum.
                const FatDirEntry &sh = s->directory[i + n];
                EXPECT_EQ(e.reserved[1], vvfat_name_checksum(&sh));
                return std::string(reinterpret_cast<const char *>(sh.name), 11);
            }
        }
        // Not 11 bytes long, so the caller's comparison fails.
        return "?";
    }
};

// The base gives eight characters with dots as '_', and the last extension is kept:
// "archive.tar.gz" becomes ARCHIVE_ and GZ. The three Report files would all be REPORT_F, so two
// of them get a digit in the last place.
TEST_F(VvfatView, ShortNamesAreUniqueWithinAFolderOnly)
{
    mkdir((root + "/a").c_str(), 0755);
    mkdir((root + "/b").c_str(), 0755);
    struct {
        const char *host;
        const char *short_name;
    } cases[] = {
        {"Report.final.txt", "REPORT_FTXT"}, {"Report.finished.txt", "REPORT_0TXT"},
        {"Report.fx.txt", "REPORT_1TXT"},    {".profile", "_PROFILE   "},
        {"archive.tar.gz", "ARCHIVE_GZ "},   {"a/Readme.txt", "README  TXT"},
        {"b/Readme.txt", "README  TXT"},
    };
    for (auto &c : cases)
        spit(root + "/" + c.host, "x");
    BlockDevice *bs = open_view("fat:" + root);
    ASSERT_NE(bs, nullptr);
    for (auto &c : cases) {
        std::string base = c.host;
        if (base.find('/') != std::string::npos)
            base = base.substr(base.find('/') + 1);
        EXPECT_EQ(short_name_of(vvfat_of(bs), base), c.short_name) << c.host;
    }
}

TEST_F(VvfatView, LongNamesTakeAtMost129CharactersInTenEntries)
{
    std::string n200(200, 'n'), n13 = "thirteen.char";
    spit(root + "/" + n200, "x");
    spit(root + "/" + n13, "y");
    BlockDevice *bs = open_view("fat:" + root);
    ASSERT_NE(bs, nullptr);
    int entries = 0;
    short_name_of(vvfat_of(bs), n200, &entries);
    // Nine entries hold 117 characters and the tenth the other 12. The 13-character name below
    // fills one entry exactly and needs no second one for a terminator.
    EXPECT_EQ(entries, 10);
    short_name_of(vvfat_of(bs), n13, &entries);
    EXPECT_EQ(entries, 1);
}

TEST_F(VvfatView, BootSectorCountsTheVolumeAndTheTailReadsZeros)
{
    BlockDevice *bs = open_view("fat:" + root);
    ASSERT_NE(bs, nullptr);
    uint8_t mbr[SECTOR_SIZE], boot[SECTOR_SIZE], tail[8 * SECTOR_SIZE];
    ASSERT_EQ(bdrv_read_sectors(bs, 0, mbr, 1), 0);
    ASSERT_EQ(bdrv_read_sectors(bs, 63, boot, 1), 0);
    uint32_t part_start, part_len, vol_len;
    // The first partition entry starts at byte 446, with its type at 450, first sector at 454 and
    // length at 458. The boot sector keeps its 32-bit sector count at 32.
    memcpy(&part_start, mbr + 454, 4);
    memcpy(&part_len, mbr + 458, 4);
    memcpy(&vol_len, boot + 32, 4);
    EXPECT_EQ(part_start, 63u);
    EXPECT_EQ(part_len, 1032184u - 63);
    EXPECT_EQ(vol_len, part_len);
    // 1032183 / 1008 sectors per cylinder gives 1023, the largest cylinder ten bits can hold.
    EXPECT_EQ(mbr[450], 0x06);   // the last sector's cylinder, 1023, still fits
    memset(tail, 0xaa, sizeof(tail));
    ASSERT_EQ(bdrv_read_sectors(bs, 1032184, tail, 8), 0);
    EXPECT_EQ(std::string((char *)tail, sizeof(tail)), std::string(sizeof(tail), '\0'));
}

TEST_F(VvfatView, HostFilesThatChangeAfterOpen)
{
    std::string big(3 * 8192, 'b');
    spit(root + "/shrinks", big);
    spit(root + "/replaced", "data");
    BlockDevice *bs = open_view("fat:" + root);
    ASSERT_NE(bs, nullptr);
    VvfatState *s = vvfat_of(bs);
    // The mapping's begin counts clusters from 0 at the start of the data area, not from 2 as FAT
    // entries do.
    auto first_sector = [&](const char *name) {
        for (const VvfatMapping &m : s->mapping)
            if (m.path == root + "/" + name)
                return s->data_start_sector + (int64_t)m.begin * s->cluster_sectors;
        return (int64_t)-1;
    };
    uint8_t buf[16 * SECTOR_SIZE];
    // Cluster 0 of the shrunk file is cached now; cluster 1 lies past the host's end.
    ASSERT_EQ(bdrv_read_sectors(bs, first_sector("shrinks"), buf, 16), 0);
    spit(root + "/shrinks", "tiny");
    memset(buf, 0xaa, sizeof(buf));
    // This cluster starts at byte 8192 of a file now 4 bytes long: the read succeeds and gives
    // zeros, not the old data.
    ASSERT_EQ(bdrv_read_sectors(bs, first_sector("shrinks") + 16, buf, 16), 0);
    EXPECT_EQ(std::string((char *)buf, sizeof(buf)), std::string(sizeof(buf), '\0'));

    unlink((root + "/replaced").c_str());
    mkdir((root + "/replaced").c_str(), 0755);   // open works, reading fails
    // Unlike the shrunk file, a host read that fails must come back as an error.
    EXPECT_LT(bdrv_read_sectors(bs, first_sector("replaced"), buf, 1), 0);
}

TEST_F(VvfatView, LinkToAnAncestorIsLeftOut)
{
    setenv("MTOOLS_SKIP_CHECK", "1", 1);
    mkdir((root + "/d").c_str(), 0755);
    spit(root + "/d/f", "f");
    // Both links lead back to the shared folder, so following them would nest the tree without
    // end.
    ASSERT_EQ(symlink("..", (root + "/d/up").c_str()), 0);
    ASSERT_EQ(symlink(".", (root + "/self").c_str()), 0);
    BlockDevice *bs = open_view("fat:" + root);
    ASSERT_NE(bs, nullptr);
    std::string img = dump(bs);
    RunResult ls = mtool("mdir", img, 64, {"-/", "-b", "::"});
    EXPECT_THAT(ls.out, HasSubstr("::/d/f"));
    EXPECT_THAT(ls.out, Not(HasSubstr("up"))) << ls.out;
    EXPECT_THAT(ls.out, Not(HasSubstr("self"))) << ls.out;
}

TEST_F(VvfatView, OpenFailures)
{
    testing::internal::CaptureStderr();
    // Opened by hand, because open_view expects success; the list still lets TearDown destroy the
    // device.
    BlockDevice *bs = bdrv_new_device("");
    devices.push_back(bs);
    EXPECT_LT(bdrv_open(bs, ("fat:" + root + "/missing").c_str(), 0), 0);
    std::string many = root + "/many";
    mkdir(many.c_str(), 0755);
    std::string chunk(8192, 'z');
    for (int i = 0; i < 200; i++)   // 200 clusters of 16 sectors: more than ":12:" holds
        spit(many + "/f" + std::to_string(i), chunk);
    // Each file fills one cluster, and the FAT12 hard disk has 175 in all, as the geometry cases
    // above show.
    EXPECT_LT(bdrv_open(bs, ("fat:12:" + many).c_str(), 0), 0);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_THAT(err, HasSubstr("Could not read directory " + root + "/missing"));
    EXPECT_THAT(err, HasSubstr("Directory does not fit in FAT12 (capacity 1.44 MB)"));
}

} // namespace
