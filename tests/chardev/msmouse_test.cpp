// Serial mouse: packets, front-end room, closing.
#include "chardev_fixture.h"

#include "runtime/chardev_backends.h"
#include "runtime/input.h"

namespace {

using Msmouse = ChardevTest;

// One movement with its button mask, and the four bytes it must become.
struct PacketCase {
    int dx, dy, buttons;
    uint8_t bytes[4];
};

// The first byte carries 0x40, the buttons and the top two bits of each movement; the next two
// carry the low six bits. For 1, -1: dy is 0xff, its top bits 11 give 0x0c, so the first byte is
// 0x4c, followed by 0x01 and 0x3f.
TEST(MsmousePacket, Table)
{
    const PacketCase cases[] = {
        { 1, -1, 0, { 0x4c, 0x01, 0x3f, 0x00 } },
        { 0, 0, 1, { 0x60, 0x00, 0x00, 0x00 } },     // left
        { 0, 0, 2, { 0x50, 0x00, 0x00, 0x00 } },     // right
        { 0, 0, 4, { 0x40, 0x00, 0x00, 0x20 } },     // middle
        { 0, 0, 7, { 0x70, 0x00, 0x00, 0x20 } },
        { 127, 127, 0, { 0x45, 0x3f, 0x3f, 0x00 } },
        { -128, -128, 0, { 0x4a, 0x00, 0x00, 0x00 } },
        { 200, 0, 0, { 0x41, 0x3f, 0x00, 0x00 } },   // clamped to 127, not wrapped to -56
        { -300, 1000, 0, { 0x46, 0x00, 0x3f, 0x00 } },
    };
    for (const PacketCase &c : cases) {
        SCOPED_TRACE(testing::Message() << c.dx << "," << c.dy << " buttons " << c.buttons);
        uint8_t out[4];
        msmouse_packet(c.dx, c.dy, c.buttons, out);
        // Compared as vectors, so a failure prints all four bytes.
        EXPECT_EQ(std::vector<uint8_t>(out, out + 4), std::vector<uint8_t>(c.bytes, c.bytes + 4));
    }
}

TEST_F(Msmouse, EventsRespectRoomAndCloseUnregisters)
{
    CharDevice *chr = chardev_open("serial0", "msmouse");
    ASSERT_NE(chr, nullptr);
    FakeFrontend fe;
    // Half a packet: the other two bytes have to wait in the device.
    fe.room = 2;
    fe.attach(chr);
    EXPECT_EQ(chardev_write(chr, (const uint8_t *)"xyz", 3), 3);   // the guest's writes vanish

    mouse_send_event(1, -1, 0, 0);
    EXPECT_EQ(fe.got, std::string("\x4c\x01", 2)) << "only what can_read allows";
    fe.room = 1;
    // Room that grows later is not noticed by itself here; this call makes the device deliver what
    // waits, one byte now.
    chardev_accept_input(chr);
    EXPECT_EQ(fe.got.size(), 3u);
    fe.room = 100;
    mouse_send_event(0, 0, 0, 1);
    // The last byte of the first packet goes out before the second packet.
    EXPECT_EQ(fe.got, std::string("\x4c\x01\x3f\x00\x60\x00\x00\x00", 8)) << "nothing lost or reordered";

    chardev_close(chr);
    // The handler went with the device: this event must not reach freed memory.
    mouse_send_event(5, 5, 0, 0);
    EXPECT_EQ(fe.got.size(), 8u);
}

TEST_F(Msmouse, AFullQueueDropsWholePackets)
{
    CharDevice *chr = chardev_open("serial0", "msmouse");
    FakeFrontend fe;
    fe.room = 0;
    fe.attach(chr);
    // 100 packets of 4 bytes are 400 bytes. The queue keeps 256, which is 64 whole packets, and
    // the other 36 are dropped.
    for (int i = 0; i < 100; i++)
        mouse_send_event(1, 0, 0, 0);
    fe.room = 100000;
    chardev_accept_input(chr);
    EXPECT_EQ(fe.got.size(), 256u);
    EXPECT_EQ(fe.got.size() % 4, 0u);
    // Each kept packet is 40 01 00 00, so a packet stored in part would move 0x40 away from the
    // multiples of four.
    for (size_t i = 0; i < fe.got.size(); i += 4)
        EXPECT_EQ((uint8_t)fe.got[i], 0x40) << "packet boundary at " << i;
    chardev_close(chr);
}

} // namespace
