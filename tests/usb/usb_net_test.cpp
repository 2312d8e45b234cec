// The USB network adapter: RNDIS control messages with crafted offsets and
// lengths, packet messages split over OUT transactions, the response queue,
// and CDC Ethernet framing, against a capture client on the same VLAN.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "hw/usb/usb.h"
#include "net/net.h"
#include "net/net_config.h"
#include "tests/usb/usb_helpers.h"

namespace {

typedef std::vector<uint8_t> Bytes;

// Appends v with its lowest byte first, the order of RNDIS fields: 0x0102 becomes 02 01 00 00.
void le32(Bytes &b, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        b.push_back((uint8_t)(v >> (8 * i)));
}
// The top byte is widened before its shift, because as a promoted int a value such as 0x80 << 24
// would not fit. Nothing checks the index, so at + 4 must not exceed b.size().
uint32_t le32_at(const Bytes &b, size_t at) { return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | (uint32_t)b[at + 3] << 24; }

// Builds a message out of 32-bit fields, so its size is four times the number of values: the six
// values of an initialize message give the 24 bytes that its second field states.
Bytes words(std::initializer_list<uint32_t> w)
{
    Bytes b;
    for (uint32_t v : w)
        le32(b, v);
    return b;
}

// Shared by all tests here, since the receive callback is a plain function that ignores its client
// argument. SetUp empties it so no frame carries over from one test to the next.
std::vector<Bytes> captured;
int capture_receive(NetClient *, const uint8_t *buf, int size)
{
    // Copies the bytes, so a record does not depend on the sender's buffer, and the returned size
    // tells the caller that the whole frame was taken.
    captured.emplace_back(buf, buf + size);
    return size;
}

// Plays the guest with tokens and the network with the capture client. Endpoint 0 carries RNDIS
// commands and their responses, endpoint 1 tells that a response waits, and endpoint 2 carries
// frames both ways: out() ends in captured, while frames sent by peer come back through in().
struct UsbNet : ::testing::Test {
    NicConfig nd{};
    UsbDev *d = nullptr;
    NetClient *peer = nullptr;
    void SetUp() override
    {
        // Counts up over the tests of one process, so each gets a VLAN number of its own holding
        // just its adapter and its peer.
        static int vlan_id = 40;
        nd.vlan = vlan_find_or_create(vlan_id++, 1);
        const uint8_t mac[6] = {0x52, 0x54, 0x00, 0x12, 0x34, 0x60};
        memcpy(nd.macaddr, mac, 6);
        nd.model = (char *)"usb";
        testing::internal::CaptureStderr();
        d = usb_net_create(&nd);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "usbnet: initialized mac 52:54:00:12:34:60\n");
        peer = vlan_client_create_basic(nd.vlan, "capture", "capture", capture_receive, nullptr, nullptr);
        captured.clear();
        usb_notify_device(d, USB_MSG_ATTACH);
        // The helpers below put address 3 in every token, so they have to change together with
        // this one.
        usb_enumerate(d, 3);
    }
    void TearDown() override
    {
        d->handle_destroy(d);
        vlan_client_remove(peer);
    }
    // SEND_ENCAPSULATED_COMMAND with msg as its data stage; the status result.
    int command(const Bytes &msg)
    {
        // A class request to the interface; bytes 6 and 7 hold the length of the data stage, low
        // byte first, so 24 bytes give 18 00.
        uint8_t s[8] = {0x21, 0x00, 0, 0, 0, 0, (uint8_t)msg.size(), (uint8_t)(msg.size() >> 8)};
        int r = usb_token(d, USB_TOKEN_SETUP, 0, s, 8, 3);
        if (r < 0)
            return r;
        // The results of the data tokens are dropped. A message refused once its data is in shows
        // in the status stage below, which is what callers compare.
        for (size_t at = 0; at < msg.size(); at += 64) {
            Bytes chunk(msg.begin() + at, msg.begin() + std::min(msg.size(), at + 64));
            usb_token(d, USB_TOKEN_OUT, 0, chunk.data(), (int)chunk.size(), 3);
        }
        // The status stage moves no data, but an array needs at least one element.
        uint8_t none[1];
        return usb_token(d, USB_TOKEN_IN, 0, none, 0, 3);
    }
    // Fetches and removes the oldest queued response. With nothing queued the adapter answers a
    // single zero byte rather than stalling, and tests use that to see the end of the queue.
    Bytes response() { return usb_control_read(d, 0xa1, 0x01, 0, 0, 1024, nullptr, 3); }
    // Gives 8, the size of the notification, when a response is waiting and NAK when there is
    // none.
    int notify()
    {
        uint8_t buf[16];
        return usb_token(d, USB_TOKEN_IN, 1, buf, 16, 3);
    }
    int out(const Bytes &b) { return usb_token(d, USB_TOKEN_OUT, 2, const_cast<uint8_t *>(b.data()), (int)b.size(), 3); }
    // A zero-length packet and a NAK both come back as an empty vector, so a test that must tell
    // them apart passes result: 0 for the first, USB_RESULT_NAK for the second.
    Bytes in(int room = 64, int *result = nullptr)
    {
        Bytes b(room);
        int r = usb_token(d, USB_TOKEN_IN, 2, b.data(), room, 3);
        if (result)
            *result = r;
        b.resize(r > 0 ? (size_t)r : 0);
        return b;
    }
};

TEST_F(UsbNet, DescriptorsAndConfigurations)
{
    // Configuration 2, the RNDIS one, is in force after enumeration; configuration 1 is CDC.
    EXPECT_EQ(usb_control_read(d, 0x80, 8, 0, 0, 1, nullptr, 3), (Bytes{2}));
    Bytes mac = usb_control_read(d, 0x80, 6, 0x0303, 0x0409, 255, nullptr, 3);
    std::string text;
    // Skips the length and type bytes, then keeps the low byte of each two-byte character.
    for (size_t i = 2; i < mac.size(); i += 2)
        text += (char)mac[i];
    // The string starts with 40 where the adapter was given 52; the other five bytes are the same.
    EXPECT_EQ(text, "405400123460");
    int r;
    testing::internal::CaptureStderr();
    usb_control_read(d, 0x80, 6, 0x030b, 0x0409, 255, &r, 3);
    EXPECT_EQ(r, USB_RESULT_STALL);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("usbnet: failed control transaction: request 0x8006"),
              std::string::npos);
    // The low byte of the value is an index counted from 0, not the configuration number that
    // requests 8 and 9 use.
    EXPECT_EQ(usb_control_read(d, 0x80, 6, 0x0200, 0, 255, nullptr, 3).size(), 67u);
    EXPECT_EQ(usb_control_read(d, 0x80, 6, 0x0201, 0, 255, nullptr, 3).size(), 80u);
    EXPECT_EQ(usb_control_write(d, 0x00, 9, 1, 0, 3), 0);
    EXPECT_EQ(usb_control_read(d, 0x80, 8, 0, 0, 1, nullptr, 3), (Bytes{1}));
    testing::internal::CaptureStderr();
    EXPECT_EQ(command(words({2, 24, 7, 1, 0, 0x4000})), USB_RESULT_STALL);   // no RNDIS in CDC mode
    testing::internal::GetCapturedStderr();
}

TEST_F(UsbNet, InitializeQueryAndSet)
{
    EXPECT_EQ(notify(), USB_RESULT_NAK);
    // The fields are type, total length, request id, major and minor version and largest transfer.
    // The id 7 has to come back at byte 8 of the completion.
    EXPECT_EQ(command(words({2, 24, 7, 1, 0, 0x4000})), 0);
    EXPECT_EQ(notify(), 8);
    Bytes init = response();
    ASSERT_EQ(init.size(), 52u);
    // A completion has the type of its request with the top bit set: 2 gives 0x80000002.
    EXPECT_EQ(le32_at(init, 0), 0x80000002u);
    EXPECT_EQ(le32_at(init, 8), 7u);
    EXPECT_EQ(le32_at(init, 36), 1580u);
    EXPECT_EQ(response(), (Bytes{0}));   // nothing left

    struct { uint32_t oid; Bytes answer; } queries[] = {
        {0x00010113, words({0x12})},
        {0x01010102, {0x52, 0x54, 0x00, 0x12, 0x34, 0x60}},
        {0x0001010d, Bytes((const uint8_t *)"VEXA USB RNDIS Net", (const uint8_t *)"VEXA USB RNDIS Net" + 19)},
        {0x01010105, {}},
        {0x00ffffff, {}},
    };
    for (auto &q : queries) {
        testing::internal::CaptureStderr();
        // Buffer offsets count from the request id at byte 8, so 20 means byte 28, the very end of
        // this message. An empty buffer there is accepted.
        EXPECT_EQ(command(words({4, 28, 9, q.oid, 0, 20, 0})), 0);
        std::string err = testing::internal::GetCapturedStderr();
        // An unknown OID still completes, with an empty answer; only the log line sets it apart
        // from a known OID that has no data.
        EXPECT_EQ(err, q.oid == 0x00ffffff ? "usbnet: unknown OID 0x00ffffff\n" : "");
        Bytes r = response();
        ASSERT_GE(r.size(), 24u);
        EXPECT_EQ(le32_at(r, 0), 0x80000004u);
        EXPECT_EQ(le32_at(r, 16), q.answer.size());
        // Offset 16 from byte 8 is byte 24, right after the fixed fields. An empty answer has
        // offset 0 as well as length 0.
        EXPECT_EQ(le32_at(r, 20), q.answer.empty() ? 0u : 16u);
        EXPECT_EQ(Bytes(r.begin() + 24, r.end()), q.answer) << std::hex << q.oid;
    }
    EXPECT_EQ(command(words({4, 24, 9, 0x00010101, 0, 0})), 0);
    Bytes list = response();
    // 112 bytes are 28 OIDs of four bytes each, and entry 10 starts at 24 + 40 = 64.
    ASSERT_EQ(list.size(), 24u + 112);
    EXPECT_EQ(le32_at(list, 24 + 4 * 10), 0x00010116u);

    EXPECT_EQ(command(words({5, 32, 10, 0x0001010e, 4, 20, 0, 0x0000000f})), 0);
    EXPECT_EQ(le32_at(response(), 12), 0u);
    EXPECT_EQ(command(words({4, 24, 11, 0x0001010e, 0, 0})), 0);
    EXPECT_EQ(le32_at(response(), 24), 0x0fu);
    // A setting the adapter refuses is no USB error: the transfer succeeds and the refusal stands
    // in the status field at byte 12.
    EXPECT_EQ(command(words({5, 32, 12, 0x00010106, 4, 20, 0, 0})), 0);
    EXPECT_EQ(le32_at(response(), 12), 0xc00000bbu);
}

// Offsets and lengths that wrap 32 bits or reach past what arrived STALL and
// queue nothing; a short SET likewise.
TEST_F(UsbNet, CraftedInformationBuffersStall)
{
    // The first message claims 8 bytes from byte 28 but ends at 32. In the second, 0x10 +
    // 0xfffffff8 wraps to 8, which would pass a check that adds in 32 bits.
    const Bytes bad[] = {
        words({5, 32, 1, 0x0001010e, 8, 20, 0, 0}),                     // short SET
        words({4, 28, 2, 0x00010101, 0x10, 0xfffffff8u, 0}),            // offset + length wraps
        words({5, 0xffffffffu, 3, 0x0001010e, 0x1000, 20, 0, 0}),       // length field beyond the data
        words({4, 16, 4}),                                              // cut before its fields
    };
    for (const Bytes &m : bad) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(command(m), USB_RESULT_STALL);
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(notify(), USB_RESULT_NAK);
    }
}

TEST_F(UsbNet, ResponsesAreCappedAndResetDropsThem)
{
    for (int i = 0; i < 1000; i++)
        ASSERT_EQ(command(words({8, 12, (uint32_t)i})), 0);
    int n = 0;
    uint32_t first = 0;
    // Ends at the one-byte reply of an empty queue. With 1000 requests and room for 64
    // completions, ids 936 to 999 are left, so first is 936.
    for (Bytes r; (r = response()).size() > 1; n++)
        if (n == 0)
            first = le32_at(r, 8);
    EXPECT_EQ(n, 64);
    EXPECT_EQ(first, 1000u - 64);   // the oldest went
    // Leaves a completion unread on purpose: the reset must discard it and then queue its own,
    // which is the one response found below.
    command(words({8, 12, 1}));
    EXPECT_EQ(command(words({6, 12, 2})), 0);
    Bytes r = response();
    ASSERT_EQ(r.size(), 16u);
    EXPECT_EQ(le32_at(r, 0), 0x80000006u);
    EXPECT_EQ(response(), (Bytes{0}));
}

// Eleven fields make a 44-byte header. The data offset 36 counts from byte 8 and so points at byte
// 44, where the frame starts; a 3-byte frame gives a message of 47 bytes.
Bytes packet_msg(const Bytes &frame)
{
    Bytes m = words({1, (uint32_t)(44 + frame.size()), 36, (uint32_t)frame.size(), 0, 0, 0, 0, 0, 0, 0});
    m.insert(m.end(), frame.begin(), frame.end());
    return m;
}

TEST_F(UsbNet, RndisFramesBothWays)
{
    Bytes frame(1400);
    for (size_t i = 0; i < frame.size(); i++)
        frame[i] = (uint8_t)i;
    Bytes m = packet_msg(frame);
    // The 1444 bytes take 22 full packets and one of 36. Nothing may reach the peer before the
    // last, since the frame is passed on when the stated length has arrived.
    for (size_t at = 0; at < m.size(); at += 64) {
        EXPECT_TRUE(captured.empty());
        Bytes chunk(m.begin() + at, m.begin() + std::min(m.size(), at + 64));
        EXPECT_EQ(out(chunk), (int)chunk.size());
    }
    ASSERT_EQ(captured.size(), 1u);
    EXPECT_EQ(captured[0], frame);

    // Bad messages: offset + length wrapping, then length fields that can
    // never be met; each leaves the endpoint ready for the next message.
    captured.clear();
    // 0xfffffff8 + 0x10 wraps to 8. The transaction still returns the full size, as a bad message
    // is dropped rather than stalled.
    Bytes wrap = words({1, 52, 0xfffffff8u, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    EXPECT_EQ(out(wrap), (int)wrap.size());
    // A length of 4 is less than the 8 bytes already sent, and 0x10000 is far above the 1580 that
    // the initialize test reads.
    EXPECT_EQ(out(words({1, 4})), 8);
    EXPECT_EQ(out(words({1, 0x10000})), 8);
    Bytes small = packet_msg({1, 2, 3});
    EXPECT_EQ(out(small), (int)small.size());
    ASSERT_EQ(captured.size(), 1u);
    EXPECT_EQ(captured[0], (Bytes{1, 2, 3}));

    vlan_send_frame(peer, frame.data(), 60);
    Bytes got;
    // 60 bytes and the 44-byte header make packets of 64 and 40; the two further reads add
    // nothing.
    for (int i = 0; i < 4; i++) {
        Bytes p = in();
        got.insert(got.end(), p.begin(), p.end());
    }
    ASSERT_EQ(got.size(), 104u);
    EXPECT_EQ(le32_at(got, 0), 1u);
    EXPECT_EQ(le32_at(got, 4), 104u);
    EXPECT_EQ(le32_at(got, 8), 36u);
    EXPECT_EQ(Bytes(got.begin() + 44, got.end()), Bytes(frame.begin(), frame.begin() + 60));
    int r;
    in(64, &r);
    EXPECT_EQ(r, USB_RESULT_NAK);
}

TEST_F(UsbNet, CdcFramesEndWithAShortPacket)
{
    ASSERT_EQ(usb_control_write(d, 0x00, 9, 1, 0, 3), 0);
    Bytes frame(65, 0x5a);
    vlan_send_frame(peer, frame.data(), 64);
    // 64 bytes fill a packet exactly, so a zero-length packet must follow to mark the end. With 65
    // bytes the one-byte packet does that, and the next read is a NAK.
    EXPECT_EQ(in().size(), 64u);
    int r;
    EXPECT_EQ(in(64, &r).size(), 0u);
    EXPECT_EQ(r, 0);
    in(64, &r);
    EXPECT_EQ(r, USB_RESULT_NAK);
    vlan_send_frame(peer, frame.data(), 65);
    EXPECT_EQ(in().size(), 64u);
    EXPECT_EQ(in().size(), 1u);
    in(64, &r);
    EXPECT_EQ(r, USB_RESULT_NAK);

    Bytes first(64, 1), last(10, 2);
    // Outgoing CDC frames carry no length either: the full packet leaves the frame open and the
    // 10-byte one closes it, giving 74 bytes.
    out(first);
    EXPECT_TRUE(captured.empty());
    out(last);
    ASSERT_EQ(captured.size(), 1u);
    EXPECT_EQ(captured[0].size(), 74u);
}

// Frames the VLAN hands over while the guest is still reading one (it
// delivers what it queued one after another) wait their turn, in order, up
// to 16 of them; none overwrites the frame being read.
TEST_F(UsbNet, FramesThatComeWhileOneIsReadWaitTheirTurn)
{
    ASSERT_EQ(usb_control_write(d, 0x00, 9, 1, 0, 3), 0);
    // Calling the adapter's client directly hands it frames even after accepts_frames has turned
    // false.
    NetClient *nc = nd.vc;
    for (int i = 0; i < 20; i++) {
        // Length and fill value both differ per frame, so a lost, swapped or mixed frame shows.
        // Each takes two packets, 64 bytes and then 36 to 55.
        Bytes frame(100 + i, (uint8_t)i);
        // The full size comes back for dropped frames too, so the return value does not tell
        // whether a frame was kept.
        EXPECT_EQ(nc->receive(nc, frame.data(), (int)frame.size()), (int)frame.size());
    }
    EXPECT_FALSE(nc->accepts_frames(nc));
    // One frame being read and 16 waiting make 17 of the 20.
    for (int i = 0; i < 17; i++) {
        SCOPED_TRACE(i);
        Bytes got = in();
        Bytes rest = in();
        got.insert(got.end(), rest.begin(), rest.end());
        EXPECT_EQ(got, Bytes(100 + i, (uint8_t)i));
    }
    int r;
    in(64, &r);
    EXPECT_EQ(r, USB_RESULT_NAK);   // the three beyond the 16 waiting were dropped
    EXPECT_TRUE(nc->accepts_frames(nc));
}

}  // namespace
