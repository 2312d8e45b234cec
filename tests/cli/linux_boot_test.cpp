// Boots Debian's Linux kernels (amd64 on vexa-pc64, 686 on vexa-pc32) with a
// busybox initramfs that prints a marker and powers the machine off.
// scripts/fetch_guest.sh puts them under .deps/guest.
#include "tests/support/guest_run.h"

#include <gtest/gtest.h>
#include <algorithm>
#include <chrono>
#include <signal.h>
#include <string>
#include <thread>
#include <vector>
#include <unistd.h>

namespace {

// Returns the console text.
std::string boot_to_marker(const std::string &prog, const std::string &word, std::vector<std::string> extra = {})
{
    std::string kernel = guest_file("vmlinuz-" + word);
    std::string initrd = guest_file("initrd-marker-" + word + ".img");
    if (access(kernel.c_str(), R_OK) != 0 || access(initrd.c_str(), R_OK) != 0) {
        ADD_FAILURE() << kernel << ", " << initrd << ": run scripts/fetch_guest.sh";
        return "";
    }
    std::string serial = make_temp_dir() + "/serial.txt";
    // A loaded host can miss the kernel's 40 ms check of the timer
    // line, and its fallback routes then hang the 686 kernel.
    std::vector<std::string> args = {"-kernel", kernel, "-initrd", initrd, "-append", "console=ttyS0",
                                     "-nographic", "-serial", "file:" + serial, "-monitor", "none"};
    args.insert(args.begin(), extra.begin(), extra.end());
    RunResult r = run_program(program_path(prog), args, 300.0);
    std::string out = read_file(serial);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(out.find("Linux version"), std::string::npos);
    EXPECT_NE(out.find("VEXA-BOOT-OK"), std::string::npos) << out.substr(out.size() > 3000 ? out.size() - 3000 : 0);
    EXPECT_NE(out.find("reboot: Power down"), std::string::npos);
    return out;
}

// The Pentium II and III models take the 686 kernel to its init on either
// program, with the local APIC the firmware's tables describe in use.
void check_p6_models(const char *prog)
{
    for (const char *model : {"pentium2", "pentium3"}) {
        SCOPED_TRACE(model);
        std::string out = boot_to_marker(prog, "pc32", {"-cpu", model});
        EXPECT_EQ(out.find("WARNING:"), std::string::npos) << out;
        EXPECT_NE(out.find("Using IOAPIC for interrupt routing"), std::string::npos) << out;
    }
}

// Boots with the marker image's busybox running `script` as init (through the
// kernel command line) and returns the console text. The crypto self-tests
// are skipped: they add many seconds and test nothing of ours; so is the
// kernel's 40 ms check of the timer line, as in boot_to_marker.
std::string run_init_script(const std::string &prog, const std::string &word, std::vector<std::string> extra,
                            const std::string &script)
{
    std::string kernel = guest_file("vmlinuz-" + word);
    std::string initrd = guest_file("initrd-marker-" + word + ".img");
    if (access(kernel.c_str(), R_OK) != 0 || access(initrd.c_str(), R_OK) != 0) {
        ADD_FAILURE() << kernel << ", " << initrd << ": run scripts/fetch_guest.sh";
        return "";
    }
    std::string serial = make_temp_dir() + "/serial.txt";
    std::vector<std::string> args = {"-kernel", kernel, "-initrd", initrd, "-append",
                                     "console=ttyS0 quiet cryptomgr.notests no_timer_check rdinit=/bin/busybox -- sh -c \"" +
                                         script + "\"",
                                     "-nographic", "-serial", "file:" + serial, "-monitor", "none"};
    args.insert(args.begin(), extra.begin(), extra.end());
    RunResult r = run_program(program_path(prog), args, 400.0);   // a loaded host: several minutes
    EXPECT_EQ(r.status, 0) << prog << ": " << r.err;
    std::string out = read_file(serial);
    out.erase(std::remove(out.begin(), out.end(), '\r'), out.end());   // the console writes CR LF
    return out;
}

// -smp N: the firmware finds every CPU, Linux brings them all up, and a
// busybox loop pinned to each CPU (taskset) runs there and finishes.
void check_smp(const char *prog, const char *word, int cpus)
{
    const std::string script =
        "busybox mkdir -p /proc /dev; busybox mount -t proc p /proc; busybox mount -t devtmpfs d /dev; "
        "n=$(busybox grep -c ^processor /proc/cpuinfo); busybox echo CPUS=$n; i=0; "
        "while [ $i -lt $n ]; do busybox taskset $(busybox printf %x $((1<<i))) busybox sh -c "
        "'j=0; while [ $j -lt 2000 ]; do j=$((j+1)); done; set -- $(busybox cat /proc/self/stat); "
        "busybox echo LOOP-ON-${39}' & i=$((i+1)); done; wait; busybox echo LOOPS-DONE; busybox poweroff -f";
    std::string out = run_init_script(prog, word, {"-smp", std::to_string(cpus)}, script);
    EXPECT_NE(out.find("CPUS=" + std::to_string(cpus) + "\n"), std::string::npos) << out;
    for (int i = 0; i < cpus; i++)
        EXPECT_NE(out.find("LOOP-ON-" + std::to_string(i) + "\n"), std::string::npos) << "CPU " << i << "\n" << out;
    EXPECT_NE(out.find("LOOPS-DONE"), std::string::npos) << out;
}

// The instruction counter takes the kernel to init.
void check_icount(const char *prog, const char *word, const char *icount)
{
    std::string out = run_init_script(prog, word, {"-icount", icount}, "busybox echo ICOUNT-INIT; busybox poweroff -f");
    EXPECT_NE(out.find("ICOUNT-INIT"), std::string::npos) << out;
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

TEST(LinuxBoot, Pc32PentiumTwoAndThreeModelsBootToInit) { check_p6_models("vexa-pc32"); }
TEST(LinuxBoot, Pc64PentiumTwoAndThreeModelsBootThe686KernelToInit) { check_p6_models("vexa-pc64"); }
TEST(LinuxBoot, Pc64TwoCpusEachRunALoopPinnedToThem) { check_smp("vexa-pc64", "pc64", 2); }
TEST(LinuxBoot, Pc32TwoCpusEachRunALoopPinnedToThem) { check_smp("vexa-pc32", "pc32", 2); }
TEST(LinuxBoot, Pc64FourCpusEachRunALoopPinnedToThem) { check_smp("vexa-pc64", "pc64", 4); }
TEST(LinuxBoot, Pc32FourCpusEachRunALoopPinnedToThem) { check_smp("vexa-pc32", "pc32", 4); }
TEST(LinuxBoot, Pc32EightCpusEachRunALoopPinnedToThem) { check_smp("vexa-pc32", "pc32", 8); }
TEST(LinuxBoot, Pc64EightCpusEachRunALoopPinnedToThem) { check_smp("vexa-pc64", "pc64", 8); }
TEST(LinuxBoot, Pc32FixedInstructionCounterBootsToInit) { check_icount("vexa-pc32", "pc32", "2"); }
TEST(LinuxBoot, Pc64AdaptiveInstructionCounterBootsToInit) { check_icount("vexa-pc64", "pc64", "auto"); }

namespace {

// A host that stops running the program (here SIGSTOP for 200 ms, 20 times,
// letting it run 5 ms between) while the kernel checks its timer route: the
// check counts ticks in a delay measured on the time-stamp counter, and it
// must still pass, so the kernel keeps the working route and boots.
class LinuxStalledHost : public ::testing::TestWithParam<const char *> {};

TEST_P(LinuxStalledHost, TimerCheckPassesAndTheKernelBoots)
{
    std::string prog = GetParam(), word = prog.substr(5);
    std::string kernel = guest_file("vmlinuz-" + word);
    std::string initrd = guest_file("initrd-marker-" + word + ".img");
    ASSERT_EQ(access(initrd.c_str(), R_OK), 0) << initrd << ": run scripts/fetch_guest.sh";
    // loglevel=7 shows the check's "..TIMER" line on the console.
    MonitorVm vm(prog, {"-m", "128", "-kernel", kernel, "-initrd", initrd, "-append", "console=ttyS0 loglevel=7"});
    ASSERT_GE(vm.sock, 0);
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(300);
    while (vm.serial_text().find("..TIMER") == std::string::npos && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_NE(vm.serial_text().find("..TIMER"), std::string::npos) << vm.serial_text();
    for (int i = 0; i < 20; i++) {
        kill(vm.pid, SIGSTOP);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        kill(vm.pid, SIGCONT);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(vm.wait_serial("VEXA-BOOT-OK", 300)) << vm.serial_text();
    EXPECT_EQ(vm.serial_text().find("MP-BIOS bug"), std::string::npos) << vm.serial_text();
}

INSTANTIATE_TEST_SUITE_P(Programs, LinuxStalledHost, ::testing::Values("vexa-pc64", "vexa-pc32"));

}  // namespace
