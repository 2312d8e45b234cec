// VM state stream over its back-ends
#include "vmstate/state_stream.h"
#include "runtime/cutils.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>

StateStream *stream_open_ops(void *opaque, StreamPutBufferFn *put_buffer,
                             StreamGetBufferFn *get_buffer, StreamCloseFn *close,
                             StreamRateLimitFn *rate_limit, StreamSetRateLimitFn *set_rate_limit)
{
    StateStream *f = mem_new_zeroed<StateStream>();
    f->ops.put_buffer = put_buffer;
    f->ops.get_buffer = get_buffer;
    f->ops.close = close;
    f->ops.rate_limit = rate_limit;
    f->ops.set_rate_limit = set_rate_limit;
    f->opaque = opaque;
    return f;
}

// ---- Host files ----------------------------------------------------------------

static int file_put_buffer(void *opaque, const uint8_t *buf, int64_t pos, int size)
{
    FILE *fp = (FILE *)opaque;
    fseeko(fp, (off_t)pos, SEEK_SET);
    fwrite(buf, 1, (size_t)size, fp);
    return size;
}

static int file_get_buffer(void *opaque, uint8_t *buf, int64_t pos, int size)
{
    FILE *fp = (FILE *)opaque;
    fseeko(fp, (off_t)pos, SEEK_SET);
    return (int)fread(buf, 1, (size_t)size, fp);
}

static int file_close(void *opaque)
{
    return fclose((FILE *)opaque);
}

StateStream *vexa_fopen(const char *filename, const char *mode)
{
    bool write = strcmp(mode, "wb") == 0;
    bool read = strcmp(mode, "rb") == 0;
    if (!write && !read)
        return nullptr;
    FILE *fp = fopen(filename, mode);
    if (!fp)
        return nullptr;
    if (write)
        return stream_open_ops(fp, file_put_buffer, nullptr, file_close, nullptr, nullptr);
    return stream_open_ops(fp, nullptr, file_get_buffer, file_close, nullptr, nullptr);
}

// ---- Sockets -------------------------------------------------------------------

struct StateSocketBackend {
    int fd;
};

int socket_stream_stall_ms = 5000;

// A would-block receive waits here rather than reach the stream as "try
// again", which would hand the loader zeros; a peer that stalls is an error.
static int socket_get_buffer(void *opaque, uint8_t *buf, int64_t pos, int size)
{
    StateSocketBackend *s = (StateSocketBackend *)opaque;
    for (;;) {
        ssize_t n = recv(s->fd, buf, (size_t)size, MSG_DONTWAIT);
        if (n >= 0)
            return (int)n;
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return -errno;
        struct pollfd p = { s->fd, POLLIN, 0 };
        int r = poll(&p, 1, socket_stream_stall_ms);
        if (r == 0)
            return -ETIMEDOUT;
        if (r < 0 && errno != EINTR)
            return -errno;
    }
}

static int socket_close(void *opaque)
{
    mem_free(opaque);   // the socket belongs to the caller
    return 0;
}

StateStream *vexa_sockstream_open(int fd)
{
    StateSocketBackend *s = mem_new_zeroed<StateSocketBackend>();
    s->fd = fd;
    return stream_open_ops(s, nullptr, socket_get_buffer, socket_close, nullptr, nullptr);
}

// ---- Pipes ---------------------------------------------------------------------

struct PipeBackend {
    FILE *pipe;
};

static int pipe_put_buffer(void *opaque, const uint8_t *buf, int64_t pos, int size)
{
    PipeBackend *p = (PipeBackend *)opaque;
    return (int)fwrite(buf, 1, (size_t)size, p->pipe);   // pipes have no position
}

static int pipe_get_buffer(void *opaque, uint8_t *buf, int64_t pos, int size)
{
    PipeBackend *p = (PipeBackend *)opaque;
    for (;;) {
        clearerr(p->pipe);
        size_t n = fread(buf, 1, (size_t)size, p->pipe);
        if (n == 0 && ferror(p->pipe) && errno == EINTR)
            continue;
        return (int)n;
    }
}

static int pipe_close(void *opaque)
{
    PipeBackend *p = (PipeBackend *)opaque;
    int r = pclose(p->pipe);
    mem_free(p);
    return r;
}

StateStream *vexa_popen(FILE *pipe, const char *mode)
{
    bool read = mode && strcmp(mode, "r") == 0;
    bool write = mode && strcmp(mode, "w") == 0;
    if (!pipe || (!read && !write)) {
        fprintf(stderr, "vexa_popen: Argument validity check failed\n");
        return nullptr;
    }
    PipeBackend *p = mem_new_zeroed<PipeBackend>();
    p->pipe = pipe;
    if (read)
        return stream_open_ops(p, nullptr, pipe_get_buffer, pipe_close, nullptr, nullptr);
    return stream_open_ops(p, pipe_put_buffer, nullptr, pipe_close, nullptr, nullptr);
}

StateStream *vexa_popen_command(const char *command, const char *mode)
{
    if (!mode || (strcmp(mode, "r") != 0 && strcmp(mode, "w") != 0)) {
        fprintf(stderr, "vexa_popen: Argument validity check failed\n");
        return nullptr;
    }
    FILE *pipe = popen(command, mode);
    if (!pipe)
        return nullptr;
    return vexa_popen(pipe, mode);
}

int pipe_stream_fileno(StateStream *f)
{
    return fileno(((PipeBackend *)f->opaque)->pipe);
}

// ---- Memory --------------------------------------------------------------------

struct MemoryBackend {
    uint8_t *data;
    int64_t size;       // bytes held
    int64_t capacity;
};

static int memory_put_buffer(void *opaque, const uint8_t *buf, int64_t pos, int size)
{
    MemoryBackend *m = (MemoryBackend *)opaque;
    int64_t end = pos + size;
    if (pos < 0 || end > INT32_MAX)
        return -EFBIG;
    if (end > m->capacity) {
        int64_t cap = std::max<int64_t>(end, m->capacity * 2);
        m->data = (uint8_t *)mem_realloc(m->data, (size_t)cap);
        m->capacity = cap;
    }
    if (pos > m->size)
        memset(m->data + m->size, 0, (size_t)(pos - m->size));
    memcpy(m->data + pos, buf, (size_t)size);
    m->size = std::max(m->size, end);
    return size;
}

static int memory_get_buffer(void *opaque, uint8_t *buf, int64_t pos, int size)
{
    MemoryBackend *m = (MemoryBackend *)opaque;
    if (pos < 0 || pos >= m->size)
        return 0;
    int n = (int)std::min<int64_t>(size, m->size - pos);
    memcpy(buf, m->data + pos, (size_t)n);
    return n;
}

static int memory_close(void *opaque)
{
    MemoryBackend *m = (MemoryBackend *)opaque;
    if (m->data)
        mem_free(m->data);
    mem_free(m);
    return 0;
}

StateStream *stream_open_memory(void)
{
    MemoryBackend *m = mem_new_zeroed<MemoryBackend>();
    StateStream *f = stream_open_ops(m, memory_put_buffer, memory_get_buffer, memory_close,
                                     nullptr, nullptr);
    f->rewind_on_read = 1;
    return f;
}

StateStream *stream_open_memory_read(const void *data, int len)
{
    MemoryBackend *m = mem_new_zeroed<MemoryBackend>();
    if (len > 0)
        memory_put_buffer(m, (const uint8_t *)data, 0, len);
    return stream_open_ops(m, nullptr, memory_get_buffer, memory_close, nullptr, nullptr);
}

const uint8_t *stream_memory_data(StateStream *f, int *len)
{
    MemoryBackend *m = (MemoryBackend *)f->opaque;
    *len = (int)m->size;
    return m->data;
}

// ---- Write path ----------------------------------------------------------------

void stream_flush(StateStream *f)
{
    if (f->ops.put_buffer && f->writing && f->buf_index > 0) {
        int r = f->ops.put_buffer(f->opaque, f->buf, f->buf_position, f->buf_index);
        if (r <= 0)
            f->has_error = 1;
        else
            f->buf_position += f->buf_index;
    }
    f->buf_index = 0;
}

static void check_write_direction(StateStream *f)
{
    if (!f->writing && !f->has_error && f->buf_index > 0) {
        fprintf(stderr, "Attempted to write to buffer while read buffer is not empty\n");
        abort();
    }
}

void stream_put_buffer(StateStream *f, const void *buf, int size)
{
    const uint8_t *p = (const uint8_t *)buf;
    check_write_direction(f);
    while (!f->has_error && size > 0) {
        int n = std::min(size, STREAM_BUFFER_SIZE - f->buf_index);
        memcpy(f->buf + f->buf_index, p, (size_t)n);
        f->writing = 1;
        f->buf_index += n;
        p += n;
        size -= n;
        if (f->buf_index >= STREAM_BUFFER_SIZE)
            stream_flush(f);
    }
}

void stream_put_byte(StateStream *f, int v)
{
    check_write_direction(f);
    f->buf[f->buf_index++] = (uint8_t)v;
    f->writing = 1;
    if (f->buf_index >= STREAM_BUFFER_SIZE)
        stream_flush(f);
}

void stream_put_be16(StateStream *f, unsigned v)
{
    stream_put_byte(f, (int)(v >> 8));
    stream_put_byte(f, (int)v);
}

void stream_put_be32(StateStream *f, uint32_t v)
{
    for (int i = 24; i >= 0; i -= 8)
        stream_put_byte(f, (int)(v >> i));
}

void stream_put_be64(StateStream *f, uint64_t v)
{
    for (int i = 56; i >= 0; i -= 8)
        stream_put_byte(f, (int)(v >> i));
}

// ---- Read path -----------------------------------------------------------------

static void check_read_direction(StateStream *f)
{
    if (!f->writing)
        return;
    if (f->rewind_on_read) {
        stream_flush(f);
        f->writing = 0;
        f->buf_position = 0;
        f->buf_index = f->buf_size = 0;
        return;
    }
    fprintf(stderr, "Attempted to read from a stream that is being written\n");
    abort();
}

// Refills an exhausted buffer; false when nothing more can be read now.
static bool stream_fill(StateStream *f)
{
    if (f->buf_index < f->buf_size)
        return true;
    if (f->has_error || !f->ops.get_buffer)
        return false;
    int r = f->ops.get_buffer(f->opaque, f->buf, f->buf_position, STREAM_BUFFER_SIZE);
    if (r > 0) {
        f->buf_size = r;
        f->buf_index = 0;
        f->buf_position += r;
        return true;
    }
    if (r != -EAGAIN)
        f->has_error = 1;
    return false;
}

int stream_get_byte(StateStream *f)
{
    check_read_direction(f);
    if (!stream_fill(f))
        return 0;
    return f->buf[f->buf_index++];
}

unsigned stream_get_be16(StateStream *f)
{
    unsigned v = (unsigned)stream_get_byte(f) << 8;
    return v | (unsigned)stream_get_byte(f);
}

uint32_t stream_get_be32(StateStream *f)
{
    uint32_t v = 0;
    for (int i = 0; i < 4; i++)
        v = (v << 8) | (uint32_t)stream_get_byte(f);
    return v;
}

uint64_t stream_get_be64(StateStream *f)
{
    uint64_t v = 0;
    for (int i = 0; i < 8; i++)
        v = (v << 8) | (uint64_t)stream_get_byte(f);
    return v;
}

int stream_get_buffer(StateStream *f, void *buf, int size)
{
    uint8_t *p = (uint8_t *)buf;
    int done = 0;
    check_read_direction(f);
    while (done < size && stream_fill(f)) {
        int n = std::min(size - done, f->buf_size - f->buf_index);
        memcpy(p + done, f->buf + f->buf_index, (size_t)n);
        f->buf_index += n;
        done += n;
    }
    return done;
}

// ---- Both directions -----------------------------------------------------------

int64_t stream_tell(StateStream *f)
{
    return f->buf_position + f->buf_index - f->buf_size;
}

int64_t stream_seek(StateStream *f, int64_t offset, int whence)
{
    int64_t pos;
    if (whence == 0)
        pos = offset;
    else if (whence == 1)
        pos = stream_tell(f) + offset;
    else
        return -1;
    if (f->writing)
        stream_flush(f);
    else
        f->buf_index = f->buf_size = 0;
    f->buf_position = pos;
    return pos;
}

int stream_has_error(StateStream *f) { return f->has_error; }
void stream_set_error(StateStream *f) { f->has_error = 1; }

int stream_rate_limited(StateStream *f)
{
    return f->ops.rate_limit ? f->ops.rate_limit(f->opaque) : 0;
}

int64_t stream_set_rate_limit(StateStream *f, int64_t rate)
{
    if (!f || !f->ops.set_rate_limit)
        return 0;
    return f->ops.set_rate_limit(f->opaque, rate);
}

int stream_close(StateStream *f)
{
    if (!f)
        return 0;
    if (f->writing)
        stream_flush(f);
    int r = f->ops.close ? f->ops.close(f->opaque) : 0;
    mem_free(f);
    return r;
}
