// Drives on the real programs' command lines: each refusal prints its
// message and ends the program with exit code 1.
#include "tests/support/test_support.h"
#include "tests/support/guest_run.h"

#include <arpa/inet.h>
#include <chrono>
#include <netinet/in.h>
#include <sys/socket.h>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

struct DriveCase {
    std::vector<std::string> args;
    const char *err;   // exact standard error
};

const DriveCase drive_cases[] = {
    {{"-drive", "if=ide,index=3,unit=1"}, "vexa: 'if=ide,index=3,unit=1' index cannot be used with bus and unit\n"},
    {{"-drive", "if=scsi,unit=7"}, "vexa: 'if=scsi,unit=7' unit 7 too big (max is 6)\n"},
    {{"-drive", "if=floppy,werror=stop"}, "werror is no supported by this format\n"},
    {{"-drive", "media=cdrom,cyls=100,heads=16,secs=63"},
     "vexa: 'media=cdrom,cyls=100,heads=16,secs=63' invalid physical CHS format\n"},
    {{"-drive", "if=ide,bogus=1"}, "vexa: unknown parameter 'bogus' in 'if=ide,bogus=1'\n"},
    {{"-drive", "format=?"}, "vexa: Supported formats: vcow vmdk cloop dmg bochs vpc vvfat vcow2 parallels nbd host_device raw\n"},
    {{"-hda", "/nonexistent/missing.img"}, "vexa: could not open disk image /nonexistent/missing.img\n"},
    {{"-drive", "file=/nonexistent/x.img,format=raw"}, "vexa: could not open disk image /nonexistent/x.img\n"},
};

TEST(DriveCli, RefusalsOnBothPrograms)
{
    for (const char *prog : {"vexa-pc64", "vexa-pc32"}) {
        for (const DriveCase &c : drive_cases) {
            RunResult r = run_program(program_path(prog), c.args, 20.0);
            EXPECT_EQ(r.status, 1) << prog << " " << c.args[1];
            EXPECT_EQ(r.err, c.err) << prog << " " << c.args[1];
        }
    }
}

// An NBD server that does not send the old-style greeting ends start-up like
// a closed port, within seconds: nbdkit in its default (new-style) mode, and
// a listener that accepts and says nothing.
TEST(DriveCli, NbdServersWithoutAnOldStyleGreetingAreRefused)
{
    Nbdkit newstyle({"memory", "1M"}, false);
    int silent = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0);
    ASSERT_EQ(listen(silent, 4), 0);
    getsockname(silent, reinterpret_cast<sockaddr *>(&a), &len);
    struct {
        std::string drive;
        const char *why;
    } cases[] = {
        {newstyle.drive(), "it must speak the old-style one (nbdkit: --oldstyle)\n"},
        {"nbd:127.0.0.1:" + std::to_string(ntohs(a.sin_port)), "no greeting from the server within 5 seconds\n"},
    };
    for (const char *prog : {"vexa-pc64", "vexa-pc32"}) {
        for (auto &c : cases) {
            auto start = std::chrono::steady_clock::now();
            RunResult r = run_program(program_path(prog),
                                      {"-drive", "file=" + c.drive, "-nographic", "-serial", "null",
                                       "-monitor", "null", "-parallel", "none"},
                                      60.0);
            double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            EXPECT_EQ(r.status, 1) << prog << " " << c.drive << ": " << r.err;
            EXPECT_NE(r.err.find(c.why), std::string::npos) << prog << ": " << r.err;
            EXPECT_NE(r.err.find("vexa: could not open disk image " + c.drive + "\n"), std::string::npos)
                << prog << ": " << r.err;
            EXPECT_LT(seconds, 30.0) << prog << " " << c.drive;
        }
    }
    close(silent);
}

// Good drives open and start-up goes on into the machine (until the time limit).
TEST(DriveCli, GoodDrivesOpenAndTheProgramGoesOn)
{
    std::string dir = make_temp_dir();
    std::string img = dir + "/x.img", iso = dir + "/y.iso";
    for (const std::string &p : {img, iso}) {
        int fd = open(p.c_str(), O_WRONLY | O_CREAT, 0644);
        ASSERT_EQ(ftruncate(fd, 1 << 20), 0);
        close(fd);
    }
    RunResult r = run_program(program_path("vexa-pc64"),
                              {"-hda", img, "-cdrom", iso, "-drive", "if=ide,file=" + img +
                               ",snapshot=off,cache=writeback", "-nographic", "-serial", "null",
                               "-monitor", "null", "-parallel", "none"},
                              2.0);
    EXPECT_NE(r.status, 1) << r.err;
    EXPECT_EQ(r.err.find("vexa:"), std::string::npos) << r.err;
}

// A vcow2 image of 1 MiB with 64 KiB clusters whose backing name is given.
static std::string vcow2_naming(const std::string &path, const std::string &backing)
{
    std::string f(4 * 65536, '\0');
    auto be = [&](size_t at, uint64_t v, int bytes) {
        for (int i = 0; i < bytes; i++)
            f[at + i] = (char)(v >> (8 * (bytes - 1 - i)));
    };
    f.replace(0, 4, "VFI\xfb");
    be(4, 2, 4);                     // version
    be(8, 72, 8);                    // backing name offset
    be(16, backing.size(), 4);
    be(20, 16, 4);                   // cluster bits
    be(24, 1 << 20, 8);              // disk size
    be(36, 1, 4);                    // L1 entries
    be(40, 65536, 8);                // L1 table
    be(48, 2 * 65536, 8);            // refcount table
    be(56, 1, 4);
    f.replace(72, backing.size(), backing);
    be(2 * 65536, 3 * 65536, 8);     // one refcount block
    for (int c = 0; c < 4; c++)
        be(3 * 65536 + 2 * c, 1, 2);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    EXPECT_EQ(write(fd, f.data(), f.size()), (ssize_t)f.size());
    close(fd);
    return path;
}

// An image that names itself, or two that name each other, is refused with
// a message: the program ends with exit code 1 instead of recursing.
TEST(DriveCli, BackingLoopsAreRefused)
{
    std::string dir = make_temp_dir();
    std::string self = vcow2_naming(dir + "/self.vc2", "self.vc2");
    std::string a = vcow2_naming(dir + "/a.vc2", dir + "/b.vc2");
    vcow2_naming(dir + "/b.vc2", "a.vc2");
    for (const char *prog : {"vexa-pc64", "vexa-pc32"}) {
        for (const std::string &img : {self, a}) {
            RunResult r = run_program(program_path(prog),
                                      {"-hda", img, "-nographic", "-serial", "null", "-monitor",
                                       "null", "-parallel", "none"},
                                      20.0);
            EXPECT_EQ(r.status, 1) << prog << " " << img;
            EXPECT_NE(r.err.find("loops back"), std::string::npos) << r.err;
            EXPECT_NE(r.err.find("vexa: could not open disk image " + img), std::string::npos)
                << r.err;
        }
    }
}

} // namespace
