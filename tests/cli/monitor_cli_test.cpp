// The monitor of the real programs on a TCP socket: replies to command lines,
// memory and port commands checked against the BIOS file and objdump, and
// the '$' registers and key injection with small guests.
#include "tests/support/guest_run.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <regex>
#include <signal.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

// Path of a small guest image in the directory the build passes in as VEXA_GUEST_DIR.
std::string guest(const std::string &name) { return std::string(VEXA_GUEST_DIR) + "/" + name; }

// A program with its monitor on tcp:127.0.0.1:PORT (or a local socket) and
// its first serial port in a file.
struct MonitorSession : MonitorVm {
    // pipe: the monitor on a local socket ("pipe:") instead of TCP.
    MonitorSession(const std::string &program, std::vector<std::string> args, const std::string &cwd = "",
                   bool pipe = false)
        : MonitorVm(program, std::move(args), {.cwd = cwd, .pipe_monitor = pipe})
    {
    }
    // Hides the base's version of the same name and fixes its limit at 3 for the replies, so the
    // base call has to be qualified.
    std::string read_until(const std::string &marker) { return MonitorVm::read_until(marker, 3); }
    // The reply to one line: what follows the echoed line, up to the next prompt.
    std::string cmd(const std::string &line)
    {
        // The monitor acts on a whole line, so the newline goes out in the same write as the text.
        std::string l = line + "\n";
        EXPECT_EQ(write(sock, l.data(), l.size()), (ssize_t)l.size());
        // Reading up to the prompt leaves nothing of this reply for the next command. Commands and
        // replies therefore have to alternate strictly.
        return reply_of(read_until("(vexa) "));
    }
    // Turns raw monitor output into the text the tests compare: "p 1+2*3\r\n0x7\r\n(vexa) "
    // becomes "0x7\n", and a command that prints nothing gives an empty string.
    static std::string reply_of(const std::string &got)
    {
        size_t start = got.find("\r\n");
        // Without a line end there is no echo to cut off, and the whole text is kept so that a
        // failed comparison shows it.
        std::string reply = start == std::string::npos ? got : got.substr(start + 2);
        // The prompt is 7 characters with its trailing space. It is cut only at the very end, so
        // output that stopped early stays as it came.
        if (reply.size() >= 7 && reply.compare(reply.size() - 7, 7, "(vexa) ") == 0)
            reply.resize(reply.size() - 7);
        // Erases one character, the '\r', and keeps the '\n', so expected replies can be written
        // with plain line ends.
        for (size_t i; (i = reply.find("\r\n")) != std::string::npos;)
            reply.erase(i, 1);
        return reply;
    }
    // A line sent together with a descriptor.
    std::string cmd_with_fd(const std::string &line, int fd)
    {
        std::string l = line + "\n";
        iovec iov = {(void *)l.data(), l.size()};
        // The cmsghdr member gives the byte buffer the alignment that the control message macros
        // need.
        union {
            cmsghdr align;
            char space[CMSG_SPACE(sizeof(int))];
        } control = {};
        msghdr msg = {};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control.space;
        msg.msg_controllen = sizeof(control.space);
        // CMSG_FIRSTHDR works from msg_control and msg_controllen, so both have to be set before
        // this.
        cmsghdr *c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        // CMSG_LEN counts the header and the data without the padding at the end; the buffer above
        // is sized with CMSG_SPACE, which includes it.
        c->cmsg_len = CMSG_LEN(sizeof(int));
        memcpy(CMSG_DATA(c), &fd, sizeof(int));
        // SCM_RIGHTS works only on local sockets, so the session must have been made with pipe
        // set. The receiver gets its own duplicate; fd stays open here and is still the caller's
        // to close.
        EXPECT_EQ(sendmsg(sock, &msg, 0), (ssize_t)l.size());
        return reply_of(read_until("(vexa) "));
    }
    template <class F> bool wait(F ok, int ms) { return wait_until(ok, std::chrono::milliseconds(ms)); }
    // The search starts at the beginning of what serial_text() returns, so text that is already
    // there matches at once. To wait for something that repeats, include what comes before it in
    // the text, or count the matches.
    bool wait_serial(const std::string &text, int ms = 5000)
    {
        return wait([&] { return serial_text().find(text) != std::string::npos; }, ms);
    }
};

// The parameter is the name of the program to start; each TEST_P below runs once for each name
// listed at the end.
class MonitorCli : public ::testing::TestWithParam<const char *> {};

TEST_P(MonitorCli, RepliesToCommandLines)
{
    bool pc64 = std::string(GetParam()) == "vexa-pc64";
    MonitorSession m(GetParam(), {"-S"});
    ASSERT_GE(m.sock, 0);
    EXPECT_EQ(m.banner, "VEXA 0.11.0 monitor - type 'help' for more information\r\n(vexa) ");
    // -1 in hex shows the width of the program's expression values: 64 bits in one, 32 in the
    // other.
    std::string ones = pc64 ? "0xffffffffffffffff\n" : "0xffffffff\n";
    // All cases share one session, and a format given to one command stays for later ones. The
    // first case therefore has to stay ahead of any p/d or p/x.
    struct { const char *line; std::string reply; } cases[] = {
        {"p 1+2*3", "0x7\n"},                  // 'x' is the initial format
        {"p/d 1+2*3", "7\n"},
        {"p/x 0x10|1", "0x11\n"},
        {"p 7/0", "division by zero\n"},
        {"p (1", "')' expected\n"},
        {"p $foo", "unknown register\n"},
        {"p/x -1", ones},
        {"p/d -1", "-1\n"},
        {"sum 1 2 3", "sum: extraneous characters at the end of line\n"},
        {"help \"q|quit\"", "q|quit  -- quit the emulator\n"},
        {"help \"help|?\" x", "help: extraneous characters at the end of line\n"},
        {"acl_show x", "acl: unknown list 'x'\n"},
        {"frob", "unknown command: 'frob'\n"},
        {"x/2c", "unexpected end of expression\n"},
        {"   ", ""},
    };
    for (auto &c : cases)
        EXPECT_EQ(m.cmd(c.line), c.reply) << c.line;
    std::string help = m.cmd("help");
    EXPECT_EQ(help.substr(0, help.find('\n')), "help|? [cmd] -- show the help");
    // Both programs print the same number of help lines; a line added to or dropped from the
    // listing changes this count.
    EXPECT_EQ(std::count(help.begin(), help.end(), '\n'), 63);
}

TEST_P(MonitorCli, MemoryAndPortLayouts)
{
    bool pc64 = std::string(GetParam()) == "vexa-pc64";
    MonitorSession m(GetParam(), {"-S"});
    ASSERT_GE(m.sock, 0);
    // Addresses are padded to the program's address width, 16 or 8 hex digits.
    std::string addr = pc64 ? "0000000000000000:" : "00000000:";
    std::string addr10 = pc64 ? "0000000000000010:" : "00000010:";
    // With -S no guest code has run yet, so low memory still reads as zero.
    EXPECT_EQ(m.cmd("xp/4xb 0"), addr + " 0x00 0x00 0x00 0x00\n");
    // A line holds 16 bytes: two 8-byte values fit, and the third starts a new line at 0x10.
    EXPECT_EQ(m.cmd("xp/3xg 0"), addr + " 0x0000000000000000 0x0000000000000000\n" + addr10 + " 0x0000000000000000\n");
    EXPECT_EQ(m.cmd("xp/2c 0"), addr + " '\\x00' '\\x00'\n");
    // A 2-byte decimal takes six columns, the separating space included.
    EXPECT_EQ(m.cmd("xp/2dh 0"), addr + "     0     0\n");
    // Has to follow the xp/2dh line directly. The count does not carry over: one value is printed,
    // not two.
    EXPECT_EQ(m.cmd("xp 0"), addr + "     0\n");     // 'd' and size 2 carry over
    // Paging is off at reset: virtual equals physical.
    EXPECT_EQ(m.cmd("x/4xb 0"), addr + " 0x00 0x00 0x00 0x00\n");
    EXPECT_EQ(m.cmd("x/3xg 0"), addr + " 0x0000000000000000 0x0000000000000000\n" + addr10 + " 0x0000000000000000\n");

    // No device at 0x2f0: the bus answers all ones; 'w' is a 4-byte unit.
    EXPECT_EQ(m.cmd("i/w 0x2f0"), "portl[0x02f0] = 0xffffffff\n");
    EXPECT_EQ(m.cmd("i/h 0x2f0"), "portw[0x02f0] = 0xffff\n");
    EXPECT_EQ(m.cmd("i/b 0x2f0"), "portb[0x02f0] = 0xff\n");
    // CMOS: write the index with '.', read the data port.
    EXPECT_EQ(m.cmd("o/b 0x70 0x0f"), "");
    // 0x10 is written to port 0x70 and the byte is read from the port after it, which is why the
    // reply names 0x71. The byte's value is left open; a zero may come as a bare 00, because C's
    // '#' flag puts no 0x before zero.
    std::string r = m.cmd("i/b 0x70 . 0x10");
    EXPECT_TRUE(std::regex_match(r, std::regex("portb\\[0x0071\\] = (0x[0-9a-f]{2}|00)\n"))) << r;
}

TEST_P(MonitorCli, BiosChecks)
{
    // File names are relative: after an expression a leading '/' would divide.
    std::string dir = make_temp_dir();
    // The program runs in dir, so the relative names below end up there.
    MonitorSession m(GetParam(), {"-S"}, dir);
    ASSERT_GE(m.sock, 0);
    std::string bios = read_file(std::string(VEXA_BUILD_DIR) + "/bios.bin");
    ASSERT_GE(bios.size(), 65536u);
    // The last 64 KB of the BIOS file are what the guest sees from 0xf0000 to 0xfffff.
    std::string top = bios.substr(bios.size() - 65536);

    EXPECT_EQ(m.cmd("pmemsave 0xf0000 65536 top"), "");
    // Compared inside EXPECT_TRUE, so a mismatch does not print 64 KB of binary data.
    EXPECT_TRUE(read_file(dir + "/top") == top);
    EXPECT_EQ(m.cmd("pmemsave 0xf0000 100 none/x"), "could not open 'none/x'\n");
    EXPECT_EQ(m.cmd("memsave 0xf0000 16 \"vec tor\""), "");       // paging off: virtual is physical
    EXPECT_TRUE(read_file(dir + "/vec tor") == top.substr(0, 16));

    // Rotate right by one, add the byte, 16 bits.
    unsigned sum = 0;
    // The low bit moves to bit 15 and the mask drops what the shift leaves above it: a sum of 1
    // and a byte of 2 give 0x8000 + 2 = 0x8002. The bytes are taken as unsigned char, since a
    // negative char would subtract.
    for (unsigned char b : top)
        sum = (((sum >> 1) | (sum << 15)) + b) & 0xffff;
    char want[16];
    snprintf(want, sizeof(want), "%05u\n", sum);
    EXPECT_EQ(m.cmd("sum 0xf0000 65536"), want);

    // The reset vector disassembled as 16-bit code, as objdump reads the file.
    std::ofstream(dir + "/vec", std::ios::binary) << top.substr(0xfff0);
    // The stream above was a temporary, so the file is already flushed and closed here. Offset
    // 0xfff0 of the top 64 KB lies at 0xffff0, and --adjust-vma makes objdump count from there as
    // the monitor does.
    std::string od = run_program("/usr/bin/objdump", {"-D", "-b", "binary", "-mi8086", "--adjust-vma=0xffff0",
                                                      dir + "/vec"}).out;
    // Keeps the address and the instruction text and drops the hex bytes between them. The lazy
    // group leaves trailing blanks out; objdump's heading lines do not match.
    std::regex insn("^ +([0-9a-f]+):\t[0-9a-f ]+\t(.*?) *$");
    std::vector<std::string> want_lines;
    std::istringstream odin(od);
    for (std::string l; std::getline(odin, l) && want_lines.size() < 3;) {
        std::smatch mm;
        if (std::regex_match(l, mm, insn))
            want_lines.push_back(mm[1].str() + " " + mm[2].str());
    }
    // Without objdump's three lines there is nothing to compare with, so the test ends here and
    // shows its output.
    ASSERT_EQ(want_lines.size(), 3u) << od;
    std::istringstream ours(m.cmd("xp/3i 0xffff0"));
    std::vector<std::string> got_lines;
    for (std::string l; std::getline(ours, l);) {
        std::smatch mm;
        // Drops 0x and the leading zeros, so an address padded to either width becomes "ffff0", as
        // objdump prints it.
        if (std::regex_match(l, mm, std::regex("^0x0*([0-9a-f]+):  (.*?) *$")))
            got_lines.push_back(mm[1].str() + " " + mm[2].str());
    }
    EXPECT_EQ(got_lines, want_lines);
}

TEST_P(MonitorCli, RegistersOfAHaltedGuest)
{
    MonitorSession m(GetParam(), {"-bios", guest("monitor_known_regs.bin")});
    ASSERT_GE(m.sock, 0);
    ASSERT_TRUE(m.wait_serial("R"));
    // The "R" comes before the guest has halted; the pause lets it get there, so that the
    // registers no longer change between commands.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(m.cmd("p/x $eax"), "0x12345678\n");
    EXPECT_EQ(m.cmd("p/x $ebx"), "0xcafe0001\n");
    EXPECT_EQ(m.cmd("p/x $edx"), "0x80000000\n");
    // 2147483644 is 0x7ffffffc, which still fits a signed 32-bit value, so both programs print the
    // same number.
    EXPECT_EQ(m.cmd("p/d $edi - $ecx"), "2147483644\n");
    EXPECT_EQ(m.cmd("p/x $sp"), "0x7c00\n");
    EXPECT_EQ(m.cmd("p $sp"), m.cmd("p $esp"));
    EXPECT_EQ(m.cmd("p $fp"), "0x1000\n");
    EXPECT_EQ(m.cmd("p $cs"), "0xf000\n");
    // The halt is the last instruction before the jump back: pc is CS base + EIP.
    std::string pc = m.cmd("p $pc");
    EXPECT_EQ(pc, m.cmd("p $cs.base + $eip"));
    // strtoul accepts the 0x prefix in base 16 and stops at the newline.
    unsigned long v = strtoul(pc.c_str(), nullptr, 16);
    EXPECT_GE(v, 0xf0000u);
    EXPECT_LT(v, 0xf0100u);
    // Only the low byte of esi is looked at; as a character it is not printable and comes out as
    // an escape.
    EXPECT_EQ(m.cmd("p/c $esi & 0xff"), "'\\xef'\n");
}

TEST_P(MonitorCli, SendkeyReachesTheKeyboardController)
{
    MonitorSession m(GetParam(), {"-bios", guest("monitor_kbd_echo.bin")});
    ASSERT_GE(m.sock, 0);
    ASSERT_TRUE(m.wait_serial("K"));
    // Taken before the command is sent, so that delays on the test's side can only lengthen the
    // measured time.
    auto sent = std::chrono::steady_clock::now();
    EXPECT_EQ(m.cmd("sendkey ctrl-alt-delete"), "");
    // The guest echoes the scan codes it receives: 1d for Ctrl, 38 for Alt and e0 53 for Delete,
    // pressed in the order they are named.
    ASSERT_TRUE(m.wait_serial("K\x1d\x38\xe0\x53", 2000)) << read_file(m.serial);
    // The releases come in reverse order, each with bit 7 set: 53 becomes d3, 38 becomes b8 and 1d
    // becomes 9d. The e0 prefix is sent again before d3.
    ASSERT_TRUE(m.wait_serial("K\x1d\x38\xe0\x53\xe0\xd3\xb8\x9d", 3000));
    auto released = std::chrono::steady_clock::now();
    // The releases wait for 100 ms of virtual time, which runs with the host clock here.
    EXPECT_GE(released - sent, std::chrono::milliseconds(99));
    EXPECT_EQ(m.cmd("sendkey 0x1e 10"), "");
    // The leading 9d is the last byte of the previous key sequence, which ties the match to what
    // follows it.
    ASSERT_TRUE(m.wait_serial("\x9d\x1e\x9e", 2000));
    EXPECT_EQ(m.cmd("sendkey ctrl-nokey"), "unknown key: 'nokey'\n");
}

// Reports of the settings, the run state, and handlers' own failures.
TEST(MonitorCliVm, SettingsAndFailures)
{
    // The node sizes, 96 and 32, add up to the 128 MB given with -m.
    MonitorSession m("vexa-pc64", {"-S", "-smp", "2", "-m", "128", "-name", "probe", "-uuid",
                                   "6e3b2f40-1c5d-4a0e-9f7b-0123456789ab", "-numa", "node,mem=96,cpus=0",
                                   "-numa", "node,mem=32,cpus=1", "-no-hpet"});
    ASSERT_GE(m.sock, 0);
    // The order matters: each "info status" checks the run state left by the commands before it,
    // and the last one shows that the refused migrations left the machine paused.
    struct { const char *line, *reply; } cases[] = {
        {"info version", "0.11.0\n"},
        {"info name", "probe\n"},
        {"info uuid", "6e3b2f40-1c5d-4a0e-9f7b-0123456789ab\n"},
        {"info numa", "2 nodes\nnode 0 cpus: 0\nnode 0 size: 96 MB\nnode 1 cpus: 1\nnode 1 size: 32 MB\n"},
        {"info hpet", "HPET is disabled by VEXA\n"},
        {"info status", "VM status: paused\n"},
        {"cont", ""},
        {"info status", "VM status: running\n"},
        {"stop", ""},
        {"info status", "VM status: paused\n"},
        {"cpu 3", "Invalid CPU index\n"},
        {"singlestep x", "unexpected option x\n"},
        {"watchdog_action x", "Unknown watchdog action 'x'\n"},
        {"boot_set z", "Invalid boot device for PC: 'z'\nsetting boot device list failed\n"},
        {"boot_set dc", "boot device list now set to dc\n"},
        {"getfd n", "getfd: no file descriptor supplied via SCM_RIGHTS\n"},
        {"closefd n", "Failed to find file descriptor named n\n"},
        {"migrate -d tcp:127.0.0.1:99999", "migration failed\n"},   // not cut to port 34463
        {"migrate -d tcp:127.0.0.1:0", "migration failed\n"},
        {"info status", "VM status: paused\n"},
    };
    for (auto &c : cases)
        EXPECT_EQ(m.cmd(c.line), c.reply) << c.line;
    // Only the first line is compared; the list of items after it is left open.
    std::string log = m.cmd("log foo");
    EXPECT_EQ(log.substr(0, log.find('\n') + 1),
              "log item1[,...] -- activate logging of the specified items to '/tmp/vexa.log'\n");
    std::string cpus = m.cmd("info cpus");
    // The star marks the selected CPU. It is still on CPU 0, so the refused "cpu 3" above did not
    // move it.
    EXPECT_EQ(cpus.substr(0, 9), "* CPU #0:");
    EXPECT_NE(cpus.find("\n  CPU #1:"), std::string::npos) << cpus;
    EXPECT_EQ(m.cmd("cpu 1"), "");
    cpus = m.cmd("info cpus");
    EXPECT_NE(cpus.find("\n* CPU #1:"), std::string::npos) << cpus;
}

// The VGA BIOS's text screen as a PPM file.
TEST(MonitorCliVm, Screendump)
{
    std::string dir = make_temp_dir();
    MonitorSession m("vexa-pc64", {"-vga", "std"}, dir);
    ASSERT_GE(m.sock, 0);
    // Gives the VGA BIOS time to set up the text screen before the picture is taken.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(m.cmd("screendump shot.ppm"), "");
    // The header is 15 bytes and each pixel takes 3, 864015 in all. Waiting for the full size
    // means the header below is not read from a half-written file.
    EXPECT_TRUE(m.wait([&] { return read_file(dir + "/shot.ppm").size() == 15 + 720 * 400 * 3; }, 5000));
    EXPECT_EQ(read_file(dir + "/shot.ppm").substr(0, 15), "P6\n720 400\n255\n");
}

// WAV captures of the mixed playback: listed, refused, stopped.
TEST(MonitorCliVm, WavCaptures)
{
    std::string dir = make_temp_dir();
    MonitorSession m("vexa-pc64", {"-S"}, dir);
    ASSERT_GE(m.sock, 0);
    // Without further arguments the capture uses 44100 Hz, 16 bits and 2 channels, as the listing
    // below shows.
    EXPECT_EQ(m.cmd("wavcapture a.wav"), "");
    EXPECT_EQ(m.cmd("wavcapture b.wav 8000 8 1"), "");
    EXPECT_EQ(m.cmd("wavcapture c.wav 44100 12"), "incorrect bit count 12, must be 8 or 16\nFaied to add wave capture\n");
    // The newest capture is listed first, and the refused c.wav has no entry. The byte counts are
    // 0 because the machine is paused.
    EXPECT_EQ(m.cmd("info capture"), "[0]: Capturing audio(8000,8,1) to b.wav: 0 bytes\n"
                                     "[1]: Capturing audio(44100,16,2) to a.wav: 0 bytes\n");
    // An index with no capture behind it prints nothing and leaves the list as it was.
    EXPECT_EQ(m.cmd("stopcapture 5"), "");
    EXPECT_EQ(m.cmd("stopcapture 0"), "");
    // Numbers are positions in the list: with b.wav gone, a.wav moves from 1 to 0.
    EXPECT_EQ(m.cmd("info capture"), "[0]: Capturing audio(44100,16,2) to a.wav: 0 bytes\n");
    EXPECT_EQ(read_file(dir + "/b.wav").substr(0, 4), "RIFF");
}

// A descriptor passed over a "pipe:" monitor gets a name, and is closed by it.
TEST(MonitorCliVm, NamedDescriptorsOverAPipe)
{
    MonitorSession m("vexa-pc64", {"-S"}, "", true);
    ASSERT_GE(m.sock, 0);
    std::string path = make_temp_dir() + "/passed";
    int fd = open(path.c_str(), O_CREAT | O_RDWR, 0600);
    ASSERT_GE(fd, 0);
    // Counts the program's descriptors below 1024 that refer to the file, by reading their links
    // under /proc. The kernel gives resolved paths there, so path must not lead through a symbolic
    // link.
    auto held = [&] {
        std::string dir = "/proc/" + std::to_string(m.pid) + "/fd";
        int n = 0;
        for (int i = 0; i < 1024; i++) {
            char target[4096];
            ssize_t len = readlink((dir + "/" + std::to_string(i)).c_str(), target, sizeof(target) - 1);
            // readlink adds no terminating zero, so the string is built from the returned length;
            // a number that is not open gives -1 and is skipped.
            if (len > 0 && std::string(target, len) == path)
                n++;
        }
        return n;
    };
    EXPECT_EQ(m.cmd_with_fd("getfd 9x", fd), "getfd: monitor names may not begin with a number\n");
    EXPECT_EQ(m.cmd_with_fd("getfd n", fd), "");
    // Closes the test's own descriptor only; the duplicates in the program stay open.
    close(fd);
    // The descriptor sent with the refused "9x" is no longer among them, or the count would be
    // three.
    EXPECT_EQ(held(), 2) << "the one received and the named copy";
    EXPECT_EQ(m.cmd("closefd n"), "");
    // closefd closes the named copy; the one received last stays open.
    EXPECT_EQ(held(), 1);
    EXPECT_EQ(m.cmd("closefd n"), "Failed to find file descriptor named n\n");
}

// Debian's kernel on two CPUs, at its shell: the CPU list and selection, an
// NMI the kernel reports, and a reset that boots it again.
TEST(MonitorLinux, Pc64TwoCpus)
{
    std::string kernel = guest_file("vmlinuz-pc64"), initrd = guest_file("initrd-shell-pc64.img");
    ASSERT_EQ(access(kernel.c_str(), R_OK), 0) << kernel << ": run scripts/fetch_guest.sh";
    MonitorSession m("vexa-pc64", {"-smp", "2", "-kernel", kernel, "-initrd", initrd, "-append", "console=ttyS0"});
    ASSERT_GE(m.sock, 0);
    ASSERT_TRUE(m.wait_serial("vexa: type poweroff -f to end", 240000)) << read_file(m.serial);
    std::string cpus = m.cmd("info cpus");
    // Either CPU may be halted or running at this moment, so the mark is optional for both.
    EXPECT_TRUE(std::regex_match(cpus, std::regex("\\* CPU #0: pc=0x[0-9a-f]{16}( \\(halted\\))?\n"
                                                  "  CPU #1: pc=0x[0-9a-f]{16}( \\(halted\\))?\n")))
        << cpus;
    // The shell may still be on its way to its first read when the banner
    // shows: CPU 0 gets to the kernel's idle loop soon after.
    std::string regs0;
    // Asks again until the instruction pointer is in the kernel's upper address range. regs0 keeps
    // the last reply for the checks below.
    EXPECT_TRUE(m.wait([&] {
        regs0 = m.cmd("info registers");
        return regs0.find("RIP=ffffffff") != std::string::npos;
    }, 20000)) << "CPU 0 runs the kernel: " << regs0;
    // XMM8 to XMM15 exist only in 64-bit mode, so this shows that the 64-bit register set was
    // printed.
    EXPECT_NE(regs0.find("XMM15="), std::string::npos) << regs0;
    EXPECT_EQ(m.cmd("cpu 3"), "Invalid CPU index\n");
    EXPECT_EQ(m.cmd("cpu 1"), "");
    std::string selected = m.cmd("info cpus");
    EXPECT_EQ(selected.substr(0, 9), "  CPU #0:") << selected;
    EXPECT_NE(selected.find("\n* CPU #1:"), std::string::npos) << selected;
    std::string regs1 = m.cmd("info registers");
    // Accepts either name, since the registers may be printed in 32-bit or 64-bit form: the
    // position of "EIP=" is used if it is there, otherwise that of "RIP=".
    EXPECT_NE(regs1.find("EIP=") == std::string::npos ? regs1.find("RIP=") : regs1.find("EIP="), std::string::npos);
    EXPECT_NE(regs1, regs0) << "CPU 1's own registers";
    EXPECT_EQ(m.cmd("nmi 0"), "");
    EXPECT_TRUE(m.wait_serial("NMI received for unknown reason", 10000)) << read_file(m.serial);
    EXPECT_EQ(m.cmd("system_reset"), "");
    // The first "Linux version" is from the boot before the reset, so only a second one proves
    // that the kernel started again.
    EXPECT_TRUE(m.wait([&] {
        std::string out = read_file(m.serial);
        size_t first = out.find("Linux version");
        return first != std::string::npos && out.find("Linux version", first + 1) != std::string::npos;
    }, 60000)) << "the kernel boots again";
}

// The 686 kernel uses two-level page tables: its mappings start at c0000000.
TEST(MonitorLinux, Pc32KernelMappings)
{
    std::string kernel = guest_file("vmlinuz-pc32"), initrd = guest_file("initrd-shell-pc32.img");
    ASSERT_EQ(access(kernel.c_str(), R_OK), 0) << kernel << ": run scripts/fetch_guest.sh";
    MonitorSession m("vexa-pc32", {"-kernel", kernel, "-initrd", initrd, "-append", "console=ttyS0"});
    ASSERT_GE(m.sock, 0);
    ASSERT_TRUE(m.wait_serial("vexa: type poweroff -f to end", 240000)) << read_file(m.serial);
    // Stopped first, so that the guest cannot change its page tables between the two listings.
    EXPECT_EQ(m.cmd("stop"), "");
    std::string mem = m.cmd("info mem");
    // The newline before the address means that a range has to start exactly at c0000000, not just
    // contain it.
    EXPECT_NE(mem.find("\nc0000000-"), std::string::npos) << mem.substr(0, 2000);
    std::istringstream lines(mem);
    for (std::string l; std::getline(lines, l);)
        EXPECT_TRUE(std::regex_match(l, std::regex("[0-9a-f]{8}-[0-9a-f]{8} [0-9a-f]{8} [u-]r[w-]"))) << l;
    std::string tlb = m.cmd("info tlb");
    EXPECT_NE(tlb.find("\nc0"), std::string::npos) << tlb.substr(0, 2000);
    EXPECT_EQ(m.cmd("info status"), "VM status: paused\n");
}

// substr(5) drops "vexa-", which leaves pc64 and pc32; googletest does not allow a dash in the
// name of a parameterized test.
INSTANTIATE_TEST_SUITE_P(BothPrograms, MonitorCli, ::testing::Values("vexa-pc64", "vexa-pc32"),
                         [](const auto &info) { return std::string(info.param).substr(5); });

} // namespace
