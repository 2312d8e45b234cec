// What the execution engine needs of the guest CPU and of its translator,
// gathered in one record that the CPU fills at start-up (x86/ for the real
// programs, a small fake front-end in the engine tests). TARGET code only.
//
// The engine never sees GuestCpuState's layout: it reaches the CpuCommon block
// inside it through common_offset, and everything CPU-specific (block key,
// EFLAGS lazy form, interrupt delivery, the page walk, translation and the
// state restore after a fault) through the slots below. An empty slot does
// the least that keeps the loop going (noted per slot).
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include "engine/cpu_common.h"
#include "tcg/tcg.h"

struct ExecCpuHooks {
    size_t common_offset;          // offsetof(GuestCpuState, common)
    size_t last_io_tsc_offset;     // offset of the u32 I/O time stamp; 0: none kept
    size_t mem_op_kept_end;        // CPU state [0, end) that no guest memory access writes; 0: none
    size_t accel_enabled_offset;   // offset of the i32 accelerator mode, 0 there: no hand-over; 0: none kept

    // Key of the block the CPU would run now: pc (cs_base + EIP), cs_base and
    // the flags word (hidden flags | (EFLAGS & 0x33100)). Required.
    void (*block_key)(GuestCpuState *cpu, target_ulong *pc, target_ulong *cs_base, uint32_t *flags);
    // EIP := tb->pc - tb->cs_base (the instruction budget ran out before tb).
    void (*set_pc_of_block)(GuestCpuState *cpu, const TranslatedBlock *tb);
    // EFLAGS into the lazy form on entry to cpu_exec and back on exit.
    void (*enter_exec)(GuestCpuState *cpu);
    void (*leave_exec)(GuestCpuState *cpu);
    // EFLAGS.IF (halted CPUs, cpu_work_pending). Empty: interrupts enabled.
    int (*interrupts_enabled)(GuestCpuState *cpu);
    // Delivers the pending exception of exception_index (0-255) with the CPU's
    // soft-interrupt flag, error code and next EIP, and clears the previous
    // exception field. May leave the loop (fault during delivery).
    void (*deliver_exception)(GuestCpuState *cpu);
    // What gates the interrupt kinds (IRQ_STATE_* bits). Empty: GIF set,
    // hardware interrupts accepted when interrupts_enabled.
    uint32_t (*irq_state)(GuestCpuState *cpu);
    // Takes one interrupt of kind IRQ_KIND_* after the loop has cleared its
    // request bit: SMI enters SMM, NMI marks an NMI in progress and delivers
    // vector 2, MCE vector 18, HARD asks the interrupt controller for the
    // vector, VINTR reads it from the VMCB. May leave the loop.
    void (*take_interrupt)(GuestCpuState *cpu, int kind);
    // SVM intercept check with an exit code (0x60 hard, 0x62 SMI, 0x63 INIT,
    // 0x64 virtual interrupt); may leave the loop with a VM exit.
    void (*svm_intercept)(GuestCpuState *cpu, uint32_t exit_code);
    // INIT (after its intercept check) and SIPI.
    void (*handle_init)(GuestCpuState *cpu);
    void (*handle_sipi)(GuestCpuState *cpu);

    // The block drivers: translate tb (pc, cs_base, flags, cflags) into IR and
    // set size and icount; the search form emits the same op list and fills
    // search_ops at the first op of every instruction. Required.
    void (*translate_block)(GuestCpuState *cpu, TranslatedBlock *tb);
    void (*translate_block_search_pc)(GuestCpuState *cpu, TranslatedBlock *tb);
    // EIP and cc_op from search_ops[op_index].
    void (*restore_eip_cc_op)(GuestCpuState *cpu, TranslatedBlock *tb, uintptr_t host_pc, int op_index);

    // The page walk: 0 after tlb_install_page, 1 on a fault (exception index
    // and pending error code set). Empty: identity map, every right.
    int (*mmu_translate_fault)(GuestCpuState *cpu, target_ulong vaddr, int access, int mmu_mode, int is_softmmu);
    // The debugger's page walk (no fault, no TLB fill): physical page address
    // of a virtual page or all ones. Empty: mmu_debug_translate.
    uint64_t (*debug_translate)(GuestCpuState *cpu, target_ulong vaddr_page);
    // raise_exception_with_code(exception index, pending error code); does not
    // return. Empty: leave_execution_loop with the index the walk set.
    void (*raise_walk_fault)(GuestCpuState *cpu);

    // Register dump for cpu_fatal (flags as the x86 dump takes them).
    void (*dump_state)(GuestCpuState *cpu, FILE *out, int flags);
    // Accelerator hand-over: mode (hovex_enabled) when the CPU state allows a
    // native run (protected mode, IF, no shadow, no VM86, the CPL rule), else 0;
    // run returns the accelerator's result. Empty: no accelerator.
    int (*accel_mode)(GuestCpuState *cpu);
    int (*accel_exec)(GuestCpuState *cpu);
    // attach_cpu: the CPU's own "cpu" state section; clone_cpu: a new CPU
    // from a model string and the size of the record to copy.
    void (*register_cpu_section)(GuestCpuState *cpu);
    GuestCpuState *(*create_cpu)(const char *model);
    size_t cpu_state_size;
    // Where block_key reads the key, for the loop and the successor lookup to
    // read it in place: pc = cs_base + eip, flags = hidden_flags | (the low
    // word of eflags & eflags_mask). eip 0: block_key is called.
    struct {
        size_t eip, cs_base, hidden_flags, eflags;
        uint32_t eflags_mask;
    } key_layout;
};
extern ExecCpuHooks exec_cpu_hooks;

// irq_state bits.
inline constexpr uint32_t IRQ_STATE_GIF = 0x01;          // global interrupt flag set
inline constexpr uint32_t IRQ_STATE_IN_SMM = 0x02;
inline constexpr uint32_t IRQ_STATE_NMI_BLOCKED = 0x04;  // an NMI is being handled
inline constexpr uint32_t IRQ_STATE_HARD_OK = 0x08;      // a hardware interrupt may be taken now
inline constexpr uint32_t IRQ_STATE_VINTR_OK = 0x10;     // a virtual interrupt may be taken now (IF, no shadow)
enum { IRQ_KIND_SMI, IRQ_KIND_NMI, IRQ_KIND_MCE, IRQ_KIND_HARD, IRQ_KIND_VINTR };

static inline CpuCommon *cpu_common(GuestCpuState *cpu)
{
    return reinterpret_cast<CpuCommon *>(reinterpret_cast<char *>(cpu) + exec_cpu_hooks.common_offset);
}
static inline GuestCpuState *cpu_of_common(CpuCommon *c)
{
    return reinterpret_cast<GuestCpuState *>(reinterpret_cast<char *>(c) - exec_cpu_hooks.common_offset);
}

// A guest word as two 32-bit loads: generated code stores 64-bit words in
// halves, and one 64-bit load of those would wait for both stores to retire.
static inline target_ulong load_guest_word(const char *p)
{
    constexpr size_t n = sizeof(target_ulong) / 4;
    uint32_t w[n];
    for (size_t i = 0; i < n; i++) {
        memcpy(&w[i], p + 4 * i, 4);
        asm("" : "+r"(w[i]));   // keeps the compiler from merging the loads
    }
    return (target_ulong)(w[0] | (uint64_t)w[n - 1] << (32 * (n - 1)));
}

// The block key, read in place where the CPU gives its layout.
static inline void read_block_key(GuestCpuState *cpu, target_ulong *pc, target_ulong *cs_base, uint32_t *flags)
{
    const auto &k = exec_cpu_hooks.key_layout;
    if (!k.eip) {
        exec_cpu_hooks.block_key(cpu, pc, cs_base, flags);
        return;
    }
    const char *p = reinterpret_cast<const char *>(cpu);
    target_ulong base = load_guest_word(p + k.cs_base), eip = load_guest_word(p + k.eip);
    uint32_t hidden, eflags;
    memcpy(&hidden, p + k.hidden_flags, sizeof hidden);
    memcpy(&eflags, p + k.eflags, sizeof eflags);
    *cs_base = base;
    *pc = base + eip;
    *flags = hidden | (eflags & k.eflags_mask);
}

// Per-op records of the search translation (indexed like ir_op_buffer).
struct SearchOpRecord {
    uint64_t pc;          // guest pc of the instruction starting at this op
    uint16_t cc_op;       // static cc_op at its start, 0 = dynamic (or a pending code)
    uint8_t insn_start;   // 1 at the first op of an instruction, 0 elsewhere
    uint16_t icount;      // instructions of the block before it
    int16_t stack_delta;  // bytes the stack pointer is ahead of the CPU state's
    uint8_t stack_moved;  // a deferred stack pointer write is pending
};
extern SearchOpRecord search_ops[IR_MAX_OPS + 1];

// The code generator's view of the soft TLB and the slow paths for this guest
// word size; start_exec_engine hands it to ir_init_context.
void exec_target_config(IrTargetConfig *config, uint8_t *block_entry_area);
// Called by generated code (lookup_tb) at the end of a block that did not
// chain: host code of the next block when it is in the jump cache and nothing
// is pending (published as the running block), else 0 for the loop.
uintptr_t lookup_next_block(GuestCpuState *cpu);
// The PhysMemHooks record the physical map calls into the TLB and block cache.
void exec_fill_phys_mem_hooks(void);

// Engine start-up with the code buffer given (tests). Once per process.
void start_exec_engine_with(uint32_t code_buffer_bytes, uint64_t ram_size);

// Instruction counting (-icount) as the loop and the slow paths see it.
bool exec_icount_enabled(void);
