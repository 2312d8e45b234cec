// The system-helper fixture and the stand-ins for the engine, SVM, APIC and
// runtime operations those helpers call. Weak, so a real definition in the
// libraries takes over; the x86 CPU stand-ins of x86_stubs.cpp serve the rest.
#include <cstdlib>
#include "engine/debug.h"
#include "engine/softmmu.h"
#include "engine/cpu_common.h"
#include "engine/tlb.h"
#include "x86/exception.h"
#include "hw/pc/apic.h"
#include "runtime/main_loop.h"
#include "sys_fixture.h"

#define WEAK __attribute__((weak))

SysStubLog sys_stubs;

// Leaves exception_index alone, so run reports whatever the helper stored there as the vector.
WEAK void leave_execution_loop(void) { longjmp(executing_cpu->common.jump_buffer, 1); }
// Differs from leave_execution_loop in clearing the exception first, so run sees left_loop with
// EXCP_NONE.
WEAK void restart_execution_loop(GuestCpuState *cpu)
{
    cpu->common.exception_index = EXCP_NONE;
    longjmp(cpu->common.jump_buffer, 1);
}
WEAK void post_interrupt_request(GuestCpuState *cpu, uint32_t mask) { cpu->common.interrupt_request |= mask; }

// Logs the latest mapping and counts the calls without touching the TLB arrays, so a test can
// check what a page walk would have installed.
WEAK int tlb_install_page(GuestCpuState *cpu, target_ulong vaddr, phys_addr_t paddr, int rights, int mmu_mode,
                          int is_softmmu)
{
    sys_stubs.installs++;
    sys_stubs.install_vaddr = vaddr;
    sys_stubs.install_paddr = paddr;
    sys_stubs.install_rights = rights;
    sys_stubs.install_mode = mmu_mode;
    return 0;
}
WEAK void tlb_evict_page(GuestCpuState *cpu, target_ulong vaddr)
{
    sys_stubs.evict_page_count++;
    sys_stubs.evict_page_addr = vaddr;
}

// Byte slow paths: like the wider ones of x86_stubs.cpp, every call is a page fault.
WEAK SLOW_PATH_CALL uint32_t slow_load_u8(target_ulong vaddr, int mmu_mode)
{
    // The MMU mode becomes bit 2 of the error code: mode 1 gives 4, a user-mode read of a page
    // that is not present.
    raise_exception_with_code(EXCP_PF, mmu_mode << 2);
}
WEAK SLOW_PATH_CALL void slow_store_u8_entry(target_ulong vaddr, uint8_t value, int mmu_mode)
{
    // Bit 1 marks a write, so a store in mode 1 gives 2 | 4 = 6.
    raise_exception_with_code(EXCP_PF, 2 | mmu_mode << 2);
}

// Debug points: entries from a small pool, checked as the engine checks them.
static DebugBreakpoint bp_pool[8];
static DebugWatchpoint wp_pool[8];
WEAK int insert_breakpoint(GuestCpuState *cpu, uint64_t pc, uint32_t flags, DebugBreakpoint **out)
{
    DebugBreakpoint *bp = &bp_pool[sys_stubs.breakpoints++ & 7];
    *bp = {};
    bp->pc = (target_ulong)pc;
    bp->flags = flags;
    // New points go to the head of the list, so the newest is found first.
    bp->next = cpu->common.breakpoints;
    cpu->common.breakpoints = bp;
    if (out)
        *out = bp;
    return 0;
}
WEAK void remove_breakpoint_entry(GuestCpuState *cpu, DebugBreakpoint *bp)
{
    // Walking the address of each link lets the head and a middle entry be unlinked by the same
    // assignment.
    for (DebugBreakpoint **p = &cpu->common.breakpoints; *p; p = &(*p)->next)
        if (*p == bp) {
            *p = bp->next;
            break;
        }
    sys_stubs.breakpoints--;
}
WEAK int insert_watchpoint(GuestCpuState *cpu, uint64_t vaddr, uint64_t len, uint32_t flags, DebugWatchpoint **out)
{
    // The length must be 1, 2, 4 or 8 and the address a multiple of it. For example, 0x1002 with
    // length 4 leaves 2 after the mask and is refused with -22.
    if ((len != 1 && len != 2 && len != 4 && len != 8) || (vaddr & (len - 1)))
        return -22;
    DebugWatchpoint *wp = &wp_pool[sys_stubs.watchpoints++ & 7];
    *wp = {};
    wp->vaddr = (target_ulong)vaddr;
    // Negating the length gives a mask that drops the offset inside the watched range: 4 becomes
    // ...fffc.
    wp->len_mask = (target_ulong)-(target_long)len;
    wp->flags = flags;
    if (out)
        *out = wp;
    return 0;
}
WEAK void remove_watchpoint_entry(GuestCpuState *cpu, DebugWatchpoint *wp) { sys_stubs.watchpoints--; }

// Keeps the exit code for the test and leaves through the loop jump, so like the real operation it
// does not return to the helper.
WEAK void vmexit(uint32_t exit_code, uint64_t exit_info_1)
{
    sys_stubs.last_vmexit = (int)exit_code;
    executing_cpu->common.exception_index = EXCP_NONE;
    longjmp(executing_cpu->common.jump_buffer, 1);
}
WEAK uint32_t apic_get_tpr_cr8(GuestCpuState *cpu) { return sys_stubs.apic_tpr >> 4; }
// CR8 holds the upper four bits of the TPR: 5 is stored as 0x50 and read back as 5, while 0x1f
// loses its top bit and reads back as 0xf.
WEAK void apic_set_tpr_cr8(GuestCpuState *cpu, uint32_t value) { sys_stubs.apic_tpr = (value << 4) & 0xff; }
WEAK uint64_t apic_get_base(GuestCpuState *cpu) { return sys_stubs.apic_base; }
WEAK void apic_set_base(GuestCpuState *cpu, uint64_t value) { sys_stubs.apic_base = value; }

// ---- fixture ---------------------------------------------------------------------------
static uint8_t *sys_ram;

void SysTest::SetUp()
{
    // The RAM is allocated and mapped once per process and reused by later tests; the memset below
    // keeps one test's tables from reaching the next.
    if (!sys_ram) {
        phys_memory_init();
        ram_addr_t off = allocate_guest_ram(SYS_RAM_SIZE);
        map_physical_range(0, SYS_RAM_SIZE, off | PAGE_CODE_RAM, 0);
        sys_ram = host_ptr_of_ram_offset(off);
    }
    ram = sys_ram;
    memset(ram, 0, SYS_RAM_SIZE);
    memset(&sys_stubs, 0, sizeof(sys_stubs));
    sys_stubs.last_vmexit = -1;
    cpu = new GuestCpuState;
    memset((void *)cpu, 0, sizeof(*cpu));
    // Empty debug lists as attach_cpu leaves them: the engine's debug points
    // replace the stubs when a test links them in.
    cpu->common.breakpoints_tail = &cpu->common.breakpoints;
    cpu->common.watchpoints_tail = &cpu->common.watchpoints;
    cpu->previous_exception = -1;
    cpu->common.exception_index = EXCP_NONE;
    // All ones, so no address bit is masked off.
    cpu->a20_mask = ~(uint64_t)0;
    cpu->eflags = 0x2;
    cpu->direction = 1;
    cpu->cc_op = CC_OP_EFLAGS;
    cpu->cr[0] = CR0_ET;
    executing_cpu = cpu;
    // 256 pages of 4 KiB cover exactly the 1 MiB of RAM. Address 0x100000 shares index 0 with page
    // 0 but has a different tag, so it misses and takes the slow path.
    for (int mode = 0; mode < 2; mode++)
        for (int i = 0; i < 256; i++) {
            SoftTlbEntry &e = cpu->common.tlb[mode][i];
            target_ulong page = (target_ulong)i << 12;
            e.addr_read = e.addr_write = e.addr_code = page;
            // The addend turns a guest address into a host pointer. As virtual equals physical, it
            // is the RAM base for every page.
            e.addend = (target_ulong)((uintptr_t)ram);
        }
    // Real-mode defaults: IVT at 0, 64 KiB segments.
    cpu->idt.limit = 0x3ff;
    for (int n = 0; n < 6; n++)
        load_segment_cache(cpu, n, 0, 0, 0xffff, DESC_P | DESC_S | DESC_W | DESC_A);
}

void SysTest::TearDown()
{
    executing_cpu = nullptr;
    delete cpu;
}

void SysTest::set_desc(uint32_t table, int index, uint32_t base, uint32_t limit, uint32_t flags)
{
    // The base and limit are scattered over both words. Limit 0xfffff with D_CODE32 and base 0
    // gives 0x0000ffff and 0x00cf9b00.
    uint32_t w1 = (limit & 0xffff) | (base << 16);
    uint32_t w2 = ((base >> 16) & 0xff) | (base & 0xff000000) | (limit & 0xf0000) | flags;
    wr32(table + index * 8, w1);
    wr32(table + index * 8 + 4, w2);
}

void SysTest::set_gate(uint32_t addr, uint32_t selector, uint32_t offset, uint32_t type_flags)
{
    // The offset is split around the selector and flags: its low half goes in the first word, its
    // high half in the second.
    wr32(addr, (offset & 0xffff) | (selector << 16));
    wr32(addr + 4, (offset & 0xffff0000) | type_flags);
}

void SysTest::load_from_gdt(int n, uint32_t selector)
{
    // Masking the low three bits removes the requested ring, so 0x1b reads entry 3 at offset 0x18.
    uint32_t w1 = rd32(GDT_BASE + (selector & ~7u)), w2 = rd32(GDT_BASE + (selector & ~7u) + 4);
    uint32_t base = (w1 >> 16) | ((w2 & 0xff) << 16) | (w2 & 0xff000000);
    uint32_t limit = (w1 & 0xffff) | (w2 & 0xf0000);
    // With G set the limit counts 4 KiB pages, so 0xfffff becomes 0xffffffff.
    if (w2 & DESC_G)
        limit = (limit << 12) | 0xfff;
    load_segment_cache(cpu, n, selector, base, limit, w2);
}

void SysTest::enter_protected(int cpl, uint32_t esp)
{
    // Each index must match its SEL_ constant: entry 3 with ring 3 is 3 * 8 + 3 = 0x1b.
    set_gdt(1, 0, 0xfffff, D_CODE32);
    set_gdt(2, 0, 0xfffff, D_DATA32);
    set_gdt(3, 0, 0xfffff, D_CODE32 | D_DPL3);
    set_gdt(4, 0, 0xfffff, D_DATA32 | D_DPL3);
    set_gdt(5, TSS_A, 0x67, D_TSS32);
    set_gdt(6, TSS_B, 0x67, D_TSS32);
    set_gdt(7, 0, 0xfffff, 0xc09f00);   // conforming readable code, DPL 0
    set_gdt(8, 0, 0xfffff, D_CODE64);
    set_gdt(9, TSS_16, 0x2b, D_TSS16);
    set_gdt(10, 0, 0xfffff, D_CODE32 | D_DPL1);
    set_gdt(11, 0, 0xfffff, D_DATA32 | D_DPL1);
    cpu->gdt.base = GDT_BASE;
    // Room for 128 entries, which leaves free slots after entry 11 for a test's own gates.
    cpu->gdt.limit = 0x3ff;
    cpu->idt.base = IDT_BASE;
    cpu->idt.limit = 0x7ff;
    cpu->cr[0] = CR0_ET | CR0_PE;
    cpu->hidden_flags |= HF_PE;
    cpu->hidden_flags = (cpu->hidden_flags & ~HF_CPL_MASK) | (uint32_t)cpl;
    // Only ring 3 gets its own selectors here; other values of cpl use the ring 0 ones.
    uint32_t code = cpl == 3 ? SEL_CODE3 : SEL_CODE0, data = cpl == 3 ? SEL_DATA3 : SEL_DATA0;
    load_from_gdt(R_CS, code);
    for (int n : {R_ES, R_SS, R_DS, R_FS, R_GS})
        load_from_gdt(n, data);
    cpu->tr = {SEL_TSS_A, TSS_A, 0x67, D_TSS32};
    // DESC_W is the busy bit in a TSS descriptor, turning type 9 into 11. The cached copy in TR
    // keeps the available type.
    wr32(GDT_BASE + 5 * 8 + 4, rd32(GDT_BASE + 5 * 8 + 4) | DESC_W);   // TSS A busy, as after LTR
    wr32(TSS_A + 4, 0x9000);   // ESP0
    wr32(TSS_A + 8, SEL_DATA0);
    cpu->gpr[R_ESP] = esp;
}

// The debugger's access through the page walk, over the fixture's RAM.
WEAK int debug_memory_access(GuestCpuState *cpu, uint64_t vaddr, void *buf, int len, int is_write)
{
    // The walk yields a page address, or all ones when nothing is mapped; the low 12 bits of vaddr
    // are added back for the access.
    uint64_t page = mmu_debug_translate(cpu, (target_ulong)vaddr & TARGET_PAGE_MASK);
    if (page == ~(uint64_t)0)
        return -1;
    phys_memory_access(page + (vaddr & 0xfff), buf, len, is_write);
    return 0;
}
