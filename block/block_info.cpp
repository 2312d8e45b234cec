// Text of the monitor's block information: sizes, the snapshot table, the
// device list and the I/O statistics.
#include "block/block_media.h"
#include "monitor/monitor_print.h"

#include <cinttypes>
#include <cstdio>
#include <ctime>

// Renders block device state as text for the monitor. bdrv_snapshot_format_line builds one table
// row in the caller's buffer and takes its size column from bdrv_format_size, while the two print
// functions walk the device list and write straight to the sink. Unlisted devices, such as backing
// images, get no line of their own.
char *bdrv_format_size(char *buf, int size, int64_t bytes)
{
    static const char suffixes[] = "KMGT";
    if (bytes <= 999) {
        snprintf(buf, size, "%" PRId64, bytes);
        return buf;
    }
    int64_t base = 1024;
    for (int i = 0; i < 4; i++, base *= 1024) {
        // Below ten units one decimal is kept, so 1536 gives 1.5K. Values from 1000 to 1023 land
        // here too: 1000 / 1024 rounds to 1.0K.
        if (bytes < 10 * base) {
            snprintf(buf, size, "%0.1f%c", (double)bytes / base, suffixes[i]);
            break;
        }
        // Adding half a unit rounds to the nearest: 10752 becomes (10752 + 512) / 1024 = 11K. From
        // 1000 units on the next suffix takes over; T, the last one, takes everything larger.
        if (bytes < 1000 * base || i == 3) {
            snprintf(buf, size, "%" PRId64 "%c", (bytes + base / 2) / base, suffixes[i]);
            break;
        }
    }
    return buf;
}

char *bdrv_snapshot_format_line(char *buf, int size, const SnapshotEntry *sn)
{
    // A null entry asks for the heading. Its column widths equal those of the row format below, so
    // the two must change together.
    if (!sn) {
        snprintf(buf, size, "%-10s%-20s%7s%20s%15s", "ID", "TAG", "VM SIZE", "DATE", "VM CLOCK");
        return buf;
    }
    char date[128], clock[128], vm_size[16];
    time_t t = sn->date_seconds;
    struct tm tm;
    localtime_r(&t, &tm);
    strftime(date, sizeof(date), "%Y-%m-%d %H:%M:%S", &tm);
    // Hours are not wrapped into days: 3723004000000 ns is 3723 seconds and prints as
    // 01:02:03.004.
    uint64_t secs = sn->vm_clock_ns / 1000000000;
    snprintf(clock, sizeof(clock), "%02d:%02d:%02d.%03d", (int)(secs / 3600),
             (int)((secs / 60) % 60), (int)(secs % 60),
             (int)((sn->vm_clock_ns / 1000000) % 1000));
    bdrv_format_size(vm_size, sizeof(vm_size), sn->vm_state_size);
    snprintf(buf, size, "%-10s%-20s%7s%20s%15s", sn->id, sn->tag, vm_size, date, clock);
    return buf;
}

// File names in the device list: control characters written as escapes, and
// a backslash before blanks, quotes and backslashes, so the line splits at blanks.
static void print_escaped(MonitorSink *mon, const char *text)
{
    for (const char *p = text; *p; p++) {
        switch (*p) {
        case '\t':
            monitor_print(mon, "\\t");
            break;
        case '\n':
            monitor_print(mon, "\\n");
            break;
        case '\r':
            monitor_print(mon, "\\r");
            break;
        case ' ':
        case '"':
        case '\\':
            monitor_print(mon, "\\%c", *p);
            break;
        default:
            monitor_print(mon, "%c", *p);
            break;
        }
    }
}

void bdrv_print_devices(MonitorSink *mon)
{
    for (BlockDevice *bs = bdrv_first_device(); bs; bs = bs->next) {
        monitor_print(mon, "%s:", bs->name);
        monitor_print(mon, " type=");
        // There is no default case, so an unknown type prints nothing after "type=".
        switch (bs->hint_type) {
        case BDRV_TYPE_HD:
            monitor_print(mon, "hd");
            break;
        case BDRV_TYPE_CDROM:
            monitor_print(mon, "cdrom");
            break;
        case BDRV_TYPE_FLOPPY:
            monitor_print(mon, "floppy");
            break;
        }
        monitor_print(mon, " removable=%d", bs->removable);
        if (bs->removable)
            monitor_print(mon, " locked=%d", bs->locked);
        // The fields below describe an open image and bs->format->name needs a format, hence the
        // test.
        if (bs->format) {
            monitor_print(mon, " file=");
            print_escaped(mon, bs->file_name);
            if (bs->backing_file_name[0]) {
                monitor_print(mon, " backing_file=");
                print_escaped(mon, bs->backing_file_name);
            }
            monitor_print(mon, " ro=%d", bs->read_only);
            monitor_print(mon, " drv=%s", bs->format->name);
            monitor_print(mon, " encrypted=%d", bdrv_encrypted(bs));
        } else {
            monitor_print(mon, " [not inserted]");
        }
        monitor_print(mon, "\n");
    }
}

void bdrv_print_stats(MonitorSink *mon)
{
    // The counters rise in bdrv_submit_read and bdrv_submit_write. A synchronous call adds to them
    // only when its format's synchronous kind is the emulation that submits.
    for (BlockDevice *bs = bdrv_first_device(); bs; bs = bs->next)
        monitor_print(mon,
                      "%s: rd_bytes=%" PRIu64 " wr_bytes=%" PRIu64 " rd_operations=%" PRIu64
                      " wr_operations=%" PRIu64 "\n",
                      bs->name, bs->rd_bytes, bs->wr_bytes, bs->rd_operations, bs->wr_operations);
}
