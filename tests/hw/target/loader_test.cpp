// The image loaders on small images the tests build: ELF segments, entry and
// symbols (per guest word size), a.out magics, U-Boot images raw and
// gzip-compressed, and the whole-file and text helpers.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <fstream>
#include <string>
#include <vector>

#include "engine/disas.h"
#include "engine/physmem.h"
#include "hw/pc/loader.h"
#include "tests/support/test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;
constexpr phys_addr_t BASE = 0x4000000;   // 1 MiB of RAM of its own

// Stores the low 16 bits of v in little-endian order and first grows the buffer, zero-filled, if
// the field lies past its end. put32 and put64 are built on it, so they grow the buffer too.
void put16(Bytes &b, size_t at, uint32_t v)
{
    if (b.size() < at + 2)
        b.resize(at + 2);
    b[at] = (uint8_t)v;
    b[at + 1] = (uint8_t)(v >> 8);
}
void put32(Bytes &b, size_t at, uint32_t v)
{
    put16(b, at, v);
    put16(b, at + 2, v >> 16);
}
void put64(Bytes &b, size_t at, uint64_t v)
{
    put32(b, at, (uint32_t)v);
    put32(b, at + 4, (uint32_t)(v >> 32));
}
// Big-endian, as U-Boot headers are, so 0x27051956 is stored as 27 05 19 56. Unlike put16 it never
// grows the buffer, so the caller must have sized it.
void put_be32(Bytes &b, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        b[at + i] = (uint8_t)(v >> (24 - 8 * i));
}

class Loader : public ::testing::Test {
protected:
    // gtest builds a new fixture object per test, so each test gets its own call for a directory
    // and can reuse file names.
    std::string dir = make_temp_dir();
    static void SetUpTestSuite()
    {
        // Keeps the RAM from being allocated and mapped a second time if gtest runs the suite
        // setup again, as it does for repeated runs.
        static bool mapped;
        if (mapped)
            return;
        mapped = true;
        phys_memory_init();
        ram_addr_t ram = allocate_guest_ram(0x100000);
        map_physical_range(BASE, 0x100000, ram | PAGE_CODE_RAM, 0);
    }
    // Fills the whole RAM with 0xee, so a byte the loader never wrote differs from one it cleared
    // to zero. Some tests call it again midway to wipe an earlier load.
    void SetUp() override
    {
        Bytes fill(0x100000, 0xee);
        phys_memory_access(BASE, fill.data(), (int)fill.size(), 1);
    }
    std::string file(const char *name, const Bytes &b)
    {
        std::string path = dir + "/" + name;
        // The stream is a temporary that closes at the end of this statement, so the file is
        // complete on disk before the loader opens it.
        std::ofstream(path, std::ios::binary).write((const char *)b.data(), (std::streamsize)b.size());
        return path;
    }
    Bytes guest(phys_addr_t addr, size_t len)
    {
        Bytes b(len);
        phys_memory_access(addr, b.data(), (int)len, 0);
        return b;
    }
};

// ELF32 i386: one loadable segment (16 bytes in the file, 64 in memory) at
// BASE + 0x100; symbols f1 [0x1000, 0x1010), an object, f2 [0x2000, 0x2020).
Bytes elf32(uint32_t entry, uint32_t filesz = 16, uint32_t memsz = 64, uint16_t machine = 3)
{
    // Layout: ELF header at 0, one program header at 52, segment bytes at 0x100, three 40-byte
    // section headers at 0x200, symbols at 0x300 and strings at 0x380. Fields not set below stay
    // zero.
    Bytes e(0x400);
    const uint8_t ident[] = {0x7f, 'E', 'L', 'F', 1, 1, 1};
    std::copy(ident, ident + sizeof(ident), e.begin());
    put16(e, 16, 2);
    put16(e, 18, machine);
    put32(e, 20, 1);
    put32(e, 24, entry);
    put32(e, 28, 52);        // phoff
    put32(e, 32, 0x200);     // shoff
    put16(e, 40, 52);
    put16(e, 42, 32);
    put16(e, 44, 1);
    put16(e, 46, 40);
    put16(e, 48, 3);         // null, symtab, strtab
    put32(e, 52, 1);
    put32(e, 56, 0x100);
    // This is the physical address. The virtual address at offset 60 stays zero, so the expected
    // load range shows that placement goes by the physical one.
    put32(e, 64, (uint32_t)BASE + 0x100);
    put32(e, 68, filesz);
    put32(e, 72, memsz);
    for (int i = 0; i < 16; i++)
        e[0x100 + i] = (uint8_t)(0xa0 + i);
    // Section 1: symbols at 0x300 (4 x 16 bytes), link 2; section 2: strings at 0x380.
    put32(e, 0x200 + 40 + 4, 2);
    put32(e, 0x200 + 40 + 16, 0x300);
    put32(e, 0x200 + 40 + 20, 64);
    put32(e, 0x200 + 40 + 24, 2);
    put32(e, 0x200 + 80 + 4, 3);
    put32(e, 0x200 + 80 + 16, 0x380);
    put32(e, 0x200 + 80 + 20, 16);
    // The names start at offsets 1 (f2), 4 (obj) and 8 (f1); the symbol table below refers to them
    // by these offsets.
    const char strings[] = "\0f2\0obj\0f1\0";
    std::copy(strings, strings + sizeof(strings), e.begin() + 0x380);
    // The low four bits of info give the type: 2 is a function, 1 an object. The entries run from
    // high to low addresses, so lookups can't depend on the file's order.
    struct { uint32_t name, value, size; uint8_t info; uint16_t shndx; } syms[] = {
        {1, 0x2000, 0x20, 0x12, 1}, {4, 0x1800, 8, 0x11, 1}, {8, 0x1000, 0x10, 0x12, 1}, {0, 0, 0, 0, 0}};
    for (int i = 0; i < 4; i++) {
        put32(e, 0x300 + 16 * i, syms[i].name);
        put32(e, 0x300 + 16 * i + 4, syms[i].value);
        put32(e, 0x300 + 16 * i + 8, syms[i].size);
        e[0x300 + 16 * i + 12] = syms[i].info;
        put16(e, 0x300 + 16 * i + 14, syms[i].shndx);
    }
    return e;
}

TEST_F(Loader, ElfSegmentBssEntryAndSymbols)
{
    uint64_t entry = 0, low = 0, high = 0;
    // The offset 0x10 moves the segment from BASE + 0x100 to BASE + 0x110 but isn't added to the
    // entry. The result is the 64 bytes taken in memory, not the 16 in the file.
    EXPECT_EQ(elf_image_load(file("a.elf", elf32(0x80000000)).c_str(), 0x10, &entry, &low, &high), 64);
    EXPECT_EQ(entry, 0xffffffff80000000ull);   // a 32-bit entry is sign-extended
    EXPECT_EQ(low, BASE + 0x110);
    EXPECT_EQ(high, BASE + 0x150);
    // 16 bytes from the file, then 48 zeros that must replace the 0xee fill.
    Bytes want(64, 0);
    for (int i = 0; i < 16; i++)
        want[i] = (uint8_t)(0xa0 + i);
    EXPECT_EQ(guest(BASE + 0x110, 64), want);
    EXPECT_EQ(guest(BASE + 0x150, 1), Bytes{0xee});
    // A symbol covers its start up to but not including start + size: 0x201f is the last byte of
    // f2, while 0x1010 is one past f1 and finds nothing.
    EXPECT_STREQ(lookup_symbol_name(0x1008), "f1");
    EXPECT_STREQ(lookup_symbol_name(0x201f), "f2");
    EXPECT_STREQ(lookup_symbol_name(0x1800), "");   // objects are not kept
    EXPECT_STREQ(lookup_symbol_name(0x1010), "");
}

TEST_F(Loader, ElfRefusals)
{
    Bytes big_endian = elf32(0x1000);
    // Byte 5 of the identification is the data encoding; 2 means big-endian.
    big_endian[5] = 2;
    Bytes bad_magic = elf32(0x1000);
    bad_magic[1] = 'X';
    Bytes no_symbols = elf32(0x1000);
    // The file is only 0x400 bytes long. Losing the symbols doesn't fail the load, so this row
    // still expects 64.
    put32(no_symbols, 0x200 + 40 + 16, 0x100000);   // symbols past the end of the file
    struct Row {
        const char *name;
        Bytes image;
        int64_t result;
    } rows[] = {
        {"filesz above memsz", elf32(0x1000, 65, 64), -1},
        {"big-endian", big_endian, -1},
        {"bad magic", bad_magic, -1},
        {"ARM", elf32(0x1000, 16, 64, 40), -1},
        {"unreadable symbols", no_symbols, 64},
    };
    for (const Row &r : rows) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(elf_image_load(file("r.elf", r.image).c_str(), 0, nullptr, nullptr, nullptr), r.result) << r.name;
        std::string err = testing::internal::GetCapturedStderr();
        if (!strcmp(r.name, "filesz above memsz")) {
            EXPECT_NE(err.find("exceeds memory size"), std::string::npos);
        }
    }
    // The segment whose file part is larger than its memory is not placed.
    EXPECT_EQ(guest(BASE + 0x100, 1), Bytes{0xa0});   // from the last row only
    testing::internal::CaptureStderr();
    EXPECT_EQ(elf_image_load("/nonexistent.elf", 0, nullptr, nullptr, nullptr), -1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("/nonexistent.elf: "), std::string::npos);
}

TEST_F(Loader, Elf64AcceptedOnlyByThe64BitGuest)
{
    Bytes e(0x200);
    const uint8_t ident[] = {0x7f, 'E', 'L', 'F', 2, 1, 1};
    std::copy(ident, ident + sizeof(ident), e.begin());
    put16(e, 16, 2);
    put16(e, 18, 62);
    put32(e, 20, 1);
    // Bit 31 is set as in the 32-bit test, to show that a 64-bit entry is taken as it stands.
    put64(e, 24, 0x80000000);
    put64(e, 32, 64);        // phoff
    put16(e, 52, 64);
    put16(e, 54, 56);
    put16(e, 56, 1);
    put32(e, 64, 1);         // PT_LOAD
    put64(e, 64 + 8, 0x180);
    // Again only the physical address is given. File and memory size are both 8, so there is
    // nothing to clear, and with no section headers there are no symbols.
    put64(e, 64 + 24, BASE + 0x400);
    put64(e, 64 + 32, 8);
    put64(e, 64 + 40, 8);
    for (int i = 0; i < 8; i++)
        e[0x180 + i] = (uint8_t)(0x50 + i);
    uint64_t entry = 0;
    int64_t r = elf_image_load(file("x.elf", e).c_str(), 0, &entry, nullptr, nullptr);
#if VEXA_TARGET_BITS == 64
    EXPECT_EQ(r, 8);
    EXPECT_EQ(entry, 0x80000000ull);   // not sign-extended
    EXPECT_EQ(guest(BASE + 0x400, 8), (Bytes{0x50, 0x51, 0x52, 0x53, 0x54, 0x55, 0x56, 0x57}));
#else
    EXPECT_EQ(r, -1);
#endif
}

TEST_F(Loader, AoutMagics)
{
    // Text and data lie back to back from file offset at, numbered 1, 2, 3 and so on, so a guest
    // byte tells which file byte it came from. The 4096 zeros behind them must not be loaded.
    auto aout = [](uint32_t magic, uint32_t text, uint32_t data, size_t at) {
        Bytes b(at + text + data + 4096);
        put32(b, 0, magic);
        put32(b, 4, text);
        put32(b, 8, data);
        for (size_t i = 0; i < text + data; i++)
            b[at + i] = (uint8_t)(i + 1);
        return b;
    };
    // 16 + 8 bytes fit the limit of 24 exactly; the same image is refused below with 23.
    EXPECT_EQ(aout_image_load(file("o", aout(0x107, 16, 8, 32)).c_str(), BASE, 24), 24);
    EXPECT_EQ(guest(BASE, 25), (Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18,
                                      19, 20, 21, 22, 23, 24, 0xee}));
    // This magic keeps its text at file offset 1024 instead of right after the 32-byte header.
    EXPECT_EQ(aout_image_load(file("z", aout(0x10b, 4, 4, 1024)).c_str(), BASE + 0x100, 8), 8);
    EXPECT_EQ(guest(BASE + 0x100, 8), (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
    // NMAGIC: the data starts on the page after the text.
    EXPECT_EQ(aout_image_load(file("n", aout(0x108, 100, 4, 32)).c_str(), BASE + 0x1000, 4096 + 4), 104);
    // Text byte 100 is the last one before the gap, which is left untouched. The limit counts the
    // gap, 4096 + 4, so 4099 is refused below, while the result counts only the 104 bytes loaded.
    EXPECT_EQ(guest(BASE + 0x1000 + 99, 2), (Bytes{100, 0xee}));
    EXPECT_EQ(guest(BASE + 0x2000, 4), (Bytes{101, 102, 103, 104}));
    EXPECT_EQ(aout_image_load(file("big", aout(0x107, 16, 8, 32)).c_str(), BASE, 23), -1);
    EXPECT_EQ(aout_image_load(file("nbig", aout(0x108, 100, 4, 32)).c_str(), BASE, 4099), -1);
    EXPECT_EQ(aout_image_load(file("bad", aout(0x666, 16, 8, 32)).c_str(), BASE, 100), -1);
}

// Wraps data in a 64-byte big-endian U-Boot header. The size field holds the stored length, which
// for gzip is the compressed one. Both checksum fields stay zero, and the images load all the
// same.
Bytes uimage(const Bytes &data, uint8_t type, uint8_t comp, uint8_t os = 5)
{
    Bytes b(64 + data.size());
    put_be32(b, 0, 0x27051956);
    put_be32(b, 12, (uint32_t)data.size());
    put_be32(b, 16, (uint32_t)BASE + 0x8000);
    put_be32(b, 20, 0x12345678);
    b[28] = os;
    b[29] = 3;
    b[30] = type;
    b[31] = comp;
    std::copy(data.begin(), data.end(), b.begin() + 64);
    return b;
}

Bytes gzip(const Bytes &data)
{
    z_stream s = {};
    // Adding 16 to the window bits makes zlib write a gzip wrapper instead of its own.
    deflateInit2(&s, 9, Z_DEFLATED, 16 + 15, 8, Z_DEFAULT_STRATEGY);
    gz_header h = {};
    char name[] = "vmlinux";
    h.name = (Bytef *)name;
    h.extra = (Bytef *)"xy";
    h.extra_len = 2;
    // Must come after deflateInit2 and before the first deflate call. zlib keeps the pointer, so h
    // and name have to live until the header is written.
    deflateSetHeader(&s, &h);
    Bytes out(data.size() + 256);
    s.next_in = (Bytef *)data.data();
    s.avail_in = (uInt)data.size();
    s.next_out = out.data();
    s.avail_out = (uInt)out.size();
    deflate(&s, Z_FINISH);
    out.resize(s.total_out);
    deflateEnd(&s);
    return out;
}

TEST_F(Loader, UbootRawAndGzip)
{
    Bytes kernel(3000);
    // A period of 251 doesn't divide 256 or a page size, so data copied from a wrong offset shows
    // up.
    for (size_t i = 0; i < kernel.size(); i++)
        kernel[i] = (uint8_t)(i % 251);
    uint64_t entry = 0, load = 0;
    int linux_os = -1;
    EXPECT_EQ(uimage_load(file("raw.ub", uimage(kernel, 2, 0)).c_str(), &entry, &load, &linux_os), 3000);
    EXPECT_EQ(entry, 0x12345678u);
    EXPECT_EQ(load, BASE + 0x8000);
    EXPECT_EQ(linux_os, 1);
    EXPECT_EQ(guest(BASE + 0x8000, kernel.size()), kernel);

    // Wipes the raw kernel; otherwise the last comparison could pass on bytes left from the first
    // load.
    SetUp();
    Bytes z = gzip(kernel);
    ASSERT_EQ(z[3] & 0x0c, 0x0c);   // the extra field and the name are skipped
    // The result is the unpacked size. Null entry and load pointers are accepted, and operating
    // system 2 reports 0 where 5 reported 1.
    EXPECT_EQ(uimage_load(file("gz.ub", uimage(z, 2, 1, 2)).c_str(), nullptr, nullptr, &linux_os), 3000);
    EXPECT_EQ(linux_os, 0);
    EXPECT_EQ(guest(BASE + 0x8000, kernel.size()), kernel);
}

TEST_F(Loader, UbootRefusals)
{
    Bytes z = gzip(Bytes(100, 7));
    Bytes corrupt = z;
    // The first 22 bytes stay intact: 10 fixed, 4 of extra field with its length, and 8 of name
    // with its zero. Header parsing therefore succeeds and the failure comes from inflate, where
    // -3 is a data error.
    for (size_t i = 10 + 4 + 8; i < corrupt.size(); i++)   // the deflate data after extra and name
        corrupt[i] = 0xff;
    Bytes bad_method = z;
    // Byte 2 is the compression method, and 8 (deflate) is the one gzip uses.
    bad_method[2] = 7;
    Bytes short_file = uimage(Bytes(100, 1), 2, 0);
    short_file.resize(64 + 50);
    // In the "header" row the flag byte 8 announces a name, but the data ends after "ab" without
    // its closing zero.
    struct Row {
        const char *name;
        Bytes image;
        const char *out, *err;
    } rows[] = {
        {"type", uimage(Bytes(10), 3, 0), "", "Can only load u-boot image type \"kernel\"\n"},
        {"compression", uimage(Bytes(10), 2, 2), "", "Unable to load u-boot images with compression type 2\n"},
        {"short", short_file, "", "Error reading file\n"},
        {"method", uimage(bad_method, 2, 1), "Error: Bad gzipped data\n", "Unable to decompress gzipped image!\n"},
        {"header", uimage(Bytes{0x1f, 0x8b, 8, 8, 0, 0, 0, 0, 0, 3, 'a', 'b'}, 2, 1),
         "Error: gunzip out of data in header\n", "Unable to decompress gzipped image!\n"},
        {"data", uimage(corrupt, 2, 1), "Error: inflate() returned -3\n", "Unable to decompress gzipped image!\n"},
    };
    for (const Row &r : rows) {
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        EXPECT_EQ(uimage_load(file("bad.ub", r.image).c_str(), nullptr, nullptr, nullptr), -1) << r.name;
        fflush(stdout);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), r.err) << r.name;
        EXPECT_EQ(testing::internal::GetCapturedStdout(), r.out) << r.name;
    }
}

TEST_F(Loader, WholeFilesAndText)
{
    Bytes data(10000);
    for (size_t i = 0; i < data.size(); i++)
        data[i] = (uint8_t)(i * 13);
    std::string path = file("blob", data);
    EXPECT_EQ(image_file_size(path.c_str()), 10000);
    EXPECT_EQ(image_file_size("/nonexistent"), -1);
    EXPECT_EQ(load_image_to_guest(path.c_str(), BASE, 5000), 5000);   // cut at the maximum
    // Builds the expected bytes: the first 5000 of the file, then one of the 0xee fill to show
    // that nothing was written past the limit.
    EXPECT_EQ(guest(BASE, 5001), [&] { Bytes b(data.begin(), data.begin() + 5000); b.push_back(0xee); return b; }());
    EXPECT_EQ(load_image_to_guest("/nonexistent", BASE, 10), -1);
    Bytes buf(10000);
    // The call takes no size, so the buffer must already hold the whole file.
    EXPECT_EQ(load_image_to_buffer(path.c_str(), buf.data()), 10000);
    EXPECT_EQ(buf, data);

    // A short chunk: the descriptor form drops it, the buffered form writes it.
    SetUp();
    int fd = open(path.c_str(), O_RDONLY);
    // 10000 bytes are two chunks of 4096 and a rest of 1808, which is dropped: 8192.
    EXPECT_EQ(read_fd_to_guest(fd, BASE, 12000), 8192);
    close(fd);
    EXPECT_EQ(guest(BASE + 8192, 1), Bytes{0xee});
    FILE *f = fopen(path.c_str(), "rb");
    EXPECT_EQ(read_file_to_guest(BASE, 12000, f), 10000);
    fclose(f);
    EXPECT_EQ(guest(BASE + 9999, 2), (Bytes{data[9999], 0xee}));

    // A size of 5 leaves room for four characters and the closing zero. The byte behind it still
    // comes from the blob loaded just above, so this part relies on that load.
    text_copy_to_guest(BASE, 5, "0123456789");
    EXPECT_EQ(guest(BASE, 6), (Bytes{'0', '1', '2', '3', 0, data[5]}));
    text_copy_to_guest(BASE + 100, 4, "abc");
    EXPECT_EQ(guest(BASE + 100, 4), (Bytes{'a', 'b', 'c', 0}));
    // With size 0 not even the closing zero is written.
    text_copy_to_guest(BASE + 200, 0, "abc");
    EXPECT_EQ(guest(BASE + 200, 1), Bytes{data[200]});
}

} // namespace
