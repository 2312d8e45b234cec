// Drive-option slots: the -drive texts (and those made from the drive
// shortcuts) kept until the drives are set up.
#pragma once

enum { MAX_DRIVE_OPTIONS = 32, DRIVE_OPTION_TEXT_SIZE = 1024 };

struct DriveOption {
    const char *file;                  // image file, or nullptr (named in text)
    char text[DRIVE_OPTION_TEXT_SIZE]; // the option text, at most 1023 characters
    int used;                          // 1 while the slot holds an option
};

extern DriveOption drive_options[MAX_DRIVE_OPTIONS];
extern int drive_option_count;

// Takes the first free slot, keeps the file pointer and formats the text into it
// (cut at 1023 characters). The slot index, or -1 after "vexa: too many drives\n".
int drive_option_add(const char *file, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// Frees the slot (a hot-added drive whose set-up failed).
void drive_option_release(int slot);
// Empties every slot.
void drive_options_clear(void);
