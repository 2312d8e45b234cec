// The rate-limited writer under an outgoing migration's stream.
#include "vmstate/ratelimit_writer.h"
#include "vmstate/state_stream.h"

#include "runtime/clock.h"
#include "runtime/cutils.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Sends what is buffered until the transport freezes or fails.
static void ratelimit_flush(RateLimitedWriter *w)
{
    int sent = 0;
    while (!w->has_error && sent < w->buffer_size) {
        int r = w->put(w->opaque, w->buffer + sent, w->buffer_size - sent);
        // Not an error: the unsent bytes stay buffered, and frozen holds further sending back
        // until it is cleared.
        if (r == -EAGAIN) {
            w->frozen = 1;
            break;
        }
        if (r <= 0) {
            w->has_error = 1;
            break;
        }
        sent += r;
    }
    if (sent > 0) {
        // The unsent tail moves to the front, so the buffer always starts with the oldest byte.
        memmove(w->buffer, w->buffer + sent, (size_t)(w->buffer_size - sent));
        w->buffer_size -= sent;
    }
}

static int ratelimit_put_buffer(void *opaque, const uint8_t *buf, int64_t pos, int size)
{
    RateLimitedWriter *w = (RateLimitedWriter *)opaque;
    if (w->has_error)
        return -EINVAL;
    w->frozen = 0;
    // Buffered bytes are older than buf and must go first. If the transport freezes again here,
    // the loop below is skipped and buf is queued behind them.
    ratelimit_flush(w);
    int offset = 0;
    // The budget is tested before each put and does not cut its size: with a budget of 1000 and
    // nothing sent this tick, 4096 bytes are offered whole, and what comes after waits in the
    // buffer.
    while (!w->frozen && offset < size && w->bytes_this_tick <= w->tick_budget) {
        int r = w->put(w->opaque, buf + offset, size - offset);
        if (r == -EAGAIN) {
            w->frozen = 1;
            break;
        }
        if (r <= 0) {
            w->has_error = 1;
            return -EINVAL;
        }
        offset += r;
        w->bytes_this_tick += (unsigned)r;
    }
    int left = size - offset;
    if (left > 0) {
        if (w->buffer_size + left > w->buffer_capacity) {
            // The extra 1024 bytes spare a reallocation for each small write that follows.
            int capacity = w->buffer_size + left + 1024;
            uint8_t *grown = (uint8_t *)realloc(w->buffer, (size_t)capacity);
            if (!grown) {
                fprintf(stderr, "vexa file buffer expansion failed\n");
                exit(1);
            }
            w->buffer = grown;
            w->buffer_capacity = capacity;
        }
        memcpy(w->buffer + w->buffer_size, buf + offset, (size_t)left);
        w->buffer_size += left;
    }
    // The full size counts as taken, sent or buffered, so the stream above does not offer it
    // again.
    return size;
}

static int ratelimit_exceeded(void *opaque)
{
    RateLimitedWriter *w = (RateLimitedWriter *)opaque;
    // After an error the tick no longer re-arms itself, so a caller told to wait would wait for
    // nothing.
    if (w->has_error)
        return 0;
    return w->frozen || w->bytes_this_tick > w->tick_budget;
}

static int64_t ratelimit_set_rate(void *opaque, int64_t rate)
{
    RateLimitedWriter *w = (RateLimitedWriter *)opaque;
    if (w->has_error)
        return 0;
    // 33554432 bytes per second give 3355443 per tick. The result is this per-tick figure, not the
    // rate passed in.
    w->tick_budget = (unsigned)(rate / 10);
    return w->tick_budget;
}

static int ratelimit_writer_close(void *opaque)
{
    RateLimitedWriter *w = (RateLimitedWriter *)opaque;
    while (!w->has_error && w->buffer_size > 0) {
        ratelimit_flush(w);
        if (w->has_error || w->buffer_size == 0)
            break;
        // Frozen: a wait that gives up drops the rest rather than spin.
        if (w->wait_writable(w->opaque) < 0)
            w->has_error = 1;
        // Must be cleared after the wait, or a later freeze could not be told from this one; after
        // a failed wait has_error ends the loop.
        w->frozen = 0;
    }
    int r = w->close(w->opaque);
    // Lost data turns a clean transport close into -EIO, while a close error of its own is kept.
    if (w->has_error && r >= 0)
        r = -EIO;
    // The timer holds w as its argument, so it goes before w is freed.
    vexa_cancel_timer(w->timer);
    vexa_release_timer(w->timer);
    free(w->buffer);
    mem_free(w);
    return r;
}

static void ratelimit_tick(void *opaque)
{
    RateLimitedWriter *w = (RateLimitedWriter *)opaque;
    if (w->has_error)
        return;
    // Re-armed before ready runs, because w may no longer exist afterwards.
    vexa_arm_timer(w->timer, vexa_read_clock(realtime_clock) + RATELIMIT_TICK_MS);
    // A frozen writer keeps ticking but asks for no data; its byte count stays as it is until a
    // tick finds it unfrozen.
    if (w->frozen)
        return;
    w->bytes_this_tick = 0;
    ratelimit_flush(w);
    w->ready(w->opaque);      // may close the stream and free w
}

StateStream *ratelimit_writer_open(void *opaque, int64_t bytes_per_second, RateLimitPutFn *put,
                                   RateLimitReadyFn *ready, RateLimitWaitFn *wait_writable,
                                   RateLimitCloseFn *close)
{
    RateLimitedWriter *w = mem_new_zeroed<RateLimitedWriter>();
    w->put = put;
    w->ready = ready;
    w->wait_writable = wait_writable;
    w->close = close;
    w->opaque = opaque;
    w->tick_budget = (unsigned)(bytes_per_second / 10);
    w->stream = stream_open_ops(w, ratelimit_put_buffer, nullptr, ratelimit_writer_close,
                                ratelimit_exceeded, ratelimit_set_rate);
    w->timer = vexa_new_timer(realtime_clock, ratelimit_tick, w);
    vexa_arm_timer(w->timer, vexa_read_clock(realtime_clock) + RATELIMIT_TICK_MS);
    return w->stream;
}

RateLimitedWriter *ratelimit_writer_of(StateStream *f)
{
    return (RateLimitedWriter *)f->opaque;
}

void ratelimit_writer_resume(RateLimitedWriter *w)
{
    // An empty put does the work: it clears frozen, flushes the buffer and has nothing of its own
    // to add.
    ratelimit_put_buffer(w, nullptr, 0, 0);
}

void ratelimit_writer_abandon(RateLimitedWriter *w)
{
    // Both are needed: the error stops puts and ticks, and the empty buffer leaves nothing to
    // send.
    w->has_error = 1;
    w->buffer_size = 0;
}
