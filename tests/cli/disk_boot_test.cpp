// The BIOS boots IDE disks on the real programs: a boot sector reads 100
// sectors through INT 13h and reports their byte sum over COM1.
#include "tests/support/test_support.h"

#include <gtest/gtest.h>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace {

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
    EXPECT_EQ(boot.size(), 512u);
    std::string img = boot;
    img.resize(2 << 20);
    uint32_t x = 12345;
    *sum = 0;
    for (size_t i = 512; i < img.size(); i++) {
        x = x * 1103515245 + 12345;
        img[i] = (char)(x >> 16);
        if (i < 512 * 101)
            *sum += (uint8_t)img[i];
    }
    std::string path = dir + "/disk.img";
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
        std::remove(serial.c_str());
        std::vector<std::string> args = {"-hda", img, "-nographic", "-serial", "file:" + serial,
                                         "-monitor", "none"};
        args.insert(args.end(), run.begin() + 1, run.end());
        RunResult r = run_program(program_path(run[0]), args, 120.0);
        std::string out = read_file(serial);
        EXPECT_EQ(r.status, 0) << run[0] << " " << r.err;
        EXPECT_NE(out.find(expect), std::string::npos) << testing::PrintToString(run) << ": " << out;
    }
}

}  // namespace
