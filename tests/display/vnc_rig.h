// A VNC server on a display of the test's own, listening on loopback, with
// a viewer socket driven by the test through the real wait round.
#pragma once
#include "display/console.h"
#include "display/keymap.h"
#include "display/vnc.h"
#include "runtime/bh.h"
#include "runtime/clock.h"
#include "runtime/cutils.h"
#include "runtime/settings.h"
#include "tests/support/guest_run.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

// Big-endian reader over received bytes.
struct WireReader {
    std::string data;
    size_t pos = 0;
    size_t left() const { return data.size() - pos; }
    // Past the end this gives 0 and leaves pos alone, so a truncated message shows up as wrong
    // values in the expectations and not as an out-of-bounds read.
    uint8_t u8() { return pos < data.size() ? (uint8_t)data[pos++] : 0; }
    // The high byte gets its own statement because the operands of | have no fixed order of
    // evaluation; 0x12 then 0x34 reads as 0x1234.
    uint16_t u16() { uint16_t v = u8(); return (uint16_t)(v << 8 | u8()); }
    uint32_t u32() { uint32_t v = u16(); return v << 16 | u16(); }
    int32_t s32() { return (int32_t)u32(); }
    std::string bytes(size_t n)
    {
        n = n < left() ? n : left();
        std::string s = data.substr(pos, n);
        pos += n;
        return s;
    }
};

inline std::string be16(int v) { return std::string{(char)(v >> 8), (char)v}; }
// int64_t takes negative encoding numbers as well as full unsigned 32-bit values; -223 goes out as
// ff ff ff 21.
inline std::string be32(int64_t v)
{
    return std::string{(char)(v >> 24), (char)(v >> 16), (char)(v >> 8), (char)v};
}

struct VncRig {
    DisplayContext *ds = nullptr;
    VncServer *server = nullptr;
    int port = 0;
    int peer = -1;

    explicit VncRig(int width = 64, int height = 32, const char *options = "")
    {
        clocks_init();
        console_table_reset();
        ds = console_new_graphic(nullptr, nullptr, nullptr, nullptr, nullptr);
        console_resize_surface(ds, width, height);
        // data_dir is global, so it is swapped only around the setup call and then put back.
        const char *saved = data_dir;
        data_dir = VEXA_BUILD_DIR;      // its keymaps folder holds our layouts
        vnc_setup_display(ds);
        data_dir = saved;
        server = static_cast<VncServer *>(ds->opaque);
        port = free_port();
        std::string text = "127.0.0.1:" + std::to_string(port - 5900) + options;
        EXPECT_EQ(vnc_open_display(ds, text.c_str()), 0) << text;
    }
    ~VncRig()
    {
        if (peer >= 0)
            close(peer);
        // With the viewer's end closed, the server gets a few wait rounds to notice the hang-up by
        // itself; clients still listed after that are dropped by hand below.
        for (int i = 0; i < 5 && server->clients; i++)
            pump();
        while (VncState *vs = server->clients) {
            vnc_drop_connection(vs);
            vnc_client_teardown(vs);
        }
        vnc_close_display(ds);
        console_table_reset();
    }
    VncState *state() { return server->clients; }

    void pump(int rounds = 3)
    {
        for (int i = 0; i < rounds; i++)
            event_loop_wait(1);
    }
    void connect_viewer()
    {
        peer = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        // The socket is still blocking here, so connect() completes against the listen backlog
        // without a pump. It turns non-blocking afterwards, because send() and receive() must
        // alternate with the server's wait rounds.
        ASSERT_EQ(connect(peer, (sockaddr *)&a, sizeof(a)), 0);
        int one = 1;
        setsockopt(peer, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        fcntl(peer, F_SETFL, O_NONBLOCK);
        pump();
        ASSERT_NE(state(), nullptr);
    }
    void send(const std::string &bytes)
    {
        size_t done = 0;
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        // Pumping between partial writes lets the server drain its side. A full socket buffer
        // (EAGAIN) is retried, another error ends the loop, and the five seconds keep a server
        // that stopped reading from hanging the test.
        while (done < bytes.size() && std::chrono::steady_clock::now() < end) {
            ssize_t n = ::send(peer, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n > 0)
                done += (size_t)n;
            else if (n < 0 && errno != EAGAIN)
                break;
            pump(1);
        }
        pump();
    }
    // Whatever the server has sent by now.
    std::string receive()
    {
        std::string got;
        // Three empty rounds in a row end the loop, and arriving data starts the count again. A
        // closed connection counts as empty too.
        for (int idle = 0; idle < 3;) {
            pump(1);
            char buf[65536];
            ssize_t n = recv(peer, buf, sizeof(buf), 0);
            if (n > 0) {
                got.append(buf, (size_t)n);
                idle = 0;
            } else {
                pollfd p = {peer, POLLIN, 0};
                poll(&p, 1, 20);    // the server's small replies may wait for our ACK
                idle++;
            }
        }
        return got;
    }
    // 1 when the server closed the connection.
    bool closed()
    {
        pump();
        char c;
        // Peeking leaves a waiting byte for a later receive(). With nothing to read recv() gives
        // -1, which counts as still open.
        return recv(peer, &c, 1, MSG_PEEK) == 0;
    }
    // The 3.8 handshake with security None; the ServerInit bytes.
    std::string handshake()
    {
        connect_viewer();
        EXPECT_EQ(receive(), "RFB 003.008\n");
        send("RFB 003.008\n");
        EXPECT_EQ(receive(), std::string("\x01\x01", 2));
        send("\x01");
        EXPECT_EQ(receive(), std::string(4, '\0'));
        send("\x01");
        return receive();
    }
    void set_encodings(std::initializer_list<int32_t> list)
    {
        // The explicit length keeps the zero padding byte, which would otherwise end the literal.
        std::string m = std::string("\x02\x00", 2) + be16((int)list.size());
        for (int32_t e : list)
            m += be32(e);
        send(m);
    }
    void request(bool incremental, int x = 0, int y = 0, int w = 0xffff, int h = 0xffff)
    {
        send(std::string{3, (char)incremental} + be16(x) + be16(y) + be16(w) + be16(h));
    }
    uint32_t *pixel(int x, int y)
    {
        // This is the display's own surface, not the server copy that the encoders read, so tests
        // follow a write with display_notify_update(). Pixels are taken to be 4 bytes wide.
        return reinterpret_cast<uint32_t *>(ds->surface->pixels + y * ds->surface->line_bytes + 4 * x);
    }
};
