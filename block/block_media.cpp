// Geometry and type hints, media state, and snapshot and VM-state dispatch.
#include "block/block_media.h"
#include "block/block_io.h"

#include <cstring>

// Answers questions about a BlockDevice from its own fields or hands them to its BlockFormat,
// whose slots may be null. A null format stands for a drive without medium and is tested before a
// slot is looked up. Where a slot is missing, the length, allocation, presence, change and eject
// calls fall back on a default or on the device's fields, while resize, control, snapshot and
// VM-state calls refuse. bdrv_choose_chs does more: it weighs the stored hint, the partition table
// and the device size, then stores its result so that later calls skip the guess.
void bdrv_store_chs_hint(BlockDevice *bs, int cyls, int heads, int secs)
{
    bs->hint_cylinders = cyls;
    bs->hint_heads = heads;
    bs->hint_sectors = secs;
}

void bdrv_store_type_hint(BlockDevice *bs, int type)
{
    bs->hint_type = type;
    // Recomputed on each call, so storing another type later clears the flag again.
    bs->removable = type == BDRV_TYPE_CDROM || type == BDRV_TYPE_FLOPPY;
}

void bdrv_store_translation_hint(BlockDevice *bs, int translation)
{
    bs->hint_translation = translation;
}

void bdrv_geometry_hint(BlockDevice *bs, int *cyls, int *heads, int *secs)
{
    *cyls = bs->hint_cylinders;
    *heads = bs->hint_heads;
    *secs = bs->hint_sectors;
}

int bdrv_type_hint(BlockDevice *bs) { return bs->hint_type; }
int bdrv_translation_hint(BlockDevice *bs) { return bs->hint_translation; }
int bdrv_removable(BlockDevice *bs) { return bs->removable; }
int bdrv_medium_locked(BlockDevice *bs) { return bs->locked; }

int64_t bdrv_length_bytes(BlockDevice *bs)
{
    if (!bs->format)
        return -ENODEV;
    if (bs->format->length)
        return bs->format->length(bs);
    return bs->sector_count * SECTOR_SIZE;
}

void bdrv_sector_count(BlockDevice *bs, uint64_t *count)
{
    // A negative length becomes a count of 0, so callers cannot tell a missing medium from an
    // empty one. A partial last sector is dropped: 1300 bytes give 2 sectors.
    int64_t len = bdrv_length_bytes(bs);
    *count = len < 0 ? 0 : (uint64_t)len / SECTOR_SIZE;
}

int bdrv_set_length(BlockDevice *bs, int64_t bytes)
{
    if (!bs->format)
        return -ENODEV;
    if (!bs->format->set_length)
        return BLK_ENOTSUP;
    return bs->format->set_length(bs, bytes);
}

int bdrv_allocated_range(BlockDevice *bs, int64_t sector, int n, int *run)
{
    if (bs->format && bs->format->allocated_range)
        return bs->format->allocated_range(bs, sector, n, run);
    // Without a slot the device counts as fully allocated up to its end; 0 with an empty run means
    // there is nothing at or past it.
    if (sector >= bs->sector_count) {
        *run = 0;
        return 0;
    }
    // The run is cut at the end of the device: sector 95 of 100 with n = 8 gives 5. The narrowing
    // to int happens only when left is below n, so it cannot overflow.
    int64_t left = bs->sector_count - sector;
    *run = left < n ? (int)left : n;
    return 1;
}

int bdrv_guess_chs_from_mbr(BlockDevice *bs, int *cyls, int *heads, int *secs)
{
    uint8_t buf[SECTOR_SIZE];
    if (!bs->format || bdrv_check_range(bs, 0, 1) < 0 || bs->format->read(bs, 0, buf, 1) < 0)
        return -1;
    // Without the boot signature in its last two bytes the sector is no partition table. The
    // outputs stay unset on every -1 return.
    if (buf[510] != 0x55 || buf[511] != 0xAA)
        return -1;
    uint64_t total;
    bdrv_sector_count(bs, &total);
    for (int i = 0; i < 4; i++) {
        const uint8_t *e = buf + 0x1BE + 16 * i;
        uint32_t count = e[12] | e[13] << 8 | e[14] << 16 | (uint32_t)e[15] << 24;
        // The low six bits hold the sector; the upper two belong to the cylinder number.
        int end_head = e[5], end_sector = e[6] & 0x3F;
        if (count == 0 || end_head == 0 || end_sector == 0)
            continue;
        // Heads count from 0 and sectors from 1, hence the + 1 on one of them. The cylinders come
        // from the device size, not from the entry: end head 15 and sector 63 on 2097152 sectors
        // give 2097152 / 1008 = 2080.
        int h = end_head + 1, s = end_sector;
        uint64_t c = total / (uint64_t)(h * s);
        // An entry whose geometry gives no cylinder or too many is passed over, and the next one
        // gets its turn.
        if (c >= 1 && c <= 16383) {
            *cyls = (int)c;
            *heads = h;
            *secs = s;
            return 0;
        }
    }
    return -1;
}

void bdrv_choose_chs(BlockDevice *bs, int *pcyls, int *pheads, int *psecs)
{
    // The cylinder count alone decides whether a hint exists; 0 means none.
    if (bs->hint_cylinders != 0) {
        bdrv_geometry_hint(bs, pcyls, pheads, psecs);
        return;
    }
    int cyls, heads, secs;
    int ret = bdrv_guess_chs_from_mbr(bs, &cyls, &heads, &secs);
    // ret has to be tested first, because heads is unset after a failed guess. A table with more
    // than 16 heads describes a translated geometry and is not used directly.
    if (ret == 0 && heads <= 16) {
        if (bs->hint_translation == BIOS_ATA_TRANSLATION_AUTO)
            bs->hint_translation = BIOS_ATA_TRANSLATION_NONE;
    } else {
        uint64_t total;
        bdrv_sector_count(bs, &total);
        uint64_t c = total / (16 * 63);
        c = c < 2 ? 2 : c > 16383 ? 16383 : c;
        // Reached with ret == 0 only when the table had over 16 heads. 8388608 sectors give c =
        // 8322 and 133152 cylinder-head pairs, so LBA; half that size gives 66576, so LARGE.
        if (ret == 0 && bs->hint_translation == BIOS_ATA_TRANSLATION_AUTO)
            bs->hint_translation = c * 16 > 131072 ? BIOS_ATA_TRANSLATION_LBA
                                                   : BIOS_ATA_TRANSLATION_LARGE;
        cyls = (int)c;
        heads = 16;
        secs = 63;
    }
    bdrv_store_chs_hint(bs, cyls, heads, secs);
    *pcyls = cyls;
    *pheads = heads;
    *psecs = secs;
}

int bdrv_medium_present(BlockDevice *bs)
{
    if (!bs->format)
        return 0;
    if (bs->format->medium_present)
        return bs->format->medium_present(bs);
    return 1;
}

int bdrv_consume_medium_change(BlockDevice *bs)
{
    int ret = BLK_ENOTSUP;
    if (bs->format && bs->format->medium_changed)
        ret = bs->format->medium_changed(bs);
    // The device's own flag answers only when the format cannot tell.
    if (ret == BLK_ENOTSUP)
        ret = bs->medium_changed;
    // Cleared even when the format answered, so the same change is not reported again from the
    // flag.
    bs->medium_changed = 0;
    return ret;
}

void bdrv_set_medium_lock(BlockDevice *bs, int locked)
{
    // Recorded whether or not the format has a lock slot, since bdrv_eject_medium checks this
    // field.
    bs->locked = locked;
    if (bs->format && bs->format->set_lock)
        bs->format->set_lock(bs, locked);
}

int bdrv_eject_medium(BlockDevice *bs, int eject_flag)
{
    if (bs->locked)
        return -EBUSY;
    int ret = BLK_ENOTSUP;
    if (bs->format && bs->format->eject)
        ret = bs->format->eject(bs, eject_flag);
    // Success and real errors from the format both end here; only "not supported" goes on to the
    // emulated eject.
    if (ret != BLK_ENOTSUP)
        return ret;
    if (eject_flag)
        bdrv_close_image(bs);
    return 0;
}

int bdrv_device_control(BlockDevice *bs, unsigned long request, void *buf)
{
    // Unlike the snapshot calls, a missing medium also gives BLK_ENOTSUP here.
    if (!bs->format || !bs->format->device_control)
        return BLK_ENOTSUP;
    return bs->format->device_control(bs, request, buf);
}

BlockRequest *bdrv_submit_device_control(BlockDevice *bs, unsigned long request, void *buf,
                                         BlockCompletion *cb, void *opaque)
{
    // Null means that nothing was submitted, and cb is not called from here.
    if (!bs->format || !bs->format->submit_device_control)
        return nullptr;
    return bs->format->submit_device_control(bs, request, buf, cb, opaque);
}

// The dispatch rule: no medium, then no slot.
#define DISPATCH(slot, ...)                                                                     \
    do {                                                                                        \
        if (!bs->format)                                                                        \
            return -ENODEV;                                                                     \
        if (!bs->format->slot)                                                                  \
            return BLK_ENOTSUP;                                                                 \
        return bs->format->slot(__VA_ARGS__);                                                   \
    } while (0)

int bdrv_can_snapshot(BlockDevice *bs)
{
    const BlockFormat *f = bs->format;
    // Revert and remove are not part of the test, so those calls can still return BLK_ENOTSUP when
    // this gives 1.
    return f && f->snapshot_take && f->snapshot_list && f->vmstate_write && f->vmstate_read;
}

// DISPATCH returns from the enclosing function and uses the name bs itself, so the device
// parameter must keep that name.
int bdrv_snapshot_take(BlockDevice *bs, SnapshotEntry *sn) { DISPATCH(snapshot_take, bs, sn); }
int bdrv_snapshot_revert(BlockDevice *bs, const char *id) { DISPATCH(snapshot_revert, bs, id); }
int bdrv_snapshot_remove(BlockDevice *bs, const char *id) { DISPATCH(snapshot_remove, bs, id); }
int bdrv_snapshot_list(BlockDevice *bs, SnapshotEntry **list) { DISPATCH(snapshot_list, bs, list); }

int bdrv_vmstate_write(BlockDevice *bs, const uint8_t *buf, int64_t pos, int size)
{
    DISPATCH(vmstate_write, bs, buf, pos, size);
}

int bdrv_vmstate_read(BlockDevice *bs, uint8_t *buf, int64_t pos, int size)
{
    DISPATCH(vmstate_read, bs, buf, pos, size);
}

int bdrv_image_info(BlockDevice *bs, ImageInfo *info)
{
    if (!bs->format)
        return -ENODEV;
    if (!bs->format->image_info)
        return BLK_ENOTSUP;
    // Cleared before the call so that fields the format leaves alone read as zero. On the two
    // refusals above, info is untouched.
    memset(info, 0, sizeof(*info));
    return bs->format->image_info(bs, info);
}

void bdrv_backing_file_name(BlockDevice *bs, char *buf, int size)
{
    text_copy_bounded(buf, size, bs->backing ? bs->backing_file_name : "");
}

void bdrv_format_name(BlockDevice *bs, char *buf, int size)
{
    text_copy_bounded(buf, size, bs->format ? bs->format->name : "");
}
