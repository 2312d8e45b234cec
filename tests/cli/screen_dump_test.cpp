// The monitor's screen dumps as a user takes them: the BIOS banners of the
// standard, Cirrus and VMware adapters under Debian's BIOS and VGA BIOSes,
// decoded cell by cell with an 8x16 font from another package, and Debian's
// Linux drawing into /dev/fb0 through its own frame buffer drivers.
#include "tests/support/guest_screen.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <unistd.h>

namespace {

// The 256 glyphs of console-data's default8x16 font (16 bytes each).
const std::string &font_8x16()
{
    static std::string glyphs = [] {
        RunResult r = run_program("/bin/gzip", {"-dc", std::string(VEXA_SOURCE_DIR) +
                                                            "/.deps/console-data/usr/share/consolefonts/default8x16.psf.gz"});
        return r.status == 0 && r.out.size() >= 4 + 4096 ? r.out.substr(4, 4096) : std::string();
    }();
    return glyphs;
}

// The text of a 720x400 text screen: each 9x16 cell's first 8 columns as
// foreground (pixels unlike the cell's commonest colour), matched against the
// printable glyphs; '?' where no glyph is within 4 pixels.
std::vector<std::string> decode_text(const Ppm &p)
{
    const std::string &font = font_8x16();
    std::vector<std::string> rows;
    for (int row = 0; row < 25; row++) {
        std::string line;
        for (int col = 0; col < 80; col++) {
            auto colour = [&](int x, int y) {
                const uint8_t *c = p.at(col * 9 + x, row * 16 + y);
                return c[0] << 16 | c[1] << 8 | c[2];
            };
            std::vector<std::pair<int, int>> counts;
            for (int y = 0; y < 16; y++)
                for (int x = 0; x < 8; x++) {
                    int c = colour(x, y);
                    auto it = std::find_if(counts.begin(), counts.end(), [&](auto &e) { return e.first == c; });
                    if (it == counts.end())
                        counts.push_back({c, 1});
                    else
                        it->second++;
                }
            int bg = std::max_element(counts.begin(), counts.end(),
                                      [](auto &a, auto &b) { return a.second < b.second; })->first;
            int best = 1 << 30, best_char = '?';
            for (int ch = 32; ch < 127; ch++) {
                int dist = 0;
                for (int y = 0; y < 16; y++) {
                    int bits = 0;
                    for (int x = 0; x < 8; x++)
                        bits |= (colour(x, y) != bg) << (7 - x);
                    dist += __builtin_popcount(bits ^ (uint8_t)font[ch * 16 + y]);
                }
                if (dist < best)
                    best = dist, best_char = ch;
            }
            line += best <= 4 ? (char)best_char : '?';
        }
        rows.push_back(line);
    }
    return rows;
}

std::string joined(const std::vector<std::string> &rows)
{
    std::string s;
    for (auto &r : rows)
        s += r.substr(0, r.find_last_not_of(' ') + 1) + "\n";
    return s;
}

struct BannerCase {
    const char *program;
    std::vector<std::string> args;
    const char *adapter;   // the VGA BIOS's line about the adapter
};

void PrintTo(const BannerCase &c, std::ostream *os)
{
    *os << c.program << " " << testing::PrintToString(c.args);
}

class BiosBanner : public ::testing::TestWithParam<BannerCase> {};

TEST_P(BiosBanner, DumpShowsThePostText)
{
    const BannerCase &c = GetParam();
    ASSERT_FALSE(font_8x16().empty()) << "no console-data font: run scripts/setup.sh";
    std::vector<std::string> args = c.args;
    for (const char *a : {"-nographic", "-boot", "menu=on"})
        args.push_back(a);
    MonitoredGuest g(c.program, args);
    ASSERT_TRUE(g.connected()) << g.error_output();
    // The BIOS has written its last line once the boot menu is offered. A
    // dump asked for before it sets its mode is the blank power-on surface:
    // ask again.
    std::string text = "\n";
    int dumps = 0;
    for (int i = 0; i < 60; i++, usleep(250000)) {
        Ppm p = g.screendump(2.0);
        if (p.empty() || (p.width == 640 && p.height == 480))
            continue;
        dumps++;
        ASSERT_EQ(p.width, 720);
        ASSERT_EQ(p.height, 400);
        text = "\n" + joined(decode_text(p));
        if (text.find("\nPress F12 for boot menu.") != std::string::npos)
            break;
    }
    ASSERT_GT(dumps, 0) << "no dump";
    // Whole rows ('\n' at both ends), but for the first, which starts with a name.
    for (const char *line : {"\nThis VGA/VBE Bios is released under the GNU LGPL\n", "\nPlease visit :\n",
                             "\nOptions: apmbios pcibios pnpbios eltorito rombios32\n", c.adapter})
        EXPECT_NE(text.find(line), std::string::npos) << line << " not in\n" << text;
}

// Without -boot menu=on the BIOS goes straight on to its boot devices
// instead of waiting seconds for F12.
TEST(BiosBootMenu, OffByDefault)
{
    ASSERT_FALSE(font_8x16().empty()) << "no console-data font: run scripts/setup.sh";
    MonitoredGuest g("vexa-pc32", {"-nographic"});
    ASSERT_TRUE(g.connected()) << g.error_output();
    std::string text;
    for (int i = 0; i < 60 && text.find("\nFATAL: No bootable device.") == std::string::npos; i++, usleep(250000)) {
        Ppm p = g.screendump(2.0);
        if (!p.empty() && p.width == 720)
            text = "\n" + joined(decode_text(p));
    }
    EXPECT_NE(text.find("\nFATAL: No bootable device."), std::string::npos) << text;
    EXPECT_EQ(text.find("F12"), std::string::npos) << text;
}

// Stopped before the first instruction, the adapter has no mode and draws
// nothing: the dump is still written at once, from the power-on surface.
TEST(ScreenDump, StoppedAtStartIsWritten)
{
    MonitoredGuest g("vexa-pc32", {"-S", "-nographic"});
    ASSERT_TRUE(g.connected()) << g.error_output();
    Ppm p = g.screendump(5.0);
    EXPECT_EQ(p.width, 640);
    EXPECT_EQ(p.height, 480);
}

const char *const std_vga = " VBE Display Adapter enabled\n";
const char *const cirrus = "\ncirrus-compatible VGA is detected\n";

INSTANTIATE_TEST_SUITE_P(
    Adapters, BiosBanner,
    ::testing::Values(BannerCase{"vexa-pc32", {"-vga", "std"}, std_vga}, BannerCase{"vexa-pc64", {"-vga", "std"}, std_vga},
                      BannerCase{"vexa-pc32", {"-vga", "std", "-M", "isapc"}, std_vga},
                      BannerCase{"vexa-pc32", {}, cirrus}, BannerCase{"vexa-pc64", {}, cirrus},
                      BannerCase{"vexa-pc32", {"-M", "isapc"}, cirrus},
                      BannerCase{"vexa-pc32", {"-vga", "vmware"}, std_vga},
                      BannerCase{"vexa-pc64", {"-vga", "vmware"}, std_vga}),
    [](const auto &info) {
        std::string n = std::string(info.param.program).substr(5) + (info.param.args.empty() ? "Cirrus" : "");
        for (auto &a : info.param.args)
            if (a[0] != '-')
                n += a;
        return n;
    });

std::string guest_file(const std::string &name)
{
    return std::string(VEXA_SOURCE_DIR) + "/.deps/guest/" + name;
}

// The colour of the frame buffer tests' 16-bit (5:6:5) pattern at x, y.
uint16_t pattern_pixel(int x, int y)
{
    return (uint16_t)((x * 0x9e37 + y * 0x79b9) ^ (x * y));
}

// The initramfs of the frame buffer tests: the kit's busybox and cirrusfb,
// fbdev_pattern_init.sh as /init and the 640x480 pattern as /pattern. Made
// once a run; empty when the kit is missing.
const std::string &fb_initramfs()
{
    static std::string image = [] {
        std::string busybox = guest_file("pkg-busybox-i386/bin/busybox"), mods = guest_file("fb-modules-pc32");
        if (access(busybox.c_str(), R_OK) || access((mods + "/fb/cirrusfb.ko").c_str(), R_OK))
            return std::string();
        std::string dir = make_temp_dir();
        std::string tree = dir + "/tree", out = dir + "/fb.img";
        if (run_program("/bin/mkdir", {tree}).status)
            return std::string();
        std::string pattern;
        for (int y = 0; y < 480; y++)
            for (int x = 0; x < 640; x++) {
                uint16_t v = pattern_pixel(x, y);
                pattern += (char)(v & 0xff);
                pattern += (char)(v >> 8);
            }
        std::ofstream(tree + "/pattern", std::ios::binary) << pattern;
        RunResult r = run_program("/usr/bin/python3",
                                  {std::string(VEXA_SOURCE_DIR) + "/scripts/make_initramfs.py", busybox, out, "--init",
                                   std::string(VEXA_SOURCE_DIR) + "/tests/guests/fbdev_pattern_init.sh", "--tree", mods,
                                   "--tree", tree});
        return r.status == 0 ? out : std::string();
    }();
    return image;
}

// Debian's 686 kernel with the frame buffer initramfs.
std::unique_ptr<MonitoredGuest> boot(const std::string &program, std::vector<std::string> args,
                                     const std::string &append)
{
    std::string kernel = guest_file("vmlinuz-pc32");
    EXPECT_EQ(access(kernel.c_str(), R_OK), 0) << kernel << ": run scripts/fetch_guest.sh";
    EXPECT_FALSE(fb_initramfs().empty()) << "no busybox or cirrusfb: run scripts/fetch_guest.sh";
    if (fb_initramfs().empty())
        return nullptr;
    args.insert(args.end(), {"-nographic", "-kernel", kernel, "-initrd", fb_initramfs(), "-append",
                             "console=ttyS0 quiet vt.global_cursor_default=0 " + append});
    auto g = std::make_unique<MonitoredGuest>(program, args);
    EXPECT_TRUE(g->connected());
    return g;
}

// The dump once the guest's /init has drawn, and the serial output in *serial.
Ppm dump_when_drawn(MonitoredGuest *g, std::string *serial)
{
    if (!g)
        return Ppm();
    bool drawn = g->wait_serial("vexa: drawn", 90);
    *serial = g->serial();
    EXPECT_TRUE(drawn) << serial->substr(serial->size() > 3000 ? serial->size() - 3000 : 0);
    return drawn ? g->screendump() : Ppm();
}

struct FbCase {
    const char *name;
    const char *program;
    std::vector<std::string> args;
    const char *append;
    const char *fb;   // what the guest reports of /dev/fb0
};

void PrintTo(const FbCase &c, std::ostream *os)
{
    *os << c.program << " " << testing::PrintToString(c.args) << " " << c.append;
}

class LinuxFrameBuffer : public ::testing::TestWithParam<FbCase> {};

// The pattern written to /dev/fb0 is the dump, each 5:6:5 field scaled to 8
// bits by the PPM rule (value * 256 / (maximum + 1)).
TEST_P(LinuxFrameBuffer, PatternWrittenToDevFb0IsTheDump)
{
    const FbCase &c = GetParam();
    std::string serial;
    Ppm p = dump_when_drawn(boot(c.program, c.args, c.append).get(), &serial);
    EXPECT_NE(serial.find(std::string("vexa: fb ") + c.fb + "\r\n"), std::string::npos) << serial;
    EXPECT_EQ(serial.find("failed"), std::string::npos) << serial;
    ASSERT_FALSE(p.empty());
    ASSERT_EQ(p.width, 640);
    ASSERT_EQ(p.height, 480);
    int wrong = 0;
    for (int y = 0; y < 480; y++)
        for (int x = 0; x < 640; x++) {
            uint16_t v = pattern_pixel(x, y);
            const uint8_t *got = p.at(x, y);
            uint8_t want[3] = {(uint8_t)((v >> 11) << 3), (uint8_t)(((v >> 5) & 63) << 2), (uint8_t)((v & 31) << 3)};
            if (memcmp(got, want, 3) && wrong++ < 5)
                ADD_FAILURE() << "pixel " << x << "," << y << ": " << (int)got[0] << " " << (int)got[1] << " "
                              << (int)got[2] << ", want " << (int)want[0] << " " << (int)want[1] << " " << (int)want[2];
        }
    EXPECT_EQ(wrong, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Drivers, LinuxFrameBuffer,
    ::testing::Values(FbCase{"pc32StdVesa", "vexa-pc32", {"-vga", "std"}, "vga=0x311", "VESA VGA,640,480,16,1280"},
                      FbCase{"pc64StdVesa", "vexa-pc64", {"-vga", "std"}, "vga=0x311", "VESA VGA,640,480,16,1280"},
                      FbCase{"pc32CirrusVesa", "vexa-pc32", {}, "vga=0x311", "VESA VGA,640,480,16,1280"},
                      FbCase{"pc32Cirrusfb", "vexa-pc32", {}, "vexa.fb=cirrus vexa.fbopt=mode_option=640x480-16",
                             "CL Picasso4,640,480,16,1280"}),
    [](const auto &info) { return std::string(info.param.name); });

// The console on cirrusfb drawn through the blitter (fills, copies, expanded
// glyphs) is the one its own drawing code makes with noaccel=1.
TEST(LinuxFrameBufferConsole, CirrusBlitterDrawsWhatTheDriverDrawsWithoutIt)
{
    std::string serial;
    const std::string append = "vexa.console vexa.fb=cirrus vexa.fbopt=mode_option=640x480-16";
    auto with = boot("vexa-pc32", {}, append), without = boot("vexa-pc32", {}, append + ",noaccel=1");
    Ppm accel = dump_when_drawn(with.get(), &serial);
    ASSERT_FALSE(accel.empty());
    Ppm plain = dump_when_drawn(without.get(), &serial);
    ASSERT_FALSE(plain.empty());
    ASSERT_EQ(accel.width, 640);
    ASSERT_EQ(accel.height, 480);
    ASSERT_EQ(plain.width, 640);
    // Text in several colours, not a blank screen.
    std::set<int> colours;
    int lit = 0;
    for (size_t i = 0; i < accel.rgb.size(); i += 3) {
        int c = accel.rgb[i] << 16 | accel.rgb[i + 1] << 8 | accel.rgb[i + 2];
        colours.insert(c);
        lit += c != 0;
    }
    EXPECT_GE(colours.size(), 8u);
    EXPECT_GT(lit, 20000);
    int differ = 0, first = -1;
    for (size_t i = 0; i < accel.rgb.size(); i += 3)
        if (memcmp(&accel.rgb[i], &plain.rgb[i], 3) && differ++ == 0)
            first = (int)(i / 3);
    EXPECT_EQ(differ, 0) << "first at " << first % 640 << "," << first / 640;
}

// The VMware SVGA test ROM with the checksum that makes its bytes add up to 0,
// in DIR; empty when the build has none.
std::string svga_rom(const std::string &dir)
{
    std::ifstream in(std::string(VEXA_GUEST_DIR) + "/svga_fifo_rom.bin", std::ios::binary);
    std::string rom((std::istreambuf_iterator<char>(in)), {});
    if (rom.empty() || rom.size() % 512)
        return "";
    uint8_t sum = 0;
    for (size_t i = 0; i + 1 < rom.size(); i++)
        sum = (uint8_t)(sum + (uint8_t)rom[i]);
    rom.back() = (char)(uint8_t)-sum;
    std::string path = dir + "/svga.rom";
    std::ofstream(path, std::ios::binary) << rom;
    return path;
}

// What svga_fifo_rom draws through the FIFO: red, with a green box at
// 100,50 and its copy at 400,300, both 200x100.
void expect_fifo_picture(const Ppm &p)
{
    ASSERT_EQ(p.width, 640);
    ASSERT_EQ(p.height, 480);
    auto green = [](int x, int y) {
        return (x >= 100 && x < 300 && y >= 50 && y < 150) || (x >= 400 && x < 600 && y >= 300 && y < 400);
    };
    long wrong = 0;
    for (int y = 0; y < 480; y++)
        for (int x = 0; x < 640; x++) {
            const uint8_t *c = p.at(x, y);
            bool g = green(x, y);
            wrong += c[0] != (g ? 0 : 255) || c[1] != (g ? 255 : 0) || c[2] != 0;
        }
    EXPECT_EQ(wrong, 0);
}

// VMware SVGA with no display refreshing (-nographic): a guest that enables
// 640x480 reads the size back at once, its FIFO drawing with one SYNC is in
// the dump, and after it turns SVGA off (and sets text mode 3 again) the
// dump is the VGA's 720x400 text screen.
TEST(VmwareSvgaDump, FifoDrawingWithoutRefreshThenTextAfterDisable)
{
    for (const char *program : {"vexa-pc32", "vexa-pc64"}) {
        SCOPED_TRACE(program);
        std::string rom = svga_rom(make_temp_dir());
        ASSERT_FALSE(rom.empty());
        MonitoredGuest g(program, {"-nographic", "-vga", "vmware", "-option-rom", rom});
        ASSERT_TRUE(g.connected()) << g.error_output();
        ASSERT_TRUE(g.wait_serial("ON", 60)) << g.serial();
        std::string out = g.serial();
        size_t at = out.find("SVG");
        ASSERT_NE(at, std::string::npos) << out;
        EXPECT_EQ(out.substr(at, 11), std::string("SVG\x80\x02\xe0\x01" "B\0ON", 11));
        expect_fifo_picture(g.screendump());

        g.command("sendkey a");
        ASSERT_TRUE(g.wait_serial("TXT", 30)) << g.serial();
        Ppm p = g.screendump();
        EXPECT_EQ(p.width, 720);
        EXPECT_EQ(p.height, 400);
        if (!font_8x16().empty() && p.width == 720 && p.height == 400) {
            EXPECT_EQ(decode_text(p)[0].substr(0, 15), "SVGA MODE LEFT ");
        }
    }
}

} // namespace
