// Block devices, image formats and the format registry.
//
// Functions return 0 (or a non-negative count) on success and a negative
// error number on failure: -EPERM (1) generic, -ENOENT no such file or no
// format, -EIO input/output error or outside the device, -EACCES read-only,
// -EBUSY medium locked, -ENODEV no medium, -EINVAL, BLK_ENOTSUP.
#pragma once
#include <cerrno>
#include <cstddef>
#include <cstdint>

#include "runtime/cutils.h"

static_assert(EPERM == 1 && ENOENT == 2 && EIO == 5 && EACCES == 13 && EBUSY == 16 &&
              ENODEV == 19 && EINVAL == 22 && ENOSPC == 28);
enum { BLK_ENOTSUP = -4096 };   // the format cannot do it

enum {
    BLOCK_NAME_SIZE = 32,
    BLOCK_FILE_NAME_SIZE = 1024,
    BLOCK_FORMAT_NAME_SIZE = 16,
    BLOCK_BACKING_NAME_MAX = 258,   // longest backing name an image may record
    BLOCK_BACKING_DEPTH_MAX = 32,   // images in one chain, the top one included
    SECTOR_SIZE = 512,
};

// Open flags of bdrv_open_image.
enum {
    BLK_OPEN_RW = 0x02,
    BLK_OPEN_CREATE = 0x04,
    BLK_OPEN_SNAPSHOT = 0x08,
    BLK_OPEN_PROTOCOL = 0x10,
    BLK_OPEN_NO_CACHE = 0x20,
    BLK_OPEN_WRITE_BACK = 0x40,
    BLK_OPEN_CACHE_MASK = BLK_OPEN_NO_CACHE | BLK_OPEN_WRITE_BACK,
};

enum DiskTranslation { BIOS_ATA_TRANSLATION_AUTO = 0, BIOS_ATA_TRANSLATION_NONE = 1,
                       BIOS_ATA_TRANSLATION_LBA = 2, BIOS_ATA_TRANSLATION_LARGE = 3 };
enum BlockDeviceType { BDRV_TYPE_HD = 0, BDRV_TYPE_CDROM = 1, BDRV_TYPE_FLOPPY = 2 };

struct BlockFormat;
struct BlockRequest;
struct CreationOption;

typedef void BlockCompletion(void *opaque, int ret);
typedef void BlockChangeFn(void *opaque);

struct SnapshotEntry {
    char id[128];              // identifier text
    char tag[256];             // the user's name
    uint32_t vm_state_size;    // bytes of saved VM state
    uint32_t date_seconds;     // wall clock, seconds since 1970
    uint32_t date_nanoseconds;
    uint64_t vm_clock_ns;      // virtual clock at the snapshot
};

struct ImageInfo {
    int32_t cluster_size;      // bytes
    int64_t vm_state_offset;   // bytes
};

struct BlockDevice {
    int64_t sector_count;              // size in 512-byte sectors
    int read_only;                     // 0/1
    int removable;                     // 1 for cdrom and floppy hints
    int locked;                        // 1 while the guest locks the medium
    int encrypted;
    int key_valid;
    BlockChangeFn *change_callback;    // on open, close and key accepted
    void *change_opaque;
    BlockFormat *format;               // null: no medium
    void *format_state;                // state_size bytes, owned
    char file_name[BLOCK_FILE_NAME_SIZE];
    char backing_file_name[BLOCK_FILE_NAME_SIZE];
    char backing_format[BLOCK_FORMAT_NAME_SIZE];
    int temporary;                     // file_name is deleted on close
    int medium_changed;                // read and cleared by the controllers
    BlockDevice *backing;              // owned, unlisted
    uint64_t rd_bytes, wr_bytes, rd_operations, wr_operations;   // async submissions
    int growable;                      // requests past the end allowed
    int buffer_alignment;              // bytes; 512 after open
    int hint_cylinders, hint_heads, hint_sectors;   // 0 = none
    int hint_translation;              // DiskTranslation
    int hint_type;                     // BlockDeviceType
    char name[BLOCK_NAME_SIZE];        // empty for unlisted devices
    BlockDevice *next;                 // device list link
    void *owner;                       // the device model that took this drive
    int probed_raw;                    // raw chosen by probing: sector 0 stays non-image
};

struct BlockFormat {
    const char *name;
    int state_size;
    int (*probe)(const uint8_t *buf, int buf_size, const char *filename);
    int (*probe_device)(const char *filename);
    int (*open)(BlockDevice *bs, const char *filename, int flags);
    int (*read)(BlockDevice *bs, int64_t sector, uint8_t *buf, int n);
    int (*write)(BlockDevice *bs, int64_t sector, const uint8_t *buf, int n);
    void (*close)(BlockDevice *bs);
    int (*create)(const char *filename, CreationOption *options);
    void (*flush)(BlockDevice *bs);
    int (*allocated_range)(BlockDevice *bs, int64_t sector, int n, int *run);
    int (*set_key)(BlockDevice *bs, const char *key);
    int (*empty_image)(BlockDevice *bs);
    BlockRequest *(*submit_read)(BlockDevice *bs, int64_t sector, IoVector *v, int n,
                                 BlockCompletion *cb, void *opaque);
    BlockRequest *(*submit_write)(BlockDevice *bs, int64_t sector, IoVector *v, int n,
                                  BlockCompletion *cb, void *opaque);
    const char *protocol;              // "fat", "nbd"; null for image formats
    int (*set_length)(BlockDevice *bs, int64_t bytes);
    int64_t (*length)(BlockDevice *bs);
    int (*write_compressed)(BlockDevice *bs, int64_t sector, const uint8_t *buf, int n);
    int (*snapshot_take)(BlockDevice *bs, SnapshotEntry *sn);
    int (*snapshot_revert)(BlockDevice *bs, const char *id);
    int (*snapshot_remove)(BlockDevice *bs, const char *id);
    int (*snapshot_list)(BlockDevice *bs, SnapshotEntry **list);
    int (*image_info)(BlockDevice *bs, ImageInfo *info);
    int (*vmstate_write)(BlockDevice *bs, const uint8_t *buf, int64_t pos, int size);
    int (*vmstate_read)(BlockDevice *bs, uint8_t *buf, int64_t pos, int size);
    int (*medium_present)(BlockDevice *bs);
    int (*medium_changed)(BlockDevice *bs);
    int (*eject)(BlockDevice *bs, int eject_flag);
    void (*set_lock)(BlockDevice *bs, int locked);
    int (*device_control)(BlockDevice *bs, unsigned long request, void *buf);
    BlockRequest *(*submit_device_control)(BlockDevice *bs, unsigned long request, void *buf,
                                           BlockCompletion *cb, void *opaque);
    CreationOption *creation_options;
    int (*check)(BlockDevice *bs);
    BlockFormat *next;
};

// Registry.
// Fills the missing I/O kind with its emulation and puts the format first.
void bdrv_register_format(BlockFormat *fmt);
void bdrv_formats_init(void);
BlockFormat *bdrv_format_by_name(const char *name);
void bdrv_for_each_format(void (*fn)(void *opaque, const char *name), void *opaque);
BlockFormat *bdrv_first_format(void);   // then ->next
// The format that the name's prefix selects (raw for plain names), or null.
BlockFormat *bdrv_find_protocol(const char *filename);

// Named devices.
// A zero-filled device; a non-empty name (cut at 31 characters) lists it.
BlockDevice *bdrv_new_device(const char *name);
BlockDevice *bdrv_find_device(const char *name);
void bdrv_for_each_device(void (*fn)(void *opaque, BlockDevice *bs), void *opaque);
BlockDevice *bdrv_first_device(void);   // then ->next
const char *bdrv_device_name(BlockDevice *bs);

// Opening and closing. bdrv_open_image: 0, -ENOENT (no file or no format),
// -EINVAL (a name too long for its field), BLK_ENOTSUP (no overlay format
// for BLK_OPEN_SNAPSHOT), or the format's error.
int bdrv_open_image(BlockDevice *bs, const char *filename, int flags, BlockFormat *fmt);
int bdrv_open(BlockDevice *bs, const char *filename, int flags);
// An unlisted, growable device opened as a plain protocol file; *out is null on failure.
int bdrv_open_protocol_file(BlockDevice **out, const char *filename, int flags);
void bdrv_close_image(BlockDevice *bs);
void bdrv_destroy_device(BlockDevice *bs);
int bdrv_create_image(BlockFormat *fmt, const char *filename, CreationOption *options);
int bdrv_check_image(BlockDevice *bs);
// Copies the allocated sectors into the backing image, then empties this one.
// -ENODEV, -EACCES, BLK_ENOTSUP (no backing image), -EIO.
int bdrv_commit_backing(BlockDevice *bs);
void bdrv_on_change(BlockDevice *bs, BlockChangeFn *cb, void *opaque);

// Encryption keys.
int bdrv_read_only(BlockDevice *bs);
int bdrv_encrypted(BlockDevice *bs);
int bdrv_needs_key(BlockDevice *bs);
const char *bdrv_encrypted_file_name(BlockDevice *bs);
int bdrv_apply_key(BlockDevice *bs, const char *key);

// Names. bdrv_combine_path returns 0, or -EINVAL when the result did not fit
// (dest then holds the cut text).
int bdrv_combine_path(char *dest, int size, const char *base, const char *relative);
int bdrv_path_is_absolute(const char *name);
int bdrv_is_host_drive_name(const char *name);
// A new empty file "vex..." in $TMPDIR (else the system's folder), mode 0600;
// 0 or -errno. The buffer holds BLOCK_FILE_NAME_SIZE bytes.
int bdrv_temp_file_name(char *out, int size);
