// Debian's kernels read and write an IDE disk with their own ata_piix driver:
// the guest's md5 of the whole disk (bus-master DMA, then PIO) against the
// host's, and a file written into ext2 checked with e2fsprogs on the host.
#include "tests/support/test_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

std::string guest_file(const std::string &name)
{
    return std::string(VEXA_SOURCE_DIR) + "/.deps/guest/" + name;
}

std::string read_file(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

std::string tail(const std::string &s)
{
    return s.substr(s.size() > 3000 ? s.size() - 3000 : 0);
}

// Boots the kernel with IMG as the first IDE disk; the serial output.
std::string boot_with_disk(const std::string &word, const std::string &img, const std::string &append)
{
    std::string kernel = guest_file("vmlinuz-" + word);
    std::string initrd = guest_file("initrd-ide-" + word + ".img");
    EXPECT_EQ(access(kernel.c_str(), R_OK), 0) << kernel << ": run scripts/fetch_guest.sh";
    EXPECT_EQ(access(initrd.c_str(), R_OK), 0) << initrd << ": run scripts/fetch_guest.sh";
    std::string serial = make_temp_dir() + "/serial.txt";
    RunResult r = run_program(program_path("vexa-" + word),
                              {"-kernel", kernel, "-initrd", initrd, "-append", "console=ttyS0 quiet " + append,
                               "-hda", img, "-nographic", "-serial", "file:" + serial, "-monitor", "none"},
                              300.0);
    EXPECT_EQ(r.status, 0) << r.err;
    return read_file(serial);
}

// 16 MiB that no two sectors share, so a misplaced or repeated sector shows.
std::string random_image(const std::string &dir)
{
    std::string path = dir + "/disk.img";
    std::string data(16 << 20, '\0');
    uint64_t x = 0x9e3779b97f4a7c15ull;
    for (size_t i = 0; i < data.size(); i += 8) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        for (int b = 0; b < 8; b++)
            data[i + b] = (char)(x >> (8 * b));
    }
    std::ofstream(path, std::ios::binary) << data;
    return path;
}

struct IdeCase {
    const char *word;
    const char *append;
    const char *mode;   // the transfer mode libata gave the disk
};

void PrintTo(const IdeCase &c, std::ostream *os)
{
    *os << c.word << " \"" << c.append << "\"";
}

class LinuxIdeDisk : public ::testing::TestWithParam<IdeCase> {};

TEST_P(LinuxIdeDisk, GuestReadsTheWholeDiskAsTheHostWroteIt)
{
    const IdeCase &c = GetParam();
    std::string dir = make_temp_dir();
    std::string img = random_image(dir);
    RunResult h = run_program("/usr/bin/md5sum", {img});
    ASSERT_EQ(h.status, 0);
    std::string want = h.out.substr(0, 32);

    std::string out = boot_with_disk(c.word, img, c.append);
    ASSERT_THAT(out, HasSubstr("vexa: done")) << tail(out);
    EXPECT_THAT(out, HasSubstr(c.mode)) << tail(out);
    EXPECT_THAT(out, HasSubstr("vexa: md5 " + want)) << tail(out);
    EXPECT_THAT(out, Not(HasSubstr("failed"))) << tail(out);
}

INSTANTIATE_TEST_SUITE_P(Modes, LinuxIdeDisk,
                         ::testing::Values(IdeCase{"pc64", "", "vexa: mode dev1.0 XFER_MW_DMA_2"},
                                           IdeCase{"pc64", "libata.dma=0", "vexa: mode dev1.0 XFER_PIO_"},
                                           IdeCase{"pc32", "", "vexa: mode dev1.0 XFER_MW_DMA_2"},
                                           IdeCase{"pc32", "libata.dma=0", "vexa: mode dev1.0 XFER_PIO_"}),
                         [](const auto &info) {
                             return std::string(info.param.word) + (*info.param.append ? "Pio" : "Dma");
                         });

class LinuxIdeExt2 : public ::testing::TestWithParam<const char *> {};

TEST_P(LinuxIdeExt2, FileWrittenByTheGuestIsCleanOnTheHost)
{
    std::string dir = make_temp_dir();
    std::string tree = dir + "/tree", img = dir + "/ext2.img";
    ASSERT_EQ(run_program("/bin/mkdir", {tree}).status, 0);
    std::ofstream(tree + "/hello") << "made on the host\n";
    RunResult mk = run_program("/usr/sbin/mke2fs", {"-q", "-F", "-t", "ext2", "-d", tree, img, "8M"});
    ASSERT_EQ(mk.status, 0) << mk.err;

    std::string out = boot_with_disk(GetParam(), img, "vexa.ext2");
    ASSERT_THAT(out, HasSubstr("vexa: done")) << tail(out);
    EXPECT_THAT(out, HasSubstr("vexa: read made on the host")) << tail(out);
    EXPECT_THAT(out, HasSubstr("vexa: written")) << tail(out);
    EXPECT_THAT(out, Not(HasSubstr("failed"))) << tail(out);

    RunResult fsck = run_program("/usr/sbin/e2fsck", {"-fn", img});
    EXPECT_EQ(fsck.status, 0) << fsck.out << fsck.err;
    RunResult cat = run_program("/usr/sbin/debugfs", {"-R", "cat /file", img});
    ASSERT_EQ(cat.status, 0) << cat.err;
    std::string want;
    for (int i = 0; i < 2000; i++)
        want += "line " + std::to_string(i) + " written by the guest\n";
    EXPECT_EQ(cat.out, want);
}

INSTANTIATE_TEST_SUITE_P(Programs, LinuxIdeExt2, ::testing::Values("pc64", "pc32"));

} // namespace
