// Soft TLB: installing pages from the physical map, evicting them, the
// instruction fetch through the code tags, and the TLB fill by page walk.
#include "engine/tlb.h"
#include <cassert>
#include <cstring>
#include <x86intrin.h>
#include "engine/block_cache.h"
#include "engine/cpu_common.h"
#include "engine/exec_cpu.h"
#include "engine/hovex.h"

// Goes up on each tlb_evict_all call, including those that keep the global entries.
int tlb_flush_count;

// Writes the low 32 bits of the host cycle counter into the guest CPU state at the byte offset
// given by the hook table. An offset of 0 means there is no such field and nothing is written.
static inline void stamp_io_time(GuestCpuState *cpu)
{
    if (exec_cpu_hooks.last_io_tsc_offset)
        *reinterpret_cast<uint32_t *>(reinterpret_cast<char *>(cpu) + exec_cpu_hooks.last_io_tsc_offset) =
            (uint32_t)__rdtsc();
}

// All three tags are tested because a page mapped without some right has all ones in that tag. All
// ones carries TLB_INVALID, so it never hits.
static inline bool entry_holds_page(const SoftTlbEntry *e, target_ulong vpage)
{
    return tlb_hit(e->addr_read, vpage) || tlb_hit(e->addr_write, vpage) || tlb_hit(e->addr_code, vpage);
}

// The AND is all ones only when each of the three tags is.
static inline bool entry_empty(const SoftTlbEntry *e)
{
    return (e->addr_read & e->addr_write & e->addr_code) == (target_ulong)-1;
}

// One bit per entry: k = 37 sets bit 5 of word 1. tlb_evict_all with global 0 visits marked
// entries only, so whatever puts an entry into the table must mark it.
static inline void mark_used(CpuCommon *c, int mode, int k)
{
    c->tlb_used[mode][k >> 5] |= 1u << (k & 31);
}

// Only the tags and addend are wiped. The slot's iotlb value stays behind, but take_victim copies
// it only after a tag hit.
static void drop_victims_of(CpuCommon *c, int mode, target_ulong vpage)
{
    for (int i = 0; i < TLB_VICTIMS; i++)
        if (entry_holds_page(&c->tlb_victim[mode][i].entry, vpage))
            memset(&c->tlb_victim[mode][i].entry, 0xff, sizeof(SoftTlbEntry));
}

// Entry k of mode makes room for vpage: another page's entry moves to a victim
// slot; an older copy of vpage among the victims goes.
static void displace_entry(CpuCommon *c, int mode, int k, target_ulong vpage)
{
    // This comes before the early return: a victim copy left behind would hold the old
    // translation, and a later miss could bring it back over the new one.
    drop_victims_of(c, mode, vpage);
    const SoftTlbEntry *e = &c->tlb[mode][k];
    if (entry_empty(e) || entry_holds_page(e, vpage))
        return;
    // The counter is shared by both modes, while the slots are per mode.
    TlbVictim *v = &c->tlb_victim[mode][c->tlb_victim_next++ % TLB_VICTIMS];
    v->entry = *e;
    v->iotlb = c->iotlb[mode][k];
    v->global = c->tlb_global[mode][k];
}

// A victim whose tag for the access kind hits vaddr swaps places with entry k.
static bool take_victim(CpuCommon *c, target_ulong vaddr, int access, int mode)
{
    for (int i = 0; i < TLB_VICTIMS; i++) {
        TlbVictim *v = &c->tlb_victim[mode][i];
        target_ulong tag = access == ACCESS_READ    ? v->entry.addr_read
                           : access == ACCESS_WRITE ? v->entry.addr_write
                                                    : v->entry.addr_code;
        // Tags with TLB_MMIO or TLB_NOTDIRTY still hit here, since tlb_hit ignores those bits; the
        // retried access then takes its slow path.
        if (!tlb_hit(tag, vaddr))
            continue;
        int k = tlb_index(vaddr);
        // The I/O value and the global flag must travel with the entry in both directions. The
        // entry moved out may be empty, which just frees the victim slot.
        TlbVictim old = {c->tlb[mode][k], c->iotlb[mode][k], c->tlb_global[mode][k]};
        c->tlb[mode][k] = v->entry;
        c->iotlb[mode][k] = v->iotlb;
        c->tlb_global[mode][k] = (uint8_t)v->global;
        mark_used(c, mode, k);
        *v = old;
        return true;
    }
    return false;
}

// Classifies the physical page, derives one I/O value and up to three tags from it, moves the old
// occupant of the slot to the victims and writes the new entry.
int tlb_install_page(GuestCpuState *cpu, target_ulong vaddr, phys_addr_t paddr, int rights, int mmu_mode,
                     int /*is_softmmu*/)
{
    CpuCommon *c = cpu_common(cpu);
    assert(!(rights & PAGE_WRITE) || (rights & PAGE_READ));
    const PhysPageHint *hint = phys_page_hint(paddr);
    const PhysPageEntry *pe = hint->entry;
    uint32_t code = pe ? pe->code : PAGE_CODE_UNASSIGNED;
    // PHYS_PAGE_MASK selects the bits inside a page, the opposite sense of TARGET_PAGE_MASK. The
    // low part of the code is the page kind or I/O slot; for RAM and ROM the high part is the RAM
    // offset.
    uint32_t low = code & PHYS_PAGE_MASK;
    target_ulong vpage = vaddr & TARGET_PAGE_MASK;
    phys_addr_t ppage = paddr & ~(phys_addr_t)PHYS_PAGE_MASK;

    // Base of the read and write tags. Codes above PAGE_CODE_ROM are devices or unassigned and
    // must leave the inline path; a ROM device still reads straight from host memory.
    target_ulong address = vpage;
    if (low > PAGE_CODE_ROM && !(code & PAGE_FLAG_ROMDEV))
        address |= TLB_MMIO;
    // Taken before the watchpoint loop, so a watched page slows down reads and writes but not
    // instruction fetches.
    target_ulong code_address = address;

    // Device pages have no host memory; their addend is never used because
    // their tags carry TLB_MMIO. Only RAM-backed codes name a RAM offset.
    uintptr_t host = (uintptr_t)hint->host;

    target_ulong iovalue;
    if (low == PAGE_CODE_RAM)
        iovalue = (code & ~PHYS_PAGE_MASK) | PAGE_CODE_NOTDIRTY;
    else if (low == PAGE_CODE_ROM)
        iovalue = (code & ~PHYS_PAGE_MASK) | PAGE_CODE_ROM;
    else if (pe)
        iovalue = (target_ulong)(low + pe->device_offset);
    else
        iovalue = (target_ulong)(ppage + PAGE_CODE_UNASSIGNED);

    for (DebugWatchpoint *wp = c->watchpoints; wp; wp = wp->next) {
        // The match is by page: one watched byte sends reads and writes of the whole page through
        // the watch slot, which then needs the physical page instead of the RAM offset.
        if ((wp->vaddr & TARGET_PAGE_MASK) == vpage) {
            iovalue = (target_ulong)(ppage + IO_SLOT_WATCH);
            address |= TLB_MMIO;
        }
    }

    int k = tlb_index(vaddr);
    // Must run before the writes below, because it saves the entry, I/O value and global flag
    // still in slot k.
    displace_entry(c, mmu_mode, k, vpage);
    SoftTlbEntry *e = &c->tlb[mmu_mode][k];
    mark_used(c, mmu_mode, k);
    // Subtracting the page lets a slow path add the full address back. With vpage 0x5000 and
    // iovalue 0x12010, 0xd010 is stored; an access at 0x5234 gives 0xd000 + 0x5234 = 0x12234, and
    // the low bits still name slot 2.
    c->iotlb[mmu_mode][k] = iovalue - vpage;
    c->tlb_global[mmu_mode][k] = (rights & PAGE_GLOBAL) != 0;
    // May wrap, which the later addition undoes. For host page 0x40003000 and vpage 0x5000 the
    // addend is 0x3fffe000, and address 0x5234 leads to 0x40003234.
    e->addend = (target_ulong)(host - (uintptr_t)vpage);
    e->addr_read = (rights & PAGE_READ) ? address : (target_ulong)-1;
    e->addr_code = (rights & PAGE_EXEC) ? code_address : (target_ulong)-1;
    if (rights & PAGE_WRITE) {
        // ROM and ROM-device pages can be read directly but never written directly. A RAM page
        // whose dirty byte is not DIRTY_ALL is flagged so that its stores still reach the slow
        // path.
        if (low == PAGE_CODE_ROM || (code & PAGE_FLAG_ROMDEV))
            e->addr_write = address | TLB_MMIO;
        else if (low == PAGE_CODE_RAM && ram_dirty_get(code & ~PHYS_PAGE_MASK) != DIRTY_ALL)
            e->addr_write = address | TLB_NOTDIRTY;
        else
            e->addr_write = address;
    } else {
        e->addr_write = (target_ulong)-1;
    }
    return 0;
}

void tlb_evict_page(GuestCpuState *cpu, target_ulong vaddr)
{
    CpuCommon *c = cpu_common(cpu);
    // Cleared first, as in tlb_evict_all; code_fetch tests this pointer before it asks for a
    // recompile.
    c->running_block.store(nullptr);
    target_ulong vpage = vaddr & TARGET_PAGE_MASK;
    int k = tlb_index(vaddr);
    for (int m = 0; m < TLB_MMU_MODES; m++) {
        if (entry_holds_page(&c->tlb[m][k], vpage))
            memset(&c->tlb[m][k], 0xff, sizeof(SoftTlbEntry));
        // Without this the next miss would take the evicted translation back from a victim slot
        // with no page walk.
        drop_victims_of(c, m, vpage);
    }
    // A block that starts on the page before may run into this one, and its jump-cache slot is
    // grouped by its start address.
    memset(&c->jump_cache[jump_cache_page_group(vaddr - TARGET_PAGE_SIZE)], 0,
           JUMP_CACHE_PAGE_GROUP * sizeof(TranslatedBlock *));
    memset(&c->jump_cache[jump_cache_page_group(vaddr)], 0, JUMP_CACHE_PAGE_GROUP * sizeof(TranslatedBlock *));
    unchain_cross_page_targets(vpage);
    if (cpu == hovex_cpu)
        hovex_flush_page(cpu, vpage);
}

// The code entry of vpage in mode is a kept global one translating to RAM page ram_page.
static bool global_code_page(const CpuCommon *c, int mode, target_ulong vpage, target_ulong ram_page)
{
    int k = tlb_index(vpage);
    // The exact comparison rejects another page, an empty tag and a flagged tag at once. Victims
    // are not searched, so a displaced global entry counts as not held.
    if (!c->tlb_global[mode][k] || c->tlb[mode][k].addr_code != vpage)
        return false;
    target_ulong io = c->iotlb[mode][k] + vpage;   // RAM offset | slot of a RAM or ROM page
    uint32_t low = (uint32_t)io & ~(uint32_t)TARGET_PAGE_MASK;
    return (low == PAGE_CODE_NOTDIRTY || low == PAGE_CODE_ROM) && (io & TARGET_PAGE_MASK) == ram_page;
}

// A jump-cache block may stay only where fetching its code still reads the
// same RAM: every page it covers is held by a global entry of its mode.
static bool block_survives(const CpuCommon *c, const TranslatedBlock *tb)
{
    // Low flag bits of 3 select the user mode entries; other values select mode 0, the same split
    // as the two MMU modes.
    int mode = (tb->flags & 3) == 3 ? 1 : 0;
    target_ulong vpage = tb->pc & TARGET_PAGE_MASK;
    if (!global_code_page(c, mode, vpage, tb->page_addr[0]))
        return false;
    // An all-ones second page means that the block lies within one page. Otherwise the next
    // virtual page must also still map to the RAM page recorded in the block.
    return tb->page_addr[1] == (target_ulong)-1 ||
           global_code_page(c, mode, vpage + TARGET_PAGE_SIZE, tb->page_addr[1]);
}

// A block that survives here may stay through later CR3 writes even when its
// entries are displaced meanwhile: a TLB may keep global translations that
// long, and INVLPG or a global flush still drops the block's group or all.
static void jump_cache_put(CpuCommon *c, unsigned j, TranslatedBlock *tb)
{
    c->jump_cache[j] = tb;
    // A count above the maximum means that the list has overflowed. The next flush then scans the
    // whole jump cache, so testing and noting this block would gain nothing.
    if (c->jump_cache_local_count > (uint32_t)JUMP_CACHE_LOCAL_MAX || block_survives(c, tb))
        return;
    // At exactly JUMP_CACHE_LOCAL_MAX the slot is not stored but the count still rises by one;
    // that extra step is the overflow mark, and it lasts until tlb_evict_all resets the count.
    if (c->jump_cache_local_count < (uint32_t)JUMP_CACHE_LOCAL_MAX)
        c->jump_cache_local[c->jump_cache_local_count] = (uint16_t)j;
    c->jump_cache_local_count++;
}

void jump_cache_insert(GuestCpuState *cpu, unsigned j, TranslatedBlock *tb)
{
    CpuCommon *c = cpu_common(cpu);
    // Read before the put below overwrites slot j. If the slot was empty or already held tb, there
    // is nothing to move.
    TranslatedBlock *old = c->jump_cache[j];
    jump_cache_put(c, j, tb);
    if (!old || old == tb)
        return;
    // The first free partner, else the next in turn.
    unsigned w = 1;
    while (w < JUMP_CACHE_WAYS && c->jump_cache[j ^ (w * JUMP_CACHE_PARTNER)])
        w++;
    // Cycles through ways 1 to JUMP_CACHE_WAYS - 1 and never picks 0, which is slot j itself. With
    // 4 ways, turns 0, 1, 2, 3 give ways 1, 2, 3, 1.
    if (w == JUMP_CACHE_WAYS)
        w = 1 + c->jump_cache_turn++ % (JUMP_CACHE_WAYS - 1);
    // Goes through jump_cache_put so that the moved block is noted under its new slot; a note for
    // j alone would not clear it there.
    jump_cache_put(c, j ^ (w * JUMP_CACHE_PARTNER), old);
}

// Slot k must hold a block, since jump_cache_put may read its fields. If j was empty, k is emptied
// so that the block does not sit in both slots.
void jump_cache_promote(GuestCpuState *cpu, unsigned j, unsigned k)
{
    CpuCommon *c = cpu_common(cpu);
    TranslatedBlock *tb = c->jump_cache[k], *old = c->jump_cache[j];
    jump_cache_put(c, j, tb);
    if (old)
        jump_cache_put(c, k, old);
    else
        c->jump_cache[k] = nullptr;
}

// Drops jump-cache blocks before table entries, because block_survives reads the entries. With
// global 0, cached blocks go by the noted slots when the list is complete, by a full scan when it
// overflowed.
void tlb_evict_all(GuestCpuState *cpu, int global)
{
    CpuCommon *c = cpu_common(cpu);
    c->running_block.store(nullptr);
    if (global) {
        // Filling with 0xff makes every tag all ones, which is the empty entry. The I/O values can
        // stay, being read only after a tag hit.
        memset(c->tlb, 0xff, sizeof(c->tlb));
        memset(c->tlb_global, 0, sizeof(c->tlb_global));
        memset(c->tlb_used, 0, sizeof(c->tlb_used));
        memset(c->jump_cache, 0, sizeof(c->jump_cache));
        for (int m = 0; m < TLB_MMU_MODES; m++)
            for (int i = 0; i < TLB_VICTIMS; i++)
                memset(&c->tlb_victim[m][i].entry, 0xff, sizeof(SoftTlbEntry));
    } else if (c->jump_cache_local_count <= (uint32_t)JUMP_CACHE_LOCAL_MAX) {
        // A noted slot may hold another block by now: emptying it is always safe.
        for (uint32_t i = 0; i < c->jump_cache_local_count; i++)
            c->jump_cache[c->jump_cache_local[i]] = nullptr;
    } else {
        // Blocks first: their test reads the entries about to go.
        for (int j = 0; j < JUMP_CACHE_SIZE; j++)
            if (c->jump_cache[j] && !block_survives(c, c->jump_cache[j]))
                c->jump_cache[j] = nullptr;
    }
    // What is left in the jump cache passed the global test, so noting can start again from an
    // empty list.
    c->jump_cache_local_count = 0;
    unchain_cross_page_targets((target_ulong)-1);
    if (!global) {
        // Only entries filled since the last full flush can hold a page.
        for (int m = 0; m < TLB_MMU_MODES; m++) {
            for (int w = 0; w < TLB_ENTRIES / 32; w++) {
                // Walks a copy of the word, so clearing bits of tlb_used inside the loop does not
                // disturb it. In word 2, bits 0x50 yield k = 68 and then 70. Global entries stay
                // and keep their bits.
                for (uint32_t bits = c->tlb_used[m][w]; bits; bits &= bits - 1) {
                    int k = w * 32 + __builtin_ctz(bits);
                    if (!c->tlb_global[m][k]) {
                        memset(&c->tlb[m][k], 0xff, sizeof(SoftTlbEntry));
                        c->tlb_used[m][w] &= ~(1u << (k & 31));
                    }
                }
            }
        }
        // The used bitmap does not cover victims, so all of them are checked by their own global
        // flag.
        for (int m = 0; m < TLB_MMU_MODES; m++)
            for (int i = 0; i < TLB_VICTIMS; i++)
                if (!c->tlb_victim[m][i].global)
                    memset(&c->tlb_victim[m][i].entry, 0xff, sizeof(SoftTlbEntry));
    }
    if (cpu == hovex_cpu)
        hovex_flush(cpu, global);
    tlb_flush_count++;
}

// Every entry of both modes, the victims included.
template <typename Fn> static void for_each_entry(CpuCommon *c, Fn fn)
{
    for (int m = 0; m < TLB_MMU_MODES; m++) {
        for (int k = 0; k < TLB_ENTRIES; k++)
            fn(&c->tlb[m][k]);
        for (int i = 0; i < TLB_VICTIMS; i++)
            fn(&c->tlb_victim[m][i].entry);
    }
}

// Plain RAM write entries (no flag bits) whose host page lies in the range.
static void set_notdirty_range(CpuCommon *c, uintptr_t host_start, uint32_t length)
{
    for_each_entry(c, [&](SoftTlbEntry *e) {
        // Any low bit means that there is nothing to do: the tag is all ones, goes to I/O or is
        // already marked. What passes is a bare page address.
        if (e->addr_write & ~TARGET_PAGE_MASK)
            return;
        uintptr_t host = (uintptr_t)(e->addr_write + e->addend);
        // One unsigned comparison checks both ends, as a page below the start wraps to a huge
        // value. With start 0x10000 and length 0x2000, page 0x11000 matches but 0x12000 does not.
        // Only the start of the host page is tested.
        if (host - host_start < length)
            e->addr_write |= TLB_NOTDIRTY;
    });
}

void tlb_refresh_notdirty(GuestCpuState *cpu)
{
    for_each_entry(cpu_common(cpu), [](SoftTlbEntry *e) {
        if (e->addr_write & ~TARGET_PAGE_MASK)
            return;
        // Recovers the host page from tag plus addend and maps it back to its RAM offset to find
        // the dirty byte. The flag is only ever added here, not removed.
        void *host = (void *)(uintptr_t)(e->addr_write + e->addend);
        if (ram_dirty_get(ram_offset_of_host_ptr(host)) != DIRTY_ALL)
            e->addr_write |= TLB_NOTDIRTY;
    });
}

// ---- hooks of the physical map -----------------------------------------------
static void hook_map_changed(void)
{
    // Entries cache host addresses and I/O values taken from the physical map, so global ones are
    // stale too and every CPU needs the full flush.
    for (GuestCpuState *cpu = first_cpu; cpu; cpu = cpu_next(cpu))
        tlb_evict_all(cpu, 1);
}

static void hook_tlb_set_notdirty(uintptr_t host_start, uint32_t length)
{
    // Each CPU has its own write tags for the same RAM, so all of them must return to the slow
    // path.
    for (GuestCpuState *cpu = first_cpu; cpu; cpu = cpu_next(cpu))
        set_notdirty_range(cpu_common(cpu), host_start, length);
}

static void hook_tlb_clear_notdirty(void)
{
    GuestCpuState *cpu = executing_cpu;
    if (!cpu)
        return;
    CpuCommon *c = cpu_common(cpu);
    // Relies on io_vaddr naming the access in progress, so the slow path must set it before the
    // handler that leads here runs.
    target_ulong vpage = c->io_vaddr & TARGET_PAGE_MASK;
    int k = tlb_index(vpage);
    // Only the exact page with the not-dirty bit alone is changed; a tag that also has TLB_MMIO
    // keeps both. Other CPUs and victims keep the flag and take the slow path again.
    for (int m = 0; m < TLB_MMU_MODES; m++)
        if (c->tlb[m][k].addr_write == (vpage | TLB_NOTDIRTY))
            c->tlb[m][k].addr_write = vpage;
}

void block_cache_fill_hooks(PhysMemHooks *h);

void exec_fill_phys_mem_hooks(void)
{
    phys_mem_hooks.map_changed = hook_map_changed;
    phys_mem_hooks.tlb_set_notdirty = hook_tlb_set_notdirty;
    phys_mem_hooks.tlb_clear_notdirty = hook_tlb_clear_notdirty;
    block_cache_fill_hooks(&phys_mem_hooks);
    debug_points_fill_hooks(&phys_mem_hooks);
}

// ---- TLB fill -----------------------------------------------------------------
void fill_tlb(target_ulong vaddr, int access, int mmu_mode, void *retaddr)
{
    GuestCpuState *cpu = executing_cpu;
    // A recently displaced entry saves the page walk, and its rights were already settled when it
    // was installed.
    if (take_victim(cpu_common(cpu), vaddr, access, mmu_mode))
        return;
    // Without a translation hook, guest addresses are physical addresses and every page gets all
    // three rights.
    if (!exec_cpu_hooks.mmu_translate_fault) {
        tlb_install_page(cpu, vaddr, vaddr & TARGET_PAGE_MASK, PAGE_READ | PAGE_WRITE | PAGE_EXEC, mmu_mode, 1);
        return;
    }
    if (exec_cpu_hooks.mmu_translate_fault(cpu, vaddr, access, mmu_mode, 1) == 0)
        return;
    // The state must be restored before the fault is raised, so that the fault belongs to the
    // guest instruction that made the access. Code fetches pass null and skip this.
    if (retaddr) {
        TranslatedBlock *tb = find_block_by_host_pc((uintptr_t)retaddr);
        if (tb)
            restore_state_at_host_pc(tb, cpu, (uintptr_t)retaddr);
    }
    if (exec_cpu_hooks.raise_walk_fault)
        exec_cpu_hooks.raise_walk_fault(cpu);
    leave_execution_loop();
}

// ---- code fetch -----------------------------------------------------------------
template <int W> static uint64_t code_fetch_split(target_ulong vaddr, int mode);

// Starting from zero makes short loads zero-extended: bytes 34 12 with w = 2 give 0x1234.
static inline uint64_t load_le(const uint8_t *p, int w)
{
    uint64_t v = 0;
    memcpy(&v, p, w);   // little-endian host
    return v;
}

// The code entry of vaddr's page, walked and filled when missing.
static const SoftTlbEntry *code_entry(CpuCommon *c, target_ulong vaddr, int mode)
{
    int k = tlb_index(vaddr);
    // The tag is checked again after each fill. A failed walk does not come back here, so leaving
    // the loop means that the entry is present.
    while (!tlb_hit(c->tlb[mode][k].addr_code, vaddr))
        fill_tlb(vaddr, ACCESS_CODE, mode, nullptr);
    return &c->tlb[mode][k];
}

// Takes one of three ways: a direct host load inside a RAM or ROM page, an aligned read through an
// I/O slot, or the split form for the rest.
template <int W> static uint64_t code_fetch(target_ulong vaddr, int mode)
{
    GuestCpuState *cpu = executing_cpu;
    CpuCommon *c = cpu_common(cpu);
    int k = tlb_index(vaddr);
    const SoftTlbEntry *e = code_entry(c, vaddr, mode);
    if (!(e->addr_code & ~TARGET_PAGE_MASK)) {
        // The whole fetch must fit in the page, since the addend is valid for this page only. For
        // W = 4, offset 0xffc passes and 0xffd goes to the split form.
        if ((vaddr & ~TARGET_PAGE_MASK) <= TARGET_PAGE_SIZE - W)
            return load_le((const uint8_t *)(uintptr_t)(vaddr + e->addend), W);
    } else if (W == 1 || (vaddr & (W - 1)) == 0) {
        // The low 12 bits hold the slot number from bit 3 up; the rest is the page value that
        // tlb_install_page stored minus the virtual page.
        target_ulong io = c->iotlb[mode][k];
        c->io_host_pc = 0;
        int slot = (io >> 3) & 0x1ff;
        if (slot > 3 && exec_icount_enabled() && c->running_block.load() && !c->can_do_io)
            cpu_io_recompile(cpu, nullptr);
        c->io_vaddr = vaddr;
        // The cast to target_ulong drops the carry from undoing that subtraction before the result
        // widens to a physical address.
        phys_addr_t a = (target_ulong)((io & TARGET_PAGE_MASK) + vaddr);
        uint64_t v;
        // Slots are read with at most 32 bits, so 8 bytes take two reads, low half first.
        if (W == 8)
            v = io_slot_read(slot, 2, a) | (uint64_t)io_slot_read(slot, 2, a + 4) << 32;
        else
            v = io_slot_read(slot, W == 1 ? 0 : W == 2 ? 1 : 2, a);
        stamp_io_time(cpu);
        return v;
    }
    return code_fetch_split<W>(vaddr, mode);
}

// Joins two aligned reads. An aligned read of W bytes cannot cross a page, so code_fetch does not
// come back here. For W = 4 at 0x1ffe it reads 0x1ffc and 0x2000, then combines first >> 16 with
// second << 16.
template <int W> static uint64_t code_fetch_split(target_ulong vaddr, int mode)
{
    target_ulong a1 = vaddr & ~(target_ulong)(W - 1);
    uint64_t first = code_fetch<W>(a1, mode);
    uint64_t second = code_fetch<W>(a1 + W, mode);
    int s = (int)(vaddr & (W - 1)) * 8;
    // Must return before the shifts: for W = 8 the second one would be by 64 bits, which is
    // undefined.
    if (s == 0)
        return first;
    uint64_t v = (first >> s) | (second << (8 * W - s));
    if constexpr (W == 8)
        return v;
    else
        return v & ((1ull << (8 * W)) - 1);
}

const uint8_t *code_peek(target_ulong vaddr, int mode)
{
    const SoftTlbEntry *e = code_entry(cpu_common(executing_cpu), vaddr, mode);
    if (e->addr_code & ~TARGET_PAGE_MASK)
        return nullptr;
    // Good only up to the end of this page, because the next virtual page may lie elsewhere in
    // host memory.
    return (const uint8_t *)(uintptr_t)(vaddr + e->addend);
}

uint32_t code_fetch_u8(target_ulong vaddr, int mode) { return (uint32_t)code_fetch<1>(vaddr, mode); }
uint32_t code_fetch_u16(target_ulong vaddr, int mode) { return (uint32_t)code_fetch<2>(vaddr, mode); }
uint32_t code_fetch_u32(target_ulong vaddr, int mode) { return (uint32_t)code_fetch<4>(vaddr, mode); }
uint64_t code_fetch_u64(target_ulong vaddr, int mode) { return code_fetch<8>(vaddr, mode); }
// A single byte cannot cross a page, so it uses the plain fetch; the wider forms go straight to
// the two-read path.
uint32_t code_fetch_u8_split(target_ulong vaddr, int mode) { return (uint32_t)code_fetch<1>(vaddr, mode); }
uint32_t code_fetch_u16_split(target_ulong vaddr, int mode) { return (uint32_t)code_fetch_split<2>(vaddr, mode); }
uint32_t code_fetch_u32_split(target_ulong vaddr, int mode) { return (uint32_t)code_fetch_split<4>(vaddr, mode); }
uint64_t code_fetch_u64_split(target_ulong vaddr, int mode) { return code_fetch_split<8>(vaddr, mode); }
