// The CSR UART chip on its character device, with a real controller behind
// it: the two lines, negotiation and keep-alive, padded H4 output paced on
// the virtual clock, two packets in one write, the firmware address, and
// input that cannot be framed.
#include <gtest/gtest.h>

#include <vector>

#include "hw/bt/bt.h"
#include "hw/bus/irq.h"
#include "runtime/chardev.h"
#include "tests/hw/isa_timer_fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;

class CsrHci : public VirtualTimeTest {
protected:
    CharDevice *chr = nullptr;
    IrqLine **lines = nullptr;
    Bytes got;
    static int can_read(void *) { return 1; }
    static void on_read(void *o, const uint8_t *b, int n) { ((CsrHci *)o)->got.insert(((CsrHci *)o)->got.end(), b, b + n); }
    void SetUp() override
    {
        VirtualTimeTest::SetUp();
        bt_forget_all();
        bt_option_apply("hci");
        chr = csrhci_create();
        lines = csrhci_control_lines(chr);
        chardev_set_handlers(chr, can_read, on_read, nullptr, this);
        CharSerialParams p = {1000000, 'N', 8, 1};   // a byte every microsecond
        ASSERT_EQ(chardev_ioctl(chr, 1, &p), 0);
        irq_line_raise(lines[0]);
        irq_line_raise(lines[1]);
    }
    // The chip stays (nothing frees one): silence it for the next test.
    void TearDown() override
    {
        irq_line_lower(lines[0]);
        chardev_set_handlers(chr, nullptr, nullptr, nullptr, nullptr);
    }
    int put(const Bytes &b) { return chardev_write(chr, b.data(), (int)b.size()); }
    // Everything the chip sends until it is quiet.
    Bytes drain()
    {
        advance(1000000000);
        Bytes r = got;
        got.clear();
        return r;
    }
};

TEST_F(CsrHci, NegotiationKeepAliveAndPacedOutput)
{
    Bytes neg = {0x06, 0x0a, 0x00, 0xa0, 0x01, 0x00, 0x00, 0x4c, 0x00, 0x96, 0x00, 0x00};
    EXPECT_EQ(put(neg), 12);
    EXPECT_EQ(got.size(), 1u);   // the first byte at once, the rest paced
    advance(5000);
    EXPECT_EQ(got.size(), 6u);
    EXPECT_EQ(drain(), (Bytes{0x06, 0x0a, 0x20, 0xa0, 0x01, 0x00, 0x00, 0x4c, 0x00, 0x96, 0xff, 0xff}));
    EXPECT_EQ(put({0x07, 0x02, 0x55, 0x00}), 4);
    EXPECT_EQ(drain(), (Bytes{0x07, 0x02, 0xcc, 0x00}));
    testing::internal::CaptureStderr();
    neg[5] = 1;
    put(neg);
    put({0x07, 0x02, 0x56, 0x00});
    put({0x04, 0x0e, 0x00});
    put({0x01, 0x01, 0xfc, 0x00});
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "csrhci_in_packet: got a bad NEG packet\ncsrhci_in_packet: got a bad ALIVE packet\n"
              "csrhci_in_packet: got a bad packet\ncsrhci_in_packet_vendor: got a bad CMD packet\n");
    EXPECT_EQ(drain(), Bytes{});
}

TEST_F(CsrHci, CommandAndAclInOneWriteAndPaddedEvents)
{
    // Reset, then Write Scan Enable in one block; each reaches the controller.
    EXPECT_EQ(put({0x01, 0x03, 0x0c, 0x00, 0x01, 0x1a, 0x0c, 0x01, 0x03}), 9);
    // 6-byte events go out as 8 bytes: type, event, pad.
    EXPECT_EQ(drain(), (Bytes{0x04, 0x0e, 0x04, 0x01, 0x03, 0x0c, 0x00, 0x00,
                              0x04, 0x0e, 0x04, 0x01, 0x1a, 0x0c, 0x00, 0x00}));
    // A 7-byte one (Read Scan Enable) needs no pad; the ACL to no link is dropped.
    testing::internal::CaptureStderr();
    EXPECT_EQ(put({0x01, 0x19, 0x0c, 0x00, 0x02, 0x21, 0x20, 0x01, 0x00, 0x05}), 10);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "bt_submit_acl: invalid ACL handle 021\n");
    EXPECT_EQ(drain(), (Bytes{0x04, 0x0e, 0x05, 0x01, 0x19, 0x0c, 0x00, 0x03}));
    // A packet split over writes is framed whole.
    EXPECT_EQ(put({0x01, 0x09}), 2);
    EXPECT_EQ(put({0x10, 0x00}), 2);
    EXPECT_EQ(drain(), (Bytes{0x04, 0x0e, 0x0a, 0x01, 0x09, 0x10, 0x00, 0x52, 0x54, 0x00, 0x12, 0x34, 0x56, 0x00}));
}

TEST_F(CsrHci, FirmwareRecordLoadsTheAddress)
{
    Bytes fw = {0x01, 0x00, 0xfc, 30};
    Bytes d(30, 0);
    d[12] = 0x01;
    d[18] = 0xa3, d[20] = 0xa5, d[21] = 0xa4, d[22] = 0xa2, d[24] = 0xa1, d[25] = 0xa0;
    fw.insert(fw.end(), d.begin(), d.end());
    testing::internal::CaptureStderr();
    EXPECT_EQ(put(fw), 34);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "csrhci_in_packet_vendor: bd_address loaded from firmware: a0:a1:a2:a3:a4:a5\n");
    Bytes reply = {0x04, 0xff, 0x0b};
    reply.resize(14, 0);
    EXPECT_EQ(drain(), reply);
    put({0x01, 0x09, 0x10, 0x00});
    EXPECT_EQ(drain(), (Bytes{0x04, 0x0e, 0x0a, 0x01, 0x09, 0x10, 0x00, 0xa0, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0x00}));
    // Another record kind is answered without a new address.
    fw[4 + 12] = 0x02;
    testing::internal::CaptureStderr();
    put(fw);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(drain(), reply);
}

TEST_F(CsrHci, LinesAndModemControl)
{
    put({0x07, 0x02, 0x55, 0x00});
    irq_line_lower(lines[0]);   // reset: the queue empties, input is refused
    EXPECT_EQ(drain().size(), 1u);
    EXPECT_EQ(put({0x07, 0x02, 0x55, 0x00}), 0);
    irq_line_raise(lines[0]);
    EXPECT_EQ(put({0x07, 0x02, 0x55, 0x00}), 4);
    // After reset the chip is back at a byte a second.
    advance(1000000000ll * 3);
    EXPECT_EQ(got, (Bytes{0x07, 0x02, 0xcc, 0x00}));
    int m = 0;
    ASSERT_EQ(chardev_ioctl(chr, 14, &m), 0);
    EXPECT_EQ(m, 0x20);
    m = 0x24;
    chardev_ioctl(chr, 13, &m);
    m = 0x20;
    chardev_ioctl(chr, 13, &m);   // RTS dropped: CTS goes too
    chardev_ioctl(chr, 14, &m);
    EXPECT_EQ(m, 0);
    EXPECT_EQ(chardev_ioctl(chr, 99, &m), CHARDEV_ENOTSUP);
    // The wake-up line dropping and rising again keeps the chip enabled.
    irq_line_lower(lines[1]);
    irq_line_raise(lines[1]);
    EXPECT_EQ(put({0x07, 0x02, 0x55, 0x00}), 4);
}

// Input that cannot be framed is dropped with a message; the chip goes on.
TEST_F(CsrHci, UnframeableInputIsDropped)
{
    testing::internal::CaptureStderr();
    EXPECT_EQ(put({0x09, 0x01, 0x02}), 3);
    Bytes big = {0x02, 0x21, 0x20, 0x88, 0x13};   // 5000 data bytes
    big.resize(2000, 0);
    EXPECT_EQ(put(big), 2000);
    EXPECT_EQ(put(big), 2000);
    EXPECT_EQ(put(big), 2000);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("csrhci: unknown packet type 09"), std::string::npos) << err;
    EXPECT_NE(err.find("csrhci: input packet longer than 4096 bytes"), std::string::npos) << err;
    put({0x07, 0x02, 0x55, 0x00});
    EXPECT_EQ(drain(), (Bytes{0x07, 0x02, 0xcc, 0x00}));
}

// A board that never reads: replies that find the queue full are dropped with
// a message, and the queued ones still leave whole once it reads again.
TEST_F(CsrHci, FullOutputQueueDropsReplies)
{
    static int room;
    room = 0;
    chardev_set_handlers(chr, [](void *) { return room; }, on_read, nullptr, this);
    testing::internal::CaptureStderr();
    for (int i = 0; i < 2100; i++)
        ASSERT_EQ(put({0x07, 0x02, 0x55, 0x00}), 4);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("csrhci: output queue full, 4-byte packet dropped\n"), std::string::npos);
    room = 1;
    advance(1);
    Bytes out = drain();
    ASSERT_EQ(out.size() % 4, 0u);
    EXPECT_GE(out.size(), 4096u);
    EXPECT_LE(out.size(), 8192u);
    for (size_t i = 0; i < out.size(); i += 4)
        ASSERT_EQ(Bytes(out.begin() + i, out.begin() + i + 4), (Bytes{0x07, 0x02, 0xcc, 0x00})) << i;
}

} // namespace
