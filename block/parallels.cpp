// "parallels" images with the "WithoutFreeSpace" signature: a catalog of
// runs of sectors. Read-only.
#include "block/image_formats.h"
#include "block/block.h"
#include "block/image_file.h"

#include <cstring>

// Reads disk images whose catalog maps equal runs of guest sectors to places in the file. Opening
// checks the header, loads the whole catalog into memory and keeps a read-only descriptor; reads
// then translate one sector at a time without touching the catalog on disk. The format table
// offers no write function, so the catalog cannot change while the image is open.
enum { PARALLELS_HEADER_SIZE = 64 };

struct ParallelsState {
    int fd;                    // read-only descriptor
    uint32_t *catalog;         // first file sector of each run, 0 = none
    int catalog_entries;
    int sectors_per_entry;     // not 0
};

static ParallelsState *state_of(BlockDevice *bs)
{
    return static_cast<ParallelsState *>(bs->format_state);
}

static uint32_t le32_at(const uint8_t *p)
{
    // memcpy allows an address of any alignment. The bytes are taken as they lie, which gives the
    // little-endian value on a little-endian host.
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

static int parallels_probe(const uint8_t *buf, int buf_size, const char *)
{
    return buf_size >= PARALLELS_HEADER_SIZE && !memcmp(buf, "WithoutFreeSpace", 16) &&
                   le32_at(buf + 16) == 2
               ? 100 : 0;
}

// Also the failure path of parallels_open, so it has to cope with a state whose catalog was not
// loaded.
static void parallels_close(BlockDevice *bs)
{
    ParallelsState *s = state_of(bs);
    mem_free(s->catalog);
    s->catalog = nullptr;
    image_close(&s->fd);
}

static int parallels_open(BlockDevice *bs, const char *filename, int)
{
    ParallelsState *s = state_of(bs);
    s->fd = image_open_read_only(bs, filename);
    if (s->fd < 0)
        return -EPERM;
    uint8_t h[PARALLELS_HEADER_SIZE];
    uint64_t file_size;
    uint32_t per_entry, entries;
    if (image_read_header(s->fd, h, sizeof(h), 0, &file_size) < 0 ||
        !parallels_probe(h, sizeof(h), filename))
        goto fail;
    // Both counts are stored as int, hence the upper limits. The catalog size is computed in 64
    // bits: 4 * 0x40000000 would wrap to 0 in 32.
    per_entry = le32_at(h + 28);
    entries = le32_at(h + 32);
    // Reads divide by the run length; the catalog must be in the file.
    if (per_entry == 0 || per_entry > 0x7FFFFFFF || entries > 0x7FFFFFFF ||
        PARALLELS_HEADER_SIZE + 4ull * entries > file_size)
        goto fail;
    bs->sector_count = le32_at(h + 36);
    s->sectors_per_entry = (int)per_entry;
    s->catalog_entries = (int)entries;
    s->catalog = image_read_table32(s->fd, entries, PARALLELS_HEADER_SIZE);
    if (!s->catalog)
        goto fail;
    return 0;
fail:
    parallels_close(bs);
    return -EPERM;
}

// With 63 sectors per run, sector 130 is index 2, remainder 4; a catalog entry of 200 puts it at
// file sector 204. Sectors beyond the catalog or in a run with entry 0 read as zeros.
static int parallels_read(BlockDevice *bs, int64_t sector, uint8_t *buf, int n)
{
    ParallelsState *s = state_of(bs);
    for (int i = 0; i < n; i++, sector++, buf += SECTOR_SIZE) {
        int64_t index = sector / s->sectors_per_entry;
        if (index >= s->catalog_entries || s->catalog[index] == 0) {
            memset(buf, 0, SECTOR_SIZE);
            continue;
        }
        // 64 bits: images past 4 GiB keep their sectors there.
        int64_t at = ((int64_t)s->catalog[index] + sector % s->sectors_per_entry) * SECTOR_SIZE;
        if (image_pread_all(s->fd, buf, SECTOR_SIZE, at) < 0)
            return -EPERM;
    }
    return 0;
}

static BlockFormat parallels_format = {
    .name = "parallels",
    .state_size = sizeof(ParallelsState),
    .probe = parallels_probe,
    .open = parallels_open,
    .read = parallels_read,
    .close = parallels_close,
};

void parallels_register(void)
{
    bdrv_register_format(&parallels_format);
}
