// A Multiboot ELF kernel of our own reports the information block it was
// handed over COM1, then powers the machine off.
#include "tests/support/test_support.h"

#include <gtest/gtest.h>
#include <fstream>
#include <sstream>

TEST(Multiboot, KernelReportsItsInformationBlock)
{
    std::string kernel = std::string(VEXA_GUEST_DIR) + "/multiboot_info.bin";
    for (const char *prog : {"vexa-pc64", "vexa-pc32"}) {
        SCOPED_TRACE(prog);
        std::string serial = make_temp_dir() + "/serial.txt";
        RunResult r = run_program(program_path(prog),
                                  {"-kernel", kernel, "-append", "hello mb", "-m", "64",
                                   "-nographic", "-serial", "file:" + serial, "-monitor", "none"},
                                  60.0);
        std::ifstream f(serial);
        std::stringstream ss;
        ss << f.rdbuf();
        std::string out = ss.str();
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(out.find("magic=2BADB002"), std::string::npos) << out;
        EXPECT_NE(out.find("flags=0000004F"), std::string::npos);
        EXPECT_NE(out.find("lower=00000280"), std::string::npos);
        EXPECT_NE(out.find("upper=00010000"), std::string::npos);   // 64 MiB in KiB
        EXPECT_NE(out.find("multiboot_info.bin hello mb"), std::string::npos);
        EXPECT_NE(out.find("END"), std::string::npos);
    }
}

// A kernel whose load segment covers the default places of the information
// block, map, command line and the boot ROM's stack: they move past it, and
// the kernel runs intact and finds its command line.
TEST(Multiboot, LowKernelOverTheDefaultPlacesRunsIntact)
{
    std::string kernel = std::string(VEXA_GUEST_DIR) + "/multiboot_low.bin";
    for (const char *prog : {"vexa-pc64", "vexa-pc32"}) {
        SCOPED_TRACE(prog);
        std::string serial = make_temp_dir() + "/serial.txt";
        RunResult r = run_program(program_path(prog),
                                  {"-kernel", kernel, "-append", "low kernel", "-m", "64", "-nographic",
                                   "-serial", "file:" + serial, "-monitor", "none"},
                                  60.0);
        std::ifstream f(serial);
        std::stringstream ss;
        ss << f.rdbuf();
        std::string out = ss.str();
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(out.find("intact=00000001"), std::string::npos) << out;
        EXPECT_NE(out.find("above=00000001"), std::string::npos) << out;
        EXPECT_EQ(out.find("mmap=00000000"), std::string::npos) << out;
        EXPECT_NE(out.find("multiboot_low.bin low kernel"), std::string::npos) << out;
        EXPECT_NE(out.find("END"), std::string::npos) << out;
    }
}
