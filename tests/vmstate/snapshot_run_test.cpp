// Snapshots on the real program: a counting guest (a stand-in BIOS, and a
// shell loop under Debian's kernel) on a vcow2 disk is saved over the
// monitor, listed, restored in the same process and at start-up in a new
// one, and deleted.
#include "block/block.h"
#include "block/vcow2.h"
#include "runtime/option_string.h"

#include "tests/support/guest_run.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <gtest/gtest.h>
#include <regex>
#include <thread>

namespace {

std::string guest(const std::string &name) { return std::string(VEXA_GUEST_DIR) + "/" + name; }

std::string make_vcow2(const std::string &path)
{
    if (!bdrv_format_by_name("vcow2"))
        vcow2_register();
    BlockFormat *fmt = bdrv_format_by_name("vcow2");
    CreationOption *opts = creation_options_parse("size=4M", fmt->creation_options, nullptr);
    EXPECT_EQ(bdrv_create_image(fmt, path.c_str(), opts), 0);
    creation_options_free(opts);
    return path;
}

// The program with its monitor on a loopback port and COM1 in a file.
struct Vm : MonitorVm {
    explicit Vm(std::vector<std::string> args) : MonitorVm("vexa-pc64", std::move(args)) {}
    // Counter lines printed so far.
    std::vector<unsigned> counts()
    {
        std::vector<unsigned> v;
        std::string s = serial_text();
        size_t pos = 0;
        for (size_t nl; (nl = s.find('\n', pos)) != std::string::npos; pos = nl + 1)
            v.push_back((unsigned)strtoul(s.substr(pos, nl - pos).c_str(), nullptr, 16));
        return v;
    }
    // Waits until at least n lines have been printed.
    std::vector<unsigned> wait_counts(size_t n)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        std::vector<unsigned> v;
        while ((v = counts()).size() < n && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return v;
    }
};

TEST(SnapshotRun, SaveListLoadDeleteAndStartFromSnapshot)
{
    std::string img = make_vcow2(make_temp_dir() + "/disk.vcow2");
    unsigned saved_last;
    // The stop may fall inside a line: the restored guest first prints what
    // the saved one had left of it.
    std::string partial;
    auto line = [](unsigned n) {
        char b[16];
        snprintf(b, sizeof b, "%08x\n", n);
        return std::string(b);
    };
    {
        Vm vm({"-bios", guest("snapshot_counter_bios.bin"), "-hda", img});
        ASSERT_GE(vm.sock, 0);
        vm.wait_counts(3);
        EXPECT_EQ(vm.cmd("stop"), "");
        saved_last = vm.counts().back();
        std::string text = vm.serial_text();
        partial = text.substr(text.rfind('\n') + 1);
        EXPECT_EQ(vm.cmd("savevm t1"), "");
        std::string list = vm.cmd("info snapshots");
        EXPECT_NE(list.find("Snapshot devices: ide0-hd0\r\n"), std::string::npos) << list;
        EXPECT_NE(list.find("Snapshot list (from ide0-hd0):"), std::string::npos) << list;
        EXPECT_NE(list.find("t1"), std::string::npos) << list;
        // The id stays when the name is saved again.
        EXPECT_EQ(vm.cmd("savevm t1"), "");
        std::string again = vm.cmd("info snapshots");
        EXPECT_EQ(again, list.substr(0, list.find("t1")) + again.substr(list.find("t1")));
        EXPECT_EQ(std::count(again.begin(), again.end(), '\n'), 4) << again;

        // Running on, then back to the saved point.
        EXPECT_EQ(vm.cmd("c"), "");
        size_t before = vm.counts().size();
        std::vector<unsigned> v = vm.wait_counts(before + 3);
        ASSERT_GT(v.back(), saved_last + 2);
        // Stopped, so that nothing the running guest prints comes between.
        EXPECT_EQ(vm.cmd("stop"), "");
        size_t mark = vm.serial_text().size();
        EXPECT_EQ(vm.cmd("loadvm t1"), "");
        EXPECT_EQ(vm.cmd("info status"), "VM status: paused\r\n");
        EXPECT_EQ(vm.cmd("c"), "");
        std::string next = line(saved_last + 1).substr(partial.size()) + line(saved_last + 2);
        EXPECT_TRUE(vm.wait_serial(next, 20, mark));
        EXPECT_EQ(vm.serial_text().substr(mark, next.size()), next);
        EXPECT_EQ(vm.cmd("loadvm nosuch"), "Could not find snapshot 'nosuch' on device 'ide0-hd0'\r\n");
        EXPECT_EQ(vm.cmd("info status"), "VM status: running\r\n");
    }
    {
        Vm vm({"-bios", guest("snapshot_counter_bios.bin"), "-hda", img, "-loadvm", "t1"});
        ASSERT_GE(vm.sock, 0);
        std::string next = line(saved_last + 1).substr(partial.size()) + line(saved_last + 2);
        EXPECT_TRUE(vm.wait_serial(next, 20));
        EXPECT_EQ(vm.serial_text().substr(0, next.size()), next);
        EXPECT_EQ(vm.cmd("delvm t1"), "");
        std::string list = vm.cmd("info snapshots");
        EXPECT_EQ(list.find("t1"), std::string::npos) << list;
        EXPECT_EQ(std::count(list.begin(), list.end(), '\n'), 3) << list;
    }
    RunResult r = run_program(program_path("vexa-pc64"),
                              {"-bios", guest("snapshot_counter_bios.bin"), "-hda", img, "-loadvm", "t1",
                               "-nographic", "-serial", "null", "-monitor", "null", "-parallel", "none"},
                              10.0);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("t1"), std::string::npos) << r.err;
}

// Without a drive, or with only a raw one (no image that holds snapshots),
// every command says so, and the raw image is left as it was.
TEST(SnapshotRun, NoSnapshotImageRefusesEveryCommand)
{
    std::string raw = make_temp_dir() + "/disk.img";
    std::ofstream(raw, std::ios::binary) << std::string(1 << 20, 'r');
    std::string before = md5_of(raw);
    for (bool with_raw : {false, true}) {
        std::vector<std::string> args = {"-bios", guest("snapshot_counter_bios.bin")};
        if (with_raw)
            args.insert(args.end(), {"-hda", raw});
        Vm vm(args);
        ASSERT_GE(vm.sock, 0);
        EXPECT_EQ(vm.cmd("savevm a"), "No block device can accept snapshots\r\n") << with_raw;
        EXPECT_EQ(vm.cmd("loadvm a"), "No block device supports snapshots\r\n") << with_raw;
        EXPECT_EQ(vm.cmd("delvm a"), "No block device supports snapshots\r\n") << with_raw;
        EXPECT_EQ(vm.cmd("info snapshots"), "No available block device supports snapshots\r\n") << with_raw;
    }
    EXPECT_EQ(md5_of(raw), before);
}

// Sets CMOS byte 0x40, which the stand-in BIOSes wait on, with the VM stopped
// so that the guest's own index writes cannot come between.
void set_cmos_flag(Vm &vm, int value)
{
    EXPECT_EQ(vm.cmd("stop"), "");
    EXPECT_EQ(vm.cmd("o /b 0x70 0x40"), "");
    EXPECT_EQ(vm.cmd("o /b 0x71 " + std::to_string(value)), "");
    EXPECT_EQ(vm.cmd("c"), "");
}

// Two saves while the guest waits must not keep its translated routine from
// being dropped when the guest rewrites it: the second run shows the new code.
TEST(SnapshotRun, CodeRewrittenAfterTwoSavesRunsAnew)
{
    std::string img = make_vcow2(make_temp_dir() + "/disk.vcow2");
    Vm vm({"-bios", guest("snapshot_code_rewrite_bios.bin"), "-hda", img});
    ASSERT_GE(vm.sock, 0);
    ASSERT_TRUE(vm.wait_serial("A\n", 20)) << vm.serial_text();
    EXPECT_EQ(vm.cmd("savevm a"), "");
    EXPECT_EQ(vm.cmd("savevm b"), "");
    set_cmos_flag(vm, 1);
    EXPECT_TRUE(vm.wait_serial("\n", 20, 2));
    EXPECT_EQ(vm.serial_text(), "A\nB\n");
}

// The guest reads sector 0, writes it back one up and prints what it read,
// once per change of the CMOS flag. After "loadvm" the disk is as it was at
// the save, so the round after the save prints the same byte again.
TEST(SnapshotRun, DiskSectorIsRestoredWithTheVm)
{
    std::string img = make_vcow2(make_temp_dir() + "/disk.vcow2");
    Vm vm({"-bios", guest("snapshot_ide_sector_bios.bin"), "-hda", img});
    ASSERT_GE(vm.sock, 0);
    ASSERT_TRUE(vm.wait_serial("00\n", 20)) << vm.serial_text();
    EXPECT_EQ(vm.cmd("savevm s"), "");
    set_cmos_flag(vm, 1);
    ASSERT_TRUE(vm.wait_serial("01\n", 20)) << vm.serial_text();
    EXPECT_EQ(vm.cmd("loadvm s"), "");
    set_cmos_flag(vm, 2);
    EXPECT_TRUE(vm.wait_serial("\n", 20, 6));
    EXPECT_EQ(vm.serial_text(), "00\n01\n01\n");
}

// A shell loop under Debian's kernel counts on COM1. The count after a
// restore, in the same process and at start-up, goes on from the last line
// before the save (a line cut short by the stop is finished), and RAM reads
// the same after "savevm" and after "loadvm".
TEST(SnapshotRun, LinuxShellLoopResumesItsCount)
{
    std::string dir = make_temp_dir();
    std::string img = make_vcow2(dir + "/disk.vcow2");
    std::vector<std::string> args = linux_script_args(
        "pc64", "initrd-marker-pc64.img",
        "/bin/busybox --install -s /bin; i=0; while :; do i=$((i+1)); echo vexa-count $i; usleep 50000; done");
    args.insert(args.end(), {"-m", "128", "-hda", img});
    // The console ends its lines with CR LF.
    auto no_cr = [](std::string s) {
        s.erase(std::remove(s.begin(), s.end(), '\r'), s.end());
        return s;
    };
    // What follows the last complete line: the count that must come next.
    auto next_expected = [](const std::string &out, std::string *partial) {
        size_t nl = out.rfind('\n');
        *partial = out.substr(nl + 1);
        size_t at = out.rfind("vexa-count ", nl);
        return strtoul(out.c_str() + at + 11, nullptr, 10) + 1;
    };
    unsigned long next;
    std::string partial;
    {
        MonitorVm vm("vexa-pc64", args);
        ASSERT_GE(vm.sock, 0);
        ASSERT_TRUE(vm.wait_serial("vexa-count 5\r\n", 120)) << tail(vm.serial_text());
        EXPECT_EQ(vm.cmd("stop"), "");
        next = next_expected(no_cr(vm.serial_text()), &partial);
        EXPECT_EQ(vm.cmd("savevm t1", 60), "");
        EXPECT_EQ(vm.cmd("pmemsave 0 0x8000000 \"" + dir + "/saved.ram\""), "");
        std::string list = vm.cmd("info snapshots");
        std::regex row("\r\n1 +t1 +[0-9.]+[KMG]? +[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9:]{8} +[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}\r\n");
        EXPECT_TRUE(std::regex_search(list, row)) << list;
        EXPECT_EQ(list.find("00:00:00.000"), std::string::npos) << "VM clock: " << list;
        EXPECT_EQ(vm.cmd("savevm t1", 60), "");
        std::string again = vm.cmd("info snapshots");
        EXPECT_TRUE(std::regex_search(again, row)) << again;
        EXPECT_EQ(std::count(again.begin(), again.end(), '\n'), 4) << again;

        EXPECT_EQ(vm.cmd("c"), "");
        ASSERT_TRUE(vm.wait_serial("vexa-count " + std::to_string(next + 20) + "\r\n", 60));
        EXPECT_EQ(vm.cmd("stop"), "");
        EXPECT_EQ(vm.cmd("loadvm t1", 60), "");
        EXPECT_EQ(vm.cmd("info status"), "VM status: paused\r\n");
        EXPECT_EQ(vm.cmd("pmemsave 0 0x8000000 \"" + dir + "/loaded.ram\""), "");
        EXPECT_TRUE(read_file(dir + "/saved.ram") == read_file(dir + "/loaded.ram"));
        size_t mark = vm.serial_text().size();
        EXPECT_EQ(vm.cmd("c"), "");
        ASSERT_TRUE(vm.wait_serial("\n", 30, mark + 1));
        std::string resumed = partial + no_cr(vm.serial_text().substr(mark));
        EXPECT_EQ(resumed.substr(0, resumed.find('\n') + 1), "vexa-count " + std::to_string(next) + "\n")
            << tail(vm.serial_text());
    }
    {
        args.insert(args.end(), {"-loadvm", "t1"});
        MonitorVm vm("vexa-pc64", args);
        ASSERT_GE(vm.sock, 0);
        ASSERT_TRUE(vm.wait_serial("\n", 30));
        std::string resumed = partial + no_cr(vm.serial_text());
        EXPECT_EQ(resumed.substr(0, resumed.find('\n') + 1), "vexa-count " + std::to_string(next) + "\n")
            << tail(vm.serial_text());
        EXPECT_EQ(vm.cmd("delvm t1", 60), "");
        std::string list = vm.cmd("info snapshots");
        EXPECT_EQ(list.find("t1"), std::string::npos) << list;
        EXPECT_EQ(std::count(list.begin(), list.end(), '\n'), 3) << list;
    }
}

} // namespace
