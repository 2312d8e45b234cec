// Sample conversion, saturation and rate conversion, specialised per layout.
#include "audio/mixeng.h"

#include "audio/audio_int.h"

#include <cstring>

const MixVolume nominal_volume = {0, 1ll << 32, 1ll << 32};

namespace {

template <int BITS> struct Word;
template <> struct Word<8> { typedef uint8_t U; typedef int8_t S; };
template <> struct Word<16> { typedef uint16_t U; typedef int16_t S; };
template <> struct Word<32> { typedef uint32_t U; typedef int32_t S; };

template <int BITS> inline typename Word<BITS>::U byte_swap(typename Word<BITS>::U v)
{
    if constexpr (BITS == 16)
        return __builtin_bswap16(v);
    else if constexpr (BITS == 32)
        return __builtin_bswap32(v);
    else
        return v;
}

// Unsigned samples are centred on 2^(bits-1) - 1, so U8 128 reads as +1 << 24.
template <int BITS> constexpr int64_t half_scale()
{
    return (int64_t)((1ull << (BITS - 1)) - 1);
}

template <int BITS, bool SIGNED, bool SWAP> inline int64_t read_value(const uint8_t *p)
{
    typedef typename Word<BITS>::U U;
    U v;
    memcpy(&v, p, sizeof v);
    if (SWAP)
        v = byte_swap<BITS>(v);
    if (SIGNED)
        return (int64_t)(typename Word<BITS>::S)v * (int64_t)(1ll << (32 - BITS));
    return ((int64_t)v - half_scale<BITS>()) * (int64_t)(1ll << (32 - BITS));
}

// floor(x * gain / 2^32) without a 64-bit overflow: full-scale +2^31 at gain
// 1.0 (U8 255, U16 65535) stays positive instead of wrapping to -2^31.
inline int64_t apply_gain(int64_t x, int64_t gain)
{
    int64_t hi = gain >> 32;
    int64_t lo = gain & 0xFFFFFFFFll;
    return (int64_t)((uint64_t)x * (uint64_t)hi) + ((x * lo) >> 32);
}

template <bool STEREO, bool SIGNED, bool SWAP, int BITS>
void conv(MixSample *dst, const void *src, int samples, const MixVolume *vol)
{
    if (vol->mute) {
        mixeng_zero(dst, samples);
        return;
    }
    const uint8_t *p = static_cast<const uint8_t *>(src);
    const int step = BITS / 8;
    for (int i = 0; i < samples; i++) {
        int64_t l = apply_gain(read_value<BITS, SIGNED, SWAP>(p), vol->l);
        p += step;
        if (STEREO) {
            dst[i].l = l;
            dst[i].r = apply_gain(read_value<BITS, SIGNED, SWAP>(p), vol->r);
            p += step;
        } else {
            dst[i].l = dst[i].r = l;
        }
    }
}

template <bool SIGNED, bool SWAP, int BITS> inline void write_value(uint8_t *p, int64_t v)
{
    typedef typename Word<BITS>::U U;
    U out;
    if (v >= 0x7F000000) {
        out = SIGNED ? (U)((1ull << (BITS - 1)) - 1) : (U)~(U)0;
    } else if (v < -(1ll << 31)) {
        out = SIGNED ? (U)(1ull << (BITS - 1)) : 0;
    } else {
        int64_t s = v >> (32 - BITS);
        if (!SIGNED) {
            s += half_scale<BITS>();
            // The lowest step would wrap to the maximum: it is the minimum.
            if (s < 0)
                s = 0;
        }
        out = (U)s;
    }
    if (SWAP)
        out = byte_swap<BITS>(out);
    memcpy(p, &out, sizeof out);
}

template <bool STEREO, bool SIGNED, bool SWAP, int BITS>
void clip(void *dst, const MixSample *src, int samples)
{
    uint8_t *p = static_cast<uint8_t *>(dst);
    const int step = BITS / 8;
    for (int i = 0; i < samples; i++) {
        if (STEREO) {
            write_value<SIGNED, SWAP, BITS>(p, src[i].l);
            p += step;
            write_value<SIGNED, SWAP, BITS>(p, src[i].r);
            p += step;
        } else {
            write_value<SIGNED, SWAP, BITS>(p, (int64_t)((uint64_t)src[i].l + (uint64_t)src[i].r));
            p += step;
        }
    }
}

} // namespace

// Byte order means nothing for 8 bits: the swapped rows repeat the plain ones.
#define FAMILY(fn, st, sg)                                                                     \
    fn<st, sg, false, 8>, fn<st, sg, false, 16>, fn<st, sg, false, 32>, fn<st, sg, false, 8>,  \
        fn<st, sg, true, 16>, fn<st, sg, true, 32>

MixConvFn *const mixeng_conv_family[24] = {
    FAMILY(conv, false, false), FAMILY(conv, false, true),
    FAMILY(conv, true, false),  FAMILY(conv, true, true),
};
MixClipFn *const mixeng_clip_family[24] = {
    FAMILY(clip, false, false), FAMILY(clip, false, true),
    FAMILY(clip, true, false),  FAMILY(clip, true, true),
};
#undef FAMILY

int mixeng_family_index(int stereo, int is_signed, int swap, int bits)
{
    int b = bits == 16 ? 1 : bits == 32 ? 2 : 0;
    return (stereo ? 12 : 0) + (is_signed ? 6 : 0) + (swap ? 3 : 0) + b;
}

void mixeng_zero(MixSample *buf, int samples)
{
    if (samples > 0)
        memset(buf, 0, sizeof(*buf) * (size_t)samples);
}

RateConverter *st_rate_start(int irate, int orate)
{
    RateConverter *rate =
        static_cast<RateConverter *>(audio_calloc("st_rate_start", 1, sizeof(RateConverter)));
    if (!rate) {
        AUD_card_log("mixeng", "Could not allocate resampler (%zu bytes)\n", sizeof(RateConverter));
        return nullptr;
    }
    rate->opos_inc = ((uint64_t)(uint32_t)irate << 32) / (uint64_t)(uint32_t)orate;
    return rate;
}

void st_rate_release(RateConverter *rate)
{
    mem_free(rate);
}

namespace {

inline int64_t interpolate(int64_t last, int64_t cur, uint64_t t)
{
    uint64_t sum = (uint64_t)last * (0xFFFFFFFFull - t) + (uint64_t)cur * t;
    return (int32_t)(uint32_t)(uint64_t)((int64_t)sum >> 32);
}

template <bool MIX>
void resample(RateConverter *rate, const MixSample *ibuf, MixSample *obuf, int *isamp, int *osamp)
{
    if (rate->opos_inc == 1ull << 32) {
        int n = *isamp < *osamp ? *isamp : *osamp;
        for (int i = 0; i < n; i++) {
            if (MIX) {
                obuf[i].l = (int64_t)((uint64_t)obuf[i].l + (uint64_t)ibuf[i].l);
                obuf[i].r = (int64_t)((uint64_t)obuf[i].r + (uint64_t)ibuf[i].r);
            } else {
                obuf[i] = ibuf[i];
            }
        }
        *isamp = *osamp = n;
        return;
    }
    const MixSample *ip = ibuf, *iend = ibuf + *isamp;
    MixSample *op = obuf, *oend = obuf + *osamp;
    while (op < oend && ip < iend) {
        bool used_up = false;
        while (rate->ipos <= (uint32_t)(rate->opos >> 32)) {
            rate->ilast = *ip++;
            rate->ipos++;
            if (ip >= iend) {
                used_up = true;
                break;
            }
        }
        if (used_up)
            break;
        MixSample cur = *ip;
        uint64_t t = rate->opos & 0xFFFFFFFFull;
        MixSample out = {interpolate(rate->ilast.l, cur.l, t), interpolate(rate->ilast.r, cur.r, t)};
        if (MIX) {
            op->l = (int64_t)((uint64_t)op->l + (uint64_t)out.l);
            op->r = (int64_t)((uint64_t)op->r + (uint64_t)out.r);
        } else {
            *op = out;
        }
        op++;
        rate->opos += rate->opos_inc;
    }
    *isamp = (int)(ip - ibuf);
    *osamp = (int)(op - obuf);
}

} // namespace

void st_rate_resample(RateConverter *rate, const MixSample *ibuf, MixSample *obuf, int *isamp,
                      int *osamp)
{
    resample<false>(rate, ibuf, obuf, isamp, osamp);
}

void st_rate_resample_mix(RateConverter *rate, const MixSample *ibuf, MixSample *obuf, int *isamp,
                          int *osamp)
{
    resample<true>(rate, ibuf, obuf, isamp, osamp);
}
