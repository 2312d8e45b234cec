// Endpoint-0 state machine, the shared standard requests, port allocation
// with hub chaining, removal and the info listing.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "hw/usb/usb.h"
#include "monitor/monitor_print.h"
#include "runtime/input.h"
#include "tests/usb/usb_helpers.h"

namespace {

// A device whose control handler records what it was given.
struct FakeDev {
    // Must stay the first member, because the handlers cast the UsbDev pointer back to FakeDev.
    UsbDev dev;
    int calls;
    int last_request, last_length;
    uint8_t last_first_byte;
};

// The request argument joins the request type in the high byte and the request code in the low
// byte, so 0x8006 is type 0x80, request 6. The return value is the reply length, or a stall for
// anything not listed.
int fake_control(UsbDev *d, int request, int value, int index, int length, uint8_t *buf)
{
    FakeDev *f = (FakeDev *)d;
    f->calls++;
    f->last_request = request;
    f->last_length = length;
    // For a host-to-device request this is the first byte the host sent, since the handler runs
    // after the data has been collected.
    f->last_first_byte = buf[0];
    switch (request) {
    case 0x8006:   // 18 bytes 0..17
        for (int i = 0; i < 18; i++)
            buf[i] = (uint8_t)i;
        return 18;
    case 0x80ff:   // as much as the room allows
        memset(buf, 0xab, (size_t)length);
        // Returning the length it was given lets a test see how much room the caller offered.
        return length;
    case 0x0005:
        d->address = (uint8_t)value;
        return 0;
    case 0x00fe:   // host-to-device with data
        return 0;
    default:
        return USB_RESULT_STALL;
    }
}

void fake_destroy(UsbDev *d) { delete (FakeDev *)d; }

// Builds a full-speed device on the heap. Tokens go to the shared transaction handler, which calls
// fake_control for endpoint 0 requests. The caller must release it with fake_destroy or through
// handle_destroy, and the name must fit product_name with its terminator.
FakeDev *fake_new(const char *name = "fake")
{
    FakeDev *f = new FakeDev{};
    f->dev.handle_packet = usb_default_transaction_handler;
    f->dev.handle_control = fake_control;
    f->dev.handle_destroy = fake_destroy;
    f->dev.speed = USB_SPEED_FULL;
    strcpy(f->dev.product_name, name);
    return f;
}

TEST(UsbControl, SetupOfWrongSizeStallsAndKeepsState)
{
    FakeDev *f = fake_new();
    // A device ignores tokens until it has been reset, so the tests that drive a device directly
    // begin with this message.
    usb_notify_device(&f->dev, USB_MSG_RESET);
    ASSERT_EQ(usb_setup(&f->dev, 0x80, 0x06, 0x0100, 0, 64), 18);
    uint8_t s[9] = {};
    // A SETUP packet is exactly 8 bytes. One byte less or more stalls, and the transfer already
    // begun must survive it: state 1 is the data stage, and the length is still the 18 bytes the
    // device offered.
    for (int len : {7, 9})
        EXPECT_EQ(usb_token(&f->dev, USB_TOKEN_SETUP, 0, s, len), USB_RESULT_STALL) << len;
    EXPECT_EQ(f->dev.setup_state, 1);
    EXPECT_EQ(f->dev.setup_length, 18);
    fake_destroy(&f->dev);
}

TEST(UsbControl, DescriptorReadStopsAtWhatTheDeviceHas)
{
    FakeDev *f = fake_new();
    usb_notify_device(&f->dev, USB_MSG_RESET);
    EXPECT_EQ(usb_setup(&f->dev, 0x80, 0x06, 0x0100, 0, 64), 18);
    uint8_t buf[64];
    EXPECT_EQ(usb_token(&f->dev, USB_TOKEN_IN, 0, buf, 8), 8);
    // The device has 18 bytes although the host asked for 64. The first IN took 8, so this one
    // gets the 10 that remain, and buf[9] is byte 8 + 9 = 17 of the reply.
    EXPECT_EQ(usb_token(&f->dev, USB_TOKEN_IN, 0, buf, 64), 10);
    EXPECT_EQ(buf[9], 17);
    // State 2 is the status stage, entered once the last data byte has gone out. For a read it
    // ends with an OUT, so a further IN returns 0 bytes and changes nothing.
    EXPECT_EQ(f->dev.setup_state, 2);
    EXPECT_EQ(usb_token(&f->dev, USB_TOKEN_IN, 0, buf, 64), 0);   // status stays 2
    EXPECT_EQ(usb_token(&f->dev, USB_TOKEN_OUT, 0, buf, 0), 0);
    EXPECT_EQ(f->dev.setup_state, 0);
    EXPECT_EQ(usb_token(&f->dev, USB_TOKEN_OUT, 0, buf, 0), USB_RESULT_STALL);   // idle
    fake_destroy(&f->dev);
}

TEST(UsbControl, TokensNeedDefaultStateAndTheirAddress)
{
    FakeDev *f = fake_new();
    uint8_t buf[8];
    EXPECT_EQ(usb_token(&f->dev, USB_TOKEN_IN, 0, buf, 8), USB_RESULT_NODEV);   // never reset
    usb_notify_device(&f->dev, USB_MSG_RESET);
    EXPECT_EQ(usb_token(&f->dev, USB_TOKEN_IN, 0, buf, 8), USB_RESULT_STALL);   // before any SETUP
    // SET_ADDRESS: the SETUP and its status IN both go to the old address.
    EXPECT_EQ(usb_setup(&f->dev, 0x00, 0x05, 7, 0, 0), 0);
    EXPECT_EQ(f->dev.address, 0);
    // The last argument is the address the token is sent to. The new address is not in force until
    // the status stage is over, or the host could not complete the request that sets it.
    EXPECT_EQ(usb_token(&f->dev, USB_TOKEN_IN, 0, buf, 0, 7), USB_RESULT_NODEV);
    EXPECT_EQ(usb_token(&f->dev, USB_TOKEN_IN, 0, buf, 0, 0), 0);
    EXPECT_EQ(f->dev.address, 7);
    EXPECT_EQ(usb_setup(&f->dev, 0x80, 0x06, 0x0100, 0, 8, 0), USB_RESULT_NODEV);
    // Wrong direction in the data stage stalls and returns to idle.
    EXPECT_EQ(usb_setup(&f->dev, 0x80, 0x06, 0x0100, 0, 18, 7), 18);
    // The request announced device-to-host data, so an OUT with 8 bytes is a protocol error. The
    // transfer is dropped and a new SETUP is needed.
    EXPECT_EQ(usb_token(&f->dev, USB_TOKEN_OUT, 0, buf, 8, 7), USB_RESULT_STALL);
    EXPECT_EQ(f->dev.setup_state, 0);
    usb_notify_device(&f->dev, USB_MSG_DETACH);
    EXPECT_EQ(usb_token(&f->dev, USB_TOKEN_IN, 0, buf, 8, 0), USB_RESULT_NODEV);
    fake_destroy(&f->dev);
}

// Requests longer than the 1024-byte data buffer never move data past it.
TEST(UsbControl, LongRequestsStayInsideTheBuffer)
{
    FakeDev *f = fake_new();
    usb_notify_device(&f->dev, USB_MSG_RESET);
    int r = 0;
    // A read may be shortened: the host asks for 4096 bytes, the handler is offered 1024, and that
    // is what arrives.
    std::vector<uint8_t> got = usb_control_read(&f->dev, 0x80, 0xff, 0, 0, 4096, &r);
    EXPECT_EQ(r, 1024);
    EXPECT_EQ(f->last_length, 1024);
    EXPECT_EQ(got.size(), 1024u);
    // Host to device: refused at the SETUP, before any data is taken.
    int calls = f->calls;
    EXPECT_EQ(usb_setup(&f->dev, 0x00, 0xfe, 0, 0, 4096), USB_RESULT_STALL);
    uint8_t big[64] = {};
    // The refused SETUP left no transfer open, so data sent after it stalls as well.
    EXPECT_EQ(usb_token(&f->dev, USB_TOKEN_OUT, 0, big, 64), USB_RESULT_STALL);
    EXPECT_EQ(f->calls, calls);
    // 1024 exactly is still served.
    EXPECT_EQ(usb_setup(&f->dev, 0x00, 0xfe, 0, 0, 1024), 0);
    big[0] = 0x5c;
    // 16 packets of 64 bytes fill the 1024-byte buffer exactly. One more OUT takes 0 bytes,
    // because the transfer is then in its status stage.
    for (int i = 0; i < 16; i++)
        EXPECT_EQ(usb_token(&f->dev, USB_TOKEN_OUT, 0, big, 64), 64);
    EXPECT_EQ(usb_token(&f->dev, USB_TOKEN_OUT, 0, big, 64), 0);   // status stays
    // The status IN completes the write. By then the handler has seen the request, with 0x5c as
    // the first collected byte.
    EXPECT_EQ(usb_token(&f->dev, USB_TOKEN_IN, 0, big, 0), 0);
    EXPECT_EQ(f->last_request, 0x00fe);
    EXPECT_EQ(f->last_first_byte, 0x5c);
    fake_destroy(&f->dev);
}

TEST(UsbCore, StringDescriptor)
{
    uint8_t buf[16];
    // Two header bytes plus two for each character: 2 + 2 * 2 = 6. The text is 16-bit, low byte
    // first, with no terminator.
    EXPECT_EQ(usb_string_descriptor_fill(buf, "Ab"), 6);
    const uint8_t want[6] = {6, 3, 'A', 0, 'b', 0};
    EXPECT_EQ(memcmp(buf, want, 6), 0);
}

// ---- Standard requests ---------------------------------------------------------------

using Bytes = std::vector<uint8_t>;

// A device that answers only the shared standard requests, from small tables
// with a hole in the strings; the string after the last one counted is there
// to be missed.
const uint8_t std_device[18] = {18, 1, 0x10, 0x01, 0, 0, 0, 8, 0x34, 0x12,
                                0x78, 0x56, 0, 1, 1, 0, 3, 1};
// Its size must match config_length below, since a request for 255 bytes is expected to return all
// twelve.
const uint8_t std_config[12] = {9, 2, 12, 0, 1, 1, 0, 0xc0, 0, 0xaa, 0xbb, 0xcc};
// String index 1 is entry 0, so the null entry is index 2. With nb_strings at 3, index 4 must
// stall even though an entry is there.
const char *const std_strings[] = {"Ab", nullptr, "C", "not counted"};
const UsbDescriptors std_descriptors = {.device = std_device, .config = std_config,
                                        .config_length = 12, .strings = std_strings,
                                        .nb_strings = 3};

// The index and length are not passed on, so cutting a reply to what the host asked for happens
// outside this function.
int std_control(UsbDev *d, int request, int value, int, int, uint8_t *buf)
{
    return usb_standard_control(d, &std_descriptors, request, value, buf);
}

// Gives a test a device already enumerated at address 2, which is why the transfers below pass 2
// as their last argument.
struct StdDev : ::testing::Test {
    FakeDev *f = nullptr;
    UsbDev *d = nullptr;
    void SetUp() override
    {
        f = fake_new();
        d = &f->dev;
        // Swaps in the shared standard requests before the device is enumerated, so fake_control
        // plays no part in these tests.
        d->handle_control = std_control;
        usb_enumerate(d, 2);
    }
    void TearDown() override { fake_destroy(d); }
};

TEST_F(StdDev, Replies)
{
    // For descriptor requests the high byte of value is the type and the low byte the index:
    // 0x0301 is string 1, "Ab". String 0 is the language list and does not come from the table.
    struct Row {
        int type, request, value, length;
        Bytes reply;        // empty: the request stalls
    } rows[] = {
        {0x80, 0x06, 0x0100, 64, Bytes(std_device, std_device + 18)},
        {0x80, 0x06, 0x0100, 8, Bytes(std_device, std_device + 8)},    // host asks for less
        {0x80, 0x06, 0x0200, 255, Bytes(std_config, std_config + 12)},
        {0x80, 0x06, 0x0205, 9, Bytes(std_config, std_config + 9)},    // any index: the one
        {0x80, 0x06, 0x0300, 255, {4, 3, 0x09, 0x04}},
        {0x80, 0x06, 0x0301, 255, {6, 3, 'A', 0, 'b', 0}},
        {0x80, 0x06, 0x0302, 255, {}},                                 // hole in the table
        {0x80, 0x06, 0x0303, 255, {4, 3, 'C', 0}},
        {0x80, 0x06, 0x0304, 255, {}},                                 // past the table
        {0x80, 0x06, 0x0600, 10, {}},                                  // device qualifier
        {0x80, 0x06, 0x2200, 255, {}},
        {0x80, 0x00, 0, 2, {1, 0}},                                    // self-powered, no wake-up
        {0x80, 0x08, 0, 1, {1}},
        {0x80, 0x0a, 0, 1, {0}},
        // Interface and endpoint forms, class and vendor requests are the device's own.
        {0x81, 0x0a, 0, 1, {}},
        {0x81, 0x00, 0, 2, {}},
        {0x82, 0x00, 0x81, 2, {}},
        {0x81, 0x06, 0x2200, 255, {}},
        {0xa1, 0x01, 0, 8, {}},
        {0xc0, 0x05, 0, 2, {}},
    };
    for (const Row &row : rows) {
        int r = 0;
        Bytes got = usb_control_read(d, row.type, row.request, row.value, 0, row.length, &r, 2);
        // Names the failing row in hexadecimal, as the table is written.
        SCOPED_TRACE(testing::Message() << std::hex << row.type << " " << row.request << " "
                                        << row.value);
        if (row.reply.empty())
            EXPECT_EQ(r, USB_RESULT_STALL);
        else
            EXPECT_EQ(got, row.reply);
    }
}

TEST_F(StdDev, WritesAndTheStatusTheyLeave)
{
    // The rows run in order on one device, so the status column carries over: bit 0 is
    // self-powered, bit 1 remote wake-up. It goes from 3 to 1 when feature 1 is cleared, and a
    // request that stalls must leave it as it was. Adding or moving a row can change the status
    // expected after it.
    struct Row {
        int type, request, value;
        int result;
        uint8_t status;     // GET_STATUS byte 0 afterwards
    } rows[] = {
        {0x00, 0x03, 1, 0, 3},                  // remote wake-up on
        {0x00, 0x03, 0, USB_RESULT_STALL, 3},   // no other device feature
        {0x00, 0x01, 2, USB_RESULT_STALL, 3},
        {0x00, 0x01, 1, 0, 1},
        {0x00, 0x09, 1, 0, 1},
        {0x00, 0x0b, 0, 0, 1},
        {0x01, 0x0b, 0, USB_RESULT_STALL, 1},
        {0x01, 0x03, 1, USB_RESULT_STALL, 1},
        {0x02, 0x01, 0, USB_RESULT_STALL, 1},
    };
    for (const Row &row : rows) {
        EXPECT_EQ(usb_control_write(d, row.type, row.request, row.value, 0, 2), row.result)
            << std::hex << row.type << " " << row.request << " " << row.value;
        EXPECT_EQ(usb_control_read(d, 0x80, 0x00, 0, 0, 2, nullptr, 2), (Bytes{row.status, 0}));
    }
    // Done last, because the device stops answering at address 2 once this succeeds.
    EXPECT_EQ(usb_control_write(d, 0x00, 0x05, 9, 0, 2), 0);
    EXPECT_EQ(d->address, 9);
}

// ---- Ports ---------------------------------------------------------------------------

struct RootOwner {
    UsbPortSlot ports[2];
};

// Stands in for a controller's attach callback. On removal the device is told before the pointer
// is cleared, since the message needs it. A null device on an empty port does nothing.
void root_attach(UsbPortSlot *port, UsbDev *dev)
{
    if (dev) {
        port->device = dev;
        usb_notify_device(dev, USB_MSG_ATTACH);
    } else if (port->device) {
        usb_notify_device(port->device, USB_MSG_DETACH);
        port->device = nullptr;
    }
}

std::string info_usb()
{
    std::string text;
    // The lambda captures nothing, so that it converts to a plain function pointer. The string
    // reaches it through the opaque argument, and the pieces are joined in the order they are
    // printed.
    MonitorSink sink{[](void *o, const char *t, size_t n) { static_cast<std::string *>(o)->append(t, n); },
                     &text};
    usb_cmd_info_usb(&sink);
    return text;
}

class UsbPorts : public ::testing::Test {
protected:
    RootOwner root{};
    void SetUp() override
    {
        // The port lists are global, so entries from an earlier test must go before this fixture's
        // two ports are added.
        usb_ports_forget();
        usb_enabled = 1;
        usb_port_slot_add(&root.ports[0], &root, 0, root_attach);
        // Added last and so first in the free list, which is why the tests expect the first device
        // on root port 1.
        usb_port_slot_add(&root.ports[1], &root, 1, root_attach);
    }
    void TearDown() override
    {
        // The devices are gathered before anything is destroyed, because hubs are among them and
        // their ports are linked into the list being walked. The lists are then forgotten first,
        // so they hold no entry for a device that is gone.
        std::vector<UsbDev *> devs;
        for (UsbPortSlot *p = usb_used_ports(); p; p = p->next)
            if (p->device)
                devs.push_back(p->device);
        usb_ports_forget();
        for (UsbDev *d : devs)
            d->handle_destroy(d);
        usb_enabled = 0;
    }
};

TEST_F(UsbPorts, SecondDeviceBringsAHubAndListsNewestFirst)
{
    FakeDev *a = fake_new("first");
    FakeDev *b = fake_new("second");
    usb_attach_to_free_port(&a->dev);
    EXPECT_EQ(root.ports[1].device, &a->dev);
    EXPECT_EQ(a->dev.state, USB_STATE_ATTACHED);
    // Only root port 0 is free now. A hub is put there first, and the new device goes on the hub's
    // port 7, the head of the free list, leaving 6 as the next one.
    usb_attach_to_free_port(&b->dev);
    UsbDev *hub = root.ports[0].device;
    ASSERT_NE(hub, nullptr);
    EXPECT_STREQ(hub->product_name, "VEXA USB Hub");
    ASSERT_EQ(usb_used_ports()->device, &b->dev);
    EXPECT_EQ(usb_used_ports()->index, 7);
    EXPECT_EQ(usb_free_ports()->index, 6);
    // The listing prints bus and address, so only this device shows as 0.2, while the two that
    // were never addressed show as 0.0.
    a->dev.address = 2;
    EXPECT_EQ(info_usb(), "  Device 0.0, Speed 12 Mb/s, Product second\n"
                          "  Device 0.0, Speed 12 Mb/s, Product VEXA USB Hub\n"
                          "  Device 0.2, Speed 12 Mb/s, Product first\n");
}

TEST_F(UsbPorts, LastHubPortChainsAnotherHub)
{
    // One device takes root 1, and the hub on root 0 takes seven more on ports 7 to 1, which makes
    // eight. For the ninth only port 0 is left, so a second hub goes there and the device lands on
    // that hub's port 7.
    for (int i = 0; i < 9; i++)
        usb_attach_to_free_port(&fake_new()->dev);
    // Root 1: device; root 0: hub with devices on 7..1 and a second hub on 0.
    int hubs = 0, devices = 0;
    // A hub is told from other devices by its packet handler, so the fake devices must not use the
    // hub's routing function.
    for (UsbPortSlot *p = usb_used_ports(); p; p = p->next)
        (p->device->handle_packet == usb_hub_route_transaction ? hubs : devices)++;
    EXPECT_EQ(hubs, 2);
    EXPECT_EQ(devices, 9);
    EXPECT_EQ(usb_free_ports()->index, 6);
    // Six steps from index 6 reach index 0, so the second hub's remaining seven ports are in the
    // free list in falling order.
    EXPECT_EQ(usb_free_ports()->next->next->next->next->next->next->index, 0);
}

TEST_F(UsbPorts, RemovalByBusAndAddress)
{
    FakeDev *a = fake_new("a");
    FakeDev *b = fake_new("b");
    usb_attach_to_free_port(&a->dev);
    usb_attach_to_free_port(&b->dev);
    UsbDev *hub = root.ports[0].device;
    a->dev.address = 2;
    hub->address = 3;
    usb_cmd_usb_del("1.2");                     // bus must be 0
    usb_cmd_usb_del("2");                       // no '.'
    EXPECT_EQ(root.ports[1].device, &a->dev);
    EXPECT_EQ(usb_detach_by_address(0, 3), -1);   // hubs stay: their ports are listed
    EXPECT_EQ(root.ports[0].device, hub);
    // Numbers are accepted in hexadecimal too: bus 0, address 2, the first device.
    usb_cmd_usb_del("0x0.0x2");
    EXPECT_EQ(root.ports[1].device, nullptr);
    // A freed port goes back to the head of the free list, ahead of the hub's ports, so the next
    // device is placed there without using the hub.
    EXPECT_EQ(usb_free_ports(), &root.ports[1]);
    EXPECT_EQ(usb_detach_by_address(0, 2), -1);
    // The freed root port takes the next device.
    FakeDev *c = fake_new("c");
    usb_attach_to_free_port(&c->dev);
    EXPECT_EQ(root.ports[1].device, &c->dev);
}

TEST_F(UsbPorts, SpecificationRows)
{
    EXPECT_EQ(usb_device_create_by_spec("host:1.2", 0), -1);
    EXPECT_EQ(usb_device_create_by_spec("bogus", 0), -1);
    EXPECT_EQ(usb_device_create_by_spec("mouse2", 0), -1);
    // Three refused specifications must leave no device behind, and no hub plugged in on their
    // account.
    EXPECT_EQ(usb_used_ports(), nullptr);
    EXPECT_EQ(usb_device_create_by_spec("keyboard", 1), 0);
    EXPECT_EQ(usb_device_create_by_spec("tablet", 0), 0);
    EXPECT_EQ(usb_device_create_by_spec("mouse", 0), 0);
    std::string text = info_usb();
    // Newest first puts the mouse directly before the tablet. The keyboard is looked for on its
    // own, because the hub added for the tablet is listed as well.
    EXPECT_NE(text.find("Product VEXA USB Mouse\n  Device 0.0, Speed 12 Mb/s, Product VEXA USB Tablet"),
              std::string::npos) << text;
    EXPECT_NE(text.find("Product VEXA USB Keyboard\n"), std::string::npos);
}

TEST(UsbSpec, NoControllerFails)
{
    usb_ports_forget();
    // The same specification succeeds in the test above, so the failure here comes from having no
    // port to attach to.
    EXPECT_EQ(usb_device_create_by_spec("mouse", 0), -1);
}

TEST(UsbInfo, DisabledAndHostTexts)
{
    usb_enabled = 0;
    EXPECT_EQ(info_usb(), "USB support not enabled\n");
    std::string text;
    MonitorSink sink{[](void *o, const char *t, size_t n) { static_cast<std::string *>(o)->append(t, n); },
                     &text};
    // This text is printed although usb_enabled is still 0, so it does not depend on that flag.
    usb_host_info_stub(&sink);
    EXPECT_EQ(text, "USB host devices not supported\n");
}

}  // namespace
