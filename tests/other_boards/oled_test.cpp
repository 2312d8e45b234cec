// The SSD0323 (SSI) and SSD0303 (I2C) OLED panels: a panel driver's byte
// sequences, the pictures they give on 16- and 32-bit surfaces, and their
// saved states.
#include "tests/other_boards/boards_fixture.h"

#include "display/console.h"
#include "hw/bus/ssi.h"
#include "hw/bus/vdev.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The panel's graphic console, drawn on a surface of our own of a given depth.
struct Panel {
    VirtualConsole *vc = nullptr;
    std::vector<uint8_t> pixels;
    int width = 0, height = 0, bpp = 0, bytes = 0;
    int updates = 0;
    DisplayObserver obs = {};

    void attach()
    {
        vc = consoles[console_count - 1];
        obs.update = [](DisplayContext *ds, int x, int y, int w, int h) {
            Panel *p = static_cast<Panel *>(ds->opaque);
            EXPECT_EQ(x, 0);
            EXPECT_EQ(y, 0);
            EXPECT_EQ(w, p->width);
            EXPECT_EQ(h, p->height);
            p->updates++;
        };
        obs.resize = [](DisplayContext *) {};
        vc->display->opaque = this;
        display_observer_register(vc->display, &obs);
    }
    void use_surface(int w, int h, int depth)
    {
        width = w, height = h, bpp = depth, bytes = depth == 15 ? 2 : depth / 8;
        pixels.assign((size_t)w * h * 4, 0xA5);
        vc->display->surface = surface_wrap_pixels(w, h, depth, w * bytes, pixels.data());
    }
    void refresh() { vc->hw_update(vc->hw_opaque); }
    uint32_t pixel(int x, int y) const
    {
        uint32_t v = 0;
        memcpy(&v, &pixels[(size_t)y * width * bytes + (size_t)x * bytes], (size_t)bytes);
        return v;
    }
    // The 4 x 4 block of panel dot (x, y), checked uniform.
    uint32_t dot(int x, int y) const
    {
        uint32_t v = pixel(4 * x, 4 * y);
        for (int dy = 0; dy < 4; dy++)
            for (int dx = 0; dx < 4; dx++)
                EXPECT_EQ(pixel(4 * x + dx, 4 * y + dy), v) << "dot " << x << "," << y;
        return v;
    }
};

class Oled : public ::testing::Test {
protected:
    Panel panel;
    void SetUp() override
    {
        boards_setup();
        console_table_reset();
    }
};

// ---- SSD0323

class Ssd0323 : public Oled {
protected:
    DeviceBus *bus = nullptr;
    DeviceState *dev = nullptr;
    void SetUp() override
    {
        Oled::SetUp();
        bus = ssi_bus_new(nullptr, "ssi");
        dev = ssi_slave_new(bus, "ssd0323");
        panel.attach();
    }
    void cmd(Bytes b)
    {
        irq_line_set(vdev_gpio_in_line(dev, 0), 0);
        for (uint8_t v : b)
            ssi_bus_exchange(bus, v);
    }
    void data(Bytes b)
    {
        irq_line_set(vdev_gpio_in_line(dev, 0), 1);
        for (uint8_t v : b)
            ssi_bus_exchange(bus, v);
    }
    std::vector<uint8_t> state() { return save_of("ssd0323_oled", dev); }
    static int32_t field(const std::vector<uint8_t> &st, int i)
    {
        return (int32_t)(st[4 * i] << 24 | st[4 * i + 1] << 16 | st[4 * i + 2] << 8 | st[4 * i + 3]);
    }
    static uint8_t ram(const std::vector<uint8_t> &st, int col, int row) { return st[19 * 4 + col + 64 * row]; }
};

enum { F_CMD_LEN = 0, F_ROW = 10, F_ROW_START, F_ROW_END, F_COL, F_COL_START, F_COL_END, F_REDRAW, F_REMAP, F_MODE };

TEST_F(Ssd0323, ConsoleAndDefaults)
{
    EXPECT_EQ(panel.vc->pixel_width, 512);
    EXPECT_EQ(panel.vc->pixel_height, 256);
    auto st = state();
    ASSERT_EQ(st.size(), 19u * 4 + 5120);
    EXPECT_EQ(field(st, F_COL_END), 63);
    EXPECT_EQ(field(st, F_ROW_END), 79);
    EXPECT_EQ(section_version("ssd0323_oled", dev), 1);
}

TEST_F(Ssd0323, DataFollowsTheWindow)
{
    // The column window is taken modulo 64: 70 and 80 give 6 .. 16.
    cmd({0x15, 70, 80});
    auto st = state();
    EXPECT_EQ(field(st, F_COL), 6);
    EXPECT_EQ(field(st, F_COL_START), 6);
    EXPECT_EQ(field(st, F_COL_END), 16);
    EXPECT_EQ(field(st, F_CMD_LEN), 0);

    // Default window: 64 bytes fill one row, the 65th starts the next.
    cmd({0x15, 0, 63, 0x75, 0, 79});
    Bytes row(65);
    for (int i = 0; i < 65; i++)
        row[i] = (uint8_t)(i + 1);
    data(row);
    st = state();
    EXPECT_EQ(ram(st, 0, 0), 1);
    EXPECT_EQ(ram(st, 63, 0), 64);
    EXPECT_EQ(ram(st, 0, 1), 65);
    EXPECT_EQ(field(st, F_ROW), 1);
    EXPECT_EQ(field(st, F_COL), 1);

    // Vertical increment goes down one column and wraps to the next column.
    cmd({0xA0, 0x04, 0x15, 5, 6, 0x75, 78, 79});
    data({0x11, 0x22, 0x33});
    st = state();
    EXPECT_EQ(ram(st, 5, 78), 0x11);
    EXPECT_EQ(ram(st, 5, 79), 0x22);
    EXPECT_EQ(ram(st, 6, 78), 0x33);
    // And the last cell of the window wraps to its start.
    data({0x44});
    st = state();
    EXPECT_EQ(field(st, F_ROW), 78);
    EXPECT_EQ(field(st, F_COL), 5);
}

TEST_F(Ssd0323, CommandsCollectTheirDataAndUnknownOnesStartOver)
{
    // A grey-scale table takes 8 data bytes; the window command after it counts afresh.
    cmd({0xB8, 1, 2, 3, 4, 5, 6, 7});
    EXPECT_EQ(field(state(), F_CMD_LEN), 8);
    cmd({8, 0x15, 3, 4});
    EXPECT_EQ(field(state(), F_COL_START), 3);
    testing::internal::CaptureStderr();
    cmd({0x15, 9});
    cmd({0x01});   // no command here, it collects as column data
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(field(state(), F_COL_START), 9);
    testing::internal::CaptureStderr();
    cmd({0x02, 0x75, 2, 3});
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "ssd0323: error: Unknown command: 0x2\n");
    EXPECT_EQ(field(state(), F_ROW_START), 2);
    EXPECT_EQ(field(state(), F_CMD_LEN), 0);
}

// Grey level i in each depth's own pixel form.
uint32_t grey(int depth, int i)
{
    int n = 2 * i + (i >> 3);   // 5-bit channel
    switch (depth) {
    case 15: return (uint32_t)(n << 10 | n << 5 | n);
    case 16: return (uint32_t)(n << 11 | (2 * n + (n >> 4)) << 5 | n);
    default: return 0x11111111u * (uint32_t)i & (depth == 24 ? 0xFFFFFFu : 0xFFFFFFFFu);
    }
}

TEST_F(Ssd0323, PictureAndGreyPalettes)
{
    // A driver's init: window, horizontal increment, 64 bytes a row.
    cmd({0xAE, 0xA0, 0x00, 0x15, 0, 63, 0x75, 0, 79, 0x81, 0x40, 0xA4, 0xAF});
    Bytes frame(64 * 64);
    for (int y = 0; y < 64; y++)
        for (int x = 0; x < 64; x++)
            frame[64 * y + x] = (uint8_t)(((x + y) & 15) << 4 | ((x + 2 * y + 1) & 15));
    data(frame);
    for (int depth : {15, 16, 24, 32}) {
        panel.use_surface(512, 256, depth);
        panel.vc->hw_invalidate(panel.vc->hw_opaque);
        int before = panel.updates;
        panel.refresh();
        EXPECT_EQ(panel.updates, before + 1);
        for (int i = 0; i < 16; i++) {
            // Dot (2x, y) shows the high nibble, (2x + 1, y) the low one.
            int x = (i + 16 - 5) & 15, y = 5;
            EXPECT_EQ(panel.dot(2 * x, y), grey(depth, i)) << "depth " << depth << " level " << i;
        }
        EXPECT_EQ(panel.dot(127, 63), grey(depth, (63 + 126 + 1) & 15)) << depth;
    }
}

TEST_F(Ssd0323, RedrawOnlyOnChangeAndDepthMessages)
{
    panel.use_surface(512, 256, 32);
    data({0xF0});
    panel.refresh();
    EXPECT_EQ(panel.updates, 1);
    EXPECT_EQ(panel.dot(0, 0), 0xFFFFFFFFu);
    EXPECT_EQ(panel.dot(1, 0), 0u);
    panel.refresh();
    cmd({0x81, 0x10});   // a command changes no pixel
    panel.refresh();
    EXPECT_EQ(panel.updates, 1);
    data({0x0F});
    panel.refresh();
    EXPECT_EQ(panel.updates, 2);
    // Rows 64-79 of the RAM are not shown.
    cmd({0x75, 64, 79});
    data({0xFF});
    std::vector<uint8_t> before = panel.pixels;
    panel.refresh();
    EXPECT_EQ(panel.pixels, before);

    panel.vc->hw_invalidate(panel.vc->hw_opaque);
    panel.use_surface(512, 256, 8);
    testing::internal::CaptureStderr();
    panel.refresh();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "ssd0323: error: Bad color depth\n");
    EXPECT_EQ(panel.pixels, std::vector<uint8_t>(panel.pixels.size(), 0xA5));
    EXPECT_EQ(panel.updates, 3);
}

TEST_F(Ssd0323, StateRoundTripAndCraftedLoads)
{
    cmd({0xA0, 0x04, 0x15, 2, 9, 0x75, 3, 70});
    data({0x12, 0x34});
    cmd({0xB8, 1, 2});
    auto saved = state();
    DeviceBus *bus2 = ssi_bus_new(nullptr, "ssi2");
    DeviceState *other = ssi_slave_new(bus2, "ssd0323");
    ASSERT_EQ(load_of("ssd0323_oled", other, saved, 1), 0);
    auto again = save_of("ssd0323_oled", other);
    saved[F_REDRAW * 4 + 3] = 1;   // a load asks for a redraw
    EXPECT_EQ(again, saved);
    EXPECT_EQ(load_of("ssd0323_oled", other, saved, 2), -EINVAL);

    struct Bad { int field; int32_t value; };
    const Bad bad[] = {{F_CMD_LEN, 9}, {F_CMD_LEN, -1}, {F_ROW, 80}, {F_ROW_START, 1000}, {F_ROW_END, -1},
                       {F_COL, 64}, {F_COL_START, -5}, {F_COL_END, 0x7FFFFFFF}, {F_MODE, 2}};
    for (const Bad &b : bad) {
        auto crafted = saved;
        put_be32(crafted, (size_t)b.field * 4, (uint32_t)b.value);
        EXPECT_EQ(load_of("ssd0323_oled", other, crafted, 1), -EINVAL) << b.field << " " << b.value;
        EXPECT_EQ(save_of("ssd0323_oled", other), again) << "refused load changed the panel";
    }
    // A pending 8-byte count runs out at the end of cmd_data, not past it.
    auto full = saved;
    put_be32(full, F_CMD_LEN * 4, 8);
    put_be32(full, 4, 0x15);
    ASSERT_EQ(load_of("ssd0323_oled", other, full, 1), 0);
    irq_line_set(vdev_gpio_in_line(other, 0), 0);
    ssi_bus_exchange(bus2, 0x77);
    EXPECT_EQ(field(save_of("ssd0323_oled", other), F_CMD_LEN), 0);
}

// ---- SSD0303

class Ssd0303 : public Oled {
protected:
    static int next_addr() { static int a = 0x30; return a++; }
    int addr = next_addr();
    DeviceState *dev = nullptr;
    void SetUp() override
    {
        Oled::SetUp();
        dev = i2c_slave_create(test_i2c_bus(), "ssd0303", addr);
        panel.attach();
        panel.use_surface(384, 64, 32);
    }
    void send(std::vector<int> b) { i2c_send(addr, b); }
    // Column c of page p through the column nibble commands.
    void at(int page, int col) { send({0x80, 0xB0 | page, 0x80, col & 15, 0x80, 0x10 | col >> 4}); }
    std::vector<uint8_t> state() { return save_of("ssd0303_oled", dev); }
    static int32_t field(const std::vector<uint8_t> &st, int i)
    {
        return (int32_t)(st[4 * i] << 24 | st[4 * i + 1] << 16 | st[4 * i + 2] << 8 | st[4 * i + 3]);
    }
};

enum { G_ROW = 0, G_COL, G_START, G_MIRROR, G_FLASH, G_ENABLED, G_INVERSE, G_REDRAW, G_MODE, G_CMD_STATE };

TEST_F(Ssd0303, PagesColumnsAndPicture)
{
    EXPECT_EQ(panel.vc->pixel_width, 384);
    EXPECT_EQ(panel.vc->pixel_height, 64);
    // Driver init, then a picture in the two visible pages of 96 columns.
    // An argument keeps command mode: the byte after it is a command without a control byte.
    send({0x80, 0xAE, 0x80, 0xD5, 0x80, 0x50, 0xA8, 0x80, 0x3F, 0xA1, 0x80, 0xC8, 0x80, 0xAF});
    at(0, 36);
    Bytes page0(96), page1(96);
    std::vector<int> d0 = {0x40}, d1 = {0x40};
    for (int x = 0; x < 96; x++) {
        d0.push_back(1 << (x & 7));          // a diagonal in lines 0-7
        d1.push_back(x % 3 ? 0 : 0x81);      // lines 8 and 15 every third dot
    }
    send(d0);
    at(1, 36);
    send(d1);
    for (int depth : {16, 32}) {
        panel.use_surface(384, 64, depth);
        panel.vc->hw_invalidate(panel.vc->hw_opaque);
        panel.refresh();
        uint32_t on = depth == 16 ? 0xFFFF : 0xFFFFFFFF;
        for (int x = 0; x < 96; x++) {
            for (int y = 0; y < 8; y++)
                ASSERT_EQ(panel.dot(x, y), (x & 7) == y ? on : 0u) << depth << " " << x << "," << y;
            EXPECT_EQ(panel.dot(x, 8), x % 3 ? 0u : on);
            EXPECT_EQ(panel.dot(x, 15), x % 3 ? 0u : on);
            EXPECT_EQ(panel.dot(x, 9), 0u);
        }
    }
    auto st = state();
    EXPECT_EQ(field(st, G_ROW), 1);
    EXPECT_EQ(field(st, G_COL), 132);
    EXPECT_EQ(field(st, G_MIRROR), 1);
    EXPECT_EQ(field(st, G_ENABLED), 1);
    // Bytes past column 131 are dropped.
    send({0x40, 0xFF, 0xFF});
    EXPECT_EQ(state(), st);
}

TEST_F(Ssd0303, HiddenColumnsInverseFlashAndRedraw)
{
    at(0, 10);
    send({0x40, 0xFF});
    panel.refresh();
    EXPECT_EQ(panel.pixels, Bytes(panel.pixels.size(), 0)) << "column 10 is off the glass";
    EXPECT_EQ(panel.updates, 1);
    panel.refresh();
    EXPECT_EQ(panel.updates, 1);
    at(0, 36);
    send({0x40, 0x01});
    panel.refresh();
    EXPECT_EQ(panel.dot(0, 0), 0xFFFFFFFFu);
    EXPECT_EQ(panel.dot(1, 0), 0u);
    send({0x80, 0xA7});
    panel.refresh();
    EXPECT_EQ(panel.updates, 3);
    EXPECT_EQ(panel.dot(0, 0), 0u);
    EXPECT_EQ(panel.dot(1, 0), 0xFFFFFFFFu);
    send({0x80, 0xA5});
    panel.refresh();
    EXPECT_EQ(panel.pixels, Bytes(panel.pixels.size(), 0xFF));
    send({0x80, 0xA5, 0x80, 0xAE});   // no change: nothing drawn again
    panel.refresh();
    EXPECT_EQ(panel.updates, 4);
}

TEST_F(Ssd0303, ControlBytesAndTwoByteCommands)
{
    // 0x81 starts a two-byte command and returns to idle; the next 0x80 selects
    // command mode, 0x7F is the ignored argument, 0xB3 then a command.
    send({0x80, 0x81, 0x80, 0x7F, 0xB3});
    auto st = state();
    EXPECT_EQ(field(st, G_ROW), 3);
    EXPECT_EQ(field(st, G_START), 0);
    EXPECT_EQ(field(st, G_MODE), 0);
    // The high nibble command 0x20 clears it; 0x1F sets it to 0xF.
    send({0x80, 0x1F, 0x80, 0x05});
    EXPECT_EQ(field(state(), G_COL), 0xF5);
    send({0x80, 0x20});
    EXPECT_EQ(field(state(), G_COL), 0x05);
    // A finish event leaves data mode: the next transfer's first byte is a control byte.
    send({0x40});
    EXPECT_EQ(field(state(), G_MODE), 0);
    struct Msg { std::vector<int> bytes; const char *text; };
    const Msg msgs[] = {
        {{0x55}, "ssd0303: error: Unexpected byte 0x55\n"},
        {{0x80, 0xE0}, "ssd0303: error: Unknown command: 0xe0\n"},
        {{0x80, 0xC8, 0x80, 0xE3, 0x80, 0x40}, ""},
    };
    for (const Msg &m : msgs) {
        testing::internal::CaptureStderr();
        send(m.bytes);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), m.text);
    }
    testing::internal::CaptureStderr();
    EXPECT_EQ(i2c_recv(addr, 1), std::vector<int>{-1});
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "ssd0303: error: Reads not implemented\n");

    panel.use_surface(384, 64, 8);
    panel.vc->hw_invalidate(panel.vc->hw_opaque);
    testing::internal::CaptureStderr();
    panel.refresh();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "ssd0303: error: Bad color depth\n");
    panel.use_surface(384, 64, 0);
    testing::internal::CaptureStderr();
    panel.refresh();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(panel.updates, 0);
}

TEST_F(Ssd0303, StateRoundTripAndCraftedLoads)
{
    at(5, 100);
    send({0x40, 0xAA, 0xBB});
    send({0x80, 0xA7, 0x80, 0x81});
    auto saved = state();
    ASSERT_EQ(saved.size(), 10u * 4 + 1056 + 1);
    EXPECT_EQ(saved[40 + 5 * 132 + 101], 0xBB);
    EXPECT_EQ(section_version("ssd0303_oled", dev), 1);
    // Loaded back over a changed panel.
    send({0x80, 0x00, 0xA6, 0x80, 0xB1, 0x40, 0x01});   // 0x00: the pending argument
    ASSERT_EQ(load_of("ssd0303_oled", dev, saved, 1), 0);
    EXPECT_EQ(state(), saved);
    EXPECT_EQ(load_of("ssd0303_oled", dev, saved, 0), -EINVAL);

    struct Bad { int field; int32_t value; };
    const Bad bad[] = {{G_ROW, 8}, {G_ROW, -1}, {G_COL, 256}, {G_COL, -1}, {G_MODE, 3}, {G_MODE, -2}};
    for (const Bad &b : bad) {
        auto crafted = saved;
        put_be32(crafted, (size_t)b.field * 4, (uint32_t)b.value);
        EXPECT_EQ(load_of("ssd0303_oled", dev, crafted, 1), -EINVAL) << b.field << " " << b.value;
        EXPECT_EQ(state(), saved);
    }
    // Column 255 is one the nibble commands can give: loaded, and data bytes are dropped.
    auto high = saved;
    put_be32(high, G_COL * 4, 255);
    put_be32(high, G_MODE * 4, 1);
    put_be32(high, G_CMD_STATE * 4, 0);
    ASSERT_EQ(load_of("ssd0303_oled", dev, high, 1), 0);
    {
        I2cBusState *bus = test_i2c_bus();
        ASSERT_EQ(i2c_transfer_begin(bus, addr, 0), 0);
        i2c_write_byte(bus, 0x11);
        EXPECT_EQ(state(), high);
        i2c_transfer_end(bus);
    }
}

} // namespace
