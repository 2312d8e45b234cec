// Block I/O paths over a recording in-memory format and over raw files.
#include "block_fixture.h"
#include "runtime/option_string.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace {

// An 8-sector disk in memory that records each read and write call.
struct Call {
    int64_t sector;
    int n;
    // The address the format was given, which shows whether data went straight to the caller's
    // memory or through a scratch buffer.
    const void *buf;
    bool write;
};
static uint8_t mem_disk[8 * SECTOR_SIZE];
static std::vector<Call> calls;

static int mem_read(BlockDevice *bs, int64_t sector, uint8_t *buf, int n)
{
    // Recorded before the range check, so refused calls are seen as well.
    calls.push_back({sector, n, buf, false});
    if (sector + n > 8)
        return -EIO;
    memcpy(buf, mem_disk + sector * SECTOR_SIZE, (size_t)n * SECTOR_SIZE);
    return 0;
}

static int mem_write(BlockDevice *bs, int64_t sector, const uint8_t *buf, int n)
{
    calls.push_back({sector, n, buf, true});
    if (sector + n > 8)
        return -EIO;
    memcpy(mem_disk + sector * SECTOR_SIZE, buf, (size_t)n * SECTOR_SIZE);
    return 0;
}

// Has only synchronous functions of its own. The submit slots are the emulated ones, which do the
// transfer through read and write and report it later from a bottom half.
static BlockFormat mem_format = {
    .name = "mem", .read = mem_read, .write = mem_write,
    .submit_read = emulated_submit_read, .submit_write = emulated_submit_write,
};

class BlockIo : public ::testing::Test {
protected:
    void SetUp() override
    {
        bs = bdrv_new_device("");
        // Attached by hand, without an open. TearDown takes it off again, so destroying the device
        // finds no format to close.
        bs->format = &mem_format;
        bs->sector_count = 8;
        bs->buffer_alignment = SECTOR_SIZE;
        // The high four bits hold the sector number, the low ones a pattern of period 7, so data
        // from a wrong sector or offset is noticed. The first byte of sector 3 is 48 + 1536 % 7 =
        // 51.
        for (size_t i = 0; i < sizeof(mem_disk); i++)
            mem_disk[i] = (uint8_t)(i / SECTOR_SIZE * 16 + i % 7);
        calls.clear();
    }
    void TearDown() override
    {
        // Completions still pending refer to the device, so they run before it is destroyed.
        run_bottom_halves();
        bs->format = nullptr;
        bdrv_destroy_device(bs);
    }
    BlockDevice *bs;
};

TEST_F(BlockIo, RangeChecks)
{
    struct {
        int64_t sector;
        int n;
        int result;
    } cases[] = {
        {8, 0, 0},          // at the end, nothing to move
        {8, 1, -EIO},
        {7, 1, 0},
        {0, 8, 0},
        {0, 9, -EIO},
        {9, 0, -EIO},
        {-1, 1, -EIO},
        {0, -1, -EIO},
        {0, 0x800001, -EIO},                 // n * 512 wraps to 512 in 32 bits
        {INT64_MAX / 512 + 1, 0, -EIO},      // sector * 512 overflows
        {(int64_t)1 << 54, 1, -EIO},
    };
    static uint8_t buf[8 * SECTOR_SIZE];
    for (auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.sector << " + " << c.n);
        EXPECT_EQ(bdrv_check_range(bs, c.sector, c.n), c.result);
        // The buffer holds 8 sectors; larger counts are only checked and submitted, not read
        // directly.
        if (c.n <= 8) {
            EXPECT_EQ(bdrv_read_sectors(bs, c.sector, buf, c.n), c.result);
        }
        struct iovec iov = {buf, sizeof(buf)};
        IoVector v;
        io_vector_wrap(&v, &iov, 1);
        BlockRequest *r = bdrv_submit_read(bs, c.sector, &v, c.n, [](void *, int) {}, nullptr);
        // A bad range yields no request at all, rather than one that completes with an error.
        EXPECT_EQ(r != nullptr, c.result == 0);
        run_bottom_halves();   // the vector lives in this iteration only
    }
    bs->growable = 1;
    // A growable device has no upper end, so sector 100 of 8 is accepted; a negative start is
    // still refused.
    EXPECT_EQ(bdrv_check_range(bs, 100, 4), 0);
    EXPECT_EQ(bdrv_check_range(bs, -1, 1), -EIO);

    bs->format = nullptr;
    EXPECT_EQ(bdrv_check_range(bs, 0, 1), -ENODEV);
    EXPECT_EQ(bdrv_read_sectors(bs, 0, buf, 1), -ENODEV);
    EXPECT_EQ(bdrv_write_sectors(bs, 0, buf, 1), -ENODEV);
}

TEST_F(BlockIo, ByteReadsTouchOnlyPartialSectorsThroughScratch)
{
    uint8_t out[1024];
    // Bytes 510 to 513 are two from sector 0 and two from sector 1, hence one read for each.
    ASSERT_EQ(bdrv_read_bytes(bs, 510, out, 4), 4);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].sector, 0);
    EXPECT_EQ(calls[1].sector, 1);
    EXPECT_EQ(0, memcmp(out, mem_disk + 510, 4));

    calls.clear();
    ASSERT_EQ(bdrv_read_bytes(bs, 512, out, 1024), 1024);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].sector, 1);
    EXPECT_EQ(calls[0].n, 2);
    EXPECT_EQ(calls[0].buf, out);   // the middle goes straight to the caller
    EXPECT_EQ(0, memcmp(out, mem_disk + 512, 1024));

    calls.clear();
    EXPECT_EQ(bdrv_read_bytes(bs, 100, out, 0), 0);
    // Starts inside the disk but ends at 4098 of 4096 bytes. The whole request fails; there is no
    // short read.
    EXPECT_EQ(bdrv_read_bytes(bs, 8 * 512 - 2, out, 4), -EIO);
    EXPECT_EQ(bdrv_read_bytes(bs, 0, out, -1), -EIO);
}

TEST_F(BlockIo, ByteWritesPatchHeadAndTail)
{
    uint8_t before[sizeof(mem_disk)];
    memcpy(before, mem_disk, sizeof(before));
    std::vector<uint8_t> data(1000, 0xEE);
    // Bytes 300 to 1299 cover 212 bytes of sector 0, all 512 of sector 1 and 276 of sector 2. The
    // bytes around them must survive, which the comparison with the patched copy checks.
    ASSERT_EQ(bdrv_write_bytes(bs, 300, data.data(), (int)data.size()), 1000);
    memcpy(before + 300, data.data(), data.size());
    EXPECT_EQ(0, memcmp(before, mem_disk, sizeof(before)));
    bs->read_only = 1;
    // A byte write to a read-only device reports -EIO, while a sector write reports -EACCES.
    EXPECT_EQ(bdrv_write_bytes(bs, 0, data.data(), 10), -EIO);
}

// Shared by the tests below. Each resets done_calls itself, and the count then adds up over
// several requests.
static int done_calls, done_result;
static void on_done(void *opaque, int ret)
{
    done_calls++;
    done_result = ret;
}

TEST_F(BlockIo, EmulatedRequestsCompleteFromBottomHalf)
{
    uint8_t a[512], b[1024];
    // Two buffers of one and two sectors make up the three requested, so the data must be split at
    // the right place.
    struct iovec iov[2] = {{a, sizeof(a)}, {b, sizeof(b)}};
    IoVector v;
    io_vector_wrap(&v, iov, 2);
    done_calls = 0;
    BlockRequest *r = bdrv_submit_read(bs, 2, &v, 3, on_done, nullptr);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(done_calls, 0);   // not inside the submission
    EXPECT_EQ(bs->rd_operations, 1u);
    EXPECT_EQ(bs->rd_bytes, 1536u);
    run_bottom_halves();
    EXPECT_EQ(done_calls, 1);
    EXPECT_EQ(done_result, 0);
    EXPECT_EQ(0, memcmp(a, mem_disk + 2 * 512, 512));
    EXPECT_EQ(0, memcmp(b, mem_disk + 3 * 512, 1024));

    // Records come back from the pool, last released first.
    BlockRequest *again = bdrv_submit_write(bs, 0, &v, 3, on_done, nullptr);
    // r is only compared, not used: since its completion the record has belonged to the pool.
    EXPECT_EQ(again, r);
    EXPECT_EQ(bs->wr_operations, 1u);
    EXPECT_EQ(0, memcmp(mem_disk, a, 512));   // data moved at submission
    // The write has already reached the disk, so cancelling only drops the callback and returns
    // the record to the pool.
    block_request_cancel(again);
    run_bottom_halves();
    EXPECT_EQ(done_calls, 1);   // cancelled: no completion
    EXPECT_EQ(emulated_request_pool.free_list, r);
}

TEST_F(BlockIo, ReadOnlyAndEmptyRequests)
{
    uint8_t buf[512] = {};
    struct iovec iov = {buf, sizeof(buf)};
    IoVector v;
    io_vector_wrap(&v, &iov, 1);
    bs->read_only = 1;
    EXPECT_EQ(bdrv_write_sectors(bs, 0, buf, 1), -EACCES);
    EXPECT_EQ(bdrv_submit_write(bs, 0, &v, 1, on_done, nullptr), nullptr);
    done_calls = 0;
    // Called directly, the emulation skips the check that returned null above, so the refusal
    // arrives through the completion instead.
    ASSERT_NE(emulated_submit_write(bs, 0, &v, 1, on_done, nullptr), nullptr);
    run_bottom_halves();
    EXPECT_EQ(done_calls, 1);
    EXPECT_EQ(done_result, -EACCES);
    bs->read_only = 0;

    // A request without data (a virtio-blk write with no buffers) completes
    // without a buffer or a format call.
    IoVector empty;
    io_vector_wrap(&empty, nullptr, 0);
    calls.clear();
    ASSERT_NE(bdrv_submit_write(bs, 0, &empty, 0, on_done, nullptr), nullptr);
    // Sector 8 is the end of the disk, still a valid start when nothing is to be moved.
    ASSERT_NE(bdrv_submit_read(bs, 8, &empty, 0, on_done, nullptr), nullptr);
    run_bottom_halves();
    // One completion from the refused write and two from the empty requests.
    EXPECT_EQ(done_calls, 3);
    EXPECT_EQ(done_result, 0);
    EXPECT_TRUE(calls.empty());

    // More sectors than the vector holds must not run past the bounce buffer.
    ASSERT_NE(bdrv_submit_read(bs, 0, &v, 2, on_done, nullptr), nullptr);
    run_bottom_halves();
    // The vector holds 512 bytes but 1024 were asked for. The request is accepted, fails in its
    // completion and does not reach the format.
    EXPECT_EQ(done_result, -EINVAL);
    EXPECT_TRUE(calls.empty());
}

// A format with only asynchronous slots, completing from a bottom half.
struct AsyncRequest {
    // Must stay the first member: the pool hands out and takes back the record as a BlockRequest,
    // and async_read casts the same address to this type.
    BlockRequest head;
    BottomHalf *bh;
};
// The size tells the pool to make its records large enough for the bottom half pointer as well.
static BlockRequestPool async_pool = {.cancel = nullptr, .request_size = sizeof(AsyncRequest)};
static void async_done(void *opaque)
{
    AsyncRequest *r = static_cast<AsyncRequest *>(opaque);
    bottom_half_delete(r->bh);
    // The callback and its argument are read from the record, so they are used before the release,
    // after which the pool may hand it out again.
    r->head.completion(r->head.opaque, 0);
    block_request_release(&r->head);
}
static BlockRequest *async_read(BlockDevice *bs, int64_t sector, IoVector *v, int n,
                                BlockCompletion *cb, void *opaque)
{
    // Fills each byte with the number of the first sector, so the reader can tell what was asked.
    // The data is in place at once; only the completion is put off.
    std::vector<uint8_t> data((size_t)n * 512, (uint8_t)sector);
    io_vector_scatter(v, data.data(), data.size());
    AsyncRequest *r = static_cast<AsyncRequest *>(block_request_get(&async_pool, bs, cb, opaque));
    r->bh = bottom_half_new(async_done, r);
    bottom_half_schedule(r->bh);
    return &r->head;
}

TEST(BlockIoSync, SynchronousCallsOverAnAsyncFormatWait)
{
    // What registration installs for a format without synchronous slots.
    static BlockFormat async_format = {.name = "async", .read = emulated_sync_read,
                                       .submit_read = async_read, .submit_write = async_read};
    BlockDevice *bs = bdrv_new_device("");
    bs->format = &async_format;
    bs->sector_count = 4;
    uint8_t buf[1024];
    // Nothing in this test runs bottom halves, so the read itself has to run them until its
    // request completes.
    EXPECT_EQ(bdrv_read_sectors(bs, 2, buf, 2), 0);
    EXPECT_EQ(buf[0], 2);
    EXPECT_EQ(buf[1023], 2);
    EXPECT_EQ(bs->rd_operations, 1u);   // counted like a submission
    // Sectors 3 and 4 of a 4-sector device. Calling the slot directly passes by the check in
    // bdrv_read_sectors, so here the submission is refused and the result is -EPERM.
    EXPECT_EQ(async_format.read(bs, 3, buf, 2), -EPERM);   // refused: outside
    bs->format = nullptr;
    bdrv_destroy_device(bs);
}

// raw on real files.
class RawFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        block_test_formats_init();
        dir = make_temp_dir();
    }
    std::string dir;
};

TEST_F(RawFile, GrowableReadsZerosPastTheEndAndGrows)
{
    // 1000 bytes end inside the second sector, 488 bytes in, so a four-sector read meets a partial
    // sector and then nothing.
    std::string data(1000, 'a');
    std::string path = write_file(dir, "g.img", data.data(), data.size());
    BlockDevice *f = nullptr;
    ASSERT_EQ(bdrv_open_protocol_file(&f, path.c_str(), BLK_OPEN_RW), 0);
    EXPECT_EQ(f->growable, 1);
    std::vector<uint8_t> buf(4 * 512, 0xEE);
    ASSERT_EQ(bdrv_read_sectors(f, 0, buf.data(), 4), 0);
    EXPECT_EQ(buf[999], 'a');
    for (size_t i = 1000; i < buf.size(); i++)
        ASSERT_EQ(buf[i], 0) << i;
    ASSERT_EQ(bdrv_write_sectors(f, 10, buf.data(), 1), 0);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // Writing one sector at 10 makes the file end at 11 * 512 = 5632 bytes.
    EXPECT_EQ(st.st_size, 11 * 512);
    bdrv_destroy_device(f);
}

TEST_F(RawFile, HostReadErrorIsAnError)
{
    // A directory opens (read-only, after the read-write attempt) but cannot be read.
    BlockDevice *bs = bdrv_new_device("");
    ASSERT_EQ(bdrv_open_image(bs, dir.c_str(), 0, bdrv_format_by_name("raw")), 0);
    EXPECT_EQ(bs->read_only, 1);
    uint8_t buf[512];
    // The size a directory reports depends on the file system. With size 0 this read would be
    // refused by the range check and prove nothing.
    if (bs->sector_count > 0) {
        EXPECT_EQ(bdrv_read_sectors(bs, 0, buf, 1), -EIO);
    }
    // Lifts the upper limit, so the next read gets past the range check to the host whatever the
    // size was.
    bs->growable = 1;
    EXPECT_EQ(bdrv_read_sectors(bs, 0, buf, 1), -EIO);
    bdrv_destroy_device(bs);
}

TEST_F(RawFile, UncachedWithUnalignedBuffers)
{
    std::string path = write_file(dir, "direct.img", "", 0, 16 * 512);
    BlockDevice *bs = bdrv_new_device("");
    int ret = bdrv_open_image(bs, path.c_str(), BLK_OPEN_NO_CACHE, nullptr);
    if (ret < 0) {
        // GTEST_SKIP returns from the test, so the device is released first.
        bdrv_destroy_device(bs);
        GTEST_SKIP() << "the test folder's file system refuses O_DIRECT";
    }
    std::vector<uint8_t> mem(3 * 512 + 1);
    // O_DIRECT wants aligned memory. An odd address here, and an offset of 3 for the read back,
    // make the block layer go through an aligned buffer of its own.
    uint8_t *odd = mem.data() + 1;
    for (int i = 0; i < 3 * 512; i++)
        odd[i] = (uint8_t)(i * 7);
    ASSERT_EQ(bdrv_write_sectors(bs, 5, odd, 3), 0);
    std::vector<uint8_t> back(3 * 512 + 3);
    ASSERT_EQ(bdrv_read_sectors(bs, 5, back.data() + 3, 3), 0);
    EXPECT_EQ(0, memcmp(back.data() + 3, odd, 3 * 512));
    // Closed before the file is read by other means, so nothing is still held by the device.
    bdrv_destroy_device(bs);
    // What reached the file, read without the block layer.
    int fd = open(path.c_str(), O_RDONLY);
    std::vector<uint8_t> file(3 * 512);
    ASSERT_EQ(pread(fd, file.data(), file.size(), 5 * 512), (ssize_t)file.size());
    close(fd);
    EXPECT_EQ(0, memcmp(file.data(), odd, file.size()));
}

TEST_F(RawFile, CreateIsExactSparseAndReportsFailures)
{
    BlockFormat *raw = bdrv_format_by_name("raw");
    std::string path = dir + "/big.img";
    CreationOption *opts = creation_options_parse("size=1G", raw->creation_options, nullptr);
    ASSERT_NE(opts, nullptr);
    ASSERT_EQ(bdrv_create_image(raw, path.c_str(), opts), 0);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 1073741824);
    RunResult du = run_program("/usr/bin/du", {"-k", path});
    ASSERT_EQ(du.status, 0);
    // du -k counts KiB in use, so a file of 1 GiB may take less than 1 MiB. atol reads the number
    // before the path.
    EXPECT_LT(atol(du.out.c_str()), 1024) << du.out;   // sparse: no data blocks

    EXPECT_EQ(bdrv_create_image(raw, (dir + "/no/such/dir.img").c_str(), opts), -EIO);
    // /dev/null opens but cannot take a length.
    EXPECT_EQ(bdrv_create_image(raw, "/dev/null", opts), -EIO);
    // The same options serve all three creations above, so they are freed only here.
    creation_options_free(opts);
    // A format that cannot create images gives its own code, distinct from the -EIO of an attempt
    // that failed.
    EXPECT_EQ(bdrv_create_image(bdrv_format_by_name("host_device"), path.c_str(), nullptr),
              BLK_ENOTSUP);
}

}   // namespace
