// Debian's kernel mounts ext2 file systems that fill dynamic and fixed VHD
// images (written after the published layout by a script, not by vexa) on
// an IDE disk, writes a file, and libvhdi reads the image back: the disk is
// as large as the footer says, whatever its geometry covers.
#include "tests/support/guest_run.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fstream>

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class LinuxVhd : public ::testing::TestWithParam<const char *> {};

TEST_P(LinuxVhd, Ext2OverTheWholeDiskMountsAndIsWritten)
{
    std::string word = GetParam();
    for (const char *kind : {"dynamic", "fixed"}) {
        std::string dir = make_temp_dir();
        std::string tree = dir + "/tree", raw = dir + "/disk.raw", img = dir + "/disk.vhd";
        ASSERT_EQ(run_program("/bin/mkdir", {tree}).status, 0);
        std::ofstream(tree + "/hello") << "made on the host\n";
        // 64 MiB: the geometry (963/8/17) covers 130968 of its 131072 sectors.
        RunResult mk = run_program("/usr/sbin/mke2fs", {"-q", "-F", "-t", "ext2", "-d", tree, raw, "64M"});
        ASSERT_EQ(mk.status, 0) << mk.err;
        RunResult vhd = run_program("/usr/bin/python3",
                                    {std::string(VEXA_SOURCE_DIR) + "/tests/formats/make_vhd.py", raw, img, kind});
        ASSERT_EQ(vhd.status, 0) << vhd.err;
        RunResult r;
        std::string out = boot_linux(word, "initrd-disk-" + word + ".img", "vexa.ext2",
                                     {"-drive", "file=" + img + ",if=ide"}, &r);
        EXPECT_EQ(r.status, 0) << r.err;
        ASSERT_THAT(out, HasSubstr("vexa: done")) << kind << tail(out);
        EXPECT_THAT(out, HasSubstr("vexa: read made on the host")) << kind << tail(out);
        EXPECT_THAT(out, HasSubstr("vexa: written")) << kind << tail(out);
        EXPECT_THAT(out, Not(HasSubstr("failed"))) << kind << tail(out);
        RunResult back = run_program("/usr/bin/python3",
                                     {"-c",
                                      "import pyvhdi, sys\nf = pyvhdi.file()\nf.open(sys.argv[1])\n"
                                      "open(sys.argv[2], 'wb').write(f.read_buffer(f.get_media_size()))\n",
                                      img, raw});
        ASSERT_EQ(back.status, 0) << back.err;
        SCOPED_TRACE(kind);
        expect_ext2_file_written(raw);
    }
}

INSTANTIATE_TEST_SUITE_P(Programs, LinuxVhd, ::testing::Values("pc64", "pc32"));

}  // namespace
