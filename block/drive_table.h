// The drive table: the guest's drives made from the drive-option slots, and
// the lookups the board and the controllers use.
#pragma once
#include "block/block.h"

struct DeviceState;

enum DriveInterface { IF_IDE = 0, IF_SCSI = 1, IF_FLOPPY = 2, IF_PFLASH = 3, IF_MTD = 4,
                      IF_SD = 5, IF_VIRTIO = 6, IF_XEN = 7, IF_COUNT = 8 };
enum DriveMedia { MEDIA_DISK = 0, MEDIA_CDROM = 1 };
enum DriveErrorAction { BLOCK_ERR_REPORT = 0, BLOCK_ERR_IGNORE = 1, BLOCK_ERR_STOP_ENOSPC = 2,
                        BLOCK_ERR_STOP_ANY = 3 };
enum { MAX_DRIVES = 32, DRIVE_SERIAL_SIZE = 21 };

struct DriveEntry {
    BlockDevice *device;
    char *address;                  // "addr" of a virtio drive (owned), or null
    int interface;                  // DriveInterface
    int bus;
    int unit;
    int used;
    int option_slot;                // the drive-option slot it came from
    int error_action;               // DriveErrorAction
    char serial[DRIVE_SERIAL_SIZE]; // all zero when not given
};

extern DriveEntry drive_table[MAX_DRIVES];
extern int drive_count;

// Sets up the drive of one option slot: the entry index; -2 when the drive is
// ignored (already defined, or no file); -1 after a message on stderr.
int drive_setup(int slot, int snapshot, int use_scsi);
int drive_find_index(int interface, int bus, int unit);
int drive_highest_bus(int interface);
const char *drive_serial_of(BlockDevice *bs);
int drive_error_action_of(BlockDevice *bs);
void drive_remove_entry(BlockDevice *bs);
void print_format_name(void *opaque, const char *name);
// Commits every drive's changes into its backing image (the multiplexer's "s").
void drive_commit_all(void);

// The block device of the next drive of that interface on bus 0 (one unit
// counter per interface), or null.
BlockDevice *drive_take_next_of_kind(DeviceState *dev, int interface);
typedef void ScsiAttachFn(DeviceState *controller, BlockDevice *bs, int unit);
// The SCSI bus number that the next adapter to be created takes.
int scsi_next_bus(void);
// Takes the next SCSI bus number and attaches its drives, units 0-6 in order.
void scsi_bus_attach_drives(DeviceState *controller, ScsiAttachFn *attach);

// Empties the table and the take counters (tests).
void drive_table_reset(void);
