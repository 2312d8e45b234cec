// RTL8139 through its I/O window: reset values, EEPROM, the classic ring with
// and without WRAP, loopback, C+ receive and large send, the C+ collection
// cap, and saved states whose indexes point outside their arrays.
#include <gtest/gtest.h>

#include <cstring>
#include <zlib.h>

#include "tests/nic/nic_fixture.h"

namespace {

const uint8_t kMac[6] = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
const uint8_t kBroadcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
constexpr uint32_t kRing = 0x10000;

uint32_t le32(const uint8_t *p) { return p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24; }
void put32(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        p[i] = (uint8_t)(v >> (8 * i));
}
uint16_t be16(const uint8_t *p) { return (uint16_t)(p[0] << 8 | p[1]); }

// Internet checksum over big-endian 16-bit words, with an odd last byte taken as the high half of
// a word. Over data that already contains its correct checksum the result is 0. A non-zero sum
// continues from an earlier, uncomplemented sum.
uint16_t fold(const uint8_t *p, int n, uint32_t sum = 0)
{
    for (int i = 0; i + 1 < n; i += 2)
        sum += (uint32_t)(p[i] << 8 | p[i + 1]);
    if (n & 1)
        sum += (uint32_t)p[n - 1] << 8;
    // One pass may carry again: 0x2fffe gives 0xfffe + 2 = 0x10000, and only the second pass
    // reaches 1.
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return (uint16_t)~sum;
}

class Rtl8139Test : public ::testing::Test {
protected:
    NicRig rig;
    void SetUp() override { rig.create("rtl8139"); }
    void TearDown() override { rig.destroy(); }

    // Sets the ring's start address, enables receiver and transmitter (0x0c), then sets the
    // receive configuration, whose low bits choose the accepted addresses and whose bit 7 is WRAP.
    void classic(uint32_t rcr)
    {
        rig.outl(0x30, kRing);
        rig.outb(0x37, 0x0c);
        rig.outl(0x44, rcr);
    }
    // Clocks a read command into the serial EEPROM by hand through register 0x50: bit 3 is chip
    // select, bit 2 the clock, bit 1 data in and bit 0 data out.
    int eeprom_read(int address)
    {
        auto wire = [&](int cs, int sk, int di) { rig.outb(0x50, 0x80 | cs << 3 | sk << 2 | di << 1); };
        wire(0, 0, 0);
        wire(1, 0, 0);
        // Nine bits go out, highest first. Address 7 gives 0x187: start 1, opcode 10, then 000111.
        uint32_t bits = 1u << 8 | 0x80u | (uint32_t)address;   // start, READ, address
        for (int i = 8; i >= 0; i--) {
            int di = (bits >> i) & 1;
            // The data bit is set up while the clock is low, because the EEPROM takes it on the
            // rising edge.
            wire(1, 0, di);
            wire(1, 1, di);
        }
        int word = 0;
        for (int i = 0; i < 16; i++) {
            wire(1, 0, 0);
            wire(1, 1, 0);
            // Each rising edge brings out the next bit, highest first, so it is read only after
            // the clock went up.
            word = word << 1 | (rig.inb(0x50) & 1);
        }
        wire(0, 0, 0);
        return word;
    }
    // The classic ring entry at off: header bits, length and frame bytes.
    std::vector<uint8_t> ring_frame(uint32_t off, uint16_t *bits, int *len)
    {
        // An entry starts with a 4-byte little-endian header, and its length includes the CRC. The
        // bytes are read straight on, so this suits only entries that do not continue at the
        // ring's start.
        const uint8_t *p = rig.ram(kRing + off);
        *bits = (uint16_t)(p[0] | p[1] << 8);
        *len = p[2] | p[3] << 8;
        return std::vector<uint8_t>(p + 4, p + 4 + *len);
    }
};

TEST_F(Rtl8139Test, ResetValuesAndEeprom)
{
    EXPECT_EQ(rig.inw(0x60), 0x000f);   // all four slots owned by the host
    EXPECT_EQ(rig.inb(0x5e), 0x20);
    EXPECT_EQ(rig.inw(0x64), 0x782d);
    for (int i = 0; i < 6; i++)
        EXPECT_EQ(rig.inb((uint32_t)i), kMac[i]);
    EXPECT_EQ(eeprom_read(0), 0x8129);
    EXPECT_EQ(eeprom_read(1), 0x10ec);
    // The station address is stored low byte first, so word 7 is 0x5452.
    EXPECT_EQ(eeprom_read(7), kMac[0] | kMac[1] << 8);
    // CAPR on an 8 KiB ring: the pointer wraps to 0 and reads back less 16.
    rig.outw(0x38, 0xfff0);
    EXPECT_EQ(rig.inw(0x38), 0xfff0);
}

TEST_F(Rtl8139Test, ClassicReceivePadsAndAppendsCrc)
{
    classic(0x0a);   // broadcast, station address
    // Unmasks the receive-OK interrupt; the irq_level check below depends on it.
    rig.outw(0x3c, 0x0001);
    std::vector<uint8_t> f = test_frame(kMac, 20);
    EXPECT_EQ(rig.inject(f), 20);
    EXPECT_EQ(rig.irq_level, 1);
    uint16_t bits;
    int len;
    std::vector<uint8_t> got = ring_frame(0, &bits, &len);
    // Bit 0 is receive OK and bit 14 a match on the station address.
    EXPECT_EQ(bits, 0x4001);
    // The 20 bytes are padded to the 60-byte minimum, and the 4-byte CRC makes 64.
    ASSERT_EQ(len, 64);
    std::vector<uint8_t> padded = f;
    padded.resize(60, 0);
    EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.begin() + 60), padded);
    // The CRC covers the padding too and is stored low byte first.
    EXPECT_EQ(le32(got.data() + 60), (uint32_t)crc32(0, padded.data(), 60));
    EXPECT_EQ(rig.inw(0x3a), 68);       // next entry on a 4-byte boundary
    // Not for us: counted, consumed, not stored.
    const uint8_t other[6] = {0x02, 1, 2, 3, 4, 5};
    EXPECT_EQ(rig.inject(test_frame(other, 60)), 60);
    EXPECT_EQ(rig.inw(0x3a), 68);
    // A frame longer than the whole 8 KiB ring is missed, not written past it.
    rig.outw(0x38, 68 - 16);            // the reader caught up: the ring is empty
    // The full size comes back although nothing is stored: the frame counts as consumed, and only
    // the missed counter and the overflow status bit show the loss.
    EXPECT_EQ(rig.inject(test_frame(kMac, 20000)), 20000);
    EXPECT_EQ(rig.inl(0x4c), 1u);
    EXPECT_EQ(rig.inw(0x3e) & 0x10, 0x10);
    EXPECT_EQ(rig.ram(kRing + 8192)[0], 0);
}

TEST_F(Rtl8139Test, ClassicRingEndWithAndWithoutWrap)
{
    for (uint32_t wrap : {0u, 0x80u}) {
        rig.outb(0x37, 0x10);           // reset: ring pointers back to 0
        classic(0x0a | wrap);
        // Clears the 8 KiB ring and the area behind it, so bytes spilled in one pass cannot
        // satisfy the checks of the other.
        memset(rig.ram(kRing), 0, 0x4000);
        // Seven 1000-byte frames bring the write pointer to 7056, the
        // reader keeps up, and a 1500-byte eighth crosses 8192.
        for (int i = 0; i < 8; i++) {
            // A 1000-byte frame takes 4 + 1000 + 4 = 1008 bytes, already a multiple of 4, so seven
            // of them end at 7056.
            int n = i == 7 ? 1500 : 1000;
            ASSERT_EQ(rig.inject(test_frame(kBroadcast, n)), n);
            // The read pointer register runs 16 behind the real position, so this marks everything
            // up to the write pointer as read.
            rig.outw(0x38, (rig.inw(0x3a) - 16) & 0xffff);
        }
        std::vector<uint8_t> f = test_frame(kBroadcast, 1500);
        // With at = 7056, 1132 frame bytes fit after the header and 368 remain.
        const uint32_t at = 7 * 1008, first = 8192 - at - 4, rest = 1500 - first;
        EXPECT_EQ(memcmp(rig.ram(kRing + at + 4), f.data(), first), 0);
        if (!wrap) {
            // Without WRAP the remainder continues at the ring's start, and the CRC after it puts
            // the write pointer at 368 + 4 = 372.
            EXPECT_EQ(memcmp(rig.ram(kRing), f.data() + first, rest), 0);
            EXPECT_EQ(rig.inw(0x3a), rest + 4);
        } else {
            EXPECT_EQ(memcmp(rig.ram(kRing + 8192), f.data() + first, rest), 0);
            // The low status byte of the first entry. Had the frame wrapped, frame byte 1132,
            // which is 0x6c, would be here.
            EXPECT_EQ(rig.ram(kRing)[0], 0x01);   // first entry left alone
        }
    }
}

TEST_F(Rtl8139Test, ClassicTransmitInLoopback)
{
    classic(0x0a);
    // Both loopback bits of the transmit configuration.
    rig.outl(0x40, 0x00060000);
    std::vector<uint8_t> f = test_frame(kMac, 100);
    memcpy(rig.ram(0x20000), f.data(), f.size());
    rig.outl(0x20, 0x20000);
    // Writing the size with the own bit clear starts the transmission, so the buffer address must
    // be in place first.
    rig.outl(0x10, 100);
    EXPECT_TRUE(rig.sent.empty());      // looped back, not on the hub
    // Bit 15 reports a good transmit, and bit 13 returns the slot to the host.
    EXPECT_EQ(rig.inl(0x10) & 0xa000, 0xa000u);
    EXPECT_EQ(rig.inw(0x3e) & 0x05, 0x05);
    uint16_t bits;
    int len;
    std::vector<uint8_t> got = ring_frame(0, &bits, &len);
    EXPECT_EQ(len, 104);
    EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.begin() + 100), f);
    // Without loopback the next slot goes to the hub.
    rig.outl(0x40, 0);
    // The card takes its four slots in rotation, so after slot 0 the next frame must use slot 1,
    // at 0x24 and 0x14.
    rig.outl(0x24, 0x20000);
    rig.outl(0x14, 100);
    ASSERT_EQ(rig.sent.size(), 1u);
    EXPECT_EQ(rig.sent[0], f);
}

class Rtl8139CplusTest : public Rtl8139Test {
protected:
    static constexpr uint32_t kTxRing = 0x30000, kRxRing = 0x31000, kTally = 0x32000;
    // The base SetUp must run first because it creates the card. In C+ mode 0x20 and 0x24 hold the
    // low and high half of the transmit ring address, and 0xe4 and 0xe8 those of the receive ring.
    void SetUp() override
    {
        Rtl8139Test::SetUp();
        rig.outb(0x37, 0x0c);
        rig.outl(0x44, 0x0a);
        rig.outw(0xe0, 0x0003);
        rig.outl(0x20, kTxRing);
        rig.outl(0x24, 0);
        rig.outl(0xe4, kRxRing);
        rig.outl(0xe8, 0);
    }
    // Bit 31 hands the descriptor to the card and the low 16 bits carry the size, so data must
    // stay below 65536 bytes. Among the flags the tests pass, bit 29 marks the first part of a
    // packet, bit 28 the last, bit 27 large send and bit 30 the end of the ring.
    void tx_desc(int n, uint32_t flags, uint32_t addr, const std::vector<uint8_t> &data)
    {
        memcpy(rig.ram(addr), data.data(), data.size());
        uint8_t *d = rig.ram(kTxRing + 16 * (uint32_t)n);
        put32(d, 0x80000000u | flags | (uint32_t)data.size());
        put32(d + 8, addr);
        put32(d + 12, 0);
    }
    uint64_t tally(int off, int width)
    {
        // The high address half goes first, since the low write carries the dump command (0x08)
        // that makes the card store its counters.
        rig.outl(0x14, 0);
        rig.outl(0x10, kTally | 0x08);
        uint64_t v = 0;
        for (int i = 0; i < width; i++)
            v |= (uint64_t)rig.ram(kTally + (uint32_t)off)[i] << (8 * i);
        return v;
    }
};

// Both checksum fields stay 0, so correct ones in a sent frame must come from the card.
std::vector<uint8_t> tcp_packet(int payload)
{
    std::vector<uint8_t> p(14 + 20 + 20 + (size_t)payload);
    memcpy(p.data(), kBroadcast, 6);
    p[12] = 0x08;
    uint8_t *ip = p.data() + 14;
    ip[0] = 0x45;
    ip[2] = (uint8_t)((40 + payload) >> 8);
    ip[3] = (uint8_t)(40 + payload);
    ip[4] = 0x12;
    ip[5] = 0x34;
    ip[8] = 64;
    ip[9] = 6;
    const uint8_t addrs[8] = {10, 0, 2, 15, 10, 0, 2, 2};
    memcpy(ip + 12, addrs, 8);
    uint8_t *tcp = ip + 20;
    tcp[1] = 80;
    tcp[3] = 81;
    tcp[4] = 0x11;                      // sequence 0x11000000
    tcp[12] = 0x50;
    tcp[13] = 0x19;                     // FIN, PSH, ACK
    // The pattern repeats every 256 bytes, and 1460 is no multiple of that, so exchanged or
    // shifted segments show up in the comparison.
    for (int i = 0; i < payload; i++)
        tcp[20 + i] = (uint8_t)(i * 7);
    return p;
}

TEST_F(Rtl8139CplusTest, LargeSendSegmentsWithChecksums)
{
    std::vector<uint8_t> pkt = tcp_packet(4000);
    std::vector<uint8_t> a(pkt.begin(), pkt.begin() + 2000), b(pkt.begin() + 2000, pkt.end());
    tx_desc(0, 1u << 29, 0x40000, a);
    // The packet's 4054 bytes are split 2000 and 2054 across two descriptors, which also makes the
    // card join them before it cuts segments.
    tx_desc(1, 1u << 28 | 1u << 27, 0x50000, b);
    rig.outb(0xd9, 0x40);
    ASSERT_EQ(rig.sent.size(), 3u);
    // A 1500-byte MTU less 40 bytes of headers leaves 1460 per segment: 4000 = 1460 + 1460 + 1080.
    const int sizes[3] = {1460, 1460, 1080};
    std::vector<uint8_t> data;
    uint32_t seq = 0x11000000;
    for (int i = 0; i < 3; i++) {
        const std::vector<uint8_t> &f = rig.sent[(size_t)i];
        ASSERT_EQ(f.size(), 54u + (size_t)sizes[i]) << i;
        const uint8_t *ip = f.data() + 14, *tcp = ip + 20;
        EXPECT_EQ(be16(ip + 2), 40 + sizes[i]);
        EXPECT_EQ(be16(ip + 4), 0x1234 + i);
        EXPECT_EQ(fold(ip, 20), 0) << "IP checksum of " << i;
        uint8_t pseudo[12];
        memcpy(pseudo, ip + 12, 8);
        pseudo[8] = 0;
        pseudo[9] = 6;
        pseudo[10] = (uint8_t)((20 + sizes[i]) >> 8);
        pseudo[11] = (uint8_t)(20 + sizes[i]);
        // fold returns the complement, so it is inverted again to serve as the starting sum for
        // the TCP part.
        uint32_t sum = (uint16_t)~fold(pseudo, 12);
        EXPECT_EQ(fold(tcp, 20 + sizes[i], sum), 0) << "TCP checksum of " << i;
        // FIN and PSH may appear on the last segment only; the earlier ones keep just ACK.
        EXPECT_EQ(tcp[13], i == 2 ? 0x19 : 0x10);
        EXPECT_EQ((uint32_t)(be16(tcp + 4) << 16 | be16(tcp + 6)), seq);
        seq += (uint32_t)sizes[i];
        data.insert(data.end(), tcp + 20, tcp + 20 + sizes[i]);
    }
    EXPECT_EQ(data, std::vector<uint8_t>(pkt.begin() + 54, pkt.end()));
    EXPECT_EQ(le32(rig.ram(kTxRing)) & 0x80000000u, 0u);   // handed back
    EXPECT_EQ(rig.inw(0x3e) & 0x04, 0x04);
}

TEST_F(Rtl8139CplusTest, HeadersOutsideThePacketAreLeftAlone)
{
    struct Case {
        const char *what;
        int ihl;
        int total;
        int size;
    } cases[] = {
        {"header length below 5", 2, 100, 200},
        {"header past the packet", 15, 100, 60},
        {"total length past the packet", 5, 5000, 200},
        {"total length below the header", 5, 10, 200},
    };
    int n = 0;
    for (const Case &c : cases) {
        std::vector<uint8_t> pkt = tcp_packet(c.size - 54);
        pkt[14] = (uint8_t)(0x40 | c.ihl);
        pkt[16] = (uint8_t)(c.total >> 8);
        pkt[17] = (uint8_t)c.total;
        std::vector<uint8_t> copy = pkt;
        // The card moves on by one descriptor per packet, so case n uses descriptor n, and the
        // fourth carries the end-of-ring bit.
        tx_desc(n, 1u << 29 | 1u << 28 | 1u << 27 | 1u << 16 | (n == 3 ? 1u << 30 : 0), 0x40000, pkt);
        rig.outb(0xd9, 0x40);
        ASSERT_EQ(rig.sent.size(), (size_t)n + 1) << c.what;
        // With lengths that do not fit the packet, the frame must go out byte for byte as given,
        // even though segmentation was requested.
        EXPECT_EQ(rig.sent.back(), copy) << c.what;
        n++;
    }
}

TEST_F(Rtl8139CplusTest, OversizedPacketIsDroppedAndCounted)
{
    std::vector<uint8_t> chunk(65000, 0xab);
    tx_desc(0, 1u << 29, 0x40000, chunk);
    tx_desc(1, 0, 0x40000, chunk);       // past 64 KiB without an end
    tx_desc(2, 1u << 28, 0x40000, chunk);
    // This overwrites the start of the shared buffer before the card runs, which does not matter:
    // the large packet is never sent, and only the size of this one is checked.
    tx_desc(3, 1u << 29 | 1u << 28 | 1u << 30, 0x40000, std::vector<uint8_t>(60, 1));
    rig.outb(0xd9, 0x40);
    ASSERT_EQ(rig.sent.size(), 1u);      // only the packet after it
    EXPECT_EQ(rig.sent[0].size(), 60u);
    EXPECT_EQ(tally(16, 8), 2u);         // TxERR
    EXPECT_EQ(tally(60, 2), 2u);         // TxAbt
    EXPECT_EQ(tally(0, 8), 1u);          // TxOk
}

TEST_F(Rtl8139CplusTest, ReceiveIntoDescriptors)
{
    uint8_t *d = rig.ram(kRxRing);
    put32(d, 0x80000000u | 0x40000000u | 1536);
    put32(d + 8, 0x60000);
    std::vector<uint8_t> f = test_frame(kMac, 300);
    EXPECT_EQ(rig.inject(f), 300);
    uint32_t dw0 = le32(d);
    EXPECT_EQ(dw0 & 0x80000000u, 0u);
    // The stored length includes the CRC: 300 + 4.
    EXPECT_EQ(dw0 & 0x1fff, 304u);
    EXPECT_EQ(dw0 & 0x32000000u, 0x32000000u);   // FS, LS, station address
    EXPECT_EQ(memcmp(rig.ram(0x60000), f.data(), 300), 0);
    // EOR took it back to the first descriptor, which the guest has not returned.
    EXPECT_EQ(rig.inject(f), 300);
    EXPECT_EQ(rig.inw(0x3e) & 0x10, 0x10);
    EXPECT_EQ(rig.inl(0x4c), 1u);
}

// Without an end-of-ring bit the receive index runs past 63: that state
// loads too.
TEST_F(Rtl8139CplusTest, ReceiveIndexPastTheRingLoads)
{
    // All 65 descriptors share one buffer and none has the end-of-ring bit, so 64 frames use
    // descriptors 0 to 63 and leave the index at 64.
    for (uint32_t n = 0; n < 65; n++) {
        uint8_t *d = rig.ram(kRxRing + 16 * n);
        put32(d, 0x80000000u | 1536);
        put32(d + 8, 0x60000);
    }
    std::vector<uint8_t> f = test_frame(kMac, 100);
    for (int i = 0; i < 64; i++)
        ASSERT_EQ(rig.inject(f), 100);
    std::vector<uint8_t> saved = save_section("rtl8139");
    EXPECT_EQ(load_section("rtl8139", saved, 4), 0);
    EXPECT_EQ(save_section("rtl8139"), saved);
    EXPECT_EQ(rig.inject(f), 100);   // into descriptor 64
    // A cleared own bit here shows that the index survived the load; an index put back to 0 would
    // have met a descriptor already used.
    EXPECT_EQ(le32(rig.ram(kRxRing + 16 * 64)) & 0x80000000u, 0u);
}

TEST_F(Rtl8139Test, CraftedLoadsAreRefused)
{
    std::vector<uint8_t> saved = save_section("rtl8139");
    ASSERT_EQ(load_section("rtl8139", saved, 4), 0);
    EXPECT_EQ(save_section("rtl8139"), saved);
    EXPECT_EQ(load_section("rtl8139", saved, 5), -22);
    // The card's own fields take the last 366 bytes, so their start is found from the end,
    // whatever the length of the PCI block before them. The offsets below depend on this layout
    // and must change with it.
    size_t pci = saved.size() - 366;
    struct Case {
        const char *what;
        size_t off;
        uint32_t value;
        int width;
    } cases[] = {
        {"ring size 0", pci + 50, 0, 4},
        {"ring size not a power of two", pci + 50, 12345, 4},
        {"read pointer past the ring", pci + 54, 8192, 4},
        {"write pointer past the ring", pci + 58, 9000, 4},
        {"transmit slot 4", pci + 117, 4, 4},
        {"EEPROM address 64", pci + 273, 64, 1},
    };
    for (const Case &c : cases) {
        // Each case damages a fresh copy, so a refusal can only come from that one field.
        std::vector<uint8_t> bad = saved;
        // Fields are stored high byte first: 8192 in 4 bytes becomes 00 00 20 00.
        for (int i = 0; i < c.width; i++)
            bad[c.off + (size_t)i] = (uint8_t)(c.value >> (8 * (c.width - 1 - i)));
        EXPECT_EQ(load_section("rtl8139", bad, 4), -22) << c.what;
    }
    // The refused loads must also leave the running card's saved state as it was.
    EXPECT_EQ(save_section("rtl8139"), saved);
}

}  // namespace
