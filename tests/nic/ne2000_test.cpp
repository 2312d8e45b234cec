// NE2000 on PCI, driven through its ports: address PROM, receive ring layout
// and wrap, address filter, transmit, and rings or saved states that point
// outside the card's memory.
#include <gtest/gtest.h>

#include <cstring>

#include "tests/nic/nic_fixture.h"

namespace {

const uint8_t kMac[6] = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
const uint8_t kBroadcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

class Ne2000Test : public ::testing::Test {
protected:
    NicRig rig;
    void SetUp() override { rig.create("ne2k_pci"); }
    void TearDown() override { rig.destroy(); }

    void page(int p, int extra = 0x22) { rig.outb(0, (uint32_t)(p << 6 | extra)); }
    void dma_setup(uint32_t addr, uint32_t count, uint32_t cmd)
    {
        page(0);
        rig.outb(0x08, addr & 0xff);
        rig.outb(0x09, addr >> 8);
        rig.outb(0x0a, count & 0xff);
        rig.outb(0x0b, count >> 8);
        rig.outb(0, cmd);
    }
    std::vector<uint8_t> dma_read(uint32_t addr, uint32_t count)
    {
        dma_setup(addr, count, 0x0a);
        std::vector<uint8_t> out;
        for (uint32_t i = 0; i < count; i++)
            out.push_back(rig.inb(0x10));
        return out;
    }
    void dma_write(uint32_t addr, const std::vector<uint8_t> &bytes)
    {
        dma_setup(addr, (uint32_t)bytes.size(), 0x12);
        for (uint8_t b : bytes)
            rig.outb(0x10, b);
    }
    // Ring pages [start, stop), boundary and current page; started.
    void ring(int start, int stop, int boundary, int curpag, int rxcr = 0x04)
    {
        page(0, 0x21);
        rig.outb(0x01, (uint32_t)start);
        rig.outb(0x02, (uint32_t)stop);
        rig.outb(0x03, (uint32_t)boundary);
        rig.outb(0x0c, (uint32_t)rxcr);
        page(1, 0x21);
        rig.outb(0x07, (uint32_t)curpag);
        page(0, 0x22);
    }
    uint8_t isr()
    {
        page(0);
        return rig.inb(0x07);
    }
};

TEST_F(Ne2000Test, PromReadByRemoteDmaAfterCreationAndReset)
{
    EXPECT_EQ(rig.inb(0x07), 0x80);   // reset bit until a command without stop
    for (int pass = 0; pass < 2; pass++) {
        std::vector<uint8_t> prom = dma_read(0, 32);
        for (int i = 0; i < 6; i++) {
            EXPECT_EQ(prom[2 * i], kMac[i]);
            EXPECT_EQ(prom[2 * i + 1], kMac[i]);
        }
        // Bytes 6-13 are not rebuilt by a reset: zero only after creation.
        for (int i = 12; i < 28 && pass == 0; i++)
            EXPECT_EQ(prom[i], 0) << i;
        for (int i = 28; i < 32; i++)
            EXPECT_EQ(prom[i], 0x57);
        EXPECT_EQ(isr() & 0x80, 0);
        rig.inb(0x1f);
        EXPECT_EQ(rig.inb(0x07) & 0x80, 0x80);
    }
    // Words with 16-bit transfers; unbacked memory reads all ones.
    page(0);
    rig.outb(0x0e, 0x01);
    dma_setup(0, 2, 0x0a);
    EXPECT_EQ(rig.inw(0x10), kMac[0] | kMac[0] << 8);
    dma_setup(0x2000, 2, 0x0a);
    EXPECT_EQ(rig.inw(0x10), 0xffff);
    EXPECT_EQ(rig.inl(0x10), 0xffffffffu);
}

TEST_F(Ne2000Test, RegisterQuirks)
{
    page(0);
    rig.outb(0x07, 0xff);
    EXPECT_EQ(rig.inb(0x07), 0x00);   // a command without stop cleared the reset bit first
    rig.inb(0x1f);
    rig.outb(0x07, 0xff);
    EXPECT_EQ(rig.inb(0x07), 0x80);   // not clearable by a write
    // A remote read with no count completes at once.
    dma_setup(0x4000, 0, 0x0a);
    EXPECT_EQ(rig.inb(0x07) & 0x40, 0x40);
    EXPECT_EQ(rig.inb(0x0a), 0x50);
    EXPECT_EQ(rig.inb(0x0b), 0x43);
}

TEST_F(Ne2000Test, ShortFrameStoredAsSixtyPlusHeader)
{
    ring(0x46, 0x80, 0x46, 0x47);
    page(0);
    rig.outb(0x0f, 0x01);
    std::vector<uint8_t> f = test_frame(kMac, 20);
    EXPECT_EQ(rig.inject(f), 20);
    EXPECT_EQ(rig.irq_level, 1);
    std::vector<uint8_t> h = dma_read(0x4700, 64);
    EXPECT_EQ(h[0], 0x01);
    EXPECT_EQ(h[1], 0x48);              // one page used
    EXPECT_EQ(h[2] | h[3] << 8, 64);
    EXPECT_EQ(std::vector<uint8_t>(h.begin() + 4, h.begin() + 24), f);
    EXPECT_EQ(h[24 + 10], 0);           // padding
    page(1);
    EXPECT_EQ(rig.inb(0x07), 0x48);
}

TEST_F(Ne2000Test, FullSizeFrameWrapsAtRingEnd)
{
    ring(0x40, 0x80, 0x60, 0x7e, 0x10);
    std::vector<uint8_t> f = test_frame(kBroadcast, 1514);
    EXPECT_EQ(rig.inject(f), 1514);
    std::vector<uint8_t> h = dma_read(0x7e00, 4);
    EXPECT_EQ(h[0], 0x21);              // broadcast destination
    EXPECT_EQ(h[1], 0x44);              // six pages, wrapped to the start
    EXPECT_EQ(h[2] | h[3] << 8, 1518);
    std::vector<uint8_t> tail = dma_read(0x7e04, 0x200 - 4);
    EXPECT_EQ(std::vector<uint8_t>(f.begin(), f.begin() + 508), tail);
    std::vector<uint8_t> head = dma_read(0x4000, 1514 - 508);
    EXPECT_EQ(std::vector<uint8_t>(f.begin() + 508, f.end()), head);
}

TEST_F(Ne2000Test, AddressFilter)
{
    ring(0x46, 0x80, 0x46, 0x47, 0x08);
    // PAR registers alone do not take a frame.
    const uint8_t other[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    page(1);
    for (int i = 0; i < 6; i++)
        rig.outb(1 + (uint32_t)i, other[i]);
    page(0);
    EXPECT_EQ(rig.inject(test_frame(other, 60)), 60);
    EXPECT_EQ(rig.inject(test_frame(kBroadcast, 60)), 60);   // no accept-broadcast
    const uint8_t group[6] = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x01};
    EXPECT_EQ(rig.inject(test_frame(group, 60)), 60);        // its hash bit is clear
    EXPECT_EQ(isr() & 0x01, 0);
    page(1);
    for (int i = 0; i < 8; i++)
        rig.outb(8 + (uint32_t)i, 0xff);
    page(0);
    rig.inject(test_frame(group, 60));
    EXPECT_EQ(isr() & 0x01, 0x01);
    // A frame too short to hold a destination is not read past its end.
    uint8_t tiny[3] = {1, 2, 3};
    EXPECT_EQ(rig.inject(tiny, 3), 3);
}

TEST_F(Ne2000Test, TransmitFromCardMemory)
{
    page(0);
    std::vector<uint8_t> f = test_frame(kBroadcast, 60);
    dma_write(0x4000, f);
    rig.outb(0x04, 0xc0);               // lowered by 32 KB to 0x4000
    rig.outb(0x05, 60);
    rig.outb(0x06, 0);
    rig.outb(0, 0x26);
    ASSERT_EQ(rig.sent.size(), 1u);
    EXPECT_EQ(rig.sent[0], f);
    EXPECT_EQ(isr() & 0x02, 0x02);
    EXPECT_EQ(rig.inb(0x04), 0x01);
    // A frame that would reach past the memory is not sent, but completes.
    rig.outb(0x07, 0x02);
    rig.outb(0x04, 0xbf);
    rig.outb(0x05, 0x00);
    rig.outb(0x06, 0x02);
    rig.outb(0, 0x26);
    EXPECT_EQ(rig.sent.size(), 1u);
    EXPECT_EQ(isr() & 0x02, 0x02);
}

TEST_F(Ne2000Test, HostileRingsStoreNothing)
{
    struct Case {
        int start, stop, boundary, curpag;
    } cases[] = {
        {0x00, 0x80, 0x10, 0x00},   // ring over the PROM
        {0x40, 0xff, 0x40, 0xf0},   // ring end past 48 KB
        {0x80, 0x40, 0x80, 0x80},   // start above stop
        {0x60, 0x60, 0x60, 0x60},   // empty ring
        {0x40, 0x80, 0x40, 0x90},   // current page outside the ring
        {0x40, 0x80, 0x41, 0x40},   // one free page only
    };
    std::vector<uint8_t> prom = dma_read(0, 32);
    for (const Case &c : cases) {
        ring(c.start, c.stop, c.boundary, c.curpag);
        EXPECT_EQ(rig.nd->vc->accepts_frames(rig.nd->vc), 0) << c.start << "/" << c.stop;
        EXPECT_EQ(rig.inject(test_frame(kMac, 1514)), -1) << c.start << "/" << c.stop;
        EXPECT_EQ(dma_read(0, 32), prom);
        page(1);
        EXPECT_EQ(rig.inb(0x07), c.curpag);
    }
    // A stopped card takes frames and drops them.
    page(0, 0x21);
    EXPECT_EQ(rig.nd->vc->accepts_frames(rig.nd->vc), 1);
    EXPECT_EQ(rig.inject(test_frame(kMac, 60)), -1);
}

TEST_F(Ne2000Test, SavedStateRoundTripAndCraftedLoads)
{
    ring(0x46, 0x80, 0x46, 0x47);
    rig.inject(test_frame(kMac, 100));
    std::vector<uint8_t> saved = save_section("ne2000");
    // A load into the same card gives back the same bytes.
    ASSERT_EQ(load_section("ne2000", saved, 3), 0);
    EXPECT_EQ(save_section("ne2000"), saved);
    EXPECT_EQ(load_section("ne2000", saved, 4), -22);
    // Offsets after the PCI block: rxcr, cmd, then start and stop (be32).
    size_t pci_len = saved.size() - (2 + 8 + 3 + 4 + 4 + 4 + 4 + 6 + 1 + 8 + 4 + 49152);
    std::vector<uint8_t> bad = saved;
    bad[pci_len + 2 + 1] = 0x02;        // start = 0x20000
    EXPECT_EQ(load_section("ne2000", bad, 3), -22);
    bad = saved;
    bad[pci_len + 6 + 3] = 0x01;        // stop not a page multiple
    EXPECT_EQ(load_section("ne2000", bad, 3), -22);
    std::vector<uint8_t> cut(saved.begin(), saved.end() - 100);
    EXPECT_EQ(load_section("ne2000", cut, 3), -22);
    EXPECT_EQ(save_section("ne2000"), saved);   // refused loads changed nothing
}

}  // namespace
