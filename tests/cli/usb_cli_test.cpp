// USB from the command line and the monitor of the real programs: the
// controller only with -usb, -usbdevice failures that warn, the info usb
// listing, hot-plug and removal.
#include "tests/support/test_support.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sstream>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

// A file that doesn't exist yet reads as an empty string, so the waiting helpers can poll a serial
// log before the program has created it.
std::string slurp(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

// The guest console without its CRs.
std::string console_text(const std::string &path)
{
    std::string out;
    for (char c : slurp(path))
        if (c != '\r')
            out += c;
    return out;
}

// A machine with its monitor on a loopback TCP port; halted unless its
// serial port goes to a file.
struct UsbSession {
    pid_t pid = -1;
    int sock = -1;
    std::string err_path, out_path;
    std::string pending;

    // Finds a port by binding to port 0 and asking which one the kernel chose, then closes the
    // socket so that the child can listen there. It then starts the program, connects to its
    // monitor and consumes the first prompt. Failure isn't reported from here: sock stays -1,
    // which is why the tests assert on it right after construction.
    UsbSession(const char *program, std::vector<std::string> args, const std::string &serial = "")
    {
        int s = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(s, (sockaddr *)&a, sizeof(a));
        socklen_t len = sizeof(a);
        getsockname(s, (sockaddr *)&a, &len);
        close(s);
        err_path = make_temp_dir() + "/stderr";
        out_path = err_path + ".out";
        // Without a serial file no guest code is wanted, so the CPU stays stopped and the monitor
        // alone is exercised.
        if (serial.empty())
            args.push_back("-S");
        args.insert(args.end(), {"-nographic", "-serial", serial.empty() ? "null" : "file:" + serial, "-monitor",
                                 "tcp:127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + ",server,nowait"});
        std::string path = program_path(program);
        pid = fork();
        if (pid == 0) {
            int null_fd = open("/dev/null", O_RDWR);
            int err_fd = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            int out_fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(null_fd, 0);
            dup2(out_fd, 1);
            dup2(err_fd, 2);
            // The argument vector holds pointers into path and args. Both live on in the child's
            // copy of memory until execv replaces it.
            std::vector<char *> argv{const_cast<char *>(path.c_str())};
            for (auto &arg : args)
                argv.push_back(const_cast<char *>(arg.c_str()));
            argv.push_back(nullptr);
            execv(path.c_str(), argv.data());
            // Reached only if execv fails. _exit skips the exit handlers and the stdio buffers
            // copied from the parent, which would otherwise run or be flushed a second time in the
            // child.
            _exit(127);
        }
        // Up to 100 attempts with 50 ms between them give the program about five seconds to open
        // its monitor. waitpid with WNOHANG returns 0 while the child runs, so a program that
        // exits at once ends the loop early. Each attempt takes a new socket, because one whose
        // connect failed isn't reused.
        for (int i = 0; i < 100 && waitpid(pid, nullptr, WNOHANG) == 0; i++) {
            int c = socket(AF_INET, SOCK_STREAM, 0);
            if (connect(c, (sockaddr *)&a, sizeof(a)) == 0) {
                sock = c;
                break;
            }
            close(c);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        // Takes the text up to the first prompt out of the stream, so that the reply to the first
        // command starts with that command's own echo.
        read_prompt();
    }
    // Kills the machine outright, so a test that failed half way leaves no process running. The
    // waitpid after the kill collects the child.
    ~UsbSession()
    {
        if (sock >= 0)
            close(sock);
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    // Returns the text in front of the next prompt and drops the prompt itself, whose length is
    // the 7 added below. Bytes after it stay in pending for the next call. After five seconds, or
    // when the connection ends, it returns whatever has arrived, so a caller sees a short reply
    // and not a hang.
    std::string read_prompt()
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (pending.find("(vexa) ") == std::string::npos && std::chrono::steady_clock::now() < end) {
            pollfd p = {sock, POLLIN, 0};
            // The 100 ms limit brings control back to the loop condition, so the deadline holds
            // even when the monitor sends nothing.
            if (poll(&p, 1, 100) <= 0)
                continue;
            char buf[4096];
            ssize_t n = read(sock, buf, sizeof(buf));
            if (n <= 0)
                break;
            pending.append(buf, (size_t)n);
        }
        size_t at = pending.find("(vexa) ");
        std::string got = at == std::string::npos ? pending : pending.substr(0, at);
        pending.erase(0, at == std::string::npos ? pending.size() : at + 7);
        return got;
    }
    // The reply to one line, without the echo and with plain newlines.
    std::string cmd(const std::string &line)
    {
        std::string l = line + "\n";
        EXPECT_EQ(write(sock, l.data(), l.size()), (ssize_t)l.size());
        std::string got = read_prompt();
        // The monitor echoes the command first, and the echo ends at the first CR LF. From "info
        // usb\r\nA\r\nB\r\n" this leaves "A\r\nB\r\n", and the loop below turns that into
        // "A\nB\n". A command that prints nothing gives an empty string, which many tests compare
        // with.
        size_t start = got.find("\r\n");
        std::string reply = start == std::string::npos ? got : got.substr(start + 2);
        for (size_t i; (i = reply.find("\r\n")) != std::string::npos;)
            reply.erase(i, 1);
        return reply;
    }
};

// The parameter is the name of the program to run, so each TEST_P below runs once for every name
// given to the instantiation at the end.
class UsbCli : public ::testing::TestWithParam<const char *> {};

// Starts the devices from the command line, two of which fail, then adds and removes others at the
// monitor. The info usb listing is compared as a whole after the changes, so an unexpected extra
// device fails the test as surely as a missing one.
TEST_P(UsbCli, DevicesFromTheCommandLineAndTheMonitor)
{
    UsbSession m(GetParam(), {"-usb", "-usbdevice", "keyboard", "-usbdevice", "host:1.2", "-usbdevice",
                              "mouse", "-usbdevice", "bogus", "-usbdevice", "tablet"});
    ASSERT_GE(m.sock, 0);
    EXPECT_NE(m.cmd("info pci").find("USB controller: PCI device 8086:7020"), std::string::npos);
    // The listing runs from the newest device to the oldest. The hub stands between keyboard and
    // mouse because it was attached just before the mouse. The addresses are all 0 since the
    // stopped guest has assigned none.
    const std::string listed = "  Device 0.0, Speed 12 Mb/s, Product VEXA USB Tablet\n"
                               "  Device 0.0, Speed 12 Mb/s, Product VEXA USB Mouse\n"
                               "  Device 0.0, Speed 12 Mb/s, Product VEXA USB Hub\n"
                               "  Device 0.0, Speed 12 Mb/s, Product VEXA USB Keyboard\n";
    EXPECT_EQ(m.cmd("info usb"), listed);
    EXPECT_EQ(m.cmd("info usbhost"), "USB host devices not supported\n");
    EXPECT_EQ(m.cmd("usb_add mouse"), "");
    // An unknown name gets no reply at the monitor. That nothing was added shows only in the next
    // listing, which has grown by the one mouse.
    EXPECT_EQ(m.cmd("usb_add wacom"), "");
    EXPECT_EQ(m.cmd("info usb"), "  Device 0.0, Speed 12 Mb/s, Product VEXA USB Mouse\n" + listed);
    // Neither of these two names a device in the listing, so both leave it as it was.
    EXPECT_EQ(m.cmd("usb_del 1.0"), "");
    EXPECT_EQ(m.cmd("usb_del host:1.2"), "");
    EXPECT_EQ(m.cmd("info usb"), "  Device 0.0, Speed 12 Mb/s, Product VEXA USB Mouse\n" + listed);
    EXPECT_EQ(m.cmd("usb_del 0.0"), "");   // the first in list order: the newest
    EXPECT_EQ(m.cmd("info usb"), listed);
    // The whole error output is compared, so the failed usb_add of wacom must not have written a
    // warning here. Only the two failures from the command line did.
    EXPECT_EQ(slurp(m.err_path), "Warning: could not add USB device host:1.2\n"
                                 "Warning: could not add USB device bogus\n");
}

// Serial device texts that fail print their message and the start-up
// warning, and the machine still comes up with the devices that worked.
TEST_P(UsbCli, SerialSpecFailuresWarnAndBootGoesOn)
{
    UsbSession m(GetParam(), {"-usb", "-usbdevice", "serial:COM1", "-usbdevice", "serial:vendorid=zz:COM1",
                              "-usbdevice", "serial:vendorid=0403", "-usbdevice", "wacom-tablet", "-usbdevice",
                              "serial:productid=6010:null"});
    ASSERT_GE(m.sock, 0);
    // The failed texts take no port. The tablet is the first device attached, and the hub comes in
    // only with the second, the null serial adapter.
    EXPECT_EQ(m.cmd("info usb"), "  Device 0.0, Speed 12 Mb/s, Product VEXA USB Serial(null)\n"
                                 "  Device 0.0, Speed 12 Mb/s, Product VEXA USB Hub\n"
                                 "  Device 0.0, Speed 12 Mb/s, Product VEXA PenPartner Tablet\n");
    // The reason for each failure goes to standard output and the general warning to standard
    // error. The session keeps the two in separate files so that each can be checked in full and
    // in order.
    EXPECT_EQ(slurp(m.out_path), "unrecognized serial USB option COM1\n"
                                 "bogus vendor ID zz:COM1\n"
                                 "character device specification needed\n");
    EXPECT_EQ(slurp(m.err_path), "Warning: could not add USB device serial:COM1\n"
                                 "Warning: could not add USB device serial:vendorid=zz:COM1\n"
                                 "Warning: could not add USB device serial:vendorid=0403\n");
    // A bad adapter option at the monitor fails there; the machine goes on.
    EXPECT_EQ(m.cmd("usb_add net:macaddr=zz"), "invalid syntax for ethernet address\n");
    EXPECT_NE(m.cmd("info usb").find("VEXA PenPartner Tablet"), std::string::npos);
}

// Without -usb, usb_add is accepted without a reply but changes nothing: the listing gives the
// same refusal before and after it.
TEST_P(UsbCli, WithoutUsbThereIsNoController)
{
    UsbSession m(GetParam(), {});
    ASSERT_GE(m.sock, 0);
    EXPECT_EQ(m.cmd("info pci").find("8086:7020"), std::string::npos);
    EXPECT_EQ(m.cmd("info usb"), "USB support not enabled\n");
    EXPECT_EQ(m.cmd("usb_add mouse"), "");
    EXPECT_EQ(m.cmd("info usb"), "USB support not enabled\n");
}

std::string guest_file(const std::string &name)
{
    return std::string(VEXA_SOURCE_DIR) + "/.deps/guest/" + name;
}

// Rereads the whole file every 50 ms, so `seconds` counts the sleeps and the real limit is a
// little longer. It searches the raw log, in which lines may end in CR LF, so callers pass text
// that doesn't reach over a line end. The multi-line checks use console_text instead.
bool wait_for(const std::string &path, const std::string &text, int seconds)
{
    for (int i = 0; i < seconds * 20; i++) {
        if (slurp(path).find(text) != std::string::npos)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// One input event without its timestamp, which differs on every run. The equality operator lets
// whole event lists be compared.
struct Event {
    int type, code, value;
    bool operator==(const Event &o) const { return type == o.type && code == o.code && value == o.value; }
};

// The key, relative and absolute events of a "vexa: dump NAME" line (od's
// hex bytes of struct input_event records, 24 or 16 bytes each).
std::vector<Event> events_of(const std::string &serial, const std::string &name, size_t record)
{
    std::vector<Event> out;
    std::string tag = "vexa: dump " + name + " ";
    size_t at = serial.find(tag);
    // A missing dump line gives an empty list, which is equal to none of the lists the tests
    // expect.
    if (at == std::string::npos)
        return out;
    std::vector<uint8_t> bytes;
    // Takes the rest of the tag's line. If the line has no end yet, find gives npos and the count
    // is still large enough to reach the end of the text.
    std::istringstream in(serial.substr(at + tag.size(), serial.find('\n', at) - at - tag.size()));
    std::string hex;
    while (in >> hex)
        bytes.push_back((uint8_t)std::stoul(hex, nullptr, 16));
    // The bound on i + record leaves out an incomplete record at the end.
    for (size_t i = 0; i + record <= bytes.size(); i += record) {
        // Type, code and value fill the last 8 bytes of a record, whatever the size of the
        // timestamp before them. With 24-byte records the first event is read from byte 16. The
        // bytes 01 00 1e 00 01 00 00 00 give {1, 30, 1}.
        const uint8_t *e = &bytes[i + record - 8];
        // The values are little-endian. The top byte is widened to unsigned before the shift, so a
        // set high bit doesn't overflow a signed int, and the cast then restores the sign: fb ff
        // ff ff becomes -5.
        Event ev{e[0] | e[1] << 8, e[2] | e[3] << 8, (int32_t)(e[4] | e[5] << 8 | e[6] << 16 | (uint32_t)e[7] << 24)};
        // Types 1 to 3 are key, relative and absolute events. The synchronisation events (type 0)
        // and the scan codes (type 4) that Linux puts among them are dropped here.
        if (ev.type >= 1 && ev.type <= 3)
            out.push_back(ev);
    }
    return out;
}

// Finds the name, then goes back to the nearest '#' before it, and stoi reads digits up to the
// colon: "#2: VEXA USB Mouse" gives 2. The newline in the search text keeps a longer name with the
// same beginning from matching, and requires the plain newlines that cmd produces. An absent name
// gives -1.
int mouse_index(const std::string &mice, const std::string &name)
{
    size_t at = mice.find(": " + name + "\n");
    if (at == std::string::npos)
        return -1;
    size_t hash = mice.rfind('#', at);
    return std::stoi(mice.substr(hash + 1));
}

// Debian's kernel with its own uhci_hcd and usbhid drivers enumerates the
// hub and the three HID devices and receives the monitor's key and pointer
// events through them; a hot-plugged mouse appears on the hub.
TEST_P(UsbCli, LinuxEnumeratesAndReceivesEvents)
{
    bool pc64 = std::string(GetParam()) == "vexa-pc64";
    std::string word = pc64 ? "pc64" : "pc32";
    std::string kernel = guest_file("vmlinuz-" + word), initrd = guest_file("initrd-usb-" + word + ".img");
    ASSERT_EQ(access(initrd.c_str(), R_OK), 0) << initrd << ": run scripts/fetch_guest.sh";
    std::string serial = make_temp_dir() + "/serial";
    UsbSession m(GetParam(),
                 {"-kernel", kernel, "-initrd", initrd, "-append", "console=ttyS0 quiet", "-usb", "-usbdevice",
                  "keyboard", "-usbdevice", "mouse", "-usbdevice", "tablet"},
                 serial);
    ASSERT_GE(m.sock, 0);
    ASSERT_TRUE(wait_for(serial, "vexa: ready", 60)) << slurp(serial);
    std::string mice = m.cmd("info mice");
    int mouse = mouse_index(mice, "VEXA USB Mouse"), tablet = mouse_index(mice, "VEXA USB Tablet");
    ASSERT_GE(mouse, 0) << mice;
    ASSERT_GE(tablet, 0) << mice;
    m.cmd("sendkey shift-a");
    // mouse_set chooses which device receives the following mouse_move. The same command therefore
    // arrives as a relative step at the mouse and as an absolute position at the tablet, and the
    // two dumps checked at the end keep them apart.
    m.cmd("mouse_set " + std::to_string(mouse));
    m.cmd("mouse_move 10 -5");
    m.cmd("mouse_set " + std::to_string(tablet));
    m.cmd("mouse_move 16384 8192");
    ASSERT_TRUE(wait_for(serial, "vexa: hotplug", 30)) << slurp(serial);
    EXPECT_EQ(m.cmd("usb_add mouse"), "");
    ASSERT_TRUE(wait_for(serial, "vexa: unplug", 30)) << slurp(serial);
    // The newest device heads the listing: remove it by its address.
    std::string listed = m.cmd("info usb");
    // The guest has given the new mouse an address by now, so it is read from the first line of
    // the listing and not assumed. An address of 0 would mean that the guest never enumerated it.
    int bus = -1, addr = -1;
    ASSERT_EQ(sscanf(listed.c_str(), "  Device %d.%d, Speed 12 Mb/s, Product VEXA USB Mouse", &bus, &addr), 2)
        << listed;
    EXPECT_GT(addr, 0);
    EXPECT_EQ(m.cmd("usb_del 0." + std::to_string(addr)), "");
    // The comma ends the number: without it, address 1 would also be found in "Device 0.10".
    EXPECT_EQ(m.cmd("info usb").find("Device 0." + std::to_string(addr) + ","), std::string::npos);
    ASSERT_TRUE(wait_for(serial, "vexa: done", 30)) << slurp(serial);

    std::string out = console_text(serial);
    // The two root ports hold the hub (1-1) and the keyboard (1-2). Behind the hub the ports are
    // taken from 8 downwards, so the boot mouse is 1-1.8, the tablet 1-1.7 and the hot-plugged
    // mouse 1-1.6.
    for (const char *line : {"vexa: usb 1-1 0000:0000 class 09 maxchild 8 VEXA USB Hub\n",
                             "vexa: usb 1-1.7 0627:0001 class 00 maxchild 0 VEXA USB Tablet\n",
                             "vexa: usb 1-1.8 0627:0001 class 00 maxchild 0 VEXA USB Mouse\n",
                             "vexa: usb 1-2 0627:0001 class 00 maxchild 0 VEXA USB Keyboard\n",
                             "vexa: input N: Name=\"VEXA 0.11.0 VEXA USB Keyboard\"",
                             "vexa: input N: Name=\"VEXA 0.11.0 VEXA USB Mouse\"",
                             "vexa: input N: Name=\"VEXA 0.11.0 VEXA USB Tablet\"",
                             "vexa: after 1-1.6 VEXA USB Mouse\n", "vexa: left 1-1.8 VEXA USB Mouse\n"})
        EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
    // Only the hot-plugged mouse may be gone after the removal. Together with the line for 1-1.8
    // above, this shows that usb_del took the right one of two mice with the same name.
    EXPECT_EQ(out.find("vexa: left 1-1.6"), std::string::npos) << out;
    // struct input_event begins with two longs of time, 16 bytes on a 64-bit kernel and 8 on a
    // 32-bit one, followed by 8 bytes of event.
    size_t record = pc64 ? 24 : 16;
    // Both keys go up within one report, where the modifier byte comes first.
    std::vector<Event> keys = events_of(out, "kbd", record);
    // Fatal, because the four entries are indexed below. In Linux key codes 42 is the left shift
    // and 30 is A.
    ASSERT_EQ(keys.size(), 4u);
    EXPECT_EQ(keys[0], (Event{1, 42, 1}));
    EXPECT_EQ(keys[1], (Event{1, 30, 1}));
    EXPECT_TRUE((keys[2] == Event{1, 30, 0} && keys[3] == Event{1, 42, 0}) ||
                (keys[2] == Event{1, 42, 0} && keys[3] == Event{1, 30, 0}));
    EXPECT_EQ(events_of(out, "mouse", record), (std::vector<Event>{{2, 0, 10}, {2, 1, -5}}));
    EXPECT_EQ(events_of(out, "tablet", record), (std::vector<Event>{{3, 0, 16384}, {3, 1, 8192}}));
}

// Debian's btusb binds two dongles on scatternet 0: bluez's tools bring them
// up, find hci1 by inquiry and name, carry an L2CAP channel over the ACL link
// between them and end it; btmon decodes the session. A third dongle on
// scatternet 2 is hot-plugged from the monitor and comes up too.
TEST_P(UsbCli, LinuxBluetoothDonglesScanAndConnect)
{
    // The guest's serial lines set the pace: it asks for the third dongle with "vexa: plug" and
    // ends with "vexa: done". The test only plugs the dongle in between and then checks the
    // collected log.
    std::string word = std::string(GetParam()) == "vexa-pc64" ? "pc64" : "pc32";
    std::string kernel = guest_file("vmlinuz-" + word), initrd = guest_file("initrd-bt-" + word + ".img");
    ASSERT_EQ(access(initrd.c_str(), R_OK), 0) << initrd << ": run scripts/fetch_guest.sh";
    std::string serial = make_temp_dir() + "/serial";
    UsbSession m(GetParam(),
                 {"-kernel", kernel, "-initrd", initrd, "-append", "console=ttyS0 quiet", "-net", "none", "-usb",
                  "-usbdevice", "bt", "-usbdevice", "bt"},
                 serial);
    ASSERT_GE(m.sock, 0);
    ASSERT_TRUE(wait_for(serial, "vexa: plug", 90)) << slurp(serial);
    EXPECT_EQ(m.cmd("usb_add bt:hci,vlan=2"), "");
    std::string listed = m.cmd("info usb");
    size_t dongles = 0;
    // Each search starts one character after the previous match, so the same dongle isn't counted
    // twice and the loop ends when find returns npos.
    for (size_t at = 0; (at = listed.find("Speed 12 Mb/s, Product VEXA BT dongle\n", at)) != std::string::npos; at++)
        dongles++;
    EXPECT_EQ(dongles, 3u) << listed;
    ASSERT_TRUE(wait_for(serial, "vexa: done", 60)) << slurp(serial);

    std::string out = console_text(serial);
    // The dongles' addresses count up in the order they were attached. The con0 and con1 lines
    // show one link from both ends: outgoing and central on the first dongle, incoming and
    // peripheral on the second. The after0 text spans several console lines, so nothing may stand
    // between the two "Connections:" headings, which means that both lists are empty after the
    // disconnect.
    for (const char *line : {"vexa: up0 rc 0\n", "vexa: up1 rc 0\n", "vexa: up2 rc 0\n",
                             "vexa: info0: \tBD Address: BA:BE:BA:D0:00:00  ACL MTU: 512:1",
                             "vexa: info1: \tBD Address: BA:BE:BA:D0:00:01  ACL MTU: 512:1",
                             "vexa: info2: \tBD Address: BA:BE:BA:D0:00:02  ACL MTU: 512:1",
                             "vexa: info0: \tHCI Version: 2.0 (0x3)",
                             "vexa: scan: \tBA:BE:BA:D0:00:01\tpeer\n",
                             "vexa: con0: \t< ACL BA:BE:BA:D0:00:01 handle 33 state 1 lm CENTRAL",
                             "vexa: con1: \t> ACL BA:BE:BA:D0:00:00 handle 33 state 1 lm PERIPHERAL",
                             "vexa: dc rc 0\n",
                             "vexa: after0: Connections:\nvexa: after1 rc 0\nvexa: after1: Connections:\nvexa: l2test",
                             "Connected to BA:BE:BA:D0:00:01 (bredr, psm 4113", "vexa: l2test: l2test[",
                             " malformed 0\n"})
        EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
    EXPECT_EQ(out.find("vexa: dmesg:"), std::string::npos) << out;
    // The space after the 0 ends the number, so the check rejects a count of exactly zero.
    EXPECT_EQ(out.find("vexa: btmon lines 0 "), std::string::npos) << out;
}

// bluez's hcitool info on one dongle reads the other's features over a
// connection: the extended-features page 0 it shows is the feature mask.
TEST_P(UsbCli, LinuxBluetoothPeerInformation)
{
    std::string word = std::string(GetParam()) == "vexa-pc64" ? "pc64" : "pc32";
    std::string kernel = guest_file("vmlinuz-" + word), initrd = guest_file("initrd-bt-info-" + word + ".img");
    ASSERT_EQ(access(initrd.c_str(), R_OK), 0) << initrd << ": run scripts/fetch_guest.sh";
    std::string serial = make_temp_dir() + "/serial";
    UsbSession m(GetParam(),
                 {"-kernel", kernel, "-initrd", initrd, "-append", "console=ttyS0 quiet", "-net", "none", "-usb",
                  "-usbdevice", "bt", "-usbdevice", "bt"},
                 serial);
    ASSERT_GE(m.sock, 0);
    ASSERT_TRUE(wait_for(serial, "vexa: done", 90)) << slurp(serial);
    std::string out = console_text(serial);
    // The address ending in 01 is that of the second dongle, so these answers came over the link
    // and not from the adapter that asked.
    for (const char *line : {"vexa: info rc 0\n", "vexa: info: \tBD Address:  BA:BE:BA:D0:00:01\n",
                             "vexa: info: \tLMP Version: 2.0 (0x3) LMP Subversion: 0xa607\n",
                             "vexa: info: \tFeatures: 0x5f 0x35 0x85 0x7e 0x9b 0x19 0x00 0x80\n",
                             "vexa: info: \t\t<extended features> \n"})
        EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
}

// Binding to port 0 lets the kernel choose a free port, and getsockname tells which. The socket is
// closed again because the program under test has to listen on that port itself. The result is in
// host byte order, so callers convert it with htons before connecting.
int free_tcp_port()
{
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, (sockaddr *)&a, sizeof(a));
    socklen_t len = sizeof(a);
    getsockname(s, (sockaddr *)&a, &len);
    close(s);
    return ntohs(a.sin_port);
}

// Joins "1000", "1001" and so on to 400 characters and cuts them to 300, which ends after "1074".
// The numbers differ, so a lost, repeated or swapped piece changes the text, which a run of equal
// bytes wouldn't show.
std::string serial_pattern()
{
    std::string p;
    for (int i = 1000; i < 1100; i++)
        p += std::to_string(i);
    return p.substr(0, 300);
}

// Debian's ftdi_sio makes ttyUSB devices of two adapters: 300 bytes go each
// way through the one on a TCP socket, and a baud rate set in the guest on
// the one on a host pty shows on that pty. The Wacom tablet enumerates but no
// driver binds, since its report descriptor STALLs.
TEST_P(UsbCli, LinuxSerialAdapterAndWacom)
{
    std::string word = std::string(GetParam()) == "vexa-pc64" ? "pc64" : "pc32";
    std::string kernel = guest_file("vmlinuz-" + word), initrd = guest_file("initrd-usb-serial-" + word + ".img");
    ASSERT_EQ(access(initrd.c_str(), R_OK), 0) << initrd << ": run scripts/fetch_guest.sh";
    int master = -1, slave = -1;
    char pty[128];
    ASSERT_EQ(openpty(&master, &slave, pty, nullptr, nullptr), 0);
    // Only the name of the slave side is needed, because the program opens it by that name. The
    // master stays open until the end of the test, which keeps the pty in existence.
    close(slave);
    int port = free_tcp_port();
    std::string serial = make_temp_dir() + "/serial";
    UsbSession m(GetParam(),
                 {"-kernel", kernel, "-initrd", initrd, "-append", "console=ttyS0 quiet", "-usb", "-usbdevice",
                  "serial::tcp:127.0.0.1:" + std::to_string(port) + ",server,nowait", "-usbdevice",
                  std::string("serial::") + pty, "-usbdevice", "wacom-tablet"},
                 serial);
    ASSERT_GE(m.sock, 0);
    // The program is the server on this port, so the connection is made only once the session is
    // up. This socket is the host's end of the first adapter's serial line.
    int c = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons((uint16_t)port);
    ASSERT_EQ(connect(c, (sockaddr *)&a, sizeof(a)), 0);
    ASSERT_TRUE(wait_for(serial, "vexa: ready", 60)) << slurp(serial);
    const std::string pattern = serial_pattern();
    // The pattern is sent only after the guest has reported ready. The guest's md5 then covers
    // these 300 bytes, and the loop below collects the 300 coming back the other way.
    ASSERT_EQ(write(c, pattern.data(), pattern.size()), (ssize_t)pattern.size());
    std::string got;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Ends on 300 bytes, on a closed connection or after 30 seconds. The bytes may come in pieces
    // of any size, so they are gathered first and compared as a whole afterwards.
    while (got.size() < 300 && std::chrono::steady_clock::now() < end) {
        pollfd p = {c, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0)
            continue;
        char buf[512];
        ssize_t n = read(c, buf, sizeof(buf));
        if (n <= 0)
            break;
        got.append(buf, (size_t)n);
    }
    EXPECT_EQ(got, pattern);
    ASSERT_TRUE(wait_for(serial, "vexa: stty", 30)) << slurp(serial);
    std::string host_speed;
    // Asks the host for the speed of the pty's slave side. This has to follow the guest's "vexa:
    // stty" line, because before it the rate may not have passed through the adapter yet.
    if (FILE *f = popen(("stty -F " + std::string(pty) + " speed").c_str(), "r")) {
        char line[64] = {};
        if (fgets(line, sizeof(line), f))
            host_speed = line;
        pclose(f);
    }
    EXPECT_EQ(host_speed, "9600\n");
    ASSERT_TRUE(wait_for(serial, "vexa: done", 30)) << slurp(serial);
    close(c);
    close(master);

    std::string out;
    for (char ch : slurp(serial))
        if (ch != '\r')
            out += ch;
    // md5 of the pattern, as busybox prints it for standard input.
    std::string md5;
    std::string tmp = make_temp_dir() + "/pattern";
    { std::ofstream(tmp, std::ios::binary) << pattern; }
    // Reading through a redirection makes md5sum print "-" for the file name, just as the guest's
    // tool does for its standard input. fgets keeps the newline, so the text can be compared up to
    // the end of the line.
    if (FILE *f = popen(("md5sum < " + tmp).c_str(), "r")) {
        char line[128] = {};
        if (fgets(line, sizeof(line), f))
            md5 = line;
        pclose(f);
    }
    // The empty name after "driver" in the tablet's line is the point of that check: the device is
    // listed, but no driver has bound to it. The first adapter is on the root port 1-2, the second
    // behind the hub at 1-1.8.
    for (const std::string line : {std::string("vexa: usb 1-2 0403:6001 VEXA USB SERIAL driver ftdi_sio\n"),
                                   std::string("vexa: usb 1-1.8 0403:6001 VEXA USB SERIAL driver ftdi_sio\n"),
                                   std::string("vexa: usb 1-1.7 056a:0000 Wacom PenPartner driver \n"),
                                   "vexa: in 300 " + md5, std::string("vexa: stty 9600\n")})
        EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
}


// The test build whose PC carries an OHCI in place of the UHCI: Debian's
// ohci-pci enumerates the HID devices (the third behind a hub) and the Wacom
// tablet, and a key from the monitor reaches the keyboard's event node.
TEST_P(UsbCli, LinuxOnOhci)
{
    bool pc64 = std::string(GetParam()) == "vexa-pc64";
    std::string word = pc64 ? "pc64" : "pc32";
    std::string kernel = guest_file("vmlinuz-" + word), initrd = guest_file("initrd-usb-ohci-" + word + ".img");
    ASSERT_EQ(access(initrd.c_str(), R_OK), 0) << initrd << ": run scripts/fetch_guest.sh";
    std::string serial = make_temp_dir() + "/serial";
    // The temporary name lives until the constructor has returned, and by then the session has
    // made its own path from it.
    UsbSession m((std::string(GetParam()) + "-ohci").c_str(),
                 {"-M", "pc-ohci", "-kernel", kernel, "-initrd", initrd, "-append",
                  "console=ttyS0 quiet vexa.hcd=ohci-pci vexa.last=1-1.7", "-usb", "-usbdevice", "keyboard",
                  "-usbdevice", "mouse", "-usbdevice", "tablet", "-usbdevice", "wacom-tablet"},
                 serial);
    ASSERT_GE(m.sock, 0);
    // The controller's PCI id here differs from the 8086:7020 that the other tests look for, so
    // this confirms that the machine option took effect.
    EXPECT_NE(m.cmd("info pci").find("USB controller: PCI device 106b:003f"), std::string::npos);
    ASSERT_TRUE(wait_for(serial, "vexa: ready", 60)) << slurp(serial);
    m.cmd("sendkey a");
    ASSERT_TRUE(wait_for(serial, "vexa: hotplug", 30)) << slurp(serial);
    std::string out = console_text(serial);
    // This root hub has three ports, so the hub is needed only from the third device on: keyboard
    // 1-3, mouse 1-2, then the hub at 1-1 with the tablet on 8 and the pen tablet on 7. The last
    // of these, 1-1.7, is also the port named to the guest on the kernel command line.
    for (const char *line : {"vexa: usb 1-1 0000:0000 class 09 maxchild 8 VEXA USB Hub\n",
                             "vexa: usb 1-1.7 056a:0000 class 00 maxchild 0 Wacom PenPartner\n",
                             "vexa: usb 1-1.8 0627:0001 class 00 maxchild 0 VEXA USB Tablet\n",
                             "vexa: usb 1-2 0627:0001 class 00 maxchild 0 VEXA USB Mouse\n",
                             "vexa: usb 1-3 0627:0001 class 00 maxchild 0 VEXA USB Keyboard\n",
                             "vexa: input N: Name=\"VEXA 0.11.0 VEXA USB Tablet\""})
        EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
    EXPECT_EQ(events_of(out, "kbd", pc64 ? 24 : 16), (std::vector<Event>{{1, 30, 1}, {1, 30, 0}}));
}


// Debian's cdc_ether binds the configuration Linux picks, rndis_host the
// other: each gets its address by DHCP from the user-mode stack and pings
// the gateway, also with 1400-byte pings that span many packets; tcpdump
// finds both DHCP exchanges in the VLAN's dump.
TEST_P(UsbCli, LinuxNetworkAdapterBothConfigurations)
{
    std::string word = std::string(GetParam()) == "vexa-pc64" ? "pc64" : "pc32";
    std::string kernel = guest_file("vmlinuz-" + word), initrd = guest_file("initrd-usb-net-" + word + ".img");
    ASSERT_EQ(access(initrd.c_str(), R_OK), 0) << initrd << ": run scripts/fetch_guest.sh";
    std::string dir = make_temp_dir(), serial = dir + "/serial", dump = dir + "/net.pcap";
    UsbSession m(GetParam(),
                 {"-kernel", kernel, "-initrd", initrd, "-append", "console=ttyS0 quiet", "-usb", "-usbdevice",
                  "net:vlan=0,macaddr=52:54:00:12:34:60", "-net", "user,vlan=0", "-net",
                  "dump,vlan=0,file=" + dump},
                 serial);
    ASSERT_GE(m.sock, 0);
    ASSERT_TRUE(wait_for(serial, "vexa: done", 60)) << slurp(serial);
    std::string out = console_text(serial);
    // The two configurations show MAC addresses that differ in the first byte, 40 and 52, which
    // lets the packet dump below tell their DHCP requests apart. The rndis address is checked only
    // up to "10.0.2.", since a second MAC address may be given another lease.
    for (const char *line : {"vexa: cdc driver cdc_ether mac 40:54:00:12:34:60 config 1\n",
                             "vexa: cdc address 10.0.2.15/24\n", "vexa: cdc ping ok\n", "vexa: cdc ping 1400 ok\n",
                             "vexa: rndis driver rndis_host mac 52:54:00:12:34:60 config 2\n",
                             "vexa: rndis address 10.0.2.", "vexa: rndis ping ok\n", "vexa: rndis ping 1400 ok\n"})
        EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
    EXPECT_NE(slurp(m.err_path).find("usbnet: initialized mac 52:54:00:12:34:60\n"), std::string::npos);
    // The dump is complete once the guest has powered off.
    for (int i = 0; i < 100 && waitpid(m.pid, nullptr, WNOHANG) == 0; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::string decoded;
    // With -n tcpdump prints addresses and ports as numbers, which the texts below depend on. Its
    // own messages are thrown away so that only decoded packets are collected.
    if (FILE *f = popen(("tcpdump -nr " + dump + " 2>/dev/null").c_str(), "r")) {
        char line[512];
        while (fgets(line, sizeof(line), f))
            decoded += line;
        pclose(f);
    }
    for (const char *text : {"BOOTP/DHCP, Request from 40:54:00:12:34:60", "BOOTP/DHCP, Request from 52:54:00:12:34:60",
                             "10.0.2.2.67 > 255.255.255.255.68: BOOTP/DHCP, Reply"})
        EXPECT_NE(decoded.find(text), std::string::npos) << text << "\n" << decoded;
}

// A 64 MiB raw image of a known pattern.
std::string make_disk_image(const std::string &dir)
{
    // The byte at offset i of a MiB is i * 7 + i / 512 + mib * 3, cut to 8 bits: offset 513 of MiB
    // 2 gives 3591 + 1 + 6 = 3598, stored as 14. The first term repeats every 256 bytes, so the
    // second is what makes neighbouring sectors differ. That one repeats after 256 sectors, so the
    // third keeps one MiB from looking like the next. A read from the wrong place therefore shows
    // up in the checksum.
    std::string path = dir + "/disk.img";
    std::vector<uint8_t> chunk(1 << 20);
    FILE *f = fopen(path.c_str(), "wb");
    for (int mib = 0; mib < 64; mib++) {
        for (size_t i = 0; i < chunk.size(); i++)
            chunk[i] = (uint8_t)(i * 7 + (i >> 9) + mib * 3);
        fwrite(chunk.data(), 1, chunk.size(), f);
    }
    fclose(f);
    return path;
}

// Runs the command through the shell and returns its standard output. Lines longer than the buffer
// arrive in pieces and are joined again by the appending. If popen fails the result is empty,
// which the comparisons in the tests don't accept.
std::string command_output(const std::string &command)
{
    std::string got;
    if (FILE *f = popen(command.c_str(), "r")) {
        char line[512];
        while (fgets(line, sizeof(line), f))
            got += line;
        pclose(f);
    }
    return got;
}

// Mass-storage device texts that fail print their message and the
// start-up warning; probing and the format prefix both open the image.
TEST_P(UsbCli, DiskSpecFailuresWarnAndBootGoesOn)
{
    std::string dir = make_temp_dir(), img = dir + "/d.img";
    { std::ofstream create(img); }
    // Gives the empty file a size of 1 MiB without writing any data. It has no partition table or
    // image header.
    ASSERT_EQ(truncate(img.c_str(), 1 << 20), 0);
    UsbSession m(GetParam(), {"-usb", "-usbdevice", "disk::" + img, "-usbdevice", "disk:D:" + img, "-usbdevice",
                              "disk:format=xyz:" + img, "-usbdevice", "disk:"});
    ASSERT_GE(m.sock, 0);
    // The product name carries only the first 16 characters of the image's path, so the expected
    // text is cut the same way.
    const std::string first = "  Device 0.0, Speed 12 Mb/s, Product VEXA USB MSD(" + img.substr(0, 16) + ")\n";
    EXPECT_EQ(m.cmd("info usb"), first);
    EXPECT_EQ(slurp(m.out_path), "unrecognized USB mass-storage option D:" + img + "\n"
                                 "invalid format xyz\n"
                                 "block device specification needed\n");
    EXPECT_EQ(slurp(m.err_path), "Warning: could not add USB device disk:D:" + img + "\n"
                                 "Warning: could not add USB device disk:format=xyz:" + img + "\n"
                                 "Warning: could not add USB device disk:\n");
    EXPECT_EQ(m.cmd("usb_add disk:format=raw:" + img), "");
    EXPECT_NE(m.cmd("info block").find("usb"), std::string::npos);
    // The same image is attached a second time. The new disk heads the list, and the hub comes in
    // between because a second device has been added.
    EXPECT_EQ(m.cmd("info usb"), first + "  Device 0.0, Speed 12 Mb/s, Product VEXA USB Hub\n" + first);
}

// Debian's usb-storage and sd_mod see the whole image as /dev/sda, read
// what the host wrote and write 128 KiB that the host finds after power-off;
// usb_del in the middle of a read unplugs the disk cleanly. HCD names the
// guest's controller driver; MACHINE the program's extra options.
void check_linux_mass_storage(const std::string &program, const std::string &hcd,
                              std::vector<std::string> machine)
{
    // Compares only the beginning of the name, so that "vexa-pc64-ohci" also selects the 64-bit
    // guest files.
    std::string word = program.find("vexa-pc64") == 0 ? "pc64" : "pc32";
    std::string kernel = guest_file("vmlinuz-" + word), initrd = guest_file("initrd-usb-disk-" + word + ".img");
    ASSERT_EQ(access(initrd.c_str(), R_OK), 0) << initrd << ": run scripts/fetch_guest.sh";
    std::string dir = make_temp_dir(), serial = dir + "/serial", img = make_disk_image(dir);
    // The checksum covers the first 512 KiB. The first 32 characters are the hex digits, without
    // the file name that md5sum prints after them.
    std::string md5 = command_output("head -c 524288 " + img + " | md5sum").substr(0, 32);
    machine.insert(machine.end(), {"-kernel", kernel, "-initrd", initrd, "-append", "console=ttyS0 quiet vexa.hcd=" + hcd,
                                   "-usb", "-usbdevice", "disk:format=raw:" + img});
    UsbSession m(program.c_str(), machine, serial);
    ASSERT_GE(m.sock, 0);
    ASSERT_TRUE(wait_for(serial, "vexa: reading", 120)) << slurp(serial);
    // The guest announces its read before it starts. The half second lets the transfer get going,
    // so that the removal falls into the middle of it.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // Linux gives address 1 to the root hub, so the only device on the bus has address 2. The
    // empty listing after it shows that nothing else was attached.
    EXPECT_EQ(m.cmd("usb_del 0.2"), "");
    EXPECT_EQ(m.cmd("info usb"), "");
    ASSERT_TRUE(wait_for(serial, "vexa: done", 60)) << slurp(serial);
    std::string out = console_text(serial);
    // 64 MiB in sectors of 512 bytes are the 131072 sectors expected here.
    for (std::string line : {std::string("vexa: sda sectors 131072\n"), "vexa: md5 " + md5 + "\n",
                             std::string("vexa: write ok\n"), std::string("vexa: disconnect logged\n")})
        EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
    // Waits up to five seconds for the program to exit by itself after the guest's power-off. The
    // image is compared only after that, when the program can no longer be writing to it.
    for (int i = 0; i < 100 && waitpid(m.pid, nullptr, WNOHANG) == 0; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::string written = dir + "/written";
    {
        std::ofstream w(written, std::ios::binary);
        w << std::string(128 << 10, 'W');
    }
    // Skips 1 MiB of the image and nothing of the expected file, then compares 128 KiB. cmp is
    // silent when the bytes are equal, so "same" is the whole output; a difference prints a
    // message and stops the echo.
    EXPECT_EQ(command_output("cmp -i 1048576:0 -n 131072 " + img + " " + written + " && echo same"), "same\n");
}

TEST_P(UsbCli, LinuxMassStorage)
{
    check_linux_mass_storage(GetParam(), "uhci-hcd", {});
}

// The same disk behind the OHCI of the test build.
TEST_P(UsbCli, LinuxMassStorageOnOhci)
{
    check_linux_mass_storage(std::string(GetParam()) + "-ohci", "ohci-pci", {"-M", "pc-ohci"});
}


// A xorshift generator: the same seed gives the same bytes on every run, so a failure can be
// repeated. A state of 0 would stay 0 for ever and give only zero bytes. The seeds used here, 1
// and 2, start from nonzero values. Each byte is the top one of the 32-bit state.
std::string random_bytes(size_t n, unsigned seed)
{
    std::string out(n, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (char &c : out) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        c = (char)(x >> 24);
    }
    return out;
}

// md5sum's line for the bytes, as busybox prints it for standard input.
std::string md5_line(const std::string &bytes)
{
    std::string tmp = make_temp_dir() + "/bytes";
    { std::ofstream(tmp, std::ios::binary) << bytes; }
    // The result includes the "-" for the name and the newline, so a search for it also checks
    // that the guest's line ends there.
    return command_output("md5sum < " + tmp);
}

// Debian's ftdi_sio on the controller HCD names: 64 KiB from the host reach
// the guest whole, and 64 KiB the guest sends reach the host whole (the
// adapter frames every packet with two status bytes, which the driver
// strips per packet). PROGRAM and MACHINE as for the disk.
void check_linux_serial_bulk(const std::string &program, const std::string &hcd, std::vector<std::string> machine)
{
    std::string word = program.find("vexa-pc64") == 0 ? "pc64" : "pc32";
    std::string kernel = guest_file("vmlinuz-" + word), initrd = guest_file("initrd-usb-bulk-" + word + ".img");
    ASSERT_EQ(access(initrd.c_str(), R_OK), 0) << initrd << ": run scripts/fetch_guest.sh";
    int port = free_tcp_port();
    std::string serial = make_temp_dir() + "/serial";
    machine.insert(machine.end(), {"-kernel", kernel, "-initrd", initrd, "-append",
                                   "console=ttyS0 quiet vexa.run=serial vexa.hcd=" + hcd, "-usb", "-usbdevice",
                                   "serial::tcp:127.0.0.1:" + std::to_string(port) + ",server,nowait"});
    UsbSession m(program.c_str(), machine, serial);
    ASSERT_GE(m.sock, 0);
    // Connects before the guest is ready, so the host's end of the adapter is already open when
    // the guest begins to use the serial line.
    int c = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons((uint16_t)port);
    ASSERT_EQ(connect(c, (sockaddr *)&a, sizeof(a)), 0);
    ASSERT_TRUE(wait_for(serial, "vexa: ready", 90)) << slurp(serial);
    const std::string to_guest = random_bytes(65536, 1);
    ASSERT_EQ(write(c, to_guest.data(), to_guest.size()), (ssize_t)to_guest.size());
    // The guest's "out" line holds the md5 of what it sends. The host learns only this digest and
    // never the bytes themselves, so the data it receives is judged by hashing it again below.
    ASSERT_TRUE(wait_for(serial, "vexa: out ", 150)) << slurp(serial);
    std::string got;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    // Allows two minutes for 64 KiB. Leaving at the deadline isn't an error here: the size check
    // further down then reports how many bytes came.
    while (got.size() < 65536 && std::chrono::steady_clock::now() < end) {
        pollfd p = {c, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0)
            continue;
        char buf[4096];
        ssize_t n = read(c, buf, sizeof(buf));
        if (n <= 0)
            break;
        got.append(buf, (size_t)n);
    }
    close(c);
    ASSERT_TRUE(wait_for(serial, "vexa: done", 30)) << slurp(serial);
    std::string out = console_text(serial);
    EXPECT_NE(out.find("vexa: in 65536 " + md5_line(to_guest)), std::string::npos) << out;
    EXPECT_EQ(got.size(), 65536u);
    // Hashes what the host received and looks for that digest in the guest's own line, so a single
    // changed byte makes the search fail.
    EXPECT_NE(out.find("vexa: out " + md5_line(got)), std::string::npos) << out;
    EXPECT_NE(out.find("vexa: sent\n"), std::string::npos) << out;
}

TEST_P(UsbCli, LinuxSerialBulkOnUhci)
{
    check_linux_serial_bulk(GetParam(), "uhci-hcd", {});
}

TEST_P(UsbCli, LinuxSerialBulkOnOhci)
{
    check_linux_serial_bulk(std::string(GetParam()) + "-ohci", "ohci-pci", {"-M", "pc-ohci"});
}

// Serves FILE to each of `count` HTTP requests on the loopback listener,
// until the deadline or `stop`.
void serve_http(int listener, const std::string &file, int count, int seconds, const std::atomic<bool> &stop)
{
    // Serves one connection at a time. Every wait is a 100 ms poll followed by a look at the
    // clock, so a silent client can't hold the thread beyond the deadline, and while no client is
    // connected a set `stop` is noticed within about that time.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (count > 0 && !stop && std::chrono::steady_clock::now() < end) {
        pollfd p = {listener, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0)
            continue;
        int c = accept(listener, nullptr, nullptr);
        if (c < 0)
            continue;
        // Reads up to the blank line that ends the request header, or 4096 bytes. The request
        // isn't examined, so any path gets the same file.
        std::string request;
        while (request.find("\r\n\r\n") == std::string::npos && request.size() < 4096 &&
               std::chrono::steady_clock::now() < end) {
            pollfd q = {c, POLLIN, 0};
            if (poll(&q, 1, 100) <= 0)
                continue;
            char buf[512];
            ssize_t n = read(c, buf, sizeof(buf));
            if (n <= 0)
                break;
            request.append(buf, (size_t)n);
        }
        std::string reply = "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(file.size()) + "\r\n\r\n" + file;
        for (size_t at = 0; at < reply.size() && std::chrono::steady_clock::now() < end;) {
            // MSG_NOSIGNAL turns a connection closed by the client into an error return. Without
            // it the write could raise SIGPIPE, which by default ends the whole test process. send
            // may take only part of the data, so the loop advances by what it reports.
            ssize_t n = send(c, reply.data() + at, reply.size() - at, MSG_NOSIGNAL);
            if (n <= 0)
                break;
            at += (size_t)n;
        }
        // The reply is HTTP/1.0, so closing the connection also marks its end. Only then does the
        // connection count as one of the requests.
        close(c);
        count--;
    }
}

// Debian's cdc_ether and then rndis_host on the controller HCD names: each
// takes an address by DHCP from the user-mode stack and downloads 1 MB from
// an HTTP server on the host's loopback, intact by its sha256.
void check_linux_net_fetch(const std::string &program, const std::string &hcd, std::vector<std::string> machine)
{
    std::string word = program.find("vexa-pc64") == 0 ? "pc64" : "pc32";
    std::string kernel = guest_file("vmlinuz-" + word), initrd = guest_file("initrd-usb-bulk-" + word + ".img");
    ASSERT_EQ(access(initrd.c_str(), R_OK), 0) << initrd << ": run scripts/fetch_guest.sh";
    // This listener stays open from here on, unlike the ports found for the program to bind. The
    // kernel's choice of port is read back and passed to the guest on the kernel command line.
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, (sockaddr *)&a, sizeof(a)), 0);
    ASSERT_EQ(listen(listener, 4), 0);
    socklen_t len = sizeof(a);
    getsockname(listener, (sockaddr *)&a, &len);
    const std::string blob = random_bytes(1 << 20, 2);
    std::string tmp = make_temp_dir() + "/blob";
    { std::ofstream(tmp, std::ios::binary) << blob; }
    std::string digest = command_output("sha256sum < " + tmp);
    std::atomic<bool> stop{false};
    // Two requests are expected, one for each driver's download. std::thread copies its arguments,
    // so cref is used to pass the blob without a copy and to let the thread see later changes of
    // `stop`. Both objects outlive the thread because of the join below.
    std::thread server(serve_http, listener, std::cref(blob), 2, 400, std::cref(stop));
    std::string serial = make_temp_dir() + "/serial";
    machine.insert(machine.end(), {"-kernel", kernel, "-initrd", initrd, "-append",
                                   "console=ttyS0 quiet vexa.run=net vexa.file=blob vexa.port=" +
                                       std::to_string(ntohs(a.sin_port)) + " vexa.hcd=" + hcd,
                                   "-usb", "-usbdevice", "net:vlan=0,macaddr=52:54:00:12:34:60", "-net",
                                   "user,vlan=0"});
    {
        // From the start of the thread to its join the checks are EXPECT, not ASSERT: an early
        // return would destroy a joinable thread and terminate the process. The inner scope ends
        // the machine before the server is stopped.
        UsbSession m(program.c_str(), machine, serial);
        EXPECT_GE(m.sock, 0);
        EXPECT_TRUE(wait_for(serial, "vexa: done", 400)) << slurp(serial);
    }
    // If a download never came, the server would go on waiting until its own 400 seconds had
    // passed. Setting the flag before the join ends that wait. The listener is closed only
    // afterwards, because the thread still polls it.
    stop = true;
    server.join();
    close(listener);
    std::string out = console_text(serial);
    // The 64 hex digits of the sha256, without the name that follows them. Both drivers have to
    // deliver the same 1048576 bytes, so the one digest serves for both lines.
    std::string sum = digest.substr(0, 64);
    for (const std::string &line : {std::string("vexa: cdc driver cdc_ether\n"), std::string("vexa: cdc address 10.0.2.15/24\n"),
                                   "vexa: cdc fetched 1048576 " + sum, std::string("vexa: rndis driver rndis_host\n"),
                                   std::string("vexa: rndis address 10.0.2."), "vexa: rndis fetched 1048576 " + sum})
        EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
}

TEST_P(UsbCli, LinuxNetworkFetchOnUhci)
{
    check_linux_net_fetch(GetParam(), "uhci-hcd", {});
}

TEST_P(UsbCli, LinuxNetworkFetchOnOhci)
{
    check_linux_net_fetch(std::string(GetParam()) + "-ohci", "ohci-pci", {"-M", "pc-ohci"});
}

// One dongle and the Bluetooth keyboard: bluez finds it by inquiry and name,
// l2ping's echoes come back, one too long for the signalling MTU is refused
// without ending the machine, and sdptool reads all three records.
TEST_P(UsbCli, LinuxBluetoothKeyboardPingAndBrowse)
{
    std::string word = std::string(GetParam()) == "vexa-pc64" ? "pc64" : "pc32";
    std::string kernel = guest_file("vmlinuz-" + word), initrd = guest_file("initrd-bt-" + word + ".img");
    ASSERT_EQ(access(initrd.c_str(), R_OK), 0) << initrd << ": run scripts/fetch_guest.sh";
    std::string serial = make_temp_dir() + "/serial";
    // Uses the same initrd as the two-dongle test. The word vexa.kbd on the kernel command line
    // tells the guest which part to run.
    UsbSession m(GetParam(),
                 {"-kernel", kernel, "-initrd", initrd, "-append", "console=ttyS0 quiet vexa.kbd", "-net", "none",
                  "-usb", "-usbdevice", "bt", "-bt", "device:keyboard"},
                 serial);
    ASSERT_GE(m.sock, 0);
    // The guest's own tool has handed both channels to hidp and opened the event node.
    ASSERT_TRUE(wait_for(serial, "vexa: hidp: ready", 90)) << slurp(serial);
    // The key is sent only after the event node is open, because a key pressed earlier wouldn't be
    // seen by its reader.
    EXPECT_EQ(m.cmd("sendkey a"), "");
    ASSERT_TRUE(wait_for(serial, "vexa: done", 60)) << slurp(serial);
    std::string out = console_text(serial);
    // Several of these texts run over more than one console line, so they also check that the
    // lines follow each other directly: the key goes down, comes up, and the connection closes
    // with no other event between. The scan2 line shows that the keyboard still answers an inquiry
    // after the refused ping and the closed channels.
    for (const char *line : {"vexa: up0 rc 0\n", "vexa: scan: \tBA:BE:BA:D0:00:00\tVEXA USB Keyboard\n",
                             "vexa: ping rc 0\n", "3 sent, 3 received", "vexa: ping2 rc 0\n", "vexa: browse rc 0\n",
                             "vexa: bigping rc 1\nvexa: bigping: Ping: BA:BE:BA:D0:00:00 from BA:BE:BA:D0:00:01 (data "
                             "size 100) ...\nvexa: bigping: Peer doesn't support Echo packets\n",
                             "Service RecHandle: 0x0\nvexa: browse: Service Class ID List:\nvexa: browse:   UUID 128: "
                             "00001000-0000-1000-8000-00805f9b34fb\n",
                             "Service Name: VEXA Bluetooth HID\n", "Service RecHandle: 0x2\n",
                             "\"PnP Information\" (0x00001200-0000-1000-8000-00805f9b34fb)",
                             "Service Provider: VEXA 0.11.0\n", "vexa: hidp: descriptor 63 bytes\n",
                             "vexa: hidp: key 30 1\nvexa: hidp: key 30 0\nvexa: hidp: closed\n",
                             "vexa: scan2: \tBA:BE:BA:D0:00:00\tVEXA USB Keyboard\n"})
        EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
}

// The name function is needed because test names may hold only letters, digits and underscores,
// while the program names contain a hyphen. The suffixes pc64 and pc32 also serve to select one
// program with a test filter.
INSTANTIATE_TEST_SUITE_P(BothPrograms, UsbCli, ::testing::Values("vexa-pc64", "vexa-pc32"),
                         [](const auto &info) { return std::string(info.param) == "vexa-pc64" ? "pc64" : "pc32"; });

}  // namespace
