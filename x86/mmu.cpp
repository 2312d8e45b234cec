// The guest page walk (32-bit, PSE, PAE with NX and, in vexa-pc64, long mode)
// that refills the soft TLB, its side-effect-free twin for the debugger, and the
// CR0/CR3/CR4 and A20 changes that decide when the TLB is emptied.
#include "engine/exec.h"
#include "engine/physmem.h"
#include "engine/tlb.h"
#include "x86/system_regs.h"

static constexpr uint64_t PG_P = 1, PG_RW = 2, PG_U = 4, PG_A = 0x20, PG_D = 0x40, PG_PS = 0x80, PG_G = 0x100;
static constexpr uint64_t PG_NX = 1ull << 63;
static constexpr uint32_t CR0_WP = 1u << 16, CR0_PG = 1u << 31;
static constexpr uint32_t CR4_PSE = 1u << 4, CR4_PAE = 1u << 5, CR4_PGE = 1u << 7, CR4_OSFXSR = 1u << 9;
static constexpr uint64_t EFER_LME = 1u << 8, EFER_LMA = 1u << 10, EFER_NXE = 1u << 11;

enum { FAULT_NOT_PRESENT = 0, FAULT_PROTECTION = 1, FAULT_RESERVED = 8 };

static bool paging_off(const GuestCpuState *cpu)
{
    return (cpu->cr[0] & ~(target_ulong)0x7fffffff) == 0;
}

// Sets the accessed bit of a non-final entry when it is clear.
static void mark_accessed(uint64_t addr, uint64_t entry)
{
    if (!(entry & PG_A))
        phys_store_u32_quiet(addr, (uint32_t)(entry | PG_A));
}

int mmu_translate_fault(GuestCpuState *cpu, target_ulong addr, int access, int mmu_mode, int is_softmmu)
{
    const bool is_write = access & 1;
    const bool is_user = mmu_mode == 1;
    const uint64_t a20 = cpu->a20_mask;
    const bool pae = cpu->cr[4] & CR4_PAE;
    const bool nxe = cpu->efer & EFER_NXE;
    int fault;

    if (paging_off(cpu)) {
        tlb_install_page(cpu, addr & TARGET_PAGE_MASK, (addr & a20) & ~(uint64_t)0xfff,
                         PAGE_READ | PAGE_WRITE | PAGE_EXEC, mmu_mode, is_softmmu);
        return 0;
    }

    uint64_t e;          // effective rights; NX inverted while levels are combined
    uint64_t entry;      // the final entry
    uint64_t entry_addr;
    uint64_t frame;
    uint64_t page_size;
    target_ulong page_base;
    bool nx_form = pae;

    if (pae) {
        uint64_t pdpte;
#if VEXA_TARGET_BITS == 64
        if (cpu->hidden_flags & HF_LMA) {
            if ((uint64_t)((int64_t)(addr << 16) >> 16) != addr) {
                cpu->common.exception_index = 13;
                cpu->pending_error_code = 0;
                return 1;
            }
            uint64_t pml4e_addr = ((cpu->cr[3] & ~(uint64_t)0xfff) + ((addr >> 39) & 0x1ff) * 8) & a20;
            uint64_t pml4e = phys_load_u64(pml4e_addr);
            if (!(pml4e & PG_P)) {
                fault = FAULT_NOT_PRESENT;
                goto do_fault;
            }
            if ((pml4e & PG_NX) && !nxe) {
                fault = FAULT_RESERVED;
                goto do_fault;
            }
            mark_accessed(pml4e_addr, pml4e);
            e = pml4e ^ PG_NX;
            uint64_t pdpte_addr = ((pml4e & 0xfffff000) + ((addr >> 30) & 0x1ff) * 8) & a20;
            pdpte = phys_load_u64(pdpte_addr);
            if (!(pdpte & PG_P)) {
                fault = FAULT_NOT_PRESENT;
                goto do_fault;
            }
            if ((pdpte & PG_NX) && !nxe) {
                fault = FAULT_RESERVED;
                goto do_fault;
            }
            mark_accessed(pdpte_addr, pdpte);
            e &= pdpte ^ PG_NX;
        } else
#endif
        {
            uint64_t pdpte_addr = ((cpu->cr[3] & ~(target_ulong)0x1f) + ((addr >> 27) & 0x18)) & a20;
            pdpte = phys_load_u64(pdpte_addr);
            if (!(pdpte & PG_P)) {
                fault = FAULT_NOT_PRESENT;
                goto do_fault;
            }
            e = PG_NX | PG_U | PG_RW;
        }
        uint64_t pde_addr = ((pdpte & 0xfffff000) + ((addr >> 21) & 0x1ff) * 8) & a20;
        uint64_t pde = phys_load_u64(pde_addr);
        if (!(pde & PG_P)) {
            fault = FAULT_NOT_PRESENT;
            goto do_fault;
        }
        if ((pde & PG_NX) && !nxe) {
            fault = FAULT_RESERVED;
            goto do_fault;
        }
        e &= pde ^ PG_NX;
        if (pde & PG_PS) {
            e ^= PG_NX;
            entry = pde;
            entry_addr = pde_addr;
            frame = pde & 0xffe00fff;
            page_size = 2u << 20;
            page_base = addr & ~(target_ulong)0x1fffff;
        } else {
            mark_accessed(pde_addr, pde);
            uint64_t pte_addr = ((pde & 0xfffff000) + ((addr >> 12) & 0x1ff) * 8) & a20;
            uint64_t pte = phys_load_u64(pte_addr);
            if (!(pte & PG_P)) {
                fault = FAULT_NOT_PRESENT;
                goto do_fault;
            }
            if ((pte & PG_NX) && !nxe) {
                fault = FAULT_RESERVED;
                goto do_fault;
            }
            e = (e & (pte ^ PG_NX)) ^ PG_NX;
            entry = pte;
            entry_addr = pte_addr;
            frame = (uint32_t)pte;
            page_size = 4096;
            page_base = addr & ~(target_ulong)0xfff;
        }
    } else {
        uint64_t pde_addr = ((cpu->cr[3] & ~(target_ulong)0xfff) + ((addr >> 20) & 0xffc)) & a20;
        uint64_t pde = phys_load_u32(pde_addr);
        if (!(pde & PG_P)) {
            fault = FAULT_NOT_PRESENT;
            goto do_fault;
        }
        if ((pde & PG_PS) && (cpu->cr[4] & CR4_PSE)) {
            e = pde;
            entry = pde;
            entry_addr = pde_addr;
            frame = pde & 0xffc00fff;
            page_size = 4u << 20;
            page_base = addr & ~(target_ulong)0x3fffff;
        } else {
            mark_accessed(pde_addr, pde);
            uint64_t pte_addr = ((pde & 0xfffff000) + ((addr >> 10) & 0xffc)) & a20;
            uint64_t pte = phys_load_u32(pte_addr);
            if (!(pte & PG_P)) {
                fault = FAULT_NOT_PRESENT;
                goto do_fault;
            }
            e = pde & pte;
            entry = pte;
            entry_addr = pte_addr;
            frame = pte;
            page_size = 4096;
            page_base = addr & ~(target_ulong)0xfff;
        }
    }

    {
        const bool wp = cpu->cr[0] & CR0_WP;
        fault = FAULT_PROTECTION;
        if (nx_form && (e & PG_NX) && access == ACCESS_CODE)
            goto do_fault;
        if (is_user) {
            if (!(e & PG_U) || (is_write && !(e & PG_RW)))
                goto do_fault;
        } else if (is_write && wp && !(e & PG_RW)) {
            goto do_fault;
        }

        bool need_dirty = is_write && !(entry & PG_D);
        if (!(entry & PG_A) || need_dirty) {
            entry |= PG_A;
            if (need_dirty)
                entry |= PG_D;
            phys_store_u32_quiet(entry_addr, (uint32_t)entry);
        }

        int rights = PAGE_READ;
        if (!(nx_form && (e & PG_NX)))
            rights |= PAGE_EXEC;
        if ((entry & PG_D) && (is_user ? (e & PG_RW) != 0 : (!wp || (e & PG_RW))))
            rights |= PAGE_WRITE;
        if ((entry & PG_G) && (cpu->cr[4] & CR4_PGE))
            rights |= PAGE_GLOBAL;

        target_ulong page_offset = (addr & ~(target_ulong)0xfff) & (target_ulong)(page_size - 1);
        uint64_t paddr = ((frame & a20) & ~(uint64_t)0xfff) + page_offset;
        return tlb_install_page(cpu, page_base + page_offset, paddr, rights, mmu_mode, is_softmmu);
    }

do_fault: {
    uint32_t code = (uint32_t)fault | (is_write ? 2u : 0u) | (is_user ? 4u : 0u);
    if (access == ACCESS_CODE && nxe && pae)
        code |= 0x10;
    if (cpu->svm_exception_intercepts & (1u << 14))
        phys_store_u64(cpu->vmcb_addr + 0x80, (uint64_t)addr);
    else
        cpu->cr[2] = addr;
    cpu->pending_error_code = (int32_t)code;
    cpu->common.exception_index = 14;
    return 1;
}
}

uint64_t mmu_debug_translate(GuestCpuState *cpu, target_ulong addr)
{
    const uint64_t none = ~(uint64_t)0;
    const uint64_t a20 = cpu->a20_mask;
    if (!(cpu->cr[0] & CR0_PG))
        return (addr & a20) & ~(uint64_t)0xfff;

    uint64_t frame, page_size;
    if (cpu->cr[4] & CR4_PAE) {
        const uint64_t field = 0x7ffffffffffff000ull;
        uint64_t pdpte;
#if VEXA_TARGET_BITS == 64
        if (cpu->hidden_flags & HF_LMA) {
            if ((uint64_t)((int64_t)(addr << 16) >> 16) != addr)
                return none;
            uint64_t pml4e = phys_load_u64(((cpu->cr[3] & ~(uint64_t)0xfff) + ((addr >> 39) & 0x1ff) * 8) & a20);
            if (!(pml4e & PG_P))
                return none;
            pdpte = phys_load_u64(((pml4e & field) + ((addr >> 30) & 0x1ff) * 8) & a20);
            if (!(pdpte & PG_P))
                return none;
        } else
#endif
        {
            pdpte = phys_load_u64(((cpu->cr[3] & ~(target_ulong)0x1f) + ((addr >> 27) & 0x18)) & a20);
            if (!(pdpte & PG_P))
                return none;
        }
        uint64_t pde = phys_load_u64(((pdpte & field) + ((addr >> 21) & 0x1ff) * 8) & a20);
        if (!(pde & PG_P))
            return none;
        if (pde & PG_PS) {
            frame = pde & 0x7fffffffffe00000ull;
            page_size = 2u << 20;
        } else {
            uint64_t pte = phys_load_u64(((pde & field) + ((addr >> 12) & 0x1ff) * 8) & a20);
            if (!(pte & PG_P))
                return none;
            frame = pte & field;
            page_size = 4096;
        }
    } else {
        uint64_t pde = phys_load_u32(((cpu->cr[3] & ~(target_ulong)0xfff) + ((addr >> 20) & 0xffc)) & a20);
        if (!(pde & PG_P))
            return none;
        if ((pde & PG_PS) && (cpu->cr[4] & CR4_PSE)) {
            frame = pde & 0xffc00fff;
            page_size = 4u << 20;
        } else {
            uint64_t pte = phys_load_u32(((pde & 0xfffff000) + ((addr >> 10) & 0xffc)) & a20);
            if (!(pte & PG_P))
                return none;
            frame = pte;
            page_size = 4096;
        }
    }
    return ((frame & a20) & ~(uint64_t)0xfff) + ((addr & ~(target_ulong)0xfff) & (page_size - 1));
}

void update_cr0(GuestCpuState *cpu, uint32_t value)
{
    if (((cpu->cr[0] ^ value) & (CR0_PG | CR0_WP | CR0_PE)) || (cpu->cr[0] & ~(target_ulong)0xffffffff))
        tlb_evict_all(cpu, 1);
#if VEXA_TARGET_BITS == 64
    if (!(cpu->cr[0] & CR0_PG) && (value & CR0_PG) && (cpu->efer & EFER_LME)) {
        if (!(cpu->cr[4] & CR4_PAE))
            return;   // long mode needs PAE: the write is dropped
        cpu->efer |= EFER_LMA;
        cpu->hidden_flags |= HF_LMA;
    } else if ((cpu->cr[0] & CR0_PG) && !(value & CR0_PG) && (cpu->efer & EFER_LMA)) {
        cpu->efer &= ~EFER_LMA;
        cpu->hidden_flags &= ~(HF_LMA | HF_CS64);
        cpu->eip &= 0xffffffff;
    }
#endif
    cpu->cr[0] = value | CR0_ET;
    uint32_t hf = cpu->hidden_flags & ~(HF_PE | HF_MP | HF_EM | HF_TS);
    if (value & CR0_PE)
        hf |= HF_PE;
    else
        hf |= HF_ADDSEG;
    hf |= (value & 0xe) << 8;
    cpu->hidden_flags = hf;
}

void update_cr3(GuestCpuState *cpu, target_ulong value)
{
    cpu->cr[3] = value;
    if (cpu->cr[0] & CR0_PG)
        tlb_evict_all(cpu, 0);
}

void update_cr4(GuestCpuState *cpu, uint32_t value)
{
    if ((cpu->cr[4] ^ value) & (CR4_PGE | CR4_PAE | CR4_PSE))
        tlb_evict_all(cpu, 1);
    if (!(cpu->cpuid_1_edx & (1u << 25)))
        value &= ~CR4_OSFXSR;
    cpu->hidden_flags = (cpu->hidden_flags & ~HF_OSFXSR) | ((value & CR4_OSFXSR) ? HF_OSFXSR : 0);
    cpu->cr[4] = value;
}

void set_a20(GuestCpuState *cpu, int enabled)
{
    uint64_t n = enabled ? 1 : 0;
    if (n == ((cpu->a20_mask >> 20) & 1))
        return;
    post_interrupt_request(cpu, INTREQ_LEAVE_BLOCK);
    tlb_evict_all(cpu, 1);
    cpu->a20_mask = n ? ~(uint64_t)0 : ~(uint64_t)(1u << 20);
}
