// Guest code listings: the translator's "in_asm" log item and the monitor's
// instruction dump, read through the guest's page tables or physical memory.
#include "engine/disas.h"
#include <cerrno>
#include "engine/exec.h"
#include "engine/physmem.h"

#if VEXA_TARGET_BITS == 64
#define GUEST_LINE_FMT "0x%016" PRIx64 ":  "
#else
#define GUEST_LINE_FMT "0x%08" PRIx32 ":  "
#endif

namespace {
struct GuestReader {
    GuestCpuState *cpu;   // page tables to read through; null: none
    int physical;         // 1: guest physical addresses
};
}

// Unreadable bytes are an error for the printer, never garbage to decode.
static int read_guest(void *opaque, uint64_t addr, uint8_t *dst, unsigned len)
{
    const GuestReader *r = static_cast<const GuestReader *>(opaque);
    if (r->physical) {
        phys_memory_access(addr, dst, (int)len, 0);
        return 0;
    }
    if (!r->cpu || debug_memory_access(r->cpu, addr, dst, (int)len, 0) < 0)
        return EIO;
    return 0;
}

void disassemble_guest(FILE *out, GuestCpuState *cpu, target_ulong pc, int size, int mode)
{
    GuestReader r = {cpu ? cpu : executing_cpu, 0};
    DisasSource src = {mode, read_guest, &r, disas_print_to_file, out, pc, (uint64_t)(uint32_t)size};
    target_ulong left = (target_ulong)size;
    while (left != 0) {
        fprintf(out, GUEST_LINE_FMT, pc);
        int n = disas_print_insn(&src, pc);
        fputc('\n', out);
        if (n < 0)
            break;
        if ((target_ulong)n > left) {
            fprintf(out, "Disassembler disagrees with translator over instruction decoding\n"
                         "Please report this to the vexa developers\n");
            break;
        }
        pc += n;
        left -= n;
    }
}

void disassemble_for_monitor(MonitorSink *mon, GuestCpuState *cpu, target_ulong address, int count, int physical,
                             int mode)
{
    GuestReader r = {cpu, physical ? 1 : 0};
    DisasSource src = {mode, read_guest, &r, disas_print_to_monitor, mon, address, 0};
    for (int i = 0; i < count; i++) {
        disas_printf(&src, GUEST_LINE_FMT, address);
        int n = disas_print_insn(&src, address);
        disas_printf(&src, "\n");
        if (n < 0)
            break;
        address += n;
    }
}
