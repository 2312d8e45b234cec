// The 93xx serial EEPROM on its own, and the 8255x cards through their I/O
// window: EEPROM checksum, MDI, the receive unit storing frames into RFDs,
// the command unit walking lists (also ones that never end by themselves),
// transmit gathering, interrupt acknowledge and saved states.
#include <gtest/gtest.h>

#include <cstring>

#include "hw/nic/eeprom93xx.h"
#include "vmstate/state_section.h"
#include "vmstate/state_stream.h"
#include "tests/nic/nic_fixture.h"

namespace {

// ---- 93xx EEPROM ----------------------------------------------------------------------

struct Microwire {
    // The chip under test; the wrapper only drives its pins and each test frees the chip itself.
    MicrowireEeprom *e;
    void clock(int di)
    {
        // The data bit is put on the pin while the clock is low and held through the rising edge,
        // so one call gives the chip exactly one edge with a settled bit.
        eeprom93xx_write(e, 1, 0, di);
        eeprom93xx_write(e, 1, 1, di);
    }
    // Chip select is lowered before it is raised, so a command starts afresh even if the chip was
    // still selected.
    void select() { eeprom93xx_write(e, 0, 0, 0); eeprom93xx_write(e, 1, 0, 0); }
    void deselect() { eeprom93xx_write(e, 0, 0, 0); }
    // Start bit, opcode, address bits from the top.
    void command(int op, unsigned addr, int addrbits)
    {
        // Opcode 2 reads, 1 writes and 0 covers the enable and disable commands. Reading word 37
        // with 6 address bits clocks in 1, then 10, then 100101.
        select();
        clock(1);
        clock(op >> 1);
        clock(op & 1);
        for (int i = addrbits - 1; i >= 0; i--)
            clock((addr >> i) & 1);
    }
    int read(unsigned addr, int addrbits, int *dummy = nullptr)
    {
        command(2, addr, addrbits);
        // The dummy bit is sampled right after the last address bit, before another clock. One
        // more edge would already bring out bit 15 of the word.
        if (dummy)
            *dummy = eeprom93xx_read(e);
        int word = 0;
        for (int i = 0; i < 16; i++) {
            clock(0);
            word = word << 1 | eeprom93xx_read(e);
        }
        deselect();
        return word;
    }
    void write(unsigned addr, uint16_t v, int addrbits)
    {
        command(1, addr, addrbits);
        for (int i = 15; i >= 0; i--)
            clock((v >> i) & 1);
        deselect();
    }
    void write_enable(bool on, int addrbits)
    {
        // With opcode 0 the two top address bits pick the action: 11 enables writes and 00
        // disables them. For 6 address bits, enabling sends 3 << 4 = 0x30.
        command(0, (on ? 3u : 0u) << (addrbits - 2), addrbits);
        deselect();
    }
};

TEST(Eeprom93xx, ReadsAWordBitByBitAfterTheDummyZero)
{
    MicrowireEeprom *e = eeprom93xx_new(64);
    eeprom93xx_data(e)[0] = 0xa55a;
    // Word 37 is 100101 in binary, so address bits lost or taken in the wrong order would select
    // another word.
    eeprom93xx_data(e)[37] = 0x1234;
    Microwire w{e};
    EXPECT_EQ(eeprom93xx_read(e), 1);   // idle
    int dummy = -1;
    EXPECT_EQ(w.read(0, 6, &dummy), 0xa55a);
    EXPECT_EQ(dummy, 0);
    EXPECT_EQ(w.read(37, 6), 0x1234);
    eeprom93xx_free(e);
}

TEST(Eeprom93xx, WritesNeedEnableAndAndIntoTheWord)
{
    MicrowireEeprom *e = eeprom93xx_new(64);
    Microwire w{e};
    eeprom93xx_data(e)[5] = 0xffff;
    // This write is sent before any enable, so the word has to stay as it was.
    w.write(5, 0x00ff, 6);
    EXPECT_EQ(eeprom93xx_data(e)[5], 0xffff) << "written without write enable";
    w.write_enable(true, 6);
    w.write(5, 0x00ff, 6);
    EXPECT_EQ(eeprom93xx_data(e)[5], 0x00ff);
    // No erase happens between writes, so bits can only go from 1 to 0: 0xffff & 0x00ff leaves
    // 0x00ff, and that & 0xff00 leaves 0.
    w.write(5, 0xff00, 6);
    EXPECT_EQ(eeprom93xx_data(e)[5], 0x0000);
    w.write_enable(false, 6);
    // The word is filled directly, past the serial interface, so that a write of 0 getting through
    // would show.
    eeprom93xx_data(e)[5] = 0xffff;
    w.write(5, 0, 6);
    EXPECT_EQ(eeprom93xx_data(e)[5], 0xffff) << "written after write disable";
    eeprom93xx_free(e);
}

TEST(Eeprom93xx, SixteenWordsUseSixAddressBitsModuloSixteen)
{
    MicrowireEeprom *e = eeprom93xx_new(16);
    eeprom93xx_data(e)[1] = 0xbeef;
    Microwire w{e};
    // Address 0x11 is 17, and 17 modulo 16 is word 1.
    EXPECT_EQ(w.read(0x11, 6), 0xbeef);
    eeprom93xx_free(e);
}

StateSection *section_of(void *opaque)
{
    // Every chip registers under the same name, so only the opaque pointer tells them apart.
    // Returns null if the chip has no section.
    for (StateSection *se = state_sections_first(); se; se = se->next)
        if (!strcmp(se->idstr, "eeprom") && se->opaque == opaque)
            return se;
    return nullptr;
}

std::vector<uint8_t> save_of(StateSection *se)
{
    // Calls the section's save handler directly, so the result holds only the handler's own bytes.
    // The stream is flushed before its data is fetched, and the bytes are copied out while it is
    // still open.
    StateStream *f = stream_open_memory();
    se->handlers.save(f, se->opaque);
    stream_flush(f);
    int len = 0;
    const uint8_t *p = stream_memory_data(f, &len);
    std::vector<uint8_t> out(p, p + len);
    stream_close(f);
    return out;
}

int load_into(StateSection *se, const std::vector<uint8_t> &bytes, int version)
{
    // The version is passed by the caller and not taken from the bytes, which lets a test present
    // one image as several versions. Returns the handler's result: 0, or a negative error.
    StateStream *f = stream_open_memory_read(bytes.data(), (int)bytes.size());
    int ret = se->handlers.load(f, se->opaque, version);
    stream_close(f);
    return ret;
}

TEST(Eeprom93xx, EachChipHasItsOwnSectionAndLoadsCheckTheStream)
{
    MicrowireEeprom *a = eeprom93xx_new(64), *b = eeprom93xx_new(64);
    StateSection *sa = section_of(a), *sb = section_of(b);
    ASSERT_TRUE(sa && sb);
    EXPECT_EQ(sa->version_id, 20061113);
    // Two cards must not load each other's words.
    EXPECT_NE(sa->instance_id, sb->instance_id);

    eeprom93xx_data(a)[9] = 0x4242;
    std::vector<uint8_t> img = save_of(sa);
    // Eight leading bytes, two for the size, two more, then 64 words of 2 bytes: 140 in all.
    ASSERT_EQ(img.size(), 8u + 2 + 2 + 64 * 2);
    EXPECT_EQ(load_into(sb, img, 20061113), 0);
    EXPECT_EQ(eeprom93xx_data(b)[9], 0x4242);

    // Version 20061112 keeps the size in one byte and a pad byte.
    std::vector<uint8_t> old = img;
    old[8] = 64;
    old[9] = 0;
    eeprom93xx_data(b)[9] = 0;
    EXPECT_EQ(load_into(sb, old, 20061112), 0);
    EXPECT_EQ(eeprom93xx_data(b)[9], 0x4242);

    // Each row spoils one byte at offset at, or just uses an unsupported version, and the load
    // must fail with -EINVAL.
    struct Bad {
        const char *what;
        int version;
        size_t at;
        uint8_t value;
    } bad[] = {
        {"too old", 20061111, 0, 0},
        {"other size", 20061113, 9, 128},
        {"address past the words", 20061113, 1, 64},
        {"other address width", 20061113, 7, 8},
    };
    for (const Bad &c : bad) {
        std::vector<uint8_t> t = img;
        t[c.at] = c.value;
        // The image carries 0x4242 in this word, so finding 0x1111 afterwards shows that the
        // refused load did not touch it.
        eeprom93xx_data(b)[9] = 0x1111;
        EXPECT_EQ(load_into(sb, t, c.version), -EINVAL) << c.what;
        EXPECT_EQ(eeprom93xx_data(b)[9], 0x1111) << c.what;
    }
    // Twenty bytes hold the 12 bytes before the words and only four of the 64 words, so the stream
    // ends in the middle of the array.
    std::vector<uint8_t> cut(img.begin(), img.begin() + 20);
    EXPECT_EQ(load_into(sb, cut, 20061113), -EINVAL);
    eeprom93xx_free(a);
    eeprom93xx_free(b);
}

// ---- 8255x cards --------------------------------------------------------------------------

const uint8_t kMac[6] = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
const uint8_t kBroadcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
const uint8_t kOther[6] = {0x52, 0x54, 0x00, 0x99, 0x99, 0x99};

// These helpers go byte by byte because the card's structures in memory are little-endian whatever
// the host is. put16 drops the bits above 16, which put32 relies on for its low half.
uint16_t le16(const uint8_t *p) { return (uint16_t)(p[0] | p[1] << 8); }
void put16(uint8_t *p, uint32_t v) { p[0] = (uint8_t)v; p[1] = (uint8_t)(v >> 8); }
void put32(uint8_t *p, uint32_t v) { put16(p, v); put16(p + 2, v >> 16); }

// Byte offsets in the I/O window. SCB_ACK is the upper byte of the status word, where the pending
// interrupt causes show up as bits.
enum { SCB_STATUS = 0, SCB_ACK = 1, SCB_CMD = 2, SCB_MASK = 3, SCB_PTR = 4, SCB_PORT = 8,
       SCB_EEPROM = 0xe, SCB_MDI = 0x10 };

// Runs each test once per model, with a fresh card every time. Commands take effect within the
// port write, so the tests look at memory and state right after it without waiting.
class Eepro100Test : public ::testing::TestWithParam<const char *> {
protected:
    NicRig rig;
    void SetUp() override { rig.create(GetParam(), 1); }
    void TearDown() override { rig.destroy(); }

    // Both unit states share the low status byte: the RU in bits 2-5, the CU in bits 6-7. A byte
    // of 0x50 means RU 4 (ready) and CU 1 (suspended); RU 2 is no resources, CU 0 idle and CU 2
    // active.
    int ru_state() { return (rig.inb(SCB_STATUS) >> 2) & 0xf; }
    int cu_state() { return (rig.inb(SCB_STATUS) >> 6) & 3; }
    void command(uint8_t cmd, uint32_t pointer)
    {
        // The pointer has to be in place first, because writing the command byte starts the action
        // that uses it.
        rig.outl(SCB_PTR, pointer);
        rig.outb(SCB_CMD, cmd);
        EXPECT_EQ(rig.inb(SCB_CMD), 0);   // accepted
    }
    // A command block at addr: status 0, command, link.
    void block(uint32_t addr, uint16_t cmd, uint32_t link)
    {
        // The status is cleared so that a later 0xa000 can only come from the card having
        // completed the block.
        uint8_t *p = rig.ram(addr);
        put16(p, 0);
        put16(p + 2, cmd);
        put32(p + 4, link);
    }
    // A receive frame descriptor at addr.
    void rfd(uint32_t addr, uint16_t cmd, uint32_t link, uint16_t size)
    {
        // The header is 16 bytes: status, command, link, a field left zero, the received count at
        // 12 and the buffer size at 14. Frame data follows at offset 16.
        uint8_t *p = rig.ram(addr);
        memset(p, 0, 16);
        put16(p + 2, cmd);
        put32(p + 4, link);
        put16(p + 14, size);
    }
    int eeprom_word(int address)
    {
        // Chip select is bit 1, clock bit 0 and data in bit 2 of the EEPROM register; data out is
        // read back in bit 3.
        auto wire = [&](int cs, int sk, int di) { rig.outw(SCB_EEPROM, cs << 1 | sk | di << 2); };
        wire(0, 0, 0);
        wire(1, 0, 0);
        // Nine bits in all, sent from bit 8 down. For address 10 the value is 0x180 | 0x0a =
        // 0x18a.
        uint32_t bits = 0x6u << 6 | (uint32_t)address;   // start, READ, 6 address bits
        for (int i = 8; i >= 0; i--) {
            wire(1, 0, (bits >> i) & 1);
            wire(1, 1, (bits >> i) & 1);
        }
        int word = 0;
        for (int i = 0; i < 16; i++) {
            wire(1, 0, 0);
            wire(1, 1, 0);
            word = word << 1 | ((rig.inb(SCB_EEPROM) >> 3) & 1);
        }
        wire(0, 0, 0);
        return word;
    }
};

TEST_P(Eepro100Test, EepromHoldsTheMacAndSumsToBaba)
{
    // The sum wraps at 16 bits and takes in all 64 words, so changing any single word breaks it.
    uint16_t sum = 0;
    for (int i = 0; i < 64; i++)
        sum = (uint16_t)(sum + eeprom_word(i));
    EXPECT_EQ(sum, 0xbaba);
    // The MAC is stored low byte first, so its first two bytes, 0x52 and 0x54, make the word
    // 0x5452.
    EXPECT_EQ(eeprom_word(0), kMac[0] | kMac[1] << 8);
    EXPECT_EQ(eeprom_word(2), kMac[4] | kMac[5] << 8);
    EXPECT_EQ(eeprom_word(10), 0x4000);
}

TEST_P(Eepro100Test, MdiReachesPhyOneAndAlwaysShowsReady)
{
    auto mdi = [&](uint32_t op, uint32_t phy, uint32_t reg, uint32_t data = 0) {
        // Opcode 2 reads and 1 writes. Reading register 2 of PHY 1 writes 0x08000000 | 0x00200000
        // | 0x00020000 = 0x08220000, and the result comes back in the low 16 bits of the same
        // register.
        rig.outl(SCB_MDI, op << 26 | phy << 21 | reg << 16 | data);
        return rig.inl(SCB_MDI);
    };
    EXPECT_EQ(mdi(2, 1, 2) & 0xffff, 0x02a8u);
    EXPECT_EQ(mdi(2, 1, 3) & 0xffff, 0x0154u);
    EXPECT_TRUE(mdi(2, 1, 1) & (1u << 28));
    EXPECT_EQ(mdi(2, 1, 1) & 0x0020, 0x0020u);   // auto-negotiation complete
    uint32_t other = mdi(2, 0, 0);
    EXPECT_EQ(other & 0xffff, 0u);               // no PHY at address 0
    EXPECT_TRUE(other & (1u << 28));
    mdi(1, 1, 4, 0x01e1);
    EXPECT_EQ(mdi(2, 1, 4) & 0xffff, 0x01e1u);
}

TEST_P(Eepro100Test, ReceiveStoresIntoTheRfdAndRaisesFr)
{
    rfd(0x2000, 0, 0x3000, 1600);
    rfd(0x3000, 0x8000, 0x2000, 1600);   // end of list
    // With a base of 0 the pointers and links given later are plain memory addresses.
    command(0x06, 0);                      // RU load base
    command(0x01, 0x2000);                 // RU start
    EXPECT_EQ(ru_state(), 4);
    std::vector<uint8_t> f = test_frame(kMac, 100);
    EXPECT_EQ(rig.inject(f), 100);
    // 0xa000 is complete (0x8000) plus OK (0x2000).
    EXPECT_EQ(le16(rig.ram(0x2000)), 0xa000);
    EXPECT_EQ(le16(rig.ram(0x2000 + 12)), 100);
    EXPECT_EQ(memcmp(rig.ram(0x2000 + 16), f.data(), 100), 0);
    EXPECT_TRUE(rig.inb(SCB_ACK) & 0x40);
    EXPECT_EQ(rig.irq_level, 1);

    // Broadcast, then the end-of-list RFD leaves the RU without resources.
    EXPECT_EQ(rig.inject(test_frame(kBroadcast, 80)), 80);
    // The extra bit 1 marks a frame that did not match the card's individual address, here because
    // it was a broadcast.
    EXPECT_EQ(le16(rig.ram(0x3000)), 0xa002);
    EXPECT_EQ(ru_state(), 2);
    EXPECT_TRUE(rig.inb(SCB_ACK) & 0x10);
    // -1 means the card did not take the frame, unlike a dropped frame, which reports its full
    // length.
    EXPECT_EQ(rig.inject(test_frame(kMac, 80)), -1);

    // Writing 0xff to the acknowledge byte clears everything and lowers the line.
    rig.outb(SCB_ACK, 0xff);
    EXPECT_EQ(rig.inb(SCB_ACK), 0);
    EXPECT_EQ(rig.irq_level, 0);
}

TEST_P(Eepro100Test, ReceiveRefusesWhatItMayNotStore)
{
    rfd(0x2000, 0, 0x2000, 64);   // a small RFD linked to itself
    command(0x01, 0x2000);
    // A filtered frame counts as consumed, so the full length comes back while the RFD's status
    // stays 0.
    EXPECT_EQ(rig.inject(test_frame(kOther, 100)), 100) << "another station's frame is dropped";
    EXPECT_EQ(le16(rig.ram(0x2000)), 0);
    uint8_t tiny[3] = {0x52, 0x54, 0x00};   // shorter than a destination address
    EXPECT_EQ(rig.inject(tiny, 3), 3);
    EXPECT_EQ(le16(rig.ram(0x2000)), 0);
    // The pattern covers the 64-byte buffer and what lies beyond it. The byte at 0x2000 + 16 + 64
    // is the first one past the buffer and must keep 0xee.
    memset(rig.ram(0x2000 + 16), 0xee, 256);
    EXPECT_EQ(rig.inject(test_frame(kMac, 100)), -1) << "frame larger than the RFD";
    EXPECT_EQ(rig.ram(0x2000 + 16 + 64)[0], 0xee);
    EXPECT_EQ(le16(rig.ram(0x2000)), 0);
    EXPECT_EQ(ru_state(), 2);
    EXPECT_TRUE(rig.inb(SCB_ACK) & 0x10);
}

TEST_P(Eepro100Test, CommandListRunsToItsEnd)
{
    // Address set-up, then configure with end of list and interrupt.
    block(0x4000, 1, 0x4100);
    memcpy(rig.ram(0x4008), kOther, 6);
    // End of list (0x8000), interrupt on completion (0x2000) and the configure command (2). The
    // link back to 0x4000 must not be followed.
    block(0x4100, 0x8000 | 0x2000 | 2, 0x4000);
    memset(rig.ram(0x4108), 0, 22);
    rig.ram(0x4108)[0] = 0x16;
    command(0x60, 0);        // CU load base
    command(0x10, 0x4000);   // CU start
    EXPECT_EQ(le16(rig.ram(0x4000)), 0xa000);
    EXPECT_EQ(le16(rig.ram(0x4100)), 0xa000);
    EXPECT_EQ(cu_state(), 0);
    EXPECT_EQ(rig.inb(SCB_ACK) & 0xa0, 0xa0);   // CX and CNA

    // The new station address is the one received frames are matched against.
    rfd(0x2000, 0x8000, 0x2000, 1600);
    command(0x01, 0x2000);
    // The old address is now a stranger's: the frame is consumed, but the RFD stays untouched
    // until one for kOther arrives.
    EXPECT_EQ(rig.inject(test_frame(kMac, 70)), 70);
    EXPECT_EQ(le16(rig.ram(0x2000)), 0);
    EXPECT_EQ(rig.inject(test_frame(kOther, 70)), 70);
    EXPECT_EQ(le16(rig.ram(0x2000)), 0xa000);
}

TEST_P(Eepro100Test, SuspendAndResumeGoOnWithTheNextBlock)
{
    // Bit 0x4000 suspends the CU after this block. The zero status at 0x4100 then shows that the
    // next block has not run yet.
    block(0x4000, 0x4000, 0x4100);   // no-op with suspend
    block(0x4100, 0x8000, 0x4000);
    command(0x10, 0x4000);
    EXPECT_EQ(cu_state(), 1);
    EXPECT_EQ(le16(rig.ram(0x4100)), 0);
    // Resume takes its place in the list from the link of the suspended block, not from the
    // pointer, which is 0 here.
    command(0x20, 0);
    EXPECT_EQ(le16(rig.ram(0x4100)), 0xa000);
    EXPECT_EQ(cu_state(), 0);
}

TEST_P(Eepro100Test, SelfLinkedListEnds)
{
    block(0x4000, 0, 0x4000);   // no-op linked to itself, no end
    command(0x10, 0x4000);
    EXPECT_EQ(le16(rig.ram(0x4000)), 0xa000);
    // Neither an end nor a suspend bit stops this list, so the card has to cut the walk short
    // itself before the command returns. The check only asks that the CU is no longer active.
    EXPECT_NE(cu_state(), 2);
    EXPECT_TRUE(rig.inb(SCB_ACK) & 0x20);
}

// A transmit block: TBD array address, byte count, TBD count.
void tcb(NicRig &rig, uint32_t addr, uint16_t cmd, uint32_t tbd_array, uint16_t count, uint8_t tbds)
{
    // The block links to itself, so callers set the end-of-list bit (0x8000) in cmd. An array
    // address of 0xffffffff selects simplified mode.
    uint8_t *p = rig.ram(addr);
    put16(p, 0);
    put16(p + 2, cmd);
    put32(p + 4, addr);
    put32(p + 8, tbd_array);
    put16(p + 12, count);
    p[14] = 0;
    p[15] = tbds;
}
void tbd(NicRig &rig, uint32_t addr, uint32_t buf, uint16_t size, uint16_t flags = 0)
{
    // Each descriptor takes 8 bytes, so consecutive ones lie 8 apart. Flag 1 marks the last buffer
    // of a frame.
    uint8_t *p = rig.ram(addr);
    put32(p, buf);
    put16(p + 4, size);
    put16(p + 6, flags);
}

TEST_P(Eepro100Test, TransmitGathersBuffersAndStopsAtTheFrameLimit)
{
    for (int i = 0; i < 4000; i++)
        rig.ram(0x8000)[i] = (uint8_t)i;
    // Simplified: one TBD of 60 bytes after the header.
    tcb(rig, 0x5000, 0x8000 | 4, 0xffffffff, 60, 0);
    // In simplified mode the descriptors follow the 16-byte block header directly, hence 0x5010.
    tbd(rig, 0x5010, 0x8000, 60);
    command(0x10, 0x5000);
    ASSERT_EQ(rig.sent.size(), 1u);
    EXPECT_EQ(rig.sent[0].size(), 60u);
    EXPECT_EQ(memcmp(rig.sent[0].data(), rig.ram(0x8000), 60), 0);

    // Flexible, standard block (configure byte 6 bit 4): two TBDs from the array.
    block(0x4000, 0x8000 | 2, 0);
    memset(rig.ram(0x4008), 0, 22);
    rig.ram(0x4008)[6] = 0x10;
    command(0x10, 0x4000);
    tcb(rig, 0x5000, 0x8000 | 4 | 8, 0x6000, 0, 2);
    // The fill pattern repeats every 256 bytes, so the buffer at 0x8100 starts with 0 again. Byte
    // 14 of the frame must therefore be 0; reading on from the first buffer would give 14.
    tbd(rig, 0x6000, 0x8000, 14);
    tbd(rig, 0x6008, 0x8100, 50, 1);
    command(0x10, 0x5000);
    ASSERT_EQ(rig.sent.size(), 2u);
    ASSERT_EQ(rig.sent[1].size(), 64u);
    EXPECT_EQ(memcmp(rig.sent[1].data() + 14, rig.ram(0x8100), 50), 0);

    // Buffers adding up past 1518 bytes: the frame stops there.
    tcb(rig, 0x5000, 0x8000 | 4 | 8, 0x6000, 0, 3);
    // The first buffer gives 1000 bytes and the second only 518 of its 1000; nothing is left for
    // the third.
    tbd(rig, 0x6000, 0x8000, 1000);
    tbd(rig, 0x6008, 0x8000, 1000);
    tbd(rig, 0x6010, 0x8000, 3000, 1);
    command(0x10, 0x5000);
    ASSERT_EQ(rig.sent.size(), 3u);
    EXPECT_EQ(rig.sent[2].size(), 1518u);

    // Simplified with a byte count its TBDs never reach: TBDs of 0 bytes end it.
    tcb(rig, 0x5000, 0x8000 | 4, 0xffffffff, 1000, 0);
    tbd(rig, 0x5010, 0x8000, 10);
    tbd(rig, 0x5018, 0x8000, 0);
    command(0x10, 0x5000);
    ASSERT_EQ(rig.sent.size(), 4u);
    EXPECT_EQ(rig.sent[3].size(), 10u);
}

TEST_P(Eepro100Test, PortSelfTestAndStatisticsDump)
{
    // The low bits of the port value select the function, 1 being the self-test, and the rest is
    // the address for the result. The card writes a signature of all ones there, then a result
    // word where 0 means passed.
    rig.outl(SCB_PORT, 0x7000 | 1);
    EXPECT_EQ(le16(rig.ram(0x7000)) | le16(rig.ram(0x7002)) << 16, 0xffffffffu);
    EXPECT_EQ(le16(rig.ram(0x7004)), 0);

    rfd(0x2000, 0x8000, 0x2000, 1600);
    command(0x01, 0x2000);
    rig.inject(test_frame(kMac, 80));
    // The address is loaded once and serves both dumps. Command 0x70 clears the counters after
    // writing them, so the later 0x50 finds the frame count back at 0.
    command(0x40, 0x7100);   // dump address
    command(0x70, 0);        // dump and reset
    EXPECT_EQ(le16(rig.ram(0x7100 + 36)), 1);   // rx_good_frames
    memset(rig.ram(0x7100), 0, 64);
    command(0x50, 0);
    EXPECT_EQ(le16(rig.ram(0x7100 + 36)), 0);
}

TEST_P(Eepro100Test, SavedStateRoundTripsAndRefusesNewerVersions)
{
    rfd(0x2000, 0, 0x3000, 1600);
    command(0x01, 0x2000);
    std::vector<uint8_t> img = save_section(GetParam());
    // Moves the RU to another address after the save. The frame can land at 0x2000 again only if
    // the load brings the saved pointer back.
    command(0x01, 0x9000);
    rig.outb(SCB_MASK, 1);
    EXPECT_EQ(load_section(GetParam(), img, 3), 0);
    EXPECT_EQ(ru_state(), 4);
    EXPECT_EQ(rig.inject(test_frame(kMac, 70)), 70);
    EXPECT_EQ(le16(rig.ram(0x2000)), 0xa000);
    EXPECT_EQ(load_section(GetParam(), img, 4), -EINVAL);
    // Half an image ends too early, and the load must report an error.
    std::vector<uint8_t> cut(img.begin(), img.begin() + img.size() / 2);
    EXPECT_LT(load_section(GetParam(), cut, 3), 0);
}

// Each name serves both as the model to create and as the name of its saved-state section, so a
// model added here needs the two to match.
INSTANTIATE_TEST_SUITE_P(Models, Eepro100Test, ::testing::Values("i82551", "i82557b", "i82559er"));

TEST(Eepro100Config, VariantsReportTheirIds)
{
    // The i82551 and i82559er share device ID 0x1209, so only the revision tells them apart.
    struct Row {
        const char *model;
        uint16_t device;
        uint8_t revision;
    } rows[] = {{"i82551", 0x1209, 0x0f}, {"i82557b", 0x1229, 0x02}, {"i82559er", 0x1209, 0x09}};
    for (const Row &r : rows) {
        // Each model gets its own rig, destroyed before the next one is created.
        NicRig rig;
        rig.create(r.model, 1);
        EXPECT_EQ(pci_config_read_default(rig.pci, PCI_VENDOR_ID, 2), 0x8086u);
        EXPECT_EQ(pci_config_read_default(rig.pci, PCI_DEVICE_ID, 2), r.device) << r.model;
        EXPECT_EQ(pci_config_read_default(rig.pci, PCI_REVISION_ID, 1), r.revision) << r.model;
        EXPECT_EQ(pci_config_read_default(rig.pci, 0xdc, 4), 0x7e210001u);
        rig.destroy();
    }
}

}  // namespace
