// SMBIOS entries from -smbios and -uuid, collected for the firmware
#include "hw/pc/smbios.h"

#include <sys/stat.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "hw/pc/loader.h"
#include "runtime/cutils.h"
#include "runtime/option_string.h"
#include "runtime/settings.h"

// Blob: u16 entry count, then the entries. A field entry is u16 length
// (data + 6), byte 0, byte type, u16 field offset, data; a table entry is
// u16 length (structure + 3), byte 1, the structure. Little-endian.
enum {
    SMBIOS_FIELD_HEADER = 6,
    SMBIOS_TABLE_HEADER = 3,
    SMBIOS_MAX_BLOB = 0xffff,   // the firmware configuration item's length field
};

static uint8_t *smbios_blob;        // null until the first entry
static size_t smbios_blob_len;      // bytes in use
static int smbios_type4_count;      // processor tables given as files
static uint8_t field_types[256];    // 1: a field entry of that type exists
static uint8_t table_types[256];    // 1: a table entry of that type exists

[[noreturn]] static void smbios_fail(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
static void smbios_fail(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vfprintf(stderr, fmt, ap);
    va_end(ap);
    exit(1);
}

// Room for len more bytes; the count and every length are 16-bit fields and
// the whole blob one firmware item, so an entry that would not fit is
// refused rather than cut.
static uint8_t *smbios_grow(size_t len)
{
    if (!smbios_blob) {
        smbios_blob = static_cast<uint8_t *>(mem_alloc_zeroed(2));
        smbios_blob_len = 2;
    }
    if (smbios_blob_len + len > SMBIOS_MAX_BLOB)
        smbios_fail("SMBIOS data too large: %zu bytes, at most %d\n", smbios_blob_len + len,
                    SMBIOS_MAX_BLOB);
    smbios_blob = static_cast<uint8_t *>(mem_realloc(smbios_blob, smbios_blob_len + len));
    uint8_t *p = smbios_blob + smbios_blob_len;
    smbios_blob_len += len;
    uint16_t count = (uint16_t)(smbios_blob[0] | smbios_blob[1] << 8);
    count++;
    smbios_blob[0] = (uint8_t)count;
    smbios_blob[1] = (uint8_t)(count >> 8);
    return p;
}

void smbios_field_append(int type, int offset, int len, const void *data)
{
    if (table_types[type & 0xff])
        smbios_fail("SMBIOS type %d table already defined, cannot add field\n", type);
    size_t entry = (size_t)len + SMBIOS_FIELD_HEADER;
    uint8_t *p = smbios_grow(entry);
    p[0] = (uint8_t)entry;
    p[1] = (uint8_t)(entry >> 8);
    p[2] = SMBIOS_FIELD_ENTRY;
    p[3] = (uint8_t)type;
    p[4] = (uint8_t)offset;
    p[5] = (uint8_t)(offset >> 8);
    memcpy(p + SMBIOS_FIELD_HEADER, data, (size_t)len);
    field_types[type & 0xff] = 1;
}

static void smbios_table_load(const char *file)
{
    int64_t size = image_file_size(file);
    if (size < 4)
        smbios_fail("Cannot read smbios file %s\n", file);
    if (size + 2 + SMBIOS_TABLE_HEADER > SMBIOS_MAX_BLOB)
        smbios_fail("smbios file %s too large: %lld bytes\n", file, (long long)size);
    size_t entry = (size_t)size + SMBIOS_TABLE_HEADER;
    uint8_t *p = smbios_grow(entry);
    p[0] = (uint8_t)entry;
    p[1] = (uint8_t)(entry >> 8);
    p[2] = SMBIOS_TABLE_ENTRY;
    if (load_image_to_buffer(file, p + SMBIOS_TABLE_HEADER) != size)
        smbios_fail("Failed to load smbios file %s\n", file);
    int type = p[SMBIOS_TABLE_HEADER];
    if (field_types[type])
        smbios_fail("SMBIOS type %d field already defined, cannot add table\n", type);
    table_types[type] = 1;
    if (type == 4)
        smbios_type4_count++;
}

// A text field with its NUL, when the key is given.
static void smbios_text_field(const char *text, const char *key, int type, int offset)
{
    char value[1024];
    if (option_value_get(value, sizeof(value), key, text))
        smbios_field_append(type, offset, (int)strlen(value) + 1, value);
}

static void smbios_type0_fields(const char *text)
{
    smbios_text_field(text, "vendor", 0, 4);
    smbios_text_field(text, "version", 0, 5);
    smbios_text_field(text, "date", 0, 8);
    char value[1024];
    if (option_value_get(value, sizeof(value), "release", text)) {
        // Missing numbers count as 0.
        int major = 0, minor = 0;
        sscanf(value, "%d.%d", &major, &minor);
        uint8_t b = (uint8_t)major;
        smbios_field_append(0, 20, 1, &b);
        b = (uint8_t)minor;
        smbios_field_append(0, 21, 1, &b);
    }
}

static void smbios_type1_fields(const char *text)
{
    smbios_text_field(text, "manufacturer", 1, 4);
    smbios_text_field(text, "product", 1, 5);
    smbios_text_field(text, "version", 1, 6);
    smbios_text_field(text, "serial", 1, 7);
    char value[1024];
    if (option_value_get(value, sizeof(value), "uuid", text)) {
        if (uuid_parse_text(value, machine_uuid) < 0)
            smbios_fail("Invalid SMBIOS UUID string\n");
        smbios_field_append(1, 8, 16, machine_uuid);
    }
    smbios_text_field(text, "sku", 1, 25);
    smbios_text_field(text, "family", 1, 26);
}

int smbios_option_add(const char *text)
{
    char value[1024];
    if (option_value_get(value, sizeof(value), "file", text)) {
        smbios_table_load(value);
        return 0;
    }
    if (!option_value_get(value, sizeof(value), "type", text)) {
        fprintf(stderr, "smbios: must specify type= or file=\n");
        return -1;
    }
    unsigned long type = strtoul(value, nullptr, 0);
    switch (type) {
    case 0:
        smbios_type0_fields(text);
        return 0;
    case 1:
        smbios_type1_fields(text);
        return 0;
    default:
        smbios_fail("Don't know how to build fields for SMBIOS type %ld\n", (long)type);
    }
}

uint8_t *smbios_blob_get(size_t *length)
{
    if (smbios_type4_count && smbios_type4_count != cpu_count)
        smbios_fail("Number of SMBIOS Type 4 tables must match cpu count.\n");
    if (!smbios_blob)
        return nullptr;
    *length = smbios_blob_len;
    return smbios_blob;
}
