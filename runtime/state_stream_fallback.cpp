// Weak stand-ins for the in-memory state stream, so the "timer" section links
// and round-trips before the stream's own source is in the tree; its strong
// definitions replace these.
#include "monitor/state_stream.h"

#include "runtime/cutils.h"

#include <cstring>

#define WEAK __attribute__((weak))

WEAK StateStream *stream_open_memory(void)
{
    StateStream *f = mem_new_zeroed<StateStream>();
    f->rewind_on_read = 1;
    return f;
}

WEAK StateStream *stream_open_memory_read(const void *data, int len)
{
    StateStream *f = mem_new_zeroed<StateStream>();
    if (len > STREAM_BUFFER_SIZE)
        len = STREAM_BUFFER_SIZE;
    memcpy(f->buf, data, len);
    f->buf_size = len;
    return f;
}

WEAK const uint8_t *stream_memory_data(StateStream *f, int *len)
{
    *len = f->writing ? f->buf_index : f->buf_size;
    return f->buf;
}

WEAK int stream_close(StateStream *f)
{
    mem_free(f);
    return 0;
}

WEAK void stream_flush(StateStream *f) {}

WEAK void stream_put_byte(StateStream *f, int v)
{
    if (f->buf_index >= STREAM_BUFFER_SIZE) {
        f->has_error = 1;
        return;
    }
    f->writing = 1;
    f->buf[f->buf_index++] = (uint8_t)v;
}

WEAK void stream_put_be64(StateStream *f, uint64_t v)
{
    for (int i = 56; i >= 0; i -= 8)
        stream_put_byte(f, (int)(v >> i));
}

WEAK int stream_get_byte(StateStream *f)
{
    if (f->writing && f->rewind_on_read) {
        f->buf_size = f->buf_index;
        f->buf_index = 0;
        f->writing = 0;
    }
    return f->buf_index < f->buf_size ? f->buf[f->buf_index++] : 0;
}

WEAK uint64_t stream_get_be64(StateStream *f)
{
    uint64_t v = 0;
    for (int i = 0; i < 8; i++)
        v = (v << 8) | (uint64_t)stream_get_byte(f);
    return v;
}
