// The debugger's register set of an x86 CPU: 57 registers in vexa-pc64, 41 in
// vexa-pc32, in the order the debugger's default x86 layouts expect, values
// little-endian. Selector writes load the segment the way the debugger means
// it: from the descriptor table in protected mode, from the value in real mode.
#include "monitor/gdbstub_regs.h"
#include "monitor/gdbstub.h"
#include <cstdio>
#include <cstring>
#include "engine/exec_cpu.h"
#include "runtime/cutils.h"
#include "x86/cpu.h"
#include "x86/fpu_helper.h"
#include "x86/system_regs.h"

// Register numbers, laid out from the general registers up.
enum {
    // With 16 general registers the numbers are IP 16, flags 17, selectors 18-23, st0-st7 24-31,
    // control 32, status 33, zeros 34-39, XMM 40-55 and MXCSR 56. With 8 they end at MXCSR 40.
    REG_IP = CPU_NB_REGS,
    REG_FLAGS,
    REG_SEG,                    // CS SS DS ES FS GS
    REG_ST = REG_SEG + 6,       // st0-st7
    REG_FCTRL = REG_ST + 8,
    REG_FSTAT,
    REG_FZERO,                  // tag, instruction and operand pointers, opcode: read as 0
    REG_XMM = REG_FZERO + 6,
    REG_MXCSR = REG_XMM + CPU_NB_REGS,
    REG_COUNT,
};
static_assert(REG_COUNT == (VEXA_TARGET_BITS == 64 ? 57 : 41));

const int gdb_core_register_count = REG_COUNT;
const int gdb_guest_word_bytes = sizeof(target_ulong);

#if VEXA_TARGET_BITS == 64
// Indexed by the debugger's number, giving the index into cpu->gpr. The 64-bit layout puts EBX
// second, the 32-bit one ECX, so the tables cannot be shared.
static const int gpr_order[CPU_NB_REGS] = {R_EAX, R_EBX, R_ECX, R_EDX, R_ESI, R_EDI, R_EBP, R_ESP,
                                           8, 9, 10, 11, 12, 13, 14, 15};
#else
static const int gpr_order[CPU_NB_REGS] = {R_EAX, R_ECX, R_EDX, R_EBX, R_ESP, R_EBP, R_ESI, R_EDI};
#endif
static const int seg_order[6] = {R_CS, R_SS, R_DS, R_ES, R_FS, R_GS};

// Extra register sets of one CPU, in numbering order.
struct GdbRegisterSet {
    GdbRegGetFn *get;
    GdbRegSetFn *set;
    int base;                   // number of its first register
    int count;
    char *name;                 // owned
    GdbRegisterSet *next;
};

static GdbRegisterSet *register_sets(GuestCpuState *cpu)
{
    return static_cast<GdbRegisterSet *>(cpu->common.gdb_regs);
}

static void put_le(uint8_t *buf, uint64_t v, int size)
{
    for (int i = 0; i < size; i++)
        buf[i] = (uint8_t)(v >> (8 * i));
}

static uint64_t get_le(const uint8_t *buf, int size)
{
    uint64_t v = 0;
    // Runs from the last byte down so that buf[0] ends up lowest: 34 12 00 00 gives 0x1234.
    for (int i = size - 1; i >= 0; i--)
        v = v << 8 | buf[i];
    return v;
}

// Gives the width in the packet, which handle_write_registers uses to step through a 'G' payload.
// Flags and selectors take 4 bytes even in the 64-bit build; 0 means the number is outside the
// core set.
int gdb_core_register_size(int n)
{
    if (n < 0 || n >= REG_COUNT)
        return 0;
    if (n <= REG_IP)
        return (int)sizeof(target_ulong);
    if (n >= REG_ST && n < REG_FCTRL)
        return 10;
    if (n >= REG_XMM && n < REG_MXCSR)
        return 16;
    return 4;
}

// Fills buf and returns the bytes stored, or 0 for an unknown number. The st registers count from
// the stack top: with fpu_top 6, st3 is physical register (6 + 3) & 7 = 1. The write side uses the
// same mapping.
int gdb_read_register(GuestCpuState *cpu, uint8_t *buf, int n)
{
    int size = gdb_core_register_size(n);
    if (n < CPU_NB_REGS)
        put_le(buf, cpu->gpr[gpr_order[n]], size);
    else if (n == REG_IP)
        put_le(buf, cpu->eip, size);
    else if (n == REG_FLAGS)
        put_le(buf, (uint32_t)cpu->eflags, 4);
    else if (n >= REG_SEG && n < REG_ST)
        put_le(buf, cpu->seg[seg_order[n - REG_SEG]].selector, 4);
    else if (n >= REG_ST && n < REG_FCTRL)
        memcpy(buf, cpu->fpu_regs[(cpu->fpu_top + n - REG_ST) & 7].raw, 10);
    else if (n == REG_FCTRL)
        put_le(buf, cpu->fpu_control, 4);
    else if (n == REG_FSTAT)
        put_le(buf, fpu_status_word(cpu), 4);
    else if (n >= REG_FZERO && n < REG_XMM)
        put_le(buf, 0, 4);
    else if (n >= REG_XMM && n < REG_MXCSR)
        memcpy(buf, cpu->xmm[n - REG_XMM].b, 16);
    else if (n == REG_MXCSR)
        put_le(buf, cpu->mxcsr, 4);
    else {
        // A set's callbacks count from 0, so the base is subtracted: number 60 in a set based at
        // 57 arrives as 3.
        for (GdbRegisterSet *s = register_sets(cpu); s; s = s->next)
            if (n >= s->base && n < s->base + s->count)
                return s->get(cpu, buf, n - s->base);
        return 0;
    }
    return size;
}

// 1. The current selector again changes nothing. 2. Protected mode reads the
// descriptor (an unreadable one changes nothing); real and VM86 mode derive
// the segment from the value. 3. The hidden mode flags follow the load.
static void write_selector(GuestCpuState *cpu, int sreg, uint32_t selector)
{
    selector &= 0xffff;
    // A 'G' packet carries every core register, so unchanged selectors come along with it.
    // Reloading one would replace the cached base and limit with newly derived values.
    if (selector == cpu->seg[sreg].selector)
        return;
    target_ulong base;
    uint32_t limit, flags;
    // CR0_PE is also set in VM86 mode, so the VM flag has to be tested too before a descriptor is
    // read.
    if ((cpu->cr[0] & CR0_PE) && !(cpu->eflags & VM_MASK)) {
        if (!read_descriptor_debug(cpu, selector, &base, &limit, &flags))
            return;
    } else {
        // Real-mode rule: selector 0xf000 gives base 0xf0000.
        base = (target_ulong)selector << 4;
        limit = 0xffff;
        flags = 0;
    }
    load_segment_cache(cpu, sreg, selector, base, limit, flags);
}

int gdb_write_register(GuestCpuState *cpu, const uint8_t *buf, int n)
{
    int size = gdb_core_register_size(n);
    if (n < CPU_NB_REGS) {
        cpu->gpr[gpr_order[n]] = (target_ulong)get_le(buf, size);
    } else if (n == REG_IP) {
        cpu->eip = (target_ulong)get_le(buf, size);
    } else if (n == REG_FLAGS) {
        // The four bytes are sign-extended to the guest word; reading the register cuts it back to
        // the low 32 bits.
        cpu->eflags = (target_ulong)(target_long)(int32_t)get_le(buf, 4);
    } else if (n >= REG_SEG && n < REG_ST) {
        write_selector(cpu, seg_order[n - REG_SEG], (uint32_t)get_le(buf, 4));
    } else if (n >= REG_ST && n < REG_FCTRL) {
        memcpy(cpu->fpu_regs[(cpu->fpu_top + n - REG_ST) & 7].raw, buf, 10);
    } else if (n == REG_FCTRL) {
        cpu->fpu_control = (uint32_t)get_le(buf, 4) & 0xffff;
        // Has to follow the store: it is given only the CPU, so the new control word must already
        // be there.
        fpu_control_loaded(cpu);
    } else if (n == REG_FSTAT) {
        uint32_t v = (uint32_t)get_le(buf, 4);
        // Bits 11-13 of the status word are the stack top, which is held apart in fpu_top and
        // masked out of fpu_status. Writing 0x3001 sets the top to 6 and the status to 1.
        cpu->fpu_top = (v >> 11) & 7;
        cpu->fpu_status = v & ~0x3800u;
    } else if (n >= REG_FZERO && n < REG_XMM) {
        // not kept
    } else if (n >= REG_XMM && n < REG_MXCSR) {
        memcpy(cpu->xmm[n - REG_XMM].b, buf, 16);
    } else if (n == REG_MXCSR) {
        cpu->mxcsr = (uint32_t)get_le(buf, 4);
    } else {
        for (GdbRegisterSet *s = register_sets(cpu); s; s = s->next)
            if (n >= s->base && n < s->base + s->count)
                return s->set(cpu, buf, n - s->base);
        return 0;
    }
    return size;
}

void gdb_set_pc(GuestCpuState *cpu, uint64_t pc)
{
    cpu->eip = (target_ulong)pc;
}

int gdb_cpu_halted(GuestCpuState *cpu)
{
    return cpu->common.halted != 0;
}

int gdb_take_watchpoint_hit(GuestCpuState *cpu, uint64_t *addr, uint32_t *flags)
{
    DebugWatchpoint *wp = cpu->common.watchpoint_hit;
    if (!wp)
        return 0;
    *addr = wp->vaddr;
    *flags = wp->flags;
    // Taking the hit clears it; otherwise the next debug stop would be reported by
    // gdb_stop_handler as this watchpoint again.
    cpu->common.watchpoint_hit = nullptr;
    return 1;
}

void gdb_select_common_cpu(CpuCommon *c)
{
    gdb_select_cpu(cpu_of_common(c));
}

// Appends a set to the CPU's list, numbered directly after the last one, or from REG_COUNT when
// the list is empty. A name already present leaves the list unchanged, so repeated calls do not
// shift the numbering.
void gdb_add_register_set(GuestCpuState *cpu, GdbRegGetFn *get, GdbRegSetFn *set, int count,
                          const char *name, int expected_base)
{
    GdbRegisterSet **link = reinterpret_cast<GdbRegisterSet **>(&cpu->common.gdb_regs);
    int next_free = REG_COUNT;
    // link addresses the pointer to be followed, so at the end it is the slot for the new set,
    // whether that is the list head or the last set's next.
    for (; *link; link = &(*link)->next) {
        if (!strcmp((*link)->name, name))
            return;
        next_free = (*link)->base + (*link)->count;
    }
    // A mismatch is only reported: the set is still added at next_free. An expected_base of 0
    // skips the check.
    if (expected_base && expected_base != next_free)
        fprintf(stderr, "Error: Bad gdb register numbering for '%s'\nExpected %d got %d\n", name,
                expected_base, next_free);
    GdbRegisterSet *s = mem_new_zeroed<GdbRegisterSet>();
    s->get = get;
    s->set = set;
    s->base = next_free;
    s->count = count;
    s->name = text_dup(name);
    *link = s;
}
