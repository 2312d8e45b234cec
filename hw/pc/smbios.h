// SMBIOS data from the command line (-smbios, -uuid): field and whole-table
// entries collected into one blob that the firmware reads through fw_cfg
// item 0x8001 and merges into the tables it builds.
#pragma once
#include <cstddef>
#include <cstdint>

enum { SMBIOS_FIELD_ENTRY = 0, SMBIOS_TABLE_ENTRY = 1 };

// Appends a field entry (type, offset within the structure, bytes). Ends the
// program (exit 1) with a message when a whole table of that type was
// loaded, or when the entry would not fit the blob's 16-bit lengths.
void smbios_field_append(int type, int offset, int len, const void *data);
// One -smbios text: 0, or -1 when neither "file" nor "type" is given. The
// other errors print their message and end the program with exit code 1.
int smbios_option_add(const char *text);
// The blob and its length in bytes, or null (length untouched) when nothing
// was added. A type-4 table count other than the CPU count ends the program.
uint8_t *smbios_blob_get(size_t *length);
