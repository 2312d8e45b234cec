// Crafted headers of every read-write and read-only format: each is refused
// at open (a DMG falls back to raw) and the process lives on.
#include "tests/formats/formats_fixture.h"

#include <algorithm>
#include <functional>

namespace {

std::string our_vmdk()
{
    std::string img = make_temp_dir() + "/base.vmdk";
    EXPECT_EQ(create_image("vmdk", img, "size=1M"), 0);
    return slurp(img);
}

std::string our_vpc()
{
    std::string img = make_temp_dir() + "/base.vhd";
    EXPECT_EQ(create_image("vpc", img, "size=1M"), 0);
    return slurp(img);
}

std::string cowd()
{
    std::string f(4096, '\0');
    memcpy(&f[0], "COWD", 4);
    put_le32(f, 4, 1);
    put_le32(f, 12, 2048);   // disk sectors
    put_le32(f, 16, 128);    // grain
    put_le32(f, 20, 4);      // directory sector
    return f;
}

struct Crafted {
    const char *name;
    const char *format;   // opened by name as well as probed
    std::function<std::string()> build;
};

void PrintTo(const Crafted &c, std::ostream *os)
{
    *os << c.name;
}

template <typename F> std::function<std::string()> edit(std::string (*base)(), F change)
{
    return [=] {
        std::string f = base();
        change(f);
        return f;
    };
}

const Crafted cases[] = {
    {"VmdkGrainZero", "vmdk", edit(our_vmdk, [](std::string &f) { put_le64(f, 20, 0); })},
    {"VmdkGrainNotPowerOfTwo", "vmdk", edit(our_vmdk, [](std::string &f) { put_le64(f, 20, 96); })},
    {"VmdkTableSizeZero", "vmdk", edit(our_vmdk, [](std::string &f) { put_le32(f, 44, 0); })},
    {"VmdkTableSizeHuge", "vmdk", edit(our_vmdk, [](std::string &f) { put_le32(f, 44, 0xFFFFFFFF); })},
    {"VmdkDirectoryPastFileEnd", "vmdk",
     edit(our_vmdk, [](std::string &f) { put_le64(f, 12, 1ull << 40); })},
    {"VmdkCapacityOverflows", "vmdk", edit(our_vmdk, [](std::string &f) { put_le64(f, 12, ~0ull); })},
    {"VmdkDirectoryOffsetPastEnd", "vmdk",
     edit(our_vmdk, [](std::string &f) { put_le64(f, 48, 1ull << 60); })},
    {"VmdkBackupOffsetPastEnd", "vmdk", edit(our_vmdk, [](std::string &f) { put_le64(f, 56, 5000); })},
    {"VmdkCompressedGrains", "vmdk", edit(our_vmdk, [](std::string &f) { put_le32(f, 8, 0x10003); })},
    {"VmdkParentNamesItself", "vmdk",
     edit(our_vmdk,
          [](std::string &f) {
              size_t at = f.find("createType");
              std::string hint = "parentFileNameHint=\"base.vmdk\"\n";
              f.erase(512 + 4096, hint.size());   // from the descriptor's zero padding
              f.insert(at, hint);
          })},
    {"CowdGrainZero", "vmdk", edit(cowd, [](std::string &f) { put_le32(f, 16, 0); })},
    {"CowdDirectoryPastEnd", "vmdk", edit(cowd, [](std::string &f) { put_le32(f, 20, 100); })},
    {"VpcBlockSizeZero", "vpc", edit(our_vpc, [](std::string &f) { put_be32(f, 512 + 32, 0); })},
    {"VpcBlockSizeNotSectors", "vpc", edit(our_vpc, [](std::string &f) { put_be32(f, 512 + 32, 1000); })},
    {"VpcBatPastFileEnd", "vpc", edit(our_vpc, [](std::string &f) { put_be32(f, 512 + 28, 0x7FFFFFFF); })},
    {"VpcBatCountNegative", "vpc", edit(our_vpc, [](std::string &f) { put_be32(f, 512 + 28, 0xFFFFFFF0); })},
    {"VpcBatOffsetPastEnd", "vpc", edit(our_vpc, [](std::string &f) { put_be64(f, 512 + 16, 1ull << 50); })},
    {"VpcHeaderPastEnd", "vpc", edit(our_vpc, [](std::string &f) { put_be64(f, 16, ~0ull - 100); })},
    {"CloopBlockSizeZero", "cloop", edit(cloop_two_blocks, [](std::string &f) { put_be32(f, 128, 0); })},
    {"CloopBlockSizeBelowSector", "cloop", edit(cloop_two_blocks, [](std::string &f) { put_be32(f, 128, 256); })},
    {"CloopBlockSizeNotSectors", "cloop", edit(cloop_two_blocks, [](std::string &f) { put_be32(f, 128, 1000); })},
    {"CloopBlockSizeHuge", "cloop", edit(cloop_two_blocks, [](std::string &f) { put_be32(f, 128, 0x80000000); })},
    {"CloopCountOverflows", "cloop", edit(cloop_two_blocks, [](std::string &f) { put_be32(f, 132, 0xFFFFFFFF); })},
    {"CloopOffsetsDecrease", "cloop",
     edit(cloop_two_blocks, [](std::string &f) { put_be64(f, 144, 10); })},
    {"CloopOffsetPastEnd", "cloop", edit(cloop_two_blocks, [](std::string &f) { put_be64(f, 152, 1ull << 40); })},
    {"BochsExtentSizeZero", "bochs", edit(bochs_redolog_header, [](std::string &f) { put_le32(f, 80, 0); })},
    {"BochsCatalogPastEnd", "bochs", edit(bochs_redolog_header, [](std::string &f) { put_le32(f, 72, 0x40000000); })},
    {"ParallelsZeroSectorsPerEntry", "parallels", edit(parallels_header, [](std::string &f) { put_le32(f, 28, 0); })},
    {"ParallelsCatalogPastEnd", "parallels",
     edit(parallels_header, [](std::string &f) { put_le32(f, 32, 0x7FFFFFFF); })},
};

class CraftedHeader : public ::testing::TestWithParam<Crafted> {};

TEST_P(CraftedHeader, IsRefusedAtOpen)
{
    const Crafted &c = GetParam();
    std::string path = make_temp_dir() + "/base.vmdk";   // a parent hint may name this file
    spit(path, c.build());
    for (const char *format : {c.format, (const char *)nullptr}) {
        Image im(path, format);
        EXPECT_LT(im.ret, 0) << (format ? format : "probed");
        EXPECT_EQ(im.bs->format, nullptr);
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, CraftedHeader, ::testing::ValuesIn(cases),
                         [](const auto &info) { return std::string(info.param.name); });

// The unmodified bases open, so each case above fails for its one change.
TEST(CraftedHeader, BasesOpen)
{
    std::pair<const char *, std::string (*)()> bases[] = {
        {"vmdk", our_vmdk}, {"vmdk", cowd}, {"vpc", our_vpc}, {"cloop", cloop_two_blocks},
        {"bochs", bochs_redolog_header}, {"parallels", parallels_header}};
    for (auto [format, build] : bases) {
        std::string path = make_temp_dir() + "/base.img";
        spit(path, build());
        Image im(path, format);
        EXPECT_EQ(im.ret, 0) << format;
        if (im.ret == 0 && !strcmp(format, "cloop")) {
            EXPECT_EQ(im.read(2, 1), pattern(1024, 1).substr(0, 512));
        }
    }
}

class CraftedDmg : public ::testing::TestWithParam<const char *> {};

TEST_P(CraftedDmg, OpensAsRaw)
{
    std::string dir = make_temp_dir(), img = dir + "/c.dmg", raw = dir + "/c.raw";
    RunResult mk = run_program("/usr/bin/python3",
                               {std::string(VEXA_SOURCE_DIR) + "/tests/formats/make_dmg.py", img, raw,
                                GetParam()});
    ASSERT_EQ(mk.status, 0) << mk.err;
    Image im(img);
    ASSERT_EQ(im.ret, 0);
    EXPECT_STREQ(im.bs->format->name, "raw");
    EXPECT_EQ(im.bs->sector_count, file_size(img) / 512);
}

INSTANTIATE_TEST_SUITE_P(Faults, CraftedDmg,
                         ::testing::Values("stored-too-long", "end-first", "huge-count"),
                         [](const auto &info) {
                             std::string n = info.param;
                             n.erase(std::remove(n.begin(), n.end(), '-'), n.end());
                             return n;
                         });

} // namespace
