// Debian's 686 kernel plays streams at their own rates and buffer sizes
// through the sound cards' own drivers (tests/guests/sound_streams_init.sh):
// the WAV back-end's file must hold them without slips, at their pitch.
#include "tests/support/guest_run.h"
#include "tests/support/wav_check.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <unistd.h>

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

struct StreamRun {
    std::string dir, wav, out;
    RunResult r;
};

// Boots PROG with -soundhw CARD and vexa.test=TEST into the WAV back-end
// with the settings ENV, until the guest powers off: COM1's text.
StreamRun boot_stream(const std::string &prog, const std::string &card, const std::string &test,
                      const std::vector<std::pair<std::string, std::string>> &env = {},
                      const std::vector<std::string> &extra = {})
{
    StreamRun run;
    run.dir = make_temp_dir();
    run.wav = run.dir + "/card.wav";
    std::string kernel = guest_file("vmlinuz-pc32"), initrd = guest_file("initrd-sound-streams-pc32.img");
    EXPECT_EQ(access(initrd.c_str(), R_OK), 0) << initrd << ": run scripts/fetch_guest.sh";
    std::string serial = run.dir + "/serial.txt";
    std::vector<std::string> args = {"-kernel", kernel, "-initrd", initrd, "-append",
                                     "console=ttyS0 quiet vexa.test=" + test, "-nographic", "-serial",
                                     "file:" + serial, "-monitor", "none", "-soundhw", card};
    args.insert(args.end(), extra.begin(), extra.end());
    setenv("VEXA_AUDIO_DRV", "wav", 1);
    setenv("VEXA_WAV_PATH", run.wav.c_str(), 1);
    for (auto &e : env)
        setenv(e.first.c_str(), e.second.c_str(), 1);
    run.r = run_program("/usr/bin/taskset", on_some_cpu(program_path(prog), args, 7), 300.0);
    unsetenv("VEXA_AUDIO_DRV");
    unsetenv("VEXA_WAV_PATH");
    for (auto &e : env)
        unsetenv(e.first.c_str());
    run.out = read_file(serial);
    RunResult g = run_program("/usr/bin/python3",
                              {std::string(VEXA_SOURCE_DIR) + "/tests/cli/sound_files.py", run.dir});
    EXPECT_EQ(g.status, 0) << g.err;
    return run;
}

const char *const programs[] = {"vexa-pc32", "vexa-pc64"};

struct Measured {
    double pitch, secs, step;
};

// wav_phase.py's runs of one channel; its whole report in *report.
std::vector<Measured> measure(const std::string &wav, int channel, std::string *report)
{
    RunResult r = run_program("/usr/bin/python3", {std::string(VEXA_SOURCE_DIR) + "/tests/cli/wav_phase.py", wav,
                                                   std::to_string(channel)});
    EXPECT_EQ(r.status, 0) << r.err;
    *report = r.out;
    std::vector<Measured> out;
    std::istringstream in(r.out);
    std::string line;
    Measured m;
    while (std::getline(in, line))
        if (sscanf(line.c_str(), "tone %lf %lf %lf", &m.pitch, &m.secs, &m.step) == 3)
            out.push_back(m);
    return out;
}

// snd-intel8x0 times the codec's first buffers against its own clock; the
// card must take them at the programmed 48 kHz from the start.
TEST(LinuxSoundStreams, Ac97ClockMeasuresAs48kHzAndPlaysExact)
{
    for (const char *prog : programs) {
        SCOPED_TRACE(prog);
        StreamRun run = boot_stream(prog, "ac97", "ac97-clock");
        EXPECT_EQ(run.r.status, 0) << run.r.err;
        ASSERT_THAT(run.out, HasSubstr("vexa: aplay done")) << run.out;
        EXPECT_THAT(run.out, Not(HasSubstr("rejected"))) << run.out;
        EXPECT_THAT(run.out, HasSubstr("clocking to 48000")) << run.out;
        std::string noise = read_file(run.dir + "/noise-s16-stereo-44100.raw");
        size_t at = 0;
        expect_sample_exact(run.wav, noise, &at);
    }
}

// Mono at 22050 Hz through the GF1's looping voice over the card's memory:
// each tone keeps its pitch and its phase across every wrap of the guest's
// DMA ring (0.124 s with aplay's default buffer).
TEST(LinuxSoundStreams, GusMonoTonesKeepPitchAndPhase)
{
    for (const char *prog : programs) {
        SCOPED_TRACE(prog);
        StreamRun run = boot_stream(prog, "gus", "gus-mono", {}, {"-parallel", "none"});
        EXPECT_EQ(run.r.status, 0) << run.r.err;
        ASSERT_THAT(run.out, HasSubstr("vexa: aplay done")) << run.out;
        std::string report;
        std::vector<Measured> tones = measure(run.wav, 0, &report);
        ASSERT_EQ(tones.size(), 2u) << report << run.out;
        const double want[2] = {440.0, 1000.0};
        for (int i = 0; i < 2; i++) {
            SCOPED_TRACE(want[i]);
            EXPECT_NEAR(tones[i].pitch, want[i], want[i] * 0.0005);
            EXPECT_NEAR(tones[i].secs, 2.0, 0.05);
            EXPECT_LT(tones[i].step, 1.0);
        }
    }
}

// The GF1 has no input: a recording gets silence at its rate, each block
// ending with the sampling interrupt, so arecord finishes.
TEST(LinuxSoundStreams, GusArecordGetsOneSecondOfSilence)
{
    for (const char *prog : programs) {
        SCOPED_TRACE(prog);
        StreamRun run = boot_stream(prog, "gus", "gus-record", {}, {"-parallel", "none"});
        EXPECT_EQ(run.r.status, 0) << run.r.err;
        size_t at = run.out.find("vexa: arecord status ");
        ASSERT_NE(at, std::string::npos) << run.out;
        int rc = -1;
        long bytes = -1, nonzero = -1;
        double t0 = 0, t1 = 0;
        ASSERT_EQ(sscanf(run.out.c_str() + at, "vexa: arecord status %d, %ld bytes, %ld not zero, from %lf to %lf", &rc,
                         &bytes, &nonzero, &t0, &t1),
                  5)
            << run.out;
        EXPECT_EQ(rc, 0) << run.out;
        EXPECT_EQ(bytes, 2 * 22050);
        EXPECT_EQ(nonzero, 0);
        // Guest uptime around the run, its start-up included.
        EXPECT_GE(t1 - t0, 0.9);
        EXPECT_LE(t1 - t0, 3.0);
    }
}

} // namespace
