// Drive-option slots.
#include "block/drive_options.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

// Keeps the option texts in a fixed array whose used flags decide which slots are free, so a
// released slot is taken again before higher ones, and the count moves with each flag.
DriveOption drive_options[MAX_DRIVE_OPTIONS];
int drive_option_count;

int drive_option_add(const char *file, const char *fmt, ...)
{
    int slot = 0;
    while (slot < MAX_DRIVE_OPTIONS && drive_options[slot].used)
        slot++;
    if (slot == MAX_DRIVE_OPTIONS) {
        fprintf(stderr, "vexa: too many drives\n");
        return -1;
    }
    DriveOption *d = &drive_options[slot];
    d->used = 1;
    drive_option_count++;
    // Just the pointer is stored, so the string must outlive the slot.
    d->file = file;
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(d->text, sizeof(d->text), fmt, ap);
    va_end(ap);
    return slot;
}

void drive_option_release(int slot)
{
    if (slot < 0 || slot >= MAX_DRIVE_OPTIONS || !drive_options[slot].used)
        return;
    drive_options[slot].used = 0;
    drive_option_count--;
}

void drive_options_clear(void)
{
    memset(drive_options, 0, sizeof(drive_options));
    drive_option_count = 0;
}
