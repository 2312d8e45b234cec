// SCSI targets: the operation record a host adapter holds for each target,
// and the disk / CD-ROM target that turns command blocks into block I/O.
#pragma once
#include <cstdint>

struct BlockDevice;
struct ScsiTarget;

// reason SCSI_REASON_DONE: the command is over, arg is the SCSI status;
// SCSI_REASON_DATA: arg bytes are ready in the buffer (to the initiator) or
// wanted there (from it); 0 bytes follow a failed read.
typedef void ScsiCompletion(void *opaque, int reason, uint32_t tag, uint32_t arg);

enum { SCSI_REASON_DONE = 0, SCSI_REASON_DATA = 1 };
enum { SCSI_STATUS_GOOD = 0, SCSI_STATUS_CHECK_CONDITION = 2 };
enum { SENSE_NO_SENSE = 0, SENSE_NOT_READY = 2, SENSE_HARDWARE_ERROR = 4, SENSE_ILLEGAL_REQUEST = 5 };
constexpr uint32_t SCSI_REQUEST_BUFFER_SIZE = 131072;

struct ScsiTarget {
    void *state;
    void (*destroy)(ScsiTarget *t);
    // > 0: that many bytes go to the initiator; < 0: minus that many come
    // from it; 0: the command has completed already.
    int32_t (*send_command)(ScsiTarget *t, uint32_t tag, const uint8_t *cmd, int lun);
    void (*read_data)(ScsiTarget *t, uint32_t tag);
    int (*write_data)(ScsiTarget *t, uint32_t tag);   // 0, or 1 for an unknown tag
    void (*cancel_io)(ScsiTarget *t, uint32_t tag);   // no completion follows
    uint8_t *(*get_buf)(ScsiTarget *t, uint32_t tag); // null for an unknown tag
};

// A CD-ROM target (2048-byte blocks) for a cdrom type hint, else a disk.
ScsiTarget *scsi_disk_create(BlockDevice *bs, int tcq, ScsiCompletion *cb, void *opaque);
// No pass-through on this host: always null.
ScsiTarget *scsi_passthrough_create(BlockDevice *bs, int tcq, ScsiCompletion *cb, void *opaque);
