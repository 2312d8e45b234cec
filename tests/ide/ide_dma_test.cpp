// Bus-master DMA of ATA commands: the descriptor walk into guest RAM, the
// byte limit of the command, the engine registers, and write errors kept
// for a retry after the VM stops.
#include "tests/ide/ide_fixture.h"

#include <cstring>

#include "block/drive_table.h"
#include "engine/physmem.h"
#include "runtime/bh.h"
#include "runtime/main_loop.h"

namespace {

// Maps 2 MB of RAM at physical address 0 on the first call and returns the same host pointer
// afterwards, so all tests share it.
uint8_t *guest_ram()
{
    static uint8_t *ram;
    if (!ram) {
        phys_memory_init();
        ram_addr_t off = allocate_guest_ram(0x200000);
        ram = host_ptr_of_ram_offset(off);
        map_physical_range(0, 0x200000, off | PAGE_CODE_RAM, 0);
    }
    return ram;
}

class DmaTest : public IdeTest {
protected:
    void SetUp() override
    {
        IdeTest::SetUp();
        ram = guest_ram();
        // A known fill makes any byte written beyond a transfer stand out; the tests look for 0xee
        // just past their buffers.
        memset(ram, 0xee, 0x200000);
        memset(&bm, 0, sizeof bm);
    }
    void attach()
    {
        // Needs the channel to exist, so tests call it after channel(). Both units share the one
        // engine.
        ch->units[0].bmdma = ch->units[1].bmdma = &bm;
    }
    // Descriptors at 0x1000: (address, size word) pairs.
    void table(std::vector<std::pair<uint32_t, uint32_t>> prds)
    {
        // Each entry is 8 bytes, the address and then the size word, whose bit 31 marks the last
        // entry.
        for (size_t i = 0; i < prds.size(); i++) {
            memcpy(ram + 0x1000 + 8 * i, &prds[i].first, 4);
            memcpy(ram + 0x1004 + 8 * i, &prds[i].second, 4);
        }
        bm.table_address = bm.cur_address = 0x1000;
    }
    void run_until_idle()
    {
        // The limit keeps a transfer that never finishes from hanging the run; the checks that
        // follow then fail instead.
        for (int i = 0; i < 2000 && (bm.status & BMDMA_STATUS_ACTIVE); i++) {
            block_io_wait();
            bottom_halves_run();
        }
    }
    uint8_t *ram = nullptr;
    BmdmaEngine bm;
};

TEST_F(DmaTest, ReadDmaFollowsTheDescriptorTable)
{
    channel(disk(200));
    attach();
    // 4096 + 512 (bit 0 of the size ignored) + 3584 bytes: 16 sectors.
    table({{0x10000, 4096}, {0x20000, 513}, {0x30000, 3584 | 0x80000000u}});
    lba28(0xc8, 10, 16);
    // Busy with data requested: the command waits, as the engine has not been started.
    EXPECT_EQ(r(7), 0xd8);
    probe.clear_counts();
    bmdma_command_write(&bm, BMDMA_CMD_START);
    run_until_idle();
    EXPECT_EQ(r(7), 0x50);
    EXPECT_EQ(probe.rises[14], 1);
    EXPECT_EQ(bm.status & 0x07, BMDMA_STATUS_INTERRUPT);
    // The 513-byte entry carries 512 bytes, one sector, so the third piece starts at sector 10 + 8
    // + 1 = 19.
    const struct { uint32_t at; int64_t sector; int sectors; } pieces[] = {
        {0x10000, 10, 8}, {0x20000, 18, 1}, {0x30000, 19, 7}};
    for (auto &p : pieces)
        for (int i = 0; i < p.sectors * 512; i++)
            ASSERT_EQ(ram[p.at + i], pattern(p.sector + i / 512, i % 512)) << std::hex << p.at << " " << i;
    EXPECT_EQ(ram[0x20000 + 512], 0xee);
    EXPECT_EQ(ram[0x30000 + 3584], 0xee);
    // The address registers end one past the last sector, 10 + 16.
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
    // Last byte of the second sector; the byte after it must be untouched although the descriptor
    // had room for 64 KB.
    EXPECT_EQ(ram[0x40000 + 1023], pattern(1, 511));
    EXPECT_EQ(ram[0x40000 + 1024], 0xee);
    EXPECT_EQ(ch->units[0].nsector, 0u);
}

TEST_F(DmaTest, WriteDmaThenReadBack)
{
    BlockDevice *bs = disk(200);
    channel(bs);
    attach();
    // Fills 1536 bytes although only 1024 should be used. Had the third descriptor been reached,
    // byte 1024 would read back as 1 and not 0xee.
    for (int i = 0; i < 3 * 512; i++)
        ram[0x50000 + i] = (uint8_t)(i * 3 + 1);
    table({{0x50000, 1024}, {0x60000, 0}, {0x50400, 512 | 0x80000000u}});
    // The middle descriptor is 65536 bytes of 0xee: 3 sectors are the 1024
    // bytes, then 512 of 0xee.
    lba28(0xca, 50, 3);
    bmdma_command_write(&bm, BMDMA_CMD_START);
    run_until_idle();
    EXPECT_EQ(r(7), 0x50);
    uint8_t buf[1536];
    // Read through the block layer and not the drive, so a fault in DMA reads cannot hide one in
    // writes.
    ASSERT_EQ(bdrv_read_sectors(bs, 50, buf, 3), 0);
    for (int i = 0; i < 1024; i++)
        ASSERT_EQ(buf[i], (uint8_t)(i * 3 + 1)) << i;
    EXPECT_EQ(buf[1024], 0xee);
    EXPECT_EQ(buf[1535], 0xee);
}

TEST_F(DmaTest, StoppingTheEngineDropsTheCommandWithoutCompletion)
{
    channel(disk(200));
    attach();
    table({{0x10000, 512 | 0x80000000u}});
    bm.status = 0;
    lba28(0xc8, 0, 1);
    bmdma_command_write(&bm, BMDMA_CMD_START);
    // Stopped before any I/O is waited for, so the read is dropped before its completion has been
    // handled.
    bmdma_command_write(&bm, 0);
    EXPECT_EQ(bm.status & BMDMA_STATUS_ACTIVE, 0);
    EXPECT_EQ(bm.unit, nullptr);
    // Lets a late completion run, which must neither finish the command nor touch the status.
    for (int i = 0; i < 20; i++) {
        block_io_wait();
        bottom_halves_run();
    }
    EXPECT_EQ(ide_altstatus_read(ch), 0xd8);   // the guest resets the drive next
}

}  // namespace
