// What the screen tests share: a program run with its monitor on a loopback
// TCP port and COM1 in a file, and the PPM files its "screendump" writes.
#pragma once
#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

struct Ppm {
    int width = 0, height = 0;
    std::vector<uint8_t> rgb;   // 3 bytes a pixel, rows top down
    bool empty() const { return rgb.empty(); }
    const uint8_t *at(int x, int y) const { return &rgb[((size_t)y * width + x) * 3]; }
};

// A binary PPM ("P6", maximum 255) read whole; empty when short or malformed.
Ppm read_ppm(const std::string &path);

class MonitoredGuest {
public:
    // PROGRAM ("vexa-pc32") with ARGS and -monitor/-serial added; the
    // environment is the test's own (DISPLAY, SDL_VIDEODRIVER).
    MonitoredGuest(const std::string &program, const std::vector<std::string> &args);
    ~MonitoredGuest();
    MonitoredGuest(const MonitoredGuest &) = delete;
    MonitoredGuest &operator=(const MonitoredGuest &) = delete;

    bool connected() const { return sock_ >= 0; }
    pid_t pid() const { return pid_; }
    std::string serial() const;
    std::string error_output() const;   // the program's standard error so far
    // True once COM1 holds TEXT, false after SECONDS or when the program ended.
    bool wait_serial(const std::string &text, double seconds);
    // Sends one command line; what came back up to the next prompt.
    std::string command(const std::string &line);
    // "screendump" into the run's folder; empty when no complete file came.
    Ppm screendump(double seconds = 15.0);
    const std::string &dir() const { return dir_; }

private:
    pid_t pid_ = -1;
    int sock_ = -1;
    int dumps_ = 0;
    std::string dir_;
};
