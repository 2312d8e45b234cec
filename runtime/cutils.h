// Small shared helpers: bounded text, aborting allocation, scatter-gather
// vectors, guest wall-clock time, data files, UUIDs.
#pragma once
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <sys/uio.h>

// Bounded text. Sizes are buffer sizes; results are always terminated.
void text_copy_bounded(char *buf, int size, const char *str);
void text_append_bounded(char *buf, int size, const char *str);
int text_starts_with(const char *str, const char *prefix, const char **rest);
int text_starts_with_nocase(const char *str, const char *prefix, const char **rest);
int text_len_bounded(const char *str, int max);
char *text_dup(const char *str);
char *text_dup_bounded(const char *str, int max);
int find_last_set_bit(uint32_t value);   // 1-based, 0 for 0
const char *path_basename(const char *path);

// Allocation never fails: the process aborts instead (a size of 0 aborts too).
void *mem_alloc(size_t size);
void *mem_alloc_zeroed(size_t size);
void *mem_realloc(void *ptr, size_t size);
void mem_free(void *ptr);
template <typename T> T *mem_new_zeroed(size_t count = 1)
{
    return static_cast<T *>(mem_alloc_zeroed(sizeof(T) * count));
}

// Page-aligned host memory.
void *host_pages_alloc(size_t size);
void *host_pages_alloc_aligned(size_t alignment, size_t size);
void host_pages_free(void *ptr);

// Scatter-gather vector. nalloc is -1 when the element array belongs to the caller.
struct IoVector {
    struct iovec *iov;  // elements
    int count;          // elements in use
    int nalloc;         // allocated elements, -1 for a wrapped array
    int size;           // sum of the lengths in bytes
};
void io_vector_init(IoVector *v, int capacity);
void io_vector_wrap(IoVector *v, struct iovec *iov, int count);
void io_vector_append(IoVector *v, void *base, size_t len);
void io_vector_clear(IoVector *v);
void io_vector_free(IoVector *v);
void io_vector_scatter(IoVector *v, const void *buf, size_t count);
void io_vector_gather(IoVector *v, void *buf);

// Guest wall-clock time, following rtc_utc and rtc_start_offset.
int tm_to_utc_seconds(const struct tm *tm);
int guest_time_offset(struct tm *tm);
void guest_time_of_day(struct tm *out, int offset);
int host_gettimeofday(long *sec, long *usec);

enum { DATA_FILE_BIOS = 0, DATA_FILE_KEYMAP = 1 };
// Resolves a firmware or keymap name against data_dir; an allocated path or nullptr.
char *find_data_file(int kind, const char *name);

// 36-character 8-4-4-4-12 hex text into 16 bytes; 0 or -1.
int uuid_parse_text(const char *text, uint8_t uuid[16]);
// Creates and locks a pid file that stays locked until the process ends; 0 or -1.
int pid_file_create(const char *filename);

int ipv4_parse_dotted(const char *text, uint32_t *addr);   // 1 ok (network order), 0 bad
void socket_set_nonblocking(int fd);
int return_zero_stub(void);
