// Every device model's state, as it stands after reset and after a guest
// used it, loads into a fresh machine of the same kind: a table of device
// sets (each family alone and all at once) is migrated between two real
// processes and saved and restored with savevm/loadvm, untouched and after
// Debian's kernel loaded their drivers, on both programs.
#include "block/block.h"
#include "block/vcow2.h"
#include "runtime/option_string.h"

#include "tests/support/guest_run.h"

#include <algorithm>
#include <cstdlib>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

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

std::string make_raw(const std::string &path)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    EXPECT_EQ(ftruncate(fd, 1 << 20), 0);
    close(fd);
    return path;
}

// The program with its monitor on a loopback port and stderr in a file; no
// sound reaches the host.
struct Vm : MonitorVm {
    Vm(const std::string &prog, std::vector<std::string> args)
        : MonitorVm(prog, (setenv("VEXA_AUDIO_DRV", "none", 1), std::move(args)), {.stderr_to_file = true})
    {
    }
    std::string cmd(const std::string &line, int seconds = 60)
    {
        std::string plain;
        for (char c : MonitorVm::cmd(line, seconds))
            if (c != '\r')
                plain += c;
        return plain;
    }
};

std::string incoming(int port) { return "tcp:127.0.0.1:" + std::to_string(port); }

// The arguments of one device set; disk images are made in dir.
using Args = std::vector<std::string>;

Args sound(const std::string &) { return {"-soundhw", "all"}; }

Args nics(const std::string &)
{
    Args a = {"-net", "user"};
    for (const char *m : {"ne2k_pci", "i82551", "i82557b", "i82559er", "rtl8139", "e1000", "pcnet", "virtio"})
        a.insert(a.end(), {"-net", std::string("nic,model=") + m});
    return a;
}

Args usb_devices(const std::string &dir)
{
    Args a = {"-usb"};
    for (std::string d : {"tablet", "mouse", "keyboard", "wacom-tablet", "bt", "serial::null"})
        a.insert(a.end(), {"-usbdevice", d});
    a.insert(a.end(), {"-usbdevice", "disk:" + make_raw(dir + "/usb.raw")});
    return a;
}

Args usb(const std::string &dir)
{
    Args a = usb_devices(dir);
    a.insert(a.end(), {"-usbdevice", "net:model=usb", "-net", "user"});
    return a;
}

Args disks(const std::string &dir)
{
    // Snapshots are taken on every fixed disk: these take them too.
    return {"-drive", "file=" + make_vcow2(dir + "/scsi.vcow2") + ",if=scsi",
            "-drive", "file=" + make_vcow2(dir + "/virtio.vcow2") + ",if=virtio",
            "-fda", make_raw(dir + "/fd.raw"), "-cdrom", make_raw(dir + "/cd.raw")};
}

Args watchdogs(const std::string &) { return {"-watchdog", "i6300esb"}; }

Args display_and_virtio(const std::string &) { return {"-vga", "vmware", "-balloon", "virtio", "-virtioconsole", "null"}; }

// All but the USB NIC: the PCI ones take the 8 NIC slots.
Args everything(const std::string &dir)
{
    Args a;
    for (auto *f : {sound, nics, usb_devices, disks, watchdogs, display_and_virtio}) {
        Args part = f(dir);
        a.insert(a.end(), part.begin(), part.end());
    }
    return a;
}

// The ISA machine: the ISA NIC, the ISA cards (the Ultrasound's ports are
// the NIC's) and the other watchdog.
Args isa_machine(const std::string &)
{
    return {"-M", "isapc", "-net", "nic,model=ne2k_isa", "-net", "user", "-soundhw", "sb16,adlib,cs4231a,pcspk",
            "-watchdog", "ib700"};
}

struct DeviceSet {
    const char *name;
    Args (*args)(const std::string &dir);
};

const DeviceSet device_sets[] = {
    {"Sound", sound}, {"Nics", nics}, {"Usb", usb}, {"Disks", disks},
    {"Watchdog", watchdogs}, {"DisplayAndVirtio", display_and_virtio}, {"Everything", everything},
    {"IsaMachine", isa_machine},
};

struct Case {
    const char *prog;
    DeviceSet set;
};

void PrintTo(const Case &c, std::ostream *os) { *os << c.prog << " " << c.set.name; }

class DeviceSets : public ::testing::TestWithParam<Case> {};

// With the stand-in BIOS the guest never touches a device: each is saved as
// it stands after reset. The receiver takes the stream and the savevm image
// loads back in the same process.
TEST_P(DeviceSets, UntouchedStateMigratesAndReloads)
{
    const Case &c = GetParam();
    std::string dir = make_temp_dir();
    Args args = {"-bios", std::string(VEXA_GUEST_DIR) + "/snapshot_counter_bios.bin", "-m", "32"};
    // The first fixed disk holds the saved state.
    Args src_args = args, dst_args = args;
    src_args.insert(src_args.end(), {"-hda", make_vcow2(dir + "/src.vcow2")});
    dst_args.insert(dst_args.end(), {"-hda", make_vcow2(dir + "/dst.vcow2")});
    std::string src_dir = dir + "/src", dst_dir = dir + "/dst";
    mkdir(src_dir.c_str(), 0755);
    mkdir(dst_dir.c_str(), 0755);
    Args src_devices = c.set.args(src_dir), dst_devices = c.set.args(dst_dir);
    src_args.insert(src_args.end(), src_devices.begin(), src_devices.end());
    dst_args.insert(dst_args.end(), dst_devices.begin(), dst_devices.end());
    int port = free_port();
    dst_args.insert(dst_args.end(), {"-incoming", incoming(port)});
    Vm src(c.prog, src_args);
    Vm dst(c.prog, dst_args);
    ASSERT_GE(src.sock, 0) << read_file(src.err);
    ASSERT_GE(dst.sock, 0) << read_file(dst.err);
    ASSERT_TRUE(src.wait_serial("\n", 30));
    EXPECT_EQ(src.cmd("migrate " + incoming(port)), "");
    EXPECT_EQ(src.cmd("info migrate"), "Migration status: completed\n");
    EXPECT_TRUE(wait_until([&] { return dst.cmd("info status") == "VM status: running\n"; }, 20s))
        << read_file(dst.err);
    EXPECT_EQ(read_file(dst.err).find("load of migration failed"), std::string::npos) << read_file(dst.err);

    EXPECT_EQ(src.cmd("cont"), "");
    EXPECT_EQ(src.cmd("savevm s"), "");
    EXPECT_EQ(src.cmd("loadvm s"), "");
    EXPECT_EQ(src.cmd("info status"), "VM status: running\n");
}

// The highest "COUNT n" line of a console text, 0 when none.
unsigned last_count(const std::string &text)
{
    unsigned last = 0;
    for (size_t at = 0; (at = text.find("COUNT ", at)) != std::string::npos; at += 6)
        if (at == 0 || text[at - 1] == '\n')
            last = std::max(last, (unsigned)strtoul(text.c_str() + at + 6, nullptr, 10));
    return last;
}

class DevicesProbedByLinux : public ::testing::TestWithParam<const char *> {};

// Debian's kernel loads the driver of every device present (so each is
// reset, programmed and, for the disks and NICs, used), then counts on COM1:
// the destination takes the stream and counts on, and savevm/loadvm reload
// the same state.
TEST_P(DevicesProbedByLinux, EveryDeviceMigratesAndReloads)
{
    std::string prog = GetParam(), word = prog.substr(5);
    std::string kernel = std::string(VEXA_SOURCE_DIR) + "/.deps/guest/vmlinuz-" + word;
    std::string initrd = std::string(VEXA_SOURCE_DIR) + "/.deps/guest/initrd-devices-" + word + ".img";
    ASSERT_EQ(access(initrd.c_str(), R_OK), 0) << initrd << ": run scripts/fetch_guest.sh";
    std::string dir = make_temp_dir(), src_dir = dir + "/src", dst_dir = dir + "/dst";
    mkdir(src_dir.c_str(), 0755);
    mkdir(dst_dir.c_str(), 0755);
    auto args = [&](const std::string &d) {
        Args a = {"-m", "256", "-kernel", kernel, "-initrd", initrd, "-append",
                  "console=ttyS0 quiet cryptomgr.notests", "-hda", make_vcow2(d + "/hda.vcow2")};
        Args devices = everything(d);
        a.insert(a.end(), devices.begin(), devices.end());
        return a;
    };
    int port = free_port();
    Args dst_args = args(dst_dir);
    dst_args.insert(dst_args.end(), {"-incoming", incoming(port), "-S"});
    Vm src(prog, args(src_dir));
    Vm dst(prog, dst_args);
    ASSERT_GE(src.sock, 0) << read_file(src.err);
    ASSERT_GE(dst.sock, 0) << read_file(dst.err);
    // A loaded host takes minutes to boot the kernel.
    ASSERT_TRUE(wait_until([&] { return last_count(read_file(src.serial)) >= 2; }, 400s)) << read_file(src.serial);
    std::string probed = read_file(src.serial);
    EXPECT_NE(probed.find("vexa: probed"), std::string::npos) << probed;
    EXPECT_EQ(src.cmd("migrate " + incoming(port), 300), "");
    EXPECT_EQ(src.cmd("info migrate"), "Migration status: completed\n");
    EXPECT_EQ(read_file(dst.err).find("load of migration failed"), std::string::npos) << read_file(dst.err);
    std::string before = read_file(src.serial);
    unsigned last = last_count(before);
    EXPECT_EQ(dst.cmd("cont"), "");
    EXPECT_TRUE(wait_until([&] { return last_count(read_file(dst.serial)) > last + 1; }, 60s))
        << read_file(dst.serial);

    EXPECT_EQ(src.cmd("savevm s", 300), "");
    EXPECT_EQ(src.cmd("loadvm s", 300), "");
    EXPECT_EQ(src.cmd("cont"), "");
    EXPECT_TRUE(wait_until([&] { return last_count(read_file(src.serial)) > last + 1; }, 60s))
        << read_file(src.serial);
}

INSTANTIATE_TEST_SUITE_P(Programs, DevicesProbedByLinux, ::testing::Values("vexa-pc64", "vexa-pc32"));

std::vector<Case> all_cases()
{
    std::vector<Case> v;
    for (const char *p : {"vexa-pc64", "vexa-pc32"})
        for (const DeviceSet &s : device_sets)
            v.push_back({p, s});
    return v;
}

std::string case_name(const ::testing::TestParamInfo<Case> &i)
{
    return std::string(i.param.prog + 5) + i.param.set.name;
}

INSTANTIATE_TEST_SUITE_P(Programs, DeviceSets, ::testing::ValuesIn(all_cases()), case_name);

}  // namespace
