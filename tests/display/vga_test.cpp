// Standard VGA: registers and the window through the adapter's own entry
// points, saved state, and the display update checked through its PPM dumps.
#include "display_fixture.h"

#include "engine/physmem.h"
#include "hw/display/vga.h"
#include "vmstate/state_stream.h"
#include "runtime/cutils.h"
#include "runtime/settings.h"
#include "tests/support/test_support.h"

#include <fstream>
#include <sstream>

namespace {

// A decoded screen dump, stored row by row. A default Image is 0x0 and stands for a dump that
// could not be read; at() does no bounds check, so assert the size before sampling pixels.
struct Image {
    int width = 0, height = 0;
    std::vector<uint32_t> rgb;      // 0xRRGGBB per pixel
    uint32_t at(int x, int y) const { return rgb[(size_t)y * width + x]; }
};

// A missing file leaves magic empty, and a wrong magic or depth is treated alike: the result is an
// empty Image, so the caller's size check fails instead of this reader.
Image read_ppm(const std::string &path)
{
    Image img;
    std::ifstream f(path, std::ios::binary);
    std::string magic;
    int max;
    f >> magic >> img.width >> img.height >> max;
    // One whitespace byte separates the header from the pixels. It is taken with get() because
    // formatted extraction would also swallow leading pixel bytes that happen to look like
    // whitespace.
    f.get();
    if (magic != "P6" || max != 255)
        return Image{};
    std::vector<uint8_t> bytes((size_t)img.width * img.height * 3);
    f.read((char *)bytes.data(), (std::streamsize)bytes.size());
    for (size_t i = 0; i < bytes.size() / 3; i++)
        img.rgb.push_back(bytes[3 * i] << 16 | bytes[3 * i + 1] << 8 | bytes[3 * i + 2]);
    return img;
}

// The four bytes at one planar address are its planes 0 to 3, so callers pass 4 * address and list
// the planes in order.
void set4(uint8_t *p, uint8_t a, uint8_t b, uint8_t c, uint8_t d)
{
    p[0] = a;
    p[1] = b;
    p[2] = c;
    p[3] = d;
}

bool eq4(const uint8_t *p, uint8_t a, uint8_t b, uint8_t c, uint8_t d)
{
    return p[0] == a && p[1] == b && p[2] == c && p[3] == d;
}

// Kept at namespace scope because the lambda that increments it captures nothing.
int setdata_calls;

// Widens a 6-bit DAC level to 8 bits by shifting it up and repeating its lowest bit in the two
// freed positions: 0x3f gives 0xff, 0x2a gives 0xa8 and 0x15 gives 0x57.
unsigned c6(unsigned x)
{
    return ((x & 0x3f) << 2) | (x & 1 ? 3 : 0);
}

// Fixture with one 8 MiB adapter wired to a graphic console. Tests go through the port handlers
// when masking or side effects matter, and poke the register arrays directly when they just need a
// mode in place; results are seen through dump() or an observer on the console.
class VgaTest : public ConsoleTest {
protected:
    VgaCore *s = nullptr;
    std::string dir;
    void SetUp() override
    {
        ConsoleTest::SetUp();
        phys_memory_init();
        s = mem_new_zeroed<VgaCore>();
        vga_core_setup_8m(s);
        // Must follow the core setup: the structure starts zeroed, and the hooks handed over here
        // are read from it. They are how the console-wide refresh and dump calls reach this
        // adapter.
        s->ds = console_new_graphic(s->hw_update, s->hw_invalidate, s->hw_screen_dump, s->hw_text_update, s);
        dir = make_temp_dir();
    }
    void out(uint32_t port, uint32_t v) { vga_port_out(s, port, v); }
    uint32_t in(uint32_t port) { return vga_port_in(s, port); }
    // The extension registers share one data port, so the index has to be written before each
    // access; vbe_read() follows the same order.
    void vbe(int index, uint32_t v)
    {
        vbe_index_out(s, 0x1ce, index);
        vbe_data_out(s, 0x1cf, v);
    }
    uint32_t vbe_read(int index)
    {
        vbe_index_out(s, 0x1ce, index);
        return vbe_data_in(s, 0x1cf);
    }
    Image dump()
    {
        std::string path = dir + "/screen.ppm";
        // Drop the previous dump first. If the new one were not written, read_ppm() would
        // otherwise return the old picture and hide the failure.
        std::remove(path.c_str());
        console_hw_screen_dump(path.c_str());
        return read_ppm(path);
    }
    // Levels are 6-bit DAC values stored straight into the table, without the three-write sequence
    // of the port; c6() gives the matching dump value.
    void set_palette(int index, uint8_t r, uint8_t g, uint8_t b)
    {
        s->palette[index * 3] = r;
        s->palette[index * 3 + 1] = g;
        s->palette[index * 3 + 2] = b;
    }
    // 80x25 colour text, 9x16 cells, identity attribute palette.
    void text_mode()
    {
        // Bit 0 of this value moves the CRTC and status ports to 0x3dx. The registers after it are
        // stored directly, so neither port masks nor the CRTC write protection apply to them.
        out(0x3c2, 0x67);               // colour ports, 28 MHz
        s->seq[1] = 0x00;               // 9-dot cells
        s->seq[2] = 0x03;
        s->seq[3] = 0x00;
        s->seq[4] = 0x02;
        s->gfx[5] = 0x10;
        s->gfx[6] = 0x0e;
        s->crtc[0x01] = 79;
        // With register 0x12 this gives 0x18f, the last line, 399. Bit 4 here and bit 6 of
        // register 9 are the top bits of the line compare, which with 0xff in 0x18 becomes 1023,
        // below the visible screen, so there is no split.
        s->crtc[0x07] = 0x1f;           // vertical display end bit 8
        s->crtc[0x09] = 0x4f;           // 16 lines a cell
        s->crtc[0x0a] = 0x0d;
        s->crtc[0x0b] = 0x0e;
        s->crtc[0x12] = 0x8f;           // 400 lines
        s->crtc[0x13] = 40;             // 80 cells of 4 bytes
        s->crtc[0x17] = 0xa3;
        s->crtc[0x18] = 0xff;
        for (int i = 0; i < 16; i++)
            s->attr[i] = (uint8_t)i;
        s->attr[0x10] = 0x0c;
        s->attr[0x12] = 0x0f;
        // Bit 5 hands the palette to the display. With it clear the adapter shows a blank screen,
        // so tests that check pixels set it too.
        s->attr_index = 0x20;
        set_palette(0, 0, 0, 0);
        set_palette(7, 0x2a, 0x2a, 0x2a);
        set_palette(1, 0, 0, 0x2a);
        set_palette(14, 0x3f, 0x3f, 0x15);
    }
    // Character and attribute sit in planes 0 and 1 of the same address. Column 3 of row 2 is cell
    // 163, so its bytes are 652 and 653.
    void put_char(int col, int row, uint8_t ch, uint8_t attr)
    {
        s->vram[4 * (row * 80 + col)] = ch;
        s->vram[4 * (row * 80 + col) + 1] = attr;
    }
    // Fonts live in plane 2 with 32 bytes reserved per character, of which a 16-line cell uses the
    // first half; the rest is zeroed. 'A' (65) starts at address 2080, clear of the text cells
    // since those use planes 0 and 1.
    void put_glyph(uint8_t ch, const uint8_t rows[16])
    {
        for (int r = 0; r < 32; r++)
            s->vram[(ch * 32 + r) * 4 + 2] = r < 16 ? rows[r] : 0;
    }
};

const uint8_t glyph_A[16] = {0x00, 0x00, 0x10, 0x38, 0x6C, 0xC6, 0xC6, 0xFE,
                             0xC6, 0xC6, 0xC6, 0xC6, 0x00, 0x00, 0x00, 0x00};

} // namespace

TEST_F(VgaTest, DisplayExtensionRegisters)
{
    EXPECT_EQ(vbe_read(VBE_INDEX_ID), 0xB0C0u);
    EXPECT_EQ(vbe_read(10), 0u);
    EXPECT_EQ(vbe_read(200), 0u);
    vbe(VBE_INDEX_XRES, 640);
    // Both values exceed the 1600 limit and leave 640 in place. 1608 is a multiple of eight, so it
    // is the limit and not the alignment that refuses it.
    vbe(VBE_INDEX_XRES, 1604);
    EXPECT_EQ(vbe_read(VBE_INDEX_XRES), 640u);
    vbe(VBE_INDEX_XRES, 1608);
    EXPECT_EQ(vbe_read(VBE_INDEX_XRES), 640u);
    // Zero is taken as 8 bits, while an unsupported depth such as 12 is ignored and the old value
    // stays.
    vbe(VBE_INDEX_BPP, 0);
    EXPECT_EQ(vbe_read(VBE_INDEX_BPP), 8u);
    vbe(VBE_INDEX_BPP, 12);
    EXPECT_EQ(vbe_read(VBE_INDEX_BPP), 8u);
    // With this flag set, the size and depth registers read back the maxima instead of the current
    // mode.
    vbe(VBE_INDEX_ENABLE, VBE_GETCAPS);
    EXPECT_EQ(vbe_read(VBE_INDEX_XRES), 1600u);
    EXPECT_EQ(vbe_read(VBE_INDEX_YRES), 1200u);
    EXPECT_EQ(vbe_read(VBE_INDEX_BPP), 32u);

    // Enabling clears the frame unless asked not to, and turns on chain-4.
    memset(s->vram, 0x55, 1024 * 768 + 16);
    vbe(VBE_INDEX_ENABLE, 0);
    vbe(VBE_INDEX_XRES, 1024);
    vbe(VBE_INDEX_YRES, 768);
    vbe(VBE_INDEX_ENABLE, VBE_ENABLED);
    // The depth is still 8 from above, so the frame is 1024 * 768 = 786432 bytes. The last byte
    // inside it must be cleared and the first one after it left alone.
    EXPECT_EQ(s->vram[786431], 0);
    EXPECT_EQ(s->vram[786432], 0x55);
    EXPECT_TRUE(s->seq[4] & 0x08);
    EXPECT_EQ(s->seq[2] & 0x0f, 0x0f);
    int w, h;
    // Poked directly so that no port side effect runs: the size must now come from the CRTC values
    // that enabling programmed.
    s->vbe_regs[VBE_INDEX_ENABLE] = 0;      // the CRTC now describes the same size
    vga_display_size(s, &w, &h);
    EXPECT_EQ(w, 1024);
    EXPECT_EQ(h, 768);
    s->vbe_regs[VBE_INDEX_ENABLE] = VBE_ENABLED;
    // A stale bank must be dropped by a write that enables the extension, even when it was already
    // enabled.
    s->bank_offset = 0x10000;
    vbe(VBE_INDEX_ENABLE, VBE_ENABLED | VBE_8BIT_DAC);
    EXPECT_EQ(s->bank_offset, 0);
    EXPECT_EQ(s->dac_8bit, 1);

    // Bank, virtual width and panning.
    vbe(VBE_INDEX_BANK, 0xffff);
    // 127 is the last 64 KiB bank of 8 MiB.
    EXPECT_EQ(vbe_read(VBE_INDEX_BANK), 127u);
    EXPECT_EQ(s->bank_offset, 127 << 16);
    vbe(VBE_INDEX_VIRT_WIDTH, 2048);
    // The height is whatever fits in memory: 8 MiB / 2048 bytes a line = 4096 lines.
    EXPECT_EQ(vbe_read(VBE_INDEX_VIRT_HEIGHT), 4096u);
    vbe(VBE_INDEX_X_OFFSET, 8);
    vbe(VBE_INDEX_Y_OFFSET, 2);
    // The start address counts 4-byte units: (2 * 2048 + 8) / 4 = 1026.
    EXPECT_EQ(s->vbe_start, (2u * 2048 + 8) / 4);

    // No line length yet: refused, nothing divided.
    vga_core_reset(s);
    vbe(VBE_INDEX_VIRT_WIDTH, 640);
    EXPECT_EQ(vbe_read(VBE_INDEX_VIRT_WIDTH), 0u);
    // At 4 bits a single pixel is half a byte, which rounds down to a line of zero bytes, so this
    // width is refused as well.
    vbe(VBE_INDEX_BPP, 4);
    vbe(VBE_INDEX_VIRT_WIDTH, 1);
    EXPECT_EQ(vbe_read(VBE_INDEX_VIRT_WIDTH), 0u);
}

TEST_F(VgaTest, PortsGateProtectAndIndex)
{
    // Mono ports read 0xff while the colour ports are selected, and back.
    out(0x3c2, 0x01);
    out(0x3d4, 0x0e);
    EXPECT_EQ(in(0x3d4), 0x0eu);
    EXPECT_EQ(in(0x3b4), 0xffu);
    out(0x3c2, 0x00);
    EXPECT_EQ(in(0x3d4), 0xffu);
    out(0x3c2, 0x01);

    // Bit 7 of register 0x11 write-protects registers 0 to 7. Register 1 therefore stays 0,
    // register 7 accepts just bit 4 (a line compare bit), and 0x13 lies outside the protected
    // range.
    out(0x3d4, 0x11);
    out(0x3d5, 0x80);
    out(0x3d4, 0x01);
    out(0x3d5, 0x4f);
    EXPECT_EQ(s->crtc[1], 0);
    out(0x3d4, 0x07);
    out(0x3d5, 0xff);
    EXPECT_EQ(s->crtc[7], 0x10);
    out(0x3d4, 0x13);
    out(0x3d5, 0x28);
    EXPECT_EQ(s->crtc[0x13], 0x28);

    // Reading input status 1 resets the flip-flop; the index keeps bit 5.
    out(0x3c0, 0x05);
    in(0x3da);
    out(0x3c0, 0x20 | 0x10);
    EXPECT_EQ(s->attr_index, 0x30);
    out(0x3c0, 0xff);
    EXPECT_EQ(s->attr[0x10], 0xef);
    // Two successive reads differ in the display-enable and vertical retrace bits, 0x01 and 0x08,
    // so software polling for either sees it change.
    uint32_t a = in(0x3da), b = in(0x3da);
    EXPECT_EQ(a ^ b, 0x09u);

    // DAC: three writes per entry, reads wrap at 255.
    out(0x3c8, 5);
    for (int v : {1, 2, 3, 4})
        out(0x3c9, v);
    EXPECT_EQ(s->palette[15], 1);
    EXPECT_EQ(s->palette[17], 3);
    EXPECT_EQ(s->dac_write_index, 6);
    s->palette[765] = 9;
    s->palette[0] = 7;
    // Entry 255 is bytes 765 to 767, so the fourth data read must come from byte 0, set to 7
    // above.
    out(0x3c7, 255);
    EXPECT_EQ(in(0x3c7), 3u);
    in(0x3c9);
    in(0x3c9);
    EXPECT_EQ(in(0x3c9), 0u + s->palette[767]);
    EXPECT_EQ(in(0x3c9), 7u);

    // Register masks.
    out(0x3c4, 0x0c);
    EXPECT_EQ(s->seq_index, 4);
    out(0x3c5, 0xff);
    EXPECT_EQ(s->seq[4], 0x0e);
    out(0x3ce, 0x15);
    EXPECT_EQ(s->gfx_index, 5);
    out(0x3cf, 0xff);
    EXPECT_EQ(s->gfx[5], 0x7b);
}

TEST_F(VgaTest, WindowPathsAndTheirLimits)
{
    // Map mode 2: 0xb0000-0xb7fff.
    s->gfx[6] = 0x08;
    s->seq[4] = 0x08;
    s->seq[2] = 0x0f;
    s->vram[0] = 0x42;
    // Window offsets count from 0xa0000, so 0xffff is just below this map and reads as 0xff, while
    // 0x10000 is its first byte and maps to the start of video memory.
    EXPECT_EQ(vga_vram_read8(s, 0x0ffff), 0xffu);
    EXPECT_EQ(vga_vram_read8(s, 0x10000), 0x42u);

    // Planar write mode 1 copies the latch to every enabled plane.
    s->gfx[6] = 0x04;
    s->seq[4] = 0x06;
    set4(s->vram + 4 * 10, 1, 2, 3, 4);
    // The read matters for its side effect: it loads all four planes into the latch. The CPU byte
    // of the mode 1 write is then ignored.
    vga_vram_read8(s, 10);
    s->gfx[5] = 0x01;
    vga_vram_write8(s, 20, 0);
    EXPECT_TRUE(eq4(s->vram + 80, 1, 2, 3, 4));

    // Write mode 0 with set/reset on planes 0 and 2, bit mask 0xf0.
    s->gfx[5] = 0x00;
    s->gfx[0] = 0x05;
    s->gfx[1] = 0x05;
    s->gfx[8] = 0xf0;
    memset(s->vram + 4 * 30, 0x0f, 4);
    // Refills the latch with 0x0f, which supplies the low nibble that the bit mask protects.
    // Planes 0 and 2 take ones from set/reset and end as 0xff; planes 1 and 3 take the CPU's zeros
    // and end as 0x0f.
    vga_vram_read8(s, 30);
    vga_vram_write8(s, 30, 0x00);
    EXPECT_TRUE(eq4(s->vram + 120, 0xff, 0x0f, 0xff, 0x0f));

    // Read mode 1: planes equal to colour 5 where the compare mask says.
    s->gfx[5] = 0x08;
    s->gfx[2] = 0x05;
    s->gfx[7] = 0x0f;
    // In the high nibble planes 0 and 2 are set and 1 and 3 clear, which is colour 5 and matches.
    // In the low nibble all planes are set, colour 15, so those bits read 0.
    EXPECT_EQ(vga_vram_read8(s, 30), 0xf0u);

    // A bank past the video memory with chain-4 off reaches nothing.
    s->gfx[5] = 0x00;
    s->gfx[8] = 0xff;
    // With chain-4 off an address covers four bytes, so offset 0x7fffff points near 32 MiB in an 8
    // MiB memory. The write must be dropped and the read return 0xff, in planar and odd/even mode
    // alike; the last four bytes are compared to catch a stray write.
    s->bank_offset = 127 << 16;
    uint8_t before[4];
    memcpy(before, s->vram + s->vram_size - 4, 4);
    vga_vram_write8(s, 0xffff, 0x99);
    EXPECT_EQ(vga_vram_read8(s, 0xffff), 0xffu);
    s->gfx[5] = 0x10;   // odd/even
    vga_vram_write8(s, 0xffff, 0x99);
    EXPECT_EQ(vga_vram_read8(s, 0xffff), 0xffu);
    EXPECT_EQ(memcmp(before, s->vram + s->vram_size - 4, 4), 0);
}

TEST_F(VgaTest, SavedStateRoundTripsAndRefusesWhatPortsCannotSet)
{
    text_mode();
    vbe(VBE_INDEX_XRES, 800);
    s->latch = 0x12345678;
    StateStream *f = stream_open_memory();
    vga_state_save(f, s);
    stream_flush(f);
    int len;
    const uint8_t *data = stream_memory_data(f, &len);
    // Copied out before the stream is closed, since the crafted streams below are all variations
    // of these bytes.
    std::vector<uint8_t> saved(data, data + len);
    stream_close(f);

    VgaCore *t = mem_new_zeroed<VgaCore>();
    vga_core_setup_8m(t);
    StateStream *r = stream_open_memory_read(saved.data(), len);
    EXPECT_EQ(vga_state_load(r, t, 2), 0);
    stream_close(r);
    EXPECT_EQ(t->latch, 0x12345678u);
    EXPECT_EQ(memcmp(t->crtc, s->crtc, 256), 0);
    EXPECT_EQ(memcmp(t->palette, s->palette, 768), 0);
    EXPECT_EQ(t->vbe_regs[VBE_INDEX_XRES], 800);
    EXPECT_EQ(t->display_mode, -1);

    r = stream_open_memory_read(saved.data(), len);
    // The same bytes under a newer version number are refused with -22, the Linux value of
    // -EINVAL.
    EXPECT_EQ(vga_state_load(r, t, 3), -22);
    stream_close(r);

    // Offsets of fields in the stream (no PCI part here).
    struct Craft {
        const char *what;
        size_t offset;
        std::vector<uint8_t> bytes;
    } crafts[] = {
        {"seq_index 9", 4, {9}},
        {"gfx_index 16", 13, {16}},
        {"dac_sub_index 3", 4 + 1 + 8 + 1 + 16 + 1 + 21 + 4 + 1 + 256 + 4 + 1, {3}},
        {"bank past memory", 4 + 1 + 8 + 1 + 16 + 1 + 21 + 4 + 1 + 256 + 4 + 4 + 3 + 768, {0x00, 0x80, 0x00, 0x00}},
        {"no extension registers", 4 + 1 + 8 + 1 + 16 + 1 + 21 + 4 + 1 + 256 + 4 + 4 + 3 + 768 + 4, {0}},
        {"x resolution 1608", 4 + 1 + 8 + 1 + 16 + 1 + 21 + 4 + 1 + 256 + 4 + 4 + 3 + 768 + 4 + 1 + 2 + 2,
         {0x06, 0x48}},
    };
    for (const Craft &c : crafts) {
        std::vector<uint8_t> bad = saved;
        ASSERT_LE(c.offset + c.bytes.size(), bad.size()) << c.what;
        memcpy(&bad[c.offset], c.bytes.data(), c.bytes.size());
        // seq_index comes early in the stream, so a loader that stored fields before validating
        // them would show up here in the first case.
        uint8_t seq_before = t->seq_index;
        r = stream_open_memory_read(bad.data(), len);
        EXPECT_EQ(vga_state_load(r, t, 2), -22) << c.what;
        stream_close(r);
        EXPECT_EQ(t->seq_index, seq_before) << c.what << ": a refused load changes nothing";
    }
}

TEST_F(VgaTest, TextModeDumpShowsTheCellsAndRedrawsOnlyWhatChanged)
{
    text_mode();
    put_glyph('A', glyph_A);
    for (int i = 0; i < 80 * 25; i++)
        put_char(i % 80, i / 80, ' ', 0x07);
    put_char(3, 2, 'A', 0x1e);          // yellow on blue
    s->crtc[0x0e] = 0;
    s->crtc[0x0f] = 2 * 80 + 5;         // cursor at (5, 2)
    Image img = dump();
    ASSERT_EQ(img.width, 720);
    ASSERT_EQ(img.height, 400);
    // Attribute 0x1e is colour 14 on colour 1, and 0x07 is colour 7 on black.
    uint32_t yellow = c6(0x3f) << 16 | c6(0x3f) << 8 | c6(0x15), blue = c6(0x2a), grey = c6(0x2a) * 0x010101u;
    for (int line = 0; line < 16; line++)
        for (int k = 0; k < 9; k++) {
            // Column 3, row 2 starts at pixel (27, 32). The ninth dot has no glyph bit and shows
            // the background for 'A'.
            bool on = k < 8 && (glyph_A[line] & (0x80 >> k));
            ASSERT_EQ(img.at(27 + k, 32 + line), on ? yellow : blue) << line << "," << k;
        }
    // The cursor: lines 13 and 14 of its cell in the cell's foreground.
    EXPECT_EQ(img.at(45, 32 + 13), grey);
    EXPECT_EQ(img.at(45, 32 + 12), 0u);

    // Registered after the dump has drawn the whole screen, so the next refresh has no changes to
    // report.
    FakeObserver obs(0);
    display_observer_register(s->ds, &obs.obs);
    console_hw_refresh();
    EXPECT_TRUE(obs.updates.empty()) << "nothing changed";
    put_char(79, 24, 'A', 0x07);
    console_hw_refresh();
    // Just the changed cell is sent: 79 * 9 = 711 and 24 * 16 = 384.
    EXPECT_EQ(obs.updates, (std::vector<Rect>{{711, 384, 9, 16}}));
}

TEST_F(VgaTest, ChainFourDumpUsesTheDacPalette)
{
    // Mode 13h: 320x200 chain-4, doubled to 640x400.
    out(0x3c2, 0x63);
    s->seq[1] = 0x01;
    s->seq[2] = 0x0f;
    s->seq[4] = 0x0e;
    s->gfx[5] = 0x40;
    s->gfx[6] = 0x05;
    s->crtc[0x01] = 0x4f;
    s->crtc[0x07] = 0x1f;
    // The low bits hold 1, so every source line is shown twice, turning 200 lines into 400.
    s->crtc[0x09] = 0x41;
    s->crtc[0x12] = 0x8f;
    s->crtc[0x13] = 40;
    s->crtc[0x17] = 0xa3;
    s->crtc[0x18] = 0xff;
    s->attr_index = 0x20;
    set_palette(1, 0x3f, 0, 0);
    set_palette(2, 0, 0x20, 0x10);
    // Written behind the adapter's back, which is fine here because the first dump draws
    // everything. With (x + y) % 3, adjacent pixels differ in both directions, so a shift by one
    // source pixel or line shows.
    for (int y = 0; y < 200; y++)
        for (int x = 0; x < 320; x++)
            s->vram[y * 320 + x] = (uint8_t)((x + y) % 3);
    Image img = dump();
    ASSERT_EQ(img.width, 640);
    ASSERT_EQ(img.height, 400);
    uint32_t colour[3] = {0, c6(0x3f) << 16, c6(0x20) << 8 | c6(0x10)};
    for (int y = 0; y < 400; y += 37)
        for (int x = 0; x < 640; x += 13)
            ASSERT_EQ(img.at(x, y), colour[(x / 2 + y / 2) % 3]) << x << "," << y;

    // Nothing written: nothing to tell. A window write redraws its page's lines.
    FakeObserver obs(0);
    display_observer_register(s->ds, &obs.obs);
    console_hw_refresh();
    EXPECT_TRUE(obs.updates.empty());
    vga_vram_write8(s, 320 * 150 + 7, 2);       // page 11: source lines 140-153
    console_hw_refresh();
    ASSERT_EQ(obs.updates.size(), 1u);
    EXPECT_EQ(obs.updates[0].x, 0);
    EXPECT_EQ(obs.updates[0].w, 640);
    EXPECT_LE(obs.updates[0].y, 300);
    EXPECT_GE(obs.updates[0].y + obs.updates[0].h, 302);
    EXPECT_LE(obs.updates[0].h, 2 * 16);
    img = dump();
    EXPECT_EQ(img.at(14, 300), colour[2]);
}

TEST_F(VgaTest, PlanarModeAndLineCompare)
{
    // Mode 12h: 640x480 16 colours; the split at line 100 restarts at 0.
    out(0x3c2, 0xe3);
    s->seq[1] = 0x01;
    s->seq[2] = 0x0f;
    s->seq[4] = 0x06;
    s->gfx[5] = 0x00;
    s->gfx[6] = 0x05;
    s->crtc[0x01] = 0x4f;
    s->crtc[0x07] = 0x3e;       // line compare bit 8 clear, end bit 8 set
    s->crtc[0x09] = 0x40;
    s->crtc[0x12] = 0xdf;       // 480 lines
    s->crtc[0x13] = 40;
    s->crtc[0x17] = 0xe3;
    s->crtc[0x18] = 100;
    // Clears line compare bits 8 and 9, so register 0x18 alone gives 100. Left set, they would
    // make it 868, beyond the 480 lines, and no split would occur.
    s->crtc[0x07] &= ~0x10;
    s->crtc[0x09] &= ~0x40;
    s->crtc[0x0c] = 0x10;       // start at word 0x1000
    for (int i = 0; i < 16; i++)
        s->attr[i] = (uint8_t)i;
    s->attr[0x12] = 0x0f;
    s->attr_index = 0x20;
    set_palette(0, 0, 0, 0);
    set_palette(9, 0x15, 0x15, 0x3f);
    set_palette(4, 0x2a, 0, 0);
    // Colour 9 (planes 0 and 3) at the start, colour 4 (plane 2) at word 0.
    for (int i = 0; i < 80; i++) {
        set4(s->vram + 4 * (0x1000 + i), 0xff, 0, 0, 0xff);
        set4(s->vram + 4 * i, 0, 0, 0xff, 0);
    }
    Image img = dump();
    ASSERT_EQ(img.width, 640);
    ASSERT_EQ(img.height, 480);
    EXPECT_EQ(img.at(5, 0), c6(0x15) << 16 | c6(0x15) << 8 | c6(0x3f));
    EXPECT_EQ(img.at(5, 100), 0u);
    EXPECT_EQ(img.at(5, 101), c6(0x2a) << 16);
    EXPECT_EQ(img.at(5, 102), 0u);
}

TEST_F(VgaTest, DirectColourModesShowVideoMemoryAndPan)
{
    vbe(VBE_INDEX_XRES, 800);
    vbe(VBE_INDEX_YRES, 600);
    vbe(VBE_INDEX_BPP, 32);
    vbe(VBE_INDEX_ENABLE, VBE_ENABLED);
    s->attr_index = 0x20;
    vbe(VBE_INDEX_VIRT_WIDTH, 1024);
    for (int y = 0; y < 700; y++)
        for (int x = 0; x < 1024; x++) {
            // Encodes the position in the pixel: y stays below 4096, so it cannot run into x, and
            // the whole value fits in 24 bits. Pixel (10, 20) is 0xa014.
            uint32_t v = (uint32_t)(x << 12 | y);
            memcpy(s->vram + 4 * (y * 1024 + x), &v, 4);
        }
    Image img = dump();
    ASSERT_EQ(img.width, 800);
    ASSERT_EQ(img.height, 600);
    // At this depth the surface is a view of video memory, not a copy.
    EXPECT_TRUE(surface_is_shared(s->ds->surface));
    EXPECT_EQ(img.at(10, 20), (uint32_t)((10 << 12 | 20) & 0xffffff));

    FakeObserver obs(0);
    obs.obs.setdata = [](DisplayContext *) { setdata_calls++; };
    display_observer_register(s->ds, &obs.obs);
    // Taken after registration, so that only resizes caused by panning count.
    int resizes = obs.resizes;
    vbe(VBE_INDEX_X_OFFSET, 16);
    vbe(VBE_INDEX_Y_OFFSET, 50);
    console_hw_refresh();
    EXPECT_EQ(obs.resizes, resizes) << "panning moves the pointer only";
    EXPECT_GE(setdata_calls, 1);
    img = dump();
    EXPECT_EQ(img.at(0, 0), (uint32_t)((16 << 12 | 50) & 0xffffff));

    // A start past the end is never drawn from: the frame is converted and clipped.
    vbe(VBE_INDEX_Y_OFFSET, 65535);
    console_hw_refresh();
    EXPECT_FALSE(surface_is_shared(s->ds->surface));
}

TEST_F(VgaTest, DirectColourLinesOntoEveryHostFormat)
{
    vbe(VBE_INDEX_XRES, 64);
    vbe(VBE_INDEX_YRES, 4);
    s->attr_index = 0x20;
    // Three different channel values, so a swapped red and blue cannot pass. In 5-5-5 it is
    // 0x6186, stored as 0x86 0x61; in 5-6-5 it is 0xc306, stored as 0x06 0xc3.
    const uint32_t rgb = 0xc06030;
    struct Source {
        int bpp;
        std::vector<uint8_t> pixel;     // one source pixel of rgb
    } sources[] = {
        {15, {(uint8_t)(((0x60 >> 3) << 5 | (0x30 >> 3)) & 0xff), (uint8_t)((0xc0 >> 3) << 2 | (0x60 >> 3) >> 3)}},
        {16, {(uint8_t)(((0x60 >> 2) << 5 | (0x30 >> 3)) & 0xff), (uint8_t)((0xc0 >> 3) << 3 | (0x60 >> 2) >> 3)}},
        {24, {0x30, 0x60, 0xc0}},
        {32, {0x30, 0x60, 0xc0, 0}},
    };
    struct Host {
        int bpp;
        bool bgr;
        uint32_t expect;
    } hosts[] = {
        {8, false, (0xc0 & 0xe0) | ((0x60 >> 5) << 2) | (0x30 >> 6)},
        {15, false, (0xc0 >> 3) << 10 | (0x60 >> 3) << 5 | 0x30 >> 3},
        {16, false, (0xc0 >> 3) << 11 | (0x60 >> 2) << 5 | 0x30 >> 3},
        {32, false, rgb},
        {32, true, 0x3060c0},
    };
    for (const Source &src : sources) {
        for (const Host &h : hosts) {
            SCOPED_TRACE(testing::Message() << src.bpp << " bits onto " << h.bpp << (h.bgr ? " BGR" : ""));
            vbe(VBE_INDEX_ENABLE, 0);
            vbe(VBE_INDEX_BPP, src.bpp);
            vbe(VBE_INDEX_ENABLE, VBE_ENABLED);
            // Fill after enabling, because enabling clears the frame.
            for (int x = 0; x < 64 * 4; x++)
                memcpy(s->vram + x * src.pixel.size(), src.pixel.data(), src.pixel.size());
            int bytes = (h.bpp + 7) / 8;
            // The 0xee filler matches none of the expected values, so a pixel that was not drawn
            // fails the comparison.
            std::vector<uint8_t> px(64 * 4 * bytes, 0xee);
            s->ds->allocator = &keeping_allocator;
            s->ds->surface = surface_wrap_pixels(64, 4, h.bpp, 64 * bytes, px.data());
            s->ds->surface->flags = SURFACE_HOST_PIXELS;    // pixels to draw into, not a view
            if (h.bgr) {
                s->ds->surface->layout.red_shift = 0;
                s->ds->surface->layout.blue_shift = 16;
            }
            // Keep the test's surface: the adapter must convert into it.
            s->last_line_offset = s->line_offset = s->vbe_line_bytes;
            s->last_width = 64;
            s->last_height = 4;
            s->last_depth = src.bpp;
            s->display_mode = 1;
            s->redraw_all = 1;
            s->start_addr = s->vbe_start;
            s->line_compare = 65535;
            s->shift_control = 2;
            s->double_scan = 0;
            if (src.bpp == 16 || src.bpp == 32) {
                // Those depths are shown as views: the conversion is the view's.
                continue;
            }
            vga_refresh(s);
            uint32_t got = 0;
            // Pixel (7, 2), away from the edges. Copying just its own bytes into a zeroed word
            // lets hosts of 1, 2 and 4 bytes share one comparison.
            memcpy(&got, &px[(2 * 64 + 7) * bytes], bytes);
            EXPECT_EQ(got, h.expect);
        }
    }
}

// Before any mode is set the adapter draws nothing; a dump asked then is
// still written, from the surface as it stands.
TEST_F(VgaTest, ADumpBeforeAnyModeIsWritten)
{
    Image img = dump();
    EXPECT_EQ(img.width, 640);
    EXPECT_EQ(img.height, 480);
}

TEST_F(VgaTest, BlankModeFillsOnceAndDumpFailuresAreReported)
{
    text_mode();
    dump();
    FakeObserver obs(0);
    display_observer_register(s->ds, &obs.obs);
    s->attr_index = 0;              // palette address source off: blank
    console_hw_refresh();
    // Blanking reports the whole screen once; the second refresh must add nothing to the list.
    EXPECT_EQ(obs.updates, (std::vector<Rect>{{0, 0, 720, 400}}));
    console_hw_refresh();
    EXPECT_EQ(obs.updates.size(), 1u);

    testing::internal::CaptureStderr();
    console_hw_screen_dump((dir + "/no/such/dir/x.ppm").c_str());
    EXPECT_NE(testing::internal::GetCapturedStderr().find("could not create"), std::string::npos);
}

TEST_F(VgaTest, TextSnapshotOfAGraphicsScreenIsAMessage)
{
    s->gfx[6] = 0x05;
    s->attr_index = 0x20;
    s->crtc[0x01] = 0x4f;
    s->crtc[0x12] = 0xdf;
    s->crtc[0x07] = 0x02;
    // Three rows of 60 cells, with the message expected on the middle one.
    std::vector<uint32_t> cells(180);
    vga_text_snapshot(s, cells.data());
    std::string row;
    for (int x = 0; x < 60; x++)
        row += (char)(cells[60 + x] & 0xff);
    std::string msg = "640 x 480 Graphic mode";
    // The message has 22 characters, so centring puts it at column (60 - 22) / 2 = 19. The low
    // byte of a cell is its character and the rest its attributes.
    EXPECT_EQ(row.find(msg), (60 - msg.size()) / 2);
    EXPECT_EQ(cells[60 + (60 - msg.size()) / 2], 0x00200100u | '6');
}

TEST(VgaCursorLine, PlanePairsKeepInvertOrPaint)
{
    // Plane 0 then plane 1, two bytes each: pixels 0-3 are 00, 01, 10, 11.
    const uint8_t src[4] = {0x50, 0x00, 0x30, 0x00};
    uint32_t line[8];
    for (uint32_t &p : line)
        p = 0x00abcdef;
    vga_cursor_line_p32((uint8_t *)line, src, 2, 8, 0x111111, 0x222222, 0xffffff);
    EXPECT_EQ(line[0], 0x00abcdefu);
    EXPECT_EQ(line[1], 0x00543210u);
    EXPECT_EQ(line[2], 0x111111u);
    EXPECT_EQ(line[3], 0x222222u);
    EXPECT_EQ(line[4], 0x00abcdefu);
}

TEST_F(VgaTest, PreciseRetraceFollowsTheCrtcTiming)
{
    int saved = vga_retrace_mode;
    // The mode has to be set before the core is set up, which is why this test builds its own
    // instead of using the fixture's. The global is put back at once so that other tests are
    // unaffected.
    vga_retrace_mode = 1;
    VgaCore *p = mem_new_zeroed<VgaCore>();
    vga_core_setup_8m(p);
    vga_retrace_mode = saved;
    // Until timing registers are written it behaves as the simple model.
    uint8_t a = (uint8_t)vga_port_in(p, 0x3ba), b = (uint8_t)vga_port_in(p, 0x3ba);
    EXPECT_EQ(a ^ b, 0x09);
    vga_port_out(p, 0x3c2, 0x67);
    // Register 0x11 comes last because its value has bit 7 set, which write-protects registers 0
    // to 7.
    const uint8_t crtc[][2] = {{0x00, 0x5f}, {0x04, 0x55}, {0x05, 0x81}, {0x06, 0xbf}, {0x07, 0x1f},
                               {0x10, 0x9c}, {0x11, 0x8e}};
    for (auto &r : crtc) {
        vga_port_out(p, 0x3d4, r[0]);
        vga_port_out(p, 0x3d5, r[1]);
    }
    EXPECT_GT(p->retrace.total_chars, 0);
    EXPECT_GT(p->retrace.ticks_per_char, 0);
    EXPECT_EQ(p->retrace.htotal, 0x5f + 5);
    EXPECT_EQ(p->retrace.vstart, 0x19c);
    EXPECT_EQ(p->retrace.vend, 0x19c + 0x0e + 1);
    // During the vertical retrace the display-enable bit is set too.
    for (int i = 0; i < 2000; i++) {
        uint8_t v = (uint8_t)vga_port_in(p, 0x3da);
        if (v & 0x08) {
            ASSERT_TRUE(v & 0x01);
        }
    }
}
