// Virtio PCI transport: configuration header, BAR 0 register block driven
// through the I/O ports, the configuration window, pin and MSI-X interrupts,
// and the transport's share of the saved state.
#include <gtest/gtest.h>

#include "engine/ioport.h"
#include "hw/bus/msix.h"
#include "hw/bus/vdev_props.h"
#include "vmstate/state_stream.h"
#include "tests/hw/virtio_fixture.h"

namespace {

uint32_t in8(uint32_t port) { return port_read_byte(nullptr, port); }
uint32_t in16(uint32_t port) { return port_read_word(nullptr, port); }
uint32_t in32(uint32_t port) { return port_read_long(nullptr, port); }
void out8(uint32_t port, uint32_t v) { port_write_byte(nullptr, port, v); }
void out16(uint32_t port, uint32_t v) { port_write_word(nullptr, port, v); }
void out32(uint32_t port, uint32_t v) { port_write_long(nullptr, port, v); }

class VirtioPciTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        vb = &virtio_board();
        for (VirtioPciFunction *f : {vb->balloon, vb->console, vb->vectored})
            virtio_pci_reset(f);
    }
    VirtioBoard *vb;
};

uint32_t bar_probe(int devfn, int bar)
{
    int reg = PCI_BASE_ADDRESS_0 + 4 * bar;
    uint32_t old = cfg_read(devfn, reg, 4);
    cfg_write(devfn, reg, 0xffffffff, 4);
    uint32_t v = cfg_read(devfn, reg, 4);
    cfg_write(devfn, reg, old, 4);
    return v;
}

TEST_F(VirtioPciTest, ConfigurationHeaderAndBars)
{
    struct Case { VirtioPciFunction *f; uint32_t ids, class_code, subsystem, bar0, bar1; } cases[] = {
        {vb->balloon, 0x10021af4, 0x0500, 0x00051af4, 0xffffffe1, 0},
        {vb->console, 0x10031af4, 0x0780, 0x00031af4, 0xffffffe1, 0},
        {vb->vectored, 0x10ff1af4, 0x00ff, 0x00091af4, 0xffffffe1, 0xfffff000},   // 8 + 24 bytes
    };
    for (const Case &c : cases) {
        int devfn = c.f->pci_dev.devfn;
        SCOPED_TRACE(c.f->pci_dev.name);
        EXPECT_EQ(cfg_read(devfn, PCI_VENDOR_ID, 4), c.ids);
        EXPECT_EQ(cfg_read(devfn, PCI_CLASS_DEVICE, 2), c.class_code);
        EXPECT_EQ(cfg_read(devfn, PCI_REVISION_ID, 2), 0u);
        EXPECT_EQ(cfg_read(devfn, PCI_HEADER_TYPE, 1), 0u);
        EXPECT_EQ(cfg_read(devfn, PCI_SUBSYSTEM_VENDOR_ID, 4), c.subsystem);
        EXPECT_EQ(cfg_read(devfn, PCI_INTERRUPT_PIN, 1), 1u);
        EXPECT_EQ(bar_probe(devfn, 0), c.bar0);
        EXPECT_EQ(bar_probe(devfn, 1), c.bar1);
        EXPECT_EQ(msix_present(&c.f->pci_dev), c.bar1 != 0);
    }
    EXPECT_EQ(vb->vectored->vdev->nvectors, 2u);
}

TEST_F(VirtioPciTest, ConsoleClassProperty)
{
    struct Case { const char *value; uint32_t class_code; } cases[] = {
        {nullptr, 0x0780}, {"0x0300", 0x0780}, {"0x0380", 0x0380}, {"0x00ff", 0x00ff}, {"0x0780", 0x0780},
    };
    int devfn = 0x60;
    for (const Case &c : cases) {
        DeviceState *dev = vdev_new(&board().bus->qbus, "virtio-console-pci");
        vdev_prop_put_u32(dev, "devfn", (uint32_t)devfn);
        if (c.value) {
            ASSERT_EQ(vdev_prop_parse(dev, "class", c.value), 0);
        }
        vdev_run_init(dev);
        EXPECT_EQ(cfg_read(devfn, PCI_CLASS_DEVICE, 2), c.class_code) << (c.value ? c.value : "none");
        EXPECT_EQ(((VirtioPciFunction *)dev)->class_code, c.class_code);
        devfn += 8;
    }
}

TEST_F(VirtioPciTest, RegisterBlock)
{
    const uint32_t p = BALLOON_PORTS;
    VirtioDeviceState *vdev = vb->balloon->vdev;
    EXPECT_EQ(in32(p + VIRTIO_PCI_HOST_FEATURES), 0x51000000u);
    // The offset alone picks the register; narrow reads take its low bytes.
    EXPECT_EQ(in16(p + VIRTIO_PCI_HOST_FEATURES), 0u);
    EXPECT_EQ(in16(p + VIRTIO_PCI_HOST_FEATURES + 2), 0xffffu);  // starts no register
    EXPECT_EQ(in8(p + 3), 0xffu);
    EXPECT_EQ(in16(p + VIRTIO_PCI_QUEUE_NOTIFY), 0xffffu);

    out32(p + VIRTIO_PCI_GUEST_FEATURES, 0x10000000);
    EXPECT_EQ(in32(p + VIRTIO_PCI_GUEST_FEATURES), 0x10000000u);
    out32(p + VIRTIO_PCI_GUEST_FEATURES, 0x50000000);             // bit 30: the bad-features value
    EXPECT_EQ(in32(p + VIRTIO_PCI_GUEST_FEATURES), 0u);

    EXPECT_EQ(in16(p + VIRTIO_PCI_QUEUE_NUM), 128u);
    out16(p + VIRTIO_PCI_QUEUE_SEL, 1);
    EXPECT_EQ(in16(p + VIRTIO_PCI_QUEUE_SEL), 1u);
    out16(p + VIRTIO_PCI_QUEUE_SEL, 16);                          // ignored
    EXPECT_EQ(in16(p + VIRTIO_PCI_QUEUE_SEL), 1u);
    out32(p + VIRTIO_PCI_QUEUE_PFN, 0x30);
    EXPECT_EQ(in32(p + VIRTIO_PCI_QUEUE_PFN), 0x30u);
    EXPECT_EQ(vdev->vq[1].ring_addr, 0x30000u);
    out16(p + VIRTIO_PCI_QUEUE_SEL, 2);
    EXPECT_EQ(in16(p + VIRTIO_PCI_QUEUE_NUM), 0u);                // no third queue
    out16(p + VIRTIO_PCI_QUEUE_NOTIFY, 2);                        // nothing to run
    out16(p + VIRTIO_PCI_QUEUE_NOTIFY, 0xffff);

    out8(p + VIRTIO_PCI_STATUS, 7);
    EXPECT_EQ(in8(p + VIRTIO_PCI_STATUS), 7u);
    out8(p + VIRTIO_PCI_STATUS, 0);                               // device reset
    EXPECT_EQ(vdev->guest_features, 0u);
    EXPECT_EQ(in16(p + VIRTIO_PCI_QUEUE_SEL), 0u);
    out16(p + VIRTIO_PCI_QUEUE_SEL, 1);
    EXPECT_EQ(in32(p + VIRTIO_PCI_QUEUE_PFN), 0u);

    // Queue address 0 resets too.
    out8(p + VIRTIO_PCI_STATUS, 7);
    out32(p + VIRTIO_PCI_QUEUE_PFN, 0x30);
    out32(p + VIRTIO_PCI_QUEUE_PFN, 0);
    EXPECT_EQ(in8(p + VIRTIO_PCI_STATUS), 0u);
    EXPECT_EQ(vdev->vq[1].ring_addr, 0u);

    testing::internal::CaptureStderr();
    out32(p + VIRTIO_PCI_HOST_FEATURES, 1);
    out8(p + VIRTIO_PCI_ISR, 3);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "virtio_ioport_write: unexpected address 0x0 value 0x1\n"
              "virtio_ioport_write: unexpected address 0x13 value 0x3\n");
    EXPECT_EQ(in32(p + VIRTIO_PCI_HOST_FEATURES), 0x51000000u);
}

TEST_F(VirtioPciTest, ConfigurationWindowAndPinInterrupt)
{
    const uint32_t p = BALLOON_PORTS;
    PciFunction *d = &vb->balloon->pci_dev;
    // Without MSI-X the configuration starts at 20: the balloon's {num_pages, actual}.
    out32(p + 24, 77);
    EXPECT_EQ(in32(p + 24), 77u);
    EXPECT_EQ(in8(p + 24), 77u);

    vb->balloon->vdev->isr = 0;
    virtio_config_changed(vb->balloon->vdev);   // driver not ready: nothing
    EXPECT_EQ(d->irq_state[0], 0);
    out8(p + VIRTIO_PCI_STATUS, 4);
    virtio_config_changed(vb->balloon->vdev);
    EXPECT_EQ(d->irq_state[0], 1);
    EXPECT_EQ(in8(p + VIRTIO_PCI_ISR), 3u);  // the read clears and lowers the pin
    EXPECT_EQ(d->irq_state[0], 0);
    EXPECT_EQ(in8(p + VIRTIO_PCI_ISR), 0u);
}

class VirtioMsixTest : public VirtioPciTest {
protected:
    static constexpr uint32_t p = VECTORED_PORTS;
    static constexpr uint64_t MSG0 = 0x9000, MSG1 = 0x9004;
    void SetUp() override
    {
        VirtioPciTest::SetUp();
        d = &vb->vectored->pci_dev;
        vdev = vb->vectored->vdev;
        guest_fill(MSG0, 0, 8);
        ring = GuestRing(0x60000, 8);
        driver_start(p, &ring, 1);   // resets MSI-X too: program it afterwards
        program_entry(0, MSG0, 0xc0de);
        program_entry(1, MSG1, 0xbeef);
        set_enabled(true);
    }
    void program_entry(unsigned v, uint64_t addr, uint32_t data)
    {
        phys_store_u32(VECTORED_MSIX_BAR + 16 * v, (uint32_t)addr);
        phys_store_u32(VECTORED_MSIX_BAR + 16 * v + 4, 0);
        phys_store_u32(VECTORED_MSIX_BAR + 16 * v + 8, data);
        phys_store_u32(VECTORED_MSIX_BAR + 16 * v + 12, 0);
    }
    void set_enabled(bool on)
    {
        int ctl = d->msix_cap + 3;
        cfg_write(d->devfn, ctl, on ? 0x80 : 0, 1);
        ASSERT_EQ(msix_enabled(d), on ? 1 : 0);
    }
    PciFunction *d;
    VirtioDeviceState *vdev;
    GuestRing ring;
};

TEST_F(VirtioMsixTest, VectorsAndMessages)
{
    // While MSI-X is on, 20 and 22 are the vector registers and the configuration starts at 24.
    vdev->config[0] = 0xab;
    EXPECT_EQ(in8(p + 24), 0xabu);
    EXPECT_EQ(in16(p + VIRTIO_MSI_CONFIG_VECTOR), VIRTIO_NO_VECTOR);
    out16(p + VIRTIO_MSI_CONFIG_VECTOR, 0);
    EXPECT_EQ(in16(p + VIRTIO_MSI_CONFIG_VECTOR), 0u);
    out16(p + VIRTIO_MSI_QUEUE_VECTOR, 5);                    // beyond the two vectors
    EXPECT_EQ(in16(p + VIRTIO_MSI_QUEUE_VECTOR), VIRTIO_NO_VECTOR);
    out16(p + VIRTIO_MSI_QUEUE_VECTOR, 1);
    EXPECT_EQ(in16(p + VIRTIO_MSI_QUEUE_VECTOR), 1u);

    // A queue interrupt goes to vector 1, a configuration change to vector 0.
    ring.set_desc(0, 0x68000, 16, VRING_DESC_F_WRITE);
    ring.push(0);
    out16(p + VIRTIO_PCI_QUEUE_NOTIFY, 0);
    EXPECT_EQ(ring.used_len(0), 16u);
    EXPECT_EQ(*guest_ptr(0x68000), 0x5a);
    EXPECT_EQ(phys_load_u32(MSG1), 0xbeefu);
    EXPECT_EQ(phys_load_u32(MSG0), 0u);
    EXPECT_EQ(d->irq_state[0], 0);                            // no pin with MSI-X
    virtio_config_changed(vdev);
    EXPECT_EQ(phys_load_u32(MSG0), 0xc0deu);

    // MSI-X off: bytes from 20 are configuration again and interrupts use the pin.
    set_enabled(false);
    EXPECT_EQ(in8(p + 20), 0xabu);
    vdev->isr = 0;
    virtio_config_changed(vdev);
    EXPECT_EQ(d->irq_state[0], 1);
    in8(p + VIRTIO_PCI_ISR);
}

std::vector<uint8_t> save_device(VirtioDeviceState *vdev)
{
    StateStream *f = stream_open_memory();
    virtio_state_save(vdev, f);
    stream_flush(f);
    int len;
    const uint8_t *data = stream_memory_data(f, &len);
    std::vector<uint8_t> out(data, data + len);
    stream_close(f);
    return out;
}

int load_device(VirtioDeviceState *vdev, const std::vector<uint8_t> &image)
{
    StateStream *f = stream_open_memory_read(image.data(), (int)image.size());
    int r = virtio_state_load(vdev, f);
    stream_close(f);
    return r;
}

TEST_F(VirtioMsixTest, SavedVectorsComeBack)
{
    out16(p + VIRTIO_MSI_CONFIG_VECTOR, 0);
    out16(p + VIRTIO_MSI_QUEUE_VECTOR, 1);
    std::vector<uint8_t> image = save_device(vdev);
    // PCI block: version + 256 config bytes + 4 pin levels; MSI-X: 2 entries + 1 pending byte;
    // config vector; common block with config 8; one queue with its vector.
    EXPECT_EQ(image.size(), 4 + 256 + 16 + 32 + 1 + 2 + 12 + 8 + 4 + 14 + 2u);

    virtio_pci_reset(vb->vectored);          // vectors, use counts, table and enable gone
    EXPECT_EQ(in16(p + VIRTIO_PCI_STATUS), 0u);
    ASSERT_EQ(load_device(vdev, image), 0);
    EXPECT_EQ(vdev->config_vector, 0);
    EXPECT_EQ(vdev->vq[0].vector, 1);
    EXPECT_EQ(vdev->vq[0].ring_addr, 0x60000u);
    ASSERT_TRUE(msix_enabled(d));
    // The use counts were rebuilt: the restored table entry delivers.
    virtio_config_changed(vdev);
    EXPECT_EQ(phys_load_u32(MSG0), 0xc0deu);

    // A queue vector beyond the function's two is refused.
    std::vector<uint8_t> bad = image;
    bad[bad.size() - 1] = 7;
    EXPECT_EQ(load_device(vdev, bad), -EINVAL);
    // So is a PCI block of a newer version.
    bad = image;
    bad[3] = 3;
    EXPECT_EQ(load_device(vdev, bad), -EINVAL);
}

}   // namespace
