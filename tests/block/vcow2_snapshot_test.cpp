// vcow2 snapshots: ids, take and revert, the VM state area, remove, the
// table in the file and the check.
#include "vcow2_fixture.h"

namespace {

// Drives snapshots of 8 MB images through the block layer and compares three views of the result:
// the lists and data that calls return, the open state, and the bytes in the file. A test creates
// and opens an image, takes a snapshot with the helper below, changes the disk or the VM state,
// then reverts or removes and runs the check. Most tests close and reopen the image afterwards, so
// that a table held right in memory but never written would show.
class Vcow2Snapshots : public Vcow2Io {
protected:
    // The entry goes both ways: the id is copied back after the call, so a caller that passes ""
    // learns which id was assigned. The date and clock are fixed numbers that a test can look for
    // after a reopen.
    static int take(BlockDevice *bs, const char *id, const char *tag, uint32_t vm_state = 0,
                    std::string *id_out = nullptr)
    {
        SnapshotEntry e = {};
        snprintf(e.id, sizeof(e.id), "%s", id);
        snprintf(e.tag, sizeof(e.tag), "%s", tag);
        e.vm_state_size = vm_state;
        e.date_seconds = 1234;
        e.vm_clock_ns = 5678;
        int ret = bdrv_snapshot_take(bs, &e);
        if (id_out)
            *id_out = e.id;
        return ret;
    }
    // Gives "id/tag" strings in table order. The call allocates the list and the caller frees it;
    // a negative count runs the loop zero times and gives an empty vector.
    static std::vector<std::string> ids(BlockDevice *bs)
    {
        SnapshotEntry *list = nullptr;
        int n = bdrv_snapshot_list(bs, &list);
        std::vector<std::string> out;
        for (int i = 0; i < n; i++)
            out.push_back(std::string(list[i].id) + "/" + list[i].tag);
        mem_free(list);
        return out;
    }
    // Opens the file on its own descriptor, so it sees the header as written and not the copy in
    // the open image's state.
    static uint32_t header_be32(const std::string &path, off_t off)
    {
        uint32_t v = 0;
        int fd = open(path.c_str(), O_RDONLY);
        if (pread(fd, &v, 4, off) != 4)
            v = 0;
        close(fd);
        return vcow2_be32(v);
    }
};

TEST_F(Vcow2Snapshots, IdsDuplicatesAndLookups)
{
    std::string path = dir + "/s.vc2";
    ASSERT_EQ(create(path, "size=8M"), 0);
    BlockDevice *bs = open_image(path);
    ASSERT_NE(bs, nullptr);
    std::string id;
    ASSERT_EQ(take(bs, "", "first", 0, &id), 0);
    EXPECT_EQ(id, "1");
    ASSERT_EQ(take(bs, "7", "3"), 0);
    ASSERT_EQ(take(bs, "abc", "x"), 0);
    // The next free id is one above the largest numeric id: with 1, 7 and "abc" in the table that
    // is 8, and "abc" does not count.
    ASSERT_EQ(take(bs, "", "next", 0, &id), 0);
    EXPECT_EQ(id, "8");
    // Taking an id that is already in use is refused with -ENOENT, and the list below still has a
    // single 7.
    EXPECT_EQ(take(bs, "7", "again"), -ENOENT);
    // "3" is already the tag of snapshot 7, which does not stop it from being used as an id.
    ASSERT_EQ(take(bs, "3", "by id"), 0);
    EXPECT_EQ(ids(bs), (std::vector<std::string>{"1/first", "7/3", "abc/x", "8/next", "3/by id"}));
    // "3" names the snapshot with that id, not the one with that tag.
    ASSERT_EQ(bdrv_snapshot_remove(bs, "3"), 0);
    EXPECT_EQ(ids(bs), (std::vector<std::string>{"1/first", "7/3", "abc/x", "8/next"}));
    ASSERT_EQ(bdrv_snapshot_remove(bs, "first"), 0);   // a tag when no id matches
    EXPECT_EQ(bdrv_snapshot_remove(bs, "nothing"), -ENOENT);
    EXPECT_EQ(bdrv_snapshot_revert(bs, "nothing"), -ENOENT);

    // The table survives a reopen, dates included.
    close_image(bs);
    bs = open_image(path);
    ASSERT_NE(bs, nullptr);
    EXPECT_EQ(ids(bs), (std::vector<std::string>{"7/3", "abc/x", "8/next"}));
    SnapshotEntry *list = nullptr;
    ASSERT_EQ(bdrv_snapshot_list(bs, &list), 3);
    // Entry 0 is now snapshot 7, since 1 was removed; it carries the fixed numbers that take puts
    // in.
    EXPECT_EQ(list[0].date_seconds, 1234u);
    EXPECT_EQ(list[0].vm_clock_ns, 5678u);
    mem_free(list);
    std::string err;
    EXPECT_EQ(check(bs, &err), 0) << err;
}

TEST_F(Vcow2Snapshots, RevertShowsTheDiskAndTheStateAsTaken)
{
    std::string path = dir + "/r.vc2";
    ASSERT_EQ(create(path, "size=8M"), 0);
    BlockDevice *bs = open_image(path);
    ASSERT_NE(bs, nullptr);
    std::vector<uint8_t> old_disk = pattern(8, 1), new_disk = pattern(8, 2);
    std::vector<uint8_t> old_state = pattern(3, 3), new_state = pattern(3, 4);
    // Far past the L1 coverage of the disk: the table grows for it.
    const int64_t far = 3ll << 30;
    ASSERT_EQ(bdrv_write_sectors(bs, 40, old_disk.data(), 8), 0);
    int l1_before = st(bs)->l1_size;
    ASSERT_EQ(bdrv_vmstate_write(bs, old_state.data(), 0, (int)old_state.size()),
              (int)old_state.size());
    ASSERT_EQ(bdrv_vmstate_write(bs, old_state.data(), far, (int)old_state.size()),
              (int)old_state.size());
    // With 64 KiB clusters one L1 entry maps 8192 clusters, 512 MiB, so state at 3 GiB needs entry
    // 6 or a later one, more than an 8 MB disk has.
    EXPECT_GT(st(bs)->l1_size, l1_before);
    ASSERT_EQ(take(bs, "", "saved", (uint32_t)old_state.size()), 0);

    int num = 8;
    // num goes in as the sectors wanted and comes out as the length of the run found, so it is set
    // to 8 again before the second lookup.
    uint64_t before = vcow2_get_cluster_offset(bs, 40 * 512, &num);
    ASSERT_EQ(bdrv_write_sectors(bs, 40, new_disk.data(), 8), 0);
    num = 8;
    EXPECT_NE(vcow2_get_cluster_offset(bs, 40 * 512, &num), before);   // copied, not overwritten
    // Both places of the state are overwritten after the snapshot, so reading the old bytes back
    // later can come only from the revert.
    ASSERT_EQ(bdrv_vmstate_write(bs, new_state.data(), 0, (int)new_state.size()),
              (int)new_state.size());
    ASSERT_EQ(bdrv_vmstate_write(bs, new_state.data(), far, (int)new_state.size()),
              (int)new_state.size());
    std::string err;
    EXPECT_EQ(check(bs, &err), 0) << err;

    ASSERT_EQ(bdrv_snapshot_revert(bs, "saved"), 0);
    std::vector<uint8_t> back(8 * 512);
    ASSERT_EQ(bdrv_read_sectors(bs, 40, back.data(), 8), 0);
    EXPECT_EQ(back, old_disk);
    std::vector<uint8_t> state(old_state.size());
    ASSERT_EQ(bdrv_vmstate_read(bs, state.data(), 0, (int)state.size()), (int)state.size());
    EXPECT_EQ(state, old_state);
    ASSERT_EQ(bdrv_vmstate_read(bs, state.data(), far, (int)state.size()), (int)state.size());
    EXPECT_EQ(state, old_state);
    EXPECT_EQ(check(bs, &err), 0) << err;
}

// The snapshot is taken while the L1 table is short and the table then grows, so the revert has to
// shrink it in memory and in the header alike.
TEST_F(Vcow2Snapshots, RevertToAShorterTableKeepsTheFileConsistent)
{
    std::string path = dir + "/short.vc2";
    ASSERT_EQ(create(path, "size=8M"), 0);
    BlockDevice *bs = open_image(path);
    ASSERT_NE(bs, nullptr);
    std::vector<uint8_t> d = pattern(4, 5);
    ASSERT_EQ(bdrv_write_sectors(bs, 0, d.data(), 4), 0);
    int short_size = st(bs)->l1_size;
    ASSERT_EQ(take(bs, "", "short"), 0);
    // 5 GiB divided by 512 MiB per L1 entry is 10, so this write needs an entry far past the saved
    // table.
    ASSERT_EQ(bdrv_vmstate_write(bs, d.data(), 5ll << 30, (int)d.size()), (int)d.size());
    ASSERT_GT(st(bs)->l1_size, short_size);
    ASSERT_EQ(bdrv_snapshot_revert(bs, "short"), 0);
    EXPECT_EQ(st(bs)->l1_size, short_size);
    // Byte 36 of the header holds the L1 size, big-endian.
    EXPECT_EQ(header_be32(path, 36), (uint32_t)short_size);
    std::string err;
    EXPECT_EQ(check(bs, &err), 0) << err;
    close_image(bs);
    bs = open_image(path);
    ASSERT_NE(bs, nullptr);
    std::vector<uint8_t> back(4 * 512);
    ASSERT_EQ(bdrv_read_sectors(bs, 0, back.data(), 4), 0);
    EXPECT_EQ(back, d);
    EXPECT_EQ(check(bs, &err), 0) << err;
}

TEST_F(Vcow2Snapshots, RemoveRestoresCountsAndCopiedFlags)
{
    std::string path = dir + "/rm.vc2";
    ASSERT_EQ(create(path, "size=8M"), 0);
    BlockDevice *bs = open_image(path);
    ASSERT_NE(bs, nullptr);
    std::vector<uint8_t> d = pattern(16, 6);
    ASSERT_EQ(bdrv_write_sectors(bs, 0, d.data(), 16), 0);
    uint64_t l2 = st(bs)->l1_table[0];
    // The copied flag marks a cluster with one owner, which may be written in place. Once a
    // snapshot shares the table the flag has to go, or a write would change the snapshot's data
    // too.
    ASSERT_TRUE(l2 & OFLAG_COPIED);
    ASSERT_EQ(take(bs, "", "only"), 0);
    EXPECT_FALSE(st(bs)->l1_table[0] & OFLAG_COPIED);
    int num = 16;
    // Clusters are 64 KiB, so shifting the byte offset by 16 gives the cluster number that the
    // counts are kept under.
    int64_t data_cluster = (int64_t)(vcow2_get_cluster_offset(bs, 0, &num) >> 16);
    EXPECT_EQ(vcow2_get_refcount(bs, data_cluster), 2);
    ASSERT_EQ(bdrv_snapshot_remove(bs, "only"), 0);
    EXPECT_EQ(vcow2_get_refcount(bs, data_cluster), 1);
    // Compares the whole entry: the same L2 table offset and the copied flag back in place.
    EXPECT_EQ(st(bs)->l1_table[0], l2);
    // Byte 60 of the header is the snapshot count.
    EXPECT_EQ(header_be32(path, 60), 0u);
    std::string err;
    EXPECT_EQ(check(bs, &err), 0) << err;
    close_image(bs);
    bs = open_image(path);
    ASSERT_NE(bs, nullptr);
    EXPECT_TRUE(ids(bs).empty());
}

TEST_F(Vcow2Snapshots, ExtraDataIsSkippedAndSnapshotFaultsAreNotCounted)
{
    std::string path = dir + "/x.vc2";
    ASSERT_EQ(create(path, "size=8M"), 0);
    BlockDevice *bs = open_image(path);
    ASSERT_NE(bs, nullptr);
    std::vector<uint8_t> d = pattern(1, 7);
    ASSERT_EQ(bdrv_write_sectors(bs, 0, d.data(), 1), 0);
    ASSERT_EQ(take(bs, "42", "tagged"), 0);
    // Both offsets are fetched before the image is closed, because the state goes away with the
    // device.
    uint64_t table = st(bs)->snapshot_table_offset;
    uint64_t snap_l1 = st(bs)->snapshots[0].l1_table_offset;
    close_image(bs);

    // Rewrite the entry with 12 bytes of extra data before the id.
    int fd = open(path.c_str(), O_RDWR);
    // 40 fixed bytes, then the id and the tag without terminators: 2 + 6 = 8 bytes here.
    uint8_t head[40 + 8];
    ASSERT_EQ(pread(fd, head, sizeof(head), (off_t)table), (ssize_t)sizeof(head));
    uint32_t extra = vcow2_be32(12);
    // Bytes 36 to 39 hold the length of the extra data.
    memcpy(head + 36, &extra, 4);
    std::vector<uint8_t> entry(head, head + 40);
    entry.insert(entry.end(), 12, 0xCC);
    entry.insert(entry.end(), head + 40, head + 48);   // "42tagged"
    // The entry grows from 48 to 60 bytes in place, which works because it is the only one in the
    // table.
    ASSERT_EQ(pwrite(fd, entry.data(), entry.size(), (off_t)table), (ssize_t)entry.size());
    // And break the snapshot's L1 entry: the check prints it without counting it.
    uint64_t bad = vcow2_be64(1ull << 40);
    ASSERT_EQ(pwrite(fd, &bad, 8, (off_t)snap_l1), 8);
    close(fd);

    bs = open_image(path);
    ASSERT_NE(bs, nullptr);
    EXPECT_EQ(ids(bs), (std::vector<std::string>{"42/tagged"}));
    std::string err;
    int errors = check(bs, &err);
    EXPECT_NE(err.find("invalid cluster offset"), std::string::npos) << err;
    // Only the cluster comparison counts: the L2 table and the data cluster
    // lost the snapshot's references.
    EXPECT_EQ(errors, 2) << err;
}

TEST_F(Vcow2Snapshots, VmStateWriteReportsItsError)
{
    std::string path = dir + "/ro.vc2";
    ASSERT_EQ(create(path, "size=8M"), 0);
    BlockDevice *bs = open_image(path);
    ASSERT_NE(bs, nullptr);
    // A copy of raw in which only the write is replaced, so that reads of the image still work. It
    // is static because the device keeps a pointer to it.
    static BlockFormat unwritable;
    unwritable = *bdrv_format_by_name("raw");
    unwritable.write = [](BlockDevice *, int64_t, const uint8_t *, int) { return -EIO; };
    BlockFormat *saved = st(bs)->image_file->format;
    st(bs)->image_file->format = &unwritable;
    std::vector<uint8_t> d = pattern(1, 8);
    EXPECT_LT(bdrv_vmstate_write(bs, d.data(), 0, 512), 0);
    // The registered format goes back while the device is still open, so whatever uses the file
    // next gets working writes.
    st(bs)->image_file->format = saved;
}

} // namespace
