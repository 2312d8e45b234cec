// SVM. The nested guest runs on the host's own GuestCpuState: VMRUN parks the
// host in the host save area and loads the guest from the VMCB; #VMEXIT does
// the reverse. Both areas are guest-physical memory in the standard layout.
#include "x86/svm_helper.h"
#include <cinttypes>
#include "engine/cpu_common.h"
#include "engine/exec.h"
#include "engine/exec_cpu.h"
#include "engine/physmem.h"
#include "engine/tlb.h"
#include "runtime/log.h"
#include "x86/cc_helper.h"
#include "x86/exception.h"
#include "x86/excp_helper.h"
#include "x86/system_regs.h"

// VMCB offsets.
enum : uint32_t {
    // The host save area uses these same offsets for the state kept there. Segment and table
    // entries are 16-byte records, hence the + 4 for a limit and + 8 for a base in the code below.
    VMCB_CR_READ = 0x000, VMCB_CR_WRITE = 0x002, VMCB_DR_READ = 0x004, VMCB_DR_WRITE = 0x006,
    VMCB_EXCEPTIONS = 0x008, VMCB_INTERCEPTS = 0x00c, VMCB_IOPM = 0x040, VMCB_MSRPM = 0x048,
    VMCB_TSC_OFFSET = 0x050, VMCB_TLB_CONTROL = 0x05c, VMCB_INT_CTL = 0x060, VMCB_INT_VECTOR = 0x064,
    VMCB_INT_STATE = 0x068, VMCB_EXIT_CODE = 0x070, VMCB_EXIT_INFO1 = 0x078, VMCB_EXIT_INFO2 = 0x080,
    VMCB_EXIT_INT_INFO = 0x088, VMCB_EXIT_INT_ERR = 0x08c, VMCB_EVENT_INJ = 0x0a8, VMCB_EVENT_INJ_ERR = 0x0ac,
    VMCB_ES = 0x400, VMCB_CS = 0x410, VMCB_SS = 0x420, VMCB_DS = 0x430, VMCB_FS = 0x440, VMCB_GS = 0x450,
    VMCB_GDTR = 0x460, VMCB_LDTR = 0x470, VMCB_IDTR = 0x480, VMCB_TR = 0x490, VMCB_CPL = 0x4cb,
    VMCB_EFER = 0x4d0, VMCB_CR4 = 0x548, VMCB_CR3 = 0x550, VMCB_CR0 = 0x558, VMCB_DR7 = 0x560,
    VMCB_DR6 = 0x568, VMCB_RFLAGS = 0x570, VMCB_RIP = 0x578, VMCB_RSP = 0x5d8, VMCB_RAX = 0x5f8,
    VMCB_STAR = 0x600, VMCB_LSTAR = 0x608, VMCB_CSTAR = 0x610, VMCB_SFMASK = 0x618,
    VMCB_KERNEL_GS_BASE = 0x620, VMCB_SYSENTER_CS = 0x628, VMCB_SYSENTER_ESP = 0x630,
    VMCB_SYSENTER_EIP = 0x638, VMCB_CR2 = 0x640,
};
// Interrupt control bits, event injection word.
static constexpr uint32_t INT_CTL_V_TPR = 0xf, INT_CTL_V_IRQ = 0x100, INT_CTL_V_INTR_MASKING = 1u << 24;
// The low byte of the event word, outside these masks, is the vector.
static constexpr uint32_t EVENT_VALID = 0x80000000u, EVENT_ERR_VALID = 0x800, EVENT_TYPE = 0x700;
static constexpr uint32_t CR0_PG = 1u << 31;
static constexpr uint64_t EFER_LMA_BIT = 1u << 10, EFER_SVME_BIT = 1u << 12;
// Bit numbers in svm_intercepts count from exit code 0x60, as in svm_check_intercept_param, so I/O
// is bit 27 and MSR bit 28.
static constexpr int INTERCEPT_IO = 0x7b - 0x60, INTERCEPT_MSR = 0x7c - 0x60;

// A guest-physical SVM address: vexa-pc32 uses its low 32 bits.
static phys_addr_t svm_pa(uint64_t addr) { return (phys_addr_t)(target_ulong)addr; }

// Only aflag 2 uses all of RAX as the address; any other address size takes the low 32 bits.
static uint64_t rax_address(GuestCpuState *cpu, int aflag)
{
    uint64_t rax = cpu->gpr[R_EAX];
    return aflag == 2 ? rax : (uint32_t)rax;
}

// ---- segment records: {selector u16, attributes u16, limit u32, base u64} -----------
static void svm_save_seg(phys_addr_t at, const SegDescCache &sc)
{
    phys_store_u16(at, sc.selector);
    // Descriptor bits 8-15 move to bits 0-7 and bits 20-23 to bits 8-11: 0x00a09b00 is stored as
    // 0x0a9b. Bits 16-19 are dropped, as the limit has its own field.
    phys_store_u16(at + 2, ((sc.attributes >> 8) & 0xff) | ((sc.attributes >> 12) & 0x0f00));
    phys_store_u32(at + 4, sc.limit);
    phys_store_u64(at + 8, sc.base);
}

static void svm_load_seg(phys_addr_t at, SegDescCache *sc)
{
    uint32_t a = phys_load_u16(at + 2);
    sc->selector = phys_load_u16(at);
    // The inverse of the packing in svm_save_seg: 0x0a9b becomes 0x00a09b00 again.
    sc->attributes = ((a & 0xff) << 8) | ((a & 0x0f00) << 12);
    sc->limit = phys_load_u32(at + 4);
    sc->base = (target_ulong)phys_load_u64(at + 8);
}

static void svm_load_seg_cache(GuestCpuState *cpu, phys_addr_t at, int n)
{
    // The record goes through a temporary so that load_segment_cache installs it. TR and LDTR do
    // not take this way; vmload fills them directly.
    SegDescCache sc;
    svm_load_seg(at, &sc);
    load_segment_cache(cpu, n, sc.selector, sc.base, sc.limit, sc.attributes);
}

// RFLAGS from a VMCB image: everything writable, the condition codes into the
// lazy state.
static void svm_load_flags(GuestCpuState *cpu, uint64_t image)
{
    // Clearing first keeps bits of the world being left from surviving the write, whatever the
    // mask lets through.
    cpu->eflags = 0;
    cpu_write_eflags(cpu, (target_ulong)(uint32_t)image, ~(CC_ARITH_MASK | DF_MASK));
    // A cc_op left over from the previous world would compute the flags from operands that have
    // nothing to do with this image.
    cpu->cc_op = CC_OP_EFLAGS;
}

static void svm_load_efer(GuestCpuState *cpu, uint64_t efer)
{
    cpu->efer = efer;
    // hidden_flags mirrors two EFER bits. Both are cleared before being set again, so a bit that
    // is now 0 does not linger from the other world.
    cpu->hidden_flags &= ~(HF_LMA | HF_SVME);
    if (efer & EFER_LMA_BIT)
        cpu->hidden_flags |= HF_LMA;
    if (efer & EFER_SVME_BIT)
        cpu->hidden_flags |= HF_SVME;
}

static void set_cpl(GuestCpuState *cpu, int cpl)
{
    cpu->hidden_flags = (cpu->hidden_flags & ~HF_CPL_MASK) | (uint32_t)(cpl & 3);
}

// ---- intercept checks ------------------------------------------------------------------
static void check_msr_intercept(GuestCpuState *cpu, uint64_t is_write)
{
    // Without the MSR intercept bit, the permission map is not consulted at all.
    if (!(cpu->svm_intercepts & (1ull << INTERCEPT_MSR)))
        return;
    phys_addr_t map = svm_pa(phys_load_u64(svm_pa(cpu->vmcb_addr) + VMCB_MSRPM));
    uint32_t m = (uint32_t)cpu->gpr[R_ECX];
    uint32_t bit;   // two bits per MSR, read then write, in three 2 KiB ranges
    // The unsigned subtractions wrap for an MSR below the base, so one comparison checks both ends
    // of a range. MSR 0xc0000080 gives (0x80 + 0x2000) * 2 = 0x4100, which is byte 0x820, bit 0
    // for reads and bit 1 for writes. An MSR outside the three ranges exits unconditionally, and
    // bit is then never used because vmexit does not come back.
    if (m <= 0x1fff)
        bit = m * 2;
    else if (m - 0xc0000000u <= 0x1fff)
        bit = (m - 0xc0000000u + 0x2000) * 2;
    else if (m - 0xc0010000u <= 0x1fff)
        bit = (m - 0xc0010000u + 0x4000) * 2;
    else
        vmexit(0x7c, is_write);
    if (phys_load_u8(map + bit / 8) & ((1u << (is_write & 1)) << (bit & 7)))
        vmexit(0x7c, is_write);
}

void svm_check_intercept_param(uint32_t c, uint64_t info)
{
    GuestCpuState *cpu = executing_cpu;
    // HF_SVMI is set by vmrun and cleared by vmexit, so outside a nested guest every check ends
    // here.
    if (!(cpu->hidden_flags & HF_SVMI))
        return;
    // The exit code itself selects the bitmap and the bit: 0x13 is bit 3 of the CR write
    // intercepts, 0x4e bit 14 of the exception intercepts. Codes that match no range are looked up
    // in svm_intercepts from 0x60 on, so VMRUN, 0x80, is bit 32.
    uint64_t hit;
    if (c <= 0x08)
        hit = cpu->svm_cr_read_intercepts >> c & 1;
    else if (c >= 0x10 && c <= 0x18)
        hit = cpu->svm_cr_write_intercepts >> (c - 0x10) & 1;
    else if (c >= 0x20 && c <= 0x27)
        hit = cpu->svm_dr_read_intercepts >> (c - 0x20) & 1;
    else if (c >= 0x30 && c <= 0x37)
        hit = cpu->svm_dr_write_intercepts >> (c - 0x30) & 1;
    else if (c >= 0x40 && c <= 0x5f)
        hit = cpu->svm_exception_intercepts >> (c - 0x40) & 1;
    else if (c == 0x7c) {
        // The general MSR bit is not enough to exit; the permission map has the last word, with
        // info telling a write from a read.
        check_msr_intercept(cpu, info);
        return;
    } else
        hit = cpu->svm_intercepts >> ((c - 0x60) & 63) & 1;
    // On a hit control does not return to the caller, so callers run the check before they change
    // any state.
    if (hit)
        vmexit(c, info);
}

void svm_check_io(uint32_t port, uint32_t io_info, uint32_t next_eip_addend)
{
    GuestCpuState *cpu = executing_cpu;
    // HF_SVMI needs no test here, because vmexit sets svm_intercepts to zero.
    if (!(cpu->svm_intercepts & (1ull << INTERCEPT_IO)))
        return;
    phys_addr_t vmcb = svm_pa(cpu->vmcb_addr);
    phys_addr_t map = svm_pa(phys_load_u64(vmcb + VMCB_IOPM));
    // Sixteen bits are read because an access can run into the next byte of the map: a 2-byte
    // access at port 0x67 tests bit 7 of byte 12 and bit 0 of byte 13.
    uint32_t w = phys_load_u16(map + port / 8);
    // Bits 4-6 of io_info hold the access size in bytes, so a size of 4 gives (1 << 4) - 1 = 15,
    // one bit for each port touched.
    uint32_t mask = (1u << ((io_info >> 4) & 7)) - 1;   // 1, 3 or 15 ports
    if (w & ((mask << (port & 7)) & 0xffff)) {
        // The address of the next instruction has to be stored before the exit: vmexit fills in
        // only EXITINFO1 and does not return here.
        phys_store_u64(vmcb + VMCB_EXIT_INFO2, (target_ulong)(cpu->eip + next_eip_addend));
        // EXITINFO1 carries the port in its upper half, above the access description.
        vmexit(0x7b, (uint64_t)(io_info | (port << 16)));
    }
}

// ---- VMRUN ---------------------------------------------------------------------------
void deliver_interrupt_for_vmrun(GuestCpuState *cpu, int vector)
{
    // The arguments match those in svm_take_virtual_interrupt, so injected and virtual interrupts
    // are delivered alike.
    deliver_interrupt(cpu, vector, 0, 0, 0, 1);
}

static void log_injection_end(GuestCpuState *cpu)
{
    if (log_enabled(LOG_IN_ASM))
        fprintf(log_file, " %#x %#x\n", (unsigned)cpu->common.exception_index, (unsigned)cpu->pending_error_code);
}

static void log_text(const char *text)
{
    if (log_enabled(LOG_IN_ASM))
        fputs(text, log_file);
}

// Event injection of VMRUN: an external interrupt is delivered now, the other
// kinds by the execution loop.
static void inject_event(GuestCpuState *cpu, phys_addr_t vmcb)
{
    uint32_t event = phys_load_u32(vmcb + VMCB_EVENT_INJ);
    // Without the valid bit the rest of the word means nothing, and the guest simply starts at its
    // RIP.
    if (!(event & EVENT_VALID))
        return;
    uint32_t err = phys_load_u32(vmcb + VMCB_EVENT_INJ_ERR);
    if (log_enabled(LOG_IN_ASM))
        fprintf(log_file, "Injecting(%#hx): ", (unsigned short)(event & EVENT_ERR_VALID));
    int vector = (int)(event & 0xff);
    CpuCommon *c = &cpu->common;
    cpu->pending_error_code = (int32_t)err;
    switch (event & EVENT_TYPE) {
    case 0x000:   // external interrupt
        c->exception_index = vector;
        cpu->pending_soft_int = 0;
        cpu->pending_next_eip = (target_ulong)-1;
        log_text("INTR");
        // Delivery works on the nested guest's stack, IDT and flags, so vmrun must have loaded all
        // of them by now.
        deliver_interrupt_for_vmrun(cpu, vector);
        log_injection_end(cpu);
        // Delivered: nothing is left pending for the loop to deliver again.
        c->exception_index = EXCP_NONE;
        return;
    case 0x200:   // NMI
        // An NMI has a fixed vector; the one in the event word is ignored.
        c->exception_index = 2;
        cpu->pending_soft_int = 0;
        cpu->pending_next_eip = cpu->eip;
        log_text("NMI");
        // This does not return, so the case cannot fall through. The loop finds the event in
        // exception_index and the pending fields set above.
        leave_execution_loop();
    case 0x300:   // exception
        c->exception_index = vector;
        cpu->pending_soft_int = 0;
        cpu->pending_next_eip = (target_ulong)-1;
        log_text("EXEPT");
        leave_execution_loop();
    case 0x400:   // software interrupt: returns to the RIP the VMCB holds
        c->exception_index = vector;
        cpu->pending_soft_int = 1;
        // vmrun has already loaded eip from the VMCB, so this is the nested guest's own RIP.
        cpu->pending_next_eip = cpu->eip;
        log_text("SOFT");
        leave_execution_loop();
    default:
        log_injection_end(cpu);
        return;
    }
}

void vmrun(int aflag, int next_eip_addend)
{
    GuestCpuState *cpu = executing_cpu;
    // The check comes before any state is touched: a VMRUN intercepted in a nested guest must
    // leave the current VMCB address and the host save area as they are.
    svm_check_intercept_param(0x80, 0);
    uint64_t addr = rax_address(cpu, aflag);
    if (log_enabled(LOG_IN_ASM))
        fprintf(log_file, "vmrun! " TARGET_ADDR_FMT "\n", (target_ulong)addr);
    // The intercept checks, vmexit and svm_take_virtual_interrupt all find the running VMCB
    // through this field.
    cpu->vmcb_addr = addr;
    phys_addr_t vmcb = svm_pa(addr), host = svm_pa(cpu->vm_hsave_pa);

    // The host, resuming after VMRUN at #VMEXIT.
    phys_store_u64(host + VMCB_GDTR + 8, cpu->gdt.base);
    phys_store_u32(host + VMCB_GDTR + 4, cpu->gdt.limit);
    phys_store_u64(host + VMCB_IDTR + 8, cpu->idt.base);
    phys_store_u32(host + VMCB_IDTR + 4, cpu->idt.limit);
    phys_store_u64(host + VMCB_CR0, cpu->cr[0]);
    phys_store_u64(host + VMCB_CR2, cpu->cr[2]);
    phys_store_u64(host + VMCB_CR3, cpu->cr[3]);
    phys_store_u64(host + VMCB_CR4, cpu->cr[4]);
    phys_store_u64(host + VMCB_DR6, cpu->dr[6]);
    phys_store_u64(host + VMCB_DR7, cpu->dr[7]);
    phys_store_u64(host + VMCB_EFER, cpu->efer);
    // The complete flags, lazy condition codes included, have to be stored before svm_load_flags
    // replaces the lazy state.
    phys_store_u64(host + VMCB_RFLAGS, cpu_full_eflags(cpu));
    // Only ES, CS, SS and DS are switched here. FS, GS, TR and LDTR stay in the CPU and are moved
    // by vmload and vmsave. Of the general registers only RSP and RAX are exchanged; the others
    // pass straight through to the guest.
    svm_save_seg(host + VMCB_ES, cpu->seg[R_ES]);
    svm_save_seg(host + VMCB_CS, cpu->seg[R_CS]);
    svm_save_seg(host + VMCB_SS, cpu->seg[R_SS]);
    svm_save_seg(host + VMCB_DS, cpu->seg[R_DS]);
    // The host resumes behind VMRUN: with eip at 0x1000 and an addend of 3, 0x1003 is stored.
    phys_store_u64(host + VMCB_RIP, (target_ulong)(cpu->eip + (target_long)next_eip_addend));
    phys_store_u64(host + VMCB_RSP, cpu->gpr[R_ESP]);
    phys_store_u64(host + VMCB_RAX, cpu->gpr[R_EAX]);

    // The nested guest.
    cpu->svm_intercepts = phys_load_u64(vmcb + VMCB_INTERCEPTS);
    cpu->svm_cr_read_intercepts = (uint16_t)phys_load_u16(vmcb + VMCB_CR_READ);
    cpu->svm_cr_write_intercepts = (uint16_t)phys_load_u16(vmcb + VMCB_CR_WRITE);
    cpu->svm_dr_read_intercepts = (uint16_t)phys_load_u16(vmcb + VMCB_DR_READ);
    cpu->svm_dr_write_intercepts = (uint16_t)phys_load_u16(vmcb + VMCB_DR_WRITE);
    cpu->svm_exception_intercepts = phys_load_u32(vmcb + VMCB_EXCEPTIONS);
    // From here on svm_check_intercept_param acts on what the CPU executes.
    cpu->hidden_flags |= HF_SVMI;
    cpu->tsc_offset = phys_load_u64(vmcb + VMCB_TSC_OFFSET);
    cpu->gdt.base = (target_ulong)phys_load_u64(vmcb + VMCB_GDTR + 8);
    cpu->gdt.limit = phys_load_u32(vmcb + VMCB_GDTR + 4);
    cpu->idt.base = (target_ulong)phys_load_u64(vmcb + VMCB_IDTR + 8);
    cpu->idt.limit = phys_load_u32(vmcb + VMCB_IDTR + 4);
    // Most exits leave EXITINFO2 alone, so without this they would show the value of an earlier
    // run.
    phys_store_u64(vmcb + VMCB_EXIT_INFO2, 0);

    update_cr0(cpu, (uint32_t)phys_load_u64(vmcb + VMCB_CR0));
    update_cr4(cpu, (uint32_t)phys_load_u64(vmcb + VMCB_CR4));
    update_cr3(cpu, (target_ulong)phys_load_u64(vmcb + VMCB_CR3));
    if (cpu->cr[0] & CR0_PG)
        tlb_evict_all(cpu, 1);   // ASIDs are not modelled: no global page crosses worlds
    cpu->cr[2] = (target_ulong)phys_load_u64(vmcb + VMCB_CR2);

    uint32_t int_ctl = phys_load_u32(vmcb + VMCB_INT_CTL);
    cpu->hidden_flags2 &= ~(HF2_HIF | HF2_VINTR);
    if (int_ctl & INT_CTL_V_INTR_MASKING) {
        cpu->v_tpr = (uint8_t)(int_ctl & INT_CTL_V_TPR);
        cpu->hidden_flags2 |= HF2_VINTR;
        // HF2_HIF remembers the host's IF, so this must run before svm_load_flags puts the guest's
        // flags into eflags. cpu_irq_state uses it to gate hardware interrupts.
        if (cpu->eflags & IF_MASK)
            cpu->hidden_flags2 |= HF2_HIF;
    }

    svm_load_efer(cpu, phys_load_u64(vmcb + VMCB_EFER));
    svm_load_flags(cpu, phys_load_u64(vmcb + VMCB_RFLAGS));
    svm_load_seg_cache(cpu, vmcb + VMCB_ES, R_ES);
    svm_load_seg_cache(cpu, vmcb + VMCB_CS, R_CS);
    svm_load_seg_cache(cpu, vmcb + VMCB_SS, R_SS);
    svm_load_seg_cache(cpu, vmcb + VMCB_DS, R_DS);
    cpu->eip = (target_ulong)phys_load_u64(vmcb + VMCB_RIP);
    cpu->gpr[R_ESP] = (target_ulong)phys_load_u64(vmcb + VMCB_RSP);
    cpu->gpr[R_EAX] = (target_ulong)phys_load_u64(vmcb + VMCB_RAX);
    cpu->dr[7] = (target_ulong)phys_load_u64(vmcb + VMCB_DR7);
    cpu->dr[6] = (target_ulong)phys_load_u64(vmcb + VMCB_DR6);
    // The privilege level comes from its own VMCB field, not from the CS selector, and is set
    // after the segments so that this value stands.
    set_cpl(cpu, (int)phys_load_u8(vmcb + VMCB_CPL));
    // This request is honoured even when paging is off, a case in which the eviction after the CR3
    // load is skipped.
    if (phys_load_u8(vmcb + VMCB_TLB_CONTROL) == 1)
        tlb_evict_all(cpu, 1);

    // The nested guest starts with GIF set, even if the host had cleared it with CLGI; vmexit
    // clears it again.
    cpu->hidden_flags2 |= HF2_GIF;
    // A virtual interrupt waits as an ordinary request bit, which vmexit turns back into V_IRQ if
    // it is still set.
    if (int_ctl & INT_CTL_V_IRQ)
        cpu->common.interrupt_request.fetch_or(INTREQ_VINTR);
    // Injection must stay last: several kinds of event leave through the execution loop, and any
    // code after this call would be skipped for them.
    inject_event(cpu, vmcb);
}

// ---- #VMEXIT -------------------------------------------------------------------------
void vmexit(uint32_t exit_code, uint64_t exit_info_1)
{
    GuestCpuState *cpu = executing_cpu;
    // Both addresses are taken up front and serve for the whole switch, including the exit fields
    // written after the host state is back.
    phys_addr_t vmcb = svm_pa(cpu->vmcb_addr), host = svm_pa(cpu->vm_hsave_pa);
    if (log_enabled(LOG_IN_ASM))
        fprintf(log_file, "vmexit(%08x, %016" PRIx64 ", %016" PRIx64 ", " TARGET_ADDR_FMT ")!\n", exit_code,
                exit_info_1, phys_load_u64(vmcb + VMCB_EXIT_INFO2), cpu->eip);

    // The interrupt shadow belongs to the nested guest, so it is noted in the VMCB and removed
    // before the host resumes.
    if (cpu->hidden_flags & HF_INHIBIT_IRQ) {
        phys_store_u32(vmcb + VMCB_INT_STATE, 1);
        cpu->hidden_flags &= ~HF_INHIBIT_IRQ;
    } else {
        phys_store_u32(vmcb + VMCB_INT_STATE, 0);
    }

    // The nested guest back into its VMCB.
    svm_save_seg(vmcb + VMCB_ES, cpu->seg[R_ES]);
    svm_save_seg(vmcb + VMCB_CS, cpu->seg[R_CS]);
    svm_save_seg(vmcb + VMCB_SS, cpu->seg[R_SS]);
    svm_save_seg(vmcb + VMCB_DS, cpu->seg[R_DS]);
    phys_store_u64(vmcb + VMCB_GDTR + 8, cpu->gdt.base);
    phys_store_u32(vmcb + VMCB_GDTR + 4, cpu->gdt.limit);
    phys_store_u64(vmcb + VMCB_IDTR + 8, cpu->idt.base);
    phys_store_u32(vmcb + VMCB_IDTR + 4, cpu->idt.limit);
    phys_store_u64(vmcb + VMCB_EFER, cpu->efer);
    phys_store_u64(vmcb + VMCB_CR0, cpu->cr[0]);
    phys_store_u64(vmcb + VMCB_CR2, cpu->cr[2]);
    phys_store_u64(vmcb + VMCB_CR3, cpu->cr[3]);
    phys_store_u64(vmcb + VMCB_CR4, cpu->cr[4]);
    // Only V_TPR and V_IRQ are replaced with live values; the other control bits stay as the host
    // wrote them. With 0x01000103 in memory, v_tpr at 5 and no request left, 0x01000005 is stored.
    uint32_t int_ctl = phys_load_u32(vmcb + VMCB_INT_CTL) & ~(INT_CTL_V_IRQ | INT_CTL_V_TPR);
    int_ctl |= cpu->v_tpr & INT_CTL_V_TPR;
    if (cpu->common.interrupt_request.load() & INTREQ_VINTR)
        int_ctl |= INT_CTL_V_IRQ;
    phys_store_u32(vmcb + VMCB_INT_CTL, int_ctl);
    // As in vmrun, the full flags must be collected before the other world's image overwrites the
    // lazy state.
    phys_store_u64(vmcb + VMCB_RFLAGS, cpu_full_eflags(cpu));
    phys_store_u64(vmcb + VMCB_RIP, cpu->eip);
    phys_store_u64(vmcb + VMCB_RSP, cpu->gpr[R_ESP]);
    phys_store_u64(vmcb + VMCB_RAX, cpu->gpr[R_EAX]);
    phys_store_u64(vmcb + VMCB_DR7, cpu->dr[7]);
    phys_store_u64(vmcb + VMCB_DR6, cpu->dr[6]);
    phys_store_u8(vmcb + VMCB_CPL, cpu->hidden_flags & HF_CPL_MASK);

    cpu->hidden_flags2 &= ~(HF2_HIF | HF2_VINTR);
    cpu->hidden_flags &= ~HF_SVMI;
    // Zero here also silences svm_check_io, which does not look at HF_SVMI. The CR and DR bitmaps
    // can keep their old values, since they are read only behind the HF_SVMI test.
    cpu->svm_intercepts = 0;
    cpu->svm_exception_intercepts = 0;
    // The request was folded into int_ctl above. Left set, the nested guest's virtual interrupt
    // would still be pending once the host runs.
    cpu->common.interrupt_request.fetch_and(~(uint32_t)INTREQ_VINTR);
    cpu->tsc_offset = 0;

    // The host, as VMRUN left it.
    cpu->gdt.base = (target_ulong)phys_load_u64(host + VMCB_GDTR + 8);
    cpu->gdt.limit = phys_load_u32(host + VMCB_GDTR + 4);
    cpu->idt.base = (target_ulong)phys_load_u64(host + VMCB_IDTR + 8);
    cpu->idt.limit = phys_load_u32(host + VMCB_IDTR + 4);
    // PE is forced on, so the host resumes in protected mode whatever the save area holds.
    update_cr0(cpu, (uint32_t)phys_load_u64(host + VMCB_CR0) | CR0_PE);
    update_cr4(cpu, (uint32_t)phys_load_u64(host + VMCB_CR4));
    update_cr3(cpu, (target_ulong)phys_load_u64(host + VMCB_CR3));
    if (cpu->cr[0] & CR0_PG)
        tlb_evict_all(cpu, 1);   // ASIDs are not modelled: no global page crosses worlds
    svm_load_efer(cpu, phys_load_u64(host + VMCB_EFER));
    svm_load_flags(cpu, phys_load_u64(host + VMCB_RFLAGS));
    svm_load_seg_cache(cpu, host + VMCB_ES, R_ES);
    svm_load_seg_cache(cpu, host + VMCB_CS, R_CS);
    svm_load_seg_cache(cpu, host + VMCB_SS, R_SS);
    svm_load_seg_cache(cpu, host + VMCB_DS, R_DS);
    // vmrun stored the address behind the VMRUN instruction, so the host continues there and reads
    // the exit code from the VMCB.
    cpu->eip = (target_ulong)phys_load_u64(host + VMCB_RIP);
    cpu->gpr[R_ESP] = (target_ulong)phys_load_u64(host + VMCB_RSP);
    cpu->gpr[R_EAX] = (target_ulong)phys_load_u64(host + VMCB_RAX);
    cpu->dr[6] = (target_ulong)phys_load_u64(host + VMCB_DR6);
    cpu->dr[7] = (target_ulong)phys_load_u64(host + VMCB_DR7);
    // No CPL is kept in the host save area; the host resumes at level 0.
    set_cpl(cpu, 0);

    // The exit fields go to the VMCB, not to the host save area, because that is where the host
    // looks for the reason.
    phys_store_u64(vmcb + VMCB_EXIT_CODE, exit_code);
    phys_store_u64(vmcb + VMCB_EXIT_INFO1, exit_info_1);
    phys_store_u32(vmcb + VMCB_EXIT_INT_INFO, phys_load_u32(vmcb + VMCB_EVENT_INJ));
    phys_store_u32(vmcb + VMCB_EXIT_INT_ERR, phys_load_u32(vmcb + VMCB_EVENT_INJ_ERR));

    // The host comes back with GIF clear and has to execute STGI before cpu_irq_state reports
    // IRQ_STATE_GIF again.
    cpu->hidden_flags2 &= ~HF2_GIF;
    cpu->cr[0] |= CR0_PE;
    // This follows svm_load_flags, so a VM bit in the saved image cannot put the host into
    // virtual-8086 mode.
    cpu->eflags &= ~(target_ulong)VM_MASK;

    // An exception the nested guest was taking when the exit struck must not be delivered to the
    // host.
    cpu->common.exception_index = EXCP_NONE;
    cpu->pending_error_code = 0;
    cpu->previous_exception = -1;
    // The registers, paging and mode now belong to the host, so execution must not go on in the
    // nested guest's translated code. Callers rely on this not returning.
    leave_execution_loop();
}

// ---- VMLOAD, VMSAVE and the small ones ----------------------------------------------------
static void log_load_save(GuestCpuState *cpu, const char *what, uint64_t addr)
{
    if (log_enabled(LOG_IN_ASM))
        fprintf(log_file, "%s! " TARGET_ADDR_FMT "\nFS: %016" PRIx64 " | " TARGET_ADDR_FMT "\n", what,
                (target_ulong)addr, phys_load_u64(svm_pa(addr) + VMCB_FS + 8), cpu->seg[R_FS].base);
}

void vmload(int aflag)
{
    GuestCpuState *cpu = executing_cpu;
    // The check precedes the load, so an intercepted VMLOAD leaves the registers untouched.
    svm_check_intercept_param(0x82, 0);
    uint64_t addr = rax_address(cpu, aflag);
    log_load_save(cpu, "vmload", addr);
    phys_addr_t at = svm_pa(addr);
    // These are the registers vmrun and vmexit do not switch: FS, GS, TR, LDTR and the system call
    // MSRs. A host that wants separate values for its guest has to load and save them around
    // VMRUN.
    svm_load_seg_cache(cpu, at + VMCB_FS, R_FS);
    svm_load_seg_cache(cpu, at + VMCB_GS, R_GS);
    svm_load_seg(at + VMCB_TR, &cpu->tr);
    svm_load_seg(at + VMCB_LDTR, &cpu->ldt);
#if VEXA_TARGET_BITS == 64
    // These four registers are handled only on the 64-bit target; the 32-bit build neither loads
    // nor saves their fields.
    cpu->kernel_gs_base = phys_load_u64(at + VMCB_KERNEL_GS_BASE);
    cpu->lstar = phys_load_u64(at + VMCB_LSTAR);
    cpu->cstar = phys_load_u64(at + VMCB_CSTAR);
    cpu->fmask = phys_load_u64(at + VMCB_SFMASK);
#endif
    cpu->star = phys_load_u64(at + VMCB_STAR);
    cpu->sysenter_cs = (uint32_t)phys_load_u64(at + VMCB_SYSENTER_CS);
    cpu->sysenter_esp = (target_ulong)phys_load_u64(at + VMCB_SYSENTER_ESP);
    cpu->sysenter_eip = (target_ulong)phys_load_u64(at + VMCB_SYSENTER_EIP);
}

void vmsave(int aflag)
{
    GuestCpuState *cpu = executing_cpu;
    svm_check_intercept_param(0x83, 0);
    uint64_t addr = rax_address(cpu, aflag);
    log_load_save(cpu, "vmsave", addr);
    phys_addr_t at = svm_pa(addr);
    // The mirror of vmload, field for field: a register added to one has to be added to the other,
    // or it is lost on a round trip.
    svm_save_seg(at + VMCB_FS, cpu->seg[R_FS]);
    svm_save_seg(at + VMCB_GS, cpu->seg[R_GS]);
    svm_save_seg(at + VMCB_TR, cpu->tr);
    svm_save_seg(at + VMCB_LDTR, cpu->ldt);
#if VEXA_TARGET_BITS == 64
    phys_store_u64(at + VMCB_KERNEL_GS_BASE, cpu->kernel_gs_base);
    phys_store_u64(at + VMCB_LSTAR, cpu->lstar);
    phys_store_u64(at + VMCB_CSTAR, cpu->cstar);
    phys_store_u64(at + VMCB_SFMASK, cpu->fmask);
#endif
    phys_store_u64(at + VMCB_STAR, cpu->star);
    phys_store_u64(at + VMCB_SYSENTER_CS, cpu->sysenter_cs);
    phys_store_u64(at + VMCB_SYSENTER_ESP, cpu->sysenter_esp);
    phys_store_u64(at + VMCB_SYSENTER_EIP, cpu->sysenter_eip);
}

void clgi(void)
{
    // When CLGI is intercepted, vmexit takes over here and the line below does not run.
    svm_check_intercept_param(0x85, 0);
    executing_cpu->hidden_flags2 &= ~HF2_GIF;
}

void stgi(void)
{
    // The check uses STGI's own exit code, so a host can intercept it separately from CLGI.
    svm_check_intercept_param(0x84, 0);
    executing_cpu->hidden_flags2 |= HF2_GIF;
}

void invlpga(int aflag)
{
    GuestCpuState *cpu = executing_cpu;
    // An intercepted INVLPGA exits before any translation is dropped.
    svm_check_intercept_param(0x7a, 0);
    tlb_evict_page(cpu, (target_ulong)rax_address(cpu, aflag));   // the ASID in ECX is not modelled
}

void vmmcall(void)
{
    // VMMCALL does something useful only when the host intercepts it; otherwise it ends in an
    // invalid-opcode exception.
    svm_check_intercept_param(0x81, 0);
    raise_exception_plain(EXCP_UD);
}

void skinit(void)
{
    // SKINIT follows the same pattern: an exit if intercepted, else an invalid-opcode exception.
    svm_check_intercept_param(0x86, 0);
    raise_exception_plain(EXCP_UD);
}

// ---- the execution loop's side ---------------------------------------------------------
uint32_t cpu_irq_state(GuestCpuState *cpu)
{
    // The bits are reported independently. GIF, for one, is not folded into the two interrupt
    // bits, so the caller has to combine them.
    uint32_t s = 0;
    if (cpu->hidden_flags2 & HF2_GIF)
        s |= IRQ_STATE_GIF;
    if (cpu->hidden_flags & HF_SMM)
        s |= IRQ_STATE_IN_SMM;
    if (cpu->hidden_flags2 & HF2_NMI)
        s |= IRQ_STATE_NMI_BLOCKED;
    // This is the current world's own view: IF set and no interrupt shadow from the previous
    // instruction.
    bool open = (cpu->eflags & IF_MASK) && !(cpu->hidden_flags & HF_INHIBIT_IRQ);
    // Under virtual interrupt masking the host's IF at VMRUN gates hardware interrupts.
    bool hard = (cpu->hidden_flags2 & HF2_VINTR) ? (cpu->hidden_flags2 & HF2_HIF) != 0 : open;
    // With masking on, a host IF of 1 and a guest IF of 0 set IRQ_STATE_HARD_OK but not
    // IRQ_STATE_VINTR_OK: a hardware interrupt can get through while the guest's virtual one
    // waits.
    if (hard)
        s |= IRQ_STATE_HARD_OK;
    if (open)
        s |= IRQ_STATE_VINTR_OK;
    return s;
}

void svm_loop_intercept(GuestCpuState *cpu, uint32_t exit_code)
{
    // If the event is not intercepted this returns and the loop carries on with it; otherwise
    // vmexit leaves through the loop.
    svm_check_intercept_param(exit_code, 0);   // cpu is the executing CPU
}

void svm_take_virtual_interrupt(GuestCpuState *cpu)
{
    // The vector is read from the VMCB at delivery time, and only its low 8 bits count.
    int vector = (int)(phys_load_u32(svm_pa(cpu->vmcb_addr) + VMCB_INT_VECTOR) & 0xff);
    deliver_interrupt(cpu, vector, 0, 0, 0, 1);
}
