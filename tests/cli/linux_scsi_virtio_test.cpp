// Debian's kernels read and write SCSI disks behind the LSI adapter (their
// sym53c8xx driver with sd_mod and sr_mod) and virtio-blk disks (virtio_pci,
// virtio_blk): the guest's md5 of each disk against the host's, an ext2 file
// written by the guest checked with e2fsprogs, and a file read from an ISO.
#include "tests/support/guest_run.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Boots the kernel with the drive options given; the serial output.
std::string boot(const std::string &word, const std::vector<std::string> &drives, const std::string &append)
{
    // Each drive text becomes two arguments, so {"file=a,if=scsi"} turns into "-drive"
    // "file=a,if=scsi", in the order the caller lists them.
    std::vector<std::string> args;
    for (const std::string &d : drives) {
        args.push_back("-drive");
        args.push_back(d);
    }
    RunResult r;
    std::string out = boot_linux(word, "initrd-disk-" + word + ".img", append, args, &r);
    // Both checks are EXPECTs, so the serial text still reaches the caller, whose own checks then
    // show how far the guest got.
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.err, Not(HasSubstr("lsi_scsi: error"))) << r.err;
    return out;
}

// Takes the serial text first and the image second. Without "vexa: done" the ASSERT leaves this
// helper before the image is examined, since a guest that stopped halfway says nothing useful
// about the file system.
void expect_ext2_written(const std::string &out, const std::string &img)
{
    ASSERT_THAT(out, HasSubstr("vexa: done")) << tail(out);
    EXPECT_THAT(out, HasSubstr("vexa: read made on the host")) << tail(out);
    EXPECT_THAT(out, HasSubstr("vexa: written")) << tail(out);
    EXPECT_THAT(out, Not(HasSubstr("failed"))) << tail(out);
    expect_ext2_file_written(img);
}

// The parameter is the word that selects the kernel and initrd, "pc64" or "pc32".
class LinuxScsi : public ::testing::TestWithParam<const char *> {};

TEST_P(LinuxScsi, DisksOnIdsZeroAndThreeReadAsTheHostWroteThem)
{
    std::string dir = make_temp_dir();
    // The sizes tell the disks apart later: 16 << 20 bytes are 32768 sectors of 512 bytes, 3 << 20
    // are 6144. Different seeds keep the two checksums different as well.
    std::string a = random_image(dir + "/a.img", 16 << 20, 0x9e3779b97f4a7c15ull);
    std::string b = random_image(dir + "/b.img", 3 << 20, 0x2545f4914f6cdd1dull);
    std::string out = boot(GetParam(), {"file=" + a + ",if=scsi,unit=0", "file=" + b + ",if=scsi,unit=3"},
                           "vexa.mods=sym53c8xx,sd_mod vexa.disks=sda,sdb");
    ASSERT_THAT(out, HasSubstr("vexa: done")) << tail(out);
        // PCI vendor and device ID of the LSI 53C895A, the adapter the sym53c8xx driver has to
        // bind to.
        EXPECT_THAT(out, HasSubstr("0x1000:0x0012")) << tail(out);
    // A Linux SCSI address reads host:channel:id:lun. The text starts at the colon, so the host
    // number is left open while id 0 here and id 3 below are fixed.
    EXPECT_THAT(out, HasSubstr(":0:0:0 VEXA VEXA HARDDISK")) << tail(out);
    EXPECT_THAT(out, HasSubstr(":0:3:0 VEXA VEXA HARDDISK")) << tail(out);
    // The kernel probes the two disks in parallel, so either may become sda.
    std::string big = out.find("vexa: size sdb 32768") != std::string::npos ? "sdb" : "sda";
    // If sdb reports 32768 sectors, big is sdb and small is sda. If neither disk has that size,
    // big falls back to sda and the next check fails.
    std::string small = big == "sda" ? "sdb" : "sda";
    EXPECT_THAT(out, HasSubstr("vexa: size " + big + " 32768")) << tail(out);
    EXPECT_THAT(out, HasSubstr("vexa: size " + small + " 6144")) << tail(out);
    // md5sum prints two spaces and "-" after the sum of its standard input; the disk's name
    // follows. Tying the sum to the name found by size proves that each id delivers its own image.
    EXPECT_THAT(out, HasSubstr("vexa: md5 " + md5_of(a) + "  - " + big)) << tail(out);
    EXPECT_THAT(out, HasSubstr("vexa: md5 " + md5_of(b) + "  - " + small)) << tail(out);
    EXPECT_THAT(out, Not(HasSubstr("failed"))) << tail(out);
}

TEST_P(LinuxScsi, FileWrittenIntoExt2IsCleanOnTheHost)
{
    std::string dir = make_temp_dir();
    std::string img = ext2_image(dir);
    std::string out = boot(GetParam(), {"file=" + img + ",if=scsi"}, "vexa.mods=sym53c8xx,sd_mod vexa.ext2");
    expect_ext2_written(out, img);
}

TEST_P(LinuxScsi, IsoOnTheScsiCdRomMountsAndReads)
{
    std::string dir = make_temp_dir();
    std::string tree = dir + "/iso", iso = dir + "/cd.iso";
    ASSERT_EQ(run_program("/bin/mkdir", {tree}).status, 0);
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before xorriso reads the tree.
    std::ofstream(tree + "/hello") << "read from the disc\n";
    RunResult mk = run_program("/usr/bin/xorriso", {"-as", "mkisofs", "-quiet", "-o", iso, tree});
    ASSERT_EQ(mk.status, 0) << mk.err;
    // A CD-ROM needs sr_mod in place of sd_mod, and its device is sr0 rather than sda.
    std::string out = boot(GetParam(), {"file=" + iso + ",if=scsi,media=cdrom"},
                           "vexa.mods=sym53c8xx,sr_mod vexa.disks=sr0 vexa.iso");
    ASSERT_THAT(out, HasSubstr("vexa: done")) << tail(out);
    EXPECT_THAT(out, HasSubstr(":0:0:0 VEXA VEXA CD-ROM")) << tail(out);
    // The first "read" belongs to the guest's message, the rest is the content of /hello on the
    // disc.
    EXPECT_THAT(out, HasSubstr("vexa: read read from the disc")) << tail(out);
    EXPECT_THAT(out, Not(HasSubstr("failed"))) << tail(out);
}

// A disk hot-added with pci_add goes behind the adapter the same command
// makes (the second one, host1), not onto the boot-time adapter's bus, where
// no adapter looks for it.
TEST_P(LinuxScsi, DiskOfAPciAddBelongsToItsNewAdapter)
{
    std::string word = GetParam();
    std::string dir = make_temp_dir();
    // This disk exists only to occupy the boot-time adapter, so that the added disk has a wrong
    // bus it could land on.
    std::string boot_disk = random_image(dir + "/boot.img", 2 << 20, 0x9e3779b97f4a7c15ull);
    std::string hot = ext2_image(dir);
    MonitorVm vm("vexa-" + word,
                 {"-kernel", guest_file("vmlinuz-" + word), "-initrd", guest_file("initrd-disk-" + word + ".img"),
                  "-append", "console=ttyS0 quiet vexa.mods=sym53c8xx,sd_mod vexa.disks=sdb vexa.hotplug vexa.ext2",
                  "-net", "none", "-drive", "file=" + boot_disk + ",if=scsi"});
    // The disk may be added only after this message. By then the guest has started with the boot
    // disk alone, and the added one is expected under the name sdb given in vexa.disks.
    ASSERT_TRUE(vm.wait_serial("vexa: waiting", 180)) << tail(vm.serial_text());
    EXPECT_THAT(vm.cmd("pci_add auto storage if=scsi,file=" + hot), HasSubstr("OK domain 0, bus 0"));
    std::string block = vm.cmd("info block");
    // The number after "scsi" is the bus. Neither drive names a unit, so both are hd0, and only
    // the bus number shows which adapter each belongs to.
    EXPECT_THAT(block, HasSubstr("scsi1-hd0: type=hd removable=0 file=" + hot)) << block;
    EXPECT_THAT(block, HasSubstr("scsi0-hd0: type=hd removable=0 file=" + boot_disk)) << block;
    ASSERT_TRUE(vm.wait_serial("vexa: done", 240)) << tail(vm.serial_text());
    // The text is fetched again after the exit so that the checks below see the complete output.
    EXPECT_EQ(vm.wait_exit(60), 0);
    std::string out = vm.serial_text();
    EXPECT_THAT(out, HasSubstr("vexa: scsi 0:0:0:0 VEXA VEXA HARDDISK")) << tail(out);
    EXPECT_THAT(out, HasSubstr("vexa: scsi 1:0:0:0 VEXA VEXA HARDDISK")) << tail(out);
    expect_ext2_written(out, hot);
    // The same size and seed produce the same bytes again, so equal sums show that the guest's
    // writes went to the added disk and left the boot disk as it was.
    EXPECT_EQ(md5_of(boot_disk), md5_of(random_image(dir + "/again.img", 2 << 20, 0x9e3779b97f4a7c15ull)));
}

// Without a name generator the instances are numbered: /0 is pc64 and /1 is pc32.
INSTANTIATE_TEST_SUITE_P(Programs, LinuxScsi, ::testing::Values("pc64", "pc32"));

class LinuxVirtioBlk : public ::testing::TestWithParam<const char *> {};

TEST_P(LinuxVirtioBlk, TwoDrivesAtTheirSlotsHaveTheImagesSizeAndContent)
{
    std::string dir = make_temp_dir();
    std::string a = random_image(dir + "/a.img", 16 << 20, 0x9e3779b97f4a7c15ull);
    // 5 << 20 bytes are 10240 sectors of 512 bytes, the size expected for vdb.
    std::string b = random_image(dir + "/b.img", 5 << 20, 0x2545f4914f6cdd1dull);
    // addr sets the PCI slot: 6 must appear in the guest as 0000:00:06.0 and 9 as 0000:00:09.0.
    std::string out = boot(GetParam(), {"file=" + a + ",if=virtio,addr=6", "file=" + b + ",if=virtio,addr=9"},
                           "vexa.mods=virtio_pci,virtio_blk vexa.disks=vda,vdb");
    ASSERT_THAT(out, HasSubstr("vexa: done")) << tail(out);
    // 0x1af4:0x1001 is the PCI ID of a virtio block device with the legacy interface.
    EXPECT_THAT(out, HasSubstr("vexa: pci 0000:00:06.0 0x1af4:0x1001")) << tail(out);
    EXPECT_THAT(out, HasSubstr("vexa: pci 0000:00:09.0 0x1af4:0x1001")) << tail(out);
    EXPECT_THAT(out, HasSubstr("vexa: size vda 32768")) << tail(out);
    EXPECT_THAT(out, HasSubstr("vexa: size vdb 10240")) << tail(out);
    // Unlike the SCSI test, this one fixes the names: the disk in the lower slot must be vda and
    // the other vdb.
    EXPECT_THAT(out, HasSubstr("vexa: md5 " + md5_of(a) + "  - vda")) << tail(out);
    EXPECT_THAT(out, HasSubstr("vexa: md5 " + md5_of(b) + "  - vdb")) << tail(out);
    EXPECT_THAT(out, Not(HasSubstr("failed"))) << tail(out);
}

TEST_P(LinuxVirtioBlk, FileWrittenIntoExt2IsCleanOnTheHost)
{
    std::string dir = make_temp_dir();
    std::string img = ext2_image(dir);
    std::string out = boot(GetParam(), {"file=" + img + ",if=virtio"}, "vexa.mods=virtio_pci,virtio_blk vexa.disks=vda vexa.ext2");
    expect_ext2_written(out, img);
}

INSTANTIATE_TEST_SUITE_P(Programs, LinuxVirtioBlk, ::testing::Values("pc64", "pc32"));

} // namespace
