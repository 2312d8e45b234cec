// vcow2 cluster mapping: the L2 cache, lookups, L1 growth, allocation of
// data clusters with copy-on-write, compressed clusters and synchronous reads.
//
// Invariants:
// 1. A cache slot with a non-zero offset holds exactly the table at that
//    offset; a slot whose read failed is emptied.
// 2. An L1 or L2 entry is written only after what it points at is on disk.
// 3. An entry read from the file is used only once it passed the checks
//    below: a cluster inside the file, never the header, and a cluster that
//    is written or freed through it is none of the image's tables.
#include "block/block_io.h"
#include "block/block_media.h"
#include "block/vcow2.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <zlib.h>

static Vcow2State *state_of(BlockDevice *bs)
{
    return static_cast<Vcow2State *>(bs->format_state);
}

// Asks the file for its present length and raises file_length_seen, the high-water mark that lets
// vcow2_file_length_past skip this query. The fresh value is returned, even when it is below the
// mark.
int64_t vcow2_file_length(Vcow2State *s)
{
    int64_t len = bdrv_length_bytes(s->image_file);
    if (len > s->file_length_seen)
        s->file_length_seen = len;
    return len;
}

// Saves a length query per lookup: if the largest length seen already lies past offset, that
// answers the question. An offset at or beyond the mark asks again, since the file may have grown.
int64_t vcow2_file_length_past(Vcow2State *s, uint64_t offset)
{
    if (s->file_length_seen > 0 && (uint64_t)s->file_length_seen > offset)
        return s->file_length_seen;
    return vcow2_file_length(s);
}

// Tests only the start of the cluster, so the last cluster of the file may be a partial one. The
// file_length > 0 test comes before the cast, which would turn a negative length into a huge one.
bool vcow2_cluster_in_file(Vcow2State *s, uint64_t offset, int64_t file_length)
{
    return (offset & (s->cluster_size - 1)) == 0 && offset >= (uint64_t)s->cluster_size &&
           offset >= s->header_end && file_length > 0 && offset < (uint64_t)file_length;
}

// Compressed data starts at any byte, so there is no alignment test. The mask strips the flags and
// the sector count that share the entry with the offset.
bool vcow2_compressed_in_file(Vcow2State *s, uint64_t entry, int64_t file_length)
{
    uint64_t c = entry & s->compressed_offset_mask;
    return c >= (uint64_t)s->cluster_size && c >= s->header_end && file_length > 0 &&
           c < (uint64_t)file_length;
}

// First cluster boundary at or after the end of the header, and at least one cluster. With
// 65536-byte clusters, a header_end of 70000 gives 131072.
uint64_t vcow2_header_area(Vcow2State *s)
{
    uint64_t z = s->cluster_size;
    uint64_t end = s->header_end > z ? s->header_end : z;
    return (end + z - 1) & ~(z - 1);
}

// Binary search that relies on the ranges being sorted and disjoint, as vcow2_collect_metadata
// leaves them; their ends are then in ascending order too.
bool Vcow2Metadata::hits(uint64_t offset, uint64_t len) const
{
    if (len == 0)
        return false;
    // The first range ending after offset is the only one that can hold it.
    auto it = std::upper_bound(ranges.begin(), ranges.end(), offset,
                               [](uint64_t o, const std::pair<uint64_t, uint64_t> &r) {
                                   // Range ends are exclusive: a range ending exactly at offset is
                                   // passed over.
                                   return o < r.second;
                               });
    return it != ranges.end() && it->first < offset + len && offset + len > offset;
}

// Builds the list from the tables in memory, so it is a snapshot: collect it again after anything
// that allocates a table or moves the L1. With l2_tables set, the L2 tables named by the active L1
// are added too.
void vcow2_collect_metadata(Vcow2State *s, bool l2_tables, Vcow2Metadata *out)
{
    uint64_t z = s->cluster_size;
    auto &r = out->ranges;
    r.clear();
    auto add = [&](uint64_t start, uint64_t len) {
        if (len == 0)
            return;
        // Widens to whole clusters, because callers ask about whole clusters. With 65536-byte
        // clusters, start 70000 and length 100 become 65536 to 131072.
        uint64_t a = start & ~(z - 1), b = (start + len + z - 1) & ~(z - 1);
        if (b <= a)   // wrapped: an absurd table covers everything after it
            b = ~0ull & ~(z - 1);
        r.push_back({a, b});
    };
    add(0, vcow2_header_area(s));
    add(s->l1_table_offset, (uint64_t)s->l1_size * 8);
    add(s->refcount_table_offset, (uint64_t)s->refcount_table_size * 8);
    for (int i = 0; i < s->refcount_table_size; i++)
        if (s->refcount_table[i])
            add(s->refcount_table[i], z);
    add(s->snapshot_table_offset, (uint64_t)s->snapshot_table_size);
    for (int i = 0; i < s->snapshot_count; i++)
        add(s->snapshots[i].l1_table_offset, (uint64_t)s->snapshots[i].l1_size * 8);
    if (l2_tables)
        for (int i = 0; i < s->l1_size; i++)
            if (s->l1_table[i] & ~OFLAG_COPIED)
                add(s->l1_table[i] & ~OFLAG_COPIED, z);
    std::sort(r.begin(), r.end());
    // Merges in place: n counts the ranges kept and does not pass i. Touching ranges are joined as
    // well, and the max covers a range that lies wholly inside the one before it.
    size_t n = 0;
    for (size_t i = 0; i < r.size(); i++) {
        if (n && r[i].first <= r[n - 1].second)
            r[n - 1].second = std::max(r[n - 1].second, r[i].second);
        else
            r[n++] = r[i];
    }
    r.resize(n);
}

// Zero offsets are what empties the slots. Nothing is written back, so changes to a cached table
// must already have gone to the file.
void vcow2_l2_cache_reset(Vcow2State *s)
{
    memset(s->l2_cache, 0, (size_t)VCOW2_L2_CACHE_SIZE * s->l2_size * 8);
    memset(s->l2_cache_offsets, 0, sizeof(s->l2_cache_offsets));
    memset(s->l2_cache_hits, 0, sizeof(s->l2_cache_hits));
}

static uint64_t *slot_table(Vcow2State *s, int slot)
{
    return s->l2_cache + (size_t)slot * s->l2_size;
}

// Ties go to the lowest slot. A slot whose fill failed keeps a count of 0 and is therefore among
// the first to be reused.
static int least_used_slot(Vcow2State *s)
{
    int best = 0;
    for (int i = 1; i < VCOW2_L2_CACHE_SIZE; i++)
        if (s->l2_cache_hits[i] < s->l2_cache_hits[best])
            best = i;
    return best;
}

// The cached table at file offset t, read on a miss; null when unreadable.
static uint64_t *l2_load(Vcow2State *s, uint64_t t)
{
    for (int i = 0; i < VCOW2_L2_CACHE_SIZE; i++) {
        if (s->l2_cache_offsets[i] == t) {
            // Halving all counts together keeps their rough order. Letting this one wrap to 0
            // would make the busiest table the next to be evicted.
            if (++s->l2_cache_hits[i] == 0xFFFFFFFF)
                for (uint32_t &h : s->l2_cache_hits)
                    h >>= 1;
            return slot_table(s, i);
        }
    }
    // The pointer handed out leads into the cache itself, so it holds only until a later miss
    // reuses the slot. Callers look the table up again rather than keep it.
    int slot = least_used_slot(s);
    uint64_t *table = slot_table(s, slot);
    int bytes = s->l2_size * 8;
    s->l2_cache_offsets[slot] = 0;   // invariant 1 while the read is under way
    s->l2_cache_hits[slot] = 0;
    if (bdrv_read_bytes(s->image_file, t, table, bytes) != bytes)
        return nullptr;
    s->l2_cache_offsets[slot] = t;
    s->l2_cache_hits[slot] = 1;
    return table;
}

// Counts entries from start on that lie where a run beginning at l2[0] would put them: entry i
// must equal the base plus i clusters. Bits in mask are ignored; with mask 0 the flags must match
// too. With 64 KiB clusters, 0x50000, 0x60000, 0x80000 from start 0 give 2. An empty l2[0] gives
// 0.
int vcow2_count_contiguous_clusters(int count, int cluster_size, const uint64_t *l2, int start,
                                    uint64_t mask)
{
    uint64_t base = vcow2_be64(l2[0]) & ~mask;
    if (!base)
        return 0;
    int i = start;
    for (; i < start + count; i++)
        if ((vcow2_be64(l2[i]) & ~mask) != base + (uint64_t)i * cluster_size)
            break;
    return i - start;
}

// Zero reads the same in either byte order, so the entries need no conversion.
static int count_zero_entries(int count, const uint64_t *l2)
{
    int i = 0;
    while (i < count && l2[i] == 0)
        i++;
    return i;
}

// On entry *num is the number of sectors wanted from offset; on return, how many of them share one
// kind of mapping. The result is 0 for a hole, VCOW2_MAPPING_ERROR, or the entry without
// OFLAG_COPIED. OFLAG_COMPRESSED stays set for the caller to test, and a normal result is the
// start of the cluster, not of the sector.
uint64_t vcow2_get_cluster_offset(BlockDevice *bs, uint64_t offset, int *num)
{
    Vcow2State *s = state_of(bs);
    int shift = s->cluster_bits + s->l2_bits;
    int index_in_cluster = (int)((offset / 512) & (s->cluster_sectors - 1));
    // Counts run from the start of the cluster until the end, where index_in_cluster is taken off
    // again. With 128-sector clusters, sector 130 and *num 200 give index 2 and wanted 202, hence
    // two clusters. If only the first is usable, *num becomes 128 - 2 = 126.
    int64_t wanted = (int64_t)index_in_cluster + *num;
    // Stops the run at the end of the guest range that one L2 table maps, as only one table is
    // examined.
    int64_t available =
        index_in_cluster + (int64_t)(((1ull << shift) - (offset & ((1ull << shift) - 1))) / 512);
    if (wanted > available)
        wanted = available;
    uint64_t x = offset >> shift;
    // No L2 table means a hole up to the limit above. A lookup does not grow the L1 or allocate
    // anything.
    if (x >= (uint64_t)s->l1_size || !s->l1_table[x]) {
        *num = (int)(wanted - index_in_cluster);
        return 0;
    }
    uint64_t *l2 = l2_load(s, s->l1_table[x] & ~OFLAG_COPIED);
    if (!l2)
        return VCOW2_MAPPING_ERROR;
    int j = (int)((offset >> s->cluster_bits) & (s->l2_size - 1));
    uint64_t e = vcow2_be64(l2[j]);
    if (e) {
        // Invariant 3: a bad entry is an I/O error, never a hole or a host offset.
        bool compressed = e & OFLAG_COMPRESSED;
        uint64_t at = compressed ? e & s->compressed_offset_mask : e & ~OFLAG_COPIED;
        int64_t len = vcow2_file_length_past(s, at);
        bool ok = compressed ? vcow2_compressed_in_file(s, e, len)
                             : vcow2_cluster_in_file(s, at, len);
        if (!ok)
            return VCOW2_MAPPING_ERROR;
    }
    int k = (int)((wanted * 512 + s->cluster_size - 1) >> s->cluster_bits);
    // OFLAG_COPIED is masked out because ownership does not matter for reading: shared and owned
    // clusters may form one run.
    int c = e ? vcow2_count_contiguous_clusters(k, s->cluster_size, l2 + j, 0, OFLAG_COPIED)
              : count_zero_entries(k, l2 + j);
    int64_t end = (int64_t)c * s->cluster_sectors;
    *num = (int)((wanted < end ? wanted : end) - index_in_cluster);
    return e & ~OFLAG_COPIED;
}

// Writes the whole 512-byte sector of 64 entries around index: index 70 writes entries 64 to 127.
// The table in memory must therefore be padded to a multiple of 512 bytes, as vcow2_grow_l1_table
// does.
int vcow2_write_l1_entry(Vcow2State *s, int index)
{
    int first = index & ~63;
    uint64_t buf[64];
    for (int i = 0; i < 64; i++)
        buf[i] = vcow2_be64(s->l1_table[first + i]);
    return bdrv_write_bytes(s->image_file, s->l1_table_offset + 8 * (uint64_t)first, buf, 512) ==
                   512
               ? 0
               : -EPERM;
}

// Writes the larger table to new clusters, then points the header at it, and only then switches
// the state. A failure before that switch leaves the old table in use in memory.
int vcow2_grow_l1_table(BlockDevice *bs, int min_size)
{
    Vcow2State *s = state_of(bs);
    if (min_size <= s->l1_size)
        return 0;
    int64_t n = s->l1_size;
    // Grows by half each step so that repeated small extensions do not each move the table. From 4
    // entries with min_size 10 it goes 6, 9, 14.
    while (n < min_size)
        n = n ? (3 * n + 1) / 2 : 1;   // from 0 the rule alone never grows
    // Keeps the byte count, and its rounding up to 512, within an int. n is 64-bit, so the loop
    // itself cannot overflow.
    if (n > (INT_MAX - 511) / 8)
        return -EIO;
    int bytes = (int)n * 8;
    // Zeroed, so the added entries read as unmapped, and so does the padding that
    // vcow2_write_l1_entry may write out.
    uint64_t *table = static_cast<uint64_t *>(mem_alloc_zeroed((bytes + 511) & ~511));
    memcpy(table, s->l1_table, (size_t)s->l1_size * 8);
    int64_t t = vcow2_alloc_clusters(bs, bytes);
    if (t < 0) {
        mem_free(table);
        return -EIO;
    }
    // Swapped to file order in place for the write, then swapped back below whether or not it
    // succeeded, since the state keeps the table in host order.
    for (int i = 0; i < n; i++)
        table[i] = vcow2_be64(table[i]);
    bool ok = bdrv_write_bytes(s->image_file, t, table, bytes) == bytes;
    for (int i = 0; i < n; i++)
        table[i] = vcow2_be64(table[i]);
    if (ok) {
        // Packed, or the compiler would put four bytes of padding before offset. Size and offset
        // go out in one request, so they change together.
        struct __attribute__((packed)) {
            uint32_t size;
            uint64_t offset;
        } head = {vcow2_be32((uint32_t)n), vcow2_be64(t)};
        ok = bdrv_write_bytes(s->image_file, 36, &head, 12) == 12;
    }
    if (!ok) {
        mem_free(table);
        return -EIO;
    }
    // The old table is freed last, when neither the header nor the state refers to it any more.
    uint64_t old_offset = s->l1_table_offset;
    int old_size = s->l1_size;
    mem_free(s->l1_table);
    s->l1_table_offset = t;
    s->l1_table = table;
    s->l1_size = (int)n;
    vcow2_free_clusters(bs, old_offset, (int64_t)old_size * 8);
    return 0;
}

// Finds the L2 table for offset in a form this image may modify: it grows the L1, creates a
// missing table or copies a shared one. Returns 1, or 0 on failure. *l2_table points into the
// cache and holds only until its slot is reused.
int vcow2_get_cluster_table(BlockDevice *bs, uint64_t offset, uint64_t **l2_table,
                            uint64_t *l2_offset, int *index)
{
    Vcow2State *s = state_of(bs);
    uint64_t x = offset >> (s->cluster_bits + s->l2_bits);
    if (x >= (uint64_t)s->l1_size) {
        // The INT_MAX test comes first so that the cast and the + 1 cannot overflow.
        if (x >= INT_MAX || vcow2_grow_l1_table(bs, (int)x + 1) < 0)
            return 0;
    }
    uint64_t e = s->l1_table[x];
    uint64_t *table;
    // OFLAG_COPIED marks a table that belongs to this image alone, so it can be changed where it
    // is.
    if (e & OFLAG_COPIED) {
        table = l2_load(s, e & ~OFLAG_COPIED);
        if (!table)
            return 0;
    } else {
        int bytes = s->l2_size * 8;
        // Read the shared table before this image lets go of it.
        int slot = least_used_slot(s);
        table = slot_table(s, slot);
        // The slot stays empty while its contents are replaced. Each failure below returns with it
        // empty, and it gets its offset only after the table and the L1 entry are written.
        s->l2_cache_offsets[slot] = 0;
        s->l2_cache_hits[slot] = 0;
        if (e == 0)
            memset(table, 0, bytes);
        else if (bdrv_read_bytes(s->image_file, e, table, bytes) != bytes)
            return 0;
        int64_t t = vcow2_alloc_clusters(bs, bytes);
        if (t < 0)
            return 0;
        // Invariant 2: the table is on disk before the L1 entry names it.
        if (bdrv_write_bytes(s->image_file, t, table, bytes) != bytes)
            return 0;
        s->l1_table[x] = (uint64_t)t | OFLAG_COPIED;
        if (vcow2_write_l1_entry(s, (int)x) < 0) {
            // Puts the old entry back, so that memory again agrees with what the L1 is expected to
            // hold.
            s->l1_table[x] = e;
            return 0;
        }
        if (e)
            vcow2_free_clusters(bs, e, bytes);
        s->l2_cache_offsets[slot] = t;
        s->l2_cache_hits[slot] = 1;
    }
    *l2_table = table;
    *l2_offset = s->l1_table[x] & ~OFLAG_COPIED;
    *index = (int)((offset >> s->cluster_bits) & (s->l2_size - 1));
    return 1;
}

// Chooses where a guest write goes. Clusters this image owns are reused in place, with
// cluster_count 0 so that vcow2_link_l2 has nothing to do; otherwise new ones are allocated and m
// joins the in-flight list. first and end count sectors from the start of the first cluster.
// Returns 0 on failure, or when m must wait for another allocation.
uint64_t vcow2_alloc_cluster_offset(BlockDevice *bs, uint64_t offset, int first, int end,
                                    int *num, Vcow2Allocation *m)
{
    Vcow2State *s = state_of(bs);
    uint64_t *l2;
    uint64_t l2_offset;
    int index;
    if (!vcow2_get_cluster_table(bs, offset, &l2, &l2_offset, &index))
        return 0;
    int k = (int)(((int64_t)end * 512 + s->cluster_size - 1) >> s->cluster_bits);
    // The run stays within one L2 table, because vcow2_link_l2 updates just one.
    if (k > s->l2_size - index)
        k = s->l2_size - index;
    uint64_t e = vcow2_be64(l2[index]);
    uint64_t result;
    int64_t file_length = vcow2_file_length(s);
    Vcow2Metadata meta;
    // Collected after vcow2_get_cluster_table, which may have moved the L1 or added an L2 table.
    vcow2_collect_metadata(s, true, &meta);
    if (e & OFLAG_COPIED) {
        // Invariant 3: the run is written in place, so it must lie inside
        // the file and hold no table.
        result = e & ~OFLAG_COPIED;
        if ((e & OFLAG_COMPRESSED) || !vcow2_cluster_in_file(s, result, file_length))
            return 0;
        // With mask 0 the flags must match as well, so the run ends before the first cluster that
        // is not owned.
        k = vcow2_count_contiguous_clusters(k, s->cluster_size, l2 + index, 0, 0);
        // Clusters from result to the end of the file, a partial last one included: 150000 bytes
        // left with 65536-byte clusters give 3.
        int64_t inside = ((uint64_t)file_length - result + s->cluster_size - 1) >> s->cluster_bits;
        if (k > inside)
            k = (int)inside;
        for (int j = 0; j < k; j++)
            if (meta.hits(result + (uint64_t)j * s->cluster_size, s->cluster_size)) {
                k = j;
                break;
            }
        if (k == 0)
            return 0;
        m->cluster_count = 0;
    } else {
        // A compressed entry is replaced on its own, not as part of a longer run.
        if (e & OFLAG_COMPRESSED)
            k = 1;
        // Extends the run over entries that need a new cluster: shared clusters placed in line
        // with the first, and holes between them. With 64 KiB clusters, 0x50000, 0, 0x70000 make a
        // run of 3, as the third lies two clusters after the first. A run that starts with a hole
        // takes in holes only.
        int j = 0;
        while (j < k) {
            j += vcow2_count_contiguous_clusters(k - j, s->cluster_size, l2 + index, j, 0);
            if (j >= k || l2[index + j] != 0)
                break;
            j += count_zero_entries(k - j, l2 + index + j);
            if (j >= k)
                break;
            uint64_t next = vcow2_be64(l2[index + j]);
            if (next & (OFLAG_COPIED | OFLAG_COMPRESSED))
                break;
        }
        k = j;
        // Invariant 3: the shared clusters of the run are copied and freed.
        for (j = 0; j < k; j++) {
            uint64_t v = vcow2_be64(l2[index + j]);
            if (!v)
                continue;
            bool ok;
            if (v & OFLAG_COMPRESSED) {
                uint64_t c = v & s->compressed_offset_mask;
                // The count field holds the number of sectors less one, so 0 means 512 bytes.
                int64_t len =
                    (((v >> s->compressed_count_shift) & s->compressed_count_mask) + 1) * 512;
                ok = vcow2_compressed_in_file(s, v, file_length) &&
                     !meta.hits(c & ~511ull, (uint64_t)len);
            } else {
                ok = vcow2_cluster_in_file(s, v, file_length) && !meta.hits(v, s->cluster_size);
            }
            if (!ok) {
                k = j;
                break;
            }
        }
        if (k == 0)
            return 0;

        // Two allocations must not map the same guest cluster, so the run is cut where an earlier
        // one begins. With 64 KiB clusters, a run of 4 from 0 meeting an allocation at 0x20000
        // shrinks to 2.
        uint64_t run_end = offset + (uint64_t)k * s->cluster_size;
        for (Vcow2Allocation *a = s->allocations_in_flight; a; a = a->in_flight_next) {
            if (a == m)   // never waits for itself
                continue;
            uint64_t a_end = a->guest_offset + (uint64_t)a->cluster_count * s->cluster_size;
            if (run_end < a->guest_offset || offset > a_end)
                continue;
            k = offset < a->guest_offset ? (int)((a->guest_offset - offset) >> s->cluster_bits) : 0;
            // Later allocations are compared with the shortened run, so k only shrinks.
            run_end = offset + (uint64_t)k * s->cluster_size;
            // The run begins within the other allocation or right at its end, so the caller has to
            // wait. This is settled before any cluster is allocated, so there is nothing to undo.
            if (k == 0) {
                m->waits_for = a;
                m->cluster_count = 0;
                *num = 0;
                return 0;
            }
        }
        int64_t c = vcow2_alloc_clusters(bs, (int64_t)k * s->cluster_size);
        if (c <= 0)
            return 0;
        // m itself is the list node and must stay alive while it is linked. The L2 entries are
        // left alone here: until vcow2_link_l2 runs, reads still find the old data, which the
        // copying depends on.
        m->in_flight_prev = nullptr;
        m->in_flight_next = s->allocations_in_flight;
        if (s->allocations_in_flight)
            s->allocations_in_flight->in_flight_prev = m;
        s->allocations_in_flight = m;
        result = (uint64_t)c;
        m->guest_offset = offset;
        m->first_sector = first;
        m->cluster_count = k;
    }
    int covered = k * s->cluster_sectors;
    // The last cluster may be only partly written. With 128-sector clusters, first 10 and end 300,
    // a run of 2 covers 256 sectors and gives *num 246; a run of 3 covers 300 and gives 290.
    m->sectors_covered = covered < end ? covered : end;
    *num = m->sectors_covered - first;
    return result;
}

// Reads sectors through the mapping and encrypts them for the new cluster.
static int copy_sectors(BlockDevice *bs, int64_t guest_sector, uint64_t host_offset, int n)
{
    Vcow2State *s = state_of(bs);
    if (n <= 0)
        return 0;
    // Reads through the old mapping, which is still in place, so the data may come from a shared
    // or compressed cluster, the backing image or a hole. The decompressor uses cluster_scratch
    // too, but is done with it before the result is copied there.
    int ret = vcow2_read_sync(bs, guest_sector, s->cluster_scratch, n);
    if (ret < 0)
        return ret;
    // vcow2_read_sync returns plain data. It is encrypted under the guest sector number, the same
    // number used to decrypt it later.
    if (s->crypt_method == VCOW2_CRYPT_AES)
        vcow2_encrypt_sectors(s, guest_sector, s->cluster_scratch, s->cluster_scratch, n, 1,
                              &s->encrypt_key);
    return bdrv_write_sectors(s->image_file, (int64_t)(host_offset / 512), s->cluster_scratch, n);
}

// Completes an allocation: fills the parts of the new clusters that the guest did not write,
// points the L2 entries at them, then frees what they replaced. By invariant 2 the guest data must
// already be at host_offset.
int vcow2_link_l2(BlockDevice *bs, uint64_t host_offset, Vcow2Allocation *m)
{
    Vcow2State *s = state_of(bs);
    if (m->cluster_count == 0)
        return 0;
    int64_t s0 = (int64_t)((m->guest_offset & ~(uint64_t)(s->cluster_size - 1)) / 512);
    if (m->first_sector > 0) {
        int ret = copy_sectors(bs, s0, host_offset, m->first_sector);
        if (ret < 0)
            return ret;
    }
    // Copies from the end of the guest data to the end of its cluster. With 128-sector clusters
    // and 300 sectors covered, q is 256 and 84 sectors are copied.
    if (m->sectors_covered % s->cluster_sectors) {
        int q = m->sectors_covered & ~(s->cluster_sectors - 1);
        int ret = copy_sectors(bs, s0 + m->sectors_covered,
                               host_offset + (uint64_t)m->sectors_covered * 512,
                               q + s->cluster_sectors - m->sectors_covered);
        if (ret < 0)
            return ret;
    }
    uint64_t *l2;
    uint64_t l2_offset;
    int index;
    // Looked up afresh, since the slot may have been reused since the allocation, not least by the
    // copying above.
    if (!vcow2_get_cluster_table(bs, m->guest_offset, &l2, &l2_offset, &index))
        return -EIO;
    uint64_t old[64];
    int nold = 0;
    uint64_t *old_entries = m->cluster_count <= 64
                                ? old
                                : static_cast<uint64_t *>(mem_alloc((size_t)m->cluster_count * 8));
    for (int i = 0; i < m->cluster_count; i++) {
        // Old values are saved before being overwritten, for freeing once the new entries are on
        // disk. The new ones carry OFLAG_COPIED, so later writes go in place.
        if (l2[index + i])
            old_entries[nold++] = vcow2_be64(l2[index + i]);
        l2[index + i] = vcow2_be64((host_offset + (uint64_t)i * s->cluster_size) | OFLAG_COPIED);
    }
    // Only the 512-byte sectors holding changed entries are written: index 70 with 3 clusters
    // gives bytes 512 to 1024.
    int start = (index * 8) & ~511;
    int end = ((index + m->cluster_count) * 8 + 511) & ~511;
    int ret = 0;
    // On failure the old clusters are not freed, because the table in the file may still point at
    // them.
    if (bdrv_write_bytes(s->image_file, l2_offset + start, (uint8_t *)l2 + start, end - start) !=
        end - start) {
        // The cached table no longer matches the file: forget it (invariant 1).
        for (int i = 0; i < VCOW2_L2_CACHE_SIZE; i++)
            if (s->l2_cache_offsets[i] == l2_offset)
                s->l2_cache_offsets[i] = 0;
        ret = -EPERM;
    } else
        for (int i = 0; i < nold; i++)
            vcow2_free_any_clusters(bs, old_entries[i] & ~OFLAG_COPIED, 1);
    if (old_entries != old)
        mem_free(old_entries);
    return ret;
}

// Returns how many sectors the backing image can supply and zeroes the rest of buf, as a backing
// image may be shorter. With 100 sectors there, sector 96 and n 8 give 4; from sector 100 on the
// result is 0.
int vcow2_clip_to_backing(BlockDevice *backing, int64_t sector, uint8_t *buf, int n)
{
    int64_t count = backing->sector_count;
    if (sector + n <= count)
        return n;
    int k = sector < count ? (int)(count - sector) : 0;
    memset(buf + (size_t)k * 512, 0, (size_t)(n - k) * 512);
    return k;
}

int vcow2_decompress_buffer(uint8_t *out, int out_size, const uint8_t *in, int in_size)
{
    z_stream strm = {};
    strm.next_in = const_cast<uint8_t *>(in);
    strm.avail_in = in_size;
    strm.next_out = out;
    strm.avail_out = out_size;
    // A negative window size selects raw deflate with no zlib header or checksum; 12 bits is a 4
    // KiB window.
    if (inflateInit2(&strm, -12) != Z_OK)
        return -1;
    int ret = inflate(&strm, Z_FINISH);
    int produced = out_size - (int)strm.avail_out;
    inflateEnd(&strm);
    // Z_BUF_ERROR is accepted because the output can fill up before the end of the stream is
    // processed. What decides is that exactly out_size bytes came out.
    return (ret == Z_STREAM_END || ret == Z_BUF_ERROR) && produced == out_size ? 0 : -1;
}

int vcow2_decompress_cluster(Vcow2State *s, uint64_t entry)
{
    uint64_t c = entry & s->compressed_offset_mask;
    if (c == s->cluster_cache_offset)
        return 0;
    // The count is of whole sectors from the one holding c, so the data begins skip bytes in. For
    // c 70000 and a count field of 1, two sectors are read and skip is 368.
    int k = (int)((entry >> s->compressed_count_shift) & s->compressed_count_mask) + 1;
    if (bdrv_read_sectors(s->image_file, (int64_t)(c / 512), s->cluster_scratch, k) < 0)
        return -1;
    int skip = (int)(c % 512);
    if (vcow2_decompress_buffer(s->cluster_cache, s->cluster_size, s->cluster_scratch + skip,
                                k * 512 - skip) < 0)
        return -1;
    s->cluster_cache_offset = c;
    return 0;
}

// Reads run by run: each pass asks for all that is left and handles as much as one mapping covers.
// Data comes back decrypted.
int vcow2_read_sync(BlockDevice *bs, int64_t sector, uint8_t *buf, int n)
{
    Vcow2State *s = state_of(bs);
    while (n > 0) {
        int k = n;
        uint64_t h = vcow2_get_cluster_offset(bs, (uint64_t)sector * 512, &k);
        if (h == VCOW2_MAPPING_ERROR)
            return -EIO;   // an unreadable table is not a hole
        int i = (int)(sector & (s->cluster_sectors - 1));
        if (h == 0) {
            if (bs->backing) {
                int k1 = vcow2_clip_to_backing(bs->backing, sector, buf, k);
                if (k1 > 0 && bdrv_read_sectors(bs->backing, sector, buf, k1) < 0)
                    return -EPERM;
            } else {
                memset(buf, 0, (size_t)k * 512);
            }
        } else if (h & OFLAG_COMPRESSED) {
            if (vcow2_decompress_cluster(s, h) < 0)
                return -EPERM;
            memcpy(buf, s->cluster_cache + i * 512, (size_t)k * 512);
        } else {
            if (bdrv_read_bytes(s->image_file, h + (uint64_t)i * 512, buf, k * 512) != k * 512)
                return -EPERM;
            // Only normal clusters are decrypted; compressed ones are copied as they come out of
            // the decompressor.
            if (s->crypt_method == VCOW2_CRYPT_AES)
                vcow2_encrypt_sectors(s, sector, buf, buf, k, 0, &s->decrypt_key);
        }
        n -= k;
        sector += k;
        buf += (size_t)k * 512;
    }
    return 0;
}

// Returns the new entry, flags and count included, or 0 on failure. If the image already owns the
// cluster, nothing is allocated and its offset comes back with OFLAG_COPIED cleared.
uint64_t vcow2_alloc_compressed_cluster_offset(BlockDevice *bs, uint64_t offset, int size)
{
    Vcow2State *s = state_of(bs);
    uint64_t *l2;
    uint64_t l2_offset;
    int index;
    if (!vcow2_get_cluster_table(bs, offset, &l2, &l2_offset, &index))
        return 0;
    uint64_t e = vcow2_be64(l2[index]);
    if (e & OFLAG_COPIED)
        return e & ~OFLAG_COPIED;
    if (e) {
        int64_t len = vcow2_file_length(s);
        Vcow2Metadata meta;
        vcow2_collect_metadata(s, true, &meta);
        bool ok = e & OFLAG_COMPRESSED
                      ? vcow2_compressed_in_file(s, e, len)
                      : vcow2_cluster_in_file(s, e, len) && !meta.hits(e, s->cluster_size);
        if (!ok)
            return 0;   // invariant 3: never free what the entry only claims
        vcow2_free_any_clusters(bs, e, 1);
    }
    int64_t c = vcow2_alloc_bytes(bs, size);
    if (c < 0)
        return 0;
    // Sectors touched beyond the first, as vcow2_decompress_cluster expects: 600 bytes at 70000
    // run from sector 136 into 137, so k is 1.
    uint64_t k = (((uint64_t)c + size - 1) >> 9) - ((uint64_t)c >> 9);
    // OFLAG_COPIED is left out, so a later guest write allocates a new cluster instead of writing
    // over packed data.
    uint64_t entry = (uint64_t)c | OFLAG_COMPRESSED | (k << s->compressed_count_shift);
    l2[index] = vcow2_be64(entry);
    if (bdrv_write_bytes(s->image_file, l2_offset + (uint64_t)index * 8, &l2[index], 8) != 8)
        return 0;
    return entry;
}
