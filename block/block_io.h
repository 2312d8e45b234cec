// Block I/O: synchronous sector and byte paths, asynchronous requests and
// their pools, the emulation of a format's missing I/O kind, and the wait loop.
#pragma once
#include "block/block.h"

struct BlockRequestPool {
    void (*cancel)(BlockRequest *req);
    int request_size;          // bytes of the whole record
    BlockRequest *free_list;   // released records, last released first
};

// Head of every asynchronous request; each kind appends its own fields.
struct BlockRequest {
    BlockRequestPool *pool;
    BlockDevice *device;
    BlockCompletion *completion;   // called once with (opaque, 0 / -errno)
    void *opaque;
    BlockRequest *next_free;
};

// 0, -ENODEV (no medium) or -EIO (outside the device, or a negative count).
int bdrv_check_range(BlockDevice *bs, int64_t sector, int n);
int bdrv_read_sectors(BlockDevice *bs, int64_t sector, uint8_t *buf, int n);
int bdrv_write_sectors(BlockDevice *bs, int64_t sector, const uint8_t *buf, int n);
int bdrv_store_compressed(BlockDevice *bs, int64_t sector, const uint8_t *buf, int n);
// The length, or -EIO.
int bdrv_read_bytes(BlockDevice *bs, int64_t offset, void *buf, int len);
int bdrv_write_bytes(BlockDevice *bs, int64_t offset, const void *buf, int len);

// A null result means the completion never runs; otherwise it runs exactly
// once, later, unless the request is cancelled.
BlockRequest *bdrv_submit_read(BlockDevice *bs, int64_t sector, IoVector *v, int n,
                               BlockCompletion *cb, void *opaque);
BlockRequest *bdrv_submit_write(BlockDevice *bs, int64_t sector, IoVector *v, int n,
                                BlockCompletion *cb, void *opaque);
// A format's child request for one contiguous buffer: element and vector
// live in the caller's record, as the child may outlive the call.
BlockRequest *bdrv_submit_buffer(BlockDevice *bs, int64_t sector, uint8_t *data, int n, int is_write,
                                 struct iovec *element, IoVector *vector, BlockCompletion *cb,
                                 void *opaque);
void *block_request_get(BlockRequestPool *pool, BlockDevice *bs, BlockCompletion *cb,
                        void *opaque);
void block_request_release(BlockRequest *req);
void block_request_cancel(BlockRequest *req);

// Aligned to the device's buffer_alignment (512 without a device); null for
// size 0. Freed with host_pages_free.
void *bdrv_alloc_aligned(BlockDevice *bs, size_t size);

void bdrv_flush_chain(BlockDevice *bs);
void bdrv_flush_every_device(void);

// Waiting: one step, and until nothing is pending.
void block_io_wait(void);
void block_io_drain(void);
typedef void BlockIoFn(void *opaque);
typedef int BlockIoPendingFn(void *opaque);
// Read and write both null removes the socket's handler.
int block_io_set_handler(int fd, BlockIoFn *read, BlockIoFn *write, BlockIoPendingFn *pending,
                         void *opaque);

// The emulations bdrv_register_format installs.
BlockRequest *emulated_submit_read(BlockDevice *bs, int64_t sector, IoVector *v, int n,
                                   BlockCompletion *cb, void *opaque);
BlockRequest *emulated_submit_write(BlockDevice *bs, int64_t sector, IoVector *v, int n,
                                    BlockCompletion *cb, void *opaque);
int emulated_sync_read(BlockDevice *bs, int64_t sector, uint8_t *buf, int n);
int emulated_sync_write(BlockDevice *bs, int64_t sector, const uint8_t *buf, int n);
extern BlockRequestPool emulated_request_pool;

// Used by the write paths: -EACCES when a write would give a disk that was
// probed as raw an image header in sector 0, else 0.
int bdrv_probed_header_guard(BlockDevice *bs, int64_t sector, const uint8_t *buf, int n);
