// The snapshot commands: "savevm", "loadvm", "delvm" and info "snapshots".
// The VM state lives in the VM-state area of one drive; the disk snapshots
// are taken on every writable fixed drive.
#include "monitor/monitor_handlers.h"
#include "vmstate/state_section.h"
#include "vmstate/state_stream.h"

#include "block/block.h"
#include "block/block_io.h"
#include "block/block_media.h"
#include "block/drive_table.h"
#include "runtime/clock.h"
#include "runtime/main_loop.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/time.h>

// Carries out the monitor's snapshot commands by pairing one saved machine state with disk
// snapshots on several drives. This test picks the drives that take part, and the same one is
// applied when saving, loading and deleting. Saving pauses the VM, writes its state to a single
// chosen device, and only then snapshots the disks; loading reverts the disks first and reads the
// state from that device afterwards. Both resume the VM only if it was running before, and a load
// that fails while reading the state leaves it paused.
static bool takes_snapshots(BlockDevice *bs)
{
    return bs && !bdrv_removable(bs) && !bdrv_read_only(bs);
}

// Found on first use and kept for the process: the first such drive whose
// image can hold the state, so that a raw disk is refused before anything
// is written.
static BlockDevice *vmstate_device;

BlockDevice *snapshot_vmstate_device(void)
{
    // Only a found device is remembered; while there is none, each call searches the drive table
    // again.
    if (vmstate_device)
        return vmstate_device;
    for (int i = 0; i < drive_count; i++) {
        if (takes_snapshots(drive_table[i].device) && bdrv_can_snapshot(drive_table[i].device)) {
            vmstate_device = drive_table[i].device;
            break;
        }
    }
    return vmstate_device;
}

// The entry of bs whose id or name is name; false when there is none.
static bool find_snapshot(BlockDevice *bs, const char *name, SnapshotEntry *out)
{
    SnapshotEntry *list = nullptr;
    int n = bdrv_snapshot_list(bs, &list);
    bool found = false;
    for (int i = 0; i < n && !found; i++) {
        // Ids and names share one lookup and the first match in list order wins: "2" may find the
        // entry with id 2 or an earlier one named "2".
        if (!strcmp(list[i].id, name) || !strcmp(list[i].tag, name)) {
            *out = list[i];
            found = true;
        }
    }
    // The list belongs to the caller of bdrv_snapshot_list; the matching entry was copied out, so
    // it outlives this.
    free(list);
    return found;
}

void do_savevm(MonitorConsole *mon, const MonitorArgs *args)
{
    const char *name = monitor_arg_str(args, 0);
    BlockDevice *vs = snapshot_vmstate_device();
    if (!vs) {
        monitor_print(mon, "No block device can accept snapshots\n");
        return;
    }
    block_io_drain();
    // Remembered so that a VM the user had already stopped is not started by the command.
    int was_running = vm_run_flag;
    vm_pause(0);

    SnapshotEntry sn, old;
    // With no name given, tag and id stay empty strings.
    memset(&sn, 0, sizeof(sn));
    bool replace = false;
    if (name) {
        // An existing snapshot hands both its id and its tag to the new entry, so giving an id
        // keeps the old name instead of renaming the snapshot to that id.
        if (find_snapshot(vs, name, &old)) {
            replace = true;
            memcpy(sn.tag, old.tag, sizeof(sn.tag));
            memcpy(sn.id, old.id, sizeof(sn.id));
        } else {
            snprintf(sn.tag, sizeof(sn.tag), "%s", name);
        }
    }
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    sn.date_seconds = (uint32_t)tv.tv_sec;
    // Cut to whole milliseconds: 123456 microseconds become 123000000 ns.
    sn.date_nanoseconds = (uint32_t)(tv.tv_usec / 1000) * 1000000u;
    sn.vm_clock_ns = (uint64_t)vexa_read_clock(virtual_clock);

    StateStream *f = stream_open_vmstate(vs, 1);
    int ret = save_vm_state(f);
    // stream_close would hide an error of the last flush.
    stream_flush(f);
    if (ret == 0 && stream_has_error(f))
        ret = -EIO;
    // The length has to be read after the flush and before the close, which ends the use of f.
    uint32_t size = (uint32_t)stream_tell(f);
    stream_close(f);
    // A failed write takes no disk snapshot and removes no old one.
    if (ret < 0) {
        monitor_print(mon, "Error %d while writing VM\n", ret);
    } else {
        for (int i = 0; i < drive_count; i++) {
            BlockDevice *bs = drive_table[i].device;
            if (!takes_snapshots(bs))
                continue;
            if (replace && bdrv_snapshot_remove(bs, old.id) < 0)
                monitor_print(mon, "Error while deleting snapshot on '%s'\n", bdrv_device_name(bs));
            // Only the device that holds the state records its size. Elsewhere 0 marks an entry
            // with disk contents alone, which is what snapshot_load tests for.
            sn.vm_state_size = bs == vs ? size : 0;
            if (bdrv_snapshot_take(bs, &sn) < 0)
                monitor_print(mon, "Error while creating snapshot on '%s'\n", bdrv_device_name(bs));
        }
    }
    if (was_running)
        vm_resume();
}

int snapshot_load(MonitorConsole *mon, const char *name)
{
    BlockDevice *vs = snapshot_vmstate_device();
    if (!vs) {
        monitor_print(mon, "No block device supports snapshots\n");
        return -ENODEV;
    }
    block_io_drain();
    int was_running = vm_run_flag;
    vm_pause(0);

    for (int i = 0; i < drive_count; i++) {
        BlockDevice *bs = drive_table[i].device;
        if (!takes_snapshots(bs))
            continue;
        // The disks go back before the state is read, so the restored machine meets the contents
        // it was saved with.
        int r = bdrv_snapshot_revert(bs, name);
        if (r >= 0)
            continue;
        // A failure on another drive is only a warning and the load goes on; without the state
        // device's snapshot there is nothing to load.
        if (bs != vs)
            monitor_print(mon, "Warning: ");
        if (r == BLK_ENOTSUP)
            monitor_print(mon, "Snapshots not supported on device '%s'\n", bdrv_device_name(bs));
        else if (r == -ENOENT)
            monitor_print(mon, "Could not find snapshot '%s' on device '%s'\n", name,
                          bdrv_device_name(bs));
        else
            monitor_print(mon, "Error %d while activating snapshot on '%s'\n", r, bdrv_device_name(bs));
        // Drives later in the table have not been touched yet, but reverts already made on earlier
        // ones stay.
        if (bs == vs) {
            if (was_running)
                vm_resume();
            return r;
        }
    }

    SnapshotEntry sn;
    // A snapshot without machine state is a success: the disks are reverted and the machine
    // carries on with its present state. If the entry is not found, the load below is still tried.
    if (find_snapshot(vs, name, &sn) && sn.vm_state_size == 0) {
        if (was_running)
            vm_resume();
        return 0;
    }
    StateStream *f = stream_open_vmstate(vs, 0);
    int ret = load_vm_state(f);
    stream_close(f);
    if (ret < 0) {
        // A half-loaded machine must not run on.
        monitor_print(mon, "Error %d while loading VM state\n", ret);
        return ret;
    }
    if (was_running)
        vm_resume();
    return 0;
}

void do_loadvm(MonitorConsole *mon, const MonitorArgs *args)
{
    snapshot_load(mon, monitor_arg_str(args, 0));
}

void do_delvm(MonitorConsole *mon, const MonitorArgs *args)
{
    const char *name = monitor_arg_str(args, 0);
    // The state device serves only as a check that some drive supports snapshots; the deletion
    // itself visits every eligible drive.
    if (!snapshot_vmstate_device()) {
        monitor_print(mon, "No block device supports snapshots\n");
        return;
    }
    for (int i = 0; i < drive_count; i++) {
        BlockDevice *bs = drive_table[i].device;
        if (!takes_snapshots(bs))
            continue;
        // A failure is reported and the loop goes on, so one drive lacking the snapshot does not
        // keep it on the others.
        int r = bdrv_snapshot_remove(bs, name);
        if (r == BLK_ENOTSUP)
            monitor_print(mon, "Snapshots not supported on device '%s'\n", bdrv_device_name(bs));
        else if (r < 0)
            monitor_print(mon, "Error %d while deleting snapshot on '%s'\n", r, bdrv_device_name(bs));
    }
}

void info_snapshots(MonitorConsole *mon)
{
    BlockDevice *vs = snapshot_vmstate_device();
    if (!vs) {
        monitor_print(mon, "No available block device supports snapshots\n");
        return;
    }
    monitor_print(mon, "Snapshot devices:");
    monitor_print(mon, " %s", bdrv_device_name(vs));
    monitor_print(mon, "\n");
    SnapshotEntry *list = nullptr;
    // Only the state device is listed, so snapshots found solely on other drives do not appear.
    int n = bdrv_snapshot_list(vs, &list);
    if (n < 0) {
        monitor_print(mon, "bdrv_snapshot_list: error %d\n", n);
        return;
    }
    char buf[256];
    monitor_print(mon, "Snapshot list (from %s):\n", bdrv_device_name(vs));
    monitor_print(mon, "%s\n", bdrv_snapshot_format_line(buf, sizeof(buf), nullptr));
    for (int i = 0; i < n; i++)
        monitor_print(mon, "%s\n", bdrv_snapshot_format_line(buf, sizeof(buf), &list[i]));
    free(list);
}
