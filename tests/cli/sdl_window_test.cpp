// The SDL window as a user meets it: under Xvfb, keys typed with xdotool
// reach the guest's keyboard controller as set-1 bytes (an option ROM
// copies them to COM1), the grab combination shows in the title, and a
// console hot key sends the guest nothing; the window's pixels, taken with
// ImageMagick's import, are the monitor's screen dump, scaled after a
// resize; clicks, motion and the wheel reach the guest's PS/2 mouse; without
// X the dummy driver runs.
#include "tests/support/guest_screen.h"
#include "tests/support/test_support.h"
#include "tests/support/x_server.h"

#include <gtest/gtest.h>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <unistd.h>

namespace {

std::string checksummed(const std::string &name, const std::string &dir)
{
    std::ifstream f(std::string(VEXA_GUEST_DIR) + "/" + name, std::ios::binary);
    std::vector<uint8_t> rom((std::istreambuf_iterator<char>(f)), {});
    if (rom.size() != 512)
        return "";
    uint8_t sum = 0;
    for (size_t i = 0; i + 1 < rom.size(); i++)
        sum = (uint8_t)(sum + rom[i]);
    rom.back() = (uint8_t)-sum;
    std::string path = dir + "/" + name + ".rom";
    std::ofstream(path, std::ios::binary).write((const char *)rom.data(), (std::streamsize)rom.size());
    return path;
}

std::string hex(const std::string &s)
{
    std::string out;
    char b[4];
    for (unsigned char c : s) {
        snprintf(b, sizeof(b), "%02x ", c);
        out += b;
    }
    return out;
}

std::string xdotool(const std::vector<std::string> &args)
{
    RunResult r = run_program("/usr/bin/xdotool", args, 10.0);
    return r.out.substr(0, r.out.find_last_not_of('\n') + 1);
}

// KEY typed with the modifiers held, each event a moment apart, as a person
// types it (BurstChordsReachTheHotKeys sends them all at once).
void chord(const std::vector<std::string> &modifiers, const std::string &key)
{
    for (auto &m : modifiers) {
        xdotool({"keydown", m});
        usleep(150000);
    }
    if (!key.empty()) {
        xdotool({"key", key});
        usleep(150000);
    }
    for (auto m = modifiers.rbegin(); m != modifiers.rend(); ++m) {
        xdotool({"keyup", *m});
        usleep(150000);
    }
}

// The window with TITLE in its name, once it is there.
std::string find_window(const std::string &title)
{
    for (int i = 0; i < 100; i++) {
        std::string w = xdotool({"search", "--name", title});
        if (!w.empty())
            return w.substr(0, w.find('\n'));
        usleep(100000);
    }
    return "";
}

// The window's pixels as import (ImageMagick) reads them from the X server.
Ppm capture(const std::string &window, const std::string &dir)
{
    std::string path = dir + "/capture.ppm";
    unlink(path.c_str());
    RunResult r = run_program("/usr/bin/import", {"-window", window, "-depth", "8", "ppm:" + path}, 20.0);
    return r.status == 0 ? read_ppm(path) : Ppm();
}

// The title, once it is WANT (a second at most); what it is.
std::string title_becomes(const std::string &window, const std::string &want)
{
    std::string t;
    for (int i = 0; i < 20 && (t = xdotool({"getwindowname", window})) != want; i++)
        usleep(50000);
    return t;
}

int differing_pixels(const Ppm &a, const Ppm &b)
{
    if (a.width != b.width || a.height != b.height)
        return -1;
    int n = 0;
    for (size_t i = 0; i < a.rgb.size(); i += 3)
        n += memcmp(&a.rgb[i], &b.rgb[i], 3) != 0;
    return n;
}

// Pixels of the scaled capture at the centre of each source pixel whose 3x3
// neighbourhood has one colour (so smoothing cannot change it) that differ
// from the source; the number of such pixels looked at in *looked.
int scaled_mismatches(const Ppm &src, const Ppm &big, int *looked)
{
    int bad = 0;
    *looked = 0;
    for (int y = 1; y + 1 < src.height; y += 3)
        for (int x = 1; x + 1 < src.width; x += 3) {
            bool flat = true;
            for (int dy = -1; dy <= 1; dy++)
                for (int dx = -1; dx <= 1; dx++)
                    flat = flat && !memcmp(src.at(x + dx, y + dy), src.at(x, y), 3);
            if (!flat)
                continue;
            ++*looked;
            int bx = (2 * x + 1) * big.width / (2 * src.width), by = (2 * y + 1) * big.height / (2 * src.height);
            bad += memcmp(big.at(bx, by), src.at(x, y), 3) != 0;
        }
    return bad;
}

} // namespace

// The window shows what the monitor's screen dump holds, pixel for pixel;
// after the user resizes it, the picture scaled to the new size; Ctrl+Alt+F
// gives the whole screen to the picture at its own size, and again gives
// the window back; the monitor's stop shows in the title.
TEST(SdlWindow, PictureDumpResizeFullScreenAndStop)
{
    if (access("/usr/bin/Xvfb", X_OK) || access("/usr/bin/xdotool", X_OK) || access("/usr/bin/import", X_OK))
        GTEST_SKIP() << "Xvfb, xdotool or import missing";
    XServer x("1600x1200x24");
    ASSERT_TRUE(x.ok());
    std::string dir = make_temp_dir();
    std::string rom = checksummed("mouse_report_rom.bin", dir);
    ASSERT_FALSE(rom.empty());
    // The ROM waits for the mouse for ever: the POST text stays as it is.
    MonitoredGuest g("vexa-pc32", {"-vga", "std", "-option-rom", rom, "-name", "pic"});
    ASSERT_TRUE(g.connected()) << g.error_output();
    ASSERT_TRUE(g.wait_serial("MOU", 20));
    std::string w = find_window("VEXA");
    ASSERT_FALSE(w.empty()) << g.error_output();
    EXPECT_EQ(title_becomes(w, "VEXA (pic)"), "VEXA (pic)");

    Ppm dump = g.screendump();
    ASSERT_EQ(dump.width, 720);
    ASSERT_EQ(dump.height, 400);
    // The window catches up with the guest on its next refresh.
    Ppm shot;
    int differ = -1;
    for (int i = 0; i < 20 && differ; i++, usleep(100000))
        differ = differing_pixels(dump, shot = capture(w, dir));
    EXPECT_EQ(differ, 0) << "window " << shot.width << "x" << shot.height;

    // The scaled picture once the redraw after the resize is through.
    xdotool({"windowsize", w, "1440", "800"});
    Ppm big;
    int looked = 0, bad = -1;
    for (int i = 0; i < 30 && bad; i++) {
        usleep(100000);
        big = capture(w, dir);
        bad = big.width == 1440 && big.height == 800 ? scaled_mismatches(dump, big, &looked) : -1;
    }
    EXPECT_EQ(bad, 0) << "window " << big.width << "x" << big.height;
    EXPECT_GT(looked, 5000);

    // Full screen: the picture 1:1 on a screen-sized window, the input grabbed.
    xdotool({"mousemove", "--window", w, "10", "10"});
    chord({"Control_L", "Alt_L"}, "f");
    EXPECT_EQ(title_becomes(w, "VEXA (pic) - Press Ctrl-Alt to exit grab"), "VEXA (pic) - Press Ctrl-Alt to exit grab");
    usleep(300000);
    Ppm root = capture("root", dir);
    ASSERT_EQ(root.width, 1600);
    int offset_x = -1, offset_y = -1;
    for (int y = 0; y + dump.height <= root.height && offset_x < 0; y++)
        for (int x0 = 0; x0 + dump.width <= root.width; x0++)
            if (!memcmp(root.at(x0, y), dump.at(0, 0), 3)) {
                bool same = true;
                for (int r = 0; r < dump.height && same; r += 7)
                    same = !memcmp(root.at(x0, y + r), dump.at(0, r), (size_t)dump.width * 3);
                if (same) {
                    offset_x = x0, offset_y = y;
                    break;
                }
            }
    ASSERT_GE(offset_x, 0) << "the 1:1 picture is not on the screen";
    int stray = 0;
    for (int y = 0; y < root.height; y++)
        for (int x0 = 0; x0 < root.width; x0++) {
            bool inside = x0 >= offset_x && x0 < offset_x + dump.width && y >= offset_y && y < offset_y + dump.height;
            const uint8_t *p = root.at(x0, y);
            stray += !inside && (p[0] | p[1] | p[2]);
        }
    EXPECT_EQ(stray, 0) << "lit pixels around the picture at " << offset_x << "," << offset_y;
    // Leaving it gives the window at the picture's size, the grab released.
    chord({"Control_L", "Alt_L"}, "f");
    EXPECT_EQ(title_becomes(w, "VEXA (pic)"), "VEXA (pic)");
    Ppm back;
    differ = -1;
    for (int i = 0; i < 20 && differ; i++, usleep(100000))
        differ = differing_pixels(dump, back = capture(w, dir));
    EXPECT_EQ(differ, 0) << "window " << back.width << "x" << back.height;

    g.command("stop");
    EXPECT_EQ(title_becomes(w, "VEXA (pic) [Stopped]"), "VEXA (pic) [Stopped]");
    g.command("cont");
    EXPECT_EQ(title_becomes(w, "VEXA (pic)"), "VEXA (pic)");
}

// A click grabs (and sends nothing); motion, the wheel (its step on the
// press only) and buttons reach the guest as wheel-mouse packets; with
// -alt-grab Ctrl+Alt alone leaves the grab, Ctrl+Alt+Shift releases it.
TEST(SdlWindow, MouseAndAltGrabUnderXvfb)
{
    if (access("/usr/bin/Xvfb", X_OK) || access("/usr/bin/xdotool", X_OK))
        GTEST_SKIP() << "Xvfb or xdotool missing";
    XServer x("1024x768x24");
    ASSERT_TRUE(x.ok());
    std::string dir = make_temp_dir();
    std::string rom = checksummed("mouse_report_rom.bin", dir);
    ASSERT_FALSE(rom.empty());
    MonitoredGuest g("vexa-pc32", {"-alt-grab", "-option-rom", rom, "-name", "m"});
    ASSERT_TRUE(g.connected()) << g.error_output();
    ASSERT_TRUE(g.wait_serial("MOU", 20)) << g.error_output();
    std::string w = find_window("VEXA");
    ASSERT_FALSE(w.empty()) << g.error_output();
    const std::string grabbed = "VEXA (m) - Press Ctrl-Alt-Shift to exit grab";
    xdotool({"mousemove", "--window", w, "100", "100"});
    usleep(200000);
    xdotool({"click", "1"});
    EXPECT_EQ(title_becomes(w, grabbed), grabbed);
    for (const std::vector<std::string> &step : std::vector<std::vector<std::string>>{
             {"mousemove_relative", "5", "0"}, {"mousemove_relative", "--", "0", "-4"}, {"click", "4"},
             {"click", "5"}, {"click", "3"}}) {
        xdotool(step);
        usleep(200000);
    }
    chord({"Control_L", "Alt_L"}, "");
    EXPECT_EQ(title_becomes(w, grabbed), grabbed);
    chord({"Control_L", "Alt_L", "Shift_L"}, "");
    EXPECT_EQ(title_becomes(w, "VEXA (m)"), "VEXA (m)");
    std::string com = g.serial();
    size_t at = com.find("MOU");
    ASSERT_NE(at, std::string::npos);
    // Right, up 4, wheel up, wheel down, right button down and up; the keys' bytes after.
    EXPECT_EQ(hex(com.substr(at + 3, 24)),
              "08 05 00 00 08 00 04 00 08 00 00 ff 08 00 00 01 0a 00 00 00 08 00 00 00 ")
        << hex(com.substr(at + 3));
}

TEST(SdlWindow, KeysGrabAndHotKeysUnderXvfb)
{
    if (access("/usr/bin/Xvfb", X_OK) || access("/usr/bin/xdotool", X_OK))
        GTEST_SKIP() << "Xvfb or xdotool missing";
    // A server of its own rather than xvfb-run -a, whose pick of a free
    // display races with other runs on the machine.
    XServer x("1024x768x24");
    ASSERT_TRUE(x.ok());
    std::string dir = make_temp_dir();
    std::string rom = checksummed("kbd_report_rom.bin", dir);
    ASSERT_FALSE(rom.empty());
    std::string script = dir + "/run.sh";
    std::ofstream(script) << "D=" << dir << "\n"
                          << program_path("vexa-pc32") << " -serial file:$D/com1 -option-rom " << rom
                          << " -name t1 > $D/out 2>&1 &\n"
                          << "P=$!\n"
                             "for i in $(seq 100); do grep -q KBD $D/com1 2>/dev/null && break; sleep 0.1; done\n"
                             "W=\n"
                             "for i in $(seq 50); do W=$(timeout 5 xdotool search --name VEXA | head -1); "
                             "[ -n \"$W\" ] && break; sleep 0.1; done\n"
                             "echo \"title:$(xdotool getwindowname $W)\"\n"
                             "xdotool mousemove --window $W 10 10\n"
                             "xdotool key a Up Home Pause Caps_Lock; sleep 0.3\n"
                             "xdotool keydown Control_L; sleep 0.1; xdotool keydown Alt_L; sleep 0.1\n"
                             "xdotool keyup Alt_L; sleep 0.1; xdotool keyup Control_L; sleep 0.3\n"
                             "echo \"grabbed:$(xdotool getwindowname $W)\"\n"
                             "xdotool keydown Control_L; sleep 0.1; xdotool keydown Alt_L; sleep 0.1\n"
                             "xdotool key 2; sleep 0.1; xdotool keyup Alt_L; xdotool keyup Control_L; sleep 0.3\n"
                             "kill $P; wait $P\n"
                             "echo; echo COM1; cat $D/com1\n";
    RunResult r = run_program("/bin/sh", {script}, 40.0);
    EXPECT_NE(r.out.find("title:VEXA (t1)\n"), std::string::npos) << r.out << r.err;
    EXPECT_NE(r.out.find("grabbed:VEXA (t1) - Press Ctrl-Alt to exit grab\n"), std::string::npos) << r.out;
    size_t com = r.out.find("COM1\nKBD");
    ASSERT_NE(com, std::string::npos) << r.out;
    std::string bytes = hex(r.out.substr(com + 8));
    // a; Up and Home with 0xE0; Pause in one go; Caps Lock pressed and released at once.
    EXPECT_EQ(bytes.find("1e 9e e0 48 e0 c8 e0 47 e0 c7 e1 1d 45 e1 9d c5 3a ba "), 0u) << bytes;
    // The combination alone reaches the guest as modifiers only; "2" with it does not.
    EXPECT_EQ(bytes.find("03"), std::string::npos) << bytes;
    EXPECT_EQ(bytes.find("83"), std::string::npos) << bytes;
}

// Hot keys typed as one burst (all presses and releases in the window's
// queue before it looks): each key is judged by the modifiers it came with.
TEST(SdlWindow, BurstChordsReachTheHotKeys)
{
    if (access("/usr/bin/Xvfb", X_OK) || access("/usr/bin/xdotool", X_OK))
        GTEST_SKIP() << "Xvfb or xdotool missing";
    XServer x("1024x768x24");
    ASSERT_TRUE(x.ok());
    std::string dir = make_temp_dir();
    std::string rom = checksummed("kbd_report_rom.bin", dir);
    ASSERT_FALSE(rom.empty());
    MonitoredGuest g("vexa-pc32", {"-option-rom", rom, "-name", "b"});
    ASSERT_TRUE(g.connected()) << g.error_output();
    ASSERT_TRUE(g.wait_serial("KBD", 20)) << g.error_output();
    std::string w = find_window("VEXA");
    ASSERT_FALSE(w.empty()) << g.error_output();
    EXPECT_EQ(title_becomes(w, "VEXA (b)"), "VEXA (b)");
    xdotool({"mousemove", "--window", w, "10", "10"});
    usleep(200000);

    // Full screen takes the grab; the second burst gives the window back.
    xdotool({"key", "ctrl+alt+f"});
    EXPECT_EQ(title_becomes(w, "VEXA (b) - Press Ctrl-Alt to exit grab"), "VEXA (b) - Press Ctrl-Alt to exit grab");
    xdotool({"key", "ctrl+alt+f"});
    EXPECT_EQ(title_becomes(w, "VEXA (b)"), "VEXA (b)");
    xdotool({"key", "ctrl+alt+2"});
    usleep(300000);
    std::string com = g.serial();
    size_t at = com.find("KBD");
    ASSERT_NE(at, std::string::npos);
    std::string bytes = hex(com.substr(at + 3));
    // Neither f nor 2 is pressed in the guest (a lone release is harmless).
    for (const char *b : {"21", "03"})
        EXPECT_EQ(bytes.find(b), std::string::npos) << b << " in " << bytes;
}

TEST(SdlWindow, DummyDriverRunsWithoutX)
{
    std::string dir = make_temp_dir();
    std::string rom = checksummed("kbd_report_rom.bin", dir);
    ASSERT_FALSE(rom.empty());
    setenv("SDL_VIDEODRIVER", "dummy", 1);
    std::string display = getenv("DISPLAY") ? getenv("DISPLAY") : "";
    unsetenv("DISPLAY");
    RunResult r = run_program(program_path("vexa-pc32"), {"-serial", "stdio", "-option-rom", rom}, 3.0);
    unsetenv("SDL_VIDEODRIVER");
    if (!display.empty())
        setenv("DISPLAY", display.c_str(), 1);
    EXPECT_NE(r.out.find("KBD"), std::string::npos) << r.out << r.err;
    EXPECT_EQ(r.err.find("Could not"), std::string::npos) << r.err;
}

// Without X and without a driver asked for, the window is refused with the
// options that need none, instead of SDL drawing ASCII art over the terminal.
TEST(SdlWindow, WithoutADisplayTheWindowIsRefused)
{
    std::string display = getenv("DISPLAY") ? getenv("DISPLAY") : "";
    unsetenv("SDL_VIDEODRIVER");
    struct Case {
        const char *display;   // nullptr: not set
        std::string reason;
    } cases[] = {{nullptr, "DISPLAY is not set"}, {":7777", "cannot open DISPLAY :7777"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.reason);
        if (c.display)
            setenv("DISPLAY", c.display, 1);
        else
            unsetenv("DISPLAY");
        RunResult r = run_program(program_path("vexa-pc64"), {"-serial", "none", "-monitor", "none"}, 20.0);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "vexa: no graphical display for the SDL window (" + c.reason +
                             ")\nUse -nographic for the serial console on this terminal, or -vnc :0 for "
                             "a VNC server\n");
    }
    if (!display.empty())
        setenv("DISPLAY", display.c_str(), 1);
    else
        unsetenv("DISPLAY");
}
