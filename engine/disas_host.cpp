// Glue between the listings and the opcodes library's i386 printer, the host
// code listing of the "out_asm" log item, and the symbol tables.
#include "engine/disas.h"
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include "monitor/monitor_print.h"

#ifdef VEXA_HAVE_OPCODES
#include <dis-asm.h>
extern "C" int print_insn_i386(bfd_vma pc, disassemble_info *info);
#endif

void disas_print_to_file(void *stream, const char *fmt, va_list ap) { vfprintf(static_cast<FILE *>(stream), fmt, ap); }

void disas_print_to_monitor(void *stream, const char *fmt, va_list ap)
{
    char text[512];
    vsnprintf(text, sizeof text, fmt, ap);
    monitor_print(static_cast<MonitorSink *>(stream), "%s", text);
}

static void vprint(const DisasSource *src, const char *fmt, va_list ap) { src->print(src->stream, fmt, ap); }

void disas_printf(const DisasSource *src, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vprint(src, fmt, ap);
    va_end(ap);
}

#ifdef VEXA_HAVE_OPCODES
// The library prints through info->stream, which is the source here.
static int lib_printf(void *stream, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vprint(static_cast<const DisasSource *>(stream), fmt, ap);
    va_end(ap);
    return 0;
}

// The i386 printer prints everything through the styled callback; the style is
// of no use in a text log.
static int lib_styled_printf(void *stream, enum disassembler_style, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vprint(static_cast<const DisasSource *>(stream), fmt, ap);
    va_end(ap);
    return 0;
}

static int lib_read(bfd_vma addr, bfd_byte *dst, unsigned int len, disassemble_info *info)
{
    const DisasSource *src = static_cast<const DisasSource *>(info->application_data);
    return src->read(src->read_opaque, (uint64_t)addr, dst, len);
}

static void lib_memory_error(int status, bfd_vma addr, disassemble_info *info)
{
    const DisasSource *src = static_cast<const DisasSource *>(info->application_data);
    if (status == EIO)
        disas_printf(src, "Address 0x%" PRIx64 " is out of bounds.\n", (uint64_t)addr);
    else
        disas_printf(src, "Unknown error %d\n", status);
}

static void lib_print_address(bfd_vma addr, disassemble_info *info)
{
    disas_printf(static_cast<const DisasSource *>(info->application_data), "0x%" PRIx64, (uint64_t)addr);
}

int disas_print_insn(const DisasSource *src, uint64_t addr)
{
    disassemble_info info;
    init_disassemble_info(&info, const_cast<DisasSource *>(src), lib_printf, lib_styled_printf);
    info.application_data = const_cast<DisasSource *>(src);
    info.arch = bfd_arch_i386;
    info.mach = src->mode == DISAS_MODE_64 ? bfd_mach_x86_64
              : src->mode == DISAS_MODE_16 ? bfd_mach_i386_i8086
                                           : bfd_mach_i386_i386;
    info.endian = BFD_ENDIAN_LITTLE;
    info.buffer_vma = (bfd_vma)src->start;
    info.buffer_length = (size_t)src->length;
    info.read_memory_func = lib_read;
    info.memory_error_func = lib_memory_error;
    info.print_address_func = lib_print_address;
    return print_insn_i386((bfd_vma)addr, &info);
}
#else
int disas_print_insn(const DisasSource *src, uint64_t)
{
    disas_printf(src, "(no disassembler in this build)");
    return -1;
}
#endif

// ---- host code -------------------------------------------------------------------
struct HostCode {
    const uint8_t *code;
    uint32_t size;
};

static int read_host_code(void *opaque, uint64_t addr, uint8_t *dst, unsigned len)
{
    const HostCode *h = static_cast<const HostCode *>(opaque);
    uint64_t start = (uintptr_t)h->code;
    if (addr < start || addr - start > h->size || len > h->size - (addr - start))
        return EIO;
    memcpy(dst, h->code + (addr - start), len);
    return 0;
}

void disassemble_host(FILE *out, const void *code, uint32_t size)
{
    if (size == 0)
        return;
    HostCode h = {static_cast<const uint8_t *>(code), size};
    DisasSource src = {DISAS_MODE_32, read_host_code, &h, disas_print_to_file, out, (uintptr_t)code, size};
    uintptr_t pc = (uintptr_t)code, end = pc + size;
    for (;;) {
        fprintf(out, "0x%08lx:  ", (unsigned long)pc);
        int n = disas_print_insn(&src, pc);
        fputc('\n', out);
        if (n < 0 || pc + n == end)
            break;
        pc += n;
    }
}

// ---- symbols ---------------------------------------------------------------------
SymbolTable *symbol_tables;

void register_symbol_table(SymbolTable *table)
{
    table->next = symbol_tables;
    symbol_tables = table;
}

const char *lookup_symbol_name(uint64_t addr)
{
    for (SymbolTable *t = symbol_tables; t; t = t->next) {
        const char *name = t->lookup(t, addr);
        if (name && name[0])
            return name;
    }
    return "";
}
