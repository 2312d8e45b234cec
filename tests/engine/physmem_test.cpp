// Physical memory map: slots, sub-pages, RAM and ROM mapping, RAM chunks,
// dirty bytes and the not-dirty write path.
#include <gtest/gtest.h>
#include <cerrno>
#include <cstring>
#include <vector>
#include "engine/physmem.h"
#include "tests/engine/fake_device.h"

namespace {

// Exercises the guest physical memory map from outside: each test maps RAM, ROM or fake devices at
// addresses from fresh_region, makes accesses, then compares values, page codes, dirty bytes and
// logs. SetUp points the memory hooks at recorders that append to the shared hook_calls, so a test
// sees which invalidations and TLB updates an access caused, and in what order. Mapping records an
// entry too, so tests that compare the whole list clear it after their setup and just before the
// step they study.
struct HookCall {
    char what;        // 'i' invalidate, 'c' code-page write, 'n' tlb_set_notdirty, 'x' tlb_clear_notdirty, 'm' map
    uint64_t a, b;
    bool operator==(const HookCall &) const = default;
};
// Lives at namespace scope because the hook lambdas capture nothing and can only reach static
// storage. It outlives each test, hence the clear in SetUp.
std::vector<HookCall> hook_calls;

class PhysMapTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        engine_memory_setup();
        hook_calls.clear();
        // Emptying the whole set first means that a hook not assigned below, such as
        // check_watchpoint, is not carried over from another test.
        phys_mem_hooks = {};
        phys_mem_hooks.map_changed = [] { hook_calls.push_back({'m', 0, 0}); };
        phys_mem_hooks.invalidate_code_range = [](uint64_t s, uint64_t e, int cpu) {
            hook_calls.push_back({'i', s, e});
            // HookCall has no field for the cpu argument, so it is checked here, at the moment of
            // the call.
            EXPECT_EQ(cpu, 0);
        };
        // The cast is needed because brace initialization rejects the narrowing from int to
        // uint64_t.
        phys_mem_hooks.code_page_write = [](ram_addr_t off, int w) { hook_calls.push_back({'c', off, (uint64_t)w}); };
        phys_mem_hooks.tlb_set_notdirty = [](uintptr_t h, uint32_t n) { hook_calls.push_back({'n', h, n}); };
        phys_mem_hooks.tlb_clear_notdirty = [] { hook_calls.push_back({'x', 0, 0}); };
    }
    void TearDown() override { phys_mem_hooks = {}; }

    // n pages of fresh RAM mapped at phys; returns the RAM offset.
    static ram_addr_t ram_at(phys_addr_t phys, int pages, uint32_t kind = PAGE_CODE_RAM)
    {
        ram_addr_t off = allocate_guest_ram((uint64_t)pages * PHYS_PAGE_SIZE);
        // A page code holds the RAM offset in its high bits and the kind in its low bits. The OR
        // works because allocations are rounded up to whole pages, which leaves the low bits of
        // off zero.
        map_physical_range(phys, pages * PHYS_PAGE_SIZE, off | kind, 0);
        return off;
    }
    // Goes through the general access routine, whose last argument is 0 for a read and 1 for a
    // write; phys_load_u32 is the separate fixed-width path.
    static uint32_t read32(phys_addr_t a)
    {
        uint32_t v = 0;
        phys_memory_access(a, &v, 4, 0);
        return v;
    }
};

TEST_F(PhysMapTest, UnmappedMemoryReadsZeroAndDropsWrites)
{
    phys_addr_t base = fresh_region();
    uint32_t v = 0x12345678;
    phys_memory_access(base + 0x10, &v, 4, 1);
    EXPECT_EQ(read32(base + 0x10), 0u);
    EXPECT_EQ(physical_page_code(base), (uint32_t)PAGE_CODE_UNASSIGNED);
}

TEST_F(PhysMapTest, AddressesAbove4GDoNotAliasLowMemory)
{
    phys_addr_t base = fresh_region();
    ram_addr_t off = ram_at(base, 1);
    // Cut to 32 bits, both this address and the next would equal base, so an alias would show up
    // as 0xdeadbeef in the RAM mapped there.
    phys_store_u32(base + 0x100000000ull, 0xdeadbeef);
    phys_store_u32(base + 0x10000000000ull, 0xdeadbeef);   // beyond the map
    EXPECT_EQ(*(uint32_t *)host_ptr_of_ram_offset(off), 0u);
    EXPECT_EQ(phys_load_u32(base + 0x100000000ull), 0u);

    // The map does reach past 4 GB for boards that put RAM there.
    ram_addr_t high = ram_at(base + 0x100000000ull, 1);
    phys_store_u32(base + 0x100000000ull, 0xfeedf00d);
    EXPECT_EQ(*(uint32_t *)host_ptr_of_ram_offset(high), 0xfeedf00du);
    EXPECT_EQ(*(uint32_t *)host_ptr_of_ram_offset(off), 0u);
}

TEST_F(PhysMapTest, RamMappedPageByPageShowsSuccessiveRam)
{
    phys_addr_t base = fresh_region();
    ram_addr_t off = ram_at(base, 3);
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(physical_page_code(base + i * PHYS_PAGE_SIZE), off + i * PHYS_PAGE_SIZE);
        *(uint32_t *)host_ptr_of_ram_offset(off + i * PHYS_PAGE_SIZE + 8) = 0x100 + i;
        // The value is written through the host pointer and read back through the guest address,
        // which proves both name the same bytes. It differs per page, so swapped pages would be
        // noticed.
        EXPECT_EQ(phys_load_u32(base + i * PHYS_PAGE_SIZE + 8), 0x100u + i);
    }
    EXPECT_EQ(hook_calls.back(), (HookCall{'m', 0, 0}));   // every mapping flushes the TLBs
}

TEST_F(PhysMapTest, RomReadsRamAndDropsWritesButLoadersPatchIt)
{
    phys_addr_t base = fresh_region();
    ram_addr_t off = ram_at(base, 1, PAGE_CODE_ROM);
    const uint32_t image = 0xcafebabe;
    write_rom_bytes(base + 0x20, &image, 4);
    EXPECT_EQ(phys_load_u32(base + 0x20), image);

    // Three write paths are tried on the ROM page: the general routine, the 4-byte store and the
    // 2-byte store. Each uses a different value, none equal to the image.
    uint32_t v = 1;
    phys_memory_access(base + 0x20, &v, 4, 1);
    phys_store_u32(base + 0x20, 2);
    phys_store_u16(base + 0x20, 3);
    EXPECT_EQ(*(uint32_t *)host_ptr_of_ram_offset(off + 0x20), image);
    EXPECT_EQ(ram_dirty_get(off), DIRTY_ALL);

    // Loaders skip pages that are not RAM-backed.
    phys_addr_t none = fresh_region();
    write_rom_bytes(none, &image, 4);
    EXPECT_EQ(phys_load_u32(none), 0u);
}

TEST_F(PhysMapTest, PartialMappingKeepsTheRestOfThePage)
{
    phys_addr_t base = fresh_region();
    FakeDevice whole, part;
    whole.register_slot();
    part.register_slot();

    // Over unassigned memory: the rest of the page stays unassigned.
    map_physical_range(base + 0x10, 16, part.code, 0);
    // The mapping covers 0x10 to 0x1f. The four reads probe its first and last words and the
    // nearest probes outside it, at 0 and 0x20.
    EXPECT_EQ(read32(base), 0u);
    EXPECT_EQ(read32(base + 0x10), FakeDevice::pattern(0x10, 4));
    EXPECT_EQ(read32(base + 0x1c), FakeDevice::pattern(0x1c, 4));
    EXPECT_EQ(read32(base + 0x20), 0u);
    // The device sees offsets counted from the start of the page, so its first byte is 0x10 and
    // not 0.
    std::vector<IoAccess> want = {{'r', 4, 0x10, FakeDevice::pattern(0x10, 4)},
                                  {'r', 4, 0x1c, FakeDevice::pattern(0x1c, 4)}};
    EXPECT_EQ(part.log, want);

    // Over another device: the rest of the page stays with it.
    phys_addr_t page2 = base + PHYS_PAGE_SIZE;
    map_physical_range(page2, PHYS_PAGE_SIZE, whole.code, 0);
    map_physical_range(page2 + 0x10, 16, part.code, 0);
    // Drops the reads made in the first half; whole has not been accessed yet, so its log is
    // already empty.
    part.log.clear();
    phys_store_u32(page2 + 0x0c, 1);
    phys_store_u32(page2 + 0x10, 2);
    phys_store_u32(page2 + 0x20, 3);
    EXPECT_EQ(part.log, (std::vector<IoAccess>{{'w', 4, 0x10, 2}}));
    EXPECT_EQ(whole.log, (std::vector<IoAccess>{{'w', 4, 0x0c, 1}, {'w', 4, 0x20, 3}}));
    EXPECT_TRUE(physical_page_code(page2) & PAGE_FLAG_SUBPAGE);
}

TEST_F(PhysMapTest, DeviceMissingAWidthGetsUnassignedBehaviourForIt)
{
    phys_addr_t base = fresh_region();
    FakeDevice dev;
    int code = dev.register_slot(/*with_read32=*/false);
    ASSERT_TRUE(code & PAGE_FLAG_SUBWIDTH);
    map_physical_range(base, PHYS_PAGE_SIZE, code, 0);
    EXPECT_EQ(phys_load_u32(base + 0x40), 0u);
    EXPECT_EQ(phys_load_u16(base + 0x40), FakeDevice::pattern(0x40, 2));
    EXPECT_EQ(phys_load_u8(base + 0x41), FakeDevice::pattern(0x41, 1));
    phys_store_u32(base + 0x44, 7);
    // The 4-byte read is absent from the log while the 4-byte write is present: a missing handler
    // affects one width in one direction only.
    std::vector<IoAccess> want = {{'r', 2, 0x40, FakeDevice::pattern(0x40, 2)},
                                  {'r', 1, 0x41, FakeDevice::pattern(0x41, 1)},
                                  {'w', 4, 0x44, 7}};
    EXPECT_EQ(dev.log, want);
}

TEST_F(PhysMapTest, RemappingASlotKeepsTheOldDeviceOffset)
{
    phys_addr_t base = fresh_region();
    FakeDevice a, b;
    a.register_slot();
    b.register_slot();
    map_physical_range(base, 2 * PHYS_PAGE_SIZE, a.code, 0);
    // b over a's second page only: the page keeps a's device offset 0x1000.
    map_physical_range(base + PHYS_PAGE_SIZE, PHYS_PAGE_SIZE, b.code, 0);
    phys_store_u8(base + PHYS_PAGE_SIZE + 4, 9);
    // The mapping of b starts at its own page, yet b receives 0x1000 + 4 = 0x1004 rather than 4.
    EXPECT_EQ(b.log, (std::vector<IoAccess>{{'w', 1, 0x1004, 9}}));
    EXPECT_EQ(phys_page_find(base + PHYS_PAGE_SIZE)->device_offset, 0x1000u);
}

TEST_F(PhysMapTest, SlotExhaustionNeverStoresMinusOneAsAPageCode)
{
    phys_addr_t base = fresh_region();
    FakeDevice dev;
    dev.register_slot();
    map_physical_range(base, PHYS_PAGE_SIZE, dev.code, 0);
    uint32_t before = physical_page_code(base);

    std::vector<int> taken;
    IoMemReadFn *r[3] = {FakeDevice::rd<1>, FakeDevice::rd<2>, FakeDevice::rd<4>};
    IoMemWriteFn *w[3] = {FakeDevice::wr<1>, FakeDevice::wr<2>, FakeDevice::wr<4>};
    // Registers until the table is full. The codes are kept so that the slots can be given back at
    // the end.
    for (int code; (code = register_io_slot(r, w, &dev)) != -1;)
        taken.push_back(code);
    EXPECT_GT(taken.size(), 0u);

    testing::internal::CaptureStderr();
    map_physical_range(base + PHYS_PAGE_SIZE, PHYS_PAGE_SIZE, (uint32_t)-1, 0);   // a caller that did not check
    map_physical_range(base + 0x10, 16, dev.code, 0);    // needs a sub-page slot: none left
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("map_physical_range"), std::string::npos);
    EXPECT_NE(err.find("no free I/O memory slot"), std::string::npos);
    EXPECT_EQ(physical_page_code(base + PHYS_PAGE_SIZE), (uint32_t)PAGE_CODE_UNASSIGNED);
    // The refused partial mapping must leave the old code in place, not a half-built sub-page.
    EXPECT_EQ(physical_page_code(base), before);
    EXPECT_EQ(phys_load_u8(base + 0x11), FakeDevice::pattern(0x11, 1));

    release_io_slot(-1);   // ignored
    for (int code : taken)
        release_io_slot(code);
}

TEST_F(PhysMapTest, ReleasedSlotBecomesUnassignedAndReusable)
{
    phys_addr_t base = fresh_region();
    FakeDevice dev;
    int code = dev.register_slot();
    map_physical_range(base, PHYS_PAGE_SIZE, code, 0);
    release_io_slot(code);
    // The code is free for reuse, and the registration below gets the same number, so a copy kept
    // in dev would name the slot of next.
    dev.code = -1;
    EXPECT_EQ(phys_load_u32(base), 0u);
    EXPECT_TRUE(dev.log.empty());
    FakeDevice next;
    EXPECT_EQ(next.register_slot(), code);
}

TEST_F(PhysMapTest, RamLookupsAndTheirFailures)
{
    ram_addr_t a = allocate_guest_ram(PHYS_PAGE_SIZE + 1);   // rounded up to two pages
    ram_addr_t b = allocate_guest_ram(PHYS_PAGE_SIZE);
    EXPECT_EQ(b, a + 2 * PHYS_PAGE_SIZE);
    EXPECT_EQ(last_ram_offset, b + PHYS_PAGE_SIZE);
    // a + 0x1fff is the last byte of the second page, so the part added by rounding is checked as
    // real RAM too.
    for (ram_addr_t off : {a, a + 0x1fff, b + 0x123})
        EXPECT_EQ(ram_offset_of_host_ptr(host_ptr_of_ram_offset(off)), off);
    // Lookups move the chunk found toward the head.
    host_ptr_of_ram_offset(a);
    EXPECT_EQ(ram_chunks->offset, a);

    // last_ram_offset is one past the final byte, which makes it the smallest offset that must
    // fail. Death tests run in a child process, so this one keeps its state.
    EXPECT_DEATH(host_ptr_of_ram_offset(last_ram_offset), "Bad ram offset");
    int x;
    EXPECT_DEATH(ram_offset_of_host_ptr(&x), "Bad ram pointer");
}

TEST_F(PhysMapTest, RamThatCannotBeAllocatedIsAClearErrorNotACrash)
{
    // An arbitrary marker: a failed allocation must leave the output argument and last_ram_offset
    // untouched.
    ram_addr_t off = 0x5a5a;
    ram_addr_t before = last_ram_offset;
    const uint64_t too_big = 0xf0000000;   // more than a 32-bit process has room for
    EXPECT_EQ(try_allocate_guest_ram(too_big, &off), -ENOMEM);
    EXPECT_EQ(try_allocate_guest_ram(5ull << 30, &off), -ENOMEM);   // past 4 GiB of RAM offsets
    EXPECT_EQ(off, 0x5a5au);
    EXPECT_EQ(last_ram_offset, before);
    EXPECT_EXIT(allocate_guest_ram(too_big), testing::ExitedWithCode(1),
                "vexa: cannot allocate 3840 MiB of guest RAM.*smaller -m");
}

TEST_F(PhysMapTest, StoresMarkPagesDirtyAndInvalidateCodeOnlyWhenNeeded)
{
    phys_addr_t base = fresh_region();
    ram_addr_t off = ram_at(base, 2);
    EXPECT_EQ(ram_dirty_get(off), DIRTY_ALL);
    hook_calls.clear();
    phys_store_u32(base + 0x10, 1);   // fully dirty: nothing to do
    EXPECT_TRUE(hook_calls.empty());

    clear_dirty_flags(off, off + 2 * PHYS_PAGE_SIZE, DIRTY_DISPLAY | DIRTY_MIGRATION);
    // DIRTY_DISPLAY is 0x01 and DIRTY_MIGRATION 0x08, so 0xff loses 0x09 and becomes 0xf6.
    EXPECT_EQ(ram_dirty_get(off), 0xf6);
    EXPECT_EQ(ram_dirty_get(off + PHYS_PAGE_SIZE), 0xf6);
    // One call covers the whole two-page range, given as a host address and a length.
    EXPECT_EQ(hook_calls, (std::vector<HookCall>{{'n', (uintptr_t)host_ptr_of_ram_offset(off), 2 * PHYS_PAGE_SIZE}}));

    hook_calls.clear();
    phys_store_u32(base + PHYS_PAGE_SIZE + 0x10, 1);
    EXPECT_EQ(ram_dirty_get(off + PHYS_PAGE_SIZE), DIRTY_ALL);
    EXPECT_EQ(ram_dirty_get(off), 0xf6);
    // The range is half-open: a 4-byte store at 0x10 gives 0x10 to 0x14. The code range is
    // invalidated because the dirty byte was not 0xff, and 0xf6 | 0xfd then makes it full.
    EXPECT_EQ(hook_calls, (std::vector<HookCall>{{'i', off + PHYS_PAGE_SIZE + 0x10, off + PHYS_PAGE_SIZE + 0x14}}));

    // A page holding code keeps DIRTY_CODE clear: engine stores OR in 0xfd.
    protect_code_page_range(off, off + 1);
    uint8_t b = 5;
    phys_memory_access(base + 3, &b, 1, 1);
    EXPECT_EQ(ram_dirty_get(off), DIRTY_ALL_BUT_CODE);
}

TEST_F(PhysMapTest, QuietStoresTouchDirtyBytesOnlyUnderMigrationTracking)
{
    phys_addr_t base = fresh_region();
    ram_addr_t off = ram_at(base, 1);
    clear_dirty_flags(off, off + PHYS_PAGE_SIZE, DIRTY_MIGRATION);
    hook_calls.clear();
    phys_store_u32_quiet(base, 0x21);
    phys_store_u64_quiet(base + 8, 0x22);
    // The data was stored, but the migration bit stays clear and no code is invalidated while
    // tracking is off.
    EXPECT_EQ(ram_dirty_get(off), 0xf7);
    EXPECT_TRUE(hook_calls.empty());
    EXPECT_EQ(phys_load_u64(base + 8), 0x22u);

    set_migration_tracking(1);
    phys_store_u32_quiet(base, 0x23);
    phys_store_u64_quiet(base + 8, 0x24);   // never tracked
    // Tracking is global state, so it is switched off again before the results are checked.
    set_migration_tracking(0);
    EXPECT_EQ(ram_dirty_get(off), DIRTY_ALL);
    EXPECT_EQ(hook_calls, (std::vector<HookCall>{{'i', off, off + 4}}));
    EXPECT_EQ(phys_load_u32(base), 0x23u);
}

TEST_F(PhysMapTest, NotDirtyWritesInvalidateCodeAndClearTheTlbFlagOnceFullyDirty)
{
    ram_addr_t off = allocate_guest_ram(PHYS_PAGE_SIZE);
    uint8_t *host = host_ptr_of_ram_offset(off);

    struct Case { uint8_t dirty; int width; bool code_hook; bool now_full; };
    // Each store ORs in 0xfd: 0xfd stays 0xfd, 0xfe becomes 0xff, 0xf4 becomes 0xfd. The code hook
    // is expected where bit 0x02 was clear beforehand, the TLB hook where the result is 0xff.
    const Case cases[] = {
        {0xfd, 1, true, false},    // code on the page, DIRTY_CODE stays clear
        {0xfe, 2, false, true},    // only the display flag was clear
        {0xf4, 4, true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.width);
        hook_calls.clear();
        ram_dirty_bytes[off >> PHYS_PAGE_BITS] = c.dirty;
        // Zeroed so that bytes beyond a narrow store compare as zero.
        memset(host + 0x40, 0, 4);
        // The slot index is the page code shifted right by 3, and the width index is 0, 1 or 2 for
        // 1, 2 or 4 bytes. This slot takes a RAM offset as its address, so the test needs no
        // mapping.
        io_slot_write(PAGE_CODE_NOTDIRTY >> 3, c.width == 1 ? 0 : c.width == 2 ? 1 : 2, off + 0x40, 0xa1b2c3d4);
        uint32_t stored = 0;
        memcpy(&stored, host + 0x40, 4);
        // Width 1 keeps 0xd4 and width 2 keeps 0xc3d4. Width 4 has its own branch because shifting
        // a 32-bit value by 32 is undefined.
        EXPECT_EQ(stored, 0xa1b2c3d4 & (c.width == 4 ? 0xffffffffu : (1u << (8 * c.width)) - 1));
        EXPECT_EQ(ram_dirty_get(off), (uint8_t)(c.dirty | DIRTY_ALL_BUT_CODE));
        std::vector<HookCall> want;
        if (c.code_hook)
            want.push_back({'c', off + 0x40, (uint64_t)c.width});
        if (c.now_full)
            want.push_back({'x', 0, 0});
        EXPECT_EQ(hook_calls, want);
    }
}

TEST_F(PhysMapTest, WatchSlotChecksBeforeTheStore)
{
    phys_addr_t base = fresh_region();
    ram_addr_t off = ram_at(base, 1);
    // Static so that the captureless lambda can use it, and therefore cleared by hand in case the
    // test runs again in this process.
    static std::vector<uint64_t> checks;
    checks.clear();
    phys_mem_hooks.check_watchpoint = [](uint32_t o, int32_t mask, int kind) {
        // Going through uint32_t first stops sign extension: a mask of -4 is kept as 0xfffffffc
        // instead of filling all 64 bits.
        checks.insert(checks.end(), {o, (uint64_t)(uint32_t)mask, (uint64_t)kind});
    };
    // Unlike the not-dirty slot, this one takes a physical address, so the page has to be mapped.
    // The hook receives only the offset within the page, 0x124, and the negated width as the mask.
    io_slot_write(IO_SLOT_WATCH >> 3, 2, base + 0x124, 0x55667788);
    EXPECT_EQ(checks, (std::vector<uint64_t>{0x124, 0xfffffffc, 2}));
    EXPECT_EQ(*(uint32_t *)(host_ptr_of_ram_offset(off) + 0x124), 0x55667788u);
}

} // namespace
