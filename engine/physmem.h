// Guest physical memory: RAM chunks and their dirty bytes, the physical page
// map, I/O memory slots with sub-page dispatch, physical access for DMA, the
// firmware loaders and the debugger, and zero-copy mapping with one bounce
// buffer. Built once for both programs: guest physical addresses are 64-bit
// (phys_addr_t) in both, and RAM offsets are 32-bit.
//
// Everything here runs on the main thread; device callbacks run synchronously
// inside guest memory accesses.
#pragma once
#include <cstddef>
#include <cstdint>

struct GuestCpuState;

typedef uint64_t phys_addr_t;   // guest physical address
typedef uint32_t ram_addr_t;    // offset in the linear space of all RAM chunks

constexpr int PHYS_PAGE_BITS = 12;
constexpr uint32_t PHYS_PAGE_SIZE = 4096;
constexpr uint32_t PHYS_PAGE_MASK = 0xfff;   // in-page offset bits
constexpr int PHYS_ADDR_BITS = 40;           // the map covers [0, 1 << 40); beyond is unassigned

// ---- Page codes -------------------------------------------------------------
// The u32 stored in a PhysPageEntry, in the I/O TLB and passed to
// map_physical_range:
//   bits 12-31  RAM offset of the page (RAM, ROM and ROM-device codes)
//   bits 3-11   I/O slot index (0-511)
//   bit 2       PAGE_FLAG_SUBWIDTH: the slot lacks a callback for some width
//   bit 1       PAGE_FLAG_SUBPAGE: the slot is a SubpageMap
//   bit 0       PAGE_FLAG_ROMDEV: reads from RAM at the RAM offset, writes to the slot
enum : uint32_t {
    PAGE_FLAG_ROMDEV = 0x1,
    PAGE_FLAG_SUBPAGE = 0x2,
    PAGE_FLAG_SUBWIDTH = 0x4,

    PAGE_CODE_RAM = 0,           // reads and writes RAM (dirty and code handling)
    PAGE_CODE_ROM = 8,           // slot 1: reads RAM, writes dropped
    PAGE_CODE_UNASSIGNED = 16,   // slot 2: reads 0, writes dropped
    PAGE_CODE_NOTDIRTY = 24,     // slot 3: not-dirty RAM writes; I/O TLB only, never in the map
    PAGE_CODE_RESERVED = 32,     // slot 4: nothing registered
    IO_SLOT_WATCH = 40,          // slot 5: watchpoint pages (I/O TLB only)

    IO_SLOT_INVALID = 0xffffffff,   // register_io_slot found no free slot; never a page code
};

// RAM-backed codes (RAM, ROM, ROM device) have a RAM offset in their high bits.
static inline bool page_code_is_ram_backed(uint32_t code)
{
    return (code & PHYS_PAGE_MASK) <= PAGE_CODE_ROM || (code & PAGE_FLAG_ROMDEV);
}
static inline int page_code_slot(uint32_t code) { return (code & PHYS_PAGE_MASK) >> 3; }

// One per 4 KB physical page.
struct PhysPageEntry {
    uint32_t code;            // page code
    uint32_t device_offset;   // page aligned; added to the in-page offset to form the
                              // address the slot's callbacks receive
};
static_assert(sizeof(PhysPageEntry) == 8);

// Entry of the page holding addr, or null when its leaf was never created
// (the page then behaves as PAGE_CODE_UNASSIGNED with device offset = its address).
PhysPageEntry *phys_page_find(phys_addr_t addr);

// Recently found pages with the host address of RAM-backed ones, so that page
// walks, TLB fills and physical loads skip the map and chunk lookups. Direct
// mapped; every map change empties it (entries never move, only codes change).
struct PhysPageHint {
    phys_addr_t tag;          // page | 1; 0 when empty
    PhysPageEntry *entry;     // as phys_page_find
    uint8_t *host;            // host address of the page when its code is RAM-backed, else null
};
constexpr int PHYS_PAGE_HINTS = 256;
extern PhysPageHint phys_page_hints[PHYS_PAGE_HINTS];
const PhysPageHint *phys_page_hint_fill(phys_addr_t addr);
static inline const PhysPageHint *phys_page_hint(phys_addr_t addr)
{
    const PhysPageHint *h = &phys_page_hints[(addr >> PHYS_PAGE_BITS) & (PHYS_PAGE_HINTS - 1)];
    if (h->tag == ((addr & ~(phys_addr_t)PHYS_PAGE_MASK) | 1))
        return h;
    return phys_page_hint_fill(addr);
}
// The page code of addr's entry, PAGE_CODE_UNASSIGNED when there is none.
// Passing the code back to map_physical_range restores the mapping.
uint32_t physical_page_code(phys_addr_t addr);

// ---- I/O memory slots ---------------------------------------------------------
constexpr int IO_SLOT_COUNT = 512;
constexpr int IO_WIDTHS = 4;   // 0 byte, 1 16-bit, 2 32-bit, 3 unused

// addr: the page's device offset plus the offset within the page; for a range
// mapped from a page-aligned start that is the offset from the range's start.
typedef uint32_t IoMemReadFn(void *owner, phys_addr_t addr);
typedef void IoMemWriteFn(void *owner, phys_addr_t addr, uint32_t value);

// What a device hands to register_io_slot; any member may be null.
struct IoMemCallbacks {
    IoMemReadFn *read[3];     // byte, 16-bit, 32-bit
    IoMemWriteFn *write[3];   // byte, 16-bit, 32-bit
    void *owner;
};

struct IoSlot {
    IoMemReadFn *read[IO_WIDTHS];
    IoMemWriteFn *write[IO_WIDTHS];
    void *owner;
    uint8_t used;             // 1 while registered
};
extern IoSlot io_slot_table[IO_SLOT_COUNT];

// First free slot gets the callbacks; returns index << 3, with PAGE_FLAG_SUBWIDTH
// when any of the six callbacks is null (those widths then behave as unassigned),
// or -1 (IO_SLOT_INVALID as u32) when all 512 slots are in use.
int register_io_slot(IoMemReadFn *const read[3], IoMemWriteFn *const write[3], void *owner);
static inline int register_io_slot(const IoMemCallbacks *cb)
{
    return register_io_slot(cb->read, cb->write, cb->owner);
}
// The slot (code >> 3) gets the unassigned callbacks back, owner null, and is free.
// A code of -1 is ignored.
void release_io_slot(int code);

// Dispatch to a slot's callback of one width (0 byte, 1 16-bit, 2 32-bit); an
// empty callback behaves as unassigned (reads 0, writes dropped).
static inline uint32_t io_slot_read(int slot, int width, phys_addr_t addr)
{
    const IoSlot *s = &io_slot_table[slot];
    return s->read[width] ? s->read[width](s->owner, addr) : 0;
}
static inline void io_slot_write(int slot, int width, phys_addr_t addr, uint32_t value)
{
    const IoSlot *s = &io_slot_table[slot];
    if (s->write[width])
        s->write[width](s->owner, addr, value);
}

// Callbacks of the fixed slots.
uint32_t unassigned_read_u8(void *owner, phys_addr_t addr);    // 0
uint32_t unassigned_read_u16(void *owner, phys_addr_t addr);   // 0
uint32_t unassigned_read_u32(void *owner, phys_addr_t addr);   // 0
void unassigned_write_u8(void *owner, phys_addr_t addr, uint32_t value);    // dropped
void unassigned_write_u16(void *owner, phys_addr_t addr, uint32_t value);
void unassigned_write_u32(void *owner, phys_addr_t addr, uint32_t value);
// Not-dirty RAM writes: addr is a RAM offset (the TLB fill stores a RAM page's
// offset with PAGE_CODE_NOTDIRTY in the I/O TLB).
void notdirty_write_u8(void *owner, phys_addr_t addr, uint32_t value);
void notdirty_write_u16(void *owner, phys_addr_t addr, uint32_t value);
void notdirty_write_u32(void *owner, phys_addr_t addr, uint32_t value);
// Watch slot 32-bit write: check_watchpoint(addr & 0xfff, ~3, write), then
// phys_store_u32. addr is an absolute physical address.
void watch_write_u32(void *owner, phys_addr_t addr, uint32_t value);

// ---- The physical map ---------------------------------------------------------
// Maps [start, start + size) to code, page by page: a RAM-backed code advances its
// RAM offset by 4096 per page; an I/O slot code sends accesses to the slot with
// addresses region_offset (rounded down to 4096; every caller passes 0) plus the
// offset from start. PAGE_CODE_UNASSIGNED unmaps. Partial pages and slots that
// lack a width are dispatched per byte through a sub-page record. Ends by emptying
// every CPU's soft TLB and jump cache. A code of -1 is refused with a message.
void map_physical_range(phys_addr_t start, uint32_t size, uint32_t code, uint32_t region_offset);
// Copies into RAM, ROM and ROM-device pages only (firmware and kernel loaders);
// other pages are skipped. No dirty byte, code invalidation or TLB is touched.
void write_rom_bytes(phys_addr_t addr, const void *src, int len);
// Empty hooks the display and PCI code call when they map or unmap registers.
void note_mmio_range(phys_addr_t start, uint32_t size);
void forget_mmio_range(phys_addr_t start, uint32_t size);

// ---- Guest RAM --------------------------------------------------------------
// A RAM chunk: one host allocation addressed through the linear RAM offsets.
struct RamChunk {
    uint8_t *host;          // page aligned
    ram_addr_t offset;      // first RAM offset
    uint32_t length;        // bytes, a multiple of 4096
    RamChunk *next;         // newest first; lookups move a hit one place toward the head
};
extern RamChunk *ram_chunks;
extern ram_addr_t last_ram_offset;   // next free RAM offset; offsets are never reused

// New guest RAM of size bytes rounded up to 4096, all dirty bytes 0xff.
// 0 and the RAM offset in *offset, or -ENOMEM when the host cannot provide it
// (a 32-bit process has room for about 2.5 GiB of RAM and code buffer together)
// or the RAM offsets would pass 4 GiB; nothing is printed and *offset is untouched.
int try_allocate_guest_ram(uint64_t size, ram_addr_t *offset);
// The same for the board: on failure prints ram_alloc_failure_message() on
// standard error and ends the program with exit code 1 (a configuration error).
ram_addr_t allocate_guest_ram(uint64_t size);
// "vexa: cannot allocate %llu MiB of guest RAM: ..." for size, in a static buffer.
const char *ram_alloc_failure_message(uint64_t size);

// Host pointer of a RAM offset; "Bad ram offset %llx\n" and abort when no chunk holds it.
uint8_t *host_ptr_of_ram_offset(ram_addr_t offset);
// RAM offset of a host pointer into guest RAM; "Bad ram pointer %p\n" and abort otherwise.
ram_addr_t ram_offset_of_host_ptr(const void *ptr);

// ---- Dirty bytes ------------------------------------------------------------
// One per RAM page (RAM offset >> 12). New RAM starts at 0xff. Engine stores OR in
// DIRTY_ALL_BUT_CODE; DIRTY_CODE is set again only by the block cache when a page
// holds no more translated code. Devices that write RAM through a host pointer
// set the page's byte to 0xff themselves.
enum : uint8_t {
    DIRTY_DISPLAY = 0x01,      // display adapters clear it after redrawing
    DIRTY_CODE = 0x02,         // clear: the page holds translated code
    DIRTY_MIGRATION = 0x08,    // RAM save clears it after sending the page
    DIRTY_ALL_BUT_CODE = 0xfd,
    DIRTY_ALL = 0xff,
};
extern uint8_t *ram_dirty_bytes;

static inline uint8_t ram_dirty_get(ram_addr_t offset) { return ram_dirty_bytes[offset >> PHYS_PAGE_BITS]; }
static inline bool ram_dirty_test(ram_addr_t offset, uint8_t flags)
{
    return ram_dirty_bytes[offset >> PHYS_PAGE_BITS] & flags;
}
static inline bool ram_page_fully_dirty(ram_addr_t offset) { return ram_dirty_get(offset) == DIRTY_ALL; }
static inline void ram_dirty_set_all(ram_addr_t offset) { ram_dirty_bytes[offset >> PHYS_PAGE_BITS] = DIRTY_ALL; }

// Clears mask in the dirty bytes of the pages of [start, end) (rounded out to
// pages) and makes every CPU's TLB send the next store to those pages through the
// not-dirty path. The range must be contiguous in host memory (abort otherwise).
void clear_dirty_flags(uint64_t start, uint64_t end, uint8_t mask);
// clear_dirty_flags with DIRTY_CODE: the block cache, when a page gets its first block.
void protect_code_page_range(uint64_t start, uint64_t end);
// No effect; display adapters and RAM save call it before they read dirty bytes. 0.
int sync_dirty_bytes(uint64_t start, uint64_t end);
// While on, phys_store_u32_quiet also does the dirty and code handling (RAM save).
int set_migration_tracking(int enable);   // 0
int get_migration_tracking(void);

// ---- Physical access ----------------------------------------------------------
// Copies between buf and guest physical memory page by page: RAM directly (writes
// invalidate translated code and set the dirty bytes), other pages through their
// slot's callbacks, each access the widest of 4, 2 or 1 bytes that the remaining
// length and the device address's alignment allow, in host (little-endian) order.
void phys_memory_access(phys_addr_t addr, void *buf, int len, int is_write);

// Little-endian fixed-width access. RAM and ROM directly, other pages through one
// callback of the width (64 bits as two 32-bit accesses, low half first). An
// access that crosses a page is carried out as phys_memory_access does, so it
// never runs past the end of a RAM chunk.
uint32_t phys_load_u8(phys_addr_t addr);
uint32_t phys_load_u16(phys_addr_t addr);
uint32_t phys_load_u32(phys_addr_t addr);
uint64_t phys_load_u64(phys_addr_t addr);
void phys_store_u8(phys_addr_t addr, uint32_t value);
void phys_store_u16(phys_addr_t addr, uint32_t value);
void phys_store_u32(phys_addr_t addr, uint32_t value);
void phys_store_u64(phys_addr_t addr, uint64_t value);
// Page-walk accessed and dirty bits: on RAM the dirty and code handling happens
// only under migration tracking.
void phys_store_u32_quiet(phys_addr_t addr, uint32_t value);
// On RAM never any dirty or code handling.
void phys_store_u64_quiet(phys_addr_t addr, uint64_t value);

// Through the CPU's page tables, without faults or TLB fills: 0, or -1 at the first
// page without a translation (earlier pages stay done). Reads go through
// phys_memory_access (device registers with their side effects); writes reach
// RAM-backed pages only (ROM can be patched) and touch no dirty byte.
// Built per guest word size (it calls the x86 debugger page walk).
int debug_memory_access(GuestCpuState *cpu, uint64_t vaddr, void *buf, int len, int is_write);
// The common part, with the page walk given: translate(cpu, page) returns the
// physical page address or all ones.
typedef uint64_t DebugTranslateFn(GuestCpuState *cpu, uint64_t vaddr_page);
int debug_memory_access_with(DebugTranslateFn *translate, GuestCpuState *cpu, uint64_t vaddr,
                             void *buf, int len, int is_write);

// ---- Zero-copy mapping ----------------------------------------------------------
// Host pointer to a run of host-contiguous plain RAM pages from addr, *len cut to
// the run; or, when the first page is anything else, the one 4096-byte bounce
// buffer standing for the rest of that page (filled from the guest unless
// is_write). Null and *len = 0 when that buffer is in use.
void *map_guest_memory(phys_addr_t addr, uint64_t *len, int is_write);
// Ends a mapping: bounce buffer: writes back the first accessed bytes when
// is_write, frees it and runs every map waiter once; RAM: when is_write,
// invalidates code and sets the dirty bytes of the accessed bytes.
void unmap_guest_memory(void *ptr, uint64_t len, int is_write, uint64_t accessed);

struct MapWaiter {
    void *opaque;
    void (*callback)(void *opaque);
    MapWaiter *next;
    MapWaiter *prev;
};
// New waiter at the head of the list; its callback runs once, when the bounce
// buffer is next released, and then it is freed. Callbacks should only schedule
// work (a waiter added by a callback runs in the same pass).
MapWaiter *add_map_waiter(void *opaque, void (*callback)(void *opaque));
void remove_map_waiter(MapWaiter *waiter);   // unlink and free

// ---- Start-up and the hooks into the TLB, block cache and debug points --------
// The map, the dirty bytes and the slots are common code; the soft TLB, the block
// cache and the watchpoints are built per guest word size. They meet through this
// record, which the engine start-up fills before phys_memory_init. Null members
// do nothing (before the CPU side exists, and in unit tests).
struct PhysMemHooks {
    // Every change of the map: every CPU's running block cleared, soft TLB and
    // jump cache emptied, tlb_flush_count counted.
    void (*map_changed)(void);
    // Drop translated code in [start, end) (RAM offsets, within one page).
    void (*invalidate_code_range)(uint64_t start, uint64_t end, int is_cpu_write);
    // A CPU store of width bytes to a page whose dirty byte lacks DIRTY_CODE
    // (not-dirty handler): check the page's code bitmap and invalidate.
    void (*code_page_write)(ram_addr_t offset, int width);
    // clear_dirty_flags: set TLB_NOTDIRTY in every CPU's plain RAM write entries
    // whose host page lies in [host_start, host_start + length).
    void (*tlb_set_notdirty)(uintptr_t host_start, uint32_t length);
    // Not-dirty write made the page fully dirty: drop TLB_NOTDIRTY from the
    // executing CPU's entries for the page of its I/O vaddr.
    void (*tlb_clear_notdirty)(void);
    // Watch slot accesses: check_watchpoint(offset in page, length mask, 1 read / 2 write).
    void (*check_watchpoint)(uint32_t offset, int32_t len_mask, int kind);
    // The watch slot's byte and 16-bit callbacks and its 32-bit read.
    IoMemReadFn *watch_read[3];
    IoMemWriteFn *watch_write[2];
    // Accelerator (only set while the first CPU runs under it).
    void (*hovex_map_phys_range)(phys_addr_t start, uint32_t size, uint32_t code);
    void (*hovex_set_notdirty)(phys_addr_t page);
    void (*hovex_note_page_modified)(ram_addr_t offset);
};
extern PhysMemHooks phys_mem_hooks;

// Once, from the engine start-up: the map root, the fixed slots 0-4 and the watch
// slot (IO_SLOT_WATCH) and, with the accelerator's preallocated RAM
// (hovex_ram_block), its dirty bytes. Later calls do nothing.
void phys_memory_init(void);
