// Debian's kernels read a TMP105 on the PIIX4 SMBus with their own i2c-piix4
// and lm75 drivers, in the test builds of both programs that carry one. The
// host changes the temperature while the guest reads it; the guest's high
// limit reaches the chip and ALERT goes active above it.
#include "tests/support/test_support.h"

#include <gtest/gtest.h>
#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace {

std::string read_file(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Writes a sibling file and renames it over the target. The rename replaces the name in one step,
// so a reader polling the path finds the old text or the whole new one. The temporary stream
// closes at the end of its statement, so the text is flushed before the rename.
void write_file(const std::string &path, const std::string &text)
{
    std::ofstream(path + ".tmp") << text;
    rename((path + ".tmp").c_str(), path.c_str());
}

// Returns void because the ASSERT macros inside leave by a plain return. Such a failure ends this
// helper, and the calling test has nothing left to do after it.
void read_sensor(const std::string &prog, const std::string &word)
{
    std::string guest = std::string(VEXA_SOURCE_DIR) + "/.deps/guest/";
    std::string kernel = guest + "vmlinuz-" + word;
    std::string modules = guest + "i2c-modules-" + word;
    std::string busybox = guest + (word == "pc64" ? "pkg-busybox-amd64" : "pkg-busybox-i386") + "/bin/busybox";
    for (const std::string &f : {kernel, modules + "/lm75.ko", busybox})
        ASSERT_EQ(access(f.c_str(), R_OK), 0) << f << ": run scripts/fetch_guest.sh";

    std::string dir = make_temp_dir();
    ASSERT_EQ(system(("mkdir -p " + dir + "/tree/lib/i2c && cp " + modules + "/*.ko " + dir +
                      "/tree/lib/i2c/").c_str()), 0);
    std::string initrd = dir + "/initrd.img";
    ASSERT_EQ(system(("python3 " + std::string(VEXA_SOURCE_DIR) + "/scripts/make_initramfs.py " +
                      busybox + " " + initrd + " --init " + VEXA_SOURCE_DIR +
                      "/tests/guests/tmp105_lm75_init.sh --tree " + dir + "/tree").c_str()), 0);

    std::string serial = dir + "/serial.txt";
    std::string temp = dir + "/temperature";
    write_file(temp, "25000");
    // The child process inherits this variable. It is set, and the first temperature written,
    // before the host thread and the program start. The values are thousandths of a degree: 25000
    // is 25 degrees.
    setenv("VEXA_TMP105_FILE", temp.c_str(), 1);

    // Answers the guest's progress on the serial line.
    std::atomic<bool> done{false};
    // Each new temperature waits for the guest's line about the step before: T1= brings -500 and
    // MAX= brings 35000. Changing the value on a timer instead could alter it before the guest had
    // read the old one.
    std::thread host([&] {
        int step = 0;
        while (!done && step < 2) {
            std::string out = read_file(serial);
            if (step == 0 && out.find("T1=") != std::string::npos) {
                write_file(temp, "-500");
                step = 1;
            } else if (step == 1 && out.find("MAX=") != std::string::npos) {
                write_file(temp, "35000");
                step = 2;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    RunResult r = run_program(program_path(prog),
                              {"-kernel", kernel, "-initrd", initrd, "-append", "console=ttyS0 quiet",
                               "-nographic", "-serial", "file:" + serial, "-monitor", "none"},
                              300.0);
    // A guest that stops early leaves the thread below step 2, where this flag is what ends its
    // loop, so it must be set before the join. No ASSERT stands between the thread's start and the
    // join, since destroying a joinable thread terminates the process.
    done = true;
    host.join();
    unsetenv("VEXA_TMP105_FILE");

    std::string out = read_file(serial);
    std::string tail = out.substr(out.size() > 3000 ? out.size() - 3000 : 0);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(out.find("BUS=SMBus PIIX4 adapter at b100"), std::string::npos) << tail;
    EXPECT_NE(out.find("T1=25000"), std::string::npos) << tail;
    EXPECT_NE(out.find("T2=-500"), std::string::npos) << tail;
    EXPECT_NE(out.find("MAX=30000"), std::string::npos) << tail;
    EXPECT_NE(out.find("T3=35000"), std::string::npos) << tail;
    EXPECT_NE(out.find("VEXA-TMP105-DONE"), std::string::npos) << tail;
    // Active low: above the guest's 30 degree limit (0x1E00) ALERT goes to 0.
    size_t hot = r.err.find("tmp105: set 35000\n");
    ASSERT_NE(hot, std::string::npos) << r.err;
    // The search starts at the 35000 message, so an ALERT line printed before that change can't
    // satisfy it.
    EXPECT_NE(r.err.find("tmp105: ALERT=0 T_HIGH=1e00\n", hot), std::string::npos) << r.err;
}

} // namespace

TEST(Tmp105Guest, Pc64ReadsTheSensorThroughLm75)
{
    read_sensor("vexa-pc64-tmp105", "pc64");
}

TEST(Tmp105Guest, Pc32ReadsTheSensorThroughLm75)
{
    read_sensor("vexa-pc32-tmp105", "pc32");
}
