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

// One channel of a 16-bit stereo WAV file's data, as raw little-endian bytes.
std::string left_channel(const std::string &wav)
{
    std::string w = read_file(wav), data;
    for (size_t i = 44; i + 4 <= w.size(); i += 4)
        data += w.substr(i, 2);
    return data;
}

const char *const programs[] = {"vexa-pc32", "vexa-pc64"};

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

} // namespace
