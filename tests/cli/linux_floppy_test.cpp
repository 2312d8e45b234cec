// Debian's kernels use the floppy controller with their own floppy and vfat
// drivers: /dev/fd0 reads back as the image, FAT floppies of 720 KB, 1.44 and
// 2.88 MB mount and their files read back, and the file the guest writes is
// read back on the host by mtools and passes fsck.fat, with the file the
// guest did not touch unchanged.
#include "tests/support/guest_run.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fstream>
#include <unistd.h>

namespace {

using ::testing::HasSubstr;

// The 1.44 MB floppy is made by mtools; the 720 KB and 2.88 MB ones by
// mkfs.fat, which Linux must tell from a 1.44 MB disk by the data rate that
// reads it.
void floppy_round_trip(const std::string &prog, const std::string &word, int kb)
{
    std::string kernel = guest_file("vmlinuz-" + word);
    std::string initrd = guest_file("initrd-floppy-" + word + ".img");
    ASSERT_EQ(access(kernel.c_str(), R_OK), 0) << kernel << ": run scripts/fetch_guest.sh";
    ASSERT_EQ(access(initrd.c_str(), R_OK), 0) << initrd << ": run scripts/fetch_guest.sh";
    std::string dir = make_temp_dir();
    std::string img = dir + "/fd.img", hello = dir + "/hello.txt", serial = dir + "/serial.txt";
    std::string random = dir + "/random.bin";
    std::ofstream(hello) << "hello from the host\n";
    std::string bytes(kb * 512, '\0');   // half the disk, so the file reaches its far tracks
    uint32_t x = (uint32_t)kb;
    for (char &b : bytes)
        x = x * 1103515245 + 12345, b = (char)(x >> 16);
    std::ofstream(random, std::ios::binary) << bytes;
    if (kb == 1440)
        ASSERT_EQ(run_program("/usr/bin/mformat", {"-C", "-f", "1440", "-i", img, "::"}).status, 0);
    else
        ASSERT_EQ(run_program("/usr/sbin/mkfs.fat", {"-C", img, std::to_string(kb)}).status, 0);
    ASSERT_EQ(run_program("/usr/bin/mcopy", {"-i", img, hello, "::HELLO.TXT"}).status, 0);
    ASSERT_EQ(run_program("/usr/bin/mcopy", {"-i", img, random, "::RANDOM.BIN"}).status, 0);
    std::string md5 = run_program("/usr/bin/md5sum", {img}).out.substr(0, 32);
    std::string random_md5 = run_program("/usr/bin/md5sum", {random}).out.substr(0, 32);

    RunResult r = run_program("/usr/bin/taskset",
                              on_some_cpu(program_path(prog),
                                          {"-kernel", kernel, "-initrd", initrd, "-append",
                                           "console=ttyS0 quiet", "-nographic", "-serial",
                                           "file:" + serial, "-monitor", "none", "-fda", img}),
                              120.0);
    std::string out = read_file(serial);
    EXPECT_EQ(r.status, 0) << r.err;
    ASSERT_THAT(out, HasSubstr("vexa: floppy done")) << out.substr(out.size() > 3000 ? out.size() - 3000 : 0);
    EXPECT_THAT(out, HasSubstr("vexa: fd0 md5 " + md5 + "  /dev/fd0"));
    EXPECT_THAT(out, HasSubstr("vexa: hello says hello from the host"));
    EXPECT_THAT(out, HasSubstr("vexa: random md5 " + random_md5));
    EXPECT_THAT(out, HasSubstr("vexa: unmounted"));
    EXPECT_EQ(out.find("FLOPPY ERROR"), std::string::npos) << out;
    EXPECT_EQ(r.out.find("FLOPPY ERROR"), std::string::npos) << r.out;

    EXPECT_THAT(run_program("/usr/bin/mdir", {"-i", img, "::"}).out, HasSubstr("GUEST    TXT"));
    std::string want;
    for (int i = 1; i <= 3000; i++)
        want += std::to_string(i) + "\n";
    RunResult typed = run_program("/usr/bin/mtype", {"-i", img, "::GUEST.TXT"});
    EXPECT_TRUE(typed.out == want) << "GUEST.TXT: " << typed.out.size() << " bytes";
    std::string kept = dir + "/kept.bin";
    ASSERT_EQ(run_program("/usr/bin/mcopy", {"-n", "-i", img, "::RANDOM.BIN", kept}).status, 0);
    EXPECT_EQ(run_program("/usr/bin/md5sum", {kept}).out.substr(0, 32), random_md5);
    RunResult fsck = run_program("/usr/sbin/fsck.fat", {"-n", img});
    EXPECT_EQ(fsck.status, 0) << fsck.out << fsck.err;
}

TEST(LinuxFloppy, Pc64ReadsMountsAndWritesAFatFloppy) { floppy_round_trip("vexa-pc64", "pc64", 1440); }
TEST(LinuxFloppy, Pc32ReadsMountsAndWritesAFatFloppy) { floppy_round_trip("vexa-pc32", "pc32", 1440); }
TEST(LinuxFloppy, Pc64ReadsMountsAndWritesA720KbFloppy) { floppy_round_trip("vexa-pc64", "pc64", 720); }
TEST(LinuxFloppy, Pc32ReadsMountsAndWritesA720KbFloppy) { floppy_round_trip("vexa-pc32", "pc32", 720); }
TEST(LinuxFloppy, Pc64ReadsMountsAndWritesA288MbFloppy) { floppy_round_trip("vexa-pc64", "pc64", 2880); }
TEST(LinuxFloppy, Pc32ReadsMountsAndWritesA288MbFloppy) { floppy_round_trip("vexa-pc32", "pc32", 2880); }

}  // namespace
