// The CPU execution loop, the requests posted to a CPU, the CPU list, the
// "cpu_common" state section and the fatal stop.
//
// Helpers and slow paths leave generated code by longjmp to the re-entry
// point of cpu_exec: no frame on that path owns an object with a destructor,
// and what cpu_exec reads after the jump is volatile.
#include <csetjmp>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <x86intrin.h>
#include "engine/block_cache.h"
#include "engine/cpu_common.h"
#include "engine/exec_cpu.h"
#include "host/host.h"
#include "vmstate/state_section.h"
#include "vmstate/state_stream.h"
#include "runtime/clock.h"
#include "runtime/log.h"
#include "runtime/settings.h"
#include "tcg/i386/tcg-target.h"

ExecCpuHooks exec_cpu_hooks;
GuestCpuState *first_cpu;
GuestCpuState *executing_cpu;
static DebugExceptionHook *debug_exception_hook;

bool exec_icount_enabled(void) { return icount_mode != 0; }

void start_exec_engine(uint32_t code_buffer_bytes) { start_exec_engine_with(code_buffer_bytes, guest_ram_size); }

// ---- CPU list -------------------------------------------------------------------
GuestCpuState *cpu_next(GuestCpuState *cpu) { return cpu_common(cpu)->next_cpu; }
int cpu_index_of(GuestCpuState *cpu) { return cpu_common(cpu)->cpu_index; }

GuestCpuState *find_cpu_by_index(int index)
{
    for (GuestCpuState *cpu = first_cpu; cpu; cpu = cpu_next(cpu))
        if (cpu_index_of(cpu) == index)
            return cpu;
    return nullptr;
}

static void empty_debug_lists(CpuCommon *c)
{
    c->breakpoints = nullptr;
    c->breakpoints_tail = &c->breakpoints;
    c->watchpoints = nullptr;
    c->watchpoints_tail = &c->watchpoints;
}

void attach_cpu(GuestCpuState *cpu)
{
    CpuCommon *c = cpu_common(cpu);
    c->next_cpu = nullptr;
    int index = 0;
    GuestCpuState **link = &first_cpu;
    while (*link) {
        link = &cpu_common(*link)->next_cpu;
        index++;
    }
    c->cpu_index = index;
    c->numa_node = 0;
    empty_debug_lists(c);
    *link = cpu;
    if (index)
        unchain_cross_page_targets((target_ulong)-1);
    register_state_section("cpu_common", index, 1, save_cpu_common, load_cpu_common, cpu);
    if (exec_cpu_hooks.register_cpu_section)
        exec_cpu_hooks.register_cpu_section(cpu);
}

GuestCpuState *clone_cpu(GuestCpuState *cpu)
{
    if (!exec_cpu_hooks.create_cpu)
        return nullptr;
    GuestCpuState *copy = exec_cpu_hooks.create_cpu(cpu_common(cpu)->cpu_model_str);
    if (!copy)
        return nullptr;
    CpuCommon *c = cpu_common(copy);
    GuestCpuState *next = c->next_cpu;
    int index = c->cpu_index;
    memcpy(static_cast<void *>(copy), static_cast<const void *>(cpu), exec_cpu_hooks.cpu_state_size);
    c->next_cpu = next;
    c->cpu_index = index;
    empty_debug_lists(c);
    return copy;
}

// ---- "cpu_common" state section ------------------------------------------------
void save_cpu_common(StateStream *f, void *opaque)
{
    CpuCommon *c = cpu_common(static_cast<GuestCpuState *>(opaque));
    stream_put_be32(f, c->halted);
    stream_put_be32(f, c->interrupt_request.load());
}

int load_cpu_common(StateStream *f, void *opaque, int version)
{
    if (version != 1)
        return -22;
    GuestCpuState *cpu = static_cast<GuestCpuState *>(opaque);
    CpuCommon *c = cpu_common(cpu);
    c->halted = stream_get_be32(f);
    c->interrupt_request.store(stream_get_be32(f) & ~1u);
    tlb_evict_all(cpu, 1);   // also drops the running block
    return 0;
}

// ---- fatal stop -------------------------------------------------------------------
void cpu_fatal(GuestCpuState *cpu, const char *fmt, ...)
{
    va_list ap, ap2;
    va_start(ap, fmt);
    va_copy(ap2, ap);
    fputs("vexa: fatal: ", stderr);
    vfprintf(stderr, fmt, ap);
    fputc('\n', stderr);
    if (cpu && exec_cpu_hooks.dump_state)
        exec_cpu_hooks.dump_state(cpu, stderr, 3);
    if (log_file) {
        fputs("vexa: fatal: ", log_file);
        vfprintf(log_file, fmt, ap2);
        fputc('\n', log_file);
        if (cpu && exec_cpu_hooks.dump_state)
            exec_cpu_hooks.dump_state(cpu, log_file, 3);
        fflush(log_file);
        fclose(log_file);
        log_file = nullptr;
    }
    va_end(ap2);
    va_end(ap);
    abort();
}

// ---- requests ----------------------------------------------------------------------
// Unchains the CPU's running block when the flag is free; the exit or interrupt
// request already set stops the CPU at its next check otherwise.
static void unchain_running_block(CpuCommon *c)
{
    if (!c->running_block.load())
        return;
    if (!chain_trylock())
        return;
    TranslatedBlock *tb = c->running_block.exchange(nullptr);
    if (tb)
        unchain_block_jumps(tb);
    chain_unlock();
}

// With remote barriers the CPU thread publishes its running block without a
// fence of its own: a requester on another thread forces one between its
// store of the exit request and its load of the running block. 0: not known
// yet, 1: remote barriers, -1: the CPU thread fences each block entry.
static std::atomic<int> entry_barrier_mode;
static thread_local bool on_cpu_thread;

void request_cpu_exit(GuestCpuState *cpu)
{
    CpuCommon *c = cpu_common(cpu);
    c->exit_request.store(1);
    if (!on_cpu_thread && entry_barrier_mode.load() > 0)
        host_remote_barrier();
    unchain_running_block(c);
}

void post_interrupt_request(GuestCpuState *cpu, uint32_t mask)
{
    CpuCommon *c = cpu_common(cpu);
    uint32_t old = c->interrupt_request.fetch_or(mask);
    if (exec_icount_enabled()) {
        c->decrementer.half.high = 0xffff;
        if (c->running_block.load() && !c->can_do_io && (mask & ~old))
            cpu_fatal(cpu, "Raised interrupt while not in I/O function");
    } else {
        unchain_running_block(c);
    }
}

void clear_interrupt_request(GuestCpuState *cpu, uint32_t mask)
{
    cpu_common(cpu)->interrupt_request.fetch_and(~mask);
}

static inline bool interrupts_enabled(GuestCpuState *cpu)
{
    return !exec_cpu_hooks.interrupts_enabled || exec_cpu_hooks.interrupts_enabled(cpu);
}

int cpu_work_pending(GuestCpuState *cpu)
{
    uint32_t w = cpu_common(cpu)->interrupt_request.load();
    return (w & (INTREQ_NMI | INTREQ_INIT | INTREQ_SIPI)) || ((w & INTREQ_HARD) && interrupts_enabled(cpu));
}

DebugExceptionHook *set_debug_exception_hook(DebugExceptionHook *hook)
{
    DebugExceptionHook *old = debug_exception_hook;
    debug_exception_hook = hook;
    return old;
}

// ---- re-entry ------------------------------------------------------------------------
void leave_execution_loop(void)
{
    longjmp(cpu_common(executing_cpu)->jump_buffer, 1);
}

void restart_execution_loop(GuestCpuState *cpu)
{
    CpuCommon *c = cpu_common(cpu);
    c->exception_index = EXCP_NONE;
    longjmp(c->jump_buffer, 1);
}

// ---- the loop ---------------------------------------------------------------------------
static inline void set_executing(GuestCpuState *cpu) { __atomic_store_n(&executing_cpu, cpu, __ATOMIC_SEQ_CST); }

// Serves at most one request of the word; true when the loop must go back to
// its re-entry point (the exception index says why).
static bool serve_requests(GuestCpuState *cpu, CpuCommon *c, uintptr_t *next)
{
    uint32_t w = c->interrupt_request.load();
    if (c->single_step & SSTEP_NOIRQ)
        w &= ~(uint32_t)(INTREQ_HARD | INTREQ_SMI | INTREQ_NMI | 0x10);
    if (w & INTREQ_DEBUG) {
        c->interrupt_request.fetch_and(~(uint32_t)INTREQ_DEBUG);
        c->exception_index = EXEC_EXIT_DEBUG;
        return true;
    }
    if (w & INTREQ_INIT) {
        if (exec_cpu_hooks.svm_intercept)
            exec_cpu_hooks.svm_intercept(cpu, 0x63);
        if (exec_cpu_hooks.handle_init)
            exec_cpu_hooks.handle_init(cpu);
        c->exception_index = EXEC_EXIT_HALTED;
        return true;
    }
    if (w & INTREQ_SIPI) {
        if (exec_cpu_hooks.handle_sipi)
            exec_cpu_hooks.handle_sipi(cpu);
        return false;
    }
    uint32_t state = exec_cpu_hooks.irq_state ? exec_cpu_hooks.irq_state(cpu)
                                              : (uint32_t)IRQ_STATE_GIF | (interrupts_enabled(cpu) ? (uint32_t)IRQ_STATE_HARD_OK : 0u);
    if (!(state & IRQ_STATE_GIF) || !exec_cpu_hooks.take_interrupt)
        return false;
    int kind = -1;
    if ((w & INTREQ_SMI) && !(state & IRQ_STATE_IN_SMM)) {
        if (exec_cpu_hooks.svm_intercept)
            exec_cpu_hooks.svm_intercept(cpu, 0x62);
        c->interrupt_request.fetch_and(~(uint32_t)INTREQ_SMI);
        kind = IRQ_KIND_SMI;
    } else if ((w & INTREQ_NMI) && !(state & IRQ_STATE_NMI_BLOCKED)) {
        c->interrupt_request.fetch_and(~(uint32_t)INTREQ_NMI);
        kind = IRQ_KIND_NMI;
    } else if (w & INTREQ_MCE) {
        c->interrupt_request.fetch_and(~(uint32_t)INTREQ_MCE);
        kind = IRQ_KIND_MCE;
    } else if ((w & INTREQ_HARD) && (state & IRQ_STATE_HARD_OK)) {
        if (exec_cpu_hooks.svm_intercept)
            exec_cpu_hooks.svm_intercept(cpu, 0x60);
        c->interrupt_request.fetch_and(~(uint32_t)(INTREQ_HARD | INTREQ_VINTR));
        kind = IRQ_KIND_HARD;
    } else if ((w & INTREQ_VINTR) && (state & IRQ_STATE_VINTR_OK)) {
        if (exec_cpu_hooks.svm_intercept)
            exec_cpu_hooks.svm_intercept(cpu, 0x64);
        kind = IRQ_KIND_VINTR;
    }
    if (kind < 0)
        return false;
    exec_cpu_hooks.take_interrupt(cpu, kind);
    if (kind == IRQ_KIND_VINTR)
        c->interrupt_request.fetch_and(~(uint32_t)INTREQ_VINTR);
    *next = 0;
    return false;
}

static TranslatedBlock *find_block_slow(GuestCpuState *cpu, target_ulong pc, target_ulong cs_base, uint32_t flags)
{
    blocks_invalidated = 0;
    target_ulong phys_pc = block_code_ram_addr(cpu, pc, flags);
    target_ulong phys_page = phys_pc & TARGET_PAGE_MASK;
    uint64_t key_flags = (uint64_t)(int64_t)(int32_t)flags;
    bool have_page2 = false;
    target_ulong phys_page2 = 0;
    for (TranslatedBlock *tb = phys_hash[phys_hash_index(phys_pc)]; tb; tb = tb->hash_next) {
        if (tb->pc != pc || tb->page_addr[0] != phys_page || tb->cs_base != cs_base || tb->flags != key_flags)
            continue;
        if (tb->page_addr[1] == (target_ulong)-1)
            return tb;
        if (!have_page2) {
            phys_page2 = block_code_ram_addr(cpu, (pc & TARGET_PAGE_MASK) + TARGET_PAGE_SIZE, flags);
            have_page2 = true;
        }
        if (tb->page_addr[1] == phys_page2)
            return tb;
    }
    return generate_block(cpu, pc, cs_base, flags, 0);
}

static inline uint32_t run_block(GuestCpuState *cpu, TranslatedBlock *tb)
{
    return ir_exec_code(&ir_ctx, cpu, tb->code);
}

// The mode word read in place: the hand-over hook is a call per block.
static inline bool accel_enabled(GuestCpuState *cpu)
{
    if (!exec_cpu_hooks.accel_mode)
        return false;
    size_t off = exec_cpu_hooks.accel_enabled_offset;
    return !off || *reinterpret_cast<const int32_t *>(reinterpret_cast<const char *>(cpu) + off);
}

static inline bool key_matches(const TranslatedBlock *tb, target_ulong pc, target_ulong cs_base, uint32_t flags)
{
    return tb->pc == pc && tb->cs_base == cs_base && tb->flags == (uint64_t)(int64_t)(int32_t)flags;
}

// The jump-cache block of the key, in its slot j or a partner slot, where it
// then moves to j; or null.
static inline TranslatedBlock *jump_cache_find(GuestCpuState *cpu, const CpuCommon *c, unsigned j, target_ulong pc,
                                               target_ulong cs_base, uint32_t flags)
{
    for (unsigned w = 0; w < JUMP_CACHE_WAYS; w++) {
        TranslatedBlock *tb = c->jump_cache[j ^ (w * JUMP_CACHE_PARTNER)];
        if (tb && key_matches(tb, pc, cs_base, flags)) {
            if (w)
                jump_cache_promote(cpu, j, j ^ (w * JUMP_CACHE_PARTNER));
            return tb;
        }
    }
    return nullptr;
}

// The running block and the exit request are read in the opposite order by
// request_cpu_exit: one of the two sides sees the other (with remote barriers,
// light, the requester fences for both). Clearing it needs no fence: a
// requester that still sees the old block only unchains it, which is always
// safe. False, with no block running, when an exit request came first.
static inline bool publish_running_block(CpuCommon *c, TranslatedBlock *tb, bool light)
{
    if (light) {
        c->running_block.store(tb, std::memory_order_relaxed);
        std::atomic_signal_fence(std::memory_order_seq_cst);
    } else {
        c->running_block.store(tb);
    }
    if (!c->exit_request.load(std::memory_order_relaxed))
        return true;
    c->running_block.store(nullptr, std::memory_order_release);
    return false;
}

static inline uint32_t word_at(const void *p, int i)
{
    uint32_t w;
    memcpy(&w, static_cast<const char *>(p) + 4 * i, 4);
    return w;
}

// The jump-cache block of the key in the CPU's layout, compared word by word:
// a guest word put together in a 64-bit value goes through the stack, whose
// halves then cannot be forwarded to the one load that reads it back. Found in
// a partner slot, the block moves to its own one, where the inline probe looks.
static inline TranslatedBlock *jump_cache_find_in_place(GuestCpuState *cpu, const CpuCommon *c)
{
    constexpr int n = sizeof(target_ulong) / 4;
    const auto &k = exec_cpu_hooks.key_layout;
    const char *p = reinterpret_cast<const char *>(cpu);
    uint32_t cs0 = word_at(p + k.cs_base, 0), eip0 = word_at(p + k.eip, 0);
    uint32_t pc0 = cs0 + eip0;
    uint32_t flags = word_at(p + k.hidden_flags, 0) | (word_at(p + k.eflags, 0) & k.eflags_mask);
    uint32_t flags_hi = (uint32_t)((int32_t)flags >> 31);
    // The hash reads the low 26 bits of the pc only.
    unsigned j = jump_cache_hash(pc0);
    for (unsigned w = 0; w < JUMP_CACHE_WAYS; w++) {
        TranslatedBlock *tb = c->jump_cache[j ^ (w * JUMP_CACHE_PARTNER)];
        if (!tb || word_at(&tb->pc, 0) != pc0 || word_at(&tb->cs_base, 0) != cs0 ||
            word_at(&tb->flags, 0) != flags || word_at(&tb->flags, 1) != flags_hi)
            continue;
        if (n == 2) {
            uint32_t cs1 = word_at(p + k.cs_base, n - 1);
            uint32_t pc1 = cs1 + word_at(p + k.eip, n - 1) + (pc0 < eip0);
            if (word_at(&tb->pc, n - 1) != pc1 || word_at(&tb->cs_base, n - 1) != cs1)
                continue;
        }
        if (w)
            jump_cache_promote(cpu, j, j ^ (w * JUMP_CACHE_PARTNER));
        return tb;
    }
    return nullptr;
}

uintptr_t lookup_next_block(GuestCpuState *cpu)
{
    CpuCommon *c = cpu_common(cpu);
    if (c->interrupt_request.load(std::memory_order_relaxed) | c->exit_request.load(std::memory_order_relaxed))
        return 0;
    if (accel_enabled(cpu))
        return 0;
    TranslatedBlock *tb;
    if (exec_cpu_hooks.key_layout.eip) {
        tb = jump_cache_find_in_place(cpu, c);
    } else {
        target_ulong pc, cs_base;
        uint32_t flags;
        read_block_key(cpu, &pc, &cs_base, &flags);
        tb = jump_cache_find(cpu, c, jump_cache_hash(pc), pc, cs_base, flags);
    }
    if (!tb)
        return 0;
    if (!publish_running_block(c, tb, entry_barrier_mode.load(std::memory_order_relaxed) > 0))
        return 0;
    return reinterpret_cast<uintptr_t>(tb->code);
}

__attribute__((noinline)) static int exec_loop(GuestCpuState *cpu)
{
    CpuCommon *c = cpu_common(cpu);
    const bool light_entry = entry_barrier_mode.load(std::memory_order_relaxed) > 0;
    for (;;) {
        c->running_block.store(nullptr);
        int32_t e = c->exception_index;
        if (e >= EXEC_EXIT_INTERRUPT) {
            if (e == EXEC_EXIT_DEBUG) {
                if (!c->watchpoint_hit)
                    for (DebugWatchpoint *wp = c->watchpoints; wp; wp = wp->next)
                        wp->flags &= ~(uint32_t)WP_HIT;
                if (debug_exception_hook)
                    debug_exception_hook(cpu);
            }
            if (exec_cpu_hooks.leave_exec)
                exec_cpu_hooks.leave_exec(cpu);
            set_executing(nullptr);
            return e;
        }
        if (e >= 0) {
            if (exec_cpu_hooks.deliver_exception)
                exec_cpu_hooks.deliver_exception(cpu);
            c->exception_index = EXCP_NONE;
        }

        // The accelerator takes the CPU when its state allows and nothing is pending.
        if (accel_enabled(cpu) && exec_cpu_hooks.accel_exec && exec_cpu_hooks.accel_mode(cpu) &&
            !c->interrupt_request.load() && !c->exit_request.load()) {
            if (exec_cpu_hooks.leave_exec)
                exec_cpu_hooks.leave_exec(cpu);
            int r = exec_cpu_hooks.accel_exec(cpu);
            if (exec_cpu_hooks.enter_exec)
                exec_cpu_hooks.enter_exec(cpu);
            if (r == 1)
                continue;
            if (r != 2 && !c->interrupt_request.load() && !c->exit_request.load())
                continue;
        }

        uintptr_t next = 0;
        bool back = false;
        while (!back) {
            if (c->interrupt_request.load()) {
                if (serve_requests(cpu, c, &next))
                    break;
                if (c->interrupt_request.load() & INTREQ_LEAVE_BLOCK) {
                    c->interrupt_request.fetch_and(~(uint32_t)INTREQ_LEAVE_BLOCK);
                    next = 0;
                }
            }
            if (c->exit_request.load()) {
                c->exit_request.store(0);
                c->exception_index = EXEC_EXIT_INTERRUPT;
                break;
            }

            target_ulong pc, cs_base;
            uint32_t flags;
            read_block_key(cpu, &pc, &cs_base, &flags);
            unsigned j = jump_cache_hash(pc);
            TranslatedBlock *tb = jump_cache_find(cpu, c, j, pc, cs_base, flags);
            if (!tb) {
                tb = find_block_slow(cpu, pc, cs_base, flags);
                jump_cache_insert(cpu, j, tb);
            }
            if (blocks_invalidated) {
                blocks_invalidated = 0;
                next = 0;
            } else if (next && (next & 3) < 2) {
                TranslatedBlock *src = reinterpret_cast<TranslatedBlock *>(next & ~(uintptr_t)3);
                int n = (int)(next & 3);
                if (src->jump_guarded & (1 << n))
                    chain_guarded_slot(src, n, tb, *reinterpret_cast<const target_ulong *>(
                                                       reinterpret_cast<const char *>(cpu) + ir_ctx.target.probe.eip));
                else if (tb->page_addr[1] == (target_ulong)-1 || chain_cross_page_target(tb))
                    chain_block_slot(src, n, tb);
            }

            publish_running_block(c, tb, light_entry);
            while (TranslatedBlock *run = c->running_block.load(std::memory_order_relaxed)) {
                next = run_block(cpu, run);
                c->running_block.store(nullptr, std::memory_order_release);
            }
            if ((next & 3) == 2) {
                // The instruction budget ran out at the start of block b.
                TranslatedBlock *b = reinterpret_cast<TranslatedBlock *>(next & ~(uintptr_t)3);
                if (exec_cpu_hooks.set_pc_of_block)
                    exec_cpu_hooks.set_pc_of_block(cpu, b);
                int32_t left = (int32_t)c->decrementer.word;
                if (left >= 0 && c->extra_count) {
                    c->extra_count += left;
                    int64_t n = c->extra_count > 0xffff ? 0xffff : c->extra_count;
                    c->extra_count -= n;
                    c->decrementer.half.low = (uint16_t)n;
                } else {
                    if (left > 0) {
                        TranslatedBlock *once = generate_block(cpu, b->pc, b->cs_base, (uint32_t)b->flags,
                                                               left < CFLAG_INSN_LIMIT ? left : CFLAG_INSN_LIMIT);
                        c->running_block.store(once);
                        uint32_t r = run_block(cpu, once);
                        c->running_block.store(nullptr);
                        if ((r & 3) == 2 && exec_cpu_hooks.set_pc_of_block)
                            exec_cpu_hooks.set_pc_of_block(cpu, once);
                        invalidate_block_keep_page(once, (target_ulong)-1);
                        release_newest_block(once);
                    }
                    c->exception_index = EXEC_EXIT_INTERRUPT;
                    back = true;
                    continue;
                }
            }
            // After a long stretch without device access the accelerator may
            // take over: back to the re-entry point, which hands the CPU over.
            if (accel_enabled(cpu) && exec_cpu_hooks.last_io_tsc_offset && exec_cpu_hooks.accel_mode(cpu)) {
                uint32_t last = *reinterpret_cast<uint32_t *>(reinterpret_cast<char *>(cpu) +
                                                              exec_cpu_hooks.last_io_tsc_offset);
                if ((int32_t)((uint32_t)__rdtsc() - last) > 99999)
                    break;
            }
        }
    }
}

int cpu_exec(GuestCpuState *cpu_arg)
{
    GuestCpuState *volatile vcpu = cpu_arg;
    CpuCommon *c0 = cpu_common(cpu_arg);
    if (c0->halted) {
        uint32_t w = c0->interrupt_request.load();
        if (!(w & (INTREQ_INIT | INTREQ_NMI | INTREQ_SIPI)) && !((w & INTREQ_HARD) && interrupts_enabled(cpu_arg)))
            return EXEC_EXIT_HALTED;
        c0->halted = 0;
    }
    // Set once, by a full-barrier store that precedes every light entry: a
    // requester that read 0 had stored its exit request before it.
    if (!entry_barrier_mode.load(std::memory_order_relaxed)) {
        entry_barrier_mode.store(host_remote_barriers_init() ? 1 : -1);
        // Blocks generated from now on publish their successors in the same way.
        ir_ctx.target.probe.light_publish = entry_barrier_mode.load(std::memory_order_relaxed) > 0;
    }
    on_cpu_thread = true;
    set_executing(cpu_arg);
    if (exec_cpu_hooks.enter_exec)
        exec_cpu_hooks.enter_exec(cpu_arg);
    c0->exception_index = EXCP_NONE;

    // Every jump back arrives here and runs the loop again from the top; the
    // loop lives in its own frame so that none of its locals is live across
    // the jump.
    setjmp(c0->jump_buffer);
    return exec_loop(vcpu);
}
