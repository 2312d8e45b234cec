// The "sdl" back-end on the real programs with SDL's own disk and dummy
// drivers: the speaker's first tone arrives as the WAV back-end records it.
#include "tests/support/test_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace {

using ::testing::HasSubstr;

std::string slurp(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

std::vector<std::string> speaker()
{
    return {"-kernel", std::string(VEXA_GUEST_DIR) + "/pcspk_tones.bin", "-m", "64", "-nographic",
            "-monitor", "none", "-serial", "none", "-soundhw", "pcspk"};
}

std::vector<int16_t> samples(const std::string &bytes)
{
    std::vector<int16_t> v(bytes.size() / 2);
    memcpy(v.data(), bytes.data(), v.size() * 2);
    return v;
}

size_t first_sound(const std::vector<int16_t> &v)
{
    size_t i = 0;
    while (i < v.size() && !v[i])
        i++;
    return i;
}

void clear_env()
{
    for (const char *n : {"VEXA_AUDIO_DRV", "VEXA_WAV_PATH", "SDL_AUDIODRIVER", "SDL_DISKAUDIOFILE",
                          "SDL_DISKAUDIODELAY"})
        unsetenv(n);
}

TEST(SdlAudioCli, TheDiskDriverGetsTheSpeakersTonesAsTheWavBackEndDoes)
{
    std::string dir = make_temp_dir(), wav = dir + "/spk.wav", raw = dir + "/sdl.raw";
    clear_env();
    setenv("VEXA_AUDIO_DRV", "wav", 1);
    setenv("VEXA_WAV_PATH", wav.c_str(), 1);
    RunResult w = run_program(program_path("vexa-pc64"), speaker(), 60.0);
    ASSERT_EQ(w.status, 0) << w.err;

    clear_env();
    setenv("VEXA_AUDIO_DRV", "sdl", 1);
    setenv("SDL_AUDIODRIVER", "disk", 1);
    setenv("SDL_DISKAUDIOFILE", raw.c_str(), 1);
    setenv("SDL_DISKAUDIODELAY", "23", 1);   // one 1024-frame buffer at 44100 Hz
    auto t0 = std::chrono::steady_clock::now();
    RunResult r = run_program(program_path("vexa-pc64"), speaker(), 60.0);
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    clear_env();
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_LT(secs, 20.0);

    std::vector<int16_t> a = samples(slurp(raw)), b = samples(slurp(wav).substr(44));
    size_t ia = first_sound(a), ib = first_sound(b);
    ASSERT_LT(ia, a.size());
    ASSERT_LT(ib, b.size());
    // The first tone: up to the WAV run's first silence (it writes none).
    size_t tone = 0;
    while (ib + tone < b.size() && b[ib + tone])
        tone++;
    ASSERT_GT(tone, 4410u);   // more than 50 ms
    // SDL takes the mix at the host's pace: once the guest runs ahead by a
    // whole ring the speaker's later samples may be dropped, so only the first
    // ring's worth (1024 frames) and a few more are certain to be equal.
    size_t n = std::min({tone, a.size() - ia, (size_t)8192});
    ASSERT_EQ(n, 8192u);
    for (size_t i = 0; i < n; i++)
        ASSERT_EQ(a[ia + i], b[ib + i]) << "sample " << i;

    // The second tone's fundamental, from the raw file wrapped as WAV.
    std::string data = slurp(raw), hdr = "RIFF....WAVEfmt ", as_wav = dir + "/sdl.wav";
    auto le32 = [](uint32_t v) { return std::string((const char *)&v, 4); };
    auto le16 = [](uint16_t v) { return std::string((const char *)&v, 2); };
    hdr = "RIFF" + le32(36 + (uint32_t)data.size()) + "WAVEfmt " + le32(16) + le16(1) + le16(2) +
          le32(44100) + le32(44100 * 4) + le16(4) + le16(16) + "data" + le32((uint32_t)data.size());
    std::ofstream(as_wav, std::ios::binary) << hdr << data;
    RunResult t = run_program("/usr/bin/python3", {std::string(VEXA_SOURCE_DIR) + "/tests/cli/wav_tones.py", as_wav});
    ASSERT_EQ(t.status, 0) << t.err;
    std::istringstream in(t.out);
    std::string word;
    std::vector<double> freq;
    while (in >> word)
        if (word == "tone") {
            double f, s;
            in >> f >> s;
            freq.push_back(f);
        }
    ASSERT_EQ(freq.size(), 2u) << t.out;
    EXPECT_NEAR(freq[1], 1193182.0 / 1193, 1193182.0 / 1193 / 100);
}

TEST(SdlAudioCli, TheDummyDriverRunsTheGuestToPowerOff)
{
    clear_env();
    setenv("VEXA_AUDIO_DRV", "sdl", 1);
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    RunResult r = run_program(program_path("vexa-pc32"), speaker(), 60.0);
    clear_env();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
}

} // namespace
