// The BIOS boots IDE disks and ATAPI CDs on the real programs: a boot sector
// reads 100 sectors through INT 13h and reports their byte sum over COM1.
#include "tests/support/test_support.h"

#include <gtest/gtest.h>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace {

// Builds a hard disk image and a CD image around the same checksum boot sector, boots them on the
// programs, and compares the sum the guest prints with one computed from the image bytes. The two
// builders return the image path and pass the expected sum back through a pointer; the boot tests
// format it as the guest does and search the serial log for it. Another test expects a drive on a
// third IDE bus to be refused at start-up. A file that read_file cannot open comes back as an
// empty string, so it surfaces as a failed size or text check.
std::string read_file(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// A 2 MiB image: the checksum boot sector, then sectors of a fixed pattern.
std::string make_disk(const std::string &dir, uint32_t *sum)
{
    std::string boot = read_file(std::string(VEXA_GUEST_DIR) + "/disk_boot_checksum.bin");
    // EXPECT rather than ASSERT, because gtest's ASSERT macros return void and cannot be used in a
    // function that returns a value.
    EXPECT_EQ(boot.size(), 512u);
    std::string img = boot;
    img.resize(2 << 20);
    uint32_t x = 12345;
    *sum = 0;
    // The sum covers bytes 512 to 51711, which are sectors 1 to 100; the boot sector itself is
    // left out. The multiplication wraps at 32 bits, and the byte comes from bits 16 to 23 because
    // the low bits of such a generator repeat quickly.
    for (size_t i = 512; i < img.size(); i++) {
        x = x * 1103515245 + 12345;
        img[i] = (char)(x >> 16);
        if (i < 512 * 101)
            *sum += (uint8_t)img[i];
    }
    std::string path = dir + "/disk.img";
    // The temporary stream is destroyed at the end of this statement, so the image is flushed and
    // closed before a program opens it.
    std::ofstream(path, std::ios::binary) << img;
    return path;
}

TEST(DiskBoot, BiosBootsTheDiskAndReadsItsSectorsOnEveryMachine)
{
    std::string dir = make_temp_dir();
    uint32_t sum;
    std::string img = make_disk(dir, &sum);
    char expect[16];
    snprintf(expect, sizeof expect, "SUM%08x\n", sum);
    const std::vector<std::vector<std::string>> runs = {
        {"vexa-pc64"}, {"vexa-pc32"}, {"vexa-pc64", "-M", "isapc"}};
    for (auto &run : runs) {
        std::string serial = dir + "/serial.txt";
        // The log has the same name in each run, so a leftover one could satisfy the search with
        // the previous machine's sum.
        std::remove(serial.c_str());
        std::vector<std::string> args = {"-hda", img, "-nographic", "-serial", "file:" + serial,
                                         "-monitor", "none"};
        // The first entry of a run names the program; the entries after it are extra options.
        args.insert(args.end(), run.begin() + 1, run.end());
        RunResult r = run_program(program_path(run[0]), args, 120.0);
        std::string out = read_file(serial);
        EXPECT_EQ(r.status, 0) << run[0] << " " << r.err;
        EXPECT_NE(out.find(expect), std::string::npos) << testing::PrintToString(run) << ": " << out;
    }
}

TEST(DiskBoot, AThirdIdeBusStopsTheBoard)
{
    std::string dir = make_temp_dir();
    uint32_t sum;
    std::string img = make_disk(dir, &sum);
    // Buses count from 0, so bus=2 asks for the third one.
    RunResult r = run_program(program_path("vexa-pc64"),
                              {"-nographic", "-monitor", "none", "-drive", "if=ide,bus=2,file=" + img}, 20.0);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "vexa: too many IDE bus\n");
}

// A no-emulation El Torito CD of 200 sectors: descriptors at 16-18, the boot
// catalog at 19 and the checksum boot sector at 20; the rest a pattern.
std::string make_cd(const std::string &dir, uint32_t *sum)
{
    std::string boot = read_file(std::string(VEXA_GUEST_DIR) + "/disk_boot_checksum.bin");
    std::string iso(200 * 2048, '\0');
    uint32_t x = 777;
    for (auto &c : iso) {
        x = x * 1103515245 + 12345;
        c = (char)(x >> 16);
    }
    auto put = [&](size_t at, const std::string &bytes) { iso.replace(at, bytes.size(), bytes); };
    auto sector = [&](int n) { return (size_t)n * 2048; };
    // Clearing these five sectors first leaves zeros in the fields not set below, and after the
    // 512 bytes of boot code in sector 20.
    for (int n = 16; n <= 20; n++)
        put(sector(n), std::string(2048, '\0'));
    put(sector(16), std::string("\x01" "CD001\x01", 7));
    // The explicit length of 30 is needed because the text starts with a zero byte, which would
    // otherwise end it at once.
    put(sector(17), std::string("\x00" "CD001\x01" "EL TORITO SPECIFICATION", 30));
    iso[sector(17) + 0x47] = 19;                       // boot catalog
    put(sector(18), std::string("\xff" "CD001\x01", 7));
    std::string cat(64, '\0');
    cat[0] = 1;
    cat[30] = 0x55;
    cat[31] = (char)0xaa;
    // The 16 little-endian words of the first 32 bytes must add up to 0 modulo 65536. Here 0x0001
    // + 0xaa55 = 0xaa56, whose negation 0x55aa is stored as aa 55 in bytes 28 and 29, still zero
    // while the loop adds them.
    uint16_t check = 0;
    for (int i = 0; i < 32; i += 2)
        check = (uint16_t)(check + ((uint8_t)cat[i] | (uint8_t)cat[i + 1] << 8));
    check = (uint16_t)-check;
    cat[28] = (char)(check & 0xff);
    cat[29] = (char)(check >> 8);
    cat[32] = (char)0x88;                              // bootable, no emulation
    cat[38] = 4;                                       // four 512-byte sectors
    cat[40] = 20;                                      // at sector 20
    put(sector(19), cat);
    put(sector(20), boot);
    // The boot sector reads 100 CD sectors from sector 1 and sums 51200 bytes.
    *sum = 0;
    // These bytes are CD sectors 1 to 25, which include the descriptors, catalog and boot sector,
    // so the sum has to be taken after the last put.
    for (size_t i = 2048; i < 2048 + 51200; i++)
        *sum += (uint8_t)iso[i];
    std::string path = dir + "/cd.iso";
    std::ofstream(path, std::ios::binary) << iso;
    return path;
}

TEST(DiskBoot, BiosBootsACdromAndReadsItThroughAtapi)
{
    std::string dir = make_temp_dir();
    uint32_t sum;
    std::string iso = make_cd(dir, &sum);
    char expect[16];
    snprintf(expect, sizeof expect, "SUM%08x\n", sum);
    for (const char *prog : {"vexa-pc64", "vexa-pc32"}) {
        std::string serial = dir + "/serial.txt";
        std::remove(serial.c_str());
        RunResult r = run_program(program_path(prog),
                                  {"-cdrom", iso, "-boot", "d", "-nographic", "-serial",
                                   "file:" + serial, "-monitor", "none"},
                                  120.0);
        std::string out = read_file(serial);
        EXPECT_EQ(r.status, 0) << prog << " " << r.err;
        EXPECT_NE(out.find(expect), std::string::npos) << prog << ": " << out;
    }
}

}  // namespace
