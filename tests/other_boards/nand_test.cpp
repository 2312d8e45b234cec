// NAND chips driven through their pins and I/O port as a NAND controller
// would, with contents in memory, in an MTD image, or data there and OOB in
// memory; and the ECC against the Hamming code computed from its definition.
#include "tests/other_boards/boards_fixture.h"

#include <fcntl.h>
#include <random>
#include <string>
#include <unistd.h>

#include "block/block.h"
#include "block/drive_table.h"
#include "hw/other_boards/nand.h"
#include "tests/support/test_support.h"

namespace {

using Bytes = std::vector<int>;

enum Kind { IN_MEMORY, IN_IMAGE, OOB_IN_MEMORY };

struct Chip {
    NandChip *n = nullptr;
    std::string image;          // empty in memory
    int page, oob, large;
    int wp = 1;

    Chip(int chip_id, int page_size, Kind kind, uint64_t chip_bytes)
        : page(page_size), oob(page_size / 32), large(page_size == 2048)
    {
        int slot = -1;
        if (kind != IN_MEMORY) {
            image = make_temp_dir() + "/mtd.img";
            int fd = open(image.c_str(), O_CREAT | O_RDWR, 0644);
            uint64_t len = kind == IN_IMAGE ? chip_bytes / page * (page + oob) : chip_bytes;
            EXPECT_EQ(ftruncate(fd, (off_t)len), 0);
            close(fd);
            BlockDevice *bs = bdrv_new_device("");
            EXPECT_EQ(bdrv_open_image(bs, image.c_str(), BLK_OPEN_RW, bdrv_format_by_name("raw")), 0);
            slot = drive_count++;
            drive_table[slot] = DriveEntry{};
            drive_table[slot].device = bs;
            drive_table[slot].interface = IF_MTD;
            drive_table[slot].used = 1;
        }
        n = nand_init(0xEC, chip_id);
        if (slot >= 0)
            drive_table[slot].used = 0;   // the next chip looks again
        pins(0, 0);
    }
    void pins(int cle, int ale, int ce = 0, int gnd = 0) { nand_set_pins(n, cle, ale, ce, wp, gnd); }
    void command(int c) { pins(1, 0); nand_write_io(n, (uint8_t)c); pins(0, 0); }
    void address(std::vector<int> bytes)
    {
        pins(0, 1);
        for (int b : bytes)
            nand_write_io(n, (uint8_t)b);
        pins(0, 0);
    }
    // Column and page as the chip's address cycles.
    std::vector<int> cycles(int page_no, int column)
    {
        if (large)
            return {column & 0xFF, column >> 8, page_no & 0xFF, page_no >> 8};
        return {column & 0xFF, page_no & 0xFF, page_no >> 8};
    }
    Bytes read(int page_no, int column, int count, int setup = 0x00)
    {
        command(setup);
        address(cycles(page_no, column));
        if (large)
            command(0x30);
        Bytes out;
        for (int i = 0; i < count; i++)
            out.push_back(nand_read_io(n));
        return out;
    }
    void program(int page_no, int column, const Bytes &data)
    {
        command(0x80);
        address(cycles(page_no, column));
        for (int b : data)
            nand_write_io(n, (uint8_t)b);
        command(0x10);
    }
    void erase(int page_no)
    {
        command(0x60);
        address(large ? std::vector<int>{page_no & 0xFF, page_no >> 8}
                      : std::vector<int>{page_no & 0xFF, page_no >> 8});
        command(0xD0);
    }
    int status()
    {
        command(0x70);
        return nand_read_io(n);
    }
    std::string image_bytes(uint64_t at, int len)
    {
        std::string out((size_t)len, '\0');
        int fd = open(image.c_str(), O_RDONLY);
        EXPECT_EQ(pread(fd, out.data(), (size_t)len, (off_t)at), len);
        close(fd);
        return out;
    }
};

class Nand : public ::testing::Test {
protected:
    void SetUp() override { boards_setup(); }
};

TEST_F(Nand, ReadIdAndUnknownChips)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // First: the death test's child runs the test again up to here and dies
    // without its exit handlers, which would leave an image's folder behind.
    EXPECT_DEATH(nand_init(0xEC, 0x00), "nand_init: Unsupported NAND chip ID.");
    Chip small(0x76, 512, IN_MEMORY, 64 << 20);
    small.command(0x90);
    small.address({0x00});
    EXPECT_EQ((Bytes{nand_read_io(small.n), nand_read_io(small.n), nand_read_io(small.n), nand_read_io(small.n),
                     nand_read_io(small.n)}),
              (Bytes{0xEC, 0x76, 0x56, 0xC0, 0}));
    Chip big(0xF1, 2048, IN_IMAGE, 128 << 20);
    big.command(0x90);
    big.address({0x00});
    EXPECT_EQ((Bytes{nand_read_io(big.n), nand_read_io(big.n), nand_read_io(big.n), nand_read_io(big.n)}),
              (Bytes{0xEC, 0xF1, 0x56, 0x15}));
    EXPECT_EQ(nand_ready_busy(big.n), 1);
    nand_release(small.n);
    nand_release(big.n);
}

struct Layout {
    int chip_id, page;
    uint64_t bytes;
    Kind kind;
};

TEST_F(Nand, ProgramReadEraseInEachStorage)
{
    const Layout layouts[] = {
        {0xE8, 256, 1 << 20, IN_MEMORY},   {0xE8, 256, 1 << 20, IN_IMAGE},
        {0xE8, 256, 1 << 20, OOB_IN_MEMORY}, {0x6B, 512, 4 << 20, IN_MEMORY},
        {0x6B, 512, 4 << 20, IN_IMAGE},    {0x6B, 512, 4 << 20, OOB_IN_MEMORY},
        {0xA2, 2048, 64 << 20, IN_IMAGE},  {0xA2, 2048, 64 << 20, OOB_IN_MEMORY},
    };
    for (const Layout &l : layouts) {
        SCOPED_TRACE(std::to_string(l.page) + " kind " + std::to_string(l.kind));
        Chip c(l.chip_id, l.page, l.kind, l.bytes);
        int raw = c.page + c.oob, p = 37;
        int blank = l.kind == IN_MEMORY ? 0xFF : 0x00;   // an image starts as its file holds it
        EXPECT_EQ(c.read(p, 0, 4), Bytes(4, blank));
        Bytes data;
        for (int i = 0; i < raw; i++)
            data.push_back((i * 13 + p) & 0xFF);
        c.program(p, 0, data);
        EXPECT_EQ(c.status(), 0x80);
        EXPECT_EQ(c.read(p, 0, raw), data);
        if (l.kind == IN_IMAGE) {
            std::string img = c.image_bytes((uint64_t)p * raw, raw);
            for (int i = 0; i < raw; i++)
                ASSERT_EQ((uint8_t)img[i], data[i]) << i;
        } else if (l.kind == OOB_IN_MEMORY) {
            std::string img = c.image_bytes((uint64_t)p * c.page, c.page);
            for (int i = 0; i < c.page; i++)
                ASSERT_EQ((uint8_t)img[i], data[i]) << i;
        }
        // GND high hides the OOB from sequential reads.
        c.command(0x00);
        c.address(c.cycles(p, 0));
        if (c.large)
            c.command(0x30);
        c.pins(0, 0, 0, 1);
        int got = 0;
        while (got < raw + 8 && nand_read_io(c.n) == data[got])
            got++;
        EXPECT_EQ(got, c.page);
        c.pins(0, 0);

        // Write protected: nothing changes.
        c.wp = 0;
        c.pins(0, 0);
        EXPECT_EQ(c.status(), 0x00);
        c.program(p, 0, Bytes(raw, 0x00));
        c.erase(p);
        EXPECT_EQ(c.read(p, 0, raw), data);
        c.wp = 1;
        c.pins(0, 0);

        c.erase(p);                         // the whole block of p
        int shift = c.large ? 6 : 4;        // pages per block of these chips
        int block = p >> shift << shift;
        EXPECT_EQ(c.read(p, 0, raw), Bytes(raw, 0xFF));
        EXPECT_EQ(c.read(block, 0, 1), Bytes{0xFF});
        if (l.kind == IN_IMAGE) {
            EXPECT_EQ(c.image_bytes((uint64_t)p * raw, raw), std::string((size_t)raw, '\xFF'));
        }
        nand_release(c.n);
    }
}

TEST_F(Nand, SmallPageColumnsAndClipping)
{
    Chip c(0x76, 512, IN_MEMORY, 64 << 20);
    Bytes data;
    for (int i = 0; i < 528; i++)
        data.push_back(i & 0xFF);
    c.program(3, 0, data);
    EXPECT_EQ(c.read(3, 0, 2, 0x50), (Bytes{0, 1}));       // READ2: the OOB first (512 & 0xFF)
    EXPECT_EQ(c.read(3, 4, 2, 0x01), (Bytes{4, 5}));        // READ1: second half, 256 + 4
    EXPECT_EQ(c.read(3, 0x20, 1, 0x50), Bytes{0});          // column past the raw page: nothing loaded
    // A program longer than the page is clipped; one past the chip is ignored.
    c.erase(32);
    c.program(33, 0, Bytes(600, 0x11));
    EXPECT_EQ(c.read(34, 0, 1), Bytes{0xFF});
    Chip tiny(0xE8, 256, IN_MEMORY, 1 << 20);
    tiny.program(5000, 0, Bytes(16, 0x22));                 // 4096 pages
    tiny.erase(5000);
    EXPECT_EQ(tiny.read(5000 - 4096, 0, 1), Bytes{0xFF});   // nothing wrapped round
    nand_release(tiny.n);
    // Random data input past the raw page is dropped.
    c.erase(64);
    c.command(0x80);
    c.address(c.cycles(64, 0));
    nand_write_io(c.n, 0x33);
    c.command(0x85);
    c.address({0xFF, 0x08});                                // column 0x8FF
    for (int i = 0; i < 4; i++)
        nand_write_io(c.n, 0x44);
    c.command(0x10);                                        // (0x85 took the address over)
    EXPECT_EQ(c.read(64, 0, 2), (Bytes{0xFF, 0xFF}));
    nand_release(c.n);
}

TEST_F(Nand, LargePageColumnsAndState)
{
    Chip c(0xA2, 2048, OOB_IN_MEMORY, 64 << 20);
    Bytes data;
    for (int i = 0; i < 2112; i++)
        data.push_back((i * 7) & 0xFF);
    c.program(5, 0, data);
    EXPECT_EQ(c.read(5, 2048, 3), (Bytes{data[2048], data[2049], data[2050]}));   // OOB in memory
    EXPECT_EQ(c.read(5, 0x900, 2), (Bytes{0, 0}));          // column past the raw page
    EXPECT_EQ(c.read(5, 0x10, 1), Bytes{data[0x10]});
    std::vector<uint8_t> saved = save_of("nand", c.n);
    ASSERT_EQ(saved.size(), 5u + 3136 + 7 * 4);
    EXPECT_EQ(nand_read_io(c.n), data[0x11]);
    ASSERT_EQ(load_of("nand", c.n, saved, 0), 0);
    EXPECT_EQ(nand_read_io(c.n), data[0x11]);           // the read position came back
    std::vector<uint8_t> bad = saved;
    put_be32(bad, 5 + 3136, 3137);          // position outside io
    EXPECT_EQ(load_of("nand", c.n, bad, 0), -EINVAL);
    bad = saved;
    put_be32(bad, 5 + 3136, 3000);
    put_be32(bad, 5 + 3136 + 4, 200);       // more to read than io holds after it
    EXPECT_EQ(load_of("nand", c.n, bad, 0), -EINVAL);
    EXPECT_EQ(load_of("nand", c.n, saved, 1), -EINVAL);
    nand_release(c.n);
}

// The Hamming code from its definition: the line parities are the XOR of the
// indices (and their complements) of the odd bytes, the column parities the
// parities of the bit groups over the whole block.
struct EccRef {
    uint8_t cp = 0;
    uint16_t lp0 = 0, lp1 = 0;
    explicit EccRef(const uint8_t *b)
    {
        static const uint8_t groups[6] = {0x55, 0xAA, 0x33, 0xCC, 0x0F, 0xF0};
        uint8_t all = 0;
        for (int i = 0; i < 256; i++) {
            all ^= b[i];
            if (__builtin_popcount(b[i]) & 1) {
                lp0 ^= (uint16_t)~i;
                lp1 ^= (uint16_t)i;
            }
        }
        for (int g = 0; g < 6; g++)
            cp |= (uint8_t)((__builtin_popcount(all & groups[g]) & 1) << g);
    }
};

TEST_F(Nand, EccMatchesTheHammingDefinitionAndLocatesABitFlip)
{
    EccState e;
    ecc_reset(&e);
    for (int i = 0; i < 256; i++)
        ecc_digest(&e, i == 5 ? 0x01 : 0x00);
    EXPECT_EQ(e.cp, 0x15);
    EXPECT_EQ(e.lp[0], (uint16_t)~5);
    EXPECT_EQ(e.lp[1], 5);

    std::mt19937 rng(1234);
    for (int round = 0; round < 20; round++) {
        uint8_t block[256];
        for (uint8_t &b : block)
            b = (uint8_t)rng();
        EccState a;
        ecc_reset(&a);
        for (uint8_t b : block)
            EXPECT_EQ(ecc_digest(&a, b), b);
        EccRef ref(block);
        EXPECT_EQ(a.cp, ref.cp);
        EXPECT_EQ(a.lp[0], ref.lp0);
        EXPECT_EQ(a.lp[1], ref.lp1);

        int byte = (int)(rng() % 256), bit = (int)(rng() % 8);
        block[byte] ^= (uint8_t)(1 << bit);
        EccState f;
        ecc_reset(&f);
        for (uint8_t b : block)
            ecc_digest(&f, b);
        uint8_t dcp = a.cp ^ f.cp;
        EXPECT_EQ(a.lp[1] ^ f.lp[1], byte);
        EXPECT_EQ((uint16_t)(a.lp[0] ^ f.lp[0]), (uint16_t)~byte);
        EXPECT_EQ(((dcp >> 1) & 1) | ((dcp >> 2) & 2) | ((dcp >> 3) & 4), bit);
    }

    StateStream *s = stream_open_memory();
    ecc_state_save(s, &e);
    EccState back{};
    ecc_state_load(s, &back);
    stream_close(s);
    EXPECT_EQ(back.cp, e.cp);
    EXPECT_EQ(back.lp[0], e.lp[0]);
    EXPECT_EQ(back.count, 256);
}

} // namespace
