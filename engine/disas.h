// Disassembly front-end: x86 instructions as text for the debug log ("in_asm"
// guest listings, "out_asm" host listings) and the monitor's memory dump, on
// the i386/x86-64 printer of GNU libopcodes, plus symbol lookups for the log.
//
// Main thread only (the CPU and the monitor run there). The guest and monitor
// listings are TARGET code; the rest is built once.
#pragma once
#include <cstdarg>
#include <cstdint>
#include <cstdio>

struct GuestCpuState;
struct MonitorSink;

// ---- the printer glue (common) ---------------------------------------------------
enum { DISAS_MODE_32 = 0, DISAS_MODE_16 = 1, DISAS_MODE_64 = 2 };   // anything else: 32-bit

// Copies len bytes at addr into dst: 0, or EIO (5) when they cannot be read.
typedef int DisasReadFn(void *opaque, uint64_t addr, uint8_t *dst, unsigned len);
// printf-like output into stream.
typedef void DisasPrintFn(void *stream, const char *fmt, va_list ap);

struct DisasSource {
    int mode;                 // DISAS_MODE_*
    DisasReadFn *read;
    void *read_opaque;
    DisasPrintFn *print;
    void *stream;
    uint64_t start;           // first address of the listing
    uint64_t length;          // bytes, when known (0 otherwise)
};

// Prints the instruction at addr (no address, no newline); its length, or a
// negative value when the printer failed (a read error is then printed as
// "Address 0x... is out of bounds.").
int disas_print_insn(const DisasSource *src, uint64_t addr);
// printf through a source's output.
void disas_printf(const DisasSource *src, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// Output into a FILE and into a monitor.
void disas_print_to_file(void *stream, const char *fmt, va_list ap);
void disas_print_to_monitor(void *stream, const char *fmt, va_list ap);

// ---- host code -------------------------------------------------------------------
// One "0x%08lx:  " line per instruction of [code, code + size); nothing for size 0.
// An instruction running past the end ends the listing with the out-of-bounds message.
void disassemble_host(FILE *out, const void *code, uint32_t size);

// ---- symbols ---------------------------------------------------------------------
// Registered by the ELF loader, newest first.
struct SymbolTable {
    const char *(*lookup)(SymbolTable *table, uint64_t addr);   // name or ""
    void *symbols;
    uint32_t count;
    const char *strings;
    SymbolTable *next;
};
extern SymbolTable *symbol_tables;
void register_symbol_table(SymbolTable *table);
// The first non-empty name the registered tables give for addr, else "".
const char *lookup_symbol_name(uint64_t addr);

// ---- guest code (TARGET) -------------------------------------------------------------
#ifdef VEXA_TARGET_BITS
#include "engine/target_types.h"

// Lists the guest instructions of [pc, pc + size) read through cpu's page
// tables (executing_cpu when cpu is null), one "0x<address>:  " line each.
// Unreadable memory ends the listing with the out-of-bounds message; an
// instruction running past size ends it with the decoding-mismatch message.
// mode: 2 64-bit code, 1 16-bit code, 0 32-bit code.
void disassemble_guest(FILE *out, GuestCpuState *cpu, target_ulong pc, int size, int mode);
// count instructions from address on the monitor: guest physical memory when
// physical is set, else through cpu's page tables.
void disassemble_for_monitor(MonitorSink *mon, GuestCpuState *cpu, target_ulong address, int count,
                             int physical, int mode);
#endif
