// Register dump of one CPU: debug log, monitor and fatal-error reports.
#include <cinttypes>
#include "x86/cc_helper.h"
#include "x86/cpu_init.h"

// Prints a processor's registers as text through a caller-supplied print function, without
// changing the processor. dump_cpu_state writes the general registers, segments, and control and
// debug registers each time, then the lazy flag values and the FPU and XMM registers if flags asks
// for them. It calls dump_segment_cache for each segment line. Two tests choose the layout:
// in_cs64 for the registers the running code sees and in_lma for the system registers, so a 32-bit
// code segment in long mode gets a mix of both.
static const char *const system_type_names[2][16] = {
    {"Reserved", "TSS16-avl", "LDT", "TSS16-busy", "CallGate16", "TaskGate", "IntGate16",
     "TrapGate16", "Reserved", "TSS32-avl", "Reserved", "TSS32-busy", "CallGate32", "Reserved",
     "IntGate32", "TrapGate32"},
    {"<hiword>", "Reserved", "LDT", "Reserved", "Reserved", "Reserved", "Reserved", "Reserved",
     "Reserved", "TSS64-avl", "Reserved", "TSS64-busy", "CallGate64", "Reserved", "IntGate64",
     "TrapGate64"},
};

// Whether the 64-bit forms are printed: only vexa-pc64 has them.
static inline bool in_cs64(const GuestCpuState *cpu)
{
    return VEXA_TARGET_BITS == 64 && (cpu->hidden_flags & HF_CS64);
}
// Stays true for 32-bit code running in long mode, where in_cs64 is false.
static inline bool in_lma(const GuestCpuState *cpu)
{
    return VEXA_TARGET_BITS == 64 && (cpu->hidden_flags & HF_LMA);
}

// Prints the cached descriptor, not the table in guest memory, as one line: raw fields first, then
// the decoded attributes. Attributes 0x00cf9b00 in protected mode decode to "DPL=0 CS32 [-RA]".
void dump_segment_cache(GuestCpuState *cpu, FILE *f, CpuPrintFn *print, const char *name,
                        const SegDescCache *sc)
{
    if (in_cs64(cpu))
        print(f, "%-3s=%04x %016" PRIx64 " %08x %08x", name, sc->selector, (uint64_t)sc->base,
              sc->limit, sc->attributes);
    else
        print(f, "%-3s=%04x %08x %08x %08x", name, sc->selector, (uint32_t)sc->base, sc->limit,
              sc->attributes);

    uint32_t a = sc->attributes;
    // Outside protected mode, or for a descriptor that is not present, the attributes are not
    // decoded and the line ends after the raw values.
    if ((cpu->hidden_flags & HF_PE) && (a & DESC_P)) {
        print(f, " DPL=%d ", (a >> DESC_DPL_SHIFT) & 3);
        if (a & DESC_S) {
            if (a & DESC_CODE) {
                // L is tested before B, so a segment with L set is shown as CS64 whatever B says.
                print(f, "%s", (a & DESC_L) ? "CS64" : (a & DESC_B) ? "CS32" : "CS16");
                print(f, " [%c%c", (a & DESC_C) ? 'C' : '-', (a & DESC_R) ? 'R' : '-');
            } else {
                // Bits 9 and 10 change meaning with the code bit: readable and conforming for
                // code, writable and expand-down for data. The name is padded to four characters
                // to keep the columns aligned.
                print(f, "%s", (a & DESC_B) ? "DS  " : "DS16");
                print(f, " [%c%c", (a & DESC_E) ? 'E' : '-', (a & DESC_W) ? 'W' : '-');
            }
            print(f, "%c]", (a & DESC_A) ? 'A' : '-');
        } else {
            // The four type bits index a row of sixteen, so no range check is needed. The row
            // depends on long mode: type 0xb is TSS32-busy in the first and TSS64-busy in the
            // second.
            print(f, "%s", system_type_names[in_lma(cpu) ? 1 : 0][(a >> 8) & 0xf]);
        }
    }
    // Ends the line on every path, decoded or not.
    print(f, "\n");
}

void dump_cpu_state(GuestCpuState *cpu, FILE *f, CpuPrintFn *print, int flags)
{
    // eflags is taken as stored. The arithmetic letters and D therefore show values folded in by
    // leave_exec, not ones still held in cc_src, cc_dst and direction.
    uint32_t ef = (uint32_t)cpu->eflags, hf = cpu->hidden_flags;
    const target_ulong *r = cpu->gpr;
// Supplies the last twelve arguments of both formats below, so its order must match them. Bit 3 of
// hf is HF_INHIBIT_IRQ, bit 19 is HF_SMM, and A20 is read from bit 20 of the address mask.
#define FLAG_LETTERS                                                                            \
    ef & DF_MASK ? 'D' : '-', ef & CC_O ? 'O' : '-', ef & CC_S ? 'S' : '-', ef & CC_Z ? 'Z' : '-', \
        ef & CC_A ? 'A' : '-', ef & CC_P ? 'P' : '-', ef & CC_C ? 'C' : '-', (int)(hf & HF_CPL_MASK), \
        (int)((hf >> 3) & 1), (int)((cpu->a20_mask >> 20) & 1), (int)((hf >> 19) & 1),          \
        (int)cpu->common.halted
#if VEXA_TARGET_BITS == 64
    // R8 to R15 exist only where CPU_NB_REGS is 16, so this branch has to stay under the
    // preprocessor test as well as the run-time one.
    if (in_cs64(cpu)) {
        print(f,
              "RAX=%016" PRIx64 " RBX=%016" PRIx64 " RCX=%016" PRIx64 " RDX=%016" PRIx64 "\n"
              "RSI=%016" PRIx64 " RDI=%016" PRIx64 " RBP=%016" PRIx64 " RSP=%016" PRIx64 "\n"
              "R8 =%016" PRIx64 " R9 =%016" PRIx64 " R10=%016" PRIx64 " R11=%016" PRIx64 "\n"
              "R12=%016" PRIx64 " R13=%016" PRIx64 " R14=%016" PRIx64 " R15=%016" PRIx64 "\n"
              "RIP=%016" PRIx64 " RFL=%08x [%c%c%c%c%c%c%c] CPL=%d II=%d A20=%d SMM=%d HLT=%d\n",
              r[R_EAX], r[R_EBX], r[R_ECX], r[R_EDX], r[R_ESI], r[R_EDI], r[R_EBP], r[R_ESP],
              r[8], r[9], r[10], r[11], r[12], r[13], r[14], r[15], (uint64_t)cpu->eip, ef,
              FLAG_LETTERS);
    } else
#endif
    {
        // The casts cut each register to 32 bits, which the %08x formats require in vexa-pc64,
        // where target_ulong is wider.
        print(f,
              "EAX=%08x EBX=%08x ECX=%08x EDX=%08x\n"
              "ESI=%08x EDI=%08x EBP=%08x ESP=%08x\n"
              "EIP=%08x EFL=%08x [%c%c%c%c%c%c%c] CPL=%d II=%d A20=%d SMM=%d HLT=%d\n",
              (uint32_t)r[R_EAX], (uint32_t)r[R_EBX], (uint32_t)r[R_ECX], (uint32_t)r[R_EDX],
              (uint32_t)r[R_ESI], (uint32_t)r[R_EDI], (uint32_t)r[R_EBP], (uint32_t)r[R_ESP],
              (uint32_t)cpu->eip, ef, FLAG_LETTERS);
    }
#undef FLAG_LETTERS

    // In the order of R_ES to R_GS, because the loop uses one index for both the name and
    // cpu->seg.
    static const char seg_names[6][3] = {"ES", "CS", "SS", "DS", "FS", "GS"};
    for (int i = 0; i < 6; i++)
        dump_segment_cache(cpu, f, print, seg_names[i], &cpu->seg[i]);
    dump_segment_cache(cpu, f, print, "LDT", &cpu->ldt);
    dump_segment_cache(cpu, f, print, "TR", &cpu->tr);

    // Tests long mode rather than the code segment, since table bases, CR2 and CR3 can hold 64-bit
    // values even while 32-bit code runs.
    if (in_lma(cpu)) {
        print(f, "GDT=     %016" PRIx64 " %08x\n", (uint64_t)cpu->gdt.base, cpu->gdt.limit);
        print(f, "IDT=     %016" PRIx64 " %08x\n", (uint64_t)cpu->idt.base, cpu->idt.limit);
        print(f, "CR0=%08x CR2=%016" PRIx64 " CR3=%016" PRIx64 " CR4=%08x\n", (uint32_t)cpu->cr[0],
              (uint64_t)cpu->cr[2], (uint64_t)cpu->cr[3], (uint32_t)cpu->cr[4]);
        for (int i = 0; i < 4; i++)
            print(f, "DR%d=%016" PRIx64 " ", i, (uint64_t)cpu->dr[i]);
        print(f, "\nDR6=%016" PRIx64 " DR7=%016" PRIx64 "\n", (uint64_t)cpu->dr[6], (uint64_t)cpu->dr[7]);
    } else {
        print(f, "GDT=     %08x %08x\n", (uint32_t)cpu->gdt.base, cpu->gdt.limit);
        print(f, "IDT=     %08x %08x\n", (uint32_t)cpu->idt.base, cpu->idt.limit);
        print(f, "CR0=%08x CR2=%08x CR3=%08x CR4=%08x\n", (uint32_t)cpu->cr[0], (uint32_t)cpu->cr[2],
              (uint32_t)cpu->cr[3], (uint32_t)cpu->cr[4]);
        for (int i = 0; i < 4; i++)
            print(f, "DR%d=%08x ", i, (uint32_t)cpu->dr[i]);
        print(f, "\nDR6=%08x DR7=%08x\n", (uint32_t)cpu->dr[6], (uint32_t)cpu->dr[7]);
    }

    if (flags & DUMP_CCOP) {
        char name[32];
        // Removes the rotate marks so that what is left can index cc_op_names.
        int base = cpu->cc_op & ~CC_OP_ROT_BITS;
        // Both name lookups are bounded, so a damaged cc_op is printed as a number instead of
        // reading past the table. 8 gives "ADDL", 0x48 gives "ROT:ADDL", and 0x40, a rotate over
        // DYNAMIC, gives "[64]".
        if (cpu->cc_op >= 0 && cpu->cc_op < CC_OP_NB)
            snprintf(name, sizeof(name), "%s", cc_op_names[cpu->cc_op]);
        else if ((cpu->cc_op & CC_OP_ROTATED) && base > CC_OP_DYNAMIC && base < CC_OP_NB)
            snprintf(name, sizeof(name), "ROT:%s", cc_op_names[base]);
        else
            snprintf(name, sizeof(name), "[%d]", cpu->cc_op);
        if (in_cs64(cpu))
            print(f, "CCS=%016" PRIx64 " CCD=%016" PRIx64 " CCO=%-8s\n", (uint64_t)cpu->cc_src,
                  (uint64_t)cpu->cc_dst, name);
        else
            print(f, "CCS=%08x CCD=%08x CCO=%-8s\n", (uint32_t)cpu->cc_src, (uint32_t)cpu->cc_dst, name);
    }

    if (flags & DUMP_FPU) {
        // The status word is put together by fpu_status_word because TOP is kept apart in fpu_top.
        print(f, "FCW=%04x FSW=%04x [ST=%d] FTW=%02x MXCSR=%08x\n", cpu->fpu_control,
              fpu_status_word(cpu), (int)cpu->fpu_top, fpu_abridged_tags(cpu), cpu->mxcsr);
        // Numbered by physical slot, not by stack position: with ST=6, ST(0) is FPR6 and ST(2) is
        // FPR0.
        for (int i = 0; i < 8; i++)
            print(f, "FPR%d=%016" PRIx64 " %04x%s", i, cpu->fpu_regs[i].parts.mantissa,
                  cpu->fpu_regs[i].parts.sign_exp, (i & 1) ? "\n" : " ");
        // Stays within xmm in both builds: in_cs64 is false in vexa-pc32, which has eight
        // registers. Each one is printed from its highest word down, so it reads as a single
        // 128-bit number.
        int nb = in_cs64(cpu) ? 16 : 8;
        for (int i = 0; i < nb; i++)
            print(f, "XMM%02d=%08x%08x%08x%08x%s", i, cpu->xmm[i].l[3], cpu->xmm[i].l[2],
                  cpu->xmm[i].l[1], cpu->xmm[i].l[0], (i & 1) ? "\n" : " ");
    }
}
