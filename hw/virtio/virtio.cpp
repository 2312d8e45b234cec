// Virtio core: queues in guest memory, request mapping, used ring, interrupts
// and the common saved state.
#include "hw/virtio/virtio.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "engine/physmem.h"
#include "vmstate/state_stream.h"
#include "runtime/cutils.h"

// ---- Ring fields ------------------------------------------------------------------

static uint64_t desc_addr(uint64_t table, unsigned i)
{
    // Entries are 16 bytes: entry 3 starts at byte 48, with its length at 56, flags at 60 and next
    // at 62. The address is cut to the guest's physical width, so the upper half is ignored for a
    // 32-bit guest.
    return virtio_guest_phys(phys_load_u64(table + (uint64_t)VRING_DESC_SIZE * i));
}
static uint32_t desc_len(uint64_t table, unsigned i)
{
    return phys_load_u32(table + (uint64_t)VRING_DESC_SIZE * i + 8);
}
static uint16_t desc_flags(uint64_t table, unsigned i)
{
    return (uint16_t)phys_load_u16(table + (uint64_t)VRING_DESC_SIZE * i + 12);
}
static uint16_t desc_next(uint64_t table, unsigned i)
{
    return (uint16_t)phys_load_u16(table + (uint64_t)VRING_DESC_SIZE * i + 14);
}
static uint16_t avail_flags(VirtqueueState *vq) { return (uint16_t)phys_load_u16(vq->avail); }
static uint16_t avail_idx(VirtqueueState *vq) { return (uint16_t)phys_load_u16(vq->avail + 2); }
static uint16_t avail_ring(VirtqueueState *vq, unsigned i)
{
    return (uint16_t)phys_load_u16(vq->avail + 4 + 2ull * i);
}
static uint16_t used_idx(VirtqueueState *vq) { return (uint16_t)phys_load_u16(vq->used + 2); }

// The guest got its ring wrong: say so once and stop serving the device.
static void __attribute__((format(printf, 2, 3))) ring_fault(VirtqueueState *vq, const char *fmt, ...)
{
    VirtioDeviceState *dev = vq->dev;
    char msg[160];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(msg, sizeof(msg), fmt, ap);
    va_end(ap);
    // Some callers end their message with a newline and some do not, so a line break is added only
    // where it is missing. Text beyond 159 characters is cut by vsnprintf.
    size_t n = strlen(msg);
    const char *end = n && msg[n - 1] == '\n' ? "" : "\n";
    fprintf(stderr, "%s: %s%s", dev ? dev->name : "virtio", msg, end);
    if (dev)
        dev->broken = 1;
}

// ---- Devices ------------------------------------------------------------------------

VirtioDeviceState *virtio_device_alloc(const char *name, uint16_t device_id, uint32_t config_len,
                                       unsigned record_size)
{
    // The caller's record begins with VirtioDeviceState, so a smaller size would let the writes
    // below run past the allocation. name is kept as a pointer and must outlive the device.
    if (record_size < sizeof(VirtioDeviceState))
        abort();
    VirtioDeviceState *dev = (VirtioDeviceState *)mem_alloc_zeroed(record_size);
    dev->name = name;
    dev->device_id = device_id;
    dev->config_len = config_len;
    dev->config = config_len ? (uint8_t *)mem_alloc_zeroed(config_len) : nullptr;
    dev->config_vector = VIRTIO_NO_VECTOR;
    dev->vq = mem_new_zeroed<VirtqueueState>(VIRTIO_MAX_QUEUES);
    for (int i = 0; i < VIRTIO_MAX_QUEUES; i++) {
        dev->vq[i].vector = VIRTIO_NO_VECTOR;
        dev->vq[i].dev = dev;
    }
    return dev;
}

// Frees what virtio_device_alloc attached to the record but not the record itself, which stays
// with the caller.
void virtio_device_release(VirtioDeviceState *dev)
{
    mem_free(dev->config);
    mem_free(dev->vq);
    dev->config = nullptr;
    dev->vq = nullptr;
}

void virtio_bind_transport(VirtioDeviceState *dev, const VirtioTransportOps *ops, void *opaque)
{
    // The table is copied, so ops may be a temporary; opaque is kept as given and must stay valid
    // as long as the transport can be called.
    dev->transport = *ops;
    dev->transport_opaque = opaque;
}

static void transport_notify(VirtioDeviceState *dev, uint16_t vector)
{
    if (dev->transport.notify)
        dev->transport.notify(dev->transport_opaque, vector);
}

// The device's own callback runs first, while ring addresses, indexes and status are still in
// place. Queue sizes and handlers survive the reset, so the guest can place its rings again
// without the queues being created anew.
void virtio_device_reset(VirtioDeviceState *dev)
{
    if (dev->cb.reset)
        dev->cb.reset(dev);
    dev->status = 0;
    dev->isr = 0;
    dev->queue_sel = 0;
    dev->guest_features = 0;
    dev->config_vector = VIRTIO_NO_VECTOR;
    dev->broken = 0;
    transport_notify(dev, VIRTIO_NO_VECTOR);
    for (int i = 0; i < VIRTIO_MAX_QUEUES; i++) {
        VirtqueueState *vq = &dev->vq[i];
        vq->desc = vq->avail = vq->used = vq->ring_addr = 0;
        vq->last_avail_idx = 0;
        vq->inuse = 0;
        vq->vector = VIRTIO_NO_VECTOR;
    }
}

void virtio_config_changed(VirtioDeviceState *dev)
{
    if (!(dev->status & VIRTIO_STATUS_DRIVER_OK))
        return;
    dev->isr |= VIRTIO_ISR_QUEUE | VIRTIO_ISR_CONFIG;
    transport_notify(dev, dev->config_vector);
}

void virtio_irq_update(VirtioDeviceState *dev) { transport_notify(dev, VIRTIO_NO_VECTOR); }

// ---- Queues ---------------------------------------------------------------------------

VirtqueueState *virtio_queue_create(VirtioDeviceState *dev, uint32_t size, VirtqueueHandler *handler)
{
    if (size == 0 || size > VIRTQUEUE_MAX_SIZE)
        abort();
    for (int i = 0; i < VIRTIO_MAX_QUEUES; i++) {
        VirtqueueState *vq = &dev->vq[i];
        // A nonzero size marks a queue as taken. Queues thus fill from index 0 without gaps, which
        // leading_queues and the saved state rely on.
        if (vq->size)
            continue;
        vq->size = size;
        vq->handle_output = handler;
        return vq;
    }
    abort();
}

// Derives the three ring parts from one base address and the queue size, so size must be set
// first. With 256 entries at 0x10000 the descriptors take 0x1000 bytes, avail starts at 0x11000
// and its entries end at 0x11204, and used is rounded up to the next 4096-byte boundary, 0x12000.
static void queue_place(VirtqueueState *vq, uint64_t pa)
{
    vq->ring_addr = pa;
    vq->desc = pa;
    vq->avail = pa + (uint64_t)VRING_DESC_SIZE * vq->size;
    uint64_t used = vq->avail + 4 + 2ull * vq->size;
    vq->used = (used + VRING_ALIGN - 1) & ~(uint64_t)(VRING_ALIGN - 1);
}

void virtio_queue_place(VirtioDeviceState *dev, int n, uint64_t ring_addr)
{
    if (n >= 0 && n < VIRTIO_MAX_QUEUES)
        queue_place(&dev->vq[n], ring_addr);
}

// An index out of range gives 0, the same answer as a queue with no ring, so a guest-chosen
// selector needs no check by the caller.
uint64_t virtio_queue_address(VirtioDeviceState *dev, int n)
{
    return n >= 0 && n < VIRTIO_MAX_QUEUES ? dev->vq[n].ring_addr : 0;
}

uint32_t virtio_queue_size(VirtioDeviceState *dev, int n)
{
    return n >= 0 && n < VIRTIO_MAX_QUEUES ? dev->vq[n].size : 0;
}

uint16_t virtio_queue_vector(VirtioDeviceState *dev, int n)
{
    return n >= 0 && n < VIRTIO_MAX_QUEUES ? dev->vq[n].vector : (uint16_t)VIRTIO_NO_VECTOR;
}

void virtio_queue_set_vector(VirtioDeviceState *dev, int n, uint16_t vector)
{
    if (n >= 0 && n < VIRTIO_MAX_QUEUES)
        dev->vq[n].vector = vector;
}

void virtio_queue_kick(VirtioDeviceState *dev, int n)
{
    if (n < 0 || n >= VIRTIO_MAX_QUEUES)
        return;
    VirtqueueState *vq = &dev->vq[n];
    // A queue the device never created has no handler, whatever the guest placed.
    if (vq->desc && vq->handle_output)
        vq->handle_output(dev, vq);
}

int virtio_queue_has_ring(VirtqueueState *vq) { return vq->avail != 0; }

// Reads the guest's index from memory, so a ring must have been placed: with avail at 0 this would
// read guest address 2.
int virtio_queue_drained(VirtqueueState *vq) { return avail_idx(vq) == vq->last_avail_idx; }

// Available heads from idx on; -1 (device broken) when the guest claims more
// than the queue holds.
static int queue_heads(VirtqueueState *vq, uint16_t idx)
{
    uint16_t avail = avail_idx(vq);
    // Both indexes run freely through 16 bits and the cast handles the wrap: idx 65534 with avail
    // 1 gives 3 heads.
    uint16_t heads = (uint16_t)(avail - idx);
    if (heads > vq->size) {
        ring_fault(vq, "Guest moved used index from %u to %u", idx, avail);
        return -1;
    }
    return heads;
}

// The head stored at idx, or -1 (device broken) when it lies outside the table.
static int queue_head(VirtqueueState *vq, uint16_t idx)
{
    unsigned head = avail_ring(vq, idx % vq->size);
    if (head >= vq->size) {
        ring_fault(vq, "Guest says index %u is available", head);
        return -1;
    }
    return (int)head;
}

// Next descriptor of a chain: its index, limit at the end, or -1 (broken).
static int next_desc(VirtqueueState *vq, uint64_t table, unsigned i, unsigned limit)
{
    if (!(desc_flags(table, i) & VRING_DESC_F_NEXT))
        return (int)limit;
    unsigned next = desc_next(table, i);
    if (next >= limit) {
        ring_fault(vq, "Desc next is %u", next);
        return -1;
    }
    return (int)next;
}

// Served queues: a ring is placed, the device is sound and has the queue.
static bool queue_usable(VirtqueueState *vq)
{
    return vq->size && vq->avail && !(vq->dev && vq->dev->broken);
}

// Gives back the buffers of a chain that failed halfway, with an access length of 0 since the
// device has used none of them. Zero-length buffers have a null base and were never mapped.
static void request_unmap_all(VirtqueueRequest *req)
{
    for (unsigned i = 0; i < req->in_count; i++)
        if (req->in_buf[i].iov_base)
            unmap_guest_memory(req->in_buf[i].iov_base, req->in_buf[i].iov_len, 1, 0);
    for (unsigned i = 0; i < req->out_count; i++)
        if (req->out_buf[i].iov_base)
            unmap_guest_memory(req->out_buf[i].iov_base, req->out_buf[i].iov_len, 0, 0);
    req->in_count = req->out_count = 0;
}

// Takes one chain in three stages: pick the head, step into an indirect table if there is one,
// then map descriptor after descriptor until the chain ends. The request counts as in use only
// once the whole chain is mapped; a failure during the walk unmaps what was gathered and leaves
// req empty.
int virtio_queue_take(VirtqueueState *vq, VirtqueueRequest *req)
{
    if (!queue_usable(vq))
        return 0;
    int heads = queue_heads(vq, vq->last_avail_idx);
    if (heads <= 0)
        return 0;
    req->in_count = req->out_count = 0;
    int head = queue_head(vq, vq->last_avail_idx++);
    if (head < 0)
        return 0;

    uint64_t table = vq->desc;
    unsigned limit = vq->size, i = (unsigned)head;
    if (desc_flags(table, i) & VRING_DESC_F_INDIRECT) {
        uint32_t len = desc_len(table, i);
        if (len % VRING_DESC_SIZE) {
            ring_fault(vq, "Invalid size for indirect buffer table\n");
            return 0;
        }
        // The indirect table replaces the queue's own: its entry count bounds the walk, which
        // starts at entry 0. A table of 64 bytes gives a limit of 4; an empty one gives 0 and
        // fails the first loop check below.
        table = desc_addr(table, i);
        limit = len / VRING_DESC_SIZE;
        i = 0;
    }
    for (;;) {
        // A chain without a loop cannot use more entries than its table has, so needing one more
        // than limit proves a cycle.
        if (req->in_count + req->out_count + 1 > limit) {
            ring_fault(vq, "Looped descriptor");
            break;
        }
        uint16_t flags = desc_flags(table, i);
        bool writable = flags & VRING_DESC_F_WRITE;
        if ((writable ? req->in_count : req->out_count) >= VIRTQUEUE_MAX_BUFFERS) {
            ring_fault(vq, "Indirect chain holds more than %u %s buffers", VIRTQUEUE_MAX_BUFFERS,
                       writable ? "in" : "out");
            break;
        }
        uint64_t addr = desc_addr(table, i);
        uint32_t len = desc_len(table, i);
        void *host = nullptr;
        if (len) {
            // The mapping may come back shorter than asked, and a partial one is refused because
            // each descriptor is handed on as a single host range. Zero-length descriptors skip
            // the mapping but still count as buffers.
            uint64_t mapped = len;
            host = map_guest_memory(addr, &mapped, writable);
            if (!host || mapped != len) {
                if (host)
                    unmap_guest_memory(host, mapped, writable, 0);
                ring_fault(vq, "virtio: trying to map MMIO memory\n");
                break;
            }
        }
        struct iovec *buf;
        if (writable) {
            req->in_addr[req->in_count] = addr;
            buf = &req->in_buf[req->in_count++];
        } else {
            buf = &req->out_buf[req->out_count++];
        }
        buf->iov_base = host;
        buf->iov_len = len;
        int next = next_desc(vq, table, i, limit);
        if (next < 0)
            break;
        if ((unsigned)next == limit) {
            req->head = (uint32_t)head;
            vq->inuse++;
            return (int)(req->in_count + req->out_count);
        }
        i = (unsigned)next;
    }
    request_unmap_all(req);
    return 0;
}

// Splits len over the writable buffers in order, and each share tells the unmap how much was
// written: len 100 over two 64-byte buffers gives 64 and 36, and a third would get 0. The guest's
// index does not move until virtio_queue_publish, so a batch can fill offsets 0, 1 and 2 and then
// publish 3.
void virtio_queue_fill_used(VirtqueueState *vq, VirtqueueRequest *req, uint32_t len, unsigned slot_offset)
{
    uint32_t offset = 0;
    for (unsigned i = 0; i < req->in_count; i++) {
        uint32_t size = (uint32_t)req->in_buf[i].iov_len;
        uint32_t share = offset < len ? (len - offset < size ? len - offset : size) : 0;
        if (req->in_buf[i].iov_base)
            unmap_guest_memory(req->in_buf[i].iov_base, size, 1, share);
        offset += size;
    }
    for (unsigned i = 0; i < req->out_count; i++)
        if (req->out_buf[i].iov_base)
            unmap_guest_memory(req->out_buf[i].iov_base, req->out_buf[i].iov_len, 0, req->out_buf[i].iov_len);
    req->in_count = req->out_count = 0;
    if (!vq->size)
        return;
    // The sum wraps at 16 bits before the modulo, as the index itself does: with 256 entries, used
    // index 65535 plus offset 1 lands in slot 0. The size test above keeps the modulo from
    // dividing by zero.
    unsigned slot = (unsigned)(uint16_t)(used_idx(vq) + slot_offset) % vq->size;
    phys_store_u32(vq->used + 4 + 8ull * slot, req->head);
    phys_store_u32(vq->used + 8 + 8ull * slot, len);
}

void virtio_queue_publish(VirtqueueState *vq, unsigned count)
{
    // The guest reads entries up to this index, so they must be filled in before it moves.
    phys_store_u16(vq->used + 2, (uint16_t)(used_idx(vq) + count));
    vq->inuse -= (int)count;
}

void virtio_queue_return(VirtqueueState *vq, VirtqueueRequest *req, uint32_t len)
{
    virtio_queue_fill_used(vq, req, len, 0);
    virtio_queue_publish(vq, 1);
}

// Changes one bit of the used ring's flags and keeps the others. Enabling clears the bit, since
// the flag says that no notification is wanted.
void virtio_queue_notify_control(VirtqueueState *vq, int enable)
{
    uint16_t flags = (uint16_t)phys_load_u16(vq->used);
    if (enable)
        flags &= (uint16_t)~VRING_USED_F_NO_NOTIFY;
    else
        flags |= VRING_USED_F_NO_NOTIFY;
    phys_store_u16(vq->used, flags);
}

// Walks the available chains on a local index without mapping or taking anything, and answers 1 as
// soon as one requested direction is satisfied. With both counts 0 neither test can succeed, so
// the result is 0. A malformed ring met on the way still breaks the device.
int virtio_queue_has_space(VirtqueueState *vq, uint32_t in_bytes, uint32_t out_bytes)
{
    if (!queue_usable(vq))
        return 0;
    uint16_t idx = vq->last_avail_idx;
    unsigned total_bufs = 0;
    uint64_t in_total = 0, out_total = 0;
    for (;;) {
        int heads = queue_heads(vq, idx);
        if (heads <= 0)
            return 0;
        int head = queue_head(vq, idx++);
        if (head < 0)
            return 0;
        uint64_t table = vq->desc;
        unsigned limit = vq->size, num_bufs = total_bufs, i = (unsigned)head;
        bool indirect = desc_flags(table, i) & VRING_DESC_F_INDIRECT;
        if (indirect) {
            uint32_t len = desc_len(table, i);
            if (len % VRING_DESC_SIZE) {
                ring_fault(vq, "Invalid size for indirect buffer table\n");
                return 0;
            }
            // An indirect descriptor takes up one entry of the main table, so it is checked
            // against the queue's size before num_bufs starts afresh for the indirect table.
            if (num_bufs >= limit) {
                ring_fault(vq, "Looped descriptor");
                return 0;
            }
            table = desc_addr(table, i);
            limit = len / VRING_DESC_SIZE;
            num_bufs = i = 0;
        }
        for (;;) {
            if (++num_bufs > limit) {
                ring_fault(vq, "Looped descriptor");
                return 0;
            }
            uint32_t len = desc_len(table, i);
            if (desc_flags(table, i) & VRING_DESC_F_WRITE) {
                in_total += len;
                if (in_bytes > 0 && in_total >= in_bytes)
                    return 1;
            } else {
                out_total += len;
                if (out_bytes > 0 && out_total >= out_bytes)
                    return 1;
            }
            int next = next_desc(vq, table, i, limit);
            if (next < 0)
                return 0;
            if ((unsigned)next == limit)
                break;
            i = (unsigned)next;
        }
        // total_bufs counts main-table entries over all chains walked so far: after a direct chain
        // of 3, an indirect chain of 50 brings it to 4, not 53.
        total_bufs = indirect ? total_bufs + 1 : num_bufs;
    }
}

void virtio_queue_interrupt(VirtioDeviceState *dev, VirtqueueState *vq)
{
    // When the guest has suppressed interrupts, one is still sent if it accepted
    // VIRTIO_F_NOTIFY_ON_EMPTY and the queue has run dry, with nothing in use and nothing waiting.
    // inuse falls in virtio_queue_publish, so publish before calling this.
    if ((avail_flags(vq) & VRING_AVAIL_F_NO_INTERRUPT) &&
        (!(dev->guest_features & (1u << VIRTIO_F_NOTIFY_ON_EMPTY)) || vq->inuse ||
         avail_idx(vq) != vq->last_avail_idx))
        return;
    dev->isr |= VIRTIO_ISR_QUEUE;
    transport_notify(dev, vq->vector);
}

// ---- Configuration space ------------------------------------------------------------

static bool config_fits(VirtioDeviceState *dev, uint32_t offset, uint32_t width)
{
    // Written as a subtraction because offset + width could wrap: offset 0xfffffffe with width 4
    // would sum to 2 and seem to fit.
    return offset <= dev->config_len && width <= dev->config_len - offset;
}

static uint32_t config_read(VirtioDeviceState *dev, uint32_t offset, uint32_t width)
{
    if (dev->cb.get_config && dev->config)
        dev->cb.get_config(dev, dev->config);
    // Shifting a 32-bit 1 by 32 is undefined, hence the separate case for width 4; width 2 gives
    // 0xffff.
    if (!config_fits(dev, offset, width))
        return width == 4 ? 0xffffffffu : (1u << (8 * width)) - 1;
    uint32_t v = 0;
    for (uint32_t i = 0; i < width; i++)
        v |= (uint32_t)dev->config[offset + i] << (8 * i);
    return v;
}

static void config_write(VirtioDeviceState *dev, uint32_t offset, uint32_t width, uint32_t value)
{
    if (!config_fits(dev, offset, width))
        return;
    for (uint32_t i = 0; i < width; i++)
        dev->config[offset + i] = (uint8_t)(value >> (8 * i));
    // Called once all bytes of the access are stored, so the device sees the complete new value
    // within its whole block.
    if (dev->cb.set_config)
        dev->cb.set_config(dev, dev->config);
}

uint32_t virtio_config_read8(VirtioDeviceState *dev, uint32_t offset) { return config_read(dev, offset, 1); }
uint32_t virtio_config_read16(VirtioDeviceState *dev, uint32_t offset) { return config_read(dev, offset, 2); }
uint32_t virtio_config_read32(VirtioDeviceState *dev, uint32_t offset) { return config_read(dev, offset, 4); }
void virtio_config_write8(VirtioDeviceState *dev, uint32_t offset, uint32_t value) { config_write(dev, offset, 1, value); }
void virtio_config_write16(VirtioDeviceState *dev, uint32_t offset, uint32_t value) { config_write(dev, offset, 2, value); }
void virtio_config_write32(VirtioDeviceState *dev, uint32_t offset, uint32_t value) { config_write(dev, offset, 4, value); }

// ---- Saved state ----------------------------------------------------------------------

static int leading_queues(VirtioDeviceState *dev)
{
    int n = 0;
    while (n < VIRTIO_MAX_QUEUES && dev->vq[n].size)
        n++;
    return n;
}

// The order and widths here are the format virtio_state_load reads, so change both together. Of
// the ring addresses only ring_addr is stored, as queue_place can rebuild the three parts from it
// and the size.
void virtio_state_save(VirtioDeviceState *dev, StateStream *f)
{
    if (dev->transport.save_config)
        dev->transport.save_config(dev->transport_opaque, f);
    stream_put_byte(f, dev->status);
    stream_put_byte(f, dev->isr);
    stream_put_be16(f, dev->queue_sel);
    stream_put_be32(f, dev->guest_features);
    stream_put_be32(f, dev->config_len);
    if (dev->config_len)
        stream_put_buffer(f, dev->config, (int)dev->config_len);
    int n = leading_queues(dev);
    stream_put_be32(f, (uint32_t)n);
    for (int i = 0; i < n; i++) {
        stream_put_be32(f, dev->vq[i].size);
        stream_put_be64(f, dev->vq[i].ring_addr);
        stream_put_be16(f, dev->vq[i].last_avail_idx);
        if (dev->transport.save_queue)
            dev->transport.save_queue(dev->transport_opaque, i, f);
    }
}

int virtio_state_load(VirtioDeviceState *dev, StateStream *f)
{
    if (dev->transport.load_config) {
        int ret = dev->transport.load_config(dev->transport_opaque, f);
        if (ret)
            return ret;
    }
    uint8_t status = (uint8_t)stream_get_byte(f);
    uint8_t isr = (uint8_t)stream_get_byte(f);
    uint16_t queue_sel = (uint16_t)stream_get_be16(f);
    uint32_t features = stream_get_be32(f);
    uint32_t config_len = stream_get_be32(f);
    // The config buffer and the queue array have the sizes this device was made with.
    if (config_len != dev->config_len || queue_sel >= VIRTIO_MAX_QUEUES)
        return -EINVAL;
    if (config_len && stream_get_buffer(f, dev->config, (int)config_len) != (int)config_len)
        return -EINVAL;
    // These values wait in locals until the checks above pass, so a stream with the wrong config
    // length leaves the fields unchanged.
    dev->status = status;
    dev->isr = isr;
    dev->queue_sel = queue_sel;
    dev->guest_features = features;
    uint32_t n = stream_get_be32(f);
    if (n > (uint32_t)leading_queues(dev))
        return -EINVAL;
    for (uint32_t i = 0; i < n; i++) {
        VirtqueueState *vq = &dev->vq[i];
        uint32_t size = stream_get_be32(f);
        uint64_t pa = stream_get_be64(f);
        uint16_t last = (uint16_t)stream_get_be16(f);
        if (size == 0 || size > VIRTQUEUE_MAX_SIZE)
            return -EINVAL;
        // size comes before queue_place, which computes avail and used from it.
        vq->size = size;
        vq->ring_addr = virtio_guest_phys(pa);
        vq->last_avail_idx = last;
        if (vq->ring_addr)
            queue_place(vq, vq->ring_addr);
        if (dev->transport.load_queue) {
            int ret = dev->transport.load_queue(dev->transport_opaque, (int)i, f);
            if (ret)
                return ret;
        }
    }
    dev->broken = 0;
    transport_notify(dev, VIRTIO_NO_VECTOR);
    return 0;
}

// ---- Request image ------------------------------------------------------------------------

static int addr_bytes(void) { return virtio_guest_addr_bits == 64 ? 8 : 4; }

int virtio_request_image_size(void)
{
    // Counts, the 64-bit image's pad to 8, addresses, then two {pointer, length} arrays.
    int head = virtio_guest_addr_bits == 64 ? 16 : 12;
    // Each buffer slot needs one address and two 8-byte {pointer, length} pairs: 16 + 1024 * 24 =
    // 24592 bytes for 64-bit guests, 12 + 1024 * 20 = 20492 for 32-bit ones.
    return head + VIRTQUEUE_MAX_BUFFERS * (addr_bytes() + 2 * 8);
}

static void put_le(uint8_t *p, uint64_t v, int bytes)
{
    for (int i = 0; i < bytes; i++)
        p[i] = (uint8_t)(v >> (8 * i));
}

static uint64_t get_le(const uint8_t *p, int bytes)
{
    uint64_t v = 0;
    for (int i = 0; i < bytes; i++)
        v |= (uint64_t)p[i] << (8 * i);
    return v;
}

void virtio_request_save(StateStream *f, const VirtqueueRequest *req)
{
    int size = virtio_request_image_size(), ab = addr_bytes();
    uint8_t *img = (uint8_t *)mem_alloc_zeroed((size_t)size);
    put_le(img, req->head, 4);
    put_le(img + 4, req->out_count, 4);
    put_le(img + 8, req->in_count, 4);
    uint8_t *p = img + (virtio_guest_addr_bits == 64 ? 16 : 12);
    for (int i = 0; i < VIRTQUEUE_MAX_BUFFERS; i++, p += ab)
        put_le(p, req->in_addr[i], ab);
    // In buffers come first, then out buffers, and virtio_request_load follows the same order.
    // Pointer and length take four bytes each, so an entry is 8 bytes even where the host's iovec
    // is larger.
    for (const struct iovec *v : {req->in_buf, req->out_buf})
        for (int i = 0; i < VIRTQUEUE_MAX_BUFFERS; i++, p += 8) {
            put_le(p, (uint32_t)(uintptr_t)v[i].iov_base, 4);
            put_le(p + 4, (uint32_t)v[i].iov_len, 4);
        }
    stream_put_buffer(f, img, size);
    mem_free(img);
}

int virtio_request_load(StateStream *f, VirtqueueRequest *req)
{
    int size = virtio_request_image_size(), ab = addr_bytes();
    uint8_t *img = (uint8_t *)mem_alloc((size_t)size);
    int ret = -EINVAL;
    if (stream_get_buffer(f, img, size) == size) {
        uint32_t out = (uint32_t)get_le(img + 4, 4), in = (uint32_t)get_le(img + 8, 4);
        // Both counts later bound loops over 1024-entry arrays, so larger ones are refused. On
        // failure req is left untouched.
        if (out <= VIRTQUEUE_MAX_BUFFERS && in <= VIRTQUEUE_MAX_BUFFERS) {
            // This also nulls the host pointers, and with a null base virtio_queue_fill_used skips
            // a buffer instead of unmapping it.
            memset(req, 0, sizeof(*req));
            req->head = (uint32_t)get_le(img, 4);
            req->out_count = out;
            req->in_count = in;
            const uint8_t *p = img + (virtio_guest_addr_bits == 64 ? 16 : 12);
            for (int i = 0; i < VIRTQUEUE_MAX_BUFFERS; i++, p += ab)
                req->in_addr[i] = get_le(p, ab);
            // Lengths only: host pointers are not carried over.
            for (struct iovec *v : {req->in_buf, req->out_buf})
                for (int i = 0; i < VIRTQUEUE_MAX_BUFFERS; i++, p += 8)
                    v[i].iov_len = (size_t)get_le(p + 4, 4);
            ret = 0;
        }
    }
    mem_free(img);
    return ret;
}
