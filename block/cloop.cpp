// "cloop" compressed loop images: fixed-size zlib blocks, one kept inflated.
#include "block/image_formats.h"
#include "block/block.h"
#include "block/image_file.h"

#include <cstring>
#include <zlib.h>

// Serves sectors from an image made of separately compressed blocks of equal inflated size.
// Opening validates the header, loads the table of block offsets and allocates buffers large
// enough for any block in that table. A read turns the sector into a block and an index, inflates
// the block unless it is the current one, and copies a single sector out. current_block says what
// the uncompressed buffer holds, so it has to change together with that buffer.
enum {
    CLOOP_HEADER_SIZE = 128,
    CLOOP_SCRIPT_SIZE = 83,
    // A block buffer beyond this is no image we can serve.
    CLOOP_MAX_BLOCK_SIZE = 64 << 20,
};

static const char cloop_script[] =
    "#!/bin/sh\n#V2.0 Format\nmodprobe cloop file=$0 && mount -r -t iso9660 /dev/cloop $1\n";
// sizeof counts the terminating NUL, hence the - 1. The probe compares this many bytes, so text
// and constant must stay in step.
static_assert(sizeof(cloop_script) - 1 == CLOOP_SCRIPT_SIZE);

struct CloopState {
    int fd;                      // read-only descriptor
    uint32_t block_size;         // bytes, a multiple of 512
    uint32_t block_count;
    uint64_t *offsets;           // block_count + 1 file offsets, ascending
    uint32_t sectors_per_block;
    uint32_t current_block;      // inflated in uncompressed; block_count = none
    uint8_t *compressed;         // largest compressed block + 1
    uint8_t *uncompressed;       // block_size
    z_stream inflater;
    int inflater_ready;
};

static CloopState *state_of(BlockDevice *bs)
{
    return static_cast<CloopState *>(bs->format_state);
}

static int cloop_probe(const uint8_t *buf, int buf_size, const char *)
{
    // A shorter buffer is compared as far as it goes, so a matching prefix of the script is
    // enough.
    int n = buf_size < CLOOP_SCRIPT_SIZE ? buf_size : CLOOP_SCRIPT_SIZE;
    return n > 0 && !memcmp(buf, cloop_script, n) ? 2 : 0;
}

// Also cleans up a half-finished open, which relies on members not yet set being zero or null.
// Clearing inflater_ready and the pointers lets it run twice without a double free.
static void cloop_free(CloopState *s)
{
    if (s->inflater_ready)
        inflateEnd(&s->inflater);
    s->inflater_ready = 0;
    mem_free(s->offsets);
    mem_free(s->compressed);
    mem_free(s->uncompressed);
    s->offsets = nullptr;
    s->compressed = s->uncompressed = nullptr;
    image_close(&s->fd);
}

static int cloop_open(BlockDevice *bs, const char *filename, int)
{
    CloopState *s = state_of(bs);
    s->fd = image_open_read_only(bs, filename);
    if (s->fd < 0)
        return s->fd;
    uint8_t h[8];
    uint64_t file_size, max_compressed = 1, table_bytes;
    if (image_read_header(s->fd, h, 8, CLOOP_HEADER_SIZE, &file_size) < 0)
        goto fail;
    s->block_size = (uint32_t)h[0] << 24 | h[1] << 16 | h[2] << 8 | h[3];
    s->block_count = (uint32_t)h[4] << 24 | h[5] << 16 | h[6] << 8 | h[7];
    // Sectors are copied out of whole blocks.
    if (s->block_size < SECTOR_SIZE || s->block_size % SECTOR_SIZE ||
        s->block_size > CLOOP_MAX_BLOCK_SIZE)
        goto fail;
    // One offset more than there are blocks, so that block i ends at offsets[i + 1]. Widening
    // before the + 1 keeps a count of 0xFFFFFFFF from wrapping to 0.
    table_bytes = ((uint64_t)s->block_count + 1) * 8;
    // Bounds the allocation by the file size before the count from the header is used.
    if (table_bytes > file_size)
        goto fail;
    s->offsets = static_cast<uint64_t *>(mem_alloc(table_bytes));
    if (image_pread_all(s->fd, s->offsets, table_bytes, CLOOP_HEADER_SIZE + 8) < 0)
        goto fail;
    for (uint32_t i = 0; i <= s->block_count; i++) {
        // Entries are big-endian in the file; the order check below needs this one and its
        // predecessor converted.
        s->offsets[i] = __builtin_bswap64(s->offsets[i]);
        // Blocks run forward and inside the file.
        if (s->offsets[i] > file_size || (i > 0 && s->offsets[i] < s->offsets[i - 1]))
            goto fail;
        if (i > 0 && s->offsets[i] - s->offsets[i - 1] > max_compressed)
            max_compressed = s->offsets[i] - s->offsets[i - 1];
    }
    s->compressed = static_cast<uint8_t *>(mem_alloc(max_compressed + 1));
    s->uncompressed = static_cast<uint8_t *>(mem_alloc(s->block_size));
    if (inflateInit(&s->inflater) != Z_OK)
        goto fail;
    s->inflater_ready = 1;
    // No valid block has this number, so the first read is forced to load.
    s->current_block = s->block_count;
    s->sectors_per_block = s->block_size / SECTOR_SIZE;
    // With 65536-byte blocks there are 128 sectors in each, and 10 blocks make 1280 sectors.
    bs->sector_count = (int64_t)s->block_count * s->sectors_per_block;
    return 0;
fail:
    cloop_free(s);
    return -EPERM;
}

static int cloop_load_block(CloopState *s, uint32_t block)
{
    uint64_t len = s->offsets[block + 1] - s->offsets[block];
    if (image_pread_all(s->fd, s->compressed, len, (int64_t)s->offsets[block]) < 0)
        return -1;
    // Reuses the stream set up at open and zeroes total_out, which the check below depends on.
    if (inflateReset(&s->inflater) != Z_OK)
        return -1;
    s->inflater.next_in = s->compressed;
    s->inflater.avail_in = (uInt)len;
    s->inflater.next_out = s->uncompressed;
    s->inflater.avail_out = s->block_size;
    int ret = inflate(&s->inflater, Z_FINISH);
    // Both tests matter: a stream that ends early would leave bytes of the previous block at the
    // end of the buffer.
    if (ret != Z_STREAM_END || s->inflater.total_out != s->block_size)
        return -1;
    s->current_block = block;
    return 0;
}

static int cloop_read(BlockDevice *bs, int64_t sector, uint8_t *buf, int n)
{
    CloopState *s = state_of(bs);
    for (int i = 0; i < n; i++, sector++, buf += SECTOR_SIZE) {
        // With 128 sectors per block, sector 300 is index 44 of block 2.
        uint64_t block = (uint64_t)sector / s->sectors_per_block;
        uint32_t index = (uint32_t)((uint64_t)sector % s->sectors_per_block);
        if (block >= s->block_count)
            return -EPERM;
        // Sequential reads inflate a block once and then copy from the buffer until they leave it.
        if (block != s->current_block && cloop_load_block(s, (uint32_t)block) < 0) {
            s->current_block = s->block_count;   // the buffer holds a broken block
            return -EPERM;
        }
        memcpy(buf, s->uncompressed + (size_t)index * SECTOR_SIZE, SECTOR_SIZE);
    }
    return 0;
}

static void cloop_close(BlockDevice *bs)
{
    cloop_free(state_of(bs));
}

static BlockFormat cloop_format = {
    .name = "cloop",
    .state_size = sizeof(CloopState),
    .probe = cloop_probe,
    .open = cloop_open,
    .read = cloop_read,
    .close = cloop_close,
};

void cloop_register(void)
{
    bdrv_register_format(&cloop_format);
}
