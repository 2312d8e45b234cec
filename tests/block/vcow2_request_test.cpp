// vcow2 requests: completions after the submit, waits on allocations in
// flight, encrypted steps, cancel, short backing images, commit and
// compressed writes.
#include "vcow2_fixture.h"

#include <sys/stat.h>

namespace {

// Drives vcow2 reads and writes both through its own submit functions and through the synchronous
// block layer calls, and checks data, timing and allocation state. Tests that submit directly can
// look at the image's state before any completion has run, then let wait_for or block_io_wait
// carry the requests on. Others swap the format of the underlying image file for an altered copy
// of raw, to record writes or to make reads fail. Unless a test sets cluster_size, a cluster is
// 128 sectors, and the sector numbers are chosen around that.
class Vcow2Request : public Vcow2Io {};

// raw under an image, recording the sizes of the writes that reach it.
static std::vector<int> child_writes;
// The real raw function, saved by record_child_writes, to which recording_write forwards; it must
// be set before the first recorded write.
static BlockRequest *(*raw_submit_write)(BlockDevice *, int64_t, IoVector *, int,
                                         BlockCompletion *, void *);
static BlockRequest *recording_write(BlockDevice *bs, int64_t sector, IoVector *v, int n,
                                     BlockCompletion *cb, void *opaque)
{
    child_writes.push_back(n);
    return raw_submit_write(bs, sector, v, n, cb, opaque);
}
// A copy, so that the registered raw format stays unchanged for other images; static, because the
// image file keeps pointing to it until it is closed.
static BlockFormat recording_raw;
// Call this on an opened vcow2 image: it replaces the format of the file below it and not that of
// the image. The list is emptied last, so that only later writes are counted.
static void record_child_writes(BlockDevice *bs)
{
    BlockFormat *raw = bdrv_format_by_name("raw");
    raw_submit_write = raw->submit_write;
    recording_raw = *raw;
    recording_raw.submit_write = recording_write;
    static_cast<Vcow2State *>(bs->format_state)->image_file->format = &recording_raw;
    child_writes.clear();
}

// The request goes on after this returns, so the buffer, iov, v and the Completion belong to the
// caller and must stay alive until it completes or is cancelled.
static BlockRequest *submit(BlockDevice *bs, bool write, int64_t sector, uint8_t *buf, int n,
                            Completion *c, struct iovec *iov, IoVector *v)
{
    iov->iov_base = buf;
    iov->iov_len = (size_t)n * 512;
    io_vector_wrap(v, iov, 1);
    return write ? vcow2_submit_write(bs, sector, v, n, Completion::done, c)
                 : vcow2_submit_read(bs, sector, v, n, Completion::done, c);
}

TEST_F(Vcow2Request, NoCompletionInsideTheSubmit)
{
    std::string path = dir + "/a.vc2";
    ASSERT_EQ(create(path, "size=16M"), 0);
    BlockDevice *bs = open_image(path);
    ASSERT_NE(bs, nullptr);
    // Filled with a value other than zero, so that the zeros read from the unallocated cluster can
    // be seen to arrive.
    std::vector<uint8_t> buf(16 * 512, 0xAA);
    struct {
        const char *what;
        bool write;
        int n;
        int result;
    } cases[] = {
        {"zeros", false, 16, 0},
        {"no sectors", false, 0, 0},
        {"no sectors written", true, 0, 0},
    };
    for (auto &k : cases) {
        Completion c;
        struct iovec iov;
        IoVector v;
        ASSERT_NE(submit(bs, k.write, 8, buf.data(), k.n, &c, &iov, &v), nullptr);
        // Nothing may be called back before the submit has returned, even when there is no work to
        // do; the completion comes during the wait.
        EXPECT_EQ(c.calls, 0) << k.what;
        wait_for({&c});
        EXPECT_EQ(c.calls, 1) << k.what;
        EXPECT_EQ(c.result, k.result) << k.what;
    }
    EXPECT_EQ(buf[0], 0);

    // A first step that fails: the L2 table cannot be read.
    ASSERT_EQ(bdrv_write_sectors(bs, 0, buf.data(), 1), 0);
    // The write above created an L2 table. Dropping the cached copy forces the next request to
    // read it from the file, where the read now fails.
    vcow2_l2_cache_reset(st(bs));
    // Static because the image file still points to it when TearDown closes the device, after this
    // function has ended.
    static BlockFormat unreadable;
    unreadable = *bdrv_format_by_name("raw");
    unreadable.read = [](BlockDevice *, int64_t, uint8_t *, int) { return -EIO; };
    st(bs)->image_file->format = &unreadable;
    // A read and a write both need the L2 table first. The submit still returns a request, and the
    // error arrives only through the completion.
    for (bool write : {false, true}) {
        Completion c;
        struct iovec iov;
        IoVector v;
        ASSERT_NE(submit(bs, write, 8, buf.data(), 4, &c, &iov, &v), nullptr);
        EXPECT_EQ(c.calls, 0) << write;
        wait_for({&c});
        EXPECT_EQ(c.result, -EIO) << write;
    }
}

TEST_F(Vcow2Request, VectorsOfSeveralElements)
{
    std::string path = dir + "/v.vc2";
    ASSERT_EQ(create(path, "size=16M"), 0);
    BlockDevice *bs = open_image(path);
    ASSERT_NE(bs, nullptr);
    std::vector<uint8_t> data = pattern(24, 1), back(24 * 512, 0);
    // Sectors 120 to 143 cross the cluster boundary at 128, 8 sectors into the data. The write is
    // split 1 + 11 + 12 and the read 5 + 19, so in both an element spans the boundary and the two
    // splits do not coincide.
    struct iovec w[3] = {{data.data(), 512}, {data.data() + 512, 11 * 512},
                         {data.data() + 12 * 512, 12 * 512}};
    struct iovec r[2] = {{back.data(), 5 * 512}, {back.data() + 5 * 512, 19 * 512}};
    IoVector wv, rv;
    io_vector_wrap(&wv, w, 3);
    io_vector_wrap(&rv, r, 2);
    Completion cw, cr;
    vcow2_submit_write(bs, 120, &wv, 24, Completion::done, &cw);   // crosses a cluster
    wait_for({&cw});
    ASSERT_EQ(cw.result, 0);
    vcow2_submit_read(bs, 120, &rv, 24, Completion::done, &cr);
    wait_for({&cr});
    ASSERT_EQ(cr.result, 0);
    EXPECT_EQ(back, data);
}

TEST_F(Vcow2Request, SecondWriteWaitsForTheFirstAllocation)
{
    std::string path = dir + "/w.vc2";
    ASSERT_EQ(create(path, "size=16M"), 0);
    BlockDevice *bs = open_image(path);
    ASSERT_NE(bs, nullptr);
    std::vector<uint8_t> a = pattern(4, 2), b = pattern(4, 3);
    Completion ca, cb;
    struct iovec ia, ib;
    IoVector va, vb;
    submit(bs, true, 0, a.data(), 4, &ca, &ia, &va);
    // Sector 64 is in the same cluster as sector 0. The first write is still allocating that
    // cluster, so this one has to queue behind it instead of allocating another.
    submit(bs, true, 64, b.data(), 4, &cb, &ib, &vb);
    // This must be checked before any waiting, as the allocation leaves the list once it is
    // finished.
    EXPECT_NE(st(bs)->allocations_in_flight, nullptr);
    ASSERT_NE(st(bs)->allocations_in_flight->waiting_requests, nullptr);
    wait_for({&ca, &cb});
    EXPECT_EQ(ca.result, 0);
    EXPECT_EQ(cb.result, 0);
    EXPECT_EQ(st(bs)->allocations_in_flight, nullptr);
    std::vector<uint8_t> back(68 * 512);
    ASSERT_EQ(bdrv_read_sectors(bs, 0, back.data(), 68), 0);
    EXPECT_EQ(0, memcmp(back.data(), a.data(), a.size()));
    EXPECT_EQ(0, memcmp(back.data() + 64 * 512, b.data(), b.size()));
    int num = 128;
    // The count goes in as the sectors wanted and comes back as the sectors that are contiguous.
    EXPECT_NE(vcow2_get_cluster_offset(bs, 0, &num), 0u);
    EXPECT_EQ(num, 128);   // one cluster for both
    std::string err;
    EXPECT_EQ(check(bs, &err), 0) << err;
}

TEST_F(Vcow2Request, EncryptedWriteRunsInStepsOf32Clusters)
{
    std::string path = dir + "/e.vc2";
    ASSERT_EQ(create(path, "size=64M,encryption,cluster_size=4096"), 0);
    BlockDevice *bs = open_image(path);
    ASSERT_NE(bs, nullptr);
    ASSERT_EQ(bdrv_apply_key(bs, "secret"), 0);
    record_child_writes(bs);
    std::vector<uint8_t> data = pattern(800, 4);
    // Each sector starts with the marker, so any sector stored unencrypted would be found in the
    // file below.
    for (size_t i = 0; i < data.size(); i += 512)
        memcpy(&data[i], "PLAINTEXT-MARK", 14);
    ASSERT_EQ(bdrv_write_sectors(bs, 0, data.data(), 800), 0);
    std::vector<int> data_writes;
    // Data is written in whole clusters of 8 sectors here; shorter writes are left out of the
    // comparison.
    for (int n : child_writes)
        if (n >= 8)
            data_writes.push_back(n);
    // A step is 32 clusters of 8 sectors, or 256 sectors, so 800 sectors become three full steps
    // and a rest of 32.
    EXPECT_EQ(data_writes, (std::vector<int>{256, 256, 256, 32}));
    std::vector<uint8_t> back(800 * 512);
    ASSERT_EQ(bdrv_read_sectors(bs, 0, back.data(), 800), 0);
    EXPECT_EQ(back, data);
    close_image(bs);
    std::string file;
    {
        FILE *f = fopen(path.c_str(), "rb");
        char tmp[65536];
        size_t n;
        while ((n = fread(tmp, 1, sizeof(tmp), f)) > 0)
            file.append(tmp, n);
        fclose(f);
    }
    EXPECT_EQ(file.find("PLAINTEXT-MARK"), std::string::npos);
}

// Records are shared by every image: one first used for small clusters
// must still hold 32 large ones.
TEST_F(Vcow2Request, EncryptBufferFollowsTheClusterSize)
{
    std::string small = dir + "/small.vc2", large = dir + "/large.vc2";
    ASSERT_EQ(create(small, "size=4M,encryption,cluster_size=512"), 0);
    ASSERT_EQ(create(large, "size=64M,encryption"), 0);
    BlockDevice *a = open_image(small), *b = open_image(large);
    ASSERT_TRUE(a && b);
    ASSERT_EQ(bdrv_apply_key(a, "k"), 0);
    ASSERT_EQ(bdrv_apply_key(b, "k"), 0);
    // The small image has to write first, so that a record is used for 512-byte clusters, where 32
    // of them take 16 KiB. The large image then needs 32 * 64 KiB = 2 MiB for a single full step.
    std::vector<uint8_t> d = pattern(1, 11);
    ASSERT_EQ(bdrv_write_sectors(a, 0, d.data(), 1), 0);
    std::vector<uint8_t> big = pattern(32 * 128, 12), back(big.size());
    ASSERT_EQ(bdrv_write_sectors(b, 0, big.data(), 32 * 128), 0);
    ASSERT_EQ(bdrv_read_sectors(b, 0, back.data(), 32 * 128), 0);
    EXPECT_EQ(back, big);
}

TEST_F(Vcow2Request, CancelLeavesNothingBehind)
{
    std::string path = dir + "/c.vc2";
    ASSERT_EQ(create(path, "size=16M"), 0);
    BlockDevice *bs = open_image(path);
    ASSERT_NE(bs, nullptr);
    std::vector<uint8_t> buf(8 * 512, 0x55), a = pattern(4, 5), b = pattern(4, 6);

    // A read waiting for its bottom half.
    Completion cr;
    struct iovec ir;
    IoVector vr;
    BlockRequest *r = submit(bs, false, 0, buf.data(), 8, &cr, &ir, &vr);
    // Cancelled before the bottom halves run; running them afterwards shows that no late call
    // reaches the Completion.
    block_request_cancel(r);
    run_bottom_halves();
    EXPECT_EQ(cr.calls, 0);

    // A write with a waiter behind its allocation.
    Completion ca, cb;
    struct iovec ia, ib;
    IoVector va, vb;
    BlockRequest *wa = submit(bs, true, 0, a.data(), 4, &ca, &ia, &va);
    submit(bs, true, 8, b.data(), 4, &cb, &ib, &vb);
    block_request_cancel(wa);
    // The cancel must not leave the second write stuck. It may already have begun an allocation of
    // its own, so an entry in the list is accepted as long as nobody waits behind it.
    EXPECT_EQ(st(bs)->allocations_in_flight == nullptr ||
                  st(bs)->allocations_in_flight->waiting_requests == nullptr,
              true);
    // Only the second write is awaited, since the cancelled one never completes and would use up
    // every round.
    wait_for({&cb});
    // Further rounds give a stray completion of the cancelled write time to show itself before its
    // count is checked.
    for (int i = 0; i < 50; i++)
        block_io_wait();
    EXPECT_EQ(ca.calls, 0);
    EXPECT_EQ(cb.result, 0);
    EXPECT_EQ(st(bs)->allocations_in_flight, nullptr);
    std::vector<uint8_t> back(4 * 512);
    ASSERT_EQ(bdrv_read_sectors(bs, 8, back.data(), 4), 0);
    EXPECT_EQ(back, b);

    // The records go on serving requests.
    ASSERT_EQ(bdrv_write_sectors(bs, 300, a.data(), 4), 0);
    ASSERT_EQ(bdrv_read_sectors(bs, 300, back.data(), 4), 0);
    EXPECT_EQ(back, a);
}

TEST_F(Vcow2Request, ShorterBackingImageReadsZerosPastItsEnd)
{
    std::vector<uint8_t> base = pattern(6, 7);
    std::string raw = write_file(dir, "base.img", base.data(), base.size());
    std::string path = dir + "/o.vc2";
    ASSERT_EQ(create(path, ("size=1M,backing_file=" + raw).c_str()), 0);
    BlockDevice *bs = open_image(path);
    ASSERT_NE(bs, nullptr);
    ASSERT_NE(bs->backing, nullptr);
    std::vector<uint8_t> back(12 * 512, 0xEE);
    // The base holds sectors 0 to 5, so a read of 12 from sector 2 takes 4 sectors from it,
    // starting at byte 1024, and the other 8 must be zeros.
    ASSERT_EQ(bdrv_read_sectors(bs, 2, back.data(), 12), 0);
    EXPECT_EQ(0, memcmp(back.data(), base.data() + 1024, 4 * 512));
    for (size_t i = 4 * 512; i < back.size(); i++)
        ASSERT_EQ(back[i], 0) << i;
    std::fill(back.begin(), back.end(), 0xEE);
    // This read starts beyond the end of the base, so nothing comes from it; the 0xEE filling
    // shows that the zeros are really written to the buffer.
    ASSERT_EQ(bdrv_read_sectors(bs, 100, back.data(), 12), 0);
    EXPECT_EQ(back, std::vector<uint8_t>(12 * 512, 0));
}

TEST_F(Vcow2Request, SnapshotOverlayLeavesTheImageAndCommitsOnlyWrittenSectors)
{
    std::vector<uint8_t> base = pattern(2048, 8);
    std::string raw = write_file(dir, "disk.img", base.data(), base.size());
    // The raw format describes the file itself; the snapshot flag puts a temporary vcow2 overlay
    // on top, which is the device returned.
    BlockDevice *bs = open_image(raw, BLK_OPEN_RW | BLK_OPEN_SNAPSHOT, bdrv_format_by_name("raw"));
    ASSERT_NE(bs, nullptr);
    ASSERT_EQ(std::string(bs->format->name), "vcow2");
    struct stat sb;
    EXPECT_NE(stat(bs->file_name, &sb), 0) << bs->file_name;   // no overlay file left behind
    std::vector<uint8_t> a = pattern(3, 9);
    ASSERT_EQ(bdrv_write_sectors(bs, 1000, a.data(), 3), 0);
    std::vector<uint8_t> back(3 * 512);
    ASSERT_EQ(bdrv_read_sectors(bs, 1000, back.data(), 3), 0);
    EXPECT_EQ(back, a);
    std::vector<uint8_t> now(base.size());
    FILE *f = fopen(raw.c_str(), "rb");
    ASSERT_EQ(fread(now.data(), 1, now.size(), f), now.size());
    fclose(f);
    EXPECT_EQ(now, base);

    int run = 0;
    // The result is 0 for an unallocated range and 1 for an allocated one, with its length in run.
    // Sector 1000 lies in cluster 7, which starts at 7 * 128 = 896.
    EXPECT_EQ(vcow2_allocated_range(bs, 0, 2048, &run), 0);
    EXPECT_EQ(run, 896);   // up to the written cluster
    EXPECT_EQ(vcow2_allocated_range(bs, 896, 2048, &run), 1);
    // Three written sectors allocate their whole cluster.
    EXPECT_EQ(run, 128);

    ASSERT_EQ(bdrv_commit_backing(bs), 0);
    f = fopen(raw.c_str(), "rb");
    ASSERT_EQ(fread(now.data(), 1, now.size(), f), now.size());
    fclose(f);
    // Only the three written sectors may differ from the old contents after the commit; the rest
    // of their cluster must still match the base.
    memcpy(base.data() + 1000 * 512, a.data(), a.size());
    EXPECT_EQ(now, base);
    close_image(bs);
}

TEST_F(Vcow2Request, CompressedWrites)
{
    std::string path = dir + "/z.vc2";
    ASSERT_EQ(create(path, "size=16M,cluster_size=4096"), 0);
    BlockDevice *bs = open_image(path);
    ASSERT_NE(bs, nullptr);
    std::vector<uint8_t> text(4096);
    for (size_t i = 0; i < text.size(); i++)
        text[i] = "compressible "[i % 13];
    std::vector<uint8_t> noise(4096);
    uint32_t x = 12345;
    // A fixed seed makes the same bytes on each run, and they are too irregular to shrink, which
    // leads to the uncompressed case below.
    for (auto &c : noise) {
        x = x * 1103515245 + 12345;
        c = (uint8_t)(x >> 16);
    }
    // Compressed writes take a whole cluster, 8 sectors here, so 4 are refused.
    EXPECT_EQ(vcow2_write_compressed(bs, 0, text.data(), 4), -EINVAL);
    ASSERT_EQ(vcow2_write_compressed(bs, 0, text.data(), 8), 0);
    ASSERT_EQ(vcow2_write_compressed(bs, 8, noise.data(), 8), 0);
    int num = 8;
    EXPECT_TRUE(vcow2_get_cluster_offset(bs, 0, &num) & OFLAG_COMPRESSED);
    num = 8;
    // The offset is in bytes while the writes count in sectors: byte 4096 is sector 8, where the
    // noise went.
    uint64_t h = vcow2_get_cluster_offset(bs, 4096, &num);
    EXPECT_TRUE(h && !(h & OFLAG_COMPRESSED));   // stored as a normal cluster
    // The normal cluster is this image's alone: a compressed write must not land on it.
    EXPECT_EQ(vcow2_write_compressed(bs, 8, text.data(), 8), -EINVAL);
    std::vector<uint8_t> back(8192);
    ASSERT_EQ(bdrv_read_sectors(bs, 0, back.data(), 16), 0);
    EXPECT_EQ(0, memcmp(back.data(), text.data(), 4096));
    EXPECT_EQ(0, memcmp(back.data() + 4096, noise.data(), 4096));

    // A call without data finishes the compressed output; afterwards the file must end on a sector
    // boundary, although compressed data can end at any byte.
    ASSERT_EQ(vcow2_write_compressed(bs, 0, nullptr, 0), 0);
    struct stat sb;
    ASSERT_EQ(stat(path.c_str(), &sb), 0);
    EXPECT_EQ(sb.st_size % 512, 0);
    std::string err;
    EXPECT_EQ(check(bs, &err), 0) << err;
}

} // namespace
