// Bus-master DMA of ATA commands: the descriptor walk into guest RAM, the
// byte limit of the command, the engine registers, and write errors kept
// for a retry after the VM stops.
#include "tests/storage/ide_fixture.h"

#include <cstring>

#include "block/drive_table.h"
#include "engine/physmem.h"
#include "runtime/bh.h"
#include "runtime/main_loop.h"

namespace {

uint8_t *guest_ram()
{
    // Guest RAM is allocated and mapped once per process and shared by the tests. It sits at
    // physical address 0, so guest address x is ram + x.
    static uint8_t *ram;
    if (!ram) {
        phys_memory_init();
        ram_addr_t off = allocate_guest_ram(0x200000);
        ram = host_ptr_of_ram_offset(off);
        map_physical_range(0, 0x200000, off | PAGE_CODE_RAM, 0);
    }
    return ram;
}

// A test sets up a channel, calls attach(), writes descriptors with table(), issues the ATA
// command, then starts the engine and pumps it with run_until_idle(). The RAM and the engine
// outlive each test, so SetUp resets both.
class DmaTest : public IdeTest {
protected:
    void SetUp() override
    {
        IdeTest::SetUp();
        ram = guest_ram();
        // The 0xee filler shows up any byte a transfer wrote beyond its share.
        memset(ram, 0xee, 0x200000);
        // The flag survives the reset because the hook does too; a cleared flag would say that no
        // hook is registered.
        int hooked = bm.restart_hooked;
        bm = BmdmaEngine{};
        bm.restart_hooked = hooked;
    }
    // Needs channel() first, since it ties the engine to the current ch.
    void attach() { bmdma_attach(ch, &bm, nullptr); }
    // Descriptors at 0x1000: (address, size word) pairs.
    void table(std::vector<std::pair<uint32_t, uint32_t>> prds)
    {
        for (size_t i = 0; i < prds.size(); i++) {
            // Each entry is eight bytes, address then size word. Bit 31 of the size word marks the
            // last entry.
            memcpy(ram + 0x1000 + 8 * i, &prds[i].first, 4);
            memcpy(ram + 0x1004 + 8 * i, &prds[i].second, 4);
        }
        bm.table_address = bm.cur_address = 0x1000;
    }
    void run_until_idle()
    {
        // The engine moves on only when block I/O completes and bottom halves run. The bound on
        // rounds lets a transfer that never goes idle fail in the test's own checks.
        for (int i = 0; i < 2000 && (bm.status & BMDMA_STATUS_ACTIVE); i++) {
            block_io_wait();
            bottom_halves_run();
        }
    }
    uint8_t *ram = nullptr;
    // The run-state hook stays registered with the engine: one per process.
    static BmdmaEngine bm;
};
BmdmaEngine DmaTest::bm;

TEST_F(DmaTest, ReadDmaFollowsTheDescriptorTable)
{
    channel(disk(200));
    attach();
    // 4096 + 512 (bit 0 of the size ignored) + 3584 bytes: 16 sectors.
    table({{0x10000, 4096}, {0x20000, 513}, {0x30000, 3584 | 0x80000000u}});
    lba28(0xc8, 10, 16);
    // Busy is set as well: the command is accepted but waits for the engine to start.
    EXPECT_EQ(r(7), 0xd8);
    // Cleared after the command is issued, so the single rise expected below belongs to the
    // completion.
    probe.clear_counts();
    bmdma_command_write(&bm, BMDMA_CMD_START);
    run_until_idle();
    EXPECT_EQ(r(7), 0x50);
    EXPECT_EQ(probe.rises[14], 1);
    // Of the three low bits just the interrupt bit remains; active and error must be clear.
    EXPECT_EQ(bm.status & 0x07, BMDMA_STATUS_INTERRUPT);
    // The 16 sectors from 10 split as 4096 / 512 = 8, then 1, then 3584 / 512 = 7, so the pieces
    // start at sectors 10, 18 and 19.
    const struct { uint32_t at; int64_t sector; int sectors; } pieces[] = {
        {0x10000, 10, 8}, {0x20000, 18, 1}, {0x30000, 19, 7}};
    for (auto &p : pieces)
        for (int i = 0; i < p.sectors * 512; i++)
            ASSERT_EQ(ram[p.at + i], pattern(p.sector + i / 512, i % 512)) << std::hex << p.at << " " << i;
    // This byte would be overwritten if the size 513 were taken literally.
    EXPECT_EQ(ram[0x20000 + 512], 0xee);
    EXPECT_EQ(ram[0x30000 + 3584], 0xee);
    // The address registers end one past the last sector moved: 10 + 16.
    EXPECT_EQ(ide_sector_number(&ch->units[0]), 26);
}

TEST_F(DmaTest, ALongerTableMovesOnlyTheCommandsSectors)
{
    channel(disk(200));
    attach();
    // Size 0 is 65536 bytes; the command asks for 2 sectors.
    table({{0x40000, 0x80000000u}});
    lba28(0xc8, 0, 2);
    bmdma_command_write(&bm, BMDMA_CMD_START);
    run_until_idle();
    EXPECT_EQ(r(7), 0x50);
    // Two sectors are 1024 bytes, so the last byte moved is byte 511 of sector 1 and the next one
    // keeps its filler.
    EXPECT_EQ(ram[0x40000 + 1023], pattern(1, 511));
    EXPECT_EQ(ram[0x40000 + 1024], 0xee);
    EXPECT_EQ(ch->units[0].nsector, 0u);
}

TEST_F(DmaTest, WriteDmaThenReadBack)
{
    BlockDevice *bs = disk(200);
    channel(bs);
    attach();
    for (int i = 0; i < 3 * 512; i++)
        ram[0x50000 + i] = (uint8_t)(i * 3 + 1);
    // The third descriptor points at the rest of the pattern. If size 0 were taken as empty, the
    // walk would reach it and sector 52 would hold pattern bytes instead of 0xee.
    table({{0x50000, 1024}, {0x60000, 0}, {0x50400, 512 | 0x80000000u}});
    // The middle descriptor is 65536 bytes of 0xee: 3 sectors are the 1024
    // bytes, then 512 of 0xee.
    lba28(0xca, 50, 3);
    bmdma_command_write(&bm, BMDMA_CMD_START);
    run_until_idle();
    EXPECT_EQ(r(7), 0x50);
    uint8_t buf[1536];
    // Read through the block layer, so the check does not depend on the drive's own read path.
    ASSERT_EQ(bdrv_read_sectors(bs, 50, buf, 3), 0);
    for (int i = 0; i < 1024; i++)
        ASSERT_EQ(buf[i], (uint8_t)(i * 3 + 1)) << i;
    EXPECT_EQ(buf[1024], 0xee);
    EXPECT_EQ(buf[1535], 0xee);
}

TEST_F(DmaTest, AtapiReadsAndRepliesGoThroughTheEngine)
{
    channel(cdrom(4 * 20));
    attach();
    // The engine starts only after the whole packet is in, because the packet decides what is
    // transferred. The final write of 0 clears the start bit before the next command.
    auto dma_packet = [&](std::vector<uint8_t> p) {
        p.resize(12);
        w(1, 0x01);   // DMA
        w(7, 0xa0);
        for (int i = 0; i < 12; i += 2)
            ide_data_write16(ch, (uint32_t)(p[i] | p[i + 1] << 8));
        bmdma_command_write(&bm, BMDMA_CMD_START);
        run_until_idle();
        bmdma_command_write(&bm, 0);
    };
    // Three blocks from block 2 over a 4096- and a 2048-byte descriptor.
    table({{0x10000, 4096}, {0x20000, 2048 | 0x80000000u}});
    dma_packet({0x28, 0, 0, 0, 0, 2, 0, 0, 3});
    EXPECT_EQ(r(7), 0x50);
    EXPECT_EQ(r(2) & 7, 3);
    // The first descriptor takes image sectors 8 to 15, the second 16 to 19.
    for (int i = 0; i < 4096; i++)
        ASSERT_EQ(ram[0x10000 + i], pattern(8 + i / 512, i % 512)) << i;
    for (int i = 0; i < 2048; i++)
        ASSERT_EQ(ram[0x20000 + i], pattern(16 + i / 512, i % 512)) << i;
    table({{0x30000, 512 | 0x80000000u}});
    dma_packet({0x12, 0, 0, 0, 36});
    EXPECT_EQ(r(7), 0x50);
    EXPECT_EQ(std::string((char *)ram + 0x30000 + 16, 12), "VEXA DVD-ROM");
    // The reply is 36 bytes although the descriptor offers 512; the rest must stay untouched.
    EXPECT_EQ(ram[0x30000 + 36], 0xee);
}

TEST_F(DmaTest, StoppingTheEngineDropsTheCommandWithoutCompletion)
{
    channel(disk(200));
    attach();
    table({{0x10000, 512 | 0x80000000u}});
    bm.status = 0;
    lba28(0xc8, 0, 1);
    bmdma_command_write(&bm, BMDMA_CMD_START);
    // Nothing pumps the main loop between start and stop, so the read is still in flight when the
    // engine is stopped.
    bmdma_command_write(&bm, 0);
    EXPECT_EQ(bm.status & BMDMA_STATUS_ACTIVE, 0);
    EXPECT_EQ(bm.unit, nullptr);
    // Gives a late completion every chance to arrive; it must neither raise the status nor finish
    // the command.
    for (int i = 0; i < 20; i++) {
        block_io_wait();
        bottom_halves_run();
    }
    EXPECT_EQ(ide_altstatus_read(ch), 0xd8);   // the guest resets the drive next
}

}  // namespace

namespace {

// A 64-sector in-memory format whose writes fail with "no space" while
// full_writes is set.
uint8_t full_data[64 * 512];
int full_writes;
int full_open(BlockDevice *bs, const char *, int)
{
    bs->sector_count = 64;
    return 0;
}
int full_read(BlockDevice *, int64_t sector, uint8_t *buf, int n)
{
    memcpy(buf, full_data + sector * 512, (size_t)n * 512);
    return 0;
}
int full_write(BlockDevice *, int64_t sector, const uint8_t *buf, int n)
{
    // The error number for "no space", which the ENOSPC action tells apart from other failures.
    if (full_writes)
        return -28;
    memcpy(full_data + sector * 512, buf, (size_t)n * 512);
    return 0;
}
BlockFormat full_format = {.name = "vexa-test-full", .open = full_open, .read = full_read,
                           .write = full_write};

// Drives here are entered in the drive table with an error action, which decides whether a failed
// write stops the VM or is reported to the guest.
class WriteErrorTest : public DmaTest {
protected:
    BlockDevice *full_disk(int action)
    {
        static bool registered;
        if (!registered) {
            bdrv_register_format(&full_format);
            registered = true;
        }
        BlockDevice *bs = bdrv_new_device("");
        EXPECT_EQ(bdrv_open_image(bs, "full", BLK_OPEN_RW, &full_format), 0);
        // Tests call this once per round, so the entry of the previous round has to go first.
        forget_drives();
        drive_table[0].device = bs;
        drive_table[0].error_action = action;
        drive_table[0].used = 1;
        drive_count = 1;
        memset(full_data, 0, sizeof full_data);
        full_writes = 1;
        // Starts each round as running, so that a stop shows as a change to 0.
        vm_run_flag = 1;
        return bs;
    }
    // The fixture destroys the devices, not the drive table.
    static void forget_drives()
    {
        drive_table[0].used = 0;
        drive_table_reset();
    }
    void TearDown() override
    {
        // Runs before the base class destroys the devices, so that the table does not keep
        // pointers to them.
        forget_drives();
        DmaTest::TearDown();
    }
    // One sector of 0x5a written to sector 7, by PIO or by DMA from 0x70000.
    void write_sector(bool dma)
    {
        if (dma) {
            memset(ram + 0x70000, 0x5a, 512);
            table({{0x70000, 512 | 0x80000000u}});
            lba28(0xca, 7, 1);
            bmdma_command_write(&bm, BMDMA_CMD_START);
            run_until_idle();
        } else {
            lba28(0x30, 7, 1);
            // The 256th word completes the sector, and only then is the write to the image
            // attempted.
            for (int i = 0; i < 256; i++)
                ide_data_write16(ch, 0x5a5a);
        }
    }
};

TEST_F(WriteErrorTest, StopPausesTheVmAndResumeRepeatsTheWrite)
{
    for (bool dma : {false, true}) {
        // The two rounds cover both stopping actions: the narrow one with PIO, the general one
        // with DMA.
        channel(full_disk(dma ? BLOCK_ERR_STOP_ANY : BLOCK_ERR_STOP_ENOSPC));
        attach();
        write_sector(dma);
        EXPECT_EQ(vm_run_flag, 0) << dma;
        EXPECT_EQ(full_data[7 * 512], 0) << dma;
        // The kind of transfer to repeat is kept in the engine's status, and this is what the
        // resume works from.
        EXPECT_NE(bm.status & (dma ? IDE_RETRY_DMA : IDE_RETRY_PIO), 0) << dma;
        // Space must be back before the resume, or the repeated write would fail and stop the VM
        // again.
        full_writes = 0;
        probe.clear_counts();
        vm_resume();
        for (int i = 0; i < 50 && (bm.status & 0x19); i++) {
            bottom_halves_run();
            block_io_wait();
        }
        EXPECT_EQ(bm.status & 0x18, 0) << dma;
        EXPECT_EQ(full_data[7 * 512], 0x5a) << dma;
        // First and last byte together show that the repeat wrote the sector from its beginning to
        // its end.
        EXPECT_EQ(full_data[8 * 512 - 1], 0x5a) << dma;
        EXPECT_EQ(r(7), 0x50) << dma;
        EXPECT_GE(probe.rises[14], 1) << dma;
        bm.status = 0;
        // The engine is static while each round makes a new channel, so a leftover unit would
        // point into the old one.
        bm.unit = nullptr;
    }
}

TEST_F(WriteErrorTest, ReportAndChannelsWithoutAnEngineAbortTheCommand)
{
    struct { int action; bool engine; bool dma; } cases[] = {
        {BLOCK_ERR_REPORT, true, false},
        {BLOCK_ERR_REPORT, true, true},
        {BLOCK_ERR_STOP_ANY, false, false},   // nowhere to keep it: reported
    };
    for (auto &c : cases) {
        channel(full_disk(c.action));
        if (c.engine)
            attach();
        write_sector(c.dma);
        EXPECT_EQ(vm_run_flag, 1) << c.action << c.dma;
        EXPECT_EQ(r(7), 0x41) << c.action << c.dma;
        // Aborted command: the guest learns of the failure and the VM keeps running.
        EXPECT_EQ(r(1), 0x04) << c.action << c.dma;
        bm.status = 0;
        bm.unit = nullptr;
    }
}

}  // namespace
