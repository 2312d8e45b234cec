// Opening images: format choice, read-only retry, backing images, keys,
// commit, and the guard against a guest choosing its disk's format.
#include "block_fixture.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

namespace {

// A fresh folder and device per test. Several tests end with an image still open and leave it to
// bdrv_destroy_device in TearDown.
class BlockOpen : public ::testing::Test {
protected:
    void SetUp() override
    {
        block_test_formats_init();
        dir = make_temp_dir();
        bs = bdrv_new_device("");
    }
    void TearDown() override { bdrv_destroy_device(bs); }
    std::string dir;
    BlockDevice *bs;
};

struct ProbeCase {
    const char *name;        // file name in the test folder, or a full name when it has ':'
    std::string content;     // file contents; empty: the file does not exist
    int result;
    const char *format;      // expected format when result is 0
};

TEST_F(BlockOpen, ProbeTable)
{
    // The text at the start of the file marks it as vpc, while its name below ends in .dmg; the
    // case shows that content outweighs the name.
    std::string vpc = "conectix" + std::string(600, 'x');
    CreationOption *opts = creation_options_parse(
        "size=1M", bdrv_format_by_name("vcow2")->creation_options, nullptr);
    // A real image made by the format's own code, so the probe meets a genuine vcow2 header.
    ASSERT_EQ(bdrv_create_image(bdrv_format_by_name("vcow2"), (dir + "/v2.img").c_str(), opts), 0);
    creation_options_free(opts);
    std::string unknown(1000, '\x5A');   // shorter than the 2048 bytes the probe reads
    const ProbeCase cases[] = {
        {"plain.img", unknown, 0, "raw"},
        {"disk.dmg", vpc, 0, "vpc"},             // 100 beats the name's 2
        {"other.dmg", unknown, 0, "dmg"},
        {"v2.img", "", 0, "vcow2"},   // made above
        {"fat:rw:/no/such/folder", "", 0, "vvfat"},   // chosen without reading
        {"xyz:file", "", -ENOENT, nullptr},
        {"missing.img", "", -ENOENT, nullptr},
    };
    // One device serves the whole table, so a case that left state behind would disturb the next
    // one.
    for (const ProbeCase &c : cases) {
        SCOPED_TRACE(c.name);
        // A name with a colon is passed on whole; with the folder in front, it would no longer
        // begin with its prefix.
        std::string path = strchr(c.name, ':') ? c.name : dir + "/" + c.name;
        // Skipped for v2.img too, whose content is left empty here so that the image created above
        // is not overwritten.
        if (!c.content.empty())
            write_file(dir, c.name, c.content.data(), c.content.size());
        EXPECT_EQ(bdrv_open(bs, path.c_str(), 0), c.result);
        if (c.result == 0) {
            ASSERT_NE(bs->format, nullptr);
            EXPECT_STREQ(bs->format->name, c.format);
            EXPECT_STREQ(bs->file_name, path.c_str());
        } else {
            // A failed open must leave the device without a format. bdrv_close_image below then
            // runs on a device with nothing open.
            EXPECT_EQ(bs->format, nullptr);
        }
        bdrv_close_image(bs);
    }
}

TEST_F(BlockOpen, RawFileSizeAndSectorCount)
{
    std::string data(1000, 'a');
    std::string path = write_file(dir, "small.img", data.data(), data.size());
    ASSERT_EQ(bdrv_open(bs, path.c_str(), 0), 0);
    // 1000 bytes hold one full sector of 512 and a part of a second; the count is rounded down.
    EXPECT_EQ(bs->sector_count, 1);
    EXPECT_EQ(bs->read_only, 0);
    EXPECT_EQ(bs->buffer_alignment, 512);
    EXPECT_EQ(bs->medium_changed, 1);
}

TEST_F(BlockOpen, HostDeviceChosenByName)
{
    BlockFormat *hd = bdrv_format_by_name("host_device");
    ASSERT_NE(hd, nullptr);
    // The answer comes from the name, so the drive need not exist: these names score 100 on a
    // machine without such devices.
    EXPECT_EQ(hd->probe_device("/dev/cdrom"), 100);
    EXPECT_EQ(hd->probe_device("/dev/cdrom1"), 100);
    EXPECT_EQ(hd->probe_device("E:"), 100);
    EXPECT_EQ(hd->probe_device("\\\\.\\PhysicalDrive0"), 100);
    EXPECT_EQ(hd->probe_device("//./E:"), 100);
    EXPECT_EQ(hd->probe_device("/dev/null"), 0);   // a character device is a file
    EXPECT_EQ(hd->probe_device("disk.img"), 0);
    // With a real drive the result would depend on its medium, so the open is tried only where the
    // node is absent.
    if (access("/dev/cdrom", F_OK) != 0) {
        EXPECT_EQ(bdrv_open(bs, "/dev/cdrom", 0), -ENOENT);
    }
}

// The read-only retry only shows for a user the file's mode binds, so the
// open runs in a child that has given up root.
TEST_F(BlockOpen, ReadOnlyFileOpensReadOnly)
{
    // The child runs under another user id and must be able to search the folder to reach the
    // image.
    chmod(dir.c_str(), 0755);
    std::string data(4096, 'r');
    std::string path = write_file(dir, "ro.img", data.data(), data.size());
    chmod(path.c_str(), 0444);
    pid_t pid = fork();
    if (pid == 0) {
        // The group goes first: after setuid the process is no longer root and may not change its
        // group. Codes 10 and 11 tell the parent to skip; 1 to 5 name the check that failed.
        if (getuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0))
            _exit(10);
        if (access(path.c_str(), W_OK) == 0)
            _exit(11);   // still allowed to write: nothing to show
        BlockDevice *d = bdrv_new_device("");
        if (bdrv_open(d, path.c_str(), 0) != 0)
            _exit(1);
        uint8_t sector[512] = {};
        // The open asked for no special mode, yet must end up read-only: writes are refused with
        // -EACCES and reads still deliver the file's data.
        int code = d->read_only != 1                             ? 2
                   : bdrv_write_sectors(d, 0, sector, 1) != -EACCES ? 3
                   : bdrv_read_sectors(d, 0, sector, 1) != 0      ? 4
                   : sector[0] != 'r'                             ? 5
                                                                  : 0;
        // _exit ends the child at once, without returning into gtest and running the remaining
        // tests a second time.
        _exit(code);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 10 || WEXITSTATUS(status) == 11)
        GTEST_SKIP() << "cannot run as a user the file's mode binds";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(BlockOpen, NamesTooLongAreRefused)
{
    std::string longname = dir + "/" + std::string(1100, 'n');
    EXPECT_EQ(bdrv_open(bs, longname.c_str(), 0), -EINVAL);
    EXPECT_EQ(bs->format, nullptr);

    // A backing name that does not fit its field must not open a shorter path.
    std::string deep = dir + "/" + std::string(200, 'd');
    ASSERT_EQ(mkdir(deep.c_str(), 0755), 0);
    std::string backing(100, 'b');
    // The folder's 200 characters and the file's 100 are each legal, and the file really exists.
    // The open thus has to fail for the combined length, not for a missing backing image.
    write_file(deep, backing.c_str(), "x", 1, 65 * 512);
    std::string hdr = chain_header(backing.c_str());
    std::string child = write_file(deep, "child", hdr.data(), hdr.size());
    EXPECT_EQ(bdrv_open(bs, child.c_str(), 0), -EINVAL);
    EXPECT_EQ(bs->format, nullptr);
}

TEST_F(BlockOpen, SnapshotModeOpensATemporaryOverlay)
{
    std::string data(65536, 'S');
    std::string path = write_file(dir, "base.img", data.data(), data.size());
    const char *old = getenv("TMPDIR");
    // Copied, because the text getenv returned may be gone once setenv replaces the variable.
    std::string saved = old ? old : "";
    setenv("TMPDIR", dir.c_str(), 1);
    int ret = bdrv_open(bs, path.c_str(), BLK_OPEN_SNAPSHOT);
    // Restored before the first ASSERT: a failed ASSERT leaves the test at once, and later tests
    // would inherit the changed TMPDIR.
    if (old)
        setenv("TMPDIR", saved.c_str(), 1);
    else
        unsetenv("TMPDIR");
    ASSERT_EQ(ret, 0);
    EXPECT_STREQ(bs->format->name, "vcow2");
    EXPECT_EQ(bs->temporary, 1);
    std::string overlay = bs->file_name;
    // rfind with position 0 can match only at the start, so this checks a prefix.
    EXPECT_EQ(overlay.rfind(dir + "/vex", 0), 0u) << overlay;
    EXPECT_EQ(std::string(bs->backing_file_name), path);
    ASSERT_NE(bs->backing, nullptr);
    EXPECT_STREQ(bs->backing->format->name, "raw");
    EXPECT_EQ(bs->sector_count, 128);
    // The overlay's name is gone at once (the process may end without
    // closing its drives); the open image still reads.
    EXPECT_NE(access(overlay.c_str(), F_OK), 0);
    uint8_t sector[512];
    // Sector 127 is the last of 65536 / 512 = 128. The new overlay holds no data, so the 'S' must
    // come from the base through bs->backing.
    ASSERT_EQ(bdrv_read_sectors(bs, 127, sector, 1), 0);
    EXPECT_EQ(sector[511], 'S');
    // Closing drops the temporary overlay, but the user's own image must still be there.
    bdrv_close_image(bs);
    EXPECT_EQ(access(path.c_str(), F_OK), 0);
}

static int change_calls;
static void count_change(void *)
{
    change_calls++;
}

TEST_F(BlockOpen, RelativeBackingImageAndCommit)
{
    std::string base_data(64 * 512, 'B');
    write_file(dir, "base.img", base_data.data(), base_data.size());
    std::string hdr = chain_header("base.img");
    std::string child = write_file(dir, "child.img", hdr.data(), hdr.size());
    ASSERT_EQ(bdrv_open(bs, child.c_str(), 0), 0);
    ASSERT_STREQ(bs->format->name, "chain");
    ASSERT_NE(bs->backing, nullptr);
    // The child stores just "base.img"; it is resolved against the child's folder, not the current
    // directory.
    EXPECT_EQ(std::string(bs->backing->file_name), dir + "/base.img");
    EXPECT_STREQ(bs->backing->format->name, "raw");
    EXPECT_EQ(bdrv_first_device() == bs->backing, false);   // never listed

    uint8_t sector[512];
    // Nothing is written in the child yet, so the read falls through to the base. The write that
    // follows lands in the child, and the base keeps its 'B' until the commit.
    ASSERT_EQ(bdrv_read_sectors(bs, 3, sector, 1), 0);
    EXPECT_EQ(sector[0], 'B');
    memset(sector, 'C', sizeof(sector));
    ASSERT_EQ(bdrv_write_sectors(bs, 3, sector, 1), 0);
    ASSERT_EQ(bdrv_read_sectors(bs->backing, 3, sector, 1), 0);
    EXPECT_EQ(sector[0], 'B');

    ASSERT_EQ(bdrv_commit_backing(bs), 0);
    ASSERT_EQ(bdrv_read_sectors(bs->backing, 3, sector, 1), 0);
    EXPECT_EQ(sector[0], 'C');
    // Sector 4 was not written in the child, so the commit must leave it as it was.
    ASSERT_EQ(bdrv_read_sectors(bs->backing, 4, sector, 1), 0);
    EXPECT_EQ(sector[0], 'B');
    int run = 0;
    // 0 with a run of 64 means that no sector of the child is allocated any more; reads go to the
    // base again.
    EXPECT_EQ(bs->format->allocated_range(bs, 0, 64, &run), 0);
    EXPECT_EQ(run, 64);   // emptied after the commit

    bdrv_close_image(bs);
    // Two refusals to tell apart: -ENODEV with no image open, BLK_ENOTSUP for an open raw image,
    // which has no backing to commit into.
    EXPECT_EQ(bdrv_commit_backing(bs), -ENODEV);
    std::string raw = write_file(dir, "plain.img", "", 0, 4096);
    ASSERT_EQ(bdrv_open(bs, raw.c_str(), 0), 0);
    EXPECT_EQ(bdrv_commit_backing(bs), BLK_ENOTSUP);
}

TEST_F(BlockOpen, MissingBackingImageFailsTheOpen)
{
    std::string hdr = chain_header("gone.img");
    std::string child = write_file(dir, "child.img", hdr.data(), hdr.size());
    // The child itself is fine. When its backing image fails to open, the child must be undone as
    // well, so neither format nor backing stays set.
    EXPECT_LT(bdrv_open(bs, child.c_str(), 0), 0);
    EXPECT_EQ(bs->format, nullptr);
    EXPECT_EQ(bs->backing, nullptr);
}

// A backing name is a file name: no protocol prefix, no protocol format.
TEST_F(BlockOpen, BackingNameIsNeverAProtocol)
{
    // The folder exists, so the fat: names are refused for their form and not because their target
    // is missing.
    mkdir((dir + "/folder").c_str(), 0755);
    for (std::string name : {"fat:" + dir + "/folder", std::string("fat:rw:folder"),
                             std::string("nbd:127.0.0.1:1"), std::string("xyz:base.img")}) {
        std::string hdr = chain_header(name.c_str());
        std::string child = write_file(dir, "child.img", hdr.data(), hdr.size());
        testing::internal::CaptureStderr();
        int ret = bdrv_open(bs, child.c_str(), 0);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_LT(ret, 0) << name;
        EXPECT_EQ(bs->format, nullptr) << name;
        // An unknown prefix or a dead server would fail the open too; the message proves that the
        // name itself was refused.
        EXPECT_NE(err.find("is not a file name"), std::string::npos) << name << ": " << err;
    }
    // A backing format naming a protocol is refused as well.
    std::string base(64 * 512, 'B');
    write_file(dir, "base.img", base.data(), base.size());
    std::string path = dir + "/v.vc2";
    // Creating the image with this backing format succeeds; the refusal comes at open, though
    // base.img is an ordinary file that exists.
    CreationOption *o = creation_options_parse("size=32K,backing_file=base.img,backing_fmt=vvfat",
                                               bdrv_format_by_name("vcow2")->creation_options,
                                               nullptr);
    ASSERT_EQ(bdrv_create_image(bdrv_format_by_name("vcow2"), path.c_str(), o), 0);
    creation_options_free(o);
    testing::internal::CaptureStderr();
    EXPECT_LT(bdrv_open(bs, path.c_str(), 0), 0);
    // The text is not checked, but the capture has to be ended: gtest allows one stderr capture at
    // a time.
    testing::internal::GetCapturedStderr();
}

// Backing images are opened read-only; commit still writes into them.
TEST_F(BlockOpen, BackingImageIsReadOnlyButTakesACommit)
{
    std::string base(64 * 512, 'B');
    std::string base_path = write_file(dir, "base.img", base.data(), base.size());
    std::string hdr = chain_header(base_path.c_str());   // absolute names stay possible
    std::string child = write_file(dir, "child.img", hdr.data(), hdr.size());
    ASSERT_EQ(bdrv_open(bs, child.c_str(), 0), 0);
    ASSERT_NE(bs->backing, nullptr);
    EXPECT_EQ(bs->backing->read_only, 1);
    uint8_t sector[512];
    memset(sector, 'X', sizeof(sector));
    // A direct write to the backing image fails, while the commit below writes to the same image
    // and leaves it marked read-only afterwards.
    EXPECT_LT(bdrv_write_sectors(bs->backing, 1, sector, 1), 0);
    memset(sector, 'C', sizeof(sector));
    ASSERT_EQ(bdrv_write_sectors(bs, 2, sector, 1), 0);
    ASSERT_EQ(bdrv_commit_backing(bs), 0);
    ASSERT_NE(bs->backing, nullptr);
    EXPECT_EQ(bs->backing->read_only, 1);
    // Reads the file itself, past the block layer: sector 1 keeps 'B' since its write was refused,
    // sector 2 has the committed 'C'. The third byte of got stays zero and ends the string.
    int fd = open(base_path.c_str(), O_RDONLY);
    char got[3] = {};
    ASSERT_EQ(pread(fd, got, 1, 1 * 512), 1);
    ASSERT_EQ(pread(fd, got + 1, 1, 2 * 512), 1);
    close(fd);
    EXPECT_EQ(std::string(got), "BC");
}

// Chains that loop or nest too deep are refused with a message.
TEST_F(BlockOpen, BackingLoopsAndDeepChainsAreRefused)
{
    struct Link {
        const char *file, *backing;
    };
    // An image naming itself, a pair, and a loop that does not include the first image. The last
    // returns to y.img under the spelling "./y.img", so comparing with the starting file or the
    // stored names would miss it.
    std::vector<std::vector<Link>> loops = {
        {{"self.img", "self.img"}},
        {{"a.img", "b.img"}, {"b.img", "a.img"}},
        {{"x.img", "y.img"}, {"y.img", "z.img"}, {"z.img", "./y.img"}},
    };
    for (const auto &loop : loops) {
        for (const Link &l : loop) {
            std::string hdr = chain_header(l.backing);
            write_file(dir, l.file, hdr.data(), hdr.size());
        }
        testing::internal::CaptureStderr();
        int ret = bdrv_open(bs, (dir + "/" + loop[0].file).c_str(), 0);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_LT(ret, 0) << loop[0].file;
        EXPECT_EQ(bs->format, nullptr);
        EXPECT_NE(err.find("loops back"), std::string::npos) << err;
    }
    // d0 -> d1 -> ... -> dN, a raw file at the end.
    auto chain_of = [&](int n) {
        std::string raw(512, 'R');
        write_file(dir, ("d" + std::to_string(n) + ".img").c_str(), raw.data(), raw.size());
        // For n = 3, d3 is raw and d2, d1 and d0 are headers that each name the next, which makes
        // n + 1 images. A later call with a larger n writes a header over the former raw end.
        for (int i = n - 1; i >= 0; i--) {
            std::string next = "d" + std::to_string(i + 1) + ".img";
            std::string hdr = chain_header(next.c_str());
            write_file(dir, ("d" + std::to_string(i) + ".img").c_str(), hdr.data(), hdr.size());
        }
        return dir + "/d0.img";
    };
    // MAX - 1 links make MAX images, the longest chain that opens; one more link is refused below.
    ASSERT_EQ(bdrv_open(bs, chain_of(BLOCK_BACKING_DEPTH_MAX - 1).c_str(), 0), 0);
    bdrv_close_image(bs);
    testing::internal::CaptureStderr();
    EXPECT_LT(bdrv_open(bs, chain_of(BLOCK_BACKING_DEPTH_MAX).c_str(), 0), 0);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("nest deeper than"), std::string::npos) << err;
}

TEST_F(BlockOpen, EncryptedImageNotifiesOnlyOnceKeyed)
{
    std::string hdr = chain_header("", true);
    std::string path = write_file(dir, "enc.img", hdr.data(), hdr.size());
    change_calls = 0;
    bdrv_on_change(bs, count_change, nullptr);
    ASSERT_EQ(bdrv_open(bs, path.c_str(), 0), 0);
    // The open succeeds, but the contents cannot be used before the key is set, so the change is
    // not announced yet.
    EXPECT_EQ(change_calls, 0);
    EXPECT_EQ(bdrv_needs_key(bs), 1);
    EXPECT_STREQ(bdrv_encrypted_file_name(bs), path.c_str());
    EXPECT_EQ(bdrv_apply_key(bs, "wrong"), -EINVAL);
    EXPECT_EQ(change_calls, 0);
    EXPECT_EQ(bdrv_apply_key(bs, "secret"), 0);
    EXPECT_EQ(change_calls, 1);
    // Giving the right key again succeeds without a second notice. The call that raises the count
    // to 2 comes from the close.
    EXPECT_EQ(bdrv_apply_key(bs, "secret"), 0);
    EXPECT_EQ(change_calls, 1);
    EXPECT_EQ(bdrv_needs_key(bs), 0);
    bdrv_close_image(bs);
    EXPECT_EQ(change_calls, 2);
    bdrv_on_change(bs, nullptr, nullptr);
}

// A raw disk chosen by probing must not let its guest write an image header
// into sector 0: the next open would follow a backing name of the guest's choice.
static int completion_result;
static void store_completion(void *, int ret)
{
    completion_result = ret;
}

TEST_F(BlockOpen, GuestCannotWriteImageHeaderIntoProbedRawDisk)
{
    std::string path = write_file(dir, "guest.img", "", 0, 64 * 1024);
    // Two buffers begin like image headers. The third ends in the boot signature 0x55 0xAA, a
    // sector that a guest must still be able to write when it partitions its disk.
    uint8_t vcow2[512] = {'V', 'F', 'I', 0xFB, 0, 0, 0, 2};
    uint8_t vmdk[512] = {'K', 'D', 'M', 'V'};
    uint8_t mbr[512] = {};
    mbr[510] = 0x55;
    mbr[511] = 0xAA;

    ASSERT_EQ(bdrv_open(bs, path.c_str(), 0), 0);
    ASSERT_STREQ(bs->format->name, "raw");
    EXPECT_EQ(bdrv_write_sectors(bs, 0, vcow2, 1), -EACCES);
    EXPECT_EQ(bdrv_write_sectors(bs, 0, vmdk, 1), -EACCES);
    // Four bytes are enough to form a header's start, so the byte-wise path is checked too; it
    // reports the refusal as -EIO instead of -EACCES.
    EXPECT_EQ(bdrv_write_bytes(bs, 0, vmdk, 4), -EIO);
    EXPECT_EQ(bdrv_write_sectors(bs, 0, mbr, 1), 0);
    EXPECT_EQ(bdrv_write_sectors(bs, 1, vcow2, 1), 0);   // only sector 0 decides

    struct iovec iov = {vcow2, sizeof(vcow2)};
    IoVector v;
    io_vector_wrap(&v, &iov, 1);
    // Set to a value that is not the expected one, so the check fails if the callback does not
    // run.
    completion_result = 1;
    // A refused write still returns a request. Its error arrives through the callback once the
    // bottom halves run, so the vector and its buffer must live until then.
    ASSERT_NE(bdrv_submit_write(bs, 0, &v, 1, store_completion, nullptr), nullptr);
    run_bottom_halves();
    EXPECT_EQ(completion_result, -EACCES);
    bdrv_close_image(bs);

    // With the format named, the image's contents are the guest's business.
    ASSERT_EQ(bdrv_open_image(bs, path.c_str(), 0, bdrv_format_by_name("raw")), 0);
    EXPECT_EQ(bdrv_write_sectors(bs, 0, vcow2, 1), 0);
    uint8_t back[512];
    ASSERT_EQ(bdrv_read_sectors(bs, 0, back, 1), 0);
    EXPECT_EQ(0, memcmp(back, vcow2, 512));
}

TEST(BlockNames, CombinePathAndAbsoluteNames)
{
    // The base is cut after its last separator, which may be '/', '\\' or the colon of a prefix,
    // and rel is appended. An absolute rel replaces the base. In "/a\\b/c" the later '/' decides,
    // not the backslash.
    struct {
        const char *base, *rel, *result;
    } cases[] = {
        {"D:\\vm\\child.img", "base.img", "D:\\vm\\base.img"},
        {"/images/child.img", "base.img", "/images/base.img"},
        {"child.img", "base.img", "base.img"},
        {"/images/child.img", "/other/base.img", "/other/base.img"},
        {"fat:child", "base", "fat:base"},
        {"/a\\b/c", "x", "/a\\b/x"},
    };
    for (auto &c : cases) {
        char out[64];
        EXPECT_EQ(bdrv_combine_path(out, sizeof(out), c.base, c.rel), 0);
        EXPECT_STREQ(out, c.result) << c.base << " + " << c.rel;
    }
    char small[8];
    // "/images/base.img" needs 16 characters and small holds 7 plus the zero byte. The call
    // reports the cut, and the shortened text is still terminated.
    EXPECT_EQ(bdrv_combine_path(small, sizeof(small), "/images/c", "base.img"), -EINVAL);
    EXPECT_EQ(strlen(small), 7u);

    EXPECT_EQ(bdrv_path_is_absolute("/x"), 1);
    EXPECT_EQ(bdrv_path_is_absolute("C:\\x"), 1);
    // A name with a protocol prefix counts as absolute, so it is not joined to a folder.
    EXPECT_EQ(bdrv_path_is_absolute("fat:/x"), 1);
    EXPECT_EQ(bdrv_path_is_absolute("x/y"), 0);
    EXPECT_EQ(bdrv_is_host_drive_name("E:"), 1);
    // Just the bare drive counts; with text after the colon it is a path on that drive.
    EXPECT_EQ(bdrv_is_host_drive_name("E:x"), 0);
}

TEST(BlockNames, TemporaryFilesArePrivate)
{
    std::string dir = make_temp_dir();
    const char *old = getenv("TMPDIR");
    std::string saved = old ? old : "";
    setenv("TMPDIR", dir.c_str(), 1);
    char name[BLOCK_FILE_NAME_SIZE];
    int ret = bdrv_temp_file_name(name, sizeof(name));
    if (old)
        setenv("TMPDIR", saved.c_str(), 1);
    else
        unsetenv("TMPDIR");
    ASSERT_EQ(ret, 0);
    EXPECT_EQ(std::string(name).rfind(dir + "/vex", 0), 0u) << name;
    struct stat st;
    // The call creates the file as well as choosing its name: it is there on return, empty and
    // open to its owner alone, so no other program can take the name in between.
    ASSERT_EQ(stat(name, &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 0);
}

TEST(BlockRegistry, ListOrderAndDeviceList)
{
    block_test_formats_init();
    std::string names;
    bdrv_for_each_format([](void *o, const char *n) { *(std::string *)o += std::string(" ") + n; },
                         &names);
    // Other tests in this process may have called the init function before, so a second call must
    // not list a format twice.
    EXPECT_EQ(names, " chain vcow vmdk dmg vpc vvfat vcow2 host_device raw");
    // Formats registered with one I/O kind get the other.
    BlockFormat *raw = bdrv_format_by_name("raw");
    EXPECT_EQ(raw->submit_read, emulated_submit_read);
    // Lookup needs the full name; the beginning of one does not match.
    EXPECT_EQ(bdrv_format_by_name("ra"), nullptr);

    BlockDevice *a = bdrv_new_device("t-a");
    BlockDevice *hidden = bdrv_new_device("");
    BlockDevice *b = bdrv_new_device("t-b-with-a-name-longer-than-31-characters");
    EXPECT_EQ(bdrv_find_device("t-a"), a);
    // Device names are cut to 31 characters, so the device is found under the shortened name.
    EXPECT_EQ(bdrv_find_device("t-b-with-a-name-longer-than-31-"), b);
    // hidden was made between these two, yet a is followed directly by b: it was not put on the
    // list.
    EXPECT_EQ(a->next, b);
    bdrv_destroy_device(a);
    EXPECT_EQ(bdrv_find_device("t-a"), nullptr);
    bdrv_destroy_device(b);
    bdrv_destroy_device(hidden);
}

}   // namespace
