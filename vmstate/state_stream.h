// VM state stream: a buffered, positioned byte stream in one direction over a
// back-end (file, pipe, socket, disk image, memory), with the big-endian
// put/get primitives that every state section uses.
//
// Errors are sticky: the first back-end failure sets has_error and later
// calls go on harmlessly (gets return 0). Check stream_has_error after the
// last put or get, before stream_close.
#pragma once
#include <cstdint>
#include <cstdio>

// Back-end callbacks; each may be null. A stream is a write stream when it
// has put_buffer and a read stream when it has get_buffer.
//  put_buffer: bytes taken (> 0), or 0 / a negative error;
//  get_buffer: bytes read (> 0), 0 at the end, a negative error; -EAGAIN
//              means no data now (no error is recorded);
//  close:      the result stream_close hands back;
//  rate_limit: non-zero while the writer wants no more data;
//  set_rate_limit: the new limit (bytes per second), or 0.
typedef int StreamPutBufferFn(void *opaque, const uint8_t *buf, int64_t pos, int size);
typedef int StreamGetBufferFn(void *opaque, uint8_t *buf, int64_t pos, int size);
typedef int StreamCloseFn(void *opaque);
typedef int StreamRateLimitFn(void *opaque);
typedef int64_t StreamSetRateLimitFn(void *opaque, int64_t rate);

struct StreamBackendOps {
    StreamPutBufferFn *put_buffer;
    StreamGetBufferFn *get_buffer;
    StreamCloseFn *close;
    StreamRateLimitFn *rate_limit;
    StreamSetRateLimitFn *set_rate_limit;
};

enum { STREAM_BUFFER_SIZE = 32768 };

struct StateStream {
    StreamBackendOps ops;
    void *opaque;              // back-end state
    int writing;               // set by the first put; a stream never turns round
    int64_t buf_position;      // write: back-end position of buf[0]; read: next fill position
    int buf_index;             // bytes filled (write) or consumed (read)
    int buf_size;              // read: valid bytes after the last fill; write: 0
    int has_error;             // sticky
    int rewind_on_read;        // memory streams: the first get reads back what was put
    uint8_t buf[STREAM_BUFFER_SIZE];
};

// ---- Opening ------------------------------------------------------------------
StateStream *stream_open_ops(void *opaque, StreamPutBufferFn *put_buffer,
                             StreamGetBufferFn *get_buffer, StreamCloseFn *close,
                             StreamRateLimitFn *rate_limit, StreamSetRateLimitFn *set_rate_limit);
// A host file: mode "wb" (write stream) or "rb" (read stream); null for any
// other mode or when the file cannot be opened.
StateStream *vexa_fopen(const char *filename, const char *mode);
// A read stream over a connected socket; closing it leaves the socket open.
// A peer that sends nothing for socket_stream_stall_ms is a stream error.
StateStream *vexa_sockstream_open(int fd);
extern int socket_stream_stall_ms;      // default 5000
// A stream over an open host pipe: mode exactly "r" or "w", else
// "vexa_popen: Argument validity check failed\n" and null. Closing it closes the pipe.
StateStream *vexa_popen(FILE *pipe, const char *mode);
// Runs command through the shell with popen and wraps the pipe; null when it
// cannot start.
StateStream *vexa_popen_command(const char *command, const char *mode);
// The host file number of a pipe stream.
int pipe_stream_fileno(StateStream *f);

// An in-memory stream for tests and for staging a state: it is written
// first; the first get turns it round and reads back from position 0 all that
// was put. stream_memory_data shows the bytes put so far (after a flush).
StateStream *stream_open_memory(void);
// A read stream over a copy of len bytes.
StateStream *stream_open_memory_read(const void *data, int len);
const uint8_t *stream_memory_data(StateStream *f, int *len);

// The back-end's close result (0 without one); a write stream is flushed first,
// errors of that flush are not reported here. The record is freed.
int stream_close(StateStream *f);

// ---- Writing -------------------------------------------------------------------
void stream_put_byte(StateStream *f, int v);
void stream_put_be16(StateStream *f, unsigned v);
void stream_put_be32(StateStream *f, uint32_t v);
void stream_put_be64(StateStream *f, uint64_t v);
void stream_put_buffer(StateStream *f, const void *buf, int size);   // nothing once in error
void stream_flush(StateStream *f);

// ---- Reading -------------------------------------------------------------------
// 0..255; 0 at the end of the data or after an error. Missing bytes of the
// wider forms count as 0.
int stream_get_byte(StateStream *f);
unsigned stream_get_be16(StateStream *f);
uint32_t stream_get_be32(StateStream *f);
uint64_t stream_get_be64(StateStream *f);
// Bytes delivered: fewer than size at the end of the data.
int stream_get_buffer(StateStream *f, void *buf, int size);

// ---- Both ------------------------------------------------------------------------
int64_t stream_tell(StateStream *f);
// whence 0 absolute, 1 relative to stream_tell; the new position, or -1 for
// another whence.
int64_t stream_seek(StateStream *f, int64_t offset, int whence);
int stream_has_error(StateStream *f);
void stream_set_error(StateStream *f);
int stream_rate_limited(StateStream *f);
int64_t stream_set_rate_limit(StateStream *f, int64_t rate);

// ---- Block device VM-state area ------------------------------------------------------
struct BlockDevice;
// A stream over the VM-state area of bs from position 0: a write stream when
// is_writable, else a read stream. Block layer errors reach has_error.
StateStream *stream_open_vmstate(BlockDevice *bs, int is_writable);
