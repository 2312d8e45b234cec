// The file steps the read-only image formats share: opening the image,
// reading its header and tables whole, and closing it again.
#pragma once
#include "block/block.h"

#include <cstddef>
#include <cstdint>

// Opens filename for reading and marks bs read-only: the descriptor, or -errno.
int image_open_read_only(BlockDevice *bs, const char *filename);
// Exactly len bytes at 'at', retrying short reads: 0, or -1 (error or end of file).
int image_pread_all(int fd, void *buf, size_t len, int64_t at);
// The file's size and len header bytes at 'at': 0 or -1.
int image_read_header(int fd, void *buf, size_t len, int64_t at, uint64_t *file_size);
// A table of 'entries' little-endian words at 'at' (a one-word block for
// none), or null when it cannot be read. Freed with mem_free.
uint32_t *image_read_table32(int fd, uint32_t entries, int64_t at);
// Closes *fd when open and leaves it -1.
void image_close(int *fd);
