// Debian's kernels mount a host folder shown as a FAT disk with their own
// vfat driver on an IDE disk and on the 2.88 MB floppy, read its files and
// long names, and with ":rw:" change it; the host folder must follow.
#include "tests/support/guest_run.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Replaces any file already there. The stream closes within the statement, so the data is in the
// file when the function returns.
void write_file(const std::string &path, const std::string &data)
{
    std::ofstream(path, std::ios::binary) << data;
}

// One boot: word picks kernel, initrd and program, and append ends the kernel command line. The
// drive argument is "fat:", prefix and folder joined, as in "fat:floppy:rw:" followed by the path.
struct VfatCase {
    const char *word;
    const char *drive;    // option for the disk
    const char *prefix;   // "fat:" options
    const char *append;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// VfatCase.
void PrintTo(const VfatCase &c, std::ostream *os)
{
    *os << c.word << " " << c.drive << " " << c.prefix << " \"" << c.append << "\"";
}

class LinuxVfat : public ::testing::TestWithParam<VfatCase> {};

// The folder is filled first, the guest then changes it through its FAT disk, and the host side is
// compared only after the program has ended.
TEST_P(LinuxVfat, GuestChangesReachTheHostFolder)
{
    const VfatCase &c = GetParam();
    std::string kernel = guest_file(std::string("vmlinuz-") + c.word);
    std::string initrd = guest_file(std::string("initrd-vfat-") + c.word + ".img");
    ASSERT_EQ(access(initrd.c_str(), R_OK), 0) << initrd << ": run scripts/fetch_guest.sh";
    std::string dir = make_temp_dir(), share = dir + "/share";
    // mkdir makes one level at a time, so parents come first; the empty string creates the share
    // folder itself.
    for (const char *d : {"", "/subdir", "/subdir/inner", "/deldir"})
        mkdir((share + d).c_str(), 0755);
    write_file(share + "/hello.txt", "hello\n");
    write_file(share + "/A long name, with spaces.txt", "long one\n");
    write_file(share + "/subdir/inner/deep.txt", "deep\n");
    write_file(share + "/rename-me.txt", "r\n");
    write_file(share + "/delete-me.txt", "d\n");
    write_file(share + "/deldir/x.txt", "x\n");
    // Lies beside the shared folder, to show at the end that the guest's writes stayed inside it.
    write_file(dir + "/outside.txt", "outside\n");
    std::string random(100000, '\0');
    // A fixed seed gives the same bytes in every run. The product wraps at 32 bits and bits 16 to
    // 23 are kept: the first step gives x = 3554416254, hence the byte 0xdc.
    uint32_t x = 12345;
    for (char &b : random)
        x = x * 1103515245 + 12345, b = (char)(x >> 16);
    write_file(share + "/random.bin", random);
    RunResult h = run_program("/usr/bin/md5sum", {share + "/random.bin"});
    // md5sum prints 32 hex digits before the file name.
    std::string md5 = h.out.substr(0, 32);

    std::string serial = dir + "/serial.txt";
    RunResult r = run_program(program_path(std::string("vexa-") + c.word),
                              {"-kernel", kernel, "-initrd", initrd, "-append",
                               std::string("console=ttyS0 quiet vexa.rw ") + c.append, c.drive,
                               std::string("fat:") + c.prefix + share, "-nographic", "-serial",
                               "file:" + serial, "-monitor", "none"},
                              300.0);
    EXPECT_EQ(r.status, 0) << r.err;
    std::string out = read_file(serial);
    ASSERT_THAT(out, HasSubstr("vexa: done")) << tail(out);
    EXPECT_THAT(out, HasSubstr("vexa: ls A long name, with spaces.txt|deldir|delete-me.txt|hello.txt|"
                               "random.bin|rename-me.txt|subdir|"))
        << tail(out);
    // The first "long" is the guest's label and "long one" the file's content; "deep deep" below
    // works the same way.
    EXPECT_THAT(out, HasSubstr("vexa: long long one")) << tail(out);
    EXPECT_THAT(out, HasSubstr("vexa: deep deep")) << tail(out);
    EXPECT_THAT(out, HasSubstr("vexa: md5 " + md5)) << tail(out);
    EXPECT_THAT(out, HasSubstr("vexa: unmounted")) << tail(out);
    // The kernel's own reports of the refused boot-sector writes are expected.
    EXPECT_THAT(out, Not(HasSubstr("vexa: modprobe"))) << tail(out);
    EXPECT_THAT(out, Not(HasSubstr("vexa: mount failed"))) << tail(out);
    EXPECT_THAT(out, Not(HasSubstr("can't"))) << tail(out);

    // %P prints paths relative to the share. The exact list also proves removals: delete-me.txt
    // and deldir are gone, and the old names rename-me.txt and subdir no longer appear. Capitals
    // sort before small letters here, which is byte order.
    RunResult sorted = run_program("/bin/sh", {"-c", "find '" + share + "' -mindepth 1 -printf '%P\\n' | sort"});
    EXPECT_EQ(sorted.out, "A long name, with spaces.txt\nRenamed by guest.txt\ncreated.txt\nhello.txt\n"
                          "newdir\nnewdir/nested\nnewdir/nested/inner.txt\nnumbers.txt\nrandom.bin\n"
                          "subdir2\nsubdir2/inner\nsubdir2/inner/deep.txt\n");
    EXPECT_EQ(read_file(share + "/hello.txt"), "hello\nappended\n");
    EXPECT_EQ(read_file(share + "/created.txt"), "made by the guest\n");
    // The content written as rename-me.txt must follow the file to its new name.
    EXPECT_EQ(read_file(share + "/Renamed by guest.txt"), "r\n");
    EXPECT_EQ(read_file(share + "/newdir/nested/inner.txt"), "inner\n");
    EXPECT_EQ(read_file(share + "/subdir2/inner/deep.txt"), "deep\n");
    std::string numbers;
    for (int i = 1; i <= 20000; i++)
        numbers += std::to_string(i) + "\n";
    EXPECT_TRUE(read_file(share + "/numbers.txt") == numbers);
    EXPECT_TRUE(read_file(share + "/random.bin") == random);
    EXPECT_EQ(read_file(dir + "/outside.txt"), "outside\n");
    // Exactly these three names may remain, so a helper file left beside the share fails the test.
    RunResult ls = run_program("/bin/ls", {dir});
    EXPECT_EQ(ls.out, "outside.txt\nserial.txt\nshare\n");
}

INSTANTIATE_TEST_SUITE_P(Disks, LinuxVfat,
                         ::testing::Values(VfatCase{"pc64", "-hda", "rw:", ""},
                                           VfatCase{"pc32", "-hda", "rw:", ""},
                                           VfatCase{"pc64", "-fda", "floppy:rw:", "vexa.floppy"},
                                           VfatCase{"pc32", "-fda", "floppy:rw:", "vexa.floppy"}),
                         [](const auto &info) {
                             // The second character of the option decides: "-hda" gives pc64Ide,
                             // "-fda" gives pc64Floppy. Names must be unique and hold no dashes,
                             // so the option itself cannot serve.
                             return std::string(info.param.word) + (info.param.drive[1] == 'h' ? "Ide" : "Floppy");
                         });

} // namespace
