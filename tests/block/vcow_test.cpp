// vcow: the bytes create writes, what open refuses, appended tables and
// clusters, the encrypted pre-fill, compressed clusters, requests and commit.
#include "block/block_media.h"
#include "block_fixture.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace {

// These tests drive the vcow format both through the block layer and by calling its functions
// directly, then compare the result with the raw bytes of the image file. The fixture creates
// images in a temporary directory per test and keeps opened devices until teardown. Most checks
// follow one path: create, open, write, re-read the file from disk, and decode the big-endian
// table entries in it. File offsets can be predicted because new tables and clusters are appended
// at the rounded end of the file. The last test swaps the write callback of the child device to
// make a table write fail.
static std::string read_file(const std::string &path)
{
    std::string out;
    FILE *f = fopen(path.c_str(), "rb");
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
        out.append(buf, n);
    fclose(f);
    return out;
}
static uint64_t be64_at(const std::string &f, size_t off)
{
    // Copied out with memcpy because the offset into the string need not be aligned. The swap
    // turns the big-endian field into a host value on a little-endian machine.
    uint64_t v;
    memcpy(&v, f.data() + off, 8);
    return __builtin_bswap64(v);
}
static uint32_t be32_at(const std::string &f, size_t off)
{
    uint32_t v;
    memcpy(&v, f.data() + off, 4);
    return __builtin_bswap32(v);
}

struct Done {
    // The result starts at 1, so a later 0 can only have been stored by the callback.
    int calls = 0, result = 1;
    static void cb(void *o, int r)
    {
        static_cast<Done *>(o)->calls++;
        static_cast<Done *>(o)->result = r;
    }
};

// Owns the devices that open_image returns. A test that calls bdrv_new_device itself must also
// destroy the device itself.
class Vcow : public ::testing::Test {
protected:
    void SetUp() override
    {
        block_test_formats_init();
        dir = make_temp_dir();
        vcow = bdrv_format_by_name("vcow");
        ASSERT_NE(vcow, nullptr);
    }
    void TearDown() override
    {
        for (BlockDevice *d : devices)
            bdrv_destroy_device(d);
    }
    int create(const std::string &path, const std::string &opts)
    {
        CreationOption *o = creation_options_parse(opts.c_str(), vcow->creation_options, nullptr);
        // -1000 keeps an option string that failed to parse apart from an error returned by the
        // image creation.
        if (!o)
            return -1000;
        int ret = bdrv_create_image(vcow, path.c_str(), o);
        creation_options_free(o);
        return ret;
    }
    // With fmt left null the block layer has to find the format by probing. A device that fails to
    // open is destroyed here and never listed, so TearDown does not destroy it a second time.
    BlockDevice *open_image(const std::string &path, BlockFormat *fmt = nullptr)
    {
        BlockDevice *bs = bdrv_new_device("");
        if (bdrv_open_image(bs, path.c_str(), BLK_OPEN_RW, fmt) < 0) {
            bdrv_destroy_device(bs);
            return nullptr;
        }
        devices.push_back(bs);
        return bs;
    }
    static VcowState *st(BlockDevice *bs) { return static_cast<VcowState *>(bs->format_state); }
    static std::vector<uint8_t> pattern(int sectors, int seed)
    {
        std::vector<uint8_t> v((size_t)sectors * 512);
        // The i >> 9 term makes neighbouring sectors differ. Since 512 * 11 is a multiple of 256,
        // the first term repeats exactly in each sector. With seed 1, byte 0 is 29 and byte 512 is
        // 30, so a read from the wrong sector shows up.
        for (size_t i = 0; i < v.size(); i++)
            v[i] = (uint8_t)(i * 11 + seed * 29 + (i >> 9));
        return v;
    }
    std::string dir;
    BlockFormat *vcow;
    std::vector<BlockDevice *> devices;
};

// An L1 entry covers 2^(cluster_bits + l2_bits) bytes, which is 2M for both geometries here. So
// 10M needs 5 entries, 3M needs 2 and 2M needs 1, at 8 bytes each. The 8-byte backing name sits at
// 48 and moves the L1 table to 56, while "fat:" changes the geometry but leaves the backing offset
// at 0.
TEST_F(Vcow, CreatedBytes)
{
    struct {
        const char *what;
        std::string opts;
        int cluster_bits, l2_bits;
        uint64_t l1_offset;
        uint64_t backing_offset;
        size_t length;
    } cases[] = {
        {"plain 10M", "size=10M", 12, 9, 48, 0, 48 + 5 * 8},
        {"fat", "size=10M,backing_file=fat:", 9, 12, 48, 0, 48 + 5 * 8},
        {"named backing", "size=3M,backing_file=base.img", 9, 12, 56, 48, 56 + 2 * 8},
        {"encrypted", "size=2M,encryption", 12, 9, 48, 0, 48 + 8},
    };
    for (auto &c : cases) {
        // All rows share one path, so create must also truncate. The third image is 72 bytes and
        // replaces one of 88.
        std::string path = dir + "/c.vcow";
        ASSERT_EQ(create(path, c.opts), 0) << c.what;
        std::string f = read_file(path);
        EXPECT_EQ(f.size(), c.length) << c.what;
        // The length is given because the expected bytes contain zeros, which would end a plain C
        // string.
        EXPECT_EQ(f.substr(0, 8), std::string("VFI\xFB\0\0\0\1", 8)) << c.what;
        EXPECT_EQ(be64_at(f, 8), c.backing_offset) << c.what;
        EXPECT_EQ((int)(uint8_t)f[32], c.cluster_bits) << c.what;
        EXPECT_EQ((int)(uint8_t)f[33], c.l2_bits) << c.what;
        EXPECT_EQ(be64_at(f, 40), c.l1_offset) << c.what;
        EXPECT_EQ(be32_at(f, 36), c.opts.find("encryption") != std::string::npos ? 1u : 0u);
        if (c.backing_offset)
            EXPECT_EQ(f.substr(48, be32_at(f, 16)), "base.img");
        // A new image is at most 88 bytes here, so it is padded to give the probe the full 512
        // bytes it is told it has.
        std::string probe = f + std::string(512, '\0');
        EXPECT_EQ(vcow_probe((const uint8_t *)probe.data(), 512, "c"), 100) << c.what;
    }
}

TEST_F(Vcow, OpenRefusals)
{
    std::string good = dir + "/g.vcow";
    ASSERT_EQ(create(good, "size=10M"), 0);
    std::string f = read_file(good);
    // Each row changes one byte of a valid header. Offsets 7 and 39 are the low bytes of the
    // big-endian 32-bit version and crypt_method.
    struct {
        const char *what;
        int offset;
        uint8_t value;
    } cases[] = {
        {"version 2", 7, 2},       {"cluster_bits 8", 32, 8}, {"cluster_bits 17", 32, 17},
        {"l2_bits 40", 33, 40},    {"crypt_method 2", 39, 2},
    };
    for (auto &c : cases) {
        std::string bad = f;
        bad[c.offset] = (char)c.value;
        std::string path = write_file(dir, "bad.vcow", bad.data(), bad.size());
        BlockDevice *bs = bdrv_new_device("");
        // The format is passed explicitly, so the error comes from opening as vcow and not from a
        // probe choosing something else.
        EXPECT_EQ(bdrv_open_image(bs, path.c_str(), 0, vcow), -EPERM) << c.what;
        bdrv_destroy_device(bs);
    }
}

// Sector 9 is byte 4608, which is 512 bytes into cluster 1. The lookup therefore uses L1 entry 0
// at offset 48 and L2 entry 1 at 4096 + 8, and the data lands at 8192 + 512. Header and L1 table
// end at 88, which rounds up to 4096 for the new L2 table.
TEST_F(Vcow, WritesAppendTableThenClusterAndReadBack)
{
    std::string path = dir + "/w.vcow";
    ASSERT_EQ(create(path, "size=10M"), 0);
    BlockDevice *bs = open_image(path);
    ASSERT_NE(bs, nullptr);
    ASSERT_EQ(std::string(bs->format->name), "vcow");   // probed
    std::vector<uint8_t> d = pattern(1, 1);
    ASSERT_EQ(bdrv_write_sectors(bs, 9, d.data(), 1), 0);
    std::string f = read_file(path);
    EXPECT_EQ(be64_at(f, 48), 4096u);                    // L2 table at the rounded end
    EXPECT_EQ(be64_at(f, 4096 + 8), 8192u);              // data cluster after it
    EXPECT_EQ(f.size(), 12288u);
    EXPECT_EQ(0, memcmp(f.data() + 8192 + 512, d.data(), 512));
    int run = 0;
    // A run ends where the allocation state changes. Sectors 0 to 7 are the empty cluster 0, and
    // from sector 10 only 6 sectors remain before cluster 2 begins at 16.
    EXPECT_EQ(vcow_allocated_range(bs, 0, 100, &run), 0);
    EXPECT_EQ(run, 8);
    EXPECT_EQ(vcow_allocated_range(bs, 10, 100, &run), 1);
    EXPECT_EQ(run, 6);

    // Across clusters, with an unwritten one between.
    std::vector<uint8_t> big = pattern(20, 2);
    ASSERT_EQ(bdrv_write_sectors(bs, 30, big.data(), 20), 0);
    // Filled with 0xEE so that the zeros checked below must have been stored by the read.
    std::vector<uint8_t> back(60 * 512, 0xEE);
    ASSERT_EQ(bdrv_read_sectors(bs, 0, back.data(), 60), 0);
    EXPECT_EQ(0, memcmp(back.data() + 9 * 512, d.data(), 512));
    EXPECT_EQ(0, memcmp(back.data() + 30 * 512, big.data(), big.size()));
    // Covers two cases: cluster 2 (sectors 16 to 23) was never written, and sectors 24 to 29 are
    // the part of cluster 3 in front of the write at 30.
    for (int i = 16 * 512; i < 30 * 512; i++)
        ASSERT_EQ(back[i], 0) << i;
}

// A one-sector write to a new encrypted cluster must fill the other seven sectors with encrypted
// zeros. Raw zeros on disk would decrypt to noise when those sectors are read.
TEST_F(Vcow, EncryptedWritePrefillsTheNewCluster)
{
    std::string path = dir + "/e.vcow";
    ASSERT_EQ(create(path, "size=1M,encryption"), 0);
    BlockDevice *bs = open_image(path);
    ASSERT_NE(bs, nullptr);
    EXPECT_TRUE(bdrv_needs_key(bs));
    ASSERT_EQ(bdrv_apply_key(bs, "pass"), 0);
    std::vector<uint8_t> d(512);
    memcpy(d.data(), "PLAIN-SECTOR-THREE", 18);
    ASSERT_EQ(bdrv_write_sectors(bs, 3, d.data(), 1), 0);
    std::string f = read_file(path);
    ASSERT_EQ(f.size(), 12288u);
    EXPECT_EQ(f.find("PLAIN-SECTOR"), std::string::npos);
    for (int i = 0; i < 8; i++) {
        uint8_t out[512];
        // The last argument of 0 decrypts. The sector number i goes into the IV, so it has to be
        // the guest sector and not the position in the file.
        ASSERT_EQ(vcow_encrypt_sectors(st(bs), i, out, (const uint8_t *)f.data() + 8192 + i * 512, 1, 0), 0);
        if (i == 3)
            EXPECT_EQ(0, memcmp(out, d.data(), 512));
        else
            EXPECT_EQ(std::vector<uint8_t>(out, out + 512), std::vector<uint8_t>(512, 0)) << i;
    }
    std::vector<uint8_t> back(8 * 512);
    ASSERT_EQ(bdrv_read_sectors(bs, 0, back.data(), 8), 0);
    EXPECT_EQ(0, memcmp(back.data() + 3 * 512, d.data(), 512));

    // On disk each sector is what the openssl tool makes of it: AES-128 CBC,
    // key "pass" and 12 zero bytes, IV the sector number and zeros, no padding.
    std::vector<uint8_t> zeros(512, 0);
    // One sector the guest wrote and one that only the pre-fill wrote, so both write paths are
    // compared with an independent cipher.
    struct { int sector; const uint8_t *plain; const char *iv; } sectors[] = {
        {3, d.data(), "03000000000000000000000000000000"},
        {6, zeros.data(), "06000000000000000000000000000000"},
    };
    for (auto &c : sectors) {
        SCOPED_TRACE(c.sector);
        std::string plain = dir + "/plain.bin", cipher = dir + "/cipher.bin";
        FILE *fp = fopen(plain.c_str(), "wb");
        ASSERT_NE(fp, nullptr);
        ASSERT_EQ(fwrite(c.plain, 1, 512, fp), 512u);
        fclose(fp);
        // Without -nopad openssl would append a 16-byte padding block and the output would no
        // longer be 512 bytes.
        RunResult r = run_program("/usr/bin/openssl", {"enc", "-aes-128-cbc", "-nopad", "-K",
                                                       "70617373000000000000000000000000", "-iv", c.iv,
                                                       "-in", plain, "-out", cipher});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(read_file(cipher), f.substr(8192 + c.sector * 512, 512));
    }
}

TEST_F(Vcow, CompressedClusters)
{
    std::string path = dir + "/z.vcow";
    ASSERT_EQ(create(path, "size=1M"), 0);
    BlockDevice *bs = open_image(path);
    ASSERT_NE(bs, nullptr);
    std::vector<uint8_t> text(4096);
    // Text that repeats every 11 bytes shrinks well, which the test needs because it expects the
    // cluster to be stored compressed.
    for (size_t i = 0; i < text.size(); i++)
        text[i] = "squeeze me "[i % 11];
    // A compressed write takes one whole cluster of 8 sectors, so counts of 0 and 4 are refused.
    EXPECT_EQ(vcow_write_compressed(bs, 0, text.data(), 0), -EINVAL);
    EXPECT_EQ(vcow_write_compressed(bs, 0, text.data(), 4), -EINVAL);
    ASSERT_EQ(vcow_write_compressed(bs, 8, text.data(), 8), 0);
    // Bit 63 of an L2 entry marks a compressed cluster.
    EXPECT_TRUE(vcow_get_cluster_offset(bs, 4096, 0, 0, 0, 0) >> 63);
    // Any entry refuses a second compressed write onto it.
    EXPECT_EQ(vcow_write_compressed(bs, 8, text.data(), 8), -EINVAL);

    // A read of zeros, compressed data and a data cluster: one child read.
    std::vector<uint8_t> d = pattern(8, 3);
    ASSERT_EQ(bdrv_write_sectors(bs, 16, d.data(), 8), 0);
    std::vector<uint8_t> back(24 * 512, 0xEE);
    ASSERT_EQ(bdrv_read_sectors(bs, 0, back.data(), 24), 0);
    EXPECT_EQ(std::vector<uint8_t>(back.begin(), back.begin() + 4096),
              std::vector<uint8_t>(4096, 0));
    EXPECT_EQ(0, memcmp(back.data() + 4096, text.data(), 4096));
    EXPECT_EQ(0, memcmp(back.data() + 8192, d.data(), 4096));

    // A partial write copies the inflated cluster to a new one at the end.
    int64_t len = (int64_t)read_file(path).size();
    std::vector<uint8_t> one = pattern(1, 4);
    ASSERT_EQ(bdrv_write_sectors(bs, 10, one.data(), 1), 0);
    uint64_t e = vcow_get_cluster_offset(bs, 4096, 0, 0, 0, 0);
    EXPECT_EQ(e, (uint64_t)((len + 4095) & ~4095ll));
    ASSERT_EQ(bdrv_read_sectors(bs, 8, back.data(), 8), 0);
    std::vector<uint8_t> want = text;
    // Sector 10 is the third sector of the cluster that starts at 8, hence offset 1024. The other
    // seven sectors must still hold the inflated text.
    memcpy(want.data() + 1024, one.data(), 512);
    EXPECT_EQ(std::vector<uint8_t>(back.begin(), back.begin() + 4096), want);
}

TEST_F(Vcow, RequestsCompleteAfterTheSubmit)
{
    std::string path = dir + "/r.vcow";
    ASSERT_EQ(create(path, "size=1M"), 0);
    BlockDevice *bs = open_image(path);
    ASSERT_NE(bs, nullptr);
    std::vector<uint8_t> buf(16 * 512, 0xAA);
    // A request for zero sectors must complete the same way, through a bottom half and with result
    // 0.
    for (int n : {16, 0}) {
        Done done;
        struct iovec iov = {buf.data(), (size_t)n * 512};
        IoVector v;
        io_vector_wrap(&v, &iov, 1);
        BlockRequest *r = vcow_submit_read(bs, 0, &v, n, Done::cb, &done);
        ASSERT_NE(r, nullptr);
        // The callback must not run inside the submit, or it would fire before the caller holds
        // the request pointer.
        EXPECT_EQ(done.calls, 0) << n;
        run_bottom_halves();
        EXPECT_EQ(done.calls, 1) << n;
        EXPECT_EQ(done.result, 0) << n;
    }
    EXPECT_EQ(buf[0], 0);
    // Cancelled before its bottom half ran: the completion never comes.
    Done done;
    struct iovec iov = {buf.data(), 512};
    IoVector v;
    io_vector_wrap(&v, &iov, 1);
    block_request_cancel(vcow_submit_read(bs, 0, &v, 1, Done::cb, &done));
    run_bottom_halves();
    EXPECT_EQ(done.calls, 0);
}

// The backing file has 16 sectors and the image covers 1M, so reads fall through to the backing
// file only within its length. Guest writes stay in the image until the commit copies them down.
TEST_F(Vcow, ShortBackingAndCommitIntoIt)
{
    std::vector<uint8_t> base = pattern(16, 5);
    std::string raw = write_file(dir, "base.img", base.data(), base.size());
    std::string path = dir + "/o.vcow";
    ASSERT_EQ(create(path, "size=1M,backing_file=" + raw), 0);
    BlockDevice *bs = open_image(path);
    ASSERT_NE(bs, nullptr);
    ASSERT_NE(bs->backing, nullptr);
    std::vector<uint8_t> back(4 * 512);
    ASSERT_EQ(bdrv_read_sectors(bs, 2, back.data(), 4), 0);
    EXPECT_EQ(0, memcmp(back.data(), base.data() + 1024, back.size()));
    EXPECT_EQ(bdrv_read_sectors(bs, 100, back.data(), 1), -EIO);   // past the backing end

    std::vector<uint8_t> d = pattern(2, 6);
    ASSERT_EQ(bdrv_write_sectors(bs, 5, d.data(), 2), 0);
    EXPECT_EQ(read_file(raw), std::string(base.begin(), base.end()));
    ASSERT_EQ(bdrv_commit_backing(bs), 0);
    memcpy(base.data() + 5 * 512, d.data(), d.size());
    EXPECT_EQ(read_file(raw), std::string(base.begin(), base.end()));
    // Committed: the image is empty again.
    EXPECT_EQ(read_file(path).size(), st(bs)->l1_table_offset + 8);
    ASSERT_EQ(bdrv_read_sectors(bs, 5, back.data(), 2), 0);
    EXPECT_EQ(0, memcmp(back.data(), d.data(), 1024));
}

} // namespace

namespace {

static int writes_seen;
// The original write callback of the child. It lives at file scope because the replacement is a
// plain function with no argument to carry state.
static int (*raw_write)(BlockDevice *, int64_t, const uint8_t *, int);
// Writes to the header and L1 table go through; the new L2 table's fail.
static int fail_table_write(BlockDevice *bs, int64_t sector, const uint8_t *buf, int n)
{
    // Sectors 0 to 7 are the first 4096 bytes, which hold the header and L1 table. The first L2
    // table goes to 4096, which is sector 8.
    if (sector < 8)
        return raw_write(bs, sector, buf, n);
    writes_seen++;
    return -EIO;
}

TEST_F(Vcow, FailedTableWriteLeavesTheL1EntryEmpty)
{
    std::string path = dir + "/f.vcow";
    ASSERT_EQ(create(path, "size=10M"), 0);
    BlockDevice *bs = open_image(path);
    ASSERT_NE(bs, nullptr);
    static BlockFormat failing;
    // A copy of the child's format in which only write is replaced, so its other callbacks keep
    // working. The shared original is not modified.
    failing = *st(bs)->image_file->format;
    raw_write = failing.write;
    failing.write = fail_table_write;
    BlockFormat *saved = st(bs)->image_file->format;
    st(bs)->image_file->format = &failing;
    std::vector<uint8_t> d = pattern(1, 7);
    writes_seen = 0;
    // The checks up to the restore use EXPECT, which does not return from the test, so the failing
    // format cannot stay installed.
    EXPECT_EQ(bdrv_write_sectors(bs, 0, d.data(), 1), -EIO);
    // Shows that the -EIO came from the replaced callback and not from an earlier failure.
    EXPECT_GT(writes_seen, 0);
    st(bs)->image_file->format = saved;
    // The entry must be empty in memory as well as on disk. A stale one in memory would make the
    // retry below use a table that was never written.
    EXPECT_EQ(st(bs)->l1_table[0], 0u);
    EXPECT_EQ(be64_at(read_file(path), 48), 0u);   // no entry names an unwritten table
    // And the image goes on working once writes do.
    ASSERT_EQ(bdrv_write_sectors(bs, 0, d.data(), 1), 0);
    std::vector<uint8_t> back(512);
    ASSERT_EQ(bdrv_read_sectors(bs, 0, back.data(), 1), 0);
    EXPECT_EQ(back, d);
}

} // namespace
