// "vmdk" sparse images: the COWD and monolithic sparse KDMV layouts, parent
// images checked by CID, and creation of plain and child images.
#include "block/image_formats.h"
#include "block/block.h"
#include "block/block_io.h"
#include "block/block_media.h"
#include "block/image_file.h"
#include "runtime/option_string.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <unistd.h>

enum {
    VMDK_CACHE_SLOTS = 16,
    VMDK_DESC_OFFSET = 512,
    VMDK_DESC_SIZE = 10240,
    // Larger grains or tables are no image we can serve; refusing them keeps
    // the buffers derived from them bounded.
    VMDK_MAX_GRAIN_SECTORS = 1 << 16,
    VMDK_MAX_TABLE_SIZE = 1 << 16,
    VMDK_MAX_PARENT_DEPTH = 8,
    VMDK_FLAG_COMPRESSED = 1 << 16,   // streamOptimized: deflated grains
    VMDK_FLAG_MARKERS = 1 << 17,
};

struct VmdkState {
    BlockDevice *file;                 // protocol device of the image file
    int64_t directory_offset;          // bytes
    int64_t backup_directory_offset;   // bytes, 0 = none
    uint32_t *directory;               // directory_size entries: table sectors
    uint32_t *backup_directory;
    uint32_t directory_size;           // entries
    uint64_t directory_entry_sectors;  // sectors one directory entry covers
    uint32_t table_size;               // entries per grain table
    uint32_t *table_cache;             // VMDK_CACHE_SLOTS tables
    uint32_t cache_offsets[VMDK_CACHE_SLOTS];   // table sector per slot, 0 = empty
    uint32_t cache_counts[VMDK_CACHE_SLOTS];    // hits
    uint32_t grain_sectors;            // a power of two
    uint32_t parent_cid;
    int is_parent;                     // opened as another image's parent: never allocates
    int cid_updated;                   // this image's CID was rewritten since open
};

// Where a newly allocated grain must be recorded in the file.
struct GrainUpdate {
    uint32_t sector;
    uint32_t directory_index;
    uint32_t table_index;
    uint32_t table_sector;
    int valid;
};

static int vmdk_opening_parent;   // nesting depth of parent opens
static struct {
    BlockDevice *image;
    uint32_t sector;
} vmdk_active_grain;   // the grain allocated last

static VmdkState *state_of(BlockDevice *bs)
{
    return static_cast<VmdkState *>(bs->format_state);
}

static uint32_t le32_at(const uint8_t *p)
{
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

static uint64_t le64_at(const uint8_t *p)
{
    uint64_t v;
    memcpy(&v, p, 8);
    return v;
}

static int vmdk_probe(const uint8_t *buf, int buf_size, const char *)
{
    if (buf_size < 4)
        return 0;
    return !memcmp(buf, "KDMV", 4) || !memcmp(buf, "COWD", 4) ? 100 : 0;
}

static bool is_vmdk(BlockDevice *bs)
{
    return bs->format && bs->format->probe == vmdk_probe;
}

// The descriptor text, NUL-terminated; 0 or -1.
static int read_descriptor(BlockDevice *file, char *desc)
{
    if (bdrv_read_bytes(file, VMDK_DESC_OFFSET, desc, VMDK_DESC_SIZE) != VMDK_DESC_SIZE)
        return -1;
    desc[VMDK_DESC_SIZE] = '\0';
    return 0;
}

// "key" at the start of a line, so that "CID" never finds "parentCID".
static char *find_line(char *desc, const char *key)
{
    size_t len = strlen(key);
    for (char *p = desc; p; p = strchr(p, '\n')) {
        if (*p == '\n')
            p++;
        if (!strncmp(p, key, len) && (p[len] == '=' || p[len] == ' '))
            return p;
    }
    return nullptr;
}

static uint32_t vmdk_read_cid(BlockDevice *bs, int parent)
{
    static char desc[VMDK_DESC_SIZE + 1];
    if (read_descriptor(state_of(bs)->file, desc) < 0)
        return 0;
    char *p = find_line(desc, parent ? "parentCID" : "CID");
    if (!p || !(p = strchr(p, '=')))
        return 0;
    unsigned cid = 0;
    sscanf(p + 1, "%x", &cid);
    return cid;
}

static int vmdk_write_cid(BlockDevice *bs, uint32_t cid)
{
    VmdkState *s = state_of(bs);
    static char desc[VMDK_DESC_SIZE + 1];
    if (read_descriptor(s->file, desc) < 0)
        return -1;
    char *p = find_line(desc, "CID");
    if (!p || !(p = strchr(p, '=')))
        return -1;
    p++;
    // The lines after the CID's stay as they were.
    char *eol = strchr(p, '\n');
    std::string rest = eol ? eol + 1 : "";
    char value[16];
    snprintf(value, sizeof(value), "%x\n", cid);
    size_t room = desc + VMDK_DESC_SIZE - p;
    std::string text = value + rest;
    if (text.size() > room)
        text.resize(room);
    memset(p, 0, room);
    memcpy(p, text.data(), text.size());
    return bdrv_write_bytes(s->file, VMDK_DESC_OFFSET, desc, VMDK_DESC_SIZE) == VMDK_DESC_SIZE
               ? 0 : -1;
}

static bool is_stream_optimized(BlockDevice *file)
{
    static char desc[VMDK_DESC_SIZE + 1];
    if (read_descriptor(file, desc) < 0)
        return false;
    char *p = find_line(desc, "createType");
    if (!p)
        return false;
    if (char *eol = strchr(p, '\n'))
        *eol = '\0';
    return strstr(p, "streamOptimized") != nullptr;
}

// Checks the parent named in the descriptor opens; the block layer then opens
// it again as the backing image from backing_file_name.
static int vmdk_open_parent(BlockDevice *bs, const char *filename)
{
    static char desc[VMDK_DESC_SIZE + 1];
    if (read_descriptor(state_of(bs)->file, desc) < 0)
        return -1;
    const char *p = strstr(desc, "parentFileNameHint");
    if (!p)
        return 0;
    p += 20;   // parentFileNameHint="
    const char *end = strchr(p, '"');
    if (!end || end - p >= 1024)
        return -1;
    std::string hint(p, end - p);
    text_copy_bounded(bs->backing_file_name, sizeof(bs->backing_file_name), hint.c_str());
    if (vmdk_opening_parent >= VMDK_MAX_PARENT_DEPTH)
        return -1;   // a chain this long loops back on itself
    char path[BLOCK_FILE_NAME_SIZE];
    if (access(hint.c_str(), F_OK) == 0)
        text_copy_bounded(path, sizeof(path), hint.c_str());
    else if (bdrv_combine_path(path, sizeof(path), filename, hint.c_str()) < 0)
        return -1;
    BlockDevice *parent = bdrv_new_device("");
    vmdk_opening_parent++;
    int ret = bdrv_open_image(parent, path, 0, nullptr);
    vmdk_opening_parent--;
    bdrv_destroy_device(parent);
    return ret < 0 ? -1 : 0;
}

static void free_tables(VmdkState *s)
{
    mem_free(s->directory);
    mem_free(s->backup_directory);
    mem_free(s->table_cache);
    s->directory = s->backup_directory = s->table_cache = nullptr;
}

// A directory of count entries at offset: read when it lies inside the file.
static uint32_t *read_directory(VmdkState *s, int64_t offset, uint32_t count, int64_t file_len)
{
    if (offset < 0 || offset > file_len || (uint64_t)(file_len - offset) / 4 < count)
        return nullptr;
    uint32_t *d = static_cast<uint32_t *>(mem_alloc_zeroed(count ? count * 4 : 4));
    if (count && bdrv_read_bytes(s->file, offset, d, (int)(count * 4)) != (int)(count * 4)) {
        mem_free(d);
        return nullptr;
    }
    return d;
}

static int vmdk_open(BlockDevice *bs, const char *filename, int flags)
{
    VmdkState *s = state_of(bs);
    if (vmdk_opening_parent)
        flags &= ~BLK_OPEN_RW;
    if (bdrv_open_protocol_file(&s->file, filename, flags) < 0)
        return -EPERM;
    uint8_t h[SECTOR_SIZE];
    int64_t file_len = bdrv_length_bytes(s->file);
    uint64_t capacity, grain, table_size, dir_sectors, backup_sectors = 0;
    if (file_len < 77 || bdrv_read_bytes(s->file, 0, h, SECTOR_SIZE) != SECTOR_SIZE)
        goto fail;
    if (!memcmp(h, "COWD", 4)) {
        capacity = le32_at(h + 12);
        grain = le32_at(h + 16);
        dir_sectors = le32_at(h + 20);
        table_size = 512;
        s->directory_size = 64;
        s->cid_updated = 1;   // no descriptor to carry one
    } else if (!memcmp(h, "KDMV", 4)) {
        uint32_t hflags = le32_at(h + 8);
        capacity = le64_at(h + 12);
        grain = le64_at(h + 20);
        table_size = le32_at(h + 44);
        dir_sectors = le64_at(h + 48);
        backup_sectors = le64_at(h + 56);
        // Compressed grains would read as garbage.
        if ((hflags & (VMDK_FLAG_COMPRESSED | VMDK_FLAG_MARKERS)) || is_stream_optimized(s->file))
            goto fail;
    } else {
        goto fail;
    }
    // Writes mask offsets with the grain size and reads divide by it.
    if (grain == 0 || grain > VMDK_MAX_GRAIN_SECTORS || (grain & (grain - 1)) ||
        table_size == 0 || table_size > VMDK_MAX_TABLE_SIZE ||
        capacity > (uint64_t)INT64_MAX / SECTOR_SIZE ||
        dir_sectors > (uint64_t)INT64_MAX / SECTOR_SIZE ||
        backup_sectors > (uint64_t)INT64_MAX / SECTOR_SIZE)
        goto fail;
    s->grain_sectors = (uint32_t)grain;
    s->table_size = (uint32_t)table_size;
    s->directory_entry_sectors = grain * table_size;
    if (!memcmp(h, "KDMV", 4)) {
        uint64_t entries = (capacity + s->directory_entry_sectors - 1) / s->directory_entry_sectors;
        if (entries > (uint64_t)file_len / 4)
            goto fail;
        s->directory_size = (uint32_t)entries;
    }
    bs->sector_count = (int64_t)capacity;
    s->directory_offset = (int64_t)dir_sectors * SECTOR_SIZE;
    s->backup_directory_offset = (int64_t)backup_sectors * SECTOR_SIZE;
    if (!memcmp(h, "KDMV", 4)) {
        s->is_parent = vmdk_opening_parent != 0;
        if (vmdk_open_parent(bs, filename) < 0)
            goto fail;
        s->parent_cid = vmdk_read_cid(bs, 1);
    }
    s->directory = read_directory(s, s->directory_offset, s->directory_size, file_len);
    if (!s->directory)
        goto fail;
    if (s->backup_directory_offset) {
        s->backup_directory =
            read_directory(s, s->backup_directory_offset, s->directory_size, file_len);
        if (!s->backup_directory)
            goto fail;
    }
    s->table_cache = static_cast<uint32_t *>(
        mem_alloc_zeroed((size_t)VMDK_CACHE_SLOTS * s->table_size * 4));
    return 0;
fail:
    free_tables(s);
    bdrv_destroy_device(s->file);
    s->file = nullptr;
    return -EPERM;
}

// The table sector's cache slot, reading the table on a miss; -1 when it
// cannot be read.
static int table_slot(VmdkState *s, uint32_t table_sector)
{
    for (int i = 0; i < VMDK_CACHE_SLOTS; i++) {
        if (s->cache_offsets[i] != table_sector)
            continue;
        if (++s->cache_counts[i] == 0xFFFFFFFFu)
            for (int j = 0; j < VMDK_CACHE_SLOTS; j++)
                s->cache_counts[j] >>= 1;
        return i;
    }
    int slot = 0;
    uint32_t best = 0xFFFFFFFFu;
    for (int i = 0; i < VMDK_CACHE_SLOTS; i++) {
        if (s->cache_counts[i] < best) {
            best = s->cache_counts[i];
            slot = i;
        }
    }
    int bytes = (int)(s->table_size * 4);
    s->cache_offsets[slot] = 0;
    if (bdrv_read_bytes(s->file, (int64_t)table_sector * SECTOR_SIZE,
                        s->table_cache + (size_t)slot * s->table_size, bytes) != bytes)
        return -1;
    s->cache_offsets[slot] = table_sector;
    s->cache_counts[slot] = 1;
    return slot;
}

// Copies the grain's contents from the parent chain into the grain just
// allocated; 0 or -1 (the parent's CID no longer matches, or I/O failed).
static int vmdk_copy_parent_grain(BlockDevice *bs, int64_t offset)
{
    VmdkState *s = state_of(bs);
    BlockDevice *parent = bs->backing;
    if (!parent)
        return 0;
    if (is_vmdk(parent) && vmdk_read_cid(parent, 0) != s->parent_cid)
        return -1;
    int64_t first = offset / SECTOR_SIZE & ~(int64_t)(s->grain_sectors - 1);
    int64_t n = parent->sector_count - first;
    if (n <= 0)
        return 0;
    if (n > s->grain_sectors)
        n = s->grain_sectors;
    uint8_t *buf = static_cast<uint8_t *>(mem_alloc((size_t)n * SECTOR_SIZE));
    int ret = bdrv_read_sectors(parent, first, buf, (int)n) < 0 ? -1 : 0;
    VmdkState *target = state_of(vmdk_active_grain.image);
    if (ret == 0 && bdrv_write_bytes(target->file, (int64_t)vmdk_active_grain.sector * SECTOR_SIZE,
                                     buf, (int)(n * SECTOR_SIZE)) != (int)(n * SECTOR_SIZE))
        ret = -1;
    mem_free(buf);
    return ret;
}

// The grain's byte offset in the file, or 0 (none, or it could not be made).
static uint64_t vmdk_find_grain(BlockDevice *bs, int64_t offset, int allocate, GrainUpdate *m)
{
    VmdkState *s = state_of(bs);
    uint64_t sector = (uint64_t)offset / SECTOR_SIZE;
    uint64_t di = sector / s->directory_entry_sectors;
    if (di >= s->directory_size || s->directory[di] == 0)
        return 0;
    uint32_t table_sector = s->directory[di];
    int slot = table_slot(s, table_sector);
    if (slot < 0)
        return 0;
    uint32_t *table = s->table_cache + (size_t)slot * s->table_size;
    uint32_t ti = (uint32_t)((sector / s->grain_sectors) % s->table_size);
    if (table[ti])
        return (uint64_t)table[ti] * SECTOR_SIZE;
    if (!allocate || s->is_parent)
        return 0;
    int64_t len = bdrv_length_bytes(s->file);
    if (len < 0 || (uint64_t)len / SECTOR_SIZE + s->grain_sectors > 0xFFFFFFFFu)
        return 0;
    uint32_t grain = (uint32_t)(len / SECTOR_SIZE);
    if (bdrv_set_length(s->file, ((int64_t)grain + s->grain_sectors) * SECTOR_SIZE) < 0)
        return 0;
    table[ti] = grain;
    vmdk_active_grain.image = bs;
    vmdk_active_grain.sector = grain;
    if (vmdk_copy_parent_grain(bs, offset) < 0) {
        table[ti] = 0;   // not in the file's table either
        return 0;
    }
    if (m)
        *m = {grain, (uint32_t)di, ti, table_sector, 1};
    return (uint64_t)grain * SECTOR_SIZE;
}

static int vmdk_read(BlockDevice *bs, int64_t sector, uint8_t *buf, int n)
{
    VmdkState *s = state_of(bs);
    while (n > 0) {
        uint64_t grain = vmdk_find_grain(bs, sector * SECTOR_SIZE, 0, nullptr);
        int i = (int)(sector % s->grain_sectors);
        int k = (int)s->grain_sectors - i < n ? (int)s->grain_sectors - i : n;
        if (grain) {
            if (bdrv_read_bytes(s->file, (int64_t)grain + i * SECTOR_SIZE, buf, k * SECTOR_SIZE) !=
                k * SECTOR_SIZE)
                return -EPERM;
        } else if (bs->backing) {
            if (is_vmdk(bs->backing) && vmdk_read_cid(bs->backing, 0) != s->parent_cid)
                return -EPERM;
            if (bdrv_read_sectors(bs->backing, sector, buf, k) < 0)
                return -EPERM;
        } else {
            memset(buf, 0, (size_t)k * SECTOR_SIZE);
        }
        n -= k;
        sector += k;
        buf += k * SECTOR_SIZE;
    }
    return 0;
}

static int write_table_entry(BlockDevice *file, uint32_t table_sector, uint32_t index, uint32_t v)
{
    return bdrv_write_bytes(file, (int64_t)table_sector * SECTOR_SIZE + index * 4, &v, 4) == 4
               ? 0 : -1;
}

static int vmdk_write(BlockDevice *bs, int64_t sector, const uint8_t *buf, int n)
{
    VmdkState *s = state_of(bs);
    if (sector > bs->sector_count) {
        fprintf(stderr, "(VMDK) Wrong offset: sector_num=0x%" PRIx64 " total_sectors=0x%" PRIx64 "\n",
                (uint64_t)sector, (uint64_t)bs->sector_count);
        return -EPERM;
    }
    while (n > 0) {
        int i = (int)(sector & (s->grain_sectors - 1));
        int k = (int)s->grain_sectors - i < n ? (int)s->grain_sectors - i : n;
        GrainUpdate m = {};
        uint64_t grain = vmdk_find_grain(bs, sector * SECTOR_SIZE, 1, &m);
        if (!grain)
            return -EPERM;
        if (bdrv_write_bytes(s->file, (int64_t)grain + i * SECTOR_SIZE, buf, k * SECTOR_SIZE) !=
            k * SECTOR_SIZE)
            return -EPERM;
        if (m.valid) {
            if (write_table_entry(s->file, m.table_sector, m.table_index, m.sector) < 0)
                return -EPERM;
            if (s->backup_directory && s->backup_directory[m.directory_index] &&
                write_table_entry(s->file, s->backup_directory[m.directory_index], m.table_index,
                                  m.sector) < 0)
                return -EPERM;
        }
        n -= k;
        sector += k;
        buf += k * SECTOR_SIZE;
        if (!s->cid_updated) {
            vmdk_write_cid(bs, (uint32_t)time(nullptr));   // failures only leave the old CID
            s->cid_updated = 1;
        }
    }
    return 0;
}

static void vmdk_close(BlockDevice *bs)
{
    VmdkState *s = state_of(bs);
    free_tables(s);
    bdrv_destroy_device(s->file);
    s->file = nullptr;
}

static void vmdk_flush(BlockDevice *bs)
{
    bdrv_flush_chain(state_of(bs)->file);
}

static int vmdk_allocated_range(BlockDevice *bs, int64_t sector, int n, int *run)
{
    VmdkState *s = state_of(bs);
    uint64_t grain = vmdk_find_grain(bs, sector * SECTOR_SIZE, 0, nullptr);
    int left = (int)(s->grain_sectors - sector % s->grain_sectors);
    *run = left < n ? left : n;
    return grain != 0;
}

static int pwrite_all(int fd, const void *buf, size_t len, int64_t offset)
{
    const uint8_t *p = static_cast<const uint8_t *>(buf);
    while (len > 0) {
        ssize_t r = pwrite(fd, p, len, offset);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return -1;
        p += r;
        offset += r;
        len -= r;
    }
    return 0;
}

// The name without folders and drive.
static const char *base_name(const char *name)
{
    const char *p;
    if ((p = strrchr(name, '\\')))
        name = p + 1;
    if ((p = strrchr(name, '/')))
        name = p + 1;
    if ((p = strrchr(name, ':')))
        name = p + 1;
    return name;
}

static int vmdk_create_child(const char *filename, const char *parent_name)
{
    int fd = open(filename, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return -EPERM;
    int pfd = open(parent_name, O_RDONLY | O_CLOEXEC);
    if (pfd < 0) {
        close(fd);
        return -EPERM;
    }
    int ret = -EPERM;
    uint8_t h[SECTOR_SIZE];
    static char desc[VMDK_DESC_SIZE + 1];
    char text[2048];
    uint32_t parent_cid = 0;
    uint64_t capacity, span, entries;
    if (image_pread_all(pfd, h, sizeof(h), 0) < 0 || memcmp(h, "KDMV", 4) || pwrite_all(fd, h, sizeof(h), 0) < 0 ||
        ftruncate(fd, (off_t)(le64_at(h + 64) * SECTOR_SIZE)) < 0)
        goto out;
    memset(desc, 0, sizeof(desc));
    if (image_pread_all(pfd, desc, VMDK_DESC_SIZE, VMDK_DESC_OFFSET) < 0)
        goto out;
    if (char *p = find_line(desc, "CID"); p && (p = strchr(p, '=')))
        sscanf(p + 1, "%x", &parent_cid);
    capacity = le64_at(h + 12);
    snprintf(text, sizeof(text),
             "# Disk DescriptorFile\nversion=1\nCID=%x\nparentCID=%x\ncreateType=\"monolithicSparse\"\n"
             "parentFileNameHint=\"%s\"\n\n# Extent description\nRW %u SPARSE \"%s\"\n\n"
             "# The Disk Data Base \n#DDB\n\n",
             parent_cid, parent_cid, parent_name, (uint32_t)capacity, base_name(filename));
    if (pwrite_all(fd, text, strlen(text), VMDK_DESC_OFFSET) < 0)
        goto out;
    span = (uint64_t)le32_at(h + 44) * le64_at(h + 20) * SECTOR_SIZE;
    if (span == 0)
        goto out;
    entries = (capacity * SECTOR_SIZE + span - 1) / span;
    for (int which = 0; which < 2; which++) {
        int64_t at = (int64_t)le64_at(h + (which ? 56 : 48)) * SECTOR_SIZE;
        if (at == 0)
            continue;
        for (uint64_t i = 0; i < entries; i++) {
            uint32_t e;
            if (image_pread_all(pfd, &e, 4, at + i * 4) < 0 || pwrite_all(fd, &e, 4, at + i * 4) < 0)
                goto out;
        }
    }
    ret = 0;
out:
    close(pfd);
    if (close(fd) < 0)
        ret = -EPERM;
    return ret;
}

static int vmdk_create(const char *filename, CreationOption *options)
{
    int64_t sectors = 0;
    int version = 4;
    const char *backing = nullptr;
    for (CreationOption *o = options; o && o->name; o++) {
        if (!strcmp(o->name, "size"))
            sectors = (int64_t)(o->value.n / SECTOR_SIZE);
        else if (!strcmp(o->name, "backing_file"))
            backing = o->value.s;
        else if (!strcmp(o->name, "compat6") && o->value.n)
            version = 6;
    }
    if (backing)
        return vmdk_create_child(filename, backing);
    int fd = open(filename, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return -EPERM;
    const int64_t grain = 128, table_entries = 512;
    int64_t grains = (sectors + grain - 1) / grain;
    int64_t tables = (grains + table_entries - 1) / table_entries;
    int64_t dir_sectors = (tables * 4 + SECTOR_SIZE - 1) / SECTOR_SIZE;
    int64_t primary = 21;
    int64_t backup = primary + dir_sectors + 4 * tables;
    int64_t first_grain = (backup + dir_sectors + 4 * tables + grain - 1) / grain * grain;

    uint8_t h[SECTOR_SIZE] = {};
    uint32_t u32;
    uint64_t u64;
    memcpy(h, "KDMV", 4);
    u32 = 1, memcpy(h + 4, &u32, 4);
    u32 = 3, memcpy(h + 8, &u32, 4);
    u64 = sectors, memcpy(h + 12, &u64, 8);
    u64 = grain, memcpy(h + 20, &u64, 8);
    u64 = 1, memcpy(h + 28, &u64, 8);
    u64 = (int)VMDK_DESC_SIZE / (int)SECTOR_SIZE, memcpy(h + 36, &u64, 8);
    u32 = table_entries, memcpy(h + 44, &u32, 4);
    u64 = primary, memcpy(h + 48, &u64, 8);
    u64 = backup, memcpy(h + 56, &u64, 8);
    u64 = first_grain, memcpy(h + 64, &u64, 8);
    memcpy(h + 73, "\n \r\n", 4);
    int ret = -EPERM;
    char text[1024];
    int len;
    if (pwrite_all(fd, h, sizeof(h), 0) < 0 || ftruncate(fd, (off_t)(first_grain * SECTOR_SIZE)) < 0)
        goto out;
    for (int which = 0; which < 2; which++) {
        int64_t dir = which ? backup : primary;
        for (int64_t i = 0; i < tables; i++) {
            uint32_t e = (uint32_t)(dir + dir_sectors + 4 * i);
            if (pwrite_all(fd, &e, 4, dir * SECTOR_SIZE + i * 4) < 0)
                goto out;
        }
    }
    len = snprintf(text, sizeof(text),
                   "# Disk DescriptorFile\nversion=1\nCID=%x\nparentCID=ffffffff\n"
                   "createType=\"monolithicSparse\"\n\n# Extent description\nRW %" PRId64
                   " SPARSE \"%s\"\n\n# The Disk Data Base \n#DDB\n\n"
                   "ddb.virtualHWVersion = \"%d\"\nddb.geometry.cylinders = \"%" PRId64 "\"\n"
                   "ddb.geometry.heads = \"16\"\nddb.geometry.sectors = \"63\"\n"
                   "ddb.adapterType = \"ide\"\n",
                   (unsigned)time(nullptr), sectors, base_name(filename), version, sectors / 1008);
    if (len >= (int)sizeof(text))
        len = sizeof(text) - 1;
    if (pwrite_all(fd, text, len, VMDK_DESC_OFFSET) == 0)
        ret = 0;
out:
    if (close(fd) < 0)
        ret = -EPERM;
    return ret;
}

static CreationOption vmdk_creation_options[] = {
    {.name = "size", .type = CREATION_SIZE, .value = {0}, .help = "Virtual disk size"},
    {.name = "backing_file", .type = CREATION_STRING, .value = {0},
     .help = "File name of a base image"},
    {.name = "compat6", .type = CREATION_FLAG, .value = {0}, .help = "VMDK version 6 image"},
    {.name = nullptr},
};

static BlockFormat vmdk_format = {
    .name = "vmdk",
    .state_size = sizeof(VmdkState),
    .probe = vmdk_probe,
    .open = vmdk_open,
    .read = vmdk_read,
    .write = vmdk_write,
    .close = vmdk_close,
    .create = vmdk_create,
    .flush = vmdk_flush,
    .allocated_range = vmdk_allocated_range,
    .creation_options = vmdk_creation_options,
};

void vmdk_register(void)
{
    bdrv_register_format(&vmdk_format);
}
