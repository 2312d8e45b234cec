// CpuCommon: the CPU-independent block of each guest CPU. GuestCpuState (x86/)
// embeds it as its member `common`, after the x86 registers; engine code reaches
// it as cpu->common and generated code at offsetof(GuestCpuState, common.field).
// TARGET code only: its layout depends on the guest word size.
//
// A CPU reset clears every field up to and including can_do_io; the breakpoint
// list and everything after it survive.
#pragma once
#include <atomic>
#include <csetjmp>
#include <cstdint>
#include "engine/block_cache.h"
#include "engine/debug.h"
#include "engine/exec.h"
#include "engine/target_types.h"
#include "engine/tlb.h"

enum { CPU_SPILL_AREA_SIZE = 512 };

struct CpuCommon {
    std::atomic<TranslatedBlock *> running_block;   // block being run, null when it must not be chained further
    uintptr_t io_host_pc;                // host return address of the last I/O access, 0 when none
    target_ulong io_vaddr;               // guest virtual address of the last I/O access
    uint32_t halted;                     // non-zero while waiting (HLT, AP waiting for SIPI)
    uint32_t stop_request;               // main loop
    uint32_t stopped;                    // main loop
    std::atomic<uint32_t> interrupt_request;   // INTREQ_* bits
    std::atomic<uint32_t> exit_request;  // non-zero: leave the loop at the next check; any thread
    SoftTlbEntry tlb[TLB_MMU_MODES][TLB_ENTRIES];
    target_ulong iotlb[TLB_MMU_MODES][TLB_ENTRIES];   // (I/O value of the page) - (its virtual page)
    uint8_t tlb_global[TLB_MMU_MODES][TLB_ENTRIES];   // 1: the entry survives a CR3 write
    uint32_t tlb_used[TLB_MMU_MODES][TLB_ENTRIES / 32];   // bit k: entry k may be filled
    TlbVictim tlb_victim[TLB_MMU_MODES][TLB_VICTIMS];
    uint32_t tlb_victim_next;            // round-robin slot of the next displaced entry
    TranslatedBlock *jump_cache[JUMP_CACHE_SIZE];     // by jump_cache_hash(pc)
    uint16_t jump_cache_local[JUMP_CACHE_LOCAL_MAX];  // indices given blocks a CR3 write drops
    uint32_t jump_cache_local_count;     // above JUMP_CACHE_LOCAL_MAX: lost track, scan all
    uint32_t jump_cache_turn;            // partner slot taken when all are in use
    alignas(16) uint8_t spill_area[CPU_SPILL_AREA_SIZE];   // code generator temporaries
    int64_t extra_count;                 // instruction budget not yet in the decrementer
    union {
        uint32_t word;                   // generated code loads the whole word
        struct {
            uint16_t low;                // instructions the CPU may still execute
            uint16_t high;               // 0, or 0xffff to make the next block exit at once
        } half;
    } decrementer;
    uint32_t can_do_io;                  // 1 while the instruction that may do I/O runs
    // ---- survives a CPU reset from here on ----
    DebugBreakpoint *breakpoints;        // debugger's entries first
    DebugBreakpoint **breakpoints_tail;  // the last entry's next field, or &breakpoints
    int32_t single_step;                 // SSTEP_* flags of the debugger
    DebugWatchpoint *watchpoints;
    DebugWatchpoint **watchpoints_tail;
    DebugWatchpoint *watchpoint_hit;     // the entry that stopped the CPU, or null
    void *gdb_regs;                      // extra GDB register sets (monitor)
    jmp_buf jump_buffer;                 // re-entry point of cpu_exec
    int32_t exception_index;             // EXCP_NONE, guest vector 0-255, or EXEC_EXIT_*
    GuestCpuState *next_cpu;             // CPU list link
    int32_t cpu_index;                   // position in the CPU list, 0 for the first
    int32_t numa_node;
    const char *cpu_model_str;           // the "-cpu" text the CPU was created from
};
static_assert(sizeof(std::atomic<uint32_t>) == 4 && sizeof(std::atomic<TranslatedBlock *>) == sizeof(void *));

// ---- Execution loop (what the helpers use) -------------------------------------
// Jump back into executing_cpu's cpu_exec with the exception index as it is.
[[noreturn]] void leave_execution_loop(void);
// Exception index := EXCP_NONE, then the same jump.
[[noreturn]] void restart_execution_loop(GuestCpuState *cpu);

void attach_cpu(GuestCpuState *cpu);
GuestCpuState *clone_cpu(GuestCpuState *cpu);

struct StateStream;
void save_cpu_common(StateStream *f, void *opaque);
int load_cpu_common(StateStream *f, void *opaque, int version);   // 0 or -22

// ---- Provided by the x86 CPU ------------------------------------------------
// Physical page address of a guest virtual page, or all ones; no fault, no TLB fill.
uint64_t mmu_debug_translate(GuestCpuState *cpu, target_ulong vaddr_page);
// 0 after installing the page with tlb_install_page; 1 when the access faults
// (exception index and pending error code set).
int mmu_translate_fault(GuestCpuState *cpu, target_ulong vaddr, int access, int mmu_mode, int is_softmmu);
