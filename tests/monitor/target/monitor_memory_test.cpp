// Memory dumps and saves of the monitor over 1 MiB of RAM, with a CPU whose
// page tables map only three pages, on both guest word sizes.
#include "tests/monitor/monitor_test_fixture.h"
#include "tests/support/test_support.h"

#include "engine/exec.h"
#include "engine/exec_cpu.h"
#include "engine/physmem.h"
#include "runtime/cutils.h"
#include "x86/cpu.h"

#include <gtest/gtest.h>
#include <fstream>

namespace {

// Checks the dump, save and checksum commands against RAM whose content the fixture writes anew
// before each test. Each SetUp fills memory with a pattern, lays page tables and a few chosen
// bytes over it, and makes one paged CPU current. Virtual commands go through those tables and
// physical ones read RAM directly, so expected values can be fetched with the phys_ functions.
constexpr bool PC64 = VEXA_TARGET_BITS == 64;

// A file that cannot be opened reads as an empty string; the last check of the save test accepts a
// missing file that way.
std::string read_file(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

// Virtual 0x1000-0x3fff maps to physical 0x41000-0x43fff; 0x4000 and up are absent.
struct MonitorMemory : ::testing::Test {
    TestMonitor t;
    GuestCpuState *cpu;
    static void SetUpTestSuite()
    {
        static bool mapped;
        if (mapped)
            return;
        mapped = true;
        exec_cpu_hooks.common_offset = offsetof(GuestCpuState, common);
        phys_memory_init();
        ram_addr_t ram = allocate_guest_ram(0x100000);
        map_physical_range(0, 0x100000, ram | PAGE_CODE_RAM, 0);
    }
    void SetUp() override
    {
        uint8_t pattern[0x100000];
        // The term i * 7 repeats every 256 bytes; adding i >> 8 shifts each such block, so the
        // pattern as a whole repeats only after 64 KiB and a read from a nearby wrong block shows.
        for (size_t i = 0; i < sizeof(pattern); i++)
            pattern[i] = (uint8_t)(i * 7 + (i >> 8));
        phys_memory_access(0, pattern, sizeof(pattern), 1);
        // Comes after the pattern, which would otherwise overwrite the tables. The 3 means present
        // and writable.
        phys_store_u32(0x10000, 0x11000 | 3);           // page directory entry 0
        uint8_t zero[4096] = {};
        phys_memory_access(0x11000, zero, sizeof(zero), 1);
        // Entry 1 becomes 0x41000 | 3, and so on up to entry 3; entry 0 and those from 4 stay
        // zero, hence absent.
        for (int i = 1; i < 4; i++)
            phys_store_u32(0x11000 + 4 * i, (0x40000 + 0x1000 * i) | 3);
        // Chosen for the formats: a newline, a quote, a backslash and unprintable bytes need
        // escapes, and the bytes ff fe at offset 6 form 0xfeff, which is -257 as a signed half
        // word.
        uint8_t text[] = {'A', '\n', '\'', '\\', 0x7f, 0x80, 0xff, 0xfe, 0xff, 0x7f};
        phys_memory_access(0x41000, text, sizeof(text), 1);
        cpu = mem_new_zeroed<GuestCpuState>();
        cpu->a20_mask = ~(uint64_t)0;
        cpu->cr[0] = 0x80000001;
        cpu->cr[3] = 0x10000;
        first_cpu = cpu;
        t.mon->cpu = nullptr;
    }
    void TearDown() override
    {
        first_cpu = nullptr;
        t.mon->cpu = nullptr;
    }
    static std::string q(phys_addr_t addr)
    {
        char buf[32];
        snprintf(buf, sizeof(buf), "0x%016llx", (unsigned long long)phys_load_u64(addr));
        return buf;
    }
    // The address column has 16 digits on a 64-bit guest and 8 on a 32-bit one.
    static std::string a(uint64_t addr)
    {
        char buf[32];
        snprintf(buf, sizeof(buf), PC64 ? "%016llx:" : "%08llx:", (unsigned long long)addr);
        return buf;
    }
};

TEST_F(MonitorMemory, DumpLayouts)
{
    // A row holds 8 bytes, or 16 for giant words, hence the second rows at 0x1008 and 0x1010. The
    // order of the cases matters, as "x/2" takes over the format of the line before. The two words
    // at 0x3ffc reach into the absent page at 0x4000, and the whole row is refused although its
    // first word could be read.
    struct { const char *line; std::string out; } cases[] = {
        {"x/4xb 0x1000", a(0x1000) + " 0x41 0x0a 0x27 0x5c\n"},
        {"x/10xb 0x1000", a(0x1000) + " 0x41 0x0a 0x27 0x5c 0x7f 0x80 0xff 0xfe\n" + a(0x1008) + " 0xff 0x7f\n"},
        {"x/3xg 0x1000", a(0x1000) + " " + q(0x41000) + " " + q(0x41008) + "\n" + a(0x1010) + " " + q(0x41010) + "\n"},
        {"x/2xh 0x1006", a(0x1006) + " 0xfeff 0x7fff\n"},
        {"x/2dh 0x1006", a(0x1006) + "  -257 32767\n"},
        {"x/2uh 0x1006", a(0x1006) + " 65279 32767\n"},
        {"x/2oh 0x1006", a(0x1006) + " 0177377 077777\n"},
        {"x/7c 0x1000", a(0x1000) + " 'A' '\\n' '\\'' '\\\\' '\\x7f' '\\x80' '\\xff'\n"},
        {"x/2 0x1000", a(0x1000) + " 'A' '\\n'\n"},     // 'c' carries over
        {"xp/2xw 0x41000", a(0x41000) + " 0x5c270a41 0xfeff807f\n"},
        {"x/2xw 0x3ffc", a(0x3ffc) + " Cannot access memory\n"},
        {"x/4xw 0x4000", a(0x4000) + " Cannot access memory\n"},
    };
    for (auto &c : cases)
        EXPECT_EQ(t.run(c.line), c.out) << c.line;
}

TEST_F(MonitorMemory, SavesStopAtWhatCannotBeRead)
{
    std::string dir = make_temp_dir();
    // Chunks of 1024 from 0x3800: two readable, then the absent page.
    std::string path = dir + "/v";
    // The message names the chunk that failed, 0x3800 + 2 * 0x400 = 0x4000, and the 0x800 bytes
    // before it stay in the file.
    EXPECT_EQ(t.run("memsave 0x3800 0x1000 \"" + path + "\""),
              std::string("Cannot access memory at ") + (PC64 ? "0000000000004000" : "00004000") + "\n");
    std::string got = read_file(path);
    std::string want(0x800, '\0');
    phys_memory_access(0x43800, want.data(), 0x800, 0);
    // Compared as a truth value, so that a failure prints the size and not 2 KiB of binary data.
    EXPECT_TRUE(got == want) << got.size();

    EXPECT_EQ(t.run("pmemsave 0x41000 10 \"" + dir + "/p\""), "");
    EXPECT_EQ(read_file(dir + "/p"), std::string("A\n'\\\x7f\x80\xff\xfe\xff\x7f", 10));
    // /dev/full can be opened but refuses the data with "no space left", which reaches the write
    // error and not the open error.
    EXPECT_EQ(t.run("pmemsave 0 8192 \"/dev/full\""), "could not write '/dev/full'\n");
    EXPECT_EQ(t.run("memsave 0x1000 0x3000 \"/dev/full\""), "could not write '/dev/full'\n");
    EXPECT_EQ(t.run("memsave 0x1000 10 \"" + dir + "/no/such\""), "could not open '" + dir + "/no/such'\n");

    first_cpu = nullptr;         // without a CPU the virtual commands do nothing
    t.mon->cpu = nullptr;
    EXPECT_EQ(t.run("memsave 0x1000 10 \"" + dir + "/w\""), "");
    EXPECT_EQ(t.run("x/4xb 0x1000"), "");
    EXPECT_EQ(read_file(dir + "/w"), "");
}

TEST_F(MonitorMemory, Checksum)
{
    uint16_t sum = 0;
    for (uint32_t i = 0x40000; i < 0x40000 + 5000; i++) {
        uint8_t b;
        phys_memory_access(i, &b, 1, 0);
        // Rotates the 16-bit sum right by one bit, then adds the byte: sum 1 and byte 2 give
        // 0x8000 + 2 = 0x8002. The cast drops what overflows 16 bits.
        sum = (uint16_t)(((sum >> 1) | (sum << 15)) + b);
    }
    char want[16];
    snprintf(want, sizeof(want), "%05d\n", sum);
    EXPECT_EQ(t.run("sum 0x40000 5000"), want);
    EXPECT_EQ(t.run("sum 0 0"), "00000\n");
}

} // namespace
