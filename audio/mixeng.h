// Mixing arithmetic: PCM bytes to mixing samples (with volume) and back (with
// saturation), and linear-interpolation rate conversion in 32.32 fixed point.
#pragma once
#include <cstdint>

// A PCM value sits with its top bit on bit 31, so full scale is about +/- 2^31.
struct MixSample {
    int64_t l;
    int64_t r;
};

struct MixVolume {
    int mute;
    int64_t r;   // 32.32 gain, 1 << 32 is 1.0
    int64_t l;
};

extern const MixVolume nominal_volume;

struct RateConverter {
    uint64_t opos;       // 32.32: next output position, in input samples
    uint64_t opos_inc;   // 32.32: input samples per output sample
    uint32_t ipos;       // input samples consumed since the start
    MixSample ilast;     // the input sample before the current one
};

// Card/host bytes to mixing samples; clipping back to bytes.
typedef void MixConvFn(MixSample *dst, const void *src, int samples, const MixVolume *vol);
typedef void MixClipFn(void *dst, const MixSample *src, int samples);

// Index: stereo * 12 + signed * 6 + swap * 3 + (0, 1, 2 for 8, 16, 32 bits).
extern MixConvFn *const mixeng_conv_family[24];
extern MixClipFn *const mixeng_clip_family[24];
int mixeng_family_index(int stereo, int is_signed, int swap, int bits);

// A converter from irate to orate, or nullptr ("mixeng" message logged).
RateConverter *st_rate_start(int irate, int orate);
void st_rate_release(RateConverter *rate);
// *isamp in: input available, out: consumed; *osamp in: room, out: produced.
void st_rate_resample(RateConverter *rate, const MixSample *ibuf, MixSample *obuf, int *isamp,
                      int *osamp);
// The same, adding into obuf.
void st_rate_resample_mix(RateConverter *rate, const MixSample *ibuf, MixSample *obuf, int *isamp,
                          int *osamp);

void mixeng_zero(MixSample *buf, int samples);
