// The VNC server against a socket viewer on loopback, through the real wait
// round: versions and security choices, VNC authentication with a DES
// oracle, the message dispatcher, cut text drained in pieces, and "info vnc".
#include "tests/display/vnc_rig.h"
#include "monitor/monitor_print.h"

#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <openssl/des.h>

namespace {

// The answer a viewer computes: DES of the challenge with the password's
// first 8 bytes, each byte bit-mirrored (libcrypto as the independent side).
std::string vnc_answer(const std::string &challenge, const std::string &password)
{
    DES_cblock key = {};
    for (size_t i = 0; i < 8 && i < password.size(); i++) {
        uint8_t b = (uint8_t)password[i], r = 0;
        for (int j = 0; j < 8; j++)
            if (b & (1 << j))
                r |= (uint8_t)(0x80 >> j);
        key[i] = r;
    }
    DES_key_schedule ks;
    DES_set_key_unchecked(&key, &ks);
    std::string out(16, '\0');
    for (int half = 0; half < 2; half++)
        DES_ecb_encrypt((const_DES_cblock *)(challenge.data() + 8 * half),
                        (DES_cblock *)(&out[8 * half]), &ks, DES_ENCRYPT);
    return out;
}

const std::string failed_reason = be32(22) + std::string("Authentication failed", 22);

struct StringSink : MonitorSink {
    std::string text;
    StringSink()
    {
        write = [](void *o, const char *t, size_t n) { static_cast<StringSink *>(o)->text.append(t, n); };
        opaque = this;
    }
};

} // namespace

TEST(VncHandshake, VersionsAndSecurityChoices)
{
    struct Case {
        const char *version;
        std::string security_reply;     // after the version
        std::string choice;             // sent next, when not empty
        std::string choice_reply;
        bool closed;
    } cases[] = {
        {"RFB 003.003\n", be32(1), "", "", false},
        {"RFB 003.005\n", be32(1), "", "", false},     // taken as 3.3
        {"RFB 003.006\n", be32(0), "", "", true},
        {"RFB 004.000\n", be32(0), "", "", true},
        {"RFC 003.008\n", "", "", "", true},           // garbage: closed silently
        {"RFB 003.007\n", "\x01\x01", "\x01", "", false},
        {"RFB 003.008\n", "\x01\x01", "\x01", be32(0), false},
        {"RFB 003.008\n", "\x01\x01", "\x02", be32(1) + failed_reason, true},
        {"RFB 003.007\n", "\x01\x01", "\x05", be32(1), true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.version, 11) + " choice " + std::to_string(c.choice.empty() ? -1 : c.choice[0]));
        VncRig rig;
        rig.connect_viewer();
        ASSERT_EQ(rig.receive(), "RFB 003.008\n");
        rig.send(c.version);
        EXPECT_EQ(rig.receive(), c.security_reply);
        if (!c.choice.empty()) {
            rig.send(c.choice);
            EXPECT_EQ(rig.receive(), c.choice_reply);
        }
        EXPECT_EQ(rig.closed(), c.closed);
        if (!c.closed) {
            rig.send("\x01");   // ClientInit
            WireReader init{rig.receive()};
            EXPECT_EQ(init.u16(), 64);
            EXPECT_EQ(init.u16(), 32);
            EXPECT_EQ(rig.state()->minor, c.version[10] == '5' ? 3 : c.version[10] - '0');
        }
    }
}

TEST(VncHandshake, VncAuthenticationRightAndWrong)
{
    struct Case {
        const char *set;            // password given to the server, nullptr for none
        const char *typed;          // what the viewer answers with
        int minor;
        bool accepted;
    } cases[] = {
        {"secret", "secret", 8, true},
        {"secret", "Secret", 8, false},
        {"abcdefghijkl", "abcdefgh", 8, true},      // 12 characters count by the first 8
        {"abcdefgh", "abcdefghXYZ", 3, true},
        {"secret", "secre", 3, false},
        {nullptr, "", 8, false},                    // ",password" before any password is set
    };
    std::string challenges;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.set ? c.set : "(none)") + " / " + c.typed);
        VncRig rig(64, 32, ",password");
        if (c.set)
            vnc_set_password(rig.ds, c.set);
        rig.connect_viewer();
        rig.receive();
        rig.send(c.minor == 8 ? "RFB 003.008\n" : "RFB 003.003\n");
        std::string challenge;
        if (c.minor == 8) {
            EXPECT_EQ(rig.receive(), std::string("\x01\x02", 2));
            rig.send("\x02");
            challenge = rig.receive();
        } else {
            WireReader r{rig.receive()};
            EXPECT_EQ(r.u32(), 2u) << "the type, then at once the challenge";
            challenge = r.bytes(16);
        }
        ASSERT_EQ(challenge.size(), 16u);
        EXPECT_EQ(challenges.find(challenge), std::string::npos) << "a fresh challenge each time";
        challenges += challenge;
        rig.send(vnc_answer(challenge, c.typed));
        std::string result = rig.receive();
        if (c.accepted) {
            EXPECT_EQ(result, be32(0));
            EXPECT_FALSE(rig.closed());
        } else {
            EXPECT_EQ(result, be32(1) + (c.minor == 8 ? failed_reason : ""));
            EXPECT_TRUE(rig.closed());
        }
    }
}

TEST(VncHandshake, PasswordChangesTheOfferedType)
{
    VncRig rig(64, 32, ",password");
    EXPECT_EQ(rig.server->auth, VNC_AUTH_VNC);
    vnc_set_password(rig.ds, "");
    EXPECT_EQ(rig.server->auth, VNC_AUTH_NONE) << "an empty password means no authentication";
    vnc_set_password(rig.ds, "x");
    EXPECT_EQ(rig.server->auth, VNC_AUTH_VNC);
}

TEST(VncHandshake, ServerInitNamesTheGuest)
{
    struct Case {
        const char *name;
        std::string expect;
    } cases[] = {
        {nullptr, "VEXA"},
        {"t1", "VEXA (t1)"},
        {nullptr, ""},      // filled below: a name longer than the area
    };
    std::string long_name(3000, 'n');
    cases[2].name = long_name.c_str();
    cases[2].expect = ("VEXA (" + long_name).substr(0, 1023);
    for (const Case &c : cases) {
        const char *saved = guest_name;
        guest_name = c.name;
        VncRig rig(640, 480);
        WireReader r{rig.handshake()};
        guest_name = saved;
        EXPECT_EQ(r.u16(), 640);
        EXPECT_EQ(r.u16(), 480);
        // 32 bpp, depth 24, little-endian, true colour, 255 x3, shifts 16 8 0.
        EXPECT_EQ(r.bytes(16), std::string("\x20\x18\x00\x01\x00\xff\x00\xff\x00\xff\x10\x08\x00\x00\x00\x00", 16));
        uint32_t len = r.u32();
        EXPECT_EQ(len, c.expect.size());
        EXPECT_EQ(r.bytes(len), c.expect);
        EXPECT_EQ(r.left(), 0u);
    }
}

TEST(VncMessages, EncodingChoicesAndAcknowledgements)
{
    struct Case {
        std::initializer_list<int32_t> list;
        uint32_t encoding;
        int compression;
        int acks;
    } cases[] = {
        {{5, 0}, VNC_ENCODING_HEXTILE, 9, 0},
        {{0, 5}, VNC_ENCODING_RAW, 9, 0},
        {{6, -250}, VNC_ENCODING_ZLIB, 6, 0},
        {{-258, 0, -258}, VNC_ENCODING_RAW, 9, 2},
        {{-259}, VNC_ENCODING_RAW, 9, 1},
        {{}, VNC_ENCODING_RAW, 9, 0},
    };
    for (const Case &c : cases) {
        VncRig rig;
        rig.handshake();
        rig.set_encodings({6, -247});
        rig.set_encodings(c.list);
        VncState *vs = rig.state();
        EXPECT_EQ(vs->encoding, c.encoding);
        EXPECT_EQ(vs->compression, c.compression);
        WireReader r{rig.receive()};
        int acks = 0;
        while (r.left()) {
            EXPECT_EQ(r.u16(), 0);
            EXPECT_EQ(r.u16(), 1);
            r.u16(), r.u16();
            EXPECT_EQ(r.u16(), 64);
            EXPECT_EQ(r.u16(), 32);
            int32_t e = r.s32();
            EXPECT_TRUE(e == -258 || e == -259) << e;
            acks++;
        }
        EXPECT_EQ(acks, c.acks);
    }
}

TEST(VncMessages, UnknownTypesCloseWithTheirNumber)
{
    struct Case {
        std::string message;
        const char *printed;
    } cases[] = {
        {"\x01", "Msg: 1\n"},
        {std::string("\xff\x07", 2), "Msg: 65287\n"},
        {std::string("\xff\x01\x00\x09", 4), "Invalid audio message 9\n"},
        {std::string("\xff\x01\x00\x02\x07\x02", 6) + be32(44100), "Invalid audio format 7\n"},
        {std::string("\xff\x01\x00\x02\x03\x03", 6) + be32(44100), "Invalid audio channel coount 3\n"},
        // A viewer format of 24 bits per pixel, and one without true colour.
        {std::string("\x00\x00\x00\x00\x18\x18\x00\x01\x00\xff\x00\xff\x00\xff\x10\x08\x00\x00\x00\x00", 20), ""},
        {std::string("\x00\x00\x00\x00\x08\x08\x00\x00\x00\x07\x00\x07\x00\x03\x05\x02\x00\x00\x00\x00", 20), ""},
        // Colour shifts past the pixel's bits: 32 and 255 at 32 bits, 16 at 16.
        {std::string("\x00\x00\x00\x00\x20\x18\x00\x01\x00\xff\x00\xff\x00\xff\x20\x08\x00\x00\x00\x00", 20), ""},
        {std::string("\x00\x00\x00\x00\x20\x18\x00\x01\x00\xff\x00\xff\x00\xff\x10\x08\xff\x00\x00\x00", 20), ""},
        {std::string("\x00\x00\x00\x00\x10\x10\x00\x01\x00\x1f\x00\x3f\x00\x1f\x0b\x10\x00\x00\x00\x00", 20), ""},
    };
    for (const Case &c : cases) {
        VncRig rig;
        rig.handshake();
        testing::internal::CaptureStdout();
        rig.send(c.message);
        EXPECT_TRUE(rig.closed()) << c.printed;
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed);
    }
}

TEST(VncMessages, CutTextIsDrainedWhileUpdatesGoOn)
{
    VncRig rig;
    rig.handshake();
    rig.send(std::string("\x06\0\0\0", 4) + be32(0));
    EXPECT_EQ(rig.state()->discard_left, 0u) << "an empty text takes exactly 8 bytes";
    rig.request(false);
    EXPECT_GT(rig.receive().size(), 64u * 32 * 4);

    // A 1 GiB text: the server drops what comes and keeps serving.
    rig.send(std::string("\x06\0\0\0", 4) + be32(1 << 30));
    std::string chunk(1 << 20, 'x');
    VncState *vs = rig.state();
    for (int i = 0; i < 16; i++) {
        rig.send(chunk);
        if (i == 8) {
            *rig.pixel(5, 5) = 0x123456;
            display_notify_update(rig.ds, 5, 5, 1, 1);
            vnc_update_tick(vs);
        }
    }
    // The server takes at most 4 KiB a round.
    for (int i = 0; i < 20000 && vs->discard_left != (1u << 30) - (16u << 20); i++)
        rig.pump(1);
    EXPECT_EQ(vs->discard_left, (1u << 30) - (16u << 20));
    EXPECT_LT(vs->input.capacity, 64u * 1024) << "the text is never held whole";
    WireReader r{rig.receive()};
    EXPECT_EQ(r.u16(), 0);
    EXPECT_EQ(r.u16(), 1) << "the changed column still reaches the viewer";
    EXPECT_EQ(r.u16(), 0);
    EXPECT_EQ(r.u16(), 5);
    EXPECT_FALSE(rig.closed());
}

TEST(VncInfo, ServerAndClientAddresses)
{
    {
        StringSink sink;
        VncRig rig;
        vnc_open_display(rig.ds, "none");
        vnc_show_info(&sink);
        EXPECT_EQ(sink.text, "Server: disabled\n");
    }
    VncRig rig;
    rig.connect_viewer();
    sockaddr_in local = {};
    socklen_t len = sizeof(local);
    getsockname(rig.peer, (sockaddr *)&local, &len);
    StringSink sink;
    vnc_show_info(&sink);
    EXPECT_EQ(sink.text, "Server:\n     address: 127.0.0.1:" + std::to_string(rig.port) +
                             "\n        auth: none\nClient:\n     address: 127.0.0.1:" +
                             std::to_string(ntohs(local.sin_port)) + "\n");
    EXPECT_EQ(rig.server->display_text, "127.0.0.1:" + std::to_string(rig.port - 5900));

    testing::internal::CaptureStderr();
    EXPECT_EQ(vnc_open_display(rig.ds, "unix:/tmp/x"), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "unix sockets are not available on windows\n");
    EXPECT_NE(rig.state(), nullptr) << "viewers stay when the display closes";
}

TEST(VncInfo, ReverseConnectionAndPortRanges)
{
    VncRig rig;
    int l = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(l, (sockaddr *)&a, sizeof(a)), 0);
    ASSERT_EQ(listen(l, 1), 0);
    socklen_t len = sizeof(a);
    getsockname(l, (sockaddr *)&a, &len);
    std::string text = "127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + ",reverse";
    ASSERT_EQ(vnc_open_display(rig.ds, text.c_str()), 0);
    EXPECT_EQ(rig.server->listen_socket, -1);
    int viewer = accept(l, nullptr, nullptr);
    ASSERT_GE(viewer, 0);
    char hello[13] = {};
    pollfd p = {viewer, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 2000), 1);
    EXPECT_EQ(recv(viewer, hello, 12, MSG_WAITALL), 12);
    EXPECT_STREQ(hello, "RFB 003.008\n") << "the server side of the handshake";
    StringSink sink;
    vnc_show_info(&sink);
    EXPECT_EQ(sink.text, "") << "no listening address to show";
    close(viewer);
    close(l);

    // ",to=": the next free port of the range.
    int busy = free_port();
    int b = socket(AF_INET, SOCK_STREAM, 0);
    a.sin_port = htons(busy);
    ASSERT_EQ(bind(b, (sockaddr *)&a, sizeof(a)), 0);
    ASSERT_EQ(listen(b, 1), 0);
    text = "127.0.0.1:" + std::to_string(busy - 5900) + ",to=" + std::to_string(busy - 5900 + 3);
    ASSERT_EQ(vnc_open_display(rig.ds, text.c_str()), 0);
    char *addr = vnc_listen_addr_text(rig.ds);
    ASSERT_NE(addr, nullptr);
    int got = atoi(strchr(addr, ':') + 1);
    EXPECT_GT(got, busy);
    EXPECT_LE(got, busy + 3);
    mem_free(addr);
    close(b);
}
