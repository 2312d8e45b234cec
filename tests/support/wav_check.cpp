// The sound tests' checks of WAV files: see wav_check.h.
#include "tests/support/wav_check.h"

#include "tests/support/guest_run.h"

#include <cstdio>
#include <gtest/gtest.h>
#include <sstream>

// Runs the tone script on a WAV file and turns its text output into a WavTones. Lines of no known
// form are dropped, so a script that fails shows as its exit status and the defaults, not as an
// error here. expect_speaker_tones judges that result; expect_sample_exact reads the file itself
// and compares bytes.
WavTones wav_tones(const std::string &wav, int channel)
{
    std::vector<std::string> args = {std::string(VEXA_SOURCE_DIR) + "/tests/cli/wav_tones.py", wav};
    if (channel >= 0)
        args.push_back(std::to_string(channel));
    RunResult r = run_program("/usr/bin/python3", args);
    WavTones t;
    t.status = r.status;
    t.err = r.err;
    t.report = r.out;
    std::istringstream in(r.out);
    std::string line;
    while (std::getline(in, line)) {
        Tone tone;
        if (line.rfind("header ok", 0) == 0)
            t.header_ok = true;
        else if (sscanf(line.c_str(), "samples %ld rate %ld", &t.samples, &t.rate) == 2)
            continue;
        else if (sscanf(line.c_str(), "tone %lf %lf", &tone.freq, &tone.secs) == 2)
            t.tones.push_back(tone);
    }
    return t;
}

void expect_speaker_tones(const WavTones &t, double min_secs)
{
    SCOPED_TRACE(t.report);
    ASSERT_EQ(t.status, 0) << t.err;
    EXPECT_TRUE(t.header_ok);
    ASSERT_EQ(t.tones.size(), 2u);
    // The PIT clock over the count is the pitch: 1193182 / 2711 is about 440.1 Hz, and 1% either
    // way passes.
    EXPECT_NEAR(t.tones[0].freq, 1193182.0 / 2711, 1193182.0 / 2711 / 100);
    EXPECT_NEAR(t.tones[1].freq, 1193182.0 / 1193, 1193182.0 / 1193 / 100);
    EXPECT_GE(t.tones[0].secs, min_secs);
    EXPECT_GE(t.tones[1].secs, min_secs);
}

void expect_sample_exact(const std::string &wav, const std::string &noise, size_t *at)
{
    std::string w = read_file(wav);
    ASSERT_GT(w.size(), 44u + noise.size());
    std::string data = w.substr(44);
    *at = data.find(noise.substr(0, 4096));
    // Only the first 4096 bytes are searched for, which tells noise that never starts from noise
    // that breaks off later.
    ASSERT_NE(*at, std::string::npos) << "the noise's start is not in the file";
    EXPECT_EQ(data.compare(*at, noise.size(), noise), 0) << "not one sample-exact run";
}
