// The microdrive card: CIS, configuration registers, the CompactFlash
// IDENTIFY page and metadata through the card's I/O, and its interrupt.
#include "tests/storage/ide_fixture.h"

#include "runtime/input.h"

namespace {

TEST_F(IdeTest, MicrodriveCardThroughItsSocket)
{
    BlockDevice *bs = disk(1000);
    devices.push_back(bs);
    PcmciaCard *card = microdrive_create(bs);
    PcmciaSocket socket{0, "slot", nullptr, probe.lines[3]};
    card->socket = &socket;
    ASSERT_EQ(card->attach(card->state), 0);
    EXPECT_STREQ(socket.card_string, "DSCM-1xxxx Hitachi Microdrive");
    EXPECT_EQ(card->cis_length, 330u);
    EXPECT_EQ(card->attr_read(card->state, 0), 0x01);
    EXPECT_EQ(card->attr_read(card->state, 1), 0x00);
    EXPECT_EQ(card->attr_read(card->state, 2), 0x03);
    EXPECT_EQ(card->attr_read(card->state, 0x200 + 4), 0x0c);
    EXPECT_EQ(probe.level[3], 1);   // active low: no interrupt pending

    card->attr_write(card->state, 0x200, 0x01);   // contiguous I/O
    EXPECT_EQ(card->attr_read(card->state, 0x200), 0x01);
    card->io_write(card->state, 0x7, 0xec);
    EXPECT_EQ(probe.level[3], 0);
    std::vector<uint8_t> page;
    for (int i = 0; i < 256; i++) {
        uint16_t v = card->io_read(card->state, 0x0);
        page.push_back((uint8_t)v);
        page.push_back((uint8_t)(v >> 8));
    }
    EXPECT_EQ(identify_word(page, 0), 0x848a);
    EXPECT_EQ(identify_word(page, 8), 1000);
    EXPECT_EQ(identify_word(page, 59), 0);   // multiple mode starts off on CompactFlash
    EXPECT_EQ(identify_text(page, 27, 15), "VEXA MICRODRIVE");
    card->io_read(card->state, 0x7);          // status read lowers the drive's line
    EXPECT_EQ(probe.level[3], 1);

    // Metadata inquiry: 32 bytes in one 512-byte unit. The command ends with
    // status 0, so the reply is checked in the drive's buffer.
    card->io_write(card->state, 0xd, 2);
    card->io_write(card->state, 0x7, 0xb8);
    const uint8_t *b = static_cast<MicrodriveCard *>(card->state)->channel.units[0].buffer;
    EXPECT_EQ(b[0], 1);
    EXPECT_EQ(b[6], 32);
    EXPECT_EQ(b[10], 1);
    EXPECT_EQ(card->io_read(card->state, 0x7), 0);

    testing::internal::CaptureStdout();
    card->attr_write(card->state, 0x208, 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "md_attr_write: Bad attribute space register 08\n");
    ASSERT_EQ(card->detach(card->state), 0);
}

}  // namespace
