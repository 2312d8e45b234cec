// The USB Bluetooth dongle: descriptors and standard requests, commands by
// class request, the packet FIFOs and collectors, and a controller that
// outlives its dongle.
#include <gtest/gtest.h>

#include <vector>

#include "hw/bt/bt.h"
#include "tests/hw/isa_timer_fixture.h"
#include "tests/usb/usb_helpers.h"

namespace {

using Bytes = std::vector<uint8_t>;

// An HCI that records what the dongle hands it.
struct FakeHci {
    HciInterface hci;   // must stay first
    std::vector<Bytes> cmds, acl, sco;
    static void on_cmd(HciInterface *h, const uint8_t *d, int n) { ((FakeHci *)h)->cmds.emplace_back(d, d + n); }
    static void on_acl(HciInterface *h, const uint8_t *d, int n) { ((FakeHci *)h)->acl.emplace_back(d, d + n); }
    static void on_sco(HciInterface *h, const uint8_t *d, int n) { ((FakeHci *)h)->sco.emplace_back(d, d + n); }
    FakeHci() : hci{.send_command = on_cmd, .send_sco = on_sco, .send_acl = on_acl} {}
    void event(const Bytes &e) { hci.receive_event(hci.transport_opaque, e.data(), (int)e.size()); }
    void acl_in(const Bytes &p) { hci.receive_acl(hci.transport_opaque, p.data(), (int)p.size()); }
};

class UsbBt : public ::testing::Test {
protected:
    FakeHci fake;
    UsbDev *dev = nullptr;
    void SetUp() override
    {
        dev = usb_bt_dongle_create(&fake.hci);
        usb_enumerate(dev, 3);
    }
    void TearDown() override { dev->handle_destroy(dev); }
    void configure() { ASSERT_EQ(usb_control_write(dev, 0x00, 0x09, 1, 0, 3), 0); }
    int in(int ep, uint8_t *buf, int room) { return usb_token(dev, USB_TOKEN_IN, ep, buf, room, 3); }
    int out(int ep, Bytes data) { return usb_token(dev, USB_TOKEN_OUT, ep, data.data(), (int)data.size(), 3); }
    // A host-to-device class request carrying `data` on endpoint 0.
    void command(const Bytes &data)
    {
        ASSERT_EQ(usb_setup(dev, 0x20, 0x00, 0, 0, (int)data.size(), 3), 0);
        Bytes copy = data;
        ASSERT_EQ(usb_token(dev, USB_TOKEN_OUT, 0, copy.data(), (int)copy.size(), 3), (int)data.size());
        uint8_t dummy[1];
        ASSERT_EQ(usb_token(dev, USB_TOKEN_IN, 0, dummy, 0, 3), 0);
    }
    // The transfers of one read on endpoint ep with packets of `room` bytes,
    // until a short one.
    std::vector<int> read_sizes(int ep, int room, Bytes *all = nullptr)
    {
        std::vector<int> sizes;
        for (;;) {
            uint8_t buf[64];
            int n = in(ep, buf, room);
            sizes.push_back(n);
            if (n < 0)
                break;
            if (all)
                all->insert(all->end(), buf, buf + n);
            if (n < room)
                break;
        }
        return sizes;
    }
};

TEST_F(UsbBt, DescriptorsAndStandardRequests)
{
    // A USB 1.1 device: full speed, which is also what info usb shows.
    EXPECT_EQ(dev->speed, USB_SPEED_FULL);
    Bytes d = usb_control_read(dev, 0x80, 0x06, 0x0100, 0, 18, nullptr, 3);
    EXPECT_EQ(d, (Bytes{0x12, 0x01, 0x10, 0x01, 0xe0, 0x01, 0x01, 0x40, 0x12, 0x0a, 0x01, 0x00, 0x58, 0x19,
                        0x00, 0x00, 0x00, 0x01}));
    Bytes c = usb_control_read(dev, 0x80, 0x06, 0x0200, 0, 255, nullptr, 3);
    ASSERT_EQ(c.size(), 177u);
    EXPECT_EQ(Bytes(c.begin(), c.begin() + 9), (Bytes{0x09, 0x02, 0xb1, 0x00, 0x02, 0x01, 0x00, 0xc0, 0x00}));
    // The last alternate of interface 1 with its 0x31-byte isochronous endpoints.
    EXPECT_EQ(Bytes(c.end() - 23, c.end()),
              (Bytes{0x09, 0x04, 0x01, 0x05, 0x02, 0xe0, 0x01, 0x01, 0x00, 0x07, 0x05, 0x03, 0x01, 0x31, 0x00,
                     0x01, 0x07, 0x05, 0x83, 0x01, 0x31, 0x00, 0x01}));
    EXPECT_EQ(usb_control_read(dev, 0x80, 0x06, 0x0300, 0, 255, nullptr, 3), (Bytes{4, 3, 0x09, 0x04}));
    int r = 0;
    usb_control_read(dev, 0x80, 0x06, 0x0301, 0, 255, &r, 3);
    EXPECT_EQ(r, USB_RESULT_STALL);

    // Data tokens stall until SET_CONFIGURATION; then an empty FIFO NAKs.
    uint8_t buf[64];
    EXPECT_EQ(in(1, buf, 16), USB_RESULT_STALL);
    EXPECT_EQ(out(2, {1, 2, 3}), USB_RESULT_STALL);
    testing::internal::CaptureStdout();
    EXPECT_EQ(usb_control_write(dev, 0x00, 0x09, 2, 0, 3), USB_RESULT_STALL);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "usb_bt_handle_control: Wrong SET_CONFIGURATION request (2)\n");
    configure();
    EXPECT_EQ(in(1, buf, 16), USB_RESULT_NAK);
    EXPECT_EQ(in(4, buf, 16), USB_RESULT_STALL);
    EXPECT_EQ(usb_control_read(dev, 0x80, 0x08, 0, 0, 1, nullptr, 3), Bytes{1});
    EXPECT_EQ(in(1, buf, 16), USB_RESULT_NAK);   // still configured

    // Interface alternates.
    EXPECT_EQ(usb_control_write(dev, 0x01, 0x0b, 5, 1, 3), 0);
    EXPECT_EQ(usb_control_read(dev, 0x81, 0x0a, 0, 1, 1, nullptr, 3), Bytes{5});
    EXPECT_EQ(usb_control_read(dev, 0x81, 0x0a, 0, 0, 1, nullptr, 3), Bytes{0});
    testing::internal::CaptureStdout();
    EXPECT_EQ(usb_control_write(dev, 0x01, 0x0b, 6, 1, 3), USB_RESULT_STALL);
    EXPECT_EQ(usb_control_write(dev, 0x01, 0x0b, 1, 0, 3), USB_RESULT_STALL);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "usb_bt_handle_control: Wrong SET_INTERFACE request (1, 6)\n"
              "usb_bt_handle_control: Wrong SET_INTERFACE request (0, 1)\n");
    EXPECT_EQ(usb_control_read(dev, 0x81, 0x0a, 0, 1, 1, nullptr, 3), Bytes{5});
    // A bus reset empties the queues and the alternate, and stays configured.
    fake.event({0x0e, 1, 1});
    usb_enumerate(dev, 3);
    EXPECT_EQ(usb_control_read(dev, 0x81, 0x0a, 0, 1, 1, nullptr, 3), Bytes{0});
    EXPECT_EQ(in(1, buf, 16), USB_RESULT_NAK);
}

TEST_F(UsbBt, EventsAndAclLeaveInTransfersOfTheEndpointSize)
{
    configure();
    Bytes e15(15, 0x0e), e16(16, 0x0f), e40(40, 0x22);
    fake.event(e15);
    fake.event(e16);
    fake.event(e40);
    Bytes got;
    EXPECT_EQ(read_sizes(1, 16, &got), (std::vector<int>{15}));
    EXPECT_EQ(read_sizes(1, 16, &got), (std::vector<int>{16, 0}));   // a full transfer, then an empty one
    EXPECT_EQ(read_sizes(1, 16, &got), (std::vector<int>{16, 16, 8}));
    Bytes want = e15;
    want.insert(want.end(), e16.begin(), e16.end());
    want.insert(want.end(), e40.begin(), e40.end());
    EXPECT_EQ(got, want);
    uint8_t buf[64];
    EXPECT_EQ(in(1, buf, 16), USB_RESULT_NAK);
    fake.acl_in(Bytes(100, 7));
    EXPECT_EQ(read_sizes(2, 64), (std::vector<int>{64, 36}));
    EXPECT_EQ(in(3, buf, 64), USB_RESULT_NAK);
}

TEST_F(UsbBt, CommandsAndAclAreCollectedWhole)
{
    // Ignored before configuration.
    command({0x03, 0x0c, 0});
    EXPECT_TRUE(fake.cmds.empty());
    configure();
    command({0x03, 0x0c, 0});
    command({0x1a, 0x0c});         // split: header first
    command({1, 3});
    EXPECT_EQ(fake.cmds, (std::vector<Bytes>{{0x03, 0x0c, 0}, {0x1a, 0x0c, 1, 3}}));

    Bytes acl = {0x21, 0x20, 100, 0};
    acl.resize(104, 9);
    EXPECT_EQ(out(2, Bytes(acl.begin(), acl.begin() + 64)), 0);
    EXPECT_TRUE(fake.acl.empty());
    EXPECT_EQ(out(2, Bytes(acl.begin() + 64, acl.end())), 0);
    EXPECT_EQ(fake.acl, (std::vector<Bytes>{acl}));
    EXPECT_EQ(out(3, {0x21, 0x00, 0}), 0);
    EXPECT_EQ(fake.sco.size(), 1u);

    // A packet that would grow past 4096 bytes is dropped whole; the next one passes.
    Bytes huge = {0x21, 0x20, 0x88, 0x13};   // 5000 data bytes
    huge.resize(5004, 1);
    testing::internal::CaptureStderr();
    for (size_t at = 0; at < huge.size(); at += 64)
        EXPECT_EQ(out(2, Bytes(huge.begin() + at, huge.begin() + std::min(at + 64, huge.size()))), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "usb_bt_collect: 5004-byte packet too long, dropped\n");
    fake.acl.clear();
    EXPECT_EQ(out(2, {0x21, 0x20, 1, 0, 5}), 0);
    EXPECT_EQ(fake.acl, (std::vector<Bytes>{{0x21, 0x20, 1, 0, 5}}));
}

// A guest that never reads: packets that find no room are dropped with a
// message, the program goes on and the queued ones still arrive intact.
TEST_F(UsbBt, FullQueuesDropNewPackets)
{
    configure();
    testing::internal::CaptureStderr();
    for (int i = 0; i < 300; i++)
        fake.event({0x0e, 1, (uint8_t)i});
    for (int i = 0; i < 4; i++)
        fake.acl_in(Bytes(3000, (uint8_t)i));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("usb_bt_fifo_enqueue"), std::string::npos);
    for (int i = 0; i < 256; i++) {
        uint8_t buf[16];
        ASSERT_EQ(in(1, buf, 16), 3);
        ASSERT_EQ(buf[2], (uint8_t)i);
    }
    uint8_t buf[64];
    EXPECT_EQ(in(1, buf, 16), USB_RESULT_NAK);
    for (int i = 0; i < 2; i++) {
        Bytes got;
        read_sizes(2, 64, &got);
        EXPECT_EQ(got, Bytes(3000, (uint8_t)i));
    }
    EXPECT_EQ(in(2, buf, 64), USB_RESULT_NAK);
    // The ring wraps cleanly afterwards.
    for (int round = 0; round < 5; round++) {
        fake.acl_in(Bytes(3000, (uint8_t)(10 + round)));
        Bytes got;
        read_sizes(2, 64, &got);
        EXPECT_EQ(got, Bytes(3000, (uint8_t)(10 + round)));
    }
}

// A real controller behind the dongle: commands from a guest that reads no
// events, then the dongle removed while an inquiry and a peer still run.
TEST(UsbBtController, GuestThatNeverReadsAndRemovedDongle)
{
    stop_virtual_clock();
    bt_forget_all();
    BtScatternet *net = bt_scatternet_get(0);
    HciInterface *hci = bt_hci_create(net);
    HciInterface *peer = bt_hci_create(net);
    UsbDev *dev = usb_bt_dongle_create(hci);
    usb_enumerate(dev, 2);
    ASSERT_EQ(usb_control_write(dev, 0x00, 0x09, 1, 0, 2), 0);
    testing::internal::CaptureStderr();
    for (int i = 0; i < 600; i++) {
        uint8_t rn[3] = {0x14, 0x0c, 0};   // Read Local Name: 255-byte events
        ASSERT_EQ(usb_setup(dev, 0x20, 0x00, 0, 0, 3, 2), 0);
        usb_token(dev, USB_TOKEN_OUT, 0, rn, 3, 2);
        usb_token(dev, USB_TOKEN_IN, 0, rn, 0, 2);
    }
    EXPECT_NE(testing::internal::GetCapturedStderr().find("usb_bt_fifo_enqueue"), std::string::npos);
    uint8_t scan[4] = {0x1a, 0x0c, 1, 3};
    hci->send_command(hci, scan, 4);
    uint8_t inquiry[8] = {0x01, 0x04, 5, 0x33, 0x8b, 0x9e, 4, 0};
    hci->send_command(hci, inquiry, 8);
    dev->handle_destroy(dev);
    // The peer connects to the orphaned controller; its timer runs out.
    uint8_t bd[6];
    BtDevice *d = net->devices->next;   // the first controller (the peer is newest)
    memcpy(bd, d->bd_addr, 6);
    uint8_t conn[16] = {0x05, 0x04, 13};
    memcpy(conn + 3, bd, 6);
    peer->send_command(peer, conn, 16);
    clock_offset += 10ll * 1280000000;
    run_expired_timers(virtual_clock);
    hci->send_command(hci, inquiry, 8);
    SUCCEED();
}

} // namespace
