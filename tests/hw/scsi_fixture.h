// A memory disk for the SCSI and virtio-blk tests: any size (sectors past the
// first 2048 read as zeros and drop writes), a byte pattern per sector, a
// write counter and writes that fail with no space on request; entered in
// the drive table so that the devices find its error action and serial.
#pragma once
#include <gtest/gtest.h>
#include <cstring>
#include <string>

#include "block/block.h"
#include "block/block_io.h"
#include "block/block_media.h"
#include "block/drive_table.h"
#include "runtime/bh.h"
#include "runtime/cutils.h"
#include "runtime/main_loop.h"

namespace memdisk {

constexpr int64_t STORED = 2048;
inline uint8_t data[STORED * 512];
inline int64_t sectors = 64;
inline int fail_writes;     // writes fail with -ENOSPC while set
inline int writes;          // successful write calls

inline uint8_t pattern(int64_t n, int i) { return (uint8_t)(n * 7 + i * 13 + (n >> 8)); }

inline int open(BlockDevice *bs, const char *, int)
{
    bs->sector_count = sectors;
    return 0;
}
inline int read(BlockDevice *, int64_t sector, uint8_t *buf, int n)
{
    for (int k = 0; k < n; k++, sector++)
        if (sector < STORED)
            memcpy(buf + 512 * k, data + 512 * sector, 512);
        else
            memset(buf + 512 * k, 0, 512);
    return 0;
}
inline int write(BlockDevice *, int64_t sector, const uint8_t *buf, int n)
{
    if (fail_writes)
        return -ENOSPC;
    writes++;
    for (int k = 0; k < n; k++, sector++)
        if (sector < STORED)
            memcpy(data + 512 * sector, buf + 512 * k, 512);
    return 0;
}
inline BlockFormat format = {.name = "vexa-test-mem", .open = open, .read = read, .write = write};

// A new device of that many sectors in drive-table entry `index`.
inline BlockDevice *make(int64_t count, int action = BLOCK_ERR_STOP_ENOSPC, const char *serial = "",
                         int type = BDRV_TYPE_HD, int index = 0, int interface = IF_SCSI, int unit = 0)
{
    static bool registered;
    if (!registered) {
        bdrv_register_format(&format);
        registered = true;
    }
    for (int64_t n = 0; n < STORED; n++)
        for (int i = 0; i < 512; i++)
            data[512 * n + i] = pattern(n, i);
    sectors = count;
    fail_writes = 0;
    writes = 0;
    BlockDevice *bs = bdrv_new_device("");
    if (type != BDRV_TYPE_HD)
        bdrv_store_type_hint(bs, type);
    EXPECT_EQ(bdrv_open_image(bs, "mem", BLK_OPEN_RW, &format), 0);
    DriveEntry &d = drive_table[index];
    d = DriveEntry{};
    d.device = bs;
    d.used = 1;
    d.interface = interface;
    d.unit = unit;
    d.error_action = action;
    text_copy_bounded(d.serial, sizeof d.serial, serial);
    return bs;
}

// Drops the entry without closing its device (the caller owns it).
inline void forget(int index = 0) { drive_table[index] = DriveEntry{}; }

// Runs completions until none is left.
inline void settle()
{
    for (int i = 0; i < 100; i++) {
        block_io_wait();
        if (!bottom_halves_run())
            break;
    }
}

} // namespace memdisk
