// vcow2 asynchronous requests: the read and write state machines over the
// cluster mapping, the continuation bottom half, cancel, allocated ranges
// and compressed writes.
#include "block/block_io.h"
#include "block/block_media.h"
#include "block/vcow2.h"
#include "runtime/bh.h"

#include <cstring>
#include <zlib.h>

// Serves reads and writes one contiguous run at a time: a step accounts for the run just finished,
// looks up or allocates the next and issues a child request whose completion calls the step again.
// Holes and compressed clusters need no child request for their data and go round through a bottom
// half instead. A write that meets an allocation still in flight parks on its waiting list and
// starts again when that is released. Records come from a pool and end in complete or in cancel.
// Compressed writes stand apart: they run synchronously and use no record.
struct Vcow2Request {
    BlockRequest head;
    int64_t sector;
    IoVector *vector;
    uint8_t *buffer;
    uint8_t *bounce;
    int remaining;
    int current;
    uint64_t host_offset;
    uint8_t *encrypt_buffer;
    BlockRequest *child_request;
    struct iovec child_element;
    IoVector child_vector;
    BottomHalf *continue_bh;
    Vcow2Allocation allocation;
    Vcow2Request *waiting_next;
    Vcow2Request *waiting_prev;
    // Kept with the record: records serve every vcow2 device, whatever its clusters.
    int encrypt_buffer_size;
    int is_write;
    // Set while the submit runs its first step: a finish then waits for the
    // bottom half, so the submit never answers a released record.
    int in_submit;
    int finish_deferred;
    int deferred_result;
};
static_assert(offsetof(Vcow2Request, head) == 0);

static void vcow2_request_cancel(BlockRequest *req);
static BlockRequestPool vcow2_request_pool = {vcow2_request_cancel, sizeof(Vcow2Request),
                                              nullptr};

static Vcow2State *state_of(BlockDevice *bs)
{
    return static_cast<Vcow2State *>(bs->format_state);
}

static void vcow2_continue_bh(void *opaque);

// One bottom half at most is pending for a record. A second would overwrite the pointer that
// cancel needs to delete the first, so the call fails with -EIO.
static int vcow2_schedule_continue(Vcow2Request *r)
{
    if (r->continue_bh)
        return -EIO;
    r->continue_bh = bottom_half_new(vcow2_continue_bh, r);
    bottom_half_schedule(r->continue_bh);
    return 0;
}

// A read through a bounce buffer is copied to the caller's pieces before the callback, which may
// look at the data at once. The record is released last, so it stays valid while the callback
// runs.
static void complete(Vcow2Request *r, int ret)
{
    if (r->vector->count > 1) {
        if (!r->is_write)
            io_vector_scatter(r->vector, r->bounce, r->vector->size);
        host_pages_free(r->bounce);
        r->bounce = nullptr;
    }
    r->head.completion(r->head.opaque, ret);
    block_request_release(&r->head);
}

static void release_allocation(Vcow2State *s, Vcow2Allocation *m);

static void finish(Vcow2Request *r, int ret)
{
    // A record goes back to the pool only with its allocation out of the
    // list in flight: a reused record would otherwise wait for itself.
    if (r->is_write)
        release_allocation(state_of(r->head.device), &r->allocation);
    // Inside the submit the caller does not hold the request pointer yet, so its callback must not
    // run. The result is parked and the bottom half delivers it; one already pending serves as
    // well, because it tests finish_deferred first.
    if (r->in_submit) {
        r->finish_deferred = 1;
        r->deferred_result = ret;
        if (!r->continue_bh)
            vcow2_schedule_continue(r);
        return;
    }
    complete(r, ret);
}

static void vcow2_read_step(void *opaque, int ret);

static void vcow2_continue_bh(void *opaque)
{
    Vcow2Request *r = static_cast<Vcow2Request *>(opaque);
    // Deleted and cleared before going on: the next step may schedule a new bottom half, which is
    // refused while continue_bh is set.
    bottom_half_delete(r->continue_bh);
    r->continue_bh = nullptr;
    if (r->finish_deferred) {
        r->finish_deferred = 0;
        complete(r, r->deferred_result);
        return;
    }
    vcow2_read_step(r, 0);
}

static BlockRequest *issue(Vcow2Request *r, BlockDevice *target, int64_t sector, uint8_t *data,
                           int n, BlockCompletion *step, int is_write)
{
    return bdrv_submit_buffer(target, sector, data, n, is_write, &r->child_element, &r->child_vector,
                              step, r);
}

// Ends one run and starts the next. The first call comes from the submit with current and
// host_offset at 0, so the accounting moves nothing, and a request for 0 sectors finishes with 0.
static void vcow2_read_step(void *opaque, int ret)
{
    Vcow2Request *r = static_cast<Vcow2Request *>(opaque);
    BlockDevice *bs = r->head.device;
    Vcow2State *s = state_of(bs);
    r->child_request = nullptr;
    if (ret < 0) {
        finish(r, ret);
        return;
    }
    // Decryption works in place and needs sector and buffer as they were when the run was issued,
    // so it comes before they advance. Holes, with host_offset 0, and compressed clusters are left
    // as they are.
    if (r->host_offset && !(r->host_offset & OFLAG_COMPRESSED) &&
        s->crypt_method == VCOW2_CRYPT_AES)
        vcow2_encrypt_sectors(s, r->sector, r->buffer, r->buffer, r->current, 0, &s->decrypt_key);
    r->remaining -= r->current;
    r->sector += r->current;
    r->buffer += (size_t)r->current * SECTOR_SIZE;
    if (r->remaining == 0) {
        finish(r, 0);
        return;
    }
    r->current = r->remaining;
    // current goes in as the sectors still wanted and comes back as the length of the run. With
    // 128 sectors per cluster, sector 300 gives i = 44, and a host offset of 0x50000 then means
    // file sector 640 + 44 = 684.
    r->host_offset = vcow2_get_cluster_offset(bs, (uint64_t)r->sector * SECTOR_SIZE, &r->current);
    int i = (int)(r->sector & (s->cluster_sectors - 1));
    if (r->host_offset == VCOW2_MAPPING_ERROR || r->current <= 0) {
        r->host_offset = 0;
        r->current = 0;
        finish(r, -EIO);
        return;
    }
    if (r->host_offset == 0) {
        if (bs->backing) {
            // Just k sectors are read from the backing image, yet the next step advances by the
            // whole of current. The code therefore counts on the clip to have filled the part past
            // the backing's end.
            int k = vcow2_clip_to_backing(bs->backing, r->sector, r->buffer, r->current);
            if (k > 0) {
                r->child_request = issue(r, bs->backing, r->sector, r->buffer, k,
                                         vcow2_read_step, 0);
                if (!r->child_request)
                    finish(r, -EIO);
                return;
            }
        } else {
            memset(r->buffer, 0, (size_t)r->current * SECTOR_SIZE);
        }
        // Going through the bottom half instead of calling the step directly keeps the stack flat,
        // however many holes follow one another.
        if (vcow2_schedule_continue(r) < 0)
            finish(r, -EIO);
        return;
    }
    if (r->host_offset & OFLAG_COMPRESSED) {
        if (vcow2_decompress_cluster(s, r->host_offset) < 0) {
            finish(r, -EIO);
            return;
        }
        memcpy(r->buffer, s->cluster_cache + i * SECTOR_SIZE, (size_t)r->current * SECTOR_SIZE);
        if (vcow2_schedule_continue(r) < 0)
            finish(r, -EIO);
        return;
    }
    if (r->host_offset & (SECTOR_SIZE - 1)) {
        finish(r, -EIO);
        return;
    }
    r->child_request = issue(r, s->image_file, (int64_t)(r->host_offset / SECTOR_SIZE) + i,
                             r->buffer, r->current, vcow2_read_step, 0);
    if (!r->child_request)
        finish(r, -EIO);
}

static Vcow2Request *request_new(BlockDevice *bs, int64_t sector, IoVector *v, int n,
                                 BlockCompletion *cb, void *opaque, int is_write)
{
    // The record may be a reused one, so the fields that steer the steps are set anew.
    // encrypt_buffer and its size are left alone, which lets a later encrypted write use the old
    // buffer if it is large enough.
    Vcow2Request *r =
        static_cast<Vcow2Request *>(block_request_get(&vcow2_request_pool, bs, cb, opaque));
    r->child_request = nullptr;
    r->continue_bh = nullptr;
    r->finish_deferred = 0;
    r->is_write = is_write;
    r->sector = sector;
    r->vector = v;
    r->bounce = nullptr;
    // A single piece is used in place; two or more go through a flat bounce buffer. complete and
    // cancel look at the vector's count again to free it, so the vector must stay alive and
    // unchanged until then.
    if (v->count < 2) {
        r->buffer = v->count ? static_cast<uint8_t *>(v->iov[0].iov_base) : nullptr;
    } else {
        r->bounce = static_cast<uint8_t *>(bdrv_alloc_aligned(bs, v->size));
        r->buffer = r->bounce;
    }
    r->remaining = n;
    r->current = 0;
    r->host_offset = 0;
    r->allocation = {};
    r->waiting_next = r->waiting_prev = nullptr;
    return r;
}

BlockRequest *vcow2_submit_read(BlockDevice *bs, int64_t sector, IoVector *v, int n,
                                BlockCompletion *cb, void *opaque)
{
    Vcow2Request *r = request_new(bs, sector, v, n, cb, opaque, 0);
    r->in_submit = 1;
    vcow2_read_step(r, 0);
    r->in_submit = 0;
    return &r->head;
}

static void unlink_in_flight(Vcow2State *s, Vcow2Allocation *m)
{
    if (m->in_flight_prev)
        m->in_flight_prev->in_flight_next = m->in_flight_next;
    else if (s->allocations_in_flight == m)
        s->allocations_in_flight = m->in_flight_next;
    if (m->in_flight_next)
        m->in_flight_next->in_flight_prev = m->in_flight_prev;
    m->in_flight_next = m->in_flight_prev = nullptr;
    m->cluster_count = 0;
}

static void vcow2_write_step(void *opaque, int ret);

// The allocation is done with (linked, failed or cancelled): whoever waited
// for it tries again.
static void release_allocation(Vcow2State *s, Vcow2Allocation *m)
{
    // A cluster_count of 0 means the allocation is not in the list in flight. That makes a second
    // release, first from vcow2_write_step and then from finish, do nothing.
    if (m->cluster_count == 0)
        return;
    unlink_in_flight(s, m);
    // The list is detached before a waiter runs, and next is read before the step: a woken request
    // may finish and be released, or queue on another allocation and reuse waiting_next.
    Vcow2Request *w = m->waiting_requests;
    m->waiting_requests = nullptr;
    while (w) {
        Vcow2Request *next = w->waiting_next;
        w->waiting_next = w->waiting_prev = nullptr;
        w->allocation.waits_for = nullptr;
        vcow2_write_step(w, 0);
        w = next;
    }
}

static void vcow2_write_step(void *opaque, int ret)
{
    Vcow2Request *r = static_cast<Vcow2Request *>(opaque);
    BlockDevice *bs = r->head.device;
    Vcow2State *s = state_of(bs);
    r->child_request = nullptr;
    // Linking comes after the data is written and before the release, so that woken waiters find
    // the new mapping. After a failed write nothing is linked, and the waiters try to allocate for
    // themselves.
    if (ret >= 0)
        ret = vcow2_link_l2(bs, r->host_offset, &r->allocation);
    release_allocation(s, &r->allocation);
    if (ret < 0) {
        finish(r, ret);
        return;
    }
    r->remaining -= r->current;
    r->sector += r->current;
    r->buffer += (size_t)r->current * SECTOR_SIZE;
    if (r->remaining == 0) {
        finish(r, 0);
        return;
    }
    int i = (int)(r->sector & (s->cluster_sectors - 1));
    // end counts from the start of the first cluster, not from r->sector. With encryption a pass
    // stops at 32 clusters, the size of encrypt_buffer: with 128 sectors per cluster and i = 44
    // that leaves 4096 - 44 = 4052 sectors.
    int end = i + r->remaining;
    if (s->crypt_method == VCOW2_CRYPT_AES && end > 32 * s->cluster_sectors)
        end = 32 * s->cluster_sectors;
    // Only this attempt may make the request wait.
    r->allocation.waits_for = nullptr;
    r->current = 0;
    r->host_offset = vcow2_alloc_cluster_offset(bs, (uint64_t)r->sector * SECTOR_SIZE, i, end,
                                                &r->current, &r->allocation);
    if (r->host_offset == 0) {
        Vcow2Allocation *a = r->allocation.waits_for;
        if (a) {
            // The request now has neither child nor bottom half: the release of this allocation or
            // a cancel moves it on. current is 0 so that the retry advances nothing. Waiters are
            // pushed at the head, so the last to arrive is retried first.
            r->current = 0;
            r->waiting_prev = nullptr;
            r->waiting_next = a->waiting_requests;
            if (a->waiting_requests)
                a->waiting_requests->waiting_prev = r;
            a->waiting_requests = r;
            return;
        }
        finish(r, -EIO);
        return;
    }
    if (r->host_offset & (SECTOR_SIZE - 1)) {
        finish(r, -EIO);
        return;
    }
    uint8_t *data = r->buffer;
    if (s->crypt_method == VCOW2_CRYPT_AES) {
        // Encryption goes to a separate buffer, because r->buffer may be the caller's own memory,
        // which a write must leave unchanged.
        int need = 32 * s->cluster_size;
        if (r->encrypt_buffer_size < need) {
            mem_free(r->encrypt_buffer);
            r->encrypt_buffer = static_cast<uint8_t *>(mem_alloc_zeroed(need));
            r->encrypt_buffer_size = need;
        }
        vcow2_encrypt_sectors(s, r->sector, r->encrypt_buffer, r->buffer, r->current, 1,
                              &s->encrypt_key);
        data = r->encrypt_buffer;
    }
    r->child_request = issue(r, s->image_file, (int64_t)(r->host_offset / SECTOR_SIZE) + i, data,
                             r->current, vcow2_write_step, 1);
    if (!r->child_request)
        finish(r, -EIO);
}

BlockRequest *vcow2_submit_write(BlockDevice *bs, int64_t sector, IoVector *v, int n,
                                 BlockCompletion *cb, void *opaque)
{
    state_of(bs)->cluster_cache_offset = ~0ull;
    Vcow2Request *r = request_new(bs, sector, v, n, cb, opaque, 1);
    if (r->bounce)
        io_vector_gather(v, r->bounce);
    r->in_submit = 1;
    vcow2_write_step(r, 0);
    r->in_submit = 0;
    return &r->head;
}

// Nothing may still point at the record once it is released: its bottom
// half, its place in a waiting list, its allocation in flight.
static void vcow2_request_cancel(BlockRequest *req)
{
    Vcow2Request *r = reinterpret_cast<Vcow2Request *>(req);
    Vcow2State *s = state_of(req->device);
    // The child goes first: its completion would run a step on this record, and it may still use
    // the bounce buffer freed below. The caller's callback is not called here.
    if (r->child_request)
        block_request_cancel(r->child_request);
    r->child_request = nullptr;
    if (r->continue_bh) {
        bottom_half_delete(r->continue_bh);
        r->continue_bh = nullptr;
    }
    r->finish_deferred = 0;
    if (r->is_write) {
        Vcow2Allocation *a = r->allocation.waits_for;
        if (a && (r->waiting_prev || a->waiting_requests == r)) {
            if (r->waiting_prev)
                r->waiting_prev->waiting_next = r->waiting_next;
            else
                a->waiting_requests = r->waiting_next;
            if (r->waiting_next)
                r->waiting_next->waiting_prev = r->waiting_prev;
        }
        r->allocation.waits_for = nullptr;
        r->waiting_next = r->waiting_prev = nullptr;
        release_allocation(s, &r->allocation);
    }
    if (r->vector->count > 1) {
        host_pages_free(r->bounce);
        r->bounce = nullptr;
    }
    block_request_release(req);
}

int vcow2_allocated_range(BlockDevice *bs, int64_t sector, int n, int *run)
{
    *run = n;
    uint64_t h = vcow2_get_cluster_offset(bs, (uint64_t)sector * SECTOR_SIZE, run);
    // An unreadable table counts as allocated: commit then fails rather than skipping it.
    return h != 0;
}

int vcow2_write_compressed(BlockDevice *bs, int64_t sector, const uint8_t *buf, int n)
{
    Vcow2State *s = state_of(bs);
    // With n = 0 no data is written; the file is padded to a whole sector, for instance from 70001
    // to 70144 bytes, since compressed data can end at an odd byte.
    if (n == 0) {
        int64_t len = bdrv_length_bytes(s->image_file);
        if (len < 0)
            return (int)len;
        bdrv_set_length(s->image_file, (len + 511) & ~511ll);
        return 0;
    }
    if (n != s->cluster_sectors)
        return -EINVAL;
    int out_size = s->cluster_size + s->cluster_size / 1000 + 128;
    uint8_t *out = static_cast<uint8_t *>(mem_alloc(out_size));
    z_stream strm = {};
    // Negative window bits give a raw deflate stream, without zlib header or checksum, and a 4 KiB
    // window. Whatever inflates the cluster must expect that form.
    if (deflateInit2(&strm, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -12, 9, Z_DEFAULT_STRATEGY) !=
        Z_OK) {
        mem_free(out);
        return -EPERM;
    }
    strm.next_in = const_cast<uint8_t *>(buf);
    strm.avail_in = s->cluster_size;
    strm.next_out = out;
    // Output is capped at one cluster. Data that does not shrink leaves deflate short of
    // Z_STREAM_END, or len at the full cluster size, and goes out through the ordinary write path
    // below.
    strm.avail_out = s->cluster_size;
    int ret = deflate(&strm, Z_FINISH);
    if (ret != Z_STREAM_END && ret != Z_OK) {
        deflateEnd(&strm);
        mem_free(out);
        return -EPERM;
    }
    int len = s->cluster_size - (int)strm.avail_out;
    deflateEnd(&strm);
    if (ret != Z_STREAM_END || len >= s->cluster_size) {
        bdrv_write_sectors(bs, sector, buf, s->cluster_sectors);
        mem_free(out);
        return 0;
    }
    uint64_t e = vcow2_alloc_compressed_cluster_offset(bs, (uint64_t)sector * SECTOR_SIZE, len);
    if (e == 0) {
        mem_free(out);
        return -EPERM;
    }
    // A cluster this image owns alone would be overwritten: refuse it.
    if (!(e & OFLAG_COMPRESSED)) {
        mem_free(out);
        return -EINVAL;
    }
    ret = bdrv_write_bytes(s->image_file, (int64_t)(e & s->compressed_offset_mask), out, len);
    mem_free(out);
    return ret == len ? 0 : -EPERM;
}
