// The "ram" live state section and the loader of its three layouts.
#include "vmstate/ram_section.h"
#include "vmstate/state_stream.h"

#include "engine/physmem.h"
#include "runtime/clock.h"

#include <zlib.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

// Saves guest RAM in stages while the guest may still run, and loads it back from any of three
// stream versions. Stage 1 flags every page and starts dirty tracking, each stage sends flagged
// pages, stage 2 also judges whether the rest is small enough to finish, and stage 3 sends
// everything left and stops tracking. The DIRTY_MIGRATION flag is the only record of what is still
// to send, so it is cleared as a page goes out and set again by later writes. On loading, each
// layout passes its pages through ram_loaded, so that stale translated code is dropped.
enum { RAM_PAGE = 4096, RAM_BLOCK = 1024, RAM_ZBLOCK_MAGIC = 0xfabe, RAM_ZBLOCK_MAX = 4096 };

int64_t migration_max_downtime_ns = 30000000;
// Offset of the page sent last. The next scan starts there, so successive calls go round all of
// RAM instead of favouring low addresses.
static ram_addr_t ram_send_cursor;
// Counts guest bytes covered, not stream bytes: a fill page adds 4096 although its record takes
// nine.
static int64_t ram_bytes_sent;

uint64_t migration_ram_size(void) { return last_ram_offset; }
int64_t migration_ram_sent(void) { return ram_bytes_sent; }

static uint64_t flagged_pages(void)
{
    uint64_t n = 0;
    for (uint64_t off = 0; off < last_ram_offset; off += RAM_PAGE)
        n += ram_dirty_test((ram_addr_t)off, DIRTY_MIGRATION);
    return n;
}

uint64_t migration_ram_left(void) { return flagged_pages() * RAM_PAGE; }

int save_ram_page(StateStream *f)
{
    uint64_t size = last_ram_offset;
    uint64_t off = ram_send_cursor;
    // One full lap at most. With four pages and the cursor at 0x3000 the order is 0x3000, 0,
    // 0x1000, 0x2000.
    for (uint64_t n = 0; n < size; n += RAM_PAGE) {
        if (off >= size)
            off = 0;
        if (ram_dirty_test((ram_addr_t)off, DIRTY_MIGRATION)) {
            ram_send_cursor = (ram_addr_t)off;
            // The flag is cleared before the contents are read, so a later write to the page flags
            // it again and it is resent.
            clear_dirty_flags(off, off + RAM_PAGE, DIRTY_MIGRATION);
            const uint8_t *p = host_ptr_of_ram_offset((ram_addr_t)off);
            int i = 1;
            while (i < RAM_PAGE && p[i] == p[0])
                i++;
            // A page of one repeated byte shrinks from 4104 stream bytes to 9. Page 0x5000 full of
            // zeros becomes the be64 0x5002 and a 0 byte; the flags fit because page offsets have
            // their low 12 bits clear.
            if (i == RAM_PAGE) {
                stream_put_be64(f, off | RAM_SAVE_FLAG_FILL);
                stream_put_byte(f, p[0]);
            } else {
                stream_put_be64(f, off | RAM_SAVE_FLAG_PAGE);
                stream_put_buffer(f, p, RAM_PAGE);
            }
            return 1;
        }
        off += RAM_PAGE;
    }
    return 0;
}

int save_ram_section_live(StateStream *f, int stage, void *)
{
    // Without fresh dirty bytes, changed pages could be missed, so the stream is marked failed,
    // and 0 keeps stage 2 from reporting that it is done.
    if (sync_dirty_bytes(0, last_ram_offset)) {
        stream_set_error(f);
        return 0;
    }
    if (stage == 1) {
        // The migration flag only: setting DIRTY_CODE here would stop stores to
        // pages with translated code from invalidating it.
        for (uint64_t off = 0; off < last_ram_offset; off += RAM_PAGE)
            ram_dirty_bytes[off >> PHYS_PAGE_BITS] |= DIRTY_MIGRATION;
        set_migration_tracking(1);
        stream_put_be64(f, (uint64_t)last_ram_offset | RAM_SAVE_FLAG_SIZE);
    }
    int64_t sent_before = ram_bytes_sent;
    int64_t start = host_clock_ns();
    while (!stream_rate_limited(f)) {
        if (!save_ram_page(f))
            break;
        ram_bytes_sent += RAM_PAGE;
    }
    int64_t took = host_clock_ns() - start;
    // Bytes per nanosecond, measured over this call alone.
    double bandwidth = took > 0 ? (double)(ram_bytes_sent - sent_before) / (double)took : 0;
    // Nothing sent would make the division below one by zero. At this floor a single remaining
    // page is expected to take about 4.1 s, so stage 2 answers 0, while no remaining pages still
    // gives 1.
    if (bandwidth == 0)
        bandwidth = 0.000001;
    if (stage == 3) {
        // The last stage ignores the rate limit: every flagged page must go out before tracking
        // ends.
        while (save_ram_page(f))
            ram_bytes_sent += RAM_PAGE;
        set_migration_tracking(0);
    }
    // Every stage ends with this record, since load_v3 reads until it finds one.
    stream_put_be64(f, RAM_SAVE_FLAG_EOS);
    if (stage == 2) {
        // With 300 pages left at 0.1 bytes per ns, 1228800 bytes need about 12.3 ms, which fits
        // the initial 30 ms, so the answer is 1.
        double expected = (double)(flagged_pages() * RAM_PAGE) / bandwidth;
        return expected <= (double)migration_max_downtime_ns;
    }
    return 0;
}

// A loaded page replaces what translated code was made from it.
static void ram_loaded(ram_addr_t off)
{
    // A fully dirty page has its code flag set as well, which means no translated code depends on
    // it.
    if (ram_page_fully_dirty(off))
        return;
    if (phys_mem_hooks.invalidate_code_range)
        phys_mem_hooks.invalidate_code_range(off, (uint64_t)off + RAM_PAGE, 0);
    // The code flag is left to the invalidation above; setting it here could hide code that still
    // exists.
    ram_dirty_bytes[off >> PHYS_PAGE_BITS] |= DIRTY_ALL_BUT_CODE;
}

// Inflates exactly len bytes into dst, feeding zlib from 0xFABE blocks.
static int inflate_exact(z_stream *z, StateStream *f, uint8_t *inbuf, uint8_t *dst, int len)
{
    z->next_out = dst;
    z->avail_out = (uInt)len;
    while (z->avail_out) {
        // Input left over from one call serves the next, because blocks do not line up with the
        // requested lengths. z and inbuf must therefore stay untouched between calls.
        if (!z->avail_in) {
            if (stream_get_be16(f) != RAM_ZBLOCK_MAGIC)
                return -1;
            unsigned n = stream_get_be16(f);
            if (n > RAM_ZBLOCK_MAX || stream_get_buffer(f, inbuf, (int)n) != (int)n)
                return -1;
            z->next_in = inbuf;
            z->avail_in = n;
        }
        int r = inflate(z, Z_PARTIAL_FLUSH);
        // The end of the zlib stream is accepted only when it falls exactly on the last byte
        // wanted.
        if (r == Z_STREAM_END && z->avail_out)
            return -1;
        if (r != Z_OK && r != Z_STREAM_END)
            return -1;
    }
    return 0;
}

static int load_compressed_ram(StateStream *f)
{
    z_stream z;
    memset(&z, 0, sizeof(z));
    if (inflateInit(&z) != Z_OK)
        return -EINVAL;
    static uint8_t inbuf[RAM_ZBLOCK_MAX];
    int ret = 0;
    for (uint64_t off = 0; off < last_ram_offset; off += RAM_BLOCK) {
        uint8_t header;
        if (inflate_exact(&z, f, inbuf, &header, 1) < 0) {
            fprintf(stderr, "Error while reading ram block header\n");
            printf("Error block header");
            ret = -EINVAL;
            break;
        }
        if (header != 0) {
            printf("Error block header");
            ret = -EINVAL;
            break;
        }
        // Blocks are a quarter of a page: offset 0x1400 belongs to page 0x1000 and is inflated
        // 0x400 bytes into it.
        ram_addr_t page = (ram_addr_t)(off & ~(uint64_t)(RAM_PAGE - 1));
        uint8_t *dst = host_ptr_of_ram_offset(page) + (off - page);
        if (inflate_exact(&z, f, inbuf, dst, RAM_BLOCK) < 0) {
            fprintf(stderr, "Error while reading ram block address=0x%08" PRIx64, off);
            printf("Error block header");
            ret = -EINVAL;
            break;
        }
        ram_loaded(page);
    }
    fflush(stdout);
    inflateEnd(&z);
    return ret;
}

static int load_v1(StateStream *f)
{
    if (stream_get_be32(f) != last_ram_offset)
        return -EINVAL;
    for (uint64_t off = 0; off < last_ram_offset; off += RAM_PAGE) {
        uint8_t *p = host_ptr_of_ram_offset((ram_addr_t)off);
        int kind = stream_get_byte(f);
        if (kind == 0) {
            if (stream_get_buffer(f, p, RAM_PAGE) != RAM_PAGE)
                return -EIO;
        } else if (kind == 1) {
            memset(p, stream_get_byte(f), RAM_PAGE);
        } else {
            // An unknown kind after a read failure is an I/O error; on a healthy stream it is bad
            // data.
            return stream_has_error(f) ? -EIO : -EINVAL;
        }
        ram_loaded((ram_addr_t)off);
        // Catches a fill byte that could not be read, which the memset above cannot notice.
        if (stream_has_error(f))
            return -EIO;
    }
    return 0;
}

static int load_v3(StateStream *f)
{
    for (;;) {
        uint64_t rec = stream_get_be64(f);
        // A stream that ended before the end record holds no more records.
        if (stream_has_error(f))
            return -EIO;
        uint32_t flags = rec & 0xfff;
        // The address is the low 32 bits without the flag bits: 0x5008 gives page 0x5000 and
        // RAM_SAVE_FLAG_PAGE.
        uint64_t addr = (uint32_t)rec & ~(uint64_t)0xfff;
        if (flags & RAM_SAVE_FLAG_SIZE) {
            if (addr != last_ram_offset)
                return -EINVAL;
        }
        if (flags & RAM_SAVE_FLAG_FULL) {
            if (load_compressed_ram(f) < 0)
                return -EINVAL;
        }
        if (flags & (RAM_SAVE_FLAG_FILL | RAM_SAVE_FLAG_PAGE)) {
            // The address comes from the stream, so it is checked before it is turned into a host
            // pointer.
            if (addr >= last_ram_offset)
                return -EINVAL;
        }
        if (flags & RAM_SAVE_FLAG_FILL) {
            int v = stream_get_byte(f);
            if (stream_has_error(f))
                return -EIO;
            memset(host_ptr_of_ram_offset((ram_addr_t)addr), v, RAM_PAGE);
            ram_loaded((ram_addr_t)addr);
        }
        if (flags & RAM_SAVE_FLAG_PAGE) {
            if (stream_get_buffer(f, host_ptr_of_ram_offset((ram_addr_t)addr), RAM_PAGE) != RAM_PAGE)
                return -EIO;
            ram_loaded((ram_addr_t)addr);
        }
        if (flags & RAM_SAVE_FLAG_EOS)
            return 0;
    }
}

int load_ram_section(StateStream *f, void *, int version)
{
    switch (version) {
    case 1:
        return load_v1(f);
    case 2:
        if (stream_get_be32(f) != last_ram_offset)
            return -EINVAL;
        return load_compressed_ram(f);
    case 3:
        return load_v3(f);
    default:
        return -EINVAL;
    }
}
