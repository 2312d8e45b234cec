// VM state stream over a block device's VM-state area (snapshots). Kept apart
// so that users of the other streams do not pull in the block layer.
#include "vmstate/state_stream.h"

#include "block/block_media.h"

static int vmstate_put_buffer(void *opaque, const uint8_t *buf, int64_t pos, int size)
{
    // A failed write is passed on: a state that did not reach the image is
    // no snapshot.
    int r = bdrv_vmstate_write((BlockDevice *)opaque, buf, pos, size);
    return r < 0 ? r : size;
}

static int vmstate_get_buffer(void *opaque, uint8_t *buf, int64_t pos, int size)
{
    return bdrv_vmstate_read((BlockDevice *)opaque, buf, pos, size);
}

static int vmstate_close(void *) { return 0; }

StateStream *stream_open_vmstate(BlockDevice *bs, int is_writable)
{
    if (is_writable)
        return stream_open_ops(bs, vmstate_put_buffer, nullptr, vmstate_close, nullptr, nullptr);
    return stream_open_ops(bs, nullptr, vmstate_get_buffer, vmstate_close, nullptr, nullptr);
}
