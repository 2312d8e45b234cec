// "dmg" disk images: the chunk tables of the resource fork, with zlib,
// stored and zero chunks, one chunk kept decoded. A file that does not parse
// is served as raw.
#include "block/image_formats.h"
#include "block/block.h"
#include "block/image_file.h"

#include <cstring>
#include <sys/stat.h>
#include <vector>
#include <zlib.h>

// Presents the chunks listed in the image's tables as one run of sectors. Opening collects the
// chunks in ascending order through dmg_parse and parse_table, copies them into parallel arrays
// and sizes two buffers for the largest. A read finds the chunk holding the sector by binary
// search, decodes it if it is not the current one, and copies the sector out. If parsing fails,
// dmg_open replaces the device's format and state with those of raw, so later calls no longer come
// here.
enum : uint32_t {
    DMG_ZLIB = 0x80000005u,
    DMG_STORED = 0x00000001u,
    DMG_ZERO = 0x00000002u,
    DMG_END = 0xFFFFFFFFu,
    DMG_MISH = 0x6D697368u,
    // Chunk buffers beyond this are no image we can serve.
    DMG_MAX_BUFFER = 64u << 20,
};

struct DmgState {
    int fd;                      // read-only descriptor
    // Length of the five arrays below, which share one index.
    uint32_t chunk_count;
    uint32_t *types;
    uint64_t *offsets;           // bytes in the file
    uint64_t *lengths;           // bytes in the file
    uint64_t *first_sectors;     // ascending
    uint64_t *sector_counts;
    uint32_t current_chunk;      // decoded in uncompressed; chunk_count = none
    uint8_t *compressed;         // largest length + 1
    uint8_t *uncompressed;       // 512 x largest sector count
    z_stream inflater;
    int inflater_ready;
};

static DmgState *state_of(BlockDevice *bs)
{
    return static_cast<DmgState *>(bs->format_state);
}

// Reads at an absolute file offset and leaves *v alone on failure.
static int read_be32(int fd, int64_t at, uint32_t *v)
{
    uint8_t b[4];
    if (image_pread_all(fd, b, 4, at) < 0)
        return -1;
    *v = (uint32_t)b[0] << 24 | b[1] << 16 | b[2] << 8 | b[3];
    return 0;
}

static int read_be64(int fd, int64_t at, uint64_t *v)
{
    uint32_t hi, lo;
    // The high word comes first; words 1 and 2 give 0x0000000100000002.
    if (read_be32(fd, at, &hi) < 0 || read_be32(fd, at + 4, &lo) < 0)
        return -1;
    *v = (uint64_t)hi << 32 | lo;
    return 0;
}

static int dmg_probe(const uint8_t *, int, const char *filename)
{
    size_t len = strlen(filename);
    // Decides by name alone, case included. Five characters are the minimum, so a bare ".dmg" does
    // not match.
    return len >= 5 && !strcmp(filename + len - 4, ".dmg") ? 2 : 0;
}

struct Chunk {
    uint32_t type;
    uint64_t first, count, offset, length;
};

// Where entries are counted from: after an end-of-partition entry, the end
// of the entry before it, also in the tables that follow.
struct ChunkWalk {
    // The bases are added to entries as they are read; the ends follow the last accepted chunk and
    // become the bases at an end entry.
    uint64_t sector_base, offset_base;
    uint64_t sector_end, offset_end;
};

// One chunk table of entries at 'at'. 0 or -1.
static int parse_table(int fd, int64_t at, uint32_t entries, uint64_t file_size, ChunkWalk *w,
                       std::vector<Chunk> &out)
{
    // References into the caller's walk, so the bases carry over to the next table.
    uint64_t &sector_base = w->sector_base, &offset_base = w->offset_base;
    uint64_t *sector_end = &w->sector_end, *offset_end = &w->offset_end;
    // Local to the call: an end entry before any chunk of its own table is refused, even if
    // earlier tables had chunks.
    bool first_entry = true;
    for (uint32_t i = 0; i < entries; i++, at += 40) {
        Chunk c;
        if (read_be32(fd, at, &c.type) < 0)
            return -1;
        if (c.type == DMG_END) {
            // Nothing before it to continue from.
            if (first_entry)
                return -1;
            // After a chunk covering sectors 0 to 99, an end entry sets the base to 100, and a
            // following entry with first 0 then starts at 100.
            sector_base = *sector_end;
            offset_base = *offset_end;
            continue;
        }
        // Other entry types are skipped without moving the ends or counting as a first entry.
        if (c.type != DMG_ZLIB && c.type != DMG_STORED && c.type != DMG_ZERO)
            continue;
        first_entry = false;
        if (read_be64(fd, at + 8, &c.first) < 0 || read_be64(fd, at + 16, &c.count) < 0 ||
            read_be64(fd, at + 24, &c.offset) < 0 || read_be64(fd, at + 32, &c.length) < 0)
            return -1;
        c.first += sector_base;
        c.offset += offset_base;
        // Buffers are sized from these, and sectors are copied out of them.
        if (c.first < sector_base || c.offset < offset_base || c.count == 0 ||
            c.count > (uint32_t)DMG_MAX_BUFFER / (int)SECTOR_SIZE || c.length >= DMG_MAX_BUFFER)
            return -1;
        // The stored bytes are read straight into the uncompressed buffer, which is sized by
        // sector count, so a longer chunk would overrun it.
        if (c.type == DMG_STORED && c.length > c.count * SECTOR_SIZE)
            return -1;
        // The offset is compared first so that the subtraction cannot wrap. Zero chunks take
        // nothing from the file and are exempt.
        if (c.type != DMG_ZERO && (c.offset > file_size || file_size - c.offset < c.length))
            return -1;
        // After a chunk at 100 with 50 sectors, the next must start at 150 or later. Gaps are
        // accepted.
        if (!out.empty() && c.first < out.back().first + out.back().count)
            return -1;   // the lookup needs them in order and apart
        *sector_end = c.first + c.count;
        *offset_end = c.offset + c.length;
        out.push_back(c);
    }
    return 0;
}

static int dmg_parse(DmgState *s)
{
    struct stat st;
    // The size check keeps the offset size - 472 below from going negative.
    if (fstat(s->fd, &st) < 0 || st.st_size < 472)
        return -1;
    uint64_t size = (uint64_t)st.st_size, info, end;
    ChunkWalk walk = {};
    uint32_t v, length;
    if (read_be64(s->fd, (int64_t)size - 472, &info) < 0 || info == 0 || info >= size ||
        read_be32(s->fd, (int64_t)info, &v) < 0 || v != 0x100 ||
        read_be32(s->fd, (int64_t)info + 4, &length) < 0 || length == 0)
        return -1;
    // info is below the file size and length has 32 bits, so the 64-bit sum does not wrap.
    end = info + length;
    if (end > size)
        return -1;
    std::vector<Chunk> chunks;
    // Walks the resources one after another: a 4-byte size, then that many bytes, which begin with
    // the type.
    for (uint64_t at = info + 256; at < end;) {
        uint32_t rsize, type;
        if (read_be32(s->fd, (int64_t)at, &rsize) < 0 || rsize == 0 ||
            read_be32(s->fd, (int64_t)at + 4, &type) < 0)
            return -1;
        if (type == DMG_MISH && rsize >= 244) {
            // Entries of 40 bytes follow 204 bytes of table header: a size of 324 gives 3, and the
            // minimum of 244 gives 1.
            uint32_t entries = (rsize - 204) / 40;
            if (parse_table(s->fd, (int64_t)at + 4 + 204, entries, size, &walk, chunks) < 0)
                return -1;
        }
        // Widened before the sum, so a huge size moves past the end instead of wrapping back.
        at += 4 + (uint64_t)rsize;
    }
    // Starting at 1 keeps both buffers nonempty when there are no chunks.
    uint64_t max_length = 1, max_count = 1;
    for (const Chunk &c : chunks) {
        if (c.length > max_length)
            max_length = c.length;
        if (c.count > max_count)
            max_count = c.count;
    }
    // The arrays get one slot even for an empty list; chunk_count still says 0.
    size_t n = chunks.empty() ? 1 : chunks.size();
    s->chunk_count = (uint32_t)chunks.size();
    s->types = static_cast<uint32_t *>(mem_alloc(n * 4));
    s->offsets = static_cast<uint64_t *>(mem_alloc(n * 8));
    s->lengths = static_cast<uint64_t *>(mem_alloc(n * 8));
    s->first_sectors = static_cast<uint64_t *>(mem_alloc(n * 8));
    s->sector_counts = static_cast<uint64_t *>(mem_alloc(n * 8));
    for (size_t i = 0; i < chunks.size(); i++) {
        s->types[i] = chunks[i].type;
        s->offsets[i] = chunks[i].offset;
        s->lengths[i] = chunks[i].length;
        s->first_sectors[i] = chunks[i].first;
        s->sector_counts[i] = chunks[i].count;
    }
    s->compressed = static_cast<uint8_t *>(mem_alloc(max_length + 1));
    s->uncompressed = static_cast<uint8_t *>(mem_alloc(max_count * SECTOR_SIZE));
    if (inflateInit(&s->inflater) != Z_OK)
        return -1;
    s->inflater_ready = 1;
    // An index past the last chunk, meaning that nothing is decoded yet.
    s->current_chunk = s->chunk_count;
    return 0;
}

// Runs after a failed parse as well as on close, so it depends on unset members being zero or
// null. Resetting them afterwards makes a second call harmless for the buffers and the inflater.
static void dmg_free(DmgState *s)
{
    if (s->inflater_ready)
        inflateEnd(&s->inflater);
    s->inflater_ready = 0;
    for (void *p : {(void *)s->types, (void *)s->offsets, (void *)s->lengths,
                    (void *)s->first_sectors, (void *)s->sector_counts, (void *)s->compressed,
                    (void *)s->uncompressed})
        mem_free(p);
    s->types = nullptr;
    s->offsets = s->lengths = s->first_sectors = s->sector_counts = nullptr;
    s->compressed = s->uncompressed = nullptr;
    image_close(&s->fd);
}

static int dmg_open(BlockDevice *bs, const char *filename, int flags)
{
    DmgState *s = state_of(bs);
    s->fd = image_open_read_only(bs, filename);
    if (s->fd < 0)
        return s->fd;
    if (dmg_parse(s) == 0) {
        uint64_t sectors = 0;
        // The last assignment wins. Chunks are in ascending order, so that is the end of the disk;
        // without chunks it stays 0.
        for (uint32_t i = 0; i < s->chunk_count; i++)
            sectors = s->first_sectors[i] + s->sector_counts[i];
        bs->sector_count = (int64_t)sectors;
        return 0;
    }
    dmg_free(s);
    // Not a DMG after all: the same name as a raw image.
    BlockFormat *raw = bdrv_format_by_name("raw");
    if (!raw)
        return -EPERM;
    // The state has to be replaced along with the format, because raw expects its own layout and
    // size.
    mem_free(bs->format_state);
    bs->format = raw;
    bs->format_state = raw->state_size > 0 ? mem_alloc_zeroed(raw->state_size) : nullptr;
    bs->read_only = 0;
    int ret = raw->open(bs, filename, flags);
    // When writing is denied, a second try opens the image read-only, and the device is marked so.
    // Other errors are not retried.
    if ((ret == -EACCES || ret == -EPERM) && (flags & BLK_OPEN_RW)) {
        ret = raw->open(bs, filename, flags & ~BLK_OPEN_RW);
        bs->read_only = 1;
    }
    if (ret < 0) {
        // The caller frees a state of this format's size.
        mem_free(bs->format_state);
        bs->format = bdrv_format_by_name("dmg");
        bs->format_state = mem_alloc_zeroed(sizeof(DmgState));
        // Zero would be a valid descriptor, so the fresh state must say explicitly that it has
        // none.
        state_of(bs)->fd = -1;
        return -ENOENT;
    }
    // The caller takes the length from this format's slots, which have none.
    int64_t len = raw->length ? raw->length(bs) : -1;
    bs->sector_count = len < 0 ? 0 : len / SECTOR_SIZE;
    return 0;
}

// Halves the range [low, high), which works because chunks are sorted and do not overlap. With
// starts 0, 100, 300 and counts 100, 200, 50, sector 320 first tests chunk 1, ends beyond it, and
// is found in chunk 2. A sector in a gap gives -1.
static int find_chunk(DmgState *s, uint64_t sector, uint32_t *out)
{
    uint32_t low = 0, high = s->chunk_count;
    while (low < high) {
        uint32_t middle = (low + high) / 2;
        if (sector < s->first_sectors[middle])
            high = middle;
        else if (sector < s->first_sectors[middle] + s->sector_counts[middle]) {
            *out = middle;
            return 0;
        } else
            low = middle + 1;
    }
    return -1;
}

// Overwrites the uncompressed buffer, even on some failures, so the caller must have dropped
// current_chunk first.
static int load_chunk(DmgState *s, uint32_t c)
{
    uint64_t bytes = s->sector_counts[c] * SECTOR_SIZE;
    switch (s->types[c]) {
    case DMG_ZLIB: {
        if (image_pread_all(s->fd, s->compressed, s->lengths[c], (int64_t)s->offsets[c]) < 0 ||
            inflateReset(&s->inflater) != Z_OK)
            return -1;
        s->inflater.next_in = s->compressed;
        // Fits in uInt, since parse_table refuses lengths of 64 MiB and more.
        s->inflater.avail_in = (uInt)s->lengths[c];
        s->inflater.next_out = s->uncompressed;
        s->inflater.avail_out = (uInt)bytes;
        int ret = inflate(&s->inflater, Z_FINISH);
        // The stream must end exactly at the chunk's size; a shorter result would leave old bytes
        // in the buffer.
        if (ret != Z_STREAM_END || s->inflater.total_out != bytes)
            return -1;
        break;
    }
    case DMG_STORED:
        if (image_pread_all(s->fd, s->uncompressed, s->lengths[c], (int64_t)s->offsets[c]) < 0)
            return -1;
        break;
    case DMG_ZERO:
        memset(s->uncompressed, 0, bytes);
        break;
    }
    return 0;
}

static int dmg_read(BlockDevice *bs, int64_t sector, uint8_t *buf, int n)
{
    DmgState *s = state_of(bs);
    for (int i = 0; i < n; i++, sector++, buf += SECTOR_SIZE) {
        uint32_t c = s->current_chunk;
        uint64_t sec = (uint64_t)sector;
        // The index test comes first: with nothing decoded, c equals chunk_count and must not be
        // used on the arrays.
        if (c >= s->chunk_count || sec < s->first_sectors[c] ||
            sec >= s->first_sectors[c] + s->sector_counts[c]) {
            if (find_chunk(s, sec, &c) < 0)
                return -EPERM;
            // Marked as empty before decoding, so a failure cannot leave a half-written buffer
            // that passes for the previous chunk.
            s->current_chunk = s->chunk_count;
            if (load_chunk(s, c) < 0)
                return -EPERM;
            s->current_chunk = c;
        }
        // The position inside the chunk is relative to its first sector: sector 320 in a chunk
        // starting at 300 is copied from 20 sectors into the buffer.
        memcpy(buf, s->uncompressed + (sec - s->first_sectors[c]) * SECTOR_SIZE, SECTOR_SIZE);
    }
    return 0;
}

static void dmg_close(BlockDevice *bs)
{
    dmg_free(state_of(bs));
}

static BlockFormat dmg_format = {
    .name = "dmg",
    .state_size = sizeof(DmgState),
    .probe = dmg_probe,
    .open = dmg_open,
    .read = dmg_read,
    .close = dmg_close,
};

void dmg_register(void)
{
    bdrv_register_format(&dmg_format);
}
