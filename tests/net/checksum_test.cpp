// The Internet checksum: sums and folds, and filling in a frame's TCP or UDP
// checksum, checked against a receiver's verification (the whole segment
// with its pseudo-header sums to 0xffff).
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "net/checksum.h"

namespace {

TEST(IpChecksum, SumAndFold)
{
    const uint8_t odd[] = {0x01, 0x02, 0x03};
    EXPECT_EQ(ip_checksum_sum(3, odd), 0x0402u);   // the odd byte is a high byte
    EXPECT_EQ(ip_checksum_sum(0, odd), 0u);
    EXPECT_EQ(ip_checksum_sum(-4, odd), 0u);
    EXPECT_EQ(ip_checksum_fold(0x0001fffe), 0x0000);
    EXPECT_EQ(ip_checksum_fold(0), 0xffff);
    EXPECT_EQ(ip_checksum_fold(0xffffffffu), 0x0000);   // carries fold more than once
}

// An Ethernet frame with an IPv4 header of ihl words and a payload of
// payload_len bytes of protocol proto; the IP total length says ip_total.
std::vector<uint8_t> ip_frame(uint8_t proto, int payload_len, int ihl = 5, int ip_total = -1,
                              int version = 4, uint8_t fill = 0x11)
{
    int h = ihl * 4;
    std::vector<uint8_t> f((size_t)(14 + h + payload_len), fill);
    f[12] = 0x08;
    f[13] = 0x00;
    f[14] = (uint8_t)(version << 4 | ihl);
    int total = ip_total < 0 ? h + payload_len : ip_total;
    f[16] = (uint8_t)(total >> 8);
    f[17] = (uint8_t)total;
    f[23] = proto;
    const uint8_t addrs[8] = {10, 0, 2, 15, 10, 0, 2, 2};
    memcpy(&f[26], addrs, 8);
    return f;
}

// What a receiver checks: the segment and pseudo-header fold to 0.
uint16_t verify(const std::vector<uint8_t> &f, int ihl = 5)
{
    int h = ihl * 4;
    int p = (f[16] << 8 | f[17]) - h;
    uint32_t sum = ip_checksum_sum(p, &f[(size_t)(14 + h)]) + ip_checksum_sum(8, &f[26]) + f[23] + (uint32_t)p;
    return ip_checksum_fold(sum);
}

TEST(IpChecksum, FillFrameTcpAndUdp)
{
    for (uint8_t proto : {6, 17}) {
        for (int len : {20, 33, 1460}) {
            std::vector<uint8_t> f = ip_frame(proto, len);
            ip_checksum_fill_frame(f.data(), (int)f.size());
            int field = 14 + 20 + (proto == 6 ? 16 : 6);
            EXPECT_NE(f[(size_t)field] | f[(size_t)field + 1], 0);
            EXPECT_EQ(verify(f), 0) << "proto " << (int)proto << " len " << len;
            // The pseudo helper agrees with the filled field.
            std::vector<uint8_t> g = f;
            g[(size_t)field] = g[(size_t)field + 1] = 0;
            EXPECT_EQ(ip_checksum_pseudo(len, proto, &g[26], &g[34]), f[(size_t)field] << 8 | f[(size_t)field + 1]);
        }
    }
}

TEST(IpChecksum, UdpChecksumOfZeroGoesOutAsAllOnes)
{
    // A payload chosen so that the computed checksum is 0: the pseudo-header
    // and the rest sum to 0xffff once the last word is picked to match.
    std::vector<uint8_t> f = ip_frame(17, 10, 5, -1, 4, 0);
    ip_checksum_fill_frame(f.data(), (int)f.size());
    uint16_t c = (uint16_t)(f[40] << 8 | f[41]);
    // Put the computed checksum into the payload's last word instead: the
    // sum then becomes 0xffff, whose complement is 0.
    f[40] = f[41] = 0;
    f[42] = (uint8_t)(c >> 8);
    f[43] = (uint8_t)c;
    ip_checksum_fill_frame(f.data(), (int)f.size());
    EXPECT_EQ(f[40], 0xff);
    EXPECT_EQ(f[41], 0xff);
    EXPECT_EQ(verify(f), 0);   // 0xffff checks as well as 0 would
}

TEST(IpChecksum, FramesLeftAlone)
{
    struct Case {
        const char *what;
        std::vector<uint8_t> frame;
        int len;   // what the caller says the frame holds
    };
    std::vector<Case> cases = {
        {"IPv6", ip_frame(6, 40, 5, -1, 6), 0},
        {"ICMP", ip_frame(1, 40), 0},
        {"UDP payload shorter than its checksum field", ip_frame(17, 7), 0},
        {"header claims more than the frame", ip_frame(6, 40, 5, 20 + 400), 0},
        {"header length past the frame", ip_frame(6, 0, 15, 60), 0},
        {"frame cut before the IP header ends", ip_frame(6, 40), 30},
    };
    for (Case &c : cases) {
        std::vector<uint8_t> before = c.frame;
        // A frame buffer that ends exactly where the frame does: any read or
        // write past it is caught by the sanitizer build.
        int len = c.len ? c.len : (int)c.frame.size();
        std::vector<uint8_t> exact(c.frame.begin(), c.frame.begin() + len);
        ip_checksum_fill_frame(exact.data(), len);
        EXPECT_TRUE(std::equal(exact.begin(), exact.end(), before.begin())) << c.what;
    }
}

}  // namespace
