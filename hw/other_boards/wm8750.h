// WM8750 stereo audio codec ("wm8750") on I2C. The board's serial audio
// controller moves 32-bit stereo frames (left in the low half) through the
// operations below, with the device as opaque.
#pragma once
#include <cstdint>

// Told how many playback frames the codec wants and capture frames it has.
typedef void Wm8750RequestFn(void *opaque, int play_frames, int capture_frames);

void wm8750_set_request_cb(void *opaque, Wm8750RequestFn *cb, void *cb_opaque);
void wm8750_put_frame(void *opaque, uint32_t frame);
// Room for n frames in the playback buffer; the caller keeps within 1024.
uint8_t *wm8750_play_space(void *opaque, int n);
void wm8750_play_flush(void *opaque);
// The next capture frame; 0 once the captured data is used up.
uint32_t wm8750_get_frame(void *opaque);
// A bit clock from the board (Hz) gives the rates while the codec is slave.
void wm8750_set_bit_clock(void *opaque, int hz);

void wm8750_register(void);
