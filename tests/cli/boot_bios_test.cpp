// The PC machines on the real programs: a stand-in BIOS reports the CMOS the
// board wrote for several -m, -boot and -smp values over COM1 and powers off
// through the firmware's shutdown port; the installed BIOS runs its
// power-on self test up to the bootstrap interrupt.
#include "tests/support/test_support.h"

#include <gtest/gtest.h>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <unistd.h>

namespace {

const char *const programs[] = {"vexa-pc64", "vexa-pc32"};

std::string guest(const char *name) { return std::string(VEXA_GUEST_DIR) + "/" + name; }

// What the stand-in BIOS reports: "CMOS", 13 index/value pairs, "ROM", four
// memory bytes, "CFG", firmware-configuration words, "END". Empty when the
// frame is not there.
struct FirmwareReport {
    std::map<int, int> cmos;
    std::vector<int> memory;   // reset vector below 1 MiB, 0xc8000, 0xc8001, 0xc9000
    uint64_t ram_size = 0;     // item 3
    uint64_t numa[3] = {};     // item 0x0d: node count, nodes of CPU 0 and 1 (or node 0's size)
};

uint64_t le64(const std::string &s, size_t at)
{
    uint64_t v = 0;
    for (int i = 7; i >= 0; i--)
        v = v << 8 | (uint8_t)s[at + i];
    return v;
}

FirmwareReport firmware_report(const std::string &out)
{
    FirmwareReport rep;
    size_t at = out.find("CMOS");
    const size_t length = 26 + 3 + 4 + 3 + 32 + 3;
    if (at == std::string::npos || out.size() < at + 4 + length)
        return rep;
    std::string frame = out.substr(at + 4, length);
    if (frame.compare(26, 3, "ROM") || frame.compare(33, 3, "CFG") || frame.compare(68, 3, "END"))
        return rep;
    rep.ram_size = le64(frame, 36);
    for (int i = 0; i < 3; i++)
        rep.numa[i] = le64(frame, 44 + 8 * i);
    for (int i = 0; i < 26; i += 2)
        rep.cmos[(uint8_t)frame[i]] = (uint8_t)frame[i + 1];
    for (int i = 29; i < 33; i++)
        rep.memory.push_back((uint8_t)frame[i]);
    return rep;
}

struct BoardCase {
    std::vector<std::string> args;
    std::map<int, int> expect;
    uint64_t ram_size;
    uint64_t numa[3];
};
constexpr uint64_t MiB = 1ull << 20;

TEST(PcMachine, FirmwareSeesTheCmosAndConfigurationOfTheCommandLine)
{
    const BoardCase cases[] = {
        // Defaults: 128 MiB, boot order "cad", one CPU, no floppy drives.
        {{}, {{0x10, 0x00}, {0x14, 0x06}, {0x15, 0x80}, {0x16, 0x02}, {0x17, 0xff}, {0x18, 0xff},
              {0x34, 0x00}, {0x35, 0x07}, {0x3d, 0x12}, {0x38, 0x30}, {0x5f, 0x00}},
         128 * MiB, {0, 0, 0}},
        {{"-m", "16", "-boot", "cda", "-no-fd-bootchk"},
         {{0x17, 0x00}, {0x18, 0x3c}, {0x30, 0x00}, {0x31, 0x3c}, {0x34, 0x00}, {0x35, 0x00},
          {0x3d, 0x32}, {0x38, 0x11}},
         16 * MiB, {0, 0, 0}},
        // Two NUMA nodes without CPUs or memory: CPUs dealt round robin.
        {{"-m", "48", "-boot", "d", "-smp", "2", "-numa", "node", "-numa", "node"},
         {{0x17, 0x00}, {0x18, 0xbc}, {0x34, 0x00}, {0x35, 0x02}, {0x3d, 0x03}, {0x38, 0x00},
          {0x5f, 0x01}},
         48 * MiB, {2, 0, 1}},
        // One node that names no CPU: the CPU's node is 0, then the node's size.
        {{"-numa", "node,mem=64M"}, {{0x5f, 0x00}}, 128 * MiB, {1, 0, 64 * MiB}},
        {{"-M", "isapc", "-boot", "d"}, {{0x3d, 0x03}, {0x35, 0x07}}, 128 * MiB, {0, 0, 0}},
    };
    for (const char *program : programs) {
        for (const BoardCase &c : cases) {
            std::vector<std::string> args = {"-nographic", "-bios", guest("pc_cmos_bios.bin")};
            args.insert(args.end(), c.args.begin(), c.args.end());
            RunResult r = run_program(program_path(program), args, 20.0);
            std::string what = std::string(program) + " " + testing::PrintToString(c.args);
            EXPECT_EQ(r.status, 0) << what << "\n" << r.err;
            FirmwareReport rep = firmware_report(r.out);
            ASSERT_FALSE(rep.cmos.empty()) << what << ": no report in\n" << r.out << r.err;
            for (auto [index, value] : c.expect)
                EXPECT_EQ(rep.cmos[index], value) << what << ": CMOS 0x" << std::hex << index;
            EXPECT_EQ(rep.ram_size, c.ram_size) << what;
            for (int i = 0; i < 3; i++)
                EXPECT_EQ(rep.numa[i], c.numa[i]) << what << ": NUMA word " << i;
        }
    }
}

void write_file(const std::string &path, std::vector<uint8_t> bytes)
{
    FILE *f = fopen(path.c_str(), "wb");
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
}

// The BIOS shows below 1 MiB too; without a VGA the first option ROM starts
// 0x8000 above 0xc0000 and the next one on the following 2 KiB boundary.
TEST(PcMachine, BiosAndOptionRomsWhereTheFirmwareLooks)
{
    std::string dir = make_temp_dir();
    std::vector<uint8_t> first(3000, 0x11);
    first[0] = 0x55;
    first[1] = 0xaa;
    write_file(dir + "/first.rom", first);
    write_file(dir + "/second.rom", std::vector<uint8_t>(512, 0x77));
    for (const char *program : programs) {
        RunResult r = run_program(program_path(program),
                                  {"-nographic", "-vga", "none", "-bios", guest("pc_cmos_bios.bin"),
                                   "-option-rom", dir + "/first.rom", "-option-rom", dir + "/second.rom"},
                                  20.0);
        EXPECT_EQ(r.status, 0) << program << "\n" << r.err;
        FirmwareReport rep = firmware_report(r.out);
        ASSERT_EQ(rep.memory.size(), 4u) << program << ": no report in\n" << r.out << r.err;
        EXPECT_EQ(rep.memory[0], 0xe9) << program;   // the reset vector's near jump
        EXPECT_EQ(rep.memory[1], 0x55) << program;
        EXPECT_EQ(rep.memory[2], 0xaa) << program;
        EXPECT_EQ(rep.memory[3], 0x77) << program;   // 3000 bytes took 4 KiB
    }
}

TEST(PcMachine, StartUpErrorsOfTheBoard)
{
    struct {
        std::vector<std::string> args;
        const char *message;
    } cases[] = {
        {{"-boot", "cdab"}, "Too many boot devices for PC\n"},
        {{"-boot", "ce"}, "Invalid boot device for PC: 'e'\n"},
        {{"-cpu", "no-such-model"}, "Unable to find x86 CPU definition\n"},
        {{"-bios", "/nonexistent/bios.bin"}, "vexa: could not load PC BIOS '/nonexistent/bios.bin'\n"},
        // Not a multiple of 64 KiB.
        {{"-bios", guest("real16_addressing.bin")}, "vexa: could not load PC BIOS"},
        {{"-option-rom", "/nonexistent/x.rom", "-bios", guest("pc_cmos_bios.bin")},
         "Could not load option rom '/nonexistent/x.rom'\n"},
    };
    for (auto &c : cases) {
        std::vector<std::string> args = {"-nographic"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        RunResult r = run_program(program_path("vexa-pc64"), args, 10.0);
        EXPECT_EQ(r.status, 1) << testing::PrintToString(c.args);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
}

// The installed BIOS through its self test: the bootstrap interrupt (INT 19h)
// shows in the guest-code log. The log file name is fixed, so the two
// programs run one after the other inside this one test.
TEST(PcMachine, InstalledBiosReachesItsBootAttempt)
{
    const std::regex bootstrap("int +\\$?0x19\\b");
    for (const char *program : programs) {
        // The log's name is fixed: a file of this test's own bound over it in
        // a mount namespace keeps other runs from writing into it. The
        // program is stopped once the bootstrap interrupt is in the log.
        std::string dir = make_temp_dir();
        std::string script =
            "[ -e /tmp/vexa.log ] || : >> /tmp/vexa.log\n"
            ": > \"$1/vexa.log\"\n"
            "mount --bind \"$1/vexa.log\" /tmp/vexa.log || exit 99\n"
            "\"$2\" -nographic -d in_asm >/dev/null 2>&1 &\n"
            "p=$!\n"
            "for i in $(seq 600); do\n"
            "  grep -qE 'int +[$]?0x19' \"$1/vexa.log\" && break\n"
            "  kill -0 $p 2>/dev/null || break\n"
            "  sleep 0.1\n"
            "done\n"
            "kill -9 $p 2>/dev/null; wait $p; exit 0\n";
        RunResult r = run_program("/usr/bin/unshare", {"--mount", "--propagation", "private", "/bin/sh", "-c",
                                                       script, "sh", dir, program_path(program)},
                                  90.0);
        if (r.status != 0 && getuid() != 0)
            GTEST_SKIP() << "needs a mount namespace (root)";
        ASSERT_EQ(r.status, 0) << program << "\n" << r.err;
        std::ifstream in(dir + "/vexa.log");
        std::stringstream text;
        text << in.rdbuf();
        EXPECT_TRUE(std::regex_search(text.str(), bootstrap)) << program << ": no INT 19h in the log";
    }
}

}  // namespace
