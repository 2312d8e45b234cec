// Translation-block cache: the code buffer and block records, the physical
// hash, the per-page block lists with their code bitmaps, chaining and
// unchaining, invalidation when code is written, the flush, and the restore
// of guest state from a host pc inside a block.
//
// Invariants:
//  1. Records [0, block_count) are in use and sorted by code address; every
//     record at or above block_count has no chained slot and no incoming list.
//  2. A slot n of a block is either unchained (jump_target[n] = code +
//     jump_reset_offset[n], jump_next[n] = 0) or chained (jump_target[n] = the
//     target's code, the block tagged n on the target's circular list).
//  3. The circular list of a target T runs from T.jump_first through the
//     jump_next fields of its sources and closes with T tagged 2.
//  4. jump_target / jump_next / jump_first change only under unchain_flag:
//     the main thread spins for it (chain_lock), the alarm thread's unchaining
//     tries once and skips (request_cpu_exit).
//  5. A page's block list holds exactly the linked blocks that cover it; a
//     code bitmap, when present, covers every byte of those blocks.
//  6. A slot is chained into a block covering two pages, or a guarded slot
//     into a block on a page its own block does not cover, only with one CPU
//     and that block in cross_targets; evicting that page from the TLB, or
//     the whole TLB, unchains it.
//
// Transitions: link_block (new -> linked, slots unchained), chain_block_slot
// (unchained -> chained), unchain_block_jumps / invalidate_block (chained ->
// unchained), flush_code_cache (all -> free).
#include "engine/block_cache.h"
#include "host/host.h"
#include <cassert>
#include <cstdlib>
#include <cstring>
#include "engine/cpu_common.h"
#include "engine/disas.h"
#include "engine/exec_cpu.h"
#include "engine/physmem.h"
#include "runtime/cutils.h"
#include "runtime/log.h"
#include "tcg/i386/tcg-target.h"

uint8_t *code_buffer;
uint32_t code_buffer_size;
uint32_t code_buffer_limit;
uint8_t *code_ptr;
TranslatedBlock *block_array;
int max_blocks, block_count;
TranslatedBlock *phys_hash[PHYS_HASH_SIZE];
int blocks_invalidated;
std::atomic<int> unchain_flag;
int block_flush_count, block_invalidate_count;
SearchOpRecord search_ops[IR_MAX_OPS + 1];

static uint8_t *block_entry_area;
static uint8_t *restore_scratch;   // MAX_BLOCK_CODE_SIZE bytes: the search translation's code

static const target_ulong NO_PAGE = (target_ulong)-1;
static_assert(NO_JUMP == IR_SLOT_UNUSED, "the code generator tells a slot's first goto_tb by it");

// ---- tagged pointers ------------------------------------------------------------
static inline TranslatedBlock *tag_ptr(uintptr_t v) { return reinterpret_cast<TranslatedBlock *>(v & ~(uintptr_t)3); }
static inline int tag_of(uintptr_t v) { return (int)(v & 3); }
static inline uintptr_t tagged(TranslatedBlock *tb, int n) { return reinterpret_cast<uintptr_t>(tb) | (uintptr_t)n; }

static inline void set_jump_target(TranslatedBlock *tb, int n, uint8_t *target)
{
    // Read by the running code at any time: one aligned store.
    __atomic_store_n(&tb->jump_target[n], target, __ATOMIC_RELEASE);
    ir_target_set_slot(tb->code + tb->jump_reset_offset[n], target);
}

void chain_lock(void)
{
    int expected = 0;
    while (!unchain_flag.compare_exchange_weak(expected, 1, std::memory_order_acquire)) {
        expected = 0;
        __builtin_ia32_pause();
    }
}
bool chain_trylock(void)
{
    int expected = 0;
    return unchain_flag.compare_exchange_strong(expected, 1, std::memory_order_acquire);
}
void chain_unlock(void) { unchain_flag.store(0, std::memory_order_release); }

// ---- code page table ------------------------------------------------------------
static CodePageEntry *code_page_root[1024];

static CodePageEntry *code_page_find(uint64_t page_index)
{
    if (page_index >= 0x100000)
        return nullptr;
    CodePageEntry *leaf = code_page_root[page_index >> 10];
    return leaf ? &leaf[page_index & 0x3ff] : nullptr;
}

static CodePageEntry *code_page_find_alloc(uint64_t page_index)
{
    if (page_index >= 0x100000)
        return nullptr;
    CodePageEntry *&leaf = code_page_root[page_index >> 10];
    if (!leaf)
        leaf = mem_new_zeroed<CodePageEntry>(1024);
    return &leaf[page_index & 0x3ff];
}

CodePageEntry *code_page_lookup(uint64_t ram_addr) { return code_page_find(ram_addr >> TARGET_PAGE_BITS); }

static void drop_bitmap(CodePageEntry *pe)
{
    mem_free(pe->code_bitmap);
    pe->code_bitmap = nullptr;
    pe->write_count = 0;
}

static void set_bits(uint8_t *map, int start, int len)
{
    for (int i = start; i < start + len; i++)
        map[i >> 3] |= (uint8_t)(1 << (i & 7));
}

static void clear_bits(uint8_t *map, int start, int len)
{
    for (int i = start; i < start + len; i++)
        map[i >> 3] &= (uint8_t)~(1 << (i & 7));
}

// The page offsets [*start, *end) of block tb's code on its page n.
static void block_span(const TranslatedBlock *tb, int n, int *start, int *end)
{
    if (n == 0) {
        *start = (int)(tb->pc & ~TARGET_PAGE_MASK) - tb->lead;
        *end = *start + tb->lead + tb->size;
        if (*end > (int)TARGET_PAGE_SIZE)
            *end = TARGET_PAGE_SIZE;
    } else {
        *start = 0;
        *end = (int)((tb->pc + tb->size) & ~TARGET_PAGE_MASK);
    }
}

// The bytes of block tb on its page n.
static void mark_block(uint8_t *map, const TranslatedBlock *tb, int n)
{
    int start, end;
    block_span(tb, n, &start, &end);
    set_bits(map, start, end - start);
}

static void build_bitmap(CodePageEntry *pe)
{
    pe->code_bitmap = mem_new_zeroed<uint8_t>(TARGET_PAGE_SIZE / 8);
    for (uintptr_t cur = pe->first_block; cur;) {
        TranslatedBlock *tb = tag_ptr(cur);
        int n = tag_of(cur);
        mark_block(pe->code_bitmap, tb, n);
        cur = tb->page_next[n];
    }
}

// ---- start-up -------------------------------------------------------------------
int max_block_code_size(void) { return MAX_BLOCK_CODE_SIZE; }

void init_code_generator(void)
{
    IrTargetConfig config;
    exec_target_config(&config, block_entry_area);
    ir_init_context(&ir_ctx, &config);
    ir_set_frame(&ir_ctx, IR_REG_EBP, (int)(exec_cpu_hooks.common_offset + offsetof(CpuCommon, spill_area)),
                 CPU_SPILL_AREA_SIZE);
    ir_ctx.code_limit = code_buffer + code_buffer_size;
}

void start_exec_engine_with(uint32_t bytes, uint64_t ram_size)
{
    static bool started;
    if (started)
        return;
    started = true;
    uint64_t size = bytes ? bytes : ram_size / 4;
    if (size <= 0xfffff)
        size = 0x100000;
    if (size > 0x7ffff000)
        size = 0x7ffff000;
    code_buffer_size = (uint32_t)size;

    // One executable mapping for the entry area and the code; refused with a
    // message when the address space has no room for it.
    IrCodeMemory mem = ir_map_code_memory(code_buffer_size);
    block_entry_area = mem.block_entry_area;
    code_buffer = mem.code_buffer;
    code_buffer_limit = code_buffer_size - MAX_BLOCK_CODE_SIZE;
    max_blocks = (int)(code_buffer_size / BLOCK_SIZE_ESTIMATE);
    block_array = static_cast<TranslatedBlock *>(calloc((size_t)max_blocks, sizeof(TranslatedBlock)));
    restore_scratch = static_cast<uint8_t *>(malloc(MAX_BLOCK_CODE_SIZE));
    if (!block_array || !restore_scratch) {
        fprintf(stderr, "vexa: cannot allocate %d translation block records for a %u MiB code buffer; "
                        "use a smaller -m or -tb-size\n", max_blocks, code_buffer_size >> 20);
        exit(1);
    }
    code_ptr = code_buffer;
    init_code_generator();

    exec_fill_phys_mem_hooks();
    phys_memory_init();
}

// ---- allocation and generation ----------------------------------------------------
static void reset_jumps(TranslatedBlock *tb)
{
    tb->jump_next[0] = tb->jump_next[1] = 0;
    tb->jump_first = tagged(tb, 2);
}

TranslatedBlock *alloc_translated_block(target_ulong pc)
{
    if (block_count >= max_blocks || code_ptr - code_buffer >= (ptrdiff_t)code_buffer_limit)
        return nullptr;
    chain_lock();
    TranslatedBlock *tb = &block_array[block_count++];
    reset_jumps(tb);
    chain_unlock();
    tb->pc = pc;
    tb->cflags = 0;
    tb->cross_chained = 0;
    tb->lead = 0;
    return tb;
}

void release_newest_block(TranslatedBlock *tb)
{
    if (block_count > 0 && tb == &block_array[block_count - 1]) {
        code_ptr = tb->code;
        block_count--;
    }
}

// RAM address of the page of addr for code, through the code tag.
static target_ulong code_page_ram_addr(GuestCpuState *cpu, target_ulong addr, int mode)
{
    CpuCommon *c = cpu_common(cpu);
    int k = tlb_index(addr);
    if (c->tlb[mode][k].addr_code != (addr & TARGET_PAGE_MASK))
        code_fetch_u8(addr, mode);
    target_ulong tag = c->tlb[mode][k].addr_code;
    if ((tag & ~TARGET_PAGE_MASK) > 8 && !(tag & 1))
        cpu_fatal(cpu, "Trying to execute code outside RAM or ROM at 0x" TARGET_ADDR_FMT "\n", addr);
    return ram_offset_of_host_ptr((void *)(uintptr_t)(addr + c->tlb[mode][k].addend));
}

target_ulong block_code_ram_addr(GuestCpuState *cpu, target_ulong pc, uint32_t flags)
{
    return code_page_ram_addr(cpu, pc, (flags & 3) == 3 ? 1 : 0);
}

int emit_block_code(GuestCpuState *cpu, TranslatedBlock *tb, int *code_size)
{
    ir_start_function(&ir_ctx);
    exec_cpu_hooks.translate_block(cpu, tb);
    tb->jump_reset_offset[0] = tb->jump_reset_offset[1] = NO_JUMP;
    tb->jump_guarded = 0;
    ir_ctx.jump_target = reinterpret_cast<void **>(tb->jump_target);
    ir_ctx.jump_reset_offset = tb->jump_reset_offset;
    ir_ctx.jump_guarded = &tb->jump_guarded;
    ir_ctx.code_limit = code_buffer + code_buffer_size;
    int size = ir_generate(&ir_ctx, tb->code);
    if (size < 0)
        cpu_fatal(cpu, "Internal error: code buffer overflow\n");
    *code_size = size;
    if (log_enabled(LOG_OUT_ASM)) {
        fprintf(log_file, "OUT: [size=%d]\n", size);
        disassemble_host(log_file, tb->code, (uint32_t)size);
        fputc('\n', log_file);
        fflush(log_file);
    }
    return 0;
}

TranslatedBlock *generate_block(GuestCpuState *cpu, target_ulong pc, target_ulong cs_base, uint32_t flags,
                                int cflags)
{
    int mode = (flags & 3) == 3 ? 1 : 0;
    target_ulong phys_pc = code_page_ram_addr(cpu, pc, mode) ;
    TranslatedBlock *tb = alloc_translated_block(pc);
    if (!tb) {
        size_t code_used = (size_t)(code_ptr - code_buffer);
        size_t records_used = (size_t)block_count * sizeof(TranslatedBlock);
        flush_code_cache(cpu);
        // No code runs here and nothing reads the old code or records again:
        // their pages go back to the host until translation reaches them.
        host_discard_pages(code_buffer, code_used);
        host_discard_pages(block_array, records_used);
        tb = alloc_translated_block(pc);
        assert(tb);
        blocks_invalidated = 1;
    }
    tb->code = code_ptr;
    tb->cs_base = cs_base;
    tb->flags = (uint64_t)(int64_t)(int32_t)flags;
    tb->cflags = (uint16_t)cflags;
    int size;
    emit_block_code(cpu, tb, &size);
    code_ptr = (uint8_t *)(((uintptr_t)code_ptr + size + 15) & ~(uintptr_t)15);

    target_ulong phys_page2 = NO_PAGE;
    target_ulong last = pc + (tb->size ? tb->size - 1 : 0);
    if ((last & TARGET_PAGE_MASK) != (pc & TARGET_PAGE_MASK))
        phys_page2 = code_page_ram_addr(cpu, last & TARGET_PAGE_MASK, mode);
    link_block(tb, phys_pc, phys_page2);
    return tb;
}

// ---- linking --------------------------------------------------------------------
static void add_to_page(TranslatedBlock *tb, int n, target_ulong page)
{
    CodePageEntry *pe = code_page_find_alloc(page >> TARGET_PAGE_BITS);
    bool had_none = !pe->first_block;
    tb->page_next[n] = pe->first_block;
    pe->first_block = tagged(tb, n);
    if (pe->code_bitmap)
        mark_block(pe->code_bitmap, tb, n);
    if (had_none)
        protect_code_page_range(page, (uint64_t)page + TARGET_PAGE_SIZE);
}

void link_block(TranslatedBlock *tb, target_ulong phys_pc, target_ulong phys_page2)
{
    unsigned h = phys_hash_index(phys_pc);
    tb->hash_next = phys_hash[h];
    phys_hash[h] = tb;
    tb->page_addr[0] = phys_pc & TARGET_PAGE_MASK;
    add_to_page(tb, 0, tb->page_addr[0]);
    tb->page_addr[1] = phys_page2;
    if (phys_page2 != NO_PAGE)
        add_to_page(tb, 1, phys_page2);

    chain_lock();
    reset_jumps(tb);
    for (int n = 0; n < 2; n++)
        if (tb->jump_reset_offset[n] != NO_JUMP)
            set_jump_target(tb, n, tb->code + tb->jump_reset_offset[n]);
    chain_unlock();
}

void chain_block_slot(TranslatedBlock *tb, int n, TranslatedBlock *target)
{
    chain_lock();
    if (!tb->jump_next[n] && tb->jump_reset_offset[n] != NO_JUMP) {
        set_jump_target(tb, n, target->code);
        tb->jump_next[n] = target->jump_first;
        target->jump_first = tagged(tb, n);
    }
    chain_unlock();
}

static bool list_cross_target(TranslatedBlock *tb, uint8_t why);

// A guarded slot chains to a block on a page its own block depends on (its
// first or last byte's), as direct jumps do, or on another page with one CPU,
// the target listed so that the TLB drops the chain with that page. Once seen
// by the loop its guard is armed either way: misses take the probe, not the loop.
void chain_guarded_slot(TranslatedBlock *tb, int n, TranslatedBlock *target, target_ulong eip)
{
    uint8_t *reset = tb->code + tb->jump_reset_offset[n];
    bool compared = !(tb->jump_guarded & (IR_GUARD_KNOWN_EIP << n));
    if (compared)
        ir_target_arm_guard(reset);
    target_ulong page = target->pc & TARGET_PAGE_MASK;
    if ((page != (tb->pc & TARGET_PAGE_MASK) && page != ((tb->pc + tb->size - 1) & TARGET_PAGE_MASK) &&
         !list_cross_target(target, 2)) ||
        (target->page_addr[1] != NO_PAGE && !chain_cross_page_target(target))) {
        // A guard left on an EIP it cannot chain to would send every run back here.
        if (compared)
            ir_target_set_guard(reset, (target_ulong)-1);
        else
            ir_target_exit_to_probe(reset);
        return;
    }
    chain_lock();
    if (!tb->jump_next[n]) {
        if (compared)
            ir_target_set_guard(reset, eip);
        set_jump_target(tb, n, target->code);
        tb->jump_next[n] = target->jump_first;
        target->jump_first = tagged(tb, n);
    }
    chain_unlock();
}

// Under the flag: every slot chained into tb goes back to its fall-through.
static void unchain_incoming(TranslatedBlock *tb)
{
    for (uintptr_t cur = tb->jump_first; cur && tag_of(cur) != 2;) {
        TranslatedBlock *s = tag_ptr(cur);
        int k = tag_of(cur);
        cur = s->jump_next[k];
        s->jump_next[k] = 0;
        set_jump_target(s, k, s->code + s->jump_reset_offset[k]);
    }
    tb->jump_first = tagged(tb, 2);
}

// Listed blocks and why (cross_chained): 1 their second page, 2 their first,
// for guarded slots chained into them from another page.
static TranslatedBlock *cross_targets[1024];
static int cross_target_count;
// One bit per hashed listed page: most TLB evictions hit none and skip the list.
struct PageFilter {
    static constexpr int BITS = 14;   // a few listed pages per hundred bits
    uint64_t word[(1 << BITS) / 64];
    static unsigned bit(target_ulong vpage) { return ((uint32_t)(vpage >> TARGET_PAGE_BITS) * 0x9e3779b1u) >> (32 - BITS); }
    bool has(target_ulong vpage) const { return (word[bit(vpage) >> 6] >> (bit(vpage) & 63)) & 1; }
    void add(target_ulong vpage) { word[bit(vpage) >> 6] |= 1ull << (bit(vpage) & 63); }
    void add_listed(const TranslatedBlock *tb)
    {
        target_ulong page = tb->pc & TARGET_PAGE_MASK;
        if (tb->cross_chained & 1)
            add(page + TARGET_PAGE_SIZE);
        if (tb->cross_chained & 2)
            add(page);
    }
};
static PageFilter cross_page_filter;

static bool list_cross_target(TranslatedBlock *tb, uint8_t why)
{
    if (tb->cross_chained & why)
        return true;
    // Another CPU may run the source under another translation of the page.
    if (!first_cpu || cpu_next(first_cpu))
        return false;
    if (!tb->cross_chained) {
        // Entries stay until a CR3 write, long after their blocks stop running
        // (another process's, replaced code): a full list starts over, so that
        // new jumps still chain.
        if (cross_target_count == (int)(sizeof cross_targets / sizeof cross_targets[0]))
            unchain_cross_page_targets(NO_PAGE);
        cross_targets[cross_target_count++] = tb;
    }
    tb->cross_chained |= why;
    cross_page_filter.add_listed(tb);
    return true;
}

bool chain_cross_page_target(TranslatedBlock *tb) { return list_cross_target(tb, 1); }

void unchain_cross_page_targets(target_ulong vpage)
{
    if (!cross_target_count || (vpage != NO_PAGE && !cross_page_filter.has(vpage)))
        return;
    chain_lock();
    int kept = 0;
    PageFilter filter = {};
    for (int i = 0; i < cross_target_count; i++) {
        TranslatedBlock *tb = cross_targets[i];
        target_ulong page = tb->pc & TARGET_PAGE_MASK;
        if (vpage != NO_PAGE && !((tb->cross_chained & 1) && page + TARGET_PAGE_SIZE == vpage) &&
            !((tb->cross_chained & 2) && page == vpage)) {
            cross_targets[kept++] = tb;
            filter.add_listed(tb);
            continue;
        }
        unchain_incoming(tb);
        tb->cross_chained = 0;
    }
    cross_target_count = kept;
    cross_page_filter = filter;
    chain_unlock();
}

// Takes tb's slot n out of the circular list it is on; returns the target
// block (the element tagged 2), or null when the list is broken. Under the flag.
static TranslatedBlock *unlink_slot(TranslatedBlock *tb, int n)
{
    uintptr_t self = tagged(tb, n);
    TranslatedBlock *target = nullptr;
    uintptr_t cur = tb->jump_next[n];
    // Bounded by the records in use plus one: a broken list must not hang the
    // alarm thread.
    for (int guard = 0; cur && guard <= 2 * max_blocks + 2; guard++) {
        TranslatedBlock *t = tag_ptr(cur);
        int k = tag_of(cur);
        uintptr_t *link;
        if (k == 2) {
            target = t;
            link = &t->jump_first;
        } else {
            link = &t->jump_next[k];
        }
        if (*link == self) {
            *link = tb->jump_next[n];
            break;
        }
        cur = *link;
    }
    tb->jump_next[n] = 0;
    set_jump_target(tb, n, tb->code + tb->jump_reset_offset[n]);
    return target;
}

// Iterative: a pending-target stack, and a full sweep when it overflows, so
// that the alarm thread never recurses nor leaves a downstream block chained.
void unchain_block_jumps(TranslatedBlock *tb)
{
    static TranslatedBlock *pending[256];
    int depth = 0;
    bool overflow = false;
    while (tb) {
        for (int n = 0; n < 2; n++) {
            if (!tb->jump_next[n])
                continue;
            TranslatedBlock *target = unlink_slot(tb, n);
            if (!target)
                continue;
            if (depth < (int)(sizeof pending / sizeof pending[0]))
                pending[depth++] = target;
            else
                overflow = true;
        }
        tb = depth ? pending[--depth] : nullptr;
    }
    if (overflow)
        for (int i = 0; i < block_count; i++)
            for (int n = 0; n < 2; n++)
                if (block_array[i].jump_next[n])
                    unlink_slot(&block_array[i], n);
}

// ---- invalidation -----------------------------------------------------------------
static void remove_from_page(TranslatedBlock *tb, int n)
{
    CodePageEntry *pe = code_page_find(tb->page_addr[n] >> TARGET_PAGE_BITS);
    if (!pe)
        return;
    uintptr_t self = tagged(tb, n);
    for (uintptr_t *link = &pe->first_block; *link; link = &tag_ptr(*link)->page_next[tag_of(*link)]) {
        if (*link == self) {
            *link = tb->page_next[n];
            break;
        }
    }
    // Bits left by the block only send writes there to the exact test.
    if (!pe->first_block)
        drop_bitmap(pe);
}

void invalidate_block_keep_page(TranslatedBlock *tb, target_ulong page_addr)
{
    unsigned h = phys_hash_index((tb->pc & ~TARGET_PAGE_MASK) + tb->page_addr[0]);
    for (TranslatedBlock **link = &phys_hash[h]; *link; link = &(*link)->hash_next) {
        if (*link == tb) {
            *link = tb->hash_next;
            break;
        }
    }
    if (tb->page_addr[0] != page_addr)
        remove_from_page(tb, 0);
    if (tb->page_addr[1] != NO_PAGE && tb->page_addr[1] != page_addr)
        remove_from_page(tb, 1);
    blocks_invalidated = 1;

    unsigned j = jump_cache_hash(tb->pc);
    for (GuestCpuState *cpu = first_cpu; cpu; cpu = cpu_next(cpu)) {
        CpuCommon *c = cpu_common(cpu);
        for (unsigned w = 0; w < JUMP_CACHE_WAYS; w++)
            if (c->jump_cache[j ^ (w * JUMP_CACHE_PARTNER)] == tb)
                c->jump_cache[j ^ (w * JUMP_CACHE_PARTNER)] = nullptr;
    }

    chain_lock();
    for (int n = 0; n < 2; n++)
        if (tb->jump_next[n])
            unlink_slot(tb, n);
    unchain_incoming(tb);
    chain_unlock();
    block_invalidate_count++;
}

void invalidate_block(TranslatedBlock *tb) { invalidate_block_keep_page(tb, NO_PAGE); }

void invalidate_code_range(uint64_t start, uint64_t end, int is_cpu_write)
{
    CodePageEntry *pe = code_page_find(start >> TARGET_PAGE_BITS);
    if (!pe)
        return;
    if (!pe->code_bitmap) {
        pe->write_count++;
        if (pe->write_count >= 10 && is_cpu_write)
            build_bitmap(pe);
    }

    GuestCpuState *cpu = executing_cpu;
    CpuCommon *c = cpu ? cpu_common(cpu) : nullptr;
    TranslatedBlock *current = nullptr;
    bool looked = false, self_modified = false, overlapped = false;
    target_ulong sm_pc = 0, sm_cs_base = 0;
    uint32_t sm_flags = 0;

    for (uintptr_t cur = pe->first_block; cur;) {
        TranslatedBlock *tb = tag_ptr(cur);
        int n = tag_of(cur);
        cur = tb->page_next[n];
        int off_start, off_end;
        block_span(tb, n, &off_start, &off_end);
        uint64_t tb_start = tb->page_addr[n] + off_start, tb_end = tb->page_addr[n] + off_end;
        if (!(tb_start < end && tb_end > start))
            continue;
        overlapped = true;
        if (!looked && is_cpu_write) {
            looked = true;
            if (c && c->io_host_pc)
                current = find_block_by_host_pc(c->io_host_pc);
        }
        if (tb == current && (tb->cflags & CFLAG_INSN_LIMIT) != 1) {
            // The running block writes its own code: finish the store's
            // instruction alone, then translate afresh.
            self_modified = true;
            restore_state_at_host_pc(tb, cpu, c->io_host_pc);
            exec_cpu_hooks.block_key(cpu, &sm_pc, &sm_cs_base, &sm_flags);
        }
        if (c) {
            TranslatedBlock *saved = c->running_block.exchange(nullptr);
            invalidate_block(tb);
            c->running_block.store(saved);
            // A request that came while the running block was hidden could not
            // unchain it: repeat it now.
            if (saved) {
                uint32_t req = c->interrupt_request.load();
                if (req)
                    post_interrupt_request(cpu, req);
                if (c->exit_request.load())
                    request_cpu_exit(cpu);
            }
        } else {
            invalidate_block(tb);
        }
    }
    if (!pe->first_block) {
        drop_bitmap(pe);
        if (is_cpu_write)
            ram_dirty_bytes[start >> TARGET_PAGE_BITS] |= DIRTY_CODE;
    } else if (!overlapped && pe->code_bitmap) {
        // Bits of blocks gone before: later writes there stay filtered.
        int off = (int)(start & ~TARGET_PAGE_MASK);
        int len = (int)(end - start);
        if (off + len > (int)TARGET_PAGE_SIZE)
            len = (int)TARGET_PAGE_SIZE - off;
        clear_bits(pe->code_bitmap, off, len);
    }
    if (self_modified) {
        c->running_block.store(nullptr);
        generate_block(cpu, sm_pc, sm_cs_base, sm_flags, 1);
        restart_execution_loop(cpu);
    }
}

// A CPU store of width bytes to a page holding code (not-dirty handler).
static void code_page_write(ram_addr_t offset, int width)
{
    CodePageEntry *pe = code_page_find(offset >> TARGET_PAGE_BITS);
    if (pe && pe->code_bitmap) {
        int off = (int)(offset & ~TARGET_PAGE_MASK);
        bool hit = false;
        for (int i = off; i < off + width && i < (int)TARGET_PAGE_SIZE; i++)
            hit |= (pe->code_bitmap[i >> 3] >> (i & 7)) & 1;
        if (!hit)
            return;
    }
    invalidate_code_range(offset, (uint64_t)offset + width, 1);
}

void block_cache_fill_hooks(PhysMemHooks *h)
{
    h->invalidate_code_range = invalidate_code_range;
    h->code_page_write = code_page_write;
}

void flush_code_cache(GuestCpuState *cpu)
{
    if (code_ptr - code_buffer > (ptrdiff_t)code_buffer_size)
        cpu_fatal(cpu, "Internal error: code buffer overflow\n");
    chain_lock();
    for (int i = 0; i < block_count; i++)
        reset_jumps(&block_array[i]);
    block_count = 0;
    cross_target_count = 0;
    cross_page_filter = {};
    chain_unlock();
    for (GuestCpuState *p = first_cpu; p; p = cpu_next(p))
        memset(cpu_common(p)->jump_cache, 0, sizeof(cpu_common(p)->jump_cache));
    memset(phys_hash, 0, sizeof phys_hash);
    for (CodePageEntry *leaf : code_page_root) {
        if (!leaf)
            continue;
        for (int i = 0; i < 1024; i++) {
            leaf[i].first_block = 0;
            drop_bitmap(&leaf[i]);
        }
    }
    code_ptr = code_buffer;
    block_flush_count++;
}

// ---- host pc to guest state ----------------------------------------------------------
TranslatedBlock *find_block_by_host_pc(uintptr_t host_pc)
{
    if (block_count == 0 || host_pc < (uintptr_t)code_buffer || host_pc >= (uintptr_t)code_ptr)
        return nullptr;
    int lo = 0, hi = block_count - 1;
    while (lo < hi) {
        int mid = (lo + hi + 1) / 2;
        if ((uintptr_t)block_array[mid].code <= host_pc)
            lo = mid;
        else
            hi = mid - 1;
    }
    return &block_array[lo];
}

int restore_state_at_host_pc(TranslatedBlock *tb, GuestCpuState *cpu, uintptr_t host_pc)
{
    CpuCommon *c = cpu_common(cpu);
    ir_start_function(&ir_ctx);
    memset(search_ops, 0, sizeof search_ops);
    exec_cpu_hooks.translate_block_search_pc(cpu, tb);
    bool icount = exec_icount_enabled();
    if (icount) {
        c->decrementer.half.low = (uint16_t)(c->decrementer.half.low + tb->icount);
        c->can_do_io = 0;
    }
    if (host_pc < (uintptr_t)tb->code)
        return -1;

    // The block may be running: regenerate into the scratch area, never over
    // its live code. The code is position independent in size (relative calls
    // and jumps of fixed width), so offsets match.
    uint16_t scratch_reset[2] = {NO_JUMP, NO_JUMP};
    uint8_t scratch_guarded = 0;
    ir_ctx.jump_target = reinterpret_cast<void **>(tb->jump_target);
    ir_ctx.jump_reset_offset = scratch_reset;
    ir_ctx.jump_guarded = &scratch_guarded;
    uint8_t *saved_limit = ir_ctx.code_limit;
    ir_ctx.code_limit = restore_scratch + MAX_BLOCK_CODE_SIZE;
    int op = ir_generate_search_pc(&ir_ctx, restore_scratch, (long)(host_pc - (uintptr_t)tb->code));
    ir_ctx.code_limit = saved_limit;
    if (op < 0)
        return -1;
    while (op > 0 && !search_ops[op].insn_start)
        op--;
    if (icount)
        c->decrementer.half.low = (uint16_t)(c->decrementer.half.low - search_ops[op].icount);
    exec_cpu_hooks.restore_eip_cc_op(cpu, tb, host_pc, op);
    return 0;
}

void cpu_io_recompile(GuestCpuState *cpu, void *host_pc)
{
    TranslatedBlock *tb = find_block_by_host_pc((uintptr_t)host_pc);
    if (!tb)
        cpu_fatal(cpu, "cpu_io_recompile: could not find TB for pc=%p", host_pc);
    CpuCommon *c = cpu_common(cpu);
    int n = c->decrementer.half.low + (int)tb->icount;
    restore_state_at_host_pc(tb, cpu, (uintptr_t)host_pc);
    n = n - c->decrementer.half.low + 1;
    if (n > CFLAG_INSN_LIMIT)
        cpu_fatal(cpu, "TB too big during recompile");
    target_ulong pc = tb->pc, cs_base = tb->cs_base;
    uint32_t flags = (uint32_t)tb->flags;
    invalidate_block(tb);
    generate_block(cpu, pc, cs_base, flags, n | CFLAG_LAST_IO);
    restart_execution_loop(cpu);
}

// ---- statistics ---------------------------------------------------------------------
void dump_block_cache_stats(FILE *f, StatsPrintFn *print)
{
    int max_size = 0, cross = 0, direct = 0, direct2 = 0;
    long total = 0;
    for (int i = 0; i < block_count; i++) {
        const TranslatedBlock *tb = &block_array[i];
        total += tb->size;
        if (tb->size > max_size)
            max_size = tb->size;
        if (tb->page_addr[1] != NO_PAGE)
            cross++;
        if (tb->jump_reset_offset[0] != NO_JUMP && !(tb->jump_guarded & 1)) {
            direct++;
            if (tb->jump_reset_offset[1] != NO_JUMP)
                direct2++;
        }
    }
    long host = (long)(code_ptr - code_buffer);
    int n = block_count;
    print(f, "Translation buffer state:\n");
    print(f, "gen code size       %ld/%ld\n", host, (long)code_buffer_limit);
    print(f, "TB count            %d/%d\n", n, max_blocks);
    print(f, "TB avg target size  %d max=%d bytes\n", n ? (int)(total / n) : 0, max_size);
    print(f, "TB avg host size    %d bytes (expansion ratio: %0.1f)\n", n ? (int)(host / n) : 0,
          total ? (double)host / (double)total : 0.0);
    print(f, "cross page TB count %d (%d%%)\n", cross, n ? cross * 100 / n : 0);
    print(f, "direct jump count   %d (%d%%) (2 jumps=%d %d%%)\n", direct, n ? direct * 100 / n : 0, direct2,
          n ? direct2 * 100 / n : 0);
    print(f, "\nStatistics:\n");
    print(f, "TB flush count      %d\n", block_flush_count);
    print(f, "TB invalidate count %d\n", block_invalidate_count);
    print(f, "TLB flush count     %d\n", tlb_flush_count);
    ir_dump_profile(f, print);
}
