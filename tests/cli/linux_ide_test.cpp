// Debian's kernels read and write an IDE disk with their own ata_piix driver:
// the guest's md5 of the whole disk (bus-master DMA, then PIO) against the
// host's, and a file written into ext2 checked with e2fsprogs on the host.
#include "tests/support/guest_run.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Boots the kernel with IMG as the first IDE disk; the serial output.
std::string boot_with_disk(const std::string &word, const std::string &img, const std::string &append)
{
    RunResult r;
    std::string out = boot_linux(word, "initrd-ide-" + word + ".img", append, {"-hda", img}, &r);
    EXPECT_EQ(r.status, 0) << r.err;
    return out;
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
    std::string img = random_image(dir + "/disk.img", 16 << 20, 0x9e3779b97f4a7c15ull);
    std::string want = md5_of(img);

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
    std::string img = ext2_image(make_temp_dir());

    std::string out = boot_with_disk(GetParam(), img, "vexa.ext2");
    ASSERT_THAT(out, HasSubstr("vexa: done")) << tail(out);
    EXPECT_THAT(out, HasSubstr("vexa: read made on the host")) << tail(out);
    EXPECT_THAT(out, HasSubstr("vexa: written")) << tail(out);
    EXPECT_THAT(out, Not(HasSubstr("failed"))) << tail(out);
    expect_ext2_file_written(img);
}

INSTANTIATE_TEST_SUITE_P(Programs, LinuxIdeExt2, ::testing::Values("pc64", "pc32"));

} // namespace
