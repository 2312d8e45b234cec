// Image loaders: whole files, ELF, a.out and U-Boot images into guest memory
#include "hw/pc/loader.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "engine/disas.h"
#include "runtime/cutils.h"

// Guest addresses are as wide as the guest's physical addresses.
static phys_addr_t guest_addr(uint64_t addr)
{
#if VEXA_TARGET_BITS == 32
    // On a 32-bit target the sum wraps at 4 GiB: a segment at 0xc0100000 loaded with offset
    // -0xc0000000 lands at 0x00100000.
    return (uint32_t)addr;
#else
    return addr;
#endif
}

// Reads exactly len bytes at offset: 0, or -1 for an error or a short read.
static int read_at(int fd, void *buf, size_t len, uint64_t offset)
{
    uint8_t *p = static_cast<uint8_t *>(buf);
    while (len) {
        // pread takes its own offset and leaves the file position alone, so headers, symbols and
        // segments can be fetched in any order.
        ssize_t n = pread(fd, p, len, (off_t)offset);
        if (n < 0 && errno == EINTR)
            continue;
        // Zero means end of file with bytes still wanted, so it fails like an error. An
        // interrupted call was already retried above.
        if (n <= 0)
            return -1;
        p += n;
        len -= (size_t)n;
        offset += (uint64_t)n;
    }
    return 0;
}

// Reads from the current file position until len bytes or end of file. A short count is a normal
// result, not an error, so callers compare it with what they asked for.
static ssize_t read_full(int fd, void *buf, size_t len)
{
    size_t done = 0;
    while (done < len) {
        ssize_t n = read(fd, static_cast<uint8_t *>(buf) + done, len - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        done += (size_t)n;
    }
    return (ssize_t)done;
}

// ---- whole files and handles -----------------------------------------------------------
int64_t image_file_size(const char *name)
{
    int fd = open(name, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    // The size is the offset of the end, so a file that can't be seeked, such as a pipe, gives -1.
    off_t size = lseek(fd, 0, SEEK_END);
    close(fd);
    return size < 0 ? -1 : (int64_t)size;
}

// The caller's buffer must have room for the whole file, as no length is passed in.
// image_file_size gives the needed size beforehand.
int64_t load_image_to_buffer(const char *name, uint8_t *buffer)
{
    int fd = open(name, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    off_t size = lseek(fd, 0, SEEK_END);
    lseek(fd, 0, SEEK_SET);
    ssize_t got = size < 0 ? -1 : read_full(fd, buffer, (size_t)size);
    close(fd);
    // Anything less than the whole file counts as failure, though the buffer may already hold part
    // of it.
    if (size < 0 || got != (ssize_t)size)
        return -1;
    return (int64_t)size;
}

// Copies from the descriptor's current position and returns the bytes written to the guest. A
// chunk that can't be filled is dropped whole: with count 5000 and 4500 bytes left, the first 4096
// are written and 4096 is returned.
int64_t read_fd_to_guest(int fd, phys_addr_t addr, int64_t count)
{
    uint8_t buf[4096];
    int64_t done = 0;
    while (done < count) {
        size_t want = (size_t)std::min<int64_t>(count - done, sizeof(buf));
        if (read_full(fd, buf, want) != (ssize_t)want)
            break;
        write_rom_bytes(addr + (uint64_t)done, buf, (int)want);
        done += (int64_t)want;
    }
    return done;
}

// Differs from read_fd_to_guest at the end of the input: the last partial chunk is written too, so
// count 5000 with 4500 bytes left returns 4500.
int64_t read_file_to_guest(phys_addr_t addr, int64_t count, FILE *f)
{
    uint8_t buf[4096];
    int64_t done = 0;
    while (done < count) {
        size_t want = (size_t)std::min<int64_t>(count - done, sizeof(buf));
        size_t got = fread(buf, 1, want, f);
        if (got)
            write_rom_bytes(addr + (uint64_t)done, buf, (int)got);
        done += (int64_t)got;
        // A short fread means end of file or an error; both end the copy, and the caller sees only
        // the smaller total.
        if (got != want)
            break;
    }
    return done;
}

int read_file_to_guest_ok(phys_addr_t addr, int64_t count, FILE *f)
{
    return read_file_to_guest(addr, count, f) == count;
}

// Loads at most max bytes; a longer file is cut there without an error. The return value is the
// number of bytes written.
int64_t load_image_to_guest(const char *name, phys_addr_t addr, int64_t max)
{
    int fd = open(name, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    uint8_t buf[4096];
    int64_t done = 0;
    while (done < max) {
        size_t want = (size_t)std::min<int64_t>(max - done, sizeof(buf));
        ssize_t n = read_full(fd, buf, want);
        if (n < 0) {
            // Chunks written before the read error stay in guest memory even though the result is
            // -1.
            close(fd);
            return -1;
        }
        if (n > 0)
            write_rom_bytes(addr + (uint64_t)done, buf, (int)n);
        done += n;
        // A short chunk marks the end of the file. A 10000-byte file goes in as 4096, 4096 and
        // 1808; one of exactly 8192 needs a third, empty read unless max stops the loop first.
        if ((size_t)n < want)
            break;
    }
    close(fd);
    return done;
}

void text_copy_to_guest(phys_addr_t addr, int size, const char *text)
{
    // Without room for even the terminator nothing is written.
    if (size <= 0)
        return;
    // The length includes the terminating NUL. "abc" needs 4 bytes: size 4 takes it whole, while
    // size 3 stores "ab" and a NUL at addr + 2.
    size_t len = strlen(text) + 1;
    if (len <= (size_t)size) {
        write_rom_bytes(addr, text, (int)len);
        return;
    }
    write_rom_bytes(addr, text, size - 1);
    uint8_t nul = 0;
    write_rom_bytes(addr + (uint64_t)size - 1, &nul, 1);
}

// ---- ELF symbols -------------------------------------------------------------------------
typedef const char *SymbolLookupFn(SymbolTable *table, uint64_t addr);

// Binary search over symbols that must be sorted by address. A symbol covers st_value up to, but
// not including, st_value + st_size: one at 0x1000 of size 0x20 matches 0x101f but not 0x1020. A
// symbol of size zero never matches. The returned name points into the table's own strings.
template <typename Sym> static const char *elf_symbol_lookup(SymbolTable *table, uint64_t addr)
{
    const Sym *syms = static_cast<const Sym *>(table->symbols);
    uint32_t lo = 0, hi = table->count;
    while (lo < hi) {
        uint32_t mid = lo + (hi - lo) / 2;
        const Sym *s = &syms[mid];
        uint64_t value = s->st_value;
        if (addr < value)
            hi = mid;
        else if (addr >= value + s->st_size)
            lo = mid + 1;
        else
            return table->strings + s->st_name;
    }
    // An address outside the symbols gives an empty string, not null.
    return "";
}

// The cast inside the template is valid only if the table holds Elf32_Sym entries; elf_image_load
// pairs this function with the 32-bit loader for that reason.
const char *elf_symbol_lookup32(SymbolTable *table, uint64_t addr)
{
    return elf_symbol_lookup<Elf32_Sym>(table, addr);
}

const char *elf_symbol_lookup64(SymbolTable *table, uint64_t addr)
{
    return elf_symbol_lookup<Elf64_Sym>(table, addr);
}

// Section headers, the first symbol table and its string table. Any failure
// drops the symbols silently: they only serve address-to-name lookups.
template <typename Ehdr, typename Shdr, typename Sym>
static void elf_load_symbols(int fd, const Ehdr *eh, SymbolLookupFn *lookup)
{
    // The headers are read as one array of Shdr, so the file's entry size must match the structure
    // exactly.
    if (!eh->e_shnum || eh->e_shentsize != sizeof(Shdr))
        return;
    size_t shsize = (size_t)eh->e_shnum * sizeof(Shdr);
    Shdr *sh = static_cast<Shdr *>(mem_alloc(shsize));
    Sym *syms = nullptr;
    char *strings = nullptr;
    if (read_at(fd, sh, shsize, eh->e_shoff) < 0)
        goto fail;
    {
        // These variables live in an inner block because C++ does not let a goto jump past their
        // initialisation while they are still in scope.
        int symtab = -1;
        for (int i = 0; i < eh->e_shnum; i++)
            if (sh[i].sh_type == SHT_SYMTAB) {
                symtab = i;
                break;
            }
        // sh_link of the symbol table is the index of its string table, so it must be in range
        // before it indexes sh below.
        if (symtab < 0 || sh[symtab].sh_link >= eh->e_shnum)
            goto fail;
        uint64_t count64 = sh[symtab].sh_size / sizeof(Sym);
        uint64_t strsize = sh[sh[symtab].sh_link].sh_size;
        // The limits, 16777216 symbols and 64 MiB of names, bound the allocations and let the
        // count fit in 32 bits.
        if (!count64 || count64 > (1u << 24) || !strsize || strsize > (64u << 20))
            goto fail;
        uint32_t count = (uint32_t)count64;
        syms = static_cast<Sym *>(mem_alloc(count * sizeof(Sym)));
        if (read_at(fd, syms, count * sizeof(Sym), sh[symtab].sh_offset) < 0)
            goto fail;
        // Keep defined functions; a dropped entry is replaced by the last one.
        for (uint32_t i = 0; i < count;) {
            // Section 0 means undefined and indexes from 0xff00 up are reserved, so neither names
            // a real section. The low four bits of st_info hold the symbol type.
            unsigned shndx = syms[i].st_shndx;
            if (shndx >= 1 && shndx <= 0xfeff && (syms[i].st_info & 0xf) == STT_FUNC) {
                i++;
                continue;
            }
            // i stays put because the entry moved in from the end has not been examined yet.
            syms[i] = syms[--count];
        }
        if (!count)
            goto fail;
        // elf_symbol_lookup depends on this order, and the filtering above may have disturbed it.
        std::sort(syms, syms + count,
                  [](const Sym &a, const Sym &b) { return a.st_value < b.st_value; });
        // The extra byte gets a NUL, which ends an unterminated last name and gives bad offsets a
        // target: with strsize 100, a name offset of 250 becomes 100, where the NUL is.
        strings = static_cast<char *>(mem_alloc((size_t)strsize + 1));
        if (read_at(fd, strings, (size_t)strsize, sh[sh[symtab].sh_link].sh_offset) < 0)
            goto fail;
        strings[strsize] = 0;
        // A name offset beyond the string table reads as the empty name.
        for (uint32_t i = 0; i < count; i++)
            if (syms[i].st_name >= strsize)
                syms[i].st_name = (uint32_t)strsize;
        // The table points at syms and strings, so on success only the section headers are freed.
        SymbolTable *t = mem_new_zeroed<SymbolTable>();
        t->lookup = lookup;
        t->symbols = syms;
        t->count = count;
        t->strings = strings;
        register_symbol_table(t);
        mem_free(sh);
        return;
    }
// Both pointers are null until allocated, so this exit serves a failure at any stage.
fail:
    mem_free(sh);
    if (syms)
        mem_free(syms);
    if (strings)
        mem_free(strings);
}

// ---- ELF segments ------------------------------------------------------------------------
template <typename Ehdr, typename Phdr, typename Shdr, typename Sym>
static int64_t elf_load_class(int fd, const char *name, int64_t offset, uint64_t *entry,
                              uint64_t *low_out, uint64_t *high_out,
                              SymbolLookupFn *lookup, bool is64)
{
    Ehdr eh;
    if (read_at(fd, &eh, sizeof(eh), 0) < 0)
        return -1;
#if VEXA_TARGET_BITS == 32
    if (eh.e_machine != EM_386)
        return -1;
#else
    if (eh.e_machine != EM_X86_64 && eh.e_machine != EM_386)
        return -1;
#endif
    // A 32-bit entry point is sign-extended: 0xc0100000 becomes 0xffffffffc0100000. It is stored
    // before the segments are read, so it may be set even when the load then fails.
    if (entry)
        *entry = is64 ? (uint64_t)eh.e_entry : (uint64_t)(int64_t)(int32_t)eh.e_entry;

    // The result can't fail the load, as a file without usable symbols is still loaded.
    elf_load_symbols<Ehdr, Shdr, Sym>(fd, &eh, lookup);

    // A file with no program headers passes whatever its entry size; ph is then null, the loop
    // does not run and the total is 0.
    if (eh.e_phnum && eh.e_phentsize != sizeof(Phdr))
        return -1;
    size_t phsize = (size_t)eh.e_phnum * sizeof(Phdr);
    Phdr *ph = phsize ? static_cast<Phdr *>(mem_alloc(phsize)) : nullptr;
    if (ph && read_at(fd, ph, phsize, eh.e_phoff) < 0) {
        mem_free(ph);
        return -1;
    }
    int64_t total = 0;
    uint64_t low = UINT64_MAX, high = 0;
    for (int i = 0; i < eh.e_phnum; i++) {
        const Phdr *p = &ph[i];
        if (p->p_type != PT_LOAD)
            continue;
        // The file part is copied into a buffer of the memory size: a file
        // size above it would run past the buffer.
        if (p->p_filesz > p->p_memsz) {
            fprintf(stderr, "%s: segment %d: file size %llu exceeds memory size %llu\n", name, i,
                    (unsigned long long)p->p_filesz, (unsigned long long)p->p_memsz);
            mem_free(ph);
            return -1;
        }
        // write_rom_bytes is given the length as an int, so larger segments are refused.
        if (p->p_memsz > (uint64_t)INT_MAX) {
            fprintf(stderr, "%s: segment %d: memory size %llu too large\n", name, i,
                    (unsigned long long)p->p_memsz);
            mem_free(ph);
            return -1;
        }
        if (!p->p_memsz)
            continue;
        // The zeroed buffer supplies the part of the segment that has no file data: with file size
        // 0x3000 and memory size 0x5000, the last 0x2000 bytes go out as zeros.
        uint8_t *buf = static_cast<uint8_t *>(mem_alloc_zeroed((size_t)p->p_memsz));
        if (p->p_filesz && read_at(fd, buf, (size_t)p->p_filesz, p->p_offset) < 0) {
            mem_free(buf);
            mem_free(ph);
            return -1;
        }
        // Placement follows the physical address, not the virtual one. A negative offset works
        // through unsigned wraparound.
        phys_addr_t addr = guest_addr((uint64_t)p->p_paddr + (uint64_t)offset);
        write_rom_bytes(addr, buf, (int)p->p_memsz);
        mem_free(buf);
        // The total leaves out gaps between segments. With 0x2000 bytes at 0x100000 and 0x1000 at
        // 0x200000 it is 0x3000, while low is 0x100000 and high 0x201000.
        total += (int64_t)p->p_memsz;
        low = std::min<uint64_t>(low, addr);
        high = std::max<uint64_t>(high, addr + p->p_memsz);
    }
    if (ph)
        mem_free(ph);
    // With nothing loaded low would still be UINT64_MAX, so the caller's variables are left
    // untouched.
    if (low_out && total)
        *low_out = low;
    if (high_out && total)
        *high_out = high;
    return total;
}

int64_t elf_image_load(const char *name, int64_t offset, uint64_t *entry, uint64_t *low,
                       uint64_t *high)
{
    int fd = open(name, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        perror(name);
        return -1;
    }
    uint8_t ident[EI_NIDENT];
    int64_t r = -1;
    if (read_at(fd, ident, sizeof(ident), 0) == 0 && !memcmp(ident, ELFMAG, SELFMAG) &&
        ident[EI_DATA] == ELFDATA2LSB) {
        // Only little-endian files get here. The class byte picks the structure layouts and the
        // matching lookup together; any class other than 64-bit is read as 32-bit.
        if (ident[EI_CLASS] == ELFCLASS64)
            r = elf_load_class<Elf64_Ehdr, Elf64_Phdr, Elf64_Shdr, Elf64_Sym>(
                fd, name, offset, entry, low, high, elf_symbol_lookup64, true);
        else
            r = elf_load_class<Elf32_Ehdr, Elf32_Phdr, Elf32_Shdr, Elf32_Sym>(
                fd, name, offset, entry, low, high, elf_symbol_lookup32, false);
    }
    close(fd);
    return r;
}

// ---- a.out ---------------------------------------------------------------------------------
int64_t aout_image_load(const char *name, phys_addr_t addr, int64_t max)
{
    int fd = open(name, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    uint8_t hdr[32];
    int64_t r = -1;
    if (read_full(fd, hdr, sizeof(hdr)) == (ssize_t)sizeof(hdr)) {
        uint32_t word0, text, data;
        memcpy(&word0, hdr, 4);
        memcpy(&text, hdr + 4, 4);
        memcpy(&data, hdr + 8, 4);
        // The sum is taken in 64 bits so that two large 32-bit sizes can't wrap and slip under
        // max.
        uint64_t size = (uint64_t)text + data;
        switch (word0 & 0xffff) {
        case 0x107:   // OMAGIC
        case 0x10b:   // ZMAGIC
        case 0xcc: {  // QMAGIC
            // The text starts right after the header for OMAGIC, at 1024 for ZMAGIC, and at 0 for
            // QMAGIC, where the header is loaded as part of the text.
            uint64_t at = (word0 & 0xffff) == 0x107 ? 32 : (word0 & 0xffff) == 0x10b ? 1024 : 0;
            if (size > (uint64_t)max || lseek(fd, (off_t)at, SEEK_SET) < 0)
                break;
            r = read_fd_to_guest(fd, addr, (int64_t)size);
            break;
        }
        case 0x108: { // NMAGIC: data on the page after the text
            // Text of 0x1234 bytes rounds up to 0x2000, so the data goes to addr + 0x2000. The
            // limit check counts this padding.
            uint64_t text_pages = ((uint64_t)text + 4095) & ~4095ull;
            if (text_pages + data > (uint64_t)max || lseek(fd, 32, SEEK_SET) < 0)
                break;
            int64_t n = read_fd_to_guest(fd, addr, text);
            // In the file the data directly follows the text, so this read continues from where
            // the first stopped. The result leaves out the padding.
            r = n + read_fd_to_guest(fd, addr + text_pages, data);
            break;
        }
        default:
            break;
        }
    }
    close(fd);
    return r;
}

// ---- U-Boot ----------------------------------------------------------------------------------
enum {
    UIMAGE_MAGIC = 0x27051956,
    UIMAGE_OS_LINUX = 5,
    UIMAGE_TYPE_KERNEL = 2,
    UIMAGE_COMP_NONE = 0,
    UIMAGE_COMP_GZIP = 1,
    UIMAGE_HEADER_SIZE = 64,
};

static uint32_t be32_at(const uint8_t *p)
{
    // U-Boot headers are big-endian. The casts keep a top byte of 0x80 or more from being shifted
    // into the sign bit of an int.
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

// gzip member header, then raw deflate. Output length, or -1 after a message
// on standard output. Output that fills the buffer before the stream ends
// would be a silently cut kernel: refused.
static int64_t gunzip(uint8_t *dst, size_t dstlen, uint8_t *src, size_t srclen)
{
    enum { FHCRC = 2, FEXTRA = 4, FNAME = 8, FCOMMENT = 0x10 };
    // The fixed header is 10 bytes, and flag values from 32 up use reserved bits.
    if (srclen < 10 || src[2] != Z_DEFLATED || src[3] >= 32) {
        printf("Error: Bad gzipped data\n");
        return -1;
    }
    int flags = src[3];
    size_t i = 10;
    // The extra field has a two-byte little-endian length at offset 10: bytes 05 01 mean 261, so i
    // becomes 273. A header too short for the length moves i to the end and fails the check below.
    if (flags & FEXTRA)
        i = srclen < 12 ? srclen : 12 + (size_t)(src[10] | src[11] << 8);
    if (flags & FNAME)
        while (i < srclen && src[i++] != 0) {
        }
    if (flags & FCOMMENT)
        while (i < srclen && src[i++] != 0) {
        }
    // The optional fields must be skipped in this order, as they are stored. The header checksum
    // is passed over, not verified.
    if (flags & FHCRC)
        i += 2;
    // One check covers every skip above, since the extra field or checksum may move i past the
    // end; it also keeps the subtraction for avail_in from wrapping.
    if (i >= srclen) {
        printf("Error: gunzip out of data in header\n");
        return -1;
    }
    z_stream s = {};
    s.next_in = src + i;
    s.avail_in = (uInt)(srclen - i);
    s.next_out = dst;
    s.avail_out = (uInt)dstlen;
    // Negative window bits select raw deflate, as the gzip header has already been skipped by
    // hand.
    int r = inflateInit2(&s, -MAX_WBITS);
    if (r != Z_OK) {
        printf("Error: inflateInit2() returned %d\n", r);
        return -1;
    }
    r = inflate(&s, Z_FINISH);
    int64_t out = (int64_t)s.total_out;
    inflateEnd(&s);
    // Z_FINISH expects the whole stream in one call; zlib answers Z_BUF_ERROR when input or output
    // space runs out first, which is refused here.
    if (r != Z_OK && r != Z_STREAM_END) {
        printf("Error: inflate() returned %d\n", r);
        return -1;
    }
    if (r != Z_STREAM_END && s.avail_out == 0) {
        printf("Error: gunzipped image larger than %zu bytes\n", dstlen);
        return -1;
    }
    return out;
}

int64_t uimage_load(const char *name, uint64_t *entry, uint64_t *load_addr, int *is_linux)
{
    int fd = open(name, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    uint8_t hdr[UIMAGE_HEADER_SIZE];
    uint8_t *data = nullptr;
    int64_t r = -1;
    if (read_full(fd, hdr, sizeof(hdr)) != (ssize_t)sizeof(hdr) || be32_at(hdr) != UIMAGE_MAGIC)
        goto out;
    {
        uint32_t size = be32_at(hdr + 12), load = be32_at(hdr + 16), ep = be32_at(hdr + 20);
        uint8_t os = hdr[28], type = hdr[30], comp = hdr[31];
        if (type != UIMAGE_TYPE_KERNEL) {
            fprintf(stderr, "Can only load u-boot image type \"kernel\"\n");
            goto out;
        }
        if (comp != UIMAGE_COMP_NONE && comp != UIMAGE_COMP_GZIP) {
            fprintf(stderr, "Unable to load u-boot images with compression type %d\n", comp);
            goto out;
        }
        // is_linux and entry are set before the data is read, so they may change even when -1 is
        // returned; load_addr is written only on success.
        if (is_linux)
            *is_linux = os == UIMAGE_OS_LINUX;
        if (entry)
            *entry = ep;
        // The size comes from the file: check it against the file before
        // allocating for it.
        struct stat st;
        // A data size of 1000000 needs a file of at least 1000064 bytes; bytes beyond that are
        // ignored.
        if (fstat(fd, &st) < 0 || (uint64_t)st.st_size < UIMAGE_HEADER_SIZE + (uint64_t)size ||
            !size) {
            fprintf(stderr, "Error reading file\n");
            goto out;
        }
        data = static_cast<uint8_t *>(mem_alloc(size));
        if (read_full(fd, data, size) != (ssize_t)size) {
            fprintf(stderr, "Error reading file\n");
            goto out;
        }
        int64_t len = size;
        if (comp == UIMAGE_COMP_GZIP) {
            uint8_t *out = static_cast<uint8_t *>(mem_alloc(UIMAGE_GUNZIP_MAX));
            len = gunzip(out, UIMAGE_GUNZIP_MAX, data, size);
            // The compressed copy is freed and data takes over the output buffer before the error
            // test, so the shared exit frees exactly one buffer either way.
            mem_free(data);
            data = out;
            if (len < 0) {
                fprintf(stderr, "Unable to decompress gzipped image!\n");
                goto out;
            }
        }
        // A compressed image may expand to nothing; then no bytes are written and the result is 0.
        if (len)
            write_rom_bytes(load, data, (int)len);
        if (load_addr)
            *load_addr = load;
        r = len;
    }
out:
    if (data)
        mem_free(data);
    close(fd);
    return r;
}
