// vcow2 reference counts: the refcount table, the one-block cache, free-space
// search, allocation and freeing, table growth, the snapshot walk and the check.
//
// Invariants:
// 1. refcount_block_cache holds the block at refcount_block_cache_offset
//    exactly; after a failed load or an unfinished creation the offset is 0,
//    so the cache is never written back under another block's offset.
// 2. A cluster is handed out only after its count was stored.
// 3. With defer_refcount_writes set, the cached block may be newer than the
//    file; it is written before another block replaces it and when the
//    deferral ends.
#include "block/block_io.h"
#include "block/block_media.h"
#include "block/vcow2.h"

#include <cassert>
#include <climits>
#include <cstdio>
#include <cstring>
#include <vector>

// Every function here reaches the image's state through this cast, so bs must already carry a
// Vcow2State in format_state.
static Vcow2State *state_of(BlockDevice *bs)
{
    return static_cast<Vcow2State *>(bs->format_state);
}

// Must run before any other function here, with cluster_size, refcount_table_offset and
// refcount_table_size already filled in. The table is kept in memory in host byte order, while the
// cached block stays big-endian as in the file.
int vcow2_refcount_init(BlockDevice *bs)
{
    Vcow2State *s = state_of(bs);
    s->refcount_block_cache = static_cast<uint8_t *>(mem_alloc_zeroed(s->cluster_size));
    // Offset 0 means that the cache holds nothing. It can't clash with a real block, because
    // offset 0 lies in the header area, which the search below never hands out.
    s->refcount_block_cache_offset = 0;
    if (s->refcount_table_size <= 0)
        return -ENOMEM;
    int bytes = s->refcount_table_size * 8;
    s->refcount_table = static_cast<uint64_t *>(mem_alloc_zeroed(bytes));
    if (bdrv_read_bytes(s->image_file, s->refcount_table_offset, s->refcount_table, bytes) != bytes)
        return -ENOMEM;
    for (int i = 0; i < s->refcount_table_size; i++)
        s->refcount_table[i] = vcow2_be64(s->refcount_table[i]);
    s->next_free_cluster = 0;
    s->next_free_byte = 0;
    s->defer_refcount_writes = 0;
    return 0;
}

// Only frees memory and writes nothing, so any deferral must have ended before this is called.
void vcow2_refcount_close(BlockDevice *bs)
{
    Vcow2State *s = state_of(bs);
    mem_free(s->refcount_block_cache);
    mem_free(s->refcount_table);
    s->refcount_block_cache = nullptr;
    s->refcount_table = nullptr;
}

static void write_cached_block(Vcow2State *s)
{
    if (s->refcount_block_cache_offset)
        bdrv_write_bytes(s->image_file, s->refcount_block_cache_offset, s->refcount_block_cache,
                         s->cluster_size);
}

// 0, or -EIO with the cache emptied (invariant 1).
static int load_block(Vcow2State *s, uint64_t offset)
{
    if (offset == s->refcount_block_cache_offset)
        return 0;
    // During a deferral the cached block may hold counts the file lacks, and the read below would
    // overwrite them.
    if (s->defer_refcount_writes)
        write_cached_block(s);
    // Cleared before the read, since a failed read can leave the buffer half filled. The offset is
    // set again only once the whole block has arrived.
    s->refcount_block_cache_offset = 0;
    if (bdrv_read_bytes(s->image_file, offset, s->refcount_block_cache, s->cluster_size) !=
        s->cluster_size)
        return -EIO;
    s->refcount_block_cache_offset = offset;
    return 0;
}

// The caller must have loaded the block that covers this cluster; nothing here checks it. The
// entry is big-endian, and the pointer names another cluster's count as soon as a different block
// is loaded.
static uint16_t *cache_entry(Vcow2State *s, int64_t cluster)
{
    // A block holds cluster_size / 2 two-byte counts. With 64 KiB clusters that is 32768, so
    // cluster 70000 is entry 70000 - 2 * 32768 = 4464 of the block in table slot 2.
    int i = (int)(cluster & ((s->cluster_size / 2) - 1));
    return reinterpret_cast<uint16_t *>(s->refcount_block_cache) + i;
}

// Never returns an error: a cluster beyond the table or without a block counts as 0, which means
// free. The call may replace the cached block, so code that holds an entry pointer must load its
// block again afterwards.
int vcow2_get_refcount(BlockDevice *bs, int64_t cluster)
{
    Vcow2State *s = state_of(bs);
    // The shift is cluster_bits - 1 because one block covers 2^(cluster_bits - 1) clusters.
    int64_t t = cluster >> (s->cluster_bits - 1);
    if (t >= s->refcount_table_size || !s->refcount_table[t])
        return 0;
    if (load_block(s, s->refcount_table[t]) < 0)
        return 1;   // unreadable: the cluster counts as in use
    return vcow2_be16(*cache_entry(s, cluster));
}

// Finds a run of free clusters but stores no count for it. What keeps the run from being found
// again at once is next_free_cluster, which is left just past it. block_for and
// vcow2_grow_refcount_table rely on this, as they search while an earlier find may still be
// uncounted.
int64_t vcow2_find_free_clusters(BlockDevice *bs, int64_t size)
{
    Vcow2State *s = state_of(bs);
    // Rounds up to whole clusters: with 64 KiB clusters, 65537 bytes need 2.
    int64_t n = (size + s->cluster_size - 1) >> s->cluster_bits;
    int64_t run = 0;
    // The header's clusters are never handed out, whatever their counts say.
    uint64_t first = vcow2_header_area(s) >> s->cluster_bits;
    if (s->next_free_cluster < first)
        s->next_free_cluster = first;
    // A used cluster restarts the run, so the n clusters are adjacent. If 5 is used, 6 and 7 are
    // free and n is 2, a search from 5 stops with the cursor at 8 and returns cluster 8 - 2 = 6.
    // Clusters beyond the table read as free, so a full table doesn't stop the search.
    while (run < n) {
        int64_t c = (int64_t)s->next_free_cluster++;
        if (vcow2_get_refcount(bs, c) != 0)
            run = 0;
        else
            run++;
    }
    return (int64_t)((s->next_free_cluster - n) << s->cluster_bits);
}

// Returns the byte offset of the run, each cluster of which now has count 1, or -EIO. A size of 0
// fails, because vcow2_update_refcount rejects an empty length.
int64_t vcow2_alloc_clusters(BlockDevice *bs, int64_t size)
{
    int64_t offset = vcow2_find_free_clusters(bs, size);
    if (vcow2_update_refcount(bs, offset, size, 1) < 0)
        return -EIO;   // invariant 2
    return offset;
}

// Makes the block that covers the cluster the cached one, growing the table or creating the block
// if needed, and returns its offset or a negative error. saved_defer is the deferral setting to
// put back after a creation, which has to run with deferral off.
static int64_t block_for(BlockDevice *bs, int64_t cluster, int saved_defer)
{
    Vcow2State *s = state_of(bs);
    int64_t t = cluster >> (s->cluster_bits - 1);
    if (t >= s->refcount_table_size) {
        // The INT_MAX test comes first so that t + 1 still fits the int parameter of the growth
        // function.
        if (t >= INT_MAX || vcow2_grow_refcount_table(bs, (int)t + 1) < 0)
            return -EIO;
    }
    uint64_t b = s->refcount_table[t];
    if (b) {
        if (load_block(s, b) < 0)
            return -EIO;
        return (int64_t)b;
    }
    // A new block: it must not wait in the cache while its table entry is written.
    if (s->defer_refcount_writes) {
        // The cached counts must reach the file now: the cache is about to be reused for the new
        // block, and with the flag off load_block would no longer save them.
        write_cached_block(s);
        s->defer_refcount_writes = 0;
    }
    // The search reads counts through the cache, so the cache can be cleared for the new block
    // only after it returns.
    int64_t nb = vcow2_find_free_clusters(bs, s->cluster_size);
    s->refcount_block_cache_offset = 0;
    memset(s->refcount_block_cache, 0, s->cluster_size);
    // The zeroed block goes to the file before the table entry that names it, so the entry never
    // points at stale bytes.
    if (bdrv_write_bytes(s->image_file, nb, s->refcount_block_cache, s->cluster_size) !=
        s->cluster_size)
        return -EINVAL;
    uint64_t be = vcow2_be64(nb);
    if (bdrv_write_bytes(s->image_file, s->refcount_table_offset + t * 8, &be, 8) != 8)
        return -EINVAL;
    // Table and cache must both name the new block before its own cluster is counted, because that
    // count may belong in this very block. The nested call then finds it here instead of creating
    // another one.
    s->refcount_table[t] = nb;
    s->refcount_block_cache_offset = nb;
    // A block whose own count is not stored could be handed out as data:
    // take it out of the table again (invariant 2).
    if (vcow2_update_refcount(bs, nb, s->cluster_size, 1) < 0) {
        be = 0;
        s->refcount_table[t] = 0;
        // The cache still holds the abandoned block, so it is marked empty to keep it from being
        // written or matched later.
        s->refcount_block_cache_offset = 0;
        bdrv_write_bytes(s->image_file, s->refcount_table_offset + t * 8, &be, 8);
        s->defer_refcount_writes = saved_defer;
        return -EIO;
    }
    s->defer_refcount_writes = saved_defer;
    // Counting the block's own cluster may have loaded another block.
    if (load_block(s, nb) < 0)
        return -EIO;
    return nb;
}

// On success the block is in the cache, ready for cache_entry. The current deferral setting is the
// one kept.
int64_t vcow2_refcount_block_for(BlockDevice *bs, int64_t cluster)
{
    return block_for(bs, cluster, state_of(bs)->defer_refcount_writes);
}

// Writes only the 512-byte sectors that hold entries low to high, both inclusive, of the cached
// block. Each sector has 256 counts: for low = high = 300, start is 256 and end is 512, so 512
// bytes are written at byte 512 of the block.
static int write_dirty_range(Vcow2State *s, int64_t block, int low, int high)
{
    int start = low & ~255;
    int end = (high + 256) & ~255;
    int bytes = (end - start) * 2;
    return bdrv_write_bytes(s->image_file, block + start * 2, s->refcount_block_cache + start * 2,
                            bytes) == bytes
               ? 0
               : -EIO;
}

// Adds addend to the count of every cluster that the byte range touches, even partly. Counts are
// changed in the cache and written once per refcount block, or left there during a deferral. An
// error part way through doesn't undo the clusters already handled.
int vcow2_update_refcount(BlockDevice *bs, uint64_t offset, int64_t length, int addend)
{
    Vcow2State *s = state_of(bs);
    if (length <= 0)
        return -EINVAL;
    uint64_t mask = ~(uint64_t)(s->cluster_size - 1);
    // last is the start of the last cluster touched, not an end bound. With 64 KiB clusters,
    // offset 65636 and length 65536 give first 65536 and last 131072, so two clusters change.
    uint64_t first = offset & mask, last = (offset + length - 1) & mask;
    // The header's count never changes.
    if (first < vcow2_header_area(s) || last < first)
        return -EINVAL;
    // Taken before the loop because block_for may switch the flag off while it creates a block.
    int saved_defer = s->defer_refcount_writes;
    int low = -1, high = -1;
    int64_t prev_t = -1, block = 0;
    for (uint64_t p = first; p <= last; p += s->cluster_size) {
        int64_t c = (int64_t)(p >> s->cluster_bits);
        int64_t t = c >> (s->cluster_bits - 1);
        // The range moves on to another refcount block. The finished one has to be written here,
        // while it is still cached, since block_for below replaces it.
        if (prev_t != -1 && prev_t != t) {
            if (!s->defer_refcount_writes && write_dirty_range(s, block, low, high) < 0)
                return -EIO;
            low = high = -1;
        }
        // A cluster without a block has count 0: taking one off fails here
        // rather than growing the table towards an offset a bad entry named.
        if (addend < 0 && (t >= s->refcount_table_size || !s->refcount_table[t]))
            return -EINVAL;
        block = block_for(bs, c, saved_defer);
        if (block < 0)
            return (int)block;
        int i = (int)(c & ((s->cluster_size / 2) - 1));
        // low and high widen to span the entries changed in this block; -1 means none yet.
        low = low == -1 || i < low ? i : low;
        high = i > high ? i : high;
        uint16_t *e = cache_entry(s, c);
        // Computed as an int so that 65535 + 1 or 0 - 1 is caught below instead of wrapping in the
        // 16-bit entry.
        int v = vcow2_be16(*e) + addend;
        if (v < 0 || v > 65535)
            return -EINVAL;
        // A cluster that became free behind the cursor pulls the cursor back, otherwise the search
        // would pass it by.
        if (v == 0 && (uint64_t)c < s->next_free_cluster)
            s->next_free_cluster = c;
        *e = vcow2_be16((uint16_t)v);
        prev_t = t;
    }
    // The loop writes a block only on moving to the next one, so the last block is written here.
    if (block != 0 && !s->defer_refcount_writes && write_dirty_range(s, block, low, high) < 0)
        return -EIO;
    return 0;
}

// A length of 1 byte touches exactly one cluster. Returns the new count, from which the snapshot
// walk derives the copied flag, or a negative error.
int vcow2_update_cluster_refcount(BlockDevice *bs, int64_t cluster, int addend)
{
    Vcow2State *s = state_of(bs);
    int r = vcow2_update_refcount(bs, (uint64_t)cluster << s->cluster_bits, 1, addend);
    if (r < 0)
        return r;
    return vcow2_get_refcount(bs, cluster);
}

// Moves the table to a larger run of clusters: the new copy is written first, then the header is
// pointed at it, and only then do the memory state and the counts follow. Does nothing if the
// table is already large enough.
int vcow2_grow_refcount_table(BlockDevice *bs, int min_size)
{
    Vcow2State *s = state_of(bs);
    if (min_size <= s->refcount_table_size)
        return 0;
    // k is the table size in clusters, each holding cluster_size / 8 entries. It grows by about
    // half per step, so that growth stays rare. With 64 KiB clusters and 8192 entries, a min_size
    // of 20000 takes k from 1 to 2 to 3, which gives 24576 entries.
    int64_t k = s->refcount_table_size >> (s->cluster_bits - 3);
    int64_t n;
    do {
        k = k == 0 ? 1 : (3 * k + 1) / 2;
        n = k << (s->cluster_bits - 3);
    } while (n < min_size);
    // Lengths passed to the write are ints, so a larger table can't be written in one call.
    if (n * 8 > INT_MAX)
        return -EIO;
    uint64_t *table = static_cast<uint64_t *>(mem_alloc_zeroed(n * 8));
    for (int i = 0; i < s->refcount_table_size; i++)
        table[i] = vcow2_be64(s->refcount_table[i]);
    // The run can't be counted yet, as the old table may have no slot for it. Its count is stored
    // after the switch.
    int64_t t = vcow2_find_free_clusters(bs, n * 8);
    bool ok = bdrv_write_bytes(s->image_file, t, table, (int)(n * 8)) == n * 8;
    // Back to host order, since this buffer becomes the table in memory. The entries beyond the
    // old size are zero and need no swap.
    for (int i = 0; i < s->refcount_table_size; i++)
        table[i] = vcow2_be64(table[i]);
    if (ok) {
        // Packed to 12 bytes so that one write replaces the table's offset and its cluster count
        // together.
        struct __attribute__((packed)) {
            uint64_t offset;
            uint32_t clusters;
        } head = {vcow2_be64(t), vcow2_be32((uint32_t)k)};
        ok = bdrv_write_bytes(s->image_file, 48, &head, 12) == 12;
    }
    if (!ok) {
        vcow2_update_refcount(bs, t, n * 8, -1);
        mem_free(table);
        return -EIO;
    }
    // The old place is remembered because the fields are overwritten before its clusters can be
    // released.
    uint64_t old_offset = s->refcount_table_offset;
    int64_t old_size = s->refcount_table_size;
    mem_free(s->refcount_table);
    s->refcount_table = table;
    s->refcount_table_size = (int)n;
    s->refcount_table_offset = t;
    // Runs with the new table in place, which may first have to create a block for these clusters.
    // The old table is released last, once nothing refers to it.
    vcow2_update_refcount(bs, t, n * 8, 1);
    vcow2_free_clusters(bs, old_offset, old_size * 8);
    return 0;
}

// Packs pieces of at most one cluster behind each other. Each piece holds one reference on every
// cluster it touches, so a cluster becomes free only when its last piece is freed. next_free_byte
// is where the next piece goes; 0 means that no cluster is open.
int64_t vcow2_alloc_bytes(BlockDevice *bs, int size)
{
    Vcow2State *s = state_of(bs);
    assert(size > 0 && size <= s->cluster_size);
    uint64_t cmask = s->cluster_size - 1;
    if (s->next_free_byte == 0) {
        int64_t c = vcow2_alloc_clusters(bs, s->cluster_size);
        if (c < 0)
            return c;
        s->next_free_byte = c;
    }
    for (;;) {
        int free_bytes = s->cluster_size - (int)(s->next_free_byte & cmask);
        if (size <= free_bytes) {
            uint64_t o = s->next_free_byte;
            s->next_free_byte += size;
            // The cluster is exactly full. The next offset would lie in a cluster that was not
            // allocated here, so the next call starts a new one.
            if (size == free_bytes)
                s->next_free_byte = 0;
            // A piece at the very start of a cluster uses the count of 1 set by the allocation;
            // later pieces add their own.
            if (o & cmask) {
                int r = vcow2_update_cluster_refcount(bs, o >> s->cluster_bits, 1);
                if (r < 0)
                    return r;
            }
            return (int64_t)o;
        }
        int64_t n = vcow2_alloc_clusters(bs, s->cluster_size);
        if (n < 0)
            return n;
        // The new cluster directly follows the open one, so the piece may straddle both. With
        // 15536 bytes left and a size of 20000, the old cluster gains a reference, the new one's
        // initial count covers the tail, and the next piece starts 4464 bytes into it.
        if ((uint64_t)n == (s->next_free_byte & ~cmask) + s->cluster_size) {
            uint64_t o = s->next_free_byte;
            int r = vcow2_update_cluster_refcount(bs, o >> s->cluster_bits, 1);
            if (r < 0)
                return r;
            s->next_free_byte += size;
            return (int64_t)o;
        }
        // Not adjacent: the rest of the old cluster stays unused, and the next pass places the
        // piece at the start of the new one.
        s->next_free_byte = n;
    }
}

// Takes one reference off each cluster touched. A cluster shared with a snapshot or another
// compressed piece stays in use until its count reaches 0.
void vcow2_free_clusters(BlockDevice *bs, uint64_t offset, int64_t length)
{
    vcow2_update_refcount(bs, offset, length, -1);
}

// The bytes a compressed entry's data touches, in whole sectors.
static void compressed_range(Vcow2State *s, uint64_t entry, uint64_t *start, int64_t *len)
{
    *start = (entry & s->compressed_offset_mask) & ~511ull;
    *len = (int64_t)(((entry >> s->compressed_count_shift) & s->compressed_count_mask) + 1) * 512;
}

// count matters only for plain entries, which are taken as the offset as they stand, so flag bits
// must be cleared beforehand. A compressed entry carries its own length.
void vcow2_free_any_clusters(BlockDevice *bs, uint64_t l2_entry, int count)
{
    Vcow2State *s = state_of(bs);
    if (l2_entry & OFLAG_COMPRESSED) {
        uint64_t start;
        int64_t len;
        // The start is rounded down to a sector and the count field holds one less than the number
        // of sectors. A start of 1000 with a field of 2 gives bytes 512 to 2047.
        compressed_range(s, l2_entry, &start, &len);
        vcow2_free_clusters(bs, start, len);
    } else {
        vcow2_free_clusters(bs, l2_entry, (int64_t)count * s->cluster_size);
    }
}

static void end_deferral(Vcow2State *s)
{
    s->defer_refcount_writes = 0;
    write_cached_block(s);
}

// Adds addend to the counts of all clusters reachable from an L1 table and brings the copied flags
// in line with the new counts. With addend 0 no count changes and only the flags are refreshed.
// Counts changed before a failure are kept, and both exits end the deferral.
int vcow2_update_snapshot_refcount(BlockDevice *bs, uint64_t l1_offset, int l1_size, int addend)
{
    Vcow2State *s = state_of(bs);
    // The walk reads and writes L2 tables directly in the file, so cached copies must not outlive
    // it.
    vcow2_l2_cache_reset(s);
    // Neighbouring clusters mostly share a refcount block, so holding back the writes saves one
    // per cluster.
    s->defer_refcount_writes = 1;
    uint64_t *l1;
    // The active table is used in place from memory, already in host order. It belongs to the
    // state and must not be freed here.
    bool own_l1 = l1_offset != s->l1_table_offset;
    int l1_bytes = l1_size * 8;
    uint64_t *l2 = nullptr;
    bool l1_changed = false;
    if (own_l1) {
        l1 = static_cast<uint64_t *>(mem_alloc_zeroed((l1_bytes + 511) & ~511));
        if (bdrv_read_bytes(s->image_file, l1_offset, l1, l1_bytes) != l1_bytes)
            goto fail;
        for (int i = 0; i < l1_size; i++)
            l1[i] = vcow2_be64(l1[i]);
    } else {
        assert(l1_size == s->l1_size);
        l1 = s->l1_table;
    }
    l2 = static_cast<uint64_t *>(mem_alloc((size_t)s->l2_size * 8));
    {
        // Entries of a table read from the file change counts only when they
        // name clusters inside the file that are none of the image's tables.
        int64_t file_length = vcow2_file_length(s);
        Vcow2Metadata tables, all;
        vcow2_collect_metadata(s, false, &tables);
        vcow2_collect_metadata(s, true, &all);
        for (int i = 0; i < l1_size; i++) {
            uint64_t v = l1[i];
            if (!v)
                continue;
            uint64_t t = v & ~OFLAG_COPIED;
            if (!vcow2_cluster_in_file(s, t, file_length) ||
                t + s->cluster_size > (uint64_t)file_length || tables.hits(t, s->cluster_size))
                continue;
            if (bdrv_read_bytes(s->image_file, t, l2, s->l2_size * 8) != s->l2_size * 8)
                goto fail;
            bool changed = false;
            for (int j = 0; j < s->l2_size; j++) {
                uint64_t e = vcow2_be64(l2[j]);
                if (!e)
                    continue;
                uint64_t ne;
                if (e & OFLAG_COMPRESSED) {
                    uint64_t start;
                    int64_t len;
                    compressed_range(s, e, &start, &len);
                    if (!vcow2_compressed_in_file(s, e, file_length) || all.hits(start, len))
                        continue;
                    if (addend)
                        vcow2_update_refcount(bs, start, len, addend);
                    // Compressed entries never carry the copied flag, whatever their count.
                    ne = e & ~OFLAG_COPIED;
                } else {
                    uint64_t off = e & ~OFLAG_COPIED;
                    if (!vcow2_cluster_in_file(s, off, file_length) ||
                        all.hits(off, s->cluster_size))
                        continue;
                    int64_t c = (int64_t)(off >> s->cluster_bits);
                    // Both calls yield the count that now applies. The flag is set only for a
                    // count of exactly 1: adding a reference to a cluster with count 1 gives 2 and
                    // clears it, and taking it off again sets it. An error is negative and also
                    // leaves it clear.
                    int r = addend ? vcow2_update_cluster_refcount(bs, c, addend)
                                   : vcow2_get_refcount(bs, c);
                    ne = off | (r == 1 ? OFLAG_COPIED : 0);
                }
                if (ne != e) {
                    l2[j] = vcow2_be64(ne);
                    changed = true;
                }
            }
            if (changed &&
                bdrv_write_bytes(s->image_file, t, l2, s->l2_size * 8) != s->l2_size * 8)
                goto fail;
            // The L2 table's own cluster is counted after its contents were written, and the flag
            // in the L1 entry follows the same rule as for data.
            int64_t tc = (int64_t)(t >> s->cluster_bits);
            int r = addend ? vcow2_update_cluster_refcount(bs, tc, addend) : vcow2_get_refcount(bs, tc);
            uint64_t nv = t | (r == 1 ? OFLAG_COPIED : 0);
            if (nv != v) {
                l1[i] = nv;
                l1_changed = true;
            }
        }
    }
    if (l1_changed) {
        // Swapped in place for the write and swapped back before the result is tested, because l1
        // may be the live table, which must be in host order on the failure path too.
        for (int i = 0; i < l1_size; i++)
            l1[i] = vcow2_be64(l1[i]);
        int w = bdrv_write_bytes(s->image_file, l1_offset, l1, l1_bytes);
        for (int i = 0; i < l1_size; i++)
            l1[i] = vcow2_be64(l1[i]);
        if (w != l1_bytes)
            goto fail;
    }
    mem_free(l2);
    if (own_l1)
        mem_free(l1);
    end_deferral(s);
    return 0;
fail:
    mem_free(l2);
    if (own_l1)
        mem_free(l1);
    end_deferral(s);
    return -EIO;
}

// The check's recount: one reference on every cluster of [offset, offset + len).
static int count_refs(uint16_t *counts, int64_t nb_clusters, int bits, int64_t offset,
                      int64_t len)
{
    if (len <= 0)
        return 0;
    int errors = 0;
    int64_t mask = ~(((int64_t)1 << bits) - 1);
    for (int64_t p = offset & mask; p <= ((offset + len - 1) & mask); p += (int64_t)1 << bits) {
        // A cluster outside the file has no slot in counts, so it is reported as an error and
        // skipped.
        int64_t k = p >> bits;
        if (k < 0 || k >= nb_clusters) {
            fprintf(stderr, "ERROR: invalid cluster offset=0x%llx\n", (unsigned long long)p);
            errors++;
        } else if (++counts[k] == 0) {
            fprintf(stderr, "ERROR: overflow cluster offset=0x%llx\n", (unsigned long long)p);
            errors++;
        }
    }
    return errors;
}

// Adds the references made by one L1 table, its L2 tables and their data to counts, and returns
// the number of errors found or -EIO if a table can't be read. With check_copied set it also
// compares the copied flags with the stored counts.
int check_refcounts_l1(BlockDevice *bs, uint16_t *counts, int64_t nb_clusters,
                       uint64_t l1_offset, int l1_size, int check_copied)
{
    Vcow2State *s = state_of(bs);
    int bits = s->cluster_bits;
    // The L1 table occupies clusters of its own, which need references as well.
    int errors = count_refs(counts, nb_clusters, bits, l1_offset, (int64_t)l1_size * 8);
    std::vector<uint64_t> l1(l1_size > 0 ? l1_size : 0);
    std::vector<uint64_t> l2(s->l2_size);
    int l1_bytes = l1_size * 8;
    if (l1_size > 0 && bdrv_read_bytes(s->image_file, l1_offset, l1.data(), l1_bytes) != l1_bytes) {
        fprintf(stderr, "ERROR: I/O error in check_refcounts_l1\n");
        return -EIO;
    }
    for (uint64_t &v : l1)
        v = vcow2_be64(v);
    for (uint64_t v : l1) {
        if (!v)
            continue;
        if (check_copied) {
            int r = vcow2_get_refcount(bs, (int64_t)((v & ~OFLAG_COPIED) >> bits));
            // The flag must be set exactly when the stored count is 1, so a set flag with count 2
            // and a clear flag with count 1 are both errors.
            if ((r == 1) != ((v & OFLAG_COPIED) != 0)) {
                fprintf(stderr, "ERROR OFLAG_COPIED: l2_offset=%llx refcount=%d\n",
                        (unsigned long long)v, r);
                errors++;
            }
        }
        uint64_t t = v & ~OFLAG_COPIED;
        errors += count_refs(counts, nb_clusters, bits, (int64_t)t, s->cluster_size);
        if (t & (s->cluster_size - 1)) {
            fprintf(stderr, "ERROR l2_offset=%llx: Table is not cluster aligned; L1 entry corrupted\n",
                    (unsigned long long)t);
            errors++;
        }
        if (bdrv_read_bytes(s->image_file, t, l2.data(), s->l2_size * 8) != s->l2_size * 8) {
            fprintf(stderr, "ERROR: I/O error in check_refcounts_l1\n");
            fprintf(stderr, "ERROR: I/O error in check_refcounts_l1\n");
            return -EIO;
        }
        for (uint64_t raw : l2) {
            uint64_t e = vcow2_be64(raw);
            if (!e)
                continue;
            if (e & OFLAG_COMPRESSED) {
                if (e & OFLAG_COPIED) {
                    fprintf(stderr,
                            "ERROR: cluster %lld: copied flag must never be set for compressed "
                            "clusters\n",
                            (long long)(e >> bits));
                    errors++;
                    e &= ~OFLAG_COPIED;
                }
                uint64_t start;
                int64_t len;
                compressed_range(s, e, &start, &len);
                errors += count_refs(counts, nb_clusters, bits, (int64_t)start, len);
            } else {
                if (check_copied) {
                    int r = vcow2_get_refcount(bs, (int64_t)((e & ~OFLAG_COPIED) >> bits));
                    if ((r == 1) != ((e & OFLAG_COPIED) != 0)) {
                        fprintf(stderr, "ERROR OFLAG_COPIED: offset=%llx refcount=%d\n",
                                (unsigned long long)e, r);
                        errors++;
                    }
                }
                e &= ~OFLAG_COPIED;
                errors += count_refs(counts, nb_clusters, bits, (int64_t)e, s->cluster_size);
                if (e & (s->cluster_size - 1)) {
                    fprintf(stderr,
                            "ERROR offset=%llx: Cluster is not properly aligned; L2 entry "
                            "corrupted.\n",
                            (unsigned long long)e);
                    errors++;
                }
            }
        }
    }
    return errors;
}

// Rebuilds the reference counts from the image's tables and compares them with the stored ones.
// Repairs nothing; returns the number of errors, or a negative value if the file length or the
// active tables can't be read.
int vcow2_check(BlockDevice *bs)
{
    Vcow2State *s = state_of(bs);
    int64_t len = bdrv_length_bytes(s->image_file);
    if (len < 0)
        return -EIO;
    // Rounded up, so that a partly filled last cluster is checked too.
    int64_t nb = (len + s->cluster_size - 1) >> s->cluster_bits;
    std::vector<uint16_t> counts(nb > 0 ? nb : 1, 0);
    // The first cluster holds the header and is named by no table, so its reference is added by
    // hand.
    int errors = count_refs(counts.data(), nb, s->cluster_bits, 0, s->cluster_size);
    int r = check_refcounts_l1(bs, counts.data(), nb, s->l1_table_offset, s->l1_size, 1);
    if (r < 0)
        return r;
    errors += r;
    // Snapshot tables are counted and their faults printed, not added up.
    for (int i = 0; i < s->snapshot_count; i++)
        check_refcounts_l1(bs, counts.data(), nb, s->snapshots[i].l1_table_offset,
                           s->snapshots[i].l1_size, 0);
    errors += count_refs(counts.data(), nb, s->cluster_bits, s->snapshot_table_offset,
                         s->snapshot_table_size);
    errors += count_refs(counts.data(), nb, s->cluster_bits, s->refcount_table_offset,
                         (int64_t)s->refcount_table_size * 8);
    // Refcount blocks take up clusters too, including the ones that hold their own count.
    for (int i = 0; i < s->refcount_table_size; i++)
        if (s->refcount_table[i])
            errors += count_refs(counts.data(), nb, s->cluster_bits, s->refcount_table[i],
                                 s->cluster_size);
    // Runs only after all references are gathered. A mismatch either way is one error: a stored
    // count that is too high keeps a cluster from being reused, one that is too low lets it be
    // handed out while still referenced.
    for (int64_t c = 0; c < nb; c++) {
        int refcount = vcow2_get_refcount(bs, c);
        if (refcount != counts[c]) {
            fprintf(stderr, "ERROR cluster %d refcount=%d reference=%d\n", (int)c, refcount,
                    counts[c]);
            errors++;
        }
    }
    return errors;
}
