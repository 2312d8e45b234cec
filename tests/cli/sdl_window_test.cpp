// The SDL window as a user meets it: under Xvfb, keys typed with xdotool
// reach the guest's keyboard controller as set-1 bytes (an option ROM
// copies them to COM1), the grab combination shows in the title, and a
// console hot key sends the guest nothing; without X the dummy driver runs.
#include "tests/support/test_support.h"

#include <gtest/gtest.h>
#include <cstdlib>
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

} // namespace

TEST(SdlWindow, KeysGrabAndHotKeysUnderXvfb)
{
    if (access("/usr/bin/xvfb-run", X_OK) || access("/usr/bin/xdotool", X_OK))
        GTEST_SKIP() << "xvfb-run or xdotool missing";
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
    RunResult r = run_program("/usr/bin/xvfb-run", {"-a", "sh", script}, 40.0);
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
