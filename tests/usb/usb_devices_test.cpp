// The hub's class requests, status bitmap and routing; the HID devices'
// descriptors, reports and input handling.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "hw/usb/usb.h"
#include "runtime/input.h"
#include "tests/usb/usb_helpers.h"

namespace {

using Bytes = std::vector<uint8_t>;

// ---- Hub -----------------------------------------------------------------------------

class UsbHub : public ::testing::Test {
protected:
    // Built by SetUp with eight ports and given address 1, which is why requests to the hub itself
    // pass 1 as their last argument.
    UsbDev *hub = nullptr;
    // Devices a test plugs in. Attaching one here doesn't hand it over: TearDown destroys these,
    // then the hub.
    std::vector<UsbDev *> devs;
    void SetUp() override
    {
        // The list of free ports is shared by the whole process. Emptying it first means port()
        // can't find a same-numbered slot from an earlier hub.
        usb_ports_forget();
        hub = usb_hub_create(8);
        usb_enumerate(hub, 1);
    }
    void TearDown() override
    {
        usb_ports_forget();
        for (UsbDev *d : devs)
            d->handle_destroy(d);
        hub->handle_destroy(hub);
    }
    // Hub port i + 1 (the free list holds index 7 at its head).
    UsbPortSlot *port(int number)
    {
        // Slots are indexed from 0 while hub requests count ports from 1, so port 8 is index 7. A
        // slot stays in this list after a device is attached, which lets a test look it up again
        // to unplug. A number without a slot gives null.
        UsbPortSlot *p = usb_free_ports();
        while (p && p->index != number - 1)
            p = p->next;
        return p;
    }
    Bytes port_status(int number)
    {
        // Four bytes, low byte first: a status word (0x0001 connected, 0x0002 enabled, 0x0100
        // powered), then a change word with a bit for each event not yet cleared.
        return usb_control_read(hub, 0xa3, 0x00, 0, number, 4, nullptr, 1);
    }
    int status_in(uint8_t *buf, int room)
    {
        return usb_token(hub, USB_TOKEN_IN, 1, buf, room, 1);
    }
};

TEST_F(UsbHub, Descriptors)
{
    // The reply is ten bytes although 64 are asked for. Its third byte is the port count, and the
    // two bytes before the final 0xff form a bitmap: eight ports plus reserved bit 0 need nine
    // bits.
    EXPECT_EQ(usb_control_read(hub, 0xa0, 0x06, 0x2900, 0, 64, nullptr, 1),
              (Bytes{0x0a, 0x29, 0x08, 0x0a, 0x00, 0x01, 0x00, 0x00, 0x00, 0xff}));
    Bytes cfg = usb_control_read(hub, 0x80, 0x06, 0x0200, 0, 255, nullptr, 1);
    // 9 bytes of configuration, 9 of interface and 7 of endpoint. The endpoint part starts at 18,
    // so offset 0x16 is its packet size: two bytes, enough for the hub bit plus eight port bits.
    ASSERT_EQ(cfg.size(), 25u);
    EXPECT_EQ(cfg[0x16], 2);
    Bytes dev = usb_control_read(hub, 0x80, 0x06, 0x0100, 0, 18, nullptr, 1);
    ASSERT_EQ(dev.size(), 18u);
    EXPECT_EQ(dev[4], 9);
    Bytes name = usb_control_read(hub, 0x80, 0x06, 0x0302, 0, 255, nullptr, 1);
    // A two-byte header, then two bytes per UTF-16 character: 2 + 2 * 12 = 26.
    EXPECT_EQ(name.size(), 2u + 2 * strlen("VEXA USB Hub"));
    int r = 0;
    usb_control_read(hub, 0x80, 0x06, 0x0304, 0, 255, &r, 1);
    EXPECT_EQ(r, USB_RESULT_STALL);
}

TEST_F(UsbHub, PortRequestsAndStatusBitmap)
{
    uint8_t buf[4] = {};
    // With no change pending the interrupt endpoint answers NAK rather than an all-zero bitmap.
    EXPECT_EQ(status_in(buf, 2), USB_RESULT_NAK);
    EXPECT_EQ(port_status(3), (Bytes{0x00, 0x01, 0x00, 0x00}));
    // Reset of an empty port changes nothing.
    EXPECT_EQ(usb_control_write(hub, 0x23, 0x03, 4, 3, 1), 0);
    EXPECT_EQ(port_status(3), (Bytes{0x00, 0x01, 0x00, 0x00}));
    // Port number outside 1..8 and unknown features stall.
    EXPECT_EQ(usb_control_write(hub, 0x23, 0x03, 4, 9, 1), USB_RESULT_STALL);
    EXPECT_EQ(usb_control_write(hub, 0x23, 0x03, 5, 3, 1), USB_RESULT_STALL);

    UsbDev *m = usb_mouse_create();
    devs.push_back(m);
    usb_port_attach(port(8), m);
    // Status 0x0101 is powered and connected, but not enabled, since that takes a port reset.
    // Change 0x0001 records the connection.
    EXPECT_EQ(port_status(8), (Bytes{0x01, 0x01, 0x01, 0x00}));
    // Port n is bit n of the bitmap, bit 0 being the hub itself, so port 8 is the lowest bit of
    // the second byte.
    EXPECT_EQ(status_in(buf, 2), 2);
    EXPECT_EQ(buf[0], 0x00);
    EXPECT_EQ(buf[1], 0x01);
    EXPECT_EQ(status_in(buf, 1), 1);   // port 8 does not fit one byte, still no NAK
    EXPECT_EQ(buf[0], 0x00);
    EXPECT_EQ(status_in(buf, 0), USB_RESULT_BABBLE);
    EXPECT_EQ(usb_control_write(hub, 0x23, 0x01, 16, 8, 1), 0);   // C_PORT_CONNECTION
    // Clearing the port's one change bit silences the endpoint. Reading the bitmap didn't, as the
    // repeated reads above show.
    EXPECT_EQ(status_in(buf, 2), USB_RESULT_NAK);
    EXPECT_EQ(usb_token(hub, USB_TOKEN_OUT, 1, buf, 1, 1), USB_RESULT_STALL);

    // Unplugging an enabled port reports both changes.
    EXPECT_EQ(usb_control_write(hub, 0x23, 0x03, 4, 8, 1), 0);
    // The reset enabled the port (0x0103) and left its own change bit, 0x0010.
    EXPECT_EQ(port_status(8), (Bytes{0x03, 0x01, 0x10, 0x00}));
    usb_port_attach(port(8), nullptr);
    // Change 0x0013 is connection (1) plus enable (2) plus the reset bit (0x10), which is still
    // there because nothing cleared it.
    EXPECT_EQ(port_status(8), (Bytes{0x00, 0x01, 0x13, 0x00}));
    EXPECT_EQ(m->state, USB_STATE_DETACHED);
}

TEST_F(UsbHub, RoutesOnlyToEnabledPorts)
{
    UsbDev *k = usb_keyboard_create();
    devs.push_back(k);
    usb_port_attach(port(3), k);
    int r = 0;
    // Address 0 isn't the hub's own, so the hub has to look for a downstream device to take the
    // packet.
    usb_control_read(hub, 0x80, 0x06, 0x0100, 0, 18, &r, 0);
    EXPECT_EQ(r, USB_RESULT_NODEV);                 // not reset yet
    EXPECT_EQ(usb_control_write(hub, 0x23, 0x03, 4, 3, 1), 0);   // port reset: enabled
    EXPECT_EQ(usb_control_write(hub, 0x00, 0x05, 5, 0, 0), 0);   // through the hub
    EXPECT_EQ(k->address, 5);
    Bytes d = usb_control_read(hub, 0x80, 0x06, 0x0100, 0, 18, &r, 5);
    // No IN failed, so r still holds what SETUP returned, which for a read is the reply length.
    EXPECT_EQ(r, 18);
    EXPECT_EQ(d.size(), 18u);
    // The keyboard stays plugged in and keeps address 5; clearing the enable feature is enough to
    // cut it off.
    usb_control_write(hub, 0x23, 0x01, 1, 3, 1);      // disable port 3
    usb_control_read(hub, 0x80, 0x06, 0x0100, 0, 18, &r, 5);
    EXPECT_EQ(r, USB_RESULT_NODEV);
    // A hub without an address routes nothing.
    usb_enumerate(hub, 0);
    usb_control_read(hub, 0x80, 0x06, 0x0100, 0, 18, &r, 5);
    EXPECT_EQ(r, USB_RESULT_NODEV);
}

TEST(UsbHubCreate, TooManyPorts)
{
    usb_ports_forget();
    EXPECT_EQ(usb_hub_create(9), nullptr);
    // A refused hub must leave no slots behind in the shared list.
    EXPECT_EQ(usb_free_ports(), nullptr);
}

// ---- HID -----------------------------------------------------------------------------

struct HidFixture : public ::testing::Test {
    // Destroyed by TearDown when not null, so a test that destroys the device itself must reset
    // this pointer or it would be destroyed twice.
    UsbDev *dev = nullptr;
    // The keyboard handler is process-wide and a keyboard takes it over on reset. It is saved
    // before a test creates a device and put back after the device is destroyed, so the restored
    // value is the last one written.
    KeyboardFn *saved_cb = nullptr;
    void *saved_opaque = nullptr;
    void SetUp() override { keyboard_handler_get(&saved_cb, &saved_opaque); }
    void TearDown() override
    {
        if (dev)
            dev->handle_destroy(dev);
        keyboard_handler_set(saved_cb, saved_opaque);
    }
    UsbDev *make(UsbDev *d)
    {
        // The previous pointer is overwritten, not destroyed; a test making several devices must
        // destroy each one first.
        dev = d;
        usb_enumerate(d, 4);
        return d;
    }
    int poll(uint8_t *buf, int room = 8) { return usb_token(dev, USB_TOKEN_IN, 1, buf, room, 4); }
    Bytes report(int room = 8)
    {
        uint8_t buf[16] = {};
        int n = poll(buf, room);
        // A negative result becomes the two-byte marker {-n, 0xee}, so tests compare element 0
        // with the negated code. An empty vector means a successful transfer of zero bytes.
        return n < 0 ? Bytes{(uint8_t)-n, 0xee} : Bytes(buf, buf + n);
    }
    void keys(std::initializer_list<int> codes)
    {
        for (int c : codes)
            keyboard_send_scancode(c);
    }
};

TEST_F(HidFixture, DescriptorsOfTheThreeKinds)
{
    struct Row {
        UsbDev *(*create)(void);
        uint8_t report_len, protocol;
        const char *name;
    } rows[] = {{usb_mouse_create, 52, 2, "VEXA USB Mouse"},
                {usb_tablet_create, 74, 2, "VEXA USB Tablet"},
                {usb_keyboard_create, 63, 1, "VEXA USB Keyboard"}};
    for (const Row &row : rows) {
        make(row.create());
        Bytes d = usb_control_read(dev, 0x80, 0x06, 0x0100, 0, 18, nullptr, 4);
        ASSERT_EQ(d.size(), 18u);
        EXPECT_EQ(d[8] | d[9] << 8, 0x0627);
        Bytes cfg = usb_control_read(dev, 0x80, 0x06, 0x0200, 0, 255, nullptr, 4);
        // 9 + 9 + 9 + 7 bytes: configuration, interface, HID and endpoint. Offset 16 is the
        // interface protocol (9 + 7) and offset 25 the low byte of the report descriptor length
        // (18 + 7).
        ASSERT_EQ(cfg.size(), 34u);
        EXPECT_EQ(cfg[25], row.report_len);
        EXPECT_EQ(cfg[16], row.protocol);
        // The descriptor actually delivered must be as long as the configuration announced.
        EXPECT_EQ(usb_control_read(dev, 0x81, 0x06, 0x2200, 0, 255, nullptr, 4).size(), row.report_len);
        Bytes name = usb_control_read(dev, 0x80, 0x06, 0x0302, 0, 255, nullptr, 4);
        EXPECT_EQ(name.size(), 2 + 2 * strlen(row.name));
        int r = 0;
        usb_control_read(dev, 0x80, 0x06, 0x0308, 0, 255, &r, 4);
        EXPECT_EQ(r, USB_RESULT_STALL);
        // Keyboard-only requests.
        usb_control_read(dev, 0xa1, 0x03, 0, 0, 1, &r, 4);
        EXPECT_EQ(r, row.protocol == 1 ? 1 : USB_RESULT_STALL);
        dev->handle_destroy(dev);
        dev = nullptr;
    }
}

TEST_F(HidFixture, MouseReportsClampAndIdle)
{
    make(usb_mouse_create());
    EXPECT_EQ(report(), (Bytes{0, 0, 0, 0}));     // a new mouse has a report due
    EXPECT_EQ(report()[0], (uint8_t)-USB_RESULT_NAK);
    mouse_send_event(300, -5, 1, 1);              // the first report made it current
    // dx 300 is clamped to 127, dy -5 is 0xfb, and the wheel changes sign, so 1 goes out as 0xff.
    EXPECT_EQ(report(), (Bytes{1, 127, 0xfb, 0xff}));
    EXPECT_EQ(report()[0], (uint8_t)-USB_RESULT_NAK);   // the rest waits
    usb_control_write(dev, 0x21, 0x0a, 0x0400, 0, 4);   // idle: every poll answers
    // The clamped remainder drains over successive polls: 300 - 127 = 173, then 173 - 127 = 46,
    // then 0. The button stays down throughout.
    EXPECT_EQ(report(), (Bytes{1, 127, 0, 0}));
    EXPECT_EQ(report(), (Bytes{1, 46, 0, 0}));
    EXPECT_EQ(report(), (Bytes{1, 0, 0, 0}));
    usb_control_write(dev, 0x21, 0x0a, 0x0004, 0, 4);   // idle 0 again
    // The idle time sits in the high byte of the value, so 0x0004 sets 0 and this reads 0 back.
    EXPECT_EQ(usb_control_read(dev, 0xa1, 0x02, 0, 0, 1, nullptr, 4), Bytes{0});
    EXPECT_EQ(report()[0], (uint8_t)-USB_RESULT_NAK);
    // Room 2: buttons and dx only; the y motion of that report is lost.
    mouse_send_event(3, 9, 0, 0);
    EXPECT_EQ(report(2), (Bytes{0, 3}));
    // An event without motion still makes a report due, and its zero dy shows that the 9 is gone.
    mouse_send_event(0, 0, 0, 0);
    EXPECT_EQ(report(), (Bytes{0, 0, 0, 0}));
    // GET_REPORT leaves the pending report.
    mouse_send_event(1, 0, 0, 0);
    // The control read takes the accumulated motion but not the pending mark, so the next poll
    // still answers, with dx 0.
    EXPECT_EQ(usb_control_read(dev, 0xa1, 0x01, 0, 0, 4, nullptr, 4), (Bytes{0, 1, 0, 0}));
    EXPECT_EQ(report(), (Bytes{0, 0, 0, 0}));
    EXPECT_EQ(usb_token(dev, USB_TOKEN_IN, 2, nullptr, 8, 4), USB_RESULT_STALL);
}

TEST_F(HidFixture, TabletReportsAbsolutePosition)
{
    make(usb_tablet_create());
    EXPECT_EQ(report(), (Bytes{0, 0, 0, 0, 0, 0}));
    EXPECT_TRUE(mouse_wants_absolute());
    mouse_send_event(0x4000, 0x2000, -2, 4);
    // Six bytes: buttons, x and y low byte first, then the wheel with its sign reversed (-2
    // becomes 2).
    EXPECT_EQ(report(), (Bytes{4, 0x00, 0x40, 0x00, 0x20, 2}));
}

TEST_F(HidFixture, DestroyedPointerGivesUpInput)
{
    make(usb_mouse_create());
    // Polling makes this mouse the receiver of pointer events, so there is something for its
    // destruction to give up.
    report();
    dev->handle_destroy(dev);
    dev = nullptr;
    mouse_send_event(1, 1, 0, 0);   // must not reach freed memory
}

TEST_F(HidFixture, KeyboardReports)
{
    make(usb_keyboard_create());   // the bus reset made it the keyboard sink
    EXPECT_EQ(report()[0], (uint8_t)-USB_RESULT_NAK);
    keys({0x2a});                  // Shift alone: no report
    EXPECT_EQ(report()[0], (uint8_t)-USB_RESULT_NAK);
    keys({0x1e});                  // a
    // Shift was held without a report of its own; it shows up as modifier bit 0x02 beside the key.
    EXPECT_EQ(report(), (Bytes{0x02, 0, 0x04, 0, 0, 0, 0, 0}));
    // A release is the press code plus 0x80. Both arrive before the poll, so a single report shows
    // the final state.
    keys({0x9e, 0xaa});
    EXPECT_EQ(report(), (Bytes{0x00, 0, 0, 0, 0, 0, 0, 0}));
    // Seven keys held: roll-over error; releasing one gives real codes back.
    keys({0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16});
    // A report has six key slots, so a seventh key fills them all with code 1.
    EXPECT_EQ(report(), (Bytes{0, 0, 1, 1, 1, 1, 1, 1}));
    keys({0x96});
    EXPECT_EQ(report(), (Bytes{0, 0, 0x14, 0x1a, 0x08, 0x15, 0x17, 0x1c}));
    keys({0x95});
    EXPECT_EQ(report(1), Bytes{});   // below 2 bytes of room nothing is sent
    // The zero-length answer used up the pending report; it isn't offered again.
    EXPECT_EQ(report()[0], (uint8_t)-USB_RESULT_NAK);
}

TEST_F(HidFixture, PrefixedKeys)
{
    make(usb_keyboard_create());
    // Pause: E1 1D 45 E1 9D C5 presses and releases usage 0x48, Ctrl untouched.
    keys({0xe1, 0x1d, 0x45});
    EXPECT_EQ(report(), (Bytes{0, 0, 0x48, 0, 0, 0, 0, 0}));
    keys({0xe1, 0x9d, 0xc5});
    EXPECT_EQ(report(), (Bytes{0, 0, 0, 0, 0, 0, 0, 0}));
    // E0 1D is the right Ctrl; E0 48 the up arrow.
    keys({0xe0, 0x1d, 0xe0, 0x48});
    EXPECT_EQ(report(), (Bytes{0x10, 0, 0x52, 0, 0, 0, 0, 0}));
}

TEST_F(HidFixture, NotifyCountsAndLeds)
{
    make(usb_keyboard_create());
    int count = 0;
    usb_hid_set_notify(dev, &count, [](void *o) { ++*(int *)o; });
    keys({0x1e});
    EXPECT_EQ(count, 1);
    keys({0x1e});
    // Repeating the press of a key already held changes nothing, so there is no call.
    EXPECT_EQ(count, 1);
    keys({0x9e});
    // The single release raises the count by two, from 1 to 3, so calls don't match scancodes one
    // to one.
    EXPECT_EQ(count, 3);
    keys({0x2a});
    EXPECT_EQ(count, 3);
    // SET_REPORT stores the LED byte of its data stage.
    ASSERT_EQ(usb_setup(dev, 0x21, 0x09, 0x0200, 0, 1, 4), 0);
    uint8_t led = 0x02;
    EXPECT_EQ(usb_token(dev, USB_TOKEN_OUT, 0, &led, 1, 4), 1);
    EXPECT_EQ(usb_token(dev, USB_TOKEN_IN, 0, &led, 0, 4), 0);
}

int kbd_events;
void counting_sink(void *, int) { kbd_events++; }

TEST_F(HidFixture, DestroyedKeyboardGivesTheSinkBack)
{
    // This is the handler at the bottom of the chain: the first keyboard replaces it, and the
    // second replaces the first.
    keyboard_handler_set(counting_sink, nullptr);
    UsbDev *first = usb_keyboard_create();
    usb_enumerate(first, 1);
    UsbDev *second = usb_keyboard_create();
    usb_enumerate(second, 2);
    usb_enumerate(second, 2);   // a second reset keeps the sink it replaced
    // The first keyboard goes while the second still remembers it as the sink to restore. When the
    // second goes too, the handler must end up as counting_sink, not the destroyed device.
    first->handle_destroy(first);
    keyboard_send_scancode(0x1e);   // still the second keyboard
    EXPECT_EQ(kbd_events, 0);
    second->handle_destroy(second);
    keyboard_send_scancode(0x1e);
    EXPECT_EQ(kbd_events, 1);
}

}  // namespace
