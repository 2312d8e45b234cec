// System management mode. The state-save area is guest-visible: SMM firmware
// reads and edits it, so its offsets are a format (relative to SMBASE + 0x8000).
#include "x86/smm_helper.h"
#include "engine/exec.h"
#include "engine/physmem.h"
#include "hw/pc/pc_hooks.h"
#include "runtime/log.h"
#include "x86/cc_helper.h"
#include "x86/cpu_init.h"
#include "x86/system_regs.h"

static constexpr uint32_t ARITH_AND_DF = CC_ARITH_MASK | DF_MASK;   // 0xcd5
static constexpr uint32_t REVISION_RELOCATION = 0x20000;
#if VEXA_TARGET_BITS == 64
static constexpr uint64_t EFER_LMA_BIT = 1u << 10, EFER_SVME_BIT = 1u << 12;
#endif

// Attributes travel as their 16-bit form: type, S, DPL, P in the low byte,
// AVL, L, D/B, G in bits 12-15.
static uint32_t smm_attributes(uint32_t attributes) { return (attributes >> 8) & 0xf0ff; }
static uint32_t cache_attributes(uint32_t saved) { return (saved & 0xf0ff) << 8; }

static void log_smm(GuestCpuState *cpu, const char *what)
{
    if (!log_enabled(LOG_INT))
        return;
    fputs(what, log_file);
    dump_cpu_state(cpu, log_file, fprintf, DUMP_CCOP);
}

// The flags image of the save area into the record (RSM).
static void load_smm_flags(GuestCpuState *cpu, uint32_t value)
{
    cpu->cc_src = value & CC_ARITH_MASK;
    cpu->direction = (value & DF_MASK) ? -1 : 1;
    cpu->eflags = (cpu->eflags & ARITH_AND_DF) | (value & ~ARITH_AND_DF) | 0x2;
}

#if VEXA_TARGET_BITS == 64
// ---- long-mode layout -------------------------------------------------------------
static void save_state_map(GuestCpuState *cpu, uint64_t sm)
{
    for (int i = 0; i < 6; i++) {
        const SegDescCache &sc = cpu->seg[i];
        uint64_t at = sm + 0x7e00 + 16 * i;
        phys_store_u16(at, sc.selector);
        phys_store_u16(at + 2, smm_attributes(sc.attributes));
        phys_store_u32(at + 4, sc.limit);
        phys_store_u64(at + 8, sc.base);
    }
    phys_store_u32(sm + 0x7e64, cpu->gdt.limit);
    phys_store_u64(sm + 0x7e68, cpu->gdt.base);
    phys_store_u16(sm + 0x7e70, cpu->ldt.selector);
    phys_store_u16(sm + 0x7e72, smm_attributes(cpu->ldt.attributes));
    phys_store_u32(sm + 0x7e74, cpu->ldt.limit);
    phys_store_u64(sm + 0x7e78, cpu->ldt.base);
    phys_store_u32(sm + 0x7e84, cpu->idt.limit);
    phys_store_u64(sm + 0x7e88, cpu->idt.base);
    phys_store_u16(sm + 0x7e90, cpu->tr.selector);
    phys_store_u16(sm + 0x7e92, smm_attributes(cpu->tr.attributes));
    phys_store_u32(sm + 0x7e94, cpu->tr.limit);
    phys_store_u64(sm + 0x7e98, cpu->tr.base);
    phys_store_u64(sm + 0x7ed0, cpu->efer);
    for (int r = 0; r < 16; r++)
        phys_store_u64(sm + 0x7ff8 - 8 * r, cpu->gpr[r]);
    phys_store_u64(sm + 0x7f78, cpu->eip);
    phys_store_u32(sm + 0x7f70, (uint32_t)cpu_full_eflags(cpu));
    phys_store_u32(sm + 0x7f68, (uint32_t)cpu->dr[6]);
    phys_store_u32(sm + 0x7f60, (uint32_t)cpu->dr[7]);
    phys_store_u32(sm + 0x7f48, (uint32_t)cpu->cr[4]);
    phys_store_u32(sm + 0x7f50, (uint32_t)cpu->cr[3]);
    phys_store_u32(sm + 0x7f58, (uint32_t)cpu->cr[0]);
    phys_store_u32(sm + 0x7efc, SMM_REVISION_ID);
    phys_store_u32(sm + 0x7f00, cpu->smbase);
}

static void load_state_map(GuestCpuState *cpu, uint64_t sm)
{
    // EFER first, so that a CS with L set comes back as 64-bit code.
    cpu->efer = phys_load_u64(sm + 0x7ed0);
    cpu->hidden_flags &= ~(HF_LMA | HF_SVME);
    if (cpu->efer & EFER_LMA_BIT)
        cpu->hidden_flags |= HF_LMA;
    if (cpu->efer & EFER_SVME_BIT)
        cpu->hidden_flags |= HF_SVME;
    for (int i = 0; i < 6; i++) {
        uint64_t at = sm + 0x7e00 + 16 * i;
        load_segment_cache(cpu, i, phys_load_u16(at), phys_load_u64(at + 8), phys_load_u32(at + 4),
                           cache_attributes(phys_load_u16(at + 2)));
    }
    cpu->gdt.base = phys_load_u64(sm + 0x7e68);
    cpu->gdt.limit = phys_load_u32(sm + 0x7e64);
    cpu->ldt.selector = phys_load_u16(sm + 0x7e70);
    cpu->ldt.base = phys_load_u64(sm + 0x7e78);
    cpu->ldt.limit = phys_load_u32(sm + 0x7e74);
    cpu->ldt.attributes = cache_attributes(phys_load_u16(sm + 0x7e72));
    cpu->idt.base = phys_load_u64(sm + 0x7e88);
    cpu->idt.limit = phys_load_u32(sm + 0x7e84);
    cpu->tr.selector = phys_load_u16(sm + 0x7e90);
    cpu->tr.base = phys_load_u64(sm + 0x7e98);
    cpu->tr.limit = phys_load_u32(sm + 0x7e94);
    cpu->tr.attributes = cache_attributes(phys_load_u16(sm + 0x7e92));
    for (int r = 0; r < 16; r++)
        cpu->gpr[r] = phys_load_u64(sm + 0x7ff8 - 8 * r);
    cpu->eip = phys_load_u64(sm + 0x7f78);
    load_smm_flags(cpu, phys_load_u32(sm + 0x7f70));
    cpu->dr[6] = phys_load_u32(sm + 0x7f68);
    cpu->dr[7] = phys_load_u32(sm + 0x7f60);
    update_cr4(cpu, phys_load_u32(sm + 0x7f48));
    update_cr3(cpu, phys_load_u32(sm + 0x7f50));
    update_cr0(cpu, phys_load_u32(sm + 0x7f58));
    if (phys_load_u32(sm + 0x7efc) & REVISION_RELOCATION)
        cpu->smbase = phys_load_u32(sm + 0x7f00) & ~0x7fffu;
}
#else
// ---- legacy layout -------------------------------------------------------------------
// Descriptor block (attributes, limit, base) of segment register i.
static uint64_t seg_block(uint64_t sm, int i) { return i < 3 ? sm + 0x7f84 + 12 * i : sm + 0x7f2c + 12 * (i - 3); }

static void save_state_map(GuestCpuState *cpu, uint64_t sm)
{
    phys_store_u32(sm + 0x7ffc, cpu->cr[0]);
    phys_store_u32(sm + 0x7ff8, cpu->cr[3]);
    phys_store_u32(sm + 0x7ff4, cpu_full_eflags(cpu));
    phys_store_u32(sm + 0x7ff0, cpu->eip);
    for (int r = 7; r >= 0; r--)
        phys_store_u32(sm + 0x7fd0 + 4 * r, cpu->gpr[r]);
    phys_store_u32(sm + 0x7fcc, cpu->dr[6]);
    phys_store_u32(sm + 0x7fc8, cpu->dr[7]);
    phys_store_u32(sm + 0x7fc4, cpu->tr.selector);
    phys_store_u32(sm + 0x7f64, cpu->tr.base);
    phys_store_u32(sm + 0x7f60, cpu->tr.limit);
    phys_store_u32(sm + 0x7f5c, smm_attributes(cpu->tr.attributes));
    phys_store_u32(sm + 0x7fc0, cpu->ldt.selector);
    phys_store_u32(sm + 0x7f80, cpu->ldt.base);
    phys_store_u32(sm + 0x7f7c, cpu->ldt.limit);
    phys_store_u32(sm + 0x7f78, smm_attributes(cpu->ldt.attributes));
    phys_store_u32(sm + 0x7f74, cpu->gdt.base);
    phys_store_u32(sm + 0x7f70, cpu->gdt.limit);
    phys_store_u32(sm + 0x7f58, cpu->idt.base);
    phys_store_u32(sm + 0x7f54, cpu->idt.limit);
    for (int i = 0; i < 6; i++) {
        const SegDescCache &sc = cpu->seg[i];
        phys_store_u32(sm + 0x7fa8 + 4 * i, sc.selector);
        uint64_t d = seg_block(sm, i);
        phys_store_u32(d, smm_attributes(sc.attributes));
        phys_store_u32(d + 4, sc.limit);
        phys_store_u32(d + 8, sc.base);
    }
    phys_store_u32(sm + 0x7f14, cpu->cr[4]);
    phys_store_u32(sm + 0x7efc, SMM_REVISION_ID);
    phys_store_u32(sm + 0x7ef8, cpu->smbase);
}

static void load_state_map(GuestCpuState *cpu, uint64_t sm)
{
    update_cr0(cpu, phys_load_u32(sm + 0x7ffc));
    update_cr3(cpu, phys_load_u32(sm + 0x7ff8));
    load_smm_flags(cpu, phys_load_u32(sm + 0x7ff4));
    cpu->eip = phys_load_u32(sm + 0x7ff0);
    for (int r = 0; r < 8; r++)
        cpu->gpr[r] = phys_load_u32(sm + 0x7fd0 + 4 * r);
    cpu->dr[6] = phys_load_u32(sm + 0x7fcc);
    cpu->dr[7] = phys_load_u32(sm + 0x7fc8);
    cpu->tr.selector = phys_load_u32(sm + 0x7fc4) & 0xffff;
    cpu->tr.base = phys_load_u32(sm + 0x7f64);
    cpu->tr.limit = phys_load_u32(sm + 0x7f60);
    cpu->tr.attributes = cache_attributes(phys_load_u32(sm + 0x7f5c));
    cpu->ldt.selector = phys_load_u32(sm + 0x7fc0) & 0xffff;
    cpu->ldt.base = phys_load_u32(sm + 0x7f80);
    cpu->ldt.limit = phys_load_u32(sm + 0x7f7c);
    cpu->ldt.attributes = cache_attributes(phys_load_u32(sm + 0x7f78));
    cpu->gdt.base = phys_load_u32(sm + 0x7f74);
    cpu->gdt.limit = phys_load_u32(sm + 0x7f70);
    cpu->idt.base = phys_load_u32(sm + 0x7f58);
    cpu->idt.limit = phys_load_u32(sm + 0x7f54);
    for (int i = 0; i < 6; i++) {
        uint64_t d = seg_block(sm, i);
        load_segment_cache(cpu, i, phys_load_u32(sm + 0x7fa8 + 4 * i) & 0xffff, phys_load_u32(d + 8),
                           phys_load_u32(d + 4), cache_attributes(phys_load_u32(d)));
    }
    update_cr4(cpu, phys_load_u32(sm + 0x7f14));
    if (phys_load_u32(sm + 0x7efc) & REVISION_RELOCATION)
        cpu->smbase = phys_load_u32(sm + 0x7ef8) & ~0x7fffu;
}
#endif

void enter_smm(GuestCpuState *cpu)
{
    log_smm(cpu, "SMM: enter\n");
    cpu->hidden_flags |= HF_SMM;
    pc_smm_state_changed(cpu);

    save_state_map(cpu, (uint64_t)cpu->smbase + 0x8000);
#if VEXA_TARGET_BITS == 64
    cpu->efer = 0;
    cpu->hidden_flags &= ~(HF_LMA | HF_SVME);
#endif
    // Every flag the record holds is cleared, IF and TF included.
    cpu->cc_src = 0;
    cpu->direction = 1;
    cpu->eflags = (cpu->eflags & ARITH_AND_DF) | 0x2;
    cpu->eip = 0x8000;
    load_segment_cache(cpu, R_CS, (cpu->smbase >> 4) & 0xffff, cpu->smbase, 0xffffffff, 0);
    for (int n : {R_DS, R_ES, R_SS, R_FS, R_GS})
        load_segment_cache(cpu, n, 0, 0, 0xffffffff, 0);
    update_cr0(cpu, (uint32_t)cpu->cr[0] & 0x7ffffff2);   // PE, EM, TS and PG off
    update_cr4(cpu, 0);
    cpu->dr[7] = 0x400;
    cpu->cc_op = CC_OP_EFLAGS;
}

void rsm(void)
{
    GuestCpuState *cpu = executing_cpu;
    load_state_map(cpu, (uint64_t)cpu->smbase + 0x8000);
    cpu->cc_op = CC_OP_EFLAGS;
    cpu->hidden_flags &= ~HF_SMM;
    pc_smm_state_changed(cpu);
    log_smm(cpu, "SMM: after RSM\n");
}
