// "vpc" VHD images: dynamic ones (footer, dynamic-disk header, block
// allocation table and bitmap-prefixed data blocks) and fixed ones (the disk,
// then the footer).
#include "block/image_formats.h"
#include "block/block.h"
#include "block/block_io.h"
#include "block/block_media.h"
#include "runtime/option_string.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

enum {
    VPC_FOOTER_SIZE = 512,
    VPC_HEADER_SIZE = 1024,
    VPC_CHECKSUM_AT = 64,          // in the footer
    VPC_HEADER_CHECKSUM_AT = 36,   // in the dynamic-disk header
    VPC_BAT_OFFSET = 1536,
    VPC_BLOCK_SIZE = 0x200000,
    VPC_UNALLOCATED = -1,
    VPC_DISK_FIXED = 2,            // footer disk type
    VPC_CURRENT_SIZE_AT = 48,      // in the footer, bytes
    VPC_DISK_TYPE_AT = 60,
};

struct VpcState {
    BlockDevice *file;                 // protocol device of the image file
    uint8_t footer[VPC_FOOTER_SIZE];   // written again at the end of the file
    int64_t next_free;                 // bytes: where the next block goes
    int bat_entries;
    uint32_t *bat;                     // bitmap sector per block, 0xFFFFFFFF = none
    int64_t bat_offset;                // bytes
    int64_t last_bitmap;               // bytes, -1 = none
    uint32_t block_size;               // bytes, a multiple of 512
    uint32_t bitmap_size;              // bytes
    int fixed;                         // 1: the disk is the file before its footer
};

static VpcState *state_of(BlockDevice *bs)
{
    return static_cast<VpcState *>(bs->format_state);
}

static uint32_t be32_at(const uint8_t *p)
{
    return (uint32_t)p[0] << 24 | p[1] << 16 | p[2] << 8 | p[3];
}
static uint64_t be64_at(const uint8_t *p)
{
    return (uint64_t)be32_at(p) << 32 | be32_at(p + 4);
}
static void put_be16(uint8_t *p, uint16_t v)
{
    p[0] = v >> 8, p[1] = (uint8_t)v;
}
static void put_be32(uint8_t *p, uint32_t v)
{
    p[0] = v >> 24, p[1] = (uint8_t)(v >> 16), p[2] = (uint8_t)(v >> 8), p[3] = (uint8_t)v;
}
static void put_be64(uint8_t *p, uint64_t v)
{
    put_be32(p, (uint32_t)(v >> 32));
    put_be32(p + 4, (uint32_t)v);
}

// Ones' complement of the byte sum, the checksum field counted as 0.
static uint32_t vpc_checksum(const uint8_t *buf, int size, int field)
{
    uint32_t sum = 0;
    for (int i = 0; i < size; i++)
        sum += i >= field && i < field + 4 ? 0 : buf[i];
    return ~sum;
}

// A fixed disk's footer: the file's last 512 bytes, with the cookie, the
// fixed type, a right checksum and a disk that is all the bytes before it
// (so a raw disk is not taken for one by chance).
static bool fixed_footer(const uint8_t *f, int64_t file_len)
{
    return !memcmp(f, "conectix", 8) && be32_at(f + VPC_DISK_TYPE_AT) == VPC_DISK_FIXED &&
           be32_at(f + VPC_CHECKSUM_AT) == vpc_checksum(f, VPC_FOOTER_SIZE, VPC_CHECKSUM_AT) &&
           be64_at(f + VPC_CURRENT_SIZE_AT) == (uint64_t)(file_len - VPC_FOOTER_SIZE);
}

// A dynamic image starts with its footer; a fixed one only ends with it, so
// a plain file is also looked at from its end.
static int vpc_probe(const uint8_t *buf, int buf_size, const char *filename)
{
    if (buf_size >= 8 && !memcmp(buf, "conectix", 8))
        return 100;
    struct stat st;
    if (!filename || stat(filename, &st) < 0 || !S_ISREG(st.st_mode) || st.st_size < VPC_FOOTER_SIZE)
        return 0;
    int fd = open(filename, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    uint8_t f[VPC_FOOTER_SIZE];
    bool fixed = pread(fd, f, sizeof(f), st.st_size - VPC_FOOTER_SIZE) == (ssize_t)sizeof(f) &&
                 fixed_footer(f, st.st_size);
    close(fd);
    return fixed ? 100 : 0;
}

static bool overlaps(int64_t a0, int64_t a1, int64_t b0, int64_t b1)
{
    return a0 < b1 && b0 < a1;
}

static int vpc_open(BlockDevice *bs, const char *filename, int flags)
{
    VpcState *s = state_of(bs);
    if (bdrv_open_protocol_file(&s->file, filename, flags) < 0)
        return -EPERM;
    uint8_t *f = s->footer;
    uint8_t h[VPC_HEADER_SIZE];
    int64_t file_len = bdrv_length_bytes(s->file);
    uint64_t data_offset, bat_bytes, disk_bytes;
    if (file_len < VPC_FOOTER_SIZE || bdrv_read_bytes(s->file, 0, f, VPC_FOOTER_SIZE) != VPC_FOOTER_SIZE)
        goto fail;
    if (memcmp(f, "conectix", 8)) {
        if (bdrv_read_bytes(s->file, file_len - VPC_FOOTER_SIZE, f, VPC_FOOTER_SIZE) != VPC_FOOTER_SIZE ||
            !fixed_footer(f, file_len))
            goto fail;
        s->fixed = 1;
        bs->sector_count = (int64_t)(be64_at(f + VPC_CURRENT_SIZE_AT) / SECTOR_SIZE);
        return 0;
    }
    if (be32_at(f + VPC_CHECKSUM_AT) != vpc_checksum(f, VPC_FOOTER_SIZE, VPC_CHECKSUM_AT))
        fprintf(stderr, "block-vpc: The header checksum of '%s' is incorrect.\n", filename);
    // The disk's size is the footer's; its geometry is only what the BIOS is told.
    disk_bytes = be64_at(f + VPC_CURRENT_SIZE_AT);
    data_offset = be64_at(f + 16);
    if (data_offset > (uint64_t)file_len || file_len - (int64_t)data_offset < VPC_HEADER_SIZE ||
        bdrv_read_bytes(s->file, (int64_t)data_offset, h, VPC_HEADER_SIZE) != VPC_HEADER_SIZE ||
        memcmp(h, "cxsparse", 8))
        goto fail;
    s->block_size = be32_at(h + 32);
    // Offsets divide by the block size; data must start on a sector.
    if (s->block_size == 0 || s->block_size % SECTOR_SIZE)
        goto fail;
    s->bitmap_size = ((s->block_size / 4096) + 511) & ~511u;
    s->bat_entries = (int)be32_at(h + 28);
    s->bat_offset = (int64_t)be64_at(h + 16);
    bat_bytes = (uint64_t)(uint32_t)s->bat_entries * 4;
    if (s->bat_entries < 0 || s->bat_offset < 0 || s->bat_offset > file_len ||
        (uint64_t)(file_len - s->bat_offset) < bat_bytes)
        goto fail;
    // A disk larger than its table maps is not a whole image.
    if (disk_bytes / s->block_size > (uint64_t)s->bat_entries ||
        (disk_bytes / s->block_size == (uint64_t)s->bat_entries && disk_bytes % s->block_size))
        goto fail;
    bs->sector_count = (int64_t)(disk_bytes / SECTOR_SIZE);
    s->bat = static_cast<uint32_t *>(mem_alloc_zeroed(bat_bytes ? bat_bytes : 4));
    if (bat_bytes && bdrv_read_bytes(s->file, s->bat_offset, s->bat, (int)bat_bytes) != (int)bat_bytes)
        goto fail;
    s->next_free = (s->bat_offset + (int64_t)bat_bytes + SECTOR_SIZE - 1) & ~(int64_t)(SECTOR_SIZE - 1);
    for (int i = 0; i < s->bat_entries; i++) {
        s->bat[i] = __builtin_bswap32(s->bat[i]);
        if (s->bat[i] == 0xFFFFFFFFu)
            continue;
        int64_t start = (int64_t)s->bat[i] * SECTOR_SIZE;
        int64_t end = start + s->bitmap_size + s->block_size;
        // A block over the footer copy, the header or the table would have
        // guest writes land on them.
        if (overlaps(start, end, 0, VPC_FOOTER_SIZE) ||
            overlaps(start, end, (int64_t)data_offset, (int64_t)data_offset + VPC_HEADER_SIZE) ||
            overlaps(start, end, s->bat_offset, s->bat_offset + (int64_t)bat_bytes))
            goto fail;
        if (end > s->next_free)
            s->next_free = end;
    }
    s->last_bitmap = -1;
    return 0;
fail:
    mem_free(s->bat);
    s->bat = nullptr;
    bdrv_destroy_device(s->file);
    s->file = nullptr;
    return -EPERM;
}

static void write_bitmap(VpcState *s, int64_t at)
{
    uint8_t *bitmap = static_cast<uint8_t *>(mem_alloc(s->bitmap_size ? s->bitmap_size : 1));
    memset(bitmap, 0xFF, s->bitmap_size);
    bdrv_write_bytes(s->file, at, bitmap, (int)s->bitmap_size);   // every sector counts as used
    mem_free(bitmap);
}

// The sector's byte offset in the file, or -1 when its block is not allocated.
static int64_t vpc_sector_offset(BlockDevice *bs, int64_t sector, int write)
{
    VpcState *s = state_of(bs);
    uint64_t offset = (uint64_t)sector * SECTOR_SIZE;
    uint64_t block = offset / s->block_size;
    if (block >= (uint64_t)s->bat_entries || s->bat[block] == 0xFFFFFFFFu)
        return VPC_UNALLOCATED;
    int64_t bitmap = (int64_t)s->bat[block] * SECTOR_SIZE;
    if (write && bitmap != s->last_bitmap) {
        s->last_bitmap = bitmap;
        write_bitmap(s, bitmap);
    }
    return bitmap + s->bitmap_size + (int64_t)(offset % s->block_size / SECTOR_SIZE * SECTOR_SIZE);
}

// A fixed disk's sectors lie where they are in the file, in pieces that a
// byte count holds.
static int fixed_read(VpcState *s, int64_t sector, uint8_t *buf, int n)
{
    for (int done = 0; done < n;) {
        int k = n - done < 2048 ? n - done : 2048, len = k * SECTOR_SIZE;
        if (bdrv_read_bytes(s->file, (sector + done) * SECTOR_SIZE, buf + (size_t)done * SECTOR_SIZE, len) != len)
            return -EPERM;
        done += k;
    }
    return 0;
}

static int fixed_write(VpcState *s, int64_t sector, const uint8_t *buf, int n)
{
    for (int done = 0; done < n;) {
        int k = n - done < 2048 ? n - done : 2048, len = k * SECTOR_SIZE;
        if (bdrv_write_bytes(s->file, (sector + done) * SECTOR_SIZE, buf + (size_t)done * SECTOR_SIZE, len) != len)
            return -EPERM;
        done += k;
    }
    return 0;
}

static int vpc_read(BlockDevice *bs, int64_t sector, uint8_t *buf, int n)
{
    VpcState *s = state_of(bs);
    if (s->fixed)
        return fixed_read(s, sector, buf, n);
    for (int i = 0; i < n; i++, sector++, buf += SECTOR_SIZE) {
        int64_t at = vpc_sector_offset(bs, sector, 0);
        if (at == VPC_UNALLOCATED)
            memset(buf, 0, SECTOR_SIZE);
        else if (bdrv_read_bytes(s->file, at, buf, SECTOR_SIZE) != SECTOR_SIZE)
            return -EPERM;
    }
    return 0;
}

// Appends a block for the sector; the sector's offset, or -1.
static int64_t vpc_allocate_block(BlockDevice *bs, int64_t sector)
{
    VpcState *s = state_of(bs);
    if (sector < 0 || sector > bs->sector_count)
        return -1;
    uint64_t block = (uint64_t)sector * SECTOR_SIZE / s->block_size;
    if (block >= (uint64_t)s->bat_entries || s->bat[block] != 0xFFFFFFFFu)
        return -1;
    int64_t old_free = s->next_free;
    if (old_free / SECTOR_SIZE >= 0xFFFFFFFFll)
        return -1;
    s->bat[block] = (uint32_t)(old_free / SECTOR_SIZE);
    write_bitmap(s, old_free);
    s->next_free += s->block_size + s->bitmap_size;
    // Other readers check the footer's checksum, so the copy carries one.
    put_be32(s->footer + VPC_CHECKSUM_AT, vpc_checksum(s->footer, VPC_FOOTER_SIZE, VPC_CHECKSUM_AT));
    uint8_t entry[4];
    put_be32(entry, s->bat[block]);
    if (bdrv_write_bytes(s->file, s->next_free, s->footer, VPC_FOOTER_SIZE) != VPC_FOOTER_SIZE ||
        bdrv_write_bytes(s->file, s->bat_offset + 4 * (int64_t)block, entry, 4) != 4) {
        s->next_free = old_free;
        s->bat[block] = 0xFFFFFFFFu;
        return -1;
    }
    return vpc_sector_offset(bs, sector, 0);
}

static int vpc_write(BlockDevice *bs, int64_t sector, const uint8_t *buf, int n)
{
    VpcState *s = state_of(bs);
    if (s->fixed)
        return fixed_write(s, sector, buf, n);
    for (int i = 0; i < n; i++, sector++, buf += SECTOR_SIZE) {
        int64_t at = vpc_sector_offset(bs, sector, 1);
        if (at == VPC_UNALLOCATED && (at = vpc_allocate_block(bs, sector)) < 0)
            return -EPERM;
        if (bdrv_write_bytes(s->file, at, buf, SECTOR_SIZE) != SECTOR_SIZE)
            return -EPERM;
    }
    return 0;
}

static void vpc_close(BlockDevice *bs)
{
    VpcState *s = state_of(bs);
    mem_free(s->bat);
    s->bat = nullptr;
    bdrv_destroy_device(s->file);
    s->file = nullptr;
}

static int write_all(int fd, const void *buf, size_t len, off_t at)
{
    const uint8_t *p = static_cast<const uint8_t *>(buf);
    while (len > 0) {
        ssize_t r = pwrite(fd, p, len, at);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return -1;
        p += r, at += r, len -= r;
    }
    return 0;
}

static int vpc_create(const char *filename, CreationOption *options)
{
    int64_t total = 0;
    if (CreationOption *o = creation_option_find(options, "size"))
        total = (int64_t)(o->value.n / SECTOR_SIZE);
    int fd = open(filename, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return -EIO;
    int64_t cyls_heads;
    int heads, secs;
    if (total > 65535ll * 16 * 255) {
        close(fd);
        return -EFBIG;
    }
    if (total > 65535ll * 16 * 63) {
        secs = 255, heads = 16, cyls_heads = total / 255;
    } else {
        secs = 17;
        cyls_heads = total / 17;
        heads = (int)((cyls_heads + 1023) / 1024);
        if (heads < 4)
            heads = 4;
        if (cyls_heads >= heads * 1024 || heads > 16) {
            secs = 31, heads = 16, cyls_heads = total / 31;
        }
        if (cyls_heads >= 16 * 1024) {
            secs = 63, heads = 16, cyls_heads = total / 63;
        }
    }
    int64_t cyls = (cyls_heads + heads - 1) / heads;
    total = cyls * heads * secs;

    uint8_t f[VPC_FOOTER_SIZE] = {};
    memcpy(f, "conectix", 8);
    put_be32(f + 8, 2);
    put_be32(f + 12, 0x00010000);
    put_be64(f + 16, VPC_FOOTER_SIZE);
    put_be32(f + 24, (uint32_t)(time(nullptr) - 946684800));
    memcpy(f + 28, "vexa", 4);
    put_be16(f + 32, 5);
    put_be16(f + 34, 3);
    memcpy(f + 36, "Wi2k", 4);
    put_be64(f + 40, (uint64_t)total * SECTOR_SIZE);
    put_be64(f + 48, (uint64_t)total * SECTOR_SIZE);
    put_be16(f + 56, (uint16_t)cyls);
    f[58] = (uint8_t)heads;
    f[59] = (uint8_t)secs;
    put_be32(f + 60, 3);
    put_be32(f + VPC_CHECKSUM_AT, vpc_checksum(f, VPC_FOOTER_SIZE, VPC_CHECKSUM_AT));

    int64_t entries = (total + 4096) / 4096;
    int64_t bat_sectors = (entries * 4 + SECTOR_SIZE - 1) / SECTOR_SIZE;
    int ret = 0;
    if (write_all(fd, f, sizeof(f), 0) < 0 ||
        write_all(fd, f, sizeof(f), VPC_BAT_OFFSET + bat_sectors * SECTOR_SIZE) < 0)
        ret = -EIO;
    uint8_t ones[SECTOR_SIZE];
    memset(ones, 0xFF, sizeof(ones));
    for (int64_t i = 0; ret == 0 && i < bat_sectors; i++)
        if (write_all(fd, ones, sizeof(ones), VPC_BAT_OFFSET + i * SECTOR_SIZE) < 0)
            ret = -EIO;

    uint8_t h[VPC_HEADER_SIZE] = {};
    memcpy(h, "cxsparse", 8);
    put_be64(h + 8, 0xFFFFFFFFu);
    put_be64(h + 16, VPC_BAT_OFFSET);
    put_be32(h + 24, 0x00010000);
    put_be32(h + 28, (uint32_t)entries);
    put_be32(h + 32, VPC_BLOCK_SIZE);
    put_be32(h + VPC_HEADER_CHECKSUM_AT, vpc_checksum(h, VPC_HEADER_SIZE, VPC_HEADER_CHECKSUM_AT));
    if (ret == 0 && write_all(fd, h, sizeof(h), VPC_FOOTER_SIZE) < 0)
        ret = -EIO;
    if (close(fd) < 0)
        ret = -EIO;
    return ret;
}

static CreationOption vpc_creation_options[] = {
    {.name = "size", .type = CREATION_SIZE, .value = {0}, .help = "Virtual disk size"},
    {.name = nullptr},
};

static BlockFormat vpc_format = {
    .name = "vpc",
    .state_size = sizeof(VpcState),
    .probe = vpc_probe,
    .open = vpc_open,
    .read = vpc_read,
    .write = vpc_write,
    .close = vpc_close,
    .create = vpc_create,
    .creation_options = vpc_creation_options,
};

void vpc_register(void)
{
    bdrv_register_format(&vpc_format);
}
