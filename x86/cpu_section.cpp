// The "cpu" state section. One field list (cpu_section_walk) serves both
// directions. A load goes into a scratch copy of the CPU; only when every
// field that something indexes with has been checked is it committed.
#include "x86/cpu_section.h"
#include <cstring>
#include <initializer_list>
#include "engine/exec.h"
#include "engine/tlb.h"
#include "vmstate/state_section.h"
#include "vmstate/state_stream.h"
#include "runtime/cutils.h"
#include "x86/cpu.h"
#include "x86/system_regs.h"

// The hidden_flags bits a CPU can have; any other bit in a loaded section is
// refused (the block flags are built from this word).
#if VEXA_TARGET_BITS == 64
static constexpr uint32_t HF_VALID = HF_CPL_MASK | HF_SOFTMMU | HF_INHIBIT_IRQ | HF_CS32 | HF_SS32 | HF_ADDSEG
                                     | HF_PE | HF_MP | HF_EM | HF_TS | HF_LMA | HF_CS64 | HF_SMM | HF_SVME
                                     | HF_SVMI | HF_OSFXSR;
#else
static constexpr uint32_t HF_VALID = HF_CPL_MASK | HF_SOFTMMU | HF_INHIBIT_IRQ | HF_CS32 | HF_SS32 | HF_ADDSEG
                                     | HF_PE | HF_MP | HF_EM | HF_TS | HF_LMA | HF_SMM | HF_SVME | HF_SVMI
                                     | HF_OSFXSR;
#endif
static constexpr uint32_t HF2_VALID = HF2_GIF | HF2_HIF | HF2_NMI | HF2_VINTR;

namespace {
// One direction over the stream; load reads into the fields, save writes them.
struct Walk {
    StateStream *f;
    bool load;

    void u8(uint8_t *v)
    {
        if (load)
            *v = (uint8_t)stream_get_byte(f);
        else
            stream_put_byte(f, *v);
    }
    void u16(uint16_t *v)
    {
        if (load)
            *v = (uint16_t)stream_get_be16(f);
        else
            stream_put_be16(f, *v);
    }
    void u32(uint32_t *v)
    {
        if (load)
            *v = stream_get_be32(f);
        else
            stream_put_be32(f, *v);
    }
    void u64(uint64_t *v)
    {
        if (load)
            *v = stream_get_be64(f);
        else
            stream_put_be64(f, *v);
    }
    // A guest word: be64 in vexa-pc64, be32 in vexa-pc32.
    void word(target_ulong *v)
    {
#if VEXA_TARGET_BITS == 64
        u64(v);
#else
        u32(v);
#endif
    }
    // An item whose stream width differs from its field's: the field is
    // written only when loading.
    template <typename T> void as16(T *field)
    {
        uint16_t v = (uint16_t)*field;
        u16(&v);
        if (load)
            *field = (T)v;
    }
    template <typename T> void as32(T *field)
    {
        uint32_t v = (uint32_t)*field;
        u32(&v);
        if (load)
            *field = (T)v;
    }
    void seg(SegDescCache *sc)
    {
        u32(&sc->selector);
        word(&sc->base);
        u32(&sc->limit);
        u32(&sc->attributes);
    }
};
}  // namespace

// Lowest set bit of the pending-interrupt bitmap, -1 when empty.
static int32_t lowest_pending_irq(const GuestCpuState *cpu)
{
    for (int i = 0; i < 4; i++)
        if (cpu->pending_irq_bitmap[i])
            return i * 64 + __builtin_ctzll(cpu->pending_irq_bitmap[i]);
    return -1;
}

// x87 registers in register format 1 (host doubles, or MMX values when the
// whole stack is valid and TOP is 0) into the 80-bit form.
static void fpu_reg_from_format1(FpuReg *r, uint64_t v, bool mmx)
{
    if (mmx) {
        r->parts.mantissa = v;
        r->parts.sign_exp = 0xffff;
        return;
    }
    r->parts.mantissa = ((v & 0x000fffffffffffffull) << 11) | 0x8000000000000000ull;
    r->parts.sign_exp = (uint16_t)(((v >> 63) << 15) | (((v >> 52) & 0x7ff) + 0x3c00));
}

// Walks the section of version `version` over s. Loading, the machine-check
// banks go to banks (room for bank_room banks). 0, or -22 when the data cannot
// be taken: the walk then stops where it found that.
static int cpu_section_walk(Walk &w, GuestCpuState *s, int version, uint64_t *banks, uint32_t bank_room)
{
    for (target_ulong &r : s->gpr)
        w.word(&r);
    w.word(&s->eip);
    w.word(&s->eflags);
    w.u32(&s->hidden_flags);

    // x87 control, status, abridged tags and register format.
    w.as16(&s->fpu_control);
    uint16_t status = (uint16_t)((s->fpu_status & 0xc7ff) | ((s->fpu_top & 7) << 11));
    uint16_t tags = (uint16_t)fpu_abridged_tags(s);
    uint16_t format = 0;
    w.u16(&status);
    w.u16(&tags);
    w.u16(&format);
    if (format == 0) {
        for (FpuReg &r : s->fpu_regs) {
            w.u64(&r.parts.mantissa);
            w.u16(&r.parts.sign_exp);
        }
    } else if (format == 1 && w.load) {
        bool mmx = tags == 0xff && ((status >> 11) & 7) == 0;
        for (FpuReg &r : s->fpu_regs)
            fpu_reg_from_format1(&r, stream_get_be64(w.f), mmx);
    } else {
        return -22;
    }
    if (w.load) {
        s->fpu_top = (status >> 11) & 7;
        s->fpu_status = status & 0xc7ff;
        for (int i = 0; i < 8; i++)
            s->fpu_tags[i] = (tags >> i) & 1 ? 0 : 1;
    }

    for (SegDescCache &sc : s->seg)
        w.seg(&sc);
    w.seg(&s->ldt);
    w.seg(&s->tr);
    w.seg(&s->gdt);
    w.seg(&s->idt);
    w.u32(&s->sysenter_cs);
    if (version >= 7) {
        w.word(&s->sysenter_esp);
        w.word(&s->sysenter_eip);
    } else {
        w.as32(&s->sysenter_esp);
        w.as32(&s->sysenter_eip);
    }
    for (int n : {0, 2, 3, 4})
        w.word(&s->cr[n]);
    for (target_ulong &r : s->dr)
        w.word(&r);
    // The A20 mask travels as its low half; bits 32-63 follow bit 31.
    uint32_t a20 = (uint32_t)s->a20_mask;
    w.u32(&a20);
    if (w.load)
        s->a20_mask = (uint64_t)(int64_t)(int32_t)a20;
    w.u32(&s->mxcsr);
    for (XmmReg &x : s->xmm) {
        w.u64(&x.q[0]);
        w.u64(&x.q[1]);
    }
#if VEXA_TARGET_BITS == 64
    w.u64(&s->efer);
    w.u64(&s->star);
    w.u64(&s->lstar);
    w.u64(&s->cstar);
    w.u64(&s->fmask);
    w.u64(&s->kernel_gs_base);
#endif

    if (version >= 4)
        w.u32(&s->smbase);
    if (version >= 5) {
        w.u64(&s->pat);
        w.u32(&s->hidden_flags2);
        if (version == 5)
            w.u32(&s->common.halted);
        w.u64(&s->vm_hsave_pa);
        w.u64(&s->vmcb_addr);
        w.u64(&s->tsc_offset);
        w.u64(&s->svm_intercepts);
        w.u16(&s->svm_cr_read_intercepts);
        w.u16(&s->svm_cr_write_intercepts);
        w.u16(&s->svm_dr_read_intercepts);
        w.u16(&s->svm_dr_write_intercepts);
        w.u32(&s->svm_exception_intercepts);
        w.u8(&s->v_tpr);
    }
    if (version >= 8) {
        w.u64(&s->mtrr_fixed_64k);
        for (uint64_t &m : s->mtrr_fixed_16k)
            w.u64(&m);
        for (uint64_t &m : s->mtrr_fixed_4k)
            w.u64(&m);
        w.u64(&s->mtrr_def_type);
        for (auto &m : s->mtrr_var) {
            w.u64(&m.base);
            w.u64(&m.mask);
        }
    }
    if (version >= 9) {
        int32_t irq = lowest_pending_irq(s);
        w.as32(&irq);
        if (w.load) {
            if (irq < -1 || irq > 255)
                return -22;
            memset(s->pending_irq_bitmap, 0, sizeof(s->pending_irq_bitmap));
            if (irq >= 0)
                s->pending_irq_bitmap[irq >> 6] |= 1ull << (irq & 63);
        }
        w.u32(&s->mp_run_state);
        w.u64(&s->tsc);
    }
    if (version >= 10) {
        w.u64(&s->mcg_cap);
        if (s->mcg_cap) {
            uint32_t count = (uint32_t)(s->mcg_cap & 0xff);
            if (w.load && count > bank_room)
                return -22;
            w.u64(&s->mcg_status);
            w.u64(&s->mcg_ctl);
            uint64_t *b = w.load ? banks : s->mc_banks;
            for (uint32_t i = 0; i < count * 4; i++)
                w.u64(&b[i]);
        }
    }
    return 0;
}

void save_cpu_section(StateStream *f, void *opaque)
{
    GuestCpuState *cpu = static_cast<GuestCpuState *>(opaque);
    Walk w = {f, false};
    cpu_section_walk(w, cpu, CPU_SECTION_VERSION, nullptr, 0);
}

int load_cpu_section(StateStream *f, void *opaque, int version)
{
    if (version < 3 || version > CPU_SECTION_VERSION)
        return -22;
    GuestCpuState *cpu = static_cast<GuestCpuState *>(opaque);
    // Fields a version does not carry keep the CPU's values: start from a copy.
    GuestCpuState *s = static_cast<GuestCpuState *>(mem_alloc(sizeof(GuestCpuState)));
    memcpy((void *)s, (const void *)cpu, sizeof(GuestCpuState));
    uint32_t bank_room = cpu->mc_banks ? (uint32_t)(cpu->mcg_cap & 0xff) : 0;
    uint64_t *banks = bank_room ? mem_new_zeroed<uint64_t>(bank_room * 4) : nullptr;
    if (banks)
        memcpy(banks, cpu->mc_banks, bank_room * 4 * sizeof(uint64_t));

    Walk w = {f, true};
    int ret = cpu_section_walk(w, s, version, banks, bank_room);
    if (ret == 0 && ((s->hidden_flags & ~HF_VALID) || (s->hidden_flags2 & ~HF2_VALID)))
        ret = -22;
    if (ret == 0) {
        // Everything up to the engine block, then the few carried fields after it.
        memcpy((void *)cpu, (const void *)s, offsetof(GuestCpuState, common));
        cpu->common.halted = s->common.halted;
        memcpy(&cpu->mtrr_fixed_64k, &s->mtrr_fixed_64k,
               offsetof(GuestCpuState, hovex_enabled) - offsetof(GuestCpuState, mtrr_fixed_64k));
        memcpy(cpu->pending_irq_bitmap, s->pending_irq_bitmap, sizeof(cpu->pending_irq_bitmap));
        cpu->mp_run_state = s->mp_run_state;
        cpu->mcg_cap = s->mcg_cap;
        cpu->mcg_status = s->mcg_status;
        cpu->mcg_ctl = s->mcg_ctl;
        if (banks)
            memcpy(cpu->mc_banks, banks, bank_room * 4 * sizeof(uint64_t));

        // The debug registers' engine points follow the loaded DR7.
        remove_breakpoints_matching(cpu, BP_OWNER_CPU);
        remove_watchpoints_matching(cpu, BP_OWNER_CPU);
        for (int n = 0; n < 4; n++) {
            cpu->dr_points[n] = nullptr;
            insert_dr_breakpoint(cpu, n);
        }
        tlb_evict_all(cpu, 1);
    }
    mem_free(banks);
    mem_free(s);
    return ret;
}

void register_cpu_section(GuestCpuState *cpu)
{
    register_state_section("cpu", cpu->common.cpu_index, CPU_SECTION_VERSION, save_cpu_section, load_cpu_section,
                           cpu);
}
