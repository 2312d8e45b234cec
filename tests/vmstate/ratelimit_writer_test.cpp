// The rate-limited writer over a scripted transport: the per-tick budget,
// buffering, freezing, the tick, and a close that sends everything or gives
// up without spinning.
#include "vmstate/ratelimit_writer.h"
#include "vmstate/state_stream.h"
#include "runtime/clock.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

namespace {

struct Transport {
    int chunk = 1 << 30;        // most bytes one put takes
    int result = 0;             // when non-zero: every put answers this
    std::string sent;
    int puts = 0, readies = 0, waits = 0, closes = 0;
    int wait_result = 0;
    int unfreeze_on_wait = 1;   // a wait that succeeds makes the transport take data again
};

int t_put(void *o, const uint8_t *buf, int size)
{
    Transport *t = (Transport *)o;
    t->puts++;
    if (t->result)
        return t->result;
    int n = std::min(size, t->chunk);
    t->sent.append((const char *)buf, n);
    return n;
}
void t_ready(void *o) { ((Transport *)o)->readies++; }
int t_wait(void *o)
{
    Transport *t = (Transport *)o;
    t->waits++;
    if (t->wait_result == 0 && t->unfreeze_on_wait)
        t->result = 0;
    return t->wait_result;
}
int t_close(void *o)
{
    ((Transport *)o)->closes++;
    return 0;
}

struct WriterTest : ::testing::Test {
    Transport t;
    StateStream *f = nullptr;
    RateLimitedWriter *w = nullptr;
    void open(int64_t rate)
    {
        clocks_init();
        f = ratelimit_writer_open(&t, rate, t_put, t_ready, t_wait, t_close);
        w = ratelimit_writer_of(f);
    }
    int put(const std::string &bytes)
    {
        return f->ops.put_buffer(f->opaque, (const uint8_t *)bytes.data(), 0, (int)bytes.size());
    }
    // As the timer pass does: unlinked, then called.
    void tick()
    {
        vexa_cancel_timer(w->timer);
        w->timer->cb(w->timer->opaque);
    }
    void TearDown() override
    {
        if (f)
            stream_close(f);
    }
};

std::string bytes(int n, char base = 'a')
{
    std::string s;
    for (int i = 0; i < n; i++)
        s += (char)(base + i % 26);
    return s;
}

TEST_F(WriterTest, BudgetPerTickBuffersTheRestAndTheTickSendsIt)
{
    open(1000);     // 100 bytes per tick
    EXPECT_TRUE(vexa_timer_armed(w->timer));
    EXPECT_NEAR(w->timer->expire_time - vexa_read_clock(realtime_clock), RATELIMIT_TICK_MS, 1);
    t.chunk = 40;
    std::string data = bytes(250);
    EXPECT_EQ(put(data), 250);              // all of it is accepted
    EXPECT_EQ(t.sent, data.substr(0, 120)); // puts stop once the budget is passed
    EXPECT_EQ(w->buffer_size, 130);
    EXPECT_EQ(stream_rate_limited(f), 1);

    tick();
    EXPECT_EQ(t.sent, data);                // the buffer goes first, then more is asked for
    EXPECT_EQ(t.readies, 1);
    EXPECT_EQ(w->bytes_this_tick, 0u);
    EXPECT_EQ(stream_rate_limited(f), 0);
    EXPECT_TRUE(vexa_timer_armed(w->timer));

    EXPECT_EQ(stream_set_rate_limit(f, 1073741824), 107374182);
    EXPECT_EQ(put(bytes(400, 'A')), 400);
    EXPECT_EQ(w->buffer_size, 0);
}

TEST_F(WriterTest, FrozenTransportHoldsDataUntilItIsWritable)
{
    open(1 << 20);
    t.result = -EAGAIN;
    EXPECT_EQ(put("hello"), 5);
    EXPECT_EQ(w->frozen, 1);
    EXPECT_EQ(stream_rate_limited(f), 1);
    tick();                                 // frozen: no flush, no ready
    EXPECT_EQ(t.readies, 0);
    EXPECT_TRUE(vexa_timer_armed(w->timer));
    t.result = 0;
    ratelimit_writer_resume(w);
    EXPECT_EQ(t.sent, "hello");
    EXPECT_EQ(w->frozen, 0);
    // Order is kept when new data arrives behind buffered data.
    t.result = -EAGAIN;
    put("12");
    t.result = 0;
    put("34");
    EXPECT_EQ(t.sent, "hello1234");
}

TEST_F(WriterTest, FailureIsStickyAndStopsTheTicks)
{
    open(1 << 20);
    t.result = -EPIPE;
    EXPECT_EQ(put("x"), -EINVAL);
    EXPECT_EQ(w->has_error, 1);
    t.result = 0;
    EXPECT_EQ(put("y"), -EINVAL);
    EXPECT_EQ(t.sent, "");
    EXPECT_EQ(stream_rate_limited(f), 0);
    EXPECT_EQ(stream_set_rate_limit(f, 1000), 0);
    tick();
    EXPECT_FALSE(vexa_timer_armed(w->timer));
    EXPECT_EQ(t.readies, 0);
    EXPECT_EQ(stream_close(f), -EIO);
    f = nullptr;
    EXPECT_EQ(t.closes, 1);
}

// Closing: pending bytes are sent after a wait; a wait that gives up ends
// the close at once (the stream is then incomplete), and an abandoned writer
// neither sends nor waits.
TEST_F(WriterTest, CloseSendsPendingDataOrGivesUp)
{
    struct Case {
        const char *name;
        int wait_result;
        bool abandon;
        int close_result;
        const char *sent;
        int waits;
    } cases[] = {
        {"writable again", 0, false, 0, "pending", 1},
        {"wait gives up", -ETIMEDOUT, false, -EIO, "", 1},
        {"abandoned", 0, true, -EIO, "", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        t = Transport();
        open(1 << 20);
        t.result = -EAGAIN;
        put("pending");
        t.wait_result = c.wait_result;
        if (c.abandon)
            ratelimit_writer_abandon(w);
        EXPECT_EQ(stream_close(f), c.close_result);
        f = nullptr;
        EXPECT_EQ(t.sent, c.sent);
        EXPECT_EQ(t.waits, c.waits);
        EXPECT_EQ(t.closes, 1);
    }
}

// The stream's own buffer reaches the writer at close and counts too.
TEST_F(WriterTest, StreamCloseFlushesThroughTheWriter)
{
    open(1 << 20);
    stream_put_be32(f, 0x56585650);
    EXPECT_EQ(t.sent, "");
    EXPECT_EQ(stream_close(f), 0);
    f = nullptr;
    EXPECT_EQ(t.sent, "VXVP");
}

}  // namespace
