// Drive table: parsing drive options into named, opened block devices.
#include "block/drive_table.h"
#include "block/block_media.h"
#include "block/drive_options.h"
#include "runtime/option_string.h"
#include "runtime/settings.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

// Turns a slot's option text into a block device and an entry that records its interface, bus and
// unit. drive_setup parses the values first, then settles the place, then fills an entry and opens
// the image. Controllers later find drives by place, through a unit counter per interface or a
// SCSI bus counter, while other lookups start from the device pointer. Lookups test the used flag,
// so a removal may leave gaps between entries.
DriveEntry drive_table[MAX_DRIVES];
int drive_count;

static int next_unit_of_kind[IF_COUNT];
static int next_scsi_bus;

// option_keys_check refuses a text with a key outside this list, so a new key must be added here
// before drive_setup can read it. The null entry ends the list, as no length is passed.
static const char *const drive_keys[] = {
    "bus", "unit", "if", "index", "cyls", "heads", "secs", "trans", "media",
    "snapshot", "file", "cache", "format", "serial", "werror", "addr", nullptr,
};

struct InterfaceName {
    const char *name;
    int interface;
    int max_units;   // 0: no per-bus limit
};

// drive_setup repeats the ide and scsi limits in its defaults, so they must change together; the
// limit of 7 also matches units 0-6 in scsi_bus_attach_drives.
static const InterfaceName interface_names[] = {
    {"ide", IF_IDE, 2},       {"scsi", IF_SCSI, 7},     {"floppy", IF_FLOPPY, 0},
    {"pflash", IF_PFLASH, 0}, {"mtd", IF_MTD, 0},       {"sd", IF_SD, 0},
    {"virtio", IF_VIRTIO, 0}, {"xen", IF_XEN, 0},
};

int drive_find_index(int interface, int bus, int unit)
{
    for (int i = 0; i < MAX_DRIVES; i++) {
        const DriveEntry *d = &drive_table[i];
        if (d->used && d->interface == interface && d->bus == bus && d->unit == unit)
            return i;
    }
    return -1;
}

// Gives -1 when the interface has no drive, since 0 is a real bus number.
int drive_highest_bus(int interface)
{
    int bus = -1;
    for (const DriveEntry &d : drive_table)
        if (d.used && d.interface == interface && d.bus > bus)
            bus = d.bus;
    return bus;
}

static DriveEntry *entry_of(BlockDevice *bs)
{
    for (DriveEntry &d : drive_table)
        if (d.used && d.device == bs)
            return &d;
    return nullptr;
}

// A device without an entry gives an empty string, not null. Otherwise the pointer leads into the
// entry, so its text changes when the entry is reset or filled again.
const char *drive_serial_of(BlockDevice *bs)
{
    DriveEntry *d = entry_of(bs);
    return d ? d->serial : "";
}

// The fallback for a device outside the table equals the default drive_setup uses when werror is
// absent.
int drive_error_action_of(BlockDevice *bs)
{
    DriveEntry *d = entry_of(bs);
    return d ? d->error_action : BLOCK_ERR_STOP_ENOSPC;
}

// Gives up the entry, its address string and its option slot, but does not destroy the block
// device.
void drive_remove_entry(BlockDevice *bs)
{
    DriveEntry *d = entry_of(bs);
    if (!d)
        return;
    d->device = nullptr;
    d->used = 0;
    mem_free(d->address);
    d->address = nullptr;
    drive_option_release(d->option_slot);
    drive_count--;
}

void print_format_name(void *opaque, const char *name)
{
    fprintf(stderr, " %s", name);
}

void drive_commit_all(void)
{
    for (int i = 0; i < drive_count && i < MAX_DRIVES; i++)
        if (drive_table[i].device)
            bdrv_commit_backing(drive_table[i].device);
}

// "bus", "unit" and "index" take C integer syntax (0x hexadecimal, 0 octal).
static long parse_number(const char *text)
{
    return strtol(text, nullptr, 0);
}

// The order of steps matters: the interface fixes the unit limit that splits an index, and decides
// whether werror and addr are accepted. A return before the entry is filled leaves the table as it
// was.
int drive_setup(int slot, int snapshot, int use_scsi)
{
    DriveOption *opt = &drive_options[slot];
    const char *str = opt->text;
    char buf[128];
    char file[BLOCK_FILE_NAME_SIZE] = "";
    char serial[DRIVE_SERIAL_SIZE] = "";
    char devname[BLOCK_NAME_SIZE];
    char *address = nullptr;

    if (option_keys_check(buf, sizeof(buf), drive_keys, str) < 0) {
        fprintf(stderr, "vexa: unknown parameter '%s' in '%s'\n", buf, str);
        return -1;
    }

    const char *if_name;
    int interface, max_units;
    if (use_scsi) {
        if_name = "scsi";
        interface = IF_SCSI;
        max_units = 7;
    } else {
        if_name = "ide";
        interface = IF_IDE;
        max_units = 2;
    }
    bool werror_allowed = true;

    // -1 marks unit and index as not given, which works because negative input is refused below.
    // Bus has no such mark, so an explicit bus=0 counts as not given.
    long bus = 0, unit = -1, index = -1;
    if (option_value_get(buf, sizeof(buf), "bus", str)) {
        bus = parse_number(buf);
        if (bus < 0) {
            fprintf(stderr, "vexa: '%s' invalid bus id\n", str);
            return -1;
        }
    }
    if (option_value_get(buf, sizeof(buf), "unit", str)) {
        unit = parse_number(buf);
        if (unit < 0) {
            fprintf(stderr, "vexa: '%s' invalid unit id\n", str);
            return -1;
        }
    }
    if (option_value_get(buf, sizeof(buf), "if", str)) {
        const InterfaceName *found = nullptr;
        for (const InterfaceName &n : interface_names)
            if (!strcmp(buf, n.name))
                found = &n;
        if (!found) {
            fprintf(stderr, "vexa: '%s' unsupported bus type '%s'\n", str, buf);
            return -1;
        }
        if_name = found->name;
        interface = found->interface;
        max_units = found->max_units;
        // The defaults, IDE and SCSI, both accept werror, so the flag needs working out only here.
        werror_allowed = interface == IF_IDE || interface == IF_SCSI || interface == IF_VIRTIO;
    }
    if (option_value_get(buf, sizeof(buf), "index", str)) {
        index = parse_number(buf);
        if (index < 0) {
            fprintf(stderr, "vexa: '%s' invalid index\n", str);
            return -1;
        }
    }

    long cyls = 0, heads = 0, secs = 0;
    if (option_value_get(buf, sizeof(buf), "cyls", str))
        cyls = strtol(buf, nullptr, 0);
    if (option_value_get(buf, sizeof(buf), "heads", str))
        heads = strtol(buf, nullptr, 0);
    if (option_value_get(buf, sizeof(buf), "secs", str))
        secs = strtol(buf, nullptr, 0);
    // One nonzero value makes all three required: cyls=100 alone fails on heads, which is still 0.
    // After this block a nonzero cyls proves the whole geometry valid, and later tests rely on
    // that.
    if (cyls || heads || secs) {
        if (cyls < 1 || cyls > 16383) {
            fprintf(stderr, "vexa: '%s' invalid physical cyls number\n", str);
            return -1;
        }
        if (heads < 1 || heads > 16) {
            fprintf(stderr, "vexa: '%s' invalid physical heads number\n", str);
            return -1;
        }
        if (secs < 1 || secs > 63) {
            fprintf(stderr, "vexa: '%s' invalid physical secs number\n", str);
            return -1;
        }
    }

    int translation = BIOS_ATA_TRANSLATION_AUTO;
    if (option_value_get(buf, sizeof(buf), "trans", str)) {
        if (!cyls) {
            fprintf(stderr, "vexa: '%s' trans must be used with cyls,heads and secs\n", str);
            return -1;
        }
        if (!strcmp(buf, "none"))
            translation = BIOS_ATA_TRANSLATION_NONE;
        else if (!strcmp(buf, "lba"))
            translation = BIOS_ATA_TRANSLATION_LBA;
        else if (!strcmp(buf, "auto"))
            translation = BIOS_ATA_TRANSLATION_AUTO;
        else {
            fprintf(stderr, "vexa: '%s' invalid translation type\n", str);
            return -1;
        }
    }

    int media = MEDIA_DISK;
    if (option_value_get(buf, sizeof(buf), "media", str)) {
        if (!strcmp(buf, "disk")) {
            media = MEDIA_DISK;
        } else if (!strcmp(buf, "cdrom")) {
            if (cyls || secs || heads) {
                fprintf(stderr, "vexa: '%s' invalid physical CHS format\n", str);
                return -1;
            }
            media = MEDIA_CDROM;
        } else {
            fprintf(stderr, "vexa: '%s' invalid media\n", str);
            return -1;
        }
    }

    // The text wins over the snapshot argument, in both directions.
    if (option_value_get(buf, sizeof(buf), "snapshot", str)) {
        if (!strcmp(buf, "on"))
            snapshot = 1;
        else if (!strcmp(buf, "off"))
            snapshot = 0;
        else {
            fprintf(stderr, "vexa: '%s' invalid snapshot option\n", str);
            return -1;
        }
    }

    enum { CACHE_NONE, CACHE_WRITETHROUGH, CACHE_WRITEBACK } cache = CACHE_WRITETHROUGH;
    if (option_value_get(buf, sizeof(buf), "cache", str)) {
        if (!strcmp(buf, "off") || !strcmp(buf, "none"))
            cache = CACHE_NONE;
        else if (!strcmp(buf, "writethrough"))
            cache = CACHE_WRITETHROUGH;
        else if (!strcmp(buf, "writeback"))
            cache = CACHE_WRITEBACK;
        else {
            fprintf(stderr, "vexa: invalid cache option\n");
            return -1;
        }
    }

    BlockFormat *fmt = nullptr;
    if (option_value_get(buf, sizeof(buf), "format", str)) {
        if (!strcmp(buf, "?")) {
            fprintf(stderr, "vexa: Supported formats:");
            bdrv_for_each_format(print_format_name, nullptr);
            fprintf(stderr, "\n");
            return -1;
        }
        fmt = bdrv_format_by_name(buf);
        if (!fmt) {
            fprintf(stderr, "vexa: '%s' invalid format\n", buf);
            return -1;
        }
    }

    // A name given outside the text is opened as it is: a cut copy could name another file.
    if (!opt->file)
        option_value_get(file, sizeof(file), "file", str);
    const char *path = opt->file ? opt->file : file;

    option_value_get(serial, sizeof(serial), "serial", str);

    int error_action = BLOCK_ERR_STOP_ENOSPC;
    if (option_value_get(buf, DRIVE_SERIAL_SIZE, "werror", str)) {
        if (!werror_allowed) {
            fprintf(stderr, "werror is no supported by this format\n");
            return -1;
        }
        if (!strcmp(buf, "ignore"))
            error_action = BLOCK_ERR_IGNORE;
        else if (!strcmp(buf, "enospc"))
            error_action = BLOCK_ERR_STOP_ENOSPC;
        else if (!strcmp(buf, "stop"))
            error_action = BLOCK_ERR_STOP_ANY;
        else if (!strcmp(buf, "report"))
            error_action = BLOCK_ERR_REPORT;
        else {
            fprintf(stderr, "vexa: '%s' invalid write error action\n", buf);
            return -1;
        }
    }

    if (option_value_get(buf, sizeof(buf), "addr", str)) {
        if (interface != IF_VIRTIO) {
            fprintf(stderr, "addr is not supported by in '%s'\n", str);
            return -1;
        }
        // The entry outlives buf, so the address needs its own copy. Each return from here until
        // the entry takes it over must free it.
        address = text_dup(buf);
    }

    if (index != -1) {
        if (unit != -1 || bus != 0) {
            fprintf(stderr, "vexa: '%s' index cannot be used with bus and unit\n", str);
            mem_free(address);
            return -1;
        }
        // An index counts across buses: on ide, index 5 becomes unit 5 % 2 = 1 on bus 5 / 2 = 2.
        // Without a limit it is the unit itself, on bus 0.
        if (max_units) {
            unit = index % max_units;
            bus = index / max_units;
        } else {
            unit = index;
        }
    }

    // With no unit given, take the first free place from the chosen bus upwards. With ide 0:0 and
    // 0:1 taken, unit reaches 2, wraps to 0 and bus becomes 1. Interfaces without a limit stay on
    // their bus and just count units up.
    if (unit == -1) {
        unit = 0;
        while (drive_find_index(interface, (int)bus, (int)unit) != -1) {
            unit++;
            if (max_units && unit >= max_units) {
                unit = 0;
                bus++;
            }
        }
    }

    // Only a unit given in the text can fail here, as the index split and the search stay below
    // the limit; ide with unit=2 is refused.
    if (max_units && unit >= max_units) {
        fprintf(stderr, "vexa: '%s' unit %d too big (max is %d)\n", str, (int)unit,
                max_units - 1);
        mem_free(address);
        return -1;
    }

    // The search above ends on a free place, so this meets only a given unit or index. The
    // duplicate is dropped without a message and the earlier entry stays.
    if (drive_find_index(interface, (int)bus, (int)unit) != -1) {
        mem_free(address);
        return -2;
    }

    // Limited interfaces name bus, media and unit, such as "ide1-cd0"; the others give just the
    // unit, such as "virtio2".
    if (max_units)
        snprintf(devname, sizeof(devname), "%s%i%s%i", if_name, (int)bus,
                 media == MEDIA_CDROM ? "-cd" : "-hd", (int)unit);
    else
        snprintf(devname, sizeof(devname), "%s%s%i", if_name, "", (int)unit);
    BlockDevice *bs = bdrv_new_device(devname);

    int idx = 0;
    while (idx < MAX_DRIVES && drive_table[idx].used)
        idx++;
    if (idx == MAX_DRIVES) {
        fprintf(stderr, "vexa: too many drives\n");
        mem_free(address);
        return -1;
    }
    DriveEntry *d = &drive_table[idx];
    d->used = 1;
    d->device = bs;
    d->address = address;
    d->interface = interface;
    d->bus = (int)bus;
    d->unit = (int)unit;
    d->error_action = error_action;
    d->option_slot = slot;
    memcpy(d->serial, serial, sizeof(d->serial));
    drive_count++;

    // Hints are stored before the image is opened. A CD-ROM has no geometry to lose here, since
    // media=cdrom was refused together with cyls, heads or secs.
    switch (interface) {
    case IF_IDE:
    case IF_SCSI:
    case IF_XEN:
        if (media == MEDIA_CDROM) {
            bdrv_store_type_hint(bs, BDRV_TYPE_CDROM);
        } else if (cyls != 0) {
            bdrv_store_chs_hint(bs, (int)cyls, (int)heads, (int)secs);
            bdrv_store_translation_hint(bs, translation);
        }
        break;
    case IF_FLOPPY:
    case IF_SD:
        bdrv_store_type_hint(bs, BDRV_TYPE_FLOPPY);
        break;
    default:
        break;
    }

    // The device and its filled entry stay in the table despite the -2, so a drive without an
    // image can still be found by its place.
    if (!path[0])
        return -2;

    int flags;
    // Snapshot mode decides the flags alone, so a cache setting has no effect with it. Otherwise
    // writethrough is the absence of both cache flags.
    if (snapshot)
        flags = BLK_OPEN_SNAPSHOT | BLK_OPEN_WRITE_BACK;
    else
        flags = cache == CACHE_NONE        ? BLK_OPEN_NO_CACHE
                : cache == CACHE_WRITEBACK ? BLK_OPEN_WRITE_BACK
                                           : 0;
    if (bdrv_open_image(bs, path, flags, fmt) < 0) {
        fprintf(stderr, "vexa: could not open disk image %s\n", path);
        return -1;
    }
    if (bdrv_needs_key(bs))
        autostart = 0;
    return idx;
}

// The counter moves on even when no drive is found, so a gap costs one call: with units 0 and 2
// present, successive calls give unit 0, null, then unit 2.
BlockDevice *drive_take_next_of_kind(DeviceState *dev, int interface)
{
    if (interface < 0 || interface >= IF_COUNT)
        return nullptr;
    int unit = next_unit_of_kind[interface]++;
    int idx = drive_find_index(interface, 0, unit);
    return idx < 0 ? nullptr : drive_table[idx].device;
}

int scsi_next_bus(void)
{
    return next_scsi_bus;
}

// A bus number is used up even when no drive sits on it, so the order of these calls decides which
// drives each controller gets.
void scsi_bus_attach_drives(DeviceState *controller, ScsiAttachFn *attach)
{
    int bus = next_scsi_bus++;
    for (int unit = 0; unit <= 6; unit++) {
        int idx = drive_find_index(IF_SCSI, bus, unit);
        if (idx >= 0)
            attach(controller, drive_table[idx].device, unit);
    }
}

// Unlike drive_remove_entry, this destroys the devices too, but it leaves the option slots
// untouched.
void drive_table_reset(void)
{
    for (DriveEntry &d : drive_table) {
        if (d.used)
            bdrv_destroy_device(d.device);
        mem_free(d.address);
        d = DriveEntry{};
    }
    drive_count = 0;
    memset(next_unit_of_kind, 0, sizeof(next_unit_of_kind));
    next_scsi_bus = 0;
}
