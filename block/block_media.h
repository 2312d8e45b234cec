// Hints for the hardware models, media state, snapshot and VM-state dispatch,
// and the printers behind the monitor's block information.
#pragma once
#include "block/block.h"

struct MonitorSink;

void bdrv_store_chs_hint(BlockDevice *bs, int cyls, int heads, int secs);
void bdrv_store_type_hint(BlockDevice *bs, int type);
void bdrv_store_translation_hint(BlockDevice *bs, int translation);
void bdrv_geometry_hint(BlockDevice *bs, int *cyls, int *heads, int *secs);
int bdrv_type_hint(BlockDevice *bs);
int bdrv_translation_hint(BlockDevice *bs);
int bdrv_removable(BlockDevice *bs);
int bdrv_medium_locked(BlockDevice *bs);
// 0 and the table's geometry, or -1 when sector 0 has none that fits.
int bdrv_guess_chs_from_mbr(BlockDevice *bs, int *cyls, int *heads, int *secs);
// The stored hint, else a guess (from the partition table, else from the size)
// that becomes the hint.
void bdrv_choose_chs(BlockDevice *bs, int *cyls, int *heads, int *secs);

void bdrv_sector_count(BlockDevice *bs, uint64_t *count);
int64_t bdrv_length_bytes(BlockDevice *bs);
int bdrv_set_length(BlockDevice *bs, int64_t bytes);
int bdrv_allocated_range(BlockDevice *bs, int64_t sector, int n, int *run);

int bdrv_medium_present(BlockDevice *bs);
// The change since the last call (and clears it).
int bdrv_consume_medium_change(BlockDevice *bs);
void bdrv_set_medium_lock(BlockDevice *bs, int locked);
// -EBUSY while locked; with eject set the image is closed.
int bdrv_eject_medium(BlockDevice *bs, int eject_flag);
int bdrv_device_control(BlockDevice *bs, unsigned long request, void *buf);
BlockRequest *bdrv_submit_device_control(BlockDevice *bs, unsigned long request, void *buf,
                                         BlockCompletion *cb, void *opaque);

// 1 when the image's format can hold snapshots and a VM state, else 0.
int bdrv_can_snapshot(BlockDevice *bs);
// -ENODEV without medium, BLK_ENOTSUP when the format has no snapshots.
int bdrv_snapshot_take(BlockDevice *bs, SnapshotEntry *sn);
int bdrv_snapshot_revert(BlockDevice *bs, const char *id);
int bdrv_snapshot_remove(BlockDevice *bs, const char *id);
// The entry count; *list is allocated by the format and freed by the caller.
int bdrv_snapshot_list(BlockDevice *bs, SnapshotEntry **list);
int bdrv_vmstate_write(BlockDevice *bs, const uint8_t *buf, int64_t pos, int size);
int bdrv_vmstate_read(BlockDevice *bs, uint8_t *buf, int64_t pos, int size);
int bdrv_image_info(BlockDevice *bs, ImageInfo *info);

void bdrv_backing_file_name(BlockDevice *bs, char *buf, int size);
void bdrv_format_name(BlockDevice *bs, char *buf, int size);
// "999", "1.0K", "10K", "5.0T", "2000T".
char *bdrv_format_size(char *buf, int size, int64_t bytes);
// One line of the snapshot table; a null entry gives the header.
char *bdrv_snapshot_format_line(char *buf, int size, const SnapshotEntry *sn);
void bdrv_print_devices(MonitorSink *mon);
void bdrv_print_stats(MonitorSink *mon);
