// PCnet through its I/O window in the 32-bit software style: reset values,
// initialisation, receive into one or more descriptors, transmit, and rings,
// chains and saved states that would overrun the chip's buffers.
#include <gtest/gtest.h>

#include <cstring>

#include "tests/nic/nic_fixture.h"

namespace {

const uint8_t kMac[6] = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
const uint8_t kBroadcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
constexpr uint32_t kInit = 0x1000, kRx = 0x2000, kTx = 0x3000;

uint16_t le16(const uint8_t *p) { return (uint16_t)(p[0] | p[1] << 8); }
void put16(uint8_t *p, uint16_t v) { p[0] = (uint8_t)v; p[1] = (uint8_t)(v >> 8); }
void put32(uint8_t *p, uint32_t v) { put16(p, (uint16_t)v); put16(p + 2, (uint16_t)(v >> 16)); }

class PcnetTest : public ::testing::Test {
protected:
    NicRig rig;
    void SetUp() override { rig.create("pcnet"); }
    void TearDown() override { rig.destroy(); }

    uint16_t csr(uint32_t n)
    {
        rig.outw(0x12, n);
        return rig.inw(0x10);
    }
    void csr(uint32_t n, uint32_t v)
    {
        rig.outw(0x12, n);
        rig.outw(0x10, v);
    }
    void bcr(uint32_t n, uint32_t v)
    {
        rig.outw(0x12, n);
        rig.outw(0x16, v);
    }
    // 32-bit style, rings of 2^rlen and 2^tlen descriptors, started.
    void start(int rlen = 2, int tlen = 2)
    {
        bcr(20, 2);
        uint8_t *b = rig.ram(kInit);
        memset(b, 0, 28);
        b[2] = (uint8_t)(rlen << 4);
        b[3] = (uint8_t)(tlen << 4);
        memcpy(b + 4, kMac, 6);
        put32(b + 20, kRx);
        put32(b + 24, kTx);
        csr(1, kInit & 0xffff);
        csr(2, kInit >> 16);
        csr(0, 0x0001);
        ASSERT_EQ(csr(0) & 0x0100, 0x0100);   // IDON
        csr(0, 0x0142);                        // STRT, INEA, acknowledge IDON
    }
    void rx_desc(int n, uint32_t addr, int len, bool own = true)
    {
        uint8_t *d = rig.ram(kRx + 16 * (uint32_t)n);
        put32(d, addr);
        put16(d + 4, (uint16_t)(0xf000 | (-len & 0x0fff)));
        put16(d + 6, own ? 0x8000 : 0);
        put32(d + 8, 0);
    }
    uint16_t rx_status(int n) { return le16(rig.ram(kRx + 16 * (uint32_t)n + 6)); }
    uint16_t rx_mcnt(int n) { return le16(rig.ram(kRx + 16 * (uint32_t)n + 8)) & 0xfff; }
    void tx_desc(int n, uint32_t addr, int len, uint16_t status)
    {
        uint8_t *d = rig.ram(kTx + 16 * (uint32_t)n);
        put32(d, addr);
        put16(d + 4, (uint16_t)(0xf000 | (-len & 0x0fff)));
        put16(d + 6, status);
        put32(d + 8, 0);
    }
};

TEST_F(PcnetTest, ResetValuesAndPromChecksum)
{
    EXPECT_EQ(csr(0), 0x0004);
    EXPECT_EQ(csr(88), 0x1003);
    EXPECT_EQ(csr(89), 0x0262);
    uint8_t prom[16];
    for (uint32_t i = 0; i < 16; i++)
        prom[i] = rig.inb(i);
    EXPECT_EQ(memcmp(prom, kMac, 6), 0);
    EXPECT_EQ(prom[14], 0x57);
    uint16_t sum = 0;
    for (int i = 0; i < 16; i++)
        sum = (uint16_t)(sum + (i == 12 || i == 13 ? 0 : prom[i]));
    EXPECT_EQ(le16(prom + 12), sum);
    // STOP with STRT and INIT keeps only STOP.
    csr(0, 0x0007);
    EXPECT_EQ(csr(0) & 0x0007, 0x0004);
    // A dword write to the data port selects dword mode and writes nothing.
    rig.outw(0x12, 3);
    rig.outl(0x10, 0x1234);
    EXPECT_EQ(rig.inw(0x10), 0xffff);     // word access no longer answers
    rig.outl(0x14, 3);
    EXPECT_EQ(rig.inl(0x10), 0u);
}

TEST_F(PcnetTest, InitRingLengthCodes)
{
    start(9, 3);
    EXPECT_EQ(csr(76), 512);
    EXPECT_EQ(csr(78), 8);
    EXPECT_EQ(csr(6), 0x3900);
    EXPECT_EQ(csr(0) & 0x0034, 0x0030);   // TXON, RXON, not stopped
}

TEST_F(PcnetTest, ShortFrameReceivedWithMessageCount)
{
    start();
    rx_desc(0, 0x10000, 1536);
    std::vector<uint8_t> f = test_frame(kMac, 42);
    EXPECT_EQ(rig.inject(f), 42);
    EXPECT_EQ(rx_status(0) & 0x8300, 0x0300);   // handed back, STP, ENP
    EXPECT_EQ(rx_status(0) & 0x0040, 0x0040);   // PAM
    EXPECT_EQ(rx_mcnt(0), 64);
    EXPECT_EQ(memcmp(rig.ram(0x10000), f.data(), 42), 0);
    EXPECT_EQ(rig.ram(0x10000)[50], 0);
    EXPECT_EQ(csr(0) & 0x0480, 0x0480);         // RINT, INTR
    EXPECT_EQ(rig.irq_level, 1);
}

TEST_F(PcnetTest, LongFrameChainsIntoNextDescriptors)
{
    start();
    rx_desc(0, 0x10000, 512);
    rx_desc(1, 0x11000, 512);
    rx_desc(2, 0x12000, 512, false);
    std::vector<uint8_t> f = test_frame(kBroadcast, 1400);
    EXPECT_EQ(rig.inject(f), 1400);
    EXPECT_EQ(memcmp(rig.ram(0x10000), f.data(), 512), 0);
    EXPECT_EQ(memcmp(rig.ram(0x11000), f.data() + 512, 512), 0);
    EXPECT_EQ(rx_status(0) & 0x8200, 0x0200);
    EXPECT_EQ(rx_status(1) & 0xdc00, 0x5400);   // ERR, OFLO, BUFF, OWN clear
    // With a third buffer the rest fits and the last one ends the frame.
    rx_desc(0, 0x10000, 512);
    rx_desc(1, 0x11000, 512);
    rx_desc(2, 0x12000, 512);
    rx_desc(3, 0x13000, 512);
    csr(0, 0x0004);
    start();
    EXPECT_EQ(rig.inject(f), 1400);
    EXPECT_EQ(memcmp(rig.ram(0x12000), f.data() + 1024, 376), 0);
    EXPECT_EQ(rx_status(2) & 0xc100, 0x0100);
    EXPECT_EQ(rx_mcnt(2), 1404);
}

TEST_F(PcnetTest, TransmitChainAndItsLimits)
{
    start();
    std::vector<uint8_t> f = test_frame(kBroadcast, 300);
    memcpy(rig.ram(0x20000), f.data(), 300);
    tx_desc(0, 0x20000, 100, 0x8200);            // OWN, STP
    tx_desc(1, 0x20000 + 100, 200, 0x8100);      // OWN, ENP
    csr(0, 0x0048);                              // TDMD
    ASSERT_EQ(rig.sent.size(), 1u);
    EXPECT_EQ(rig.sent[0], f);
    EXPECT_EQ(rx_status(0), 0);                  // receive ring untouched
    EXPECT_EQ(le16(rig.ram(kTx + 6)) & 0x8000, 0);
    EXPECT_EQ(csr(0) & 0x0200, 0x0200);          // TINT

    // A chain of three 2000-byte buffers passes the 4096-byte buffer: cut.
    csr(0, 0x0004);
    start();
    tx_desc(0, 0x20000, 2000, 0x8200);
    tx_desc(1, 0x20000, 2000, 0x8000);
    tx_desc(2, 0x20000, 2000, 0x8000);
    tx_desc(3, 0x20000, 2000, 0x8100);
    csr(0, 0x0048);
    EXPECT_EQ(rig.sent.size(), 1u);
    const uint8_t *first = rig.ram(kTx);
    EXPECT_EQ(le16(first + 6) & 0xc000, 0x4000);               // ERR, OWN clear
    EXPECT_EQ(le16(first + 10) & 0xc000, 0xc000);              // BUFF, UFLO
    for (int i = 1; i < 4; i++)
        EXPECT_EQ(le16(rig.ram(kTx + 16 * (uint32_t)i) + 6) & 0x8000, 0) << i;
}

TEST_F(PcnetTest, RingsAndFramesBeyondTheLimits)
{
    start();
    rx_desc(0, 0x10000, 1536);
    // Receive ring length 0 (written while stopped): the walk ends, the frame is missed.
    csr(0, 0x0004);
    csr(76, 0);
    csr(0, 0x0042);
    EXPECT_EQ(rig.inject(test_frame(kMac, 100)), 100);
    EXPECT_EQ(csr(0) & 0x1000, 0x1000);
    EXPECT_EQ(csr(112), 1);
    // Transmit ring length 0: nothing is walked.
    csr(0, 0x0004);
    csr(78, 0);
    csr(0, 0x0042);
    tx_desc(0, 0x20000, 100, 0x8300);
    csr(0, 0x0048);
    EXPECT_TRUE(rig.sent.empty());
    // A frame above 4092 bytes does not fit the staging buffer.
    csr(0, 0x0004);
    start();
    rx_desc(0, 0x10000, 0);                     // a 4096-byte buffer
    EXPECT_EQ(rig.inject(test_frame(kMac, 4093)), 4093);
    EXPECT_EQ(rx_status(0) & 0x8000, 0x8000);
    EXPECT_EQ(csr(112), 2);             // missed-frame count since the last reset
    EXPECT_EQ(rig.inject(test_frame(kMac, 4092)), 4092);
    EXPECT_EQ(rx_status(0) & 0x8300, 0x0300);
}

TEST_F(PcnetTest, CraftedLoadsAreRefused)
{
    start();
    std::vector<uint8_t> saved = save_section("pcnet");
    ASSERT_EQ(load_section("pcnet", saved, 2), 0);
    EXPECT_EQ(load_section("pcnet", saved, 3), -22);
    // After the PCI block: 5 words, PROM, 128 CSRs, 32 BCRs, reference time,
    // then the transmit and receive positions.
    size_t pci = saved.size() - (20 + 16 + 256 + 64 + 8 + 8 + 4096 + 4 + 8);
    struct Case {
        const char *what;
        size_t off;
        uint32_t value;
        int width;
    } cases[] = {
        {"register address 200", pci, 200, 4},
        {"transmit position past the buffer", pci + 36 + 256 + 64 + 8, 5000, 4},
        {"transmit position -2", pci + 36 + 256 + 64 + 8, 0xfffffffe, 4},
    };
    for (const Case &c : cases) {
        std::vector<uint8_t> bad = saved;
        for (int i = 0; i < c.width; i++)
            bad[c.off + (size_t)i] = (uint8_t)(c.value >> (8 * (c.width - 1 - i)));
        EXPECT_EQ(load_section("pcnet", bad, 2), -22) << c.what;
    }
}

// A stopped card takes any ring length and counter from the guest: its
// state with such values loads.
TEST_F(PcnetTest, GuestWrittenRingRegistersLoad)
{
    csr(0, 0x0004);   // STOP
    csr(76, 1024);
    csr(78, 0xffff);
    csr(72, 2000);
    csr(74, 0);
    std::vector<uint8_t> saved = save_section("pcnet");
    EXPECT_EQ(load_section("pcnet", saved, 2), 0);
    EXPECT_EQ(save_section("pcnet"), saved);
    EXPECT_EQ(csr(76), 1024);
    EXPECT_EQ(csr(72), 2000);
}

}  // namespace
