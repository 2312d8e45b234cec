// Shared by the image-format tests: the real formats in their start-up order,
// files, and independent readers run as programs.
#pragma once
#include "block/block.h"
#include "block/block_io.h"
#include "block/block_media.h"
#include "block/image_formats.h"
#include "block/raw.h"
#include "block/vcow.h"
#include "block/vcow2.h"
#include "runtime/option_string.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <zlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

// Builds small image files and opens them as block devices. Image and create_image run
// formats_init before they look a format up by name, since a driver must have registered by then;
// the static flag lets every caller do so without registering a driver twice. slurp, spit and the
// put and get helpers treat a file as one string, so a test can load an image, change a few bytes
// and write it back. The builders at the end return such strings and leave writing them to the
// caller.
inline void formats_init()
{
    static bool done;
    if (done)
        return;
    done = true;
    for (void (*reg)() : {raw_formats_register, nbd_register, parallels_register, vcow2_register,
                          vpc_register, bochs_register, dmg_register, cloop_register,
                          vmdk_register, vcow_register})
        reg();
}

inline std::string slurp(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

inline void spit(const std::string &path, const std::string &data)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

// Gives -1 when stat fails, which keeps a missing file apart from an empty one.
inline int64_t file_size(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// Bytes that differ in every 8-byte word, so a misplaced sector shows.
inline std::string pattern(size_t len, uint64_t seed)
{
    std::string d(len, '\0');
    // The added 1 gives seed 0 a non-zero start: xorshift never leaves zero, so the data would be
    // all zeros.
    uint64_t x = seed * 0x9e3779b97f4a7c15ull + 1;
    for (size_t i = 0; i < len; i++) {
        // The state advances once per 8 bytes and is cut up low byte first: i = 10 takes bits 16
        // to 23 of the second word.
        if (i % 8 == 0)
            x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        d[i] = (char)(x >> (8 * (i % 8)));
    }
    return d;
}

// Overwrites in place in host byte order and never grows the string, so at + 4 must lie within it.
inline void put_le32(std::string &s, size_t at, uint32_t v)
{
    memcpy(&s[at], &v, 4);
}
inline void put_le64(std::string &s, size_t at, uint64_t v)
{
    memcpy(&s[at], &v, 8);
}
// Swaps first, so 1024 (0x400) is stored as 00 00 04 00.
inline void put_be32(std::string &s, size_t at, uint32_t v)
{
    v = __builtin_bswap32(v);
    memcpy(&s[at], &v, 4);
}
inline void put_be64(std::string &s, size_t at, uint64_t v)
{
    v = __builtin_bswap64(v);
    memcpy(&s[at], &v, 8);
}
inline uint32_t le32(const std::string &s, size_t at)
{
    uint32_t v;
    memcpy(&v, &s[at], 4);
    return v;
}
inline uint64_t le64(const std::string &s, size_t at)
{
    uint64_t v;
    memcpy(&v, &s[at], 8);
    return v;
}
inline uint32_t be32(const std::string &s, size_t at)
{
    return __builtin_bswap32(le32(s, at));
}

// An image device opened with the named format (probing when null).
struct Image {
    BlockDevice *bs = nullptr;
    // The constructor only stores the result of the open; a test checks it before it uses bs.
    int ret = 0;
    Image(const std::string &path, const char *format = nullptr, int flags = BLK_OPEN_WRITE_BACK)
    {
        formats_init();
        bs = bdrv_new_device("");
        ret = bdrv_open_image(bs, path.c_str(), flags, format ? bdrv_format_by_name(format) : nullptr);
    }
    // The device exists even when the open failed, so it is destroyed in both cases.
    ~Image() { bdrv_destroy_device(bs); }
    // A failed read is recorded as a test failure, not returned. Tests that expect an error call
    // bdrv_read_sectors directly.
    std::string read(int64_t sector, int n)
    {
        std::string d((size_t)n * SECTOR_SIZE, '\0');
        int r = bdrv_read_sectors(bs, sector, (uint8_t *)&d[0], n);
        EXPECT_EQ(r, 0) << "read at " << sector;
        return d;
    }
    // Whole sectors only: the division drops a partial last sector.
    int write(int64_t sector, const std::string &d)
    {
        return bdrv_write_sectors(bs, sector, (const uint8_t *)d.data(), (int)(d.size() / SECTOR_SIZE));
    }
};

inline int create_image(const char *format, const std::string &path, const std::string &options)
{
    formats_init();
    BlockFormat *f = bdrv_format_by_name(format);
    // Options are parsed against the format's own list; a null result ends in -EINVAL before any
    // image is created.
    CreationOption *o = creation_options_parse(options.c_str(), f->creation_options, nullptr);
    if (!o)
        return -EINVAL;
    int ret = bdrv_create_image(f, path.c_str(), o);
    creation_options_free(o);
    return ret;
}

// Runs a Python snippet with Debian's interpreter (the one its modules are for).
inline RunResult python(const std::string &code, const std::vector<std::string> &args = {})
{
    std::vector<std::string> a = {"-c", code};
    a.insert(a.end(), args.begin(), args.end());
    return run_program("/usr/bin/python3", a, 60.0);
}

inline bool have(const char *path)
{
    // Asks for execute permission, so a file that merely exists does not count.
    return access(path, X_OK) == 0;
}

// A cloop image of two 1 KiB blocks.
inline std::string cloop_two_blocks()
{
    std::string f = "#!/bin/sh\n#V2.0 Format\nmodprobe cloop file=$0 && mount -r -t iso9660 /dev/cloop $1\n";
    // Pads the script with zeros to 128 bytes, where the block size and block count follow.
    f.resize(128);
    std::string blocks[2];
    for (int i = 0; i < 2; i++) {
        std::string in = pattern(1024, i);
        // compressBound gives the worst case; compress then puts the real length in len, and the
        // second resize trims to it.
        uLongf len = compressBound(1024);
        blocks[i].resize(len);
        compress((Bytef *)&blocks[i][0], &len, (const Bytef *)in.data(), 1024);
        blocks[i].resize(len);
    }
    f += std::string(8 + 24, '\0');
    put_be32(f, 128, 1024);
    put_be32(f, 132, 2);
    uint64_t at = f.size();
    // Two blocks need three offsets, the last marking the end of the data. With the table ending
    // at 160 and blocks of a and b bytes they are 160, 160 + a and 160 + a + b.
    for (int i = 0; i < 3; i++) {
        put_be64(f, 136 + 8 * i, at);
        if (i < 2)
            at += blocks[i].size();
    }
    return f + blocks[0] + blocks[1];
}

// The header of a growing Bochs redolog of two 4 KiB extents, none allocated.
inline std::string bochs_redolog_header()
{
    // A 512-byte header, two 4-byte catalog entries, then two extents of 4608 bytes: 512 ahead of
    // 4096 of data.
    std::string f(512 + 8 + 2 * 4608, '\0');
    memcpy(&f[0], "Bochs Virtual HD Image", 22);
    memcpy(&f[32], "Redolog", 7);
    memcpy(&f[48], "Growing", 7);
    put_le32(f, 64, 0x00020000);
    put_le32(f, 68, 512);
    put_le32(f, 72, 2);
    put_le32(f, 76, 512);
    put_le32(f, 80, 4096);
    // The disk size in bytes: 8192, exactly two extents of 4096.
    put_le64(f, 88, 16 * 512);
    return f;
}

// A Parallels header with a two-entry catalog of 8-sector tracks, none allocated.
inline std::string parallels_header()
{
    // The string ends at byte 4096, which is sector 8, so a catalog entry of 8 points at the first
    // data a caller appends.
    std::string f(4096, '\0');
    memcpy(&f[0], "WithoutFreeSpace", 16);
    put_le32(f, 16, 2);
    put_le32(f, 28, 4);
    put_le32(f, 32, 2);
    put_le32(f, 36, 8);
    return f;
}
