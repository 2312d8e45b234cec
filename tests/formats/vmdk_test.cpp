// VMDK images: the layout create writes, reads and writes checked by
// libvmdk, parents and their CIDs, and images we must refuse.
#include "tests/formats/formats_fixture.h"

#include <gmock/gmock.h>

namespace {

using ::testing::HasSubstr;

// Reads the whole image (with its parent) through libvmdk; the bytes on stdout.
const char *libvmdk_read = R"(
import pyvmdk, sys
def open_image(path):
    h = pyvmdk.handle()
    h.open(path)
    return h
h = open_image(sys.argv[1])
if len(sys.argv) > 2:
    p = open_image(sys.argv[2])
    p.open_extent_data_files()
    h.set_parent(p)
h.open_extent_data_files()
sys.stdout.buffer.write(h.read_buffer(h.get_media_size()))
)";

std::string cid_line(const std::string &image, const char *key)
{
    std::string d = slurp(image).substr(512, 10240);
    size_t at = d.find(std::string("\n") + key + "=");
    return at == std::string::npos ? "" : d.substr(at + 1, d.find('\n', at + 1) - at - 1);
}

void set_cid(const std::string &image, const char *value)
{
    std::string d = slurp(image);
    size_t at = d.find("\nCID=", 512) + 5;
    size_t end = d.find('\n', at);
    std::string line = value;
    line.resize(end - at, ' ');   // same length: the rest of the file stays put
    d.replace(at, end - at, line);
    spit(image, d);
}

TEST(Vmdk, OneGibImageHasTheDocumentedLayout)
{
    std::string img = make_temp_dir() + "/big.vmdk";
    ASSERT_EQ(create_image("vmdk", img, "size=1G"), 0);
    std::string f = slurp(img);
    ASSERT_EQ(f.size(), 196608u);
    EXPECT_EQ(f.substr(0, 4), "KDMV");
    EXPECT_EQ(le64(f, 12), 2097152u);   // capacity
    EXPECT_EQ(le64(f, 20), 128u);       // grain
    EXPECT_EQ(le64(f, 48), 21u);
    EXPECT_EQ(le64(f, 56), 150u);
    EXPECT_EQ(le64(f, 64), 384u);
    EXPECT_EQ(le32(f, 21 * 512), 22u);          // first grain table after the directory
    EXPECT_EQ(le32(f, 21 * 512 + 31 * 4), 22u + 31 * 4);
    EXPECT_EQ(le32(f, 150 * 512), 151u);
    EXPECT_THAT(f.substr(512, 1024), HasSubstr("RW 2097152 SPARSE \"big.vmdk\""));
    EXPECT_THAT(f.substr(512, 1024), HasSubstr("ddb.geometry.cylinders = \"2080\""));
    Image im(img);
    ASSERT_EQ(im.ret, 0);
    EXPECT_STREQ(im.bs->format->name, "vmdk");
    EXPECT_EQ(im.bs->sector_count, 2097152);
}

TEST(Vmdk, WrittenImageReadsBackThroughLibvmdk)
{
    std::string dir = make_temp_dir(), img = dir + "/disk.vmdk";
    ASSERT_EQ(create_image("vmdk", img, "size=4M"), 0);
    int64_t empty = file_size(img);
    std::string want(4 << 20, '\0');
    struct { int64_t sector; int n; } writes[] = {{0, 1}, {127, 2}, {5000, 300}, {8191, 1}};
    {
        Image im(img);
        ASSERT_EQ(im.ret, 0);
        EXPECT_EQ(im.read(100, 1), std::string(512, '\0'));
        for (auto w : writes) {
            std::string d = pattern((size_t)w.n * 512, w.sector);
            ASSERT_EQ(im.write(w.sector, d), 0);
            want.replace(w.sector * 512, d.size(), d);
        }
        EXPECT_EQ(im.read(0, 8192), want);
    }
    // Grains 0, 1, 39-41 and 63, 64 KiB each.
    EXPECT_EQ(file_size(img), empty + 6 * 65536);
    Image again(img);
    ASSERT_EQ(again.ret, 0);
    EXPECT_EQ(again.read(0, 8192), want);

    RunResult info = run_program("/usr/bin/vmdkinfo", {img});
    EXPECT_EQ(info.status, 0) << info.out << info.err;
    RunResult r = python(libvmdk_read, {img});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out == want) << "libvmdk reads other bytes";
}

TEST(Vmdk, ChildReadsItsParentAndKeepsItsOwnWrites)
{
    std::string dir = make_temp_dir(), base = dir + "/base.vmdk", child = dir + "/child.vmdk";
    ASSERT_EQ(create_image("vmdk", base, "size=2M"), 0);
    std::string want = pattern(2 << 20, 7);
    {
        Image b(base);
        ASSERT_EQ(b.ret, 0);
        ASSERT_EQ(b.write(0, want), 0);
    }
    ASSERT_EQ(create_image("vmdk", child, "size=2M,backing_file=" + base), 0);
    EXPECT_EQ(cid_line(child, "parentCID"), "parent" + cid_line(base, "CID"));
    std::string own = pattern(3 * 512, 9);
    {
        Image c(child);
        ASSERT_EQ(c.ret, 0);
        ASSERT_NE(c.bs->backing, nullptr);
        EXPECT_EQ(c.read(0, 4096), want);
        ASSERT_EQ(c.write(200, own), 0);   // inside grain 1: the rest of it comes from the parent
        want.replace(200 * 512, own.size(), own);
        EXPECT_EQ(c.read(0, 4096), want);
    }
    Image c(child);
    ASSERT_EQ(c.ret, 0);
    EXPECT_EQ(c.read(0, 4096), want);
    Image b(base);
    EXPECT_EQ(b.read(200, 3), pattern(2 << 20, 7).substr(200 * 512, 3 * 512));

    RunResult r = python(libvmdk_read, {child, base});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out == want) << "libvmdk reads other bytes";
}

TEST(Vmdk, ParentWhoseCidChangedFailsUnallocatedReadsAndFirstWrites)
{
    std::string dir = make_temp_dir(), base = dir + "/base.vmdk", child = dir + "/child.vmdk";
    ASSERT_EQ(create_image("vmdk", base, "size=1M"), 0);
    ASSERT_EQ(create_image("vmdk", child, "size=1M,backing_file=" + base), 0);
    set_cid(base, "12345");
    Image c(child);
    ASSERT_EQ(c.ret, 0);
    uint8_t buf[512];
    EXPECT_LT(bdrv_read_sectors(c.bs, 0, buf, 1), 0);
    EXPECT_LT(c.write(0, std::string(512, 'x')), 0);
}

TEST(Vmdk, EachImageRewritesItsCidOnceWhenFirstWritten)
{
    std::string dir = make_temp_dir(), a = dir + "/a.vmdk", b = dir + "/b.vmdk";
    ASSERT_EQ(create_image("vmdk", a, "size=1M"), 0);
    ASSERT_EQ(create_image("vmdk", b, "size=1M"), 0);
    set_cid(a, "0");
    set_cid(b, "0");
    Image ia(a), ib(b);
    ASSERT_EQ(ia.write(0, std::string(512, 'a')), 0);
    ASSERT_EQ(ib.write(0, std::string(512, 'b')), 0);
    EXPECT_NE(cid_line(a, "CID").substr(0, 5), "CID=0");
    EXPECT_NE(cid_line(b, "CID").substr(0, 5), "CID=0");
    EXPECT_THAT(slurp(a).substr(512, 1024), HasSubstr("\nparentCID=ffffffff\n"));
    set_cid(a, "1");
    ASSERT_EQ(ia.write(1, std::string(512, 'a')), 0);
    EXPECT_EQ(cid_line(a, "CID").substr(0, 5), "CID=1");
}

TEST(Vmdk, WriteBeyondTheDiskPrintsTheWrongOffsetMessage)
{
    std::string img = make_temp_dir() + "/d.vmdk";
    ASSERT_EQ(create_image("vmdk", img, "size=1M"), 0);
    Image im(img);
    ASSERT_EQ(im.ret, 0);
    uint8_t buf[512] = {};
    testing::internal::CaptureStderr();
    int ret = im.bs->format->write(im.bs, 2049, buf, 1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(ret, -1);
    EXPECT_EQ(err, "(VMDK) Wrong offset: sector_num=0x801 total_sectors=0x800\n");
}

// COWD: grains of 8 sectors, the directory at sector 1, its one table at 2-5;
// grain 1 of the disk stored at sector 8.
TEST(Vmdk, CowdImageReadsItsGrainsAndAllocatesNewOnes)
{
    std::string img = make_temp_dir() + "/old.vmdk";
    std::string f(16 * 512, '\0');
    memcpy(&f[0], "COWD", 4);
    put_le32(f, 4, 1);
    put_le32(f, 12, 2048);
    put_le32(f, 16, 8);
    put_le32(f, 20, 1);
    put_le32(f, 512, 2);
    put_le32(f, 1024 + 4, 8);
    std::string grain = pattern(8 * 512, 1);
    f.replace(8 * 512, grain.size(), grain);
    spit(img, f);
    Image im(img);
    ASSERT_EQ(im.ret, 0);
    EXPECT_STREQ(im.bs->format->name, "vmdk");
    ASSERT_EQ(im.bs->sector_count, 2048);
    EXPECT_EQ(im.read(0, 24), std::string(8 * 512, '\0') + grain + std::string(8 * 512, '\0'));
    std::string d = pattern(512, 2);
    ASSERT_EQ(im.write(20, d), 0);   // grain 2: appended at sector 16
    EXPECT_EQ(file_size(img), 24 * 512);
    EXPECT_EQ(le32(slurp(img), 1024 + 8), 16u);
    EXPECT_EQ(im.read(20, 1), d);
}

TEST(Vmdk, StreamOptimizedImageIsRefused)
{
    std::string dir = make_temp_dir(), raw = dir + "/in.raw", img = dir + "/s.vmdk";
    spit(raw, pattern(1 << 20, 3));
    RunResult r = python("import VMDKstream, sys; VMDKstream.convert_to_stream(sys.argv[1], sys.argv[2])",
                         {raw, img});
    ASSERT_EQ(r.status, 0) << r.err;
    Image im(img);
    EXPECT_LT(im.ret, 0);
    Image named(img, "vmdk");
    EXPECT_LT(named.ret, 0);
}

} // namespace
