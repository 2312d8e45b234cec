// Conversion, saturation and rate conversion of the mixing engine.
#include <gtest/gtest.h>
#include <cstring>

#include "audio/mixeng.h"

namespace {

MixConvFn *conv(int stereo, int sign, int swap, int bits)
{
    return mixeng_conv_family[mixeng_family_index(stereo, sign, swap, bits)];
}

MixClipFn *clip(int stereo, int sign, int swap, int bits)
{
    return mixeng_clip_family[mixeng_family_index(stereo, sign, swap, bits)];
}

struct ConvCase {
    int sign, swap, bits;
    uint8_t bytes[4];
    int64_t expect;
};

TEST(MixConversion, OneMonoValuePerLayoutLandsWithItsTopBitOnBit31)
{
    const ConvCase cases[] = {
        {0, 0, 8, {0}, -127ll << 24},              // U8 0
        {0, 0, 8, {128}, 1ll << 24},               // U8 128: centre is 127
        {0, 0, 8, {255}, 128ll << 24},             // +2^31 stays positive
        {0, 0, 16, {0xFF, 0xFF}, 1ll << 31},
        {1, 0, 8, {0x80}, -128ll << 24},           // S8 -128
        {1, 0, 16, {0x00, 0x40}, 0x40000000},      // S16 0x4000
        {1, 1, 16, {0x40, 0x00}, 0x40000000},      // big-endian S16 0x4000
        {0, 0, 16, {0xFF, 0x7F}, 0},               // U16 0x7FFF is zero
        {1, 0, 32, {0x00, 0x00, 0x00, 0x80}, INT32_MIN},
        {0, 0, 32, {0xFF, 0xFF, 0xFF, 0x7F}, 0},
        {0, 1, 32, {0x80, 0x00, 0x00, 0x00}, 1},   // big-endian U32 0x80000000
    };
    for (const ConvCase &c : cases) {
        MixSample out = {7, 7};
        conv(0, c.sign, c.swap, c.bits)(&out, c.bytes, 1, &nominal_volume);
        // The gain 1.0 keeps the top 32 bits: nominal output is the value itself.
        EXPECT_EQ(out.l, c.expect) << "sign " << c.sign << " swap " << c.swap << " bits " << c.bits;
        EXPECT_EQ(out.r, out.l);
    }
}

TEST(MixConversion, StereoTakesEachGainAndMuteWritesZeros)
{
    int16_t src[2] = {0x4000, 0x4000};
    MixSample out;
    MixVolume vol = {0, 0, 1ll << 32};   // right gain 0, left 1.0
    conv(1, 1, 0, 16)(&out, src, 1, &vol);
    EXPECT_EQ(out.l, 0x40000000);
    EXPECT_EQ(out.r, 0);
    MixSample many[3] = {{1, 1}, {2, 2}, {3, 3}};
    MixVolume mute = {1, 1ll << 32, 1ll << 32};
    conv(1, 1, 0, 16)(many, nullptr, 3, &mute);   // the source is not read
    for (const MixSample &m : many)
        EXPECT_EQ(m.l | m.r, 0);
}

struct ClipCase {
    int sign, swap, bits;
    int64_t value;
    uint32_t expect;   // little-endian bytes of the stored value
};

TEST(MixClip, SaturatesAt0x7F000000AndBelowMinusTwoToThe31)
{
    const ClipCase cases[] = {
        {1, 0, 16, 0x40000000, 0x4000},
        {1, 0, 16, 0x7F000000, 0x7FFF},     // threshold, though >> 16 is 0x7F00
        {1, 0, 16, 0x7EFFFFFF, 0x7EFF},
        {1, 0, 16, -(1ll << 31) - 1, 0x8000},
        {0, 0, 8, 0x7F000000, 0xFF},
        {0, 0, 8, 1ll << 24, 128},
        {0, 0, 8, -127ll << 24, 0},
        {1, 0, 8, -(1ll << 40), 0x80},
        {1, 0, 32, 0x7F000000, 0x7FFFFFFF},
        {0, 0, 32, 0x7F000000, 0xFFFFFFFF},
        {1, 1, 16, 0x7F000000, 0xFF7F},     // stored byte-reversed: 7F FF
        {1, 1, 16, 0x12340000, 0x3412},
    };
    for (const ClipCase &c : cases) {
        uint8_t out[4] = {};
        MixSample in = {c.value, 0};
        // Stereo keeps each channel apart: look at the left one.
        uint8_t pair[8] = {};
        clip(1, c.sign, c.swap, c.bits)(pair, &in, 1);
        memcpy(out, pair, (size_t)c.bits / 8);
        uint32_t got = 0;
        memcpy(&got, out, 4);
        EXPECT_EQ(got, c.expect) << "value " << std::hex << c.value << " bits " << std::dec << c.bits;
    }
}

TEST(MixClip, TheLowestStepOfUnsignedLayoutsIsTheMinimumNotAWrap)
{
    // -2^31 is not below the threshold; it still must not come out as 255.
    MixSample in = {-(1ll << 31), 0};
    uint8_t u8[2];
    clip(1, 0, 0, 8)(u8, &in, 1);
    EXPECT_EQ(u8[0], 0);
    uint16_t u16[2];
    clip(1, 0, 0, 16)(u16, &in, 1);
    EXPECT_EQ(u16[0], 0);
}

TEST(MixClip, MonoAddsTheTwoChannels)
{
    MixSample in[2] = {{0x40000000, 0x40000000}, {0x10000000, -0x10000000}};
    int16_t out[2];
    clip(0, 1, 0, 16)(out, in, 2);
    EXPECT_EQ(out[0], 0x7FFF);
    EXPECT_EQ(out[1], 0);
}

TEST(RateConverter, DoublingGivesTheLastInputThenTheMean)
{
    RateConverter *r = st_rate_start(22050, 44100);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->opos_inc, 0x80000000ull);
    MixSample one = {1000, -1000}, out[4] = {};
    int in = 1, room = 4;
    st_rate_resample(r, &one, out, &in, &room);
    EXPECT_EQ(in, 1);     // consumed into the last input
    EXPECT_EQ(room, 0);

    MixSample more[2] = {{3000, -3000}, {5000, 5000}};
    in = 2, room = 4;
    st_rate_resample(r, more, out, &in, &room);
    ASSERT_EQ(room, 4);   // two outputs per input
    EXPECT_EQ(in, 1);     // the second input is still the current one
    // t = 0: the last input scaled by 0xFFFFFFFF / 2^32, rounded down.
    EXPECT_EQ(out[0].l, 999);
    EXPECT_EQ(out[0].r, -1000);
    EXPECT_EQ(out[1].l, 1999);   // about the mean of 1000 and 3000
    EXPECT_EQ(out[1].r, -2000);
    EXPECT_EQ(out[2].l, 2999);
    EXPECT_EQ(out[3].r, 1000);   // mean of -3000 and 5000
    st_rate_release(r);
}

TEST(RateConverter, EqualRatesCopyOrAddAndLeaveTheConverterAlone)
{
    RateConverter *r = st_rate_start(44100, 44100);
    MixSample in[3] = {{1, 2}, {3, 4}, {5, 6}}, out[2] = {{10, 10}, {20, 20}};
    int ni = 3, no = 2;
    st_rate_resample_mix(r, in, out, &ni, &no);
    EXPECT_EQ(ni, 2);
    EXPECT_EQ(no, 2);
    EXPECT_EQ(out[0].l, 11);
    EXPECT_EQ(out[1].r, 24);
    EXPECT_EQ(r->opos, 0u);
    EXPECT_EQ(r->ipos, 0u);
    st_rate_release(r);
}

} // namespace
