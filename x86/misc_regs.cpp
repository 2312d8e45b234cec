// Control, debug and model-specific registers: MOV CRn/DRn, RDMSR/WRMSR, CLTS,
// INVLPG; DR0-DR3/DR7 as engine breakpoints and watchpoints and the #DB they
// give; machine-check injection and the debugger's descriptor read.
#include <cstdio>
#include "engine/debug.h"
#include "engine/exec.h"
#include "engine/physmem.h"
#include "engine/tlb.h"
#include "runtime/log.h"
#include "x86/cpu_init.h"
#include "x86/svm_helper.h"
#include "x86/exception.h"
#include "hw/pc/apic.h"
#include "runtime/main_loop.h"
#include "x86/system_regs.h"

// ---- control registers --------------------------------------------------------------
target_ulong read_crN(int reg)
{
    GuestCpuState *cpu = executing_cpu;
    svm_intercept_check((uint32_t)reg, 0);
    if (reg == 8)
        return (cpu->hidden_flags2 & HF2_VINTR) ? cpu->v_tpr : apic_get_tpr_cr8(cpu);
    return cpu->cr[reg];
}

void write_crN(int reg, target_ulong value)
{
    GuestCpuState *cpu = executing_cpu;
    svm_intercept_check(0x10 + (uint32_t)reg, 0);
    switch (reg) {
    case 0:
        update_cr0(cpu, (uint32_t)value);
        break;
    case 3:
        update_cr3(cpu, value);
        break;
    case 4:
        update_cr4(cpu, (uint32_t)value);
        break;
    case 8:
        if (!(cpu->hidden_flags2 & HF2_VINTR))
            apic_set_tpr_cr8(cpu, (uint32_t)(value & 0xff));
        cpu->v_tpr = (uint8_t)(value & 0xf);
        break;
    default:
        cpu->cr[reg] = value;
        break;
    }
}

void clts(void)
{
    GuestCpuState *cpu = executing_cpu;
    cpu->cr[0] &= ~(target_ulong)0x8;
    cpu->hidden_flags &= ~HF_TS;
}

void invlpg(target_ulong addr)
{
    svm_intercept_check(0x79, 0);
    tlb_evict_page(executing_cpu, addr);
}

// ---- debug registers ------------------------------------------------------------------
static int dr_enabled(const GuestCpuState *cpu, int n) { return (cpu->dr[7] >> (2 * n)) & 3; }
static int dr_type(const GuestCpuState *cpu, int n) { return (cpu->dr[7] >> (16 + 4 * n)) & 3; }
static uint64_t dr_length(const GuestCpuState *cpu, int n)
{
    static const uint8_t lengths[4] = {1, 2, 8, 4};
    return lengths[(cpu->dr[7] >> (18 + 4 * n)) & 3];
}

void insert_dr_breakpoint(GuestCpuState *cpu, int n)
{
    int err = 0;
    switch (dr_type(cpu, n)) {
    case 0:
        if (dr_enabled(cpu, n))
            err = insert_breakpoint(cpu, cpu->dr[n], BP_OWNER_CPU, (DebugBreakpoint **)&cpu->dr_points[n]);
        break;
    case 1:
        err = insert_watchpoint(cpu, cpu->dr[n], dr_length(cpu, n), BP_OWNER_CPU | WP_WRITE,
                                (DebugWatchpoint **)&cpu->dr_points[n]);
        break;
    case 3:
        err = insert_watchpoint(cpu, cpu->dr[n], dr_length(cpu, n), BP_OWNER_CPU | WP_ACCESS,
                                (DebugWatchpoint **)&cpu->dr_points[n]);
        break;
    default:   // I/O breakpoints are not modelled
        break;
    }
    if (err)
        cpu->dr_points[n] = nullptr;
}

void remove_dr_breakpoint(GuestCpuState *cpu, int n)
{
    if (!cpu->dr_points[n])
        return;
    switch (dr_type(cpu, n)) {
    case 0:
        if (dr_enabled(cpu, n))
            remove_breakpoint_entry(cpu, (DebugBreakpoint *)cpu->dr_points[n]);
        break;
    case 1:
    case 3:
        remove_watchpoint_entry(cpu, (DebugWatchpoint *)cpu->dr_points[n]);
        break;
    default:
        break;
    }
    cpu->dr_points[n] = nullptr;
}

void movl_drN_T0(int reg, target_ulong value)
{
    GuestCpuState *cpu = executing_cpu;
    if (reg < 4) {
        remove_dr_breakpoint(cpu, reg);
        cpu->dr[reg] = value;
        insert_dr_breakpoint(cpu, reg);
    } else if (reg == 7) {
        for (int i = 0; i < 4; i++)
            remove_dr_breakpoint(cpu, i);
        cpu->dr[7] = value;
        for (int i = 0; i < 4; i++)
            insert_dr_breakpoint(cpu, i);
    } else {
        cpu->dr[reg] = value;
    }
}

// Execute breakpoints are set on linear addresses, so they match CS base + EIP.
static target_ulong linear_pc(const GuestCpuState *cpu) { return cpu->seg[R_CS].base + cpu->eip; }

int check_dr_hits(GuestCpuState *cpu, int force)
{
    target_ulong d = cpu->dr[6] & ~(target_ulong)0xf;
    int enabled_hit = 0;
    for (int n = 0; n < 4; n++) {
        int type = dr_type(cpu, n);
        bool hit = false;
        if (type == 0)
            hit = cpu->dr[n] == linear_pc(cpu);
        else if (type == 1 || type == 3)
            hit = cpu->dr_points[n] && (((DebugWatchpoint *)cpu->dr_points[n])->flags & WP_HIT);
        if (hit) {
            d |= 1u << n;
            if (dr_enabled(cpu, n))
                enabled_hit = 1;
        }
    }
    if (enabled_hit || force)
        cpu->dr[6] = d;
    return enabled_hit;
}

void debug_exception_handler(GuestCpuState *cpu)
{
    CpuCommon *c = &cpu->common;
    if (c->watchpoint_hit) {
        if (c->watchpoint_hit->flags & BP_OWNER_CPU) {
            c->watchpoint_hit = nullptr;
            if (check_dr_hits(cpu, 0))
                raise_exception_plain(EXCP_DB);
            restart_execution_loop(cpu);   // not enabled: let the access complete
        }
    } else {
        target_ulong pc = linear_pc(cpu);
        for (DebugBreakpoint *bp = c->breakpoints; bp; bp = bp->next) {
            if (bp->pc != pc)
                continue;
            if (bp->flags & BP_OWNER_CPU) {
                check_dr_hits(cpu, 1);
                raise_exception_plain(EXCP_DB);
            }
            break;
        }
    }
    if (previous_debug_exception_hook)
        previous_debug_exception_hook(cpu);
}

// ---- model-specific registers ----------------------------------------------------------
static uint64_t efer_writable_mask(const GuestCpuState *cpu)
{
    uint64_t mask = 0;
    if (cpu->cpuid_ext_edx & (1u << 11))
        mask |= 1u << 0;    // SCE
    if (cpu->cpuid_ext_edx & (1u << 29))
        mask |= 1u << 8;    // LME
    if (cpu->cpuid_ext_edx & (1u << 25))
        mask |= 1u << 14;   // FFXSR
    if (cpu->cpuid_ext_edx & (1u << 20))
        mask |= 1u << 11;   // NXE
    if (cpu->cpuid_ext_ecx & (1u << 2))
        mask |= 1u << 12;   // SVME
    return mask;
}

static bool is_mc_bank_msr(const GuestCpuState *cpu, uint32_t msr)
{
    return msr >= 0x400 && msr < 0x400 + 4 * (cpu->mcg_cap & 0x3f) && cpu->mc_banks;
}

void rdmsr(void)
{
    GuestCpuState *cpu = executing_cpu;
    svm_intercept_check(0x7c, 0);
    uint32_t msr = (uint32_t)cpu->gpr[R_ECX];
    uint64_t v = 0;
    switch (msr) {
    case 0x1b: v = apic_get_base(cpu); break;
    case 0xfe: v = (cpu->cpuid_1_edx & (1u << 12)) ? 0x508 : 0; break;
    case 0x174: v = cpu->sysenter_cs; break;
    case 0x175: v = cpu->sysenter_esp; break;
    case 0x176: v = cpu->sysenter_eip; break;
    case 0x179: v = cpu->mcg_cap; break;
    case 0x17a: v = cpu->mcg_status; break;
    case 0x17b: v = (cpu->mcg_cap & 0x100) ? cpu->mcg_ctl : 0; break;
    case 0x198: v = 0x00000400000003e8ull; break;   // performance status
    case 0x250: v = cpu->mtrr_fixed_64k; break;
    case 0x258: case 0x259: v = cpu->mtrr_fixed_16k[msr - 0x258]; break;
    case 0x277: v = cpu->pat; break;
    case 0x2ff: v = cpu->mtrr_def_type; break;
    case 0xc0000080: v = cpu->efer; break;
    case 0xc0000081: v = cpu->star; break;
#if VEXA_TARGET_BITS == 64
    case 0xc0000082: v = cpu->lstar; break;
    case 0xc0000083: v = cpu->cstar; break;
    case 0xc0000084: v = cpu->fmask; break;
    case 0xc0000100: v = cpu->seg[R_FS].base; break;
    case 0xc0000101: v = cpu->seg[R_GS].base; break;
    case 0xc0000102: v = cpu->kernel_gs_base; break;
#endif
    case 0xc0010117: v = cpu->vm_hsave_pa; break;
    case 0xfabe0010: v = cpu->hovex_enabled ? 0xff000001u : 0; break;   // accelerator page
    default:
        if (msr >= 0x200 && msr <= 0x20f)
            v = (msr & 1) ? cpu->mtrr_var[(msr - 0x201) / 2].mask : cpu->mtrr_var[(msr - 0x200) / 2].base;
        else if (msr >= 0x268 && msr <= 0x26f)
            v = cpu->mtrr_fixed_4k[msr - 0x268];
        else if (is_mc_bank_msr(cpu, msr))
            v = cpu->mc_banks[msr - 0x400];
        break;   // anything else reads 0
    }
    cpu->gpr[R_EAX] = (uint32_t)v;
    cpu->gpr[R_EDX] = (uint32_t)(v >> 32);
}

void wrmsr(void)
{
    GuestCpuState *cpu = executing_cpu;
    svm_intercept_check(0x7c, 1);
    uint32_t msr = (uint32_t)cpu->gpr[R_ECX];
    uint64_t v = ((uint64_t)(uint32_t)cpu->gpr[R_EDX] << 32) | (uint32_t)cpu->gpr[R_EAX];
    switch (msr) {
    case 0x1b: apic_set_base(cpu, v); break;
    case 0x174: cpu->sysenter_cs = (uint32_t)(v & 0xffff); break;
    case 0x175: cpu->sysenter_esp = (target_ulong)v; break;
    case 0x176: cpu->sysenter_eip = (target_ulong)v; break;
    case 0x17a: cpu->mcg_status = v; break;
    case 0x17b:
        if ((cpu->mcg_cap & 0x100) && (v == 0 || v == ~(uint64_t)0))
            cpu->mcg_ctl = v;
        break;
    case 0x250: cpu->mtrr_fixed_64k = v; break;
    case 0x258: case 0x259: cpu->mtrr_fixed_16k[msr - 0x258] = v; break;
    case 0x277: cpu->pat = v; break;
    case 0x2ff: cpu->mtrr_def_type = v; break;
    case 0xc0000080: {
        uint64_t mask = efer_writable_mask(cpu);
        cpu->efer = (cpu->efer & ~mask) | (v & mask);
        cpu->hidden_flags = (cpu->hidden_flags & ~(HF_LMA | HF_SVME)) | ((cpu->efer & (1u << 10)) ? HF_LMA : 0) |
                            ((cpu->efer & (1u << 12)) ? HF_SVME : 0);
        break;
    }
    case 0xc0000081: cpu->star = v; break;
#if VEXA_TARGET_BITS == 64
    case 0xc0000082: cpu->lstar = v; break;
    case 0xc0000083: cpu->cstar = v; break;
    case 0xc0000084: cpu->fmask = v; break;
    case 0xc0000100: cpu->seg[R_FS].base = v; break;
    case 0xc0000101: cpu->seg[R_GS].base = v; break;
    case 0xc0000102: cpu->kernel_gs_base = v; break;
#endif
    case 0xc0010117: cpu->vm_hsave_pa = v; break;
    default:
        if (msr >= 0x200 && msr <= 0x20f) {
            if (msr & 1)
                cpu->mtrr_var[(msr - 0x201) / 2].mask = v;
            else
                cpu->mtrr_var[(msr - 0x200) / 2].base = v;
        } else if (msr >= 0x268 && msr <= 0x26f) {
            cpu->mtrr_fixed_4k[msr - 0x268] = v;
        } else if (is_mc_bank_msr(cpu, msr)) {
            uint32_t word = msr - 0x400;
            if ((word & 3) != 0 || v == 0 || v == ~(uint64_t)0)   // CTL takes only 0 or all ones
                cpu->mc_banks[word] = v;
        }
        break;   // anything else ignores the write
    }
}

// ---- machine check and the debugger -------------------------------------------------------
void inject_mce(GuestCpuState *cpu, int bank, uint64_t status, uint64_t mcg_status, uint64_t addr, uint64_t misc)
{
    const uint64_t VAL = 1ull << 63, OVER = 1ull << 62, UC = 1ull << 61;
    if (!(status & VAL) || bank < 0 || (uint64_t)bank >= (cpu->mcg_cap & 0xff) || !cpu->mc_banks)
        return;
    uint64_t *b = &cpu->mc_banks[bank * 4];   // CTL, STATUS, ADDR, MISC
    if (status & UC) {
        if (((cpu->mcg_cap & 0x100) && cpu->mcg_ctl != ~(uint64_t)0) || b[0] != ~(uint64_t)0)
            return;
        if ((cpu->mcg_status & 4) || !(cpu->cr[4] & (1u << 6))) {
            fprintf(stderr, "injects mce exception while previous one is in progress!\n");
            if (log_enabled(LOG_CPU_RESET))
                fprintf(log_file, "Triple fault\n");
            request_reset();
            return;
        }
        if (b[1] & VAL)
            status |= OVER;
        b[2] = addr;
        b[3] = misc;
        cpu->mcg_status = mcg_status;
        b[1] = status;
        post_interrupt_request(cpu, INTREQ_MCE);
    } else {
        if ((b[1] & VAL) && (b[1] & UC)) {
            b[1] |= OVER;
            return;
        }
        if (b[1] & VAL)
            status |= OVER;
        b[2] = addr;
        b[3] = misc;
        b[1] = status;
    }
}

int read_descriptor_debug(GuestCpuState *cpu, uint32_t selector, target_ulong *base, uint32_t *limit,
                          uint32_t *flags)
{
    const SegDescCache *table = (selector & 4) ? &cpu->ldt : &cpu->gdt;
    if ((selector | 7) > table->limit)
        return 0;
    uint32_t e[2];
    if (debug_memory_access(cpu, table->base + (selector & ~7u), e, 8, 0) != 0)
        return 0;
    *base = (e[1] & 0xff000000) | (e[0] >> 16) | ((e[1] & 0xff) << 16);
    uint32_t l = (e[1] & 0xf0000) | (e[0] & 0xffff);
    if (e[1] & DESC_G)
        l = (l << 12) | 0xfff;
    *limit = l;
    *flags = e[1];
    return 1;
}
