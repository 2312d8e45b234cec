// vcow2: the bytes create writes, what open refuses, reference counts and
// the check, cluster mapping with copy-on-write, keys; and a fault loop.
#include "block/block_media.h"
#include "block_fixture.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

namespace {

// Creates vcow2 images in a temporary directory and compares what the calls return, what the open
// state holds and which bytes are in the file. The fixture makes and opens the images and keeps a
// list of open devices, which it destroys after the test. Faults come in two ways: a closed file
// is patched at known offsets, or the raw format under an open image is swapped for one that fails
// at a chosen sector or call. The counters for the second way are file-wide statics, reset before
// each test. Many tests reopen the image to tell what was written from what was only cached.
static uint64_t get_be64(const std::string &f, size_t off)
{
    uint64_t v;
    memcpy(&v, f.data() + off, 8);
    return vcow2_be64(v);
}
// Copies the bytes out first because the offset need not be aligned for the type. The caller keeps
// off + 4 within the string.
static uint32_t get_be32(const std::string &f, size_t off)
{
    uint32_t v;
    memcpy(&v, f.data() + off, 4);
    return vcow2_be32(v);
}
static uint16_t get_be16(const std::string &f, size_t off)
{
    uint16_t v;
    memcpy(&v, f.data() + off, 2);
    return vcow2_be16(v);
}

// A file that cannot be opened gives an empty string, as an empty file does, because the first
// read fails and ends the loop.
static std::string read_file(const std::string &path)
{
    std::string out;
    int fd = open(path.c_str(), O_RDONLY);
    char buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof(buf))) > 0)
        out.append(buf, n);
    close(fd);
    return out;
}

// Overwrites in place and does not truncate. It returns void because ASSERT_EQ needs that; a
// failed assertion leaves this helper, not the test that called it.
static void patch_file(const std::string &path, off_t off, const void *data, size_t len)
{
    int fd = open(path.c_str(), O_WRONLY);
    ASSERT_EQ(pwrite(fd, data, len, off), (ssize_t)len);
    close(fd);
}
static void patch_be64(const std::string &path, off_t off, uint64_t v)
{
    v = vcow2_be64(v);
    patch_file(path, off, &v, 8);
}
static void patch_be32(const std::string &path, off_t off, uint32_t v)
{
    v = vcow2_be32(v);
    patch_file(path, off, &v, 4);
}

// raw with failures on demand, put under an open image's file.
static int (*raw_read)(BlockDevice *, int64_t, uint8_t *, int);
// Set by make_faulty, together with raw_read; the faulty functions pass their calls on through
// these, so it has to run before either is used.
static int (*raw_write)(BlockDevice *, int64_t, const uint8_t *, int);
// -1 lies in no request's range and so turns this fault off.
static int64_t fail_read_sector = -1;   // any read covering it fails
static int write_calls, fail_write_call; // the fail_write_call-th write fails (0: none)
static int read_calls, fail_read_call;   // likewise for reads
// Two separate triggers. The sector test covers the half-open range from sector to sector + n and
// comes first, so a read it fails is not counted. read_calls moves only while fail_read_call is
// set, because && stops at a zero.
static int faulty_read(BlockDevice *bs, int64_t sector, uint8_t *buf, int n)
{
    if (fail_read_sector >= sector && fail_read_sector < sector + n)
        return -EIO;
    if (fail_read_call && ++read_calls == fail_read_call)
        return -EIO;
    return raw_read(bs, sector, buf, n);
}
// Fails once and then recovers: with fail_write_call at 2 the first write passes, the second gives
// -EIO, and the third passes again since the counter has moved beyond 2.
static int faulty_write(BlockDevice *bs, int64_t sector, const uint8_t *buf, int n)
{
    if (fail_write_call && ++write_calls == fail_write_call)
        return -EIO;
    return raw_write(bs, sector, buf, n);
}
// Static because the image file keeps a pointer to it for as long as the device is open.
static BlockFormat faulty_raw;

class Vcow2 : public ::testing::Test {
protected:
    // The fault settings are statics that outlive a test, so a fault left armed by one test would
    // otherwise hit the next.
    void SetUp() override
    {
        block_test_formats_init();
        dir = make_temp_dir();
        vcow2 = bdrv_format_by_name("vcow2");
        fail_read_sector = -1;
        fail_write_call = write_calls = 0;
        fail_read_call = read_calls = 0;
    }
    // Destroys what is still listed. A failed open was never listed and close_image takes its
    // device off the list, so nothing is destroyed twice.
    void TearDown() override
    {
        for (BlockDevice *d : open_devices)
            bdrv_destroy_device(d);
    }
    // Returns -1000 when the options do not parse, which no errno result can be mistaken for.
    // Stderr is captured even when the caller does not want it. The test library allows one
    // capture at a time, so this must not be called while a test is capturing.
    int create(const std::string &path, const char *opts, std::string *err = nullptr)
    {
        CreationOption *o = creation_options_parse(opts, vcow2->creation_options, nullptr);
        if (!o)
            return -1000;
        testing::internal::CaptureStderr();
        int ret = bdrv_create_image(vcow2, path.c_str(), o);
        std::string e = testing::internal::GetCapturedStderr();
        if (err)
            *err = e;
        creation_options_free(o);
        return ret;
    }
    // On failure the device is destroyed at once and the result is nullptr; the error code is then
    // available only through ret_out.
    BlockDevice *open_image(const std::string &path, int *ret_out = nullptr)
    {
        BlockDevice *bs = bdrv_new_device("");
        int ret = bdrv_open_image(bs, path.c_str(), 0, vcow2);
        if (ret_out)
            *ret_out = ret;
        if (ret < 0) {
            bdrv_destroy_device(bs);
            return nullptr;
        }
        open_devices.push_back(bs);
        return bs;
    }
    // The device must come from open_image and still be open: for one that is not listed, find
    // returns end(), which erase must not be given.
    void close_image(BlockDevice *bs)
    {
        open_devices.erase(std::find(open_devices.begin(), open_devices.end(), bs));
        bdrv_destroy_device(bs);
    }
    static Vcow2State *st(BlockDevice *bs) { return static_cast<Vcow2State *>(bs->format_state); }
    // Replaces the format of this device's image file only. Called after the open, so the reads
    // made while opening are neither failed nor counted.
    static void make_faulty(BlockDevice *bs)
    {
        BlockFormat *raw = bdrv_format_by_name("raw");
        raw_read = raw->read;
        raw_write = raw->write;
        faulty_raw = *raw;
        faulty_raw.read = faulty_read;
        faulty_raw.write = faulty_write;
        st(bs)->image_file->format = &faulty_raw;
    }
    // The write step of a guest request: allocate, write the data, link.
    static int write_sectors(BlockDevice *bs, int64_t sector, const uint8_t *buf, int n)
    {
        Vcow2State *s = st(bs);
        // One turn handles one run of sectors that lie together in the file; the allocation
        // decides its length through num.
        while (n > 0) {
            Vcow2Allocation m = {};
            // Sectors are counted from the start of the first cluster: sector 200 with 128 sectors
            // per cluster gives first = 72, and for n = 3 the range is 72 to 75.
            int first = (int)(sector % s->cluster_sectors), num = 0;
            uint64_t host = vcow2_alloc_cluster_offset(bs, (uint64_t)sector * 512, first, first + n,
                                                       &num, &m);
            // 0 cannot be a data offset, since the header is there, so it stands for failure.
            if (!host)
                return -EIO;
            // Encryption works in place, so it gets a copy and the caller's buffer stays as it
            // was.
            std::vector<uint8_t> data(buf, buf + num * 512);
            // Uses the sector number on the disk, not the place in the file, because the read path
            // knows that number when it decrypts.
            if (s->crypt_method)
                vcow2_encrypt_sectors(s, sector, data.data(), data.data(), num, 1, &s->encrypt_key);
            int ret = bdrv_write_sectors(s->image_file, (int64_t)(host / 512) + first, data.data(),
                                         num);
            // Links only after the data is written. The other order could leave the L2 table
            // naming a cluster whose contents never arrived.
            if (ret == 0)
                ret = vcow2_link_l2(bs, host, &m);
            // Done on success and on failure alike: m lives for one turn of the loop, and the list
            // would otherwise keep a pointer to it.
            unlink_allocation(s, &m);
            if (ret < 0)
                return ret;
            sector += num;
            buf += num * 512;
            n -= num;
        }
        return 0;
    }
    // Takes m out of the doubly linked list of allocations in flight, moving the list head when m
    // is first. The pointers inside m itself are left as they were.
    static void unlink_allocation(Vcow2State *s, Vcow2Allocation *m)
    {
        // With no clusters, no predecessor and another head, m was never on the list and there is
        // nothing to undo.
        if (m->cluster_count == 0 && !m->in_flight_prev && s->allocations_in_flight != m)
            return;
        if (m->in_flight_prev)
            m->in_flight_prev->in_flight_next = m->in_flight_next;
        else if (s->allocations_in_flight == m)
            s->allocations_in_flight = m->in_flight_next;
        if (m->in_flight_next)
            m->in_flight_next->in_flight_prev = m->in_flight_prev;
    }
    // Returns the number of errors found or a negative error code. err is replaced on each call,
    // so a test can use one string throughout.
    int check(BlockDevice *bs, std::string *err)
    {
        testing::internal::CaptureStderr();
        int ret = bdrv_check_image(bs);
        *err = testing::internal::GetCapturedStderr();
        return ret;
    }
    std::string dir;
    BlockFormat *vcow2;
    std::vector<BlockDevice *> open_devices;
};

TEST_F(Vcow2, DefaultImageLayout)
{
    std::string path = dir + "/a.vc2";
    ASSERT_EQ(create(path, "size=1G"), 0);
    std::string f = read_file(path);
    // Four clusters of 64 KiB: the header, the L1 table at 65536, the refcount table at 131072 and
    // the first refcount block at 196608.
    ASSERT_EQ(f.size(), 262144u);
    EXPECT_EQ(f.substr(0, 4), "VFI\xFB");
    EXPECT_EQ(get_be32(f, 4), 2u);
    EXPECT_EQ(get_be64(f, 8), 0u);          // no backing file
    EXPECT_EQ(get_be32(f, 20), 16u);        // 64 KiB clusters
    EXPECT_EQ(get_be64(f, 24), 1ull << 30);
    EXPECT_EQ(get_be32(f, 32), 0u);
    // An L2 table holds 65536 / 8 = 8192 entries and so maps 512 MiB; 1 GiB takes two.
    EXPECT_EQ(get_be32(f, 36), 2u);         // l1_size
    EXPECT_EQ(get_be64(f, 40), 65536u);
    EXPECT_EQ(get_be64(f, 48), 131072u);
    EXPECT_EQ(get_be32(f, 56), 1u);
    EXPECT_EQ(get_be64(f, 131072), 196608u);   // refcount block 0
    EXPECT_EQ(get_be64(f, 131080), 0u);
    // Counts are 16 bits wide. The four clusters in use have a count of 1 and the two after them
    // 0.
    for (int c = 0; c < 6; c++)
        EXPECT_EQ(get_be16(f, 196608 + 2 * c), c < 4 ? 1 : 0) << c;

    BlockDevice *bs = open_image(path);
    ASSERT_NE(bs, nullptr);
    EXPECT_EQ(bs->sector_count, 2097152);
    ImageInfo info;
    ASSERT_EQ(bdrv_image_info(bs, &info), 0);
    EXPECT_EQ(info.cluster_size, 65536);
    EXPECT_EQ(info.vm_state_offset, 1ll << 30);
    std::string err;
    EXPECT_EQ(check(bs, &err), 0);
    EXPECT_EQ(err, "");
}

TEST_F(Vcow2, BackingNameAndFormatExtension)
{
    std::string plain = dir + "/p.vc2", withfmt = dir + "/f.vc2";
    ASSERT_EQ(create(plain, "size=1M,backing_file=base.img"), 0);
    ASSERT_EQ(create(withfmt, "size=1M,backing_file=base.img,backing_fmt=raw"), 0);
    std::string p = read_file(plain), w = read_file(withfmt);
    // The name follows the 72-byte header directly when there is no format extension.
    EXPECT_EQ(get_be64(p, 8), 72u);
    EXPECT_EQ(get_be32(p, 16), 8u);
    EXPECT_EQ(p.substr(72, 8), "base.img");
    EXPECT_EQ(get_be64(p, 40), 65536u);   // header area of 80 bytes, L1 at one cluster
    // An extension is a type, a length and the data padded to 8 bytes. "raw" has length 3 but
    // fills 80 to 87, which moves the name to 88.
    EXPECT_EQ(get_be32(w, 72), 0xE2792ACAu);
    EXPECT_EQ(get_be32(w, 76), 3u);
    EXPECT_EQ(w.substr(80, 8), std::string("raw\0\0\0\0\0", 8));
    EXPECT_EQ(get_be64(w, 8), 88u);
    EXPECT_EQ(w.substr(88, 8), "base.img");

    std::string base(1 << 20, 'b');
    // The backing file is written only now: creating the images above did not need it.
    write_file(dir, "base.img", base.data(), base.size());
    BlockDevice *bs = open_image(withfmt);
    ASSERT_NE(bs, nullptr);
    EXPECT_STREQ(bs->backing_format, "raw");
    ASSERT_NE(bs->backing, nullptr);
    // The relative name in the header is resolved against the directory of the image.
    EXPECT_EQ(std::string(bs->backing->file_name), dir + "/base.img");
    uint8_t sector[512];
    // Nothing was written to the image, so the sector comes from the backing file.
    ASSERT_EQ(bdrv_read_sectors(bs, 5, sector, 1), 0);
    EXPECT_EQ(sector[0], 'b');
}

TEST_F(Vcow2, ClusterSizes)
{
    // Size 0 selects the default of 64 KiB. The refused cases leave bits at 0, which is not looked
    // at for them.
    struct {
        const char *opt;
        int result;
        int bits;
    } cases[] = {
        {"size=1M,cluster_size=512", 0, 9},     {"size=1M,cluster_size=4096", 0, 12},
        {"size=1M,cluster_size=65536", 0, 16},  {"size=1M,cluster_size=0", 0, 16},
        {"size=1M,cluster_size=1000", -EINVAL}, {"size=1M,cluster_size=1", -EINVAL},
        {"size=1M,cluster_size=131072", -EINVAL},
    };
    for (auto &c : cases) {
        std::string path = dir + "/c.vc2", err;
        EXPECT_EQ(create(path, c.opt, &err), c.result) << c.opt;
        // The path is the same for all cases and the good ones come first, so an empty file after
        // a refusal also shows that the previous image was truncated.
        std::string f = read_file(path);
        if (c.result == 0) {
            EXPECT_EQ(err, "");
            EXPECT_EQ(get_be32(f, 20), (uint32_t)c.bits) << c.opt;
            BlockDevice *bs = open_image(path);
            ASSERT_NE(bs, nullptr) << c.opt;
            std::string cerr;
            EXPECT_EQ(check(bs, &cerr), 0) << cerr;
            close_image(bs);
        } else {
            EXPECT_EQ(err, "Cluster size must be a power of two between 512 and 64k\n");
            EXPECT_EQ(f.size(), 0u);   // created, left empty
        }
    }
}

// 512-byte clusters: a large disk needs more refcount blocks than one table
// cluster lists; create must size the table instead of writing past it.
TEST_F(Vcow2, SmallClustersLargeDiskChecksClean)
{
    std::string path = dir + "/big.vc2";
    ASSERT_EQ(create(path, "size=40G,cluster_size=512"), 0);
    std::string f = read_file(path);
    // A block counts 256 clusters of 512 bytes, and one table cluster lists 64 blocks: 64 * 256 *
    // 512 is 8 MiB of file. An L2 table maps 32 KiB, so the L1 table for 40 GiB has 1310720
    // entries, 10 MiB, and already exceeds that.
    EXPECT_GT(get_be32(f, 56), 1u);
    BlockDevice *bs = open_image(path);
    ASSERT_NE(bs, nullptr);
    std::string err;
    EXPECT_EQ(check(bs, &err), 0) << err.substr(0, 400);
}

TEST_F(Vcow2, ProbeAndOpenRefusals)
{
    std::string good = dir + "/g.vc2";
    ASSERT_EQ(create(good, "size=1G"), 0);
    std::string f = read_file(good);
    EXPECT_EQ(vcow2_probe((const uint8_t *)f.data(), 72, "g"), 100);
    // The probe needs the full 72 bytes of the header; one byte less scores 0.
    EXPECT_EQ(vcow2_probe((const uint8_t *)f.data(), 71, "g"), 0);
    std::string v1 = f;
    // Byte 7 is the low byte of the big-endian version at offset 4.
    v1[7] = 1;
    EXPECT_EQ(vcow2_probe((const uint8_t *)v1.data(), 72, "g"), 0);

    // Each case breaks one header field of a good image. Some values aim at arithmetic: 0x40000000
    // L1 entries of 8 bytes are 2^33 bytes, which is 0 in 32 bits. Others are merely too large for
    // the file: 0x100000 entries take 8 MiB and the file has 256 KiB. An l1_size of 1 is too short
    // because 1 GiB needs 2.
    struct {
        const char *what;
        int offset;
        int width;
        uint64_t value;
    } cases[] = {
        {"size 0", 24, 8, 0},
        {"size 1", 24, 8, 1},
        {"cluster_bits 8", 20, 4, 8},
        {"cluster_bits 17", 20, 4, 17},
        {"crypt_method 2", 32, 4, 2},
        {"short l1_size", 36, 4, 1},
        {"huge l1_size", 36, 4, 0x40000000},
        {"huge l1_size 2", 36, 4, 0xFFFFFFFF},
        {"refcount table of 0 clusters", 56, 4, 0},
        {"huge refcount table", 56, 4, 0x10000000},
        {"l1_size past the file", 36, 4, 0x100000},
        {"snapshot count past the file", 60, 4, 0x1000000},
        {"version 3", 4, 4, 3},
    };
    for (auto &c : cases) {
        std::string path = dir + "/bad.vc2";
        // Starts from the good bytes again, so the fault of the previous case does not carry over.
        write_file(dir, "bad.vc2", f.data(), f.size());
        if (c.width == 8)
            patch_be64(path, c.offset, c.value);
        else
            patch_be32(path, c.offset, (uint32_t)c.value);
        int ret = 0;
        EXPECT_EQ(open_image(path, &ret), nullptr) << c.what;
        EXPECT_EQ(ret, -EPERM) << c.what;
    }
}

TEST_F(Vcow2, HeaderExtensions)
{
    std::string path = dir + "/e.vc2";
    ASSERT_EQ(create(path, "size=1M"), 0);
    // Unknown extension of length 5 (padded to 8), then the backing format, then the end.
    uint32_t unknown[2] = {vcow2_be32(0x12345678), vcow2_be32(5)};
    patch_file(path, 72, unknown, 8);
    patch_file(path, 80, "abcde\0\0\0", 8);
    // The unknown extension fills 72 to 87: 8 bytes of head and 5 of data padded to 8. A reader
    // that skipped only 5 bytes would look for the next one at 85 instead of 88.
    uint32_t fmt[2] = {vcow2_be32(0xE2792ACA), vcow2_be32(15)};
    patch_file(path, 88, fmt, 8);
    patch_file(path, 96, "fifteen-letters\0", 16);
    BlockDevice *bs = open_image(path);
    ASSERT_NE(bs, nullptr);
    EXPECT_STREQ(bs->backing_format, "fifteen-letters");
    close_image(bs);

    // Only the length changes. 15 characters and a terminator fit in 16 bytes, and 16 characters
    // do not.
    fmt[1] = vcow2_be32(16);
    patch_file(path, 88, fmt, 8);
    testing::internal::CaptureStderr();
    EXPECT_EQ(open_image(path), nullptr);
    // Once for the open and once for its read-only retry.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "ERROR: ext_backing_format: len=16 too large (>=16)\n"
              "ERROR: ext_backing_format: len=16 too large (>=16)\n");

}

TEST_F(Vcow2, LongBackingNameIsCut)
{
    std::string p2 = dir + "/n.vc2";
    ASSERT_EQ(create(p2, "size=1M"), 0);
    std::string name(2000, 'n');
    // Puts the name at 200 and then points the header at it: the offset is at byte 8 and the
    // length at 16.
    patch_file(p2, 200, name.data(), name.size());
    patch_be64(p2, 8, 200);
    patch_be32(p2, 16, 2000);
    BlockDevice *d = bdrv_new_device("");
    // The format's open is called directly here, without the block layer, so the test allocates
    // the state itself and has to free it after close.
    d->format_state = mem_alloc_zeroed(sizeof(Vcow2State));
    ASSERT_EQ(vcow2->open(d, p2.c_str(), BLK_OPEN_RW), 0);
    // 2000 characters are cut to 1023, which with the terminator makes 1024 bytes.
    EXPECT_EQ(strlen(d->backing_file_name), 1023u);
    vcow2->close(d);
    mem_free(d->format_state);
    // The state is already freed, so the pointer is cleared before the device is destroyed.
    d->format_state = nullptr;
    bdrv_destroy_device(d);
}

TEST_F(Vcow2, FreeClusterSearchAndCounts)
{
    std::string path = dir + "/r.vc2";
    ASSERT_EQ(create(path, "size=1G"), 0);
    BlockDevice *bs = open_image(path);
    ASSERT_NE(bs, nullptr);
    Vcow2State *s = st(bs);
    // Clusters 0 to 3 belong to the new image, so the first free pair is 4 and 5.
    EXPECT_EQ(vcow2_alloc_clusters(bs, 2 * 65536), 4 * 65536);
    EXPECT_EQ(s->next_free_cluster, 6u);
    EXPECT_EQ(vcow2_get_refcount(bs, 4), 1);
    // Freeing below the search position moves it back, from 6 to 1, so the hole is found again.
    // The cluster is the L1 table's; its count is restored further down.
    vcow2_free_clusters(bs, 65536, 65536);   // cluster 1
    EXPECT_EQ(s->next_free_cluster, 1u);
    EXPECT_EQ(vcow2_get_refcount(bs, 1), 0);
    // A count cannot go below 0: the update is refused and the count stays as it was.
    EXPECT_EQ(vcow2_update_refcount(bs, 65536, 65536, -1), -EINVAL);   // already 0
    EXPECT_EQ(vcow2_get_refcount(bs, 1), 0);
    EXPECT_EQ(vcow2_update_refcount(bs, 0, 0, 1), -EINVAL);
    EXPECT_EQ(vcow2_update_cluster_refcount(bs, 1, 1), 1);

    // With the search at 4 and cluster 5 taken, three clusters start at 6.
    s->next_free_cluster = 4;
    vcow2_free_clusters(bs, 4 * 65536, 65536);
    // Cluster 4 is free but 5 is not, so the run starts over at 6, takes 6 to 8 and leaves the
    // search at 9.
    EXPECT_EQ(vcow2_alloc_clusters(bs, 3 * 65536), 6 * 65536);
    EXPECT_EQ(s->next_free_cluster, 9u);

    // What reached the file, read back after reopening.
    close_image(bs);
    bs = open_image(path);
    ASSERT_NE(bs, nullptr);
    EXPECT_EQ(vcow2_get_refcount(bs, 4), 0);
    EXPECT_EQ(vcow2_get_refcount(bs, 5), 1);
    EXPECT_EQ(vcow2_get_refcount(bs, 8), 1);
}

TEST_F(Vcow2, CompressedPiecesPackEndToEnd)
{
    std::string path = dir + "/b.vc2";
    ASSERT_EQ(create(path, "size=1G"), 0);
    BlockDevice *bs = open_image(path);
    ASSERT_NE(bs, nullptr);
    int64_t a = vcow2_alloc_bytes(bs, 100);
    EXPECT_EQ(a, 4 * 65536);
    EXPECT_EQ(vcow2_alloc_bytes(bs, 100), a + 100);
    EXPECT_EQ(vcow2_alloc_bytes(bs, 100), a + 200);
    // Each piece adds one to the count of the cluster it lies in, so the cluster is free again
    // only when its last piece is.
    EXPECT_EQ(vcow2_get_refcount(bs, 4), 3);

    // 200 bytes left and the next cluster follows: the piece runs on into it.
    st(bs)->next_free_byte = a + 65536 - 200;
    // 200 bytes go to the end of cluster 4 and 100 to the start of cluster 5. Both clusters gain a
    // count, and the next piece starts at byte 100 of cluster 5.
    EXPECT_EQ(vcow2_alloc_bytes(bs, 300), a + 65536 - 200);
    EXPECT_EQ(vcow2_get_refcount(bs, 4), 4);
    EXPECT_EQ(vcow2_get_refcount(bs, 5), 1);
    EXPECT_EQ(st(bs)->next_free_byte, (uint64_t)a + 65536 + 100);
}

TEST_F(Vcow2, RefcountTableGrowsAndMoves)
{
    std::string path = dir + "/g.vc2";
    ASSERT_EQ(create(path, "size=1M,cluster_size=512"), 0);
    BlockDevice *bs = open_image(path);
    ASSERT_NE(bs, nullptr);
    Vcow2State *s = st(bs);
    uint64_t old = s->refcount_table_offset;
    // One cluster of 512 bytes holds 64 table entries of 8 bytes, and each block holds 256 counts
    // of 2 bytes.
    ASSERT_EQ(s->refcount_table_size, 64);
    // Block 64 covers clusters from 64 * 256 on: past the table's one cluster.
    ASSERT_EQ(vcow2_update_cluster_refcount(bs, 64 * 256, 1), 1);
    EXPECT_EQ(s->refcount_table_size, 128);
    EXPECT_NE(s->refcount_table_offset, old);
    std::string f = read_file(path);
    // The header has to name the new place and size of the table, or a reopen would read the old
    // one.
    EXPECT_EQ(get_be64(f, 48), s->refcount_table_offset);
    EXPECT_EQ(get_be32(f, 56), 2u);
    // The table's new cluster is counted like any other; the shift is 9 because clusters are 512
    // bytes.
    EXPECT_EQ(vcow2_get_refcount(bs, (int64_t)(s->refcount_table_offset >> 9)), 1);
    // The old table's cluster was freed and the new block took it.
    EXPECT_EQ(s->refcount_table[64], old);
    std::string err;
    EXPECT_EQ(check(bs, &err), 0) << err;
    close_image(bs);
    bs = open_image(path);
    ASSERT_NE(bs, nullptr);
    EXPECT_EQ(vcow2_get_refcount(bs, 64 * 256), 1);
}

TEST_F(Vcow2, L1TableGrowsByHalves)
{
    std::string path = dir + "/l1.vc2";
    ASSERT_EQ(create(path, "size=1G"), 0);
    BlockDevice *bs = open_image(path);
    ASSERT_NE(bs, nullptr);
    Vcow2State *s = st(bs);
    ASSERT_EQ(vcow2_grow_l1_table(bs, 3), 0);
    EXPECT_EQ(s->l1_size, 3);
    ASSERT_EQ(vcow2_grow_l1_table(bs, 6), 0);
    // Each step is one and a half times the size, rounded up, until the request fits: 3 gives 5,
    // which is below 6, and 5 gives 8.
    EXPECT_EQ(s->l1_size, 8);   // 3, 5, 8
    std::string f = read_file(path);
    // The table moved as well as grew, so the header must carry both the new size and the new
    // offset.
    EXPECT_EQ(get_be32(f, 36), 8u);
    EXPECT_EQ(get_be64(f, 40), s->l1_table_offset);
    std::string err;
    EXPECT_EQ(check(bs, &err), 0) << err;
}

TEST_F(Vcow2, WritesAllocateLinkAndReadBack)
{
    std::string path = dir + "/w.vc2";
    ASSERT_EQ(create(path, "size=1G"), 0);
    BlockDevice *bs = open_image(path);
    ASSERT_NE(bs, nullptr);
    std::vector<uint8_t> data(3 * 512);
    for (size_t i = 0; i < data.size(); i++)
        data[i] = (uint8_t)(i * 13 + 1);
    // Sector 200 is sector 72 of the second cluster, which starts at 128, so there is a head and a
    // tail around the data to fill.
    ASSERT_EQ(write_sectors(bs, 200, data.data(), 3), 0);
    // Filled with 0xEE so that the zeros expected below must come from the read.
    std::vector<uint8_t> back(128 * 512, 0xEE);
    ASSERT_EQ(vcow2_read_sync(bs, 128, back.data(), 128), 0);   // the whole cluster
    EXPECT_EQ(0, memcmp(back.data() + 72 * 512, data.data(), data.size()));
    for (int i = 0; i < 72 * 512; i++)
        ASSERT_EQ(back[i], 0) << i;   // head copied as zeros
    int num = 256;
    uint64_t h = vcow2_get_cluster_offset(bs, 128 * 512, &num);
    EXPECT_EQ(h, 5u * 65536);   // L2 table took cluster 4
    // 256 sectors were asked for, but the next cluster is not allocated, so the run ends after
    // 128.
    EXPECT_EQ(num, 128);
    std::string err;
    EXPECT_EQ(check(bs, &err), 0) << err;

    close_image(bs);
    bs = open_image(path);
    ASSERT_NE(bs, nullptr);
    ASSERT_EQ(bdrv_read_sectors(bs, 200, back.data(), 3), 0);
    EXPECT_EQ(0, memcmp(back.data(), data.data(), data.size()));
}

TEST_F(Vcow2, LookupsStopAtL1Boundaries)
{
    std::string path = dir + "/s.vc2";
    ASSERT_EQ(create(path, "size=2G,cluster_size=4096"), 0);
    BlockDevice *bs = open_image(path);
    ASSERT_NE(bs, nullptr);
    // 4 KiB clusters: one L1 entry covers 512 clusters, 2 MiB.
    int64_t boundary = (2 << 20) / 512;
    int num = 100;
    // An unallocated range gives offset 0. The 100 sectors asked for are cut to the 10 before the
    // boundary, since the rest belongs to another L2 table.
    EXPECT_EQ(vcow2_get_cluster_offset(bs, (uint64_t)(boundary - 10) * 512, &num), 0u);
    EXPECT_EQ(num, 10);
    num = 100;
    // Starting on the boundary, all 100 sectors fall under one L1 entry and num is not cut.
    EXPECT_EQ(vcow2_get_cluster_offset(bs, (uint64_t)boundary * 512, &num), 0u);
    EXPECT_EQ(num, 100);
    num = 100;
    // Past the L1 table (the VM state area before anything was written).
    EXPECT_EQ(vcow2_get_cluster_offset(bs, 1ull << 40, &num), 0u);
}

TEST_F(Vcow2, CopyOnWriteOfASharedCluster)
{
    std::string path = dir + "/cow.vc2";
    ASSERT_EQ(create(path, "size=1G"), 0);
    BlockDevice *bs = open_image(path);
    ASSERT_NE(bs, nullptr);
    std::vector<uint8_t> old(128 * 512, 'o');
    ASSERT_EQ(write_sectors(bs, 0, old.data(), 128), 0);
    int num = 128;
    uint64_t old_host = vcow2_get_cluster_offset(bs, 0, &num);
    // A snapshot's share of the cluster, as the snapshot walk leaves it.
    ASSERT_EQ(vcow2_update_snapshot_refcount(bs, st(bs)->l1_table_offset, st(bs)->l1_size, 1), 0);
    EXPECT_EQ(vcow2_get_refcount(bs, (int64_t)(old_host >> 16)), 2);

    uint8_t fresh[512];
    memset(fresh, 'n', sizeof(fresh));
    ASSERT_EQ(write_sectors(bs, 10, fresh, 1), 0);
    num = 128;
    uint64_t new_host = vcow2_get_cluster_offset(bs, 0, &num);
    EXPECT_NE(new_host, old_host);
    // The disk gave up its reference to the old cluster, and the one left is the snapshot's.
    EXPECT_EQ(vcow2_get_refcount(bs, (int64_t)(old_host >> 16)), 1);
    EXPECT_EQ(vcow2_get_refcount(bs, (int64_t)(new_host >> 16)), 1);
    uint64_t *l2;
    uint64_t l2_offset;
    int index;
    ASSERT_EQ(vcow2_get_cluster_table(bs, 0, &l2, &l2_offset, &index), 1);
    // The table is kept in the file's byte order, hence the conversion. The new cluster has one
    // owner, so its entry carries the copied flag.
    EXPECT_EQ(vcow2_be64(l2[0]), new_host | OFLAG_COPIED);
    std::vector<uint8_t> back(128 * 512);
    // The write covered sector 10 only; the sectors around it must have been copied from the old
    // cluster.
    ASSERT_EQ(vcow2_read_sync(bs, 0, back.data(), 128), 0);
    EXPECT_EQ(back[10 * 512], 'n');
    EXPECT_EQ(back[9 * 512], 'o');
    EXPECT_EQ(back[11 * 512], 'o');
    // The old cluster still holds the snapshot's data.
    uint8_t o[512];
    ASSERT_EQ(bdrv_read_bytes(st(bs)->image_file, old_host + 10 * 512, o, 512), 512);
    EXPECT_EQ(o[0], 'o');
}

TEST_F(Vcow2, AllocationInFlightMakesOverlappingRunsWait)
{
    std::string path = dir + "/f.vc2";
    ASSERT_EQ(create(path, "size=1G"), 0);
    BlockDevice *bs = open_image(path);
    ASSERT_NE(bs, nullptr);
    Vcow2State *s = st(bs);
    // The list in the state points at these locals, so those that joined it are unlinked before
    // the test returns.
    Vcow2Allocation a = {}, b = {}, c = {};
    int num;
    // a: clusters 2-3 of the disk, not yet linked.
    ASSERT_NE(vcow2_alloc_cluster_offset(bs, 2 * 65536, 0, 256, &num, &a), 0u);
    EXPECT_EQ(a.cluster_count, 2);
    // b starts exactly at a's end: both ends compare inclusively, so it waits.
    EXPECT_EQ(vcow2_alloc_cluster_offset(bs, 4 * 65536, 0, 128, &num, &b), 0u);
    EXPECT_EQ(b.waits_for, &a);
    EXPECT_EQ(num, 0);
    // c from cluster 0 runs into a: it is cut before a.
    ASSERT_NE(vcow2_alloc_cluster_offset(bs, 0, 0, 128 * 4, &num, &c), 0u);
    // Four clusters were asked for, 0 to 3, and a holds 2 and 3, so c gets two clusters, 256
    // sectors.
    EXPECT_EQ(c.cluster_count, 2);
    EXPECT_EQ(num, 256);
    unlink_allocation(s, &c);
    unlink_allocation(s, &a);
    // Empty after c and a are taken out: b only waited and never joined the list.
    EXPECT_EQ(s->allocations_in_flight, nullptr);
}

TEST_F(Vcow2, ClipToBacking)
{
    BlockDevice *backing = bdrv_new_device("");
    // The clipping needs no more than a sector count, so the device has no image behind it.
    backing->sector_count = 100;
    std::vector<uint8_t> buf(20 * 512, 0xEE);
    // 90 + 20 passes the end at 100 by 10 sectors: the first 10 are left for the read and the
    // other 10 are zeroed.
    EXPECT_EQ(vcow2_clip_to_backing(backing, 90, buf.data(), 20), 10);
    EXPECT_EQ(buf[10 * 512 - 1], 0xEE);
    for (size_t i = 10 * 512; i < buf.size(); i++)
        ASSERT_EQ(buf[i], 0);
    std::fill(buf.begin(), buf.end(), 0xEE);
    // Starting at the end leaves nothing to read. The 10 sectors asked for are zeroed and the byte
    // after them is untouched.
    EXPECT_EQ(vcow2_clip_to_backing(backing, 100, buf.data(), 10), 0);
    EXPECT_EQ(buf[0], 0);
    EXPECT_EQ(buf[10 * 512 - 1], 0);
    EXPECT_EQ(buf[10 * 512], 0xEE);
    // 50 + 50 ends exactly at 100, so nothing is cut.
    EXPECT_EQ(vcow2_clip_to_backing(backing, 50, buf.data(), 50), 50);
    bdrv_destroy_device(backing);
}

TEST_F(Vcow2, CheckReportsCraftedFaults)
{
    std::string path = dir + "/k.vc2";
    ASSERT_EQ(create(path, "size=1G"), 0);
    BlockDevice *bs = open_image(path);
    ASSERT_NE(bs, nullptr);
    uint8_t data[512] = {1};
    ASSERT_EQ(write_sectors(bs, 0, data, 1), 0);   // L2 in cluster 4, data in 5
    close_image(bs);
    const uint64_t l2 = 4 * 65536;

    // A data cluster referenced twice.
    patch_be64(path, l2 + 8, 5 * 65536 | OFLAG_COPIED);
    bs = open_image(path);
    std::string err;
    EXPECT_EQ(check(bs, &err), 1);
    EXPECT_EQ(err, "ERROR cluster 5 refcount=1 reference=2\n");
    close_image(bs);

    // The copied flag on a compressed entry.
    uint64_t compressed = OFLAG_COMPRESSED | OFLAG_COPIED | (5 * 65536 + 100);
    patch_be64(path, l2 + 8, compressed);
    bs = open_image(path);
    // Two errors: one for the flag and one for the count, since the compressed entry starts at
    // byte 100 of cluster 5. The message shows the whole entry shifted by 16, flags included.
    EXPECT_EQ(check(bs, &err), 2);
    EXPECT_EQ(err, "ERROR: cluster " + std::to_string((long long)(compressed >> 16)) +
                       ": copied flag must never be set for compressed clusters\n"
                       "ERROR cluster 5 refcount=1 reference=2\n");
    close_image(bs);

    // An L2 table that cannot be read.
    patch_be64(path, l2 + 8, 0);
    bs = open_image(path);
    make_faulty(bs);
    // Sector 512 is the start of the L2 table. The fault is armed after the open, which therefore
    // succeeds.
    fail_read_sector = l2 / 512;
    EXPECT_EQ(check(bs, &err), -EIO);
    EXPECT_EQ(err, "ERROR: I/O error in check_refcounts_l1\n"
                   "ERROR: I/O error in check_refcounts_l1\n");
    // Nor is it a hole for reads, and the cache keeps no stale slot.
    uint8_t back[512];
    EXPECT_EQ(vcow2_read_sync(bs, 0, back, 1), -EIO);
    // Had the failed load left its offset in the cache, the next lookup would take the slot for a
    // loaded table and use whatever it holds.
    for (uint64_t off : st(bs)->l2_cache_offsets)
        EXPECT_NE(off, l2);
    fail_read_sector = -1;
    // With the fault gone the same read works, so the failure did not stick.
    EXPECT_EQ(vcow2_read_sync(bs, 0, back, 1), 0);
    EXPECT_EQ(back[0], 1);
}

TEST_F(Vcow2, NewL2TableIsWrittenBeforeTheL1EntryNamesIt)
{
    std::string path = dir + "/o.vc2";
    ASSERT_EQ(create(path, "size=1G"), 0);
    BlockDevice *bs = open_image(path);
    ASSERT_NE(bs, nullptr);
    make_faulty(bs);
    // Writes: refcount for the new table's cluster, then the table itself.
    fail_write_call = 2;
    // The counter starts at 0 from SetUp, so call 1, the refcount, passes and call 2, the table,
    // fails.
    uint64_t *l2;
    uint64_t l2_offset;
    int index;
    EXPECT_EQ(vcow2_get_cluster_table(bs, 0, &l2, &l2_offset, &index), 0);
    std::string f = read_file(path);
    EXPECT_EQ(get_be64(f, 65536), 0u);   // L1 entry still empty on disk
    // The entry in memory must stay empty too, or later lookups would follow it to a table that
    // was never written.
    EXPECT_EQ(st(bs)->l1_table[0], 0u);
}

// Every write, then every read, of a sequence of guest writes fails in turn.
// Each run must end in success or an error, and no cluster may be used by
// more owners than its count.
TEST_F(Vcow2, FaultLoopNeverHandsAClusterOutTwice)
{
    for (int *calls : {&write_calls, &read_calls}) {
        int *fail = calls == &write_calls ? &fail_write_call : &fail_read_call;
        // n goes up by one per run until a run finishes before its n-th call; by then every call
        // of the sequence has failed once.
        for (int n = 1;; n++) {
            SCOPED_TRACE(testing::Message() << (calls == &write_calls ? "write " : "read ") << n);
            std::string path = dir + "/fault.vc2";
            ASSERT_EQ(create(path, "size=64M,cluster_size=4096"), 0);
            BlockDevice *bs = open_image(path);
            ASSERT_NE(bs, nullptr);
            // Faults start after create and open, so only the calls made by the guest writes are
            // counted.
            make_faulty(bs);
            *calls = 0;
            *fail = n;
            uint8_t data[4096];
            int failures = 0;
            // With 4 KiB clusters an L1 entry covers 4096 sectors, so steps of 4100 put each write
            // under a new L2 table. 4100 is also 4 past a cluster boundary, so the odd writes
            // straddle two clusters and the even ones fill exactly one.
            for (int i = 0; i < 6; i++) {
                memset(data, 'a' + i, sizeof(data));
                // A failed write does not end the run: those after it work on the state the
                // failure left behind.
                if (write_sectors(bs, (int64_t)i * 4100, data, 8) < 0)
                    failures++;
            }
            // A counter that never reached n means the fault was not hit.
            bool fired = *calls >= n;
            *fail = 0;
            close_image(bs);
            // The new device uses the plain raw format, and the check sees only what is in the
            // file.
            bs = open_image(path);
            ASSERT_NE(bs, nullptr);
            std::string err;
            int errors = check(bs, &err);
            ASSERT_GE(errors, 0) << err;
            // Leaks (a count above its references) are allowed; sharing is not.
            size_t pos = 0;
            while ((pos = err.find("refcount=", pos)) != std::string::npos) {
                // The text after "refcount=" (9 characters) and "reference=" (10) is compared:
                // refcount=1 reference=0 is a leak and passes, refcount=1 reference=2 is a shared
                // cluster and fails.
                int refcount = atoi(err.c_str() + pos + 9);
                size_t r = err.find("reference=", pos);
                ASSERT_NE(r, std::string::npos) << err;
                EXPECT_GE(refcount, atoi(err.c_str() + r + 10)) << err;
                pos = r;
            }
            // A copied flag that disagrees with the count would let a shared cluster be written in
            // place.
            EXPECT_EQ(err.find("OFLAG_COPIED"), std::string::npos) << err;
            close_image(bs);
            // In the last run no call failed, so there is no excuse for a failed write or even a
            // leak.
            if (!fired) {
                EXPECT_EQ(failures, 0);
                EXPECT_EQ(errors, 0) << err;
                break;
            }
            // Bounds the loop in case the number of calls never settles.
            ASSERT_LT(n, 500);
        }
    }
}

TEST_F(Vcow2, CreateReportsFailedWrites)
{
    // The device accepts an open and fails writes as if the disk were full, which gets past the
    // open to the write errors. It does not exist on every system.
    if (access("/dev/full", W_OK) != 0)
        GTEST_SKIP() << "no /dev/full";
    EXPECT_EQ(create("/dev/full", "size=1M"), -EIO);
    EXPECT_EQ(create(dir + "/no/such/dir.vc2", "size=1M"), -EPERM);
}

TEST_F(Vcow2, KeysAndSectorEncryption)
{
    std::string path = dir + "/enc.vc2";
    ASSERT_EQ(create(path, "size=1M,encryption"), 0);
    BlockDevice *bs = open_image(path);
    ASSERT_NE(bs, nullptr);
    EXPECT_EQ(bs->encrypted, 1);
    EXPECT_EQ(bdrv_needs_key(bs), 1);
    ASSERT_EQ(bdrv_apply_key(bs, "abc"), 0);
    Vcow2State *s = st(bs);
    EXPECT_EQ(s->crypt_method, 1);

    // The same transform as the openssl tool: key "abc" and 13 zero bytes,
    // IV the sector number (little-endian) and 8 zero bytes, no padding.
    uint8_t plain[512];
    for (int i = 0; i < 512; i++)
        plain[i] = (uint8_t)(i * 7);
    uint8_t mine[512];
    // The last two arguments go together: 1 with the encrypt key, 0 with the decrypt key. Sector
    // 0x0102 is stored low byte first and so matches the IV below, which starts with 02 01.
    vcow2_encrypt_sectors(s, 0x0102, mine, plain, 1, 1, &s->encrypt_key);
    write_file(dir, "plain.bin", plain, 512);
    // Without padding the tool's output stays at 512 bytes and can be compared whole.
    RunResult r = run_program("/usr/bin/openssl",
                              {"enc", "-aes-128-cbc", "-nopad", "-K", "61626300000000000000000000000000",
                               "-iv", "02010000000000000000000000000000", "-in", dir + "/plain.bin",
                               "-out", dir + "/cipher.bin"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(dir + "/cipher.bin"), std::string((char *)mine, 512));
    uint8_t again[512];
    vcow2_encrypt_sectors(s, 0x0102, again, mine, 1, 0, &s->decrypt_key);
    EXPECT_EQ(0, memcmp(again, plain, 512));

    // Keys longer than 16 bytes are cut to 16.
    uint8_t a[512], b[512];
    ASSERT_EQ(vcow2_set_key(bs, "0123456789abcdefXYZ"), 0);
    vcow2_encrypt_sectors(s, 5, a, plain, 1, 1, &s->encrypt_key);
    ASSERT_EQ(vcow2_set_key(bs, "0123456789abcdef"), 0);
    vcow2_encrypt_sectors(s, 5, b, plain, 1, 1, &s->encrypt_key);
    EXPECT_EQ(0, memcmp(a, b, 512));

    // Data written with the key reads back through the mapping, and is not plain on disk.
    ASSERT_EQ(write_sectors(bs, 3, plain, 1), 0);
    uint8_t back[512];
    ASSERT_EQ(vcow2_read_sync(bs, 3, back, 1), 0);
    EXPECT_EQ(0, memcmp(back, plain, 512));
    int num = 1;
    uint64_t h = vcow2_get_cluster_offset(bs, 3 * 512, &num);
    // Reads the image file beneath the format, at sector 3 of the cluster, to see the bytes as
    // stored.
    ASSERT_EQ(bdrv_read_bytes(s->image_file, h + 3 * 512, back, 512), 512);
    EXPECT_NE(0, memcmp(back, plain, 512));
}

TEST_F(Vcow2, CompressedClusterReadsThroughTheCache)
{
    std::string path = dir + "/z.vc2";
    ASSERT_EQ(create(path, "size=1M,cluster_size=4096"), 0);
    BlockDevice *bs = open_image(path);
    ASSERT_NE(bs, nullptr);
    Vcow2State *s = st(bs);
    std::vector<uint8_t> cluster(4096);
    for (size_t i = 0; i < cluster.size(); i++)
        cluster[i] = (uint8_t)(i / 64);
    // A raw deflate stream, as the compressed write makes it.
    std::vector<uint8_t> packed(8192);
    z_stream z = {};
    // The negative window size asks for a raw stream without the zlib header and checksum; 12
    // gives a window of 4 KiB, one cluster.
    ASSERT_EQ(deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -12, 9, Z_DEFAULT_STRATEGY), Z_OK);
    z.next_in = cluster.data();
    z.avail_in = (uInt)cluster.size();
    z.next_out = packed.data();
    z.avail_out = (uInt)packed.size();
    ASSERT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    int len = (int)(packed.size() - z.avail_out);
    deflateEnd(&z);

    // The length has to be known here, so the data is compressed first. Guest offset 8 * 4096 is
    // sector 64, which is read back below.
    uint64_t entry = vcow2_alloc_compressed_cluster_offset(bs, 8 * 4096, len);
    ASSERT_NE(entry, 0u);
    EXPECT_TRUE(entry & OFLAG_COMPRESSED);
    // The entry carries flag bits besides the position; the mask leaves the byte offset in the
    // file, where the stream is then written.
    uint64_t at = entry & s->compressed_offset_mask;
    ASSERT_EQ(bdrv_write_bytes(s->image_file, at, packed.data(), len), len);
    std::vector<uint8_t> back(8 * 512);
    ASSERT_EQ(vcow2_read_sync(bs, 64, back.data(), 8), 0);
    EXPECT_EQ(back, cluster);
    // The cache remembers which stream it holds by its offset in the file.
    EXPECT_EQ(s->cluster_cache_offset, at);
    std::string err;
    EXPECT_EQ(check(bs, &err), 0) << err;

    // A stream that does not fill exactly one cluster is refused.
    EXPECT_EQ(vcow2_decompress_buffer(back.data(), 4096 + 1, packed.data(), len), -1);
    EXPECT_EQ(vcow2_decompress_buffer(back.data(), 4096, packed.data(), len / 2), -1);
}

TEST_F(Vcow2, SnapshotWalkSharesAndReleasesEveryCluster)
{
    std::string path = dir + "/walk.vc2";
    ASSERT_EQ(create(path, "size=1G"), 0);
    BlockDevice *bs = open_image(path);
    ASSERT_NE(bs, nullptr);
    Vcow2State *s = st(bs);
    uint8_t data[512] = {7};
    ASSERT_EQ(write_sectors(bs, 0, data, 1), 0);
    // Sector 1 << 21 is at 1 GiB, under L1 entry 2, while create made entries 0 and 1. The walks
    // below therefore read the table's offset and size from the state after this write.
    ASSERT_EQ(write_sectors(bs, 1 << 21, data, 1), 0);   // a second L2 table
    ASSERT_EQ(vcow2_update_snapshot_refcount(bs, s->l1_table_offset, s->l1_size, 1), 0);
    for (int i = 0; i < s->l1_size; i++)
        EXPECT_EQ(s->l1_table[i] & OFLAG_COPIED, 0u) << i;
    int num = 1;
    uint64_t h = vcow2_get_cluster_offset(bs, 0, &num);
    EXPECT_EQ(vcow2_get_refcount(bs, (int64_t)(h >> 16)), 2);
    // The L2 table is shared as well as the data, so its own cluster is counted twice too.
    EXPECT_EQ(vcow2_get_refcount(bs, (int64_t)((s->l1_table[0] & ~OFLAG_COPIED) >> 16)), 2);

    ASSERT_EQ(vcow2_update_snapshot_refcount(bs, s->l1_table_offset, s->l1_size, -1), 0);
    // A pass with 0 changes no count. After both passes the counts are back at 1 and the copied
    // flag is set again.
    ASSERT_EQ(vcow2_update_snapshot_refcount(bs, s->l1_table_offset, s->l1_size, 0), 0);
    EXPECT_EQ(vcow2_get_refcount(bs, (int64_t)(h >> 16)), 1);
    EXPECT_NE(s->l1_table[0] & OFLAG_COPIED, 0u);
    EXPECT_EQ(s->defer_refcount_writes, 0);
    close_image(bs);
    bs = open_image(path);   // everything reached the file
    std::string err;
    EXPECT_EQ(check(bs, &err), 0) << err;
}

}   // namespace
