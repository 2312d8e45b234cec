// Segment register loads: the one place CS32, SS32, CS64 and ADDSEG change
// with the segment caches.
#include "x86/cpu.h"

void load_segment_cache(GuestCpuState *cpu, int n, uint32_t selector, target_ulong base,
                        uint32_t limit, uint32_t attributes)
{
    SegDescCache *sc = &cpu->seg[n];
    sc->selector = selector;
    sc->base = base;
    sc->limit = limit;
    sc->attributes = attributes;

    uint32_t hf = cpu->hidden_flags;
    if (n == R_CS) {
#if VEXA_TARGET_BITS == 64
        if ((hf & HF_LMA) && (attributes & DESC_L)) {
            hf |= HF_CS32 | HF_SS32 | HF_CS64;
        } else
#endif
        {
            hf = (hf & ~(HF_CS32 | HF_CS64)) | ((attributes & DESC_B) ? HF_CS32 : 0);
        }
    }
    // SS32 and ADDSEG follow the caches as they now stand, CS loads included.
    hf = (hf & ~(HF_SS32 | HF_ADDSEG)) | ((cpu->seg[R_SS].attributes & DESC_B) ? HF_SS32 : 0);
    if (!(hf & HF_CS64)) {
        bool addseg;
        if (!(cpu->cr[0] & CR0_PE) || (cpu->eflags & VM_MASK) || !(hf & HF_CS32))
            addseg = true;
        else
            addseg = (cpu->seg[R_DS].base | cpu->seg[R_ES].base | cpu->seg[R_SS].base) != 0;
        if (addseg)
            hf |= HF_ADDSEG;
    }
    cpu->hidden_flags = hf;
}
