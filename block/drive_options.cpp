// Drive-option slots.
#include "block/drive_options.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

DriveOption drive_options[MAX_DRIVE_OPTIONS];
int drive_option_count;

int drive_option_add(const char *file, const char *fmt, ...)
{
    if (drive_option_count >= MAX_DRIVE_OPTIONS) {
        fprintf(stderr, "vexa: too many drives\n");
        return -1;
    }
    int slot = drive_option_count++;
    DriveOption *d = &drive_options[slot];
    d->file = file;
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(d->text, sizeof(d->text), fmt, ap);
    va_end(ap);
    return slot;
}

void drive_options_clear(void)
{
    memset(drive_options, 0, sizeof(drive_options));
    drive_option_count = 0;
}
