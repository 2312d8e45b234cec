// PCI and drive hot-plug from the monitor of the real programs: each row's
// messages, refusals that leave no drive behind, and Debian's kernel reading
// disks and a network card added while it runs (its PCI bus scanned again
// from the guest).
#include "tests/support/test_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <algorithm>
#include <fstream>
#include <sstream>

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A file that can't be opened gives an empty string, not an error, so a guest that never wrote its
// serial log shows up as a failed match in the caller.
std::string read_file(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// The monitor's output, carriage returns and line-editor echo removed: only
// the lines that do not hold the prompt.
std::string replies(const std::string &raw)
{
    std::string out, line;
    std::istringstream in(raw);
    while (std::getline(in, line)) {
        // The carriage returns go first because expected replies such as "slot 31 empty\n" are
        // matched with their line ending, and a leftover CR before the newline would defeat them.
        line.erase(std::remove(line.begin(), line.end(), '\r'), line.end());
        // A typed command is echoed on the prompt's line, so dropping that line keeps the
        // command's own text, file names included, from being taken for a reply.
        if (line.find("(vexa)") == std::string::npos)
            out += line + "\n";
    }
    return out;
}

// Writes mib MiB of one repeated byte: 3 gives 3 << 20 = 3145728 bytes. The cast comes before the
// shift so the size is computed as size_t. The temporary stream closes at the end of its
// statement, so the data is in the file before the path is handed to a program.
std::string image(const std::string &dir, const std::string &name, int mib, char fill)
{
    std::string path = dir + "/" + name;
    std::ofstream(path, std::ios::binary) << std::string((size_t)mib << 20, fill);
    return path;
}

TEST(HotplugMonitor, RowsPrintTheirMessagesAndLeaveNoDriveBehind)
{
    std::string dir = make_temp_dir();
    std::string a = image(dir, "a.img", 1, 'a'), b = image(dir, "b.img", 1, 'b');
    // The rows form one session and their order matters. A refused row must not use up a slot: the
    // two cards take 4 and 5, and after the refusals the SCSI controller still gets 6, which the
    // later drive_add rows name. Addresses are hexadecimal, so 1f is reported as slot 31.
    const char *lines[] = {
        "pci_add auto nic",                                   // slot 4
        "pci_add auto nic model=pcnet",                       // slot 5
        "pci_add auto nic model=?",
        "pci_add auto nic model=bogus",
        "pci_add 1 nic",
        "pci_add 40 nic",
        "pci_add zz nic",
        "pci_add auto storage file=A",
        "pci_add auto storage if=ide,file=A",
        "pci_add auto storage if=virtio",
        "pci_add auto storage if=virtio,file=A,addr=9",
        "pci_add auto bogus",
        "pci_add auto storage if=scsi",                        // slot 6, no disks
        "pci_add pci_addr=8 storage if=virtio,file=A",         // slot 8
        "pci_del 1f",
        "pci_del 4",
        "drive_add 1f if=scsi,file=B",
        "drive_add 4 if=scsi,file=B,unit=1",
        "drive_add 6 if=ide,file=B",
        "drive_add 6 if=scsi,file=B,unit=1",
        "drive_add 6 if=scsi,file=B,unit=1",
        "info block",
        "info status",
        "quit",
    };
    std::string script;
    for (const char *l : lines) {
        std::string s = l;
        // A and B stand for the image paths, known only at run time. The first match of each in a
        // row is replaced, so "drive_add 6 if=scsi,file=B,unit=1" keeps its unit option after the
        // path.
        for (auto [from, to] : {std::pair<std::string, std::string>{"file=A", "file=" + a}, {"file=B", "file=" + b}})
            if (size_t at = s.find(from); at != std::string::npos)
                s.replace(at, from.size(), to);
        script += s + "\n";
    }
    std::ofstream(dir + "/script") << script;
    // The shell is there to redirect the script into the monitor's standard input. The last row,
    // quit, ends the program with status 0 well before the 60 second limit.
    RunResult r = run_program("/bin/sh", {"-c", program_path("vexa-pc64") +
                                                    " -nographic -serial none -net none -monitor stdio < " + dir +
                                                    "/script"},
                              60.0);
    ASSERT_EQ(r.status, 0) << r.err;
    std::string out = replies(r.out);
    // Most refusals are two lines, the reason and then "failed to add" with the options given.
    // Entries that would go on with an image path stop at "file=", since the directory differs per
    // run. Only presence is checked, not order.
    const char *want[] = {
        "OK domain 0, bus 0, slot 4, function 0\n",
        "OK domain 0, bus 0, slot 5, function 0\n",
        "Unsupported NIC model: ?\nfailed to add model=?\n",
        "Unsupported NIC model: bogus\nfailed to add model=bogus\n",
        "slot 1 in use\nfailed to add \n",
        "Invalid pci address\nfailed to add \n",
        "no if= specified\nfailed to add file=",
        "type ide not a hotpluggable PCI device.\nfailed to add if=ide,file=",
        "virtio requires a backing file/device.\nfailed to add if=virtio\n",
        "Parameter addr not supported\nfailed to add if=virtio,file=",
        "invalid type: bogus\nfailed to add \n",
        "OK domain 0, bus 0, slot 6, function 0\n",
        "OK domain 0, bus 0, slot 8, function 0\n",
        "slot 31 empty\n",
        "no pci device with address 1f\n",
        "no SCSI controller at 4\n",
        "Can't hot-add drive to type 0\n",
        "OK bus 0, unit 1\n",
        "VM status: running\n",
    };
    for (const char *w : want)
        EXPECT_THAT(out, HasSubstr(w)) << out;
    // The duplicate unit made no second drive; every refused drive is gone.
    EXPECT_EQ(out.find("OK bus 0, unit 1\n"), out.rfind("OK bus 0, unit 1\n")) << out;
    EXPECT_THAT(out, HasSubstr("virtio0: type=hd removable=0 file=" + a)) << out;
    EXPECT_THAT(out, HasSubstr("scsi0-hd1: type=hd removable=0 file=" + b)) << out;
    // In the "info block" listing a drive with an image has both ": type=" and " file=". Just
    // virtio0 and scsi0-hd1 may remain, so a drive kept by any refused row would raise the count
    // above 2.
    size_t drives = 0;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);)
        if (line.find(": type=") != std::string::npos && line.find(" file=") != std::string::npos)
            drives++;
    EXPECT_EQ(drives, 2u) << out;
}

// A stand-in BIOS sees each hot-plug event in the GPE block and the slot
// bitmaps, with the SCI on IRQ 9, and ejects what is signalled down.
TEST(HotplugGuest, EjectedFunctionsLeaveNoDeviceDriveOrClientAndResetReboots)
{
    std::string dir = make_temp_dir();
    std::string img = image(dir, "v.img", 1, 'v');
    std::string serial = dir + "/serial.txt", fifo = dir + "/mon";
    // w PATTERN N polls the serial log every 0.1 s until PATTERN has occurred N times, and gives
    // up after about 30 s so that a lost event ends in a failed comparison, not a hang. grep -o
    // with wc counts occurrences, because the guest writes its reports without line breaks.
    std::string wait = "w() { i=0; until [ \"$(grep -o \"$1\" " + serial +
                       " 2>/dev/null | wc -l)\" -ge $2 ] || [ $i -gt 300 ]; do sleep 0.1; i=$((i+1)); done; }; ";
    // Descriptor 3 holds the pipe's write end open for the whole session; without it the monitor
    // would see end of input after the first echo. Each command waits for the guest's answer to
    // the one before, which fixes the order of the serial log. The final wait passes on the
    // program's exit status.
    std::string cmd = wait + "mkfifo " + fifo + " && (" + program_path("vexa-pc64") + " -bios " +
                      std::string(VEXA_GUEST_DIR) + "/hotplug_eject.bin -nographic -net user -serial file:" + serial +
                      " -monitor stdio < " + fifo + " & pid=$!; exec 3>" + fifo + "; w R 1; " +
                      "echo 'pci_add auto storage if=virtio,file=" + img + "' >&3; w I1 1; "
                      "echo 'pci_add auto nic' >&3; w I1 2; echo 'pci_del 4' >&3; w E 1; echo 'pci_del 5' >&3; w E 2; "
                      "printf 'info pci\ninfo block\ninfo network\nsystem_reset\n' >&3; w R 2; "
                      "echo quit >&3; wait $pid)";
    RunResult r = run_program("/bin/sh", {"-c", cmd}, 120.0);
    EXPECT_EQ(r.status, 0) << r.err;
    std::string out = read_file(serial), mon = replies(r.out);
    // U and D are followed by the up and down bitmaps, one bit per slot: slot 4 is 1 << 4 = 0x10
    // and slot 5 is 0x20. The second add shows 0x20 alone, so slot 4's bit must not linger. The
    // expected text is 84 characters, so within the 200 compared any extra event also fails. The
    // last R is the reboot.
    EXPECT_EQ(out.substr(0, 200), "R"
                   "U00000010D00000000I1"
                   "U00000020D00000000I1"
                   "U00000000D00000010I1E"
                   "U00000000D00000020I1E"
                   "R");
    EXPECT_THAT(mon, HasSubstr("OK domain 0, bus 0, slot 4, function 0")) << mon;
    EXPECT_THAT(mon, HasSubstr("OK domain 0, bus 0, slot 5, function 0")) << mon;
    EXPECT_THAT(mon, HasSubstr("Host bridge: PCI device 8086:1237")) << mon;   // info pci ran
    // These are the IDs of the virtio disk and the network card, which must be gone once the guest
    // has ejected them.
    EXPECT_THAT(mon, Not(HasSubstr("1af4:1001"))) << mon;
    EXPECT_THAT(mon, Not(HasSubstr("10ec:8139"))) << mon;
    EXPECT_THAT(mon, Not(HasSubstr("virtio0:"))) << mon;
    EXPECT_THAT(mon, Not(HasSubstr("rtl8139.0"))) << mon;
    EXPECT_THAT(mon, HasSubstr("user.0")) << mon;   // the back-end stays
}

// The parameter is the word shared by the program's name and its kernel and initrd files.
class HotplugLinux : public ::testing::TestWithParam<const char *> {};

TEST_P(HotplugLinux, DisksAddedWhileTheGuestRunsReadAsTheirImages)
{
    std::string word = GetParam();
    std::string dir = make_temp_dir();
    // Sizes and fill bytes all differ, so each image has its own checksum and a disk backed by the
    // wrong image can't pass.
    std::string v = image(dir, "v.img", 3, 'v'), s0 = image(dir, "s0.img", 2, 's'), s1 = image(dir, "s1.img", 1, 't');
    // md5sum prints 32 hex digits and then the file name; only the digits are kept.
    auto md5 = [](const std::string &p) { return run_program("/usr/bin/md5sum", {p}).out.substr(0, 32); };
    std::string kernel = std::string(VEXA_SOURCE_DIR) + "/.deps/guest/vmlinuz-" + word;
    std::string initrd = std::string(VEXA_SOURCE_DIR) + "/.deps/guest/initrd-disk-" + word + ".img";
    std::string serial = dir + "/serial.txt", fifo = dir + "/mon";
    // Nothing is sent until the guest reports that it is waiting, or about 60 s have passed. The
    // drive_add names slot 5, so it relies on the two pci_add commands before it taking 4 and 5 in
    // that order. No quit follows: the run ends when the guest stops the machine, or at the 180 s
    // limit.
    std::string cmd =
        "mkfifo " + fifo + " && (" + program_path("vexa-" + word) + " -kernel " + kernel + " -initrd " + initrd +
        " -append 'console=ttyS0 quiet vexa.mods=virtio_pci,virtio_blk,sym53c8xx,sd_mod vexa.disks=vda,sda,sdb"
        " vexa.hotplug' -nographic -net none -serial file:" + serial + " -monitor stdio < " + fifo + " & pid=$!; "
        "exec 3>" + fifo + "; i=0; until grep -q 'vexa: waiting' " + serial + " 2>/dev/null || [ $i -gt 300 ]; do "
        "sleep 0.2; i=$((i+1)); done; "
        "printf 'pci_add auto storage if=virtio,file=" + v + "\\npci_add auto storage if=scsi,file=" + s0 +
        "\\ndrive_add 5 if=scsi,file=" + s1 + ",unit=1\\n' >&3; wait $pid)";
    RunResult r = run_program("/bin/sh", {"-c", cmd}, 180.0);
    EXPECT_EQ(r.status, 0) << r.err;
    std::string out = read_file(serial), mon = replies(r.out);
    EXPECT_THAT(mon, HasSubstr("OK domain 0, bus 0, slot 4, function 0")) << mon;
    EXPECT_THAT(mon, HasSubstr("OK domain 0, bus 0, slot 5, function 0")) << mon;
    EXPECT_THAT(mon, HasSubstr("OK bus 0, unit 1")) << mon;
    ASSERT_THAT(out, HasSubstr("vexa: done")) << out;
    // The guest must find the cards at the same device numbers the monitor announced.
    EXPECT_THAT(out, HasSubstr("vexa: pci 0000:00:04.0 0x1af4:0x1001")) << out;
    EXPECT_THAT(out, HasSubstr("vexa: pci 0000:00:05.0 0x1000:0x0012")) << out;
    EXPECT_THAT(out, HasSubstr("vexa: md5 " + md5(v) + "  - vda")) << out;
    // The kernel probes the SCSI disks in parallel, so either may be sda.
    EXPECT_THAT(out, HasSubstr("vexa: md5 " + md5(s0) + "  - sd")) << out;
    EXPECT_THAT(out, HasSubstr("vexa: md5 " + md5(s1) + "  - sd")) << out;
}

TEST_P(HotplugLinux, ANicAddedWhileTheGuestRunsGetsADhcpLease)
{
    std::string word = GetParam();
    std::string dir = make_temp_dir();
    std::string kernel = std::string(VEXA_SOURCE_DIR) + "/.deps/guest/vmlinuz-" + word;
    std::string initrd = std::string(VEXA_SOURCE_DIR) + "/.deps/guest/initrd-net-" + word + ".img";
    std::string serial = dir + "/serial.txt", fifo = dir + "/mon";
    // Only the user-mode stack at boot: the card comes from the monitor.
    std::string cmd =
        "mkfifo " + fifo + " && (" + program_path("vexa-" + word) + " -kernel " + kernel + " -initrd " + initrd +
        " -append 'console=ttyS0 quiet vexa.nic=8139cp vexa.hotplug=1' -nographic -net user -serial file:" +
        serial + " -monitor stdio < " + fifo + " & pid=$!; exec 3>" + fifo +
        "; i=0; until grep -q 'vexa: waiting' " + serial + " 2>/dev/null || [ $i -gt 300 ]; do sleep 0.2; "
        "i=$((i+1)); done; printf 'pci_add auto nic\ninfo network\n' >&3; wait $pid)";
    // Here too the monitor gets no quit, so status 0 means the guest itself ended the run.
    RunResult r = run_program("/bin/sh", {"-c", cmd}, 180.0);
    EXPECT_EQ(r.status, 0) << r.err;
    std::string out = read_file(serial), mon = replies(r.out);
    EXPECT_THAT(mon, HasSubstr("OK domain 0, bus 0, slot 4, function 0")) << mon;
    EXPECT_THAT(mon, HasSubstr("rtl8139.0: model=rtl8139")) << mon;
    // This is the address the user-mode stack hands out by default, so seeing it means the DHCP
    // exchange went both ways through the added card.
    EXPECT_THAT(out, HasSubstr("vexa: address 10.0.2.15/24")) << out;
    EXPECT_THAT(out, HasSubstr("vexa: ping ok")) << out;
    EXPECT_THAT(out, HasSubstr("VEXA-NET-DONE")) << out;
}

// Both tests above run once for each word.
INSTANTIATE_TEST_SUITE_P(Programs, HotplugLinux, ::testing::Values("pc64", "pc32"));

} // namespace
