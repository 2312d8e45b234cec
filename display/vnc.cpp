// VNC server: the display string, listening and reverse connections, the
// socket queues, the RFB handshake with None and VNC authentication, the
// viewer's messages, teardown and the monitor's information.
#include "display/vnc.h"

#include "display/des.h"
#include "display/keymap.h"
#include "monitor/monitor.h"
#include "net/socket_addr.h"
#include "runtime/bh.h"
#include "runtime/clock.h"
#include "runtime/cutils.h"
#include "runtime/settings.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netdb.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

// Sockets drive all of this through handler callbacks: accepting or dialling out makes a client,
// and each client then moves through a chain of read handlers, one per protocol step, that parse
// from its input buffer and append replies to its output buffer. A handler returns 0 when its
// message is complete, or the larger total it needs before it can go on. Closing a socket and
// freeing a client are separate steps: any code may close, which sets the socket to -1, and the
// client is freed later, once no handler is still using it. Code that queues, flushes or parses
// must therefore check for -1 before going on with the connection.
VncServer *vnc_server;

static void vnc_accept_cb(void *opaque);
static void vnc_socket_readable(void *opaque);
static void vnc_socket_writable(void *opaque);
static int vnc_read_version(VncState *vs, const uint8_t *data, size_t len);
static int vnc_read_security_choice(VncState *vs, const uint8_t *data, size_t len);
static int vnc_check_vnc_auth(VncState *vs, const uint8_t *data, size_t len);
static int vnc_read_client_init(VncState *vs, const uint8_t *data, size_t len);
static int vnc_read_client_msg(VncState *vs, const uint8_t *data, size_t len);

// These readers take big-endian fields and check no bounds. The offset must lie within the length
// the running read handler was called with.
static inline uint8_t vnc_get_u8(const uint8_t *d, size_t off) { return d[off]; }
static inline uint16_t vnc_get_u16(const uint8_t *d, size_t off)
{
    return (uint16_t)(d[off] << 8 | d[off + 1]);
}
static inline uint32_t vnc_get_u32(const uint8_t *d, size_t off)
{
    // Each high byte is widened before its shift; a plain int would overflow when a byte of 0x80
    // or more moves up by 24.
    return (uint32_t)d[off] << 24 | (uint32_t)d[off + 1] << 16 | (uint32_t)d[off + 2] << 8 | d[off + 3];
}
// Encoding numbers are signed on the wire: the bytes ff ff ff 00 read as -256.
static inline int32_t vnc_get_s32(const uint8_t *d, size_t off) { return (int32_t)vnc_get_u32(d, off); }

// ---- buffers

void vnc_buffer_grow(VncBuffer *b, size_t needed)
{
    // Length never exceeds capacity, so the unsigned subtraction cannot wrap. The 1024 spare bytes
    // keep small appends from reallocating each time: an empty buffer asked for 12 bytes gets
    // 1036. The block may move, so pointers into it are stale after this call.
    if (b->capacity - b->length < needed) {
        b->capacity += needed + 1024;
        b->bytes = static_cast<uint8_t *>(mem_realloc(b->bytes, b->capacity));
    }
}

// Copies without checking room; vnc_buffer_grow must have been called for at least len bytes
// first.
void vnc_buffer_put(VncBuffer *b, const void *data, size_t len)
{
    memcpy(b->bytes + b->length, data, len);
    b->length += len;
}

// Resetting to an empty buffer leaves no dangling pointer, so the buffer can be grown again or
// freed twice.
void vnc_buffer_free(VncBuffer *b)
{
    mem_free(b->bytes);
    *b = VncBuffer{};
}

// Drops the first n bytes, moving the rest to the front.
static void buffer_consume(VncBuffer *b, size_t n)
{
    // The ranges can overlap, hence memmove. Capacity is kept for reuse.
    memmove(b->bytes, b->bytes + n, b->length - n);
    b->length -= n;
}

// Only queues; nothing is sent until the socket is writable or vnc_flush_output is called. Write
// interest is registered on the change from empty to non-empty, so the length test has to come
// before the put.
void vnc_queue_bytes(VncState *vs, const void *data, size_t len)
{
    vnc_buffer_grow(&vs->output, len);
    if (vs->socket != -1 && vs->output.length == 0)
        socket_handler_set(vs->socket, vnc_socket_readable, vnc_socket_writable, vs);
    vnc_buffer_put(&vs->output, data, len);
}

void vnc_queue_u8(VncState *vs, uint8_t v)
{
    vnc_queue_bytes(vs, &v, 1);
}

void vnc_queue_u16(VncState *vs, uint16_t v)
{
    uint8_t b[2] = {(uint8_t)(v >> 8), (uint8_t)v};
    vnc_queue_bytes(vs, b, 2);
}

void vnc_queue_u32(VncState *vs, uint32_t v)
{
    uint8_t b[4] = {(uint8_t)(v >> 24), (uint8_t)(v >> 16), (uint8_t)(v >> 8), (uint8_t)v};
    vnc_queue_bytes(vs, b, 4);
}

void vnc_queue_s32(VncState *vs, int32_t v)
{
    vnc_queue_u32(vs, (uint32_t)v);
}

// ---- sockets

int vnc_drop_connection(VncState *vs)
{
    if (vs->socket == -1)
        return -1;
    socket_handler_set(vs->socket, nullptr, nullptr, nullptr);
    int r = close(vs->socket);
    vs->socket = -1;
    vs->output.length = 0;     // a closed connection's output goes nowhere
    return r;
}

// A byte count, or 0 when nothing moved: would-block and interrupted are
// retried at the next readiness; the peer's close or an error closes.
static ssize_t vnc_io_result(VncState *vs, ssize_t ret, int err)
{
    if (ret > 0)
        return ret;
    // Nothing is lost here: unsent output stays queued and the handlers stay registered, so the
    // next event picks up where this one stopped.
    if (ret < 0 && (err == EAGAIN || err == EWOULDBLOCK || err == EINTR))
        return 0;
    vnc_drop_connection(vs);
    return 0;
}

static ssize_t vnc_recv_some(VncState *vs, void *buf, size_t len)
{
    ssize_t r = recv(vs->socket, buf, len, 0);
    return vnc_io_result(vs, r, errno);
}

static ssize_t vnc_send_some(VncState *vs, const void *buf, size_t len)
{
    // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE, which
    // by default ends the whole process; this way it is an ordinary error.
    ssize_t r = send(vs->socket, buf, len, MSG_NOSIGNAL);
    return vnc_io_result(vs, r, errno);
}

static void vnc_socket_writable(void *opaque)
{
    VncState *vs = static_cast<VncState *>(opaque);
    if (vs->socket == -1 || vs->output.length == 0)
        return;
    ssize_t n = vnc_send_some(vs, vs->output.bytes, vs->output.length);
    // Zero means either would-block or a connection just dropped. In both cases there is nothing
    // to consume.
    if (!n)
        return;
    buffer_consume(&vs->output, (size_t)n);
    // Write interest must end once the queue is empty, or a writable socket would keep calling
    // back with nothing to send. A partial send keeps it: 100 queued and 60 sent leaves 40 for the
    // next event.
    if (vs->output.length == 0)
        socket_handler_set(vs->socket, vnc_socket_readable, nullptr, vs);
}

// Tries one send now. Whatever the socket does not take stays queued, and a send error can close
// the connection, so vs->socket may be -1 afterwards.
void vnc_flush_output(VncState *vs)
{
    if (vs->socket != -1 && vs->output.length)
        vnc_socket_writable(vs);
}

// Sets the next protocol step: handler runs once len bytes are buffered. Bytes already buffered
// count, so a viewer may send several messages at once.
static void vnc_expect(VncState *vs, VncReadFn *handler, size_t len)
{
    vs->read_handler = handler;
    vs->read_expect = len;
}

// ClientCutText is dropped as it arrives, so a huge length costs nothing.
static void discard_input(VncState *vs)
{
    size_t n = vs->discard_left < vs->input.length ? vs->discard_left : vs->input.length;
    if (n) {
        buffer_consume(&vs->input, n);
        vs->discard_left -= (uint32_t)n;
    }
}

// Reads one chunk, then runs read handlers for as long as the buffer holds what they ask for. The
// client can be freed in here, so each path that tears it down returns at once.
static void vnc_socket_readable(void *opaque)
{
    VncState *vs = static_cast<VncState *>(opaque);
    if (vs->socket == -1) {
        vnc_client_teardown(vs);
        return;
    }
    // Guarantees room for the 4096 bytes read below. On a fresh client the request for 5120 gives
    // a capacity of 6144.
    if (vs->input.capacity - vs->input.length < 4096)
        vnc_buffer_grow(&vs->input, 5120);
    ssize_t n = vnc_recv_some(vs, vs->input.bytes + vs->input.length, 4096);
    if (!n) {
        // A zero count with the socket still open is only a would-block; with the socket gone, the
        // connection has ended and the client can be freed.
        if (vs->socket == -1)
            vnc_client_teardown(vs);
        return;
    }
    vs->input.length += (size_t)n;
    discard_input(vs);
    // While text is still to be discarded no handler may run, since the next bytes in the buffer
    // are not a message.
    while (vs->read_handler && !vs->discard_left && vs->input.length >= vs->read_expect) {
        // The handler usually sets read_expect for the following message, so the length of this
        // one is saved before the call.
        size_t len = vs->read_expect;
        int ret = vs->read_handler(vs, vs->input.bytes, len);
        if (vs->socket == -1) {
            vnc_client_teardown(vs);
            return;
        }
        // On 0 the message is removed from the buffer. Any other value is the new total length:
        // the bytes stay in place and the handler runs again from the start of the same message,
        // once that many have arrived.
        if (!ret) {
            buffer_consume(&vs->input, len);
            // The start of the dropped text may already be buffered behind its header: with 100
            // bytes to discard and 30 present, 70 remain for later reads.
            discard_input(vs);
        } else {
            vs->read_expect = (size_t)ret;
        }
    }
}

// ---- addresses

char *vnc_addr_text(const char *format, const void *addr, unsigned len)
{
    char host[1025], serv[32];
    if (getnameinfo(static_cast<const struct sockaddr *>(addr), len, host, sizeof(host), serv,
                    sizeof(serv), NI_NUMERICHOST | NI_NUMERICSERV))
        return nullptr;
    // The two %s in format are counted although they are replaced, so the size is always enough: a
    // format of 5, a host of 9 and a port of 4 reserve 19 bytes where 15 are used.
    size_t size = strlen(format) + strlen(host) + strlen(serv) + 1;
    char *text = static_cast<char *>(mem_alloc(size));
    snprintf(text, size, format, host, serv);
    return text;
}

static char *vnc_sock_addr_text(const char *format, int fd)
{
    struct sockaddr_storage sa;
    socklen_t len = sizeof(sa);
    if (fd < 0 || getsockname(fd, (struct sockaddr *)&sa, &len) < 0)
        return nullptr;
    return vnc_addr_text(format, &sa, len);
}

static char *vnc_peer_addr_text(const char *format, int fd)
{
    struct sockaddr_storage sa;
    socklen_t len = sizeof(sa);
    if (fd < 0 || getpeername(fd, (struct sockaddr *)&sa, &len) < 0)
        return nullptr;
    return vnc_addr_text(format, &sa, len);
}

// A null ds selects the global server. The result is null when nothing is listening, and otherwise
// belongs to the caller.
char *vnc_listen_addr_text(DisplayContext *ds)
{
    VncServer *vs = ds ? static_cast<VncServer *>(ds->opaque) : vnc_server;
    return vs ? vnc_sock_addr_text("%s:%s", vs->listen_socket) : nullptr;
}

static const char *auth_name(int auth)
{
    switch (auth) {
    case 0: return "invalid";
    case 1: return "none";
    case 2: return "vnc";
    case 5: return "ra2";
    case 6: return "ra2ne";
    case 16: return "tight";
    case 17: return "ultra";
    case 18: return "tls";
    case 19: return "vencrypt";
    case 20: return "sasl";
    default: return "unknown";
    }
}

void vnc_show_info(MonitorSink *mon)
{
    VncServer *server = vnc_server;
    if (!server || !server->display_text) {
        monitor_print(mon, "Server: disabled\n");
        return;
    }
    char *addr = vnc_sock_addr_text("     address: %s:%s\n", server->listen_socket);
    if (!addr)
        return;
    monitor_print(mon, "Server:\n");
    monitor_print(mon, "%s", addr);
    mem_free(addr);
    monitor_print(mon, "        auth: %s\n", auth_name(server->auth));
    if (!server->clients) {
        monitor_print(mon, "Client: none\n");
        return;
    }
    for (VncState *c = server->clients; c; c = c->next) {
        char *peer = vnc_peer_addr_text("     address: %s:%s\n", c->socket);
        // A client whose socket is already closed but which is not yet freed has no peer address
        // and is left out of the list.
        if (!peer)
            continue;
        monitor_print(mon, "Client:\n");
        monitor_print(mon, "%s", peer);
        mem_free(peer);
    }
}

// ---- server set-up, display string, password

void vnc_setup_display(DisplayContext *ds)
{
    VncServer *vs = mem_new_zeroed<VncServer>();
    vs->listen_socket = -1;
    vs->display = ds;
    vnc_server = vs;
    ds->opaque = vs;
    // No option sets a keyboard layout here: viewers type through "en-us".
    vs->layout = keymap_load(vnc_key_names, "en-us");
    if (!vs->layout)
        exit(1);
    // Idle until a viewer attaches: vnc_attach_client clears the flag and the teardown of the last
    // client sets it again.
    vs->observer.idle = 1;
    vs->observer.update = vnc_listener_update;
    vs->observer.resize = vnc_listener_resize;
    vs->observer.setdata = vnc_listener_setdata;
    vs->observer.copy = vnc_listener_copy;
    display_observer_register(ds, &vs->observer);
}

static VncServer *server_of(DisplayContext *ds)
{
    return ds ? static_cast<VncServer *>(ds->opaque) : vnc_server;
}

// Ends listening and forgets the display string and scheme. Attached clients and the stored
// password are left as they are. With nothing open it has no effect on sockets, which lets
// vnc_open_display call it first.
void vnc_close_display(DisplayContext *ds)
{
    VncServer *vs = server_of(ds);
    if (!vs)
        return;
    mem_free(vs->display_text);
    vs->display_text = nullptr;
    if (vs->listen_socket != -1) {
        socket_handler_set(vs->listen_socket, nullptr, nullptr, nullptr);
        close(vs->listen_socket);
        vs->listen_socket = -1;
    }
    vs->auth = VNC_AUTH_INVALID;
}

int vnc_set_password(DisplayContext *ds, const char *password)
{
    VncServer *vs = server_of(ds);
    if (!vs)
        return -1;
    mem_free(vs->password);
    vs->password = nullptr;
    if (password && password[0]) {
        vs->password = text_dup(password);
        // Only the no-authentication scheme is raised to VNC authentication here. A closed display
        // stays at the invalid scheme when a password is set.
        if (vs->auth == VNC_AUTH_NONE)
            vs->auth = VNC_AUTH_VNC;
    } else {
        vs->auth = VNC_AUTH_NONE;
    }
    return 0;
}

// Returns 0 on success, and also for "none", which just closes the display; -1 means no server, a
// failed connect or a failed listen. The old listener is gone even when the new one fails.
int vnc_open_display(DisplayContext *ds, const char *display)
{
    VncServer *vs = server_of(ds);
    if (!vs)
        return -1;
    vnc_close_display(ds);
    if (!strcmp(display, "none"))
        return 0;
    vs->display_text = text_dup(display);
    int password = 0, reverse = 0;
    for (const char *opt = strchr(display, ','); opt; opt = strchr(opt, ',')) {
        // Stepping past the comma is what moves the scan on; strchr would find the same one again.
        // In "host:1,password,reverse" the pointer stops at "password" and then at "reverse".
        // Unknown options are ignored.
        opt++;
        if (!strncmp(opt, "password", 8))
            password = 1;
        else if (!strncmp(opt, "reverse", 7))
            reverse = 1;
    }
    // The option picks the scheme only. Until a password is set, vnc_check_vnc_auth refuses every
    // answer.
    vs->auth = password ? VNC_AUTH_VNC : VNC_AUTH_NONE;
    const char *path;
    // In reverse mode the server dials out to a waiting viewer. The connected socket becomes a
    // client straight away and no listener exists.
    if (reverse) {
        int sock = text_starts_with(display, "unix:", &path) ? unix_socket_connect_stub(path)
                                                             : inet_connect(display, SOCK_STREAM);
        if (sock < 0) {
            mem_free(vs->display_text);
            vs->display_text = nullptr;
            return -1;
        }
        vnc_attach_client(vs, sock);
        return 0;
    }
    char *addr = static_cast<char *>(mem_alloc(256));
    int sock;
    if (text_starts_with(display, "unix:", &path)) {
        strcpy(addr, "unix:");
        // The prefix takes 5 of the 256 bytes, so the path part gets the other 251; its first byte
        // overwrites the terminator strcpy wrote.
        sock = unix_socket_listen_stub(path, addr + 5, 251);
    } else {
        sock = inet_listen(display, addr, 256, SOCK_STREAM, 5900);
    }
    if (sock < 0) {
        mem_free(addr);
        return -1;
    }
    // Ownership of addr passes to display_text, replacing the string the caller gave.
    mem_free(vs->display_text);
    vs->display_text = addr;
    vs->listen_socket = sock;
    socket_handler_set(sock, vnc_accept_cb, nullptr, vs);
    return 0;
}

// ---- connections

static void vnc_accept_cb(void *opaque)
{
    VncServer *server = static_cast<VncServer *>(opaque);
    console_hw_refresh();
    int sock = accept(server->listen_socket, nullptr, nullptr);
    // A failed accept is not fatal. The listener stays registered, and the next connection
    // triggers another try.
    if (sock < 0)
        return;
    vnc_attach_client(server, sock);
}

// Takes over sock, from accept or from a reverse connect alike. The server speaks first, so its
// version line is queued here and the read chain starts with the viewer's 12-byte reply.
void vnc_attach_client(VncServer *server, int sock)
{
    VncState *vs = mem_new_zeroed<VncState>();
    vs->socket = sock;
    server->observer.idle = 0;
    // The callbacks share one thread of control with the handlers of other sockets, so a slow
    // viewer must give would-block and not stall a read or send.
    socket_set_nonblocking(sock);
    socket_handler_set(sock, vnc_socket_readable, nullptr, vs);
    vs->server = server;
    vs->display = server->display;
    vs->update_timer = vexa_new_timer(realtime_clock, vnc_update_tick, vs);
    vs->last_x = vs->last_y = -1;
    vs->quality = vs->compression = 9;
    vs->audio_settings = {44100, 2, AUD_FMT_S16, 0};
    vnc_set_client_format(vs);
    vnc_queue_bytes(vs, "RFB 003.008\n", 12);
    vnc_flush_output(vs);
    vnc_expect(vs, vnc_read_version, 12);
    vnc_release_keys(vs);
    // New clients go to the head of the list, and are linked before the first update tick runs.
    vs->next = server->clients;
    server->clients = vs;
    vnc_update_tick(vs);
}

// Frees the client and all it owns; vs is invalid afterwards. The socket is not closed here, so
// vnc_drop_connection has to come first.
void vnc_client_teardown(VncState *vs)
{
    VncServer *server = vs->server;
    // The timer carries vs as its argument, so it is cancelled before the memory goes away. The
    // audio capture is detached below for the same reason.
    vexa_cancel_timer(vs->update_timer);
    vexa_release_timer(vs->update_timer);
    vnc_buffer_free(&vs->input);
    vnc_buffer_free(&vs->output);
    vnc_buffer_free(&vs->zlib_buffer);
    vnc_buffer_free(&vs->saved_output);
    if (vs->audio_capture)
        AUD_drop_capture(vs->audio_capture, vs);
    vnc_zlib_end(vs);
    // Walking the links and not the nodes lets the head and a middle entry be unlinked by the same
    // assignment.
    for (VncState **p = &server->clients; *p; p = &(*p)->next) {
        if (*p == vs) {
            *p = vs->next;
            break;
        }
    }
    if (!server->clients)
        server->observer.idle = 1;
    // The pixels are a separate allocation and have to be freed before the structure that points
    // to them.
    if (vs->server_surface)
        mem_free(vs->server_surface->pixels);
    mem_free(vs->server_surface);
    mem_free(vs->guest_surface);
    mem_free(vs->guest_dirty);
    mem_free(vs->server_dirty);
    mem_free(vs);
}

// ---- handshake

static void auth_failed(VncState *vs)
{
    static const char reason[] = "Authentication failed";   // sent with its zero byte
    // A result of 1 tells the viewer it failed. Only RFB 3.8 viewers expect a reason after it; the
    // length sent is 22, being 21 letters and the zero byte.
    vnc_queue_u32(vs, 1);
    if (vs->minor == 8) {
        vnc_queue_u32(vs, sizeof(reason));
        vnc_queue_bytes(vs, reason, sizeof(reason));
    }
    vnc_flush_output(vs);
    vnc_drop_connection(vs);
}

static void vnc_expect_client_init(VncState *vs)
{
    vnc_expect(vs, vnc_read_client_init, 1);
}

static void vnc_fill_challenge(VncState *vs)
{
    // The answer proves the password only if the challenge cannot be guessed.
    size_t got = 0;
    // getrandom may return fewer bytes than asked or be interrupted, so the loop runs until the
    // challenge is full. On a real error the process stops, since going on would send a
    // predictable challenge.
    while (got < sizeof(vs->challenge)) {
        ssize_t n = getrandom(vs->challenge + got, sizeof(vs->challenge) - got, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            perror("vnc: getrandom");
            abort();
        }
        got += (size_t)n;
    }
}

// A new challenge is made for each attempt and kept in vs, because the check needs the same 16
// bytes when the answer arrives.
static void vnc_send_challenge(VncState *vs)
{
    vnc_fill_challenge(vs);
    vnc_queue_bytes(vs, vs->challenge, sizeof(vs->challenge));
    vnc_flush_output(vs);
    vnc_expect(vs, vnc_check_vnc_auth, 16);
}

static int vnc_read_version(VncState *vs, const uint8_t *data, size_t len)
{
    char text[13];
    memcpy(text, data, 12);
    // The wire bytes carry no terminator, and sscanf needs one.
    text[12] = 0;
    int major, minor;
    char nl;
    // All three conversions must match, the last being the newline, so "RFB 003.008" followed by
    // anything else is rejected.
    if (sscanf(text, "RFB %03d.%03d%c", &major, &minor, &nl) != 3 || nl != '\n') {
        vnc_drop_connection(vs);
        return 0;
    }
    (void)len;
    vs->major = major;
    vs->minor = minor;
    if (major == 3 && (minor == 3 || minor == 4 || minor == 5)) {
        // Minor versions 4 and 5 are treated as 3. In this version the server dictates the scheme
        // as a 32-bit number and the viewer has no choice to send, so the next step follows at
        // once.
        vs->minor = 3;
        vnc_queue_u32(vs, (uint32_t)vs->server->auth);
        vnc_flush_output(vs);
        switch (vs->server->auth) {
        case VNC_AUTH_NONE:
            vnc_expect_client_init(vs);
            break;
        case VNC_AUTH_VNC:
            vnc_send_challenge(vs);
            break;
        default:
            vnc_drop_connection(vs);
            break;
        }
    } else if (major == 3 && (minor == 7 || minor == 8)) {
        // From 3.7 on the server sends a list of schemes, here always one entry long, and waits
        // for the viewer to pick with a single byte.
        vnc_queue_u8(vs, 1);
        vnc_queue_u8(vs, (uint8_t)vs->server->auth);
        vnc_flush_output(vs);
        vnc_expect(vs, vnc_read_security_choice, 1);
    } else {
        // Zero schemes tells the viewer that the connection is refused.
        vnc_queue_u32(vs, 0);
        vnc_flush_output(vs);
        vnc_drop_connection(vs);
    }
    return 0;
}

// The choice must equal the server's scheme at this moment, so a viewer cannot pick "none" on a
// server that wants a password.
static int vnc_read_security_choice(VncState *vs, const uint8_t *data, size_t)
{
    int choice = data[0];
    if (choice == vs->server->auth && choice == VNC_AUTH_NONE) {
        // With no authentication, only 3.8 viewers expect a result word; a 3.7 viewer would take
        // these four bytes for the start of the next message.
        if (vs->minor == 8) {
            vnc_queue_u32(vs, 0);
            vnc_flush_output(vs);
        }
        vnc_expect_client_init(vs);
    } else if (choice == vs->server->auth && choice == VNC_AUTH_VNC) {
        vnc_send_challenge(vs);
    } else {
        auth_failed(vs);
    }
    return 0;
}

static int vnc_check_vnc_auth(VncState *vs, const uint8_t *data, size_t)
{
    const char *password = vs->server->password;
    if (!password || !password[0]) {
        auth_failed(vs);
        return 0;
    }
    uint8_t key[8] = {};
    // Only the first 8 characters count and shorter passwords are padded with zero bytes: "secret"
    // fills six key bytes and leaves two at zero.
    for (int i = 0; i < 8 && password[i]; i++)
        key[i] = (uint8_t)password[i];
    uint8_t expect[16];
    memcpy(expect, vs->challenge, 16);
    des_key_setup(key, DES_KEY_ENCRYPT);
    // The 16-byte challenge is encrypted as two separate 8-byte blocks under the same key, and the
    // viewer's answer must match both.
    des_block(expect, expect);
    des_block(expect + 8, expect + 8);
    if (memcmp(expect, data, 16)) {
        auth_failed(vs);
        return 0;
    }
    vnc_queue_u32(vs, 0);
    vnc_flush_output(vs);
    vnc_expect_client_init(vs);
    return 0;
}

// The viewer's one byte is read but not used, so other clients stay connected whatever it holds.
// The reply is fixed in order: width, height, pixel format, name length, name.
static int vnc_read_client_init(VncState *vs, const uint8_t *, size_t)
{
    PixelSurface *s = vs->display->surface;
    vnc_queue_u16(vs, (uint16_t)s->width);
    vnc_queue_u16(vs, (uint16_t)s->height);
    vnc_send_pixel_format(vs);
    char name[1024];
    int n = guest_name ? snprintf(name, sizeof(name), "VEXA (%s)", guest_name)
                       : snprintf(name, sizeof(name), "VEXA");
    if (n < 0)
        n = 0;
    // snprintf returns the length it would have written, which can exceed the buffer. Cutting it
    // to 1023 keeps the queue call from reading past name.
    if (n > (int)sizeof(name) - 1)
        n = sizeof(name) - 1;   // a long guest name is cut
    vnc_queue_u32(vs, (uint32_t)n);
    vnc_queue_bytes(vs, name, (size_t)n);
    vnc_flush_output(vs);
    vnc_expect(vs, vnc_read_client_msg, 1);
    return 0;
}

// ---- client messages

static int bit_count(uint32_t v)
{
    return __builtin_popcount(v);
}

static void set_pixel_format(VncState *vs, const uint8_t *m)
{
    int bpp = m[4];
    if (!m[7] || (bpp != 8 && bpp != 16 && bpp != 32)) {
        // Colour maps are not offered and the writers know 1, 2 or 4 bytes only.
        vnc_drop_connection(vs);
        return;
    }
    if (m[14] >= bpp || m[15] >= bpp || m[16] >= bpp) {
        // A colour placed outside the pixel cannot be shifted there.
        vnc_drop_connection(vs);
        return;
    }
    // Starts from a copy of the guest surface, so fields not set below, such as the size, match
    // the guest; only the pixel layout and byte order are the viewer's.
    PixelSurface &c = vs->client_surface;
    c = *vs->guest_surface;
    PixelLayout &l = c.layout;
    uint16_t rmax = vnc_get_u16(m, 8), gmax = vnc_get_u16(m, 10), bmax = vnc_get_u16(m, 12);
    l.red_max = (uint8_t)rmax;
    l.green_max = (uint8_t)gmax;
    l.blue_max = (uint8_t)bmax;
    l.red_bits = (uint8_t)bit_count(rmax);
    l.green_bits = (uint8_t)bit_count(gmax);
    l.blue_bits = (uint8_t)bit_count(bmax);
    l.red_shift = m[14];
    l.green_shift = m[15];
    l.blue_shift = m[16];
    // For a 16-bit 5-6-5 format, red has maximum 31 and shift 11: five bits and a mask of 0xf800.
    l.red_mask = (uint32_t)l.red_max << l.red_shift;
    l.green_mask = (uint32_t)l.green_max << l.green_shift;
    l.blue_mask = (uint32_t)l.blue_max << l.blue_shift;
    l.bits_per_pixel = (uint8_t)bpp;
    l.bytes_per_pixel = (uint8_t)(bpp / 8);
    l.depth = bpp == 32 ? 24 : (uint8_t)bpp;
    c.flags = m[6] ? SURFACE_BIG_ENDIAN : 0;
    // The writer depends on the layout, so it is chosen after the fields are filled. The full
    // redraw that follows replaces what the viewer got in the old format.
    vnc_choose_writer(vs);
    console_hw_invalidate();
    console_hw_refresh();
}

// Announces support for an extension as an update with one rectangle: type 0, a padding byte, a
// count of 1, then a full-screen header carrying the encoding number and no pixel data.
static void send_ack(VncState *vs, int32_t encoding)
{
    vnc_queue_u8(vs, 0);
    vnc_queue_u8(vs, 0);
    vnc_queue_u16(vs, 1);
    vnc_rect_header(vs, 0, 0, vs->display->surface->width, vs->display->surface->height, encoding);
    vnc_flush_output(vs);
}

static void set_encodings(VncState *vs, const uint8_t *m, int count)
{
    // Each list replaces the previous one completely, so features and levels return to their
    // defaults before it is read.
    vs->features = 0;
    vs->encoding = VNC_ENCODING_RAW;
    vs->compression = 9;
    vs->quality = 9;
    vnc_zlib_end(vs);
    vs->absolute = -1;
    // Viewers list encodings by preference, best first. Walking backwards makes the first entry
    // the last to assign: for hextile then raw, raw is set first and hextile wins.
    for (int i = count - 1; i >= 0; i--) {
        int32_t e = vnc_get_s32(m, 4 + 4 * (size_t)i);
        switch (e) {
        case VNC_ENCODING_RAW:
            vs->encoding = VNC_ENCODING_RAW;
            break;
        case VNC_ENCODING_COPYRECT:
            vs->features |= VNC_FEATURE_COPYRECT;
            break;
        case VNC_ENCODING_HEXTILE:
            vs->features |= VNC_FEATURE_HEXTILE;
            vs->encoding = VNC_ENCODING_HEXTILE;
            break;
        case VNC_ENCODING_ZLIB:
            vs->features |= VNC_FEATURE_ZLIB;
            vs->encoding = VNC_ENCODING_ZLIB;
            break;
        case VNC_ENCODING_WMVI:
            vs->features |= VNC_FEATURE_WMVI;
            break;
        case VNC_ENCODING_DESKTOPRESIZE:
            vs->features |= VNC_FEATURE_RESIZE;
            break;
        case VNC_ENCODING_POINTER_TYPE_CHANGE:
            vs->features |= VNC_FEATURE_POINTER_TYPE_CHANGE;
            break;
        case VNC_ENCODING_EXT_KEY_EVENT:
        case VNC_ENCODING_AUDIO:
            send_ack(vs, e);
            break;
        default:
            // The level is in the low four bits: -256 gives 0 and -247 gives 9. The quality range
            // works alike, from -32 for 0 to -23 for 9.
            if (e >= -256 && e <= -247)
                vs->compression = (uint8_t)(e & 15);
            else if (e >= -32 && e <= -23)
                vs->quality = (uint8_t)(e & 15);
            break;
        }
        // send_ack flushes, and a failed send closes the connection, so the rest of the list is
        // pointless.
        if (vs->socket == -1)
            return;
    }
    vnc_check_pointer_mode(vs);
}

// Only the vertical range of the request is used; full rows are marked. An incremental request
// just notes that an update is wanted and leaves the dirty maps alone.
static void update_request(VncState *vs, const uint8_t *m)
{
    int incremental = m[1];
    int y = vnc_get_u16(m, 4), h = vnc_get_u16(m, 8);
    int height = vs->display->surface->height;
    if (y > height)
        y = height;
    // Clips to the screen: with height 480, y 470 and h 20 give h 10, while y 600 becomes 480 with
    // h 0.
    if (y + h >= height)
        h = height - y;
    vs->need_update = 1;
    if (incremental)
        return;
    vs->force_update = 1;
    if (y + h > vs->dirty_rows)
        h = vs->dirty_rows - y;
    for (int row = y; row < y + h; row++) {
        // Each row has dirty_words words in both maps. Rows are cleared first and then marked
        // across the guest's width, so no stale bits remain beyond it.
        uint32_t *g = vs->guest_dirty + (size_t)row * vs->dirty_words;
        uint32_t *s = vs->server_dirty + (size_t)row * vs->dirty_words;
        memset(g, 0, sizeof(uint32_t) * vs->dirty_words);
        memset(s, 0, sizeof(uint32_t) * vs->dirty_words);
    }
    vnc_mark_dirty(vs, vs->guest_dirty, 0, y, vs->guest_surface->width, h);
    vnc_mark_dirty(vs, vs->server_dirty, 0, y, vs->guest_surface->width, h);
}

// Operations 0 and 1 arrive as 4 bytes and operation 2 as 10, so fields from m[4] on may be read
// only in case 2.
static void audio_message(VncState *vs, const uint8_t *m)
{
    int op = vnc_get_u16(m, 2);
    static const CaptureOps ops = {
        .notify = vnc_audio_notify_cb,
        .capture = vnc_audio_capture_cb,
        .destroy = vnc_audio_destroy_cb,
    };
    switch (op) {
    case 0:
        // A client has at most one capture; a second start is reported and otherwise ignored.
        if (vs->audio_capture) {
            monitor_print(monitor_current, "audio already running\n");
            return;
        }
        vs->audio_capture = AUD_add_capture(&vs->audio_settings, &ops, vs);
        if (!vs->audio_capture)
            monitor_print(monitor_current, "Failed to add audio capture\n");
        break;
    case 1:
        if (vs->audio_capture) {
            AUD_drop_capture(vs->audio_capture, vs);
            // Clearing the pointer allows a later start and keeps teardown from dropping the
            // capture twice.
            vs->audio_capture = nullptr;
        }
        break;
    case 2: {
        int fmt = m[4], channels = m[5];
        if (fmt > AUD_FMT_S32) {
            printf("Invalid audio format %d\n", fmt);
            fflush(stdout);
            vnc_drop_connection(vs);
            return;
        }
        vs->audio_settings.fmt = (SampleFormat)fmt;
        if (channels != 1 && channels != 2) {
            printf("Invalid audio channel coount %d\n", channels);
            fflush(stdout);
            vnc_drop_connection(vs);
            return;
        }
        vs->audio_settings.nchannels = channels;
        vs->audio_settings.freq = (int)vnc_get_u32(m, 6);
        break;
    }
    }
}

static void unknown_message(VncState *vs, int type)
{
    printf("Msg: %d\n", type);
    fflush(stdout);
    vnc_drop_connection(vs);
}

// Called first with only the type byte, then again with the whole message once the returned length
// is in. Nothing past data[0] may be read while len is 1.
static int vnc_read_client_msg(VncState *vs, const uint8_t *data, size_t len)
{
    switch (data[0]) {
    case 0:     // SetPixelFormat
        if (len == 1)
            return 20;
        set_pixel_format(vs, data);
        break;
    case 2:     // SetEncodings
        if (len == 1)
            return 4;
        // The count sits in the first 4 bytes, so this message takes three steps: 1, 4, then 4 + 4
        // * count, which is 16 for three encodings. An empty list is already complete at 4 and
        // falls through.
        if (len == 4) {
            int count = vnc_get_u16(data, 2);
            if (count)
                return 4 + 4 * count;
        }
        set_encodings(vs, data, vnc_get_u16(data, 2));
        break;
    case 3:     // FramebufferUpdateRequest
        if (len == 1)
            return 10;
        update_request(vs, data);
        break;
    case 4:     // KeyEvent
        if (len == 1)
            return 8;
        vnc_key_keysym_event(vs, data[1], vnc_get_u32(data, 4));
        break;
    case 5:     // PointerEvent
        if (len == 1)
            return 6;
        vnc_pointer_event(vs, data[1], vnc_get_u16(data, 2), vnc_get_u16(data, 4));
        break;
    case 6:     // ClientCutText: the text is dropped as it comes
        if (len == 1)
            return 8;
        // Only the 8-byte header counts as the message; the read loop skips the text that follows
        // before looking for another type byte.
        vs->discard_left = vnc_get_u32(data, 4);
        break;
    case 255:
        if (len == 1)
            return 2;
        switch (data[1]) {
        case 0:     // extended key event
            if (len == 2)
                return 12;
            // Without a keyboard-layout setting the viewer's scancode is used.
            vnc_key_scancode_event(vs, vnc_get_u16(data, 2), (int)(vnc_get_u32(data, 8) & 0xffff),
                                   vnc_get_u32(data, 4));
            break;
        case 1:     // audio
            if (len == 2)
                return 4;
            // The operation number decides the length: settings need 10 bytes, start and stop are
            // complete at 4. Numbers above 2 have no known length, so the stream could not be
            // followed past them and the connection is closed.
            if (len == 4 && vnc_get_u16(data, 2) == 2)
                return 10;
            if (len == 4 && vnc_get_u16(data, 2) > 2) {
                printf("Invalid audio message %d\n", vnc_get_u16(data, 2));
                fflush(stdout);
                vnc_drop_connection(vs);
                return 0;
            }
            audio_message(vs, data);
            break;
        default:
            // Both bytes are folded into the printed number: subtype 5 shows as 65285.
            unknown_message(vs, 0xff00 + data[1]);
            return 0;
        }
        break;
    default:
        unknown_message(vs, data[0]);
        return 0;
    }
    // Goes back to waiting for a type byte. Without this, read_expect would keep the finished
    // message's length and the next message would start at the wrong step.
    vnc_expect(vs, vnc_read_client_msg, 1);
    return 0;
}
