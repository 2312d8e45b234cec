// A guest stand-in on a hub with a user-mode stack: it sends hand-made
// frames and keeps every frame the stack sends back.
#pragma once
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <string>
#include <vector>

#include "monitor/monitor_print.h"
#include "net/net_config.h"
#include "runtime/bh.h"
#include "runtime/clock.h"
#include "usernet/usernet_internal.h"

using Bytes = std::vector<uint8_t>;

// The result is already in network byte order, so the builders below copy its bytes straight into
// headers with memcpy.
inline uint32_t addr(const char *dotted) { return inet_addr(dotted); }

// Reference checksum, independent of the stack's.
inline uint16_t ref_sum(const uint8_t *p, size_t n, uint32_t acc = 0)
{
    for (size_t i = 0; i + 1 < n; i += 2)
        acc += (uint32_t)(p[i] << 8 | p[i + 1]);
    // An odd last byte counts as the high half of a word padded with zero: 12 34 56 adds 0x1234 +
    // 0x5600 = 0x6834, and the result is 0x97cb.
    if (n & 1)
        acc += (uint32_t)p[n - 1] << 8;
    // One fold can carry again, hence the loop: 0x1ffff becomes 0x10000, then 1.
    while (acc >> 16)
        acc = (acc & 0xffff) + (acc >> 16);
    return (uint16_t)~acc;
}

inline void put16(uint8_t *p, unsigned v)
{
    p[0] = (uint8_t)(v >> 8);
    p[1] = (uint8_t)v;
}
inline unsigned get16(const uint8_t *p) { return (unsigned)(p[0] << 8 | p[1]); }

// IPv4 header + payload; off is the raw fragment field.
inline Bytes ipv4(uint32_t src, uint32_t dst, int proto, const Bytes &payload, unsigned id = 1,
                  unsigned off = 0, int ttl = 64, int total = -1)
{
    Bytes d(20);
    d[0] = 0x45;
    // A total of zero or more replaces the true length, so a header can disagree with its payload.
    put16(&d[2], total >= 0 ? (unsigned)total : (unsigned)(20 + payload.size()));
    put16(&d[4], id);
    put16(&d[6], off);
    d[8] = (uint8_t)ttl;
    d[9] = (uint8_t)proto;
    memcpy(&d[12], &src, 4);
    memcpy(&d[16], &dst, 4);
    // The sum covers the header alone and must come after the other fields, while bytes 10 and 11
    // are still zero.
    put16(&d[10], ref_sum(d.data(), 20));
    d.insert(d.end(), payload.begin(), payload.end());
    return d;
}

inline Bytes udp(uint32_t src, uint32_t dst, unsigned sport, unsigned dport, const Bytes &data,
                 bool with_sum = true)
{
    Bytes u(8);
    put16(&u[0], sport);
    put16(&u[2], dport);
    put16(&u[4], (unsigned)(8 + data.size()));
    u.insert(u.end(), data.begin(), data.end());
    // Without a sum the field stays zero, which in UDP over IPv4 means that none was computed.
    if (with_sum) {
        // The pseudo-header (addresses, a zero byte, protocol 17, UDP length) goes into the sum
        // but not into the returned datagram.
        Bytes ph(12);
        memcpy(&ph[0], &src, 4);
        memcpy(&ph[4], &dst, 4);
        ph[9] = 17;
        put16(&ph[10], (unsigned)u.size());
        ph.insert(ph.end(), u.begin(), u.end());
        unsigned s = ref_sum(ph.data(), ph.size());
        // A computed sum of 0 is sent as 0xffff, because zero would read as no checksum.
        put16(&u[6], s ? s : 0xffff);
    }
    return u;
}

inline Bytes icmp_echo(unsigned id, unsigned seq, const Bytes &data)
{
    Bytes e(8);
    e[0] = 8;
    put16(&e[4], id);
    put16(&e[6], seq);
    e.insert(e.end(), data.begin(), data.end());
    // The ICMP sum covers the data too, so it is taken after the insert.
    put16(&e[2], ref_sum(e.data(), e.size()));
    return e;
}

inline Bytes pattern(size_t n, int seed = 0)
{
    Bytes b(n);
    // i * 7 alone repeats every 256 bytes; adding i >> 8 makes byte 256 differ from byte 0 by one,
    // so blocks swapped or shifted by 256 show up.
    for (size_t i = 0; i < n; i++)
        b[i] = (uint8_t)(i * 7 + seed + (i >> 8));
    return b;
}

static const uint8_t guest_mac[6] = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};

class UserNetTest : public ::testing::Test {
protected:
    std::vector<Bytes> rx;
    NetClient *guest = nullptr;
    NetVlan *vlan = nullptr;
    std::string mon_text;
    MonitorSink sink{[](void *o, const char *t, size_t n) { static_cast<UserNetTest *>(o)->mon_text.append(t, n); },
                     this};

    static int on_frame(NetClient *nc, const uint8_t *buf, int size)
    {
        static_cast<UserNetTest *>(nc->opaque)->rx.emplace_back(buf, buf + size);
        return size;
    }

    void SetUp() override { clocks_init(); }
    void TearDown() override
    {
        // The list is global: a stack left on it would reach the next test. The loop ends because
        // removing a client takes its link off the list.
        while (usernet_links)
            vlan_client_remove(usernet_links->vc);
        if (guest)
            vlan_client_remove(guest);
    }

    // A stack with the options on a fresh hub, and the guest beside it.
    UserNetStack *start(const std::string &options = "")
    {
        // Static, so each call in the process gets a hub number of its own, from 100 up.
        static int next_vlan = 100;
        int id = next_vlan++;
        vlan = vlan_find_or_create(id, 1);
        std::string opts = "vlan=" + std::to_string(id) + (options.empty() ? "" : "," + options);
        EXPECT_EQ(net_option_apply(&sink, "user", opts.c_str()), 0) << mon_text;
        guest = vlan_client_create_basic(vlan, "test", nullptr, on_frame, nullptr, this);
        // The link just made is taken to be the last in the list.
        UserNetLink *l = usernet_links;
        while (l->next)
            l = l->next;
        return l->stack;
    }

    void send_eth(const Bytes &payload, int type = 0x0800, const uint8_t *src = guest_mac)
    {
        Bytes f(14);
        memset(&f[0], 0xff, 6);
        memcpy(&f[6], src, 6);
        put16(&f[12], (unsigned)type);
        f.insert(f.end(), payload.begin(), payload.end());
        vlan_send_frame(guest, f.data(), (int)f.size());
    }

    Bytes arp(int op, uint32_t sender, uint32_t target, const uint8_t *mac = guest_mac)
    {
        Bytes a(28);
        // Hardware type 1 is Ethernet, with 6-byte MAC and 4-byte IPv4 addresses; the target MAC
        // at 18 stays zero.
        put16(&a[0], 1);
        put16(&a[2], 0x0800);
        a[4] = 6;
        a[5] = 4;
        put16(&a[6], (unsigned)op);
        memcpy(&a[8], mac, 6);
        memcpy(&a[14], &sender, 4);
        memcpy(&a[24], &target, 4);
        return a;
    }

    // Tells the stack the guest's MAC the way a guest would.
    void learn_mac()
    {
        send_eth(arp(1, addr("10.0.2.15"), addr("10.0.2.2")), 0x0806);
        // Drops whatever the request brought back, so a test counts only its own frames.
        rx.clear();
    }

    // IPv4 frames received, as IP datagrams.
    std::vector<Bytes> ip_rx()
    {
        std::vector<Bytes> v;
        // 34 bytes are the 14 of the Ethernet header and the 20 of a minimal IPv4 header, so
        // callers can read those fields unchecked.
        for (const Bytes &f : rx)
            if (f.size() >= 34 && get16(&f[12]) == 0x0800)
                v.emplace_back(f.begin() + 14, f.end());
        return v;
    }

    // Wait rounds until pred holds or about two seconds passed.
    template <typename P> bool pump(P pred)
    {
        // pred is tested before each wait, so a condition that already holds costs no delay.
        for (int i = 0; i < 200 && !pred(); i++)
            event_loop_wait(10);
        // Asked once more, so a condition met in the last round still counts; pred must bear
        // repeated calls.
        return pred();
    }
};
