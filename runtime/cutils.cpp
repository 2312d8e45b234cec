// Small shared helpers used all over vexa.
#include "runtime/cutils.h"
#include "runtime/settings.h"
#include "host/host.h"

#include <arpa/inet.h>
#include <cassert>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

void text_copy_bounded(char *buf, int size, const char *str)
{
    if (size <= 0)
        return;
    int i = 0;
    for (; i < size - 1 && str[i]; i++)
        buf[i] = str[i];
    buf[i] = '\0';
}

void text_append_bounded(char *buf, int size, const char *str)
{
    int len = text_len_bounded(buf, size);
    if (len >= size - 1)
        return;
    text_copy_bounded(buf + len, size - len, str);
}

int text_starts_with(const char *str, const char *prefix, const char **rest)
{
    size_t n = strlen(prefix);
    if (strncmp(str, prefix, n) != 0)
        return 0;
    if (rest)
        *rest = str + n;
    return 1;
}

int text_starts_with_nocase(const char *str, const char *prefix, const char **rest)
{
    const char *p = str, *q = prefix;
    for (; *q; p++, q++) {
        if (toupper((unsigned char)*p) != toupper((unsigned char)*q))
            return 0;
    }
    if (rest)
        *rest = p;
    return 1;
}

int text_len_bounded(const char *str, int max)
{
    int i = 0;
    while (i < max && str[i])
        i++;
    return i;
}

char *text_dup(const char *str)
{
    size_t n = strlen(str) + 1;
    char *p = static_cast<char *>(mem_alloc(n));
    memcpy(p, str, n);
    return p;
}

char *text_dup_bounded(const char *str, int max)
{
    int n = text_len_bounded(str, max);
    char *p = static_cast<char *>(mem_alloc(n + 1));
    memcpy(p, str, n);
    p[n] = '\0';
    return p;
}

int find_last_set_bit(uint32_t value)
{
    return value ? 32 - __builtin_clz(value) : 0;
}

const char *path_basename(const char *path)
{
    if (!path)
        return nullptr;
    const char *base = path;
    for (const char *p = path; *p; p++) {
        if (*p == '/' || *p == '\\')
            base = p + 1;
    }
    return base;
}

void *mem_alloc(size_t size)
{
    if (size == 0)
        abort();
    void *p = malloc(size);
    if (!p)
        abort();
    return p;
}

void *mem_alloc_zeroed(size_t size)
{
    if (size == 0)
        abort();
    void *p = calloc(1, size);
    if (!p)
        abort();
    return p;
}

void *mem_realloc(void *ptr, size_t size)
{
    if (size == 0) {
        if (!ptr)
            abort();
        free(ptr);
        return nullptr;
    }
    void *p = realloc(ptr, size);
    if (!p)
        abort();
    return p;
}

void mem_free(void *ptr)
{
    free(ptr);
}

void *host_pages_alloc(size_t size)
{
    if (size == 0)
        abort();
    void *p = host_map_pages(size);
    if (!p)
        abort();
    return p;
}

void *host_pages_alloc_aligned(size_t alignment, size_t size)
{
    // mmap returns page-aligned blocks; larger alignments are not asked for.
    return host_pages_alloc(size);
}

void host_pages_free(void *ptr)
{
    host_unmap_pages(ptr);
}

void io_vector_init(IoVector *v, int capacity)
{
    v->iov = static_cast<struct iovec *>(mem_alloc(sizeof(struct iovec) * capacity));
    v->count = 0;
    v->nalloc = capacity;
    v->size = 0;
}

void io_vector_wrap(IoVector *v, struct iovec *iov, int count)
{
    v->iov = iov;
    v->count = count;
    v->nalloc = -1;
    v->size = 0;
    for (int i = 0; i < count; i++)
        v->size += iov[i].iov_len;
}

void io_vector_append(IoVector *v, void *base, size_t len)
{
    assert(v->nalloc != -1);
    if (v->count == v->nalloc) {
        v->nalloc = 2 * v->nalloc + 1;
        v->iov = static_cast<struct iovec *>(mem_realloc(v->iov, sizeof(struct iovec) * v->nalloc));
    }
    v->iov[v->count].iov_base = base;
    v->iov[v->count].iov_len = len;
    v->count++;
    v->size += len;
}

void io_vector_clear(IoVector *v)
{
    assert(v->nalloc != -1);
    v->count = 0;
    v->size = 0;
}

void io_vector_free(IoVector *v)
{
    assert(v->nalloc != -1);
    mem_free(v->iov);
    v->iov = nullptr;
    v->count = v->nalloc = v->size = 0;
}

void io_vector_scatter(IoVector *v, const void *buf, size_t count)
{
    const uint8_t *p = static_cast<const uint8_t *>(buf);
    for (int i = 0; i < v->count && count > 0; i++) {
        size_t n = v->iov[i].iov_len < count ? v->iov[i].iov_len : count;
        memcpy(v->iov[i].iov_base, p, n);
        p += n;
        count -= n;
    }
}

void io_vector_gather(IoVector *v, void *buf)
{
    uint8_t *p = static_cast<uint8_t *>(buf);
    for (int i = 0; i < v->count; i++) {
        memcpy(p, v->iov[i].iov_base, v->iov[i].iov_len);
        p += v->iov[i].iov_len;
    }
}

int tm_to_utc_seconds(const struct tm *tm)
{
    int y = tm->tm_year + 1900;
    int m = tm->tm_mon + 1;
    if (m < 3) {
        m += 12;
        y--;
    }
    int days = tm->tm_mday + (153 * m - 457) / 5 + 365 * y + y / 4 - y / 100 + y / 400 - 719469;
    return days * 86400 + tm->tm_hour * 3600 + tm->tm_min * 60 + tm->tm_sec;
}

int guest_time_offset(struct tm *tm)
{
    int64_t seconds;
    if (rtc_start_offset == -1) {
        if (rtc_utc)
            seconds = tm_to_utc_seconds(tm);
        else
            seconds = mktime(tm);
    } else {
        seconds = (int64_t)tm_to_utc_seconds(tm) + rtc_start_offset;
    }
    // Offsets are kept modulo 2^32, as the 32-bit host time itself wraps: a date
    // some 70 years away still comes back from guest_time_of_day.
    int64_t offset = seconds - (int64_t)time(nullptr);
    return (int)(uint32_t)offset;
}

void guest_time_of_day(struct tm *out, int offset)
{
    time_t t;
    if (sizeof(time_t) == 4)
        t = (time_t)(int32_t)((uint32_t)time(nullptr) + (uint32_t)offset);
    else
        t = time(nullptr) + offset;
    struct tm tmp;
    if (rtc_start_offset == -1) {
        if (rtc_utc)
            gmtime_r(&t, &tmp);
        else
            localtime_r(&t, &tmp);
    } else {
        t -= rtc_start_offset;
        gmtime_r(&t, &tmp);
    }
    *out = tmp;
}

int host_gettimeofday(long *sec, long *usec)
{
    if (!sec || !usec)
        return 0;
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    *sec = ts.tv_sec;
    *usec = ts.tv_nsec / 1000;
    return 0;
}

char *find_data_file(int kind, const char *name)
{
    const char *prefix;
    switch (kind) {
    case DATA_FILE_BIOS:
        prefix = "";
        break;
    case DATA_FILE_KEYMAP:
        prefix = "keymaps/";
        break;
    default:
        abort();
    }
    if ((strchr(name, '/') || strchr(name, '\\')) && access(name, R_OK) == 0)
        return text_dup(name);
    const char *dir = data_dir ? data_dir : ".";
    size_t len = strlen(dir) + strlen(prefix) + strlen(name) + 2;
    char *path = static_cast<char *>(mem_alloc(len));
    snprintf(path, len, "%s/%s%s", dir, prefix, name);
    if (access(path, R_OK) == 0)
        return path;
    mem_free(path);
    return nullptr;
}

int uuid_parse_text(const char *text, uint8_t uuid[16])
{
    if (strlen(text) != 36)
        return -1;
    for (int i = 0; i < 36; i++) {
        bool dash = (i == 8 || i == 13 || i == 18 || i == 23);
        if (dash ? text[i] != '-' : !isxdigit((unsigned char)text[i]))
            return -1;
    }
    int n = sscanf(text,
                   "%02hhx%02hhx%02hhx%02hhx-%02hhx%02hhx-%02hhx%02hhx-%02hhx%02hhx-"
                   "%02hhx%02hhx%02hhx%02hhx%02hhx%02hhx",
                   &uuid[0], &uuid[1], &uuid[2], &uuid[3], &uuid[4], &uuid[5], &uuid[6], &uuid[7],
                   &uuid[8], &uuid[9], &uuid[10], &uuid[11], &uuid[12], &uuid[13], &uuid[14],
                   &uuid[15]);
    return n == 16 ? 0 : -1;
}

int pid_file_create(const char *filename)
{
    int fd = open(filename, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return -1;
    struct flock lk = {};
    lk.l_type = F_WRLCK;
    lk.l_whence = SEEK_SET;
    if (fcntl(fd, F_SETLK, &lk) != 0) {
        close(fd);
        return -1;
    }
    char buf[32];
    int n = snprintf(buf, sizeof(buf), "%ld\n", (long)getpid());
    if (ftruncate(fd, 0) != 0 || pwrite(fd, buf, n, 0) != n) {
        close(fd);
        return -1;
    }
    return 0;   // the descriptor stays open: the lock lasts until exit
}

int ipv4_parse_dotted(const char *text, uint32_t *addr)
{
    in_addr_t a = inet_addr(text);
    if (a == INADDR_NONE)
        return 0;
    *addr = a;
    return 1;
}

void socket_set_nonblocking(int fd)
{
    int fl = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, fl | O_NONBLOCK);
}

int return_zero_stub(void)
{
    return 0;
}
