/*
 * Moves a byte cursor around a ring at the pace of a replaceable nanosecond clock, passing the
 * bytes it crosses to or from a raw file. Nothing runs in the background: cursor() and stop() call
 * advance(), which turns elapsed time into whole frames and gives the new ones to pass(). start()
 * sets the time origin and clears the frame count but leaves the cursor where it was.
 */
#include "host/sound_ring.h"

#include <ctime>

int64_t host_sound_monotonic_ns(void)
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

int64_t (*host_sound_clock)(void) = host_sound_monotonic_ns;

SoundRing::SoundRing(uint32_t bytes, int frame_bytes, int rate, bool capture, uint8_t fill)
    : data_(bytes, fill), frame_bytes_(frame_bytes > 0 ? frame_bytes : 1),
      rate_(rate > 0 ? rate : 1), capture_(capture), fill_(fill)
{
}

SoundRing::~SoundRing()
{
    if (file_)
        fclose(file_);
}

void SoundRing::open_file(const char *path)
{
    if (file_ || !path || !*path)
        return;
    file_ = fopen(path, capture_ ? "rb" : "ab");
}

void SoundRing::make_capture(const char *path)
{
    stop();
    if (file_ && !capture_) {
        fclose(file_);
        file_ = nullptr;
    }
    if (!capture_) {
        capture_ = true;
        open_file(path);
    }
}

void SoundRing::start()
{
    if (running_)
        return;
    running_ = true;
    start_ns_ = host_sound_clock();
    frames_done_ = 0;
}

void SoundRing::stop()
{
    if (!running_)
        return;
    // Accounts for the time up to now; advance() does nothing once running_ is false.
    advance();
    running_ = false;
}

uint32_t SoundRing::cursor()
{
    advance();
    return pos_;
}

void SoundRing::advance()
{
    if (!running_ || data_.empty())
        return;
    int64_t elapsed = host_sound_clock() - start_ns_;
    if (elapsed <= 0)
        return;
    uint64_t e = (uint64_t)elapsed;
    // Whole seconds and the rest are scaled apart to keep the product from overflowing: 1.5 s at
    // 44100 gives 44100 + 22050 frames.
    uint64_t frames = e / 1000000000 * (uint64_t)rate_ + e % 1000000000 * (uint64_t)rate_ / 1000000000;
    if (frames <= frames_done_)
        return;
    pass((frames - frames_done_) * (uint64_t)frame_bytes_);
    frames_done_ = frames;
}

// A device that stalls past one ring plays (or records over) the ring again:
// every passed byte goes through, and the cursor stays inside the ring.
void SoundRing::pass(uint64_t bytes)
{
    uint32_t size = (uint32_t)data_.size();
    while (bytes > 0) {
        // Stops at the ring's end: size 8, cursor 6 and 4 bytes take 2, then 2 from offset 0.
        uint32_t n = size - pos_;
        if (n > bytes)
            n = (uint32_t)bytes;
        uint8_t *p = data_.data() + pos_;
        if (capture_) {
            size_t got = file_ ? fread(p, 1, n, file_) : 0;
            for (size_t i = got; i < n; i++)
                p[i] = fill_;
        } else if (file_) {
            fwrite(p, 1, n, file_);
        }
        pos_ = (pos_ + n) % size;
        bytes -= n;
    }
    if (file_ && !capture_)
        fflush(file_);
}
