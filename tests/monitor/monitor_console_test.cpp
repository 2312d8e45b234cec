// Monitor console: argument parsing, dispatch, output buffering, raw input
// and focus handling on a multiplexer.
#include "monitor_test_fixture.h"

#include "runtime/chardev_backends.h"
#include "runtime/clock.h"

#include <gtest/gtest.h>
#include <sstream>

namespace {

// The slots as text: strings quoted, absent strings "null", numbers in decimal.
std::string show_slots(const MonitorArgs &a, const char *types)
{
    // Walks the type string beside the slots, because the letters decide how many slots an
    // argument takes and whether they hold strings or numbers.
    std::ostringstream o;
    int n = 0;
    for (const char *t = types; *t; t++) {
        bool str = (*t == 's' || *t == 'F' || *t == 'B');
        // These marks own no slot here; the flag they cause is counted with the number letter
        // before them.
        if (*t == '?' || *t == '.')
            continue;
        int slots = 1;
        // Count, format and size: "/10i" shows as "10 105 -1", where 105 is the character 'i'.
        if (*t == '/')
            slots = 3;
        // A 64-bit value is split into two 32-bit halves, high half first: 0x100000002 shows as "1
        // 2".
        if (*t == 'l')
            slots = 2;
        // Steps over the option's letter, so the 'f' of "-fB" is not read as a type of its own;
        // the option takes one slot.
        if (*t == '-')
            t++;
        // An optional number has a presence flag in front of its value, so an absent "l?" fills
        // three slots: 0 -1 -1.
        if ((*t == 'i' || *t == 'l') && (t[1] == '?' || t[1] == '.'))
            slots++;
        for (int k = 0; k < slots && n < a.count; k++, n++) {
            if (n)
                o << ' ';
            if (str)
                o << (a.slot[n].str ? "'" + std::string(a.slot[n].str) + "'" : std::string("null"));
            else
                o << (int32_t)a.slot[n].value;
        }
    }
    return o.str();
}

// An empty message means the parse must succeed and the slots are compared. Otherwise the parse
// must return -1 with that message, and the slots are not looked at.
struct ParseCase {
    const char *types, *input, *slots, *message;
};

TEST(MonitorParser, ArgumentTypes)
{
    TestMonitor t;
    // Eight 'l' arguments fill 16 slots and still parse; one more 'i' is refused, which pins the
    // limit. A plain 'i' keeps the low 32 bits, so 0x100000005 gives 5.
    const ParseCase cases[] = {
        {"s", " hello", "'hello'", ""},
        {"s", "\"a b\"", "'a b'", ""},
        {"s", "\"q\\\"\\'\\\\\\n\\r\"", "'q\"'\\\n\r'", ""},
        {"s?", "  ", "null", ""},
        {"ss?", "a", "'a' null", ""},
        {"s", "", "", "cmd: string expected\n"},
        {"F", "", "", "cmd: filename expected\n"},
        {"B", "", "", "cmd: block device name expected\n"},
        {"i", "1+2", "3", ""},
        {"i", "0x100000005", "5", ""},
        {"l", "0x100000002", "1 2", ""},
        {"l", "-1", "-1 -1", ""},
        {"i?", "", "0 -1", ""},
        {"i?", "5", "1 5", ""},
        {"l?", "", "0 -1 -1", ""},
        {"ii.", "3", "3 0 -1", ""},
        {"ii.", "3 . 4", "3 1 4", ""},
        {"-fB", "-f cd0", "1 'cd0'", ""},
        {"-fB", "cd0", "0 'cd0'", ""},
        {"-ds", "-x tcp:a:1", "", "cmd: unsupported option -x\n"},
        {"q", "", "", "cmd: unknown type 'q'\n"},
        {"-", "", "", "cmd: unknown type '-'\n"},
        {"s", "a b", "", "cmd: extraneous characters at the end of line\n"},
        {"llllllll", "1 2 3 4 5 6 7 8", "0 1 0 2 0 3 0 4 0 5 0 6 0 7 0 8", ""},
        {"lllllllli", "1 2 3 4 5 6 7 8 9", "", "cmd: too many arguments\n"},
        {"i", "(1", "", "')' expected\n"},
        {"/", "/10i", "10 105 -1", ""},
        {"/", "/z", "", "invalid char in format: 'z'\n"},
    };
    for (const ParseCase &c : cases) {
        SCOPED_TRACE(std::string(c.types) + " <" + c.input + ">");
        // The last format and size are global and '/' arguments change them, so they are reset to
        // keep the cases independent of their order.
        TestMonitor::monitor_last_format_reset();
        MonitorArgs args;
        MonitorArgStrings strings;
        // Drops output left from before, so the comparison sees just what this parse prints.
        t.term.take();
        int r = monitor_parse_args(t.mon, "cmd", c.types, c.input, &args, &strings);
        monitor_flush_output(t.mon);
        EXPECT_EQ(TestMonitor::plain(t.term.take()), c.message);
        EXPECT_EQ(r, *c.message ? -1 : 0);
        if (r == 0) {
            EXPECT_EQ(show_slots(args, c.types), c.slots);
        }
    }
}

TEST(MonitorParser, WordReaderLimitsAndStdoutMessages)
{
    TestMonitor t;
    MonitorArgs args;
    {
        MonitorArgStrings strings;
        std::string word(2000, 'w');
        // An overlong word is cut to 1023 characters without an error, so the parse still returns
        // 0.
        ASSERT_EQ(monitor_parse_args(t.mon, "cmd", "s", word.c_str(), &args, &strings), 0);
        EXPECT_EQ(strlen(monitor_arg_str(&args, 0)), 1023u);
    }
    // The word reader prints its own complaint on stdout, while the monitor shows just the general
    // "string expected". Both channels are checked for that reason.
    struct { const char *input, *stdout_text; } bad[] = {
        {"\"abc", "unterminated string\n"},
        {"\"a\\qb\"", "unsupported escape code: '\\q'\n"},
    };
    for (auto &b : bad) {
        MonitorArgStrings strings;
        testing::internal::CaptureStdout();
        t.term.take();
        EXPECT_EQ(monitor_parse_args(t.mon, "cmd", "s", b.input, &args, &strings), -1);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), b.stdout_text);
        monitor_flush_output(t.mon);
        EXPECT_EQ(TestMonitor::plain(t.term.take()), "cmd: string expected\n");
    }
}

// Count, format and size across lines: the last format and size carry over.
TEST(MonitorParser, FormatMemory)
{
    TestMonitor t;
    struct { const char *input, *slots; } steps[] = {
        {"/10i", "10 105 -1"},   // 'i' without a size
        {"", "1 105 -1"},        // 'i' again
        {"/x", "1 120 4"},       // the initial size
        {"/b", "1 120 1"},
        {"/2", "2 120 1"},
        {"/ib", "1 105 1"},      // 'i' keeps the last size as it was
        {"/u", "1 117 1"},
        {"/3dg", "3 100 8"},
        {"", "1 100 8"},
    };
    // No reset between the steps: each one builds on the last. "/b" changes the size to 1 and
    // keeps 'x'; "/2" then keeps both and sets just the count.
    for (auto &s : steps) {
        SCOPED_TRACE(s.input);
        MonitorArgs args;
        MonitorArgStrings strings;
        ASSERT_EQ(monitor_parse_args(t.mon, "x", "/", s.input, &args, &strings), 0);
        EXPECT_EQ(show_slots(args, "/"), s.slots);
    }
}

TEST(MonitorDispatch, CommandLines)
{
    TestMonitor t;
    EXPECT_EQ(t.run("  \t "), "");
    EXPECT_EQ(t.run("frob 1"), "unknown command: 'frob'\n");
    // The command word ends at '/', which leaves an empty name here. The same rule lets "p/d"
    // below pass "/d" on as its format.
    EXPECT_EQ(t.run("/x 1"), "unknown command: ''\n");
    EXPECT_EQ(t.run("help extra words"), "help: extraneous characters at the end of line\n");
    EXPECT_EQ(t.run("acl_show x"), "acl: unknown list 'x'\n");
    EXPECT_EQ(t.run("info vnc"), "Server: disabled\n");
    EXPECT_EQ(t.run("migrate -x tcp:a:1"), "migrate: unsupported option -x\n");
    // Help matches the whole name column, so "help" alone finds nothing while "help|?" does.
    EXPECT_EQ(t.run("help help"), "");
    EXPECT_EQ(t.run("help help|?"), "help|? [cmd] -- show the help\n");
    EXPECT_EQ(t.run("? q|quit"), "q|quit  -- quit the emulator\n");
    EXPECT_EQ(t.run("p/d 1+2*3"), "7\n");
}

TEST(MonitorDispatch, HelpListings)
{
    TestMonitor t;
    std::string all = t.run("help");
    // One line for each table row, plus the four extra lines of drive_add.
    EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), MONITOR_COMMAND_ROWS + 4);   // drive_add spans 5 lines
    EXPECT_EQ(all.substr(0, all.find('\n') + 1), "help|? [cmd] -- show the help\n");
    EXPECT_NE(all.find("\ndrive_add [[<domain>:]<bus>:]<slot>\n[file=file][,if=type][,bus=n]\n"), std::string::npos);
    EXPECT_EQ(all.substr(all.rfind("closefd closefd")),
              "closefd closefd name -- close a file descriptor previously passed via SCM rights\n");

    std::string info = t.run("help info");
    EXPECT_EQ(std::count(info.begin(), info.end(), '\n'), MONITOR_INFO_ROWS);
    EXPECT_EQ(info.substr(0, info.find('\n') + 1), "info version  -- show the version of VEXA\n");
    // An unknown or missing item falls back to the listing that "help info" prints.
    EXPECT_EQ(t.run("info foo"), info);
    EXPECT_EQ(t.run("info"), info);

    std::string log = t.run("help log");
    EXPECT_EQ(log.substr(0, log.find("Log items")),
              "log item1[,...] -- activate logging of the specified items to '/tmp/vexa.log'\n");
    EXPECT_NE(log.find("Log items (comma separated):\nnone       remove all logs\n"), std::string::npos);
}

TEST(MonitorOutput, LineFeedsAndTheBufferWhileUnfocused)
{
    TestMonitor t;
    t.term.take();
    monitor_print(t.mon, "a\nb");
    // A line feed goes out as CR LF and pushes the buffer out; "b" has none after it and waits for
    // the flush.
    EXPECT_EQ(t.term.take(), "a\r\n");      // written at the line feed
    monitor_flush_output(t.mon);
    EXPECT_EQ(t.term.take(), "b");

    // Focus elsewhere: 5000 bytes keep the first 1024, nothing written.
    t.term.chr->focus = 1;
    std::string big(5000, 'z');
    monitor_print(t.mon, "%s\n", big.c_str());
    EXPECT_EQ(t.term.take(), "");
    // Once the buffer is full the rest is dropped, the closing line feed included, so the flush
    // below yields 1024 'z' and no line end.
    EXPECT_EQ(t.mon->out_len, MONITOR_OUT_SIZE);
    t.term.chr->focus = 0;
    monitor_flush_output(t.mon);
    EXPECT_EQ(t.term.take(), std::string(1024, 'z'));
    // Draining the buffer makes it usable again; the dropped bytes do not come back.
    monitor_print(t.mon, "next\n");
    EXPECT_EQ(t.term.take(), "next\r\n");
}

TEST(MonitorOutput, EscapedStrings)
{
    std::string text;
    MonitorSink sink{[](void *o, const char *s, size_t n) { static_cast<std::string *>(o)->append(s, n); }, &text};
    // Blanks are escaped too, besides quotes, backslashes and control characters.
    print_escaped_string(&sink, "a b\"c\\d\te\nf\rg");
    EXPECT_EQ(text, "a\\ b\\\"c\\\\d\\te\\nf\\rg");
}

// The debugger's monitor: each chunk is one NUL-terminated command.
TEST(MonitorInput, RawCommands)
{
    TestMonitor t(0);
    // The explicit length of 7 leaves out the terminating NUL, so the chunk is rejected; the 8
    // bytes sent next include it.
    t.term.type(std::string("p/d 6*7", 7));
    monitor_flush_output(t.mon);
    EXPECT_EQ(TestMonitor::plain(t.term.take()), "corrupted command\n");
    t.term.type(std::string("p/d 6*7\0", 8));
    monitor_flush_output(t.mon);
    EXPECT_EQ(TestMonitor::plain(t.term.take()), "42\n");
    // A monitor without the line editor refuses to pause its input.
    EXPECT_EQ(monitor_pause_input(t.mon), -25);
}

TEST(MonitorInput, BannerAndPromptOnReset)
{
    TestMonitor t;
    t.term.take();
    chardev_frontend_event(t.term.chr, CHARDEV_EVENT_RESET);
    EXPECT_EQ(t.term.take(), "VEXA 0.11.0 monitor - type 'help' for more information\r\n(vexa) ");
}

TEST(MonitorInput, SuspendedWhileACommandRuns)
{
    TestMonitor t;
    EXPECT_EQ(chardev_frontend_can_read(t.term.chr), 128);
    EXPECT_EQ(monitor_pause_input(t.mon), 0);
    // A paused monitor accepts no bytes from the device; resuming restores the old limit and shows
    // the prompt again.
    EXPECT_EQ(chardev_frontend_can_read(t.term.chr), 0);
    t.term.take();
    monitor_resume_input(t.mon);
    EXPECT_EQ(chardev_frontend_can_read(t.term.chr), 128);
    EXPECT_EQ(t.term.take(), "(vexa) ");
}

// A "mon:" device: the monitor is the first front-end, a port the second.
TEST(MonitorInput, FocusOnAMultiplexer)
{
    FakeTerminal term;
    CharDevice *mux = mux_chardev_open(term.chr);
    monitor_create(mux, MONITOR_USE_EDITOR);
    MonitorConsole *mon = monitor_first();
    EXPECT_EQ(mon->suspend_count, 1) << "no focus yet";
    std::string port_input;
    chardev_set_handlers(
        mux, [](void *) { return 16; },
        [](void *o, const uint8_t *b, int n) { static_cast<std::string *>(o)->append((const char *)b, n); },
        nullptr, &port_input);
    // The monitor has no focus yet, so even a complete line stays in its buffer until the switch
    // below.
    monitor_print(mon, "held\n");
    EXPECT_EQ(term.take(), "");

    // The literal is split because 'c' is a hex digit: written together, "\x01c" would be a single
    // escape.
    term.type("\x01" "c");      // to the monitor
    EXPECT_EQ(TestMonitor::plain(term.take()), "held\n(vexa) ");
    term.type("ab");
    term.take();
    term.type("\x01" "c");      // away: a line feed, input stops
    EXPECT_EQ(term.take(), "\r\n");
    EXPECT_GT(mon->suspend_count, 0);
    term.type("zz");
    // Bytes typed while the port has the focus reach the port's handler and not the monitor's
    // line.
    EXPECT_EQ(port_input, "zz");
    term.type("\x01" "c");      // back: the half-typed line is gone
    EXPECT_EQ(term.take(), "(vexa) ");
    term.type("q1\r");
    EXPECT_EQ(TestMonitor::plain(term.take()), "q\x1b[K\x1b[Dq1\x1b[K\nunknown command: 'q1'\n(vexa) ");
}

TEST(MonitorInput, NamedDescriptors)
{
    TestMonitor t;
    EXPECT_EQ(monitor_take_named_fd(t.mon, "x"), -1);
    NamedFd *e = (NamedFd *)calloc(1, sizeof(NamedFd));
    // The entry and its name are built on the heap and linked into the monitor's list by hand. The
    // number 7 is just a marker; the test opens no descriptor.
    e->name = strdup("tap0");
    e->fd = 7;
    t.mon->named_fds = e;
    EXPECT_EQ(monitor_take_named_fd(t.mon, "tap0"), 7);
    // Taking a descriptor removes its entry, so the same name is found only once.
    EXPECT_EQ(monitor_take_named_fd(t.mon, "tap0"), -1);
}

} // namespace
