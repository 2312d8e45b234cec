// Shared by the block-layer tests: the formats of this program plus small
// stand-ins that show how probing, backing images and keys treat a format.
#pragma once
#include "block/block.h"
#include "block/block_io.h"
#include "block/raw.h"
#include "block/vcow.h"
#include "block/vcow2.h"
#include "runtime/option_string.h"
#include "runtime/bh.h"
#include "tests/support/test_support.h"

#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

// Stand-ins with the probe scores and names of formats still to come.
inline int fake_vpc_probe(const uint8_t *b, int n, const char *)
{
    // The length is checked first, so memcmp stays inside a short buffer. 100 is a match by
    // content and beats the score of 2 that a file name earns below.
    return n >= 8 && !memcmp(b, "conectix", 8) ? 100 : 0;
}
inline int fake_vmdk_probe(const uint8_t *b, int n, const char *)
{
    return n >= 4 && (!memcmp(b, "KDMV", 4) || !memcmp(b, "COWD", 4)) ? 100 : 0;
}
inline int fake_dmg_probe(const uint8_t *, int, const char *name)
{
    size_t len = strlen(name);
    // Goes by the name alone: "a.dmg" scores 2, but a bare ".dmg" scores 0 because something must
    // stand before the suffix.
    return len > 4 && !strcmp(name + len - 4, ".dmg") ? 2 : 0;
}
inline int fake_open_nothing(BlockDevice *, const char *, int)
{
    return 0;
}
inline int fake_read_zeros(BlockDevice *, int64_t, uint8_t *buf, int n)
{
    memset(buf, 0, (size_t)n * SECTOR_SIZE);
    return 0;
}
inline int fake_write_nothing(BlockDevice *, int64_t, const uint8_t *, int)
{
    return 0;
}

// "chain": a one-sector header ("CHAIN", flags at 6: 'E' encrypted, backing
// name at 16) then the data; a sector not written here reads from the backing image.
struct ChainState {
    // Opened by chain_open and owned by this state until chain_close.
    BlockDevice *file;
    // One entry per data sector, 1 once written here. The map lives in memory only, so a reopened
    // image reads from its backing image again. It is a pointer because the state is storage of
    // state_size bytes; open creates the vector and close deletes it.
    std::vector<char> *allocated;
};
inline int chain_probe(const uint8_t *b, int n, const char *)
{
    // Compares six bytes, the five letters and the zero after them, so byte 5 of the header must
    // be 0.
    return n >= 6 && !memcmp(b, "CHAIN", 6) ? 100 : 0;
}
inline int chain_open(BlockDevice *bs, const char *name, int flags)
{
    ChainState *s = static_cast<ChainState *>(bs->format_state);
    int ret = bdrv_open_protocol_file(&s->file, name, flags);
    if (ret < 0)
        return ret;
    uint8_t hdr[SECTOR_SIZE];
    if (bdrv_read_sectors(s->file, 0, hdr, 1) < 0) {
        // A failed open has to give back the file itself; the map does not exist yet at this
        // point.
        bdrv_destroy_device(s->file);
        return -EIO;
    }
    bs->encrypted = hdr[6] == 'E';
    text_copy_bounded(bs->backing_file_name, sizeof(bs->backing_file_name), (char *)hdr + 16);
    // 64 data sectors follow the header, which is why chain_header() makes 65 sectors.
    bs->sector_count = 64;
    s->allocated = new std::vector<char>(64);
    return 0;
}
inline void chain_close(BlockDevice *bs)
{
    ChainState *s = static_cast<ChainState *>(bs->format_state);
    bdrv_destroy_device(s->file);
    delete s->allocated;
}
inline int chain_read(BlockDevice *bs, int64_t sector, uint8_t *buf, int n)
{
    ChainState *s = static_cast<ChainState *>(bs->format_state);
    // Goes sector by sector because each one picks its own source: this file one sector further on
    // (data sector 3 is file sector 4), the backing image at the same number, or zeros without
    // one.
    for (int i = 0; i < n; i++) {
        uint8_t *p = buf + i * SECTOR_SIZE;
        int ret = (*s->allocated)[sector + i] ? bdrv_read_sectors(s->file, 1 + sector + i, p, 1)
                  : bs->backing             ? bdrv_read_sectors(bs->backing, sector + i, p, 1)
                                            : (memset(p, 0, SECTOR_SIZE), 0);
        if (ret < 0)
            return ret;
    }
    return 0;
}
inline int chain_write(BlockDevice *bs, int64_t sector, const uint8_t *buf, int n)
{
    ChainState *s = static_cast<ChainState *>(bs->format_state);
    int ret = bdrv_write_sectors(s->file, 1 + sector, buf, n);
    // Sectors are marked only after the write succeeded, so a failed write leaves them reading
    // from the backing image.
    for (int i = 0; ret == 0 && i < n; i++)
        (*s->allocated)[sector + i] = 1;
    return ret;
}
inline int chain_allocated(BlockDevice *bs, int64_t sector, int n, int *run)
{
    ChainState *s = static_cast<ChainState *>(bs->format_state);
    char state = (*s->allocated)[sector];
    int i = 0;
    // Counts how many sectors from here share the first one's state. With sectors 0 to 3 written,
    // asking for 8 from sector 0 gives a run of 4 and returns 1. The limit of 64 keeps the index
    // inside the map.
    while (i < n && sector + i < 64 && (*s->allocated)[sector + i] == state)
        i++;
    *run = i;
    return state;
}
inline int chain_empty(BlockDevice *bs)
{
    ChainState *s = static_cast<ChainState *>(bs->format_state);
    // Only the map is cleared. The old data stay in the file, but reads go to the backing image
    // again.
    std::fill(s->allocated->begin(), s->allocated->end(), 0);
    return 0;
}
inline int chain_set_key(BlockDevice *, const char *key)
{
    // Accepts a single key, so tests can try both the right and a wrong one.
    return strcmp(key, "secret") ? -EINVAL : 0;
}

inline void block_test_formats_init()
{
    static bool done;
    // The list of formats is shared by the whole test program, so repeated calls from several
    // fixtures must register nothing twice.
    if (done)
        return;
    done = true;
    raw_formats_register();
    vcow2_register();
    // The real registration order: vvfat, vpc, dmg, vmdk, vcow after vcow2.
    static BlockFormat vvfat = {.name = "vvfat", .open = fake_open_nothing,
                                .read = fake_read_zeros, .write = fake_write_nothing,
                                .protocol = "fat"};
    static BlockFormat vpc = {.name = "vpc", .probe = fake_vpc_probe, .open = fake_open_nothing,
                              .read = fake_read_zeros, .write = fake_write_nothing};
    static BlockFormat dmg = {.name = "dmg", .probe = fake_dmg_probe, .open = fake_open_nothing,
                              .read = fake_read_zeros};
    static BlockFormat vmdk = {.name = "vmdk", .probe = fake_vmdk_probe,
                               .open = fake_open_nothing, .read = fake_read_zeros,
                               .write = fake_write_nothing};
    static BlockFormat chain = {.name = "chain", .state_size = sizeof(ChainState),
                                .probe = chain_probe, .open = chain_open, .read = chain_read,
                                .write = chain_write, .close = chain_close,
                                .allocated_range = chain_allocated, .set_key = chain_set_key,
                                .empty_image = chain_empty};
    for (BlockFormat *f : {&vvfat, &vpc, &dmg, &vmdk})
        bdrv_register_format(f);
    vcow_register();
    bdrv_register_format(&chain);
}

// Writes bytes into a new file of the test's folder; the path.
inline std::string write_file(const std::string &dir, const char *name, const void *data,
                              size_t len, size_t total = 0)
{
    std::string path = dir + "/" + name;
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // A test cannot go on without its file, and the ASSERT macros do not work in a function that
    // returns a value, hence abort().
    if (len && write(fd, data, len) != (ssize_t)len)
        abort();
    // A total above len extends the file with zeros: len 0 and total 16 * 512 make an 8192-byte
    // file without data blocks.
    if (total > len && ftruncate(fd, total) < 0)
        abort();
    close(fd);
    return path;
}

inline std::string chain_header(const char *backing, bool encrypted = false)
{
    std::string h(SECTOR_SIZE * 65, '\0');
    memcpy(&h[0], "CHAIN", 5);
    h[6] = encrypted ? 'E' : 0;
    // The name must fit in the first sector, as chain_open reads no more: 512 - 16 leaves 495
    // characters and the final zero.
    strcpy(&h[16], backing);
    return h;
}

// Runs the scheduled bottom halves until none is left.
inline void run_bottom_halves()
{
    // A completion may schedule further work, so this repeats; the limit of 100 rounds keeps one
    // that reschedules itself from hanging the test.
    for (int i = 0; i < 100 && bottom_halves_run(); i++) {
    }
}
