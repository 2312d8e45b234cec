// ATA disks through the task file: IDENTIFY, addressing and count rules,
// PIO reads and writes with multiple mode, SET FEATURES, the register rules
// of empty positions, and reset.
#include "tests/storage/ide_fixture.h"

#include <cstring>

namespace {

TEST_F(IdeTest, IdentifyDescribesTheDisk)
{
    channel(disk(20160));   // 20 x 16 x 63
    w(6, 0xa0);
    w(7, 0xec);
    EXPECT_EQ(r(7), 0x58);
    std::vector<uint8_t> page = drain();
    ASSERT_EQ(page.size(), 512u);
    EXPECT_EQ(r(7), 0x50);
    const struct { int word; uint16_t value; } words[] = {
        {0, 0x0040}, {1, 20}, {3, 16}, {4, 63 * 512}, {6, 63}, {20, 3}, {47, 0x8010},
        {49, 0x0b00}, {54, 20}, {57, 20160 & 0xffff}, {59, 0x110}, {60, 20160}, {61, 0},
        {83, 0x7400}, {88, 0x203f}, {93, 0x6001}, {100, 20160}, {2, 0}, {64, 0}, {104, 0},
    };
    for (auto &c : words)
        EXPECT_EQ(identify_word(page, c.word), c.value) << "word " << c.word;
    EXPECT_EQ(identify_text(page, 27, 40), "VEXA HARDDISK" + std::string(27, ' '));
    EXPECT_EQ(identify_text(page, 23, 8), "0.11.0  ");
    EXPECT_EQ(identify_text(page, 10, 20).substr(0, 2), "VX");
}

TEST_F(IdeTest, ReadsAddressTheSameSectorInChsLba28AndLba48)
{
    channel(disk(20160));
    // Sector 1000 = cylinder 0, head 15, sector 56 in 16 x 63.
    struct {
        const char *mode;
        std::function<void()> issue;
        int64_t next;   // address the registers hold afterwards
    } cases[] = {
        {"chs", [&] { w(6, 0xaf); w(2, 2); w(3, 56); w(4, 0); w(5, 0); w(7, 0x20); }, 1002},
        {"lba28", [&] { lba28(0x20, 1000, 2); }, 1002},
        {"lba48", [&] { lba48(0x24, 1000, 2); }, 1002},
    };
    for (auto &c : cases) {
        c.issue();
        std::vector<uint8_t> data = drain();
        ASSERT_EQ(data.size(), 1024u) << c.mode;
        for (int i = 0; i < 1024; i++)
            ASSERT_EQ(data[i], pattern(1000 + i / 512, i % 512)) << c.mode << " byte " << i;
        EXPECT_EQ(r(7), 0x50) << c.mode;
        EXPECT_EQ(ide_sector_number(&ch->units[0]), c.next) << c.mode;
    }
}

TEST_F(IdeTest, CountZeroMoves256Or65536Sectors)
{
    channel(disk(70000));
    lba28(0x20, 0, 0);
    EXPECT_EQ(drain().size(), 256u * 512);
    EXPECT_EQ(ide_sector_number(&ch->units[0]), 256);
    lba48(0x24, 100, 0);
    EXPECT_EQ(drain().size(), 65536u * 512);
    EXPECT_EQ(ide_sector_number(&ch->units[0]), 65636);
    EXPECT_EQ(r(7), 0x50);
}

TEST_F(IdeTest, FailuresAbortWithAbrt)
{
    channel(disk(100));
    struct {
        const char *what;
        std::function<void()> issue;
    } cases[] = {
        {"read past the end", [&] { lba28(0x20, 99, 2); drain(); }},
        {"unknown opcode", [&] { w(7, 0x01); }},
        {"packet on a disk", [&] { w(7, 0xa0); }},
        {"set multiple 3", [&] { w(2, 3); w(7, 0xc6); }},
        {"set multiple 32", [&] { w(2, 32); w(7, 0xc6); }},
        {"set features 0x03 kind 3", [&] { w(1, 0x03); w(2, 0x18); w(7, 0xef); }},
        {"set features 0x03 count 72", [&] { w(1, 0x03); w(2, 72); w(7, 0xef); }},
        {"set features 0x10", [&] { w(1, 0x10); w(7, 0xef); }},
    };
    for (auto &c : cases) {
        probe.clear_counts();
        c.issue();
        EXPECT_EQ(r(7), 0x41) << c.what;
        EXPECT_EQ(r(1), 0x04) << c.what;
        EXPECT_EQ(probe.rises[14], 1) << c.what;
        w(7, 0x10);   // recalibrate clears the error
        r(7);
    }
}

TEST_F(IdeTest, MultipleModeMovesBlocksWithOneInterruptEach)
{
    BlockDevice *bs = disk(100);
    channel(bs);
    w(2, 4);
    w(7, 0xc6);
    EXPECT_EQ(r(7), 0x50);
    // WRITE MULTIPLE of 10 sectors: blocks of 4, 4, 2.
    probe.clear_counts();
    lba28(0xc5, 20, 10);
    std::vector<int> block_bytes;
    int bytes = 0;
    while (r(7) & IDE_STATUS_DRQ) {
        int before = probe.rises[14];
        ide_data_write32(ch, 0x01010101u * (uint32_t)(bytes / 512 + 1));
        bytes += 4;
        if (probe.rises[14] != before || !(ide_altstatus_read(ch) & IDE_STATUS_DRQ)) {
            block_bytes.push_back(bytes);
            bytes = 0;
        }
    }
    EXPECT_EQ(block_bytes, (std::vector<int>{2048, 2048, 1024}));
    EXPECT_EQ(probe.rises[14], 3);
    uint8_t sec[512];
    ASSERT_EQ(bdrv_read_sectors(bs, 24, sec, 1), 0);
    EXPECT_EQ(sec[0], 1);   // first sector of the second block
    ASSERT_EQ(bdrv_read_sectors(bs, 29, sec, 1), 0);
    EXPECT_EQ(sec[511], 2);
    ASSERT_EQ(bdrv_read_sectors(bs, 30, sec, 1), 0);
    EXPECT_EQ(sec[0], pattern(30, 0));   // untouched

    // 0 turns multiple mode off; READ MULTIPLE then aborts.
    w(2, 0);
    w(7, 0xc6);
    EXPECT_EQ(r(7), 0x50);
    lba28(0xc4, 0, 1);
    EXPECT_EQ(r(7), 0x41);
}

TEST_F(IdeTest, SetTransferModeRewritesTheModeWords)
{
    channel(disk(100));
    // The words change in the kept page, which the first IDENTIFY builds.
    w(7, 0xec);
    drain();
    struct { uint8_t count; uint16_t w62, w63, w88; } cases[] = {
        {0x0c, 7, 7, 0x3f},              // PIO mode 4
        {0x12, 7 | 0x400, 7, 0x3f},      // single-word DMA 2
        {0x22, 7, 7 | 0x400, 0x3f},      // multiword DMA 2
        {0x45, 7, 7, 0x3f | 0x2000},     // Ultra DMA 5
    };
    for (auto &c : cases) {
        w(1, 0x03);
        w(2, c.count);
        w(7, 0xef);
        EXPECT_EQ(r(7), 0x50);
        w(7, 0xec);
        std::vector<uint8_t> page = drain();
        EXPECT_EQ(identify_word(page, 62), c.w62) << std::hex << (int)c.count;
        EXPECT_EQ(identify_word(page, 63), c.w63) << std::hex << (int)c.count;
        EXPECT_EQ(identify_word(page, 88), c.w88) << std::hex << (int)c.count;
    }
}

TEST_F(IdeTest, EmptyPositionsReadZeroAndIgnoreCommands)
{
    // No drive at all: every register but the data port reads 0; a status
    // read still lowers the line.
    channel(nullptr);
    probe.lines[14]->handler(probe.lines[14]->opaque, 14, 1);
    for (int reg = 1; reg <= 7; reg++)
        EXPECT_EQ(r(reg), 0) << reg;
    EXPECT_EQ(probe.level[14], 0);

    // An image on unit 0 only: unit 1's commands are ignored and its error
    // and status read 0; the shared registers still read back.
    channel(disk(100));
    w(6, 0xb0);
    w(2, 0x55);
    w(7, 0xec);
    EXPECT_EQ(r(7), 0);
    EXPECT_EQ(r(1), 0);
    EXPECT_EQ(r(2), 0x55);
    EXPECT_EQ(ch->units[0].status, 0x50);
    w(6, 0xa0);
    EXPECT_EQ(r(7), 0x50);
}

TEST_F(IdeTest, RegisterWritesDuringADataPhaseAreLost)
{
    channel(disk(100));
    lba28(0x20, 5, 1);
    w(3, 0x77);
    w(6, 0xb0);
    EXPECT_EQ(r(3), 6);   // advanced past sector 5, not 0x77
    EXPECT_EQ(drain().size(), 512u);
}

TEST_F(IdeTest, SoftResetGivesTheSignature)
{
    channel(disk(100));
    lba28(0x20, 5, 3);
    ide_devctl_write(ch, IDE_CONTROL_SRST);
    EXPECT_EQ(ide_altstatus_read(ch), 0x90);
    EXPECT_EQ(r(1), 0x01);
    ide_devctl_write(ch, 0);
    EXPECT_EQ(ide_altstatus_read(ch), 0x50);
    EXPECT_EQ(r(2), 1);
    EXPECT_EQ(r(3), 1);
    EXPECT_EQ(r(4), 0);
    EXPECT_EQ(r(5), 0);
    EXPECT_EQ(r(6) & 0x0f, 0);
    // nIEN keeps the line quiet.
    ide_devctl_write(ch, IDE_CONTROL_NIEN);
    probe.clear_counts();
    w(7, 0x10);
    EXPECT_EQ(probe.rises[14], 0);
}

TEST_F(IdeTest, NativeMaxAddressInBothWidths)
{
    channel(disk(20160));
    w(6, 0xe0);
    w(7, 0xf8);
    EXPECT_EQ(ide_sector_number(&ch->units[0]), 20159);
    w(7, 0x27);
    EXPECT_EQ(ide_sector_number(&ch->units[0]), 20159);
}

}  // namespace
