// virtio-blk on the test board: requests through a guest ring, the
// configuration, write errors kept for a retry and across a saved state.
#include <gtest/gtest.h>
#include <cstdio>
#include <unistd.h>

#include "engine/ioport.h"
#include "vmstate/state_section.h"
#include "vmstate/state_stream.h"
#include "block/raw.h"
#include "hw/pc/pci_hotplug.h"
#include "tests/hw/acpi_fixture.h"
#include "tests/hw/scsi_fixture.h"
#include "tests/support/test_support.h"
#include "tests/hw/virtio_fixture.h"

namespace {

// Plays the guest driver for two virtio-blk PCI functions backed by an in-memory disk of 64
// sectors. A request is laid out in guest memory as a descriptor chain, announced through the
// notify port and left to settle; then the status byte, the used ring and the disk contents are
// compared. Failing writes show the two error policies: stop the machine and keep the request, or
// report the error to the guest. Boards, disks and the run flag are shared between tests, so the
// fixture resets them around each one.
constexpr uint32_t P = 0xd400, P2 = 0xd800;   // BAR 0 takes 1 KiB
constexpr uint64_t HDR = 0x78000, BUF = 0x79000, STATUS = 0x7f000;

enum { T_IN = 0, T_OUT = 1, T_SCSI = 2 };

struct BlkBoard {
    VirtioPciFunction *plain, *serial;   // no serial; serial "ABC"
    BlockDevice *bs[2];
};

BlkBoard &blk_board()
{
    // Built on first use and never freed, since the PCI functions stay on the shared board for the
    // rest of the process.
    static BlkBoard *b;
    if (b)
        return *b;
    b = new BlkBoard{};
    virtio_board();
    // The two drives differ in error policy and serial. The PCI functions are created without
    // naming a drive; the configuration test shows which serial each one received.
    b->bs[0] = memdisk::make(64, BLOCK_ERR_STOP_ENOSPC, "", BDRV_TYPE_HD, 20, IF_VIRTIO, 0);
    b->bs[1] = memdisk::make(64, BLOCK_ERR_REPORT, "ABC", BDRV_TYPE_HD, 21, IF_VIRTIO, 1);
    // 0xc8 is slot 25, function 0, and 0xd0 is slot 26, function 0, as a devfn holds the slot in
    // its upper five bits.
    b->plain = (VirtioPciFunction *)pci_create_and_init(board().bus, 0xc8, "virtio-blk-pci");
    b->serial = (VirtioPciFunction *)pci_create_and_init(board().bus, 0xd0, "virtio-blk-pci");
    map_io_bar(&b->plain->pci_dev, P);
    map_io_bar(&b->serial->pci_dev, P2);
    return *b;
}

class VirtioBlkTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        b = &blk_board();
        ring = GuestRing(0x70000, 128);
        driver_start(P, &ring, 1);
        for (int64_t n = 0; n < 64; n++)
            for (int i = 0; i < 512; i++)
                memdisk::data[512 * n + i] = memdisk::pattern(n, i);
        memdisk::fail_writes = 0;
        memdisk::writes = 0;
        // One test switches this drive to reporting, so the stop policy is put back each time.
        drive_table[20].error_action = BLOCK_ERR_STOP_ENOSPC;
        // 0x8000 bytes from HDR reach 0x7ffff, which clears header, data buffer and status but not
        // the ring at 0x70000.
        guest_fill(HDR, 0, 0x8000);
        vm_run_flag = 1;
    }
    // A failed write may have stopped the machine, and later tests expect it running.
    void TearDown() override { vm_run_flag = 1; }
    // One request: header, data of `len` bytes (none for 0), status; the used length.
    void submit(uint32_t type, uint64_t sector, uint32_t len, bool data_in, uint16_t head = 0)
    {
        phys_store_u32(HDR, type);
        phys_store_u32(HDR + 4, 0);
        phys_store_u64(HDR + 8, sector);
        // 0xee is not a status these tests expect from the device, so finding it afterwards means
        // that no status was written.
        phys_store_u8(STATUS, 0xee);
        unsigned i = head;
        // The chain takes consecutive descriptors from head: three with data, two without. A
        // caller that submits again moves head on by 4, which keeps the chains apart and makes
        // used_id tell them apart.
        ring.set_desc(i, HDR, 16, VRING_DESC_F_NEXT, (uint16_t)(i + 1));
        if (len) {
            i++;
            ring.set_desc(i, BUF, len, (uint16_t)(VRING_DESC_F_NEXT | (data_in ? VRING_DESC_F_WRITE : 0)),
                          (uint16_t)(i + 1));
        }
        ring.set_desc(i + 1, STATUS, 1, VRING_DESC_F_WRITE);
        ring.push(head);
        port_write_word(nullptr, P + VIRTIO_PCI_QUEUE_NOTIFY, 0);
        // Completion may come after the notify write, so outstanding disk work is finished before
        // the caller looks at the results.
        memdisk::settle();
    }
    uint8_t status() { return (uint8_t)phys_load_u8(STATUS); }
    BlkBoard *b;
    GuestRing ring;
};

TEST_F(VirtioBlkTest, ReadsAndWritesReachTheImage)
{
    submit(T_IN, 3, 1024, true);
    EXPECT_EQ(status(), 0);
    ASSERT_EQ(ring.used_idx(), 1);
    // 1024 data bytes and the status byte. Sectors 3 and 4 are covered, hence the check of the
    // last byte against pattern(4, 511).
    EXPECT_EQ(ring.used_len(0), 1025u);
    EXPECT_EQ(*guest_ptr(BUF), memdisk::pattern(3, 0));
    EXPECT_EQ(*guest_ptr(BUF + 1023), memdisk::pattern(4, 511));
    guest_fill(BUF, 0x3c, 512);
    submit(T_OUT, 5, 512, false, 4);
    EXPECT_EQ(status(), 0);
    // The used length counts the data for a write too, although the device only read it: 512 + 1.
    EXPECT_EQ(ring.used_len(1), 513u);
    EXPECT_EQ(ring.used_id(1), 4u);
    EXPECT_EQ(memdisk::data[5 * 512 + 17], 0x3c);
    EXPECT_EQ(b->plain->pci_dev.irq_state[0], 1);
    port_read_byte(nullptr, P + VIRTIO_PCI_ISR);
}

TEST_F(VirtioBlkTest, RequestsThatCannotBeServedWholeGetTheirStatus)
{
    const struct {
        uint32_t type;
        uint32_t len;
        bool in;
        uint8_t status;
        uint32_t used;
    } cases[] = {
        {T_OUT, 0, false, 0, 1},      // a write of no sectors
        {T_OUT, 100, false, 1, 101},  // part of a sector: not written short
        {T_IN, 700, true, 1, 701},
        {T_SCSI, 0, false, 2, 1},
        {T_IN, 512, true, 1, 513},    // past the end of the disk (sector 64)
    };
    uint16_t n = 0;
    for (auto &c : cases) {
        // Only the last case has 512 bytes and goes to sector 64, one past the last valid sector
        // 63. The others use sector 1.
        submit(c.type, c.len == 512 ? 64 : 1, c.len, c.in, (uint16_t)(4 * n));
        EXPECT_EQ(status(), c.status) << n;
        EXPECT_EQ(ring.used_len(n), c.used) << n;
        n++;
    }
    // Even the successful write of no sectors does not reach the disk.
    EXPECT_EQ(memdisk::writes, 0);
    EXPECT_EQ(memdisk::data[512], memdisk::pattern(1, 0));
}

TEST_F(VirtioBlkTest, AChainWithoutHeadersBreaksTheDeviceUntilReset)
{
    // The single one-byte buffer leaves no room for a request header. The device then stops
    // serving the queue rather than skipping the chain.
    ring.set_desc(0, STATUS, 1, VRING_DESC_F_WRITE);
    ring.push(0);
    port_write_word(nullptr, P + VIRTIO_PCI_QUEUE_NOTIFY, 0);
    EXPECT_EQ(ring.used_idx(), 0);
    submit(T_IN, 3, 512, true, 4);
    EXPECT_EQ(ring.used_idx(), 0);   // broken: nothing served
    EXPECT_EQ(status(), 0xee);
    // Recovery needs the driver started again, with a new ring whose indexes begin at zero.
    ring = GuestRing(0x70000, 128);
    driver_start(P, &ring, 1);
    submit(T_IN, 3, 512, true);
    EXPECT_EQ(ring.used_idx(), 1);
    EXPECT_EQ(status(), 0);
}

TEST_F(VirtioBlkTest, ConfigurationAndIdentifyBlock)
{
    struct {
        uint32_t ports;
        // Only the low 16 bits are compared. The disk with a serial has bit 8 (0x100) in addition
        // to bits 2 and 4.
        uint32_t features;
        const char *serial;
    } cases[] = {{P, 0x14, "0"}, {P2, 0x114, "ABC"}};
    for (auto &c : cases) {
        EXPECT_EQ(port_read_long(nullptr, c.ports) & 0xffff, c.features);
        uint32_t cfg = c.ports + VIRTIO_PCI_CONFIG_NOMSI;
        EXPECT_EQ(port_read_long(nullptr, cfg), 64u);
        // 126 data segments plus header and status fill the 128 descriptors of the ring.
        EXPECT_EQ(port_read_long(nullptr, cfg + 12), 126u);
        uint32_t id = cfg + 24;
        std::string serial;
        // The serial is 20 bytes from byte 20 of the identify block, in plain order and padded
        // with zero bytes. A drive without a serial shows "0".
        for (int i = 0; i < 20; i++)
            serial += (char)port_read_byte(nullptr, id + 20 + (uint32_t)i);
        EXPECT_EQ(serial, std::string(c.serial) + std::string(20 - strlen(c.serial), '\0'));
        EXPECT_EQ(port_read_word(nullptr, id + 2 * 47), 0x80ffu);
        EXPECT_EQ(port_read_word(nullptr, id + 2 * 100), 64u);
        EXPECT_EQ(port_read_byte(nullptr, id + 54), 'V');
    }
    EXPECT_EQ(b->plain->pci_dev.config[PCI_CLASS_DEVICE + 1], 0x01);
    EXPECT_EQ(pci_config_u16(&b->plain->pci_dev, PCI_DEVICE_ID), 0x1001);
}

TEST_F(VirtioBlkTest, StopKeepsAFailedWriteAndResumeRepeatsIt)
{
    guest_fill(BUF, 0x42, 512);
    memdisk::fail_writes = 1;
    submit(T_OUT, 9, 512, false);
    EXPECT_EQ(vm_run_flag, 0);
    // The guest is told nothing while the request is kept: no used entry appears until the retry
    // succeeds.
    EXPECT_EQ(ring.used_idx(), 0);
    // The fault has to be lifted before resuming, or the repeated write would fail as well.
    memdisk::fail_writes = 0;
    vm_resume();
    memdisk::settle();
    EXPECT_EQ(ring.used_idx(), 1);
    EXPECT_EQ(status(), 0);
    EXPECT_EQ(memdisk::data[9 * 512], 0x42);
    // "report" gives the guest the error.
    drive_table[20].error_action = BLOCK_ERR_REPORT;
    memdisk::fail_writes = 1;
    submit(T_OUT, 9, 512, false, 4);
    EXPECT_EQ(vm_run_flag, 1);
    EXPECT_EQ(status(), 1);
}

TEST_F(VirtioBlkTest, AWriteKeptInASavedStateEndsWithAnErrorAfterTheLoad)
{
    memdisk::fail_writes = 1;
    submit(T_OUT, 9, 512, false, 6);
    ASSERT_EQ(vm_run_flag, 0);
    StateSection *sec = state_section_find("virtio-blk", 0);
    ASSERT_NE(sec, nullptr);
    StateStream *f = stream_open_memory();
    sec->handlers.save(f, sec->opaque);
    stream_flush(f);
    int len;
    const uint8_t *p = stream_memory_data(f, &len);
    std::vector<uint8_t> img(p, p + len);
    stream_close(f);
    EXPECT_EQ(img[len - 1], 0);
    // The image ends with a list of kept requests: a 1 before each request and a 0 after the last.
    // With one request, the 1 sits just ahead of the request image and the closing 0.
    EXPECT_EQ(img[len - 2 - virtio_request_image_size()], 1);

    f = stream_open_memory_read(img.data(), len);
    // The loaded request is not written again but finished with status 1, so the guest gets its
    // descriptor 6 back.
    EXPECT_EQ(sec->handlers.load(f, sec->opaque, 2), 0);
    stream_close(f);
    EXPECT_EQ(status(), 1);
    ASSERT_EQ(ring.used_idx(), 1);
    EXPECT_EQ(ring.used_id(0), 6u);
    // The write kept before the load is gone with the guest it belonged to.
    memdisk::fail_writes = 0;
    vm_resume();
    memdisk::settle();
    // Resuming repeats nothing: the counter is still 0 and no second used entry appears.
    EXPECT_EQ(memdisk::writes, 0);
    EXPECT_EQ(ring.used_idx(), 1);

    f = stream_open_memory_read(img.data(), len);
    EXPECT_EQ(sec->handlers.load(f, sec->opaque, 1), -EINVAL);
    stream_close(f);
}

TEST_F(VirtioBlkTest, AnEjectedHotAddedDiskTakesItsSectionAndHandlersWithIt)
{
    acpi_rig();
    pci_hotplug_install();
    if (!bdrv_format_by_name("raw"))
        raw_formats_register();
    std::string img = make_temp_dir() + "/hot.img";
    FILE *fp = fopen(img.c_str(), "w");
    // Extends the empty file to 64 sectors of 512 bytes, 32768 bytes in all.
    ASSERT_EQ(ftruncate(fileno(fp), 64 * 512), 0);
    fclose(fp);
    TextSink sink;
    // The slot is given in hexadecimal: 1d is 29, as the reply says.
    monitor_pci_add(sink.mon(), "1d", "storage", ("if=virtio,file=" + img).c_str());
    ASSERT_EQ(sink.text, "OK domain 0, bus 0, slot 29, function 0\n");
    VirtioPciFunction *f = (VirtioPciFunction *)pci_find_function(0, 29, 0);
    ASSERT_NE(f, nullptr);
    // Taken before the eject, because the function can no longer be looked up afterwards. From
    // then on the pointer is only compared, never followed.
    void *vdev = f->vdev;
    auto registered = [&] {
        for (StateSection *s = state_sections_first(); s; s = s->next)
            if (s->opaque == vdev)
                return true;
        return false;
    };
    EXPECT_TRUE(registered());
    // Each bit of this port stands for a slot, so bit 29 ejects the new disk.
    port_write_long(nullptr, 0xae08, 1u << 29);
    EXPECT_EQ(pci_find_function(0, 29, 0), nullptr);
    EXPECT_FALSE(registered());
    for (DriveEntry &d : drive_table)
        EXPECT_FALSE(d.used && d.device && img == d.device->file_name);
    // Nothing left points at it: a reset and a stop and start run clean.
    run_reset_handlers();
    vm_pause(0);
    vm_resume();
    memdisk::settle();
}

} // namespace
