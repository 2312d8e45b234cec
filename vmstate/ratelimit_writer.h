// The rate-limited writer: the back-end of an outgoing migration's stream.
// It hands at most a tenth of its bytes-per-second budget to the transport
// per 100 ms tick on the real-time clock and buffers the rest; a transport
// that cannot take data now freezes it until the transport says so.
#pragma once
#include <cstdint>

struct ClockTimer;
struct StateStream;

// Transport callbacks, all taking the writer's opaque:
//  put:           bytes taken (> 0), -EAGAIN when it cannot take data now,
//                 anything else is a failure;
//  ready:         asked for more data on every tick that is not frozen;
//  wait_writable: blocks until the transport can take data: 0, or negative
//                 when it will not become writable (session over, stalled);
//  close:         closes the transport.
// Closing the stream sends what is buffered first, waiting for the
// transport while it is frozen; its result is the transport's close result,
// or -EIO when anything accepted never reached the transport (a failure, or
// wait_writable giving up), so a caller can tell a complete stream.
typedef int RateLimitPutFn(void *opaque, const uint8_t *buf, int size);
typedef void RateLimitReadyFn(void *opaque);
typedef int RateLimitWaitFn(void *opaque);
typedef int RateLimitCloseFn(void *opaque);

struct RateLimitedWriter {
    RateLimitPutFn *put;
    RateLimitReadyFn *ready;
    RateLimitWaitFn *wait_writable;
    RateLimitCloseFn *close;
    void *opaque;
    StateStream *stream;            // built over this writer
    int has_error;                  // sticky
    int frozen;                     // the transport said "not now"
    unsigned bytes_this_tick;       // handed to put since the last tick
    unsigned tick_budget;           // bytes per second / 10
    uint8_t *buffer;                // accepted, not yet sent
    int buffer_size;
    int buffer_capacity;
    ClockTimer *timer;              // 100 ms ticks, real-time clock
};

enum { RATELIMIT_TICK_MS = 100 };

// A new writer and its stream; the first tick is due in 100 ms.
StateStream *ratelimit_writer_open(void *opaque, int64_t bytes_per_second, RateLimitPutFn *put,
                                   RateLimitReadyFn *ready, RateLimitWaitFn *wait_writable,
                                   RateLimitCloseFn *close);
// The writer behind a stream from ratelimit_writer_open.
RateLimitedWriter *ratelimit_writer_of(StateStream *f);
// The transport became writable again (called with no data): unfreezes
// and sends what is buffered.
void ratelimit_writer_resume(RateLimitedWriter *w);
// The session gave up: pending data is dropped and later puts fail, so
// closing sends nothing more and never waits.
void ratelimit_writer_abandon(RateLimitedWriter *w);
