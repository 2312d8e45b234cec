// Debian's kernels use an IDE disk served by nbdkit through the NBD client:
// the guest's md5 of the disk against the host's, a file the guest writes
// into ext2 checked with e2fsprogs in what nbdkit holds, and a server error
// that reaches the guest as an I/O error while the program goes on.
#include "tests/support/guest_run.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <atomic>
#include <csignal>
#include <cstring>
#include <fstream>
#include <netinet/in.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using ::testing::HasSubstr;

std::string boot(const std::string &word, const std::string &drive, const std::string &append,
                 RunResult *result, std::string serial = "")
{
    return boot_linux(word, "initrd-ide-" + word + ".img", append, {"-hda", drive}, result, serial);
}

class LinuxNbdDisk : public ::testing::TestWithParam<const char *> {};

TEST_P(LinuxNbdDisk, GuestReadsTheWholeExportAsTheHostLoadedIt)
{
    std::string img = random_image(make_temp_dir() + "/disk.raw", 16 << 20, 0x9e3779b97f4a7c15ull);
    Nbdkit server({"file", img});

    RunResult r;
    std::string out = boot(GetParam(), server.drive(), "", &r);
    EXPECT_EQ(r.status, 0) << r.err;
    ASSERT_THAT(out, HasSubstr("vexa: done")) << tail(out);
    EXPECT_THAT(out, HasSubstr("vexa: md5 " + md5_of(img))) << tail(out);
    EXPECT_THAT(out, ::testing::Not(HasSubstr("failed"))) << tail(out);
}

// The guest writes a file into an ext2 file system on the export; what the
// server read back with nbdcopy passes e2fsck and holds the file.
TEST_P(LinuxNbdDisk, FileWrittenByTheGuestIsInTheServersDisk)
{
    std::string dir = make_temp_dir(), img = ext2_image(dir), back = dir + "/back.img";
    Nbdkit server({"file", img});

    RunResult r;
    std::string out = boot(GetParam(), server.drive(), "vexa.ext2", &r);
    EXPECT_EQ(r.status, 0) << r.err;
    ASSERT_THAT(out, HasSubstr("vexa: done")) << tail(out);
    EXPECT_THAT(out, HasSubstr("vexa: read made on the host")) << tail(out);
    EXPECT_THAT(out, HasSubstr("vexa: written")) << tail(out);

    RunResult c = run_program("/usr/bin/nbdcopy", {server.uri(), back}, 60);
    ASSERT_EQ(c.status, 0) << c.err;
    expect_ext2_file_written(back);
}

INSTANTIATE_TEST_SUITE_P(Programs, LinuxNbdDisk, ::testing::Values("pc64", "pc32"));

// Reads fail once the guest's drivers have found the disk: the start-up
// probe and the partition scan see a working disk, the guest's md5 of the
// whole disk an I/O error.
TEST(LinuxNbdDisk, ServerReadErrorReachesTheGuest)
{
    std::string dir = make_temp_dir(), trigger = dir + "/fail-reads", serial = dir + "/serial.txt";
    Nbdkit server({"--filter=error", "memory", "64M", "error=EIO", "error-pread-rate=100%",
                   "error-pread-file=" + trigger});
    std::atomic<bool> stop{false};
    std::thread watch([&] {
        for (int i = 0; i < 3000 && !stop; i++) {   // at most 300 s
            if (read_file(serial).find("vexa: mode") != std::string::npos) {
                std::ofstream(trigger) << "now\n";
                return;
            }
            usleep(20000);
        }
    });
    RunResult r;
    std::string out = boot("pc64", server.drive(), "", &r, serial);
    stop = true;
    watch.join();
    EXPECT_EQ(r.status, 0) << r.err;
    ASSERT_THAT(out, HasSubstr("vexa: done")) << tail(out);
    EXPECT_THAT(out, HasSubstr("I/O error, dev sda")) << tail(out);
    EXPECT_THAT(out, HasSubstr("Input/output error")) << tail(out);
}

} // namespace
