// "raw" image files and "host_device" host disks and CD-ROM drives
#include "block/block.h"
#include "block/block_io.h"
#include "block/raw.h"
#include "runtime/option_string.h"

#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

// Passes guest sectors straight through to a host file or device: sector numbers are multiplied by
// the sector size and nothing is translated. Two formats share the read, write, flush, close and
// length code and differ in how they are opened and detected. Opening turns the block layer's
// flags into host flags and records the kind of file and whether direct I/O is in use; the later
// calls depend on both, for measuring the length and for choosing a bounce buffer.
enum HostFileKind { HOST_FILE = 0, HOST_CDROM = 1, HOST_DISK = 2 };

struct RawFileState {
    int fd;             // host descriptor
    int kind;           // HostFileKind
    int direct;         // opened O_DIRECT: buffers must be aligned
    char drive_root[16];
};

enum { DIRECT_ALIGN = 4096 };

// The low two bits select the access mode. No-cache wins over write-back and bypasses the host
// page cache; with neither flag, writes go through the cache but reach the disk before they
// return.
static int host_open_flags(int flags)
{
    int f = (flags & 3) == BLK_OPEN_RW ? O_RDWR : O_RDONLY;
    if (flags & BLK_OPEN_NO_CACHE)
        f |= O_DIRECT | O_DSYNC;
    else if (!(flags & BLK_OPEN_WRITE_BACK))
        f |= O_DSYNC;
    return f | O_CLOEXEC;
}

// Keeps permission failures and read-only file systems apart from other errors, so that a caller
// can tell them from, say, a missing file, which becomes -EPERM.
static int open_error(int err)
{
    return err == EACCES || err == EPERM || err == EROFS ? -EACCES : -EPERM;
}

static int raw_open_common(BlockDevice *bs, const char *filename, int host_flags, int kind)
{
    RawFileState *s = static_cast<RawFileState *>(bs->format_state);
    int fd = open(filename, host_flags, 0644);
    if (fd < 0)
        return open_error(errno);
    struct stat st;
    // A block device opened as a plain file is reclassified, since raw_length must ask a device
    // for its size by ioctl.
    if (fstat(fd, &st) == 0 && S_ISBLK(st.st_mode) && kind == HOST_FILE)
        kind = HOST_DISK;
    s->fd = fd;
    s->kind = kind;
    s->direct = (host_flags & O_DIRECT) != 0;
    return 0;
}

static int raw_open(BlockDevice *bs, const char *filename, int flags)
{
    int host_flags = host_open_flags(flags);
    if (flags & BLK_OPEN_CREATE)
        host_flags |= O_CREAT | O_TRUNC;
    return raw_open_common(bs, filename, host_flags, HOST_FILE);
}

// Recognises names first, which works without the device being present, then accepts whatever stat
// reports as a block device.
static int host_device_probe(const char *filename)
{
    if (!strncmp(filename, "/dev/cdrom", 10) || bdrv_is_host_drive_name(filename))
        return 100;
    struct stat st;
    if (stat(filename, &st) == 0 && S_ISBLK(st.st_mode))
        return 100;
    return 0;
}

static int host_device_open(BlockDevice *bs, const char *filename, int flags)
{
    int kind = HOST_FILE;
    if (!strncmp(filename, "/dev/cdrom", 10)) {
        // The host names its first CD-ROM drive itself.
        if (access(filename, F_OK) != 0)
            return -ENOENT;
        kind = HOST_CDROM;
    }
    return raw_open_common(bs, filename, host_open_flags(flags), kind);
}

// Tests the low 12 bits: 0x12000 passes, 0x12200 does not.
static bool aligned(const void *buf)
{
    return ((uintptr_t)buf & (DIRECT_ALIGN - 1)) == 0;
}

// Reads until done or the end of the file; the part past the end reads as
// zeros. 0, or -EIO on a host error.
static int pread_full(int fd, uint8_t *buf, size_t len, int64_t offset)
{
    // pread may return less than asked, so the loop continues from the bytes already received.
    size_t done = 0;
    while (done < len) {
        ssize_t r = pread(fd, buf + done, len - done, offset + done);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            return -EIO;
        }
        if (r == 0)
            break;
        done += r;
    }
    memset(buf + done, 0, len - done);
    return 0;
}

// A write of 0 bytes counts as an error; retrying it could loop without progress.
static int pwrite_full(int fd, const uint8_t *buf, size_t len, int64_t offset)
{
    size_t done = 0;
    while (done < len) {
        ssize_t r = pwrite(fd, buf + done, len - done, offset + done);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return -EIO;
        done += r;
    }
    return 0;
}

// Direct I/O needs an aligned memory address, so an unaligned buffer is read through a temporary
// one. The copy happens after success, leaving the caller's buffer untouched on an error.
static int raw_read(BlockDevice *bs, int64_t sector, uint8_t *buf, int n)
{
    RawFileState *s = static_cast<RawFileState *>(bs->format_state);
    size_t len = (size_t)n * SECTOR_SIZE;
    if (len == 0)
        return 0;
    if (!s->direct || aligned(buf))
        return pread_full(s->fd, buf, len, sector * SECTOR_SIZE);
    uint8_t *bounce = static_cast<uint8_t *>(host_pages_alloc_aligned(DIRECT_ALIGN, len));
    int ret = pread_full(s->fd, bounce, len, sector * SECTOR_SIZE);
    if (ret == 0)
        memcpy(buf, bounce, len);
    host_pages_free(bounce);
    return ret;
}

static int raw_write(BlockDevice *bs, int64_t sector, const uint8_t *buf, int n)
{
    RawFileState *s = static_cast<RawFileState *>(bs->format_state);
    size_t len = (size_t)n * SECTOR_SIZE;
    if (len == 0)
        return 0;
    if (!s->direct || aligned(buf))
        return pwrite_full(s->fd, buf, len, sector * SECTOR_SIZE);
    uint8_t *bounce = static_cast<uint8_t *>(host_pages_alloc_aligned(DIRECT_ALIGN, len));
    // The data must be in the bounce buffer before the write starts; unlike a read, nothing is
    // copied back.
    memcpy(bounce, buf, len);
    int ret = pwrite_full(s->fd, bounce, len, sector * SECTOR_SIZE);
    host_pages_free(bounce);
    return ret;
}

static void raw_close(BlockDevice *bs)
{
    RawFileState *s = static_cast<RawFileState *>(bs->format_state);
    close(s->fd);
    s->fd = -1;
}

static void raw_flush(BlockDevice *bs)
{
    RawFileState *s = static_cast<RawFileState *>(bs->format_state);
    fdatasync(s->fd);
}

// Bytes, not sectors. A regular file answers through fstat, the other kinds through the block
// device ioctl.
static int64_t raw_length(BlockDevice *bs)
{
    RawFileState *s = static_cast<RawFileState *>(bs->format_state);
    if (s->kind == HOST_FILE) {
        struct stat st;
        if (fstat(s->fd, &st) < 0)
            return -EIO;
        return st.st_size;
    }
    uint64_t size;   // fstat says 0 for devices
    if (ioctl(s->fd, BLKGETSIZE64, &size) < 0)
        return -EIO;
    return (int64_t)size;
}

// Works in both directions: shrinking discards the tail, growing adds a range that reads as zeros.
static int raw_set_length(BlockDevice *bs, int64_t bytes)
{
    RawFileState *s = static_cast<RawFileState *>(bs->format_state);
    return ftruncate(s->fd, bytes) < 0 ? -EIO : 0;
}

// Truncates an existing file. The size is rounded down to whole sectors, and without a size option
// the image is empty.
static int raw_create(const char *filename, CreationOption *options)
{
    int64_t sectors = 0;
    if (CreationOption *o = creation_option_find(options, "size"))
        sectors = (int64_t)(o->value.n / SECTOR_SIZE);
    int fd = open(filename, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return -EIO;
    // ftruncate leaves the file sparse.
    int ret = ftruncate(fd, sectors * SECTOR_SIZE) < 0 ? -EIO : 0;
    // Some file systems report a delayed write error at close, so its result counts too.
    if (close(fd) < 0)
        ret = -EIO;
    return ret;
}

static CreationOption raw_creation_options[] = {
    {.name = "size", .type = CREATION_SIZE, .value = {0}, .help = "Virtual disk size"},
    {.name = nullptr},
};

static BlockFormat raw_format = {
    .name = "raw",
    .state_size = sizeof(RawFileState),
    .open = raw_open,
    .read = raw_read,
    .write = raw_write,
    .close = raw_close,
    .create = raw_create,
    .flush = raw_flush,
    .set_length = raw_set_length,
    .length = raw_length,
    .creation_options = raw_creation_options,
};

// Detected by device name through probe_device. It offers neither create nor set_length, as a host
// device has a size of its own.
static BlockFormat host_device_format = {
    .name = "host_device",
    .state_size = sizeof(RawFileState),
    .probe_device = host_device_probe,
    .open = host_device_open,
    .read = raw_read,
    .write = raw_write,
    .close = raw_close,
    .flush = raw_flush,
    .length = raw_length,
};

void raw_formats_register(void)
{
    bdrv_register_format(&raw_format);
    bdrv_register_format(&host_device_format);
}
