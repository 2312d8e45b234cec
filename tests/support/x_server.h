// An Xvfb server of the test's own; DISPLAY names it while it lives.
#pragma once
#include <string>
#include <sys/types.h>

class XServer {
public:
    explicit XServer(const char *screen = "1024x768x24");
    ~XServer();
    XServer(const XServer &) = delete;
    XServer &operator=(const XServer &) = delete;

    bool ok() const { return number_ >= 0; }
    int number() const { return number_; }          // -1 when it did not start
    std::string display() const { return ":" + std::to_string(number_); }

private:
    bool start(int number, const char *screen);
    pid_t pid_ = -1;
    int number_ = -1;
    bool had_display_ = false;
    std::string old_;
};
