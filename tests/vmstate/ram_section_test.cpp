// The "ram" section on a few pages of RAM: the records it writes, the dirty
// bytes it leaves, the three layouts it loads and the streams it refuses; and
// the stream over a block device's VM-state area.
#include "block/block.h"
#include "engine/physmem.h"
#include "vmstate/ram_section.h"
#include "vmstate/state_stream.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>
#include <zlib.h>

namespace {

enum { PAGES = 4, PAGE = 4096 };

std::vector<uint64_t> invalidated;

class RamSection : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        phys_memory_init();
        ram_addr_t off = allocate_guest_ram(PAGES * PAGE);
        map_physical_range(0, PAGES * PAGE, off | PAGE_CODE_RAM, 0);
        ASSERT_EQ(migration_ram_size(), (uint64_t)PAGES * PAGE);
    }
    void SetUp() override
    {
        phys_mem_hooks = {};
        phys_mem_hooks.invalidate_code_range = [](uint64_t s, uint64_t, int) { invalidated.push_back(s); };
        invalidated.clear();
        for (int p = 0; p < PAGES; p++) {
            memset(page(p), 0, PAGE);
            ram_dirty_bytes[p] = DIRTY_ALL;
        }
    }
    void TearDown() override { phys_mem_hooks = {}; }
    static uint8_t *page(int p) { return host_ptr_of_ram_offset((ram_addr_t)p * PAGE); }

    // The bytes of the given live stages, written back to back.
    static std::string save(std::initializer_list<int> stages, std::vector<int> *results = nullptr)
    {
        StateStream *f = stream_open_memory();
        for (int s : stages) {
            int r = save_ram_section_live(f, s, nullptr);
            if (results)
                results->push_back(r);
        }
        stream_flush(f);
        int len;
        const uint8_t *d = stream_memory_data(f, &len);
        std::string out((const char *)d, len);
        stream_close(f);
        return out;
    }
    static int load(const std::string &bytes, int version)
    {
        StateStream *f = stream_open_memory_read(bytes.data(), (int)bytes.size());
        int r = load_ram_section(f, nullptr, version);
        stream_close(f);
        return r;
    }
};

std::string be64(uint64_t v)
{
    std::string s;
    for (int i = 56; i >= 0; i -= 8)
        s += (char)(v >> i);
    return s;
}
std::string be32(uint32_t v) { return be64(v).substr(4); }
std::string be16(uint32_t v) { return be64(v).substr(6); }

TEST_F(RamSection, ZeroRamTravelsAsFillRecords)
{
    std::string expect = be64(PAGES * PAGE | RAM_SAVE_FLAG_SIZE);
    for (int p = 0; p < PAGES; p++)
        expect += be64((uint64_t)p * PAGE | RAM_SAVE_FLAG_FILL) + std::string(1, '\0');
    expect += be64(RAM_SAVE_FLAG_EOS) + be64(RAM_SAVE_FLAG_EOS);
    EXPECT_EQ(save({1, 3}), expect);
    EXPECT_EQ(migration_ram_left(), 0u);
}

TEST_F(RamSection, StageOneLeavesCodeFlagAlone)
{
    // A page holding translated code lacks DIRTY_CODE; the save must not set
    // it, or later stores would stop invalidating that code.
    ram_dirty_bytes[1] = DIRTY_ALL_BUT_CODE & ~DIRTY_MIGRATION;
    save({1, 3});
    EXPECT_FALSE(ram_dirty_test(PAGE, DIRTY_CODE));
    EXPECT_TRUE(ram_dirty_test(0, DIRTY_CODE));
}

TEST_F(RamSection, CleanStageTwoIsDoneAndWrittenPagesGoAgain)
{
    std::vector<int> r;
    page(2)[7] = 0x55;
    std::string first = save({1, 2}, &r);
    EXPECT_EQ(r, (std::vector<int>{0, 1}));
    // Stage 2 found nothing: its part is the end record alone.
    EXPECT_EQ(first.substr(first.size() - 8), be64(RAM_SAVE_FLAG_EOS));
    EXPECT_EQ(first.substr(first.size() - 16, 8), be64(RAM_SAVE_FLAG_EOS));

    // A store after the page went out flags it again.
    uint32_t v = 0x01020304;
    phys_memory_access(3 * PAGE + 100, &v, 4, 1);
    std::string again = save({3});
    EXPECT_EQ(again.substr(0, 8), be64(3 * PAGE | RAM_SAVE_FLAG_PAGE));
    EXPECT_EQ(again.substr(8 + 100, 4), std::string("\x04\x03\x02\x01", 4));
    EXPECT_EQ(again.size(), 8u + PAGE + 8u);
}

TEST_F(RamSection, RoundTripRestoresPagesAndDropsTheirCode)
{
    for (int i = 0; i < PAGE; i++)
        page(1)[i] = (uint8_t)(i * 7);
    memset(page(2), 0xab, PAGE);
    std::string saved = save({1, 3});
    std::vector<uint8_t> want(PAGES * PAGE);
    for (int p = 0; p < PAGES; p++)
        memcpy(&want[p * PAGE], page(p), PAGE);
    for (int p = 0; p < PAGES; p++) {
        memset(page(p), 0x11, PAGE);
        ram_dirty_bytes[p] = DIRTY_ALL_BUT_CODE & ~DIRTY_MIGRATION;   // code on every page
    }
    EXPECT_EQ(load(saved, 3), 0);
    for (int p = 0; p < PAGES; p++) {
        EXPECT_EQ(memcmp(page(p), &want[p * PAGE], PAGE), 0) << p;
        EXPECT_EQ(ram_dirty_get((ram_addr_t)p * PAGE) & DIRTY_ALL_BUT_CODE, DIRTY_ALL_BUT_CODE) << p;
    }
    // The send cursor carries over from earlier saves: any order.
    std::sort(invalidated.begin(), invalidated.end());
    EXPECT_EQ(invalidated, (std::vector<uint64_t>{0, PAGE, 2 * PAGE, 3 * PAGE}));

    // Every cut before the first end record ends the load with an error
    // instead of reading on.
    for (size_t n = 0; n + 8 < saved.size(); n++) {
        int r = load(saved.substr(0, n), 3);
        EXPECT_TRUE(r == -EIO || r == -EINVAL) << n << " " << r;
    }
}

TEST_F(RamSection, OlderLayouts)
{
    // Version 1: a full page, then fill pages.
    std::string v1 = be32(PAGES * PAGE) + std::string(1, '\0') + std::string(PAGE, 'x');
    for (int p = 1; p < PAGES; p++)
        v1 += std::string(1, '\1') + std::string(1, (char)('a' + p));
    EXPECT_EQ(load(v1, 1), 0);
    EXPECT_EQ(page(0)[4095], 'x');
    EXPECT_EQ(page(3)[0], 'd');
    EXPECT_EQ(load(v1.substr(0, v1.size() - 1), 1), -EIO);
    EXPECT_EQ(load(be32(PAGE) + v1.substr(4), 1), -EINVAL);
    std::string bad = v1;
    bad[4 + 1 + PAGE] = 7;
    EXPECT_EQ(load(bad, 1), -EINVAL);

    // Version 2: zlib data of a header byte and 1024 bytes per block, in
    // 0xFABE pieces of at most 4096 bytes; the same image after flag 0x01.
    std::string plain;
    for (int b = 0; b < PAGES * PAGE / 1024; b++)
        plain += std::string(1, '\0') + std::string(1024, (char)(b + 1));
    uLongf zlen = compressBound(plain.size());
    std::vector<uint8_t> z(zlen);
    ASSERT_EQ(compress(z.data(), &zlen, (const Bytef *)plain.data(), plain.size()), Z_OK);
    std::string blocks;
    for (uLongf at = 0; at < zlen; at += 100) {
        uLongf n = std::min<uLongf>(100, zlen - at);
        blocks += be16(0xfabe) + be16((uint32_t)n) + std::string((const char *)&z[at], n);
    }
    EXPECT_EQ(load(be32(PAGES * PAGE) + blocks, 2), 0);
    EXPECT_EQ(page(0)[0], 1);
    EXPECT_EQ(page(3)[4095], 16);
    memset(page(3), 0, PAGE);
    EXPECT_EQ(load(be64(RAM_SAVE_FLAG_FULL) + blocks + be64(RAM_SAVE_FLAG_EOS), 3), 0);
    EXPECT_EQ(page(3)[4095], 16);
    std::string wrong_magic = blocks;
    wrong_magic[0] = 0;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(load(be32(PAGES * PAGE) + wrong_magic, 2), -EINVAL);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Error block header");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error while reading ram block header\n");
    EXPECT_EQ(load(be32(PAGES * PAGE) + blocks, 4), -EINVAL);
}

TEST_F(RamSection, RefusedRecords)
{
    struct Case {
        const char *what;
        std::string bytes;
        int result;
    } cases[] = {
        {"other RAM size", be64(2 * PAGES * PAGE | RAM_SAVE_FLAG_SIZE) + be64(RAM_SAVE_FLAG_EOS), -EINVAL},
        {"fill past RAM", be64(PAGES * PAGE | RAM_SAVE_FLAG_FILL) + "\x01" + be64(RAM_SAVE_FLAG_EOS), -EINVAL},
        {"page past RAM", be64(0x7ffff000u | RAM_SAVE_FLAG_PAGE) + std::string(PAGE, 'p'), -EINVAL},
        {"short page", be64(RAM_SAVE_FLAG_PAGE) + std::string(100, 'p'), -EIO},
        {"no end record", be64(RAM_SAVE_FLAG_FILL) + "\x01", -EIO},
    };
    for (const Case &c : cases)
        EXPECT_EQ(load(c.bytes, 3), c.result) << c.what;
    EXPECT_EQ(page(0)[0], 1) << "the fill before the missing end record is kept";
}

// A VM-state area whose writes fail, and one that keeps what it is given.
std::string area;
int area_write(BlockDevice *, const uint8_t *buf, int64_t pos, int size)
{
    if (pos + size > 40000)
        return -EIO;
    if (area.size() < (size_t)(pos + size))
        area.resize(pos + size);
    memcpy(&area[pos], buf, size);
    return 0;
}
int area_read(BlockDevice *, uint8_t *buf, int64_t pos, int size)
{
    if (pos >= (int64_t)area.size())
        return 0;
    int n = std::min<int64_t>(size, area.size() - pos);
    memcpy(buf, area.data() + pos, n);
    return n;
}

TEST(VmStateStream, PassesBlockErrorsOnAndReadsBack)
{
    BlockFormat fmt = {};
    fmt.name = "area";
    fmt.vmstate_write = area_write;
    fmt.vmstate_read = area_read;
    BlockDevice bs = {};
    bs.format = &fmt;
    area.clear();

    std::string data(STREAM_BUFFER_SIZE + 10, 'q');
    StateStream *w = stream_open_vmstate(&bs, 1);
    stream_put_buffer(w, data.data(), (int)data.size());
    stream_flush(w);
    EXPECT_FALSE(stream_has_error(w));
    EXPECT_EQ(stream_close(w), 0);
    EXPECT_EQ(area, data);

    StateStream *r = stream_open_vmstate(&bs, 0);
    std::string back(data.size(), 0);
    EXPECT_EQ(stream_get_buffer(r, back.data(), (int)back.size()), (int)back.size());
    EXPECT_EQ(back, data);
    stream_close(r);

    // The second buffer reaches past what the area takes: the last flush fails.
    w = stream_open_vmstate(&bs, 1);
    std::string big(50000, 'z');
    stream_put_buffer(w, big.data(), (int)big.size());
    EXPECT_FALSE(stream_has_error(w));
    stream_flush(w);
    EXPECT_TRUE(stream_has_error(w));
    stream_close(w);
}

} // namespace
