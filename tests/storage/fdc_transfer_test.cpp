// Floppy transfers (DMA and through the FIFO register), scans, their error
// ends, and the media probe with its medium-change check.
#include "tests/storage/fdc_fixture.h"

#include <string>

namespace {

using Bytes = std::vector<int>;

// Command bytes of a transfer: op, drive/head, C, H, R, N, EOT, gap, DTL.
void transfer(Fdc &fd, int op, int track, int head, int sector, int eot, int n = 2)
{
    fd.cmd({op, head << 2, track, head, sector, n, eot, 0x1b, 0xff});
}

const uint8_t *sector_of(MemDisk *d, int linear) { return d->data.data() + (size_t)linear * 512; }

TEST(FdcMedia, ImageSizesGiveGeometryAndDriveType)
{
    struct {
        size_t bytes;
        int kind, sectors, tracks, double_sided;
    } cases[] = {
        {1474560, 0, 18, 80, 1},
        {2949120, 1, 36, 80, 1},
        {737280, 0, 9, 80, 1},
        {368640, 2, 9, 40, 1},    // the 5.25-inch row comes first
        {184320, 2, 9, 40, 0},
        {1000000, 0, 18, 80, 1},  // fits no row: the first one
    };
    for (auto &c : cases) {
        Fdc fd(open_disk(patterned_disk(c.bytes)), empty_drive());
        FloppyDrive &d = fd.slot(0);
        EXPECT_EQ(fdctrl_drive_kind(fd.s, 0), c.kind) << c.bytes;
        EXPECT_EQ(d.sectors_per_track, c.sectors) << c.bytes;
        EXPECT_EQ(d.track_count, c.tracks) << c.bytes;
        EXPECT_EQ((int)(d.media_flags & 1), c.double_sided) << c.bytes;
        EXPECT_EQ(fdctrl_drive_kind(fd.s, 1), 3);
        EXPECT_EQ(fd.slot(1).sectors_per_track, 0);
    }
}

TEST(FdcMedia, NewMediumMatchesOnlyRowsOfTheDriveType)
{
    BlockDevice *bs = open_disk(patterned_disk(1474560));
    Fdc fd(bs);
    EXPECT_EQ(fd.in(7), 0x80u);
    EXPECT_EQ(fd.in(7), 0u);
    bdrv_close_image(bs);
    pending_disk() = patterned_disk(2949120);
    ASSERT_EQ(bdrv_open_image(bs, "mem", BLK_OPEN_RW, mem_format()), 0);
    EXPECT_EQ(fd.in(7), 0x80u);
    EXPECT_EQ(fdctrl_drive_kind(fd.s, 0), 0);
    EXPECT_EQ(fd.slot(0).sectors_per_track, 18);
    EXPECT_EQ(fd.slot(0).track_count, 80);
}

TEST(FdcDma, ReadsAndWritesMoveWholeTransfersAndReportTheNextPosition)
{
    MemDisk *disk = patterned_disk(1474560);
    Fdc fd(open_disk(disk));
    uint8_t *ram = guest_ram();

    // Two sectors up to EOT, no multi-track: ends on the next track, sector 1.
    dma_program(DMA_READ_MODE, 0x20000, 8192);
    transfer(fd, 0x46, 0, 0, 17, 18);
    EXPECT_EQ(fd.result(), (Bytes{0x00, 0, 0, 1, 0, 1, 2}));
    EXPECT_EQ(memcmp(ram + 0x20000, sector_of(disk, 16), 1024), 0);

    // Multi-track: head 0's last sector then all of head 1.
    dma_program(DMA_READ_MODE, 0x20000, 19 * 512);
    transfer(fd, 0xc6, 3, 0, 18, 18);
    EXPECT_EQ(fd.result(), (Bytes{0x20, 0, 0, 4, 0, 1, 2}));
    EXPECT_EQ(memcmp(ram + 0x20000, sector_of(disk, 3 * 36 + 17), 19 * 512), 0);

    // The DMA length ends a transfer early.
    dma_program(DMA_READ_MODE, 0x20000, 512);
    transfer(fd, 0x46, 3, 0, 1, 18);
    EXPECT_EQ(fd.result(), (Bytes{0x20, 0, 0, 3, 0, 2, 2}));

    for (int i = 0; i < 1024; i++)
        ram[0x30000 + i] = (uint8_t)(0xa5 ^ i);
    dma_program(DMA_WRITE_MODE, 0x30000, 1024);
    transfer(fd, 0xc5, 2, 1, 5, 18);
    EXPECT_EQ(fd.result(), (Bytes{0x24, 0, 0, 2, 1, 7, 2}));
    EXPECT_EQ(memcmp(sector_of(disk, 2 * 36 + 18 + 4), ram + 0x30000, 1024), 0);
}

TEST(FdcDma, ErrorEndsOfTransfers)
{
    MemDisk *disk = patterned_disk(1474560);
    disk->bad_read = 5;
    MemDisk *single = patterned_disk(184320);
    struct {
        const char *what;
        int slot;        // 0: the 1.44 MB disk with a bad sector, 1: single-sided, 2: no medium
        int track, head, sector;
        Bytes result;
    } cases[] = {
        {"sector 0", 0, 0, 0, 0, {0x40, 0x80, 0, 0, 0, 0, 2}},
        {"sector past the track", 0, 4, 0, 19, {0x40, 0x80, 0, 4, 0, 19, 2}},
        {"track count", 0, 80, 0, 1, {0x40, 0, 0, 80, 0, 1, 2}},
        {"beyond the track count", 0, 81, 0, 1, {0x40, 0, 0, 81, 0, 1, 2}},
        {"failed read in the image", 0, 0, 0, 6, {0x40, 0x20, 0, 0, 0, 6, 2}},
        {"head 1 single-sided", 1, 0, 1, 1, {0x40, 0, 0, 0, 1, 1, 2}},
        {"no medium", 2, 0, 0, 1, {0x40, 0x80, 0, 0, 0, 1, 2}},
    };
    for (auto &c : cases) {
        BlockDevice *bs = c.slot == 0 ? open_disk(disk) : c.slot == 1 ? open_disk(single) : empty_drive();
        Fdc fd(bs);
        dma_program(DMA_READ_MODE, 0x20000, 512);
        transfer(fd, 0x46, c.track, c.head, c.sector, c.sector);
        Bytes r = fd.result();
        ASSERT_EQ(r.size(), 7u) << c.what;
        r[0] &= ~0x04;   // the head bit is the drive's, checked elsewhere
        EXPECT_EQ(r, c.result) << c.what;
    }
}

// Guests tell a 720 KB, 1.44 MB and 2.88 MB disk apart by the data rate that
// reads it: a read at the wrong rate finds no sector. A 360 KB disk sits in a
// 1.2 MB drive, read at 300 kbit/s. A firmware that never sets a rate still
// reads every medium.
TEST(FdcDma, OnlyTheMediumsDataRateReadsIt)
{
    uint8_t *ram = guest_ram();
    struct {
        size_t bytes;
        int reg, rate;   // where the rate is written: 4 DSR, 7 CCR, 0 nowhere
        bool reads;
    } cases[] = {
        {2949120, 4, 0x00, false}, {2949120, 7, 0x02, false}, {2949120, 7, 0x03, true},
        {2949120, 4, 0x03, true},  {1474560, 7, 0x00, true},  {1474560, 7, 0x03, false},
        {737280, 7, 0x02, true},   {2949120, 0, 0, true},     {1474560, 0, 0, true},
        {1474560, 4, 0x02, false}, {1474560, 7, 0x01, false}, {737280, 4, 0x00, false},
        {737280, 7, 0x01, false},  {737280, 7, 0x03, false},  {737280, 0, 0, true},
        {368640, 7, 0x01, true},   {368640, 7, 0x02, false},  {368640, 4, 0x00, false},
        {1228800, 7, 0x00, true},  {1228800, 7, 0x01, false},
    };
    for (auto &c : cases) {
        std::string what = std::to_string(c.bytes) + " rate " + std::to_string(c.rate) + " reg " +
                           std::to_string(c.reg);
        MemDisk *disk = patterned_disk(c.bytes);
        Fdc fd(open_disk(disk));
        if (c.reg)
            fd.out(c.reg, (uint32_t)c.rate);
        int spt = fd.slot(0).sectors_per_track;
        memset(ram + 0x20000, 0, 512);
        dma_program(DMA_READ_MODE, 0x20000, 512);
        transfer(fd, 0x46, 1, 1, spt, spt);
        Bytes r = fd.result();
        ASSERT_EQ(r.size(), 7u) << what;
        r[0] &= ~0x04;   // the head bit is the drive's, checked elsewhere
        if (c.reads) {
            EXPECT_EQ(r, (Bytes{0x20, 0, 0, 2, 1, 1, 2})) << what;   // moved to track 1
            EXPECT_EQ(memcmp(ram + 0x20000, sector_of(disk, 4 * spt - 1), 512), 0) << what;
        } else {
            EXPECT_EQ(r, (Bytes{0x40, 0x01, 0, 1, 1, spt, 2})) << what;
        }
    }
}

TEST(FdcDma, SingleSidedAndShortImagesAreReadWhole)
{
    uint8_t *ram = guest_ram();
    MemDisk *single = patterned_disk(184320);
    Fdc fd(open_disk(single));
    dma_program(DMA_READ_MODE, 0x20000, 512);
    transfer(fd, 0x46, 39, 0, 9, 9);
    EXPECT_EQ(fd.result(), (Bytes{0x20, 0, 0, 40, 0, 1, 2}));
    EXPECT_EQ(memcmp(ram + 0x20000, sector_of(single, 359), 512), 0);

    // A short image takes row 0; sectors past its end read as zeros.
    Fdc shortfd(open_disk(patterned_disk(1000448)));
    memset(ram + 0x20000, 0x77, 512);
    dma_program(DMA_READ_MODE, 0x20000, 512);
    transfer(shortfd, 0x46, 79, 1, 18, 18);
    EXPECT_EQ(shortfd.result(), (Bytes{0x24, 0, 0, 80, 1, 1, 2}));
    EXPECT_EQ(std::vector<uint8_t>(ram + 0x20000, ram + 0x20200), std::vector<uint8_t>(512, 0));
}

TEST(FdcDma, WriteProtectionAndWrongChannelMode)
{
    MemDisk *disk = patterned_disk(1474560);
    std::vector<uint8_t> before = disk->data;
    Fdc fd(open_disk(disk, 1));
    fd.cmd({0x04, 0});
    EXPECT_EQ(fd.result(), Bytes{0x78});
    dma_program(DMA_WRITE_MODE, 0x30000, 512);
    testing::internal::CaptureStdout();
    transfer(fd, 0x45, 0, 0, 1, 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "FLOPPY ERROR: fdctrl_transfer_handler: writing sector 0\n");
    EXPECT_EQ(fd.result(), (Bytes{0x60, 0, 0, 0, 0, 1, 2}));
    EXPECT_EQ(disk->data, before);

    // A channel set for reading while the command writes: falls back to the FIFO.
    Fdc other(open_disk(patterned_disk(1474560)));
    dma_program(DMA_READ_MODE, 0x30000, 512);
    testing::internal::CaptureStdout();
    transfer(other, 0x45, 0, 0, 1, 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "FLOPPY ERROR: fdctrl_start_transfer: dma_mode=1 direction=0\n");
    EXPECT_EQ(other.msr(), 0xb0u);
    EXPECT_EQ(other.irq.level, 1);

    testing::internal::CaptureStdout();
    Fdc del(open_disk(patterned_disk(1474560)));
    transfer(del, 0x0c, 0, 0, 1, 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "FLOPPY ERROR: fdctrl_start_transfer_del: fdctrl_start_transfer_del() unimplemented\n");
    EXPECT_EQ(del.result(), (Bytes{0x60, 0, 0, 0, 0, 1, 2}));
}

TEST(FdcDma, ScansReportWhatTheyFound)
{
    uint8_t *ram = guest_ram();
    MemDisk *disk = patterned_disk(1474560);
    const uint8_t *sec = sector_of(disk, 1);   // byte 0 is 7: zeros are lower, 0xff higher
    struct {
        int op;
        int fill;   // -1: the sector itself
        int st2;
    } cases[] = {
        {0x11, -1, 0x08}, {0x11, 0x00, 0x04},   // SCAN EQUAL
        {0x19, 0x00, 0x00}, {0x19, 0xff, 0x04}, {0x19, -1, 0x08},   // LOW OR EQUAL
        {0x1d, 0xff, 0x00}, {0x1d, 0x00, 0x04},   // HIGH OR EQUAL
    };
    for (auto &c : cases) {
        Fdc fd(open_disk(disk));
        if (c.fill < 0)
            memcpy(ram + 0x30000, sec, 512);
        else
            memset(ram + 0x30000, c.fill, 512);
        dma_program(DMA_SCAN_MODE, 0x30000, 512);
        transfer(fd, c.op, 0, 0, 2, 2);
        Bytes r = fd.result();
        ASSERT_EQ(r.size(), 7u);
        EXPECT_EQ(r[2], c.st2) << std::hex << c.op << " fill " << c.fill;
    }
}

TEST(FdcFifo, ProgrammedIoReadsAndWrites)
{
    MemDisk *disk = patterned_disk(1474560);
    Fdc fd(open_disk(disk));
    fd.non_dma();
    transfer(fd, 0x46, 0, 0, 1, 2);
    EXPECT_EQ(fd.msr(), 0xf0u);
    EXPECT_EQ(fd.irq.level, 1);
    std::vector<uint8_t> got;
    for (int i = 0; i < 1024; i++)
        got.push_back((uint8_t)fd.in(5));
    EXPECT_EQ(memcmp(got.data(), sector_of(disk, 0), 1024), 0);
    EXPECT_EQ(fd.result(), (Bytes{0x20, 0, 0, 0, 0, 2, 2}));

    // A write up to EOT reports the position after it.
    transfer(fd, 0x45, 0, 0, 17, 18);
    EXPECT_EQ(fd.msr(), 0xb0u);
    for (int i = 0; i < 1024; i++)
        fd.out(5, (uint32_t)(i * 3));
    EXPECT_EQ(fd.result(), (Bytes{0x20, 0, 0, 1, 0, 1, 2}));
    for (int i = 0; i < 1024; i++)
        ASSERT_EQ(disk->data[16 * 512 + i], (uint8_t)(i * 3)) << i;
}

TEST(FdcFifo, ProgrammedIoEndsWhenSectorsRunOutOrAWriteFails)
{
    MemDisk *disk = patterned_disk(1474560);
    disk->bad_write = 40;
    Fdc fd(open_disk(disk));
    fd.non_dma();
    // Size code 3 asks for 1024 bytes of a 512-byte last sector.
    transfer(fd, 0x46, 0, 0, 18, 18, 3);
    for (int i = 0; i < 512; i++)
        fd.in(5);
    EXPECT_EQ(fd.in(5), 0u);
    EXPECT_EQ(fd.result(), (Bytes{0x40, 0, 0, 1, 0, 1, 2}));

    std::vector<uint8_t> next(sector_of(disk, 36), sector_of(disk, 37));
    transfer(fd, 0x45, 0, 0, 18, 18, 3);
    for (int i = 0; i < 512; i++)
        fd.out(5, 0x5a);
    EXPECT_EQ(fd.result(), (Bytes{0x40, 0, 0, 1, 0, 1, 2}));
    EXPECT_EQ(std::vector<uint8_t>(sector_of(disk, 36), sector_of(disk, 37)), next);

    transfer(fd, 0x45, 1, 0, 5, 5);   // linear sector 40
    testing::internal::CaptureStdout();
    for (int i = 0; i < 512; i++)
        fd.out(5, 0x11);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "FLOPPY ERROR: fdctrl_write_data: writing sector 40\n");
    EXPECT_EQ(fd.result(), (Bytes{0x60, 0, 0, 1, 0, 5, 2}));
    fd.cmd({0x10});
    EXPECT_EQ(fd.result(), Bytes{0x90});
}

}  // namespace
