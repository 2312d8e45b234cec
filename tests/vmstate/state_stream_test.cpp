// The buffered state stream: widths, buffering against a recording back-end,
// positions, end of data and errors, and the file, pipe and socket back-ends.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <cerrno>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "vmstate/state_stream.h"
#include "tests/support/test_support.h"

namespace {

// An in-memory back-end whose vector plays the part of the file. It records each put and get, so a
// test can tell when the stream went past its own buffer, and at which position. The stream holds
// a bare pointer to the object, which must therefore outlive it.
struct Backend {
    std::vector<uint8_t> data;
    std::vector<std::pair<int64_t, int>> calls;   // (position, size)
    int end_result = 0;                           // what get_buffer says at the end
    int closes = 0;

    static int put(void *o, const uint8_t *buf, int64_t pos, int size)
    {
        Backend *b = (Backend *)o;
        b->calls.push_back({pos, size});
        if (b->data.size() < (size_t)(pos + size))
            b->data.resize((size_t)(pos + size));
        memcpy(b->data.data() + pos, buf, (size_t)size);
        return size;
    }
    static int get(void *o, uint8_t *buf, int64_t pos, int size)
    {
        Backend *b = (Backend *)o;
        b->calls.push_back({pos, size});
        // A read that starts inside the data returns what is left, even if short; end_result comes
        // with the next call. With 2 bytes of data, a large request returns 2 and the call at
        // position 2 returns end_result.
        if (pos >= (int64_t)b->data.size())
            return b->end_result;
        int n = std::min<int>(size, (int)(b->data.size() - pos));
        memcpy(buf, b->data.data() + pos, (size_t)n);
        return n;
    }
    static int close(void *o)
    {
        ((Backend *)o)->closes++;
        // Not 0, so a test can see that stream_close hands on the back-end's own result.
        return 7;
    }
    StateStream *writer() { return stream_open_ops(this, put, nullptr, close, nullptr, nullptr); }
    StateStream *reader() { return stream_open_ops(this, nullptr, get, close, nullptr, nullptr); }
};

TEST(StateStreamTest, EveryWidthRoundTripsBigEndian)
{
    StateStream *f = stream_open_memory();
    stream_put_byte(f, 0x1ab);
    stream_put_be16(f, 0xbeef);
    stream_put_be32(f, 0x01020304);
    stream_put_be64(f, 0x1122334455667788ull);
    stream_put_buffer(f, "xyz", 3);
    stream_flush(f);
    int len;
    const uint8_t *d = stream_memory_data(f, &len);
    // 1 + 2 + 4 + 8 + 3 bytes: the be16 starts at offset 1, the be32 at 3, the be64 at 7 and the
    // text at 15. 0x1ab was cut to its low byte.
    ASSERT_EQ(len, 18);
    EXPECT_EQ(d[1], 0xbe);
    EXPECT_EQ(d[3], 0x01);
    EXPECT_EQ(d[7], 0x11);

    EXPECT_EQ(stream_get_byte(f), 0xab);
    EXPECT_EQ(stream_get_be16(f), 0xbeefu);
    EXPECT_EQ(stream_get_be32(f), 0x01020304u);
    EXPECT_EQ(stream_get_be64(f), 0x1122334455667788ull);
    char buf[8];
    EXPECT_EQ(stream_get_buffer(f, buf, 8), 3);      // short at the end
    // Nothing is left: the value reads as 0, and the error flag is what tells it from a stored
    // zero.
    EXPECT_EQ(stream_get_be32(f), 0u);
    EXPECT_TRUE(stream_has_error(f));
    EXPECT_EQ(stream_close(f), 0);
}

TEST(StateStreamTest, WritesReachTheBackendInWholeBuffers)
{
    Backend b;
    StateStream *f = b.writer();
    std::vector<uint8_t> big(STREAM_BUFFER_SIZE, 0x5a);
    // Exactly one buffer's worth goes out at once, without a flush call.
    stream_put_buffer(f, big.data(), (int)big.size());
    ASSERT_EQ(b.calls.size(), 1u);
    EXPECT_EQ(b.calls[0], (std::pair<int64_t, int>(0, STREAM_BUFFER_SIZE)));
    for (int i = 0; i < 10; i++)
        stream_put_byte(f, i);
    // The position includes the 10 bytes that still sit in the buffer, unseen by the back-end.
    EXPECT_EQ(stream_tell(f), STREAM_BUFFER_SIZE + 10);
    EXPECT_EQ(stream_close(f), 7);                   // flush of the 10, then close
    ASSERT_EQ(b.calls.size(), 2u);
    EXPECT_EQ(b.calls[1], (std::pair<int64_t, int>(STREAM_BUFFER_SIZE, 10)));
    EXPECT_EQ(b.closes, 1);
}

TEST(StateStreamTest, ReadPositionsAndSeeks)
{
    Backend b;
    b.data.resize(40000);
    // Each byte holds its position modulo 256, so a value read shows where the stream stands.
    for (size_t i = 0; i < b.data.size(); i++)
        b.data[i] = (uint8_t)i;
    StateStream *f = b.reader();
    char buf[5];
    stream_get_buffer(f, buf, 5);
    EXPECT_EQ(stream_tell(f), 5);                    // though 32768 were fetched
    EXPECT_EQ(stream_seek(f, 100, 0), 100);
    EXPECT_EQ(stream_get_byte(f), 100);
    // Byte 100 was already fetched by the first read, yet after the seek the back-end is asked
    // again, from 100.
    EXPECT_EQ(b.calls.back().first, 100);
    // Relative to 101, the position after the byte just read.
    EXPECT_EQ(stream_seek(f, 10, 1), 111);
    EXPECT_EQ(stream_get_byte(f), 111);
    EXPECT_EQ(stream_seek(f, 0, 2), -1);
    stream_close(f);
}

TEST(StateStreamTest, EndOfDataSetsTheErrorUnlessTryAgain)
{
    for (int end_result : {0, -EIO, -EAGAIN}) {
        Backend b;
        b.data = {1, 2};
        b.end_result = end_result;
        StateStream *f = b.reader();
        EXPECT_EQ(stream_get_be32(f), 0x01020000u) << end_result;   // missing bytes count as 0
        EXPECT_EQ(stream_has_error(f) != 0, end_result != -EAGAIN) << end_result;
        stream_close(f);
    }
    // A failing writer is sticky; buffers are no longer copied.
    struct Failing {
        static int put(void *, const uint8_t *, int64_t, int) { return -EIO; }
    };
    StateStream *f = stream_open_ops(nullptr, Failing::put, nullptr, nullptr, nullptr, nullptr);
    // One byte more than the buffer holds, so a byte is left over when the put fails; buf_index 0
    // shows that it was not kept.
    std::vector<uint8_t> big(STREAM_BUFFER_SIZE + 1);
    stream_put_buffer(f, big.data(), (int)big.size());
    EXPECT_TRUE(stream_has_error(f));
    EXPECT_EQ(f->buf_index, 0);
    stream_close(f);
}

TEST(StateStreamDeathTest, OneDirectionPerStream)
{
    Backend b;
    b.data = {1, 2, 3};
    // The block runs in a child process, so the stream it leaves open ends with that process. Of
    // the 3 bytes fetched, 2 are still unread when the put comes, and that is what aborts.
    EXPECT_DEATH({
        StateStream *f = b.reader();
        stream_get_byte(f);
        stream_put_byte(f, 1);
    }, "Attempted to write to buffer while read buffer is not empty");
}

TEST(StateStreamTest, FilePipeAndSocketBackends)
{
    std::string path = make_temp_dir() + "/state";
    StateStream *w = vexa_fopen(path.c_str(), "wb");
    ASSERT_TRUE(w);
    stream_put_be32(w, 0xcafef00d);
    EXPECT_EQ(stream_close(w), 0);
    StateStream *r = vexa_fopen(path.c_str(), "rb");
    ASSERT_TRUE(r);
    EXPECT_EQ(stream_get_be32(r), 0xcafef00du);
    stream_close(r);
    EXPECT_EQ(vexa_fopen(path.c_str(), "r+"), nullptr);
    // The path is a regular file, so nothing can be opened below it.
    EXPECT_EQ(vexa_fopen((path + "/missing/x").c_str(), "rb"), nullptr);

    EXPECT_EQ(vexa_popen(stdin, "rw"), nullptr);
    StateStream *p = vexa_popen_command("printf 'AB'", "r");
    ASSERT_TRUE(p);
    EXPECT_GE(pipe_stream_fileno(p), 0);
    EXPECT_EQ(stream_get_be16(p), 0x4142u);
    stream_close(p);

    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    ASSERT_EQ(write(fds[1], "\x12\x34", 2), 2);
    close(fds[1]);
    StateStream *s = vexa_sockstream_open(fds[0]);
    EXPECT_EQ(stream_get_be16(s), 0x1234u);
    stream_close(s);
    EXPECT_EQ(close(fds[0]), 0);                     // the socket stays the caller's
}

// A socket with nothing to read yet: the stream waits for the data rather
// than hand out zeros, and a peer that stays silent is a stream error.
TEST(StateStreamSocket, WaitsForLateDataAndFailsOnAStall)
{
    int fds[2];
    // Non-blocking: a read with nothing queued returns at once with EAGAIN, so the waiting has to
    // come from the stream.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
    std::thread late([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ASSERT_EQ(write(fds[1], "\x12\x34", 2), 2);
    });
    int saved = socket_stream_stall_ms;
    socket_stream_stall_ms = 2000;
    StateStream *s = vexa_sockstream_open(fds[0]);
    EXPECT_EQ(stream_get_be16(s), 0x1234u);
    EXPECT_EQ(stream_has_error(s), 0);
    late.join();
    // The peer is silent but still open, so this is a stall and not an end of data. The short
    // limit keeps the test quick.
    socket_stream_stall_ms = 100;
    EXPECT_EQ(stream_get_byte(s), 0);
    EXPECT_EQ(stream_has_error(s), 1);
    // The limit is a global that later tests in the process would inherit.
    socket_stream_stall_ms = saved;
    stream_close(s);
    close(fds[0]);
    close(fds[1]);
}

}  // namespace
