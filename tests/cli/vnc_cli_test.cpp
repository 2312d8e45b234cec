// The VNC server of the real program met by Debian's VNC clients over
// loopback: a gvnccapture picture equals the monitor's screendump, and so do
// vncsnapshot's raw, hextile and zlib captures; a password set from the
// monitor lets a tigervncpasswd file in and keeps a wrong one out; keys and
// drags typed into xtigervncviewer under Xvfb reach a nasm guest's keyboard
// controller; a protocol error and "info vnc" as a user sees them.
#include "tests/support/guest_run.h"
#include "tests/support/x_server.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

bool have(const char *tool)
{
    return access(tool, X_OK) == 0;
}

// Reads until the text holds marker or the time is up.
std::string read_until(int fd, const std::string &marker, double seconds = 5.0)
{
    // Gives back whatever came, with or without the marker, so callers check the text themselves.
    // Bytes that arrive in the same read after the marker are included and so are gone from the
    // descriptor; read_exact is for binary messages that must not be overrun. A negative fd is
    // ignored by poll, which makes this wait out the time and return an empty string.
    std::string got;
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (got.find(marker) == std::string::npos && std::chrono::steady_clock::now() < end) {
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0)
            continue;
        char buf[65536];
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n <= 0)
            break;
        got.append(buf, (size_t)n);
    }
    return got;
}

// The program on a VNC display with an option ROM that draws a picture and
// then reports the keyboard controller's bytes on COM1; the monitor on TCP.
struct VncVm {
    // While pid and mon are still -1, ready() is false and the destructor has nothing to kill or
    // close, which is the state an unusable ROM leaves behind.
    pid_t pid = -1;
    int port = 0;               // the VNC port
    int mon = -1;
    std::string dir, com1, out;
    std::string ready_marker;
    std::string eol = "\n";    // what ends a line sent to the monitor

    // Returns only after the monitor's first prompt and the ROM's marker have been seen or their
    // waits have run out. It reports no failure itself, so a test has to assert ready() before it
    // uses the object.
    explicit VncVm(const std::string &vnc_options = "", const std::string &rom_name = "vnc_screen_rom.bin",
                   const std::string &ready_text = "SCR", const std::string &program = "vexa-pc32",
                   const std::vector<std::string> &extra = {}, const std::string &monitor_kind = "tcp")
    {
        ready_marker = ready_text;
        dir = make_temp_dir();
        com1 = dir + "/com1";
        out = dir + "/stdout";
        std::vector<uint8_t> rom;
        {
            std::string bytes = read_file(std::string(VEXA_GUEST_DIR) + "/" + rom_name);
            rom.assign(bytes.begin(), bytes.end());
        }
        if (rom.empty() || rom.size() % 512)
            return;
        // The last byte is set so that the bytes add up to 0 modulo 256, as a BIOS expects of an
        // option ROM: if the others sum to 0xf0, it becomes 0x10 and the total is 0x100, whose low
        // byte is 0. What the file held there is overwritten.
        uint8_t sum = 0;
        for (size_t i = 0; i + 1 < rom.size(); i++)
            sum = (uint8_t)(sum + rom[i]);
        rom.back() = (uint8_t)-sum;
        std::string rom_path = dir + "/screen.rom";
        std::ofstream(rom_path, std::ios::binary).write((const char *)rom.data(), (std::streamsize)rom.size());

        port = free_port();
        int mon_port = free_port();
        std::vector<std::string> args = {
            "-vnc", "127.0.0.1:" + std::to_string(port - 5900) + vnc_options,
            "-serial", "file:" + com1, "-option-rom", rom_path,
            "-monitor", monitor_kind + ":127.0.0.1:" + std::to_string(mon_port) + ",server,nowait"};
        args.insert(args.end(), extra.begin(), extra.end());
        pid = fork();
        if (pid == 0) {
            int null_fd = open("/dev/null", O_RDWR);
            int out_fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(null_fd, 0);
            dup2(out_fd, 1);
            dup2(out_fd, 2);
            std::string path = program_path(program);
            std::vector<char *> argv{const_cast<char *>(path.c_str())};
            for (auto &a : args)
                argv.push_back(const_cast<char *>(a.c_str()));
            argv.push_back(nullptr);
            execv(path.c_str(), argv.data());
            _exit(127);
        }
        // waitpid with WNOHANG gives 0 while the child runs, so an early exit ends the wait at
        // once instead of after 200 tries of 25 ms, about 5 s.
        for (int i = 0; i < 200 && mon < 0 && waitpid(pid, nullptr, WNOHANG) == 0; i++) {
            mon = connect_loopback(mon_port);
            if (mon < 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        // Takes the greeting and the first prompt off the connection; left there, that prompt
        // would end the first monitor() call before its answer.
        read_until(mon, "(vexa) ");
        for (int i = 0; i < 200 && read_file(com1).find(ready_marker) == std::string::npos; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    ~VncVm()
    {
        if (mon >= 0)
            close(mon);
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    bool ready() { return mon >= 0 && read_file(com1).find(ready_marker) != std::string::npos; }
    // A monitor command's output, without the echo of the line.
    std::string monitor(const std::string &line, const std::string &prompt_text = "(vexa) ")
    {
        // A reply to info vnc might be "info vnc\r\nServer: disabled\r\n(vexa) ": cutting through
        // the first newline drops the echo, cutting at the last "(vexa) " drops the prompt, and
        // removing the carriage returns leaves "Server: disabled\n". With another prompt_text,
        // such as "Password: ", that text stays in the result, because only the normal prompt is
        // cut.
        std::string cmd = line + eol;
        if (write(mon, cmd.data(), cmd.size()) != (ssize_t)cmd.size())
            return "";
        std::string got = read_until(mon, prompt_text);
        size_t nl = got.find('\n');
        got = nl == std::string::npos ? got : got.substr(nl + 1);
        size_t prompt = got.rfind("(vexa) ");
        got = prompt == std::string::npos ? got : got.substr(0, prompt);
        std::string plain;
        for (char c : got)
            if (c != '\r')
                plain += c;
        return plain;
    }
    std::string display() { return "127.0.0.1:" + std::to_string(port - 5900); }
};

// "compare -metric AE" with a fuzz: the number of differing pixels, -1 on failure.
long differing_pixels(const std::string &a, const std::string &b, const char *fuzz = "0%")
{
    // compare prints the count on standard error and exits with 1 for images that merely differ,
    // so the text is used and not the status. An error message that does not begin with a digit
    // gives -1.
    RunResult r = run_program("/usr/bin/compare", {"-metric", "AE", "-fuzz", fuzz, a, b, "null:"}, 20.0);
    if (r.err.empty() || !isdigit((unsigned char)r.err[0]))
        return -1;
    return atol(r.err.c_str());
}

} // namespace

TEST(VncCli, CapturesEqualTheScreendump)
{
    if (!have("/usr/bin/gvnccapture") || !have("/usr/bin/vncsnapshot") || !have("/usr/bin/compare"))
        GTEST_SKIP() << "gvnccapture, vncsnapshot or compare missing: run scripts/setup.sh";
    VncVm vm;
    ASSERT_TRUE(vm.ready()) << read_file(vm.out);
    std::string dump = vm.dir + "/dump.ppm";
    EXPECT_EQ(vm.monitor("screendump " + dump), "");
    std::string png = vm.dir + "/gvnc.png";
    RunResult g = run_program("/usr/bin/gvnccapture", {"-q", vm.display(), png}, 20.0);
    ASSERT_EQ(g.status, 0) << g.out << g.err;
    EXPECT_EQ(differing_pixels(dump, png), 0);

    // vncsnapshot speaks 3.3 and writes JPEG: equal within the JPEG's error.
    struct Case {
        const char *encoding, *level;
    } cases[] = {{"raw", "0"}, {"hextile", "0"}, {"hextile", "9"}, {"zlib", "0"}, {"zlib", "9"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.encoding) + " level " + c.level);
        std::string jpg = vm.dir + "/" + c.encoding + c.level + ".jpg";
        RunResult s = run_program("/usr/bin/vncsnapshot", {"-quiet", "-encodings", c.encoding, "-compresslevel",
                                                           c.level, vm.display(), jpg}, 20.0);
        ASSERT_EQ(s.status, 0) << s.out << s.err;
        long diff = differing_pixels(dump, jpg, "10%");
        EXPECT_GE(diff, 0);
        // 640 * 400 / 200 = 1280, half a percent of the picture's 256000 pixels.
        EXPECT_LT(diff, 640 * 400 / 200) << "pixels beyond the JPEG tolerance";
    }
}

TEST(VncCli, PasswordFromTheMonitor)
{
    if (!have("/usr/bin/vncsnapshot") || !have("/usr/bin/tigervncpasswd"))
        GTEST_SKIP() << "vncsnapshot or tigervncpasswd missing: run scripts/setup.sh";
    VncVm vm(",password");
    ASSERT_TRUE(vm.ready()) << read_file(vm.out);
    EXPECT_EQ(vm.monitor("change vnc password secret12more"), "");   // 12 characters: the first 8 count
    EXPECT_EQ(vm.monitor("info vnc").find("        auth: vnc\n") != std::string::npos, true);
    // tigervncpasswd -f turns the password on its standard input into the file format on its
    // standard output. The shell command puts the password in single quotes, so it must not
    // contain a single quote itself.
    auto passwd_file = [&](const std::string &name, const std::string &password) {
        std::string path = vm.dir + "/" + name;
        std::string script = "printf '%s' '" + password + "' | /usr/bin/tigervncpasswd -f > " + path;
        RunResult r = run_program("/bin/sh", {"-c", script}, 10.0);
        EXPECT_EQ(r.status, 0) << r.err;
        return path;
    };
    struct Case {
        const char *password;
        bool accepted;
    } cases[] = {{"secret12", true}, {"secret13", false}, {"Secret12", false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.password);
        std::string file = passwd_file(std::string("pw_") + c.password, c.password);
        std::string jpg = vm.dir + "/pw.jpg";
        // The cases share this file name, so a picture from an accepted login must not remain to
        // make a refused one look successful.
        unlink(jpg.c_str());
        RunResult s = run_program("/usr/bin/vncsnapshot", {"-quiet", "-passwd", file, vm.display(), jpg}, 20.0);
        EXPECT_EQ(s.status == 0 && access(jpg.c_str(), F_OK) == 0, c.accepted) << s.out << s.err;
    }
    // Only the explicit empty argument turns authentication off.
    EXPECT_EQ(vm.monitor("change vnc password \"\""), "");
    EXPECT_NE(vm.monitor("info vnc").find("        auth: none\n"), std::string::npos);
}

// Over telnet every line ends in CR LF: the pair is one line end, so the
// prompt gets the line typed after it; an empty answer keeps the password,
// and what is typed at the prompt never reaches the history.
TEST(VncCli, PasswordPromptOverTelnet)
{
    if (!have("/usr/bin/vncsnapshot") || !have("/usr/bin/tigervncpasswd"))
        GTEST_SKIP() << "vncsnapshot or tigervncpasswd missing: run scripts/setup.sh";
    VncVm vm(",password", "vnc_screen_rom.bin", "SCR", "vexa-pc32", {}, "telnet");
    ASSERT_TRUE(vm.ready()) << read_file(vm.out);
    vm.eol = "\r\n";
    auto auth = [&] {
        std::string info = vm.monitor("info vnc");
        size_t at = info.find("auth: ");
        // "auth: " with its space is 6 characters, so "auth: vnc" yields "vnc". Without that label
        // the whole text comes back and shows up in the failed comparison.
        return at == std::string::npos ? info : info.substr(at + 6, info.find('\n', at) - at - 6);
    };
    auto prompt_answer = [&](const std::string &answer) {
        // The command does not return to the normal prompt until it has an answer, so this call
        // has to wait for "Password: " instead, and the next monitor() call sends the answer as
        // its line.
        EXPECT_EQ(vm.monitor("change vnc password", "Password: "), "Password: ");
        return vm.monitor(answer);
    };
    auto viewer_accepts = [&](const std::string &password) {
        std::string file = vm.dir + "/pw_" + password;
        RunResult r = run_program("/bin/sh", {"-c", "printf '%s' '" + password +
                                                        "' | /usr/bin/tigervncpasswd -f > " + file}, 10.0);
        EXPECT_EQ(r.status, 0) << r.err;
        std::string jpg = vm.dir + "/pw.jpg";
        unlink(jpg.c_str());
        RunResult s = run_program("/usr/bin/vncsnapshot", {"-quiet", "-passwd", file, vm.display(), jpg}, 20.0);
        return s.status == 0 && access(jpg.c_str(), F_OK) == 0;
    };

    EXPECT_EQ(vm.monitor("change vnc password oldpass1"), "");
    EXPECT_EQ(auth(), "vnc");
    // The answer is the next line, and it becomes the password.
    EXPECT_EQ(prompt_answer("newpass1"), "");
    EXPECT_EQ(auth(), "vnc");
    EXPECT_TRUE(viewer_accepts("newpass1"));
    EXPECT_FALSE(viewer_accepts("oldpass1"));
    // An empty answer keeps it, and says so.
    EXPECT_EQ(prompt_answer(""), "empty answer: VNC password unchanged (change vnc password \"\" removes it)\n");
    EXPECT_EQ(auth(), "vnc");
    EXPECT_TRUE(viewer_accepts("newpass1"));
    // Walking the history back from the newest line never shows the password.
    std::string ups;
    // Six commands have been entered since the start, so eight presses of the up key reach the
    // oldest even if repeats are kept. It is also where the read stops, so a password kept in a
    // newer entry would have been shown before it.
    for (int i = 0; i < 8; i++)
        ups += "\033[A";
    ASSERT_EQ(write(vm.mon, ups.data(), ups.size()), (ssize_t)ups.size());
    std::string shown = read_until(vm.mon, "change vnc password oldpass1", 5.0);
    EXPECT_NE(shown.find("change vnc password oldpass1"), std::string::npos);
    EXPECT_EQ(shown.find("newpass1"), std::string::npos) << shown;
}

TEST(VncCli, ViewerKeysAndDragsReachTheGuest)
{
    if (!have("/usr/bin/Xvfb") || !have("/usr/bin/xdotool") || !have("/usr/bin/xtigervncviewer"))
        GTEST_SKIP() << "Xvfb, xdotool or xtigervncviewer missing: run scripts/setup.sh";
    VncVm vm;
    ASSERT_TRUE(vm.ready()) << read_file(vm.out);
    std::string script = vm.dir + "/viewer.sh";
    XServer x;
    ASSERT_TRUE(x.ok()) << "Xvfb did not start";
    // The stream is a temporary and is closed at the end of the statement, before sh runs the
    // file. In the script, the double colon makes the number a port and not a display, V is set
    // first so that the trap can run before the viewer has started, and the window is looked for
    // up to 100 times, 0.1 s apart.
    std::ofstream(script)
        << "D=" << vm.dir << "\n"
        << "V=\n"
           "trap 'kill $V 2>/dev/null' EXIT\n"
        << "xtigervncviewer -SecurityTypes None 127.0.0.1::" << vm.port << " > $D/viewer.log 2>&1 &\n"
        << "V=$!\nW=\n"
           "for i in $(seq 100); do W=$(xdotool search --name VEXA | head -1); [ -n \"$W\" ] && break; sleep 0.1; done\n"
           "echo \"window:$(xdotool getwindowname $W)\"\n"
           "xdotool windowactivate --sync $W 2>/dev/null; xdotool windowfocus --sync $W 2>/dev/null\n"
           "sleep 0.5\n"
           "xdotool type --delay 50 aB; sleep 0.2\n"
           "xdotool key KP_Enter Up; sleep 0.2\n"
           "xdotool keydown Control_L; xdotool keydown Alt_L; xdotool key 2; sleep 0.1\n"
           "xdotool keyup Alt_L; xdotool keyup Control_L; sleep 0.2\n"
           "xdotool mousemove 100 100; sleep 0.2; xdotool mousedown 1; sleep 0.2\n"
           "xdotool mousemove 110 90; sleep 0.3; xdotool mouseup 1; sleep 0.5\n"
           "kill $V\n";
    RunResult r = run_program("/bin/sh", {script}, 40.0);
    EXPECT_NE(r.out.find("window:VEXA - TigerVNC"), std::string::npos) << r.out << r.err;
    std::string com = read_file(vm.com1);
    size_t start = com.find("SCR");
    ASSERT_NE(start, std::string::npos);
    std::string keys, mouse;
    // After the marker the guest's bytes are taken in pairs, a tag and a value: 'k' sends the
    // value to the keyboard's text, another tag to the mouse's. A last tag without its value is
    // left out.
    for (size_t i = start + 3; i + 1 < com.size(); i += 2)
        (com[i] == 'k' ? keys : mouse) += com[i + 1];
    auto hex = [](const std::string &s) {
        std::string o;
        char b[4];
        for (unsigned char c : s) {
            snprintf(b, sizeof(b), "%02x ", c);
            o += b;
        }
        return o;
    };
    // A release is the press code with 0x80 added, so 1e 9e is one key down and up, and 2a 30 aa
    // b0 is shift down, B down, shift up, B up.
    std::string k = hex(keys);
    // a; B with the shift; keypad Enter and Up with 0xE0 (the extended key
    // event's scancodes); Ctrl+Alt+2 switches consoles: the guest sees the
    // modifiers pressed and released, never the 2.
    EXPECT_EQ(k, "1e 9e 2a 30 aa b0 e0 1c e0 9c e0 48 e0 c8 1d 38 9d b8 ") << k;
    // The mouse's acknowledgement, then a left-button drag 10 right and 10 up.
    std::string m = hex(mouse);
    EXPECT_EQ(m.substr(0, 3), "fa ") << m;
    // In a PS/2 packet 0x09 is the bit that is always 1 (0x08) plus the left button (0x01),
    // followed by the x and y movement. The pointer goes from 100,100 to 110,90: x grows by 10,
    // and y, which counts upwards here but downwards on the X screen, also gives +10, 0x0a.
    EXPECT_NE(m.find("09 0a 0a "), std::string::npos) << m;
}

TEST(VncCli, ProtocolErrorAndInfoAsAUserSeesThem)
{
    VncVm vm;
    ASSERT_TRUE(vm.ready()) << read_file(vm.out);
    EXPECT_EQ(vm.monitor("info vnc"), "Server:\n     address: 127.0.0.1:" + std::to_string(vm.port) +
                                          "\n        auth: none\nClient: none\n");
    int s = connect_loopback(vm.port);
    ASSERT_GE(s, 0);
    EXPECT_EQ(read_until(s, "\n"), "RFB 003.008\n");
    // The 14 bytes are the 12-byte version line, security type 1 (none) and a ClientInit of 1
    // (shared), sent together without waiting for the server's answer to each step.
    ASSERT_EQ(write(s, "RFB 003.008\n\x01\x01", 14), 14);
    std::string init = read_until(s, "VEXA");
    EXPECT_NE(init.find("VEXA"), std::string::npos);
    sockaddr_in local = {};
    socklen_t len = sizeof(local);
    getsockname(s, (sockaddr *)&local, &len);
    EXPECT_NE(vm.monitor("info vnc").find("Client:\n     address: 127.0.0.1:" + std::to_string(ntohs(local.sin_port)) + "\n"),
              std::string::npos);
    ASSERT_EQ(write(s, "\x01", 1), 1);      // no such message
    std::string rest = read_until(s, "never", 2.0);
    EXPECT_EQ(rest, "") << "closed without a reply";
    close(s);
    for (int i = 0; i < 40 && read_file(vm.out).find("Msg: 1\n") == std::string::npos; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_NE(read_file(vm.out).find("Msg: 1\n"), std::string::npos) << read_file(vm.out);
    EXPECT_EQ(vm.monitor("change vnc none"), "");
    EXPECT_EQ(vm.monitor("info vnc"), "Server: disabled\n");
    EXPECT_EQ(vm.monitor("change vnc unix:/tmp/nowhere"), "could not start VNC server on unix:/tmp/nowhere\n");
}

// Reads exactly n bytes within the time, or fewer when the peer stops.
std::string read_exact(int fd, size_t n, double seconds = 5.0)
{
    std::string got;
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (got.size() < n && std::chrono::steady_clock::now() < end) {
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0)
            continue;
        std::string buf(n - got.size(), '\0');
        ssize_t r = read(fd, &buf[0], buf.size());
        if (r <= 0)
            break;
        got.append(buf, 0, (size_t)r);
    }
    return got;
}

uint32_t be(const std::string &s, size_t at, int bytes)
{
    // Most significant byte first, as RFB sends its numbers: 02 80 gives 2 << 8 | 0x80 = 640. The
    // cast stops bytes above 0x7f from being sign-extended. The caller has to know that at + bytes
    // lies within s.
    uint32_t v = 0;
    for (int i = 0; i < bytes; i++)
        v = v << 8 | (uint8_t)s[at + i];
    return v;
}

// A hand-written viewer drives the guest with two keys, each sent only when a full screen of raw
// pixels has come. The first must bring the mode change and the second the copy, so keys_sent
// tells which stage a rectangle belongs to. Every payload has to be read in full, or the next
// header would be read from the middle of pixel data.
TEST(VncCli, ModeChangeAndCirrusCopyReachAViewer)
{
    VncVm vm("", "cirrus_copy_rom.bin", "ROM");
    ASSERT_TRUE(vm.ready()) << read_file(vm.out);
    int s = connect_loopback(vm.port);
    ASSERT_GE(s, 0);
    ASSERT_EQ(read_exact(s, 12), "RFB 003.008\n");
    ASSERT_EQ(write(s, "RFB 003.008\n\x01\x01", 14), 14);
    // Two bytes offer one security type, four give the security result, and 24 are the fixed part
    // of ServerInit. Within the 30 the width is therefore at 6, the height at 8, the pixel format
    // at 10 and the name's length at 26.
    std::string init = read_exact(s, 2 + 4 + 24);
    ASSERT_EQ(init.size(), 30u);
    read_exact(s, be(init, 26, 4));     // the name
    long screen = (long)be(init, 6, 2) * be(init, 8, 2);
    int bpp = (uint8_t)init[10] / 8;
    // CopyRect, raw, DesktopSize, "WMVi"; the whole screen.
    const char encodings[] = {2, 0, 0, 4, 0, 0, 0, 1, 0, 0, 0, 0, -1, -1, -1, 0x21, 0x57, 0x4d, 0x56, 0x69};
    // Type 3 is a FramebufferUpdateRequest, not incremental, from 0,0 with both sizes 0xffff. It
    // is the only request the test sends.
    const char request[] = {3, 0, 0, 0, 0, 0, -1, -1, -1, -1};
    const char keys[2][8] = {{4, 1, 0, 0, 0, 0, 0, 'a'}, {4, 1, 0, 0, 0, 0, 0, 'b'}};
    ASSERT_EQ(write(s, encodings, sizeof(encodings)), (ssize_t)sizeof(encodings));
    ASSERT_EQ(write(s, request, sizeof(request)), (ssize_t)sizeof(request));
    int keys_sent = 0;
    bool resized = false, reformatted = false, copied = false;
    long raw_area = 0;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!copied && std::chrono::steady_clock::now() < end) {
        // raw_area adds up rectangle areas since the last reset. The second key also waits for
        // resized, because updates of the old mode could reach the old screen size again before
        // the mode changes.
        if (raw_area >= screen && keys_sent < 2 && (keys_sent == 0 || resized)) {
            // The whole screen has come: the guest may go on.
            ASSERT_EQ(write(s, keys[keys_sent], 8), 8);
            keys_sent++;
            raw_area = 0;
        }
        std::string head = read_exact(s, 4, 0.5);
        if (head.size() < 4)
            continue;
        ASSERT_EQ(head[0], 0) << "a FramebufferUpdate";
        for (uint32_t i = 0, n = be(head, 2, 2); i < n; i++) {
            std::string r = read_exact(s, 12);
            ASSERT_EQ(r.size(), 12u);
            uint32_t x = be(r, 0, 2), y = be(r, 2, 2), w = be(r, 4, 2), h = be(r, 6, 2);
            int32_t enc = (int32_t)be(r, 8, 4);
            if (enc == 0) {
                read_exact(s, (size_t)w * h * bpp);
                raw_area += (long)w * h;
            } else if (enc == 0x574D5669) {
                // This pseudo-encoding carries a 16-byte pixel format whose first byte is the bits
                // per pixel; bpp must follow it, or later raw rectangles would be read with the
                // wrong length.
                std::string format = read_exact(s, 16);
                bpp = (uint8_t)format[0] / 8;
                EXPECT_EQ(keys_sent, 1);
                reformatted = true;
            } else if (enc == -223) {
                EXPECT_EQ(keys_sent, 1) << "the mode changes after the first key";
                EXPECT_EQ(w, 640u);
                EXPECT_EQ(h, 480u);
                // DesktopSize has no payload; the rectangle's size is the new screen, so pixels
                // counted for the old one are dropped and 640 * 480 = 307200 new ones must come
                // before the second key.
                screen = (long)w * h;
                raw_area = 0;
                resized = true;
            } else {
                ASSERT_EQ(enc, 1);
                std::string src = read_exact(s, 4);
                EXPECT_EQ(keys_sent, 2);
                EXPECT_EQ(x, 320u);
                EXPECT_EQ(y, 200u);
                EXPECT_EQ(w, 64u);
                EXPECT_EQ(h, 32u);
                EXPECT_EQ(be(src, 0, 2), 0u);
                EXPECT_EQ(be(src, 2, 2), 0u);
                copied = true;
            }
        }
    }
    EXPECT_TRUE(resized);
    EXPECT_TRUE(reformatted);
    EXPECT_TRUE(copied) << "keys sent " << keys_sent << "\n" << read_file(vm.com1);
    close(s);
}

// VMware SVGA on a VNC display no viewer watches: the guest's FIFO drawing
// is in the dump; after it leaves SVGA mode for text mode 3 a viewer's
// capture is the 720x400 text screen, as the dump is.
TEST(VncCli, VmwareSvgaWithoutAViewerThenText)
{
    if (!have("/usr/bin/gvnccapture") || !have("/usr/bin/compare") || !have("/usr/bin/identify"))
        GTEST_SKIP() << "gvnccapture, compare or identify missing: run scripts/setup.sh";
    for (const char *program : {"vexa-pc32", "vexa-pc64"}) {
        SCOPED_TRACE(program);
        // No viewer is connected until gvnccapture runs below, so the first dump cannot depend on
        // one.
        VncVm vm("", "svga_fifo_rom.bin", "ON", program, {"-vga", "vmware"});
        ASSERT_TRUE(vm.ready()) << read_file(vm.out) << read_file(vm.com1);
        std::string svga = vm.dir + "/svga.ppm";
        EXPECT_EQ(vm.monitor("screendump " + svga), "");
        RunResult id = run_program("/usr/bin/identify", {"-format", "%w %h %k", svga}, 20.0);
        EXPECT_EQ(id.out, "640 480 2") << id.err;     // red and green

        // The key is what lets the guest go on to text mode, and TXT on COM1 says that it has; the
        // wait is at most 400 * 25 ms = 10 s.
        EXPECT_EQ(vm.monitor("sendkey a"), "");
        for (int i = 0; i < 400 && read_file(vm.com1).find("TXT") == std::string::npos; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        ASSERT_NE(read_file(vm.com1).find("TXT"), std::string::npos) << read_file(vm.com1);
        std::string text = vm.dir + "/text.ppm", png = vm.dir + "/text.png";
        EXPECT_EQ(vm.monitor("screendump " + text), "");
        RunResult g = run_program("/usr/bin/gvnccapture", {"-q", vm.display(), png}, 20.0);
        ASSERT_EQ(g.status, 0) << g.out << g.err;
        // 720 by 400 is 80 columns of 9 pixels and 25 rows of 16.
        for (const std::string &f : {text, png}) {
            RunResult r = run_program("/usr/bin/identify", {"-format", "%w %h", f}, 20.0);
            EXPECT_EQ(r.out, "720 400") << f << r.err;
        }
        EXPECT_EQ(differing_pixels(text, png), 0);
    }
}
