// Stand-ins for the execution engine, the translator and the CPU parts that
// the x86 helpers call but these tests do not exercise. Weak, so a real
// definition in the libraries takes over.
#include <atomic>
#include "engine/softmmu.h"
#include "engine/tlb.h"
#include "x86/system_regs.h"
#include "x86/translate.h"
#include "engine/hovex.h"
#include "hw/pc/apic.h"
#include "x86/svm_helper.h"
#include "x86/exception.h"
#include "x86_fixture.h"

#define WEAK __attribute__((weak))

RaiseRecord raised;
SlowPathLog slow_paths;
StubCalls stub_calls;

WEAK GuestCpuState *executing_cpu;

WEAK void raise_exception_plain(int vector) { raise_exception_with_code(vector, 0); }
WEAK void raise_exception_with_code(int vector, int32_t error_code)
{
    if (!raised.armed)
        abort();
    raised.vector = vector;
    raised.error_code = error_code;
    longjmp(raised.jump, 1);
}

// Every slow path reached here is a page fault: the fixture maps only its page.
WEAK SLOW_PATH_CALL uint32_t slow_load_u16(target_ulong vaddr, int mmu_mode)
{
    slow_paths.loads++;
    raise_exception_with_code(EXCP_PF, mmu_mode << 2);
}
WEAK SLOW_PATH_CALL uint32_t slow_load_u32(target_ulong vaddr, int mmu_mode)
{
    slow_paths.loads++;
    raise_exception_with_code(EXCP_PF, mmu_mode << 2);
}
WEAK SLOW_PATH_CALL uint64_t slow_load_u64(target_ulong vaddr, int mmu_mode)
{
    slow_paths.loads++;
    raise_exception_with_code(EXCP_PF, mmu_mode << 2);
}
WEAK SLOW_PATH_CALL void slow_store_u16(target_ulong vaddr, uint16_t value, int mmu_mode)
{
    slow_paths.stores++;
    raise_exception_with_code(EXCP_PF, 2 | mmu_mode << 2);
}
WEAK SLOW_PATH_CALL void slow_store_u32(target_ulong vaddr, uint32_t value, int mmu_mode)
{
    slow_paths.stores++;
    raise_exception_with_code(EXCP_PF, 2 | mmu_mode << 2);
}
WEAK SLOW_PATH_CALL void slow_store_u64(target_ulong vaddr, uint64_t value, int mmu_mode)
{
    slow_paths.stores++;
    raise_exception_with_code(EXCP_PF, 2 | mmu_mode << 2);
}

// ---- CPU list, debug points, TLB ---------------------------------------------------
WEAK void attach_cpu(GuestCpuState *cpu) { stub_calls.attach_cpu++; }
WEAK DebugExceptionHook *set_debug_exception_hook(DebugExceptionHook *hook) { return nullptr; }
WEAK void tlb_evict_all(GuestCpuState *cpu, int global)
{
    for (auto &mode : cpu->common.tlb)
        for (auto &e : mode)
            e.addr_read = e.addr_write = e.addr_code = ~(target_ulong)0;
}
WEAK void remove_breakpoints_matching(GuestCpuState *cpu, uint32_t mask) { stub_calls.bp_remove_mask |= mask; }
WEAK void remove_watchpoints_matching(GuestCpuState *cpu, uint32_t mask) {}

// ---- translator, accelerator, APIC, SVM, debug registers ---------------------------
WEAK void register_translator_globals(void) {}
WEAK void debug_exception_handler(GuestCpuState *cpu) {}
WEAK int hovex_attach(GuestCpuState *cpu) { return -1; }
WEAK void apic_reset_on_init(GuestCpuState *cpu) { stub_calls.apic_init++; }
WEAK void apic_handle_startup_ipi(GuestCpuState *cpu) {}
WEAK void svm_check_intercept_param(uint32_t exit_code, uint64_t exit_info_1) {}

