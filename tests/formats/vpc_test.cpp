// VPC images: the geometry and layout create writes, writes read back by
// libvhdi, the checksum message, a block allocation that fails, and dynamic
// and fixed images written after the published layout by a script, whose
// size is the footer's and agrees with libvhdi.
#include "tests/formats/formats_fixture.h"

#include <gmock/gmock.h>
#include <csignal>
#include <sys/resource.h>

namespace {

uint32_t ones_complement_sum(std::string s, size_t field)
{
    memset(&s[field], 0, 4);
    uint32_t sum = 0;
    for (unsigned char c : s)
        sum += c;
    return ~sum;
}

const char *libvhdi_read = R"(
import pyvhdi, sys
f = pyvhdi.file()
f.open(sys.argv[1])
sys.stdout.buffer.write(f.read_buffer(f.get_media_size()))
)";

TEST(Vpc, TwentyMibImageHasTheDocumentedGeometry)
{
    std::string img = make_temp_dir() + "/d.vhd";
    ASSERT_EQ(create_image("vpc", img, "size=20M"), 0);
    std::string f = slurp(img);
    ASSERT_EQ(f.size(), 2560u);
    EXPECT_EQ(f.substr(0, 512), f.substr(2048, 512));   // the footer and its copy
    EXPECT_EQ(f[56] * 256 + (uint8_t)f[57], 603);
    EXPECT_EQ(f[58], 4);
    EXPECT_EQ(f[59], 17);
    EXPECT_EQ(be32(f, 64), ones_complement_sum(f.substr(0, 512), 64));
    EXPECT_EQ(be32(f, 512 + 28), 11u);
    EXPECT_EQ(be32(f, 512 + 36), ones_complement_sum(f.substr(512, 1024), 36));
    EXPECT_EQ(f.substr(1536, 44), std::string(44, '\xff'));
    Image im(img);
    ASSERT_EQ(im.ret, 0);
    EXPECT_STREQ(im.bs->format->name, "vpc");
    EXPECT_EQ(im.bs->sector_count, 41004);
    EXPECT_EQ(im.read(40000, 4), std::string(2048, '\0'));
}

TEST(Vpc, WrittenImageReadsBackThroughLibvhdi)
{
    std::string img = make_temp_dir() + "/d.vhd";
    ASSERT_EQ(create_image("vpc", img, "size=20M"), 0);
    std::string want(41004 * 512, '\0');
    struct { int64_t sector; int n; } writes[] = {{0, 8}, {4094, 4}, {20000, 64}, {41003, 1}};
    {
        Image im(img);
        ASSERT_EQ(im.ret, 0);
        for (auto w : writes) {
            std::string d = pattern((size_t)w.n * 512, w.sector);
            ASSERT_EQ(im.write(w.sector, d), 0);
            want.replace(w.sector * 512, d.size(), d);
        }
    }
    // Blocks 0, 1, 4 and 10: bitmap and data each, then the footer.
    std::string f = slurp(img);
    ASSERT_EQ(f.size(), 2048 + 4 * (512 + 0x200000) + 512u);
    std::string tail = f.substr(f.size() - 512);
    EXPECT_EQ(tail.substr(0, 8), "conectix");
    EXPECT_EQ(be32(tail, 64), ones_complement_sum(tail, 64));
    Image again(img);
    ASSERT_EQ(again.ret, 0);
    EXPECT_TRUE(again.read(0, 41004) == want);

    RunResult info = run_program("/usr/bin/vhdiinfo", {img});
    EXPECT_EQ(info.status, 0) << info.out << info.err;
    RunResult r = python(libvhdi_read, {img});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out == want) << "libvhdi reads other bytes";
}

TEST(Vpc, WrongFooterChecksumOnlyPrintsTheMessage)
{
    std::string img = make_temp_dir() + "/d.vhd";
    ASSERT_EQ(create_image("vpc", img, "size=1M"), 0);
    std::string f = slurp(img);
    f[64] ^= 1;
    spit(img, f);
    testing::internal::CaptureStderr();
    Image im(img);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(im.ret, 0);
    EXPECT_EQ(err, "block-vpc: The header checksum of '" + img + "' is incorrect.\n");
}

TEST(Vpc, CreateRefusesDisksPastTheGeometryLimit)
{
    std::string dir = make_temp_dir();
    EXPECT_EQ(create_image("vpc", dir + "/big.vhd", "size=" + std::to_string(267382801ll * 512)),
              -EFBIG);
    ASSERT_EQ(create_image("vpc", dir + "/large.vhd", "size=" + std::to_string(66059281ll * 512)), 0);
    std::string f = slurp(dir + "/large.vhd");
    EXPECT_EQ(f[58], 16);
    EXPECT_EQ((uint8_t)f[59], 255);
}

// A block whose footer cannot be written is taken back: the next write
// allocates it again and the data survives a reopen.
TEST(Vpc, FailedAllocationLeavesTheBlockUnallocated)
{
    std::string img = make_temp_dir() + "/d.vhd";
    ASSERT_EQ(create_image("vpc", img, "size=8M"), 0);
    std::string d = pattern(512, 5);
    {
        Image im(img);
        ASSERT_EQ(im.ret, 0);
        rlimit old;
        getrlimit(RLIMIT_FSIZE, &old);
        signal(SIGXFSZ, SIG_IGN);
        rlimit small = old;
        small.rlim_cur = file_size(img) + 4096;   // room for the bitmap, not for the footer
        setrlimit(RLIMIT_FSIZE, &small);
        int failed = im.write(10, d);
        setrlimit(RLIMIT_FSIZE, &old);
        signal(SIGXFSZ, SIG_DFL);
        EXPECT_LT(failed, 0);
        ASSERT_EQ(im.write(10, d), 0);
    }
    Image im(img);
    ASSERT_EQ(im.ret, 0);
    EXPECT_EQ(im.read(10, 1), d);
}

// A 64 MiB disk whose geometry (963/8/17) covers 130968 sectors only.
std::string vhd_of(const std::string &dir, const std::string &raw, const char *kind)
{
    std::string out = dir + "/" + kind + ".vhd";
    RunResult r = run_program("/usr/bin/python3",
                              {std::string(VEXA_SOURCE_DIR) + "/tests/formats/make_vhd.py", raw, out, kind});
    EXPECT_EQ(r.status, 0) << r.err;
    return out;
}

TEST(Vpc, DynamicAndFixedImagesHaveTheFootersSize)
{
    std::string dir = make_temp_dir(), raw = dir + "/disk.raw";
    std::string data(64 << 20, '\0');
    for (int64_t s : {0ll, 5000ll, 70000ll, 130968ll, 131071ll}) {
        std::string p = pattern(512, s);
        data.replace((size_t)s * 512, 512, p);
    }
    spit(raw, data);
    for (const char *kind : {"dynamic", "fixed"}) {
        std::string img = vhd_of(dir, raw, kind);
        RunResult info = run_program("/usr/bin/vhdiinfo", {img});
        EXPECT_THAT(info.out, testing::HasSubstr("67108864 bytes")) << info.out;
        std::string written = pattern(512, 99);
        {
            Image im(img);
            ASSERT_EQ(im.ret, 0) << kind;
            EXPECT_STREQ(im.bs->format->name, "vpc") << kind;
            EXPECT_EQ(im.bs->sector_count, 131072) << kind;
            EXPECT_TRUE(im.read(0, 131072) == data) << kind;
            ASSERT_EQ(im.write(131071, written), 0) << kind;
        }
        data.replace(131071 * 512, 512, written);
        RunResult r = python(libvhdi_read, {img});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(r.out == data) << kind << ": libvhdi reads other bytes";
        if (!strcmp(kind, "fixed")) {
            EXPECT_EQ(file_size(img), (64 << 20) + 512) << "the fixed image grew";
        }
        data.replace(131071 * 512, 512, pattern(512, 131071));
    }
}

// Footers that do not hold their disk: a fixed one claiming another size
// than the bytes before it is no VHD (the file stays raw), a dynamic one
// larger than its table maps is refused.
TEST(Vpc, FootersLargerThanTheirDiskAreNotTaken)
{
    std::string dir = make_temp_dir(), raw = dir + "/disk.raw";
    spit(raw, std::string(4 << 20, '\x11'));
    std::string fixed = vhd_of(dir, raw, "fixed"), dynamic = vhd_of(dir, raw, "dynamic");
    auto grow = [](const std::string &path, size_t footer_at) {
        std::string f = slurp(path);
        f[footer_at + 51] = 0x10;   // current size 4 MiB + 64 GiB
        uint32_t c = ones_complement_sum(f.substr(footer_at, 512), 64);
        for (int i = 0; i < 4; i++)
            f[footer_at + 64 + i] = (char)(c >> (24 - 8 * i));
        spit(path, f);
    };
    std::string smaller = dir + "/smaller.vhd";
    std::string s = slurp(fixed);
    s[(4 << 20) + 53] = 0x3f;   // current size 0x3ff000, 4 KiB short of the bytes before the footer
    s[(4 << 20) + 54] = (char)0xf0;
    uint32_t c = ones_complement_sum(s.substr(4 << 20, 512), 64);
    for (int i = 0; i < 4; i++)
        s[(4 << 20) + 64 + i] = (char)(c >> (24 - 8 * i));
    spit(smaller, s);
    grow(fixed, 4 << 20);
    grow(dynamic, 0);
    for (const std::string &path : {fixed, smaller}) {
        Image f(path);
        ASSERT_EQ(f.ret, 0);
        EXPECT_STREQ(f.bs->format->name, "raw") << path;
        EXPECT_EQ(f.bs->sector_count, 8193) << path;
    }
    Image d(dynamic);
    EXPECT_LT(d.ret, 0);
}

} // namespace
