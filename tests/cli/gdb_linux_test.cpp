// Debian's gdb debugs Debian's kernel in both programs, driven through
// pexpect by tests/gdb/linux_session.py: kernel entry, step, agreement with
// the monitor (registers, memory, status), Ctrl-C, a breakpoint the shell's
// sync reaches, register and memory writes, threads (two CPUs in vexa-pc64),
// detach and kill.
#include "tests/support/test_support.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace {

void debug_session(const std::string &prog, const std::string &word, int cpus)
{
    std::string guest = std::string(VEXA_SOURCE_DIR) + "/.deps/guest/";
    std::string kernel = guest + "vmlinuz-" + word, initrd = guest + "initrd-shell-" + word + ".img";
    ASSERT_EQ(access(kernel.c_str(), R_OK), 0) << kernel << ": run scripts/fetch_guest.sh";
    ASSERT_EQ(access(initrd.c_str(), R_OK), 0) << initrd << ": run scripts/fetch_guest.sh";
    RunResult r = run_program("/usr/bin/python3",
                              {std::string(VEXA_SOURCE_DIR) + "/tests/gdb/linux_session.py",
                               program_path(prog), kernel, initrd, std::to_string(cpus)},
                              900.0);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}

} // namespace

TEST(GdbLinux, Pc64KernelDebuggedFromEntryToKill)
{
    debug_session("vexa-pc64", "pc64", 2);
}

TEST(GdbLinux, Pc32KernelDebuggedFromEntryToKill)
{
    debug_session("vexa-pc32", "pc32", 1);
}
