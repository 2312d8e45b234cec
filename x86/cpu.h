// GuestCpuState: the complete state of one emulated x86 processor. TARGET code
// only: the guest word (target_ulong) is 64-bit in vexa-pc64, 32-bit in vexa-pc32.
//
// Generated code addresses this record through env, so the field order is the
// contract between the decoder, the helpers, the saved state and the dump.
//
// Invariants:
//  1. While translated code runs, OF SF ZF AF PF CF and DF are never live in
//     eflags: they come from cc_op/cc_src/cc_dst and direction. The
//     architectural image is eflags | cc_compute_all(cc_op) | (direction & DF).
//  2. The guest-visible x87 status word is (fpu_status & ~0x3800) | (fpu_top << 11).
//  3. hidden_flags mirrors change only through load_segment_cache and the CR0,
//     CR4 and EFER writers.
//  4. Everything before common.breakpoints is cleared by a reset; the rest
//     (CPUID identity, MTRRs, machine-check registers...) survives.
#pragma once
#include <cstddef>
#include <cstdint>
#include "engine/cpu_common.h"
#include "engine/target_types.h"
#include "x86/softfloat_host.h"   // FloatStatus

#if VEXA_TARGET_BITS == 64
enum { CPU_NB_REGS = 16 };
#else
enum { CPU_NB_REGS = 8 };
#endif

// General register numbers.
enum { R_EAX, R_ECX, R_EDX, R_EBX, R_ESP, R_EBP, R_ESI, R_EDI };
// Segment register numbers.
enum { R_ES, R_CS, R_SS, R_DS, R_FS, R_GS };

// EFLAGS bits.
inline constexpr uint32_t CC_C = 0x0001;
inline constexpr uint32_t CC_P = 0x0004;
inline constexpr uint32_t CC_A = 0x0010;
inline constexpr uint32_t CC_Z = 0x0040;
inline constexpr uint32_t CC_S = 0x0080;
inline constexpr uint32_t TF_MASK = 0x0100;
inline constexpr uint32_t IF_MASK = 0x0200;
inline constexpr uint32_t DF_MASK = 0x0400;
inline constexpr uint32_t CC_O = 0x0800;
inline constexpr uint32_t IOPL_MASK = 0x3000;
inline constexpr uint32_t NT_MASK = 0x4000;
inline constexpr uint32_t RF_MASK = 0x10000;
inline constexpr uint32_t VM_MASK = 0x20000;
inline constexpr uint32_t AC_MASK = 0x40000;
inline constexpr uint32_t ID_MASK = 0x200000;
inline constexpr uint32_t CC_ARITH_MASK = 0x8d5;   // OF SF ZF AF PF CF

// hidden_flags bits.
inline constexpr uint32_t HF_CPL_MASK = 0x3;
inline constexpr uint32_t HF_SOFTMMU = 0x4;
inline constexpr uint32_t HF_INHIBIT_IRQ = 0x8;
inline constexpr uint32_t HF_CS32 = 0x10;
inline constexpr uint32_t HF_SS32 = 0x20;
inline constexpr uint32_t HF_ADDSEG = 0x40;
inline constexpr uint32_t HF_PE = 0x80;
inline constexpr uint32_t HF_MP = 0x200;
inline constexpr uint32_t HF_EM = 0x400;
inline constexpr uint32_t HF_TS = 0x800;
inline constexpr uint32_t HF_LMA = 0x4000;
inline constexpr uint32_t HF_CS64 = 0x8000;
inline constexpr uint32_t HF_SMM = 0x80000;
inline constexpr uint32_t HF_SVME = 0x100000;
inline constexpr uint32_t HF_SVMI = 0x200000;
inline constexpr uint32_t HF_OSFXSR = 0x400000;
// hidden_flags2 bits.
inline constexpr uint32_t HF2_GIF = 0x1;   // SVM global interrupt flag
inline constexpr uint32_t HF2_HIF = 0x2;   // host EFLAGS.IF at the last VMRUN
inline constexpr uint32_t HF2_NMI = 0x4;   // an NMI is being handled
inline constexpr uint32_t HF2_VINTR = 0x8;   // virtual interrupt masking: CR8 is v_tpr

// Segment descriptor attribute bits (the high descriptor word).
inline constexpr uint32_t DESC_A = 1u << 8;
inline constexpr uint32_t DESC_W = 1u << 9;
inline constexpr uint32_t DESC_R = 1u << 9;
inline constexpr uint32_t DESC_E = 1u << 10;
inline constexpr uint32_t DESC_C = 1u << 10;
inline constexpr uint32_t DESC_CODE = 1u << 11;
inline constexpr uint32_t DESC_S = 1u << 12;
inline constexpr uint32_t DESC_DPL_SHIFT = 13;
inline constexpr uint32_t DESC_P = 1u << 15;
inline constexpr uint32_t DESC_AVL = 1u << 20;
inline constexpr uint32_t DESC_L = 1u << 21;
inline constexpr uint32_t DESC_B = 1u << 22;
inline constexpr uint32_t DESC_G = 1u << 23;

inline constexpr uint32_t CR0_PE = 0x1;
inline constexpr uint32_t CR0_ET = 0x10;

// Lazy condition-code operations (cc_op). Widths follow in the order B W L Q.
enum CcOp : int32_t {
    CC_OP_DYNAMIC, CC_OP_EFLAGS,
    CC_OP_MULB, CC_OP_MULW, CC_OP_MULL, CC_OP_MULQ,
    CC_OP_ADDB, CC_OP_ADDW, CC_OP_ADDL, CC_OP_ADDQ,
    CC_OP_ADCB, CC_OP_ADCW, CC_OP_ADCL, CC_OP_ADCQ,
    CC_OP_SUBB, CC_OP_SUBW, CC_OP_SUBL, CC_OP_SUBQ,
    CC_OP_SBBB, CC_OP_SBBW, CC_OP_SBBL, CC_OP_SBBQ,
    CC_OP_LOGICB, CC_OP_LOGICW, CC_OP_LOGICL, CC_OP_LOGICQ,
    CC_OP_INCB, CC_OP_INCW, CC_OP_INCL, CC_OP_INCQ,
    CC_OP_DECB, CC_OP_DECW, CC_OP_DECL, CC_OP_DECQ,
    CC_OP_SHLB, CC_OP_SHLW, CC_OP_SHLL, CC_OP_SHLQ,
    CC_OP_SARB, CC_OP_SARW, CC_OP_SARL, CC_OP_SARQ,
    CC_OP_NB,   // 42
};
// Set over a cc_op by a rotate: OF and CF come from cc_ocf, the other flags
// still from the code below it (a rotate keeps them), so nothing is computed.
inline constexpr int32_t CC_OP_ROTATED = 0x40;
// With CC_OP_ROTATED, a rotate by a count known when translated: cc_ocf holds
// the value after and cc_ocf_orig the value before, and OF and CF are formed
// from them only where they are read. The direction and width (B W L) say how.
// (Bits 7 and 8 stay clear: the translator's records of pending flags use them.)
inline constexpr int32_t CC_OP_ROT_LAZY = 0x200;
inline constexpr int32_t CC_OP_ROT_RIGHT = 0x400;
inline constexpr int CC_OP_ROT_SIZE_SHIFT = 11;
inline constexpr int32_t CC_OP_ROT_BITS = CC_OP_ROTATED | CC_OP_ROT_LAZY | CC_OP_ROT_RIGHT | 3 << CC_OP_ROT_SIZE_SHIFT;

// One segment register's cached descriptor.
struct SegDescCache {
    uint32_t selector;     // 16 bits used
    target_ulong base;     // linear base
    uint32_t limit;        // bytes, granularity expanded
    uint32_t attributes;   // high descriptor word: type 8-11, S 12, DPL 13-14, P 15, L 21, D/B 22, G 23
};

// One x87 register: a host 80-bit extended value in a 16-byte slot; an MMX
// register is its low 8 bytes.
union FpuReg {
    long double d;
    struct {
        uint64_t mantissa;
        uint16_t sign_exp;
    } parts;
    uint64_t mmx;
    uint8_t raw[16];
};
static_assert(sizeof(FpuReg) == 16);

union XmmReg {
    uint64_t q[2];   // low half first
    uint32_t l[4];
    uint16_t w[8];
    uint8_t b[16];
    float s[4];
    double d[2];
};
static_assert(sizeof(XmmReg) == 16);

struct LocalApic;

enum { MCE_BANKS = 10 };   // machine-check banks of the models that have them

struct GuestCpuState {
    target_ulong gpr[CPU_NB_REGS];   // RAX RCX RDX RBX RSP RBP RSI RDI (R8-R15)
    target_ulong eip;
    target_ulong eflags;             // without the arithmetic flags and DF; bit 1 set
    target_ulong cc_src;             // lazy flags: first operand
    target_ulong cc_dst;             // lazy flags: as a rule the result
    int32_t cc_op;                   // CcOp
    int32_t direction;               // +1 DF clear, -1 DF set
    uint32_t hidden_flags;           // HF_*
    uint32_t hidden_flags2;          // HF2_*
    SegDescCache seg[6];             // ES CS SS DS FS GS
    SegDescCache ldt;
    SegDescCache tr;
    SegDescCache gdt;                // base and limit only
    SegDescCache idt;                // base and limit only
    target_ulong cr[5];              // CR0 CR1(unused) CR2 CR3 CR4
    uint64_t a20_mask;               // ANDed into every walked physical address

    uint32_t fpu_top;                // 0-7
    uint32_t fpu_status;             // status word; TOP lives in fpu_top
    uint32_t fpu_control;            // low 16 bits
    uint8_t fpu_tags[8];             // 1 empty, 0 valid
    FpuReg fpu_regs[8];              // ST(i) = fpu_regs[(fpu_top + i) & 7]
    FloatStatus x87_float_status;
    long double ft0;                 // x87 operand temporary
    FloatStatus mmx_float_status;
    FloatStatus sse_float_status;
    uint32_t mxcsr;
    XmmReg xmm[CPU_NB_REGS];
    XmmReg xmm_temp;
    uint64_t mmx_temp;
    target_ulong cc_tmp;             // rotate-through-carry flags, all ones when unchanged
    uint32_t cc_ocf;                 // OF and CF of a rotate under CC_OP_ROTATED
    uint32_t cc_ocf_orig;            // under CC_OP_ROT_LAZY: the value before the rotate

    uint32_t sysenter_cs;
    target_ulong sysenter_esp;
    target_ulong sysenter_eip;
    uint64_t efer;
    uint64_t star;
    uint64_t vm_hsave_pa;
    uint64_t vmcb_addr;
    uint64_t tsc_offset;
    uint64_t svm_intercepts;
    uint16_t svm_cr_read_intercepts;
    uint16_t svm_cr_write_intercepts;
    uint16_t svm_dr_read_intercepts;
    uint16_t svm_dr_write_intercepts;
    uint32_t svm_exception_intercepts;
    uint8_t v_tpr;
#if VEXA_TARGET_BITS == 64
    uint64_t lstar;
    uint64_t cstar;
    uint64_t fmask;
    uint64_t kernel_gs_base;
#endif
    uint64_t tsc;                    // carried by the saved state
    uint64_t pat;

    int32_t pending_error_code;
    int32_t pending_soft_int;        // 1 for a software interrupt
    target_ulong pending_next_eip;
    target_ulong dr[8];
    void *dr_points[4];              // DebugBreakpoint or DebugWatchpoint inserted for DR0-DR3
    uint32_t smbase;
    int32_t previous_exception;      // -1 none

    CpuCommon common;                // execution engine's block

    uint32_t cpuid_max_leaf;
    uint32_t cpuid_vendor[3];        // EBX, EDX, ECX order of leaf 0
    uint32_t cpuid_version;
    uint32_t cpuid_1_edx;
    uint32_t cpuid_1_ecx;
    uint32_t cpuid_max_ext_leaf;     // 0 without extended leaves
    char cpuid_model_id[48];         // zero padded
    uint32_t cpuid_ext_edx;
    uint32_t cpuid_ext_ecx;
    uint32_t cpuid_apic_id;          // 0: bootstrap processor

    uint64_t mtrr_fixed_64k;
    uint64_t mtrr_fixed_16k[2];
    uint64_t mtrr_fixed_4k[8];
    uint64_t mtrr_def_type;
    struct {
        uint64_t base;
        uint64_t mask;
    } mtrr_var[8];

    int32_t hovex_enabled;
    uint32_t hovex_last_io_time;
    uint64_t pending_irq_bitmap[4];
    uint32_t mp_run_state;
    LocalApic *local_apic;           // null on machines without APICs
    uint64_t mcg_cap;                // bits 0-7 bank count, bit 8 MCG_CTL present
    uint64_t mcg_status;
    uint64_t mcg_ctl;
    uint64_t *mc_banks;              // (mcg_cap & 0xff) x {CTL, STATUS, ADDR, MISC}, or null
};

// Reset clears the record up to here.
static constexpr size_t CPU_RESET_END = offsetof(GuestCpuState, common.breakpoints);

// Loads segment register n (R_ES..R_GS) and recomputes CS32, SS32, CS64 and ADDSEG.
void load_segment_cache(GuestCpuState *cpu, int n, uint32_t selector, target_ulong base,
                        uint32_t limit, uint32_t attributes);

static inline int cpu_mmu_mode(const GuestCpuState *cpu)
{
    return (cpu->hidden_flags & HF_CPL_MASK) == 3 ? 1 : 0;
}

// The guest-visible x87 status word.
static inline uint32_t fpu_status_word(const GuestCpuState *cpu)
{
    return (cpu->fpu_status & ~0x3800u) | ((cpu->fpu_top & 7) << 11);
}
// FXSAVE's abridged tag byte: bit i set when register i is valid.
static inline uint32_t fpu_abridged_tags(const GuestCpuState *cpu)
{
    uint32_t tags = 0;
    for (int i = 0; i < 8; i++)
        if (cpu->fpu_tags[i] == 0)
            tags |= 1u << i;
    return tags;
}
