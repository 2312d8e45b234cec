// Scatter-gather DMA: map as much of the list as possible, submit one vectored
// request for it, continue with the rest at its completion.
#include "block/dma_sg.h"

#include <sys/uio.h>

#include "block/block_io.h"
#include "runtime/bh.h"
#include "runtime/cutils.h"

// Moves data between a block device and a list of guest memory pieces in one or more steps.
// dma_step is both the start and the completion callback: it accounts for the finished step, maps
// what it can of the remaining list, and submits that as one vectored request. If nothing can be
// mapped, a waiter and then a bottom half bring control back to it. list_index and list_offset
// mark the next byte to map, which is ahead of the data transferred so far. The request ends
// through finish, after completion, refusal or cancellation.
struct DmaBlockRequest {
    BlockRequest common;   // must stay first
    BlockDevice *device;
    BlockRequest *inner;
    DmaSgList *list;
    int64_t sector;
    int is_write;
    int list_index;
    phys_addr_t list_offset;
    IoVector vector;
    uint64_t *mapped;      // length each vector piece was mapped with
    BottomHalf *bottom_half;
    MapWaiter *waiter;
    int started;           // a step has been submitted before
};

static void dma_request_cancel_impl(BlockRequest *req);
static BlockRequestPool dma_request_pool = {dma_request_cancel_impl, sizeof(DmaBlockRequest), nullptr};

void dma_sg_init(DmaSgList *list, int hint)
{
    // Keeps the first allocation from having zero entries.
    if (hint < 1)
        hint = 1;
    list->entries = static_cast<DmaSgEntry *>(mem_alloc(sizeof(DmaSgEntry) * (size_t)hint));
    list->allocated = hint;
    list->count = 0;
    list->total = 0;
}

void dma_sg_add(DmaSgList *list, phys_addr_t address, phys_addr_t length)
{
    if (list->count == list->allocated) {
        // Grows from 4 to 9 entries, for example. The array moves, so pointers into it do not
        // survive an add.
        int n = 2 * list->allocated + 1;
        DmaSgEntry *e = static_cast<DmaSgEntry *>(mem_alloc(sizeof(DmaSgEntry) * (size_t)n));
        for (int i = 0; i < list->count; i++)
            e[i] = list->entries[i];
        mem_free(list->entries);
        list->entries = e;
        list->allocated = n;
    }
    list->entries[list->count++] = {address, length};
    list->total += length;
}

void dma_sg_destroy(DmaSgList *list)
{
    mem_free(list->entries);
    list->entries = nullptr;
    list->count = list->allocated = 0;
    list->total = 0;
}

// Guest memory is written when the device is read, hence !is_write as the direction. iov_len may
// have been trimmed, so the unmap takes the original length from mapped and passes iov_len as the
// part accessed. With accessed 0, no byte counts as touched.
static void unmap_vector(DmaBlockRequest *r, int accessed)
{
    for (int i = 0; i < r->vector.count; i++)
        unmap_guest_memory(r->vector.iov[i].iov_base, r->mapped[i], !r->is_write,
                           accessed ? r->vector.iov[i].iov_len : 0);
    io_vector_clear(&r->vector);
}

// Releases the request, so r must not be used afterwards.
static void finish(DmaBlockRequest *r)
{
    io_vector_free(&r->vector);
    mem_free(r->mapped);
    r->mapped = nullptr;
    block_request_release(&r->common);
}

// Moves the list position back by n bytes.
static void rewind_list(DmaBlockRequest *r, uint64_t n)
{
    while (n) {
        // At the start of an entry, the byte before lies at the end of the previous entry. Going
        // back 76 bytes from index 2, offset 0, over an entry of 100 leaves index 1, offset 24.
        // The caller must not go back further than was mapped.
        if (r->list_offset == 0) {
            r->list_index--;
            r->list_offset = r->list->entries[r->list_index].length;
        }
        uint64_t step = n < r->list_offset ? n : r->list_offset;
        r->list_offset -= step;
        n -= step;
    }
}

// Every step but the last carries whole sectors: a partial sector at the end
// of the mapped pieces waits for the next step, where the rest of it follows.
static void trim_to_sectors(DmaBlockRequest *r)
{
    uint64_t rem = (uint64_t)r->vector.size % 512;
    if (!rem || r->list_index == r->list->count || (uint64_t)r->vector.size < 512)
        return;
    // Pieces of 1000 and 100 bytes make 1100, so rem is 76: the list position goes back by 76 and
    // the last piece shrinks to 24, leaving 1024 bytes.
    rewind_list(r, rem);
    r->vector.size -= (int)rem;
    while (rem) {
        struct iovec *last = &r->vector.iov[r->vector.count - 1];
        if (last->iov_len <= rem) {
            rem -= last->iov_len;
            // A piece dropped as a whole is unmapped here, since unmap_vector no longer sees it
            // once the count goes down. None of it was transferred.
            unmap_guest_memory(last->iov_base, r->mapped[r->vector.count - 1], !r->is_write, 0);
            r->vector.count--;
        } else {
            last->iov_len -= rem;
            rem = 0;
        }
    }
}

static void dma_step(void *opaque, int ret);

static void dma_retry(void *opaque)
{
    DmaBlockRequest *r = static_cast<DmaBlockRequest *>(opaque);
    // The bottom half serves one retry; clearing the pointer keeps a later cancel from deleting it
    // again.
    bottom_half_delete(r->bottom_half);
    r->bottom_half = nullptr;
    dma_step(r, 0);
}

static void dma_map_ready(void *opaque)
{
    DmaBlockRequest *r = static_cast<DmaBlockRequest *>(opaque);
    // The waiter has fired, so cancel must no longer remove it. The retry itself is left to a
    // bottom half instead of running inside this callback.
    r->waiter = nullptr;
    r->bottom_half = bottom_half_new(dma_retry, r);
    bottom_half_schedule(r->bottom_half);
}

static void dma_step(void *opaque, int ret)
{
    DmaBlockRequest *r = static_cast<DmaBlockRequest *>(opaque);
    r->inner = nullptr;
    // Advances by the step that just ended, so it must come before unmap_vector clears the vector.
    // On the first call the vector is still empty and the sector stays put.
    r->sector += r->vector.size / 512;
    unmap_vector(r, 1);

    // An error ends the transfer even with list entries left. The callback runs before finish,
    // which gives up the request holding it.
    if (r->list_index == r->list->count || ret < 0) {
        r->common.completion(r->common.opaque, ret);
        finish(r);
        return;
    }
    while (r->list_index < r->list->count) {
        DmaSgEntry *e = &r->list->entries[r->list_index];
        // Asks for the rest of the entry; the mapping may shorten len, and the loop then goes on
        // from the new offset.
        uint64_t len = e->length - r->list_offset;
        void *p = map_guest_memory(e->address + r->list_offset, &len, !r->is_write);
        // Pieces mapped so far are still submitted; the remainder is tried again in the next step.
        if (!p || !len)
            break;
        r->mapped[r->vector.count] = len;
        io_vector_append(&r->vector, p, (size_t)len);
        r->list_offset += len;
        if (r->list_offset == e->length) {
            r->list_index++;
            r->list_offset = 0;
        }
    }
    // No piece is held while waiting, so there is nothing to unmap if the request is cancelled.
    if (r->vector.count == 0) {
        r->waiter = add_map_waiter(r, dma_map_ready);
        return;
    }
    trim_to_sectors(r);
    int n = r->vector.size / 512;
    r->inner = r->is_write
                   ? bdrv_submit_write(r->device, r->sector, &r->vector, n, dma_step, r)
                   : bdrv_submit_read(r->device, r->sector, &r->vector, n, dma_step, r);
    if (r->inner) {
        r->started = 1;
        return;
    }
    unmap_vector(r, 0);
    // A later step that cannot be submitted still ends the transfer.
    if (r->started) {
        r->common.completion(r->common.opaque, -5);
        finish(r);
    }
}

static BlockRequest *dma_start(BlockDevice *bs, DmaSgList *list, int64_t sector,
                               BlockCompletion *cb, void *opaque, int is_write)
{
    DmaBlockRequest *r =
        static_cast<DmaBlockRequest *>(block_request_get(&dma_request_pool, bs, cb, opaque));
    r->device = bs;
    // The list is borrowed, not copied: it must stay unchanged until the transfer ends, as later
    // steps read its entries.
    r->list = list;
    r->sector = sector;
    r->inner = nullptr;
    r->is_write = is_write;
    r->list_index = 0;
    r->list_offset = 0;
    r->bottom_half = nullptr;
    r->waiter = nullptr;
    r->started = 0;
    io_vector_init(&r->vector, list->count > 0 ? list->count : 1);
    r->mapped = static_cast<uint64_t *>(mem_alloc(sizeof(uint64_t) * (size_t)(list->count + 1)));
    // With nothing to map, dma_step calls the completion and finishes the request itself, so r
    // must not be looked at again.
    if (list->count == 0) {
        dma_step(r, 0);
        return nullptr;
    }
    dma_step(r, 0);
    // An inner request or a waiter means the transfer is under way. With neither, the request is
    // freed and the caller gets null.
    if (r->inner || r->waiter)
        return &r->common;
    finish(r);
    return nullptr;
}

BlockRequest *dma_block_read(BlockDevice *bs, DmaSgList *list, int64_t sector,
                             BlockCompletion *cb, void *opaque)
{
    return dma_start(bs, list, sector, cb, opaque, 0);
}

BlockRequest *dma_block_write(BlockDevice *bs, DmaSgList *list, int64_t sector,
                              BlockCompletion *cb, void *opaque)
{
    return dma_start(bs, list, sector, cb, opaque, 1);
}

static void dma_request_cancel_impl(BlockRequest *req)
{
    // The cast is valid because common is the first member.
    DmaBlockRequest *r = reinterpret_cast<DmaBlockRequest *>(req);
    // The inner request is stopped before the unmap, since it works on the mapped memory.
    if (r->inner) {
        block_request_cancel(r->inner);
        r->inner = nullptr;
        unmap_vector(r, 0);
    }
    // Waiting for a mapping: neither the waiter nor the retry may run later.
    if (r->waiter) {
        remove_map_waiter(r->waiter);
        r->waiter = nullptr;
    }
    if (r->bottom_half) {
        bottom_half_delete(r->bottom_half);
        r->bottom_half = nullptr;
    }
    finish(r);
}

void dma_request_cancel(BlockRequest *req)
{
    dma_request_cancel_impl(req);
}
