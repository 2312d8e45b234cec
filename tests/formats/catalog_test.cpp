// Bochs and Parallels images: hand-built catalogs read as their layouts say,
// and both formats refuse writes.
#include "tests/formats/formats_fixture.h"

namespace {

// A growing redolog of two 4 KiB extents, a 512-byte bitmap each; extent 0
// stored second in the data area, extent 1 unallocated; the disk claims
// 32 sectors, twice what the catalog covers.
std::string bochs_image(std::string *sector3)
{
    std::string f(512, '\0');
    memcpy(&f[0], "Bochs Virtual HD Image", 22);
    memcpy(&f[32], "Redolog", 7);
    memcpy(&f[48], "Growing", 7);
    put_le32(f, 64, 0x00020000);
    put_le32(f, 68, 512);    // the catalog follows the header
    put_le32(f, 72, 2);      // entries
    put_le32(f, 76, 512);    // bitmap bytes
    put_le32(f, 80, 4096);   // extent bytes
    put_le64(f, 88, 32 * 512);
    std::string catalog(8, '\0');
    put_le32(catalog, 0, 1);
    put_le32(catalog, 4, 0xFFFFFFFF);
    f += catalog;
    std::string unused(512 + 4096, 'u');   // data-area slot 0 belongs to no extent
    std::string bitmap(512, '\0');
    bitmap[0] = 1 << 3;
    *sector3 = pattern(512, 3);
    std::string data = std::string(3 * 512, 'n') + *sector3 + std::string(4 * 512, 'n');
    return f + unused + bitmap + data;
}

TEST(Bochs, BitmapSelectsTheSectorsAnExtentHolds)
{
    std::string img = make_temp_dir() + "/d.img", sector3;
    spit(img, bochs_image(&sector3));
    Image im(img);
    ASSERT_EQ(im.ret, 0);
    EXPECT_STREQ(im.bs->format->name, "bochs");
    ASSERT_EQ(im.bs->sector_count, 32);
    std::string got = im.read(0, 32);
    EXPECT_EQ(got.substr(0, 3 * 512), std::string(3 * 512, '\0'));
    EXPECT_EQ(got.substr(3 * 512, 512), sector3);
    // The rest: bits clear, an unallocated extent, and sectors past the catalog.
    EXPECT_EQ(got.substr(4 * 512), std::string(28 * 512, '\0'));
    EXPECT_EQ(im.write(3, std::string(512, 'w')), -EACCES);
}

// Runs of 4 sectors; entry 1 points past 4 GiB in a sparse file.
TEST(Parallels, CatalogRunsReadFromTheirFileSectors)
{
    std::string img = make_temp_dir() + "/d.hdd";
    std::string f(64, '\0');
    memcpy(&f[0], "WithoutFreeSpace", 16);
    put_le32(f, 16, 2);
    put_le32(f, 28, 4);    // sectors per entry
    put_le32(f, 32, 3);    // entries
    put_le32(f, 36, 16);   // disk sectors: one run past the catalog
    std::string catalog(12, '\0');
    put_le32(catalog, 0, 1);
    put_le32(catalog, 4, 0x00900000);   // sector 9437184: byte 4.5 GiB
    put_le32(catalog, 8, 0);
    f += catalog;
    f.resize(512);
    std::string run0 = pattern(4 * 512, 1), run1 = pattern(4 * 512, 2);
    f += run0;
    spit(img, f);
    {
        int fd = open(img.c_str(), O_WRONLY);
        ASSERT_EQ(pwrite(fd, run1.data(), run1.size(), 0x00900000ll * 512), (ssize_t)run1.size());
        close(fd);
    }
    Image im(img);
    ASSERT_EQ(im.ret, 0);
    EXPECT_STREQ(im.bs->format->name, "parallels");
    ASSERT_EQ(im.bs->sector_count, 16);
    std::string got = im.read(0, 16);
    EXPECT_TRUE(got.substr(0, 2048) == run0);
    EXPECT_TRUE(got.substr(2048, 2048) == run1) << "the last catalog entry's run";
    EXPECT_EQ(got.substr(4096), std::string(8 * 512, '\0'));
    EXPECT_EQ(im.write(0, std::string(512, 'w')), -EACCES);
}

} // namespace
