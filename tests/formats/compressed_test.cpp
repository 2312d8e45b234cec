// cloop and DMG images made by independent tools read back byte for byte;
// a file named .dmg that is no DMG is served as raw.
#include "tests/formats/formats_fixture.h"

namespace {

std::string make_dmg_script()
{
    return std::string(VEXA_SOURCE_DIR) + "/tests/formats/make_dmg.py";
}

TEST(Cloop, CompressedIsoReadsBackWithItsLastPartialBlock)
{
    std::string dir = make_temp_dir(), tree = dir + "/tree", iso = dir + "/cd.iso",
                img = dir + "/cd.cloop";
    ASSERT_EQ(mkdir(tree.c_str(), 0755), 0);
    spit(tree + "/noise.bin", pattern(300000, 1));
    spit(tree + "/text.txt", std::string(100000, 'a'));
    RunResult mk = run_program("/usr/bin/genisoimage", {"-quiet", "-o", iso, tree});
    ASSERT_EQ(mk.status, 0) << mk.err;
    RunResult cf = run_program("/usr/bin/create_compressed_fs", {"-q", "-B", "65536", iso, img}, 60);
    ASSERT_EQ(cf.status, 0) << cf.err;
    std::string want = slurp(iso);
    ASSERT_NE(want.size() % 65536, 0u);
    Image im(img);
    ASSERT_EQ(im.ret, 0);
    EXPECT_STREQ(im.bs->format->name, "cloop");
    int64_t blocks = (want.size() + 65535) / 65536;
    ASSERT_EQ(im.bs->sector_count, blocks * 128);
    std::string got = im.read(0, (int)(want.size() / 512));
    EXPECT_TRUE(got == want) << "cloop sectors differ from the ISO";
    // Backwards across blocks: each read inflates its block again.
    for (int64_t s = (int64_t)want.size() / 512 - 1; s >= 0; s -= 97)
        ASSERT_EQ(im.read(s, 1), want.substr(s * 512, 512)) << "sector " << s;
    EXPECT_EQ(bdrv_write_sectors(im.bs, 0, (const uint8_t *)want.data(), 1), -EACCES);
}

TEST(Dmg, ScriptImageReadsAsDmg2imgReadsIt)
{
    std::string dir = make_temp_dir(), img = dir + "/t.dmg", raw = dir + "/t.raw", out = dir + "/o.img";
    RunResult mk = run_program("/usr/bin/python3", {make_dmg_script(), img, raw});
    ASSERT_EQ(mk.status, 0) << mk.err;
    RunResult d = run_program("/usr/bin/dmg2img", {"-s", "-i", img, "-o", out});
    ASSERT_EQ(d.status, 0) << d.out << d.err;
    std::string want = slurp(raw);
    ASSERT_EQ(slurp(out), want) << "the fixture is not what dmg2img reads";
    Image im(img);
    ASSERT_EQ(im.ret, 0);
    EXPECT_STREQ(im.bs->format->name, "dmg");
    ASSERT_EQ(im.bs->sector_count * 512, (int64_t)want.size());
    EXPECT_TRUE(im.read(0, (int)(want.size() / 512)) == want);
    // Out of order: each chunk kind after each other.
    for (int64_t s : {70, 3, 12, 40, 0, 79, 9, 16})
        EXPECT_EQ(im.read(s, 1), want.substr(s * 512, 512)) << "sector " << s;
    uint8_t buf[512];
    EXPECT_LT(bdrv_read_sectors(im.bs, 80, buf, 1), 0);
    EXPECT_EQ(bdrv_write_sectors(im.bs, 0, buf, 1), -EACCES);
}

// The lookup must end for a sector between chunks.
TEST(Dmg, SectorInNoChunkFailsTheRead)
{
    std::string dir = make_temp_dir(), img = dir + "/g.dmg", raw = dir + "/g.raw";
    RunResult mk = run_program("/usr/bin/python3", {make_dmg_script(), img, raw, "gap"});
    ASSERT_EQ(mk.status, 0) << mk.err;
    Image im(img);
    ASSERT_EQ(im.ret, 0);
    ASSERT_STREQ(im.bs->format->name, "dmg");
    uint8_t buf[512];
    EXPECT_EQ(bdrv_read_sectors(im.bs, 5, buf, 1), -1);
    EXPECT_EQ(im.read(2, 1), std::string(512, '\0'));
    EXPECT_EQ(im.read(8, 1), slurp(raw).substr(8 * 512, 512));
}

TEST(Dmg, GarbageNamedDmgOpensAsRaw)
{
    std::string img = make_temp_dir() + "/x.dmg";
    std::string data = pattern(3 * 512 + 100, 4);
    spit(img, data);
    Image im(img);
    ASSERT_EQ(im.ret, 0);
    EXPECT_STREQ(im.bs->format->name, "raw");
    EXPECT_EQ(im.bs->sector_count, 3);
    EXPECT_EQ(im.read(1, 1), data.substr(512, 512));
}

} // namespace
