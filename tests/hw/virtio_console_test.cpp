// Virtio console: guest output reaches a "file:" character device, device
// input lands in the guest's input buffers; driven through the PCI ports.
#include <gtest/gtest.h>

#include "engine/ioport.h"
#include "vmstate/state_section.h"
#include "vmstate/state_stream.h"
#include "runtime/chardev.h"
#include "tests/hw/virtio_fixture.h"

namespace {

// Plays the guest driver of a virtio console with an input ring and an output ring. Output chains
// are announced through the notify port and must show up in the character device's file; input is
// pushed in from the character device side and must land in buffers the guest queued beforehand.
// The board and the file outlive a single test, so each test starts the driver again on new rings
// and compares file contents relative to what was there.
constexpr uint32_t P = CONSOLE_PORTS;
constexpr uint64_t DATA = 0x78000;

class VirtioConsoleTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        vb = &virtio_board();
        vdev = vb->console->vdev;
        rings[0] = GuestRing(0x70000, 128);   // input
        rings[1] = GuestRing(0x72000, 128);   // output
        driver_start(P, rings, 2);
        // Zeroed so that a test can tell bytes the device wrote from bytes it left alone.
        guest_fill(DATA, 0, 0x1000);
        chr = vb->console_chr;
    }
    GuestRing &in() { return rings[0]; }
    GuestRing &out() { return rings[1]; }
    VirtioBoard *vb;
    VirtioDeviceState *vdev;
    GuestRing rings[2];
    CharDevice *chr;
};

TEST_F(VirtioConsoleTest, GuestOutputReachesTheFile)
{
    // Earlier tests may have written to the same file, so only the appended text is checked.
    std::string before = read_file(vb->console_file);
    memcpy(guest_ptr(DATA), "hel", 3);
    memcpy(guest_ptr(DATA + 0x100), "lo", 2);
    out().set_desc(0, DATA, 3, VRING_DESC_F_NEXT, 1);
    out().set_desc(1, DATA + 0x100, 2);
    out().push(0);
    memcpy(guest_ptr(DATA + 0x200), "!\n", 2);
    out().set_desc(2, DATA + 0x200, 2);
    out().push(2);
    // One kick serves both chains queued so far. The first is two linked buffers, so its used
    // length is 3 + 2 = 5.
    port_write_word(nullptr, P + VIRTIO_PCI_QUEUE_NOTIFY, 1);

    EXPECT_EQ(read_file(vb->console_file), before + "hello!\n");
    EXPECT_EQ(out().used_idx(), 2);
    EXPECT_EQ(out().used_len(0), 5u);
    EXPECT_EQ(out().used_len(1), 2u);
    EXPECT_EQ(vb->console->pci_dev.irq_state[0], 1);
    EXPECT_EQ(port_read_byte(nullptr, P + VIRTIO_PCI_ISR), 1u);

    // A kick on the input queue does nothing.
    in().set_desc(0, DATA, 8, VRING_DESC_F_WRITE);
    in().push(0);
    port_write_word(nullptr, P + VIRTIO_PCI_QUEUE_NOTIFY, 0);
    EXPECT_EQ(in().used_idx(), 0);
}

TEST_F(VirtioConsoleTest, HowMuchTheDeviceMayDeliver)
{
    EXPECT_EQ(chardev_frontend_can_read(chr), 0);             // nothing available
    in().set_desc(0, DATA, 4096, VRING_DESC_F_WRITE);
    in().push(0);
    EXPECT_EQ(chardev_frontend_can_read(chr), 4096);
    // Status 3 lacks the driver-ready bit, value 4. The 4096-byte buffer is still queued but no
    // longer counts.
    port_write_byte(nullptr, P + VIRTIO_PCI_STATUS, 3);       // driver not ready
    EXPECT_EQ(chardev_frontend_can_read(chr), 0);

    // Run again by hand to get empty rings and a ready driver within the same test.
    SetUp();
    in().set_desc(0, DATA, 100, VRING_DESC_F_WRITE);
    in().push(0);
    // A 100-byte buffer admits a single byte at a time, whereas the 4096-byte one admitted its
    // full size.
    EXPECT_EQ(chardev_frontend_can_read(chr), 1);
    in().set_desc(1, DATA, 100);                              // readable only: no room
    // Moves the device past the first chain, so that the read-only buffer is the next one it looks
    // at.
    vdev->vq[0].last_avail_idx = 1;
    in().push(1);
    EXPECT_EQ(chardev_frontend_can_read(chr), 0);

    // A reset unplaces the ring: nothing until the driver starts again.
    port_write_byte(nullptr, P + VIRTIO_PCI_STATUS, 0);
    EXPECT_EQ(chardev_frontend_can_read(chr), 0);
}

TEST_F(VirtioConsoleTest, InputSpreadsOverChains)
{
    in().set_desc(0, DATA, 4, VRING_DESC_F_WRITE | VRING_DESC_F_NEXT, 1);
    in().set_desc(1, DATA + 0x10, 4, VRING_DESC_F_WRITE);
    in().set_desc(2, DATA + 0x20, 8, VRING_DESC_F_WRITE);
    in().push(0);
    in().push(2);
    // The ten bytes fill both 4-byte buffers of the first chain, and the remaining two go into the
    // second. Used lengths are therefore 8 and 2, and the third byte of the last buffer stays
    // zero.
    chardev_frontend_receive(chr, (const uint8_t *)"0123456789", 10);
    EXPECT_EQ(in().used_idx(), 2);
    EXPECT_EQ(in().used_len(0), 8u);
    EXPECT_EQ(in().used_len(1), 2u);
    EXPECT_EQ(std::string((char *)guest_ptr(DATA), 4), "0123");
    EXPECT_EQ(std::string((char *)guest_ptr(DATA + 0x10), 4), "4567");
    EXPECT_EQ(std::string((char *)guest_ptr(DATA + 0x20), 3), std::string("89\0", 3));
    EXPECT_EQ(port_read_byte(nullptr, P + VIRTIO_PCI_ISR), 1u);

    // Nothing available: the bytes are dropped, the guest is still told.
    chardev_frontend_receive(chr, (const uint8_t *)"xy", 2);
    EXPECT_EQ(in().used_idx(), 2);
    EXPECT_EQ(port_read_byte(nullptr, P + VIRTIO_PCI_ISR), 1u);
    // ... unless it asked not to be.
    in().set_avail_flags(VRING_AVAIL_F_NO_INTERRUPT);
    chardev_frontend_receive(chr, (const uint8_t *)"xy", 2);
    EXPECT_EQ(port_read_byte(nullptr, P + VIRTIO_PCI_ISR), 0u);
}

TEST_F(VirtioConsoleTest, SavedSection)
{
    StateSection *sec = state_section_find("virtio-console", 0);
    ASSERT_NE(sec, nullptr);
    EXPECT_EQ(sec->version_id, 1);
    EXPECT_EQ(sec->opaque, vdev);
    // An arbitrary position that a new start would not produce, so finding 9 after the load proves
    // it came from the stream.
    vdev->vq[1].last_avail_idx = 9;
    StateStream *f = stream_open_memory();
    sec->handlers.save(f, sec->opaque);
    // The reset wipes status and ring placement between save and load; without it the checks below
    // could pass on state that was never restored.
    port_write_byte(nullptr, P + VIRTIO_PCI_STATUS, 0);
    EXPECT_EQ(sec->handlers.load(f, sec->opaque, 1), 0);
    stream_close(f);
    // 7 is the status the started driver had when the section was saved, including the ready bit.
    EXPECT_EQ(vdev->status, 7);
    EXPECT_EQ(vdev->vq[1].ring_addr, 0x72000u);
    EXPECT_EQ(vdev->vq[1].last_avail_idx, 9);

    // The first stream has been read to its end, so the version check gets a newly saved one. Its
    // contents are valid and only the version number 2 is refused.
    f = stream_open_memory();
    sec->handlers.save(f, sec->opaque);
    EXPECT_EQ(sec->handlers.load(f, sec->opaque, 2), -EINVAL);
    stream_close(f);
}

}   // namespace
