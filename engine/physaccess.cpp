// Access to guest memory by physical address for everything that is not
// generated code: DMA, page-table and descriptor accesses of the CPU helpers,
// loaders, the monitor and the debugger; and zero-copy mapping for DMA with one
// bounce buffer for pages that are not RAM.
#include <cstdint>
#include <cstring>
#include "engine/physmem.h"
#include "runtime/cutils.h"

// How a RAM store is accounted: normally it drops translated code and marks
// the page dirty; quiet stores (page-walk bits) do that only under migration
// tracking; raw stores never.
enum StoreKind { STORE_NORMAL, STORE_QUIET, STORE_RAW };

// Where a physical address lands: its page code and the address its slot's
// callbacks receive. A page without an entry is unassigned, addressed absolutely.
struct PageTarget {
    uint32_t code;
    phys_addr_t dev_addr;
    uint8_t *host;   // of addr, when the code is RAM-backed
};
static inline PageTarget resolve(phys_addr_t addr)
{
    const PhysPageHint *h = phys_page_hint(addr);
    const PhysPageEntry *e = h->entry;
    if (!e)
        return {PAGE_CODE_UNASSIGNED, addr, nullptr};
    return {e->code, e->device_offset + (addr & PHYS_PAGE_MASK), h->host + (addr & PHYS_PAGE_MASK)};
}
static inline ram_addr_t ram_offset(uint32_t code, phys_addr_t addr)
{
    return (code & ~PHYS_PAGE_MASK) + (uint32_t)(addr & PHYS_PAGE_MASK);
}
static inline bool crosses_page(phys_addr_t addr, int len) { return (addr & PHYS_PAGE_MASK) + len > PHYS_PAGE_SIZE; }

// A store of len bytes at RAM offset off, within one page, has landed.
static void ram_stored(ram_addr_t off, uint32_t len, StoreKind kind)
{
    if (kind == STORE_RAW || (kind == STORE_QUIET && !get_migration_tracking()))
        return;
    if (ram_page_fully_dirty(off))
        return;
    if (phys_mem_hooks.invalidate_code_range)
        phys_mem_hooks.invalidate_code_range(off, (uint64_t)off + len, 0);
    ram_dirty_bytes[off >> PHYS_PAGE_BITS] |= DIRTY_ALL_BUT_CODE;
}

// The widest access (4, 2, 1 bytes) that the remaining length and the device
// address's alignment allow, as a width index.
static inline int io_width(phys_addr_t dev_addr, int left)
{
    if (left >= 4 && (dev_addr & 3) == 0)
        return 2;
    if (left >= 2 && (dev_addr & 1) == 0)
        return 1;
    return 0;
}

// One piece of an access that stays within a page.
static void access_in_page(phys_addr_t addr, uint8_t *buf, int len, bool is_write, StoreKind kind)
{
    PageTarget t = resolve(addr);
    if (is_write && (t.code & PHYS_PAGE_MASK) == PAGE_CODE_RAM) {
        memcpy(t.host, buf, len);
        ram_stored(ram_offset(t.code, addr), len, kind);
        return;
    }
    if (!is_write && page_code_is_ram_backed(t.code)) {
        memcpy(buf, t.host, len);
        return;
    }
    int slot = page_code_slot(t.code);
    while (len > 0) {
        int w = io_width(t.dev_addr, len);
        int n = 1 << w;
        uint32_t v = 0;
        if (is_write) {
            memcpy(&v, buf, n);
            io_slot_write(slot, w, t.dev_addr, v);
        } else {
            v = io_slot_read(slot, w, t.dev_addr);
            memcpy(buf, &v, n);
        }
        t.dev_addr += n;
        buf += n;
        len -= n;
    }
}

static void access_pages(phys_addr_t addr, void *buf, int len, bool is_write, StoreKind kind)
{
    uint8_t *p = static_cast<uint8_t *>(buf);
    while (len > 0) {
        int piece = PHYS_PAGE_SIZE - (int)(addr & PHYS_PAGE_MASK);
        if (piece > len)
            piece = len;
        access_in_page(addr, p, piece, is_write, kind);
        addr += piece;
        p += piece;
        len -= piece;
    }
}

void phys_memory_access(phys_addr_t addr, void *buf, int len, int is_write)
{
    access_pages(addr, buf, len, is_write, STORE_NORMAL);
}

// ---- Fixed-width access ---------------------------------------------------------
// Guest-supplied addresses (DMA descriptors, virtio rings) may cross a page:
// those accesses go piecewise so that they never run past a RAM chunk.
uint32_t phys_load_u8(phys_addr_t addr)
{
    uint8_t v;
    access_pages(addr, &v, 1, false, STORE_NORMAL);
    return v;
}

uint32_t phys_load_u16(phys_addr_t addr)
{
    uint16_t v;
    access_pages(addr, &v, 2, false, STORE_NORMAL);
    return v;
}

uint32_t phys_load_u32(phys_addr_t addr)
{
    uint32_t v;
    if (crosses_page(addr, 4)) {
        access_pages(addr, &v, 4, false, STORE_NORMAL);
        return v;
    }
    PageTarget t = resolve(addr);
    if (page_code_is_ram_backed(t.code)) {
        memcpy(&v, t.host, 4);
        return v;
    }
    return io_slot_read(page_code_slot(t.code), 2, t.dev_addr);
}

uint64_t phys_load_u64(phys_addr_t addr)
{
    uint64_t v;
    if (crosses_page(addr, 8)) {
        access_pages(addr, &v, 8, false, STORE_NORMAL);
        return v;
    }
    PageTarget t = resolve(addr);
    if (page_code_is_ram_backed(t.code)) {
        memcpy(&v, t.host, 8);
        return v;
    }
    int slot = page_code_slot(t.code);
    uint64_t lo = io_slot_read(slot, 2, t.dev_addr);
    uint64_t hi = io_slot_read(slot, 2, t.dev_addr + 4);
    return lo | hi << 32;
}

void phys_store_u8(phys_addr_t addr, uint32_t value)
{
    uint8_t v = (uint8_t)value;
    access_pages(addr, &v, 1, true, STORE_NORMAL);
}

void phys_store_u16(phys_addr_t addr, uint32_t value)
{
    uint16_t v = (uint16_t)value;
    access_pages(addr, &v, 2, true, STORE_NORMAL);
}

void phys_store_u64(phys_addr_t addr, uint64_t value)
{
    access_pages(addr, &value, 8, true, STORE_NORMAL);
}

static void store_u32(phys_addr_t addr, uint32_t value, StoreKind kind)
{
    if (crosses_page(addr, 4)) {
        access_pages(addr, &value, 4, true, kind);
        return;
    }
    PageTarget t = resolve(addr);
    if ((t.code & PHYS_PAGE_MASK) != PAGE_CODE_RAM) {
        io_slot_write(page_code_slot(t.code), 2, t.dev_addr, value);
        return;
    }
    memcpy(t.host, &value, 4);
    ram_stored(ram_offset(t.code, addr), 4, kind);
}

void phys_store_u32(phys_addr_t addr, uint32_t value) { store_u32(addr, value, STORE_NORMAL); }
void phys_store_u32_quiet(phys_addr_t addr, uint32_t value) { store_u32(addr, value, STORE_QUIET); }

void phys_store_u64_quiet(phys_addr_t addr, uint64_t value)
{
    if (crosses_page(addr, 8)) {
        access_pages(addr, &value, 8, true, STORE_RAW);
        return;
    }
    PageTarget t = resolve(addr);
    if ((t.code & PHYS_PAGE_MASK) == PAGE_CODE_RAM) {
        memcpy(t.host, &value, 8);
        return;
    }
    int slot = page_code_slot(t.code);
    io_slot_write(slot, 2, t.dev_addr, (uint32_t)value);
    io_slot_write(slot, 2, t.dev_addr + 4, (uint32_t)(value >> 32));
}

void watch_write_u32(void *, phys_addr_t addr, uint32_t value)
{
    if (phys_mem_hooks.check_watchpoint)
        phys_mem_hooks.check_watchpoint((uint32_t)(addr & PHYS_PAGE_MASK), ~3, 2);
    phys_store_u32(addr, value);
}

// ---- Debugger access ------------------------------------------------------------
int debug_memory_access_with(DebugTranslateFn *translate, GuestCpuState *cpu, uint64_t vaddr,
                             void *buf, int len, int is_write)
{
    uint8_t *p = static_cast<uint8_t *>(buf);
    while (len > 0) {
        uint64_t page = vaddr & ~(uint64_t)PHYS_PAGE_MASK;
        uint64_t phys = translate(cpu, page);
        if (phys & PHYS_PAGE_MASK)   // all ones (of either word size): no translation
            return -1;
        int piece = PHYS_PAGE_SIZE - (int)(vaddr & PHYS_PAGE_MASK);
        if (piece > len)
            piece = len;
        phys_addr_t paddr = phys + (vaddr & PHYS_PAGE_MASK);
        if (is_write)
            write_rom_bytes(paddr, p, piece);   // RAM-backed pages only, no dirty bytes
        else
            phys_memory_access(paddr, p, piece, 0);
        vaddr += piece;
        p += piece;
        len -= piece;
    }
    return 0;
}

// ---- Zero-copy mapping ----------------------------------------------------------
// The one bounce buffer: free while buffer is null.
static struct {
    uint8_t *buffer;
    phys_addr_t addr;
    uint32_t len;    // never past the end of its page
} bounce;
static MapWaiter *map_waiters;   // newest first

void *map_guest_memory(phys_addr_t addr, uint64_t *len, int is_write)
{
    uint64_t left = *len, done = 0;
    uint8_t *result = nullptr;
    while (left > 0) {
        uint64_t piece = PHYS_PAGE_SIZE - (addr & PHYS_PAGE_MASK);
        if (piece > left)
            piece = left;
        const PhysPageHint *h = phys_page_hint(addr);
        const PhysPageEntry *e = h->entry;
        uint8_t *ptr;
        if (!e || (e->code & PHYS_PAGE_MASK) != PAGE_CODE_RAM) {
            if (done > 0 || bounce.buffer)
                break;
            bounce.buffer = static_cast<uint8_t *>(host_pages_alloc(PHYS_PAGE_SIZE));
            bounce.addr = addr;
            bounce.len = (uint32_t)piece;
            if (!is_write)
                phys_memory_access(addr, bounce.buffer, (int)piece, 0);
            result = bounce.buffer;
            done = piece;
            break;   // a bounce mapping stands for one page piece only
        }
        ptr = h->host + (addr & PHYS_PAGE_MASK);
        if (done > 0 && result + done != ptr)
            break;   // not contiguous in host memory
        if (done == 0)
            result = ptr;
        done += piece;
        addr += piece;
        left -= piece;
    }
    *len = done;
    return done ? result : nullptr;
}

void unmap_guest_memory(void *ptr, uint64_t len, int is_write, uint64_t accessed)
{
    if (accessed > len)
        accessed = len;
    if (ptr && ptr == bounce.buffer) {
        if (is_write)
            phys_memory_access(bounce.addr, bounce.buffer, (int)(accessed < bounce.len ? accessed : bounce.len), 1);
        host_pages_free(bounce.buffer);
        bounce.buffer = nullptr;
        // Each waiter runs once; one that a callback adds goes to the head and
        // so runs in this same pass.
        while (MapWaiter *w = map_waiters) {
            map_waiters = w->next;
            if (map_waiters)
                map_waiters->prev = nullptr;
            w->next = nullptr;
            w->callback(w->opaque);
            mem_free(w);
        }
        return;
    }
    if (!is_write)
        return;
    // Page by page: a host-contiguous run may span two RAM chunks.
    uint8_t *p = static_cast<uint8_t *>(ptr);
    while (accessed > 0) {
        ram_addr_t off = ram_offset_of_host_ptr(p);
        uint64_t piece = PHYS_PAGE_SIZE - (off & PHYS_PAGE_MASK);
        if (piece > accessed)
            piece = accessed;
        ram_stored(off, (uint32_t)piece, STORE_NORMAL);
        p += piece;
        accessed -= piece;
    }
}

MapWaiter *add_map_waiter(void *opaque, void (*callback)(void *opaque))
{
    MapWaiter *w = mem_new_zeroed<MapWaiter>();
    w->opaque = opaque;
    w->callback = callback;
    w->next = map_waiters;
    if (map_waiters)
        map_waiters->prev = w;
    map_waiters = w;
    return w;
}

void remove_map_waiter(MapWaiter *w)
{
    if (w->prev)
        w->prev->next = w->next;
    else if (map_waiters == w)
        map_waiters = w->next;
    if (w->next)
        w->next->prev = w->prev;
    mem_free(w);
}
