// Soft TLB: per CPU, two MMU modes (0: CPL 0-2, 1: CPL 3) of 1024 direct-mapped
// entries, plus the I/O TLB beside them and a few victim entries per mode that
// only the miss path looks at. TARGET code only.
//
// Hit rule: an access of V hits entry [mode][(V >> 12) & 1023] when
// (tag & (TARGET_PAGE_MASK | TLB_INVALID)) == (V & TARGET_PAGE_MASK), over the
// whole guest word; a hit with flag bits set in the tag is an I/O or not-dirty
// access, handled by the slow paths. The host address is V + addend.
//
// A write tag that hits implies a read tag that hits (a writable page is
// readable, and what sends reads to the slow path sends writes there too):
// generated code checks a load+store pair by the write tag alone.
#pragma once
#include "engine/physmem.h"
#include "engine/target_types.h"

struct GuestCpuState;
struct TranslatedBlock;

constexpr int TLB_ENTRIES = 1024;
constexpr int TLB_MMU_MODES = 2;
constexpr int TARGET_PAGE_BITS = 12;
constexpr uint32_t TARGET_PAGE_SIZE = 4096;
static const target_ulong TARGET_PAGE_MASK = ~(target_ulong)0xfff;

// Tag flag bits.
enum : uint32_t {
    TLB_INVALID = 0x08,    // never set alone: the empty entry (all ones) has it
    TLB_NOTDIRTY = 0x10,   // write tag of a RAM page whose dirty byte is not 0xff
    TLB_MMIO = 0x20,       // not RAM-backed for this access kind (device, unassigned,
                           // ROM and ROM-device writes, watchpoint pages)
};

// Access rights of tlb_install_page; PAGE_GLOBAL marks a translation that does
// not depend on the page-table base (kept by tlb_evict_all with global 0).
enum { PAGE_READ = 1, PAGE_WRITE = 2, PAGE_EXEC = 4, PAGE_GLOBAL = 8 };
// Access kinds of fill_tlb and the page walk.
enum { ACCESS_READ = 0, ACCESS_WRITE = 1, ACCESS_CODE = 2 };

struct SoftTlbEntry {
    target_ulong addr_read;    // page | flags, or all ones
    target_ulong addr_write;
    target_ulong addr_code;
    target_ulong addend;       // host address of the page minus its guest virtual page
                               // (a 64-bit slot in vexa-pc64, low 32 bits used)
};
static_assert(sizeof(SoftTlbEntry) == 4 * sizeof(target_ulong));   // 32 or 16 bytes

// Entries displaced by a fill of another page with the same index: a miss takes
// them back without a page walk. Fully associative, replaced round-robin.
constexpr int TLB_VICTIMS = 8;
struct TlbVictim {
    SoftTlbEntry entry;
    target_ulong iotlb;
    uint32_t global;
};

static inline int tlb_index(target_ulong vaddr) { return (vaddr >> TARGET_PAGE_BITS) & (TLB_ENTRIES - 1); }
static inline bool tlb_hit(target_ulong tag, target_ulong vaddr)
{
    return (tag & (TARGET_PAGE_MASK | TLB_INVALID)) == (vaddr & TARGET_PAGE_MASK);
}

extern int tlb_flush_count;   // full flushes, shown by "info jit"

// Fills the entry of page vaddr from the physical page map, its dirty byte and the
// CPU's watchpoints (rights PAGE_READ | PAGE_WRITE | PAGE_EXEC). Returns 0.
int tlb_install_page(GuestCpuState *cpu, target_ulong vaddr, phys_addr_t paddr, int rights,
                     int mmu_mode, int is_softmmu);
// Empties the entries of vaddr's page in both modes and the jump-cache groups of
// that page and the page before; clears the running block.
void tlb_evict_page(GuestCpuState *cpu, target_ulong vaddr);
// Empties both modes and the whole jump cache; clears the running block. With
// global 0 the entries installed with PAGE_GLOBAL stay, and so do the jump-cache
// blocks whose pages such entries translated to the same RAM when they went in.
void tlb_evict_all(GuestCpuState *cpu, int global);
// Puts tb in its jump-cache slot j (the loop, after finding tb for the current
// TLB), the block there into a partner slot; notes the slots for the next CR3
// write unless global entries hold the blocks' pages.
void jump_cache_insert(GuestCpuState *cpu, unsigned j, TranslatedBlock *tb);
// The block in partner slot k of slot j changes places with the one in j: the
// successor probe in generated code tries slot j only.
void jump_cache_promote(GuestCpuState *cpu, unsigned j, unsigned k);
// After an accelerator run: TLB_NOTDIRTY again on RAM write entries of pages that
// are no longer fully dirty.
void tlb_refresh_notdirty(GuestCpuState *cpu);

// Instruction fetch through the code tags (executing_cpu); unaligned and
// page-crossing fetches go through the split forms.
uint32_t code_fetch_u8(target_ulong vaddr, int mmu_mode);
uint32_t code_fetch_u16(target_ulong vaddr, int mmu_mode);
uint32_t code_fetch_u32(target_ulong vaddr, int mmu_mode);
uint64_t code_fetch_u64(target_ulong vaddr, int mmu_mode);
uint32_t code_fetch_u8_split(target_ulong vaddr, int mmu_mode);
uint32_t code_fetch_u16_split(target_ulong vaddr, int mmu_mode);
uint32_t code_fetch_u32_split(target_ulong vaddr, int mmu_mode);
uint64_t code_fetch_u64_split(target_ulong vaddr, int mmu_mode);
// Host address of vaddr's byte when its page is RAM or ROM, through the code
// tags as a fetch (which may walk and fault); null for a device page, which
// is not read.
const uint8_t *code_peek(target_ulong vaddr, int mmu_mode);

// Page walk into the entry, or the page fault raised (does not return then);
// retaddr is the host return address inside generated code, or null.
void fill_tlb(target_ulong vaddr, int access, int mmu_mode, void *retaddr);
