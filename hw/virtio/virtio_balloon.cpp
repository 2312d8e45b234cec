// Virtio balloon: the host's target page count in the configuration, the
// guest's inflate and deflate reports on two queues. The reported pages stay
// guest memory; the device only keeps the counts for the monitor's hook.
#include <cerrno>
#include <cstring>

#include "hw/virtio/virtio.h"
#include "vmstate/state_section.h"
#include "vmstate/state_stream.h"
#include "runtime/cutils.h"
#include "runtime/input.h"
#include "runtime/settings.h"

enum { BALLOON_CONFIG_LEN = 8, BALLOON_QUEUE_SIZE = 128, BALLOON_PAGE_SHIFT = 12 };

struct VirtioBalloon {
    VirtioDeviceState vdev;          // must stay first
    VirtqueueState *ivq;             // inflate
    VirtqueueState *dvq;             // deflate
    uint32_t num_pages;              // pages the host wants back
    uint32_t actual;                 // pages the guest reports as given up
    VirtqueueRequest *req;
};

static void put_le32(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        p[i] = (uint8_t)(v >> (8 * i));
}

static uint32_t get_le32(const uint8_t *p)
{
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

// Up to len bytes of the out buffers from offset on; the count copied.
static uint32_t gather(const VirtqueueRequest *req, uint32_t offset, uint8_t *dst, uint32_t len)
{
    uint32_t done = 0;
    for (unsigned i = 0; i < req->out_count && done < len; i++) {
        uint32_t size = (uint32_t)req->out_buf[i].iov_len;
        if (offset >= size) {
            offset -= size;
            continue;
        }
        uint32_t n = size - offset < len - done ? size - offset : len - done;
        memcpy(dst + done, (const uint8_t *)req->out_buf[i].iov_base + offset, n);
        done += n;
        offset = 0;
    }
    return done;
}

static void virtio_balloon_handle_queue(VirtioDeviceState *dev, VirtqueueState *vq)
{
    VirtioBalloon *s = (VirtioBalloon *)dev;
    while (virtio_queue_take(vq, s->req)) {
        uint32_t consumed = 0;
        uint8_t pfn[4];
        // Each word is a guest page number (address = pfn << 12): a hint only,
        // no host memory is released or touched.
        while (gather(s->req, consumed, pfn, sizeof(pfn)) == sizeof(pfn))
            consumed += sizeof(pfn);
        virtio_queue_return(vq, s->req, consumed);
        virtio_queue_interrupt(dev, vq);
    }
}

static uint32_t virtio_balloon_get_features(VirtioDeviceState *dev) { return 0; }

static void virtio_balloon_get_config(VirtioDeviceState *dev, uint8_t *config)
{
    VirtioBalloon *s = (VirtioBalloon *)dev;
    put_le32(config, s->num_pages);
    put_le32(config + 4, s->actual);
}

static void virtio_balloon_set_config(VirtioDeviceState *dev, const uint8_t *config)
{
    ((VirtioBalloon *)dev)->actual = get_le32(config + 4);
}

// The monitor's hook: a non-zero target (bytes) asks the guest to shrink to
// it; the answer is the RAM the guest holds now.
static uint64_t virtio_balloon_to_target(void *opaque, uint32_t target)
{
    VirtioBalloon *s = (VirtioBalloon *)opaque;
    uint32_t ram = (uint32_t)guest_ram_size;
    if (target > ram)
        target = ram;
    if (target) {
        s->num_pages = (ram - target) >> BALLOON_PAGE_SHIFT;
        virtio_config_changed(&s->vdev);
    }
    return (uint32_t)(ram - s->actual * 4096u);
}

static void virtio_balloon_state_save(StateStream *f, void *opaque)
{
    VirtioBalloon *s = (VirtioBalloon *)opaque;
    virtio_state_save(&s->vdev, f);
    stream_put_be32(f, s->num_pages);
    stream_put_be32(f, s->actual);
}

static int virtio_balloon_state_load(StateStream *f, void *opaque, int version)
{
    VirtioBalloon *s = (VirtioBalloon *)opaque;
    if (version != 1)
        return -EINVAL;
    // A refused common block leaves the stream where the counts are not.
    int ret = virtio_state_load(&s->vdev, f);
    if (ret)
        return ret;
    s->num_pages = stream_get_be32(f);
    s->actual = stream_get_be32(f);
    return 0;
}

VirtioDeviceState *virtio_balloon_create(void)
{
    VirtioBalloon *s = (VirtioBalloon *)virtio_device_alloc("virtio-balloon", VIRTIO_ID_BALLOON,
                                                            BALLOON_CONFIG_LEN, sizeof(VirtioBalloon));
    s->vdev.cb.get_features = virtio_balloon_get_features;
    s->vdev.cb.get_config = virtio_balloon_get_config;
    s->vdev.cb.set_config = virtio_balloon_set_config;
    s->ivq = virtio_queue_create(&s->vdev, BALLOON_QUEUE_SIZE, virtio_balloon_handle_queue);
    s->dvq = virtio_queue_create(&s->vdev, BALLOON_QUEUE_SIZE, virtio_balloon_handle_queue);
    s->req = mem_new_zeroed<VirtqueueRequest>();
    balloon_handler_set(virtio_balloon_to_target, s);
    register_state_section("virtio-balloon", -1, 1, virtio_balloon_state_save, virtio_balloon_state_load, s);
    return &s->vdev;
}
