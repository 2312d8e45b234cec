// The looping buffer both sound stand-ins are built on: a ring of bytes whose
// cursor the host monotonic clock moves at the buffer's own rate. Playback
// rings append what their cursor passes to a raw file; capture rings fill
// what it passes from a raw file, or with silence.
#pragma once
#include <cstdint>
#include <cstdio>
#include <vector>

// The clock the rings follow, in nanoseconds; tests put their own in.
extern int64_t (*host_sound_clock)(void);
int64_t host_sound_monotonic_ns(void);

class SoundRing {
public:
    // frame_bytes and rate (frames per second) fix the cursor's pace.
    SoundRing(uint32_t bytes, int frame_bytes, int rate, bool capture, uint8_t fill);
    ~SoundRing();
    SoundRing(const SoundRing &) = delete;
    SoundRing &operator=(const SoundRing &) = delete;

    // The raw file: appended to (playback) or read from (capture); nullptr: none.
    void open_file(const char *path);
    // From then on a capture ring filled from path (or silence), stopped.
    void make_capture(const char *path);
    void start();
    void stop();
    bool running() const { return running_; }
    // The cursor now, a byte offset inside the ring, moved by the clock first.
    uint32_t cursor();
    uint32_t size() const { return (uint32_t)data_.size(); }
    uint8_t *data() { return data_.data(); }

private:
    void advance();
    void pass(uint64_t bytes);

    std::vector<uint8_t> data_;
    int frame_bytes_;
    int rate_;
    bool capture_;
    uint8_t fill_;
    FILE *file_ = nullptr;
    bool running_ = false;
    uint32_t pos_ = 0;
    int64_t start_ns_ = 0;
    uint64_t frames_done_ = 0;   // frames passed since start_ns_
};
