// virtio-blk: the paravirtual disk, one request queue over a block device.
#include <cstdio>
#include <cstring>

#include "block/block_io.h"
#include "block/block_media.h"
#include "block/drive_table.h"
#include "engine/physmem.h"
#include "hw/virtio/virtio.h"
#include "vmstate/state_section.h"
#include "vmstate/state_stream.h"
#include "runtime/bh.h"
#include "runtime/cutils.h"
#include "runtime/main_loop.h"

// Serves guest disk requests from one virtqueue. virtio_blk_handle_queue splits each chain into
// header, data and status byte, and submit turns it into a block read or write that ends in
// virtio_blk_complete. That either returns the chain to the guest or, for a failed write under a
// stop policy, puts the request on the device's kept list and pauses the machine. When the machine
// runs again, the run state hook schedules a bottom half that submits the kept writes once more.
// Save and load carry the kept list along, and release empties it.
struct VirtioBlockRequest;

struct VirtioBlockDevice {
    VirtioDeviceState vdev;          // must stay first
    // Null when there was no drive to take: the device then reports capacity 0 and answers reads
    // and writes with an I/O error.
    BlockDevice *bs;
    VirtqueueState *vq;
    VirtioBlockRequest *kept;        // writes kept for a retry, newest first
    // Up to 20 characters and the terminator. "0" stands for a drive without a serial and turns
    // the identify feature off.
    char serial[21];
    BottomHalf *restart_bh;          // pending retry, or null
    RunStateHandler *run_state;      // not saved
};
// The callbacks receive a VirtioDeviceState pointer and cast it straight to VirtioBlockDevice,
// which is right just as long as vdev sits at offset 0.
static_assert(offsetof(VirtioBlockDevice, vdev) == 0);

// Bits to be tested with &, not values to compare: a type with neither bit set is served as a
// read.
enum { VIRTIO_BLK_T_OUT = 1, VIRTIO_BLK_T_SCSI_CMD = 2 };
enum { VIRTIO_BLK_S_OK = 0, VIRTIO_BLK_S_IOERR = 1, VIRTIO_BLK_S_UNSUPP = 2 };
// 536 is 24 bytes of plain fields followed by a 512-byte identify block. The header is 4 bytes of
// type, 4 that are not looked at and 8 of sector.
enum { VIRTIO_BLK_CONFIG_SIZE = 536, VIRTIO_BLK_QUEUE_SIZE = 128, VIRTIO_BLK_HEADER_SIZE = 16 };

struct VirtioBlockRequest {
    VirtioBlockDevice *dev;
    VirtqueueRequest elem;
    uint8_t *status;                 // first byte of the last in buffer
    uint32_t type;                   // header fields as the guest wrote them
    uint64_t sector;
    // The data buffers alone, without header and status byte, so its size is the transfer length.
    IoVector qiov;
    VirtioBlockRequest *next;        // kept list
};

// The memory must be zeroed: a request can be freed before io_vector_init has run on qiov, for
// instance when the queue turns out to be empty.
static VirtioBlockRequest *request_new(VirtioBlockDevice *s)
{
    VirtioBlockRequest *req = mem_new_zeroed<VirtioBlockRequest>();
    req->dev = s;
    return req;
}

static void request_free(VirtioBlockRequest *req)
{
    io_vector_free(&req->qiov);
    mem_free(req);
}

// Writes the status byte and hands the chain back.
static void request_finish(VirtioBlockRequest *req, int status)
{
    VirtioBlockDevice *s = req->dev;
    *req->status = (uint8_t)status;
    // The status byte is in place before the chain goes back, because the guest may look at it
    // from then on. The + 1 counts that byte: a 4096-byte read reports 4097.
    virtio_queue_return(s->vq, &req->elem, (uint32_t)req->qiov.size + 1);
    virtio_queue_interrupt(&s->vdev, s->vq);
    request_free(req);
}

// ret is negative on failure. A failed read is reported as an I/O error, while a failed write
// follows the drive's error policy: under BLOCK_ERR_STOP_ENOSPC, -ENOSPC keeps the request and
// pauses the machine, but -EIO ends it with VIRTIO_BLK_S_IOERR. Under BLOCK_ERR_IGNORE the guest
// is told the write succeeded.
static void virtio_blk_complete(void *opaque, int ret)
{
    VirtioBlockRequest *req = (VirtioBlockRequest *)opaque;
    VirtioBlockDevice *s = req->dev;
    int status = VIRTIO_BLK_S_OK;
    if (ret < 0 && (req->type & VIRTIO_BLK_T_OUT)) {
        int action = drive_error_action_of(s->bs);
        if (action == BLOCK_ERR_STOP_ANY || (action == BLOCK_ERR_STOP_ENOSPC && ret == -ENOSPC)) {
            // No status is written and the buffers stay mapped, so the retry can submit this same
            // request unchanged.
            req->next = s->kept;
            s->kept = req;
            vm_pause(0);
            return;
        }
        status = action == BLOCK_ERR_IGNORE ? VIRTIO_BLK_S_OK : VIRTIO_BLK_S_IOERR;
    } else if (ret < 0) {
        status = VIRTIO_BLK_S_IOERR;
    }
    request_finish(req, status);
}

// Takes over req: it may be finished and freed, or be on the kept list, before this returns, so
// callers must not touch it afterwards. The data must be whole 512-byte sectors: 4096 bytes give n
// = 8, while 1000 leave 488 over and are refused.
static void submit(VirtioBlockRequest *req)
{
    VirtioBlockDevice *s = req->dev;
    // A piece of a sector would be dropped without a word: refuse the request.
    if (req->qiov.size % 512) {
        request_finish(req, VIRTIO_BLK_S_IOERR);
        return;
    }
    int n = req->qiov.size / 512;
    if (!s->bs) {
        request_finish(req, VIRTIO_BLK_S_IOERR);
        return;
    }
    // A request without data succeeds through the normal completion and does not reach the block
    // layer.
    if (n == 0) {
        virtio_blk_complete(req, 0);
        return;
    }
    BlockRequest *r = (req->type & VIRTIO_BLK_T_OUT)
                          ? bdrv_submit_write(s->bs, (int64_t)req->sector, &req->qiov, n, virtio_blk_complete, req)
                          : bdrv_submit_read(s->bs, (int64_t)req->sector, &req->qiov, n, virtio_blk_complete, req);
    // A null result is taken to mean that no I/O was started and the callback will not run, so the
    // request is ended here.
    if (!r)
        request_finish(req, VIRTIO_BLK_S_IOERR);
}

// Drops a request without handing its chain back.
static void request_drop(VirtioBlockRequest *req)
{
    // This chain does not go through virtio_queue_return, so its guest memory mappings are given
    // back here. Entries without a mapping are skipped.
    for (unsigned i = 0; i < req->elem.in_count; i++)
        if (req->elem.in_buf[i].iov_base)
            unmap_guest_memory(req->elem.in_buf[i].iov_base, req->elem.in_buf[i].iov_len, 1, 0);
    for (unsigned i = 0; i < req->elem.out_count; i++)
        if (req->elem.out_buf[i].iov_base)
            unmap_guest_memory(req->elem.out_buf[i].iov_base, req->elem.out_buf[i].iov_len, 0, 0);
    request_free(req);
}

// A chain the device cannot read: say so and serve the device no more until
// the guest resets it, as for a broken ring.
static void malformed(VirtioBlockRequest *req, const char *msg)
{
    fputs(msg, stderr);
    req->dev->vdev.broken = 1;
    request_drop(req);
}

// Takes chains until the queue is empty. A request is allocated before each take, so the last one
// is freed unused. A malformed chain ends the loop at once, while a refused command is answered
// and the loop goes on.
static void virtio_blk_handle_queue(VirtioDeviceState *dev, VirtqueueState *vq)
{
    VirtioBlockDevice *s = (VirtioBlockDevice *)dev;
    for (;;) {
        VirtioBlockRequest *req = request_new(s);
        if (!virtio_queue_take(vq, &req->elem)) {
            request_free(req);
            return;
        }
        VirtqueueRequest *e = &req->elem;
        // The header is read from the first out buffer and the status goes to the last in buffer,
        // so both must exist before they are indexed.
        if (e->out_count < 1 || e->in_count < 1) {
            malformed(req, "virtio-blk missing headers\n");
            return;
        }
        if (e->out_buf[0].iov_len < VIRTIO_BLK_HEADER_SIZE || e->in_buf[e->in_count - 1].iov_len < 1) {
            malformed(req, "virtio-blk header not in correct element\n");
            return;
        }
        uint8_t hdr[VIRTIO_BLK_HEADER_SIZE];
        // Copied out once, so type and sector are decoded from bytes that the guest can no longer
        // change.
        memcpy(hdr, e->out_buf[0].iov_base, sizeof hdr);
        // Both fields are little-endian on any host. The sector loop begins with the top byte:
        // hdr[9] = 1 and the other seven bytes 0 give 1 << 8 = 256.
        req->type = (uint32_t)hdr[0] | (uint32_t)hdr[1] << 8 | (uint32_t)hdr[2] << 16 | (uint32_t)hdr[3] << 24;
        req->sector = 0;
        for (int i = 7; i >= 0; i--)
            req->sector = req->sector << 8 | hdr[8 + i];
        req->status = (uint8_t *)e->in_buf[e->in_count - 1].iov_base;
        io_vector_init(&req->qiov, 1);
        // This test comes before the one for writes, so a type of 3, with both bits set, is
        // refused too.
        if (req->type & VIRTIO_BLK_T_SCSI_CMD) {
            *req->status = VIRTIO_BLK_S_UNSUPP;
            virtio_queue_return(vq, e, 1);
            virtio_queue_interrupt(dev, vq);
            request_free(req);
            continue;
        }
        if (req->type & VIRTIO_BLK_T_OUT) {
            for (unsigned i = 1; i < e->out_count; i++)
                io_vector_append(&req->qiov, e->out_buf[i].iov_base, e->out_buf[i].iov_len);
        } else {
            // Stops one short of the end because the last in buffer holds the status: with
            // in_count = 3, buffers 0 and 1 are data.
            for (unsigned i = 0; i + 1 < e->in_count; i++)
                io_vector_append(&req->qiov, e->in_buf[i].iov_base, e->in_buf[i].iov_len);
        }
        submit(req);
    }
}

// ---- Retry of kept writes -----------------------------------------------------------------

static void virtio_blk_restart_run(void *opaque)
{
    VirtioBlockDevice *s = (VirtioBlockDevice *)opaque;
    // Each retry uses its own bottom half. The pointer is cleared before the writes go out, so a
    // later resume can schedule another.
    bottom_half_delete(s->restart_bh);
    s->restart_bh = nullptr;
    VirtioBlockRequest *req = s->kept;
    // The list is detached first, because a write that fails again is put back on s->kept and must
    // wait there for the next resume.
    s->kept = nullptr;
    while (req) {
        // Read before submit, which may free req or link it into the new kept list.
        VirtioBlockRequest *next = req->next;
        submit(req);
        req = next;
    }
}

// Schedules the retry when the machine starts to run. One pending bottom half is enough, as it
// takes the whole kept list; with an empty list it does nothing.
static void virtio_blk_restart_hook(void *opaque, int running, int)
{
    VirtioBlockDevice *s = (VirtioBlockDevice *)opaque;
    if (!running || s->restart_bh)
        return;
    s->restart_bh = bottom_half_new(virtio_blk_restart_run, s);
    bottom_half_schedule(s->restart_bh);
}

// ---- Configuration ----------------------------------------------------------------------------

static void put_le(uint8_t *p, uint64_t v, int n)
{
    for (int i = 0; i < n; i++, v >>= 8)
        p[i] = (uint8_t)v;
}

static uint32_t virtio_blk_get_features(VirtioDeviceState *dev)
{
    VirtioBlockDevice *s = (VirtioBlockDevice *)dev;
    uint32_t f = 1u << 2 | 1u << 4;   // maximum segments, geometry
    if (strcmp(s->serial, "0"))
        f |= 1u << 8;                  // identify block
    return f;
}

static void virtio_blk_get_config(VirtioDeviceState *dev, uint8_t *config)
{
    VirtioBlockDevice *s = (VirtioBlockDevice *)dev;
    uint64_t capacity = 0;
    int cyls = 0, heads = 0, secs = 0;
    if (s->bs) {
        bdrv_sector_count(s->bs, &capacity);
        bdrv_geometry_hint(s->bs, &cyls, &heads, &secs);
    }
    memset(config, 0, VIRTIO_BLK_CONFIG_SIZE);
    put_le(config, capacity, 8);
    // 126 data segments plus one buffer each for header and status fill the 128 entries of the
    // queue.
    put_le(config + 12, 126, 4);       // maximum segments
    put_le(config + 16, (uint32_t)cyls, 2);
    config[18] = (uint8_t)heads;
    config[19] = (uint8_t)secs;
    // Identify words, text in plain byte order.
    uint8_t *id = config + 24;
    auto word = [&](int n, uint16_t v) { put_le(id + 2 * n, v, 2); };
    // Copied without a terminator, since the memset has cleared the block. At most 20 characters
    // end by id + 40, before the next text at id + 46.
    memcpy(id + 20, s->serial, strlen(s->serial));
    memcpy(id + 46, "0.11.0", 6);
    memcpy(id + 54, "VEXA VIRT_BLK", 13);
    word(47, 0x80ff);
    word(49, 0x0b00);
    word(59, 0x01ff);
    word(80, 0x01f0);
    word(81, 0x0016);
    word(82, 0x0400);
    word(83, 0x0400);
    // Four 16-bit words, low word first: a capacity of 0x12345 sectors gives word 100 = 0x2345 and
    // word 101 = 1.
    for (int i = 0; i < 4; i++)
        word(100 + i, (uint16_t)(capacity >> (16 * i)));
}

static void virtio_blk_reset(VirtioDeviceState *) { block_io_drain(); }

// ---- Saved state ------------------------------------------------------------------------------

static void virtio_blk_save(StateStream *f, void *opaque)
{
    VirtioBlockDevice *s = (VirtioBlockDevice *)opaque;
    virtio_state_save(&s->vdev, f);
    // A 1 goes before each kept write and a 0 closes the list; virtio_blk_load loops on that byte.
    for (VirtioBlockRequest *req = s->kept; req; req = req->next) {
        stream_put_byte(f, 1);
        virtio_request_save(f, &req->elem);
    }
    stream_put_byte(f, 0);
}

// A kept write of a saved state cannot be repeated here (its buffers were
// host memory of the saving process), but its guest waits for it: it ends
// with an I/O error through the status byte's guest address.
static int fail_loaded_request(VirtioBlockDevice *s, VirtqueueRequest *e)
{
    VirtqueueState *vq = s->vq;
    // The element was read from the stream, so it must have a status buffer and a head that lies
    // inside the ring before either is used.
    if (!e->in_count || e->head >= vq->size || !vq->size)
        return -EINVAL;
    uint8_t status = VIRTIO_BLK_S_IOERR;
    phys_memory_access(e->in_addr[e->in_count - 1], &status, 1, 1);
    // The chain was not taken from the queue in this process, so it is counted as in use by hand
    // before it is returned.
    vq->inuse++;
    virtio_queue_return(vq, e, 1);
    virtio_queue_interrupt(&s->vdev, vq);
    return 0;
}

static int virtio_blk_load(StateStream *f, void *opaque, int version)
{
    VirtioBlockDevice *s = (VirtioBlockDevice *)opaque;
    if (version != 2)
        return -EINVAL;
    // The queue must be restored first, because the kept writes that follow in the stream are
    // returned through it.
    int ret = virtio_state_load(&s->vdev, f);
    if (ret)
        return ret;
    // Writes kept before the load belong to the guest the load replaced.
    while (s->kept) {
        VirtioBlockRequest *req = s->kept;
        s->kept = req->next;
        request_drop(req);
    }
    VirtqueueRequest *e = mem_new_zeroed<VirtqueueRequest>();
    while (ret == 0 && stream_get_byte(f)) {
        ret = virtio_request_load(f, e);
        if (ret == 0)
            ret = fail_loaded_request(s, e);
    }
    mem_free(e);
    // A failed read could pass for the closing 0, so the stream's error state is checked as well.
    if (ret == 0 && stream_has_error(f))
        ret = -EINVAL;
    return ret;
}

void virtio_blk_release(VirtioDeviceState *dev)
{
    VirtioBlockDevice *s = (VirtioBlockDevice *)dev;
    // Draining comes first: a completion that runs here still uses s and may add its write to the
    // kept list, which the loop below then empties.
    block_io_drain();
    while (s->kept) {
        VirtioBlockRequest *req = s->kept;
        s->kept = req->next;
        request_drop(req);
    }
    // A retry left pending would run on the freed device.
    if (s->restart_bh)
        bottom_half_delete(s->restart_bh);
    run_state_handler_remove(s->run_state);
    unregister_state_section("virtio-blk", s);
    virtio_device_release(dev);
    mem_free(s);
}

// ---- Creation -----------------------------------------------------------------------------------

VirtioDeviceState *virtio_blk_create(DeviceState *dev)
{
    static int instance;
    VirtioBlockDevice *s = (VirtioBlockDevice *)virtio_device_alloc("virtio-blk", VIRTIO_ID_BLOCK,
                                                                    VIRTIO_BLK_CONFIG_SIZE, sizeof(VirtioBlockDevice));
    s->vdev.cb.get_features = virtio_blk_get_features;
    s->vdev.cb.get_config = virtio_blk_get_config;
    s->vdev.cb.reset = virtio_blk_reset;
    s->bs = drive_take_next_of_kind(dev, IF_VIRTIO);
    const char *serial = s->bs ? drive_serial_of(s->bs) : "";
    text_copy_bounded(s->serial, sizeof s->serial, serial && *serial ? serial : "0");
    if (s->bs) {
        s->bs->owner = dev;
        int cyls, heads, secs;
        // The geometry chosen here is stored as the drive's hint, where virtio_blk_get_config
        // picks it up.
        bdrv_choose_chs(s->bs, &cyls, &heads, &secs);
        bdrv_store_chs_hint(s->bs, cyls, heads, secs);
    }
    s->vq = virtio_queue_create(&s->vdev, VIRTIO_BLK_QUEUE_SIZE, virtio_blk_handle_queue);
    s->run_state = run_state_handler_add(virtio_blk_restart_hook, s);
    // The version must agree with the test in virtio_blk_load; the instance number tells the
    // sections of several devices apart.
    register_state_section("virtio-blk", instance++, 2, virtio_blk_save, virtio_blk_load, s);
    return &s->vdev;
}
