// A channel over raw image files, driven through its register file the way
// a guest driver does.
#pragma once
#include <gtest/gtest.h>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "block/block.h"
#include "block/block_io.h"
#include "block/block_media.h"
#include "block/raw.h"
#include "hw/storage/ide.h"
#include "runtime/cutils.h"
#include "tests/hw/isa_timer_fixture.h"
#include "tests/support/test_support.h"

// Byte i of sector n: a pattern that differs per sector and per byte.
inline uint8_t pattern(int64_t n, int i) { return (uint8_t)(n * 7 + i * 13 + (n >> 8)); }

inline BlockDevice *pattern_image(const std::string &dir, const char *name, int64_t sectors,
                                  int type = BDRV_TYPE_HD)
{
    // Shared by all test files of the program, so the raw format is registered once.
    static bool formats;
    if (!formats) {
        raw_formats_register();
        formats = true;
    }
    std::string path = dir + "/" + name;
    int fd = open(path.c_str(), O_CREAT | O_RDWR | O_TRUNC, 0600);
    std::vector<uint8_t> sec(512);
    // Sectors from 1024 on are left to ftruncate below, which extends the file without writing it.
    // Tests reading there must expect zeros, not pattern().
    int64_t written = sectors < 1024 ? sectors : 1024;   // the rest reads as zeros
    for (int64_t n = 0; n < written; n++) {
        for (int i = 0; i < 512; i++)
            sec[i] = pattern(n, i);
        EXPECT_EQ(pwrite(fd, sec.data(), 512, n * 512), 512);
    }
    EXPECT_EQ(ftruncate(fd, sectors * 512), 0);
    close(fd);
    // The caller owns the device: it must be passed to channel() or added to devices to be
    // destroyed at the end of the test.
    BlockDevice *bs = bdrv_new_device("");
    if (type != BDRV_TYPE_HD)
        bdrv_store_type_hint(bs, type);
    EXPECT_EQ(bdrv_open_image(bs, path.c_str(), 0, bdrv_format_by_name("raw")), 0);
    return bs;
}

class IdeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        stop_virtual_clock();
        dir = make_temp_dir();
    }
    void TearDown() override
    {
        for (BlockDevice *bs : devices)
            bdrv_destroy_device(bs);
    }
    IdeChannel *channel(BlockDevice *b0, BlockDevice *b1 = nullptr)
    {
        ch = static_cast<IdeChannel *>(mem_alloc_zeroed(sizeof(IdeChannel)));
        ide_channel_init(ch, b0, b1, probe.lines[14]);
        // Drives handed in here are destroyed by TearDown, so a test must not add them to devices
        // again.
        for (BlockDevice *b : {b0, b1})
            if (b)
                devices.push_back(b);
        return ch;
    }
    // The file name is fixed, so a second call in one test rewrites the image under the first
    // device. Use pattern_image with separate names for two disks.
    BlockDevice *disk(int64_t sectors) { return pattern_image(dir, "disk.img", sectors); }
    BlockDevice *cdrom(int64_t sectors) { return pattern_image(dir, "cd.iso", sectors, BDRV_TYPE_CDROM); }

    void w(int reg, uint8_t v) { ide_taskfile_write(ch, reg, v); }
    uint8_t r(int reg) { return ide_taskfile_read(ch, reg); }
    // LBA28 address and count, then the command.
    void lba28(uint8_t cmd, uint32_t lba, uint8_t count)
    {
        // 0xe0 selects LBA mode on unit 0; address bits 24 to 27 share this register, so lba must
        // stay below 2^28.
        w(6, (uint8_t)(0xe0 | (lba >> 24)));
        w(2, count);
        w(3, (uint8_t)lba);
        w(4, (uint8_t)(lba >> 8));
        w(5, (uint8_t)(lba >> 16));
        // The command goes last, as this write starts execution with whatever the other registers
        // hold.
        w(7, cmd);
    }
    void lba48(uint8_t cmd, uint64_t lba, uint16_t count)
    {
        // Each register is written twice, high-order byte first, and the drive keeps the earlier
        // value. For 0x123456789abc register 3 gets 0x56 then 0xbc, register 4 0x34 then 0x9a,
        // register 5 0x12 then 0x78.
        w(6, 0xe0);
        w(2, (uint8_t)(count >> 8));
        w(2, (uint8_t)count);
        w(3, (uint8_t)(lba >> 24));
        w(3, (uint8_t)lba);
        w(4, (uint8_t)(lba >> 32));
        w(4, (uint8_t)(lba >> 8));
        w(5, (uint8_t)(lba >> 40));
        w(5, (uint8_t)(lba >> 16));
        w(7, cmd);
    }
    // Reads 16-bit words while DRQ stays set; the bytes moved.
    std::vector<uint8_t> drain(size_t max = 64u << 20)
    {
        std::vector<uint8_t> out;
        // The size cap ends the loop if DRQ never drops.
        while ((ide_altstatus_read(ch) & IDE_STATUS_DRQ) && out.size() < max) {
            uint32_t v = ide_data_read16(ch);
            out.push_back((uint8_t)v);
            out.push_back((uint8_t)(v >> 8));
        }
        return out;
    }
    uint16_t identify_word(const std::vector<uint8_t> &page, int w) { return (uint16_t)(page[2 * w] | page[2 * w + 1] << 8); }
    std::string identify_text(const std::vector<uint8_t> &page, int w, int len)
    {
        std::string s;
        // ATA strings keep the first character of each pair in the high byte of the word, so
        // "VEXA" lies in the page as "EVAX"; i ^ 1 swaps it back.
        for (int i = 0; i < len; i++)
            s += (char)page[2 * w + (i ^ 1)];
        return s;
    }

    std::string dir;
    LineProbe probe;
    IdeChannel *ch = nullptr;
    std::vector<BlockDevice *> devices;
};
