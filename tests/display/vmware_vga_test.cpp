// VMware SVGA adapter through its registers and command FIFO: negotiation,
// configuration checks, fill/copy/update in the dump, cursor definitions,
// hostile FIFO pointers and rectangles, and saved state.
#include "display_fixture.h"

#include "engine/ioport.h"
#include "engine/physmem.h"
#include "hw/display/vmware_vga.h"
#include "vmstate/state_section.h"
#include "vmstate/state_stream.h"
#include "runtime/cutils.h"
#include "tests/support/test_support.h"

#include <fstream>
#include <functional>

namespace {

int mouse_calls, cursor_defines, cursor_w, cursor_h;
uint32_t cursor_mask0;

class SvgaTest : public ConsoleTest {
protected:
    SvgaAdapter *s = nullptr;
    uint32_t *fifo = nullptr;
    std::string dir;
    void SetUp() override
    {
        ConsoleTest::SetUp();
        phys_memory_init();
        s = mem_new_zeroed<SvgaAdapter>();
        vmsvga_init(s, nullptr);
        fifo = (uint32_t *)(s->vga.vram + s->vga.vram_size - 0x10000);
        dir = make_temp_dir();
        mouse_calls = cursor_defines = 0;
    }
    void TearDown() override
    {
        release_ioport_range(0x3b0, 0x30);
        release_ioport_range(0x1ce, 2);
        release_ioport_range(0xff80, 2);
        unregister_state_section("vga", &s->vga);
        ConsoleTest::TearDown();
    }
    void w(int index, uint32_t v)
    {
        vmsvga_index_out(s, 0, (uint32_t)index);
        vmsvga_value_write(s, 1, v);
    }
    uint32_t r(int index)
    {
        vmsvga_index_out(s, 0, (uint32_t)index);
        return vmsvga_value_read(s, 1);
    }
    void configure(uint32_t min = 16, uint32_t max = 0x10000)
    {
        fifo[0] = min;
        fifo[1] = max;
        fifo[2] = fifo[3] = min;
        w(20, 1);
    }
    void push(std::initializer_list<uint32_t> words)
    {
        for (uint32_t v : words) {
            fifo[fifo[2] / 4] = v;
            fifo[2] += 4;
            if (fifo[2] >= fifo[1])
                fifo[2] = fifo[0];
        }
    }
    void mode(int width, int height)
    {
        w(2, (uint32_t)width);
        w(3, (uint32_t)height);
        w(1, 1);
        console_hw_refresh();
    }
    uint32_t pixel(int x, int y)
    {
        uint32_t p;
        memcpy(&p, s->vga.vram + 4 * (y * s->width + x), 4);
        return p;
    }
    std::string capture(const std::function<void()> &fn)
    {
        testing::internal::CaptureStdout();
        fn();
        return testing::internal::GetCapturedStdout();
    }
};

TEST_F(SvgaTest, RegistersNegotiationAndConfiguration)
{
    EXPECT_EQ(r(0), 0x90000002u);
    w(0, 0x90000000);
    EXPECT_EQ(r(0), 0x90000000u);
    w(0, 0x12345678);
    EXPECT_EQ(r(0), 0x90000000u);
    EXPECT_EQ(r(6), 32u);
    EXPECT_EQ(r(4), 2360u);
    EXPECT_EQ(r(5), 1770u);
    EXPECT_EQ(r(15), s->vga.vram_size - 0x10000);
    w(2, 800);
    w(3, 600);
    EXPECT_EQ(r(12), 3200u);
    w(1, 1);
    // In force at once; the surface follows on the next refresh.
    EXPECT_EQ(r(2), 800u);
    EXPECT_EQ(r(3), 600u);
    EXPECT_EQ(r(16), 800u * 600 * 4);
    console_hw_refresh();
    EXPECT_EQ(r(2), 800u);
    EXPECT_EQ(s->vga.ds->surface->width, 800);
    EXPECT_EQ(s->vga.ds->surface->height, 600);
    // A size the frame cannot hold is not taken.
    w(2, 4000);
    EXPECT_EQ(r(2), 800u);
    w(26, 77);
    EXPECT_EQ(r(26), 77u);
    EXPECT_EQ(capture([&] { r(40); }), "vmsvga_value_read: Bad register 28\n");
    EXPECT_EQ(capture([&] { w(6, 16); }), "vmsvga_value_write: Bad colour depth: 16 bits\n");
    EXPECT_EQ(capture([&] { w(23, 0x5008); }), "vmsvga_value_write: guest runs Linux.\n");
    w(1792 + 5, 0xabcd);
    EXPECT_EQ(r(1792 + 5), 0xabcdu);

    struct { uint32_t min, max, next, stop; int done; } cfg[] = {
        {16, 0x10000, 16, 16, 1}, {16, 10252, 16, 16, 0}, {16, 10256, 16, 16, 1},
        {12, 0x10000, 16, 16, 0}, {16, 0x10004, 16, 16, 0}, {16, 0x10000, 18, 16, 0},
    };
    for (auto &c : cfg) {
        w(20, 0);
        fifo[0] = c.min, fifo[1] = c.max, fifo[2] = c.next, fifo[3] = c.stop;
        w(20, 1);
        EXPECT_EQ((int)r(20), c.done) << c.min << " " << c.max << " " << c.next;
    }
    // SYNC without configuration only clears the flag.
    w(20, 0);
    w(21, 1);
    EXPECT_EQ(r(22), 0u);

    s->vga.ds->mouse_set_hook = [](int, int, int) { mouse_calls++; };
    EXPECT_EQ(r(17), 0xe3u);
    struct { uint32_t v; int on, calls; } cursor[] = {{1, 1, 1}, {2, 1, 1}, {0, 0, 2}, {2, 0, 2}};
    for (auto &c : cursor) {
        w(27, c.v);
        EXPECT_EQ((int)r(27), c.on) << c.v;
        EXPECT_EQ(mouse_calls, c.calls) << c.v;
    }
}

TEST_F(SvgaTest, FifoCommandsDrawTheExpectedFrame)
{
    mode(800, 600);
    configure();
    push({2, 0x00ff0000, 10, 20, 30, 40});              // red fill
    push({3, 10, 20, 100, 200, 30, 40});                // copy it
    push({13, 1, 2, 3, 4, 5, 6});                       // raster-op fill: six words skipped
    push({1, 0, 0, 800, 600});
    std::string out = capture([&] { w(21, 1); });
    EXPECT_EQ(out, "vmsvga_fifo_run: Unknown command 0x0d in SVGA command FIFO\n");
    EXPECT_EQ(fifo[2], fifo[3]);
    out = capture([&] { push({99, 1, 0, 0, 1, 1}); w(21, 1); });
    EXPECT_EQ(out, "vmsvga_fifo_run: Unknown command 0x63 in SVGA command FIFO\n")
        << "one message; the next word is read as a command";
    console_hw_refresh();
    std::string path = dir + "/svga.ppm";
    console_hw_screen_dump(path.c_str());
    std::ifstream f(path, std::ios::binary);
    std::string magic;
    int wd, ht, max;
    f >> magic >> wd >> ht >> max;
    f.get();
    ASSERT_EQ(wd, 800);
    ASSERT_EQ(ht, 600);
    std::vector<uint8_t> px((size_t)wd * ht * 3);
    f.read((char *)px.data(), (std::streamsize)px.size());
    auto at = [&](int x, int y) { return px[(y * wd + x) * 3] << 16 | px[(y * wd + x) * 3 + 1] << 8 | px[(y * wd + x) * 3 + 2]; };
    EXPECT_EQ(at(10, 20), 0xff0000);
    EXPECT_EQ(at(39, 59), 0xff0000);
    EXPECT_EQ(at(40, 60), 0);
    EXPECT_EQ(at(100, 200), 0xff0000);
    EXPECT_EQ(at(129, 239), 0xff0000);
    EXPECT_EQ(at(130, 200), 0);
    // The surface got the update too.
    uint32_t sp;
    memcpy(&sp, s->vga.ds->surface->pixels + 200 * s->vga.ds->surface->line_bytes + 4 * 100, 4);
    EXPECT_EQ(sp & 0xffffff, 0xff0000u);

    // A 32x32 cursor at depth 32: 32 mask words, 1024 image words.
    s->vga.ds->cursor_define_hook = [](int cw, int ch, int, int, int, uint8_t *, uint8_t *mask) {
        cursor_defines++;
        cursor_w = cw, cursor_h = ch;
        memcpy(&cursor_mask0, mask, 4);
    };
    push({19, 1, 2, 3, 32, 32, 1, 32});
    for (int i = 0; i < 32; i++)
        push({0x0f0f0f0f});
    for (int i = 0; i < 1024; i++)
        push({0x00112233});
    w(21, 1);
    EXPECT_EQ(cursor_defines, 1);
    EXPECT_EQ(cursor_w, 32);
    EXPECT_EQ(cursor_mask0, 0xf0f0f0f0u) << "masks are inverted";
    // 33x32 at depth 32 needs 1056 image words: refused, and the FIFO stays in step.
    push({19, 1, 0, 0, 33, 32, 1, 32});
    for (int i = 0; i < 64 + 1056; i++)
        push({0});
    push({2, 0x0000ff00, 0, 0, 1, 1});
    w(21, 1);
    EXPECT_EQ(cursor_defines, 1);
    EXPECT_EQ(pixel(0, 0), 0x0000ff00u);
}

TEST_F(SvgaTest, HostileSizesPointersAndRectanglesTouchNothingOutside)
{
    // 2360x1770 at 4 bytes needs more than the frame area: not taken.
    mode(2360, 1770);
    EXPECT_EQ(s->width, -1);
    mode(3000, 100);
    EXPECT_EQ(s->width, -1);
    mode(640, 480);
    EXPECT_EQ(s->width, 640);
    configure();
    std::vector<uint8_t> before(s->vga.vram + 640 * 480 * 4, s->vga.vram + 640 * 480 * 4 + 4096);
    testing::internal::CaptureStderr();
    push({2, 0xffffffff, (uint32_t)-5, (uint32_t)-5, 10, 10});
    push({2, 0xffffffff, 630, 470, 100, 100});
    push({2, 0xffffffff, 0, 0, 0x7fffffff, 0x7fffffff});
    push({3, 0, 0, 600, 470, 0x7fffffff, 100});
    push({3, (uint32_t)-100, 0, 0, 0, 10, 10});
    push({1, 630, 0, 100, 1});
    w(21, 1);
    console_hw_refresh();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::vector<uint8_t>(s->vga.vram + 640 * 480 * 4, s->vga.vram + 640 * 480 * 4 + 4096), before);
    EXPECT_EQ(pixel(4, 4), 0xffffffffu);
    EXPECT_EQ(pixel(639, 479), 0xffffffffu);

    // FIFO pointers moved after the check: reads stay in the area, and a run ends.
    fifo[3] = 0xfffffff0;
    fifo[1] = 0xffffffff;
    fifo[2] = 0x12345678;
    testing::internal::CaptureStdout();
    w(21, 1);
    testing::internal::GetCapturedStdout();
    EXPECT_LT(fifo[3], 0x10000u);

    // 600 rectangles between two refreshes: a full redraw, none lost.
    fifo[0] = 16, fifo[1] = 0x10000, fifo[2] = fifo[3] = 16;
    FakeObserver obs(0);
    display_observer_register(s->vga.ds, &obs.obs);
    for (int i = 0; i < 600; i++)
        push({1, 0, 0, 1, 1});
    console_hw_refresh();
    ASSERT_FALSE(obs.updates.empty());
    EXPECT_EQ(obs.updates.back(), (Rect{0, 0, 640, 480}));
}

TEST_F(SvgaTest, SavedStateRoundTripsAndRefusesWhatTheGuestCannotSet)
{
    mode(800, 600);
    w(1792, 0x11223344);
    w(25, 9);
    StateStream *f = stream_open_memory();
    vmsvga_state_save(f, s);
    stream_flush(f);
    int len;
    const uint8_t *data = stream_memory_data(f, &len);
    std::vector<uint8_t> saved(data, data + len);
    stream_close(f);
    ASSERT_EQ(len, 8 * 4 + 0x8000 * 4 + 6 * 4);
    EXPECT_EQ(saved[32], 0x44) << "scratch words little-endian";

    w(1792, 0);
    StateStream *rd = stream_open_memory_read(saved.data(), len);
    EXPECT_EQ(vmsvga_load(rd, s, 0), 0);
    stream_close(rd);
    EXPECT_EQ(r(1792), 0x11223344u);
    EXPECT_EQ(r(25), 9u);
    rd = stream_open_memory_read(saved.data(), len);
    EXPECT_EQ(vmsvga_load(rd, s, 1), -22);
    stream_close(rd);
    size_t tail = 32 + 0x8000 * 4;
    struct { const char *what; size_t off; uint32_t v; } crafts[] = {
        {"depth 16 while enabled", 0, 16}, {"width above the maximum", tail, 5000},
        {"negative height", tail + 4, 0xffffffff}, {"index out of range", 28, 0x7fffffff},
        {"frame past the memory", tail + 20, 0x7ff0000},
    };
    for (auto &c : crafts) {
        std::vector<uint8_t> bad = saved;
        for (int k = 0; k < 4; k++)
            bad[c.off + k] = (uint8_t)(c.v >> (24 - 8 * k));
        rd = stream_open_memory_read(bad.data(), len);
        testing::internal::CaptureStdout();
        EXPECT_EQ(vmsvga_load(rd, s, 0), -22) << c.what;
        testing::internal::GetCapturedStdout();
        stream_close(rd);
    }
}

} // namespace
