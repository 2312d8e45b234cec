// The Cirrus adapter, the default VGA, under Debian's BIOS and its Cirrus VGA
// BIOS: an option ROM reports the POST text and the chip registers, drives
// the BitBLT engine through the ports, the register block and a bank, and
// reports video memory over COM1, checked against a byte-wise reference.
#include "tests/support/test_support.h"

#include <gtest/gtest.h>
#include <fstream>
#include <iterator>

namespace {

// Copies the ROM image into dir with its last byte set so that all 1024 bytes add up to 0 modulo
// 256, as a PC BIOS asks of an option ROM. Returns an empty path if the image is missing or has
// another size.
std::string checksummed_rom(const std::string &dir)
{
    std::ifstream f(std::string(VEXA_GUEST_DIR) + "/cirrus_blt_rom.bin", std::ios::binary);
    std::vector<uint8_t> rom((std::istreambuf_iterator<char>(f)), {});
    if (rom.size() != 1024)
        return "";
    uint8_t sum = 0;
    // The last byte is left out because it is replaced: a sum of 0x30 gives 0xd0, and together
    // they make 0x100.
    for (size_t i = 0; i + 1 < rom.size(); i++)
        sum = (uint8_t)(sum + rom[i]);
    rom.back() = (uint8_t)-sum;
    std::string path = dir + "/cirrus.rom";
    // The temporary stream closes at the end of the statement, so the ROM is complete before its
    // path is used.
    std::ofstream(path, std::ios::binary).write((const char *)rom.data(), (std::streamsize)rom.size());
    return path;
}

// Repeats the blits byte by byte on 256 bytes seen as rows of 32. The order counts, since the XOR
// reads what the fill wrote.
std::vector<uint8_t> reference_memory()
{
    std::vector<uint8_t> m(256);
    for (int i = 0; i < 256; i++)
        m[i] = (uint8_t)i;
    for (int y = 0; y < 4; y++)
        for (int x = 0; x < 8; x++)
            m[y * 32 + x] = 0x5a;
    // Byte 8 becomes 0x08 ^ 0x5a = 0x52.
    for (int y = 0; y < 4; y++)
        for (int x = 0; x < 8; x++)
            m[y * 32 + 8 + x] ^= m[y * 32 + x];
    // Rows start 8 apart in value but copy five bytes: 0xa0 to 0xa4, then 0xa8 to 0xac at offset
    // 0xa0.
    for (int y = 0; y < 2; y++)
        for (int x = 0; x < 5; x++)
            m[0x80 + y * 32 + x] = (uint8_t)(0xa0 + y * 8 + x);
    return m;
}

} // namespace

TEST(CirrusVga, DefaultAdapterBootsTheBiosAndRunsTheBlitter)
{
    std::string rom = checksummed_rom(make_temp_dir());
    ASSERT_FALSE(rom.empty());
    struct Run {
        std::vector<std::string> args;
        int chip, memory;
    } runs[] = {
        {{"vexa-pc32"}, 0xb8, 4},
        {{"vexa-pc64"}, 0xb8, 4},
        {{"vexa-pc32", "-M", "isapc"}, 0xa0, 3},
    };
    for (const Run &run : runs) {
        std::vector<std::string> args(run.args.begin() + 1, run.args.end());
        args.insert(args.end(), {"-nographic", "-option-rom", rom});
        RunResult r = run_program(program_path(run.args[0]), args, 30.0);
        std::string what = testing::PrintToString(run.args);
        EXPECT_EQ(r.status, 0) << what << "\n" << r.err;
        size_t txt = r.out.find("TXT");
        ASSERT_NE(txt, std::string::npos) << what << ": no report in\n" << r.out;
        std::string rows = r.out.substr(txt + 3, 240);
        EXPECT_NE(rows.find("VGA"), std::string::npos) << what << ": " << rows;
        // Starts behind the 240 text bytes, so screen text cannot pass for the marker.
        size_t clg = r.out.find("CLG", txt + 243);
        ASSERT_NE(clg, std::string::npos) << what << "\n" << r.out;
        ASSERT_GE(r.out.size(), clg + 6);
        EXPECT_EQ((uint8_t)r.out[clg + 3], run.chip) << what;
        EXPECT_EQ((uint8_t)r.out[clg + 4], 0x12) << what;
        EXPECT_EQ((uint8_t)r.out[clg + 5], run.memory) << what;
        size_t unsafe = r.out.find("BLTUNSAFE line 739 (cirrus_bitblt_solidfill) - unsafe\n", clg);
        EXPECT_NE(unsafe, std::string::npos) << what << "\n" << r.out;
        // The message itself begins with BLT, so the search skips its first nine characters to
        // reach the real marker.
        size_t blt = r.out.find("BLT", unsafe == std::string::npos ? clg : unsafe + 9);
        ASSERT_NE(blt, std::string::npos) << what;
        EXPECT_EQ((uint8_t)r.out[blt + 3] & 1, 0) << what << ": busy after a refused fill";
        size_t mem = r.out.find("MEM", blt);
        ASSERT_NE(mem, std::string::npos) << what;
        // Marker, 256 data bytes and END must all be there before they are read.
        ASSERT_GE(r.out.size(), mem + 3 + 256 + 3) << what;
        std::vector<uint8_t> got(r.out.begin() + (long)mem + 3, r.out.begin() + (long)mem + 3 + 256);
        std::vector<uint8_t> want = reference_memory();
        for (int i = 0; i < 256; i++)
            EXPECT_EQ(got[i], want[i]) << what << " byte " << i;
        EXPECT_EQ(r.out.substr(mem + 259, 3), "END") << what;
    }
}
