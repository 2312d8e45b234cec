// Guest, monitor and host listings, the out_asm log item, symbol lookups.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include "engine/disas.h"
#include "engine_fixture.h"
#include "monitor/monitor_print.h"
#include "runtime/log.h"

namespace {

// Whitespace runs become one space, so that the printer's column padding
// does not matter.
std::string squeeze(const std::string &s)
{
    // Blanks at the start of the text or of a line are dropped whole, and so are blanks before a
    // newline. A blank at the very end of text without a newline stays.
    std::string out;
    for (char ch : s) {
        if (ch == ' ' || ch == '\t') {
            // The empty() test has to come first, because back() on an empty string is undefined.
            if (!out.empty() && out.back() != ' ' && out.back() != '\n')
                out += ' ';
        } else {
            // Runs are already collapsed here, so at most one space can stand before the newline
            // and one pop_back is enough.
            if (ch == '\n' && !out.empty() && out.back() == ' ')
                out.pop_back();
            out += ch;
        }
    }
    return out;
}

// Captures what f writes to a FILE.
template <typename F> std::string capture(F f)
{
    char *buf = nullptr;
    size_t len = 0;
    FILE *out = open_memstream(&buf, &len);
    f(out);
    // open_memstream brings buf and len up to date only on a flush or close, so the stream is
    // closed before they are read. The buffer is then the caller's to free.
    fclose(out);
    std::string s(buf, len);
    free(buf);
    return s;
}

// The width follows the target: 0x1000 gives "0x0000000000001000:" on a 64-bit target and
// "0x00001000:" otherwise.
std::string guest_addr(uint64_t a)
{
    char b[32];
#if VEXA_TARGET_BITS == 64
    snprintf(b, sizeof b, "0x%016llx:", (unsigned long long)a);
#else
    snprintf(b, sizeof b, "0x%08x:", (unsigned)a);
#endif
    return b;
}

class Disas : public EngineTest {
protected:
    void SetUp() override
    {
#ifndef VEXA_HAVE_OPCODES
        // GTEST_SKIP returns from SetUp, and the test body is then not run.
        GTEST_SKIP() << "no disassembler in this build";
#endif
        EngineTest::SetUp();
    }
    // Stores straight into guest_ram, so the address is a physical one used as an array index,
    // with no range check.
    void put(uint32_t a, std::initializer_list<int> bytes)
    {
        for (int b : bytes)
            guest_ram[a++] = (uint8_t)b;
    }
    std::string list_guest(target_ulong pc, int size, int mode)
    {
        return squeeze(capture([&](FILE *f) { disassemble_guest(f, g, pc, size, mode); }));
    }
};

TEST_F(Disas, KnownBytesInEachMode)
{
    // The same bytes recur under different modes to show that the mode decides: 8b 07 is (%bx)
    // into %ax in 16-bit code but (%edi) into %eax in 32-bit code. Immediates are little-endian,
    // so b8 34 12 loads 0x1234.
    struct Row {
        std::vector<int> bytes;
        int mode;
        const char *text;
    } rows[] = {
        {{0xb8, 0x34, 0x12}, DISAS_MODE_16, "mov $0x1234,%ax"},
        {{0x8b, 0x07}, DISAS_MODE_16, "mov (%bx),%ax"},
        {{0x66, 0xb8, 0x78, 0x56, 0x34, 0x12}, DISAS_MODE_16, "mov $0x12345678,%eax"},
        {{0xb8, 0x78, 0x56, 0x34, 0x12}, DISAS_MODE_32, "mov $0x12345678,%eax"},
        {{0x8b, 0x07}, DISAS_MODE_32, "mov (%edi),%eax"},
        {{0x48, 0x89, 0xc3}, DISAS_MODE_64, "mov %rax,%rbx"},
        {{0x41, 0xff, 0xd3}, DISAS_MODE_64, "call *%r11"},
        {{0x0f, 0xa2}, 7, "cpuid"},   // an unknown mode decodes as 32-bit
    };
    for (const Row &r : rows) {
        // Bytes of a longer earlier row may remain behind these, but the size passed below ends
        // the listing at this row's last byte.
        for (size_t i = 0; i < r.bytes.size(); i++)
            guest_ram[0x1000 + i] = (uint8_t)r.bytes[i];
        EXPECT_EQ(list_guest(0x1000, (int)r.bytes.size(), r.mode), guest_addr(0x1000) + " " + r.text + "\n");
    }
}

TEST_F(Disas, GuestListingStepsThroughTheBlock)
{
    put(0x1000, {0x90, 0x31, 0xc0, 0xc3});   // nop; xor %eax,%eax; ret
    // Each address is the previous one plus the instruction length: nop takes 1 byte, xor 2, so
    // ret is at 0x1003.
    EXPECT_EQ(list_guest(0x1000, 4, DISAS_MODE_32), guest_addr(0x1000) + " nop\n" + guest_addr(0x1001) +
                                                        " xor %eax,%eax\n" + guest_addr(0x1003) + " ret\n");
}

TEST_F(Disas, InstructionPastTheBlockEndIsAMismatch)
{
    put(0x1000, {0x90, 0xb8, 0x01, 0x00, 0x00, 0x00});
    // The block covers 0x1000 to 0x1002, while the 5-byte mov at 0x1001 runs to 0x1005. Its bytes
    // are readable, so it is printed whole before the complaint.
    std::string s = list_guest(0x1000, 3, DISAS_MODE_32);
    EXPECT_EQ(s, guest_addr(0x1000) + " nop\n" + guest_addr(0x1001) +
                     " mov $0x1,%eax\n"
                     "Disassembler disagrees with translator over instruction decoding\n"
                     "Please report this to the vexa developers\n");
}

// Bytes of an unmapped page are an error in the listing, never decoded: an
// instruction cut by the page end shows as its readable bytes.
TEST_F(Disas, UnreadableGuestMemoryIsAMemoryError)
{
    put(0x1ffe, {0x90, 0xb8});   // the mov's immediate lies on the unmapped page
    put(0x2000, {0x90, 0x90, 0x90, 0x90});   // what the physical page behind it holds
    walk_unmap(0x2000);
    // Seven bytes reach to 0x2004 and the mov would end at 0x2003, so it is the unmapped page that
    // cuts it and not the block's end.
    std::string s = list_guest(0x1ffe, 7, DISAS_MODE_32);
    EXPECT_EQ(s, guest_addr(0x1ffe) + " nop\n" + guest_addr(0x1fff) + " .byte 0xb8\n" + guest_addr(0x2000) +
                     " Address 0x2000 is out of bounds.\n\n")
        << s;
    // Here the very first byte is unreadable, so the error follows the address directly with no
    // .byte line.
    walk_unmap(0x5000);
    s = list_guest(0x5000, 4, DISAS_MODE_32);
    EXPECT_EQ(s, guest_addr(0x5000) + " Address 0x5000 is out of bounds.\n\n");
}

TEST_F(Disas, MonitorListsCountInstructionsPhysicalOrVirtual)
{
    put(0x3000, {0x90, 0xf4, 0xcc});   // nop; hlt; int3
    // Virtual 0x7000 now leads to physical 0x3000, so the same bytes can be listed by either
    // address.
    walk_set(0x7000, 0x3000, 7);
    std::string text;
    // The lambda captures nothing, so that it converts to a plain function pointer; the string
    // reaches it through the opaque pointer instead.
    MonitorSink sink = {[](void *o, const char *t, size_t n) { static_cast<std::string *>(o)->append(t, n); },
                        &text};
    // The 2 counts instructions, not bytes, and the 1 selects physical addressing; the int3 behind
    // them must not appear.
    disassemble_for_monitor(&sink, g, 0x3000, 2, 1, DISAS_MODE_32);
    EXPECT_EQ(squeeze(text), guest_addr(0x3000) + " nop\n" + guest_addr(0x3001) + " hlt\n");
    // The sink only appends, so the first listing has to be removed.
    text.clear();
    disassemble_for_monitor(&sink, g, 0x7001, 2, 0, DISAS_MODE_32);
    EXPECT_EQ(squeeze(text), guest_addr(0x7001) + " hlt\n" + guest_addr(0x7002) + " int3\n");
}

// Eight digits are a minimum here: a longer host address prints in full, unlike the fixed width of
// guest_addr.
std::string host_addr(const void *p)
{
    char b[32];
    snprintf(b, sizeof b, "0x%08lx:", (unsigned long)(uintptr_t)p);
    return b;
}

TEST_F(Disas, HostListingEndsCleanlyOrWithTheBoundsMessage)
{
    // The arrays are static so that the captureless lambdas can name them.
    static const uint8_t whole[] = {0x55, 0x89, 0xe5, 0xc3};   // push %ebp; mov %esp,%ebp; ret
    std::string s = squeeze(capture([](FILE *f) { disassemble_host(f, whole, sizeof whole); }));
    EXPECT_EQ(s, host_addr(whole) + " push %ebp\n" + host_addr(whole + 1) + " mov %esp,%ebp\n" +
                     host_addr(whole + 3) + " ret\n");

    // A mov cut by the end: its bytes are shown as bytes, nothing past the end is read.
    static const uint8_t cut[] = {0x90, 0xb8, 0x01};
    s = squeeze(capture([](FILE *f) { disassemble_host(f, cut, sizeof cut); }));
    EXPECT_EQ(s, host_addr(cut) + " nop\n" + host_addr(cut + 1) + " .byte 0xb8\n" + host_addr(cut + 2) +
                     " .byte 0x1\n");

    EXPECT_EQ(capture([](FILE *f) { disassemble_host(f, whole, 0); }), "");
}

// The out_asm log item lists the host code of every new block.
TEST_F(Disas, OutAsmLogListsTheGeneratedCode)
{
    asm_halt(asm_movi(0, 0, 5));
    std::string log = capture([&](FILE *f) {
        // Both globals are put back inside the lambda because capture closes f as soon as it
        // returns, and log_file would be left pointing at a closed stream.
        FILE *saved_file = log_file;
        int saved_mask = log_mask;
        log_file = f;
        log_mask = LOG_OUT_ASM;
        cpu_exec(g);
        log_file = saved_file;
        log_mask = saved_mask;
    });
    ASSERT_EQ(log.compare(0, 11, "OUT: [size="), 0) << log;
    char first[32];
    // The code address is known only after the run. The leading "]\n" ties the match to the line
    // right after the size header, and the two spaces stay because this log is not squeezed.
    snprintf(first, sizeof first, "]\n0x%08lx:  ", (unsigned long)(uintptr_t)block_array[0].code);
    EXPECT_NE(log.find(first), std::string::npos) << log;
    EXPECT_EQ(log.find("out of bounds"), std::string::npos) << log;
    EXPECT_EQ(log.substr(log.size() - 2), "\n\n");
}

// Addresses are plain indexes into the name array. An index at or past count yields "", which
// stands for not found.
const char *table_lookup(SymbolTable *t, uint64_t addr)
{
    const char *const *names = static_cast<const char *const *>(t->symbols);
    return addr < t->count ? names[addr] : "";
}

TEST_F(Disas, SymbolLookupAsksTheNewestTableFirst)
{
    // The tables registered below live on this stack frame, so the global list is swapped out and
    // must be restored before returning.
    SymbolTable *saved = symbol_tables;
    symbol_tables = nullptr;
    EXPECT_STREQ(lookup_symbol_name(1), "");
    static const char *const older_names[] = {"old0", "old1", "old2"};
    static const char *const newer_names[] = {"", "new1"};
    SymbolTable older = {table_lookup, (void *)older_names, 3, nullptr, nullptr};
    SymbolTable newer = {table_lookup, (void *)newer_names, 2, nullptr, nullptr};
    register_symbol_table(&older);
    register_symbol_table(&newer);
    EXPECT_STREQ(lookup_symbol_name(1), "new1");
    EXPECT_STREQ(lookup_symbol_name(0), "old0");   // an empty name falls through
    // Index 2 is past the newer table's count of 2, so the older one answers; 9 is past both.
    EXPECT_STREQ(lookup_symbol_name(2), "old2");
    EXPECT_STREQ(lookup_symbol_name(9), "");
    symbol_tables = saved;
}

} // namespace
