// Write-back: mtools changes a raw copy of the view, the changed sectors go
// back into the device, and the host folder must follow; crafted sectors
// and refused writes must leave the host alone.
#include "vvfat_fixture.h"

#include <gmock/gmock.h>

namespace {

using ::testing::HasSubstr;

class VvfatWrite : public VvfatTest {
protected:
    void SetUp() override
    {
        VvfatTest::SetUp();
        setenv("MTOOLS_SKIP_CHECK", "1", 1);
        outside = dir + "/outside.txt";
        spit(outside, "keep me");
    }
    BlockDevice *open_rw()
    {
        return open_view("fat:rw:floppy:" + root);
    }
    // Runs an mtools command on a fresh copy of the view and replays it.
    void guest(BlockDevice *bs, const std::string &tool, std::vector<std::string> args)
    {
        std::string img = dump(bs);
        RunResult r = mtool(tool, img, vvfat_of(bs)->first_sectors_count, args);
        ASSERT_EQ(r.status, 0) << tool << ": " << r.out << r.err;
        replay(bs, img);
    }
    // The view passes fsck.fat and nothing outside the folder changed.
    void expect_clean(BlockDevice *bs)
    {
        RunResult fsck = run_program("/usr/sbin/fsck.fat", {"-n", volume_of(dump(bs, "check.img"), 1)});
        EXPECT_EQ(fsck.status, 0) << fsck.out;
        EXPECT_EQ(slurp(outside), "keep me");
        RunResult ls = run_program("/bin/ls", {"-a", dir});
        EXPECT_EQ(ls.out, ".\n..\ncheck.img\ncheck.img.vol\ndisk.img\noutside.txt\nshare\n") << ls.out;
    }
    std::string outside;
};

TEST_F(VvfatWrite, MtoolsChangesReachTheHostFolder)
{
    make_sample_tree(root, 1024);
    spit(root + "/grow.txt", "start\n");
    BlockDevice *bs = open_rw();
    ASSERT_NE(bs, nullptr);
    EXPECT_EQ(bdrv_read_only(bs), 0);
    std::string local = dir + "/new file.txt";
    std::string content(5000, 'q');
    spit(local, content);

    guest(bs, "mcopy", {local, "::/new file.txt"});
    EXPECT_TRUE(slurp(root + "/new file.txt") == content);
    unlink(local.c_str());

    guest(bs, "mmd", {"::/made"});
    guest(bs, "mmd", {"::/made/inner"});
    spit(dir + "/x", "inner file\n");
    guest(bs, "mcopy", {dir + "/x", "::/made/inner/x.txt"});
    unlink((dir + "/x").c_str());
    EXPECT_EQ(slurp(root + "/made/inner/x.txt"), "inner file\n");

    guest(bs, "mren", {"::/new file.txt", "::/renamed.txt"});
    EXPECT_FALSE(exists(root + "/new file.txt"));
    EXPECT_TRUE(slurp(root + "/renamed.txt") == content);

    guest(bs, "mren", {"::/made", "::/moved"});
    EXPECT_EQ(slurp(root + "/moved/inner/x.txt"), "inner file\n");
    EXPECT_FALSE(exists(root + "/made"));

    // Overwritten with a longer file: the host file is rewritten to the new size.
    std::string longer(3000, 'g');
    spit(dir + "/g", longer);
    guest(bs, "mcopy", {"-o", dir + "/g", "::/grow.txt"});
    unlink((dir + "/g").c_str());
    EXPECT_TRUE(slurp(root + "/grow.txt") == longer);

    guest(bs, "mdel", {"::/renamed.txt"});
    EXPECT_FALSE(exists(root + "/renamed.txt"));
    guest(bs, "mdeltree", {"::/moved"});
    EXPECT_FALSE(exists(root + "/moved"));

    EXPECT_EQ(slurp(root + "/one"), "x");
    EXPECT_EQ(slurp(root + "/Sub Folder/deeper/note.md"), "deep\n");
    expect_clean(bs);
}

TEST_F(VvfatWrite, NamesLongerThanTheViewShowsAreKept)
{
    std::string name(200, 'n'), dname = std::string(150, 'd');
    spit(root + "/" + name, "long");
    mkdir((root + "/" + dname).c_str(), 0755);
    spit(root + "/" + dname + "/in.txt", "in");
    BlockDevice *bs = open_rw();
    ASSERT_NE(bs, nullptr);
    spit(dir + "/n", "other");
    guest(bs, "mcopy", {dir + "/n", "::/other.txt"});
    unlink((dir + "/n").c_str());
    EXPECT_EQ(slurp(root + "/other.txt"), "other");
    EXPECT_EQ(slurp(root + "/" + name), "long");
    EXPECT_EQ(slurp(root + "/" + dname + "/in.txt"), "in");
}

TEST_F(VvfatWrite, Fat32RootIsAChainTheGuestCanGrow)
{
    BlockDevice *bs = open_view("fat:rw:32:" + root);
    ASSERT_NE(bs, nullptr);
    // More entries than the root's two clusters hold: the guest extends its chain.
    std::string batch = dir + "/batch";
    mkdir(batch.c_str(), 0755);
    std::vector<std::string> args = {"-s"};
    for (int i = 0; i < 90; i++) {
        std::string name = "a file with a long name " + std::to_string(i) + ".txt";
        spit(batch + "/" + name, std::to_string(i));
        args.push_back(batch + "/" + name);
    }
    args.push_back("::/");
    guest(bs, "mcopy", args);
    for (int i = 0; i < 90; i++)
        EXPECT_EQ(slurp(root + "/a file with a long name " + std::to_string(i) + ".txt"), std::to_string(i));
    VvfatState *s = vvfat_of(bs);
    int root_clusters = 1;
    for (uint32_t c = 2; vvfat_fat_get(s, s->fat, c) < 0x0ffffff8; c = vvfat_fat_get(s, s->fat, c))
        root_clusters++;
    EXPECT_GT(root_clusters, 2);
    RunResult fsck = run_program("/usr/sbin/fsck.fat", {"-n", volume_of(dump(bs, "check.img"), 64)});
    EXPECT_EQ(fsck.status, 0) << fsck.out;
}

TEST_F(VvfatWrite, DeletionRemovesOnlyWhatTheGuestRemoved)
{
    spit(root + "/a.txt", "a");
    spit(root + "/b.txt", "b");
    mkdir((root + "/d").c_str(), 0755);
    spit(root + "/d/c.txt", "c");
    BlockDevice *bs = open_rw();
    ASSERT_NE(bs, nullptr);
    // One write-back sees a.txt gone and a new file in its directory slot.
    std::string img = dump(bs);
    ASSERT_EQ(mtool("mdel", img, 1, {"::/a.txt"}).status, 0);
    spit(dir + "/n", "new");
    ASSERT_EQ(mtool("mcopy", img, 1, {dir + "/n", "::/n.txt"}).status, 0);
    unlink((dir + "/n").c_str());
    replay(bs, img);
    EXPECT_FALSE(exists(root + "/a.txt"));
    EXPECT_EQ(slurp(root + "/n.txt"), "new");
    EXPECT_EQ(slurp(root + "/b.txt"), "b");
    EXPECT_EQ(slurp(root + "/d/c.txt"), "c");

    // Deleted and made again under the same name: the new one stays.
    img = dump(bs);
    ASSERT_EQ(mtool("mdel", img, 1, {"::/b.txt"}).status, 0);
    spit(dir + "/n", "second b");
    ASSERT_EQ(mtool("mcopy", img, 1, {dir + "/n", "::/b.txt"}).status, 0);
    unlink((dir + "/n").c_str());
    replay(bs, img);
    EXPECT_EQ(slurp(root + "/b.txt"), "second b");
    EXPECT_EQ(slurp(root + "/d/c.txt"), "c");

    // Emptied is not removed: the entry stays with size 0 and no cluster.
    spit(dir + "/empty", "");
    guest(bs, "mcopy", {"-o", dir + "/empty", "::/b.txt"});
    unlink((dir + "/empty").c_str());
    EXPECT_TRUE(exists(root + "/b.txt"));
    EXPECT_EQ(slurp(root + "/b.txt"), "");

    // A folder emptied and removed in one write-back: its written cluster is free.
    img = dump(bs);
    ASSERT_EQ(mtool("mdel", img, 1, {"::/d/c.txt"}).status, 0);
    ASSERT_EQ(mtool("mrd", img, 1, {"::/d"}).status, 0);
    replay(bs, img);
    EXPECT_FALSE(exists(root + "/d"));
    EXPECT_TRUE(exists(root + "/b.txt"));
    expect_clean(bs);
}

// Renames the long name of the root entry whose name starts with FROM to the
// 8-bit characters of TO, keeping its checksum; the crafted copy's path.
std::string craft_long_name(const std::string &img, const std::string &from, const std::string &to)
{
    std::string data = slurp(img);
    static const int pos[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
    size_t root_dir = 19 * SECTOR_SIZE;   // the floppy's root directory
    for (size_t off = root_dir; off < root_dir + 14 * SECTOR_SIZE; off += 32) {
        uint8_t *b = reinterpret_cast<uint8_t *>(&data[off]);
        if (b[11] != 0x0f || b[0] != 0x41 || b[1] != (uint8_t)from[0] || b[3] != (uint8_t)from[1])
            continue;
        for (int j = 0; j < 13; j++) {
            uint16_t c = j < (int)to.size() ? (uint8_t)to[j] : j == (int)to.size() ? 0 : 0xffff;
            b[pos[j]] = (uint8_t)c;
            b[pos[j] + 1] = (uint8_t)(c >> 8);
        }
        std::string out = img + ".crafted";
        spit(out, data);
        return out;
    }
    ADD_FAILURE() << "no long name " << from;
    return img;
}

TEST_F(VvfatWrite, CraftedNamesNeverLeaveTheFolder)
{
    spit(root + "/victim.txt", "victim");
    BlockDevice *bs = open_rw();
    ASSERT_NE(bs, nullptr);
    testing::internal::CaptureStderr();
    for (const std::string &to : {std::string(".."), std::string("."), std::string("a/b"),
                                  std::string("../outside.txt"), std::string("..\\x"),
                                  std::string("a\0b", 3)}) {
        std::string img = dump(bs);
        replay(bs, craft_long_name(img, "vi", to));
        EXPECT_EQ(slurp(root + "/victim.txt"), "victim") << to;
        replay(bs, img);   // the name back for the next case
    }
    // A new file whose short name holds a slash.
    std::string img = dump(bs);
    spit(dir + "/n", "sneaky");
    ASSERT_EQ(mtool("mcopy", img, 1, {dir + "/n", "::/SNEAKY.TXT"}).status, 0);
    unlink((dir + "/n").c_str());
    std::string data = slurp(img);
    size_t at = data.find("SNEAKY  TXT", 19 * SECTOR_SIZE);
    ASSERT_NE(at, std::string::npos);
    data[at + 2] = '/';
    spit(img, data);
    replay(bs, img);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_THAT(err, HasSubstr("refused name"));
    RunResult ls = run_program("/bin/ls", {"-a", root});
    EXPECT_EQ(ls.out, ".\n..\nvictim.txt\n");
    EXPECT_EQ(slurp(outside), "keep me");
    EXPECT_FALSE(exists(dir + "/b"));
    EXPECT_FALSE(exists(dir + "/x"));
}

// A guest appends to a file in its cluster and writes the data and the entry
// with the new size in either order, with a write-back between them: the
// host file ends with all the data, not the new size over zeros.
TEST_F(VvfatWrite, AppendReachesTheHostInEitherWriteOrder)
{
    for (bool data_first : {true, false}) {
        SCOPED_TRACE(data_first ? "data first" : "entry first");
        spit(root + "/hello.txt", "hello\n");
        BlockDevice *bs = open_rw();
        ASSERT_NE(bs, nullptr);
        VvfatState *s = vvfat_of(bs);
        int64_t data_sector = -1, entry = -1;
        for (const VvfatMapping &m : s->mapping)
            if (m.path == root + "/hello.txt")
                data_sector = s->data_start_sector + (int64_t)m.begin * s->cluster_sectors;
        for (size_t i = 0; i < s->directory.size(); i++)
            if (!memcmp(s->directory[i].name, "HELLO   TXT", 11))
                entry = (int64_t)i;
        ASSERT_GE(data_sector, 0);
        ASSERT_GE(entry, 0);
        const std::string text = "hello\nappended\n";
        uint8_t data[SECTOR_SIZE] = {};
        memcpy(data, text.data(), text.size());
        int64_t entry_sector = s->root_start_sector + entry / 16;
        uint8_t entries[SECTOR_SIZE];
        ASSERT_EQ(bdrv_read_sectors(bs, entry_sector, entries, 1), 0);
        FatDirEntry e;
        memcpy(&e, entries + 32 * (entry % 16), sizeof e);
        e.size = (uint32_t)text.size();
        memcpy(entries + 32 * (entry % 16), &e, sizeof e);
        for (int step = 0; step < 2; step++) {
            bool write_data = (step == 0) == data_first;
            ASSERT_EQ(bdrv_write_sectors(bs, write_data ? data_sector : entry_sector, write_data ? data : entries, 1), 0);
        }
        EXPECT_EQ(slurp(root + "/hello.txt"), text);
        uint8_t back[SECTOR_SIZE];
        ASSERT_EQ(bdrv_read_sectors(bs, data_sector, back, 1), 0);
        EXPECT_EQ(memcmp(back, data, SECTOR_SIZE), 0);
        dump(bs);
        expect_clean(bs);
        bdrv_destroy_device(bs);
        devices.pop_back();
        unlink((dir + "/check.img").c_str());
        unlink((dir + "/check.img.vol").c_str());
        unlink((dir + "/disk.img").c_str());
    }
}

TEST_F(VvfatWrite, RefusedWritesChangeNothing)
{
    spit(root + "/locked.txt", std::string(2048, 'L'));
    chmod((root + "/locked.txt").c_str(), 0444);
    spit(root + "/ro.txt", "read-only entry");
    BlockDevice *bs = open_rw();
    ASSERT_NE(bs, nullptr);
    VvfatState *s = vvfat_of(bs);
    int64_t locked = -1, ro_entry = -1;
    for (const VvfatMapping &m : s->mapping)
        if (m.path == root + "/locked.txt")
            locked = s->data_start_sector + (int64_t)m.begin * s->cluster_sectors;
    ASSERT_GE(locked, 0);
    uint8_t sector[SECTOR_SIZE];
    testing::internal::CaptureStderr();
    memset(sector, 0x5a, sizeof(sector));
    EXPECT_LT(bdrv_write_sectors(bs, 0, sector, 1), 0);
    EXPECT_LT(bdrv_write_sectors(bs, locked, sector, 1), 0);

    // Setting the read-only attribute changes a read-only entry: refused.
    std::string img = dump(bs);
    ASSERT_EQ(mtool("mattrib", img, 1, {"+r", "::/ro.txt"}).status, 0);
    for (size_t i = 0; i < s->directory.size(); i++)
        if (!memcmp(s->directory[i].name, "RO      TXT", 11))
            ro_entry = (int64_t)i;
    ASSERT_GE(ro_entry, 0);
    int64_t ro_sector = 19 + ro_entry / 16;
    std::string after = slurp(img);
    EXPECT_LT(bdrv_write_sectors(bs, ro_sector,
                                 reinterpret_cast<const uint8_t *>(&after[ro_sector * SECTOR_SIZE]), 1),
              0);

    // A long name with a character above 0xff.
    img = dump(bs);
    std::string data = slurp(img);
    uint8_t *lfn = nullptr;
    for (size_t off = 19 * SECTOR_SIZE; off < 33 * SECTOR_SIZE; off += 32)
        if (data[off + 11] == 0x0f && data[off] == 0x41 && data[off + 1] == 'l')
            lfn = reinterpret_cast<uint8_t *>(&data[off]);
    ASSERT_NE(lfn, nullptr);
    lfn[2] = 0x01;   // 'l' becomes U+016C
    size_t sec = (lfn - reinterpret_cast<uint8_t *>(&data[0])) / SECTOR_SIZE;
    EXPECT_LT(bdrv_write_sectors(bs, sec, reinterpret_cast<uint8_t *>(&data[sec * SECTOR_SIZE]), 1), 0);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_THAT(err, HasSubstr("Tried to write to write-protected file " + root + "/locked.txt"));
    EXPECT_THAT(err, HasSubstr("Warning: tried to write to write-protected file"));
    EXPECT_THAT(err, HasSubstr("Warning: non-ASCII filename"));
    EXPECT_EQ(slurp(root + "/locked.txt"), std::string(2048, 'L'));
    EXPECT_EQ(slurp(root + "/ro.txt"), "read-only entry");
}

TEST_F(VvfatWrite, HostFailureKeepsTheGuestsWritesAndRetries)
{
    BlockDevice *bs = open_rw();
    ASSERT_NE(bs, nullptr);
    mkdir((root + "/new.txt").c_str(), 0755);   // the host refuses to open it as a file
    std::string img = dump(bs);
    spit(dir + "/n", "guest data");
    ASSERT_EQ(mtool("mcopy", img, 1, {dir + "/n", "::/new.txt"}).status, 0);
    unlink((dir + "/n").c_str());
    testing::internal::CaptureStderr();
    replay(bs, img);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_THAT(err, HasSubstr("Could not open " + root + "/new.txt..."));
    EXPECT_THAT(err, HasSubstr("Error handling commits (-7)"));
    // The guest still reads its file.
    RunResult type = mtool("mtype", dump(bs, "again.img"), 1, {"::/new.txt"});
    EXPECT_EQ(type.out, "guest data");

    // The volume label renamed in the same write-back does not stop it.
    rmdir((root + "/new.txt").c_str());
    img = dump(bs);
    std::string boot = slurp(img).substr(0, SECTOR_SIZE);
    ASSERT_EQ(mtool("mlabel", img, 1, {"::OTHER"}).status, 0);
    std::string labelled = slurp(img);
    labelled.replace(0, SECTOR_SIZE, boot);   // the boot sector is not the guest's to change
    spit(img, labelled);
    replay(bs, img);
    EXPECT_EQ(slurp(root + "/new.txt"), "guest data");
}

TEST_F(VvfatWrite, CommitRunsTheWriteBack)
{
    spit(root + "/a.txt", "a");
    BlockDevice *bs = open_rw();
    ASSERT_NE(bs, nullptr);
    // The guest's data cluster without its entry: nothing for the host yet.
    std::string img = dump(bs);
    spit(dir + "/n", "committed");
    ASSERT_EQ(mtool("mcopy", img, 1, {dir + "/n", "::/c.txt"}).status, 0);
    unlink((dir + "/n").c_str());
    std::string data = slurp(img);
    VvfatState *s = vvfat_of(bs);
    int64_t c2 = s->data_start_sector + 3 * s->cluster_sectors;   // c.txt after a.txt in cluster 2
    ASSERT_EQ(bdrv_write_sectors(bs, c2, reinterpret_cast<const uint8_t *>(&data[c2 * SECTOR_SIZE]), 1), 0);
    EXPECT_FALSE(exists(root + "/c.txt"));
    EXPECT_EQ(bdrv_commit_backing(bs), 0);
    EXPECT_EQ(slurp(root + "/a.txt"), "a");
    EXPECT_FALSE(exists(root + "/c.txt"));
    // The rest of the guest's change, then the commit: both end consistent.
    replay(bs, img);
    EXPECT_EQ(bdrv_commit_backing(bs), 0);
    EXPECT_EQ(slurp(root + "/c.txt"), "committed");
}

// The program ends without closing its drives: the overlay must leave no
// file behind even then, and still hold what the guest wrote.
TEST_F(VvfatWrite, OverlayLeavesNoFileBehind)
{
    BlockDevice *bs = open_rw();
    ASSERT_NE(bs, nullptr);
    std::string overlay = vvfat_of(bs)->overlay_file_name;
    EXPECT_FALSE(exists(overlay));
    spit(dir + "/k", "kept\n");
    guest(bs, "mcopy", {dir + "/k", "::/kept.txt"});
    EXPECT_EQ(slurp(root + "/kept.txt"), "kept\n");
    unlink((dir + "/k").c_str());
    bdrv_destroy_device(bs);
    devices.clear();
    EXPECT_FALSE(exists(overlay));
}

} // namespace
