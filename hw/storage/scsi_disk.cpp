// SCSI disk and CD-ROM target over one block device.
#include "hw/storage/scsi_disk.h"

#include <cstdio>
#include <cstring>

#include "block/block_io.h"
#include "block/block_media.h"
#include "block/drive_table.h"
#include "hw/storage/ide.h"
#include "runtime/bh.h"
#include "runtime/cutils.h"
#include "runtime/main_loop.h"

// Serves SCSI commands from a block device, each as a request record found by its tag.
// send_command decodes the command and either finishes it at once or returns a byte count,
// positive for data to the adapter and negative for data from it. The adapter then calls read_data
// or write_data once per buffer; each call leads to a completion callback with the bytes ready or
// wanted, until a last one reports the status. get_buf gives the adapter the buffer in between.
// Finished records go to a free list shared by the targets, so a record must not be touched after
// its finish.
struct ScsiDiskRequest;

struct ScsiDisk {
    BlockDevice *bdev;
    ScsiDiskRequest *requests;      // newest first
    uint32_t cluster_size;          // 512-byte sectors per block: 4 CD-ROM, 1 disk
    uint64_t max_lba;               // last block, 0 for an empty device
    uint32_t sense;                 // sense key of the last completion
    uint32_t tcq;                   // 1: the adapter queues tagged commands
    // Gets a byte count with SCSI_REASON_DATA and the status with SCSI_REASON_DONE. It may call
    // back into the target before it returns.
    ScsiCompletion *completion;
    void *opaque;
    char serial[21];
    BottomHalf *restart_bh;         // pending restart of kept writes, or null
    RunStateHandler *run_state;     // not saved
    ScsiTarget ops;
};

enum { REQ_WRITE_KEPT = 1 };
// Cannot collide with a real count: send_command limits a transfer to 0x7fffffff bytes, so at most
// 4194303 sectors.
constexpr uint32_t REPLY_WAITING = 0xffffffffu;   // sector_count of a reply in the buffer

// One command from send_command to its finish or cancel. The buffer stays with the record on the
// free list and serves the next command that takes it, on whichever target.
struct ScsiDiskRequest {
    ScsiDisk *dev;
    uint32_t tag;
    uint64_t sector;                // in 512-byte sectors
    uint32_t sector_count;          // or REPLY_WAITING
    struct iovec iov;               // the buffer and the bytes in it
    IoVector qiov;
    BlockRequest *aiocb;            // outstanding block request, or null
    ScsiDiskRequest *next;
    uint32_t status;                // REQ_WRITE_KEPT
};

// Shared by every target of the process; records are never freed.
static ScsiDiskRequest *free_requests;

static uint8_t *req_buf(ScsiDiskRequest *r) { return (uint8_t *)r->iov.iov_base; }

static ScsiDiskRequest *request_find(ScsiDisk *s, uint32_t tag)
{
    for (ScsiDiskRequest *r = s->requests; r; r = r->next)
        if (r->tag == tag)
            return r;
    return nullptr;
}

static void request_unlink(ScsiDiskRequest *r)
{
    ScsiDisk *s = r->dev;
    for (ScsiDiskRequest **p = &s->requests; *p; p = &(*p)->next)
        if (*p == r) {
            *p = r->next;
            r->next = free_requests;
            free_requests = r;
            return;
        }
    fprintf(stderr, "scsi-disk: Orphaned request\n");
}

static void scsi_disk_finish(ScsiDiskRequest *r, int status, int sense)
{
    ScsiDisk *s = r->dev;
    // The tag is copied and the record unlinked before the callback, because the adapter may start
    // its next command from there and get this same record back. The sense key is stored first for
    // the same reason: that command could be REQUEST SENSE.
    uint32_t tag = r->tag;
    s->sense = (uint32_t)sense;
    request_unlink(r);
    s->completion(s->opaque, SCSI_REASON_DONE, tag, (uint32_t)status);
}

static void finish_good(ScsiDiskRequest *r) { scsi_disk_finish(r, SCSI_STATUS_GOOD, SENSE_NO_SENSE); }
static void finish_fail(ScsiDiskRequest *r, int sense = SENSE_ILLEGAL_REQUEST)
{
    scsi_disk_finish(r, SCSI_STATUS_CHECK_CONDITION, sense);
}

static void set_buffer_len(ScsiDiskRequest *r, uint32_t len)
{
    r->iov.iov_len = len;
    io_vector_wrap(&r->qiov, &r->iov, 1);
}

// ---- Reading ------------------------------------------------------------------------

static void scsi_disk_read_done(void *opaque, int ret)
{
    ScsiDiskRequest *r = (ScsiDiskRequest *)opaque;
    ScsiDisk *s = r->dev;
    // Cleared before the callback, so that a cancel made from there does not touch a block request
    // that has already ended.
    r->aiocb = nullptr;
    if (ret < 0) {
        s->completion(s->opaque, SCSI_REASON_DATA, r->tag, 0);
        finish_fail(r, SENSE_NO_SENSE);
        return;
    }
    s->completion(s->opaque, SCSI_REASON_DATA, r->tag, (uint32_t)r->iov.iov_len);
}

static void scsi_disk_read_data(ScsiTarget *t, uint32_t tag)
{
    ScsiDisk *s = (ScsiDisk *)t->state;
    ScsiDiskRequest *r = request_find(s, tag);
    if (!r) {
        fprintf(stderr, "scsi-disk: Bad read tag 0x%x\n", tag);
        return;
    }
    // A reply takes two calls. The first announces the bytes that send_command left in the buffer
    // and sets the count to 0; the second, made when the adapter has taken them, finds 0 and
    // reports good status.
    if (r->sector_count == REPLY_WAITING) {
        r->sector_count = 0;
        s->completion(s->opaque, SCSI_REASON_DATA, tag, (uint32_t)r->iov.iov_len);
        return;
    }
    if (r->sector_count == 0) {
        finish_good(r);
        return;
    }
    // At most 256 sectors, or 128 KiB, per round: a read of 600 sectors goes as 256, 256 and 88,
    // and one more call then finishes the command.
    uint32_t n = r->sector_count < 256 ? r->sector_count : 256;
    set_buffer_len(r, n * 512);
    r->aiocb = bdrv_submit_read(s->bdev, (int64_t)r->sector, &r->qiov, (int)n, scsi_disk_read_done, r);
    if (!r->aiocb) {
        finish_fail(r, SENSE_HARDWARE_ERROR);
        return;
    }
    // A read moves its position on at submission. A write does so only when done, because a kept
    // write is submitted again from the same sector.
    r->sector += n;
    r->sector_count -= n;
}

// ---- Writing ------------------------------------------------------------------------

static void scsi_disk_write_done(void *opaque, int ret);

// The buffer went to the image (or held less than a sector): the next piece.
static void scsi_disk_write_advance(ScsiDiskRequest *r)
{
    ScsiDisk *s = r->dev;
    // The first write_data call comes with an empty buffer, so n is 0 and the callback merely asks
    // for the first piece. Later calls count the sectors just written, and the command finishes
    // when none are left.
    uint32_t n = (uint32_t)r->iov.iov_len / 512;
    r->sector += n;
    r->sector_count -= n;
    if (r->sector_count == 0) {
        finish_good(r);
        return;
    }
    uint64_t want = (uint64_t)r->sector_count * 512;
    set_buffer_len(r, (uint32_t)(want < SCSI_REQUEST_BUFFER_SIZE ? want : SCSI_REQUEST_BUFFER_SIZE));
    s->completion(s->opaque, SCSI_REASON_DATA, r->tag, (uint32_t)r->iov.iov_len);
}

// Writes the buffer, or advances when it holds less than a sector.
static void write_buffer(ScsiDiskRequest *r)
{
    uint32_t n = (uint32_t)r->iov.iov_len / 512;
    if (n == 0) {
        scsi_disk_write_advance(r);
        return;
    }
    set_buffer_len(r, (uint32_t)r->iov.iov_len);
    r->aiocb = bdrv_submit_write(r->dev->bdev, (int64_t)r->sector, &r->qiov, (int)n, scsi_disk_write_done, r);
    if (!r->aiocb)
        finish_fail(r, SENSE_HARDWARE_ERROR);
}

static void scsi_disk_write_done(void *opaque, int ret)
{
    ScsiDiskRequest *r = (ScsiDiskRequest *)opaque;
    r->aiocb = nullptr;
    if (ret < 0) {
        int action = drive_error_action_of(r->dev->bdev);
        if (action == BLOCK_ERR_IGNORE) {
            // carries on as if written
        } else if (action == BLOCK_ERR_STOP_ANY || (action == BLOCK_ERR_STOP_ENOSPC && ret == -ENOSPC)) {
            // The request stays in the list with its buffer, sector and count unchanged, and the
            // adapter hears nothing. When the machine runs again, scsi_disk_restart_run submits
            // the same write once more, so the guest sees a slow write and not an error.
            r->status |= REQ_WRITE_KEPT;
            vm_pause(0);
            return;
        } else {
            finish_fail(r, SENSE_HARDWARE_ERROR);
            return;
        }
    }
    scsi_disk_write_advance(r);
}

static int scsi_disk_write_data(ScsiTarget *t, uint32_t tag)
{
    ScsiDisk *s = (ScsiDisk *)t->state;
    ScsiDiskRequest *r = request_find(s, tag);
    if (!r) {
        fprintf(stderr, "scsi-disk: Bad write tag 0x%x\n", tag);
        return 1;
    }
    // A second write on the same buffer would race the first one.
    if (r->aiocb) {
        fprintf(stderr, "scsi-disk: Data transfer already in progress\n");
        return 0;
    }
    write_buffer(r);
    return 0;
}

// ---- Retry of kept writes -------------------------------------------------------------

static void scsi_disk_restart_run(void *opaque)
{
    ScsiDisk *s = (ScsiDisk *)opaque;
    bottom_half_delete(s->restart_bh);
    s->restart_bh = nullptr;
    ScsiDiskRequest *r = s->requests;
    while (r) {
        ScsiDiskRequest *next = r->next;   // a finish moves r to the free list
        if (r->status & REQ_WRITE_KEPT) {
            r->status &= ~REQ_WRITE_KEPT;
            write_buffer(r);
        }
        r = next;
    }
}

static void scsi_disk_restart_hook(void *opaque, int running, int)
{
    ScsiDisk *s = (ScsiDisk *)opaque;
    if (!running || s->restart_bh)
        return;
    // The writes are submitted from a bottom half, not from inside the state change itself. While
    // one is pending, restart_bh is set and further notifications are ignored.
    s->restart_bh = bottom_half_new(scsi_disk_restart_run, s);
    bottom_half_schedule(s->restart_bh);
}

// ---- Replies ----------------------------------------------------------------------------

static int is_cdrom(ScsiDisk *s) { return s->cluster_size == 4; }

static uint64_t block_count(ScsiDisk *s)
{
    uint64_t sectors;
    bdrv_sector_count(s->bdev, &sectors);
    // Rounds down: a CD-ROM image of 1003 sectors has 250 blocks, and the last 3 sectors cannot be
    // addressed.
    return sectors / s->cluster_size;
}

// The reply length, or -1 to fail.
static int inquiry_reply(ScsiDisk *s, const uint8_t *cmd, uint32_t len, int lun, uint8_t *out)
{
    int page = cmd[2];
    if (cmd[1] & 2) {
        fprintf(stderr, "scsi-disk: optional INQUIRY command support request not implemented\n");
        return -1;
    }
    if (cmd[1] & 1) {
        if (len < 4) {
            fprintf(stderr, "scsi-disk: Error: Inquiry (EVPD[%02X]) buffer size %d is less than 4\n", page, (int)len);
            return -1;
        }
        out[0] = is_cdrom(s) ? 5 : 0;
        switch (page) {
        case 0x00:
            memcpy(out + 1, "\x00\x00\x03\x00\x80\x83", 6);
            return 7;
        case 0x80: {
            uint32_t n = (uint32_t)strlen(s->serial);
            if (n > len)
                n = len;
            out[1] = 0x80;
            out[2] = 0;
            out[3] = (uint8_t)n;
            memcpy(out + 4, s->serial, n);
            return (int)n + 4;
        }
        case 0x83: {
            const char *name = bdrv_device_name(s->bdev);
            int k = (int)strlen(name);
            // Keeps the whole page, 8 bytes of header and the name, within 255 bytes.
            if (k > 247)
                k = 247;
            out[1] = 0x83;
            out[2] = 0;
            out[3] = (uint8_t)(k + 3);
            out[4] = 2;
            out[5] = 0;
            out[6] = 0;
            out[7] = (uint8_t)k;
            memcpy(out + 8, name, (size_t)k);
            return k + 8;
        }
        default:
            fprintf(stderr, "scsi-disk: Error: unsupported Inquiry (EVPD[%02X]) buffer size %d\n", page, (int)len);
            return -1;
        }
    }
    if (page) {
        fprintf(stderr, "scsi-disk: Error: Inquiry (STANDARD) page or code is non-zero [%02X]\n", page);
        return -1;
    }
    if (len <= 4) {
        fprintf(stderr, "scsi-disk: Error: Inquiry (STANDARD) buffer size %d is less than 5\n", (int)len);
        return -1;
    }
    if (len < 36)
        fprintf(stderr, "scsi-disk: Error: Inquiry (STANDARD) buffer size %d is less than 36 (TODO: only 5 required)\n",
                (int)len);
    if (len > 256)
        len = 256;
    memset(out, 0, len);
    // Built whole, then cut to the length asked for.
    uint8_t full[256] = {};
    // A logical unit other than 0 gets a normal reply whose first byte says that no device is
    // there. A failure would not tell the guest that.
    if (lun || (cmd[1] >> 5)) {
        full[0] = 0x7f;
    } else {
        full[0] = is_cdrom(s) ? 5 : 0;
        full[1] = is_cdrom(s) ? 0x80 : 0;
        memcpy(full + 16, is_cdrom(s) ? "VEXA CD-ROM    " : "VEXA HARDDISK  ", 16);
    }
    memcpy(full + 8, "VEXA   ", 8);
    memcpy(full + 32, "0.11", 4);
    full[2] = 3;
    full[3] = 2;
    // Counts the bytes after this one in the shortened reply: 36 bytes asked for give 31. This is
    // why a length below 5 was refused above.
    full[4] = (uint8_t)(len - 5);
    full[7] = s->tcq ? 0x12 : 0x10;
    memcpy(out, full, len);
    return (int)len;
}

static int mode_sense_reply(ScsiDisk *s, const uint8_t *cmd, uint32_t len, uint8_t *out)
{
    int page = cmd[2] & 0x3f;
    uint8_t *p = out;
    // The sum is the header plus each page at its full size, so the pages below need to set only
    // their non-zero bytes.
    memset(p, 0, 4 + 24 + 32 + 20 + 22);
    p[2] = is_cdrom(s) ? 0x80 : 0;
    p += 4;
    int cyls, heads, secs;
    bdrv_geometry_hint(s->bdev, &cyls, &heads, &secs);
    // Pages 4 and 5 are sent only when asked for by number; a request for all pages (0x3f) gives
    // page 8, and page 0x2a on a CD-ROM. An unknown page yields the bare header.
    if (page == 4) {
        p[0] = 4;
        p[1] = 0x16;
        // Three-byte fields at offsets 2-4, 6-8 and 9-11, which leaves byte 5 free for the heads.
        for (int at : {2, 6, 9}) {   // cylinders, write precompensation, reduced write current
            p[at] = (uint8_t)(cyls >> 16);
            p[at + 1] = (uint8_t)(cyls >> 8);
            p[at + 2] = (uint8_t)cyls;
        }
        p[5] = (uint8_t)heads;
        p[12] = 0;
        p[13] = 200;                   // step rate
        p[14] = p[15] = p[16] = 0xff;  // landing zone
        p[20] = 0x15;                  // 5400 rpm
        p[21] = 0x18;
        p += 24;
    }
    if (page == 5) {
        p[0] = 5;
        p[1] = 0x1e;
        p[2] = 0x13;                   // 5000 kbit/s
        p[3] = 0x88;
        p[4] = (uint8_t)heads;
        p[5] = (uint8_t)secs;
        // High byte of the block size, whose low byte is zero: 1 * 2 gives 0x0200 (512), 4 * 2
        // gives 0x0800 (2048).
        p[6] = (uint8_t)(s->cluster_size * 2);
        for (int at : {8, 10, 12}) {
            p[at] = (uint8_t)(cyls >> 8);
            p[at + 1] = (uint8_t)cyls;
        }
        p[15] = 1;                     // step rate
        p[16] = 1;                     // step pulse
        p[18] = 1;                     // head settle
        p[19] = 1;                     // motor on
        p[20] = 1;                     // motor off
        p[28] = 0x15;
        p[29] = 0x18;
        p += 32;
    }
    if (page == 8 || page == 0x3f) {
        p[0] = 8;
        p[1] = 0x12;
        p[2] = 4;                      // write cache enabled
        p += 20;
    }
    if ((page == 0x2a || page == 0x3f) && is_cdrom(s)) {
        static const uint8_t caps[22] = {0x2a, 0x14, 3, 0, 0x7f, 0xff, 0x2d, 0, 0x22, 0x60, 0,
                                         0, 0x08, 0x00, 0x0b, 0x00, 0, 0, 0x0b, 0x00, 0x0b, 0x00};
        memcpy(p, caps, sizeof caps);
        if (bdrv_medium_locked(s->bdev))
            p[6] = 0x2f;
        p += 22;
    }
    uint32_t n = (uint32_t)(p - out);
    out[0] = (uint8_t)(n - 4);
    // The pages are built whole in the buffer, and only the length reported to the adapter is cut
    // to what the guest allowed.
    return (int)(n < len ? n : len);
}

// ---- Commands -------------------------------------------------------------------------------

static uint32_t be_n(const uint8_t *p, int n)
{
    uint32_t v = 0;
    for (int i = 0; i < n; i++)
        v = v << 8 | p[i];
    return v;
}

static void put_be(uint8_t *p, uint64_t v, int n)
{
    for (int i = n - 1; i >= 0; i--, v >>= 8)
        p[i] = (uint8_t)v;
}

static int32_t scsi_disk_send_command(ScsiTarget *t, uint32_t tag, const uint8_t *cmd, int lun)
{
    ScsiDisk *s = (ScsiDisk *)t->state;
    ScsiDiskRequest *r = request_find(s, tag);
    // The old command is dropped without a completion. Its block request is cancelled first, as
    // its callback would otherwise act on the record that now serves the new command.
    if (r) {
        fprintf(stderr, "scsi-disk: Tag 0x%x already in use\n", tag);
        if (r->aiocb)
            block_request_cancel(r->aiocb);
        for (ScsiDiskRequest **p = &s->requests; *p; p = &(*p)->next)
            if (*p == r) {
                *p = r->next;
                break;
            }
    } else if (free_requests) {
        r = free_requests;
        free_requests = r->next;
    } else {
        r = mem_new_zeroed<ScsiDiskRequest>();
        r->iov.iov_base = bdrv_alloc_aligned(nullptr, SCSI_REQUEST_BUFFER_SIZE);
    }
    r->dev = s;
    r->tag = tag;
    r->sector = 0;
    r->sector_count = 0;
    r->iov.iov_len = 0;
    r->aiocb = nullptr;
    r->status = 0;
    r->next = s->requests;
    s->requests = r;

    uint64_t lba;
    uint32_t len;
    // The top three bits of the opcode give the command length, and with it the places of address
    // and count: group 0 has 6 bytes, 1 and 2 have 10, 4 has 16 and 5 has 12.
    switch (cmd[0] >> 5) {
    case 0:
        lba = (uint64_t)(cmd[1] & 0x1f) << 16 | be_n(cmd + 2, 2);
        len = cmd[4];
        break;
    case 1:
    case 2:
        lba = be_n(cmd + 2, 4);
        len = be_n(cmd + 7, 2);
        break;
    case 4:
        lba = (uint64_t)be_n(cmd + 2, 4) << 32 | be_n(cmd + 6, 4);
        len = be_n(cmd + 10, 4);
        break;
    case 5:
        lba = be_n(cmd + 2, 4);
        len = be_n(cmd + 6, 4);
        break;
    default:
        fprintf(stderr, "scsi-disk: Unsupported command length, command %x\n", cmd[0]);
        finish_fail(r);
        return 0;
    }
    if (cmd[0] == 0x12)
        len = be_n(cmd + 3, 2);   // INQUIRY's allocation length has two bytes
    // The unit number can come from the adapter or from the top bits of byte 1. INQUIRY and
    // REQUEST SENSE are let through for other units, so that a guest can probe them.
    if ((lun || (cmd[1] >> 5)) && cmd[0] != 0x12 && cmd[0] != 0x03) {
        finish_fail(r);
        return 0;
    }

    uint8_t *out = req_buf(r);
    int reply = 0;   // reply bytes in the buffer
    bool is_write = false;
    switch (cmd[0]) {
    case 0x00:   // TEST UNIT READY
        if (!bdrv_medium_present(s->bdev)) {
            scsi_disk_finish(r, SCSI_STATUS_CHECK_CONDITION, SENSE_NOT_READY);
            return 0;
        }
        break;
    case 0x03:   // REQUEST SENSE
        if (len < 4)
            goto fail;
        memset(out, 0, 18);
        out[0] = 0xf0;
        // Reports the key of the previous completion. When this command itself finishes well,
        // scsi_disk_finish sets the key back to no sense, so an error is reported once.
        out[2] = (uint8_t)s->sense;
        reply = 4;
        if (len > 17 && s->sense == SENSE_NOT_READY) {
            out[7] = 10;
            out[12] = 0x3a;   // medium not present
            reply = 18;
        }
        break;
    case 0x0a: case 0x2a: case 0x8a:   // WRITE(6, 10, 16)
        is_write = true;
        [[fallthrough]];
    case 0x08: case 0x28: case 0x88: {  // READ(6, 10, 16)
        // Whole request checked before any I/O: its last block on the medium,
        // its byte count within the result's range.
        uint64_t bytes = (uint64_t)len * s->cluster_size * 512;
        // Compares by subtraction, so a huge address plus length cannot wrap past the check. With
        // max_lba 999 and lba 998, a length of 2 passes (1 > 1 is false) and 3 fails.
        if (lba > s->max_lba || (len && len - 1 > s->max_lba - lba)) {
            scsi_disk_finish(r, SCSI_STATUS_CHECK_CONDITION, SENSE_HARDWARE_ERROR);
            return 0;
        }
        // The result is a signed 32-bit byte count. On a disk 4194303 blocks still fit; one more
        // would reach 0x80000000.
        if (bytes > 0x7fffffffu)
            goto fail;
        r->sector = lba * s->cluster_size;
        r->sector_count = len * s->cluster_size;
        break;
    }
    case 0x12:   // INQUIRY
        reply = inquiry_reply(s, cmd, len, lun, out);
        if (reply < 0)
            goto fail;
        break;
    case 0x16: case 0x17:   // RESERVE(6), RELEASE(6)
        if (cmd[1] & 1)
            goto fail;
        break;
    case 0x1a: case 0x5a:   // MODE SENSE(6, 10)
        reply = mode_sense_reply(s, cmd, len, out);
        break;
    case 0x1b:   // START STOP UNIT
        if (is_cdrom(s) && (cmd[4] & 2))
            bdrv_eject_medium(s->bdev, !(cmd[4] & 1));
        break;
    case 0x1e:   // PREVENT ALLOW MEDIUM REMOVAL
        bdrv_set_medium_lock(s->bdev, cmd[4] & 1);
        break;
    case 0x25: {  // READ CAPACITY(10)
        uint64_t blocks = block_count(s);
        if (!blocks) {
            scsi_disk_finish(r, SCSI_STATUS_CHECK_CONDITION, SENSE_NOT_READY);
            return 0;
        }
        // Refreshes the limit that reads and writes are checked against; after a change of medium
        // the old one stays in force until the guest asks for the capacity. The 32-bit form
        // reports 0xffffffff for larger devices.
        s->max_lba = blocks - 1;
        put_be(out, s->max_lba > 0xffffffffu ? 0xffffffffu : s->max_lba, 4);
        put_be(out + 4, s->cluster_size * 512, 4);
        reply = 8;
        break;
    }
    case 0x2f:   // VERIFY(10)
        break;
    case 0x35:   // SYNCHRONIZE CACHE(10)
        bdrv_flush_chain(s->bdev);
        break;
    case 0x43: {  // READ TOC
        int format = cmd[2] & 0x0f, msf = (cmd[1] >> 1) & 1;
        int64_t blocks = (int64_t)block_count(s);
        int toc;
        if (len < 1)
            goto fail;
        if (format == 0) {
            toc = scsi_cd_format_toc(blocks, out, msf, cmd[6]);
        } else if (format == 1) {
            memset(out, 0, 12);
            out[1] = 0x0a;
            out[2] = 1;
            out[3] = 1;
            toc = 12;
        } else if (format == 2) {
            toc = scsi_cd_format_raw_toc(blocks, out, msf);
        } else {
            toc = -1;
        }
        if (toc < 0)
            goto fail;
        reply = (uint32_t)toc < len ? toc : (int)len;
        break;
    }
    case 0x46:   // GET CONFIGURATION
        memset(out, 0, 8);
        out[7] = 8;   // CD-ROM profile current
        reply = 8;
        break;
    case 0x56: case 0x57:   // RESERVE(10), RELEASE(10)
        if (cmd[1] & 3)
            goto fail;
        break;
    case 0x9e: {  // SERVICE ACTION IN
        if ((cmd[1] & 0x1f) != 0x10)
            goto fail;
        uint64_t blocks = block_count(s);
        uint32_t n = len < SCSI_REQUEST_BUFFER_SIZE ? len : SCSI_REQUEST_BUFFER_SIZE;
        // Twelve bytes are stored below whatever length was asked for, so at least that many are
        // cleared; a longer request gets zeros up to n.
        memset(out, 0, n > 12 ? n : 12);
        if (!blocks) {
            scsi_disk_finish(r, SCSI_STATUS_CHECK_CONDITION, SENSE_NOT_READY);
            return 0;
        }
        s->max_lba = blocks - 1;
        put_be(out, s->max_lba, 8);
        put_be(out + 8, s->cluster_size * 512, 4);
        reply = (int)n;
        break;
    }
    case 0xa0:   // REPORT LUNS
        if (len < 16)
            goto fail;
        memset(out, 0, 16);
        out[3] = 8;
        reply = 16;
        break;
    default:
        goto fail;
    }
    // No data to move, so the status goes out before this returns. The adapter then sees 0 and has
    // already had its callback.
    if (r->sector_count == 0 && reply == 0) {
        finish_good(r);
        return 0;
    }
    if (reply) {
        // The adapter is not called yet: the reply waits in the buffer until read_data announces
        // it.
        r->sector_count = REPLY_WAITING;
        r->iov.iov_len = (size_t)reply;
        return reply;
    }
    return is_write ? -(int32_t)(r->sector_count * 512) : (int32_t)(r->sector_count * 512);
fail:
    finish_fail(r);
    return 0;
}

// ---- Cancel, buffer, destroy -----------------------------------------------------------------

static void scsi_disk_cancel_io(ScsiTarget *t, uint32_t tag)
{
    ScsiDiskRequest *r = request_find((ScsiDisk *)t->state, tag);
    if (!r)
        return;
    if (r->aiocb)
        block_request_cancel(r->aiocb);
    r->aiocb = nullptr;
    // No completion is sent for a cancelled command, so the adapter must forget the tag itself.
    request_unlink(r);
}

static uint8_t *scsi_disk_get_buf(ScsiTarget *t, uint32_t tag)
{
    ScsiDiskRequest *r = request_find((ScsiDisk *)t->state, tag);
    if (!r) {
        fprintf(stderr, "scsi-disk: Bad buffer tag 0x%x\n", tag);
        return nullptr;
    }
    return req_buf(r);
}

static void scsi_disk_destroy(ScsiTarget *t)
{
    ScsiDisk *s = (ScsiDisk *)t->state;
    // Unlinking moves each record from the head of the list to the free list, so the loop ends,
    // and the buffers remain for other targets.
    while (s->requests) {
        ScsiDiskRequest *r = s->requests;
        if (r->aiocb)
            block_request_cancel(r->aiocb);
        r->aiocb = nullptr;
        request_unlink(r);
    }
    if (s->restart_bh)
        bottom_half_delete(s->restart_bh);
    // The hook and the bottom half both hold a pointer to s, so they must be gone before it is
    // freed. The ScsiTarget lies inside s and ends with it.
    run_state_handler_remove(s->run_state);
    mem_free(s);
}

ScsiTarget *scsi_disk_create(BlockDevice *bs, int tcq, ScsiCompletion *cb, void *opaque)
{
    ScsiDisk *s = mem_new_zeroed<ScsiDisk>();
    s->bdev = bs;
    s->tcq = (uint32_t)tcq;
    s->completion = cb;
    s->opaque = opaque;
    // Must be set before block_count, which divides by it.
    s->cluster_size = bdrv_type_hint(bs) == BDRV_TYPE_CDROM ? 4 : 1;
    uint64_t blocks = block_count(s);
    s->max_lba = blocks ? blocks - 1 : 0;
    const char *serial = drive_serial_of(bs);
    text_copy_bounded(s->serial, sizeof s->serial, serial && *serial ? serial : "0");
    s->run_state = run_state_handler_add(scsi_disk_restart_hook, s);
    s->ops = ScsiTarget{
        .state = s,
        .destroy = scsi_disk_destroy,
        .send_command = scsi_disk_send_command,
        .read_data = scsi_disk_read_data,
        .write_data = scsi_disk_write_data,
        .cancel_io = scsi_disk_cancel_io,
        .get_buf = scsi_disk_get_buf,
    };
    // The adapter gets a pointer into the ScsiDisk itself, with state leading back to the whole,
    // so the target is released through destroy.
    return &s->ops;
}

// Passthrough has no implementation here, so creation gives null whatever the device.
ScsiTarget *scsi_passthrough_create(BlockDevice *, int, ScsiCompletion *, void *) { return nullptr; }
