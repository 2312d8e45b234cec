// vcow2 image format: header, extensions, open, create, keys and encryption
#include "block/vcow2.h"
#include "block/block_io.h"
#include "block/block_media.h"
#include "runtime/option_string.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

// The AES calls are OpenSSL's low-level ones on purpose: one 512-byte CBC
// transform per sector with our own vector.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

int vcow2_probe(const uint8_t *buf, int buf_size, const char *filename)
{
    // The length test comes first, so that the bytes compared and copied below are inside buf. The
    // version is copied out because buf need not be aligned.
    if (buf_size < VCOW2_HEADER_SIZE || memcmp(buf, VCOW2_MAGIC, 4))
        return 0;
    uint32_t version;
    memcpy(&version, buf + 4, 4);
    return vcow2_be32(version) == VCOW2_VERSION ? 100 : 0;
}

// Swaps the header in place from the file's big-endian order. It must run exactly once per header
// read: on a little-endian host a second call would swap the fields back.
static void header_to_host(Vcow2Header *h)
{
    h->magic = vcow2_be32(h->magic);
    h->version = vcow2_be32(h->version);
    h->backing_file_offset = vcow2_be64(h->backing_file_offset);
    h->backing_file_size = vcow2_be32(h->backing_file_size);
    h->cluster_bits = vcow2_be32(h->cluster_bits);
    h->size = vcow2_be64(h->size);
    h->crypt_method = vcow2_be32(h->crypt_method);
    h->l1_size = vcow2_be32(h->l1_size);
    h->l1_table_offset = vcow2_be64(h->l1_table_offset);
    h->refcount_table_offset = vcow2_be64(h->refcount_table_offset);
    h->refcount_table_clusters = vcow2_be32(h->refcount_table_clusters);
    h->snapshot_count = vcow2_be32(h->snapshot_count);
    h->snapshot_table_offset = vcow2_be64(h->snapshot_table_offset);
}
static_assert(sizeof(Vcow2Header) == VCOW2_HEADER_SIZE);

// Walks records of an 8-byte head, magic and length, followed by data padded to a multiple of 8. A
// magic of 0 ends the walk and unknown records are skipped. A format name of 5 bytes takes 8 + 8
// bytes.
static int read_header_extensions(BlockDevice *bs, uint64_t start, uint64_t end)
{
    Vcow2State *s = static_cast<Vcow2State *>(bs->format_state);
    uint64_t p = start;
    while (p < end) {
        uint32_t head[2];
        if (bdrv_read_bytes(s->image_file, p, head, sizeof(head)) != (int)sizeof(head)) {
            fprintf(stderr, "vcow_handle_extension: ERROR: pread fail from offset %llu\n",
                    (unsigned long long)p);
            return -1;
        }
        uint32_t magic = vcow2_be32(head[0]), len = vcow2_be32(head[1]);
        if (magic == 0)
            return 0;
        p += 8;
        if (magic == VCOW2_EXT_BACKING_FORMAT) {
            if (len > sizeof(bs->backing_format) - 1) {
                fprintf(stderr, "ERROR: ext_backing_format: len=%u too large (>=%zu)\n", len,
                        sizeof(bs->backing_format));
                return -1;
            }
            if (bdrv_read_bytes(s->image_file, p, bs->backing_format, len) != (int)len)
                return -1;
            bs->backing_format[len] = '\0';
        }
        // Widened to 64 bits before rounding: a length close to 2^32 would otherwise wrap to 0 and
        // the walk would take the data for the next record.
        p += ((uint64_t)len + 7) & ~7ull;
    }
    return 0;
}

// The tables an image names must lie inside the file, apart from each other
// and from the header, and carry a count: an image where they do not would
// have its tables handed out as free clusters and overwritten.
static bool layout_is_sound(BlockDevice *bs, int64_t file_length)
{
    Vcow2State *s = static_cast<Vcow2State *>(bs->format_state);
    uint64_t z = s->cluster_size, len = (uint64_t)file_length;
    // Accepts a table that starts on a cluster boundary, behind the header area, and ends inside
    // the file. off is compared with len first, so the subtraction cannot wrap.
    auto whole = [&](uint64_t off, uint64_t bytes) {
        return (off & (z - 1)) == 0 && off >= vcow2_header_area(s) && off <= len &&
               bytes <= len - off;
    };
    std::vector<std::pair<uint64_t, uint64_t>> fixed;   // [start, end) in whole clusters
    // Ranges are widened to whole clusters, since a cluster cannot be shared by two tables. With
    // 64 KiB clusters, 100 bytes at 0x30000 become 0x30000 to 0x40000. Empty tables take no part.
    auto add = [&](uint64_t off, uint64_t bytes) {
        if (bytes)
            fixed.push_back({off & ~(z - 1), (off + bytes + z - 1) & ~(z - 1)});
    };
    if (!whole(s->l1_table_offset, (uint64_t)s->l1_size * 8) ||
        !whole(s->refcount_table_offset, (uint64_t)s->refcount_table_size * 8))
        return false;
    fixed.push_back({0, vcow2_header_area(s)});
    add(s->l1_table_offset, (uint64_t)s->l1_size * 8);
    add(s->refcount_table_offset, (uint64_t)s->refcount_table_size * 8);
    for (int i = 0; i < s->refcount_table_size; i++) {
        uint64_t b = s->refcount_table[i];
        if (b && !whole(b, z))
            return false;
        add(b, b ? z : 0);
    }
    for (int i = 0; i < s->snapshot_count; i++) {
        const Vcow2Snapshot &sn = s->snapshots[i];
        if (sn.l1_size < s->l1_vmstate_index ||
            !whole(sn.l1_table_offset, (uint64_t)sn.l1_size * 8))
            return false;
        add(sn.l1_table_offset, (uint64_t)sn.l1_size * 8);
    }
    if (s->snapshot_count) {
        if (!whole(s->snapshot_table_offset, (uint64_t)s->snapshot_table_size))
            return false;
        add(s->snapshot_table_offset, (uint64_t)s->snapshot_table_size);
    }
    std::sort(fixed.begin(), fixed.end());
    // After sorting by start, an overlap shows up between neighbours. Ranges that just touch pass,
    // while two with the same start fail, because a range is at least one cluster long.
    for (size_t i = 1; i < fixed.size(); i++)
        if (fixed[i].first < fixed[i - 1].second)
            return false;
    std::vector<std::pair<uint64_t, uint64_t>> all = fixed;
    for (int i = 0; i < s->l1_size; i++) {
        uint64_t t = s->l1_table[i] & ~OFLAG_COPIED;
        if (!t)
            continue;
        if (!whole(t, z))
            return false;
        // upper_bound finds the first range that starts after t, so the one before it is the last
        // that starts at or before t. The ranges are disjoint by now, so no other can contain t.
        auto it = std::upper_bound(fixed.begin(), fixed.end(), std::make_pair(t, ~0ull));
        if (it != fixed.begin() && std::prev(it)->second > t)
            return false;
        all.push_back({t, t + z});
    }
    // This reads refcounts, so it depends on vcow2_refcount_init having run; the snapshot tables
    // listed above likewise depend on vcow2_read_snapshots.
    for (const auto &r : all)
        for (uint64_t c = r.first; c < r.second; c += z)
            if (vcow2_get_refcount(bs, (int64_t)(c >> s->cluster_bits)) < 1)
                return false;
    return true;
}

static void free_state_buffers(Vcow2State *s)
{
    mem_free(s->l1_table);
    mem_free(s->l2_cache);
    mem_free(s->cluster_cache);
    mem_free(s->cluster_scratch);
    s->l1_table = nullptr;
    s->l2_cache = nullptr;
    s->cluster_cache = nullptr;
    s->cluster_scratch = nullptr;
}

// Checks the header, derives the geometry from it, then loads the L1 table, the refcounts, the
// extensions, the backing name and the snapshots, and checks the layout last, when the tables are
// known. Failures after the file is opened leave through fail and return -EPERM.
int vcow2_open(BlockDevice *bs, const char *filename, int flags)
{
    Vcow2State *s = static_cast<Vcow2State *>(bs->format_state);
    int ret = bdrv_open_protocol_file(&s->image_file, filename, flags);
    if (ret < 0)
        return ret;

    Vcow2Header h;
    // Declared here without values because C++ does not let the jumps to fail pass over an
    // initialised variable.
    uint64_t coverage, vmstate_index, rt_size;
    int64_t file_length;
    if (bdrv_read_bytes(s->image_file, 0, &h, sizeof(h)) != (int)sizeof(h))
        goto fail;
    header_to_host(&h);
    if (h.magic != 0x564649FBu)   // "VFI" 0xFB
        goto fail;
    if (h.version != VCOW2_VERSION || h.size <= 1 || h.cluster_bits < VCOW2_MIN_CLUSTER_BITS ||
        h.cluster_bits > VCOW2_MAX_CLUSTER_BITS || h.crypt_method > VCOW2_CRYPT_AES)
        goto fail;
    // Sizes derived from the header must fit the 32-bit arithmetic of the
    // tables, and a refcount table needs at least one cluster.
    rt_size = (uint64_t)h.refcount_table_clusters << (h.cluster_bits - 3);
    // The L1 limit is 268435392 entries: times 8, plus the 511 used for rounding below, that is
    // exactly INT_MAX, so the int arithmetic on table sizes cannot overflow.
    if (h.l1_size > (INT_MAX - 511) / 8 || h.refcount_table_clusters == 0 ||
        rt_size > INT_MAX / 8)
        goto fail;
    // Counts and tables the file cannot hold are not read at all.
    file_length = bdrv_length_bytes(s->image_file);
    // A snapshot entry takes at least its 40-byte head, so a count that needs more than the file's
    // length cannot be true.
    if (file_length < 0 || (int64_t)h.l1_size * 8 > file_length ||
        (int64_t)rt_size * 8 > file_length ||
        (int64_t)h.snapshot_count * 40 > file_length || h.snapshot_count > INT_MAX)
        goto fail;

    // Kept apart from crypt_method, which vcow2_set_key sets from it: the read and write steps go
    // by crypt_method.
    s->header_crypt_method = h.crypt_method;
    if (h.crypt_method)
        bs->encrypted = 1;
    s->cluster_bits = h.cluster_bits;
    s->cluster_size = 1 << s->cluster_bits;
    s->cluster_sectors = s->cluster_size / SECTOR_SIZE;
    s->l2_bits = s->cluster_bits - 3;
    s->l2_size = 1 << s->l2_bits;
    // A compressed entry holds a byte offset in its low bits and a count above it. With 16 cluster
    // bits the shift is 54 and the count has 8 bits, 62 in all, which leaves the top two bits for
    // flags; the sum is the same for other cluster sizes.
    s->compressed_count_shift = 70 - s->cluster_bits;
    s->compressed_count_mask = (1 << (s->cluster_bits - 8)) - 1;
    s->compressed_offset_mask = (1ull << s->compressed_count_shift) - 1;
    bs->sector_count = (int64_t)(h.size / SECTOR_SIZE);
    s->refcount_table_offset = h.refcount_table_offset;
    s->refcount_table_size = (int)rt_size;
    s->snapshot_table_offset = h.snapshot_table_offset;
    s->snapshot_count = (int)h.snapshot_count;
    s->l1_size = (int)h.l1_size;
    s->l1_table_offset = h.l1_table_offset;
    // The header area: the backing name lies inside the file, after the header.
    s->header_end = VCOW2_HEADER_SIZE;
    if (h.backing_file_offset) {
        // The length is compared with what remains after the offset, because the sum of the two
        // could wrap.
        if (h.backing_file_offset < VCOW2_HEADER_SIZE ||
            h.backing_file_offset > (uint64_t)file_length ||
            h.backing_file_size > (uint64_t)file_length - h.backing_file_offset)
            goto fail;
        s->header_end = h.backing_file_offset + h.backing_file_size;
    }

    // coverage is what one L1 entry maps, 512 MiB with 64 KiB clusters. The quotient is rounded
    // up, so a 1.2 GiB disk needs 3 entries. An L1 table shorter than that could not map the whole
    // disk and is refused.
    coverage = 1ull << (s->cluster_bits + s->l2_bits);
    vmstate_index = h.size / coverage + (h.size % coverage != 0);
    if (vmstate_index > (uint64_t)s->l1_size)
        goto fail;
    s->l1_vmstate_index = (int)vmstate_index;

    s->l1_table = static_cast<uint64_t *>(mem_alloc_zeroed((s->l1_size * 8 + 511) & ~511));
    if (bdrv_read_bytes(s->image_file, s->l1_table_offset, s->l1_table, s->l1_size * 8) !=
        s->l1_size * 8)
        goto fail;
    for (int i = 0; i < s->l1_size; i++)
        s->l1_table[i] = vcow2_be64(s->l1_table[i]);

    s->l2_cache = static_cast<uint64_t *>(
        mem_alloc_zeroed((size_t)VCOW2_L2_CACHE_SIZE * s->l2_size * 8));
    s->cluster_cache = static_cast<uint8_t *>(mem_alloc(s->cluster_size));
    s->cluster_scratch = static_cast<uint8_t *>(mem_alloc(32 * s->cluster_size + 512));
    // Marks the cache of the decompressed cluster as empty; its buffer is not initialised.
    s->cluster_cache_offset = ~0ull;

    if (vcow2_refcount_init(bs) < 0)
        goto fail;
    s->allocations_in_flight = nullptr;

    {
        // Extensions run up to the backing name if there is one, otherwise to the end of the first
        // cluster at most, where a zero magic may stop the walk sooner.
        uint64_t ext_end = h.backing_file_offset ? h.backing_file_offset : s->cluster_size;
        if (ext_end > (uint64_t)file_length)
            ext_end = (uint64_t)file_length;   // past the end there are only zeros
        if (read_header_extensions(bs, VCOW2_HEADER_SIZE, ext_end) < 0)
            goto fail;
    }

    if (h.backing_file_offset) {
        int n = h.backing_file_size < 1023 ? (int)h.backing_file_size : 1023;
        if (bdrv_read_bytes(s->image_file, h.backing_file_offset, bs->backing_file_name, n) != n)
            goto fail;
        bs->backing_file_name[n] = '\0';
    }
    // Has to precede the layout check, which looks at the snapshots' L1 tables and at the table
    // size computed here.
    if (vcow2_read_snapshots(bs) < 0)
        goto fail;
    if (!layout_is_sound(bs, file_length))
        goto fail;
    return 0;

fail:
    // Reached from different stages, so part of the state may not be set up yet. The buffers freed
    // here must therefore be null when the open starts. Clearing the pointers keeps a later call
    // from freeing them twice.
    vcow2_free_snapshots(bs);
    vcow2_refcount_close(bs);
    free_state_buffers(s);
    bdrv_destroy_device(s->image_file);
    s->image_file = nullptr;
    return -EPERM;
}

void vcow2_close(BlockDevice *bs)
{
    Vcow2State *s = static_cast<Vcow2State *>(bs->format_state);
    vcow2_free_snapshots(bs);
    free_state_buffers(s);
    vcow2_refcount_close(bs);
    bdrv_destroy_device(s->image_file);
    s->image_file = nullptr;
}

static void vcow2_flush(BlockDevice *bs)
{
    Vcow2State *s = static_cast<Vcow2State *>(bs->format_state);
    bdrv_flush_chain(s->image_file);
}

// Committing into the backing image leaves this image as it was.
static int vcow2_empty_image(BlockDevice *bs)
{
    return 0;
}

// The first 16 bytes of the text are the AES key as they stand, without hashing: "abc" gives 3
// bytes and 13 zeros, and longer keys are cut. The call also switches encryption on for the steps,
// if the header asks for it.
int vcow2_set_key(BlockDevice *bs, const char *key)
{
    Vcow2State *s = static_cast<Vcow2State *>(bs->format_state);
    uint8_t k[16] = {};
    size_t len = strlen(key);
    memcpy(k, key, len < 16 ? len : 16);
    s->crypt_method = s->header_crypt_method;
    if (AES_set_encrypt_key(k, 128, &s->encrypt_key) != 0)
        return -EPERM;
    if (AES_set_decrypt_key(k, 128, &s->decrypt_key) != 0)
        return -EPERM;
    return 0;
}

// A sector is a CBC chain of its own, so it can be read or written without its neighbours. The
// vector is the sector's number on the virtual disk, little-endian: sector 258 starts with bytes 2
// and 1. It is rebuilt for each sector because AES_cbc_encrypt overwrites it. in and out may be
// the same buffer, as in the read step.
void vcow2_encrypt_sectors(Vcow2State *s, int64_t sector, uint8_t *out, const uint8_t *in,
                           int n, int encrypt, const AES_KEY *key)
{
    for (int i = 0; i < n; i++) {
        uint8_t iv[16] = {};
        uint64_t num = (uint64_t)(sector + i);
        for (int b = 0; b < 8; b++)
            iv[b] = (uint8_t)(num >> (8 * b));
        AES_cbc_encrypt(in + i * SECTOR_SIZE, out + i * SECTOR_SIZE, SECTOR_SIZE, key, iv,
                        encrypt ? AES_ENCRYPT : AES_DECRYPT);
    }
}

int vcow2_image_info(BlockDevice *bs, ImageInfo *info)
{
    Vcow2State *s = static_cast<Vcow2State *>(bs->format_state);
    info->cluster_size = s->cluster_size;
    // Same position that the VM state functions use as their base.
    info->vm_state_offset = (int64_t)s->l1_vmstate_index << (s->cluster_bits + s->l2_bits);
    return 0;
}

// Counts one reference on every cluster that [start, start + len) touches.
static void count_range(std::vector<uint16_t> &counts, int bits, uint64_t start, uint64_t len)
{
    // With a length of 0 the last byte, start + len - 1, would lie before the start.
    if (len == 0)
        return;
    // The last byte decides the last cluster: with 16 bits, 65536 bytes from 0 touch cluster 0
    // alone and 65537 touch 0 and 1. The counts are kept in file order, hence the swap before and
    // after adding.
    for (uint64_t c = start >> bits; c <= (start + len - 1) >> bits; c++)
        counts[c] = vcow2_be16(vcow2_be16(counts[c]) + 1);
}

// pwrite may write less than asked, so the loop goes on from where it stopped. An interrupted call
// is repeated, and a result of 0 counts as failure, or the loop could spin. A length of 0 succeeds
// without a write.
static bool write_at(int fd, uint64_t offset, const void *buf, size_t len)
{
    const uint8_t *p = static_cast<const uint8_t *>(buf);
    while (len > 0) {
        ssize_t r = pwrite(fd, p, len, (off_t)offset);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        p += r;
        offset += r;
        len -= r;
    }
    return true;
}

// Lays out the header with extensions and backing name, then the L1 table, the refcount table and
// the refcount blocks, each from a cluster boundary. For 1 GiB with 64 KiB clusters and a short
// header: 2 L1 entries at 0x10000, the refcount table at 0x20000 and one block at 0x30000. The L1
// entries are zero, so nothing is mapped yet.
int vcow2_create(const char *filename, CreationOption *options)
{
    uint64_t sectors = 0;
    const char *backing = nullptr, *backing_fmt = nullptr;
    int encryption = 0;
    uint64_t cluster_size = 65536;
    for (CreationOption *o = options; o && o->name; o++) {
        // The size is rounded down to whole sectors: 1000 bytes give one sector. A cluster size of
        // 0 keeps the default, while a backing format without a backing file is ignored further
        // down.
        if (!strcmp(o->name, "size"))
            sectors = o->value.n / SECTOR_SIZE;
        else if (!strcmp(o->name, "backing_file"))
            backing = o->value.s;
        else if (!strcmp(o->name, "backing_fmt"))
            backing_fmt = o->value.s;
        else if (!strcmp(o->name, "encryption"))
            encryption = o->value.n != 0;
        else if (!strcmp(o->name, "cluster_size") && o->value.n)
            cluster_size = o->value.n;
    }

    int fd = open(filename, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return -EPERM;

    Vcow2Header h = {};
    // The magic is copied as bytes already in file order; the other fields need the swap.
    memcpy(&h.magic, VCOW2_MAGIC, 4);
    h.version = vcow2_be32(VCOW2_VERSION);
    h.size = vcow2_be64(sectors * SECTOR_SIZE);

    std::vector<uint8_t> ext;   // the extensions and the backing name after the header
    if (backing) {
        if (backing_fmt) {
            uint32_t n = (uint32_t)strlen(backing_fmt);
            uint32_t head[2] = {vcow2_be32(VCOW2_EXT_BACKING_FORMAT), vcow2_be32(n)};
            ext.insert(ext.end(), (uint8_t *)head, (uint8_t *)head + 8);
            ext.insert(ext.end(), backing_fmt, backing_fmt + n);
            // Padded as read_header_extensions expects: a 5-byte name makes 13 bytes with its
            // head, padded to 16. The backing name then starts right behind and is stored without
            // a terminator, its length being in the header.
            ext.resize((ext.size() + 7) & ~(size_t)7, 0);
        }
        h.backing_file_offset = vcow2_be64(VCOW2_HEADER_SIZE + ext.size());
        h.backing_file_size = vcow2_be32((uint32_t)strlen(backing));
        ext.insert(ext.end(), backing, backing + strlen(backing));
    }
    uint64_t header_area = VCOW2_HEADER_SIZE + ext.size();

    int bits = 0;
    // Finds the smallest power of two that is not below the cluster size; the test after it
    // refuses sizes that are not equal to it. 65536 gives 16 bits, while 70000 ends at 131072 and
    // is refused.
    while (bits < 63 && (1ull << bits) < cluster_size)
        bits++;
    if ((1ull << bits) != cluster_size || bits < VCOW2_MIN_CLUSTER_BITS ||
        bits > VCOW2_MAX_CLUSTER_BITS) {
        fprintf(stderr, "Cluster size must be a power of two between %d and %dk\n",
                1 << VCOW2_MIN_CLUSTER_BITS, 1 << (VCOW2_MAX_CLUSTER_BITS - 10));
        close(fd);
        return -EINVAL;
    }
    uint64_t z = cluster_size;
    h.cluster_bits = vcow2_be32(bits);
    h.crypt_method = vcow2_be32(encryption ? VCOW2_CRYPT_AES : VCOW2_CRYPT_NONE);

    // An L1 entry maps one L2 table of 2^(bits - 3) entries with 2^bits bytes each, so 2^29 bytes
    // for 16 bits. The L1 size rounds up: 1 GiB plus one sector needs 3 entries.
    int shift = 2 * bits - 3;
    uint64_t size = sectors * SECTOR_SIZE;
    uint64_t l1_size = (size >> shift) + ((size & ((1ull << shift) - 1)) != 0);
    uint64_t l1_offset = (((header_area + 7) & ~7ull) + z - 1) & ~(z - 1);
    uint64_t rt_offset = l1_offset + ((l1_size * 8 + z - 1) & ~(z - 1));
    if (l1_size > (INT_MAX - 511) / 8) {
        close(fd);
        return -EINVAL;
    }
    // As many refcount blocks as cover every cluster up to the last block,
    // and as many table clusters as list them (512-byte clusters need more than one).
    uint64_t table_clusters = 1, blocks = 1, per_block = z / 2;
    // The blocks must count themselves and the table that lists them, so adding one can call for
    // more; the loop repeats until both numbers suffice, and they only grow. With 512-byte
    // clusters a block counts 256 clusters: if the table sits in cluster 300, one block would end
    // in cluster 301 and two are needed, which end in 302 and suffice.
    for (;;) {
        uint64_t r = rt_offset + table_clusters * z;
        uint64_t end_cluster = (r + blocks * z - 1) >> bits;
        uint64_t need_blocks = end_cluster / per_block + 1;
        uint64_t need_table = (need_blocks * 8 + z - 1) / z;
        if (need_blocks <= blocks && need_table <= table_clusters)
            break;
        blocks = need_blocks > blocks ? need_blocks : blocks;
        table_clusters = need_table > table_clusters ? need_table : table_clusters;
    }
    uint64_t r = rt_offset + table_clusters * z;
    h.l1_size = vcow2_be32((uint32_t)l1_size);
    h.l1_table_offset = vcow2_be64(l1_offset);
    h.refcount_table_offset = vcow2_be64(rt_offset);
    h.refcount_table_clusters = vcow2_be32((uint32_t)table_clusters);

    std::vector<uint64_t> table(table_clusters * z / 8, 0);
    for (uint64_t i = 0; i < blocks; i++)
        table[i] = vcow2_be64(r + i * z);
    std::vector<uint16_t> counts(blocks * per_block, 0);
    // Gives the clusters of the header and the tables a count of 1, without which vcow2_open would
    // refuse the image.
    count_range(counts, bits, 0, (header_area + 7) & ~7ull);
    count_range(counts, bits, l1_offset, l1_size * 8);
    count_range(counts, bits, rt_offset, table_clusters * z);
    count_range(counts, bits, r, blocks * z);

    std::vector<uint64_t> l1(l1_size, 0);
    bool ok = write_at(fd, 0, &h, sizeof(h)) && write_at(fd, sizeof(h), ext.data(), ext.size()) &&
              write_at(fd, l1_offset, l1.data(), l1.size() * 8) &&
              write_at(fd, rt_offset, table.data(), table.size() * 8) &&
              write_at(fd, r, counts.data(), counts.size() * 2);
    // close can report a write error that the earlier calls did not, so its result counts too.
    if (close(fd) < 0)
        ok = false;
    return ok ? 0 : -EIO;
}

// The names here are the ones vcow2_create compares with. The entry with a null name ends the
// list, and loops over it rely on that.
static CreationOption vcow2_creation_options[] = {
    {.name = "size", .type = CREATION_SIZE, .value = {0}, .help = "Virtual disk size"},
    {.name = "backing_file", .type = CREATION_STRING, .value = {0},
     .help = "File name of a base image"},
    {.name = "backing_fmt", .type = CREATION_STRING, .value = {0},
     .help = "Image format of the base image"},
    {.name = "encryption", .type = CREATION_FLAG, .value = {0}, .help = "Encrypt the image"},
    {.name = "cluster_size", .type = CREATION_SIZE, .value = {0}, .help = "vcow2 cluster size"},
    {.name = nullptr},
};

// The block layer serves synchronous calls by submitting and waiting.
static BlockFormat vcow2_format = {
    .name = "vcow2",
    .state_size = sizeof(Vcow2State),
    .probe = vcow2_probe,
    .open = vcow2_open,
    .close = vcow2_close,
    .create = vcow2_create,
    .flush = vcow2_flush,
    .allocated_range = vcow2_allocated_range,
    .set_key = vcow2_set_key,
    .empty_image = vcow2_empty_image,
    .submit_read = vcow2_submit_read,
    .submit_write = vcow2_submit_write,
    .write_compressed = vcow2_write_compressed,
    .snapshot_take = vcow2_snapshot_take,
    .snapshot_revert = vcow2_snapshot_revert,
    .snapshot_remove = vcow2_snapshot_remove,
    .snapshot_list = vcow2_snapshot_list,
    .image_info = vcow2_image_info,
    .vmstate_write = vcow2_vmstate_write,
    .vmstate_read = vcow2_vmstate_read,
    .creation_options = vcow2_creation_options,
    .check = vcow2_check,
};

void vcow2_register(void)
{
    bdrv_register_format(&vcow2_format);
}
