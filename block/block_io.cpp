// Block I/O paths: range checks, sector and byte transfers, asynchronous
// requests with their pools, the emulated I/O kinds and the wait loop.
#include "block/block_io.h"
#include "runtime/bh.h"

#include <cstring>
#include <poll.h>

// Carries sector, byte and asynchronous requests from callers to a device's format, checking
// medium and range on the way. A format needs only one native kind of I/O: emulated_submit runs
// the synchronous callbacks and reports through a bottom half, while emulated_sync submits and
// loops in block_io_wait until the result arrives. Request records come from per-kind pools and
// return there after completion or cancel. The wait loop shares a list of socket handlers with
// block_io_set_handler, and running it may execute completions of unrelated requests.
static int64_t device_length_bytes(BlockDevice *bs)
{
    if (bs->format->length)
        return bs->format->length(bs);
    return bs->sector_count * SECTOR_SIZE;
}

// Callers test this before range_outside, because computing the length dereferences bs->format.
static bool medium_missing(BlockDevice *bs)
{
    return !bs->format || (bs->format->medium_present && !bs->format->medium_present(bs));
}

// In 64 bits throughout: a request must neither start nor end past the device.
static bool range_outside(BlockDevice *bs, int64_t sector, int n)
{
    // The sector limit keeps the multiplication by SECTOR_SIZE below from overflowing. These tests
    // come before the growable exit, so a growable device still refuses negative values.
    if (n < 0 || sector < 0 || sector > INT64_MAX / SECTOR_SIZE)
        return true;
    if (bs->growable)
        return false;
    int64_t offset = sector * SECTOR_SIZE;
    int64_t size = (int64_t)n * SECTOR_SIZE;
    int64_t len = device_length_bytes(bs);
    // Subtracting avoids the overflow that offset + size could have. With 100 sectors len is
    // 51200: sector 98 with n = 2 leaves 1024 bytes for 1024 and fits, n = 3 needs 1536 and fails.
    // An empty request exactly at the end passes, and a negative length from the format rejects
    // everything.
    return offset > len || len - offset < size;
}

int bdrv_check_range(BlockDevice *bs, int64_t sector, int n)
{
    if (medium_missing(bs))
        return -ENODEV;
    return range_outside(bs, sector, n) ? -EIO : 0;
}

int bdrv_probed_header_guard(BlockDevice *bs, int64_t sector, const uint8_t *buf, int n)
{
    // Negative sectors fail the range check, so only a request starting at sector 0 can touch it;
    // the other writes skip the probes.
    if (!bs->probed_raw || sector != 0 || n <= 0)
        return 0;
    // Probes get a full 2048 bytes; a shorter write is padded with zeros and not with what the
    // disk holds.
    uint8_t head[4 * SECTOR_SIZE] = {};
    int len = n < 4 ? n * SECTOR_SIZE : (int)sizeof(head);
    memcpy(head, buf, len);
    // The empty name lets only the contents speak (some probes go by name).
    for (BlockFormat *f = bdrv_first_format(); f; f = f->next) {
        // The device's own format is left out, and one positive score from another format is
        // enough to refuse the write.
        if (f != bs->format && f->probe && f->probe(head, sizeof(head), "") > 0)
            return -EACCES;
    }
    return 0;
}

int bdrv_read_sectors(BlockDevice *bs, int64_t sector, uint8_t *buf, int n)
{
    if (!bs->format)
        return -ENODEV;
    // Any failed check becomes -EIO here, including a format that is present but reports its
    // medium gone.
    if (bdrv_check_range(bs, sector, n) < 0)
        return -EIO;
    return bs->format->read(bs, sector, buf, n);
}

int bdrv_write_sectors(BlockDevice *bs, int64_t sector, const uint8_t *buf, int n)
{
    if (!bs->format)
        return -ENODEV;
    if (bs->read_only)
        return -EACCES;
    if (bdrv_check_range(bs, sector, n) < 0)
        return -EIO;
    if (!bs->format->write)
        return BLK_ENOTSUP;   // a read-only format
    // Runs after the range check, since it reads up to four sectors from buf and calls the probes
    // of the other formats.
    int ret = bdrv_probed_header_guard(bs, sector, buf, n);
    if (ret < 0)
        return ret;
    return bs->format->write(bs, sector, buf, n);
}

int bdrv_store_compressed(BlockDevice *bs, int64_t sector, const uint8_t *buf, int n)
{
    if (!bs->format)
        return -ENODEV;
    if (!bs->format->write_compressed)
        return BLK_ENOTSUP;
    if (bdrv_check_range(bs, sector, n) < 0)
        return -EIO;
    return bs->format->write_compressed(bs, sector, buf, n);
}

// Splits the range into a partial first sector, whole sectors read straight into the caller's
// buffer, and a partial last one. Offset 700 with length 1500 takes 324 bytes from sector 1, then
// sectors 2 and 3, then 152 bytes from sector 4. Every failure is reported as -EIO, and parts
// already copied stay in the buffer.
int bdrv_read_bytes(BlockDevice *bs, int64_t offset, void *out, int len)
{
    if (len < 0 || offset < 0)
        return -EIO;
    uint8_t *buf = static_cast<uint8_t *>(out);
    uint8_t scratch[SECTOR_SIZE];
    int64_t sector = offset / SECTOR_SIZE;
    int left = len;
    int in = (int)(offset % SECTOR_SIZE);
    if (in > 0) {
        int h = SECTOR_SIZE - in < left ? SECTOR_SIZE - in : left;
        if (bdrv_read_sectors(bs, sector, scratch, 1) < 0)
            return -EIO;
        memcpy(buf, scratch + in, h);
        // The request ended inside this sector. A zero length at an unaligned offset also leaves
        // here, after reading one sector for nothing.
        if (h == left)
            return len;
        buf += h;
        left -= h;
        sector++;
    }
    int m = left / SECTOR_SIZE;
    if (m > 0) {
        if (bdrv_read_sectors(bs, sector, buf, m) < 0)
            return -EIO;
        buf += m * SECTOR_SIZE;
        left -= m * SECTOR_SIZE;
        sector += m;
    }
    if (left > 0) {
        if (bdrv_read_sectors(bs, sector, scratch, 1) < 0)
            return -EIO;
        memcpy(buf, scratch, left);
    }
    return len;
}

// Splits the range as bdrv_read_bytes does, but partial sectors are read, patched and written back
// so that their other bytes survive. The steps are not atomic: after -EIO the earlier parts may
// already be on the device.
int bdrv_write_bytes(BlockDevice *bs, int64_t offset, const void *in_buf, int len)
{
    if (len < 0 || offset < 0)
        return -EIO;
    const uint8_t *buf = static_cast<const uint8_t *>(in_buf);
    uint8_t scratch[SECTOR_SIZE];
    int64_t sector = offset / SECTOR_SIZE;
    int left = len;
    int in = (int)(offset % SECTOR_SIZE);
    if (in > 0) {
        int h = SECTOR_SIZE - in < left ? SECTOR_SIZE - in : left;
        if (bdrv_read_sectors(bs, sector, scratch, 1) < 0)
            return -EIO;
        memcpy(scratch + in, buf, h);
        if (bdrv_write_sectors(bs, sector, scratch, 1) < 0)
            return -EIO;
        if (h == left)
            return len;
        buf += h;
        left -= h;
        sector++;
    }
    int m = left / SECTOR_SIZE;
    if (m > 0) {
        if (bdrv_write_sectors(bs, sector, buf, m) < 0)
            return -EIO;
        buf += m * SECTOR_SIZE;
        left -= m * SECTOR_SIZE;
        sector += m;
    }
    if (left > 0) {
        // The tail sector must be read first, or the bytes after the caller's data would be
        // overwritten with whatever scratch held.
        if (bdrv_read_sectors(bs, sector, scratch, 1) < 0)
            return -EIO;
        memcpy(scratch, buf, left);
        if (bdrv_write_sectors(bs, sector, scratch, 1) < 0)
            return -EIO;
    }
    return len;
}

BlockRequest *bdrv_submit_read(BlockDevice *bs, int64_t sector, IoVector *v, int n,
                               BlockCompletion *cb, void *opaque)
{
    if (medium_missing(bs) || range_outside(bs, sector, n))
        return nullptr;
    BlockRequest *req = bs->format->submit_read(bs, sector, v, n, cb, opaque);
    if (!req)
        return nullptr;
    // Counted once the format has accepted the request, so refused ones do not show, while those
    // that later fail or are cancelled do.
    bs->rd_bytes += (uint64_t)n * SECTOR_SIZE;
    bs->rd_operations++;
    return req;
}

BlockRequest *bdrv_submit_write(BlockDevice *bs, int64_t sector, IoVector *v, int n,
                                BlockCompletion *cb, void *opaque)
{
    // A refusal has no error code: the caller sees null whether the medium is missing, read-only
    // or too short.
    if (!bs->format || bs->read_only || bdrv_check_range(bs, sector, n) < 0)
        return nullptr;
    BlockRequest *req = bs->format->submit_write(bs, sector, v, n, cb, opaque);
    if (!req)
        return nullptr;
    bs->wr_bytes += (uint64_t)n * SECTOR_SIZE;
    bs->wr_operations++;
    return req;
}

BlockRequest *bdrv_submit_buffer(BlockDevice *bs, int64_t sector, uint8_t *data, int n, int is_write,
                                 struct iovec *element, IoVector *vector, BlockCompletion *cb,
                                 void *opaque)
{
    // Wrapping the buffer as a one-element vector sends it through the same checks and counters as
    // other submissions.
    element->iov_base = data;
    element->iov_len = (size_t)n * SECTOR_SIZE;
    io_vector_wrap(vector, element, 1);
    return is_write ? bdrv_submit_write(bs, sector, vector, n, cb, opaque)
                    : bdrv_submit_read(bs, sector, vector, n, cb, opaque);
}

// Only the common head is set here. A recycled record keeps the kind's own fields from its last
// use, so each kind must reset them itself; only a newly allocated record is zeroed. The cast to
// the kind's type relies on BlockRequest being its first member.
void *block_request_get(BlockRequestPool *pool, BlockDevice *bs, BlockCompletion *cb,
                        void *opaque)
{
    BlockRequest *req = pool->free_list;
    if (req) {
        pool->free_list = req->next_free;
    } else {
        req = static_cast<BlockRequest *>(mem_alloc_zeroed(pool->request_size));
        req->pool = pool;
    }
    req->device = bs;
    req->completion = cb;
    req->opaque = opaque;
    return req;
}

// The record goes back to its pool and is not freed. Releasing it twice would make it its own
// successor, and later requests would then share one record.
void block_request_release(BlockRequest *req)
{
    BlockRequestPool *pool = req->pool;
    req->next_free = pool->free_list;
    pool->free_list = req;
}

// The pool's own cancel knows the full type behind the head and what else has to be freed.
void block_request_cancel(BlockRequest *req)
{
    req->pool->cancel(req);
}

void *bdrv_alloc_aligned(BlockDevice *bs, size_t size)
{
    if (size == 0)
        return nullptr;
    size_t align = bs && bs->buffer_alignment > 0 ? bs->buffer_alignment : SECTOR_SIZE;
    return host_pages_alloc_aligned(align, size);
}

void bdrv_flush_chain(BlockDevice *bs)
{
    // Goes from the top image down its backing chain. A format without flush is passed over, but a
    // device without a format ends the walk.
    for (; bs && bs->format; bs = bs->backing)
        if (bs->format->flush)
            bs->format->flush(bs);
}

void bdrv_flush_every_device(void)
{
    for (BlockDevice *bs = bdrv_first_device(); bs; bs = bs->next) {
        // Skipping a read-only device skips its whole backing chain as well.
        if (!bs->format || bs->read_only)
            continue;
        if (bs->removable && bs->format->medium_present && !bs->format->medium_present(bs))
            continue;
        bdrv_flush_chain(bs);
    }
}

// Emulated asynchronous requests: the data moves during the submission, the
// completion waits for a bottom half.
struct EmulatedRequest {
    BlockRequest head;          // must stay first
    BottomHalf *bottom_half;    // cleared at completion and cancel
    int result;                 // 0 / -errno
    IoVector *vector;           // the caller's
    uint8_t *bounce;            // vector's size bytes, or null for 0 bytes
    int is_write;
};
// The pool hands out the record as a BlockRequest and cancel casts it back to EmulatedRequest,
// which needs the head at offset 0.
static_assert(offsetof(EmulatedRequest, head) == 0);

static void emulated_request_cancel(BlockRequest *req);
BlockRequestPool emulated_request_pool = {
    .cancel = emulated_request_cancel,
    .request_size = sizeof(EmulatedRequest),
    .free_list = nullptr,
};

static void emulated_request_done(void *opaque)
{
    EmulatedRequest *r = static_cast<EmulatedRequest *>(opaque);
    // Data read reaches the caller's vector only here, so a read cancelled earlier leaves the
    // vector untouched.
    if (!r->is_write && r->bounce)
        io_vector_scatter(r->vector, r->bounce, r->vector->size);
    host_pages_free(r->bounce);
    r->bounce = nullptr;
    // The record is released only after the callback, so a request submitted from inside it gets a
    // different record. The callback must not cancel this request, as that would release the
    // record twice.
    r->head.completion(r->head.opaque, r->result);
    bottom_half_delete(r->bottom_half);
    r->bottom_half = nullptr;
    block_request_release(&r->head);
}

// The transfer already ran during submission, so cancelling a write does not undo it; it only
// frees the bounce buffer and keeps the completion from running.
static void emulated_request_cancel(BlockRequest *req)
{
    EmulatedRequest *r = reinterpret_cast<EmulatedRequest *>(req);
    bottom_half_delete(r->bottom_half);
    r->bottom_half = nullptr;
    host_pages_free(r->bounce);
    r->bounce = nullptr;
    block_request_release(req);
}

static BlockRequest *emulated_submit(BlockDevice *bs, int64_t sector, IoVector *v, int n,
                                     BlockCompletion *cb, void *opaque, int is_write)
{
    EmulatedRequest *r = static_cast<EmulatedRequest *>(
        block_request_get(&emulated_request_pool, bs, cb, opaque));
    r->is_write = is_write;
    r->vector = v;
    // A request without data needs no buffer (and gets none: size 0 aborts).
    r->bounce = static_cast<uint8_t *>(bdrv_alloc_aligned(bs, v->size > 0 ? v->size : 0));
    // Completion and cancel both clear the field, so a recycled record gets a new bottom half
    // here.
    if (!r->bottom_half)
        r->bottom_half = bottom_half_new(emulated_request_done, r);
    // Write data is copied at submission, so later changes to the caller's buffers have no effect
    // on this request.
    if (is_write && r->bounce)
        io_vector_gather(v, r->bounce);
    // Errors are stored and delivered through the completion instead of a null result. The size
    // test comes before the transfer because bounce holds only v->size bytes: n = 4 needs 2048, so
    // a 1024-byte vector gives -EINVAL. Once it passes with n above 0, the size is not zero and a
    // buffer was requested.
    if (!bs->format)
        r->result = -ENODEV;
    else if (is_write && bs->read_only)
        r->result = -EACCES;
    else if (bdrv_check_range(bs, sector, n) < 0)
        r->result = -EIO;
    else if (n == 0)
        r->result = 0;
    else if (is_write && !bs->format->write)
        r->result = BLK_ENOTSUP;
    else if ((int64_t)n * SECTOR_SIZE > v->size)
        r->result = -EINVAL;   // the vector cannot hold what was asked
    else if (is_write && (r->result = bdrv_probed_header_guard(bs, sector, r->bounce, n)) < 0)
        ;
    else
        r->result = is_write ? bs->format->write(bs, sector, r->bounce, n)
                             : bs->format->read(bs, sector, r->bounce, n);
    // Scheduled for failures too, so the callback does not run before the caller has the request
    // pointer.
    bottom_half_schedule(r->bottom_half);
    return &r->head;
}

BlockRequest *emulated_submit_read(BlockDevice *bs, int64_t sector, IoVector *v, int n,
                                   BlockCompletion *cb, void *opaque)
{
    return emulated_submit(bs, sector, v, n, cb, opaque, 0);
}

BlockRequest *emulated_submit_write(BlockDevice *bs, int64_t sector, IoVector *v, int n,
                                    BlockCompletion *cb, void *opaque)
{
    return emulated_submit(bs, sector, v, n, cb, opaque, 1);
}

// Synchronous calls over a format that only submits.
enum { RESULT_PENDING = 0x7FFFFFFF };

static void store_request_result(void *opaque, int ret)
{
    *static_cast<int *>(opaque) = ret;
}

// Goes through bdrv_submit_read or bdrv_submit_write, so the format's submit callbacks must be
// native: with both kinds emulated, the two emulations would call each other without end.
static int emulated_sync(BlockDevice *bs, int64_t sector, uint8_t *buf, int n, int is_write)
{
    // The marker is positive, so it cannot be mistaken for 0 or a negative error number.
    int result = RESULT_PENDING;
    // Tested before the conversion to size_t, which would turn a negative count into a huge
    // length.
    if (n < 0)
        return -EPERM;
    struct iovec iov = {buf, (size_t)n * SECTOR_SIZE};
    IoVector v;
    io_vector_wrap(&v, &iov, 1);
    BlockRequest *req = is_write ? bdrv_submit_write(bs, sector, &v, n, store_request_result, &result)
                                 : bdrv_submit_read(bs, sector, &v, n, store_request_result, &result);
    if (!req)
        return -EPERM;
    // The completion writes to result on this stack frame, so the function may not return before
    // it has run.
    while (result == RESULT_PENDING)
        block_io_wait();
    return result;
}

int emulated_sync_read(BlockDevice *bs, int64_t sector, uint8_t *buf, int n)
{
    return emulated_sync(bs, sector, buf, n, 0);
}

int emulated_sync_write(BlockDevice *bs, int64_t sector, const uint8_t *buf, int n)
{
    // The I/O vector has no const form; for a write, buf is the source of the data.
    return emulated_sync(bs, sector, const_cast<uint8_t *>(buf), n, 1);
}

// Socket handlers of the wait loop. A handler removed during a walk is only
// flagged; the walk that passes it frees it.
struct BlockIoHandler {
    int fd;
    BlockIoFn *read;
    BlockIoFn *write;
    BlockIoPendingFn *pending;
    void *opaque;
    int deleted;
    BlockIoHandler *next;
};

static BlockIoHandler *io_handlers;
static int io_handlers_walking;

int block_io_set_handler(int fd, BlockIoFn *read, BlockIoFn *write, BlockIoPendingFn *pending,
                         void *opaque)
{
    BlockIoHandler **link = &io_handlers;
    BlockIoHandler *h = nullptr;
    for (; *link; link = &(*link)->next) {
        // A record flagged as deleted is never revived; its socket gets a new one if it is
        // registered again.
        if ((*link)->fd == fd && !(*link)->deleted) {
            h = *link;
            break;
        }
    }
    if (read || write) {
        if (!h) {
            h = mem_new_zeroed<BlockIoHandler>();
            h->fd = fd;
            h->next = io_handlers;
            io_handlers = h;
        }
        h->read = read;
        h->write = write;
        h->pending = pending;
        h->opaque = opaque;
    } else if (h) {
        // Freeing the record now would pull it from under the walk that is calling its handler.
        if (io_handlers_walking) {
            h->deleted = 1;
        } else {
            *link = h->next;
            mem_free(h);
        }
    }
    // Passes the same callbacks on, or nulls on removal, so that this registration follows the
    // list.
    socket_handler_set(fd, read, write, opaque);
    return 0;
}

void block_io_wait(void)
{
    // Returning after any bottom half lets the caller look at its result again. Going on to poll
    // could block forever when the awaited completion has just run.
    if (bottom_halves_run())
        return;
    enum { MAX_BLOCK_SOCKETS = 64 };
    // Each entry raises nread or nwrite by at least one, and both stop at 64, so count cannot
    // exceed 128.
    struct pollfd fds[2 * MAX_BLOCK_SOCKETS];
    int count;
    for (;;) {
        int nread = 0, nwrite = 0;
        count = 0;
        io_handlers_walking = 1;
        for (BlockIoHandler *h = io_handlers; h; h = h->next) {
            // A socket whose pending callback reports no work is left out, as the poll has no
            // timeout and might never return for it. A handler without that callback is polled
            // each time.
            if (h->deleted || (h->pending && !h->pending(h->opaque)))
                continue;
            short events = 0;
            if (h->read && nread < MAX_BLOCK_SOCKETS) {
                events |= POLLIN;
                nread++;
            }
            if (h->write && nwrite < MAX_BLOCK_SOCKETS) {
                events |= POLLOUT;
                nwrite++;
            }
            if (events)
                fds[count++] = {h->fd, events, 0};
        }
        io_handlers_walking = 0;
        if (count == 0)
            return;
        int ret = poll(fds, count, -1);
        // An interrupted poll also ends up here; callers loop, so the next step tries again.
        if (ret < 0)
            return;
        if (ret > 0)
            break;
    }
    io_handlers_walking = 1;
    for (BlockIoHandler **link = &io_handlers; *link;) {
        BlockIoHandler *h = *link;
        short revents = 0;
        // Matched by descriptor and not by position, since handlers skipped above have no entry. A
        // socket that was not polled keeps revents 0 and is not called.
        for (int i = 0; i < count; i++) {
            if (fds[i].fd == h->fd) {
                revents = fds[i].revents;
                break;
            }
        }
        // Hang-up and error count as readable, so the read handler gets to see the end of the
        // connection.
        if (!h->deleted && h->read && (revents & (POLLIN | POLLHUP | POLLERR)))
            h->read(h->opaque);
        // The deleted flag is tested again because the read handler may just have removed this
        // one.
        if (!h->deleted && h->write && (revents & (POLLOUT | POLLERR)))
            h->write(h->opaque);
        if (h->deleted) {
            *link = h->next;
            mem_free(h);
        } else {
            link = &h->next;
        }
    }
    io_handlers_walking = 0;
}

void block_io_drain(void)
{
    for (;;) {
        block_io_wait();
        int pending = 0;
        for (BlockIoHandler *h = io_handlers; h; h = h->next)
            if (!h->deleted && h->pending)
                pending |= h->pending(h->opaque);
        // Bottom halves run once more because completions may submit new requests after pending
        // was collected. The loop ends only after a pass in which none ran and no handler reported
        // work.
        if (!bottom_halves_run() && pending <= 0)
            return;
    }
}
