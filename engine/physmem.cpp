// Guest physical memory map: the page table of physical pages, the I/O slots
// with their sub-page dispatch, RAM chunks and dirty bytes, and the not-dirty
// write handlers that watch stores into RAM holding translated code.
#include "engine/physmem.h"
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include "host/host.h"
#include "runtime/cutils.h"
#include "runtime/settings.h"

// Translates guest physical pages into 32-bit page codes and serves the accesses that plain host
// memory cannot. map_physical_range writes the codes into a three-level table, phys_page_find and
// the hint cache read them back, and a code leads either to a RAM offset or to a slot of read and
// write callbacks. Pages shared by several ranges get a slot of their own, whose callbacks pick a
// target by byte offset and width. RAM is handed out as one growing offset space with a dirty byte
// per page, which the write paths set and clear_dirty_flags clears. phys_memory_init has to run
// before any other slot is registered, with the watch hooks already in place.
PhysMemHooks phys_mem_hooks;
IoSlot io_slot_table[IO_SLOT_COUNT];
// The order of this list changes during lookups, because host_ptr_of_ram_offset moves the chunk it
// finds toward the head.
RamChunk *ram_chunks;
// The offset the next allocation gets, which is also the page-rounded total handed out so far.
ram_addr_t last_ram_offset;
// One byte per RAM page, indexed by RAM offset >> PHYS_PAGE_BITS. Without the accelerator's block
// the array is reallocated for each new chunk, so a pointer into it must not be kept across an
// allocation.
uint8_t *ram_dirty_bytes;

// ---- The page map -------------------------------------------------------------
// Three levels: bits 32-39 pick a root (the one for the low 4 GB is made at
// start-up, the others on first use), bits 22-31 a leaf of 1024 entries (8 KB),
// bits 12-21 the entry. Missing levels read as unassigned; nothing is freed.
constexpr int LEAF_BITS = 10;
constexpr int ROOT_BITS = 10;
constexpr int TOP_BITS = PHYS_ADDR_BITS - 32;
constexpr int LEAF_SIZE = 1 << LEAF_BITS;
constexpr int ROOT_SIZE = 1 << ROOT_BITS;
static PhysPageEntry **phys_page_root[1 << TOP_BITS];

// Walks root, leaf and entry without creating anything. For 0x12345678 that is root 0, leaf 0x48
// and entry 0x345. Null means that no leaf exists or that the address is beyond the map; callers
// treat both as unassigned.
PhysPageEntry *phys_page_find(phys_addr_t addr)
{
    // Keeps the root index below inside phys_page_root, which has exactly 1 << TOP_BITS elements.
    if (addr >> PHYS_ADDR_BITS)
        return nullptr;
    PhysPageEntry **root = phys_page_root[addr >> 32];
    if (!root)
        return nullptr;
    PhysPageEntry *leaf = root[(addr >> 22) & (ROOT_SIZE - 1)];
    if (!leaf)
        return nullptr;
    return &leaf[(addr >> PHYS_PAGE_BITS) & (LEAF_SIZE - 1)];
}

// Null only for addresses beyond the map.
static PhysPageEntry *phys_page_find_alloc(phys_addr_t addr)
{
    if (addr >> PHYS_ADDR_BITS)
        return nullptr;
    // References into the table, so that the assignments below store the new level in place.
    PhysPageEntry **&root = phys_page_root[addr >> 32];
    if (!root)
        root = mem_new_zeroed<PhysPageEntry *>(ROOT_SIZE);
    PhysPageEntry *&leaf = root[(addr >> 22) & (ROOT_SIZE - 1)];
    if (!leaf) {
        leaf = static_cast<PhysPageEntry *>(mem_alloc(sizeof(PhysPageEntry) * LEAF_SIZE));
        // The first address the leaf covers, a multiple of 4 MB. Each entry starts with its own
        // page address as device offset, so unassigned accesses carry absolute addresses: for
        // 0x12345678 the base is 0x12000000 and entry 0x345 gets 0x12345000.
        phys_addr_t base = addr & ~(phys_addr_t)(((phys_addr_t)1 << (LEAF_BITS + PHYS_PAGE_BITS)) - 1);
        for (int i = 0; i < LEAF_SIZE; i++)
            leaf[i] = {PAGE_CODE_UNASSIGNED, (uint32_t)(base + ((phys_addr_t)i << PHYS_PAGE_BITS))};
    }
    return &leaf[(addr >> PHYS_PAGE_BITS) & (LEAF_SIZE - 1)];
}

// A direct-mapped cache of page lookups, indexed by the low bits of the page number, so
// PHYS_PAGE_HINTS has to be a power of two. An entry stays valid only until the map changes;
// map_physical_range clears them all.
PhysPageHint phys_page_hints[PHYS_PAGE_HINTS];

const PhysPageHint *phys_page_hint_fill(phys_addr_t addr)
{
    PhysPageHint *h = &phys_page_hints[(addr >> PHYS_PAGE_BITS) & (PHYS_PAGE_HINTS - 1)];
    PhysPageEntry *e = phys_page_find(addr);
    h->entry = e;
    // Only RAM-backed codes carry a RAM offset in their upper bits. For I/O and absent pages the
    // host pointer stays null and must not be used.
    h->host = e && page_code_is_ram_backed(e->code) ? host_ptr_of_ram_offset(e->code & ~PHYS_PAGE_MASK) : nullptr;
    // The low bit marks the hint as filled: without it the tag of page 0 would equal that of a
    // cleared hint.
    h->tag = (addr & ~(phys_addr_t)PHYS_PAGE_MASK) | 1;
    return h;
}

uint32_t physical_page_code(phys_addr_t addr)
{
    PhysPageEntry *e = phys_page_find(addr);
    return e ? e->code : PAGE_CODE_UNASSIGNED;
}

// ---- Fixed slots ----------------------------------------------------------------
uint32_t unassigned_read_u8(void *, phys_addr_t) { return 0; }
uint32_t unassigned_read_u16(void *, phys_addr_t) { return 0; }
uint32_t unassigned_read_u32(void *, phys_addr_t) { return 0; }
void unassigned_write_u8(void *, phys_addr_t, uint32_t) {}
void unassigned_write_u16(void *, phys_addr_t, uint32_t) {}
void unassigned_write_u32(void *, phys_addr_t, uint32_t) {}

// Indexed by width: 0 for 8 bits, 1 for 16, 2 for 32. release_io_slot also puts these back into a
// freed slot.
static IoMemReadFn *const unassigned_read[3] = {unassigned_read_u8, unassigned_read_u16, unassigned_read_u32};
static IoMemWriteFn *const unassigned_write[3] = {unassigned_write_u8, unassigned_write_u16,
                                                  unassigned_write_u32};

// Slow path for a store to a RAM page that is not fully dirty; offset is a RAM offset, not a guest
// physical address. Translated code is dealt with first, then the bytes are stored, then the dirty
// byte is updated.
static void notdirty_write(ram_addr_t offset, uint32_t value, int width)
{
    uint8_t d = ram_dirty_get(offset);
    // A clear code bit means translated code may depend on this page, so the hook runs before the
    // bytes change. The dirty byte is read again afterwards because the hook may have altered it.
    if (!(d & DIRTY_CODE) && phys_mem_hooks.code_page_write) {
        phys_mem_hooks.code_page_write(offset, width);
        d = ram_dirty_get(offset);
    }
    memcpy(host_ptr_of_ram_offset(offset), &value, width);   // little-endian host
    if (phys_mem_hooks.hovex_note_page_modified && (d & 0xfc) != 0xfc)
        phys_mem_hooks.hovex_note_page_modified(offset);
    // The code bit is left as the hook left it. If it is still clear, d does not reach DIRTY_ALL
    // and later stores keep coming through here.
    d |= DIRTY_ALL_BUT_CODE;
    ram_dirty_bytes[offset >> PHYS_PAGE_BITS] = d;
    // Fully dirty again: later stores to the page can stay in generated code.
    if (d == DIRTY_ALL && phys_mem_hooks.tlb_clear_notdirty)
        phys_mem_hooks.tlb_clear_notdirty();
}
void notdirty_write_u8(void *, phys_addr_t addr, uint32_t value) { notdirty_write((ram_addr_t)addr, value, 1); }
void notdirty_write_u16(void *, phys_addr_t addr, uint32_t value) { notdirty_write((ram_addr_t)addr, value, 2); }
void notdirty_write_u32(void *, phys_addr_t addr, uint32_t value) { notdirty_write((ram_addr_t)addr, value, 4); }

void phys_memory_init(void)
{
    static bool done;
    if (done)
        return;
    done = true;
    phys_page_root[0] = mem_new_zeroed<PhysPageEntry *>(ROOT_SIZE);

    // Reserves the five fixed slots so that register_io_slot cannot hand them out; the first free
    // one is then the watch slot.
    for (int i = 0; i <= 4; i++)
        io_slot_table[i].used = 1;
    for (int w = 0; w < 3; w++) {
        // ROM gets write callbacks only, which drop the value; its read entries stay null.
        io_slot_table[PAGE_CODE_ROM >> 3].write[w] = unassigned_write[w];
        io_slot_table[PAGE_CODE_UNASSIGNED >> 3].read[w] = unassigned_read[w];
        io_slot_table[PAGE_CODE_UNASSIGNED >> 3].write[w] = unassigned_write[w];
    }
    io_slot_table[PAGE_CODE_NOTDIRTY >> 3].write[0] = notdirty_write_u8;
    io_slot_table[PAGE_CODE_NOTDIRTY >> 3].write[1] = notdirty_write_u16;
    io_slot_table[PAGE_CODE_NOTDIRTY >> 3].write[2] = notdirty_write_u32;

    // The watch slot: the debug points supply all but the 32-bit write; until
    // they exist the other widths behave as plain unassigned memory.
    IoMemReadFn *watch_read[3];
    IoMemWriteFn *watch_write[3];
    // The hooks are copied here, so one installed later has no effect on the slot. The fallbacks
    // also keep all six callbacks non-null; a gap would add PAGE_FLAG_SUBWIDTH to the code and
    // fail the check below.
    for (int w = 0; w < 3; w++)
        watch_read[w] = phys_mem_hooks.watch_read[w] ? phys_mem_hooks.watch_read[w] : unassigned_read[w];
    for (int w = 0; w < 2; w++)
        watch_write[w] = phys_mem_hooks.watch_write[w] ? phys_mem_hooks.watch_write[w] : unassigned_write[w];
    watch_write[2] = watch_write_u32;
    int code = register_io_slot(watch_read, watch_write, nullptr);
    if (code != (int)IO_SLOT_WATCH)
        abort();

    // With the preallocated block the dirty bytes are sized once for the whole block, since
    // try_allocate_guest_ram does not grow them in that mode.
    if (hovex_ram_block) {
        size_t pages = hovex_ram_block_size >> PHYS_PAGE_BITS;
        ram_dirty_bytes = static_cast<uint8_t *>(mem_alloc(pages ? pages : 1));
        memset(ram_dirty_bytes, DIRTY_ALL, pages);
    }
}

// ---- I/O slots ----------------------------------------------------------------
int register_io_slot(IoMemReadFn *const read[3], IoMemWriteFn *const write[3], void *owner)
{
    // Takes the lowest free slot. The result is a page code, not an index: slot 7 gives 56, plus
    // PAGE_FLAG_SUBWIDTH if any of the six callbacks is null, which makes map_physical_range route
    // the page through a sub-page record.
    for (int i = 0; i < IO_SLOT_COUNT; i++) {
        IoSlot *s = &io_slot_table[i];
        if (s->used)
            continue;
        s->used = 1;
        bool missing = false;
        for (int w = 0; w < 3; w++) {
            s->read[w] = read[w];
            s->write[w] = write[w];
            missing |= !read[w] || !write[w];
        }
        s->owner = owner;
        return i << 3 | (missing ? (int)PAGE_FLAG_SUBWIDTH : 0);
    }
    return -1;
}

// Accepts -1, so the result of a failed registration can be passed in unchecked. Pages mapped to
// the slot are not unmapped here.
void release_io_slot(int code)
{
    if (code == -1)
        return;
    IoSlot *s = &io_slot_table[page_code_slot((uint32_t)code)];
    // Unassigned callbacks instead of null ones: a page entry or sub-page target that still refers
    // to this slot then reads 0 and drops writes.
    for (int w = 0; w < 3; w++) {
        s->read[w] = unassigned_read[w];
        s->write[w] = unassigned_write[w];
    }
    s->owner = nullptr;
    s->used = 0;
}

// ---- Sub-pages ----------------------------------------------------------------
// Per byte offset and width: which slot entry serves it (a pointer into the slot
// table, so later changes of that slot apply at once), its owner and device
// offset. A null entry behaves as unassigned.
struct SubpageTarget {
    IoMemReadFn **read;
    IoMemWriteFn **write;
    void *read_owner;
    void *write_owner;
    // Added to the offset within the page, because the entry of a sub-page has device offset 0.
    // With 0x1000 here, an access at page offset 0x14 reaches the device as 0x1014.
    uint32_t read_offset;
    uint32_t write_offset;
};
struct SubpageMap {
    phys_addr_t base;
    // Covers every byte offset at every width, so devices can share a page at byte granularity.
    // The target is chosen by the first byte of an access alone.
    SubpageTarget target[PHYS_PAGE_SIZE][IO_WIDTHS];
};

// owner is the SubpageMap that subpage_create registered with the slot. The function is fetched
// through the slot table at each call, while the device's owner and offset are the copies made by
// subpage_register.
static inline uint32_t subpage_read(void *owner, phys_addr_t addr, int w)
{
    const SubpageTarget *t = &static_cast<SubpageMap *>(owner)->target[addr & PHYS_PAGE_MASK][w];
    IoMemReadFn *fn = t->read ? *t->read : nullptr;
    return fn ? fn(t->read_owner, addr + t->read_offset) : 0;
}
static inline void subpage_write(void *owner, phys_addr_t addr, uint32_t value, int w)
{
    const SubpageTarget *t = &static_cast<SubpageMap *>(owner)->target[addr & PHYS_PAGE_MASK][w];
    IoMemWriteFn *fn = t->write ? *t->write : nullptr;
    if (fn)
        fn(t->write_owner, addr + t->write_offset, value);
}
static uint32_t subpage_read_u8(void *o, phys_addr_t a) { return subpage_read(o, a, 0); }
static uint32_t subpage_read_u16(void *o, phys_addr_t a) { return subpage_read(o, a, 1); }
static uint32_t subpage_read_u32(void *o, phys_addr_t a) { return subpage_read(o, a, 2); }
static void subpage_write_u8(void *o, phys_addr_t a, uint32_t v) { subpage_write(o, a, v, 0); }
static void subpage_write_u16(void *o, phys_addr_t a, uint32_t v) { subpage_write(o, a, v, 1); }
static void subpage_write_u32(void *o, phys_addr_t a, uint32_t v) { subpage_write(o, a, v, 2); }
// Slot callbacks are not told their width, hence one wrapper per width. All six exist, so a
// sub-page slot never gets PAGE_FLAG_SUBWIDTH itself.
static IoMemReadFn *const subpage_reads[3] = {subpage_read_u8, subpage_read_u16, subpage_read_u32};
static IoMemWriteFn *const subpage_writes[3] = {subpage_write_u8, subpage_write_u16, subpage_write_u32};

// Offsets [first, last] take the callbacks that slot (code's) has; widths it
// lacks keep what they had, which gives a slot missing a width the seed's
// (unassigned) behaviour there.
static void subpage_register(SubpageMap *sp, uint32_t first, uint32_t last, uint32_t code, uint32_t offset)
{
    IoSlot *s = &io_slot_table[page_code_slot(code)];
    for (uint32_t i = first; i <= last; i++) {
        for (int w = 0; w < IO_WIDTHS; w++) {
            SubpageTarget *t = &sp->target[i][w];
            // Reads and writes are taken over independently, so a slot with only a read callback
            // for a width leaves the earlier write target in place.
            if (s->read[w]) {
                t->read = &s->read[w];
                t->read_owner = s->owner;
                t->read_offset = offset;
            }
            if (s->write[w]) {
                t->write = &s->write[w];
                t->write_owner = s->owner;
                t->write_offset = offset;
            }
        }
    }
}

// A sub-page record for the page of e, seeded over the whole page with the given
// code and device offset, its slot code stored in e. Null, with e unchanged and a
// message, when no slot is free.
static SubpageMap *subpage_create(PhysPageEntry *e, phys_addr_t page, uint32_t seed_code, uint32_t seed_offset)
{
    SubpageMap *sp = mem_new_zeroed<SubpageMap>();
    sp->base = page;
    int code = register_io_slot(subpage_reads, subpage_writes, sp);
    if (code == -1) {
        fprintf(stderr, "vexa: no free I/O memory slot for the shared page at 0x%" PRIx64 "\n", page);
        mem_free(sp);
        return nullptr;
    }
    // The caller passed the seed code by value, so the entry can be overwritten before seeding.
    // The device offset is left for the caller to zero.
    e->code = (uint32_t)code | PAGE_FLAG_SUBPAGE;
    subpage_register(sp, 0, PHYS_PAGE_MASK, seed_code, seed_offset);
    return sp;
}

// Handles the range page by page. A page that is covered whole by a slot with all widths, or fresh
// RAM, gets the code directly; other pages go through a sub-page record that keeps what the rest
// of the page had. Cached hints are dropped at the end and map_changed is told.
void map_physical_range(phys_addr_t start, uint32_t size, uint32_t code, uint32_t region_offset)
{
    if (code == IO_SLOT_INVALID) {
        // A failed register_io_slot: keep the old mapping rather than store a bogus code.
        fprintf(stderr, "vexa: map_physical_range: no I/O slot for 0x%" PRIx64 "+0x%x\n", start, size);
        return;
    }
    if (phys_mem_hooks.hovex_map_phys_range)
        phys_mem_hooks.hovex_map_phys_range(start, size, code);
    if (code == PAGE_CODE_UNASSIGNED)
        region_offset = (uint32_t)start;
    // Page offsets are added at access time, so only the page part is kept. A device mapped in
    // mid-page therefore sees offsets counted from the page start, not from start.
    region_offset &= ~(uint32_t)PHYS_PAGE_MASK;

    // A whole number of pages away from start, which the != test of the loop relies on. A size of
    // 0 maps nothing.
    phys_addr_t end = start + (((uint64_t)size + PHYS_PAGE_MASK) & ~(uint64_t)PHYS_PAGE_MASK);
    for (phys_addr_t addr = start; addr != end; addr += PHYS_PAGE_SIZE, region_offset += PHYS_PAGE_SIZE) {
        phys_addr_t page = addr & ~(phys_addr_t)PHYS_PAGE_MASK;
        // Byte bounds within this page. With start 0x1010 and size 0x1020 the first pass gives
        // 0x10 to 0xfff and the second, at 0x2010, gives 0 to 0x2f.
        uint32_t first = addr == start ? (uint32_t)(start & PHYS_PAGE_MASK) : 0;
        uint32_t last = start + size - addr >= PHYS_PAGE_SIZE ? PHYS_PAGE_MASK
                                                              : (uint32_t)((start + size - 1) & PHYS_PAGE_MASK);
        bool need_subpage = first > 0 || last < PHYS_PAGE_MASK || (code & PAGE_FLAG_SUBWIDTH);

        PhysPageEntry *e = phys_page_find(addr);
        if (e && e->code != PAGE_CODE_UNASSIGNED) {
            if (need_subpage) {
                SubpageMap *sp;
                // The page is already split: its slot's owner is the record, and only the new
                // offsets are overlaid. Seeding it again would wipe out the neighbours' ranges.
                if (e->code & PAGE_FLAG_SUBPAGE)
                    sp = static_cast<SubpageMap *>(io_slot_table[page_code_slot(e->code)].owner);
                else
                    sp = subpage_create(e, page, e->code, e->device_offset);
                if (sp) {
                    subpage_register(sp, first, last, code, region_offset);
                    // Each target adds its own device offset, so one left in the entry would be
                    // counted twice.
                    e->device_offset = 0;
                }
            } else {
                e->code = code;   // the device offset stays as it was
                if (page_code_is_ram_backed(code))
                    code += PHYS_PAGE_SIZE;
            }
            continue;
        }

        if (!e)
            e = phys_page_find_alloc(addr);
        if (!e)
            continue;   // beyond the map
        // Kept so that the page goes back to its previous state when no slot is free for the
        // sub-page record.
        PhysPageEntry old = *e;
        *e = {code, region_offset};
        // Fresh RAM is tested before the sub-page case, so it takes the whole page even if the
        // range covers only part of it. Its code advances by a page because it contains the RAM
        // offset; an I/O code stays the same for the whole range.
        if (page_code_is_ram_backed(code)) {
            code += PHYS_PAGE_SIZE;
        } else if (need_subpage) {
            // Bytes outside the range stay unassigned, and the page address as offset keeps them
            // addressed absolutely.
            SubpageMap *sp = subpage_create(e, page, PAGE_CODE_UNASSIGNED, (uint32_t)page);
            if (sp) {
                subpage_register(sp, first, last, code, region_offset);
                e->device_offset = 0;
            } else {
                *e = old;
            }
        }
    }
    // Hints hold host pointers derived from the old codes. Clearing sets the tags to 0, a value
    // that no filled hint has.
    memset(phys_page_hints, 0, sizeof phys_page_hints);
    if (phys_mem_hooks.map_changed)
        phys_mem_hooks.map_changed();
}

// Copies straight into host memory, past the slot callbacks, which is how ROM pages can be filled.
// Pages that are not RAM-backed are skipped without an error while the source still advances;
// dirty bytes and translated code are not touched.
void write_rom_bytes(phys_addr_t addr, const void *src, int len)
{
    const uint8_t *p = static_cast<const uint8_t *>(src);
    while (len > 0) {
        int piece = PHYS_PAGE_SIZE - (int)(addr & PHYS_PAGE_MASK);
        if (piece > len)
            piece = len;
        PhysPageEntry *e = phys_page_find(addr);
        if (e && page_code_is_ram_backed(e->code))
            memcpy(host_ptr_of_ram_offset((e->code & ~PHYS_PAGE_MASK) | (addr & PHYS_PAGE_MASK)), p, piece);
        addr += piece;
        p += piece;
        len -= piece;
    }
}

void note_mmio_range(phys_addr_t, uint32_t) {}
void forget_mmio_range(phys_addr_t, uint32_t) {}

// ---- RAM ----------------------------------------------------------------------
// With the accelerator's preallocated block, RAM offsets are offsets into it
// and there are no chunks.
static inline bool accel_ram(void) { return hovex_ram_block != nullptr; }

int try_allocate_guest_ram(uint64_t size, ram_addr_t *offset)
{
    uint64_t rounded = (size + PHYS_PAGE_MASK) & ~(uint64_t)PHYS_PAGE_MASK;
    // RAM offsets share a 32-bit page code with the slot bits, so the total is limited to 4 GB.
    // The cast keeps the addition from wrapping at 32 bits.
    if ((uint64_t)last_ram_offset + rounded > ((uint64_t)1 << 32))
        return -ENOMEM;
    // The memory and its dirty bytes already exist, so an allocation only advances the offset.
    if (accel_ram()) {
        if ((uint64_t)last_ram_offset + size > hovex_ram_block_size)
            return -ENOMEM;
        *offset = last_ram_offset;
        last_ram_offset += (uint32_t)rounded;
        return 0;
    }
    // An empty request succeeds without a chunk, and the next allocation gets the same offset.
    if (rounded == 0) {
        *offset = last_ram_offset;
        return 0;
    }
    // Mapped before any state changes, so a failure leaves the offset, the dirty bytes and the
    // chunk list as they were.
    uint8_t *host = static_cast<uint8_t *>(host_map_pages(rounded));
    if (!host)
        return -ENOMEM;
    size_t old_pages = last_ram_offset >> PHYS_PAGE_BITS;
    size_t new_pages = (last_ram_offset + rounded) >> PHYS_PAGE_BITS;
    // Only the new tail is initialised, as fully dirty. Adding 4 MB to 8 MB grows the array from
    // 2048 to 3072 bytes and sets the last 1024.
    ram_dirty_bytes = static_cast<uint8_t *>(mem_realloc(ram_dirty_bytes, new_pages));
    memset(ram_dirty_bytes + old_pages, DIRTY_ALL, new_pages - old_pages);

    RamChunk *c = mem_new_zeroed<RamChunk>();
    c->host = host;
    c->offset = last_ram_offset;
    c->length = (uint32_t)rounded;
    c->next = ram_chunks;
    ram_chunks = c;
    *offset = last_ram_offset;
    last_ram_offset += (uint32_t)rounded;
    return 0;
}

const char *ram_alloc_failure_message(uint64_t size)
{
    // Static storage: the caller must not free it, and the next call overwrites it.
    static char msg[320];
    snprintf(msg, sizeof msg,
             "vexa: cannot allocate %" PRIu64 " MiB of guest RAM: the host process has no room for it "
             "(guest RAM and the code buffer must fit together in about 2.5 GiB); use a smaller -m\n",
             size >> 20);
    return msg;
}

// Does not return on failure, so callers need no error check.
ram_addr_t allocate_guest_ram(uint64_t size)
{
    ram_addr_t offset;
    if (try_allocate_guest_ram(size, &offset) == 0)
        return offset;
    if (accel_ram()) {
        fprintf(stderr, "Not enough memory (requested_size = %" PRIu64 ", max memory = %" PRIu64 ")\n",
                size, hovex_ram_block_size);
        abort();
    }
    fputs(ram_alloc_failure_message(size), stderr);
    exit(1);
}

// Ends the program for an offset outside RAM instead of returning null. A lookup may relink the
// chunk list, so it must not be called while walking ram_chunks.
uint8_t *host_ptr_of_ram_offset(ram_addr_t offset)
{
    if (accel_ram()) {
        if (offset < hovex_ram_block_size)
            return static_cast<uint8_t *>(hovex_ram_block) + offset;
    } else {
        RamChunk **link = &ram_chunks, **prev_link = nullptr;
        for (RamChunk *c = *link; c; prev_link = link, link = &c->next, c = *link) {
            // The subtraction is unsigned: an offset below the chunk wraps to a huge number, so
            // this one comparison rejects both sides.
            if (offset - c->offset >= c->length)
                continue;
            // Swaps the found chunk with its predecessor, so frequently used chunks drift to the
            // front. Looking up C in A, B, C leaves A, C, B; a chunk already at the head stays.
            if (prev_link) {   // one place toward the head
                RamChunk *prev = *prev_link;
                prev->next = c->next;
                c->next = prev;
                *prev_link = c;
            }
            return c->host + (offset - c->offset);
        }
    }
    fprintf(stderr, "Bad ram offset %" PRIx64 "\n", (uint64_t)offset);
    abort();
}

// The inverse of host_ptr_of_ram_offset, but it leaves the list order alone. A pointer outside
// guest RAM ends the program.
ram_addr_t ram_offset_of_host_ptr(const void *ptr)
{
    const uint8_t *p = static_cast<const uint8_t *>(ptr);
    if (accel_ram()) {
        const uint8_t *base = static_cast<const uint8_t *>(hovex_ram_block);
        if (p >= base && (uint64_t)(p - base) < hovex_ram_block_size)
            return (ram_addr_t)(p - base);
    } else {
        for (RamChunk *c = ram_chunks; c; c = c->next)
            if (p >= c->host && p - c->host < (ptrdiff_t)c->length)
                return c->offset + (ram_addr_t)(p - c->host);
    }
    fprintf(stderr, "Bad ram pointer %p\n", ptr);
    abort();
}

// ---- Dirty bytes --------------------------------------------------------------
static int migration_tracking;

void clear_dirty_flags(uint64_t start, uint64_t end, uint8_t mask)
{
    // Widened to whole pages, since there is one dirty byte per page: 0x1800 to 0x2001 becomes
    // 0x1000 to 0x3000. An empty range returns before any lookup.
    start &= ~(uint64_t)PHYS_PAGE_MASK;
    end = (end + PHYS_PAGE_MASK) & ~(uint64_t)PHYS_PAGE_MASK;
    if (start >= end)
        return;
    if (phys_mem_hooks.hovex_set_notdirty)
        for (uint64_t a = start; a < end; a += PHYS_PAGE_SIZE)
            phys_mem_hooks.hovex_set_notdirty(a);
    for (uint64_t a = start; a < end; a += PHYS_PAGE_SIZE)
        ram_dirty_bytes[a >> PHYS_PAGE_BITS] &= (uint8_t)~mask;

    uint8_t *host_start = host_ptr_of_ram_offset((ram_addr_t)start);
    // Looks up the last byte, not end, which may lie past all RAM and would end the program.
    uint8_t *host_last = host_ptr_of_ram_offset((ram_addr_t)(end - 1));
    if ((uint64_t)(host_last - host_start) + 1 != end - start)
        abort();   // a range over two chunks that are not adjacent in host memory
    // Takes one host range, hence the contiguity check above. Stores to these pages then have to
    // go through the notdirty handlers, which set the cleared bits again.
    if (phys_mem_hooks.tlb_set_notdirty)
        phys_mem_hooks.tlb_set_notdirty((uintptr_t)host_start, (uint32_t)(end - start));
}

// Clears the code bit alone, so the next store that reaches notdirty_write calls code_page_write
// first.
void protect_code_page_range(uint64_t start, uint64_t end) { clear_dirty_flags(start, end, DIRTY_CODE); }

int sync_dirty_bytes(uint64_t, uint64_t) { return 0; }

// Only records the flag. It takes effect in ram_stored, where quiet stores skip the dirty
// accounting while it is 0.
int set_migration_tracking(int enable)
{
    migration_tracking = enable;
    return 0;
}
int get_migration_tracking(void) { return migration_tracking; }
