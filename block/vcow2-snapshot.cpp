// vcow2 snapshots: the table in the file, take, revert, remove and list;
// and the VM state area past the end of the virtual disk.
#include "block/block_io.h"
#include "block/vcow2.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Keeps the image's snapshots in an array that mirrors a table in the file. A snapshot is a copy
// of the L1 table plus one more reference on what that table reaches: take raises the counts,
// remove lowers them, and revert lowers them for the current table and raises them for the one put
// in its place. Opening the image fills the array; take and remove change it and then have the
// file's table rewritten. The VM state functions stand apart and use the device's ordinary byte
// reads and writes at offsets past the virtual disk.
static Vcow2State *state_of(BlockDevice *bs)
{
    return static_cast<Vcow2State *>(bs->format_state);
}

// Fixed part of a table entry, big-endian in the file. Extra data, id and tag follow without
// terminators, and the next entry starts at a multiple of 8: with id "1" and tag "base" an entry
// takes 45 bytes and the next begins at 48.
struct SnapshotHead {
    uint64_t l1_table_offset;
    uint32_t l1_size;
    uint16_t id_size;
    uint16_t tag_size;
    uint32_t date_seconds;
    uint32_t date_nanoseconds;
    uint64_t vm_clock_ns;
    uint32_t vm_state_size;
    uint32_t extra_data_size;
} __attribute__((packed));
static_assert(sizeof(SnapshotHead) == 40);

static void free_snapshot(Vcow2Snapshot *sn)
{
    mem_free(sn->id);
    mem_free(sn->tag);
    sn->id = sn->tag = nullptr;
}

void vcow2_free_snapshots(BlockDevice *bs)
{
    Vcow2State *s = state_of(bs);
    // The array can still be null while the count is set, because vcow2_open takes the count from
    // the header long before the table is read.
    for (int i = 0; s->snapshots && i < s->snapshot_count; i++)
        free_snapshot(&s->snapshots[i]);
    mem_free(s->snapshots);
    s->snapshots = nullptr;
    s->snapshot_count = 0;
}

// Reads past the end of the file would only give zeros: they fail here.
static bool inside(uint64_t offset, uint64_t len, int64_t file_length)
{
    return file_length >= 0 && offset <= (uint64_t)file_length &&
           len <= (uint64_t)file_length - offset;
}

static char *read_text(BlockDevice *file, uint64_t offset, int len, int64_t file_length)
{
    if (!inside(offset, (uint64_t)len, file_length))
        return nullptr;
    char *t = static_cast<char *>(mem_alloc((size_t)len + 1));
    if (bdrv_read_bytes(file, (int64_t)offset, t, len) != len) {
        mem_free(t);
        return nullptr;
    }
    t[len] = '\0';
    return t;
}

int vcow2_read_snapshots(BlockDevice *bs)
{
    Vcow2State *s = state_of(bs);
    if (s->snapshot_count == 0) {
        s->snapshots = nullptr;
        s->snapshot_table_size = 0;
        return 0;
    }
    s->snapshots = mem_new_zeroed<Vcow2Snapshot>(s->snapshot_count);
    uint64_t p = s->snapshot_table_offset;
    int64_t file_length = vcow2_file_length(s);
    for (int i = 0; i < s->snapshot_count; i++) {
        Vcow2Snapshot *sn = &s->snapshots[i];
        SnapshotHead h;
        p = (p + 7) & ~7ull;
        if (!inside(p, sizeof(h), file_length) ||
            bdrv_read_bytes(s->image_file, (int64_t)p, &h, sizeof(h)) != (int)sizeof(h))
            goto fail;
        p += sizeof(h);
        sn->l1_table_offset = vcow2_be64(h.l1_table_offset);
        // A stored size above INT_MAX turns negative here and is refused below.
        sn->l1_size = (int)vcow2_be32(h.l1_size);
        sn->vm_state_size = vcow2_be32(h.vm_state_size);
        sn->date_seconds = vcow2_be32(h.date_seconds);
        sn->date_nanoseconds = vcow2_be32(h.date_nanoseconds);
        sn->vm_clock_ns = vcow2_be64(h.vm_clock_ns);
        // Extra data is stepped over unread. Its length is not checked here; the read of the id
        // finds out whether p is still inside the file.
        p += vcow2_be32(h.extra_data_size);
        int id_size = vcow2_be16(h.id_size), tag_size = vcow2_be16(h.tag_size);
        // A snapshot table whose L1 size the tables cannot hold is not ours to walk.
        if (sn->l1_size < 0 || sn->l1_size > (INT_MAX - 511) / 8)
            goto fail;
        sn->id = read_text(s->image_file, p, id_size, file_length);
        if (!sn->id)
            goto fail;
        p += id_size;
        sn->tag = read_text(s->image_file, p, tag_size, file_length);
        if (!sn->tag)
            goto fail;
        p += tag_size;
    }
    if (p - s->snapshot_table_offset > INT_MAX)
        goto fail;
    s->snapshot_table_size = (int)(p - s->snapshot_table_offset);
    return 0;
fail:
    vcow2_free_snapshots(bs);
    return -EPERM;
}

int vcow2_write_snapshots(BlockDevice *bs)
{
    Vcow2State *s = state_of(bs);
    int64_t size = 0;
    // The size is summed as if the table began at 0, which works because clusters start at
    // multiples of 8 and the padding falls the same. Entries with 5 and 6 bytes of text give 45,
    // padded to 48, plus 46, so 94.
    for (int i = 0; i < s->snapshot_count; i++)
        size = ((size + 7) & ~7ll) + (int64_t)sizeof(SnapshotHead) + strlen(s->snapshots[i].id) +
               strlen(s->snapshots[i].tag);
    int64_t table;
    if (size > 0) {
        table = vcow2_alloc_clusters(bs, size);
        if (table < 0)
            return -EPERM;
    } else {
        // Without snapshots nothing is allocated or written. The offset is a mere placeholder: a
        // count of 0 keeps vcow2_read_snapshots from following it.
        table = (int64_t)(s->next_free_cluster << s->cluster_bits);
    }
    uint64_t p = (uint64_t)table;
    for (int i = 0; i < s->snapshot_count; i++) {
        Vcow2Snapshot *sn = &s->snapshots[i];
        int id_size = (int)strlen(sn->id), tag_size = (int)strlen(sn->tag);
        SnapshotHead h = {};
        h.l1_table_offset = vcow2_be64(sn->l1_table_offset);
        h.l1_size = vcow2_be32((uint32_t)sn->l1_size);
        h.id_size = vcow2_be16((uint16_t)id_size);
        h.tag_size = vcow2_be16((uint16_t)tag_size);
        h.date_seconds = vcow2_be32(sn->date_seconds);
        h.date_nanoseconds = vcow2_be32(sn->date_nanoseconds);
        h.vm_clock_ns = vcow2_be64(sn->vm_clock_ns);
        h.vm_state_size = vcow2_be32(sn->vm_state_size);
        p = (p + 7) & ~7ull;
        if (bdrv_write_bytes(s->image_file, (int64_t)p, &h, sizeof(h)) != (int)sizeof(h))
            return -EPERM;
        p += sizeof(h);
        if (bdrv_write_bytes(s->image_file, (int64_t)p, sn->id, id_size) != id_size)
            return -EPERM;
        p += id_size;
        if (bdrv_write_bytes(s->image_file, (int64_t)p, sn->tag, tag_size) != tag_size)
            return -EPERM;
        p += tag_size;
    }
    uint64_t be_table = vcow2_be64((uint64_t)table);
    uint32_t be_count = vcow2_be32((uint32_t)s->snapshot_count);
    if (bdrv_write_bytes(s->image_file, 64, &be_table, 8) != 8 ||
        bdrv_write_bytes(s->image_file, 60, &be_count, 4) != 4)
        return -EPERM;
    // The old table is freed once the header names the new one. Freed earlier, its clusters could
    // be reused while the header still pointed at them.
    if (s->snapshot_table_size > 0)
        vcow2_free_clusters(bs, s->snapshot_table_offset, s->snapshot_table_size);
    s->snapshot_table_offset = (uint64_t)table;
    s->snapshot_table_size = (int)size;
    return 0;
}

// Ids are searched through the whole array before tags. If one snapshot has the tag "3" and
// another the id "3", the text "3" finds the second.
static int find_snapshot(Vcow2State *s, const char *text)
{
    for (int i = 0; i < s->snapshot_count; i++)
        if (!strcmp(s->snapshots[i].id, text))
            return i;
    for (int i = 0; i < s->snapshot_count; i++)
        if (!strcmp(s->snapshots[i].tag, text))
            return i;
    return -ENOENT;
}

int vcow2_snapshot_take(BlockDevice *bs, SnapshotEntry *e)
{
    Vcow2State *s = state_of(bs);
    // An empty id is replaced by the highest number in use plus one, and the caller sees it in e.
    // Ids that do not start with a number count as 0: "1", "7" and "base" give "8".
    if (e->id[0] == '\0') {
        int32_t max = 0;
        for (int i = 0; i < s->snapshot_count; i++) {
            int32_t v = (int32_t)strtoul(s->snapshots[i].id, nullptr, 10);
            if (v > max)
                max = v;
        }
        snprintf(e->id, sizeof(e->id), "%d", max + 1);
    }
    for (int i = 0; i < s->snapshot_count; i++)
        if (!strcmp(s->snapshots[i].id, e->id))
            return -ENOENT;

    // sn owns its two texts until it is copied into the grown array. From then on the array's slot
    // owns them, so the two failure paths free different places.
    Vcow2Snapshot sn = {};
    sn.id = text_dup(e->id);
    sn.tag = text_dup(e->tag);
    sn.vm_state_size = e->vm_state_size;
    sn.date_seconds = e->date_seconds;
    sn.date_nanoseconds = e->date_nanoseconds;
    sn.vm_clock_ns = e->vm_clock_ns;

    if (vcow2_update_snapshot_refcount(bs, s->l1_table_offset, s->l1_size, 1) < 0)
        goto fail;
    {
        int bytes = s->l1_size * 8;
        int64_t t = vcow2_alloc_clusters(bs, bytes > 0 ? bytes : 8);
        if (t < 0)
            goto fail;
        sn.l1_table_offset = (uint64_t)t;
        sn.l1_size = s->l1_size;
        uint64_t *be = static_cast<uint64_t *>(mem_alloc((size_t)bytes + 8));
        for (int i = 0; i < s->l1_size; i++)
            be[i] = vcow2_be64(s->l1_table[i]);
        int w = bdrv_write_bytes(s->image_file, t, be, bytes);
        mem_free(be);
        if (w != bytes)
            goto fail;
    }
    {
        Vcow2Snapshot *grown = mem_new_zeroed<Vcow2Snapshot>(s->snapshot_count + 1);
        if (s->snapshot_count)
            memcpy(grown, s->snapshots, sizeof(Vcow2Snapshot) * s->snapshot_count);
        grown[s->snapshot_count] = sn;
        // The array's memory alone is freed: the entries were copied with their text pointers,
        // which the grown array now holds.
        mem_free(s->snapshots);
        s->snapshots = grown;
        s->snapshot_count++;
    }
    if (vcow2_write_snapshots(bs) < 0) {
        // The header still names the old table: so does the array.
        s->snapshot_count--;
        free_snapshot(&s->snapshots[s->snapshot_count]);
        return -EPERM;
    }
    return 0;
fail:
    free_snapshot(&sn);
    return -EPERM;
}

// Nothing is changed until the snapshot's table has been read and checked. Then the current
// table's references are dropped, the table is grown if needed, the snapshot's entries are written
// over it in place, and references are taken for the new contents. The snapshot keeps its own L1
// copy and can be reverted to again.
int vcow2_snapshot_revert(BlockDevice *bs, const char *text)
{
    Vcow2State *s = state_of(bs);
    int i = find_snapshot(s, text);
    if (i < 0)
        return i;
    Vcow2Snapshot *sn = &s->snapshots[i];
    int new_size = sn->l1_size;
    int new_bytes = new_size * 8;
    // Read first: a table that cannot be read then leaves the counts alone.
    uint8_t *entries = static_cast<uint8_t *>(mem_alloc_zeroed((size_t)new_bytes + 8));
    int ret = -EIO;
    if (new_size < s->l1_vmstate_index ||
        bdrv_read_bytes(s->image_file, (int64_t)sn->l1_table_offset, entries, new_bytes) !=
            new_bytes)
        goto out;
    {
        // These entries become the current table's: each must name an L2
        // table inside the file that is none of the image's other tables.
        int64_t file_length = vcow2_file_length(s);
        Vcow2Metadata tables;
        vcow2_collect_metadata(s, false, &tables);
        for (int k = 0; k < new_size; k++) {
            uint64_t t;
            memcpy(&t, entries + 8 * k, 8);
            t = vcow2_be64(t) & ~OFLAG_COPIED;
            if (t && (!vcow2_cluster_in_file(s, t, file_length) ||
                      t + s->cluster_size > (uint64_t)file_length ||
                      tables.hits(t, s->cluster_size)))
                goto out;
        }
    }
    if (vcow2_update_snapshot_refcount(bs, s->l1_table_offset, s->l1_size, -1) < 0)
        goto out;
    if (vcow2_grow_l1_table(bs, new_size) < 0)
        goto out;
    {
        // Read after the growth, so this is the table's present length. With 10 entries now and 4
        // in the snapshot, 80 bytes are written: 32 of entries and 48 of zeros.
        int old_size = s->l1_size;
        int old_bytes = old_size * 8;
        int write_bytes = new_bytes > old_bytes ? new_bytes : old_bytes;
        uint8_t *image = static_cast<uint8_t *>(mem_alloc_zeroed((size_t)write_bytes + 8));
        memcpy(image, entries, new_bytes);
        // A shorter table leaves no stale entries past its end, and the
        // header tells its new length.
        int w = bdrv_write_bytes(s->image_file, (int64_t)s->l1_table_offset, image, write_bytes);
        if (w == write_bytes && new_size < old_size) {
            uint32_t be_size = vcow2_be32((uint32_t)new_size);
            if (bdrv_write_bytes(s->image_file, 36, &be_size, 4) != 4)
                w = -EIO;
        }
        mem_free(image);
        if (w != write_bytes)
            goto out;
        if (new_size < old_size) {
            int64_t cs = s->cluster_size;
            // Table lengths in whole clusters, rounded up. With 512-byte clusters, going from 200
            // entries to 70 means 1600 bytes against 560, so 4 clusters against 2, and the last
            // two are freed.
            int64_t keep = (new_bytes + cs - 1) / cs, had = (old_bytes + cs - 1) / cs;
            if (had > keep)
                vcow2_free_clusters(bs, s->l1_table_offset + keep * cs, (had - keep) * cs);
            memset(s->l1_table, 0, (size_t)old_bytes);
        }
        s->l1_size = new_size;
        memcpy(s->l1_table, entries, new_bytes);
        for (int k = 0; k < new_size; k++)
            s->l1_table[k] = vcow2_be64(s->l1_table[k]);
    }
    if (vcow2_update_snapshot_refcount(bs, s->l1_table_offset, s->l1_size, 1) < 0)
        goto out;
    ret = 0;
out:
    // Tables the walks freed may come back at the same offsets with new contents.
    vcow2_l2_cache_reset(s);
    s->cluster_cache_offset = ~0ull;
    mem_free(entries);
    return ret;
}

int vcow2_snapshot_remove(BlockDevice *bs, const char *text)
{
    Vcow2State *s = state_of(bs);
    int i = find_snapshot(s, text);
    if (i < 0)
        return i;
    Vcow2Snapshot *sn = &s->snapshots[i];
    // The first walk drops the snapshot's references. The second goes over the current table with
    // a change of 0, and must come after it, when the counts of shared clusters have already
    // fallen.
    int ret = vcow2_update_snapshot_refcount(bs, sn->l1_table_offset, sn->l1_size, -1);
    if (ret < 0)
        return ret;
    ret = vcow2_update_snapshot_refcount(bs, s->l1_table_offset, s->l1_size, 0);
    if (ret < 0)
        return ret;
    if (sn->l1_size > 0)
        vcow2_free_clusters(bs, sn->l1_table_offset, (int64_t)sn->l1_size * 8);
    vcow2_l2_cache_reset(s);
    s->cluster_cache_offset = ~0ull;
    // The texts go before the move, because afterwards sn is the next snapshot. Removing index 1
    // of 4 moves two entries down.
    free_snapshot(sn);
    memmove(sn, sn + 1, sizeof(Vcow2Snapshot) * (s->snapshot_count - i - 1));
    s->snapshot_count--;
    if (vcow2_write_snapshots(bs) < 0)
        return -EPERM;
    return 0;
}

// Returns the number of entries and hands the new array to the caller; without snapshots it
// returns 0 and a null list. Texts too long for an entry's fields are cut.
int vcow2_snapshot_list(BlockDevice *bs, SnapshotEntry **list)
{
    Vcow2State *s = state_of(bs);
    if (s->snapshot_count == 0) {
        *list = nullptr;
        return 0;
    }
    SnapshotEntry *out = mem_new_zeroed<SnapshotEntry>(s->snapshot_count);
    for (int i = 0; i < s->snapshot_count; i++) {
        Vcow2Snapshot *sn = &s->snapshots[i];
        text_copy_bounded(out[i].id, sizeof(out[i].id), sn->id);
        text_copy_bounded(out[i].tag, sizeof(out[i].tag), sn->tag);
        out[i].vm_state_size = sn->vm_state_size;
        out[i].date_seconds = sn->date_seconds;
        out[i].date_nanoseconds = sn->date_nanoseconds;
        out[i].vm_clock_ns = sn->vm_clock_ns;
    }
    *list = out;
    return s->snapshot_count;
}

static int64_t vmstate_base(Vcow2State *s)
{
    return (int64_t)s->l1_vmstate_index << (s->cluster_bits + s->l2_bits);
}

int vcow2_vmstate_write(BlockDevice *bs, const uint8_t *buf, int64_t pos, int size)
{
    Vcow2State *s = state_of(bs);
    // The area lies beyond the disk's end, so the device is made growable for this one call. The
    // old setting is put back whether or not the write succeeds.
    int growable = bs->growable;
    bs->growable = 1;
    int ret = bdrv_write_bytes(bs, vmstate_base(s) + pos, buf, size);
    bs->growable = growable;
    // A lost VM state must not pass for a saved one.
    return ret < 0 ? ret : size;
}

int vcow2_vmstate_read(BlockDevice *bs, uint8_t *buf, int64_t pos, int size)
{
    Vcow2State *s = state_of(bs);
    int growable = bs->growable;
    bs->growable = 1;
    int ret = bdrv_read_bytes(bs, vmstate_base(s) + pos, buf, size);
    bs->growable = growable;
    return ret;
}
