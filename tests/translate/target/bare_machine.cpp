// The bare test machine: engine start, RAM, ports, the CPU hooks of the
// execution loop, a watchdog, and weak stand-ins for CPU helpers that are not
// part of the program yet (a real definition in the libraries takes over).
#include "bare_machine.h"
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include "engine/block_cache.h"
#include "engine/exec_cpu.h"
#include "engine/ioport.h"
#include "engine/physmem.h"
#include "engine/tlb.h"
#include "runtime/cutils.h"
#include "x86/cc_helper.h"
#include "runtime/main_loop.h"
#include "x86/cpu_glue.h"
#include "x86/cpu_init.h"
#include "x86/cpu_model.h"
#include "x86/system_regs.h"
#include "engine/hovex.h"
#include "hw/pc/apic.h"
#include "x86/exception.h"
#include "x86/excp_helper.h"
#include "x86/translate.h"
#include "x86/translate_neighbours.h"

#define WEAK __attribute__((weak))

// The only CPU. Non-null also tells bare_machine_init that its work is done.
static GuestCpuState *the_cpu;
static ram_addr_t ram_offset;

// Run outcome, filled by the hooks and ports while cpu_exec runs.
static struct {
    bool ended;
    BareEnd end;
    int vector;
    uint32_t exit_status;
    // Counts all writes to the result port, including those past the 16 values kept.
    int results;
    uint32_t result[16];
} outcome;

static const int MAX_WINDOWS = 8;
static struct {
    target_ulong vpage;
    uint32_t ppage;
} windows[MAX_WINDOWS];
// Windows below this count are live. They are searched in order, so the earlier of two windows on
// one page wins.
static int window_count;

// ---- stand-ins of what a bare machine has none of: accelerator, APIC ------------
WEAK int hovex_attach(GuestCpuState *) { return -1; }
WEAK void apic_reset_on_init(GuestCpuState *) {}
WEAK void apic_handle_startup_ipi(GuestCpuState *) {}

// ---- hooks of the execution loop ---------------------------------------------------
static void hook_block_key(GuestCpuState *cpu, target_ulong *pc, target_ulong *cs_base, uint32_t *flags)
{
    *cs_base = cpu->seg[R_CS].base;
    *pc = *cs_base + cpu->eip;
    *flags = cpu->hidden_flags | (uint32_t)(cpu->eflags & (TF_MASK | IOPL_MASK | RF_MASK | VM_MASK));
}
// Undoes the sum in hook_block_key: a block at pc 0x12340 with cs_base 0x10000 gives eip 0x2340.
static void hook_set_pc(GuestCpuState *cpu, const TranslatedBlock *tb) { cpu->eip = tb->pc - tb->cs_base; }
// Moves the arithmetic flags and DF out of eflags into the form used while the loop runs. For
// example, eflags 0x446 becomes cc_src 0x44, direction -1 and eflags 0x2. The masking comes last
// because the lines before it still read those bits.
static void hook_enter(GuestCpuState *cpu)
{
    cpu->cc_src = cpu->eflags & CC_ARITH_MASK;
    cpu->cc_op = CC_OP_EFLAGS;
    cpu->direction = (cpu->eflags & DF_MASK) ? -1 : 1;
    cpu->eflags &= ~(target_ulong)(CC_ARITH_MASK | DF_MASK);
}
// Folds the flags back into eflags before cc_src and cc_op are overwritten, then leaves both
// describing the same flags as eflags.
static void hook_leave(GuestCpuState *cpu)
{
    cpu->eflags = cpu_full_eflags(cpu);
    cpu->cc_src = cpu->eflags & CC_ARITH_MASK;
    cpu->cc_op = CC_OP_EFLAGS;
}
static int hook_interrupts_enabled(GuestCpuState *cpu) { return (cpu->eflags & IF_MASK) != 0; }
// The first reason to end is kept: a fault raised after the guest has written the exit port does
// not replace the exit. The exit request makes cpu_exec return to bare_run.
static void end_run(GuestCpuState *cpu, BareEnd end, int vector)
{
    if (!outcome.ended) {
        outcome.ended = true;
        outcome.end = end;
        outcome.vector = vector;
    }
    cpu->common.exit_request.store(1);
}
// In the bare set no handler of the guest is entered; the exception's vector becomes the outcome
// of the run.
static void hook_deliver(GuestCpuState *cpu) { end_run(cpu, BARE_END_EXCEPTION, cpu->common.exception_index); }
// Vector last written to the interrupt port, or -1 if there was none in this run.
static int pending_irq_vector = -1;
static void hook_take_interrupt(GuestCpuState *cpu, int kind)
{
    end_run(cpu, BARE_END_EXCEPTION, kind == IRQ_KIND_HARD ? pending_irq_vector : -1);
}
// Windows first, then identity over RAM; everything else is a page fault.
static int hook_mmu(GuestCpuState *cpu, target_ulong vaddr, int, int mmu_mode, int is_softmmu)
{
    target_ulong vpage = vaddr & TARGET_PAGE_MASK;
    for (int i = 0; i < window_count; i++)
        if (windows[i].vpage == vpage) {
            tlb_install_page(cpu, vpage, windows[i].ppage, PAGE_READ | PAGE_WRITE | PAGE_EXEC, mmu_mode, is_softmmu);
            return 0;
        }
    // A window over a RAM page hides the identity mapping, because the windows were tried first.
    if (vaddr < BARE_RAM_SIZE) {
        tlb_install_page(cpu, vpage, vpage, PAGE_READ | PAGE_WRITE | PAGE_EXEC, mmu_mode, is_softmmu);
        return 0;
    }
    // Pages are installed with full access, so only an address outside the windows and RAM gets
    // here. The error code is 0 whatever the kind of access.
    cpu->common.exception_index = EXCP_PF;
    cpu->pending_error_code = 0;
    return 1;
}
static void hook_walk_fault(GuestCpuState *) { leave_execution_loop(); }

// The two hook sets: the bare one above, and the CPU's own with the interrupt
// port standing in for the interrupt controller.
static ExecCpuHooks bare_hooks, cpu_hooks;
// Set by bare_use_cpu_delivery and cleared by bare_reset; bare_run looks for reset and shutdown
// requests only while it is set.
static bool cpu_delivery;
static void cpu_take_interrupt(GuestCpuState *cpu, int kind)
{
    // The vector of a hard interrupt comes from the port; the other kinds go to the CPU's own
    // code.
    if (kind == IRQ_KIND_HARD) {
        if (pending_irq_vector >= 0)
            deliver_interrupt(cpu, pending_irq_vector, 0, 0, 0, 1);
        return;
    }
    x86_take_interrupt(cpu, kind);
}
static void hook_dump(GuestCpuState *cpu, FILE *out, int flags) { dump_cpu_state(cpu, out, fprintf, flags); }

// ---- ports ---------------------------------------------------------------------------
static void port_result(void *, uint32_t, uint32_t value)
{
    if (outcome.results < 16)
        outcome.result[outcome.results] = value;
    outcome.results++;
}
static void port_exit(void *, uint32_t, uint32_t value)
{
    // Stored even when the run has already ended for another reason, so it has meaning only with
    // BARE_END_EXIT.
    outcome.exit_status = value;
    end_run(the_cpu, BARE_END_EXIT, -1);
}
static void port_irq(void *, uint32_t, uint32_t value)
{
    // Stored before the request is posted, so that the take-interrupt hook finds it. A second
    // write before delivery replaces the first vector.
    pending_irq_vector = (int)(value & 0xff);
    post_interrupt_request(the_cpu, INTREQ_HARD);
}

// ---- watchdog ---------------------------------------------------------------------------
static std::atomic<int64_t> deadline_ms{0};   // 0: disarmed
static int64_t now_ms()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}
static std::atomic<bool> timed_out;
// Polls every 2 ms for the life of the process, so a timeout may come slightly late.
static void watchdog_loop()
{
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        int64_t d = deadline_ms.load();
        if (d && now_ms() > d) {
            // Disarmed first so that one deadline fires once. timed_out is set before the CPU is
            // asked to stop, so bare_run sees it when cpu_exec returns and does not enter again.
            deadline_ms.store(0);
            timed_out.store(true);
            request_cpu_exit(the_cpu);
        }
    }
}

void bare_machine_init()
{
    if (the_cpu)
        return;
    exec_cpu_hooks.common_offset = offsetof(GuestCpuState, common);
    exec_cpu_hooks.block_key = hook_block_key;
    exec_cpu_hooks.set_pc_of_block = hook_set_pc;
    exec_cpu_hooks.enter_exec = hook_enter;
    exec_cpu_hooks.leave_exec = hook_leave;
    exec_cpu_hooks.interrupts_enabled = hook_interrupts_enabled;
    exec_cpu_hooks.deliver_exception = hook_deliver;
    exec_cpu_hooks.take_interrupt = hook_take_interrupt;
    exec_cpu_hooks.translate_block = translate_block;
    exec_cpu_hooks.translate_block_search_pc = translate_block_search_pc;
    exec_cpu_hooks.restore_eip_cc_op = restore_eip_cc_op;
    exec_cpu_hooks.mmu_translate_fault = hook_mmu;
    exec_cpu_hooks.raise_walk_fault = hook_walk_fault;
    exec_cpu_hooks.dump_state = hook_dump;
    exec_cpu_hooks.cpu_state_size = sizeof(GuestCpuState);
    // Copied before x86_install_exec_hooks writes to the same global table. The CPU's set is then
    // adjusted and copied in turn, and the bare set is put back as the default.
    bare_hooks = exec_cpu_hooks;
    x86_install_exec_hooks();
    exec_cpu_hooks.take_interrupt = cpu_take_interrupt;
    exec_cpu_hooks.accel_mode = nullptr;
    exec_cpu_hooks.register_cpu_section = nullptr;
    cpu_hooks = exec_cpu_hooks;
    exec_cpu_hooks = bare_hooks;
    exec_cpu_hooks.key_layout = cpu_hooks.key_layout;   // the same key as hook_block_key
    exec_cpu_hooks.mem_op_kept_end = cpu_hooks.mem_op_kept_end;   // the CPU's code generator config

    // The hook table is filled in by now, before the engine starts and the CPU is attached.
    start_exec_engine_with(16u << 20, BARE_RAM_SIZE);
    ram_offset = allocate_guest_ram(BARE_RAM_SIZE);
    map_physical_range(0, BARE_RAM_SIZE, (uint32_t)ram_offset | PAGE_CODE_RAM, 0);
    register_translator_globals();

    GuestCpuState *cpu = mem_new_zeroed<GuestCpuState>();
    attach_cpu(cpu);
    parse_cpu_model(cpu, VEXA_TARGET_BITS == 64 ? "vexa64" : "vexa32");
    the_cpu = cpu;
    register_ioport_write(BARE_RESULT_PORT, 1, 4, port_result, nullptr);
    register_ioport_write(BARE_EXIT_PORT, 1, 1, port_exit, nullptr);
    register_ioport_write(BARE_IRQ_PORT, 1, 1, port_irq, nullptr);
    // Started last, since the loop uses the_cpu.
    std::thread(watchdog_loop).detach();
}

GuestCpuState *bare_cpu() { return the_cpu; }
uint8_t *bare_ram() { return host_ptr_of_ram_offset(ram_offset); }

void bare_reset(BareMode mode, target_ulong eip, uint16_t cs)
{
    GuestCpuState *cpu = the_cpu;
    // Clears only the fields that lie before common. State from common onwards survives, which is
    // why halted, the TLB and the code cache are dealt with separately below.
    memset((void *)cpu, 0, offsetof(GuestCpuState, common));
    window_count = 0;
    cpu_delivery = false;
    exec_cpu_hooks = bare_hooks;
    exec_cpu_hooks.key_layout = cpu_hooks.key_layout;   // the same key as hook_block_key
    set_debug_exception_hook(nullptr);
    // Bit 1 of EFLAGS is fixed at one on x86.
    cpu->eflags = 0x2;
    cpu->cc_op = CC_OP_EFLAGS;
    cpu->direction = 1;
    cpu->a20_mask = ~(uint64_t)0;
    cpu->hidden_flags = HF_SOFTMMU;
    cpu->hidden_flags2 = HF2_GIF;
    // -1 means none; 0 would be a real vector, the divide error.
    cpu->previous_exception = -1;
    const uint32_t code = DESC_P | DESC_S | DESC_CODE | DESC_R | DESC_A;
    const uint32_t data = DESC_P | DESC_S | DESC_W | DESC_A;
    if (mode == BARE_REAL16) {
        // CS gets the usual real-mode base, so cs 0x1000 starts at 0x10000; the other segments
        // start at 0. Limits are 64 KiB.
        for (int n = 0; n < 6; n++)
            load_segment_cache(cpu, n, n == R_CS ? cs : 0, n == R_CS ? (target_ulong)cs << 4 : 0, 0xffff,
                               n == R_CS ? code : data);
    } else {
        // Paging stays off in CR0, even for long mode: hook_mmu supplies the translations without
        // page tables.
        cpu->cr[0] = CR0_PE | CR0_ET;
        cpu->hidden_flags |= HF_PE;
        uint32_t cattr = code | DESC_G | DESC_B;
#if VEXA_TARGET_BITS == 64
        if (mode == BARE_LONG64) {
            cpu->efer = 0x500;   // LME, LMA
            cpu->hidden_flags |= HF_LMA;
            // L takes the place of B, as a code segment with both set is reserved in long mode.
            cattr = code | DESC_G | DESC_L;
        }
#endif
        // Flat segments are written straight into the cache under selectors 8 and 16, with no
        // descriptor table set up here.
        for (int n = 0; n < 6; n++)
            load_segment_cache(cpu, n, n == R_CS ? 8 : 16, 0, 0xffffffff,
                               n == R_CS ? cattr : data | DESC_G | DESC_B);
    }
    cpu->eip = eip;
    cpu->common.halted = 0;   // a HLT of the previous run must not carry over
    // Translations through the previous run's windows and blocks translated from its code must not
    // survive into the next program.
    tlb_evict_all(cpu, 1);
    flush_code_cache(cpu);
    memset(bare_ram() + BARE_MAILBOX, 0, 4);
}

// Call it after bare_reset, which puts the bare hooks back.
void bare_use_cpu_delivery()
{
    cpu_delivery = true;
    exec_cpu_hooks = cpu_hooks;
    set_debug_exception_hook(debug_exception_handler);   // DR hits become #DB
    tlb_evict_all(the_cpu, 1);
}

void bare_load(uint32_t addr, const void *bytes, uint32_t len)
{
    // The last argument selects a write to guest memory, so the source bytes are only read and the
    // const_cast does not lead to a change in them.
    phys_memory_access(addr, const_cast<void *>(bytes), (int)len, 1);
}

// Returns false when the file cannot be opened. At most 64 KiB is loaded.
bool bare_load_guest(const char *name, uint32_t addr)
{
    std::string path = std::string(VEXA_GUEST_DIR) + "/" + name + ".bin";
    FILE *f = fopen(path.c_str(), "rb");
    if (!f)
        return false;
    static uint8_t buf[1 << 16];
    size_t n = fread(buf, 1, sizeof buf, f);
    fclose(f);
    bare_load(addr, buf, (uint32_t)n);
    return true;
}

// vpage must be page-aligned, because hook_mmu compares it with a masked address. Map windows
// after bare_reset, which drops them; a ninth window is ignored. The eviction removes any identity
// translation already cached for the page.
void bare_map_window(target_ulong vpage, uint32_t ppage)
{
    if (window_count < MAX_WINDOWS)
        windows[window_count++] = { vpage, ppage };
    tlb_evict_all(the_cpu, 1);
}

BareRun bare_run(int timeout_ms)
{
    memset(&outcome, 0, sizeof outcome);
    timed_out.store(false);
    GuestCpuState *cpu = the_cpu;
    // The previous end_run left this set, and the interrupt request below may also be left over
    // from a run that ended before taking it.
    cpu->common.exit_request.store(0);
    cpu->common.interrupt_request.store(0);
    pending_irq_vector = -1;
    deadline_ms.store(now_ms() + timeout_ms);
    reset_request = shutdown_request = 0;
    // cpu_exec may return without an outcome, so it is entered again until one is recorded or the
    // watchdog fires.
    while (!outcome.ended && !timed_out.load()) {
        cpu_exec(cpu);
        if (cpu_delivery && (reset_request || shutdown_request))
            end_run(cpu, BARE_END_RESET, -1);
        else if (cpu->common.halted && !cpu_work_pending(cpu))
            end_run(cpu, BARE_END_HALT, -1);   // nothing can wake it: no need to wait for the watchdog
    }
    deadline_ms.store(0);
    BareRun r = {};
    // A recorded end takes precedence over a timeout that fires at about the same time.
    r.end = outcome.ended ? outcome.end : BARE_END_TIMEOUT;
    r.vector = outcome.vector;
    r.eip = cpu->eip;
    r.exit_status = outcome.exit_status;
    memcpy(&r.mailbox, bare_ram() + BARE_MAILBOX, 4);
    // May be above 16, so callers must limit their reads of result themselves.
    r.results = outcome.results;
    memcpy(r.result, outcome.result, sizeof r.result);
    return r;
}
