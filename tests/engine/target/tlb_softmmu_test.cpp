// Soft TLB install and evict, code fetch, and the guest memory slow paths.
#include <cstring>
#include "engine/debug.h"
#include "engine_fixture.h"
#include "runtime/clock.h"

DevAccess dev_log[64];
int dev_log_count;

static void dev_note(char kind, int width, phys_addr_t addr, uint32_t value)
{
    if (dev_log_count < 64)
        dev_log[dev_log_count] = {kind, width, addr, value};
    dev_log_count++;
}
static uint32_t dev_r8(void *, phys_addr_t a) { dev_note('r', 1, a, 0); return (0x11223344 + (uint32_t)a) & 0xff; }
static uint32_t dev_r16(void *, phys_addr_t a) { dev_note('r', 2, a, 0); return (0x11223344 + (uint32_t)a) & 0xffff; }
static uint32_t dev_r32(void *, phys_addr_t a) { dev_note('r', 4, a, 0); return 0x11223344 + (uint32_t)a; }
static void dev_w8(void *, phys_addr_t a, uint32_t v) { dev_note('w', 1, a, v); }
static void dev_w16(void *, phys_addr_t a, uint32_t v) { dev_note('w', 2, a, v); }
static void dev_w32(void *, phys_addr_t a, uint32_t v) { dev_note('w', 4, a, v); }

uint32_t recording_device_code(void)
{
    static int code = -1;
    if (code < 0) {
        IoMemReadFn *r[3] = {dev_r8, dev_r16, dev_r32};
        IoMemWriteFn *w[3] = {dev_w8, dev_w16, dev_w32};
        code = register_io_slot(r, w, nullptr);
    }
    return (uint32_t)code;
}

static const target_ulong DEV_PHYS = 0x200000;   // device page, mapped at that virtual page too
static const target_ulong ROM_PAGE = 0x30000;    // RAM page 0x30 remapped as ROM

// ---- install -----------------------------------------------------------------------
struct InstallCase {
    const char *name;
    int kind;            // 0 RAM dirty, 1 RAM with code (0xfd), 2 ROM, 3 device, 4 unassigned, 5 watched RAM (write), 6 (read)
    target_ulong read_flags, write_flags, code_flags;
    int slot;            // I/O slot of the I/O TLB value
};

TEST_F(EngineTest, TlbInstallSetsFlagBitsPerPageKind)
{
    const uint32_t dev = recording_device_code();
    const InstallCase cases[] = {
        {"ram", 0, 0, 0, 0, PAGE_CODE_NOTDIRTY >> 3},
        {"ram with code", 1, 0, TLB_NOTDIRTY, 0, PAGE_CODE_NOTDIRTY >> 3},
        {"rom", 2, 0, TLB_MMIO, 0, PAGE_CODE_ROM >> 3},
        {"device", 3, TLB_MMIO, TLB_MMIO, TLB_MMIO, (int)(dev >> 3)},
        {"unassigned", 4, TLB_MMIO, TLB_MMIO, TLB_MMIO, PAGE_CODE_UNASSIGNED >> 3},
        {"watched ram", 5, TLB_MMIO, TLB_MMIO, 0, IO_SLOT_WATCH >> 3},
        {"read-watched ram", 6, TLB_MMIO, TLB_MMIO, 0, IO_SLOT_WATCH >> 3},
    };
    DebugWatchpoint wp = {};
    for (const InstallCase &k : cases) {
        SCOPED_TRACE(k.name);
        frontend_reset(cpu);
        target_ulong v = 0x5000;
        phys_addr_t p = 0x5000;
        if (k.kind == 1)
            ram_dirty_bytes[5] = DIRTY_ALL_BUT_CODE;
        if (k.kind == 2) {
            map_physical_range(ROM_PAGE, 4096, (uint32_t)ram_offset_of_host_ptr(guest_ram + ROM_PAGE) | PAGE_CODE_ROM, 0);
            p = ROM_PAGE;
        }
        if (k.kind == 3) {
            map_physical_range(DEV_PHYS, 4096, dev, 0);
            p = DEV_PHYS;
        }
        if (k.kind == 4)
            p = 0x7000000;
        if (k.kind >= 5) {
            wp.vaddr = v + 0x10;
            wp.len_mask = (target_ulong)-4;
            wp.flags = k.kind == 5 ? WP_WRITE : WP_READ;
            c->watchpoints = &wp;
        }
        tlb_install_page(g, v + 0x123, p, PAGE_READ | PAGE_WRITE | PAGE_EXEC, 1, 1);
        const SoftTlbEntry &e = c->tlb[1][5];
        EXPECT_EQ(e.addr_read, v | k.read_flags);
        EXPECT_EQ(e.addr_write, v | k.write_flags);
        EXPECT_EQ(e.addr_code, v | k.code_flags);
        // generated code checks a load+store pair by the write tag alone
        EXPECT_TRUE(e.addr_write != v || e.addr_read == v) << "a write hit without a read hit";
        EXPECT_EQ((int)((c->iotlb[1][5] >> 3) & 0x1ff), k.slot);
        c->watchpoints = nullptr;
    }
    // Missing rights leave the tags empty.
    tlb_install_page(g, 0x6000, 0x6000, PAGE_READ, 0, 1);
    EXPECT_EQ(c->tlb[0][6].addr_read, (target_ulong)0x6000);
    EXPECT_EQ(c->tlb[0][6].addr_write, (target_ulong)-1);
    EXPECT_EQ(c->tlb[0][6].addr_code, (target_ulong)-1);
}

TEST_F(EngineTest, EvictPageKeepsOtherPagesAndClearsJumpCacheGroups)
{
    tlb_install_page(g, 0x3000, 0x3000, 7, 0, 1);
    const target_ulong other = 0x3000 + TLB_ENTRIES * TARGET_PAGE_SIZE;   // same index
    tlb_install_page(g, other, 0x4000, 7, 1, 1);
    TranslatedBlock dummy = {};
    for (unsigned i = 0; i < JUMP_CACHE_SIZE; i++)
        c->jump_cache[i] = &dummy;
    tlb_evict_page(g, 0x3000);
    EXPECT_EQ(c->tlb[0][3].addr_read, (target_ulong)-1);
    EXPECT_EQ(c->tlb[1][3].addr_read, other);
    int cleared = 0;
    for (unsigned i = 0; i < JUMP_CACHE_SIZE; i++)
        cleared += c->jump_cache[i] == nullptr;
    EXPECT_EQ(cleared, 2 * JUMP_CACHE_PAGE_GROUP);
    EXPECT_EQ(c->jump_cache[jump_cache_hash(0x3010)], nullptr);
    EXPECT_EQ(c->jump_cache[jump_cache_hash(0x2ff0)], nullptr);
    memset(c->jump_cache, 0, sizeof c->jump_cache);
}

// Every pc's jump-cache slot lies in the group tlb_evict_page empties for its page.
TEST_F(EngineTest, JumpCacheSlotsStayInTheGroupOfTheirPage)
{
    const target_ulong pcs[] = {0, 0xfff, 0x3010, 0x7c00, 0xc0101234, 0xfffff00f, (target_ulong)0xffffffff81000ffeull};
    for (target_ulong pc : pcs)
        for (target_ulong off = 0; off < 4096; off += 97) {
            target_ulong a = (pc & TARGET_PAGE_MASK) + ((pc + off) & ~TARGET_PAGE_MASK);
            unsigned j = jump_cache_hash(a), g0 = jump_cache_page_group(a);
            EXPECT_TRUE(j >= g0 && j < g0 + JUMP_CACHE_PAGE_GROUP) << std::hex << a;
        }
}

// A CR3 write drops the blocks of non-global pages put in the jump cache, both
// while the loop keeps count of them and after it lost count; global ones stay.
TEST_F(EngineTest, Cr3WriteDropsLocalJumpCacheBlocksKeepsGlobalOnes)
{
    for (int local : {3, JUMP_CACHE_LOCAL_MAX + 5}) {
        SCOPED_TRACE(local);
        tlb_install_page(g, 0x5000, 0x5000, 7 | PAGE_GLOBAL, 0, 1);
        tlb_install_page(g, 0x6000, 0x6000, 7, 0, 1);
        TranslatedBlock global_tb = {}, local_tb = {};
        global_tb.pc = 0x5010;
        global_tb.page_addr[0] = (target_ulong)((c->iotlb[0][5] + 0x5000) & TARGET_PAGE_MASK);
        global_tb.page_addr[1] = (target_ulong)-1;
        local_tb.pc = 0x6010;
        local_tb.page_addr[0] = (target_ulong)((c->iotlb[0][6] + 0x6000) & TARGET_PAGE_MASK);
        local_tb.page_addr[1] = (target_ulong)-1;
        unsigned gj = jump_cache_hash(global_tb.pc);
        jump_cache_insert(g, gj, &global_tb);
        for (int i = 0, j = 0; i < local; i++, j++) {
            if ((unsigned)j == gj)
                j++;
            jump_cache_insert(g, (unsigned)j, &local_tb);
        }
        tlb_evict_all(g, 0);
        EXPECT_EQ(c->jump_cache[gj], &global_tb);
        int left = 0;
        for (TranslatedBlock *t : c->jump_cache)
            left += t == &local_tb;
        EXPECT_EQ(left, 0);
        tlb_evict_all(g, 1);
        EXPECT_EQ(c->jump_cache[gj], nullptr);
    }
}

// A successor found in a partner slot changes places with the block in its own
// slot, the one the inline probe reads; a CR3 write still drops the block of
// the non-global page from the slot it moved to.
TEST_F(EngineTest, PartnerSlotHitMovesToOwnSlotAndCr3WriteStillDropsLocalOne)
{
    tlb_install_page(g, 0x5000, 0x5000, 7 | PAGE_GLOBAL, 0, 1);
    tlb_install_page(g, 0x6000, 0x6000, 7, 0, 1);
    static uint8_t code_a[1], code_b[1];
    for (bool local_looked_up : {true, false}) {
        SCOPED_TRACE(local_looked_up);
        TranslatedBlock global_tb = {}, local_tb = {};
        global_tb.pc = 0x5010;
        global_tb.page_addr[0] = (target_ulong)((c->iotlb[0][5] + 0x5000) & TARGET_PAGE_MASK);
        local_tb.pc = 0x6010;
        local_tb.page_addr[0] = (target_ulong)((c->iotlb[0][6] + 0x6000) & TARGET_PAGE_MASK);
        global_tb.page_addr[1] = local_tb.page_addr[1] = (target_ulong)-1;
        global_tb.code = code_a;
        local_tb.code = code_b;
        TranslatedBlock *other = local_looked_up ? &global_tb : &local_tb;
        TranslatedBlock *wanted = local_looked_up ? &local_tb : &global_tb;
        // Neither block has been in the other's slot before.
        unsigned j = jump_cache_hash(wanted->pc), k = j ^ JUMP_CACHE_PARTNER;
        jump_cache_insert(g, k, wanted);
        jump_cache_insert(g, j, other);

        cpu->pc = wanted->pc;
        cpu->cs_base = 0;
        cpu->flags = 0;
        EXPECT_EQ(lookup_next_block(g), reinterpret_cast<uintptr_t>(wanted->code));
        c->running_block.store(nullptr);
        EXPECT_EQ(c->jump_cache[j], wanted);
        EXPECT_EQ(c->jump_cache[k], other);

        tlb_evict_all(g, 0);
        int left = 0;
        for (TranslatedBlock *t : c->jump_cache)
            left += t == &local_tb;
        EXPECT_EQ(left, 0);
        tlb_evict_all(g, 1);
    }
}

// ---- page-crossing accesses and their faults -----------------------------------------
TEST_F(EngineTest, PageCrossingLoadsCombineBothPagesAndFaultOnTheSecond)
{
    for (int i = 0; i < 16; i++)
        guest_ram[0x1ff8 + i] = (uint8_t)(0xa0 + i);
    uint32_t v32 = 0, f32 = 0;
    uint64_t v64 = 0;
    EXPECT_EQ(guarded(cpu, [&] { v32 = slow_load_u32(0x1ffe, 0); v64 = slow_load_u64(0x1ffd, 0); f32 = code_fetch_u32(0x1ffe, 0); }), -1);
    EXPECT_EQ(v32, 0xa9a8a7a6u);
    EXPECT_EQ(v64, 0xacabaaa9a8a7a6a5ull);
    EXPECT_EQ(f32, 0xa9a8a7a6u);

    walk_unmap(0x2000);
    tlb_evict_all(g, 1);
    EXPECT_EQ(guarded(cpu, [&] { slow_load_u32(0x1ffe, 0); }), 14);
    EXPECT_EQ(cpu->cr2, 0x2000u);
    EXPECT_EQ(guarded(cpu, [&] { code_fetch_u32(0x1ffe, 0); }), 14);
    EXPECT_EQ(cpu->cr2, 0x2000u);
}

TEST_F(EngineTest, SplitStoreFaultWritesNothingOnEitherPage)
{
    struct { target_ulong unmapped; uint64_t fault; } cases[] = {{0x2000, 0x2000}, {0x1000, 0x1ffe}};
    for (auto &k : cases) {
        SCOPED_TRACE(k.unmapped);
        frontend_reset(cpu);
        memset(guest_ram + 0x1ff0, 0x55, 32);
        walk_unmap(k.unmapped);
        EXPECT_EQ(guarded(cpu, [&] { slow_store_u32(0x1ffe, 0xdeadbeef, 0); }), 14);
        EXPECT_EQ(cpu->cr2, k.fault);
        for (int i = 0; i < 32; i++)
            EXPECT_EQ(guest_ram[0x1ff0 + i], 0x55) << i;
    }
    // Both pages present: all four bytes land.
    frontend_reset(cpu);
    EXPECT_EQ(guarded(cpu, [&] { slow_store_u32(0x1ffe, 0xdeadbeef, 0); }), -1);
    uint32_t v;
    memcpy(&v, guest_ram + 0x1ffe, 4);
    EXPECT_EQ(v, 0xdeadbeefu);
}

// ---- device access order ------------------------------------------------------------
TEST_F(EngineTest, DeviceAccessesSplitIntoAlignedCallbacksInOrder)
{
    map_physical_range(DEV_PHYS, 4096, recording_device_code(), 0);
    walk_set(DEV_PHYS, DEV_PHYS, 7);
    struct Case {
        const char *name;
        int op;   // 0 load16 odd, 1 load64, 2 store64, 3 fetch64, 4 fetch16 odd
        DevAccess expect[2];
        uint64_t result;
    } cases[] = {
        {"load16 odd", 0, {{'r', 2, 0x10, 0}, {'r', 2, 0x12, 0}}, 0x5633},
        {"load64", 1, {{'r', 4, 0x10, 0}, {'r', 4, 0x14, 0}}, 0x1122335811223354ull},
        {"store64", 2, {{'w', 4, 0x10, 0x33334444}, {'w', 4, 0x14, 0x11112222}}, 0},
        {"fetch64", 3, {{'r', 4, 0x10, 0}, {'r', 4, 0x14, 0}}, 0x1122335811223354ull},
        {"fetch16 odd", 4, {{'r', 2, 0x10, 0}, {'r', 2, 0x12, 0}}, 0x5633},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        dev_log_count = 0;
        cpu->last_io_tsc = 0;
        uint64_t r = 0;
        EXPECT_EQ(guarded(cpu, [&] {
            switch (k.op) {
            case 0: r = slow_load_u16(DEV_PHYS + 0x11, 0); break;
            case 1: r = slow_load_u64(DEV_PHYS + 0x10, 0); break;
            case 2: slow_store_u64(DEV_PHYS + 0x10, 0x1111222233334444ull, 0); break;
            case 3: r = code_fetch_u64(DEV_PHYS + 0x10, 0); break;
            case 4: r = code_fetch_u16(DEV_PHYS + 0x11, 0); break;
            }
        }), -1);
        ASSERT_EQ(dev_log_count, 2);
        for (int i = 0; i < 2; i++) {
            EXPECT_EQ(dev_log[i].kind, k.expect[i].kind);
            EXPECT_EQ(dev_log[i].width, k.expect[i].width);
            EXPECT_EQ(dev_log[i].addr, k.expect[i].addr);
            EXPECT_EQ(dev_log[i].value, k.expect[i].value);
        }
        EXPECT_EQ(r, k.result);
        EXPECT_NE(cpu->last_io_tsc, 0u);
        EXPECT_EQ(c->io_vaddr, DEV_PHYS + (k.op == 0 || k.op == 4 ? 0x12 : 0x10));
    }
    // ROM writes and unassigned reads are device accesses too: dropped, 0, stamped.
    map_physical_range(ROM_PAGE, 4096, (uint32_t)ram_offset_of_host_ptr(guest_ram + ROM_PAGE) | PAGE_CODE_ROM, 0);
    guest_ram[ROM_PAGE] = 0x77;
    walk_set(0x7000000, 0x7000000, 7);
    uint32_t un = 1;
    cpu->last_io_tsc = 0;
    EXPECT_EQ(guarded(cpu, [&] { slow_store_u8_entry(ROM_PAGE, 0x99, 0); un = slow_load_u32(0x7000000, 0); }), -1);
    EXPECT_EQ(guest_ram[ROM_PAGE], 0x77);
    EXPECT_EQ(un, 0u);
    EXPECT_NE(cpu->last_io_tsc, 0u);
}

// Counted mode: a device load in the middle of a block reaches the device from
// the load's out-of-line miss path; the block is redone to end at that very
// instruction, so the host pc of the miss path must map back to it.
TEST_F(EngineTest, CountedDeviceLoadInTheMiddleOfABlockRedoesTheBlockUpToIt)
{
    map_physical_range(DEV_PHYS, 4096, recording_device_code(), 0);
    walk_set(DEV_PHYS, DEV_PHYS, 7);
    // movi r1, dev / addi r2, 1 / addi r2, 1 / ld32 r0, [r1] / addi r2, 1 / halt
    uint32_t a = asm_movi(0x100, 1, (uint32_t)DEV_PHYS + 0x20);
    a = asm_addi(a, 2, 1);
    a = asm_addi(a, 2, 1);
    a = asm_ld32(a, 0, 1);
    a = asm_addi(a, 2, 1);
    asm_halt(a);
    icount_mode = 1;
    c->decrementer.word = 1000;
    c->extra_count = 0;
    cpu->pc = 0x100;
    int r = cpu_exec(g);
    icount_mode = 0;
    EXPECT_EQ(r, EXEC_EXIT_HLT);
    EXPECT_EQ(dev_log_count, 1);
    EXPECT_EQ(cpu->regs[0], 0x11223344u + 0x20);
    EXPECT_EQ(cpu->regs[2], 3u);
    const TranslatedBlock *redone = nullptr;
    for (int i = 0; i < block_count; i++)
        if (block_array[i].pc == 0x100 && (block_array[i].cflags & CFLAG_LAST_IO))
            redone = &block_array[i];
    ASSERT_NE(redone, nullptr);
    EXPECT_EQ(redone->icount, 4u);
}
