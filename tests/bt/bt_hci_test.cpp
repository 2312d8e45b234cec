// The emulated HCI controller seen from a recording transport: the command
// table and its short packets, the event mask, inquiry on the virtual clock,
// connections between two controllers and with plain devices, ACL both ways.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "hw/bt/bt.h"
#include "tests/hw/isa_timer_fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Recorder {
    std::vector<Bytes> events, acl;
    static void on_event(void *o, const uint8_t *d, int n) { ((Recorder *)o)->events.emplace_back(d, d + n); }
    static void on_acl(void *o, const uint8_t *d, int n) { ((Recorder *)o)->acl.emplace_back(d, d + n); }
    void attach(HciInterface *hci)
    {
        hci->transport_opaque = this;
        hci->receive_event = on_event;
        hci->receive_acl = on_acl;
    }
    int count(uint8_t code) const
    {
        int n = 0;
        for (const Bytes &e : events)
            n += e[0] == code;
        return n;
    }
    const Bytes *last(uint8_t code) const
    {
        for (auto it = events.rbegin(); it != events.rend(); ++it)
            if ((*it)[0] == code)
                return &*it;
        return nullptr;
    }
};

Bytes cmd(uint16_t op, Bytes params)
{
    Bytes p = {(uint8_t)op, (uint8_t)(op >> 8), (uint8_t)params.size()};
    p.insert(p.end(), params.begin(), params.end());
    return p;
}

Bytes cs(int status, uint16_t op) { return {0x0f, 4, (uint8_t)status, 1, (uint8_t)op, (uint8_t)(op >> 8)}; }

Bytes cc(uint16_t op, Bytes ret)
{
    Bytes e = {0x0e, (uint8_t)(3 + ret.size()), 1, (uint8_t)op, (uint8_t)(op >> 8)};
    e.insert(e.end(), ret.begin(), ret.end());
    return e;
}

Bytes addr_of(const BtDevice *d) { return Bytes(d->bd_addr, d->bd_addr + 6); }

class BtHci : public VirtualTimeTest {
protected:
    BtScatternet *net = nullptr;
    HciInterface *a = nullptr;
    Recorder ra;
    void SetUp() override
    {
        VirtualTimeTest::SetUp();
        bt_forget_all();
        net = bt_scatternet_get(0);
        a = bt_hci_create(net);
        ra.attach(a);
    }
    // Controllers stay (nothing frees one): their timers must find no recorder.
    static void detach(HciInterface *h) { h->receive_event = nullptr, h->receive_acl = nullptr; }
    void TearDown() override { detach(a); }
    void send(HciInterface *h, const Bytes &p) { h->send_command(h, p.data(), (int)p.size()); }
    Bytes reply(const Bytes &p)
    {
        ra.events.clear();
        send(a, p);
        return ra.events.empty() ? Bytes{} : ra.events.front();
    }
    // The controller's own device, found by its Read BD_ADDR answer.
    BtDevice *own(HciInterface *h)
    {
        Recorder r;
        HciInterface saved = *h;
        r.attach(h);
        const uint8_t probe[3] = {0x09, 0x10, 0};
        h->send_command(h, probe, 3);
        *h = saved;
        for (BtDevice *d = net->devices; d; d = d->next)
            if (!memcmp(d->bd_addr, r.events.at(0).data() + 6, 6))
                return d;
        return nullptr;
    }
    // A plain device that accepts every connection and keeps what it is sent.
    static std::vector<Bytes> &plain_rx()
    {
        static std::vector<Bytes> rx;
        return rx;
    }
    static void plain_acl(BtLink *, const uint8_t *d, int, int n) { plain_rx().emplace_back(d, d + n); }
    BtDevice *plain_device()
    {
        BtDevice *d = new BtDevice;
        bt_device_setup(d, net);
        d->lmp_acl_data = plain_acl;
        return d;
    }
};

// Each command with all-zero parameters at its minimum length, then one byte
// short (CS 0x12 for every one).
struct CommandRow {
    uint16_t op;
    Bytes params;
    Bytes first_reply;   // empty: the Command Status of `status`
    int status;
};

TEST_F(BtHci, CommandTableAtMinimumLengthAndOneShort)
{
    Bytes bd = addr_of(own(a));
    Bytes name(248, 0);
    Bytes feat0 = {0x5f, 0x35, 0x85, 0x7e, 0x9b, 0x19, 0x00, 0x80};
    Bytes local_cmds(64, 0);
    Bytes lc = {0xbf, 0x80, 0xf9, 0x03, 0xb2, 0xc0, 0x03, 0xc3, 0x00, 0x0f, 0x80, 0x00, 0xc0, 0x00, 0xe8, 0x13};
    std::copy(lc.begin(), lc.end(), local_cmds.begin());
    auto with = [](Bytes head, const Bytes &tail) { head.insert(head.end(), tail.begin(), tail.end()); return head; };
    const CommandRow rows[] = {
        {0x0401, Bytes(5), cc(0x0401, {0x12}), 0},          // length 0
        {0x0402, {}, cc(0x0402, {0x0c}), 0},
        {0x0403, Bytes(9), cc(0x0403, {0x12}), 0},
        {0x0404, {}, cc(0x0404, {0x0c}), 0},
        {0x0405, Bytes(13), {}, 0x00},
        {0x0406, Bytes(3), {}, 0x02},
        {0x0408, Bytes(6), cc(0x0408, {0x02, 0, 0, 0, 0, 0, 0}), 0},
        {0x0409, Bytes(7), {}, 0x12},
        {0x040a, Bytes(7), {}, 0x12},
        {0x0411, Bytes(2), {}, 0x02},
        {0x0413, Bytes(3), {}, 0x02},
        {0x0419, Bytes(10), {}, 0x02},
        {0x041a, Bytes(6), cc(0x041a, {0x12, 0, 0, 0, 0, 0, 0}), 0},
        {0x041b, Bytes(2), {}, 0x02},
        {0x041c, Bytes(3), {}, 0x02},
        {0x041d, Bytes(2), {}, 0x02},
        {0x041f, Bytes(2), {}, 0x02},
        {0x0420, Bytes(2), cc(0x0420, {0x02, 0, 0, 0, 0, 0, 0, 0}), 0},
        {0x0801, Bytes(6), {}, 0x12},
        {0x0805, Bytes(6), {}, 0x12},
        {0x0806, Bytes(2), {}, 0x02},
        {0x0809, Bytes(2), cc(0x0809, {0x02, 0, 0, 1}), 0},
        {0x0c01, Bytes(8), cc(0x0c01, {0}), 0},
        {0x0c03, {}, cc(0x0c03, {0}), 0},
        {0x0c05, Bytes(1), cc(0x0c05, {0}), 0},
        {0x0c08, Bytes(2), cc(0x0c08, {0x02, 0, 0}), 0},
        {0x0c13, Bytes(248), cc(0x0c13, {0}), 0},
        {0x0c14, {}, cc(0x0c14, with({0}, name)), 0},
        {0x0c15, {}, cc(0x0c15, {0, 0x40, 0x1f}), 0},
        {0x0c16, Bytes(2), cc(0x0c16, {0x12}), 0},
        {0x0c19, {}, cc(0x0c19, {0, 0}), 0},
        {0x0c1a, Bytes(1), cc(0x0c1a, {0}), 0},
        {0x0c23, {}, cc(0x0c23, {0, 0, 0, 0}), 0},
        {0x0c24, Bytes(3), cc(0x0c24, {0}), 0},
        {0x0c25, {}, cc(0x0c25, {0, 0, 0}), 0},
        {0x0c26, Bytes(2), cc(0x0c26, {0}), 0},
        {0x0c35, Bytes(1), {}, -1},                         // no handles: no reply
        {0x0c38, {}, cc(0x0c38, {0, 1}), 0},
        {0x0c39, {}, cc(0x0c39, {0, 1, 0x33, 0x8b, 0x9e}), 0},
        {0x0c44, {}, cc(0x0c44, {0, 0}), 0},
        {0x0c45, Bytes(1), cc(0x0c45, {0}), 0},
        {0x1001, {}, cc(0x1001, {0, 0x03, 0x07, 0xa6, 0x03, 0x00, 0xa0, 0x07, 0xa6}), 0},
        {0x1002, {}, cc(0x1002, with({0}, local_cmds)), 0},
        {0x1003, {}, cc(0x1003, with({0}, feat0)), 0},
        {0x1004, Bytes(1), cc(0x1004, with({0, 0, 0}, feat0)), 0},
        {0x1005, {}, cc(0x1005, {0, 0x00, 0x02, 0, 1, 0, 0, 0}), 0},
        {0x1007, {}, cc(0x1007, {0, 0}), 0},
        {0x1009, {}, cc(0x1009, with({0}, bd)), 0},
        {0x1403, Bytes(2), cc(0x1403, {0x02, 0, 0, 0xff}), 0},
        {0x0c7f, {}, {}, 0x01},                             // unknown
    };
    for (const CommandRow &r : rows) {
        SCOPED_TRACE(testing::Message() << std::hex << "opcode 0x" << r.op);
        ra.events.clear();
        send(a, cmd(r.op, r.params));
        if (r.status < 0) {
            EXPECT_TRUE(ra.events.empty());
        } else {
            ASSERT_FALSE(ra.events.empty());
            EXPECT_EQ(ra.events.front(), r.first_reply.empty() ? cs(r.status, r.op) : r.first_reply);
        }
        if (r.params.empty() || r.op == 0x0c7f)
            continue;
        testing::internal::CaptureStderr();
        Bytes p = cmd(r.op, Bytes(r.params.begin(), r.params.end() - 1));
        EXPECT_EQ(reply(p), cs(0x12, r.op));
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "bt_submit_hci: HCI packet too short (" + std::to_string(r.params.size() - 1) + "B)\n");
    }
}

TEST_F(BtHci, MalformedPacketsAndTheEventMask)
{
    send(a, cmd(0x0c19, {}));
    testing::internal::CaptureStderr();
    EXPECT_EQ(reply({0x19}), cs(0x12, 0x0c19));                 // previous opcode
    EXPECT_EQ(reply({0x19, 0x0c}), cs(0x12, 0x0c19));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "bt_submit_hci: HCI packet too short (1B)\nbt_submit_hci: HCI packet too short (2B)\n");
    EXPECT_EQ(reply({0x1a, 0x0c, 2, 3}), Bytes{});                // declared length past the end
    EXPECT_EQ(reply(cmd(0x0001, {})), Bytes{});                  // group 0
    EXPECT_EQ(reply(cmd(0x0400, {})), Bytes{});                  // command 0
    // Set Event Filter with a filter type needs the condition byte.
    EXPECT_EQ(reply(cmd(0x0c05, {1})), cs(0x12, 0x0c05));
    // A mask without Inquiry Complete hides it; Command Status still arrives.
    send(a, cmd(0x0c01, {0xfe, 0, 0, 0, 0, 0, 0, 0}));
    ra.events.clear();
    send(a, cmd(0x0401, {0x33, 0x8b, 0x9e, 1, 0}));
    advance(1280000000ll);
    EXPECT_EQ(ra.events, (std::vector<Bytes>{cs(0, 0x0401)}));
    send(a, cmd(0x0c03, {}));
    ra.events.clear();
    send(a, cmd(0x0401, {0x33, 0x8b, 0x9e, 1, 0}));
    advance(1280000000ll);
    EXPECT_EQ(ra.events.back(), (Bytes{0x01, 1, 0}));
}

TEST_F(BtHci, InquiryGivesAllowedResultsThenCompletesAfterItsLength)
{
    BtDevice *devs[4];
    for (BtDevice *&d : devs)
        d = plain_device();
    devs[1]->inquiry_scan = 0;
    devs[0]->class_of_device[0] = 0x0c;
    send(a, cmd(0x0401, {0x33, 0x8b, 0x9e, 3, 2}));
    ASSERT_EQ(ra.count(0x02), 2);
    // Newest first, the one without inquiry scan skipped.
    EXPECT_EQ(ra.events[1], (Bytes{0x02, 15, 1, 4, 0, 0xd0, 0xba, 0xbe, 0xba, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(Bytes(ra.events[2].begin() + 3, ra.events[2].begin() + 9), addr_of(devs[2]));
    EXPECT_EQ(ra.events.back(), (Bytes{0x01, 1, 0}));    // no answers left: over at once
    EXPECT_EQ(reply(cmd(0x0402, {})), cc(0x0402, {0x0c}));   // nothing to cancel

    // More answers allowed than devices: the pass lasts its length.
    ra.events.clear();
    send(a, cmd(0x0401, {0x33, 0x8b, 0x9e, 3, 0}));
    EXPECT_EQ(ra.count(0x02), 3);
    advance(3 * 1280000000ll - 1);
    EXPECT_EQ(ra.count(0x01), 0);
    advance(1);
    EXPECT_EQ(ra.count(0x01), 1);

    // With RSSI, and cancelled before the end.
    send(a, cmd(0x0c45, {1}));
    ra.events.clear();
    send(a, cmd(0x0401, {0x33, 0x8b, 0x9e, 3, 4}));
    EXPECT_EQ(ra.events[1], (Bytes{0x22, 15, 1, 4, 0, 0xd0, 0xba, 0xbe, 0xba, 0, 0, 0, 0, 0, 0, 0, 0x14}));
    EXPECT_EQ(reply(cmd(0x0402, {})), cc(0x0402, {0}));
    advance(10ll * 1280000000);
    EXPECT_EQ(ra.count(0x01), 0);
    for (BtDevice *d : devs)
        bt_device_done(d), delete d;
}

TEST_F(BtHci, PeriodicInquiryRepeatsUntilExit)
{
    BtDevice *d = plain_device();
    EXPECT_EQ(reply(cmd(0x0403, {4, 0, 4, 0, 0x33, 0x8b, 0x9e, 2, 0})), cc(0x0403, {0x12}));   // min == max
    EXPECT_EQ(reply(cmd(0x0403, {4, 0, 3, 0, 0x33, 0x8b, 0x9e, 2, 0})), cc(0x0403, {0}));
    EXPECT_EQ(ra.count(0x02), 1);
    const int64_t unit = 1280000000ll;
    advance(2 * unit);
    EXPECT_EQ(ra.count(0x01), 1);
    advance(2 * unit - 1);
    EXPECT_EQ(ra.count(0x02), 1);
    advance(1);
    EXPECT_EQ(ra.count(0x02), 2);   // a pass every 4 x 1.28 s
    advance(4 * unit);
    EXPECT_EQ(ra.count(0x02), 3);
    EXPECT_EQ(ra.count(0x01), 2);
    testing::internal::CaptureStderr();
    EXPECT_EQ(reply(cmd(0x0402, {})), cc(0x0402, {0x0c}));   // periodic: Cancel is refused
    EXPECT_EQ(reply(cmd(0x0404, {})), cc(0x0404, {0}));
    EXPECT_EQ(reply(cmd(0x0404, {})), cc(0x0404, {0x0c}));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("bt_submit_hci: Inquiry Cancel should only"),
              std::string::npos);
    ra.events.clear();
    advance(20 * unit);
    EXPECT_TRUE(ra.events.empty());
    bt_device_done(d);
    delete d;
}

class BtHciPair : public BtHci {
protected:
    HciInterface *b = nullptr;
    Recorder rb;
    BtDevice *da = nullptr, *db = nullptr;
    void SetUp() override
    {
        BtHci::SetUp();
        b = bt_hci_create(net);
        rb.attach(b);
        da = own(a);
        db = own(b);
        send(b, cmd(0x0c1a, {3}));
        rb.events.clear();
    }
    void TearDown() override
    {
        detach(b);
        BtHci::TearDown();
    }
    Bytes create_conn(const BtDevice *to)
    {
        Bytes p = addr_of(to);
        p.insert(p.end(), {0x18, 0xcc, 1, 0, 0, 0, 1});
        return cmd(0x0405, p);
    }
    Bytes with_addr(uint16_t op, const BtDevice *d, Bytes tail)
    {
        Bytes p = addr_of(d);
        p.insert(p.end(), tail.begin(), tail.end());
        return cmd(op, p);
    }
};

TEST_F(BtHciPair, ConnectAcceptCarryAclAndDisconnect)
{
    send(a, create_conn(db));
    ASSERT_NE(rb.last(0x04), nullptr);
    Bytes req = {0x04, 10};
    Bytes ab = addr_of(da);
    req.insert(req.end(), ab.begin(), ab.end());
    req.insert(req.end(), {0, 0, 0, 1});
    EXPECT_EQ(*rb.last(0x04), req);
    EXPECT_EQ(ra.count(0x03), 0);   // waits for B's host
    send(b, with_addr(0x0409, da, {1}));
    Bytes conn = {0x03, 11, 0, 0x21, 0};
    Bytes ba = addr_of(db);
    conn.insert(conn.end(), ba.begin(), ba.end());
    conn.insert(conn.end(), {1, 0});
    EXPECT_EQ(*ra.last(0x03), conn);
    ASSERT_NE(rb.last(0x03), nullptr);
    EXPECT_EQ((*rb.last(0x03))[2], 0);
    EXPECT_EQ((*rb.last(0x03))[3], 0x21);
    // Roles: A is master, B slave.
    EXPECT_EQ(reply(cmd(0x0809, {0x21, 0})), cc(0x0809, {0, 0x21, 0, 0}));
    // The extended features that the feature mask announces are readable:
    // page 0 is the peer's feature mask, a higher page answers empty.
    send(a, cmd(0x041c, {0x21, 0, 0}));
    EXPECT_EQ(*ra.last(0x23), (Bytes{0x23, 13, 0, 0x21, 0, 0, 0, 0x5f, 0x35, 0x85, 0x7e, 0x9b, 0x19, 0x00, 0x80}));
    send(a, cmd(0x041c, {0x21, 0, 1}));
    EXPECT_EQ(*ra.last(0x23), (Bytes{0x23, 13, 0, 0x21, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    send(b, cmd(0x041b, {0x21, 0}));
    EXPECT_EQ(*rb.last(0x0b), (Bytes{0x0b, 11, 0, 0x21, 0, 0x5f, 0x35, 0x85, 0x7e, 0x9b, 0x19, 0x00, 0x80}));

    // ACL A -> B: Number Of Completed Packets on A, a start fragment on B.
    Bytes acl = {0x21, 0x20, 3, 0, 'a', 'b', 'c'};
    ra.events.clear();
    a->send_acl(a, acl.data(), (int)acl.size());
    EXPECT_EQ(ra.events, (std::vector<Bytes>{{0x13, 5, 1, 0x21, 0, 1, 0}}));
    ASSERT_EQ(rb.acl.size(), 1u);
    EXPECT_EQ(rb.acl[0], (Bytes{0x21, 0x20, 3, 0, 'a', 'b', 'c'}));
    Bytes back = {0x21, 0x10, 2, 0, 'x', 'y'};   // continuation, B -> A
    b->send_acl(b, back.data(), (int)back.size());
    ASSERT_EQ(ra.acl.size(), 1u);
    EXPECT_EQ(ra.acl[0], (Bytes{0x21, 0x10, 2, 0, 'x', 'y'}));

    // Malformed ACL is dropped with its message.
    testing::internal::CaptureStderr();
    Bytes bad1 = {0x21, 0x20, 9, 0, 1};
    Bytes bad2 = {0x25, 0x20, 0, 0};
    a->send_acl(a, bad1.data(), 3);
    a->send_acl(a, bad1.data(), 5);
    a->send_acl(a, bad2.data(), 4);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "bt_submit_acl: ACL packet too short (3B)\nbt_submit_acl: ACL packet too short (1B < 9B)\n"
              "bt_submit_acl: invalid ACL handle 025\n");
    EXPECT_EQ(rb.acl.size(), 1u);

    // Hold mode runs out after max x 625 us.
    rb.events.clear();
    EXPECT_EQ(reply(cmd(0x0801, {0x21, 0, 0x10, 0, 0x08, 0})), cs(0, 0x0801));
    EXPECT_EQ(*ra.last(0x14), (Bytes{0x14, 6, 0, 0x21, 0, 1, 0x10, 0}));
    EXPECT_EQ(*rb.last(0x14), (Bytes{0x14, 6, 0, 0x21, 0, 1, 0x10, 0}));
    EXPECT_EQ(reply(cmd(0x0805, {0x21, 0, 0x20, 0, 0x10, 0})), cs(0x0c, 0x0805));   // not active
    ra.events.clear();
    advance(16 * 625000 - 1);
    EXPECT_EQ(ra.count(0x14), 0);
    advance(1);
    EXPECT_EQ(*ra.last(0x14), (Bytes{0x14, 6, 0, 0x21, 0, 0, 0, 0}));
    // Park, then Exit Park State ends it before its timer.
    EXPECT_EQ(reply(cmd(0x0805, {0x21, 0, 0x20, 0, 0x10, 0})), cs(0, 0x0805));
    EXPECT_EQ(reply(cmd(0x0806, {0x21, 0})), cs(0, 0x0806));
    EXPECT_EQ(*ra.last(0x14), (Bytes{0x14, 6, 0, 0x21, 0, 0, 0, 0}));
    EXPECT_EQ(reply(cmd(0x0806, {0x21, 0})), cs(0x0c, 0x0806));
    ra.events.clear();
    advance(0x20 * 625000);
    EXPECT_TRUE(ra.events.empty());

    // Disconnect by A: both sides see the handle go.
    ra.events.clear();
    send(a, cmd(0x0406, {0x21, 0, 0x13}));
    EXPECT_EQ(ra.events, (std::vector<Bytes>{cs(0, 0x0406), {0x05, 4, 0, 0x21, 0, 0x16}}));
    EXPECT_EQ(*rb.last(0x05), (Bytes{0x05, 4, 0, 0x21, 0, 0x13}));
    EXPECT_EQ(reply(cmd(0x0406, {0x21, 0, 0x13})), cs(0x02, 0x0406));
}

TEST_F(BtHciPair, SlaveDisconnectsAndRejectAndCancelPaths)
{
    // B (slave) ends the link: A hears B's reason.
    send(a, create_conn(db));
    send(b, with_addr(0x0409, da, {1}));
    rb.events.clear();
    send(b, cmd(0x0406, {0x21, 0, 0x13}));
    EXPECT_EQ(*rb.last(0x05), (Bytes{0x05, 4, 0, 0x21, 0, 0x16}));
    EXPECT_EQ(*ra.last(0x05), (Bytes{0x05, 4, 0, 0x21, 0, 0x13}));

    // Reject with a reason: A's Connection Complete carries it.
    send(a, create_conn(db));
    EXPECT_EQ(reply(with_addr(0x040a, db, {0x0f})), cs(0x12, 0x040a));   // not the requester
    send(b, with_addr(0x040a, da, {0x0f}));
    EXPECT_EQ((*ra.last(0x03))[2], 0x0f);
    EXPECT_EQ((*rb.last(0x03))[2], 0x02);

    // Cancelled before B answers: Cancel completes, B's later accept is undone.
    send(a, create_conn(db));
    Bytes cancelled = {0};
    Bytes bb = addr_of(db);
    cancelled.insert(cancelled.end(), bb.begin(), bb.end());
    EXPECT_EQ(reply(with_addr(0x0408, db, {})), cc(0x0408, cancelled));
    rb.events.clear();
    send(b, with_addr(0x0409, da, {1}));
    EXPECT_EQ((*ra.last(0x03))[2], 0x02);
    ASSERT_NE(rb.last(0x05), nullptr);   // B's side of the link went at once
    EXPECT_EQ(rb.last(0x05)->at(3), rb.last(0x03)->at(3));

    // A second requester while one waits is refused with 0x0d.
    HciInterface *c = bt_hci_create(net);
    Recorder rc;
    rc.attach(c);
    send(a, create_conn(db));
    send(c, create_conn(db));
    EXPECT_EQ((*rc.last(0x03))[2], 0x0d);
    detach(c);
    // Own address, or page scan off: no such connection.
    send(a, create_conn(da));
    EXPECT_EQ((*ra.last(0x03))[2], 0x02);
}

TEST_F(BtHci, HandlesWrapAfterFifteenAndTheTablesFill)
{
    std::vector<BtDevice *> devs;
    std::vector<int> handles;
    for (int i = 0; i < 17; i++) {
        BtDevice *d = plain_device();
        devs.push_back(d);
        Bytes p = addr_of(d);
        p.insert(p.end(), {0x18, 0xcc, 1, 0, 0, 0, 1});
        send(a, cmd(0x0405, p));
        const Bytes &e = *ra.last(0x03);
        handles.push_back(e[2] ? -e[2] : e[3]);
    }
    std::vector<int> want;
    for (int h = 0x21; h <= 0x2f; h++)
        want.push_back(h);
    want.push_back(0x20);
    want.push_back(-0x02);   // no slot left: the link is dropped
    EXPECT_EQ(handles, want);

    // ACL to a plain slave, and a 5000-byte fragment back is refused.
    plain_rx().clear();
    Bytes acl = {0x23, 0x20, 1, 0, 7};
    a->send_acl(a, acl.data(), 5);
    EXPECT_EQ(plain_rx(), (std::vector<Bytes>{{7}}));
    BtDevice *host = own(a);
    BtLink link = {.slave = devs[2], .host = host, .handle = 0x23};
    std::vector<uint8_t> big(5000, 1);
    testing::internal::CaptureStderr();
    host->lmp_acl_resp(&link, big.data(), 1, 5000);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "bt_hci_lmp_acl_data: can't take ACL packets 5000 bytes long\n");
    EXPECT_TRUE(ra.acl.empty());
    host->lmp_acl_resp(&link, big.data(), 1, 4092);
    ASSERT_EQ(ra.acl.size(), 1u);
    EXPECT_EQ(ra.acl[0].size(), 4096u);

    // Slaves that never answer fill the awaited list.
    for (BtDevice *d : devs)
        d->lmp_connection_request = [](BtLink *) {};
    for (int i = 0; i < 16; i++) {
        Bytes p = addr_of(devs[i]);
        p.insert(p.end(), {0x18, 0xcc, 1, 0, 0, 0, 1});
        EXPECT_EQ(reply(cmd(0x0405, p)), cs(0, 0x0405));
    }
    Bytes p = addr_of(devs[16]);
    p.insert(p.end(), {0x18, 0xcc, 1, 0, 0, 0, 1});
    EXPECT_EQ(reply(cmd(0x0405, p)), cs(0x0d, 0x0405));
}

// Remote Name Request Complete carries 255 parameter bytes: the event buffer
// must hold them and the transport gets all 257 bytes.
TEST_F(BtHci, RemoteNameCompleteIsWhole)
{
    BtDevice *d = plain_device();
    d->name = strdup("peer");
    Bytes p = addr_of(d);
    p.insert(p.end(), {0, 0, 0, 0});
    send(a, cmd(0x0419, p));
    const Bytes *e = ra.last(0x07);
    ASSERT_NE(e, nullptr);
    ASSERT_EQ(e->size(), 257u);
    EXPECT_EQ((*e)[1], 255);
    EXPECT_EQ(std::string((const char *)e->data() + 9), "peer");
    EXPECT_EQ(Bytes(e->begin() + 3, e->begin() + 9), addr_of(d));
    free(d->name);
    d->name = nullptr;
    bt_device_done(d);
    delete d;
}

} // namespace
