// Boots Debian's Linux kernels (amd64 on vexa-pc64, 686 on vexa-pc32) with a
// busybox initramfs that prints a marker and powers the machine off.
// scripts/fetch_guest.sh puts them under .deps/guest.
#include "tests/support/test_support.h"

#include <gtest/gtest.h>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace {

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

void boot_to_marker(const std::string &prog, const std::string &word)
{
    std::string kernel = guest_file("vmlinuz-" + word);
    std::string initrd = guest_file("initrd-marker-" + word + ".img");
    ASSERT_EQ(access(kernel.c_str(), R_OK), 0) << kernel << ": run scripts/fetch_guest.sh";
    ASSERT_EQ(access(initrd.c_str(), R_OK), 0) << initrd << ": run scripts/fetch_guest.sh";
    std::string serial = make_temp_dir() + "/serial.txt";
    RunResult r = run_program(program_path(prog),
                              {"-kernel", kernel, "-initrd", initrd, "-append", "console=ttyS0",
                               "-nographic", "-serial", "file:" + serial, "-monitor", "none"},
                              300.0);
    std::string out = read_file(serial);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(out.find("Linux version"), std::string::npos);
    EXPECT_NE(out.find("VEXA-BOOT-OK"), std::string::npos) << out.substr(out.size() > 3000 ? out.size() - 3000 : 0);
    EXPECT_NE(out.find("reboot: Power down"), std::string::npos);
}

} // namespace

TEST(LinuxBoot, Pc64BootsTheAmd64KernelToItsInitAndPowersOff)
{
    boot_to_marker("vexa-pc64", "pc64");
}

TEST(LinuxBoot, Pc32BootsThe686KernelToItsInitAndPowersOff)
{
    boot_to_marker("vexa-pc32", "pc32");
}
