// Virtio balloon: the monitor's hook sets the target and reads back what the
// guest holds; the guest's page reports on the two queues; the section.
#include <gtest/gtest.h>

#include "engine/ioport.h"
#include "vmstate/state_section.h"
#include "vmstate/state_stream.h"
#include "runtime/input.h"
#include "runtime/settings.h"
#include "tests/hw/virtio_fixture.h"

namespace {

constexpr uint32_t P = BALLOON_PORTS;
constexpr uint32_t NUM_PAGES = P + 20, ACTUAL = P + 24;   // configuration without MSI-X
constexpr uint64_t DATA = 0x88000;
constexpr uint32_t MiB = 1u << 20;

class VirtioBalloonTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        vb = &virtio_board();
        vdev = vb->balloon->vdev;
        rings[0] = GuestRing(0x80000, 128);   // inflate
        rings[1] = GuestRing(0x82000, 128);   // deflate
        driver_start(P, rings, 2);
        port_write_long(nullptr, ACTUAL, 0);
        saved_ram = guest_ram_size;
        guest_ram_size = 512ull * MiB;
    }
    void TearDown() override { guest_ram_size = saved_ram; }
    VirtioBoard *vb;
    VirtioDeviceState *vdev;
    GuestRing rings[2];
    uint64_t saved_ram;
};

TEST_F(VirtioBalloonTest, TargetThroughTheMonitorHook)
{
    port_read_byte(nullptr, P + VIRTIO_PCI_ISR);
    balloon_request(384 * MiB);
    EXPECT_EQ(port_read_long(nullptr, NUM_PAGES), 32768u);
    EXPECT_EQ(vb->balloon->pci_dev.irq_state[0], 1);
    EXPECT_EQ(port_read_byte(nullptr, P + VIRTIO_PCI_ISR), 3u);
    EXPECT_EQ(balloon_query(), 512ull * MiB);

    // The guest reports what it gave up; it cannot move the target.
    port_write_long(nullptr, ACTUAL, 1000);
    port_write_long(nullptr, NUM_PAGES, 5);
    EXPECT_EQ(port_read_long(nullptr, NUM_PAGES), 32768u);
    EXPECT_EQ(balloon_query(), 512ull * MiB - 1000 * 4096);
    EXPECT_EQ(port_read_long(nullptr, NUM_PAGES), 32768u);   // a query changes nothing
    EXPECT_EQ(port_read_byte(nullptr, P + VIRTIO_PCI_ISR), 0u);

    // A target above RAM is RAM: no pages wanted, the change still signalled.
    balloon_request(1024 * MiB);
    EXPECT_EQ(port_read_long(nullptr, NUM_PAGES), 0u);
    EXPECT_EQ(port_read_byte(nullptr, P + VIRTIO_PCI_ISR), 3u);

    // Before the driver is ready the target is kept but nobody is interrupted.
    port_write_byte(nullptr, P + VIRTIO_PCI_STATUS, 1);
    balloon_request(256 * MiB);
    EXPECT_EQ(port_read_long(nullptr, NUM_PAGES), 65536u);
    EXPECT_EQ(port_read_byte(nullptr, P + VIRTIO_PCI_ISR), 0u);
}

TEST_F(VirtioBalloonTest, PageReportsAreReturnedWithTheWordsRead)
{
    for (int q = 0; q < 2; q++) {
        GuestRing &r = rings[q];
        r.set_desc(0, DATA, 10);                              // two words and a half
        r.set_desc(1, DATA + 0x100, 6, VRING_DESC_F_NEXT, 2); // a word across two buffers
        r.set_desc(2, DATA + 0x200, 6);
        r.set_desc(3, DATA + 0x300, 64, VRING_DESC_F_WRITE);  // nothing to read
        r.push(0);
        r.push(1);
        r.push(3);
        port_read_byte(nullptr, P + VIRTIO_PCI_ISR);
        port_write_word(nullptr, P + VIRTIO_PCI_QUEUE_NOTIFY, (uint32_t)q);
        EXPECT_EQ(r.used_idx(), 3) << q;
        EXPECT_EQ(r.used_len(0), 8u);
        EXPECT_EQ(r.used_len(1), 12u);
        EXPECT_EQ(r.used_len(2), 0u);
        EXPECT_EQ(r.used_id(1), 1u);
        EXPECT_EQ(port_read_byte(nullptr, P + VIRTIO_PCI_ISR), 1u);
    }
}

TEST_F(VirtioBalloonTest, SavedSection)
{
    StateSection *sec = state_section_find("virtio-balloon", 0);
    ASSERT_NE(sec, nullptr);
    EXPECT_EQ(sec->version_id, 1);
    balloon_request(384 * MiB);
    port_write_long(nullptr, ACTUAL, 12);

    StateStream *f = stream_open_memory();
    sec->handlers.save(f, sec->opaque);
    stream_flush(f);
    int len;
    const uint8_t *data = stream_memory_data(f, &len);
    std::vector<uint8_t> image(data, data + len);
    stream_close(f);
    // Ends with the two counts.
    ASSERT_GE(image.size(), 8u);
    EXPECT_EQ(std::vector<uint8_t>(image.end() - 8, image.end()),
              (std::vector<uint8_t>{0, 0, 0x80, 0, 0, 0, 0, 12}));

    auto load = [&](const std::vector<uint8_t> &bytes, int version) {
        StateStream *in = stream_open_memory_read(bytes.data(), (int)bytes.size());
        int r = sec->handlers.load(in, sec->opaque, version);
        stream_close(in);
        return r;
    };
    balloon_request(128 * MiB);
    port_write_long(nullptr, ACTUAL, 0);
    ASSERT_EQ(load(image, 1), 0);
    EXPECT_EQ(port_read_long(nullptr, NUM_PAGES), 32768u);
    EXPECT_EQ(port_read_long(nullptr, ACTUAL), 12u);

    balloon_request(128 * MiB);
    EXPECT_EQ(load(image, 2), -EINVAL);
    EXPECT_EQ(port_read_long(nullptr, NUM_PAGES), 98304u);
    // A common block with another configuration length stops the load
    // before the counts are read from the wrong place.
    std::vector<uint8_t> bad = image;
    size_t config_len_at = 4 + 256 + 16 + 8;   // PCI block, status, isr, select, features
    ASSERT_EQ(bad[config_len_at + 3], 8);
    bad[config_len_at + 3] = 4;
    EXPECT_EQ(load(bad, 1), -EINVAL);
    EXPECT_EQ(port_read_long(nullptr, NUM_PAGES), 98304u);
}

}   // namespace
