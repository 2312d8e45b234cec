// Multiplexer: escape commands, focus, rings, registration, time stamps.
#include "chardev_fixture.h"

#include "runtime/chardev_backends.h"
#include "runtime/main_loop.h"
#include "runtime/settings.h"

#include <regex>

namespace {

// The underlying device: records what the multiplexer writes.
std::string output;
// Reports every byte as written, so the multiplexer never sees a short write.
int capture_write(CharDevice *, const uint8_t *buf, int len)
{
    output.append((const char *)buf, len);
    return len;
}

// The help text for escape character 1, which is shown as C-a. EscapeTable compares it whole, line
// ends included.
const char help_ca[] =
    "\n\r"
    "C-a h    print this help\n\r"
    "C-a x    exit emulator\n\r"
    "C-a s    save disk data back to file (if -snapshot)\n\r"
    "C-a t    toggle console timestamps\n\r"
    "C-a b    send break (magic sysrq)\n\r"
    "C-a c    switch between console and monitor\n\r"
    "C-a C-a  sends C-a\n\r";

// Puts a multiplexer on a hand-made device. Input enters through feed() on the lower device and
// comes out at the front-ends; what the multiplexer writes downwards collects in output.
class Mux : public ChardevTest {
protected:
    CharDevice *under = nullptr;
    CharDevice *mux = nullptr;
    FakeFrontend monitor, serial;

    void SetUp() override
    {
        ChardevTest::SetUp();
        output.clear();
        // escape_char is global and one test changes it, so it is set here and put back in
        // TearDown.
        escape_char = 1;
        under = chardev_alloc();
        under->write = capture_write;
        mux = mux_chardev_open(under);
    }
    void TearDown() override
    {
        escape_char = 1;
        // Takes a request left by the exit command, so the next test does not find it.
        take_shutdown_request();
        // The multiplexer goes before the device it writes to, and both before the base TearDown,
        // which expects an empty device list.
        chardev_close(mux);
        chardev_close(under);
        ChardevTest::TearDown();
    }
    // The order matters: slots are given in order of registration and the latest newcomer gets the
    // focus.
    void attach_both()
    {
        monitor.attach(mux);    // front-end 0, as "mon:" makes the monitor
        serial.attach(mux);     // front-end 1, has the focus
    }
    // Feeds bytes as a back-end does: only as many as can_read allows.
    size_t feed(const std::string &s)
    {
        // Returns how many bytes were taken, which is less than the input when room runs out.
        size_t done = 0;
        while (done < s.size()) {
            // Asked again for each piece, because the piece before may have used up ring space or
            // moved the focus.
            int room = chardev_frontend_can_read(under);
            if (room <= 0)
                break;
            int n = (int)std::min<size_t>(room, s.size() - done);
            chardev_frontend_receive(under, (const uint8_t *)s.data() + done, n);
            done += n;
        }
        return done;
    }
};

// One input with all its visible effects: data and events per front-end, and what went to the
// lower device. The input is measured with strlen, so it cannot hold a zero byte.
struct EscapeCase {
    const char *input;
    const char *serial_data;
    const char *monitor_data;
    std::string out;
    std::vector<int> serial_events, monitor_events;
};

TEST_F(Mux, EscapeTable)
{
    // Some literals are split after \x01 because a hex escape takes all hex digits that follow:
    // "\x01b" would be the single byte 0x1b.
    const EscapeCase cases[] = {
        { "ab", "ab", "", "", {}, {} },
        { "\x01h", "", "", help_ca, {}, {} },
        { "\x01?", "", "", help_ca, {}, {} },
        { "\x01\x01", "\x01", "", "", {}, {} },
        { "\x01z", "", "", "", {}, {} },
        { "\x01" "b", "", "", "", { CHARDEV_EVENT_BREAK }, {} },
        { "\x01" "t", "", "", "", {}, {} },
        // Data of one call stays with the front-end focused when it began.
        { "\x01" "cq", "q", "", "", { CHARDEV_EVENT_MUX_FOCUS_OUT }, { CHARDEV_EVENT_MUX_FOCUS_IN } },
    };
    for (const EscapeCase &c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.input)));
        // Each case gets a new multiplexer, since focus and the time stamp switch outlast a case:
        // the "t" case leaves stamps on.
        chardev_close(mux);
        mux = mux_chardev_open(under);
        monitor = FakeFrontend();
        serial = FakeFrontend();
        attach_both();
        output.clear();
        EXPECT_EQ(feed(c.input), strlen(c.input));
        EXPECT_EQ(serial.got, c.serial_data);
        EXPECT_EQ(monitor.got, c.monitor_data);
        EXPECT_EQ(output, c.out);
        // No case lists a reset or focus event from attaching, so attaching itself must not
        // deliver one before this point.
        EXPECT_EQ(serial.events, c.serial_events);
        EXPECT_EQ(monitor.events, c.monitor_events);
    }
}

TEST_F(Mux, HelpNamesAnEscapeBeyondCtrlZ)
{
    // Ctrl-A to Ctrl-Z are 1 to 26 (0x1a), so 0x1c has no C-letter name and the help must call it
    // Escape-Char.
    escape_char = 0x1c;
    attach_both();
    feed("\x1ch");
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(output.rfind("\n\rEscape-Char set to Ascii: 0x1c\n\r\n\rEscape-Char h    print this help\n\r", 0), 0u)
        << output;
    EXPECT_NE(output.find("Escape-Char Escape-Char  sends Escape-Char\n\r"), std::string::npos);
}

TEST_F(Mux, FocusCyclesAndEventsReachEveryone)
{
    attach_both();
    // The serial port has the focus after attach_both. The first switch gives it to the monitor,
    // which gets "m", and the second gives it back for "s".
    feed("\x01" "c");
    feed("m");
    feed("\x01" "c");
    feed("s");
    EXPECT_EQ(monitor.got, "m");
    EXPECT_EQ(serial.got, "s");
    EXPECT_EQ(serial.events, (std::vector<int>{ CHARDEV_EVENT_MUX_FOCUS_OUT, CHARDEV_EVENT_MUX_FOCUS_IN }));
    EXPECT_EQ(monitor.events, (std::vector<int>{ CHARDEV_EVENT_MUX_FOCUS_IN, CHARDEV_EVENT_MUX_FOCUS_OUT }));
    // A reset of the underlying device reaches both front-ends.
    chardev_frontend_event(under, CHARDEV_EVENT_RESET);
    // Only the last event is looked at, because the focus events are still in the lists.
    EXPECT_EQ(monitor.events.back(), CHARDEV_EVENT_RESET);
    EXPECT_EQ(serial.events.back(), CHARDEV_EVENT_RESET);
}

TEST_F(Mux, RingKeeps32BytesAndNeverOverwrites)
{
    attach_both();
    // With no room in the front-end, everything has to stay in the ring.
    serial.room = 0;
    std::string in;
    for (int i = 0; i < 40; i++)
        in += (char)('A' + i);
    EXPECT_EQ(feed(in), 32u) << "can_read offers only the free ring space";
    // A back-end that ignores can_read must not destroy unread bytes.
    chardev_frontend_receive(under, (const uint8_t *)"!!!!", 4);
    // The ring was full when "!!!!" came, so those four bytes are lost and the first 32 stay as
    // they were.
    serial.room = 1000;
    chardev_accept_input(mux);
    EXPECT_EQ(serial.got, in.substr(0, 32));
    // After draining, the ring takes and delivers new bytes again.
    feed("z");
    EXPECT_EQ(serial.got, in.substr(0, 32) + "z");
}

TEST_F(Mux, ReRegistrationKeepsItsSlotAndAFifthIsRefused)
{
    attach_both();
    serial.attach(mux);     // again: same slot, not a third one
    feed("\x01" "c" "\x01" "c");
    feed("s");
    EXPECT_EQ(serial.got, "s") << "two slots: two switches come back to the serial port";

    // With the monitor and the serial port, the third and fourth fill the four slots.
    FakeFrontend third, fourth, fifth;
    third.attach(mux);
    fourth.attach(mux);
    testing::internal::CaptureStderr();
    fifth.attach(mux);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Cannot add I/O handlers, MUX array is full\n");
    // The refused front-end must not take the focus either: input still goes to the fourth.
    feed("4");
    EXPECT_EQ(fourth.got, "4");
    EXPECT_EQ(fifth.got, "");
}

TEST_F(Mux, ExitGoesThroughTheShutdownRequest)
{
    // Even with no front-end yet, as under -nographic before the guest.
    take_shutdown_request();
    // The two z bytes have no receiver, yet can_read must offer room, or feed() would stop before
    // reaching the escape.
    feed("zz\x01x");
    EXPECT_EQ(output, "VEXA: Terminated\n\r");
    EXPECT_EQ(take_shutdown_request(), 1);
}

TEST_F(Mux, TimeStampsStartAtTheNextLine)
{
    attach_both();
    feed("\x01t");
    const char text[] = "ab\ncd\nef";
    // The array also holds a terminator, hence the explicit 8. Two stamps of 15 characters each
    // are added, so 38 characters reach the lower device while the caller is told 8.
    EXPECT_EQ(chardev_write(mux, (const uint8_t *)text, 8), 8) << "stamps are not counted";
    // Time counts from the first stamp, which is therefore exactly zero. The second may come a
    // little later, so any value below ten seconds passes. "ab" has no stamp because no newline
    // came before it.
    EXPECT_TRUE(std::regex_match(output, std::regex("ab\n\\[00:00:00\\.000\\] cd\n\\[00:00:0\\d\\.\\d{3}\\] ef")))
        << output;
    output.clear();
    // The second toggle switches the stamps off again.
    feed("\x01t");
    chardev_write(mux, (const uint8_t *)"x\ny", 3);
    EXPECT_EQ(output, "x\ny");
}

} // namespace
