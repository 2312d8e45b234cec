// virtio-net through its PCI ports and rings laid out as a guest driver
// would: receive with and without mergeable buffers, the guest's filters,
// transmit held back by a busy hub, queue contents the device cannot use
// (reported, the device broken, the program running on), the saved state
// and the machine's "vectors" default.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "engine/ioport.h"
#include "hw/bus/msix.h"
#include "hw/bus/vdev_props.h"
#include "vmstate/state_section.h"
#include "vmstate/state_stream.h"
#include "net/net.h"
#include "net/net_config.h"
#include "tests/hw/virtio_fixture.h"

namespace {

constexpr uint32_t P = 0xdc00;   // clear of the virtio-blk functions at 0xd400-0xdbff
constexpr uint64_t BUF = 0x30000;
const uint8_t kMac[6] = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
const uint8_t kBcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

struct Peer {
    std::vector<std::vector<uint8_t>> got;
    bool refuse = false;
};

int peer_receive(NetClient *nc, const uint8_t *buf, int size)
{
    Peer *p = (Peer *)nc->opaque;
    if (p->refuse)
        return 0;
    p->got.emplace_back(buf, buf + size);
    return size;
}

std::vector<uint8_t> frame(const uint8_t dst[6], int n, uint8_t fill = 0x33)
{
    std::vector<uint8_t> f((size_t)n, fill);
    memcpy(f.data(), dst, 6);
    f[12] = 0x08;
    f[13] = 0x00;
    return f;
}

// One card for the whole program, like the board's other virtio functions:
// unplugged functions would leave their reset handlers behind.
struct NetCard {
    NicConfig *nd;
    PciFunction *pci;
    VirtioDeviceState *vdev;
    NetClient *nic, *peer_nc;
    Peer peer;
};

NetCard &net_card()
{
    static NetCard *c;
    if (c)
        return *c;
    virtio_board();
    c = new NetCard{};
    TextSink sink;
    int idx = net_option_apply(sink.mon(), "nic", "model=virtio,vlan=9,macaddr=52:54:00:12:34:56");
    EXPECT_GE(idx, 0) << sink.text;
    c->nd = &nic_table[idx];
    pci_nic_create(c->nd, "virtio", "1c");
    c->pci = (PciFunction *)c->nd->priv;
    c->vdev = ((VirtioPciFunction *)c->pci)->vdev;
    c->nic = c->nd->vc;
    c->peer_nc = vlan_client_create_basic(c->nd->vlan, "peer", "peer", peer_receive, nullptr, &c->peer);
    map_io_bar(c->pci, P);
    return *c;
}

class VirtioNetTest : public ::testing::Test {
public:   // the case table of the malformed-contents test builds chains
    VirtioDeviceState *vdev = nullptr;
    NetClient *nic = nullptr, *peer_nc = nullptr;
    Peer &peer = net_card().peer;
    GuestRing rx, tx, ctrl;
    uint64_t next_buf = BUF;
    unsigned next_desc[3] = {0, 0, 0};

    void SetUp() override
    {
        NetCard &c = net_card();
        vdev = c.vdev;
        nic = c.nic;
        peer_nc = c.peer_nc;
        peer = Peer{};
        restart();
    }
    // The guest resets the device and places fresh rings.
    void restart()
    {
        port_write_byte(nullptr, P + VIRTIO_PCI_STATUS, 0);
        guest_fill(0x20000, 0, 0x30000);
        rx = GuestRing(0x20000, 256);
        tx = GuestRing(0x24000, 256);
        ctrl = GuestRing(0x28000, 64);
        for (unsigned &d : next_desc)
            d = 0;
        next_buf = BUF;
        GuestRing rings[3] = {rx, tx, ctrl};
        driver_start(P, rings, 3);
    }
    GuestRing &ring(int q) { return q == 0 ? rx : q == 1 ? tx : ctrl; }
    void mergeable(bool on)
    {
        port_write_long(nullptr, P + VIRTIO_PCI_GUEST_FEATURES, on ? 1u << 15 : 0);
    }
    uint64_t alloc(uint32_t len)
    {
        uint64_t a = next_buf;
        next_buf += (len + 15) & ~15u;
        return a;
    }
    struct Buf {
        uint64_t addr;
        uint32_t len;
        bool writable;
    };
    // A chain of buffers made available on queue q; returns its head.
    unsigned chain(int q, const std::vector<Buf> &bufs)
    {
        GuestRing &r = ring(q);
        unsigned head = next_desc[q];
        for (size_t i = 0; i < bufs.size(); i++) {
            unsigned d = next_desc[q]++;
            bool more = i + 1 < bufs.size();
            r.set_desc(d, bufs[i].addr, bufs[i].len,
                       (uint16_t)((bufs[i].writable ? VRING_DESC_F_WRITE : 0) | (more ? VRING_DESC_F_NEXT : 0)),
                       (uint16_t)(more ? d + 1 : 0));
        }
        r.push((uint16_t)head);
        return head;
    }
    Buf out(const std::vector<uint8_t> &bytes)
    {
        uint64_t a = alloc((uint32_t)bytes.size());
        memcpy(guest_ptr(a), bytes.data(), bytes.size());
        return {a, (uint32_t)bytes.size(), false};
    }
    Buf in(uint32_t len) { return {alloc(len), len, true}; }
    void kick(int q) { port_write_word(nullptr, P + VIRTIO_PCI_QUEUE_NOTIFY, (uint32_t)q); }
    // A control command; its status byte (0xee while unanswered).
    int control(uint8_t cls, uint8_t cmd, const std::vector<std::vector<uint8_t>> &data)
    {
        std::vector<Buf> bufs = {out({cls, cmd})};
        for (const auto &d : data)
            bufs.push_back(out(d));
        Buf st = in(1);
        *guest_ptr(st.addr) = 0xee;
        bufs.push_back(st);
        chain(2, bufs);
        kick(2);
        return *guest_ptr(st.addr);
    }
    // Posts a receive chain for a frame (10-byte header buffer and a data buffer).
    Buf post_rx(uint32_t len = 1600)
    {
        Buf h = in(10), d = in(len);
        chain(0, {h, d});
        return d;
    }
    static std::vector<uint8_t> mac_list(const std::vector<std::vector<uint8_t>> &macs, uint32_t count = ~0u)
    {
        std::vector<uint8_t> v(4);
        uint32_t n = count == ~0u ? (uint32_t)macs.size() : count;
        for (int i = 0; i < 4; i++)
            v[(size_t)i] = (uint8_t)(n >> (8 * i));
        for (const auto &m : macs)
            v.insert(v.end(), m.begin(), m.end());
        return v;
    }
    // Whether a frame reached the guest: the used index moved.
    bool delivered(const std::vector<uint8_t> &f)
    {
        uint16_t before = rx.used_idx();
        EXPECT_EQ(nic->receive(nic, f.data(), (int)f.size()), (int)f.size());
        return rx.used_idx() != before;
    }
};

TEST_F(VirtioNetTest, ReceivePlainAndMergeable)
{
    Buf d = post_rx();
    std::vector<uint8_t> f = frame(kMac, 200);
    EXPECT_TRUE(delivered(f));
    EXPECT_EQ(rx.used_len(0), 210u);
    EXPECT_EQ(memcmp(guest_ptr(d.addr), f.data(), 200), 0);

    // Mergeable: 12-byte header inside the first buffer, the frame spread
    // over three, num_buffers in the first header.
    restart();
    mergeable(true);
    Buf b[4];
    for (Buf &x : b) {
        x = in(1500);
        chain(0, {x});
    }
    f = frame(kMac, 3200, 0x44);
    EXPECT_EQ(nic->receive(nic, f.data(), (int)f.size()), 3200);
    EXPECT_EQ(rx.used_idx(), 3);
    EXPECT_EQ(rx.used_len(0), 1500u);
    EXPECT_EQ(rx.used_len(1), 1500u);
    EXPECT_EQ(rx.used_len(2), 3200u - 1488 - 1500);
    const uint8_t *h = guest_ptr(b[0].addr);
    EXPECT_EQ(h[10] | h[11] << 8, 3);
    EXPECT_EQ(memcmp(guest_ptr(b[0].addr) + 12, f.data(), 1488), 0);
    EXPECT_EQ(memcmp(guest_ptr(b[2].addr), f.data() + 2988, 212), 0);

    // No buffer left for a 2 KiB frame: not accepted now, the hub keeps it.
    EXPECT_EQ(nic->accepts_frames(nic), 0);
    std::vector<uint8_t> g = frame(kMac, 2000);
    EXPECT_EQ(nic->receive(nic, g.data(), (int)g.size()), 0);
}

TEST_F(VirtioNetTest, GuestFilters)
{
    for (int i = 0; i < 40; i++)
        post_rx();
    const uint8_t other[6] = {0x52, 0x54, 0x00, 0x77, 0x77, 0x77};
    EXPECT_TRUE(delivered(frame(other, 60))) << "promiscuous after reset";
    EXPECT_EQ(control(0, 0, {{0}}), 0);   // promisc off
    EXPECT_FALSE(delivered(frame(other, 60)));
    EXPECT_TRUE(delivered(frame(kMac, 60)));
    EXPECT_TRUE(delivered(frame(kBcast, 60)));
    const uint8_t group[6] = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x09};
    EXPECT_FALSE(delivered(frame(group, 60)));

    // A table of one unicast and one multicast entry.
    std::vector<uint8_t> o(other, other + 6), g(group, group + 6);
    EXPECT_EQ(control(1, 0, {mac_list({o}), mac_list({g})}), 0);
    EXPECT_TRUE(delivered(frame(other, 60)));
    EXPECT_TRUE(delivered(frame(group, 60)));
    EXPECT_EQ(control(0, 5, {{1}}), 0);   // nobcast
    EXPECT_FALSE(delivered(frame(kBcast, 60)));

    // 65 unicast entries overflow the table: every unicast frame passes.
    std::vector<std::vector<uint8_t>> many;
    for (int i = 0; i < 65; i++)
        many.push_back({0x52, 0x54, 0x01, 0x00, 0x00, (uint8_t)i});
    EXPECT_EQ(control(1, 0, {mac_list(many), mac_list({})}), 0);
    const uint8_t stranger[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    EXPECT_TRUE(delivered(frame(stranger, 60)));

    // A count whose length in bytes wraps 32 bits is refused.
    EXPECT_EQ(control(1, 0, {mac_list({o}, 0x2aaaaaabu), mac_list({})}), 1);
    EXPECT_FALSE(delivered(frame(stranger, 60))) << "the refused command emptied the table";

    // VLAN 5: a tagged frame passes once the guest added the id; untagged
    // frames do not care.
    std::vector<uint8_t> tagged = frame(kMac, 64);
    tagged[12] = 0x81;
    tagged[13] = 0x00;
    tagged[14] = 0x00;
    tagged[15] = 0x05;
    EXPECT_FALSE(delivered(tagged));
    EXPECT_EQ(control(2, 0, {{5, 0}}), 0);
    EXPECT_TRUE(delivered(tagged));
    EXPECT_EQ(control(2, 1, {{5, 0}}), 0);
    EXPECT_FALSE(delivered(tagged));
    EXPECT_TRUE(delivered(frame(kMac, 64)));
    EXPECT_EQ(control(2, 0, {{0x00, 0x10}}), 1) << "id 4096";
    EXPECT_EQ(control(9, 0, {}), 1);

    // Short frames are looked at without reading past them.
    std::vector<uint8_t> tiny(kMac, kMac + 4);
    EXPECT_FALSE(delivered(tiny));
}

TEST_F(VirtioNetTest, RefusedTransmitWaitsForTheHub)
{
    std::vector<uint8_t> f1 = frame(kBcast, 100, 1), f2 = frame(kBcast, 120, 2);
    chain(1, {out(std::vector<uint8_t>(10, 0)), out(f1)});
    chain(1, {out(std::vector<uint8_t>(10, 0)), out(f2)});
    peer.refuse = true;
    kick(1);   // arms the batching timer
    kick(1);   // a kick while armed sends at once
    EXPECT_EQ(tx.used_idx(), 0) << "the first frame waits in the hub";
    EXPECT_TRUE(peer.got.empty());
    peer.refuse = false;
    vlan_queue_flush(peer_nc);
    ASSERT_EQ(peer.got.size(), 2u);
    EXPECT_EQ(peer.got[0], f1);
    EXPECT_EQ(peer.got[1], f2);
    EXPECT_EQ(tx.used_idx(), 2);
    EXPECT_EQ(tx.used_len(0), 10u);
    EXPECT_EQ(tx.used_len(1), 130u);
}

TEST_F(VirtioNetTest, MalformedQueueContentsBreakTheDeviceOnly)
{
    struct Case {
        const char *message;
        int queue;
        std::function<void(VirtioNetTest &)> post;
        std::vector<uint8_t> frame;   // handed to the device after posting (receive cases)
    };
    std::vector<Case> cases = {
        {"virtio-net header not in first element", 1,
         [](VirtioNetTest &t) { t.chain(1, {t.out(std::vector<uint8_t>(14, 0))}); }, {}},
        {"virtio-net header not in first element", 0,
         [](VirtioNetTest &t) { t.chain(0, {t.in(1600)}); }, frame(kMac, 100)},
        {"virtio-net receive queue contains no in buffers", 0,
         [](VirtioNetTest &t) { t.chain(0, {t.out(std::vector<uint8_t>(16, 0))}); }, frame(kMac, 100)},
        {"virtio-net truncating packet", 0,
         [](VirtioNetTest &t) { t.chain(0, {t.in(10), t.in(64)}); }, frame(kMac, 100)},
        {"virtio-net ctrl missing headers", 2,
         [](VirtioNetTest &t) { t.chain(2, {t.out({0, 0}), t.out({0})}); }, {}},
        {"virtio-net ctrl header not in correct element", 2,
         [](VirtioNetTest &t) { t.chain(2, {t.out({0}), t.in(1)}); }, {}},
        {"virtio-net ctrl invalid rx mode command", 2,
         [](VirtioNetTest &t) { t.chain(2, {t.out({0, 0}), t.out({0, 0}), t.in(1)}); }, {}},
    };
    for (Case &c : cases) {
        restart();
        ASSERT_EQ(vdev->broken, 0);
        c.post(*this);
        testing::internal::CaptureStderr();
        if (!c.frame.empty())
            nic->receive(nic, c.frame.data(), (int)c.frame.size());
        else {
            kick(c.queue);
            kick(c.queue);   // transmit: the second kick flushes
        }
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find(c.message), std::string::npos) << c.message << ": " << err;
        EXPECT_EQ(vdev->broken, 1) << c.message;
        EXPECT_EQ(ring(c.queue).used_idx(), 0) << c.message;
        EXPECT_EQ(nic->accepts_frames(nic), 0) << c.message;
    }
    // A reset by the guest makes the device usable again.
    port_write_byte(nullptr, P + VIRTIO_PCI_STATUS, 0);
    EXPECT_EQ(vdev->broken, 0);
}

TEST_F(VirtioNetTest, LinkStatusAndSavedState)
{
    EXPECT_EQ(port_read_word(nullptr, P + VIRTIO_PCI_CONFIG_NOMSI + 6), 1u);
    nic->link_down = 1;
    nic->link_changed(nic);
    EXPECT_EQ(port_read_word(nullptr, P + VIRTIO_PCI_CONFIG_NOMSI + 6), 0u);
    EXPECT_EQ(port_read_byte(nullptr, P + VIRTIO_PCI_ISR) & 3, 3u);
    nic->link_down = 0;
    nic->link_changed(nic);

    std::vector<uint8_t> o = {0x52, 0x54, 0x00, 0x77, 0x77, 0x77}, g = {0x01, 0, 0x5e, 0, 0, 1};
    EXPECT_EQ(control(0, 0, {{0}}), 0);
    EXPECT_EQ(control(1, 0, {mac_list({o}), mac_list({g})}), 0);
    EXPECT_EQ(control(2, 0, {{5, 0}}), 0);
    StateSection *se = nullptr;
    for (StateSection *s = state_sections_first(); s; s = s->next)
        if (!strcmp(s->idstr, "virtio-net") && s->opaque == vdev)
            se = s;
    ASSERT_NE(se, nullptr);
    EXPECT_EQ(se->version_id, 10);
    StateStream *f = stream_open_memory();
    se->handlers.save(f, se->opaque);
    stream_flush(f);
    int len = 0;
    const uint8_t *p = stream_memory_data(f, &len);
    std::vector<uint8_t> img(p, p + len);
    stream_close(f);
    auto load = [&](const std::vector<uint8_t> &bytes, int version) {
        StateStream *r = stream_open_memory_read(bytes.data(), (int)bytes.size());
        int ret = se->handlers.load(r, se->opaque, version);
        stream_close(r);
        return ret;
    };
    for (int i = 0; i < 8; i++)
        post_rx();
    EXPECT_EQ(control(0, 0, {{1}}), 0);
    ASSERT_EQ(load(img, 10), 0);
    const uint8_t stranger[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    EXPECT_FALSE(delivered(frame(stranger, 60))) << "promisc off again";
    EXPECT_TRUE(delivered(frame(o.data(), 60)));
    EXPECT_TRUE(delivered(frame(g.data(), 60))) << "first_multi recomputed";

    // The tail after the table: vlans (512), header-support word, 6 flags.
    size_t word = img.size() - 6 - 4;
    std::vector<uint8_t> vnet = img;
    vnet[word + 3] = 1;
    testing::internal::CaptureStderr();
    EXPECT_EQ(load(vnet, 10), -EINVAL);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("virtio-net: saved image requires vnet header support"),
              std::string::npos);
    EXPECT_EQ(load(img, 11), -EINVAL);
    EXPECT_EQ(load(img, 1), -EINVAL);
    std::vector<uint8_t> cut(img.begin(), img.end() - 3);
    EXPECT_EQ(load(cut, 10), -EINVAL);
}

TEST(VirtioNetPci, VectorsFromTheMachineOrThree)
{
    virtio_board();
    TextSink sink;
    static const PropertyOverride old_machine[] = {{"virtio-net-pci", "vectors", "0"}, {nullptr, nullptr, nullptr}};
    static const PropertyOverride none[] = {{nullptr, nullptr, nullptr}};
    int saved = msix_supported;
    msix_supported = 1;
    for (int pass = 0; pass < 2; pass++) {
        vdev_install_compat_list(pass ? old_machine : none);
        int idx = net_option_apply(sink.mon(), "nic", "model=virtio,vlan=10");
        ASSERT_GE(idx, 0);
        NicConfig *nd = &nic_table[idx];
        // Slots of their own, kept to the end (see net_card).
        pci_nic_create(nd, "virtio", pass ? "1e" : "1d");
        PciFunction *pci = (PciFunction *)nd->priv;
        ASSERT_NE(pci, nullptr);
        EXPECT_EQ(((VirtioPciFunction *)pci)->vdev->nvectors, pass ? 0u : 3u);
        EXPECT_EQ(msix_present(pci) != 0, pass == 0);
    }
    vdev_install_compat_list(none);
    msix_supported = saved;
}

}  // namespace
