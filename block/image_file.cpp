/*
 * Wraps POSIX file calls so that a read either fills the whole buffer or fails; header and table
 * reads both rely on image_pread_all for this.
 */
#include "block/image_file.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

int image_open_read_only(BlockDevice *bs, const char *filename)
{
    int fd = open(filename, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -errno;
    bs->read_only = 1;
    return fd;
}

int image_pread_all(int fd, void *buf, size_t len, int64_t at)
{
    uint8_t *p = static_cast<uint8_t *>(buf);
    while (len > 0) {
        ssize_t r = pread(fd, p, len, at);
        // A signal can interrupt pread before it reads a byte, so the same read is tried again.
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return -1;
        p += r, at += r, len -= r;
    }
    return 0;
}

int image_read_header(int fd, void *buf, size_t len, int64_t at, uint64_t *file_size)
{
    struct stat st;
    if (fstat(fd, &st) < 0 || image_pread_all(fd, buf, len, at) < 0)
        return -1;
    *file_size = (uint64_t)st.st_size;
    return 0;
}

uint32_t *image_read_table32(int fd, uint32_t entries, int64_t at)
{
    // The 4ull factor makes the product 64-bit; in 32 bits, 0x40000000 entries would wrap to 0.
    uint32_t *table = static_cast<uint32_t *>(mem_alloc(entries ? 4ull * entries : 4));
    if (entries && image_pread_all(fd, table, 4ull * entries, at) < 0) {
        mem_free(table);
        return nullptr;
    }
    return table;
}

void image_close(int *fd)
{
    if (*fd >= 0)
        close(*fd);
    *fd = -1;
}
