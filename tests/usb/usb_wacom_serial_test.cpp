// The Wacom pen tablet's two report formats and the FTDI serial adapter's
// requests, ring and status bytes, through their endpoint-0 and data tokens.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hw/usb/usb.h"
#include "runtime/chardev.h"
#include "runtime/input.h"
#include "tests/usb/usb_helpers.h"

namespace {

// Reads one IN packet at address 5. The buffer is 8 bytes larger than the room the device is told
// about, because a device may return more than it was offered; the 0xee filler marks bytes that
// were never written. Stall, NAK and an empty packet all give an empty vector, so result is needed
// to tell them apart.
std::vector<uint8_t> poll_in(UsbDev *d, int room, int *result = nullptr, int ep = 1)
{
    std::vector<uint8_t> buf(room + 8, 0xee);
    int r = usb_token(d, USB_TOKEN_IN, ep, buf.data(), room, 5);
    if (result)
        *result = r;
    buf.resize(r > 0 ? (size_t)r : 0);
    return buf;
}

// Pointer events enter through mouse_send_event and leave as reports on endpoint 1. The tablet
// registers for events when it is polled, not when it is created, so a test polls once before it
// sends any, and once more after a change to tablet mode.
struct Wacom : ::testing::Test {
    UsbDev *d = nullptr;
    void SetUp() override
    {
        d = usb_wacom_create();
        usb_notify_device(d, USB_MSG_ATTACH);
        usb_enumerate(d, 5);
    }
    void TearDown() override { d->handle_destroy(d); }
    // Sends the mode as a one-byte feature report, number 2, in the three stages of a control
    // write. A failed assertion returns from this helper but does not stop the test that called
    // it.
    void set_mode(uint8_t mode)
    {
        uint8_t s[8] = {0x21, 0x09, 0x02, 0x03, 0, 0, 1, 0};
        ASSERT_EQ(usb_token(d, USB_TOKEN_SETUP, 0, s, 8, 5), 0);
        ASSERT_EQ(usb_token(d, USB_TOKEN_OUT, 0, &mode, 1, 5), 1);
        uint8_t none[1];
        ASSERT_EQ(usb_token(d, USB_TOKEN_IN, 0, none, 0, 5), 0);
    }
};

TEST_F(Wacom, IdentityAndNoReportDescriptor)
{
    std::vector<uint8_t> dd = usb_control_read(d, 0x80, 6, 0x0100, 0, 64, nullptr, 5);
    ASSERT_EQ(dd.size(), 18u);
    // Identifiers are stored low byte first: vendor at 8 and 9, product at 10 and 11.
    EXPECT_EQ(dd[8] | dd[9] << 8, 0x056a);
    EXPECT_EQ(dd[10] | dd[11] << 8, 0x0000);
    std::vector<uint8_t> name = usb_control_read(d, 0x80, 6, 0x0302, 0x0409, 255, nullptr, 5);
    std::string text;
    for (size_t i = 2; i < name.size(); i += 2)
        text += (char)name[i];
    EXPECT_EQ(text, "Wacom PenPartner");
    EXPECT_EQ(usb_control_read(d, 0x80, 6, 0x0200, 0, 255, nullptr, 5).size(), 34u);
    int r = 0;
    // Value 0x2200 asks the interface for a HID report descriptor. The tablet has none to give and
    // stalls, just as it does for a string index it does not know.
    usb_control_read(d, 0x81, 6, 0x2200, 0, 110, &r, 5);
    EXPECT_EQ(r, USB_RESULT_STALL);
    usb_control_read(d, 0x80, 6, 0x0306, 0x0409, 255, &r, 5);
    EXPECT_EQ(r, USB_RESULT_STALL);
    EXPECT_STREQ(d->product_name, "VEXA PenPartner Tablet");
}

TEST_F(Wacom, MouseModeClampsAndNeverWritesPastTheRoom)
{
    poll_in(d, 8);   // registers the pointer sink
    // A report holds buttons, x, y and wheel. -200 does not fit a signed byte, so 0x80 (-128) goes
    // out first and the remaining -72 (0xb8) in the next report, while y was sent whole and is
    // then 0.
    mouse_send_event(-200, 3, 1, 1);
    EXPECT_EQ(poll_in(d, 8), (std::vector<uint8_t>{0x01, 0x80, 0x03, 0x01}));
    EXPECT_EQ(poll_in(d, 3), (std::vector<uint8_t>{0x01, 0xb8, 0x00}));   // -72, three bytes
    // A 2-byte token: the result says 3, but only 2 bytes land.
    mouse_send_event(5, 0, 0, 2);
    std::vector<uint8_t> buf(8, 0xee);
    EXPECT_EQ(usb_token(d, USB_TOKEN_IN, 1, buf.data(), 2, 5), 3);
    EXPECT_EQ(buf[0], 0x02);
    EXPECT_EQ(buf[1], 0x05);
    EXPECT_EQ(buf[2], 0xee);
    int r;
    poll_in(d, 8, &r, 2);
    EXPECT_EQ(r, USB_RESULT_STALL);
}

TEST_F(Wacom, TabletModeAfterSetReport)
{
    poll_in(d, 8);
    set_mode(2);
    EXPECT_EQ(poll_in(d, 8), (std::vector<uint8_t>{0x02, 0, 0, 0, 0, 0, 0x81}));   // registers absolute
    // From here on the events carry positions instead of movements.
    ASSERT_TRUE(mouse_wants_absolute());
    mouse_send_event(0x1234, 0x0567, 0, 0);
    // With no button down the pen counts as away: the position stays zero and the last byte is
    // 0x81, although the pointer has moved.
    EXPECT_EQ(poll_in(d, 8), (std::vector<uint8_t>{0x02, 0, 0, 0, 0, 0, 0x81}));
    mouse_send_event(0x1234, 0x0567, 0, 1);
    // With a button down, x and y follow the report number, low byte first: 0x1234 is 34 12.
    EXPECT_EQ(poll_in(d, 8), (std::vector<uint8_t>{0x02, 0x34, 0x12, 0x67, 0x05, 0, 0}));
    int r;
    // A report of seven bytes is not cut to fit six, unlike in mouse mode; the packet is empty and
    // its result is 0, not a NAK.
    EXPECT_TRUE(poll_in(d, 6, &r).empty());
    EXPECT_EQ(r, 0);
    // An unknown mode is accepted by the request, as set_mode asserts, but produces no reports.
    set_mode(9);
    EXPECT_TRUE(poll_in(d, 8, &r).empty());
    EXPECT_EQ(r, 0);
    usb_notify_device(d, USB_MSG_RESET);   // back to mouse mode
    // The reset also cleared the address, so the device needs address 5 again before poll_in can
    // reach it. Four bytes are the length of a mouse report.
    usb_control_write(d, 0x00, 0x05, 5, 0);
    EXPECT_EQ(poll_in(d, 8).size(), 4u);
}

// ---- Serial adapter -------------------------------------------------------------------

struct SerialBackend {
    // Collects what the guest sends through bulk OUT.
    std::string written;
    int lines = -1;   // -1: the back-end has no modem lines
    // One entry per parameter change; the tests look at the last.
    std::vector<CharSerialParams> params;
    // The modem lines last written by the adapter, or -1 if it has not written any.
    int set_lines = -1;
};

// Creates the adapter on a null back-end and then replaces that back-end's functions with ones
// that record into back. Data for the guest goes in through deliver(), data from the guest appears
// in back.written.
struct Serial : ::testing::Test {
    UsbDev *d = nullptr;
    CharDevice *chr = nullptr;
    SerialBackend back;
    void SetUp() override
    {
        d = usb_serial_create(":null");
        ASSERT_TRUE(d);
        // The adapter does not hand out its character device, so it is found by the front-end
        // pointer that leads back to d.
        for (CharDevice *c = chardev_first(); c; c = c->next)
            if (c->frontend_opaque == d)
                chr = c;
        ASSERT_TRUE(chr);
        chr->backend_state = &back;
        // Function pointers take only lambdas without captures, so the state travels in
        // backend_state.
        chr->write = [](CharDevice *c, const uint8_t *buf, int len) {
            ((SerialBackend *)c->backend_state)->written.append((const char *)buf, (size_t)len);
            return len;
        };
        chr->ioctl = [](CharDevice *c, int cmd, void *arg) {
            SerialBackend *b = (SerialBackend *)c->backend_state;
            if (cmd == CHARDEV_IOCTL_SERIAL_SET_PARAMS) {
                b->params.push_back(*(CharSerialParams *)arg);
                return 0;
            }
            // Line settings are handled above this check, so they work even for a back-end without
            // modem lines.
            if (b->lines < 0)
                return (int)CHARDEV_ENOTSUP;
            if (cmd == CHARDEV_IOCTL_SERIAL_GET_TIOCM)
                *(int *)arg = b->lines;
            else if (cmd == CHARDEV_IOCTL_SERIAL_SET_TIOCM)
                b->set_lines = *(int *)arg;
            return 0;
        };
        // Keeps the replaced back-end's own close function from being called with a state it did
        // not create.
        chr->close = nullptr;
        usb_notify_device(d, USB_MSG_ATTACH);
        usb_enumerate(d, 5);
    }
    void TearDown() override
    {
        if (d)
            d->handle_destroy(d);
    }
    int vendor(int req, int value, int index = 0) { return usb_control_write(d, 0x40, req, value, index, 5); }
    // Acts like a well-behaved back-end: it asks for the free room first and hands over no more
    // than that. Bytes beyond the room are dropped.
    void deliver(const std::string &bytes)
    {
        int room = chardev_frontend_can_read(chr);
        chardev_frontend_receive(chr, (const uint8_t *)bytes.data(), std::min<int>(room, (int)bytes.size()));
    }
};

TEST_F(Serial, BaudDivisorsAndLineSettings)
{
    // The low 14 bits divide 3 MHz; the top two bits, with index bit 0, add a fraction in eighths.
    // 0x4138 is 312 and a half, and 24000000 / (8 * 312 + 4) = 9600. The divisors 0 and 1 are
    // special and give 3000000 and 2000000.
    struct { int value, index, speed; } cases[] = {
        {0x4138, 0, 9600}, {0x0000, 0, 3000000}, {0x0001, 0, 2000000}, {0x001a, 0, 115384},
        {0xc004, 1, 24000000 / (4 * 8 + 7)},
    };
    for (auto &c : cases) {
        EXPECT_EQ(vendor(3, c.value, c.index), 0);
        ASSERT_FALSE(back.params.empty());
        EXPECT_EQ(back.params.back().speed, c.speed) << std::hex << c.value;
    }
    EXPECT_EQ(vendor(4, 0x0208), 0);   // 8 data bits, even parity, one stop bit
    EXPECT_EQ(back.params.back().parity, 'E');
    EXPECT_EQ(back.params.back().stop_bits, 1);
    EXPECT_EQ(back.params.back().data_bits, 8);
    // The low byte is the number of data bits, bits 8 to 10 the parity and the bits from 11 up the
    // stop bits, where 2 means two. Here 0x1107 is 7 bits, odd, two stop bits; parity 3 and stop
    // value 1 are refused below.
    EXPECT_EQ(vendor(4, 0x1107), 0);
    EXPECT_EQ(back.params.back().parity, 'O');
    EXPECT_EQ(back.params.back().stop_bits, 2);
    EXPECT_EQ(back.params.back().data_bits, 7);
    EXPECT_EQ(vendor(4, 0x0308), USB_RESULT_STALL);
    EXPECT_EQ(vendor(4, 0x0808), USB_RESULT_STALL);
    EXPECT_EQ(vendor(9, 16), 0);
    EXPECT_EQ(usb_control_read(d, 0xc0, 0x0a, 0, 0, 1, nullptr, 5), (std::vector<uint8_t>{16}));
}

TEST_F(Serial, ModemLinesAndStatusByte)
{
    // Without modem lines the adapter reports CTS, DSR and carrier as on and ring as off: 0x10 +
    // 0x20 + 0x80 + 1 = 0xb1.
    EXPECT_EQ(usb_control_read(d, 0xc0, 5, 0, 0, 2, nullptr, 5), (std::vector<uint8_t>{0xb1, 0x60}));
    back.lines = CHARDEV_TIOCM_CTS | CHARDEV_TIOCM_RI;
    // CTS and ring give 0x10 + 0x40 + 1 = 0x51.
    EXPECT_EQ(usb_control_read(d, 0xc0, 5, 0, 0, 2, nullptr, 5), (std::vector<uint8_t>{0x51, 0x60}));
    back.lines = CHARDEV_TIOCM_DSR | CHARDEV_TIOCM_CAR | CHARDEV_TIOCM_DTR;
    // The high byte selects the lines to change, the low byte gives their new state. DSR and
    // carrier are read from the back-end first and written back unchanged.
    EXPECT_EQ(vendor(1, 0x0302), 0);   // RTS on, DTR off
    EXPECT_EQ(back.set_lines, CHARDEV_TIOCM_DSR | CHARDEV_TIOCM_CAR | CHARDEV_TIOCM_RTS);
    EXPECT_EQ(vendor(1, 0x0001), 0);   // neither mask bit: nothing changes
    // The lines are still read and written back. RTS is gone because this back-end never copies
    // set_lines into lines.
    EXPECT_EQ(back.set_lines, back.lines);
}

TEST_F(Serial, BulkOutAndTheReceiveRing)
{
    uint8_t out[5] = {'h', 'e', 'l', 'l', 'o'};
    // Bulk OUT returns 0 on success, not the number of bytes taken.
    EXPECT_EQ(usb_token(d, USB_TOKEN_OUT, 2, out, 5, 5), 0);
    EXPECT_EQ(back.written, "hello");
    int r;
    poll_in(d, 64, &r);
    EXPECT_EQ(r, USB_RESULT_NAK);   // empty ring
    std::string hundred;
    for (int i = 0; i < 100; i++)
        hundred += (char)i;
    deliver(hundred);
    // Each packet starts with two status bytes, so 64 bytes carry 62 of data, numbered 0 to 61,
    // and 38 stay in the ring.
    std::vector<uint8_t> p = poll_in(d, 64);
    ASSERT_EQ(p.size(), 64u);
    EXPECT_EQ(p[0], 0xb1);
    EXPECT_EQ(p[1], 0);
    EXPECT_EQ(p[2], 0);
    EXPECT_EQ(p[63], 61);
    poll_in(d, 2, &r);
    EXPECT_EQ(r, USB_RESULT_NAK);   // no room beyond the status bytes
    // Fill the ring across its end, then read it all back in order.
    std::string more;
    for (int i = 0; i < 400; i++)
        more += (char)(100 + i);
    // The ring holds 384 bytes and 38 are still in it, so deliver() passes on 346 of the 400.
    deliver(more);
    EXPECT_EQ(chardev_frontend_can_read(chr), 0);
    std::string got;
    // 384 bytes at 62 per packet take seven reads; the NAK of the empty ring ends the loop well
    // before 20.
    for (int i = 0; i < 20; i++) {
        std::vector<uint8_t> q = poll_in(d, 64, &r);
        if (r < 0)
            break;
        got.append(q.begin() + 2, q.end());
    }
    std::string want = hundred.substr(62) + more.substr(0, 384 - 38);
    EXPECT_EQ(got, want);
    // A back-end that ignores can_read loses only what does not fit.
    std::string flood(500, 'x');
    // Bypasses the limit in deliver(): of 500 bytes offered to the empty ring, 384 fit.
    chr->read(chr->frontend_opaque, (const uint8_t *)flood.data(), 500);
    EXPECT_EQ(chardev_frontend_can_read(chr), 0);
}

TEST_F(Serial, BreakThenDataAndResets)
{
    deliver("ab");
    // The break goes out in a packet of its own, as 0x10 in the second status byte. The two bytes
    // that arrived before it wait for the next packet.
    chardev_frontend_event(chr, CHARDEV_EVENT_BREAK);
    EXPECT_EQ(poll_in(d, 64), (std::vector<uint8_t>{0xb1, 0x10}));
    EXPECT_EQ(poll_in(d, 64), (std::vector<uint8_t>{0xb1, 0, 'a', 'b'}));
    deliver("cd");
    EXPECT_EQ(vendor(0, 1), 0);   // purge receive
    int r;
    poll_in(d, 64, &r);
    EXPECT_EQ(r, USB_RESULT_NAK);
    // A reset event from the back-end empties the ring just as the purge request does.
    deliver("ef");
    chardev_frontend_event(chr, CHARDEV_EVENT_RESET);
    poll_in(d, 64, &r);
    EXPECT_EQ(r, USB_RESULT_NAK);
}

TEST(SerialSpec, OptionsAndMessages)
{
    // Options come before the colon, separated by commas, and an empty one between two commas is
    // allowed. An identifier must be hexadecimal up to its end, so 12x is refused, and the message
    // repeats everything from the bad value on.
    struct { const char *spec; const char *out; bool made; } cases[] = {
        {"COM1", "unrecognized serial USB option COM1\n", false},
        {"vendorid=zz:COM1", "bogus vendor ID zz:COM1\n", false},
        {"productid=12x:null", "bogus product ID 12x:null\n", false},
        {"vendorid=0403", "character device specification needed\n", false},
        {"vendorid=1234,,productid=abcd:null", "", true},
        {":null", "", true},
    };
    for (auto &c : cases) {
        testing::internal::CaptureStdout();
        UsbDev *d = usb_serial_create(c.spec);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out) << c.spec;
        EXPECT_EQ(d != nullptr, c.made) << c.spec;
        if (!d)
            continue;
        // These devices are not enumerated; after the reset they answer at the default address,
        // which the read below uses by leaving the address out.
        usb_notify_device(d, USB_MSG_RESET);
        std::vector<uint8_t> dd = usb_control_read(d, 0x80, 6, 0x0100, 0, 18);
        ASSERT_EQ(dd.size(), 18u);
        if (c.spec[0] == 'v') {
            EXPECT_EQ(dd[8] | dd[9] << 8, 0x1234);
            EXPECT_EQ(dd[10] | dd[11] << 8, 0xabcd);
        } else {
            EXPECT_EQ(dd[8] | dd[9] << 8, 0x0403);
            EXPECT_EQ(dd[10] | dd[11] << 8, 0x6001);
            EXPECT_STREQ(d->product_name, "VEXA USB Serial(null)");
        }
        d->handle_destroy(d);
    }
}

}  // namespace
