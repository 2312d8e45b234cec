// "bochs" growing redolog images: a catalog of extents, each a sector
// bitmap followed by its sectors. Read-only.
#include "block/image_formats.h"
#include "block/block.h"
#include "block/image_file.h"

#include <cstring>

enum { BOCHS_HEADER_SIZE = 512, BOCHS_UNALLOCATED = -1 };

struct BochsState {
    int fd;                    // read-only descriptor
    uint32_t *catalog;         // extent index in the data area, 0xFFFFFFFF = none
    int catalog_entries;
    int64_t data_start;        // bytes: header size + 4 x entries
    uint32_t bitmap_blocks;    // sectors of an extent's bitmap
    uint32_t extent_blocks;    // sectors of an extent's data
    uint32_t extent_size;      // bytes, not 0
};

static BochsState *state_of(BlockDevice *bs)
{
    return static_cast<BochsState *>(bs->format_state);
}

static uint32_t le32_at(const uint8_t *p)
{
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

static bool header_matches(const uint8_t *h)
{
    uint32_t version = le32_at(h + 64);
    return !memcmp(h, "Bochs Virtual HD Image", 23) && !memcmp(h + 32, "Redolog", 8) &&
           !memcmp(h + 48, "Growing", 8) && (version == 0x00020000 || version == 0x00010000);
}

static int bochs_probe(const uint8_t *buf, int buf_size, const char *)
{
    return buf_size >= BOCHS_HEADER_SIZE && header_matches(buf) ? 100 : 0;
}

static void bochs_close(BlockDevice *bs)
{
    BochsState *s = state_of(bs);
    mem_free(s->catalog);
    s->catalog = nullptr;
    image_close(&s->fd);
}

static int bochs_open(BlockDevice *bs, const char *filename, int)
{
    BochsState *s = state_of(bs);
    s->fd = image_open_read_only(bs, filename);
    if (s->fd < 0)
        return -EPERM;
    uint8_t h[BOCHS_HEADER_SIZE];
    uint64_t file_size;
    uint32_t header_size, entries, bitmap_size;
    uint64_t disk_size;
    if (image_read_header(s->fd, h, sizeof(h), 0, &file_size) < 0 || !header_matches(h))
        goto fail;
    header_size = le32_at(h + 68);
    entries = le32_at(h + 72);
    bitmap_size = le32_at(h + 76);
    s->extent_size = le32_at(h + 80);
    // Version 1 headers have no reserved word before the disk size.
    memcpy(&disk_size, h + (le32_at(h + 64) == 0x00010000 ? 84 : 88), 8);
    // Reads divide by the extent size; the catalog must be in the file.
    if (s->extent_size == 0 || entries > 0x7FFFFFFF ||
        (uint64_t)header_size + 4ull * entries > file_size ||
        disk_size / SECTOR_SIZE > (uint64_t)INT64_MAX / SECTOR_SIZE)
        goto fail;
    bs->sector_count = (int64_t)(disk_size / SECTOR_SIZE);
    s->catalog_entries = (int)entries;
    s->catalog = image_read_table32(s->fd, entries, header_size);
    if (!s->catalog)
        goto fail;
    s->data_start = (int64_t)header_size + 4ll * entries;
    s->bitmap_blocks = 1 + (bitmap_size - 1) / SECTOR_SIZE;
    s->extent_blocks = 1 + (s->extent_size - 1) / SECTOR_SIZE;
    return 0;
fail:
    bochs_close(bs);
    return -EPERM;
}

static int bochs_read(BlockDevice *bs, int64_t sector, uint8_t *buf, int n)
{
    BochsState *s = state_of(bs);
    for (int i = 0; i < n; i++, sector++, buf += SECTOR_SIZE) {
        uint64_t offset = (uint64_t)sector * SECTOR_SIZE;
        uint64_t extent = offset / s->extent_size;
        uint64_t index = offset % s->extent_size / SECTOR_SIZE;
        // A disk larger than its catalog covers reads as zeros past it.
        if (extent >= (uint64_t)s->catalog_entries || s->catalog[extent] == 0xFFFFFFFFu) {
            memset(buf, 0, SECTOR_SIZE);
            continue;
        }
        int64_t bitmap = s->data_start + (int64_t)SECTOR_SIZE * s->catalog[extent] *
                                             ((int64_t)s->extent_blocks + s->bitmap_blocks);
        uint8_t bits;
        if (image_pread_all(s->fd, &bits, 1, bitmap + (int64_t)(index / 8)) < 0)
            return -EPERM;
        if (!(bits & (1 << (index % 8)))) {
            memset(buf, 0, SECTOR_SIZE);
            continue;
        }
        if (image_pread_all(s->fd, buf, SECTOR_SIZE,
                      bitmap + (int64_t)SECTOR_SIZE * ((int64_t)s->bitmap_blocks + index)) < 0)
            return -EPERM;
    }
    return 0;
}

static BlockFormat bochs_format = {
    .name = "bochs",
    .state_size = sizeof(BochsState),
    .probe = bochs_probe,
    .open = bochs_open,
    .read = bochs_read,
    .close = bochs_close,
};

void bochs_register(void)
{
    bdrv_register_format(&bochs_format);
}
