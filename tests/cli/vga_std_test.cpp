// The standard VGA under Debian's BIOS and VGA BIOS: an option ROM reports
// the text the BIOSes left on the screen, then sets modes through INT 10h
// and reports the adapter's registers, window, DAC and planes over COM1.
#include "tests/support/test_support.h"

#include <gtest/gtest.h>
#include <fstream>
#include <iterator>

namespace {

std::vector<uint8_t> read_bytes(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

// The guest ROM with the checksum that makes its bytes add up to 0.
std::string checksummed_rom(const std::string &dir)
{
    std::vector<uint8_t> rom = read_bytes(std::string(VEXA_GUEST_DIR) + "/vga_std_rom.bin");
    if (rom.size() != 512)
        return "";
    uint8_t sum = 0;
    for (size_t i = 0; i + 1 < rom.size(); i++)
        sum = (uint8_t)(sum + rom[i]);
    rom.back() = (uint8_t)-sum;
    std::string path = dir + "/vga.rom";
    std::ofstream(path, std::ios::binary).write((const char *)rom.data(), (std::streamsize)rom.size());
    return path;
}

} // namespace

TEST(VgaStd, BiosModesProgramTheAdapterOnEveryMachine)
{
    std::string rom = checksummed_rom(make_temp_dir());
    ASSERT_FALSE(rom.empty());
    const std::vector<std::vector<std::string>> runs = {
        {"vexa-pc32"}, {"vexa-pc64"}, {"vexa-pc32", "-M", "isapc"}};
    for (const auto &run : runs) {
        std::vector<std::string> args(run.begin() + 1, run.end());
        args.insert(args.end(), {"-nographic", "-vga", "std", "-option-rom", rom});
        RunResult r = run_program(program_path(run[0]), args, 30.0);
        std::string what = testing::PrintToString(run);
        EXPECT_EQ(r.status, 0) << what << "\n" << r.err;
        size_t txt = r.out.find("TXT");
        ASSERT_NE(txt, std::string::npos) << what << ": no report in\n" << r.out;
        ASSERT_GE(r.out.size(), txt + 3 + 240) << what;
        // The VGA BIOS's banner, written in odd/even mode through the window.
        std::string rows = r.out.substr(txt + 3, 240);
        EXPECT_NE(rows.substr(0, 80).find_first_not_of(' '), std::string::npos) << what << ": " << rows;
        EXPECT_NE(rows.substr(80, 80).find("VGA"), std::string::npos) << what << ": " << rows;
        size_t at = r.out.find("VGA", txt + 3 + 240);
        ASSERT_NE(at, std::string::npos) << what << ": no report in\n" << r.out;
        std::string rep = r.out.substr(at + 3, 21);
        ASSERT_EQ(rep.size(), 21u) << what;
        EXPECT_EQ(rep.substr(18, 3), "END") << what;
        auto b = [&](int i) { return (int)(uint8_t)rep[i]; };
        // Mode 13h: chain-4, 256-colour shift, 40 words a line, 80 clocks.
        EXPECT_EQ(b(0), 0x63) << what;
        EXPECT_EQ(b(1) & 0x08, 0x08) << what;
        EXPECT_EQ(b(2), 0x40) << what;
        EXPECT_EQ(b(3), 0x28) << what;
        EXPECT_EQ(b(4), 0x4f) << what;
        EXPECT_EQ(b(5), 0x5a) << what;
        EXPECT_EQ(b(6), 0x11) << what;
        EXPECT_EQ(b(7), 0x22) << what;
        EXPECT_EQ(b(8), 0x33) << what;
        int id = b(9) | b(10) << 8;
        EXPECT_GE(id, 0xb0c0) << what;
        EXPECT_LE(id, 0xb0c4) << what;
        // Mode 3: 16 lines a cell; the text cell reads back.
        EXPECT_EQ(b(11) & 0x1f, 0x0f) << what;
        EXPECT_EQ(b(12), 0x41) << what;
        EXPECT_EQ(b(13), 0x1f) << what;
        // Mode 12h: colour 9 is planes 0 and 3.
        EXPECT_EQ(b(14), 0xff) << what;
        EXPECT_EQ(b(15), 0x00) << what;
        EXPECT_EQ(b(16), 0xff) << what;
        EXPECT_EQ(b(17), 0xff) << what;
    }
}
