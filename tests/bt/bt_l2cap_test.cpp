// The Bluetooth keyboard seen from an emulated HCI controller's host side:
// L2CAP reassembly and signalling, I-frames, the SDP server's windows and the
// HID control and interrupt channels over the USB keyboard core.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "hw/bt/bt.h"
#include "runtime/input.h"
#include "tests/hw/isa_timer_fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Frame {
    int cid;
    Bytes data;
    bool operator==(const Frame &o) const { return cid == o.cid && data == o.data; }
};

void PrintTo(const Frame &f, std::ostream *os)
{
    *os << "cid " << f.cid << ":";
    for (uint8_t b : f.data)
        *os << " " << std::hex << (int)b;
}

struct Host {
    std::vector<Bytes> events, acl;
    static void on_event(void *o, const uint8_t *d, int n) { ((Host *)o)->events.emplace_back(d, d + n); }
    static void on_acl(void *o, const uint8_t *d, int n) { ((Host *)o)->acl.emplace_back(d, d + n); }
};

// CRC-16 with polynomial 0x8005, reflected, initial 0 (its check value for
// "123456789" is 0xbb3d).
uint16_t crc16(const Bytes &b)
{
    uint16_t crc = 0;
    for (uint8_t v : b) {
        crc ^= v;
        for (int i = 0; i < 8; i++)
            crc = (crc & 1) ? (uint16_t)((crc >> 1) ^ 0xa001) : (uint16_t)(crc >> 1);
    }
    return crc;
}

Bytes le16(int v) { return {(uint8_t)v, (uint8_t)(v >> 8)}; }
Bytes cat(Bytes a, const Bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

class BtKeyboard : public VirtualTimeTest {
protected:
    BtScatternet *net = nullptr;
    HciInterface *a = nullptr;
    BtDevice *kbd = nullptr;
    Host host;
    int handle = 0;
    void SetUp() override
    {
        VirtualTimeTest::SetUp();
        bt_forget_all();
        net = bt_scatternet_get(0);
        a = bt_hci_create(net);
        a->transport_opaque = &host;
        a->receive_event = Host::on_event;
        a->receive_acl = Host::on_acl;
        kbd = bt_hid_keyboard_create(net);
        Bytes cc = {0x05, 0x04, 13};
        cc.insert(cc.end(), kbd->bd_addr, kbd->bd_addr + 6);
        cc.insert(cc.end(), {0x18, 0xcc, 1, 0, 0, 0, 1});
        a->send_command(a, cc.data(), (int)cc.size());
        for (const Bytes &e : host.events)
            if (e[0] == 0x03 && e[2] == 0)
                handle = e[3] | e[4] << 8;
        ASSERT_NE(handle, 0);
        host.acl.clear();
    }
    void TearDown() override
    {
        Bytes disc = {0x06, 0x04, 3, (uint8_t)handle, (uint8_t)(handle >> 8), 0x13};
        a->send_command(a, disc.data(), (int)disc.size());
        kbd->destroy(kbd);
        a->receive_event = nullptr, a->receive_acl = nullptr;
    }
    void fragment(const Bytes &d, bool start)
    {
        Bytes p = {(uint8_t)handle, (uint8_t)((handle >> 8) | (start ? 0x20 : 0x10)), (uint8_t)d.size(),
                   (uint8_t)(d.size() >> 8)};
        p = cat(p, d);
        a->send_acl(a, p.data(), (int)p.size());
    }
    void l2(int cid, const Bytes &payload) { fragment(cat(cat(le16((int)payload.size()), le16(cid)), payload), true); }
    void sig(int code, int id, const Bytes &d) { l2(1, cat({(uint8_t)code, (uint8_t)id, (uint8_t)d.size(), (uint8_t)(d.size() >> 8)}, d)); }
    std::vector<Frame> take()
    {
        std::vector<Frame> out;
        for (const Bytes &p : host.acl) {
            EXPECT_EQ(p[1] & 0x30, 0x20);   // one start fragment per frame
            EXPECT_EQ(p[4] | p[5] << 8, (int)p.size() - 8);
            out.push_back({p[6] | p[7] << 8, Bytes(p.begin() + 8, p.end())});
        }
        host.acl.clear();
        return out;
    }
    static Frame c(int code, int id, const Bytes &d)
    {
        return {1, cat({(uint8_t)code, (uint8_t)id, (uint8_t)d.size(), (uint8_t)(d.size() >> 8)}, d)};
    }
    // Opens a channel, accepts the keyboard's Configuration Request and
    // configures the peer's side with the given options; the local CID.
    int open(int psm, int scid, const Bytes &options = {})
    {
        sig(0x02, 7, cat(le16(psm), le16(scid)));
        std::vector<Frame> f = take();
        EXPECT_EQ(f.size(), 2u);
        int dcid = f.at(0).data[4] | f.at(0).data[5] << 8;
        sig(0x05, f.at(1).data[1], cat(cat(le16(dcid), le16(0)), le16(0)));
        sig(0x04, 9, cat(cat(le16(dcid), le16(0)), options));
        take();
        return dcid;
    }
};

TEST(L2capCrc, CheckValue)
{
    EXPECT_EQ(crc16({'1', '2', '3', '4', '5', '6', '7', '8', '9'}), 0xbb3d);
}

TEST_F(BtKeyboard, ChannelOpeningAndConfiguration)
{
    // Unregistered PSM: lowest free CID, which stays free.
    sig(0x02, 0x10, {0x99, 0, 0x41, 0});
    EXPECT_EQ(take(), (std::vector<Frame>{c(0x03, 0x10, {0x40, 0, 0x41, 0, 2, 0, 0, 0})}));
    // Identifier 255: the own Configuration Request wraps to 1.
    sig(0x02, 0xff, {0x11, 0, 0x42, 0});
    EXPECT_EQ(take(), (std::vector<Frame>{c(0x03, 0xff, {0x40, 0, 0x42, 0, 0, 0, 0, 0}),
                                          c(0x04, 1, {0x42, 0, 0, 0})}));
    // A second control channel is refused.
    sig(0x02, 0x11, {0x11, 0, 0x43, 0});
    EXPECT_EQ(take(), (std::vector<Frame>{c(0x03, 0x11, {0x41, 0, 0x43, 0, 4, 0, 0, 0})}));

    struct Row {
        const char *what;
        Bytes options;
        int result;
        Bytes echoed;
    } rows[] = {
        {"MTU below the minimum", {1, 2, 40, 0}, 1, {1, 2, 48, 0}},
        {"MTU accepted", {1, 2, 100, 0}, 0, {}},
        {"flush timeout 0", {2, 2, 0, 0}, 1, {2, 2, 0xff, 0xff}},
        {"MTU with a wrong length", {1, 3, 100, 0, 0}, 2, {1, 3, 100, 0, 0}},
        {"truncated option", {2, 2, 5}, 2, {2, 2, 5}},
        {"unknown option", {0x33, 1, 0}, 3, {0x33, 1, 0}},
        {"unknown hint skipped", {0xb3, 1, 0, 1, 2, 100, 0}, 0, {}},
        {"first failure stops", {2, 2, 1, 0, 1, 2, 1, 0, 0x33, 0}, 1, {1, 2, 48, 0}},
        {"QoS flags", cat({3, 22, 1, 1}, Bytes(20, 0)), 1, cat({3, 22, 0, 1}, Bytes(20, 0))},
        {"RFC TxWindow", {4, 9, 1, 0, 3, 0, 0, 0x64, 0, 0x30, 0}, 1, {4, 9, 1, 32, 3, 0, 0, 0x64, 0, 0x30, 0}},
        {"RFC mode 3", {4, 9, 3, 8, 3, 0, 0, 0x64, 0, 0x30, 0}, 1, {4, 9, 3, 8, 3, 0, 0, 0x64, 0, 0x30, 0}},
    };
    for (const Row &r : rows) {
        sig(0x04, 0x20, cat({0x40, 0, 0, 0}, r.options));
        std::vector<Frame> f = take();
        ASSERT_FALSE(f.empty()) << r.what;
        EXPECT_EQ(f[0], c(0x05, 0x20, cat({0x42, 0, 0, 0, (uint8_t)r.result, 0}, r.echoed))) << r.what;
    }
    // A long option echoed back would pass the signalling MTU: refused instead.
    sig(0x04, 0x23, cat({0x40, 0, 0, 0, 0x33, 60}, Bytes(60, 7)));
    EXPECT_EQ(take(), (std::vector<Frame>{c(0x01, 0x23, {1, 0, 48, 0})}));
    // Unknown CIDs: reject with invalid CID.
    sig(0x04, 0x21, {0x77, 0, 0, 0});
    EXPECT_EQ(take(), (std::vector<Frame>{c(0x01, 0x21, {2, 0, 0x77, 0, 0, 0})}));
    sig(0x05, 0x22, {0x77, 0, 0, 0, 0, 0});
    EXPECT_EQ(take(), (std::vector<Frame>{c(0x01, 0x22, {2, 0, 0x77, 0, 0, 0})}));
    // The peer accepts the keyboard's request after a success on its own side.
    testing::internal::CaptureStderr();
    sig(0x05, 0x30, {0x40, 0, 0, 0, 0, 0});
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "l2cap_command: unexpected Configure Response (30) packet, ignoring.\n");
    sig(0x05, 1, {0x40, 0, 0, 0, 1, 0});   // refused: asked again
    EXPECT_EQ(take(), (std::vector<Frame>{c(0x04, 2, {0x42, 0, 0, 0})}));
}

TEST_F(BtKeyboard, SignallingCommandsAndTheMtuReject)
{
    sig(0x0a, 1, {2, 0});
    sig(0x0a, 2, {1, 0});
    sig(0x0a, 3, {7, 0});
    sig(0x08, 4, {1, 2, 3});
    EXPECT_EQ(take(), (std::vector<Frame>{c(0x0b, 1, {2, 0, 0, 0, 3, 0, 0, 0}), c(0x0b, 2, {1, 0, 0, 0, 0xfd, 0xff}),
                                          c(0x0b, 3, {7, 0, 1, 0}), c(0x09, 4, {1, 2, 3})}));
    // An echo that would pass the signalling MTU is refused, not fatal.
    sig(0x08, 5, Bytes(100, 0x5a));
    sig(0x08, 6, Bytes(44, 0x5a));
    EXPECT_EQ(take(), (std::vector<Frame>{c(0x01, 5, {1, 0, 48, 0}), c(0x09, 6, Bytes(44, 0x5a))}));
    // Wrong lengths, unknown codes, a command running past the end.
    sig(0x0a, 7, {2});
    sig(0x42, 8, {});
    l2(1, {0x0a, 9, 2, 0, 2, 0, 0x08, 10, 9, 0, 1});
    EXPECT_EQ(take(), (std::vector<Frame>{c(0x01, 7, {0, 0}), c(0x01, 8, {0, 0}), c(0x0b, 9, {2, 0, 0, 0, 3, 0, 0, 0}),
                                          c(0x01, 10, {0, 0})}));
    // Disconnection rules.
    int cid = open(0x11, 0x50);
    testing::internal::CaptureStderr();
    sig(0x06, 11, cat(le16(cid), le16(0x51)));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "l2cap_channel_close: Ignoring a Disconnection Request with the invalid SCID 0051.\n");
    EXPECT_TRUE(take().empty());
    sig(0x06, 12, {1, 0, 0x50, 0});
    sig(0x06, 13, cat(le16(cid), le16(0x50)));
    sig(0x06, 14, cat(le16(cid), le16(0x50)));   // gone: answered all the same
    EXPECT_EQ(take(), (std::vector<Frame>{c(0x01, 12, {2, 0, 1, 0, 0x50, 0}), c(0x07, 13, {0x40, 0, 0x50, 0}),
                                          c(0x07, 14, {0x40, 0, 0x50, 0})}));
}

TEST_F(BtKeyboard, ReassemblyDispatchesWholeFramesOnce)
{
    auto dropped = [&](auto send) {
        testing::internal::CaptureStderr();
        send();
        std::string s = testing::internal::GetCapturedStderr();
        int n = 0;
        for (size_t p = 0; (p = s.find("non-existent L2CAP channel 0077", p)) != std::string::npos; p++)
            n++;
        return n;
    };
    Bytes head = cat(le16(600), le16(0x77));
    EXPECT_EQ(dropped([&] {
                  fragment(cat(head, Bytes(196, 1)), true);
                  fragment(Bytes(200, 2), false);
              }),
              0);
    EXPECT_EQ(dropped([&] { fragment(Bytes(204, 3), false); }), 1);
    // A burst past the buffer is dispatched once at 65539 bytes, then dropped.
    EXPECT_EQ(dropped([&] {
                  fragment(cat(cat(le16(0xffff), le16(0x77)), Bytes(996, 0)), true);
                  for (int i = 0; i < 65; i++)
                      fragment(Bytes(1000, 0), false);
                  fragment(Bytes(600, 0), false);
              }),
              1);
    EXPECT_EQ(dropped([&] { fragment(Bytes(10, 0), false); }), 0);
    // The next start fragment begins afresh.
    sig(0x08, 1, {9});
    EXPECT_EQ(take(), (std::vector<Frame>{c(0x09, 1, {9})}));
}

// SDP on an I-frame channel: the request arrives unsegmented or in start and
// end segments; bad CRC, SAR order or MPS drop the frame.
TEST_F(BtKeyboard, RetransmissionModeReceivePath)
{
    int cid = open(0x01, 0x60, {4, 9, 1, 8, 3, 0, 0, 0x64, 0, 0x60, 0});
    Bytes req = {0x02, 0, 1, 0, 8, 0x35, 3, 0x19, 0x11, 0x24, 0, 5, 0};   // ServiceSearch 0x1124
    auto iframe = [&](int sar, const Bytes &body, bool good_crc = true) {
        Bytes f = cat(cat(le16((int)body.size() + 4), le16(cid)), cat({0, (uint8_t)(sar << 6)}, body));
        uint16_t crc = crc16(f);
        fragment(cat(f, le16(good_crc ? crc : crc ^ 1)), true);
    };
    Bytes answer = {0x03, 0, 1, 0, 9, 0, 1, 0, 1, 0, 0, 0, 1, 0};
    iframe(0, req);
    EXPECT_EQ(take(), (std::vector<Frame>{{0x60, answer}}));
    iframe(0, req, false);
    EXPECT_TRUE(take().empty());
    iframe(1, cat(le16((int)req.size()), Bytes(req.begin(), req.begin() + 6)));
    iframe(2, Bytes(req.begin() + 6, req.end()));
    EXPECT_EQ(take(), (std::vector<Frame>{{0x60, answer}}));
    // End without a start, and a start whose SDU length is already reached.
    iframe(2, req);
    iframe(1, cat(le16(4), Bytes(req.begin(), req.begin() + 6)));
    iframe(2, Bytes(req.begin() + 6, req.end()));
    EXPECT_TRUE(take().empty());
    // A payload past the MPS (0x60) is dropped.
    iframe(0, cat(req, Bytes(0x60, 0)));
    EXPECT_TRUE(take().empty());
}

class BtSdp : public BtKeyboard {
protected:
    int cid = 0;
    void SetUp() override
    {
        BtKeyboard::SetUp();
        cid = open(0x01, 0x70, {1, 2, 96, 0});
    }
    Bytes ask(int id, const Bytes &params)
    {
        l2(cid, cat({(uint8_t)id, 0x12, 0x34, (uint8_t)(params.size() >> 8), (uint8_t)params.size()}, params));
        std::vector<Frame> f = take();
        if (f.size() != 1)
            return {};
        EXPECT_LE(f[0].data.size(), 96u);   // inside the MTU the peer set
        return f[0].data;
    }
    static Bytes error(int code) { return {0x01, 0x12, 0x34, 0, 2, 0, (uint8_t)code}; }
};

TEST_F(BtSdp, WindowsJoinToTheWholeSequence)
{
    Bytes stream, cont = {0};
    int responses = 0;
    for (;;) {
        Bytes r = ask(0x06, cat({0x35, 3, 0x19, 0x11, 0x24, 0xff, 0xff, 0x35, 5, 0x0a, 0, 0, 0xff, 0xff}, cont));
        ASSERT_GE(r.size(), 8u);
        ASSERT_EQ(r[0], 0x07);
        int count = r[5] << 8 | r[6];
        ASSERT_LE(count, 85);
        stream.insert(stream.end(), r.begin() + 7, r.begin() + 7 + count);
        cont.assign(r.begin() + 7 + count, r.end());
        responses++;
        if (cont == Bytes{0})
            break;
        ASSERT_EQ(cont.size(), 5u);
        ASSERT_LT(responses, 20);
    }
    EXPECT_GT(responses, 2);
    ASSERT_GE(stream.size(), 6u);
    EXPECT_EQ(stream[0], 0x36);
    EXPECT_EQ((size_t)(stream[1] << 8 | stream[2]) + 3, stream.size());
    EXPECT_EQ(stream[3], 0x36);
    EXPECT_EQ((size_t)(stream[4] << 8 | stream[5]) + 6, stream.size());   // one record
    // Its ServiceName and the report descriptor are in there.
    std::string s(stream.begin(), stream.end());
    EXPECT_NE(s.find("VEXA Bluetooth HID"), std::string::npos);
    static const uint8_t descriptor_head[] = {0x25, 63, 0x05, 0x01, 0x09, 0x06, 0xa1, 0x01};
    EXPECT_NE(s.find(std::string((const char *)descriptor_head, sizeof(descriptor_head))), std::string::npos);
}

// Over many ID ranges the windows reach the MTU of 96 and never pass it (ask
// checks each one; the unclamped window would make a 97-byte response).
TEST_F(BtSdp, WindowsOfEveryLayoutFitTheMtu)
{
    const int firsts[] = {0x0000, 0x0001, 0x0002, 0x0004, 0x0005, 0x0006, 0x0009, 0x000a, 0x0100, 0x0101,
                          0x0102, 0x0200, 0x0201, 0x0202, 0x0203, 0x0204, 0x0205, 0x0206, 0x0207, 0x0208};
    int largest = 0;
    for (uint8_t uuid : {0x00, 0x24})
        for (int lo : firsts)
            for (int hi : firsts) {
                if (hi < lo)
                    continue;
                Bytes cont = {0};
                for (int i = 0; i < 20; i++) {
                    Bytes pattern = uuid ? Bytes{0x19, 0x11, uuid} : Bytes{0x19, 0x01, 0x00};
                    Bytes ids = {0x0a, (uint8_t)(lo >> 8), (uint8_t)lo, (uint8_t)(hi >> 8), (uint8_t)hi};
                    Bytes r = ask(0x06, cat(cat(cat(pattern, {0xff, 0xff}), ids), cont));
                    ASSERT_GE(r.size(), 8u) << lo << " " << hi;
                    largest = std::max(largest, (int)r.size());
                    cont.assign(r.begin() + 7 + (r[5] << 8 | r[6]), r.end());
                    if (cont == Bytes{0})
                        break;
                }
            }
    EXPECT_EQ(largest, 96);
}

TEST_F(BtSdp, RequestsAndErrors)
{
    Bytes base_tail = {0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0x80, 0x5f, 0x9b, 0x34, 0xfb};
    Bytes wrong_tail = base_tail;
    wrong_tail[11] ^= 1;
    Bytes all = {0x35, 5, 0x0a, 0, 0, 0xff, 0xff};
    // ServiceAttribute on handle 2, one attribute: its handle.
    EXPECT_EQ(ask(0x04, cat({0, 0, 0, 2, 0, 0x40, 0x09, 0, 0}, {0})),
              (Bytes{0x05, 0x12, 0x34, 0, 14, 0, 11, 0x36, 0, 8, 0x09, 0, 0, 0x0a, 0, 0, 0, 2, 0}));
    // The 128-bit form of 0x1200 finds the same record; another tail nothing.
    Bytes u128 = cat({0x1c, 0, 0, 0x12, 0}, base_tail);
    EXPECT_EQ(ask(0x06, cat(cat(u128, {0, 0x40, 0x09, 0, 0}), {0})),
              (Bytes{0x07, 0x12, 0x34, 0, 17, 0, 14, 0x36, 0, 11, 0x36, 0, 8, 0x09, 0, 0, 0x0a, 0, 0, 0, 2, 0}));
    Bytes u128_wrong = cat({0x1c, 0, 0, 0x12, 0}, wrong_tail);
    EXPECT_EQ(ask(0x06, cat(cat(u128_wrong, {0, 0x40}), cat(all, {0}))), (Bytes{0x07, 0x12, 0x34, 0, 3, 0, 0, 0}));
    // No attribute selected: empty stream.
    EXPECT_EQ(ask(0x04, {0, 0, 0, 0, 0, 0x40, 0x09, 0x77, 0x77, 0}), (Bytes{0x05, 0x12, 0x34, 0, 3, 0, 0, 0}));
    // ServiceSearch for the L2CAP UUID: all three handles.
    EXPECT_EQ(ask(0x02, {0x19, 0x01, 0x00, 0, 5, 0}),
              (Bytes{0x03, 0x12, 0x34, 0, 17, 0, 3, 0, 3, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 2, 0}));
    EXPECT_EQ(ask(0x02, {0x19, 0x01, 0x00, 0, 1, 0}), (Bytes{0x03, 0x12, 0x34, 0, 9, 0, 1, 0, 1, 0, 0, 0, 0, 0}));

    EXPECT_EQ(ask(0x04, cat({0, 0, 0, 3, 0, 0x40}, cat(all, {0}))), error(2));
    EXPECT_EQ(ask(0x04, cat({0, 0, 0, 0, 0, 6}, cat(all, {0}))), error(3));
    EXPECT_EQ(ask(0x06, cat({0x19, 0x11, 0x24, 0, 6}, cat(all, {0}))), error(3));
    EXPECT_EQ(ask(0x06, cat({0x1b, 0, 0, 0x11, 0x24, 0, 0, 0, 0, 0, 0x40}, cat(all, {0}))), error(3));   // 8 bytes
    EXPECT_EQ(ask(0x06, cat({0x19, 0x11, 0x24, 0, 0x40}, {0x08, 0, 0})), error(3));    // not an ID
    EXPECT_EQ(ask(0x06, cat({0x19, 0x11, 0x24, 0, 0x40}, cat(all, {0, 1, 2}))), error(3));
    EXPECT_EQ(ask(0x09, {}), error(3));
    testing::internal::CaptureStderr();
    l2(cid, {0x06, 0x12, 0x34, 0, 9, 0});
    l2(cid, {0x06, 0x12});
    EXPECT_EQ(take(), (std::vector<Frame>{{0x70, error(4)}}));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "bt_l2cap_sdp_sdu_in: wrong SDP PDU length (9B != 1B).\nbt_l2cap_sdp_sdu_in: short SDP PDU (2B).\n");
}

class BtHid : public BtKeyboard {
protected:
    int ctl = 0, intr = 0;
    void SetUp() override
    {
        BtKeyboard::SetUp();
        ctl = open(0x11, 0x80);
        intr = open(0x13, 0x81);
    }
    std::vector<Frame> on_control(const Bytes &sdu)
    {
        l2(ctl, sdu);
        return take();
    }
    static Frame hs(int r) { return {0x80, {(uint8_t)r}}; }
};

TEST_F(BtHid, ConnectionHidesTheKeyboardAndControlRows)
{
    EXPECT_EQ(kbd->page_scan, 0);
    EXPECT_EQ(kbd->inquiry_scan, 0);
    EXPECT_EQ(kbd->class_of_device[0], 0x40);
    EXPECT_STREQ(kbd->name, "VEXA USB Keyboard");
    struct Row {
        Bytes sdu;
        std::vector<Frame> reply;
    } rows[] = {
        {{0x60}, {{0x80, {1}}}},                       // GET_PROTOCOL: report after connection
        {{0x72}, {hs(4)}},                             // SET_PROTOCOL 2
        {{0x70}, {hs(0)}},
        {{0x60}, {{0x80, {0}}}},
        {{0x90, 0x7d}, {hs(0)}},                       // SET_IDLE
        {{0x80}, {{0x80, {0x7d}}}},                    // GET_IDLE, set in the high byte
        {{0x00}, {hs(4)}},                             // HANDSHAKE
        {{0xa2, 1}, {hs(4)}},                          // DATA on control
        {{0x20}, {hs(3)}},
        {{0xf0}, {hs(3)}},
        {{0x10}, {}},                                  // NOP
        {{0x17}, {hs(4)}},
        {{0x13}, {}},                                  // SUSPEND
        {{0x13}, {hs(4)}},
        {{0x14}, {}},
        {{0x14}, {hs(4)}},
        {{0x40}, {hs(4)}},                             // GET_REPORT type 0
        {{0x49}, {hs(4)}},                             // size bit without a size
        {{0x51, 1}, {hs(4)}},                          // SET_REPORT input
        {{0x52, 3}, {}},                               // SET_REPORT output: no reply
        {{0xb2, 1}, {hs(4)}},                          // DATC outside a transaction
    };
    for (const Row &r : rows)
        EXPECT_EQ(on_control(r.sdu), r.reply) << "SDU " << std::hex << (int)r.sdu[0];
}

TEST_F(BtHid, ReportsOverSeveralSdusAndTheBufferLimit)
{
    // A 48-byte SET_REPORT waits for DATC; a short one completes it.
    Bytes first = cat({0x53}, Bytes(47, 1));
    EXPECT_TRUE(on_control(first).empty());
    EXPECT_EQ(on_control({0x60}), (std::vector<Frame>{hs(4)}));   // in a transaction
    EXPECT_TRUE(on_control({0xb3, 2, 2, 2, 2}).empty());
    // GET_REPORT feature, limited to 2 bytes; then all 51 over two SDUs.
    EXPECT_EQ(on_control({0x4b, 2, 0}), (std::vector<Frame>{{0x80, {0xa3, 1, 1}}}));
    std::vector<Frame> f = on_control({0x43});
    ASSERT_EQ(f.size(), 1u);   // the peer's MTU is 672 here
    EXPECT_EQ(f[0].data.size(), 52u);

    // DATC past the 1024-byte buffer: the report is dropped and refused.
    EXPECT_TRUE(on_control(first).empty());
    for (int i = 0; i < 20; i++)
        ASSERT_TRUE(on_control(cat({0xb3}, Bytes(47, 2))).empty()) << i;
    EXPECT_EQ(on_control(cat({0xb3}, Bytes(47, 2))), (std::vector<Frame>{hs(4)}));
    EXPECT_EQ(on_control({0x60}), (std::vector<Frame>{{0x80, {1}}}));   // ready again

    // Interrupt channel: bad headers and the same limit are logged and dropped.
    testing::internal::CaptureStderr();
    l2(intr, {0xa1, 1});
    l2(intr, {0xb2, 1});
    l2(intr, cat({0xa2}, Bytes(47, 0)));
    for (int i = 0; i < 21; i++)
        l2(intr, cat({0xb2}, Bytes(47, 0)));
    l2(intr, {0xb2, 1});
    std::string err = testing::internal::GetCapturedStderr();
    size_t n = 0;
    for (size_t p = 0; (p = err.find("bt_hid_interrupt_sdu: bad transaction on Interrupt channel.\n", p)) !=
                       std::string::npos;
         p++)
        n++;
    EXPECT_EQ(n, 4u);
    EXPECT_TRUE(take().empty());
}

TEST_F(BtHid, KeysWakeTheKeyboardAndGoOutOnTheInterruptChannel)
{
    EXPECT_TRUE(on_control({0x13}).empty());
    keyboard_send_scancode(0x1e);   // 'a' pressed
    std::vector<Frame> f = take();
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].cid, 0x81);
    ASSERT_GE(f[0].data.size(), 4u);
    EXPECT_EQ(f[0].data[0], 0xa1);
    EXPECT_EQ(f[0].data[3], 0x04);   // usage of 'a'
    EXPECT_EQ(on_control({0x14}), (std::vector<Frame>{hs(4)}));   // no longer suspended
    // Closing the interrupt channel makes the keyboard findable again.
    sig(0x06, 40, cat(le16(intr), le16(0x81)));
    take();
    EXPECT_EQ(kbd->page_scan, 1);
    EXPECT_EQ(kbd->inquiry_scan, 1);
    keyboard_send_scancode(0x9e);
    EXPECT_TRUE(take().empty());
}

TEST_F(BtHid, ResetTakesANewAddressAndKeepsTheChannels)
{
    uint8_t before[6];
    memcpy(before, kbd->bd_addr, 6);
    EXPECT_TRUE(on_control({0x11}).empty());
    EXPECT_NE(memcmp(before, kbd->bd_addr, 6), 0);
    EXPECT_EQ(kbd->page_scan, 1);
    EXPECT_EQ(on_control({0x60}), (std::vector<Frame>{{0x80, {1}}}));
}

}   // namespace
