// Virtio console: a byte stream between the guest's two queues and a host
// character device.
#include <cerrno>
#include <cstring>

#include "hw/bus/vdev.h"
#include "hw/virtio/virtio.h"
#include "vmstate/state_section.h"
#include "runtime/chardev.h"
#include "runtime/cutils.h"

// Moves bytes both ways between a guest's queues and one character device. Guest output arrives
// through a queue kick: each request is taken, its buffers are written to the device, and the
// request is returned with an interrupt. Input goes the other way: the character device first asks
// how much fits, then pushes bytes that are copied into buffers the guest queued earlier. Both
// paths reuse one request object, so a taken request has to be returned before the next take.
enum { CONSOLE_QUEUE_SIZE = 128, CONSOLE_RECEIVE_CHUNK = 4096 };

// The queue and state callbacks cast between this struct and its first member. chr stays null when
// no character device is attached.
struct VirtioConsole {
    VirtioDeviceState vdev;          // must stay first
    VirtqueueState *ivq;             // host to guest
    VirtqueueState *ovq;             // guest to host
    CharDevice *chr;
    VirtqueueRequest *req;
};

static void virtio_console_handle_output(VirtioDeviceState *dev, VirtqueueState *vq)
{
    VirtioConsole *s = (VirtioConsole *)dev;
    while (virtio_queue_take(vq, s->req)) {
        uint32_t written = 0;
        for (unsigned i = 0; i < s->req->out_count; i++) {
            const struct iovec *b = &s->req->out_buf[i];
            if (!s->chr || !b->iov_len)
                continue;
            int n = chardev_write(s->chr, (const uint8_t *)b->iov_base, (int)b->iov_len);
            if (n > 0)   // a failed write counts nothing, not -1
                written += (uint32_t)n;
        }
        // The request goes back even when nothing was written or no device is attached, so the
        // guest regains its buffers; the count is then 0.
        virtio_queue_return(vq, s->req, written);
        virtio_queue_interrupt(dev, vq);
    }
}

// A guest kick on the input queue has nothing to do: input is pushed when
// the character device delivers.
static void virtio_console_input_kick(VirtioDeviceState *dev, VirtqueueState *vq) {}

// Answers 4096, 1 or 0 bytes. With 100 bytes of room the large test fails and the answer is 1, so
// input still trickles in; without a ring, DRIVER_OK or buffers it is 0.
static int virtio_console_can_receive(void *opaque)
{
    VirtioConsole *s = (VirtioConsole *)opaque;
    if (!virtio_queue_has_ring(s->ivq) || !(s->vdev.status & VIRTIO_STATUS_DRIVER_OK) ||
        virtio_queue_drained(s->ivq))
        return 0;
    if (virtio_queue_has_space(s->ivq, CONSOLE_RECEIVE_CHUNK, 0))
        return CONSOLE_RECEIVE_CHUNK;
    return virtio_queue_has_space(s->ivq, 1, 0) ? 1 : 0;
}

static void virtio_console_receive(void *opaque, const uint8_t *buf, int size)
{
    VirtioConsole *s = (VirtioConsole *)opaque;
    int offset = 0;
    // One delivery may span several requests. Ten bytes into buffers of 4 and 16 copy 4, then 6,
    // and the request is returned with 10.
    while (offset < size && virtio_queue_take(s->ivq, s->req)) {
        uint32_t copied = 0;
        for (unsigned i = 0; i < s->req->in_count && offset < size; i++) {
            const struct iovec *b = &s->req->in_buf[i];
            uint32_t n = (uint32_t)b->iov_len < (uint32_t)(size - offset) ? (uint32_t)b->iov_len
                                                                         : (uint32_t)(size - offset);
            if (n)
                memcpy(b->iov_base, buf + offset, n);
            offset += (int)n;
            copied += n;
        }
        virtio_queue_return(s->ivq, s->req, copied);
    }
    // Bytes without a buffer are dropped; the guest still hears of the attempt.
    virtio_queue_interrupt(&s->vdev, s->ivq);
}

static void virtio_console_event(void *opaque, int event) {}

static uint32_t virtio_console_get_features(VirtioDeviceState *dev) { return 0; }

static void virtio_console_state_save(StateStream *f, void *opaque)
{
    virtio_state_save((VirtioDeviceState *)opaque, f);
}

static int virtio_console_state_load(StateStream *f, void *opaque, int version)
{
    if (version != 1)
        return -EINVAL;
    return virtio_state_load((VirtioDeviceState *)opaque, f);
}

VirtioDeviceState *virtio_console_create(DeviceState *dev)
{
    VirtioConsole *s = (VirtioConsole *)virtio_device_alloc("virtio-console", VIRTIO_ID_CONSOLE, 0,
                                                            sizeof(VirtioConsole));
    s->vdev.cb.get_features = virtio_console_get_features;
    // Virtio numbers the console's receive queue 0 and its transmit queue 1, so input is created
    // first.
    s->ivq = virtio_queue_create(&s->vdev, CONSOLE_QUEUE_SIZE, virtio_console_input_kick);
    s->ovq = virtio_queue_create(&s->vdev, CONSOLE_QUEUE_SIZE, virtio_console_handle_output);
    s->req = mem_new_zeroed<VirtqueueRequest>();
    s->chr = vdev_next_chardev(dev);
    // Set last, because the handlers use the queues and the request created above.
    if (s->chr)
        chardev_set_handlers(s->chr, virtio_console_can_receive, virtio_console_receive,
                             virtio_console_event, s);
    register_state_section("virtio-console", -1, 1, virtio_console_state_save, virtio_console_state_load, s);
    return &s->vdev;
}
