// Translation-block cache: the code buffer, block records, the physical hash,
// the per-page block lists and chaining. TARGET code only.
//
// Tagged pointers: block records are at least 4-byte aligned; the low two bits of
// page_next / first_block say which page (0, 1) of the pointed-to block the list
// continues through, those of jump_next / jump_first the jump slot (0, 1), with 2
// marking the target block itself that closes the circular list.
#pragma once
#include <atomic>
#include <cstdint>
#include <cstdio>
#include "engine/exec.h"
#include "engine/target_types.h"

struct GuestCpuState;

enum : uint16_t {
    CFLAG_INSN_LIMIT = 0x7fff,   // maximum guest instructions, 0 = the translator's own
    CFLAG_LAST_IO = 0x8000,      // the last instruction may do I/O (instruction counting)
};
constexpr int PHYS_HASH_BITS = 16;
constexpr int PHYS_HASH_SIZE = 1 << PHYS_HASH_BITS;
// The jump cache: a group of slots per page (by page bits), a slot per block
// start within it. Groups of 256 keep the hot blocks of a page apart (64 made
// most exec-loop lookups of the Linux workloads misses by collision).
constexpr int JUMP_CACHE_SLOT_BITS = 8;
constexpr int JUMP_CACHE_GROUP_BITS = 6;
constexpr int JUMP_CACHE_SIZE = 1 << (JUMP_CACHE_SLOT_BITS + JUMP_CACHE_GROUP_BITS);
constexpr int JUMP_CACHE_PAGE_GROUP = 1 << JUMP_CACHE_SLOT_BITS;
constexpr int JUMP_CACHE_LOCAL_MAX = 1024;
// A block sits in its slot j or in one of its partners j ^ (w * this), w = 1..3
// (same group), where the block it displaced from its own slot went.
constexpr unsigned JUMP_CACHE_PARTNER = JUMP_CACHE_PAGE_GROUP / 4;
constexpr int JUMP_CACHE_WAYS = 4;
constexpr int MAX_BLOCK_CODE_SIZE = 0xd000;
constexpr int BLOCK_SIZE_ESTIMATE = 128;     // code buffer bytes per block record
constexpr uint16_t NO_JUMP = 0xffff;         // jump_reset_offset of an unused slot

struct TranslatedBlock {
    target_ulong pc;                 // guest virtual address of the first instruction (cs_base + EIP)
    target_ulong cs_base;
    uint64_t flags;                  // hidden flags | (EFLAGS & 0x33100), sign-extended
    uint16_t size;                   // guest code bytes (set by translate_block)
    uint16_t cflags;                 // CFLAG_*
    uint8_t *code;                   // host code
    TranslatedBlock *hash_next;      // phys_hash bucket
    uintptr_t page_next[2];          // tagged: lists of the first and second page
    target_ulong page_addr[2];       // RAM address of both pages; [1] all ones: one page
    uint16_t jump_reset_offset[2];   // fall-through path after slot n, NO_JUMP when unused
    uint8_t *jump_target[2];         // where slot n jumps: own fall-through, or the chained code
    uintptr_t jump_next[2];          // tagged: circle of blocks chained into the same target
    uintptr_t jump_first;            // tagged: head of blocks chained into this one (self | 2 when none)
    uint32_t icount;                 // guest instructions (set by translate_block)
    uint8_t entry_hint;              // the target's guess of its state on entry, set by the
                                     // first translation so the search form emits the same code
    uint8_t cross_chained;           // listed for chaining into (one CPU): 1 second page, 2 first
    uint8_t jump_guarded;            // slots whose jump sits behind a compare of the stored EIP
                                     // (IR_GUARD_KNOWN_EIP << n: a constant EIP, no compare)
    uint8_t plain_branches;          // 1: no taken path copied (a copy left exits without a slot)
    uint16_t lead;                   // guest code bytes before pc on its first page (a callee
                                     // translated in line), set by translate_block
    uint32_t return_loaders;         // per direct CALL looked at (8 at most, 4 bits each): 1 + the
                                     // register its callee loads the return address into, 0 none;
                                     // set by the first translation for the search form
};

struct CodePageEntry {
    uintptr_t first_block;           // tagged pointer, 0 when empty
    uint32_t write_count;            // invalidations while there was no bitmap
    uint8_t *code_bitmap;            // 512 bytes, one bit per page byte covered by a block, or null
};

// Bucket of a block's RAM address. Multiplied: blocks start at aligned offsets
// of few pages, and low bits alone crowd them into few buckets.
static inline unsigned phys_hash_index(target_ulong phys_pc)
{
    return ((uint32_t)phys_pc * 0x9e3779b1u) >> (32 - PHYS_HASH_BITS);
}

// Block index of the per-CPU jump cache; the group bits depend only on the
// page. With t = pc ^ pc >> SLOT_BITS: (t >> (12 - SLOT_BITS) & group mask) | (t & slot mask).
static inline unsigned jump_cache_hash(target_ulong pc)
{
    target_ulong t = pc ^ (pc >> JUMP_CACHE_SLOT_BITS);
    return (unsigned)(((t >> (12 - JUMP_CACHE_SLOT_BITS)) & (JUMP_CACHE_SIZE - JUMP_CACHE_PAGE_GROUP)) |
                      (t & (JUMP_CACHE_PAGE_GROUP - 1)));
}
static inline unsigned jump_cache_page_group(target_ulong addr)
{
    return (unsigned)(((addr >> 12) ^ (addr >> (12 + JUMP_CACHE_SLOT_BITS))) &
                      ((1 << JUMP_CACHE_GROUP_BITS) - 1)) * JUMP_CACHE_PAGE_GROUP;
}

extern uint8_t *code_buffer;
extern uint32_t code_buffer_size;
extern uint32_t code_buffer_limit;    // size - MAX_BLOCK_CODE_SIZE
extern uint8_t *code_ptr;             // next free byte; blocks start 16-byte aligned
extern TranslatedBlock *block_array;
extern int max_blocks, block_count;
extern TranslatedBlock *phys_hash[PHYS_HASH_SIZE];
extern int blocks_invalidated;        // set by invalidations and flushes inside generate_block
extern std::atomic<int> unchain_flag; // 0 free, 1 taken (compare-and-swap) around unchaining
extern int block_flush_count, block_invalidate_count;

TranslatedBlock *generate_block(GuestCpuState *cpu, target_ulong pc, target_ulong cs_base,
                                uint32_t flags, int cflags);
int emit_block_code(GuestCpuState *cpu, TranslatedBlock *tb, int *code_size);
void link_block(TranslatedBlock *tb, target_ulong phys_pc, target_ulong phys_page2);
void invalidate_block(TranslatedBlock *tb);
void invalidate_block_keep_page(TranslatedBlock *tb, target_ulong page_addr);
// RAM offsets within one page; is_cpu_write 1 for CPU stores.
void invalidate_code_range(uint64_t start, uint64_t end, int is_cpu_write);
void unchain_block_jumps(TranslatedBlock *tb);
TranslatedBlock *find_block_by_host_pc(uintptr_t host_pc);
int restore_state_at_host_pc(TranslatedBlock *tb, GuestCpuState *cpu, uintptr_t host_pc);
[[noreturn]] void cpu_io_recompile(GuestCpuState *cpu, void *host_pc);
void release_newest_block(TranslatedBlock *tb);
TranslatedBlock *alloc_translated_block(target_ulong pc);
int max_block_code_size(void);
void init_code_generator(void);

// Chains slot n of tb to target (the execution loop); nothing when the slot is
// already chained or unused.
void chain_block_slot(TranslatedBlock *tb, int n, TranslatedBlock *target);
// Slot n behind a guard: chained for the stored EIP eip the loop found target for.
void chain_guarded_slot(TranslatedBlock *tb, int n, TranslatedBlock *target, target_ulong eip);
// With one CPU a page-crossing block may be chained into while its second page
// keeps its translation: the TLB drops those chains whenever it might change.
// True when tb may be chained into (listed now if it was not).
bool chain_cross_page_target(TranslatedBlock *tb);
// Unchains the listed blocks whose listed page is vpage, all of them for all ones.
void unchain_cross_page_targets(target_ulong vpage);
// RAM address of pc, through the code tag of the soft TLB for the MMU mode of
// flags (filling it); fatal for device pages.
target_ulong block_code_ram_addr(GuestCpuState *cpu, target_ulong pc, uint32_t flags);
// The CodePageEntry of a RAM address, or null (debugger and tests).
CodePageEntry *code_page_lookup(uint64_t ram_addr);
// unchain_flag as a lock: the main thread waits for it around every change of
// the jump fields; other threads only try once (and skip their unchaining).
void chain_lock(void);
bool chain_trylock(void);
void chain_unlock(void);
