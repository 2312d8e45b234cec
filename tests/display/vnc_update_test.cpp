// VNC updates as a viewer receives them: the dirty spans of any display
// width, continuous updates, rectangle counts over 16 bits, hextile tiles,
// zlib inflated back to raw, conversion to other viewer formats, resize and
// copy notices, and the bounded queue of a viewer that stops reading.
#include "tests/display/vnc_rig.h"

#include <vector>
#include <zlib.h>

namespace {

struct RectHeader {
    int x, y, w, h;
    int32_t encoding;
};

// Consumes exactly 12 bytes, which is why tests cut an encoded rectangle with substr(12) to reach
// its payload.
RectHeader header(WireReader &r)
{
    RectHeader h;
    h.x = r.u16();
    h.y = r.u16();
    h.w = r.u16();
    h.h = r.u16();
    h.encoding = r.s32();
    return h;
}

// The rectangles of raw updates, with their pixels skipped.
std::vector<RectHeader> raw_rects(WireReader &r, int bpp = 4)
{
    std::vector<RectHeader> out;
    // The data may hold several updates back to back. Only raw payloads are skipped, so a
    // rectangle of another encoding that carries a payload would put the reader out of step.
    while (r.left()) {
        EXPECT_EQ(r.u16(), 0);
        int count = r.u16();
        for (int i = 0; i < count; i++) {
            RectHeader h = header(r);
            out.push_back(h);
            if (h.encoding == VNC_ENCODING_RAW)
                r.bytes((size_t)h.w * h.h * bpp);
        }
    }
    return out;
}

std::string le32(uint32_t v)
{
    return std::string{(char)v, (char)(v >> 8), (char)(v >> 16), (char)(v >> 24)};
}

// Pixels of the server copy, as encoders read them.
void put_server_pixel(VncState *vs, int x, int y, uint32_t v)
{
    PixelSurface *s = vs->server_surface;
    // Copies only as many bytes as a pixel has; on a little-endian host an 8-bit surface therefore
    // gets the low byte of v.
    memcpy(s->pixels + y * s->line_bytes + x * s->layout.bytes_per_pixel, &v, s->layout.bytes_per_pixel);
}

// What one rectangle puts in the output queue (taken out of it).
std::string encode(VncState *vs, int x, int y, int w, int h)
{
    // The queue may already hold bytes, so only what was appended is returned, and the length is
    // set back so that it never reaches the viewer. State kept outside the queue, such as the zlib
    // stream, still moves on.
    size_t before = vs->output.length;
    vnc_send_rect(vs, x, y, w, h);
    std::string s((const char *)vs->output.bytes + before, vs->output.length - before);
    vs->output.length = before;
    return s;
}

} // namespace

TEST(VncUpdates, RequestedScreenThenContinuousChanges)
{
    VncRig rig(64, 32);
    rig.handshake();
    for (int y = 0; y < 32; y++)
        for (int x = 0; x < 64; x++)
            *rig.pixel(x, y) = (uint32_t)(y * 64 + x);
    rig.request(false, 100, 0, 10, 32);     // x and width do not matter
    // Calling the tick directly spares the test from waiting for the server's timer.
    vnc_update_tick(rig.state());
    WireReader r{rig.receive()};
    EXPECT_EQ(r.u16(), 0);
    EXPECT_EQ(r.u16(), 1);
    RectHeader h = header(r);
    EXPECT_EQ(h.x, 0);
    EXPECT_EQ(h.w, 64);
    EXPECT_EQ(h.h, 32);
    std::string pixels = r.bytes(64 * 32 * 4);
    EXPECT_EQ(memcmp(pixels.data(), rig.ds->surface->pixels, pixels.size()), 0);

    // No further request is needed; a repaint of equal pixels sends nothing.
    *rig.pixel(40, 7) = 0xabcdef;
    // The whole screen is reported although one pixel changed. The server compares it with its own
    // copy and sends just the 16-pixel column that differs: 40 / 16 = 2, so the rectangle starts
    // at x = 32.
    display_notify_update(rig.ds, 0, 0, 64, 32);
    vnc_update_tick(rig.state());
    r = WireReader{rig.receive()};
    std::vector<RectHeader> rects = raw_rects(r);
    ASSERT_EQ(rects.size(), 1u);
    EXPECT_EQ(rects[0].x, 32);
    EXPECT_EQ(rects[0].y, 7);
    EXPECT_EQ(rects[0].w, 16);
    EXPECT_EQ(rects[0].h, 1);
    display_notify_update(rig.ds, 0, 0, 64, 32);
    vnc_update_tick(rig.state());
    EXPECT_EQ(rig.receive(), "");

    // A request below the display refreshes nothing.
    rig.request(false, 0, 40, 64, 10);
    vnc_update_tick(rig.state());
    r = WireReader{rig.receive()};
    // An update announcing zero rectangles would pass here just as no bytes at all would.
    EXPECT_EQ(raw_rects(r).size(), 0u);
}

TEST(VncUpdates, LastPartialColumnAndWideDisplays)
{
    // Each case changes the one pixel (x, y) and expects the column around it, cut at the right
    // edge. On 100 columns, pixel 99 lies in column 99 / 16 = 6, which starts at 96 and has only 4
    // pixels left.
    struct Case {
        int width, height, x, y;
        RectHeader expect;
    } cases[] = {
        {100, 20, 99, 5, {96, 5, 4, 1, 0}},
        {2360, 4, 2359, 3, {2352, 3, 8, 1, 0}},   // wider than 2048
        {2360, 4, 2100, 0, {2096, 0, 16, 1, 0}},
        {8, 2600, 7, 2599, {0, 2599, 8, 1, 0}},   // taller than 2048
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        VncRig rig(c.width, c.height);
        rig.handshake();
        rig.request(false);
        vnc_update_tick(rig.state());
        // Drains the first full screen, so that the next read holds the single change alone.
        rig.receive();
        *rig.pixel(c.x, c.y) = 0xff00ff;
        display_notify_update(rig.ds, c.x, c.y, 1, 1);
        vnc_update_tick(rig.state());
        WireReader r{rig.receive()};
        std::vector<RectHeader> rects = raw_rects(r);
        ASSERT_EQ(rects.size(), 1u);
        EXPECT_EQ(rects[0].x, c.expect.x);
        EXPECT_EQ(rects[0].y, c.expect.y);
        EXPECT_EQ(rects[0].w, c.expect.w);
        EXPECT_EQ(rects[0].h, c.expect.h);
    }
}

TEST(VncUpdates, MoreThan65535RectanglesSplitOverUpdates)
{
    // 4096 pixels make 256 columns, of which every second one changes: 128 rectangles a row, and
    // 128 * 520 = 66560 in all. That is 1025 more than a 16-bit count can hold, so a second update
    // must carry the rest.
    VncRig rig(4096, 520);
    rig.handshake();
    rig.request(false);
    vnc_update_tick(rig.state());
    rig.receive();
    // A checkerboard of 16-pixel columns: no two runs merge.
    for (int y = 0; y < 520; y++)
        for (int k = (y & 1); k < 256; k += 2)
            *rig.pixel(16 * k, y) = 1;
    // Odd rows start one column further right, so changed columns do not line up from one row to
    // the next either.
    display_notify_update(rig.ds, 0, 0, 4096, 520);
    vnc_update_tick(rig.state());
    WireReader r{rig.receive()};
    std::vector<int> counts;
    while (r.left()) {
        EXPECT_EQ(r.u16(), 0);
        int count = r.u16();
        counts.push_back(count);
        for (int i = 0; i < count; i++) {
            RectHeader h = header(r);
            // This must stop the test, because the fixed skip of 16 pixels below would lose its
            // place after a rectangle of another width.
            ASSERT_EQ(h.w, 16);
            r.bytes(16 * 4);
        }
    }
    EXPECT_EQ(counts, (std::vector<int>{65535, 520 * 128 - 65535}));
}

TEST(VncEncodings, HextileTiles)
{
    VncRig rig(48, 16);
    rig.handshake();
    VncState *vs = rig.state();
    // Set directly on the client, which chooses the encoder without a SetEncodings message.
    vs->encoding = VNC_ENCODING_HEXTILE;
    const uint32_t A = 0x00112233, B = 0x00aa0000, C = 0x0000bb00;
    // Three tiles of 16 pixels: two of plain A, then one of C that gets a single B pixel in its
    // corner.
    for (int y = 0; y < 16; y++)
        for (int x = 0; x < 48; x++)
            put_server_pixel(vs, x, y, x < 32 ? A : C);
    put_server_pixel(vs, 32, 0, B);
    std::string got = encode(vs, 0, 0, 48, 16);
    std::string want = be16(0) + be16(0) + be16(48) + be16(16) + be32(5);
    want += "\x06" + le32(A) + le32(0);           // first tile: background and foreground 0
    want += std::string(1, '\0');                 // the same single colour again
    // 0x0e announces a background, a foreground and subrectangles. One follows, with position byte
    // 0 and size byte 0, since width and height are stored less one.
    want += "\x0e" + le32(C) + le32(B) + "\x01" + std::string(2, '\0');   // the lone pixel at (0, 0)
    EXPECT_EQ(got, want);

    // Two colours: one subrectangle per run of the foreground.
    for (int x = 0; x < 16; x++)
        put_server_pixel(vs, x, 3, x >= 4 && x < 9 ? B : A);
    got = encode(vs, 0, 0, 16, 16);
    // The run covers x = 4 to 8 in row 3. Its position byte is 0x43, x in the high half and y in
    // the low one; its size byte is 0x40, for width 5 - 1 and height 1 - 1.
    EXPECT_EQ(got.substr(12), "\x0e" + le32(A) + le32(B) + "\x01" + "\x43" + "\x40");
}

TEST(VncEncodings, HextileFallsBackToRawFor8BitNoise)
{
    VncRig rig(32, 16);
    rig.handshake();
    VncState *vs = rig.state();
    // An 8-bit display: the encoders work on one-byte pixels.
    PixelSurface *s = surface_wrap_pixels(32, 16, 8, 32, (uint8_t *)mem_alloc_zeroed(32 * 16));
    // Kept so that the display gets its own surface back before the rig is torn down.
    PixelSurface *old = rig.ds->surface;
    rig.ds->surface = s;
    display_notify_resize(rig.ds);
    vnc_send_pixel_format(vs);
    vs->output.length = 0;
    vs->encoding = VNC_ENCODING_HEXTILE;
    // Along each row of the left tile the values 1, 2, 3 repeat, so no run is longer than one
    // pixel and subrectangles would take more room than the 256 raw bytes. The right tile is plain
    // 9.
    for (int y = 0; y < 16; y++)
        for (int x = 0; x < 32; x++)
            put_server_pixel(vs, x, y, x < 16 ? 1 + x % 3 : 9);
    std::string got = encode(vs, 0, 0, 32, 16);
    // The 12-byte header, a flag byte with 256 raw pixels for the left tile, then flag, background
    // and foreground for the right one.
    ASSERT_EQ(got.size(), 12u + 1 + 256 + 3);
    EXPECT_EQ(got[12], '\x01');
    EXPECT_EQ(got.substr(13, 3), "\x01\x02\x03");
    EXPECT_EQ(got.substr(12 + 257), std::string("\x06\x09\x00", 3)) << "the next tile sends its background again";
    rig.ds->surface = old;
    display_notify_resize(rig.ds);
}

TEST(VncEncodings, ZlibInflatesBackToRaw)
{
    VncRig rig(64, 64);
    rig.handshake();
    VncState *vs = rig.state();
    // A fixed seed makes the noise the same on every run, and the shift drops the low bits, which
    // are the least random in a generator of this kind.
    uint32_t seed = 7;
    for (int y = 0; y < 64; y++)
        for (int x = 0; x < 64; x++)
            put_server_pixel(vs, x, y, (seed = seed * 1103515245 + 12345) >> 8);
    // One inflater serves the successive checks because the server's stream also runs on from one
    // rectangle to the next; later data cannot be decoded without the state left by the earlier.
    z_stream in = {};
    ASSERT_EQ(inflateInit(&in), Z_OK);
    auto check = [&](int x, int y, int w, int h, bool new_stream) {
        vs->encoding = VNC_ENCODING_RAW;
        // The raw encoding of the same area is the reference for what must come out of the
        // inflater.
        std::string raw = encode(vs, x, y, w, h).substr(12);
        vs->encoding = VNC_ENCODING_ZLIB;
        WireReader r{encode(vs, x, y, w, h)};
        RectHeader hd = header(r);
        EXPECT_EQ(hd.encoding, VNC_ENCODING_ZLIB);
        uint32_t len = r.u32();
        EXPECT_EQ(len, r.left()) << "the length covers all compressed bytes";
        std::string packed = r.bytes(len);
        if (new_stream) {
            inflateEnd(&in);
            in = {};
            inflateInit(&in);
            EXPECT_EQ((uint8_t)packed[0], 0x78) << "a new stream starts with its header";
        }
        // The 64 spare bytes let surplus output show up as a wrong size instead of being cut off
        // at the expected one.
        std::string out(raw.size() + 64, '\0');
        in.next_in = (Bytef *)packed.data();
        in.avail_in = (uInt)packed.size();
        in.next_out = (Bytef *)out.data();
        in.avail_out = (uInt)out.size();
        int rc = inflate(&in, Z_SYNC_FLUSH);
        // The stream stays open between rectangles, so its end is not expected. Z_BUF_ERROR only
        // says that no further progress was possible.
        EXPECT_TRUE(rc == Z_OK || rc == Z_BUF_ERROR) << rc;
        out.resize(out.size() - in.avail_out);
        // Compared as a bool, so a mismatch prints two sizes and not up to 16 KB of binary data.
        EXPECT_EQ(out == raw, true) << "inflated " << out.size() << " of " << raw.size();
    };
    check(0, 0, 64, 64, true);      // incompressible: longer than it went in
    check(16, 8, 20, 30, false);    // the stream continues
    rig.set_encodings({6});
    rig.receive();
    check(0, 0, 64, 64, true);      // SetEncodings restarts it
    inflateEnd(&in);
}

TEST(VncEncodings, ConversionToViewerFormats)
{
    struct Case {
        const char *name;
        // Bits per pixel, depth, big-endian flag, true-colour flag, three 16-bit maxima and three
        // shifts. For 565, 0x00ff8040 becomes 0x1f << 11 | 0x20 << 5 | 0x08 = 0xfc08, sent as 08
        // fc or fc 08 depending on the flag.
        std::string format;     // SetPixelFormat bytes 4-16
        std::string pixel;      // 0x00ff8040 as the viewer gets it
    } cases[] = {
        {"565 little", std::string("\x10\x10\x00\x01\x00\x1f\x00\x3f\x00\x1f\x0b\x05\x00", 13), "\x08\xfc"},
        {"565 big", std::string("\x10\x10\x01\x01\x00\x1f\x00\x3f\x00\x1f\x0b\x05\x00", 13), "\xfc\x08"},
        {"332", std::string("\x08\x08\x00\x01\x00\x07\x00\x07\x00\x03\x05\x02\x00", 13), "\xf1"},
        {"888 big", std::string("\x20\x18\x01\x01\x00\xff\x00\xff\x00\xff\x10\x08\x00", 13),
         std::string("\x00\xff\x80\x40", 4)},
        {"bgr little", std::string("\x20\x18\x00\x01\x00\xff\x00\xff\x00\xff\x00\x08\x10", 13),
         std::string("\xff\x80\x40\x00", 4)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        VncRig rig(16, 16);
        rig.handshake();
        rig.send(std::string(4, '\0') + c.format + std::string(3, '\0'));
        ASSERT_FALSE(rig.closed());
        VncState *vs = rig.state();
        EXPECT_EQ(vs->write_pixels, vnc_write_pixels_generic);
        put_server_pixel(vs, 0, 0, 0x00ff8040);
        // A second equal pixel shows that the converter advances by the right step in both source
        // and output.
        put_server_pixel(vs, 1, 0, 0x00ff8040);
        vs->encoding = VNC_ENCODING_RAW;
        EXPECT_EQ(encode(vs, 0, 0, 2, 1).substr(12), c.pixel + c.pixel);
        // Hextile subrectangle colours are converted the same way.
        vs->encoding = VNC_ENCODING_HEXTILE;
        // Three colours in diagonal stripes rule out a single foreground, so each subrectangle has
        // to carry its own colour.
        for (int y = 0; y < 16; y++)
            for (int x = 0; x < 16; x++)
                put_server_pixel(vs, x, y, (x + y) % 3 == 0 ? 0x00ff8040 : (x + y) % 3 == 1 ? 0 : 0xffffff);
        std::string tile = encode(vs, 0, 0, 16, 16).substr(12);
        ASSERT_GT(tile.size(), 2 + c.pixel.size());
        // 0x1a is background (2), subrectangles (8) and coloured subrectangles (16), with no
        // foreground bit.
        EXPECT_EQ(tile[0], 0x1a);
        EXPECT_NE(tile.find(c.pixel), std::string::npos);
    }
}

TEST(VncNotices, ResizeAndPixelFormatChanges)
{
    VncRig rig(64, 32);
    rig.handshake();
    // Raw, plus the two pseudo-encodings that let the server send the resize and pixel format
    // notices expected below.
    rig.set_encodings({0, -223, 0x574D5669});
    rig.request(false);
    vnc_update_tick(rig.state());
    rig.receive();
    console_resize_surface(rig.ds, 80, 48);
    WireReader r{rig.receive()};
    EXPECT_EQ(r.u16(), 0);
    EXPECT_EQ(r.u16(), 1);
    RectHeader h = header(r);
    EXPECT_EQ(h.encoding, VNC_ENCODING_WMVI);
    EXPECT_EQ(r.bytes(16).substr(0, 4), std::string("\x20\x18\x00\x01", 4));
    EXPECT_EQ(r.u16(), 0);
    EXPECT_EQ(r.u16(), 1);
    h = header(r);
    EXPECT_EQ(h.encoding, VNC_ENCODING_DESKTOPRESIZE);
    EXPECT_EQ(h.w, 80);
    EXPECT_EQ(h.h, 48);
    // Then the whole new screen (the timer may have sent it already).
    vnc_update_tick(rig.state());
    // Part of the repaint may already sit behind the notices in the first read, so its unread tail
    // is joined with what arrives now.
    r = WireReader{r.bytes(r.left()) + rig.receive()};
    int area = 0;
    for (const RectHeader &x : raw_rects(r))
        area += x.w * x.h;
    // The area is summed because the screen may come in any number of rectangles; 80 * 48 is 3840
    // pixels.
    EXPECT_EQ(area, 80 * 48);
}

TEST(VncNotices, CopyRectAfterPendingChanges)
{
    VncRig rig(64, 32);
    rig.handshake();
    rig.set_encodings({1, 0});
    rig.request(false);
    vnc_update_tick(rig.state());
    rig.receive();
    *rig.pixel(0, 0) = 0x111111;      // pending before the copy
    display_notify_update(rig.ds, 0, 0, 1, 1);
    // The pixels are moved in display memory by the test itself; display_notify_copy() then
    // reports the move.
    for (int y = 0; y < 8; y++)
        memcpy(rig.pixel(32, 16 + y), rig.pixel(0, y), 16 * 4);
    display_notify_copy(rig.ds, 0, 0, 32, 16, 16, 8);
    WireReader r{rig.receive()};
    EXPECT_EQ(r.u16(), 0);
    EXPECT_EQ(r.u16(), 1);
    // The pending change has to arrive before the copy. The viewer copies from its own screen, so
    // without the new pixel (0, 0) it would duplicate the old one at (32, 16).
    RectHeader first = header(r);
    EXPECT_EQ(first.encoding, VNC_ENCODING_RAW);
    EXPECT_EQ(first.x, 0);
    r.bytes((size_t)first.w * first.h * 4);
    EXPECT_EQ(r.u16(), 0);
    EXPECT_EQ(r.u16(), 1);
    RectHeader copy = header(r);
    EXPECT_EQ(copy.encoding, VNC_ENCODING_COPYRECT);
    EXPECT_EQ(copy.x, 32);
    EXPECT_EQ(copy.y, 16);
    EXPECT_EQ(copy.w, 16);
    EXPECT_EQ(copy.h, 8);
    // These two zeros are the copy's payload, the source corner (0, 0), and not the start of
    // another update.
    EXPECT_EQ(r.u16(), 0);
    EXPECT_EQ(r.u16(), 0);
    EXPECT_EQ(r.left(), 0u);
    // The server copy moved too: nothing differs afterwards.
    display_notify_update(rig.ds, 0, 0, 64, 32);
    vnc_update_tick(rig.state());
    EXPECT_EQ(rig.receive(), "");
}

TEST(VncQueue, AStalledViewerStaysBounded)
{
    VncRig rig(256, 256);
    rig.handshake();
    // A small receive buffer on the viewer's side makes the backlog gather in the server's queue
    // sooner, not in the kernel.
    int small = 4096;
    setsockopt(rig.peer, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    rig.request(false);
    rig.send(std::string("\xff\x01\x00\x00", 4));   // audio start
    VncState *vs = rig.state();
    ASSERT_NE(vs->audio_capture, nullptr);
    std::string samples(65536, 's');
    // 400 blocks of 64 KB offer 25 MB of audio besides the screen changes, and nothing is read
    // from the viewer's socket meanwhile.
    for (int i = 0; i < 400; i++) {
        vnc_audio_capture_cb(vs, samples.data(), (int)samples.size());
        *rig.pixel(i % 256, i % 256) = (uint32_t)i;
        display_notify_update(rig.ds, 0, 0, 256, 256);
        vnc_update_tick(vs);
        event_loop_wait(0);
    }
    // The bound leaves room for one more sample block and some small messages on top of the limit.
    EXPECT_LT(vs->output.length, (size_t)VNC_OUTPUT_LIMIT + samples.size() + 4096);
    EXPECT_GT(vs->output.length, 0u) << "the viewer never read";
    rig.send(std::string("\xff\x01\x00\x01", 4));   // audio stop
    // The stop message takes effect although output is stalled, so input is still being handled.
    EXPECT_EQ(vs->audio_capture, nullptr);
}
