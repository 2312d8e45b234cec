// Floppy controller data path (DMA and programmed I/O, scans) and media:
// the format table, the geometry probe and the medium-change check.
#include <cstdio>
#include <cstring>

#include "block/block.h"
#include "block/block_io.h"
#include "block/block_media.h"
#include "hw/storage/fdc_internal.h"
#include "hw/pc/isa_devices.h"

// Moves sectors between a block device and the guest for the floppy controller, and works out the
// format of a medium. A transfer starts from the command bytes in the FIFO buffer, which are
// checked against the drive's data rate and geometry; it then runs inside the DMA callback or one
// byte at a time through the programmed I/O pair. Both routes keep their progress in phase_pos and
// phase_len, share the FIFO buffer, step the drive position between sectors and finish with a
// seven-byte result. The geometry must be probed first, because a drive with zero sectors refuses
// transfers.
struct FloppyFormat {
    int32_t drive_type;
    uint8_t sectors;
    uint8_t tracks;
    uint8_t max_head;
    const char *label;
};

// Row order matters: the probe takes the first row whose size matches, and the first row of a
// drive type is its default. An image of 2880 sectors fits 18 x 80 x 2 under type 0 and type 2, so
// a drive without a type becomes type 0. The FD_KIND_NONE row ends the loop.
static const FloppyFormat fdctrl_formats[] = {
    {0, 18, 80, 1, "1.44 MB 3\"1/2"},
    {0, 20, 80, 1, "1.6 MB 3\"1/2"},
    {0, 21, 80, 1, "1.68 MB 3\"1/2"},
    {0, 21, 82, 1, "1.72 MB 3\"1/2"},
    {0, 21, 83, 1, "1.74 MB 3\"1/2"},
    {0, 22, 80, 1, "1.76 MB 3\"1/2"},
    {0, 23, 80, 1, "1.84 MB 3\"1/2"},
    {0, 24, 80, 1, "1.92 MB 3\"1/2"},
    {1, 36, 80, 1, "2.88 MB 3\"1/2"},
    {1, 39, 80, 1, "3.12 MB 3\"1/2"},
    {1, 40, 80, 1, "3.2 MB 3\"1/2"},
    {1, 44, 80, 1, "3.52 MB 3\"1/2"},
    {1, 48, 80, 1, "3.84 MB 3\"1/2"},
    {0, 9, 80, 1, "720 kB 3\"1/2"},
    {0, 10, 80, 1, "800 kB 3\"1/2"},
    {0, 10, 82, 1, "820 kB 3\"1/2"},
    {0, 10, 83, 1, "830 kB 3\"1/2"},
    {0, 13, 80, 1, "1.04 MB 3\"1/2"},
    {0, 14, 80, 1, "1.12 MB 3\"1/2"},
    {2, 15, 80, 1, "1.2 kB 5\"1/4"},
    {2, 18, 80, 1, "1.44 MB 5\"1/4"},
    {2, 18, 82, 1, "1.48 MB 5\"1/4"},
    {2, 18, 83, 1, "1.49 MB 5\"1/4"},
    {2, 20, 80, 1, "1.6 MB 5\"1/4"},
    {2, 9, 80, 1, "720 kB 5\"1/4"},
    {2, 11, 80, 1, "880 kB 5\"1/4"},
    {2, 9, 40, 1, "360 kB 5\"1/4"},
    {2, 9, 40, 0, "180 kB 5\"1/4"},
    {2, 10, 41, 1, "410 kB 5\"1/4"},
    {2, 10, 42, 1, "420 kB 5\"1/4"},
    {2, 8, 40, 1, "320 kB 5\"1/4"},
    {2, 8, 40, 0, "160 kB 5\"1/4"},
    {0, 9, 80, 0, "360 kB 3\"1/2"},
    {FD_KIND_NONE, 0, 0, 0, nullptr},
};

static inline int double_sided(const FloppyDrive *d) { return d->media_flags & 1; }

// Single-sided media have one head per track, so their whole image is reachable.
int fdctrl_linear_sector(const FloppyDrive *d, int track, int head, int sector)
{
    int heads = double_sided(d) ? 2 : 1;
    return (track * heads + head) * d->sectors_per_track + sector - 1;
}

// A medium is written at one data rate and reads only at that rate: double
// density (up to 11 sectors a track) at 250 kbit/s, or 300 in a 1.2 MB drive,
// which spins faster; high density (up to 24) at 500; extra density at
// 1 Mbit/s. Guests that probe a medium's format by trying each in turn need a
// read at the wrong rate to fail; a firmware that never sets the rate reads
// whatever is there.
bool fdctrl_rate_fits(const FloppyController *s, const FloppyDrive *d)
{
    // Without a device or a probed geometry there is nothing to compare, so the check passes and
    // the geometry tests in fdctrl_start_transfer refuse the command.
    if (!s->rate_set || !d->bdev || !d->sectors_per_track)
        return true;
    int rate = s->DSR & FD_RATE_MASK;
    // Tested from the densest down, so each step needs just a lower bound: 36 sectors stop here,
    // 18 stop at the next test and 9 reach the last line.
    if (d->sectors_per_track > 24)
        return rate == FD_RATE_1M;
    if (d->sectors_per_track > 11)
        return rate == FD_RATE_500K;
    return rate == (d->drive_type == FD_KIND_120 ? FD_RATE_300K : FD_RATE_250K);
}

static int current_sector(const FloppyDrive *d)
{
    return fdctrl_linear_sector(d, d->track, d->head, d->sector);
}

// Reads the current sector into the FIFO: 0, with zeros past the end of the
// image or without a block device; -1 when a sector inside the image failed.
static int read_current(FloppyController *s, FloppyDrive *d)
{
    int64_t n = current_sector(d);
    if (d->bdev && bdrv_read_sectors(d->bdev, n, s->fifo_buf, 1) >= 0)
        return 0;
    memset(s->fifo_buf, 0, FD_SECTOR_LEN);
    if (!d->bdev)
        return 0;
    // Tells a bad sector from an image shorter than its geometry: in a 2000-sector image a failed
    // read of sector 1999 is an error, while sector 2000 reads as zeros.
    uint64_t count = 0;
    bdrv_sector_count(d->bdev, &count);
    return n >= 0 && (uint64_t)n < count ? -1 : 0;
}

static int write_current(FloppyController *s, FloppyDrive *d)
{
    return d->bdev ? bdrv_write_sectors(d->bdev, current_sector(d), s->fifo_buf, 1) : -1;
}

// After a completed sector: whether the transfer may go on.
static bool advance_sector(FloppyController *s, FloppyDrive *d)
{
    // The track ends at the medium's last sector or at the guest's end-of-track number. With 18
    // sectors and multi-track set, sector 18 of head 0 leads to sector 1 of head 1, and sector 18
    // there to head 0 of the next track. Without multi-track the position still moves to the next
    // track, but the transfer stops.
    if (d->sector >= d->sectors_per_track || d->sector == s->xfer_eot) {
        d->sector = 1;
        if (s->xfer_flags & FD_XFER_MT) {
            if (d->head == 0 && double_sided(d)) {
                d->head = 1;
                return true;
            }
            d->head = 0;
            d->track++;
            return double_sided(d);
        }
        d->track++;
        return false;
    }
    d->sector++;
    return true;
}

// The result shows where the drive stands now, so the sector must be stepped before this call if
// the next one is to be reported. The bytes overwrite the FIFO, so anything still needed from it
// has to be saved first.
void fdctrl_end_transfer(FloppyController *s, uint8_t st0, uint8_t st1, uint8_t st2)
{
    FloppyDrive *d = fd_current(s);
    uint8_t *f = s->fifo_buf;
    f[0] = (uint8_t)(st0 | (d->head << 2) | s->selected_drive);
    f[1] = st1;
    f[2] = st2;
    f[3] = d->track;
    f[4] = d->head;
    f[5] = d->sector;
    f[6] = 2;
    s->xfer_dir = FD_DIR_READ;
    // Has to be tested before MSR is rebuilt below, which clears the non-DMA bit.
    if (!(s->MSR & FD_MSR_NONDMA) && s->dma_channel != -1)
        dma_drop_request(s->dma_channel);
    // Keeps the low four bits and sets RQM, DIO and CMDBUSY (0x80 + 0x40 + 0x10), so the guest can
    // read the result.
    s->MSR = (uint8_t)((s->MSR & 0x0f) | 0xd0);
    fdctrl_to_result_phase(s, 7);
    fdctrl_raise_irq(s, 0x00);
}

// Refuses a command with ST0 0x40, abnormal termination. The requested address goes in after
// fdctrl_end_transfer, which has just stored the drive's own position there; the drive itself does
// not move.
static void end_with_chs(FloppyController *s, uint8_t st1, uint8_t kt, uint8_t kh, uint8_t ks)
{
    fdctrl_end_transfer(s, 0x40, st1, 0x00);
    s->fifo_buf[3] = kt;
    s->fifo_buf[4] = kh;
    s->fifo_buf[5] = ks;
}

void fdctrl_start_transfer(FloppyController *s, int direction)
{
    uint8_t *f = s->fifo_buf;
    s->selected_drive = f[1] & 1;
    FloppyDrive *d = fd_current(s);
    // Copied out because the result of a refused command overwrites these FIFO bytes.
    uint8_t kt = f[2], kh = f[3], ks = f[4];
    if (!fdctrl_rate_fits(s, d)) {
        end_with_chs(s, 0x01, kt, kh, ks);   // no address mark found
        return;
    }
    if (kt > d->track_count || (kh && !double_sided(d))) {
        end_with_chs(s, 0x00, kt, kh, ks);
        return;
    }
    // Sector numbers count from 1: sector 0 is as far off the track as one
    // past its end.
    if (ks == 0 || ks > d->sectors_per_track) {
        end_with_chs(s, 0x80, kt, kh, ks);
        return;
    }
    // The first test lets a track equal to track_count through, so track 80 of an 80-track medium
    // is refused only here, and a bad sector number on it reports 0x80 instead.
    if (kt == d->track_count) {
        end_with_chs(s, 0x00, kt, kh, ks);
        return;
    }
    bool moved = false;
    if (fdctrl_linear_sector(d, kt, kh, ks) != current_sector(d)) {
        moved = kt != d->track;
        d->head = kh;
        d->track = kt;
        d->sector = ks;
    }
    s->xfer_dir = (uint8_t)direction;
    s->phase_pos = 0;
    s->MSR |= FD_MSR_CMDBUSY;
    s->xfer_flags = (uint8_t)((f[0] >> 7) | (moved ? FD_XFER_MOVED : 0));
    if (f[5] == 0) {
        s->phase_len = f[8];
    } else {
        // Codes above 7 are held at 16384, which is 128 << 7. For code 2, first sector 1 and last
        // sector 18 the length is 512 * 18 = 9216 bytes; multi-track adds 18 more sectors, giving
        // 18432.
        uint32_t size = f[5] > 7 ? 16384 : 128u << f[5];
        uint32_t count = (uint32_t)(f[6] - ks + 1);
        if (f[0] & 0x80)
            count += f[6];
        s->phase_len = size * count;
    }
    s->xfer_eot = f[6];
    if (s->DOR & FD_DOR_DMAEN) {
        // Bits 2 and 3 of the DMA mode give the transfer type as memory sees it: 1 writes memory
        // and so serves a disk read, 2 reads memory for a disk write, and 0, verify, is what scans
        // need here.
        int mode = (dma_channel_mode(s->dma_channel) >> 2) & 3;
        bool fits = (direction >= FD_DIR_SCANE && mode == 0) || (direction == FD_DIR_WRITE && mode == 2) ||
                    (direction == FD_DIR_READ && mode == 1);
        if (fits) {
            // RQM must be clear before the request is raised, because fdctrl_transfer_handler does
            // nothing while it is set.
            s->MSR &= ~FD_MSR_RQM;
            dma_raise_request(s->dma_channel);
            dma_request_run(s->dma_channel);
            return;
        }
        printf("FLOPPY ERROR: %s: dma_mode=%d direction=%d\n", "fdctrl_start_transfer", mode, direction);
    }
    // Reached with DMA off or with a channel mode that does not match: the guest then moves the
    // bytes itself through the FIFO register.
    s->MSR |= FD_MSR_NONDMA;
    if (direction != FD_DIR_WRITE)
        s->MSR |= FD_MSR_DIO;
    fdctrl_raise_irq(s, 0x00);
}

// One call carries the whole DMA phase: it handles the smaller of the channel's length and
// phase_len and then ends the command. The position argument is not used; phase_pos is the offset
// into the guest's buffer.
int fdctrl_transfer_handler(void *opaque, int channel, int position, int length)
{
    FloppyController *s = (FloppyController *)opaque;
    if (s->MSR & FD_MSR_RQM)
        return 0;
    FloppyDrive *d = fd_current(s);
    uint32_t len = (uint32_t)length < s->phase_len ? (uint32_t)length : s->phase_len;
    if (!d->bdev) {
        fdctrl_end_transfer(s, s->xfer_dir == FD_DIR_WRITE ? 0x60 : 0x40, 0x00, 0x00);
        return 0;
    }
    uint32_t start = s->phase_pos;
    uint32_t offset = s->phase_pos % FD_SECTOR_LEN;
    // A scan that finds no sector meeting its condition says so.
    uint8_t st2 = 0x04;
    while (s->phase_pos < len) {
        uint32_t n = len - s->phase_pos;
        if (n > FD_SECTOR_LEN - offset)
            n = FD_SECTOR_LEN - offset;
        // Only the write of a full sector can skip this read. A partial write must keep the rest
        // of the sector, since write_current stores all 512 bytes.
        if ((s->xfer_dir != FD_DIR_WRITE || n != FD_SECTOR_LEN || offset != 0) && read_current(s, d) < 0) {
            uint32_t moved = s->phase_pos - start;
            s->phase_len -= moved;
            fdctrl_end_transfer(s, 0x40, 0x20, 0x00);
            return (int)moved;
        }
        if (s->xfer_dir == FD_DIR_READ) {
            dma_copy_to_guest(channel, s->fifo_buf + offset, (int)s->phase_pos, (int)n);
        } else if (s->xfer_dir == FD_DIR_WRITE) {
            dma_copy_from_guest(channel, s->fifo_buf + offset, (int)s->phase_pos, (int)n);
            if (write_current(s, d) < 0) {
                printf("FLOPPY ERROR: %s: writing sector %d\n", "fdctrl_transfer_handler", current_sector(d));
                fdctrl_end_transfer(s, 0x60, 0x00, 0x00);
                return (int)n;
            }
        } else {
            uint8_t scratch[FD_SECTOR_LEN];
            dma_copy_from_guest(channel, scratch, (int)s->phase_pos, (int)n);
            int c = memcmp(scratch, s->fifo_buf + offset, n);
            // Equality satisfies all three scan kinds and reports ST2 0x08. Leaving before
            // advance_sector keeps the drive on the matching sector, which the result then names.
            if (c == 0) {
                st2 = 0x08;
                break;
            }
            if ((c < 0 && s->xfer_dir == FD_DIR_SCANL) || (c > 0 && s->xfer_dir == FD_DIR_SCANH)) {
                st2 = 0x00;
                break;
            }
        }
        s->phase_pos += n;
        offset = s->phase_pos % FD_SECTOR_LEN;
        if (offset == 0 && !advance_sector(s, d))
            break;
    }
    uint32_t moved = s->phase_pos - start;
    s->phase_len -= moved;
    bool scan = s->xfer_dir >= FD_DIR_SCANE;
    fdctrl_end_transfer(s, (s->xfer_flags & FD_XFER_MOVED) ? 0x20 : 0x00, 0x00, scan ? st2 : 0x00);
    return (int)moved;
}

uint32_t fdctrl_read_nondma(FloppyController *s)
{
    FloppyDrive *d = fd_current(s);
    uint32_t pos = s->phase_pos % FD_SECTOR_LEN;
    // The step to the next sector waits until its first byte is asked for: byte 512 moves the
    // drive and reloads the buffer, bytes 513 to 1023 come straight from it.
    if (pos == 0) {
        // Out of sectors before the count ran out: end instead of stalling.
        if (s->phase_pos != 0 && !advance_sector(s, d)) {
            fdctrl_end_transfer(s, 0x40, 0x00, 0x00);
            return 0;
        }
        if (read_current(s, d) < 0) {
            fdctrl_end_transfer(s, 0x40, 0x20, 0x00);
            return 0;
        }
    }
    // Taken before the ending below, which puts result bytes into the same buffer.
    uint32_t v = s->fifo_buf[pos];
    if (++s->phase_pos == s->phase_len) {
        s->phase_pos = 0;
        fdctrl_end_transfer(s, 0x20, 0x00, 0x00);
    }
    return v;
}

void fdctrl_write_nondma(FloppyController *s, uint8_t value)
{
    FloppyDrive *d = fd_current(s);
    uint32_t idx = s->phase_pos % FD_SECTOR_LEN;
    s->fifo_buf[idx] = value;
    s->phase_pos++;
    bool more = true;
    if (idx == FD_SECTOR_LEN - 1 || s->phase_pos == s->phase_len) {
        if (write_current(s, d) < 0) {
            printf("FLOPPY ERROR: %s: writing sector %d\n", "fdctrl_write_data", current_sector(d));
            fdctrl_end_transfer(s, 0x60, 0x00, 0x00);
            return;
        }
        more = advance_sector(s, d);
    }
    // The count is tested first, so a transfer whose last byte also ends the track finishes
    // normally and not with 0x40.
    if (s->phase_pos == s->phase_len)
        fdctrl_end_transfer(s, 0x20, 0x00, 0x00);
    else if (!more)
        fdctrl_end_transfer(s, 0x40, 0x00, 0x00);
}

void fdctrl_media_probe(FloppyDrive *d)
{
    if (!d->bdev || !bdrv_medium_present(d->bdev)) {
        d->sectors_per_track = 0;
        d->track_count = 0;
        d->media_flags &= ~1u;
        return;
    }
    int ro = bdrv_read_only(d->bdev);
    int cyls = 0, heads = 0, secs = 0;
    bdrv_geometry_hint(d->bdev, &cyls, &heads, &secs);
    if (!cyls || !heads || !secs) {
        uint64_t size = 0;
        bdrv_sector_count(d->bdev, &size);
        const FloppyFormat *pick = nullptr;
        for (const FloppyFormat *f = fdctrl_formats; f->drive_type != FD_KIND_NONE; f++) {
            if (d->drive_type != FD_KIND_NONE && f->drive_type != d->drive_type)
                continue;
            // An unknown image size falls back on the first row that suits the drive, 18 x 80 x 2
            // for type 0.
            if (!pick)
                pick = f;
            if ((uint64_t)f->sectors * f->tracks * (f->max_head + 1) == size) {
                pick = f;
                break;
            }
        }
        // A drive type without rows of its own cannot happen: every type has rows.
        heads = pick->max_head + 1;
        cyls = pick->tracks;
        secs = pick->sectors;
        // A drive without a type takes that of the chosen row, and later probes then consider only
        // rows of that type.
        d->drive_type = pick->drive_type;
    }
    d->media_flags = heads != 1 ? (d->media_flags | 1u) : (d->media_flags & ~1u);
    d->track_count = (uint8_t)cyls;
    d->sectors_per_track = (uint8_t)secs;
    d->read_only = (uint8_t)ro;
}

int fdctrl_media_check(FloppyController *s)
{
    for (int n = 0; n < 2; n++) {
        FloppyDrive *d = fd_drive(s, n);
        // Returns at the first change found, so one in the other drive is noticed by a later call.
        if (d->bdev && bdrv_consume_medium_change(d->bdev)) {
            fdctrl_media_probe(d);
            return 1;
        }
    }
    return 0;
}
