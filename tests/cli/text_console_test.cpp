// Text consoles in the real program: a Linux boot log through a large text
// console with no display adapter, and a size text that gives no cells.
#include "tests/support/test_support.h"

#include <gtest/gtest.h>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace {

std::string read_whole(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

} // namespace

// The early console keeps writing the whole log to the first port (the
// text console); the second port is the kernel's console and gets the marker.
// noapic keeps the boot off the I/O APIC timer check, which a loaded host
// can make fail; the consoles are what this test is about.
TEST(TextConsoleCli, Pc32BootLogRunsThroughALargeTextConsoleWithoutAnAdapter)
{
    std::string guest = std::string(VEXA_SOURCE_DIR) + "/.deps/guest/";
    std::string kernel = guest + "vmlinuz-pc32", initrd = guest + "initrd-marker-pc32.img";
    ASSERT_EQ(access(kernel.c_str(), R_OK), 0) << kernel << ": run scripts/fetch_guest.sh";
    std::string file = make_temp_dir() + "/ttyS1.txt";
    RunResult r = run_program(program_path("vexa-pc32"),
                              {"-nographic", "-vga", "none", "-monitor", "none", "-serial", "vc:1024x768",
                               "-serial", "file:" + file, "-kernel", kernel, "-initrd", initrd, "-append",
                               "earlycon=uart8250,io,0x3f8,115200 keep_bootcon console=ttyS1 noapic"},
                              300.0);
    std::string out = read_whole(file);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(out.find("VEXA-BOOT-OK"), std::string::npos) << out.substr(out.size() > 2000 ? out.size() - 2000 : 0);
}

TEST(TextConsoleCli, ASizeWithoutCellsIsRefused)
{
    RunResult r = run_program(program_path("vexa-pc64"), {"-nographic", "-monitor", "none", "-serial", "vc:4x4"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Invalid text console size '4x4'"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("could not open serial device 'vc:4x4'"), std::string::npos) << r.err;
}
