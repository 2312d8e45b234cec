// Text consoles: the terminal, drawing at every depth, scroll-back, keys
// and the "vc" size text.
#include "display_fixture.h"

#include "runtime/input.h"

#include <chrono>
#include <cstring>
#include <thread>

namespace {

// Tests write bytes to a text console through its character device and then inspect the cells,
// cursor, attributes, surface pixels or the updates an observer received. The fixture's display
// has no adapter, so the first text console on it is active at once and typed keys go to it. Where
// a test needs a hidden console, it creates a FakeAdapter first. Cells live in a ring of rows:
// ring_top marks the live screen and view_top the part being shown, and the two differ while
// scrolled back.
class TextConsoleTest : public ConsoleTest {
protected:
    DisplayContext *ds = nullptr;
    void SetUp() override
    {
        // The base class starts the clocks and empties the console table, which has to happen
        // before a test makes consoles.
        ConsoleTest::SetUp();
        ds = display_context_new_default();    // 640x480, 32 bits
    }
};

struct ParserCase {
    const char *name;
    std::string input;
    // Expected position, counted from 0. A negative cursor_x skips both cursor checks.
    int cursor_x, cursor_y;
    std::vector<std::pair<int, std::string>> rows;  // screen row, its text from column 0
    int attributes;                                 // -1: not checked
};

std::string repeat(char c, int n)
{
    return std::string(n, c);
}

} // namespace

TEST_F(TextConsoleTest, TerminalSequences)
{
    // Column 80 is a valid resting place after a full row, because the wrap waits for the next
    // printed character. So a "b" after 80 letters lands on row 1, but after a CR it overwrites
    // column 0 of row 0, and after a BS it overwrites column 79 and leaves the cursor at 80 again.
    const ParserCase cases[] = {
        {"full row", repeat('a', 80), 80, 0, {{0, repeat('a', 80)}}, -1},
        {"wrap after a full row", repeat('a', 80) + "b", 1, 1, {{1, "b "}}, -1},
        {"CR back into a full row", repeat('a', 80) + "\rb", 1, 0, {{0, "ba"}}, -1},
        {"BS back into a full row", repeat('a', 80) + "\bb", 80, 0, {{0, repeat('a', 79) + "b"}}, -1},
        {"TAB at 76", repeat('x', 76) + "\t", 80, 0, {}, -1},
        {"TAB at 79", repeat('x', 79) + "\t", 80, 0, {}, -1},
        {"TAB at 80", repeat('x', 80) + "\t", 0, 1, {}, -1},
        {"ESC drops the next byte", "\x1bxA", 1, 0, {{0, "A "}}, -1},
        {"bold red", "\x1b[1;31mA", 1, 0, {}, 0x0101},
        {"at most three renditions", "\x1b[1;2;3;4m", 0, 0, {}, 0x0107},
        {"empty rendition resets", "\x1b[1;4;32m\x1b[m", 0, 0, {}, 0x0007},
        {"background", "\x1b[44;7m", 0, 0, {}, 0x0847},
        {"home", "\x1b[6;6Hz\x1b[H", 0, 0, {{5, "     z "}}, -1},
        {"up five from row 2", "\n\n\x1b[5A", 0, 0, {}, -1},
        {"down and right stop at the edge", "\x1b[99B\x1b[99C", 79, 29, {}, -1},
        {"save and restore", "\x1b[3;4H\x1b[s\x1b[H\x1b[u", 3, 2, {}, -1},
        {"column", "abc\x1b[2Gx", 2, 0, {{0, "axc"}}, -1},
        {"erase to end of line", "abcdef\x1b[3G\x1b[K", 2, 0, {{0, "ab    "}}, -1},
        {"erase to end of screen", "abc\r\ndef\x1b[1;2H\x1b[J", 1, 0, {{0, "a  "}, {1, "   "}}, -1},
        {"erase to start of screen", "abc\r\ndef\x1b[2;2H\x1b[1J", 1, 1, {{0, "   "}, {1, "  f"}}, -1},
        {"control bytes print as glyphs", "\x01\x7f", 2, 0, {{0, "\x01\x7f"}}, -1},
        // Past the row or the screen, clearing stays on screen columns.
        {"ESC[200G ESC[1K", repeat('a', 80) + "\r\n" + repeat('b', 80) + "\x1b[1;1H\x1b[200G\x1b[1K", 199, 0,
         {{0, repeat(' ', 80)}, {1, repeat('b', 80)}}, -1},
        {"full row then ESC[1K", repeat('a', 80) + "\r\n" + repeat('b', 80) + "\x1b[1;1H" + repeat('c', 80) +
         "\x1b[1K", 80, 0, {{0, repeat(' ', 80)}, {1, repeat('b', 80)}}, -1},
        {"huge position saturates", "\x1b[99999999999;99999999999Hz\x1b[2K\x1b[1J\x1b[J", -1, -1, {}, -1},
    };
    for (const ParserCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs a fresh console, while the display is kept and used again.
        console_table_reset();
        VirtualConsole *vc = text_console(ds, nullptr);
        ASSERT_EQ(vc->cols, 80);
        // 640 / 8 = 80 columns and 480 / 16 = 30 rows, on which the expected positions are based.
        ASSERT_EQ(vc->rows, 30);
        write(vc, c.input);
        if (c.cursor_x >= 0) {
            EXPECT_EQ(vc->cursor_x, c.cursor_x);
            EXPECT_EQ(vc->cursor_y, c.cursor_y);
        }
        for (auto &[y, text] : c.rows) {
            // Only as many columns as the expected text has are compared, so trailing blanks
            // matter only where a case spells them out.
            EXPECT_EQ(row_text(vc, y).substr(0, text.size()), text) << "row " << y;
        }
        if (c.attributes >= 0) {
            // The lowest hex digit is the foreground, the next one the background, and flags sit
            // above. "44;7" gives 7 + 0x40 + 0x0800 = 0x0847, and bold adds 0x0100.
            EXPECT_EQ(vc->attributes, c.attributes);
        }
        // Cells are addressed from ring_top, so it has to stay inside the ring even after
        // positions far off the screen.
        EXPECT_LT(vc->ring_top, CONSOLE_RING_ROWS);
    }
}

TEST_F(TextConsoleTest, ScrollBackKeepsHistoryAndClearingLeavesIt)
{
    VirtualConsole *vc = text_console(ds, nullptr);
    for (int i = 0; i < 600; i++)
        write(vc, "line " + std::to_string(i) + "\r\n");
    EXPECT_EQ(vc->history_rows, 512);
    EXPECT_EQ(vc->cursor_y, 29);
    EXPECT_EQ(row_text(vc, 28).substr(0, 8), "line 599");

    // This clears the 30 rows of the live screen and nothing above them.
    write(vc, "\x1b[2J");
    EXPECT_EQ(row_text(vc, 28).substr(0, 8), "        ");
    int back = 0;
    // One hundred presses are more than enough to reach the oldest row, so the sum also shows that
    // scrolling stops there.
    for (int i = 0; i < 100; i++) {
        int before = vc->view_top;
        console_feed_keysym(CONSOLE_KEY_CTRL_PAGEUP);
        // view_top wraps around in the ring, so the distance is taken modulo its size: from row 5
        // back to the row 10 before it is still 10.
        back += (before - vc->view_top + CONSOLE_RING_ROWS) % CONSOLE_RING_ROWS;
    }
    // 512 rows are kept and 30 of them fill the view, which leaves 482 to scroll back.
    EXPECT_EQ(back, 512 - 30);
    // The oldest row shown is history the clear did not touch.
    int top_ring = vc->view_top;
    std::string shown;
    // This reads from view_top, since cell() and row_text() count from ring_top. The oldest of 601
    // rows still kept is number 601 - 512 = 89.
    for (int x = 0; x < 8; x++)
        shown += (char)vc->cells[top_ring * 80 + x].ch;
    EXPECT_EQ(shown, "line 89 ");

    // Output while scrolled back does not move the view.
    write(vc, "more\r\n");
    EXPECT_EQ(vc->view_top, top_ring);
    console_feed_keysym(CONSOLE_KEY_CTRL_DOWN);
    EXPECT_EQ(vc->view_top, (top_ring + 1) % CONSOLE_RING_ROWS);
    for (int i = 0; i < 60; i++)
        console_feed_keysym(CONSOLE_KEY_CTRL_PAGEDOWN);
    // More presses than needed bring the view to the live screen, where it stops.
    EXPECT_EQ(vc->view_top, vc->ring_top);
}

TEST_F(TextConsoleTest, KeysReachTheFrontEndThroughTheQueue)
{
    VirtualConsole *vc = text_console(ds, nullptr);
    // Stands in for the device's front end. room is what it says it can accept, and it shrinks
    // with every delivery.
    struct Front {
        int room = 1000;
        std::string got;
    } front;
    // The lambdas capture nothing, so they convert to plain function pointers and reach front
    // through the opaque argument. front must therefore last as long as the handlers are set.
    chardev_set_handlers(
        vc->chardev, [](void *o) { return ((Front *)o)->room; },
        [](void *o, const uint8_t *b, int n) {
            Front *f = (Front *)o;
            f->got.append((const char *)b, n);
            f->room -= n;
        },
        nullptr, &front);

    // Covers the forms a key can take: a plain byte, ESC [ number ~, with 0xE10A for a number of
    // two digits, ESC [ letter for arrows, and single control bytes.
    const std::pair<int, std::string> keys[] = {
        {'a', "a"},
        {CONSOLE_KEY_HOME, "\x1b[1~"},
        {0xE10A, "\x1b[10~"},
        {CONSOLE_KEY_UP, "\x1b[A"},
        {CONSOLE_KEY_LEFT, "\x1b[D"},
        {CONSOLE_KEY_CTRL_LEFT, "\x02"},
        {CONSOLE_KEY_CTRL_END, "\x05"},
        {CONSOLE_KEY_BACKSPACE, "\x7f"},
    };
    for (auto &[key, bytes] : keys) {
        front.got.clear();
        console_feed_keysym(key);
        EXPECT_EQ(front.got, bytes) << std::hex << key;
    }

    // A full front-end: the queue keeps 16 bytes and delivers them later.
    front.got.clear();
    front.room = 0;
    // Twenty digits are typed into a queue for 16. The first 16 stay, "0123456789012345", and the
    // last four are lost.
    for (int i = 0; i < 20; i++)
        console_feed_keysym('0' + i % 10);
    EXPECT_EQ(vc->key_fifo.count, 16);
    front.room = 5;
    // Held keys are delivered by a timer on the realtime clock, so the test waits for it to expire
    // and then runs the timers by hand.
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    run_expired_timers(realtime_clock);
    // Only as many bytes as the front end has room for are handed over; the other 11 stay queued.
    EXPECT_EQ(front.got, "01234");
    front.room = 100;
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    run_expired_timers(realtime_clock);
    // The rest follows in typing order, with nothing repeated.
    EXPECT_EQ(front.got, "0123456789012345");

    // Without a read handler typed bytes are dropped.
    chardev_set_handlers(vc->chardev, nullptr, nullptr, nullptr, nullptr);
    console_feed_keysym('q');
    EXPECT_EQ(vc->key_fifo.count, 0);
}

TEST_F(TextConsoleTest, SizeTextsAndTheirRefusal)
{
    struct Case {
        // A number with C counts cells of 8x16 and one without counts pixels: "80Cx24C" is
        // 640x384. A missing height becomes 480, so "100C" is 800x480. Sizes below one cell, such
        // as 4x4, are refused.
        const char *size;
        int width, height;      // 0: refused
    } cases[] = {
        {"80Cx24C", 640, 384}, {"640x480", 640, 480}, {"100C", 800, 480}, {"1024x768", 1024, 768},
        {"4x4", 0, 0}, {"7", 0, 0}, {"80Cx0", 0, 0}, {"", 0, 0}, {"abc", 0, 0}, {"99999999999C", 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.size);
        console_table_reset();
        // A refused size gives no device, so there is no console to look at and the case ends
        // after the message check.
        if (!c.width) {
            testing::internal::CaptureStderr();
            EXPECT_EQ(console_new_text_chr(c.size), nullptr);
            EXPECT_NE(testing::internal::GetCapturedStderr().find("Invalid text console size"),
                      std::string::npos);
            continue;
        }
        FakeAdapter a;
        DisplayContext *gds = a.create();
        VirtualConsole *vc = text_console(gds, c.size);
        EXPECT_EQ(vc->kind, CONSOLE_TEXT_FIXED);
        EXPECT_EQ(vc->pixel_width, c.width);
        EXPECT_EQ(vc->pixel_height, c.height);
        EXPECT_EQ(vc->cols, c.width / 8);
        EXPECT_EQ(vc->rows, c.height / 16);
    }
}

// Without an adapter the first text console is shown at once: the display
// takes its size before anything is drawn.
TEST_F(TextConsoleTest, AConsoleActiveFromCreationGivesTheDisplayItsSize)
{
    FakeObserver obs(0);
    display_observer_register(ds, &obs.obs);
    // The console becomes active when it is attached, which resizes the display from 640x480
    // before the first output.
    VirtualConsole *vc = text_console(ds, "1024x768");
    EXPECT_EQ(active_console, vc);
    EXPECT_EQ(ds->surface->width, 1024);
    EXPECT_EQ(ds->surface->height, 768);
    EXPECT_GE(obs.resizes, 1);
    // The display holds 48 rows of 128 columns, so 60 full lines force scrolling. The delayed wrap
    // keeps a full line and its CR LF from using two rows, so row 46 is the last full one and row
    // 47 is empty.
    for (int i = 0; i < 60; i++)
        write(vc, repeat('#', 128) + "\r\n");
    EXPECT_EQ(row_text(vc, 46), repeat('#', 128));
    // The last update covers the whole text area after the scroll.
    ASSERT_FALSE(obs.updates.empty());
    EXPECT_EQ(obs.updates.back(), (Rect{0, 0, 1024, 768}));
}

TEST_F(TextConsoleTest, InactiveConsolesKeepTextAndDrawOnActivation)
{
    FakeAdapter a;
    DisplayContext *gds = a.create();
    FakeObserver obs(0);
    display_observer_register(gds, &obs.obs);
    VirtualConsole *vc = text_console(gds, "80Cx24C");
    // The graphic console is active, so the text goes into the cells without an update for the
    // observer.
    write(vc, "hidden");
    EXPECT_TRUE(obs.updates.empty());
    EXPECT_EQ(row_text(vc, 0).substr(0, 6), "hidden");
    console_activate(1);
    ASSERT_FALSE(obs.updates.empty());
    // Activation redraws the whole console, which is how the text written while hidden gets on
    // screen.
    EXPECT_EQ(obs.updates.back(), (Rect{0, 0, 640, 384}));
    // Focus events switch to the console; other events do nothing.
    console_activate(0);
    // The reset event must not switch consoles, or any event on a hidden console's device would
    // bring it forward.
    chardev_send_event(vc->chardev, CHARDEV_EVENT_RESET);
    EXPECT_EQ(active_console, consoles[0]);
    chardev_send_event(vc->chardev, CHARDEV_EVENT_FOCUS);
    EXPECT_EQ(active_console, vc);
}

namespace {

// "A" of code page 437, as its glyph is published.
const uint8_t glyph_A[16] = {0x00, 0x00, 0x10, 0x38, 0x6C, 0xC6, 0xC6, 0xFE,
                             0xC6, 0xC6, 0xC6, 0xC6, 0x00, 0x00, 0x00, 0x00};

// The console colour (0xRRGGBB) in a surface pixel of depth bpp.
uint32_t pixel_of(uint32_t rgb, int bpp)
{
    uint32_t r = rgb >> 16 & 0xFF, g = rgb >> 8 & 0xFF, b = rgb & 0xFF;
    switch (bpp) {
    // The top byte is expected to be set, since read_pixel returns all 32 bits.
    case 32: return 0xFF000000 | rgb;
    case 16: return (r >> 3) << 11 | (g >> 2) << 5 | b >> 3;
    case 15: return (r >> 3) << 10 | (g >> 3) << 5 | b >> 3;
    case 8: return (r & 0xE0) | (g >> 3 & 0x1C) | b >> 6;
    }
    return 0;
}

uint32_t read_pixel(const PixelSurface *s, int x, int y)
{
    // Rounding up makes 15 bits take 2 bytes.
    int bytes = (s->layout.bits_per_pixel + 7) / 8;
    uint32_t v = 0;
    // Copying the bytes avoids an unaligned read for 3-byte pixels. They land in the low end of v
    // on a little-endian host.
    memcpy(&v, s->pixels + y * s->line_bytes + x * bytes, bytes);
    return v;
}

} // namespace

TEST_F(TextConsoleTest, GlyphsAtEveryDepthInTheTableColours)
{
    // The font is checked first, because the pixel checks below compare the screen with glyph_A
    // and not with the font.
    EXPECT_EQ(memcmp(&console_font_8x16[0x41 * 16], glyph_A, 16), 0);
    const uint8_t glyph_01[16] = {0, 0, 0x7E, 0x81, 0xA5, 0x81, 0x81, 0xBD, 0x99, 0x81, 0x81, 0x7E, 0, 0, 0, 0};
    EXPECT_EQ(memcmp(&console_font_8x16[0x01 * 16], glyph_01, 16), 0);
    // In code page 437 this character is the full block, so every pixel of every line is lit.
    for (int i = 0; i < 16; i++)
        EXPECT_EQ(console_font_8x16[0xDB * 16 + i], 0xFF);

    struct Style {
        const char *sgr;
        // Colours expected for lit and unlit pixels, with reverse video already applied. Bold
        // brightens the background as well: "1;33;44" expects 0x0000FF.
        uint32_t fg, bg;
        bool underline;
    } styles[] = {
        {"", 0xAAAAAA, 0x000000, false},
        {"\x1b[1m", 0xFFFFFF, 0x000000, false},
        {"\x1b[7m", 0x000000, 0xAAAAAA, false},
        {"\x1b[4;31;42m", 0xAA0000, 0x00AA00, true},
        {"\x1b[1;33;44m", 0xFFFF00, 0x0000FF, false},
    };
    for (int bpp : {32, 16, 15, 8, 24}) {
        int bytes = (bpp + 7) / 8;
        for (const Style &st : styles) {
            SCOPED_TRACE(testing::Message() << bpp << " bits, style " << (&st - styles));
            console_table_reset();
            // The 0x5A filling makes untouched pixels recognisable. The surface only wraps this
            // buffer, so the vector has to outlive it.
            std::vector<uint8_t> pixels(640 * 480 * bytes, 0x5A);
            DisplayContext d{};
            // The default allocator would replace the wrapped surface with a 32-bit one on resize.
            // This one keeps it while the size is unchanged, so the depth under test survives.
            d.allocator = &keeping_allocator;
            d.surface = surface_wrap_pixels(640, 480, bpp, 640 * bytes, pixels.data());
            VirtualConsole *vc = text_console(&d, nullptr);
            ASSERT_EQ(d.surface->layout.bits_per_pixel, bpp);
            // Positions in the sequence count from 1, so 3;2 is row 2, column 1, and the glyph
            // starts at pixel (8, 32).
            write(vc, std::string(st.sgr) + "\x1b[3;2HA");
            for (int line = 0; line < 16; line++)
                for (int k = 0; k < 8; k++) {
                    uint32_t got = read_pixel(d.surface, 8 + k, 32 + line);
                    if (bpp == 24) {
                        // 0x5A5A5A is the filling read back as three bytes, so the glyph left no
                        // trace.
                        ASSERT_EQ(got, 0x5A5A5Au) << "24 bits draw nothing";
                        continue;
                    }
                    bool on = glyph_A[line] & (0x80 >> k);
                    // The underline is two pixels thick and covers the full cell width, lit or not
                    // in the glyph.
                    if (st.underline && (line == 13 || line == 14))
                        on = true;
                    ASSERT_EQ(got, pixel_of(on ? st.fg : st.bg, bpp)) << "line " << line << " pixel " << k;
                }
            if (bpp != 24) {
                // The redraw at creation filled the rest with black.
                EXPECT_EQ(read_pixel(d.surface, 639, 479), pixel_of(0, bpp));
            }
            surface_free_default(d.surface);
        }
    }
}

TEST_F(TextConsoleTest, CharacterCellDisplaysGetCellsAndTheCursor)
{
    static uint8_t none[4];
    DisplayContext d{};
    d.allocator = &keeping_allocator;
    // At depth 0 the surface size is in character cells, 80 by 25. No pixels are stored, so a
    // small dummy array serves as the pixel pointer.
    d.surface = surface_wrap_pixels(80, 25, 0, 0, none);
    struct Cursor {
        int x = -1, y = -1;
    };
    // The callback is told only the display and its lambda captures nothing, so the position has
    // to be kept in static storage.
    static Cursor cur;
    FakeObserver obs(0);
    obs.obs.text_cursor = [](DisplayContext *, int x, int y) { cur = {x, y}; };
    display_observer_register(&d, &obs.obs);
    VirtualConsole *vc = text_console(&d, "80Cx25C");
    std::vector<uint32_t> cells(80 * 25);
    // The first refresh takes over the initial screen. Clearing the updates after it leaves only
    // what the Q causes.
    console_hw_text_refresh(cells.data());
    obs.updates.clear();

    write(vc, "\x1b[2;3H\x1b[1;34;43mQ");
    console_hw_text_refresh(cells.data());
    // The character is in the low 8 bits, then background 3 at bit 8, foreground 4 at bit 12 and
    // bold at bit 21. 2;3 counted from 1 is row 1, column 2, so the index is 82.
    EXPECT_EQ(cells[1 * 80 + 2], 'Q' | 3u << 8 | 4u << 12 | 1u << 21);
    // The rectangle is in cells here, so one character is 1x1.
    EXPECT_EQ(obs.updates, (std::vector<Rect>{{2, 1, 1, 1}}));
    EXPECT_EQ(cur.x, 3);
    EXPECT_EQ(cur.y, 1);
}

TEST(TextConsoleDeathTest, TheHundredTwentyNinthRequestEndsTheProgram)
{
    // The statement runs in a child process, so its exit and the requests it piles up do not touch
    // this one. 128 requests are accepted without being attached, and the next one prints the
    // message and exits with code 1.
    EXPECT_EXIT(
        {
            console_table_reset();
            for (int i = 0; i < 129; i++)
                console_new_text_chr(nullptr);
        },
        testing::ExitedWithCode(1), "Too many text consoles\n");
}
