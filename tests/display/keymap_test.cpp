// Keyboard layouts: the reader on small fixtures, and our en-us layout
// against the keysyms an X server puts on a US keyboard.
#include "display/keymap.h"
#include "runtime/settings.h"
#include "tests/support/test_support.h"
#include "tests/support/x_server.h"

#include <gtest/gtest.h>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The fixture points the global data_dir at a temporary directory with a keymaps folder,
// layout_file writes layouts there, and keymap_load reads them back by name for the lookups to
// check. Warnings go to stderr, so tests that expect one capture it around the call. The last test
// needs no fixture: it loads the real en-us layout and compares it key by key with the table that
// xmodmap prints for a running X server.
class KeymapTest : public ::testing::Test {
protected:
    // data_dir points into this string from SetUp to TearDown, so it must not change or go away in
    // between.
    std::string dir;
    const char *saved_data_dir = nullptr;
    void SetUp() override
    {
        dir = make_temp_dir();
        mkdir((dir + "/keymaps").c_str(), 0755);
        saved_data_dir = data_dir;
        data_dir = dir.c_str();
    }
    // The global goes back before dir is destroyed; otherwise it would point at freed memory in
    // later tests.
    void TearDown() override { data_dir = saved_data_dir; }
    void layout_file(const std::string &name, const std::string &text)
    {
        // The stream is a temporary that closes at the end of the statement, so the text is on
        // disk before keymap_load opens the file.
        std::ofstream(dir + "/keymaps/" + name) << text;
    }
};

int count_of(const std::string &text, const std::string &what)
{
    int n = 0;
    // The search resumes one character after each hit, so overlapping matches count too: "aa" is
    // found twice in "aaa".
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1))
        n++;
    return n;
}

} // namespace

TEST_F(KeymapTest, IncludedLayoutsAreOverriddenAndKeypadLinesMakeRanges)
{
    layout_file("common", "a 0x1e\nb 0x30\nUp 0xc8\n");
    // The include comes before the file's own line for a, so the later 0x10 replaces 0x1e. The
    // unknown key, the one-word line and the blank line must be passed over without losing Escape
    // at the end.
    layout_file("mine", "# a comment line\nmap 0x409\ninclude common\na 0x10\n"
                        "KP_1 0x4f numlock\nKP_2 0x50 numlock\nKP_4 075 numlock\n"
                        "nosuchkey 0x11\nlonely\n\nEscape 1\n");
    KeyLayout *k = keymap_load(vnc_key_names, "mine");
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(keymap_lookup_scancode(k, 'a'), 0x10);
    EXPECT_EQ(keymap_lookup_scancode(k, 'b'), 0x30);
    EXPECT_EQ(keymap_lookup_scancode(k, 0xFF52), 0xC8);     // Up, above 511
    EXPECT_EQ(keymap_lookup_scancode(k, 0xFF1B), 1);
    // The leading zero makes the number octal: 7 * 8 + 5 = 61, or 0x3D.
    EXPECT_EQ(keymap_lookup_scancode(k, 0xFFB4), 075);       // octal
    EXPECT_EQ(keymap_lookup_scancode(k, 0xFF00), 0);         // silently none

    ASSERT_NE(k->keypad_ranges, nullptr);
    // 0x4F and 0x50 share one range; 075 = 0x3D stands alone.
    int ranges = 0;
    for (KeyRange *r = k->keypad_ranges; r; r = r->next)
        ranges++;
    EXPECT_EQ(ranges, 2);
    EXPECT_TRUE(keymap_is_keypad_code(k, 0x4F));
    EXPECT_TRUE(keymap_is_keypad_code(k, 0x50));
    EXPECT_FALSE(keymap_is_keypad_code(k, 0x51));
    EXPECT_TRUE(keymap_is_numlock_sym(k, 0xFFB1));
    EXPECT_TRUE(keymap_is_numlock_sym(k, 0xFFB2));
    // KP_3 has no line in the layout, so the numlock mark does not spread to neighbours of listed
    // keys.
    EXPECT_FALSE(keymap_is_numlock_sym(k, 0xFFB3));

    testing::internal::CaptureStderr();
    // Only the lower-case a is in the file and the lookup does not fold case, so it returns 0 and
    // warns with the keysym in decimal.
    EXPECT_EQ(keymap_lookup_scancode(k, 'A'), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Warning: no scancode found for keysym 65\n");

    // The same file with SDL key values: Up is a direct code.
    KeyLayout *s = keymap_load(sdl_key_names, "mine");
    ASSERT_NE(s, nullptr);
    // SDL numbers Up as 273, which fits the direct table of values up to 511, so nothing goes to
    // the extra table.
    EXPECT_EQ(s->direct_codes[273], 0xC8);
    EXPECT_EQ(s->extra_count, 0);
}

TEST_F(KeymapTest, MissingFilesIncludeLoopsAndAFullExtraTable)
{
    testing::internal::CaptureStderr();
    EXPECT_EQ(keymap_load(vnc_key_names, "nope"), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Could not read keymap file: 'nope'\n");

    // A missing include is reported, but reading goes on with the next line and the load still
    // succeeds.
    layout_file("partial", "include gone\nc 0x2e\n");
    testing::internal::CaptureStderr();
    KeyLayout *p = keymap_load(vnc_key_names, "partial");
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Could not read keymap file: 'gone'"),
              std::string::npos);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(keymap_lookup_scancode(p, 'c'), 0x2E);

    // The file includes itself, so only the nesting limit ends the recursion. The line after the
    // include must still be read.
    layout_file("loop", "include loop\nd 0x20\n");
    testing::internal::CaptureStderr();
    KeyLayout *l = keymap_load(vnc_key_names, "loop");
    EXPECT_NE(testing::internal::GetCapturedStderr().find("nested too deeply"), std::string::npos);
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(keymap_lookup_scancode(l, 'd'), 0x20);

    // A name with a slash is a path of its own.
    std::string path = dir + "/elsewhere";
    std::ofstream(path) << "e 0x12\n";
    KeyLayout *e = keymap_load(vnc_key_names, path.c_str());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(keymap_lookup_scancode(e, 'e'), 0x12);

    // Keysyms above 511 fill 256 entries; the first line of a keysym wins.
    std::string many = "Up 0xc8\n";
    // With the first line there are 261 entries for Up. 256 fit and the other five each give one
    // warning.
    for (int i = 0; i < 260; i++)
        many += "Up 0x" + std::to_string(i % 10 + 10) + "\n";
    layout_file("many", many);
    testing::internal::CaptureStderr();
    KeyLayout *m = keymap_load(vnc_key_names, "many");
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->extra_count, 256);
    // In the extra table the earliest entry is found first, unlike the direct table, where a later
    // line replaces an earlier one.
    EXPECT_EQ(keymap_lookup_scancode(m, 0xFF52), 0xC8);
    EXPECT_EQ(count_of(err, "Warning: Could not assign keysym Up (0xff52) because of memory constraints.\n"), 5);
}

namespace {

// Collects the standard output of a shell command. A failed popen and a silent command both give
// an empty string, so callers look for text they expect.
std::string run_output(const std::string &cmd)
{
    std::string out;
    FILE *f = popen(cmd.c_str(), "r");
    if (!f)
        return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
        out.append(buf, n);
    pclose(f);
    return out;
}

// PC scancodes of the X server's evdev key codes from 97 on (0xE0 keys have
// bit 7 set); below 97 a key code is the scancode + 8.
const uint8_t evdev_from_97[] = {
    0x00, 0x00, 0x00, 0x79, 0x70, 0x7B, 0x00, 0x9C, 0x9D, 0xB5, 0xB7, 0xB8, 0x00,
    0xC7, 0xC8, 0xC9, 0xCB, 0xCD, 0xCF, 0xD0, 0xD1, 0xD2, 0xD3, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF1, 0xF2, 0x7D, 0xDB, 0xDC, 0xDD,
};

// Keeps the comparison to keys that have one scancode on a US 104-key keyboard; other key codes in
// the server's table are ignored.
bool on_us_104_keyboard(int keycode)
{
    // Print (107) and Pause (127) send sequences of their own.
    if (keycode >= 9 && keycode <= 91)
        return true;
    for (int k : {95, 96, 104, 105, 106, 108, 133, 134, 135})
        if (keycode == k)
            return true;
    return keycode >= 110 && keycode <= 119;
}

} // namespace

TEST(KeymapX11, EnUsGivesEachUsKeysKeysymsItsScancode)
{
    // The && prints the xmodmap path only when Xvfb was found as well, so one search covers both
    // programs.
    if (run_output("command -v Xvfb && command -v xmodmap").find("xmodmap") == std::string::npos)
        GTEST_SKIP() << "Xvfb or xmodmap missing: run scripts/setup.sh";
    XServer x;
    ASSERT_TRUE(x.ok()) << "Xvfb did not start";
    std::string table = run_output("xmodmap -display " + x.display() + " -pk");
    ASSERT_NE(table.find("KeyCode"), std::string::npos) << table;

    const char *saved = data_dir;
    // The global is changed for the load alone and put back before the assertion, so a failed load
    // does not leave it altered.
    data_dir = VEXA_BUILD_DIR;      // its keymaps link points at our layouts
    KeyLayout *k = keymap_load(vnc_key_names, "en-us");
    data_dir = saved;
    ASSERT_NE(k, nullptr);

    std::map<int, bool> named;
    // The table ends with an entry whose name is null. Keysyms without a name here cannot be
    // written in a layout, so they are skipped below.
    for (const KeysymName *n = vnc_key_names; n->name; n++)
        named[n->keysym] = true;

    std::istringstream lines(table);
    std::string line, wrong;
    int checked = 0;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        int keycode;
        // Heading lines do not begin with a number, so reading the key code fails and they drop
        // out here.
        if (!(words >> keycode) || !on_us_104_keyboard(keycode))
            continue;
        // Key code 38 gives 38 - 8 = 30 = 0x1E; key code 111 takes entry 14 of the table, 0xC8.
        int expected = keycode < 97 ? keycode - 8 : evdev_from_97[keycode - 97];
        std::string w;
        while (words >> w) {
            // Each keysym is printed in hex followed by its name in parentheses; only the hex
            // words are used.
            if (w.rfind("0x", 0) != 0)
                continue;
            int sym = (int)strtol(w.c_str(), nullptr, 16);
            // The shifted level of a letter key holds the capital, which the layout does not list,
            // so 0x41 is looked up as 0x61.
            if (sym >= 'A' && sym <= 'Z')
                sym += 'a' - 'A';
            if (!sym || !named.count(sym))
                continue;
            checked++;
            // A missing keysym makes the lookup print a warning. It is swallowed here because the
            // mismatch is reported below with the key code.
            testing::internal::CaptureStderr();
            int got = keymap_lookup_scancode(k, sym);
            testing::internal::GetCapturedStderr();
            if (got != expected) {
                char msg[96];
                snprintf(msg, sizeof(msg), "key %d keysym 0x%x: 0x%x, wanted 0x%x\n", keycode, sym, got,
                         expected);
                // Mismatches are gathered so that one run lists them all.
                wrong += msg;
            }
        }
    }
    // Without this floor, a table that parsed to almost nothing would leave wrong empty and the
    // test would pass.
    EXPECT_GT(checked, 200);
    EXPECT_EQ(wrong, "");
}
