// The vhci bridge with a socketpair in the node's place: the announcement is
// skipped, H4 packets of one read are split by type, bad types are skipped
// byte by byte, and replies leave with their type byte.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "hw/bt/bt.h"
#include "runtime/bh.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct FakeHci {
    HciInterface hci;   // must stay first
    std::vector<Bytes> cmds, acl, sco;
    static void on_cmd(HciInterface *h, const uint8_t *d, int n) { ((FakeHci *)h)->cmds.emplace_back(d, d + n); }
    static void on_acl(HciInterface *h, const uint8_t *d, int n) { ((FakeHci *)h)->acl.emplace_back(d, d + n); }
    static void on_sco(HciInterface *h, const uint8_t *d, int n) { ((FakeHci *)h)->sco.emplace_back(d, d + n); }
    FakeHci() : hci{.send_command = on_cmd, .send_sco = on_sco, .send_acl = on_acl} {}
};

class BtVhci : public ::testing::Test {
protected:
    int node[2] = {-1, -1};   // [0] the bridge's end, [1] the host stack's
    FakeHci fake;
    void SetUp() override
    {
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, node), 0);
        fcntl(node[0], F_SETFL, O_NONBLOCK);
        bt_vhci_attach_fd(&fake.hci, node[0]);
    }
    void TearDown() override
    {
        socket_handler_set(node[0], nullptr, nullptr, nullptr);
        close(node[0]);
        close(node[1]);
    }
    void from_host(const Bytes &b)
    {
        ASSERT_EQ(write(node[1], b.data(), b.size()), (ssize_t)b.size());
        event_loop_wait(100);
    }
    Bytes to_host()
    {
        uint8_t buf[5000];
        ssize_t n = read(node[1], buf, sizeof(buf));
        return n > 0 ? Bytes(buf, buf + n) : Bytes{};
    }
};

TEST_F(BtVhci, SplitsPacketsAndSkipsTheAnnouncement)
{
    from_host({0xff, 0x00, 0x00, 0x00});   // the node's own announcement, quietly
    EXPECT_TRUE(fake.cmds.empty());
    testing::internal::CaptureStderr();
    from_host({0x01, 0x03, 0x0c, 0x00,                   // Reset
               0x02, 0x21, 0x20, 0x02, 0x00, 'h', 'i',   // ACL
               0x09,                                     // no such type
               0x03, 0x21, 0x00, 0x01, 's',              // SCO
               0x01, 0x1a, 0x0c, 0x05, 0x03});           // cut: only what was read
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "vexa: bad HCI packet type 09\n");
    EXPECT_EQ(fake.cmds, (std::vector<Bytes>{{0x03, 0x0c, 0x00}, {0x1a, 0x0c, 0x05, 0x03}}));
    EXPECT_EQ(fake.acl, (std::vector<Bytes>{{0x21, 0x20, 0x02, 0x00, 'h', 'i'}}));
    EXPECT_EQ(fake.sco, (std::vector<Bytes>{{0x21, 0x00, 0x01, 's'}}));
    // A later 0xff packet is no announcement.
    testing::internal::CaptureStderr();
    from_host({0xff, 0x01, 0x01});
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "vexa: bad HCI packet type ff\nvexa: bad HCI packet type 01\nvexa: bad HCI packet type 01\n");
}

TEST_F(BtVhci, RepliesCarryTheirTypeByte)
{
    const uint8_t ev[] = {0x0e, 0x04, 0x01, 0x03, 0x0c, 0x00};
    fake.hci.receive_event(fake.hci.transport_opaque, ev, 6);
    EXPECT_EQ(to_host(), (Bytes{0x04, 0x0e, 0x04, 0x01, 0x03, 0x0c, 0x00}));
    Bytes acl(4 + 4092, 7);
    acl[2] = 0xfc, acl[3] = 0x0f;
    fake.hci.receive_acl(fake.hci.transport_opaque, acl.data(), (int)acl.size());
    Bytes got = to_host();
    ASSERT_EQ(got.size(), 4097u);
    EXPECT_EQ(got[0], 0x02);
    EXPECT_EQ(Bytes(got.begin() + 1, got.end()), acl);
}

// With a real controller behind the node: a command in, its Command Complete out.
TEST(BtVhciController, CommandAndReply)
{
    int node[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, node), 0);
    fcntl(node[0], F_SETFL, O_NONBLOCK);
    bt_forget_all();
    bt_vhci_attach_fd(bt_hci_create(bt_scatternet_get(0)), node[0]);
    const uint8_t read_bdaddr[] = {0x01, 0x09, 0x10, 0x00};
    ASSERT_EQ(write(node[1], read_bdaddr, 4), 4);
    event_loop_wait(100);
    uint8_t buf[64];
    ASSERT_EQ(read(node[1], buf, sizeof(buf)), 13);
    EXPECT_EQ(Bytes(buf, buf + 13),
              (Bytes{0x04, 0x0e, 0x0a, 0x01, 0x09, 0x10, 0x00, 0x00, 0x00, 0xd0, 0xba, 0xbe, 0xba}));
    socket_handler_set(node[0], nullptr, nullptr, nullptr);
    close(node[0]);
    close(node[1]);
}

} // namespace
