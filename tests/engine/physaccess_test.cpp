// Physical access: callback-sized splitting of I/O pieces, page-crossing
// fixed-width accesses, the debugger's access and zero-copy mapping with the
// bounce buffer and its waiters.
#include <gtest/gtest.h>
#include <cstring>
#include <vector>
#include "engine/physmem.h"
#include "tests/engine/fake_device.h"

namespace {

// Start and end of each code invalidation as RAM offsets. It is global because the hook below
// captures nothing.
std::vector<std::pair<uint64_t, uint64_t>> invalidated;

class PhysAccessTest : public ::testing::Test {
protected:
    FakeDevice dev;
    phys_addr_t base = 0;
    void SetUp() override
    {
        engine_memory_setup();
        phys_mem_hooks = {};
        invalidated.clear();
        phys_mem_hooks.invalidate_code_range = [](uint64_t s, uint64_t e, int) { invalidated.push_back({s, e}); };
        // The region and the device slot are new for each test; dev.code can be mapped only once
        // register_slot() has run.
        base = fresh_region();
        dev.register_slot();
    }
    void TearDown() override { phys_mem_hooks = {}; }
    // Returns the RAM offset, which dirty flags and host_ptr_of_ram_offset() work with, and not
    // the physical address.
    static ram_addr_t ram_at(phys_addr_t phys, int pages)
    {
        ram_addr_t off = allocate_guest_ram((uint64_t)pages * PHYS_PAGE_SIZE);
        map_physical_range(phys, pages * PHYS_PAGE_SIZE, off, 0);
        return off;
    }
};

TEST_F(PhysAccessTest, IoPiecesSplitIntoTheWidestAlignedAccesses)
{
    // Passing a slot code in place of a RAM offset turns the page into device memory. The device
    // then sees addresses counted from the start of its mapping, so base + 0x2 is logged as 0x2.
    map_physical_range(base, PHYS_PAGE_SIZE, dev.code, 0);
    // Each step takes the widest access that the address is aligned for and the remaining length
    // allows. Six bytes from 0x2 give a word at 0x2 and a long at 0x4; two bytes from 0x7 give two
    // single bytes.
    struct Case {
        int is_write;
        uint32_t addr;
        int len;
        std::vector<IoAccess> want;
    };
    const uint8_t src[8] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
    const Case cases[] = {
        {1, 0x2, 6, {{'w', 2, 0x2, 0x2211}, {'w', 4, 0x4, 0x66554433}}},
        {0, 0x1, 3, {{'r', 1, 0x1, 0x01}, {'r', 2, 0x2, 0x0202}}},
        {1, 0x7, 2, {{'w', 1, 0x7, 0x11}, {'w', 1, 0x8, 0x22}}},
        {0, 0x8, 8, {{'r', 4, 0x8, 0x08080808}, {'r', 4, 0xc, 0x0c0c0c0c}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.addr);
        dev.log.clear();
        uint8_t buf[8];
        memcpy(buf, src, sizeof buf);
        phys_memory_access(base + c.addr, buf, c.len, c.is_write);
        EXPECT_EQ(dev.log, c.want);
        if (!c.is_write) {   // results land in the buffer in little-endian order
            int at = 0;
            for (const IoAccess &a : c.want)
                for (int i = 0; i < a.bytes; i++)
                    EXPECT_EQ(buf[at++], (uint8_t)(a.value >> (8 * i)));
        }
    }
}

TEST_F(PhysAccessTest, SixtyFourBitIoAccessesAreTwoLongsLowFirst)
{
    map_physical_range(base, PHYS_PAGE_SIZE, dev.code, 0);
    // The long at the lower address becomes the low half: 0x10 gives 0x10101010, and 0x14 gives
    // 0x14141414 above it.
    EXPECT_EQ(phys_load_u64(base + 0x10), 0x1414141410101010ull);
    phys_store_u64(base + 0x20, 0x1122334455667788ull);
    phys_store_u64_quiet(base + 0x30, 0x99aabbccddeeff00ull);
    std::vector<IoAccess> want = {
        {'r', 4, 0x10, 0x10101010}, {'r', 4, 0x14, 0x14141414},
        {'w', 4, 0x20, 0x55667788}, {'w', 4, 0x24, 0x11223344},
        {'w', 4, 0x30, 0xddeeff00}, {'w', 4, 0x34, 0x99aabbcc},
    };
    EXPECT_EQ(dev.log, want);
}

// Two one-page chunks made separately, mapped on adjacent physical pages:
// a page-crossing access must take its second half from the second chunk.
TEST_F(PhysAccessTest, PageCrossingFixedWidthAccessesStayInBounds)
{
    ram_addr_t a = ram_at(base, 1);
    ram_addr_t b = ram_at(base + PHYS_PAGE_SIZE, 1);
    // If the chunks were neighbours in host memory, running past the first one would give the
    // right bytes by accident and the test would prove nothing.
    ASSERT_NE(host_ptr_of_ram_offset(a) + PHYS_PAGE_SIZE, host_ptr_of_ram_offset(b))
        << "chunks happen to be adjacent in host memory";
    uint8_t *ha = host_ptr_of_ram_offset(a), *hb = host_ptr_of_ram_offset(b);
    for (int i = 0; i < 8; i++) {
        ha[PHYS_PAGE_SIZE - 8 + i] = (uint8_t)(0xa0 + i);
        hb[i] = (uint8_t)(0xb0 + i);
    }
    phys_addr_t edge = base + PHYS_PAGE_SIZE;
    // Two bytes from each page, a6 a7 and b0 b1, lowest address in the lowest byte.
    EXPECT_EQ(phys_load_u32(edge - 2), 0xb1b0a7a6u);
    EXPECT_EQ(phys_load_u64(edge - 3), 0xb4b3b2b1b0a7a6a5ull);
    EXPECT_EQ(phys_load_u16(edge - 1), 0xb0a7u);

    // One byte stays in the first page and three go to the second, so 0x44 ends up at its index 2.
    phys_store_u32(edge - 1, 0x44332211);
    EXPECT_EQ(ha[PHYS_PAGE_SIZE - 1], 0x11);
    EXPECT_EQ(hb[0], 0x22);
    EXPECT_EQ(hb[2], 0x44);
    phys_store_u64_quiet(edge - 4, 0x8877665544332211ull);
    EXPECT_EQ(phys_load_u64(edge - 4), 0x8877665544332211ull);
    phys_store_u32_quiet(edge - 2, 0xddccbbaa);
    EXPECT_EQ(phys_load_u32(edge - 2), 0xddccbbaau);

    // The last page of RAM followed by nothing: the part past it reads 0 and
    // writes there are dropped.
    phys_addr_t end_of_ram = fresh_region() + PHYS_PAGE_SIZE;
    ram_addr_t last = ram_at(end_of_ram - PHYS_PAGE_SIZE, 1);
    host_ptr_of_ram_offset(last)[PHYS_PAGE_SIZE - 1] = 0x5c;
    EXPECT_EQ(phys_load_u32(end_of_ram - 1), 0x5cu);
    phys_store_u64(end_of_ram - 2, ~0ull);
    // Only the last two bytes of RAM took the store. They are the top two of the eight loaded
    // here, and the first of them to the right replaced the 0x5c.
    EXPECT_EQ(phys_load_u64(end_of_ram - 8), 0xffff000000000000ull);
    EXPECT_EQ(phys_load_u32(end_of_ram), 0u);
}

TEST_F(PhysAccessTest, PageCrossingIntoADeviceReachesTheDevice)
{
    ram_addr_t a = ram_at(base, 1);
    map_physical_range(base + PHYS_PAGE_SIZE, PHYS_PAGE_SIZE, dev.code, 0);
    memset(host_ptr_of_ram_offset(a) + PHYS_PAGE_SIZE - 2, 0xee, 2);
    EXPECT_EQ(phys_load_u32(base + PHYS_PAGE_SIZE - 2), 0x0000eeeeu);
    // The pattern for device address 0 is 0, just like unmapped memory, so only the log proves
    // that the device was asked.
    EXPECT_EQ(dev.log, (std::vector<IoAccess>{{'r', 2, 0x0, 0x0000}}));
}

// Global because the translate callback is a plain function.
phys_addr_t debug_base;
uint64_t fake_translate(GuestCpuState *, uint64_t page)
{
    // Virtual pages 0x10000-0x12fff map to the test's physical pages; others are absent.
    if (page >= 0x10000 && page < 0x13000)
        return debug_base + (page - 0x10000);
    return ~0ull;
}

TEST_F(PhysAccessTest, DebuggerAccessReadsDevicesAndPatchesOnlyRamBackedPages)
{
    debug_base = base;
    ram_addr_t rom = allocate_guest_ram(PHYS_PAGE_SIZE);
    map_physical_range(base, PHYS_PAGE_SIZE, rom | PAGE_CODE_ROM, 0);
    map_physical_range(base + PHYS_PAGE_SIZE, PHYS_PAGE_SIZE, dev.code, 0);
    ram_addr_t ram = ram_at(base + 2 * PHYS_PAGE_SIZE, 1);
    clear_dirty_flags(ram, ram + PHYS_PAGE_SIZE, DIRTY_CODE);

    // A write across ROM, device and RAM pages: ROM and RAM change, the device
    // sees nothing, no dirty byte or code is touched.
    std::vector<uint8_t> data(2 * PHYS_PAGE_SIZE + 4, 0x3c);   // 0x10ffc-0x12fff
    ASSERT_EQ(debug_memory_access_with(fake_translate, nullptr, 0x10ffc, data.data(), (int)data.size(), 1), 0);
    EXPECT_EQ(host_ptr_of_ram_offset(rom)[0xffc], 0x3c);
    EXPECT_EQ(host_ptr_of_ram_offset(ram)[0x3], 0x3c);
    EXPECT_TRUE(dev.log.empty());
    // Everything but the DIRTY_CODE bit cleared above is still set, so the write did not mark the
    // page.
    EXPECT_EQ(ram_dirty_get(ram), 0xfd);
    EXPECT_TRUE(invalidated.empty());

    uint8_t reg[2];
    // Reads, unlike the write above, do go to the device, here as one word.
    ASSERT_EQ(debug_memory_access_with(fake_translate, nullptr, 0x11010, reg, 2, 0), 0);
    EXPECT_EQ(dev.log, (std::vector<IoAccess>{{'r', 2, 0x10, 0x1010}}));

    // An untranslated page ends the access with -1; earlier pages stay written.
    uint8_t two[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    // Four bytes fit before 0x13000, which has no translation, so the last byte of the RAM page
    // holds the value 4.
    EXPECT_EQ(debug_memory_access_with(fake_translate, nullptr, 0x12ffc, two, 8, 1), -1);
    EXPECT_EQ(host_ptr_of_ram_offset(ram)[0xfff], 4);
}

TEST_F(PhysAccessTest, MappingRamStopsAtTheFirstPageThatIsNotRam)
{
    ram_addr_t off = ram_at(base, 1);
    map_physical_range(base + PHYS_PAGE_SIZE, PHYS_PAGE_SIZE, dev.code, 0);
    // len goes in as the size wanted and comes back as the size mapped: from 0x800 only 0x800
    // bytes remain before the device page.
    uint64_t len = 0x2000;
    void *p = map_guest_memory(base + 0x800, &len, 1);
    EXPECT_EQ(p, host_ptr_of_ram_offset(off) + 0x800);
    EXPECT_EQ(len, 0x800u);
    unmap_guest_memory(p, len, 1, len);

    // Host-contiguous RAM over two pages maps in one piece.
    phys_addr_t two = fresh_region();
    // Both pages come from one allocation, which is what makes them contiguous on the host.
    ram_addr_t r2 = ram_at(two, 2);
    len = 0x2000;
    p = map_guest_memory(two, &len, 0);
    EXPECT_EQ(p, host_ptr_of_ram_offset(r2));
    EXPECT_EQ(len, 0x2000u);
    unmap_guest_memory(p, len, 0, len);
}

int waiter_runs;
void count_waiter(void *) { waiter_runs++; }
// Adds 10 where count_waiter() adds 1, so the total tells which callbacks ran, and registers a new
// waiter while the waiters are being run.
void adding_waiter(void *)
{
    waiter_runs += 10;
    add_map_waiter(nullptr, count_waiter);
}

TEST_F(PhysAccessTest, BounceBufferIsExclusiveAndCopiesBackOnlyWhatWasAccessed)
{
    map_physical_range(base, PHYS_PAGE_SIZE, dev.code, 0);
    uint64_t len = 0x3000;
    auto *p = static_cast<uint8_t *>(map_guest_memory(base + 0xff0, &len, 0));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(len, 0x10u);   // the rest of the page only
    EXPECT_EQ(p[0], 0xf0);   // filled by reading the device
    // The 16 bytes were fetched as four long reads.
    EXPECT_EQ(dev.log.size(), 4u);

    uint64_t len2 = 16;
    // The first mapping still holds the only bounce buffer, so a second device mapping fails and
    // reports length 0.
    EXPECT_EQ(map_guest_memory(base + 0x100, &len2, 1), nullptr);
    EXPECT_EQ(len2, 0u);
    unmap_guest_memory(p, len, 0, len);   // a read mapping writes nothing back

    waiter_runs = 0;
    add_map_waiter(nullptr, count_waiter);
    add_map_waiter(nullptr, adding_waiter);
    dev.log.clear();
    len = 0x100;
    p = static_cast<uint8_t *>(map_guest_memory(base + 0x40, &len, 1));
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(dev.log.empty());   // a write mapping is not filled
    memset(p, 0x77, 0x100);
    // Six of the 256 bytes count as accessed, so the device gets a long at 0x40 and a word at 0x44
    // and nothing more.
    unmap_guest_memory(p, len, 1, 6);
    EXPECT_EQ(dev.log, (std::vector<IoAccess>{{'w', 4, 0x40, 0x77777777}, {'w', 2, 0x44, 0x7777}}));
    // 1 from count_waiter(), 10 from adding_waiter() and 1 from the waiter that it added.
    EXPECT_EQ(waiter_runs, 12);   // each once, including the one added on the way

    // Released: the next mapping gets the buffer again, and no waiter is left.
    len = 4;
    p = static_cast<uint8_t *>(map_guest_memory(base, &len, 0));
    ASSERT_NE(p, nullptr);
    unmap_guest_memory(p, len, 0, len);
    EXPECT_EQ(waiter_runs, 12);
}

TEST_F(PhysAccessTest, UnmappingWrittenRamMarksEveryTouchedPage)
{
    ram_addr_t off = ram_at(base, 2);
    clear_dirty_flags(off, off + 2 * PHYS_PAGE_SIZE, DIRTY_DISPLAY);
    // One page of length starting at 0x800 covers the second half of one page and the first half
    // of the next.
    uint64_t len = PHYS_PAGE_SIZE;
    void *p = map_guest_memory(base + 0x800, &len, 1);
    ASSERT_EQ(len, PHYS_PAGE_SIZE);
    memset(p, 1, len);
    EXPECT_EQ(ram_dirty_get(off), 0xfe);   // only at unmap
    unmap_guest_memory(p, len, 1, len);
    EXPECT_EQ(ram_dirty_get(off), DIRTY_ALL);
    EXPECT_EQ(ram_dirty_get(off + PHYS_PAGE_SIZE), DIRTY_ALL);
    // The range is invalidated in pieces that end at page boundaries, so the split falls at off +
    // 0x1000.
    std::vector<std::pair<uint64_t, uint64_t>> want = {{off + 0x800, off + 0x1000}, {off + 0x1000, off + 0x1800}};
    EXPECT_EQ(invalidated, want);
}

TEST_F(PhysAccessTest, RemovedWaiterIsNotCalled)
{
    waiter_runs = 0;
    // Both waiters share a callback and opaque pointer, so only the returned handle can tell which
    // one is to be removed.
    MapWaiter *w = add_map_waiter(nullptr, count_waiter);
    add_map_waiter(nullptr, count_waiter);
    remove_map_waiter(w);
    // The mapping has to go to a device: releasing the bounce buffer is what runs the waiters.
    map_physical_range(base, PHYS_PAGE_SIZE, dev.code, 0);
    uint64_t len = 4;
    void *p = map_guest_memory(base, &len, 0);
    unmap_guest_memory(p, len, 0, len);
    EXPECT_EQ(waiter_runs, 1);
}

} // namespace
