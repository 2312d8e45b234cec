// The installed BIOS boots our boot sector from FAT floppies made by mtools,
// on both programs; the sector reads go through INT 13h and the controller's
// DMA path, and the guest reports a hash of what it read and the CMOS floppy
// byte over COM1.
#include "tests/support/test_support.h"

#include <gtest/gtest.h>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>

namespace {

std::vector<uint8_t> read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void write_file(const std::string &path, const std::vector<uint8_t> &bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write((const char *)bytes.data(), (std::streamsize)bytes.size());
}

// The guest's hash: FNV-1a over sectors 1 .. 4 x spt and the last sector.
uint32_t expected_hash(const std::vector<uint8_t> &img)
{
    int spt = img[0x18];
    int total = img[0x13] | img[0x14] << 8;
    std::vector<int> lbas;
    for (int l = 1; l <= 4 * spt; l++)
        lbas.push_back(l);
    lbas.push_back(total - 1);
    uint32_t h = 0x811c9dc5;
    for (int l : lbas)
        for (int i = 0; i < 512; i++)
            h = (h ^ img[(size_t)l * 512 + i]) * 16777619u;
    return h;
}

// A FAT floppy of kb kilobytes holding a random file, its last sector random
// too, with our boot code around the image's own BPB.
std::string make_boot_floppy(const std::string &dir, int kb)
{
    std::string img = dir + "/fd" + std::to_string(kb) + ".img";
    std::string file = dir + "/data.bin";
    std::mt19937 rng(kb);
    std::vector<uint8_t> data(40000);
    for (auto &b : data)
        b = (uint8_t)rng();
    write_file(file, data);
    RunResult r = run_program("/usr/bin/mformat", {"-C", "-f", std::to_string(kb), "-i", img, "::"});
    EXPECT_EQ(r.status, 0) << r.err;
    r = run_program("/usr/bin/mcopy", {"-i", img, file, "::DATA.BIN"});
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<uint8_t> bytes = read_file(img);
    std::vector<uint8_t> boot = read_file(std::string(VEXA_GUEST_DIR) + "/fdc_int13_boot.bin");
    EXPECT_EQ(boot.size(), 512u);
    EXPECT_EQ(bytes.size(), (size_t)kb * 1024);
    if (boot.size() != 512 || bytes.size() != (size_t)kb * 1024)
        return img;
    std::copy(boot.begin(), boot.begin() + 3, bytes.begin());
    std::copy(boot.begin() + 0x3e, boot.end(), bytes.begin() + 0x3e);
    for (size_t i = bytes.size() - 512; i < bytes.size(); i++)
        bytes[i] = (uint8_t)rng();
    write_file(img, bytes);
    return img;
}

TEST(FloppyBoot, BiosBootsFatFloppiesAndReadsThemThroughInt13)
{
    struct {
        int kb;
        const char *cmos;   // drive 0 in the high nibble: 4 = 1.44 MB class, 5 = 2.88 MB
    } cases[] = {{1440, "40"}, {2880, "50"}, {720, "40"}};
    std::string dir = make_temp_dir();
    for (auto &c : cases) {
        std::string img = make_boot_floppy(dir, c.kb);
        char want[64];
        snprintf(want, sizeof want, "FDSUM %08x CMOS %s\r\n", expected_hash(read_file(img)), c.cmos);
        for (const char *program : {"vexa-pc64", "vexa-pc32"}) {
            RunResult r = run_program(program_path(program), {"-nographic", "-fda", img, "-boot", "a"}, 30.0);
            std::string what = std::string(program) + " " + std::to_string(c.kb) + " kB";
            EXPECT_EQ(r.status, 0) << what << "\n" << r.err;
            EXPECT_NE(r.out.find(want), std::string::npos) << what << ": want " << want << "got\n" << r.out;
        }
    }
}

}  // namespace
