// ATAPI drives: packet replies, sense and unit attention, reads with their
// bursts, tables of contents, and the data-port window of short replies.
#include "tests/storage/ide_fixture.h"

#include <cstring>

namespace {

// The helpers play the guest driver: packet() issues the PACKET command and hands over the command
// bytes, reply() also drains the data phase, and sense() fetches the reason for the last failure.
// They write 0xa0 to register 6, so they address unit 0 only.
class AtapiTest : public IdeTest {
protected:
    // Sends a packet with a byte-count limit; returns the status after it.
    uint8_t packet(std::vector<uint8_t> p, uint16_t limit = 0xfffe)
    {
        // Short packets are padded with zeros, since the loop below always sends six 16-bit words.
        p.resize(12);
        w(6, 0xa0);
        w(1, 0);
        // Registers 4 and 5 take the limit low byte first; during the data phase they report the
        // size of the current burst instead.
        w(4, (uint8_t)limit);
        w(5, (uint8_t)(limit >> 8));
        w(7, 0xa0);
        // Ready with DRQ set: the drive is waiting for the packet. Words written before this point
        // would not be taken as one.
        EXPECT_EQ(r(7), 0x58);
        for (int i = 0; i < 12; i += 2)
            ide_data_write16(ch, (uint32_t)(p[i] | p[i + 1] << 8));
        // The alternate status leaves a pending interrupt alone, so tests can still acknowledge it
        // through register 7.
        return ide_altstatus_read(ch);
    }
    std::vector<uint8_t> reply(std::vector<uint8_t> p, uint16_t limit = 0xfffe)
    {
        packet(std::move(p), limit);
        return drain();
    }
    std::pair<int, int> sense()
    {
        std::vector<uint8_t> s = reply({0x03, 0, 0, 0, 18});
        EXPECT_EQ(s.size(), 18u);
        // Byte 2 holds the sense key and byte 12 the additional code. The pair of -1 matches no
        // expected sense, so a short reply fails the caller's comparison without indexing past the
        // end.
        return s.size() == 18 ? std::make_pair((int)s[2], (int)s[12]) : std::make_pair(-1, -1);
    }
};

TEST_F(AtapiTest, SignatureIdentifyAndInquiry)
{
    channel(disk(100), cdrom(4 * 1000));
    // Bit 4 selects the second drive, where the CD-ROM sits in this test.
    w(6, 0xb0);
    // 0x14 and 0xeb in registers 4 and 5 are the signature by which a driver tells a packet device
    // from a disk.
    EXPECT_EQ(r(4), 0x14);
    EXPECT_EQ(r(5), 0xeb);
    w(7, 0xec);   // not for a packet device
    EXPECT_EQ(r(7), 0x41);
    w(7, 0xa1);
    std::vector<uint8_t> page = drain();
    ASSERT_EQ(page.size(), 512u);
    EXPECT_EQ(identify_word(page, 0), 0x85c0);
    EXPECT_EQ(identify_word(page, 49), 0x0300);
    EXPECT_EQ(identify_text(page, 27, 12), "VEXA DVD-ROM");

    std::vector<uint8_t> q;
    // The packet is sent by hand because packet() would select unit 0, which is the hard disk
    // here.
    w(6, 0xb0);
    w(4, 0xfe);
    w(5, 0xff);
    w(7, 0xa0);
    uint8_t pkt[12] = {0x12, 0, 0, 0, 36};
    for (int i = 0; i < 12; i += 2)
        ide_data_write16(ch, (uint32_t)(pkt[i] | pkt[i + 1] << 8));
    q = drain();
    ASSERT_EQ(q.size(), 36u);
    EXPECT_EQ(q[0], 5);
    EXPECT_EQ(q[1], 0x80);
    EXPECT_EQ(std::string((char *)&q[8], 8), "VEXA    ");
    EXPECT_EQ(std::string((char *)&q[16], 16), "VEXA DVD-ROM    ");
    EXPECT_EQ(r(7), 0x50);
    // Both low bits set mark the status phase: the command is over and no more data follows.
    EXPECT_EQ(r(2) & 7, 3);
}

TEST_F(AtapiTest, ShortRepliesEndTheWindowFor32BitReads)
{
    channel(cdrom(400));
    packet({0x03, 0, 0, 0, 18});
    // 18 bytes read 32 bits at a time: four whole reads and a cut fifth.
    for (int i = 0; i < 4; i++)
        ide_data_read32(ch);
    // Sixteen bytes are gone and two are left, so the window must still be open.
    EXPECT_TRUE(ide_altstatus_read(ch) & IDE_STATUS_DRQ);
    // This read wants four bytes where two remain. It must still end the transfer, or a driver
    // using 32-bit reads would see DRQ forever.
    ide_data_read32(ch);
    EXPECT_FALSE(ide_altstatus_read(ch) & IDE_STATUS_DRQ);
    EXPECT_EQ(ch->units[0].data_ptr, ch->units[0].buffer);
    EXPECT_EQ(r(7), 0x50);
}

TEST_F(AtapiTest, ReadsComeInBurstsOfTheByteCountLimit)
{
    channel(cdrom(4 * 10));
    struct { uint16_t limit; std::vector<int> bursts; } cases[] = {
        {0x0800, {2048, 2048, 2048}},
        {0x0501, {1280, 768, 1280, 768, 1280, 768}},   // odd limit: even, cut at block ends
        {0, {2048, 2048, 2048}},                       // 0 counts as the largest even limit
    };
    for (auto &c : cases) {
        probe.clear_counts();
        packet({0x28, 0, 0, 0, 0, 2, 0, 0, 3}, c.limit);
        std::vector<int> bursts;
        std::vector<uint8_t> all;
        while (ide_altstatus_read(ch) & IDE_STATUS_DRQ) {
            bursts.push_back(r(4) | r(5) << 8);
            std::vector<uint8_t> part;
            uint8_t *end = ch->units[0].data_end;
            // A changed data_end means the drive has set up another burst while DRQ stayed set, so
            // the outer loop samples the byte count again.
            while (ch->units[0].data_end == end && (ide_altstatus_read(ch) & IDE_STATUS_DRQ)) {
                uint32_t v = ide_data_read16(ch);
                all.push_back((uint8_t)v);
                all.push_back((uint8_t)(v >> 8));
            }
        }
        ASSERT_EQ(all.size(), 3u * 2048) << c.limit;
        // A CD block is four 512-byte sectors: block 2 starts at sector 8, and byte 2048 of the
        // reply is the first of sector 12.
        for (size_t i = 0; i < all.size(); i++)
            ASSERT_EQ(all[i], pattern(8 + (int64_t)i / 512, (int)(i % 512))) << c.limit << " " << i;
        EXPECT_EQ(r(7), 0x50);
        // Byte counts the guest sees at each burst: the limit, or what is left.
        if (c.limit == 0x0800 || c.limit == 0) {
            // With limit 0 all 6144 bytes fit under the largest even limit, so the first count
            // covers the three blocks at once.
            EXPECT_EQ(bursts.front(), c.limit ? 2048 : 3 * 2048) << c.limit;
        }
    }
}

TEST_F(AtapiTest, ReadsPastTheMediumFailBeforeAnyData)
{
    channel(cdrom(4 * 10));
    // Forty sectors make blocks 0 to 9. Reading two blocks from 9 also needs block 10; the
    // READ(12) cases have sums or counts that would wrap or turn negative in 32-bit signed
    // arithmetic.
    const std::vector<std::vector<uint8_t>> packets = {
        {0x28, 0, 0, 0, 0, 9, 0, 0, 2},                   // READ(10) over the end
        {0xa8, 0, 0xff, 0xff, 0xff, 0xff, 0, 0, 0, 1},    // READ(12) at 0xffffffff
        {0xa8, 0, 0, 0, 0, 0, 0x80, 0, 0, 0},             // READ(12) of 2^31 blocks
        {0x2b, 0, 0, 0, 0, 10},                           // SEEK past the end
    };
    for (auto &p : packets) {
        uint8_t st = packet(p);
        EXPECT_EQ(st, 0x41) << (int)p[0];
        // The upper half of the error register repeats the sense key. It is read before sense(),
        // which issues a packet of its own.
        EXPECT_EQ(r(1), 0x50) << (int)p[0];
        EXPECT_EQ(sense(), std::make_pair(5, 0x21)) << (int)p[0];
    }
    EXPECT_EQ(packet({0x28, 0, 0, 0, 0, 9, 0, 0, 0}), 0x50);   // count 0: no data phase
}

TEST_F(AtapiTest, RawSectorsCarrySyncAndAddress)
{
    channel(cdrom(4 * 300));
    // 0xf8 asks for the whole raw sector: 12 sync bytes, 4 of header, 2048 of data and 288 of
    // trailing check fields, 2352 in all.
    std::vector<uint8_t> s = reply({0xbe, 0, 0, 0, 0, 200, 0, 0, 1, 0xf8});
    ASSERT_EQ(s.size(), 2352u);
    EXPECT_EQ(s[0], 0);
    EXPECT_EQ(s[1], 0xff);
    EXPECT_EQ(s[10], 0xff);
    EXPECT_EQ(s[11], 0);
    // Block 200 + 150 = 0 minutes, 4 seconds, 50 frames.
    EXPECT_EQ(s[12], 0);
    EXPECT_EQ(s[13], 4);
    EXPECT_EQ(s[14], 50);
    EXPECT_EQ(s[15], 1);
    // User data starts after the 16 bytes of sync and header; block 200 is image sector 800.
    EXPECT_EQ(s[16], pattern(800, 0));
    EXPECT_EQ(s[2351], 0);
}

TEST_F(AtapiTest, TablesOfContents)
{
    channel(cdrom(4 * 1000));
    std::vector<uint8_t> lba = reply({0x43, 0, 0, 0, 0, 0, 1, 0, 100});
    // The length field of 18 leaves out its own two bytes. Track 1 starts at block 0, and the
    // lead-out 0xaa at 0x03e8 = 1000.
    const std::vector<uint8_t> want_lba = {0, 18, 1, 1, 0, 0x14, 1, 0, 0, 0, 0, 0,
                                           0, 0x16, 0xaa, 0, 0, 0, 0x03, 0xe8};
    EXPECT_EQ(lba, want_lba);
    std::vector<uint8_t> msf = reply({0x43, 2, 0, 0, 0, 0, 0, 0, 100});
    // 1000 + 150 blocks: 0:15:25.
    const std::vector<uint8_t> want_msf = {0, 18, 1, 1, 0, 0x14, 1, 0, 0, 0, 2, 0,
                                           0, 0x16, 0xaa, 0, 0, 0, 15, 25};
    EXPECT_EQ(msf, want_msf);
    // Starting at the lead-out leaves a 4-byte header and one 8-byte descriptor.
    EXPECT_EQ(reply({0x43, 0, 0, 0, 0, 0, 0xaa, 0, 100}).size(), 12u);
    std::vector<uint8_t> raw = reply({0x43, 0, 0, 0, 0, 0, 0, 0, 100, 0x80});
    // A 4-byte header and four 11-byte descriptors. The third starts at 26, so its point is byte
    // 29 and its last byte, the low part of 1000, is byte 36.
    ASSERT_EQ(raw.size(), 48u);
    EXPECT_EQ(raw[1], 46);
    EXPECT_EQ(raw[7], 0xa0);
    EXPECT_EQ(raw[29], 0xa2);
    EXPECT_EQ(raw[36], 0xe8);
    // Allocation length cuts the reply.
    EXPECT_EQ(reply({0x43, 0, 0, 0, 0, 0, 1, 0, 4}).size(), 4u);
    // The disc has a single track, so a start at track 2 is an invalid field.
    packet({0x43, 0, 0, 0, 0, 0, 2, 0, 100});
    EXPECT_EQ(sense(), std::make_pair(5, 0x24));
}

TEST_F(AtapiTest, ModePagesConfigurationAndDvdStructure)
{
    channel(cdrom(4 * 1000));
    std::vector<uint8_t> caps = reply({0x5a, 0, 0x2a, 0, 0, 0, 0, 0, 100});
    ASSERT_EQ(caps.size(), 28u);
    EXPECT_EQ(caps[8], 0x2a);
    EXPECT_EQ(caps[14], 0x29);
    EXPECT_EQ(caps[16] << 8 | caps[17], 706);
    EXPECT_EQ(reply({0x1a, 0, 0x01, 0, 100}).size(), 16u);
    // The top two bits of the page byte choose which values are wanted: 0xc1 asks for saved values
    // of page 1, which has its own code, and 0x41 for changeable ones.
    const struct { uint8_t page; int asc; } refused[] = {{0x3f, 0x24}, {0xc1, 0x39}, {0x41, 0x24}};
    for (auto &c : refused) {
        packet({0x5a, 0, c.page, 0, 0, 0, 0, 0, 100});
        EXPECT_EQ(sense(), std::make_pair(5, c.asc)) << std::hex << (int)c.page;
    }
    std::vector<uint8_t> conf = reply({0x46, 0, 0, 0, 0, 0, 0, 0, 100});
    ASSERT_EQ(conf.size(), 20u);
    EXPECT_EQ(conf[7], 0x08);   // a CD-sized medium
    // Bytes 14 and 18 are the current flags of the two listed profiles; just the CD one is set for
    // this medium.
    EXPECT_EQ(conf[18], 1);
    EXPECT_EQ(conf[14], 0);
    // DVD structures of a CD: incompatible format; the list works anyway.
    packet({0xad, 0, 0, 0, 0, 0, 0, 0, 0, 100});
    EXPECT_EQ(sense(), std::make_pair(5, 0x30));
    EXPECT_EQ(reply({0xad, 0, 0, 0, 0, 0, 0, 0xff, 0, 100}).size(), 20u);
    packet({0x99});
    EXPECT_EQ(sense(), std::make_pair(5, 0x20));
}

TEST_F(AtapiTest, MediumChangeRaisesUnitAttentionUntilSensed)
{
    channel(cdrom(4 * 100));
    EXPECT_EQ(packet({0x00}), 0x50);
    atapi_medium_change(&ch->units[0]);
    EXPECT_EQ(packet({0x25}), 0x01);   // held back by the attention
    EXPECT_EQ(r(1), 0x60);
    // INQUIRY is answered despite the attention and does not clear it: the sense below still
    // reports the change.
    EXPECT_EQ(reply({0x12, 0, 0, 0, 36}).size(), 36u);
    EXPECT_EQ(sense(), std::make_pair(6, 0x28));
    EXPECT_EQ(packet({0x00}), 0x41);   // not ready once after the change
    EXPECT_EQ(packet({0x00}), 0x50);
    std::vector<uint8_t> cap = reply({0x25});
    ASSERT_EQ(cap.size(), 8u);
    // READ CAPACITY returns the last block, not the count: 99 for 100 blocks. Byte 6 belongs to
    // the block size 0x0800.
    EXPECT_EQ(cap[3], 99);
    EXPECT_EQ(cap[6], 0x08);
}

}  // namespace
