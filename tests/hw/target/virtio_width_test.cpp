// The guest word size in the virtio core: 32-bit guests cut ring and buffer
// addresses to 32 bits and keep a smaller request image.
#include <gtest/gtest.h>

#include <memory>

#include "engine/physmem.h"
#include "hw/virtio/virtio.h"
#include "vmstate/state_stream.h"
#include "runtime/cutils.h"

namespace {

// Maps 1 MiB of RAM at guest address 0 on the first call only. A guest address below 1 MiB is then
// also the offset into the returned host pointer.
uint8_t *ram_at_zero()
{
    static uint8_t *host;
    if (!host) {
        phys_memory_init();
        ram_addr_t off = allocate_guest_ram(0x100000);
        map_physical_range(0, 0x100000, off | PAGE_CODE_RAM, 0);
        host = host_ptr_of_ram_offset(off);
    }
    return host;
}

TEST(VirtioWidth, AddressesAndRequestImage)
{
    uint8_t *ram = ram_at_zero();
    const uint64_t high = 0x100002000ull;   // 0x2000 once cut to 32 bits
    EXPECT_EQ(virtio_guest_phys(high), VEXA_TARGET_BITS == 64 ? high : 0x2000ull);
    EXPECT_EQ(sizeof(VirtqueueRequest), 24592u);
    EXPECT_EQ(virtio_request_image_size(), VEXA_TARGET_BITS == 64 ? 24592 : 20492);

    VirtioDeviceState *dev = virtio_device_alloc("virtio-test", 99, 0, sizeof(VirtioDeviceState));
    VirtqueueState *vq = virtio_queue_create(dev, 4, nullptr);
    memset(ram + 0x10000, 0, 0x2000);
    // Four descriptors of 16 bytes fill 0x40 bytes, so the available ring starts at 0x10040, with
    // its index at +2 and its first entry at +4.
    virtio_queue_place(dev, 0, 0x10000);
    phys_store_u64(0x10000, high);                  // descriptor 0
    phys_store_u32(0x10008, 16);
    phys_store_u16(0x1000c, VRING_DESC_F_WRITE);
    phys_store_u16(0x10040 + 4, 0);                 // available ring: head 0
    // Raising the index from 0 to 1 publishes the entry, so it is written after the entry itself.
    phys_store_u16(0x10040 + 2, 1);
    auto req = std::make_unique<VirtqueueRequest>();
    ASSERT_EQ(virtio_queue_take(vq, req.get()), 1);
    EXPECT_EQ(req->in_addr[0], virtio_guest_phys(high));
    // Only the cut address 0x2000 falls inside the mapped RAM; the full one lies above 4 GiB.
    if (VEXA_TARGET_BITS == 32) {
        EXPECT_EQ(req->in_buf[0].iov_base, ram + 0x2000);
    }

    StateStream *f = stream_open_memory();
    virtio_request_save(f, req.get());
    stream_flush(f);
    int len;
    stream_memory_data(f, &len);
    EXPECT_EQ(len, virtio_request_image_size());
    auto back = std::make_unique<VirtqueueRequest>();
    ASSERT_EQ(virtio_request_load(f, back.get()), 0);
    stream_close(f);
    EXPECT_EQ(back->in_count, 1u);
    EXPECT_EQ(back->in_addr[0], req->in_addr[0]);
    EXPECT_EQ(back->in_buf[0].iov_len, 16u);
    // Lengths and guest addresses survive the stream, but the host pointer comes back null.
    EXPECT_EQ(back->in_buf[0].iov_base, nullptr);
    // The original request is returned, not the loaded copy, which has no host pointers.
    virtio_queue_return(vq, req.get(), 16);
    virtio_device_release(dev);
    mem_free(dev);
}

}   // namespace
