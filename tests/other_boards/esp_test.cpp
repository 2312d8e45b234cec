// The ESP SCSI controller on a test board: DMA functions over a buffer, a FAT
// image from mkfs.vfat as an if=scsi drive, and the register sequences of a
// 53C9x host driver; the image is checked with fsck.vfat afterwards.
#include "tests/other_boards/boards_fixture.h"

#include <fstream>
#include <sstream>
#include <string>

#include "block/block_io.h"
#include "block/drive_options.h"
#include "block/drive_table.h"
#include "hw/other_boards/esp.h"
#include "hw/bus/vdev.h"
#include "tests/support/test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

std::string read_file(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Registers by index; the window uses a spacing of 4 bytes.
enum { TCLO = 0, TCMID = 1, FIFO = 2, CMD = 3, STAT = 4, INTR = 5, SEQ = 6, FLAGS = 7, CFG1 = 8, CHIPID = 14 };
enum { IT_SHIFT = 2 };

struct Board {
    Bytes to_dev;            // what dma_read hands out, from its cursor
    size_t to_dev_pos = 0;
    Bytes from_dev;          // what dma_write stored
    static void dma_read(void *o, uint8_t *buf, int len)
    {
        Board *b = static_cast<Board *>(o);
        for (int i = 0; i < len; i++)
            buf[i] = b->to_dev_pos < b->to_dev.size() ? b->to_dev[b->to_dev_pos++] : 0;
    }
    static void dma_write(void *o, uint8_t *buf, int len)
    {
        Board *b = static_cast<Board *>(o);
        b->from_dev.insert(b->from_dev.end(), buf, buf + len);
    }
};

class Esp : public ::testing::Test {
protected:
    Board board;
    RecordedLine irq;
    DeviceState *dev = nullptr;
    std::string dir = make_temp_dir();
    std::string image = dir + "/fat.img";
    static constexpr uint64_t BASE = 0xF0000000ull;

    void SetUp() override
    {
        boards_setup();
        drive_table_reset();
        drive_options_clear();
    }
    void TearDown() override
    {
        settle();
        drive_table_reset();
        drive_options_clear();
    }
    static void settle()
    {
        for (int i = 0; i < 100; i++) {
            block_io_wait();
            if (!bottom_halves_run())
                break;
        }
    }
    static bool sh(const std::string &cmd) { return run_program("/bin/sh", {"-c", cmd}, 30.0).status == 0; }
    void make(bool with_disk = true)
    {
        if (with_disk) {
            ASSERT_TRUE(sh("/usr/sbin/mkfs.vfat -C -n VEXA " + image + " 1024 >/dev/null"));
            int slot = drive_option_add(image.c_str(), "%s", "if=scsi,format=raw");
            ASSERT_GE(drive_setup(slot, 0, 0), 0);
        }
        dev = esp_create(BASE, IT_SHIFT, Board::dma_read, Board::dma_write, &board, irq.line);
        ASSERT_NE(dev, nullptr);
    }
    uint8_t rd(int reg) { return (uint8_t)esp_mem_readb(dev, (phys_addr_t)reg << IT_SHIFT); }
    void wr(int reg, uint8_t v) { esp_mem_writeb(dev, (phys_addr_t)reg << IT_SHIFT, v); }
    void count(uint32_t n)
    {
        wr(TCLO, (uint8_t)n);
        wr(TCMID, (uint8_t)(n >> 8));
    }
    // Interrupt register and status as the driver's handler reads them.
    std::pair<int, int> irq_read()
    {
        int st = rd(STAT);
        return {rd(INTR), st};
    }

    // A command by select with ATN (DMA): identify message, then the CDB.
    std::pair<int, int> select(int target, Bytes cdb)
    {
        wr(STAT, (uint8_t)target);
        board.to_dev = {0x80};
        board.to_dev.insert(board.to_dev.end(), cdb.begin(), cdb.end());
        board.to_dev_pos = 0;
        count((uint32_t)board.to_dev.size());
        wr(CMD, 0xC2);
        settle();
        return irq_read();
    }
    // Data in by DMA until the target reports status; the bytes received.
    Bytes data_in(uint32_t len)
    {
        board.from_dev.clear();
        while (board.from_dev.size() < len) {
            count(std::min<uint32_t>(len - (uint32_t)board.from_dev.size(), 0x10000) & 0xFFFF);
            wr(CMD, 0x90);
            settle();
            auto [intr, st] = irq_read();
            EXPECT_EQ(intr, 0x10);
            EXPECT_TRUE(st & 0x10) << std::hex << st;
            if ((st & 7) == 3)
                break;
        }
        return board.from_dev;
    }
    // Status and message phases: ICCS by DMA, then message accepted.
    int finish()
    {
        board.from_dev.clear();
        wr(CMD, 0x91);
        auto [intr, st] = irq_read();
        EXPECT_EQ(intr, 0x08);
        EXPECT_EQ(st & 7, 7);
        EXPECT_EQ(board.from_dev.size(), 2u);
        int status = board.from_dev.empty() ? -1 : board.from_dev[0];
        wr(CMD, 0x12);
        EXPECT_EQ(irq_read().first, 0x20);
        EXPECT_EQ(irq.level, 0);
        return status;
    }
    static Bytes rw10(uint8_t op, uint32_t lba, uint16_t n)
    {
        return {op, 0, (uint8_t)(lba >> 24), (uint8_t)(lba >> 16), (uint8_t)(lba >> 8), (uint8_t)lba, 0,
                (uint8_t)(n >> 8), (uint8_t)n, 0};
    }
};

TEST_F(Esp, HostDriverReadsAndWritesTheFatImage)
{
    make();
    // INQUIRY
    EXPECT_EQ(select(0, {0x12, 0, 0, 0, 36, 0}), std::make_pair(0x18, 0x91));
    Bytes inq = data_in(36);
    ASSERT_EQ(inq.size(), 36u);
    EXPECT_EQ(inq[0], 0);
    EXPECT_EQ(std::string(inq.begin() + 8, inq.begin() + 12), "VEXA");
    EXPECT_EQ(std::string(inq.begin() + 16, inq.begin() + 29), "VEXA HARDDISK");
    EXPECT_EQ(finish(), 0);
    // TEST UNIT READY: no data, straight to status.
    auto [intr, st] = select(0, {0, 0, 0, 0, 0, 0});
    EXPECT_EQ(st & 7, 3);
    EXPECT_EQ(intr, 0x18);
    EXPECT_EQ(finish(), 0);
    // READ CAPACITY: the last block of the 1 MiB image, 512-byte blocks.
    select(0, {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    EXPECT_EQ(data_in(8), (Bytes{0, 0, 0x07, 0xFF, 0, 0, 2, 0}));
    EXPECT_EQ(finish(), 0);
    // READ(10) in 64 KiB commands: the image itself.
    std::string host = read_file(image);
    ASSERT_EQ(host.size(), 1u << 20);
    Bytes disk;
    for (uint32_t lba = 0; lba < 2048; lba += 128) {
        EXPECT_EQ(select(0, rw10(0x28, lba, 128)).second & 7, 1);
        Bytes part = data_in(65536);
        disk.insert(disk.end(), part.begin(), part.end());
        EXPECT_EQ(finish(), 0);
    }
    EXPECT_TRUE(disk == Bytes(host.begin(), host.end()));

    // WRITE(10): a copy of the image with a file in it, written over the drive.
    std::string other = dir + "/other.img";
    ASSERT_TRUE(sh("cp " + image + " " + other + " && printf 'vexa was here\\n' > " + dir +
                   "/note.txt && mcopy -i " + other + " " + dir + "/note.txt ::NOTE.TXT"));
    std::string want = read_file(other);
    ASSERT_NE(want, host);
    for (uint32_t lba = 0; lba < 2048; lba += 64) {
        auto [wi, ws] = select(0, rw10(0x2A, lba, 64));
        EXPECT_EQ(wi, 0x18);
        EXPECT_EQ(ws & 7, 0) << "data out";
        board.to_dev.assign(want.begin() + lba * 512, want.begin() + (lba + 64) * 512);
        board.to_dev_pos = 0;
        count(32768);
        wr(CMD, 0x90);
        settle();
        auto [di, ds] = irq_read();
        EXPECT_EQ(di, 0x10);
        EXPECT_EQ(ds & 7, 3);
        EXPECT_EQ(board.to_dev_pos, 32768u);
        EXPECT_EQ(finish(), 0);
    }
    settle();
    EXPECT_EQ(read_file(image), want);
    RunResult fsck = run_program("/usr/sbin/fsck.vfat", {"-n", image});
    EXPECT_EQ(fsck.status, 0) << fsck.out << fsck.err;
    RunResult type = run_program("/usr/bin/mtype", {"-i", image, "::NOTE.TXT"});
    EXPECT_EQ(type.out, "vexa was here\n");
}

TEST_F(Esp, SelectWithAtnAndStopThenTransferInformation)
{
    make();
    // The FIFO holds the identify message and the CDB; the chip stops after the message.
    wr(STAT, 0);
    for (uint8_t b : {0x80, 0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0})
        wr(FIFO, b);
    wr(CMD, 0x43);
    EXPECT_EQ(irq_read(), std::make_pair(0x18, 0x92));
    // PIO command phase: the transfer runs the bytes the chip kept.
    count(10);
    wr(CMD, 0x10);
    EXPECT_EQ(irq_read(), std::make_pair(0x18, 0x91));
    EXPECT_EQ(data_in(8), (Bytes{0, 0, 0x07, 0xFF, 0, 0, 2, 0}));
    EXPECT_EQ(finish(), 0);

    // The same by DMA, the CDB coming in the transfer after the stop.
    wr(STAT, 0);
    board.to_dev = {0x80};
    board.to_dev_pos = 0;
    count(1);
    wr(CMD, 0xC3);
    EXPECT_EQ(irq_read().first, 0x18);
    board.to_dev = {0x12, 0, 0, 0, 36, 0};
    board.to_dev_pos = 0;
    count(6);
    wr(CMD, 0x90);
    EXPECT_EQ(irq_read(), std::make_pair(0x18, 0x91));
    EXPECT_EQ(data_in(36).size(), 36u);
    // Status and message by PIO: status byte, then the message byte, from the FIFO.
    wr(CMD, 0x11);
    EXPECT_EQ(irq_read().first, 0x08);
    EXPECT_EQ(rd(FLAGS), 2);
    EXPECT_EQ(rd(FIFO), 0);
    EXPECT_EQ(rd(FIFO), 0);
    wr(CMD, 0x12);
    EXPECT_EQ(irq_read().first, 0x20);
}

TEST_F(Esp, RegistersAfterResetAndGuestMisuse)
{
    make(false);
    EXPECT_EQ(rd(CHIPID), 0x04);
    EXPECT_EQ(rd(CFG1), 7);
    EXPECT_EQ(section_version("esp", dev), 3);
    // Bus reset: interrupt 0x80, read once, then 0; the read lowers the line, step 4.
    wr(CMD, 0x03);
    EXPECT_EQ(irq.level, 1);
    EXPECT_EQ(rd(STAT), 0x80);
    EXPECT_EQ(rd(INTR), 0x80);
    EXPECT_EQ(irq.level, 0);
    EXPECT_EQ(rd(SEQ), 4);
    EXPECT_EQ(rd(INTR), 0);
    // With configuration 1 bit 6 the bus reset interrupts nobody.
    wr(CFG1, 0x47);
    wr(CMD, 0x03);
    EXPECT_EQ(irq.level, 0);
    wr(CMD, 0x02);
    EXPECT_EQ(rd(CFG1), 7);
    // An empty ID disconnects: status 0x80, interrupt 0x20.
    for (int id : {3, 7}) {
        wr(STAT, (uint8_t)id);
        board.to_dev = {0x80, 0, 0, 0, 0, 0, 0};
        board.to_dev_pos = 0;
        count(7);
        wr(CMD, 0xC2);
        EXPECT_EQ(irq_read(), std::make_pair(0x20, 0x80)) << id;
    }
    // The sixteenth FIFO byte overruns; reads past the FIFO give 0.
    testing::internal::CaptureStdout();
    for (int i = 0; i < 16; i++)
        wr(FIFO, (uint8_t)(0xA0 + i));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "ESP ERROR: esp_mem_writeb: fifo overrun\n");
    auto st = save_of("esp", dev);
    EXPECT_EQ(st[32 + 3], 15);   // xfer_size
    testing::internal::CaptureStdout();
    wr(CMD, 0x7F);
    wr(CMD, 0x11);   // status phase bits: the FIFO reads
    esp_mem_writeb(dev, 16 << IT_SHIFT, 0x55);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "ESP ERROR: esp_mem_writeb: Unhandled ESP command (7f)\n"
              "ESP ERROR: esp_mem_writeb: invalid write of 0x55 at [0x10]\n");
    EXPECT_EQ(rd(FIFO), 0);   // the status byte
    EXPECT_EQ(rd(FIFO), 0);
}

TEST_F(Esp, CountZeroIsSixtyFourKiB)
{
    make();
    select(0, rw10(0x28, 0, 256));   // 128 KiB
    count(0);
    board.from_dev.clear();
    wr(CMD, 0x90);
    settle();
    EXPECT_EQ(board.from_dev.size(), 65536u);
    EXPECT_EQ(irq_read().first, 0x10);
    Bytes rest = data_in(65536);
    EXPECT_EQ(rest.size(), 65536u);
    EXPECT_EQ(finish(), 0);
}

TEST_F(Esp, StateRoundTripAndCraftedLoads)
{
    make(false);
    wr(CFG1, 0x17);
    for (uint8_t b : {1, 2, 3})
        wr(FIFO, b);
    wr(CMD, 0x03);
    auto saved = save_of("esp", dev);
    ASSERT_EQ(saved.size(), 16u + 16 + 12 + 16 + 8 + 16 + 12);
    wr(CMD, 0x02);
    ASSERT_EQ(load_of("esp", dev, saved, 3), 0);
    EXPECT_EQ(save_of("esp", dev), saved);
    EXPECT_EQ(load_of("esp", dev, saved, 2), -EINVAL);
    // fifo_rd, fifo_wr and cmd_count past 16.
    for (size_t at : {36u, 40u, 16u + 16 + 12 + 16 + 8 + 16}) {
        auto crafted = saved;
        put_be32(crafted, at, 17);
        EXPECT_EQ(load_of("esp", dev, crafted, 3), -EINVAL) << at;
        EXPECT_EQ(save_of("esp", dev), saved);
    }
    // A run-on count over a loaded FIFO: reads stop at its end.
    auto runon = saved;
    put_be32(runon, 32, 100);   // xfer_size
    put_be32(runon, 36, 16);    // fifo_rd at the end
    runon[4] = 0x03;            // status phase
    runon[63] = 0xAB;           // last_status, which sits after the FIFO
    ASSERT_EQ(load_of("esp", dev, runon, 3), 0);
    EXPECT_EQ(rd(FIFO), 0);
    // A pending command without a selected target does nothing.
    auto pending = saved;
    put_be32(pending, 16 + 16 + 12 + 16 + 8 + 16 + 4, 1);
    ASSERT_EQ(load_of("esp", dev, pending, 3), 0);
    count(4);
    wr(CMD, 0x10);
}

} // namespace
