// vcow images: open, create, the two-level lookup with its L2 cache,
// asynchronous requests, compressed writes and keys.
#include "block/vcow.h"
#include "block/block_io.h"
#include "block/block_media.h"
#include "runtime/bh.h"
#include "runtime/option_string.h"

#include <climits>
#include <openssl/evp.h>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

// Maps guest clusters to places in an image file through two levels of tables, with optional
// compression, encryption and a backing image. vcow_open validates the header, loads the L1 table
// and prepares a small cache of L2 tables. Reads and writes become request records that advance
// one cluster at a time: each step calls vcow_get_cluster_offset, starts a child request and
// continues in its completion. New tables and clusters are appended at the end of the file. The L2
// cache and the single decompressed cluster belong to the device and are shared by its requests,
// while buffers and progress belong to the record.
static VcowState *state_of(BlockDevice *bs)
{
    return static_cast<VcowState *>(bs->format_state);
}
// Swaps unconditionally, so it converts between big-endian disk fields and a little-endian host,
// in either direction.
static uint64_t be64(uint64_t v) { return __builtin_bswap64(v); }
static uint32_t be32(uint32_t v) { return __builtin_bswap32(v); }

// The header as it lies on disk, with multi-byte fields in big-endian order. Packing keeps the
// compiler from adding gaps, and the assertion below ties the size to the number of bytes read.
struct VcowHeader {
    uint32_t magic;
    uint32_t version;
    uint64_t backing_file_offset;
    uint32_t backing_file_size;
    uint32_t mtime;
    uint64_t size;
    uint8_t cluster_bits;
    uint8_t l2_bits;
    uint16_t reserved;
    uint32_t crypt_method;
    uint64_t l1_table_offset;
} __attribute__((packed));
static_assert(sizeof(VcowHeader) == VCOW_HEADER_SIZE);

static const uint32_t VCOW_MAGIC = 0x564649FBu;   // "VFI" 0xFB
// Bit 63 of an L2 entry. When set, the entry also holds the compressed length just below this bit,
// and its offset need not be aligned.
static const uint64_t VCOW_COMPRESSED = 1ull << 63;

int vcow_probe(const uint8_t *buf, int buf_size, const char *)
{
    if (buf_size < VCOW_HEADER_SIZE)
        return 0;
    const VcowHeader *h = reinterpret_cast<const VcowHeader *>(buf);
    return be32(h->magic) == VCOW_MAGIC && be32(h->version) == VCOW_VERSION ? 100 : 0;
}

// Clears the pointers as it goes, so that neither a failed open nor a close leaves the state
// pointing at released memory.
static void free_buffers(VcowState *s)
{
    mem_free(s->l1_table);
    mem_free(s->l2_cache);
    mem_free(s->cluster_cache);
    mem_free(s->compressed_buffer);
    s->l1_table = nullptr;
    s->l2_cache = nullptr;
    s->cluster_cache = nullptr;
    s->compressed_buffer = nullptr;
}

// Subtracts where adding at + n could wrap. In a file of 10000 bytes, 4096 bytes at 8192 are
// outside, as 1808 remain. file_len must not be negative; callers test that first.
static bool outside_file(uint64_t at, uint64_t n, int64_t file_len)
{
    return at > (uint64_t)file_len || (uint64_t)file_len - at < n;
}

// [at, at + n) overlaps the header or the L1 table.
static bool over_metadata(const VcowState *s, uint64_t at, uint64_t n)
{
    uint64_t l1_end = s->l1_table_offset + (uint64_t)s->l1_size * 8;
    return at < VCOW_HEADER_SIZE || (at < l1_end && s->l1_table_offset < at + n);
}

// Any failure after the image file is open leaves through fail, which releases the tables and the
// file and returns -EPERM. The order matters: sizes are derived from header fields after their
// ranges have been checked, and buffers are allocated from those sizes.
int vcow_open(BlockDevice *bs, const char *filename, int flags)
{
    VcowState *s = state_of(bs);
    int ret = bdrv_open_protocol_file(&s->image_file, filename, flags);
    if (ret < 0)
        return ret;
    VcowHeader h;
    // Declared ahead of the first goto, because C++ does not allow a jump past an initialised
    // variable into its scope.
    uint64_t coverage, l1_size;
    int64_t file_len;
    if (bdrv_read_bytes(s->image_file, 0, &h, sizeof(h)) != (int)sizeof(h))
        goto fail;
    h.magic = be32(h.magic);
    h.version = be32(h.version);
    h.backing_file_offset = be64(h.backing_file_offset);
    h.backing_file_size = be32(h.backing_file_size);
    h.size = be64(h.size);
    h.crypt_method = be32(h.crypt_method);
    h.l1_table_offset = be64(h.l1_table_offset);
    if (h.magic != VCOW_MAGIC || h.version != VCOW_VERSION || h.size <= 1 ||
        h.cluster_bits < VCOW_MIN_CLUSTER_BITS || h.crypt_method > 1)
        goto fail;
    // Cluster and table sizes beyond these overflow the buffers derived from them.
    if (h.cluster_bits > VCOW_MAX_CLUSTER_BITS || h.l2_bits > VCOW_MAX_L2_BITS)
        goto fail;
    // Guest bytes covered by one L1 entry. With 12 cluster bits and 9 L2 bits that is 2 MiB, so a
    // 5 MiB image needs 2 + 1 = 3 entries. Dividing and testing the remainder avoids the overflow
    // that rounding up by addition could cause.
    coverage = 1ull << (h.cluster_bits + h.l2_bits);
    l1_size = h.size / coverage + (h.size % coverage != 0);
    // The table's byte size, l1_size * 8, is later computed as an int.
    if (l1_size > (uint64_t)INT_MAX / 8)
        goto fail;

    // Kept apart from crypt_method, which the read and write paths test; vcow_set_key copies it
    // over once a key is there.
    s->header_crypt_method = (int)h.crypt_method;
    if (h.crypt_method)
        bs->encrypted = 1;
    s->cluster_bits = h.cluster_bits;
    s->cluster_size = 1 << s->cluster_bits;
    s->cluster_sectors = s->cluster_size / SECTOR_SIZE;
    s->l2_bits = h.l2_bits;
    s->l2_size = 1 << s->l2_bits;
    bs->sector_count = (int64_t)(h.size / SECTOR_SIZE);
    // A compressed entry has 1 flag bit, cluster_bits length bits and the offset in the rest. With
    // 12 cluster bits the offset takes bits 0 to 50 and the length bits 51 to 62.
    s->compressed_offset_mask = (1ull << (63 - s->cluster_bits)) - 1;
    s->l1_size = (int)l1_size;
    s->l1_table_offset = h.l1_table_offset;

    // The tables lie past the header and inside the file: reads past its end
    // give zeros, and writes there would grow it without bound.
    file_len = bdrv_length_bytes(s->image_file);
    if (file_len < 0 || s->l1_table_offset < VCOW_HEADER_SIZE ||
        s->l1_table_offset > (uint64_t)file_len || (uint64_t)file_len - s->l1_table_offset < l1_size * 8)
        goto fail;
    s->l1_table = static_cast<uint64_t *>(mem_alloc_zeroed((size_t)s->l1_size * 8 + 8));
    if (bdrv_read_bytes(s->image_file, (int64_t)s->l1_table_offset, s->l1_table,
                        s->l1_size * 8) != s->l1_size * 8)
        goto fail;
    // L1 entries are converted to host order once, here, while cached L2 tables stay big-endian.
    // An entry of 0 means no L2 table; others must be aligned and lie wholly inside the file,
    // clear of the header and the L1 table, since L2 updates are written there.
    for (int i = 0; i < s->l1_size; i++) {
        uint64_t t = s->l1_table[i] = be64(s->l1_table[i]);
        if (t && (t % 8 || outside_file(t, (uint64_t)s->l2_size * 8, file_len) ||
                  over_metadata(s, t, (uint64_t)s->l2_size * 8)))
            goto fail;
    }
    s->l2_cache =
        static_cast<uint64_t *>(mem_alloc_zeroed((size_t)VCOW_L2_CACHE_SIZE * s->l2_size * 8));
    s->cluster_cache = static_cast<uint8_t *>(mem_alloc(s->cluster_size));
    s->compressed_buffer = static_cast<uint8_t *>(mem_alloc(s->cluster_size));
    // A value that no masked offset can equal, so the first compressed read has to load.
    s->cluster_cache_offset = ~0ull;
    memset(s->l2_cache_offsets, 0, sizeof(s->l2_cache_offsets));
    memset(s->l2_cache_hits, 0, sizeof(s->l2_cache_hits));

    if (h.backing_file_offset) {
        // Longer names are cut to 1023 bytes, plus the terminator.
        int n = h.backing_file_size < 1023 ? (int)h.backing_file_size : 1023;
        if (bdrv_read_bytes(s->image_file, (int64_t)h.backing_file_offset, bs->backing_file_name,
                            n) != n)
            goto fail;
        bs->backing_file_name[n] = '\0';
    }
    return 0;
fail:
    free_buffers(s);
    bdrv_destroy_device(s->image_file);
    s->image_file = nullptr;
    return -EPERM;
}

void vcow_close(BlockDevice *bs)
{
    VcowState *s = state_of(bs);
    free_buffers(s);
    bdrv_destroy_device(s->image_file);
    s->image_file = nullptr;
}

static void vcow_flush(BlockDevice *bs)
{
    bdrv_flush_chain(state_of(bs)->image_file);
}

// Next multiple of to, or v itself if it is one: 5000 becomes 8192 for 4096. v must not be
// negative.
static int64_t round_up(int64_t v, int64_t to)
{
    return (v + to - 1) / to * to;
}

// Leaves the decompressed cluster of entry e in cluster_cache. The file offset serves as the key,
// so neighbouring reads from one cluster inflate it once. The length comes from the bits above the
// offset and is below the cluster size, so it fits compressed_buffer.
static int load_compressed(VcowState *s, uint64_t e)
{
    uint64_t c = e & s->compressed_offset_mask;
    if (c == s->cluster_cache_offset)
        return 0;
    int n = (int)((e >> (63 - s->cluster_bits)) & (uint64_t)(s->cluster_size - 1));
    if (bdrv_read_bytes(s->image_file, (int64_t)c, s->compressed_buffer, n) != n)
        return -1;
    if (vcow_decompress_buffer(s->cluster_cache, s->cluster_size, s->compressed_buffer, n) < 0)
        return -1;
    s->cluster_cache_offset = c;
    return 0;
}

// The cached L2 table at t, loading (or, for a new table, zeroing) a slot.
static uint64_t *l2_slot(VcowState *s, uint64_t t, bool is_new)
{
    for (int i = 0; i < VCOW_L2_CACHE_SIZE; i++) {
        if (s->l2_cache_offsets[i] == t) {
            // Before a counter can wrap to 0 and make the busiest table look unused, all counters
            // are halved, which keeps their relative order.
            if (++s->l2_cache_hits[i] == 0xFFFFFFFFu)
                for (int j = 0; j < VCOW_L2_CACHE_SIZE; j++)
                    s->l2_cache_hits[j] >>= 1;
            return s->l2_cache + (size_t)i * s->l2_size;
        }
    }
    // Picks the slot with the fewest hits, the first one on a tie. Empty slots count 0 and so are
    // preferred over tables in use.
    int slot = 0;
    for (int i = 1; i < VCOW_L2_CACHE_SIZE; i++)
        if (s->l2_cache_hits[i] < s->l2_cache_hits[slot])
            slot = i;
    uint64_t *table = s->l2_cache + (size_t)slot * s->l2_size;
    int bytes = s->l2_size * 8;
    // The slot no longer holds its earlier table, whatever happens next.
    s->l2_cache_offsets[slot] = 0;
    s->l2_cache_hits[slot] = 0;
    if (is_new)
        memset(table, 0, bytes);
    else if (bdrv_read_bytes(s->image_file, (int64_t)t, table, bytes) != bytes)
        return nullptr;
    s->l2_cache_offsets[slot] = t;
    s->l2_cache_hits[slot] = 1;
    return table;
}

// Finds the L2 entry for guest byte offset o. allocate 0 just looks it up; 1 provides an
// uncompressed cluster for a write; 2 reserves room for size compressed bytes. a and b bound the
// sectors of the cluster, b excluded, that the caller is about to write. Returns the entry in host
// order, or 0 for no entry or a failure. Some write failures give ~0ull, whose low bits fail the
// sector alignment test in write_cluster.
uint64_t vcow_get_cluster_offset(BlockDevice *bs, uint64_t o, int allocate, int size, int a,
                                 int b)
{
    VcowState *s = state_of(bs);
    uint64_t x = o >> (s->cluster_bits + s->l2_bits);
    if (x >= (uint64_t)s->l1_size)
        return 0;
    uint64_t t = s->l1_table[x];
    bool is_new = false;
    if (t == 0) {
        if (!allocate)
            return 0;
        int64_t len = bdrv_length_bytes(s->image_file);
        if (len < 0)
            return 0;
        // A new table goes at the next cluster boundary past the end of the file. The L1 entry in
        // memory stays 0 until both disk writes have succeeded.
        t = (uint64_t)round_up(len, s->cluster_size);
        is_new = true;
    }
    uint64_t *table = l2_slot(s, t, is_new);
    if (!table)
        return 0;
    if (is_new) {
        // The table is on disk before the L1 entry names it.
        int bytes = s->l2_size * 8;
        uint64_t entry = be64(t);
        if (bdrv_write_bytes(s->image_file, (int64_t)t, table, bytes) != bytes ||
            bdrv_write_bytes(s->image_file, (int64_t)(s->l1_table_offset + 8 * x), &entry, 8) !=
                8) {
            // The table did not become part of the image, so its slot must not answer for this
            // offset later.
            for (int i = 0; i < VCOW_L2_CACHE_SIZE; i++)
                if (s->l2_cache_offsets[i] == t)
                    s->l2_cache_offsets[i] = 0;
            return 0;
        }
        s->l1_table[x] = t;
    }
    // The bits between the cluster offset and the L1 index. With 12 cluster bits and 9 L2 bits,
    // offset 0x203000 has L1 index 1 and L2 index 3.
    int j = (int)((o >> s->cluster_bits) & (uint64_t)(s->l2_size - 1));
    uint64_t e = be64(table[j]);
    if (e && !(e & VCOW_COMPRESSED) && allocate) {
        // A write lands where the entry says: inside the file, off the tables.
        int64_t len = bdrv_length_bytes(s->image_file);
        if (len < 0 || e % SECTOR_SIZE || outside_file(e, s->cluster_size, len) ||
            over_metadata(s, e, s->cluster_size))
            return ~0ull;
    }
    // An existing entry is used as it is, except a compressed one about to be written: its space
    // is too small for a whole cluster, so it is given a new place below.
    if (e && !((e & VCOW_COMPRESSED) && allocate == 1))
        return e;
    if (!e && !allocate)
        return 0;
    // A partial write to a compressed cluster first stores the whole decompressed cluster at its
    // new place, because the caller fills in just sectors a to b. A write of the full cluster
    // needs no old data and takes the other branch.
    if ((e & VCOW_COMPRESSED) && allocate == 1 && b - a < s->cluster_sectors) {
        if (load_compressed(s, e) < 0)
            return 0;
        int64_t len = bdrv_length_bytes(s->image_file);
        if (len < 0)
            return 0;
        e = (uint64_t)round_up(len, s->cluster_size);
        if (bdrv_write_bytes(s->image_file, (int64_t)e, s->cluster_cache, s->cluster_size) !=
            s->cluster_size)
            return ~0ull;
    } else {
        int64_t len = bdrv_length_bytes(s->image_file);
        if (len < 0)
            return 0;
        // Compressed data starts right at the end of the file, without alignment. The ordinary
        // case below rounds up instead, as its offset must be a multiple of the sector size.
        e = (uint64_t)len;
        if (allocate == 1) {
            e = (uint64_t)round_up(len, s->cluster_size);
            // Extends the file over the whole cluster, so that the part the caller leaves
            // unwritten exists and the next allocation starts behind it.
            if (bdrv_set_length(s->image_file, (int64_t)e + s->cluster_size) < 0)
                return 0;
            // Reads decrypt whatever sectors they take from an uncompressed cluster. Sectors
            // outside a to b therefore need encrypted zeros; plain zeros from the extended file
            // would decrypt to noise.
            if (s->crypt_method == 1 && b - a < s->cluster_sectors) {
                uint8_t zero[SECTOR_SIZE] = {}, out[SECTOR_SIZE];
                uint64_t first = (o & ~(uint64_t)(s->cluster_size - 1)) / SECTOR_SIZE;
                for (int i = 0; i < s->cluster_sectors; i++) {
                    if (i >= a && i < b)
                        continue;
                    if (vcow_encrypt_sectors(s, (int64_t)first + i, out, zero, 1, 1) < 0 ||
                        bdrv_write_bytes(s->image_file, (int64_t)e + i * SECTOR_SIZE, out,
                                         SECTOR_SIZE) != SECTOR_SIZE)
                        return ~0ull;
                }
            }
        } else {
            // Packs flag, length and offset into one entry. size must be below the cluster size,
            // or it would spill into the flag bit.
            e |= VCOW_COMPRESSED | ((uint64_t)size << (63 - s->cluster_bits));
        }
    }
    // Updates the cached table, then writes just these 8 bytes to its place on disk. For j = 3
    // that is t + 24.
    table[j] = be64(e);
    if (bdrv_write_bytes(s->image_file, (int64_t)(t + 8 * (uint64_t)j), &table[j], 8) != 8)
        return 0;
    return e;
}

// Requests.
struct VcowRequest {
    // Must stay the first member: the pool hands out and cancels BlockRequest pointers that are
    // cast to this type. The assertion below enforces it.
    BlockRequest head;
    int64_t sector;
    IoVector *vector;
    uint8_t *buffer;
    uint8_t *bounce;
    int remaining;
    int current;
    uint64_t host_offset;
    uint8_t *encrypt_buffer;
    // Storage for the child request's one-element vector. It sits in the record because the child
    // outlives the function that starts it, and it allows one child at a time.
    struct iovec child_element;
    IoVector child_vector;
    BlockRequest *child_request;
    int encrypt_buffer_size;   // records serve every vcow device, whatever its clusters
    int is_write;
    int in_submit;             // a finish then waits for the bottom half
    BottomHalf *finish_bh;
    int finish_result;
};
static_assert(offsetof(VcowRequest, head) == 0);

static void vcow_request_cancel(BlockRequest *req);
static BlockRequestPool vcow_request_pool = {vcow_request_cancel, sizeof(VcowRequest), nullptr};

// Last step of a request that was not cancelled. A bounced read is copied out to the caller's
// vector before the callback sees it, and the record is released after the callback, whose
// arguments come from it.
static void complete(VcowRequest *r, int ret)
{
    if (r->vector->count > 1) {
        if (!r->is_write)
            io_vector_scatter(r->vector, r->bounce, r->vector->size);
        host_pages_free(r->bounce);
        r->bounce = nullptr;
    }
    r->head.completion(r->head.opaque, ret);
    block_request_release(&r->head);
}

static void finish_bh(void *opaque)
{
    VcowRequest *r = static_cast<VcowRequest *>(opaque);
    bottom_half_delete(r->finish_bh);
    r->finish_bh = nullptr;
    complete(r, r->finish_result);
}

// A submit never answers a record that is already released.
static void finish(VcowRequest *r, int ret)
{
    // Answering inside the submit call would run the callback and release the record before the
    // caller has received its pointer. The result is parked and delivered from a bottom half.
    if (r->in_submit) {
        r->finish_result = ret;
        r->finish_bh = bottom_half_new(finish_bh, r);
        bottom_half_schedule(r->finish_bh);
        return;
    }
    complete(r, ret);
}

static BlockRequest *issue(VcowRequest *r, BlockDevice *target, int64_t sector, uint8_t *data,
                           int n, BlockCompletion *step, int is_write)
{
    return bdrv_submit_buffer(target, sector, data, n, is_write, &r->child_element, &r->child_vector,
                              step, r);
}

// Serves as the start of a read and as the completion of each child. It first accounts for the
// piece just finished, then finds the next one. Zeroed and decompressed pieces are handled in the
// loop; pieces from the image or the backing device start a child and return. On the first call
// current is 0, so nothing is accounted for.
static void vcow_read_step(void *opaque, int ret)
{
    VcowRequest *r = static_cast<VcowRequest *>(opaque);
    BlockDevice *bs = r->head.device;
    VcowState *s = state_of(bs);
    r->child_request = nullptr;
    if (ret < 0) {
        finish(r, ret);
        return;
    }
    for (;;) {
        // Decrypts in place what came from an uncompressed cluster of this image. Backing data has
        // host_offset 0, and compressed clusters are stored without encryption, so both are
        // skipped.
        if (r->host_offset && !(r->host_offset & VCOW_COMPRESSED) && s->crypt_method == 1 &&
            vcow_encrypt_sectors(s, r->sector, r->buffer, r->buffer, r->current, 0) < 0) {
            finish(r, -EIO);
            return;
        }
        r->remaining -= r->current;
        r->sector += r->current;
        r->buffer += (size_t)r->current * SECTOR_SIZE;
        if (r->remaining == 0) {
            finish(r, 0);
            return;
        }
        r->host_offset = vcow_get_cluster_offset(bs, (uint64_t)r->sector * SECTOR_SIZE, 0, 0, 0, 0);
        int i = (int)(r->sector % s->cluster_sectors);
        // Stops at the cluster end. With 8 sectors per cluster, a read of 10 from sector 6 takes 2
        // and then 8.
        r->current = s->cluster_sectors - i < r->remaining ? s->cluster_sectors - i : r->remaining;
        if (r->host_offset == 0) {
            // The backing device is asked for the same guest sector numbers; without one,
            // unallocated clusters read as zeros.
            if (bs->backing) {
                r->child_request =
                    issue(r, bs->backing, r->sector, r->buffer, r->current, vcow_read_step, 0);
                if (!r->child_request)
                    finish(r, -EIO);
                return;
            }
            memset(r->buffer, 0, (size_t)r->current * SECTOR_SIZE);
            continue;
        }
        if (r->host_offset & VCOW_COMPRESSED) {
            if (load_compressed(s, r->host_offset) < 0) {
                finish(r, -EIO);
                return;
            }
            memcpy(r->buffer, s->cluster_cache + i * SECTOR_SIZE,
                   (size_t)r->current * SECTOR_SIZE);
            continue;
        }
        // The division below would silently drop the odd bytes of a misaligned entry, so it is
        // refused.
        if (r->host_offset & (SECTOR_SIZE - 1)) {
            finish(r, -EIO);
            return;
        }
        r->child_request = issue(r, s->image_file, (int64_t)(r->host_offset / SECTOR_SIZE) + i,
                                 r->buffer, r->current, vcow_read_step, 0);
        if (!r->child_request)
            finish(r, -EIO);
        return;
    }
}

// One contiguous element is used directly as the working buffer. More elements get an aligned
// bounce buffer, so the steps can advance a single pointer. Records come from a pool and are
// reused, so fields of an earlier request are reset here; encrypt_buffer and its size are
// deliberately kept.
static VcowRequest *request_new(BlockDevice *bs, int64_t sector, IoVector *v, int n,
                                BlockCompletion *cb, void *opaque, int is_write)
{
    VcowRequest *r =
        static_cast<VcowRequest *>(block_request_get(&vcow_request_pool, bs, cb, opaque));
    r->child_request = nullptr;
    r->finish_bh = nullptr;
    r->is_write = is_write;
    r->sector = sector;
    r->vector = v;
    r->bounce = nullptr;
    if (v->count < 2) {
        r->buffer = v->count ? static_cast<uint8_t *>(v->iov[0].iov_base) : nullptr;
    } else {
        r->bounce = static_cast<uint8_t *>(bdrv_alloc_aligned(bs, v->size));
        r->buffer = r->bounce;
    }
    r->remaining = n;
    r->current = 0;
    r->host_offset = 0;
    return r;
}

BlockRequest *vcow_submit_read(BlockDevice *bs, int64_t sector, IoVector *v, int n,
                               BlockCompletion *cb, void *opaque)
{
    VcowRequest *r = request_new(bs, sector, v, n, cb, opaque, 0);
    // Set around the first step, so a read that finishes at once, such as one of zeroed clusters
    // or of length 0, answers after this function has returned.
    r->in_submit = 1;
    vcow_read_step(r, 0);
    r->in_submit = 0;
    return &r->head;
}

static void vcow_write_step(void *opaque, int ret);

// Starts the write of one piece, at most up to the cluster end. The lookup allocates the cluster
// and records it in the L2 table before the data is sent.
static void write_cluster(VcowRequest *r)
{
    BlockDevice *bs = r->head.device;
    VcowState *s = state_of(bs);
    int i = (int)(r->sector % s->cluster_sectors);
    r->current = s->cluster_sectors - i < r->remaining ? s->cluster_sectors - i : r->remaining;
    r->host_offset = vcow_get_cluster_offset(bs, (uint64_t)r->sector * SECTOR_SIZE, 1, 0, i,
                                             i + r->current);
    // Catches both failure values of the lookup, 0 and ~0ull, as well as misaligned entries.
    if (r->host_offset == 0 || (r->host_offset & (SECTOR_SIZE - 1))) {
        finish(r, -EIO);
        return;
    }
    uint8_t *data = r->buffer;
    if (s->crypt_method == 1) {
        // Encryption goes into a buffer of the record, since the source may be the caller's own
        // memory. It grows when a reused record meets a device with larger clusters.
        if (r->encrypt_buffer_size < s->cluster_size) {
            mem_free(r->encrypt_buffer);
            r->encrypt_buffer = static_cast<uint8_t *>(mem_alloc_zeroed(s->cluster_size));
            r->encrypt_buffer_size = s->cluster_size;
        }
        if (vcow_encrypt_sectors(s, r->sector, r->encrypt_buffer, r->buffer, r->current, 1) < 0) {
            finish(r, -EIO);
            return;
        }
        data = r->encrypt_buffer;
    }
    r->child_request = issue(r, s->image_file, (int64_t)(r->host_offset / SECTOR_SIZE) + i, data,
                             r->current, vcow_write_step, 1);
    if (!r->child_request)
        finish(r, -EIO);
}

// Runs when a child write completes: a failure ends the request, otherwise the position moves on
// by current and the next cluster is started.
static void vcow_write_step(void *opaque, int ret)
{
    VcowRequest *r = static_cast<VcowRequest *>(opaque);
    r->child_request = nullptr;
    if (ret < 0) {
        finish(r, ret);
        return;
    }
    r->remaining -= r->current;
    r->sector += r->current;
    r->buffer += (size_t)r->current * SECTOR_SIZE;
    if (r->remaining == 0) {
        finish(r, 0);
        return;
    }
    write_cluster(r);
}

BlockRequest *vcow_submit_write(BlockDevice *bs, int64_t sector, IoVector *v, int n,
                                BlockCompletion *cb, void *opaque)
{
    // Forgets the decompressed cluster, which is keyed by file offset; the next compressed read
    // loads it again.
    state_of(bs)->cluster_cache_offset = ~0ull;
    VcowRequest *r = request_new(bs, sector, v, n, cb, opaque, 1);
    if (r->bounce)
        io_vector_gather(v, r->bounce);
    r->in_submit = 1;
    // An empty write must not reach write_cluster, which would allocate a cluster for no data.
    if (n == 0)
        finish(r, 0);
    else
        write_cluster(r);
    r->in_submit = 0;
    return &r->head;
}

// Cancels the child first, because its completion would use this record, then removes a pending
// bottom half for the same reason. The bounce buffer is dropped without copying, and the caller's
// completion is not called from here.
static void vcow_request_cancel(BlockRequest *req)
{
    VcowRequest *r = reinterpret_cast<VcowRequest *>(req);
    if (r->child_request)
        block_request_cancel(r->child_request);
    r->child_request = nullptr;
    if (r->finish_bh) {
        bottom_half_delete(r->finish_bh);
        r->finish_bh = nullptr;
    }
    if (r->vector->count > 1) {
        host_pages_free(r->bounce);
        r->bounce = nullptr;
    }
    block_request_release(req);
}

// Answers for the cluster that holds sector and limits *run to its end, even if the next cluster
// has the same state. With 8 sectors per cluster, sector 6 and n = 10 give a run of 2.
int vcow_allocated_range(BlockDevice *bs, int64_t sector, int n, int *run)
{
    VcowState *s = state_of(bs);
    uint64_t h = vcow_get_cluster_offset(bs, (uint64_t)sector * SECTOR_SIZE, 0, 0, 0, 0);
    int left = s->cluster_sectors - (int)(sector % s->cluster_sectors);
    *run = left < n ? left : n;
    return h != 0;
}

// Lays out the header, the backing name if there is one, padding to 8 bytes and an empty L1 table.
// Clusters are added later by writes.
int vcow_create(const char *filename, CreationOption *options)
{
    uint64_t sectors = 0;
    const char *backing = nullptr;
    int encryption = 0;
    for (CreationOption *o = options; o && o->name; o++) {
        if (!strcmp(o->name, "size"))
            sectors = o->value.n / SECTOR_SIZE;
        else if (!strcmp(o->name, "backing_file"))
            backing = o->value.s;
        else if (!strcmp(o->name, "encryption"))
            encryption = o->value.n != 0;
    }
    int fd = open(filename, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return -EPERM;
    VcowHeader h = {};
    h.magic = be32(VCOW_MAGIC);
    h.version = be32(VCOW_VERSION);
    h.size = be64(sectors * SECTOR_SIZE);
    int header_size = VCOW_HEADER_SIZE;
    int name_len = 0;
    if (backing) {
        // This special name is not stored in the header, but the image still gets the small
        // clusters used with a backing file.
        if (strcmp(backing, "fat:")) {
            name_len = (int)strlen(backing);
            h.backing_file_offset = be64(VCOW_HEADER_SIZE);
            h.backing_file_size = be32((uint32_t)name_len);
            header_size += name_len;
        }
        // Both geometries add up to 21 bits, 9 + 12 here and 12 + 9 below, so an L1 entry covers 2
        // MiB either way and the table size below needs no distinction.
        h.cluster_bits = 9;
        h.l2_bits = 12;
    } else {
        h.cluster_bits = 12;
        h.l2_bits = 9;
    }
    // Rounds up to a multiple of 8: a 48-byte header with a 5-byte name ends at 53, and the table
    // starts at 56.
    uint64_t l1_offset = (uint64_t)(header_size + 7) & ~7ull;
    // Rounds up to whole 2 MiB units; 5 MiB gives 3 entries.
    uint64_t l1_size = (sectors * SECTOR_SIZE + (1ull << 21) - 1) >> 21;
    h.l1_table_offset = be64(l1_offset);
    h.crypt_method = be32(encryption ? 1 : 0);
    // Write results are not checked, as the stored images always were.
    ssize_t ignored = write(fd, &h, sizeof(h));
    if (name_len)
        ignored = write(fd, backing, name_len);
    lseek(fd, (off_t)l1_offset, SEEK_SET);
    uint64_t zero = 0;
    for (uint64_t i = 0; i < l1_size; i++)
        ignored = write(fd, &zero, 8);
    (void)ignored;
    close(fd);
    return 0;
}

// Drops the guest data by clearing the L1 table in memory and on disk, then cutting the file right
// behind it. Zeros need no byte order conversion.
int vcow_empty_image(BlockDevice *bs)
{
    VcowState *s = state_of(bs);
    int bytes = s->l1_size * 8;
    memset(s->l1_table, 0, bytes);
    if (bdrv_write_bytes(s->image_file, (int64_t)s->l1_table_offset, s->l1_table, bytes) < 0)
        return -EPERM;
    int ret = bdrv_set_length(s->image_file, (int64_t)s->l1_table_offset + bytes);
    if (ret < 0)
        return ret;
    // Cached tables came from the part just cut off. New tables may be placed at the same offsets,
    // where a stale slot would otherwise be taken for them.
    memset(s->l2_cache, 0, (size_t)VCOW_L2_CACHE_SIZE * s->l2_size * 8);
    memset(s->l2_cache_offsets, 0, sizeof(s->l2_cache_offsets));
    memset(s->l2_cache_hits, 0, sizeof(s->l2_cache_hits));
    return 0;
}

// Stores one full cluster in compressed form. The guest position must not have an entry yet, and
// partial clusters are refused.
int vcow_write_compressed(BlockDevice *bs, int64_t sector, const uint8_t *buf, int n)
{
    VcowState *s = state_of(bs);
    if (n != s->cluster_sectors)
        return -EINVAL;
    // The compressed bytes go to the end of the file; an entry already here
    // would be overwritten at its own offset.
    if (vcow_get_cluster_offset(bs, (uint64_t)sector * SECTOR_SIZE, 0, 0, 0, 0) != 0)
        return -EINVAL;
    int out_size = s->cluster_size + s->cluster_size / 1000 + 128;
    uint8_t *out = static_cast<uint8_t *>(mem_alloc(out_size));
    z_stream strm = {};
    // Negative window bits select raw deflate without header or checksum, here with a 4 KiB
    // window. vcow_decompress_buffer has to use the same setting.
    if (deflateInit2(&strm, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -12, 9, Z_DEFAULT_STRATEGY) !=
        Z_OK) {
        mem_free(out);
        return -EPERM;
    }
    strm.next_in = const_cast<uint8_t *>(buf);
    strm.avail_in = s->cluster_size;
    strm.next_out = out;
    // Output is limited to one cluster, so data that does not shrink stops early instead of
    // finishing.
    strm.avail_out = s->cluster_size;
    int ret = deflate(&strm, Z_FINISH);
    int len = s->cluster_size - (int)strm.avail_out;
    deflateEnd(&strm);
    if (ret != Z_STREAM_END && ret != Z_OK) {
        mem_free(out);
        return -EPERM;
    }
    // A length equal to the cluster size would not fit the entry's length bits and would save
    // nothing, so such data goes through the ordinary write path.
    if (ret != Z_STREAM_END || len >= s->cluster_size) {
        bdrv_write_sectors(bs, sector, buf, s->cluster_sectors);
        mem_free(out);
        return 0;
    }
    uint64_t e = vcow_get_cluster_offset(bs, (uint64_t)sector * SECTOR_SIZE, 2, len, 0, 0);
    if (e == 0) {
        mem_free(out);
        return -EPERM;
    }
    // The mask removes the flag and the length, leaving the file offset reserved by the lookup.
    ret = bdrv_write_bytes(s->image_file, (int64_t)(e & s->compressed_offset_mask), out, len);
    mem_free(out);
    return ret == len ? 0 : -EPERM;
}

// Uses the first 16 bytes of the key and pads a shorter one with zeros. This call also switches
// encryption on for an image whose header asks for it.
int vcow_set_key(BlockDevice *bs, const char *key)
{
    VcowState *s = state_of(bs);
    uint8_t k[16] = {};
    size_t len = strlen(key);
    memcpy(k, key, len < 16 ? len : 16);
    s->crypt_method = s->header_crypt_method;
    memcpy(s->key, k, sizeof(s->key));
    return 0;
}

// Handles n sectors with AES-128 in CBC mode, each on its own, so a sector can be read or
// rewritten without its neighbours. sector is the guest number, not the place in the file. Padding
// is off because the output must be as long as the input. in and out may be the same buffer, as in
// the read path.
int vcow_encrypt_sectors(VcowState *s, int64_t sector, uint8_t *out, const uint8_t *in, int n,
                         int encrypt)
{
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    // The key schedule is made once; each sector then starts over with its IV.
    bool ok = ctx && EVP_CipherInit_ex(ctx, EVP_aes_128_cbc(), nullptr, s->key, nullptr, encrypt) == 1 &&
              EVP_CIPHER_CTX_set_padding(ctx, 0) == 1;
    for (int i = 0; ok && i < n; i++) {
        uint8_t iv[16] = {};
        uint64_t num = (uint64_t)(sector + i);
        // The IV is the sector number in little-endian order, followed by 8 zero bytes: sector 258
        // gives 2, 1, 0 and so on.
        for (int b = 0; b < 8; b++)
            iv[b] = (uint8_t)(num >> (8 * b));
        int done = 0;
        ok = EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, iv, encrypt) == 1 &&
             EVP_CipherUpdate(ctx, out + i * SECTOR_SIZE, &done, in + i * SECTOR_SIZE, SECTOR_SIZE) == 1 &&
             done == SECTOR_SIZE;
    }
    EVP_CIPHER_CTX_free(ctx);
    return ok ? 0 : -EIO;
}

// Succeeds when the output is filled exactly. Z_BUF_ERROR is accepted because inflate may fill the
// buffer before it has seen the end of the stream; a short result still fails through the count.
int vcow_decompress_buffer(uint8_t *out, int out_size, const uint8_t *in, int in_size)
{
    z_stream strm = {};
    strm.next_in = const_cast<uint8_t *>(in);
    strm.avail_in = in_size;
    strm.next_out = out;
    strm.avail_out = out_size;
    if (inflateInit2(&strm, -12) != Z_OK)
        return -1;
    int ret = inflate(&strm, Z_FINISH);
    int produced = out_size - (int)strm.avail_out;
    inflateEnd(&strm);
    return (ret == Z_STREAM_END || ret == Z_BUF_ERROR) && produced == out_size ? 0 : -1;
}

int vcow_image_info(BlockDevice *bs, ImageInfo *info)
{
    info->cluster_size = state_of(bs)->cluster_size;
    return 0;
}

// Names that vcow_create compares against; the entry with a null name ends its loop.
static CreationOption vcow_creation_options[] = {
    {.name = "size", .type = CREATION_SIZE, .value = {0}, .help = "Virtual disk size"},
    {.name = "backing_file", .type = CREATION_STRING, .value = {0},
     .help = "File name of a base image"},
    {.name = "encryption", .type = CREATION_FLAG, .value = {0}, .help = "Encrypt the image"},
    {.name = nullptr},
};

// Reads and writes are offered in their asynchronous form, through submit_read and submit_write.
static BlockFormat vcow_format = {
    .name = "vcow",
    .state_size = sizeof(VcowState),
    .probe = vcow_probe,
    .open = vcow_open,
    .close = vcow_close,
    .create = vcow_create,
    .flush = vcow_flush,
    .allocated_range = vcow_allocated_range,
    .set_key = vcow_set_key,
    .empty_image = vcow_empty_image,
    .submit_read = vcow_submit_read,
    .submit_write = vcow_submit_write,
    .write_compressed = vcow_write_compressed,
    .image_info = vcow_image_info,
    .creation_options = vcow_creation_options,
};

void vcow_register(void)
{
    bdrv_register_format(&vcow_format);
}
