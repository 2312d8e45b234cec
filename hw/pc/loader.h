// Putting file contents into guest physical memory: whole files, file
// handles chunk by chunk, bounded text, and the ELF, a.out and U-Boot image
// loaders. Guest writes go through write_rom_bytes (RAM and ROM pages; device
// pages are skipped), so firmware can be placed into read-only areas.
#pragma once
#include <cstdint>
#include <cstdio>

#include "engine/physmem.h"

struct SymbolTable;

// Size in bytes, or -1 when the file cannot be opened.
int64_t image_file_size(const char *name);
// Reads the whole file into buffer (which must hold it): its size, or -1
// when it cannot be opened or reads short.
int64_t load_image_to_buffer(const char *name, uint8_t *buffer);
// Chunks of at most 4096 bytes written at the advancing address; stops at
// the first chunk that reads short (that chunk is not written). Bytes copied.
int64_t read_fd_to_guest(int fd, phys_addr_t addr, int64_t count);
// The same through a buffered file, except that a short chunk is still
// written before stopping. Bytes copied.
int64_t read_file_to_guest(phys_addr_t addr, int64_t count, FILE *f);
// 1 when exactly count bytes were copied, else 0.
int read_file_to_guest_ok(phys_addr_t addr, int64_t count, FILE *f);
// At most max bytes of the file at addr (a longer file is cut): bytes
// copied, or -1 when it cannot be opened or a read fails.
int64_t load_image_to_guest(const char *name, phys_addr_t addr, int64_t max);
// Nothing for size <= 0; the text with its NUL when it fits in size bytes,
// else its first size - 1 characters and a NUL at addr + size - 1.
void text_copy_to_guest(phys_addr_t addr, int size, const char *text);

// Loads the loadable segments of an ELF file at p_paddr + offset. Returns the
// total of their memory sizes, or -1 (bad header, wrong machine, a read that
// fails, or a segment whose file size exceeds its memory size). The entry,
// the lowest segment start and the highest segment end are stored where
// asked (each out pointer may be null). The file's function symbols join the
// symbol tables when they can be read; loading does not depend on them.
int64_t elf_image_load(const char *name, int64_t offset, uint64_t *entry, uint64_t *low,
                       uint64_t *high);
// a.out (magics 0x107, 0x108, 0x10b, 0xcc) at addr within max bytes: bytes
// placed, or -1.
int64_t aout_image_load(const char *name, phys_addr_t addr, int64_t max);
// A U-Boot kernel image, raw or gzip-compressed, at its load address: bytes
// placed, or -1 after a message. entry, the load address and whether its OS
// is Linux are stored where asked.
int64_t uimage_load(const char *name, uint64_t *entry, uint64_t *load_addr, int *is_linux);

// The name of the function symbol whose [value, value + size) holds addr, or "".
const char *elf_symbol_lookup32(SymbolTable *table, uint64_t addr);
const char *elf_symbol_lookup64(SymbolTable *table, uint64_t addr);

enum { UIMAGE_GUNZIP_MAX = 0x800000 };   // output buffer of a gzip image
