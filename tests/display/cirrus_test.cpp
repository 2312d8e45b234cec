// Cirrus adapter through its own entry points: extended registers, banks and
// windows, the BitBLT engine against a byte-wise reference, rectangle copies
// seen by an observer, the hardware cursor in the dump, and saved state.
#include "display_fixture.h"

#include "engine/ioport.h"
#include "engine/physmem.h"
#include "hw/display/cirrus_vga.h"
#include "vmstate/state_section.h"
#include "vmstate/state_stream.h"
#include "runtime/cutils.h"
#include "tests/support/test_support.h"

#include <algorithm>
#include <fstream>
#include <functional>

namespace {

// Reference result for one byte of a raster operation. The operators work on promoted ints and the
// return type cuts the result back to eight bits. Codes without a case, such as the 0x06 and 0x01
// used below, leave the destination byte as it is.
uint8_t rop_ref(uint8_t code, uint8_t s, uint8_t d)
{
    switch (code) {
    case 0x00: return 0;
    case 0x05: return s & d;
    case 0x09: return s & ~d;
    case 0x0b: return ~d;
    case 0x0d: return s;
    case 0x0e: return 0xff;
    case 0x50: return ~s & d;
    case 0x59: return s ^ d;
    case 0x6d: return s | d;
    case 0x90: return ~s | ~d;
    case 0x95: return ~(s ^ d);
    case 0xad: return s | ~d;
    case 0xd0: return ~s;
    case 0xd6: return ~s | d;
    case 0xda: return ~s & ~d;
    default: return d;
    }
}

// Gives each test a fresh ISA adapter, driven through its port handlers and inspected through s
// and v. v points into s, so both show the same state, and video memory can be read directly after
// a blit.
class CirrusTest : public ConsoleTest {
protected:
    CirrusAdapter *s = nullptr;
    VgaCore *v = nullptr;
    std::string dir;
    void SetUp() override
    {
        ConsoleTest::SetUp();
        phys_memory_init();
        cirrus_create_isa();
        s = cirrus_last_created();
        v = &s->vga;
        dir = make_temp_dir();
    }
    void TearDown() override
    {
        // The adapter registered ports, a state section and four memory slots under its own
        // pointer. They are released here so that the next test can create another adapter. The
        // range covers 0x3b0 to 0x3df.
        release_ioport_range(0x3b0, 0x30);
        unregister_state_section("cirrus_vga", s);
        for (int slot : {v->window_slot, s->linear_slot, s->bitblt_slot, s->mmio_slot})
            release_io_slot(slot);
        ConsoleTest::TearDown();
    }
    // Calls the adapter's handler directly, without passing through the port table.
    void out(uint32_t port, uint32_t val) { cirrus_port_out(s, port, val); }
    uint32_t in(uint32_t port) { return cirrus_port_in(s, port); }
    // An index write followed by a data write. The comma operator fixes that order, and the index
    // stays selected afterwards.
    void sr(int i, int val) { out(0x3c4, i), out(0x3c5, val); }
    uint32_t sr_read(int i) { return out(0x3c4, i), in(0x3c5); }
    void gr(int i, int val) { out(0x3ce, i), out(0x3cf, val); }
    uint32_t gr_read(int i) { return out(0x3ce, i), in(0x3cf); }
    void cr(int i, int val) { out(0x3d4, i), out(0x3d5, val); }
    uint32_t cr_read(int i) { return out(0x3d4, i), in(0x3d5); }
    // Extended 8-bit mode, 640x480, 640 bytes a line.
    void svga8()
    {
        // Bit 0 puts the CRTC at 0x3d4, the address cr() uses, so this has to come before the CRTC
        // writes.
        out(0x3c2, 0x01);
        sr(0x06, 0x12);
        sr(0x07, 0x01);
        cr(0x01, 79);
        // Sizes are stored less one: 79 + 1 characters of 8 pixels make 640. CR07 bit 1 is bit 8
        // of the height, so 0x1df + 1 makes 480 lines, and CR13 gives 80 * 8 = 640 bytes a line.
        cr(0x12, 0xdf);
        cr(0x07, 0x02 | 0x10);
        cr(0x13, 80);
        // Together with CR07 bit 4 and CR09 bit 6 this sets the line compare to 0x3ff, below the
        // last visible line, so the screen is not split.
        cr(0x18, 0xff);
        cr(0x09, 0x40);
        gr(0x09, 0x00);
        // These standard registers are stored straight into the core, which avoids the attribute
        // controller's index/data toggle. Bit 5 of attr_index turns the display on.
        v->gfx[6] = 0x05;
        v->seq[4] = 0x0e;
        v->attr[0x10] = 0x41;
        v->attr_index = 0x20;
    }
    // GR registers of a blit: width and height in bytes/lines, pitches, offsets.
    void blt_geometry(int w, int h, int dpitch, int spitch, uint32_t dst, uint32_t src)
    {
        // Width and height go in less one, low byte first: 8192 becomes 0xff and 0x1f. The
        // destination is complete before the source is written, so GR31 bit 7 (auto-start) must be
        // off here, or the write of GR2A would launch with the old source.
        gr(0x20, (w - 1) & 0xff), gr(0x21, (w - 1) >> 8);
        gr(0x22, (h - 1) & 0xff), gr(0x23, (h - 1) >> 8);
        gr(0x24, dpitch & 0xff), gr(0x25, dpitch >> 8);
        gr(0x26, spitch & 0xff), gr(0x27, spitch >> 8);
        gr(0x28, dst & 0xff), gr(0x29, (dst >> 8) & 0xff), gr(0x2a, dst >> 16);
        gr(0x2c, src & 0xff), gr(0x2d, (src >> 8) & 0xff), gr(0x2e, src >> 16);
    }
    void start(int mode, int rop)
    {
        // Geometry, colours and GR33 must be set before this call, because the write of GR31 bit 1
        // launches the blit. A blit within video memory is finished when it returns; one with mode
        // bit 2 then waits for its data.
        gr(0x30, mode);
        gr(0x32, rop);
        gr(0x31, 0x02);
    }
    void fill_pattern(uint32_t off, size_t n, uint32_t seed)
    {
        // Adding i >> 5 keeps the pattern from repeating every 256 bytes: the byte at i + 256 is 8
        // higher than the one at i, so a copy that is off by 256 shows up.
        for (size_t i = 0; i < n; i++)
            v->vram[off + i] = (uint8_t)(seed + i * 37 + (i >> 5));
    }
    std::string capture_stdout(const std::function<void()> &fn)
    {
        // Only one capture of stdout can be active at a time, so fn must not start another.
        testing::internal::CaptureStdout();
        fn();
        return testing::internal::GetCapturedStdout();
    }
};

TEST_F(CirrusTest, ExtendedRegistersAndTheirMasks)
{
    // Hidden DAC: locked straight after reset; four reads then a write unlock it.
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(in(0x3c6), 0xffu);
    out(0x3c6, 0x01);
    EXPECT_EQ(s->hidden_dac, 0) << "the count starts at 5 after reset";
    // Reading 0x3c8 restarts the count, so exactly four reads of 0x3c6 come before the write that
    // is to be accepted.
    in(0x3c8);
    for (int i = 0; i < 4; i++)
        in(0x3c6);
    out(0x3c6, 0x01);
    for (int i = 0; i < 4; i++)
        in(0x3c6);
    // The accepted write restarted the count: the fifth read returns the register, and the one
    // after it starts a new round with 0xff.
    EXPECT_EQ(in(0x3c6), 0x01u);
    EXPECT_EQ(in(0x3c6), 0xffu);
    sr(0x07, 0x03);
    EXPECT_EQ(cirrus_pixel_depth(v), 16);

    struct { int index, write, read; } seq[] = {
        {0x06, 0x12, 0x12}, {0x06, 0xf2, 0x12}, {0x06, 0x13, 0x0f}, {0x06, 0x02, 0x0f},
        {0x17, 0xff, 0xc7 | 0x38}, {0x17, 0x00, 0x38}, {0x15, 0x5a, 0x5a},
    };
    // SR06 reads 0x12 when unlocked and 0x0f otherwise. Bits 5 to 7 do not count, so 0xf2 unlocks
    // too, while 0x13 and 0x02 do not. The SR17 and SR15 rows show that writes still land while it
    // reads 0x0f. SR17 bits 3 to 5 read as set even after writing 0.
    for (auto &c : seq) {
        sr(c.index, c.write);
        EXPECT_EQ(sr_read(c.index), (uint32_t)c.read) << std::hex << c.index << " " << c.write;
    }
    // The top three bits of the index are the low bits of the position: 0xf0 >> 5 is 7, and 0x45
    // << 3 | 7 is 0x22f. SR31 does the same for y with 1.
    sr(0xf0, 0x45);
    EXPECT_EQ(s->cursor_x, 0x22fu);
    EXPECT_EQ(sr_read(0xf0), 0x45u);
    sr(0x31, 0x10);
    EXPECT_EQ(s->cursor_y, (0x10u << 3) | 1);
    EXPECT_EQ(sr_read(0x25), 0xffu);

    gr(0x00, 0xa5);
    EXPECT_EQ(gr_read(0x00), 0xa5u);
    EXPECT_EQ(v->gfx[0], 0x05) << "the planar logic keeps four bits";
    struct { int index, write, read; } gfx[] = {{0x21, 0xff, 0x1f}, {0x2a, 0xff, 0x3f}, {0x2e, 0xff, 0x3f},
                                               {0x05, 0xff, 0x7f}, {0x3a, 0x12, 0xff}, {0x34, 0x5a, 0x5a}};
    // GR21 keeps five bits, so a blit is at most 0x1fff + 1 = 8192 bytes wide. GR2A and GR2E keep
    // six, which still lets a 22-bit offset point past the 2 MB of memory.
    for (auto &c : gfx) {
        gr(c.index, c.write);
        EXPECT_EQ(gr_read(c.index), (uint32_t)c.read) << std::hex << c.index;
    }

    out(0x3c2, 0x01);
    EXPECT_EQ(cr_read(0x27), 0xa0u);
    cr(0x27, 0x12);
    EXPECT_EQ(cr_read(0x27), 0xa0u);
    EXPECT_EQ(cr_read(0x1e), 0xffu);
    // CR07 is cleared before CR11 bit 7 turns protection on, so the bit read back can only come
    // from the protected write.
    cr(0x07, 0x00);
    cr(0x11, 0x80);
    cr(0x07, 0xff);
    EXPECT_EQ(cr_read(0x07), 0x10u) << "protect lets bit 4 through only";
    cr(0x1b, 0x1d);
    EXPECT_EQ(cr_read(0x1b), 0x1du);
}

TEST_F(CirrusTest, BankArithmeticOnTheTwoMegabyteChip)
{
    // GR0B bit 5 selects steps of 16 KB instead of 4 KB, and bit 0 gives the upper half its own
    // bank from GR0A. 0x10 << 12 is 0x10000, leaving 0x1f0000; without bit 0 the upper half
    // continues 0x8000 further on. 0x80 << 14 is 0x200000, the memory size, so base and limit both
    // become 0. In the fourth row 0x7f << 14 is 0x1fc000, with 0x4000 left.
    struct { int gr0b, gr09, gr0a; uint32_t base0, limit0, base1, limit1; } cases[] = {
        {0x00, 0x10, 0x00, 0x10000, 0x1f0000, 0x18000, 0x1e8000},
        {0x00, 0xff, 0x00, 0xff000, 0x101000, 0x107000, 0xf9000},
        {0x20, 0x80, 0x00, 0, 0, 0, 0},
        {0x21, 0x04, 0x7f, 0x10000, 0x1f0000, 0x1fc000, 0x4000},
        {0x01, 0x00, 0x10, 0x0, 0x200000, 0x10000, 0x1f0000},
    };
    for (auto &c : cases) {
        gr(0x0b, c.gr0b);
        gr(0x09, c.gr09);
        gr(0x0a, c.gr0a);
        EXPECT_EQ(s->bank_base[0], c.base0) << c.gr0b << " " << c.gr09;
        EXPECT_EQ(s->bank_limit[0], c.limit0) << c.gr0b << " " << c.gr09;
        EXPECT_EQ(s->bank_base[1], c.base1) << c.gr0b << " " << c.gr09;
        EXPECT_EQ(s->bank_limit[1], c.limit1) << c.gr0b << " " << c.gr09;
    }
    sr(0x07, 0x01);
    gr(0x0b, 0x20);
    gr(0x09, 0x80);
    EXPECT_EQ(cirrus_legacy_read8(s, 0x10), 0xffu) << "bank beyond the memory";
    cirrus_legacy_write8(s, 0x10, 0x12);
    gr(0x0b, 0x00);
    gr(0x09, 0x10);
    // Offset 0x8004 is in the upper half, so it goes through bank 1: 0x18000 + 4.
    cirrus_legacy_write8(s, 0x8004, 0x5a);
    EXPECT_EQ(v->vram[0x18004], 0x5a);
    EXPECT_EQ(cirrus_legacy_read8(s, 0x8004), 0x5au);
}

TEST_F(CirrusTest, ExtendedWriteModesAndRegisterWindows)
{
    sr(0x07, 0x01);
    gr(0x00, 0x11);             // background
    gr(0x01, 0x22);             // foreground
    gr(0x10, 0x33);
    gr(0x11, 0x44);
    gr(0x0b, 0x04);
    // The byte written is 0xa0, bits 10100000. Mode 5 writes foreground for a 1 and background for
    // a 0; mode 4 leaves the bytes of a 0 alone. With GR0B 0x14 each bit fills two bytes, so a 1
    // gives 0x22 0x44 and a 0 gives 0x11 0x33.
    struct { int mode, gr0b; std::vector<uint8_t> expect; } cases[] = {
        {5, 0x04, {0x22, 0x11, 0x22, 0x11, 0x11, 0x11, 0x11, 0x11}},
        {4, 0x04, {0x22, 0x00, 0x22, 0x00, 0x00, 0x00, 0x00, 0x00}},
        {5, 0x14, {0x22, 0x44, 0x11, 0x33, 0x22, 0x44, 0x11, 0x33, 0x11, 0x33}},
    };
    for (auto &c : cases) {
        memset(v->vram, 0, 64);
        gr(0x0b, c.gr0b);
        gr(0x05, c.mode);
        cirrus_legacy_write8(s, 0, 0xa0);
        EXPECT_EQ(std::vector<uint8_t>(v->vram, v->vram + c.expect.size()), c.expect) << c.mode << " " << c.gr0b;
    }
    gr(0x05, 0);
    gr(0x0b, 0x02);             // offsets times 8
    cirrus_legacy_write8(s, 3, 0x77);
    EXPECT_EQ(v->vram[24], 0x77);
    gr(0x0b, 0);

    // Register block at 0xb8000: SR17 bit 2 without bit 6; at the top of the frame buffer: both.
    gr(0x34, 0x5a);
    struct { int sr17; uint32_t legacy, lfb; } gates[] = {{0x00, 0xff, 0}, {0x04, 0x5a, 0}, {0x44, 0xff, 0x5a}};
    // Offset 0x1c in the block is GR34. The legacy address is 0xa0000 + 0x1801c = 0xb801c, and the
    // other is 0x1c into the last 256 bytes of the 2 MB. With its gate closed the frame buffer
    // returns this memory byte, so it is zeroed to differ from 0x5a.
    v->vram[0x1fff1c] = 0;
    for (auto &g : gates) {
        sr(0x17, g.sr17);
        EXPECT_EQ(cirrus_legacy_read8(s, 0x1801c), g.legacy) << g.sr17;
        EXPECT_EQ(cirrus_lfb_read8(s, 0x1fff1c), g.lfb) << g.sr17;
    }
    // 32-bit read at 0x0fe: two empty ports, then background bytes 0 and 1.
    gr(0x00, 0xa5);
    // Slot 2 holds the 32-bit callback. The lowest address ends up in the low byte, so GR10, still
    // 0x33 from the start of the test, comes out on top.
    uint32_t r = cirrus_mmio_callbacks.read[2](s, 0x0fe);
    EXPECT_EQ(r, 0x33a50000u);
    EXPECT_EQ(cirrus_bltwin_read8(s, 0), 0xffu);
}

TEST_F(CirrusTest, FillsAndCopiesMatchAByteReference)
{
    svga8();
    const int rops[] = {0x0d, 0x59, 0x0b, 0x06, 0x01, 0xda};
    for (int rop : rops)
        for (int bpp = 0; bpp < 4; bpp++) {
            int B = bpp + 1;
            SCOPED_TRACE(testing::Message() << "rop " << rop << " bytes " << B);
            // Solid fill: 7 pixels wide, last pixel whole.
            fill_pattern(0x10000, 0x4000, 3);
            std::vector<uint8_t> before(v->vram + 0x10000, v->vram + 0x14000);
            // GR01, GR11, GR13 and GR15 are foreground bytes 0 to 3, and a pixel of B bytes uses
            // the first B of them.
            gr(0x01, 0x81), gr(0x11, 0x92), gr(0x13, 0xa3), gr(0x15, 0xb4);
            blt_geometry(7 * B, 5, 256, 0, 0x10040, 0);
            // GR33 bit 2 turns the pattern expansion of mode 0xc0 into a solid fill. The register
            // keeps its value, so it is cleared again after the blit.
            gr(0x33, 0x04);
            start(0xc0 | bpp << 4, rop);
            gr(0x33, 0x00);
            uint8_t fg[4] = {0x81, 0x92, 0xa3, 0xb4};
            // The area checked is larger than the fill, 8 lines of 64 bytes against 5 lines of at
            // most 28, so writes past either edge are caught too.
            for (int y = 0; y < 8; y++)
                for (int x = 0; x < 64; x++) {
                    size_t o = y * 256 + 0x40 + x;
                    uint8_t want = before[o];
                    if (y < 5 && x < 7 * B)
                        want = rop_ref((uint8_t)rop, fg[x % B], before[o]);
                    ASSERT_EQ(v->vram[0x10000 + o], want) << "fill x " << x << " y " << y;
                }
            EXPECT_EQ(gr_read(0x31) & 3, 0u);
        }
    // Copies, forward and backward, overlapping by a few bytes.
    for (int rop : rops)
        for (int backward = 0; backward < 2; backward++) {
            SCOPED_TRACE(testing::Message() << "copy rop " << rop << " backward " << backward);
            fill_pattern(0x20000, 0x2000, 11);
            // The reference is updated in place, byte by byte and in the engine's direction, so
            // overlap has the same effect on both. Going forward with the destination 3 bytes
            // ahead, a plain copy repeats the first 3 bytes along the line.
            std::vector<uint8_t> ref(v->vram + 0x20000, v->vram + 0x22000);
            int w = 21, h = 6, p = 64;
            uint32_t src = 0x100, dst = 0x103;
            if (backward) {
                // Backward blits are given the address of the last byte: 0x100 + 5 * 64 + 20 =
                // 0x254 for the source and 0x2d1 for the destination. The destination is two lines
                // lower and is worked from the bottom, so each source line is read before it is
                // overwritten.
                src += (h - 1) * p + w - 1;
                dst = src - 3 + 2 * p;
                for (int y = 0; y < h; y++)
                    for (int x = 0; x < w; x++)
                        ref[dst - y * p - x] = rop_ref((uint8_t)rop, ref[src - y * p - x], ref[dst - y * p - x]);
            } else {
                for (int y = 0; y < h; y++)
                    for (int x = 0; x < w; x++)
                        ref[dst + y * p + x] = rop_ref((uint8_t)rop, ref[src + y * p + x], ref[dst + y * p + x]);
            }
            blt_geometry(w, h, p, p, 0x20000 + dst, 0x20000 + src);
            start(backward, rop);
            EXPECT_EQ(std::vector<uint8_t>(v->vram + 0x20000, v->vram + 0x22000), ref);
        }
}

TEST_F(CirrusTest, TransparentCopiesAndColourExpansion)
{
    svga8();
    // 8-bit colour-keyed copy: source zeros are skipped.
    memset(v->vram + 0x1000, 0x77, 64);
    uint8_t src8[8] = {1, 0, 2, 0, 0, 3, 4, 0};
    memcpy(v->vram + 0x2000, src8, 8);
    gr(0x34, 0x00);
    blt_geometry(8, 1, 64, 64, 0x1000, 0x2000);
    start(0x08, 0x0d);
    EXPECT_EQ(std::vector<uint8_t>(v->vram + 0x1000, v->vram + 0x1008),
              (std::vector<uint8_t>{1, 0x77, 2, 0x77, 0x77, 3, 4, 0x77}));
    // 16-bit, width 5: the pair at bytes 4-5 is written whole.
    memset(v->vram + 0x1000, 0x77, 64);
    uint8_t src16[6] = {0x34, 0x12, 0x01, 0x00, 0x56, 0x78};
    memcpy(v->vram + 0x2000, src16, 6);
    // The key is compared as a pair, low byte in GR34: 0x34 0x12 matches and is skipped, while
    // 0x01 0x00 differs and is written, zero byte included.
    gr(0x34, 0x34), gr(0x35, 0x12);
    blt_geometry(5, 1, 64, 64, 0x1000, 0x2000);
    start(0x18, 0x0d);
    EXPECT_EQ(std::vector<uint8_t>(v->vram + 0x1000, v->vram + 0x1007),
              (std::vector<uint8_t>{0x77, 0x77, 0x01, 0x00, 0x56, 0x78, 0x77}));
    // 24-bit transparency is refused with its message.
    std::string o = capture_stdout([&] { start(0x28, 0x0d); });
    EXPECT_EQ(o, "src transparent without colorexpand must be 8bpp or 16bpp\n");

    // Colour expansion at 16 bits with left skip 2: bits continue line to line.
    memset(v->vram + 0x3000, 0xee, 256);
    uint8_t bits[4] = {0xa5, 0x0f, 0xc3, 0x3c};
    memcpy(v->vram + 0x4000, bits, 4);
    gr(0x00, 0x11), gr(0x10, 0x22), gr(0x01, 0x33), gr(0x11, 0x44);
    gr(0x2f, 2);
    blt_geometry(20, 2, 64, 0, 0x3000, 0x4000);
    start(0x80 | 0x10, 0x0d);
    for (int y = 0; y < 2; y++)
        for (int px = 0; px < 10; px++) {
            uint8_t lo = v->vram[0x3000 + y * 64 + 2 * px], hi = v->vram[0x3000 + y * 64 + 2 * px + 1];
            if (px < 2) {
                EXPECT_EQ(lo, 0xee) << y << " " << px;
                continue;
            }
            // The skip uses up source bits as well as pixels, so pixel 2 takes bit 2: 0xa5 & 0x20
            // is set, giving foreground 0x33 0x44. Ten pixels need two bytes, so the second line
            // begins at bits[2].
            int bit = px, byte = y * 2 + bit / 8;
            bool set = bits[byte] & (0x80 >> (bit % 8));
            EXPECT_EQ(lo, set ? 0x33 : 0x11) << y << " " << px;
            EXPECT_EQ(hi, set ? 0x44 : 0x22) << y << " " << px;
        }
    // Inverted transparent expansion at 32 bits: background where bits are 0.
    gr(0x2f, 0);
    memset(v->vram + 0x3000, 0xee, 256);
    v->vram[0x4000] = 0xf0;
    gr(0x12, 0x55), gr(0x14, 0x66);
    // GR33 bit 1 inverts the expansion: the four 1 bits of 0xf0 become the transparent pixels, and
    // the four 0 bits draw GR14, GR12, GR10 and GR00 as 0x66552211.
    gr(0x33, 0x02);
    blt_geometry(32, 1, 64, 0, 0x3000, 0x4000);
    start(0x80 | 0x08 | 0x30, 0x0d);
    gr(0x33, 0);
    for (int px = 0; px < 8; px++) {
        uint32_t p;
        memcpy(&p, v->vram + 0x3000 + 4 * px, 4);
        EXPECT_EQ(p, px < 4 ? 0xeeeeeeeeu : 0x66552211u) << px;
    }
    // Pattern fill at 8 bits, left skip 3, first row 5.
    for (int i = 0; i < 64; i++)
        v->vram[0x5000 + i] = (uint8_t)i;
    memset(v->vram + 0x6000, 0xee, 512);
    gr(0x2f, 3);
    // The pattern is 8 by 8 bytes, and the low three bits of the source offset choose its first
    // row, 5 here. The skip does not shift the columns: pixel 3 of the first line is 5 * 8 + 3 =
    // 43.
    blt_geometry(16, 2, 64, 0, 0x6000, 0x5005);
    start(0x40, 0x0d);
    gr(0x2f, 0);
    for (int y = 0; y < 2; y++)
        for (int x = 0; x < 16; x++)
            EXPECT_EQ(v->vram[0x6000 + y * 64 + x], x < 3 ? 0xee : ((5 + y) & 7) * 8 + (x & 7)) << y << " " << x;
}

TEST_F(CirrusTest, SystemToScreenThroughEveryWindow)
{
    svga8();
    // Copy, width 5: 8 bytes a line, the extra 3 not drawn; 32-bit writes cross the line end.
    for (int window = 0; window < 3; window++) {
        SCOPED_TRACE(window);
        memset(v->vram + 0x8000, 0xee, 256);
        blt_geometry(5, 3, 16, 0, 0x8000, 0);
        start(0x04, 0x0d);
        EXPECT_TRUE(cirrus_sys_blt_waiting(s));
        EXPECT_EQ(gr_read(0x31) & 1, 1u);
        const IoMemCallbacks &cb = window == 0 ? cirrus_legacy_callbacks
                                   : window == 1 ? cirrus_lfb_callbacks : cirrus_bltwin_callbacks;
        // Byte n of the stream has the value n + 1, so each drawn byte shows where it came from.
        // Lines are padded to a multiple of 4, so 3 lines of 8 bytes take six 32-bit writes.
        for (uint32_t i = 0; i < 6; i++)
            cb.write[2](s, 0x100, 0x04030201u + i * 0x04040404u);
        EXPECT_FALSE(cirrus_sys_blt_waiting(s));
        EXPECT_EQ(gr_read(0x31) & 3, 0u);
        for (int y = 0; y < 3; y++)
            for (int x = 0; x < 8; x++)
                EXPECT_EQ(v->vram[0x8000 + y * 16 + x], x < 5 ? 1 + y * 8 + x : 0xee) << y << " " << x;
    }
    // Colour expansion 17 pixels wide expects 3 bytes a line; GR33 bit 0 makes it 1.
    blt_geometry(17, 2, 32, 0, 0x9000, 0);
    start(0x84, 0x0d);
    EXPECT_EQ(s->blt_srcpitch, 3);
    // Setting and then clearing GR31 bit 2 resets the engine and drops the waiting blit without
    // any data being sent.
    gr(0x31, 0x04), gr(0x31, 0x00);
    EXPECT_FALSE(cirrus_sys_blt_waiting(s));
    gr(0x33, 0x01);
    start(0x84, 0x0d);
    EXPECT_EQ(s->blt_srcpitch, 1);
    gr(0x31, 0x04), gr(0x31, 0x00);
    gr(0x33, 0x00);
    // 8192 bytes fill the line buffer exactly.
    blt_geometry(8192, 1, 0, 0, 0x10000, 0);
    start(0x04, 0x0d);
    for (int i = 0; i < 8192; i++)
        cirrus_bltwin_write8(s, 0, (uint8_t)(i * 7));
    EXPECT_FALSE(cirrus_sys_blt_waiting(s));
    EXPECT_EQ(v->vram[0x10000 + 8191], (uint8_t)(8191 * 7));
    // A backward member would read before the buffer: refused, nothing armed.
    memset(v->vram, 0xee, 0x100);
    blt_geometry(16, 2, 16, 0, 0x80, 0);
    start(0x05, 0x0d);
    EXPECT_FALSE(cirrus_sys_blt_waiting(s));
    EXPECT_EQ(gr_read(0x31) & 3, 0u);
    // Were the blit still waiting, this byte would go to the engine as source data and memory
    // would keep 0xee.
    cirrus_legacy_write8(s, 0x10, 0x42);
    EXPECT_EQ(v->vram[0x10], 0x42) << "the window writes memory again";
}

TEST_F(CirrusTest, RefusedBlitsReportAndLeaveTheEngineIdle)
{
    svga8();
    // Each kind of blit is expected to report a different line number, which shows which check
    // refused it. The destination 0x3f0000 is already past the 2 MB on the first line.
    struct { const char *what; int mode, ext; int line; } cases[] = {
        {"solid fill", 0xc0, 0x04, 739}, {"copy", 0x00, 0, 835}, {"pattern", 0x40, 0, 721},
    };
    for (auto &c : cases) {
        blt_geometry(64, 2048, 4095, 4095, 0x3f0000, 0);
        gr(0x33, c.ext);
        std::string o = capture_stdout([&] { start(c.mode, 0x0d); });
        EXPECT_NE(o.find("BLTUNSAFE line " + std::to_string(c.line)), std::string::npos) << c.what << o;
        EXPECT_NE(o.find(" - unsafe\n srcaddr=00000000 srcpitch="), std::string::npos) << o;
        EXPECT_NE(o.find(" dstaddr=003f0000 dstpitch=4095 blt_height=2048\n"), std::string::npos) << o;
        EXPECT_EQ(gr_read(0x31) & 3, 0u) << c.what << ": polling busy must end";
    }
    gr(0x33, 0);
    // A backward copy that would run below the start of video memory.
    blt_geometry(64, 4, 64, 64, 0x10, 0x1000);
    std::string o = capture_stdout([&] { start(0x01, 0x0d); });
    EXPECT_NE(o.find("BLTUNSAFE"), std::string::npos);
    // Auto-start: the write of GR2A launches; another register does not.
    blt_geometry(4, 1, 4, 4, 0x100, 0x200);
    v->vram[0x200] = 0x99;
    gr(0x30, 0);
    gr(0x32, 0x0d);
    // Auto-start is turned on only after blt_geometry, which writes GR2A itself. The GR29 write
    // below repeats the value already there, so the destination stays 0x100.
    gr(0x31, 0x80);
    gr(0x29, 0x01);
    EXPECT_NE(v->vram[0x100], 0x99);
    // Offset 0x12 in the register block is GR2A, so the launch also works through the
    // memory-mapped registers.
    cirrus_mmio_blt_write(s, 0x12, 0x00);
    EXPECT_EQ(v->vram[0x100], 0x99);
}

TEST_F(CirrusTest, VisiblePlainCopiesReachTheObserverAsRectangles)
{
    svga8();
    console_hw_refresh();
    FakeObserver obs(0, true);
    display_observer_register(v->ds, &obs.obs);
    fill_pattern(0, 640 * 480, 1);
    // At one byte a pixel, offset 40 * 640 + 30 is x 30, y 40. A backward copy names the bottom
    // right corner, so its rectangle begins 15 pixels left and 7 lines up. Operation 0x0b changes
    // the data, so no copy is reported.
    struct { int rop, backward; size_t copies; Rect r; } cases[] = {
        {0x0d, 0, 1, {30, 40, 16, 8}}, {0x0b, 0, 0, {}}, {0x0d, 1, 1, {30 - 15, 40 - 7, 16, 8}},
    };
    for (auto &c : cases) {
        obs.copies.clear();
        uint32_t dst = 40 * 640 + 30, src = 10 * 640 + 25;
        blt_geometry(16, 8, 640, 640, dst, src);
        start(c.backward, c.rop);
        ASSERT_EQ(obs.copies.size(), c.copies) << c.rop;
        if (c.copies)
            EXPECT_EQ(obs.copies[0], c.r) << c.rop << " " << c.backward;
    }
    // No pixel size (extended mode off) or a pitch of 0: the copy runs, no rectangle.
    sr(0x07, 0x00);
    obs.copies.clear();
    v->vram[0x200] = 0x5a;
    // With one line the pitch is not needed to move the bytes, but a pitch of 0 cannot turn an
    // offset into a row and column.
    blt_geometry(4, 1, 0, 0, 0x100, 0x200);
    start(0, 0x0d);
    EXPECT_TRUE(obs.copies.empty());
    EXPECT_EQ(v->vram[0x100], 0x5a);
    sr(0x07, 0x01);
    start(0, 0x0d);
    EXPECT_TRUE(obs.copies.empty());
}

TEST_F(CirrusTest, HardwareCursorDrawsClippedAndRedrawsOnlyItsLines)
{
    svga8();
    // With the whole palette black, any coloured pixel in the dump comes from the cursor.
    for (int i = 0; i < 256; i++)
        v->palette[i * 3] = v->palette[i * 3 + 1] = v->palette[i * 3 + 2] = 0;
    memset(v->vram, 0, 640 * 480);
    // Hidden palette entries 0 and 15: the cursor colours.
    sr(0x12, 0x02);
    // SR12 bit 1 sends these writes to the hidden entries: red in 0 and green in 15. Components
    // have six bits, so 63 becomes 0xff in the dump.
    out(0x3c8, 0);
    for (int c : {63, 0, 0})
        out(0x3c9, c);
    out(0x3c8, 15);
    for (int c : {0, 63, 0})
        out(0x3c9, c);
    // 64x64 image 0: lines 10-19 colour 1 (both planes), the rest empty.
    uint8_t *img = v->vram + s->real_vram_size - 0x4000;
    // The images are in the last 16 KB of video memory. A line is 8 bytes for each of two planes,
    // so 64 lines take 1024 bytes, and filling all 16 bytes of a line sets both planes.
    memset(img, 0, 1024);
    for (int y = 10; y < 20; y++)
        memset(img + 16 * y, 0xff, 16);
    sr(0x12, 0x05);
    sr(0x13, 0x00);
    sr(0x10 | (0 << 5), 600 >> 3);
    sr(0x11, 96 >> 3);
    std::string path = dir + "/c.ppm";
    console_hw_screen_dump(path.c_str());
    std::ifstream f(path, std::ios::binary);
    std::string magic;
    int w, h, max;
    f >> magic >> w >> h >> max;
    // Skips the single whitespace byte after the header; otherwise every pixel would be off by one
    // byte.
    f.get();
    std::vector<uint8_t> px((size_t)w * h * 3);
    f.read((char *)px.data(), (std::streamsize)px.size());
    ASSERT_EQ(w, 640);
    auto at = [&](int x, int y) { return px[(y * w + x) * 3] << 16 | px[(y * w + x) * 3 + 1] << 8 | px[(y * w + x) * 3 + 2]; };
    EXPECT_EQ(at(600, 106), 0x00ff00);
    EXPECT_EQ(at(639, 115), 0x00ff00) << "clipped at the right edge";
    EXPECT_EQ(at(599, 106), 0);
    EXPECT_EQ(at(600, 105), 0);
    EXPECT_EQ(at(600, 116), 0);
    EXPECT_EQ(s->last_cursor_y_start, 10);
    EXPECT_EQ(s->last_cursor_y_end, 20);

    // Moving marks the old and the new range; a new image alone marks nothing.
    memset(v->invalidated_lines, 0, sizeof(v->invalidated_lines));
    sr(0x11, 200 >> 3);
    cirrus_hwcursor_mark_dirty(v);
    auto marked = [&](int y) { return (v->invalidated_lines[y / 32] >> (y % 32)) & 1; };
    EXPECT_TRUE(marked(106) && marked(115) && marked(210) && marked(219));
    EXPECT_FALSE(marked(105) || marked(116) || marked(209) || marked(220));
    memset(v->invalidated_lines, 0, sizeof(v->invalidated_lines));
    memset(img + 16 * 30, 0xff, 16);
    cirrus_hwcursor_mark_dirty(v);
    EXPECT_FALSE(marked(230));
    // Beyond the surface width nothing is drawn.
    sr(0x10, 648 >> 3);
    console_hw_refresh();
}

TEST_F(CirrusTest, SavedStateRoundTripsAndRefusesCraftedLoads)
{
    svga8();
    gr(0x00, 0xa5);
    gr(0x09, 0x20);
    sr(0x10, 0x33);
    in(0x3c8);
    for (int i = 0; i < 4; i++)
        in(0x3c6);
    out(0x3c6, 0x01);
    v->latch = 0x12345678;
    StateStream *f = stream_open_memory();
    cirrus_state_save(f, s);
    stream_flush(f);
    int len;
    const uint8_t *data = stream_memory_data(f, &len);
    // The bytes are copied before the stream is closed, so the loads below do not depend on its
    // buffer.
    std::vector<uint8_t> saved(data, data + len);
    stream_close(f);
    // The offsets patched below rely on this layout. A change in the saved fields stops the test
    // here instead of corrupting some other field.
    ASSERT_EQ(len, 1594);

    // The reset makes sure that the values checked below come from the load, and display_mode is
    // set to 1 so that the -1 stored by the load can be seen.
    cirrus_core_reset(s);
    v->display_mode = 1;
    StateStream *r = stream_open_memory_read(saved.data(), len);
    EXPECT_EQ(cirrus_state_load(r, s, 2), 0);
    stream_close(r);
    EXPECT_EQ(v->latch, 0x12345678u);
    EXPECT_EQ(s->shadow_gr0, 0xa5);
    EXPECT_EQ(v->gfx[0], 0x05);
    EXPECT_EQ(s->bank_base[0], 0x20000u) << "banks follow the loaded registers";
    EXPECT_EQ(s->hidden_dac, 0x01);
    EXPECT_EQ(s->cursor_x, 0x33u << 3);
    EXPECT_EQ(v->display_mode, -1);

    r = stream_open_memory_read(saved.data(), len);
    EXPECT_EQ(cirrus_state_load(r, s, 3), -22);
    stream_close(r);
    struct { const char *what; size_t offset; std::vector<uint8_t> bytes; } crafts[] = {
        {"dac_sub_index 3", 801 + 5, {3}},
        {"bank_offset past memory", 1580, {0x00, 0x40, 0x00, 0x00}},
        {"negative bank_offset", 1580, {0xff, 0xff, 0x00, 0x00}},
        {"truncated", 1590, {}},
    };
    // The patched values are big endian: 0x00400000 is 4 MB, and 0xffff0000 is negative as a
    // signed number. An empty byte list cuts the stream to 1590 bytes, four short of the end.
    for (auto &c : crafts) {
        std::vector<uint8_t> bad = saved;
        std::copy(c.bytes.begin(), c.bytes.end(), bad.begin() + c.offset);
        int n = c.bytes.empty() ? (int)c.offset : len;
        // The saved latch is 0x12345678, so a load that stored fields before finishing its checks
        // would overwrite this 1.
        v->latch = 1;
        r = stream_open_memory_read(bad.data(), n);
        EXPECT_EQ(cirrus_state_load(r, s, 2), -22) << c.what;
        stream_close(r);
        EXPECT_EQ(v->latch, 1u) << c.what << ": a refused load changes nothing";
    }
}

TEST_F(CirrusTest, OversizedGeometryStaysInsideVideoMemory)
{
    // Largest start address, line offset and height the registers can give.
    svga8();
    sr(0x07, 0x09);             // 32 bits a pixel
    // These fill all 20 bits of the start address, and CR1B bit 4 adds a ninth bit to the line
    // offset: 0x1ff * 8 = 4088. At that offset 2048 lines span about 8 MB, four times the memory.
    cr(0x0c, 0xff), cr(0x0d, 0xff), cr(0x1b, 0x1d), cr(0x1d, 0x80);
    cr(0x13, 0xff);
    // CR07 bits 1 and 6 raise the height to 0x3ff + 1 = 1024, and CR1A bit 0 (interlace) doubles
    // it to 2048.
    cr(0x12, 0xff), cr(0x07, 0x42 | 0x10);
    cr(0x1a, 0x01);
    cr(0x01, 0xff);
    uint32_t lo, st, lc;
    cirrus_line_geometry(v, &lo, &st, &lc);
    EXPECT_EQ(lo, 4088u);
    EXPECT_EQ(st, 0xfffffu);
    int w, h;
    cirrus_display_size(v, &w, &h);
    EXPECT_EQ(w, 2048);
    EXPECT_EQ(h, 2048);
    // The refresh and the dump below have no result to compare; the check is that both get through
    // this geometry.
    console_hw_refresh();
    std::string path = dir + "/big.ppm";
    console_hw_screen_dump(path.c_str());
}

} // namespace

namespace {

TEST_F(CirrusTest, MappingChoiceFollowsTheRegisters)
{
    // Asks the physical page table whether accesses at 0xa0000 go straight to memory or through
    // the adapter's handlers.
    auto window_is_ram = [&] { return page_code_is_ram_backed(physical_page_code(0xa0000)); };
    sr(0x07, 0x01);
    gr(0x09, 0x04);
    EXPECT_FALSE(window_is_ram()) << "no linear frame buffer mapped (ISA): handlers only";
    sr(0x07, 0x00);
    // As the BAR 0 callback leaves it.
    v->lfb_start = 0xf0000000;
    v->lfb_end = 0xf0800000;
    gr(0x09, 0x00);
    EXPECT_FALSE(window_is_ram());
    EXPECT_TRUE(page_code_is_ram_backed(physical_page_code(0xf0000000))) << "the frame buffer maps straight";
    // SR07 is stored after the re-evaluation: the mapping follows at the next one.
    sr(0x07, 0x01);
    EXPECT_FALSE(window_is_ram());
    // A bank write makes the adapter choose the mapping again, this time with the SR07 value
    // stored above.
    gr(0x09, 0x04);
    EXPECT_TRUE(window_is_ram());
    EXPECT_EQ(v->low_window_is_ram, 1u);
    // The low 12 bits of a page code are not part of the address, so they are masked off. Bank 4
    // in 4 KB steps is 0x4000 into video memory.
    EXPECT_EQ(physical_page_code(0xa0000) & ~0xfffu, (v->vram_offset + 0x4000) & ~0xfffu);
    // Direct mapping bypasses the handlers, so each of these states must turn it off: offsets that
    // need scaling, writes that expand bits, registers lying over memory, or data meant for a
    // waiting blit. Each undo has to restore the plain state, because the next entry starts from
    // it.
    struct { const char *what; std::function<void()> set, undo; } general[] = {
        {"scaled offsets", [&] { gr(0x0b, 0x02); }, [&] { gr(0x0b, 0x00); }},
        {"16-byte offsets", [&] { gr(0x0b, 0x14); }, [&] { gr(0x0b, 0x00); }},
        {"extended write mode", [&] { gr(0x0b, 0x04), gr(0x05, 0x05); }, [&] { gr(0x05, 0), gr(0x0b, 0); }},
        {"registers in the frame buffer", [&] { sr(0x17, 0x44); }, [&] { sr(0x17, 0x00); }},
        {"system-to-screen blit waiting", [&] { blt_geometry(4, 1, 4, 0, 0, 0), start(0x04, 0x0d); },
         [&] { gr(0x31, 0x04), gr(0x31, 0x00); }},
    };
    for (auto &g : general) {
        g.set();
        EXPECT_FALSE(window_is_ram()) << g.what;
        g.undo();
        EXPECT_TRUE(window_is_ram()) << g.what << " undone";
    }
}

} // namespace
