// Hubs with recording test clients: delivery results, re-entrant sends, the
// deferred queue with asynchronous senders, link state, vectored frames and
// generated names.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/net.h"

namespace {

struct Peer;
using ReceiveHook = int (*)(Peer *, const uint8_t *, int);

// A client that records what reaches it and answers with a chosen result.
struct Peer {
    NetClient *nc = nullptr;
    std::vector<std::string> got;
    int result = -2;              // -2: return the size
    ReceiveHook hook = nullptr;   // runs inside receive when set
    int can_take = 1;
    int link_changes = 0;
    int cleanups = 0;
};

int peer_receive(NetClient *nc, const uint8_t *buf, int size)
{
    Peer *p = static_cast<Peer *>(nc->opaque);
    p->got.emplace_back(reinterpret_cast<const char *>(buf), (size_t)size);
    if (p->hook)
        return p->hook(p, buf, size);
    return p->result == -2 ? size : p->result;
}

int peer_accepts(NetClient *nc) { return static_cast<Peer *>(nc->opaque)->can_take; }
void peer_cleanup(NetClient *nc) { static_cast<Peer *>(nc->opaque)->cleanups++; }

// Each test gets hubs nobody else uses; hubs live for the whole process.
int next_hub_id = 1000;

class HubTest : public ::testing::Test {
protected:
    NetVlan *hub = vlan_find_or_create(next_hub_id++, 1);
    std::vector<Peer *> peers;

    Peer *add(const char *name, bool accepts = false)
    {
        Peer *p = new Peer;
        p->nc = vlan_client_create(hub, "hubtest", name, accepts ? peer_accepts : nullptr,
                                   peer_receive, nullptr, peer_cleanup, p);
        peers.push_back(p);
        return p;
    }
    void TearDown() override
    {
        while (hub->first_client)
            vlan_client_remove(hub->first_client);
        for (Peer *p : peers)
            delete p;
    }
    static void send(Peer *from, const std::string &s)
    {
        vlan_send_frame(from->nc, reinterpret_cast<const uint8_t *>(s.data()), (int)s.size());
    }
    static int send_async(Peer *from, const std::string &s, NetSentFn *sent)
    {
        return vlan_send_frame_async(from->nc, reinterpret_cast<const uint8_t *>(s.data()),
                                     (int)s.size(), sent);
    }
};

using Frames = std::vector<std::string>;

TEST_F(HubTest, LoneClientReachesNobody)
{
    Peer *a = add("a");
    struct iovec iov = {(void *)"xyz", 3};
    EXPECT_EQ(vlan_send_iov(a->nc, &iov, 1), -1);
    EXPECT_EQ(vlan_can_send(a->nc), 0);
    EXPECT_EQ(vlan_find_or_create(hub->id, 0), hub);
    EXPECT_EQ(vlan_find_or_create(next_hub_id + 50, 0), nullptr);
}

TEST_F(HubTest, ResultIsFirstNonNegativeInListOrder)
{
    Peer *s = add("s");
    Peer *fail = add("fail");
    Peer *short_take = add("short");
    Peer *full = add("full");
    fail->result = -5;
    short_take->result = 2;
    struct iovec iov = {(void *)"frame", 5};
    EXPECT_EQ(vlan_send_iov(s->nc, &iov, 1), 2);
    EXPECT_EQ(full->got, Frames{"frame"});   // every receiver is offered the frame
    EXPECT_TRUE(s->got.empty());
    // While nobody took it, each error replaces the one before.
    short_take->result = -7;
    full->result = -9;
    EXPECT_EQ(vlan_send_iov(s->nc, &iov, 1), -9);
}

TEST_F(HubTest, CanSendAsksOnlyOtherClients)
{
    Peer *a = add("a", true);
    Peer *b = add("b", true);
    b->can_take = 0;
    EXPECT_EQ(vlan_can_send(a->nc), 0);
    EXPECT_EQ(vlan_can_send(b->nc), 1);
    add("c");   // no accepts_frames: always
    EXPECT_EQ(vlan_can_send(a->nc), 1);
}

// A reply sent from inside receive reaches the others after the first frame
// has reached everyone, and never comes back to the replier.
TEST_F(HubTest, ReplyFromInsideReceiveIsDeferred)
{
    Peer *a = add("a");
    Peer *b = add("b");
    Peer *c = add("c");
    b->hook = [](Peer *self, const uint8_t *, int size) {
        if (self->got.size() == 1)
            vlan_send_frame(self->nc, reinterpret_cast<const uint8_t *>("reply"), 5);
        return size;
    };
    send(a, "ping");
    EXPECT_EQ(a->got, Frames{"reply"});
    EXPECT_EQ(b->got, Frames{"ping"});
    EXPECT_EQ(c->got, (Frames{"ping", "reply"}));
    EXPECT_EQ(hub->queue_head, nullptr);

    // A flush asked for from inside receive does not overtake the frame
    // being delivered.
    b->got.clear();
    c->got.clear();
    b->hook = [](Peer *self, const uint8_t *, int size) {
        vlan_send_frame(self->nc, reinterpret_cast<const uint8_t *>("again"), 5);
        vlan_queue_flush(self->nc);
        return size;
    };
    send(a, "ping");
    EXPECT_EQ(c->got, (Frames{"ping", "again"}));
}

std::vector<std::pair<NetClient *, int>> sent_log;
void record_sent(NetClient *sender, int result) { sent_log.emplace_back(sender, result); }

TEST_F(HubTest, RefusedAsyncFrameWaitsForItsReceiver)
{
    sent_log.clear();
    Peer *s = add("s");
    Peer *r = add("r");
    r->result = 0;   // no room
    EXPECT_EQ(send_async(s, "one", record_sent), 0);
    EXPECT_EQ(send_async(s, "two", record_sent), 0);
    EXPECT_TRUE(sent_log.empty());

    // Room for one frame: the first goes, the second keeps waiting behind it.
    r->hook = [](Peer *self, const uint8_t *, int size) {
        self->hook = [](Peer *, const uint8_t *, int) { return 0; };
        return size;
    };
    vlan_queue_flush(r->nc);
    ASSERT_EQ(sent_log.size(), 1u);
    EXPECT_EQ(sent_log[0], std::make_pair(s->nc, 3));
    ASSERT_NE(hub->queue_head, nullptr);
    EXPECT_EQ(hub->queue_head->size, 3);
    EXPECT_EQ(hub->queue_head->next, nullptr);

    r->hook = nullptr;
    r->result = -2;
    vlan_queue_flush(r->nc);
    ASSERT_EQ(sent_log.size(), 2u);
    EXPECT_EQ(sent_log[1].second, 3);
    EXPECT_EQ(r->got, (Frames{"one", "two", "one", "two", "two"}));
    EXPECT_EQ(hub->queue_head, nullptr);
}

TEST_F(HubTest, RefusedFrameWithoutCallbackIsDropped)
{
    Peer *s = add("s");
    Peer *r = add("r");
    r->result = 0;
    EXPECT_EQ(send_async(s, "lost", nullptr), 0);
    EXPECT_EQ(hub->queue_head, nullptr);
    // A deferred frame refused during the flush is dropped as well.
    r->hook = [](Peer *self, const uint8_t *, int size) {
        if (self->got.size() == 1)
            vlan_send_frame(self->nc, reinterpret_cast<const uint8_t *>("echo"), 4);
        return size;
    };
    s->result = 0;
    r->got.clear();
    send(s, "x");
    EXPECT_EQ(s->got, Frames{"echo"});
    EXPECT_EQ(hub->queue_head, nullptr);
}

TEST_F(HubTest, PurgeAndRemoveForgetTheSendersFrames)
{
    sent_log.clear();
    Peer *s = add("s");
    Peer *t = add("t");
    Peer *r = add("r");
    r->result = 0;
    t->result = 0;
    s->result = 0;
    send_async(s, "from-s", record_sent);
    send_async(t, "from-t", record_sent);
    vlan_queue_purge(s->nc);
    ASSERT_NE(hub->queue_head, nullptr);
    EXPECT_EQ(hub->queue_head->sender, t->nc);
    vlan_client_remove(t->nc);
    EXPECT_EQ(hub->queue_head, nullptr);
    EXPECT_EQ(t->cleanups, 1);
    EXPECT_TRUE(sent_log.empty());
}

TEST_F(HubTest, LinkDown)
{
    Peer *s = add("s");
    Peer *r = add("r");
    Peer *q = add("q");
    q->result = -1;
    r->result = -1;
    // A sender whose link is down sends nothing.
    s->nc->link_down = 1;
    send(s, "a");
    EXPECT_EQ(send_async(s, "abc", record_sent), 3);
    EXPECT_TRUE(r->got.empty());
    // A receiver whose link is down counts as having taken the frame.
    s->nc->link_down = 0;
    r->nc->link_down = 1;
    EXPECT_EQ(send_async(s, "abcd", nullptr), 4);
    EXPECT_TRUE(r->got.empty());
    EXPECT_EQ(q->got, Frames{"abcd"});
}

// Receivers without a vectored path get the frame gathered whole, also when
// it is larger than the gather buffer on the stack.
TEST_F(HubTest, VectoredFrameArrivesWhole)
{
    Peer *s = add("s");
    Peer *r = add("r");
    std::string frame(6000, '\0');
    for (size_t i = 0; i < frame.size(); i++)
        frame[i] = (char)(i * 7);
    struct iovec iov[3] = {{&frame[0], 14}, {&frame[14], 4082}, {&frame[4096], 1904}};
    EXPECT_EQ(vlan_send_iov(s->nc, iov, 3), 6000);
    ASSERT_EQ(r->got.size(), 1u);
    EXPECT_EQ(r->got[0], frame);

    // Queued while delivering: gathered into the queue, delivered later.
    s->hook = nullptr;
    r->hook = [](Peer *self, const uint8_t *, int size) {
        if (self->got.size() == 2) {
            static char part[2][3] = {{'a', 'b', 'c'}, {'d', 'e', 'f'}};
            struct iovec v[2] = {{part[0], 3}, {part[1], 3}};
            vlan_send_iov(self->nc, v, 2);
        }
        return size;
    };
    send(s, "go");
    EXPECT_EQ(s->got, Frames{"abcdef"});
}

TEST_F(HubTest, GeneratedNamesCountEveryHub)
{
    NetVlan *other = vlan_find_or_create(next_hub_id++, 1);
    NetClient *a = vlan_client_create_basic(hub, "gen-model", nullptr, peer_receive, nullptr, nullptr);
    NetClient *b = vlan_client_create_basic(other, "gen-model", nullptr, peer_receive, nullptr, nullptr);
    NetClient *c = vlan_client_create_basic(other, "gen-model", "given", peer_receive, nullptr, nullptr);
    EXPECT_STREQ(a->name, "gen-model.0");
    EXPECT_STREQ(b->name, "gen-model.1");
    EXPECT_STREQ(c->name, "given");
    EXPECT_EQ(vlan_client_by_name("given"), c);
    EXPECT_EQ(vlan_client_by_opaque(other, nullptr), b);
    uint8_t mac[6] = {0x52, 0x54, 0, 0x12, 0x34, 0x5a};
    nic_info_str_set(a, mac);
    EXPECT_STREQ(a->info_str, "model=gen-model,macaddr=52:54:00:12:34:5a");
    vlan_client_remove(b);
    vlan_client_remove(c);
    // Removing a client twice (not on its hub any more) is harmless.
    NetClient stray{};
    stray.vlan = other;
    vlan_client_remove(&stray);
}

TEST(HubWarnings, HubsWithoutNicsOrHost)
{
    NetVlan *nics_only = vlan_find_or_create(next_hub_id++, 1);
    NetVlan *host_only = vlan_find_or_create(next_hub_id++, 1);
    NetVlan *empty = vlan_find_or_create(next_hub_id++, 1);
    nics_only->nic_count = 1;
    host_only->host_count = 1;
    testing::internal::CaptureStderr();
    vlan_check_connections();
    std::string err = testing::internal::GetCapturedStderr();
    nics_only->nic_count = 0;
    host_only->host_count = 0;
    EXPECT_NE(err.find("Warning: vlan " + std::to_string(nics_only->id) +
                       " is not connected to host network\n"), std::string::npos);
    EXPECT_NE(err.find("Warning: vlan " + std::to_string(host_only->id) + " with no nics\n"),
              std::string::npos);
    EXPECT_EQ(err.find("vlan " + std::to_string(empty->id) + " "), std::string::npos);
}

}  // namespace
