// The command line of the real programs: listings, messages and exit codes.
#include "tests/support/guest_run.h"

#include <gtest/gtest.h>
#include <fstream>
#include <string>
#include <vector>

namespace
{

using Args = std::vector<std::string>;

// n copies of "-opt value", then the rest.
Args repeat(const std::string &opt, const std::string &value, int n, const Args &rest = {})
{
    // The limit rows rely on exact counts: 31 -drive options plus two bare image names make 33
    // drives, refused just like 33 -drive options, which shows that both forms share one limit.
    Args a;
    for (int i = 0; i < n; i++) {
        a.push_back(opt);
        a.push_back(value);
    }
    // Because rest comes last, calls can be nested to chain several lists. One row does so with 4
    // serial ports, 3 parallel ports, 8 USB devices, 16 ROMs, 32 network clients and 10 Bluetooth
    // options, each one below the count that its own row expects to be refused.
    a.insert(a.end(), rest.begin(), rest.end());
    return a;
}

// One command line and what it must produce. In err, nullptr skips the check while an empty text
// demands silence. In out, a text may stand anywhere, so listings and banners need not be the
// whole output.
struct Case {
    Args args;
    // For a row with status 0 the run ends at -version, so it proves only that the options parse.
    // That is why such a row can name files that do not exist, as -pidfile /nonexistent/p does.
    int status;
    // The pointer is not owned, so the text has to outlive the table. Literals and namespace-scope
    // strings do, but c_str() of a temporary would dangle.
    const char *err; // exact standard error ("{prog}" is the program path), or nullptr
    const char *out; // text standard output must contain, or nullptr
};

// Expected on standard output for both -M ? and an unknown machine name. Only the exit code tells
// the two apart, 0 against 1, and standard error stays empty in both.
const char machines[] = "Supported machines are:\n"
                        "pc         Standard PC (alias of pc-0.11)\n"
                        "pc-0.11    Standard PC (default)\n"
                        "pc-0.10    Standard PC, vexa 0.10\n"
                        "isapc      ISA-only PC\n";

// Also expected after a bad card name. The complaint then goes to standard error and this list to
// standard output, so those rows check both streams.
const char cards[] = "Valid sound card names (comma separated):\n"
                     "pcspk       PC speaker\n"
                     "sb16        Creative Sound Blaster 16\n"
                     "cs4231a     CS4231A\n"
                     "adlib       Yamaha YM3812 (OPL2)\n"
                     "gus         Gravis Ultrasound GF1\n"
                     "ac97        Intel 82801AA AC97 Audio\n"
                     "es1370      ENSONIQ AudioPCI ES1370\n"
                     "\n"
                     "-soundhw all will enable all of the above\n";

// One text serves each kind of bad date: a word, a year of five digits and a seconds value of 99.
const char bad_date[] = "Invalid date format. Valid format are:\n"
                        "'now' or '2006-06-17T16:01:21' or '2006-06-17'\n";
// Has no line end, so it matches as the start of the version line. Rows that run through to
// -version use it as proof that the options before it were accepted.
const char banner[] = "VEXA PC emulator version 0.11.0";
// The rows sit on both sides of the limit: 2047 passes and 2048 fails. 4294967296 is 2^32, which
// would turn into 0 if cut to 32 bits, and 99999999999999999999M does not even fit in 64 bits.
// Both must be reported as too much and not as a small or invalid size.
const char too_much_ram[] = "vexa: at most 2047 MB RAM can be simulated\n";
// The rows using this go one step past each limit: 17 heads, 0 sectors and 16384 cylinders. Others
// leave out a field or add stray text. 0x10,16,63,auto is the accepted counterpart and shows that
// hexadecimal is read.
const char bad_chs[] = "vexa: invalid physical CHS format\n";
// 4294967297 is 2^32 + 1 and would pass as a single CPU if cut to 32 bits, so the full value has
// to be judged. A plain number above the machine's maximum, such as 256, gets a different message
// that names the machine.
const char bad_cpus[] = "Invalid number of CPUs\n";
// Node ids run from 0 to 63, so both nodeid=64 and a 65th plain node are refused. 4294967296 would
// wrap to node 0 in 32 bits, and -1 has to fail as well.
const char too_many_nodes[] = "vexa: too many NUMA nodes\n";

// 80 characters is the longest name repeated in the message; the row with 81 expects the text
// without the name. This must be defined above cases, which takes its c_str() while being
// initialised, since objects in one source are initialised in the order of their definitions. It
// must not be modified later, or that pointer could go stale.
const std::string long_card_err = "Unknown sound card name `" + std::string(80, 'x') + "'\n";

// Rows that exit 0 get a final -version (see run_cases).
const Case cases[] = {
    // Parsing itself.
    {{"-foo"}, 1, "{prog}: invalid option -- '-foo'\n", nullptr},
    {{"--foo"}, 1, "{prog}: invalid option -- '-foo'\n", nullptr},
    {{"-"}, 1, "{prog}: invalid option -- '-'\n", nullptr},
    {{"-m"}, 1, "{prog}: option '-m' requires an argument\n", nullptr},
    {{"--version"}, 0, "", banner},
    {{"-name", "-version", "-version"}, 0, "", nullptr}, // the next entry is the argument
    // Machines.
    {{"-M", "?"}, 0, "", machines},
    {{"-M", "bogus"}, 1, "", machines},
    {{"-M", "pc", "-M", "pc-0.10", "-M", "isapc", "-version"}, 0, "", banner},
    {{"-smp", "256"},
     1,
     "Number of SMP cpus requested (256), exceeds max cpus supported by machine `pc-0.11' (255)\n",
     nullptr},
    {{"-M", "isapc", "-smp", "2"},
     1,
     "Number of SMP cpus requested (2), exceeds max cpus supported by machine `isapc' (1)\n",
     nullptr},
    {{"-smp", "0"}, 1, bad_cpus, nullptr},
    {{"-smp", "-3"}, 1, bad_cpus, nullptr},
    {{"-smp", "99999999999"}, 1, bad_cpus, nullptr},
    {{"-smp", "4294967297"}, 1, bad_cpus, nullptr},
    {{"-smp", "255", "-version"}, 0, "", banner},
    // RAM.
    {{"-m", "2048"}, 1, too_much_ram, nullptr},
    {{"-m", "2G"}, 1, too_much_ram, nullptr},
    {{"-m", "4294967296"}, 1, too_much_ram, nullptr},
    {{"-m", "99999999999999999999M"}, 1, too_much_ram, nullptr},
    {{"-m", "512k"}, 1, "vexa: invalid ram size: 512k\n", nullptr},
    {{"-m", "512MB"}, 1, "vexa: invalid ram size: 512MB\n", nullptr},
    {{"-m", "-1"}, 1, "vexa: invalid ram size: -1\n", nullptr},
    {{"-m", "0"}, 1, "vexa: invalid ram size: 0 (at least 1 MB)\n", nullptr},
    {{"-m", "0G"}, 1, "vexa: invalid ram size: 0G (at least 1 MB)\n", nullptr},
    {{"-m", "M"}, 1, "vexa: invalid ram size: M (at least 1 MB)\n", nullptr},
    {{"-m", "2047", "-m", "1g", "-m", "1", "-version"}, 0, "", banner},
    // Boot order.
    {{"-boot", "cdc"}, 1, "Boot device 'c' was given twice\n", nullptr},
    {{"-boot", "cx"}, 1, "Invalid boot device 'x'\n", nullptr},
    {{"-boot", "once=dq"}, 1, "Invalid boot device 'q'\n", nullptr},
    {{"-boot", "menu=maybe"}, 1, "vexa: invalid option value 'maybe'\n", nullptr},
    {{"-boot", "order=dc,boot=c"},
     1,
     "vexa: unknown boot parameter 'boot' in 'order=dc,boot=c'\n",
     nullptr},
    {{"-boot", "order=dc,once=d,menu=on", "-boot", "abcdefghijklmnop", "-version"}, 0, "", banner},
    // Disk geometry and drive slots.
    {{"-hdachs", "100,17,63"}, 1, bad_chs, nullptr},
    {{"-hdachs", "100,16,0"}, 1, bad_chs, nullptr},
    {{"-hdachs", "16384,16,63"}, 1, bad_chs, nullptr},
    {{"-hdachs", "100,16"}, 1, bad_chs, nullptr},
    {{"-hdachs", "100,16,63,foo"}, 1, bad_chs, nullptr},
    {{"-hdachs", "100,16,63x"}, 1, bad_chs, nullptr},
    {{"-hdachs", "0x10,16,63,auto", "-version"}, 0, "", banner},
    {repeat("-drive", "file=x", 33), 1, "vexa: too many drives\n", nullptr},
    {repeat("-drive", "file=x", 31, {"a.img", "b.img"}), 1, "vexa: too many drives\n", nullptr},
    // Display.
    {{"-vga", "foo"}, 1, "Unknown vga type: foo\n", nullptr},
    {{"-vga", "std,retrace=fast"}, 1, "Unknown vga type: std,retrace=fast\n", nullptr},
    {{"-vga", "cirrus,retrace=dumb,retrace=precise", "-vga", "none", "-version"}, 0, "", banner},
    {{"-vga", "?"}, 0, "", "Valid VGA types:\nstd         standard VGA\ncirrus      Cirrus Logic GD5446 (default)\n"},
    // Alarm timers.
    {{"-clock", "bogus,worse"},
     1,
     "Unknown clock bogus\nUnknown clock worse\n",
     "Available alarm timers, in order of precedence:\n"},
    {{"-clock", "?"}, 0, "", "Available alarm timers, in order of precedence:\n"},
    {{"-clock", "win32", "-version"}, 0, "", banner},
    // NUMA: node ids index fixed tables, sizes must fit.
    {{"-numa", "node,nodeid=64"}, 1, too_many_nodes, nullptr},
    {{"-numa", "node,nodeid=4294967296"}, 1, too_many_nodes, nullptr},
    {{"-numa", "node,nodeid=-1"}, 1, too_many_nodes, nullptr},
    {repeat("-numa", "node", 65), 1, too_many_nodes, nullptr},
    {{"-numa", "node,mem=-1"}, 1, "vexa: invalid NUMA node memory size: -1\n", nullptr},
    {{"-numa", "node,mem=99999999999G"},
     1,
     "vexa: invalid NUMA node memory size: 99999999999G\n",
     nullptr},
    {{"-numa", "node,cpus=64"}, 0, "only 64 CPUs in NUMA mode supported.\n", banner},
    {{"-numa", "node,cpus=1-63"}, 0, "only 63 CPUs in NUMA mode supported.\n", banner},
    {{"-numa", "nodes"},
     1,
     "vexa: invalid -numa option 'nodes' (expected node[,mem=size][,cpus=cpu[-cpu]][,nodeid=node])\n",
     nullptr},
    {{"-numa", "node,cpu=1"},
     1,
     "vexa: invalid -numa option 'node,cpu=1' (expected node[,mem=size][,cpus=cpu[-cpu]][,nodeid=node])\n",
     nullptr},
    // Translation cache size.
    {{"-tb-size", "2048"}, 1, "vexa: invalid -tb-size value: 2048 (at most 2047 MB)\n", nullptr},
    {{"-tb-size", "99999999999"},
     1,
     "vexa: invalid -tb-size value: 99999999999 (at most 2047 MB)\n",
     nullptr},
    {{"-tb-size", "-5", "-tb-size", "0x20", "-version"}, 0, "", banner},
    {{"-tb-size", "big"}, 1, "vexa: invalid -tb-size value: big (a size in MB)\n", nullptr},
    {{"-tb-size", "32M"}, 1, "vexa: invalid -tb-size value: 32M (a size in MB)\n", nullptr},
    // Instruction counter shift.
    {{"-icount", "fast"}, 1, "vexa: invalid -icount value: fast (a shift from 0 to 62, or auto)\n", nullptr},
    {{"-icount", "-1"}, 1, "vexa: invalid -icount value: -1 (a shift from 0 to 62, or auto)\n", nullptr},
    {{"-icount", "63"}, 1, "vexa: invalid -icount value: 63 (a shift from 0 to 62, or auto)\n", nullptr},
    {{"-icount", "3x"}, 1, "vexa: invalid -icount value: 3x (a shift from 0 to 62, or auto)\n", nullptr},
    {{"-icount", "0", "-icount", "62", "-icount", "auto", "-version"}, 0, "", banner},
    // Sound cards.
    {{"-soundhw", "?"}, 0, "", cards},
    {{"-soundhw", "sb,foo,bar"},
     1,
     "Unknown sound card name `foo'\nUnknown sound card name `bar'\n",
     cards},
    {{"-soundhw", std::string(81, 'x')}, 1, "Unknown sound card name (too big to show)\n", cards},
    {{"-soundhw", std::string(80, 'x')}, 1, long_card_err.c_str(), cards},
    {{"-soundhw", "all", "-soundhw", "sb,gus", "-version"}, 0, "", banner},
    // Watchdogs.
    {{"-watchdog", "?"}, 0, "\ti6300esb\tIntel 6300ESB\n\tib700\tiBASE 700\n", nullptr},
    {{"-watchdog", "foo"},
     1,
     "Unknown -watchdog device. Supported devices are:\n\ti6300esb\tIntel 6300ESB\n"
     "\tib700\tiBASE 700\n",
     nullptr},
    {{"-watchdog", "IB700", "-watchdog", "i6300esb"},
     1,
     "vexa: only one watchdog option may be given\n",
     nullptr},
    {{"-watchdog-action", "explode"}, 1, "Unknown -watchdog-action parameter\n", nullptr},
    {{"-watchdog", "I6300ESB", "-watchdog-action", "PoweROFF", "-version"}, 0, "", banner},
    // Settings with their own checks.
    {{"-uuid", "1234"}, 1, "Fail to parse UUID string. Wrong format.\n", nullptr},
    {{"-uuid", "12345678-1234-1234-1234-12345678901g"},
     1,
     "Fail to parse UUID string. Wrong format.\n",
     nullptr},
    {{"-uuid", "12345678-1234-1234-1234-123456789abc", "-version"}, 0, "", banner},
    {{"-name", "foo,bar=1"}, 1, "Unknown subargument bar=1 to -name", nullptr},
    {{"-name", "foo,process=bar", "-version"}, 0, "", banner},
    {{"-balloon", "foo"}, 1, "Unknown -balloon argument foo\n", nullptr},
    {{"-balloon", "none", "-balloon", "virtio,addr=05.0", "-version"}, 0, "", banner},
    {{"-startdate", "yesterday"}, 1, bad_date, nullptr},
    {{"-startdate", "99999-01-01"}, 1, bad_date, nullptr},
    {{"-startdate", "2006-06-17T16:01:99"}, 1, bad_date, nullptr},
    {{"-startdate", "now", "-startdate", "2006-06-17T16:01:21", "-startdate", "2006-06-17",
      "-version"},
     0,
     "",
     banner},
    {{"-d", "?"}, 0, "", "Log items (comma separated):\nout_asm    show generated host"},
    {{"-d", "in_asm,"}, 1, "", "Log items (comma separated):\n"},
    {{"-echr", "x"}, 1, "Bad argument to echr: x (a character code from 0 to 255)\n", nullptr},
    {{"-echr", "256"}, 1, "Bad argument to echr: 256 (a character code from 0 to 255)\n", nullptr},
    {{"-echr", "20x"}, 1, "Bad argument to echr: 20x (a character code from 0 to 255)\n", nullptr},
    {{"-echr", "0x14", "-echr", "255", "-version"}, 0, "", banner},
    {{"-append", "console=ttyS0"}, 1, "-append only allowed with -kernel option\n", nullptr},
    {{"-initrd", "initrd.img"}, 1, "-initrd only allowed with -kernel option\n", nullptr},
    {{"-append", "", "-initrd", "i"}, 1, "-initrd only allowed with -kernel option\n", nullptr},
    // Lists with a limit.
    {repeat("-serial", "null", 5), 1, "vexa: too many serial ports\n", nullptr},
    {repeat("-parallel", "null", 4), 1, "vexa: too many parallel ports\n", nullptr},
    {repeat("-usbdevice", "mouse", 9), 1, "Too many USB devices\n", nullptr},
    {{"-usbdevice", "?"}, 0, "", "USB devices (-usbdevice name, usb_add name in the monitor):\nmouse "},
    {repeat("-option-rom", "x.rom", 17), 1, "Too many option ROMs\n", nullptr},
    {repeat("-net", "user", 33), 1, "vexa: too many network clients\n", nullptr},
    {repeat("-bt", "hci", 11), 1, "vexa: too many bluetooth options\n", nullptr},
    {repeat("-virtioconsole", "null", 2), 1, "vexa: too many virtio consoles\n", nullptr},
    {repeat("-serial", "null", 4,
            repeat("-parallel", "null", 3,
                   repeat("-usbdevice", "mouse", 8,
                          repeat("-option-rom", "x.rom", 16,
                                 repeat("-net", "user", 32, repeat("-bt", "hci", 10)))))),
     0, "", nullptr},
    // Tables and SMBIOS entries handed on later.
    {{"-acpitable", "rev=300"}, 1, "Wrong acpi table provided\n", nullptr},
    {{"-acpitable", "oem_rev=1x"}, 1, "Wrong acpi table provided\n", nullptr},
    {{"-acpitable", "data=/nonexistent/t.aml"},
     1,
     "Can't stat file '/nonexistent/t.aml': No such file or directory\n"
     "Wrong acpi table provided\n",
     nullptr},
    {{"-acpitable", "sig=SSDT,rev=2,oem_id=VEXA", "-version"}, 0, "", banner},
    {{"-smbios", "vendor=x"},
     1,
     "smbios: must specify type= or file=\nWrong smbios provided\n",
     nullptr},
    {{"-smbios", "type=2"}, 1, "Don't know how to build fields for SMBIOS type 2\n", nullptr},
    {{"-smbios", "type=1,uuid=bad"}, 1, "Invalid SMBIOS UUID string\n", nullptr},
    {{"-smbios", "file=/nonexistent"}, 1, "Cannot read smbios file /nonexistent\n", nullptr},
    {{"-smbios", "type=0,vendor=v,release=2.5", "-version"}, 0, "", banner},
    // Accepted and stored.
    {{"-k",
      "fr",
      "-pidfile",
      "/nonexistent/p",
      "-snapshot",
      "-usb",
      "-nographic",
      "-no-frame",
      "-alt-grab",
      "-no-quit",
      "-portrait",
      "-full-screen",
      "-sdl",
      "-vnc",
      ":1",
      "-win2k-hack",
      "-rtc-td-hack",
      "-no-fd-bootchk",
      "-no-acpi",
      "-no-hpet",
      "-tftp",
      "/t",
      "-bootp",
      "b",
      "-redir",
      "tcp:5555::22",
      "-kernel",
      "k",
      "-append",
      "a",
      "-initrd",
      "i",
      "-monitor",
      "null",
      "-singlestep",
      "-S",
      "-gdb",
      "tcp::1",
      "-s",
      "-L",
      ".",
      "-bios",
      "b",
      "-kernel-hovex",
      "-enable-hovex",
      "-no-reboot",
      "-no-shutdown",
      "-loadvm",
      "t",
      "-localtime",
      "-icount",
      "auto",
      "-icount",
      "3",
      "-show-cursor",
      "-incoming",
      "tcp::4444",
      "-cpu",
      "n270",
      "-fda",
      "f",
      "-fdb",
      "f",
      "-hda",
      "h",
      "-hdb",
      "h",
      "-hdc",
      "h",
      "-hdd",
      "h",
      "-cdrom",
      "c",
      "-mtdblock",
      "m",
      "-sd",
      "s",
      "-pflash",
      "p",
      "-version"},
     0,
     "",
     banner},
    {{"-audio-help"}, 0, "", nullptr},
};

// Puts the path of the program under test in place of the {prog} mark, so one table serves both
// programs. A text without the mark comes back unchanged. The text must not be null, which
// run_cases makes sure of by testing err first.
std::string expand(const char *text, const std::string &prog)
{
    std::string s = text;
    size_t at = s.find("{prog}");
    // Only the first mark is replaced, and 6 is the length of {prog}. A message that named the
    // program twice would need a loop here.
    if (at != std::string::npos)
        s.replace(at, 6, prog);
    return s;
}

// Runs the whole table against one program. The checks are EXPECT and not ASSERT, so a failing row
// does not hide the rows after it.
void run_cases(const std::string &program)
{
    // The same path starts the program and fills in {prog}, because the option parser's messages
    // begin with the name it was started by.
    std::string prog = program_path(program);
    for (const Case &c : cases) {
        // A copy, as the table is constant and the row may get an extra argument. A row with
        // status 0 needs at least one argument, since back() on an empty list is undefined. A row
        // that already ends in -version is left alone, as with -name -version -version, where the
        // first one is the name and the second ends the run.
        Args args = c.args;
        // Stop a good command line after parsing, before any machine starts.
        if (c.status == 0 && args.back() != "-version")
            args.push_back("-version");
        // Only a label for failure messages. Arguments over 40 characters are cut, which keeps the
        // rows with very long card names readable.
        std::string line;
        for (auto &a : args)
            line += " " + (a.size() > 40 ? a.substr(0, 40) + "..." : a);
        RunResult r = run_program(prog, args);
        EXPECT_EQ(r.status, c.status) << program << line << "\n" << r.err;
        // Tests the pointer and not the text, so an empty string still goes through the comparison
        // and catches unexpected warnings.
        if (c.err) {
            // The match is exact, so one extra warning line from the program fails the row.
            EXPECT_EQ(r.err, expand(c.err, prog)) << program << line;
        }
        if (c.out) {
            EXPECT_NE(r.out.find(c.out), std::string::npos) << program << line << "\n" << r.out;
        }
    }
}

} // namespace

// Both programs get the same rows, so a row that holds for only one of them belongs in a test of
// its own, as the CPU model lists do.
TEST(CommandLine, OptionsMessagesAndExitCodes64)
{
    run_cases("vexa-pc64");
}

TEST(CommandLine, OptionsMessagesAndExitCodes32)
{
    run_cases("vexa-pc32");
}

// The version output is checked first because the help test below uses it as the exact text that
// help has to begin with.
TEST(CommandLine, VersionAndHelp)
{
    RunResult v = run_program(program_path("vexa-pc64"), {"-version"});
    EXPECT_EQ(v.status, 0);
    // rfind with position 0 can match only at the very start, so this is a test for a prefix. It
    // has to be an ASSERT: with empty output, find in the next check would return npos, size() - 1
    // would wrap to the same value, and the check would pass.
    ASSERT_EQ(v.out.rfind(banner, 0), 0u) << v.out;
    // The first line end must also be the last character, so there is neither a second line nor a
    // missing line end.
    EXPECT_EQ(v.out.find('\n'), v.out.size() - 1); // one line

    // --h stands for the form with two dashes, which has to behave just like -h.
    for (const char *opt : {"-h", "-help", "--h"}) {
        RunResult h = run_program(program_path("vexa-pc64"), {opt});
        EXPECT_EQ(h.status, 0) << opt;
        EXPECT_EQ(h.err, "");
        // The banner line, then the usage text.
        ASSERT_EQ(h.out.rfind(v.out + "usage: vexa-pc64 [options] [disk_image]\n", 0), 0u) << opt;
        // Declared as an array and not a pointer so that sizeof gives its length, including the
        // closing zero byte.
        const char end[] = "When using -nographic, press 'ctrl-a h' to get some help.\n";
        RunResult h32 = run_program(program_path("vexa-pc32"), {opt});
        // Searched for with a line end in front because the banner line comes before it. The
        // 32-bit help is checked for its program name only.
        EXPECT_NE(h32.out.find("\nusage: vexa-pc32 [options] [disk_image]\n"), std::string::npos);
        // sizeof counts the closing zero, so the tail starts at size - (sizeof - 1). For a text of
        // 4 characters sizeof is 5 and the start is size - 4. The ASSERT on the banner and usage
        // line has already shown that the output is longer than this tail, so the subtraction
        // cannot wrap.
        EXPECT_EQ(h.out.substr(h.out.size() - sizeof(end) + 1), end);
        // Parts with a leading line end must start a line. The %08x pattern is expected letter for
        // letter, so the usage text has to print its percent signs unformatted. The two spaces
        // after the last ctrl-alt keep it from matching ctrl-alt-f or ctrl-alt-n.
        for (const char *part :
             {"\nStandard options:\n", "\nDisplay options:\n", "\n1 target only:\n",
              "\nNetwork options:\n", "\nLinux/Multiboot boot specific:\n",
              "\nDebug/Expert options:\n", "\nDuring emulation, the following keys are useful:\n",
              "-m megs         set virtual RAM size to megs MB [default=128]\n",
              "-s              shorthand for -gdb tcp:127.0.0.1:1234\n",
              "-incoming tcp:[host]:port\n",
              "-d item1,...    output log to /tmp/vexa.log (use -d ? for a list of log items)\n",
              "-uuid %08x-%04x-%04x-%04x-%012x\n", "\nctrl-alt-f ", "\nctrl-alt-n ",
              "\nctrl-alt  "})
            EXPECT_NE(h.out.find(part), std::string::npos) << part;
    }
}

// Every option of the table has an entry in the usage text.
TEST(CommandLine, UsageNamesEveryOption)
{
    RunResult h = run_program(program_path("vexa-pc32"), {"-h"});
    // Written without the dash, which the loop adds. The list is kept by hand, so an option added
    // to the program has to be added here too before this test covers it.
    const char *names[] = {
        "h",
        "help",
        "version",
        "M",
        "cpu",
        "smp",
        "numa",
        "fda",
        "fdb",
        "hda",
        "hdb",
        "hdc",
        "hdd",
        "cdrom",
        "drive",
        "mtdblock",
        "sd",
        "pflash",
        "hdachs",
        "boot",
        "snapshot",
        "m",
        "k",
        "pidfile",
        "audio-help",
        "soundhw",
        "usb",
        "usbdevice",
        "name",
        "uuid",
        "nographic",
        "no-frame",
        "alt-grab",
        "no-quit",
        "portrait",
        "full-screen",
        "sdl",
        "vga",
        "vnc",
        "win2k-hack",
        "rtc-td-hack",
        "no-fd-bootchk",
        "no-acpi",
        "no-hpet",
        "balloon",
        "acpitable",
        "smbios",
        "tftp",
        "bootp",
        "redir",
        "net",
        "bt",
        "kernel",
        "append",
        "initrd",
        "serial",
        "parallel",
        "monitor",
        "singlestep",
        "S",
        "gdb",
        "s",
        "d",
        "L",
        "bios",
        "kernel-hovex",
        "enable-hovex",
        "no-reboot",
        "no-shutdown",
        "loadvm",
        "option-rom",
        "clock",
        "localtime",
        "startdate",
        "icount",
        "watchdog",
        "watchdog-action",
        "echr",
        "virtioconsole",
        "show-cursor",
        "tb-size",
        "incoming",
    };
    // Guards against a name being dropped from the list by accident. Whoever adds or removes a
    // name has to change the count with it.
    ASSERT_EQ(std::size(names), 82u);
    for (const char *n : names) {
        std::string opt = std::string("-") + n;
        bool found = false;
        // Looks at each occurrence until one stands alone, because short names also turn up inside
        // longer ones. For -m, a hit in -mtdblock is followed by t and rejected, while the one in
        // -m megs is followed by a space and accepted.
        for (size_t at = h.out.find(opt); at != std::string::npos && !found;
             at = h.out.find(opt, at + 1)) {
            // The ends of the text count as line ends, which also avoids reading before the first
            // or past the last character.
            char before = at ? h.out[at - 1] : '\n';
            char after = at + opt.size() < h.out.size() ? h.out[at + opt.size()] : '\n';
            // A slash on either side allows for alternative names written together, and an opening
            // bracket for an optional part that follows the name directly.
            found = (before == '\n' || before == '/' || before == ' ') &&
                    (after == ' ' || after == '\n' || after == '/' || after == '[');
        }
        EXPECT_TRUE(found) << opt;
        // ...and the program accepts the name.
        RunResult r = run_program(program_path("vexa-pc32"), {opt, "-version", "-version"});
        // -version is given twice because an option that takes an argument swallows the first one,
        // and the second then ends the run. An option without an argument stops at the first. The
        // status is not checked, since -version may be a bad value for the option, as it is for
        // -M; only a name the parser does not know counts as a failure.
        EXPECT_EQ(r.err.find("invalid option"), std::string::npos) << opt;
    }
}

// The lists are compared whole, so a new, renamed or reordered model has to be entered here. The
// 32-bit program offers the same models in the same order except for the first three: vexa64,
// phenom and core2duo.
TEST(CommandLine, CpuModelsPerProgram)
{
    RunResult r64 = run_program(program_path("vexa-pc64"), {"-cpu", "?"});
    EXPECT_EQ(r64.status, 0);
    // Names are aligned to the right so that each line is 20 characters long: x86, then 11 spaces
    // before vexa64 but 14 before 486.
    EXPECT_EQ(r64.out, "x86           vexa64\nx86           phenom\nx86         core2duo\n"
                       "x86           vexa32\nx86          coreduo\nx86              486\n"
                       "x86          pentium\nx86         pentium2\nx86         pentium3\n"
                       "x86           athlon\nx86             n270\n");
    // The word help has to give the same list as the question mark, so it is compared with that
    // output and not with a second copy.
    RunResult help = run_program(program_path("vexa-pc64"), {"-cpu", "help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out, r64.out);
    // Text after the question mark must not stop the listing.
    RunResult r32 = run_program(program_path("vexa-pc32"), {"-cpu", "?model"});
    EXPECT_EQ(r32.status, 0);
    EXPECT_EQ(r32.out, "x86           vexa32\nx86          coreduo\nx86              486\n"
                       "x86          pentium\nx86         pentium2\nx86         pentium3\n"
                       "x86           athlon\nx86             n270\n");
}

// Values that only the start-up can judge: ports anywhere a host:port is
// parsed, migration URIs, two drives in one place. Each is refused with a
// message and exit 1 instead of being bound, wrapped or dropped.
TEST(CommandLine, StartUpRefusesBadPortsUrisAndDrives)
{
    // The two images exist and hold 64 zeroed sectors of 512 bytes each, 32 KiB, so the drive rows
    // fail over the shared place and not over a missing image.
    std::string dir = make_temp_dir();
    std::string a = dir + "/a.img", b = dir + "/b.img";
    for (const std::string &f : {a, b})
        std::ofstream(f, std::ios::binary) << std::string(512 * 64, '\0');
    // Begins with the bracket that closes the place, as in (index=0,media=disk). The message names
    // the second drive, the one that came too late. A bare image name takes the place of -hda, and
    // -cdrom that of -hdc, so those pairs collide as well.
    const std::string taken = "): an earlier drive already has that place\n";
    // Hides the outer Case inside this test. It has no status because each row must exit with 1,
    // and err is a std::string because the drive messages contain paths from the temporary
    // directory.
    struct Case {
        Args args;
        std::string err;
    } cases[] = {
        {{"-vnc", ":-1"}, "inet_listen: invalid port '-1' in ':-1' (a number from 0 to 59635)\n"},
        {{"-vnc", ":99999"}, "inet_listen: invalid port '99999' in ':99999' (a number from 0 to 59635)\n"},
        {{"-vnc", "127.0.0.1:abc"},
         "inet_listen: invalid port 'abc' in '127.0.0.1:abc' (a number from 0 to 59635)\n"},
        {{"-vnc", "127.0.0.1:1,to=60000"},
         "inet_listen: invalid port range end '60000' in '127.0.0.1:1,to=60000' (a number from 1 to 59635)\n"},
        {{"-incoming", "tcp:127.0.0.1:99999"},
         "vexa: invalid port '99999' in '127.0.0.1:99999' (a number from 1 to 65535)\n"
         "invalid host/port combination: 127.0.0.1:99999\n"},
        {{"-incoming", "tcp:127.0.0.1:0"},
         "vexa: invalid port '0' in '127.0.0.1:0' (a number from 1 to 65535)\n"
         "invalid host/port combination: 127.0.0.1:0\n"},
        {{"-incoming", "tcp:127.0.0.1:-4444"},
         "vexa: invalid port '-4444' in '127.0.0.1:-4444' (a number from 1 to 65535)\n"
         "invalid host/port combination: 127.0.0.1:-4444\n"},
        {{"-incoming", "exec:cat /tmp/state"}, "unknown migration protocol: exec:cat /tmp/state\n"},
        {{"-net", "nic", "-net", "socket,listen=:99999"},
         "vexa: invalid port '99999' in ':99999' (a number from 1 to 65535)\n"
         "vexa: Could not initialize device 'socket'\n"},
        {{"-net", "nic", "-net", "socket,connect=127.0.0.1:-80"},
         "vexa: invalid port '-80' in '127.0.0.1:-80' (a number from 1 to 65535)\n"
         "vexa: Could not initialize device 'socket'\n"},
        {{"-serial", "tcp:127.0.0.1:70000,server,nowait"},
         "inet_listen: invalid port '70000' in '127.0.0.1:70000,server,nowait' (a number from 0 to 65535)\n"
         "vexa: could not open serial device 'tcp:127.0.0.1:70000,server,nowait'\n"},
        {{"-serial", "tcp:127.0.0.1:0x50"},
         "inet_connect: invalid port '0x50' in '127.0.0.1:0x50' (a number from 1 to 65535)\n"
         "vexa: could not open serial device 'tcp:127.0.0.1:0x50'\n"},
        {{"-serial", "udp:127.0.0.1:7@:65536"},
         "vexa: invalid port '65536' in ':65536' (a number from 0 to 65535)\n"
         "vexa: could not open serial device 'udp:127.0.0.1:7@:65536'\n"},
        {{"-net", "nic", "-net", "user,hostfwd=tcp:127.0.0.1:99999-:22"},
         "vexa: invalid host forwarding rule 'tcp:127.0.0.1:99999-:22'\n"},
        {{"-net", "nic", "-net", "user,hostfwd=tcp:127.0.0.1:2222-:0"},
         "vexa: invalid host forwarding rule 'tcp:127.0.0.1:2222-:0'\n"},
        {{"-hda", a, "-hda", b}, "vexa: drive '" + b + "' (index=0,media=disk" + taken},
        {{a, "-hda", b}, "vexa: drive '" + b + "' (index=0,media=disk" + taken},
        {{"-cdrom", a, "-hdc", b}, "vexa: drive '" + b + "' (index=2,media=disk" + taken},
        {{"-fda", a, "-fda", b}, "vexa: drive '" + b + "' (index=0,if=floppy" + taken},
    };
    // The VNC rows stop at 59635 because a display number is added to port 5900, and 5900 + 59635
    // = 65535. Whether 0 is allowed depends on the use: a listening or local UDP port may be 0,
    // but a port to connect to, the -incoming port and the guest side of hostfwd may not.
    for (const char *prog : {"vexa-pc64", "vexa-pc32"}) {
        for (const Case &c : cases) {
            // The row's own options are added after these, so a -serial in a row is a second one
            // following none. Standard error is compared whole, so these fixed options must not
            // cause any message themselves.
            Args args = {"-nographic", "-monitor", "none", "-serial", "none", "-parallel", "none", "-S"};
            args.insert(args.end(), c.args.begin(), c.args.end());
            // A value that was wrongly accepted would leave a machine running, so the limit ends
            // the run and the status check then reports the row.
            RunResult r = run_program(program_path(prog), args, 30.0);
            // Needs at least two arguments in each row. For the -net rows it shows only -net nic,
            // so there the expected text is what tells which row failed.
            SCOPED_TRACE(std::string(prog) + " " + c.args[0] + " " + c.args[1]);
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err, c.err);
        }
    }
}

// A socket back-end whose peer refuses the connection says so.
TEST(CommandLine, ARefusedSocketConnectionIsReported)
{
    // Nothing may listen on this port while both programs run, or the connection would succeed and
    // the message would be missing.
    int port = free_port();
    for (const char *prog : {"vexa-pc64", "vexa-pc32"}) {
        RunResult r = run_program(program_path(prog),
                                  {"-kernel", std::string(VEXA_GUEST_DIR) + "/pcspk_tones.bin", "-m", "64",
                                   "-nographic", "-monitor", "none", "-serial", "none", "-net", "nic",
                                   "-net", "socket,connect=127.0.0.1:" + std::to_string(port)},
                                  60.0);
        // A refused connection is reported but not fatal: the guest still runs and the program
        // ends with 0, unlike the malformed ports in the test above, which stop the start with 1.
        EXPECT_EQ(r.status, 0) << prog;
        // The whole of standard error again, so the refusal has to be reported exactly once and
        // with the address that was tried.
        EXPECT_EQ(r.err, "vexa: socket: connect to 127.0.0.1:" + std::to_string(port) + ": Connection refused\n")
            << prog;
    }
}
