// The screen tests' harness: see guest_screen.h.
#include "tests/support/guest_screen.h"

#include "tests/support/guest_run.h"

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

// Seconds on the steady clock, which setting the system time does not move. The starting point is
// arbitrary, so only differences and deadlines built from it mean anything.
double now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

} // namespace

Ppm read_ppm(const std::string &path)
{
    std::string data = read_file(path);
    Ppm p;
    int w = 0, h = 0, max = 0, used = 0;
    // %n stores how many characters were consumed and is not counted in the result, so three
    // numbers give 3. A maximum of 255 is required because the pixels are taken as one byte per
    // colour.
    if (sscanf(data.c_str(), "P6 %d %d %d%n", &w, &h, &max, &used) != 3 || max != 255 || w <= 0 || h <= 0)
        return p;
    size_t start = (size_t)used + 1;   // one white-space byte after the maximum
    // The size must match exactly, which also turns away a file still being written. "P6\n640
    // 480\n255\n" gives used = 14 and start = 15, so the whole file must have 15 + 640 * 480 * 3 =
    // 921615 bytes.
    if (data.size() != start + (size_t)w * h * 3)
        return p;
    p.width = w;
    p.height = h;
    p.rgb.assign(data.begin() + (long)start, data.end());
    return p;
}

MonitoredGuest::MonitoredGuest(const std::string &program, const std::vector<std::string> &args)
{
    dir_ = make_temp_dir();
    int port = free_port();
    std::vector<std::string> all = args;
    // Added after the caller's arguments. COM1 goes to a file in the run's own folder, which
    // serial() can read while the program runs.
    all.insert(all.end(), {"-serial", "file:" + dir_ + "/com1", "-monitor",
                           "tcp:127.0.0.1:" + std::to_string(port) + ",server,nowait"});
    std::string path = program_path(program);
    pid_ = fork();
    if (pid_ == 0) {
        int null_fd = open("/dev/null", O_RDWR);
        int log = open((dir_ + "/stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(null_fd, 0);
        dup2(null_fd, 1);
        dup2(log, 2);
        std::vector<char *> argv{const_cast<char *>(path.c_str())};
        for (auto &a : all)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(path.c_str(), argv.data());
        _exit(127);
    }
    // Tries for about 10 s, or until the program has ended. If no connection came, connected() is
    // false and command() returns "" at once.
    for (int i = 0; i < 200 && waitpid(pid_, nullptr, WNOHANG) == 0; i++) {
        sock_ = connect_loopback(port);
        if (sock_ >= 0)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (sock_ >= 0)
        command("");   // the banner and first prompt
}

MonitoredGuest::~MonitoredGuest()
{
    if (sock_ >= 0)
        close(sock_);
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

std::string MonitoredGuest::serial() const
{
    return read_file(dir_ + "/com1");
}

std::string MonitoredGuest::error_output() const
{
    return read_file(dir_ + "/stderr");
}

bool MonitoredGuest::wait_serial(const std::string &text, double seconds)
{
    double end = now() + seconds;
    while (now() < end) {
        if (serial().find(text) != std::string::npos)
            return true;
        // The program may have written the text between the look above and its end, so the file is
        // searched once more before giving up.
        if (waitpid(pid_, nullptr, WNOHANG) != 0)
            return serial().find(text) != std::string::npos;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

// Returns the raw exchange, with any echo and the prompt still in it. got starts empty on each
// call and the search stops at the first prompt, so a reply matches its command only if earlier
// prompts were read. An empty line sends nothing and just reads up to a prompt, which is how the
// constructor takes in the greeting.
std::string MonitoredGuest::command(const std::string &line)
{
    if (sock_ < 0)
        return "";
    if (!line.empty()) {
        std::string l = line + "\n";
        if (write(sock_, l.data(), l.size()) != (ssize_t)l.size())
            return "";
    }
    std::string got;
    double end = now() + 15.0;
    while (got.find("(vexa) ") == std::string::npos && now() < end) {
        pollfd p = {sock_, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0)
            continue;
        char buf[4096];
        ssize_t n = read(sock_, buf, sizeof(buf));
        if (n <= 0)
            break;
        got.append(buf, (size_t)n);
    }
    return got;
}

Ppm MonitoredGuest::screendump(double seconds)
{
    // Each dump gets a new number, so a picture from an earlier call can't be taken for this one.
    std::string path = dir_ + "/dump" + std::to_string(dumps_++) + ".ppm";
    command("screendump " + path);
    double end = now() + seconds;
    // read_ppm gives an empty picture for a missing or partial file, so it is tried again every 50
    // ms. It is read at least once, even with a limit of 0.
    for (;;) {
        Ppm p = read_ppm(path);
        if (!p.empty() || now() >= end)
            return p;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}
