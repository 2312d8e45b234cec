// Monitor commands on block devices: commit, eject and change of media, the
// block reports, and the key prompts that "cont" runs before the VM starts.
#include "monitor/monitor_handlers.h"

#include "block/block.h"
#include "block/block_media.h"
#include "block/drive_table.h"
#include "runtime/main_loop.h"

#include <cstring>

void do_commit(MonitorConsole *mon, const MonitorArgs *args)
{
    const char *name = monitor_arg_str(args, 0);
    bool all = !strcmp(name, "all");
    for (int i = 0; i < drive_count; i++) {
        BlockDevice *bs = drive_table[i].device;
        if (!bs || (!all && strcmp(bdrv_device_name(bs), name)))
            continue;
        int r = bdrv_commit_backing(bs);
        // A drive without a backing image or medium has nothing to commit.
        if (r < 0 && r != BLK_ENOTSUP && r != -ENODEV)
            monitor_print(mon, "Could not commit '%s': %s\n", bdrv_device_name(bs), strerror(-r));
    }
}

// 0 when the medium is out (or there was none), -1 after the refusal.
static int eject_device(MonitorConsole *mon, BlockDevice *bs, int force)
{
    if (!bs->format)
        return 0;
    if (!force && !bdrv_removable(bs)) {
        monitor_print(mon, "device is not removable\n");
        return -1;
    }
    if (!force && bdrv_medium_locked(bs)) {
        monitor_print(mon, "device is locked\n");
        return -1;
    }
    bdrv_close_image(bs);
    return 0;
}

void do_eject(MonitorConsole *mon, const MonitorArgs *args)
{
    BlockDevice *bs = bdrv_find_device(monitor_arg_str(args, 1));
    if (!bs) {
        monitor_print(mon, "device not found\n");
        return;
    }
    eject_device(mon, bs, monitor_arg_int(args, 0));
}

void do_change(MonitorConsole *mon, const MonitorArgs *args)
{
    const char *device = monitor_arg_str(args, 0);
    const char *filename = monitor_arg_str(args, 1);
    const char *format = monitor_arg_str(args, 2);
    if (!strcmp(device, "vnc")) {
        monitor_change_vnc(mon, filename, format);
        return;
    }
    BlockDevice *bs = bdrv_find_device(device);
    if (!bs) {
        monitor_print(mon, "device not found\n");
        return;
    }
    BlockFormat *fmt = nullptr;
    if (format) {
        fmt = bdrv_format_by_name(format);
        if (!fmt) {
            monitor_print(mon, "invalid format %s\n", format);
            return;
        }
    }
    if (eject_device(mon, bs, 0) < 0)
        return;
    if (bdrv_open_image(bs, filename, 0, fmt) < 0) {
        monitor_print(mon, "could not open '%s'\n", filename);
        return;
    }
    prompt_block_password(mon, bs, nullptr, nullptr);
}

void info_block(MonitorConsole *mon)
{
    bdrv_print_devices(mon);
}

void info_blockstats(MonitorConsole *mon)
{
    bdrv_print_stats(mon);
}

// ---- "cont": one key prompt after the other, then the VM starts ------------

static void cont_walk(MonitorConsole *mon);

static void cont_key_done(void *opaque, int result)
{
    if (result == 0)
        cont_walk((MonitorConsole *)opaque);
}

static void cont_walk(MonitorConsole *mon)
{
    for (BlockDevice *bs = bdrv_first_device(); bs; bs = bs->next) {
        if (bdrv_needs_key(bs)) {
            prompt_block_password(mon, bs, cont_key_done, mon);
            return;
        }
    }
    vm_resume();
}

void do_cont(MonitorConsole *mon, const MonitorArgs *args)
{
    cont_walk(mon);
}
