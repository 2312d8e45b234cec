// The standard requests of every USB device side by side: where the devices
// answer alike and where each keeps its own answer (bus-powered status, the
// interface and endpoint forms, a second configuration, a refused value).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "block/block.h"
#include "block/raw.h"
#include "hw/bt/bt.h"
#include "hw/usb/usb.h"
#include "net/net.h"
#include "net/net_config.h"
#include "runtime/input.h"
#include "tests/support/test_support.h"
#include "tests/usb/usb_helpers.h"

namespace {

using Bytes = std::vector<uint8_t>;

// This order is shared by devs, device_names and the cells of every row in the table below. A new
// device goes before NB_DEVICES and needs a name and a cell in each row, because a missing one
// would be a null pointer that is later turned into a string.
enum { HUB, MOUSE, TABLET, KEYBOARD, WACOM, SERIAL, MSD, NET, BT, NB_DEVICES };
const char *const device_names[NB_DEVICES] = {"hub",   "mouse",  "tablet", "keyboard", "wacom",
                                              "serial", "msd",   "net",    "bt"};

// Every device, enumerated at address 2.
struct AllDevices : ::testing::Test {
    // Starts out null so that TearDown can tell which devices exist when an assertion ends SetUp
    // early; TearDown runs in that case too.
    UsbDev *devs[NB_DEVICES] = {};
    NicConfig nd{};
    HciInterface hci{};
    KeyboardFn *saved_cb = nullptr;
    void *saved_opaque = nullptr;
    void SetUp() override
    {
        // Saved before any device is created and put back after all are destroyed, so that a
        // keyboard handler installed in between does not outlast the device behind it.
        keyboard_handler_get(&saved_cb, &saved_opaque);
        usb_ports_forget();
        devs[HUB] = usb_hub_create(8);
        devs[MOUSE] = usb_mouse_create();
        devs[TABLET] = usb_tablet_create();
        devs[KEYBOARD] = usb_keyboard_create();
        devs[WACOM] = usb_wacom_create();
        devs[SERIAL] = usb_serial_create(":null");
        // The format list belongs to the process, so an earlier test may already have registered
        // the raw format.
        if (!bdrv_format_by_name("raw"))
            raw_formats_register();
        std::string path = make_temp_dir() + "/disk.img";
        FILE *f = fopen(path.c_str(), "wb");
        ASSERT_TRUE(f);
        // One zeroed sector gives the disk a size other than zero.
        static const uint8_t sector[512] = {};
        fwrite(sector, 1, sizeof(sector), f);
        // Closing flushes the sector to the file; it has to happen before the storage device opens
        // the same path.
        fclose(f);
        // The joined string is a temporary that lives until the call returns, which covers the use
        // of the pointer during creation.
        devs[MSD] = usb_msd_create(("format=raw:" + path).c_str());
        static int vlan_id = 70;
        nd.vlan = vlan_find_or_create(vlan_id++, 1);
        nd.model = (char *)"usb";
        // Creating the network adapter prints its MAC address; the text is taken off the test's
        // output and ignored.
        testing::internal::CaptureStderr();
        devs[NET] = usb_net_create(&nd);
        testing::internal::GetCapturedStderr();
        devs[BT] = usb_bt_dongle_create(&hci);
        for (UsbDev *d : devs) {
            ASSERT_TRUE(d);
            // Attach comes before enumeration. Address 2 is also the one that answer() passes with
            // each request, so the two have to agree.
            usb_notify_device(d, USB_MSG_ATTACH);
            usb_enumerate(d, 2);
        }
    }
    void TearDown() override
    {
        usb_ports_forget();
        // Entries that were never filled are still null and are skipped.
        for (UsbDev *d : devs)
            if (d)
                d->handle_destroy(d);
        keyboard_handler_set(saved_cb, saved_opaque);
    }
};

Bytes string_descriptor(const std::string &text)
{
    // The length byte counts itself, the type byte 3 and two bytes per character: "1" gives 04 03
    // 31 00. It is one byte wide, so a text may have at most 126 characters, and each must be
    // plain ASCII because the high byte is zero.
    Bytes b = {(uint8_t)(2 + 2 * text.size()), 3};
    for (char c : text) {
        b.push_back((uint8_t)c);
        b.push_back(0);
    }
    return b;
}

// One request on one device. A cell says what it must give: "S" a stall,
// "-" an accepted request without data, "s:text" that string descriptor,
// else the reply's bytes in hexadecimal.
std::string answer(UsbDev *d, int type, int request, int value, int index, int length)
{
    // The top bit of the request type gives the direction: set means the device sends data. A
    // write yields "-" just for result 0, and any result other than a stall is spelled out so that
    // it cannot match a cell by accident.
    if (!(type & 0x80)) {
        int r = usb_control_write(d, type, request, value, index, 2);
        return r == USB_RESULT_STALL ? "S" : r == 0 ? "-" : "result " + std::to_string(r);
    }
    int r = 0;
    // A read that succeeds without data yields an empty string, which is different from the "-" of
    // a write.
    Bytes got = usb_control_read(d, type, request, value, index, length, &r, 2);
    if (r == USB_RESULT_STALL)
        return "S";
    if (r < 0)
        return "result " + std::to_string(r);
    std::string text;
    for (uint8_t b : got) {
        // Room for a space, two digits and the terminating zero.
        char two[4];
        // The first byte gets no leading space, so cells are compared with single spaces between
        // bytes and none at the ends.
        snprintf(two, sizeof(two), text.empty() ? "%02x" : " %02x", b);
        text += two;
    }
    return text;
}

// Brings a cell into the form that answer() returns. Hexadecimal cells pass through unchanged and
// are compared as text, so they must be in lower case with two digits per byte.
std::string expected(const std::string &cell)
{
    // True unless the cell starts with "s:". The stall mark "S" has a capital and no colon, so it
    // is returned as it is.
    if (cell.rfind("s:", 0) != 0)
        return cell;
    Bytes b = string_descriptor(cell.substr(2));
    std::string text;
    for (uint8_t v : b) {
        char two[4];
        snprintf(two, sizeof(two), text.empty() ? "%02x" : " %02x", v);
        text += two;
    }
    return text;
}

TEST_F(AllDevices, StandardRequestsKeepEachDevicesAnswer)
{
    // The rows are one sequence, not separate cases: devices keep their state from row to row.
    // Turning wake-up on changes the later status from 01 00 to 03 00, and the Bluetooth dongle
    // alone loses that bit again when it is cleared through the interface. Moving, adding or
    // removing a row can therefore change what later rows must expect.
    struct Row {
        const char *what;
        // For a read, length limits the reply but not the size the descriptor states about itself:
        // the hub's second string is cut to four bytes and still begins with 1a, its full 26.
        int type, request, value, index, length;
        // In the configuration heads the last two bytes are the total length, low byte first: for
        // the network adapter 43 00 is 67 bytes and 50 00 is 80. That adapter also refuses
        // configuration 0, so it stays at the 2 set just before, while the other devices go on
        // answering 1.
        const char *cells[NB_DEVICES];  // hub mouse tablet keyboard wacom serial msd net bt
    } rows[] = {
        {"device status", 0x80, 0x00, 0, 0, 2,
         {"01 00", "01 00", "01 00", "01 00", "01 00", "00 00", "01 00", "01 00", "01 00"}},
        {"interface status", 0x81, 0x00, 0, 0, 2, {"S", "S", "S", "S", "S", "S", "S", "S", "01 00"}},
        {"endpoint status", 0x82, 0x00, 0, 0x81, 2, {"S", "S", "S", "S", "S", "S", "S", "S", "01 00"}},
        {"wake-up on", 0x00, 0x03, 1, 0, 0, {"-", "-", "-", "-", "-", "-", "-", "-", "-"}},
        {"status with wake-up", 0x80, 0x00, 0, 0, 2,
         {"03 00", "03 00", "03 00", "03 00", "03 00", "02 00", "03 00", "03 00", "03 00"}},
        {"other device feature", 0x00, 0x03, 2, 0, 0, {"S", "S", "S", "S", "S", "S", "S", "S", "S"}},
        {"interface wake-up off", 0x01, 0x01, 1, 0, 0, {"S", "S", "S", "S", "S", "S", "S", "S", "-"}},
        {"status after it", 0x80, 0x00, 0, 0, 2,
         {"03 00", "03 00", "03 00", "03 00", "03 00", "02 00", "03 00", "03 00", "01 00"}},
        {"halt off, endpoint 0x81", 0x02, 0x01, 0, 0x81, 0, {"-", "S", "S", "S", "S", "-", "-", "S", "S"}},
        {"halt off, endpoint 0x02", 0x02, 0x01, 0, 0x02, 0, {"S", "S", "S", "S", "S", "-", "S", "S", "S"}},
        {"endpoint feature 1 off", 0x02, 0x01, 1, 0x02, 0, {"-", "S", "S", "S", "S", "-", "-", "S", "-"}},
        {"status after them", 0x80, 0x00, 0, 0, 2,
         {"03 00", "03 00", "03 00", "03 00", "03 00", "02 00", "03 00", "03 00", "01 00"}},
        {"device wake-up off", 0x00, 0x01, 1, 0, 0, {"-", "-", "-", "-", "-", "-", "-", "-", "-"}},
        {"configuration", 0x80, 0x08, 0, 0, 1, {"01", "01", "01", "01", "01", "01", "01", "02", "01"}},
        {"set configuration 1", 0x00, 0x09, 1, 0, 0, {"-", "-", "-", "-", "-", "-", "-", "-", "-"}},
        {"configuration after 1", 0x80, 0x08, 0, 0, 1, {"01", "01", "01", "01", "01", "01", "01", "01", "01"}},
        {"set configuration 2", 0x00, 0x09, 2, 0, 0, {"-", "-", "-", "-", "-", "-", "-", "-", "S"}},
        {"set configuration 0", 0x00, 0x09, 0, 0, 0, {"-", "-", "-", "-", "-", "-", "-", "S", "-"}},
        {"configuration after 2, 0", 0x80, 0x08, 0, 0, 1,
         {"01", "01", "01", "01", "01", "01", "01", "02", "01"}},
        {"device set interface", 0x00, 0x0b, 0, 0, 0, {"-", "-", "-", "-", "-", "S", "-", "-", "S"}},
        {"interface set interface", 0x01, 0x0b, 0, 0, 0, {"S", "S", "S", "S", "S", "-", "S", "-", "-"}},
        {"device get interface", 0x80, 0x0a, 0, 0, 1, {"00", "00", "00", "00", "00", "00", "00", "00", "S"}},
        {"interface get interface", 0x81, 0x0a, 0, 0, 1, {"S", "S", "S", "S", "S", "S", "S", "00", "00"}},
        {"languages", 0x80, 0x06, 0x0300, 0, 255,
         {"04 03 09 04", "04 03 09 04", "04 03 09 04", "04 03 09 04", "04 03 09 04", "04 03 09 04",
          "04 03 09 04", "04 03 09 04", "04 03 09 04"}},
        {"string 1", 0x80, 0x06, 0x0301, 0x0409, 255,
         {"s:314159", "s:1", "s:1", "s:1", "s:1", "s:VEXA 0.11.0", "s:VEXA 0.11.0", "s:VEXA", "S"}},
        {"string 2, cut", 0x80, 0x06, 0x0302, 0x0409, 4,
         {"1a 03 56 00", "1e 03 56 00", "20 03 56 00", "24 03 56 00", "22 03 57 00", "20 03 56 00",
          "26 03 56 00", "3c 03 52 00", "S"}},
        {"string 11", 0x80, 0x06, 0x030b, 0x0409, 255, {"S", "S", "S", "S", "S", "S", "S", "S", "S"}},
        {"configuration 0 head", 0x80, 0x06, 0x0200, 0, 4,
         {"09 02 19 00", "09 02 22 00", "09 02 22 00", "09 02 22 00", "09 02 22 00", "09 02 20 00",
          "09 02 20 00", "09 02 43 00", "09 02 b1 00"}},
        {"configuration 1 head", 0x80, 0x06, 0x0201, 0, 4,
         {"09 02 19 00", "09 02 22 00", "09 02 22 00", "09 02 22 00", "09 02 22 00", "09 02 20 00",
          "09 02 20 00", "09 02 50 00", "09 02 b1 00"}},
        {"configuration 2 head", 0x80, 0x06, 0x0202, 0, 4,
         {"09 02 19 00", "09 02 22 00", "09 02 22 00", "09 02 22 00", "09 02 22 00", "09 02 20 00",
          "09 02 20 00", "S", "09 02 b1 00"}},
        {"device qualifier", 0x80, 0x06, 0x0600, 0, 10, {"S", "S", "S", "S", "S", "S", "S", "S", "S"}},
        {"other speed", 0x80, 0x06, 0x0700, 0, 9, {"S", "S", "S", "S", "S", "S", "S", "S", "S"}},
    };
    // Refusals print on some devices; the answers are what counts here.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // Mismatches are collected here and reported after both captures have ended; a failure printed
    // during the capture would be swallowed with the devices' own messages.
    std::vector<std::string> wrong;
    for (const Row &row : rows)
        for (int i = 0; i < NB_DEVICES; i++) {
            // Every device gets a row's request before the next row starts, so each one sees the
            // requests in table order.
            std::string got = answer(devs[i], row.type, row.request, row.value, row.index, row.length);
            // A mismatch does not stop the loop. One run lists all differing cells by row and
            // device, though one wrong state can show in several rows.
            if (got != expected(row.cells[i]))
                wrong.push_back(std::string(row.what) + ", " + device_names[i] + ": " + got +
                                " instead of " + expected(row.cells[i]));
        }
    testing::internal::GetCapturedStderr();
    testing::internal::GetCapturedStdout();
    for (const std::string &w : wrong)
        ADD_FAILURE() << w;
}

}  // namespace
