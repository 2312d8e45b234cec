// e1000 through its register window: EEPROM, PHY, interrupt causes, the
// receive filter and ring, the transmit ring with checksum offload, TCP
// segmentation (checked by tshark on a capture) and VLAN tags, ring walks
// the guest set up wrongly, link changes and the saved state.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "tests/nic/nic_fixture.h"
#include "tests/support/test_support.h"

namespace {

// rx_ring programs kMac into the first receive address and the EEPROM test expects to find it
// there. kOther differs in its last three bytes, so the filter does not match it.
const uint8_t kMac[6] = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
const uint8_t kOther[6] = {0x52, 0x54, 0x00, 0x99, 0x99, 0x99};
constexpr uint32_t kMmio = 0xf0000000;

// Offsets inside the register window, not absolute addresses; the window itself is mapped at
// kMmio.
enum : uint32_t {
    CTRL = 0x0, STATUS = 0x8, EECD = 0x10, EERD = 0x14, MDIC = 0x20, VET = 0x38, ICR = 0xc0,
    ICS = 0xc8, IMS = 0xd0, IMC = 0xd8, RCTL = 0x100, TCTL = 0x400, RDBAL = 0x2800, RDLEN = 0x2808,
    RDH = 0x2810, RDT = 0x2818, TDBAL = 0x3800, TDLEN = 0x3808, TDH = 0x3810, TDT = 0x3818,
    GPRC = 0x4074, GPTC = 0x4080, TPT = 0x40d4, RA = 0x5400, MTA = 0x5200,
};
// Guest RAM layout. Receive buffers are 2048 bytes apart, so only the first 96 of them (0x30000 /
// 2048) lie below TXBUF; a test that fills more than that and also transmits would mix the two.
enum : uint32_t { RXRING = 0x10000, TXRING = 0x20000, RXBUF = 0x30000, TXBUF = 0x60000 };

// These helpers work byte by byte, so they need no alignment and give the same result on a host of
// either byte order. le32 widens to unsigned before shifting, since the top half can reach bit 31.
uint16_t le16(const uint8_t *p) { return (uint16_t)(p[0] | p[1] << 8); }
uint32_t le32(const uint8_t *p) { return le16(p) | (uint32_t)le16(p + 2) << 16; }
void put16(uint8_t *p, uint32_t v) { p[0] = (uint8_t)v; p[1] = (uint8_t)(v >> 8); }
void put32(uint8_t *p, uint32_t v) { put16(p, v); put16(p + 2, v >> 16); }
uint16_t be16(const uint8_t *p) { return (uint16_t)(p[0] << 8 | p[1]); }

// Gives each test a fresh e1000 with BAR 0 mapped. Tests use rx_ring or tx_ring to get an enabled,
// idle ring, place descriptors and data in guest RAM, then inject a frame or move TDT and look at
// registers, RAM and rig.sent.
class E1000Test : public ::testing::Test {
protected:
    NicRig rig;
    void SetUp() override
    {
        rig.create("e1000", 1);
        rig.map_mem_bar(0, kMmio);
    }
    void TearDown() override { rig.destroy(); }

    // n receive descriptors, each with a 2 KiB buffer (or none).
    void rx_ring(unsigned n, bool buffers = true)
    {
        // Clearing the whole descriptor also wipes the status byte, so a DD bit seen later comes
        // from this run. The upper half of the buffer address stays 0.
        for (unsigned i = 0; i < n; i++) {
            uint8_t *d = rig.ram(RXRING + 16 * i);
            memset(d, 0, 16);
            put32(d, buffers ? RXBUF + 2048 * i : 0);
        }
        rig.wr32(RDBAL, RXRING);
        rig.wr32(RDLEN, n * 16);
        rig.wr32(RDH, 0);
        rig.wr32(RDT, n - 1);
        // The address goes in low byte first: kMac gives 0x12005452 here and 0x80005634 in the
        // next register, where bit 31 marks the entry valid.
        rig.wr32(RA, kMac[0] | kMac[1] << 8 | kMac[2] << 16 | (uint32_t)kMac[3] << 24);
        rig.wr32(RA + 4, kMac[4] | kMac[5] << 8 | 0x80000000u);
        // The receiver is enabled last, once the ring and the address filter are complete. No size
        // bits are set, which means 2048-byte buffers, the spacing used above.
        rig.wr32(RCTL, 0x2 | 0x8000);   // EN, BAM
    }
    void tx_ring(unsigned n)
    {
        memset(rig.ram(TXRING), 0, 16 * n);
        rig.wr32(TDBAL, TXRING);
        rig.wr32(TDLEN, n * 16);
        // The head is reset before the tail. When a test calls this again the transmitter is
        // already enabled, and a TDT write that differs from the head would start a walk over the
        // ring.
        rig.wr32(TDH, 0);
        rig.wr32(TDT, 0);
        rig.wr32(TCTL, 0x2);
    }
    // Writes one 16-byte descriptor. lower holds the length and command bits; upper holds status
    // in bits 0-7, packet options in bits 8-15 and the VLAN tag in bits 16-31. Context descriptors
    // are written by hand in the tests instead.
    void tx_desc(unsigned i, uint64_t addr_or_ctx, uint32_t lower, uint32_t upper)
    {
        uint8_t *d = rig.ram(TXRING + 16 * i);
        put32(d, (uint32_t)addr_or_ctx);
        put32(d + 4, (uint32_t)(addr_or_ctx >> 32));
        put32(d + 8, lower);
        put32(d + 12, upper);
    }
    // Bit 0 starts the read. The answer has the done flag in bit 4 and the data in the upper 16
    // bits, so the int can be negative; callers cast it back to uint32_t before shifting.
    int eerd(unsigned word)
    {
        rig.wr32(EERD, word << 8 | 1);
        return (int)rig.rd32(EERD);
    }
};

TEST_F(E1000Test, EepromSumsToBabaAndEerdEndsAtWord63)
{
    uint16_t sum = 0;
    for (unsigned i = 0; i < 64; i++) {
        uint32_t v = (uint32_t)eerd(i);
        EXPECT_TRUE(v & 0x10) << i;
        // The sum wraps at 16 bits, as the EEPROM checksum rule requires.
        sum = (uint16_t)(sum + (v >> 16));
    }
    EXPECT_EQ(sum, 0xbaba);
    EXPECT_EQ((uint32_t)eerd(0) >> 16, kMac[0] | kMac[1] << 8u);
    EXPECT_EQ((uint32_t)eerd(64), 64u << 8 | 0x10);   // done, no data

    // The bit-serial path gives the same word 1.
    auto eecd = [&](uint32_t v) { rig.wr32(EECD, v); };
    // EECD bits: 0x1 is the clock, 0x2 chip select, 0x4 data in, 0x8 data out. Chip select stays
    // high for the whole exchange, since dropping it would end the command.
    eecd(0x2);
    // Nine bits, 1 1000 0001 in binary: 110 for start and READ, then the six address bits 000001.
    // They go out highest first, each set up with the clock low and taken on its rising edge.
    uint32_t bits = 0x6u << 6 | 1;   // start, READ, address 1
    for (int i = 8; i >= 0; i--) {
        uint32_t di = (bits >> i) & 1 ? 0x4 : 0;
        eecd(0x2 | di);
        eecd(0x3 | di);
    }
    int word = 0;
    for (int i = 0; i < 16; i++) {
        eecd(0x2);
        eecd(0x3);
        // Data out is sampled after each rising edge, highest bit first; the result should be
        // 0x1200.
        word = word << 1 | ((rig.rd32(EECD) >> 3) & 1);
    }
    EXPECT_EQ(word, kMac[2] | kMac[3] << 8);
}

TEST_F(E1000Test, InterruptCausesAndNarrowAccesses)
{
    rig.wr32(ICS, 0);
    EXPECT_EQ(rig.rd32(ICR), 0u) << "bit 31 only comes with another cause";
    // 0xd2 is the upper half of IMS, so the 16-bit write must land in bits 16-31 and leave the
    // lower half 0.
    rig.wr16(0xd2, 0x1234);
    EXPECT_EQ(rig.rd32(IMS), 0x12340000u);
    rig.wr32(IMC, 0xffffffff);
    rig.wr32(IMS, 0x80);
    rig.wr32(ICS, 0x80);
    EXPECT_EQ(rig.irq_level, 1);
    // Bit 31 reports that an interrupt is asserted. Reading ICR clears the causes, which is why
    // the line drops and the second read gives 0.
    EXPECT_EQ(rig.rd32(ICR), 0x80000080u);
    EXPECT_EQ(rig.irq_level, 0);
    EXPECT_EQ(rig.rd32(ICR), 0u);

    rig.wr32(IMS, 0x200);
    // MDIC takes the operation in bits 26 (write) and 27 (read), the PHY number from bit 21, the
    // register from bit 16 and data in the low 16. Bit 28 in the answer means ready, bit 30 error.
    rig.wr32(MDIC, 1u << 27 | 1u << 21 | 2u << 16);   // read PHY 1 register 2
    uint32_t v = rig.rd32(MDIC);
    EXPECT_EQ(v & 0xffff, 0x0141u);
    EXPECT_TRUE(v & (1u << 28));
    EXPECT_FALSE(v & (1u << 30));
    EXPECT_EQ(rig.irq_level, 1);   // MDAC
    rig.wr32(MDIC, 1u << 27 | 2u << 21 | 2u << 16);   // PHY 2: nobody there
    // The failed read leaves the previous answer in place, PHY 1 fields included, and only adds
    // the error bit.
    EXPECT_EQ(rig.rd32(MDIC), v | 1u << 30);
    rig.wr32(MDIC, 1u << 26 | 1u << 21 | 1u << 16 | 0x1234);   // status is read-only
    EXPECT_TRUE(rig.rd32(MDIC) & (1u << 30));
    EXPECT_EQ(rig.rd32(ICR) & 0x200, 0x200u);

    rx_ring(8);
    rig.inject(test_frame(kMac, 64));
    rig.inject(test_frame(kMac, 64));
    EXPECT_EQ(rig.rd8(GPRC), 2u);
    EXPECT_EQ(rig.rd32(GPRC), 0u) << "a byte read clears the whole counter";
    EXPECT_EQ(rig.rd32(0x5b54), 0u);   // past the last register
}

TEST_F(E1000Test, ReceiveStoresTheFrameAndRaisesThresholdCauses)
{
    rx_ring(256);
    rig.wr32(RDT, 3);   // three free descriptors after this frame's
    rig.wr32(IMS, 0xff);
    std::vector<uint8_t> f = test_frame(kMac, 100);
    // The result and the stored length count four bytes of frame checksum on top of the 100 sent,
    // so only the first 100 bytes are compared below.
    EXPECT_EQ(rig.inject(f), 104);
    const uint8_t *d = rig.ram(RXRING);
    EXPECT_EQ(le16(d + 8), 104);
    EXPECT_EQ(d[12], 0x07);   // DD, EOP, IXSM
    EXPECT_EQ(memcmp(rig.ram(RXBUF), f.data(), 100), 0);
    EXPECT_EQ(rig.rd32(RDH), 1u);
    uint32_t icr = rig.rd32(ICR);
    // RXDMT0 is due because RDH is now 1 and RDT 3, a distance far below half of the 256
    // descriptors, the threshold that RDMTS 0 selects.
    EXPECT_EQ(icr & 0x90, 0x90u);   // RXT0 and RXDMT0

    // BSEX with BSIZE 0 is 2048 bytes: larger frames are refused, counted nowhere.
    rig.wr32(RCTL, 0x2 | 0x8000 | 1u << 25);
    std::vector<uint8_t> big = test_frame(kMac, 2049);
    EXPECT_EQ(rig.inject(big), -1);
    EXPECT_EQ(rig.rd32(RDH), 1u);
    EXPECT_EQ(rig.rd32(GPRC), 1u);
}

TEST_F(E1000Test, FilterAndVlanStripping)
{
    rx_ring(8);
    // A filtered frame returns its own size, 80; a stored one returns four more. The return value
    // alone tells the two apart.
    EXPECT_EQ(rig.inject(test_frame(kOther, 80)), 80) << "consumed, not stored";
    EXPECT_EQ(rig.rd32(RDH), 0u);
    // Multicast table: MO 0 takes bits 4-15 of the last two bytes.
    uint8_t group[6] = {0x01, 0x00, 0x5e, 0x00, 0x10, 0x20};
    // For this group the last two bytes give 0x2010, so h is 0x201: word 16 of the table, bit 1.
    uint32_t h = ((uint32_t)group[5] << 8 | group[4]) >> 4 & 0xfff;
    rig.wr32(MTA + 4 * (h >> 5), 1u << (h & 31));
    EXPECT_EQ(rig.inject(test_frame(group, 80)), 84);
    EXPECT_EQ(rig.rd32(RDH), 1u);

    // Short frames never make the filter read past them.
    rig.wr32(RCTL, 0x2 | 1u << 18);   // VFE
    rig.wr32(VET, 0x8100);
    // Six bytes hold only the destination address, while a VLAN tag would sit at bytes 12-15. The
    // frame still matches kMac and uses descriptor 1, so the tagged frame below lands in
    // descriptor 2.
    std::vector<uint8_t> tiny(kMac, kMac + 6);
    EXPECT_EQ(rig.inject(tiny), 10);

    // This also turns the VLAN filter off again, so the tagged frame needs no entry in the VLAN
    // table.
    rig.wr32(RCTL, 0x2 | 0x8000);
    rig.wr32(CTRL, rig.rd32(CTRL) | 1u << 30);   // VME
    std::vector<uint8_t> tagged = test_frame(kMac, 80);
    tagged.insert(tagged.begin() + 12, {0x81, 0x00, 0x20, 0x05});
    // 80 + 4 bytes of tag - 4 stripped + 4 of checksum gives 84. The tag moves to the descriptor
    // and the buffer holds the untagged frame.
    EXPECT_EQ(rig.inject(tagged), 84);
    const uint8_t *d = rig.ram(RXRING + 32);
    EXPECT_EQ(d[12] & 0x08, 0x08);   // VP
    EXPECT_EQ(le16(d + 14), 0x2005);
    std::vector<uint8_t> plain = test_frame(kMac, 80);
    EXPECT_EQ(memcmp(rig.ram(RXBUF + 2048 * 2), plain.data(), 80), 0);
}

TEST_F(E1000Test, ReceiveRingWalksEndAfterOnePass)
{
    // All descriptors without buffers: each gets DD once, the frame is refused
    // with RXO at the start position.
    rx_ring(8, false);
    // Starting at 3, the walk has to wrap from 7 to 0 and stop on coming back to 3.
    rig.wr32(RDH, 3);
    rig.wr32(RDT, 3);
    EXPECT_EQ(rig.inject(test_frame(kMac, 64)), -1);
    for (unsigned i = 0; i < 8; i++)
        EXPECT_EQ(rig.ram(RXRING + 16 * i)[12], 0x01) << i;
    EXPECT_EQ(rig.rd32(RDH), 3u);
    EXPECT_TRUE(rig.rd32(ICR) & 0x40);

    struct Case {
        const char *what;
        uint32_t rdlen, rdh, rdt;
    } cases[] = {
        {"no ring", 0, 5, 9},
        {"head past the ring", 128, 300, 301},
        {"tail past the ring", 128, 0, 500},
    };
    // A ring length of 128 is 8 descriptors, so these heads and tails cannot be reached by
    // stepping round it. Each ICR read clears RXO, so every case has to raise it anew.
    for (const Case &c : cases) {
        rx_ring(8, false);
        rig.wr32(RDLEN, c.rdlen);
        rig.wr32(RDH, c.rdh);
        rig.wr32(RDT, c.rdt);
        EXPECT_EQ(rig.inject(test_frame(kMac, 64)), -1) << c.what;
        EXPECT_TRUE(rig.rd32(ICR) & 0x40) << c.what;
    }

    // RDH == RDT right after an RDT write is an empty ring, not an overrun.
    rx_ring(8);
    rig.wr32(RDT, 0);
    EXPECT_EQ(rig.inject(test_frame(kMac, 64)), 68);
}

TEST_F(E1000Test, LegacyTransmitAndWriteBack)
{
    tx_ring(8);
    std::vector<uint8_t> f = test_frame(kOther, 60);
    memcpy(rig.ram(TXBUF), f.data(), 60);
    tx_desc(0, TXBUF, 60 | 1u << 24, 0);   // EOP, no RS
    tx_desc(1, TXBUF, 60 | 1u << 24 | 1u << 27, 0);   // EOP, RS
    // Without RS the descriptor must not be written back, so a copy is kept to compare all 16
    // bytes.
    uint8_t before[16];
    memcpy(before, rig.ram(TXRING), 16);
    rig.wr32(TDT, 2);
    ASSERT_EQ(rig.sent.size(), 2u);
    EXPECT_EQ(rig.sent[0], f);
    EXPECT_EQ(memcmp(rig.ram(TXRING), before, 16), 0);
    EXPECT_EQ(rig.ram(TXRING + 16)[12] & 0xf, 0x1);   // DD
    EXPECT_EQ(rig.rd32(ICR) & 0x3, 0x3u);             // TXDW, TXQE
    EXPECT_EQ(rig.rd32(GPTC), 2u);
}

// Frames written to a capture for tshark, which reads back the named fields
// with checksum validation on.
std::vector<std::string> tshark_fields(const std::vector<std::vector<uint8_t>> &frames,
                                       const std::string &fields)
{
    std::string dir = make_temp_dir(), path = dir + "/tx.pcap";
    std::ofstream out(path, std::ios::binary);
    // The pcap file header: magic, format version 2.4 as two 16-bit halves (low half first, so
    // this expects a little-endian host), snapshot length 65535 and link type 1, Ethernet.
    const uint32_t head[6] = {0xa1b2c3d4, 0x00040002, 0, 0, 65535, 1};
    out.write((const char *)head, sizeof head);
    for (const auto &f : frames) {
        const uint32_t rec[4] = {0, 0, (uint32_t)f.size(), (uint32_t)f.size()};
        out.write((const char *)rec, sizeof rec);
        out.write((const char *)f.data(), (std::streamsize)f.size());
    }
    // Closing flushes the file before tshark opens it.
    out.close();
    // Errors from tshark are discarded and its exit status is not looked at, so a failed run shows
    // up as too few lines. Callers therefore assert the row count before indexing.
    RunResult r = run_program("/bin/sh", {"-c", "tshark -r " + path +
                                                " -o ip.check_checksum:TRUE -o tcp.check_checksum:TRUE"
                                                " -T fields -E separator=, " + fields + " 2>/dev/null"});
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < r.out.size()) {
        size_t nl = r.out.find('\n', at);
        // For a last line without a newline, nl is npos and substr takes the rest.
        lines.push_back(r.out.substr(at, nl - at));
        at = nl == std::string::npos ? r.out.size() : nl + 1;
    }
    return lines;
}

// An Ethernet + IPv4 + TCP header (54 bytes), the TCP checksum field holding
// the pseudo-header sum with tcp_len as its length (drivers leave it out for
// segmentation).
std::vector<uint8_t> tso_header(uint32_t seq, uint32_t tcp_len = 0)
{
    std::vector<uint8_t> h(54, 0);
    memcpy(h.data(), kOther, 6);
    memcpy(h.data() + 6, kMac, 6);
    h[12] = 0x08;
    uint8_t *ip = h.data() + 14;
    ip[0] = 0x45;
    ip[4] = 0x12;
    ip[5] = 0x34;   // identification
    ip[8] = 64;
    ip[9] = 6;
    const uint8_t addrs[8] = {10, 0, 2, 15, 10, 0, 2, 2};
    memcpy(ip + 12, addrs, 8);
    uint8_t *tcp = ip + 20;
    tcp[0] = 0x9c;
    tcp[1] = 0x40;
    tcp[2] = 0x1f;
    tcp[3] = 0x90;
    for (int i = 0; i < 4; i++)
        tcp[4 + i] = (uint8_t)(seq >> (24 - 8 * i));
    tcp[12] = 0x50;
    tcp[13] = 0x18 | 0x01;   // ACK, PSH, FIN
    tcp[14] = 0xff;
    uint32_t sum = 0;
    for (int i = 0; i < 8; i += 2)
        sum += (uint32_t)(addrs[i] << 8 | addrs[i + 1]);
    // Adds the protocol number and length, then folds carries back in. The addresses sum to
    // 0x1811, so tcp_len 0 gives 0x1817 and 20 gives 0x182b. The value is stored without
    // complementing it, because the device sums on from it.
    sum += 6 + tcp_len;
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    tcp[16] = (uint8_t)(sum >> 8);
    tcp[17] = (uint8_t)sum;
    return h;
}

TEST_F(E1000Test, SegmentationSendsThreeFramesTsharkAccepts)
{
    tx_ring(16);
    std::vector<uint8_t> hdr = tso_header(1000);
    memcpy(rig.ram(TXBUF), hdr.data(), 54);
    for (int i = 0; i < 4000; i++)
        rig.ram(TXBUF + 0x100)[i] = (uint8_t)(i * 7);
    // Context: IPCSS 14, IPCSO 24, TUCSS 34, TUCSO 50, HDRLEN 54, MSS 1460,
    // PAYLEN 4000, TSE with IP and TCP.
    uint8_t *c = rig.ram(TXRING);
    // IPCSE 33 is the last byte of the IP header (14 + 20 - 1). The TCP end offset of 0 means up
    // to the end of the packet.
    c[0] = 14; c[1] = 24; put16(c + 2, 33); c[4] = 34; c[5] = 50; put16(c + 6, 0);
    put32(c + 8, 4000 | 1u << 29 | 1u << 24 | 1u << 25 | 1u << 26);
    c[12] = 0; c[13] = 54; put16(c + 14, 1460);
    uint32_t popts = (0x1 | 0x2) << 8;   // IXSM, TXSM
    // Header and payload are separate data descriptors; only the second has EOP, so both belong to
    // one packet.
    tx_desc(1, TXBUF, 54 | 1u << 20 | 1u << 29 | 1u << 26, popts);
    tx_desc(2, TXBUF + 0x100, 4000 | 1u << 20 | 1u << 29 | 1u << 26 | 1u << 24, popts);
    rig.wr32(TDT, 3);
    // 4000 bytes at 1460 each make 1460 + 1460 + 1080.
    ASSERT_EQ(rig.sent.size(), 3u);
    EXPECT_EQ(rig.sent[0].size(), 54u + 1460);
    EXPECT_EQ(rig.sent[2].size(), 54u + 4000 - 2 * 1460);
    std::vector<std::string> rows = tshark_fields(
        rig.sent, "-e ip.id -e tcp.seq_raw -e tcp.flags.push -e tcp.flags.fin -e tcp.len "
                  "-e ip.checksum.status -e tcp.checksum.status");
    ASSERT_EQ(rows.size(), 3u) << "tshark read no capture";
    // The IP identification rises by one and the sequence number by 1460 per segment; PSH and FIN
    // may appear only on the last. A trailing 1 is tshark's status for a good checksum.
    EXPECT_EQ(rows[0], "0x1234,1000,0,0,1460,1,1");
    EXPECT_EQ(rows[1], "0x1235,2460,0,0,1460,1,1");
    EXPECT_EQ(rows[2], "0x1236,3920,1,1,1080,1,1");
}

TEST_F(E1000Test, ChecksumOffsetDefaultsAndVlanInsertion)
{
    tx_ring(8);
    std::vector<uint8_t> hdr = tso_header(5, 20);
    hdr[16] = 0;
    hdr[17] = 40;   // IP total length: header and TCP header only
    memcpy(rig.ram(TXBUF), hdr.data(), 54);
    // TUCSO 0 with TCP set: the checksum goes 16 bytes into the TCP header.
    uint8_t *c = rig.ram(TXRING);
    memset(c, 0, 16);
    c[4] = 34;
    put32(c + 8, 1u << 29 | 1u << 24);
    rig.wr32(CTRL, rig.rd32(CTRL) | 1u << 30);   // VME
    rig.wr32(VET, 0x8100);
    // Only TXSM (0x2) is set, so the IP checksum stays unfilled and only the TCP status is queried
    // below. Bit 30 asks for the tag 0x0007 to be inserted, making 54 bytes into 58.
    tx_desc(1, TXBUF, 54 | 1u << 20 | 1u << 29 | 1u << 24 | 1u << 30, 0x2 << 8 | 0x0007u << 16);
    rig.wr32(TDT, 2);
    ASSERT_EQ(rig.sent.size(), 1u);
    const std::vector<uint8_t> &f = rig.sent[0];
    ASSERT_EQ(f.size(), 58u);
    EXPECT_EQ(memcmp(f.data(), kOther, 6), 0);
    EXPECT_EQ(be16(&f[12]), 0x8100);
    EXPECT_EQ(be16(&f[14]), 0x0007);
    std::vector<std::string> rows = tshark_fields(rig.sent, "-e vlan.id -e tcp.checksum.status");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0], "7,1");
}

TEST_F(E1000Test, TransmitWalksAndContextsTheGuestGotWrong)
{
    struct Case {
        const char *what;
        uint32_t tdlen, tdh, tdt;
    } rings[] = {
        {"no ring", 0, 0, 5},
        {"head past the ring", 128, 300, 2},
        {"tail past the ring", 128, 0, 900},
    };
    for (const Case &c : rings) {
        tx_ring(8);
        for (unsigned i = 0; i < 8; i++)
            tx_desc(i, TXBUF, 60 | 1u << 24, 0);
        rig.wr32(TDLEN, c.tdlen);
        rig.wr32(TDH, c.tdh);
        rig.sent.clear();
        rig.wr32(TDT, c.tdt);   // returns: the walk ended
        // Eight is one pass over the ring; a walk that waited for the head to equal an unreachable
        // tail would not return.
        EXPECT_LE(rig.sent.size(), 8u) << c.what;
    }

    // TSO contexts whose segments cannot be built take no data.
    struct Ctx {
        const char *what;
        uint8_t hdrlen;
        uint16_t mss;
    } ctxs[] = {{"segment of 0 bytes", 0, 0}, {"segment past the buffer", 255, 65535}};
    for (const Ctx &x : ctxs) {
        tx_ring(8);
        uint8_t *c = rig.ram(TXRING);
        memset(c, 0, 16);
        put32(c + 8, 3000 | 1u << 29 | 1u << 26 | 1u << 24);
        c[13] = x.hdrlen;
        put16(c + 14, x.mss);
        tx_desc(1, TXBUF, 0xffff | 1u << 20 | 1u << 29 | 1u << 26 | 1u << 24, 0);
        rig.sent.clear();
        rig.wr32(TDT, 2);
        EXPECT_TRUE(rig.sent.empty()) << x.what;
    }

    // Plain data past the 64 KiB frame buffer: that frame is dropped, the
    // next one goes out.
    tx_ring(16);
    // Four pieces make 64000 bytes and still fit; the fifth would bring the frame to 80000. Only
    // that one carries EOP, which ends the dropped frame.
    for (unsigned i = 0; i < 5; i++)
        tx_desc(i, TXBUF, 16000 | (i == 4 ? 1u << 24 : 0), 0);
    tx_desc(5, TXBUF, 60 | 1u << 24, 0);
    rig.sent.clear();
    rig.wr32(TDT, 6);
    ASSERT_EQ(rig.sent.size(), 1u);
    EXPECT_EQ(rig.sent[0].size(), 60u);
}

TEST_F(E1000Test, LinkChangesAndReset)
{
    rig.wr32(IMS, 0x4);
    // The flag is set before the callback, which receives only the client and no new state.
    rig.nd->vc->link_down = 1;
    rig.nd->vc->link_changed(rig.nd->vc);
    EXPECT_EQ(rig.rd32(STATUS) & 0x2, 0u);
    EXPECT_EQ(rig.irq_level, 1);
    // Register 1 is the PHY status register, whose bit 2 is link status.
    rig.wr32(MDIC, 1u << 27 | 1u << 21 | 1u << 16);
    EXPECT_EQ(rig.rd32(MDIC) & 0x4, 0u) << "the PHY shows the link down too";
    EXPECT_EQ(rig.rd32(ICR) & 0x4, 0x4u);
    rig.nd->vc->link_down = 0;
    rig.nd->vc->link_changed(rig.nd->vc);
    EXPECT_EQ(rig.rd32(STATUS) & 0x2, 0x2u);

}

TEST_F(E1000Test, SavedStateRoundTripsAndLoadsAreChecked)
{
    rx_ring(8);
    rig.wr32(RCTL, 0x2 | 0x8000 | 1u << 16 | 1u << 8);   // 1024-byte buffers, RDMTS 1
    std::vector<uint8_t> img = save_section("e1000");
    // Changes the registers after saving, so the checks below can only pass through the load.
    rig.wr32(RCTL, 0);
    rig.wr32(RDH, 5);
    ASSERT_EQ(load_section("e1000", img, 2), 0);
    EXPECT_EQ(rig.rd32(RDH), 0u);
    EXPECT_EQ(rig.inject(test_frame(kMac, 1025)), -1) << "buffer size restored";
    EXPECT_EQ(rig.inject(test_frame(kMac, 1000)), 1004);

    // The receive buffer size and threshold shift sit right after the PCI
    // block and the ignored word; find them by their values.
    std::vector<uint8_t> want = {0, 0, 4, 0, 0, 0, 0, 2};
    // The fields are stored high byte first: 1024 is 00 00 04 00, and RDMTS 1 gives a shift of 2.
    auto at = std::search(img.begin(), img.end(), want.begin(), want.end());
    ASSERT_NE(at, img.end());
    size_t off = (size_t)(at - img.begin());
    struct Bad {
        const char *what;
        size_t pos;
        uint8_t value;
    } bad[] = {{"buffer size", off + 2, 0x05}, {"threshold shift", off + 7, 40}};
    for (const Bad &b : bad) {
        std::vector<uint8_t> t = img;
        t[b.pos] = b.value;
        // A marker value that differs from the saved 0, so a load that applied registers before
        // checking them would show.
        rig.wr32(RDH, 3);
        EXPECT_EQ(load_section("e1000", t, 2), -EINVAL) << b.what;
        EXPECT_EQ(rig.rd32(RDH), 3u) << b.what << ": a refused load changes nothing";
    }
    EXPECT_EQ(load_section("e1000", img, 3), -EINVAL);
}

}  // namespace
