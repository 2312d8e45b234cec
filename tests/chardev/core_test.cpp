// Character device core: back-end strings, resets, printf, close, listing.
#include "chardev_fixture.h"

#include "runtime/chardev_backends.h"

#include <cstdarg>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <unistd.h>

#include "tests/support/test_support.h"

namespace {

using ChardevCore = ChardevTest;

// Returns the file's bytes unchanged, thanks to the binary mode. A file that cannot be opened
// gives an empty string as well.
std::string read_file(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

TEST_F(ChardevCore, UnknownStringsYieldNull)
{
    // "vc" arrives with the display; the rest are near misses of real names.
    for (const char *spec : { "", "nul", "nullx", "vcx", "bogus:1", "tcpx:1", "Stdio", "msmouse2",
                              "COMx", "COM0" }) {
        SCOPED_TRACE(spec);
        EXPECT_EQ(chardev_open("serial0", spec), nullptr);
    }
    // A failed open must leave no half-made record in the device list.
    EXPECT_EQ(chardev_first(), nullptr);
}

// Sizes passed to fake_text_console in call order; a null size is noted as "(default)".
std::vector<std::string> console_sizes;
// Notes the size and hands back a null device, so that chardev_open has a real record to name and
// return.
CharDevice *fake_text_console(const char *size)
{
    console_sizes.push_back(size ? size : "(default)");
    return null_chardev_open();
}

TEST_F(ChardevCore, TextConsolesComeFromTheDisplayHook)
{
    chardev_text_console_hook_set(fake_text_console);
    CharDevice *a = chardev_open("monitor", "vc");
    CharDevice *b = chardev_open("serial0", "vc:80Cx24C");
    // Opened while the hook is set, so the refusal comes from the name match and not from a
    // missing hook. The two entries in console_sizes show that the hook was not called for it.
    EXPECT_EQ(chardev_open("serial1", "vcx"), nullptr);
    // The hook is global. It is cleared before the checks because a failing ASSERT leaves the test
    // at once and would keep it set for later tests.
    chardev_text_console_hook_set(nullptr);
    EXPECT_EQ(console_sizes, (std::vector<std::string>{ "(default)", "80Cx24C" }));
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    // The name is the whole string given to open, although the record was made by
    // null_chardev_open.
    EXPECT_STREQ(b->filename, "vc:80Cx24C");
    chardev_close(a);
    chardev_close(b);
}

TEST_F(ChardevCore, NullTakesEverythingAndHasNoControls)
{
    CharDevice *chr = chardev_open("parallel0", "null");
    ASSERT_NE(chr, nullptr);
    EXPECT_STREQ(chr->label, "parallel0");
    EXPECT_STREQ(chr->filename, "null");
    EXPECT_EQ(chardev_write(chr, (const uint8_t *)"abc", 3), 3);
    CharSerialParams p = { 9600, 'N', 8, 1 };
    EXPECT_EQ(chardev_ioctl(chr, CHARDEV_IOCTL_SERIAL_SET_PARAMS, &p), CHARDEV_ENOTSUP);
    EXPECT_EQ(chardev_get_passed_fd(chr), -1);
    chardev_close(chr);
}

TEST_F(ChardevCore, ResetsMergeAndInitialResetGivesOne)
{
    CharDevice *chr = chardev_open("serial0", "null");
    FakeFrontend fe;
    fe.attach(chr);
    // Whatever attaching has queued is delivered here and then dropped, so the list below starts
    // with the two explicit resets.
    event_loop_wait(0);
    fe.events.clear();
    chardev_reset(chr);
    chardev_reset(chr);
    event_loop_wait(0);
    EXPECT_EQ(fe.events, std::vector<int>{ CHARDEV_EVENT_RESET });
    chardev_initial_reset();
    chardev_initial_reset();    // the first one is still pending
    event_loop_wait(0);
    // The events were not cleared in between: one reset comes from the merged pair above and one
    // from the two initial resets.
    EXPECT_EQ(fe.count(CHARDEV_EVENT_RESET), 2);
    chardev_close(chr);
}

TEST_F(ChardevCore, CloseCancelsAPendingReset)
{
    FakeFrontend fe;
    CharDevice *chr = chardev_open("serial0", "null");
    fe.attach(chr);
    chardev_reset(chr);
    // Proves that a reset is really queued; without it the empty event list at the end would show
    // nothing.
    ASSERT_NE(chr->reset_bh, nullptr);
    chardev_close(chr);
    event_loop_wait(0);     // the reset must not run on the freed record
    EXPECT_TRUE(fe.events.empty());
}

TEST_F(ChardevCore, FileReplacesContentAndPrintfCutsAt4095)
{
    std::string path = make_temp_dir() + "/out.txt";
    {
        std::ofstream f(path);
        f << std::string(10000, 'x');
    }
    CharDevice *chr = chardev_open("serial0", ("file:" + path).c_str());
    ASSERT_NE(chr, nullptr);
    EXPECT_EQ(read_file(path), "") << "an existing file is truncated";
    std::string big(5000, 'a');
    // The result counts the characters written, not the 5000 that were formatted.
    EXPECT_EQ(chardev_printf(chr, "%s", big.c_str()), 4095);
    EXPECT_EQ(chardev_printf(chr, "%d|", 42), 3);
    chardev_close(chr);
    // Read after the close, when all output is in the file. "42|" follows the 4095th 'a' directly,
    // so the 905 cut characters are dropped and not written later.
    EXPECT_EQ(read_file(path), std::string(4095, 'a') + "42|");
    EXPECT_EQ(chardev_open("serial0", "file:/nonexistent-dir/x"), nullptr);
}

std::string listing;
// Appends each formatted piece to listing, so it makes no difference how many calls the lister
// uses for a line. A piece longer than 255 characters is cut.
void list_print(MonitorConsole *, const char *fmt, ...)
{
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof(buf), fmt, ap);
    va_end(ap);
    listing += buf;
}

// What monitor_hook saw last; the test compares it with the device that open returned.
CharDevice *hooked;
int hooked_flags;
void monitor_hook(CharDevice *chr, int flags)
{
    hooked = chr;
    hooked_flags = flags;
}

TEST_F(ChardevCore, MonListsBothDevicesAndCallsTheMonitorHook)
{
    chardev_monitor_hook_set(monitor_hook);
    CharDevice *mon = chardev_open("monitor", "mon:null");
    // The hook is needed only while "mon:" is being opened.
    chardev_monitor_hook_set(nullptr);
    ASSERT_NE(mon, nullptr);
    EXPECT_EQ(hooked, mon);
    EXPECT_EQ(hooked_flags, 2);
    CharDevice *ser = chardev_open("serial1", "null");
    listing.clear();
    monitor_info_chardev(nullptr, list_print);
    // "mon:null" leaves two records, the inner null device first and the multiplexer after it,
    // both labelled "monitor". The listing follows the order of opening.
    EXPECT_EQ(listing, "monitor: filename=null\nmonitor: filename=mon:null\nserial1: filename=null\n");

    testing::internal::CaptureStdout();
    EXPECT_EQ(chardev_open("monitor", "mon:bogus"), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Unable to open driver: bogus\n");

    // Closing the multiplexer does not close the device below it, so the inner one is looked up
    // first, as head of the list, and closed after its user. TearDown fails if it stays open.
    CharDevice *inner = chardev_first();
    chardev_close(mon);
    chardev_close(inner);
    chardev_close(ser);
}

} // namespace
