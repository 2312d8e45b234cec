// -acpitable: extra ACPI tables collected into one blob for the firmware
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "hw/pc/acpi_piix4.h"
#include "runtime/cutils.h"
#include "runtime/option_string.h"

// Turns each option text into one finished ACPI table and appends it to a single growing blob.
// acpi_table_option_add fills a header from the text or from defaults, sizes the listed data files
// in a first pass, then grows the blob and reads the files in a second. The checksum and the table
// count are written last, once the record is complete. The two globals are the only state kept
// between calls, and a failed call frees the blob together with the tables added earlier.
uint8_t *acpi_table_blob;
size_t acpi_table_blob_len;

// Blob: u16 table count, then per table a u16 record length and the table
// (header and data). Both lengths are 16-bit, and the blob is one firmware
// item of at most 0xffff bytes: a table that does not fit is refused.
enum {
    ACPI_HEADER_SIZE = 36,
    ACPI_MAX_BLOB = 0xffff,
};

// Copied byte for byte into the blob, so it must stay packed: checksum lands at offset 4 + 4 + 1 =
// 9, the byte patched once the table is complete.
struct AcpiTableHeader {
    char signature[4];
    uint32_t length;
    uint8_t revision;
    uint8_t checksum;
    char oem_id[6];
    char oem_table_id[8];
    uint32_t oem_revision;
    char asl_compiler_id[4];
    uint32_t asl_compiler_revision;
} __attribute__((packed));
static_assert(sizeof(AcpiTableHeader) == ACPI_HEADER_SIZE);

// Copied up to the field width; a shorter text is padded with zero bytes.
static void acpi_text_field(char *field, size_t width, const char *text, const char *key,
                            const char *def)
{
    char value[1024];
    const char *src = option_value_get(value, sizeof(value), key, text) ? value : def;
    memset(field, 0, width);
    // strnlen stops at the field width and no terminator is stored: the default "VEXAVEXA" in the
    // 6-byte oem_id becomes "VEXAVE".
    memcpy(field, src, strnlen(src, width));
}

// A decimal number with nothing after it, in [min, max]; false otherwise.
static bool acpi_number_field(long long *out, const char *text, const char *key, long long def,
                              long long min, long long max)
{
    char value[1024];
    // The default skips the range check below, so callers must pass one that already lies in [min,
    // max].
    if (!option_value_get(value, sizeof(value), key, text)) {
        *out = def;
        return true;
    }
    char *end;
    // strtoll reports overflow through errno and leaves it alone on success, so a stale ERANGE has
    // to be cleared first.
    errno = 0;
    long long n = strtoll(value, &end, 10);
    if (end == value || *end || errno == ERANGE || n < min || n > max)
        return false;
    *out = n;
    return true;
}

// read may return fewer bytes than asked, so this loops until len is used up. End of file before
// that is a failure; a len of 0 succeeds without reading.
static bool read_whole(int fd, uint8_t *buf, size_t len)
{
    while (len) {
        ssize_t n = read(fd, buf, len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        buf += n;
        len -= (size_t)n;
    }
    return true;
}

static void acpi_blob_discard(void)
{
    if (acpi_table_blob)
        mem_free(acpi_table_blob);
    acpi_table_blob = nullptr;
    acpi_table_blob_len = 0;
}

// Drops the tables of earlier calls too; the next call then starts a new blob with a count of 0.
static int acpi_table_fail(void)
{
    acpi_blob_discard();
    return -1;
}

int acpi_table_option_add(const char *text)
{
    AcpiTableHeader hdr = {};
    acpi_text_field(hdr.signature, sizeof(hdr.signature), text, "sig", "VEXA");
    acpi_text_field(hdr.oem_id, sizeof(hdr.oem_id), text, "oem_id", "VEXAVEXA");
    acpi_text_field(hdr.oem_table_id, sizeof(hdr.oem_table_id), text, "oem_table_id", "VEXAVEXA");
    acpi_text_field(hdr.asl_compiler_id, sizeof(hdr.asl_compiler_id), text, "asl_compiler_id",
                    "VEXA");
    long long rev, oem_rev, asl_rev;
    if (!acpi_number_field(&rev, text, "rev", 1, 0, 255) ||
        !acpi_number_field(&oem_rev, text, "oem_rev", 1, INT32_MIN, INT32_MAX) ||
        !acpi_number_field(&asl_rev, text, "asl_compiler_rev", 1, INT32_MIN, UINT32_MAX))
        return acpi_table_fail();
    hdr.revision = (uint8_t)rev;
    // Negative revisions are stored as 32-bit two's complement: -1 becomes 0xffffffff.
    hdr.oem_revision = (uint32_t)oem_rev;
    hdr.asl_compiler_revision = (uint32_t)asl_rev;

    char files[1024];
    bool have_files = option_value_get(files, sizeof(files), "data", text) > 0;
    uint64_t length = ACPI_HEADER_SIZE;
    if (have_files) {
        // strtok_r overwrites the separators, so the sizing pass works on a copy and leaves files
        // intact for the reading pass.
        char list[1024];
        memcpy(list, files, sizeof(list));
        char *save = nullptr;
        for (char *f = strtok_r(list, ":", &save); f; f = strtok_r(nullptr, ":", &save)) {
            struct stat st;
            if (stat(f, &st) < 0) {
                fprintf(stderr, "Can't stat file '%s': %s\n", f, strerror(errno));
                return acpi_table_fail();
            }
            length += (uint64_t)st.st_size;
        }
    }
    // A new blob starts behind its 2-byte count. For the first table 2 + 2 + length may reach
    // 65535, so length can be at most 65531. Testing length alone first also keeps the sum from
    // wrapping.
    size_t base = acpi_table_blob ? acpi_table_blob_len : 2;
    if (length > 0xffff || base + 2 + length > ACPI_MAX_BLOB) {
        fprintf(stderr, "ACPI table of %llu bytes does not fit (the tables may take %d bytes)\n",
                (unsigned long long)length, ACPI_MAX_BLOB);
        return acpi_table_fail();
    }
    hdr.length = (uint32_t)length;

    if (!acpi_table_blob) {
        acpi_table_blob = static_cast<uint8_t *>(mem_alloc_zeroed(2));
        acpi_table_blob_len = 2;
    }
    // acpi_table_blob_len keeps its old value until the record is complete, although the buffer is
    // already larger.
    acpi_table_blob = static_cast<uint8_t *>(mem_realloc(acpi_table_blob, base + 2 + length));
    uint8_t *rec = acpi_table_blob + base;
    rec[0] = (uint8_t)length;
    rec[1] = (uint8_t)(length >> 8);
    uint8_t *table = rec + 2;
    memcpy(table, &hdr, sizeof(hdr));
    uint8_t *data = table + ACPI_HEADER_SIZE;
    if (have_files) {
        char *save = nullptr;
        for (char *f = strtok_r(files, ":", &save); f; f = strtok_r(nullptr, ":", &save)) {
            int fd = open(f, O_RDONLY | O_CLOEXEC);
            struct stat st;
            if (fd < 0 || fstat(fd, &st) < 0) {
                fprintf(stderr, "Can't open file '%s': %s\n", f, strerror(errno));
                if (fd >= 0)
                    close(fd);
                return acpi_table_fail();
            }
            // The file must still be the size counted into the header.
            if ((uint64_t)(data - table) + (uint64_t)st.st_size > length ||
                !read_whole(fd, data, (size_t)st.st_size)) {
                fprintf(stderr, "Can't read file '%s'\n", f);
                close(fd);
                return acpi_table_fail();
            }
            close(fd);
            data += st.st_size;
        }
    }
    // A file that shrank since the first pass leaves data short of the length already written into
    // the header.
    if ((uint64_t)(data - table) != length)
        return acpi_table_fail();
    // The checksum byte is still 0 from the zeroed hdr, so it adds nothing here; a sum of 0x30
    // then stores 0xd0.
    uint8_t sum = 0;
    for (uint64_t i = 0; i < length; i++)
        sum = (uint8_t)(sum + table[i]);
    table[9] = (uint8_t)-sum;   // the checksum byte: the table sums to 0
    acpi_table_blob_len = base + 2 + length;
    uint16_t count = (uint16_t)(acpi_table_blob[0] | acpi_table_blob[1] << 8);
    count++;
    acpi_table_blob[0] = (uint8_t)count;
    acpi_table_blob[1] = (uint8_t)(count >> 8);
    return 0;
}
